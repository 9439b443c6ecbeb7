// Script-event round trips per second, 32 in flight, through one page whose
// handler answers each "ping" with a remote call carrying the event's
// parameters and a data text:
//  - the bridge: a process attached to the real `zolmservice` over fast IPC
//    posts 155 into a script application it created in the service's
//    engine; the service sends the page's remote call back as 156 and the
//    process's sink posts the next event;
//  - in process: the same page in an engine of this benchmark, driven with
//    PostXMLEvent and answered through its own IMarkVmSink::OnXMLRemoteCall,
//    which posts the next event.
// Rounds of the two sides interleave so that load from elsewhere falls on
// both alike. The last line gives the ratio of the medians.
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
#include "MoxLangLib.h"
#include "ZOLMUtils.h"
#include "bench_support.h"
#include "markvm/IMarkVmManager.h"
#include "service_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager_link;

constexpr int kInFlight = 32;
constexpr int kBatch = 3000;
constexpr int kRounds = 10;

const char* kPage =
    "<?xml version=\"1.0\"?>\n<moxlang scope=\"application\">\n  <function name=\"main\"/>\n  <events>\n"
    "    <onevent event=\"ping\"><remotecall method=\"event.getParam('reply')\" params=\"event.getParams()\">"
    "<applicationdata>data:&lt;%= event.getParam('n') %&gt;</applicationdata></remotecall></onevent>\n"
    "  </events>\n</moxlang>\n";

CYMThread* g_Main = nullptr;
CYMIPCAddr g_ServiceIpc;

zolm::XMLParams PingParams() {
  zolm::XMLParams params;
  params.AddParam("reply", "fn.pong");
  params.AddParam("n", "1");
  params.AddParam("user", "bench");
  return params;
}

template <class F>
bool Pump(F&& done) {
  return zolm_bench::PumpMain(g_Main, done, std::chrono::seconds(60));
}

// ------------------------------------------------------------ the bridge

class CBridgeSide : public zolm::IZOLMMoxLangSink {
 public:
  void OnCreateMoxLangAPP(uint64_t session, const CYMString&) override {
    m_session = session;
    ++m_creates;
  }
  void OnPostEvent(uint64_t session, uint64_t, const CYMString& name, zolm::XMLParams& params,
                   CYMMessageBlock& data) override {
    if (session != m_session || name != "fn.pong" || params.GetCount() != 3 || data.GetChainedLength() != 6) {
      m_bad = true;
    }
    ++m_answered;
    if (m_sent < m_target) Post();
  }
  void Post() {
    CYMMessageBlock data(64, m_payload, CYMMessageBlock::DONT_DELETE, 64);
    if (m_lib->PostEvent(m_session, 0, "ping", m_params, data) != CYM_OK) m_bad = true;
    ++m_sent;
  }
  // One batch: seconds, or -1.
  double Batch() {
    m_sent = m_answered = 0;
    m_target = kBatch;
    const auto start = Clock::now();
    while (m_sent < kInFlight) Post();
    if (!Pump([&] { return m_answered >= kBatch || m_bad; }) || m_bad) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  zolm::IZOLMMoxLang* m_lib = nullptr;
  zolm::XMLParams m_params = PingParams();
  char m_payload[64] = {0};
  uint64_t m_session = ~0ull;
  int m_creates = 0;
  int m_sent = 0, m_answered = 0, m_target = 0;
  bool m_bad = false;
};

// ------------------------------------------------------------ in process

class CInProcessSide : public markvm::CMarkVmIdleSink {
 public:
  int OnXMLRemoteCall(uint64_t, uint64_t, const CYMString& name, zolm::XMLParams& params,
                      CYMMessageBlock& data) override {
    if (name != "fn.pong" || params.GetCount() != 3 || data.GetChainedLength() != 6) m_bad = true;
    ++m_answered;
    if (m_sent.fetch_add(1) < m_target) Post();
    return CYM_OK;
  }

