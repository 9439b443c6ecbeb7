// The stack's transport layer: real objects on its reactor thread, TCP
// streams, datagram carriers with and without the packet prefix, timers
// and the transport thread proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "callback_threads.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "uxstack/uxstack.h"

using namespace uxstacktp;
using zolm_test::PumpUntil;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT); }
CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

// Records connect outcomes. The reactor thread writes them while the test thread polls the atomic
// count and reads the rest under the lock.
class CConnectSink : public UXAcceptorConnectorSink {
 public:
  void OnConnectIndication(long result, UXTransport* transport, UXAcceptorConnectorId*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_transports.push_back(transport);
    // Latches: a single indication on another thread leaves the flag false for the rest of the
    // test.
    m_bOnReactor = m_bOnReactor && UXConnectionManager::Instance()->GetReactor()->IsCurrentThread();
    // The hook runs before the count goes up, so a test that has waited for `m_count` also sees
    // what the hook did. It runs with `m_mutex` held, so it must not call Result, Transport or
    // Clear, which lock the same non-recursive mutex.
    if (m_onIndication) m_onIndication(transport);
    ++m_count;
  }
  long Result(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.at(i);
  }
  CYMAutoPtr<UXTransport> Transport(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transports.at(i);
  }
  // Results and count are kept, so after a Clear the next transport is stored at index 0 while its
  // result goes after the older ones.
  void Clear() {  // on the reactor thread
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transports.clear();
  }
  std::function<void(UXTransport*)> m_onIndication;
  std::atomic<int> m_count{0};
  std::atomic<bool> m_bOnReactor{true};

 private:
  std::mutex m_mutex;
  std::vector<long> m_results;
  std::vector<CYMAutoPtr<UXTransport>> m_transports;
};

// Keeps received bytes in two forms: joined in `m_data` for streams, where block borders mean
// nothing, and one entry per callback in `m_blocks` for datagrams.
class CDataSink : public UXTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, UXTransport* transport, CPSTransportParameter*) override {
    std::string bytes = data.FlattenChained();
    {
      // The lock covers just the two containers, so the echo below calls SendData without holding
      // it.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_data += bytes;
      m_blocks.push_back(bytes);
    }
    m_threads.Add(Current());
    if (m_echo) {
      CYMMessageBlock copy(bytes.size(), bytes.data(), 0, bytes.size());
      transport->SendData(copy);
    }
    // Counted last, so a test that waits for `m_receives` finds the bytes stored and the echo
    // already handed to SendData. A test that waits for `Data()` has no such promise about the
    // count.
    ++m_receives;
  }
  void OnSend(UXTransport*, CPSTransportParameter*) override { ++m_sends; }
  void OnDisconnect(long reason, UXTransport*) override {
    // Reason and thread are stored before the count that tests wait for.
    m_reason = reason;
    m_threads.Add(Current());
    ++m_disconnects;
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  std::vector<std::string> Blocks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
  }
  // True when every callback so far ran on `thread`.
  bool AllOn(CYMThread* thread) const { return m_threads.AllOn(thread); }
  // Not atomic, and read on the callback thread, so set it before any data can arrive.
  bool m_echo = false;
  std::atomic<int> m_receives{0}, m_sends{0}, m_disconnects{0};
  // Stays -1 until a disconnect is reported.
  std::atomic<long> m_reason{-1};

 private:
  std::mutex m_mutex;
  std::string m_data;
  std::vector<std::string> m_blocks;
  zolm_test::CallbackThreads m_threads;
};

// Runs on the calling thread: tests go through RunOn for a real transport, and call it straight
// from the user thread for a proxy.
int Send(UXTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block);
}

