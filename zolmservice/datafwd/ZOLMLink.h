// Links between nodes: directed edges of the fleet's graph with a cost.
// The link table of a per-node service holds every link it knows of (the
// routes are computed over it); the local link table holds this node's own
// links, mirrors each change into the link table and re-announces them on
// a timer. The datacenter, cluster and flow tables are plain tables of the
// same shape.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZOLMNode.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

// The key of a link: source cluster, datacenter and node id, then the
// destination's. Endpoint fields and the cost are not part of it.
struct ZOLMLinkKeyItem {
  uint32_t fromClusterId = 0;
  uint32_t fromDatacenterId = 0;
  uint32_t fromNodeId = 0;
  uint32_t toClusterId = 0;
  uint32_t toDatacenterId = 0;
  uint32_t toNodeId = 0;

  ZOLMLinkKeyItem() = default;
  ZOLMLinkKeyItem(const utils::CZOLMNode& from, const utils::CZOLMNode& to)
      : fromClusterId(from.GetClusterId()),
        fromDatacenterId(from.GetDataCenterId()),
        fromNodeId(from.GetNodeId()),
        toClusterId(to.GetClusterId()),
        toDatacenterId(to.GetDataCenterId()),
        toNodeId(to.GetNodeId()) {}

  bool operator==(const ZOLMLinkKeyItem& o) const {
    return fromClusterId == o.fromClusterId && fromDatacenterId == o.fromDatacenterId && fromNodeId == o.fromNodeId &&
           toClusterId == o.toClusterId && toDatacenterId == o.toDatacenterId && toNodeId == o.toNodeId;
  }
};

struct ZOLMLinkKeyHash {
  size_t operator()(const ZOLMLinkKeyItem& key) const { return hash_bytes(&key, sizeof(key), 0); }
};

// A directed link from a first node to a second node with a cost.
class CZOLMLink {
 public:
  CZOLMLink() = default;
  CZOLMLink(const utils::CZOLMNode& first, const utils::CZOLMNode& second, uint32_t cost)
      : m_first(first), m_second(second), m_cost(cost) {}
  CZOLMLink(const CZOLMLink&) = default;
  CZOLMLink& operator=(const CZOLMLink&) = default;
  virtual ~CZOLMLink() = default;

  bool operator==(const CZOLMLink& o) const {
    return m_first == o.m_first && m_second == o.m_second && m_cost == o.m_cost;
  }
  bool operator!=(const CZOLMLink& o) const { return !(*this == o); }

  void GetKey(ZOLMLinkKeyItem& key) const { key = ZOLMLinkKeyItem(m_first, m_second); }
  // True when either end has the cluster, datacenter and node id of `node`.
  bool IsOnTheNode(const utils::CZOLMNode& node) const;
  // Takes a cost that is not 0 and differs: true; otherwise false.
  virtual bool Update(const CZOLMLink& other);
  // "from_nodeid", "to_nodeid" (the ends' address text) and "m_cost"
  // (decimal), as strings. CYM_OK.
  virtual int ToJson(Json::Value& value) const;
  virtual int FromJson(Json::Value& /*value*/) { return CYM_OK; }
  // The JSON object in styled text.
  CYMString ToString() const;
  void Print() const {}
  void CmdPrint(const ZOLMLinePrinter& print) const;

  utils::CZOLMNode m_first;
  utils::CZOLMNode m_second;
  uint32_t m_cost = 0;
};

// What the link table keeps of a link: of each end what a link is read
// for (its node address, whole as the link PDUs carry it, its jno, service
// and tno numbers and its status), and the cost. The ends' socket
// addresses are the node database's: a stored link is a fifth of the size
// of a whole one, and a cluster's table holds a link per channel end.
struct ZOLMStoredLink {
  struct End {
    utils::CZOLMNodeAddress address;
    uint16_t jno = 0;
    uint16_t serviceno = 0;
    uint16_t tno = 0;
    uint32_t status = 1;
  };
  End first;
  End second;
  uint32_t cost = 0;

  ZOLMStoredLink() = default;
  explicit ZOLMStoredLink(const CZOLMLink& link);
  CZOLMLink ToLink() const;
};

// The link table of a per-node service. Replication (through the
// service's node zone) and the rebuild of the routes (through the topology
// builder) always run outside the table's lock. A link read back carries
// what ZOLMStoredLink keeps.
class CZOLMLinkManager {
 public:
  typedef std::unordered_map<ZOLMLinkKeyItem, ZOLMStoredLink, ZOLMLinkKeyHash> LinkMap;

