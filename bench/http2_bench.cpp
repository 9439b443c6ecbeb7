// HTTP/2 requests per second: a minimal responder on the HTTP/2 server side
// (TLS over the user-space stack) beside h2o with one thread serving the
// same fixed response, both driven by h2load (-c 16 -m 32) over loopback in
// interleaved rounds of the same length, the first swapped each round. The
// benchmark makes its own certificate and h2o configuration in a temporary
// folder and starts h2o as a child on a free port. Each round also shows
// the CPU time each server and h2load spent per request; the figures are
// the medians of the rounds, the ratio the median of the rounds' ratios.
//
// Both servers run on the same processor, the idlest, and h2load on the
// others (with three or more to choose from): one h2load thread that the
// scheduler puts beside a server's thread takes half of that processor, and
// which side it lands beside changed the ratio from 0.65x to 1.17x between
// runs of one build.
//
// Usage: http2_bench [seconds per run] [rounds]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "UXHttp2Interface.h"
#include "bench_support.h"
#include "uxstack/UXConnectionManager.h"

using namespace uxhttp2;

namespace {

const char kBody[] = "hello from the benchmark\n";

// One answered stream; deleted after its stream closed (on the next pass of
// the reactor, not inside the stream's own callback).
class CAnswer : public IUXHttp2StreamSink {
 public:
  explicit CAnswer(CYMAutoPtr<IUXHttp2Stream>& stream) : m_stream(stream) {}
  void OnHeaders(Http2Headers&) override {
    CYMString method;
    m_stream->GetRequestMethod(method);
    if (method == "GET") Answer();
  }
  void OnDataEndStream() override { Answer(); }
  void Answer() {
    if (m_answered) return;
    m_answered = true;
    Http2Headers headers;
    headers.AddHeader("content-type", "text/plain");
    CYMMessageBlock body(sizeof(kBody) - 1, kBody, 0, sizeof(kBody) - 1);
    m_stream->SendResponse(200, body, headers, true);
  }
  void OnStreamDataChunkRecv(CYMMessageBlock&, IUXHttp2Stream*) override {}
  void OnStreamDisconnect(long, IUXHttp2Stream*) override {
    moxbase::CYMScheduleDeferredCall([](void* self) { delete static_cast<CAnswer*>(self); }, this);
  }

