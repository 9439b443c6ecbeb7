// The real acceptors, connectors and transports, driven on the network thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tlayer_test_util.h"

// Exercises the real TCP and UDP objects directly on the network thread: the tests send their
// calls there with RunOn, poll for results with WaitUntil, and play the far end with raw sockets.
// Callbacks run on the network thread as well, so whatever they touch must be ready before the
// traffic starts and is changed or released there afterwards. The fixture owns one acceptor,
// connector and transport and two recording sinks, and lets go of the objects in TearDown. One
// case starts this program a second time with a low descriptor limit, passing on the environment
// declared here.
extern char** environ;

using namespace tlt;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

class RealTest : public ::testing::Test {
 protected:
  // This runs before each test in one process, so the manager's Init is called again with the
  // network thread already running and must still return 0.
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, CYMConnectionManager::Instance()->Init());
    m_net = CYMConnectionManager::Instance()->GetNetworkThread();
    ASSERT_NE(nullptr, m_net);
  }
  // RunOn returns after the lambda has finished, so the smart pointers are already empty when the
  // fixture's members are destroyed on the test thread. The connect sink is cleared too, because
  // it holds references to transports.
  void TearDown() override {
    // Real objects belong to the network thread: drop them there.
    RunOn(m_net, [this] {
      m_conn.Clear();
      m_acceptor.Reset();
      m_connector.Reset();
      m_transport.Reset();
      return 0;
    });
  }
  // A TCP acceptor on the network thread; returns its port.
  unsigned short Listen(unsigned long type = CYM_CONNECTION_TCP) {
    // A TCP reservation stays bound while the acceptor starts. A UDP one is freed first, and the
    // acceptor binds the port right after it.
    zolm_test::LoopbackPort held(type == CYM_CONNECTION_UDP);
    const unsigned short port = held.Port();
    if (type == CYM_CONNECTION_UDP) held.Free();
    int rv = RunOn(m_net, [&] {
      CYMConnectionManager::Instance()->CreateConnectionServer(type, m_acceptor);
      return m_acceptor->StartListen(&m_conn, Loopback(port));
    });
    EXPECT_EQ(0, rv);
    return port;
  }
  // Connects a real TCP transport to `port` and opens it with m_data.
  void ConnectTo(unsigned short port) {
    RunOn(m_net, [&] {
      CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, m_connector);
      CYMInetAddr peer = Loopback(port);
      return m_connector->AsycConnect(&m_conn, peer);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_conn.Count() == 1; }));
    ASSERT_EQ(0, m_conn.At(0).result);
    RunOn(m_net, [&] {
      m_transport = m_conn.At(0).transport;
      // The sink is emptied once the transport has moved to m_transport. The wait above looks for
      // a count of exactly 1, so a second ConnectTo in the same test works only if the first
      // result is gone.
      m_conn.Clear();
      return m_transport->OpenWithSink(&m_data);
    });
  }

  CYMThread* m_net = nullptr;
  CConnectSink m_conn;
  CDataSink m_data;
  CYMAutoPtr<IYMAcceptor> m_acceptor;
  CYMAutoPtr<IYMConnector> m_connector;
  CYMAutoPtr<IYMTransport> m_transport;
};

// The same manager calls that give proxies elsewhere give the socket classes themselves when made
// on the network thread. The reference count of 1 shows that the manager keeps none of its own, so
// releasing m_acceptor destroys the object.
TEST_F(RealTest, ObjectsMadeOnTheNetworkThreadAreRealOnes) {
  RunOn(m_net, [&] {
    EXPECT_EQ(0, CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, m_acceptor));
    EXPECT_NE(nullptr, dynamic_cast<CYMAcceptorTcp*>(m_acceptor.Get()));
    EXPECT_EQ(1u, dynamic_cast<CYMAcceptorTcp*>(m_acceptor.Get())->GetReference());
    EXPECT_EQ(0, CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_UDP, m_connector));
    EXPECT_NE(nullptr, dynamic_cast<CYMConnectorUdp*>(m_connector.Get()));
    IYMConnector* raw = nullptr;
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMConnectionManager::Instance()->CreateConnectionClient(3, raw));
    EXPECT_EQ(nullptr, raw);
    return 0;
  });
}

