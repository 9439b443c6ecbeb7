// Pieces the benchmark programs share.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm_bench {

// Pins the thread or process `who` (0: the calling thread) to `cpu`; false
// for -1 (nothing changes) or when the system refuses.
inline bool PinToCpu(int cpu, pid_t who = 0) {
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(who, sizeof(one), &one) == 0;
}

// The processors in `allowed`, idlest first over a fifth of a second.
inline std::vector<int> IdlestCpus(const cpu_set_t& allowed) {
  const auto idle = [] {
    std::vector<unsigned long long> out(CPU_SETSIZE, 0);
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      int cpu = -1;
      unsigned long long user, nice, system, idleTime, iowait;
      if (sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idleTime, &iowait) ==
              6 &&
          cpu >= 0 && cpu < CPU_SETSIZE) {
        out[cpu] = idleTime + iowait;
      }
    }
    return out;
  };
  const std::vector<unsigned long long> before = idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<unsigned long long> after = idle();
  std::vector<std::pair<unsigned long long, int>> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back({after[cpu] - before[cpu], cpu});
  }
  std::stable_sort(cpus.begin(), cpus.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int> out;
  for (const auto& c : cpus) out.push_back(c.second);
  return out;
}

// The processors this process may run on, idlest first.
inline std::vector<int> AllowedCpusIdlestFirst() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  return IdlestCpus(allowed);
}

// With three or more processors to choose from, the idlest goes to
// `server` and the others to `others` ("a,b,..."); false, nothing set,
// with fewer.
inline bool SplitCpus(int& server, std::string& others) {
  const std::vector<int> cpus = AllowedCpusIdlestFirst();
  if (cpus.size() < 3) return false;
  server = cpus[0];
  for (size_t i = 1; i < cpus.size(); ++i) others += (i > 1 ? "," : "") + std::to_string(cpus[i]);
  return true;
}

