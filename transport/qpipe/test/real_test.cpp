// Real acceptors, connectors and stream transports on the network thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <set>
#include <thread>

#include "qpipe_test_util.h"

using namespace qpipe_test;

namespace {

// An acceptor and a connected client, both on the network thread.
struct CPair {
  // The recorders come before the acceptor and connector, so they are destroyed after the objects
  // that call them.
  CRecorder server;
  CRecorder client;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  // Null until the indication has arrived, so it also serves as the test for "connected".
  IYMIPCTransport* S() const { return server.T(); }
  IYMIPCTransport* C() const { return client.T(); }
  // Drops references to real objects, so it must run on the network thread. Recorded data and
  // results stay readable afterwards.
  void Release() {
    acceptor.Reset();
    connector.Reset();
    server.Reset();
    client.Reset();
  }
};

// A bare listening socket that accepts nobody, so its backlog can be filled. Returns a descriptor
// that the caller closes, or -1.
int RawListener(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The test bodies run on the main thread while the objects live on the network thread, so the
// tests reach them, and the recorders they fill, through Net and NetWait.
class RealStreamTest : public CNetworkTest {
 protected:
  std::string Path(const char* name) const { return m_Dir.path() + "/" + name; }

  // Listens on `path` and connects a client to it (bound to `local` when given).
  bool Connect(CPair& p, const std::string& path, const char* local = nullptr) {
    // The negative codes tell which step failed, acceptor, listening or connector, and reach the
    // caller as false.
    int rv = Net([&] {
      IYMIPCAcceptor* a = nullptr;
      if (CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, a) != CYM_OK) return -1;
      // ParaOut gives the bare pointer slot, so the assignment takes over the reference the
      // manager returned without adding another.
      p.acceptor.ParaOut() = a;
      if (p.acceptor->StartListen(&p.server, CYMIPCAddr(path.c_str())) != CYM_OK) return -2;
      IYMIPCConnector* c = nullptr;
      if (CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, c) != CYM_OK) return -3;
      p.connector.ParaOut() = c;
      CYMIPCAddr localAddr(local ? local : "");
      // The third argument is the timeout, here none. A null local address leaves the client's
      // socket unbound, so the server sees a peer without a path.
      p.connector->AsycConnect(&p.client, CYMIPCAddr(path.c_str()), nullptr, local ? &localAddr : nullptr);
      return 0;
    });
    if (rv != 0) return false;
    // Both ends are awaited, since the two indications are separate callbacks and either may come
    // first.
    return NetWait([&] { return p.S() && p.C(); });
  }
  void Release(CPair& p) {
    Net([&] {
      p.Release();
      return 0;
    });
  }

  zolm_test::TempDir m_Dir;
};

// Needs a process in which no network thread was ever started, and ends the
// one it starts: in a process of its own.
TEST(QpipeManagerTest, NoNetworkThreadGivesAFailureUntilOneExists) {
  // A plain TEST without the fixture, whose SetUp would start the network thread this case has to
  // do without.
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  // 1 is just a non-null mark: finding null after the call proves that a failing manager clears
  // the out parameter.
  IYMIPCAcceptor* acceptor = reinterpret_cast<IYMIPCAcceptor*>(1);
  IYMIPCConnector* connector = reinterpret_cast<IYMIPCConnector*>(1);
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor));
  EXPECT_EQ(nullptr, acceptor);
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connector));
  EXPECT_EQ(nullptr, connector);

  // The manager made too early finds the network thread once it runs.
  CYMThread* net = StartNetworkThread();
  ASSERT_NE(nullptr, net);
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor));
  ASSERT_NE(nullptr, acceptor);
  // The raw out parameter carries a reference the caller owns, so it has to be given back by hand.
  acceptor->ReleaseReference();
  // Gives the released proxy's leftover work 20 ms to run before its network thread is destroyed.
  zolm_test::PumpUntil([] { return false; }, 20);
  CYMThreadManager::Instance()->DestroyThread(net);
}