TEST_F(RealTest, AcceptedTransportEchoesAndReportsAddresses) {
  m_conn.m_onIndication = [this](long, IYMTransport* t) {
    // The echo flag is set before OpenWithSink, so the first bytes to arrive already find an
    // echoing sink. Both lines run on the network thread, inside the indication.
    m_data.m_echo = true;
    t->OpenWithSink(&m_data);
  };
  unsigned short port = Listen();
  int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_conn.Count() == 1; }));
  std::string msg = Pattern(100000);
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), send(fd, msg.data(), msg.size(), 0));
  EXPECT_EQ(msg, RawReadN(fd, msg.size()));

  sockaddr_in mine = {};
  socklen_t len = sizeof(mine);
  // The client's own address is what the accepted transport must report as its peer, while its
  // local port is the listening one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  RunOn(m_net, [&] {
    IYMTransport* t = m_conn.At(0).transport.Get();
    CYMInetAddr local, peer;
    QWORD type = 0;
    EXPECT_EQ(0, t->GetOption(CYM_OPT_TRANSPORT_LOCAL_ADDR, &local));
    EXPECT_EQ(0, t->GetOption(CYM_OPT_TRANSPORT_PEER_ADDR, &peer));
    EXPECT_EQ(port, local.GetPort());
    EXPECT_EQ(ntohs(mine.sin_port), peer.GetPort());
    EXPECT_EQ(0, t->GetOption(CYM_OPT_TRANSPORT_TRAN_TYPE, &type));
    EXPECT_EQ(1u, type);
    int32_t handle = -1;
    EXPECT_EQ(0, t->GetOption(CYM_OPT_TRANSPORT_FD, &handle));
    EXPECT_EQ(t->GetTransportHandle(), handle);
    // An accepted socket is non-blocking, closed on exec and without Nagle.
    EXPECT_TRUE(fcntl(handle, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(handle, F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t optlen = sizeof(nodelay);
    EXPECT_EQ(0, getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen));
    EXPECT_NE(0, nodelay);
    // An option number that is not served and a null place for the answer both give
    // CYM_ERROR_INVALID_ARG, the second even for an option that was just read successfully.
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, t->GetOption(102, &handle));
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, t->GetOption(CYM_OPT_TRANSPORT_FD, nullptr));
    return 0;
  });
  close(fd);
}

TEST_F(RealTest, ListenErrors) {
  unsigned short port = Listen();
  RunOn(m_net, [&] {
    EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, m_acceptor->StartListen(&m_conn, Loopback(port)));
    CYMAutoPtr<IYMAcceptor> second;
    CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, second);
    // These three failures leave `second` unstarted: once the port is free, the same object
    // listens without being made anew.
    EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, second->StartListen(&m_conn, Loopback(port)));  // port in use
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, second->StartListen(nullptr, Loopback(port)));
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, second->StartListen(&m_conn, CYMInetAddr()));
    // Stopped, the port is free again.
    EXPECT_EQ(0, m_acceptor->StopListen(0));
    EXPECT_EQ(0, second->StartListen(&m_conn, Loopback(port)));
    return 0;
  });
}

