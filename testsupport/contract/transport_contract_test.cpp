// The contract every carrier's thread proxies keep, stated once and run
// against each carrier: callbacks on the user thread, early data kept until
// OpenWithSink, release inside a callback, nothing after release, stale
// connect indications dropped, and the last release after the network
// thread ended or from another thread. The sinks are strict mocks: a
// callback that is not expected fails where it happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "moxbase/moxbase.h"
#include "qmem/qmem.h"
#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"
#include "shm_segments.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "UXSCTPManager.h"

using ::testing::_;
using ::testing::AtMost;
using ::testing::Invoke;
using ::testing::StrictMock;

// The leak sanitizer's check, where the build has it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

pthread_t g_user;
bool OnUserThread() { return pthread_equal(g_user, pthread_self()) != 0; }

CYMThread* StartNetworkThread() {
  CYMThread* net = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
  if (net) return net;
  if (CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, net) !=
          CYM_OK ||
      net->Start() != CYM_OK)
    return nullptr;
  return net;
}

// ------------------------------------------------------------- carriers
// Each names its interfaces, starts its threads, and listens and connects
// through thread proxies made on the calling (user) thread.

template <unsigned long Type, bool Datagram>
struct TlayerCarrier {
  using Transport = tlayer::IYMTransport;
  using TransportSink = tlayer::IYMTransportSink;
  using Parameter = tlayer::CYMTransportParameter;
  using Acceptor = tlayer::IYMAcceptor;
  using Connector = tlayer::IYMConnector;
  using ConnectorSink = tlayer::IYMAcceptorConnectorSink;
  template <class Owner>
  struct SinkBase : ConnectorSink {
    void OnConnectIndication(long result, Transport* t, tlayer::IYMAcceptorConnectorId*) override {
      static_cast<Owner*>(this)->Indication(result, t);
    }
  };
  static constexpr bool kDatagram = Datagram;

  CYMThread* Start() {
    if (tlayer::CYMConnectionManager::Instance()->Init() != CYM_OK) return nullptr;
    return tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
  }
  int Listen(CYMAutoPtr<Acceptor>& acceptor, ConnectorSink* sink) {
    zolm_test::LoopbackPort held(Datagram);
    m_Port = held.Port();
    if (Datagram) held.Free();
    int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(Type, acceptor);
    return rv != CYM_OK ? rv : acceptor->StartListen(sink, CYMInetAddr("127.0.0.1", m_Port));
  }
  int MakeConnector(CYMAutoPtr<Connector>& connector) {
    return tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(Type, connector);
  }
  void Connect(Connector* connector, ConnectorSink* sink) {
    connector->AsycConnect(sink, CYMInetAddr("127.0.0.1", m_Port));
  }
  unsigned short m_Port = 0;
};

// Types of their own, so that a test's listing names the carrier
// ("TypeParam = ...TcpCarrier") instead of the template's arguments.
struct TcpCarrier : TlayerCarrier<tlayer::CYM_CONNECTION_TCP, false> {};
struct UdpCarrier : TlayerCarrier<tlayer::CYM_CONNECTION_UDP, true> {};

template <unsigned long Type, bool Datagram>
struct PipeCarrier {
  using Transport = qpipe::IYMIPCTransport;
  using TransportSink = qpipe::IYMIPCTransportSink;
  using Parameter = qpipe::CYMIPCTransportParameter;
  using Acceptor = qpipe::IYMIPCAcceptor;
  using Connector = qpipe::IYMIPCConnector;
  using ConnectorSink = qpipe::IYMIPCAcceptorConnectorSink;
  template <class Owner>
  struct SinkBase : ConnectorSink {
    void OnIPCConnectIndication(long result, Transport* t, qpipe::IYMIPCAcceptorConnectorId*) override {
      static_cast<Owner*>(this)->Indication(result, t);
    }
  };
  static constexpr bool kDatagram = Datagram;

