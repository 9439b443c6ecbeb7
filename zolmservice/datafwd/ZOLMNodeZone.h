// The node zone of a per-node service: the node towards the outside. It
// owns the application servers, multicast discovery, the zone keepalive,
// the send-anywhere sender and the data service; it records, per peer node,
// the one peer channel connected to it; and it is the fan-out point of
// every change of the replicated view (nodes, links, applications) to the
// attached processes and the peer channels. Also the process-wide table of
// local nodes, one per initialised zone.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeService;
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
class CZOLMConnectorManager;
class CZOLMAcceptorManager;
class CZOLMTransportManager;
class IZOLMNodeConnector;
class CZOLMLink;
class CZOLMDataService;
class CZOLMLocalNodeManager;

// The key of a peer-channel record: cluster id, datacenter id, node id.
struct ClusterKeyStu {
  uint32_t clusterid = 0;
  uint32_t datacenterid = 0;
  uint32_t nodeid = 0;

  ClusterKeyStu() = default;
  ClusterKeyStu(uint32_t cluster, uint32_t datacenter, uint32_t node)
      : clusterid(cluster), datacenterid(datacenter), nodeid(node) {}
  explicit ClusterKeyStu(const utils::CZOLMNodeAddress& a)
      : clusterid(a.GetClusterId()), datacenterid(a.GetDataCenterId()), nodeid(a.GetNodeId()) {}
  bool operator==(const ClusterKeyStu& o) const {
    return clusterid == o.clusterid && datacenterid == o.datacenterid && nodeid == o.nodeid;
  }
};
static_assert(sizeof(ClusterKeyStu) == 12, "the peer-channel key is hashed as 12 bytes");

struct ZOLMClusterKeyHash {
  size_t operator()(const ClusterKeyStu& key) const { return static_cast<uint32_t>(hash_bytes(&key, sizeof(key), 0)); }
};

// Transport types of the second peer-channel family.
enum ZOLMTransportType : uint32_t { ZOLM_TRANSPORT_NONE = 0, ZOLM_TRANSPORT_TCP = 1, ZOLM_TRANSPORT_UDP = 2 };

class CZOLMNodeZone {
 public:
  typedef std::unordered_map<ClusterKeyStu, CZOLMTransport*, ZOLMClusterKeyHash> ChannelMap;

  // Copies the service's parts (node service, tables, routing) it reads.
  CZOLMNodeZone(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId, CZOLMService* service);
  virtual ~CZOLMNodeZone();
  CZOLMNodeZone(const CZOLMNodeZone&) = delete;
  CZOLMNodeZone& operator=(const CZOLMNodeZone&) = delete;

  // Creates discovery, the application servers, the keepalive, the
  // send-anywhere sender and the data service, then registers the own node
  // with the local node manager and the node DB (announced, marked local).
  // CYM_ERROR_FAILURE with a trace line when a part cannot be made or the data
  // service does not start; parts made before stay. A second call on an
  // initialised zone does nothing.
  int Init();
  bool IsInitialized() const { return m_initialized; }
  // Removes the own node (announced) and drops the zone's parts.
  void Clear();

  // Writes the zone's cluster, datacenter and node ids into `out`; CYM_OK.
  int GetNodeAddress(utils::CZOLMNodeAddress& out) const;
  // The own node: the zone's ids, jno, service number and tno 0, no IP
  // addresses, the data service's listen and public addresses. CYM_OK.
  int GetLocalNode(utils::CZOLMNode& out) const;

