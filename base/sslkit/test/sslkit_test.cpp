// TLS sessions over the framework's TCP through the SSL manager: between its
// own acceptor and connector, with and without peer verification, on the
// network thread and on the main thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "../../../transport/sslrx/test/tls_test_util.h"
#include "sslkit/YMSSLInterface.h"
#include "tlayer/YMConnectionManager.h"

using namespace tlst;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

// One sink class plays both ends: m_server echoes, the clients only collect. Callbacks can run on
// the network thread while the test body reads on the main thread, so the vectors and the received
// bytes are guarded by m_mutex and the flags the test polls are atomic.
class CConnSink : public sslkit::IYMSSLConnectionSink, public sslkit::IYMSSLTransportSink {
 public:
  // A failed attempt is recorded too, with its result but without a session, so result and session
  // indexes can differ: after one failure and one success the success is result 1 but session 0.
  // The count goes up last, so a test that has seen it reach 1 can read Result(0).
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    if (transport) {
      m_sessions.push_back(transport);
      transport->OpenWithSink(this);
    }
    ++m_count;
  }
  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport* t) override {
    const CYMString bytes = data.FlattenChained();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_data.append(bytes.data(), bytes.size());
    }
    // Sent after the lock is released: m_mutex is not recursive, so a callback into this sink from
    // within the send would otherwise lock it twice.
    if (m_echo) t->SendSSLData(bytes.data(), bytes.size());
  }
  void OnSSLDisconnect(long, sslkit::IYMSSLTransport*) override { m_disconnected = true; }
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override {}
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  // Hands out a smart pointer of its own, so the caller can use the session without holding the
  // lock. A missing index throws from at() instead of reading past the end.
  CYMAutoPtr<sslkit::IYMSSLTransport> Session(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.at(i);
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  // Drops the sessions only; results, data and the count stay as they are.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
  }
  std::atomic<int> m_count{0};
  std::atomic<bool> m_disconnected{false};
  // Not atomic, so it has to be set before the sink is given to a listener, as SetUp does.
  bool m_echo = false;

 private:
  std::mutex m_mutex;
  std::vector<long> m_results;
  std::vector<CYMAutoPtr<sslkit::IYMSSLTransport>> m_sessions;
  std::string m_data;
};

class SslkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_net = tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
    m_certs = MakeCerts(m_dir.path());
    m_server.m_echo = true;
  }
  // The sessions and the acceptor are released on the network thread, where they were used.
  // OPENSSL_thread_stop frees the OpenSSL state of the thread that calls it, so it has to run
  // inside this lambda as well.
  void TearDown() override {
    RunOn(m_net, [this] {
      m_server.Clear();
      if (m_acceptor) m_acceptor->StopListen(0);
      m_acceptor.Reset();
      OPENSSL_thread_stop();
      return 0;
    });
  }
  // On the network thread; `cert`/`key` served.
  unsigned short Listen(const std::string& cert, const std::string& key, CYMTimeValue* handshake = nullptr) {
    const unsigned short port = zolm_test::PickLoopbackPort();
    EXPECT_EQ(0, RunOn(m_net, [&] {
                // The verification test calls this once per case, so the listener of the previous
                // case is stopped before m_acceptor is replaced.
                if (m_acceptor) m_acceptor->StopListen(0);
                EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_acceptor));
                m_acceptor->Certificate(cert);
                m_acceptor->PrivateKey(key);
                return m_acceptor->StartListen(&m_server, Loopback(port), 1, handshake);
              }));
    return port;
  }

  zolm_test::TempDir m_dir;
  Certs m_certs;
  CYMThread* m_net = nullptr;
  CYMAutoPtr<sslkit::IYMSSLAcceptor> m_acceptor;
  CConnSink m_server;
};

TEST_F(SslkitTest, ConnectorVerifiesTheServerWhenAsked) {
  struct Case {
    const char* name;
    std::string ca;          // empty: no verification
    std::string serverName;  // empty: the address is checked
    bool servesMisnamed;
    bool ok;
  };
  // Each failing row changes one thing against the second row: the CA that is trusted, the
  // certificate that is served, or the name that is expected. A failure thus points at one check.
  const Case cases[] = {
      {"unverified", "", "", false, true},
      {"right CA, address checked", m_certs.ca, "", false, true},
      {"other CA", m_certs.otherCa, "", false, false},
      {"certificate for another address", m_certs.ca, "", true, false},
      {"host name not in the certificate", m_certs.ca, "example.org", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = c.servesMisnamed ? Listen(m_certs.misnamed, m_certs.misnamedKey)
                                                 : Listen(m_certs.server, m_certs.serverKey);
    CConnSink client;
    CYMAutoPtr<sslkit::IYMSSLConnector> connector;
    ASSERT_EQ(0, RunOn(m_net, [&] {
                EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector));
                // The setters are skipped for empty fields, so the first row connects with no CA
                // loaded at all and the address rows never set a name.
                if (!c.ca.empty()) connector->LoadVerifyLocations(c.ca);
                if (!c.serverName.empty()) connector->SetServerName(c.serverName);
                return connector->StartConnect(&client, Loopback(port), 1, nullptr, nullptr);
              }));
    // The sink counts failures as well as successes, so this wait ends either way and the result
    // is judged afterwards.
    ASSERT_TRUE(WaitUntil([&] { return client.m_count.load() == 1; }, 15000));
    if (!c.ok) {
      EXPECT_NE(0, client.Result(0));
    } else {
      ASSERT_EQ(0, client.Result(0));
      CYMAutoPtr<sslkit::IYMSSLTransport> session = client.Session(0);
      EXPECT_EQ(1, RunOn(m_net, [&] { return session->GetSSL() ? 1 : 0; }));
      EXPECT_EQ(0, RunOn(m_net, [&] { return session->SendSSLData("ping", 4); }));
      // The client never echoes, so these bytes can only have come back from m_server.
      EXPECT_TRUE(WaitUntil([&] { return client.Data() == "ping"; }, 10000));
    }
    // The connector was given a raw pointer to client, a local of this loop pass. Sessions and
    // connector are released on the network thread before client goes out of scope.
    RunOn(m_net, [&] {
      client.Clear();
      connector.Reset();
      return 0;
    });
  }
}

