// TCP over loopback through the transport framework beside raw sockets in
// the same run: throughput with 1 KiB and 64 KiB sends, and the median
// 64-byte round trip. Both sides use two threads: the framework's sender is a real
// transport on the network thread and its receiver one on a second reactor
// thread; the raw sender is the main thread and its receiver a second thread
// with blocking sockets. The last line printed gives the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "network_support.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

using namespace tlayer;

namespace {

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class CFunctionEvent : public IYMEvent {
 public:
  explicit CFunctionEvent(std::function<int()> fn) : m_fn(std::move(fn)) {}
  int OnEventFire() override { return m_fn(); }

 private:
  std::function<int()> m_fn;
};

int RunOn(CYMThread* t, std::function<int()> fn) { return t->GetEventQueue()->SendEvent(new CFunctionEvent(fn)); }

// Polls without spinning, so the waiting thread takes no CPU from the
// threads being measured (which stamp their own end time).
void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

static char g_payload[65536];

// ------------------------------------------------------------ raw sockets

// Bytes per second.
double RawThroughput(size_t chunk, size_t total) {
  unsigned short port = 0;
  int lfd = zolm_bench::LoopbackTcpListen(port, 16);
  std::atomic<bool> done{false};
  Clock::time_point end;
  std::thread receiver([&] {
    int s = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(65535);
    size_t got = 0;
    while (got < total) {
      ssize_t n = recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    end = Clock::now();
    close(s);
    done = true;
  });
  int fd = zolm_bench::LoopbackTcpConnect(port);
  Clock::time_point start = Clock::now();
  for (size_t sent = 0; sent < total;) {
    ssize_t n = send(fd, g_payload, chunk, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  WaitFor(done);
  receiver.join();
  close(fd);
  close(lfd);
  return total / Seconds(start, end);
}

using zolm_bench::Median;

// Median seconds per round trip (robust against the odd preemption on a
// busy machine).
double RawRoundTrip(size_t size, int rounds) {
  unsigned short port = 0;
  int lfd = zolm_bench::LoopbackTcpListen(port, 16);
  std::thread echo([&] {
    int s = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[65536];
    for (;;) {
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0 || send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(s);
  });
  int fd = zolm_bench::LoopbackTcpConnect(port);
  char buf[65536];
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point start = Clock::now();
    send(fd, g_payload, size, MSG_NOSIGNAL);
    for (size_t got = 0; got < size;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        i = rounds;
        break;
      }
      got += static_cast<size_t>(n);
    }
    samples.push_back(Seconds(start, Clock::now()));
  }
  close(fd);
  echo.join();
  close(lfd);
  return Median(samples);
}

// -------------------------------------------------------------- framework

// Receiving side, real objects on its own reactor thread: counts, or echoes.
class CReceiver : public IYMAcceptorConnectorSink, public IYMTransportSink {
 public:
  void OnConnectIndication(long result, IYMTransport* t, IYMAcceptorConnectorId*) override {
    if (result != 0) return;
    m_transport = t;
    t->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock& data, IYMTransport* t, CYMTransportParameter*) override {
    size_t len = data.GetChainedLength();
    if (m_echo) t->SendData(data);
    m_got += len;
    if (m_target && m_got >= m_target) {
      m_end = Clock::now();
      m_done = true;
    }
  }
  void OnSend(IYMTransport*, CYMTransportParameter*) override {}
  void OnDisconnect(long, IYMTransport*) override { m_transport.Reset(); }

  CYMAutoPtr<IYMTransport> m_transport;
  bool m_echo = false;
  size_t m_target = 0;
  size_t m_got = 0;
  Clock::time_point m_end;
  std::atomic<bool> m_done{false};
};

// Sending side, real objects on the network thread.
class CSender : public IYMAcceptorConnectorSink, public IYMTransportSink {
 public:
  void OnConnectIndication(long result, IYMTransport* t, IYMAcceptorConnectorId*) override {
    if (result == 0) {
      m_transport = t;
      t->OpenWithSink(this);
    }
    m_connected = true;
  }
  // Throughput: send chunks until the socket is full, go on at OnSend.
  void Pump() {
    while (m_sent < m_total) {
      if (!m_current) m_current = new CYMMessageBlock(m_chunk, g_payload, CYMMessageBlock::DONT_DELETE, m_chunk);
      int rv = m_transport->SendData(*m_current);
      if (rv == CYM_ERROR_PARTIAL_DATA) return;
      delete m_current;
      m_current = nullptr;
      if (rv != 0) {
        fprintf(stderr, "send failed: %d\n", rv);
        return;
      }
      m_sent += m_chunk;
    }
  }
  void SendOne() {
    m_sentAt = Clock::now();
    CYMMessageBlock block(m_chunk, g_payload, CYMMessageBlock::DONT_DELETE, m_chunk);
    m_transport->SendData(block);
  }
  void OnReceive(CYMMessageBlock& data, IYMTransport*, CYMTransportParameter*) override {
    // Round trip: the next message once the echo of this one is back.
    m_got += data.GetChainedLength();
    while (m_got >= m_chunk) {
      m_got -= m_chunk;
      m_samples.push_back(Seconds(m_sentAt, Clock::now()));
      if (++m_rounds == m_wantRounds) {
        m_done = true;
        return;
      }
      SendOne();
    }
  }
  void OnSend(IYMTransport*, CYMTransportParameter*) override { Pump(); }
  void OnDisconnect(long, IYMTransport*) override {}

  CYMAutoPtr<IYMConnector> m_connector;
  CYMAutoPtr<IYMTransport> m_transport;
  CYMMessageBlock* m_current = nullptr;
  size_t m_chunk = 0, m_total = 0, m_sent = 0, m_got = 0;
  int m_rounds = 0, m_wantRounds = 0;
  Clock::time_point m_sentAt;
  std::vector<double> m_samples;
  std::atomic<bool> m_connected{false}, m_done{false};
};

struct CPair {
  CYMThread* net;
  CYMThread* rx;
  CReceiver receiver;
  CSender sender;
  CYMAutoPtr<IYMAcceptor> acceptor;

  CPair(CYMThread* n, CYMThread* r) : net(n), rx(r) {}
  bool Connect() {
    unsigned short port = 0;
    int probe = zolm_bench::LoopbackTcpListen(port, 16);  // a free port
    close(probe);
    CYMInetAddr addr("127.0.0.1", port);
    RunOn(rx, [&] {
      CYMConnectionManager::Instance()->CreateConnectionServerWithThread(CYM_CONNECTION_TCP, acceptor, rx);
      return acceptor->StartListen(&receiver, addr);
    });
    RunOn(net, [&] {
      CYMConnectionManager::Instance()->CreateConnectionClient(CYM_CONNECTION_TCP, sender.m_connector);
      return sender.m_connector->AsycConnect(&sender, addr);
    });
    WaitFor(sender.m_connected);
    while (!RunOn(rx, [&] { return receiver.m_transport ? 1 : 0; })) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sender.m_transport.Get() != nullptr;
  }
  ~CPair() {
    RunOn(net, [&] {
      delete sender.m_current;
      sender.m_transport.Reset();
      sender.m_connector.Reset();
      return 0;
    });
    RunOn(rx, [&] {
      receiver.m_transport.Reset();
      acceptor.Reset();
      return 0;
    });
  }
};

double FrameworkThroughput(CYMThread* net, CYMThread* rx, size_t chunk, size_t total) {
  CPair pair(net, rx);
  if (!pair.Connect()) return 0;
  pair.receiver.m_target = total;
  pair.sender.m_chunk = chunk;
  pair.sender.m_total = total;
  Clock::time_point start = Clock::now();
  RunOn(net, [&] {
    pair.sender.Pump();
    return 0;
  });
  WaitFor(pair.receiver.m_done);
  return total / Seconds(start, pair.receiver.m_end);
}

double FrameworkRoundTrip(CYMThread* net, CYMThread* rx, size_t size, int rounds) {
  CPair pair(net, rx);
  if (!pair.Connect()) return 0;
  pair.receiver.m_echo = true;
  pair.sender.m_chunk = size;
  pair.sender.m_wantRounds = rounds;
  pair.sender.m_samples.reserve(rounds);
  RunOn(net, [&] {
    pair.sender.SendOne();
    return 0;
  });
  WaitFor(pair.sender.m_done);
  return Median(pair.sender.m_samples);
}

// Runs the raw and the framework measurement in interleaved rounds, the
// first side swapped each round, so that load from elsewhere on the machine
// falls on both alike; gives the medians of each side and of the rounds'
// framework/raw ratios.
template <class R, class F>
double MedianRatioOf(int runs, R raw, F framework, double& medianRaw, double& medianFramework) {
  std::vector<double> raws, frameworks, ratios;
  for (int i = 0; i < runs; ++i) {
    double r, f;
    if (i % 2 == 0) {
      r = raw();
      f = framework();
    } else {
      f = framework();
      r = raw();
    }
    raws.push_back(r);
    frameworks.push_back(f);
    if (r > 0) ratios.push_back(f / r);
  }
  medianRaw = Median(raws);
  medianFramework = Median(frameworks);
  return Median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument runs one part only: "throughput" or "rtt".
  std::string only = argc > 1 ? argv[1] : "";
  CYMThread* net = zolm_bench::StartNetworkThread();
  if (!net) return 1;
  CYMThread* rx = nullptr;
  CYMThreadManager::Instance()->CreateTaskThread(rx);
  for (size_t i = 0; i < sizeof(g_payload); ++i) g_payload[i] = static_cast<char>(i * 31);

  const int kRuns = 4;
  struct Tput {
    size_t chunk, total;
    double raw, fw, ratio;
  } tputs[] = {{1024, 128u << 20, 0, 0, 0}, {65536, 1024u << 20, 0, 0, 0}};
  for (Tput& t : tputs) {
    if (only == "rtt") break;
    t.ratio = MedianRatioOf(
        kRuns, [&] { return RawThroughput(t.chunk, t.total); },
        [&] { return FrameworkThroughput(net, rx, t.chunk, t.total); }, t.raw, t.fw);
    printf("tcp throughput, %2zu KiB sends: raw %8.1f MB/s   framework %8.1f MB/s   ratio %.2fx\n", t.chunk / 1024,
           t.raw / 1e6, t.fw / 1e6, t.ratio);
  }
  if (only == "throughput") return 0;
  const int kRounds = 5000, kRttRuns = 6;
  double rawRtt = 0, fwRtt = 0;
  const double rttRatio = MedianRatioOf(
      kRttRuns, [] { return RawRoundTrip(64, kRounds); }, [&] { return FrameworkRoundTrip(net, rx, 64, kRounds); },
      rawRtt, fwRtt);
  printf("tcp round trip, 64 B, median: raw %7.2f us      framework %8.2f us       ratio %.2fx\n", rawRtt * 1e6,
         fwRtt * 1e6, rttRatio);
  if (only.empty()) {
    printf("ratio framework/raw (medians of the rounds' ratios): throughput 1 KiB %.2fx, 64 KiB %.2fx; round trip "
           "%.2fx\n",
           tputs[0].ratio, tputs[1].ratio, rttRatio);
  }
  fflush(stdout);
  CYMThreadManager::Instance()->DestroyThread(rx);
  return 0;
}
