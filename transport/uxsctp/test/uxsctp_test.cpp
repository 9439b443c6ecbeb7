// SCTP associations over the stack's UDP carriers: the manager and its
// carriers, the real objects on the reactor thread, the thread proxies,
// and an association with a peer in another process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "UXSCTPEndpoints.h"
#include "UXSCTPThreadProxy.h"
#include "callback_threads.h"
#include "testsupport.h"
#include "tlayer/test/tlayer_test_util.h"

using namespace uxsctp;
using tlt::Current;
using tlt::Loopback;
using tlt::Pattern;
using zolm_test::PumpUntil;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

extern char** environ;

namespace {

class CConnectSink : public IUXSCTPAcceptorConnectorSink {
 public:
  void OnSCTPConnectIndication(long result, IUXSCTPTransport* transport, IUXSCTPAcceptorConnectorId*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_transports.push_back(transport);
    m_threads.Add(Current());
    if (m_onIndication) m_onIndication(transport);
    ++m_count;
  }
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  CYMAutoPtr<IUXSCTPTransport> Transport(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transports.at(i);
  }
  // True when every callback so far ran on `thread`.
  bool AllOn(CYMThread* thread) const { return m_threads.AllOn(thread); }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transports.clear();
  }
  std::function<void(IUXSCTPTransport*)> m_onIndication;
  std::atomic<int> m_count{0};

 private:
  std::mutex m_mutex;
  std::vector<long> m_results;
  std::vector<CYMAutoPtr<IUXSCTPTransport>> m_transports;
  zolm_test::CallbackThreads m_threads;
};

// Records every message as it came (one OnReceive each).
class CDataSink : public IUXSCTPTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, IUXSCTPTransport* transport, CUXSCTPTransportParameter*) override {
    std::string bytes = data.FlattenChained();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(bytes);
    }
    m_threads.Add(Current());
    if (m_echo) transport->SendData(bytes.data(), bytes.size(), nullptr);
    ++m_receives;
  }
  void OnSend(IUXSCTPTransport*, CUXSCTPTransportParameter*) override { ++m_sends; }
  void OnDisconnect(long reason, IUXSCTPTransport*) override {
    m_reason = reason;
    m_threads.Add(Current());
    ++m_disconnects;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  // True when every callback so far ran on `thread`.
  bool AllOn(CYMThread* thread) const { return m_threads.AllOn(thread); }
  bool m_echo = false;
  std::atomic<int> m_receives{0}, m_sends{0}, m_disconnects{0};
  std::atomic<long> m_reason{-1};

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
  zolm_test::CallbackThreads m_threads;
};

int Send(IUXSCTPTransport* t, const std::string& bytes) {
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  return t->SendData(block, nullptr);
}

class UXSCTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
    m_pManager = CUXSCTPManagerImp::GetInstance();
    m_pReactor = m_pManager->GetReactorThread();
    ASSERT_NE(nullptr, m_pReactor);
  }
  void TearDown() override {
    // Proxies belong to this thread, real objects to the reactor's.
    m_ServerConn.Clear();
    m_ClientConn.Clear();
    m_Acceptor.Reset();
    m_Connector.Reset();
    RunOn(m_pReactor, [this] {
      m_RealServerConn.Clear();
      m_RealClientConn.Clear();
      m_RealAcceptor.Reset();
      m_RealConnectors.clear();
      return 0;
    });
    PumpUntil([] { return false; }, 50);
  }

  // Through proxies on this thread: a listening acceptor and a connected,
  // opened client.
  void LinkProxies(CDataSink* server, CDataSink& client) {
    if (server) m_ServerConn.m_onIndication = [server](IUXSCTPTransport* t) { t->OpenWithSink(server); };
    zolm_test::LoopbackPort held(true);
    m_wUdpPort = held.Free();
    ASSERT_EQ(CYM_OK, m_pManager->CreateSCTPServer(m_Acceptor.ParaOut()));
    ASSERT_EQ(nullptr, dynamic_cast<CUXSCTPAcceptor*>(m_Acceptor.Get()));
    ASSERT_EQ(CYM_OK, m_Acceptor->StartListen(&m_ServerConn, Loopback(m_wUdpPort), 5000));
    ASSERT_EQ(CYM_OK, m_pManager->CreateSCTPClient(m_Connector.ParaOut()));
    ASSERT_EQ(CYM_OK, m_Connector->AsycConnect(&m_ClientConn, Loopback(m_wUdpPort), 5001, 5000, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return m_ClientConn.m_count == 1 && m_ServerConn.m_count == 1; }, 10000));
    ASSERT_EQ(CYM_OK, m_ClientConn.Result(0));
    m_Client = m_ClientConn.Transport(0);
    ASSERT_EQ(CYM_OK, m_Client->OpenWithSink(&client));
    m_Server = m_ServerConn.Transport(0);
  }

  // Real objects on the reactor thread: a listening acceptor on a UDP port
  // of its own (returned).
  unsigned short ListenReal(CDataSink* server) {
    if (server) m_RealServerConn.m_onIndication = [server](IUXSCTPTransport* t) { t->OpenWithSink(server); };
    zolm_test::LoopbackPort held(true);
    const unsigned short port = held.Free();
    EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
      int rv = m_pManager->CreateSCTPServer(m_RealAcceptor.ParaOut());
      return rv != CYM_OK ? rv : m_RealAcceptor->StartListen(&m_RealServerConn, Loopback(port), 6000);
    }));
    return port;
  }
  // A real connector's association, opened with `sink`.
  CYMAutoPtr<IUXSCTPTransport> ConnectReal(unsigned short port, unsigned short localSctp, CDataSink& sink,
                                           CYMInetAddr* local = nullptr) {
    const int before = m_RealClientConn.m_count;
    RunOn(m_pReactor, [&] {
      m_RealConnectors.emplace_back();
      m_pManager->CreateSCTPClient(m_RealConnectors.back().ParaOut());
      return m_RealConnectors.back()->AsycConnect(&m_RealClientConn, Loopback(port), localSctp, 6000, local);
    });
    EXPECT_TRUE(WaitUntil([&] { return m_RealClientConn.m_count == before + 1; }, 10000));
    CYMAutoPtr<IUXSCTPTransport> t = m_RealClientConn.Transport(static_cast<size_t>(before));
    EXPECT_NE(nullptr, t.Get());
    if (t) RunOn(m_pReactor, [&] { return t->OpenWithSink(&sink); });
    return t;
  }

  CUXSCTPManagerImp* m_pManager = nullptr;
  CYMThread* m_pReactor = nullptr;
  unsigned short m_wUdpPort = 0;
  CConnectSink m_ServerConn, m_ClientConn, m_RealServerConn, m_RealClientConn;
  CYMAutoPtr<IUXSCTPAcceptor> m_Acceptor, m_RealAcceptor;
  CYMAutoPtr<IUXSCTPConnector> m_Connector;
  std::vector<CYMAutoPtr<IUXSCTPConnector>> m_RealConnectors;
  CYMAutoPtr<IUXSCTPTransport> m_Server, m_Client;
};

// A stand-in for the stack's transport under a carrier.
class CFakeStackTransport : public uxstacktp::UXTransport, public moxbase::CYMReferenceControlMutilThread {
 public:
  int OpenWithSink(uxstacktp::UXTransportSink* sink) override {
    m_pSink = sink;
    return CYM_OK;
  }
  uxstacktp::UXTransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, uxstacktp::CPSTransportParameter* = nullptr) override {
    m_sent.push_back(data.FlattenChained());
    return CYM_OK;
  }
  int SetOption(unsigned long, void*) override { return CYM_ERROR_INVALID_ARG; }
  int GetOption(unsigned long, void*) override { return CYM_ERROR_INVALID_ARG; }
  int Disconnect(long) override {
    ++m_disconnects;
    return CYM_OK;
  }
  int GetTransportHandle() const override { return -1; }
  int GetPeerAddr(CYMInetAddr&) override { return CYM_OK; }
  int GetLocalAddr(CYMInetAddr&) override { return CYM_OK; }
  uxstacktp::UXTransportSink* m_pSink = nullptr;
  std::vector<std::string> m_sent;
  int m_disconnects = 0;
};

}  // namespace

