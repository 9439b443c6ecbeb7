// Requests per second and p99 latency of a minimal responder on the HTTP
// server channel beside nginx serving the same fixed response (the same
// body and the same headers, a current Date included), both driven by wrk
// over loopback in the same run. The benchmark starts both on free
// loopback ports (nginx as a child with its own temporary configuration, one
// worker against the channel's one network thread, both on the same
// processor and wrk on the others when there are three or more) and runs
// them in interleaved rounds, the first swapped each round, so that load
// from elsewhere falls on both alike; it prints each round and reports the
// medians of the rounds and of their ratios, as for every comparison below. Then the client side: the client channel sends requests to nginx
// (worker_processes auto) over the same number of kept-alive connections as
// wrk -t1 does, each channel sending its next request as soon as a response
// arrived, all on the one network thread. Last the web server: a 4 KiB
// static file through CWebServer (no login) beside nginx serving the same
// file with one worker and the web server's keep-alive rule (5 requests a
// connection), same wrk connections, in interleaved rounds (6 unless
// told). The last line printed gives the ratios.
//
// Usage: http_bench [seconds per run] [wrk connections] [rounds] [web|server]
// "web": only the static-file comparison; "server": only the server channel
// beside nginx, in as many rounds as the third argument says (4 unless told).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "http_responder.h"
#include "network_support.h"
#include "hwire/hwire.h"
#include "osal/osal.h"
#include "zolmservice/management/WebServer.h"
#include "zolmservice/management/WebServerConfig.h"

using namespace hwire;

namespace {

const char kBody[] = "hello world\n";

// The minimal responder: every request gets the fixed body with the head
// nginx sends for it (Server, Date, Content-Type, Content-Length,
// Connection).
zolm_bench::CFixedResponder Responder() {
  return zolm_bench::CFixedResponder(
      kBody, {{"Server", "zolm"}, {"Content-Type", "text/plain"}, {"Connection", "keep-alive"}}, true);
}

struct CWrkResult {
  double rps = 0;
  double p99us = 0;
  bool ok = false;
  bool socketErrors = false;
};

using zolm_bench::Median;

// The processor both servers of a comparison run on, and the ones wrk runs
// on ("" for any): set when there are three or more to choose from.
int g_serverCpu = -1;
std::string g_wrkCpus;

CWrkResult RunWrk(unsigned short port, int seconds, int connections, int threads = 2, const std::string& path = "/",
                  const std::string& cpus = g_wrkCpus) {
  std::string cmd = (cpus.empty() ? std::string() : "taskset -c " + cpus + " ") + "wrk -t" + std::to_string(threads) +
                    " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  const zolm_bench::CWrkFigures f = zolm_bench::RunWrkCommand(cmd, port);
  CWrkResult r;
  r.rps = f.rps;
  r.p99us = f.p99us;
  r.socketErrors = f.socketErrors;
  r.ok = r.rps > 0 && !f.non2xx && !r.socketErrors;
  return r;
}

// nginx with its own configuration in a temporary folder.
class CNginx {
 public:
  // `workers` 0: one worker in the master's process; else "auto". With
  // `root`, static files from there with at most 5 requests a connection.
  bool Start(unsigned short port, int workers = 0, const std::string& root = "") {
    char tmpl[] = "/tmp/http_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    m_dir = tmpl;
    std::ofstream conf(m_dir + "/nginx.conf");
    conf << (workers ? "daemon off;\nworker_processes auto;\n" : "daemon off;\nmaster_process off;\nworker_processes 1;\n")
         << "error_log " << m_dir << "/error.log warn;\npid " << m_dir << "/nginx.pid;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  server_tokens off;\n  default_type text/plain;\n"
         << (root.empty() ? "  keepalive_requests 100000000;\n" : "  keepalive_requests 5;\n  keepalive_timeout 65;\n")
         << "  client_body_temp_path " << m_dir << "/body;\n  proxy_temp_path " << m_dir << "/proxy;\n"
         << "  fastcgi_temp_path " << m_dir << "/fastcgi;\n  uwsgi_temp_path " << m_dir << "/uwsgi;\n"
         << "  scgi_temp_path " << m_dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << (root.empty() ? "    location / { return 200 \"hello world\\n\"; }\n"
                          : "    root " + root + ";\n    location / { }\n")
         << "  }\n}\n";
    conf.close();
    return zolm_bench::StartNginx(m_dir, port, m_pid);
  }
  ~CNginx() {
    if (m_pid > 0) {
      kill(m_pid, SIGQUIT);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) {
      std::string cmd = "rm -rf '" + m_dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
  }

  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_dir;
};

// The client side's load: `connections` client channels to one port, each
// sending the next request when a response arrived.
class CClientLoad : public zolm_bench::CClientChannels {
 public:
  // Requests per second over `seconds`, 0 when the connections failed.
  double Run(CYMThread* net, unsigned short port, int seconds, int connections) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (!Open(net, url, connections, 1000)) return 0;
    m_responses = 0;
    auto start = std::chrono::steady_clock::now();
    SendFirst(net);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t done = m_responses.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m_stop = true;
    Close(net);
    return m_failed ? 0 : done / elapsed;
  }

