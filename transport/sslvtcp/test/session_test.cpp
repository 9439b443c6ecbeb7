// TLS sessions, acceptors and connectors on the network thread: against
// each other and against the openssl command as peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <chrono>
#include <thread>
#include <openssl/ssl.h>

#include "sslvtcp_test_util.h"

using namespace sslt;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// The test body runs outside the network thread, while acceptors, connectors and sessions belong
// to it. RunOn executes a lambda there and hands back its result, so lambdas may capture locals by
// reference; WaitUntil watches the sinks from the test's side.
class SslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_net = tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
    ASSERT_NE(nullptr, m_net);
    m_certs = MakeCerts(m_dir.path());
    // The sink is set inside the callback, before control returns to the session. The result is
    // checked first because a failed connection may come with no transport.
    m_serverConn.m_onConnected = [this](long result, sslkit::IYMSSLTransport* t) {
      if (result == 0) t->OpenWithSink(&m_serverData);
    };
    m_clientConn.m_onConnected = [this](long result, sslkit::IYMSSLTransport* t) {
      if (result == 0) t->OpenWithSink(&m_clientData);
    };
  }
  // Sessions and their owners are released on their own thread. RunOn returns only afterwards, so
  // none of their callbacks can reach the fixture's sinks once these are destroyed.
  void TearDown() override {
    RunOn(m_net, [this] {
      m_serverConn.Clear();
      m_clientConn.Clear();
      m_acceptor.Reset();
      m_connector.Reset();
      return 0;
    });
  }

  // An acceptor with the server's key and certificate; `ca` empty: no
  // verification. Returns its port.
  unsigned short Listen(const std::string& ca, CYMTimeValue* timeout = nullptr) {
    unsigned short port = zolm_test::PickLoopbackPort();
    int rv = RunOn(m_net, [&] {
      EXPECT_EQ(0, IYMSSLVTCPManager::Instance()->CreateSSLVTCPAcceptor(m_acceptor));
      EXPECT_EQ(0, m_acceptor->PrivateKey(m_certs.serverKey.c_str()));
      EXPECT_EQ(0, m_acceptor->Certificate(m_certs.server.c_str()));
      if (!ca.empty()) {
        EXPECT_EQ(0, m_acceptor->LoadVerifyLocations(ca.c_str()));
      }
      return m_acceptor->StartListen(&m_serverConn, Loopback(port), timeout);
    });
    EXPECT_EQ(0, rv);
    return port;
  }

  // An empty string skips its setting, which is how a test gets a connector without a key,
  // certificate or verification. A result of 0 means only that the attempt has started; its
  // outcome arrives at m_clientConn.
  int Connect(unsigned short port, const std::string& ca, const std::string& cert, const std::string& key,
              CYMTimeValue* timeout = nullptr) {
    return RunOn(m_net, [&] {
      EXPECT_EQ(0, IYMSSLVTCPManager::Instance()->CreateSSLVTCPConnector(m_connector));
      if (!key.empty()) {
        EXPECT_EQ(0, m_connector->PrivateKey(key.c_str()));
      }
      if (!cert.empty()) {
        EXPECT_EQ(0, m_connector->Certificate(cert.c_str()));
      }
      if (!ca.empty()) {
        EXPECT_EQ(0, m_connector->LoadVerifyLocations(ca.c_str()));
      }
      return m_connector->StartConnect(&m_clientConn, Loopback(port), timeout);
    });
  }

  zolm_test::TempDir m_dir;
  Certs m_certs;
  CYMThread* m_net = nullptr;
  CConnSink m_serverConn;
  CConnSink m_clientConn;
  CDataSink m_serverData;
  CDataSink m_clientData;
  CYMAutoPtr<IYMSSLVTCPAcceptor> m_acceptor;
  CYMAutoPtr<IYMSSLVTCPConnector> m_connector;
};

