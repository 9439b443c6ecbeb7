// TLS sessions over the framework's TCP through the SSL manager: between its
// own acceptor and connector, with and without peer verification, on the
// network thread and on the main thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "../../sslrx/test/tls_test_util.h"
#include "sslkit/YMSSLInterface.h"
#include "tlayer/YMConnectionManager.h"

using namespace tlst;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

class CConnSink : public sslkit::IYMSSLConnectionSink, public sslkit::IYMSSLTransportSink {
 public:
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
    if (m_echo) t->SendSSLData(bytes.data(), bytes.size());
  }
  void OnSSLDisconnect(long, sslkit::IYMSSLTransport*) override { m_disconnected = true; }
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override {}
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  CYMAutoPtr<sslkit::IYMSSLTransport> Session(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.at(i);
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
  }
  std::atomic<int> m_count{0};
  std::atomic<bool> m_disconnected{false};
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
  void TearDown() override {
    RunOn(m_net, [this] {
      m_server.Clear();
      if (m_acceptor) m_acceptor->StopListen(0);
      m_acceptor.Reset();
      return 0;
    });
  }
  // On the network thread; `cert`/`key` served.
  unsigned short Listen(const std::string& cert, const std::string& key, CYMTimeValue* handshake = nullptr) {
    const unsigned short port = zolm_test::PickLoopbackPort();
    EXPECT_EQ(0, StartAcceptor(cert, key, port, 1, handshake));
    return port;
  }

  // A new acceptor of carrier `type` with the key pair, listening on the
  // port; StartListen's result.
  int StartAcceptor(const std::string& cert, const std::string& key, unsigned short port, int type,
                    CYMTimeValue* handshake) {
    return RunOn(m_net, [&] {
      if (m_acceptor) m_acceptor->StopListen(0);
      EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_acceptor));
      m_acceptor->Certificate(cert);
      m_acceptor->PrivateKey(key);
      return m_acceptor->StartListen(&m_server, Loopback(port), type, handshake);
    });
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
                if (!c.ca.empty()) connector->LoadVerifyLocations(c.ca);
                if (!c.serverName.empty()) connector->SetServerName(c.serverName);
                return connector->StartConnect(&client, Loopback(port), 1, nullptr, nullptr);
              }));
    ASSERT_TRUE(WaitUntil([&] { return client.m_count.load() == 1; }, 15000));
    if (!c.ok) {
      EXPECT_NE(0, client.Result(0));
    } else {
      ASSERT_EQ(0, client.Result(0));
      CYMAutoPtr<sslkit::IYMSSLTransport> session = client.Session(0);
      EXPECT_EQ(1, RunOn(m_net, [&] { return session->GetSSL() ? 1 : 0; }));
      EXPECT_EQ(0, RunOn(m_net, [&] { return session->SendSSLData("ping", 4); }));
      EXPECT_TRUE(WaitUntil([&] { return client.Data() == "ping"; }, 10000));
    }
    RunOn(m_net, [&] {
      client.Clear();
      connector.Reset();
      return 0;
    });
  }
}

// Outside OpenSSL contexts make the TCP sessions: the server's carries the
// key and certificate the acceptor was not given, the client's decides its
// checks of the server. Each end holds its own reference to its context.
TEST_F(SslkitTest, OutsideContextsMakeTheTcpSessions) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(1, SSL_CTX_use_certificate_file(server, m_certs.server.c_str(), SSL_FILETYPE_PEM));
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(server, m_certs.serverKey.c_str(), SSL_FILETYPE_PEM));
  const unsigned short port = zolm_test::PickLoopbackPort();
  ASSERT_EQ(0, RunOn(m_net, [&] {
              EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_acceptor));
              EXPECT_EQ(0, m_acceptor->SetSSLContext(server));
              return m_acceptor->StartListen(&m_server, Loopback(port), 1, nullptr);
            }));
  SSL_CTX_free(server);
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "client trusts the server's CA" : "client trusts another CA");
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client, (trusted ? m_certs.ca : m_certs.otherCa).c_str(), nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    CConnSink sink;
    CYMAutoPtr<sslkit::IYMSSLConnector> connector;
    ASSERT_EQ(0, RunOn(m_net, [&] {
                EXPECT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector));
                EXPECT_EQ(0, connector->SetSSLContext(client));
                return connector->StartConnect(&sink, Loopback(port), 1, nullptr, nullptr);
              }));
    SSL_CTX_free(client);
    ASSERT_TRUE(WaitUntil([&] { return sink.m_count.load() == 1; }, 15000));
    if (trusted) {
      ASSERT_EQ(0, sink.Result(0));
      CYMAutoPtr<sslkit::IYMSSLTransport> session = sink.Session(0);
      EXPECT_EQ(0, RunOn(m_net, [&] { return session->SendSSLData("ping", 4); }));
      EXPECT_TRUE(WaitUntil([&] { return sink.Data() == "ping"; }, 10000));
    } else {
      EXPECT_NE(0, sink.Result(0));
    }
    RunOn(m_net, [&] {
      sink.Clear();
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
  ASSERT_EQ(0, StartAcceptor(m_certs.server, m_certs.serverKey, port, 2, nullptr));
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

// A DTLS client's flights, made with memory BIOs, for sending from raw
// sockets of the test.
class CDtlsFlights {
 public:
  CDtlsFlights() {
    m_ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_QUERY_MTU);
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    DTLS_set_link_mtu(m_ssl, 1400);
    SSL_set_connect_state(m_ssl);
  }
  ~CDtlsFlights() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }
  // Takes in what the server answered, then gives the client's next flight.
  std::string Next(const std::string& answer = std::string()) {
    if (!answer.empty()) BIO_write(m_in, answer.data(), static_cast<int>(answer.size()));
    SSL_do_handshake(m_ssl);
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(m_out, &bytes);
    std::string flight(bytes, static_cast<size_t>(n > 0 ? n : 0));
    (void)BIO_reset(m_out);
    return flight;
  }

 private:
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  BIO* m_in;
  BIO* m_out;
};

