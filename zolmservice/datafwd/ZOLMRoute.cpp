#include "zolmservice/datafwd/ZOLMRoute.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// Path.

CYMString CZOLMTopoRoutePath::ToString() const {
  std::string text = "from:" + std::to_string(m_from) + "--------to:" + std::to_string(m_to) + "\t\npath:";
  for (uint64_t id : m_path.m_path) text += std::to_string(id) + ",";
  return CYMString(text.c_str());
}

// Route topology.

CZOLMRouteTopology::~CZOLMRouteTopology() { Clear(); }

namespace {

// Holds the path trees' store's lock, when there is a store, while its rows
// are read: the engine may change them in place.
class CStoreGuard {
 public:
  explicit CStoreGuard(CYMPathStore* store) : m_store(store) {
    if (m_store) m_store->GetLock().Lock();
  }
  ~CStoreGuard() {
    if (m_store) m_store->GetLock().UnLock();
  }
  CStoreGuard(const CStoreGuard&) = delete;
  CStoreGuard& operator=(const CStoreGuard&) = delete;

 private:
  CYMPathStore* m_store;
};

}  // namespace

CZOLMNodeDB* CZOLMRouteTopology::GetNodeDB() const { return m_service ? m_service->GetNodeDB() : nullptr; }

const uint32_t* CZOLMRouteTopology::TreeRowLocked(uint32_t source) const {
  return m_store ? m_store->GetRow(source) : &m_treePred[source * m_treeIds.size()];
}

bool CZOLMRouteTopology::TreeIndexLocked(uint64_t id, uint32_t& index) const {
  if (m_store) {
    DWORD at = 0;
    if (!m_store->IndexOf(id, at)) return false;
    index = at;
    return true;
  }
  const size_t n = m_treeIds.size();
  // Device ids are the node DB's dense slots: mostly an id is its own index.
  if (id < n && m_treeIds[id] == id) {
    index = static_cast<uint32_t>(id);
    return true;
  }
  auto it = std::lower_bound(m_treeIds.begin(), m_treeIds.end(), id);
  if (it == m_treeIds.end() || *it != id) return false;
  index = static_cast<uint32_t>(it - m_treeIds.begin());
  return true;
}

bool CZOLMRouteTopology::TreeHasLocked(uint32_t from, uint32_t to) const {
  const size_t n = TreeCountLocked();
  return from < n && to < n && (m_store || m_treeRowStored[from]) && TreeRowLocked(from)[to] != kYMDijkstraNoVertex;
}

bool CZOLMRouteTopology::TreePathLocked(uint32_t from, uint32_t to, std::vector<uint64_t>& ids) const {
  if (!TreeHasLocked(from, to)) return false;
  const size_t n = TreeCountLocked();
  const uint32_t* pred = TreeRowLocked(from);
  ids.clear();
  // Backwards from the destination; at most n vertices (a row that is no
  // tree is refused rather than followed for ever).
  for (uint32_t at = to; ids.size() <= n; at = pred[at]) {
    ids.push_back(TreeIdLocked(at));
    if (at == from) {
      std::reverse(ids.begin(), ids.end());
      return true;
    }
    if (pred[at] >= n) break;
  }
  ids.clear();
  return false;
}

bool CZOLMRouteTopology::FindIdsLocked(uint64_t from, uint64_t to, std::vector<uint64_t>& ids) const {
  auto it = m_paths.find(ZOLMTopoRouteKey{from, to});
  if (it != m_paths.end()) {
    const std::list<uint64_t>& path = it->second.GetLinkPath().m_path;
    ids.assign(path.begin(), path.end());
    return true;
  }
  uint32_t a = 0, b = 0;
  return TreeIndexLocked(from, a) && TreeIndexLocked(to, b) && TreePathLocked(a, b, ids);
}

