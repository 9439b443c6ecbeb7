// The link-state view of the fleet and its shortest paths: directed links
// between nodes with a cost, a locked table of them, the topology that feeds
// the base library's Dijkstra component from that table and rebuilds every
// path on a 4-second timer, and one computed path.
//
// Device ids are the graph's vertices. The topology sink, which the user
// implements, maps links to device ids and device ids back to node
// addresses; nothing here interprets a device id.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>

#include "ZOLMNode.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// A node named by its three ids alone.
struct ZOLMNodeAddress {
  uint32_t m_datacenterid = 0;
  uint32_t m_clusterid = 0;
  uint32_t m_nodeid = 0;
};

// The two ends of a link: cluster, datacenter and node id of the origin,
// then of the end.
struct ZOLMSLinkKey {
  uint32_t m_fromclusterid = 0;
  uint32_t m_fromdatacenterid = 0;
  uint32_t m_fromnodeid = 0;
  uint32_t m_toclusterid = 0;
  uint32_t m_todatacenterid = 0;
  uint32_t m_tonodeid = 0;

  bool operator==(const ZOLMSLinkKey& o) const {
    return m_fromclusterid == o.m_fromclusterid && m_fromdatacenterid == o.m_fromdatacenterid &&
           m_fromnodeid == o.m_fromnodeid && m_toclusterid == o.m_toclusterid &&
           m_todatacenterid == o.m_todatacenterid && m_tonodeid == o.m_tonodeid;
  }
};
static_assert(sizeof(ZOLMSLinkKey) == 24, "the key is hashed over its 24 bytes");

struct ZOLMSLinkKeyHash {
  size_t operator()(const ZOLMSLinkKey& key) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&key), sizeof(key)));
  }
};

// One directed link from a node to a node with a cost.
class CZOLMSLinkState {
 public:
  CZOLMSLinkState() = default;
  CZOLMSLinkState(const CZOLMSLinkState&) = default;
  CZOLMSLinkState(const CZOLMNode& from, const CZOLMNode& to, uint32_t cost) : m_from(from), m_to(to), m_cost(cost) {}
  CZOLMSLinkState& operator=(const CZOLMSLinkState&) = default;
  virtual ~CZOLMSLinkState() = default;

  // Sets "from_nodeid", "to_nodeid" (the nodes' text forms) and "m_cost"
  // (decimal text) in `out`; 0.
  virtual int ToJson(Json::Value& out) const;
  // Takes the other's cost when it is not 0 and differs: true; else false
  // and nothing changes.
  virtual bool Update(const CZOLMSLinkState& other);
  // Reads nothing; 0.
  virtual int FromJson(const Json::Value& in);

  // Both nodes and the cost equal.
  bool operator==(const CZOLMSLinkState& o) const { return m_from == o.m_from && m_to == o.m_to && m_cost == o.m_cost; }
  bool operator!=(const CZOLMSLinkState& o) const { return !(*this == o); }
  // Orders by falling cost: a link is less than another whose cost is lower.
  bool operator<(const CZOLMSLinkState& o) const { return o.m_cost < m_cost; }

  // At least one of the six ids of the two nodes is not 0.
  bool IsValid() const;
  void GetKey(ZOLMSLinkKey& key) const;
  // The styled JSON text of ToJson.
  CYMString ToString() const;
  // "from=%s, to=%s,%d\n" on standard output.
  void Print() const;

  const CZOLMNode& GetFromNode() const { return m_from; }
  const CZOLMNode& GetToNode() const { return m_to; }
  uint32_t GetCost() const { return m_cost; }
  void SetFromNode(const CZOLMNode& node) { m_from = node; }
  void SetToNode(const CZOLMNode& node) { m_to = node; }
  void SetCost(uint32_t cost) { m_cost = cost; }

  CZOLMNode m_from;
  CZOLMNode m_to;
  uint32_t m_cost = 0;
};

