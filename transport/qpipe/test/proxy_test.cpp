// Thread proxies: real objects on the network thread, callbacks on the
// user thread (the test's main thread), and a second process.
#include <sys/stat.h>

#include "qpipe_test_util.h"

using namespace qpipe_test;

namespace {

// Echoes every byte back on the transport it came from; real objects on the
// network thread of its process.
class CEchoSink : public IYMIPCTransportSink, public IYMIPCAcceptorConnectorSink {
 public:
  // Bytes still unsent when the sink goes are owned by it through a raw pointer, so the chain is
  // destroyed here.
  ~CEchoSink() override {
    if (m_pPending) m_pPending->DestroyChained();
  }
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId*) override {
    // A failed indication returns before anything is stored, so m_pTransport stays null and Flush
    // has nothing to send on.
    if (result != CYM_OK) return;
    // The reference is taken before the transport is opened: an accepted transport that nobody
    // holds goes away as soon as the indication returns.
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  // Keeps a duplicate because the bytes may have to outlive this callback, and appends it behind
  // older unsent bytes so that the echo keeps the stream's order.
  void OnReceive(CYMMessageBlock& data, IYMIPCTransport*, CYMIPCTransportParameter*) override {
    m_qwReceived += data.GetChainedLength();
    CYMMessageBlock* copy = data.DuplicateChained();
    if (m_pPending)
      m_pPending->Append(copy);
    else
      m_pPending = copy;
    Flush();
  }
  // A transport that refused part of a send calls OnSend later; the rest of the chain goes out
  // from here.
  void OnSend(IYMIPCTransport*, CYMIPCTransportParameter*) override { Flush(); }
  void OnDisconnect(long reason, IYMIPCTransport*) override {
    // The reason is stored before the flag, so the thread that sees m_bDone set also reads the
    // final reason.
    m_lReason = reason;
    m_bDone = true;
  }
  // The result of SendData can be ignored: what the transport took is gone from the chain, and the
  // rest stays in m_pPending for the next OnSend or OnReceive. ReclaimGarbage gives the new head,
  // which may be null, and then the next OnReceive starts a fresh chain.
  void Flush() {
    if (!m_pPending || !m_pTransport) return;
    m_pTransport->SendData(*m_pPending);
    m_pPending = m_pPending->ReclaimGarbage();
  }

  CYMAutoPtr<IYMIPCTransport> m_pTransport;
  // Owned chain of bytes received but not yet sent, null when there are none. While the transport
  // is open it is used on the network thread alone, so it has no lock.
  CYMMessageBlock* m_pPending = nullptr;
  // Atomic, like the reason below, because the network thread writes it while the main thread
  // polls it.
  std::atomic<bool> m_bDone{false};
  std::atomic<long> m_lReason{0};
  QWORD m_qwReceived = 0;
};

// Child process body: listens on `path` with an echo sink until the peer
// leaves, and makes `ready` once it listens (the socket file appears
// before that); 0 when the peer's loss was reported as 20001.
int RunEchoServer(const std::string& path, const std::string& ready) {
  CYMThread* net = StartNetworkThread();
  // Each way to fail has its own exit code, which the parent sees through CChild::Wait: 2 no
  // network thread, 3 not listening, 4 the peer did not leave within 20 seconds, 5 a different
  // reason for the loss.
  if (!net) return 2;
  CEchoSink echo;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  // Created on the network thread, so the manager gives the real acceptor and not a proxy.
  int rv = zolm_test::RunOn(net, [&] {
    // A failed creation is returned at once, so StartListen is not called through an empty
    // pointer.
    int r = CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut());
    return r ? r : acceptor->StartListen(&echo, CYMIPCAddr(path.c_str()));
  });
  if (rv != CYM_OK) return 3;
  zolm_test::WriteFile(ready, "");
  bool done = zolm_test::WaitUntil([&] { return echo.m_bDone.load(); }, 20000);
  // The real objects are released on the thread they work on, and before echo, their sink, goes
  // out of scope.
  zolm_test::RunOn(net, [&] {
    echo.m_pTransport.Reset();
    acceptor.Reset();
    return 0;
  });
  if (!done) return 4;
  return echo.m_lReason == CYM_ERROR_NETWORK_SOCKET_ERROR ? 0 : 5;
}

