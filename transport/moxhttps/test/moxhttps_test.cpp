// HTTPS through the factory: its acceptor and connector on the network
// thread and as thread proxies on the main thread, the client's checks of
// the server, and curl as a client.
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

#include "../../sslrx/test/tls_test_util.h"
#include "moxhttps/MoxHttps.h"
#include "tlayer/YMConnectionManager.h"

using namespace tlst;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// Answers every request with "you asked <path>" and keeps what it saw.
class CServer : public hwire::IYMChannelServerSink, public tlayer::IYMTransportSink {
 public:
  void OnServerCreation(hwire::IYMChannelHttpServer* channel) override {
    // The mutex stays locked across OpenWithSink and is not recursive, so OnReceive, which takes
    // it too, must not run inside that call on this thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list takes its own reference, which keeps the channel alive after this callback returns;
    // Clear gives it up.
    m_channels.push_back(channel);
    channel->OpenWithSink(this);
    if (m_keepAlive) channel->EnableKeepAlive(1);
  }
  void OnReceive(CYMMessageBlock& body, tlayer::IYMTransport* t, tlayer::CYMTransportParameter*) override {
    // The sink sees only the transport face; the path, header and status calls need the HTTP
    // server interface of the same object.
    auto* channel = dynamic_cast<hwire::IYMChannelHttpServer*>(t);
    if (!channel) return;
    CYMString path, auth;
    channel->GetRequestPath(path);
    channel->GetRequestHeader("Authorization", auth);
    {
      // The lock covers just the copies that other threads read, and is gone again before
      // SendData, so sending cannot hold up Auth or meet the mutex a second time.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_auth = auth;
      m_body += body.FlattenChained();
    }
    const std::string answer = "you asked " + path;
    channel->SetResponseStatus(200, "OK");
    // The channel queues a copy of the bytes it sends, so the block and the string may both end
    // with this call.
    CYMMessageBlock reply(answer.size(), answer.data(), 0, answer.size());
    channel->SendData(reply);
    // Atomic, since the network thread counts here while the test thread reads the number without
    // the lock.
    ++m_requests;
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  void OnDisconnect(long, tlayer::IYMTransport*) override {}
  std::string Auth() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_auth;
  }
  // Drops the references without calling Disconnect, so the connections end through the release of
  // the channels. Call it on the thread the channels belong to.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.clear();
  }
  std::atomic<int> m_requests{0};
  bool m_keepAlive = false;

 private:
  std::mutex m_mutex;
  std::vector<CYMAutoPtr<hwire::IYMChannelHttpServer>> m_channels;
  std::string m_auth;
  std::string m_body;
};

// Sends one GET on connect and keeps the answer.
class CClient : public hwire::IYMChannelSink, public tlayer::IYMTransportSink {
 public:
  // A failed attempt comes with a null channel: nothing is sent, but the attempt is still counted.
  // The count is raised last, so a test that has seen m_connects reach 1 can read m_result at
  // once.
  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override {
    m_result = result;
    if (channel) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_channel = channel;
      channel->OpenWithSink(this);
      channel->SetRequestMethod("GET");
      // A GET has no body, but SendData still wants a block, so an empty one stands for it and the
      // call sends the request head.
      CYMMessageBlock none(0);
      m_sendResult = channel->SendData(none);
    }
    ++m_connects;
  }
  void OnReceive(CYMMessageBlock& body, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_body += body.FlattenChained();
    // Raised after the text is stored, so whoever sees the count finds the text in Body. It counts
    // OnReceive calls, not whole responses.
    ++m_responses;
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  // Takes no lock, so a report that arrives while Clear holds the mutex around Disconnect cannot
  // block. The pointer is stored before the count and is kept for comparison only, without a
  // reference.
  void OnDisconnect(long, tlayer::IYMTransport* t) override {
    m_disconnectedChannel = t;
    ++m_disconnects;
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_body;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_channel) m_channel->Disconnect(0);
    m_channel.Reset();
  }
  // The pointer is borrowed: it carries no reference for the caller and is good only until Clear.
  hwire::IYMChannelHttpClient* Channel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel.Get();
  }
  std::atomic<int> m_connects{0};
  std::atomic<int> m_responses{0};
  std::atomic<int> m_disconnects{0};
  std::atomic<tlayer::IYMTransport*> m_disconnectedChannel{nullptr};
  // Starts at -1 because 0 means success; a result not yet reported must not look like a good one.
  std::atomic<long> m_result{-1};
  std::atomic<int> m_sendResult{-1};

 private:
  std::mutex m_mutex;
  CYMAutoPtr<hwire::IYMChannelHttpClient> m_channel;
  std::string m_body;
};

class MoxHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_net = tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
    m_certs = MakeCerts(m_dir.path());
    // The anchors belong to the process-wide factory and count for connections opened later, so
    // they are set before a test opens its first one.
    moxhttps::IMoxHttps::Instance()->SetCAFile(m_certs.ca);
  }
  void TearDown() override {
    // The real objects live on the network thread, so they are let go there. The channels and the
    // connector go before the sinks they call, which are members of this fixture.
    RunOn(m_net, [this] {
      m_client.Clear();
      m_server.Clear();
      m_connector.Reset();
      // Null in a test that never called Listen, such as the one with the proxies.
      if (m_acceptor) m_acceptor->StopListen(0);
      m_acceptor.Reset();
      return 0;
    });
    // The factory outlives the fixture, so the empty name puts the system's store back for
    // whatever runs next.
    moxhttps::IMoxHttps::Instance()->SetCAFile("");
  }
  // On the network thread.
  unsigned short Listen(const std::string& cert, const std::string& key) {
    const unsigned short port = zolm_test::PickLoopbackPort();
    EXPECT_EQ(0, RunOn(m_net, [&] {
                // A test may listen several times; the listener before is stopped and released
                // first, so one at most is held.
                if (m_acceptor) m_acceptor->StopListen(0);
                m_acceptor.Reset();
                hwire::IYMChannelServerAcceptor* a = nullptr;
                EXPECT_EQ(0, moxhttps::IMoxHttps::Instance()->CreateHttpsAcceptor(a, cert, key));
                m_acceptor = a;
                // The factory hands over one reference and the smart pointer adds a second; giving
                // the first back leaves m_acceptor as the owner, so its Reset is enough later.
                a->ReleaseReference();
                return m_acceptor->StartListen(&m_server, CYMInetAddr("127.0.0.1", port));
              }));
    return port;
  }
  // The answer is that of AsyncOpen and says only whether the URL was accepted; how the connection
  // went comes to the client's OnConnect. The connector is stored even when the URL is refused.
  int Open(const std::string& url, CClient* client) {
    return RunOn(m_net, [&] {
      hwire::IYMHttpConnector* c = nullptr;
      EXPECT_EQ(0, moxhttps::IMoxHttps::Instance()->CreateHttpsConnector(c));
      m_connector = c;
      c->ReleaseReference();
      c->BasicAuthenInfo("ann", "secret");
      return c->AsyncOpen(url, client, nullptr);
    });
  }

  zolm_test::TempDir m_dir;
  Certs m_certs;
  CYMThread* m_net = nullptr;
  CYMAutoPtr<hwire::IYMChannelServerAcceptor> m_acceptor;
  CYMAutoPtr<hwire::IYMHttpConnector> m_connector;
  CServer m_server;
  CClient m_client;
};

TEST_F(MoxHttpsTest, RequestAndResponseOverTlsWithBasicCredentials) {
  const unsigned short port = Listen(m_certs.server, m_certs.serverKey);
  ASSERT_EQ(0, Open("https://127.0.0.1:" + std::to_string(port) + "/where", &m_client));
  ASSERT_TRUE(WaitUntil([&] { return m_client.m_responses.load() == 1; }, 10000)) << m_client.m_result.load();
  EXPECT_EQ(0, m_client.m_result.load());
  EXPECT_EQ("you asked /where", m_client.Body());
  // Basic authentication sends user and password, joined by a colon, in base64; this is the pair
  // that Open gives to the connector.
  EXPECT_EQ("Basic YW5uOnNlY3JldA==", m_server.Auth());
  // Without a time-out the connector waits 60 s.
  EXPECT_EQ(60, RunOn(m_net, [&] {
              // The cast holds because the factory gives the real connector on the network thread;
              // a proxy would make it null. AsyncOpen got a null time-out, so the default of 60
              // seconds must show.
              return static_cast<int>(
                  dynamic_cast<moxhttps::CYMHttpsConnector*>(m_connector.Get())->GetLastTimeout().GetSec());
            }));

  // curl with the test CA as trust anchor reaches the same listener.
  const std::string out = m_dir.path() + "/curl.out";
  const std::string command = "curl -s --max-time 20 --cacert " + m_certs.ca + " https://127.0.0.1:" +
                              std::to_string(port) + "/by-curl -o " + out;
  // Blocks this thread while the network thread serves curl. Exit code 0 covers the connection and
  // the certificate check, but not the HTTP status, so the body is compared as well.
  ASSERT_EQ(0, std::system(command.c_str()));
  EXPECT_EQ("you asked /by-curl", zolm_test::StdoutCapture::ReadFile(out));
}

