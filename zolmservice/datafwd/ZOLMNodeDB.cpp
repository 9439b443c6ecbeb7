/*
 * Keeps a service's node table and decides when a silent node is gone. Nodes are held twice under
 * m_lock: in a map by location key, which owns the items, and in a dense slot array whose
 * positions serve as device ids for the routes. Adding, updating and removing change both views
 * under the lock, then do the follow-up work (links, routes, announcements) after releasing it,
 * because a route build asks this database for its devices. A timer counts missed checks, expires
 * nodes in a batch and keeps a record of each with its links and applications, from which Relearn
 * can restore a node that proves to be alive.
 */
#include "zolmservice/datafwd/ZOLMNodeDB.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "ZOLMConfig.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMP2P.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

void ZOLMCmdPrintf(const ZOLMLinePrinter& print, const char* format, ...) {
  if (!print) return;
  // A line longer than 1023 characters is cut to fit, and vsnprintf still ends it with a zero.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  print(CYMString(text));
}

// Items.

CZOLMNodeItem::CZOLMNodeItem(CZOLMService* service, const CZOLMNode& node, bool local)
    : m_service(service), m_node(node), m_refreshTime(CZOLMNodeDB::GetCurrentTimeMs()), m_local(local) {}

// Starts the separately held public data address from the node record; from then on the two are
// changed together or by UpdateNode.
int CZOLMNodeItem::Init() {
  m_publicDataAddr = m_node.GetPublicDataAddr();
  return CYM_OK;
}

// Passes on the result of the record's merge, which CZOLMNodeDB::UpdateNode reads as "something
// changed" when it is CYM_OK. A public data address with port 0 counts as none, so such a record
// leaves the known address in place.
int CZOLMNodeItem::UpdateNode(const CZOLMNode& node) {
  const int rv = m_node.Update(node);
  // A record with a public data address announces it.
  if (node.GetPublicDataAddr().GetPort() != 0) m_publicDataAddr = node.GetPublicDataAddr();
  return rv;
}

// An address that is already known ends here, so repeated reports of the same address cause no
// further announcements.
void CZOLMNodeItem::UpdateNodeDataPublicAddr(const CYMInetAddr& address, bool send) {
  if (address == m_publicDataAddr) return;
  m_publicDataAddr = address;
  // The record carries it too, so the node's announcements to peers do.
  m_node.SetPublicDataAddr(address);
  if (!send) return;
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  if (zone) zone->GetAnywhereHandler().SendUpdateDataPublicAddr(GetNodeAddr(), address);
}

// A remote node is asked through the zone to send the request itself, and `dataService` is then
// ignored. For a local item the prober sends from the given data service, or from the zone's own
// when null is passed. Without a zone or a data service the result is CYM_ERROR_FAILURE.
int CZOLMNodeItem::PunchIt(CZOLMDataService* dataService, const CYMInetAddr& address) {
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  if (!zone) return CYM_ERROR_FAILURE;
  if (!m_local) {
    // That node's prober sends the request, asked over the anywhere PDU.
    return zone->GetAnywhereHandler().SendPunchIt(GetNodeAddr(), address);
  }
  if (!dataService) dataService = zone->GetDataService();
  if (!dataService) return CYM_ERROR_FAILURE;
  return m_service->GetP2PService().GetProber().SendProberRequest(&dataService->GetDataServer(), address);
}

// Setting the fail count to 0 restarts the whole grace period of the expiry check in OnTimer.
void CZOLMNodeItem::UpdateNodeTimer() {
  m_refreshTime = CZOLMNodeDB::GetCurrentTimeMs();
  m_fails = 0;
}

