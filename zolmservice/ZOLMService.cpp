/*
 * Builds and tears down one node's routing, topology and forwarding objects, and passes calls on
 * to the object that does the work. The constructor makes the value members; Init then creates the
 * heap objects one by one and ends with the node zone. Objects built with `this` can reach the
 * others through the service's getters, which makes the creation order matter. Until Init has made
 * the forwarding table and the zone, forwarding calls fail and Sync calls do nothing.
 */
#include "zolmservice/ZOLMService.h"

#include <new>

#include "zolmservice/cluster/ZOLMNeighbor.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMPacketHandler.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// Members are built in header order, so m_nodeService comes before the unique_ptr members even
// exist, and the app managers while those are still null. A member's constructor may keep the
// service pointer but must not follow it to those objects.
CZOLMService::CZOLMService(CZOLMDatacenter* datacenter, CZOLMCluster* cluster, uint32_t nodeId)
    : m_datacenter(datacenter),
      m_cluster(cluster),
      m_nodeId(nodeId),
      m_nodeService(this),
      m_globalAppManager(this),
      m_localAppManager(this),
      m_dataFwdChannelManager(this),
      m_flowManager(this),
      m_p2pService(this) {}

// The zone goes first: it reads the other parts. The node DB goes next,
// while the link table and the topology builder it removes links from exist.
CZOLMService::~CZOLMService() {
  m_nodeZone.reset();
  // Members die in reverse order of declaration, so without this reset the node DB would outlive
  // the link table and the topology builder.
  m_nodeDB.reset();
}

CZOLMServiceImp::~CZOLMServiceImp() = default;

// On a first call, the getter of an object made further down still returns null: while
// m_nodeDB->Init() runs, GetLinkManager() gives null. Moving a step can therefore change what an
// earlier Init sees.
int CZOLMService::Init() {
  m_routeTopology.reset(new (std::nothrow) CZOLMRouteTopology(this));
  if (!m_routeTopology) return CYM_ERROR_FAILURE;
  m_routeTopology->Init();

  m_nodeDB.reset(new (std::nothrow) CZOLMNodeDB(this, false));
  if (!m_nodeDB) return CYM_ERROR_FAILURE;
  m_nodeDB->Init();

  m_linkManager.reset(new (std::nothrow) CZOLMLinkManager(this));
  if (!m_linkManager) return CYM_ERROR_FAILURE;
  m_linkLocalManager.reset(new (std::nothrow) CZOLMLinkLocalManager(this));
  if (!m_linkLocalManager) return CYM_ERROR_FAILURE;

  m_routerManager.reset(new (std::nothrow) CZOLMRouterManager(this));
  if (!m_routerManager) return CYM_ERROR_FAILURE;
  m_routerManager->Init();

  m_packetHandler.reset(new (std::nothrow) CZOLMPacketHandler(this));
  if (!m_packetHandler) return CYM_ERROR_FAILURE;
  m_packetHandler->OnZOLTInit(nullptr);

  m_buildTopology.reset(new (std::nothrow) CZOLMBuildTopology());
  if (!m_buildTopology) return CYM_ERROR_FAILURE;
  // The builder receives plain pointers, so the node DB, link manager and route topology must
  // exist by now; run earlier, this step would pass null.
  m_buildTopology->Init(m_nodeDB.get(), m_linkManager.get(), m_routeTopology.get());

  m_nodeService.Init();

  m_neighborManager.reset(new (std::nothrow) CZOLMNeighborManager(this));
  if (!m_neighborManager) return CYM_ERROR_FAILURE;
  m_sessionManager.reset(new (std::nothrow) CZOLMSessionManager(this));
  if (!m_sessionManager) return CYM_ERROR_FAILURE;

  m_dataFwdTable.reset(new (std::nothrow) CZOLMDataFwdTable(this));
  if (!m_dataFwdTable) {
    STrace("CZOLMService::StartSystem  CZOLMDataFwdTable error");
    return CYM_ERROR_FAILURE;
  }
  m_dataFwdTable->Init();
  m_dataFwdChannelManager.Init();

  // A null parent counts as id 0: no datacenter, cluster 3 and node 7 give a zone named 0, 3, 7.
  const uint32_t datacenterId = m_datacenter ? m_datacenter->GetDataCenterId() : 0;
  const uint32_t clusterId = m_cluster ? m_cluster->GetClusterId() : 0;
  m_nodeZone.reset(new (std::nothrow) CZOLMNodeZone(datacenterId, clusterId, m_nodeId, this));
  if (!m_nodeZone) return CYM_ERROR_FAILURE;
  // m_nodeZone is already set here, so Sync calls made during the zone's own start-up reach it.
  m_nodeZone->Init();
  return CYM_OK;
}