class CWebSocketSink : public hwire::IYMWebSocketSink {
 public:
  void OnWebSocketOpen() override { ++m_opens; }
  void OnWebSocketReceive(CYMMessageBlock&) override {}
  void OnWebSocketDisconnect(const CYMString&) override {}
  // A plain int will do, as it is both raised and read on the network thread.
  int m_opens = 0;
};

// The client channel over its TLS session: option 107 writes nothing, the
// timer face reports the WebSocket open, an ended session is reported once
// and stays with the channel until Disconnect, and without a session the
// sends answer as the HTTPS client does.
TEST_F(MoxHttpsTest, ClientChannelKeepsItsEndedSessionUntilDisconnect) {
  // Set before Listen, because the network thread reads the flag when it opens each server
  // channel.
  m_server.m_keepAlive = true;
  const unsigned short port = Listen(m_certs.server, m_certs.serverKey);
  ASSERT_EQ(0, Open("https://127.0.0.1:" + std::to_string(port) + "/first", &m_client));
  ASSERT_TRUE(WaitUntil([&] { return m_client.m_responses.load() == 1; }, 10000)) << m_client.m_result.load();
  CWebSocketSink ws;
  RunOn(m_net, [&] {
    auto* channel = dynamic_cast<moxhttps::CYMChannelHttpsClient*>(m_client.Channel());
    EXPECT_NE(nullptr, channel);
    // The fatal ASSERT macros need a void function, and this lambda returns a value, so a missing
    // channel is noted and the lambda left by hand.
    if (!channel) return 0;
    // A marker value: if GetOption wrote anything, 12345 would be gone, although the call answers
    // 0 either way.
    moxbase::QWORD type = 12345;
    EXPECT_EQ(0, channel->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE, &type));
    EXPECT_EQ(12345u, type);
    EXPECT_EQ(0, channel->ConnectWebSocket(&ws));
    // Argument 2 is not kWebSocketOpenTimer, so the count stays 0; the same call with 1 raises it
    // to 1.
    channel->OnTimeout(CYMTimeValue::GetTimeOfDay(), reinterpret_cast<void*>(2));
    EXPECT_EQ(0, ws.m_opens);
    channel->OnTimeout(CYMTimeValue::GetTimeOfDay(), reinterpret_cast<void*>(1));
    EXPECT_EQ(1, ws.m_opens);
    return 0;
  });
  // The server lets its connections go: the client hears it once.
  RunOn(m_net, [&] {
    m_server.Clear();
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return m_client.m_disconnects.load() == 1; }, 10000));
  RunOn(m_net, [&] {
    hwire::IYMChannelHttpClient* channel = m_client.Channel();
    // The channel has several base classes, so it is turned into its transport face before it is
    // compared with the pointer OnDisconnect was given.
    EXPECT_EQ(static_cast<tlayer::IYMTransport*>(channel), m_client.m_disconnectedChannel.load());
    // The ended session still answers its options, until Disconnect.
    DWORD alive = 1;
    // Only a channel without a session answers CYM_ERROR_NOT_FOUND, so any other answer shows that
    // the session is still held, whatever it says about being alive.
    EXPECT_NE(moxbase::CYM_ERROR_NOT_FOUND, channel->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive));
    EXPECT_EQ(0, channel->Disconnect(0));
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_FOUND, channel->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive));
    EXPECT_EQ(-1, channel->GetTransportHandle());
    CYMMessageBlock none(0);
    // The client's own SendData checks for the session first and answers CYM_ERROR_FAILURE, where
    // the shared base would give CYM_ERROR_NOT_INITIALIZED.
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, channel->SendData(none));
    CWebSocketSink later;
    EXPECT_EQ(0, channel->ConnectWebSocket(&later));
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_INITIALIZED, channel->OpenWithSink(&m_client));
    return 0;
  });
  // Still 1: the explicit Disconnect above did not produce a second report.
  EXPECT_EQ(1, m_client.m_disconnects.load());
}

