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
//    process, beside each carrier's own raw form: over fast IPC the same
//    message bytes written to a plain local stream socket, over
//    shared-memory IPC the same bytes through a bare shared-memory ring of
//    the carrier's segment size (futex wake-ups); the child's raw readers
//    cut the same frames out of what they read as the service sessions do;
//  - registrations against the real service with 100, 1,000 and 5,000
//    processes already attached (bare registered sessions over fast IPC
//    that the benchmark holds open): the time per registration at each
//    size and the service's resident memory per attached process, beside
//    the fan-out's floor in the same rounds (each registration sends every
//    held session a process update on arrival and on departure: the same
//    writes and reads over as many plain socket pairs) and its share; a
//    fast IPC registration's service CPU counts until every held session
//    has its update, so that it is not charged to the registration after;
//  - the system calls per registration of each carrier, the service's and
//    this process's, counted by strace in an untimed round at the end.
// The child (one small register-answering session per link, plus the raw
// readers) is forked before any thread starts; it counts what arrives in a
// shared page. The process ends run on the main thread through
// the carriers' thread proxies, as an application's do. Each iteration runs
// a bare and a manager round, so that load from elsewhere on the machine
// falls on both alike. Where a registration's time goes is printed per
// carrier: the bare registration's phases (connect, answer, close) and the
// CPU time per registration of the service and of this process's threads
// but the main thread. The last line printed gives the ratios, the one
// before it the registration rates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

#include "bench_support.h"
#include "service_root.h"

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
  std::atomic<uint64_t> messages{0};     // messages the service sessions received
  std::atomic<uint64_t> rawMessages{0};  // messages the raw readers cut out
  std::atomic<int> ready{0};          // 1 listening, -1 failed
  std::atomic<int> stop{0};
};
CSharedPage* g_Page = nullptr;

// The bare shared-memory ring: one writer (this process's main thread), one
// reader (a thread of the child), `size` bytes, the carrier's segment size.
// Each side sleeps on a futex word when it cannot go on and is woken by the
// other only when it said it sleeps.
struct CRawRing {
  std::atomic<uint64_t> head{0}, tail{0};  // bytes written, bytes read
  std::atomic<uint32_t> dataSeq{0}, spaceSeq{0};
  std::atomic<uint32_t> readerSleeps{0}, writerSleeps{0};
  uint32_t size = 0;
  char data[65536];
};
CRawRing* g_Ring = nullptr;

void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
// Wakes the other side when it sleeps on `seq`.
void WakeIfSleeping(std::atomic<uint32_t>& sleeps, std::atomic<uint32_t>& seq) {
  if (sleeps.load() && sleeps.exchange(0)) {
    seq.fetch_add(1);
    FutexWake(seq);
  }
}
// Sleeps on `seq` until `ready` holds (checked again after saying so).
template <class F>
void SleepUntil(std::atomic<uint32_t>& sleeps, std::atomic<uint32_t>& seq, F&& ready) {
  while (!ready()) {
    const uint32_t seen = seq.load();
    sleeps.store(1);
    if (ready()) {
      sleeps.store(0);
      return;
    }
    FutexWait(seq, seen);
  }
}

// Cuts whole messages out of a byte stream as a service session does
// (ZOLMFrameMessage on what has arrived), counting them in the page.
class CFrameCounter {
 public:
  void Feed(const char* data, size_t length) {
    m_pending.append(data, length);
    size_t at = 0;
    uint64_t framed = 0;
    for (;;) {
      const long total = ZOLMFrameMessage(m_pending.data() + at, m_pending.size() - at);
      if (total <= 0) break;
      at += static_cast<size_t>(total);
      ++framed;
    }
    m_pending.erase(0, at);
    if (framed) g_Page->rawMessages.fetch_add(framed, std::memory_order_relaxed);
  }

 private:
  std::string m_pending;
};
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

