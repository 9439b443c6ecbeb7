/*
 * Builds and runs the start-up deployment, and applies its first four steps: configuration, zones,
 * application servers and data servers. Init makes the steps in the order they must run, and
 * DeployZOLM calls them one by one until one fails. The configuration step works from the service
 * configuration alone. The other three take a JSON array from ZOLMReadDeployFile and hand its
 * elements to their DeployEntry, so entries before a failing one stay applied. All steps act on
 * the same CZOLM object, which carries state between them: services and zones made by early steps
 * are looked up by later ones. The application-server step can also edit its own JSON file.
 */
#include "zolmservice/deploy/ZOLMDeploy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <new>

#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// A value outside the enumerators, such as the 0 that StringToCSType gives for unknown text,
// matches no case and ends at "unknown".
std::string CSTypeToString(ZOLMClusterServerType type) {
  switch (type) {
    case ZOLM_CLUSTER_SERVER_PPP:
      return "ppp";
    case ZOLM_CLUSTER_SERVER_MULTIPOINT:
      return "multipoint";
  }
  return "unknown";
}

// The comparison is exact and case-sensitive: "PPP" gives 0. As 0 is no enumerator, test for it
// before casting the result to ZOLMClusterServerType.
int StringToCSType(const std::string& text) {
  if (text == "ppp") return ZOLM_CLUSTER_SERVER_PPP;
  if (text == "multipoint") return ZOLM_CLUSTER_SERVER_MULTIPOINT;
  return 0;
}

// m_owned deletes the steps that Init made. Steps that a caller passed to SetUp are only pointed
// to by m_steps and stay the caller's to delete.
CZOLMDeploy::~CZOLMDeploy() = default;

// The array order is the run order. The configuration step creates the local service, the zone
// step creates the zones that the application-server, data, acceptor and connector steps look up,
// and the users come last. A second call appends another twelve steps, because SetUp compares
// objects and not kinds.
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
    // A step whose allocation returned null is left out and the others keep their order;
    // GetStepCount then shows fewer than twelve.
    if (!step) continue;
    // The pointer is listed before the move, since the moved-from unique_ptr would give null and
    // SetUp ignores null. The move leaves the object at its address, so the listed pointer stays
    // valid.
    SetUp(step.get());
    m_owned.push_back(std::move(step));
  }
  return CYM_OK;
}

void CZOLMDeploy::SetUp(IZOLMDeploy* step) {
  // Duplicates are found by address, so two objects of the same step type are both listed. A step
  // from outside must live until the last DeployZOLM call is over.
  if (!step || std::find(m_steps.begin(), m_steps.end(), step) != m_steps.end()) return;
  m_steps.push_back(step);
}

// Nothing is rolled back on failure: what the earlier steps opened or created stays in place.
// Another call starts again from the first step, not from the one that failed.
int CZOLMDeploy::DeployZOLM() {
  for (IZOLMDeploy* step : m_steps) {
    if (step->Deploy() != CYM_OK) {
      osal_printf("deplo %s failure\n", step->Name().c_str());
      return CYM_ERROR_FAILURE;
    }
    osal_printf("deplo %s success!!!!!!!!!!!!!!!!!!!!\n", step->Name().c_str());
  }
  return CYM_OK;
}

// The step lives on the stack for one Deploy call and touches neither m_steps nor m_owned, so the
// loaders work without Init.
template <class Step>
int CZOLMDeploy::RunOnce() {
  Step step(m_service);
  return step.Deploy();
}

// A loader reads its file from the first entry again, including entries already applied at
// start-up, and prints none of the progress lines of DeployZOLM.
int CZOLMDeploy::LoadAppServerFromJson() { return RunOnce<CZOLMDeployAppServer>(); }
int CZOLMDeploy::LoadClusterServiceFromJson() { return RunOnce<CZOLMDeployClusterServer>(); }
int CZOLMDeploy::LoadClusterNodeFromJson() { return RunOnce<CZOLMDeployClusterChannel>(); }
// This one answers CYM_OK even for a bad nodes file, because CZOLMDeployNode::Deploy drops the
// result of its load.
int CZOLMDeploy::LoadNodeFromJson() { return RunOnce<CZOLMDeployNode>(); }
int CZOLMDeploy::LoadLinkFromJson() { return RunOnce<CZOLMDeployLink>(); }

