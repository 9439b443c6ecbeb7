// What attaching through the process-side manager costs, over fast IPC and
// shared-memory IPC, with the service end in a process of its own:
//  - registrations per second: a new process object connects, its manager
//    opens the process store, registers and receives OnProcessRun, and the
//    link closes again; beside it a bare framed session on the same carrier
//    connects, sends the same register request bytes, waits for the answer
//    and closes;
//  - one attached process's message rate to the service: messages of 64 B
//    and 1 KiB sent with the manager's SendZOLMMessage, beside the bare
//    carrier: the same message bytes written to a plain local stream socket
//    that the other process reads with one 64 KiB buffer.
// The service end (one small register-answering session per link, plus the
// plain socket's reader) runs in a child process forked before any thread
// starts; it counts what arrives in a shared page. The process ends run on
// the main thread through the carriers' thread proxies, as an
// application's do. Each iteration runs a bare and a manager round, so that
// load from elsewhere on the machine falls on both alike. The last line
// printed is the lowest manager/bare ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <thread>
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
std::string g_RawPath;
const qmemipc::CYMShmIPCAddr kShmServer(1, 1);
char g_Payload[2048];

// What the service process tells the benchmark process: counts only grow.
struct CSharedPage {
  std::atomic<uint64_t> messages{0};  // messages the service sessions received
  std::atomic<uint64_t> rawBytes{0};  // bytes the plain socket's reader received
  std::atomic<int> ready{0};          // 1 listening, -1 failed
  std::atomic<int> stop{0};
};
CSharedPage* g_Page = nullptr;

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
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    Sweep(m_pipes);
    m_pipes.emplace_back(new CTestService<CZOLMIPCStreamBase>());
    Prepare(*m_pipes.back());
    m_pipes.back()->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport));
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    Sweep(m_shms);
    m_shms.emplace_back(new CTestService<CZOLMShmIPCStreamBase>());
    Prepare(*m_shms.back());
    m_shms.back()->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport));
  }

 private:
  template <class S>
  static void Prepare(S& session) {
    session.m_keep = false;
    session.m_json = "";
    session.m_onMessage = [](const char*, unsigned long) { g_Page->messages.fetch_add(1, std::memory_order_relaxed); };
  }
  template <class V>
  static void Sweep(V& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& s) { return s->m_disconnects > 0; }),
               list.end());
  }

  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_pipe;
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_shm;
  std::vector<std::unique_ptr<CTestService<CZOLMIPCStreamBase>>> m_pipes;
  std::vector<std::unique_ptr<CTestService<CZOLMShmIPCStreamBase>>> m_shms;
};

sockaddr_un RawAddress() {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", g_RawPath.c_str());
  return a;
}

// The plain socket's reader: one connection after the other, each read
// with one 64 KiB buffer until the writer closes.
void RawReader(int listener) {
  std::vector<char> buffer(65536);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      g_Page->rawBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    close(fd);
  }
}

// The service process: listens, says so, and runs until told to stop or
// the benchmark process is gone.
[[noreturn]] void ServiceProcess(pid_t parent) {
  CYMThreadManager::Instance()->Init();
  CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, g_Net);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un raw = RawAddress();
  if (!g_Net || g_Net->Start() != CYM_OK || listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&raw), sizeof(raw)) != 0 || listen(listener, 16) != 0) {
    g_Page->ready = -1;
    _exit(1);
  }
  ZOLMLibInit();
  auto* service = new CServiceEnd;
  if (service->Start() != 0) {
    g_Page->ready = -1;
    _exit(1);
  }
  std::thread(RawReader, listener).detach();
  g_Page->ready = 1;
  while (!g_Page->stop.load() && getppid() == parent) usleep(20000);
  // Threads, links and singletons go with the process.
  _exit(0);
}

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

