/*
 * Runs one node's zone: it creates the node's helpers, enters the node in the local table and the
 * node database, and passes changes on to attached processes and peers. Init has to succeed before
 * updates to the own node take effect, and Clear undoes it except for the data service. Node and
 * application changes go to the processes through the application server and to peers through
 * ForEachChannel, while link changes go to peers alone. Packets passed on for one peer use the
 * same walk but skip the channel given as `from`. The local node manager at the end is a separate
 * locked table that owns its items; the zone borrows the item of its own node from it.
 */
#include "zolmservice/datafwd/ZOLMNodeZone.h"

#include <new>
#include <vector>

#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMTransport.h"
#include "zolmservice/net/ZOLMTransportManager.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// The service's parts are fetched once, here, and no method below fetches them again, so the
// service must have created them before it makes the zone. With a null service they are all null,
// which is why later code tests them before use.
CZOLMNodeZone::CZOLMNodeZone(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId, CZOLMService* service)
    : m_datacenterid(datacenterId),
      m_clusterid(clusterId),
      m_nodeid(nodeId),
      m_nodeService(service ? &service->GetNodeServiceObject() : nullptr),
      m_nodeDB(service ? service->GetNodeDB() : nullptr),
      m_linkManager(service ? service->GetLinkManager() : nullptr),
      m_linkLocalManager(service ? service->GetLinkLocalManager() : nullptr),
      m_routerManager(service ? service->GetRouterManager() : nullptr),
      m_packetHandler(service ? service->GetPacketHandler() : nullptr),
      m_routeTopology(service ? service->GetRouteTopology() : nullptr),
      m_buildTopology(service ? service->GetBuildTopology() : nullptr),
      m_service(service),
      m_anywhereHandler(this) {
  // These managers exist from construction on, while the discovery, application server, keepalive
  // and data service wait for Init.
  m_transportManager.reset(new CZOLMTransportManager(this));
  m_connectorManager.reset(new CZOLMConnectorManager(this));
  m_acceptorManager.reset(new CZOLMAcceptorManager(this));
}

CZOLMNodeZone::~CZOLMNodeZone() {
  // Acceptors and connectors go before the channels they made, the
  // channels before the parts they report to.
  m_acceptorManager.reset();
  m_connectorManager.reset();
  m_transportManager.reset();
  // Clear leaves the data service alone, so it is still there while the own node is taken out of
  // the tables and is freed on the next line.
  Clear();
  m_dataService.reset();
  m_peerChannels.clear();
}

// Gives ownership to the caller. Null means memory ran out, which Init turns into
// CYM_ERROR_FAILURE.
CZOLMDataService* CZOLMNodeZone::CreateDataService() { return new (std::nothrow) CZOLMDataService(this); }

// Null when the process has no CZOLM instance; Init then fails, since the own node has no table to
// live in.
CZOLMLocalNodeManager* CZOLMNodeZone::GetLocalNodeManager() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetLocalNodeManager() : nullptr;
}

