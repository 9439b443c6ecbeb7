// Routing of one per-node service: the topology builder, which feeds the
// base library's Dijkstra engine from the node DB (vertices by device id)
// and the link table (directed, weighted edges) and decides when to
// rebuild; the route topology, which keeps every computed path by its pair
// of device ids and answers the forwarding look-ups; and the router table,
// which maps a destination to the object that delivers a packet there.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMTopology.h"
#include "moxbase/YMPathTrees.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeDB;
class CZOLMLinkManager;
class CZOLMNodeZone;
class CZOLMBuildTopology;

// One computed path: the device ids from the source to the destination.
class CZOLMTopoRoutePath {
 public:
  CZOLMTopoRoutePath(uint64_t from, uint64_t to) : m_from(from), m_to(to) {}
  virtual ~CZOLMTopoRoutePath() = default;
  CZOLMTopoRoutePath(const CZOLMTopoRoutePath&) = delete;
  CZOLMTopoRoutePath& operator=(const CZOLMTopoRoutePath&) = delete;

  int SetLinkPath(const utils::CZOLMLinkPath& path) {
    m_path = path;
    return CYM_OK;
  }
  // Takes the ids out of `path` (left empty).
  void TakeLinkPath(std::list<uint64_t>& path) {
    m_path.m_from = m_from;
    m_path.m_to = m_to;
    m_path.m_path.swap(path);
    path.clear();
  }
  const utils::CZOLMLinkPath& GetLinkPath() const { return m_path; }
  uint64_t GetFrom() const { return m_from; }
  uint64_t GetTo() const { return m_to; }
  // "from:<from>--------to:<to>\t\npath:" and every id followed by ",".
  CYMString ToString() const;
  void CmdPrint(const ZOLMLinePrinter& print) const { print(ToString()); }

 private:
  uint64_t m_from;
  uint64_t m_to;
  utils::CZOLMLinkPath m_path;
};

struct ZOLMTopoRouteKey {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const ZOLMTopoRouteKey& o) const { return from == o.from && to == o.to; }
};

struct ZOLMTopoRouteKeyHash {
  size_t operator()(const ZOLMTopoRouteKey& key) const { return hash_bytes(&key, sizeof(key), 0); }
};

// The stored paths. Every operation holds the lock, so a look-up never sees
// a path half stored or half deleted.
//
// Two stores answer the same look-ups. The engine's report (the builder's
// rebuild) lands in the compact one: the build's device ids, ascending, as
// dense indices, and per source one row of predecessor indices, from which
// a path is rebuilt when asked (V^2 4-byte entries, where one std::list per
// pair took about 400 bytes a pair). A path handed in as a list (AddPath)
// is kept as such in the map. A pair is stored once: its first path stays,
// whichever store holds it.
class CZOLMRouteTopology : public CYMReferenceControlT<CYMMutexThread> {
 public:
  // The paths handed in one by one live in the map's own entries (one
  // allocation each); their addresses stay fixed until they are deleted.
  typedef std::unordered_map<ZOLMTopoRouteKey, CZOLMTopoRoutePath, ZOLMTopoRouteKeyHash> PathMap;

  explicit CZOLMRouteTopology(CZOLMService* service) : m_service(service) {}
  ~CZOLMRouteTopology() override;
  CZOLMRouteTopology(const CZOLMRouteTopology&) = delete;
  CZOLMRouteTopology& operator=(const CZOLMRouteTopology&) = delete;

  int Init() { return CYM_OK; }
  void SetTopologyBuild(CZOLMBuildTopology* builder) { m_builder = builder; }
  CZOLMService* GetService() const { return m_service; }

