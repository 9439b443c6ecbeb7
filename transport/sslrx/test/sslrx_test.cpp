// TLS over the framework's TCP and UDP transports: against the openssl
// command, against nc, against a peer on OpenSSL memory BIOs over a UDP
// socket, and against itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "SSLRXImp.h"
#include "tls_test_util.h"

using namespace tlst;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

// Records indications; keeps each transport until Clear.
class CIndicationSink : public tlayer::IYMAcceptorConnectorSink {
 public:
  // Called on whichever thread the acceptor or connector reports on, while the test thread polls.
  // The result and transport are stored first, the callback runs outside the lock, and the count
  // goes up last. A test that sees Count() == n can therefore read Result(n - 1) and knows the
  // callback has already run.
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_results.push_back(result);
      // A failed indication adds a result but no transport, so the two vectors are indexed apart:
      // after one failure and one success, the success is Result(1) but Transport(0).
      if (transport) m_transports.push_back(transport);
    }
    if (transport && m_onTransport) m_onTransport(transport);
    ++m_count;
  }
  int Count() const { return m_count.load(); }
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  // The caller gets a reference of its own while the sink keeps one too, so a test's local copy
  // going out of scope on the test thread does not end the transport. An index past the end
  // throws, through at().
  CYMAutoPtr<tlayer::IYMTransport> Transport(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transports.at(i);
  }
  // Drops the transports only. Results and the count stay, so a test that goes on after Clear must
  // keep counting from where it was.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transports.clear();
  }
  std::function<void(tlayer::IYMTransport*)> m_onTransport;

 private:
  std::mutex m_mutex;
  std::vector<long> m_results;
  std::vector<CYMAutoPtr<tlayer::IYMTransport>> m_transports;
  std::atomic<int> m_count{0};
};

// Records data, send notices and the disconnect; echoes when asked.
class CDataSink : public tlayer::IYMTransportSink {
 public:
  // The bytes are appended before m_bytes goes up, so a test that has waited for m_bytes to reach
  // a total finds all of them in Received().
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport, tlayer::CYMTransportParameter*) override {
    const CYMString bytes = data.FlattenChained();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_data.append(bytes.data(), bytes.size());
    }
    m_bytes += bytes.size();
    if (m_echo) {
      CYMMessageBlock copy(bytes.size(), bytes.data(), 0, bytes.size());
      transport->SendData(copy);
    }
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    ++m_sends;
    if (m_onSend) m_onSend();
  }
  void OnDisconnect(long reason, tlayer::IYMTransport*) override {
    // The reason is stored before the flag: whoever sees m_disconnected set reads the reason that
    // belongs to it.
    m_reason = reason;
    m_disconnected = true;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  bool m_echo = false;
  std::atomic<size_t> m_bytes{0};
  std::atomic<int> m_sends{0};
  std::atomic<bool> m_disconnected{false};
  std::atomic<long> m_reason{0};
  std::function<void()> m_onSend;

 private:
  std::mutex m_mutex;
  std::string m_data;
};

