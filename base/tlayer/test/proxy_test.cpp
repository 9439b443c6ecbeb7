// Thread proxies: objects made on a non-network framework thread, callbacks
// back on that thread, nothing after a stop or a release.
#include <thread>

#include "tlayer_test_util.h"

using namespace tlt;
using zolm_test::PumpUntil;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// Drives the proxy objects from the main thread or a task thread while the real sockets live on
// the network thread, and checks where, when and how often callbacks arrive. The helpers make a
// listening acceptor or a connected transport, with raw sockets as the far end. Callbacks for the
// main thread run when a test pumps it, so a test can let the network thread work, leave the
// resulting events queued, stop or release an object, and only then drain the queue. Sinks are
// local to each test and count what reaches them.
class ProxyTest : public tlt::ProxyFixture {
 protected:
  // A proxy acceptor on the main thread; returns its port.
  unsigned short Listen(CYMAutoPtr<IYMAcceptor>& acceptor, CConnectSink& sink,
                        unsigned long type = CYM_CONNECTION_TCP) {
    // The port is reserved by a bound socket. For TCP that reservation stays in place while the
    // acceptor starts on the same port; for UDP it has to be given up first, just before the
    // acceptor binds.
    zolm_test::LoopbackPort held(type == CYM_CONNECTION_UDP);
    const unsigned short port = held.Port();
    if (type == CYM_CONNECTION_UDP) held.Free();
    EXPECT_EQ(0, CYMConnectionManager::Instance()->CreateConnectionServer(type, acceptor));
    EXPECT_EQ(0, acceptor->StartListen(&sink, Loopback(port)));
    return port;
  }
  // A proxy transport connected to a raw listener; returns the raw peer.
  int Connected(CYMAutoPtr<IYMTransport>& transport, CDataSink& data, int rcvbuf = 0) {
    // RawListen fills in the port. A small `rcvbuf` limits what the kernel takes on the far end,
    // so a large send cannot simply vanish into socket buffers.
    unsigned short port = 0;
    int lfd = RawListen(port, 16, rcvbuf);
    CConnectSink conn;
    CYMAutoPtr<IYMConnector> connector;
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, connector);
    connector->AsycConnect(&conn, Loopback(port));
    // The result is delivered on this thread, so it must be pumped here. The raw accept can come
    // afterwards, because the kernel completes the handshake from the listener's backlog without
    // it.
    EXPECT_TRUE(PumpUntil([&] { return conn.Count() == 1; }));
    int peer = accept(lfd, nullptr, nullptr);
    close(lfd);
    // On failure the caller gets -1 and `transport` stays as it was, so callers check the returned
    // peer before they touch the transport.
    if (conn.Count() != 1 || conn.At(0).result != 0) return -1;
    transport = conn.At(0).transport;
    EXPECT_EQ(0, transport->OpenWithSink(&data));
    return peer;
  }
};

// ----------------------------------------------------------------- echo

struct EchoCase {
  unsigned long type;
  bool onTaskThread;
};

// GoogleTest finds this overload by argument lookup and prints the case in words in failure
// messages, instead of dumping the bytes of the struct.
void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << (c.type == CYM_CONNECTION_TCP ? "TCP" : "UDP") << (c.onTaskThread ? " on a task thread" : " on the main thread");
}

