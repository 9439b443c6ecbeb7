/*
 * Holds the protocol steps that the peer carriers share, whatever link they run on. Incoming PDUs
 * reach the Handle methods, which pass them to the sink as records or payload; outgoing ones are
 * built here and leave through the carrier's SendPacket. System-database PDUs do more: they carry
 * a list of visited nodes, are delivered locally and are then flooded to the other channels unless
 * this node is already listed. The sink may be null, in which case incoming PDUs go nowhere and
 * the session id is not given back.
 */
#include "zolmservice/net/ZOLMTransport.h"

#include <algorithm>
#include <string>

#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

namespace {
// Indexed by state minus ZOLM_TRANSPORT_STATE_DEAD, so the order must follow the state values
// without gaps. A new state needs its name at the same position, or both conversions below go
// wrong.
const char* const kStateNames[] = {"dead", "init", "establish", "auth", "running"};
}  // namespace

// The range check guards the table index. The state two above ZOLM_TRANSPORT_STATE_DEAD gives
// "establish".
CYMString ZOLMTransportStateTypeToString(uint32_t state) {
  if (state < ZOLM_TRANSPORT_STATE_DEAD || state > ZOLM_TRANSPORT_STATE_RUNNING) return "unknown";
  return kStateNames[state - ZOLM_TRANSPORT_STATE_DEAD];
}

// Searches the same table, so the two conversions cannot drift apart; 0 means that no name
// matched.
uint32_t StringToZOLMTransportStateType(const CYMString& name) {
  for (uint32_t state = ZOLM_TRANSPORT_STATE_DEAD; state <= ZOLM_TRANSPORT_STATE_RUNNING; ++state) {
    if (name == kStateNames[state - ZOLM_TRANSPORT_STATE_DEAD]) return state;
  }
  return 0;
}

CZOLMTransport::CZOLMTransport(IZOLMTransportSink* sink, ZOLMModuleType moduleType)
    : m_sink(sink), m_moduleType(moduleType) {}

// RemoveSession must run while the id can still be read from this object, since the manager's
// record holds a bare pointer that would dangle otherwise. It compares only the pointer and the
// id, so it does not matter that the derived carrier is already gone.
CZOLMTransport::~CZOLMTransport() {
  CZOLMService* service = m_sink ? m_sink->GetService() : nullptr;
  if (service && service->GetSessionManager()) service->GetSessionManager()->RemoveSession(this);
  std::fill(m_authPeerPassword.begin(), m_authPeerPassword.end(), '\0');
}

void CZOLMTransport::SetAuthInfo(const CYMString& authTypeName, const CYMString& peerName,
                                 const CYMString& peerPassword) {
  m_authTypeName = authTypeName;
  m_authPeerName = peerName;
  // The old password is overwritten first, because the assignment may move to another buffer and
  // release the old one with its contents.
  std::fill(m_authPeerPassword.begin(), m_authPeerPassword.end(), '\0');
  m_authPeerPassword = peerPassword;
}

// Only sets the flag; the link itself is not closed here. StartConnect clears the flag again.
int CZOLMTransport::ShutDown() {
  m_isshutdown = true;
  return CYM_OK;
}

int CZOLMTransport::StartConnect() {
  m_isshutdown = false;
  return CYM_OK;
}

