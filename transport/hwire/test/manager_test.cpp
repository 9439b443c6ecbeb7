// The manager's choice of real objects or thread proxies, the connector and
// acceptor proxies driven from the main thread, and the connector's
// handling of failed connects and origin-bound Basic credentials.
#include "hwire_client_util.h"

using namespace hwt;
using zolm_test::PumpUntil;

namespace {

class ManagerFixture : public ServerFixture {
 protected:
  // The order matters: the client channel and the connector go first, on the main thread that owns
  // the proxies. This thread's queue and the network thread are then drained, and only after that
  // does the base class take down the server side. Events still queued would otherwise reach
  // objects already gone.
  void TearDown() override {
    m_client.Drop();
    m_connector.Reset();
    // The condition is never true, so this simply runs the thread's queue for 50 ms.
    PumpUntil([] { return false; }, 50);  // the proxies' last events
    tlt::SettleNetwork(m_net);
    ServerFixture::TearDown();
  }
  void MakeProxyConnector() {
    IYMHttpConnector* c = nullptr;
    ASSERT_EQ(CYM_OK, IYMHttpManager::Instance()->CreateHttpConnector(c));
    m_connector = c;
    // The create call hands over one reference and m_connector has taken its own. Releasing the
    // first leaves m_connector as the single owner, which the reference counts in
    // CancelledOpenDeliversNothing depend on.
    c->ReleaseReference();
    ASSERT_NE(nullptr, dynamic_cast<CYMHttpConnectorThreadProxy*>(c));
  }
  CClientUser m_client;
  CYMAutoPtr<IYMHttpConnector> m_connector;
};

TEST_F(ManagerFixture, ConnectorProxyDeliversAChannelProxyOnTheCallersThread) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  MakeProxyConnector();
  CYMString path;
  EXPECT_EQ(CYM_ERROR_FAILURE, m_connector->GetUrlPath(path));  // no real connector yet
  ASSERT_EQ(CYM_OK, m_connector->AsyncOpen("http://127.0.0.1:" + std::to_string(port) + "/p", &m_client, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return m_client.Channel() != nullptr; }));
  moxbase::CYMThread* main = tlt::Current();
  // The connect is reported on the thread that called AsyncOpen(), not on the network thread that
  // made the connection.
  EXPECT_EQ(main, m_client.m_connectThread);
  IYMChannelHttpClient* ch = m_client.Channel();
  ASSERT_NE(nullptr, dynamic_cast<CYMHttpChannelClientThreadProxy*>(ch));
  EXPECT_EQ(CYM_OK, m_connector->GetUrlPath(path));
  EXPECT_EQ("/p", path);
  // Direct calls reach the real channel at once; the requests are posted.
  EXPECT_EQ(CYM_OK, ch->SetOrAddRequestHeader("X-Test", "1"));
  EXPECT_EQ(CYM_OK, ch->SetRequestMethod("POST"));
  // The second request is sent without waiting for the first response. The answers must still come
  // back in order, "/p:one" before "/p:two", over the one kept-alive connection.
  ASSERT_EQ(CYM_OK, SendText(ch, "one"));
  ASSERT_EQ(CYM_OK, SendText(ch, "two"));
  ASSERT_TRUE(PumpUntil([&] { return m_client.ResponseCount() == 2; }));
  EXPECT_EQ("/p:one", m_client.Response(0).body);
  EXPECT_EQ("/p:two", m_client.Response(1).body);
  EXPECT_EQ(main, m_client.Response(1).thread);
  long status = 0;
  EXPECT_EQ(CYM_OK, ch->GetResponseStatus(status));
  EXPECT_EQ(200, status);
  EXPECT_EQ("1", m_user.Request(0).headers.GetHeader("X-Test"));
  // WebSocket operations are posted and answer at once.
  CYMMessageBlock message(3, "abc", 0, 3);
  EXPECT_EQ(CYM_OK, ch->SendWebSocketText(message));
  // The caller's block still has its 3 bytes after the call, so posting the message does not
  // consume it.
  EXPECT_EQ(3u, message.GetChainedLength());
}