// Bytes that depend on position and block, so that lost, repeated or swapped blocks show up in the
// comparison. Seed 1 starts with 7, 138, 13 (2 * 131 + 7 = 269, less 256). Both factors are odd,
// so the pattern repeats only after 256 positions or 256 seeds.
std::string Pattern(size_t length, size_t seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

TEST_F(SslTest, LoopbackCarriesDataBothWaysWithBackPressure) {
  unsigned short port = Listen(m_certs.ca);
  ASSERT_EQ(0, Connect(port, m_certs.ca, m_certs.client, m_certs.clientKey));
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1 && m_clientConn.Count() == 1; }));
  ASSERT_EQ(0, m_serverConn.At(0).result);
  ASSERT_EQ(0, m_clientConn.At(0).result);
  EXPECT_EQ(m_net, m_clientConn.At(0).thread);
  sslkit::IYMSSLTransport* client = m_clientConn.At(0).transport.Get();
  sslkit::IYMSSLTransport* server = m_serverConn.At(0).transport.Get();

  // The network thread writes until the session pushes back: nothing is
  // read meanwhile, so the socket buffers fill.
  // The held block and the resend belong to the network thread: the server
  // drains there while this thread waits.
  std::string expected;
  std::unique_ptr<CYMMessageBlock> held;
  // -1 until the first resend, then the result of the latest one. Atomic because the network
  // thread writes it and the test thread reads it.
  std::atomic<int> resent{-1};
  size_t rounds = 0;
  size_t heldLength = 0;
  // However the test ends, the network thread lets go of them first.
  struct CRelease {
    // Also runs when a failed ASSERT leaves the test early. The callback refers to locals of the
    // test, so it is removed before the held block is freed. The guard is declared after those
    // locals and is therefore destroyed before them.
    ~CRelease() {
      RunOn(net, [this] {
        data.m_onSend = nullptr;
        held.reset();
        return 0;
      });
    }
    CYMThread* net;
    CDataSink& data;
    std::unique_ptr<CYMMessageBlock>& held;
  } release{m_net, m_clientData, held};
  int last = RunOn(m_net, [&] {
    const size_t chunk = 65536;
    int rv = 0;
    // The bound is 4096 blocks of 65536 bytes, 256 MiB: if back-pressure never came, the test
    // would fail instead of looping for ever.
    for (; rounds < 4096; ++rounds) {
      const std::string bytes = Pattern(chunk, rounds);
      // A fresh block for each round; the one in `held` when the loop breaks is the refused block
      // that has to go again.
      held.reset(new CYMMessageBlock(chunk, bytes.data(), 0, chunk));
      tlayer::CYMTransportParameter parameter;
      rv = client->SendSSLData(*held, &parameter);
      expected += bytes;  // taken now or resent after OnSSLDataSend
      if (rv != 0) break;
      EXPECT_EQ(chunk, parameter.m_qwSent);
      EXPECT_EQ(0u, held->GetChainedLength());
    }
    // Measured before any resend can shorten the block. It must still be 65536: a refused block is
    // left whole, so sending it again neither repeats nor skips bytes.
    heldLength = held->GetChainedLength();
    // OnSSLDataSend follows the drain: the same data goes again.
    m_clientData.m_onSend = [&] {
      // A block that was taken must not go out a second time if OnSSLDataSend comes again. After
      // another refusal `resent` is not 0, so the next callback tries once more.
      if (resent.load() == 0 || !held) return;
      resent = client->SendSSLData(*held);
    };
    return rv;
  });
  ASSERT_EQ(moxbase::CYM_ERROR_PARTIAL_DATA, last) << "no back-pressure after " << rounds << " blocks";
  ASSERT_EQ(65536u, heldLength);

  ASSERT_TRUE(WaitUntil([&] { return m_clientData.Sends() >= 1; }, 10000));
  // The expected text includes the refused block, so this size is reached only if the resend got
  // through. With a refusal at round 10 it is 11 * 65536 = 720896 bytes.
  ASSERT_TRUE(WaitUntil([&] { return m_serverData.ReceivedBytes() >= expected.size(); }, 20000))
      << m_serverData.ReceivedBytes() << " of " << expected.size();
  EXPECT_EQ(0, resent.load());
  EXPECT_TRUE(m_serverData.Received() == expected);

  // And back.
  RunOn(m_net, [&] { return server->SendSSLData("pong", 4); });
  ASSERT_TRUE(WaitUntil([&] { return m_clientData.Received() == "pong"; }));
}