// With the process out of descriptors, the listener pauses instead of being
// called again at once (one failing accept per pause, one episode), and the
// waiting connection is accepted once descriptors are free again.
TEST_F(RealTest, OutOfDescriptorsPausesTheListenerUntilOneIsFree) {
  unsigned short port = Listen();
  auto* acceptor = dynamic_cast<CYMAcceptorTcp*>(m_acceptor.Get());
  ASSERT_NE(nullptr, acceptor);
  // The client's socket is made before the limit is lowered, as there will be no descriptor left
  // for it later. Only its connect happens while the process is out of descriptors.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' dynamic type checks open files of their own: with no
  // descriptor left they fail in every new virtual call.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  rlimit saved = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  int highest = client;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  rlimit low = saved;
  // The limit is one more than the highest number allowed. With 20 as the highest open descriptor
  // it becomes 36, which leaves 21 to 35 and any gaps below. The limit has to stay above what is
  // open, and the margin keeps the number of fillers small.
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> fillers;
  // Duplicates the client socket until dup fails, which uses up each free number below the limit,
  // gaps included. The next accept in this process must then fail.
  for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
  // Puts the descriptors and the limit back on every way out, including a failed ASSERT, which
  // returns early. It holds `fillers` by reference, so once the test has closed and cleared them
  // itself, nothing is closed twice.
  struct Restore {
    rlimit limit;
    std::vector<int>& fds;
    ~Restore() {
      for (int fd : fds) close(fd);
      fds.clear();
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{saved, fillers};

  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The connect succeeds although the process cannot accept: the kernel completes the handshake
  // and keeps the connection in the backlog, where it waits for the listener.
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  auto pauses = [&] { return RunOn(m_net, [&] { return static_cast<int>(acceptor->GetPauseCount()); }); };
  // Three pauses within one episode show that the listener woke up, failed again and paused again,
  // without counting each retry as a new shortage.
  ASSERT_TRUE(WaitUntil([&] { return pauses() >= 3; }, 20000));
  RunOn(m_net, [&] {
    EXPECT_EQ(1u, acceptor->GetPauseEpisodeCount());
    return 0;
  });
  EXPECT_EQ(0, m_conn.Count());

  // Nothing tells the acceptor that descriptors are free again. It has to find the waiting
  // connection by itself when its pause ends; the episode count stays at 1, since this was still
  // the same shortage.
  for (int fd : fillers) close(fd);
  fillers.clear();
  ASSERT_TRUE(WaitUntil([&] { return m_conn.Count() == 1; }, 20000));
  RunOn(m_net, [&] {
    EXPECT_FALSE(acceptor->IsPaused());
    EXPECT_EQ(1u, acceptor->GetPauseEpisodeCount());
    return 0;
  });
  close(client);
}

// As a server meets `ulimit -n`: a listener in a process of its own with a
// few descriptors to spare, and 200 clients in another process. Out of
// descriptors, the listener pauses (it is not called again at once) and
// traces one line for the whole episode. The case runs itself again as the
// listening process, with ZOLM_TEST_FEW_FDS naming the folder the two
// processes meet in.
TEST_F(RealTest, ListenerOfAProcessWithFewDescriptorsPausesUnderManyClients) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not under the sanitizers, which need descriptors of their own";
#endif
  // With the variable set, this is the child process: it does the listening, checks its own
  // counters and returns before the part that starts a child.
  if (const char* folder = getenv("ZOLM_TEST_FEW_FDS")) {
    const std::string dir = folder;
    std::vector<std::string> traces;
    std::mutex tracesMutex;
    // Trace lines can come from the network thread as well as this one, so the mutex guards the
    // vector. The capture refers to local variables and is taken off again below, before the lines
    // are counted without the lock.
    IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(tracesMutex);
      traces.push_back(line);
    });
    // New descriptors take the lowest free numbers: 24 are left free.
    int limit = 0;
    // Walks up from 0 until it has passed 24 free numbers. With only 0, 1 and 2 open, 3 to 26 are
    // the free ones and `limit` ends at 27, so 26 is the highest descriptor the process may open.
    for (int spare = 0; spare < 24; ++limit)
      if (fcntl(limit, F_GETFD) < 0) ++spare;
    rlimit low = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &low));
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    const unsigned short port = Listen();
    auto* acceptor = dynamic_cast<CYMAcceptorTcp*>(m_acceptor.Get());
    ASSERT_NE(nullptr, acceptor);
    // The port is written under another name and then renamed. A rename within a folder is atomic,
    // so the parent finds either no file or a complete one, never half a number.
    std::ofstream(dir + "/port.tmp") << port;
    ASSERT_EQ(0, rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str()));
    // Takes the counter as a pointer to member and reads it on the network thread, which is the
    // one that changes it.
    auto count = [&](size_t (CYMAcceptorTcp::*getter)() const) {
      return RunOn(m_net, [&] { return static_cast<int>((acceptor->*getter)()); });
    };
    EXPECT_TRUE(WaitUntil([&] { return count(&CYMAcceptorTcp::GetPauseCount) >= 5; }, 60000))
        << "accepted " << m_conn.Count() << " limit " << low.rlim_cur;
    EXPECT_EQ(1, count(&CYMAcceptorTcp::GetPauseEpisodeCount));
    EXPECT_GT(m_conn.Count(), 0);
    IYMTraceManager::Instance()->SetCapture(nullptr);
    size_t paused = 0;
    for (const std::string& line : traces) paused += line.find("accepting paused") != std::string::npos;
    EXPECT_EQ(1u, paused);
    return;
  }
  zolm_test::TempDir dir;
  // The link names the running program itself, so the child is the same binary wherever it was
  // built or started from. The filter limits the child to this one case.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      "--gtest_filter=RealTest.ListenerOfAProcessWithFewDescriptorsPausesUnderManyClients";
  const std::string meet = "ZOLM_TEST_FEW_FDS=" + dir.path();
  // The child gets this process's environment and the extra variable. The array holds bare
  // pointers into `meet` and `environ` and must end with a null; the strings have to live until
  // posix_spawn has returned.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(meet.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = -1;
  ASSERT_EQ(0, posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, env.data()));
  std::string portText;
  const bool listening = WaitUntil([&] {
    std::ifstream in(dir.path() + "/port");
    return static_cast<bool>(in >> portText);
  }, 60000);
  std::vector<int> clients;
  if (listening) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(std::stoi(portText)));
    // With 24 descriptors to spare, some of which the child needs for itself, it cannot hold 200
    // connections. The shortage is therefore certain and lasts, since the clients stay open until
    // the child has ended.
    for (int i = 0; i < 200; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // in progress beyond the backlog
      clients.push_back(fd);
    }
  }
  int status = 0;
  // Tries again when a signal interrupts the wait. The clients are closed and `listening` is
  // asserted only after the child is reaped, so neither a process nor sockets stay behind when the
  // case fails.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : clients) close(fd);
  ASSERT_TRUE(listening);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the listening process failed (its output is above)";
}

