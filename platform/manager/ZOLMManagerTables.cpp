/*
 * Keeps four independent in-memory tables: a process list, a name-to-value map, a peer-node map
 * and a pool of 16-bit ids. Node messages pass through one reader that yields key and node; add,
 * update and remove then differ in how they treat that key. Lookups with an output argument copy
 * the entry out and leave the argument untouched on a miss, whereas the dump calls hand out
 * references to stored entries.
 */
#include "ZOLMManagerTables.h"

#include <cstdio>

#include "ZOLMPdu.h"
#include "osal/osal.h"

namespace zolm {

using utils::CZOLMAddress;
using utils::CZOLMNode;
using utils::CZOLMProcess;

size_t NodeKeyHash::operator()(const NodeKey& key) const {
  // Data center 1, cluster 2, node 3 give 4294967296 + 131072 + 3 = 4295098371. The shifted ids
  // can overlap: cluster 1 with node 0 hashes like cluster 0 with node 65536. That costs only a
  // shared bucket, as NodeKey's equality compares the ids themselves.
  uint64_t h =
      (static_cast<uint64_t>(key.datacenterid) << 32) ^ (static_cast<uint64_t>(key.clusterid) << 16) ^ key.nodeid;
  return std::hash<uint64_t>()(h);
}

// ------------------------------------------------------------ processes

void CZOLMProcessManager::GetProcessLists(std::list<CZOLMProcess>& out) const {
  out.insert(out.end(), m_processes.begin(), m_processes.end());
}

void CZOLMProcessManager::DumpProcessLists(const std::function<void(const CZOLMProcess&)>& fn) const {
  if (!fn) return;
  // The callback must not change this list, for instance through HandleUpdateProcess, as the entry
  // being walked could be destroyed.
  for (const CZOLMProcess& p : m_processes) fn(p);
}

int CZOLMProcessManager::GetProcessNameByPnos(uint16_t pno, CYMString& name) const {
  for (const CZOLMProcess& p : m_processes) {
    if (p.GetPno() == pno) {
      name = p.GetProcessName();
      return CYM_OK;
    }
  }
  return CYM_ERROR_FAILURE;
}

int CZOLMProcessManager::GetPnoByProcessNames(const CYMString& name, uint16_t& pno) const {
  for (const CZOLMProcess& p : m_processes) {
    if (p.GetProcessName() == name) {
      pno = p.GetPno();
      return CYM_OK;
    }
  }
  return CYM_ERROR_FAILURE;
}

void CZOLMProcessManager::HandleUpdateProcess(const CZOLMProcess& p, bool& replaced) {
  const size_t before = m_processes.size();
  // `p` must not refer to an entry of this list: the removal would destroy it before it is
  // appended. An updated process moves to the end.
  m_processes.remove_if([&](const CZOLMProcess& e) { return e.GetProcessName() == p.GetProcessName(); });
  replaced = m_processes.size() != before;
  m_processes.push_back(p);
}

// ------------------------------------------------------------ parameters

int CZOLMProcessParams::AddParam(const CYMString& name, const CYMString& value) {
  return m_params.emplace(name, value).second ? CYM_OK : CYM_ERROR_FOUND;
}

int CZOLMProcessParams::GetParams(const CYMString& name, CYMString& value) const {
  auto it = m_params.find(name);
  if (it == m_params.end()) return CYM_ERROR_NAME_NOT_FOUND;
  value = it->second;
  return CYM_OK;
}

CYMString CZOLMProcessParams::GetParam(const CYMString& name) const {
  auto it = m_params.find(name);
  // A stored empty value looks the same as a missing name here; GetParams tells them apart.
  return it == m_params.end() ? CYMString() : it->second;
}

// ------------------------------------------------------------ nodes

NodeKey CZOLMNodeManager::KeyOf(const CZOLMAddress& addr) {
  NodeKey key;
  key.datacenterid = addr.GetDataCenterId();
  key.clusterid = addr.GetClusterId();
  key.nodeid = addr.GetNodeId();
  return key;
}

bool CZOLMNodeManager::ReadNotify(const char* msg, size_t length, NodeKey& key, CZOLMNode& node) {
  utils::ZOLMNodeNotifyPDU pdu;
  // A message that is too short leaves key and node untouched, and the three callers return before
  // writing their own outputs.
  if (utils::ZOLMReadPdu(msg, length, pdu) != CYM_OK) return false;
  // The first three words of the node record: cluster, data center, node.
  key.clusterid = CYMGetBE32(pdu.address.location.clusterid);
  key.datacenterid = CYMGetBE32(pdu.address.location.datacenterid);
  key.nodeid = CYMGetBE32(pdu.address.location.nodeid);
  node.FromPdu(&pdu);
  return true;
}

int CZOLMNodeManager::AddNodeNotifyPdu(const char* msg, size_t length, uint32_t& status, CZOLMNode& node) {
  NodeKey key;
  CZOLMNode read;
  if (!ReadNotify(msg, length, key, read)) return CYM_ERROR_FAILURE;
  // Filled before the table is tried, so on CYM_ERROR_FOUND the caller holds the message's node
  // while the table keeps the older one.
  node = read;
  status = read.GetStatus();
  return m_nodes.emplace(key, read).second ? CYM_OK : CYM_ERROR_FOUND;
}

int CZOLMNodeManager::UpdateNodeNotifyPdu(const char* msg, size_t length, uint32_t& status, CZOLMNode& node) {
  NodeKey key;
  CZOLMNode read;
  if (!ReadNotify(msg, length, key, read)) return CYM_ERROR_FAILURE;
  node = read;
  status = read.GetStatus();
  auto it = m_nodes.find(key);
  if (it != m_nodes.end()) {
    // An unchanged node shares its result code with a short message, but here `node` and `status`
    // have been filled.
    if (it->second == read) return CYM_ERROR_FAILURE;
    it->second = read;
  } else {
    // An update for an unknown key adds the node, so no earlier add is required.
    m_nodes.emplace(key, read);
  }
  return CYM_OK;
}

int CZOLMNodeManager::RemoveNodeNotifyPdu(const char* msg, size_t length, CZOLMNode& node) {
  NodeKey key;
  CZOLMNode read;
  if (!ReadNotify(msg, length, key, read)) return CYM_ERROR_FAILURE;
  node = read;
  // Only the key decides what is erased. The caller gets the node as the message describes it, not
  // the stored entry.
  return m_nodes.erase(key) ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CZOLMNodeManager::GetNode(const NodeKey& key, CZOLMNode& node) const {
  auto it = m_nodes.find(key);
  if (it == m_nodes.end()) return CYM_ERROR_NAME_NOT_FOUND;
  node = it->second;
  return CYM_OK;
}

int CZOLMNodeManager::GetNodeByLogicAddress(const CZOLMAddress& addr, CZOLMNode& node) const {
  // Only the three ids of the address count; its other fields play no part in the match.
  return GetNode(KeyOf(addr), node);
}

int CZOLMNodeManager::GetNodeByPeerIp(const CYMInetAddr& ip, CZOLMNode& node) const {
  const CYMString text = ip.GetIpDisplayName();
  // The map is keyed by ids, so an IP needs a full scan. When several nodes share one IP, the hash
  // map's unspecified order decides which is found.
  for (const auto& e : m_nodes) {
    if (e.second.GetIpAddr().GetIpDisplayName() == text) {
      node = e.second;
      return CYM_OK;
    }
  }
  return CYM_ERROR_NAME_NOT_FOUND;
}

void CZOLMNodeManager::GetPeerNodes(std::list<CZOLMNode>& out) const {
  for (const auto& e : m_nodes) out.push_back(e.second);
}

void CZOLMNodeManager::DumpPeerNodes(const std::function<void(const CZOLMNode&)>& fn) const {
  if (!fn) return;
  for (const auto& e : m_nodes) fn(e.second);
}

void CZOLMNodeManager::GetNodesList(std::map<NodeKey, CZOLMNode>& out) const {
  // Entries already in `out` are overwritten for the same key and kept otherwise. The result is
  // sorted by data center, cluster and node.
  for (const auto& e : m_nodes) out[e.first] = e.second;
}

void CZOLMNodeManager::Dump() const {
  for (const auto& e : m_nodes) {
    const CZOLMNode& n = e.second;
    // The ids are printed as signed numbers, so 4294967295 shows as -1.
    osal_printf(
        "CZOLMNodeManager::Dump jno = %d\nCZOLMNodeManager::Dump serviceno = %d\n"
        "CZOLMNodeManager::Dump clusterid = %d\nCZOLMNodeManager::Dump datacenterid = %d\n"
        "CZOLMNodeManager::Dump nodeid = %d\nCZOLMNodeManager::Dump status = %d\n",
        n.GetJno(), n.GetServiceNo(), static_cast<int>(n.GetClusterId()), static_cast<int>(n.GetDataCenterId()),
        static_cast<int>(n.GetNodeId()), static_cast<int>(n.GetStatus()));
  }
}

// ------------------------------------------------------------ service ids

CZOLMServiceIDManger::CZOLMServiceIDManger() = default;

uint16_t CZOLMServiceIDManger::AllocServiceId() {
  // Returned ids wait until the counter is used up: after 1, 2 and 3 are handed out and 2 is
  // freed, the next id is 4.
  if (m_nextFresh <= kLastFresh) return static_cast<uint16_t>(m_nextFresh++);
  if (m_returned.empty()) return 0;
  const uint16_t id = m_returned.front();
  m_returned.pop_front();
  // Cleared so that the new holder can free the id again; otherwise FreeServiceId would refuse it.
  m_isReturned[id] = false;
  return id;
}

int CZOLMServiceIDManger::FreeServiceId(uint16_t id) {
  if (id == 0) return CYM_ERROR_INVALID_ARG;
  // An id the counter has not reached was never handed out and is therefore free already. With
  // m_nextFresh at 4, freeing 4 is refused, freeing 2 succeeds, and freeing 2 again is refused
  // through its bit, without searching the queue.
  const bool fresh = id >= m_nextFresh && id <= kLastFresh;
  if (fresh || m_isReturned[id]) return CYM_ERROR_FOUND;
  m_isReturned[id] = true;
  m_returned.push_back(id);
  return CYM_OK;
}

}  // namespace zolm