// Shared by both kinds of item. `withChannel` false leaves the channel line out altogether, while
// true with a null channel prints "none".
void ZOLMPrintNodeLines(const ZOLMLinePrinter& print, const CZOLMNode& node, const CYMInetAddr& publicDataAddr,
                        const CZOLMTransport* channel, bool withChannel) {
  ZOLMCmdPrintf(print, "\tData Address:%s:%d", node.GetDataAddr().GetIpDisplayName().c_str(),
                node.GetDataAddr().GetPort());
  ZOLMCmdPrintf(print, "\tPublic Data Address:%s:%d", publicDataAddr.GetIpDisplayName().c_str(),
                publicDataAddr.GetPort());
  // A channel by its session id (as the transport displays name it), never
  // by its address in memory.
  if (withChannel && channel) ZOLMCmdPrintf(print, "\tChannel:%u", static_cast<unsigned>(channel->GetSessionId()));
  if (withChannel && !channel) ZOLMCmdPrintf(print, "%s", "\tChannel:none");
  ZOLMCmdPrintf(print, "\tJno:%d", node.GetJno());
  ZOLMCmdPrintf(print, "\tServiceNo:%d", node.GetServiceNo());
  ZOLMCmdPrintf(print, "\tTNo:%d", node.GetTno());
  ZOLMCmdPrintf(print, "\tClusterId:%d", static_cast<int>(node.GetClusterId()));
  ZOLMCmdPrintf(print, "\tDataCenterId:%d", static_cast<int>(node.GetDataCenterId()));
  ZOLMCmdPrintf(print, "\tNodeId:%d", static_cast<int>(node.GetNodeId()));
  ZOLMCmdPrintf(print, "\tP2PCap:%d", static_cast<int>(node.GetP2PCap()));
  ZOLMCmdPrintf(print, "\tPublicFlag:%d", node.IsPublic() ? 1 : 0);
  ZOLMCmdPrintf(print, "\tIP Address:%s:%d", node.GetIpAddr().GetIpDisplayName().c_str(), node.GetIpAddr().GetPort());
  ZOLMCmdPrintf(print, "\tController IP Address:%s:%d", node.GetControllerIpAddr().GetIpDisplayName().c_str(),
                node.GetControllerIpAddr().GetPort());
  ZOLMCmdPrintf(print, "\tPublic IP Address:%s:%d", node.GetPubIpAddr().GetIpDisplayName().c_str(),
                node.GetPubIpAddr().GetPort());
}

void CZOLMNodeItem::CmdPrint(const ZOLMLinePrinter& print) const {
  // The time printed is that of the item's creation or last UpdateNodeTimer, in milliseconds, not
  // the time of the call.
  ZOLMCmdPrintf(print, "\tCurrentTime:%lld", m_refreshTime);
  ZOLMCmdPrintf(print, "\tDistance From Start:%d", m_distance);
  // An item without a slot has the index UINT64_MAX, which shows here as -1.
  ZOLMCmdPrintf(print, "\tNode Index:%d", static_cast<int>(m_index));
  ZOLMPrintNodeLines(print, m_node, m_publicDataAddr, m_peerChannel, true);
}

int CZOLMLocalNodeItem::Init() {
  m_publicDataAddr = m_node.GetPublicDataAddr();
  return CYM_OK;
}

// Merges the record only; m_publicDataAddr stays as it is, unlike in CZOLMNodeItem::UpdateNode.
int CZOLMLocalNodeItem::UpdateNode(const CZOLMNode& node) { return m_node.Update(node); }

// The record is written even when the held address is the same, so the two agree after each call.
// Nothing is sent to the peers.
void CZOLMLocalNodeItem::UpdateNodeDataPublicAddr(const CYMInetAddr& address) {
  if (address != m_publicDataAddr) m_publicDataAddr = address;
  m_node.SetPublicDataAddr(address);
}

void CZOLMLocalNodeItem::CmdPrint(const ZOLMLinePrinter& print) const {
  ZOLMPrintNodeLines(print, m_node, m_publicDataAddr, nullptr, false);
}

void ZOLMDumpNodeLines(const CZOLMNode& node) {
  osal_printf("CZOLMNodeManager::Dump jno = %d\n", node.GetJno());
  osal_printf("CZOLMNodeManager::Dump serviceno = %d\n", node.GetServiceNo());
  osal_printf("CZOLMNodeManager::Dump clusterid = %d\n", static_cast<int>(node.GetClusterId()));
  osal_printf("CZOLMNodeManager::Dump datacenterid = %d\n", static_cast<int>(node.GetDataCenterId()));
  osal_printf("CZOLMNodeManager::Dump nodeid = %d\n", static_cast<int>(node.GetNodeId()));
  osal_printf("CZOLMNodeManager::Dump status = %d\n", static_cast<int>(node.GetStatus()));
}

// Node database.

// What the expiry check took away with a node.
struct ZOLMExpiredNode {
  // A copy, because the item itself is deleted at the end of the sweep that expired it.
  CZOLMNode node;
  std::vector<CZOLMLink> links;
  std::list<CZOLMApp> apps;
  // Ties the record to its own entry in m_expiredOrder, as one node can expire more than once.
  uint64_t serial = 0;
  // Lowered once per timer check; the record is dropped when it reaches 0, and the node can then
  // no longer be relearned from it.
  int checksLeft = kZOLMExpiredKeptChecks;
};

// Counts, for each link with an end that is not in the database, the consecutive checks that found
// it so.
struct ZOLMUnknownEndLinks {
  std::unordered_map<ZOLMLinkKeyItem, long long, ZOLMLinkKeyHash> checks;
};