TEST_F(RealTest, LargeSendTakesPartThenOneOnSend) {
  unsigned short port = 0;
  // The receive buffer here and the send buffer set below are both asked to be 65536 bytes, far
  // less than the 8388608 of the message, so the first send can take only a part.
  int lfd = RawListen(port, 16, 65536);
  ASSERT_GE(lfd, 0);
  ConnectTo(port);
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  const std::string msg = Pattern(8 << 20);
  CYMMessageBlock block(msg.size(), msg.data(), 0, msg.size());
  CYMTransportParameter param;
  int rv = RunOn(m_net, [&] {
    QWORD size = 65536;
    EXPECT_EQ(0, m_transport->SetOption(CYM_OPT_TRANSPORT_SND_BUF_LEN, &size));
    size = 0;
    EXPECT_EQ(0, m_transport->GetOption(CYM_OPT_TRANSPORT_SND_BUF_LEN, &size));
    EXPECT_EQ(65536u, size);  // reads back what was set
    return m_transport->SendData(block, &param);
  });
  ASSERT_EQ(CYM_ERROR_PARTIAL_DATA, rv);
  size_t taken = param.m_qwSent;
  EXPECT_GT(taken, 0u);
  // The block itself records the progress: what was taken is gone from its chain, so passing the
  // same block again continues at the right byte.
  EXPECT_EQ(msg.size() - taken, block.GetChainedLength());

  // The peer reads what was taken; the socket drains and one OnSend follows.
  std::string got = RawReadN(peer, taken);
  ASSERT_EQ(taken, got.size());
  ASSERT_TRUE(WaitUntil([&] { return m_data.m_sends.load() == 1; }));
  // The socket stays writable after it has drained. Another look after the network thread has
  // settled proves that OnSend is told once per blocked send, and not on each pass while there is
  // room.
  SettleNetwork(m_net);
  EXPECT_EQ(1, m_data.m_sends.load());

  // The rest goes out from where the chain stopped. The block is the network
  // thread's until the send that takes its last bytes has returned.
  RunOn(m_net, [&] {
    // From here the sending drives itself: a partial send leads to one OnSend, which sends the
    // same block again until it is empty. The callback is set before the first send, so the OnSend
    // of that send cannot be missed.
    m_data.m_onSend = [&] { m_transport->SendData(block); };
    if (m_transport->SendData(block) == CYM_OK) {
      EXPECT_EQ(0u, block.GetChainedLength());
    }
    return 0;
  });
  got += RawReadN(peer, msg.size() - taken);
  EXPECT_TRUE(got == msg);
  // The callback refers to the local `block`, and the transport lives on until TearDown, so the
  // callback is removed on its own thread before this test returns.
  RunOn(m_net, [&] {
    m_data.m_onSend = nullptr;
    return 0;
  });
  close(peer);
  close(lfd);
}

TEST_F(RealTest, PeerCloseGivesOneDisconnectAndNothingAfterDisconnect) {
  unsigned short port = 0;
  int lfd = RawListen(port);
  ConnectTo(port);
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  send(peer, "bye", 3, 0);
  close(peer);
  ASSERT_TRUE(WaitUntil([&] { return m_data.m_disconnects.load() == 1; }));
  EXPECT_EQ("bye", m_data.Data());  // data before the close is delivered first
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, m_data.m_reason.load());
  RunOn(m_net, [&] {
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Send(m_transport.Get(), "x"));
    // The value starts at 7, which is neither answer, so finding 0 proves that the failing call
    // still wrote it.
    DWORD alive = 7;
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_transport->GetOption(CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive));
    EXPECT_EQ(0u, alive);
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_transport->OpenWithSink(&m_data));
    // An explicit Disconnect after the peer's close adds no second callback; the count is checked
    // once more when the network thread has settled.
    return m_transport->Disconnect(0);
  });
  SettleNetwork(m_net);
  EXPECT_EQ(1, m_data.m_disconnects.load());
  close(lfd);
}