// `from` empty: any local address.
int UdpSocketTo(unsigned short port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  zolm_test::ConnectLoopback(fd, port);
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::string Exchange(int fd, const std::string& datagram) {
  if (send(fd, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) return "";
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The handshake message type of the first record of a datagram.
int HandshakeType(const std::string& d) { return d.size() > 13 && d[0] == 22 ? static_cast<unsigned char>(d[13]) : -1; }

// A ClientHello from an address that has not shown it receives there gets a
// HelloVerifyRequest no larger than itself and nothing else; the server's
// flight follows only the cookie echoed from the address it was sent to.
TEST_F(SslkitTest, DtlsServerAnswersAForgedHelloOnlyWithAVerifyRequest) {
  const unsigned short port = zolm_test::PickLoopbackPort(true);
  ASSERT_EQ(0, StartAcceptor(m_certs.server, m_certs.serverKey, port, 2, nullptr));
  CDtlsFlights client;
  const std::string hello = client.Next();
  ASSERT_EQ(1, HandshakeType(hello));
  std::vector<int> forged;
  for (int i = 0; i < 64; ++i) {
    forged.push_back(UdpSocketTo(port));
    const std::string answer = Exchange(forged.back(), hello);
    ASSERT_EQ(3, HandshakeType(answer)) << i;  // HelloVerifyRequest
    EXPECT_LE(answer.size(), hello.size());
  }
  const std::string verify = Exchange(forged[0], hello);
  const std::string cookied = client.Next(verify);
  ASSERT_EQ(1, HandshakeType(cookied));
  // Echoed from another port, the cookie is not valid: a new request.
  EXPECT_EQ(3, HandshakeType(Exchange(forged[1], cookied)));
  // From the address it went to, the handshake goes on.
  EXPECT_EQ(2, HandshakeType(Exchange(forged[0], cookied)));  // ServerHello
  for (int fd : forged) close(fd);
  EXPECT_EQ(0, m_server.m_count.load());
}

// A source with 16 handshakes under way gets no answer for a further
// ClientHello, not even a cookie request; another source is answered.
TEST_F(SslkitTest, DtlsHandshakesOfOneSourceAreCapped) {
  const unsigned short port = zolm_test::PickLoopbackPort(true);
  CYMTimeValue handshake(300, 0);  // the stalled handshakes outlive the test
  ASSERT_EQ(0, StartAcceptor(m_certs.server, m_certs.serverKey, port, 2, &handshake));
  const int cap = 16;
  std::vector<std::unique_ptr<CDtlsFlights>> clients;
  std::vector<int> fds;
  for (int i = 0; i < cap; ++i) {
    clients.emplace_back(new CDtlsFlights);
    fds.push_back(UdpSocketTo(port));
    const std::string verify = Exchange(fds.back(), clients.back()->Next());
    ASSERT_EQ(3, HandshakeType(verify)) << i;
    ASSERT_EQ(2, HandshakeType(Exchange(fds.back(), clients.back()->Next(verify)))) << i;  // ServerHello
  }
  CDtlsFlights extra;
  const int extraFd = UdpSocketTo(port);
  const std::string hello = extra.Next();
  ASSERT_EQ(static_cast<ssize_t>(hello.size()), send(extraFd, hello.data(), hello.size(), 0));
  // The server reads its datagrams in order: once the other source has its
  // answer, the extra ClientHello has had its turn.
  CDtlsFlights other;
  const int otherFd = UdpSocketTo(port, "127.0.0.2");
  EXPECT_EQ(3, HandshakeType(Exchange(otherFd, other.Next())));
  char byte[16];
  EXPECT_EQ(-1, recv(extraFd, byte, sizeof(byte), MSG_DONTWAIT));
  for (int fd : fds) close(fd);
  close(extraFd);
  close(otherFd);
  EXPECT_EQ(0, m_server.m_count.load());
}

TEST_F(SslkitTest, SilentPeerTimesOutAndMainThreadSessionWorks) {
  CYMTimeValue handshake(1, 0);
  const unsigned short port = Listen(m_certs.server, m_certs.serverKey, &handshake);
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, zolm_test::ConnectLoopback(silent, port));
  ASSERT_TRUE(WaitUntil([&] { return m_server.m_count.load() == 1; }, 10000));
  EXPECT_EQ(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_server.Result(0));
  close(silent);

  // A connector on the main thread runs on the main thread's loop.
  CConnSink client;
  CYMAutoPtr<sslkit::IYMSSLConnector> connector;
  ASSERT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector));
  connector->LoadVerifyLocations(m_certs.ca);
  ASSERT_EQ(0, connector->StartConnect(&client, Loopback(port), 1, nullptr, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_count.load() == 1; }, 10000));
  ASSERT_EQ(0, client.Result(0));
  EXPECT_EQ(0, client.Session(0)->SendSSLData("main", 4));
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return client.Data() == "main"; }, 10000));
  client.Session(0)->Disconnect(0);
  client.Clear();
  connector.Reset();
  zolm_test::PumpUntil([] { return false; }, 20);
}

}  // namespace