TEST_F(SslTest, SessionEdgesAndAFatalReadErrorCloses) {
  unsigned short port = Listen("");
  ASSERT_EQ(0, Connect(port, "", m_certs.client, m_certs.clientKey));
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1 && m_clientConn.Count() == 1; }));
  ASSERT_EQ(0, m_clientConn.At(0).result);
  sslkit::IYMSSLTransport* client = m_clientConn.At(0).transport.Get();
  sslkit::IYMSSLTransport* server = m_serverConn.At(0).transport.Get();
  RunOn(m_net, [&] {
    CYMMessageBlock empty(16);
    // A block with room but no content is an error, not a successful send of nothing; the same
    // holds for a null pointer with length 0.
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, client->SendSSLData(empty));
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, client->SendSSLData(nullptr, 0));
    EXPECT_EQ(moxbase::CYM_ERROR_INVALID_ARG, client->OpenWithSink(nullptr));
    CYMInetAddr peer;
    EXPECT_EQ(0, client->GetOption(vtcp::VTCP_OPT_PEER_ADDR, &peer));
    EXPECT_EQ(port, peer.GetPort());
    EXPECT_EQ(-1, client->GetTransportHandle());
    EXPECT_NE(nullptr, client->GetSSL());
    // A second listen on the same acceptor, and another acceptor on the port.
    EXPECT_EQ(moxbase::CYM_ERROR_ALREADY_INITIALIZED, m_acceptor->StartListen(&m_serverConn, Loopback(port)));
    CYMAutoPtr<IYMSSLVTCPAcceptor> other;
    IYMSSLVTCPManager::Instance()->CreateSSLVTCPAcceptor(other);
    // The first acceptor refuses a second listen because of its own state. This one has no such
    // state and fails on the occupied port, hence the socket error. Stopping it afterwards still
    // answers 0.
    EXPECT_EQ(moxbase::CYM_ERROR_NETWORK_SOCKET_ERROR, other->StartListen(&m_serverConn, Loopback(port)));
    EXPECT_EQ(0, other->StopListen(0));
    return 0;
  });

  // A record that does not decrypt ends the server's session.
  RunOn(m_net, [&] {
    // On the network thread the sink receives the session itself, not a proxy, so the cast
    // succeeds and OnReceive can be called directly.
    auto* session = dynamic_cast<CSSLVTCPTransport*>(server);
    EXPECT_NE(nullptr, session);
    // The explicit length of 5 keeps the zero byte, at which a plain C string would end. The last
    // two bytes announce 0x30 = 48 bytes, just what the next line appends, so the record is
    // complete and OpenSSL tries to decrypt it at once instead of waiting for more.
    std::string junk("\x17\x03\x03\x00\x30", 5);
    junk += std::string(0x30, 'x');
    CYMMessageBlock block(junk.size(), junk.data(), 0, junk.size());
    session->OnReceive(block, nullptr);
    return 0;
  });
  // No wait is needed: OnReceive ran to its end inside RunOn, and the session closed and told its
  // sink within that call. The client learns of it over the connection, so its check has to wait.
  EXPECT_TRUE(m_serverData.Disconnected());
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_serverData.Reason());
  ASSERT_TRUE(WaitUntil([&] { return m_clientData.Disconnected(); }));
  RunOn(m_net, [&] {
    // The connection sinks still hold both transports, so the pointers stay valid after the close.
    // A closed session refuses data, while Disconnect on it still answers 0.
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_INITIALIZED, server->SendSSLData("x", 1));
    EXPECT_EQ(0, client->Disconnect(0));
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_INITIALIZED, client->SendSSLData("x", 1));
    return 0;
  });
}

// One kind of client and whether the acceptor should take it. `ownCa` has no effect when
// `withCert` is false.
struct PeerCase {
  const char* name;
  bool withCert;
  bool ownCa;  // the client's certificate comes from the configured CA
  bool accepted;
};

TEST_F(SslTest, OpenSSLClientsAgainstTheAcceptor) {
  const PeerCase cases[] = {
      {"trusted client", true, true, true},
      {"client without a certificate", false, true, false},
      {"client from another CA", true, false, false},
  };
  m_serverData.m_echo = true;  // before any session of the network thread reads it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sink makes index 0 the result of the current case, and the old acceptor is
    // released on the thread that owns it.
    RunOn(m_net, [&] {
      m_serverConn.Clear();
      m_acceptor.Reset();
      return 0;
    });
    const int before = m_serverConn.Count();
    unsigned short port = Listen(m_certs.ca);
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                     m_certs.ca, "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet"};
    // Certificate and key are switched together. A mismatched pair would make the client fail by
    // itself, and the acceptor's verification would not be tested.
    if (c.withCert) {
      args.insert(args.end(), {"-cert", c.ownCa ? m_certs.client : m_certs.other, "-key",
                               c.ownCa ? m_certs.clientKey : m_certs.otherKey});
    }
    COpenSSLPeer peer;
    ASSERT_TRUE(peer.Start(args));
    peer.Write("ping-through-tls\n");
    ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() > before; }, 8000)) << peer.Output();
    const long result = m_serverConn.At(0).result;
    if (c.accepted) {
      EXPECT_EQ(0, result);
      // s_client does not print what it is given to send, so this text has gone to the server,
      // been echoed by its sink and come back.
      EXPECT_TRUE(peer.WaitForOutput("ping-through-tls")) << peer.Output();
    } else {
      EXPECT_NE(0, result);
      EXPECT_EQ(nullptr, m_serverConn.At(0).transport.Get());
    }
    peer.Stop();
  }
}