int CZOLMRouteTopology::AddPath(uint64_t from, uint64_t to, std::list<uint64_t>& path) {
  CYMMutexGuard guard(m_lock);
  CStoreGuard rows(m_store.Get());
  uint32_t a = 0, b = 0;
  if (TreeIndexLocked(from, a) && TreeIndexLocked(to, b) && TreeHasLocked(a, b)) return CYM_ERROR_FAILURE;
  auto placed = m_paths.emplace(std::piecewise_construct, std::forward_as_tuple(ZOLMTopoRouteKey{from, to}),
                                std::forward_as_tuple(from, to));
  if (!placed.second) return CYM_ERROR_FAILURE;
  placed.first->second.TakeLinkPath(path);
  return CYM_OK;
}

bool CZOLMRouteTopology::BeginPathTrees(const uint64_t* ids, uint32_t count) {
  CYMMutexGuard guard(m_lock);
  if (m_store) return false;
  for (uint8_t stored : m_treeRowStored) {
    if (stored) return false;
  }
  const size_t n = count;
  // The table grows with the nodes and gives its memory back once most of
  // them went.
  if (n * n > m_treeCapacity || n * n < m_treeCapacity / 4) {
    m_treePred.reset();
    m_treeCapacity = 0;
    m_treePred.reset(new (std::nothrow) uint32_t[n * n]);
    if (!m_treePred) {
      m_treeOpen = false;
      m_treeIds.clear();
      m_treeRowStored.clear();
      return false;
    }
    m_treeCapacity = n * n;
  }
  m_treeIds.assign(ids, ids + n);
  m_treeRowStored.assign(n, 0);
  m_treeRowShown.assign(n, 0);
  m_treePairs = 0;
  m_treeOverlap = 0;
  m_treeOpen = true;
  return true;
}

int CZOLMRouteTopology::AddPathTree(uint32_t source, const uint32_t* pred) {
  CYMMutexGuard guard(m_lock);
  const size_t n = m_treeIds.size();
  if (!m_treeOpen || source >= n || !pred) return CYM_ERROR_FAILURE;
  if (m_treeRowStored[source]) {
    // A second report for the source: only its pairs not stored yet are
    // taken, each as a list.
    const uint32_t* stored = &m_treePred[source * n];
    for (uint32_t v = 0; v < n; ++v) {
      if (pred[v] == kYMDijkstraNoVertex || stored[v] != kYMDijkstraNoVertex) continue;
      const ZOLMTopoRouteKey key{m_treeIds[source], m_treeIds[v]};
      if (m_paths.count(key)) continue;
      std::list<uint64_t> path;
      for (uint32_t at = v; path.size() <= n && at < n; at = pred[at]) {
        path.push_front(m_treeIds[at]);
        if (at == source) break;
      }
      if (path.empty() || path.front() != m_treeIds[source]) continue;
      m_paths.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(key.from, key.to))
          .first->second.TakeLinkPath(path);
    }
    return CYM_OK;
  }
  uint32_t* row = &m_treePred[source * n];
  std::copy(pred, pred + n, row);
  row[source] = kYMDijkstraNoVertex;  // no path from a vertex to itself
  m_treeRowStored[source] = 1;
  for (uint32_t v = 0; v < n; ++v) {
    if (row[v] == kYMDijkstraNoVertex) continue;
    ++m_treePairs;
    if (!m_paths.empty() && m_paths.count(ZOLMTopoRouteKey{m_treeIds[source], m_treeIds[v]})) ++m_treeOverlap;
  }
  return CYM_OK;
}

void CZOLMRouteTopology::ClearLocked() {
  m_store = nullptr;
  m_shownGeneration = 0;
  m_paths.clear();
  m_shown.clear();
  m_treeIds.clear();
  m_treeRowStored.clear();
  m_treeRowShown.clear();
  m_treePairs = 0;
  m_treeOverlap = 0;
  m_treeOpen = false;
}

void CZOLMRouteTopology::SetPathStore(CYMPathStore* store) {
  CYMMutexGuard guard(m_lock);
  ClearLocked();
  // The rows handed in go: the store holds every row.
  m_treePred.reset();
  m_treeCapacity = 0;
  std::vector<uint64_t>().swap(m_treeIds);
  std::vector<uint8_t>().swap(m_treeRowStored);
  m_store = store;
  if (!m_store) return;
  CStoreGuard rows(m_store.Get());
  m_treeRowShown.assign(m_store->GetCount(), 0);
  m_shownGeneration = m_store->GetGeneration();
}

