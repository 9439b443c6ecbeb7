// The datagram carrier: one transport per sender path on an acceptor, the
// connector's transport, and what transports of a stopped acceptor do.
#include <sys/socket.h>
#include <unistd.h>

#include "qpipe_test_util.h"

using namespace qpipe_test;

namespace {

int SendText(IYMIPCTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block);
}

}  // namespace

// Both ends run in one process. Creating and using the objects inside Net keeps them on the
// network thread, so the manager hands out real objects there; the same calls made outside Net
// yield thread proxies.
class DatagramTest : public CNetworkTest {
 protected:
  std::string Path(const char* name) const { return m_Dir.path() + "/" + name; }

  // A datagram acceptor listening on "srv" (network thread).
  void Listen() {
    // One assertion covers both steps: a failed creation gives -1, otherwise the value is
    // StartListen's own result, with 0 for success.
    ASSERT_EQ(0, Net([&] {
      if (CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_DATAGRAM, m_Acceptor.ParaOut()) != CYM_OK) return -1;
      return m_Acceptor->StartListen(&m_Server, CYMIPCAddr(Path("srv").c_str()));
    }));
  }
  // A connected client bound to `local` (empty: unbound), kept in `rec`.
  void Connect(CRecorder& rec, CYMAutoPtr<IYMIPCConnector>& connector, const std::string& local) {
    // The result of Net says nothing here: the outcome of the connect reaches `rec` as an
    // indication. `addr` stays alive for the whole call, and an unbound client passes a null local
    // address instead.
    Net([&] {
      CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_DATAGRAM, connector.ParaOut());
      CYMIPCAddr addr(local.c_str());
      connector->AsycConnect(&rec, CYMIPCAddr(Path("srv").c_str()), nullptr, local.empty() ? nullptr : &addr);
      return 0;
    });
    ASSERT_TRUE(NetWait([&] { return rec.T() != nullptr; }));
  }
  // The acceptor goes before the recorder that serves as its sink, and both go on the network
  // thread, where real objects must be used, while the base fixture still has that thread running.
  void TearDown() override {
    Net([&] {
      m_Acceptor.Reset();
      m_Server.Reset();
      return 0;
    });
    CNetworkTest::TearDown();
  }

  // Declared before the recorder and the acceptor, so the directory is destroyed after them.
  zolm_test::TempDir m_Dir;
  CRecorder m_Server;
  CYMAutoPtr<IYMIPCAcceptor> m_Acceptor;
};

TEST_F(DatagramTest, TwoClientsGiveTwoTransportsAndRepliesReachTheirSender) {
  Listen();
  CRecorder a, b;
  CYMAutoPtr<IYMIPCConnector> ca, cb;
  Connect(a, ca, Path("a"));
  Connect(b, cb, Path("b"));
  Net([&] {
    QWORD type = 0;
    EXPECT_EQ(CYM_OK, a.T()->GetOption(CYM_IPC_OPT_TRAN_TYPE, &type));
    EXPECT_EQ(2u, type);
    EXPECT_EQ(CYM_OK, SendText(a.T(), "from-a"));
    EXPECT_EQ(CYM_OK, SendText(b.T(), "from-b"));
    return 0;
  });
  // One recorder is the sink of both server transports, so its count and its data cover both
  // clients together.
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 2; }));
  // A third datagram of the first client reaches its transport, with no new indication.
  Net([&] { return SendText(a.T(), "again-a"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 3; }));
  Net([&] {
    EXPECT_EQ(2u, m_Server.m_Results.size());
    EXPECT_EQ(2u, m_Server.m_Transports.size());
    // All sends are made on the network thread to one server socket, and the third waits for the
    // first two, which fixes the order of the joined text.
    EXPECT_EQ(std::string("from-afrom-bagain-a"), m_Server.m_Data);
    for (auto* origin : m_Server.m_Origins) EXPECT_EQ(static_cast<IYMIPCAcceptorConnectorId*>(m_Acceptor.Get()), origin);
    // Each server transport names its sender and replies to it only.
    for (size_t i = 0; i < 2; ++i) {
      CYMIPCAddr peer, local;
      EXPECT_EQ(CYM_OK, m_Server.T(i)->GetIPCPeerAddr(peer));
      EXPECT_EQ(CYM_OK, m_Server.T(i)->GetIPCLocalAddr(local));
      EXPECT_EQ(Path("srv"), local.GetPath());
      CYMIPCTransportParameter param;
      // The reply is derived from the peer's path, not from the index: a path ending in "a" gives
      // "reply-to-a", which is 10 bytes, so m_qwBytes must be 10 and the block must end up empty.
      std::string reply = "reply-to-" + peer.GetPath().substr(peer.GetPath().size() - 1);
      CYMMessageBlock block(reply.size(), reply.data(), 0, reply.size());
      EXPECT_EQ(CYM_OK, m_Server.T(i)->SendData(block, &param));
      EXPECT_EQ(reply.size(), param.m_qwBytes);
      EXPECT_EQ(0u, block.GetChainedLength());
    }
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return a.m_iReceives == 1 && b.m_iReceives == 1; }));
  // Leaves time for a stray extra reply. The comparisons below take the whole received text, so a
  // doubled or misdirected reply would show.
  Settle();
  Net([&] {
    EXPECT_EQ("reply-to-a", a.m_Data);
    EXPECT_EQ("reply-to-b", b.m_Data);
    ca.Reset();
    cb.Reset();
    a.Reset();
    b.Reset();
    return 0;
  });
}