// A plain UDP socket on 127.0.0.1, for the far side of a datagram carrier.
class CRawUdp {
 public:
  CRawUdp() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0 here, so the system picks a free one, and getsockname reads it
    // back.
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Bounds Receive to ten seconds, so a datagram that does not come fails the test instead of
    // hanging it.
    timeval tv = {10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~CRawUdp() { close(m_fd); }
  void SendTo(unsigned short port, const std::string& bytes) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::string Receive() {
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    // A timeout, an error and an empty datagram all come back as an empty string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  unsigned short m_port = 0;

 private:
  int m_fd = -1;
};

// Fixture whose stack objects are created, used and released on the reactor thread through RunOn,
// while the test thread waits for the sinks' atomic counters.
class UXStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_pReactor = UXConnectionManager::Instance()->GetReactorThread();
    ASSERT_NE(nullptr, m_pReactor);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in a test body, so whatever the test had made by
    // then is released on the reactor thread.
    RunOn(m_pReactor, [this] {
      m_ServerConn.Clear();
      m_ClientConn.Clear();
      m_Acceptor.Reset();
      m_Connector.Reset();
      m_Server.Reset();
      m_Client.Reset();
      return 0;
    });
  }
  // Listens with (a, b) on a loopback port of its own; returns the port.
  unsigned short Listen(DWORD a = 0, DWORD b = 0) {
    zolm_test::LoopbackPort held(a == UX_CARRIER_DATAGRAM);
    const unsigned short port = held.Port();
    // A datagram endpoint needs the port given up before it binds. For a stream the holder keeps
    // it until this function returns, by which time the acceptor has tried to listen.
    if (a == UX_CARRIER_DATAGRAM) held.Free();
    EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
      int rv = UXConnectionManager::Instance()->CreateAcceptor(UX_ENDPOINT_TYPE_1, m_Acceptor);
      // A failed create returns its own error here, so an empty `m_Acceptor` is not used.
      return rv != CYM_OK ? rv : m_Acceptor->StartListen(&m_ServerConn, Loopback(port), a, b);
    }));
    return port;
  }
  // Connects with (a, b), opens the client with m_ClientData.
  void Connect(unsigned short port, DWORD a = 0, DWORD b = 0) {
    // ASSERT macros need a void function, and a failure here ends Connect but not the test that
    // called it.
    ASSERT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
      // Listen uses endpoint type 1 and this uses type 2. They can talk to each other because (a,
      // b), not the type, choose the carrier.
      int rv = UXConnectionManager::Instance()->CreateConnector(UX_ENDPOINT_TYPE_2, m_Connector);
      CYMInetAddr peer = Loopback(port);
      return rv != CYM_OK ? rv : m_Connector->AsycConnect(&m_ClientConn, peer, nullptr, nullptr, a, b);
    }));
    // Waits for a count of exactly 1 and then reads index 0, so Connect works once per test.
    ASSERT_TRUE(WaitUntil([&] { return m_ClientConn.m_count == 1; }));
    ASSERT_EQ(CYM_OK, m_ClientConn.Result(0));
    ASSERT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
      m_Client = m_ClientConn.Transport(0);
      return m_Client->OpenWithSink(&m_ClientData);
    }));
  }
  // Call this before Listen: the reactor thread reads the hook without a lock. Opening inside the
  // indication puts the sink in place before the accepted transport can deliver anything.
  void OpenServersWith(CDataSink* sink) {
    m_ServerConn.m_onIndication = [sink](UXTransport* t) { t->OpenWithSink(sink); };
  }

  CYMThread* m_pReactor = nullptr;
  // The stack is given plain addresses of these sinks. They are declared before the smart pointers
  // below and so are destroyed after them.
  CConnectSink m_ServerConn, m_ClientConn;
  CDataSink m_ServerData, m_ClientData;
  CYMAutoPtr<UXAcceptor> m_Acceptor;
  CYMAutoPtr<UXConnector> m_Connector;
  CYMAutoPtr<UXTransport> m_Server, m_Client;
};

}  // namespace

TEST_F(UXStackTest, RealObjectsAreMadeOnTheReactorThreadOnly) {
  CYMAutoPtr<UXAcceptor> acceptor;
  CYMAutoPtr<UXConnector> connector;
  // Called on the test thread, so both factories refuse and leave the pointers empty, although the
  // endpoint type is valid.
  EXPECT_EQ(CYM_ERROR_FAILURE, UXConnectionManager::Instance()->CreateAcceptor(UX_ENDPOINT_TYPE_1, acceptor));
  EXPECT_EQ(CYM_ERROR_FAILURE, UXConnectionManager::Instance()->CreateConnector(UX_ENDPOINT_TYPE_1, connector));
  EXPECT_EQ(nullptr, acceptor.Get());
  EXPECT_FALSE(UXConnectionManager::Instance()->IsReactorThread(pthread_self()));
  EXPECT_TRUE(UXConnectionManager::Instance()->IsReactorThread(m_pReactor->GetThreadId()));
  // The reactor is a thread of the stack's own, distinct from the framework's network thread.
  EXPECT_NE(CYM_THREAD_NETWORK, m_pReactor->GetThreadType());
  RunOn(m_pReactor, [&] {
    EXPECT_EQ(CYM_OK, UXConnectionManager::Instance()->CreateAcceptor(UX_ENDPOINT_TYPE_2, acceptor));
    EXPECT_NE(nullptr, acceptor.Get());
    // 3 is neither of the two endpoint types, so it is refused even on the right thread.
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, UXConnectionManager::Instance()->CreateConnector(3, connector));
    EXPECT_EQ(nullptr, connector.Get());
    // Without this the local pointer would drop its reference on the test thread when the test
    // ends.
    acceptor.Reset();
    return 0;
  });
}