// Configuration step.

namespace {

// Creating the service, finding its zone for discovery and starting the service itself all use
// this address, so they must go on deriving it in one place to meet the same node.
CZOLMNodeAddress LocalNodeAddress(const CZOLMConfig& config) {
  return CZOLMNodeAddress(static_cast<uint32_t>(config.m_DataCenterId), static_cast<uint32_t>(config.m_ClusterId),
                          static_cast<uint32_t>(config.m_NodeId));
}

// DeployNodeService listens on this address and Deploy passes it to StarMySelf; if the two
// differed, the service would not reach its own server.
qmemipc::CYMShmIPCAddr AppServerShmAddr(const CZOLMConfig& config) {
  return qmemipc::CYMShmIPCAddr(config.GetAppServerShmJno(), config.GetAppServerShmService());
}

}  // namespace

// The order is fixed: the node service and its listening shared-memory server first, then
// discovery, and StarMySelf last, as it is given the address of that server.
int CZOLMConfigDeploy::Deploy() {
  int rv = DeployNodeService();
  if (rv != CYM_OK) return rv;
  rv = DeployDiscovery();
  if (rv != CYM_OK) return rv;
  const CZOLMConfig& config = m_service->GetServiceConfig();
  const CZOLMNodeAddress node = LocalNodeAddress(config);
  // StarMySelf is reached only when the local address really leads to a service.
  if (!m_service->GetService(node)) return CYM_ERROR_FAILURE;
  return m_service->GetZOLMImp().StarMySelf(node, AppServerShmAddr(config));
}

int CZOLMConfigDeploy::DeployNodeService() {
  const CZOLMConfig& config = m_service->GetServiceConfig();
  CZOLMService* service = m_service->CreateAndGetService(LocalNodeAddress(config));
  // Everything below hangs on this service, so a null ends the step before any timer is started.
  if (!service) return CYM_ERROR_FAILURE;
  // Quiet by default: the lines written per datagram are of the highest levels.
  IYMTraceManager::Instance()->SetLevel(config.m_TraceLevel);
  // The thread that serves the service's sockets (the main thread in the
  // host) stays awake a little after each burst of work.
  if (CYMThread* network = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK)) {
    // Without a network thread the idle poll setting is skipped and the step goes on.
    network->SetIdlePoll(config.m_IdlePollUs);
  }

  // Interval and failure limit are set before StartNodeKeep, so that the check starts with the
  // configured values.
  if (CZOLMNodeDB* nodeDB = service->GetNodeDB()) {
    nodeDB->SetTimerFrequency(config.m_nodecheckinterval);
    nodeDB->SetNodeFails(config.m_nodekeepalivefails);
    nodeDB->StartNodeKeep();
  }
  // Only zones that exist by now are covered. The zones file belongs to the next step, whose
  // DeployEntry sets the keep-alive period of the zones it creates.
  std::list<CZOLMNodeZone*> zones;
  m_service->GetNodeZoneList(zones);
  for (CZOLMNodeZone* each : zones) {
    if (CZOLMNodeZoneKeepAlive* keepAlive = each ? each->GetZoneKeepAlive() : nullptr) {
      keepAlive->SetTimeout(config.m_nodekeepaliveinterval);
      keepAlive->StartKeepAlive();
    }
  }

  // The service's own shared-memory IPC application server. No server (no
  // free object id) fails the step: the service could not attach to itself.
  CZOLMNodeZone* zone = service->GetNodeZone();
  // Each null in the chain from zone to server list to server ends in the one test below.
  CZOLMAppServer* servers = zone ? zone->GetAppServer() : nullptr;
  CZOLMServer* server = servers ? servers->CreateShmIPCServer() : nullptr;
  if (!server) {
    CYM_TRACE(0, "CZOLMConfigDeploy::DeployNodeService, no shared-memory IPC application server can be created");
    return CYM_ERROR_FAILURE;
  }
  qmemipc::CYMShmIPCAddr address = AppServerShmAddr(config);
  if (server->StartListen(address) != CYM_OK) {
    // The server is not in the list yet, so it has to be destroyed here through the object that
    // created it.
    servers->DestroyServer(server);
    return CYM_ERROR_FAILURE;
  }
  // The server is marked as the service's own before AddServer makes it visible in the list, where
  // its key is the text of the listening address.
  server->SetServiceOwn();
  servers->AddServer(address.ToString(), server);
  return CYM_OK;
}