  explicit CZOLMLinkManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMLinkManager() = default;
  CZOLMLinkManager(const CZOLMLinkManager&) = delete;
  CZOLMLinkManager& operator=(const CZOLMLinkManager&) = delete;

  // CYM_ERROR_FAILURE when the key is stored (the stored link stays).
  int AddLink(const CZOLMLink& link, bool sync);
  // A stored link takes the new cost (changed only when it differs); a link
  // that is not stored is added and marks the table changed, without
  // replication. CYM_OK.
  int UpdateLink(const CZOLMLink& link, bool sync);
  // By key (the cost is ignored); CYM_ERROR_FAILURE when not stored.
  int RemoveLink(const CZOLMLink& link, bool sync);
  int FindLink(const utils::CZOLMNode& from, const utils::CZOLMNode& to, CZOLMLink& out);
  // The cost alone, without copying the link (the route builder asks for
  // every pair of nodes).
  int FindLinkCost(const utils::CZOLMNode& from, const utils::CZOLMNode& to, uint32_t& cost);
  // Removes every link that starts or ends at `node`; nothing replicated.
  void RemoveLinkByDevice(const utils::CZOLMNode& node);
  // Removes, in one pass, every link that starts or ends at one of `nodes`
  // and marks the table changed when one went; nothing replicated and
  // nothing rebuilt, whatever the build mode: the caller builds once for
  // the batch. The number removed; each removed link is added to `removed`
  // when given.
  size_t RemoveLinksOfDevices(const std::vector<utils::CZOLMNode>& nodes,
                              std::vector<CZOLMLink>* removed = nullptr);
  // Removes the links of these keys (stored ones), on the same terms.
  size_t RemoveLinkKeys(const std::vector<ZOLMLinkKeyItem>& keys);
  void DumpLink(const std::function<void(const ZOLMLinkKeyItem&, const CZOLMLink&)>& visit);
  void GetLinkList(std::list<CZOLMLink>& out);
  // Every link's key and cost, under one hold of the lock (the route
  // builder's edge list).
  void GetLinkCosts(std::vector<std::pair<ZOLMLinkKeyItem, uint32_t>>& out);
  // Every end of every link, once per address.
  void GetDeviceList(std::list<utils::CZOLMNode>& out);
  static void AddDeviceId(const utils::CZOLMNode& node, std::list<utils::CZOLMNode>& out);
  size_t GetMapSize();
  // Deletes every link; flags untouched, nothing rebuilt.
  void Clear();
  // Deletes every link, marks the table changed and rebuilds in fast build.
  void CleanUp();
  void SetFastBuild(bool on) { m_fastBuild = on; }
  bool IsFastBuild() const { return m_fastBuild; }
  bool IsChanged() const { return m_changed; }
  void SetChanged(bool changed) { m_changed = changed; }
  // Marks the table changed and rebuilds at once in fast build.
  void MarkChanged();
  // Each link's position, "%d\n", on standard output.
  void Dump();
  // A copy that belongs to no service (changed set, fast build off), or
  // null for an empty table.
  CZOLMLinkManager* CloneOther();
  static void DestroyClone(CZOLMLinkManager* clone) { delete clone; }
  CZOLMService* GetService() const { return m_service; }

 private:
  void Rebuild();

  CZOLMService* m_service;
  LinkMap m_links;
  std::atomic<bool> m_changed{false};
  std::atomic<bool> m_fastBuild{false};
  CYMMutexThread m_lock;
};

// This node's own links. Each change goes to the peers once (with `sync`)
// and then to the link table without replication.
class CZOLMLinkLocalManager : public CYMTimerWrapperIDSink {
 public:
  typedef std::unordered_map<ZOLMLinkKeyItem, CZOLMLink, ZOLMLinkKeyHash> LinkMap;

  explicit CZOLMLinkLocalManager(CZOLMService* service) : m_service(service) {}
  ~CZOLMLinkLocalManager() override = default;
  CZOLMLinkLocalManager(const CZOLMLinkLocalManager&) = delete;
  CZOLMLinkLocalManager& operator=(const CZOLMLinkLocalManager&) = delete;

