/*
 * Decides how a data packet leaves or enters this node, and keeps the peer channels by node
 * address. The table holds forwarders by name and tracks a current one, chosen by priority. The
 * forwarders shown here first test whether the packet is for this node and, if so, pass it to the
 * matching router item. Otherwise they send it to a public address, to the next hop of a route or
 * over a peer-to-peer session. Location fields in the packet are big-endian and are converted
 * before they serve as lookup keys.
 */
#include "zolmservice/datafwd/ZOLMDataFwd.h"

#include "ZOLMMessage.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

CZOLMDataFwdTable::CZOLMDataFwdTable(CZOLMService* service) : m_service(service) { m_fwds.max_load_factor(1.0f); }

int CZOLMDataFwdTable::Init() {
  // A filled m_own marks an earlier Init, so a second call registers nothing again.
  if (!m_own.empty()) return CYM_OK;
  std::unique_ptr<IZOLMDataFwd> defaultFwd(new CZOLMDataDefaultFwd(m_service));
  std::unique_ptr<IZOLMDataFwd> directFwd(new CZOLMDataDirectFwd(m_service));
  std::unique_ptr<IZOLMDataFwd> routerFwd(new CZOLMDataRouterFwd(m_service));
  std::unique_ptr<IZOLMDataFwd> p2pFwd(new CZOLMDataP2PFwd(m_service));
  // Registration stores bare pointers. They stay good after the moves below, because moving a
  // unique_ptr leaves the object where it is. The peer-to-peer forwarder comes first, and Select
  // lets a later one displace the current one only with a strictly higher priority.
  for (IZOLMDataFwd* op : {p2pFwd.get(), defaultFwd.get(), directFwd.get(), routerFwd.get()}) {
    if (m_service) {
      m_service->RegisterFwdOp(op);
    } else {
      RegisterFwdOp(op);
    }
  }
  m_own.push_back(std::move(defaultFwd));
  m_own.push_back(std::move(directFwd));
  m_own.push_back(std::move(routerFwd));
  m_own.push_back(std::move(p2pFwd));
  return CYM_OK;
}

// The table does not take ownership: a registered object must live until it is unregistered or
// replaced under the same name.
int CZOLMDataFwdTable::RegisterFwdOp(IZOLMDataFwd* op) {
  if (!op) return CYM_ERROR_INVALID_ARG;
  auto it = m_fwds.find(op->GetFwdName());
  if (it != m_fwds.end()) {
    if (it->second == m_current) m_current = nullptr;  // the replaced one may not stay current
    it->second = op;
  } else {
    m_fwds.emplace(op->GetFwdName(), op);
  }
  Select();
  return CYM_OK;
}

int CZOLMDataFwdTable::UnRegisterFwdOp(IZOLMDataFwd* op) {
  if (!op) return CYM_ERROR_INVALID_ARG;
  auto it = m_fwds.find(op->GetFwdName());
  if (it == m_fwds.end()) return CYM_OK;
  const bool wasCurrent = it->second == m_current;
  m_fwds.erase(it);
  if (wasCurrent) {
    // Cleared before Select, which would otherwise read the priority through the pointer just
    // unregistered. With an empty table the current forwarder stays null.
    m_current = nullptr;
    Select();
  }
  return CYM_OK;
}

// An unknown name changes nothing. The choice is not pinned: after selecting a forwarder of
// priority 1 while one of priority 5 is registered, the next GetNextFwd returns the latter.
void CZOLMDataFwdTable::SelectFwd(const CYMString& name) {
  auto it = m_fwds.find(name);
  if (it != m_fwds.end()) m_current = it->second;
}

IZOLMDataFwd* CZOLMDataFwdTable::GetFwdOp(const CYMString& name) const {
  auto it = m_fwds.find(name);
  return it == m_fwds.end() ? nullptr : it->second;
}

void CZOLMDataFwdTable::GetFwdList(std::list<IZOLMDataFwd*>& out) const {
  for (const auto& entry : m_fwds) out.push_back(entry.second);
}

// Priorities are compared again on each call, so a changed priority takes effect without a new
// registration. Null when nothing is registered.
IZOLMDataFwd* CZOLMDataFwdTable::GetNextFwd() {
  Select();
  return m_current;
}

// Starts from the current forwarder, if there is one, and moves only to a strictly higher
// priority. With priorities 1, 3 and 3 and no current one, the first 3 visited wins and the other
// does not displace it, so ties do not make the choice flip between calls.
void CZOLMDataFwdTable::Select() {
  for (const auto& entry : m_fwds) {
    if (!m_current || entry.second->GetPriority() > m_current->GetPriority()) m_current = entry.second;
  }
}

// ------------------------------------------------------------ forwarders

