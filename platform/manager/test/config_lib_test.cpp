// The configuration store's local copy against a recording owner: what the
// requests send, and how the service's announcements (through the manager's
// dispatch) change the copy and reach the sinks.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMConfigLib.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

using utils::CZOLMConfigItem;

class CRecordingConfigSink : public IZOLMConfigurationSink {
 public:
  explicit CRecordingConfigSink(std::vector<std::string>* log, const std::string& name = "")
      : m_log(log), m_name(name) {}
  void OnConfigAdd(const CYMString& key, const CYMString& value) override { Log("add", key, value); }
  void OnConfigRemove(const CYMString& key, const CYMString& old) override { Log("remove", key, old); }
  void OnConfigUpdate(const CYMString& key, const CYMString& value) override { Log("update", key, value); }

 private:
  void Log(const char* what, const CYMString& key, const CYMString& value) {
    m_log->push_back(m_name + what + " " + key + "=" + value);
  }
  std::vector<std::string>* m_log;
  std::string m_name;
};

class ConfigLibTest : public CManagerFixture {
 protected:
  void SetUp() override {
    CManagerFixture::SetUp();
    ASSERT_EQ(CYM_OK, Config()->AddSink(&m_recorder));
  }
  IZOLMConfiguration* Config() { return m_manager->GetConfig(); }
  static std::string Item(const std::string& key, const std::string& value) {
    Json::Value v(Json::objectValue);
    v["key"] = key;
    v["value"] = value;
    return v.toStyledString();
  }
  static std::string Key(const std::string& key) {
    Json::Value v(Json::objectValue);
    v["key"] = key;
    return v.toStyledString();
  }
  std::string Lookup(const std::string& key) {
    CYMString value = "<untouched>";
    const int rv = Config()->LookupConfig(key, value);
    return rv == CYM_OK ? value : (value == "<untouched>" ? "<absent>" : "<failed but written>");
  }

  std::vector<std::string> m_log;
  CRecordingConfigSink m_recorder{&m_log};
};

TEST_F(ConfigLibTest, RequestsSendStyledItemsAndLeaveTheCopyAlone) {
  EXPECT_EQ(CYM_OK, Config()->AddConfig("k", "v \"quoted\""));
  EXPECT_EQ(CYM_OK, Config()->UpdateConfig("k", "w"));
  EXPECT_EQ(CYM_OK, Config()->RemoveConfig("k"));
  ASSERT_EQ((std::vector<uint16_t>{80, 82, 81}), m_owner.Types());
  EXPECT_EQ(Item("k", "v \"quoted\""), m_owner.m_sent[0].substr(kZOLMHeaderSize));
  EXPECT_EQ(Item("k", "w"), m_owner.m_sent[1].substr(kZOLMHeaderSize));
  EXPECT_EQ(Key("k"), m_owner.m_sent[2].substr(kZOLMHeaderSize));
  for (const std::string& m : m_owner.m_sent) EXPECT_EQ(0u, CYMGetBE32(m.data() + 4));
  // Until the service announces the add, the key is not there.
  EXPECT_EQ("<absent>", Lookup("k"));
  EXPECT_TRUE(m_log.empty());

  m_owner.m_sendResult = 20001;
  EXPECT_EQ(20001, Config()->AddConfig("k", "v"));
  EXPECT_EQ(20001, Config()->RemoveConfig("k"));
  EXPECT_EQ(20001, Config()->UpdateConfig("k", "v"));
}

TEST_F(ConfigLibTest, AnnouncementsChangeTheCopyOnlyWhereTheyFit) {
  std::vector<std::string> second;
  CRecordingConfigSink other(&second, "2:");
  ASSERT_EQ(CYM_OK, Config()->AddSink(&other));
  EXPECT_EQ(kZOLMFeatureRefused, Config()->AddSink(&other));

  Config()->AddConfig("a", "1");
  EXPECT_EQ("<absent>", Lookup("a"));
  Feed(80, Item("a", "1"));
  EXPECT_EQ("1", Lookup("a"));
  // A second 80 of a stored key keeps the stored value, quietly.
  Feed(80, Item("a", "other"));
  EXPECT_EQ("1", Lookup("a"));
  // An 82 with the same value, and 81 and 82 of an absent key: nothing.
  Feed(82, Item("a", "1"));
  Feed(82, Item("absent", "x"));
  Feed(81, Key("absent"));
  Feed(82, Item("a", "2"));
  EXPECT_EQ("2", Lookup("a"));
  // The removal reports the value that was stored.
  Feed(81, Key("a"));
  EXPECT_EQ("<absent>", Lookup("a"));
  // Without "value" the key is stored with an empty one.
  Feed(80, Key("bare"));
  EXPECT_EQ("", Lookup("bare"));
  const std::vector<std::string> expected = {"add a=1", "update a=2", "remove a=2", "add bare="};
  EXPECT_EQ(expected, m_log);
  ASSERT_EQ(expected.size(), second.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ("2:" + expected[i], second[i]);

  // Bodies that do not parse, or are no object, and other types change
  // nothing; a removed sink hears nothing more.
  EXPECT_EQ(CYM_OK, Config()->RemoveSink(&other));
  for (const std::string& bad : {std::string(), std::string("{\"key\":"), std::string("[\"k\"]"),
                                 std::string(60000, '[')}) {
    Feed(80, bad);
  }
  Feed(83, Item("x", "y"));
  Feed(80, Item("c", "3"));
  EXPECT_EQ(expected.size(), second.size());
  EXPECT_EQ("add c=3", m_log.back());
  EXPECT_EQ(2u, m_manager->GetConfigLib().GetSize());
  EXPECT_TRUE(m_owner.m_sent.size() == 1);  // only the AddConfig request
}

TEST_F(ConfigLibTest, GetAllAppendsTheStoredPairsAndTheCopyOutlivesALostLink) {
  Feed(80, Item("x", "1"));
  Feed(80, Item("y", "2"));
  std::list<CZOLMConfigItem> items = {CZOLMConfigItem("first", "a"), CZOLMConfigItem("second", "b")};
  Config()->GetAll(items);
  ASSERT_EQ(4u, items.size());
  auto it = items.begin();
  EXPECT_EQ(CZOLMConfigItem("first", "a"), *it++);
  EXPECT_EQ(CZOLMConfigItem("second", "b"), *it++);
  std::vector<std::string> rest;
  for (; it != items.end(); ++it) rest.push_back(it->m_key + "=" + it->m_value);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ((std::vector<std::string>{"x=1", "y=2"}), rest);

  m_manager->OnPeerDisconnect(0);
  EXPECT_EQ("1", Lookup("x"));
  EXPECT_EQ("2", Lookup("y"));
}

}  // namespace
}  // namespace manager_test
