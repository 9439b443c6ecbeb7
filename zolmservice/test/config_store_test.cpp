// The configuration store in this process: the table behind a process's
// channel, what is sent on to the processes and what is refused, the trace
// lines of the changes, the whole-table syncs and the start-up copy of the
// configuration without its secrets.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "ZOLMSqliteDB.h"
#include "datafwd_test_support.h"
#include "moxbase/moxbase.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ConfigurationProcess.h"

using namespace zolm::zolmservice;

namespace {

struct CSent {
  uint16_t type;
  uint32_t argument;
  std::string body;
};

// The service object with its sends to the attached processes recorded.
class CRecordingConfiguration : public CConfigurationProcess {
 public:
  CRecordingConfiguration() : CConfigurationProcess(nullptr) {}
  void SendToAllChannel(uint16_t type, uint32_t argument, const char* data, size_t length) override {
    m_all.push_back({type, argument, std::string(data, length)});
  }
  std::vector<CSent> m_all;
};

// A process's channel whose own sends are recorded.
class CRecordingChannel : public CConfigurationLibhannel {
 public:
  explicit CRecordingChannel(CConfigurationProcess* process) : CConfigurationLibhannel(process, nullptr) {}
  int SendToPeer(uint16_t type, uint32_t argument, const char* data, size_t length) override {
    m_sent.push_back({type, argument, std::string(data, length)});
    return CYM_OK;
  }
  int Send(uint16_t type, const std::string& body) {
    return OnZOLMMessage(type, 0, body.empty() ? nullptr : body.data(), body.size());
  }
  std::vector<CSent> m_sent;
};

// A peer channel that records the configuration PDUs' payloads.
class CConfigPeer : public datafwd_test::RecordingChannel {
 public:
  CConfigPeer() : RecordingChannel(zolm::utils::CZOLMNodeAddress(1, 2, 9), true) {}
  int SendAddConfig(CYMMessageBlock& payload) override {
    m_configs.push_back(payload.FlattenChained());
    return CYM_OK;
  }
  std::vector<std::string> m_configs;
};

std::string Item(const std::string& key, const std::string& value) {
  Json::Value v(Json::objectValue);
  v["key"] = key;
  v["value"] = value;
  return v.toStyledString();
}

std::string Key(const std::string& key) {
  Json::Value v(Json::objectValue);
  v["key"] = key;
  return v.toStyledString();
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(CYM_OK, Manager().InitDB());
  }
  CConfigurationManager& Manager() { return m_process.GetManager(); }
  std::string Lookup(const std::string& key) {
    CYMString value = "<untouched>";
    EXPECT_EQ(CYM_OK, Manager().LookupConfig(key, value));
    return value;
  }
  std::string Path() const { return m_root.path() + "/system/database/config/config.persis"; }

  zolm_test::TempRoot m_root;
  CRecordingConfiguration m_process;
  CRecordingChannel m_channel{&m_process};
};

TEST_F(ConfigStoreTest, AcceptedChangesGoUnchangedToEveryProcessAndRefusedOnesNowhere) {
  zolm_service_test::TraceCapture trace;
  const std::string add = Item("k", "v \"1\"");
  EXPECT_EQ(CYM_OK, m_channel.Send(80, add));
  EXPECT_EQ(CYM_OK, m_channel.Send(82, Item("k", "v2")));
  // An update and a removal of an absent key succeed at the table.
  EXPECT_EQ(CYM_OK, m_channel.Send(82, Item("absent", "x")));
  EXPECT_EQ(CYM_OK, m_channel.Send(81, Key("absent")));
  ASSERT_EQ(4u, m_process.m_all.size());
  EXPECT_EQ(80, m_process.m_all[0].type);
  EXPECT_EQ(add, m_process.m_all[0].body);  // the received bytes, unchanged
  EXPECT_EQ(82, m_process.m_all[1].type);
  EXPECT_EQ(82, m_process.m_all[2].type);
  EXPECT_EQ(81, m_process.m_all[3].type);
  for (const CSent& s : m_process.m_all) EXPECT_EQ(0u, s.argument);
  EXPECT_EQ("v2", Lookup("k"));
  EXPECT_EQ("", Lookup("absent"));
  EXPECT_GE(trace.Find("CConfigurationLibhannel::AddConfig, strkey=k,strvalue=v \"1\""), 0);
  EXPECT_GE(trace.Find("CConfigurationLibhannel::UpdateConfig strkey=k"), 0);
  EXPECT_GE(trace.Find("CConfigurationLibhannel::RemoveConfig strkey=absent"), 0);
  // Outside bytes reach the trace escaped.
  EXPECT_EQ(CYM_OK, m_channel.Send(80, Item("bad\nline", "x")));
  EXPECT_GE(trace.Find("strkey=bad\\x0Aline,strvalue=x"), 0);
  m_process.m_all.clear();

  struct Case {
    uint16_t type;
    std::string body;
  };
  const std::vector<Case> refused = {
      {80, Item("", "v")},          {80, Item("e", "")},        {80, Key("e")},
      {82, Item("k", "")},          {82, Item("", "v")},        {81, Key("")},
      {80, "{\"key\": 5, \"value\": \"v\"}"},                   {80, "{\"key\":"},
      {80, "[\"k\", \"v\"]"},       {80, ""},                   {80, std::string(60000, '[')},
      // An add of a stored key: the processes' copies would keep the old
      // value, so the table keeps it too.
      {80, Item("k", "other")},     {83, Item("z", "1")},
  };
  for (const Case& c : refused) EXPECT_EQ(CYM_ERROR_FAILURE, m_channel.Send(c.type, c.body)) << c.body.substr(0, 40);
  EXPECT_TRUE(m_process.m_all.empty());
  EXPECT_TRUE(m_channel.m_sent.empty());  // a change is never answered
  EXPECT_EQ("v2", Lookup("k"));
  EXPECT_EQ("", Lookup("e"));
  EXPECT_EQ(refused.size() + 5, m_channel.GetMessageCount());

  // A peer's change is applied as a process's and sent to the processes.
  EXPECT_EQ(CYM_OK, m_process.OnPeerConfigAdd(Item("p", "1").data(), Item("p", "1").size()));
  EXPECT_EQ(CYM_OK, m_process.OnPeerConfigUpdate(Item("p", "2").data(), Item("p", "2").size()));
  EXPECT_EQ("2", Lookup("p"));
  EXPECT_EQ(CYM_OK, m_process.OnPeerConfigRemove(Key("p").data(), Key("p").size()));
  EXPECT_EQ("", Lookup("p"));
  EXPECT_EQ(3u, m_process.m_all.size());
}

