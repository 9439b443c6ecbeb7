/*
 * Keeps tables of the links between nodes with their costs, and passes changes on to the service
 * and the topology build. CZOLMLinkManager stores links in the ZOLMStoredLink form and turns them
 * back into CZOLMLink on the way out. CZOLMLinkLocalManager keeps whole links and forwards its
 * changes first to the service's sync calls, then to the service's CZOLMLinkManager. The tables
 * are edited under m_lock, and sync calls and builds come after it is released. With m_fastBuild
 * set, adding, updating or removing a single link rebuilds at once; otherwise m_changed just marks
 * the table.
 */
#include "zolmservice/datafwd/ZOLMLink.h"

#include <set>
#include <tuple>
#include <vector>

#include "osal/osal.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// The three ids alone decide; the job number fields and status printed or stored elsewhere may
// differ for the same node.
bool SameNode(const CZOLMNode& a, const CZOLMNode& b) {
  return a.GetClusterId() == b.GetClusterId() && a.GetDataCenterId() == b.GetDataCenterId() &&
         a.GetNodeId() == b.GetNodeId();
}

void PrintEnd(const ZOLMLinePrinter& print, const char* title, const CZOLMNode& node) {
  ZOLMCmdPrintf(print, "%s", title);
  ZOLMCmdPrintf(print, "\t    Jno:%d", node.GetJno());
  ZOLMCmdPrintf(print, "\t    ServiceNo:%d", node.GetServiceNo());
  ZOLMCmdPrintf(print, "\t    TNo:%d", node.GetTno());
  ZOLMCmdPrintf(print, "\t    ClusterId:%d", static_cast<int>(node.GetClusterId()));
  ZOLMCmdPrintf(print, "\t    DataCenterId:%d", static_cast<int>(node.GetDataCenterId()));
  ZOLMCmdPrintf(print, "\t    NodeId:%d", static_cast<int>(node.GetNodeId()));
}

}  // namespace

// Prints positions only, so a table of three links gives 0, 1 and 2 and nothing about the links
// themselves.
void ZOLMDumpPositions(size_t count) {
  for (size_t at = 0; at < count; ++at) osal_printf("%d\n", static_cast<int>(at));
}

// Link.

bool CZOLMLink::IsOnTheNode(const CZOLMNode& node) const { return SameNode(m_first, node) || SameNode(m_second, node); }

bool CZOLMLink::Update(const CZOLMLink& other) {
  // A cost of 0 counts as no news: a link of cost 5 stays at 5 when given 0 or 5, and only a value
  // such as 8 is taken and reported as a change.
  if (other.m_cost == 0 || other.m_cost == m_cost) return false;
  m_cost = other.m_cost;
  return true;
}

int CZOLMLink::ToJson(Json::Value& value) const {
  value["from_nodeid"] = m_first.ToString().c_str();
  value["to_nodeid"] = m_second.ToString().c_str();
  // The cost goes out as text, so 5 becomes the string "5" and a reader must parse it.
  value["m_cost"] = std::to_string(m_cost);
  return CYM_OK;
}

CYMString CZOLMLink::ToString() const {
  Json::Value value;
  ToJson(value);
  // The styled writer indents its output over several lines, so the result is not a single-line
  // record.
  Json::StyledWriter writer;
  return CYMString(writer.write(value).c_str());
}

void CZOLMLink::CmdPrint(const ZOLMLinePrinter& print) const {
  PrintEnd(print, "   From:", m_first);
  PrintEnd(print, "   To:", m_second);
  ZOLMCmdPrintf(print, "   Cost:%d", static_cast<int>(m_cost));
}

bool CZOLMClusterLink::Update(const CZOLMClusterLink& other) {
  // Follows the same rule as CZOLMLink::Update, with 0 leaving the cost alone.
  if (other.m_cost == 0 || other.m_cost == m_cost) return false;
  m_cost = other.m_cost;
  return true;
}