// Splits the work between two threads: TLS objects are made, used and released on the network
// thread through RunOn, while the test thread waits on the sinks' counters and flags. Listen and
// Connect fill m_acceptor and m_connector; the connection sinks attach the data sinks to each
// transport as it is reported.
class SslrxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    // Init comes before GetNetworkThread, whose result every later RunOn needs.
    ASSERT_EQ(0, sslrx::ISSLConnection::Instance()->Init());
    m_net = sslrx::ISSLConnection::Instance()->GetNetworkThread();
    ASSERT_NE(nullptr, m_net);
    m_certs = MakeCerts(m_dir.path());
    // Certificate and key belong to the one connection interface from which acceptors take their
    // settings, so they must be set before a test calls Listen.
    sslrx::ISSLConnection::Instance()->Certificate(m_certs.server);
    sslrx::ISSLConnection::Instance()->PrivateKey(m_certs.serverKey);
    // The data sink is attached inside the indication because plaintext that came with the last
    // handshake flight is read right after the owner has been told. Opening the transport later
    // from the test thread could come after that first data.
    m_serverConn.m_onTransport = [this](tlayer::IYMTransport* t) { t->OpenWithSink(&m_serverData); };
    m_clientConn.m_onTransport = [this](tlayer::IYMTransport* t) { t->OpenWithSink(&m_clientData); };
  }
  void TearDown() override {
    // Released on the network thread, since the transports, acceptor and connector run on its
    // reactor. The data sinks are members of the fixture and so outlive the transports dropped
    // here.
    RunOn(m_net, [this] {
      m_serverConn.Clear();
      m_clientConn.Clear();
      m_acceptor.Reset();
      m_connector.Reset();
      return 0;
    });
  }

  // Created on the network thread, the acceptor is the TLS object itself and not a proxy, which is
  // what lets tests cast m_acceptor to the sslrx classes. A null `timeout` leaves the acceptor's 3
  // s handshake limit; a null `sink` means m_serverConn.
  unsigned short Listen(unsigned long carrier, CYMTimeValue* timeout = nullptr, CIndicationSink* sink = nullptr) {
    unsigned short port = zolm_test::PickLoopbackPort(carrier == tlayer::CYM_CONNECTION_UDP);
    int rv = RunOn(m_net, [&] {
      EXPECT_EQ(0, sslrx::ISSLConnection::Instance()->CreateConnectionServer(carrier, m_acceptor.ParaOut()));
      return m_acceptor->StartListen(sink ? sink : &m_serverConn, Loopback(port), timeout);
    });
    EXPECT_EQ(0, rv);
    return port;
  }

  // The zero checked here says only that the connect has started. The outcome, handshake included,
  // reaches m_clientConn later.
  void Connect(unsigned long carrier, unsigned short port, CYMTimeValue* timeout = nullptr) {
    int rv = RunOn(m_net, [&] {
      EXPECT_EQ(0, sslrx::ISSLConnection::Instance()->CreateConnectionClient(carrier, m_connector.ParaOut()));
      return m_connector->AsycConnect(&m_clientConn, Loopback(port), timeout);
    });
    EXPECT_EQ(0, rv);
  }

  // Returns SendData's own answer. The block lives only inside the lambda, so what a partial send
  // left in it is gone; a test that needs the rest has to call SendData itself.
  int Send(tlayer::IYMTransport* t, const std::string& text) {
    return RunOn(m_net, [&] {
      CYMMessageBlock block(text.size(), text.data(), 0, text.size());
      return t->SendData(block);
    });
  }

  zolm_test::TempDir m_dir;
  Certs m_certs;
  CYMThread* m_net = nullptr;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  CYMAutoPtr<tlayer::IYMConnector> m_connector;
  CIndicationSink m_serverConn, m_clientConn;
  CDataSink m_serverData, m_clientData;
};

TEST_F(SslrxTest, AcceptorServesOpensslClientBothWays) {
  m_serverData.m_echo = true;
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_TCP);
  COpenSSLPeer client;
  // With the test CA as its anchor and -verify_return_error, s_client gives up on a certificate
  // that does not verify, so a successful indication on the server also shows that the certificate
  // was accepted.
  ASSERT_TRUE(client.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", m_certs.ca,
                            "-verify_return_error", "-quiet"}));
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1; }, 10000));
  EXPECT_EQ(0, m_serverConn.Result(0));
  CYMAutoPtr<tlayer::IYMTransport> server = m_serverConn.Transport(0);
  QWORD carrier = 0;
  EXPECT_EQ(0, RunOn(m_net, [&] { return server->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE, &carrier); }));
  EXPECT_EQ(1u, carrier);

  EXPECT_EQ(0, Send(server.Get(), "from the server\n"));
  EXPECT_TRUE(client.WaitForOutput("from the server", 10000)) << client.Output();
  client.Write("echo me\n");
  EXPECT_TRUE(client.WaitForOutput("echo me", 10000)) << client.Output();
  // Only what came in through OnReceive is recorded, so the server's own greeting is not part of
  // the string.
  EXPECT_EQ("echo me\n", m_serverData.Received());

  // The peer's close reaches the sink.
  client.Stop();
  EXPECT_TRUE(WaitUntil([&] { return m_serverData.m_disconnected.load(); }, 10000));
}

