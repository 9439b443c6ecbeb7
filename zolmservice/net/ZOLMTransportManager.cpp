/*
 * Keeps the table of peer channels by peer address, brings a newly connected peer up to date, and
 * spreads link, node and application changes through the node network. A received flooded PDU is
 * checked for having been here before, decoded, applied to the service's tables, then passed on as
 * a rebuilt copy and reported to the server endpoints. Changes that start here are built into PDUs
 * and sent to the channels of the table, with one channel left out where the caller asks.
 * Connecting and disconnecting are paired through the channel's view-sent flag. Sends and closes
 * walk a snapshot, because they may change the table.
 */
#include "zolmservice/net/ZOLMTransportManager.h"

#include <cstring>
#include <vector>

#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMPacketHandler.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMPeerSession.h"
#include "zolmservice/net/ZOLMTransportBase.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMApp;
using utils::CZOLMNode;
using utils::CZOLMNodeAddress;

// A null zone is accepted: the service is then null too and the own ids keep their default, which
// is why nearly every use of either pointer below is guarded.
CZOLMTransportManager::CZOLMTransportManager(CZOLMNodeZone* zone)
    : m_zone(zone), m_service(zone ? zone->GetService() : nullptr) {
  m_channels.max_load_factor(1.0f);
  // The address constructor takes datacenter, cluster, node in that order, while the ids inside
  // PDUs come with the cluster first. Mixing the two orders would make this node fail to recognise
  // itself.
  if (m_zone) m_ownNode = CZOLMNodeAddress(m_zone->m_datacenterid, m_zone->m_clusterid, m_zone->m_nodeid);
}

// ClearAll calls into the zone, so the zone must outlive this object.
CZOLMTransportManager::~CZOLMTransportManager() { ClearAll(); }

// ------------------------------------------------------------ table