TEST_F(SslkitTest, OtherCarriersAndUnusableKeysAreRefused) {
  const unsigned short port = zolm_test::PickLoopbackPort();
  RunOn(m_net, [&] {
    CYMAutoPtr<sslkit::IYMSSLAcceptor> acceptor;
    sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(acceptor);
    // The carrier is checked before any certificate is set: 1 is TCP and 2 is UDP, while 3 is
    // expected to be refused as unsupported, on the connector below as well.
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_SUPPORTED, acceptor->StartListen(&m_server, Loopback(port), 3));
    acceptor->Certificate(m_certs.server);
    acceptor->PrivateKey(m_certs.otherKey);  // does not match
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, acceptor->StartListen(&m_server, Loopback(port), 1));
    CYMAutoPtr<sslkit::IYMSSLConnector> connector;
    sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector);
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_SUPPORTED, connector->StartConnect(&m_server, Loopback(port), 3));
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, acceptor->StartListen(&m_server, Loopback(port), 2));  // the same key
    return 0;
  });
}

// Carrier 2 runs DTLS over the framework's UDP: the server is verified as
// over TCP, and data goes both ways.
TEST_F(SslkitTest, DtlsOverUdpVerifiesAndCarriesData) {
  const unsigned short port = zolm_test::PickLoopbackPort(true);
  // Listen() is fixed to carrier 1, so the UDP listener is set up by hand. It is kept in
  // m_acceptor so that TearDown stops it.
  ASSERT_EQ(0, RunOn(m_net, [&] {
              EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_acceptor));
              m_acceptor->Certificate(m_certs.server);
              m_acceptor->PrivateKey(m_certs.serverKey);
              return m_acceptor->StartListen(&m_server, Loopback(port), 2, nullptr);
            }));
  // The failing CA comes first on purpose of order: the second pass uses the same listener and so
  // also checks that a failed handshake does not keep the next client out.
  for (const std::string& ca : {m_certs.otherCa, m_certs.ca}) {
    const bool ok = ca == m_certs.ca;
    SCOPED_TRACE(ok ? "right CA" : "other CA");
    CConnSink client;
    CYMAutoPtr<sslkit::IYMSSLConnector> connector;
    ASSERT_EQ(0, RunOn(m_net, [&] {
                sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector);
                connector->LoadVerifyLocations(ca);
                return connector->StartConnect(&client, Loopback(port), 2, nullptr, nullptr);
              }));
    ASSERT_TRUE(WaitUntil([&] { return client.m_count.load() == 1; }, 15000));
    if (!ok) {
      EXPECT_NE(0, client.Result(0));
    } else {
      ASSERT_EQ(0, client.Result(0));
      const std::string big(3000, 'd');  // more than one datagram
      EXPECT_EQ(0, RunOn(m_net, [&] { return client.Session(0)->SendSSLData(big.data(), big.size()); }));
      EXPECT_TRUE(WaitUntil([&] { return client.Data() == big; }, 10000));
    }
    RunOn(m_net, [&] {
      client.Clear();
      connector.Reset();
      return 0;
    });
  }
}

TEST_F(SslkitTest, SilentPeerTimesOutAndMainThreadSessionWorks) {
  // One second for the handshake, well inside the 10 second wait below.
  CYMTimeValue handshake(1, 0);
  const unsigned short port = Listen(m_certs.server, m_certs.serverKey, &handshake);
  // A plain TCP socket that connects and sends no byte, so the handshake cannot get past its
  // start.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // The timeout reaches the server's sink as a connect result without a session, so it is the
  // listener's first result.
  ASSERT_TRUE(WaitUntil([&] { return m_server.m_count.load() == 1; }, 10000));
  EXPECT_EQ(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_server.Result(0));
  close(silent);

  // A connector on the main thread runs on the main thread's loop.
  CConnSink client;
  CYMAutoPtr<sslkit::IYMSSLConnector> connector;
  ASSERT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector));
  connector->LoadVerifyLocations(m_certs.ca);
  ASSERT_EQ(0, connector->StartConnect(&client, Loopback(port), 1, nullptr, nullptr));
  // The main thread has to run its own loop while it waits, so this pumps where the other tests
  // just wait for the network thread.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_count.load() == 1; }, 10000));
  ASSERT_EQ(0, client.Result(0));
  EXPECT_EQ(0, client.Session(0)->SendSSLData("main", 4));
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return client.Data() == "main"; }, 10000));
  client.Session(0)->Disconnect(0);
  client.Clear();
  connector.Reset();
  // The condition is never true, so this pumps for the full 20 ms and lets work still queued on
  // the main thread run while client exists.
  zolm_test::PumpUntil([] { return false; }, 20);
}

}  // namespace
