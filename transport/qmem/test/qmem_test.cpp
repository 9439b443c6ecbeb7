// The shared-memory socket library: its manager and reactor thread, stream
// and packet carriers on that thread, and a stream echo between two
// processes through thread proxies.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qmem/qmem.h"
#include "testsupport.h"

using namespace qmem;

namespace {

// Records every callback; used on one thread at a time.
class CRecorder : public IYMQMemTransportSink, public IYMQMemAcceptorConnectorSink {
 public:
  // The bytes are recorded before the hook runs. Flattening does not use up the block, so a hook
  // can flatten the same data again, as the echo test does.
  void OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport, CYMQMemTransportParameter*) override {
    m_Data += data.FlattenChained();
    ++m_iReceives;
    if (m_OnReceive) m_OnReceive(data, transport);
  }
  void OnSend(IYMQMemTransport*, CYMQMemTransportParameter*) override { ++m_iSends; }
  void OnDisconnect(long reason, IYMQMemTransport*) override { m_Disconnects.push_back(reason); }
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId*) override {
    // Failures are recorded too, so the number of results can exceed the number of transports.
    m_Results.push_back(result);
    if (transport) {
      // The stored pointer holds a reference that keeps the transport alive after this callback,
      // until Reset.
      m_Transports.emplace_back(transport);
      if (m_bOpen) transport->OpenWithSink(this);
    }
  }
  // Gives null for a transport that has not arrived, so wait conditions can poll it.
  IYMQMemTransport* T(size_t i = 0) const { return i < m_Transports.size() ? m_Transports[i].Get() : nullptr; }
  // Drops only the transports. Data, counters and results stay, so a test that goes on afterwards
  // must expect running totals.
  void Reset() { m_Transports.clear(); }

  std::string m_Data;
  int m_iReceives = 0;
  int m_iSends = 0;
  std::vector<long> m_Disconnects;
  std::vector<long> m_Results;
  std::vector<CYMAutoPtr<IYMQMemTransport>> m_Transports;
  bool m_bOpen = true;
  std::function<void(CYMMessageBlock&, IYMQMemTransport*)> m_OnReceive;
};

// The block lives only for this call, so the rest of a partial send would be lost; use it for
// short texts.
int SendText(IYMQMemTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Gives 7, 138, 13 for the first three bytes. As 131 is odd, all 256 values occur before the
  // sequence repeats, so lost or shifted bytes show up unless the shift is a multiple of 256.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

void StartFramework() {
  // A write to a peer that has gone must come back as an error; by default SIGPIPE would end the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  CYMThreadManager::Instance()->Init();
}

CYMThread* ShmThread() { return static_cast<CYMQMemManagerImp*>(CYMQMemManager::Instance())->GetShmThread(); }

}  // namespace

// Real objects on the manager's reactor thread.
class QMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFramework();
    m_pShm = ShmThread();
    ASSERT_NE(nullptr, m_pShm);
  }
  void TearDown() override {
    // Releasing an object on one thread can leave work for the other. Each round runs an empty
    // call on the reactor thread and then pumps this one for 5 ms, so work that passes back and
    // forth a few times still gets done before the next test.
    for (int i = 0; i < 5; ++i) {
      Shm([] { return 0; });
      zolm_test::PumpUntil([] { return false; }, 5);
    }
  }
  std::string Path(const char* name) const { return m_Dir.path() + "/" + name; }
  CYMShmAddr Addr(const char* name) const { return CYMShmAddr(Path(name).c_str()); }
  // Waits for the function's result, so lambdas may capture the test's locals by reference.
  int Shm(std::function<int()> fn) { return zolm_test::RunOn(m_pShm, std::move(fn)); }
  bool ShmWait(std::function<bool()> pred, int timeoutMs = 5000) {
    // The condition is evaluated on the reactor thread, where the recorders are written, so the
    // test thread never reads them while a callback changes them.
    return zolm_test::WaitUntil([&] { return Shm([&] { return pred() ? 1 : 0; }) == 1; }, timeoutMs);
  }

  CYMThread* m_pShm = nullptr;
  zolm_test::TempDir m_Dir;
};

