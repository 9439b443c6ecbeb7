// The service singleton: owns every service-wide object, runs the start-up
// sequence and holds the registry of datacenters, from which clusters,
// per-node services and node zones hang.
//
// Start-up (InitFromConfig on the host's main thread, which must own an
// event queue): the shared-memory IPC folder, the host's sink, the
// configuration, then Init: the reactor library, the logs, the reactor
// thread, the control listener on 127.0.0.1 at the "ControlPort" setting
// (a port already taken fails the start-up), then StartSystem:
// crypto, the service store, the management subsystems, the deployer, the
// binding of the service's own process object to inter-thread messaging,
// and the deployment.
//
// Nothing here is locked: the registry and the members live on the main
// thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMConfig.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMSqliteDB.h"
#include "moxbase/moxbase.h"
#include "zolmservice/Controller.h"
#include "zolmservice/hosting/ProcessManager.h"
#include "zolmservice/hosting/ProjectManager.h"
#include "zolmservice/ZOLMBootStrap.h"
#include "zolmservice/deploy/ZOLMDeploy.h"
#include "zolmservice/ZOLMDyModule.h"
#include "zolmservice/ZOLMImp.h"
#include "zolmservice/ZOLMServiceInterface.h"
#include "zolmservice/cli/OAMServer.h"
#include "zolmservice/cli/ZOLMCmd.h"
#include "zolmservice/datafwd/ZOLMCrypto.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/management/ConfigurationProcess.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/MoxLang.h"
#include "zolmservice/management/NetconfProcess.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/management/SYSLogMgr.h"
#include "zolmservice/management/WebClientProcess.h"
#include "zolmservice/management/ZOLMAPI.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

// The service's own configuration object, separate from the process-wide
// CZOLMConfig::Instance(): it reads the file the host names.
class CZOLMServiceConfig : public utils::CZOLMConfig {};

// The control listener's host; its port is the "ControlPort" setting.
constexpr const char* kZOLMControlHost = "127.0.0.1";

class CZOLM : public IZOLMServiceInterface {
 public:
  IZOLMProcess* GetServiceZOLMProcess() override;
  int InitFromConfig(const CYMString& configPath, IZOLMProcessSink* sink) override;
  int CreateZOLMDatacenter(CYMAutoPtr<IZOLMDatacenter>& out, uint32_t datacenterId) override;

  // Start-up steps (see the file comment). Init: CYM_OK, CYM_ERROR_FAILURE or -1.
  int Init();
  int StartSystem();
  // Once the service's own process runs: its configuration (without the
  // password) into the store, its process record, the projects, the
  // applications. Always 0.
  int StartSystemProcess();
  int LoadProject();
  int StartProcess();
  // Runs the bootstrap scripts below $ZOLM_ROOT/bootstrap/. Always 0.
  int ZOLMStartBoot();
  // Stops the applications without ending the service. Always 0.
  int ZOLMStopApps();
  // A process finished its start-up: the next queued application starts.
  int RemovePending(const CYMString& name);
  // Prints "LoadModule" and loads the service modules. Always 0.
  int LoadModule();
  // The start report, once; true on every call.
  bool StartCheckTimer();
  // Opens <root>/system/database/zolm/zolmservice.persis; the store's result.
  int InitDB();
  // Writes every pair into the service store in one transaction. Always 0.
  int SetDB(const utils::ZOLMConfigMap& map);
  // Stops the management subsystems.
  void Close();
  int ShutdownZOLMImp() { return CYM_OK; }

  // Registry of datacenters, clusters, per-node services and node zones.
  // Lists are appended to, in the registry's hash-map order.
  CZOLMDatacenter* GetDataCenter(uint32_t id) const;
  CZOLMDatacenter* CreateAndGetDataCenter(uint32_t id);
  int DestroyDataCenter(uint32_t id);
  void GetDataCenterList(std::list<CZOLMDatacenter*>& out) const;
  CZOLMCluster* GetCluster(uint32_t datacenterId, uint32_t clusterId) const;
  CZOLMCluster* CreateAndGetCluster(uint32_t datacenterId, uint32_t clusterId);
  int DestroyCluster(uint32_t datacenterId, uint32_t clusterId);
  void GetClusterList(std::list<CZOLMCluster*>& out) const;
  CZOLMService* GetService(const utils::CZOLMNodeAddress& address) const;
  CZOLMService* CreateAndGetService(const utils::CZOLMNodeAddress& address);
  int DestroyService(const utils::CZOLMNodeAddress& address);
  void GetServiceList(std::list<CZOLMService*>& out) const;
  CZOLMNodeZone* GetNodeZone(const utils::CZOLMNodeAddress& address) const;
  CZOLMNodeZone* CreateAndGetNodeZone(const utils::CZOLMNodeAddress& address);
  int DestroyZone(const utils::CZOLMNodeAddress& address);
  void GetNodeZoneList(std::list<CZOLMNodeZone*>& out) const;
  void GetAppServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;

