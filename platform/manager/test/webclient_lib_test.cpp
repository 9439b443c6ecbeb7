// The web client library against a recording owner: the requests it sends
// and the service's results it hands to the sinks through the manager's
// dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "WebClientLib.h"
#include "ZOLMFeatureLib.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// Writes each call as one line.
class CRecordingWebSink : public IWebClientLibSink {
 public:
  // Both sinks of the fixture write to one shared log, so the log shows the order of calls across
  // sinks as well as within one. The log is only pointed to and must outlive the sink.
  CRecordingWebSink(std::vector<std::string>* log, const char* name) : m_log(log), m_name(name) {}
  void OnWebSocketData(const CYMString& data, int id) override { Add("data " + data + " " + std::to_string(id)); }
  void OnDisconnect(int id) override { Add("disconnect " + std::to_string(id)); }
  void OnWebSocketDisconnect(int id) override { Add("wsclose " + std::to_string(id)); }
  void OnWebSocketOpen(int id) override { Add("wsopen " + std::to_string(id)); }
  // The fields are joined by single spaces, so an empty code and an empty content leave two spaces
  // at the end of the line.
  void OnReceive(int id, const CYMString& code, const CYMString& content) override {
    Add("receive " + std::to_string(id) + " " + code + " " + content);
  }
  void OnConnect(int reason, int id, const CYMString& url) override {
    Add("connect " + std::to_string(reason) + " " + std::to_string(id) + " " + url);
  }

 private:
  void Add(const std::string& line) { m_log->push_back(m_name + ": " + line); }
  std::vector<std::string>* m_log;
  std::string m_name;
};

class WebClientLibTest : public CManagerFixture {
 protected:
  IWebClient* Web() { return m_manager->GetWebClient(); }
  // Skips the fixed-size header and parses what follows as JSON. It uses EXPECT because the ASSERT
  // macros need a function returning void; after a parse failure the caller goes on with whatever
  // value it gets. An index past the last message throws through at().
  Json::Value SentBody(size_t i) {
    Json::Value v;
    const std::string body = m_owner.m_sent.at(i).substr(kZOLMHeaderSize);
    EXPECT_TRUE(CZOLMFeatureLib::ParseJsonBody(body.data(), body.size(), v)) << body;
    return v;
  }
  // Declared before the two sinks because they are initialised with its address and members are
  // constructed in declaration order.
  std::vector<std::string> m_log;
  CRecordingWebSink m_first{&m_log, "first"};
  CRecordingWebSink m_second{&m_log, "second"};
};

// Six calls are made first and then checked together: the recorded messages, the list of types and
// the `expected` table all follow the call order, so a new call must go into the same place in
// each.
TEST_F(WebClientLibTest, RequestsSendTheirTypesAndStringBodies) {
  EXPECT_EQ(CYM_OK, Web()->ConnectWebServer("http://127.0.0.1:8080", "user", "secret"));
  EXPECT_EQ(CYM_OK, Web()->UpgradeWebSocket(3, "/ws"));
  EXPECT_EQ(CYM_OK, Web()->SendHttpRequest(-2, "POST", "/api", "body"));
  EXPECT_EQ(CYM_OK, Web()->SendHttpRequest(4, "GET", "/index", ""));
  EXPECT_EQ(CYM_OK, Web()->SendWebSocket(5, "hello"));
  EXPECT_EQ(CYM_OK, Web()->WebClientDisconnect(6));
  ASSERT_EQ((std::vector<uint16_t>{148, 147, 146, 146, 141, 145}), m_owner.Types());

  // Holds the keys and values of one body. Every value is a string, transport ids included: the
  // number -2 is sent as "-2".
  struct Expected {
    std::vector<std::pair<std::string, std::string>> members;
  };
  const Expected expected[] = {
      {{{"url", "http://127.0.0.1:8080"}, {"username", "user"}, {"password", "secret"}}},
      {{{"transportid", "3"}, {"url", "/ws"}}},
      {{{"transportid", "-2"}, {"requesturl", "/api"}, {"strcontent", "body"}, {"method", "POST"}}},
      // An empty content still carries its key.
      {{{"transportid", "4"}, {"requesturl", "/index"}, {"strcontent", ""}, {"method", "GET"}}},
      {{{"transportid", "5"}, {"strcontent", "hello"}}},
      {{{"transportid", "6"}}},
  };
  for (size_t i = 0; i < m_owner.m_sent.size(); ++i) {
    const Json::Value body = SentBody(i);
    // With equal sizes and each expected key checked below, a body with an extra member fails too.
    EXPECT_EQ(expected[i].members.size(), body.size()) << i;
    for (const auto& m : expected[i].members) {
      // `body` is const, so reading a missing key gives a null value and does not insert one;
      // isString then fails. Comparing texts alone would not tell an absent "strcontent" from an
      // empty one, as a null also reads as "".
      ASSERT_TRUE(body[m.first].isString()) << i << " " << m.first;
      EXPECT_EQ(m.second, body[m.first].asString()) << i << " " << m.first;
    }
    // The four bytes at offset 4 of the header are a big-endian argument, which these requests
    // leave at 0.
    EXPECT_EQ(0u, CYMGetBE32(m_owner.m_sent[i].data() + 4)) << "argument of " << i;
  }

  // A send's failure is the caller's result.
  m_owner.m_sendResult = 20001;
  // The owner's code comes back unchanged from each of these calls and is not turned into a
  // general error.
  EXPECT_EQ(20001, Web()->ConnectWebServer("http://x", "", ""));
  EXPECT_EQ(20001, Web()->SendHttpRequest(1, "GET", "/", ""));
  EXPECT_EQ(20001, Web()->WebClientDisconnect(1));
}

