/*
 * Creates, finds and tears down the clusters of a datacenter and the node services of a cluster,
 * and passes node-level requests on to whatever the node's zone holds. A lookup goes down one
 * level at a time and gives null as soon as a level is missing. Datacenter-wide lists are built by
 * asking each cluster, which in turn asks its services. The two maps hold the counted references,
 * while the pointers handed out by the getters and lists are borrowed and last only as long as
 * someone holds a reference. A cluster server has to be added for a listen address before channels
 * can be created on it.
 */
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"

#include <algorithm>
#include <new>

#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMNodeAcceptor.h"
#include "zolmservice/net/ZOLMTransport.h"
#include "zolmservice/net/ZOLMTransportManager.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// Datacenter.

CZOLMDatacenter::CZOLMDatacenter(uint32_t id) : m_id(id), m_nodeDB(this), m_linkManager(this) {
  m_clusters.max_load_factor(1.0f);
  // Allocates the first index slots. If that fails, the table still works by key, and the next
  // AddNode tries again because UpdateIndex allocates whenever the index is null.
  m_nodeDB.Init();
}

// Clearing here, and not leaving it to member destruction, means the clusters go while the node
// table, the link manager and an already emptied map are still alive.
CZOLMDatacenter::~CZOLMDatacenter() { Clear(); }

int CZOLMDatacenter::CreateCluster(CYMAutoPtr<IZOLMCluster>& out, uint32_t clusterId) {
  // The cluster gets this datacenter as a plain back pointer. A counted one would form a cycle
  // with the map entry, and neither object would ever be released.
  CZOLMCluster* cluster = new (std::nothrow) CZOLMCluster(m_id, clusterId, this);
  if (!cluster) return CYM_ERROR_FAILURE;
  // The map takes its reference first and `out` then takes its own, so the cluster stays alive for
  // the caller even if the entry is later destroyed or replaced.
  m_clusters[clusterId] = cluster;
  out = cluster;
  return CYM_OK;
}

CZOLMCluster* CZOLMDatacenter::CreateAndGetCluster(uint32_t clusterId) {
  if (CZOLMCluster* found = GetCluster(clusterId)) return found;
  // Holds the only reference until the cluster is stored. When Init fails, the early return
  // therefore frees the cluster and the map is left as it was.
  CYMAutoPtr<CZOLMCluster> cluster(new (std::nothrow) CZOLMCluster(m_id, clusterId, this));
  if (!cluster || cluster->Init() != CYM_OK) return nullptr;
  m_clusters[clusterId] = cluster;
  // The raw pointer stays valid after the local holder goes, because the map entry has its own
  // reference by now.
  return cluster.Get();
}

int CZOLMDatacenter::AddCluster(uint32_t clusterId, CZOLMCluster* cluster) {
  // Unlike CreateCluster, this refuses to replace an entry. With cluster 7 stored, a second
  // AddCluster(7, ...) fails and the first cluster stays. The id serves only as the key and is not
  // compared with the cluster's own id.
  if (!cluster || m_clusters.count(clusterId)) return CYM_ERROR_FAILURE;
  m_clusters[clusterId] = cluster;
  return CYM_OK;
}

CZOLMCluster* CZOLMDatacenter::GetCluster(uint32_t clusterId) const {
  // Uses find, since operator[] would insert a null entry for an unknown id. The list methods
  // dereference entries without a check, so null must never be stored; the code that adds clusters
  // tests for it first.
  auto it = m_clusters.find(clusterId);
  return it == m_clusters.end() ? nullptr : it->second.Get();
}