TEST_F(ConfigStoreTest, TheWholeTableGoesOneAddPerRowToAProcessAndToAPeer) {
  ASSERT_EQ(CYM_OK, Manager().AddConfig("a", "1"));
  ASSERT_EQ(CYM_OK, Manager().AddConfig("b", "two words"));
  ASSERT_EQ(CYM_OK, Manager().AddConfig("c", "3"));
  ASSERT_EQ(CYM_OK, Manager().RemoveConfig("c"));
  ZOLMConfigItemMap all;
  ASSERT_EQ(CYM_OK, m_process.GetAllData(all));
  EXPECT_EQ((ZOLMConfigItemMap{{"a", "1"}, {"b", "two words"}}), all);

  ASSERT_EQ(CYM_OK, Manager().SyncConfig(&m_channel));
  ASSERT_EQ(2u, m_channel.m_sent.size());
  std::vector<std::string> bodies;
  for (const CSent& s : m_channel.m_sent) {
    EXPECT_EQ(80, s.type);
    EXPECT_EQ(0u, s.argument);
    bodies.push_back(s.body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ((std::vector<std::string>{Item("a", "1"), Item("b", "two words")}), bodies);

  CYMAutoPtr<CConfigPeer> peer(new CConfigPeer);
  ASSERT_EQ(CYM_OK, m_process.OnPeerChannel(peer.Get()));
  std::sort(peer->m_configs.begin(), peer->m_configs.end());
  EXPECT_EQ(bodies, peer->m_configs);
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().SyncConfig(static_cast<CZOLMServerEndpoint*>(nullptr)));
}

// The configuration is read once per process: a case of its own.
TEST(ConfigStoreStartTest, TheStartCopiesTheConfigurationWithoutSecretsAndKeepsEarlierRows) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  zolm_test::TempRoot root;
  zolm_test::WriteFile(root.path() + "/conf/zolmservice.cfg",
                       "[ZOLMService]\nNodeId = 7\nPassword = s3cret\nRegisterGuard = 0x4321\n"
                       "ControlGuard = 0x8765\n");
  const std::string path = root.path() + "/system/database/config/config.persis";
  {
    // An earlier run's rows: one the configuration overwrites, one it
    // does not know.
    CYMFile::Mkdir(root.path() + "/system/database/config");
    zolm::utils::CZOLMSqliteDB early;
    ASSERT_EQ(CYM_OK, early.OpenDB(path));
    ASSERT_EQ(CYM_OK, early.SetPersistentData("NodeId", "1"));
    ASSERT_EQ(CYM_OK, early.SetPersistentData("added", "by a process"));
  }
  CConfigurationProcess store(nullptr);
  ASSERT_EQ(CYM_OK, store.OnZOLTInit(nullptr));
  ZOLMConfigItemMap rows;
  ASSERT_EQ(CYM_OK, store.GetAllData(rows));
  EXPECT_EQ("7", rows["NodeId"]);
  EXPECT_EQ("by a process", rows["added"]);
  EXPECT_EQ("33333", rows["ControlPort"]);
  for (const char* secret : {"Password", "RegisterGuard", "ControlGuard"}) EXPECT_EQ(0u, rows.count(secret)) << secret;
  for (const auto& row : rows) {
    EXPECT_EQ(std::string::npos, row.second.find("s3cret")) << row.first;
    EXPECT_EQ(std::string::npos, row.second.find("0x4321")) << row.first;
  }
}

TEST(ConfigStoreStartTest, WithoutATableTheStartSucceedsAndEveryChangeIsRefused) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  zolm_test::TempRoot root;
  // The table's folder is a file: nothing can be opened there.
  CYMFile::Mkdir(root.path() + "/system/database");
  zolm_test::WriteFile(root.path() + "/system/database/config", "not a folder");
  CRecordingConfiguration store;
  EXPECT_EQ(CYM_OK, store.OnZOLTInit(nullptr));
  EXPECT_FALSE(store.GetManager().IsOpen());
  CRecordingChannel channel(&store);
  EXPECT_EQ(CYM_ERROR_FAILURE, channel.Send(80, Item("k", "v")));
  EXPECT_EQ(CYM_ERROR_FAILURE, channel.Send(81, Key("k")));
  EXPECT_EQ(CYM_ERROR_FAILURE, channel.Send(82, Item("k", "v")));
  EXPECT_TRUE(store.m_all.empty());
  CYMString value = "x";
  EXPECT_EQ(CYM_OK, store.GetManager().LookupConfig("k", value));
  EXPECT_EQ("", value);
  EXPECT_EQ(CYM_ERROR_FAILURE, store.GetManager().SyncConfig(&channel));
}

}  // namespace