TEST_F(SslrxTest, ConnectorTalksToOpensslServerAndVerifiesWhenAsked) {
  if (zolm_test::RerunInFreshProcess()) return;  // changes the process's verification setting
  unsigned short port = zolm_test::PickLoopbackPort();
  COpenSSLPeer server;
  ASSERT_TRUE(server.Start({"s_server", "-accept", std::to_string(port), "-cert", m_certs.server, "-key",
                            m_certs.serverKey}));
  // s_server prints ACCEPT once it listens; a connect before that could be refused.
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 10000)) << server.Output();
  // Nothing has asked for verification yet (m_bVerify starts false), so this first connect
  // succeeds without a trust anchor. LoadVerifyLocations below changes that for the next
  // connector.
  Connect(tlayer::CYM_CONNECTION_TCP, port);
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 10000));
  ASSERT_EQ(0, m_clientConn.Result(0));
  CYMAutoPtr<tlayer::IYMTransport> client = m_clientConn.Transport(0);
  EXPECT_EQ(0, Send(client.Get(), "from the client\n"));
  EXPECT_TRUE(server.WaitForOutput("from the client", 10000)) << server.Output();
  server.Write("from the server\n");
  EXPECT_TRUE(WaitUntil([&] { return m_clientData.Received() == "from the server\n"; }, 10000));
  // The first session has to end before the second connect: s_server handles one connection at a
  // time and would leave the new handshake waiting.
  RunOn(m_net, [&] {
    client->Disconnect(0);
    m_clientConn.Clear();
    return 0;
  });
  client.Reset();

  // With the other CA as trust anchor the same server is refused, and the
  // connector's sink hears it.
  sslrx::ISSLConnection::Instance()->LoadVerifyLocations(m_certs.otherCa);
  // Clear keeps the old results, so the index of the next one is taken from the count: with one
  // indication so far, the refusal is Result(1).
  const int before = m_clientConn.Count();
  Connect(tlayer::CYM_CONNECTION_TCP, port);
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() > before; }, 10000));
  // A certificate the client rejects is reported with the same 20005 as a connection closed during
  // the handshake; the sink cannot tell them apart by the code.
  EXPECT_EQ(sslrx::SSLRX_CLOSED_IN_HANDSHAKE, m_clientConn.Result(before));
}

// How an accepted connection that never finishes its handshake ends.
TEST_F(SslrxTest, HandshakeThatDoesNotFinishIsReported) {
  // `peer` plays the remote side against the given port and leaves its process or socket in the
  // variables it captures; `expected` is the code the acceptor's sink must hear.
  struct Case {
    const char* name;
    std::function<void(unsigned short)> peer;
    long expected;
  };
  COpenSSLPeer silent;
  int sock = -1;
  const Case cases[] = {
      {"nc sends nothing", [&](unsigned short port) {
         ASSERT_TRUE(silent.Start({"127.0.0.1", std::to_string(port)}, "nc"));
       }, sslrx::SSLRX_HANDSHAKE_TIMEOUT},
      {"close in the handshake", [&](unsigned short port) {
         sock = socket(AF_INET, SOCK_STREAM, 0);
         ASSERT_EQ(0, zolm_test::ConnectLoopback(sock, port));
         const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};  // a ClientHello cut short
         ASSERT_EQ(static_cast<ssize_t>(sizeof(partial)), write(sock, partial, sizeof(partial)));
         close(sock);
       }, sslrx::SSLRX_CLOSED_IN_HANDSHAKE},
      {"garbage", [&](unsigned short port) {
         sock = socket(AF_INET, SOCK_STREAM, 0);
         ASSERT_EQ(0, zolm_test::ConnectLoopback(sock, port));
         ASSERT_EQ(18, write(sock, "GET / HTTP/1.0\r\n\r\n", 18));
       }, sslrx::SSLRX_CLOSED_IN_HANDSHAKE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CIndicationSink conn;
    const unsigned short port = Listen(tlayer::CYM_CONNECTION_TCP, nullptr, &conn);
    const auto started = std::chrono::steady_clock::now();
    c.peer(port);
    ASSERT_TRUE(WaitUntil([&] { return conn.Count() == 1; }, 15000));
    EXPECT_EQ(c.expected, conn.Result(0));
    if (c.expected == sslrx::SSLRX_HANDSHAKE_TIMEOUT) {
      // No time-out was passed to Listen, so the default 3 s applies. The clock starts before the
      // peer connects, so the measured span covers the whole wait; the bound of 2900 ms leaves 100
      // ms for timer inaccuracy.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }
    // By the time the sink hears of the failure, the connection must have left the handshake
    // table. The table has no lock, so it is read on the network thread.
    EXPECT_EQ(0u, RunOn(m_net, [&] {
                return static_cast<int>(dynamic_cast<sslrx::CYMAcceptorOpenSslTcp*>(m_acceptor.Get())
                                            ->GetHandshakingCount());
              }));
    silent.Stop();
    if (sock >= 0) close(sock);
    sock = -1;
    // `conn` lives for one pass of the loop and the acceptor reports to it, so the acceptor must
    // go before the pass ends.
    RunOn(m_net, [&] {
      m_acceptor.Reset();
      return 0;
    });
  }
}

TEST_F(SslrxTest, ConnectorHandshakeIsBoundedByTheConnectTimeout) {
  // A listener that never answers the handshake.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // The kernel completes TCP connects from the backlog without accept(), so the lower connect
  // succeeds and the time-out has to come from the TLS handshake.
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof(a);
  // The address was bound with port 0, so the port the kernel chose is read back here.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  CYMTimeValue timeout(1, 0);
  Connect(tlayer::CYM_CONNECTION_TCP, ntohs(a.sin_port), &timeout);
  EXPECT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 10000));
  EXPECT_EQ(sslrx::SSLRX_HANDSHAKE_TIMEOUT, m_clientConn.Result(0));
  close(listener);
}