int CZOLMDatacenter::FindCluster(uint32_t clusterId, CZOLMCluster*& out) const {
  // `out` is overwritten on failure too: it becomes null and does not keep its earlier value.
  out = GetCluster(clusterId);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

CZOLMNodeDB* CZOLMDatacenter::GetNodeDB(uint32_t clusterId, uint32_t nodeId) const {
  // Walks cluster, service, zone and then node DB. Null can mean that any of these is missing, and
  // the caller can't tell which.
  CZOLMCluster* cluster = GetCluster(clusterId);
  CZOLMNodeZone* zone = cluster ? cluster->GetNodeZone(nodeId) : nullptr;
  return zone ? zone->m_nodeDB : nullptr;
}

void CZOLMDatacenter::StartCheckTimer() {
  for (const auto& entry : m_clusters) entry.second->StartCheckTimer();
}

void CZOLMDatacenter::GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const {
  for (const auto& entry : m_clusters) entry.second->GetClusterMgrList(out);
}

// Pointers obtained earlier from GetCluster or the list methods are not counted. They dangle after
// this call if the map held the last reference.
int CZOLMDatacenter::DestroyCluster(uint32_t clusterId) {
  auto it = m_clusters.find(clusterId);
  if (it == m_clusters.end()) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CZOLMCluster> keep = std::move(it->second);  // released after the erase
  m_clusters.erase(it);
  return CYM_OK;
}

void CZOLMDatacenter::Clear() {
  std::unordered_map<uint32_t, CYMAutoPtr<CZOLMCluster>> clusters;
  // The member map is empty before the first cluster is released. Anything that looks up a cluster
  // during the teardown finds nothing, and does not meet a map that is half destroyed.
  clusters.swap(m_clusters);
}

void CZOLMDatacenter::GetClusterList(std::list<CZOLMCluster*>& out) const {
  // The order is that of an unordered map: not sorted by id, and it may change when an insertion
  // rehashes the map.
  for (const auto& entry : m_clusters) out.push_back(entry.second.Get());
}

void CZOLMDatacenter::GetServiceList(std::list<CZOLMService*>& out) const {
  for (const auto& entry : m_clusters) entry.second->GetServiceList(out);
}

void CZOLMDatacenter::GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const {
  for (const auto& entry : m_clusters) entry.second->GetNodeZoneList(out);
}

void CZOLMDatacenter::GetAppServerList(std::list<CZOLMServer*>& out) const {
  for (const auto& entry : m_clusters) entry.second->GetAppServerList(out);
}

void CZOLMDatacenter::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  for (const auto& entry : m_clusters) entry.second->GetAllEndpointList(out);
}

// Cluster.

CZOLMCluster::CZOLMCluster(uint32_t datacenterId, uint32_t clusterId, CZOLMDatacenter* datacenter)
    : m_datacenterId(datacenterId),
      m_clusterId(clusterId),
      m_datacenter(datacenter),
      m_nodeDB(this),
      m_linkManager(this) {
  m_services.max_load_factor(1.0f);
  m_nodeDB.Init();
}

CZOLMCluster::~CZOLMCluster() { CleanUp(); }

CZOLMService* CZOLMCluster::NewService(uint32_t nodeId) {
  // Both CreateZOLMService and CreatAndGetService obtain their object here, so an override changes
  // both. The caller has to put the result into a counted pointer, or nothing will free it.
  return new (std::nothrow) CZOLMServiceImp(m_datacenter, this, nodeId);
}

int CZOLMCluster::CreateZOLMService(CYMAutoPtr<IZOLMService>& out, uint32_t nodeId) {
  CZOLMService* service = NewService(nodeId);
  if (!service) return CYM_ERROR_FAILURE;
  // Replaces whatever was stored under this node id. The earlier service is freed at this point
  // unless someone else holds a reference, so borrowed pointers to it or its zone must not be used
  // afterwards.
  m_services[nodeId] = service;
  out = service;
  return CYM_OK;
}

CZOLMService* CZOLMCluster::GetZOLMService(uint32_t nodeId) const {
  auto it = m_services.find(nodeId);
  return it == m_services.end() ? nullptr : it->second.Get();
}

CZOLMService* CZOLMCluster::CreatAndGetService(uint32_t nodeId) {
  if (CZOLMService* found = GetZOLMService(nodeId)) return found;
  CYMAutoPtr<CZOLMService> service(NewService(nodeId));
  // A service whose start-up failed goes again (its zone with it) and is
  // not kept: the next call tries anew.
  if (!service || service->Init() != CYM_OK) return nullptr;
  m_services[nodeId] = service;
  return service.Get();
}