CZOLMNodeDB::CZOLMNodeDB(CZOLMService* service, bool /*announce*/) : m_service(service) {
  CConfigFile file;
  file.Open(GetZOLMRoot() + ZOLM_SERVICE_CFG_FILE);
  const int most = GetZOLMSettingInt(file, "ZOLMService", "MaxZoneNodes");
  // A setting of 0 or less leaves the default limit in force.
  if (most > 0) m_maxNodes = static_cast<size_t>(most);
  file.Close();
}

CZOLMNodeDB::~CZOLMNodeDB() {
  // Stopped first, so that no new sweep is scheduled while the items are being taken apart.
  m_checkTimer.Cancel();
  ItemMap items;
  {
    CYMMutexGuard guard(m_lock);
    // Swapping the map out empties the database before the links go, so a rebuild started by their
    // removal finds no devices left.
    items.swap(m_items);
    m_count = 0;
    m_index.reset();
    m_capacity = 0;
  }
  // Outside the lock: removing links rebuilds the topology, which takes the
  // route mutex and then asks this database for its devices.
  for (auto& entry : items) {
    RemoveLinksOf(entry.second->GetNode());
    delete entry.second;
  }
}

int CZOLMNodeDB::Init() {
  // The trailing parentheses set the slots to null, which GetDeviceKeys and CmdPrint rely on to
  // recognise a free slot.
  m_index.reset(new (std::nothrow) CZOLMNodeItem*[kIndexStep]());
  if (!m_index) return CYM_ERROR_FAILURE;
  m_capacity = kIndexStep;
  m_failsLimit = 5;
  m_checkPeriodMs = 4000;
  return CYM_OK;
}

// The caller holds m_lock. Slots 0 to m_count - 1 are filled and each item's index is its slot;
// the slots above are null. A missing table, as after CleanUp, is allocated here on the first
// insertion. On false the item still stays in m_items and is found by key.
bool CZOLMNodeDB::IndexLocked(CZOLMNodeItem* item) {
  if (!m_index || m_count >= m_capacity) {
    // The table grows a step at a time; the items keep their slots.
    const uint32_t capacity = (m_index ? m_capacity : 0) + kIndexStep;
    std::unique_ptr<CZOLMNodeItem*[]> grown(new (std::nothrow) CZOLMNodeItem*[capacity]());
    if (!grown) {
      // The item stays without a device id; look-ups by index miss it.
      item->SetIndex(UINT64_MAX);
      return false;
    }
    // When m_index is null m_count is 0, so the loop never reads the missing table.
    for (uint32_t slot = 0; slot < m_count; ++slot) grown[slot] = m_index[slot];
    m_index.swap(grown);
    m_capacity = capacity;
  }
  item->SetIndex(m_count);
  m_index[m_count++] = item;
  return true;
}

// The caller holds m_lock. Returns true only when another item got a new slot, which makes paths
// that name the old slots invalid. With five items, removing slot 1 moves the item of slot 4 into
// it and returns true; removing slot 4 moves nothing and returns false. An item that never got a
// slot (UINT64_MAX) fails the range check and changes nothing.
bool CZOLMNodeDB::UnindexLocked(CZOLMNodeItem* item) {
  const uint64_t slot = item->GetIndex();
  if (!m_index || slot >= m_count || m_index[slot] != item) return false;
  // The last slot's item fills the hole, so the ids stay dense: only that
  // one item is renumbered (none when the item had the last slot).
  const uint32_t last = m_count - 1;
  bool renumbered = false;
  if (slot != last) {
    m_index[slot] = m_index[last];
    m_index[slot]->SetIndex(slot);
    renumbered = true;
  }
  // Cleared so the table keeps no pointer to an item that is about to be deleted.
  m_index[last] = nullptr;
  m_count = last;
  return renumbered;
}

// Only marks the builder: a new node takes a fresh slot, so existing paths stay valid and need no
// build at once.
void CZOLMNodeDB::OnNodeAdded() {
  if (!m_service) return;
  if (CZOLMBuildTopology* builder = m_service->GetBuildTopology()) builder->MarkNodeAdded();
}

void CZOLMNodeDB::OnRenumbered() {
  if (!m_service) return;
  // The paths name nodes by their slots: they are built again at once, so
  // a new slot order never leaves the routes empty until the next period.
  if (CZOLMBuildTopology* builder = m_service->GetBuildTopology()) {
    builder->BuildNow();
  } else if (CZOLMRouteTopology* topology = m_service->GetRouteTopology()) {
    // Without a builder the paths cannot be made anew, so they are dropped rather than left naming
    // the wrong nodes.
    topology->ClearPath();
  }
}