  // CYM_ERROR_FAILURE when stored; otherwise CYM_OK whatever the link table says.
  int AddLink(const CZOLMLink& link, bool sync);
  // CYM_ERROR_FAILURE when not stored (the link table is not touched).
  int UpdateLink(const CZOLMLink& link, bool sync);
  int RemoveLink(const CZOLMLink& link, bool sync);
  int FindLink(const utils::CZOLMNode& from, const utils::CZOLMNode& to, CZOLMLink& out);
  void DumpLink(const std::function<void(const ZOLMLinkKeyItem&, const CZOLMLink&)>& visit);
  void GetLinkList(std::list<CZOLMLink>& out);
  void GetDeviceList(std::list<utils::CZOLMNode>& out);
  static void AddDeviceId(const utils::CZOLMNode& node, std::list<utils::CZOLMNode>& out) {
    CZOLMLinkManager::AddDeviceId(node, out);
  }
  size_t GetMapSize();
  void Clear();
  void CleanUp() { Clear(); }
  void Dump();

  // Re-announce period in whole seconds (5 at construction); 0 cancels the
  // timer. A running timer keeps its period until StartSync.
  void SetSyncTimer(long seconds);
  long GetSyncTimer() const { return m_periodSeconds; }
  // Schedules the repeating re-announce; a period of 0 leaves it off. The
  // timer's result.
  int StartSync();
  void StopSync() { m_timer.Cancel(); }
  bool IsSyncRunning() const { return m_timer.IsScheduled(); }
  // Re-announces every local link as an update.
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  CZOLMService* m_service;
  LinkMap m_links;
  CYMMutexThread m_lock;
  CYMTimerWrapperID m_timer;
  long m_periodSeconds = 5;
};

// Writes 0 to count - 1, "%d\n" each, on standard output.
void ZOLMDumpPositions(size_t count);

// The plain tables: no lock, no replication, no rebuild. `Key` is built
// from a record's source and destination nodes.
template <class Record, class Key, class KeyHash>
class CZOLMPlainLinkTable {
 public:
  typedef std::unordered_map<Key, Record, KeyHash> RecordMap;

  explicit CZOLMPlainLinkTable(void* owner = nullptr) : m_owner(owner) {}
  virtual ~CZOLMPlainLinkTable() = default;

  // CYM_ERROR_FAILURE for a duplicate; otherwise stored and changed set.
  int AddLink(const Record& record) {
    if (!m_records.emplace(Key(record.m_first, record.m_second), record).second) return CYM_ERROR_FAILURE;
    m_changed = true;
    return CYM_OK;
  }
  // CYM_ERROR_FAILURE when not stored; a differing cost is taken and sets changed.
  int UpdateLink(const Record& record) {
    auto it = m_records.find(Key(record.m_first, record.m_second));
    if (it == m_records.end()) return CYM_ERROR_FAILURE;
    if (it->second.m_cost != record.m_cost) {
      it->second.m_cost = record.m_cost;
      m_changed = true;
    }
    return CYM_OK;
  }
  int RemoveLink(const Record& record) {
    if (!m_records.erase(Key(record.m_first, record.m_second))) return CYM_ERROR_FAILURE;
    m_changed = true;
    return CYM_OK;
  }
  int FindLink(const utils::CZOLMNode& from, const utils::CZOLMNode& to, Record& out) const {
    auto it = m_records.find(Key(from, to));
    if (it == m_records.end()) return CYM_ERROR_FAILURE;
    out = it->second;
    return CYM_OK;
  }
  void DumpLink(const std::function<void(const Record&)>& visit) const {
    for (const auto& entry : m_records) visit(entry.second);
  }
  void GetLinkList(std::list<Record>& out) const {
    for (const auto& entry : m_records) out.push_back(entry.second);
  }
  void GetDeviceList(std::list<utils::CZOLMNode>& out) const {
    for (const auto& entry : m_records) {
      AddDeviceId(entry.second.m_first, out);
      AddDeviceId(entry.second.m_second, out);
    }
  }
  static void AddDeviceId(const utils::CZOLMNode& node, std::list<utils::CZOLMNode>& out) {
    CZOLMLinkManager::AddDeviceId(node, out);
  }
  size_t GetMapSize() const { return m_records.size(); }
  void Clear() { m_records.clear(); }
  // Each record's position, "%d\n", on standard output.
  void Dump() const { ZOLMDumpPositions(m_records.size()); }
  bool IsChanged() const { return m_changed; }
  void SetChanged(bool changed) { m_changed = changed; }

 protected:
  void* m_owner;
  RecordMap m_records;
  bool m_changed = false;
};