  CYMThread* Start() { return StartNetworkThread(); }
  int Listen(CYMAutoPtr<Acceptor>& acceptor, ConnectorSink* sink) {
    Acceptor* made = nullptr;
    int rv = qpipe::CYMIPCManager::Instance()->CreateIPCServer(Type, made);
    if (rv != CYM_OK) return rv;
    acceptor.ParaOut() = made;
    return acceptor->StartListen(sink, CYMIPCAddr((m_Dir.path() + "/srv").c_str()));
  }
  int MakeConnector(CYMAutoPtr<Connector>& connector) {
    Connector* made = nullptr;
    int rv = qpipe::CYMIPCManager::Instance()->CreateIPCClient(Type, made);
    connector.ParaOut() = made;
    return rv;
  }
  void Connect(Connector* connector, ConnectorSink* sink) {
    CYMIPCAddr local((m_Dir.path() + "/cli" + std::to_string(++m_iClients)).c_str());
    connector->AsycConnect(sink, CYMIPCAddr((m_Dir.path() + "/srv").c_str()), nullptr, &local);
  }
  zolm_test::TempDir m_Dir;
  int m_iClients = 0;
};

struct PipeStreamCarrier : PipeCarrier<qpipe::CYM_IPC_TYPE_STREAM, false> {};
struct PipeDatagramCarrier : PipeCarrier<qpipe::CYM_IPC_TYPE_DATAGRAM, true> {};

struct QMemCarrier {
  using Transport = qmem::IYMQMemTransport;
  using TransportSink = qmem::IYMQMemTransportSink;
  using Parameter = qmem::CYMQMemTransportParameter;
  using Acceptor = qmem::IYMQMemAcceptor;
  using Connector = qmem::IYMQMemConnector;
  using ConnectorSink = qmem::IYMQMemAcceptorConnectorSink;
  template <class Owner>
  struct SinkBase : ConnectorSink {
    void OnShmConnectIndication(long result, Transport* t, qmem::IYMQMemAcceptorConnectorId*) override {
      static_cast<Owner*>(this)->Indication(result, t);
    }
  };
  static constexpr bool kDatagram = false;

  CYMThread* Start() { return static_cast<qmem::CYMQMemManagerImp*>(qmem::CYMQMemManager::Instance())->GetShmThread(); }
  int Listen(CYMAutoPtr<Acceptor>& acceptor, ConnectorSink* sink) {
    Acceptor* made = nullptr;
    int rv = qmem::CYMQMemManager::Instance()->CreateQMemServer(qmem::CYM_QMEM_TYPE_STREAM, made);
    if (rv != CYM_OK) return rv;
    acceptor.ParaOut() = made;
    return acceptor->StartListen(sink, CYMShmAddr((m_Dir.path() + "/srv").c_str()));
  }
  int MakeConnector(CYMAutoPtr<Connector>& connector) {
    Connector* made = nullptr;
    int rv = qmem::CYMQMemManager::Instance()->CreateQMemClient(qmem::CYM_QMEM_TYPE_STREAM, made);
    connector.ParaOut() = made;
    return rv;
  }
  void Connect(Connector* connector, ConnectorSink* sink) {
    CYMShmAddr local((m_Dir.path() + "/cli" + std::to_string(++m_iClients)).c_str());
    connector->AsycConnect(sink, CYMShmAddr((m_Dir.path() + "/srv").c_str()), nullptr, &local);
  }
  zolm_test::TempDir m_Dir;
  int m_iClients = 0;
};

struct ShmIPCCarrier {
  using Transport = qmemipc::IYMShmIPCTransport;
  using TransportSink = qmemipc::IYMShmIPCTransportSink;
  using Parameter = qmemipc::CYMShmIPCTransportParameter;
  using Acceptor = qmemipc::IYMShmIPCAcceptor;
  using Connector = qmemipc::IYMShmIPCConnector;
  using ConnectorSink = qmemipc::IYMShmIPCAcceptorConnectorSink;
  template <class Owner>
  struct SinkBase : ConnectorSink {
    void OnShmIPCConnectIndication(long result, Transport* t, qmemipc::IYMShmIPCAcceptorConnectorId*) override {
      static_cast<Owner*>(this)->Indication(result, t);
    }
  };
  static constexpr bool kDatagram = false;

