// The listen endpoints of processes on nodes: one record per (datacenter,
// cluster, node, job number, server number) with the process and service
// numbers, the node's ids and a private and a public listen address. A
// plain in-memory table; one thread at a time uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMListenNodeKey {
 public:
  CZOLMListenNodeKey() = default;
  CZOLMListenNodeKey(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId, uint16_t jno, uint16_t serverNo)
      : m_datacenterid(datacenterId), m_clusterid(clusterId), m_nodeid(nodeId), m_jno(jno), m_serverno(serverNo) {}

  bool operator==(const CZOLMListenNodeKey& o) const {
    return m_datacenterid == o.m_datacenterid && m_clusterid == o.m_clusterid && m_nodeid == o.m_nodeid &&
           m_jno == o.m_jno && m_serverno == o.m_serverno;
  }
  bool operator!=(const CZOLMListenNodeKey& o) const { return !(*this == o); }
  void PrintObject() const {}

  uint32_t m_datacenterid = 0;
  uint32_t m_clusterid = 0;
  uint32_t m_nodeid = 0;
  uint16_t m_jno = 0;
  uint16_t m_serverno = 0;
};

// Hashes the five fields laid out as 16 bytes (three u32, two u16).
struct CZOLMListenNodeKeyHashFun {
  size_t operator()(const CZOLMListenNodeKey& key) const;
};

class CZOLMListenNodeItem {
 public:
  CZOLMListenNodeItem() = default;

  // All seven fields equal.
  bool operator==(const CZOLMListenNodeItem& o) const;
  bool operator!=(const CZOLMListenNodeItem& o) const { return !(*this == o); }

  // False when the public listen IP is "0.0.0.0"; otherwise true exactly
  // when the private and public listen IPs differ.
  bool IsPublicChannel() const;

  uint16_t GetPno() const { return m_pno; }
  uint16_t GetServiceno() const { return m_serviceno; }
  uint32_t GetClusterid() const { return m_clusterid; }
  uint32_t GetDatacenterid() const { return m_datacenterid; }
  uint32_t GetNodeId() const { return m_nodeid; }
  CYMInetAddr GetListenPrivateIP() const { return m_listenPrivateIP; }
  CYMInetAddr GetListenPublicIP() const { return m_listenPublicIP; }
  void SetPno(uint16_t v) { m_pno = v; }
  void SetServiceno(uint16_t v) { m_serviceno = v; }
  void SetClusterid(uint32_t v) { m_clusterid = v; }
  void SetDatacenterid(uint32_t v) { m_datacenterid = v; }
  void SetNodeId(uint32_t v) { m_nodeid = v; }
  void SetListenPrivateIP(const CYMInetAddr& a) { m_listenPrivateIP = a; }
  void SetListenPublicIP(const CYMInetAddr& a) { m_listenPublicIP = a; }

  // The record's key: its node ids, the process number as job number and
  // the service number as server number.
  CZOLMListenNodeKey GetKey() const { return CZOLMListenNodeKey(m_datacenterid, m_clusterid, m_nodeid, m_pno, m_serviceno); }

  uint16_t m_pno = 0;
  uint16_t m_serviceno = 0;
  uint32_t m_clusterid = 0;
  uint32_t m_datacenterid = 0;
  uint32_t m_nodeid = 0;
  CYMInetAddr m_listenPrivateIP;
  CYMInetAddr m_listenPublicIP;
};

typedef std::unordered_map<CZOLMListenNodeKey, CZOLMListenNodeItem, CZOLMListenNodeKeyHashFun> ZOLMListenNodeMap;

class CZOLMListenNodeManager {
 public:
  CZOLMListenNodeManager() = default;
  virtual ~CZOLMListenNodeManager() = default;

  // Stores a copy under the item's key, replacing a record there; 0.
  int AddListenNotify(CZOLMListenNodeItem& item);
  // CYM_OK and removed, or CYM_ERROR_FAILURE when absent.
  int RemoveListenNotify(CZOLMListenNodeKey& key);
  // CYM_OK when present, CYM_ERROR_FOUND when absent.
  int LookupListenNotify(CZOLMListenNodeKey& key);
  // CYM_OK and the record copied into `out`, or CYM_ERROR_NAME_NOT_FOUND when
  // absent.
  int FindListenNotify(CZOLMListenNodeKey& key, CZOLMListenNodeItem& out);

  ZOLMListenNodeMap GetMap() const { return m_map; }
  size_t GetSize() const { return m_map.size(); }
  void ClearMap() { m_map.clear(); }
  // Calls `fn` once per record, in the map's order, with a copy of it.
  void DumpStartListenItem(const std::function<void(const CZOLMListenNodeItem&)>& fn) const;
  // Writes the map's records, twelve labelled lines each, to standard
  // output.
  static void PrintAllMap(ZOLMListenNodeMap map);

 private:
  ZOLMListenNodeMap m_map;
};

}  // namespace utils
}  // namespace zolm