int CZOLMTransportManager::AddTransport(CYMAutoPtr<CZOLMTransport>& channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  // emplace does not replace: when the address already has a channel, the old one stays and the
  // caller gets CYM_ERROR_FAILURE. The old entry has to be removed first.
  return m_channels.emplace(channel->GetPeerAddress(), channel).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMTransportManager::RemoveTransport(const CYMInetAddr& peer) {
  auto it = m_channels.find(peer);
  if (it == m_channels.end()) return CYM_ERROR_FAILURE;
  // This reference delays the release until the entry is out of the table. If it is the last one,
  // the channel's destructor runs at the return and finds a consistent table. The channel is not
  // closed here.
  CYMAutoPtr<CZOLMTransport> gone = it->second;
  m_channels.erase(it);
  return CYM_OK;
}

// The pointer is borrowed: the table holds the reference, so it may dangle once the entry is
// erased. A caller that sends or closes through it should hold its own reference.
CZOLMTransport* CZOLMTransportManager::GetTransport(const CYMInetAddr& peer) const {
  auto it = m_channels.find(peer);
  return it == m_channels.end() ? nullptr : it->second.Get();
}

// Appends without clearing `out`, and the pointers carry no reference. Snapshot is the variant
// that keeps the channels alive.
void CZOLMTransportManager::GetTransportList(std::list<CZOLMTransport*>& out) const {
  for (const auto& entry : m_channels) out.push_back(entry.second.Get());
}

// Each copied entry holds a reference. A send or close can end in OnPeerDisconnected, which erases
// from m_channels; a loop over the map itself would then go on with an invalid iterator, and the
// channel could be released while in use.
void CZOLMTransportManager::Snapshot(std::list<CYMAutoPtr<CZOLMTransport>>& out) const {
  for (const auto& entry : m_channels) out.push_back(entry.second);
}

void CZOLMTransportManager::ResetConnector(CZOLMConnector* connector) {
  // Walks the live table, not a snapshot, so a channel's ResetConnector must not add or remove
  // channels. The same holds for ResetAcceptor below.
  for (auto& entry : m_channels) entry.second->ResetConnector(connector);
}

void CZOLMTransportManager::ResetAcceptor(CZOLMAcceptor* acceptor) {
  for (auto& entry : m_channels) entry.second->ResetAcceptor(acceptor);
}

void CZOLMTransportManager::ClearAll() {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  // The table is emptied before the first Close, so a loss reported from inside Close finds no
  // entry to erase. The snapshot alone keeps the channels alive until the end of the function.
  m_channels.clear();
  for (auto& channel : channels) {
    // Taken out of the zone first, so that the zone no longer holds the channel as a peer when it
    // closes.
    if (m_zone) m_zone->RemovePeerChannel(channel.Get());
    channel->Close(0);
  }
}

void CZOLMTransportManager::DisconnectAllChannel() {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  // Unlike ClearAll this leaves the table and the zone as they are; an entry goes when
  // OnPeerDisconnected or RemoveTransport is called for it.
  for (auto& channel : channels) channel->Close(0);
}

size_t CZOLMTransportManager::GetPendingUdpSessions() const {
  size_t pending = 0;
  for (const auto& entry : m_channels) {
    // The cast gives null for channels of another kind, which are skipped. Client sessions are
    // counted here as well, whereas the two counts below leave them out.
    const auto* udp = dynamic_cast<const CZOLMUDPSession*>(entry.second.Get());
    if (udp && !udp->IsAuthenticated()) ++pending;
  }
  return pending;
}

size_t CZOLMTransportManager::GetPendingTcpSessions(const CYMInetAddr& source, size_t& fromSource) const {
  size_t pending = 0;
  // Set to zero here, so the caller need not initialise it. With three accepted, unauthenticated
  // TCP sessions, two of them from the address of `source`, the result is 3 and fromSource is 2.
  fromSource = 0;
  const CYMString ip = source.GetIpDisplayName();
  for (const auto& entry : m_channels) {
    const auto* tcp = dynamic_cast<const CZOLMTCPSession*>(entry.second.Get());
    if (!tcp || tcp->IsAuthenticated() || tcp->IsClient()) continue;
    ++pending;
    if (tcp->GetPeerAddress().GetIpDisplayName() == ip) ++fromSource;
  }
  return pending;
}

// Gathers three facts in one walk over the accepted sessions of one carrier that have not
// authenticated: how many come from addresses outside `configured`, how many from the address of
// `source`, and the oldest of the latter. Sources are compared by IP display name.
CZOLMTransportManager::CPendingSessions CZOLMTransportManager::CountPendingSessions(
    bool udp, const CYMInetAddr& source, const std::set<std::string>& configured) const {
  CPendingSessions count;
  const std::string ip = source.GetIpDisplayName();
  for (const auto& entry : m_channels) {
    // Both branches are brought to the common base so that the conditional has one type; a failed
    // dynamic_cast stays null through the static_cast.
    CZOLMTransportBase* session = udp ? static_cast<CZOLMTransportBase*>(dynamic_cast<CZOLMUDPSession*>(entry.second.Get()))
                                      : static_cast<CZOLMTransportBase*>(dynamic_cast<CZOLMTCPSession*>(entry.second.Get()));
    if (!session || session->IsAuthenticated() || session->IsClient()) continue;
    const std::string from = session->GetPeerAddress().GetIpDisplayName();
    // Counted before the source filter, so strangers covers all addresses and not just that of
    // `source`.
    if (!configured.count(from)) ++count.strangers;
    if (from != ip) continue;
    ++count.fromSource;
    // With sessions created at 250 and 100 ms the one from 100 is kept; on equal times the first
    // one met stays. The pointer carries no reference, so it is good only while the session stays
    // alive, for instance through its table entry.
    if (!count.oldestFromSource || session->GetCreatedMs() < count.oldestFromSource->GetCreatedMs())
      count.oldestFromSource = session;
  }
  return count;
}

// ------------------------------------------------------------ sink

int CZOLMTransportManager::GetLocalNode(CZOLMNode& node) {
  // The node is replaced as a whole below, so the caller's status is read first and put back
  // through the constructor. Ids and data address are the only parts this method supplies; without
  // a data service the data address stays at its default.
  const uint32_t status = node.GetStatus();
  utils::CZOLMAddress address;
  address.SetZOLMNodeAddr(m_ownNode);
  if (m_zone && m_zone->GetDataService()) address.SetDataAddr(m_zone->GetDataService()->GetListenAddr());
  node = CZOLMNode(address, status);
  return CYM_OK;
}

// A connection counts as two directed links, each with its own cost. Connect and disconnect both
// build the pair here from the channel's nodes and costs, so what is withdrawn matches what was
// announced as long as those have not changed in between.
void CZOLMTransportManager::LocalLinks(CZOLMTransportBase* channel, CZOLMLink& toPeer, CZOLMLink& fromPeer) const {
  toPeer = CZOLMLink(channel->GetLocalNode(), channel->GetPeerNode(), channel->GetCostToPeer());
  fromPeer = CZOLMLink(channel->GetPeerNode(), channel->GetLocalNode(), channel->GetCostFromPeer());
}

// Registers the channel with the zone on each call, but sends the replicated view only while the
// view-sent flag is clear. The view goes out as nodes, then links, then applications, then the
// system database's records. Nodes come before links because a receiver drops a link whose nodes
// it does not hold (see HandleLinkPdu).
void CZOLMTransportManager::OnPeerConnected(CZOLMTransport* transport) {
  auto* channel = dynamic_cast<CZOLMTransportBase*>(transport);
  if (!channel) return;
  // Keeps the channel alive if one of the many sends below ends in its loss and the table lets go
  // of it.
  CYMAutoPtr<CZOLMTransport> hold(transport);
  CYM_TRACE(0, "CZOLMTransportManager::OnPeerConnected begin");
  channel->SetUpdateNodeSend(false);
  channel->EnableDetect();
  if (m_zone) m_zone->AddPeerChannel(channel);
  // The view goes to a channel once per connection.
  if (!channel->IsViewSent()) {
    CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
    if (nodeDB) {
      std::vector<CZOLMNode> nodes;
      // The nodes are copied first and sent after the dump has returned, so no send runs inside
      // the walk of the node table. Links and applications are handled the same way.
      nodeDB->DumpPeerNodes([&nodes](const CZOLMNode& node) { nodes.push_back(node); });
      for (const CZOLMNode& node : nodes) channel->SendAddNode(node);
    }
    CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr;
    if (links) {
      std::vector<CZOLMLink> all;
      links->DumpLink([&all](const ZOLMLinkKeyItem&, const CZOLMLink& link) { all.push_back(link); });
      for (const CZOLMLink& link : all) channel->SendAddLink(link);
    }
    CZOLMLink toPeer, fromPeer;
    LocalLinks(channel, toPeer, fromPeer);
    CZOLMLinkLocalManager* local = m_service ? m_service->GetLinkLocalManager() : nullptr;
    if (local) {
      local->AddLink(toPeer, false);
      local->AddLink(fromPeer, false);
    }
    // The new peer is left out, being itself one end of both links; the other channels and the
    // server endpoints learn of them.
    SendAddLinkToAllChannel(channel, toPeer);
    SendAddLinkToAllChannel(channel, fromPeer);
    CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
    if (servers) {
      servers->SendAddLinkToAllEP(toPeer);
      servers->SendAddLinkToAllEP(fromPeer);
    }
    if (m_service) {
      std::vector<CZOLMApp> apps;
      m_service->GetGlobalAppManager().DumpApplications(
          [&apps](CZOLMApplication* app) { apps.push_back(app->GetApp()); });
      for (const CZOLMApp& app : apps) SendAddAppToChannel(channel, app);
    }
    // The system database's records, when it replicates.
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerChannel(channel);
    // Also tells OnPeerDisconnected that there are local links to withdraw.
    channel->SetViewSent(true);
  }
  channel->DataSyncReady();
}

// Undoes OnPeerConnected: the channel leaves the zone, its PPP goes down, the two local links are
// withdrawn everywhere they were announced, and the table entry goes last.
void CZOLMTransportManager::OnPeerDisconnected(CZOLMTransport* transport) {
  auto* channel = dynamic_cast<CZOLMTransportBase*>(transport);
  if (!channel) return;
  CYMAutoPtr<CZOLMTransport> hold(transport);
  if (m_zone) m_zone->RemovePeerChannel(channel);
  channel->SetIsConnected(false);
  channel->PPPLowDown();
  channel->SetUpdateNodeSend(true);
  // Only a channel that was brought up added the two local links.
  if (channel->IsViewSent()) {
    CZOLMLink toPeer, fromPeer;
    LocalLinks(channel, toPeer, fromPeer);
    CZOLMLinkLocalManager* local = m_service ? m_service->GetLinkLocalManager() : nullptr;
    CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
    for (const CZOLMLink* link : {&toPeer, &fromPeer}) {
      if (local) local->RemoveLink(*link, false);
      SendRemoveLinkToAllChannel(channel, *link);
      if (servers) servers->SendRemoveLinkToAllEP(*link);
    }
    // Cleared so that a later connect sends the whole view again and a second disconnect report
    // does not withdraw the links twice.
    channel->SetViewSent(false);
  }
  channel->DataSyncNotReady();
  auto it = m_channels.find(channel->GetPeerAddress());
  // The address may by now belong to a newer channel, so the entry is erased only if it is this
  // very one. `hold` keeps the object valid even when the table had the last other reference.
  if (it != m_channels.end() && it->second.Get() == transport) m_channels.erase(it);
}

void CZOLMTransportManager::OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* channel) {
  CZOLMPacketHandler* handler = m_zone ? m_zone->m_packetHandler : nullptr;
  // The PDU is read through a struct below, so anything shorter than that struct is dropped here
  // without being counted.
  if (!handler || length < sizeof(utils::ZOLMPacketPDU)) return;
  handler->InCommingPacketProcess(*reinterpret_cast<utils::ZOLMPacketPDU*>(const_cast<char*>(pdu)), length,
                                  channel);
}

