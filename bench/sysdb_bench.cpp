// System-database lookups per second: 1000 records of 64-byte keys and
// 1,000-byte values, 64 lookups in flight.
//  - the project: a process attached to the real `zolmservice` over fast
//    IPC asks through its manager's system-database client (166), the
//    service reads LevelDB and answers 167 to the lookup's callback;
//  - the baseline: this benchmark's own responder, a child process that
//    answers the same 166 message bytes on a plain Unix stream socket with
//    167s built from a LevelDB Get of the same records.
// Each iteration runs one batch of each, the first side swapped each round,
// so that load from elsewhere falls on both alike. The last line gives the
// median of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <json/json.h>

#include "../platform/manager/test/manager_link.h"
#include "SYSDBLib.h"
#include "ZOLMLevelDBManager.h"
#include "ZOLMSysDBRecord.h"
#include "ZOLMUtils.h"

#include "bench_support.h"
#include "service_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager_link;

constexpr int kRecords = 1000;
constexpr size_t kKeySize = 64, kValueSize = 1000;
constexpr int kInFlight = 64;
constexpr int kBatch = 4000;

CYMThread* g_Main = nullptr;
CYMIPCAddr g_ServiceIpc;
std::string g_ResponderPath;
double g_Seconds[2] = {0, 0};
size_t g_Count[2] = {0, 0};
std::vector<double> g_Ratios;  // per round: the service's rate over the responder's

std::string Key(int i) {
  char text[kKeySize + 1];
  snprintf(text, sizeof(text), "sysdb-bench-key-%047d", i);
  return std::string(text, kKeySize);
}
std::string Value(int i) { return std::string(kValueSize, static_cast<char>('a' + i % 26)); }

bool Fill(const std::string& path) {
  zolm::utils::CZOLMLevelDBManager store(false, 0, false, true);
  if (store.Open(path.c_str()) != CYM_OK) return false;
  for (int i = 0; i < kRecords; ++i) {
    const std::string k = Key(i), v = Value(i);
    if (store.DBInsert(k.data(), k.size(), v.data(), v.size()) != CYM_OK) return false;
  }
  return true;
}

std::string Lookup166(int i, uint32_t id) {
  CYMMessageBlock* block = nullptr;
  const std::string k = Key(i);
  zolm::utils::ZOLMBuildMessage(166, id, k.data(), k.size(), block);
  std::string s = block->FlattenChained();
  block->DestroyChained();
  return s;
}

// ------------------------------------------------------------ the responder

bool WriteAll(int fd, const char* data, size_t length) {
  while (length) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Answers each 166 with a 167 from LevelDB, one connection at a time.
[[noreturn]] void Responder(const std::string& store, int ready) {
  zolm::utils::CZOLMLevelDBManager db(false, 0, false, true);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", g_ResponderPath.c_str());
  const char ok = Fill(store) && db.Open(store.c_str()) == CYM_OK && listener >= 0 &&
                          bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                          listen(listener, 4) == 0
                      ? 1
                      : 0;
  if (write(ready, &ok, 1) != 1 || !ok) _exit(1);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    std::string in, out, value;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      out.clear();
      while (in.size() - at >= zolm::utils::kZOLMHeaderSize) {
        const size_t total = CYMGetBE16(in.data() + at + 2);
        if (total < zolm::utils::kZOLMHeaderSize) _exit(1);
        if (in.size() - at < total) break;
        const char* key = in.data() + at + zolm::utils::kZOLMHeaderSize;
        const size_t keylen = total - zolm::utils::kZOLMHeaderSize;
        if (db.DBLookup(key, keylen, &value) != CYM_OK) value.clear();
        const std::string record = zolm::utils::ZOLMBuildSysDBRecord(key, keylen, value.data(), value.size());
        char header[zolm::utils::kZOLMHeaderSize];
        zolm::utils::ZOLMWriteHeader(header, 167, static_cast<uint16_t>(sizeof(header) + record.size()),
                                     CYMGetBE32(in.data() + at + 4), static_cast<uint32_t>(record.size()));
        out.append(header, sizeof(header));
        out += record;
        at += total;
      }
      in.erase(0, at);
      if (!WriteAll(fd, out.data(), out.size())) break;
    }
    close(fd);
  }
}

// One batch against the responder: kBatch lookups, kInFlight at a time.
double ResponderBatch(int fd) {
  std::string in;
  char buf[65536];
  int sent = 0, answered = 0;
  const auto start = Clock::now();
  std::string burst;
  for (; sent < kInFlight; ++sent) burst += Lookup166(sent % kRecords, sent);
  if (!WriteAll(fd, burst.data(), burst.size())) return -1;
  while (answered < kBatch) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return -1;
    in.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    burst.clear();
    while (in.size() - at >= zolm::utils::kZOLMHeaderSize) {
      const size_t total = CYMGetBE16(in.data() + at + 2);
      if (in.size() - at < total) break;
      zolm::utils::ZOLMSysDBRecordView r;
      if (!zolm::utils::ZOLMReadSysDBRecord(in.data() + at + 12, total - 12, r) || r.valueLength != kValueSize) {
        return -1;
      }
      ++answered;
      at += total;
      if (sent < kBatch) {
        burst += Lookup166(sent % kRecords, sent);
        ++sent;
      }
    }
    in.erase(0, at);
    if (!burst.empty() && !WriteAll(fd, burst.data(), burst.size())) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------ the service

// The installation script's root with every fixed port moved to a free one
// (web server, SSH and telnet off), no startup applications, and the store
// filled before the service opens it.
bool LayOutServiceRoot(const std::string& root) {
  if (!zolm_bench::LayOutProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, root, g_ServiceIpc)) return false;
  CYMFile::Mkdir(root + "/system/database");
  return Fill(root + "/system/database/sysdb");
}