TEST_F(RealTest, DisconnectOrReleaseSilencesTheTransport) {
  unsigned short port = 0;
  int lfd = RawListen(port);
  ConnectTo(port);
  int peer = accept(lfd, nullptr, nullptr);
  RunOn(m_net, [&] { return m_transport->Disconnect(0); });
  // The transport may have closed its end by now. With MSG_NOSIGNAL the send then just fails,
  // where SIGPIPE would end the whole test program.
  send(peer, "late", 4, MSG_NOSIGNAL);
  EXPECT_TRUE(RawSeesClose(peer));
  close(peer);
  SettleNetwork(m_net);
  EXPECT_EQ(0, m_data.m_receives.load());
  EXPECT_EQ(0, m_data.m_disconnects.load());

  // Released without Disconnect: closed at once, no callback.
  CDataSink second;
  ConnectTo(port);
  peer = accept(lfd, nullptr, nullptr);
  RunOn(m_net, [&] {
    // ConnectTo has already opened this transport with m_data. It is opened again with a sink of
    // its own, whose counters start at zero, and then released within the same call on the network
    // thread, so no event can come between.
    m_transport->OpenWithSink(&second);
    m_transport.Reset();
    return 0;
  });
  send(peer, "late", 4, MSG_NOSIGNAL);
  EXPECT_TRUE(RawSeesClose(peer));
  SettleNetwork(m_net);
  EXPECT_EQ(0, second.m_receives.load() + second.m_disconnects.load());
  close(peer);
  close(lfd);
}

TEST_F(RealTest, ConnectFailuresArriveThroughTheIndicationOnly) {
  struct Case {
    const char* name;
    bool fullBacklog;
    long expected;
  };
  for (const Case& c : {Case{"closed port", false, CYM_ERROR_NETWORK_CONNECT_ERROR},
                        Case{"full backlog", true, CYM_ERROR_NETWORK_CONNECT_TIMEOUT}}) {
    SCOPED_TRACE(c.name);
    CFullBacklogListener busy;
    ASSERT_TRUE(busy.Ok());
    zolm_test::LoopbackPort closed;  // bound, never listening: connects are refused
    CYMInetAddr peer = c.fullBacklog ? busy.Addr() : Loopback(closed.Port());
    CConnectSink sink;
    int during = -1;
    RunOn(m_net, [&] {
      CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, m_connector);
      CYMTimeValue timeout(0, 300000);
      // Even a connect that is bound to fail returns 0 here. `during` is read on the network
      // thread right after the call, before that thread can run anything else, so it would catch a
      // report made from inside AsycConnect.
      EXPECT_EQ(0, m_connector->AsycConnect(&sink, peer, &timeout));
      during = sink.Count();
      return 0;
    });
    EXPECT_EQ(0, during);
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() == 1; }, 10000));
    EXPECT_EQ(c.expected, sink.At(0).result);
    EXPECT_EQ(nullptr, sink.At(0).transport.Get());
    // After the first report the network thread gets time for another one. A refused connect that
    // left its timer running would be a way to be told twice.
    SettleNetwork(m_net);
    EXPECT_EQ(1, sink.Count());
  }
}

TEST_F(RealTest, CancelledOrReleasedConnectorReportsNothing) {
  CFullBacklogListener busy;
  ASSERT_TRUE(busy.Ok());
  CConnectSink cancelled, released, witness;
  RunOn(m_net, [&] {
    CYMTimeValue shortWait(0, 200000), longerWait(0, 400000);
    CYMAutoPtr<IYMConnector> a, b, w;
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, a);
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, b);
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, w);
    a->AsycConnect(&cancelled, busy.Addr(), &shortWait);
    b->AsycConnect(&released, busy.Addr(), &shortWait);
    w->AsycConnect(&witness, busy.Addr(), &longerWait);
    a->CancelConnect();
    // The witness must outlive this lambda, so it moves to the fixture. `a` was cancelled and is
    // released as well, while `b` is released with its connect still pending.
    m_connector = w;  // a and b are released here, b without a cancel
    return 0;
  });
  // The witness times out after the others would have.
  ASSERT_TRUE(WaitUntil([&] { return witness.Count() == 1; }, 10000));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_TIMEOUT, witness.At(0).result);
  EXPECT_EQ(0, cancelled.Count());
  EXPECT_EQ(0, released.Count());
}