CZOLMService* CZOLMCluster::CreateNodeService(uint32_t nodeId) {
  CYMAutoPtr<IZOLMService> out;
  if (CreateZOLMService(out, nodeId) != CYM_OK) return nullptr;
  // Looks the service up again because `out` only has the interface type. The reference in `out`
  // ends with this method and the map's reference keeps the service alive.
  return GetZOLMService(nodeId);
}

int CZOLMCluster::FindNodeZone(uint32_t nodeId, CZOLMNodeZone*& out) const {
  out = GetNodeZone(nodeId);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMCluster::GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const {
  for (const auto& entry : m_services) entry.second->GetNodeServiceObject().GetClusterMgrList(out);
}

int CZOLMCluster::DestroyService(uint32_t nodeId) {
  auto it = m_services.find(nodeId);
  if (it == m_services.end()) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CZOLMService> keep = std::move(it->second);  // released after the erase
  m_services.erase(it);
  return CYM_OK;
}

void CZOLMCluster::CleanUp() {
  std::unordered_map<uint32_t, CYMAutoPtr<CZOLMService>> services;
  // Same order as in CZOLMDatacenter::Clear: the services are released from the local map, when
  // m_services is already empty and lookups by node id give null.
  services.swap(m_services);
}

CZOLMNodeZone* CZOLMCluster::GetNodeZone(uint32_t nodeId) const {
  // An unknown node id and a service that has no zone both give null.
  CZOLMService* service = GetZOLMService(nodeId);
  return service ? service->GetNodeZone() : nullptr;
}

void CZOLMCluster::GetServiceList(std::list<CZOLMService*>& out) const {
  for (const auto& entry : m_services) out.push_back(entry.second.Get());
}

void CZOLMCluster::GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const {
  for (const auto& entry : m_services) {
    if (CZOLMNodeZone* zone = entry.second->GetNodeZone()) out.push_back(zone);
  }
}

void CZOLMCluster::GetAppServerList(std::list<CZOLMServer*>& out) const {
  for (const auto& entry : m_services) {
    CZOLMNodeZone* zone = entry.second->GetNodeZone();
    // Nodes without a zone or without an application-server set add nothing, so the list can be
    // shorter than the number of services.
    if (zone && zone->GetAppServer()) zone->GetAppServer()->GetAllServer(out);
  }
}

void CZOLMCluster::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  for (const auto& entry : m_services) entry.second->GetNodeServiceObject().GetAllEndpointList(out);
}

// Node service.

CZOLMAppServer* CZOLMNodeService::GetAppServerSet() const {
  // Looked up afresh on each call and not cached, so the methods below follow the zone when it
  // appears or goes away later.
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  return zone ? zone->GetAppServer() : nullptr;
}

int CZOLMNodeService::RegisterNodServiceType(IZOLMNodeAcceptor* acceptor) {
  // Duplicates are judged by pointer, not by name: two different acceptors with the same name can
  // both be registered.
  if (!acceptor || std::find(m_types.begin(), m_types.end(), acceptor) != m_types.end()) return CYM_ERROR_FAILURE;
  m_types.push_back(acceptor);
  return CYM_OK;
}

int CZOLMNodeService::UnRegisterNodServiceType(IZOLMNodeAcceptor* acceptor) {
  // Removing an acceptor that is not in the list has no effect and still returns CYM_OK. The list
  // holds plain pointers, so an acceptor must be unregistered before it is destroyed, or
  // GetNodeService would read freed memory.
  m_types.remove(acceptor);
  return CYM_OK;
}

IZOLMNodeAcceptor* CZOLMNodeService::GetNodeService(const CYMString& name) const {
  // The list is in registration order, so of two acceptors with the same name the one registered
  // first is returned.
  for (IZOLMNodeAcceptor* acceptor : m_types) {
    if (acceptor->GetName() == name) return acceptor;
  }
  return nullptr;
}