class ProxyEchoTest : public ProxyTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(ProxyEchoTest, EchoWithCallbacksOnTheUserThread) {
  const bool udp = GetParam().type == CYM_CONNECTION_UDP;
  CYMThread* user = m_main;
  if (GetParam().onTaskThread) {
    ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(user));
  }
  // Runs a step on the user thread and returns its result. The proxies take the creating thread as
  // the one to call back, so creation, use and release in this test all go through here.
  auto Do = [&](std::function<int()> fn) { return user == m_main ? fn() : RunOn(user, fn); };
  // The main thread has to pump its own queue while it waits. A task thread runs its queue itself,
  // so there the main thread needs only to poll the condition.
  auto Wait = [&](std::function<bool()> cond) {
    return user == m_main ? PumpUntil(cond, 10000) : WaitUntil(cond, 10000);
  };

  CConnectSink serverConn, clientConn;
  CDataSink serverData, clientData;
  serverData.m_echo = true;
  // The sink is attached inside the indication, so the accepted side is ready to echo before the
  // client sends its first message.
  serverConn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&serverData); };
  CYMAutoPtr<IYMAcceptor> acceptor;
  CYMAutoPtr<IYMConnector> connector;
  CYMAutoPtr<IYMTransport> client;
  zolm_test::LoopbackPort held(udp);
  const unsigned short port = held.Port();
  if (udp) held.Free();
  ASSERT_EQ(0, Do([&] {
    CYMConnectionManager::Instance()->CreateConnectionServer(GetParam().type, acceptor);
    CYMConnectionManager::Instance()->CreateConnectionClient(GetParam().type, connector);
    // The user thread is not the network thread, so the manager must hand out proxies here.
    // Without this check the rest could pass with real objects and prove nothing about them.
    EXPECT_NE(nullptr, dynamic_cast<CYMAcceptorThreadProxy*>(acceptor.Get()));
    EXPECT_NE(nullptr, dynamic_cast<CYMConnectorThreadProxy*>(connector.Get()));
    int rv = acceptor->StartListen(&serverConn, Loopback(port));
    if (rv == 0) connector->AsycConnect(&clientConn, Loopback(port));
    return rv;
  }));
  ASSERT_TRUE(Wait([&] { return clientConn.Count() == 1; }));
  ASSERT_EQ(0, clientConn.At(0).result);
  EXPECT_EQ(user, clientConn.At(0).thread);

  // TCP: a large message and small ones, in order; UDP: datagrams kept whole.
  std::vector<std::string> messages;
  // TCP carries 3 << 20 = 3145728 bytes and then 20 messages of 100, in total 3147728; UDP carries
  // 20 datagrams of 1200, in total 24000. The second argument of Pattern changes with each
  // message, so swapped messages would show in the comparison.
  if (!udp) messages.push_back(Pattern(3 << 20, 7));
  for (int i = 0; i < 20; ++i) messages.push_back(Pattern(udp ? 1200 : 100, i + 1));
  std::string all;
  for (auto& m : messages) all += m;
  Do([&] {
    client = clientConn.At(0).transport;
    client->OpenWithSink(&clientData);
    QWORD type = 0;
    CYMInetAddr local, peer;
    EXPECT_EQ(0, client->GetOption(CYM_OPT_TRANSPORT_TRAN_TYPE, &type));
    EXPECT_EQ(GetParam().type, type);
    client->GetOption(CYM_OPT_TRANSPORT_LOCAL_ADDR, &local);
    client->GetOption(CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
    EXPECT_NE(0, local.GetPort());
    EXPECT_EQ(Loopback(port), peer);
    for (auto& m : messages) {
      CYMTransportParameter p;
      EXPECT_EQ(0, Send(client.Get(), m, &p));
      // The proxy reports the whole message as sent even for the 3 MiB one. A caller on the user
      // thread therefore has no remainder to send again.
      EXPECT_EQ(m.size(), p.m_qwSent);
    }
    return 0;
  });
  ASSERT_TRUE(Wait([&] { return clientData.m_received.load() == all.size(); }));
  EXPECT_TRUE(clientData.Data() == all);
  if (udp) {
    // Comparing the vectors and not just the joined bytes proves that no datagram was merged,
    // split or reordered on its way through two thread changes in each direction.
    EXPECT_EQ(messages, clientData.Datagrams());
    EXPECT_EQ(1, serverConn.Count());  // one remote address, one indication
  }
  EXPECT_TRUE(clientData.AllOn(user));
  EXPECT_TRUE(serverData.AllOn(user));
  EXPECT_EQ(user, serverConn.At(0).thread);

  // Transports, acceptor and connector are let go on the user thread while the sinks still exist.
  // Clearing the two connect sinks matters too, since they hold references to the transports they
  // were given.
  Do([&] {
    client.Reset();
    serverConn.Clear();
    clientConn.Clear();
    acceptor->StopListen(0);
    acceptor.Reset();
    connector.Reset();
    return 0;
  });
  if (user != m_main) {
    // The network thread finishes its part of the release first, then an empty call goes through
    // the user thread's queue, so that events already waiting there are run before the thread is
    // destroyed.
    SettleNetwork(m_net);
    RunOn(user, [] { return 0; });
    CYMThreadManager::Instance()->DestroyThread(user);
  } else {
    Drain();
  }
}