TEST_F(RealStreamTest, ManagerGivesRealObjectsOnTheNetworkThreadAndProxiesElsewhere) {
  EXPECT_EQ(0, Net([] {
    IYMIPCConnector* c = reinterpret_cast<IYMIPCConnector*>(1);
    IYMIPCAcceptor* a = reinterpret_cast<IYMIPCAcceptor*>(1);
    // On the network thread the real object is made at once, so an unknown type fails here and not
    // later in AsycConnect.
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMIPCManager::Instance()->CreateIPCClient(3, c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, CYMIPCManager::Instance()->CreateIPCServer(3, a));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, c));
    EXPECT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, a));
    // A null cast means the connector is not the proxy class, so calls on the network thread go
    // straight to the real object.
    EXPECT_EQ(nullptr, dynamic_cast<CYMIPCConnectorThreadProxy*>(c));
    EXPECT_EQ(1, c->IsConnector());
    EXPECT_EQ(0, a->IsConnector());
    c->ReleaseReference();
    a->ReleaseReference();
    return 0;
  }));

  // Off the network thread the type is looked at only when the proxy makes
  // its real object.
  IYMIPCConnector* proxy = nullptr;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(3, proxy));
  ASSERT_NE(nullptr, dynamic_cast<CYMIPCConnectorThreadProxy*>(proxy));
  EXPECT_EQ(1, proxy->IsConnector());
  proxy->ReleaseReference();

  // A thread the thread manager does not know has no event queue.
  std::thread foreign([] {
    IYMIPCConnector* c = nullptr;
    IYMIPCAcceptor* a = nullptr;
    EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, c));
    EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, a));
  });
  foreign.join();
  IYMIPCAcceptor* a = nullptr;
  // Naming the thread explicitly does not help when it is null: the same failure as having no
  // network thread.
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMIPCManager::Instance()->CreateIPCServerWithThread(1, a, nullptr));
}

TEST_F(RealStreamTest, StartListenResults) {
  std::string path = Path("l");
  std::string stale = Path("stale");
  // The temporary stream closes at the end of the statement, so an ordinary file lies at the path
  // before anyone listens there.
  std::ofstream(stale) << "left by an earlier run";
  std::vector<std::string> traces;
  // The capture is called on whichever thread traces. The vector needs no lock because the main
  // thread waits inside Net meanwhile and reads it after the capture is removed.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  CRecorder sink;
  EXPECT_EQ(0, Net([&] {
    // Local to the lambda, so the acceptors are released on the network thread when it returns,
    // while sink still exists.
    CYMAutoPtr<IYMIPCAcceptor> a, b, c;
    CYMIPCManager::Instance()->CreateIPCServer(1, a.ParaOut());
    CYMIPCManager::Instance()->CreateIPCServer(1, b.ParaOut());
    CYMIPCManager::Instance()->CreateIPCServer(1, c.ParaOut());
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, a->StartListen(nullptr, CYMIPCAddr(path.c_str())));
    EXPECT_EQ(CYM_OK, a->StartListen(&sink, CYMIPCAddr(path.c_str())));
    EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, a->StartListen(&sink, CYMIPCAddr(path.c_str())));
    // A stale file at the path is removed first.
    EXPECT_EQ(CYM_OK, b->StartListen(&sink, CYMIPCAddr(stale.c_str())));
    EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, c->StartListen(&sink, CYMIPCAddr("/nonexistent-zolm-dir/sock")));
    // Stopped, it listens again.
    EXPECT_EQ(CYM_OK, a->StopListen(0));
    EXPECT_EQ(CYM_OK, a->StopListen(0));
    // Works on the same path, so stopping must leave nothing behind that blocks a new bind.
    EXPECT_EQ(CYM_OK, a->StartListen(&sink, CYMIPCAddr(path.c_str())));
    return 0;
  }));
  // Removed before the traces are read, and because the lambda refers to a local vector that ends
  // with this test.
  IYMTraceManager::Instance()->SetCapture(nullptr);
  bool traced = false;
  // The text searched for ends at "err=", so the test does not depend on the error number behind
  // it.
  for (const std::string& line : traces)
    if (line.find("CYMIPCAcceptorTcp::StartListen, bind() failed! addr=/nonexistent-zolm-dir/sock err=") !=
        std::string::npos)
      traced = true;
  EXPECT_TRUE(traced);
}