// Stored link.

namespace {

// Keep and Restore mirror each other: a field added to one must be added to the other, or it is
// lost when a link passes through the table.
void Keep(const CZOLMNode& node, ZOLMStoredLink::End& end) {
  end.address = node.GetZOLMNodeAddr();
  end.jno = node.GetJno();
  end.serviceno = node.GetServiceNo();
  end.tno = node.GetTno();
  end.status = node.GetStatus();
}

CZOLMNode Restore(const ZOLMStoredLink::End& end) {
  CZOLMNode node;
  node.SetZOLMNodeAddr(end.address);
  node.SetJno(end.jno);
  node.SetServiceNo(end.serviceno);
  node.SetTno(end.tno);
  node.SetStatus(end.status);
  return node;
}

}  // namespace

ZOLMStoredLink::ZOLMStoredLink(const CZOLMLink& link) : cost(link.m_cost) {
  Keep(link.m_first, first);
  Keep(link.m_second, second);
}

CZOLMLink ZOLMStoredLink::ToLink() const { return CZOLMLink(Restore(first), Restore(second), cost); }

// Link table.

void CZOLMLinkManager::Rebuild() {
  // A table without a service, such as one made by CloneOther, has no builder and skips the build.
  CZOLMBuildTopology* builder = m_service ? m_service->GetBuildTopology() : nullptr;
  if (builder) builder->BuildTop();
}

void CZOLMLinkManager::MarkChanged() {
  // RemoveLinksOfDevices and RemoveLinkKeys do not build, so a batch of removals can end with this
  // one call.
  m_changed = true;
  if (m_fastBuild) Rebuild();
}

int CZOLMLinkManager::AddLink(const CZOLMLink& link, bool sync) {
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    // A known key (the common case while a cluster floods) builds nothing.
    if (!m_links.try_emplace(key, link).second) return CYM_ERROR_FAILURE;
    // Reached only for a new key. A known one has already failed above with its stored cost
    // untouched, and neither sync nor build follows; UpdateLink is the call that changes a cost.
    m_changed = true;
  }
  if (sync && m_service) m_service->SyncAddLink(link);
  if (m_fastBuild) Rebuild();
  return CYM_OK;
}

// Adds the link when its key is unknown, otherwise replaces just the cost. Unlike
// CZOLMLink::Update, a cost of 0 is stored like any other. The result is CYM_OK in each case.
int CZOLMLinkManager::UpdateLink(const CZOLMLink& link, bool sync) {
  bool changed = false;
  bool added = false;
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    auto it = m_links.find(key);
    if (it == m_links.end()) {
      // Stored so that the next build sees it; the caller floods it itself.
      m_links.emplace(key, ZOLMStoredLink(link));
      added = true;
      changed = true;
    } else if (it->second.cost != link.m_cost) {
      it->second.cost = link.m_cost;
      changed = true;
    }
    if (changed) m_changed = true;
  }
  // An update with an unchanged cost is still synced, though it neither marks the table nor
  // rebuilds.
  if (sync && !added && m_service) m_service->SyncUpdateLink(link);
  if (changed && m_fastBuild) Rebuild();
  return CYM_OK;
}

int CZOLMLinkManager::RemoveLink(const CZOLMLink& link, bool sync) {
  osal_printf("CZOLMLinkManager::RemoveLink\n");
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    // An unknown link fails here, before anything is synced or rebuilt.
    if (!m_links.erase(key)) return CYM_ERROR_FAILURE;
    m_changed = true;
  }
  if (sync && m_service) m_service->SyncRemoveLink(link);
  if (m_fastBuild) Rebuild();
  return CYM_OK;
}