void CZOLMTransportManager::OnPeerSendPacketToPeer(const char* pdu, unsigned long length) {
  // The endpoint number occupies bytes 44 and 45, so 46 bytes is the least that can be read; with
  // 45 the second byte would lie outside the PDU.
  if (length < 46) return;
  const uint16_t jno = CYMGetBE16(pdu + 44);
  // This value is not looked up as an endpoint. A number with no endpoint behind it is dropped
  // silently as well.
  if (jno == 0xFFFF) return;
  CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
  CZOLMServerEndpoint* endpoint = servers ? servers->GetEPByJno(jno) : nullptr;
  if (endpoint) endpoint->SendPdu(pdu, length);
}

void CZOLMTransportManager::OnPeerRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) {
  if (!channel || !pdu) return;
  const uint32_t clusterId = CYMGetBE32(pdu->clusterid);
  const uint32_t datacenterId = CYMGetBE32(pdu->datacenterid);
  const uint32_t nodeId = CYMGetBE32(pdu->nodeid);
  const CZOLMNodeAddress& peer = channel->GetPeerNode().GetZOLMNodeAddr();
  auto* base = dynamic_cast<CZOLMTransportBase*>(channel);
  // A peer registers applications of its own node only.
  if ((base && !base->IsAuthenticated()) || clusterId != peer.GetClusterId() ||
      datacenterId != peer.GetDataCenterId() || nodeId != peer.GetNodeId()) {
    CYM_TRACE(0, "CZOLMTransportManager::OnPeerRegisterNotify, node " << datacenterId << "." << clusterId << "."
                                                                      << nodeId << " is not the channel's peer, ignored");
    return;
  }
  CZOLMApp app;
  // The PDU has a single number for both, so jno and tno of the resulting application are equal.
  // The node ids set below have just been found equal to those of the channel's peer.
  app.SetJno(CYMGetBE16(pdu->jno));
  app.SetTno(CYMGetBE16(pdu->jno));
  app.SetServiceNo(CYMGetBE16(pdu->serviceno));
  app.SetZOLMNodeAddr(CZOLMNodeAddress(datacenterId, clusterId, nodeId));
  app.SetP2PCap(1);
  app.SetPublic(1);
  if (m_service) m_service->GetGlobalAppManager().AddApp(app, false);
}