// Each part is created when absent, so a call after a failed one keeps what was already made and
// goes on from there. The flag is set at the very end, so a failure halfway never counts as
// initialised.
int CZOLMNodeZone::Init() {
  if (m_initialized) return CYM_OK;
  if (!m_discovery) {
    m_discovery.reset(new (std::nothrow) CZOLMNodeDiscovery(m_service, this));
    if (!m_discovery) {
      STrace("CZOLMService::StartSystem CZOLMNodeDiscovery error");
      return CYM_ERROR_FAILURE;
    }
  }
  if (!m_appServers) {
    m_appServers.reset(new (std::nothrow) CZOLMAppServer(m_service, this));
    if (!m_appServers) {
      STrace("CZOLMService::StartSystem  CZOLMAppServer error");
      return CYM_ERROR_FAILURE;
    }
    m_appServers->Init();
  }
  if (!m_keepAlive) {
    m_keepAlive.reset(new (std::nothrow) CZOLMNodeZoneKeepAlive(this));
    if (!m_keepAlive) return CYM_ERROR_FAILURE;
    // The stored period is used, so a SetKeepAlivePeriod made before Init is not lost.
    m_keepAlive->Init(m_keepAliveMs);
  }
  if (!m_sendAnywhere) {
    m_sendAnywhere.reset(new (std::nothrow) CZOLMNodeSendAnywhere(this));
    if (!m_sendAnywhere) return CYM_ERROR_FAILURE;
    // The handler is a member of the zone and is passed by address, so the sender must not outlive
    // the zone; Clear releases it.
    m_sendAnywhere->Init(&m_anywhereHandler);
  }
  if (!m_dataService) {
    m_dataService.reset(CreateDataService());
    if (!m_dataService) return CYM_ERROR_FAILURE;
  }
  // Runs also on a data service kept from an earlier Init, because Clear does not release it. It
  // comes before GetLocalNode, which copies the service's listen and public addresses into the own
  // node.
  if (m_dataService->Init() != CYM_OK) {
    STrace("CZOLMService::StartSystem data server init error");
    return CYM_ERROR_FAILURE;
  }

  CZOLMNode node;
  GetLocalNode(node);
  m_localNodes = GetLocalNodeManager();
  // AddNode2 returns null for a key already in the table, so Init fails when another zone of this
  // process has entered the same datacenter, cluster and node id. The manager owns the item; the
  // zone just keeps the pointer.
  m_localNodeItem = m_localNodes ? m_localNodes->AddNode2(node) : nullptr;
  if (!m_localNodeItem) return CYM_ERROR_FAILURE;
  if (m_nodeDB) {
    CZOLMNodeItem* item = m_nodeDB->AddNode2(node, true);
    // The own node may be known already (entered by a peer or the
    // deployment): it is this node's all the same and never expires.
    if (!item) item = m_nodeDB->GetNodeItem(node);
    // The item can still be null here, as the database refuses nodes beyond its limit.
    if (item) item->SetLocal(true);
  }
  m_initialized = true;
  return CYM_OK;
}

// Every part is tested or emptied first, so a second call, such as the destructor's after an
// explicit one, finds nothing left to do.
void CZOLMNodeZone::Clear() {
  CleanUpClusterManager();
  // The own node goes while the application servers can still tell the
  // attached processes.
  if (m_localNodeItem) {
    // A copy is needed: removing the node from the local manager deletes the item, and a reference
    // into it would dangle.
    CZOLMNode node = m_localNodeItem->GetNode();
    if (m_nodeDB) m_nodeDB->RemoveNode(node, true);
    if (m_localNodes) m_localNodes->RemoveNode(node);
    // Cleared at once because the item is gone; the UpdateLocalNode methods take null as "no own
    // node" and return.
    m_localNodeItem = nullptr;
  }
  if (m_appServers) {
    m_appServers->CleanUp();
    m_appServers.reset();
  }
  m_discovery.reset();
  m_sendAnywhere.reset();
  m_keepAlive.reset();
  // Lets a later Init build the parts again.
  m_initialized = false;
}

int CZOLMNodeZone::GetNodeAddress(CZOLMNodeAddress& out) const {
  out.SetClusterId(m_clusterid);
  out.SetDataCenterId(m_datacenterid);
  out.SetNodeId(m_nodeid);
  return CYM_OK;
}

// Builds a fresh value from the zone's ids rather than reading the stored item. The IP addresses
// start empty, and UpdateLocalNodeIPAddress fills the node's own one in later; the data addresses
// are empty too while there is no data service.
int CZOLMNodeZone::GetLocalNode(CZOLMNode& out) const {
  CZOLMNodeAddress node(m_datacenterid, m_clusterid, m_nodeid);
  out.SetZOLMNodeAddr(node);
  out.SetJno(0);
  out.SetServiceNo(0);
  out.SetTno(0);
  out.SetP2PCap(0);
  out.SetPublic(0);
  out.SetPubIpAddr(CYMInetAddr());
  out.SetIpAddr(CYMInetAddr());
  out.SetControllerIpAddr(CYMInetAddr());
  out.SetDataAddr(m_dataService ? m_dataService->GetListenAddr() : CYMInetAddr());
  out.SetPublicDataAddr(m_dataService ? m_dataService->GetPublicAddr() : CYMInetAddr());
  return CYM_OK;
}