// The idle time-out is the first call's, clamped to 3000..3600000 ms.
TEST_F(UXSCTPTest, TheFirstIdleTimeOutHoldsAndIsClamped) {
  if (zolm_test::RerunInFreshProcess()) return;
  EXPECT_EQ(60000, m_pManager->GetIdleTimeOut());
  EXPECT_EQ(CYM_OK, m_pManager->SetUDPIdleTimeOut(2999));
  EXPECT_EQ(3000, m_pManager->GetIdleTimeOut());
  m_pManager->SetUDPIdleTimeOut(5000);
  EXPECT_EQ(3000, m_pManager->GetIdleTimeOut());
}

// A carrier sends packets as they are, and sending counts as traffic.
TEST_F(UXSCTPTest, ACarrierSendsPacketsUnchangedAndSendingKeepsItAlive) {
  RunOn(m_pReactor, [&] {
    CYMAutoPtr<CFakeStackTransport> stack(new CFakeStackTransport);
    CYMAutoPtr<CUXSCTPUdpTransport> carrier(
        new CUXSCTPUdpTransport(m_pManager, stack.Get(), tlayer::CYMPairInetAddr(Loopback(1), Loopback(2))));
    EXPECT_EQ(CYM_OK, carrier->Open());
    EXPECT_EQ(carrier.Get(), stack->m_pSink);
    // The send stamps its time between these two readings, however long it takes.
    const int64_t before = static_cast<int64_t>(GetCurrentTimerInMSec());
    EXPECT_EQ(CYM_OK, carrier->SendUDP("packet", 6));
    const int64_t after = static_cast<int64_t>(GetCurrentTimerInMSec());
    EXPECT_EQ(std::vector<std::string>{"packet"}, stack->m_sent);
    EXPECT_FALSE(carrier->CheckTimeOut(before + 3000, 3000));
    EXPECT_TRUE(carrier->CheckTimeOut(after + 3001, 3000));
    // usrsctp's output goes only to carriers that live.
    char packet[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, CUXSCTPManagerImp::conn_output(nullptr, packet, 4, 0, 0));
    EXPECT_EQ(0, CUXSCTPManagerImp::conn_output(carrier.Get(), packet, 4, 0, 0));
    EXPECT_EQ(-1, CUXSCTPManagerImp::conn_output(packet, packet, 4, 0, 0));
    EXPECT_EQ(CYM_OK, carrier->Disconnect());
    EXPECT_EQ(1, stack->m_disconnects);
    EXPECT_EQ(CYM_ERROR_FAILURE, carrier->SendUDP("x", 1));
    return 0;
  });
}