namespace {

// Where a node's data port is reached: its public IP address, else the
// public data address its node DB item holds (which follows the node's
// announcements), else that of its record, else its data address.
CYMInetAddr PublicAddressOf(CZOLMService* service, const utils::CZOLMAddress& node) {
  // Port 0 marks an address that is not set. The last fallback is returned without this test, so
  // the caller has to check the port itself.
  if (node.GetPubIpAddr().GetPort() != 0) return node.GetPubIpAddr();
  CZOLMNodeDB* nodeDB = service ? service->GetNodeDB() : nullptr;
  if (CZOLMNodeItem* item = nodeDB ? nodeDB->GetNodeItem(node.GetZOLMNodeAddr()) : nullptr) {
    if (item->GetNode().GetPubIpAddr().GetPort() != 0) return item->GetNode().GetPubIpAddr();
    if (item->GetPublicDataAddress().GetPort() != 0) return item->GetPublicDataAddress();
    if (item->GetNode().GetPublicDataAddr().GetPort() != 0) return item->GetNode().GetPublicDataAddr();
    // The item's data address is preferred to the public data address in `node`. The two lines
    // after this block therefore serve a node without an item, or one whose item has no port in
    // all four addresses.
    if (item->GetNode().GetDataAddr().GetPort() != 0) return item->GetNode().GetDataAddr();
  }
  if (node.GetPublicDataAddr().GetPort() != 0) return node.GetPublicDataAddr();
  return node.GetDataAddr();
}

// FromPdu takes a non-const pointer, hence the cast. The same packet is sent or delivered
// afterwards, so its bytes must stay as they are.
utils::CZOLMNodeAddress Destination(const ZOLMPacketPDU& pdu) {
  utils::CZOLMNodeAddress node;
  node.FromPdu(const_cast<utils::ZOLMNodeLocation*>(&pdu.destination));
  return node;
}

}  // namespace

// Without a service the answer is false and the packet is treated as one for another node.
bool CZOLMDataFwdBase::IsForThisNode(const ZOLMPacketPDU& pdu) const {
  return m_service && m_service->GetNodeServiceObject().IsInNodeService(Destination(pdu));
}

int CZOLMDataFwdBase::DeliverLocally(ZOLMPacketPDU& pdu, unsigned long length) {
  CZOLMRouterManager* routers = m_service ? m_service->GetRouterManager() : nullptr;
  if (!routers) return CYM_ERROR_FAILURE;
  // All five parts must match a router item. The fields are read from network order, so node id
  // bytes 00 00 00 07 become 7; a raw copy would miss the item on a little-endian host.
  RouteLocationKey key;
  key.datacenterid = CYMGetBE32(pdu.destination.datacenterid);
  key.clusterid = CYMGetBE32(pdu.destination.clusterid);
  key.nodeid = CYMGetBE32(pdu.destination.nodeid);
  key.jno = CYMGetBE16(pdu.destination.worda);
  key.serviceno = CYMGetBE16(pdu.destination.serviceid);
  CZOLMRouterItem* item = routers->GetItem(key);
  // `pdu` is the head of a buffer of `length` bytes, and the whole packet is handed on, header
  // included.
  return item ? item->RouteToDst(reinterpret_cast<const char*>(&pdu), length) : CYM_ERROR_FAILURE;
}

// Sends to the next hop, not to the final node. The destination inside the packet is left
// unchanged, so the receiving node can make its own routing decision from it.
int CZOLMDataFwdBase::SendAlongRoute(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) {
  CZOLMRouteTopology* topology = m_service ? m_service->GetRouteTopology() : nullptr;
  if (!server || !topology) return CYM_ERROR_FAILURE;
  utils::CZOLMNode next;
  CZOLMNodeZone* zone = nullptr;
  if (topology->FindPathFromHere(Destination(pdu), next, zone) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMInetAddr to = PublicAddressOf(m_service, next);
  if (to.GetPort() == 0) return CYM_ERROR_FAILURE;
  return server->SendData(reinterpret_cast<const char*>(&pdu), length, to);
}

int CZOLMDataRouterFwd::DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) {
  if (IsForThisNode(pdu)) return DeliverLocally(pdu, length);
  return SendAlongRoute(server, pdu, length);
}

// Takes the short way when the node DB knows a public IP address with a port for the destination,
// and the route otherwise. Once the short way is taken its result is final: a failed send does not
// fall back to the route.
int CZOLMDataDefaultFwd::DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) {
  if (IsForThisNode(pdu)) return DeliverLocally(pdu, length);
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  utils::CZOLMAddress node;
  // The order here is datacenter, cluster, node, unlike the channel manager's Key, which begins
  // with the cluster. The ids are plain integers, so a swap would compile and simply find nothing
  // or the wrong node.
  const NodeLocationKey key(CYMGetBE32(pdu.destination.datacenterid), CYMGetBE32(pdu.destination.clusterid),
                            CYMGetBE32(pdu.destination.nodeid));
  if (server && nodeDB && nodeDB->GetNodeAddress(node, key) == CYM_OK && node.GetPubIpAddr().GetPort() != 0) {
    return server->SendData(reinterpret_cast<const char*>(&pdu), length, node.GetPubIpAddr());
  }
  return SendAlongRoute(server, pdu, length);
}