  // Fan-outs: the attached processes are told; unless `localOnly`, so is
  // every peer channel ready for sync. Links go to the channels only.
  void SyncAddNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncUpdateNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncRemoveNode(const utils::CZOLMNode& node, bool localOnly);
  void SyncAddApp(const utils::CZOLMApp& app, bool localOnly);
  void SyncUpdateApp(const utils::CZOLMApp& app, bool localOnly);
  void SyncRemoveApp(const utils::CZOLMApp& app, bool localOnly);
  void SyncAddLink(const CZOLMLink& link);
  void SyncUpdateLink(const CZOLMLink& link);
  void SyncRemoveLink(const CZOLMLink& link);
  // Flooding: every channel but `from` (SendPduToOther: ready or not;
  // the others: ready for sync only) sends the bytes unchanged.
  void SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  void SendNodePduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  void SendLinkPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  void SendAppPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from);
  // Whether a channel but `from` is ready for sync: one the three above
  // would send to.
  bool HasOtherChannelForSync(const CZOLMTransport* from) const;

  // Peer channels, one per peer node. Add: CYM_ERROR_FAILURE when that node has one
  // recorded. Remove by channel: forgets the record only when it holds
  // that channel (CYM_ERROR_FAILURE otherwise).
  int AddPeerChannel(CZOLMTransport* channel);
  int AddPeerChannel(const utils::CZOLMNodeAddress& node, CZOLMTransport* channel);
  int RemovePeerChannel(CZOLMTransport* channel);
  int RemovePeerChannel(const utils::CZOLMNodeAddress& node);
  CZOLMTransport* FindPeerChannel(const utils::CZOLMNodeAddress& node) const;
  CZOLMTransport* FindPeerChannel(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) const;
  void GetAllTransportList(std::list<CZOLMTransport*>& out) const;
  void GetPeerChannelList(std::list<CZOLMTransport*>& out) const;

  // Cluster managers, one per listen address, owned by the zone.
  CZOLMClusterManager* GetAndCreateClusterManager(const CYMInetAddr& listen);
  CZOLMClusterManager* GetClusterManager(const CYMInetAddr& listen) const;
  int DestroyClusterManager(const CYMInetAddr& listen);
  void CleanUpClusterManager();
  void GetClusterManagerList(std::list<CZOLMClusterManager*>& out) const;
  void GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const { GetClusterManagerList(out); }
  void StartCheckTimer();
  void StopAllDiscovery();
  // Connectors come with the peer transports.
  IZOLMNodeConnector* GetAndCreateConnector(ZOLMTransportType type, const CYMInetAddr& local,
                                            const CYMInetAddr& peer);
  int DestroyAndRemoveConnector(const CYMInetAddr& local, const CYMInetAddr& peer);

  // The own node's addresses; nothing without a local node item.
  void UpdateLocalNodeIPAddress(const CYMInetAddr& address, bool sync);
  void UpdateLocalNodeDataAddr(const CYMInetAddr& address, bool sync);
  void UpdateLocalNodeDataPublicAddr(const CYMInetAddr& address, bool send);
  void CreateLocalToDestP2PTrySession(const utils::CZOLMNode&) {}
  void DestroyLocalToDestP2PTrySession(const utils::CZOLMNode&) {}
  void UpdateLocalToDestP2PTrySession(const utils::CZOLMNode&) {}

  void CmdPrint(const ZOLMLinePrinter& print) const;

  CZOLMService* GetService() const { return m_service; }
  // The acceptor and connector channels, and their connectors and acceptors.
  CZOLMTransportManager* GetTransportManager() const { return m_transportManager.get(); }
  CZOLMConnectorManager* GetConnectorManager() const { return m_connectorManager.get(); }
  CZOLMAcceptorManager* GetAcceptorManager() const { return m_acceptorManager.get(); }
  CZOLMAppServer* GetAppServer() const { return m_appServers.get(); }
  CZOLMNodeDiscovery* GetNodeDiscovery() const { return m_discovery.get(); }
  CZOLMNodeZoneKeepAlive* GetZoneKeepAlive() const { return m_keepAlive.get(); }
  CZOLMNodeSendAnywhere* GetSendAnywhere() const { return m_sendAnywhere.get(); }
  CZOLMDataService* GetDataService() const { return m_dataService.get(); }
  CZOLMNodeAnywhereHandler& GetAnywhereHandler() { return m_anywhereHandler; }
  CZOLMLocalNodeItem* GetLocalNodeItem() const { return m_localNodeItem; }
  uint32_t GetKeepAlivePeriod() const { return m_keepAliveMs; }
  // The node keepalive period (ms) the zone's keepalive starts with.
  void SetKeepAlivePeriod(uint32_t ms);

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

  // Calls `send` on every recorded channel but `from`, ready ones only
  // when `readyOnly`.
  void ForEachChannel(CZOLMTransport* from, bool readyOnly, const std::function<void(CZOLMTransport*)>& send);

 protected:
  // The zone's data service; null when it cannot be allocated.
  virtual CZOLMDataService* CreateDataService();
  // The process's local node manager (the service singleton's).
  virtual CZOLMLocalNodeManager* GetLocalNodeManager();

 private:
  bool m_initialized = false;
  CZOLMService* m_service;
  std::unique_ptr<CZOLMAppServer> m_appServers;
  std::unique_ptr<CZOLMNodeDiscovery> m_discovery;
  std::unique_ptr<CZOLMNodeZoneKeepAlive> m_keepAlive;
  std::unique_ptr<CZOLMNodeSendAnywhere> m_sendAnywhere;
  uint32_t m_keepAliveMs = 4000;
  ChannelMap m_peerChannels;
  std::list<CZOLMClusterManager*> m_clusterManagers;
  CZOLMLocalNodeItem* m_localNodeItem = nullptr;
  CZOLMLocalNodeManager* m_localNodes = nullptr;
  std::unique_ptr<CZOLMDataService> m_dataService;
  CZOLMNodeAnywhereHandler m_anywhereHandler;
  std::unique_ptr<CZOLMTransportManager> m_transportManager;
  std::unique_ptr<CZOLMConnectorManager> m_connectorManager;
  std::unique_ptr<CZOLMAcceptorManager> m_acceptorManager;
};