// The connector has to refuse a certificate from a CA it was not given, and also one that does not
// name the address it connected to.
TEST_F(SslTest, ConnectorAgainstOpenSSLServer) {
  struct ServerCase {
    const char* name;
    std::string cert, key;
    bool trusted;
  } cases[] = {{"trusted server", m_certs.server, m_certs.serverKey, true},
               {"server from another CA", m_certs.other, m_certs.otherKey, false},
               {"server certificate naming another address", m_certs.misnamed, m_certs.misnamedKey, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOn(m_net, [&] {
      m_clientConn.Clear();
      m_connector.Reset();
      return 0;
    });
    const int before = m_clientConn.Count();
    unsigned short port = zolm_test::PickLoopbackPort();
    COpenSSLPeer server;
    // -Verify makes the server demand a client certificate, so the connector's own certificate is
    // tested too. With -naccept 1 the server serves a single connection, so nothing else may
    // connect to the port first.
    ASSERT_TRUE(server.Start({"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              c.cert, "-key", c.key, "-CAfile", m_certs.ca, "-Verify",
                              "1", "-verify_return_error", "-naccept", "1"}));
    // Connecting before the server listens would fail as well, and the untrusted cases would then
    // pass for the wrong reason.
    ASSERT_TRUE(server.WaitForOutput("ACCEPT")) << server.Output();
    ASSERT_EQ(0, Connect(port, m_certs.ca, m_certs.client, m_certs.clientKey));
    ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() > before; }, 8000)) << server.Output();
    if (!c.trusted) {
      EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_clientConn.At(0).result);
      EXPECT_EQ(nullptr, m_clientConn.At(0).transport.Get());
      continue;
    }
    ASSERT_EQ(0, m_clientConn.At(0).result);
    sslkit::IYMSSLTransport* client = m_clientConn.At(0).transport.Get();
    RunOn(m_net, [&] { return client->SendSSLData("hello-from-us\n", 14); });
    EXPECT_TRUE(server.WaitForOutput("hello-from-us")) << server.Output();
    server.Write("hello-from-server\n");
    EXPECT_TRUE(WaitUntil([&] { return m_clientData.Received().find("hello-from-server") != std::string::npos; }));
    // Our close sends close-notify: the server reads a clean end.
    RunOn(m_net, [&] { return client->Disconnect(0); });
    EXPECT_TRUE(server.WaitForOutput("DONE")) << server.Output();
  }
}

// A TCP peer that never speaks TLS.
TEST_F(SslTest, SilentPeersTimeOutAfterTheHandshakeTimeOut) {
  CYMTimeValue oneSecond(1, 0);
  unsigned short port = Listen("", &oneSecond);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1; }, 5000));
  // This is the code the session uses for a handshake time-out, whatever its name suggests.
  EXPECT_EQ(moxbase::CYM_ERROR_ALREADY_INITIALIZED, m_serverConn.At(0).result);
  // After a time-out the acceptor still hands over the session, while the connector below reports
  // none. A sink must therefore go by the result and not by the pointer.
  EXPECT_NE(nullptr, m_serverConn.At(0).transport.Get());
  close(fd);

  // A listener that accepts TCP (in its backlog) but never answers.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a port, which getsockname then reads back. Family and loopback
  // address are still set from the first half.
  addr.sin_port = 0;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The system completes the TCP connection through the backlog although accept is never called.
  // The connector therefore gets as far as the handshake, and only its timer can end it.
  ASSERT_EQ(0, Connect(ntohs(addr.sin_port), "", m_certs.client, m_certs.clientKey, &oneSecond));
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 5000));
  EXPECT_EQ(moxbase::CYM_ERROR_ALREADY_INITIALIZED, m_clientConn.At(0).result);
  EXPECT_EQ(nullptr, m_clientConn.At(0).transport.Get());
  close(listener);
}

