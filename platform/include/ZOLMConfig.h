// The service configuration file <root>/conf/zolmservice.cfg: every section,
// key and default that any reader of the system uses, and CZOLMConfig, the
// service configuration held as a string map, as typed members and, on
// request, as a JSON property model.
//
// The file is read and written through the base library's process-wide
// CConfigFile; every value is taken verbatim (nothing is expanded: three
// WebServer defaults contain "${ZOLM_ROOT}" and are handed on unchanged).
// The last Open of that object, by any reader, decides which file SaveConfig
// and the Set* operations write.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "moxbase/moxbase.h"
#include "qmemipc/YMShmIPCAddr.h"

namespace zolm {
namespace utils {

// Path of the configuration file below a folder: `base` + "/conf/zolmservice.cfg".
#define ZOLM_SERVICE_CFG_FILE "/conf/zolmservice.cfg"

// Guards of the process-service register request and of the control port
// datagram; both ends read the same settings (section "ZOLMService", keys
// "RegisterGuard" and "ControlGuard").
constexpr uint32_t kZOLMDefaultRegisterGuard = 0x1234;
constexpr uint32_t kZOLMDefaultControlGuard = 0x5A4F4C4D;
// Default of "ControlPort": the control listener's UDP port on 127.0.0.1.
constexpr uint16_t kZOLMDefaultControlPort = 33333;
// Default of "IdlePollUs": microseconds the loop serving the service's
// sockets polls on after work before it sleeps.
constexpr int32_t kZOLMDefaultIdlePollUs = 200;
// Default of "TraceLevel": the highest trace level the service writes
// (0 errors, 1 warnings, up to 9 every datagram).
constexpr int32_t kZOLMDefaultTraceLevel = 1;

enum ZOLMConfigValueType {
  ZOLM_CFG_TEXT = 0,
  ZOLM_CFG_INT = 1,
  ZOLM_CFG_BOOL = 2,
};

// One setting of the file. `mapKey` is the name under which CZOLMConfig
// keeps the value in its string map (null for settings it does not read).
// `secret` settings never reach a log, a trace line or a JSON dump.
struct ZOLMConfigSetting {
  const char* section;
  const char* key;
  ZOLMConfigValueType type;
  const char* defaultText;  // "" for an empty default; "true"/"false" for booleans
  const char* mapKey;
  bool secret;
};

// The settings CZOLMConfig reads, in reading order.
const ZOLMConfigSetting* GetZOLMServiceSettings(size_t& count);
// The settings the other readers (process manager, OAM server, web server,
// syslog, system database, NETCONF client and server, script language)
// read from the fixed file themselves.
const ZOLMConfigSetting* GetZOLMSharedSettings(size_t& count);
// The row of either table with this section, key and type; null when none.
const ZOLMConfigSetting* FindZOLMSetting(const char* section, const char* key, ZOLMConfigValueType type);

// Read one setting from `file` with its documented default (a setting not in
// the tables reads with "", 0 or false).
CYMString GetZOLMSettingString(const CConfigFile& file, const char* section, const char* key);
int GetZOLMSettingInt(const CConfigFile& file, const char* section, const char* key);
bool GetZOLMSettingBool(const CConfigFile& file, const char* section, const char* key);

// <root>/conf/zolmservice.cfg with the installation root, and the same below
// the base library's GetBinHomePath folder (used by the command line, the
// syslog manager, the NETCONF client and the process manager).
CYMString GetZOLMServiceConfigPath();
CYMString GetZOLMServiceConfigPathFromBinHome();

enum ZOLMAppServerType {
  ZOLM_APPSERVER_UNKNOWN = 0,
  ZOLM_APPSERVER_TCP = 1,
  ZOLM_APPSERVER_UDP = 2,
  ZOLM_APPSERVER_SHM = 3,
  ZOLM_APPSERVER_IPC = 4,
  ZOLM_APPSERVER_SHMIPC = 5,
};

typedef std::unordered_map<std::string, std::string> ZOLMConfigMap;

// The service configuration. A process-wide instance reads the fixed file on
// first use; the service derives its own object and reads the file its host
// names. No operation reports a failure: a missing file, a missing key or a
// malformed number ends in the defaults. Not locked.
class CZOLMConfig {
 public:
  // The singleton; reads <root>/conf/zolmservice.cfg on first use.
  static CZOLMConfig* Instance();
  // Closes the base library's configuration-file object.
  static void CloseInstance();

  CZOLMConfig();
  virtual ~CZOLMConfig();

  // ReadConfigFile(<root>/conf/zolmservice.cfg). Always 0.
  int ReadConfig();
  // Reads the file once per object (a later call, with any path, changes
  // nothing), fills the map and the members. Always 0.
  int ReadConfigFile(const CYMString& path);
  // Replaces the map and sets every typed member from it; listed keys that
  // are missing are added with an empty value.
  void SetConfig(ZOLMConfigMap map);
  // Copies every entry into `out` (equal keys replaced, other entries kept).
  void GetConfigMap(ZOLMConfigMap& out) const;
  // Removes every secret setting ("Password", the guards) from `map`, so
  // that what is stored or shown holds none of them.
  static void EraseSecrets(ZOLMConfigMap& map);