TEST_F(DatagramTest, FirstDatagramReachesOnlyASinkThatOpensDuringTheIndication) {
  Listen();
  m_Server.m_bOpen = false;  // kept, opened later
  CRecorder a;
  CYMAutoPtr<IYMIPCConnector> ca;
  Connect(a, ca, Path("a"));
  Net([&] { return SendText(a.T(), "lost"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.T() != nullptr; }));
  Net([&] {
    // The first datagram caused the indication, but no sink was open during it, so the datagram is
    // dropped rather than queued for a later OpenWithSink.
    EXPECT_EQ(0, m_Server.m_iReceives);
    EXPECT_EQ(CYM_OK, m_Server.T()->OpenWithSink(&m_Server));
    return SendText(a.T(), "kept");
  });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 1; }));
  Net([&] {
    // The exact text also shows that "lost" was not delivered late.
    EXPECT_EQ("kept", m_Server.m_Data);
    ca.Reset();
    a.Reset();
    return 0;
  });
}

TEST_F(DatagramTest, UnboundClientsShareOneTransport) {
  Listen();
  CRecorder a, b;
  CYMAutoPtr<IYMIPCConnector> ca, cb;
  Connect(a, ca, "");
  Connect(b, cb, "");
  Net([&] {
    SendText(a.T(), "1");
    SendText(b.T(), "2");
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 2; }));
  Net([&] {
    // The acceptor tells senders apart by path. Neither client has one, so the second datagram
    // finds the transport made for the first and brings no second indication.
    EXPECT_EQ(1u, m_Server.m_Results.size());
    CYMIPCAddr peer;
    m_Server.T()->GetIPCPeerAddr(peer);
    EXPECT_TRUE(peer.IsEmpty());
    // A reply has nowhere to go.
    EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, SendText(m_Server.T(), "x"));
    ca.Reset();
    cb.Reset();
    a.Reset();
    b.Reset();
    return 0;
  });
}