// The local nodes of this process, one per initialised zone.
class CZOLMLocalNodeManager {
 public:
  typedef std::unordered_map<NodeLocationKey, CZOLMLocalNodeItem*, NodeLocationKeyHashFun> ItemMap;

  CZOLMLocalNodeManager();
  virtual ~CZOLMLocalNodeManager();
  CZOLMLocalNodeManager(const CZOLMLocalNodeManager&) = delete;
  CZOLMLocalNodeManager& operator=(const CZOLMLocalNodeManager&) = delete;

  int Init() { return CYM_OK; }
  // Null / CYM_ERROR_FAILURE when the node is present.
  CZOLMLocalNodeItem* AddNode2(utils::CZOLMNode& node);
  int AddNode(utils::CZOLMNode& node);
  // Merges into a present item, adds an absent node.
  int UpdateNode(utils::CZOLMNode& node);
  // CYM_ERROR_FAILURE when absent.
  int RemoveNode(utils::CZOLMNode& node);
  void CleanUp();
  CZOLMLocalNodeItem* GetNodeItem(const utils::CZOLMNodeAddress& address);
  CZOLMLocalNodeItem* GetNodeItem(const utils::CZOLMNode& node);
  CZOLMLocalNodeItem* GetNodeByKey(const NodeLocationKey& key);
  void DumpNodes(const std::function<void(CZOLMLocalNodeItem*)>& visit);
  void GetNodesList(std::list<utils::CZOLMNode>& out);
  void Dump();
  int GetNodeByLogicAddress(utils::CZOLMAddress& address, utils::CZOLMNode& out);
  int GetNodeByPeerIp(const CYMInetAddr& address, utils::CZOLMNode& out);
  int GetNodeAddress(utils::CZOLMAddress& out, const NodeLocationKey& key);
  void UpdateDataService(const CYMInetAddr& address);
  size_t GetNodesSize();

 private:
  CZOLMLocalNodeItem* AddLocked(const NodeLocationKey& key, const utils::CZOLMNode& node);

  ItemMap m_items;
  CYMMutexThread m_lock;
};

}  // namespace zolmservice
}  // namespace zolm