// Call it without m_lock, as a build takes the route mutex and then comes back to this database.
// With no builder it clears the paths instead.
void CZOLMNodeDB::BuildRoutesNow() {
  if (!m_service) return;
  if (CZOLMBuildTopology* builder = m_service->GetBuildTopology()) {
    builder->BuildNow();
  } else if (CZOLMRouteTopology* topology = m_service->GetRouteTopology()) {
    topology->ClearPath();
  }
}

// False when there is no zone or item. OnTimer calls this with m_lock held.
bool CZOLMNodeDB::HasLiveChannel(const CZOLMNodeItem* item) const {
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  return zone && item && zone->FindPeerChannel(item->GetNodeAddr()) != nullptr;
}

void CZOLMNodeDB::RemoveLinksOf(const CZOLMNode& node) {
  CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr;
  if (links) links->RemoveLinkByDevice(node);
}

// Removes one node's links and its other state. The expiry sweep calls ForgetNodeState alone,
// since it removes the links of all its nodes in one pass beforehand.
void CZOLMNodeDB::ForgetNode(const CZOLMNode& node) {
  RemoveLinksOf(node);
  ForgetNodeState(node);
}

void CZOLMNodeDB::ForgetNodeState(const CZOLMNode& node) {
  if (!m_service) return;
  // What the data plane keeps for a node goes with it.
  CZOLMNodeZone* zone = m_service->GetNodeZone();
  if (CZOLMDataService* data = zone ? zone->GetDataService() : nullptr) {
    data->GetDataChannelManager().RemoveDataChannels(node.GetZOLMNodeAddr());
  }
  m_service->GetP2PService().GetSessionManager().RemoveNode(node.GetZOLMNodeAddr());
}

// The caller holds m_lock and has checked that the key is not stored: emplace would keep the old
// entry, and the new item would then have a slot but no place in the map. Null means the zone is
// full, memory ran out or Init failed.
CZOLMNodeItem* CZOLMNodeDB::InsertLocked(const NodeLocationKey& key, const CZOLMNode& node) {
  if (m_items.size() >= m_maxNodes) {
    // Only the first refusal is traced; later ones are just counted, so a full zone does not flood
    // the log.
    if (m_refusedNodes++ == 0) {
      CYM_TRACE(0, "CZOLMNodeDB, the zone holds " << m_items.size()
                                                   << " nodes ([ZOLMService] MaxZoneNodes): further nodes are refused");
    }
    return nullptr;
  }
  CZOLMNodeItem* item = new (std::nothrow) CZOLMNodeItem(m_service, node, false);
  if (!item) return nullptr;
  if (item->Init() != CYM_OK) {
    delete item;
    return nullptr;
  }
  m_items.emplace(key, item);
  // A new node takes the next free slot: no other item moves.
  IndexLocked(item);
  return item;
}

// Null stands for both a stored key and a refused insertion. The database owns the returned item,
// which lives until the node is removed or expires.
CZOLMNodeItem* CZOLMNodeDB::AddNode2(CZOLMNode& node, bool sync) {
  const NodeLocationKey key(node);
  CZOLMNodeItem* item = nullptr;
  {
    CYMMutexGuard guard(m_lock);
    if (m_items.count(key)) return nullptr;
    item = InsertLocked(key, node);
    if (!item) return nullptr;
    ForgetExpiredLocked(key);
  }
  OnNodeAdded();
  if (sync && m_service) m_service->SyncAddNode(node, false);
  return item;
}

int CZOLMNodeDB::AddNode(CZOLMNode& node, bool sync) {
  return AddNode2(node, sync) ? CYM_OK : CYM_ERROR_FAILURE;
}

// Adds the node when its key is unknown, but does not replicate that addition even with `sync`. A
// known node is replicated only when its record reports a change.
int CZOLMNodeDB::UpdateNode(CZOLMNode& node, bool sync) {
  const NodeLocationKey key(node);
  bool changed = false;
  bool added = false;
  CZOLMNode merged;
  {
    CYMMutexGuard guard(m_lock);
    auto it = m_items.find(key);
    if (it == m_items.end()) {
      if (!InsertLocked(key, node)) return CYM_ERROR_FAILURE;
      ForgetExpiredLocked(key);
      added = true;
    } else {
      changed = it->second->UpdateNode(node) == CYM_OK;
      // Copied under the lock, so the announcement below carries the whole merged record without
      // touching the item again.
      merged = it->second->GetNode();
    }
  }
  if (added) OnNodeAdded();
  if (changed && sync && m_service) m_service->SyncUpdateNode(merged, false);
  return CYM_OK;
}