// Fan-outs. A channel may be released by its own send (a failed carrier
// closes it and its record goes): the records are copied first.

void CZOLMNodeZone::ForEachChannel(CZOLMTransport* from, bool readyOnly,
                                   const std::function<void(CZOLMTransport*)>& send) {
  std::vector<CZOLMTransport*> channels;
  channels.reserve(m_peerChannels.size());
  // Null records are dropped here, so a null `from` excludes no channel. With channels A, B and C
  // recorded and `from` = B, the copy holds A and C.
  for (const auto& entry : m_peerChannels) {
    if (entry.second && entry.second != from) channels.push_back(entry.second);
  }
  for (CZOLMTransport* channel : channels) {
    // Readiness is asked just before each send rather than while copying, so a channel that
    // stopped being ready during an earlier send is passed over.
    if (readyOnly && !channel->IsChannelReadForSync()) continue;
    send(channel);
  }
}

// With `localOnly` the attached processes are told and the peers are not. The lambda may capture
// `node` by reference because ForEachChannel calls it before returning. The node and application
// methods that follow work the same way.
void CZOLMNodeZone::SyncAddNode(const CZOLMNode& node, bool localOnly) {
  if (m_appServers) m_appServers->SendAddNodeToAllEP(node);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendAddNode(node); });
}

void CZOLMNodeZone::SyncUpdateNode(const CZOLMNode& node, bool localOnly) {
  if (m_appServers) m_appServers->SendUpdateNodeToAllEP(node);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendUpdateNode(node); });
}

void CZOLMNodeZone::SyncRemoveNode(const CZOLMNode& node, bool localOnly) {
  if (m_appServers) m_appServers->SendRemoveNodeToAllEP(node);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendRemoveNode(node); });
}

void CZOLMNodeZone::SyncAddApp(const CZOLMApp& app, bool localOnly) {
  if (m_appServers) m_appServers->SendAddAppToAllEP(app);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendAddApp(app); });
}

void CZOLMNodeZone::SyncUpdateApp(const CZOLMApp& app, bool localOnly) {
  if (m_appServers) m_appServers->SendUpdateAppToAllEP(app);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendUpdateApp(app); });
}

void CZOLMNodeZone::SyncRemoveApp(const CZOLMApp& app, bool localOnly) {
  if (m_appServers) m_appServers->SendRemoveAppToAllEP(app);
  if (!localOnly) ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendRemoveApp(app); });
}

// Links have no process side: the application server is not involved, and peers that are not ready
// are skipped.
void CZOLMNodeZone::SyncAddLink(const CZOLMLink& link) {
  ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendAddLink(link); });
}

void CZOLMNodeZone::SyncUpdateLink(const CZOLMLink& link) {
  ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendUpdateLink(link); });
}

void CZOLMNodeZone::SyncRemoveLink(const CZOLMLink& link) {
  ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendRemoveLink(link); });
}

// Unlike the three methods below, this one passes false for `readyOnly`, so the packet also goes
// to channels that are not yet ready for sync.
void CZOLMNodeZone::SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  ForEachChannel(from, false, [&](CZOLMTransport* c) { c->SendPacket(pdu, length); });
}

// Leaving out `from` keeps a packet from going straight back to the peer it came from; null sends
// it to every ready channel.
void CZOLMNodeZone::SendNodePduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  ForEachChannel(from, true, [&](CZOLMTransport* c) { c->SendPacket(pdu, length); });
}

void CZOLMNodeZone::SendLinkPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  ForEachChannel(from, true, [&](CZOLMTransport* c) { c->SendPacket(pdu, length); });
}