// Each message is passed to all sinks before the next one is handled, in the order they were
// added, so the log alternates between first and second.
TEST_F(WebClientLibTest, ResultsCallEverySinkInOrder) {
  ASSERT_EQ(CYM_OK, Web()->AddSink(&m_first));
  ASSERT_EQ(CYM_OK, Web()->AddSink(&m_second));
  // The types map to the calls like this: 153 socket open, 142 data, 149 HTTP answer, 150 connect,
  // 151 disconnect, 152 socket close. The ids arrive as strings and reach the sink as integers.
  Feed(153, R"({"transportid": "7"})");
  Feed(142, R"({"websocketdata": "echo", "transportid": "7"})");
  Feed(149, R"({"transportid": "2", "code": "404", "content": "missing"})");
  Feed(150, R"({"url": "http://h", "transportid": "1", "reason": "0"})");
  Feed(150, R"({"url": "http://h", "transportid": "1", "reason": "failed"})");  // not a number: 0
  Feed(150, R"({"url": "http://h", "transportid": "1", "reason": "10060"})");
  Feed(151, R"({"transportid": "1"})");
  Feed(152, R"({"transportid": "7"})");
  EXPECT_EQ((std::vector<std::string>{
                "first: wsopen 7", "second: wsopen 7", "first: data echo 7", "second: data echo 7",
                "first: receive 2 404 missing", "second: receive 2 404 missing", "first: connect 0 1 http://h",
                "second: connect 0 1 http://h", "first: connect 0 1 http://h", "second: connect 0 1 http://h",
                "first: connect 10060 1 http://h", "second: connect 10060 1 http://h", "first: disconnect 1",
                "second: disconnect 1", "first: wsclose 7", "second: wsclose 7"}),
            m_log);

  // A removed sink is told nothing more.
  EXPECT_EQ(CYM_OK, Web()->RemoveSink(&m_first));
  Feed(151, R"({"transportid": "3"})");
  EXPECT_EQ("second: disconnect 3", m_log.back());
  EXPECT_TRUE(m_owner.m_sent.empty()) << "results are not answered";
}

TEST_F(WebClientLibTest, IncompleteBodiesAndOtherTypesCallNoSink) {
  ASSERT_EQ(CYM_OK, Web()->AddSink(&m_first));
  // One absent or null key is enough to drop a message: the second 149 has all three keys, but its
  // code is null. The entries with other types have complete bodies, so there the type alone must
  // keep them from the sink.
  const struct {
    uint16_t type;
    const char* body;
  } cases[] = {
      {149, R"({"transportid": "2", "code": "200"})"},  // no "content"
      {149, R"({"transportid": "2", "code": null, "content": "x"})"},
      {142, R"({"websocketdata": "x"})"},
      {150, R"({"url": "http://h", "transportid": "1"})"},
      {151, R"({})"},
      {152, R"({"transportid": null})"},
      {153, R"({"transportid": )"},  // does not parse
      {153, R"(["transportid"])"},   // no object
      {153, ""},
      // The requests' types and the web server's, with valid bodies.
      {143, R"({"transportid": "1"})"},
      {144, R"({"transportid": "1"})"},
      {145, R"({"transportid": "1"})"},
      {146, R"({"transportid": "1", "requesturl": "/", "strcontent": "", "method": "GET"})"},
      {147, R"({"transportid": "1", "url": "/ws"})"},
      {148, R"({"url": "http://h", "username": "", "password": ""})"},
  };
  for (const auto& c : cases) {
    Feed(c.type, c.body);
    EXPECT_TRUE(m_log.empty()) << c.type << " " << c.body;
    // Emptied after each case so that one unexpected call is reported for its own case and not
    // again for those that follow.
    m_log.clear();
  }
  // An empty text counts as present: the status code and content pass as
  // they came.
  Feed(149, R"({"transportid": "x", "code": "", "content": ""})");
  // Presence is what counts, not content: the id "x" is no number and becomes 0, and the two empty
  // texts leave the two spaces at the end.
  EXPECT_EQ((std::vector<std::string>{"first: receive 0  "}), m_log);
}

}  // namespace
}  // namespace manager_test
