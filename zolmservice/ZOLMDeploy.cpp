/*
 * Builds the start-up steps, runs them in order, and carries out the configuration step. Init
 * creates the step objects and SetUp lists those to be run; DeployZOLM then walks that list, so
 * Init has to come first. The loaders bypass the list and run a step of their own. The
 * configuration step creates the node's service, starts discovery and last attaches the service to
 * itself, each part finding the node by the same address taken from the configuration.
 */
#include "zolmservice/ZOLMDeploy.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMAppServer.h"
#include "zolmservice/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMNotAvailable.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

std::string CSTypeToString(ZOLMClusterServerType type) {
  switch (type) {
    case ZOLM_CLUSTER_SERVER_PPP:
      return "ppp";
    case ZOLM_CLUSTER_SERVER_MULTIPOINT:
      return "multipoint";
  }
  // Reached for a value outside the enumerators, such as the 0 that StringToCSType returns for
  // other text, once cast to the enum.
  return "unknown";
}

int StringToCSType(const std::string& text) {
  if (text == "ppp") return ZOLM_CLUSTER_SERVER_PPP;
  if (text == "multipoint") return ZOLM_CLUSTER_SERVER_MULTIPOINT;
  return 0;
}

CZOLMDeploy::~CZOLMDeploy() = default;

