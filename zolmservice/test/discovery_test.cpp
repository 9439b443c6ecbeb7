// Multicast discovery on an ACE reactor thread of the test's own. Nothing
// leaves the loopback interface: handlers are started on a unicast loopback
// "group" (the join fails, the socket stays bound to 127.0.0.1), so their
// announcements reach their own socket, and the test feeds that socket with
// datagrams of its own; the one real join is made on the loopback interface.
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace {

using namespace zolm::zolmservice;
using Bytes = std::vector<uint8_t>;

// Sends datagrams to 127.0.0.1:port.
class Sender {
 public:
  Sender() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Sender() { close(m_fd); }
  void Send(const Bytes& data, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }

 private:
  int m_fd;
};

// A PDU as a peer would send it.
Bytes PeerPDU(const char* address, uint16_t family, const std::string& name, uint16_t lengthField = 72) {
  ZOLMDiscoveryPDU pdu;
  pdu.SetAddress(CYMInetAddr(address));
  pdu.m_family = family;
  pdu.m_length = lengthField;
  memcpy(pdu.m_name, name.data(), std::min(name.size(), sizeof(pdu.m_name)));
  Bytes out(ZOLMDiscoveryPDU::kSize);
  pdu.ToBytes(out.data());
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    std::atomic<bool> running{false};
    m_reactorThread = std::thread([&running] {
      ACE_Reactor* reactor = ACE_Reactor::instance();
      reactor->owner(ACE_Thread::self());
      reactor->reset_reactor_event_loop();  // ended by an earlier case of this process
      running = true;
      while (!reactor->reactor_event_loop_done()) reactor->run_reactor_event_loop();
    });
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return running.load(); }));
    m_port = zolm_test::PickLoopbackPort(true);
  }
  void TearDown() override {
    m_handlers.clear();
    ACE_Reactor::instance()->end_reactor_event_loop();
    m_reactorThread.join();
    CDiscoveryHandler::ForceGateOpenForTest(false);
    CDiscoveryHandler::SetJoinInterfaceForTest("");
  }
  // A handler announcing `local` for zone 2.3.4 (datacenter 2, cluster 3,
  // node 4) on 127.0.0.1:m_port.
  CDiscoveryHandler* Start(int64_t intervalMs, const char* local = "127.0.0.1:4321") {
    CYMAutoPtr<CDiscoveryHandler> handler(new CDiscoveryHandler(nullptr));
    EXPECT_EQ(CYM_OK, handler->StartDiscovery(intervalMs, "127.0.0.1", m_port, CYMInetAddr(local), &m_zone));
    m_handlers.push_back(handler);
    return handler.Get();
  }
  // Sends `data` and waits until the handler has read it; its PDU, if any,
  // is then queued for this thread, which has not run it yet.
  void Feed(CDiscoveryHandler* handler, const Bytes& data) {
    const uint64_t reads = handler->GetReadCount();
    m_sender.Send(data, m_port);
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return handler->GetReadCount() == reads + 1; }));
  }
  // Runs this thread's queued events.
  void RunQueued() { zolm_test::PumpUntil([] { return false; }, 50); }

  std::thread m_reactorThread;
  uint16_t m_port = 0;
  CZOLMNodeZone m_zone{2, 3, 4, nullptr};
  Sender m_sender;
  std::vector<CYMAutoPtr<CDiscoveryHandler>> m_handlers;
};

}  // namespace