void CZOLMRouteTopology::ClearPath() {
  CYMMutexGuard guard(m_lock);
  ClearLocked();
}

void CZOLMRouteTopology::Clear() {
  CYMMutexGuard guard(m_lock);
  ClearLocked();
  m_treePred.reset();
  m_treeCapacity = 0;
  std::deque<CZOLMTopoRoutePath>().swap(m_shown);
  std::vector<uint64_t>().swap(m_treeIds);
  std::vector<uint8_t>().swap(m_treeRowStored);
  std::vector<uint8_t>().swap(m_treeRowShown);
}

void CZOLMRouteTopology::GetAllPath(std::list<CZOLMTopoRoutePath*>& out) {
  CYMMutexGuard guard(m_lock);
  CStoreGuard rows(m_store.Get());
  const size_t n = TreeCountLocked();
  // Rows the engine changed since they were made whole are made again.
  if (m_store && m_store->GetGeneration() != m_shownGeneration) {
    m_shown.clear();
    m_treeRowShown.assign(n, 0);
    m_shownGeneration = m_store->GetGeneration();
  }
  std::vector<uint64_t> ids;
  for (uint32_t s = 0; s < n; ++s) {
    if (!(m_store || m_treeRowStored[s]) || m_treeRowShown[s]) continue;
    m_treeRowShown[s] = 1;
    for (uint32_t v = 0; v < n; ++v) {
      if (!TreePathLocked(s, v, ids)) continue;
      if (!m_paths.empty() && m_paths.count(ZOLMTopoRouteKey{TreeIdLocked(s), TreeIdLocked(v)})) continue;
      m_shown.emplace_back(TreeIdLocked(s), TreeIdLocked(v));
      std::list<uint64_t> path(ids.begin(), ids.end());
      m_shown.back().TakeLinkPath(path);
    }
  }
  for (auto& entry : m_paths) out.push_back(&entry.second);
  for (CZOLMTopoRoutePath& path : m_shown) out.push_back(&path);
}

size_t CZOLMRouteTopology::GetPathCount() {
  CYMMutexGuard guard(m_lock);
  if (!m_store) return m_paths.size() + m_treePairs - m_treeOverlap;
  CStoreGuard rows(m_store.Get());
  // The listed paths count where the store holds no path of the pair (its
  // rows may have changed since they were listed).
  size_t count = m_store->GetPairs();
  for (const auto& entry : m_paths) {
    uint32_t a = 0, b = 0;
    if (!TreeIndexLocked(entry.first.from, a) || !TreeIndexLocked(entry.first.to, b) || !TreeHasLocked(a, b)) ++count;
  }
  return count;
}

size_t CZOLMRouteTopology::GetStoreBytes() {
  CYMMutexGuard guard(m_lock);
  // A listed path: its map entry and its list's nodes, about 24 bytes each
  // plus the allocator's 16.
  size_t listed = 0;
  for (const auto& entry : m_paths) listed += 96 + 40 * entry.second.GetLinkPath().m_path.size();
  for (const CZOLMTopoRoutePath& path : m_shown) listed += 80 + 40 * path.GetLinkPath().m_path.size();
  if (m_store) {
    CStoreGuard rows(m_store.Get());
    listed += m_store->GetBytes();
  }
  return m_treeCapacity * sizeof(uint32_t) + m_treeIds.capacity() * sizeof(uint64_t) +
         m_treeRowStored.capacity() + m_treeRowShown.capacity() + listed;
}

int CZOLMRouteTopology::FindPathList(uint64_t from, uint64_t to, std::list<CZOLMNode>& out) {
  std::vector<uint64_t> ids;
  {
    CYMMutexGuard guard(m_lock);
    CStoreGuard rows(m_store.Get());
    if (!FindIdsLocked(from, to, ids) || ids.size() < 2) return CYM_ERROR_FAILURE;
  }
  CZOLMNodeDB* db = GetNodeDB();
  for (uint64_t id : ids) {
    CZOLMNodeItem* item = db ? db->GetNodeByIndex(id) : nullptr;
    if (item) out.push_back(item->GetNode());
  }
  return CYM_OK;
}