TEST_F(ManagerFixture, FailedAndTimedOutConnectsReachTheSink) {
  MakeProxyConnector();
  zolm_test::LoopbackPort closed;  // held, nobody listens: refused
  ASSERT_EQ(CYM_OK,
            m_connector->AsyncOpen("http://127.0.0.1:" + std::to_string(closed.Port()) + "/", &m_client, nullptr));
  // m_client collects one result per open, so the three opens of this test are found at the
  // indexes 0, 1 and 2.
  ASSERT_TRUE(PumpUntil([&] { return m_client.Connects().size() == 1; }));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_ERROR, m_client.Connects()[0]);
  // A listener whose backlog is full leaves the connect pending instead of refusing it, so the
  // one-second limit ends the attempt. The 20000 ms given to PumpUntil is only an outer bound.
  tlt::CFullBacklogListener full;
  ASSERT_TRUE(full.Ok());
  moxbase::CYMTimeValue oneSecond(1, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(full.Addr().GetPort()) + "/";
  ASSERT_EQ(CYM_OK, m_connector->AsyncOpen(url, &m_client, &oneSecond));
  ASSERT_TRUE(PumpUntil([&] { return m_client.Connects().size() == 2; }, 20000));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_client.Connects()[1]);
  EXPECT_EQ(nullptr, m_client.Channel());
  // A URL that does not parse reaches the sink as well.
  ASSERT_EQ(CYM_OK, m_connector->AsyncOpen("ftp://x/", &m_client, nullptr));
  // AsyncOpen() itself returned CYM_OK for the bad URL, so callers of the proxy must look for the
  // error in OnConnect().
  ASSERT_TRUE(PumpUntil([&] { return m_client.Connects().size() == 3; }));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_client.Connects()[2]);
}

// A host name is resolved off the network thread, then connected.
TEST_F(ManagerFixture, AHostNameIsResolvedThenConnected) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  MakeProxyConnector();
  ASSERT_EQ(CYM_OK, m_connector->AsyncOpen("http://localhost:" + std::to_string(port) + "/n", &m_client, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return m_client.Channel() != nullptr; }));
  ASSERT_EQ(CYM_OK, SendText(m_client.Channel(), "x"));
  ASSERT_TRUE(PumpUntil([&] { return m_client.ResponseCount() == 1; }));
  EXPECT_EQ("/n:x", m_client.Response(0).body);
}

TEST(ConnectorUrlTest, CreateUrlParsesOrRefuses) {
  CYMAutoPtr<CYMHttpConnector> connector(new CYMHttpConnector);
  // Starts as a non-null value that is never dereferenced, so the null check below proves that a
  // failed CreateUrl() clears the output.
  CYMHttpUrl* url = reinterpret_cast<CYMHttpUrl*>(1);
  EXPECT_EQ(CYM_ERROR_FAILURE, connector->CreateUrl("not a url", url));
  EXPECT_EQ(nullptr, url);
  ASSERT_EQ(CYM_OK, connector->CreateUrl("http://h:81/p", url));
  ASSERT_NE(nullptr, url);
  EXPECT_EQ("/p", std::string(url->GetPath()));
  EXPECT_EQ(81, static_cast<int>(url->GetPort()));
  // CreateUrl() hands its caller a reference, which is released here because no smart pointer took
  // it over.
  url->ReleaseReference();
}

// An open cancelled before its connect reaches the caller: a connect that
// completed meanwhile is closed (10002) on the caller's thread, and the
// sink hears nothing.
TEST_F(ManagerFixture, CancelledOpenDeliversNothing) {
  unsigned short port = 0;
  const int lfd = tlt::RawListen(port);
  ASSERT_GE(lfd, 0);
  timeval tv = {20, 0};
  setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));  // bounds the accept
  MakeProxyConnector();
  auto* proxy = dynamic_cast<CYMHttpConnectorThreadProxy*>(m_connector.Get());
  EXPECT_EQ(CYM_OK, m_connector->Cancel());  // nothing in progress
  ASSERT_EQ(CYM_OK, m_connector->AsyncOpen("http://127.0.0.1:" + std::to_string(port) + "/", &m_client, nullptr));
  // Once accept() returns, the connection exists at TCP level, so the cancel below meets a
  // completed connect and not one in progress.
  const int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // An empty task run on the network thread acts as a barrier: when it returns, the open event
  // queued before it has been handled. Without it, a reference count of 2 could come from that
  // event and not from the connect's report.
  zolm_test::RunOn(m_net, [] { return 0; });  // the open event has gone
  // The connect's report now waits in this thread's queue, holding the
  // proxy; this thread cancels before it reads it.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return proxy->GetReference() == 2; }, 20000));
  // The wait above did not run this thread's queue, so the report is still unread: one reference
  // belongs to m_connector, the other to the report. Pumping afterwards consumes the report and
  // brings the count back to 1.
  EXPECT_EQ(CYM_OK, m_connector->Cancel());
  ASSERT_TRUE(PumpUntil([&] { return proxy->GetReference() == 1; }));
  EXPECT_TRUE(tlt::RawSeesClose(peer));
  EXPECT_TRUE(m_client.Connects().empty());
  EXPECT_EQ(nullptr, m_client.Channel());
  close(peer);
  close(lfd);
}