void CZOLMNodeService::GetServiceList(std::list<IZOLMNodeAcceptor*>& out) const {
  out.insert(out.end(), m_types.begin(), m_types.end());
}

void CZOLMNodeService::RegisterApps() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->RegisterApps();
}

void CZOLMNodeService::SendAddAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  if (CZOLMAppServer* set = GetAppServerSet()) set->SendAddAppToOther(except, app);
}

void CZOLMNodeService::SendUpdateAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  if (CZOLMAppServer* set = GetAppServerSet()) set->SendUpdateAppToOther(except, app);
}

void CZOLMNodeService::SendRemoveAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  if (CZOLMAppServer* set = GetAppServerSet()) set->SendRemoveAppToOther(except, app);
}

void CZOLMNodeService::ShutdownAllAppChannel() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->ShutdownAllAppChannel();
}

void CZOLMNodeService::ShutdownAllAppServer() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->ShutdownAllAppServer();
}

void CZOLMNodeService::ShutdownAllProcess() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->ShutdownAllProcess();
}

void CZOLMNodeService::GetPIDList(std::list<int>& out) const {
  if (CZOLMAppServer* set = GetAppServerSet()) set->GetPIDList(out);
}

bool CZOLMNodeService::IsAllShutdown() const {
  CZOLMAppServer* set = GetAppServerSet();
  // A node with no application-server set has nothing left to stop and counts as shut down.
  // Returning false would keep a caller that waits for all nodes waiting forever.
  return set ? set->IsAllShutdown() : true;
}

void CZOLMNodeService::BootEnd() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->BootEnd();
}

void CZOLMNodeService::GetServerList(std::list<CZOLMServer*>& out) const {
  if (CZOLMAppServer* set = GetAppServerSet()) set->GetServerList(out);
}

void CZOLMNodeService::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  if (CZOLMAppServer* set = GetAppServerSet()) set->GetAllEndpointList(out);
}

CZOLMServerEndpoint* CZOLMNodeService::GetEPByJno(uint16_t jno) const {
  CZOLMAppServer* set = GetAppServerSet();
  return set ? set->GetEPByJno(jno) : nullptr;
}

int CZOLMNodeService::SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length) {
  CZOLMAppServer* set = GetAppServerSet();
  // CYM_ERROR_FAILURE is returned when there is no set; otherwise the set's own result is passed
  // through.
  return set ? set->SendToAllLib(type, argument, data, length) : CYM_ERROR_FAILURE;
}

void CZOLMNodeService::DestroyAppServer(CZOLMServer* server) {
  CZOLMAppServer* set = GetAppServerSet();
  if (!set || !server) return;
  // Removal comes first, while the pointer is still good. Callers should treat the server as gone
  // once this method returns.
  set->RemoveServer(server);
  set->DestroyServer(server);
}

void CZOLMNodeService::ClearAppServer() {
  if (CZOLMAppServer* set = GetAppServerSet()) set->CleanUp();
}

void CZOLMNodeService::ShutdownPeerChannel() {
  std::list<CZOLMClusterManager*> managers;
  // Works on a local copy of the manager list, so the loop does not depend on the zone's own
  // container while the managers shut their channels.
  GetClusterMgrList(managers);
  for (CZOLMClusterManager* manager : managers) manager->ShutdownPeerChannel();
}

void CZOLMNodeService::ShutdownClusterServer() {
  std::list<CZOLMClusterManager*> managers;
  GetClusterMgrList(managers);
  // Cleans up each manager but does not ask the zone to destroy it, which is what
  // RemoveClusterServer does.
  for (CZOLMClusterManager* manager : managers) manager->CleanUp();
}

