/*
 * Exercises reading, converting, exporting and saving the service settings through CZOLMConfig and
 * the free settings readers. Most tests build a fixture that writes a settings text under a
 * temporary root and reads it at once, then compare both the raw text in the map and the converted
 * members. CConfigFile::Instance() is shared by the whole process and holds the file read last, so
 * a check against it must come before another fixture is built. Missing keys, empty values and
 * unusable values are tested apart because they can lead to different results for the same member.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "ZOLMConfig.h"
#include "ZOLMUtils.h"
#include "testsupport.h"

using namespace zolm::utils;

namespace {

// Returns the bytes of the file unchanged, since binary mode turns off newline translation. A file
// that cannot be opened gives an empty string, because the iterator over a failed stream already
// equals the end iterator. The extra parentheses around the first argument keep the expression
// from being parsed as a function declaration.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A configuration object read from `text` written as <root>/conf/zolmservice.cfg.
struct ConfigFixture {
  // Members are initialized in the order they are declared, and path is built from root, so root
  // has to stay first. It also outlives the other two, as destruction runs in the opposite order.
  zolm_test::TempRoot root;
  std::string path = root.path() + "/conf/zolmservice.cfg";
  CZOLMConfig config;

  // A null text writes no file at all, which is how the missing-file case is produced; an empty
  // string would still write a file, with nothing in it. The write must come before ReadConfig,
  // because the object does not pick up later changes to the file.
  explicit ConfigFixture(const char* text = nullptr) {
    if (text) zolm_test::WriteFile(path, text);
    config.ReadConfig();
  }
};

}  // namespace

// These are the values before anything is read or set, and several differ from the ones a read
// leaves behind. The transport timeout counter, for instance, starts at 4 here but becomes 2 when
// the file is missing, and the discovery interval goes from 0 to 3000.
TEST(ZOLMConfig, ConstructedState) {
  CZOLMConfig c;
  EXPECT_FALSE(c.m_isRead);
  EXPECT_EQ(0, c.m_NATServerKeepalive);
  EXPECT_EQ(0, c.m_nodecheckinterval);
  EXPECT_EQ(4, c.m_ZOLMTransportTimeOutCounter);
  EXPECT_EQ(12000, c.m_NodeKeepAliveTimer);
  EXPECT_EQ(0, c.m_ZOLMDiscoveryIntervalInMs);
  EXPECT_EQ(0u, c.m_ZOLMServerTCPPort);
  EXPECT_TRUE(c.m_configMap.empty());
}

// Without a file every setting of both tables reads as its default, and
// the defaults are taken verbatim ("${ZOLM_ROOT}" is not expanded).
TEST(ZOLMConfig, MissingFileGivesEveryDefault) {
  ConfigFixture f;
  CZOLMConfig& c = f.config;
  EXPECT_TRUE(c.m_isRead);
  // ReadConfig is given no path, so this shows that the object worked out the same location under
  // the temporary root as the fixture did.
  EXPECT_EQ(f.path, c.m_configFile);

  size_t n = 0;
  const ZOLMConfigSetting* rows = GetZOLMServiceSettings(n);
  EXPECT_EQ(51u, n);
  // Equal sizes also prove that no two rows of the table share a mapKey, since a duplicate would
  // leave the map with fewer entries than n.
  EXPECT_EQ(n, c.m_configMap.size());
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(rows[i].defaultText, c.m_configMap[rows[i].mapKey]) << rows[i].mapKey;

  EXPECT_EQ("projects.json", c.m_Projects);
  EXPECT_EQ("zolm_dataserver.json", c.m_DataServers);
  EXPECT_EQ("tcp", c.m_ClusterProtocol);
  EXPECT_EQ("239.2.2.4", c.m_DiscoveryMcastAddr);
  EXPECT_EQ(16016, c.m_DiscoveryMcastAddrPort);
  EXPECT_EQ(3000, c.m_ZOLMDiscoveryIntervalInMs);
  EXPECT_TRUE(c.m_ZOLMDiscoveryEnable);
  EXPECT_TRUE(c.m_IsAutoConnect);
  EXPECT_FALSE(c.m_AutoRestart);  // "disable"
  EXPECT_FALSE(c.m_CompressEnable);
  EXPECT_EQ(2, c.m_ZOLMTransportTimeOutCounter);
  EXPECT_EQ(44446, c.m_ZOLMPortData);
  EXPECT_EQ(5000, c.m_NATServerKeepalive);
  EXPECT_EQ("127.0.0.1", c.GetZOLMServerTCPIP());
  EXPECT_EQ(24445, c.GetZOLMServerTCPPort());
  // With no file the shared-memory job number is 0 while the service number is 1, so the two
  // defaults must not be assumed to be alike.
  EXPECT_EQ(0, c.GetAppServerShmJno());
  EXPECT_EQ(1, c.GetAppServerShmService());
  EXPECT_EQ(4000, c.m_nodecheckinterval);
  EXPECT_EQ("", c.m_Password);
  EXPECT_EQ("", c.m_IPCPath);
  EXPECT_EQ(33333, c.m_ControlPort);
  EXPECT_EQ(200, c.m_IdlePollUs);
  EXPECT_EQ(1, c.m_TraceLevel);
  EXPECT_EQ(0x1234u, c.m_RegisterGuard);
  EXPECT_EQ(0x5A4F4C4Du, c.m_ControlGuard);
  EXPECT_EQ(GetZOLMRoot() + "/conf/projects.json", c.GetProjectFile());
  // Reading saved nothing: no file appears.
  EXPECT_FALSE(std::ifstream(f.path).good());

  // The readers of the other subsystems get their defaults too.
  CConfigFile* file = CConfigFile::Instance();
  // Here n and rows are reused for the second table, so the checks above that depend on the
  // service table have to stay ahead of this call.
  rows = GetZOLMSharedSettings(n);
  for (size_t i = 0; i < n; ++i) {
    const ZOLMConfigSetting& s = rows[i];
    // The table keeps each default as text, so the expected value is converted according to the
    // row's type before it is compared. For a boolean row only the exact text "true" counts as
    // true.
    switch (s.type) {
      case ZOLM_CFG_TEXT: EXPECT_EQ(s.defaultText, GetZOLMSettingString(*file, s.section, s.key)) << s.key; break;
      case ZOLM_CFG_INT: EXPECT_EQ(StrTo32(s.defaultText), GetZOLMSettingInt(*file, s.section, s.key)) << s.key; break;
      case ZOLM_CFG_BOOL:
        EXPECT_EQ(std::strcmp(s.defaultText, "true") == 0, GetZOLMSettingBool(*file, s.section, s.key)) << s.key;
        break;
    }
  }
  EXPECT_EQ("${ZOLM_ROOT}/resources/html/", GetZOLMSettingString(*file, "WebServer", "resource_location"));
  EXPECT_EQ(104857600, GetZOLMSettingInt(*file, "SYSDB", "cache"));
  EXPECT_TRUE(GetZOLMSettingBool(*file, "SYSDB", "create_if_missing"));
  // An unlisted section and key are not an error for the string reader: the result is simply
  // empty, the same as for a key whose value is empty.
  EXPECT_EQ("", GetZOLMSettingString(*file, "NoSection", "nokey"));
}

// Values of a present file are taken verbatim and converted into the members.
TEST(ZOLMConfig, PresentFileIsReadVerbatim) {
  ConfigFixture f(
      "# service settings\n"
      "[ZOLMService]\n"
      "Projects = my projects.json\n"
      "links = ${ZOLM_ROOT}/links.json\n"
      "ClusterProtocol = udp\n"
      "DiscoveryMcastAddrPort = 70000\n"
      "ZOLMDiscoveryIntervalInMs = 1500\n"
      "AutoRestart = Enable\n"
      "ClusterId = 3\n"
      "DataCenterId = 4\n"
      "NodeId = 5\n"
      "Password = s3cr'et;\n"
      "RegisterGuard = 0x4321\n"
      "ControlGuard = 305419896\n"
      "[inet_appserver]\n"
      "inet_address = 10.1.2.3\n"
      "inet_port = 30000\n"
      "[shmappserver]\n"
      "jno = 65543\n"
      "serverno = 9\n"
      "[ipcserver]\n"
      "path = /tmp/zolm.sock\n"
      "[WebServer]\n"
      "server_port = 9090\n"
      "keepalive_timeout =\n"
      "[SYSDB]\n"
      "sync = true\n");
  CZOLMConfig& c = f.config;
  EXPECT_EQ("my projects.json", c.m_Projects);
  // The placeholder stays in the value as written, so whoever uses m_Links receives "${ZOLM_ROOT}"
  // and not a resolved folder.
  EXPECT_EQ("${ZOLM_ROOT}/links.json", c.m_Links);
  EXPECT_EQ("udp", c.m_ClusterProtocol);
  EXPECT_EQ(4464, c.m_DiscoveryMcastAddrPort);  // low 16 bits of 70000
  EXPECT_EQ(1500, c.m_ZOLMDiscoveryIntervalInMs);
  EXPECT_TRUE(c.m_AutoRestart);
  EXPECT_EQ(3, c.m_ClusterId);
  EXPECT_EQ(4, c.m_DataCenterId);
  EXPECT_EQ(5, c.m_NodeId);
  // The quote and the semicolon belong to the value: neither starts a string or a comment, nor is
  // either stripped. Quoting support in the parser would change such passwords.
  EXPECT_EQ("s3cr'et;", c.m_Password);
  // The guards accept both notations: this one is written in hexadecimal with a 0x prefix, the
  // next in plain decimal.
  EXPECT_EQ(0x4321u, c.m_RegisterGuard);
  EXPECT_EQ(305419896u, c.m_ControlGuard);
  EXPECT_EQ("10.1.2.3", c.GetZOLMServerTCPIP());
  EXPECT_EQ(30000, c.GetZOLMServerTCPPort());
  // The member keeps the full number, while the getter below returns only what fits in 16 bits:
  // 65543 - 65536 = 7.
  EXPECT_EQ(65543u, c.m_AppServerShm_JNO);
  EXPECT_EQ(7, c.GetAppServerShmJno());
  EXPECT_EQ(9, c.GetAppServerShmService());
  EXPECT_EQ("/tmp/zolm.sock", c.m_IPCPath);
  EXPECT_EQ(GetZOLMRoot() + "/conf/my projects.json", c.GetProjectFile());

  CConfigFile* file = CConfigFile::Instance();
  EXPECT_EQ("9090", GetZOLMSettingString(*file, "WebServer", "server_port"));
  EXPECT_EQ(65, GetZOLMSettingInt(*file, "WebServer", "keepalive_timeout"));  // empty: default
  // The same key read as a string stays empty, because a present key with no value is not replaced
  // by its default here. Only the integer reader above falls back, to 65.
  EXPECT_EQ("", GetZOLMSettingString(*file, "WebServer", "keepalive_timeout"));
  EXPECT_TRUE(GetZOLMSettingBool(*file, "SYSDB", "sync"));
  EXPECT_EQ("true", GetZOLMSettingString(*file, "SYSDB", "sync"));

  // A second read, of any file, changes nothing.
  zolm_test::WriteFile(f.root.path() + "/other.cfg", "[ZOLMService]\nNodeId = 9\n");
  // The call reports success even though it takes nothing from the second file, so a return of 0
  // does not prove that the named file was loaded. Both the NodeId of 5 and the recorded path
  // remain those of the first read.
  EXPECT_EQ(0, c.ReadConfigFile((f.root.path() + "/other.cfg").c_str()));
  EXPECT_EQ(5, c.m_NodeId);
  EXPECT_EQ(f.path, c.m_configFile);
}

// A key given with an empty value takes the object's own fallback, which is
// not always the file default of a missing key.
TEST(ZOLMConfig, EmptyVersusMissingKeys) {
  const char* keys[][2] = {
      {"ZOLMService", "ZOLMTransportTimeOutCounter"}, {"ZOLMService", "ZOLMDiscoveryEnable"},
      {"ZOLMService", "IsAutoConnect"},               {"ZOLMService", "DiscoveryMcastAddrPort"},
      {"ZOLMService", "ZOLMDiscoveryIntervalInMs"},   {"ZOLMService", "NATServerKeepalive"},
      {"ZOLMService", "Projects"},                    {"ZOLMService", "DiscoveryMcastAddr"},
      {"shmappserver", "serverno"},                   {"zolmservice", "nodecheckinterval"},
  };
  std::string text;
  // A section header is written before each key, so "[ZOLMService]" occurs several times in the
  // text. The result holds only if the parser adds repeated sections together instead of keeping
  // just one of them.
  for (auto& k : keys) text += std::string("[") + k[0] + "]\n" + k[1] + " =\n";
  ConfigFixture empty(text.c_str());
  // Both objects stay alive side by side, which works because each one copies its settings into
  // its own members and map. Building the second must not disturb the values of the first.
  ConfigFixture missing("[ZOLMService]\nunrelated = 1\n");

  const struct {
    const char* name;
    std::function<long long(const CZOLMConfig&)> get;
    long long ifMissing;
    long long ifEmpty;
  } cases[] = {
      {"ZOLMTransportTimeOutCounter", [](const CZOLMConfig& c) { return c.m_ZOLMTransportTimeOutCounter; }, 2, 4},
      {"ZOLMDiscoveryEnable", [](const CZOLMConfig& c) { return c.m_ZOLMDiscoveryEnable; }, 1, 0},
      {"IsAutoConnect", [](const CZOLMConfig& c) { return c.m_IsAutoConnect; }, 1, 0},
      {"DiscoveryMcastAddrPort", [](const CZOLMConfig& c) { return c.m_DiscoveryMcastAddrPort; }, 16016, 16016},
      {"ZOLMDiscoveryIntervalInMs", [](const CZOLMConfig& c) { return c.m_ZOLMDiscoveryIntervalInMs; }, 3000, 3000},
      {"NATServerKeepalive", [](const CZOLMConfig& c) { return c.m_NATServerKeepalive; }, 5000, 5000},
      {"Projects", [](const CZOLMConfig& c) { return c.m_Projects.size(); }, 13, 0},
      {"DiscoveryMcastAddr", [](const CZOLMConfig& c) { return c.m_DiscoveryMcastAddr.size(); }, 9, 9},
      {"AppServerShm_SERVICE", [](const CZOLMConfig& c) { return c.m_AppServerShm_SERVICE; }, 1, 0},
      {"nodecheckinterval", [](const CZOLMConfig& c) { return c.m_nodecheckinterval; }, 4000, 4000},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.ifMissing, k.get(missing.config)) << k.name << " missing";
    EXPECT_EQ(k.ifEmpty, k.get(empty.config)) << k.name << " empty";
  }
  // The map keeps the raw text and not the value in force: it holds an empty string although the
  // member fell back to 4. Code that needs the effective setting has to read the member.
  EXPECT_EQ("", empty.config.m_configMap["ZOLMTransportTimeOutCounter"]);
  EXPECT_EQ("2", missing.config.m_configMap["ZOLMTransportTimeOutCounter"]);
}

// SetConfig's conversions of single values.
TEST(ZOLMConfig, SetConfigConversions) {
  // Zero is replaced by a fallback for ports, keepalive times and guards, but kept for
  // ZOLMTransportTimeOutCounter and RaftTimeout. Numbers skip leading blanks and stop at the first
  // character that is no digit, so "  -12abc" gives -12 and "abc" gives 0. Negative intervals pass
  // unchanged. Each flag accepts its own spellings: "true" turns on CompressEnable but not
  // AutoRestart, and "TRUE" turns on IsAutoConnect but not ZOLMDiscoveryEnable.
  const struct {
    const char* key;
    const char* value;
    std::function<long long(const CZOLMConfig&)> get;
    long long expected;
  } cases[] = {
      {"DiscoveryMcastAddrPort", "0", [](const CZOLMConfig& c) { return c.m_DiscoveryMcastAddrPort; }, 16016},
      {"ZOLMPortData", "0", [](const CZOLMConfig& c) { return c.m_ZOLMPortData; }, 44446},
      {"ZOLMServerTCPPort", "0", [](const CZOLMConfig& c) { return c.m_ZOLMServerTCPPort; }, 24445},
      {"ZOLMServerTCPPort", "70000", [](const CZOLMConfig& c) { return c.m_ZOLMServerTCPPort; }, 4464},
      {"NodeKeepAliveTimer", "0", [](const CZOLMConfig& c) { return c.m_NodeKeepAliveTimer; }, 12000},
      {"NodeKeepAliveInterval", "0", [](const CZOLMConfig& c) { return c.m_NodeKeepAliveInterval; }, 3000},
      {"NATServerKeepalive", "0", [](const CZOLMConfig& c) { return c.m_NATServerKeepalive; }, 5000},
      {"ZOLMTransportTimeOutCounter", "0", [](const CZOLMConfig& c) { return c.m_ZOLMTransportTimeOutCounter; }, 0},
      {"RaftTimeout", "0", [](const CZOLMConfig& c) { return c.m_RaftTimeout; }, 0},
      {"ClusterId", "  -12abc", [](const CZOLMConfig& c) { return c.m_ClusterId; }, -12},
      {"NodeId", "abc", [](const CZOLMConfig& c) { return c.m_NodeId; }, 0},
      {"ZOLMDiscoveryIntervalInMs", "-5", [](const CZOLMConfig& c) { return c.m_ZOLMDiscoveryIntervalInMs; }, -5},
      {"ZOLMDiscoveryEnable", "TRUE", [](const CZOLMConfig& c) { return c.m_ZOLMDiscoveryEnable; }, 0},
      {"ZOLMDiscoveryEnable", "true", [](const CZOLMConfig& c) { return c.m_ZOLMDiscoveryEnable; }, 1},
      {"AutoRestart", "true", [](const CZOLMConfig& c) { return c.m_AutoRestart; }, 0},
      {"AutoRestart", "Enable", [](const CZOLMConfig& c) { return c.m_AutoRestart; }, 1},
      {"IsAutoConnect", "TRUE", [](const CZOLMConfig& c) { return c.m_IsAutoConnect; }, 1},
      {"IsAutoConnect", "Enable", [](const CZOLMConfig& c) { return c.m_IsAutoConnect; }, 1},
      {"IsAutoConnect", "True", [](const CZOLMConfig& c) { return c.m_IsAutoConnect; }, 0},
      {"CompressEnable", "yes", [](const CZOLMConfig& c) { return c.m_CompressEnable; }, 0},
      {"CompressEnable", "1", [](const CZOLMConfig& c) { return c.m_CompressEnable; }, 0},
      {"CompressEnable", "true", [](const CZOLMConfig& c) { return c.m_CompressEnable; }, 1},
      {"RegisterGuard", "0X00ff", [](const CZOLMConfig& c) { return c.m_RegisterGuard; }, 255},
      {"RegisterGuard", "junk", [](const CZOLMConfig& c) { return c.m_RegisterGuard; }, 0x1234},
      {"ControlGuard", "0", [](const CZOLMConfig& c) { return c.m_ControlGuard; }, 0x5A4F4C4D},
  };
  for (const auto& k : cases) {
    // A new object for each row keeps a value set by one case from hiding a failed conversion in
    // the next.
    CZOLMConfig c;
    c.SetConfig({{k.key, k.value}});
    EXPECT_EQ(k.expected, k.get(c)) << k.key << "=\"" << k.value << "\"";
  }
}

// An empty map leaves every member at its fallback and the map holding every
// listed key, empty; unlisted keys stay in the map only.
TEST(ZOLMConfig, SetConfigWithEmptyAndForeignMaps) {
  CZOLMConfig c;
  c.SetConfig({});
  EXPECT_EQ(36u, c.m_configMap.size());
  for (const auto& e : c.m_configMap) EXPECT_EQ("", e.second) << e.first;
  EXPECT_EQ("239.2.2.4", c.m_DiscoveryMcastAddr);
  EXPECT_EQ("127.0.0.1", c.m_ZOLMServerDataAddr);
  EXPECT_EQ("127.0.0.1", c.m_ZOLMServerTCPAddress);
  EXPECT_EQ(4, c.m_ZOLMTransportTimeOutCounter);
  EXPECT_EQ(3000, c.m_ZOLMDiscoveryIntervalInMs);
  EXPECT_EQ(4000, c.m_nodecheckinterval);
  EXPECT_EQ(5000, c.m_NATServerKeepalive);
  EXPECT_FALSE(c.m_ZOLMDiscoveryEnable);
  EXPECT_EQ(0u, c.m_AppServerShm_SERVICE);

  c.SetConfig({{"Version", "1.0"}, {"NodeId", "8"}});
  // The second call adds one entry to the 36 listed keys, namely the unlisted "Version"; NodeId
  // was already there and only changes its value.
  EXPECT_EQ(37u, c.m_configMap.size());
  EXPECT_EQ(8, c.m_NodeId);

  // GetConfigMap merges into the caller's map instead of replacing it. Keys on both sides take the
  // object's value, so "old" becomes "8", and the caller's own "Mine" survives, which makes 37 + 1
  // = 38 entries.
  ZOLMConfigMap out{{"NodeId", "old"}, {"Mine", "kept"}};
  c.GetConfigMap(out);
  EXPECT_EQ("8", out["NodeId"]);
  EXPECT_EQ("kept", out["Mine"]);
  EXPECT_EQ("1.0", out["Version"]);
  EXPECT_EQ(38u, out.size());
}

// The JSON property model: one object per entry, descriptions where known,
// and the password and guards blanked. The password reaches no trace line,
// no output and no dump while the configuration is read, dumped and saved.
TEST(ZOLMConfig, PropertyModelAndPasswordSafety) {
  const std::string secret = "pa55-w0rd-value";
  std::string traced;
  IYMTraceManager::Instance()->SetLevel(9);
  // The callback refers to the local string traced, so it has to be removed before this test
  // returns. It is installed, and both streams are captured, before the fixture exists, because
  // the password is already read in the fixture's constructor.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traced += line + "\n"; });
  zolm_test::CaptureStdout();
  zolm_test::CaptureStderr();

  Json::Value array;
  {
    ConfigFixture f(("[ZOLMService]\nPassword = " + secret +
                     "\nNodeId = 2\nRegisterGuard = 0x7A7B\nControlGuard = 0x6C6D6E6F\n")
                        .c_str());
    // Confirms that the password really reached the object; otherwise the searches for it further
    // down would pass without proving anything.
    EXPECT_EQ(secret, f.config.m_Password);
    f.config.m_configMap["Version"] = "2.1";
    f.config.m_configMap["Custom"] = "x";
    f.config.ToJson(array);
    f.config.PrintParam(f.config.m_configMap);
    // The new number goes to the file's contents and not to the member, so it reaches the disk
    // with SaveConfig while m_NodeId stays 2.
    EXPECT_EQ(0, f.config.SetIntParam("ZOLMService", "NodeId", 6));
    EXPECT_EQ(0, f.config.SaveConfig());
    EXPECT_EQ(2, f.config.m_NodeId);  // the object keeps its values
    EXPECT_NE(std::string::npos, ReadAll(f.path).find("NodeId = 6"));
  }
  std::string out = zolm_test::GetCapturedStdout();
  std::string err = zolm_test::GetCapturedStderr();
  IYMTraceManager::Instance()->SetCapture(nullptr);

  ASSERT_TRUE(array.isArray());
  // The 51 service settings plus the two keys added by hand, Version and Custom.
  EXPECT_EQ(53u, array.size());
  int blankedGuards = 0;
  bool sawPassword = false, sawVersion = false, sawCustom = false;
  for (const Json::Value& p : array) {
    EXPECT_EQ("ZOLM", p["component"].asString());
    EXPECT_EQ("system.zolm", p["fqComponent"].asString());
    EXPECT_EQ(p["prop"], p["id"]);
    EXPECT_EQ("string", p["type"].asString());
    const std::string key = p["prop"].asString();
    if (key == "Password") {
      sawPassword = true;
      EXPECT_EQ("", p["value"].asString());
      EXPECT_EQ("", p["defValue"].asString());
    } else if (key == "RegisterGuard" || key == "ControlGuard") {
      ++blankedGuards;
      EXPECT_EQ("", p["value"].asString());
      EXPECT_EQ("", p["defValue"].asString());
    } else if (key == "NodeId") {
      // Both fields show the number that came from the file, and they still say 2 because ToJson
      // ran before SetIntParam.
      EXPECT_EQ("2", p["value"].asString());
      EXPECT_EQ("2", p["defValue"].asString());
      EXPECT_FALSE(p.isMember("desc"));
    } else if (key == "Version") {
      sawVersion = true;
      EXPECT_EQ("版本", p["desc"].asString());
    } else if (key == "Custom") {
      sawCustom = true;
      EXPECT_FALSE(p.isMember("desc"));
    } else if (key == "DiscoveryMcastAddr") {
      EXPECT_EQ("自动发现组播地址", p["desc"].asString());
    }
  }
  // The checks in the loop run only for keys that are present, so without these flags and the
  // guard count a missing entry would go unnoticed.
  EXPECT_TRUE(sawPassword && sawVersion && sawCustom);
  EXPECT_EQ(2, blankedGuards);
  const std::string styled = array.toStyledString();
  EXPECT_EQ(std::string::npos, styled.find("0x7A7B"));
  EXPECT_EQ(std::string::npos, styled.find("0x6C6D6E6F"));
  EXPECT_EQ(std::string::npos, array.toStyledString().find(secret));
  EXPECT_EQ(std::string::npos, traced.find(secret));
  EXPECT_EQ(std::string::npos, out.find(secret));
  EXPECT_EQ(std::string::npos, err.find(secret));
  // Shows that the capture of stdout was working, so the absence of the password from out means
  // something.
  EXPECT_NE(std::string::npos, out.find("CZOLMConfig::CZOLMConfig\n"));

  // A target that is no array is left alone (and nothing throws).
  CZOLMConfig c;
  // Fills the map first, so that ToJson has entries to write and the unchanged size of the object
  // below is a real result.
  c.SetConfig({});
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  c.ToJson(object);
  EXPECT_TRUE(object.isObject());
  EXPECT_EQ(1u, object.size());
}

// The process-wide object reads the fixed file once, on first use: in a
// process of its own.
TEST(ZOLMConfig, InstanceReadsTheFixedFileOnce) {
  // A true result ends the test here, so the steps below run only where the call returns false.
  // They need a process in which no other test has created the single instance yet.
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  const std::string path = root.path() + "/conf/zolmservice.cfg";
  // The file has to be in place before the first Instance() call, as that call does the reading.
  zolm_test::WriteFile(path, "[ZOLMService]\nNodeId = 11\n");
  CZOLMConfig* c = CZOLMConfig::Instance();
  EXPECT_TRUE(c->m_isRead);
  EXPECT_EQ(11, c->m_NodeId);
  EXPECT_EQ(GetZOLMServiceConfigPath(), c->m_configFile);
  zolm_test::WriteFile(path, "[ZOLMService]\nNodeId = 12\n");
  EXPECT_EQ(c, CZOLMConfig::Instance());
  EXPECT_EQ(11, c->m_NodeId);

  // OpenConfig loads the rewritten file into the shared CConfigFile, which now answers 12,
  // although the member had still been 11 a moment before.
  EXPECT_EQ(0, c->OpenConfig());
  EXPECT_EQ(12, CConfigFile::Instance()->GetIntParam("ZOLMService", "NodeId"));
  // Closing the instance also resets the shared file object, whose path becomes empty. The pointer
  // c is not used after this point.
  CZOLMConfig::CloseInstance();
  EXPECT_EQ("", CConfigFile::Instance()->GetPath());
}

// The two conversions are inverse for types 1 to 5. Outside that range the name is "unknown", and
// text that is not recognized gives 0, which is therefore not usable as a type. Matching is exact,
// so a different case or a trailing blank already fails.
TEST(ZOLMConfig, AppServerTypeNames) {
  const struct {
    int type;
    const char* name;
  } names[] = {{1, "tcp"}, {2, "udp"}, {3, "shm"}, {4, "ipc"}, {5, "shmipc"}};
  for (const auto& n : names) {
    EXPECT_STREQ(n.name, CZOLMConfig::ZOLMAppServerTypeToString(n.type));
    EXPECT_EQ(n.type, CZOLMConfig::StringToZOLMAppServerType(n.name));
  }
  EXPECT_STREQ("unknown", CZOLMConfig::ZOLMAppServerTypeToString(0));
  EXPECT_STREQ("unknown", CZOLMConfig::ZOLMAppServerTypeToString(6));
  EXPECT_EQ(0, CZOLMConfig::StringToZOLMAppServerType("TCP"));
  EXPECT_EQ(0, CZOLMConfig::StringToZOLMAppServerType("shmipc "));
  EXPECT_EQ(0, CZOLMConfig::StringToZOLMAppServerType(""));
}
