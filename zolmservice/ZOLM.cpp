/*
 * Brings the service up and down and answers lookups in the tree of datacenters, clusters and
 * services. InitFromConfig reads the configuration, Init starts the reactor thread and the control
 * listener, and StartSystem starts crypto, the store, the subsystems and the deployer; a failure
 * that counts returns at once and skips the rest. StartSystemProcess and StartCheckTimer are later
 * steps outside that chain. m_datacenters holds the tree, and the pointers handed out from it are
 * borrowed.
 */
#include "zolmservice/ZOLM.h"

#include <ace/ACE.h>
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

#include "ZOLMLogger.h"
#include "ZOLMUtils.h"
#include "ZOLMZolt.h"
#include "osal/osal.h"
#include "qmemipc/YMShmIPCInterface.h"
#include "zolmservice/StartReport.h"
#include "zolmservice/ZOLMService.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// Lets Init wait until the reactor thread runs; lives as long as the library.
CYMEventThread g_reactorStarted;

CZOLM* g_instance = nullptr;

}  // namespace

IZOLMServiceInterface* IZOLMServiceInterface::Instance() { return CYMSingletonT<CZOLM>::Instance(); }

CZOLM* ZOLMInstance() {
  // The cast is done once and its result cached; a failed cast leaves null and is tried again on
  // the next call.
  if (!g_instance) g_instance = dynamic_cast<CZOLM*>(IZOLMServiceInterface::Instance());
  return g_instance;
}

// The members receive the owner pointer while the owner is still being built, in the order the
// header declares them. A member constructor that called through the pointer could reach members
// that do not exist yet.
CZOLM::CZOLM()
    : m_moxLang(this),
      m_oamServer(this),
      m_moxGui(this),
      m_webClient(this),
      m_sysLogMgr(this),
      m_sysDB(this),
      m_netconfClient(this),
      m_netconfServer(this),
      m_configuration(this),
      m_cmd(this),
      m_userManager(this),
      m_api(this),
      m_processManager(this),
      m_projectManager(this),
      m_controller(this),
      m_libPathManager(this),
      m_bootStrap(this),
      m_dyModule(this),
      m_imp(this) {
  m_datacenters.max_load_factor(1.0f);
  osal_printf("CZOLM::CZOLM\n");
}

CZOLM::~CZOLM() {
  osal_printf("CZOLM::~CZOLM\n");
  // Has to come before the registry is cleared, because it walks the registry to shut down the
  // discovery of each service.
  StopReactorThread();
  // The per-node services reach the singleton while they go; release them
  // while every other member still exists.
  m_datacenters.clear();
}

void CZOLM::StopReactorThread() {
  // Nothing else ends the reactor loop: the process normally ends by a
  // signal. On a normal exit the loop is ended here and the thread joined.
  // The discovery handlers leave the reactor first: ACE::fini destroys it.
  std::list<CZOLMService*> services;
  GetServiceList(services);
  for (CZOLMService* service : services) service->GetNodeServiceObject().ShutdownDiscovery();
  // -1 means that no thread was spawned or that it was already joined, so a second call skips the
  // join. The join comes before ACE::fini because the thread uses the reactor until it returns.
  if (m_reactorGroup != -1) {
    ACE_Reactor::instance()->end_reactor_event_loop();
    ACE_Thread_Manager::instance()->wait_grp(m_reactorGroup);
    m_reactorGroup = -1;
  }
  if (m_aceInitialized) {
    ACE::fini();
    m_aceInitialized = false;
  }
}

IZOLMProcess* CZOLM::GetServiceZOLMProcess() { return m_imp.GetProcess(); }

int CZOLM::InitFromConfig(const CYMString& configPath, IZOLMProcessSink* sink) {
  osal_printf("CZOLM::InitFromConfig\n");
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(GetZOLMRootSystem());
  m_imp.SetZOLMProcessSink(sink);
  // Has to precede Init, which takes the control port from m_config.
  m_config.ReadConfigFile(configPath);
  return Init();
}