void CZOLMNodeService::ShutdownAcceptor() {
  CZOLMNodeZone* zone = GetZone();
  if (zone && zone->GetAcceptorManager()) zone->GetAcceptorManager()->ClearAll();
}
void CZOLMNodeService::ShutdownConnector() {
  CZOLMNodeZone* zone = GetZone();
  if (zone && zone->GetConnectorManager()) zone->GetConnectorManager()->ClearAll();
}
void CZOLMNodeService::ShutdownTransport() {
  CZOLMNodeZone* zone = GetZone();
  if (zone && zone->GetTransportManager()) zone->GetTransportManager()->ClearAll();
}
void CZOLMNodeService::GetConnectorManagerList(std::list<CZOLMConnectorManager*>& out) const {
  CZOLMNodeZone* zone = GetZone();
  if (zone && zone->GetConnectorManager()) out.push_back(zone->GetConnectorManager());
}
void CZOLMNodeService::GetConnectorList(std::list<IZOLMNodeConnector*>& out) const {
  CZOLMNodeZone* zone = GetZone();
  if (!zone || !zone->GetConnectorManager()) return;
  // A list of CZOLMConnector pointers can't be passed as a list of interface pointers, so the
  // connectors are collected here and converted one by one.
  std::list<CZOLMConnector*> connectors;
  zone->GetConnectorManager()->GetConnectorList(connectors);
  for (CZOLMConnector* connector : connectors) out.push_back(connector);
}
void CZOLMNodeService::GetAcceptorList(std::list<IZOLMNodeAcceptor*>& out) const {
  CZOLMNodeZone* zone = GetZone();
  if (!zone || !zone->GetAcceptorManager()) return;
  // These are the acceptors of the zone's acceptor manager. They are separate from m_types, which
  // GetServiceList returns. The local list is needed for the conversion to the interface type.
  std::list<CZOLMAcceptor*> acceptors;
  zone->GetAcceptorManager()->GetAcceptorList(acceptors);
  for (CZOLMAcceptor* acceptor : acceptors) out.push_back(acceptor);
}

CZOLMNodeZone* CZOLMNodeService::GetZone() const { return m_service ? m_service->GetNodeZone() : nullptr; }

int CZOLMNodeService::AddClusterServer(CYMInetAddr& listen, const CZOLMNodeAddress& localNode,
                                       const CYMString& hostName, const CYMString& protocol,
                                       const CYMString& authType) {
  CZOLMNodeZone* zone = GetZone();
  // Uses the zone's manager for this listen address and has one made if there is none yet.
  CZOLMClusterManager* manager = zone ? zone->GetAndCreateClusterManager(listen) : nullptr;
  if (!manager) return CYM_ERROR_FAILURE;
  if (manager->StartListen(listen, localNode, hostName, protocol, authType) != CYM_OK) return CYM_ERROR_FAILURE;
  // Done only after StartListen has succeeded, so a failed listen does not change the zone's local
  // node address from here.
  zone->UpdateLocalNodeIPAddress(listen, true);
  return CYM_OK;
}

int CZOLMNodeService::RemoveClusterServer(CYMInetAddr& listen, const CZOLMNodeAddress& /*localNode*/) {
  // Without a zone there is nothing to remove, and the call still reports CYM_OK.
  if (CZOLMNodeZone* zone = GetZone()) zone->DestroyClusterManager(listen);
  return CYM_OK;
}

int CZOLMNodeService::ClusterChannelCreate(const CYMInetAddr& listen, const CYMInetAddr& peer,
                                           const CZOLMNodeAddress& /*localNode*/, const CZOLMNodeAddress& peerNode,
                                           const CYMString& user, const CYMString& password,
                                           const CYMString& authType) {
  CZOLMNodeZone* zone = GetZone();
  // Only looks the manager up and never creates one. AddClusterServer must have been called for
  // the same listen address before, otherwise the call fails.
  CZOLMClusterManager* manager = zone ? zone->GetClusterManager(listen) : nullptr;
  if (!manager) return CYM_ERROR_FAILURE;
  return manager->ClusterChannelCreate(peer, peerNode, user, password, authType);
}