// The links keyed by their two ends. Every operation holds the table's
// mutex, so links may change from any thread while a rebuild reads them.
class CZOLMLinkDataBase {
 public:
  CZOLMLinkDataBase() = default;
  CZOLMLinkDataBase(const CZOLMLinkDataBase&) = delete;
  CZOLMLinkDataBase& operator=(const CZOLMLinkDataBase&) = delete;

  // Adds a copy unless a link with the same ends exists (then CYM_ERROR_FAILURE
  // and the stored link stays); sets the changed flag.
  int AddLink(const CZOLMSLinkState& link);
  // CYM_OK and the changed flag set, or CYM_ERROR_FAILURE when absent.
  int RemoveLink(const CZOLMSLinkState& link);
  // Takes the new cost of the link with the same ends, setting the changed flag
  // when it differs; CYM_OK when present (also with an equal cost), else
  // CYM_ERROR_FAILURE.
  int UpdateLink(const CZOLMSLinkState& link);
  // The link from `from` to `to`: copied into `out`, CYM_OK; else
  // CYM_ERROR_FAILURE.
  int FindLink(const ZOLMNodeAddress& from, const ZOLMNodeAddress& to, CZOLMSLinkState& out);
  // Appends a copy of every link in the table's order.
  void GetLinkList(std::list<CZOLMSLinkState>& out);
  size_t GetMapSize();
  // Removes every link; the changed flag is not touched.
  void Clear();
  // Each link's index and line on standard output.
  void Dump();
  // Null for an empty table; else a new table with copies of every link and
  // the changed flag set, freed with DestroyClone.
  CZOLMLinkDataBase* CloneOther();
  static void DestroyClone(CZOLMLinkDataBase* table) { delete table; }

  bool IsChanged();
  // Clears the changed flag and tells whether it was set.
  bool TestAndClearChanged();

 private:
  CYMMutexThread m_mutex;
  std::unordered_map<ZOLMSLinkKey, CZOLMSLinkState, ZOLMSLinkKeyHash> m_links;
  bool m_changed = false;
};

// What the user of a topology implements: the mapping between links, device
// ids and node addresses, and the receiver of the computed paths. Every
// call comes on the thread that called CZOLMTopology::Init.
class CZOLMTopologySink : public virtual IYMReferenceControl {
 public:
  // One computed shortest path, origin first, both ends included. The
  // sink's result (CYM_ERROR_FAILURE for a path it refused); the topology
  // goes on with the next path either way.
  virtual int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) = 0;
  // The link table changed since the last rebuild; called before the first
  // OnPathAdd of the rebuild that follows the change.
  virtual void OnTopoChange() = 0;
  virtual uint64_t GetDeviceFromDevice(const CZOLMSLinkState& link) = 0;
  virtual uint64_t GetDeviceToDevice(const CZOLMSLinkState& link) = 0;
  // CYM_OK and `out` filled when the device is known, else CYM_ERROR_FAILURE.
  virtual int GetNodeAddressByDeviceId(uint64_t id, ZOLMNodeAddress& out) = 0;

 protected:
  ~CZOLMTopologySink() override = default;
};

