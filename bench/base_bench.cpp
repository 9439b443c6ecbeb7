// Cross-thread event posting and send-and-wait round trips through the
// thread manager, beside a bare eventfd ping-pong between two threads. The
// round trips of both kinds run interleaved in rounds (a round of each in
// turn) and both pairs of threads are pinned to the same two CPUs, so load
// from elsewhere falls on both alike.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "bench_support.h"
#include "moxbase/moxbase.h"

namespace {

CYMThread* Worker() {
  static CYMThread* worker = [] {
    CYMThreadManager::Instance()->Init();
    CYMThread* t = nullptr;
    CYMThreadManager::Instance()->CreateTaskThread(t);
    return t;
  }();
  return worker;
}

std::atomic<long> g_fired{0};

class CCountEvent : public IYMEvent {
 public:
  int OnEventFire() override {
    g_fired.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

// A send-and-wait that lives on the caller's stack.
class CNopEvent : public IYMEvent {
 public:
  int OnEventFire() override { return 0; }
  void OnDestorySelf() override {}
};

void BM_PostRate(benchmark::State& state) {
  CYMThread* worker = Worker();
  IYMEventQueue* q = worker->GetEventQueue();
  long posted = 0;
  g_fired = 0;
  for (auto _ : state) {
    q->PostEvent(new CCountEvent);
    ++posted;
  }
  while (g_fired.load() < posted) std::this_thread::yield();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostRate)->UseRealTime();

// The two CPUs both pairs of threads run on: the last two the process may
// use (-1 when it may use only one).
int g_cpuMain = -1, g_cpuPeer = -1;

void PickCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (g_cpuPeer < 0) {
      g_cpuPeer = cpu;
    } else {
      g_cpuMain = cpu;
      break;
    }
  }
}

void PinSelf(int cpu) { zolm_bench::PinToCpu(cpu); }

// The bare side's peer: bounces a token through two blocking eventfds.
class CEventfdPeer {
 public:
  CEventfdPeer() : m_ping(eventfd(0, EFD_CLOEXEC)), m_pong(eventfd(0, EFD_CLOEXEC)) {
    m_thread = std::thread([this] {
      PinSelf(g_cpuPeer);
      uint64_t v;
      for (;;) {
        if (read(m_ping, &v, sizeof(v)) != sizeof(v) || m_stop.load()) break;
        uint64_t one = 1;
        if (write(m_pong, &one, sizeof(one)) != sizeof(one)) break;
      }
    });
  }
  ~CEventfdPeer() {
    m_stop = true;
    uint64_t one = 1;
    if (write(m_ping, &one, sizeof(one)) != sizeof(one)) {
    }
    m_thread.join();
    close(m_ping);
    close(m_pong);
  }
  bool RoundTrip() {
    uint64_t one = 1, v;
    return write(m_ping, &one, sizeof(one)) == sizeof(one) && read(m_pong, &v, sizeof(v)) == sizeof(v);
  }

 private:
  int m_ping, m_pong;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

double g_frameworkNs = 0, g_bareNs = 0;

template <class F>
double TimeNs(int count, F&& trip) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) trip();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration is a round of framework send-and-wait round trips and a
// round of bare eventfd round trips; the time per trip of each is summed
// over all rounds.
void BM_RoundTrips(benchmark::State& state) {
  constexpr int kTrips = 500;
  IYMEventQueue* q = Worker()->GetEventQueue();
  CNopEvent ev;
  CEventfdPeer peer;
  PinSelf(g_cpuMain);
  double framework = 0, bare = 0;
  long rounds = 0;
  for (auto _ : state) {
    framework += TimeNs(kTrips, [&] { q->SendEvent(&ev); });
    bare += TimeNs(kTrips, [&] { peer.RoundTrip(); });
    ++rounds;
  }
  g_frameworkNs = framework / (rounds * kTrips);
  g_bareNs = bare / (rounds * kTrips);
  state.counters["framework_ns"] = g_frameworkNs;
  state.counters["eventfd_ns"] = g_bareNs;
}
BENCHMARK(BM_RoundTrips)->Iterations(40)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  PickCpus();
  // The worker pins itself to the peer CPU, as the bare side's peer does.
  moxbase::SendCall(Worker(), [] {
    PinSelf(g_cpuPeer);
    return 0;
  });
  benchmark::Initialize(&argc, argv);
  zolm_bench::CBenchCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double post = reporter.m_ns["BM_PostRate/real_time"];
  if (post > 0) printf("post rate: %.0f events/s\n", 1e9 / post);
  printf("round trip (cpus %d and %d, interleaved): framework %.0f ns, bare eventfd %.0f ns\n", g_cpuMain, g_cpuPeer,
         g_frameworkNs, g_bareNs);
  printf("ratio framework/bare eventfd: round trip time %.2fx\n", g_bareNs > 0 ? g_frameworkNs / g_bareNs : 0.0);
  CYMThreadManager::Instance()->DestroyThread(Worker());
  return 0;
}
