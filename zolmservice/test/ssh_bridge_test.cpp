// The SSH bridges of the command line with stand-in SSH sessions: the cap
// of 80 bridges, a telnet port that cannot be reached, the bytes carried
// both ways with the telnet negotiation taken out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_ssh.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/cli/OAMSSH2Server.h"
#include "zolmservice/cli/OAMServer.h"

namespace {

using zolm::zolmservice::COAMServer;
using zolm::zolmservice::COAMSSH2Server;
using zolm::zolmservice::CTelnetFilter;

using zolm_service_test::FakeSsh;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  }
  COAMServer m_oam{nullptr};
};

TEST_F(BridgeTest, EightyBridgesAtMostAndAnUnreachableCommandLineEndsTheSession) {
  zolm_test::LoopbackPort nobody;  // held, never listening: connects are refused
  m_oam.SetTelnetAddress("127.0.0.1", std::to_string(nobody.Port()));
  COAMSSH2Server server(&m_oam);
  std::vector<CYMAutoPtr<FakeSsh>> sessions;
  for (int i = 0; i < 81; ++i) {
    sessions.emplace_back(new FakeSsh());
    server.OnSSHConnectIndication(0, sessions.back().Get(), nullptr);
  }
  EXPECT_EQ(80u, server.GetChannelCount());
  EXPECT_EQ(0, sessions[80]->opened);
  EXPECT_EQ(0, sessions[80]->disconnects);
  server.OnSSHConnectIndication(0, nullptr, nullptr);  // nothing to serve
  EXPECT_EQ(80u, server.GetChannelCount());

  // Every bridge's connect is refused: its session gets a line and is closed.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.GetChannelCount() == 0; }, 20000));
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(1, sessions[i]->opened);
    EXPECT_EQ(1, sessions[i]->disconnects) << i;
    EXPECT_NE(std::string::npos, sessions[i]->sent.find("cannot be reached")) << i;
  }
  // The ids came back: a new session is served again.
  CYMAutoPtr<FakeSsh> later(new FakeSsh());
  server.OnSSHConnectIndication(0, later.Get(), nullptr);
  EXPECT_EQ(1u, server.GetChannelCount());
  EXPECT_EQ(1, later->opened);
}

TEST(TelnetFilterTest, TakesOutNegotiationAcrossBlocks) {
  struct Case {
    std::vector<std::string> blocks;
    std::string text;
  } cases[] = {
      {{"plain text\r\n"}, "plain text\r\n"},
      {{"\xff\xfb\x01\xff\xfb\x03\xff\xfe\x22Username: "}, "Username: "},
      {{"a\xff\xff" "b"}, "a\xff" "b"},                         // a doubled 255 is one data byte
      {{"x\xff\xfa\x18\x01\xff\xf0y"}, "xy"},                   // sub-negotiation
      {{"x\xff\xfa\x18\xff\xff\x01\xff\xf0y"}, "xy"},           // 255 inside it
      {{"a\xff", "\xfb", "\x01" "b"}, "ab"},                    // split across three blocks
      {{"a\xff\xf1" "b"}, "ab"},                                // a two-byte command (NOP)
  };
  for (const Case& c : cases) {
    CTelnetFilter filter;
    std::string out;
    for (const std::string& b : c.blocks) out += filter.Filter(b.data(), b.size());
    EXPECT_EQ(c.text, out) << c.blocks[0];
  }
}

// A telnet stand-in on a plain socket: what the bridge carries each way.
TEST_F(BridgeTest, CarriesBytesBothWaysAndEndsWithTheTelnetSide) {
  zolm_test::LoopbackPort port;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(listener, 4));
  m_oam.SetTelnetAddress("127.0.0.1", std::to_string(port.Port()));

  COAMSSH2Server server(&m_oam);
  CYMAutoPtr<FakeSsh> ssh(new FakeSsh());
  server.OnSSHConnectIndication(0, ssh.Get(), nullptr);
  int peer = -1;
  ASSERT_TRUE(zolm_test::PumpUntil([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) peer = accept(listener, nullptr, nullptr);
    return peer >= 0;
  }, 10000));
  const std::string banner = "\xff\xfb\x01\xff\xfb\x03Username: ";
  ASSERT_EQ(static_cast<ssize_t>(banner.size()), send(peer, banner.data(), banner.size(), MSG_NOSIGNAL));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return ssh->sent == "Username: "; }, 10000)) << ssh->sent;

  // Once the telnet side is up, typed bytes go to it (255 doubled).
  std::string got;
  ssh->Type("admin\xff\r");
  ASSERT_TRUE(zolm_test::PumpUntil([&] {
    char buf[64];
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      const ssize_t n = recv(peer, buf, sizeof(buf), 0);
      if (n > 0) got.append(buf, n);
    }
    return got.size() >= 7;
  }, 10000));
  EXPECT_EQ("admin\xff\xff\r", got);

  close(peer);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.GetChannelCount() == 0; }, 10000));
  EXPECT_EQ(1, ssh->disconnects);
  close(listener);
}

}  // namespace
