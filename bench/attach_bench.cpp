// What attaching through the process-side manager costs, over fast IPC and
// shared-memory IPC:
//  - registrations per second: a new process object connects, its manager
//    opens the process store, registers and receives OnProcessRun, and the
//    link closes again; beside it a bare framed session on the same carrier
//    connects, sends the same register request bytes, waits for the answer
//    and closes;
//  - one attached process's message rate to the service: messages of 64 B
//    and 1 KiB sent with the manager's SendZOLMMessage, beside a bare framed
//    session sending the same bytes.
// The service end (one small register-answering session per link) runs on
// the network thread with real transports; the process ends run on the
// main thread through the carriers' thread proxies, as an application's do.
// Each iteration runs a bare and a manager round, so that load from
// elsewhere on the machine falls on both alike. The last line printed is
// the lowest manager/bare ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "../platform/manager/test/manager_link.h"
#include "../testsupport/shm_segments.h"
#include "ZOLMUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager_link;

enum Carrier { kIPC = 0, kShm = 1 };
enum Way { kBare = 0, kManager = 1 };
const char* const kCarrierName[] = {"ipc", "shmipc"};
const char* const kWayName[] = {"bare", "manager"};

CYMThread* g_Net = nullptr;
CYMThread* g_Main = nullptr;
CYMIPCAddr g_PipeAddr;
const qmemipc::CYMShmIPCAddr kShmServer(1, 1);
char g_Payload[2048];

struct CTotals {
  double seconds = 0;
  size_t count = 0;
  double PerSecond() const { return seconds > 0 ? count / seconds : 0; }
};
// (what, carrier, way, size): what 0 registrations, 1 messages.
std::map<std::tuple<int, int, int, size_t>, CTotals> g_Totals;

template <class F>
int OnNet(F&& f) {
  return moxbase::SendCall(g_Net, std::forward<F>(f));
}

// Runs the main thread's loop until `done` holds; false after 10 s.
template <class F>
bool Pump(F&& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_Main->RunOnce();
  }
  return true;
}

// ------------------------------------------------------------ service end

// Listens on both carriers on the network thread; each link gets a test
// service session, deleted on the network thread once its link is gone.
class CServiceEnd : public qpipe::IYMIPCAcceptorConnectorSink, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 public:
  int Start() {
    return OnNet([this] {
      if (CreateIPCServer(m_pipe) != CYM_OK || m_pipe->StartListen(this, g_PipeAddr) != CYM_OK) return -1;
      if (CreateShmIPCServer(m_shm) != CYM_OK || m_shm->StartListen(this, kShmServer) != CYM_OK) return -1;
      return 0;
    });
  }
  void Stop() {
    OnNet([this] {
      m_pipe->StopListen(0);
      m_shm->StopListen(0);
      m_pipe.Reset();
      m_shm.Reset();
      m_pipes.clear();
      m_shms.clear();
      return 0;
    });
  }
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    Sweep(m_pipes);
    m_pipes.emplace_back(new CTestService<CZOLMIPCStreamBase>());
    m_pipes.back()->m_keep = false;
    m_pipes.back()->m_json = "";
    m_pipes.back()->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport));
    m_lastPipe = m_pipes.back().get();
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    Sweep(m_shms);
    m_shms.emplace_back(new CTestService<CZOLMShmIPCStreamBase>());
    m_shms.back()->m_keep = false;
    m_shms.back()->m_json = "";
    m_shms.back()->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport));
    m_lastShm = m_shms.back().get();
  }
  template <class V>
  static void Sweep(V& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& s) { return s->m_disconnects > 0; }),
               list.end());
  }
  // Messages received on the carrier's latest link.
  size_t Received(Carrier c) const {
    if (c == kIPC) return m_lastPipe ? m_lastPipe.load()->m_messages.load() : 0;
    return m_lastShm ? m_lastShm.load()->m_messages.load() : 0;
  }

 private:
  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_pipe;
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_shm;
  std::vector<std::unique_ptr<CTestService<CZOLMIPCStreamBase>>> m_pipes;
  std::vector<std::unique_ptr<CTestService<CZOLMShmIPCStreamBase>>> m_shms;
  std::atomic<CTestService<CZOLMIPCStreamBase>*> m_lastPipe{nullptr};
  std::atomic<CTestService<CZOLMShmIPCStreamBase>*> m_lastShm{nullptr};
};