// The item leaves the map and the slots under the lock, but is deleted only after its links and
// state are gone, since its record is still read for that. The peers are told last.
int CZOLMNodeDB::RemoveNode(CZOLMNode& node, bool sync) {
  const NodeLocationKey key(node);
  CZOLMNodeItem* item = nullptr;
  bool renumbered = false;
  {
    CYMMutexGuard guard(m_lock);
    // A removed node is not taken back by a later keepalive.
    ForgetExpiredLocked(key);
    auto it = m_items.find(key);
    if (it == m_items.end()) return CYM_ERROR_FAILURE;
    item = it->second;
    m_items.erase(it);
    renumbered = UnindexLocked(item);
  }
  ForgetNode(item->GetNode());
  if (renumbered) OnRenumbered();
  delete item;
  if (sync && m_service) m_service->SyncRemoveNode(node, false);
  return CYM_OK;
}

void CZOLMNodeDB::CleanUp() {
  ItemMap items;
  {
    CYMMutexGuard guard(m_lock);
    // No slot table is left; the next insertion allocates one in IndexLocked.
    m_index.reset();
    m_capacity = 0;
    m_count = 0;
    items.swap(m_items);
    m_expired.clear();
    m_expiredOrder.clear();
  }
  for (auto& entry : items) {  // outside the lock, as in the destructor
    RemoveLinksOf(entry.second->GetNode());
    delete entry.second;
  }
}

// The lock covers the look-up only. The item stays the database's, so a caller must not delete it
// or keep it past the node's removal.
CZOLMNodeItem* CZOLMNodeDB::GetNodeByKey(const NodeLocationKey& key) {
  CYMMutexGuard guard(m_lock);
  auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second;
}

CZOLMNodeItem* CZOLMNodeDB::GetNodeItem(const CZOLMNodeAddress& address) {
  return GetNodeByKey(NodeLocationKey(address));
}

CZOLMNodeItem* CZOLMNodeDB::GetNodeItem(const CZOLMNode& node) { return GetNodeByKey(NodeLocationKey(node)); }

// Ids are slots and not lasting names: removing a node can give its id to the node that had the
// last slot. An id out of range, UINT64_MAX included, gives null.
CZOLMNodeItem* CZOLMNodeDB::GetNodeByIndex(unsigned long long id) {
  CYMMutexGuard guard(m_lock);
  if (!m_index || id >= m_count || id >= m_capacity) return nullptr;
  return m_index[id];
}

// Walks the map, so an item that got no slot appears with UINT64_MAX; GetDeviceKeys lists only
// items that have one.
void CZOLMNodeDB::GetDeviceList(std::list<unsigned long long>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) out.push_back(entry.second->GetIndex());
}

// Keys and ids are read under one hold of the lock, so each pair fits the same slot order.
void CZOLMNodeDB::GetDeviceKeys(std::vector<std::pair<NodeLocationKey, unsigned long long>>& out) {
  CYMMutexGuard guard(m_lock);
  if (!m_index) return;
  const uint32_t held = m_count < m_capacity ? m_count : m_capacity;
  out.reserve(out.size() + held);
  for (uint32_t id = 0; id < held; ++id) {
    if (m_index[id]) out.emplace_back(NodeLocationKey(m_index[id]->GetNode()), id);
  }
}

void CZOLMNodeDB::GetNodesList(std::list<CZOLMNode>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) out.push_back(entry.second->GetNode());
}

size_t CZOLMNodeDB::GetNodesSize() {
  CYMMutexGuard guard(m_lock);
  return m_items.size();
}

// `visit` runs with m_lock held and gets the live item, which cannot be removed by another thread
// meanwhile.
void CZOLMNodeDB::DumpNodes(const std::function<void(CZOLMNodeItem*)>& visit) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) visit(entry.second);
}

void CZOLMNodeDB::DumpPeerNodes(const std::function<void(const CZOLMNode&)>& visit) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) {
    const CZOLMNode copy = entry.second->GetNode();
    visit(copy);
  }
}

int CZOLMNodeDB::GetNodeByLogicAddress(CZOLMAddress& address, CZOLMNode& out) {
  CYMMutexGuard guard(m_lock);
  return ZOLMCopyNodeByKey(
      m_items, NodeLocationKey(address.GetDataCenterId(), address.GetClusterId(), address.GetNodeId()), out);
}

int CZOLMNodeDB::GetNodeByPeerIp(const CYMInetAddr& address, CZOLMNode& out) {
  CYMMutexGuard guard(m_lock);
  return ZOLMCopyNodeByPeerIp(m_items, address, out);
}