TEST_F(RealTest, ConnectorBindsTheLocalAddress) {
  unsigned short port = 0;
  int lfd = RawListen(port);
  zolm_test::LoopbackPort held;
  // Free returns the port number and gives it up at once. The raw listener then reads the source
  // port from accept, which shows the address the connector really used.
  const unsigned short localPort = held.Free();  // the connector binds it next
  RunOn(m_net, [&] {
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, m_connector);
    CYMInetAddr local = Loopback(localPort);
    return m_connector->AsycConnect(&m_conn, Loopback(port), nullptr, &local);
  });
  ASSERT_TRUE(WaitUntil([&] { return m_conn.Count() == 1; }));
  ASSERT_EQ(0, m_conn.At(0).result);
  sockaddr_in from = {};
  socklen_t len = sizeof(from);
  int peer = accept(lfd, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(localPort, ntohs(from.sin_port));
  close(peer);
  close(lfd);
}

TEST_F(RealTest, Ipv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Port 0 lets the system choose, so this bind can hardly fail for any reason but a missing ::1.
  // Machines without it skip the case.
  bool usable = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (probe >= 0) close(probe);
  if (!usable) GTEST_SKIP() << "no IPv6 loopback here";
  zolm_test::LoopbackPort held(false, true);
  const unsigned short port = held.Port();
  CYMInetAddr addr("::1", port);
  CDataSink server;
  server.m_echo = true;
  m_conn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&server); };
  CConnectSink client;
  ASSERT_EQ(0, RunOn(m_net, [&] {
    CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, m_acceptor);
    int rv = m_acceptor->StartListen(&m_conn, addr);
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, m_connector);
    if (rv == 0) m_connector->AsycConnect(&client, addr);
    return rv;
  }));
  ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
  ASSERT_EQ(0, client.At(0).result);
  RunOn(m_net, [&] {
    m_transport = client.At(0).transport;
    client.Clear();
    m_transport->OpenWithSink(&m_data);
    CYMInetAddr peer;
    m_transport->GetOption(CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
    EXPECT_EQ(addr, peer);
    return Send(m_transport.Get(), "over v6");
  });
  ASSERT_TRUE(WaitUntil([&] { return m_data.m_received.load() == 7; }));
  EXPECT_EQ("over v6", m_data.Data());
  // The accepted transport points to `server`, a local of this test. It is released here on the
  // network thread, because TearDown runs only after `server` is gone.
  RunOn(m_net, [&] {
    m_conn.Clear();
    return 0;
  });
}

// A derived connector that reports success later, as a TLS connector does
// after its handshake; the connect time-out covers that wait.
class CLateConnector : public CYMConnectorTcp {
 public:
  explicit CLateConnector(moxbase::IYMReactor* r) : CYMConnectorTcp(r) {}
  int m_created = 0;
  bool m_signal = true;

 protected:
  int OnCreateTransport(IYMTransport*& out) override {
    // Counts the calls and leaves the work to the base class. The test expects 1, so waiting for
    // the late signal must not create a second transport.
    ++m_created;
    return CYMConnectorTcp::OnCreateTransport(out);
  }
  // Called when the TCP connection stands. Returning 0 without calling ConnectedSignal leaves the
  // connect pending; the timer makes that call a little later. With m_signal false nobody does,
  // and only the connect time-out can end the wait.
  int OnConnectedTransport(IYMTransport* transport) override {
    EXPECT_EQ(GetTransport(), transport);
    if (m_signal) m_timer.Schedule(&m_sink, CYMTimeValue(0, 50000), 1);
    return 0;
  }

 private:
  class CSink : public CYMTimerWrapperIDSink {
   public:
    explicit CSink(CLateConnector* o) : m_o(o) {}
    void OnTimer(CYMTimerWrapperID*) override { m_o->ConnectedSignal(); }
    CLateConnector* m_o;
  };
  // The timer refers to this sink. Members are destroyed in reverse order, so with the sink
  // declared first the timer is gone before it.
  CSink m_sink{this};
  CYMTimerWrapperID m_timer;
};