  CYMThread* Start() {
    CYMThread* net = StartNetworkThread();
    qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_Dir.path());
    return net;
  }
  int Listen(CYMAutoPtr<Acceptor>& acceptor, ConnectorSink* sink) {
    int rv = qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor);
    return rv != CYM_OK ? rv : acceptor->StartListen(sink, qmemipc::CYMShmIPCAddr(1, 1));
  }
  int MakeConnector(CYMAutoPtr<Connector>& connector) {
    return qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(connector);
  }
  void Connect(Connector* connector, ConnectorSink* sink) {
    qmemipc::CYMShmIPCAddr local(5, static_cast<WORD>(++m_iClients));
    connector->AsycConnect(sink, qmemipc::CYMShmIPCAddr(1, 1), nullptr, &local);
  }
  // Segments outlive the processes that used them.
  ~ShmIPCCarrier() { zolm_test::RemoveShmSegments(CYMString(m_Dir.path())); }
  zolm_test::TempDir m_Dir;
  int m_iClients = 0;
};

// SCTP associations over the user-space stack's UDP carriers; each client
// binds an SCTP port of its own choosing.
struct SctpCarrier {
  using Transport = uxsctp::IUXSCTPTransport;
  using TransportSink = uxsctp::IUXSCTPTransportSink;
  using Parameter = uxsctp::CUXSCTPTransportParameter;
  using Acceptor = uxsctp::IUXSCTPAcceptor;
  using Connector = uxsctp::IUXSCTPConnector;
  using ConnectorSink = uxsctp::IUXSCTPAcceptorConnectorSink;
  template <class Owner>
  struct SinkBase : ConnectorSink {
    void OnSCTPConnectIndication(long result, Transport* t, uxsctp::IUXSCTPAcceptorConnectorId*) override {
      static_cast<Owner*>(this)->Indication(result, t);
    }
  };
  static constexpr bool kDatagram = false;

  CYMThread* Start() { return uxsctp::CUXSCTPManagerImp::GetInstance()->GetReactorThread(); }
  int Listen(CYMAutoPtr<Acceptor>& acceptor, ConnectorSink* sink) {
    zolm_test::LoopbackPort held(true);
    m_Port = held.Free();
    int rv = uxsctp::CUXSCTPManager::Instance()->CreateSCTPServer(acceptor.ParaOut());
    return rv != CYM_OK ? rv : acceptor->StartListen(sink, CYMInetAddr("127.0.0.1", m_Port), 5000);
  }
  int MakeConnector(CYMAutoPtr<Connector>& connector) {
    return uxsctp::CUXSCTPManager::Instance()->CreateSCTPClient(connector.ParaOut());
  }
  void Connect(Connector* connector, ConnectorSink* sink) {
    connector->AsycConnect(sink, CYMInetAddr("127.0.0.1", m_Port), 0, 5000, nullptr);
  }
  unsigned short m_Port = 0;
};

// The handle a disconnected transport shows; an association has no handle
// of its own.
template <class T>
int HandleOf(T* t) {
  return t->GetTransportHandle();
}
inline int HandleOf(uxsctp::IUXSCTPTransport*) { return -1; }

// ----------------------------------------------------------- strict sinks

template <class C>
class MockConnectorSink : public C::template SinkBase<MockConnectorSink<C>> {
 public:
  MOCK_METHOD(void, Indication, (long result, typename C::Transport* transport));
};

template <class C>
class MockTransportSink : public C::TransportSink {
 public:
  MOCK_METHOD(void, OnReceive, (CYMMessageBlock & data, typename C::Transport* transport,
                                typename C::Parameter* parameter),
              (override));
  MOCK_METHOD(void, OnSend, (typename C::Transport * transport, typename C::Parameter* parameter), (override));
  MOCK_METHOD(void, OnDisconnect, (long reason, typename C::Transport* transport), (override));
};

// --------------------------------------------------------------- fixture