TEST(DiscoveryIntervalTest, WholeSecondsAndAtLeastOne) {
  const std::pair<int64_t, int64_t> cases[] = {{3000, 3}, {2500, 2}, {1000, 1}, {999, 1}, {500, 1}, {0, 1}, {-5, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.second, CDiscoveryHandler::IntervalSeconds(c.first)) << c.first;
}

// The announcement: type 9, length 72, the local address (IPv4 in the base
// library's 4-byte form, IPv6 as 16 bytes with family 30), its port, the
// zone's cluster, datacenter and node ids, an empty name.
TEST_F(DiscoveryTest, PduCarriesTheZoneAndTheLocalAddress) {
  struct Case {
    const char* local;
    Bytes address;  // offsets 8 to 23
    Bytes portAndFamily;
  } cases[] = {
      {"10.1.2.3:4567", {10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x11, 0xD7, 0x00, 0x02}},
      {"[fd00::5]:80", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, {0x00, 0x50, 0x00, 0x1E}},
  };
  for (const Case& c : cases) {
    CDiscoveryHandler* handler = Start(3000, c.local);
    Bytes expected = {0x00, 0x09, 0x00, 0x48, 0, 0, 0, 0};
    expected.insert(expected.end(), c.address.begin(), c.address.end());
    expected.insert(expected.end(), c.portAndFamily.begin(), c.portAndFamily.end());
    for (uint8_t b : {0, 0, 0, 3, 0, 0, 0, 2}) expected.push_back(b);  // cluster 3, datacenter 2
    expected.resize(68, 0);                                             // the empty name
    for (uint8_t b : {0, 0, 0, 4}) expected.push_back(b);              // node 4

    Bytes built(ZOLMDiscoveryPDU::kSize);
    handler->BuildPDU(built.data());
    EXPECT_EQ(expected, built) << c.local;

    ZOLMDiscoveryPDU back;
    back.FromBytes(built.data());
    EXPECT_EQ(CYMInetAddr(c.local), back.GetAddress()) << c.local;
    EXPECT_EQ("", back.GetName());
    handler->StopDiscovery();
  }
}

// With the gate open, only datagrams of exactly 72 bytes that start with
// 00 09 are decoded, on the thread that made the handler.
TEST_F(DiscoveryTest, InputFilterDecodesOnlyDiscoveryDatagrams) {
  CDiscoveryHandler::ForceGateOpenForTest(true);
  CDiscoveryHandler* handler = Start(60000);
  ASSERT_FALSE(handler->IsJoined());  // a unicast "group": bound, not joined

  // An IPv6 node: decoded from the 16 address bytes, not before this thread
  // runs its events.
  Feed(handler, PeerPDU("[fd00::7]:9000", 30, "nodeB"));
  EXPECT_EQ(0u, handler->GetDecodedCount());
  RunQueued();
  ASSERT_EQ(1u, handler->GetDecodedCount());
  EXPECT_EQ(CYMInetAddr("[fd00::7]:9000"), handler->GetLastPeerAddr());
  EXPECT_EQ("nodeB", handler->GetLastPeerName());

  // Dropped: one byte too many, another type, a short datagram, an empty one.
  Bytes longer = PeerPDU("192.0.2.1:1", 2, "long");
  longer.push_back(0);
  Bytes otherType = PeerPDU("192.0.2.1:1", 2, "type");
  otherType[1] = 8;
  for (const Bytes& dropped : {longer, otherType, Bytes{0, 9, 0, 72}, Bytes{}}) Feed(handler, dropped);
  RunQueued();
  EXPECT_EQ(1u, handler->GetDecodedCount());

  // Accepted whatever the length field says; a family other than 30 is
  // IPv4; a name filling its field is cut at the field's end.
  Feed(handler, PeerPDU("192.0.2.9:7", 7, std::string(40, 'n'), 0x1234));
  RunQueued();
  ASSERT_EQ(2u, handler->GetDecodedCount());
  EXPECT_EQ(CYMInetAddr("192.0.2.9:7"), handler->GetLastPeerAddr());
  EXPECT_EQ(std::string(32, 'n'), handler->GetLastPeerName());

  // After the stop the socket is gone and queued PDUs are not decoded.
  Feed(handler, PeerPDU("192.0.2.10:8", 2, "late"));
  handler->StopDiscovery();
  RunQueued();
  EXPECT_EQ(2u, handler->GetDecodedCount());
}

// With the gate closed the timer fires, nothing is sent, and datagrams are
// read and dropped without decoding.
TEST_F(DiscoveryTest, ClosedGateSendsAndDecodesNothing) {
  CDiscoveryHandler* handler = Start(500);
  Feed(handler, PeerPDU("192.0.2.9:7", 2, "peer"));
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return handler->GetTimeoutCount() >= 2; }, 5000));
  RunQueued();
  EXPECT_EQ(0u, handler->GetSentCount());
  EXPECT_EQ(0u, handler->GetDecodedCount());
}