int CZOLMNodeDB::GetNodeAddress(CZOLMAddress& out, const NodeLocationKey& key) {
  CYMMutexGuard guard(m_lock);
  return ZOLMCopyNodeByKey(m_items, key, out);
}

bool CZOLMNodeDB::MayHoldLink(const CZOLMLink& link) {
  CYMMutexGuard guard(m_lock);
  // One known end is enough: a new neighbour's links may arrive just before
  // its node does. The check timer removes what still has an unknown end.
  return m_items.count(NodeLocationKey(link.m_first)) || m_items.count(NodeLocationKey(link.m_second));
}

// True when at least one link went. A link with an unknown end is given several checks, because
// links may arrive before the node they lead to.
bool CZOLMNodeDB::RemoveLinksOfUnknownNodes() {
  CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr;
  if (!links) return false;
  std::vector<ZOLMLinkKeyItem> stale;
  {
    CYMMutexGuard guard(m_lock);
    if (!m_unknownEndLinks) m_unknownEndLinks = std::make_shared<ZOLMUnknownEndLinks>();
    // Two more than the fail limit, and at least 1. With the limit of 5 set by Init this is 7: six
    // checks in a row leave the link alone and the seventh removes it.
    const long long grace = std::max(1LL, m_failsLimit + 2);
    // Filled afresh on each check and swapped in afterwards. A link that has gone, or whose ends
    // are both known now, is not carried over and starts again from 0 if it turns up later.
    decltype(m_unknownEndLinks->checks) seen;
    links->DumpLink([&](const ZOLMLinkKeyItem& key, const CZOLMLink& link) {
      if (m_items.count(NodeLocationKey(link.m_first)) && m_items.count(NodeLocationKey(link.m_second))) return;
      auto it = m_unknownEndLinks->checks.find(key);
      const long long checks = (it == m_unknownEndLinks->checks.end() ? 0 : it->second) + 1;
      if (checks >= grace) {
        // Only collected here, because the link table is being walked; the removal follows once
        // the walk is over and m_lock is released.
        stale.push_back(key);
      } else {
        seen.emplace(key, checks);
      }
    });
    m_unknownEndLinks->checks.swap(seen);
  }
  return !stale.empty() && links->RemoveLinkKeys(stale) != 0;
}

// An address that is not in the database is ignored; no node is created for it.
void CZOLMNodeDB::UpdateNodeTimer(const CZOLMNodeAddress& address) {
  CYMMutexGuard guard(m_lock);
  auto it = m_items.find(NodeLocationKey(address));
  if (it != m_items.end()) it->second->UpdateNodeTimer();
}

// The caller holds m_lock. Both the map and the order list are bounded by m_maxNodes, the oldest
// entries going first. If a node expires with serial 1, is taken back and expires again with
// serial 2, dropping its old entry leaves the newer record alone because the serials differ.
void CZOLMNodeDB::RememberExpiredLocked(const std::shared_ptr<ZOLMExpiredNode>& expired) {
  const NodeLocationKey key(expired->node);
  expired->serial = ++m_expiredSerial;
  m_expired[key] = expired;
  m_expiredOrder.emplace_back(key, expired->serial);
  while (m_expiredOrder.size() > m_maxNodes) {
    // An entry whose record was replaced or taken back is skipped.
    auto it = m_expired.find(m_expiredOrder.front().first);
    if (it != m_expired.end() && it->second->serial == m_expiredOrder.front().second) m_expired.erase(it);
    m_expiredOrder.pop_front();
  }
}

void CZOLMNodeDB::DumpExpired(const std::function<void(const CZOLMNode&, const std::vector<CZOLMLink>&)>& visit) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_expired) visit(entry.second->node, entry.second->links);
}

// Restores an expired node from its kept record. True when the node is in the database afterwards,
// false when there was no record or the node could not be added.
bool CZOLMNodeDB::Relearn(const CZOLMNodeAddress& address) {
  const NodeLocationKey key(address);
  std::shared_ptr<ZOLMExpiredNode> expired;
  {
    CYMMutexGuard guard(m_lock);
    auto it = m_expired.find(key);
    if (it == m_expired.end()) return false;
    expired = it->second;
    // Taken out under the same lock as the look-up, so when two calls arrive for one node only one
    // of them restores it.
    m_expired.erase(it);
  }
  if (!AddNode2(expired->node, false)) return GetNodeItem(address) != nullptr;
  CYM_TRACE(1, "CZOLMNodeDB::Relearn, " << address.ToString() << " expired here and is alive: taken back");
  if (CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr) {
    // Only the links between nodes held now come back.
    for (const CZOLMLink& link : expired->links) {
      // The lock is taken for each link and released before AddLink, since a change to the link
      // table can start a route build that needs this database.
      bool held = false;
      {
        CYMMutexGuard guard(m_lock);
        held = m_items.count(NodeLocationKey(link.m_first)) && m_items.count(NodeLocationKey(link.m_second));
      }
      if (held) links->AddLink(link, false);
    }
  }
  if (m_service) {
    // AddNode2 ran without replication; the node is announced only here, once its links are back.
    m_service->SyncAddNode(expired->node, true);
    for (const CZOLMApp& app : expired->apps) m_service->GetGlobalAppManager().AddApp(app, true);
  }
  // Comes last, so that the new routes take in the restored links.
  BuildRoutesNow();
  return true;
}