// The link table and its shortest paths. Init binds the sink and starts the
// rebuild timer on the calling thread (which must run a framework loop);
// rebuilds and every sink call run there. Init, Close and the last release
// belong to that thread; the link operations may come from any thread.
class CZOLMTopology : public IYMDijkstraSink,
                      public CYMTimerWrapperIDSink,
                      public CYMReferenceControlT<CYMMutexThread> {
 public:
  enum { kRebuildIntervalSec = 4 };

  CZOLMTopology();

  // Binds the Dijkstra component to this object and holds `sink` (releasing a
  // sink held before), then rebuilds every 4 seconds, first after 4 seconds.
  // CYM_OK; CYM_ERROR_FAILURE when the calling thread runs no framework loop
  // (the sink stays bound, no rebuild is scheduled).
  int Init(CZOLMTopologySink* sink);
  // Cancels the timer, releases the sink, closes and releases the Dijkstra
  // component; 0.
  int Close();

  // CYM_ERROR_FAILURE for an invalid link, else the table's result. AddLink
  // also prints the link.
  int AddLink(const CZOLMSLinkState& link);
  int RemoveLink(const CZOLMSLinkState& link);
  int UpdateLink(const CZOLMSLinkState& link);
  bool CheckValid(const CZOLMSLinkState& link) const { return link.IsValid(); }
  int Clear();
  void GetAllLink(std::list<CZOLMSLinkState>& out) { m_linkDB.GetLinkList(out); }
  // Appends `id` unless the list holds it; the list's entry for it.
  static uint64_t& AddDeviceId(uint64_t id, std::list<uint64_t>& list);

  // One rebuild now: OnTopoChange when the table changed, then every path.
  // The Dijkstra component's result (CYM_ERROR_NOT_INITIALIZED after Close).
  int CalcMultiPath();
  // Asks the Dijkstra component to build; the argument is not used.
  int BuildTopology(CZOLMLinkDataBase* table);

  // Kept for the interface; they compute nothing.
  int FindPath(uint64_t from, uint64_t to, std::list<uint64_t>& path);
  int LookupShortestPath(uint64_t from, uint32_t flags, uint64_t to, std::list<uint64_t>& path);
  int CalcShortestPath(uint64_t from, uint32_t flags, uint64_t to, std::list<uint64_t>& path);
  bool IsHaveLink(const CZOLMSLinkState& link) const;
  void DumpAllLink(const std::function<void(const CZOLMSLinkState&)>& fn) const;

  CZOLMLinkDataBase& GetLinkDataBase() { return m_linkDB; }

  // The graph for the Dijkstra component (called inside BuildTopology).
  DWORD GetNodeSize() override;
  void GetGraphNode(std::list<QWORD>& ids) override;
  DWORD GetCost(QWORD from, QWORD to) override;
  void OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) override;

  // The rebuild timer.
  void OnTimer(CYMTimerWrapperID* timer) override;

 protected:
  ~CZOLMTopology() override;

 private:
  int Rebuild();

  CZOLMLinkDataBase m_linkDB;
  CYMAutoPtr<CYMDijkstra> m_dijkstra;
  CYMTimerWrapperID m_timer;
  CYMAutoPtr<CZOLMTopologySink> m_sink;
};

// One computed path: its origin and end device and the devices on the way,
// origin first.
class CZOLMLinkPath {
 public:
  CZOLMLinkPath() = default;
  CZOLMLinkPath(const CZOLMLinkPath&) = default;
  CZOLMLinkPath(uint64_t from, uint64_t to, const std::list<uint64_t>& path) : m_from(from), m_to(to), m_path(path) {}
  CZOLMLinkPath& operator=(const CZOLMLinkPath&) = default;
  virtual ~CZOLMLinkPath() = default;

  // Same origin, end and devices in the same order.
  bool operator==(const CZOLMLinkPath& o) const { return m_from == o.m_from && m_to == o.m_to && m_path == o.m_path; }
  bool operator!=(const CZOLMLinkPath& o) const { return !(*this == o); }

  // Replaces `out` by a copy of the path.
  void GetSPath(std::list<uint64_t>& out) const { out = m_path; }
  // The first and last device; 0 for an empty path.
  uint64_t GetFirstDevice() const { return m_path.empty() ? 0 : m_path.front(); }
  uint64_t GetLastDevice() const { return m_path.empty() ? 0 : m_path.back(); }
  // The second device (the next hop); 0 when the path has fewer than two.
  uint64_t GetNextDevice() const;
  void Dump() const {}

  uint64_t GetFromDevice() const { return m_from; }
  uint64_t GetToDevice() const { return m_to; }

  uint64_t m_from = 0;
  uint64_t m_to = 0;
  std::list<uint64_t> m_path;
};

}  // namespace utils
}  // namespace zolm