void CZOLMNodeZone::SendAppPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  ForEachChannel(from, true, [&](CZOLMTransport* c) { c->SendPacket(pdu, length); });
}

// Applies the same tests as ForEachChannel with `readyOnly`, so true means that a forward made now
// has at least one receiver. With `from` as the single ready channel the answer is false.
bool CZOLMNodeZone::HasOtherChannelForSync(const CZOLMTransport* from) const {
  for (const auto& entry : m_peerChannels) {
    if (entry.second && entry.second != from && entry.second->IsChannelReadForSync()) return true;
  }
  return false;
}

// Peer channels.

int CZOLMNodeZone::AddPeerChannel(CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  // The key comes from the channel's peer node, so that node must be known before the channel is
  // added.
  return AddPeerChannel(channel->GetPeerNode().GetZOLMNodeAddr(), channel);
}

int CZOLMNodeZone::AddPeerChannel(const CZOLMNodeAddress& node, CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  // emplace never replaces a record: the first channel to a node stays and a second one gets
  // CYM_ERROR_FAILURE. The map holds plain pointers and does not own the channels.
  return m_peerChannels.emplace(ClusterKeyStu(node), channel).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMNodeZone::RemovePeerChannel(CZOLMTransport* channel) {
  osal_printf("CZOLMNodeZone::RemovePeerChannel\n");
  if (!channel) return CYM_ERROR_FAILURE;
  // The key is worked out again from the peer node, so a channel whose peer node changed after it
  // was added is not found under its old key.
  auto it = m_peerChannels.find(ClusterKeyStu(channel->GetPeerNode().GetZOLMNodeAddr()));
  // A second channel to the node was never recorded: its end leaves the
  // recorded one in place.
  if (it == m_peerChannels.end() || it->second != channel) return CYM_ERROR_FAILURE;
  m_peerChannels.erase(it);
  return CYM_OK;
}

// Removes whichever channel is recorded for the node, without the identity check of the overload
// above. The channel itself is not closed or deleted.
int CZOLMNodeZone::RemovePeerChannel(const CZOLMNodeAddress& node) {
  return m_peerChannels.erase(ClusterKeyStu(node)) ? CYM_OK : CYM_ERROR_FAILURE;
}

CZOLMTransport* CZOLMNodeZone::FindPeerChannel(const CZOLMNodeAddress& node) const {
  auto it = m_peerChannels.find(ClusterKeyStu(node));
  return it == m_peerChannels.end() ? nullptr : it->second;
}

// The order is cluster, datacenter, node, whereas the constructor takes the datacenter first. All
// three are uint32_t, so the compiler does not notice swapped arguments.
CZOLMTransport* CZOLMNodeZone::FindPeerChannel(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) const {
  auto it = m_peerChannels.find(ClusterKeyStu(clusterId, datacenterId, nodeId));
  return it == m_peerChannels.end() ? nullptr : it->second;
}

// Appends to `out` without emptying it first.
void CZOLMNodeZone::GetAllTransportList(std::list<CZOLMTransport*>& out) const {
  for (const auto& entry : m_peerChannels) {
    if (entry.second) out.push_back(entry.second);
  }
}

void CZOLMNodeZone::GetPeerChannelList(std::list<CZOLMTransport*>& out) const { GetAllTransportList(out); }

// Cluster managers and connectors.

CZOLMClusterManager* CZOLMNodeZone::GetAndCreateClusterManager(const CYMInetAddr& listen) {
  if (CZOLMClusterManager* found = GetClusterManager(listen)) return found;
  // The new manager is not told `listen` here. The caller has to set it up with that address,
  // since GetClusterManager finds it by the address it reports.
  CZOLMClusterManager* manager = new (std::nothrow) CZOLMClusterManager(m_service, this);
  if (manager) m_clusterManagers.push_back(manager);
  return manager;
}

CZOLMClusterManager* CZOLMNodeZone::GetClusterManager(const CYMInetAddr& listen) const {
  for (CZOLMClusterManager* manager : m_clusterManagers) {
    if (manager->GetListenAddress() == listen) return manager;
  }
  return nullptr;
}

int CZOLMNodeZone::DestroyClusterManager(const CYMInetAddr& listen) {
  for (auto it = m_clusterManagers.begin(); it != m_clusterManagers.end();) {
    if ((*it)->GetListenAddress() == listen) {
      CZOLMClusterManager* manager = *it;
      // The manager leaves the list before it is stopped and deleted, so a look-up made meanwhile
      // cannot return it, and erase supplies the iterator to go on with. The loop does not end at
      // the first match, and the result is CYM_OK even when nothing matched.
      it = m_clusterManagers.erase(it);
      manager->StopListen();
      delete manager;
    } else {
      ++it;
    }
  }
  return CYM_OK;
}

void CZOLMNodeZone::CleanUpClusterManager() {
  std::list<CZOLMClusterManager*> managers;
  // The member list is emptied before the first delete, so code reached from a manager's
  // destructor sees no half-deleted entries.
  managers.swap(m_clusterManagers);
  for (CZOLMClusterManager* manager : managers) delete manager;
}

void CZOLMNodeZone::GetClusterManagerList(std::list<CZOLMClusterManager*>& out) const {
  for (CZOLMClusterManager* manager : m_clusterManagers) out.push_back(manager);
}

// Starts the peer channels of each cluster manager; no timer is handled here.
void CZOLMNodeZone::StartCheckTimer() {
  for (CZOLMClusterManager* manager : m_clusterManagers) manager->StartPeerChannel();
}

void CZOLMNodeZone::StopAllDiscovery() {
  if (m_discovery) m_discovery->StopAllDiscovery();
}

IZOLMNodeConnector* CZOLMNodeZone::GetAndCreateConnector(ZOLMTransportType type, const CYMInetAddr& local,
                                                         const CYMInetAddr& peer) {
  if (!m_connectorManager) return nullptr;
  // A connector already present for this address pair is returned whatever its type; `type` counts
  // just for a new one.
  if (CZOLMConnector* present = m_connectorManager->GetConnector(local, peer)) return present;
  CZOLMConnector* connector = m_connectorManager->CreateConnector(type, local, peer);
  if (!connector) return nullptr;
  // A connector that cannot be added is released by the manager.
  if (m_connectorManager->AddConnector(connector) != CYM_OK) return nullptr;
  return connector;
}

int CZOLMNodeZone::DestroyAndRemoveConnector(const CYMInetAddr& local, const CYMInetAddr& peer) {
  return m_connectorManager ? m_connectorManager->RemoveConnector(local, peer) : CYM_ERROR_FAILURE;
}

// Own node.

void CZOLMNodeZone::UpdateLocalNodeIPAddress(const CYMInetAddr& address, bool sync) {
  // Before Init and after Clear there is no own item, and the address is dropped.
  if (!m_localNodeItem) return;
  m_localNodeItem->UpdateNodeAddrAddr(address);
  // The own node is held twice, in the local manager and in the node database, and both copies
  // must change together. The database item is looked up on each call, since it can be removed
  // independently of the local one.
  CZOLMNodeItem* item = m_nodeDB ? m_nodeDB->GetNodeItem(m_localNodeItem->GetNodeAddr()) : nullptr;
  // The item ignores `sync` for this address, so the call changes the stored value and announces
  // nothing.
  if (item) item->UpdateNodeAddrAddr(address, sync);
}

void CZOLMNodeZone::UpdateLocalNodeDataAddr(const CYMInetAddr& address, bool sync) {
  if (!m_localNodeItem) return;
  m_localNodeItem->UpdateNodeDataAddr(address);
  // Sent after the local item has changed, because the processes receive that item's whole node
  // value.
  if (m_appServers) m_appServers->SendUpdateLocalNodeInfo(m_localNodeItem->GetNode());
  CZOLMNodeItem* item = m_nodeDB ? m_nodeDB->GetNodeItem(m_localNodeItem->GetNodeAddr()) : nullptr;
  if (item) item->UpdateNodeDataAddr(address, sync);
}

void CZOLMNodeZone::UpdateLocalNodeDataPublicAddr(const CYMInetAddr& address, bool send) {
  if (!m_localNodeItem) return;
  m_localNodeItem->UpdateNodeDataPublicAddr(address);
  CZOLMNodeItem* item = m_nodeDB ? m_nodeDB->GetNodeItem(m_localNodeItem->GetNodeAddr()) : nullptr;
  // Here the flag does count: the database item tells the known nodes if the address changed,
  // while the local item above sends nothing.
  if (item) item->UpdateNodeDataPublicAddr(address, send);
}

// The value is kept in the zone as well, so it survives Clear and is handed to the keepalive that
// the next Init makes.
void CZOLMNodeZone::SetKeepAlivePeriod(uint32_t ms) {
  m_keepAliveMs = ms;
  if (m_keepAlive) m_keepAlive->SetPeriod(ms);
}

void CZOLMNodeZone::CmdPrint(const ZOLMLinePrinter& print) const {
  // A running keepalive reports its own period; otherwise the stored one is shown.
  ZOLMCmdPrintf(print, "\t    heatbeat:%d(ms)", static_cast<int>(m_keepAlive ? m_keepAlive->GetPeriod() : m_keepAliveMs));
  ZOLMCmdPrintf(print, "\t    datacenterid:%d", static_cast<int>(m_datacenterid));
  ZOLMCmdPrintf(print, "\t    clusterid:%d", static_cast<int>(m_clusterid));
  ZOLMCmdPrintf(print, "\t    nodeid:%d", static_cast<int>(m_nodeid));
  ZOLMCmdPrintf(print, "\t    nodes:%d", static_cast<int>(m_nodeDB ? m_nodeDB->GetCount() : 0));
  ZOLMCmdPrintf(print, "\t    links:%d", static_cast<int>(m_linkManager ? m_linkManager->GetMapSize() : 0));
}

// Local node manager.

CZOLMLocalNodeManager::CZOLMLocalNodeManager() { osal_printf("CZOLMLocalNodeManager::CZOLMLocalNodeManager\n"); }

CZOLMLocalNodeManager::~CZOLMLocalNodeManager() { CleanUp(); }

// The caller holds the lock and has checked that the key is absent: emplace would not replace an
// existing entry, and the new item would be returned without an owner. The table owns the item
// until RemoveNode or CleanUp deletes it.
CZOLMLocalNodeItem* CZOLMLocalNodeManager::AddLocked(const NodeLocationKey& key, const CZOLMNode& node) {
  CZOLMLocalNodeItem* item = new (std::nothrow) CZOLMLocalNodeItem(node);
  if (!item) return nullptr;
  item->Init();
  m_items.emplace(key, item);
  return item;
}

CZOLMLocalNodeItem* CZOLMLocalNodeManager::AddNode2(CZOLMNode& node) {
  const NodeLocationKey key(node);
  CYMMutexGuard guard(m_lock);
  // The check and the insertion share one hold of the lock, so of two threads adding the same node
  // one gets null.
  if (m_items.count(key)) return nullptr;
  return AddLocked(key, node);
}

int CZOLMLocalNodeManager::AddNode(CZOLMNode& node) { return AddNode2(node) ? CYM_OK : CYM_ERROR_FAILURE; }

int CZOLMLocalNodeManager::UpdateNode(CZOLMNode& node) {
  const NodeLocationKey key(node);
  CYMMutexGuard guard(m_lock);
  auto it = m_items.find(key);
  if (it != m_items.end()) {
    // The result of the merge is not passed on: a known node gives CYM_OK whether or not anything
    // changed.
    it->second->UpdateNode(node);
    return CYM_OK;
  }
  return AddLocked(key, node) ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMLocalNodeManager::RemoveNode(CZOLMNode& node) {
  CZOLMLocalNodeItem* item = nullptr;
  {
    CYMMutexGuard guard(m_lock);
    auto it = m_items.find(NodeLocationKey(node));
    if (it == m_items.end()) return CYM_ERROR_FAILURE;
    item = it->second;
    m_items.erase(it);
  }
  // Deleted after the lock is released, when no look-up can find it any more. Pointers obtained
  // earlier from GetNodeByKey or AddNode2 are invalid from here on, so their holders must drop
  // them first.
  delete item;
  return CYM_OK;
}

void CZOLMLocalNodeManager::CleanUp() {
  ItemMap items;
  {
    CYMMutexGuard guard(m_lock);
    // The swap keeps the lock short: the table is empty at once and the items are deleted outside
    // it.
    items.swap(m_items);
  }
  for (auto& entry : items) delete entry.second;
}

// The lock covers the search, not the later use of the item. The caller must make sure that the
// node is not removed while it holds the pointer.
CZOLMLocalNodeItem* CZOLMLocalNodeManager::GetNodeByKey(const NodeLocationKey& key) {
  CYMMutexGuard guard(m_lock);
  auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second;
}

CZOLMLocalNodeItem* CZOLMLocalNodeManager::GetNodeItem(const CZOLMNodeAddress& address) {
  return GetNodeByKey(NodeLocationKey(address));
}

CZOLMLocalNodeItem* CZOLMLocalNodeManager::GetNodeItem(const CZOLMNode& node) {
  return GetNodeByKey(NodeLocationKey(node));
}

// `visit` runs with the lock held and must not add or remove nodes, which would disturb the walk.
void CZOLMLocalNodeManager::DumpNodes(const std::function<void(CZOLMLocalNodeItem*)>& visit) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) visit(entry.second);
}

