// The UDP socket object (data port).
#include <map>

#include "tlayer_test_util.h"

using namespace tlt;
using zolm_test::PumpUntil;
using zolm_test::RunOn;

namespace {

class CDatagramSink : public IYMUDPTransportSink {
 public:
  void OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) override {
    m_datagrams.push_back(datagram.FlattenChained());
    m_from.push_back(from);
    m_threads.push_back(Current());
    if (m_onReceive) m_onReceive();
  }
  std::vector<std::string> m_datagrams;
  std::vector<CYMInetAddr> m_from;
  std::vector<CYMThread*> m_threads;
  std::function<void()> m_onReceive;
};

// A raw UDP socket bound on 127.0.0.1; its address in `addr`.
int RawUdp(CYMInetAddr& addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  addr = Loopback(ntohs(a.sin_port));
  return fd;
}

class UdpSocketTest : public tlt::ProxyFixture {
 protected:
  CYMAutoPtr<IYMUDPTransport> Open(CDatagramSink& sink, CYMInetAddr& bound) {
    CYMAutoPtr<IYMUDPTransport> t;
    EXPECT_EQ(0, CYMConnectionManager::Instance()->CreateUDPTransport(&sink, t));
    EXPECT_EQ(0, t->StartListen(Loopback(0)));
    EXPECT_EQ(0, t->GetLocalAddr(bound));
    return t;
  }
};

TEST_F(UdpSocketTest, DatagramsArriveWholeWithTheirSenderOnTheCreatingThread) {
  CDatagramSink sa, sb;
  CYMInetAddr aa, ab;
  CYMAutoPtr<IYMUDPTransport> a = Open(sa, aa), b = Open(sb, ab);
  ASSERT_NE(0, ab.GetPort());
  std::string big = Pattern(60000);
  CYMMessageBlock block(big.size(), big.data(), 0, big.size());
  EXPECT_EQ(0, a->SendData(block, ab));
  EXPECT_EQ(big.size(), block.GetChainedLength());  // not consumed: reusable for another address
  EXPECT_EQ(0, a->SendData("tiny", 4, ab));
  ASSERT_TRUE(PumpUntil([&] { return sb.m_datagrams.size() == 2; }));
  EXPECT_TRUE(sb.m_datagrams[0] == big);
  EXPECT_EQ("tiny", sb.m_datagrams[1]);
  EXPECT_EQ(aa, sb.m_from[0]);
  EXPECT_EQ(m_main, sb.m_threads[0]);
  // Replies go back to the sender.
  sb.m_onReceive = [] {};
  EXPECT_EQ(0, b->SendData("back", 4, sb.m_from[0]));
  ASSERT_TRUE(PumpUntil([&] { return sa.m_datagrams.size() == 1; }));
  EXPECT_EQ("back", sa.m_datagrams[0]);
}

TEST_F(UdpSocketTest, BindErrorsAndUnboundSends) {
  CDatagramSink s;
  CYMAutoPtr<IYMUDPTransport> t;
  ASSERT_EQ(0, CYMConnectionManager::Instance()->CreateUDPTransport(&s, t));
  CYMInetAddr to = Loopback(9);
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, t->SendData("x", 1, to));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, t->StartListen(CYMInetAddr()));
  // A port held by a socket without address reuse cannot be bound again.
  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  socklen_t len = sizeof(a);
  getsockname(raw, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, t->StartListen(Loopback(ntohs(a.sin_port))));
  close(raw);
  EXPECT_EQ(0, t->StopListen());
  EXPECT_EQ(0, t->StopListen());
}

TEST_F(UdpSocketTest, NothingAfterStopListenOrRelease) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "StopListen");
    CDatagramSink sa, sb;
    CYMInetAddr aa, ab;
    CYMAutoPtr<IYMUDPTransport> a = Open(sa, aa), b = Open(sb, ab);
    a->SendData("queued", 6, ab);
    SettleNetwork(m_net);  // read on the network thread, queued for the main thread
    if (release) b.Reset(); else EXPECT_EQ(0, b->StopListen());
    Drain();
    EXPECT_TRUE(sb.m_datagrams.empty());
    if (!release) {
      // Bound again, it receives again.
      ASSERT_EQ(0, b->StartListen(ab));
      a->SendData("again", 5, ab);
      ASSERT_TRUE(PumpUntil([&] { return sb.m_datagrams.size() == 1; }));
      EXPECT_EQ("again", sb.m_datagrams[0]);
    }
  }
}