// Once the socket falls behind, SendData stops at the end of a record and
// takes nothing more: at most that record's ciphertext waits below, and one
// OnSend follows the drain. Every byte arrives in order.
TEST_F(SslrxTest, BulkSendHoldsBackAndResumesOnSend) {
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_TCP);
  Connect(tlayer::CYM_CONNECTION_TCP, port);
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1 && m_serverConn.Count() == 1; }, 10000));
  ASSERT_EQ(0, m_clientConn.Result(0));
  CYMAutoPtr<tlayer::IYMTransport> client = m_clientConn.Transport(0);
  // 16 MiB in pieces of 64 KiB, 256 pieces if each were taken whole. The total has to exceed what
  // the socket buffers absorb, or no send would be held back and the check on `partials` would
  // fail.
  const size_t total = 16u << 20;
  const size_t chunk = 64u << 10;
  std::atomic<size_t> sent{0};
  std::atomic<int> partials{0};
  // Runs on the network thread only: first through RunOn, then from each OnSend. `sent` carries
  // the position from one run to the next.
  std::function<void()> pump = [&] {
    while (sent < total) {
      // A send may take part of a piece: the next one starts where it ended.
      const size_t size = std::min(chunk, total - sent);
      std::string piece(size, '\0');
      // Each byte depends on its offset in the stream. As 251 divides neither the piece nor the
      // record size, pieces start on different values (the second, at offset 65536, starts with
      // 25), so lost, repeated or swapped records show up in the final comparison.
      for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((sent + i) % 251);
      CYMMessageBlock block(size, piece.data(), 0, size);
      const int rv = client->SendData(block);
      // SendData leaves in the block what it did not take. If 49152 of 65536 bytes remain, `sent`
      // grows by 16384 and the next piece starts there; counting the whole piece would leave a gap
      // in the stream.
      sent += size - block.GetChainedLength();
      if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) {
        ++partials;
        auto* tls = dynamic_cast<sslrx::CYMTransportOpenSslTcp*>(client.Get());
        ASSERT_NE(nullptr, tls);
        // At most one record may wait: 16384 bytes of plaintext plus 256 for what encryption adds,
        // 16640 in all.
        EXPECT_LE(tls->GetPendingOutput(), sslrx::CYMTransportOpenSslTcp::kRecordPlainText + 256);
        return;  // OnSend resumes
      }
      ASSERT_EQ(0, rv);
    }
  };
  // Set before the first pump, because from then on the network thread reads m_onSend without a
  // lock.
  m_clientData.m_onSend = pump;
  RunOn(m_net, [&] {
    pump();
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return m_serverData.m_bytes.load() == total; }, 60000));
  EXPECT_GT(partials.load(), 0);
  EXPECT_EQ(partials.load(), m_clientData.m_sends.load());
  const std::string got = m_serverData.Received();
  bool intact = got.size() == total;
  for (size_t i = 0; intact && i < total; ++i) intact = got[i] == static_cast<char>(i % 251);
  EXPECT_TRUE(intact);
}

