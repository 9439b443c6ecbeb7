// Pieces the benchmark programs share.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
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

// A TCP listener on a free port of 127.0.0.1 (the port is written to
// `port`), for the raw-socket baselines.
inline int LoopbackTcpListen(unsigned short& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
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
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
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
