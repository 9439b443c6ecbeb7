// The NETCONF client and server libraries against a recording owner: the
// requests they send and the service's reports they hand to the sinks
// through the manager's dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NetconfLib.h"
#include "ZOLMFeatureLib.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// Drives the NETCONF client and server libraries of one manager in both directions. A request
// method is called and the message it leaves in m_owner.m_sent is checked for type, header and
// body; a report goes in through Feed and comes out as lines in m_log, written by two sinks that
// share it. Requests are matched to their messages by position, so adding or moving a call shifts
// the indexes used after it. Sinks have to be added before the reports they should see.
std::string N(uint32_t v) { return std::to_string(v); }

// Writes each call as one line.
class CRecordingNetconfSinks : public INetconfClientLibSink, public INetconfServerLibSink {
 public:
  CRecordingNetconfSinks(std::vector<std::string>* log, const char* name) : m_log(log), m_name(name) {}
  void OnNetconfData(const CYMString& text) override { Add("data [" + text + "]"); }
  void OnConnectIndication(int reason) override { Add("connect " + std::to_string(reason)); }
  void OnPeerDisconnect(int reason) override { Add("closed " + std::to_string(reason)); }
  void OnNetconfData(const CYMString& text, uint32_t id) override { Add("data " + N(id) + " [" + text + "]"); }
  void OnAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                             const CYMString& submethod, uint32_t channel) override {
    Add("auth " + user + " " + password + " " + method + " [" + submethod + "] " + N(channel));
  }
  // The client and server interfaces declare this method with the same name and differ only in int
  // against uint32_t, so one object can override both. The distinct words, connect and session
  // here, closed and ended below, show in the log which overload ran.
  void OnConnectIndication(uint32_t id) override { Add("session " + N(id)); }
  void OnPeerDisconnect(uint32_t id) override { Add("ended " + N(id)); }

 private:
  void Add(const std::string& line) { m_log->push_back(m_name + ": " + line); }
  std::vector<std::string>* m_log;
  std::string m_name;
};

class NetconfLibTest : public CManagerFixture {
 protected:
  INetconfClient* Client() { return m_manager->GetNetconfigClient(); }
  INetconfServer* Server() { return m_manager->GetNetconfigServer(); }
  std::string SentBody(size_t i) { return m_owner.m_sent.at(i).substr(kZOLMHeaderSize); }
  Json::Value SentJson(size_t i) {
    Json::Value v;
    const std::string body = SentBody(i);
    // A body that does not parse is recorded as a failure but does not stop the test, so the
    // caller's own checks still run on the value returned.
    EXPECT_TRUE(CZOLMFeatureLib::ParseJsonBody(body.data(), body.size(), v)) << body;
    return v;
  }
  // Shared by both sinks, so the sequence of lines also shows which sink was called first for a
  // report.
  std::vector<std::string> m_log;
  CRecordingNetconfSinks m_first{&m_log, "first"};
  CRecordingNetconfSinks m_second{&m_log, "second"};
};