TEST(QMemManagerTest, InstancePrintsItsLinesAndRunsItsOwnEdgeTriggeredThread) {
  StartFramework();
  // The expected text holds the constructor's line once, between the two Instance lines, so the
  // manager must not exist in this process before this point.
  zolm_test::CaptureStdout();
  CYMQMemManager* first = CYMQMemManager::Instance();
  CYMQMemManager* second = CYMQMemManager::Instance();
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_EQ(first, second);
  EXPECT_EQ("CYMQMemManager::Instance\nCYMQMemManagerImp::CYMQMemManagerImp\nCYMQMemManager::Instance\n", out);

  CYMThread* shm = ShmThread();
  ASSERT_NE(nullptr, shm);
  // Starting the thread again succeeds and keeps the one already running, as the next check shows.
  EXPECT_EQ(CYM_OK, static_cast<CYMQMemManagerImp*>(first)->InitShmThread());
  EXPECT_EQ(shm, ShmThread());
  EXPECT_EQ(IYMReactor::REACTOR_EPOLL_EDGE, shm->GetReactor()->GetReactorType());
  EXPECT_GE(shm->GetThreadType(), CYM_THREAD_USER_BASE);

  EXPECT_EQ(0, zolm_test::RunOn(shm, [] {
    // The pointers start as non-null junk, so the null check after the failed create proves that
    // the call itself cleared the output.
    IYMQMemConnector* c = reinterpret_cast<IYMQMemConnector*>(1);
    IYMQMemAcceptor* a = reinterpret_cast<IYMQMemAcceptor*>(1);
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMQMemManager::Instance()->CreateQMemClient(3, c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMQMemManager::Instance()->CreateQMemServer(3, a));
    // Type 1 is the stream and type 2 the packet carrier. On the reactor thread the manager hands
    // out the real objects, so both casts to a proxy give null.
    for (unsigned long type : {1ul, 2ul}) {
      EXPECT_EQ(CYM_OK, CYMQMemManager::Instance()->CreateQMemClient(type, c));
      EXPECT_EQ(CYM_OK, CYMQMemManager::Instance()->CreateQMemServer(type, a));
      EXPECT_EQ(nullptr, dynamic_cast<CYMQMemConnectorThreadProxy*>(c));
      EXPECT_EQ(nullptr, dynamic_cast<CYMQMemAcceptorThreadProxy*>(a));
      // These are raw pointers, so the reference handed out by the create call has to be given
      // back by hand.
      c->ReleaseReference();
      a->ReleaseReference();
    }
    return 0;
  }));
  // Any other thread gets proxies.
  IYMQMemAcceptor* proxy = nullptr;
  // Called from the test's own thread, not from the reactor's.
  ASSERT_EQ(CYM_OK, CYMQMemManager::Instance()->CreateQMemServer(1, proxy));
  EXPECT_NE(nullptr, dynamic_cast<CYMQMemAcceptorThreadProxy*>(proxy));
  proxy->ReleaseReference();
  // Gives work left behind by the proxy's release time to run.
  zolm_test::PumpUntil([] { return false; }, 20);

  zolm_test::TempDir dir;
  CYMString sys = dir.path() + "/sys";
  EXPECT_EQ(CYM_OK, first->SetShmSystemDir(sys));
  // The manager adds the trailing slash itself, and the next check shows that it also creates the
  // shm/ipc directories below.
  EXPECT_EQ(sys + "/", first->GetShmSystemDir());
  EXPECT_EQ(0, access((sys + "/shm/ipc/").c_str(), F_OK));
}

