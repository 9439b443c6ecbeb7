// Datagrams per second of 1,400-byte data from one process data channel to
// another with SendToAppPeer (the receiving channel's sink counts them),
// beside two plain UDP sockets sending the same 1,492-byte datagrams (the
// 92-byte packet header and the data) from the same thread to a receiving
// thread that counts them. Both sides count only what arrives: a round
// sends a burst, never more than a window ahead of what has arrived (so the
// receiving socket's buffer does not overflow), and ends with the last
// arrival once everything has come or nothing more comes. Each iteration
// runs one round of each, so that load from elsewhere on the machine falls
// on both alike. Last line: the ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ZOLMDataChannel.h"
#include "ZOLMManager.h"
#include "bench_support.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

namespace {

using zolm::CZOLMClientDataChannel;
using zolm::CZOLMManager;
using zolm::CZOLMManagerSink;
using zolm::utils::CZOLMAddress;
using zolm::utils::CZOLMApp;
using zolm::utils::CZOLMNodeAddress;
using Clock = std::chrono::steady_clock;

constexpr size_t kData = 1400;
constexpr size_t kDatagram = kData + sizeof(zolm::utils::ZOLMPacketPDU);  // 1,492
constexpr int kBurst = 4000;
// Datagrams in flight at most: well inside a default receive buffer.
constexpr int64_t kWindow = 48;
// A round ends when this long passes without an arrival.
constexpr auto kQuiet = std::chrono::milliseconds(100);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What arrived in a round and when the last one did.
struct CArrivals {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> lastNs{0};
  void Reset() {
    count = 0;
    lastNs = 0;
  }
  void One() {
    lastNs.store(NowNs(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  // Waits until fewer than kWindow of `sent` are on the way; a lost
  // datagram holds the window for kQuiet at most.
  void Pace(int64_t sent) {
    if (sent - count.load(std::memory_order_acquire) < kWindow) return;
    const Clock::time_point start = Clock::now();
    while (sent - count.load(std::memory_order_acquire) >= kWindow && Clock::now() - start < kQuiet) {
      std::this_thread::yield();
    }
  }
  // Waits until `expected` arrived or nothing came for kQuiet; the round's
  // nanoseconds from `startNs` to the last arrival.
  int64_t Wait(int64_t expected, int64_t startNs) {
    int64_t seen = -1;
    Clock::time_point quietSince = Clock::now();
    while (count.load(std::memory_order_acquire) < expected) {
      const int64_t now = count.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > kQuiet) {
        break;
      }
      std::this_thread::yield();
    }
    const int64_t last = lastNs.load();
    return last > startNs ? last - startNs : 0;
  }
};

// The managers' transport owner: nothing goes anywhere.
class CNullOwner : public CZOLMManagerSink {
 public:
  int OnSendMessage(CYMMessageBlock&) override { return CYM_OK; }
  const CYMAddr* GetPeerZOLMAddr() override { return nullptr; }
  const CYMAddr* GetLocalZOLMAddr() override { return nullptr; }
  int IPCConnectToZOLMService(uint16_t, const CYMIPCAddr&) override { return CYM_OK; }
  int ConnectToZOLMService(uint16_t, const qmemipc::CYMShmIPCAddr&) override { return CYM_OK; }
  int TCPConnectToZOLMService(uint16_t, const CYMInetAddr&) override { return CYM_OK; }
  void OnShutdownProcess() override {}
  void OnLinkBroken(long) override {}
};

class CCountingSink : public zolm::IZOLMDataChannelSink {
 public:
  explicit CCountingSink(CArrivals& arrivals) : m_arrivals(arrivals) {}
  void OnDataReceive(CYMMessageBlock& data, const CZOLMAddress&, const CYMInetAddr&) override {
    if (data.GetChainedLength() == kData) m_arrivals.One();
  }

 private:
  CArrivals& m_arrivals;
};

// The channel pair: the sender on this thread, the receiver on a thread of
// its own, each with a manager of its own.
class CChannelPair {
 public:
  CChannelPair() : m_sink(m_arrivals) {
    CYMThreadManager::Instance()->CreateTaskThread(m_receiverThread);
    m_sender.reset(new CZOLMClientDataChannel(m_senderManager.Get()));
    m_sender->OpenDataChannel(nullptr, CYMInetAddr("127.0.0.1:0"));
    moxbase::SendCall(m_receiverThread, [this] {
      m_receiver.reset(new CZOLMClientDataChannel(m_receiverManager.Get()));
      m_receiver->OpenDataChannel(&m_sink, CYMInetAddr("127.0.0.1:0"));
      m_receiver->GetBoundAddr(m_to);
      return 0;
    });
    m_app.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
  }
  ~CChannelPair() {
    moxbase::SendCall(m_receiverThread, [this] {
      m_receiver.reset();
      return 0;
    });
    CYMThreadManager::Instance()->DestroyThread(m_receiverThread);
  }
  bool Ready() const { return m_to.GetPort() != 0; }
  // One burst; the arrivals and their nanoseconds.
  void Round(int64_t& arrived, int64_t& ns) {
    const std::string data(kData, 'd');
    m_arrivals.Reset();
    const int64_t start = NowNs();
    for (int i = 0; i < kBurst; ++i) {
      m_arrivals.Pace(i);
      CYMMessageBlock block(kData, data.data(), CYMMessageBlock::DONT_DELETE, kData);
      m_sender->SendToAppPeer(block, m_app, m_to);
    }
    ns = m_arrivals.Wait(kBurst, start);
    arrived = m_arrivals.count.load();
  }

 private:
  CNullOwner m_owner;
  CYMAutoPtr<CZOLMManager> m_senderManager{new CZOLMManager(&m_owner)};
  CYMAutoPtr<CZOLMManager> m_receiverManager{new CZOLMManager(&m_owner)};
  CArrivals m_arrivals;
  CCountingSink m_sink;
  CYMThread* m_receiverThread = nullptr;
  std::unique_ptr<CZOLMClientDataChannel> m_sender;
  std::unique_ptr<CZOLMClientDataChannel> m_receiver;
  CYMInetAddr m_to;
  CZOLMApp m_app;
};

int BoundUdpSocket(sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr = zolm_bench::LoopbackAddress(0);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Two plain sockets: sendto on this thread, recv on a thread of its own.
class CPlainPair {
 public:
  CPlainPair() {
    sockaddr_in local;
    m_send = BoundUdpSocket(local);
    m_recv = BoundUdpSocket(m_to);
    timeval tv{0, 50000};
    if (m_recv >= 0) setsockopt(m_recv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    m_thread = std::thread([this] {
      char buffer[65536];
      while (!m_stop.load()) {
        const ssize_t n = recv(m_recv, buffer, sizeof(buffer), 0);
        if (n == static_cast<ssize_t>(kDatagram)) m_arrivals.One();
      }
    });
  }
  ~CPlainPair() {
    m_stop = true;
    m_thread.join();
    if (m_send >= 0) close(m_send);
    if (m_recv >= 0) close(m_recv);
  }
  bool Ready() const { return m_send >= 0 && m_recv >= 0; }
  void Round(int64_t& arrived, int64_t& ns) {
    const std::string datagram(kDatagram, 'd');
    m_arrivals.Reset();
    const int64_t start = NowNs();
    for (int i = 0; i < kBurst; ++i) {
      m_arrivals.Pace(i);
      sendto(m_send, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
    }
    ns = m_arrivals.Wait(kBurst, start);
    arrived = m_arrivals.count.load();
  }

 private:
  int m_send = -1, m_recv = -1;
  sockaddr_in m_to{};
  CArrivals m_arrivals;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

double g_channelRate = 0, g_plainRate = 0;
double g_channelShare = 0, g_plainShare = 0;

void BM_DatagramRounds(benchmark::State& state) {
  CChannelPair channel;
  CPlainPair plain;
  if (!channel.Ready() || !plain.Ready()) {
    state.SkipWithError("the sockets could not be set up");
    return;
  }
  int64_t channelCount = 0, channelNs = 0, plainCount = 0, plainNs = 0, rounds = 0;
  for (auto _ : state) {
    int64_t n = 0, ns = 0;
    channel.Round(n, ns);
    channelCount += n;
    channelNs += ns;
    plain.Round(n, ns);
    plainCount += n;
    plainNs += ns;
    ++rounds;
  }
  g_channelRate = channelNs > 0 ? channelCount * 1e9 / channelNs : 0;
  g_plainRate = plainNs > 0 ? plainCount * 1e9 / plainNs : 0;
  g_channelShare = rounds ? static_cast<double>(channelCount) / (rounds * kBurst) : 0;
  g_plainShare = rounds ? static_cast<double>(plainCount) / (rounds * kBurst) : 0;
  state.counters["channel_dgram_per_s"] = g_channelRate;
  state.counters["plain_dgram_per_s"] = g_plainRate;
}
BENCHMARK(BM_DatagramRounds)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  CYMThreadManager::Instance()->Init();
  tlayer::CYMConnectionManager::Instance()->Init();
  benchmark::Initialize(&argc, argv);
  zolm_bench::CBenchCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("1,400-byte data, bursts of %d, at most %d in flight, interleaved: channel %.0f datagrams/s (%.1f%% arrived), plain UDP %.0f "
         "datagrams/s (%.1f%% arrived)\n",
         kBurst, static_cast<int>(kWindow), g_channelRate, g_channelShare * 100, g_plainRate, g_plainShare * 100);
  printf("ratio channel/plain UDP: datagrams/s %.2fx\n", g_plainRate > 0 ? g_channelRate / g_plainRate : 0.0);
  return 0;
}