// Runs the main thread's loop until `done` holds; false after `limit`.
template <class F>
bool Pump(F&& done, Clock::duration limit = std::chrono::seconds(10)) {
  return zolm_bench::PumpMain(g_Main, done, limit);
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
    if (result == CYM_OK) Take(m_pipes, transport);
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    if (result == CYM_OK) Take(m_shms, transport);
  }

 private:
  // A new session of `list` for an accepted transport, which counts the
  // messages it receives; the sessions already gone leave the list first.
  template <class Session, class Transport>
  static void Take(std::vector<std::unique_ptr<Session>>& list, Transport* transport) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& s) { return s->m_disconnects > 0; }),
               list.end());
    list.emplace_back(new Session());
    Session& session = *list.back();
    session.m_keep = false;
    session.m_json = "";
    session.m_onMessage = [](const char*, unsigned long) { g_Page->messages.fetch_add(1, std::memory_order_relaxed); };
    session.SetTransportHandle(CYMAutoPtr<Transport>(transport));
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
// with one 64 KiB buffer until the writer closes, its frames cut out.
void RawReader(int listener) {
  std::vector<char> buffer(65536);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    CFrameCounter frames;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      frames.Feed(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
  }
}

// The ring's reader: takes what is there (at most to the ring's end at a
// time), frees the space, cuts the frames out; sleeps when it is empty.
void RingReader() {
  CRawRing& r = *g_Ring;
  CFrameCounter frames;
  for (;;) {
    SleepUntil(r.readerSleeps, r.dataSeq, [&r] { return r.head.load() != r.tail.load(); });
    const uint64_t tail = r.tail.load(), head = r.head.load();
    const size_t at = static_cast<size_t>(tail % r.size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(head - tail, r.size - at));
    char copy[65536];
    memcpy(copy, r.data + at, n);
    r.tail.store(tail + n);
    WakeIfSleeping(r.writerSleeps, r.spaceSeq);
    frames.Feed(copy, n);
  }
}

// The ring's writer: the message's bytes go in as space allows.
void RingWrite(const std::string& message) {
  CRawRing& r = *g_Ring;
  size_t done = 0;
  while (done < message.size()) {
    SleepUntil(r.writerSleeps, r.spaceSeq, [&r] { return r.head.load() - r.tail.load() < r.size; });
    const uint64_t head = r.head.load(), tail = r.tail.load();
    const size_t at = static_cast<size_t>(head % r.size);
    const size_t n = std::min({message.size() - done, static_cast<size_t>(r.size - (head - tail)),
                               static_cast<size_t>(r.size) - at});
    memcpy(r.data + at, message.data() + done, n);
    r.head.store(head + n);
    WakeIfSleeping(r.readerSleeps, r.dataSeq);
    done += n;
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
  std::thread(RingReader).detach();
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
    if (ZOLMGetMessageType(data) == ZOLM_REGISTER_RESPONSE && ++m_answers == 1) m_answered = Clock::now();
    if (ZOLMGetMessageType(data) == ZOLM_UPDATE_PROCESS_NOTIFY) ++m_updates;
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
  size_t m_updates = 0;  // process updates received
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

// ------------------------------------------------- with processes attached

// Bare registered sessions over fast IPC that stay open: the processes
// already attached.
std::vector<std::unique_ptr<CBareEnd<CZOLMIPCStreamBase>>> g_Held;
const size_t kAttachedSizes[] = {100, 1000, 5000};
// Per size: registrations and their seconds per carrier (manager way), the
// service's CPU seconds over them, and its resident bytes once the size's
// sessions were attached.
struct CAtSize {
  CTotals reg[2];
  double serviceCpu[2] = {0, 0};
  double rss = 0;
  // The raw fan-out beside each round (one registration per carrier): its
  // seconds and rounds.
  CTotals fanOut;
};
std::map<size_t, CAtSize> g_AtSize;

// The fan-out's floor at a size: what a registration makes the service
// send to every held session, the process update on arrival and again on
// departure, written to `size` local stream socket pairs and read back
// from their other ends, one write and one read per pair and message; no
// framing, no loop. The service writes while the held sessions read, so the
// floor is the longer of the two: the part of a registration's time that
// grows with the number attached and no service can take away.
constexpr size_t kUpdateBytes = 128;  // about a dynamic process's update
std::vector<std::pair<int, int>> g_FanPairs;

bool HoldFanPairs(size_t count) {
  while (g_FanPairs.size() < count) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    g_FanPairs.emplace_back(fds[0], fds[1]);
  }
  return true;
}

// Seconds of one fast IPC registration's two fan-outs to `count` pairs;
// negative on failure.
double RawFanOut(size_t count) {
  char message[kUpdateBytes];
  memset(message, 'u', sizeof(message));
  char in[kUpdateBytes];
  Clock::duration writes{}, reads{};
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i)
      if (write(g_FanPairs[i].first, message, sizeof(message)) != static_cast<ssize_t>(sizeof(message))) return -1;
    const auto written = Clock::now();
    for (size_t i = 0; i < count; ++i)
      if (read(g_FanPairs[i].second, in, sizeof(in)) != static_cast<ssize_t>(sizeof(in))) return -1;
    writes += written - start;
    reads += Clock::now() - written;
  }
  return std::chrono::duration<double>(std::max(writes, reads)).count();
}