TEST_F(QMemTest, StreamConnectsAndEchoesAndAFullSocketGivesOneOnSend) {
  CRecorder server, client;
  CYMAutoPtr<IYMQMemAcceptor> acceptor;
  CYMAutoPtr<IYMQMemConnector> connector;
  // Everything is created on the reactor thread, so the test works with the real objects and their
  // callbacks arrive on that same thread.
  ASSERT_EQ(CYM_OK, Shm([&] {
    CYMQMemManager::Instance()->CreateQMemServer(CYM_QMEM_TYPE_STREAM, acceptor.ParaOut());
    int rv = acceptor->StartListen(&server, Addr("s"));
    // A second listen is refused and leaves the first one working: the client below still connects
    // to it.
    EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&server, Addr("s")));
    CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, connector.ParaOut());
    CYMShmAddr local = Addr("c");
    connector->AsycConnect(&client, Addr("s"), nullptr, &local);
    return rv;
  }));
  ASSERT_TRUE(ShmWait([&] { return server.T() && client.T(); }));
  Shm([&] {
    CYMShmAddr peer, local;
    EXPECT_EQ(CYM_OK, server.T()->GetShmLocalAddr(local));
    EXPECT_EQ(Path("s"), local.GetPath());
    EXPECT_EQ(CYM_OK, client.T()->GetShmPeerAddr(peer));
    EXPECT_EQ(Path("s"), peer.GetPath());
    QWORD type = 0;
    client.T()->GetOption(CYM_QMEM_OPT_TRAN_TYPE, &type);
    EXPECT_EQ(1u, type);
    // The bytes are copied into a string first and sent back as a new block, so the received block
    // is left alone.
    server.m_OnReceive = [](CYMMessageBlock& data, IYMQMemTransport* t) {
      std::string bytes = data.FlattenChained();
      SendText(t, bytes);
    };
    return SendText(client.T(), "hello");
  });
  ASSERT_TRUE(ShmWait([&] { return client.m_Data == "hello"; }));

  // More than the socket takes: CYM_ERROR_PARTIAL_DATA, the rest stays, one OnSend on drain.
  server.m_OnReceive = nullptr;
  // 8 << 20 is 8388608 bytes. The echo hook is off by now, so the server only collects them.
  std::string big = Pattern(8 << 20);
  CYMMessageBlock block(big.size(), big.data(), 0, big.size());
  Shm([&] {
    // The server reads on this same thread, so nothing can drain the socket while SendData runs
    // and the send has to stop part way.
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, client.T()->SendData(block));
    EXPECT_GT(block.GetChainedLength(), 0u);
    return 0;
  });
  // What left the block is what the socket took. The block then goes unsent, so the server must
  // end up with exactly this much more.
  size_t sent = big.size() - block.GetChainedLength();
  // The 5 stands for the earlier "hello": had the socket taken 200000 bytes, the server would have
  // to hold 200005.
  ASSERT_TRUE(ShmWait([&] { return server.m_Data.size() == 5 + sent; }));
  ASSERT_TRUE(ShmWait([&] { return client.m_iSends == 1; }));
  Shm([&] {
    EXPECT_TRUE(server.m_Data.substr(5) == big.substr(0, sent));
    // The peer closing gives one OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR).
    client.T()->Disconnect(0);
    return 0;
  });
  ASSERT_TRUE(ShmWait([&] { return server.m_Disconnects.size() == 1; }));
  Shm([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, server.m_Disconnects);
    // The side that calls Disconnect gets no OnDisconnect of its own.
    EXPECT_TRUE(client.m_Disconnects.empty());
    // The references are dropped here because the objects belong to the reactor thread; left to
    // the destructors, they would be released on the test thread.
    server.Reset();
    client.Reset();
    connector.Reset();
    acceptor.Reset();
    return 0;
  });
}

TEST_F(QMemTest, StreamConnectToNobodyReportsAConnectError) {
  CRecorder rec;
  CYMAutoPtr<IYMQMemConnector> connector;
  Shm([&] {
    CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, connector.ParaOut());
    connector->AsycConnect(&rec, Addr("nobody"));
    // The failure must not be reported from inside AsycConnect. This lambda occupies the reactor
    // thread, so a later report cannot slip in before the check.
    EXPECT_TRUE(rec.m_Results.empty());
    return 0;
  });
  ASSERT_TRUE(ShmWait([&] { return !rec.m_Results.empty(); }));
  Shm([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_ERROR}, rec.m_Results);
    connector.Reset();
    return 0;
  });
}

