// The system-database client against a recording owner: what each request
// sends, lookups and their replies (167) through the manager's dispatch,
// and the replies that must change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SYSDBLib.h"
#include "ZOLMFeatureLib.h"
#include "ZOLMSysDBRecord.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

std::string Record(const std::string& key, const std::string& value) {
  return ZOLMBuildSysDBRecord(key.data(), key.size(), value.data(), value.size());
}

struct CLookup {
  std::string key, value;
  bool nullValue = false;
};

class SYSDBLibTest : public CManagerFixture {
 protected:
  ISYSDB* DB() { return m_manager->GetDB(); }
  CSYSDBLib& Lib() { return m_manager->GetSYSDBLib(); }
  ZOLMSysDBCallback Recorder() {
    return [this](const char* key, size_t keylen, const char* value, size_t valuelen) {
      CLookup l;
      l.key.assign(key, keylen);
      l.nullValue = value == nullptr;
      if (value) l.value.assign(value, valuelen);
      m_lookups.push_back(l);
    };
  }
  static std::string Body(const std::string& message) { return message.substr(kZOLMHeaderSize); }
  static uint32_t Argument(const std::string& message) { return CYMGetBE32(message.data() + 4); }

  std::vector<CLookup> m_lookups;
};

TEST_F(SYSDBLibTest, RequestsSendTheirTypesAndBodies) {
  EXPECT_EQ(CYM_OK, Lib().OpenDBRequest("appdb"));
  EXPECT_EQ(CYM_OK, DB()->DBInsert("k1", 2, "value", 5));
  EXPECT_EQ(CYM_OK, DB()->DBUpdate("k1", 2, "v2", 2));
  EXPECT_EQ(CYM_OK, DB()->DBRemove("k1", 2));
  EXPECT_EQ(CYM_OK, DB()->DBDump());
  // An empty key: eight bytes of lengths and the value.
  EXPECT_EQ(CYM_OK, DB()->DBInsert("", 0, "v", 1));
  ASSERT_EQ((std::vector<uint16_t>{161, 164, 176, 165, 168, 164}), m_owner.Types());
  EXPECT_EQ("appdb", Body(m_owner.m_sent[0]));
  EXPECT_EQ(Record("k1", "value"), Body(m_owner.m_sent[1]));
  EXPECT_EQ(Record("k1", "v2"), Body(m_owner.m_sent[2]));
  EXPECT_EQ("k1", Body(m_owner.m_sent[3]));
  EXPECT_EQ("", Body(m_owner.m_sent[4]));
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\1v", 9), Body(m_owner.m_sent[5]));
  for (const std::string& m : m_owner.m_sent) EXPECT_EQ(0u, Argument(m));

  // A send's failure is the caller's result.
  m_owner.m_sendResult = 20001;
  EXPECT_EQ(20001, DB()->DBInsert("k", 1, "v", 1));
  EXPECT_EQ(20001, DB()->DBRemove("k", 1));
  EXPECT_EQ(20001, Lib().OpenDBRequest("x"));
}

TEST_F(SYSDBLibTest, LookupsCarryIdsFromOneAndRepliesReachTheirCallbacks) {
  ASSERT_EQ(CYM_OK, DB()->DBLookup("a", 1, Recorder()));
  ASSERT_EQ(CYM_OK, DB()->DBLookup("b", 1, Recorder()));
  ASSERT_EQ(2u, m_owner.m_sent.size());
  EXPECT_EQ(1u, Argument(m_owner.m_sent[0]));
  EXPECT_EQ(2u, Argument(m_owner.m_sent[1]));
  EXPECT_EQ("a", Body(m_owner.m_sent[0]));
  EXPECT_EQ(166, ZOLMGetMessageType(m_owner.m_sent[1].data()));

  // Out of order; the absent key (V = 0) gives a null value.
  Feed(167, Record("b", ""), 2);
  Feed(167, Record("a", "alpha"), 1);
  ASSERT_EQ(2u, m_lookups.size());
  EXPECT_EQ("b", m_lookups[0].key);
  EXPECT_TRUE(m_lookups[0].nullValue);
  EXPECT_EQ("a", m_lookups[1].key);
  EXPECT_EQ("alpha", m_lookups[1].value);
  EXPECT_EQ(0u, Lib().GetWaitingLookups());

  // A second reply with the same id, and one for an id nobody waits for.
  Feed(167, Record("a", "again"), 1);
  Feed(167, Record("z", "zz"), 99);
  EXPECT_EQ(2u, m_lookups.size());
}