TEST_F(RealStreamTest, ConnectToNobodyReportsAConnectErrorAfterTheCallReturned) {
  CRecorder rec;
  CYMAutoPtr<IYMIPCConnector> connector;
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCClient(1, connector.ParaOut());
    // An indication arriving while this flag is set would raise m_bCalledInside, which is checked
    // further down.
    rec.m_bInsideCall = true;
    connector->AsycConnect(&rec, CYMIPCAddr(Path("nobody").c_str()));
    rec.m_bInsideCall = false;
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !rec.m_Results.empty(); }));
  // The wait ended at the first result; this gives a second one time to arrive before the exact
  // comparison.
  Settle();
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_ERROR}, rec.m_Results);
    EXPECT_FALSE(rec.m_bCalledInside);
    // For a real connector the origin is the connector itself; the cast brings both pointers to
    // the same base type.
    EXPECT_EQ(static_cast<IYMIPCAcceptorConnectorId*>(connector.Get()), rec.m_Origins[0]);
    connector.Reset();
    return 0;
  });
}

TEST_F(RealStreamTest, FullBacklogTimesOutUnlessCancelled) {
  std::string path = Path("full");
  // How many connections a backlog of 0 still holds is up to the kernel, so the loop below fills
  // until it is refused and does not count on a number.
  int listener = RawListener(path, 0);
  ASSERT_GE(listener, 0);
  // Fill the backlog: a non-blocking connect answers EAGAIN once it is full.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    // Stored before the check, so the refused socket is closed at the end too. The accepted ones
    // must stay open, since closing them is no way to keep the backlog full.
    fillers.push_back(fd);
    if (rc != 0 && errno == EAGAIN) break;
  }
  CRecorder timedOut, cancelled;
  CYMAutoPtr<IYMIPCConnector> c1, c2;
  Net([&] {
    // One second for both attempts. It lives in this lambda, so the pointer handed to AsycConnect
    // must not be needed after the lambda returns.
    CYMTimeValue timeout(1, 0);
    CYMIPCManager::Instance()->CreateIPCClient(1, c1.ParaOut());
    CYMIPCManager::Instance()->CreateIPCClient(1, c2.ParaOut());
    c1->AsycConnect(&timedOut, CYMIPCAddr(path.c_str()), &timeout);
    c2->AsycConnect(&cancelled, CYMIPCAddr(path.c_str()), &timeout);
    // Cancelled in the same pass, before the reactor could retry or time it out.
    c2->CancelConnect();
    return 0;
  });
  // Both attempts had the same timeout, so by the time the first has reported, a timer wrongly
  // left running for the cancelled one is due as well; Settle gives it time to show.
  ASSERT_TRUE(NetWait([&] { return !timedOut.m_Results.empty(); }, 5000));
  Settle();
  Net([&] {
    // A full backlog must end as a timeout and not as the connect error that a path without a
    // listener gives.
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_TIMEOUT}, timedOut.m_Results);
    EXPECT_TRUE(cancelled.m_Results.empty());
    c1.Reset();
    c2.Reset();
    return 0;
  });
  for (int fd : fillers) close(fd);
  close(listener);
}