template <class F>
bool Pump(F&& done) {
  return zolm_bench::PumpMain(g_Main, done, std::chrono::seconds(30));
}

// One batch through the manager: kBatch lookups, kInFlight at a time, each
// answer's callback starting the next.
double ManagerBatch(zolm::ISYSDB* db) {
  int sent = 0, answered = 0;
  bool bad = false;
  std::function<void(const char*, size_t, const char*, size_t)> next;
  next = [&](const char*, size_t, const char* value, size_t valuelen) {
    if (!value || valuelen != kValueSize) bad = true;
    ++answered;
    if (sent < kBatch) {
      const std::string k = Key(sent++ % kRecords);
      db->DBLookup(k.data(), k.size(), next);
    }
  };
  const auto start = Clock::now();
  for (; sent < kInFlight; ++sent) {
    const std::string k = Key(sent % kRecords);
    if (db->DBLookup(k.data(), k.size(), next) != CYM_OK) return -1;
  }
  if (!Pump([&] { return answered >= kBatch || bad; }) || bad) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

zolm::ISYSDB* g_DB = nullptr;
int g_ResponderFd = -1;

void BM_Lookups(benchmark::State& state) {
  for (auto _ : state) {
    double baseline = 0, project = 0;
    if (g_Ratios.size() % 2 == 0) {
      baseline = ResponderBatch(g_ResponderFd);
      project = ManagerBatch(g_DB);
    } else {
      project = ManagerBatch(g_DB);
      baseline = ResponderBatch(g_ResponderFd);
    }
    if (baseline < 0 || project < 0) {
      state.SkipWithError(baseline < 0 ? "the responder batch failed" : "the service batch failed");
      return;
    }
    g_Seconds[0] += baseline;
    g_Seconds[1] += project;
    g_Count[0] += kBatch;
    g_Count[1] += kBatch;
    g_Ratios.push_back(project > 0 ? baseline / project : 0);
    state.SetIterationTime(baseline + project);
  }
  state.counters["responder_lookups_per_s"] = g_Count[0] / g_Seconds[0];
  state.counters["sysdb_lookups_per_s"] = g_Count[1] / g_Seconds[1];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  char tmpl[] = "/tmp/zsb.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  g_ResponderPath = root + "/responder.sock";
  // The responder is forked before any thread starts.
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t responder = fork();
  if (responder == 0) Responder(root + "/responder-db", ready[1]);
  char ok = 0;
  if (responder < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
    fprintf(stderr, "the responder did not start\n");
    return 1;
  }
  if (!LayOutServiceRoot(root)) {
    fprintf(stderr, "cannot lay out the service root %s\n", root.c_str());
    return 1;
  }
  setenv("ZOLM_ROOT", root.c_str(), 1);

  // The manager prints a line per construction and registration: keep them
  // out of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceAndClient(ZOLMSERVICE_PROGRAM, root, serviceLog, out, g_Main);
  if (service < 0) {
    kill(responder, SIGKILL);
    return 1;
  }

  COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  CRecordingSink sink;
  if (!zolm_bench::AttachAs300(owner, sink, g_ServiceIpc, g_Main, std::chrono::seconds(30))) {
    out << "the process did not register, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    kill(responder, SIGKILL);
    return 1;
  }
  g_DB = sink.m_process->GetDB();
  g_ResponderFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", g_ResponderPath.c_str());
  if (connect(g_ResponderFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;

  benchmark::RegisterBenchmark("lookups", BM_Lookups)->UseManualTime()->Iterations(20);
  zolm_bench::RunBenchmarksOn(&argc, argv, out);

  close(g_ResponderFd);
  kill(responder, SIGKILL);
  waitpid(responder, nullptr, 0);
  zolm_bench::StopServiceProcess(service);
  const double base = g_Seconds[0] > 0 ? g_Count[0] / g_Seconds[0] : 0;
  const double project = g_Seconds[1] > 0 ? g_Count[1] / g_Seconds[1] : 0;
  zolm_bench::EndReport(
      out,
      {zolm_bench::Printed("lookups/s: sysdb through zolmservice %.0f, LevelDB responder %.0f\n", project, base),
       zolm_bench::Printed("ratio sysdb/LevelDB responder: lookups/s %.2fx\n", zolm_bench::Median(g_Ratios))},
      root);
}