int CZOLMLinkManager::FindLink(const CZOLMNode& from, const CZOLMNode& to, CZOLMLink& out) {
  CYMMutexGuard guard(m_lock);
  auto it = m_links.find(ZOLMLinkKeyItem(from, to));
  // On failure `out` keeps its old value.
  if (it == m_links.end()) return CYM_ERROR_FAILURE;
  out = it->second.ToLink();
  return CYM_OK;
}

int CZOLMLinkManager::FindLinkCost(const CZOLMNode& from, const CZOLMNode& to, uint32_t& cost) {
  CYMMutexGuard guard(m_lock);
  auto it = m_links.find(ZOLMLinkKeyItem(from, to));
  if (it == m_links.end()) return CYM_ERROR_FAILURE;
  // Reads the stored cost directly, which spares FindLink's conversion of both ends.
  cost = it->second.cost;
  return CYM_OK;
}

void CZOLMLinkManager::RemoveLinkByDevice(const CZOLMNode& node) {
  RemoveLinksOfDevices(std::vector<CZOLMNode>{node});
  // m_changed may still be set from an earlier change, so a build can run even when this node had
  // no links.
  if (m_changed && m_fastBuild) Rebuild();
}

// Removes the links that touch one of `nodes` in a single pass over the table and returns how many
// went. The removed links are appended to `out` when it is given. Nothing is synced or rebuilt
// here; that is left to the caller.
size_t CZOLMLinkManager::RemoveLinksOfDevices(const std::vector<CZOLMNode>& nodes, std::vector<CZOLMLink>* out) {
  if (nodes.empty()) return 0;
  // The key holds both ends' ids, as IsOnTheNode compares them.
  typedef std::tuple<uint32_t, uint32_t, uint32_t> End;
  // Gathering the ids in a set first means each link needs two lookups, however many nodes are
  // being removed.
  std::set<End> ends;
  for (const CZOLMNode& node : nodes) ends.emplace(node.GetClusterId(), node.GetDataCenterId(), node.GetNodeId());
  size_t removed = 0;
  CYMMutexGuard guard(m_lock);
  for (auto it = m_links.begin(); it != m_links.end();) {
    const ZOLMLinkKeyItem& key = it->first;
    if (ends.count(End(key.fromClusterId, key.fromDatacenterId, key.fromNodeId)) ||
        ends.count(End(key.toClusterId, key.toDatacenterId, key.toNodeId))) {
      // Converted before the erase, which destroys the stored entry.
      if (out) out->push_back(it->second.ToLink());
      // The erase returns the next entry; advancing the old iterator would be invalid.
      it = m_links.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed) m_changed = true;
  return removed;
}

size_t CZOLMLinkManager::RemoveLinkKeys(const std::vector<ZOLMLinkKeyItem>& keys) {
  size_t removed = 0;
  CYMMutexGuard guard(m_lock);
  // An unknown or repeated key adds 0, so the result counts links really removed.
  for (const ZOLMLinkKeyItem& key : keys) removed += m_links.erase(key);
  if (removed) m_changed = true;
  return removed;
}

void CZOLMLinkManager::DumpLink(const std::function<void(const ZOLMLinkKeyItem&, const CZOLMLink&)>& visit) {
  CYMMutexGuard guard(m_lock);
  // The visitor runs under the lock and receives a temporary link, so it must copy what it wants
  // to keep and should be brief.
  for (const auto& entry : m_links) visit(entry.first, entry.second.ToLink());
}

void CZOLMLinkManager::GetLinkList(std::list<CZOLMLink>& out) {
  CYMMutexGuard guard(m_lock);
  // Appends to `out` without clearing it, as the other list getters here do.
  for (const auto& entry : m_links) out.push_back(entry.second.ToLink());
}

void CZOLMLinkManager::GetLinkCosts(std::vector<std::pair<ZOLMLinkKeyItem, uint32_t>>& out) {
  CYMMutexGuard guard(m_lock);
  out.reserve(out.size() + m_links.size());
  for (const auto& entry : m_links) out.emplace_back(entry.first, entry.second.cost);
}

// Compares the whole node address, not the three ids that SameNode uses, and searches the list
// from the front, so the cost grows with the number of nodes found.
void CZOLMLinkManager::AddDeviceId(const CZOLMNode& node, std::list<CZOLMNode>& out) {
  for (const CZOLMNode& known : out) {
    if (known.GetZOLMNodeAddr() == node.GetZOLMNodeAddr()) return;
  }
  out.push_back(node);
}

// Links A-B and B-C give A, B, C: the second B is found in `out` and not added again. Nodes
// already in `out` on entry count as known too.
void CZOLMLinkManager::GetDeviceList(std::list<CZOLMNode>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_links) {
    const CZOLMLink link = entry.second.ToLink();
    AddDeviceId(link.m_first, out);
    AddDeviceId(link.m_second, out);
  }
}