INSTANTIATE_TEST_SUITE_P(Carriers, ProxyEchoTest,
                         ::testing::Values(EchoCase{CYM_CONNECTION_TCP, false}, EchoCase{CYM_CONNECTION_TCP, true},
                                           EchoCase{CYM_CONNECTION_UDP, false}, EchoCase{CYM_CONNECTION_UDP, true}),
                         [](const ::testing::TestParamInfo<EchoCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, so the text from PrintTo, which has spaces, cannot serve.
                           // The results are names such as TcpOnTaskThread.
                           return std::string(info.param.type == CYM_CONNECTION_TCP ? "Tcp" : "Udp") +
                                  (info.param.onTaskThread ? "OnTaskThread" : "OnMainThread");
                         });

// -------------------------------------------------------- the manager

TEST_F(ProxyTest, ManagerPicksProxiesAndRefusesWhatItCannotServe) {
  EXPECT_EQ(0, CYMConnectionManager::Instance()->Init());
  EXPECT_EQ(CYM_THREAD_NETWORK, m_net->GetThreadType());
  EXPECT_EQ(IYMReactor::REACTOR_EPOLL_LEVEL, CYMConnectionManager::Instance()->GetReactorType());

  CYMAutoPtr<IYMAcceptor> acceptor;
  EXPECT_EQ(0, CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, acceptor));
  auto* proxy = dynamic_cast<CYMAcceptorThreadProxy*>(acceptor.Get());
  ASSERT_NE(nullptr, proxy);
  EXPECT_EQ(1u, proxy->GetReference());  // the holder has the only reference

  // The carriers are 1 (TCP) and 2 (UDP), so 0 and 3 lie just outside the range. `acceptor` still
  // holds the proxy made above when the first bad call comes, so the check also proves that a
  // refused call empties the out parameter.
  for (unsigned long bad : {0ul, 3ul}) {
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMConnectionManager::Instance()->CreateConnectionServer(bad, acceptor));
    EXPECT_FALSE(acceptor);
  }
  CYMAutoPtr<IYMConnector> connector;
  EXPECT_EQ(CYM_ERROR_FAILURE,
            CYMConnectionManager::Instance()->CreateConnectionClientWithThread(CYM_CONNECTION_TCP, connector, nullptr));
  // A thread the framework does not know cannot receive callbacks.
  int foreign = 0;
  std::thread([&] {
    IYMConnector* c = nullptr;
    foreign = CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, c);
  }).join();
  EXPECT_EQ(CYM_ERROR_FAILURE, foreign);
  CYMAutoPtr<IYMUDPTransport> udp;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMConnectionManager::Instance()->CreateUDPTransport(nullptr, udp));
}