 private:
  CYMAutoPtr<IUXHttp2Stream> m_stream;
  bool m_answered = false;
};

// Keeps each session (its last reference ends it) until it disconnects.
class CResponder : public IUXHttp2AcceptorSink, public IUXHttp2SessionSink {
 public:
  void OnSessionCreation(CYMAutoPtr<IUXHttp2Session>& session) override {
    m_sessions[session.Get()] = session;
    session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override { stream->OpenWithSink(new CAnswer(stream)); }
  void OnSessionDisconnect(IUXHttp2Session* session) override {
    auto it = m_sessions.find(session);
    if (it == m_sessions.end()) return;
    // Released on the next pass, not inside the session's own callback.
    auto* held = new CYMAutoPtr<IUXHttp2Session>(it->second);
    m_sessions.erase(it);
    moxbase::CYMScheduleDeferredCall([](void* p) { delete static_cast<CYMAutoPtr<IUXHttp2Session>*>(p); }, held);
  }
  void Clear() { m_sessions.clear(); }

 private:
  std::map<IUXHttp2Session*, CYMAutoPtr<IUXHttp2Session>> m_sessions;
};

// CPU seconds a process has used so far (user and system), from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  unsigned long utime = 0, stime = 0;
  if (sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds the waited-for children have used so far.
double ChildrenCpuSeconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RunResult {
  double rps = 0;               // 0 when the run failed
  double cpuPerRequest = 0;     // server CPU microseconds per request
  double clientPerRequest = 0;  // h2load's
};

// The processor both servers run on, and the ones h2load runs on ("" for
// any): set when there are three or more to choose from.
int g_serverCpu = -1;
std::string g_clientCpus;

// One h2load run against `port`, with the CPU that `server` used meanwhile.
RunResult RunH2load(unsigned short port, int seconds, pid_t server) {
  std::string cmd = (g_clientCpus.empty() ? std::string() : "taskset -c " + g_clientCpus + " ") +
                    "h2load -c 16 -m 32 -t 1 -D " + std::to_string(seconds) + " https://127.0.0.1:" +
                    std::to_string(port) + "/ 2>&1";
  RunResult result;
  const double cpuBefore = ProcessCpuSeconds(server);
  const double clientBefore = ChildrenCpuSeconds();
  double rps = 0;
  long succeeded = -1;
  if (!zolm_bench::RunH2loadCommand(cmd, port, rps, succeeded)) return result;
  const double cpu = ProcessCpuSeconds(server) - cpuBefore;
  const double client = ChildrenCpuSeconds() - clientBefore;
  result.rps = rps;
  result.cpuPerRequest = cpu * 1e6 / static_cast<double>(succeeded);
  result.clientPerRequest = client * 1e6 / static_cast<double>(succeeded);
  return result;
}

class CH2o {
 public:
  ~CH2o() { Stop(); }
  bool Start(const std::string& dir, unsigned short port) {
    std::ofstream(dir + "/index.txt") << kBody;
    std::ofstream conf(dir + "/h2o.conf");
    conf << "num-threads: 1\nerror-log: " << dir << "/h2o.log\n"
         << "listen:\n  host: 127.0.0.1\n  port: " << port << "\n  ssl:\n    certificate-file: " << dir
         << "/cert.pem\n    key-file: " << dir << "/key.pem\n"
         << "file.index: [ 'index.txt' ]\nfile.mime.addtypes:\n  text/plain: .txt\n"
         << "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " << dir << "\n";
    conf.close();
    m_pid = fork();
    if (m_pid == 0) {
      // Every thread h2o starts stays on the servers' processor.
      zolm_bench::PinToCpu(g_serverCpu);
      freopen("/dev/null", "w", stdout);
      execlp("h2o", "h2o", "-c", (dir + "/h2o.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      if (zolm_bench::LoopbackAccepts(port)) return true;
      usleep(10000);
    }
    return false;
  }
  pid_t Pid() const { return m_pid; }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 5;
  const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 6;
  signal(SIGPIPE, SIG_IGN);
  if (system("h2load --version > /dev/null 2>&1") != 0 || system("h2o --version > /dev/null 2>&1") != 0) {
    fprintf(stderr, "h2load (nghttp2-client) or h2o is not installed\n");
    return 1;
  }
  char tmpl[] = "/tmp/http2_benchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string certCmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                              dir + "/key.pem -out " + dir + "/cert.pem > /dev/null 2>&1";
  if (system(certCmd.c_str()) != 0) {
    fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  // h2o started as root serves as "nobody": it must read the folder and the
  // benchmark's throwaway key.
  chmod(dir.c_str(), 0755);
  chmod((dir + "/key.pem").c_str(), 0644);

  CYMThreadManager::Instance()->Init();
  CYMThread* reactor = uxstacktp::UXConnectionManager::Instance()->GetReactorThread();
  if (!reactor) {
    fprintf(stderr, "the stack's reactor did not start\n");
    return 1;
  }
  if (zolm_bench::SplitCpus(g_serverCpu, g_clientCpus)) {
    moxbase::SendCall(reactor, [&] { return zolm_bench::PinToCpu(g_serverCpu) ? 0 : -1; });
  }
  CResponder responder;
  CYMAutoPtr<IUXHttp2Acceptor> acceptor;
  const unsigned short ourPort = zolm_bench::LoopbackFreePort();
  int rv = moxbase::SendCall(reactor, [&] {
    int r = IUXHttp2::Instance()->CreateHttp2Acceptor(acceptor, dir + "/cert.pem", dir + "/key.pem");
    if (r != CYM_OK) return r;
    return acceptor->StartListen(&responder, CYMInetAddr("127.0.0.1", ourPort));
  });
  if (rv != CYM_OK) {
    fprintf(stderr, "the HTTP/2 server did not listen (%d)\n", rv);
    return 1;
  }
  CH2o h2o;
  const unsigned short h2oPort = zolm_bench::LoopbackFreePort();
  if (!h2o.Start(dir, h2oPort)) {
    fprintf(stderr, "h2o did not start (see %s/h2o.log)\n", dir.c_str());
    return 1;
  }

  printf("HTTP/2 server on port %u, h2o on port %u\n", ourPort, h2oPort);
  if (g_serverCpu >= 0) printf("servers on processor %d, h2load on %s\n", g_serverCpu, g_clientCpus.c_str());
  fflush(stdout);
  std::vector<double> oursRps, theirsRps, ratios;
  for (int round = 0; round < rounds; ++round) {
    RunResult a, b;
    if (round % 2 == 0) {
      a = RunH2load(ourPort, seconds, getpid());
      b = RunH2load(h2oPort, seconds, h2o.Pid());
    } else {
      b = RunH2load(h2oPort, seconds, h2o.Pid());
      a = RunH2load(ourPort, seconds, getpid());
    }
    if (a.rps <= 0 || b.rps <= 0) {
      fprintf(stderr, "an h2load run failed\n");
      return 1;
    }
    printf("round %d: HTTP/2 server %8.0f requests/s (CPU per request %4.1f us, h2load's %4.1f us), "
           "h2o %8.0f requests/s (%4.1f us, h2load's %4.1f us)\n",
           round + 1, a.rps, a.cpuPerRequest, a.clientPerRequest, b.rps, b.cpuPerRequest, b.clientPerRequest);
    fflush(stdout);
    oursRps.push_back(a.rps);
    theirsRps.push_back(b.rps);
    ratios.push_back(a.rps / b.rps);
  }
  printf("HTTP/2 server:  %10.0f requests/s (median of %d)\n", zolm_bench::Median(oursRps), rounds);
  printf("h2o (1 thread): %10.0f requests/s (median of %d)\n", zolm_bench::Median(theirsRps), rounds);
  printf("rounds' ratios from %.2f to %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
  printf("ratio HTTP/2 server/h2o: requests/s %.2fx\n", zolm_bench::Median(ratios));
  fflush(stdout);

  h2o.Stop();
  moxbase::SendCall(reactor, [&] {
    acceptor->StopListen(0);
    acceptor.Reset();
    responder.Clear();
    return 0;
  });
  const std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