// Local connects complete inside the connect call: each is still reported
// after the call returned, one cancelled and released in the same pass
// never is, and connections queued on the listener before its first pass
// are all accepted (one a pass), each side knowing the other's path.
TEST_F(RealStreamTest, ConnectsThatCompleteAtOnceAreReportedLaterAndAllAccepted) {
  const std::string path = Path("burst");
  CRecorder server, cancelled;
  CRecorder clients[5];
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  // One more than the recorders: 0 to 4 connect and stay, 5 is the one cancelled.
  CYMAutoPtr<IYMIPCConnector> connectors[6];
  std::vector<std::string> locals;
  // Each client is bound to a path of its own, c0 to c4, so the server's side can tell them apart.
  for (int i = 0; i < 5; ++i) locals.push_back(Path(("c" + std::to_string(i)).c_str()));
  // Everything happens in one run on the network thread. Its reactor gets no turn until the lambda
  // returns, so the connects queue up on the listener before the first accept.
  ASSERT_EQ(0, Net([&] {
    if (CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut()) != CYM_OK) return -1;
    if (acceptor->StartListen(&server, CYMIPCAddr(path.c_str())) != CYM_OK) return -2;
    for (int i = 0; i < 6; ++i) {
      if (CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, connectors[i].ParaOut()) != CYM_OK)
        return -3;
    }
    for (int i = 0; i < 5; ++i) {
      CYMIPCAddr local(locals[i].c_str());
      // Set around one call at a time, so a callback made from inside AsycConnect is noticed for
      // the client concerned.
      clients[i].m_bInsideCall = true;
      connectors[i]->AsycConnect(&clients[i], CYMIPCAddr(path.c_str()), nullptr, &local);
      clients[i].m_bInsideCall = false;
    }
    connectors[5]->AsycConnect(&cancelled, CYMIPCAddr(path.c_str()));
    connectors[5]->CancelConnect();
    connectors[5].Reset();  // gone before its hand-over would have run
    return 0;
  }));
  // At least 5 and not exactly 5, because the cancelled connect may be accepted as well.
  ASSERT_TRUE(NetWait([&] {
    bool all = server.m_Transports.size() >= 5;
    for (const CRecorder& c : clients) all = all && c.T();
    return all;
  }));
  Settle();
  Net([&] {
    // A set, because the test does not depend on the order in which the connections were accepted.
    std::set<std::string> peers;
    for (size_t i = 0; i < server.m_Transports.size(); ++i) {
      CYMIPCAddr a;
      EXPECT_EQ(CYM_OK, server.T(i)->GetIPCPeerAddr(a));
      peers.insert(a.GetPath());
      // The address object is reused: after the peer's path it now takes the local one, which on
      // an accepted transport is the listener's path.
      EXPECT_EQ(CYM_OK, server.T(i)->GetIPCLocalAddr(a));
      EXPECT_EQ(path, a.GetPath());
    }
    // The cancelled connector's socket was connected before it was closed:
    // the listener may see it, unbound, as a sixth connection.
    peers.erase("");
    EXPECT_EQ(std::set<std::string>(locals.begin(), locals.end()), peers);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(std::vector<long>{CYM_OK}, clients[i].m_Results) << i;
      EXPECT_FALSE(clients[i].m_bCalledInside) << i;
      CYMIPCAddr a;
      EXPECT_EQ(CYM_OK, clients[i].T()->GetIPCLocalAddr(a));
      EXPECT_EQ(locals[i], a.GetPath());
      EXPECT_EQ(CYM_OK, clients[i].T()->GetIPCPeerAddr(a));
      EXPECT_EQ(path, a.GetPath());
    }
    EXPECT_TRUE(cancelled.m_Results.empty());
    // Released here because the arrays live on the main thread's stack and would otherwise drop
    // real objects there.
    for (auto& c : connectors) c.Reset();
    for (CRecorder& c : clients) c.Reset();
    server.Reset();
    acceptor.Reset();
    return 0;
  });
}

TEST_F(RealStreamTest, LargeSendIsRefusedInPartsWithOneOnSendEach) {
  CPair p;
  ASSERT_TRUE(Connect(p, Path("big")));
  // 1 MiB must be more than the socket takes at once; the first send below relies on being refused
  // in part.
  const size_t kTotal = 1 << 20;
  const std::string data = Pattern(kTotal);
  // The test owns the chain for the whole transfer. SendData uses up the bytes it takes and leaves
  // the rest in it, so the same chain is sent again after a refusal.
  CYMMessageBlock* chain = new CYMMessageBlock(kTotal, data.data(), 0, kTotal);
  int refusals = 0;
  int lastResult = -1;
  bool shortfallReported = true;
  // Sends whatever is left. Runs on the network thread, first from Net and then from OnSend, so
  // its counters need no lock.
  std::function<void()> send = [&] {
    CYMIPCTransportParameter parameter;
    size_t before = chain->GetChainedLength();
    lastResult = p.C()->SendData(*chain, &parameter);
    // The bytes missing from the chain must equal the count reported, for a partial send just as
    // for a full one; a single mismatch clears the flag for good.
    if (before - chain->GetChainedLength() != parameter.m_qwBytes) shortfallReported = false;
    if (lastResult == CYM_ERROR_PARTIAL_DATA) ++refusals;
  };
  // OnSend is the signal that there is room again, and sending from inside the callback has to be
  // allowed.
  p.client.m_OnSend = [&](IYMIPCTransport*) { send(); };
  Net([&] {
    send();
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, lastResult);
    // Partly taken means more than nothing left over and less than the whole.
    EXPECT_GT(chain->GetChainedLength(), 0u);
    EXPECT_LT(chain->GetChainedLength(), kTotal);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return p.server.m_Data.size() >= kTotal; }, 10000));
  Settle();
  Net([&] {
    EXPECT_EQ(CYM_OK, lastResult);
    EXPECT_GE(refusals, 1);
    // Each refusal earns one OnSend, and the final complete send earns none. A surplus call or a
    // missing one breaks the equality.
    EXPECT_EQ(refusals, p.client.m_iSends);
    EXPECT_TRUE(shortfallReported);
    EXPECT_TRUE(p.server.m_Data == data);
    EXPECT_TRUE(p.client.m_Disconnects.empty());
    // An empty chain is taken at once.
    CYMMessageBlock empty(0);
    EXPECT_EQ(CYM_OK, p.C()->SendData(empty));
    p.Release();
    return 0;
  });
  // Deleted after the transports are released, so no late OnSend can still send from it.
  delete chain;
}