// Checked in a process of its own: earlier tests of this one have started
// the network thread.
TEST(ProxyNoInitTest, NothingIsMadeBeforeTheNetworkThreadRuns) {
  // In the "threadsafe" style GoogleTest starts the test program afresh for the child and runs
  // only this test in it, so the child does not inherit a network thread from earlier cases.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is 0 only when the call failed, left the pointer null and did not start a
  // network thread as a side effect. The line on stderr is matched as well and shows which of the
  // three went wrong. `_exit` leaves without running static destructors.
  EXPECT_EXIT(
      {
        CYMThreadManager::Instance()->Init();
        IYMAcceptor* acceptor = nullptr;
        const int rv = CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, acceptor);
        const bool none = CYMConnectionManager::Instance()->GetNetworkThread() == nullptr;
        fprintf(stderr, "rv=%s acceptor=%p network thread %s\n", CYMResultToString(rv), static_cast<void*>(acceptor),
                none ? "none" : "made");
        _exit(rv == CYM_ERROR_FAILURE && !acceptor && none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "rv=CYM_ERROR_FAILURE acceptor=.* network thread none");
}

// Three threads take part: the acceptor's socket lives on `other`, the callbacks come to the main
// thread, and the default network thread is not named at all. Giving up the acceptor and the
// transport must still close the socket over on `other`, which the raw client sees.
TEST_F(ProxyTest, ObjectsForAnotherReactorThreadLiveThere) {
  CYMThread* other = nullptr;
  ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(other));
  CYMAutoPtr<IYMAcceptor> acceptor;
  ASSERT_EQ(0, CYMConnectionManager::Instance()->CreateConnectionServerWithThread(CYM_CONNECTION_TCP, acceptor,
                                                                                    other));
  CConnectSink conn;
  CDataSink data;
  conn.m_onIndication = [&](long, IYMTransport* t) { t->OpenWithSink(&data); };
  zolm_test::LoopbackPort held;
  const unsigned short port = held.Port();
  ASSERT_EQ(0, acceptor->StartListen(&conn, Loopback(port)));
  int fd = RawConnect(port);
  send(fd, "ping", 4, 0);
  ASSERT_TRUE(PumpUntil([&] { return data.m_received.load() == 4; }));
  EXPECT_EQ(m_main, conn.At(0).thread);
  EXPECT_TRUE(data.AllOn(m_main));
  conn.Clear();
  acceptor.Reset();
  EXPECT_TRUE(RawSeesClose(fd));
  close(fd);
  // The empty call makes a round trip through the queue of `other`, so clean-up already posted
  // there runs before that thread is destroyed.
  RunOn(other, [] { return 0; });
  CYMThreadManager::Instance()->DestroyThread(other);
}

// ------------------------------------------------------ listen, connect

TEST_F(ProxyTest, ListenResultsComeBackFromTheNetworkThread) {
  // StartListen gives its result as a return value although the bind happens on another thread, so
  // nothing is pumped here. Each error has its own cause: already listening, port taken by another
  // acceptor, and no sink.
  CConnectSink sink;
  CYMAutoPtr<IYMAcceptor> first, second;
  unsigned short port = Listen(first, sink);
  CYMConnectionManager::Instance()->CreateConnectionServer(CYM_CONNECTION_TCP, second);
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, first->StartListen(&sink, Loopback(port)));
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, second->StartListen(&sink, Loopback(port)));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, second->StartListen(nullptr, Loopback(port)));
  // StopListen waits: the port can be taken at once.
  EXPECT_EQ(0, first->StopListen(0));
  // This also shows that the two failed starts left `second` unstarted and usable; otherwise it
  // would answer CYM_ERROR_ALREADY_INITIALIZED.
  EXPECT_EQ(0, second->StartListen(&sink, Loopback(port)));
  second->StopListen(0);
}