template <class C>
class TransportContractTest : public ::testing::Test {
 protected:
  using Transport = typename C::Transport;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
    g_user = pthread_self();
    m_pNet = m_Carrier.Start();
    ASSERT_NE(nullptr, m_pNet);
  }
  void TearDown() override {
    m_Server.Reset();
    m_Client.Reset();
    if (m_Acceptor) m_Acceptor->StopListen(0);
    m_Acceptor.Reset();
    m_Connector.Reset();
    Pump(50);
  }
  static bool Pump(int ms) { return zolm_test::PumpUntil([] { return false; }, ms); }
  static void Send(Transport* t, const std::string& text) {
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    EXPECT_EQ(CYM_OK, t->SendData(block));
  }
  // Received bytes are appended to `into`, on the user thread.
  static void Collect(MockTransportSink<C>& sink, std::string& into) {
    EXPECT_CALL(sink, OnReceive(_, _, _)).WillRepeatedly(Invoke([&into](CYMMessageBlock& data, Transport*, auto*) {
      EXPECT_TRUE(OnUserThread());
      into += data.FlattenChained();
    }));
  }

  // A listening acceptor proxy and a client transport proxy opened with
  // `client`. The server's transport is kept in m_Server (open with
  // `server` unless null); a datagram acceptor hears of its peer with the
  // first datagram, so the client sends `hello` first.
  void Link(MockTransportSink<C>* server, MockTransportSink<C>& client, const std::string& hello = "hi") {
    EXPECT_CALL(m_ServerConn, Indication(CYM_OK, _)).WillOnce(Invoke([this, server](long, Transport* t) {
      EXPECT_TRUE(OnUserThread());
      m_Server = t;
      m_bServerIndicated = true;
      if (server) {
        EXPECT_EQ(CYM_OK, t->OpenWithSink(server));
      }
    }));
    EXPECT_CALL(m_ClientConn, Indication(CYM_OK, _)).WillOnce(Invoke([this, &client](long, Transport* t) {
      EXPECT_TRUE(OnUserThread());
      m_Client = t;
      EXPECT_EQ(CYM_OK, t->OpenWithSink(&client));
    }));
    ASSERT_EQ(CYM_OK, m_Carrier.Listen(m_Acceptor, &m_ServerConn));
    ASSERT_EQ(CYM_OK, m_Carrier.MakeConnector(m_Connector));
    m_Carrier.Connect(m_Connector.Get(), &m_ClientConn);
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_Client.Get() != nullptr; }));
    if (!hello.empty()) Send(m_Client.Get(), hello);
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_bServerIndicated; }));
  }

  // A datagram acceptor announces a peer again once its transport for that
  // peer went (a carrier rule): the next datagram brings one new indication,
  // whose transport nobody keeps.
  void ExpectNewPeerIndication(bool* arrived = nullptr) {
    if (C::kDatagram) {
      EXPECT_CALL(m_ServerConn, Indication(CYM_OK, _)).WillOnce(Invoke([arrived](long, Transport*) {
        EXPECT_TRUE(OnUserThread());
        if (arrived) *arrived = true;
      }));
    }
  }

  // Links, ends the network thread, releases everything and ends the
  // process: 0 when nothing failed. `queued`: the releases come first and
  // their retires are still queued on the network thread when it ends.
  void ReleaseAfterTheNetworkThreadEndedThenExit(bool queued) {
    {
      StrictMock<MockTransportSink<C>> server;
      StrictMock<MockTransportSink<C>> client;
      std::string atServer;
      Collect(server, atServer);
      Link(&server, client, "x");
      EXPECT_TRUE(zolm_test::PumpUntil([&] { return atServer == "x"; }));
      std::atomic<bool> go{false};
      if (queued) {
        zolm_test::PostTo(m_pNet, [&go] {
          while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 0;
        });
      } else {
        m_pNet->Stop();
        m_pNet->Join();
      }
      m_Client.Reset();
      m_Server.Reset();
      m_Acceptor.Reset();
      m_Connector.Reset();
      if (queued) {
        m_pNet->Stop();  // after the blocking event; the retires behind it are dropped unrun
        go = true;
        m_pNet->Join();
      }
      Pump(50);
    }
    // Under the leak sanitizer, what the releases left behind counts too.
    const bool leaked = __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0;
    const bool failed = ::testing::Test::HasFailure() || leaked;
    fprintf(stderr, "%s\n", failed ? "failed" : "released");
    _exit(failed ? 1 : 0);
  }

  C m_Carrier;
  CYMThread* m_pNet = nullptr;
  StrictMock<MockConnectorSink<C>> m_ServerConn, m_ClientConn;
  CYMAutoPtr<typename C::Acceptor> m_Acceptor;
  CYMAutoPtr<typename C::Connector> m_Connector;
  CYMAutoPtr<Transport> m_Server, m_Client;
  bool m_bServerIndicated = false;
};

