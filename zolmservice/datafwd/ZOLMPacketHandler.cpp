/*
 * Decides for each packet whether it ends at this node or leaves on a peer channel, and holds the
 * routes a topology reports. Both entry points of the handler first reduce the packet to the
 * length its own header gives, then pass it to local delivery or to the forwarder, which asks the
 * route topology for the next hop packet by packet and does not read the route cache. The cache is
 * fed by topology callbacks and translates device ids into nodes through the node DB. Its routes
 * work outside the cache through router items, which live inside the route objects and are
 * withdrawn from the router manager when those are destroyed.
 */
#include "zolmservice/datafwd/ZOLMPacketHandler.h"

#include <new>

#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMNode;
using utils::CZOLMNodeAddress;

namespace {

// Reads the header without checking it, so the handler calls PacketLength first and gets here only
// when that is not 0.
CZOLMNodeAddress DestinationOf(const ZOLMPacketPDU& pdu) {
  CZOLMNodeAddress node;
  node.FromPdu(&pdu.destination);
  return node;
}

// Only the three ids count; anything else the two addresses differ in is ignored.
bool SameNode(const CZOLMNodeAddress& a, const CZOLMNodeAddress& b) {
  return a.GetClusterId() == b.GetClusterId() && a.GetDataCenterId() == b.GetDataCenterId() &&
         a.GetNodeId() == b.GetNodeId();
}

// The packet's own length when its header fits in `length`, else 0.
unsigned long PacketLength(const ZOLMPacketPDU& pdu, unsigned long length) {
  const char* data = reinterpret_cast<const char*>(&pdu);
  // The fit check comes before the length field is used. Callers send this length and not the
  // received one, so bytes behind the packet are left out: a header that says 120 in a fitting
  // datagram of 200 gives 120.
  return ZOLMPacketHeaderFits(data, length) ? CYMGetBE16(pdu.length) : 0;
}

}  // namespace

// ------------------------------------------------------------ local delivery

int CZOLMPacketLocalHandler::PacketProcess(ZOLMPacketPDU& pdu, unsigned long length) {
  if (!m_service) return CYM_ERROR_FAILURE;
  const char* data = reinterpret_cast<const char*>(&pdu);
  const uint16_t jno = CYMGetBE16(pdu.destination.worda);
  CZOLMNodeService& nodes = m_service->GetNodeServiceObject();
  if (jno != 0xFFFF) {
    CZOLMServerEndpoint* endpoint = nodes.GetEPByJno(jno);
    return endpoint ? endpoint->SendPdu(data, length) : CYM_ERROR_FAILURE;
  }
  // Results of the single sends are ignored, so one endpoint that refuses does not keep the packet
  // from the others. With no endpoints at all the result is still CYM_OK, and the packet is not
  // counted as dropped.
  std::list<CZOLMServerEndpoint*> endpoints;
  nodes.GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) endpoint->SendPdu(data, length);
  return CYM_OK;
}

int CZOLMPacketLocalHandler::InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport*) {
  return PacketProcess(pdu, length);
}

// ------------------------------------------------------------ forwarding

CZOLMTransport* CZOLMPacketFwd::NextHopChannel(CZOLMNodeZone* zone, const ZOLMPacketPDU& pdu) {
  if (!m_topology) return nullptr;
  CZOLMNode next;
  CZOLMNodeZone* here = nullptr;
  if (m_topology->FindPathFromHere(DestinationOf(pdu), next, here) != CYM_OK) return nullptr;
  // The caller's zone wins; the zone found with the path is used only when the caller has none.
  if (!zone) zone = here;
  return zone ? zone->FindPeerChannel(next.GetZOLMNodeAddr()) : nullptr;
}