// Resident bytes of a process; 0 when they cannot be read.
double ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return 1024.0 * std::stod(line.substr(6));
  }
  return 0;
}

// Opens and registers bare sessions until `count` are held, a hundred at a
// time; false when some did not register.
bool HoldAttached(size_t count) {
  while (g_Held.size() < count) {
    const size_t first = g_Held.size();
    const size_t batch = std::min<size_t>(100, count - first);
    for (size_t i = 0; i < batch; ++i) {
      g_Held.emplace_back(new CBareEnd<CZOLMIPCStreamBase>(RequestBytes(g_NextJno++)));
      if (g_Held.back()->Connect(g_ServiceIpc) != CYM_OK) return false;
    }
    const bool ok = Pump([&] {
      for (size_t i = first; i < g_Held.size(); ++i)
        if (g_Held[i]->m_answers == 0) return false;
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// Process updates the held sessions have received in all.
size_t HeldUpdates() {
  size_t n = 0;
  for (const auto& held : g_Held) n += held->m_updates;
  return n;
}

void BM_RegisterAttached(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  if (!HoldAttached(size) || !HoldFanPairs(size)) {
    state.SkipWithError("the held sessions did not all register");
    return;
  }
  CAtSize& at = g_AtSize[size];
  // Settled: what the registrations before sent the held sessions is read
  // (the updates stop coming).
  for (int i = 0; i < 300; ++i) {
    const size_t before = HeldUpdates();
    Pump([] { return false; }, std::chrono::milliseconds(200));
    if (HeldUpdates() == before) break;
  }
  at.rss = ResidentBytes(g_ServicePid);
  for (auto _ : state) {
    double seconds = 0;
    for (int carrier : {kIPC, kShm}) {
      const double cpu0 = ProcessCpuSeconds(g_ServicePid);
      const size_t updates0 = HeldUpdates();
      const double t = RegisterOnce(static_cast<Carrier>(carrier), kManager);
      if (t < 0) {
        state.SkipWithError("registration did not complete");
        return;
      }
      // The service sends the process update of a fast IPC registration to
      // every held session after the registration has completed: it is
      // waited for before the service's CPU is read and the next
      // registration starts, so that it is charged to the registration that
      // caused it, not to the one after (a shared-memory registration's
      // update reaches the shared-memory server's endpoints only, none of
      // them held).
      const size_t expected = carrier == kIPC ? g_Held.size() : 0;
      if (!Pump([&] { return HeldUpdates() >= updates0 + expected; })) {
        state.SkipWithError("the held sessions did not get the process update");
        return;
      }
      at.serviceCpu[carrier] += ProcessCpuSeconds(g_ServicePid) - cpu0;
      at.reg[carrier].seconds += t;
      at.reg[carrier].count += 1;
      seconds += t;
    }
    // The floor beside them, in the same round: the fast IPC registration's
    // two updates reach every held session (the shared-memory one's reach
    // the shared-memory server's endpoints only, none of them held).
    const double floor = RawFanOut(size);
    if (floor < 0) {
      state.SkipWithError("the raw fan-out failed");
      return;
    }
    at.fanOut.seconds += floor;
    at.fanOut.count += 1;
    state.SetIterationTime(seconds);
  }
  state.counters["ipc_regps"] = at.reg[kIPC].PerSecond();
  state.counters["shmipc_regps"] = at.reg[kShm].PerSecond();
}

// ------------------------------------------------------------ message rate

constexpr size_t kBatch = 2000;

// Waits (pumping the main loop) until `counter` reached `target`; seconds
// since `start`, negative after 10 s.
double WaitCount(const std::atomic<uint64_t>& counter, uint64_t target, Clock::time_point start) {
  if (!Pump([&] { return counter.load(std::memory_order_relaxed) >= target; })) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare ring: the message bytes put in one message at a time, until the
// reader has cut them all out.
double RingBatch(const std::string& message) {
  const uint64_t before = g_Page->rawMessages.load();
  const auto start = Clock::now();
  for (size_t i = 0; i < kBatch; ++i) RingWrite(message);
  return WaitCount(g_Page->rawMessages, before + kBatch, start);
}

// The bare socket: the message bytes written one message a call to a
// plain local stream socket, until the reader has cut them all out.
double RawBatch(const std::string& message) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = RawAddress();
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const uint64_t before = g_Page->rawMessages.load();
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
  const double seconds = ok ? WaitCount(g_Page->rawMessages, before + kBatch, start) : -1;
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
    const double bare = carrier == kIPC ? RawBatch(message) : RingBatch(message);
    const double manager = carrier == kIPC ? ManagerBatch<CZOLMIPCStreamBase>(carrier, size)
                                           : ManagerBatch<CZOLMShmIPCStreamBase>(carrier, size);
    if (bare < 0 || manager < 0) {
      state.SkipWithError(bare < 0 ? "the raw batch did not arrive" : "the manager batch did not arrive");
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

// ------------------------------------------------- system calls counted

// The calls of waiting (epoll_wait, futex, sched_yield, nanosleep: how
// often they run follows the polling, not the work) left out of a count.
constexpr char kNoWaits[] = "trace=!epoll_wait,epoll_pwait,futex,sched_yield,clock_nanosleep,nanosleep";

// System calls per registration (the manager way) of the service and of
// this process, per carrier; -1 where they could not be counted.
struct CCalls {
  double service = -1, process = -1;
};
CCalls g_Calls[2];

void CountCalls(const std::string& dir, int registrations) {
  for (int carrier : {kIPC, kShm}) {
    zolm_bench::CStraceCount service, self;
    if (!service.Start(g_ServicePid, dir + "/strace.service", kNoWaits) ||
        !self.Start(getpid(), dir + "/strace.self", kNoWaits)) {
      service.Stop();
      self.Stop();
      return;
    }
    int done = 0;
    for (; done < registrations; ++done)
      if (RegisterOnce(static_cast<Carrier>(carrier), kManager) < 0) break;
    const long s = service.Stop(), p = self.Stop();
    if (done == 0) continue;
    if (s >= 0) g_Calls[carrier].service = static_cast<double>(s) / done;
    if (p >= 0) g_Calls[carrier].process = static_cast<double>(p) / done;
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);  // the carriers trace every close
  std::string root;
  if (!zolm_bench::NewProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, "za", root, g_ServiceIpc)) return 1;
  memset(g_Payload, 'p', sizeof(g_Payload));
  g_PipeAddr.SetPath((root + "/svc").c_str());
  g_RawPath = root + "/raw";

  void* page = mmap(nullptr, sizeof(CSharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  g_Page = new (page) CSharedPage;
  void* ring = mmap(nullptr, sizeof(CRawRing), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (ring == MAP_FAILED) return 1;
  g_Ring = new (ring) CRawRing;
  // The held sessions take a descriptor each, here and in the service
  // (which inherits the limit).
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) ServiceProcess(parent);

  // The manager prints a line per construction and per registration: keep
  // them out of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  for (int i = 0; i < 1000 && g_Page->ready.load() == 0; ++i) usleep(10000);
  if (g_Page->ready.load() != 1) {
    out << "cannot start the service process" << std::endl;
    return 1;
  }
  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceSaying(ZOLMSERVICE_PROGRAM, root, serviceLog, out);
  g_ServicePid = service;
  if (service < 0) {
    g_Page->stop = 1;
    waitpid(child, nullptr, 0);
    return 1;
  }
  if (zolm_bench::StartEpollNetwork(g_Net) != CYM_OK) return 1;
  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  ZOLMLibInit();
  // The ring is as large as the carrier's segments (the reader takes the
  // size from here once bytes are in).
  g_Ring->size = static_cast<uint32_t>(
      std::min<unsigned long>(qmemipc::CYMShmIPCManager::Instance()->GetSHMSize(), sizeof(g_Ring->data)));

  benchmark::RegisterBenchmark("register", BM_Register)->Arg(kIPC)->Arg(kShm)->UseManualTime()->Iterations(300);
  benchmark::RegisterBenchmark("messages", BM_Messages)
      ->Args({kIPC, 64})
      ->Args({kIPC, 1024})
      ->Args({kShm, 64})
      ->Args({kShm, 1024})
      ->UseManualTime()
      ->Iterations(20);
  // Counted before any session is held open, so that they are the calls of
  // one registration alone.
  benchmark::RegisterBenchmark("count_calls", [root](benchmark::State& state) {
    for (auto _ : state) CountCalls(root, 50);
  })->Iterations(1);
  for (size_t size : kAttachedSizes)
    benchmark::RegisterBenchmark("register_attached", BM_RegisterAttached)
        ->Arg(static_cast<int64_t>(size))
        ->ArgName("attached")
        ->UseManualTime()
        ->Iterations(100);
  zolm_bench::RunBenchmarksOn(&argc, argv, out);
  // Held sessions close before the service goes.
  g_Held.clear();
  for (const auto& pair : g_FanPairs) {
    close(pair.first);
    close(pair.second);
  }
  Pump([] { return false; }, std::chrono::milliseconds(100));

  g_Page->stop = 1;
  waitpid(child, nullptr, 0);
  zolm_bench::StopServiceProcess(service);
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
  for (int carrier : {kIPC, kShm}) {
    snprintf(line, sizeof(line),
             "registrations %s: system calls per registration (strace, waits left out): service %.0f, this process %.0f\n",
             kCarrierName[carrier], g_Calls[carrier].service, g_Calls[carrier].process);
    out << line;
  }
  out << "\n";
  snprintf(line, sizeof(line), "%-10s %-8s %12s %14s %16s\n", "attached", "carrier", "us per reg", "service us/reg",
           "service RSS MiB");
  out << line;
  for (const auto& entry : g_AtSize) {
    for (int carrier : {kIPC, kShm}) {
      const CTotals& t = entry.second.reg[carrier];
      snprintf(line, sizeof(line), "%-10zu %-8s %12.0f %14.0f %16.1f\n", entry.first, kCarrierName[carrier],
               t.count ? 1e6 * t.seconds / t.count : 0.0, t.count ? 1e6 * entry.second.serviceCpu[carrier] / t.count : 0.0,
               entry.second.rss / (1 << 20));
      out << line;
    }
  }
  // A round is one registration per carrier. Its fan-out floor: the raw
  // writes and reads of the two process updates the fast IPC registration
  // sends every held session. The floor's share of the round is the part
  // that grows with the number attached however the service is built.
  const auto roundSeconds = [](const CAtSize& at) {
    double sum = 0;
    for (int carrier : {kIPC, kShm}) sum += at.reg[carrier].count ? at.reg[carrier].seconds / at.reg[carrier].count : 0;
    return sum;
  };
  const auto floorSeconds = [](const CAtSize& at) {
    return at.fanOut.count ? at.fanOut.seconds / at.fanOut.count : 0.0;
  };
  snprintf(line, sizeof(line), "%-10s %16s %18s %12s %20s\n", "attached", "round us", "fan-out floor us", "floor share",
           "round - floor us");
  out << line;
  for (const auto& entry : g_AtSize) {
    const double round = 1e6 * roundSeconds(entry.second), floor = 1e6 * floorSeconds(entry.second);
    snprintf(line, sizeof(line), "%-10zu %16.0f %18.0f %11.0f%% %20.0f\n", entry.first, round, floor,
             round > 0 ? 100 * floor / round : 0.0, round - floor);
    out << line;
  }
  // Growth of the time per registration from the smallest size to the
  // largest, and the service's memory per attached process between them.
  const size_t small = kAttachedSizes[0], large = kAttachedSizes[sizeof(kAttachedSizes) / sizeof(kAttachedSizes[0]) - 1];
  const auto perReg = [](size_t size, int carrier) {
    const CTotals& t = g_AtSize[size].reg[carrier];
    return t.count ? t.seconds / t.count : 0.0;
  };
  const auto growth = [&](int carrier) {
    return perReg(small, carrier) > 0 ? perReg(large, carrier) / perReg(small, carrier) : 0.0;
  };
  const double perProcess = (g_AtSize[large].rss - g_AtSize[small].rss) / static_cast<double>(large - small);
  snprintf(line, sizeof(line), "service memory per attached process: %.1f KiB\n", perProcess / 1024);
  out << line;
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
                 way == kManager ? "manager" : carrier == kIPC ? "unix" : "ring", size,
                 g_Totals[{1, carrier, way, size}].PerSecond(), "");
        out << line;
      }
      snprintf(line, sizeof(line), "%-14s %-8s %-8s %6zu %14s %8.3f\n", "messages", kCarrierName[carrier],
               carrier == kIPC ? "mgr/unix" : "mgr/ring",
               size, "", ratio(1, carrier, size));
      out << line;
    }
  }
  const auto rate = [](int carrier) { return g_Totals[{0, carrier, kManager, 0}].PerSecond(); };
  out << "registrations per second (manager): ipc " << static_cast<long>(rate(kIPC)) << ", shmipc "
      << static_cast<long>(rate(kShm)) << "\n";
  // Growth of a round with the fan-out floor taken out: what the service
  // and the carriers add per attached process beyond the writes and reads
  // the fan-out must make.
  const double aboveSmall = roundSeconds(g_AtSize[small]) - floorSeconds(g_AtSize[small]);
  const double aboveLarge = roundSeconds(g_AtSize[large]) - floorSeconds(g_AtSize[large]);
  const double growthAboveFloor = aboveSmall > 0 ? aboveLarge / aboveSmall : 0.0;
  char line2[768];
  snprintf(line2, sizeof(line2),
           "ratio messages manager/raw carrier (ipc: unix socket, shmipc: shared-memory ring): ipc 1 KiB %.3fx, "
           "ipc 64 B %.3fx, shmipc 1 KiB %.3fx, shmipc 64 B %.3fx; registrations with zolmservice manager/bare: "
           "ipc %.3fx, shmipc %.3fx; time per registration %zu/%zu attached: ipc %.2fx, shmipc %.2fx (goal <= 1.5), "
           "a round above the fan-out floor %.2fx\n",
           ratio(1, kIPC, 1024), ratio(1, kIPC, 64), ratio(1, kShm, 1024), ratio(1, kShm, 64), ratio(0, kIPC, 0),
           ratio(0, kShm, 0), large, small, growth(kIPC), growth(kShm), growthAboveFloor);
  out << line2;
  out.flush();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads and singletons go with the process.
  _exit(0);
}