// False for any failure of stat, not just for a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

class ProxyTest : public CNetworkTest {
 protected:
  std::string Path(const char* name) const { return m_Dir.path() + "/" + name; }

  // A real acceptor on the network thread recording into `server`.
  void ListenReal(const std::string& path, CRecorder& server, CYMAutoPtr<IYMIPCAcceptor>& acceptor) {
    // The assertion macros need a function returning void, so what the helper makes comes back
    // through its reference parameters.
    ASSERT_EQ(CYM_OK, Net([&] {
      CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut());
      return acceptor->StartListen(&server, CYMIPCAddr(path.c_str()));
    }));
  }
  // A connector proxy of the main thread connected to `path`.
  void ConnectProxy(const std::string& path, CRecorder& client, CYMAutoPtr<IYMIPCConnector>& connector) {
    ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connector.ParaOut()));
    // Proves that the main thread got a proxy; with a real connector the tests built on this
    // helper would check the wrong class.
    ASSERT_NE(nullptr, dynamic_cast<CYMIPCConnectorThreadProxy*>(connector.Get()));
    connector->AsycConnect(&client, CYMIPCAddr(path.c_str()));
    // The indication is an event queued for this thread, so the wait has to pump; a plain sleep
    // would leave it undelivered.
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.m_Results.empty(); }));
    ASSERT_EQ(std::vector<long>{CYM_OK}, client.m_Results);
  }
  // For recorders fed by real objects: their transports must be let go on the network thread. The
  // data and counts in the recorder stay readable.
  void ReleaseOnNetwork(CRecorder& r, CYMAutoPtr<IYMIPCAcceptor>& a) {
    Net([&] {
      r.Reset();
      a.Reset();
      return 0;
    });
  }
  // The user thread has callbacks queued.
  bool UserEventsQueued() {
    // Waits without pumping, so the events it finds are still undelivered when it returns. Callers
    // use that gap to stop, disconnect or release before the callback runs.
    return zolm_test::WaitUntil([] {
      return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->GetEventQueue()->GetPendingNum() > 0;
    });
  }

  // The framework makes a new fixture object for each test, so short names such as "a" do not
  // clash between tests.
  zolm_test::TempDir m_Dir;
};

// Its base does not start the network thread in SetUp; a test forks its child first and then calls
// Start() itself.
class ProxyTwoProcessTest : public CTwoProcessTest {
 protected:
  zolm_test::TempDir m_Dir;
};