// Through the proxies: callbacks on this thread, each message in a call of
// its own both ways, sizes bounded at 65535, options.
TEST_F(UXSCTPTest, ProxiesCarryMessagesBothWaysWithTheirBoundaries) {
  CDataSink server, client;
  server.m_echo = true;
  LinkProxies(&server, client);
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(CYM_OK, Send(m_Client.Get(), text));
  ASSERT_TRUE(PumpUntil([&] { return client.m_receives == 3; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), server.Messages());
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), client.Messages());
  EXPECT_TRUE(server.AllOn(Current()) && client.AllOn(Current()));
  EXPECT_TRUE(m_ServerConn.AllOn(Current()) && m_ClientConn.AllOn(Current()));

  const std::string big = Pattern(65536, 7);
  CYMMessageBlock tooBig(big.size(), big.data(), 0, big.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_Client->SendData(tooBig, nullptr));
  EXPECT_EQ(big.size(), tooBig.GetChainedLength());
  EXPECT_EQ(CYM_ERROR_FAILURE, Send(m_Client.Get(), ""));
  CUXSCTPTransportParameter taken;
  CYMMessageBlock largest(65535, big.data(), 0, 65535);
  EXPECT_EQ(CYM_OK, m_Client->SendData(largest, &taken));
  EXPECT_EQ(65535u, taken.m_qwSent);
  EXPECT_EQ(0u, largest.GetChainedLength());
  ASSERT_TRUE(PumpUntil([&] { return client.m_receives == 4; }, 10000)) << server.m_receives;
  EXPECT_EQ(big.substr(0, 65535), server.Messages().at(3));  // whole, in one call
  EXPECT_EQ(big.substr(0, 65535), client.Messages().at(3));

  CYMInetAddr peer("10.1.1.1", 9);
  EXPECT_EQ(CYM_OK, m_Client->GetOption(UXSCTP_OPT_PEER_ADDR, &peer));
  EXPECT_EQ(0, peer.GetType());
  QWORD size = 0;
  EXPECT_EQ(CYM_OK, m_Client->GetOption(UXSCTP_OPT_SND_BUF_LEN, &size));
  EXPECT_GT(size, 0u);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_Client->GetOption(999, &size));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_Client->GetOption(UXSCTP_OPT_PEER_ADDR, nullptr));

  m_Client->Disconnect(0);
  ASSERT_TRUE(PumpUntil([&] { return server.m_disconnects == 1; }, 10000));
  EXPECT_EQ(0, server.m_reason);
  EXPECT_EQ(0, client.m_disconnects);

  // A second StartListen while listening; StopListen twice (the stack's listener
  // carries the accepted associations' packets: it stops last).
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, m_Acceptor->StartListen(&m_ServerConn, Loopback(m_wUdpPort), 5000));
  EXPECT_EQ(CYM_OK, m_Acceptor->StopListen(0));
  EXPECT_EQ(CYM_OK, m_Acceptor->StopListen(0));
}