void CZOLMTransportManager::OnPeerUnRegisterNotify(CZOLMTransport*, ZOLMRegisterNotifyPDU*) {}

// ------------------------------------------------------------ flooding

bool CZOLMTransportManager::IsOwnNode(const CZOLMNodeAddress& ids) const {
  // With a service, its node service object decides what counts as this node; the plain comparison
  // of the three ids serves only when there is no service.
  if (m_service) return m_service->GetNodeServiceObject().IsInNodeService(ids);
  return ids.GetClusterId() == m_ownNode.GetClusterId() && ids.GetDataCenterId() == m_ownNode.GetDataCenterId() &&
         ids.GetNodeId() == m_ownNode.GetNodeId();
}

// Stops flooded PDUs from circling. If a change goes from A to B to C and back to A, A finds
// itself in the list and ends the round. Failure means "do nothing more with it" both for a list
// that does not fit and for a PDU already seen; the handlers call this before they read any field.
int CZOLMTransportManager::CheckVisited(const char* pdu, unsigned long length) {
  ZOLMVisitedList list;
  if (ZOLMReadVisitedList(pdu, length, list) != CYM_OK) {
    ++m_dropped;
    CYM_TRACE(0, "CZOLMTransportManager, a flooded PDU of " << length
                                                           << " bytes whose visited list does not fit, dropped");
    return CYM_ERROR_FAILURE;
  }
  for (size_t at = list.entries; at < list.end; at += kZOLMVisitedEntrySize) {
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(pdu + at);
    // An entry holds cluster, datacenter and node as big-endian 32-bit values. The values 2, 1, 7
    // in that order mean datacenter 1, cluster 2, node 7.
    const CZOLMNodeAddress visited(CYMGetBE32(entry + 4), CYMGetBE32(entry), CYMGetBE32(entry + 8));
    const bool self = m_service ? m_service->GetNodeServiceObject().IsInNodeService(visited)
                                : (visited.GetClusterId() == m_ownNode.GetClusterId() &&
                                   visited.GetDataCenterId() == m_ownNode.GetDataCenterId() &&
                                   visited.GetNodeId() == m_ownNode.GetNodeId());
    // A normal end of flooding, so it is not counted in m_dropped.
    if (self) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Rebuilds the PDU with this node's ids and hands the copy to the zone for the channels other than
// `from`. If the copy cannot be built, the change stays applied here but travels no further.
void CZOLMTransportManager::PassOn(FloodKind kind, const char* pdu, unsigned long length, CZOLMTransport* from) {
  CYMMessageBlock* copy = nullptr;
  if (ZOLMBuildForwardedPdu(pdu, length, m_ownNode, copy) != CYM_OK) return;
  const char* data = copy->GetTopLevelReadPtr();
  const unsigned long size = copy->GetTopLevelLength();
  switch (kind) {
    case kFloodLink: SendLinkPduToOther(data, size, from); break;
    case kFloodNode: SendNodePduToOther(data, size, from); break;
    case kFloodApp: SendAppPduToOther(data, size, from); break;
  }
  // The block is owned here and `data` points into it, so whoever takes the PDU above must have
  // finished with it or copied it by now.
  copy->DestroyChained();
}

namespace {

// Reads the same cluster, datacenter, node layout as the visited entries, 12 bytes in all. The
// result has ids only; status and addresses keep their defaults.
CZOLMNode NodeOfIds(const uint8_t* ids) {
  CZOLMNode node;
  node.SetZOLMNodeAddr(CZOLMNodeAddress(CYMGetBE32(ids + 4), CYMGetBE32(ids), CYMGetBE32(ids + 8)));
  return node;
}

}  // namespace

// Applies a link change, floods it on, then tells the server endpoints. `channel` is where it came
// from and is used just to keep the PDU from going back there.
void CZOLMTransportManager::HandleLinkPdu(CZOLMTransport* channel, const char* pdu, unsigned long length,
                                          uint16_t type) {
  if (!pdu || CheckVisited(pdu, length) != CYM_OK) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pdu);
  // The ids of the two ends start at bytes 8 and 48, and the cost is the big-endian 32-bit value
  // at 88.
  const CZOLMLink link(NodeOfIds(p + 8), NodeOfIds(p + 48), CYMGetBE32(p + 88));
  CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr;
  // A link between nodes this node does not hold is neither kept nor passed
  // on: the link table stays bounded by the node table.
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  // A removal passes without this test, so that a link can still be taken out after one of its
  // nodes has left the table.
  if (type != ZOLM_PEER_REMOVE_LINK && nodeDB && !nodeDB->MayHoldLink(link)) {
    ++m_dropped;
    return;
  }
  if (links) {
    if (type == ZOLM_PEER_ADD_LINK) links->AddLink(link, false);
    if (type == ZOLM_PEER_UPDATE_LINK) links->UpdateLink(link, false);
    if (type == ZOLM_PEER_REMOVE_LINK) links->RemoveLink(link, false);
  }
  // Done before the check for an application server, because other nodes need the change even when
  // this one has no endpoints to tell.
  PassOn(kFloodLink, pdu, length, channel);
  CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
  if (!servers) return;
  if (type == ZOLM_PEER_ADD_LINK) servers->SendAddLinkToAllEP(link);
  if (type == ZOLM_PEER_UPDATE_LINK) servers->SendUpdateLinkToAllEP(link);
  if (type == ZOLM_PEER_REMOVE_LINK) servers->SendRemoveLinkToAllEP(link);
}

// Applies a node change, with a special case in each branch for a PDU about this node itself,
// since a peer's word must not alter the local record. The last branch takes any type other than
// add and update; the callers pass only remove there.
void CZOLMTransportManager::HandleNodePdu(CZOLMTransport* channel, const char* pdu, unsigned long length,
                                          uint16_t type) {
  if (!pdu || CheckVisited(pdu, length) != CYM_OK) return;
  CZOLMNode node;
  node.FromPdu(reinterpret_cast<const utils::ZOLMNodeNotifyPDU*>(pdu));
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
  if (type == ZOLM_PEER_ADD_NODE) {
    if (IsOwnNode(node.GetZOLMNodeAddr())) {
      // Only this node announces itself: the add is neither applied nor
      // passed on.
      ++m_dropped;
      CYM_TRACE(0, "CZOLMTransportManager::HandleNodePdu, an add of this node from a peer, refused");
      return;
    }
    if (nodeDB) nodeDB->AddNode(node, false);
    if (servers) servers->SendAddNodeToAllEP(node);
  } else if (type == ZOLM_PEER_UPDATE_NODE) {
    if (IsOwnNode(node.GetZOLMNodeAddr())) {
      // Only this node says what it is.
      ++m_dropped;
      CYM_TRACE(0, "CZOLMTransportManager::HandleNodePdu, an update of this node from a peer, not applied");
    } else {
      if (nodeDB) nodeDB->UpdateNode(node, false);
      if (servers) servers->SendUpdateNodeToAllEP(node);
    }
  } else {
    if (IsOwnNode(node.GetZOLMNodeAddr())) {
      // This node is alive: it announces itself again instead.
      CZOLMLocalNodeItem* item = m_zone ? m_zone->GetLocalNodeItem() : nullptr;
      // The fresh announcement counters the removal at the nodes that have already applied it.
      // Without a local node item nothing is announced.
      if (item && m_service) m_service->SyncAddNode(item->GetNode(), false);
    } else {
      if (nodeDB) nodeDB->RemoveNode(node, false);
      if (servers) servers->SendRemoveNodeToAllEP(node);
    }
  }
  // Reached also by an update or removal of this node, which is not applied here but still travels
  // on. Only the refused add returns earlier.
  PassOn(kFloodNode, pdu, length, channel);
}

// Same course as the other two handlers: visited check, tables, endpoints, pass on. The length
// comes from the caller, as the application entry points receive one.
void CZOLMTransportManager::HandleAppPdu(CZOLMTransport* channel, const char* pdu, unsigned long length,
                                         uint16_t type) {
  if (!pdu || CheckVisited(pdu, length) != CYM_OK) return;
  CZOLMApp app;
  app.FromPdu(reinterpret_cast<const utils::ZOLMAppPDU*>(pdu));
  CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
  if (m_service) {
    CZOLMGlobalAppManager& apps = m_service->GetGlobalAppManager();
    if (type == ZOLM_PEER_ADD_APP) apps.AddApp(app, false);
    if (type == ZOLM_PEER_UPDATE_APP) apps.UpdateApp(app, false);
    if (type == ZOLM_PEER_REMOVE_APP) apps.RemoveApp(app, false);
  }
  if (servers) {
    if (type == ZOLM_PEER_ADD_APP) servers->SendAddAppToAllEP(app);
    if (type == ZOLM_PEER_UPDATE_APP) servers->SendUpdateAppToAllEP(app);
    if (type == ZOLM_PEER_REMOVE_APP) servers->SendRemoveAppToAllEP(app);
  }
  PassOn(kFloodApp, pdu, length, channel);
}

namespace {

// Reads the big-endian 16-bit length at bytes 2 and 3 of a PDU: 0x01 0x10 gives 272.
unsigned long LengthField(const void* pdu) { return CYMGetBE16(static_cast<const uint8_t*>(pdu) + 2); }

}  // namespace

void CZOLMTransportManager::OnAddLinkPdu(CZOLMTransport* c, ZOLMLinkStatePDU* pdu) {
  // The link and node entry points get no length, so it is taken from the PDU; that field must
  // have been checked against the received bytes beforehand. A null PDU gives length 0 and is
  // turned away by the handler.
  HandleLinkPdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_ADD_LINK);
}
void CZOLMTransportManager::OnUpdateLinkPdu(CZOLMTransport* c, ZOLMLinkStatePDU* pdu) {
  HandleLinkPdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_UPDATE_LINK);
}
void CZOLMTransportManager::OnRemoveLinkPdu(CZOLMTransport* c, ZOLMLinkStatePDU* pdu) {
  HandleLinkPdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_REMOVE_LINK);
}
void CZOLMTransportManager::OnAddNodePdu(CZOLMTransport* c, utils::ZOLMNodeNotifyPDU* pdu) {
  HandleNodePdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_ADD_NODE);
}
void CZOLMTransportManager::OnUpdateNodePdu(CZOLMTransport* c, utils::ZOLMNodeNotifyPDU* pdu) {
  HandleNodePdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_UPDATE_NODE);
}
void CZOLMTransportManager::OnRemoveNodePdu(CZOLMTransport* c, utils::ZOLMNodeNotifyPDU* pdu) {
  HandleNodePdu(c, reinterpret_cast<const char*>(pdu), pdu ? LengthField(pdu) : 0, ZOLM_PEER_REMOVE_NODE);
}
void CZOLMTransportManager::OnPeerAddApp(CZOLMTransport* c, utils::ZOLMAppPDU* pdu, unsigned long length) {
  HandleAppPdu(c, reinterpret_cast<const char*>(pdu), length, ZOLM_PEER_ADD_APP);
}
void CZOLMTransportManager::OnPeerUpdateApp(CZOLMTransport* c, utils::ZOLMAppPDU* pdu, unsigned long length) {
  HandleAppPdu(c, reinterpret_cast<const char*>(pdu), length, ZOLM_PEER_UPDATE_APP);
}
void CZOLMTransportManager::OnPeerRemoveApp(CZOLMTransport* c, utils::ZOLMAppPDU* pdu, unsigned long length) {
  HandleAppPdu(c, reinterpret_cast<const char*>(pdu), length, ZOLM_PEER_REMOVE_APP);
}