int CZOLMRouteTopology::GetDeviceId(const CZOLMNodeAddress& address, uint64_t& id) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeItem(address) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  id = item->GetIndex();
  return CYM_OK;
}

int CZOLMRouteTopology::GetDeviceId(const CZOLMNode& node, uint64_t& id) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeByKey(NodeLocationKey(node)) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  id = item->GetIndex();
  return CYM_OK;
}

uint64_t CZOLMRouteTopology::GetDeviceId(const CZOLMNodeAddress& address) {
  uint64_t id = 0;
  return GetDeviceId(address, id) == CYM_OK ? id : 0;
}

uint64_t CZOLMRouteTopology::GetDeviceId(const CZOLMNode& node) {
  uint64_t id = 0;
  return GetDeviceId(node, id) == CYM_OK ? id : 0;
}

int CZOLMRouteTopology::FindPathListByNode(const CZOLMNodeAddress& a, const CZOLMNodeAddress& b,
                                           std::list<CZOLMNode>& out) {
  uint64_t from = 0, to = 0;
  if (GetDeviceId(a, from) != CYM_OK || GetDeviceId(b, to) != CYM_OK) return CYM_ERROR_FAILURE;
  return FindPathList(from, to, out);
}

int CZOLMRouteTopology::FindPathListByNode(const CZOLMNode& a, const CZOLMNode& b, std::list<CZOLMNode>& out) {
  uint64_t from = 0, to = 0;
  if (GetDeviceId(a, from) != CYM_OK || GetDeviceId(b, to) != CYM_OK) return CYM_ERROR_FAILURE;
  return FindPathList(from, to, out);
}