TEST_F(UXStackTest, TcpStreamCarriesDataBothWaysAndKnowsItsAddresses) {
  m_ServerData.m_echo = true;
  OpenServersWith(&m_ServerData);
  const unsigned short port = Listen();
  Connect(port);
  ASSERT_EQ(CYM_OK, RunOn(m_pReactor, [&] { return Send(m_Client.Get(), "ping"); }));
  // Compares the joined data, since a stream may deliver "ping" in several pieces and each piece
  // is echoed separately.
  ASSERT_TRUE(WaitUntil([&] { return m_ClientData.Data() == "ping"; }));
  EXPECT_TRUE(m_ServerConn.m_bOnReactor && m_ClientConn.m_bOnReactor);
  EXPECT_TRUE(m_ServerData.AllOn(m_pReactor) && m_ClientData.AllOn(m_pReactor));
  RunOn(m_pReactor, [&] {
    m_Server = m_ServerConn.Transport(0);
    CYMInetAddr peer, local, option;
    EXPECT_EQ(CYM_OK, m_Client->GetPeerAddr(peer));
    EXPECT_EQ(Loopback(port), peer);
    EXPECT_EQ(CYM_OK, m_Server->GetLocalAddr(local));
    EXPECT_EQ(Loopback(port), local);
    EXPECT_EQ(CYM_OK, m_Server->GetOption(UX_OPT_TRANSPORT_PEER_ADDR, &option));
    // Overwrites `local` with the client's own address. It must equal the peer address the server
    // reported in `option`, including the port the system chose for the client.
    EXPECT_EQ(CYM_OK, m_Client->GetLocalAddr(local));
    EXPECT_EQ(local, option);
    QWORD type = 0;
    EXPECT_EQ(CYM_OK, m_Server->GetOption(UX_OPT_TRANSPORT_TRAN_TYPE, &type));
    EXPECT_EQ(1u, type);
    return m_Client->Disconnect(0);
  });
  EXPECT_TRUE(WaitUntil([&] { return m_ServerData.m_disconnects == 1; }));
  // The side that calls Disconnect gets no OnDisconnect itself; just the far side hears of it.
  EXPECT_EQ(0, m_ClientData.m_disconnects);
}

TEST_F(UXStackTest, ARefusedConnectIsReportedFromTheLoop) {
  zolm_test::LoopbackPort nobody;  // held, never listening
  int inside = -1;
  RunOn(m_pReactor, [&] {
    UXConnectionManager::Instance()->CreateConnector(UX_ENDPOINT_TYPE_1, m_Connector);
    // A null sink is refused at once and leads to no indication, so the single count awaited below
    // belongs to the second call.
    EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_Connector->AsycConnect(nullptr, Loopback(nobody.Port())));
    EXPECT_EQ(CYM_OK, m_Connector->AsycConnect(&m_ClientConn, Loopback(nobody.Port())));
    // Read before the lambda gives the reactor thread back: 0 shows that AsycConnect did not call
    // the sink from inside itself.
    inside = m_ClientConn.m_count;
    return 0;
  });
  EXPECT_EQ(0, inside);
  ASSERT_TRUE(WaitUntil([&] { return m_ClientConn.m_count == 1; }));
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_ERROR, m_ClientConn.Result(0));
  EXPECT_EQ(nullptr, m_ClientConn.Transport(0).Get());
}