TEST_F(ProxyTest, ConnectFailuresArriveOnTheUserThread) {
  // A connect to a listener with a full backlog is neither completed nor refused, so only the
  // connector's own time-out can end it.
  CFullBacklogListener busy;
  ASSERT_TRUE(busy.Ok());
  struct Case {
    const char* name;
    unsigned long type;
    CYMInetAddr peer;
    long expected;
  };
  zolm_test::LoopbackPort closed;  // bound, never listening: connects are refused
  const Case cases[] = {
      {"closed port", CYM_CONNECTION_TCP, Loopback(closed.Port()), CYM_ERROR_NETWORK_CONNECT_ERROR},
      {"full backlog", CYM_CONNECTION_TCP, busy.Addr(), CYM_ERROR_NETWORK_CONNECT_TIMEOUT},
      {"unknown carrier", 3, busy.Addr(), CYM_ERROR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy is built directly because the manager refuses carrier 3 at creation. This way the
    // bad carrier is met only during the connect, and must be reported through the sink like the
    // network errors.
    CYMAutoPtr<IYMConnector> connector(
        new CYMConnectorThreadProxy(CYMConnectionManager::Instance(), c.type, m_net, m_main));
    CConnectSink sink;
    CYMTimeValue timeout(0, 300000);
    connector->AsycConnect(&sink, c.peer, &timeout);
    // Nothing may be reported from inside AsycConnect. After the one indication, a further drain
    // checks that no second report follows, for example from the time-out.
    EXPECT_EQ(0, sink.Count());
    ASSERT_TRUE(PumpUntil([&] { return sink.Count() == 1; }, 10000));
    EXPECT_EQ(c.expected, sink.At(0).result);
    EXPECT_EQ(nullptr, sink.At(0).transport.Get());
    EXPECT_EQ(m_main, sink.At(0).thread);
    Drain();
    EXPECT_EQ(1, sink.Count());
  }
}

// ------------------------------------------------------------ transport

TEST_F(ProxyTest, StreamSendIsTakenWholeAndDisconnectSendsTheRestFirst) {
  CYMAutoPtr<IYMTransport> transport;
  CDataSink data;
  int peer = Connected(transport, data, 65536);
  ASSERT_GE(peer, 0);
  // The message is 8 << 20 = 8388608 bytes against a peer that asked for a 65536-byte receive
  // buffer, so most of it is still waiting in the process when SendData returns.
  const std::string msg = Pattern(8 << 20, 3);
  std::string got;
  bool closed = false;
  std::thread reader([&] {
    got = RawReadN(peer, msg.size());
    closed = RawSeesClose(peer);
  });
  CYMMessageBlock block(msg.size(), msg.data(), 0, msg.size());
  CYMTransportParameter p;
  EXPECT_EQ(0, transport->SendData(block, &p));
  EXPECT_EQ(0u, block.GetChainedLength());
  EXPECT_EQ(msg.size(), p.m_qwSent);
  // Disconnect comes while most of the message is unsent. The proxy refuses new data from here on
  // but still has to write out what it took, and close the socket only after that. Releasing the
  // proxy straight away must not cut this short.
  EXPECT_EQ(0, transport->Disconnect(0));
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Send(transport.Get(), "more"));
  transport.Reset();
  std::atomic<bool> done{false};
  // The main thread cannot join the reader itself, because it has to keep pumping meanwhile. This
  // second thread does the join and raises `done`; `got` and `closed` are read only after both
  // joins.
  std::thread waiter([&] {
    reader.join();
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 30000));
  waiter.join();
  EXPECT_TRUE(got == msg);
  EXPECT_TRUE(closed);
  EXPECT_EQ(0, data.m_receives.load() + data.m_disconnects.load() + data.m_sends.load());
  close(peer);
}

TEST_F(ProxyTest, OptionsOfATransportProxy) {
  CYMAutoPtr<IYMTransport> transport;
  CDataSink data;
  int peer = Connected(transport, data);
  ASSERT_GE(peer, 0);
  sockaddr_in mine = {}, theirs = {};
  socklen_t len = sizeof(mine);
  // The two ends mirror each other: the raw peer's own address is the transport's remote one, and
  // the raw peer's remote address is the transport's local one. Hence the crossed comparisons
  // below.
  getsockname(peer, reinterpret_cast<sockaddr*>(&mine), &len);
  len = sizeof(theirs);
  getpeername(peer, reinterpret_cast<sockaddr*>(&theirs), &len);
  CYMInetAddr local, remote;
  EXPECT_EQ(0, transport->GetOption(CYM_OPT_TRANSPORT_LOCAL_ADDR, &local));
  EXPECT_EQ(0, transport->GetOption(CYM_OPT_TRANSPORT_PEER_ADDR, &remote));
  EXPECT_EQ(ntohs(theirs.sin_port), local.GetPort());
  EXPECT_EQ(ntohs(mine.sin_port), remote.GetPort());
  QWORD type = 0, size = 131072;
  EXPECT_EQ(0, transport->GetOption(CYM_OPT_TRANSPORT_TRAN_TYPE, &type));
  EXPECT_EQ(1u, type);
  DWORD alive = 0;
  EXPECT_EQ(0, transport->GetOption(CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive));
  EXPECT_EQ(1u, alive);
  EXPECT_EQ(0, transport->SetOption(CYM_OPT_TRANSPORT_RCV_BUF_LEN, &size));
  size = 0;
  // Linux reports twice the size that was given for SO_RCVBUF. The option must still read back the
  // 131072 that was set; clearing `size` first proves that the call wrote it.
  EXPECT_EQ(0, transport->GetOption(CYM_OPT_TRANSPORT_RCV_BUF_LEN, &size));
  EXPECT_EQ(131072u, size);
  EXPECT_GE(transport->GetTransportHandle(), 0);
  int32_t handle = 0;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, transport->GetOption(108, &handle));
  transport->Disconnect(0);
  // The call fails and yet writes its answer: `alive` was 1 from the query above and must now be
  // 0, so a caller that looks only at the value is also told the truth.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, transport->GetOption(CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive));
  EXPECT_EQ(0u, alive);
  EXPECT_EQ(-1, transport->GetTransportHandle());
  close(peer);
}