TEST_F(QMemTest, PacketClientsGetTheirOwnTransportsAndReplies) {
  CRecorder server, a, b;
  CYMAutoPtr<IYMQMemAcceptor> acceptor;
  CYMAutoPtr<IYMQMemConnector> ca, cb;
  ASSERT_EQ(CYM_OK, Shm([&] {
    CYMQMemManager::Instance()->CreateQMemServer(CYM_QMEM_TYPE_PACKET, acceptor.ParaOut());
    // The refused call leaves the acceptor usable, as the next line listens with it.
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, acceptor->StartListen(nullptr, Addr("p")));
    int rv = acceptor->StartListen(&server, Addr("p"));
    // Each client has an address of its own, by which the acceptor tells the senders apart.
    CYMShmAddr la = Addr("a"), lb = Addr("b");
    CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_PACKET, ca.ParaOut());
    CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_PACKET, cb.ParaOut());
    ca->AsycConnect(&a, Addr("p"), nullptr, &la);
    cb->AsycConnect(&b, Addr("p"), nullptr, &lb);
    return rv;
  }));
  // Only the clients' transports are awaited; the server's are checked after packets have come in.
  ASSERT_TRUE(ShmWait([&] { return a.T() && b.T(); }));
  Shm([&] {
    SendText(a.T(), "A1");
    SendText(b.T(), "B1");
    return 0;
  });
  ASSERT_TRUE(ShmWait([&] { return server.m_iReceives == 2; }));
  // A second packet from a known sender must reuse its transport: three packets arrive, yet the
  // server still has two results below.
  Shm([&] { return SendText(a.T(), "A2"); });
  ASSERT_TRUE(ShmWait([&] { return server.m_iReceives == 3; }));
  Shm([&] {
    EXPECT_EQ(2u, server.m_Results.size());
    for (size_t i = 0; i < server.m_Transports.size(); ++i) {
      CYMShmAddr peer;
      server.T(i)->GetShmPeerAddr(peer);
      QWORD type = 0;
      server.T(i)->GetOption(CYM_QMEM_OPT_TRAN_TYPE, &type);
      EXPECT_EQ(2u, type);
      // The reply ends in the last character of the sender's path, so a path ending in "/a" gets
      // "to-a" and a reply sent to the wrong client would show.
      EXPECT_EQ(CYM_OK, SendText(server.T(i), "to-" + peer.GetPath().substr(peer.GetPath().size() - 1)));
    }
    return 0;
  });
  ASSERT_TRUE(ShmWait([&] { return a.m_iReceives == 1 && b.m_iReceives == 1; }));
  Shm([&] {
    EXPECT_EQ("to-a", a.m_Data);
    EXPECT_EQ("to-b", b.m_Data);
    // Stopped, its transports forget the closed handle; it listens again on
    // the same address.
    IYMQMemTransport* held = server.T();
    // The raw pointer stays valid after the stop, because the server recorder keeps its reference
    // until the Reset below.
    EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
    EXPECT_EQ(-1, held->GetTransportHandle());
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, SendText(held, "stale"));
    server.Reset();
    EXPECT_EQ(CYM_OK, acceptor->StartListen(&server, Addr("p")));
    ca.Reset();
    // Without this the wait for the new transport would find the old one and pass at once.
    a.Reset();
    CYMShmAddr la = Addr("a");
    CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_PACKET, ca.ParaOut());
    ca->AsycConnect(&a, Addr("p"), nullptr, &la);
    return 0;
  });
  ASSERT_TRUE(ShmWait([&] { return a.T() != nullptr; }));
  Shm([&] { return SendText(a.T(), "A3"); });
  // The counters run on across the restart: three packets before it and one after.
  ASSERT_TRUE(ShmWait([&] { return server.m_iReceives == 4; }));
  Shm([&] {
    // Two transports from the first listen and a new one for the same client address, since the
    // stopped acceptor's transports are not reused.
    EXPECT_EQ(3u, server.m_Results.size());
    server.Reset();
    a.Reset();
    b.Reset();
    ca.Reset();
    cb.Reset();
    acceptor.Reset();
    return 0;
  });
}

