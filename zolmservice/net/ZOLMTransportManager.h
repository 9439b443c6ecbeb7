// The transport manager of a node zone: the table of the zone's channels of
// the acceptor and connector family, keyed by peer socket address, and the
// sink they all report to.
//
// A newly connected channel is brought up to date once with this node's
// replicated view (nodes, links, applications) and the two local links it
// stands for are added and announced; a lost one has them removed again.
// Node, link and application PDUs from peers are applied to the service's
// tables, told to the attached processes and flooded on to the zone's
// other channels with this node appended to their visited list; a PDU that
// has visited this node already is dropped.
//
// Service thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMNodeZone;
class CZOLMService;
class CZOLMLink;
class CZOLMConnector;
class CZOLMAcceptor;
class CZOLMTransportBase;

struct ZOLMTransInetAddrHash {
  size_t operator()(const CYMInetAddr& address) const { return std::hash<CYMInetAddr>()(address); }
};

class CZOLMTransportManager : public IZOLMTransportSink {
 public:
  typedef std::unordered_map<CYMInetAddr, CYMAutoPtr<CZOLMTransport>, ZOLMTransInetAddrHash> ChannelMap;

  explicit CZOLMTransportManager(CZOLMNodeZone* zone);
  ~CZOLMTransportManager() override;
  CZOLMTransportManager(const CZOLMTransportManager&) = delete;
  CZOLMTransportManager& operator=(const CZOLMTransportManager&) = delete;

  // Channel table. Add: CYM_ERROR_FAILURE when a channel with that peer
  // address is present (the table is unchanged). Remove: CYM_ERROR_FAILURE
  // when absent.
  int AddTransport(CYMAutoPtr<CZOLMTransport>& channel);
  int RemoveTransport(const CYMInetAddr& peer);
  CZOLMTransport* GetTransport(const CYMInetAddr& peer) const;
  void GetTransportList(std::list<CZOLMTransport*>& out) const;
  virtual size_t GetChannelSize() const { return m_channels.size(); }
  void ResetConnector(CZOLMConnector* connector);
  void ResetAcceptor(CZOLMAcceptor* acceptor);
  // Every channel is closed and leaves the table (and the zone's records).
  void ClearAll();
  virtual void ShutdownPeerChannel() { ClearAll(); }
  void RemoveAllChannel() { ClearAll(); }
  // Every channel is closed and stays in the table.
  void DisconnectAllChannel();
  void CleanUpChannel() {}
  // UDP sessions that have not come up (not yet authenticated).
  size_t GetPendingUdpSessions() const;
  // TCP sessions of acceptors not yet authenticated, and among them those
  // from the IP address of `source`.
  size_t GetPendingTcpSessions(const CYMInetAddr& source, size_t& fromSource) const;
  // Accepted sessions of one carrier that have not authenticated: those
  // from the IP address of `source` and the oldest of them, and those from
  // addresses outside `configured` (IP texts).
  struct CPendingSessions {
    size_t strangers = 0;
    size_t fromSource = 0;
    CZOLMTransportBase* oldestFromSource = nullptr;
  };
  CPendingSessions CountPendingSessions(bool udp, const CYMInetAddr& source,
                                        const std::set<std::string>& configured) const;