  // Members.
  CZOLMCrypto* GetCrypto() const { return m_crypto.get(); }
  CMoxLang& GetMoxLang() { return m_moxLang; }
  COAMServer& GetOAMServer() { return m_oamServer; }
  CSYSLogMgr& GetSysLogMgr() { return m_sysLogMgr; }
  CWebClientProcess& GetWebClientProcess() { return m_webClient; }
  CSYSDBProcess& GetSysDBProcess() { return m_sysDB; }
  CConfigurationProcess& GetConfiguration() { return m_configuration; }
  CNetconfClientProcess& GetNetconfClient() { return m_netconfClient; }
  CNetconfServerProcess& GetNetconfServer() { return m_netconfServer; }
  CZOLMCmd& GetCmd() { return m_cmd; }
  CZOLMUserManager& GetUserManager() { return m_userManager; }
  CMoxGui& GetMoxGui() { return m_moxGui; }
  CZOLMAPI& GetAPI() { return m_api; }
  CProcessManager& GetProcessManager() { return m_processManager; }
  CProjectManager& GetProjectManager() { return m_projectManager; }
  CLibrayPathManager& GetLibPathManager() { return m_libPathManager; }
  CController& GetController() { return m_controller; }
  utils::CZOLMSqliteDB& GetDB() { return m_db; }
  CZOLMBootStrap& GetBootStrap() { return m_bootStrap; }
  CZOLMDyModule& GetDyModule() { return m_dyModule; }
  CZOLMDeploy* GetDeploy() const { return m_deploy.get(); }
  CZOLMServiceConfig& GetServiceConfig() { return m_config; }
  CZOLMLocalNodeManager& GetLocalNodeManager() { return m_localNodeManager; }
  CZOLMImp& GetZOLMImp() { return m_imp; }
  bool IsReportDone() const { return m_reportFlag; }

 private:
  friend class moxbase::CYMSingletonT<CZOLM>;
  CZOLM();
  ~CZOLM() override;
  CZOLM(const CZOLM&) = delete;
  CZOLM& operator=(const CZOLM&) = delete;

  static void* ZOLMACEThread(void* arg);
  void StopReactorThread();

  bool m_reportFlag = false;
  std::unique_ptr<CZOLMCrypto> m_crypto;
  CMoxLang m_moxLang;
  COAMServer m_oamServer;
  CMoxGui m_moxGui;
  CWebClientProcess m_webClient;
  CSYSLogMgr m_sysLogMgr;
  CSYSDBProcess m_sysDB;
  CNetconfClientProcess m_netconfClient;
  CNetconfServerProcess m_netconfServer;
  CConfigurationProcess m_configuration;
  CZOLMCmd m_cmd;
  CZOLMUserManager m_userManager;
  CZOLMAPI m_api;
  CProcessManager m_processManager;
  CProjectManager m_projectManager;
  CController m_controller;
  utils::CZOLMSqliteDB m_db;
  CLibrayPathManager m_libPathManager;
  CZOLMBootStrap m_bootStrap;
  CZOLMDyModule m_dyModule;
  std::unique_ptr<CZOLMDeploy> m_deploy;
  CZOLMServiceConfig m_config;
  std::unordered_map<uint32_t, CYMAutoPtr<CZOLMDatacenter>> m_datacenters;
  CZOLMLocalNodeManager m_localNodeManager;
  CZOLMImp m_imp;

  // The reactor thread's group, -1 until it is spawned.
  int m_reactorGroup = -1;
  bool m_aceInitialized = false;
};

// The singleton as CZOLM; null when the conversion fails.
CZOLM* ZOLMInstance();

}  // namespace zolmservice
}  // namespace zolm