// The application record has a fixed size, so the whole structure is sent as it lies in memory.
// The result is the carrier's.
int CZOLMTransport::SendApp(uint16_t type, const utils::CZOLMApp& app) {
  utils::ZOLMAppPDU pdu;
  ZOLMBuildAppPdu(type, app, m_localNode.GetZOLMNodeAddr(), pdu);
  return SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

int CZOLMTransport::SendAddApp(const utils::CZOLMApp& app) { return SendApp(ZOLM_PEER_ADD_APP, app); }
int CZOLMTransport::SendUpdateApp(const utils::CZOLMApp& app) { return SendApp(ZOLM_PEER_UPDATE_APP, app); }
int CZOLMTransport::SendRemoveApp(const utils::CZOLMApp& app) { return SendApp(ZOLM_PEER_REMOVE_APP, app); }

// All three ids must match, since a node id alone says nothing about its cluster or data center.
// The zone's ids win over the channel's own copy whenever the sink has a zone.
bool CZOLMTransport::IsThisNode(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  if (zone) return zone->m_clusterid == clusterId && zone->m_datacenterid == datacenterId && zone->m_nodeid == nodeId;
  return m_localNode.GetClusterId() == clusterId && m_localNode.GetDataCenterId() == datacenterId &&
         m_localNode.GetNodeId() == nodeId;
}

// Shared by add, remove and update; `deliver` is the sink method that tells them apart. The checks
// come first, so a rejected PDU is neither delivered nor forwarded. SendSysDB lists the sender as
// the first entry, so a PDU that travels round a ring of nodes is recognised when it comes back to
// its origin and stops there.
int CZOLMTransport::HandleSysDB(const char* pdu, unsigned long length,
                                void (IZOLMTransportSink::*deliver)(const char*, unsigned long)) {
  if (!IsPeerAuthenticated()) {
    CYM_TRACE(0, "CZOLMTransport::HandleSysDB, a system-database PDU from a peer that has not authenticated, "
                 "dropped this=" << this);
    return CYM_ERROR_INVALID_ARG;
  }
  ZOLMVisitedList list;
  if (ZOLMReadVisitedList(pdu, length, list) != CYM_OK) {
    CYM_TRACE(0, "CZOLMTransport::HandleSysDB, the visited list does not fit in " << length
                                                                                  << " bytes, dropped this=" << this);
    return CYM_ERROR_INVALID_ARG;
  }
  bool visited = false;
  // Each entry starts with the cluster, data center and node ids as three big-endian 32-bit
  // values, at offsets 0, 4 and 8. The scan ends at the first match.
  for (size_t at = list.entries; at < list.end && !visited; at += kZOLMVisitedEntrySize) {
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(pdu + at);
    visited = IsThisNode(CYMGetBE32(entry), CYMGetBE32(entry + 4), CYMGetBE32(entry + 8));
  }
  // A visited node still gets the delivery; only the forwarding below is skipped. The sink sees
  // the payload behind the list, without header or list.
  if (m_sink) (m_sink->*deliver)(pdu + list.end, length - list.end);
  if (visited || !m_sink) return CYM_OK;
  CYMMessageBlock* copy = nullptr;
  // A PDU that cannot be rebuilt for forwarding still counts as handled, because the local
  // delivery has already happened.
  if (ZOLMBuildForwardedPdu(pdu, length, m_localNode.GetZOLMNodeAddr(), copy) != CYM_OK) return CYM_OK;
  // `this` tells the sink which channel the PDU came in on. The copy is released right after the
  // call, so its bytes are good only until the sink returns.
  m_sink->SendPduToOther(copy->GetTopLevelReadPtr(), copy->GetTopLevelLength(), this);
  copy->DestroyChained();
  return CYM_OK;
}

// Lays out the type at offset 0, the total length at 2, an entry count of 1 at the list offset,
// this node as that entry, and then the payload.
int CZOLMTransport::SendSysDB(uint16_t type, CYMMessageBlock& payload) {
  const size_t header = kZOLMSysDBListOffset + 4 + kZOLMVisitedEntrySize;
  const size_t length = header + payload.GetChainedLength();
  // Checked before the length is narrowed to 16 bits: 65540 would otherwise be written as 4, and
  // the receiver could not frame the PDU.
  if (length > kZOLMPeerMaxPduSize) {
    CYM_TRACE(0, "CZOLMTransport::SendSysDB, a PDU " << type << " of " << static_cast<unsigned long>(length)
                                                      << " bytes would pass 65535 bytes, not sent this=" << this);
    return CYM_ERROR_INVALID_ARG;
  }
  // Filled with zeros, so header bytes that are not set below go out as 0.
  std::string pdu(header, '\0');
  CYMPutBE16(&pdu[0], type);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(length));
  CYMPutBE32(&pdu[kZOLMSysDBListOffset], 1);
  m_localNode.GetZOLMNodeAddr().ToPdu(reinterpret_cast<utils::ZOLMNodeLocation*>(&pdu[kZOLMSysDBListOffset + 4]));
  pdu += payload.FlattenChained();
  return SendPacket(pdu.data(), pdu.size());
}

int CZOLMTransport::SendAddSysDB(CYMMessageBlock& payload) { return SendSysDB(ZOLM_PEER_SYSDB_ADD, payload); }
int CZOLMTransport::SendRemoveSysDB(CYMMessageBlock& payload) { return SendSysDB(ZOLM_PEER_SYSDB_REMOVE, payload); }
int CZOLMTransport::SendUpdateSysDB(CYMMessageBlock& payload) { return SendSysDB(ZOLM_PEER_SYSDB_UPDATE, payload); }

int CZOLMTransport::HandleSysDBAdd(const char* pdu, unsigned long length) {
  return HandleSysDB(pdu, length, &IZOLMTransportSink::OnPeerSysdbAdd);
}
int CZOLMTransport::HandleSysDBRemove(const char* pdu, unsigned long length) {
  return HandleSysDB(pdu, length, &IZOLMTransportSink::OnPeerSysdbRemove);
}
int CZOLMTransport::HandleSysDBUpdate(const char* pdu, unsigned long length) {
  return HandleSysDB(pdu, length, &IZOLMTransportSink::OnPeerSysdbUpdate);
}

// The dispatcher checked each PDU's length against its layout before these
// run; the sink reads the records in place.
#define ZOLM_PEER_PDU(T, data) reinterpret_cast<T*>(const_cast<char*>(data))

