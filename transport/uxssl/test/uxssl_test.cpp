// TLS over the stack's TCP: against openssl s_server and s_client through
// the thread proxies, handshake time-outs with a silent TCP peer, and the
// real session's receive and back-pressure rules on the reactor thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "UXSSLThreadProxy.h"
#include "openssl_peer.h"
#include "testsupport.h"
#include "tlayer/test/tlayer_test_util.h"

using namespace uxssl;
using tlt::Current;
using tlt::Loopback;
using zolm_test::PumpUntil;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

extern char** environ;

namespace {

// A self-signed certificate naming 127.0.0.1, made once per process.
struct Certs {
  std::string cert, key;
};
const Certs& TestCerts() {
  static zolm_test::TempDir* dir = new zolm_test::TempDir;  // lives as long as the process
  static Certs certs = [] {
    Certs c{dir->path() + "/cert.pem", dir->path() + "/key.pem"};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + c.key +
                      " -out " + c.cert + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" +
                      " >/dev/null 2>&1";
    EXPECT_EQ(0, system(cmd.c_str())) << "openssl could not make the test certificate";
    return c;
  }();
  return certs;
}

// An openssl process with its standard input and output on pipes.
class COpenSSL {
 public:
  ~COpenSSL() { Stop(); }
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>("openssl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rv = posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    return rv == 0;
  }
  void Write(const std::string& text) { (void)!write(m_in, text.data(), text.size()); }
  std::string Output() {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(m_out, buffer, sizeof(buffer));
      if (n <= 0) break;
      m_output.append(buffer, static_cast<size_t>(n));
    }
    return m_output;
  }
  bool WaitFor(const std::string& text, int ms = 10000) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, ms);
  }
  void Signal(int sig) { kill(m_pid, sig); }
  void Stop() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    if (m_pid > 0) {
      kill(m_pid, SIGCONT);
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_output;
};

class CConnSink : public IUXSSLConnectionSink {
 public:
  void OnSSLConnected(long result, IUXSSLTransport* transport) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_sessions.push_back(transport);
    m_bOnOne = m_bOnOne && (!m_pThread || Current() == m_pThread);
    if (m_onConnected) m_onConnected(transport);
    ++m_count;
  }
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  CYMAutoPtr<IUXSSLTransport> Session(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.at(i);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
  }
  std::function<void(IUXSSLTransport*)> m_onConnected;
  std::atomic<int> m_count{0};
  CYMThread* m_pThread = nullptr;  // every report must come on it, when set
  std::atomic<bool> m_bOnOne{true};

 private:
  std::mutex m_mutex;
  std::vector<long> m_results;
  std::vector<CYMAutoPtr<IUXSSLTransport>> m_sessions;
};

class CDataSink : public IUXSSLTransportSink {
 public:
  void OnSSLDataReceive(CYMMessageBlock& data, IUXSSLTransport*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data += data.FlattenChained();
    ++m_receives;
  }
  void OnSSLDisconnect(long reason, IUXSSLTransport*) override {
    m_reason = reason;
    ++m_disconnects;
  }
  void OnSSLDataSend(IUXSSLTransport*) override { ++m_sends; }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  std::atomic<int> m_receives{0}, m_sends{0}, m_disconnects{0};
  std::atomic<long> m_reason{-1};

 private:
  std::mutex m_mutex;
  std::string m_data;
};

int Send(IUXSSLTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendSSLData(block);
}

// A TCP listener that never answers: the kernel completes the connect, no
// TLS byte ever comes.
class CSilentListener {
 public:
  CSilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(m_fd, 4);
    socklen_t len = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~CSilentListener() { close(m_fd); }
  unsigned short m_port = 0;

 private:
  int m_fd = -1;
};

class UXSSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
    m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactorThread();
    ASSERT_NE(nullptr, m_pReactor);
    m_Conn.m_pThread = Current();
  }
  void TearDown() override {
    m_Conn.Clear();
    m_Session.Reset();
    if (m_Acceptor) m_Acceptor->StopListen(0);
    m_Acceptor.Reset();
    m_Connector.Reset();
    RunOn(m_pReactor, [this] {
      m_RealConn.Clear();
      m_RealServerConn.Clear();
      m_RealSession.Reset();
      m_RealAcceptor.Reset();
      m_RealConnector.Reset();
      return 0;
    });
    PumpUntil([] { return false; }, 50);
  }
  // Listens through an acceptor proxy with the test certificate.
  unsigned short ListenProxy(CYMTimeValue* timeout = nullptr) {
    zolm_test::LoopbackPort held;
    EXPECT_EQ(CYM_OK, IUXSSLInterface::Instance()->CreateSSLAcceptor(m_Acceptor));
    m_Acceptor->Certificate(TestCerts().cert);
    m_Acceptor->PrivateKey(TestCerts().key);
    EXPECT_EQ(CYM_OK, m_Acceptor->StartListen(&m_Conn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1, timeout));
    return held.Port();
  }

  // A real acceptor and connector on the reactor thread, meeting on `held`;
  // the session the acceptor makes opens with `atServer`. True once both
  // ends reported.
  bool ConnectRealPair(zolm_test::LoopbackPort& held, CDataSink& atServer) {
    m_RealServerConn.m_onConnected = [&atServer](IUXSSLTransport* t) {
      if (t) t->OpenWithSink(&atServer);
    };
    RunOn(m_pReactor, [&] {
      IUXSSLInterface::Instance()->CreateSSLAcceptor(m_RealAcceptor);
      m_RealAcceptor->Certificate(TestCerts().cert);
      m_RealAcceptor->PrivateKey(TestCerts().key);
      EXPECT_EQ(CYM_OK,
                m_RealAcceptor->StartListen(&m_RealServerConn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1));
      IUXSSLInterface::Instance()->CreateSSLConnector(m_RealConnector);
      return m_RealConnector->StartConnect(&m_RealConn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1);
    });
    return WaitUntil([&] { return m_RealConn.m_count == 1 && m_RealServerConn.m_count == 1; }, 10000);
  }

  CYMThread* m_pReactor = nullptr;
  CConnSink m_Conn, m_RealConn, m_RealServerConn;
  CYMAutoPtr<IUXSSLAcceptor> m_Acceptor, m_RealAcceptor;
  CYMAutoPtr<IUXSSLConnector> m_Connector, m_RealConnector;
  CYMAutoPtr<IUXSSLTransport> m_Session, m_RealSession;
};

}  // namespace

TEST_F(UXSSLTest, AnUnreadableCertificateFailsTheStartWithATrace) {
  std::vector<std::string> traces;
  std::mutex mutex;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    traces.push_back(line);
  });
  RunOn(m_pReactor, [&] {
    EXPECT_EQ(CYM_OK, IUXSSLInterface::Instance()->CreateSSLConnector(m_RealConnector));
    EXPECT_NE(nullptr, dynamic_cast<CUXSSLConnector*>(m_RealConnector.Get()));
    m_RealConnector->Certificate("/nonexistent/cert.pem");
    EXPECT_EQ(CYM_ERROR_FAILURE,
              m_RealConnector->StartConnect(&m_RealConn, Loopback(9), uxstacktp::UX_ENDPOINT_TYPE_1));
    EXPECT_EQ(CYM_OK, IUXSSLInterface::Instance()->CreateSSLAcceptor(m_RealAcceptor));
    m_RealAcceptor->PrivateKey("/nonexistent/key.pem");
    EXPECT_EQ(CYM_ERROR_FAILURE,
              m_RealAcceptor->StartListen(&m_RealConn, Loopback(9), uxstacktp::UX_ENDPOINT_TYPE_1));
    return 0;
  });
  IYMTraceManager::Instance()->SetCapture(nullptr);
  auto has = [&](const std::string& text) {
    for (const auto& line : traces)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("CUXSSLConnector ssl init failure"));
  EXPECT_TRUE(has("CUXSSLAcceptor ssl init failure"));
  EXPECT_EQ(0, m_RealConn.m_count);
}