TEST_F(ProxyTest, PeerCloseGivesOneDisconnectOnTheUserThread) {
  CYMAutoPtr<IYMTransport> transport;
  CDataSink data;
  int peer = Connected(transport, data);
  ASSERT_GE(peer, 0);
  send(peer, "last words", 10, 0);
  close(peer);
  ASSERT_TRUE(PumpUntil([&] { return data.m_disconnects.load() == 1; }));
  EXPECT_EQ("last words", data.Data());
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, data.m_reason.load());
  EXPECT_TRUE(data.AllOn(m_main));
  // Disconnecting after the peer's close still succeeds, and it must not produce a second
  // OnDisconnect.
  EXPECT_EQ(0, transport->Disconnect(0));
  Drain();
  EXPECT_EQ(1, data.m_disconnects.load());
}

TEST_F(ProxyTest, DataBeforeOpenWithSinkFollowsItInOrder) {
  CConnectSink conn;
  CYMAutoPtr<IYMAcceptor> acceptor;
  unsigned short port = Listen(acceptor, conn);
  int fd = RawConnect(port);
  ASSERT_TRUE(PumpUntil([&] { return conn.Count() == 1; }));
  // The bytes go out in two sends with a drain between them, so they arrive as separate events,
  // and the close follows. All of it is kept until a sink is set and then replayed in order, with
  // the disconnect last.
  send(fd, "hello ", 6, 0);
  Drain();
  send(fd, "world", 5, 0);
  close(fd);
  Drain();  // everything has reached the main thread, with no sink to take it
  CDataSink data;
  IYMTransport* t = conn.At(0).transport.Get();
  EXPECT_EQ(0, t->OpenWithSink(&data));
  EXPECT_EQ(0, data.m_receives.load());  // not inside the call
  ASSERT_TRUE(PumpUntil([&] { return data.m_disconnects.load() == 1; }));
  EXPECT_EQ("hello world", data.Data());
}

// ------------------------------------------ nothing after stop or release

// Each case leaves an event on its way to the main thread, then stops or
// releases before the main thread runs it.
TEST_F(ProxyTest, NothingAfterStopListenOrAcceptorRelease) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "StopListen");
    CConnectSink conn;
    CYMAutoPtr<IYMAcceptor> acceptor;
    unsigned short port = Listen(acceptor, conn);
    int fd = RawConnect(port);
    SettleNetwork(m_net);  // accepted; the indication is queued for the main thread
    // The main thread has not been pumped since the connect, so the indication is still in its
    // queue at this moment. Stopping or releasing must make that queued event harmless, and must
    // also close the transport it carries, which the raw client sees.
    if (release) acceptor.Reset(); else EXPECT_EQ(0, acceptor->StopListen(0));
    Drain();
    EXPECT_EQ(0, conn.Count());
    EXPECT_TRUE(RawSeesClose(fd));  // the late transport was disconnected
    close(fd);
  }
}

TEST_F(ProxyTest, NothingAfterTransportDisconnectOrRelease) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "Disconnect");
    CYMAutoPtr<IYMTransport> transport;
    CDataSink data;
    int peer = Connected(transport, data);
    ASSERT_GE(peer, 0);
    send(peer, "x", 1, 0);
    close(peer);  // data and the close are both on their way
    SettleNetwork(m_net);
    if (release) transport.Reset(); else EXPECT_EQ(0, transport->Disconnect(0));
    Drain();
    EXPECT_EQ(0, data.m_receives.load() + data.m_disconnects.load());
  }
}