TEST_F(DatagramTest, ADisconnectedTransportLeavesTheTableAndTheSenderComesBackAsNew) {
  Listen();
  CRecorder a;
  CYMAutoPtr<IYMIPCConnector> ca;
  Connect(a, ca, Path("a"));
  Net([&] { return SendText(a.T(), "1"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 1; }));
  Net([&] {
    // The recorder keeps its reference, so this plain pointer stays usable after the disconnect.
    IYMIPCTransport* first = m_Server.T();
    EXPECT_EQ(CYM_OK, first->Disconnect(0));
    // Starts at neither 0 nor 1, so the check shows that the option writes 0 even though it
    // returns an error.
    int32_t alive = 7;
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, first->GetOption(CYM_IPC_OPT_TRAN_ALIVE, &alive));
    EXPECT_EQ(0, alive);
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, SendText(first, "x"));
    EXPECT_EQ(-1, first->GetTransportHandle());
    // The client's socket is untouched by the server-side disconnect. Its next datagram finds no
    // table entry for the path and so brings a second indication and transport.
    return SendText(a.T(), "2");
  });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 2; }));
  Net([&] {
    EXPECT_EQ(2u, m_Server.m_Results.size());
    EXPECT_EQ(2u, m_Server.m_Transports.size());
    int32_t alive = 0;
    // A failed EXPECT does not end the test, so a missing second transport must not be
    // dereferenced.
    if (m_Server.T(1)) {
      EXPECT_EQ(CYM_OK, m_Server.T(1)->GetOption(CYM_IPC_OPT_TRAN_ALIVE, &alive));
      EXPECT_EQ(1, alive);
    }
    ca.Reset();
    a.Reset();
    return 0;
  });
}

// The closed-descriptor question: after StopListen a transport the user
// still holds must not write to whatever socket gets the old number next.
TEST_F(DatagramTest, TransportsOfAStoppedAcceptorForgetTheClosedHandle) {
  Listen();
  CRecorder a;
  CYMAutoPtr<IYMIPCConnector> ca;
  Connect(a, ca, Path("a"));
  Net([&] { return SendText(a.T(), "1"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 1; }));
  // Stopping, reusing the number and probing happen in one network-thread step, so no reactor work
  // on that thread can take the freed number in between.
  Net([&] {
    IYMIPCTransport* held = m_Server.T();
    int oldHandle = held->GetTransportHandle();
    EXPECT_GE(oldHandle, 0);
    EXPECT_EQ(CYM_OK, m_Acceptor->StopListen(0));
    // The lowest free number is the one just closed.
    int sv[2];
    // The pair is non-blocking so that the recv below returns -1 at once when nothing was written,
    // instead of hanging the network thread.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv));
    // The rest of the check depends on this: only if the new socket really has the old number
    // could a stale handle write to it.
    EXPECT_EQ(oldHandle, sv[0]);
    EXPECT_EQ(-1, held->GetTransportHandle());
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, SendText(held, "stale"));
    int32_t alive = 7;
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, held->GetOption(CYM_IPC_OPT_TRAN_ALIVE, &alive));
    EXPECT_EQ(0, alive);
    char buf[16];
    // An empty queue at the other end proves that "stale" did not go out through the reused
    // number.
    EXPECT_EQ(-1, recv(sv[1], buf, sizeof(buf), 0));
    // Releasing and disconnecting it leaves the new socket open.
    EXPECT_EQ(CYM_OK, held->Disconnect(0));
    // Drops the held transports but keeps the counters, which is why the later checks expect two
    // receives and two results while T() is the new transport.
    m_Server.Reset();
    EXPECT_EQ(1, write(sv[0], "k", 1));
    EXPECT_EQ(1, recv(sv[1], buf, sizeof(buf), 0));
    close(sv[0]);
    close(sv[1]);
    // Listening again makes new transports for old sender paths (a
    // connected client socket went with the old socket, so it connects anew).
    EXPECT_EQ(CYM_OK, m_Acceptor->StartListen(&m_Server, CYMIPCAddr(Path("srv").c_str())));
    ca.Reset();
    a.Reset();
    return 0;
  });
  CRecorder again;
  Connect(again, ca, Path("a"));
  Net([&] { return SendText(again.T(), "2"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 2; }));
  Net([&] {
    EXPECT_EQ(2u, m_Server.m_Results.size());
    EXPECT_EQ(CYM_OK, SendText(m_Server.T(), "back"));
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return again.m_iReceives == 1; }));
  Net([&] {
    ca.Reset();
    again.Reset();
    return 0;
  });
}