// Meant to run once per deployer: a second call makes new objects, and since SetUp compares
// addresses and not names, the configuration step would be listed twice.
int CZOLMDeploy::Init() {
  std::unique_ptr<IZOLMDeploy> steps[] = {
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMConfigDeploy(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployZone(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployAppServer(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployDataService(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployClusterServer(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployClusterChannel(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployNode(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployLink(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployAcceptor(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployConnector(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployMoxLang(m_service)),
      std::unique_ptr<IZOLMDeploy>(new (std::nothrow) CZOLMDeployUsers(m_service)),
  };
  for (std::unique_ptr<IZOLMDeploy>& step : steps) {
    // A failed allocation leaves a null entry; it is passed over and the remaining steps keep
    // their order.
    if (!step) continue;
    // The test is on the base class, so a step that derives directly from IZOLMDeploy enters the
    // list without a change here.
    if (dynamic_cast<CZOLMDeployNotBuilt*>(step.get())) {
      ZOLM_NOT_AVAILABLE("CZOLMDeploy::Init, the deployment step \"" << step->Name()
                                                                      << "\" (left out of the deployment)");
    } else {
      SetUp(step.get());
    }
    // Moving the unique_ptr leaves the step at its address, so the raw pointer listed by SetUp
    // stays valid as long as the deployer lives. Steps left out of the list are kept as well.
    m_owned.push_back(std::move(step));
  }
  return CYM_OK;
}

// The list holds plain pointers: a step passed in from elsewhere has to outlive the last
// DeployZOLM call.
void CZOLMDeploy::SetUp(IZOLMDeploy* step) {
  if (!step || std::find(m_steps.begin(), m_steps.end(), step) != m_steps.end()) return;
  m_steps.push_back(step);
}

// Steps that succeeded before a failure are not undone. An empty list gives CYM_OK.
int CZOLMDeploy::DeployZOLM() {
  for (IZOLMDeploy* step : m_steps) {
    if (step->Deploy() != CYM_OK) {
      printf("deplo %s failure\n", step->Name().c_str());
      fflush(stdout);
      return CYM_ERROR_FAILURE;
    }
    printf("deplo %s success!!!!!!!!!!!!!!!!!!!!\n", step->Name().c_str());
    // Flushed per step, so that with buffered output the line is out before the next step starts.
    fflush(stdout);
  }
  return CYM_OK;
}

// The step lives on the stack for this one call, so the loaders work without Init and leave
// m_steps alone. The template is defined in this source file, which is where it can be
// instantiated.
template <class Step>
int CZOLMDeploy::RunOnce() {
  Step step(m_service);
  return step.Deploy();
}

int CZOLMDeploy::LoadAppServerFromJson() { return RunOnce<CZOLMDeployAppServer>(); }
int CZOLMDeploy::LoadClusterServiceFromJson() { return RunOnce<CZOLMDeployClusterServer>(); }
// Runs the ClusterChannel step despite its name; the node step belongs to LoadNodeFromJson.
int CZOLMDeploy::LoadClusterNodeFromJson() { return RunOnce<CZOLMDeployClusterChannel>(); }
int CZOLMDeploy::LoadNodeFromJson() { return RunOnce<CZOLMDeployNode>(); }
int CZOLMDeploy::LoadLinkFromJson() { return RunOnce<CZOLMDeployLink>(); }

int CZOLMDeployNotBuilt::Deploy() {
  ZOLM_NOT_AVAILABLE("the deployment step \"" << Name() << "\"");
  return CYM_ERROR_FAILURE;
}

// Configuration step.

namespace {

CZOLMNodeAddress LocalNodeAddress(const CZOLMConfig& config) {
  return CZOLMNodeAddress(static_cast<uint32_t>(config.m_DataCenterId), static_cast<uint32_t>(config.m_ClusterId),
                          static_cast<uint32_t>(config.m_NodeId));
}

qmemipc::CYMShmIPCAddr AppServerShmAddr(const CZOLMConfig& config) {
  return qmemipc::CYMShmIPCAddr(config.GetAppServerShmJno(), config.GetAppServerShmService());
}

}  // namespace

// The order matters: discovery and the attach look up the node by the address that
// DeployNodeService passes to CreateAndGetService. The first failure code ends the step and is
// returned unchanged.
int CZOLMConfigDeploy::Deploy() {
  int rv = DeployNodeService();
  if (rv != CYM_OK) return rv;
  rv = DeployDiscovery();
  if (rv != CYM_OK) return rv;
  const CZOLMConfig& config = m_service->GetServiceConfig();
  const CZOLMNodeAddress node = LocalNodeAddress(config);
  if (!m_service->GetService(node)) return CYM_ERROR_FAILURE;
  return m_service->GetZOLMImp().StarMySelf(node, AppServerShmAddr(config));
}

int CZOLMConfigDeploy::DeployNodeService() {
  const CZOLMConfig& config = m_service->GetServiceConfig();
  CZOLMService* service = m_service->CreateAndGetService(LocalNodeAddress(config));
  if (!service) return CYM_ERROR_FAILURE;

  // Interval and failure limit are set before StartNodeKeep, so that it starts with the configured
  // values. A service without a node database skips this and the step goes on.
  if (CZOLMNodeDB* nodeDB = service->GetNodeDB()) {
    nodeDB->SetTimerFrequency(config.m_nodecheckinterval);
    nodeDB->SetNodeFails(config.m_nodekeepalivefails);
    nodeDB->StartNodeKeep();
  }
  std::list<CZOLMNodeZone*> zones;
  m_service->GetNodeZoneList(zones);
  if (!zones.empty()) {
    ZOLM_NOT_AVAILABLE("CZOLMConfigDeploy::DeployNodeService, the zone keepalive (" << config.m_nodekeepaliveinterval
                                                                                   << " ms)");
  }

  // The service's own shared-memory IPC application server; when none can
  // be created the node has none and the step goes on.
  CZOLMNodeZone* zone = service->GetNodeZone();
  CZOLMAppServer* servers = zone ? zone->GetAppServer() : nullptr;
  CZOLMServer* server = servers ? servers->CreateShmIPCServer() : nullptr;
  if (!server) return CYM_OK;
  // Listening on the configured address comes with the server kinds; a
  // server that cannot listen is destroyed and fails the step.
  ZOLM_NOT_AVAILABLE("CZOLMConfigDeploy::DeployNodeService, listening on " << AppServerShmAddr(config).ToString());
  servers->DestroyServer(server);
  return CYM_ERROR_FAILURE;
}

int CZOLMConfigDeploy::DeployDiscovery() {
  const CZOLMConfig& config = m_service->GetServiceConfig();
  // Discovery that is switched off counts as success, so Deploy goes on to the attach. Once it is
  // switched on, a missing zone or discovery object fails the whole configuration step.
  if (!config.m_ZOLMDiscoveryEnable) return CYM_OK;
  CZOLMNodeZone* zone = m_service->GetNodeZone(LocalNodeAddress(config));
  if (!zone || !zone->GetNodeDiscovery()) return CYM_ERROR_FAILURE;
  return zone->GetNodeDiscovery()->StartDiscovery(config.m_ZOLMDiscoveryIntervalInMs, config.m_DiscoveryMcastAddr,
                                                  config.m_DiscoveryMcastAddrPort, CYMInetAddr("", 0));
}

}  // namespace zolmservice
}  // namespace zolm
