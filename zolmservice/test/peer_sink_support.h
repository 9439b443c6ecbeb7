// What a peer channel reports to, for the channel tests: the PDU types it
// hands on in the order they came and what it forwards to other channels.
// The tests' sinks add the connection, packet and node answers of their own.
#pragma once

#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm_service_test {

// Stands in for the upper layer of a channel and keeps what the channel reports, so a test can
// compare it afterwards. A callback for a typed PDU appends that type's number to one shared
// vector, which keeps the order across different callbacks, and the PDU contents are not looked
// at. Forwarded PDUs are kept as byte copies. The transport argument is ignored, so a sink shared
// by several channels mixes their reports.
class CRecordingPeerSink : public zolm::zolmservice::IZOLMTransportSink {
 public:
  using CZOLMTransport = zolm::zolmservice::CZOLMTransport;
  using ZOLMAppPDU = zolm::utils::ZOLMAppPDU;

  explicit CRecordingPeerSink(const zolm::utils::CZOLMNodeAddress& self) : m_self(self) {}

  void OnPeerConnected(CZOLMTransport*) override { ++m_connected; }
  void OnPeerRegisterNotify(CZOLMTransport*, zolm::zolmservice::ZOLMRegisterNotifyPDU*) override {
    m_types.push_back(71);
  }
  void OnPeerUnRegisterNotify(CZOLMTransport*, zolm::zolmservice::ZOLMRegisterNotifyPDU*) override {
    m_types.push_back(72);
  }
  void OnAddLinkPdu(CZOLMTransport*, zolm::zolmservice::ZOLMLinkStatePDU*) override { m_types.push_back(185); }
  // Remove is 187 and update 186, as nodes (51, 50) and applications (200, 199) also have it,
  // while datacenter and cluster PDUs number the remove before the update. Tests compare these
  // exact values.
  void OnRemoveLinkPdu(CZOLMTransport*, zolm::zolmservice::ZOLMLinkStatePDU*) override { m_types.push_back(187); }
  void OnUpdateLinkPdu(CZOLMTransport*, zolm::zolmservice::ZOLMLinkStatePDU*) override { m_types.push_back(186); }
  void OnAddNodePdu(CZOLMTransport*, zolm::utils::ZOLMNodeNotifyPDU*) override { m_types.push_back(49); }
  void OnRemoveNodePdu(CZOLMTransport*, zolm::utils::ZOLMNodeNotifyPDU*) override { m_types.push_back(51); }
  void OnUpdateNodePdu(CZOLMTransport*, zolm::utils::ZOLMNodeNotifyPDU*) override { m_types.push_back(50); }
  // Config callbacks leave no trace, so m_types cannot show that a config PDU arrived.
  void OnPeerConfigAdd(const char*, unsigned long) override {}
  void OnPeerConfigRemove(const char*, unsigned long) override {}
  void OnPeerConfigUpdate(const char*, unsigned long) override {}
  void OnPeerDatacenterAddPdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeDCPDU*) override { m_types.push_back(192); }
  void OnPeerDatacenterRemovePdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeDCPDU*) override {
    m_types.push_back(193);
  }
  void OnPeerDatacenterUpdatePdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeDCPDU*) override {
    m_types.push_back(194);
  }
  void OnPeerClusterAddPdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeClusterPDU*) override {
    m_types.push_back(195);
  }
  void OnPeerClusterRemovePdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeClusterPDU*) override {
    m_types.push_back(196);
  }
  void OnPeerClusterUpdatePdu(CZOLMTransport*, zolm::zolmservice::ZOLMNodeClusterPDU*) override {
    m_types.push_back(197);
  }
  void DisconnectChannel(moxbase::CYMInetAddr&) override {}
  // A channel on this sink has neither service nor zone; a test that leads it to use one gets a
  // null pointer.
  zolm::zolmservice::CZOLMService* GetService() override { return nullptr; }
  zolm::zolmservice::CZOLMNodeZone* GetNodeZone() override { return nullptr; }
  void SendPeerAddApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override {}
  void SendPeerRemoveApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override {}
  void SendPeerUpdateApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override {}
  void OnPeerAddApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override { m_types.push_back(198); }
  void OnPeerRemoveApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override { m_types.push_back(200); }
  void OnPeerUpdateApp(CZOLMTransport*, ZOLMAppPDU*, unsigned long) override { m_types.push_back(199); }
  void SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport*) override {
    // The explicit length keeps zero bytes inside the PDU, and the copy outlives the caller's
    // buffer.
    m_forwarded.emplace_back(pdu, length);
  }

  // Only stored here; a derived sink hands it out as the local node's address.
  zolm::utils::CZOLMNodeAddress m_self;
  // m_disconnected is never raised in this class, so a derived sink has to count it.
  int m_connected = 0, m_disconnected = 0;
  std::vector<int> m_types;
  std::vector<std::string> m_forwarded;
};

}  // namespace zolm_service_test