// Waits (pumping the main loop) until `counter` reached `target`; seconds
// since `start`, negative after 10 s.
double WaitCount(const std::atomic<uint64_t>& counter, uint64_t target, Clock::time_point start) {
  if (!Pump([&] { return counter.load(std::memory_order_relaxed) >= target; })) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare carrier: the message bytes written one message a call to a
// plain local stream socket, until the reader has them all.
double RawBatch(const std::string& message) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = RawAddress();
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const uint64_t before = g_Page->rawBytes.load();
  const auto start = Clock::now();
  bool ok = true;
  for (size_t i = 0; i < kBatch && ok; ++i) {
    size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = write(fd, message.data() + done, message.size() - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  const double seconds = ok ? WaitCount(g_Page->rawBytes, before + kBatch * message.size(), start) : -1;
  close(fd);
  return seconds;
}

// One batch with a fresh manager that registered first.
template <class Base>
double ManagerBatch(Carrier carrier, size_t size) {
  COwner<Base> owner;
  CRecordingSink sink;
  if constexpr (std::is_same<Base, CZOLMIPCStreamBase>::value) {
    owner.Manager()->Init_ipc(&sink, g_NextJno++, g_PipeAddr);
  } else {
    owner.Manager()->Init_shmipc(&sink, g_NextJno++, kShmServer);
  }
  (void)carrier;
  if (!Pump([&] { return sink.m_runs == 1; })) return -1;
  const uint64_t before = g_Page->messages.load();
  const auto start = Clock::now();
  for (size_t i = 0; i < kBatch; ++i) {
    if (owner.Manager()->SendZOLMMessage(ZOLM_CONFIG_ADD, 0, g_Payload, size) != CYM_OK) return -1;
    if ((i & 63) == 0) g_Main->RunOnce();
  }
  return WaitCount(g_Page->messages, before + kBatch, start);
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
    const double bare = RawBatch(message);
    const double manager = carrier == kIPC ? ManagerBatch<CZOLMIPCStreamBase>(carrier, size)
                                           : ManagerBatch<CZOLMShmIPCStreamBase>(carrier, size);
    if (bare < 0 || manager < 0) {
      state.SkipWithError(bare < 0 ? "the unix socket batch did not arrive" : "the manager batch did not arrive");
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
  g_RawPath = root + "/raw";

  void* page = mmap(nullptr, sizeof(CSharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  g_Page = new (page) CSharedPage;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) ServiceProcess(parent);

  // The manager prints a line per construction and per registration: keep
  // them out of the report.
  const int report = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  moxbase::CYMStdoutRedirect(devnull);
  __gnu_cxx::stdio_filebuf<char> reportBuf(report, std::ios::out);
  std::ostream out(&reportBuf);

  for (int i = 0; i < 1000 && g_Page->ready.load() == 0; ++i) usleep(10000);
  if (g_Page->ready.load() != 1) {
    out << "cannot start the service process" << std::endl;
    return 1;
  }
  CYMThreadManager::Instance()->Init();
  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, g_Net);
  if (!g_Net || g_Net->Start() != CYM_OK) return 1;
  ZOLMLibInit();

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

  g_Page->stop = 1;
  waitpid(child, nullptr, 0);
  zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  char line[256];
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
    snprintf(line, sizeof(line), "%-14s %-8s %-8s %6s %14s %8.3f\n", "registrations", kCarrierName[carrier], "mgr/bare",
             "-", "", ratio(0, carrier, 0));
    out << line;
  }
  for (int carrier : {kIPC, kShm}) {
    for (size_t size : {64, 1024}) {
      for (int way : {kBare, kManager}) {
        snprintf(line, sizeof(line), "%-14s %-8s %-8s %6zu %14.0f %8s\n", "messages", kCarrierName[carrier],
                 way == kBare ? "unix" : "manager", size, g_Totals[{1, carrier, way, size}].PerSecond(), "");
        out << line;
      }
      snprintf(line, sizeof(line), "%-14s %-8s %-8s %6zu %14s %8.3f\n", "messages", kCarrierName[carrier], "mgr/unix",
               size, "", ratio(1, carrier, size));
      out << line;
    }
  }
  snprintf(line, sizeof(line),
           "ratio messages manager/unix socket: ipc 1 KiB %.3f, ipc 64 B %.3f, shmipc 1 KiB %.3f, shmipc 64 B %.3f; "
           "registrations manager/bare: ipc %.3f, shmipc %.3f\n",
           ratio(1, kIPC, 1024), ratio(1, kIPC, 64), ratio(1, kShm, 1024), ratio(1, kShm, 64), ratio(0, kIPC, 0),
           ratio(0, kShm, 0));
  out << line;
  out.flush();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads and singletons go with the process.
  _exit(0);
}
