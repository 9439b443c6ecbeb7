/*
 * Loads the service settings from a configuration file and serves them as typed members, as a
 * string map and as JSON. Two tables give each key its section, type, default and secrecy; the
 * first drives the load, and both supply defaults to the free GetZOLMSetting functions. On first
 * use, Instance calls ReadConfig, which leads to ReadConfigFile; that fills the map and passes it
 * to SetConfig, where the typed members are derived. The setters at the end go to the shared
 * CConfigFile object and leave the loaded members and map as they are.
 */
#include "ZOLMConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ZOLMUtils.h"
#include "moxbase/YMStdout.h"

namespace zolm {
namespace utils {

namespace {

// Short type words for the rows below, undefined right after the tables so that they can't clash
// with other uses such as a template parameter T. A row holds section, file key, type, default
// text, map key and the secret mark. The map key may differ from the file key: "appserver" is kept
// as "AppServers". Shared rows have a null map key, since they never enter the map.
#define T ZOLM_CFG_TEXT
#define I ZOLM_CFG_INT
#define B ZOLM_CFG_BOOL

// Read by CZOLMConfig, in this order.
const ZOLMConfigSetting kServiceSettings[] = {
    {"ZOLMService", "Projects", T, "projects.json", "Projects", false},
    {"ZOLMService", "StartupApps", T, "apps.json", "StartupApps", false},
    {"ZOLMService", "cluster_channels", T, "cluster_channel.json", "ClusterChannels", false},
    {"ZOLMService", "appserver", T, "appserver.json", "AppServers", false},
    {"ZOLMService", "links", T, "links.json", "Links", false},
    {"ZOLMService", "nodes", T, "nodes.json", "Nodes", false},
    {"ZOLMService", "zones", T, "zones.json", "Zones", false},
    {"ZOLMService", "cluster_servers", T, "cluster_server.json", "ClusterServers", false},
    {"ZOLMService", "users", T, "users.json", "Users", false},
    {"ZOLMService", "connector", T, "zolm_connector.json", "Connectors", false},
    {"ZOLMService", "acceptor", T, "zolm_acceptor.json", "Acceptors", false},
    {"ZOLMService", "dataserver", T, "zolm_dataserver.json", "DataServers", false},
    {"ZOLMService", "ClusterProtocol", T, "tcp", "ClusterProtocol", false},
    {"ZOLMService", "DiscoveryMcastAddr", T, "239.2.2.4", "DiscoveryMcastAddr", false},
    {"ZOLMService", "DiscoveryMcastAddrPort", T, "16016", "DiscoveryMcastAddrPort", false},
    {"ZOLMService", "zolm_data_addr", T, "127.0.0.1", "ZOLMServerDataAddr", false},
    {"ZOLMService", "ZOLMDiscoveryIntervalInMs", T, "3000", "ZOLMDiscoveryIntervalInMs", false},
    {"ZOLMService", "RaftTimeout", T, "2000", "RaftTimeout", false},
    {"ZOLMService", "ZOLMDiscoveryAgeingCounter", T, "3", "ZOLMDiscoveryAgeingCounter", false},
    {"ZOLMService", "ZOLMDiscoveryEnable", T, "true", "ZOLMDiscoveryEnable", false},
    {"ZOLMService", "ZOLMSHMSize", T, "20480", "ZOLMSHMSize", false},
    {"ZOLMService", "ZOLMRcvBufferSize", T, "1048576", "ZOLMRcvBufferSize", false},
    {"ZOLMService", "ZOLMSendBufferSize", T, "1048576", "ZOLMSendBufferSize", false},
    {"ZOLMService", "ReConnectInMs", T, "1000", "ReConnectInMs", false},
    {"ZOLMService", "ZOLMTransportTimeOutCounter", T, "2", "ZOLMTransportTimeOutCounter", false},
    {"ZOLMService", "ZOLMTransportEchoTimeOutInMs", T, "2000", "ZOLMTransportEchoTimeOutInMs", false},
    {"ZOLMService", "IsAutoConnect", T, "true", "IsAutoConnect", false},
    {"ZOLMService", "zolmportdata", T, "44446", "ZOLMPortData", false},
    {"ZOLMService", "AutoRestart", T, "disable", "AutoRestart", false},
    {"ZOLMService", "NodeKeepAliveTimer", T, "12000", "NodeKeepAliveTimer", false},
    {"ZOLMService", "NodeKeepAliveInterval", T, "3000", "NodeKeepAliveInterval", false},
    {"ZOLMService", "ClusterId", T, "0", "ClusterId", false},
    {"ZOLMService", "DataCenterId", T, "0", "DataCenterId", false},
    {"ZOLMService", "NodeId", T, "0", "NodeId", false},
    {"ZOLMService", "NATServerKeepalive", T, "5000", "NATServerKeepalive", false},
    {"ZOLMService", "Password", T, "", "Password", true},
    {"ZOLMService", "CompressEnable", T, "false", "CompressEnable", false},
    {"inet_appserver", "inet_address", T, "127.0.0.1", "ZOLMServerTCPAddress", false},
    {"inet_appserver", "inet_port", T, "24445", "ZOLMServerTCPPort", false},
    {"shmappserver", "jno", T, "0", "AppServerShm_JNO", false},
    {"shmappserver", "serverno", T, "1", "AppServerShm_SERVICE", false},
    {"ipcserver", "path", T, "", "IPCPath", false},
    {"zolmservice", "nodekeepalivefails", T, "5", "nodekeepalivefails", false},
    {"zolmservice", "nodekeepaliveinterval", T, "4000", "nodekeepaliveinterval", false},
    {"zolmservice", "nodecheckinterval", T, "4000", "nodecheckinterval", false},
    // The guards authenticate local peers: kept out of dumps like a password.
    {"ZOLMService", "RegisterGuard", T, "0x1234", "RegisterGuard", true},
    {"ZOLMService", "ControlGuard", T, "0x5A4F4C4D", "ControlGuard", true},
    {"ZOLMService", "ControlPort", T, "33333", "ControlPort", false},
    {"ZOLMService", "RegisterTimeoutMs", T, "10000", "RegisterTimeoutMs", false},
    {"ZOLMService", "IdlePollUs", T, "200", "IdlePollUs", false},
    {"ZOLMService", "TraceLevel", T, "1", "TraceLevel", false},
};

// Read by the other subsystems from the fixed file.
const ZOLMConfigSetting kSharedSettings[] = {
    {"ZOLMService", "StartupApps", T, "apps.json", nullptr, false},
    {"CLI", "telnetip", T, "127.0.0.1", nullptr, false},
    {"CLI", "telnetport", T, "8802", nullptr, false},
    {"CLI", "sship", T, "0.0.0.0", nullptr, false},
    {"CLI", "sshport", T, "8801", nullptr, false},
    {"CLI", "idlesecond", T, "60", nullptr, false},
    {"CLI", "loginsecond", T, "15", nullptr, false},
    {"WebServer", "server_ip", T, "0.0.0.0", nullptr, false},
    {"WebServer", "server_port", T, "8181", nullptr, false},
    {"WebServer", "http_type", T, "http", nullptr, false},
    {"WebServer", "ui_url", T, "/zolm/ui/", nullptr, false},
    {"WebServer", "api_url", T, "/zolm/api/", nullptr, false},
    {"WebServer", "resource_location", T, "${ZOLM_ROOT}/resources/html/", nullptr, false},
    {"WebServer", "login_page", T, "index.html", nullptr, false},
    {"WebServer", "main_page", T, "index.html", nullptr, false},
    {"WebServer", "websocket_url", T, "/zolm/websocket", nullptr, false},
    {"WebServer", "ssl_certificate", T, "${ZOLM_ROOT}/system/privatefile/servercert.pem", nullptr, false},
    {"WebServer", "ssl_certificate_key", T, "${ZOLM_ROOT}/system/privatefile/serverkey.pem", nullptr, false},
    {"WebServer", "ssl_ciphers", T, "", nullptr, false},
    {"WebServer", "keepalive_enable", B, "true", nullptr, false},
    {"WebServer", "keepalive_timeout", I, "65", nullptr, false},
    {"WebServer", "m_keepalive_max", I, "5", nullptr, false},
    {"WebServer", "router", T, "router.json", nullptr, false},
    {"WebServer", "zolmauth", B, "true", nullptr, false},
    {"WebServer", "auth_username", T, "", nullptr, false},
    {"WebServer", "auth_password", T, "", nullptr, true},
    {"WebServer", "websocket_max_message", I, "1048576", nullptr, false},
    {"WebServer", "header_timeout", I, "20", nullptr, false},
    {"syslog", "level", T, "error", nullptr, false},
    {"syslog", "synchronize", T, "FALSE", nullptr, false},
    {"syslog", "file_size", I, "24657921", nullptr, false},
    {"syslog", "file_count", I, "8", nullptr, false},
    {"syslog", "table_rows", I, "10000", nullptr, false},
    {"syslog", "table_bytes", I, "16777216", nullptr, false},
    {"SYSDB", "sync", T, "false", nullptr, false},
    {"SYSDB", "sync", B, "false", nullptr, false},
    {"SYSDB", "cache", I, "104857600", nullptr, false},
    {"ZOLMService", "MaxZoneNodes", I, "4096", nullptr, false},
    {"SYSDB", "compression", B, "false", nullptr, false},
    {"SYSDB", "create_if_missing", B, "true", nullptr, false},
    {"NetconfClient", "serverip", T, "127.0.0.1", nullptr, false},
    {"NetconfClient", "serverport", T, "8989", nullptr, false},
    {"NetconfClient", "username", T, "root", nullptr, false},
    {"NetconfClient", "password", T, "", nullptr, true},
    {"NetconfClient", "subsystem", T, "", nullptr, false},
    {"NetconfServer", "server_ip", T, "127.0.0.1", nullptr, false},
    {"NetconfServer", "server_port", T, "8989", nullptr, false},
    {"MoxLang", "RootPath", T, "", nullptr, false},
    {"MoxLang", "DefaultPage", T, "", nullptr, false},
    {"MoxLang", "python", B, "false", nullptr, false},
    {"ZOLMService", "PrivateKeyPassphrase", T, "", nullptr, true},
};

#undef T
#undef I
#undef B

// Returns the first row that matches in type, section and key, or null. The comparison is
// case-sensitive, so "ZOLMService" and "zolmservice" are two sections. The strings must not be
// null, which FindZOLMSetting checks beforehand.
const ZOLMConfigSetting* FindIn(const ZOLMConfigSetting* table, size_t count, const char* section, const char* key,
                                ZOLMConfigValueType type) {
  for (size_t i = 0; i < count; ++i) {
    const ZOLMConfigSetting& s = table[i];
    // The type is part of the match because a key may be listed twice: SYSDB "sync" has one row as
    // text and one as bool.
    if (s.type == type && std::strcmp(s.section, section) == 0 && std::strcmp(s.key, key) == 0) return &s;
  }
  return nullptr;
}

// Descriptions of the JSON property model.
struct KeyDesc {
  const char* key;
  const char* desc;
};
// Looked up by map key, not by the key used in the file. A key without an entry here simply gets
// no description in the JSON.
const KeyDesc kDescriptions[] = {
    {"DiscoveryMcastAddr", "自动发现组播地址"},
    {"DiscoveryMcastAddrPort", "自动发现组播端口"},
    {"ZOLMServerIP", "ZOLM服务器地址"},
    {"ZOLMDiscoveryIntervalInMs", "ZOLM拓扑发现邻居时间"},
    {"ZOLMDiscoveryAgeingCounter", "ZOLM拓扑发现邻居老化时间"},
    {"ZOLMDiscoveryEnable", "拓扑功能打开和关闭"},
    {"ZOLMSHMSize", "ZOLM的共享内存大小"},
    {"ZOLMRcvBufferSize", "ZOLM接收报文缓冲区大小"},
    {"ZOLMSendBufferSize", "ZOLM发送报文缓冲区大小"},
    {"ReConnectInMs", "ZOLM之间重新连接的超时时间"},
    {"ZOLMTransportTimeOutCounter", "ZOLM之间连接的超时最大计数"},
    {"ZOLMTransportEchoTimeOutInMs", "ZOLM之间连接保活报文重传超时时间"},
    {"IsAutoConnect", "ZOLM之间是否重连"},
    {"ZOLMPortInt", "系统内部通信接口"},
    {"ZOLMPortExt", "系统外部通信接口"},
    {"AutoRestart", "当进程发生意外挂掉后是否自动重新启动"},
    {"KeepAliveTimer", "ZOLM和客户进程之间心跳时间"},
    {"ClusterId", "ZOLM集群标识"},
    {"DataCenterId", "ZOLM集群数据中心标识"},
    {"Version", "版本"},
    {"Category", "类型"},
    {"Origin", "公司"},
    {"Title", "标题"},
    {"Desc", "描述"},
    {"URL", "公司官网"},
};

const char* FindDescription(const std::string& key) {
  for (const KeyDesc& d : kDescriptions) {
    if (key == d.key) return d.desc;
  }
  return nullptr;
}

// A map key whose value is a secret (the map keys of the service table).
bool IsSecretMapKey(const std::string& key) {
  for (const ZOLMConfigSetting& s : kServiceSettings) {
    // Comparing with the map key works because each row of the service table has one. The shared
    // table couldn't be searched this way, as its map keys are null.
    if (s.secret && key == s.mapKey) return true;
  }
  return false;
}

// The order is tied to the app server type values: a type's name stands at index type - 1, and
// both conversion functions at the end of the file rely on it.
const char* const kAppServerNames[] = {"tcp", "udp", "shm", "ipc", "shmipc"};

// Looks the key up, inserting an empty value when it is missing.
const std::string& Value(ZOLMConfigMap& map, const char* key) { return map[key]; }

// The fallback covers only missing or empty text. A written "0" is kept as 0, which is where this
// differs from IntNonZero.
int32_t Int(ZOLMConfigMap& map, const char* key, int32_t ifEmpty) {
  const std::string& v = Value(map, key);
  return v.empty() ? ifEmpty : StrTo32(v);
}

// An integer of which 0 (also after keeping the low 16 bits) means the default.
int32_t IntNonZero(ZOLMConfigMap& map, const char* key, int32_t def) {
  int32_t v = Int(map, key, def);
  // Zero counts as "not set" here, so a NodeKeepAliveInterval of "0" gives 3000 and not an
  // interval of 0.
  return v == 0 ? def : v;
}

// Only the low 16 bits count, and 0 stands for the default. For example, 65616 becomes 80, while
// 65536 becomes 0 and so yields `def`.
uint16_t Port(ZOLMConfigMap& map, const char* key, uint16_t def) {
  const std::string& v = Value(map, key);
  if (v.empty()) return def;
  uint16_t port = static_cast<uint16_t>(StrTo32(v) & 0xFFFF);
  return port == 0 ? def : port;
}

// Unlike Value, this never returns a reference into the map; the caller gets its own string.
CYMString Text(ZOLMConfigMap& map, const char* key, const char* ifEmpty) {
  const std::string& v = Value(map, key);
  return v.empty() ? CYMString(ifEmpty) : CYMString(v);
}

// Exact, case-sensitive comparison. Empty or unlisted text is false, so a misspelt word switches a
// setting off instead of falling back to its default.
bool OneOf(ZOLMConfigMap& map, const char* key, std::initializer_list<const char*> words) {
  const std::string& v = Value(map, key);
  for (const char* w : words) {
    if (v == w) return true;
  }
  return false;
}

// Decimal, or hexadecimal with a "0x" prefix; `def` when empty, when nothing
// converts or for 0.
uint32_t Guard(ZOLMConfigMap& map, const char* key, uint32_t def) {
  std::string v = Value(map, key);
  size_t at = v.find_first_not_of(" \t");
  // Text that is empty or holds nothing but blanks and tabs.
  if (at == std::string::npos) return def;
  const char* text = v.c_str() + at;
  char* end = nullptr;
  unsigned long n;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    n = std::strtoul(text + 2, &end, 16);
    // strtoul leaves `end` at the start when no digit converts, so a bare "0x" gives the default
    // and not 0.
    if (end == text + 2) return def;
  } else {
    // strtoul itself would accept a sign and turn "-1" into a huge number; asking for a digit
    // first sends such text to the default.
    if (text[0] < '0' || text[0] > '9') return def;
    // The base is fixed at 10, so a leading zero doesn't mean octal: "010" is 10. Conversion stops
    // at the first other character, so "12ab" is 12.
    n = std::strtoul(text, &end, 10);
  }
  // Keeps the low 32 bits. Where unsigned long has 64 bits, "0x100000000" therefore becomes 0 and
  // ends up as the default.
  uint32_t value = static_cast<uint32_t>(n);
  return value == 0 ? def : value;
}

}  // namespace

// ---- settings tables ----

const ZOLMConfigSetting* GetZOLMServiceSettings(size_t& count) {
  count = sizeof(kServiceSettings) / sizeof(kServiceSettings[0]);
  return kServiceSettings;
}

// These rows have no map key and are not part of the load in ReadConfigFile; they serve as
// defaults for lookups by section and key.
const ZOLMConfigSetting* GetZOLMSharedSettings(size_t& count) {
  count = sizeof(kSharedSettings) / sizeof(kSharedSettings[0]);
  return kSharedSettings;
}

// The service table is searched first and wins when both tables list a key with the same type, as
// they do for "StartupApps". Returns null for a null argument or an undeclared key.
const ZOLMConfigSetting* FindZOLMSetting(const char* section, const char* key, ZOLMConfigValueType type) {
  if (!section || !key) return nullptr;
  size_t n = 0;
  const ZOLMConfigSetting* table = GetZOLMServiceSettings(n);
  if (const ZOLMConfigSetting* s = FindIn(table, n, section, key, type)) return s;
  table = GetZOLMSharedSettings(n);
  return FindIn(table, n, section, key, type);
}

// The table only supplies the default, so a key that no row declares is still read from the file,
// with an empty string as its default.
CYMString GetZOLMSettingString(const CConfigFile& file, const char* section, const char* key) {
  if (!section || !key) return CYMString();
  const ZOLMConfigSetting* s = FindZOLMSetting(section, key, ZOLM_CFG_TEXT);
  return file.GetStringParam(section, key, s ? s->defaultText : "");
}

// Only rows declared as integers supply a default. CLI "telnetport" is declared as text, so the
// default passed for it here is 0 and not 8802.
int GetZOLMSettingInt(const CConfigFile& file, const char* section, const char* key) {
  if (!section || !key) return 0;
  const ZOLMConfigSetting* s = FindZOLMSetting(section, key, ZOLM_CFG_INT);
  return file.GetIntParam(section, key, s ? StrTo32(s->defaultText) : 0);
}

bool GetZOLMSettingBool(const CConfigFile& file, const char* section, const char* key) {
  if (!section || !key) return false;
  const ZOLMConfigSetting* s = FindZOLMSetting(section, key, ZOLM_CFG_BOOL);
  // Only the exact word "true" in the table makes the default true.
  return file.GetBoolParam(section, key, s ? std::strcmp(s->defaultText, "true") == 0 : false);
}

// The two parts are joined as they are, with no separator added.
CYMString GetZOLMServiceConfigPath() { return GetZOLMRoot() + ZOLM_SERVICE_CFG_FILE; }

CYMString GetZOLMServiceConfigPathFromBinHome() { return GetBinHomePath() + ZOLM_SERVICE_CFG_FILE; }

// ---- CZOLMConfig ----

CZOLMConfig* CZOLMConfig::Instance() {
  CZOLMConfig* config = CYMSingletonT<CZOLMConfig>::Instance();
  // The first call loads the default file. The flag stays set afterwards, so a later
  // ReadConfigFile with another path on this object returns at once without reading.
  if (!config->m_isRead) config->ReadConfig();
  return config;
}

// Closes the shared configuration file object. The CZOLMConfig object and the values it has loaded
// stay in place.
void CZOLMConfig::CloseInstance() { CConfigFile::Instance()->Close(); }

CZOLMConfig::CZOLMConfig() {
  static const char kLine[] = "CZOLMConfig::CZOLMConfig\n";
  // The length leaves out the terminating zero of the array.
  moxbase::CYMStdoutWrite(kLine, sizeof(kLine) - 1);
}

CZOLMConfig::~CZOLMConfig() = default;

int CZOLMConfig::ReadConfig() {
  m_root = GetZOLMRoot();
  return ReadConfigFile(m_root + ZOLM_SERVICE_CFG_FILE);
}

// Loads once per object: after the first run it returns CYM_OK whatever path is given.
int CZOLMConfig::ReadConfigFile(const CYMString& path) {
  if (m_isRead) return CYM_OK;
  // Set again here because this method can also be called directly, without ReadConfig, and
  // GetProjectFile needs the root.
  m_root = GetZOLMRoot();
  m_configFile = path;
  CConfigFile* file = CConfigFile::Instance();
  // A file that can't be opened doesn't stop the load. The method goes on with the table defaults,
  // sets the read flag and returns CYM_OK, so only the trace tells of it.
  if (file->Open(path) != CYM_OK) {
    CYM_TRACE(1, "CZOLMConfig::ReadConfigFile, " << path.c_str() << " unreadable, defaults apply");
  }

  ZOLMConfigMap map;
  for (const ZOLMConfigSetting& s : kServiceSettings) {
    // The value is read by its file section and key but stored under the map key, which is the
    // name that SetConfig, ToJson and the descriptions use.
    map[s.mapKey] = file->GetStringParam(s.section, s.key, s.defaultText);
  }
  // Except for the password, the members set from here on are not touched by SetConfig, so a later
  // call of that with another map leaves them as loaded. They must be copied before the map is
  // moved away below.
  m_Projects = map["Projects"];
  m_ClusterChannels = map["ClusterChannels"];
  m_AppServers = map["AppServers"];
  m_Links = map["Links"];
  m_Nodes = map["Nodes"];
  m_Zones = map["Zones"];
  m_ClusterServers = map["ClusterServers"];
  m_Users = map["Users"];
  m_Connectors = map["Connectors"];
  m_Acceptors = map["Acceptors"];
  m_DataServers = map["DataServers"];
  m_ClusterProtocol = map["ClusterProtocol"];
  m_Password = map["Password"];
  m_IPCPath = map["IPCPath"];

  file->SaveConfig();
  SetConfig(std::move(map));
  m_isRead = true;
  return CYM_OK;
}

// Replaces the whole map and derives the typed members from it again. It doesn't merge: a key
// missing from the new map puts its member back to the default given here. The lookups also insert
// each missing key with an empty value, so it shows up later in GetConfigMap and ToJson.
void CZOLMConfig::SetConfig(ZOLMConfigMap map) {
  m_configMap = std::move(map);
  ZOLMConfigMap& m = m_configMap;

  m_DiscoveryMcastAddr = Text(m, "DiscoveryMcastAddr", "239.2.2.4");
  m_DiscoveryMcastAddrPort = Port(m, "DiscoveryMcastAddrPort", 16016);
  // Only "true" switches this on; "TRUE" and "Enable", which IsAutoConnect below also accepts,
  // count as off.
  m_ZOLMDiscoveryEnable = OneOf(m, "ZOLMDiscoveryEnable", {"true"});
  m_ZOLMServerDataAddr = Text(m, "ZOLMServerDataAddr", "127.0.0.1");
  m_RaftTimeout = Int(m, "RaftTimeout", 2000);
  // The text is converted as a 32-bit number first, so the wider member doesn't widen the range
  // that can be configured.
  m_ZOLMDiscoveryIntervalInMs = static_cast<int64_t>(Int(m, "ZOLMDiscoveryIntervalInMs", 3000));
  m_ZOLMDiscoveryAgeingCounter = Int(m, "ZOLMDiscoveryAgeingCounter", 3);
  // The 4 applies when the map has no text for this key. On a load from file the settings table
  // supplies 2 for an absent key, so the 4 isn't reached then.
  m_ZOLMTransportTimeOutCounter = Int(m, "ZOLMTransportTimeOutCounter", 4);
  m_ZOLMTransportEchoTimeOutInMs = Int(m, "ZOLMTransportEchoTimeOutInMs", 2000);
  m_ZOLMSHMSize = Int(m, "ZOLMSHMSize", 20480);
  m_ZOLMSendBufferSize = Int(m, "ZOLMSendBufferSize", 1048576);
  m_ZOLMRcvBufferSize = Int(m, "ZOLMRcvBufferSize", 1048576);
  m_ReConnectInMs = Int(m, "ReConnectInMs", 1000);
  m_ZOLMPortData = Port(m, "ZOLMPortData", 44446);
  // Only the exact word "Enable" counts, so "true" leaves the restart off.
  m_AutoRestart = OneOf(m, "AutoRestart", {"Enable"});
  m_IsAutoConnect = OneOf(m, "IsAutoConnect", {"true", "TRUE", "Enable"});
  m_CompressEnable = OneOf(m, "CompressEnable", {"true", "TRUE", "Enable"});
  // Has no fallback: an empty password stays empty.
  m_Password = Value(m, "Password");
  m_NodeKeepAliveTimer = IntNonZero(m, "NodeKeepAliveTimer", 12000);
  m_NodeKeepAliveInterval = IntNonZero(m, "NodeKeepAliveInterval", 3000);
  m_ClusterId = Int(m, "ClusterId", 0);
  m_DataCenterId = Int(m, "DataCenterId", 0);
  m_NodeId = Int(m, "NodeId", 0);
  m_NATServerKeepalive = IntNonZero(m, "NATServerKeepalive", 5000);
  m_ZOLMServerTCPAddress = Text(m, "ZOLMServerTCPAddress", "127.0.0.1");
  m_ZOLMServerTCPPort = Port(m, "ZOLMServerTCPPort", 24445);
  m_AppServerShm_JNO = static_cast<uint32_t>(Int(m, "AppServerShm_JNO", 0));
  m_AppServerShm_SERVICE = static_cast<uint32_t>(Int(m, "AppServerShm_SERVICE", 0));
  m_nodekeepaliveinterval = Int(m, "nodekeepaliveinterval", 4000);
  m_nodekeepalivefails = Int(m, "nodekeepalivefails", 5);
  m_nodecheckinterval = Int(m, "nodecheckinterval", 4000);
  m_RegisterGuard = Guard(m, "RegisterGuard", kZOLMDefaultRegisterGuard);
  m_ControlGuard = Guard(m, "ControlGuard", kZOLMDefaultControlGuard);
  m_ControlPort = Port(m, "ControlPort", kZOLMDefaultControlPort);
  m_IdlePollUs = Int(m, "IdlePollUs", kZOLMDefaultIdlePollUs);
  m_TraceLevel = Int(m, "TraceLevel", kZOLMDefaultTraceLevel);
}

// Works on the caller's map and not on the loaded one. It drops the entries altogether, whereas
// ToJson keeps the keys and blanks their values.
void CZOLMConfig::EraseSecrets(ZOLMConfigMap& map) {
  for (const ZOLMConfigSetting& s : kServiceSettings) {
    if (s.secret) map.erase(s.mapKey);
  }
}

// Writes over entries with the same key and keeps the others in `out`. Secret values are copied
// too, so a map meant for display has to go through EraseSecrets afterwards.
void CZOLMConfig::GetConfigMap(ZOLMConfigMap& out) const {
  for (const auto& entry : m_configMap) out[entry.first] = entry.second;
}

// The root and the file name are set by ReadConfigFile, so the path is complete only after a load.
// With the default name it is the root followed by /conf/projects.json.
CYMString CZOLMConfig::GetProjectFile() const { return m_root + "/conf/" + m_Projects; }

void CZOLMConfig::ToJson(Json::Value& array) const {
  // Appends to an existing array and turns a null value into one. A value of another kind is left
  // alone, and the caller gets no sign of it.
  if (!array.isNull() && !array.isArray()) return;
  if (array.isNull()) array = Json::Value(Json::arrayValue);
  for (const auto& entry : m_configMap) {
    Json::Value prop(Json::objectValue);
    prop["component"] = "ZOLM";
    prop["fqComponent"] = "system.zolm";
    prop["prop"] = entry.first;
    prop["id"] = entry.first;
    prop["type"] = "string";
    // Secrets are still listed, so a reader sees that the setting exists, but both value fields
    // are blanked.
    const bool secret = IsSecretMapKey(entry.first);
    prop["value"] = secret ? std::string() : entry.second;
    prop["defValue"] = secret ? std::string() : entry.second;
    if (const char* desc = FindDescription(entry.first)) prop["desc"] = desc;
    array.append(prop);
  }
}

// Changes the shared file object only. The typed members and the map keep their loaded values, and
// since the read flag is set, ReadConfig won't refresh them.
int CZOLMConfig::SetIntParam(const CYMString& section, const CYMString& key, int value) {
  return CConfigFile::Instance()->SetIntParam(section, key, value);
}

int CZOLMConfig::SetStringParam(const CYMString& section, const CYMString& key, const CYMString& value) {
  return CConfigFile::Instance()->SetStringParam(section, key, value);
}

int CZOLMConfig::SetBoolParam(const CYMString& section, const CYMString& key, bool value) {
  return CConfigFile::Instance()->SetBoolParam(section, key, value);
}

int CZOLMConfig::SaveConfig() { return CConfigFile::Instance()->SaveConfig(); }

// Opens the service file at its fixed path, even if this object was loaded from another one
// through ReadConfigFile.
int CZOLMConfig::OpenConfig() { return CConfigFile::Instance()->Open(GetZOLMServiceConfigPath()); }

int CZOLMConfig::CloseConfig() { return CConfigFile::Instance()->Close(); }

void CZOLMConfig::PrintParam(const ZOLMConfigMap&) const {}

const char* CZOLMConfig::ZOLMAppServerTypeToString(int type) {
  // The range check comes first because the type is used as an index, less one.
  if (type >= ZOLM_APPSERVER_TCP && type <= ZOLM_APPSERVER_SHMIPC) return kAppServerNames[type - 1];
  return "unknown";
}

// The reverse lookup, case-sensitive: "shm" is found at index 2 and gives 3.
int CZOLMConfig::StringToZOLMAppServerType(const CYMString& text) {
  // The bound is the number of names in kAppServerNames and has to change along with that array.
  for (int i = 0; i < 5; ++i) {
    if (text == kAppServerNames[i]) return i + 1;
  }
  return ZOLM_APPSERVER_UNKNOWN;
}

}  // namespace utils
}  // namespace zolm