// ------------------------------------------------------------------ UDP

// A TLS client on memory BIOs over a plain UDP socket: the test decides
// how its records are cut into datagrams.
class CMemoryBioPeer {
 public:
  explicit CMemoryBioPeer(const std::string& ca) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(m_ctx, ca.c_str(), nullptr);
    // The peer checks the server's chain against the test CA, so a Handshake() that returns true
    // also vouches for the certificate the acceptor presented.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // The session takes both BIOs over. They stay usable through m_in and m_out but are freed by
    // SSL_free, so the destructor must not free them again.
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_connect_state(m_ssl);
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // 100 ms without a datagram ends Receive(). This also sets the pace of Handshake(): its 100
    // rounds give a silent server about 10 s.
    timeval tv{0, 100000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~CMemoryBioPeer() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
    close(m_fd);
  }
  // `from`: the local address to send from, any when null.
  void Connect(unsigned short port, const char* from = nullptr) {
    // Only the address is fixed; port 0 lets the kernel choose. The acceptor's per-source cap goes
    // by address, so this makes the peer another source.
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    }
    ASSERT_EQ(0, zolm_test::ConnectLoopback(m_fd, port));
  }
  // One call is one datagram, so the caller's way of cutting the string decides the datagram
  // boundaries the server sees.
  void SendRaw(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(m_fd, bytes.data(), bytes.size(), 0)); }
  // What OpenSSL wrote, taken out of the BIO.
  std::string TakeOutput() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(m_out, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Receives datagrams for a moment into the session.
  void Receive() {
    // Large enough for any UDP datagram; recv would discard the part that does not fit, and the
    // TLS stream could not recover from the gap.
    char buf[65536];
    ssize_t n;
    while ((n = recv(m_fd, buf, sizeof(buf), 0)) > 0) BIO_write(m_in, buf, static_cast<int>(n));
  }
  bool Handshake() {
    for (int i = 0; i < 100; ++i) {
      const int rv = SSL_do_handshake(m_ssl);
      // The output is sent before the result is looked at: the step that returns 1 can also have
      // written the client's last flight, and without it the server would never finish its side.
      const std::string out = TakeOutput();
      if (!out.empty()) SendRaw(out);
      if (rv == 1) return true;
      // Memory BIOs take every write, so waiting for input is the only reason to go on. Anything
      // else, such as a rejected certificate, ends the handshake.
      if (SSL_get_error(m_ssl, rv) != SSL_ERROR_WANT_READ) return false;
      Receive();
    }
    return false;
  }
  // The first flight (the ClientHello), not sent.
  std::string StartHello() {
    // The step cannot finish without an answer, so its result is of no interest; the hello is
    // waiting in m_out.
    SSL_do_handshake(m_ssl);
    return TakeOutput();
  }
  // Encrypts `text` as one record; returns its ciphertext.
  std::string Record(const std::string& text) {
    // Stays a single record only while `text` fits into one, at most 16384 bytes.
    SSL_write(m_ssl, text.data(), static_cast<int>(text.size()));
    return TakeOutput();
  }
  std::string ReadPlain() {
    // Returns only what is new since the last call, so callers add the pieces up. A record that
    // has arrived in part stays in m_in until the rest comes.
    Receive();
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(m_ssl, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  BIO* m_in;
  BIO* m_out;
  int m_fd;
};

TEST_F(SslrxTest, UdpAcceptorReadsRecordsAcrossDatagramBoundaries) {
  m_serverData.m_echo = true;
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_UDP);

  // A datagram that opens no handshake makes no session.
  CMemoryBioPeer stray(m_certs.ca);
  stray.Connect(port);
  stray.SendRaw("not a handshake");
  CMemoryBioPeer peer(m_certs.ca);
  peer.Connect(port);
  ASSERT_TRUE(peer.Handshake());
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1; }, 10000));
  EXPECT_EQ(0, m_serverConn.Result(0));
  // The stray datagram was sent to the same socket before the peer's handshake, so it has been
  // handled by now. Exactly 1 also shows that none of the peer's datagrams was dropped.
  EXPECT_EQ(1, RunOn(m_net, [&] {
              return static_cast<int>(dynamic_cast<sslrx::CYMAcceptorOpenSslUdp*>(m_acceptor.Get())->GetDroppedCount());
            }));
  QWORD carrier = 0;
  RunOn(m_net, [&] { return m_serverConn.Transport(0)->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE, &carrier); });
  EXPECT_EQ(2u, carrier);

  // Two records in one datagram.
  const std::string first = peer.Record("one,");
  const std::string second = peer.Record("two,");
  // One input event carries both records, so the session has to go on decrypting until its queue
  // is empty; stopping after one would leave \"two,\" unread.
  peer.SendRaw(first + second);
  ASSERT_TRUE(WaitUntil([&] { return m_serverData.Received() == "one,two,"; }, 10000)) << m_serverData.Received();
  // One record over two datagrams.
  const std::string record = peer.Record("three");
  // The cut falls just behind the 5-byte record header: the first datagram brings the header and 2
  // bytes of the body, which must wait in the session's queue for the second.
  peer.SendRaw(record.substr(0, 7));
  peer.SendRaw(record.substr(7));
  ASSERT_TRUE(WaitUntil([&] { return m_serverData.Received() == "one,two,three"; }, 10000));
  std::string echoed;
  ASSERT_TRUE(WaitUntil([&] {
    echoed += peer.ReadPlain();
    return echoed == "one,two,three";
  }, 10000)) << echoed;
}