// Each datagram of a packet carrier reaches its sink behind a pseudo IPv4
// header naming the peer and this side; a plain datagram endpoint delivers
// datagrams as they came. Sends go out unchanged either way.
TEST_F(UXStackTest, DatagramEndpointsPrefixPacketsOnlyForTheSctpCarrier) {
  for (DWORD protocol : {UX_PROTOCOL_SCTP, DWORD(0)}) {
    SCOPED_TRACE(protocol);
    const bool prefixed = protocol == UX_PROTOCOL_SCTP;
    // Locals instead of fixture members, so each protocol's round starts with zero counts and
    // empty blocks.
    CDataSink server;
    CConnectSink conn;
    CYMAutoPtr<UXAcceptor> acceptor;
    conn.m_onIndication = [&server](UXTransport* t) { t->OpenWithSink(&server); };
    zolm_test::LoopbackPort held(true);
    const unsigned short port = held.Free();
    ASSERT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
      UXConnectionManager::Instance()->CreateAcceptor(UX_ENDPOINT_TYPE_1, acceptor);
      return acceptor->StartListen(&conn, Loopback(port), UX_CARRIER_DATAGRAM, protocol);
    }));
    CRawUdp one, two;
    one.SendTo(port, "abc");
    one.SendTo(port, "defg");
    ASSERT_TRUE(WaitUntil([&] { return server.m_receives == 2; }));
    // Both datagrams came from one address and port, so they share a transport and cause a single
    // indication.
    EXPECT_EQ(1, conn.m_count);
    std::vector<std::string> blocks = server.Blocks();
    const size_t prefix = prefixed ? UX_PACKET_PREFIX_LEN : 0;
    // For the SCTP carrier "abc" arrives as 20 + 3 = 23 bytes, for the plain one as 3.
    ASSERT_EQ(prefix + 3, blocks[0].size());
    ASSERT_EQ(prefix + 4, blocks[1].size());
    EXPECT_EQ("abc", blocks[0].substr(prefix));
    EXPECT_EQ("defg", blocks[1].substr(prefix));
    if (prefixed) {
      const auto* h = reinterpret_cast<const unsigned char*>(blocks[1].data());
      // IPv4 version 4 in the high half, and a header of 5 words of 4 bytes, or 20 bytes, in the
      // low half.
      EXPECT_EQ(0x45, h[0]);
      // Total length in network byte order, header included: 20 + 4 for "defg".
      EXPECT_EQ(24, (h[2] << 8) | h[3]);
      EXPECT_EQ(132, h[9]);
      const unsigned char loop[4] = {127, 0, 0, 1};
      // Bytes 12 to 15 hold the source address and 16 to 19 the destination; both ends are on
      // loopback here.
      EXPECT_EQ(0, memcmp(h + 12, loop, 4));
      EXPECT_EQ(0, memcmp(h + 16, loop, 4));
      // Adds the header's ten 16-bit words, checksum included, and folds the carries back in:
      // 0x2fffd becomes 0xfffd + 2 = 0xffff. A header with a correct checksum ends at 0xffff.
      uint32_t sum = 0;
      for (int i = 0; i < 20; i += 2) sum += (h[i] << 8) | h[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      EXPECT_EQ(0xffffu, sum);
    }
    RunOn(m_pReactor, [&] { return Send(conn.Transport(0).Get(), "xyz"); });
    // An exact match in both rounds shows that no prefix is added on the way out.
    EXPECT_EQ("xyz", one.Receive());
    two.SendTo(port, "hi");  // a second peer is a transport of its own
    ASSERT_TRUE(WaitUntil([&] { return conn.m_count == 2; }));
    // `conn` and `server` end with this round, so the transports and the acceptor that call them
    // are released first, on the reactor thread.
    RunOn(m_pReactor, [&] {
      conn.Clear();
      acceptor.Reset();
      return 0;
    });
  }
}

TEST_F(UXStackTest, PacketCarriersConnectToEachOther) {
  OpenServersWith(&m_ServerData);
  m_ServerData.m_echo = true;
  const unsigned short port = Listen(UX_CARRIER_DATAGRAM, UX_PROTOCOL_SCTP);
  Connect(port, UX_CARRIER_DATAGRAM, UX_PROTOCOL_SCTP);
  RunOn(m_pReactor, [&] { return Send(m_Client.Get(), "packet"); });
  // The server saw the prefix and echoed it whole; the client prefixes again.
  ASSERT_TRUE(WaitUntil([&] { return m_ClientData.m_receives == 1; }));
  std::string back = m_ClientData.Blocks()[0];
  // 20 bytes added on the client's receive, 20 echoed back by the server and 6 of "packet" make
  // 46.
  ASSERT_EQ(2 * UX_PACKET_PREFIX_LEN + 6, back.size());
  EXPECT_EQ("packet", back.substr(2 * UX_PACKET_PREFIX_LEN));
  // Byte 9 is the protocol field of the outer header, the one added on the client's side.
  EXPECT_EQ(132, static_cast<unsigned char>(back[9]));
}

