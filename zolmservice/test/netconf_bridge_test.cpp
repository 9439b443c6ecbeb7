// The NETCONF server bridge with stand-in SSH sessions and a recording
// process channel: the 8000 session ids, the framing of what arrives, the
// cap on unread bytes, and which process may act on the sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZOLMFeatureLib.h"
#include "fake_ssh.h"
#include "moxbase/moxbase.h"
#include "zolmservice/management/NetconfLibClients.h"
#include "zolmservice/management/NetconfProcess.h"

namespace {

using zolm::zolmservice::CNetconfClient;
using zolm::zolmservice::CNetconfServerProcess;
using zolm::zolmservice::kNetconfMaxBuffered;
using zolm_service_test::FakeSsh;

// A process's server channel that writes each message it would send as
// "type key=value ...".
class CRecordingChannel : public CNetconfClient {
 public:
  explicit CRecordingChannel(CNetconfServerProcess* process) : CNetconfClient(process, nullptr) {}
  int Send(uint16_t type, const char* data, size_t length) override {
    Json::Value body;
    std::string line = std::to_string(type);
    if (zolm::CZOLMFeatureLib::ParseJsonBody(data, length, body)) {
      for (const std::string& key : body.getMemberNames()) line += " " + key + "=" + body[key].asString();
    }
    sent.push_back(line);
    return CYM_OK;
  }
  std::vector<std::string> sent;
};

std::string Request(const Json::Value& body) { return zolm::CZOLMFeatureLib::StyledBody(body); }

class NetconfBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { m_server.SetChannel(&m_channel); }
  CYMAutoPtr<FakeSsh> Connect() {
    CYMAutoPtr<FakeSsh> ssh(new FakeSsh());
    m_server.OnSSHConnectIndication(0, ssh.Get(), nullptr);
    return ssh;
  }
  int Message(CNetconfClient& channel, uint16_t type, const Json::Value& body) {
    const std::string text = Request(body);
    return channel.OnZOLMMessage(type, 0, text.data(), text.size());
  }
  Json::Value Id(const char* id) {
    Json::Value body(Json::objectValue);
    body["transportid"] = id;
    return body;
  }

  CNetconfServerProcess m_server{nullptr};
  CRecordingChannel m_channel{&m_server};
};

TEST_F(NetconfBridgeTest, EightThousandSessionsAtMostWithTheLowestFreeIdNext) {
  std::vector<CYMAutoPtr<FakeSsh>> sessions;
  for (int i = 0; i < 8000; ++i) sessions.push_back(Connect());
  EXPECT_EQ(8000u, m_server.GetSessionCount());
  EXPECT_EQ("107 transportid=1", m_channel.sent.front());
  EXPECT_EQ("107 transportid=8000", m_channel.sent.back());
  // One more is closed, not kept unread.
  CYMAutoPtr<FakeSsh> extra = Connect();
  EXPECT_EQ(0, extra->opened);
  EXPECT_EQ(1, extra->disconnects);
  EXPECT_EQ(8000u, m_channel.sent.size());
  m_server.OnSSHConnectIndication(20001, sessions[0].Get(), nullptr);  // a failure: ignored
  EXPECT_EQ(8000u, m_server.GetSessionCount());

  // A peer's close frees its id for the next session.
  sessions[4]->Hangup();
  EXPECT_EQ("108 transportid=5", m_channel.sent.back());
  CYMAutoPtr<FakeSsh> next = Connect();
  EXPECT_EQ("107 transportid=5", m_channel.sent.back());
  EXPECT_EQ(1, next->opened);

  // 109 does the same on request, and ends the SSH channel.
  EXPECT_EQ(CYM_OK, Message(m_channel, 109, Id("7")));
  EXPECT_EQ("108 transportid=7", m_channel.sent.back());
  EXPECT_EQ(1, sessions[6]->disconnects);
  EXPECT_EQ(8000u - 1, m_server.GetSessionCount());
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(m_channel, 109, Id("7")));
  EXPECT_EQ("108 transportid=7", m_channel.sent.back());
}