// Through the connector proxy: a handshake with openssl s_server, data
// both ways (s_server -rev sends each line back reversed), callbacks on
// this thread, the peer's close.
TEST_F(UXSSLTest, AConnectorProxyTalksToOpensslServer) {
  zolm_test::LoopbackPort held;
  const std::string port = std::to_string(held.Port());
  COpenSSL server;
  ASSERT_TRUE(server.Start({"s_server", "-accept", "127.0.0.1:" + port, "-cert", TestCerts().cert, "-key",
                            TestCerts().key, "-rev", "-naccept", "1"}));
  ASSERT_TRUE(server.WaitFor("ACCEPT"));
  ASSERT_EQ(CYM_OK, IUXSSLInterface::Instance()->CreateSSLConnector(m_Connector));
  EXPECT_EQ(nullptr, dynamic_cast<CUXSSLConnector*>(m_Connector.Get()));
  ASSERT_EQ(CYM_OK, m_Connector->StartConnect(&m_Conn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1));
  ASSERT_TRUE(PumpUntil([&] { return m_Conn.m_count == 1; }, 10000));
  ASSERT_EQ(CYM_OK, m_Conn.Result(0));
  m_Session = m_Conn.Session(0);
  CDataSink data;
  ASSERT_EQ(CYM_OK, m_Session->OpenWithSink(&data));
  EXPECT_NE(nullptr, m_Session->GetSSL());
  CYMInetAddr peer;
  EXPECT_EQ(CYM_OK, m_Session->GetOption(uxstacktp::UX_OPT_TRANSPORT_PEER_ADDR, &peer));
  EXPECT_EQ(Loopback(held.Port()), peer);
  EXPECT_EQ(CYM_OK, Send(m_Session.Get(), "hello\n"));
  EXPECT_EQ(CYM_OK, Send(m_Session.Get(), ""));
  ASSERT_TRUE(PumpUntil([&] { return data.Data() == "olleh\n"; }, 10000)) << data.Data();
  EXPECT_TRUE(m_Conn.m_bOnOne);
  server.Stop();
  ASSERT_TRUE(PumpUntil([&] { return data.m_disconnects == 1; }, 10000));
}

// Through the acceptor proxy: openssl s_client connects, lines go both ways.
TEST_F(UXSSLTest, AnAcceptorProxyServesOpensslClient) {
  const unsigned short port = ListenProxy();
  CDataSink data;
  m_Conn.m_onConnected = [&](IUXSSLTransport* t) {
    if (t) t->OpenWithSink(&data);
  };
  COpenSSL client;
  ASSERT_TRUE(client.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}));
  ASSERT_TRUE(PumpUntil([&] { return m_Conn.m_count == 1; }, 10000));
  ASSERT_EQ(CYM_OK, m_Conn.Result(0));
  m_Session = m_Conn.Session(0);
  client.Write("ping\n");
  ASSERT_TRUE(PumpUntil([&] { return data.Data() == "ping\n"; }, 10000));
  EXPECT_EQ(CYM_OK, Send(m_Session.Get(), "pong\n"));
  EXPECT_TRUE(client.WaitFor("pong"));
  EXPECT_TRUE(m_Conn.m_bOnOne);
}

// A client that talks and then closes the session as TLS asks (close_notify,
// then the end of the connection), its server releasing the session when
// told, as the HTTP channel does: an ordinary end, no error trace.
TEST_F(UXSSLTest, APeerThatClosesNormallyLeavesNoErrorTrace) {
  std::vector<std::string> errors;
  std::mutex mutex;
  IYMTraceManager::Instance()->SetCapture([&](int level, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (level == 0 && line.find("CUXSSL") != std::string::npos) errors.push_back(line);
  });
  struct CReleasingSink : CDataSink {
    void OnSSLDisconnect(long reason, IUXSSLTransport* t) override {
      m_lastSend = Send(t, "bye\n");  // as a server's last word (a GOAWAY) would
      t->Disconnect(0);
      // Counted last: the test reads m_lastSend once it sees the count.
      CDataSink::OnSSLDisconnect(reason, t);
    }
    std::atomic<int> m_lastSend{CYM_OK};
  } data;
  m_RealServerConn.m_onConnected = [&](IUXSSLTransport* t) {
    if (t) t->OpenWithSink(&data);
  };
  zolm_test::LoopbackPort held;
  ASSERT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
    IUXSSLInterface::Instance()->CreateSSLAcceptor(m_RealAcceptor);
    m_RealAcceptor->Certificate(TestCerts().cert);
    m_RealAcceptor->PrivateKey(TestCerts().key);
    return m_RealAcceptor->StartListen(&m_RealServerConn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1);
  }));
  zolm_test::COpenSSLPeer client;
  ASSERT_TRUE(client.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(held.Port())}));
  ASSERT_TRUE(WaitUntil([&] { return m_RealServerConn.m_count == 1; }, 10000));
  ASSERT_EQ(CYM_OK, m_RealServerConn.Result(0));
  client.Write("ping\n");
  ASSERT_TRUE(WaitUntil([&] { return data.Data() == "ping\n"; }, 10000));
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] { return Send(m_RealServerConn.Session(0).Get(), "pong\n"); }));
  EXPECT_TRUE(client.WaitForOutput("pong", 10000));
  client.CloseInput();  // s_client ends the session and exits
  ASSERT_TRUE(WaitUntil([&] { return data.m_disconnects == 1; }, 10000));
  EXPECT_NE(CYM_OK, data.m_lastSend.load());
  IYMTraceManager::Instance()->SetCapture(nullptr);
  for (const auto& line : errors) ADD_FAILURE() << line;
}