void* CZOLM::ZOLMACEThread(void* /*arg*/) {
  // The reactor exists before the start is signalled: the shutdown reads it
  // from another thread. It runs its loop only on its owner thread: this
  // one, also when another thread made the singleton first.
  ACE_Reactor* reactor = ACE_Reactor::instance();
  reactor->owner(ACE_Thread::self());
  g_reactorStarted.Signal();
  // ACE's run_reactor_event_loop also returns when event handling fails. The outer loop then
  // enters it again, so the thread ends once end_reactor_event_loop has been called and not on a
  // single error.
  while (!reactor->reactor_event_loop_done()) {
    reactor->run_reactor_event_loop();
  }
  return nullptr;
}

int CZOLM::Init() {
  osal_printf("CZOLM::Init\n");
  // The flag pairs this call with the ACE::fini in StopReactorThread and keeps a repeated Init
  // from initialising ACE twice.
  if (!m_aceInitialized) {
    ACE::init();
    m_aceInitialized = true;
  }
  InitZOLMLogger(false, false);

  // ACE spawns the thread joinable by default and returns its group id, which StopReactorThread
  // needs for wait_grp.
  int group = ACE_Thread_Manager::instance()->spawn(&CZOLM::ZOLMACEThread);
  if (group == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %p\n"), ACE_TEXT("Unable to spawn ACE thread")));
    return -1;
  }
  m_reactorGroup = group;
  // Blocks until the new thread has made itself the reactor's owner, so the steps below find a
  // reactor that is ready.
  g_reactorStarted.Wait();

  osal_printf("CZOLMService::Init\n");
  const uint16_t controlPort = m_config.m_ControlPort;
  int rv = m_controller.StartServer(kZOLMControlHost, controlPort);
  if (rv != CYM_OK) {
    // Most often another service on this machine holds the port.
    osal_printf("[ERR] zolmservice: the control port %s:%u cannot be bound (in use?)\n", kZOLMControlHost,
                static_cast<unsigned>(controlPort));
    // The reactor thread keeps running after this return; StopReactorThread ends it from the
    // destructor.
    return CYM_ERROR_FAILURE;
  }
  return StartSystem();
}