// 127.0.0.1:`port`.
inline sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP listener on a free port of 127.0.0.1 (the port is written to
// `port`), for the raw-socket baselines.
inline int LoopbackTcpListen(unsigned short& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, backlog);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A blocking TCP connection to 127.0.0.1:`port` with Nagle off.
inline int LoopbackTcpConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a = LoopbackAddress(port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

// A loopback port that was free a moment ago.
inline unsigned short LoopbackFreePort() {
  unsigned short port = 0;
  int fd = LoopbackTcpListen(port, 1);
  close(fd);
  return port;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool LoopbackAccepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Starts nginx as a child (its pid in `pid`) on the configuration
// `dir`/nginx.conf and waits until it accepts on `port`; false when it ended
// (then `pid` is -1) or did not accept in time.
inline bool StartNginx(const std::string& dir, unsigned short port, pid_t& pid) {
  const char* binary = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  pid = fork();
  if (pid == 0) {
    std::string c = dir + "/nginx.conf", e = dir + "/error.log";
    execlp(binary, binary, "-p", dir.c_str(), "-c", c.c_str(), "-e", e.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  for (int i = 0; i < 200; ++i) {
    if (LoopbackAccepts(port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    usleep(20000);
  }
  return false;
}

// The median of `values` (0 for none): the mean of the middle two for an
// even count.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Standard output on /dev/null while it lives (the engine prints a line
// per event), back where it was afterwards.
class CQuietStdout {
 public:
  CQuietStdout() {
    m_saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    moxbase::CYMStdoutRedirect(null);
    close(null);
  }
  ~CQuietStdout() {
    moxbase::CYMStdoutRedirect(m_saved);
    close(m_saved);
  }
  CQuietStdout(const CQuietStdout&) = delete;
  CQuietStdout& operator=(const CQuietStdout&) = delete;

 private:
  int m_saved;
};

// The framework's threads and an epoll network thread (in `net`, null when
// it could not be made), started: CYM_OK, or what failed.
inline long StartEpollNetwork(CYMThread*& net) {
  CYMThreadManager::Instance()->Init();
  net = nullptr;
  CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, net);
  return net ? net->Start() : CYM_ERROR_FAILURE;
}

// Runs the shell command `cmd` and hands each line it prints (512 bytes at
// most a piece) to `line`; false when it could not start.
inline bool ForEachOutputLine(const std::string& cmd, const std::function<void(const char*)>& line) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) line(buf);
  pclose(p);
  return true;
}

// The figures of a wrk run: requests per second, the 99th percentile of
// the latency in microseconds (with --latency), and whether it saw answers
// other than 2xx or socket errors.
struct CWrkFigures {
  double rps = 0;
  double p99us = 0;
  bool non2xx = false;
  bool socketErrors = false;
};

// Runs the wrk command `cmd` (both outputs on one stream); with `say`, each
// line of answers other than 2xx or of socket errors goes to standard error
// with `port`.
inline CWrkFigures RunWrkCommand(const std::string& cmd, unsigned short port, bool say = true) {
  CWrkFigures r;
  ForEachOutputLine(cmd, [&](const char* line) {
    double v = 0;
    char unit[8] = {0};
    if (sscanf(line, "Requests/sec: %lf", &v) == 1) r.rps = v;
    if (sscanf(line, " 99%% %lf%7s", &v, unit) == 2) {
      const std::string u = unit;
      r.p99us = u == "ms" ? v * 1e3 : u == "s" ? v * 1e6 : v;
    }
    const bool non2xx = strstr(line, "Non-2xx") != nullptr, socketErrors = strstr(line, "Socket errors") != nullptr;
    r.non2xx = r.non2xx || non2xx;
    r.socketErrors = r.socketErrors || socketErrors;
    if (say && (non2xx || socketErrors)) fprintf(stderr, "wrk (port %u): %s", port, line);
  });
  return r;
}

// Runs the h2load command `cmd` (both outputs on one stream): its requests
// per second and the requests that succeeded; false, with what h2load
// printed on standard error for `port`, when none succeeded or one failed.
inline bool RunH2loadCommand(const std::string& cmd, unsigned short port, double& rps, long& succeeded) {
  rps = 0;
  succeeded = -1;
  long failed = -1;
  std::string out;
  if (!ForEachOutputLine(cmd, [&](const char* line) {
        out += line;
        double secs = 0, rate = 0;
        if (sscanf(line, "finished in %lfs, %lf req/s", &secs, &rate) == 2) rps = rate;
        long total = 0, started = 0, done = 0, ok = 0, bad = 0;
        if (sscanf(line, "requests: %ld total, %ld started, %ld done, %ld succeeded, %ld failed", &total, &started,
                   &done, &ok, &bad) == 5) {
          succeeded = ok;
          failed = bad;
        }
      })) {
    return false;
  }
  if (succeeded <= 0 || failed != 0) {
    fprintf(stderr, "h2load (port %u): %ld succeeded, %ld failed\n%s", port, succeeded, failed, out.c_str());
    return false;
  }
  return true;
}

// printf's text of `format` and what follows (255 bytes at most).
__attribute__((format(printf, 1, 2))) inline std::string Printed(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

// Writes the closing `lines` of the report (its ratio last), removes the
// folder `root` and ends the program at once (the connected objects are
// not torn down).
[[noreturn]] inline void EndReport(std::ostream& out, const std::vector<std::string>& lines,
                                   const std::string& root) {
  for (const std::string& line : lines) out << line;
  out.flush();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  _exit(0);
}

// Runs the benchmarks registered, their table on `out`.
inline void RunBenchmarksOn(int* argc, char** argv, std::ostream& out) {
  benchmark::Initialize(argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

// Runs `main`'s loop until `done`, for `limit` at most; false when the time
// ran out. An application's loop sleeps while it waits: the polling loop
// leaves the processor to the threads it waits for.
template <class F>
bool PumpMain(CYMThread* main, F&& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    main->RunOnce();
    sched_yield();
  }
  return true;
}

// `text` written to `path`; false when it could not be.
inline bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// The script runner `program` started on `page` under the root `root`, its
// output on /dev/null and tracing off; its pid (-1 when fork failed).
inline pid_t StartPageRunner(const char* program, const std::string& root, const std::string& page) {
  const pid_t runner = fork();
  if (runner == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("ZOLM_ROOT", root.c_str(), 1);
    setenv("ZOLM_TRACE", "off", 1);
    execl(program, program, "-f", page.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return runner;
}

// Ends the script runner `runner` and removes `root`: `rc`, or 1 for a
// success whose root could not be removed.
inline int EndPageRunner(pid_t runner, const std::string& root, int rc) {
  kill(runner, SIGKILL);
  int status = 0;
  waitpid(runner, &status, 0);
  const std::string remove = "rm -rf '" + root + "'";
  if (system(remove.c_str()) != 0) rc = rc ? rc : 1;
  return rc;
}

// Standard output on /dev/null for the program's life (the manager, the
// service and the engine print lines of their own), and `Out()` on where it
// was, for the report.
class CReportOut {
 public:
  CReportOut() : m_buf(dup(1), std::ios::out), m_out(&m_buf) {
    const int null = open("/dev/null", O_WRONLY);
    moxbase::CYMStdoutRedirect(null);
    close(null);
  }
  std::ostream& Out() { return m_out; }
  CReportOut(const CReportOut&) = delete;
  CReportOut& operator=(const CReportOut&) = delete;

 private:
  __gnu_cxx::stdio_filebuf<char> m_buf;
  std::ostream m_out;
};

// Calls strace counted in its summary `file` ("total" line); -1 without one.
inline long StraceTotal(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() >= 5 && w.back() == "total") total = std::stol(w[3]);
  }
  return total;
}

// strace counting the system calls of every thread of a process (those of
// `filter`, an strace "-e" expression, when given) until Stop.
class CStraceCount {
 public:
  bool Start(pid_t pid, const std::string& out, const char* filter = nullptr) {
    m_out = out;
    const std::string err = out + ".err";
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      const std::string target = std::to_string(pid);
      if (filter) {
        execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-e", filter, "-p", target.c_str(),
               static_cast<char*>(nullptr));
      } else {
        execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    // Attached once it said so for a thread (and for the others just after).
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(err);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("attached") != std::string::npos) {
        usleep(200000);
        return true;
      }
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) break;
      usleep(10000);
    }
    Stop();
    return false;
  }
  // The calls counted; -1 when strace counted nothing.
  long Stop() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGINT);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return StraceTotal(m_out);
  }

 private:
  pid_t m_pid = -1;
  std::string m_out;
};

// Registers `rounds` rounds of two sides, each round one timed run of each
// (`first` and `second` give seconds), the first side swapped each round;
// the seconds of every run are appended to `firstSeconds` and
// `secondSeconds` in round order. The names become "<name>/round<n>".
inline void RegisterInterleavedRounds(const std::string& firstName, std::function<double()> first,
                                      std::vector<double>* firstSeconds, const std::string& secondName,
                                      std::function<double()> second, std::vector<double>* secondSeconds,
                                      int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool isFirst = (k == 0) == (round % 2 == 0);
      const std::string name = (isFirst ? firstName : secondName) + "/round" + std::to_string(round + 1);
      std::function<double()> run = isFirst ? first : second;
      std::vector<double>* out = isFirst ? firstSeconds : secondSeconds;
      benchmark::RegisterBenchmark(name.c_str(), [run, out](benchmark::State& state) {
        for (auto _ : state) {
          const double seconds = run();
          state.SetIterationTime(seconds);
          out->push_back(seconds);
        }
      })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Console output as usual, plus each run's real time per iteration (ns) by
// benchmark name, for the closing comparison lines.
class CBenchCapture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_ns;
};

// Runs `connect` on `net` until its outcome (signalled through `connected`,
// stored in `result`) is success; the far end starts in parallel.
template <class Connect>
bool ConnectWithRetry(CYMThread* net, CYMEventThread& connected, long& result, Connect connect) {
  for (int i = 0; i < 1000; ++i) {
    connected.Reset();
    result = -1;
    moxbase::SendCall(net, [&] {
      connect();
      return 0;
    });
    if (connected.Wait(CYMTimeValue(5, 0)) != CYM_OK) return false;
    if (result == CYM_OK) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace zolm_bench