// A TCP peer that never speaks TLS: the handshake ends after the time-out,
// reported once with no session, on both sides.
TEST_F(UXSSLTest, ASilentPeerEndsTheHandshakeAfterItsTimeOut) {
  // The connector's default of 7 seconds.
  CSilentListener silent;
  ASSERT_EQ(CYM_OK, IUXSSLInterface::Instance()->CreateSSLConnector(m_Connector));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(CYM_OK, m_Connector->StartConnect(&m_Conn, Loopback(silent.m_port), uxstacktp::UX_ENDPOINT_TYPE_1));
  ASSERT_TRUE(PumpUntil([&] { return m_Conn.m_count == 1; }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6900));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_Conn.Result(0));
  EXPECT_EQ(nullptr, m_Conn.Session(0).Get());

  // An acceptor with a given time-out; its pending entry goes.
  CConnSink accepted;
  accepted.m_pThread = m_pReactor;
  zolm_test::LoopbackPort held;
  RunOn(m_pReactor, [&] {
    IUXSSLInterface::Instance()->CreateSSLAcceptor(m_RealAcceptor);
    m_RealAcceptor->Certificate(TestCerts().cert);
    m_RealAcceptor->PrivateKey(TestCerts().key);
    CYMTimeValue oneSecond(1, 0);
    return m_RealAcceptor->StartListen(&accepted, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1, &oneSecond);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, zolm_test::ConnectLoopback(fd, held.Port()));
  ASSERT_TRUE(WaitUntil([&] { return accepted.m_count == 1; }, 10000));
  EXPECT_EQ(CYM_ERROR_FAILURE, accepted.Result(0));
  EXPECT_EQ(nullptr, accepted.Session(0).Get());
  EXPECT_TRUE(accepted.m_bOnOne);
  EXPECT_EQ(0u, RunOn(m_pReactor, [&] {
              return static_cast<int>(dynamic_cast<CUXSSLAcceptor*>(m_RealAcceptor.Get())->GetPendingCount());
            }));
  close(fd);
  RunOn(m_pReactor, [&] {
    accepted.Clear();
    return 0;
  });
}

// On the reactor thread, real sessions of both ends: three records sent in
// one pass arrive in one OnSSLDataReceive.
TEST_F(UXSSLTest, SeveralRecordsOfOneReceiveArriveInOneCall) {
  CDataSink atServer, atClient;
  zolm_test::LoopbackPort held;
  ASSERT_TRUE(ConnectRealPair(held, atServer));
  ASSERT_EQ(CYM_OK, m_RealConn.Result(0));
  RunOn(m_pReactor, [&] {
    m_RealSession = m_RealConn.Session(0);
    m_RealSession->OpenWithSink(&atClient);
    CYMMessageBlock one(3, "one", 0, 3);
    one.Append(new CYMMessageBlock(3, "two", 0, 3));
    one.Append(new CYMMessageBlock(5, "three", 0, 5));
    CPSTransportParameter taken;
    EXPECT_EQ(CYM_OK, m_RealServerConn.Session(0)->SendSSLData(one, &taken));
    EXPECT_EQ(11u, taken.m_qwSent);
    CYMMessageBlock empty(0);
    EXPECT_EQ(CYM_OK, m_RealSession->SendSSLData(empty));
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return atClient.Data() == "onetwothree"; }, 10000));
  EXPECT_EQ(1, atClient.m_receives);
  RunOn(m_pReactor, [&] {  // before the sinks go
    m_RealSession->Disconnect(0);
    m_RealServerConn.Session(0)->Disconnect(0);
    return 0;
  });
}

