// The local views a process-side manager keeps: the node's processes, the
// process's start parameters, the peer nodes and the pool of service ids.
// Plain tables owned by the manager and used on its thread only; no locks.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "ZOLMAddress.h"
#include "ZOLMNode.h"
#include "ZOLMProcess.h"
#include "moxbase/moxbase.h"

namespace zolm {

// The node table's key: data center, cluster and node id.
struct NodeKey {
  uint32_t datacenterid = 0;
  uint32_t clusterid = 0;
  uint32_t nodeid = 0;
  bool operator==(const NodeKey& o) const {
    return datacenterid == o.datacenterid && clusterid == o.clusterid && nodeid == o.nodeid;
  }
  bool operator!=(const NodeKey& o) const { return !(*this == o); }
  bool operator<(const NodeKey& o) const {
    if (datacenterid != o.datacenterid) return datacenterid < o.datacenterid;
    if (clusterid != o.clusterid) return clusterid < o.clusterid;
    return nodeid < o.nodeid;
  }
};

struct NodeKeyHash {
  size_t operator()(const NodeKey& key) const;
};

// The node's processes in arrival order, as the service announced them.
class CZOLMProcessManager {
 public:
  void PushBack(const utils::CZOLMProcess& process) { m_processes.push_back(process); }
  void Clear() { m_processes.clear(); }
  // Appends a copy of every entry, in order.
  void GetProcessLists(std::list<utils::CZOLMProcess>& out) const;
  void DumpProcessLists(const std::function<void(const utils::CZOLMProcess&)>& fn) const;
  // The first entry with that process number / that exact name: CYM_OK, or CYM_ERROR_FAILURE.
  int GetProcessNameByPnos(uint16_t pno, CYMString& name) const;
  int GetPnoByProcessNames(const CYMString& name, uint16_t& pno) const;
  size_t GetProcessSizes() const { return m_processes.size(); }
  // Removes every entry of p's name (`replaced` tells whether there was
  // one) and appends p.
  void HandleUpdateProcess(const utils::CZOLMProcess& p, bool& replaced);

 private:
  std::list<utils::CZOLMProcess> m_processes;
};

// Name to value; the first value given for a name stays.
class CZOLMProcessParams {
 public:
  typedef std::unordered_map<CYMString, CYMString, CYMStringHash> ParamMap;

  // CYM_OK, or CYM_ERROR_FOUND when the name is present (its value unchanged).
  int AddParam(const CYMString& name, const CYMString& value);
  // CYM_OK with the value, or CYM_ERROR_NAME_NOT_FOUND.
  int GetParams(const CYMString& name, CYMString& value) const;
  // The value, "" when absent.
  CYMString GetParam(const CYMString& name) const;
  ParamMap GetParamMap() const { return m_params; }
  size_t GetParamsSize() const { return m_params.size(); }

 private:
  ParamMap m_params;
};

// Peer nodes by key. The node-notify operations read the 160-byte
// messages 49, 50 and 51: a message shorter than that reads nothing and
// gives CYM_ERROR_FAILURE.
class CZOLMNodeManager {
 public:
  // CYM_OK when added; CYM_ERROR_FOUND when the key is present (the table unchanged).
  int AddNodeNotifyPdu(const char* msg, size_t length, uint32_t& status, utils::CZOLMNode& node);
  // CYM_OK when stored (new, or different from the stored node); CYM_ERROR_FAILURE when the
  // stored node equals it.
  int UpdateNodeNotifyPdu(const char* msg, size_t length, uint32_t& status, utils::CZOLMNode& node);
  // CYM_OK when removed; CYM_ERROR_NAME_NOT_FOUND when absent.
  int RemoveNodeNotifyPdu(const char* msg, size_t length, utils::CZOLMNode& node);

  // CYM_OK with the node, or CYM_ERROR_NAME_NOT_FOUND.
  int GetNode(const NodeKey& key, utils::CZOLMNode& node) const;
  int GetNodeByLogicAddress(const utils::CZOLMAddress& addr, utils::CZOLMNode& node) const;
  // The first node whose IP text equals `ip`'s (ports not compared).
  int GetNodeByPeerIp(const CYMInetAddr& ip, utils::CZOLMNode& node) const;
  void GetPeerNodes(std::list<utils::CZOLMNode>& out) const;
  void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& fn) const;
  size_t GetPeerNodesSize() const { return m_nodes.size(); }
  void GetNodesList(std::map<NodeKey, utils::CZOLMNode>& out) const;
  void Clear() { m_nodes.clear(); }
  void Dump() const;

  static NodeKey KeyOf(const utils::CZOLMAddress& addr);

 private:
  // Key and node of a node-notify message; false when it is too short.
  static bool ReadNotify(const char* msg, size_t length, NodeKey& key, utils::CZOLMNode& node);

  std::unordered_map<NodeKey, utils::CZOLMNode, NodeKeyHash> m_nodes;
};

// Free service ids, first in first out: 1 to 65534 after construction.
// An id that is free already is not taken back, so no id ever has two
// owners.
class CZOLMServiceIDManger {
 public:
  CZOLMServiceIDManger();
  // The oldest free id; 0 when none is left.
  uint16_t AllocServiceId();
  // CYM_OK; CYM_ERROR_FOUND when the id is free already; CYM_ERROR_INVALID_ARG for 0 (the "none" answer).
  int FreeServiceId(uint16_t id);
  size_t GetFreeSize() const { return (kLastFresh + 1 - m_nextFresh) + m_returned.size(); }

 private:
  static constexpr uint32_t kLastFresh = 65534;
  // The pool in order: the ids from m_nextFresh to 65534 that were never
  // handed out, then the ids given back, oldest first.
  uint32_t m_nextFresh = 1;
  std::deque<uint16_t> m_returned;
  std::bitset<65536> m_isReturned;
};

}  // namespace zolm
