// Shared-memory IPC through thread proxies: callbacks on the user thread
// (the test's main thread), and a second process.
#include "qmemipc_test_util.h"

using namespace qmemipc_test;

namespace {

// Echoes every byte back through its transport proxy; runs on the main
// thread of its process.
class CShmEcho : public IYMShmIPCTransportSink, public IYMShmIPCAcceptorConnectorSink {
 public:
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport, CYMShmIPCTransportParameter*) override {
    if (!pthread_equal(m_Main, pthread_self())) m_bWrongThread = true;
    transport->SendData(data);
  }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {}
  void OnDisconnect(long reason, IYMShmIPCTransport*) override {
    m_lReason = reason;
    m_bDone = true;
  }
  CYMAutoPtr<IYMShmIPCTransport> m_pTransport;
  pthread_t m_Main = pthread_self();
  bool m_bWrongThread = false;
  bool m_bDone = false;
  long m_lReason = 0;
};

// A connector proxy of the main thread that tries until the other process listens.
bool ConnectWithRetry(CShmRecorder& rec, CYMAutoPtr<IYMShmIPCConnector>& connector, const CYMShmIPCAddr& peer,
                      CYMShmIPCAddr local) {
  return zolm_test::PumpUntil(
      [&] {
        if (rec.T()) return true;
        if (rec.m_Results.size() == (connector ? 1u : 0u)) {
          rec.m_Results.clear();
          if (!connector) CYMShmIPCManager::Instance()->CreateShmIPCClient(connector);
          connector->AsycConnect(&rec, peer, nullptr, &local);
        }
        return false;
      },
      10000);
}

}  // namespace

class ShmProxyTest : public CShmTest {};
class ShmProxyTwoProcessTest : public CShmTwoProcessTest {};

TEST_F(ShmProxyTwoProcessTest, TwoProcessesExchangeMessagesThroughProxies) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string dir = m_Dir.path();
  CChild child([&] {
    if (!StartNetworkThread()) return 2;
    CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
    CShmEcho echo;
    CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
    if (CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor) != CYM_OK) return 3;
    if (acceptor->StartListen(&echo, CYMShmIPCAddr(1, 1)) != CYM_OK) return 4;
    bool done = zolm_test::PumpUntil([&] { return echo.m_bDone; }, 20000);
    echo.m_pTransport.Reset();
    acceptor.Reset();
    zolm_test::PumpUntil([] { return false; }, 20);
    if (!done) return 5;
    if (echo.m_bWrongThread) return 6;
    return echo.m_lReason == CYM_ERROR_NETWORK_SOCKET_ERROR ? 0 : 7;
  });
  StartAfterFork();

  CShmRecorder client;
  client.ExpectThread(pthread_self());
  CYMAutoPtr<IYMShmIPCConnector> connector;
  ASSERT_TRUE(ConnectWithRetry(client, connector, CYMShmIPCAddr(1, 1), CYMShmIPCAddr(5, 1)));
  ASSERT_NE(nullptr, dynamic_cast<CYMShmIPCTransportThreadProxy*>(client.T()));
  CYMShmIPCAddr a;
  client.T()->GetShmIPCPeerAddr(a);
  EXPECT_EQ(CYMShmIPCAddr(1, 1), a);

  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string body = Pattern(i % 3 == 0 ? 64 : i % 3 == 1 ? 1024 : 16384 + i, expected.size());
    if (i == 100) body = Pattern(50000, expected.size());  // more than a segment
    CYMShmIPCTransportParameter parameter;
    ASSERT_EQ(CYM_OK, client.T()->SendData(body.data(), body.size(), &parameter));
    EXPECT_EQ(body.size(), parameter.m_qwBytes);
    expected += body;
  }
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Data.size() >= expected.size(); }, 15000));
  EXPECT_TRUE(client.m_Data == expected);
  for (size_t n : client.m_Sizes) EXPECT_LE(n, 20480u);
  EXPECT_FALSE(client.m_bWrongThread);
  EXPECT_EQ(CYM_OK, client.T()->Disconnect(0));
  EXPECT_EQ(0, child.Wait());
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(client.m_Disconnects.empty());
  client.Reset();
  connector.Reset();
}

TEST_F(ShmProxyTwoProcessTest, PeerThatDiesMidStreamGivesOneDisconnect) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string dir = m_Dir.path();
  CChild child([&] {
    if (!StartNetworkThread()) return 2;
    CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
    CShmRecorder rec;
    CYMAutoPtr<IYMShmIPCConnector> connector;
    if (!ConnectWithRetry(rec, connector, CYMShmIPCAddr(1, 1), CYMShmIPCAddr(6, 2))) return 3;
    // Keep sending until killed mid-stream.
    const std::string chunk = Pattern(4096);
    for (int i = 0; i < 100; ++i) {
      rec.T()->SendData(chunk.data(), chunk.size());
      zolm_test::PumpUntil([] { return false; }, 1);
    }
    kill(getpid(), SIGKILL);
    return 4;
  });
  StartAfterFork();
  CShmRecorder server;
  server.ExpectThread(pthread_self());
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMShmIPCAddr(1, 1)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !server.m_Disconnects.empty(); }, 15000));
  EXPECT_EQ(128 + SIGKILL, child.Wait());
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, server.m_Disconnects);
  // What arrived is the start of what the dead peer sent, in order.
  ASSERT_FALSE(server.m_Data.empty());
  const std::string chunk = Pattern(4096);
  bool inOrder = true;
  for (size_t i = 0; i < server.m_Data.size(); ++i)
    if (server.m_Data[i] != chunk[i % chunk.size()]) inOrder = false;
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(server.m_bWrongThread);
  server.Reset();
  acceptor.Reset();
}