TEST_F(RealTest, DerivedConnectorSignalsWhenItIsReady) {
  unsigned short port = 0;
  int lfd = RawListen(port);
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "signalled" : "never signalled");
    CConnectSink sink;
    CLateConnector* late = nullptr;
    RunOn(m_net, [&] {
      late = new CLateConnector(m_net->GetReactor());
      late->m_signal = signal;
      m_connector = late;
      // The time-out of 400000 leaves ample room for the signal at 50000. When the signal never
      // comes, the same time-out must fire although the TCP connection itself succeeded, and no
      // transport is handed over.
      CYMTimeValue timeout(0, 400000);
      return late->AsycConnect(&sink, Loopback(port), &timeout);
    });
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() == 1; }, 10000));
    EXPECT_EQ(signal ? 0 : CYM_ERROR_NETWORK_CONNECT_TIMEOUT, sink.At(0).result);
    EXPECT_EQ(signal, sink.At(0).transport.Get() != nullptr);
    RunOn(m_net, [&] {
      EXPECT_EQ(1, late->m_created);
      // `late` is a bare pointer that m_connector keeps alive, so its counter is read before the
      // Reset. Clearing the sink releases the transport on the network thread.
      sink.Clear();
      m_connector.Reset();
      return 0;
    });
    // The kernel has completed the connection in both rounds, signalled or not, so this accept
    // returns at once. It also takes the connection out of the backlog before the next round.
    int peer = accept(lfd, nullptr, nullptr);
    close(peer);
  }
  close(lfd);
}

TEST_F(RealTest, UdpAcceptorIndicatesEachNewPeerBeforeItsFirstDatagram) {
  // The sink is set during the indication; that the first datagram of each
  // peer reaches it shows the indication came first. Both are ready before
  // the acceptor runs: the network thread uses them from then on.
  std::vector<CDataSink*> sinks;
  m_conn.m_onIndication = [&](long, IYMTransport* t) {
    auto* s = new CDataSink;
    s->m_echo = true;
    sinks.push_back(s);
    t->OpenWithSink(s);
  };
  unsigned short port = Listen(CYM_CONNECTION_UDP);
  int c1 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int c2 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // The two clients send in turn through one acceptor socket, so the datagrams have to be sorted
  // by sender address. Different texts and lengths make a reply to the wrong client visible.
  for (int i = 0; i < 3; ++i) {
    sendto(c1, "one", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sendto(c2, "two!", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Each client gets its own echoes back: replies go to the right address.
  EXPECT_EQ("oneoneone", RawReadN(c1, 9));
  EXPECT_EQ("two!two!two!", RawReadN(c2, 12));
  EXPECT_EQ(2, m_conn.Count());
  RunOn(m_net, [&] {
    for (CDataSink* s : sinks) EXPECT_EQ(3, s->m_receives.load());
    // Stopping detaches the peers: they hear OnDisconnect(0) once and can no
    // longer send.
    m_acceptor->StopListen(0);
    return 0;
  });
  // The peers may hear of the stop on a later pass than StopListen itself, so the network thread
  // settles before the counts are read.
  SettleNetwork(m_net);
  RunOn(m_net, [&] {
    for (CDataSink* s : sinks) EXPECT_EQ(1, s->m_disconnects.load());
    for (CDataSink* s : sinks) EXPECT_EQ(0, s->m_reason.load());
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Send(m_conn.At(0).transport.Get(), "x"));
    // The transports point to the sinks in `sinks`, so they are released here first. The sinks are
    // deleted only after this call has returned.
    m_conn.Clear();
    return 0;
  });
  for (CDataSink* s : sinks) delete s;
  close(c1);
  close(c2);
}

TEST_F(RealTest, UdpConnectorTalksToUdpAcceptor) {
  unsigned short port = Listen(CYM_CONNECTION_UDP);
  CDataSink server;
  server.m_echo = true;
  m_conn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&server); };
  CConnectSink client;
  RunOn(m_net, [&] {
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_UDP, m_connector);
    int rv = m_connector->AsycConnect(&client, Loopback(port));
    EXPECT_EQ(0, client.Count());  // reported on the next pass
    return rv;
  });
  ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
  ASSERT_EQ(0, client.At(0).result);
  RunOn(m_net, [&] {
    m_transport = client.At(0).transport;
    client.Clear();
    m_transport->OpenWithSink(&m_data);
    QWORD type = 0;
    m_transport->GetOption(CYM_OPT_TRANSPORT_TRAN_TYPE, &type);
    EXPECT_EQ(2u, type);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, Send(m_transport.Get(), "datagram" + std::to_string(i)));
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return m_data.m_receives.load() == 5; }));
  std::vector<std::string> got = m_data.Datagrams();
  for (int i = 0; i < 5; ++i) EXPECT_EQ("datagram" + std::to_string(i), got[i]);
  // Five datagrams from one address make one indication; the later ones go to the transport that
  // the first one created.
  EXPECT_EQ(1, m_conn.Count());
  RunOn(m_net, [&] { return m_acceptor->StopListen(0); });
  SettleNetwork(m_net);  // the detached peer hears of it on a later pass
  EXPECT_EQ(1, server.m_disconnects.load());
}

