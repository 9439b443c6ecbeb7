// The node zone of a per-node service: the node towards the outside, with
// its application servers and multicast discovery (the cluster managers,
// peer channels, keepalive, send-anywhere path and data service join as
// they are built), and the process-wide table of local nodes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeService;
class CZOLMNodeDB;
class CZOLMLinkManager;
class CZOLMLinkLocalManager;
class CZOLMRouterManager;
class CZOLMPacketHandler;
class CZOLMRouteTopology;
class CZOLMBuildTopology;
class CZOLMAppServer;
class CZOLMNodeDiscovery;
class CZOLMTransport;
class CZOLMClusterManager;
class CZOLMLink;

class CZOLMNodeZone {
 public:
  // Copies the service's parts (node service, tables, routing) it reads.
  CZOLMNodeZone(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId, CZOLMService* service);
  virtual ~CZOLMNodeZone();
  CZOLMNodeZone(const CZOLMNodeZone&) = delete;
  CZOLMNodeZone& operator=(const CZOLMNodeZone&) = delete;

  // Creates the discovery and the application-server set, then the
  // keepalive, send-anywhere path and data service. 0 once initialised;
  // CYM_ERROR_FAILURE with a trace line when a part cannot be started (the keepalive,
  // send-anywhere path and data service are not built yet, so for now the
  // zone stays uninitialised with its discovery and servers in place). A
  // second call on an initialised zone does nothing.
  int Init();
  bool IsInitialized() const { return m_initialized; }
  // Cleans the application-server set up and drops the zone's parts.
  void Clear();

  // Writes the zone's cluster, datacenter and node ids into `out`; CYM_OK.
  int GetNodeAddress(utils::CZOLMNodeAddress& out) const;
  // The zone's local node record: its node address with jno, service
  // number and tno 0 and no addresses (the data addresses come with the
  // data service). CYM_OK.
  int GetLocalNode(utils::CZOLMNode& out) const;
  // Every peer channel of the zone and its cluster managers: none until
  // peer channels and cluster managers exist.
  void GetAllTransportList(std::list<CZOLMTransport*>& out) const;
  void GetClusterManagerList(std::list<CZOLMClusterManager*>& out) const;
  void StopAllDiscovery();

  // Change hooks: the attached processes are told through the application
  // servers; peers are told by the peer channels once those exist.
  void SyncAddNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncUpdateNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncRemoveNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncAddLink(const CZOLMLink& link);
  void SyncUpdateLink(const CZOLMLink& link);
  void SyncRemoveLink(const CZOLMLink& link);
  void SyncAddApp(const utils::CZOLMApp& app, bool localOnly);
  void SyncUpdateApp(const utils::CZOLMApp& app, bool localOnly);
  void SyncRemoveApp(const utils::CZOLMApp& app, bool localOnly);
  void UpdateLocalNodeDataAddr(const CYMInetAddr& address, bool send);

  CZOLMService* GetService() const { return m_service; }
  CZOLMAppServer* GetAppServer() const { return m_appServers.get(); }
  CZOLMNodeDiscovery* GetNodeDiscovery() const { return m_discovery.get(); }
  uint32_t GetKeepAlivePeriod() const { return m_keepAliveMs; }
  // The node keepalive period (ms) the zone's keepalive starts with.
  void SetKeepAlivePeriod(uint32_t ms) { m_keepAliveMs = ms; }

  // Read by the process endpoint and by multicast discovery.
  uint32_t m_datacenterid;
  uint32_t m_clusterid;
  uint32_t m_nodeid;
  CZOLMNodeService* m_nodeService;
  CZOLMNodeDB* m_nodeDB;
  CZOLMLinkManager* m_linkManager;
  CZOLMLinkLocalManager* m_linkLocalManager;
  CZOLMRouterManager* m_routerManager;
  CZOLMPacketHandler* m_packetHandler;
  CZOLMRouteTopology* m_routeTopology;
  CZOLMBuildTopology* m_buildTopology;

 private:
  bool m_initialized = false;
  CZOLMService* m_service;
  std::unique_ptr<CZOLMAppServer> m_appServers;
  std::unique_ptr<CZOLMNodeDiscovery> m_discovery;
  uint32_t m_keepAliveMs = 4000;
};

// The local nodes of this process, one per initialised zone. Nodes are
// entered by the zones once their start-up is complete.
class CZOLMLocalNodeManager {
 public:
  CZOLMLocalNodeManager();
  virtual ~CZOLMLocalNodeManager() = default;
  CZOLMLocalNodeManager(const CZOLMLocalNodeManager&) = delete;
  CZOLMLocalNodeManager& operator=(const CZOLMLocalNodeManager&) = delete;

  int Init() { return CYM_OK; }
  size_t GetNodesSize() const { return 0; }
};

}  // namespace zolmservice
}  // namespace zolm