TEST_F(ProxyTwoProcessTest, EchoWithAnotherProcessThroughProxies) {
  // When this returns true the body has nothing to do in this process; the fixture's TearDown
  // makes the same check.
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string path = m_Dir.path() + "/echo";
  const std::string ready = m_Dir.path() + "/listening";
  // Forked before Start(), while there is no network thread to lose. Both paths are built earlier,
  // so parent and child agree on them.
  CChild child([&] { return RunEchoServer(path, ready); });
  Start();
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Exists(ready); }, 20000));

  CRecorder client;
  client.ExpectThread(pthread_self());
  CYMAutoPtr<IYMIPCConnector> connector;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connector.ParaOut()));
  // Brackets the call: an indication that arrives while the flag is set makes the recorder raise
  // m_bCalledInside.
  client.m_bInsideCall = true;
  connector->AsycConnect(&client, CYMIPCAddr(path.c_str()));
  client.m_bInsideCall = false;
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.m_Results.empty(); }));
  ASSERT_EQ(std::vector<long>{CYM_OK}, client.m_Results);
  // The origin must be the proxy the user holds, not the real connector behind it. The cast gives
  // both pointers the same base type before they are compared.
  EXPECT_EQ(static_cast<IYMIPCAcceptorConnectorId*>(connector.Get()), client.m_Origins[0]);
  EXPECT_FALSE(client.m_bCalledInside);
  IYMIPCTransport* t = client.T();
  ASSERT_NE(nullptr, t);

  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Sizes grow from 1 byte (i = 0) over 42 (i = 1) to 12260 (i = 299); the + 1 keeps the first
    // from being empty. Starting the pattern at expected.size() makes the bodies one continuous
    // stream, so a lost or swapped piece shows up in the comparison.
    std::string body = Pattern(static_cast<size_t>(i) * 41 % 20000 + 1, expected.size());
    CYMMessageBlock block(body.size(), body.data(), 0, body.size());
    CYMIPCTransportParameter parameter;
    ASSERT_EQ(CYM_OK, t->SendData(block, &parameter));
    // The proxy takes a block whole, unlike the real transport, so the loop needs no retry. It
    // does not pump either: echoes wait in this thread's queue until the loop ends.
    EXPECT_EQ(0u, block.GetChainedLength());
    EXPECT_EQ(body.size(), parameter.m_qwBytes);
    expected += body;
  }
  // Stops at "at least" so that surplus bytes end the wait too and then fail the comparison.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Data.size() >= expected.size(); }, 15000));
  // Compared inside EXPECT_TRUE so that a failure does not print well over a megabyte of pattern.
  EXPECT_TRUE(client.m_Data == expected);
  EXPECT_FALSE(client.m_bWrongThread);
  EXPECT_TRUE(client.m_Disconnects.empty());

  // Closing this end is what the child waits for; it exits with 0 if it was told of a socket
  // error.
  EXPECT_EQ(CYM_OK, t->Disconnect(0));
  EXPECT_EQ(0, child.Wait());
  // The predicate is never true, so this pumps for the full 50 ms and gives a wrong OnDisconnect
  // the chance to show. The side that closes gets none.
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(client.m_Disconnects.empty());
  client.Reset();
  connector.Reset();
}

TEST_F(ProxyTwoProcessTest, PeerProcessDeathGivesOneDisconnect) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string path = m_Dir.path() + "/die";
  // The child connects, sends a little and dies without closing anything.
  CChild child([&] {
    CYMThread* net = StartNetworkThread();
    if (!net) return 2;
    CRecorder rec;
    CYMAutoPtr<IYMIPCConnector> connector;
    // Until the parent listens, connects fail: try again.
    bool connected = zolm_test::WaitUntil([&] {
      // Runs one step of the retry on the network thread and returns 1 once a transport has been
      // recorded, which ends the polling.
      return zolm_test::RunOn(net, [&] {
        if (rec.T()) return 1;
        // True when no attempt is under way. First pass: no connector and 0 results, so one is
        // made and connects. Later, 1 result without a transport means the attempt failed, so it
        // is cleared and tried again; 0 results means it is still pending and the step does
        // nothing.
        if (rec.m_Results.size() == (connector ? 1u : 0u)) {
          rec.m_Results.clear();
          // Made once; later attempts call AsycConnect on the same connector.
          if (!connector) CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connector.ParaOut());
          connector->AsycConnect(&rec, CYMIPCAddr(path.c_str()));
        }
        return 0;
      }) == 1;
    });
    if (!connected) return 3;
    zolm_test::RunOn(net, [&] {
      CYMMessageBlock b(4, "bye!", 0, 4);
      return rec.T()->SendData(b);
    });
    // SIGKILL cannot be caught, so no destructor or exit handler runs and the kernel closes the
    // socket. The return below serves just to give the lambda a result should kill fail.
    kill(getpid(), SIGKILL);
    return 4;
  });
  // Started after the fork. The child may already be trying to connect, which is why it retries.
  Start();
  CRecorder server;
  server.ExpectThread(pthread_self());
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMIPCAddr(path.c_str())));
  // Waiting for the disconnect is enough: the indication opens the transport, and the data has to
  // be delivered ahead of the loss.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !server.m_Disconnects.empty(); }, 10000));
  // Wait reports a child ended by a signal as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, child.Wait());
  // A further 50 ms of pumping, so that a second disconnect would land in the vector compared
  // below.
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_EQ("bye!", server.m_Data);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, server.m_Disconnects);
  EXPECT_FALSE(server.m_bWrongThread);
  server.Reset();
  acceptor.Reset();
}