  // IZOLMTransportSink
  void OnPeerDisconnected(CZOLMTransport* channel) override;
  void OnPeerConnected(CZOLMTransport* channel) override;
  void OnPeerSendPacketToPeer(const char* pdu, unsigned long length) override;
  void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* channel) override;
  void OnPeerRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) override;
  void OnPeerUnRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) override;
  void OnAddLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnRemoveLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnUpdateLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnAddNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  void OnRemoveNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  void OnUpdateNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  // A peer's system-database change, to the started system database.
  void OnPeerSysdbAdd(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbAdd(data, length);
  }
  void OnPeerSysdbRemove(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbRemove(data, length);
  }
  void OnPeerSysdbUpdate(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbUpdate(data, length);
  }
  void OnPeerConfigAdd(const char*, unsigned long) override {}
  void OnPeerConfigRemove(const char*, unsigned long) override {}
  void OnPeerConfigUpdate(const char*, unsigned long) override {}
  void OnPeerDatacenterAddPdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerDatacenterRemovePdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerDatacenterUpdatePdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerClusterAddPdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void OnPeerClusterRemovePdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void OnPeerClusterUpdatePdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void DisconnectChannel(CYMInetAddr&) override {}
  CZOLMService* GetService() override { return m_service; }
  CZOLMNodeZone* GetNodeZone() override { return m_zone; }
  CYMString GetHostName() override { return CYMString(); }
  int GetLocalNode(utils::CZOLMNode& node) override;
  void SendPeerAddApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void SendPeerRemoveApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void SendPeerUpdateApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerAddApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerRemoveApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerUpdateApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  // The zone's SendPduToOther: every other peer channel of the zone.
  void SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) override;

  // Sending to the table's own channels.
  virtual int SendPduToOther(const char* pdu, unsigned long length, const CZOLMTransport* from);
  virtual void SendPacketToAll(const char* pdu, unsigned long length);
  virtual int SendAddNodeToAllChannel(const utils::CZOLMNode& node);
  virtual int SendUpdateNodeToAllChannel(const utils::CZOLMNode& node);
  virtual int SendRemoveNodeToAllChannel(const utils::CZOLMNode& node);
  // Link PDUs with full locations to every ready channel but `except`, or
  // to one channel, ready or not.
  virtual void SendAddLinkToAllChannel(CZOLMTransport* except, const CZOLMLink& link);
  virtual void SendUpdateLinkToAllChannel(CZOLMTransport* except, const CZOLMLink& link);
  virtual void SendRemoveLinkToAllChannel(CZOLMTransport* except, const CZOLMLink& link);
  virtual int SendAddLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  virtual int SendUpdateLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  virtual int SendRemoveLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  // Application PDUs to every channel but `except` (ready or not), or to one.
  virtual int SendAddAppToAllChannel(CZOLMTransport* except, const utils::CZOLMApp& app);
  virtual int SendUpdateAppToAllChannel(CZOLMTransport* except, const utils::CZOLMApp& app);
  virtual int SendRemoveAppToAllChannel(CZOLMTransport* except, const utils::CZOLMApp& app);
  virtual int SendAddAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  virtual int SendUpdateAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  virtual int SendRemoveAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  virtual void SendRegisterNotifyToAllChannel(CZOLMTransport* except, const utils::CZOLMApp& app);
  virtual void SendUnRegisterNotifyToAllChannel(CZOLMTransport* except, const utils::CZOLMApp& app);
  virtual int SendRegisterNotifyToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  virtual int SendUnRegisterNotifyToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  // The zone's flooding operations: every other ready peer channel.
  virtual void SendAppPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  virtual void SendNodePduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  virtual void SendLinkPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);

  const utils::CZOLMNodeAddress& GetOwnNodeAddress() const { return m_ownNode; }
  // Flooded PDUs dropped for a visited list that does not fit.
  uint64_t GetDroppedPdus() const { return m_dropped; }

 private:
  enum FloodKind { kFloodLink, kFloodNode, kFloodApp };
  // The visited check of a flooded PDU: CYM_OK to apply it; otherwise it is
  // dropped (a list that does not fit is counted).
  int CheckVisited(const char* pdu, unsigned long length);
  // Whether the node is this node (one of its node services).
  bool IsOwnNode(const utils::CZOLMNodeAddress& ids) const;
  // Steps 3 and 4: the copy with this node appended to the zone's other
  // ready channels.
  void PassOn(FloodKind kind, const char* pdu, unsigned long length, CZOLMTransport* from);
  void HandleLinkPdu(CZOLMTransport* channel, const char* pdu, unsigned long length, uint16_t type);
  void HandleNodePdu(CZOLMTransport* channel, const char* pdu, unsigned long length, uint16_t type);
  void HandleAppPdu(CZOLMTransport* channel, const char* pdu, unsigned long length, uint16_t type);
  void LocalLinks(CZOLMTransportBase* channel, CZOLMLink& toPeer, CZOLMLink& fromPeer) const;
  void SendLinkToAll(uint16_t type, CZOLMTransport* except, const CZOLMLink& link);
  int SendLinkTo(uint16_t type, CZOLMTransport* channel, const CZOLMLink& link);
  int SendAppToAll(uint16_t type, CZOLMTransport* except, const utils::CZOLMApp& app);
  void SendNotifyToAll(uint16_t type, CZOLMTransport* except, const utils::CZOLMApp& app);
  int SendNotifyTo(uint16_t type, CZOLMTransport* channel, const utils::CZOLMApp& app);
  // A snapshot of the table (a reference on each), for walks that may
  // change it.
  void Snapshot(std::list<CYMAutoPtr<CZOLMTransport>>& out) const;

  CZOLMNodeZone* m_zone;
  CZOLMService* m_service;
  ChannelMap m_channels;
  utils::CZOLMNodeAddress m_ownNode;
  uint64_t m_dropped = 0;
};

}  // namespace zolmservice
}  // namespace zolm