int CZOLM::StartSystem() {
  // A failing crypto start-up stops everything below.
  m_crypto.reset(new (std::nothrow) CZOLMCrypto(this));
  if (!m_crypto || m_crypto->Init() != CYM_OK) {
    STrace("CZOLMService::StartSystem  InitCrypto error");
    return CYM_ERROR_FAILURE;
  }

  InitDB();

  // The management subsystems; none of their results stops the start-up.
  m_moxGui.OnZOLTInit(nullptr);
  m_webClient.OnZOLTInit(nullptr);
  m_sysLogMgr.OnZOLTInit(nullptr);
  m_netconfClient.OnZOLTInit(nullptr);
  m_netconfServer.OnZOLTInit(nullptr);
  m_moxLang.OnZOLTInit(nullptr);
  m_sysDB.OnZOLTInit(nullptr);
  m_configuration.OnZOLTInit(nullptr);
  m_oamServer.OnZOLTInit(nullptr);

  m_deploy.reset(new (std::nothrow) CZOLMDeploy(this));
  if (!m_deploy) {
    STrace("CZOLMService::StartSystem CZOLMConfigDeploy init error");
    return CYM_ERROR_FAILURE;
  }
  m_deploy->Init();

  ZOLTInit(&m_imp, nullptr);
  NotifyZOLTInitEnd();

  // The last step can still fail the whole start-up. What was started above is not rolled back on
  // that path.
  if (m_deploy->DeployZOLM() != CYM_OK) {
    STrace("deploy zolm failure");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLM::StartSystemProcess() {
  ZOLMConfigMap map;
  m_config.GetConfigMap(map);
  // Has to stay ahead of the next two calls: the map goes into the store and into the process
  // record, and a secret left in it would reach both. The erasing works on this local map.
  CZOLMConfig::EraseSecrets(map);
  SetDB(map);
  m_processManager.CreateMySelfProcess(map);
  // The result is dropped, so a failing project load does not keep the applications from being
  // queued and started.
  LoadProject();
  m_processManager.LoadProcessFromJson();
  m_processManager.StartAllProcess();
  return CYM_OK;
}

int CZOLM::LoadProject() { return m_projectManager.LoadProject(m_config.GetProjectFile()); }

// Repeats the last two steps of StartSystemProcess without touching the store, the process record
// or the projects. Loading comes first because it fills the queue that the second call releases.
int CZOLM::StartProcess() {
  m_processManager.LoadProcessFromJson();
  m_processManager.StartAllProcess();
  return CYM_OK;
}

int CZOLM::ZOLMStartBoot() {
  // Without an installation root there is no bootstrap folder to search
  // (never the one at the file-system root).
  const CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  m_bootStrap.Open(root.empty() ? CYMString() : root + "/bootstrap/");
  return CYM_OK;
}

int CZOLM::ZOLMStopApps() {
  m_controller.StopApps();
  return CYM_OK;
}

int CZOLM::RemovePending(const CYMString& name) { return m_processManager.StartProcessReturn(name); }

int CZOLM::LoadModule() {
  osal_printf("LoadModule\n");
  m_dyModule.LoadDllFile();
  return CYM_OK;
}

bool CZOLM::StartCheckTimer() {
  if (!m_reportFlag) {
    m_processManager.FlushDB();
    PrintAccessReport(*this);
    // Set whatever FlushDB managed to print, since it returns CYM_OK even for an unusable process
    // list: the report is not tried again.
    m_reportFlag = true;
  }
  return true;
}

int CZOLM::InitDB() {
  // The store's folder is made when the installation root lacks it, so that
  // a fresh root gets its store.
  const CYMString root = GetZOLMRoot();
  const CYMString folder = root + "/system/database/zolm";
  if (!root.empty()) CYMFile::Mkdir(folder);
  return m_db.InitDB(folder + "/zolmservice.persis");
}

int CZOLM::SetDB(const ZOLMConfigMap& map) {
  // SQLite would otherwise commit each write by itself. Nothing is deleted here, so stored keys
  // that are absent from the map stay as they are.
  m_db.Begin();
  for (const auto& entry : map) {
    m_db.SetPersistentData(entry.first, entry.second);
  }
  m_db.Commit();
  return CYM_OK;
}

// Counterpart of the OnZOLTInit calls in StartSystem. It leaves the reactor thread, the control
// listener and the registry alone, and the destructor does not call it.
void CZOLM::Close() {
  m_oamServer.OnZOLTUnInit();
  m_moxGui.OnZOLTUnInit();
  m_webClient.OnZOLTUnInit();
  m_sysLogMgr.OnZOLTUnInit();
  m_netconfClient.OnZOLTUnInit();
  m_netconfServer.OnZOLTUnInit();
  m_moxLang.OnZOLTUnInit();
  m_sysDB.OnZOLTUnInit();
  m_configuration.OnZOLTUnInit();
}

// Makes a new object even when the id is taken: the registry entry is overwritten and then refers
// to the new, empty datacenter. CreateAndGetDataCenter keeps an existing one instead.
int CZOLM::CreateZOLMDatacenter(CYMAutoPtr<IZOLMDatacenter>& out, uint32_t datacenterId) {
  CZOLMDatacenter* datacenter = new (std::nothrow) CZOLMDatacenter(datacenterId);
  if (!datacenter) return CYM_ERROR_FAILURE;
  m_datacenters[datacenterId] = datacenter;
  out = datacenter;
  return CYM_OK;
}

// Registry.

CZOLMDatacenter* CZOLM::GetDataCenter(uint32_t id) const {
  auto it = m_datacenters.find(id);
  return it == m_datacenters.end() ? nullptr : it->second.Get();
}

CZOLMDatacenter* CZOLM::CreateAndGetDataCenter(uint32_t id) {
  if (CZOLMDatacenter* found = GetDataCenter(id)) return found;
  CZOLMDatacenter* datacenter = new (std::nothrow) CZOLMDatacenter(id);
  if (!datacenter) return nullptr;
  m_datacenters[id] = datacenter;
  return datacenter;
}

// The registry gives up its hold on the datacenter and what hangs below it, so borrowed pointers
// into that branch must not be used afterwards.
int CZOLM::DestroyDataCenter(uint32_t id) {
  auto it = m_datacenters.find(id);
  if (it == m_datacenters.end()) return CYM_ERROR_FAILURE;
  m_datacenters.erase(it);
  return CYM_OK;
}

void CZOLM::GetDataCenterList(std::list<CZOLMDatacenter*>& out) const {
  for (const auto& entry : m_datacenters) out.push_back(entry.second.Get());
}

CZOLMCluster* CZOLM::GetCluster(uint32_t datacenterId, uint32_t clusterId) const {
  CZOLMDatacenter* datacenter = GetDataCenter(datacenterId);
  return datacenter ? datacenter->GetCluster(clusterId) : nullptr;
}

// The datacenter must already exist, otherwise the answer is null; CreateAndGetService, by
// contrast, creates the missing levels.
CZOLMCluster* CZOLM::CreateAndGetCluster(uint32_t datacenterId, uint32_t clusterId) {
  CZOLMDatacenter* datacenter = GetDataCenter(datacenterId);
  return datacenter ? datacenter->CreateAndGetCluster(clusterId) : nullptr;
}

// An unknown datacenter counts as success here, while DestroyDataCenter and DestroyService report
// a failure when the parent or entry is missing.
int CZOLM::DestroyCluster(uint32_t datacenterId, uint32_t clusterId) {
  CZOLMDatacenter* datacenter = GetDataCenter(datacenterId);
  return datacenter ? datacenter->DestroyCluster(clusterId) : CYM_OK;
}

void CZOLM::GetClusterList(std::list<CZOLMCluster*>& out) const {
  // Entries can be used without a null check because both places that insert one test the
  // allocation first.
  for (const auto& entry : m_datacenters) entry.second->GetClusterList(out);
}

// Walks datacenter, cluster and node in turn, gives null at the first missing level and creates
// nothing.
CZOLMService* CZOLM::GetService(const CZOLMNodeAddress& address) const {
  CZOLMCluster* cluster = GetCluster(address.GetDataCenterId(), address.GetClusterId());
  return cluster ? cluster->GetZOLMService(address.GetNodeId()) : nullptr;
}

// Creates whatever level is missing on the way down. If a lower level fails, the levels made
// before it stay in the registry.
CZOLMService* CZOLM::CreateAndGetService(const CZOLMNodeAddress& address) {
  CZOLMDatacenter* datacenter = CreateAndGetDataCenter(address.GetDataCenterId());
  if (!datacenter) return nullptr;
  CZOLMCluster* cluster = datacenter->CreateAndGetCluster(address.GetClusterId());
  if (!cluster) return nullptr;
  return cluster->CreatAndGetService(address.GetNodeId());
}

int CZOLM::DestroyService(const CZOLMNodeAddress& address) {
  CZOLMCluster* cluster = GetCluster(address.GetDataCenterId(), address.GetClusterId());
  return cluster ? cluster->DestroyService(address.GetNodeId()) : CYM_ERROR_FAILURE;
}

void CZOLM::GetServiceList(std::list<CZOLMService*>& out) const {
  for (const auto& entry : m_datacenters) entry.second->GetServiceList(out);
}

CZOLMNodeZone* CZOLM::GetNodeZone(const CZOLMNodeAddress& address) const {
  CZOLMService* service = GetService(address);
  return service ? service->GetNodeZone() : nullptr;
}

// A zone comes with its service, so asking for the zone of a new address creates the service and
// any missing level above it.
CZOLMNodeZone* CZOLM::CreateAndGetNodeZone(const CZOLMNodeAddress& address) {
  CZOLMService* service = CreateAndGetService(address);
  return service ? service->GetNodeZone() : nullptr;
}

// Destroys the whole service, not just its zone. It differs from DestroyService in answering
// CYM_OK when the cluster is missing.
int CZOLM::DestroyZone(const CZOLMNodeAddress& address) {
  CZOLMCluster* cluster = GetCluster(address.GetDataCenterId(), address.GetClusterId());
  return cluster ? cluster->DestroyService(address.GetNodeId()) : CYM_OK;
}

void CZOLM::GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const {
  for (const auto& entry : m_datacenters) entry.second->GetNodeZoneList(out);
}

void CZOLM::GetAppServerList(std::list<CZOLMServer*>& out) const {
  for (const auto& entry : m_datacenters) entry.second->GetAppServerList(out);
}

void CZOLM::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  for (const auto& entry : m_datacenters) entry.second->GetAllEndpointList(out);
}

}  // namespace zolmservice
}  // namespace zolm