TEST_F(ProxyTest, StartListenWaitsForTheNetworkThread) {
  CRecorder sink;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));
  ASSERT_NE(nullptr, dynamic_cast<CYMIPCAcceptorThreadProxy*>(acceptor.Get()));
  // The same acceptor fails twice, on the null sink and on the missing directory, and must still
  // be able to listen afterwards.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, acceptor->StartListen(nullptr, CYMIPCAddr(Path("a").c_str())));
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, acceptor->StartListen(&sink, CYMIPCAddr("/nonexistent-zolm-dir/a")));
  EXPECT_EQ(CYM_OK, acceptor->StartListen(&sink, CYMIPCAddr(Path("a").c_str())));
  EXPECT_TRUE(Exists(Path("a")));  // bound before StartListen returned
  // Refused although the path differs: one acceptor listens on one address at a time.
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&sink, CYMIPCAddr(Path("b").c_str())));
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
  // Stopping again is no error.
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));

  // An unknown carrier type is found when the real object is made.
  CYMAutoPtr<IYMIPCAcceptor> odd;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(3, odd.ParaOut()));
  // StartListen waits for the network thread, so the error is its return value. A connector proxy
  // has no such wait and reports the same mistake through its sink.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, odd->StartListen(&sink, CYMIPCAddr(Path("c").c_str())));
}

TEST_F(ProxyTest, ManagerFollowsTheNetworkThreadOfTheMoment) {
  if (zolm_test::RerunInFreshProcess()) return;  // replaces the process's network thread
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  // Made and dropped just so that the manager has already used the first network thread before
  // that one is destroyed.
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));
  acceptor.Reset();
  // Lets work left over from the released proxy finish on both threads while the network thread
  // still exists.
  Settle();
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->DestroyThread(m_pNet));
  // Cleared so that TearDown does not run Settle on a destroyed thread if an assertion ends the
  // test early.
  m_pNet = nullptr;
  // No network thread: a failure, never a proxy bound to the destroyed one.
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));

  // Stored in the fixture, so Net and TearDown use the new thread from here on.
  m_pNet = StartNetworkThread();
  ASSERT_NE(nullptr, m_pNet);
  CRecorder sink;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));
  EXPECT_EQ(CYM_OK, acceptor->StartListen(&sink, CYMIPCAddr(Path("a").c_str())));
  EXPECT_TRUE(Exists(Path("a")));  // bound by the new network thread
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
}

TEST_F(ProxyTest, ConnectorReportsOnceOnTheUserThread) {
  // One row is a carrier type, whether the connect is cancelled, and the exact list of results the
  // sink must see. An empty list means no callback at all.
  struct Case {
    unsigned long type;
    bool cancel;
    std::vector<long> expected;
  } cases[] = {
      {CYM_IPC_TYPE_STREAM, false, {CYM_ERROR_NETWORK_CONNECT_ERROR}},
      {CYM_IPC_TYPE_STREAM, true, {}},
      {3, false, {CYM_ERROR_INVALID_ARG}},
  };
  for (const Case& c : cases) {
    CRecorder rec;
    rec.ExpectThread(pthread_self());
    CYMAutoPtr<IYMIPCConnector> connector;
    ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(c.type, connector.ParaOut()));
    connector->AsycConnect(&rec, CYMIPCAddr(Path("nobody").c_str()));
    // Cancelled before this thread has pumped anything, so a result already queued must be dropped
    // as well.
    if (c.cancel) connector->CancelConnect();
    // With no result expected there is nothing to wait for, so Settle just gives a wrong one time
    // to come. In the other branch it runs after the first result and would bring out a duplicate.
    if (c.expected.empty()) {
      Settle();
    } else {
      ASSERT_TRUE(zolm_test::PumpUntil([&] { return !rec.m_Results.empty(); }));
      Settle();
    }
    EXPECT_EQ(c.expected, rec.m_Results) << c.type << " " << c.cancel;
    EXPECT_FALSE(rec.m_bWrongThread);
  }
}

