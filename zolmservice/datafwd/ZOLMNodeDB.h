// The node database of one per-node service: every node the service knows
// in its cluster view, its own node included, with a dense index (the
// device id) for the shortest-path computation, per-node data-plane state
// and the expiry check of nodes whose zone keepalives stop.
//
// The table is reached from the service's thread and from the command
// line: every walk and every change holds the table's lock, which admits
// re-entry by its holder (a fast-build rebuild walks the table from inside
// the expiry check).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZOLMAddress.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMTransport;
class CZOLMDataService;
class CZOLMLink;
struct ZOLMExpiredNode;
struct ZOLMUnknownEndLinks;

// How many expiry checks a node that expired is kept for its return.
constexpr int kZOLMExpiredKeptChecks = 64;

// Receives one formatted piece of a command-line print.
typedef std::function<void(const CYMString& line)> ZOLMLinePrinter;

// Formats like printf and hands the text to `print`.
void ZOLMCmdPrintf(const ZOLMLinePrinter& print, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The key of a node: datacenter id, cluster id, node id.
struct NodeLocationKey {
  uint32_t datacenterid = 0;
  uint32_t clusterid = 0;
  uint32_t nodeid = 0;

  NodeLocationKey() = default;
  NodeLocationKey(uint32_t datacenter, uint32_t cluster, uint32_t node)
      : datacenterid(datacenter), clusterid(cluster), nodeid(node) {}
  explicit NodeLocationKey(const utils::CZOLMNode& node)
      : datacenterid(node.GetDataCenterId()), clusterid(node.GetClusterId()), nodeid(node.GetNodeId()) {}
  explicit NodeLocationKey(const utils::CZOLMNodeAddress& address)
      : datacenterid(address.GetDataCenterId()), clusterid(address.GetClusterId()), nodeid(address.GetNodeId()) {}

  bool operator==(const NodeLocationKey& o) const {
    return datacenterid == o.datacenterid && clusterid == o.clusterid && nodeid == o.nodeid;
  }
};
static_assert(sizeof(NodeLocationKey) == 12, "the node key is hashed as 12 bytes");

struct NodeLocationKeyHashFun {
  size_t operator()(const NodeLocationKey& key) const {
    return static_cast<uint32_t>(hash_bytes(&key, sizeof(key), 0));
  }
};

// One known node.
class CZOLMNodeItem {
 public:
  CZOLMNodeItem(CZOLMService* service, const utils::CZOLMNode& node, bool local);
  virtual ~CZOLMNodeItem() = default;
  CZOLMNodeItem(const CZOLMNodeItem&) = delete;
  CZOLMNodeItem& operator=(const CZOLMNodeItem&) = delete;

  // Copies the node value's public data address into the item's. CYM_OK.
  int Init();
  // Merges `node` into the item's node: CYM_OK when anything changed,
  // CYM_ERROR_FAILURE when nothing did.
  int UpdateNode(const utils::CZOLMNode& node);
  void SetDataAddress(const CYMInetAddr& address) { m_node.SetDataAddr(address); }
  void UpdateNodeDataAddr(const CYMInetAddr& address, bool /*send*/) { m_node.SetDataAddr(address); }
  const CYMInetAddr& GetDataAddress() const { return m_node.GetDataAddr(); }
  void UpdateNodeAddrAddr(const CYMInetAddr& address, bool /*send*/) { m_node.SetIpAddr(address); }
  // Stores a changed public data address; with `send` every known node is
  // told through the zone's anywhere handler. An unchanged one sends nothing.
  void UpdateNodeDataPublicAddr(const CYMInetAddr& address, bool send);
  const CYMInetAddr& GetPublicDataAddress() const { return m_publicDataAddr; }
  // A peer node is asked to punch towards `address` (CYM_OK); the local
  // node sends a prober request from its data server itself.
  int PunchIt(CZOLMDataService* dataService, const CYMInetAddr& address);
  CZOLMTransport* GetPeerChannel() const { return m_peerChannel; }
  void SetPeerChannel(CZOLMTransport* channel) { m_peerChannel = channel; }
  // Refresh: the refresh time becomes now, the missed checks 0.
  void UpdateNodeTimer();
  void IncreaseFails() { ++m_fails; }
  uint32_t GetFails() const { return m_fails; }
  // More than 4000 ms passed since the refresh.
  bool IsExpire(long long nowMs) const { return nowMs - m_refreshTime > 4000; }
  utils::CZOLMNodeAddress GetNodeAddr() const { return m_node.GetZOLMNodeAddr(); }
  const utils::CZOLMNode& GetNode() const { return m_node; }
  void CmdPrint(const ZOLMLinePrinter& print) const;

  bool IsLocal() const { return m_local; }
  void SetLocal(bool local) { m_local = local; }
  uint64_t GetIndex() const { return m_index; }
  void SetIndex(uint64_t index) { m_index = index; }
  int32_t GetDistance() const { return m_distance; }
  void SetDistance(int32_t distance) { m_distance = distance; }

 private:
  CZOLMService* m_service;
  utils::CZOLMNode m_node;
  int32_t m_distance = 0x7FFFFFFF;
  uint64_t m_index = 0;
  CZOLMTransport* m_peerChannel = nullptr;
  long long m_refreshTime;
  uint32_t m_fails = 0;
  bool m_local;
  CYMInetAddr m_publicDataAddr;
};

// One node of this process, kept by the local node manager.
class CZOLMLocalNodeItem {
 public:
  explicit CZOLMLocalNodeItem(const utils::CZOLMNode& node) : m_node(node) {}
  virtual ~CZOLMLocalNodeItem() = default;
  CZOLMLocalNodeItem(const CZOLMLocalNodeItem&) = delete;
  CZOLMLocalNodeItem& operator=(const CZOLMLocalNodeItem&) = delete;

  int Init();
  int UpdateNode(const utils::CZOLMNode& node);
  void SetDataAddress(const CYMInetAddr& address) { m_node.SetDataAddr(address); }
  const CYMInetAddr& GetDataAddress() const { return m_node.GetDataAddr(); }
  void UpdateNodeAddrAddr(const CYMInetAddr& address) { m_node.SetIpAddr(address); }
  void UpdateNodeDataAddr(const CYMInetAddr& address) { m_node.SetDataAddr(address); }
  // Stores a changed public data address; sends nothing.
  void UpdateNodeDataPublicAddr(const CYMInetAddr& address);
  const CYMInetAddr& GetPublicDataAddress() const { return m_publicDataAddr; }
  utils::CZOLMNodeAddress GetNodeAddr() const { return m_node.GetZOLMNodeAddr(); }
  const utils::CZOLMNode& GetNode() const { return m_node; }
  void CmdPrint(const ZOLMLinePrinter& print) const;

 private:
  utils::CZOLMNode m_node;
  CYMInetAddr m_publicDataAddr;
};

// Prints the lines shared by both item kinds, from the data address on.
void ZOLMPrintNodeLines(const ZOLMLinePrinter& print, const utils::CZOLMNode& node,
                        const CYMInetAddr& publicDataAddr, const CZOLMTransport* channel, bool withChannel);

// The six standard-output lines of a node dump.
void ZOLMDumpNodeLines(const utils::CZOLMNode& node);

// Look-ups shared by the node tables (the node DB and the local node
// manager): each copies a node out of a map of items keyed by node location.
// The caller holds the table's lock.
template <class ItemMap, class Out>
int ZOLMCopyNodeByKey(const ItemMap& items, const NodeLocationKey& key, Out& out) {
  auto it = items.find(key);
  if (it == items.end()) return CYM_ERROR_NAME_NOT_FOUND;
  out = it->second->GetNode();
  return CYM_OK;
}

template <class ItemMap>
int ZOLMCopyNodeByPeerIp(const ItemMap& items, const CYMInetAddr& address, utils::CZOLMNode& out) {
  const CYMString ip = address.GetIpDisplayName();
  for (const auto& entry : items) {
    if (entry.second->GetNode().GetIpAddr().GetIpDisplayName() == ip) {
      out = entry.second->GetNode();
      return CYM_OK;
    }
  }
  return CYM_ERROR_NAME_NOT_FOUND;
}

class CZOLMNodeDB : public CYMTimerWrapperIDSink {
 public:
  typedef std::unordered_map<NodeLocationKey, CZOLMNodeItem*, NodeLocationKeyHashFun> ItemMap;
  enum : uint32_t { kIndexStep = 128 };

  // The flag is not consulted.
  CZOLMNodeDB(CZOLMService* service, bool announce);
  ~CZOLMNodeDB() override;
  CZOLMNodeDB(const CZOLMNodeDB&) = delete;
  CZOLMNodeDB& operator=(const CZOLMNodeDB&) = delete;

  // Allocates the index table of 128 slots, fails limit 5, period 4000 ms.
  // CYM_ERROR_FAILURE when the table cannot be allocated.
  int Init();

  // The most nodes the zone holds (setting [ZOLMService] MaxZoneNodes,
  // 4096): a node beyond it, announced by a peer or added here, is refused
  // and counted; the first refusal is traced.
  void SetMaxNodes(size_t count) { m_maxNodes = count; }
  uint64_t GetRefusedNodes() const { return m_refusedNodes; }

  // Adds an unknown node (with `sync` it is announced to the processes and
  // the ready peer channels); null / CYM_ERROR_FAILURE when the node is known.
  CZOLMNodeItem* AddNode2(utils::CZOLMNode& node, bool sync);
  int AddNode(utils::CZOLMNode& node, bool sync);
  // Merges into the item, or adds an absent node (never announced); a
  // merge that changed something is announced with `sync`. CYM_OK.
  int UpdateNode(utils::CZOLMNode& node, bool sync);
  // Removes the node and its links; CYM_ERROR_FAILURE when absent.
  int RemoveNode(utils::CZOLMNode& node, bool sync);
  // Removes every node with its links, without announcement.
  void CleanUp();

  CZOLMNodeItem* GetNodeItem(const utils::CZOLMNodeAddress& address);
  CZOLMNodeItem* GetNodeItem(const utils::CZOLMNode& node);
  CZOLMNodeItem* GetNodeByKey(const NodeLocationKey& key);
  // The item with that device id, or null.
  CZOLMNodeItem* GetNodeByIndex(unsigned long long id);
  void GetDeviceList(std::list<unsigned long long>& out);
  // Every device id that GetNodeByIndex answers with the key of the node
  // held there, under one hold of the lock (the route builder's edge list).
  void GetDeviceKeys(std::vector<std::pair<NodeLocationKey, unsigned long long>>& out);
  void GetNodesList(std::list<utils::CZOLMNode>& out);
  size_t GetNodesSize();
  void DumpNodes(const std::function<void(CZOLMNodeItem*)>& visit);
  void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& visit);
  // CYM_OK with a copy, or CYM_ERROR_NAME_NOT_FOUND.
  int GetNodeByLogicAddress(utils::CZOLMAddress& address, utils::CZOLMNode& out);
  // The first node whose IP address has the IP of `address` (ports ignored).
  int GetNodeByPeerIp(const CYMInetAddr& address, utils::CZOLMNode& out);
  int GetNodeAddress(utils::CZOLMAddress& out, const NodeLocationKey& key);
  // Whether a link from a peer may be kept: at least one end is a node of
  // the table (a link between two unknown nodes is refused).
  bool MayHoldLink(const CZOLMLink& link);
  // Removes, without announcing it, every link with an end the table has
  // not held for as many checks as a silent node takes to expire (fails
  // limit + 2): a peer floods a new neighbour's links before its node, and
  // under load the node may follow a check or two later. Run by the check
  // timer. Nothing is rebuilt (the check builds once for its sweep): true
  // when a link went.
  bool RemoveLinksOfUnknownNodes();
  void UpdateNodeTimer(const utils::CZOLMNodeAddress& address);
  // Takes back, with the links and applications it had then, a node the
  // expiry check removed and nothing has added or removed since (a node cut
  // off from this one alone while its keepalives still come over a chain):
  // the processes are told, the peer channels are not. True when the node
  // was remembered and is held again.
  bool Relearn(const utils::CZOLMNodeAddress& address);
  // Every node kept for Relearn with the links it had, under the table's
  // lock. A node is kept for kZOLMExpiredKeptChecks checks after it expired.
  void DumpExpired(const std::function<void(const utils::CZOLMNode&, const std::vector<CZOLMLink>&)>& visit);
  int HandleUpdateDataPublicAddr(const utils::CZOLMNodeAddress& address, const CYMInetAddr& publicAddr, bool send);
  // Every node's data address becomes `address` where it differs.
  void UpdateDataService(const CYMInetAddr& address);

  void SetNodeFails(long long fails) { m_failsLimit = fails; }
  // 0 stops the check; other values below 1000 become 1000.
  void SetTimerFrequency(long long ms);
  long long GetTimerFrequency() const { return m_checkPeriodMs; }
  long long GetNodeFails() const { return m_failsLimit; }
  // (Re)starts the repeating check every period / 1000 whole seconds; the
  // timer's result (CYM_ERROR_FAILURE on a thread without a loop). Period 0:
  // nothing, CYM_OK.
  int StartNodeKeep();
  void StopNodeKeep() { m_checkTimer.Cancel(); }
  void DisableNodeKeep() { m_checkTimer.Cancel(); }
  bool IsNodeKeepRunning() const { return m_checkTimer.IsScheduled(); }
  // The interval (s) of the last StartNodeKeep that scheduled the check.
  long long GetCheckSeconds() const { return m_checkSeconds; }
  static long long GetCurrentTimeMs();
  void SetFastBuild(bool on) { m_fastBuild = on; }
  bool IsFastBuild() const { return m_fastBuild; }
  // Removes and returns the entry of least distance (the earliest of equal
  // ones); null for an empty vector.
  static CZOLMNodeItem* ExtractSmallest(std::vector<CZOLMNodeItem*>& items);

  void CmdPrint(const ZOLMLinePrinter& print);
  // Six lines a node on standard output.
  void Dump();

  // The expiry check.
  void OnTimer(CYMTimerWrapperID* timer) override;

  uint32_t GetCapacity() const { return m_capacity; }
  uint32_t GetCount() const { return m_count; }
  CYMMutexThread& GetLock() { return m_lock; }

 private:
  // Creates, initialises and inserts an item under the next device id (no
  // other item moves); null when it cannot be made.
  CZOLMNodeItem* InsertLocked(const NodeLocationKey& key, const utils::CZOLMNode& node);
  // Gives the item the next device id (its slot in the index table, grown
  // when full); false when the table could not grow (the item has none).
  bool IndexLocked(CZOLMNodeItem* item);
  // Frees the item's slot, moving the last slot's item into it; true when
  // that item got another device id.
  bool UnindexLocked(CZOLMNodeItem* item);
  // Paths stored under the old numbering are dropped and the routes
  // rebuilt from the link table.
  // A new node is taken into the next pending route build.
  void OnNodeAdded();
  void OnRenumbered();
  // Removes the node's links, data channels and P2P sessions and tries.
  void ForgetNode(const utils::CZOLMNode& node);
  // The same without the links.
  void ForgetNodeState(const utils::CZOLMNode& node);
  // One route build for a batch of changes: at once, or only the paths
  // dropped without a builder.
  void BuildRoutesNow();
  // Whether the zone has a peer channel to the node.
  bool HasLiveChannel(const CZOLMNodeItem* item) const;
  void RemoveLinksOf(const utils::CZOLMNode& node);
  // The expired nodes kept for Relearn, at most as many as the table holds,
  // the oldest dropped first.
  void RememberExpiredLocked(const std::shared_ptr<ZOLMExpiredNode>& expired);
  void ForgetExpiredLocked(const NodeLocationKey& key) { m_expired.erase(key); }

  CZOLMService* m_service;
  ItemMap m_items;
  size_t m_maxNodes = 4096;
  uint64_t m_refusedNodes = 0;
  std::unique_ptr<CZOLMNodeItem*[]> m_index;
  uint32_t m_capacity = 0;
  uint32_t m_count = 0;
  bool m_fastBuild = false;
  CYMMutexThread m_lock;
  CYMTimerWrapperID m_checkTimer;
  long long m_failsLimit = 5;
  long long m_checkPeriodMs = 4000;
  long long m_checkSeconds = 0;
  std::unordered_map<NodeLocationKey, std::shared_ptr<ZOLMExpiredNode>, NodeLocationKeyHashFun> m_expired;
  std::list<std::pair<NodeLocationKey, uint64_t>> m_expiredOrder;
  uint64_t m_expiredSerial = 0;
  // The links with an unknown end at the last check, with their count of
  // such checks.
  std::shared_ptr<ZOLMUnknownEndLinks> m_unknownEndLinks;
};

}  // namespace zolmservice
}  // namespace zolm
