// The client channel against nginx, started by the test on a free loopback
// port in a temporary folder (not as a daemon) and stopped at the end.
#include "hwire_client_util.h"
#include "nginx_server.h"

using namespace hwt;

namespace {

class NginxFixture : public ServerFixture {
 protected:
  // The document must exist before nginx starts and the port can only be asked for afterwards, so
  // the order here matters. The base fixture goes first because m_net comes from it.
  void SetUp() override {
    ServerFixture::SetUp();
    ZOLM_REQUIRE_TOOL(zolm_test::NginxServer::Installed(), "nginx");
    zolm_test::WriteFile(m_nginx.Dir() + "/www/chunked.txt", "one two three\n");
    // The sub_filter rewrite of /www/ changes the body's length while it is being sent, so nginx
    // drops Content-Length and uses chunked coding for that file.
    ASSERT_TRUE(m_nginx.Start(
        "    location = /fixed { default_type text/plain; return 200 'fixed body'; }\n"
        "    location = /none { return 204; }\n"
        "    location /www/ { root {dir}; default_type text/plain; sub_filter_types text/plain; sub_filter 'two' '2'; sub_filter_once off; }\n"))
        << "nginx did not start";
    m_port = m_nginx.Port();
  }
  // The client and the connector are released on the network thread, which is then left to settle
  // while nginx still runs. The base fixture is torn down last.
  void TearDown() override {
    RunOn(m_net, [this] {
      m_client.Drop();
      m_connector.Reset();
      return 0;
    });
    tlt::SettleNetwork(m_net);
    m_nginx.Stop();
    ServerFixture::TearDown();
  }

  zolm_test::NginxServer m_nginx;
  unsigned short m_port = 0;
  CClientUser m_client;
  CYMAutoPtr<IYMHttpConnector> m_connector;
};

TEST_F(NginxFixture, FixedChunkedAndEmptyResponsesOnOneConnection) {
  std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/fixed";
  ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
    IYMHttpConnector* c = nullptr;
    IYMHttpManager::Instance()->CreateHttpConnector(c);
    m_connector = c;
    // The smart pointer keeps the connector from here on, so the reference that came with its
    // creation is given back.
    c->ReleaseReference();
    return c->AsyncOpen(url, &m_client, nullptr);
  }));
  ASSERT_TRUE(WaitUntil([&] { return m_client.Channel() != nullptr; }));
  int handle = -1;
  const char* paths[] = {"/fixed", "/www/chunked.txt", "/none"};
  for (size_t i = 0; i < 3; ++i) {
    RunOn(m_net, [&] {
      IYMChannelHttpClient* ch = m_client.Channel();
      ch->SetUrlPath(paths[i]);
      ch->SetRequestMethod("GET");
      // Taken in the first round and compared in all three, so a reconnect between requests would
      // show as another handle.
      if (i == 0) handle = ch->GetTransportHandle();
      EXPECT_EQ(handle, ch->GetTransportHandle());  // still the first connection
      return SendText(ch, "");
    });
    // The next request goes out only after this response is complete, so the three never overlap
    // on the connection.
    ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == i + 1; }, 10000)) << paths[i];
  }
  CResponse fixed = m_client.Response(0), chunked = m_client.Response(1), none = m_client.Response(2);
  EXPECT_EQ(200, fixed.status);
  EXPECT_EQ("fixed body", fixed.body);
  // "fixed body" is 10 bytes long.
  EXPECT_EQ("10", fixed.headers.GetHeader("Content-Length"));
  EXPECT_EQ(200, chunked.status);
  EXPECT_EQ("chunked", chunked.headers.GetHeader("Transfer-Encoding"));
  EXPECT_EQ("one 2 three\n", chunked.body);
  EXPECT_EQ(204, none.status);
  EXPECT_EQ("", none.body);
  EXPECT_TRUE(m_client.Disconnects().empty());
}

}  // namespace
