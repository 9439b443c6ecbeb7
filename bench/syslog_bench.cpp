// System-log records per second: level-1 records of 100 distinct 80-byte
// texts in turn.
//  - the project: a process attached to the real `zolmservice` over fast
//    IPC sends each record through its manager's syslog library (178); the
//    service writes the line to the error and the info file and replaces the
//    text's row in its SQLite log table; a batch ends when its last line is
//    in the error file;
//  - the baseline: this benchmark writes the same two lines per record with
//    fwrite and fflush and runs the same delete and insert on a SQLite table
//    of the same shape and settings.
// Each iteration runs one batch of each, so that load from elsewhere falls on
// both alike. The last line gives the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "../platform/manager/test/manager_link.h"
#include "SYSLogLib.h"
#include "ZOLMUtils.h"

#include "bench_support.h"
#include "service_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager_link;

constexpr int kTexts = 100;
constexpr size_t kTextSize = 80;
constexpr int kBatch = 100;
constexpr int kInFlight = 32;

CYMThread* g_Main = nullptr;
CYMIPCAddr g_ServiceIpc;
std::string g_Root;
double g_Seconds[2] = {0, 0};
size_t g_Count[2] = {0, 0};

std::string Text(int i) {
  char text[kTextSize + 1];
  snprintf(text, sizeof(text), "syslog bench record %03d ", i % kTexts);
  std::string s(text);
  s.resize(kTextSize, static_cast<char>('a' + i % 26));
  return s;
}

template <class F>
bool Pump(F&& done) {
  return zolm_bench::PumpMain(g_Main, done, std::chrono::seconds(60));
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The service's file of `level` with sequence 0, "" until it exists.
std::string ServiceFile(const char* level) {
  const std::regex shape(std::string("syslog_") + level + R"(_\d{8}_0\.\d+\.log)");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_Root + "/logs", ec)) {
    if (std::regex_match(entry.path().filename().string(), shape)) return entry.path().string();
  }
  return std::string();
}

// ------------------------------------------------------------ the baseline