TEST_F(RealStreamTest, PeerCloseGivesExactlyOneDisconnect) {
  CPair p;
  ASSERT_TRUE(Connect(p, Path("close")));
  Net([&] {
    CYMMessageBlock hello(5, "hello", 0, 5);
    EXPECT_EQ(CYM_OK, p.C()->SendData(hello));
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return p.server.m_Data == "hello"; }));
  Net([&] { return p.C()->Disconnect(0); });
  ASSERT_TRUE(NetWait([&] { return !p.server.m_Disconnects.empty(); }));
  Net([&] {
    CYMMessageBlock late(4, "late", 0, 4);
    // After its own Disconnect a transport refuses data instead of trying the closed socket.
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, p.C()->SendData(late));
    // The loss also makes the transport forget its sink, so nothing is left to call a second time.
    EXPECT_EQ(nullptr, p.S()->GetSink());
    return p.S()->Disconnect(0);  // no callback after the peer's loss either
  });
  Settle();
  Net([&] {
    // One entry despite the later Disconnect on the same side; the client, which closed by itself,
    // gets none.
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, p.server.m_Disconnects);
    EXPECT_TRUE(p.client.m_Disconnects.empty());
    p.Release();
    return 0;
  });
}

TEST_F(RealStreamTest, BytesSentJustBeforeAPeerCloseAllArriveBeforeTheDisconnect) {
  // Reads that take less than the read area leave the rest, the end of the
  // stream included, to the reactor's next report.
  CPair p;
  ASSERT_TRUE(Connect(p, Path("tail")));
  std::string sent;
  Net([&] {
    // "piece0;" to "piece49;" make 10 * 7 + 40 * 8 = 390 bytes, little enough for each send to be
    // taken whole. They are sent and the connection closed in one pass, so the end of the stream
    // follows right behind the data.
    for (int i = 0; i < 50; ++i) {
      const std::string piece = "piece" + std::to_string(i) + ";";
      CYMMessageBlock block(piece.size(), piece.data(), 0, piece.size());
      EXPECT_EQ(CYM_OK, p.C()->SendData(block));
      sent += piece;
    }
    return p.C()->Disconnect(0);
  });
  // Waits for the disconnect and not for the data: bytes still missing at that point would be
  // lost.
  ASSERT_TRUE(NetWait([&] { return !p.server.m_Disconnects.empty(); }));
  Settle();
  Net([&] {
    EXPECT_EQ(sent, p.server.m_Data);
    EXPECT_EQ(1u, p.server.m_Disconnects.size());
    p.Release();
    return 0;
  });
}

// As the transport framework's transports do: a second OpenWithSink only
// replaces the sink, and a closed transport refuses to open again.
TEST_F(RealStreamTest, RepeatedOpenReplacesTheSinkAndAClosedTransportRefuses) {
  CPair p;
  ASSERT_TRUE(Connect(p, Path("reopen")));
  CRecorder second;
  Net([&] {
    // The server's transport was already opened with p.server when it was accepted; this second
    // call moves it to another sink.
    EXPECT_EQ(CYM_OK, p.S()->OpenWithSink(&second));
    CYMMessageBlock hello(5, "hello", 0, 5);
    EXPECT_EQ(CYM_OK, p.C()->SendData(hello));
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return second.m_Data == "hello"; }));
  Net([&] {
    EXPECT_TRUE(p.server.m_Data.empty());
    EXPECT_EQ(CYM_OK, p.C()->Disconnect(0));
    // The sink is a valid one, so the refusal comes from the transport's being closed.
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, p.C()->OpenWithSink(&p.client));
    return 0;
  });
  // The loss goes to the new sink as well, not just the data.
  ASSERT_TRUE(NetWait([&] { return !second.m_Disconnects.empty(); }));
  Net([&] {
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, p.S()->OpenWithSink(&second));  // closed by the peer
    p.Release();
    return 0;
  });
}