TEST_F(ManagerFixture, AcceptorProxy) {
  IYMChannelServerAcceptor* a = nullptr;
  ASSERT_EQ(CYM_OK, IYMHttpManager::Instance()->CreateHttpAcceptor(a));
  CYMAutoPtr<IYMChannelServerAcceptor> acceptor(a);
  a->ReleaseReference();
  ASSERT_NE(nullptr, dynamic_cast<CYMHttpAcceptorThreadProxy*>(a));
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, a->PrivateKey("k"));
  zolm_test::LoopbackPort hold;
  unsigned short port = hold.Port();
  ASSERT_EQ(CYM_OK, a->StartListen(&m_user, tlt::Loopback(port)));
  // A second StartListen() on a listening acceptor is refused, whereas StopListen() may be
  // repeated, as the end of the test shows.
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, a->StartListen(&m_user, tlt::Loopback(port)));
  int fd = tlt::RawConnect(port);
  ASSERT_GE(fd, 0);
  RawSend(fd, "GET /q HTTP/1.1\r\n\r\n");
  // The user (on this thread) answers "/q:" through the server channel proxy.
  std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n/q:";
  // The server callbacks run on this thread, so its queue must be pumped for the request to be
  // seen and answered. A blocking read at this point would stall both.
  ASSERT_TRUE(PumpUntil([&] { return m_user.RequestCount() == 1; }));
  EXPECT_NE(nullptr, dynamic_cast<CYMHttpChannelServerThreadProxy*>(m_user.Request(0).channel));
  // Runs whatever is still queued for 20 ms, because the blocking read that follows would keep
  // this thread from handling it.
  PumpUntil([] { return false; }, 20);
  EXPECT_EQ(expected, tlt::RawReadN(fd, expected.size()));
  close(fd);
  EXPECT_EQ(CYM_OK, a->StopListen(0));
  EXPECT_EQ(CYM_OK, a->StopListen(0));
  // These channels are proxies used from this thread, so they are dropped here. The network-thread
  // clear in TearDown() then finds an empty list.
  m_user.Clear();
  acceptor.Reset();
}

TEST_F(ManagerFixture, BasicCredentialsBelongToTheFirstOriginOpened) {
  unsigned short portA = 0, portB = 0;
  int listenA = tlt::RawListen(portA), listenB = tlt::RawListen(portB);
  ASSERT_GE(listenA, 0);
  ASSERT_GE(listenB, 0);
  // Makes one complete request and returns its raw text. The connector lives on the network
  // thread, so every call on it goes through RunOn(), and the test thread waits with WaitUntil()
  // because no events come to its own queue. The empty body is enough to send a head, and dropping
  // the channel at the end makes the next call connect anew.
  auto openAndRead = [&](int listenFd, unsigned short port) {
    m_client.Drop();
    RunOn(m_net, [&] {
      return m_connector->AsyncOpen("http://127.0.0.1:" + std::to_string(port) + "/", &m_client, nullptr);
    });
    int fd = RawAccept(listenFd);
    EXPECT_TRUE(WaitUntil([&] { return m_client.Channel() != nullptr; }));
    RunOn(m_net, [&] { return SendText(m_client.Channel(), ""); });
    std::string request = RawReadRequest(fd);
    close(fd);
    RunOn(m_net, [&] {
      m_client.Drop();
      return 0;
    });
    return request;
  };
  // The manager picks the real object or a proxy by the calling thread, so creating the connector
  // inside RunOn() yields one to be used directly on the network thread.
  RunOn(m_net, [&] {
    IYMHttpConnector* c = nullptr;
    IYMHttpManager::Instance()->CreateHttpConnector(c);
    m_connector = c;
    c->ReleaseReference();
    return c->BasicAuthenInfo("u", "p");
  });
  // "dTpw" is the Base64 form of "u:p", the user and password joined by a colon as Basic
  // authentication requires.
  EXPECT_NE(std::string::npos, openAndRead(listenA, portA).find("\r\nAuthorization: Basic dTpw\r\n"));
  EXPECT_NE(std::string::npos, openAndRead(listenA, portA).find("\r\nAuthorization: Basic dTpw\r\n"));
  // Only the port differs from the first open, and that is enough to make it another origin.
  EXPECT_EQ(std::string::npos, openAndRead(listenB, portB).find("Authorization"));
  EXPECT_EQ(std::string::npos, openAndRead(listenA, portA).find("Authorization"));  // dropped for good
  RunOn(m_net, [&] {
    // Released on the network thread where it was used, so the Reset() in TearDown() has nothing
    // left to do on the main thread.
    m_connector.Reset();
    return 0;
  });
  close(listenA);
  close(listenB);
}

}  // namespace
