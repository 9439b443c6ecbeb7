// GET round trips per second to one keep-alive HTTP/1.1 responder of this
// benchmark (the server channel on its network thread):
//  - the bridge: a process attached to the real `zolmservice` over fast IPC
//    drives 8 web clients through its manager's web client library, one
//    request in flight each (146, answered by 149);
//  - direct: this benchmark's own 8 client channels of the HTTP manager,
//    one request in flight each.
// Interleaved rounds, the first swapped each round; the last line gives the
// median of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <json/json.h>

#include "../platform/manager/test/manager_link.h"
#include "WebClientLib.h"
#include "ZOLMUtils.h"
#include "hwire/hwire.h"
#include "http_responder.h"
#include "network_support.h"
#include "bench_support.h"
#include "service_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager_link;
using namespace hwire;

constexpr int kClients = 8;
constexpr int kRequests = 20000;  // per side and round
constexpr int kRounds = 6;
const char kBody[] = "hello world\n";

CYMThread* g_Main = nullptr;
CYMIPCAddr g_ServiceIpc;

template <class F>
bool Pump(F&& done, int seconds = 60) {
  return zolm_bench::PumpMain(g_Main, done, std::chrono::seconds(seconds));
}


// The direct side: client channels on the network thread, each sending
// its next GET when a response arrived, until `m_left` is spent.
class CDirect : public zolm_bench::CClientChannels {
 public:
  bool Open(CYMThread* net, const std::string& url) { return CClientChannels::Open(net, url, kClients, 3000); }
  // Seconds for kRequests responses; -1 on failure.
  double Round(CYMThread* net) {
    m_responses = 0;
    m_left = kRequests - kClients;
    const auto start = Clock::now();
    SendFirst(net);
    const auto deadline = start + std::chrono::seconds(60);
    while (m_responses < kRequests && !m_failed && Clock::now() < deadline) sched_yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return m_responses >= kRequests && !m_failed ? seconds : -1;
  }

 private:
  bool Again() override { return m_left.fetch_sub(1) > 0; }
  std::atomic<int> m_left{0};
};

// The bridge side: 8 web clients of the attached process, each sending its
// next GET when its 149 arrived; on the manager's (this) thread.
class CBridge : public zolm::IWebClientLibSink {
 public:
  explicit CBridge(zolm::IWebClient* web) : m_web(web) { m_web->AddSink(this); }
  ~CBridge() { m_web->RemoveSink(this); }
  bool Open(const std::string& url) {
    for (int i = 0; i < kClients; ++i) m_web->ConnectWebServer(url, "", "");
    return Pump([&] { return m_ids.size() == kClients || m_failed; }) && !m_failed;
  }
  double Round() {
    m_responses = 0;
    m_left = kRequests - kClients;
    const auto start = Clock::now();
    for (int id : m_ids) m_web->SendHttpRequest(id, "GET", "/", "");
    if (!Pump([&] { return m_responses >= kRequests || m_failed; }) || m_failed) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  void OnWebSocketData(const CYMString&, int) override {}
  void OnDisconnect(int) override { m_failed = true; }
  void OnWebSocketDisconnect(int) override {}
  void OnWebSocketOpen(int) override {}
  void OnReceive(int id, const CYMString& code, const CYMString& content) override {
    if (code != "200" || content != kBody) m_failed = true;
    ++m_responses;
    if (m_left-- > 0) m_web->SendHttpRequest(id, "GET", "/", "");
  }
  void OnConnect(int reason, int id, const CYMString&) override {
    if (reason != 0) {
      m_failed = true;
      return;
    }
    m_ids.push_back(id);
  }

 private:
  zolm::IWebClient* m_web;
  std::vector<int> m_ids;
  int m_responses = 0;
  int m_left = 0;
  bool m_failed = false;
};

CDirect* g_Direct = nullptr;
CBridge* g_Bridge = nullptr;
CYMThread* g_Net = nullptr;
std::vector<double> g_Ratios, g_DirectRps, g_BridgeRps;

void BM_RoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    const bool bridgeFirst = g_Ratios.size() % 2 == 1;
    double bridge = bridgeFirst ? g_Bridge->Round() : 0;
    const double direct = g_Direct->Round(g_Net);
    if (!bridgeFirst) bridge = g_Bridge->Round();
    if (direct <= 0 || bridge <= 0) {
      state.SkipWithError(direct <= 0 ? "a direct round failed" : "a bridge round failed");
      return;
    }
    g_DirectRps.push_back(kRequests / direct);
    g_BridgeRps.push_back(kRequests / bridge);
    g_Ratios.push_back(direct / bridge);
    state.SetIterationTime(direct + bridge);
  }
  state.counters["direct_requests_per_s"] = zolm_bench::Median(g_DirectRps);
  state.counters["bridge_requests_per_s"] = zolm_bench::Median(g_BridgeRps);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  std::string root;
  if (!zolm_bench::NewProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, "zwc", root, g_ServiceIpc)) return 1;

  // The manager prints a line per construction and registration: keep them
  // out of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceSaying(ZOLMSERVICE_PROGRAM, root, serviceLog, out);
  if (service < 0) return 1;
  g_Net = zolm_bench::StartNetworkThread();
  if (!g_Net) {
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  zolm::utils::ZOLMLibInit();

  // Every request gets the fixed body on a kept-alive connection.
  zolm_bench::CFixedResponder responder(kBody, {{"Content-Type", "text/plain"}});
  CYMAutoPtr<CYMChannelHttpServerAcceptor> acceptor;
  const unsigned short port = zolm_bench::ListenOnFreeLoopbackPort(g_Net, acceptor, &responder);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  CRecordingSink sink;
  if (port == 0 || !zolm_bench::AttachAs300(owner, sink, g_ServiceIpc, g_Main, std::chrono::seconds(60))) {
    out << "the process did not register, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  CBridge bridge(sink.m_process->GetWebClient());
  CDirect direct;
  if (!bridge.Open(url) || !direct.Open(g_Net, url)) {
    out << "the web clients did not connect, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  g_Bridge = &bridge;
  g_Direct = &direct;

  benchmark::RegisterBenchmark("get_round_trips", BM_RoundTrips)->UseManualTime()->Iterations(kRounds);
  zolm_bench::RunBenchmarksOn(&argc, argv, out);

  direct.Close(g_Net);
  zolm_bench::StopServiceProcess(service);
  zolm_bench::EndReport(out,
                        {zolm_bench::Printed("requests/s: bridge %.0f, direct %.0f (medians of %zu rounds)\n",
                                             zolm_bench::Median(g_BridgeRps), zolm_bench::Median(g_DirectRps),
                                             g_Ratios.size()),
                         zolm_bench::Printed("ratio bridge/direct: requests/s %.2fx\n", zolm_bench::Median(g_Ratios))},
                        root);
}