int CZOLMPacketFwd::InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport* from) {
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  CZOLMTransport* channel = NextHopChannel(zone, pdu);
  // A next hop equal to the arrival channel would send the packet straight back to the peer that
  // just passed it on, so it fails here and the handler counts a drop.
  if (!channel || channel == from) return CYM_ERROR_FAILURE;
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), length) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMPacketFwd::PacketProcess(CZOLMNodeZone* zone, ZOLMPacketPDU& pdu, unsigned long length) {
  CZOLMTransport* channel = NextHopChannel(zone, pdu);
  if (!channel) return CYM_ERROR_FAILURE;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(length, reinterpret_cast<const char*>(&pdu), 0, length);
  if (!block) return CYM_ERROR_FAILURE;
  const int rv = channel->SendPacket(*block);
  // The block belongs to this method and is released whether or not the send succeeded, hence the
  // result is kept in rv first.
  block->DestroyChained();
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ handler

CZOLMPacketHandler::CZOLMPacketHandler(CZOLMService* service)
    : m_service(service),
      m_topology(service ? service->GetRouteTopology() : nullptr),
      m_fwd(service, m_topology),
      m_local(service) {}

void CZOLMPacketHandler::OnZOLTInit(void*) {}
void CZOLMPacketHandler::OnZOLTMessage(CYMMessageBlock&, const uint16_t&, void*) {}
void CZOLMPacketHandler::OnZOLTUnInit() {}

int CZOLMPacketHandler::InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport* from) {
  const unsigned long own = PacketLength(pdu, length);
  int rv = CYM_ERROR_FAILURE;
  if (own && m_service) {
    if (m_service->GetNodeServiceObject().IsInNodeService(DestinationOf(pdu))) {
      rv = m_local.InCommingPacketProcess(pdu, own, from);
    } else {
      rv = m_fwd.InCommingPacketProcess(pdu, own, from);
    }
  }
  // The one place that counts: an unfit header, a null service, a failed delivery and a failed
  // forward each arrive here with rv not CYM_OK and add one.
  if (rv != CYM_OK) ++m_dropped;
  return CYM_OK;
}