TEST_F(NetconfLibTest, RequestsSendTheirTypesAndBodies) {
  const std::string hello = "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"/>";
  EXPECT_EQ(CYM_OK, Client()->StartConnect());
  EXPECT_EQ(CYM_OK, Client()->SendNetconfData(hello));
  EXPECT_EQ(CYM_OK, Client()->Disconnect());
  EXPECT_EQ(CYM_OK, Server()->StartServer());
  EXPECT_EQ(CYM_OK, Server()->SendNetconfData("<rpc-reply/>", 3));
  EXPECT_EQ(CYM_OK, Server()->SendAuthResponse(0, "password", "", 7));
  EXPECT_EQ(CYM_OK, Server()->SendAuthResponse(-5, "password", "kbd", 8));
  // The sum is 4294977297, which is 2^32 + 10001, so its low 32 bits are 10001, the result
  // expected in message 7. It needs a 64-bit long.
  EXPECT_EQ(CYM_OK, Server()->SendAuthResponse(4294967295L + 1 + 10001, "m", "s", 9));  // taken as 32 bits
  EXPECT_EQ(CYM_OK, Server()->Disconnect(3));
  EXPECT_EQ(CYM_OK, Server()->StopServer());
  // One type for each of the ten calls above, in call order. This is an ASSERT because the checks
  // below index m_sent up to 9.
  ASSERT_EQ((std::vector<uint16_t>{97, 96, 98, 103, 102, 105, 105, 105, 109, 104}), m_owner.Types());

  // The header alone where there is no body; the text raw.
  for (size_t i : {0u, 2u, 3u, 9u}) EXPECT_EQ(kZOLMHeaderSize, m_owner.m_sent[i].size()) << i;
  EXPECT_EQ(hello, SentBody(1));
  for (const std::string& m : m_owner.m_sent) EXPECT_EQ(0u, CYMGetBE32(m.data() + 4)) << "argument";

  // One JSON request: its position in m_sent and the complete set of its members.
  struct Expected {
    size_t index;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const Expected expected[] = {
      {4, {{"transportid", "3"}, {"strcontent", "<rpc-reply/>"}}},
      {5, {{"channelid", "7"}, {"result", "0"}, {"method", "password"}, {"submethod", ""}}},
      {6, {{"channelid", "8"}, {"result", "-5"}, {"method", "password"}, {"submethod", "kbd"}}},
      {7, {{"channelid", "9"}, {"result", "10001"}, {"method", "m"}, {"submethod", "s"}}},
      {8, {{"transportid", "3"}}},
  };
  for (const Expected& e : expected) {
    const Json::Value body = SentJson(e.index);
    // Comparing the sizes catches a member that was sent but is not listed, which the loop below
    // would not notice.
    EXPECT_EQ(e.members.size(), body.size()) << e.index;
    for (const auto& m : e.members) {
      // Ids and results travel as JSON strings, not numbers: channel 7 is sent as "7" and result
      // -5 as "-5".
      ASSERT_TRUE(body[m.first].isString()) << e.index << " " << m.first;
      EXPECT_EQ(m.second, body[m.first].asString()) << e.index << " " << m.first;
    }
  }

  // A send's failure is the caller's result.
  m_owner.m_sendResult = 20001;
  EXPECT_EQ(20001, Client()->StartConnect());
  EXPECT_EQ(20001, Client()->SendNetconfData("x"));
  EXPECT_EQ(20001, Server()->SendAuthResponse(0, "", "", 1));
  EXPECT_EQ(20001, Server()->StopServer());
}

TEST_F(NetconfLibTest, ClientReportsReachEverySinkInOrder) {
  ASSERT_EQ(CYM_OK, Client()->AddSink(&m_first));
  ASSERT_EQ(CYM_OK, Client()->AddSink(&m_second));
  // The refused second add leaves m_first registered once and still ahead of m_second, as the
  // single line per report in the log below confirms.
  EXPECT_EQ(kZOLMFeatureRefused, Client()->AddSink(&m_first));
  Feed(99, R"({"aReason": "0"})");
  Feed(95, "<rpc-reply>");
  Feed(95, std::string("a\0b", 3));  // all bytes, whatever they are
  Feed(95, "");                         // none: an empty text
  Feed(99, R"({"aReason": "10001"})");
  Feed(99, R"({"other": "1"})");  // absent: 0
  Feed(100, R"({"aReason": "20001"})");
  Feed(100, "not json");   // dropped
  Feed(99, "");            // dropped
  Feed(101, R"({"transportid": "1", "strcontent": "x"})");  // the server's: not the client's
  // Seven of the ten reports count, each giving one line per sink, so 14 lines. The two lines with
  // a zero byte need explicit lengths, since a plain literal would end at that byte: 13 characters
  // of "first: data [", three of text and the bracket make 17, and "second" adds one.
  EXPECT_EQ((std::vector<std::string>{"first: connect 0", "second: connect 0", "first: data [<rpc-reply>]",
                                      "second: data [<rpc-reply>]", std::string("first: data [a\0b]", 17),
                                      std::string("second: data [a\0b]", 18), "first: data []", "second: data []",
                                      "first: connect 10001", "second: connect 10001", "first: connect 0",
                                      "second: connect 0", "first: closed 20001", "second: closed 20001"}),
            m_log);
  EXPECT_TRUE(m_owner.m_sent.empty()) << "reports are not answered";

  EXPECT_EQ(CYM_OK, Client()->RemoveSink(&m_first));
  Feed(100, R"({"aReason": "1"})");
  EXPECT_EQ("second: closed 1", m_log.back());
  // The 14 lines from before plus one: the removed sink adds nothing.
  EXPECT_EQ(15u, m_log.size());
}

TEST_F(NetconfLibTest, ServerReportsReachEverySinkInOrder) {
  // Without sinks every report is parsed and has no effect.
  Feed(106, R"({"username": "admin"})");
  EXPECT_TRUE(m_log.empty());

  ASSERT_EQ(CYM_OK, Server()->AddSink(&m_first));
  ASSERT_EQ(CYM_OK, Server()->AddSink(&m_second));
  Feed(107, R"({"transportid": "1"})");
  Feed(106, R"({"username": "admin", "password": "secret", "method": "password", "submethod": "",
                 "channelid": "12"})");
  Feed(101, R"({"transportid": "1", "strcontent": "<rpc message-id=\"1\"><get/></rpc>"})");
  Feed(101, R"({"strcontent": "no id"})");  // absent: 0
  Feed(108, R"({"transportid": "1"})");
  // The request is still delivered when its members are missing. With user, password and method
  // empty, only their separators remain, hence the four spaces before the bracket in the expected
  // line.
  Feed(106, R"({"channelid": "x"})");  // every string "", the id 0
  Feed(108, "[1]");                    // not an object: dropped
  // The server library's own requests, and the client's reports, are not
  // for it.
  for (uint16_t type : {95, 99, 102, 103, 104, 105, 109}) Feed(type, R"({"transportid": "1"})");
  // Six reports reach the two sinks, so 12 lines; the dropped array and the seven foreign types
  // add none.
  EXPECT_EQ((std::vector<std::string>{
                "first: session 1", "second: session 1", "first: auth admin secret password [] 12",
                "second: auth admin secret password [] 12", "first: data 1 [<rpc message-id=\"1\"><get/></rpc>]",
                "second: data 1 [<rpc message-id=\"1\"><get/></rpc>]", "first: data 0 [no id]",
                "second: data 0 [no id]", "first: ended 1", "second: ended 1", "first: auth    [] 0",
                "second: auth    [] 0"}),
            m_log);
  // An authentication request is not answered by the library itself: with sinks that only log, no
  // 105 goes out.
  EXPECT_TRUE(m_owner.m_sent.empty());
}

}  // namespace
}  // namespace manager_test