// Two overloads differ in the constness of `from`: this one, with a plain pointer, goes through
// the zone, while the one with a const pointer sends on this manager's own channels. Dropping or
// adding a const at a call changes the route without any compile error.
void CZOLMTransportManager::SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendPduToOther(pdu, length, from);
}
void CZOLMTransportManager::SendAppPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendAppPduToOther(pdu, length, from);
}
void CZOLMTransportManager::SendNodePduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendNodePduToOther(pdu, length, from);
}
void CZOLMTransportManager::SendLinkPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendLinkPduToOther(pdu, length, from);
}

// ------------------------------------------------------------ own channels

int CZOLMTransportManager::SendPduToOther(const char* pdu, unsigned long length, const CZOLMTransport* from) {
  // Sends on every channel of the table except `from`. Results of the single sends are ignored, so
  // CYM_OK does not mean that a peer received anything.
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) {
    if (channel.Get() != from) channel->SendPacket(pdu, length);
  }
  return CYM_OK;
}

void CZOLMTransportManager::SendPeerAddApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) {
  // The cast to const is what selects the overload for the own channels; without it the call would
  // go to the zone.
  SendPduToOther(reinterpret_cast<const char*>(pdu), length, static_cast<const CZOLMTransport*>(from));
}
void CZOLMTransportManager::SendPeerRemoveApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) {
  SendPduToOther(reinterpret_cast<const char*>(pdu), length, static_cast<const CZOLMTransport*>(from));
}
void CZOLMTransportManager::SendPeerUpdateApp(CZOLMTransport* from, utils::ZOLMAppPDU* pdu, unsigned long length) {
  SendPduToOther(reinterpret_cast<const char*>(pdu), length, static_cast<const CZOLMTransport*>(from));
}

