// The levels below the service singleton: datacenters hold clusters by id,
// clusters hold per-node services by node id; each per-node service has one
// node zone and one node service, the facade through which the rest of the
// service reaches that zone's servers, channels and discovery.
//
// Datacenters and clusters are reference counted with the single-thread
// policy: they live on the service's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>

#include "ZOLMAddress.h"
#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"

namespace zolm {
namespace zolmservice {

class CZOLMCluster;
class CZOLMService;
class IZOLMService;
class CZOLMNodeZone;
class CZOLMServer;
class CZOLMServerEndpoint;
class CZOLMAppServer;
class CDiscoveryHandler;
class IZOLMNodeAcceptor;
class CZOLMClusterManager;
class CZOLMConnectorManager;
class CZOLMTransport;
class IZOLMNodeConnector;
class CZOLMDatacenter;

// The key of the cluster-level node table: datacenter id, cluster id.
struct ClusterNodeLocationKey {
  uint32_t datacenterid = 0;
  uint32_t clusterid = 0;
  ClusterNodeLocationKey() = default;
  ClusterNodeLocationKey(uint32_t datacenter, uint32_t cluster) : datacenterid(datacenter), clusterid(cluster) {}
  bool operator==(const ClusterNodeLocationKey& o) const {
    return datacenterid == o.datacenterid && clusterid == o.clusterid;
  }
};
static_assert(sizeof(ClusterNodeLocationKey) == 8, "the cluster node key is hashed as 8 bytes");

struct ClusterNodeLocationKeyHashFun {
  size_t operator()(const ClusterNodeLocationKey& key) const {
    return static_cast<uint32_t>(hash_bytes(&key, sizeof(key), 0));
  }
};

struct ZOLMDCNodeKeyOf {
  typedef uint32_t Key;
  typedef std::hash<uint32_t> Hash;
  static Key Of(const utils::CZOLMAddress& a) { return a.GetDataCenterId(); }
};

struct ZOLMClusterNodeKeyOf {
  typedef ClusterNodeLocationKey Key;
  typedef ClusterNodeLocationKeyHashFun Hash;
  static Key Of(const utils::CZOLMAddress& a) { return Key(a.GetDataCenterId(), a.GetClusterId()); }
};

// The datacenter-level and cluster-level node tables: one item per key,
// with the dense index of the node DB; no lock, no announcement, no expiry.
template <class Owner, class KeyOf>
class CZOLMLevelNodeDB {
 public:
  typedef typename KeyOf::Key Key;
  typedef std::unordered_map<Key, CZOLMNodeItem*, typename KeyOf::Hash> ItemMap;

  explicit CZOLMLevelNodeDB(Owner* owner) : m_owner(owner) {}
  ~CZOLMLevelNodeDB() {
    for (auto& entry : m_items) delete entry.second;
  }
  CZOLMLevelNodeDB(const CZOLMLevelNodeDB&) = delete;
  CZOLMLevelNodeDB& operator=(const CZOLMLevelNodeDB&) = delete;