TEST_F(ProxyTest, LargeSendIsTakenWholeAndArrivesInOrder) {
  CRecorder server, client;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  ListenReal(Path("big"), server, acceptor);
  ConnectProxy(Path("big"), client, connector);
  // 1 MiB, the size that a real transport takes only in parts (see
  // LargeSendIsRefusedInPartsWithOneOnSendEach). The proxy must return CYM_OK, empty the chain and
  // report the full count.
  const size_t kTotal = 1 << 20;
  const std::string data = Pattern(kTotal);
  CYMMessageBlock chain(kTotal, data.data(), 0, kTotal);
  CYMIPCTransportParameter parameter;
  EXPECT_EQ(CYM_OK, client.T()->SendData(chain, &parameter));
  EXPECT_EQ(0u, chain.GetChainedLength());
  EXPECT_EQ(kTotal, parameter.m_qwBytes);
  // The server's recorder is filled on the network thread, so both this wait and the comparison
  // below read it there.
  ASSERT_TRUE(NetWait([&] { return server.m_Data.size() >= kTotal; }, 10000));
  Net([&] {
    EXPECT_TRUE(server.m_Data == data);
    return 0;
  });
  // Nothing was refused, so the proxy owes no run of OnSend calls however many parts the real
  // transport needed.
  EXPECT_LE(client.m_iSends, 1);
  client.Reset();
  ReleaseOnNetwork(server, acceptor);
}

TEST_F(ProxyTest, OptionsOfATransportProxy) {
  CRecorder server, client;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  ListenReal(Path("opt"), server, acceptor);
  ConnectProxy(Path("opt"), client, connector);
  IYMIPCTransport* t = client.T();
  QWORD type = 0;
  EXPECT_EQ(CYM_OK, t->GetOption(CYM_IPC_OPT_TRAN_TYPE, &type));
  EXPECT_EQ(1u, type);
  // The object behind the proxy belongs to the network thread; here its pointer is just compared,
  // not called.
  IYMIPCTransport* real = nullptr;
  EXPECT_EQ(CYM_OK, t->GetOption(CYM_IPC_OPT_REAL_TRANSPORT, &real));
  EXPECT_NE(nullptr, real);
  EXPECT_NE(t, real);
  CYMIPCAddr peer;
  EXPECT_EQ(CYM_OK, t->GetIPCPeerAddr(peer));
  EXPECT_EQ(Path("opt"), peer.GetPath());
  QWORD size = 50000, back = 0;
  EXPECT_EQ(CYM_OK, t->SetOption(CYM_IPC_OPT_SND_BUF_LEN, &size));
  EXPECT_EQ(CYM_OK, t->GetOption(CYM_IPC_OPT_SND_BUF_LEN, &back));
  EXPECT_EQ(size, back);
  // 102 is among the numbers the real transport refuses too, so the proxy must pass that answer
  // on.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, t->GetOption(102, &back));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, t->SetOption(CYM_IPC_OPT_SND_BUF_LEN, nullptr));
  EXPECT_GE(t->GetTransportHandle(), 0);
  t->Disconnect(0);
  // The handle is gone as soon as Disconnect has returned, without any pumping in between.
  EXPECT_EQ(-1, t->GetTransportHandle());
  client.Reset();
  ReleaseOnNetwork(server, acceptor);
}