  // Stores the path, taking the ids out of `path`; CYM_ERROR_FAILURE when the pair is
  // stored already (the first path stays, `path` is left as it was).
  int AddPath(uint64_t from, uint64_t to, std::list<uint64_t>& path);
  // The compact form of the engine's report (IYMDijkstraSink's tree form).
  // BeginPathTrees takes the build's `count` device ids (ascending, no
  // repeats); false while source rows of an earlier build are stored (the
  // engine then reports lists, through AddPath). AddPathTree stores the
  // paths from ids[source]: pred[v] is the index of v's predecessor,
  // kYMDijkstraNoVertex for none (count entries). A pair stored already
  // keeps its path. CYM_ERROR_FAILURE without an accepted BeginPathTrees or
  // for a source out of range.
  bool BeginPathTrees(const uint64_t* ids, uint32_t count);
  int AddPathTree(uint32_t source, const uint32_t* pred);
  // Takes the path trees' store as the compact store in place of every
  // stored path (the listed ones and an earlier store; a null store leaves
  // none). The engine may go on changing its rows in place, under the
  // store's lock, which every look-up here takes after this lock.
  void SetPathStore(CYMPathStore* store);
  // Both delete every path; ClearPath, which precedes every rebuild, keeps
  // the compact store's memory for the next build, Clear gives it back.
  void ClearPath();
  void Clear();
  // The stored paths themselves: for the service's thread, which alone
  // rebuilds. Paths of the compact store are made whole for it, once, and
  // kept with the others until the paths are deleted.
  void GetAllPath(std::list<CZOLMTopoRoutePath*>& out);
  size_t GetPathCount();
  // Bytes held by the stored paths (the compact store's rows and ids, and an
  // estimate for the paths kept as lists), for the benchmarks.
  size_t GetStoreBytes();

  // The nodes of the stored path (CYM_ERROR_FAILURE when none or shorter than
  // two); ids the node DB no longer holds are skipped.
  int FindPathList(uint64_t from, uint64_t to, std::list<utils::CZOLMNode>& out);
  int FindPathListByNode(const utils::CZOLMNodeAddress& a, const utils::CZOLMNodeAddress& b,
                         std::list<utils::CZOLMNode>& out);
  int FindPathListByNode(const utils::CZOLMNode& a, const utils::CZOLMNode& b, std::list<utils::CZOLMNode>& out);
  // The second node of the path between the two nodes.
  int FindNextNode(const utils::CZOLMNode& from, const utils::CZOLMNode& to, utils::CZOLMNode& next);
  // The next hop from this node towards `dest`, and this node's zone.
  int FindPathFromHere(const utils::CZOLMNodeAddress& dest, utils::CZOLMNode& next, CZOLMNodeZone*& zone);
  // The second device id of the stored path.
  int FindPath(uint64_t from, uint64_t to, uint64_t& next);
  // The node's device id; 0 also for a node the node DB does not hold.
  uint64_t GetDeviceId(const utils::CZOLMNodeAddress& address);
  uint64_t GetDeviceId(const utils::CZOLMNode& node);
  // The node's device id: CYM_OK, or CYM_ERROR_FAILURE for a node the node DB does not
  // hold (0 is a valid id).
  int GetDeviceId(const utils::CZOLMNodeAddress& address, uint64_t& id);
  int GetDeviceId(const utils::CZOLMNode& node, uint64_t& id);
  int GetNodeByDeviceId(uint64_t id, utils::CZOLMNode& out);

 private:
  CZOLMNodeDB* GetNodeDB() const;
  // Under the lock. The number of vertices of the compact store and the
  // row of a source (the path trees' store, or the rows handed in).
  size_t TreeCountLocked() const { return m_store ? m_store->GetCount() : m_treeIds.size(); }
  const uint32_t* TreeRowLocked(uint32_t source) const;
  uint64_t TreeIdLocked(uint32_t index) const { return m_store ? m_store->GetIds()[index] : m_treeIds[index]; }
  // The index of a device id of the compact store.
  bool TreeIndexLocked(uint64_t id, uint32_t& index) const;
  // Whether the compact store holds the pair (indices).
  bool TreeHasLocked(uint32_t from, uint32_t to) const;
  // The device ids of the compact store's path between two indices, source
  // first; false when it holds none.
  bool TreePathLocked(uint32_t from, uint32_t to, std::vector<uint64_t>& ids) const;
  // The device ids of the stored path of the pair, from either store.
  bool FindIdsLocked(uint64_t from, uint64_t to, std::vector<uint64_t>& ids) const;
  void ClearLocked();

  CZOLMService* m_service;
  PathMap m_paths;
  // The compact store: the build's ids by index, V rows of V predecessor
  // indices (a row valid once its source is stored), the number of pairs the
  // stored rows hold and of those that the map holds too (its path counts).
  std::vector<uint64_t> m_treeIds;
  std::unique_ptr<uint32_t[]> m_treePred;
  size_t m_treeCapacity = 0;
  std::vector<uint8_t> m_treeRowStored;
  size_t m_treePairs = 0;
  size_t m_treeOverlap = 0;
  bool m_treeOpen = false;
  // The path trees' store when one was set; the rows above are then unused.
  CYMAutoPtr<CYMPathStore> m_store;
  // Paths of the compact store made whole for GetAllPath, its rows that
  // have been, and the store's generation they were made of.
  std::deque<CZOLMTopoRoutePath> m_shown;
  std::vector<uint8_t> m_treeRowShown;
  uint64_t m_shownGeneration = 0;
  CZOLMBuildTopology* m_builder = nullptr;
  CYMMutexThread m_lock;
};