TEST_F(NetconfBridgeTest, MessagesAreCutAtTheMarkerOnePerReceive) {
  CYMAutoPtr<FakeSsh> ssh = Connect();
  m_channel.sent.clear();
  ssh->Type("<hello/");
  EXPECT_TRUE(m_channel.sent.empty());
  ssh->Type(">]]>]]><rpc message-id=\"1\">");  // a message, its marker and the next one's start
  ssh->Type("<get/></rpc>]]");
  ssh->Type(">]]>");
  ssh->Type("<a/>]]>]]><b/>]]>]]>");  // two in one receive
  ssh->Type("");                      // the next receive takes the second
  ssh->Type("]]>]]>");                // an empty message
  EXPECT_EQ((std::vector<std::string>{"101 strcontent=<hello/> transportid=1",
                                      "101 strcontent=<rpc message-id=\"1\"><get/></rpc> transportid=1",
                                      "101 strcontent=<a/> transportid=1", "101 strcontent=<b/> transportid=1",
                                      "101 strcontent= transportid=1"}),
            m_channel.sent);

  // 102 sends the text and the marker; a body without the id names no
  // session, nor does one that does not parse.
  Json::Value send = Id("1");
  send["strcontent"] = "<rpc-reply/>";
  EXPECT_EQ(CYM_OK, Message(m_channel, 102, send));
  EXPECT_EQ("<rpc-reply/>]]>]]>", ssh->sent);
  send.removeMember("transportid");
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(m_channel, 102, send));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_channel.OnZOLMMessage(102, 0, "{", 1));
  EXPECT_EQ("<rpc-reply/>]]>]]>", ssh->sent);

  // A peer that never ends a message is closed at the cap.
  m_channel.sent.clear();
  const std::string chunk(64 * 1024, 'x');
  for (size_t n = 0; n <= kNetconfMaxBuffered; n += chunk.size()) ssh->Type(chunk);
  EXPECT_EQ(1, ssh->disconnects);
  EXPECT_EQ((std::vector<std::string>{"108 transportid=1"}), m_channel.sent);
  EXPECT_EQ(0u, m_server.GetSessionCount());
}

TEST_F(NetconfBridgeTest, OnlyTheProcessOfTheListenerActsOnItsSessions) {
  CYMAutoPtr<FakeSsh> ssh = Connect();
  CRecordingChannel other(&m_server);
  Json::Value send = Id("1");
  send["strcontent"] = "<x/>";
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(other, 102, send));
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(other, 109, Id("1")));
  EXPECT_EQ(CYM_ERROR_FAILURE, other.OnZOLMMessage(104, 0, nullptr, 0));
  Json::Value answer(Json::objectValue);
  answer["channelid"] = "1";
  answer["result"] = "0";
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(other, 105, answer));
  EXPECT_EQ(CYM_ERROR_FAILURE, Message(m_channel, 105, answer)) << "no such login";
  EXPECT_EQ("", ssh->sent);
  EXPECT_EQ(0, ssh->disconnects);
  EXPECT_EQ(CYM_ERROR_FAILURE, other.OnZOLMMessage(95, 0, nullptr, 0)) << "not taken from processes";

  // Another process detaching changes nothing; the listener's process
  // detaching closes its sessions without a word to it.
  m_server.Detach(&other);
  EXPECT_EQ(1u, m_server.GetSessionCount());
  const size_t sent = m_channel.sent.size();
  m_server.Detach(&m_channel);
  EXPECT_EQ(1, ssh->disconnects);
  EXPECT_EQ(0u, m_server.GetSessionCount());
  EXPECT_EQ(sent, m_channel.sent.size());
  // A session that comes now has nobody to serve it: closed.
  CYMAutoPtr<FakeSsh> later = Connect();
  EXPECT_EQ(0, later->opened);
  EXPECT_EQ(1, later->disconnects);
  EXPECT_EQ(0u, m_server.GetSessionCount());
}

}  // namespace