using Carriers = ::testing::Types<TcpCarrier, UdpCarrier, PipeStreamCarrier, PipeDatagramCarrier, QMemCarrier,
                                  ShmIPCCarrier, SctpCarrier>;

class CarrierNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same<T, TcpCarrier>()) return "Tcp";
    if (std::is_same<T, UdpCarrier>()) return "Udp";
    if (std::is_same<T, PipeStreamCarrier>()) return "PipeStream";
    if (std::is_same<T, PipeDatagramCarrier>()) return "PipeDatagram";
    if (std::is_same<T, QMemCarrier>()) return "QMem";
    if (std::is_same<T, SctpCarrier>()) return "Sctp";
    return "ShmIPC";
  }
};

TYPED_TEST_SUITE(TransportContractTest, Carriers, CarrierNames);

}  // namespace

TYPED_TEST(TransportContractTest, CallbacksArriveOnTheUserThreadAndNoneAfterRelease) {
  StrictMock<MockTransportSink<TypeParam>> server, client;
  std::string atServer, atClient;
  this->Collect(server, atServer);
  this->Collect(client, atClient);
  this->Link(&server, client, "ping");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return atServer == "ping"; }));
  this->Send(this->m_Server.Get(), "pong");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return atClient == "pong"; }));

  // The client goes: a stream server hears of it once, on the user thread;
  // the client's own sink hears nothing more.
  bool gone = TypeParam::kDatagram;
  if (!TypeParam::kDatagram)
    EXPECT_CALL(server, OnDisconnect(_, this->m_Server.Get())).WillOnce(Invoke([&](long, auto*) {
      EXPECT_TRUE(OnUserThread());
      gone = true;
    }));
  this->m_Client.Reset();
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return gone; }));
  this->m_Server.Reset();
  this->Pump(50);
}

TYPED_TEST(TransportContractTest, DataBeforeOpenWithSinkIsKeptAndFollowsItInOrder) {
  StrictMock<MockTransportSink<TypeParam>> server, client;
  std::string atServer;
  this->Link(nullptr, client, "a");
  this->Send(this->m_Client.Get(), "b");
  this->Send(this->m_Client.Get(), "c");
  this->Pump(100);  // arrives, nobody listens yet
  this->Collect(server, atServer);
  ASSERT_EQ(CYM_OK, this->m_Server->OpenWithSink(&server));
  EXPECT_EQ("", atServer);  // never inside OpenWithSink
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return atServer == "abc"; }));
}

TYPED_TEST(TransportContractTest, ReleaseInsideOnReceiveEndsTheCallbacks) {
  StrictMock<MockTransportSink<TypeParam>> server, client;
  int receives = 0;
  EXPECT_CALL(server, OnReceive(_, _, _)).WillOnce(Invoke([&](CYMMessageBlock&, auto*, auto*) {
    ++receives;
    this->m_Server.Reset();  // the last reference
  }));
  this->Link(&server, client, "one");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return receives == 1; }));
  this->ExpectNewPeerIndication();
  this->Send(this->m_Client.Get(), "two");
  this->m_Client.Reset();
  this->Pump(100);
  EXPECT_EQ(1, receives);
}

