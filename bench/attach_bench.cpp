// What attaching through the process-side manager costs, over fast IPC and
// shared-memory IPC:
//  - registrations per second against the real `zolmservice`, started on a
//    fresh root laid out by the installation script (its ports moved to
//    free ones, no startup applications): a new process object connects,
//    its manager opens the process store, registers and receives
//    OnProcessRun, and the link closes again; beside it a bare framed
//    session on the same carrier connects, sends the same register request
//    bytes, waits for the answer and closes;
//  - one attached process's message rate: messages of 64 B and 1 KiB sent
//    with the manager's SendZOLMMessage to a small service end in a child
//    process, beside the bare carrier: the same message bytes written to a
//    plain local stream socket that the child reads with one 64 KiB buffer.
// The child (one small register-answering session per link, plus the plain
// socket's reader) is forked before any thread starts; it counts what
// arrives in a shared page. The process ends run on the main thread through
// the carriers' thread proxies, as an application's do. Each iteration runs
// a bare and a manager round, so that load from elsewhere on the machine
// falls on both alike. Where a registration's time goes is printed per
// carrier: the bare registration's phases (connect, answer, close) and the
// CPU time per registration of the service and of this process's threads
// but the main thread. The last line printed gives the ratios and the
// registration rates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/json.h>

#include "../platform/manager/test/manager_link.h"
#include "../testsupport/shm_segments.h"
#include "ZOLMUtils.h"

#include "service_process.h"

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
// The real service's servers: its "ipc" server and its own shared-memory
// IPC server.
CYMIPCAddr g_ServiceIpc;
const qmemipc::CYMShmIPCAddr kShmService(0, 1);
char g_Payload[2048];

// What the service process tells the benchmark process: counts only grow.
struct CSharedPage {
  std::atomic<uint64_t> messages{0};  // messages the service sessions received
  std::atomic<uint64_t> rawBytes{0};  // bytes the plain socket's reader received
  std::atomic<int> ready{0};          // 1 listening, -1 failed
  std::atomic<int> stop{0};
};
CSharedPage* g_Page = nullptr;
// Where a bare registration's time goes, per carrier: from the connect
// call to OnConnected, from there to the answer, and the close.
struct CPhases {
  double connect = 0, answer = 0, close = 0;
  size_t count = 0;
};
CPhases g_Phases[2];
// CPU time per registration (both ways), per carrier: the service
// process's, and this process's threads but the main thread (which polls).
struct CCpu {
  double service = 0, process = 0;
};
CCpu g_Cpu[2];
pid_t g_ServicePid = -1;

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
    // An application's loop sleeps while it waits: the polling loop leaves
    // the CPU to the threads it waits for.
    sched_yield();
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

// ------------------------------------------------------------ the real service

uint16_t FreePort(int type) { return zolm_bench::FreePortOfType(type); }

bool Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// Lays out `root` with the installation script and moves every port it
// fixes to a free one (the web server, SSH and telnet off); no startup
// applications. The "ipc" server's path goes to g_ServiceIpc.
bool LayOutServiceRoot(const std::string& root) {
  const std::string program = ZOLMSERVICE_PROGRAM;
  const std::string build = program.substr(0, program.rfind("/bin/"));
  if (system(("bash '" ZOLM_LAYOUT_SCRIPT "' '" + build + "' '" + root + "' > /dev/null").c_str()) != 0) return false;
  Json::Value servers, data;
  const CYMString serverFile = root + "/conf/appserver.json", dataFile = root + "/conf/zolm_dataserver.json";
  if (zolm_read_json(serverFile, servers) != CYM_OK || servers["appservers"].size() != 2 ||
      zolm_read_json(dataFile, data) != CYM_OK || data["dataserver"].size() != 1) {
    return false;
  }
  g_ServiceIpc.SetPath(servers["appservers"][0]["ipcpath"].asString().c_str());
  servers["appservers"][1]["port"] = FreePort(SOCK_STREAM);
  data["dataserver"][0]["listen_ipaddr"] = "127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM));
  if (zolm_write_json(serverFile, servers) != CYM_OK || zolm_write_json(dataFile, data) != CYM_OK) return false;
  const std::string cfgPath = root + "/conf/zolmservice.cfg";
  std::ifstream cfgIn(cfgPath);
  std::string cfg((std::istreambuf_iterator<char>(cfgIn)), std::istreambuf_iterator<char>());
  if (!Replace(cfg, "ControlPort = 33333", "ControlPort = " + std::to_string(FreePort(SOCK_DGRAM))) ||
      !Replace(cfg, "server_port = 8181", "server_port = 0") || !Replace(cfg, "sshport = 8801", "sshport = 0") ||
      !Replace(cfg, "telnetport = 8802", "telnetport = 0")) {
    return false;
  }
  std::ofstream(cfgPath) << cfg;
  std::ofstream(root + "/conf/apps.json") << "{\"apps\": []}\n";
  return true;
}

pid_t StartService(const std::string& root, const std::string& log) {
  return zolm_bench::StartServiceProcess(ZOLMSERVICE_PROGRAM, root, log);
}