// Sessions are looked up by the packet's source and destination together. An existing session
// carries the packet itself, which is why the server argument is not used.
int CZOLMDataP2PFwd::DataForwarding(IZOLMDataServer* /*server*/, ZOLMPacketPDU& pdu, unsigned long length) {
  if (IsForThisNode(pdu)) return DeliverLocally(pdu, length);
  if (!m_service) return CYM_ERROR_FAILURE;
  utils::CZOLMNodeAddress source;
  source.FromPdu(&pdu.source);
  const utils::CZOLMNodeAddress destination = Destination(pdu);
  CZOLMP2PSessionManager& sessions = m_service->GetP2PService().GetSessionManager();
  if (CZOLMP2PSession* session = sessions.FindP2PSession(source, destination)) {
    return session->TransportPacket(reinterpret_cast<const char*>(&pdu), length);
  }
  // No direct path yet: punch (a running try is left alone) and drop. Only
  // nodes the node DB holds get a try, and a try that cannot start is not
  // kept: a datagram naming unknown nodes leaves nothing behind.
  CZOLMNodeDB* nodeDB = m_service->GetNodeDB();
  CZOLMP2PSessionTry* attempt = nullptr;
  CZOLMNodeZone* zone = m_service->GetNodeZone();
  // The order matters: both nodes must be found in the node DB before TryToFindout runs, so
  // unknown addresses never get as far as a try.
  if (nodeDB && nodeDB->GetNodeItem(source) && nodeDB->GetNodeItem(destination) &&
      sessions.TryToFindout(source, destination, attempt) == CYM_OK && attempt) {
    attempt->DetectBestRoute(zone ? zone->GetDataService() : nullptr);
    if (!attempt->IsStarted()) sessions.RemoveP2PSessionTry(attempt);
  }
  // Reached even when a try has just started: the packet is not queued, the caller gets a failure,
  // and later packets go through once a session is found for the pair.
  sessions.CountDrop();
  CYM_TRACE(3, "CZOLMDataP2PFwd::DataForwarding, no session from " << source.ToString() << " to "
                                                                   << destination.ToString() << " yet, packet of "
                                                                   << length << " bytes dropped");
  return CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ forwarding channels

int CZOLMDataFwdChannel::SendPacket(CYMMessageBlock& block) {
  return m_channel ? m_channel->SendPacket(block) : CYM_ERROR_FAILURE;
}

int CZOLMDataFwdChannelManager::AddPeerChannel(const utils::CZOLMNodeAddress& node, CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  const Key key{node.GetClusterId(), node.GetDataCenterId(), node.GetNodeId()};
  // One channel per node: a second one is refused and the first stays in use until it is removed.
  if (m_channels.count(key)) return CYM_ERROR_FAILURE;
  std::unique_ptr<CZOLMDataFwdChannel> entry(new (std::nothrow) CZOLMDataFwdChannel(channel));
  if (!entry) return CYM_ERROR_OUT_OF_MEMORY;
  m_channels.emplace(key, std::move(entry));
  return CYM_OK;
}

int CZOLMDataFwdChannelManager::AddPeerChannel(CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  // The key comes from the channel's peer node, so that must be known before the channel is added
  // and still be the same when it is removed by channel.
  return AddPeerChannel(channel->GetPeerNode().GetZOLMNodeAddr(), channel);
}

// Erasing destroys the entry, so pointers obtained from FindPeerChannel for this node must not be
// used afterwards. An absent node is a failure here, unlike in UnRegisterFwdOp.
int CZOLMDataFwdChannelManager::RemovePeerChannel(const utils::CZOLMNodeAddress& node) {
  return m_channels.erase(Key{node.GetClusterId(), node.GetDataCenterId(), node.GetNodeId()}) ? CYM_OK
                                                                                                : CYM_ERROR_FAILURE;
}

int CZOLMDataFwdChannelManager::RemovePeerChannel(CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  return RemovePeerChannel(channel->GetPeerNode().GetZOLMNodeAddr());
}

CZOLMDataFwdChannel* CZOLMDataFwdChannelManager::FindPeerChannel(const utils::CZOLMNodeAddress& node) const {
  return FindPeerChannel(node.GetClusterId(), node.GetDataCenterId(), node.GetNodeId());
}

// The result is borrowed from the map, and null means the node has no channel.
CZOLMDataFwdChannel* CZOLMDataFwdChannelManager::FindPeerChannel(uint32_t clusterId, uint32_t datacenterId,
                                                                 uint32_t nodeId) const {
  auto it = m_channels.find(Key{clusterId, datacenterId, nodeId});
  return it == m_channels.end() ? nullptr : it->second.get();
}

}  // namespace zolmservice
}  // namespace zolm
