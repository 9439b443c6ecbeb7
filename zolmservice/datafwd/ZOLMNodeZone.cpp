#include "zolmservice/datafwd/ZOLMNodeZone.h"

#include <new>

#include "osal/osal.h"
#include "zolmservice/ZOLMAppServer.h"
#include "zolmservice/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMNotAvailable.h"
#include "zolmservice/ZOLMService.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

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
      m_service(service) {}

CZOLMNodeZone::~CZOLMNodeZone() { Clear(); }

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
  // The zone keepalive, the send-anywhere path and the data service come
  // next; the local node is entered only once they run.
  ZOLM_NOT_AVAILABLE("CZOLMNodeZone::Init, the zone keepalive, send-anywhere path and data service of "
                     << m_datacenterid << "." << m_clusterid << "." << m_nodeid);
  return CYM_ERROR_FAILURE;
}

void CZOLMNodeZone::Clear() {
  if (m_appServers) {
    m_appServers->CleanUp();
    m_appServers.reset();
  }
  m_discovery.reset();
  m_initialized = false;
}

int CZOLMNodeZone::GetNodeAddress(CZOLMNodeAddress& out) const {
  out.SetClusterId(m_clusterid);
  out.SetDataCenterId(m_datacenterid);
  out.SetNodeId(m_nodeid);
  return CYM_OK;
}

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
  out.SetDataAddr(CYMInetAddr());
  out.SetPublicDataAddr(CYMInetAddr());
  return CYM_OK;
}

// Peer channels and cluster managers join the zone with the peer
// transports; until then the zone has none.
void CZOLMNodeZone::GetAllTransportList(std::list<CZOLMTransport*>& /*out*/) const {}
void CZOLMNodeZone::GetClusterManagerList(std::list<CZOLMClusterManager*>& /*out*/) const {}

void CZOLMNodeZone::StopAllDiscovery() {
  if (m_discovery) m_discovery->StopAllDiscovery();
}

// The processes attached to this node are told; the peers would be told by
// every peer channel ready for sync, and the zone has none yet.
void CZOLMNodeZone::SyncAddNode(const CZOLMNode& node, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendAddNodeToAllEP(node);
}

void CZOLMNodeZone::SyncUpdateNode(const CZOLMNode& node, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendUpdateNodeToAllEP(node);
}

void CZOLMNodeZone::SyncRemoveNode(const CZOLMNode& node, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendRemoveNodeToAllEP(node);
}

// Links go to the peers only.
void CZOLMNodeZone::SyncAddLink(const CZOLMLink& /*link*/) {}
void CZOLMNodeZone::SyncUpdateLink(const CZOLMLink& /*link*/) {}
void CZOLMNodeZone::SyncRemoveLink(const CZOLMLink& /*link*/) {}

void CZOLMNodeZone::SyncAddApp(const CZOLMApp& app, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendAddAppToAllEP(app);
}

void CZOLMNodeZone::SyncUpdateApp(const CZOLMApp& app, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendUpdateAppToAllEP(app);
}

void CZOLMNodeZone::SyncRemoveApp(const CZOLMApp& app, bool /*localOnly*/) {
  if (m_appServers) m_appServers->SendRemoveAppToAllEP(app);
}

void CZOLMNodeZone::UpdateLocalNodeDataAddr(const CYMInetAddr& /*address*/, bool /*send*/) {
  // The local node is recorded once the zone's start-up completes.
  ZOLM_NOT_AVAILABLE("CZOLMNodeZone::UpdateLocalNodeDataAddr, the local node record");
}

CZOLMLocalNodeManager::CZOLMLocalNodeManager() { osal_printf("CZOLMLocalNodeManager::CZOLMLocalNodeManager\n"); }

}  // namespace zolmservice
}  // namespace zolm