TEST_F(ShmProxyTest, ProxyResults) {
  CShmRecorder sink;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  ASSERT_NE(nullptr, dynamic_cast<CYMShmIPCAcceptorThreadProxy*>(acceptor.Get()));
  EXPECT_EQ(0, acceptor->IsConnector());
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, acceptor->StartListen(nullptr, CYMShmIPCAddr(1, 1)));
  EXPECT_EQ(CYM_ERROR_FAILURE, acceptor->StartListen(&sink, CYMShmIPCAddr()));  // waited for
  EXPECT_EQ(CYM_OK, acceptor->StartListen(&sink, CYMShmIPCAddr(1, 1)));
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&sink, CYMShmIPCAddr(2, 2)));

  CYMAutoPtr<IYMShmIPCConnector> connector;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCClient(connector));
  EXPECT_EQ(1, connector->IsConnector());
  connector->AsycConnect(nullptr, CYMShmIPCAddr(1, 1));  // does nothing
  CShmRecorder client;
  client.ExpectThread(pthread_self());
  CYMShmIPCAddr local(5, 1);
  connector->AsycConnect(&client, CYMShmIPCAddr(1, 1), nullptr, &local);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.T() && sink.T(); }));
  EXPECT_EQ(std::vector<long>{CYM_OK}, client.m_Results);
  EXPECT_EQ(std::vector<long>{CYM_OK}, sink.m_Results);
  CYMMessageBlock empty(0);
  EXPECT_EQ(CYM_ERROR_FAILURE, client.T()->SendData(empty));
  EXPECT_EQ(CYM_ERROR_FAILURE, client.T()->SendData(nullptr, 5));
  EXPECT_EQ(CYM_ERROR_FAILURE, client.T()->SendData("x", 0));
  EXPECT_GE(client.T()->GetTransportHandle(), 0);
  EXPECT_EQ(CYM_OK, client.T()->SendData("ping", 4));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return sink.m_Data == "ping"; }));
  EXPECT_FALSE(client.m_bWrongThread);

  // Connect failures come back on the user thread too.
  CShmRecorder failed;
  CYMAutoPtr<IYMShmIPCConnector> other;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCClient(other));
  other->AsycConnect(&failed, CYMShmIPCAddr(9, 9), nullptr, &local);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !failed.m_Results.empty(); }));
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_ERROR}, failed.m_Results);
  client.Reset();
  sink.Reset();
}

TEST_F(ShmProxyTest, NoCallbackAfterDisconnectOrRelease) {
  CShmRecorder server;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMShmIPCAddr(1, 1)));
  for (bool release : {false, true}) {
    // The far side is real, on the network thread.
    CShmRecorder real;
    CYMAutoPtr<IYMShmIPCConnector> connector;
    Net([&] {
      CYMShmIPCManager::Instance()->CreateShmIPCClient(connector);
      CYMShmIPCAddr local(release ? 6 : 5, 1);
      connector->AsycConnect(&real, CYMShmIPCAddr(1, 1), nullptr, &local);
      return 0;
    });
    size_t index = release ? 1 : 0;
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.m_Transports.size() > index; }));
    ASSERT_TRUE(NetWait([&] { return real.T() != nullptr; }));
    Net([&] { return real.T()->SendData("data", 4); });
    ASSERT_TRUE(zolm_test::WaitUntil([] {
      return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->GetEventQueue()->GetPendingNum() > 0;
    }));
    int receivesBefore = static_cast<int>(server.m_Sizes.size());
    if (release)
      server.m_Transports.back().Reset();
    else
      server.m_Transports.back()->Disconnect(0);
    ASSERT_TRUE(NetWait([&] { return !real.m_Disconnects.empty(); }));
    Settle();
    EXPECT_EQ(receivesBefore, static_cast<int>(server.m_Sizes.size()));
    EXPECT_TRUE(server.m_Disconnects.empty());
    Net([&] {
      real.Reset();
      connector.Reset();
      return 0;
    });
  }
  server.Reset();
}

TEST_F(ShmProxyTest, NoIndicationAfterStopListen) {
  CShmRecorder user;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&user, CYMShmIPCAddr(1, 1)));
  CShmRecorder real;
  CYMAutoPtr<IYMShmIPCConnector> connector;
  Net([&] {
    CYMShmIPCManager::Instance()->CreateShmIPCClient(connector);
    CYMShmIPCAddr local(5, 1);
    connector->AsycConnect(&real, CYMShmIPCAddr(1, 1), nullptr, &local);
    return 0;
  });
  ASSERT_TRUE(zolm_test::WaitUntil([] {
    return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->GetEventQueue()->GetPendingNum() > 0;
  }));
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Net([&] { return real.m_Disconnects.empty() ? 0 : 1; }) == 1; }));
  EXPECT_TRUE(user.m_Results.empty());
  Net([&] {
    real.Reset();
    connector.Reset();
    return 0;
  });
}