// An unknown address is not an error: the result is CYM_OK and nothing is stored.
int CZOLMNodeDB::HandleUpdateDataPublicAddr(const CZOLMNodeAddress& address, const CYMInetAddr& publicAddr,
                                            bool send) {
  if (CZOLMNodeItem* item = GetNodeItem(address)) item->UpdateNodeDataPublicAddr(publicAddr, send);
  return CYM_OK;
}

void CZOLMNodeDB::UpdateDataService(const CYMInetAddr& address) {
  CYMMutexGuard guard(m_lock);
  // The address goes to every item held, not just to a local one.
  for (auto& entry : m_items) {
    if (entry.second->GetDataAddress() != address) entry.second->SetDataAddress(address);
  }
}

// 0 switches the check off and cancels a running timer. Other values are raised to at least 1000,
// because StartNodeKeep works in whole seconds, and take effect at its next call.
void CZOLMNodeDB::SetTimerFrequency(long long ms) {
  if (ms == 0) {
    m_checkPeriodMs = 0;
    m_checkTimer.Cancel();
    return;
  }
  m_checkPeriodMs = ms >= 1000 ? ms : 1000;
}

// Restarts a timer that is already running. A period that is not a whole number of seconds is
// rounded down: 4500 ms gives a check every 4 seconds. With the check off it returns CYM_OK and
// schedules nothing.
int CZOLMNodeDB::StartNodeKeep() {
  if (m_checkPeriodMs == 0) return CYM_OK;
  m_checkTimer.Cancel();
  const long long seconds = m_checkPeriodMs / 1000;
  const int rv = m_checkTimer.Schedule(this, CYMTimeValue(seconds, 0), 0);
  if (rv == CYM_OK) m_checkSeconds = seconds;
  return rv;
}

long long CZOLMNodeDB::GetCurrentTimeMs() { return CYMTimeValue::GetTimeOfDay().GetTotalInMsec(); }

// Takes the item with the least distance out of the vector without deleting it; null once the
// vector is empty. Among equal distances the earliest in the vector wins, and the others keep
// their order.
CZOLMNodeItem* CZOLMNodeDB::ExtractSmallest(std::vector<CZOLMNodeItem*>& items) {
  if (items.empty()) return nullptr;
  size_t smallest = 0;
  for (size_t at = 1; at < items.size(); ++at) {
    if (items[at]->GetDistance() < items[smallest]->GetDistance()) smallest = at;
  }
  CZOLMNodeItem* item = items[smallest];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(smallest));
  return item;
}

void CZOLMNodeDB::CmdPrint(const ZOLMLinePrinter& print) {
  CYMMutexGuard guard(m_lock);
  ZOLMCmdPrintf(print, "frequency:%lld(ms)\n", m_checkPeriodMs);
  ZOLMCmdPrintf(print, "fails:%lld(ms)\n", m_failsLimit);
  ZOLMCmdPrintf(print, "arraysize:%d\n", static_cast<int>(m_capacity));
  ZOLMCmdPrintf(print, "nodesize:%d\n", static_cast<int>(m_count));
  ZOLMCmdPrintf(print, "fastbuild:%d\n", m_fastBuild ? 1 : 0);
  // A slot shows the node it holds by its location, never by its address
  // in memory.
  for (uint32_t slot = 0; slot < m_capacity; ++slot) {
    const CZOLMNodeItem* item = m_index[slot];
    if (!item) {
      ZOLMCmdPrintf(print, "(%d) (nil)\n", static_cast<int>(slot));
      continue;
    }
    const utils::CZOLMNode& node = item->GetNode();
    ZOLMCmdPrintf(print, "(%d) %u.%u.%u\n", static_cast<int>(slot), static_cast<unsigned>(node.GetDataCenterId()),
                  static_cast<unsigned>(node.GetClusterId()), static_cast<unsigned>(node.GetNodeId()));
  }
}

void CZOLMNodeDB::Dump() {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) ZOLMDumpNodeLines(entry.second->GetNode());
}