TEST_F(UdpSocketTest, ABurstReadTogetherKeepsEachDatagramsBytesAndSender) {
  CDatagramSink sink;
  CYMInetAddr bound;
  CYMAutoPtr<IYMUDPTransport> t = Open(sink, bound);
  // Three senders, interleaved, more datagrams than one read takes: an
  // empty one, small ones of different sizes and the largest a UDP
  // datagram can be among them.
  struct Raw {
    int fd;
    CYMInetAddr addr;
  } raw[3];
  for (Raw& r : raw) ASSERT_LE(0, r.fd = RawUdp(r.addr));
  std::map<std::string, CYMInetAddr> sent;
  std::vector<std::pair<int, std::string>> burst;
  for (int k = 0; k < 50; ++k) {
    const size_t size = k == 0 ? 0 : k == 20 ? 65507 : static_cast<size_t>(k * 7 % 200 + 1);
    burst.emplace_back(k % 3, Pattern(size, static_cast<unsigned>(k + 1)));
    sent[burst.back().second] = raw[k % 3].addr;
  }
  ASSERT_EQ(burst.size(), sent.size());  // every datagram tells itself apart
  const sockaddr* to = bound.GetPtr();
  const socklen_t toLength = bound.GetSize();
  // Sent while the network thread is busy: they wait in the socket together.
  RunOn(m_net, [&] {
    for (const auto& d : burst) {
      EXPECT_EQ(static_cast<ssize_t>(d.second.size()),
                sendto(raw[d.first].fd, d.second.data(), d.second.size(), 0, to, toLength));
    }
    return 0;
  });
  ASSERT_TRUE(PumpUntil([&] { return sink.m_datagrams.size() == burst.size(); }));
  for (size_t i = 0; i < sink.m_datagrams.size(); ++i) {
    auto it = sent.find(sink.m_datagrams[i]);
    ASSERT_TRUE(it != sent.end()) << "datagram " << i << " of " << sink.m_datagrams[i].size() << " bytes changed";
    EXPECT_EQ(it->second, sink.m_from[i]) << "datagram " << i;
    sent.erase(it);
  }
  for (Raw& r : raw) close(r.fd);
}

}  // namespace

namespace {

// The user thread does not run while the network thread reads: what it
// holds for it is bounded, the rest dropped, and once it has taken its
// datagrams the socket delivers again.
TEST_F(UdpSocketTest, WhatWaitsForTheUserThreadIsBoundedAndTheRestDropped) {
  CDatagramSink sink;
  CYMInetAddr bound;
  CYMAutoPtr<IYMUDPTransport> t = Open(sink, bound);
  CYMInetAddr rawAddr;
  const int raw = RawUdp(rawAddr);
  ASSERT_LE(0, raw);
  const std::string datagram = Pattern(1000);
  const int rounds = 100, perRound = 50;  // 5,000,000 bytes, above the bound
  for (int r = 0; r < rounds; ++r) {
    // Sent while the network thread is busy, read right after.
    RunOn(m_net, [&] {
      for (int i = 0; i < perRound; ++i) {
        sendto(raw, datagram.data(), datagram.size(), 0, bound.GetPtr(), bound.GetSize());
      }
      return 0;
    });
    SettleNetwork(m_net);
  }
  Drain();
  const size_t cap = CYMUDPTransport::kMaxInboxBytes / datagram.size();
  EXPECT_LE(sink.m_datagrams.size(), cap);
  EXPECT_GT(sink.m_datagrams.size(), cap / 2);
  const size_t before = sink.m_datagrams.size();
  ASSERT_EQ(4, sendto(raw, "next", 4, 0, bound.GetPtr(), bound.GetSize()));
  ASSERT_TRUE(PumpUntil([&] { return sink.m_datagrams.size() == before + 1; }));
  EXPECT_EQ("next", sink.m_datagrams.back());
  close(raw);
}

}  // namespace