void CZOLMTransportManager::SendPacketToAll(const char* pdu, unsigned long length) {
  // The typed null selects the const overload too. The table holds no null channel, so nobody is
  // left out.
  SendPduToOther(pdu, length, static_cast<const CZOLMTransport*>(nullptr));
}

int CZOLMTransportManager::SendAddNodeToAllChannel(const CZOLMNode& node) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  // No channel is excepted, and a failed send does not stop the rest; update and remove behave the
  // same.
  for (auto& channel : channels) channel->SendAddNode(node);
  return CYM_OK;
}
int CZOLMTransportManager::SendUpdateNodeToAllChannel(const CZOLMNode& node) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) channel->SendUpdateNode(node);
  return CYM_OK;
}
int CZOLMTransportManager::SendRemoveNodeToAllChannel(const CZOLMNode& node) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) channel->SendRemoveNode(node);
  return CYM_OK;
}

int CZOLMTransportManager::SendLinkTo(uint16_t type, CZOLMTransport* channel, const CZOLMLink& link) {
  if (!channel) return CYM_ERROR_FAILURE;
  ZOLMLinkStatePDU pdu;
  // The PDU is a local object, so SendPacket must not keep the pointer after it returns.
  ZOLMBuildLinkStatePdu(type, link.m_first.GetZOLMNodeAddr(), link.m_second.GetZOLMNodeAddr(), link.m_cost, m_ownNode,
                        true, pdu);
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

void CZOLMTransportManager::SendLinkToAll(uint16_t type, CZOLMTransport* except, const CZOLMLink& link) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) {
    // Link changes go only to channels that report themselves ready for sync. Node, application
    // and register notify sends do not ask this.
    if (channel.Get() != except && channel->IsChannelReadForSync()) SendLinkTo(type, channel.Get(), link);
  }
}