int CZOLMPacketHandler::PacketProcess(CZOLMNodeZone* zone, ZOLMPacketPDU& pdu, unsigned long length) {
  const unsigned long own = PacketLength(pdu, length);
  if (!own || !zone) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  const CZOLMNodeAddress destination = DestinationOf(pdu);
  // The order of choices matters: this node, then a direct channel, then the route. With channels
  // to B and C, a packet for C goes to C directly even when the route's next hop is B.
  if (SameNode(here, destination)) return m_local.PacketProcess(pdu, own);
  CZOLMTransport* direct =
      zone->FindPeerChannel(destination.GetClusterId(), destination.GetDataCenterId(), destination.GetNodeId());
  if (direct) {
    return direct->SendPacket(reinterpret_cast<const char*>(&pdu), own) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  return m_fwd.PacketProcess(zone, pdu, own);
}

int CZOLMPacketHandler::SendPacketToNode(CZOLMNodeZone* zone, const CZOLMNodeAddress& node, CYMMessageBlock& data) {
  if (!zone || !m_topology) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  std::list<CZOLMNode> path;
  if (m_topology->FindPathListByNode(here, node, path) != CYM_OK || path.size() < 2) return CYM_ERROR_FAILURE;
  // The path begins with this node, so after removing it the front is the next hop: here, B, C
  // leaves B. A path of fewer than two nodes has no hop to take and was refused above.
  path.pop_front();
  CZOLMTransport* channel = zone->FindPeerChannel(path.front().GetZOLMNodeAddr());
  if (!channel) return CYM_ERROR_FAILURE;
  // The block is not destroyed here, unlike the one the forwarder makes for itself.
  return channel->SendPacket(data) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ route cache

int CZOLMPacketHandlerDataFwd::RouteToDst(const char* data, size_t length) {
  CZOLMDataService* dataService = m_zone ? m_zone->GetDataService() : nullptr;
  if (!dataService || !data) return CYM_ERROR_FAILURE;
  // The public IP address, else the public data address.
  const CYMInetAddr to =
      m_destination.GetPubIpAddr().GetPort() ? m_destination.GetPubIpAddr() : m_destination.GetPublicDataAddr();
  // Port 0 marks an address as not set; reaching this with 0 means neither address is usable.
  if (to.GetPort() == 0) return CYM_ERROR_FAILURE;
  return dataService->GetDataServer().SendData(data, static_cast<unsigned long>(length), to);
}

CZOLMRoutePath::CZOLMRoutePath(CZOLMService* service, CZOLMNodeZone* zone, const CZOLMNode& from,
                               const CZOLMNode& next, const CZOLMNode& to)
    : m_service(service), m_zone(zone), m_from(from), m_next(next), m_to(to), m_item(zone, service, to) {}

CZOLMRoutePath::~CZOLMRoutePath() {
  CZOLMRouterManager* routers = m_service ? m_service->GetRouterManager() : nullptr;
  if (m_registered && routers) {
    RouteLocationKey key = Key();
    // Removal goes by key, and routes to the same destination share a key, so the entry is removed
    // only if it is this route's own item. Leaving it registered would keep a pointer to a
    // destroyed member.
    if (routers->GetItem(key) == &m_item) routers->RemoveItem(key);
  }
}

RouteLocationKey CZOLMRoutePath::Key() const {
  RouteLocationKey key;
  key.datacenterid = m_to.GetDataCenterId();
  key.clusterid = m_to.GetClusterId();
  key.nodeid = m_to.GetNodeId();
  return key;
}

void CZOLMRoutePath::SetLinkPath(const utils::CZOLMLinkPath& path) {
  m_path = path;
  CZOLMRouterManager* routers = m_service ? m_service->GetRouterManager() : nullptr;
  // A second call replaces the path but does not register again.
  if (m_registered || !routers || !m_zone) return;
  CZOLMNodeAddress here;
  m_zone->GetNodeAddress(here);
  // Routes that start at another node are kept for lookup only.
  if (!SameNode(here, m_from.GetZOLMNodeAddr())) return;
  RouteLocationKey key = Key();
  // If AddItem fails the flag stays false, and the destructor then leaves the key alone.
  m_registered = routers->AddItem(key, &m_item) == CYM_OK;
}

CZOLMRouteCache::CZOLMRouteCache(CZOLMService* service, CZOLMNodeZone* zone) : m_service(service), m_zone(zone) {
  m_paths.max_load_factor(1.0f);
}

CZOLMRouteCache::~CZOLMRouteCache() { ClearPath(); }

int CZOLMRouteCache::OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) {
  return AddPath(from, to, path);
}

// Destroying the routes also withdraws their router items; FindPath fails for a pair until its
// path is added again.
void CZOLMRouteCache::OnTopoChange() { ClearPath(); }

// A device id is the node's index in the node DB, the same number GetNodeByDeviceId looks up; 0
// stands for a node or DB that is not there.
uint64_t CZOLMRouteCache::GetDeviceFromDevice(const utils::CZOLMSLinkState& link) {
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  CZOLMNodeItem* item = nodeDB ? nodeDB->GetNodeByKey(NodeLocationKey(link.m_from)) : nullptr;
  return item ? item->GetIndex() : 0;
}

uint64_t CZOLMRouteCache::GetDeviceToDevice(const utils::CZOLMSLinkState& link) {
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  CZOLMNodeItem* item = nodeDB ? nodeDB->GetNodeByKey(NodeLocationKey(link.m_to)) : nullptr;
  return item ? item->GetIndex() : 0;
}

// On failure `out` is left as it was.
int CZOLMRouteCache::GetNodeByDeviceId(uint64_t id, CZOLMNode& out) {
  CZOLMNodeDB* nodeDB = m_service ? m_service->GetNodeDB() : nullptr;
  CZOLMNodeItem* item = nodeDB ? nodeDB->GetNodeByIndex(id) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  out = item->GetNode();
  return CYM_OK;
}

int CZOLMRouteCache::GetNodeAddressByDeviceId(uint64_t id, utils::ZOLMNodeAddress& out) {
  CZOLMNode node;
  if (GetNodeByDeviceId(id, node) != CYM_OK) return CYM_ERROR_FAILURE;
  out.m_datacenterid = node.GetDataCenterId();
  out.m_clusterid = node.GetClusterId();
  out.m_nodeid = node.GetNodeId();
  return CYM_OK;
}

int CZOLMRouteCache::AddPath(uint64_t from, uint64_t to, const std::list<uint64_t>& path) {
  const ZOLMTopoRouteKey key{from, to};
  // The first path of a pair stays until ClearPath. The size check also guards the second element
  // read below.
  if (m_paths.count(key) || path.size() < 2) return CYM_ERROR_FAILURE;
  utils::CZOLMLinkPath linkPath(from, to, path);
  CZOLMNode fromNode, nextNode, toNode;
  // For the path 7, 9, 12 the next node is device 9. All three nodes are resolved before anything
  // is made, so an unknown one leaves the cache and the router manager unchanged.
  if (GetNodeByDeviceId(*std::next(path.begin()), nextNode) != CYM_OK || GetNodeByDeviceId(to, toNode) != CYM_OK ||
      GetNodeByDeviceId(from, fromNode) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  std::unique_ptr<CZOLMRoutePath> route(
      new (std::nothrow) CZOLMRoutePath(m_service, m_zone, fromNode, nextNode, toNode));
  if (!route) return CYM_ERROR_FAILURE;
  // Registers the address of a member of the route. The move below transfers only the pointer, so
  // that address stays valid in the map.
  route->SetLinkPath(linkPath);
  m_paths.emplace(key, std::move(route));
  return CYM_OK;
}

void CZOLMRouteCache::ClearPath() { m_paths.clear(); }

// `next` is written only on success: a cached 7, 9, 12 gives 9 for the pair 7 and 12.
int CZOLMRouteCache::FindPath(uint64_t from, uint64_t to, uint64_t& next) const {
  auto it = m_paths.find(ZOLMTopoRouteKey{from, to});
  if (it == m_paths.end()) return CYM_ERROR_FAILURE;
  std::list<uint64_t> devices;
  it->second->GetLinkPath().GetSPath(devices);
  if (devices.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(devices.begin());
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