TEST_F(RealStreamTest, OptionsAndAddresses) {
  CPair p;
  std::string path = Path("opt");
  std::string local = Path("me");
  // A local path is given so that the accepting side has a peer address to report.
  ASSERT_TRUE(Connect(p, path, local.c_str()));
  Net([&] {
    IYMIPCTransport* c = p.C();
    IYMIPCTransport* s = p.S();
    // The start values differ from what is expected, so an option that reports success without
    // writing is noticed.
    int32_t waiting = -1, handle = -2;
    EXPECT_EQ(CYM_OK, c->GetOption(CYM_IPC_OPT_FIO_NREAD, &waiting));
    // The server has sent nothing, so no bytes wait to be read.
    EXPECT_EQ(0, waiting);
    EXPECT_EQ(CYM_OK, c->GetOption(CYM_IPC_OPT_FD, &handle));
    EXPECT_EQ(c->GetTransportHandle(), handle);
    EXPECT_GE(handle, 0);
    CYMIPCAddr a;
    EXPECT_EQ(CYM_OK, c->GetIPCPeerAddr(a));
    EXPECT_EQ(path, a.GetPath());
    EXPECT_EQ(CYM_OK, c->GetIPCLocalAddr(a));
    EXPECT_EQ(local, a.GetPath());
    // The accepting side learns the connector's bound path.
    EXPECT_EQ(CYM_OK, s->GetOption(CYM_IPC_OPT_PEER_ADDR, &a));
    EXPECT_EQ(local, a.GetPath());
    EXPECT_EQ(CYM_OK, s->GetOption(CYM_IPC_OPT_LOCAL_ADDR, &a));
    EXPECT_EQ(path, a.GetPath());
    QWORD type = 0;
    EXPECT_EQ(CYM_OK, c->GetOption(CYM_IPC_OPT_TRAN_TYPE, &type));
    EXPECT_EQ(1u, type);
    for (unsigned long option : {CYM_IPC_OPT_SND_BUF_LEN, CYM_IPC_OPT_RCV_BUF_LEN}) {
      QWORD size = 40000, back = 0;
      EXPECT_EQ(CYM_OK, c->SetOption(option, &size));
      EXPECT_EQ(CYM_OK, c->GetOption(option, &back));
      // The value must come back as it was set. Linux itself reports socket buffer sizes doubled,
      // so a raw kernel answer for 40000 would be 80000.
      EXPECT_EQ(size, back) << option;
      EXPECT_EQ(CYM_ERROR_INVALID_ARG, c->SetOption(option, nullptr));
    }
    QWORD any = 0;
    // The value pointer is valid, so the refusal is due to the option number, for reading and for
    // writing alike.
    for (unsigned long option : {102ul, 106ul, 108ul, 112ul, 999ul}) {
      EXPECT_EQ(CYM_ERROR_INVALID_ARG, c->GetOption(option, &any)) << option;
      EXPECT_EQ(CYM_ERROR_INVALID_ARG, c->SetOption(option, &any)) << option;
    }
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, c->GetOption(CYM_IPC_OPT_FIO_NREAD, nullptr));

    // Detaching forgets the handle without closing it.
    int32_t detach = -1;
    EXPECT_EQ(CYM_OK, c->SetOption(CYM_IPC_OPT_FD, &detach));
    EXPECT_EQ(-1, c->GetTransportHandle());
    // F_GETFD succeeds just for an open descriptor, which proves that detaching did not close it.
    EXPECT_NE(-1, fcntl(handle, F_GETFD));
    CYMMessageBlock data(1, "x", 0, 1);
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, c->SendData(data));
    // After detaching the descriptor belongs to the test. Closing it is what ends the connection,
    // and the server's disconnect is awaited below.
    close(handle);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !p.server.m_Disconnects.empty(); }));
  Release(p);
}