int CZOLMNodeService::ClusterChannelDestroy(CZOLMTransport* channel) {
  // The channel's sink leads back to its manager. A null channel, or one whose sink is not a
  // cluster manager, is left alone and the call still returns CYM_OK.
  if (auto* manager = channel ? dynamic_cast<CZOLMClusterManager*>(channel->GetSink()) : nullptr) {
    manager->RemoveChannel(channel);
  }
  return CYM_OK;
}

int CZOLMNodeService::ClusterChannelDestroy(const CYMInetAddr& listen, const CYMInetAddr& peer) {
  std::list<CZOLMClusterManager*> managers;
  GetClusterMgrList(managers);
  for (CZOLMClusterManager* manager : managers) {
    // Every manager with this listen address is asked, as the loop does not stop at the first
    // match. If none matches, the result is CYM_OK all the same.
    if (manager->GetListenAddress() == listen) manager->ClusterChannelDestroy(peer);
  }
  return CYM_OK;
}

void CZOLMNodeService::GetClusterMgrList(std::list<CZOLMClusterManager*>& out) const {
  if (CZOLMNodeZone* zone = GetZone()) zone->GetClusterManagerList(out);
}

CZOLMClusterManager* CZOLMNodeService::FindClusterManager(const CYMInetAddr& listen) const {
  CZOLMNodeZone* zone = GetZone();
  return zone ? zone->GetClusterManager(listen) : nullptr;
}

CZOLMTransport* CZOLMNodeService::FindPeerChannel(const CYMInetAddr& peer) const {
  std::list<CZOLMClusterManager*> managers;
  GetClusterMgrList(managers);
  for (CZOLMClusterManager* manager : managers) {
    // Managers are asked in the order the zone lists them, and the first one that finds a channel
    // ends the search.
    if (CZOLMTransport* channel = manager->FindPeerChannel(peer)) return channel;
  }
  return nullptr;
}

CZOLMTransport* CZOLMNodeService::FindPeerChannel(const CZOLMNodeAddress& node) const {
  CZOLMNodeZone* zone = GetZone();
  return zone ? zone->FindPeerChannel(node) : nullptr;
}

// The cluster id comes before the datacenter id here, the reverse of the CZOLMCluster constructor.
// All three are uint32_t, so a swapped call compiles without complaint. Node 3 of cluster 2 in
// datacenter 1 is passed as (2, 1, 3).
CZOLMTransport* CZOLMNodeService::FindPeerChannel(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) const {
  CZOLMNodeZone* zone = GetZone();
  return zone ? zone->FindPeerChannel(clusterId, datacenterId, nodeId) : nullptr;
}

bool CZOLMNodeService::IsInNodeService(const CZOLMNodeAddress& node) const {
  CZOLMNodeZone* zone = GetZone();
  // All three ids must match, because node ids are only unique within a cluster. For a zone with
  // datacenter 1, cluster 2 and node 3, an address with datacenter 1, cluster 4 and node 3 gives
  // false.
  return zone && zone->m_clusterid == node.GetClusterId() && zone->m_datacenterid == node.GetDataCenterId() &&
         zone->m_nodeid == node.GetNodeId();
}

void CZOLMNodeService::StartCheckTimer() {
  if (CZOLMNodeZone* zone = GetZone()) zone->StartCheckTimer();
}

void CZOLMNodeService::ShutdownDiscovery() {
  CZOLMNodeZone* zone = GetZone();
  if (zone && zone->GetNodeDiscovery()) zone->GetNodeDiscovery()->ShutdownDiscovery();
}

void CZOLMNodeService::GetDiscoveryList(std::list<CDiscoveryHandler*>& out) const {
  CZOLMNodeZone* zone = GetZone();
  // When the zone or its discovery is missing, `out` is left untouched, so the caller should pass
  // in an empty list if it wants only this node's handlers.
  if (zone && zone->GetNodeDiscovery()) zone->GetNodeDiscovery()->GetDiscoveryList(out);
}

}  // namespace zolmservice
}  // namespace zolm