TEST_F(ProxyTest, NoIndicationAfterStopListen) {
  CRecorder user;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&user, CYMIPCAddr(Path("late").c_str())));
  // A real client connects; its indication waits on the user thread.
  CRecorder client;
  CYMAutoPtr<IYMIPCConnector> connector;
  // This client is a real one whose callbacks run on the network thread. It adds nothing to the
  // main thread's queue, so an event found there comes from the acceptor proxy.
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connector.ParaOut());
    connector->AsycConnect(&client, CYMIPCAddr(Path("late").c_str()));
    return 0;
  });
  ASSERT_TRUE(UserEventsQueued());
  // The indication is already queued at this point; stopping has to cancel it, not just prevent
  // new ones.
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
  // Pumps the main thread while asking the network thread about the client. The client's loss
  // shows that the accepted transport, which no user received, was closed and not leaked.
  ASSERT_TRUE(zolm_test::PumpUntil([&] {
    return Net([&] { return client.m_Disconnects.empty() ? 0 : 1; }) == 1;
  }));
  EXPECT_TRUE(user.m_Results.empty());
  Net([&] {
    client.Reset();
    connector.Reset();
    return 0;
  });
}

TEST_F(ProxyTest, NoCallbackAfterDisconnectOrRelease) {
  CRecorder server;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  ListenReal(Path("quiet"), server, acceptor);
  // The first round disconnects the transport, the second releases it without a Disconnect. Both
  // use one server, so its counts go from 1 to 2.
  for (bool release : {false, true}) {
    // On the heap, so that the second round can delete it while a callback is still queued.
    auto* client = new CRecorder;
    CYMAutoPtr<IYMIPCConnector> connector;
    ConnectProxy(Path("quiet"), *client, connector);
    ASSERT_TRUE(NetWait([&] { return server.m_Transports.size() == (release ? 2u : 1u); }));
    // Data for the user is queued on its thread, not yet delivered.
    Net([&] {
      // The last transport in the list belongs to this round's client.
      CYMMessageBlock b(4, "data", 0, 4);
      return server.m_Transports.back()->SendData(b);
    });
    ASSERT_TRUE(UserEventsQueued());
    if (release) {
      client->Reset();
      delete client;  // a stray callback would touch freed memory
      client = nullptr;
    } else {
      client->T()->Disconnect(0);
    }
    // The server sees the loss, so closing or releasing the proxy has also closed the real
    // transport.
    ASSERT_TRUE(NetWait([&] { return server.m_Disconnects.size() == (release ? 2u : 1u); }));
    Settle();
    // After a release there is no recorder left to ask; that round passes if pumping the queued
    // data reached nobody.
    if (client) {
      EXPECT_EQ(0, client->m_iReceives);
      EXPECT_TRUE(client->m_Disconnects.empty());
      client->Reset();
      delete client;
    }
    connector.Reset();
  }
  ReleaseOnNetwork(server, acceptor);
}

TEST_F(ProxyTest, ReleasedInsideItsOwnOnReceive) {
  CRecorder server, client;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  ListenReal(Path("inside"), server, acceptor);
  ConnectProxy(Path("inside"), client, connector);
  // The pointer is compared before Reset, since the reference dropped there is the last one the
  // test holds. The proxy has to stay alive until this callback has returned.
  client.m_OnReceive = [&](CYMMessageBlock&, IYMIPCTransport* t) {
    EXPECT_EQ(client.T(), t);
    client.Reset();  // the last reference goes inside the callback
  };
  ASSERT_TRUE(NetWait([&] { return server.T() != nullptr; }));
  Net([&] {
    // Two sends, so that "b" may already be on its way when "a" releases the proxy. Should both
    // arrive as one read, the count is still 1.
    CYMMessageBlock a(1, "a", 0, 1), b(1, "b", 0, 1);
    server.T()->SendData(a);
    server.T()->SendData(b);
    return 0;
  });
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_iReceives >= 1; }));
  // Dropping the proxy inside the callback must still close the connection, which the server sees
  // as a disconnect.
  ASSERT_TRUE(NetWait([&] { return !server.m_Disconnects.empty(); }));
  Settle();
  EXPECT_EQ(1, client.m_iReceives);
  ReleaseOnNetwork(server, acceptor);
}

