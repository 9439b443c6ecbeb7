// What a user meets first:
//  - the service started on a fresh default root (laid out by
//    scripts/layout-root.sh, its ports moved to free ones): the time to its
//    last deployment line and to the sample's "attached" line, and its
//    resident memory idle (a root without applications) and with the sample
//    attached;
//  - `zolmxml -f` on a one-line page, from its start to the line its log
//    element writes, beside `python3 -c 'print(1)'` doing the same, the rounds
//    interleaved with the first side swapped each round.
// The last line is the median of the rounds' zolmxml/python3 ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "service_process.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kLastDeployLine[] = "deplo user success";
const char kAttachedLine[] = "zolmxml sample: attached to the service";
const int kStartRounds = 3;
const int kLineRounds = 10;

std::string g_Base;  // the benchmark's temporary folder
int g_RootCount = 0;

std::string NewRoot(bool withSample) {
  const std::string root = g_Base + "/root" + std::to_string(++g_RootCount);
  if (!zolm_bench::LayOutBenchRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, root)) return "";
  if (!withSample) std::ofstream(root + "/conf/apps.json") << "{\"apps\": []}\n";
  return root;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct StartResult {
  double deployedMs = -1, attachedMs = -1;
  long idleKiB = -1, attachedKiB = -1;
};
std::vector<StartResult> g_Starts;

// One start of the service on a fresh root; with the sample, until it has
// attached, else until a second after the last deployment line.
StartResult StartOnce(bool withSample) {
  StartResult r;
  const std::string root = NewRoot(withSample);
  if (root.empty()) return r;
  const std::string log = root + "/service.log";
  const Clock::time_point begin = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    setenv("ZOLM_ROOT", root.c_str(), 1);
    execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return r;
  const Clock::time_point deadline = begin + std::chrono::seconds(60);
  while (Clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
    const std::string text = ReadFile(log);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (r.deployedMs < 0 && text.find(kLastDeployLine) != std::string::npos) r.deployedMs = ms;
    if (withSample && r.attachedMs < 0 && text.find(kAttachedLine) != std::string::npos) {
      r.attachedMs = ms;
      r.attachedKiB = ResidentKiB(pid);
    }
    if (!withSample && r.deployedMs >= 0 && ms > r.deployedMs + 1000) {
      r.idleKiB = ResidentKiB(pid);
      break;
    }
    if (withSample && r.attachedMs >= 0) break;
    usleep(2000);
  }
  zolm_bench::StopServiceProcess(pid);
  return r;
}

void BM_ServiceStart(benchmark::State& state) {
  const bool withSample = state.range(0) != 0;
  for (auto _ : state) {
    StartResult r = StartOnce(withSample);
    if ((withSample && r.attachedMs < 0) || (!withSample && r.idleKiB < 0)) {
      state.SkipWithError("the service did not reach its state");
      return;
    }
    state.SetIterationTime((withSample ? r.attachedMs : r.deployedMs) / 1e3);
    g_Starts.push_back(r);
  }
}

// Seconds from starting `argv` to its first complete output line that
// ends in "1" (what both sides print), or -1.
double FirstLineSeconds(const std::vector<std::string>& args, const std::string& root) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const Clock::time_point begin = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    if (!root.empty()) setenv("ZOLM_ROOT", root.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  double seconds = -1;
  char c;
  std::string line;
  while (pid > 0 && read(fds[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '1') {
      seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      break;
    }
    line.clear();
  }
  close(fds[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return seconds;
}

std::string g_PageRoot, g_Page;

// Debian's interpreter, not a version manager's shim in front of it.
std::string Python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
std::vector<double> g_Zolmxml, g_Python;

void BM_FirstLine(benchmark::State& state, bool zolmxml) {
  for (auto _ : state) {
    const double s = zolmxml ? FirstLineSeconds({g_PageRoot + "/bin/zolmxml", "-f", g_Page}, g_PageRoot)
                             : FirstLineSeconds({Python3(), "-c", "print(1)"}, "");
    if (s < 0) {
      state.SkipWithError("no output line");
      return;
    }
    state.SetIterationTime(s);
    (zolmxml ? g_Zolmxml : g_Python).push_back(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/zolm-start-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_Base = pattern;
  g_PageRoot = NewRoot(false);
  g_Page = g_Base + "/one.mlang";
  std::ofstream(g_Page) << "<moxlang scope=\"application\"><function name=\"main\"><log>1</log></function></moxlang>\n";
  if (g_PageRoot.empty()) {
    fprintf(stderr, "start_bench: cannot lay out a root\n");
    return 1;
  }
  benchmark::RegisterBenchmark("service_start/idle", BM_ServiceStart)
      ->Arg(0)
      ->UseManualTime()
      ->Iterations(kStartRounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("service_start/sample_attached", BM_ServiceStart)
      ->Arg(1)
      ->UseManualTime()
      ->Iterations(kStartRounds)
      ->Unit(benchmark::kMillisecond);
  for (int round = 0; round < kLineRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool zolmxml = (k == 0) == (round % 2 == 0);
      const std::string name = std::string(zolmxml ? "first_line/zolmxml" : "first_line/python3") + "/round" +
                               std::to_string(round + 1);
      benchmark::RegisterBenchmark(name.c_str(), [zolmxml](benchmark::State& s) { BM_FirstLine(s, zolmxml); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::vector<double> deployed, attached, idleKiB, attachedKiB;
  for (const StartResult& r : g_Starts) {
    if (r.deployedMs >= 0) deployed.push_back(r.deployedMs);
    if (r.attachedMs >= 0) attached.push_back(r.attachedMs);
    if (r.idleKiB >= 0) idleKiB.push_back(static_cast<double>(r.idleKiB));
    if (r.attachedKiB >= 0) attachedKiB.push_back(static_cast<double>(r.attachedKiB));
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < g_Zolmxml.size() && i < g_Python.size(); ++i) ratios.push_back(g_Zolmxml[i] / g_Python[i]);
  printf("\nservice start (median of %d): last deployment line %.0f ms, sample attached %.0f ms\n", kStartRounds,
         zolm_bench::Median(deployed), zolm_bench::Median(attached));
  printf("service resident memory: idle %.1f MiB, with the sample attached %.1f MiB\n",
         zolm_bench::Median(idleKiB) / 1024, zolm_bench::Median(attachedKiB) / 1024);
  printf("first output line (median of %d): zolmxml -f one-line page %.1f ms, python3 -c 'print(1)' %.1f ms\n",
         kLineRounds, zolm_bench::Median(g_Zolmxml) * 1e3, zolm_bench::Median(g_Python) * 1e3);
  std::error_code ec;
  std::filesystem::remove_all(g_Base, ec);
  printf("ratio zolmxml/python3: time to first line %.2fx (goal <= 2)\n", zolm_bench::Median(ratios));
  return 0;
}
