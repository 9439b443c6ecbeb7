// REST round trips per second through the real `zolmservice`'s web server
// to an attached process and back, beside a direct responder on the HTTP
// server channel that writes the same answer, both driven by wrk (64
// connections) over loopback in the same run, in interleaved rounds (6 of
// 5 s each unless told); medians are reported.
//
// The REST road, as a user's REST API is served: the service (started on a
// fresh root, its web server on a free port with login off and a
// keep-alive maximum above what wrk reaches) matches /rest/items/7 against
// the pattern the process registered and sends message 129 over the
// process's fast IPC link; the process (this benchmark's main thread, its
// manager attached and its loop run as an application's are) hands it to
// its web server library, whose API sink answers; the library's 144 goes
// back over the link and the service writes it on the waiting connection. The direct
// responder runs on this process's network thread.
//
// Usage: rest_bench [seconds per run] [wrk connections] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../platform/manager/test/manager_link.h"
#include "ZOLMUtils.h"
#include "bench_support.h"
#include "hwire/hwire.h"
#include "libwebserver/WebServerLib.h"
#include "http_responder.h"
#include "network_support.h"
#include "service_process.h"
#include "service_root.h"

using namespace hwire;
using namespace manager_link;

namespace {

const char kAnswer[] = "{\n   \"id\" : \"7\",\n   \"name\" : \"item\"\n}\n";


// The application's API.
class CItemsApi : public zolm::IWebServerLibSink {
 public:
  int OnWebSocketData(const CYMString&, uint32_t, CYMString&) override { return 1; }
  int OnAPIRequest(const CYMString&, uint32_t, const CYMString&, const CYMString&, std::vector<CYMString>& path,
                   zolm::CWebServerParams&, CYMString& response) override {
    response = path.empty() ? CYMString() : CYMString(kAnswer);
    return 0;
  }
};

struct CWrkResult {
  double rps = 0;
  bool ok = false;
};

using zolm_bench::Median;

CWrkResult RunWrk(unsigned short port, int seconds, int connections, const std::string& path) {
  const zolm_bench::CWrkFigures f = zolm_bench::RunWrkCommand("wrk -t2 -c" + std::to_string(connections) + " -d" +
                                                                  std::to_string(seconds) + "s http://127.0.0.1:" +
                                                                  std::to_string(port) + path + " 2>&1",
                                                              port);
  CWrkResult r;
  r.rps = f.rps;
  r.ok = r.rps > 0 && !f.non2xx && !f.socketErrors;
  return r;
}

// The service's root: the web server on `webPort` with login off, its REST
// prefix /rest/, keep-alive without a low maximum; no startup
// applications. The "ipc" server's path goes to `ipc`.
bool LayOutServiceRoot(const std::string& root, unsigned short webPort, CYMIPCAddr& ipc) {
  if (!zolm_bench::LayOutProcessRoot(ZOLM_LAYOUT_SCRIPT, ZOLMSERVICE_PROGRAM, root, ipc)) return false;
  return zolm_bench::ReplaceInFile(root + "/conf/zolmservice.cfg",
                                   {{"server_port = 0", "server_port = " + std::to_string(webPort)},
                                    {"api_url = /zolm/v1/", "api_url = /rest/"},
                                    {"m_keepalive_max = 5", "m_keepalive_max = 1000000000"},
                                    {"zolmauth = true", "zolmauth = false"}});
}

CYMThread* g_Main = nullptr;

// Runs the main thread's loop (the process's) until `done` holds or
// `limit` has passed; false then (for the registration).
template <class F>
bool Pump(F&& done, std::chrono::seconds limit) {
  return zolm_bench::PumpMain(g_Main, done, limit);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 64;
  int rounds = argc > 3 ? atoi(argv[3]) : 6;
  if (seconds <= 0) seconds = 5;
  if (connections <= 0) connections = 64;
  if (rounds <= 0) rounds = 6;
  if (system("wrk --version > /dev/null 2>&1") > 256) {
    fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  char tmpl[] = "/tmp/zrest.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const unsigned short webPort = zolm_bench::LoopbackFreePort();
  CYMIPCAddr serviceIpc;
  if (webPort == 0 || !LayOutServiceRoot(root, webPort, serviceIpc)) {
    fprintf(stderr, "cannot lay out the service root %s\n", root.c_str());
    return 1;
  }
  setenv("ZOLM_ROOT", root.c_str(), 1);
  // The manager prints a line per construction and registration: the
  // report goes to the standard output as it was.
  FILE* report = fdopen(dup(1), "w");
  if (!report) return 1;
  zolm_bench::CQuietStdout quiet;
  const std::string serviceLog = root + "/logs/service.out";
  const pid_t service = zolm_bench::StartServiceProcess(ZOLMSERVICE_PROGRAM, root, serviceLog);
  if (service < 0) {
    fprintf(stderr, "zolmservice did not deploy its application servers, see %s\n", serviceLog.c_str());
    return 1;
  }
  CYMThread* net = zolm_bench::StartNetworkThread();
  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  if (!net || !g_Main) {
    zolm_bench::StopServiceProcess(service);
    return 1;
  }
  zolm::utils::ZOLMLibInit();
  int rc = 1;
  {
    // The direct responder: every request gets the API's answer as JSON.
    zolm_bench::CFixedResponder responder(
        kAnswer, {{"Server", "1.0.0"}, {"Content-Type", "application/json"}, {"Connection", "keep-alive"}});
    CYMAutoPtr<CYMChannelHttpServerAcceptor> acceptor;
    const unsigned short directPort = zolm_bench::ListenOnFreeLoopbackPort(net, acceptor, &responder);

    // The attached process and its API.
    COwner<zolm::utils::CZOLMIPCStreamBase> owner;
    CRecordingSink sink;
    CItemsApi api;
    owner.Manager()->Init_ipc(&sink, 300, serviceIpc);
    if (directPort == 0 || !Pump([&] { return sink.m_runs == 1; }, std::chrono::seconds(10)) ||
        sink.m_process->GetWebServer()->RegisterAPI(&api, "/rest/items/{id}") != CYM_OK) {
      fprintf(stderr, "the process did not register, see %s\n", serviceLog.c_str());
    } else {
      rc = 0;
    }
    // wrk runs from a driver thread; the process's loop runs on the main
    // thread as an application runs it, until the driver is done.
    std::vector<double> restRps, directRps, ratios;
    const std::string path = "/rest/items/7";
    if (rc == 0) {
      std::thread driver([&] {
        // The registration (127) is on its way: wait until the API answers.
        CWrkResult probe;
        for (int i = 0; i < 100 && !probe.ok; ++i) probe = RunWrk(webPort, 1, 2, path);
        if (!probe.ok) {
          fprintf(stderr, "the REST API did not answer, see %s\n", serviceLog.c_str());
          rc = 1;
        }
        // Interleaved rounds, the order swapped each round, so that load
        // from elsewhere and its drift fall on both sides alike; the figures
        // are the medians over the rounds, the ratio the median of the
        // rounds' ratios.
        for (int i = 0; rc == 0 && i < rounds; ++i) {
          CWrkResult a, b;
          if (i % 2 == 0) {
            a = RunWrk(webPort, seconds, connections, path);
            b = RunWrk(directPort, seconds, connections, path);
          } else {
            b = RunWrk(directPort, seconds, connections, path);
            a = RunWrk(webPort, seconds, connections, path);
          }
          if (!a.ok || !b.ok) {
            fprintf(stderr, "a wrk run failed\n");
            rc = 1;
            break;
          }
          fprintf(report, "round %d: REST %8.0f requests/s, direct %8.0f requests/s, ratio %.2f\n", i + 1, a.rps,
                  b.rps, a.rps / b.rps);
          fflush(report);
          restRps.push_back(a.rps);
          directRps.push_back(b.rps);
          ratios.push_back(a.rps / b.rps);
        }
        g_Main->Stop();
      });
      g_Main->RunEventLoop();
      driver.join();
    }
    if (rc == 0) {
      fprintf(report, "REST through the service and an attached process: %10.0f requests/s (median of %d)\n",
                   Median(restRps), rounds);
      fprintf(report, "direct responder on the server channel:           %10.0f requests/s (median of %d)\n",
                   Median(directRps), rounds);
      fprintf(report, "rounds' ratios from %.2f to %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
                   *std::max_element(ratios.begin(), ratios.end()));
      fprintf(report, "ratio REST/direct: requests/s %.2fx\n", Median(ratios));
    }
    moxbase::SendCall(net, [&] {
      if (acceptor) acceptor->StopListen(0);
      acceptor.Reset();
      return 0;
    });
  }
  zolm_bench::StopServiceProcess(service);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Threads and singletons go with the process.
  fflush(report);
  _exit(rc);
}
