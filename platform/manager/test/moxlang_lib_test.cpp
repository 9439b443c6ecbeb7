// The script-application library against a recording owner: the bytes of
// its requests and the service's 156 and 159 reaching the sinks through the
// manager's dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MoxLangLib.h"
#include "manager_fixture.h"
#include "moxlang_bytes.h"

namespace manager_test {
namespace {

using namespace moxlang_bytes;

// Writes each call as one line; remembers the objects it was handed.
class CRecordingMoxLangSink : public IZOLMMoxLangSink {
 public:
  CRecordingMoxLangSink(std::vector<std::string>* log, const char* name) : m_log(log), m_name(name) {}
  void OnCreateMoxLangAPP(uint64_t session, const CYMString& name) override {
    m_log->push_back(m_name + ": create " + std::to_string(session) + " " + name);
  }
  void OnPostEvent(uint64_t session, uint64_t object, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& data) override {
    std::string line = m_name + ": event " + std::to_string(session) + " " + std::to_string(object) + " [" + name +
                       "] " + std::to_string(params.GetCount());
    // Sorted, so the line does not depend on the map's order.
    std::vector<std::string> pairs;
    params.DumpParams([&](const CYMString& k, const CYMString& v) { pairs.push_back(k + "=" + v); });
    std::sort(pairs.begin(), pairs.end());
    for (const std::string& p : pairs) line += " " + p;
    m_log->push_back(line + " data[" + data.FlattenChained() + "]");
    m_params = &params;
    m_data = &data;
  }
  XMLParams* m_params = nullptr;
  CYMMessageBlock* m_data = nullptr;

