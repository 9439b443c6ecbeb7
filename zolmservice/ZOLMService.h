// The per-node service: one per node that the service serves, named by its
// datacenter, cluster and node id. It creates and holds the node's routing,
// topology and data-plane objects and its node zone. The cluster creates it
// on demand and keeps it under its node id.
#pragma once

#include <cstdint>
#include <memory>

#include "ZOLMZolt.h"
#include "datafwd/ZOLMApplication.h"
#include "datafwd/ZOLMDataFwd.h"
#include "datafwd/ZOLMLink.h"
#include "datafwd/ZOLMZoneHierarchy.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMDatacenter;
class CZOLMCluster;
class CZOLMNodeDB;
class CZOLMRouterManager;
class CZOLMPacketHandler;
class CZOLMRouteTopology;
class CZOLMBuildTopology;
class CZOLMNeighborManager;
class CZOLMSessionManager;
class CZOLMNodeZone;
class IZOLMNodeAcceptor;

class IZOLMService : public virtual IYMReferenceControl {
 public:
  virtual int Init() = 0;
  virtual int RegisterFwdOp(IZOLMDataFwd* op) = 0;
  virtual int UnRegisterFwdOp(IZOLMDataFwd* op) = 0;
  virtual IZOLMDataFwd* GetFwdOp(const CYMString& name) = 0;
  virtual int RegisterNodServiceType(IZOLMNodeAcceptor* acceptor) = 0;
  virtual int UnRegisterNodServiceType(IZOLMNodeAcceptor* acceptor) = 0;
  virtual IZOLMNodeAcceptor* GetNodeService(const CYMString& name) = 0;
  virtual uint32_t GetNodeId() const = 0;
};

// Single-thread reference count: every reference change comes from the
// service's main thread.
class CZOLMService : public IZOLMService, public utils::IZOLTSink, public CYMReferenceControlSingleThread {
 public:
  CZOLMService(CZOLMDatacenter* datacenter, CZOLMCluster* cluster, uint32_t nodeId);
  ~CZOLMService() override;
  CZOLMService(const CZOLMService&) = delete;
  CZOLMService& operator=(const CZOLMService&) = delete;

  // Creates the node's objects in their start order and the node zone last.
  // CYM_OK, or CYM_ERROR_FAILURE when an object cannot be created (those made before stay).
  // The zone's own start-up result is not consulted.
  int Init() override;
  // CYM_ERROR_FAILURE without a forwarding table, else the table's result.
  int RegisterFwdOp(IZOLMDataFwd* op) override;
  int UnRegisterFwdOp(IZOLMDataFwd* op) override;
  // Null without a forwarding table.
  IZOLMDataFwd* GetFwdOp(const CYMString& name) override;
  int RegisterNodServiceType(IZOLMNodeAcceptor* acceptor) override;
  int UnRegisterNodServiceType(IZOLMNodeAcceptor* acceptor) override;
  IZOLMNodeAcceptor* GetNodeService(const CYMString& name) override;
  uint32_t GetNodeId() const override { return m_nodeId; }

  // No per-node service is bound to inter-thread messaging; these do nothing.
  void OnZOLTInit(void* cookie) override;
  void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) override;
  void OnZOLTUnInit() override;

  // Replication hooks: handed to the node zone when it exists.
  void SyncAddLink(const CZOLMLink& link);
  void SyncRemoveLink(const CZOLMLink& link);
  void SyncUpdateLink(const CZOLMLink& link);
  void SyncAddNode(const utils::CZOLMNode& node, bool sync);
  void SyncRemoveNode(const utils::CZOLMNode& node, bool sync);
  void SyncUpdateNode(const utils::CZOLMNode& node, bool sync);

  // Every application server of the zone registers its processes'
  // applications again.
  void ReRegisterLocalApps();
  // Tells every attached process of every application the node knows.
  void SyncLocalAppsToAllApps();

  CZOLMDatacenter* GetDatacenter() const { return m_datacenter; }
  CZOLMCluster* GetCluster() const { return m_cluster; }
  bool IsDiscoveryOpen() const { return m_discoveryGate; }
  CZOLMNodeService& GetNodeServiceObject() { return m_nodeService; }
  CZOLMNodeDB* GetNodeDB() const { return m_nodeDB.get(); }
  CZOLMLinkManager* GetLinkManager() const { return m_linkManager.get(); }
  CZOLMLinkLocalManager* GetLinkLocalManager() const { return m_linkLocalManager.get(); }
  CZOLMRouterManager* GetRouterManager() const { return m_routerManager.get(); }
  CZOLMPacketHandler* GetPacketHandler() const { return m_packetHandler.get(); }
  CZOLMRouteTopology* GetRouteTopology() const { return m_routeTopology.get(); }
  CZOLMBuildTopology* GetBuildTopology() const { return m_buildTopology.get(); }
  CZOLMNeighborManager* GetNeighborManager() const { return m_neighborManager.get(); }
  CZOLMSessionManager* GetSessionManager() const { return m_sessionManager.get(); }
  CZOLMGlobalAppManager& GetGlobalAppManager() { return m_globalAppManager; }
  CZOLMLocalAppManager& GetLocalAppManager() { return m_localAppManager; }
  CZOLMDataFwdChannelManager& GetDataFwdChannelManager() { return m_dataFwdChannelManager; }
  CZOLMFlowManager& GetFlowManager() { return m_flowManager; }
  CZOLMP2PService& GetP2PService() { return m_p2pService; }
  CZOLMDataFwdTable* GetDataFwdTable() const { return m_dataFwdTable.get(); }
  CZOLMNodeZone* GetNodeZone() const { return m_nodeZone.get(); }

 private:
  CZOLMDatacenter* m_datacenter;
  CZOLMCluster* m_cluster;
  uint32_t m_nodeId;
  // Read by multicast discovery; nothing opens it.
  bool m_discoveryGate = false;
  CZOLMNodeService m_nodeService;
  std::unique_ptr<CZOLMNodeDB> m_nodeDB;
  std::unique_ptr<CZOLMLinkManager> m_linkManager;
  std::unique_ptr<CZOLMLinkLocalManager> m_linkLocalManager;
  std::unique_ptr<CZOLMRouterManager> m_routerManager;
  std::unique_ptr<CZOLMPacketHandler> m_packetHandler;
  std::unique_ptr<CZOLMRouteTopology> m_routeTopology;
  std::unique_ptr<CZOLMBuildTopology> m_buildTopology;
  std::unique_ptr<CZOLMNeighborManager> m_neighborManager;
  std::unique_ptr<CZOLMSessionManager> m_sessionManager;
  CZOLMGlobalAppManager m_globalAppManager;
  CZOLMLocalAppManager m_localAppManager;
  CZOLMDataFwdChannelManager m_dataFwdChannelManager;
  CZOLMFlowManager m_flowManager;
  CZOLMP2PService m_p2pService;
  std::unique_ptr<CZOLMDataFwdTable> m_dataFwdTable;
  std::unique_ptr<CZOLMNodeZone> m_nodeZone;
};

// The class the cluster instantiates.
class CZOLMServiceImp : public CZOLMService {
 public:
  CZOLMServiceImp(CZOLMDatacenter* datacenter, CZOLMCluster* cluster, uint32_t nodeId)
      : CZOLMService(datacenter, cluster, nodeId) {}
  ~CZOLMServiceImp() override;
};

}  // namespace zolmservice
}  // namespace zolm