TEST_F(ProxyTest, DataBeforeOpenWithSinkIsDeliveredAfterIt) {
  CRecorder server, client;
  client.m_bOpen = false;  // keeps the transport, opens it later
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  ListenReal(Path("early"), server, acceptor);
  ConnectProxy(Path("early"), client, connector);
  ASSERT_TRUE(NetWait([&] { return server.T() != nullptr; }));
  Net([&] {
    CYMMessageBlock a(5, "early", 0, 5);
    server.T()->SendData(a);
    return 0;
  });
  ASSERT_TRUE(UserEventsQueued());
  // Pumps the queued event. With no sink yet, the proxy has to hold the bytes instead of
  // delivering or losing them.
  Settle();
  EXPECT_EQ(0, client.m_iReceives);
  Net([&] {
    CYMMessageBlock b(5, "-late", 0, 5);
    server.T()->SendData(b);
    // The connection ends before the client has a sink, so the loss must be held back as well,
    // behind both pieces of data.
    return server.T()->Disconnect(0);
  });
  Settle();
  ASSERT_EQ(CYM_OK, client.T()->OpenWithSink(&client));
  EXPECT_EQ(0, client.m_iReceives);  // never inside the call
  // The disconnect comes last, so once it is there the data must be complete and in order.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.m_Disconnects.empty(); }));
  EXPECT_EQ("early-late", client.m_Data);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, client.m_Disconnects);
  client.Reset();
  ReleaseOnNetwork(server, acceptor);
}

// The stream base on the user thread drives a connector proxy.
TEST_F(ProxyTest, StreamBaseOffTheNetworkThread) {
  // Cuts the received bytes into lines and records the connect result and the loss, in the order
  // the base calls.
  class CLineStream : public CYMIPCStreamBase {
   public:
    // Returns how many bytes were used up, or 0 to ask for more. "one\ntwo\nthr" gives 4, then 4,
    // then 0 with "thr" kept by the base; "ee\n" then completes "three\n", which gives 6.
    unsigned long HandleMessage(const char* bytes, unsigned long length) override {
      const void* nl = memchr(bytes, '\n', length);
      if (!nl) return 0;
      // Counts the newline too, so the next call starts behind it: in "one\n" it stands at offset
      // 3, so n is 4, and the stored line is n - 1 = 3 characters long.
      unsigned long n = static_cast<unsigned long>(static_cast<const char*>(nl) - bytes) + 1;
      m_Lines.emplace_back(bytes, n - 1);
      return n;
    }
    void OnPeerDisconnect(long reason) override { m_Lost.push_back(reason); }
    void OnConnected(long result) override { m_Connected.push_back(result); }
    void OnRcvBufferOverFlow(unsigned int) override {}
    std::vector<std::string> m_Lines;
    std::vector<long> m_Lost, m_Connected;
  };
  CRecorder server;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  ListenReal(Path("lines"), server, acceptor);
  CYMAutoPtr<CLineStream> stream(new CLineStream);
  ASSERT_EQ(CYM_OK, stream->Connect(CYMIPCAddr(Path("lines").c_str())));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !stream->m_Connected.empty(); }));
  // The connect was made on the main thread, so the stream must be working on a proxy.
  EXPECT_NE(nullptr, dynamic_cast<CYMIPCTransportThreadProxy*>(stream->GetTransport()));
  EXPECT_EQ(CYM_OK, stream->SendMsg("up\n", 3));
  ASSERT_TRUE(NetWait([&] { return server.m_Data == "up\n"; }));
  Net([&] {
    CYMMessageBlock b(11, "one\ntwo\nthr", 0, 11);
    server.T()->SendData(b);
    return 0;
  });
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return stream->m_Lines.size() == 2; }));
  Net([&] {
    CYMMessageBlock b(3, "ee\n", 0, 3);
    server.T()->SendData(b);
    // Closed right behind the last bytes: "three" must still be handed up before OnPeerDisconnect.
    return server.T()->Disconnect(0);
  });
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !stream->m_Lost.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), stream->m_Lines);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, stream->m_Lost);
  EXPECT_TRUE(stream->IsClosed());
  stream.Reset();
  ReleaseOnNetwork(server, acceptor);
}