TEST_F(UXStackTest, TimersFireOnTheReactorThreadWhoeverSchedulesThem) {
  struct CSink : UXTimerWrapperIDSink {
    void OnTimer(CPSTimerWrapperID*) override {
      onReactor = onReactor && UXConnectionManager::Instance()->GetReactor()->IsCurrentThread();
      ++fires;
    }
    std::atomic<int> fires{0};
    std::atomic<bool> onReactor{true};
  } sink;
  // Declared after `sink`, so their destructors, which cancel, run while it still exists.
  CPSTimerWrapperID twice, repeating;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, twice.Schedule(nullptr, CYMTimeValue(0, 1000)));
  ASSERT_EQ(CYM_OK, twice.Schedule(&sink, CYMTimeValue(0, 1000), 2));
  ASSERT_TRUE(WaitUntil([&] { return sink.fires == 2; }));
  // The second fire is counted inside OnTimer, before the timer has cleared its state. IsScheduled
  // asks the reactor thread and so gets its answer after that callback has finished.
  EXPECT_FALSE(twice.IsScheduled());
  ASSERT_EQ(CYM_OK, repeating.Schedule(&sink, CYMTimeValue(0, 1000)));
  // The count carries on from 2, so reaching 4 takes two fires of the repeating timer.
  ASSERT_TRUE(WaitUntil([&] { return sink.fires >= 4; }));
  EXPECT_EQ(CYM_OK, repeating.Cancel());
  const int after = sink.fires;
  RunOn(m_pReactor, [] { return 0; });  // a pass after the cancel
  // The condition is never true, so this waits its full time and gives a stray fire the chance to
  // show up.
  zolm_test::WaitUntil([] { return false; }, 30);
  EXPECT_EQ(after, sink.fires);
  EXPECT_TRUE(sink.onReactor);
}

// The transport proxy brings a reactor-thread transport to a user thread:
// data that arrived before OpenWithSink follows it in order, callbacks run
// on the user thread, sends reach the peer.
TEST_F(UXStackTest, TransportProxyServesAUserThread) {
  CYMThread* user = Current();
  CYMAutoPtr<CPSTransportThreadProxy> proxy;
  m_ServerConn.m_onIndication = [&](UXTransport* t) {
    // The indication runs on the reactor thread, as Open requires; `user` is the test thread.
    CPSTransportThreadProxy* made = CPSTransportThreadProxy::Open(t, user);
    proxy = made;
    // `proxy` now holds its own reference, so the one Open handed over is dropped.
    made->ReleaseReference();
  };
  const unsigned short port = Listen();
  Connect(port);
  // The server's indication may come later than the client's. Its count goes up after the hook, so
  // `proxy` has been assigned once this holds.
  ASSERT_TRUE(WaitUntil([&] { return m_ServerConn.m_count == 1; }));
  RunOn(m_pReactor, [&] {
    Send(m_Client.Get(), "a");
    return Send(m_Client.Get(), "b");
  });
  ASSERT_NE(nullptr, proxy.Get());
  EXPECT_EQ(2, proxy->GetMode());
  zolm_test::PumpUntil([] { return false; }, 100);  // arrives, nobody listens yet
  CDataSink atUser;
  ASSERT_EQ(CYM_OK, proxy->OpenWithSink(&atUser));
  // OpenWithSink does not call the sink from inside itself; the stored data comes once this
  // thread's events are pumped.
  EXPECT_EQ("", atUser.Data());
  // Callbacks are queued to this thread, so it must pump its events; a plain WaitUntil would not
  // run them.
  ASSERT_TRUE(PumpUntil([&] { return atUser.Data() == "ab"; }));
  EXPECT_TRUE(atUser.AllOn(user));
  CYMInetAddr local;
  EXPECT_EQ(CYM_OK, proxy->GetLocalAddr(local));
  EXPECT_EQ(Loopback(port), local);
  EXPECT_EQ(CYM_OK, Send(proxy.Get(), "back"));
  ASSERT_TRUE(WaitUntil([&] { return m_ClientData.Data() == "back"; }));
  RunOn(m_pReactor, [&] { return m_Client->Disconnect(0); });
  ASSERT_TRUE(PumpUntil([&] { return atUser.m_disconnects == 1; }));
  EXPECT_TRUE(atUser.AllOn(user));
  // Released while `atUser` still exists; the pump after it lets events already queued to this
  // thread run before the test ends.
  proxy.Reset();
  zolm_test::PumpUntil([] { return false; }, 50);
}