// Transports the user keeps do not keep a released acceptor listening with
// a sink that may be gone.
TEST_F(DatagramTest, ReleasingTheAcceptorClosesItsSocketEvenWithTransportsHeld) {
  Listen();
  CRecorder a;
  CYMAutoPtr<IYMIPCConnector> ca;
  Connect(a, ca, Path("a"));
  Net([&] { return SendText(a.T(), "1"); });
  ASSERT_TRUE(NetWait([&] { return m_Server.m_iReceives == 1; }));
  Net([&] {
    m_Acceptor.Reset();
    EXPECT_EQ(-1, m_Server.T()->GetTransportHandle());
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, SendText(m_Server.T(), "x"));
    // Nobody is bound at the path any more.
    EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, SendText(a.T(), "2"));
    ca.Reset();
    a.Reset();
    return 0;
  });
}

TEST_F(DatagramTest, ConnectorResults) {
  CRecorder rec;
  CYMAutoPtr<IYMIPCConnector> connector;
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_DATAGRAM, connector.ParaOut());
    // Raised only around the call, so that m_bCalledInside can show an indication delivered before
    // AsycConnect returned. Even a connect that fails at once must report afterwards.
    rec.m_bInsideCall = true;
    connector->AsycConnect(&rec, CYMIPCAddr(Path("nobody").c_str()));
    rec.m_bInsideCall = false;
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !rec.m_Results.empty(); }));
  // Gives a second indication time to arrive; the comparison with a one-element vector then proves
  // there was exactly one.
  Settle();
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_ERROR}, rec.m_Results);
    EXPECT_FALSE(rec.m_bCalledInside);
    return 0;
  });
  // A connect cancelled before its hand-over reports nothing.
  Listen();
  CRecorder cancelled;
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_DATAGRAM, connector.ParaOut());
    connector->AsycConnect(&cancelled, CYMIPCAddr(Path("srv").c_str()));
    // Cancelling in the same network-thread step leaves no chance for the hand-over to run first.
    connector->CancelConnect();
    return 0;
  });
  // The absence of an indication cannot be waited for, so the test lets time pass and then looks.
  Settle();
  Net([&] {
    EXPECT_TRUE(cancelled.m_Results.empty());
    connector.Reset();
    return 0;
  });
}

// From the user thread: the proxies pass datagrams through both ways.
TEST_F(DatagramTest, DatagramEchoThroughProxies) {
  CRecorder server, client;
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<IYMIPCConnector> connector;
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_DATAGRAM, acceptor.ParaOut()));
  // StartListen waits for the network thread even through a proxy, so the path is bound before the
  // client below connects.
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMIPCAddr(Path("psrv").c_str())));
  server.m_OnReceive = [](CYMMessageBlock& data, IYMIPCTransport* t) {
    CYMMessageBlock copy(data.GetChainedLength(), data.FlattenChained().data(), 0, data.GetChainedLength());
    t->SendData(copy);
  };
  ASSERT_EQ(CYM_OK, CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_DATAGRAM, connector.ParaOut()));
  // The client needs a path of its own, or the server's echo would have no address to go to.
  CYMIPCAddr local(Path("pcli").c_str());
  connector->AsycConnect(&client, CYMIPCAddr(Path("psrv").c_str()), nullptr, &local);
  // Proxy callbacks arrive on this thread, so it must pump its event queue while it waits; just
  // blocking would hold them back.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.T() != nullptr; }, 5000));
  QWORD type = 0;
  EXPECT_EQ(CYM_OK, client.T()->GetOption(CYM_IPC_OPT_TRAN_TYPE, &type));
  EXPECT_EQ(2u, type);
  EXPECT_EQ(CYM_OK, SendText(client.T(), "ping"));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_iReceives == 1; }, 5000));
  EXPECT_EQ("ping", client.m_Data);
  // Both recorders are called on this thread, so they can be read here without Net.
  EXPECT_EQ("ping", server.m_Data);
  client.Reset();
  server.Reset();
  connector.Reset();
  acceptor.Reset();
}