// The side of a build that runs beside the builder's thread: the builder
// while it lives (its thread alone reads and clears it), and the signal
// that the build is over.
class CZOLMBuildBeside : public CYMReferenceControlT<CYMMutexThread> {
 public:
  CZOLMBuildTopology* m_owner = nullptr;
  CYMEventThread m_done;
};

// Feeds the path trees from the node DB (vertices by device id) and the
// link table, and rebuilds the routes: on each tick of its timer when the
// link table changed, or on every change in fast build (period 0). A build
// reads both tables on the builder's thread; the path trees then repair
// only the trees that a few changed links touch, or build every tree again
// over the processors.
//
// For a fleet of SetBuildBesideFrom nodes or more (kBuildBesideFrom by
// default), the builds a change or a tick asks for run on a thread beside
// the builder's, which goes on serving the routes it has: a full build
// lands in a new store that is swapped in when done, a repair changes the
// rows in place; changes that come meanwhile are taken by one build after
// it. BuildTop, BuildNow and a change of mode build at once on the calling
// thread (after a build beside has ended).
class CZOLMBuildTopology : public IYMDijkstraSink,
                           public CYMTimerWrapperIDSink,
                           public CYMReferenceControlT<CYMMutexThread> {
 public:
  enum { kBuildBesideFrom = 512 };

  CZOLMBuildTopology() = default;
  ~CZOLMBuildTopology() override;
  CZOLMBuildTopology(const CZOLMBuildTopology&) = delete;
  CZOLMBuildTopology& operator=(const CZOLMBuildTopology&) = delete;

  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }

  // Keeps the tables, binds the calling thread as the builder's and, with
  // a period, schedules the rebuild timer. CYM_OK.
  int Init(CZOLMNodeDB* nodeDB, CZOLMLinkManager* links, CZOLMRouteTopology* topology);
  // Period in ms: 0 switches to fast build; otherwise periodic rebuilds
  // every period / 1000 whole seconds (1 to 999 ms: the loop's smallest
  // interval, 1 ms). Either way the paths are rebuilt at once.
  void CalcMultiPath(int periodMs);
  // Brings the routes to the tables now, on the calling thread.
  void BuildTop();
  // Forgets the trees and builds every one again, on the calling thread.
  void BuildAll();
  // A change of the tables in fast build: a build now, beside for a large
  // fleet.
  void BuildOnChange();
  // Rebuilds when the link table changed since the last build: true when
  // the routes were built here. In a large fleet only a repair of the trees
  // is made here; a full build goes beside, and while one runs nothing is
  // built (false: the routes change when it is done).
  bool BuildIfChanged();
  // Rebuilds now and clears the link table's change (the next tick has
  // nothing left to build): one build for a batch of changes.
  void BuildNow();
  // A node the topology does not hold yet: the pending build takes it in,
  // also when no link changed (its links may have come first).
  void MarkNodeAdded();
  int Close();
  int GetPeriod() const { return m_periodMs; }
  // Interval (ms) of the running timer; 0 when it is not running.
  long long GetTimerMs() const { return m_timer.IsScheduled() ? m_timerMs : 0; }
  uint64_t GetBuildRequests() const { return m_buildRequests; }
  // The fleet size from which builds asked for by changes go beside.
  void SetBuildBesideFrom(size_t nodes) { m_besideFrom = nodes; }
  // Whether a build runs beside now, and how many did.
  bool IsBuildingBeside() const { return m_beside; }
  uint64_t GetBesideBuilds() const { return m_besideBuilds; }
  // The last build's changed links and whether it built every tree.
  const CYMPathTrees::UpdateStats& GetLastBuild() const { return m_lastBuild; }

  // The engine's sink.
  DWORD GetNodeSize() override;
  void GetGraphNode(std::list<QWORD>& ids) override;
  void GetDeviceList(std::list<QWORD>& ids) { GetGraphNode(ids); }
  DWORD GetCost(QWORD from, QWORD to) override;
  void OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) override;
  // The compact forms: every link between two nodes of the node DB as an
  // edge (what GetCost answers for every pair, read in one pass over each
  // table), and the paths as the route topology's compact store.
  bool GetEdges(std::vector<YMDijkstraEdge>& edges) override;
  bool OnShortestPathTreeBegin(const QWORD* ids, DWORD count) override;
  void OnShortestPathTree(DWORD source, const DWORD* pred) override;
  static void AddDeviceId(QWORD id, std::list<QWORD>& ids);

  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  void Schedule();
  // A build asked for by a change or a tick: beside for a large fleet.
  void Rebuild();
  // A build on the calling thread, once a build beside has ended.
  void BuildHereNow();
  // The graph as the tables hold it now.
  void ReadGraph(std::vector<QWORD>& ids, std::vector<YMDijkstraEdge>& edges);
  void BuildHere();
  bool WantsBeside() const;
  // False when no thread beside can be had (the build then runs here).
  bool StartBeside();
  // Waits for a build beside to end and takes its trees.
  void WaitBeside();
  void TakeBeside();
  void FinishBeside(uint64_t job);
  CYMPathTrees* Trees();

  CYMTimerWrapperID m_timer;
  CZOLMNodeDB* m_nodeDB = nullptr;
  CZOLMLinkManager* m_links = nullptr;
  CZOLMRouteTopology* m_topology = nullptr;
  std::unique_ptr<CYMPathTrees> m_trees;
  CYMPathTrees::UpdateStats m_lastBuild;
  int m_periodMs = 4000;
  long long m_timerMs = 0;
  uint64_t m_buildRequests = 0;
  // Builds beside: the builder's thread, the thread beside, the running
  // build's number and side, and whether a change came while it ran.
  CYMThread* m_home = nullptr;
  CYMThread* m_worker = nullptr;
  CYMAutoPtr<CZOLMBuildBeside> m_side;
  uint64_t m_job = 0;
  bool m_beside = false;
  bool m_again = false;
  uint64_t m_besideBuilds = 0;
  size_t m_besideFrom = kBuildBesideFrom;
};