  // 128 empty slots; CYM_ERROR_FAILURE when they cannot be allocated.
  int Init() {
    m_index.reset(new (std::nothrow) CZOLMNodeItem*[CZOLMNodeDB::kIndexStep]());
    if (!m_index) return CYM_ERROR_FAILURE;
    m_capacity = CZOLMNodeDB::kIndexStep;
    return CYM_OK;
  }
  // CYM_ERROR_FAILURE when the key is present or no item can be made.
  int AddNode(utils::CZOLMNode& node) {
    CZOLMNodeItem* item = new (std::nothrow) CZOLMNodeItem(nullptr, node, false);
    if (!item) return CYM_ERROR_FAILURE;
    if (!m_items.emplace(KeyOf::Of(node), item).second) {
      delete item;
      return CYM_ERROR_FAILURE;
    }
    UpdateIndex();
    return CYM_OK;
  }
  // CYM_ERROR_NAME_NOT_FOUND when absent.
  int UpdateNode(utils::CZOLMNode& node) {
    auto it = m_items.find(KeyOf::Of(node));
    if (it == m_items.end()) return CYM_ERROR_NAME_NOT_FOUND;
    it->second->UpdateNode(node);
    return CYM_OK;
  }
  int RemoveNode(utils::CZOLMNode& node) {
    auto it = m_items.find(KeyOf::Of(node));
    if (it == m_items.end()) return CYM_ERROR_NAME_NOT_FOUND;
    delete it->second;
    m_items.erase(it);
    UpdateIndex();
    return CYM_OK;
  }
  CZOLMNodeItem* GetNodeByKey(const Key& key) const {
    auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second;
  }
  CZOLMNodeItem* GetNodeByIndex(unsigned long long id) const {
    return (m_index && id < m_count && id < m_capacity) ? m_index[id] : nullptr;
  }
  void UpdateIndex() {
    m_count = static_cast<uint32_t>(m_items.size());
    if (!m_index || m_capacity < m_count) {
      m_index.reset();
      uint32_t capacity = m_capacity;
      while (capacity < m_count || capacity == 0) capacity += CZOLMNodeDB::kIndexStep;
      m_index.reset(new (std::nothrow) CZOLMNodeItem*[capacity]());
      m_capacity = m_index ? capacity : 0;
      if (!m_index) return;
    }
    for (uint32_t slot = 0; slot < m_capacity; ++slot) m_index[slot] = nullptr;
    uint64_t id = 0;
    for (auto& entry : m_items) {
      entry.second->SetIndex(id);
      m_index[id++] = entry.second;
    }
  }
  void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& visit) const {
    for (const auto& entry : m_items) visit(entry.second->GetNode());
  }
  void GetNodesList(std::list<utils::CZOLMNode>& out) const {
    for (const auto& entry : m_items) out.push_back(entry.second->GetNode());
  }
  size_t GetNodesSize() const { return m_items.size(); }
  void Dump() const {
    for (const auto& entry : m_items) ZOLMDumpNodeLines(entry.second->GetNode());
  }
  int GetNodeByLogicAddress(utils::CZOLMAddress& address, utils::CZOLMNode& out) const {
    CZOLMNodeItem* item = GetNodeByKey(KeyOf::Of(address));
    if (!item) return CYM_ERROR_NAME_NOT_FOUND;
    out = item->GetNode();
    return CYM_OK;
  }
  int GetNodeByPeerIp(const CYMInetAddr& address, utils::CZOLMNode& out) const {
    const CYMString ip = address.GetIpDisplayName();
    for (const auto& entry : m_items) {
      if (entry.second->GetNode().GetIpAddr().GetIpDisplayName() == ip) {
        out = entry.second->GetNode();
        return CYM_OK;
      }
    }
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  int GetNodeAddress(utils::CZOLMAddress& out, const Key& key) const {
    CZOLMNodeItem* item = GetNodeByKey(key);
    if (!item) return CYM_ERROR_NAME_NOT_FOUND;
    out = item->GetNode();
    return CYM_OK;
  }
  uint32_t GetCapacity() const { return m_capacity; }
  Owner* GetOwner() const { return m_owner; }

 private:
  Owner* m_owner;
  ItemMap m_items;
  std::unique_ptr<CZOLMNodeItem*[]> m_index;
  uint32_t m_capacity = 0;
  uint32_t m_count = 0;
};

class CZOLMDCNodeDB : public CZOLMLevelNodeDB<CZOLMDatacenter, ZOLMDCNodeKeyOf> {
 public:
  using CZOLMLevelNodeDB::CZOLMLevelNodeDB;
};

class CZOLMClusterNodeDB : public CZOLMLevelNodeDB<CZOLMCluster, ZOLMClusterNodeKeyOf> {
 public:
  using CZOLMLevelNodeDB::CZOLMLevelNodeDB;
};

class IZOLMCluster : public virtual IYMReferenceControl {
 public:
  // A new per-node service (not initialised) stored under `nodeId`,
  // replacing any earlier one. CYM_OK, or CYM_ERROR_FAILURE when it cannot be allocated.
  virtual int CreateZOLMService(CYMAutoPtr<IZOLMService>& out, uint32_t nodeId) = 0;
  virtual uint32_t GetClusterId() const = 0;
};

class IZOLMDatacenter : public virtual IYMReferenceControl {
 public:
  // A new cluster (not initialised) stored under `clusterId`, replacing any
  // earlier one. CYM_OK, or CYM_ERROR_FAILURE when it cannot be allocated.
  virtual int CreateCluster(CYMAutoPtr<IZOLMCluster>& out, uint32_t clusterId) = 0;
  virtual uint32_t GetDataCenterId() const = 0;
};

class CZOLMDatacenter : public IZOLMDatacenter, public CYMReferenceControlSingleThread {
 public:
  explicit CZOLMDatacenter(uint32_t id);
  ~CZOLMDatacenter() override;