void CZOLMTransportManager::SendAddLinkToAllChannel(CZOLMTransport* e, const CZOLMLink& l) {
  SendLinkToAll(ZOLM_PEER_ADD_LINK, e, l);
}
void CZOLMTransportManager::SendUpdateLinkToAllChannel(CZOLMTransport* e, const CZOLMLink& l) {
  SendLinkToAll(ZOLM_PEER_UPDATE_LINK, e, l);
}
void CZOLMTransportManager::SendRemoveLinkToAllChannel(CZOLMTransport* e, const CZOLMLink& l) {
  SendLinkToAll(ZOLM_PEER_REMOVE_LINK, e, l);
}
int CZOLMTransportManager::SendAddLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return SendLinkTo(ZOLM_PEER_ADD_LINK, c, l);
}
int CZOLMTransportManager::SendUpdateLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return SendLinkTo(ZOLM_PEER_UPDATE_LINK, c, l);
}
int CZOLMTransportManager::SendRemoveLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return SendLinkTo(ZOLM_PEER_REMOVE_LINK, c, l);
}

namespace {

// A free function without access to the manager, which is why the own node's ids come in as
// `self`.
int SendAppTo(uint16_t type, CZOLMTransport* channel, const CZOLMApp& app, const CZOLMNodeAddress& self) {
  if (!channel) return CYM_ERROR_FAILURE;
  utils::ZOLMAppPDU pdu;
  ZOLMBuildAppPdu(type, app, self, pdu);
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

}  // namespace

int CZOLMTransportManager::SendAppToAll(uint16_t type, CZOLMTransport* except, const CZOLMApp& app) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) {
    // A null `except` matches no channel, so the application then goes to all of them.
    if (channel.Get() != except) SendAppTo(type, channel.Get(), app, m_ownNode);
  }
  return CYM_OK;
}