 private:
  std::vector<std::string>* m_log;
  std::string m_name;
};

class MoxLangLibTest : public CManagerFixture {
 protected:
  IZOLMMoxLang* Lib() { return m_manager->GetMoxLang(); }
  std::string Body(size_t i) const { return m_owner.m_sent.at(i).substr(kZOLMHeaderSize); }
  std::vector<std::string> m_log;
  CRecordingMoxLangSink m_first{&m_log, "first"};
  CRecordingMoxLangSink m_second{&m_log, "second"};
};

TEST_F(MoxLangLibTest, RequestsSendTheirByteLayouts) {
  XMLParams none;
  XMLParams one;
  one.AddParam("user", "alice");
  CYMMessageBlock empty(0);
  // A chain of two blocks: the whole chain is copied.
  CYMMessageBlock* data = new CYMMessageBlock(3, "abc", CYMMessageBlock::DONT_DELETE, 3);
  data->Append(new CYMMessageBlock(2, "de", CYMMessageBlock::DONT_DELETE, 2));

  EXPECT_EQ(CYM_OK, Lib()->CreateMoxLangAPP("page", none));
  EXPECT_EQ(CYM_OK, Lib()->CreateMoxLangAPP("app.mlang", one));
  EXPECT_EQ(CYM_OK, Lib()->PostEvent(0, 0, "", none, empty));
  EXPECT_EQ(CYM_OK, Lib()->PostEvent(0x0102030405060708ull, ~0ull, "ev", one, *data));
  EXPECT_EQ(CYM_OK, Lib()->DestroyMoxLangAPP(1));
  EXPECT_EQ(CYM_OK, Lib()->RegistEvent("fn.notify"));
  EXPECT_EQ(CYM_OK, Lib()->AddIncludePath("lib/xml"));
  data->DestroyChained();
  ASSERT_EQ((std::vector<uint16_t>{157, 157, 155, 155, 158, 154, 160}), m_owner.Types());

  const std::string expected[] = {
      std::string("\0\0\0\x04page\0\0\0\0", 12),
      Text("app.mlang") + U32(1) + Entry("user", "alice"),
      std::string(28, '\0'),
      U64(0x0102030405060708ull) + U64(~0ull) + Text("ev") + U32(1) + Entry("user", "alice") + Text("abcde"),
      std::string("\0\0\0\0\0\0\0\x01", 8),
      "fn.notify",
      "lib/xml",
  };
  for (size_t i = 0; i < m_owner.m_sent.size(); ++i) {
    EXPECT_EQ(expected[i], Body(i)) << i;
    EXPECT_EQ(0u, CYMGetBE32(m_owner.m_sent[i].data() + 4)) << "argument of " << i;
  }

  // Several entries: each once, in one order for both visits.
  XMLParams many;
  for (int i = 0; i < 20; ++i) many.AddParam("k" + std::to_string(i), std::string(i, 'v'));
  EXPECT_EQ(CYM_OK, Lib()->CreateMoxLangAPP("p", many));
  XMLParams back;
  const std::string sent = Body(7);
  zolm::CZOLMMoxLangCodec::CReader in(sent.data(), sent.size());
  CYMString name;
  ASSERT_TRUE(in.GetText(name) && in.GetParams(back));
  EXPECT_EQ(20u, back.GetCount());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(std::string(i, 'v'), back.GetParam("k" + std::to_string(i)));

  // A send's failure is the caller's result.
  m_owner.m_sendResult = 20001;
  EXPECT_EQ(20001, Lib()->CreateMoxLangAPP("page", none));
  EXPECT_EQ(20001, Lib()->PostEvent(0, 0, "", none, empty));
  EXPECT_EQ(20001, Lib()->DestroyMoxLangAPP(1));
  EXPECT_EQ(20001, Lib()->RegistEvent("x"));
}

TEST_F(MoxLangLibTest, AnswersAndEventsReachEverySinkInOrder) {
  ASSERT_EQ(CYM_OK, Lib()->AddSink(&m_first));
  ASSERT_EQ(CYM_OK, Lib()->AddSink(&m_second));
  // An id with the top bit set passes unchanged; a 12-byte answer has an
  // empty name.
  Feed(159, U64(~0ull) + Text("app.mlang"));
  Feed(159, U64(7) + U32(0));
  // 28 zero bytes: an empty name, no parameters, an empty block.
  Feed(156, std::string(28, '\0'));
  // A repeated name gives the second value.
  Feed(156, U64(3) + U64(9) + Text("fn.notify") + U32(3) + Entry("a", "1") + Entry("b", "2") + Entry("a", "3") +
                Text("payload"));
  EXPECT_EQ((std::vector<std::string>{
                "first: create 18446744073709551615 app.mlang", "second: create 18446744073709551615 app.mlang",
                "first: create 7 ", "second: create 7 ", "first: event 0 0 [] 0 data[]", "second: event 0 0 [] 0 data[]",
                "first: event 3 9 [fn.notify] 2 a=3 b=2 data[payload]",
                "second: event 3 9 [fn.notify] 2 a=3 b=2 data[payload]"}),
            m_log);
  EXPECT_EQ(m_first.m_params, m_second.m_params) << "all sinks see the same objects";
  EXPECT_EQ(m_first.m_data, m_second.m_data);

  EXPECT_EQ(CYM_OK, Lib()->RemoveSink(&m_first));
  Feed(159, U64(8) + Text("x"));
  EXPECT_EQ("second: create 8 x", m_log.back());
  EXPECT_TRUE(m_owner.m_sent.empty()) << "nothing is answered";
}

TEST_F(MoxLangLibTest, ShortMessagesAndLengthsPastTheEndCallNoSink) {
  ASSERT_EQ(CYM_OK, Lib()->AddSink(&m_first));
  const std::string head = U64(1) + U64(2);
  const struct {
    uint16_t type;
    std::string body;
  } cases[] = {
      {159, std::string(11, '\0')},
      {159, U64(1) + U32(5) + "abcd"},                        // the name passes the end
      {156, std::string(27, '\0')},
      {156, head + U32(9) + "ab" + U32(0) + U32(0)},          // the name passes the end
      {156, head + U32(0) + U32(2) + Entry("a", "1") + U32(0)},  // a second entry is missing
      {156, head + U32(0) + U32(1) + U32(1) + U32(50) + "a" + "v" + U32(0)},  // the value passes the end
      {156, head + U32(0) + U32(0xffffffff) + U32(0) + U32(0)},              // a huge count
      {156, head + U32(0) + U32(0) + U32(1)},                                 // the data passes the end
      {156, head + U32(0) + U32(0) + U32(4) + "abc"},
      // The requests' own types, and other families'.
      {155, std::string(28, '\0')},
      {157, std::string(12, '\0')},
      {175, std::string(28, '\0')},
  };
  for (const auto& c : cases) {
    Feed(c.type, c.body);
    EXPECT_TRUE(m_log.empty()) << c.type << " of " << c.body.size() << " bytes";
    m_log.clear();
  }
  // Bytes after the declared parts are not looked at.
  Feed(159, U64(4) + Text("p") + "tail");
  EXPECT_EQ((std::vector<std::string>{"first: create 4 p"}), m_log);
}

}  // namespace
}  // namespace manager_test