TEST_F(UXSCTPTest, DataBeforeOpenWithSinkFollowsItInOrder) {
  CDataSink server, client;
  LinkProxies(nullptr, client);
  for (const char* text : {"a", "b", "c"}) EXPECT_EQ(CYM_OK, Send(m_Client.Get(), text));
  // Arrives while nobody listens on the server side.
  PumpUntil([] { return false; }, 300);
  ASSERT_EQ(CYM_OK, m_Server->OpenWithSink(&server));
  EXPECT_EQ(0, server.m_receives);  // never inside OpenWithSink
  ASSERT_TRUE(PumpUntil([&] { return server.m_receives == 3; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), server.Messages());
}

// A connect that cannot start its carrier is reported, once.
TEST_F(UXSCTPTest, AFailedConnectIsReported) {
  ASSERT_EQ(CYM_OK, m_pManager->CreateSCTPClient(m_Connector.ParaOut()));
  CYMInetAddr foreign("192.0.2.1", 1);  // not an address of this host: the bind fails
  ASSERT_EQ(CYM_OK, m_Connector->AsycConnect(&m_ClientConn, Loopback(9), 5001, 5000, &foreign));
  ASSERT_TRUE(PumpUntil([&] { return m_ClientConn.m_count == 1; }, 10000));
  EXPECT_NE(CYM_OK, m_ClientConn.Result(0));
  EXPECT_EQ(nullptr, m_ClientConn.Transport(0).Get());
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(1, m_ClientConn.m_count);
}

// A message larger than one receive block arrives whole; a send the
// association cannot take is refused with nothing taken, OnSend follows,
// and no message is lost.
TEST_F(UXSCTPTest, LargeMessagesArriveWholeAndABlockedSendKeepsItsMessage) {
  CDataSink server, client;
  const unsigned short port = ListenReal(nullptr);  // nobody reads at first
  CYMAutoPtr<IUXSCTPTransport> t = ConnectReal(port, 6001, client);
  ASSERT_NE(nullptr, t.Get());
  ASSERT_TRUE(WaitUntil([&] { return m_RealServerConn.m_count == 1; }, 10000));
  int sent = 0;
  bool refused = false;
  const std::string message = Pattern(200000, 3);
  RunOn(m_pReactor, [&] {
    for (int i = 0; i < 200 && !refused; ++i) {
      CYMMessageBlock block(message.size(), message.data(), 0, message.size());
      int rv = t->SendData(block, nullptr);
      if (rv == CYM_ERROR_PARTIAL_DATA) {
        refused = true;
        EXPECT_EQ(message.size(), block.GetChainedLength());  // nothing taken
      } else {
        EXPECT_EQ(CYM_OK, rv);
        ++sent;
      }
    }
    return 0;
  });
  ASSERT_TRUE(refused);
  // The reader starts; the sender hears OnSend and sends the kept message.
  RunOn(m_pReactor, [&] { return m_RealServerConn.Transport(0)->OpenWithSink(&server); });
  // Each refusal is followed by one OnSend; the message goes once it fits.
  int rv = CYM_ERROR_PARTIAL_DATA;
  for (int notices = 1; rv == CYM_ERROR_PARTIAL_DATA && notices < 100; ++notices) {
    ASSERT_TRUE(WaitUntil([&] { return client.m_sends >= notices; }, 20000));
    rv = RunOn(m_pReactor, [&] { return Send(t.Get(), message); });
  }
  EXPECT_EQ(CYM_OK, rv);
  ++sent;
  ASSERT_TRUE(WaitUntil([&] { return server.m_receives == sent; }, 20000));
  for (const std::string& m : server.Messages()) EXPECT_TRUE(m == message);
  RunOn(m_pReactor, [&] {
    t.Reset();
    return 0;
  });
}

// A message longer than the receiver takes ends the association instead
// of growing without end; the sender refuses one longer than it takes.
TEST_F(UXSCTPTest, AMessageBeyondTheLargestEndsTheAssociation) {
  CDataSink server, client;
  const unsigned short port = ListenReal(&server);
  CYMAutoPtr<IUXSCTPTransport> t = ConnectReal(port, 6003, client);
  ASSERT_NE(nullptr, t.Get());
  ASSERT_TRUE(WaitUntil([&] { return m_RealServerConn.m_count == 1; }, 10000));
  RunOn(m_pReactor, [&] {
    auto* real = dynamic_cast<CUXSCTPTransport*>(m_RealServerConn.Transport(0).Get());
    EXPECT_NE(nullptr, real);
    if (real) real->SetMaxMessage(100000);
    auto* mine = dynamic_cast<CUXSCTPTransport*>(t.Get());
    EXPECT_NE(nullptr, mine);
    if (mine) {
      mine->SetMaxMessage(300000);
      const std::string huge = Pattern(300001, 5);
      CYMMessageBlock block(huge.size(), huge.data(), 0, huge.size());
      EXPECT_EQ(CYM_ERROR_INVALID_ARG, mine->SendData2(block, nullptr));
    }
    return 0;
  });
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] { return Send(t.Get(), Pattern(200000, 4)); }));
  ASSERT_TRUE(WaitUntil([&] { return server.m_disconnects == 1; }, 20000));
  EXPECT_EQ(CYM_ERROR_FAILURE, server.m_reason.load());
  EXPECT_EQ(0, server.m_receives.load());
  // The client's own end of the ended association may still report to its
  // sink, a local of this test: it is disconnected first.
  RunOn(m_pReactor, [&] {
    t->Disconnect(0);
    t.Reset();
    return 0;
  });
}

