// Cross-thread event posting and send-and-wait round trips through the
// thread manager, beside a bare eventfd ping-pong between two threads.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

void BM_SendRoundTrip(benchmark::State& state) {
  IYMEventQueue* q = Worker()->GetEventQueue();
  CNopEvent ev;
  for (auto _ : state) q->SendEvent(&ev);
}
BENCHMARK(BM_SendRoundTrip)->UseRealTime();

// Baseline: two threads bounce a token through two blocking eventfds.
void BM_EventfdPingPong(benchmark::State& state) {
  int ping = eventfd(0, EFD_CLOEXEC);
  int pong = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    uint64_t v;
    for (;;) {
      if (read(ping, &v, sizeof(v)) != sizeof(v) || stop.load()) break;
      uint64_t one = 1;
      if (write(pong, &one, sizeof(one)) != sizeof(one)) break;
    }
  });
  uint64_t one = 1, v;
  for (auto _ : state) {
    if (write(ping, &one, sizeof(one)) != sizeof(one)) break;
    if (read(pong, &v, sizeof(v)) != sizeof(v)) break;
  }
  stop = true;
  if (write(ping, &one, sizeof(one)) != sizeof(one)) {
  }
  peer.join();
  close(ping);
  close(pong);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zolm_bench::CBenchCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double framework = reporter.m_ns["BM_SendRoundTrip/real_time"];
  double bare = reporter.m_ns["BM_EventfdPingPong/real_time"];
  double post = reporter.m_ns["BM_PostRate/real_time"];
  if (post > 0) printf("post rate: %.0f events/s\n", 1e9 / post);
  printf("round trip: framework %.0f ns, bare eventfd %.0f ns\n", framework, bare);
  printf("ratio %.2f\n", bare > 0 ? framework / bare : 0.0);
  CYMThreadManager::Instance()->DestroyThread(Worker());
  return 0;
}