// The client refuses a server it cannot verify; every failure reaches
// OnConnect with its result.
TEST_F(MoxHttpsTest, ClientRefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    bool otherCa;     // the server's certificate is signed by another CA
    bool misnamed;    // the certificate names another address
    const char* host;
  };
  const Case cases[] = {
      {"signed by another CA", true, false, "127.0.0.1"},
      {"names another address", false, true, "127.0.0.1"},
      {"host name from the URL not in the certificate", false, false, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = c.otherCa    ? Listen(m_certs.other, m_certs.otherKey)
                                : c.misnamed ? Listen(m_certs.misnamed, m_certs.misnamedKey)
                                             : Listen(m_certs.server, m_certs.serverKey);
    // A new client for each case starts its counts at 0. The server is shared, so its request
    // count must stay 0 over all the cases.
    CClient client;
    ASSERT_EQ(0, Open(std::string("https://") + c.host + ":" + std::to_string(port) + "/", &client));
    ASSERT_TRUE(WaitUntil([&] { return client.m_connects.load() == 1; }, 15000));
    EXPECT_NE(0, client.m_result.load());
    EXPECT_EQ(0, m_server.m_requests.load());
    RunOn(m_net, [&] {
      // The connector keeps a plain pointer to its sink, so it is released before this round's
      // client goes out of scope.
      m_connector.Reset();
      return 0;
    });
  }
  // Not a URL: refused at once, nothing reported.
  CClient none;
  EXPECT_EQ(moxbase::CYM_ERROR_INVALID_ARG, Open("no url at all", &none));
  // Open stored the connector although its URL was refused, so it can still be asked; with no
  // parsed URL it has no path to give.
  EXPECT_EQ(moxbase::CYM_ERROR_NOT_INITIALIZED, RunOn(m_net, [&] {
              CYMString path;
              return m_connector->GetUrlPath(path);
            }));
  EXPECT_EQ(0, none.m_connects.load());
}

// Off the network thread the factory gives proxies: the acceptor proxy
// hands both paths over when it starts listening, callbacks come to the
// main thread.
TEST_F(MoxHttpsTest, ProxiesOnTheMainThread) {
  hwire::IYMChannelServerAcceptor* a = nullptr;
  ASSERT_EQ(0, moxhttps::IMoxHttps::Instance()->CreateHttpsAcceptor(a, m_certs.server, m_certs.serverKey));
  CYMAutoPtr<hwire::IYMChannelServerAcceptor> acceptor(a);
  a->ReleaseReference();
  ASSERT_NE(nullptr, dynamic_cast<moxhttps::CYMHttpsAcceptorThreadProxy*>(a));
  CServer server;
  const unsigned short port = zolm_test::PickLoopbackPort();
  ASSERT_EQ(0, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", port)));

  hwire::IYMHttpConnector* c = nullptr;
  ASSERT_EQ(0, moxhttps::IMoxHttps::Instance()->CreateHttpsConnector(c));
  CYMAutoPtr<hwire::IYMHttpConnector> connector(c);
  c->ReleaseReference();
  CClient client;
  ASSERT_EQ(0, connector->AsyncOpen("https://127.0.0.1:" + std::to_string(port) + "/proxied", &client, nullptr));
  // The callbacks are delivered through this thread's event queue, so the wait has to run that
  // queue; merely sleeping would keep the response from arriving.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_responses.load() == 1; }, 10000));
  EXPECT_EQ("you asked /proxied", client.Body());
  client.Clear();
  server.Clear();
  connector->Cancel();
  acceptor->StopListen(0);
  // Both proxies are released by hand while the two sinks still exist; left to the end of the
  // scope, the client would be destroyed before the connector.
  connector.Reset();
  acceptor.Reset();
  // The condition is never true, so the queue runs for the whole time-out and events still waiting
  // are handled while the sinks are there.
  zolm_test::PumpUntil([] { return false; }, 50);
}

}  // namespace