TEST_F(SYSDBLibTest, AFailedLookupSendForgetsItsCallback) {
  m_owner.m_sendResult = 20001;
  EXPECT_EQ(kZOLMFeatureRefused, DB()->DBLookup("a", 1, Recorder()));
  EXPECT_EQ(0u, Lib().GetWaitingLookups());
  m_owner.m_sendResult = CYM_OK;
  Feed(167, Record("a", "x"), 1);
  EXPECT_TRUE(m_lookups.empty());
  // The id was spent all the same.
  EXPECT_EQ(2u, Lib().GetNextRequestId());
}

// A key no answer could carry back (its record over one message) is
// refused at once and its callback not kept; the largest that fits is sent.
TEST_F(SYSDBLibTest, AKeyNoAnswerCanCarryIsRefusedAtOnce) {
  const std::string tooLong(65520, 'k');
  EXPECT_EQ(kZOLMFeatureRefused, DB()->DBLookup(tooLong.data(), tooLong.size(), Recorder()));
  EXPECT_EQ(0u, Lib().GetWaitingLookups());
  const std::string longest(65515, 'k');
  EXPECT_EQ(CYM_OK, DB()->DBLookup(longest.data(), longest.size(), Recorder()));
  EXPECT_EQ(1u, Lib().GetWaitingLookups());
}

TEST_F(SYSDBLibTest, ACallbackMayStartTheNextLookup) {
  ASSERT_EQ(CYM_OK, DB()->DBLookup("a", 1, [this](const char*, size_t, const char*, size_t) {
    DB()->DBLookup("b", 1, Recorder());
  }));
  Feed(167, Record("a", "x"), 1);
  ASSERT_EQ(2u, m_owner.m_sent.size());
  EXPECT_EQ(2u, Argument(m_owner.m_sent[1]));
  Feed(167, Record("b", "y"), 2);
  ASSERT_EQ(1u, m_lookups.size());
  EXPECT_EQ("y", m_lookups[0].value);
}

TEST_F(SYSDBLibTest, ShortAndOverlongRepliesAndOtherTypesChangeNothing) {
  ASSERT_EQ(CYM_OK, DB()->DBLookup("a", 1, Recorder()));
  std::string overKey = Record("a", "x");
  CYMPutBE32(&overKey[0], 1000);  // the key passes the end
  std::string overValue = Record("a", "x");
  CYMPutBE32(&overValue[5], 2);  // the value passes the end by one
  std::string hugeValue = Record("a", "x");
  CYMPutBE32(&hugeValue[5], 0xFFFFFFFFu);
  const std::vector<std::string> bad = {"", std::string("\0\0\0\0\0\0\0", 7), overKey, overValue, hugeValue};
  for (const std::string& body : bad) Feed(167, body, 1);
  for (uint16_t type : {162, 169, 174, 175, 176}) Feed(type, Record("a", "x"), 1);
  EXPECT_TRUE(m_lookups.empty());
  EXPECT_EQ(1u, Lib().GetWaitingLookups());
  EXPECT_TRUE(m_owner.m_sent.size() == 1);
  // The waiting lookup still gets its answer.
  Feed(167, Record("a", "x"), 1);
  EXPECT_EQ(1u, m_lookups.size());
}

// The shared sink list of the feature libraries.
struct CSink {
  std::vector<std::string>* log;
  std::string name;
  CZOLMSinkList<CSink>* list = nullptr;
  void Notice() {
    log->push_back(name);
    if (list) list->RemoveSink(this);
  }
};

