// Pieces the benchmark programs share.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm_bench {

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