// The link goes in the middle of the handshake: reported at once, not
// after the handshake time-out.
TEST_F(SslTest, ALinkLostDuringTheHandshakeIsReportedAtOnce) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The peer accepts on a thread of its own because accept and read block, while the test has to
  // go on and start the connector.
  std::thread closer([listener] {
    int s = accept(listener, nullptr, nullptr);
    char hello[512];
    if (s >= 0) {
      (void)!read(s, hello, sizeof(hello));  // the ClientHello, then nothing
      // The ClientHello has been read by now, so the close ends the stream in the ordinary way;
      // closing with unread data could reset the connection instead.
      close(s);
    }
  });
  // Twice the limit checked below, so a result within five seconds cannot have come from the
  // handshake timer.
  CYMTimeValue tenSeconds(10, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, Connect(ntohs(addr.sin_port), "", m_certs.client, m_certs.clientKey, &tenSeconds));
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A lost link has its own code, distinct from the time-out's CYM_ERROR_ALREADY_INITIALIZED.
  EXPECT_EQ(SSLVTCP_CLOSED_IN_HANDSHAKE, m_clientConn.At(0).result);
  EXPECT_EQ(nullptr, m_clientConn.At(0).transport.Get());
  closer.join();
  close(listener);
}

TEST_F(SslTest, ConnectorReportsEveryFailure) {
  // Nobody listens.
  ASSERT_EQ(0, Connect(zolm_test::PickLoopbackPort(), "", m_certs.client, m_certs.clientKey));
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 8000));
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_clientConn.At(0).result);

  // A connector without a certificate cannot open its session.
  unsigned short port = Listen("");
  // The TCP connection succeeds here. The failure comes when the session is opened without a
  // matching key and certificate, so StartConnect has already answered 0 and the sink hears the
  // error.
  ASSERT_EQ(0, Connect(port, "", "", ""));
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 2; }, 8000));
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_clientConn.At(1).result);
  RunOn(m_net, [&] {
    EXPECT_EQ(0, m_acceptor->StopListen(0));
    // Stopping twice is allowed, and the second call answers 0 too.
    EXPECT_EQ(0, m_acceptor->StopListen(0));
    return 0;
  });
}

// Works on a context alone, without sessions or the network thread, and reads the effect of the
// settings back from OpenSSL.
TEST_F(SslTest, ContextLoadsOnceAndMapsVerifySettings) {
  CSSLVTCPOpenSSLContext context(auxkit::CYM_SSL_CONTEXT_SERVER);
  EXPECT_NE(0, context.VerifyPrivateKey());
  EXPECT_NE(0, context.PrivateKey("/nonexistent.key"));
  // The failed load before this did not use up the one key the context takes: a good file is still
  // accepted.
  EXPECT_EQ(0, context.PrivateKey(m_certs.serverKey.c_str()));
  EXPECT_EQ(0, context.PrivateKey(m_certs.otherKey.c_str()));  // kept the first
  EXPECT_EQ(0, context.Certificate(m_certs.server.c_str()));
  // Proves that the first key was kept: the server's certificate would not match the other one.
  EXPECT_EQ(0, context.VerifyPrivateKey());
  // The mode was fixed by the constructor and cannot be changed afterwards.
  EXPECT_NE(0, context.SetMode(auxkit::CYM_SSL_CONTEXT_CLIENT));

  SSL_CTX* ctx = context.GetSSLContext();
  const int depth = SSL_CTX_get_verify_depth(ctx);
  // Zeros do not turn verification off: the peer is still checked, and a depth of 0 leaves
  // OpenSSL's depth as it was.
  EXPECT_EQ(0, context.SetVerifyPeer(0, 0, 0));
  EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ctx));
  EXPECT_EQ(depth, SSL_CTX_get_verify_depth(ctx));
  EXPECT_EQ(0, context.SetVerifyPeer(1, 1, 3));
  EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
            SSL_CTX_get_verify_mode(ctx));
  // A depth that is given is stored plus one, so 3 becomes 4.
  EXPECT_EQ(4, SSL_CTX_get_verify_depth(ctx));
  EXPECT_EQ(0, context.SetRoot(""));
  // A result of 0 from SetRoot does not mean that a CA was loaded; HasTrustAnchors tells the two
  // cases apart.
  EXPECT_FALSE(context.HasTrustAnchors());
  EXPECT_EQ(0, context.SetRoot(m_certs.ca.c_str()));
  EXPECT_TRUE(context.HasTrustAnchors());
}

}  // namespace