// Established sessions count against the cap of their source; they leave
// the table when their user drops them, and end when their peer stays
// silent past the idle time-out.
TEST_F(SslrxTest, UdpSessionsOfOneSourceAreCappedAndLeaveWhenDroppedOrIdle) {
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_UDP);
  auto* acceptor = dynamic_cast<sslrx::CYMAcceptorOpenSslUdp*>(m_acceptor.Get());
  ASSERT_NE(nullptr, acceptor);
  const int cap = static_cast<int>(sslrx::CYMAcceptorOpenSslUdp::kMaxSessionsPerSource);
  // Held by pointer because a peer owns raw OpenSSL and socket handles and must not be copied when
  // the vector grows. They stay alive so that each keeps its own port and session.
  std::vector<std::unique_ptr<CMemoryBioPeer>> peers;
  for (int i = 0; i < cap; ++i) {
    peers.emplace_back(new CMemoryBioPeer(m_certs.ca));
    peers.back()->Connect(port);
    ASSERT_TRUE(peers.back()->Handshake()) << i;
    ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == i + 1; }, 10000));
  }
  auto dropped = [&] { return RunOn(m_net, [&] { return static_cast<int>(acceptor->GetDroppedCount()); }); };
  auto held = [&] { return RunOn(m_net, [&] { return static_cast<int>(acceptor->GetTransportCount()); }); };
  EXPECT_EQ(cap, held());
  CMemoryBioPeer extra(m_certs.ca);
  extra.Connect(port);
  // Only the hello is sent. Handshake() would go through all its rounds, about 10 s, waiting for
  // an answer a refused source does not get.
  extra.SendRaw(extra.StartHello());
  ASSERT_TRUE(WaitUntil([&] { return dropped() == 1; }, 10000));
  // Another source is not locked out by the first.
  CMemoryBioPeer other(m_certs.ca);
  other.Connect(port, "127.0.0.2");
  ASSERT_TRUE(other.Handshake());
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == cap + 1; }, 10000));

  // The user lets its sessions go: the source may start again.
  RunOn(m_net, [&] {
    // This drops the sessions of both sources. The acceptor notices at its next sweep, up to
    // kSweepMs (1000 ms) later, hence the wait for held() to reach 0.
    m_serverConn.Clear();
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return held() == 0; }, 10000));
  CMemoryBioPeer again(m_certs.ca);
  again.Connect(port);
  ASSERT_TRUE(again.Handshake());
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == cap + 2; }, 10000));

  // Held by its user but silent: it ends after the idle time-out.
  RunOn(m_net, [&] {
    // Shortened only now, so that the sessions above cannot idle out during the earlier steps. The
    // sweep runs once a second, so the session ends about 1 to 2 s after its last datagram.
    acceptor->SetIdleTimeout(CYMTimeValue(1, 0));
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return m_serverData.m_disconnected.load(); }, 10000));
  EXPECT_EQ(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_serverData.m_reason.load());
  // m_serverConn still holds the transport: the count is that of the acceptor's table, not of the
  // references users keep.
  EXPECT_EQ(0, held());
}