// This handler and the similar ones below differ in the record type and the sink method. The cast
// drops const only because the sink takes plain pointers. The record lies in the received bytes,
// so a sink that needs it after the call must copy it.
void CZOLMTransport::HandleRegisterNotify(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerRegisterNotify(this, ZOLM_PEER_PDU(ZOLMRegisterNotifyPDU, pdu));
}
// Uses the same record layout as the registration; only the sink method tells the two apart.
void CZOLMTransport::HandleUnRegisterNotify(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerUnRegisterNotify(this, ZOLM_PEER_PDU(ZOLMRegisterNotifyPDU, pdu));
}
void CZOLMTransport::HandleAddLinkPdu(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnAddLinkPdu(this, ZOLM_PEER_PDU(ZOLMLinkStatePDU, pdu));
}
void CZOLMTransport::HandleUpdateLinkPdu(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnUpdateLinkPdu(this, ZOLM_PEER_PDU(ZOLMLinkStatePDU, pdu));
}
void CZOLMTransport::HandleRemoveLinkPdu(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnRemoveLinkPdu(this, ZOLM_PEER_PDU(ZOLMLinkStatePDU, pdu));
}
void CZOLMTransport::HandleAddNode(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnAddNodePdu(this, ZOLM_PEER_PDU(utils::ZOLMNodeNotifyPDU, pdu));
}
void CZOLMTransport::HandleUpdateNode(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnUpdateNodePdu(this, ZOLM_PEER_PDU(utils::ZOLMNodeNotifyPDU, pdu));
}
void CZOLMTransport::HandleRemoveNode(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnRemoveNodePdu(this, ZOLM_PEER_PDU(utils::ZOLMNodeNotifyPDU, pdu));
}
void CZOLMTransport::HandleAddDataCenter(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerDatacenterAddPdu(this, ZOLM_PEER_PDU(ZOLMNodeDCPDU, pdu));
}
void CZOLMTransport::HandleUpdateDataCenter(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerDatacenterUpdatePdu(this, ZOLM_PEER_PDU(ZOLMNodeDCPDU, pdu));
}
void CZOLMTransport::HandleRemoveDataCenter(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerDatacenterRemovePdu(this, ZOLM_PEER_PDU(ZOLMNodeDCPDU, pdu));
}
void CZOLMTransport::HandleAddCluster(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerClusterAddPdu(this, ZOLM_PEER_PDU(ZOLMNodeClusterPDU, pdu));
}
void CZOLMTransport::HandleUpdateCluster(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerClusterUpdatePdu(this, ZOLM_PEER_PDU(ZOLMNodeClusterPDU, pdu));
}
void CZOLMTransport::HandleRemoveCluster(const char* pdu, unsigned long) {
  if (m_sink) m_sink->OnPeerClusterRemovePdu(this, ZOLM_PEER_PDU(ZOLMNodeClusterPDU, pdu));
}
// The application handlers also pass the length on, so the sink can tell how many bytes stand
// behind the pointer.
void CZOLMTransport::HandleAddApp(const char* pdu, unsigned long length) {
  if (m_sink) m_sink->OnPeerAddApp(this, ZOLM_PEER_PDU(utils::ZOLMAppPDU, pdu), length);
}
void CZOLMTransport::HandleUpdateApp(const char* pdu, unsigned long length) {
  if (m_sink) m_sink->OnPeerUpdateApp(this, ZOLM_PEER_PDU(utils::ZOLMAppPDU, pdu), length);
}
void CZOLMTransport::HandleRemoveApp(const char* pdu, unsigned long length) {
  if (m_sink) m_sink->OnPeerRemoveApp(this, ZOLM_PEER_PDU(utils::ZOLMAppPDU, pdu), length);
}
// Passes on only what follows the 8-byte header. The length check keeps the unsigned subtraction
// from wrapping: 5 - 8 would become a huge size. A PDU of exactly 8 bytes delivers an empty
// payload.
void CZOLMTransport::HandleConfigAdd(const char* pdu, unsigned long length) {
  if (m_sink && length >= kZOLMPeerHeaderSize) m_sink->OnPeerConfigAdd(pdu + 8, length - 8);
}
void CZOLMTransport::HandleConfigRemove(const char* pdu, unsigned long length) {
  if (m_sink && length >= kZOLMPeerHeaderSize) m_sink->OnPeerConfigRemove(pdu + 8, length - 8);
}
void CZOLMTransport::HandleConfigUpdate(const char* pdu, unsigned long length) {
  if (m_sink && length >= kZOLMPeerHeaderSize) m_sink->OnPeerConfigUpdate(pdu + 8, length - 8);
}

#undef ZOLM_PEER_PDU

}  // namespace zolmservice
}  // namespace zolm