// A destination of the router table: datacenter, cluster and node id, jno
// and service number; 16 bytes, hashed over all of them.
struct RouteLocationKey {
  uint32_t datacenterid = 0;
  uint32_t clusterid = 0;
  uint32_t nodeid = 0;
  uint16_t jno = 0;
  uint16_t serviceno = 0;

  bool operator==(const RouteLocationKey& o) const {
    return datacenterid == o.datacenterid && clusterid == o.clusterid && nodeid == o.nodeid && jno == o.jno &&
           serviceno == o.serviceno;
  }
};
static_assert(sizeof(RouteLocationKey) == 16, "the route key is hashed as 16 bytes");

struct RouteLocationKeyHash {
  size_t operator()(const RouteLocationKey& key) const { return hash_bytes(&key, sizeof(key)); }
};

// Delivers a packet to one destination: CYM_OK delivered, non-zero failure.
class CZOLMRouterItem {
 public:
  virtual ~CZOLMRouterItem() = default;
  virtual int RouteToDst(const char* data, size_t length) = 0;
};

// Router items by destination. The items belong to their registrants (a
// process endpoint holds its own as a member), which remove them: the
// table never deletes one.
class CZOLMRouterManager {
 public:
  explicit CZOLMRouterManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMRouterManager() { CleanUp(); }
  CZOLMRouterManager(const CZOLMRouterManager&) = delete;
  CZOLMRouterManager& operator=(const CZOLMRouterManager&) = delete;

  int Init() { return CYM_OK; }
  // CYM_ERROR_FAILURE when the key is present (the existing item stays), else CYM_OK.
  int AddItem(RouteLocationKey& key, CZOLMRouterItem* item);
  // CYM_ERROR_FAILURE when the key is absent, else CYM_OK.
  int RemoveItem(RouteLocationKey& key);
  // Erases the first entry holding the item; CYM_OK also when none does.
  int RemoveItem(CZOLMRouterItem* item);
  // The item of that destination, or null.
  CZOLMRouterItem* GetItem(const RouteLocationKey& key) const;
  CZOLMRouterItem* GetRouter(const RouteLocationKey& key) const { return GetItem(key); }
  // Erases every entry.
  void CleanUp() { m_items.clear(); }
  size_t GetSize() const { return m_items.size(); }

 private:
  CZOLMService* m_service;
  std::unordered_map<RouteLocationKey, CZOLMRouterItem*, RouteLocationKeyHash> m_items;
};

}  // namespace zolmservice
}  // namespace zolm