  // m_root + "/conf/" + m_Projects.
  CYMString GetProjectFile() const;
  CYMString GetZOLMServerTCPIP() const { return m_ZOLMServerTCPAddress; }
  uint16_t GetZOLMServerTCPPort() const { return m_ZOLMServerTCPPort; }
  // Job and service number of the shared-memory IPC application server.
  uint16_t GetAppServerShmJno() const { return static_cast<uint16_t>(m_AppServerShm_JNO & 0xFFFF); }
  uint16_t GetAppServerShmService() const { return static_cast<uint16_t>(m_AppServerShm_SERVICE & 0xFFFF); }
  qmemipc::CYMShmIPCAddr GetAppServerShmAddr() const {
    return qmemipc::CYMShmIPCAddr(GetAppServerShmJno(), GetAppServerShmService());
  }

  // Appends one property object per map entry to `array` (a null value
  // becomes an array; any other non-array value is left alone). Secrets are
  // written with an empty "value" and "defValue".
  void ToJson(Json::Value& array) const;

  // Forward to the base library's configuration-file object; this object's
  // values do not change. Results as CConfigFile's.
  int SetIntParam(const CYMString& section, const CYMString& key, int value);
  int SetStringParam(const CYMString& section, const CYMString& key, const CYMString& value);
  int SetBoolParam(const CYMString& section, const CYMString& key, bool value);
  int SaveConfig();
  // Opens <root>/conf/zolmservice.cfg (root from GetZOLMRoot()) in that
  // object; its result.
  int OpenConfig();
  int CloseConfig();
  void PrintParam(const ZOLMConfigMap& map) const;

  static const char* ZOLMAppServerTypeToString(int type);  // "unknown" for others
  static int StringToZOLMAppServerType(const CYMString& text);  // exact match, else 0

  CYMString m_configFile;
  CYMString m_DiscoveryMcastAddr;
  uint16_t m_DiscoveryMcastAddrPort = 0;
  CYMString m_ZOLMServerDataAddr;
  uint16_t m_ZOLMPortData = 0;
  bool m_AutoRestart = false;
  int32_t m_NodeKeepAliveTimer = 12000;
  int32_t m_NodeKeepAliveInterval = 3000;
  int32_t m_ClusterId = 0;
  int32_t m_DataCenterId = 0;
  int64_t m_ZOLMDiscoveryIntervalInMs = 0;
  int32_t m_ZOLMSHMSize = 20480;
  int32_t m_ReConnectInMs = 1000;
  int32_t m_ZOLMSendBufferSize = 1048576;
  int32_t m_ZOLMRcvBufferSize = 1048576;
  bool m_IsAutoConnect = false;
  int32_t m_ZOLMDiscoveryAgeingCounter = 3;
  bool m_ZOLMDiscoveryEnable = false;
  int32_t m_ZOLMTransportTimeOutCounter = 4;
  int32_t m_ZOLMTransportEchoTimeOutInMs = 2000;
  ZOLMConfigMap m_configMap;
  int32_t m_NodeId = 0;
  int32_t m_NATServerKeepalive = 0;
  int32_t m_RaftTimeout = 2000;
  CYMString m_Password;
  bool m_CompressEnable = false;
  CYMString m_root;
  CYMString m_Projects;
  CYMString m_ClusterChannels;
  CYMString m_AppServers;
  CYMString m_ClusterServers;
  CYMString m_ClusterProtocol;
  CYMString m_Links;
  CYMString m_Users;
  CYMString m_Nodes;
  CYMString m_Zones;
  CYMString m_Connectors;
  CYMString m_Acceptors;
  CYMString m_DataServers;
  bool m_isRead = false;
  CYMString m_ZOLMServerTCPAddress;
  uint16_t m_ZOLMServerTCPPort = 0;
  uint32_t m_AppServerShm_JNO = 0;
  uint32_t m_AppServerShm_SERVICE = 0;
  int32_t m_nodekeepaliveinterval = 4000;
  int32_t m_nodekeepalivefails = 5;
  int32_t m_nodecheckinterval = 0;
  CYMString m_IPCPath;
  // Register request and control datagram guards (decimal or 0x hexadecimal).
  uint32_t m_RegisterGuard = kZOLMDefaultRegisterGuard;
  uint32_t m_ControlGuard = kZOLMDefaultControlGuard;
  // UDP port of the control listener ("ControlPort").
  uint16_t m_ControlPort = kZOLMDefaultControlPort;
  // How long the loop serving the service's sockets polls on after work
  // before it sleeps, in microseconds ("IdlePollUs"; 0 sleeps at once).
  int32_t m_IdlePollUs = kZOLMDefaultIdlePollUs;
  // The highest trace level written ("TraceLevel").
  int32_t m_TraceLevel = kZOLMDefaultTraceLevel;
};

}  // namespace utils
}  // namespace zolm