int CZOLMRouteTopology::FindNextNode(const CZOLMNode& from, const CZOLMNode& to, CZOLMNode& next) {
  std::list<CZOLMNode> nodes;
  if (FindPathListByNode(from, to, nodes) != CYM_OK || nodes.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(nodes.begin());
  return CYM_OK;
}

int CZOLMRouteTopology::FindPathFromHere(const CZOLMNodeAddress& dest, CZOLMNode& next, CZOLMNodeZone*& zone) {
  CZOLMNodeZone* here = m_service ? m_service->GetNodeZone() : nullptr;
  if (!here) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress self;
  here->GetNodeAddress(self);
  std::list<CZOLMNode> nodes;
  if (FindPathListByNode(self, dest, nodes) != CYM_OK || nodes.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(nodes.begin());
  zone = here;
  return CYM_OK;
}

int CZOLMRouteTopology::FindPath(uint64_t from, uint64_t to, uint64_t& next) {
  CYMMutexGuard guard(m_lock);
  CStoreGuard rows(m_store.Get());
  auto it = m_paths.find(ZOLMTopoRouteKey{from, to});
  if (it != m_paths.end()) {
    if (it->second.GetLinkPath().m_path.size() < 2) return CYM_ERROR_FAILURE;
    next = *std::next(it->second.GetLinkPath().m_path.begin());
    return CYM_OK;
  }
  uint32_t a = 0, b = 0;
  if (!TreeIndexLocked(from, a) || !TreeIndexLocked(to, b) || !TreeHasLocked(a, b)) return CYM_ERROR_FAILURE;
  // The vertex whose predecessor is the source, found from the destination
  // backwards (at most n steps).
  const size_t n = TreeCountLocked();
  const uint32_t* pred = TreeRowLocked(a);
  uint32_t at = b;
  for (size_t steps = 0; steps < n && at < n; ++steps) {
    if (pred[at] == a) {
      next = TreeIdLocked(at);
      return CYM_OK;
    }
    at = pred[at];
  }
  return CYM_ERROR_FAILURE;
}

int CZOLMRouteTopology::GetNodeByDeviceId(uint64_t id, CZOLMNode& out) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeByIndex(id) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  out = item->GetNode();
  return CYM_OK;
}

// Topology builder.

CZOLMBuildTopology::~CZOLMBuildTopology() { Close(); }

int CZOLMBuildTopology::Init(CZOLMNodeDB* nodeDB, CZOLMLinkManager* links, CZOLMRouteTopology* topology) {
  WaitBeside();
  m_nodeDB = nodeDB;
  m_links = links;
  m_topology = topology;
  if (m_topology) m_topology->SetTopologyBuild(this);
  m_home = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (m_trees) m_trees->Reset();
  if (m_periodMs != 0) Schedule();
  return CYM_OK;
}

CYMPathTrees* CZOLMBuildTopology::Trees() {
  if (!m_trees) m_trees.reset(new (std::nothrow) CYMPathTrees());
  return m_trees.get();
}

void CZOLMBuildTopology::Schedule() {
  // Whole seconds; a period below one second (0 whole seconds, which a
  // repeating timer cannot take) runs at the loop's smallest interval, 1 ms.
  m_timerMs = m_periodMs >= 1000 ? (m_periodMs / 1000) * 1000LL : 1;
  m_timer.Schedule(this, CYMTimeValue::FromMsec(m_timerMs), 0);
}

void CZOLMBuildTopology::ReadGraph(std::vector<QWORD>& ids, std::vector<YMDijkstraEdge>& edges) {
  ids.clear();
  edges.clear();
  if (!m_nodeDB) return;
  std::list<unsigned long long> devices;
  m_nodeDB->GetDeviceList(devices);
  ids.assign(devices.begin(), devices.end());
  GetEdges(edges);
}

void CZOLMBuildTopology::BuildHere() {
  std::vector<QWORD> ids;
  std::vector<YMDijkstraEdge> edges;
  ReadGraph(ids, edges);
  CYMPathTrees* trees = Trees();
  // Built here, every tree again: the old paths go first, so their memory
  // serves the new ones (a build beside keeps them until the swap).
  CZOLMRouteTopology* topology = m_topology;
  auto letGo = [topology]() {
    if (topology) topology->SetPathStore(nullptr);
  };
  if (!trees || trees->Update(ids, edges, &m_lastBuild, letGo) != CYM_OK) {
    if (m_topology) m_topology->SetPathStore(nullptr);
    return;
  }
  if (m_topology) m_topology->SetPathStore(trees->GetStore().Get());
}

bool CZOLMBuildTopology::WantsBeside() const {
  if (m_beside) return true;
  // The answer comes back through the builder's thread's queue.
  return m_home && m_home->IsCurrentThread() && m_nodeDB && m_nodeDB->GetCount() >= m_besideFrom;
}

bool CZOLMBuildTopology::StartBeside() {
  CYMPathTrees* trees = Trees();
  if (!trees) return false;
  if (!m_worker && CYMThreadManager::Instance()->CreateTaskThread(m_worker) != CYM_OK) {
    m_worker = nullptr;
    return false;
  }
  if (!m_side) {
    m_side = new (std::nothrow) CZOLMBuildBeside();
    if (!m_side) return false;
    m_side->m_owner = this;
  }
  std::vector<QWORD> ids;
  std::vector<YMDijkstraEdge> edges;
  ReadGraph(ids, edges);
  const uint64_t job = ++m_job;
  m_beside = true;
  m_again = false;
  m_side->m_done.Reset();
  CYMAutoPtr<CZOLMBuildBeside> side(m_side);
  CYMThread* home = m_home;
  CYMPathTrees::UpdateStats* stats = &m_lastBuild;
  // Run once whatever becomes of the thread beside: a post it refuses is
  // run at once here. The builder waits for m_done before it lets go of
  // the trees, so they outlive the build.
  PostOnce(m_worker, [trees, stats, side, home, job, ids = std::move(ids), edges = std::move(edges)]() {
    trees->Update(ids, edges, stats);
    side->m_done.Signal();
    PostCall(home, [side, job]() {
      if (side->m_owner) side->m_owner->FinishBeside(job);
      return 0;
    });
    return 0;
  });
  return true;
}

void CZOLMBuildTopology::TakeBeside() {
  m_beside = false;
  ++m_besideBuilds;
  if (!m_topology) return;
  CYMAutoPtr<CYMPathStore> store = m_trees ? m_trees->GetStore() : CYMAutoPtr<CYMPathStore>();
  m_topology->SetPathStore(store.Get());
}

void CZOLMBuildTopology::WaitBeside() {
  if (!m_beside || !m_side) return;
  m_side->m_done.Wait();
  TakeBeside();
}

void CZOLMBuildTopology::FinishBeside(uint64_t job) {
  if (!m_beside || job != m_job) return;  // taken already by a wait
  TakeBeside();
  if (m_again) {
    m_again = false;
    if (!StartBeside()) BuildHere();
  }
}

void CZOLMBuildTopology::Rebuild() {
  ++m_buildRequests;
  if (m_beside) {
    m_again = true;  // the running build is followed by one more
    return;
  }
  if (WantsBeside() && StartBeside()) return;
  BuildHere();
}

void CZOLMBuildTopology::BuildHereNow() {
  ++m_buildRequests;
  WaitBeside();
  m_again = false;
  BuildHere();
}

void CZOLMBuildTopology::CalcMultiPath(int periodMs) {
  m_periodMs = periodMs;
  const bool fast = periodMs == 0;
  if (m_nodeDB) m_nodeDB->SetFastBuild(fast);
  if (m_links) m_links->SetFastBuild(fast);
  m_timer.Cancel();
  BuildHereNow();
  if (!fast) Schedule();
}

void CZOLMBuildTopology::BuildTop() { BuildHereNow(); }

void CZOLMBuildTopology::BuildOnChange() { Rebuild(); }

void CZOLMBuildTopology::BuildAll() {
  WaitBeside();
  if (m_trees) m_trees->Reset();
  if (m_topology) m_topology->SetPathStore(nullptr);
  BuildHereNow();
}

int CZOLMBuildTopology::Close() {
  m_timer.Cancel();
  // A build beside ends before the trees go; its result is not taken (the
  // route topology may be gone already).
  if (m_beside && m_side) m_side->m_done.Wait();
  m_beside = false;
  if (m_side) {
    m_side->m_owner = nullptr;
    m_side = nullptr;
  }
  if (m_worker) {
    CYMThreadManager::Instance()->DestroyThread(m_worker);
    m_worker = nullptr;
  }
  m_trees.reset();
  return CYM_OK;
}

bool CZOLMBuildTopology::BuildIfChanged() {
  if (!m_links || !m_links->IsChanged()) return false;
  if (m_beside) {
    // Not waited for: the build after the running one takes the change.
    ++m_buildRequests;
    m_again = true;
    return false;
  }
  // Cleared first: a change while the build runs is built next time.
  m_links->SetChanged(false);
  if (!WantsBeside()) {
    BuildHereNow();
    return true;
  }
  // A large fleet: a repair of the trees here (the caller judges by the new
  // routes), every tree again beside.
  ++m_buildRequests;
  std::vector<QWORD> ids;
  std::vector<YMDijkstraEdge> edges;
  ReadGraph(ids, edges);
  CYMPathTrees* trees = Trees();
  if (trees && trees->Update(ids, edges, &m_lastBuild, nullptr, true) == CYM_OK) {
    if (m_topology) m_topology->SetPathStore(trees->GetStore().Get());
    return true;
  }
  if (!StartBeside()) BuildHere();
  return !m_beside;
}

void CZOLMBuildTopology::BuildNow() {
  if (m_links) m_links->SetChanged(false);
  BuildHereNow();
}

void CZOLMBuildTopology::MarkNodeAdded() {
  if (m_links) m_links->SetChanged(true);
}

void CZOLMBuildTopology::OnTimer(CYMTimerWrapperID* /*timer*/) {
  if (!m_links || !m_links->IsChanged()) return;
  // Cleared first: a change while the build runs is built next time.
  m_links->SetChanged(false);
  Rebuild();
}

DWORD CZOLMBuildTopology::GetNodeSize() {
  if (!m_nodeDB) return 0;
  std::list<unsigned long long> ids;
  m_nodeDB->GetDeviceList(ids);
  return static_cast<DWORD>(ids.size());
}

void CZOLMBuildTopology::GetGraphNode(std::list<QWORD>& ids) {
  if (!m_nodeDB) return;
  std::list<unsigned long long> devices;
  m_nodeDB->GetDeviceList(devices);
  for (unsigned long long id : devices) ids.push_back(id);
}

DWORD CZOLMBuildTopology::GetCost(QWORD from, QWORD to) {
  if (from == to || !m_nodeDB || !m_links) return 0;
  CZOLMNodeItem* a = m_nodeDB->GetNodeByIndex(from);
  CZOLMNodeItem* b = m_nodeDB->GetNodeByIndex(to);
  if (!a || !b) return 0;
  uint32_t cost = 0;
  if (m_links->FindLinkCost(a->GetNode(), b->GetNode(), cost) != CYM_OK) return 0;
  return cost;
}

void CZOLMBuildTopology::OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) {
  if (m_topology) m_topology->AddPath(from, to, path);
}

