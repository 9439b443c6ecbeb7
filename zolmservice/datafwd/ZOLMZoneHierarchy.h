// The levels below the service singleton: datacenters hold clusters by id,
// clusters hold per-node services by node id; each per-node service has one
// node zone and one node service, the facade through which the rest of the
// service reaches that zone's servers, channels and discovery.
//
// Datacenters and clusters are reference counted with the single-thread
// policy: they live on the service's main thread.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "ZOLMApp.h"
#include "moxbase/moxbase.h"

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
  // Erases the entry, releasing the cluster: CYM_OK, or CYM_ERROR_FAILURE when absent.
  int DestroyCluster(uint32_t clusterId);
  void Clear();

  // Each appends, cluster after cluster in map order.
  void GetClusterList(std::list<CZOLMCluster*>& out) const;
  void GetServiceList(std::list<CZOLMService*>& out) const;
  void GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const;
  void GetAppServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;

 private:
  uint32_t m_id;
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
  // Erases the entry, releasing the service: CYM_OK, or CYM_ERROR_FAILURE when absent.
  int DestroyService(uint32_t nodeId);
  void CleanUp();
  CZOLMNodeZone* GetNodeZone(uint32_t nodeId) const;

  // Each appends, service after service in map order.
  void GetServiceList(std::list<CZOLMService*>& out) const;
  void GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const;
  void GetAppServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;

 private:
  uint32_t m_datacenterId;
  uint32_t m_clusterId;
  CZOLMDatacenter* m_datacenter;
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

  CZOLMService* m_service;
  std::list<IZOLMNodeAcceptor*> m_types;
};

}  // namespace zolmservice
}  // namespace zolm