TEST_F(ProxyTest, NothingAfterCancelConnectOrConnectorRelease) {
  // A connect that succeeded on the network thread, stopped before the
  // indication reaches the main thread.
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "CancelConnect");
    unsigned short port = 0;
    int lfd = RawListen(port);
    CConnectSink conn;
    CYMAutoPtr<IYMConnector> connector;
    CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, connector);
    connector->AsycConnect(&conn, Loopback(port));
    // The raw accept returns once the connection stands, and settling the network thread lets the
    // connector notice its success. The indication is then queued but not yet run, which is the
    // moment this case needs.
    int peer = accept(lfd, nullptr, nullptr);
    SettleNetwork(m_net);
    if (release) connector.Reset(); else EXPECT_EQ(0, connector->CancelConnect());
    Drain();
    EXPECT_EQ(0, conn.Count());
    EXPECT_TRUE(RawSeesClose(peer));
    close(peer);
    close(lfd);
  }
  // Pending connects: the cancelled ones stay silent past their time-out,
  // which a longer-waiting witness shows.
  CFullBacklogListener busy;
  ASSERT_TRUE(busy.Ok());
  CConnectSink cancelled, released, witness;
  CYMAutoPtr<IYMConnector> a, b, w;
  CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, a);
  CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, b);
  CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, w);
  // The witness waits 400000 against 200000 for the other two, on the same busy listener. Once it
  // has reported, the others would have reported as well if cancelling or releasing had not
  // silenced them.
  CYMTimeValue shortWait(0, 200000), longerWait(0, 400000);
  a->AsycConnect(&cancelled, busy.Addr(), &shortWait);
  b->AsycConnect(&released, busy.Addr(), &shortWait);
  w->AsycConnect(&witness, busy.Addr(), &longerWait);
  a->CancelConnect();
  b.Reset();
  ASSERT_TRUE(PumpUntil([&] { return witness.Count() == 1; }, 10000));
  Drain();
  EXPECT_EQ(0, cancelled.Count());
  EXPECT_EQ(0, released.Count());
  // A new connect on the cancelled proxy reports only its own outcome.
  zolm_test::LoopbackPort closed;
  // The port is closed, so the expected result is a refused connect. A late time-out left over
  // from the cancelled attempt would show up here as the wrong error.
  a->AsycConnect(&cancelled, Loopback(closed.Port()), &shortWait);
  ASSERT_TRUE(PumpUntil([&] { return cancelled.Count() == 1; }));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_ERROR, cancelled.At(0).result);
}

TEST_F(ProxyTest, ReleaseInsideOnReceiveEndsTheCallbacks) {
  CConnectSink conn;
  CYMAutoPtr<IYMAcceptor> acceptor;
  unsigned short port = Listen(acceptor, conn);
  CDataSink data;
  CYMAutoPtr<IYMTransport> held;
  conn.m_onIndication = [&](long, IYMTransport* t) {
    held = t;
    t->OpenWithSink(&data);
  };
  // The last reference goes away while the transport is still inside its own callback. The object
  // must outlive that call, then close the socket and deliver nothing more, neither the second
  // byte nor a disconnect.
  data.m_onReceive = [&](IYMTransport*) { held.Reset(); };
  int fd = RawConnect(port);
  ASSERT_TRUE(PumpUntil([&] { return conn.Count() == 1; }));
  conn.Clear();  // `held` is the only reference now
  send(fd, "a", 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return data.m_receives.load() == 1; }));
  // The transport may already have closed its end. MSG_NOSIGNAL turns a write to a broken
  // connection into an error return, where SIGPIPE would end the test program.
  send(fd, "b", 1, MSG_NOSIGNAL);
  EXPECT_TRUE(RawSeesClose(fd));
  Drain();
  EXPECT_EQ(1, data.m_receives.load());
  EXPECT_EQ(0, data.m_disconnects.load());
  close(fd);
}

}  // namespace