void StopService(pid_t pid) { zolm_bench::StopServiceProcess(pid); }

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
    if (ZOLMGetMessageType(data) == ZOLM_REGISTER_RESPONSE && ++m_answers == 1) m_answered = Clock::now();
    return static_cast<unsigned long>(total);
  }
  void OnConnected(long result) override {
    m_connected = Clock::now();
    if (result == CYM_OK) this->SendMsg(m_request.data(), m_request.size());
  }
  void OnPeerDisconnect(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
  void OnClose() {}
  void OnConnectFailure(long) {}

  int m_answers = 0;
  Clock::time_point m_connected, m_answered;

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
    Clock::time_point connected, answered;
    if (carrier == kIPC) {
      CBareEnd<CZOLMIPCStreamBase> end(request);
      ok = end.Connect(g_ServiceIpc) == CYM_OK && Pump([&] { return end.m_answers == 1; });
      connected = end.m_connected;
      answered = end.m_answered;
    } else {
      CBareEnd<CZOLMShmIPCStreamBase> end(request);
      qmemipc::CYMShmIPCAddr local(jno, 1);
      ok = end.Connect(kShmService, &local) == CYM_OK && Pump([&] { return end.m_answers == 1; });
      connected = end.m_connected;
      answered = end.m_answered;
    }
    if (ok) {
      const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
      };
      CPhases& p = g_Phases[carrier];
      p.connect += seconds(start, connected);
      p.answer += seconds(connected, answered);
      p.close += seconds(answered, Clock::now());
      ++p.count;
    }
  } else {
    CRecordingSink sink;
    if (carrier == kIPC) {
      COwner<CZOLMIPCStreamBase> owner;
      owner.Manager()->Init_ipc(&sink, jno, g_ServiceIpc);
      ok = Pump([&] { return sink.m_runs == 1; });
    } else {
      COwner<CZOLMShmIPCStreamBase> owner;
      owner.Manager()->Init_shmipc(&sink, jno, kShmService);
      ok = Pump([&] { return sink.m_runs == 1; });
    }
  }
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// CPU seconds a process has used; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then fields 4..; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RusageSeconds(int who) {
  rusage u = {};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Register(benchmark::State& state) {
  const Carrier carrier = static_cast<Carrier>(state.range(0));
  const double service0 = ProcessCpuSeconds(g_ServicePid);
  const double process0 = RusageSeconds(RUSAGE_SELF) - RusageSeconds(RUSAGE_THREAD);
  size_t registrations = 0;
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
    registrations += 2;
    state.SetIterationTime(bare + manager);
  }
  if (registrations > 0) {
    g_Cpu[carrier].service = (ProcessCpuSeconds(g_ServicePid) - service0) / registrations;
    g_Cpu[carrier].process = (RusageSeconds(RUSAGE_SELF) - RusageSeconds(RUSAGE_THREAD) - process0) / registrations;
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
  if (!LayOutServiceRoot(root)) {
    fprintf(stderr, "cannot lay out the service root %s\n", root.c_str());
    return 1;
  }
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
  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = StartService(root, serviceLog);
  g_ServicePid = service;
  if (service < 0) {
    out << "zolmservice did not deploy its application servers, see " << serviceLog << std::endl;
    g_Page->stop = 1;
    waitpid(child, nullptr, 0);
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
  StopService(service);
  zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  char line[256];
  auto ratio = [](int what, int carrier, size_t size) {
    const double bare = g_Totals[{what, carrier, kBare, size}].PerSecond();
    return bare > 0 ? g_Totals[{what, carrier, kManager, size}].PerSecond() / bare : 0.0;
  };
  for (int carrier : {kIPC, kShm}) {
    const CPhases& p = g_Phases[carrier];
    const double n = p.count ? static_cast<double>(p.count) : 1;
    snprintf(line, sizeof(line),
             "registrations %s: bare phases connect %.0f us, answer %.0f us, close %.0f us; CPU per registration: "
             "service %.0f us, this process's threads but the main thread %.0f us\n",
             kCarrierName[carrier], 1e6 * p.connect / n, 1e6 * p.answer / n, 1e6 * p.close / n,
             1e6 * g_Cpu[carrier].service, 1e6 * g_Cpu[carrier].process);
    out << line;
  }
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
  const auto rate = [](int carrier) { return g_Totals[{0, carrier, kManager, 0}].PerSecond(); };
  snprintf(line, sizeof(line),
           "ratio messages manager/unix socket: ipc 1 KiB %.3f, ipc 64 B %.3f, shmipc 1 KiB %.3f, shmipc 64 B %.3f; "
           "registrations with zolmservice manager/bare: ipc %.3f, shmipc %.3f; manager registrations/5000 per s: "
           "ipc %.3f (%.0f/s), shmipc %.3f (%.0f/s)\n",
           ratio(1, kIPC, 1024), ratio(1, kIPC, 64), ratio(1, kShm, 1024), ratio(1, kShm, 64), ratio(0, kIPC, 0),
           ratio(0, kShm, 0), rate(kIPC) / 5000, rate(kIPC), rate(kShm) / 5000, rate(kShm));
  out << line;
  out.flush();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads and singletons go with the process.
  _exit(0);
}
