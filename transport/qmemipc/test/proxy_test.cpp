// Shared-memory IPC through thread proxies: callbacks on the user thread
// (the test's main thread), and a second process.
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qmemipc_test_util.h"

using namespace qmemipc_test;

namespace {

// Echoes every byte back through its transport proxy; runs on the main
// thread of its process.
class CShmEcho : public IYMShmIPCTransportSink, public IYMShmIPCAcceptorConnectorSink {
 public:
  // The proxy is kept in m_pTransport before OpenWithSink, so the echo holds its own reference for
  // as long as data may arrive. A failed result leaves m_pTransport empty.
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  // Runs in the child process, so a wrong thread is only noted in a flag here; the child turns the
  // flag into its exit code for the parent to check.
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
  // Taken when the object is made, so a CShmEcho must be constructed on the thread that its
  // callbacks are expected on.
  pthread_t m_Main = pthread_self();
  bool m_bWrongThread = false;
  bool m_bDone = false;
  long m_lReason = 0;
};

// A connector proxy of the main thread that tries until the other process listens.
bool ConnectWithRetry(CShmRecorder& rec, CYMAutoPtr<IYMShmIPCConnector>& connector, const CYMShmIPCAddr& peer,
                      CYMShmIPCAddr local) {
  // Each pass first looks for a transport, then starts an attempt only if none is outstanding. It
  // gives up when the limit of 10000 runs out, and the caller gets false.
  return zolm_test::PumpUntil(
      [&] {
        if (rec.T()) return true;
        // Before the first attempt there is no connector and 0 results, so 0 == 0 starts one.
        // After that a new attempt needs exactly 1 result, the failure of the last one; clearing
        // the list makes the next pass wait again. Without this test every pass would start
        // another connect on top of the pending one.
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
  // The child is made before StartAfterFork because fork carries over only the calling thread;
  // each process starts a network thread of its own. The lambda's return value is the exit code,
  // with a different number for each step that can fail.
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
    // The condition stays false, so this pumps for the whole limit and gives work queued by the
    // two releases a chance to run before the process ends.
    zolm_test::PumpUntil([] { return false; }, 20);
    if (!done) return 5;
    if (echo.m_bWrongThread) return 6;
    // The client leaves with Disconnect(0), yet that 0 is not what this side is told: the end of
    // the link is reported as a socket error.
    return echo.m_lReason == CYM_ERROR_NETWORK_SOCKET_ERROR ? 0 : 7;
  });
  StartAfterFork();

  CShmRecorder client;
  client.ExpectThread(pthread_self());
  CYMAutoPtr<IYMShmIPCConnector> connector;
  ASSERT_TRUE(ConnectWithRetry(client, connector, CYMShmIPCAddr(1, 1), CYMShmIPCAddr(5, 1)));
  // Shows that the main thread was handed a proxy and not the network thread's own transport.
  ASSERT_NE(nullptr, dynamic_cast<CYMShmIPCTransportThreadProxy*>(client.T()));
  CYMShmIPCAddr a;
  client.T()->GetShmIPCPeerAddr(a);
  EXPECT_EQ(CYMShmIPCAddr(1, 1), a);

  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // The sizes cycle through small, medium and nearly a segment: i = 0 gives 64, i = 1 gives
    // 1024, i = 2 gives 16386. The largest, 16384 + 197 = 16581, still fits the default segment of
    // 20480.
    std::string body = Pattern(i % 3 == 0 ? 64 : i % 3 == 1 ? 1024 : 16384 + i, expected.size());
    if (i == 100) body = Pattern(50000, expected.size());  // more than a segment
    CYMShmIPCTransportParameter parameter;
    ASSERT_EQ(CYM_OK, client.T()->SendData(body.data(), body.size(), &parameter));
    // The parameter reports the full size of the body, also for the 50000 bytes that cannot fit
    // the segment at once.
    EXPECT_EQ(body.size(), parameter.m_qwBytes);
    expected += body;
  }
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Data.size() >= expected.size(); }, 15000));
  EXPECT_TRUE(client.m_Data == expected);
  // No single receive exceeds the default segment size, so the 50000-byte body must arrive in at
  // least three pieces. That is why the data is compared as one stream and not message by message.
  for (size_t n : client.m_Sizes) EXPECT_LE(n, 20480u);
  EXPECT_FALSE(client.m_bWrongThread);
  EXPECT_EQ(CYM_OK, client.T()->Disconnect(0));
  EXPECT_EQ(0, child.Wait());
  // Pumping on after the child has ended gives a late OnDisconnect time to show up. The side that
  // called Disconnect itself must not get one.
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
    // At most 100 * 4096 = 409600 bytes are sent, with a short pump after each chunk so that the
    // link keeps moving while the parent reads.
    for (int i = 0; i < 100; ++i) {
      rec.T()->SendData(chunk.data(), chunk.size());
      zolm_test::PumpUntil([] { return false; }, 1);
    }
    // SIGKILL cannot be caught, so no destructor and no Disconnect runs here. The return below is
    // reached only if the kill itself fails.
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
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, child.Wait());
  zolm_test::PumpUntil([] { return false; }, 50);
  // Compared as a whole list after an extra pump, so a second disconnect would fail the test just
  // as a missing one would.
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, server.m_Disconnects);
  // What arrived is the start of what the dead peer sent, in order.
  ASSERT_FALSE(server.m_Data.empty());
  // The peer sent this chunk over and over, so byte i of the stream must equal chunk[i % 4096];
  // byte 5000, for instance, is chunk[904]. The amount received is left open, since the kill may
  // cut the stream anywhere.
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
  // A refused address leaves the acceptor unbound: the next call on the same object succeeds. Once
  // it listens, a further StartListen is refused even for another address.
  EXPECT_EQ(CYM_ERROR_FAILURE, acceptor->StartListen(&sink, CYMShmIPCAddr()));  // waited for
  EXPECT_EQ(CYM_OK, acceptor->StartListen(&sink, CYMShmIPCAddr(1, 1)));
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&sink, CYMShmIPCAddr(2, 2)));

  CYMAutoPtr<IYMShmIPCConnector> connector;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCClient(connector));
  EXPECT_EQ(1, connector->IsConnector());
  // The same connector is used for a real connect below, so a call without a sink must not use it
  // up.
  connector->AsycConnect(nullptr, CYMShmIPCAddr(1, 1));  // does nothing
  CShmRecorder client;
  client.ExpectThread(pthread_self());
  CYMShmIPCAddr local(5, 1);
  connector->AsycConnect(&client, CYMShmIPCAddr(1, 1), nullptr, &local);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.T() && sink.T(); }));
  EXPECT_EQ(std::vector<long>{CYM_OK}, client.m_Results);
  EXPECT_EQ(std::vector<long>{CYM_OK}, sink.m_Results);
  // An empty block, a null pointer with a length and a length of zero are all refused, and the
  // link stays usable: "ping" still gets through afterwards.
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
  // Nobody listens on 9_9, so the attempt ends in exactly one result, the connect error.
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
  // The first round ends the link with Disconnect, the second by dropping the server's reference.
  // Each round uses its own local address, 5_1 and then 6_1.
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
    // The server's list still holds the first round's entry, so the second round has to wait for
    // more than one transport.
    size_t index = release ? 1 : 0;
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.m_Transports.size() > index; }));
    ASSERT_TRUE(NetWait([&] { return real.T() != nullptr; }));
    Net([&] { return real.T()->SendData("data", 4); });
    // WaitUntil is used here and not PumpUntil: the event for the main thread has to stay in its
    // queue, undelivered, until the link is ended below. Pumping would deliver it and the test
    // would prove nothing.
    ASSERT_TRUE(zolm_test::WaitUntil([] {
      return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->GetEventQueue()->GetPendingNum() > 0;
    }));
    int receivesBefore = static_cast<int>(server.m_Sizes.size());
    if (release)
      server.m_Transports.back().Reset();
    else
      server.m_Transports.back()->Disconnect(0);
    // The far side must still learn of the end in both rounds, though the near side hears nothing
    // more.
    ASSERT_TRUE(NetWait([&] { return !real.m_Disconnects.empty(); }));
    Settle();
    EXPECT_EQ(receivesBefore, static_cast<int>(server.m_Sizes.size()));
    EXPECT_TRUE(server.m_Disconnects.empty());
    // The far side was made on the network thread, so it is released there too.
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
  // Waits without pumping, so the connect indication is still queued when StopListen is called.
  ASSERT_TRUE(zolm_test::WaitUntil([] {
    return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->GetEventQueue()->GetPendingNum() > 0;
  }));
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
  // Pumps the main thread while asking the network thread for the far side's state. The accepted
  // link that was never handed to the user must be closed, which the far side sees as a
  // disconnect.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Net([&] { return real.m_Disconnects.empty() ? 0 : 1; }) == 1; }));
  EXPECT_TRUE(user.m_Results.empty());
  Net([&] {
    real.Reset();
    connector.Reset();
    return 0;
  });
}