// An interval below one second repeats every second. The announcements of
// a handler whose "group" is its own loopback socket come back to it.
TEST_F(DiscoveryTest, ShortIntervalRepeatsEverySecond) {
  CDiscoveryHandler::ForceGateOpenForTest(true);
  const auto start = std::chrono::steady_clock::now();
  CDiscoveryHandler* handler = Start(200);
  EXPECT_EQ(0u, handler->GetTimeoutCount());
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return handler->GetSentCount() >= 3; }, 6000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return handler->GetDecodedCount() >= 3; }));
  EXPECT_EQ(CYMInetAddr("127.0.0.1:4321"), handler->GetLastPeerAddr());

  // Stopped: the timer is gone.
  handler->StopDiscovery();
  const uint64_t fired = handler->GetTimeoutCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(fired, handler->GetTimeoutCount());
}

// The set finds handlers by the group text as it was written and the port.
TEST_F(DiscoveryTest, SetStopsHandlersByGroupTextAndPort) {
  CZOLMNodeDiscovery set(nullptr, &m_zone);
  const uint16_t other = zolm_test::PickLoopbackPort(true);
  ASSERT_EQ(CYM_OK, set.StartDiscovery(60000, "127.0.0.1", m_port, CYMInetAddr("127.0.0.1:1")));
  ASSERT_EQ(CYM_OK, set.StartDiscovery(60000, "127.0.0.1", other, CYMInetAddr("127.0.0.1:1")));
  std::list<CDiscoveryHandler*> list;
  set.GetDiscoveryList(list);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(m_port, list.front()->GetPort());
  CYMAutoPtr<CDiscoveryHandler> first(list.front());

  EXPECT_EQ(CYM_OK, set.StopDiscovery("127.000.000.001", m_port));
  EXPECT_EQ(CYM_OK, set.StopDiscovery("127.0.0.1", 1));
  list.clear();
  set.GetDiscoveryList(list);
  EXPECT_EQ(2u, list.size());
  EXPECT_TRUE(first->IsStarted());

  EXPECT_EQ(CYM_OK, set.StopDiscovery("127.0.0.1", m_port));
  list.clear();
  set.GetDiscoveryList(list);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(other, list.front()->GetPort());
  EXPECT_FALSE(first->IsStarted());
  EXPECT_EQ(-1, first->get_handle());

  set.StopAllDiscovery();
  list.clear();
  set.GetDiscoveryList(list);
  EXPECT_TRUE(list.empty());
}

// A real group joined on the loopback interface; a failed join is printed
// and the start still succeeds.
TEST_F(DiscoveryTest, JoinOnLoopbackAndJoinFailure) {
  zolm_test::CaptureStdout();
  CYMAutoPtr<CDiscoveryHandler> joined(new CDiscoveryHandler(nullptr));
  EXPECT_EQ(CYM_OK, joined->StartDiscovery(3000, "239.255.42.99", m_port, CYMInetAddr("127.0.0.1:0"), &m_zone));
  CDiscoveryHandler* failed = Start(3000);
  const std::string printed = zolm_test::GetCapturedStdout();
  EXPECT_TRUE(joined->IsJoined());
  EXPECT_NE(-1, joined->get_handle());
  EXPECT_FALSE(failed->IsJoined());
  EXPECT_NE(-1, failed->get_handle());
  EXPECT_NE(std::string::npos, printed.find("Start Cluster Features!\n"));
  EXPECT_NE(std::string::npos, printed.find("discovery join mcast failure\n"));
  joined->StopDiscovery();
}