class CBaseline {
 public:
  bool Open(const std::string& folder) {
    std::filesystem::create_directories(folder);
    m_error = fopen((folder + "/error.log").c_str(), "w");
    m_info = fopen((folder + "/info.log").c_str(), "w");
    if (!m_error || !m_info || sqlite3_open((folder + "/syslog.persis").c_str(), &m_db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(m_db, 5000);
    return sqlite3_exec(m_db, "CREATE TABLE ZOLMDATA (URL TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL);",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~CBaseline() {
    if (m_error) fclose(m_error);
    if (m_info) fclose(m_info);
    sqlite3_close(m_db);
  }
  bool Record(const std::string& text) {
    const time_t now = time(nullptr);
    char stamp[64] = {0};
    ctime_r(&now, stamp);
    stamp[strcspn(stamp, "\n")] = 0;
    char line[256];
    const int n = snprintf(line, sizeof(line), "[%s pid=%u tid=%d][%s] ERROR:%s\n", stamp,
                           static_cast<unsigned>(getpid()), static_cast<int>(pthread_self()),
                           GetProcessName().c_str(), text.c_str());
    fwrite(line, 1, static_cast<size_t>(n), m_error);
    fflush(m_error);
    fwrite(line, 1, static_cast<size_t>(n), m_info);
    fflush(m_info);
    return Run("DELETE FROM ZOLMDATA WHERE URL = ?1;", text, nullptr) &&
           Run("INSERT INTO ZOLMDATA (URL, VALUE) VALUES (?1, ?2);", text, stamp);
  }

 private:
  bool Run(const char* sql, const std::string& key, const char* value) {
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
              (!value || sqlite3_bind_text(stmt, 2, value, -1, SQLITE_TRANSIENT) == SQLITE_OK) &&
              sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
  }
  FILE* m_error = nullptr;
  FILE* m_info = nullptr;
  sqlite3* m_db = nullptr;
};

CBaseline* g_Baseline = nullptr;
int g_Next[2] = {0, 0};

double BaselineBatch() {
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    if (!g_Baseline->Record(Text(g_Next[0]++))) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------ the service

zolm::ISYSLog* g_Log = nullptr;
std::string g_ErrorFile;
off_t g_LineSize = 0;

// kBatch records through the manager, kInFlight ahead of the error file at
// most; done when the file holds the last line.
double ServiceBatch() {
  const auto start = Clock::now();
  const off_t base = FileSize(g_ErrorFile);
  if (base < 0) return -1;
  int sent = 0;
  auto written = [&] { return static_cast<int>((FileSize(g_ErrorFile) - base) / g_LineSize); };
  while (sent < kBatch) {
    const int done = written();
    for (; sent < kBatch && sent - done < kInFlight; ++sent) {
      std::string text = Text(g_Next[1]++);
      g_Log->TraceText(1, &text[0]);
    }
    g_Main->RunOnce();
    sched_yield();
  }
  if (!Pump([&] { return written() >= kBatch; })) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Records(benchmark::State& state) {
  for (auto _ : state) {
    const double baseline = BaselineBatch();
    const double project = ServiceBatch();
    if (baseline < 0 || project < 0) {
      state.SkipWithError(baseline < 0 ? "the baseline batch failed" : "the service batch failed");
      return;
    }
    g_Seconds[0] += baseline;
    g_Seconds[1] += project;
    g_Count[0] += kBatch;
    g_Count[1] += kBatch;
    state.SetIterationTime(baseline + project);
  }
  state.counters["baseline_records_per_s"] = g_Count[0] / g_Seconds[0];
  state.counters["syslog_records_per_s"] = g_Count[1] / g_Seconds[1];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  if (!zolm_bench::NewProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, "zsl", g_Root, g_ServiceIpc)) return 1;

  // The manager prints a line per construction and registration: keep them
  // out of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  const std::string serviceLog = g_Root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceAndClient(ZOLMSERVICE_PROGRAM, g_Root, serviceLog, out, g_Main);
  if (service < 0) return 1;

  COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  CRecordingSink sink;
  if (!zolm_bench::AttachAs300(owner, sink, g_ServiceIpc, g_Main, std::chrono::seconds(60),
                               [&] { return owner.Manager()->GetSYSLogLib().GetLevel() == 1; })) {
    out << "the process did not register at level 1, see " << serviceLog << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  g_Log = sink.m_process->GetLog();
  // An information record opens the info file, so that the service writes
  // both lines of each error record as the baseline does; one error record
  // gives the size of a line.
  std::string opening = "the info file opens";
  g_Log->TraceText(3, &opening[0]);
  std::string first = Text(0);
  g_Log->TraceText(1, &first[0]);
  if (!Pump([&] { return !(g_ErrorFile = ServiceFile("error")).empty() && FileSize(g_ErrorFile) > 0; })) {
    out << "no error file in " << g_Root << "/logs" << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  g_LineSize = FileSize(g_ErrorFile);
  g_Next[1] = 1;

  CBaseline baseline;
  g_Baseline = &baseline;
  if (!baseline.Open(g_Root + "/baseline")) {
    out << "the baseline cannot open its files" << std::endl;
    zolm_bench::StopServiceProcess(service);
    return 1;
  }

  benchmark::RegisterBenchmark("records", BM_Records)->UseManualTime()->Iterations(10);
  zolm_bench::RunBenchmarksOn(&argc, argv, out);

  const bool infoWritten = FileSize(ServiceFile("info")) >= FileSize(g_ErrorFile);
  zolm_bench::StopServiceProcess(service);
  const double base = g_Seconds[0] > 0 ? g_Count[0] / g_Seconds[0] : 0;
  const double project = g_Seconds[1] > 0 ? g_Count[1] / g_Seconds[1] : 0;
  if (!infoWritten) out << "the service's info file did not get every error line\n";
  zolm_bench::EndReport(
      out,
      {zolm_bench::Printed("records/s: syslog through zolmservice %.0f, fwrite and SQLite baseline %.0f\n", project,
                           base),
       zolm_bench::Printed("ratio syslog/baseline: records/s %.2fx\n", base > 0 ? project / base : 0.0)},
      g_Root);
}