namespace {

// Message `seq` of link `link`: a 2-byte length, the 4-byte sequence
// number and 1 to 100 bytes that follow from both.
std::string StressMessage(int link, uint32_t seq) {
  // For link 3 and sequence 20 this is 1 + (140 + 3) % 100 = 44, so the whole message has 50
  // bytes. The receiver rebuilds messages with this same function, so any change here applies to
  // both ends.
  const size_t n = 1 + (seq * 7u + static_cast<uint32_t>(link)) % 100;
  std::string m(6 + n, '\0');
  m[0] = static_cast<char>(n >> 8);
  m[1] = static_cast<char>(n);
  // Highest byte first, with shifts of 24, 16, 8 and 0; OnReceive below puts the number together
  // in the same order.
  for (int i = 0; i < 4; ++i) m[2 + i] = static_cast<char>(seq >> (24 - 8 * i));
  for (size_t i = 0; i < n; ++i) m[6 + i] = static_cast<char>(seq + i + static_cast<uint32_t>(link));
  return m;
}

// One link's receiving end: cuts the messages out and checks that each is
// the next one, whole.
class CInOrderSink : public IYMShmIPCTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {
    // Receives need not match sends: one may hold many messages or end inside one. The bytes are
    // therefore collected, whole messages are cut off the front, and the rest waits for the next
    // call.
    m_Pending += data.FlattenChained();
    size_t at = 0;
    while (m_Pending.size() - at >= 6) {
      const size_t n = (static_cast<unsigned char>(m_Pending[at]) << 8) | static_cast<unsigned char>(m_Pending[at + 1]);
      // The header is here but the body is not complete yet, so the message stays in m_Pending
      // from its first byte.
      if (m_Pending.size() - at < 6 + n) break;
      uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq = (seq << 8) | static_cast<unsigned char>(m_Pending[at + 2 + i]);
      // The sender's link number is known from the first message on.
      if (m_iLink < 0) m_iLink = static_cast<int>(static_cast<unsigned char>(m_Pending[at + 6]) - seq) & 0xff;
      // m_dwNext follows the number that was read, so one gap counts once: if 7 is lost, 8 is an
      // error and 9 is in order again.
      if (seq != m_dwNext || m_Pending.compare(at, 6 + n, StressMessage(m_iLink, seq)) != 0) ++m_iErrors;
      m_dwNext = seq + 1;
      at += 6 + n;
    }
    m_Pending.erase(0, at);
  }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {}
  void OnDisconnect(long, IYMShmIPCTransport*) override { m_bGone = true; }