CServiceEnd* g_Service = nullptr;

// ------------------------------------------------------------ bare process end

// A framed session without a manager: on connect it sends the register
// request bytes and counts the answers.
template <class Base>
class CBareEnd : public Base {
 public:
  explicit CBareEnd(const std::string& request) : m_request(request) {}
  ~CBareEnd() override { this->Close(0); }
  unsigned long HandleMessage(const char* data, unsigned long length) override {
    const long total = ZOLMFrameMessage(data, length);
    if (total <= 0) return 0;
    if (ZOLMGetMessageType(data) == ZOLM_REGISTER_RESPONSE) ++m_answers;
    return static_cast<unsigned long>(total);
  }
  void OnConnected(long result) override {
    if (result == CYM_OK) this->SendMsg(m_request.data(), m_request.size());
  }
  void OnPeerDisconnect(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
  void OnClose() {}
  void OnConnectFailure(long) {}

  int m_answers = 0;

 private:
  std::string m_request;
};

std::string RequestBytes(uint16_t jno) {
  CZOLMRegisterRequest r;
  r.sequence = 1;
  r.jno = jno;
  r.pid = static_cast<uint32_t>(getpid());
  r.guard = ZOLMGetRegisterGuard();
  r.name = GetProcessName();
  CYMMessageBlock* block = nullptr;
  ZOLMBuildRegisterRequest(r, block);
  std::string bytes = block->FlattenChained();
  block->DestroyChained();
  return bytes;
}

uint16_t g_NextJno = 100;

// One registration of each way; seconds taken, negative on failure.
double RegisterOnce(Carrier carrier, Way way) {
  const uint16_t jno = g_NextJno++;
  const auto start = Clock::now();
  bool ok = false;
  if (way == kBare) {
    const std::string request = RequestBytes(jno);
    if (carrier == kIPC) {
      CBareEnd<CZOLMIPCStreamBase> end(request);
      ok = end.Connect(g_PipeAddr) == CYM_OK && Pump([&] { return end.m_answers == 1; });
    } else {
      CBareEnd<CZOLMShmIPCStreamBase> end(request);
      qmemipc::CYMShmIPCAddr local(jno, 1);
      ok = end.Connect(kShmServer, &local) == CYM_OK && Pump([&] { return end.m_answers == 1; });
    }
  } else {
    CRecordingSink sink;
    if (carrier == kIPC) {
      COwner<CZOLMIPCStreamBase> owner;
      owner.Manager()->Init_ipc(&sink, jno, g_PipeAddr);
      ok = Pump([&] { return sink.m_runs == 1; });
    } else {
      COwner<CZOLMShmIPCStreamBase> owner;
      owner.Manager()->Init_shmipc(&sink, jno, kShmServer);
      ok = Pump([&] { return sink.m_runs == 1; });
    }
  }
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

void BM_Register(benchmark::State& state) {
  const Carrier carrier = static_cast<Carrier>(state.range(0));
  for (auto _ : state) {
    const double bare = RegisterOnce(carrier, kBare);
    const double manager = RegisterOnce(carrier, kManager);
    if (bare < 0 || manager < 0) {
      state.SkipWithError("registration did not complete");
      return;
    }
    g_Totals[{0, carrier, kBare, 0}].seconds += bare;
    g_Totals[{0, carrier, kBare, 0}].count += 1;
    g_Totals[{0, carrier, kManager, 0}].seconds += manager;
    g_Totals[{0, carrier, kManager, 0}].count += 1;
    state.SetIterationTime(bare + manager);
  }
  state.counters["bare_regps"] = g_Totals[{0, carrier, kBare, 0}].PerSecond();
  state.counters["manager_regps"] = g_Totals[{0, carrier, kManager, 0}].PerSecond();
}

// ------------------------------------------------------------ message rate

constexpr size_t kBatch = 2000;

// One attached link of each way per carrier, kept for the message runs.
struct CAttached {
  std::unique_ptr<COwner<CZOLMIPCStreamBase>> pipeOwner;
  std::unique_ptr<COwner<CZOLMShmIPCStreamBase>> shmOwner;
  CRecordingSink sink;
};

// Sends one batch the given way on a fresh link's sender and waits until the
// service has it all.
template <class Send>
double RunBatch(Carrier carrier, size_t already, Send&& send) {
  const auto start = Clock::now();
  for (size_t i = 0; i < kBatch; ++i) {
    if (send() != CYM_OK) return -1;
    if ((i & 63) == 0) g_Main->RunOnce();
  }
  if (!Pump([&] { return g_Service->Received(carrier) >= already + kBatch; })) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Base>
bool BareLink(std::unique_ptr<CBareEnd<Base>>& end, Carrier carrier) {
  end.reset(new CBareEnd<Base>(RequestBytes(g_NextJno)));
  long rv;
  if constexpr (std::is_same<Base, CZOLMIPCStreamBase>::value) {
    rv = end->Connect(g_PipeAddr);
  } else {
    qmemipc::CYMShmIPCAddr local(g_NextJno, 1);
    rv = end->Connect(kShmServer, &local);
  }
  ++g_NextJno;
  (void)carrier;
  return rv == CYM_OK && Pump([&] { return end->m_answers == 1; });
}

void BM_Messages(benchmark::State& state) {
  const Carrier carrier = static_cast<Carrier>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const std::string message = [&] {
    CYMMessageBlock* block = nullptr;
    ZOLMBuildMessage(ZOLM_CONFIG_ADD, 0, g_Payload, size, block);
    std::string s = block->FlattenChained();
    block->DestroyChained();
    return s;
  }();
  for (auto _ : state) {
    double bare = -1, manager = -1;
    // Bare: a session that registered by hand sends the message bytes.
    if (carrier == kIPC) {
      std::unique_ptr<CBareEnd<CZOLMIPCStreamBase>> end;
      if (BareLink(end, carrier)) {
        bare = RunBatch(carrier, 0, [&] { return static_cast<int>(end->SendMsg(message.data(), message.size())); });
      }
      COwner<CZOLMIPCStreamBase> owner;
      CRecordingSink sink;
      owner.Manager()->Init_ipc(&sink, g_NextJno++, g_PipeAddr);
      if (Pump([&] { return sink.m_runs == 1; })) {
        manager =
            RunBatch(carrier, 0, [&] { return owner.Manager()->SendZOLMMessage(ZOLM_CONFIG_ADD, 0, g_Payload, size); });
      }
    } else {
      std::unique_ptr<CBareEnd<CZOLMShmIPCStreamBase>> end;
      if (BareLink(end, carrier)) {
        bare = RunBatch(carrier, 0, [&] { return static_cast<int>(end->SendMsg(message.data(), message.size())); });
      }
      COwner<CZOLMShmIPCStreamBase> owner;
      CRecordingSink sink;
      owner.Manager()->Init_shmipc(&sink, g_NextJno++, kShmServer);
      if (Pump([&] { return sink.m_runs == 1; })) {
        manager =
            RunBatch(carrier, 0, [&] { return owner.Manager()->SendZOLMMessage(ZOLM_CONFIG_ADD, 0, g_Payload, size); });
      }
    }
    if (bare < 0 || manager < 0) {
      state.SkipWithError("batch did not arrive");
      return;
    }
    g_Totals[{1, carrier, kBare, size}].seconds += bare;
    g_Totals[{1, carrier, kBare, size}].count += kBatch;
    g_Totals[{1, carrier, kManager, size}].seconds += manager;
    g_Totals[{1, carrier, kManager, size}].count += kBatch;
    state.SetIterationTime(bare + manager);
  }
  state.counters["bare_msgps"] = g_Totals[{1, carrier, kBare, size}].PerSecond();
  state.counters["manager_msgps"] = g_Totals[{1, carrier, kManager, size}].PerSecond();
}


}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);  // the carriers trace every close
  char tmpl[] = "/tmp/za.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/system");
  setenv("ZOLM_ROOT", root.c_str(), 1);
  memset(g_Payload, 'p', sizeof(g_Payload));
  g_PipeAddr.SetPath((root + "/svc").c_str());

  // The manager prints a line per construction and per registration: keep
  // them out of the report.
  const int report = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  moxbase::CYMStdoutRedirect(devnull);
  __gnu_cxx::stdio_filebuf<char> reportBuf(report, std::ios::out);
  std::ostream out(&reportBuf);

  CYMThreadManager::Instance()->Init();
  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, g_Net);
  if (!g_Net || g_Net->Start() != CYM_OK) return 1;
  ZOLMLibInit();
  g_Service = new CServiceEnd;
  if (g_Service->Start() != 0) {
    out << "cannot start the service end" << std::endl;
    return 1;
  }

  benchmark::RegisterBenchmark("register", BM_Register)->Arg(kIPC)->Arg(kShm)->UseManualTime()->Iterations(300);
  benchmark::RegisterBenchmark("messages", BM_Messages)
      ->Args({kIPC, 64})
      ->Args({kIPC, 1024})
      ->Args({kShm, 64})
      ->Args({kShm, 1024})
      ->UseManualTime()
      ->Iterations(20);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  g_Service->Stop();
  zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());

  char line[256];
  double lowest = 1e9;
  auto ratio = [](int what, int carrier, size_t size) {
    const double bare = g_Totals[{what, carrier, kBare, size}].PerSecond();
    return bare > 0 ? g_Totals[{what, carrier, kManager, size}].PerSecond() / bare : 0.0;
  };
  out << "\n";
  snprintf(line, sizeof(line), "%-14s %-8s %-8s %6s %14s %8s\n", "measure", "carrier", "way", "size", "per second",
           "ratio");
  out << line;
  for (int carrier : {kIPC, kShm}) {
    for (int way : {kBare, kManager}) {
      snprintf(line, sizeof(line), "%-14s %-8s %-8s %6s %14.0f %8s\n", "registrations", kCarrierName[carrier],
               kWayName[way], "-", g_Totals[{0, carrier, way, 0}].PerSecond(), "");
      out << line;
    }
    const double r = ratio(0, carrier, 0);
    if (r > 0) lowest = std::min(lowest, r);
    snprintf(line, sizeof(line), "%-14s %-8s %-8s %6s %14s %8.3f\n", "registrations", kCarrierName[carrier], "mgr/bare",
             "-", "", r);
    out << line;
  }
  for (int carrier : {kIPC, kShm}) {
    for (size_t size : {64, 1024}) {
      for (int way : {kBare, kManager}) {
        snprintf(line, sizeof(line), "%-14s %-8s %-8s %6zu %14.0f %8s\n", "messages", kCarrierName[carrier],
                 kWayName[way], size, g_Totals[{1, carrier, way, size}].PerSecond(), "");
        out << line;
      }
      const double r = ratio(1, carrier, size);
      if (r > 0) lowest = std::min(lowest, r);
      snprintf(line, sizeof(line), "%-14s %-8s %-8s %6zu %14s %8.3f\n", "messages", kCarrierName[carrier], "mgr/bare",
               size, "", r);
      out << line;
    }
  }
  snprintf(line, sizeof(line), "ratio %.3f\n", lowest);
  out << line;
  out.flush();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads and singletons go with the process.
  _exit(0);
}