bool CZOLMBuildTopology::GetEdges(std::vector<YMDijkstraEdge>& edges) {
  // Without both tables GetCost answers 0 for every pair: no edge.
  if (!m_nodeDB || !m_links) return true;
  // The key of the node at each device id, then every link: each table read
  // under its own lock, one after the other, never both held.
  typedef std::pair<NodeLocationKey, unsigned long long> Device;
  std::vector<Device> devices;
  m_nodeDB->GetDeviceKeys(devices);
  auto less = [](const NodeLocationKey& a, const NodeLocationKey& b) {
    return std::tie(a.datacenterid, a.clusterid, a.nodeid) < std::tie(b.datacenterid, b.clusterid, b.nodeid);
  };
  std::sort(devices.begin(), devices.end(),
            [&less](const Device& a, const Device& b) { return less(a.first, b.first); });
  std::vector<std::pair<ZOLMLinkKeyItem, uint32_t>> links;
  m_links->GetLinkCosts(links);
  auto range = [&devices, &less](const NodeLocationKey& key) {
    return std::equal_range(devices.begin(), devices.end(), Device(key, 0),
                            [&less](const Device& a, const Device& b) { return less(a.first, b.first); });
  };
  edges.reserve(edges.size() + links.size());
  for (const auto& link : links) {
    if (link.second == 0) continue;
    const ZOLMLinkKeyItem& key = link.first;
    // Every device holding a node with the link's first end, to every one
    // holding its second (one each but for a node DB holding a key twice).
    const auto from = range(NodeLocationKey(key.fromDatacenterId, key.fromClusterId, key.fromNodeId));
    if (from.first == from.second) continue;
    const auto to = range(NodeLocationKey(key.toDatacenterId, key.toClusterId, key.toNodeId));
    for (auto a = from.first; a != from.second; ++a) {
      for (auto b = to.first; b != to.second; ++b) {
        if (a->second != b->second) edges.push_back({a->second, b->second, link.second});
      }
    }
  }
  return true;
}

bool CZOLMBuildTopology::OnShortestPathTreeBegin(const QWORD* ids, DWORD count) {
  return m_topology && m_topology->BeginPathTrees(ids, count);
}

void CZOLMBuildTopology::OnShortestPathTree(DWORD source, const DWORD* pred) {
  if (m_topology) m_topology->AddPathTree(source, pred);
}

void CZOLMBuildTopology::AddDeviceId(QWORD id, std::list<QWORD>& ids) {
  for (QWORD known : ids) {
    if (known == id) return;
  }
  ids.push_back(id);
}

// Router table.

int CZOLMRouterManager::AddItem(RouteLocationKey& key, CZOLMRouterItem* item) {
  return m_items.emplace(key, item).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMRouterManager::RemoveItem(RouteLocationKey& key) {
  return m_items.erase(key) ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMRouterManager::RemoveItem(CZOLMRouterItem* item) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (it->second == item) {
      m_items.erase(it);
      break;
    }
  }
  return CYM_OK;
}

CZOLMRouterItem* CZOLMRouterManager::GetItem(const RouteLocationKey& key) const {
  auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second;
}

}  // namespace zolmservice
}  // namespace zolm