 private:
  bool Again() override { return !m_stop; }
  std::atomic<bool> m_stop{false};
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 64;
  int staticRounds = argc > 3 ? atoi(argv[3]) : 6;
  if (seconds <= 0) seconds = 5;
  if (connections <= 0) connections = 64;
  if (staticRounds <= 0) staticRounds = 6;
  // "web": only the static-file comparison (the other figures print 0);
  // "server": only the server channel beside nginx.
  const bool webOnly = argc > 4 && strcmp(argv[4], "web") == 0;
  const bool serverOnly = argc > 4 && strcmp(argv[4], "server") == 0;
  if (system("wrk --version > /dev/null 2>&1") > 256) {  // wrk prints its version and exits 1
    fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  CYMThread* net = zolm_bench::StartNetworkThread();
  if (!net) return 1;

  zolm_bench::CFixedResponder responder = Responder();
  CYMAutoPtr<CYMChannelHttpServerAcceptor> acceptor;
  const unsigned short ourPort = zolm_bench::ListenOnFreeLoopbackPort(net, acceptor, &responder);
  if (ourPort == 0) return 1;
  CNginx nginx;
  unsigned short nginxPort = zolm_bench::LoopbackFreePort();
  if (!nginx.Start(nginxPort)) {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  // The two sides of each comparison run on the same processor, the
  // idlest, and wrk on the others (with three or more to choose from):
  // where the scheduler puts a server beside a wrk thread changes its rate
  // by a third from round to round.
  if (zolm_bench::SplitCpus(g_serverCpu, g_wrkCpus)) {
    SendCall(net, [&] { return zolm_bench::PinToCpu(g_serverCpu) ? 0 : -1; });  // the network thread
    zolm_bench::PinToCpu(g_serverCpu, nginx.Pid());
    printf("servers on processor %d, wrk on %s\n", g_serverCpu, g_wrkCpus.c_str());
  }

  // Interleaved rounds, the order swapped each round; medians over the
  // rounds, the ratios the medians of the rounds' ratios.
  const int kRuns = webOnly ? 0 : serverOnly && argc > 3 ? staticRounds : 4;
  std::vector<double> oursRps, oursP99, theirsRps, theirsP99, channelRpsRatios, channelP99Ratios;
  for (int i = 0; i < kRuns; ++i) {
    CWrkResult a, b;
    if (i % 2 == 0) {
      a = RunWrk(ourPort, seconds, connections);
      b = RunWrk(nginxPort, seconds, connections);
    } else {
      b = RunWrk(nginxPort, seconds, connections);
      a = RunWrk(ourPort, seconds, connections);
    }
    if (!a.ok || !b.ok || b.rps <= 0 || b.p99us <= 0) {
      fprintf(stderr, "a wrk run failed\n");
      return 1;
    }
    oursRps.push_back(a.rps);
    oursP99.push_back(a.p99us);
    theirsRps.push_back(b.rps);
    theirsP99.push_back(b.p99us);
    channelRpsRatios.push_back(a.rps / b.rps);
    channelP99Ratios.push_back(a.p99us / b.p99us);
    printf("round %d: server channel %8.0f, nginx %8.0f requests/s (%.2fx)\n", i + 1, a.rps, b.rps, a.rps / b.rps);
    fflush(stdout);
  }
  printf("server channel: %10.0f requests/s   p99 %8.1f us   (medians of %d)\n", Median(oursRps), Median(oursP99),
         kRuns);
  printf("nginx:          %10.0f requests/s   p99 %8.1f us   (medians of %d)\n", Median(theirsRps),
         Median(theirsP99), kRuns);
  fflush(stdout);
  if (serverOnly) {
    printf("ratio server channel/nginx: requests/s %.2fx, p99 latency %.2fx\n", Median(channelRpsRatios),
           Median(channelP99Ratios));
    fflush(stdout);
    SendCall(net, [&] {
      acceptor->StopListen(0);
      acceptor.Reset();
      return 0;
    });
    return 0;
  }

  // The client side against nginx with a worker per core: wrk -t1 on the
  // client channel's processor.
  CNginx many;
  unsigned short manyPort = zolm_bench::LoopbackFreePort();
  if (!webOnly && !many.Start(manyPort, 1)) {
    fprintf(stderr, "nginx (worker_processes auto) did not start\n");
    return 1;
  }
  const std::string clientCpu = g_serverCpu < 0 ? std::string() : std::to_string(g_serverCpu);
  std::vector<double> clientRps, wrkRps, clientRatios;
  for (int i = 0; i < kRuns; ++i) {
    CClientLoad load;
    double c;
    CWrkResult w;
    if (i % 2 == 0) {
      c = load.Run(net, manyPort, seconds, connections);
      w = RunWrk(manyPort, seconds, connections, 1, "/", clientCpu);
    } else {
      w = RunWrk(manyPort, seconds, connections, 1, "/", clientCpu);
      c = load.Run(net, manyPort, seconds, connections);
    }
    if (c <= 0 || !w.ok || w.rps <= 0) {
      fprintf(stderr, "a client run failed\n");
      return 1;
    }
    clientRps.push_back(c);
    wrkRps.push_back(w.rps);
    clientRatios.push_back(c / w.rps);
  }
  printf("client channel: %10.0f requests/s   (median of %d)\n", Median(clientRps), kRuns);
  printf("wrk -t1:        %10.0f requests/s   (median of %d)\n", Median(wrkRps), kRuns);
  fflush(stdout);

  // A 4 KiB static file through the web server and through nginx.
  char tmpl[] = "/tmp/http_bench_files.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string files = tmpl;
  std::ofstream(files + "/file4k.html") << std::string(4096, 'x');
  zolm::zolmservice::CWebServerConfig webConfig;
  webConfig.m_server_ip = "127.0.0.1";
  webConfig.m_resource_location = files + "/";
  webConfig.m_zolmauth = false;
  std::unique_ptr<zolm::zolmservice::CWebServer> web;
  unsigned short webPort = 0;
  int rv = -1;
  for (int i = 0; i < 20 && rv != 0; ++i) {
    webPort = zolm_bench::LoopbackFreePort();
    webConfig.m_server_port = std::to_string(webPort);
    rv = SendCall(net, [&] {
      web.reset(new zolm::zolmservice::CWebServer(nullptr, webConfig));
      return web->Start(CYMInetAddr("127.0.0.1", webPort), "http");
    });
  }
  CNginx staticNginx;
  unsigned short staticPort = zolm_bench::LoopbackFreePort();
  if (rv != 0 || !staticNginx.Start(staticPort, 0, files)) {
    fprintf(stderr, "the web server or nginx for static files did not start\n");
    return 1;
  }
  zolm_bench::PinToCpu(g_serverCpu, staticNginx.Pid());
  // Interleaved rounds, the order swapped each round; medians over the
  // rounds, the ratios the medians of the rounds' ratios.
  std::vector<double> webRps, nginxRps, webP99, nginxP99, rpsRatios, p99Ratios;
  for (int i = 0; i < staticRounds; ++i) {
    CWrkResult a, b;
    if (i % 2 == 0) {
      a = RunWrk(webPort, seconds, connections, 2, "/file4k.html");
      b = RunWrk(staticPort, seconds, connections, 2, "/file4k.html");
    } else {
      b = RunWrk(staticPort, seconds, connections, 2, "/file4k.html");
      a = RunWrk(webPort, seconds, connections, 2, "/file4k.html");
    }
    // Connections the server ends after 5 requests may be reset under
    // wrk; that is reported above, the figures stand.
    if (a.rps <= 0 || b.rps <= 0 || a.p99us <= 0 || b.p99us <= 0) {
      fprintf(stderr, "a static-file wrk run failed\n");
      return 1;
    }
    printf("4K round %d: web server %8.0f requests/s p99 %8.1f us, nginx %8.0f requests/s p99 %8.1f us\n", i + 1,
           a.rps, a.p99us, b.rps, b.p99us);
    fflush(stdout);
    webRps.push_back(a.rps);
    nginxRps.push_back(b.rps);
    webP99.push_back(a.p99us);
    nginxP99.push_back(b.p99us);
    rpsRatios.push_back(a.rps / b.rps);
    p99Ratios.push_back(a.p99us / b.p99us);
  }
  printf("web server 4K:  %10.0f requests/s   p99 %8.1f us   (medians of %d)\n", Median(webRps), Median(webP99),
         staticRounds);
  printf("nginx 4K:       %10.0f requests/s   p99 %8.1f us   (medians of %d)\n", Median(nginxRps), Median(nginxP99),
         staticRounds);
  if (webOnly) {
    printf("ratio web server/nginx 4K file: requests/s %.2fx, p99 latency %.2fx\n", Median(rpsRatios),
           Median(p99Ratios));
  } else {
    printf("ratio server channel/nginx: requests/s %.2fx, p99 latency %.2fx; client channel/wrk -t1: requests/s "
           "%.2fx; web server/nginx 4K file: requests/s %.2fx, p99 latency %.2fx\n",
           Median(channelRpsRatios), Median(channelP99Ratios), Median(clientRatios), Median(rpsRatios),
           Median(p99Ratios));
  }
  fflush(stdout);
  SendCall(net, [&] {
    web.reset();
    return 0;
  });
  std::string rm = "rm -rf '" + files + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", files.c_str());
  SendCall(net, [&] {
    acceptor->StopListen(0);
    acceptor.Reset();
    return 0;
  });
  return 0;
}