// Copies the node values, so the list stays usable after the lock is released, even if nodes are
// removed.
void CZOLMLocalNodeManager::GetNodesList(std::list<CZOLMNode>& out) {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) out.push_back(entry.second->GetNode());
}

void CZOLMLocalNodeManager::Dump() {
  CYMMutexGuard guard(m_lock);
  for (const auto& entry : m_items) ZOLMDumpNodeLines(entry.second->GetNode());
}

int CZOLMLocalNodeManager::GetNodeByLogicAddress(CZOLMAddress& address, CZOLMNode& out) {
  CYMMutexGuard guard(m_lock);
  // The key takes datacenter, cluster, node, in that order. `out` is left untouched when the node
  // is not found.
  return ZOLMCopyNodeByKey(
      m_items, NodeLocationKey(address.GetDataCenterId(), address.GetClusterId(), address.GetNodeId()), out);
}

int CZOLMLocalNodeManager::GetNodeByPeerIp(const CYMInetAddr& address, CZOLMNode& out) {
  CYMMutexGuard guard(m_lock);
  // Compares the IP text of each node in turn; when several share an IP, the first one met is
  // returned.
  return ZOLMCopyNodeByPeerIp(m_items, address, out);
}

int CZOLMLocalNodeManager::GetNodeAddress(CZOLMAddress& out, const NodeLocationKey& key) {
  CYMMutexGuard guard(m_lock);
  // The same template as above, with a CZOLMAddress as target: the node found is assigned to it
  // and converted on the way.
  return ZOLMCopyNodeByKey(m_items, key, out);
}

// Changes this table alone and sends nothing; the node database has its own method of the same
// name for its copies.
void CZOLMLocalNodeManager::UpdateDataService(const CYMInetAddr& address) {
  CYMMutexGuard guard(m_lock);
  for (auto& entry : m_items) {
    if (entry.second->GetDataAddress() != address) entry.second->SetDataAddress(address);
  }
}

size_t CZOLMLocalNodeManager::GetNodesSize() {
  CYMMutexGuard guard(m_lock);
  return m_items.size();
}

}  // namespace zolmservice
}  // namespace zolm