int CZOLMService::RegisterFwdOp(IZOLMDataFwd* op) {
  return m_dataFwdTable ? m_dataFwdTable->RegisterFwdOp(op) : CYM_ERROR_FAILURE;
}

int CZOLMService::UnRegisterFwdOp(IZOLMDataFwd* op) {
  return m_dataFwdTable ? m_dataFwdTable->UnRegisterFwdOp(op) : CYM_ERROR_FAILURE;
}

IZOLMDataFwd* CZOLMService::GetFwdOp(const CYMString& name) {
  return m_dataFwdTable ? m_dataFwdTable->GetFwdOp(name) : nullptr;
}

// Needs no null check, unlike the forwarding calls: m_nodeService is a value member and exists
// before Init.
int CZOLMService::RegisterNodServiceType(IZOLMNodeAcceptor* acceptor) {
  return m_nodeService.RegisterNodServiceType(acceptor);
}

int CZOLMService::UnRegisterNodServiceType(IZOLMNodeAcceptor* acceptor) {
  return m_nodeService.UnRegisterNodServiceType(acceptor);
}

IZOLMNodeAcceptor* CZOLMService::GetNodeService(const CYMString& name) { return m_nodeService.GetNodeService(name); }

void CZOLMService::OnZOLTInit(void* /*cookie*/) {}
void CZOLMService::OnZOLTMessage(CYMMessageBlock& /*message*/, const uint16_t& /*tno*/, void* /*cookie*/) {}
void CZOLMService::OnZOLTUnInit() {}

// Without a zone the change is dropped, neither queued nor traced; the other Sync methods do the
// same.
void CZOLMService::SyncAddLink(const CZOLMLink& link) {
  if (m_nodeZone) m_nodeZone->SyncAddLink(link);
}

void CZOLMService::SyncRemoveLink(const CZOLMLink& link) {
  if (m_nodeZone) m_nodeZone->SyncRemoveLink(link);
}

void CZOLMService::SyncUpdateLink(const CZOLMLink& link) {
  if (m_nodeZone) m_nodeZone->SyncUpdateLink(link);
}

void CZOLMService::SyncAddNode(const CZOLMNode& node, bool sync) {
  if (m_nodeZone) m_nodeZone->SyncAddNode(node, sync);
}

void CZOLMService::SyncRemoveNode(const CZOLMNode& node, bool sync) {
  if (m_nodeZone) m_nodeZone->SyncRemoveNode(node, sync);
}

void CZOLMService::SyncUpdateNode(const CZOLMNode& node, bool sync) {
  if (m_nodeZone) m_nodeZone->SyncUpdateNode(node, sync);
}

void CZOLMService::ReRegisterLocalApps() { m_nodeService.RegisterApps(); }

void CZOLMService::SyncLocalAppsToAllApps() {
  // The list is filled from the global manager, not the local one, and the loop walks this
  // separate list while sending.
  std::list<CZOLMApp> apps;
  m_globalAppManager.GetAppList(apps);
  for (const CZOLMApp& app : apps) m_nodeService.SendAddAppToOther(nullptr, app);
}

}  // namespace zolmservice
}  // namespace zolm