// Datacenter-level links, keyed by source and destination datacenter.
struct ZOLMDCLinkKeyItem {
  uint32_t fromDatacenterId = 0;
  uint32_t toDatacenterId = 0;
  ZOLMDCLinkKeyItem(const utils::CZOLMNode& from, const utils::CZOLMNode& to)
      : fromDatacenterId(from.GetDataCenterId()), toDatacenterId(to.GetDataCenterId()) {}
  bool operator==(const ZOLMDCLinkKeyItem& o) const {
    return fromDatacenterId == o.fromDatacenterId && toDatacenterId == o.toDatacenterId;
  }
};
struct ZOLMDCLinkKeyHash {
  size_t operator()(const ZOLMDCLinkKeyItem& key) const { return hash_bytes(&key, sizeof(key), 0); }
};

// Cluster-level links, keyed by source datacenter and cluster, then the
// destination's.
struct ZOLMClusterLinkKeyItem {
  uint32_t fromDatacenterId = 0;
  uint32_t fromClusterId = 0;
  uint32_t toDatacenterId = 0;
  uint32_t toClusterId = 0;
  ZOLMClusterLinkKeyItem(const utils::CZOLMNode& from, const utils::CZOLMNode& to)
      : fromDatacenterId(from.GetDataCenterId()),
        fromClusterId(from.GetClusterId()),
        toDatacenterId(to.GetDataCenterId()),
        toClusterId(to.GetClusterId()) {}
  bool operator==(const ZOLMClusterLinkKeyItem& o) const {
    return fromDatacenterId == o.fromDatacenterId && fromClusterId == o.fromClusterId &&
           toDatacenterId == o.toDatacenterId && toClusterId == o.toClusterId;
  }
};
struct ZOLMClusterLinkKeyHash {
  size_t operator()(const ZOLMClusterLinkKeyItem& key) const { return hash_bytes(&key, sizeof(key), 0); }
};

typedef ZOLMDCLinkKeyItem ZOLMFlowKeyItem;
typedef ZOLMDCLinkKeyHash ZOLMFlowKeyHash;

class CZOLMDCLink : public CZOLMLink {
 public:
  using CZOLMLink::CZOLMLink;
  CZOLMDCLink() = default;
};

// Its forms are the link's text form and update only.
class CZOLMClusterLink {
 public:
  CZOLMClusterLink() = default;
  CZOLMClusterLink(const utils::CZOLMNode& first, const utils::CZOLMNode& second, uint32_t cost)
      : m_first(first), m_second(second), m_cost(cost) {}
  virtual ~CZOLMClusterLink() = default;
  CZOLMClusterLink(const CZOLMClusterLink&) = default;
  CZOLMClusterLink& operator=(const CZOLMClusterLink&) = default;
  virtual bool Update(const CZOLMClusterLink& other);
  CYMString ToString() const { return CZOLMLink(m_first, m_second, m_cost).ToString(); }

  utils::CZOLMNode m_first;
  utils::CZOLMNode m_second;
  uint32_t m_cost = 0;
};

class CZOLMFlow : public CZOLMLink {
 public:
  using CZOLMLink::CZOLMLink;
  CZOLMFlow() = default;
};

class CZOLMFlowStats {};

class CZOLMDatacenter;
class CZOLMCluster;

class CZOLMDCLinkManager : public CZOLMPlainLinkTable<CZOLMDCLink, ZOLMDCLinkKeyItem, ZOLMDCLinkKeyHash> {
 public:
  explicit CZOLMDCLinkManager(CZOLMDatacenter* owner = nullptr) : CZOLMPlainLinkTable(owner) {}
  // A copy with changed set, or null for an empty table.
  CZOLMDCLinkManager* CloneOther() const;
  static void DestroyClone(CZOLMDCLinkManager* clone) { delete clone; }
};

class CZOLMClusterLinkManager
    : public CZOLMPlainLinkTable<CZOLMClusterLink, ZOLMClusterLinkKeyItem, ZOLMClusterLinkKeyHash> {
 public:
  explicit CZOLMClusterLinkManager(CZOLMCluster* owner = nullptr) : CZOLMPlainLinkTable(owner) {}
  CZOLMClusterLinkManager* CloneOther() const;
  static void DestroyClone(CZOLMClusterLinkManager* clone) { delete clone; }
};

class CZOLMFlowManager : public CZOLMPlainLinkTable<CZOLMFlow, ZOLMFlowKeyItem, ZOLMFlowKeyHash> {
 public:
  explicit CZOLMFlowManager(CZOLMService* service) : CZOLMPlainLinkTable(service) {}
  CZOLMService* GetService() const { return static_cast<CZOLMService*>(m_owner); }
};

}  // namespace zolmservice
}  // namespace zolm