// On the reactor thread, real sessions of both ends: one send of a chain of
// many small and some large blocks (over a megabyte, more than the kernel
// takes at once) arrives whole and in order, however the records fall into
// receives.
TEST_F(UXSSLTest, ABulkSendOfManySmallBlocksArrivesWholeAndInOrder) {
  CDataSink atServer, atClient;
  zolm_test::LoopbackPort held;
  ASSERT_TRUE(ConnectRealPair(held, atServer));
  ASSERT_EQ(CYM_OK, m_RealConn.Result(0));
  std::string expected;
  for (size_t i = 0; i < 1200 * 1024; ++i) expected.push_back(static_cast<char>('a' + (i * 7 + i / 1000) % 26));
  RunOn(m_pReactor, [&] {
    m_RealSession = m_RealConn.Session(0);
    m_RealSession->OpenWithSink(&atClient);
    // Small blocks make small records; the second half in blocks of 64 KB
    // makes full ones, several of which may come in one receive.
    size_t piece = 300;
    CYMMessageBlock chain(piece, expected.data(), 0, piece);
    for (size_t at = piece; at < expected.size(); at += piece) {
      if (at >= expected.size() / 2) piece = 64 * 1024;
      const size_t n = std::min(piece, expected.size() - at);
      chain.Append(new CYMMessageBlock(n, expected.data() + at, 0, n));
    }
    CPSTransportParameter taken;
    EXPECT_EQ(CYM_OK, m_RealServerConn.Session(0)->SendSSLData(chain, &taken));
    EXPECT_EQ(expected.size(), taken.m_qwSent);
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return atClient.Data().size() >= expected.size(); }, 30000));
  EXPECT_TRUE(atClient.Data() == expected) << "the bytes arrived changed or out of order";
  RunOn(m_pReactor, [&] {  // before the sinks go
    m_RealSession->Disconnect(0);
    m_RealServerConn.Session(0)->Disconnect(0);
    return 0;
  });
}

// The peer stops reading: sends still give 0 while the ciphertext waits in
// the session, one OnSSLDataSend follows once it has all gone, and a send
// beyond the session's bound is refused with nothing taken.
TEST_F(UXSSLTest, ACongestedSessionKeepsItsCiphertextAndTellsOnceWhenItDrained) {
  zolm_test::LoopbackPort held;
  const std::string port = std::to_string(held.Port());
  COpenSSL server;
  ASSERT_TRUE(server.Start({"s_server", "-accept", "127.0.0.1:" + port, "-cert", TestCerts().cert, "-key",
                            TestCerts().key, "-naccept", "1"}));
  ASSERT_TRUE(server.WaitFor("ACCEPT"));
  CDataSink data;
  RunOn(m_pReactor, [&] {
    IUXSSLInterface::Instance()->CreateSSLConnector(m_RealConnector);
    return m_RealConnector->StartConnect(&m_RealConn, Loopback(held.Port()), uxstacktp::UX_ENDPOINT_TYPE_1);
  });
  ASSERT_TRUE(WaitUntil([&] { return m_RealConn.m_count == 1; }, 10000));
  ASSERT_EQ(CYM_OK, m_RealConn.Result(0));
  server.Signal(SIGSTOP);  // reads nothing more
  const std::string chunk(64 * 1024, 'z');
  auto* session = static_cast<CUXSSLTransport*>(nullptr);
  // Fill the kernel buffers until ciphertext waits in the session.
  RunOn(m_pReactor, [&] {
    m_RealSession = m_RealConn.Session(0);
    m_RealSession->OpenWithSink(&data);
    session = dynamic_cast<CUXSSLTransport*>(m_RealSession.Get());
    for (int i = 0; i < 2000 && session->GetPendingCiphertext() == 0; ++i) EXPECT_EQ(CYM_OK, Send(session, chunk));
    return 0;
  });
  bool refused = false;
  RunOn(m_pReactor, [&] {
    EXPECT_GT(session->GetPendingCiphertext(), 0u);
    EXPECT_EQ(CYM_OK, Send(session, chunk));  // two sends while congested: both taken
    EXPECT_EQ(CYM_OK, Send(session, chunk));
    for (int i = 0; i < 100 && !refused; ++i) {
      CYMMessageBlock block(chunk.size(), chunk.data(), 0, chunk.size());
      int rv = session->SendSSLData(block);
      if (rv == CYM_ERROR_PARTIAL_DATA) {
        refused = true;
        EXPECT_EQ(chunk.size(), block.GetChainedLength());
      }
    }
    return 0;
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(0, data.m_sends);
  server.Signal(SIGCONT);
  // s_server prints what it reads: its output is drained meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return server.Output().size() > 0 && data.m_sends >= 1; }, 20000));
  EXPECT_EQ(0u, RunOn(m_pReactor, [&] { return static_cast<int>(session->GetPendingCiphertext()); }));
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(1, data.m_sends);
  RunOn(m_pReactor, [&] {  // before the sink goes
    m_RealSession->Disconnect(0);
    m_RealSession.Reset();
    m_RealConn.Clear();
    return 0;
  });
}