TEST_F(RealStreamTest, UnreferencedTransportGoesWhenTheIndicationReturns) {
  CPair p;
  // The recorder then notes the result but neither stores nor opens the transport, so no reference
  // outlives the indication.
  p.server.m_bKeep = false;
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCServer(1, p.acceptor.ParaOut());
    p.acceptor->StartListen(&p.server, CYMIPCAddr(Path("drop").c_str()));
    CYMIPCManager::Instance()->CreateIPCClient(1, p.connector.ParaOut());
    p.connector->AsycConnect(&p.client, CYMIPCAddr(Path("drop").c_str()));
    return 0;
  });
  // The client is told of a loss although nobody called Disconnect: destroying the accepted
  // transport closed its socket.
  ASSERT_TRUE(NetWait([&] { return !p.client.m_Disconnects.empty(); }));
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_OK}, p.server.m_Results);
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, p.client.m_Disconnects);
    p.Release();
    return 0;
  });
}

TEST_F(RealStreamTest, TransportReleasedInsideItsOwnOnReceive) {
  CPair p;
  ASSERT_TRUE(Connect(p, Path("rel")));
  // Drops the last reference the test holds while the transport is still inside its own callback,
  // so it has to stay alive until the callback returns.
  p.server.m_OnReceive = [&](CYMMessageBlock&, IYMIPCTransport*) { p.server.Reset(); };
  Net([&] {
    CYMMessageBlock one(3, "one", 0, 3);
    p.C()->SendData(one);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return p.server.m_iReceives == 1; }));
  Net([&] {
    CYMMessageBlock two(3, "two", 0, 3);
    // The result is not checked, as the other end may already be closed. SIGPIPE is ignored since
    // start-up, so such a write gives an error and does not end the process.
    p.C()->SendData(two);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !p.client.m_Disconnects.empty(); }));
  Net([&] {
    // "two" must not reach the sink, and a transport released by its user reports no disconnect
    // either.
    EXPECT_EQ(1, p.server.m_iReceives);
    EXPECT_TRUE(p.server.m_Disconnects.empty());
    p.Release();
    return 0;
  });
}

// Each read lands in the transport's one receive area: bytes a sink kept
// from an earlier read must not change with later reads, and each block
// handed up holds just the bytes read.
TEST_F(RealStreamTest, KeptBlocksOutliveLaterReads) {
  CPair p;
  ASSERT_TRUE(Connect(p, Path("kept")));
  std::vector<CYMMessageBlock*> kept;
  int oversized = 0;
  p.server.m_OnReceive = [&](CYMMessageBlock& data, IYMIPCTransport*) {
    // A block handed up must stand alone, without a next one, and have no spare room: a capacity
    // above its length would mean that the whole read area was passed on.
    if (data.GetNext() || data.GetTopLevelCapacity() != data.GetTopLevelLength()) ++oversized;
    // The duplicate is what a sink would keep; its bytes are compared after all the reads are
    // over.
    kept.push_back(data.DuplicateChained());
  };
  std::string all;
  for (size_t i = 0; i < 5; ++i) {
    // The chunks are 500, 900, 1300, 1700 and 2100 bytes long. Each is longer than the one before
    // and starts at another point of the pattern, so bytes shared with the read area would be
    // overwritten visibly.
    const std::string chunk = Pattern(500 + i * 400, all.size());
    Net([&] {
      // The block refers to memory it must not free. chunk stays valid meanwhile because Net waits
      // for the send.
      CYMMessageBlock block(chunk.size(), chunk.data(), CYMMessageBlock::DONT_DELETE, chunk.size());
      return p.C()->SendData(block);
    });
    all += chunk;
    // Waiting here keeps two chunks from being merged into one read, so a later read does follow
    // each kept block.
    ASSERT_TRUE(NetWait([&] { return p.server.m_Data.size() == all.size(); }));
  }
  Net([&] {
    std::string joined;
    for (CYMMessageBlock* b : kept) joined += b->FlattenChained();
    EXPECT_TRUE(joined == all);
    EXPECT_EQ(0, oversized);
    // Each duplicate is owned by the test and has to be destroyed by it.
    for (CYMMessageBlock* b : kept) b->DestroyChained();
    p.Release();
    return 0;
  });
}