void CZOLMNodeDB::OnTimer(CYMTimerWrapperID* /*timer*/) {
  CZOLMLinkManager* links = m_service ? m_service->GetLinkManager() : nullptr;
  // Called before m_lock is taken below, as it locks by itself and then changes the link table.
  const bool staleLinks = RemoveLinksOfUnknownNodes();
  std::vector<CZOLMNodeItem*> expired;
  bool renumbered = false;
  {
    CYMMutexGuard guard(m_lock);
    for (auto it = m_expired.begin(); it != m_expired.end();) {
      // Records made by this same sweep are added further down, so they do not lose a check on the
      // tick that created them.
      it = --it->second->checksLeft <= 0 ? m_expired.erase(it) : std::next(it);
    }
    // A snapshot of the items, because the loop below erases from m_items while it goes.
    std::vector<CZOLMNodeItem*> order;
    order.reserve(m_items.size());
    for (const auto& entry : m_items) order.push_back(entry.second);
    for (CZOLMNodeItem* item : order) {
      if (item->IsLocal()) continue;
      // A neighbour with a live channel is alive, whatever its keepalives did.
      if (HasLiveChannel(item)) {
        item->UpdateNodeTimer();
        continue;
      }
      // With the limit of 5, a node that is not refreshed has its count raised to 6 by six checks,
      // and the seventh finds 5 < 6 and expires it. At the 4-second period of Init that is 24 to
      // 28 seconds of silence.
      if (m_failsLimit < static_cast<long long>(item->GetFails())) {
        m_items.erase(NodeLocationKey(item->GetNode()));
        if (UnindexLocked(item)) renumbered = true;
        // Out of the map and the slots, but not deleted yet: its record is still needed for the
        // clean-up and announcements below.
        expired.push_back(item);
      } else {
        item->IncreaseFails();
      }
    }
  }
  // Outside the lock, as in RemoveNode: a build takes the route mutex and
  // then asks this database for its devices. The links of every expired
  // node go in one pass and the routes are built once for the sweep (a
  // build per node made the expiry of thousands of nodes quadratic on the
  // main thread); the build also gives the route table's memory back.
  std::vector<std::shared_ptr<ZOLMExpiredNode>> kept;
  if (!expired.empty()) {
    std::vector<CZOLMNode> gone;
    gone.reserve(expired.size());
    for (CZOLMNodeItem* item : expired) gone.push_back(item->GetNode());
    std::vector<CZOLMLink> removed;
    // The removed links are handed back so they can be filed with the nodes they belonged to.
    if (links) links->RemoveLinksOfDevices(gone, &removed);
    for (const CZOLMNode& node : gone) ForgetNodeState(node);
    // Each node is kept with its links and applications, for a keepalive
    // that shows it was cut off from this node alone.
    std::unordered_map<NodeLocationKey, std::shared_ptr<ZOLMExpiredNode>, NodeLocationKeyHashFun> byKey;
    for (const CZOLMNode& node : gone) {
      auto record = std::make_shared<ZOLMExpiredNode>();
      record->node = node;
      if (m_service) {
        std::list<CZOLMApplication*> apps;
        // Must come before RemoveApps at the end of the sweep, or the record would have no
        // applications to restore.
        m_service->GetGlobalAppManager().GetAppListByNode(node.GetZOLMNodeAddr(), apps);
        for (CZOLMApplication* app : apps) record->apps.push_back(app->GetApp());
      }
      byKey[NodeLocationKey(node)] = record;
      kept.push_back(record);
    }
    for (const CZOLMLink& link : removed) {
      // A link between two nodes that expired together is stored with both. When the first comes
      // back, Relearn skips the link because the other end is still unknown; the second one's copy
      // then restores it.
      for (const CZOLMNode* end : {&link.m_first, &link.m_second}) {
        auto it = byKey.find(NodeLocationKey(*end));
        if (it != byKey.end()) it->second->links.push_back(link);
      }
    }
    CYMMutexGuard guard(m_lock);
    for (const auto& record : kept) RememberExpiredLocked(record);
  }
  // Stale links alone wait for the periodic build, as before.
  if (renumbered || !expired.empty() || (staleLinks && links && links->IsFastBuild())) BuildRoutesNow();
  // The items are deleted only after the build, and each one only after its applications are
  // removed and its node is reported gone, since both calls read the item.
  for (CZOLMNodeItem* item : expired) {
    if (m_service) {
      m_service->GetGlobalAppManager().RemoveApps(item->GetNodeAddr(), true);
      m_service->SyncRemoveNode(item->GetNode(), true);
    }
    delete item;
  }
}

}  // namespace zolmservice
}  // namespace zolm
