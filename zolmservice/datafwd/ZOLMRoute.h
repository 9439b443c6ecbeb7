// Routing of one per-node service: the route topology, the topology builder
// and the router table that delivers packets to local destinations. Shortest
// paths are not built yet; the router table is.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeDB;
class CZOLMLinkManager;

class CZOLMRouteTopology {
 public:
  explicit CZOLMRouteTopology(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMRouteTopology() = default;
  int Init() { return CYM_OK; }
  CZOLMService* GetService() const { return m_service; }
  // Drops every stored path (none are stored until paths are built).
  void ClearPaths() {}

 private:
  CZOLMService* m_service;
};

class CZOLMBuildTopology {
 public:
  CZOLMBuildTopology() = default;
  virtual ~CZOLMBuildTopology() = default;
  // Keeps the tables the builder reads; CYM_OK.
  int Init(CZOLMNodeDB* nodeDB, CZOLMLinkManager* links, CZOLMRouteTopology* topology) {
    m_nodeDB = nodeDB;
    m_links = links;
    m_topology = topology;
    return CYM_OK;
  }
  // Rebuilds every shortest path: not built yet, says so on the trace.
  // Each request is counted.
  void BuildTop();
  uint64_t GetBuildRequests() const { return m_buildRequests; }

 private:
  CZOLMNodeDB* m_nodeDB = nullptr;
  CZOLMLinkManager* m_links = nullptr;
  CZOLMRouteTopology* m_topology = nullptr;
  uint64_t m_buildRequests = 0;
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

// Router items by destination; the items are not owned.
class CZOLMRouterManager {
 public:
  explicit CZOLMRouterManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMRouterManager() = default;
  CZOLMRouterManager(const CZOLMRouterManager&) = delete;
  CZOLMRouterManager& operator=(const CZOLMRouterManager&) = delete;

  int Init() { return CYM_OK; }
  // CYM_ERROR_FAILURE when the key is present (the existing item stays), else CYM_OK.
  int AddItem(RouteLocationKey& key, CZOLMRouterItem* item);
  // CYM_ERROR_FAILURE when the key is absent, else CYM_OK.
  int RemoveItem(RouteLocationKey& key);
  // The item of that destination, or null.
  CZOLMRouterItem* GetItem(const RouteLocationKey& key) const;
  size_t GetSize() const { return m_items.size(); }

 private:
  CZOLMService* m_service;
  std::unordered_map<RouteLocationKey, CZOLMRouterItem*, RouteLocationKeyHash> m_items;
};

}  // namespace zolmservice
}  // namespace zolm