int CZOLMConfigDeploy::DeployDiscovery() {
  const CZOLMConfig& config = m_service->GetServiceConfig();
  // Discovery switched off counts as success; a failure code here would stop the whole deployment.
  if (!config.m_ZOLMDiscoveryEnable) return CYM_OK;
  CZOLMNodeZone* zone = m_service->GetNodeZone(LocalNodeAddress(config));
  if (!zone || !zone->GetNodeDiscovery()) return CYM_ERROR_FAILURE;
  return zone->GetNodeDiscovery()->StartDiscovery(config.m_ZOLMDiscoveryIntervalInMs, config.m_DiscoveryMcastAddr,
                                                  config.m_DiscoveryMcastAddrPort, CYMInetAddr("", 0));
}

// ------------------------------------------------------------ deployment files

int ZOLMReadDeployFile(const CYMString& name, const char* key, bool trace, Json::Value& array) {
  // The configured name is joined to the conf directory as it stands.
  // CZOLMDeployAppServer::FilePath builds its path the same way, and the two must stay alike.
  const CYMString path = GetZOLMRoot() + "/conf/" + name;
  char* buffer = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(path.c_str(), buffer, size) != CYM_OK || !buffer) {
    if (trace) CYM_TRACE(0, "the deployment file cannot be read: " << path);
    return CYM_ERROR_FAILURE;
  }
  // The text is copied with its explicit size and the buffer is freed at once, so none of the
  // returns below has to release it.
  std::string text(buffer, size);
  TLFileFreeFileContent(buffer);
  Json::Value root;
  Json::Reader reader;
  // Json::Reader with its default features also accepts C and C++ style comments in a deployment
  // file.
  if (!reader.parse(text, root, true)) {
    if (trace) CYM_TRACE(0, "the deployment file does not parse: " << path);
    return CYM_ERROR_FAILURE;
  }
  // The object test comes first because isMember may be used only on an object or null value. The
  // isMember test comes before root[key], which would insert a null member into this non-const
  // value.
  if (!root.isObject() || !root.isMember(key) || root[key].isNull()) {
    if (trace) CYM_TRACE(0, "the value of \"" << key << "\" cannot be found");
    return CYM_ERROR_FAILURE;
  }
  if (!root[key].isArray()) {
    if (trace) CYM_TRACE(0, "the value of \"" << key << "\" is not an array");
    return CYM_ERROR_FAILURE;
  }
  // The caller's array is written only here, so it is unchanged after a failure. It is a copy, as
  // root ends with the function.
  array = root[key];
  return CYM_OK;
}