TEST_F(SslrxTest, UdpConnectorAndAcceptorTalk) {
  if (zolm_test::RerunInFreshProcess()) return;  // changes the process's verification setting
  m_serverData.m_echo = true;
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_UDP);
  // Set after Listen and before Connect, so that the connector made next takes verification from
  // the interface.
  sslrx::ISSLConnection::Instance()->LoadVerifyLocations(m_certs.ca);
  Connect(tlayer::CYM_CONNECTION_UDP, port);
  ASSERT_TRUE(WaitUntil([&] { return m_clientConn.Count() == 1; }, 10000));
  ASSERT_EQ(0, m_clientConn.Result(0));
  CYMAutoPtr<tlayer::IYMTransport> client = m_clientConn.Transport(0);
  EXPECT_EQ(0, Send(client.Get(), std::string(3000, 'x')));
  // Waits for the byte total, since the echo may reach the sink in more than one call.
  EXPECT_TRUE(WaitUntil([&] { return m_clientData.m_bytes.load() == 3000; }, 10000));
}

// ------------------------------------------------------------------ factory

TEST_F(SslrxTest, FactoryRefusesUnknownCarriersAndRestoresDefaultPaths) {
  if (zolm_test::RerunInFreshProcess()) return;  // changes the process's paths and verification
  sslrx::ISSLConnection* c = sslrx::ISSLConnection::Instance();
  RunOn(m_net, [&] {
    // Non-null markers, so that the null checks below prove the factory clears its out parameter
    // when it refuses. They are raw pointers because nothing may release or follow such a value.
    tlayer::IYMConnector* connector = reinterpret_cast<tlayer::IYMConnector*>(1);
    tlayer::IYMAcceptor* acceptor = reinterpret_cast<tlayer::IYMAcceptor*>(1);
    EXPECT_EQ(moxbase::CYM_ERROR_INVALID_ARG, c->CreateConnectionClient(3, connector));
    EXPECT_EQ(moxbase::CYM_ERROR_INVALID_ARG, c->CreateConnectionServer(3, acceptor));
    EXPECT_EQ(nullptr, connector);
    EXPECT_EQ(nullptr, acceptor);
    return 0;
  });
  // Off the network thread, from a thread without an event queue.
  CYMAutoPtr<tlayer::IYMConnector> none;
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, c->CreateTCPClientWithThread(none, nullptr));
  const CYMString home = moxbase::GetBinHomePath();
  c->Certificate("");
  c->PrivateKey("");
  c->LoadVerifyLocations("");
  EXPECT_EQ(home + "/system/privatefile/servercert.pem", c->GetCertificate());
  EXPECT_EQ(home + "/system/privatefile/serverkey.pem", c->GetPrivateKey());
  EXPECT_EQ(home + "/system/privatefile", c->GetRoot());
  // A listener without a usable key does not start.
  unsigned short port = zolm_test::PickLoopbackPort();
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, RunOn(m_net, [&] {
              EXPECT_EQ(0, c->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, m_acceptor.ParaOut()));
              return m_acceptor->StartListen(&m_serverConn, Loopback(port));
            }));
}

}  // namespace

namespace {

// A session whose handshake stalls leaves the acceptor's table, so the
// address can start over.
TEST_F(SslrxTest, UdpHandshakeThatTimesOutLeavesTheTable) {
  CYMTimeValue handshake(1, 0);
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_UDP, &handshake);
  CMemoryBioPeer peer(m_certs.ca);
  peer.Connect(port);
  // Unlike the stray text of the earlier test, a real hello does open a session. The peer then
  // stays silent, so only the 1 s time-out can end it.
  peer.SendRaw(peer.StartHello());
  ASSERT_TRUE(WaitUntil([&] { return m_serverConn.Count() == 1; }, 10000));
  EXPECT_EQ(sslrx::SSLRX_HANDSHAKE_TIMEOUT, m_serverConn.Result(0));
  auto* acceptor = dynamic_cast<sslrx::CYMAcceptorOpenSslUdp*>(m_acceptor.Get());
  // The sum covers both the acceptor's table of sessions and its map of pending handshakes; it is
  // 0 only when both are empty.
  EXPECT_EQ(0, RunOn(m_net, [&] { return static_cast<int>(acceptor->GetTransportCount() + acceptor->GetHandshakingCount()); }));
}

}  // namespace