int CZOLMTransportManager::SendAddAppToAllChannel(CZOLMTransport* e, const CZOLMApp& a) {
  return SendAppToAll(ZOLM_PEER_ADD_APP, e, a);
}
int CZOLMTransportManager::SendUpdateAppToAllChannel(CZOLMTransport* e, const CZOLMApp& a) {
  return SendAppToAll(ZOLM_PEER_UPDATE_APP, e, a);
}
int CZOLMTransportManager::SendRemoveAppToAllChannel(CZOLMTransport* e, const CZOLMApp& a) {
  return SendAppToAll(ZOLM_PEER_REMOVE_APP, e, a);
}
int CZOLMTransportManager::SendAddAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return SendAppTo(ZOLM_PEER_ADD_APP, c, a, m_ownNode);
}
int CZOLMTransportManager::SendUpdateAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return SendAppTo(ZOLM_PEER_UPDATE_APP, c, a, m_ownNode);
}
int CZOLMTransportManager::SendRemoveAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return SendAppTo(ZOLM_PEER_REMOVE_APP, c, a, m_ownNode);
}

int CZOLMTransportManager::SendNotifyTo(uint16_t type, CZOLMTransport* channel, const CZOLMApp& app) {
  if (!channel) return CYM_ERROR_FAILURE;
  ZOLMRegisterNotifyPDU pdu;
  // This PDU has no place for the sender's ids, only those of the application.
  // OnPeerRegisterNotify ignores it unless they are the sending peer's own, so it is of use just
  // for applications of this node. Note that the cluster precedes the datacenter in the arguments.
  ZOLMBuildRegisterNotifyPdu(type, app.GetJno(), app.GetClusterId(), app.GetDataCenterId(), app.GetNodeId(), pdu);
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

void CZOLMTransportManager::SendNotifyToAll(uint16_t type, CZOLMTransport* except, const CZOLMApp& app) {
  std::list<CYMAutoPtr<CZOLMTransport>> channels;
  Snapshot(channels);
  for (auto& channel : channels) {
    // The result of each send is dropped; the single-channel variants below return it to their
    // caller.
    if (channel.Get() != except) SendNotifyTo(type, channel.Get(), app);
  }
}

void CZOLMTransportManager::SendRegisterNotifyToAllChannel(CZOLMTransport* e, const CZOLMApp& a) {
  SendNotifyToAll(ZOLM_PEER_REGISTER_NOTIFY, e, a);
}
void CZOLMTransportManager::SendUnRegisterNotifyToAllChannel(CZOLMTransport* e, const CZOLMApp& a) {
  SendNotifyToAll(ZOLM_PEER_UNREGISTER_NOTIFY, e, a);
}
int CZOLMTransportManager::SendRegisterNotifyToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return SendNotifyTo(ZOLM_PEER_REGISTER_NOTIFY, c, a);
}
int CZOLMTransportManager::SendUnRegisterNotifyToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return SendNotifyTo(ZOLM_PEER_UNREGISTER_NOTIFY, c, a);
}

}  // namespace zolmservice
}  // namespace zolm