TYPED_TEST(TransportContractTest, NothingAfterDisconnect) {
  StrictMock<MockTransportSink<TypeParam>> server, client;
  std::string atServer;
  this->Collect(server, atServer);
  this->Link(&server, client, "x");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return atServer == "x"; }));
  EXPECT_EQ(CYM_OK, this->m_Server->Disconnect(0));
  EXPECT_EQ(-1, HandleOf(this->m_Server.Get()));
  // A stream client hears of the close; a datagram sent afterwards makes a
  // new peer transport; the disconnected side hears nothing.
  bool done = false;
  if (TypeParam::kDatagram) {
    this->ExpectNewPeerIndication(&done);
    this->Send(this->m_Client.Get(), "late");
  } else {
    EXPECT_CALL(client, OnDisconnect(_, _)).WillOnce(Invoke([&](long, auto*) { done = true; }));
  }
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return done; }));
  this->Pump(50);
  EXPECT_EQ("x", atServer);
}

TYPED_TEST(TransportContractTest, AConnectCancelledAndStartedAgainReportsOnlyTheNewOne) {
  StrictMock<MockConnectorSink<TypeParam>> cancelled, current;
  StrictMock<MockTransportSink<TypeParam>> data;
  ASSERT_EQ(CYM_OK, this->m_Carrier.Listen(this->m_Acceptor, &this->m_ServerConn));
  EXPECT_CALL(this->m_ServerConn, Indication(_, _)).Times(AtMost(2));
  ASSERT_EQ(CYM_OK, this->m_Carrier.MakeConnector(this->m_Connector));
  this->m_Carrier.Connect(this->m_Connector.Get(), &cancelled);
  this->m_Connector->CancelConnect();
  int indications = 0;
  EXPECT_CALL(current, Indication(CYM_OK, _)).WillOnce(Invoke([&](long, typename TypeParam::Transport* t) {
    EXPECT_TRUE(OnUserThread());
    ++indications;
    this->m_Client = t;
  }));
  this->m_Carrier.Connect(this->m_Connector.Get(), &current);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return indications == 1; }));
  this->Pump(100);
}

TYPED_TEST(TransportContractTest, NoIndicationAfterStopListen) {
  StrictMock<MockConnectorSink<TypeParam>> client;
  ASSERT_EQ(CYM_OK, this->m_Carrier.Listen(this->m_Acceptor, &this->m_ServerConn));
  EXPECT_CALL(client, Indication(_, _)).Times(AtMost(1)).WillRepeatedly(Invoke([&](long, auto* t) {
    if (t) this->m_Client = t;
  }));
  ASSERT_EQ(CYM_OK, this->m_Carrier.MakeConnector(this->m_Connector));
  this->m_Carrier.Connect(this->m_Connector.Get(), &client);
  // The network thread accepts while this thread looks away; the
  // indication waits in this thread's queue and finds the acceptor stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CYM_OK, this->m_Acceptor->StopListen(0));
  this->Pump(100);
}

// The last reference goes on a thread that is neither the user's nor the
// network's: the proxy still retires on the network thread and no callback
// reaches its sink.
TYPED_TEST(TransportContractTest, LastReleaseFromAnotherThread) {
  StrictMock<MockTransportSink<TypeParam>> server, client;
  std::string atServer;
  this->Collect(server, atServer);
  this->Link(&server, client, "x");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return atServer == "x"; }));
  bool gone = TypeParam::kDatagram;
  if (!TypeParam::kDatagram)
    EXPECT_CALL(server, OnDisconnect(_, _)).WillOnce(Invoke([&](long, auto*) { gone = true; }));
  typename TypeParam::Transport* last = this->m_Client.Detach();
  std::thread([last] { last->ReleaseReference(); }).join();
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return gone; }));
  this->Pump(50);
}

// The network thread has ended: releasing what is left neither crashes nor
// leaks (the address sanitizer checks), and no callback follows. Run in a
// process of its own, as the ended thread cannot serve later tests.
TYPED_TEST(TransportContractTest, LastReleaseAfterTheNetworkThreadEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(this->ReleaseAfterTheNetworkThreadEndedThenExit(false), ::testing::ExitedWithCode(0), "released");
}

// The last releases reach the network thread's queue, and the thread ends
// before it runs them: the proxies still retire and nothing leaks.
TYPED_TEST(TransportContractTest, LastReleaseQueuedWhenTheNetworkThreadEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(this->ReleaseAfterTheNetworkThreadEndedThenExit(true), ::testing::ExitedWithCode(0), "released");
}