  int Init() { return CYM_OK; }
  int CreateCluster(CYMAutoPtr<IZOLMCluster>& out, uint32_t clusterId) override;
  uint32_t GetDataCenterId() const override { return m_id; }

  // Find or create (and initialise); null when it cannot be made.
  CZOLMCluster* CreateAndGetCluster(uint32_t clusterId);
  // CYM_ERROR_FAILURE when the id is taken, else stores it (one reference) and CYM_OK.
  int AddCluster(uint32_t clusterId, CZOLMCluster* cluster);
  CZOLMCluster* GetCluster(uint32_t clusterId) const;
  // CYM_OK and the cluster, or CYM_ERROR_FAILURE.
  int FindCluster(uint32_t clusterId, CZOLMCluster*& out) const;
  // Erases the entry, releasing the cluster: CYM_OK, or CYM_ERROR_FAILURE when absent.
  int DestroyCluster(uint32_t clusterId);
  void Clear();
  // The node DB of that node's per-node service; null when a level is absent.
  CZOLMNodeDB* GetNodeDB(uint32_t clusterId, uint32_t nodeId) const;
  void StartCheckTimer();
  CZOLMDCNodeDB& GetDCNodeDB() { return m_nodeDB; }
  CZOLMDCLinkManager& GetDCLinkManager() { return m_linkManager; }

  // Each appends, cluster after cluster in map order.
  void GetClusterList(std::list<CZOLMCluster*>& out) const;
  void GetServiceList(std::list<CZOLMService*>& out) const;
  void GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const;
  void GetAppServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;
  void GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const;

 private:
  uint32_t m_id;
  CZOLMDCNodeDB m_nodeDB;
  CZOLMDCLinkManager m_linkManager;
  std::unordered_map<uint32_t, CYMAutoPtr<CZOLMCluster>> m_clusters;
};

class CZOLMCluster : public IZOLMCluster, public CYMReferenceControlSingleThread {
 public:
  CZOLMCluster(uint32_t datacenterId, uint32_t clusterId, CZOLMDatacenter* datacenter);
  ~CZOLMCluster() override;

  int Init() { return CYM_OK; }
  int CreateZOLMService(CYMAutoPtr<IZOLMService>& out, uint32_t nodeId) override;
  uint32_t GetClusterId() const override { return m_clusterId; }
  uint32_t GetDataCenterId() const { return m_datacenterId; }
  CZOLMDatacenter* GetDatacenter() const { return m_datacenter; }

  CZOLMService* GetZOLMService(uint32_t nodeId) const;
  // The existing per-node service, or a new CZOLMServiceImp kept (under the
  // node id) only when its Init returns CYM_OK; null otherwise.
  CZOLMService* CreatAndGetService(uint32_t nodeId);
  // A new per-node service, not initialised, stored under the node id
  // (replacing an earlier one); null when it cannot be allocated.
  CZOLMService* CreateNodeService(uint32_t nodeId);
  // Erases the entry, releasing the service: CYM_OK, or CYM_ERROR_FAILURE when absent.
  int DestroyService(uint32_t nodeId);
  void CleanUp();
  CZOLMNodeZone* GetNodeZone(uint32_t nodeId) const;
  // CYM_OK and the zone, or CYM_ERROR_FAILURE.
  int FindNodeZone(uint32_t nodeId, CZOLMNodeZone*& out) const;
  void StartCheckTimer() {}
  CZOLMClusterNodeDB& GetClusterNodeDB() { return m_nodeDB; }
  CZOLMClusterLinkManager& GetClusterLinkManager() { return m_linkManager; }

  // Each appends, service after service in map order.
  void GetServiceList(std::list<CZOLMService*>& out) const;
  void GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const;
  void GetAppServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;
  void GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const;

 protected:
  // A new per-node service, not initialised (no reference taken); null when it
  // cannot be allocated. Tests supply others.
  virtual CZOLMService* NewService(uint32_t nodeId);