namespace {

// Echoes what it receives; runs on the main thread of its process.
class CEcho : public IYMQMemTransportSink, public IYMQMemAcceptorConnectorSink {
 public:
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    // Keeps a reference, so the transport outlives this callback until the child resets it.
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport, CYMQMemTransportParameter*) override {
    transport->SendData(data);
  }
  void OnSend(IYMQMemTransport*, CYMQMemTransportParameter*) override {}
  void OnDisconnect(long reason, IYMQMemTransport*) override {
    m_lReason = reason;
    // Callbacks run on the thread that pumps, which is also the one polling this flag, so a plain
    // bool is enough.
    m_bDone = true;
  }
  CYMAutoPtr<IYMQMemTransport> m_pTransport;
  bool m_bDone = false;
  long m_lReason = 0;
};

}  // namespace

// The child is forked before this process starts any thread (a fork would
// not take the threads along): in a process of its own.
TEST(QMemTwoProcessTest, StreamEchoBetweenTwoProcessesThroughProxies) {
  // True means the body has been run in a process of its own, and this outer run has nothing left
  // to do.
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempDir dir;
  // The path is fixed before the fork, so both processes know it without any other exchange.
  const std::string server = dir.path() + "/srv";
  pid_t pid = fork();
  if (pid == 0) {
    StartFramework();
    CEcho echo;
    CYMAutoPtr<IYMQMemAcceptor> acceptor;
    // Each failing step has its own exit code, 3 to 6, so the parent's last check tells which one
    // went wrong. _exit also skips the destructors and exit handlers inherited from the parent.
    if (CYMQMemManager::Instance()->CreateQMemServer(CYM_QMEM_TYPE_STREAM, acceptor.ParaOut()) != CYM_OK) _exit(3);
    if (acceptor->StartListen(&echo, CYMShmAddr(server.c_str())) != CYM_OK) _exit(4);
    bool done = zolm_test::PumpUntil([&] { return echo.m_bDone; }, 20000);
    // The references go first and the pump follows, so work left by the releases can run before
    // the process ends.
    echo.m_pTransport.Reset();
    acceptor.Reset();
    zolm_test::PumpUntil([] { return false; }, 20);
    _exit(!done ? 5 : echo.m_lReason == CYM_ERROR_NETWORK_SOCKET_ERROR ? 0 : 6);
  }
  ASSERT_GT(pid, 0);
  StartFramework();

  CRecorder client;
  CYMAutoPtr<IYMQMemConnector> connector;
  // Tries until the child listens.
  bool connected = zolm_test::PumpUntil(
      [&] {
        if (client.T()) return true;
        // At first there is no connector and no result, so one is made and tried. While that try
        // is open, 0 results against 1 means wait. A failure makes it 1 against 1, and the same
        // connector tries again.
        if (client.m_Results.size() == (connector ? 1u : 0u)) {
          client.m_Results.clear();
          if (!connector) CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, connector.ParaOut());
          connector->AsycConnect(&client, CYMShmAddr(server.c_str()));
        }
        return false;
      },
      10000);
  ASSERT_TRUE(connected);
  EXPECT_NE(nullptr, dynamic_cast<CYMQMemTransportThreadProxy*>(client.T()));
  std::string expected = Pattern(300000);
  // Ten pieces of 30000 bytes. Each must be taken whole, since nothing here sends a remainder
  // again.
  for (size_t at = 0; at < expected.size(); at += 30000) {
    std::string piece = expected.substr(at, 30000);
    CYMQMemTransportParameter parameter;
    CYMMessageBlock block(piece.size(), piece.data(), 0, piece.size());
    ASSERT_EQ(CYM_OK, client.T()->SendData(block, &parameter));
    EXPECT_EQ(piece.size(), parameter.m_qwBytes);
  }
  // Waits for at least the expected size, so surplus bytes fail the comparison below and do not
  // run into the timeout.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Data.size() >= expected.size(); }, 15000));
  EXPECT_TRUE(client.m_Data == expected);
  EXPECT_EQ(CYM_OK, client.T()->Disconnect(0));

  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so this thread keeps pumping and
  // the disconnect can be carried through.
  bool ended = zolm_test::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000);
  if (!ended) {
    // A child that hangs is killed and reaped before the assertion ends the test, so it is not
    // left behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  // Zero also proves that the child saw the disconnect as CYM_ERROR_NETWORK_SOCKET_ERROR.
  EXPECT_EQ(0, WEXITSTATUS(status));
  client.Reset();
  connector.Reset();
  zolm_test::PumpUntil([] { return false; }, 20);
}