  CYMAutoPtr<IYMShmIPCTransport> m_pTransport;
  std::string m_Pending;
  uint32_t m_dwNext = 0;
  // Negative until the first message. The first body byte is the low byte of sequence plus link,
  // so taking the sequence away gives the link: with sequence 300 and link 5 the byte is 49, and
  // (49 - 300) & 0xff = 5. This works for link numbers up to 255.
  int m_iLink = -1;
  int m_iErrors = 0;
  bool m_bGone = false;
};

class CInOrderServer : public IYMShmIPCAcceptorConnectorSink {
 public:
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    // Each link gets a sink of its own, held by pointer: OpenWithSink is given the raw address,
    // which must stay the same when the vector grows.
    m_Links.emplace_back(new CInOrderSink);
    m_Links.back()->m_pTransport = transport;
    transport->OpenWithSink(m_Links.back().get());
  }
  std::vector<std::unique_ptr<CInOrderSink>> m_Links;
};

}  // namespace

// Several processes with several links each send small messages in bursts
// of random length with random pauses, so that the reader keeps falling
// asleep and waking while the writers write: a notice left out when the
// reader was about to sleep stalls a link, which the bounded wait catches.
// Every message arrives, whole and in order, on every link.
TEST_F(ShmProxyTwoProcessTest, ManySendersOfSmallMessagesAreAllDeliveredInOrder) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string dir = m_Dir.path();
  // 16 links with 20000 messages each, 320000 in all.
  constexpr int kProcesses = 4, kLinksEach = 4;
  constexpr uint32_t kMessages = 20000;
  std::vector<std::unique_ptr<CChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.emplace_back(new CChild([&, p] {
      if (!StartNetworkThread()) return 2;
      CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
      // Sized once and never grown, because the address of each recorder is handed out as a sink.
      std::vector<CShmRecorder> recs(kLinksEach);
      std::vector<CYMAutoPtr<IYMShmIPCConnector>> connectors(kLinksEach);
      for (int l = 0; l < kLinksEach; ++l)
        if (!ConnectWithRetry(recs[l], connectors[l], CYMShmIPCAddr(1, 1),
                              CYMShmIPCAddr(static_cast<WORD>(10 + p), static_cast<WORD>(1 + l))))
          return 3;
      // Every process gets a different but fixed seed, so its bursts and pauses differ from the
      // others' and the choices repeat from run to run.
      unsigned seed = 977u * static_cast<unsigned>(p + 1);
      std::vector<uint32_t> sent(kLinksEach, 0);
      for (bool more = true; more;) {
        more = false;
        for (int l = 0; l < kLinksEach; ++l) {
          const uint32_t burst = 1 + rand_r(&seed) % 40;
          // A burst is 1 to 40 messages, cut short when the link reaches kMessages.
          for (uint32_t i = 0; i < burst && sent[l] < kMessages; ++i, ++sent[l]) {
            const std::string m = StressMessage(p * kLinksEach + l, sent[l]);
            if (recs[l].T()->SendData(m.data(), m.size()) != CYM_OK) return 4;
          }
          more = more || sent[l] < kMessages;
        }
        zolm_test::PumpUntil([] { return true; }, 0);
        // After about one round in four the writer pauses for 0 to 199 microseconds, which lets
        // the reader run dry now and then.
        if (rand_r(&seed) % 4 == 0) usleep(rand_r(&seed) % 200);
      }
      // The reader ends the links once it has everything.
      const bool ended = zolm_test::PumpUntil(
          [&] {
            for (const CShmRecorder& r : recs)
              if (r.m_Disconnects.empty()) return false;
            return true;
          },
          120000);
      for (int l = 0; l < kLinksEach; ++l) {
        recs[l].Reset();
        connectors[l].Reset();
      }
      zolm_test::PumpUntil([] { return false; }, 20);
      return ended ? 0 : 5;
    }));
  }
  StartAfterFork();
  CInOrderServer server;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMShmIPCAddr(1, 1)));
  const auto delivered = [&] {
    if (server.m_Links.size() != static_cast<size_t>(kProcesses * kLinksEach)) return false;
    for (const auto& link : server.m_Links)
      if (link->m_dwNext != kMessages) return false;
    return true;
  };
  // The result is kept and only expected, not asserted, so after a timeout the loop below still
  // names the links that fell behind, and the children are still ended and waited for.
  const bool all = zolm_test::PumpUntil(delivered, 120000);
  EXPECT_TRUE(all);
  std::set<int> links;
  for (const auto& link : server.m_Links) {
    EXPECT_EQ(0, link->m_iErrors) << "link " << link->m_iLink;
    EXPECT_EQ(kMessages, link->m_dwNext) << "link " << link->m_iLink;
    EXPECT_TRUE(link->m_Pending.empty());
    EXPECT_FALSE(link->m_bGone);
    links.insert(link->m_iLink);
  }
  // A link number seen twice would shrink the set, so 16 entries mean that every sender came
  // through on a link of its own.
  EXPECT_EQ(static_cast<size_t>(kProcesses * kLinksEach), links.size());
  // The children wait for this disconnect before they exit, so it has to come before the waits
  // below.
  for (const auto& link : server.m_Links) link->m_pTransport->Disconnect(0);
  // Longer than the children's own limit of 120000, so a child that gives up can still report its
  // exit code 5.
  for (auto& child : children) EXPECT_EQ(0, child->Wait(130000));
  for (const auto& link : server.m_Links) link->m_pTransport.Reset();
  acceptor.Reset();
  zolm_test::PumpUntil([] { return false; }, 20);
}