size_t CZOLMLinkManager::GetMapSize() {
  CYMMutexGuard guard(m_lock);
  return m_links.size();
}

void CZOLMLinkManager::Clear() {
  CYMMutexGuard guard(m_lock);
  // Empties the table without marking it changed or building; CleanUp does both.
  m_links.clear();
}

void CZOLMLinkManager::CleanUp() {
  {
    CYMMutexGuard guard(m_lock);
    m_links.clear();
    m_changed = true;
  }
  if (m_fastBuild) Rebuild();
}

void CZOLMLinkManager::Dump() {
  CYMMutexGuard guard(m_lock);
  ZOLMDumpPositions(m_links.size());
}

// Returns a snapshot the caller owns, or null when the table is empty or memory runs out, so null
// alone does not tell which.
CZOLMLinkManager* CZOLMLinkManager::CloneOther() {
  CYMMutexGuard guard(m_lock);
  if (m_links.empty()) return nullptr;
  // With no service the clone can neither sync nor build, so changing it stays private to its
  // holder.
  CZOLMLinkManager* clone = new (std::nothrow) CZOLMLinkManager(nullptr);
  if (!clone) return nullptr;
  clone->m_links = m_links;
  // Marked as changed so that the copied links count as not yet built.
  clone->m_changed = true;
  return clone;
}

// Local link table.

int CZOLMLinkLocalManager::AddLink(const CZOLMLink& link, bool sync) {
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    // The lock covers just this table; it is released before the service and the main table, which
    // has its own lock, are called.
    if (!m_links.emplace(key, link).second) return CYM_ERROR_FAILURE;
  }
  if (!m_service) return CYM_OK;
  if (sync) m_service->SyncAddLink(link);
  // Passed with sync off, since the link was synced above if that was wanted; true would send it a
  // second time.
  if (CZOLMLinkManager* table = m_service->GetLinkManager()) table->AddLink(link, false);
  return CYM_OK;
}

int CZOLMLinkLocalManager::UpdateLink(const CZOLMLink& link, bool sync) {
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    auto it = m_links.find(key);
    // Unlike the main table's UpdateLink, an unknown link is refused here and not added.
    if (it == m_links.end()) return CYM_ERROR_FAILURE;
    it->second.m_cost = link.m_cost;
  }
  if (!m_service) return CYM_OK;
  if (sync) m_service->SyncUpdateLink(link);
  // Adds the link if the main table has lost it, so an update also repairs the entry there.
  if (CZOLMLinkManager* table = m_service->GetLinkManager()) table->UpdateLink(link, false);
  return CYM_OK;
}

int CZOLMLinkLocalManager::RemoveLink(const CZOLMLink& link, bool sync) {
  {
    CYMMutexGuard guard(m_lock);
    ZOLMLinkKeyItem key;
    link.GetKey(key);
    if (!m_links.erase(key)) return CYM_ERROR_FAILURE;
  }
  if (!m_service) return CYM_OK;
  if (sync) m_service->SyncRemoveLink(link);
  // The main table's result is ignored: the link may already have gone from it, and the local
  // removal still stands.
  if (CZOLMLinkManager* table = m_service->GetLinkManager()) table->RemoveLink(link, false);
  return CYM_OK;
}