namespace {

// Optional keys of an entry: absent gives the default, another JSON type
// than the table's fails.
bool ReadText(const Json::Value& entry, const char* key, std::string& out) {
  // Cleared first, so an absent key and a wrong type both leave an empty text. An explicit JSON
  // null is present but no string, and therefore fails.
  out.clear();
  if (!entry.isMember(key)) return true;
  if (!entry[key].isString()) return false;
  out = entry[key].asString();
  return true;
}

// A quoted number such as "5060" fails, while 5060.0 passes, because isIntegral accepts reals
// without a fraction. No range is checked here.
bool ReadInt(const Json::Value& entry, const char* key, int64_t& out) {
  out = 0;
  if (!entry.isMember(key)) return true;
  if (!entry[key].isIntegral()) return false;
  out = entry[key].asInt64();
  return true;
}

// Only JSON true and false are accepted; 1 or "true" fails the entry.
bool ReadBool(const Json::Value& entry, const char* key, bool& out) {
  out = false;
  if (!entry.isMember(key)) return true;
  if (!entry[key].isBool()) return false;
  out = entry[key].asBool();
  return true;
}

// atoi's reading (blanks, sign, digits; no digits gives 0) without its
// overflow: values beyond the 32-bit range are clamped.
int32_t TextToInt(const std::string& text) {
  errno = 0;
  // Reading stops at the first character that is no digit: "15s" gives 15. strtoll itself stops at
  // the 64-bit limits, so a text of any length ends in the clamps below: "3000000000" gives
  // 2147483647.
  const long long value = strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A node address text: four decimal numbers joined by dots, each of 32 bits.
int ParseNodeAddress(const std::string& text, CZOLMNodeAddress& out) {
  int parts = 0;
  size_t digits = 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Ten digits are enough for 4294967295, the largest 32-bit value; 4294967296 fails on its
      // value. Checking after each digit also keeps the 64-bit value from overflowing.
      if (++digits > 10 || value > UINT32_MAX) return CYM_ERROR_FAILURE;
    } else if (c == '.' && digits > 0 && parts < 3) {
      ++parts;
      digits = 0;
      value = 0;
    } else {
      return CYM_ERROR_FAILURE;
    }
  }
  // Catches what the loop cannot see: too few numbers, as in "1.2.3" with parts 2, and a trailing
  // dot, as in "1.2.3." with digits 0. An absent "zone" key gives an empty text and fails here
  // too.
  if (parts != 3 || digits == 0) return CYM_ERROR_FAILURE;
  return out.FromString(text) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace

int CZOLMDeployZone::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_Zones, "zones", true, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  for (const Json::Value& entry : array) {
    if (DeployEntry(entry) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMDeployZone::DeployEntry(const Json::Value& entry) {
  if (!entry.isObject()) return CYM_ERROR_FAILURE;
  std::string zoneText, keepalive, linkSync, appSync;
  bool linkSyncEnable = false, appSyncEnable = false;
  // All members are read before the zone is created, so an entry with a wrong type changes
  // nothing. The periods are JSON strings: "5000" is accepted, 5000 is not.
  if (!ReadText(entry, "zone", zoneText) || !ReadText(entry, "node_keeplive_ms", keepalive) ||
      !ReadText(entry, "link_sync_frequency_ms", linkSync) || !ReadText(entry, "app_sync_frequency_ms", appSync) ||
      !ReadBool(entry, "link_sync_enable", linkSyncEnable) || !ReadBool(entry, "app_sync_enable", appSyncEnable)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress address;
  if (ParseNodeAddress(zoneText, address) != CYM_OK) return CYM_ERROR_FAILURE;
  // Here the zone is created if needed; the application-server and data-server steps only look
  // zones up, and fail when this step has not made them.
  CZOLMNodeZone* zone = m_service->CreateAndGetNodeZone(address);
  if (!zone) return CYM_ERROR_FAILURE;
  zone->SetKeepAlivePeriod(static_cast<uint32_t>(TextToInt(keepalive)));
  // Local links and applications are announced again on their periods (the
  // texts are read as unsigned: a negative one is a very long period).
  CZOLMService* service = zone->GetService();
  CZOLMLinkLocalManager* links = service ? service->GetLinkLocalManager() : nullptr;
  if (links) {
    // Milliseconds become whole seconds: "5000" gives 5, "999" gives 0, and "-1" is read as
    // 4294967295 and gives 4294967. The timer is set before StartSync.
    links->SetSyncTimer(static_cast<long>(static_cast<uint32_t>(TextToInt(linkSync)) / 1000));
    if (linkSyncEnable) {
      links->StartSync();
    } else {
      // An absent flag reads as false, so synchronisation runs only when the entry asks for it.
      links->StopSync();
    }
  }
  if (service) {
    CZOLMLocalAppManager& apps = service->GetLocalAppManager();
    apps.SetSyncTimer(static_cast<long>(static_cast<uint32_t>(TextToInt(appSync)) / 1000));
    if (appSyncEnable) {
      apps.StartSync();
    } else {
      apps.StopSync();
    }
  }
  return CYM_OK;
}

// The edits below go to the very file that Deploy reads.
CYMString CZOLMDeployAppServer::FilePath() const {
  return GetZOLMRoot() + "/conf/" + m_service->GetServiceConfig().m_AppServers;
}

int CZOLMDeployAppServer::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_AppServers, "appservers", true, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  for (const Json::Value& entry : array) {
    if (DeployEntry(entry) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMDeployAppServer::DeployEntry(const Json::Value& entry) {
  if (!entry.isObject()) return CYM_ERROR_FAILURE;
  std::string type, zoneText, serverip, ipcpath, hostname;
  int64_t port = 0, jno = 0, serviceNo = 0, echoInterval = 0, echoFails = 0, keepalive = 0;
  if (!ReadText(entry, "type", type) || !ReadText(entry, "zone", zoneText) || !ReadText(entry, "serverip", serverip) ||
      !ReadInt(entry, "port", port) || !ReadText(entry, "ipcpath", ipcpath) || !ReadInt(entry, "jno", jno) ||
      !ReadInt(entry, "service", serviceNo) || !ReadText(entry, "hostname", hostname) ||
      !ReadInt(entry, "echo_interval", echoInterval) || !ReadInt(entry, "echofails", echoFails) ||
      !ReadInt(entry, "keepalive", keepalive)) {
    return CYM_ERROR_FAILURE;
  }
  // The type chooses which members count: IPC uses "ipcpath", shared memory uses "jno" and
  // "service", any other kind for which a server can be made uses "serverip" and "port". The rest
  // are still type-checked but otherwise unused.
  const int kind = CZOLMConfig::StringToZOLMAppServerType(type);
  CZOLMNodeAddress address;
  if (ParseNodeAddress(zoneText, address) != CYM_OK) {
    osal_printf("[INFO] ");
    osal_printf("zone is bad\n");
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeZone* zone = m_service->GetNodeZone(address);
  if (!zone) {
    osal_printf("[INFO] ");
    osal_printf("no zone\n");
    return CYM_ERROR_FAILURE;
  }
  CZOLMAppServer* servers = zone->GetAppServer();
  CZOLMServer* server = servers ? servers->CreateServer(kind) : nullptr;
  if (!server) {
    osal_printf("[INFO] ");
    osal_printf("no server\n");
    return CYM_ERROR_FAILURE;
  }
  int rv = CYM_ERROR_FAILURE;
  if (kind == ZOLM_APPSERVER_IPC) {
    CYMIPCAddr ipc;
    // rv still holds the failure code when SetPath refuses the path, so that case reaches the
    // common clean-up.
    if (ipc.SetPath(ipcpath.c_str()) == CYM_OK) rv = server->StartListen(ipc);
  } else if (kind == ZOLM_APPSERVER_SHMIPC) {
    qmemipc::CYMShmIPCAddr shm(static_cast<uint16_t>(jno), static_cast<uint16_t>(serviceNo));
    rv = server->StartListen(shm);
  } else {
    CYMInetAddr inet(serverip.c_str(), static_cast<uint16_t>(port));
    rv = server->StartListen(inet);
    if (rv != CYM_OK) {
      osal_printf("[INFO] ");
      osal_printf("StartListen error %s\n", inet.ToString().c_str());
    }
  }
  if (rv != CYM_OK) {
    // AddServer has not run yet, so nothing else would release this server.
    servers->DestroyServer(server);
    return CYM_ERROR_FAILURE;
  }
  server->SetPPPEchoFails(static_cast<uint32_t>(echoFails));
  // The entry gives milliseconds and the server gets whole seconds: 5000 becomes 5. "keepalive" is
  // passed on undivided.
  server->SetPPPEchoInterval(static_cast<uint32_t>(echoInterval / 1000));
  server->SetPPPHostName(hostname);
  server->SetKeepAlive(static_cast<uint32_t>(keepalive));
  // The key is the address text the server itself reports, so this line must follow a successful
  // StartListen.
  servers->AddServer(server->GetListenAddrText(), server);
  return CYM_OK;
}

// Changes only the file; a running service opens the new server when the step is run again, for
// instance by LoadAppServerFromJson. Duplicates are not looked for, so adding the same server
// twice gives two entries.
int CZOLMDeployAppServer::AddAppServerToJson(const CYMString& type, const CYMString& zone, const CYMString& serverip,
                                             int port, int jno, int service) {
  osal_printf("CZOLMDeployAppServer::AddAppServerToJson");
  const CYMString path = FilePath();
  Json::Value document;
  if (zolm_read_json(path, document) != CYM_OK || !document.isObject()) document = Json::Value(Json::objectValue);
  Json::Value entry(Json::objectValue);
  entry["type"] = std::string(type.c_str());
  entry["zone"] = std::string(zone.c_str());
  entry["serverip"] = std::string(serverip.c_str());
  entry["port"] = port;
  entry["jno"] = jno;
  entry["service"] = service;
  // A missing key reads as null and is replaced by an empty array. Other top-level members of the
  // document are kept.
  if (!document["appservers"].isArray()) document["appservers"] = Json::Value(Json::arrayValue);
  document["appservers"].append(entry);
  osal_printf("appservervalue=%s\n", document.toStyledString().c_str());
  if (zolm_write_json(path, document) != CYM_OK) {
    CYM_TRACE(0, "CZOLMDeployAppServer::AddAppServerToJson, " << path << " cannot be written");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Works on the file alone and closes no running server. The whole file is rewritten and CYM_OK
// returned even when nothing matched.
int CZOLMDeployAppServer::RemoveAppServerToJson(const CYMString& type, const CYMString& zone,
                                                const CYMString& serverip, int port, int jno, int service) {
  osal_printf("CZOLMDeployAppServer::RemoveAppServerToJson");
  const CYMString path = FilePath();
  Json::Value document;
  if (zolm_read_json(path, document) != CYM_OK || !document.isObject()) document = Json::Value(Json::objectValue);
  const Json::Value& old = document["appservers"];
  Json::Value kept(Json::arrayValue);
  if (old.isArray()) {
    for (const Json::Value& entry : old) {
      // Returning before the write is what leaves the file unchanged when an entry is malformed.
      if (!entry.isObject()) return CYM_ERROR_FAILURE;
      std::string entryType, entryZone, entryIp;
      int64_t entryPort = 0, entryJno = 0, entryService = 0;
      if (!ReadText(entry, "type", entryType) || !ReadText(entry, "zone", entryZone) ||
          !ReadText(entry, "serverip", entryIp) || !ReadInt(entry, "port", entryPort) ||
          !ReadInt(entry, "jno", entryJno) || !ReadInt(entry, "service", entryService)) {
        return CYM_ERROR_FAILURE;
      }
      // The same server: the same type ("shm" names shmipc too) in the same
      // zone, with the keys of that type equal.
      bool shm = type == "shm" || type == "shmipc";
      bool entryShm = entryType == "shm" || entryType == "shmipc";
      bool match = entryZone == zone.c_str() && (shm ? entryShm : entryType == type.c_str());
      if (shm) {
        match = match && entryJno == jno && entryService == service;
      } else {
        match = match && entryIp == serverip.c_str() && entryPort == port;
      }
      // Each matching entry is dropped, so duplicates left by repeated adding go in one call.
      if (!match) kept.append(entry);
    }
  }
  // old refers into document, so the list may be replaced only after the loop has finished with
  // it.
  document["appservers"] = kept;
  if (zolm_write_json(path, document) != CYM_OK) {
    CYM_TRACE(0, "CZOLMDeployAppServer::RemoveAppServerToJson, " << path << " cannot be written");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// ------------------------------------------------------------ data service

int CZOLMDeployDataService::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_DataServers, "dataserver", false, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  for (const Json::Value& entry : array) {
    if (DeployEntry(entry) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMDeployDataService::DeployEntry(const Json::Value& entry) {
  if (!entry.isObject()) return CYM_ERROR_FAILURE;
  std::string zoneText, listenText, publicText;
  if (!ReadText(entry, "zone", zoneText) || !ReadText(entry, "listen_ipaddr", listenText) ||
      !ReadText(entry, "public_ipaddr", publicText)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress address;
  if (ParseNodeAddress(zoneText, address) != CYM_OK) return CYM_ERROR_FAILURE;
  CYMInetAddr listen(listenText.c_str());
  CYMInetAddr publicAddr(publicText.c_str());
  CZOLMNodeZone* zone = m_service->GetNodeZone(address);
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  if (!dataService) return CYM_ERROR_FAILURE;
  // The public address is set only on a data server that listens; a failed listen ends the step
  // before that.
  if (dataService->GetDataServer().StartListen(listen) != CYM_OK) return CYM_ERROR_FAILURE;
  dataService->GetDataServer().SetPublicAddr(publicAddr);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