 private:
  uint32_t m_datacenterId;
  uint32_t m_clusterId;
  CZOLMDatacenter* m_datacenter;
  CZOLMClusterNodeDB m_nodeDB;
  CZOLMClusterLinkManager m_linkManager;
  std::unordered_map<uint32_t, CYMAutoPtr<CZOLMService>> m_services;
};

// The node service of one per-node service. Everything about the node's
// zone goes to the service's zone and does nothing (null, false or CYM_ERROR_FAILURE
// where a result is given) while the service has none.
class CZOLMNodeService {
 public:
  explicit CZOLMNodeService(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMNodeService() = default;
  CZOLMNodeService(const CZOLMNodeService&) = delete;
  CZOLMNodeService& operator=(const CZOLMNodeService&) = delete;

  int Init() { return CYM_OK; }
  void CleanUp() {}

  // Cluster servers and channels: through the zone's cluster managers.
  int AddClusterServer(CYMInetAddr& listen, const utils::CZOLMNodeAddress& localNode, const CYMString& hostName,
                       const CYMString& protocol, const CYMString& authType);
  int RemoveClusterServer(CYMInetAddr& listen, const utils::CZOLMNodeAddress& localNode);
  int ClusterChannelCreate(const CYMInetAddr& listen, const CYMInetAddr& peer, const utils::CZOLMNodeAddress& localNode,
                           const utils::CZOLMNodeAddress& peerNode, const CYMString& user, const CYMString& password,
                           const CYMString& authType);
  int ClusterChannelDestroy(CZOLMTransport* channel);
  int ClusterChannelDestroy(const CYMInetAddr& listen, const CYMInetAddr& peer);
  void GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const;
  CZOLMClusterManager* FindClusterManager(const CYMInetAddr& listen) const;
  // The cluster channel to `peer` a cluster manager of the zone finds.
  CZOLMTransport* FindPeerChannel(const CYMInetAddr& peer) const;
  // The peer channel recorded in the zone for that node.
  CZOLMTransport* FindPeerChannel(const utils::CZOLMNodeAddress& node) const;
  CZOLMTransport* FindPeerChannel(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) const;
  // True when the ids are the zone's; false without a zone.
  bool IsInNodeService(const utils::CZOLMNodeAddress& node) const;
  void StartCheckTimer();
  void GetConnectorManagerList(std::list<CZOLMConnectorManager*>& out) const;
  void GetConnectorList(std::list<IZOLMNodeConnector*>& out) const;
  void GetAcceptorList(std::list<IZOLMNodeAcceptor*>& out) const;
  void SendAddAppToOtherTransport(CZOLMTransport*, const utils::CZOLMApp&) {}
  void SendUpdateAppToOtherTransport(CZOLMTransport*, const utils::CZOLMApp&) {}
  void SendRemoveAppToOtherTransport(CZOLMTransport*, const utils::CZOLMApp&) {}

  // Registered node service types, in registration order, not owned.
  // Register: CYM_ERROR_FAILURE when registered already (or null); Unregister: CYM_OK.
  int RegisterNodServiceType(IZOLMNodeAcceptor* acceptor);
  int UnRegisterNodServiceType(IZOLMNodeAcceptor* acceptor);
  IZOLMNodeAcceptor* GetNodeService(const CYMString& name) const;
  void GetServiceList(std::list<IZOLMNodeAcceptor*>& out) const;

  // The zone's application-server set.
  void RegisterApps();
  void SendAddAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendRemoveAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void ShutdownAllAppChannel();
  void ShutdownAllAppServer();
  void ShutdownAllProcess();
  void GetPIDList(std::list<int>& out) const;
  // True also for a node without a zone.
  bool IsAllShutdown() const;
  void BootEnd();
  void GetServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;
  CZOLMServerEndpoint* GetEPByJno(uint16_t jno) const;
  int SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length);
  void DestroyAppServer(CZOLMServer* server);
  void ClearAppServer();

  // The zone's cluster managers, discovery and peer-transport managers.
  void ShutdownPeerChannel();
  void ShutdownClusterServer();
  void ShutdownDiscovery();
  void GetDiscoveryList(std::list<CDiscoveryHandler*>& out) const;
  void ShutdownAcceptor();
  void ShutdownConnector();
  void ShutdownTransport();

 private:
  CZOLMAppServer* GetAppServerSet() const;
  CZOLMNodeZone* GetZone() const;

  CZOLMService* m_service;
  std::list<IZOLMNodeAcceptor*> m_types;
};

}  // namespace zolmservice
}  // namespace zolm