int CZOLMLinkLocalManager::FindLink(const CZOLMNode& from, const CZOLMNode& to, CZOLMLink& out) {
  CYMMutexGuard guard(m_lock);
  auto it = m_links.find(ZOLMLinkKeyItem(from, to));
  if (it == m_links.end()) return CYM_ERROR_FAILURE;
  // Links are stored whole here, so no conversion is needed.
  out = it->second;
  return CYM_OK;
}

void CZOLMLinkLocalManager::DumpLink(const std::function<void(const ZOLMLinkKeyItem&, const CZOLMLink&)>& visit) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_links) visit(entry.first, entry.second);
}

void CZOLMLinkLocalManager::GetLinkList(std::list<CZOLMLink>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_links) out.push_back(entry.second);
}

void CZOLMLinkLocalManager::GetDeviceList(std::list<CZOLMNode>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_links) {
    AddDeviceId(entry.second.m_first, out);
    AddDeviceId(entry.second.m_second, out);
  }
}

size_t CZOLMLinkLocalManager::GetMapSize() {
  CYMMutexGuard guard(m_lock);
  return m_links.size();
}

void CZOLMLinkLocalManager::Clear() {
  CYMMutexGuard guard(m_lock);
  m_links.clear();
}

void CZOLMLinkLocalManager::Dump() {
  CYMMutexGuard guard(m_lock);
  ZOLMDumpPositions(m_links.size());
}

void CZOLMLinkLocalManager::SetSyncTimer(long seconds) {
  // Zero stops the timer at once. Another value is only stored and takes effect at the next
  // StartSync.
  if (seconds == 0) m_timer.Cancel();
  m_periodSeconds = seconds;
}

int CZOLMLinkLocalManager::StartSync() {
  // A repeating timer of period 0 is taken as off.
  if (m_periodSeconds <= 0) {
    m_timer.Cancel();
    return CYM_OK;
  }
  return m_timer.Schedule(this, CYMTimeValue(m_periodSeconds, 0), 0);
}

void CZOLMLinkLocalManager::OnTimer(CYMTimerWrapperID* /*timer*/) {
  if (!m_service) return;
  // The links are copied under the lock and sent after it is released, so the sends do not hold up
  // the table. A link changed meanwhile goes out with its old cost until the next tick.
  std::vector<CZOLMLink> links;
  {
    CYMMutexGuard guard(m_lock);
    links.reserve(m_links.size());
    for (const auto& entry : m_links) links.push_back(entry.second);
  }
  for (const CZOLMLink& link : links) m_service->SyncUpdateLink(link);
}

// Plain tables.

CZOLMDCLinkManager* CZOLMDCLinkManager::CloneOther() const {
  // Takes no lock, unlike CZOLMLinkManager::CloneOther, so the caller must keep m_records from
  // changing during the copy. Null means an empty table or no memory.
  if (m_records.empty()) return nullptr;
  CZOLMDCLinkManager* clone = new (std::nothrow) CZOLMDCLinkManager(static_cast<CZOLMDatacenter*>(nullptr));
  if (!clone) return nullptr;
  clone->m_records = m_records;
  clone->m_changed = true;
  return clone;
}

CZOLMClusterLinkManager* CZOLMClusterLinkManager::CloneOther() const {
  if (m_records.empty()) return nullptr;
  // The clone belongs to no cluster and to the caller alone, who must delete it.
  CZOLMClusterLinkManager* clone = new (std::nothrow) CZOLMClusterLinkManager(static_cast<CZOLMCluster*>(nullptr));
  if (!clone) return nullptr;
  clone->m_records = m_records;
  clone->m_changed = true;
  return clone;
}

}  // namespace zolmservice
}  // namespace zolm