namespace {

// Off the network thread the factory gives the framework's thread proxies
// over the TLS objects: the connect and the data reach the main thread.
TEST_F(SslrxTest, MainThreadConnectsThroughTheProxies) {
  m_serverData.m_echo = true;
  const unsigned short port = Listen(tlayer::CYM_CONNECTION_TCP);
  CIndicationSink conn;
  CDataSink data;
  conn.m_onTransport = [&](tlayer::IYMTransport* t) { t->OpenWithSink(&data); };
  CYMAutoPtr<tlayer::IYMConnector> connector;
  ASSERT_EQ(0, sslrx::ISSLConnection::Instance()->CreateTCPClient(connector));
  // The cast fails because the main thread was given a proxy; on the network thread the same cast
  // would find the TLS connector.
  ASSERT_EQ(nullptr, dynamic_cast<sslrx::CYMConnectorOpenSslTcp*>(connector.Get()));
  ASSERT_EQ(0, connector->AsycConnect(&conn, Loopback(port)));
  // The proxy delivers to this thread, so the wait has to run the thread's events; a wait that
  // only sleeps would never see the indication.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return conn.Count() == 1; }, 10000));
  ASSERT_EQ(0, conn.Result(0));
  CYMMessageBlock block(5, "proxy", 0, 5);
  EXPECT_EQ(0, conn.Transport(0)->SendData(block));
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return data.Received() == "proxy"; }, 10000));
  conn.Transport(0)->Disconnect(0);
  conn.Clear();
  connector.Reset();
  // The condition is never true, so this pumps for the full 20 ms. Events still queued for `conn`
  // and `data` run while these locals exist.
  zolm_test::PumpUntil([] { return false; }, 20);
}

// An acceptor made on the main thread is a proxy: a handshake that fails
// there reaches the main thread's sink too, with no transport, as it does
// on the network thread.
TEST_F(SslrxTest, AFailedHandshakeReachesTheSinkThroughTheProxy) {
  const struct {
    const char* name;
    const char* bytes;  // null: sends nothing
    long expected;
  } cases[] = {
      {"sends nothing", nullptr, sslrx::SSLRX_HANDSHAKE_TIMEOUT},
      {"sends garbage", "GET / HTTP/1.0\r\n\r\n", sslrx::SSLRX_CLOSED_IN_HANDSHAKE},
  };
  // Each indication with the thread it came on.
  struct CThreadSink : tlayer::IYMAcceptorConnectorSink {
    void OnConnectIndication(long r, tlayer::IYMTransport* t, tlayer::IYMAcceptorConnectorId*) override {
      results.push_back(r);
      transports += t != nullptr;
      threads.push_back(CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT));
    }
    std::vector<long> results;
    std::vector<CYMThread*> threads;
    int transports = 0;
  };
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CYMAutoPtr<tlayer::IYMAcceptor> acceptor;
    ASSERT_EQ(0, sslrx::ISSLConnection::Instance()->CreateTCPServer(acceptor));
    ASSERT_EQ(nullptr, dynamic_cast<sslrx::CYMAcceptorOpenSslTcp*>(acceptor.Get()));
    CThreadSink conn;
    const unsigned short port = zolm_test::PickLoopbackPort();
    ASSERT_EQ(0, acceptor->StartListen(&conn, Loopback(port)));
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, zolm_test::ConnectLoopback(sock, port));
    if (c.bytes) {
      ASSERT_EQ(static_cast<ssize_t>(strlen(c.bytes)), write(sock, c.bytes, strlen(c.bytes)));
    }
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return conn.results.size() == 1; }, 15000));
    EXPECT_EQ(c.expected, conn.results[0]);
    EXPECT_EQ(main, conn.threads[0]);
    EXPECT_EQ(0, conn.transports);
    // `conn` is declared after `acceptor` and would be destroyed first, so the acceptor is stopped
    // and released by hand while its sink still exists.
    acceptor->StopListen(0);
    acceptor.Reset();
    close(sock);
  }
}

}  // namespace