TEST(FeatureLibTest, SinkListRefusesDuplicatesRemovesAllAndNotifiesInOrder) {
  std::vector<std::string> log;
  CSink a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
  CZOLMSinkList<CSink> list;
  EXPECT_EQ(CYM_OK, list.AddSink(&a));
  EXPECT_EQ(CYM_OK, list.AddSink(&b));
  EXPECT_EQ(kZOLMFeatureRefused, list.AddSink(&a));
  EXPECT_EQ(CYM_OK, list.AddSink(nullptr));
  EXPECT_EQ(CYM_OK, list.AddSink(&c));
  EXPECT_EQ(4u, list.Size());
  // A sink that removes itself while notified: the others are still told.
  b.list = &list;
  list.Notify([](CSink* s) { s->Notice(); });
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), log);
  EXPECT_EQ(3u, list.Size());
  EXPECT_EQ(CYM_OK, list.RemoveSink(&b));  // unknown now
  EXPECT_EQ(CYM_OK, list.RemoveSink(&a));
  log.clear();
  list.Notify([](CSink* s) { s->Notice(); });
  EXPECT_EQ((std::vector<std::string>{"c"}), log);
}

TEST(FeatureLibTest, JsonBodiesAreStyledStringsReadWithAtoi) {
  Json::Value body(Json::objectValue);
  body["n"] = CZOLMFeatureLib::JsonNumber(-42);
  const std::string text = CZOLMFeatureLib::StyledBody(body);
  EXPECT_EQ(body.toStyledString(), text);
  Json::Value read;
  ASSERT_TRUE(CZOLMFeatureLib::ParseJsonBody(text.data(), text.size(), read));
  EXPECT_EQ(-42, CZOLMFeatureLib::JsonInt(read, "n"));
  EXPECT_EQ("", CZOLMFeatureLib::JsonText(read, "absent"));
  EXPECT_EQ(0, CZOLMFeatureLib::JsonInt(read, "absent"));
  for (const std::string& bad : {std::string("{\"a\":"), std::string("[1]"), std::string(),
                                 std::string(100000, '[')}) {
    Json::Value v;
    EXPECT_FALSE(CZOLMFeatureLib::ParseJsonBody(bad.data(), bad.size(), v)) << bad.substr(0, 10);
  }
}

// The body reader without a value tree reads every text as the tree
// helpers read it: plain bodies, and the ones it leaves to the tree.
TEST(FeatureLibTest, ABodyReadsAsTheTreeHelpersReadIt) {
  const std::vector<std::string> texts = {
      CZOLMFeatureLib::StyledBody([] {
        Json::Value b(Json::objectValue);
        b["transportid"] = CZOLMFeatureLib::JsonNumber(7);
        b["code"] = "200";
        b["content"] = "a \"quoted\"\n body";
        return b;
      }()),
      "{\"transportid\":null,\"code\":\"x\"}",
      "{\"transportid\":12,\"code\":true,\"content\":[1]}",
      "{\"transportid\":[{\"a\":\"b\"}],\"code\":\"\\u00e9\"}",
      "{\"code\":\"1\",\"code\":\"2\"}",
      "{}",
      "[]",
      "",
      std::string(100000, '['),
  };
  for (const std::string& text : texts) {
    Json::Value tree;
    const bool parsed = CZOLMFeatureLib::ParseJsonBody(text.data(), text.size(), tree);
    CZOLMFeatureBody body;
    ASSERT_EQ(parsed, body.Parse(text.data(), text.size())) << text.substr(0, 40);
    if (!parsed) continue;
    for (const char* key : {"transportid", "code", "content", "absent"}) {
      EXPECT_EQ(CZOLMFeatureLib::JsonText(tree, key), body.Text(key)) << key << " in " << text;
      EXPECT_EQ(CZOLMFeatureLib::JsonInt(tree, key), body.Int(key)) << key << " in " << text;
      EXPECT_EQ(tree.isMember(key) && !tree[key].isNull(), body.HasAll({key})) << key << " in " << text;
    }
    EXPECT_EQ(tree.isMember("code") && !tree["code"].isNull() && tree.isMember("content") &&
                  !tree["content"].isNull(),
              body.HasAll({"code", "content"}))
        << text;
  }
}

}  // namespace
}  // namespace manager_test