// The peer aborts: the association's receive ends, the sink hears
// OnDisconnect(0).
TEST_F(UXSCTPTest, APeerAbortEndsTheAssociation) {
  CDataSink server, client;
  const unsigned short port = ListenReal(&server);
  CYMAutoPtr<IUXSCTPTransport> t = ConnectReal(port, 6001, client);
  ASSERT_NE(nullptr, t.Get());
  ASSERT_TRUE(WaitUntil([&] { return m_RealServerConn.m_count == 1; }, 10000));
  RunOn(m_pReactor, [&] {
    struct linger abort = {1, 0};
    auto* real = dynamic_cast<CUXSCTPTransport*>(t.Get());
    EXPECT_EQ(CYM_OK, real->GetSocket().SetOption(SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)));
    t->Disconnect(0);
    t.Reset();
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return server.m_disconnects == 1; }, 10000));
  EXPECT_EQ(0, server.m_reason);
  EXPECT_EQ(0, client.m_disconnects);
}

// Two associations share the carrier of one address pair: ending one
// leaves the other working both ways.
TEST_F(UXSCTPTest, OneAssociationsDisconnectLeavesTheOthersOfItsCarrier) {
  CDataSink server, first, second;
  server.m_echo = true;
  const unsigned short port = ListenReal(&server);
  zolm_test::LoopbackPort held(true);
  CYMInetAddr local = Loopback(held.Free());
  CYMAutoPtr<IUXSCTPTransport> a = ConnectReal(port, 6001, first, &local);
  CYMAutoPtr<IUXSCTPTransport> b = ConnectReal(port, 6002, second, &local);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitUntil([&] { return m_RealServerConn.m_count == 2; }, 10000));
  RunOn(m_pReactor, [&] {
    auto* ra = dynamic_cast<CUXSCTPTransport*>(a.Get());
    auto* rb = dynamic_cast<CUXSCTPTransport*>(b.Get());
    EXPECT_EQ(ra->GetCarrier(), rb->GetCarrier());
    // The acceptor's side of the first association goes.
    return m_RealServerConn.Transport(0)->Disconnect(0);
  });
  ASSERT_TRUE(WaitUntil([&] { return first.m_disconnects == 1; }, 10000));
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] { return Send(b.Get(), "still"); }));
  ASSERT_TRUE(WaitUntil([&] { return second.m_receives == 1; }, 10000));
  EXPECT_EQ("still", second.Messages()[0]);
  RunOn(m_pReactor, [&] {
    a.Reset();
    b.Reset();
    return 0;
  });
}

// The peer is another process with a manager of its own.
TEST_F(UXSCTPTest, AnAssociationWithAPeerInAnotherProcess) {
  zolm_test::LoopbackPort held(true);
  const std::string port = std::to_string(held.Free());
  std::string peerPath = std::string(getenv("UXSCTP_ECHO_PEER") ? getenv("UXSCTP_ECHO_PEER") : "");
  if (peerPath.empty()) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    std::string dir(self, static_cast<size_t>(n));
    peerPath = dir.substr(0, dir.rfind('/')) + "/uxsctp_echo_peer";
  }
  int out[2];
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {peerPath.c_str(), port.c_str(), "7000", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, peerPath.c_str(), &actions, nullptr, const_cast<char**>(argv), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[64] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof(line), lines));
  EXPECT_STREQ("ready\n", line);

  CDataSink client;
  ASSERT_EQ(CYM_OK, m_pManager->CreateSCTPClient(m_Connector.ParaOut()));
  ASSERT_EQ(CYM_OK, m_Connector->AsycConnect(&m_ClientConn, Loopback(static_cast<unsigned short>(std::stoi(port))),
                                             7001, 7000, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return m_ClientConn.m_count == 1; }, 10000));
  ASSERT_EQ(CYM_OK, m_ClientConn.Result(0));
  m_Client = m_ClientConn.Transport(0);
  m_Client->OpenWithSink(&client);
  for (const char* text : {"x1", "x22", "x333"}) EXPECT_EQ(CYM_OK, Send(m_Client.Get(), text));
  ASSERT_TRUE(PumpUntil([&] { return client.m_receives == 3; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"x1", "x22", "x333"}), client.Messages());
  m_Client->Disconnect(0);
  ASSERT_NE(nullptr, fgets(line, sizeof(line), lines));
  EXPECT_STREQ("gone\n", line);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(lines);
}