  void Post() {
    zolm::XMLParams params = m_params;
    CYMMessageBlock data(64, m_payload, CYMMessageBlock::DONT_DELETE, 64);
    if (m_engine->PostXMLEvent(m_session, 0, "ping", params, data) != CYM_OK) m_bad = true;
  }
  double Batch() {
    m_answered = 0;
    m_target = kBatch;
    m_sent = kInFlight;
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) Post();
    const auto deadline = start + std::chrono::seconds(60);
    while (m_answered.load() < kBatch && !m_bad) {
      if (Clock::now() > deadline) return -1;
      sched_yield();
    }
    if (m_bad) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  CYMAutoPtr<markvm::IMarkVm> m_engine;
  uint64_t m_session = 0;
  zolm::XMLParams m_params = PingParams();
  char m_payload[64] = {0};
  std::atomic<int> m_answered{0}, m_sent{0};
  int m_target = 0;
  std::atomic<bool> m_bad{false};
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  std::string root;
  if (!zolm_bench::NewProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, "zsbb", root, g_ServiceIpc)) return 1;
  std::ofstream(root + "/moxlang/bridge_bench.mlang") << kPage;

  // The manager and the engine print lines of their own (one per event):
  // keep them out of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceAndClient(ZOLMSERVICE_PROGRAM, root, serviceLog, out, g_Main);
  if (service < 0) return 1;

  COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  CRecordingSink sink;
  CBridgeSide bridge;
  if (!zolm_bench::AttachAs300(owner, sink, g_ServiceIpc, g_Main, std::chrono::seconds(60))) {
    out << "the process did not register, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  bridge.m_lib = sink.m_process->GetMoxLang();
  bridge.m_lib->AddSink(&bridge);
  bridge.m_lib->RegistEvent("fn.pong");
  // The engine comes with a later deployment step: ask until it is there.
  zolm::XMLParams none;
  for (int attempt = 0; attempt < 200 && bridge.m_session == ~0ull; ++attempt) {
    const int before = bridge.m_creates;
    bridge.m_lib->CreateMoxLangAPP("bridge_bench.mlang", none);
    if (!Pump([&] { return bridge.m_creates > before; })) break;
    if (bridge.m_session == ~0ull) usleep(50000);
  }
  if (bridge.m_session == ~0ull) {
    out << "the service's engine did not take the page, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }

  CInProcessSide local;
  if (markvm::IMarkVmManager::Instance()->CreateMarkVm(local.m_engine) != CYM_OK ||
      local.m_engine->StartEngine(root + "/moxlang/bridge_bench.mlang", &local, nullptr) != CYM_OK) {
    out << "no engine in the benchmark" << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  local.m_session = local.m_engine->GetMainBundleId();

  std::vector<double> bridgeSeconds, localSeconds;
  zolm_bench::RegisterInterleavedRounds(
      "bridge", [&] { return bridge.Batch(); }, &bridgeSeconds, "in_process", [&] { return local.Batch(); },
      &localSeconds, kRounds);
  zolm_bench::RunBenchmarksOn(&argc, argv, out);

  local.m_engine->StoptEngine();
  local.m_engine = nullptr;
  owner.Manager()->UnInit();
  zolm_bench::StopServiceProcess(service);
  bool failed = false;
  for (double s : bridgeSeconds) failed = failed || s < 0;
  for (double s : localSeconds) failed = failed || s < 0;
  const double bridgeRate = failed ? 0 : kBatch / zolm_bench::Median(bridgeSeconds);
  const double localRate = failed ? 0 : kBatch / zolm_bench::Median(localSeconds);
  zolm_bench::EndReport(out,
                        {zolm_bench::Printed("round trips/s: bridge through zolmservice %.0f, in-process engine %.0f%s\n",
                                             bridgeRate, localRate, failed ? " (a batch failed)" : ""),
                         zolm_bench::Printed("ratio bridge/in-process: round trips/s %.2fx\n",
                                             localRate > 0 ? bridgeRate / localRate : 0.0)},
                        root);
}