// Keeps a duplicate of every block it is handed, as a sink that holds data
// past its callback does, and notes whether each block was just the bytes
// read.
class CKeepingSink : public CDataSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMTransport* transport, CYMTransportParameter* p) override {
    // A block with a successor, or with more capacity than bytes, would mean that the sink was
    // given the receive area itself. A sink that keeps such a block would hold far more memory
    // than its data needs.
    if (data.GetNext() || data.GetTopLevelCapacity() != data.GetTopLevelLength()) ++m_oversized;
    // The duplicate is taken before the base class sees the block, because an echo sends that
    // block, and sending uses up its bytes.
    m_kept.emplace_back(data.DuplicateChained());
    CDataSink::OnReceive(data, transport, p);
  }
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    for (const auto& b : m_kept) out.push_back(b->FlattenChained());
    return out;
  }
  // The duplicates belong to this sink. They are destroyed with it, after the tests have compared
  // them.
  ~CKeepingSink() {
    for (auto* b : m_kept) b->DestroyChained();
  }
  std::vector<CYMMessageBlock*> m_kept;  // network thread
  int m_oversized = 0;
};

// Each read lands in the transport's one receive area: what a sink kept
// from an earlier read must not change with later reads, and each block
// handed up holds just the bytes read.
TEST_F(RealTest, KeptBlocksOutliveLaterReadsOverTcp) {
  CKeepingSink server;
  m_conn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&server); };
  unsigned short port = Listen();
  int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  std::string all;
  for (unsigned i = 0; i < 5; ++i) {
    // The chunks are 700, 1000, 1300, 1600 and 1900 bytes, 6500 in all. Each is awaited before the
    // next is sent, so they cannot merge into one read, and every later read has the chance to
    // overwrite the bytes of an earlier one.
    const std::string chunk = Pattern(700 + i * 300, i + 1);
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), send(fd, chunk.data(), chunk.size(), 0));
    all += chunk;
    ASSERT_TRUE(WaitUntil([&] { return server.m_received.load() == all.size(); }));
  }
  RunOn(m_net, [&] {
    std::string joined;
    for (const std::string& k : server.Kept()) joined += k;
    EXPECT_EQ(all, joined);
    EXPECT_EQ(0, server.m_oversized);
    // `server` is a local, so the accepted transport that points to it is released on the network
    // thread before the test returns.
    m_conn.Clear();
    return 0;
  });
  close(fd);
}

TEST_F(RealTest, KeptBlocksOutliveLaterReadsOverUdp) {
  CKeepingSink server, client;
  server.m_echo = true;
  m_conn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&server); };
  unsigned short port = Listen(CYM_CONNECTION_UDP);
  CConnectSink connected;
  RunOn(m_net, [&] {
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_UDP, m_connector);
    return m_connector->AsycConnect(&connected, Loopback(port));
  });
  ASSERT_TRUE(WaitUntil([&] { return connected.Count() == 1; }));
  ASSERT_EQ(0, connected.At(0).result);
  RunOn(m_net, [&] {
    m_transport = connected.At(0).transport;
    connected.Clear();
    return m_transport->OpenWithSink(&client);
  });
  std::vector<std::string> sent;
  for (unsigned i = 0; i < 4; ++i) {
    // The sizes are 900, 700, 500 and 300. If the kept blocks shared the receive area, a shorter
    // later datagram would spoil the start of a longer earlier one, and the comparison below would
    // show it.
    sent.push_back(Pattern(900 - i * 200, i + 7));
    RunOn(m_net, [&] { return Send(m_transport.Get(), sent.back()); });
    // The echo came back: both ends read it before the next is sent.
    ASSERT_TRUE(WaitUntil([&] { return client.m_receives.load() == static_cast<int>(i + 1); }));
  }
  RunOn(m_net, [&] {
    EXPECT_EQ(sent, server.Kept());  // the acceptor's reads
    EXPECT_EQ(sent, client.Kept());  // the connector's reads
    EXPECT_EQ(0, server.m_oversized + client.m_oversized);
    // Both sinks are locals, so the client transport is closed and released and the acceptor
    // stopped while they still exist. The accepted transport stays in m_conn until the network
    // thread has settled, so that its disconnect still finds its sink, and is released after that.
    m_transport->Disconnect(0);
    m_transport.Reset();
    m_acceptor->StopListen(0);
    return 0;
  });
  SettleNetwork(m_net);
  RunOn(m_net, [&] {
    m_conn.Clear();
    return 0;
  });
}

}  // namespace
