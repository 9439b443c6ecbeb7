// TLS over virtual TCP and TLS over the framework's TCP beside bare OpenSSL
// over blocking sockets, in the same run and against the same bare OpenSSL
// server thread: bulk throughput with 16 KiB writes, and handshakes per
// second (a fresh TCP connection and full handshake each, then close). The
// client under test is either a bare OpenSSL client on the main thread or
// one of our TLS connectors on the network thread. Then HTTPS: a 4 KiB
// static file through the web server's HTTPS listener beside nginx with TLS
// (same certificate, one worker, the web server's keep-alive rule of 5
// requests a connection), both driven by wrk over https with the same
// threads and connections. Handshakes of both connectors run in alternating
// pinned rounds beside bare OpenSSL that ends each session with a
// close_notify as they do (see HandshakeRounds); the framework-TCP bulk
// ratio is the median of 10 interleaved rounds. The last line printed gives
// the ratios.
// Usage: tls_bench [rx [pin] | rxhs] (rx: only the framework-TCP bulk
// comparison, pin: its server and clients on two fixed processors; rxhs:
// only the framework-TCP handshake rounds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SSLRXInterface.h"
#include "SSLVTCPAcceptorConnector.h"
#include "bench_support.h"
#include "network_support.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"
#include "zolmservice/management/WebServer.h"
#include "zolmservice/management/WebServerConfig.h"

using namespace sslvtcp;

namespace {

typedef std::chrono::steady_clock Clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr size_t kChunk = 16384;
char g_payload[kChunk];
std::string g_cert, g_key;

// The processor the bare server's thread runs on, when pinned (-1: any).
std::atomic<int> g_serverCpu{-1};

// Pins the calling thread to `cpu`; nothing for -1.
void PinSelf(int cpu) { zolm_bench::PinToCpu(cpu); }

// Pins the calling thread to `cpu` (-1: every processor it had at first,
// `all`); false when the system refuses.
bool PinThisThread(int cpu, const cpu_set_t& all) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else {
    set = all;
  }
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// The bare OpenSSL server: a thread with blocking sockets. In bulk mode it
// reads `total` bytes from one connection; otherwise it handshakes with
// `count` connections one after the other.
class CBareServer {
 public:
  CBareServer() {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(m_ctx, g_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(m_ctx, g_key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(m_ctx, 0);
    m_listen = zolm_bench::LoopbackTcpListen(m_port, 128);
  }
  ~CBareServer() {
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    SSL_CTX_free(m_ctx);
  }
  unsigned short Port() const { return m_port; }
  void StartBulk(size_t total) {
    m_thread = std::thread([this, total] {
      PinSelf(g_serverCpu);
      int s = accept(m_listen, nullptr, nullptr);
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buf(65536);
        size_t got = 0;
        while (got < total) {
          int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      }
      m_end = Clock::now();
      SSL_free(ssl);
      close(s);
      m_done = true;
    });
  }
  void StartHandshakes(int count) {
    m_thread = std::thread([this, count] {
      PinSelf(g_serverCpu);
      for (int i = 0; i < count; ++i) {
        int s = accept(m_listen, nullptr, nullptr);
        if (s < 0) break;
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1) {
          char c;
          SSL_read(ssl, &c, 1);  // the client's close
        }
        SSL_free(ssl);
        close(s);
        ERR_clear_error();
      }
      m_end = Clock::now();
      m_done = true;
    });
  }
  Clock::time_point m_end;
  std::atomic<bool> m_done{false};

 private:
  SSL_CTX* m_ctx;
  int m_listen;
  unsigned short m_port = 0;
  std::thread m_thread;
};

// ---------------------------------------------------------- bare client

SSL_CTX* BareClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

double BareThroughput(size_t total) {
  CBareServer server;
  server.StartBulk(total);
  SSL_CTX* ctx = BareClientContext();
  int fd = zolm_bench::LoopbackTcpConnect(server.Port());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_connect(ssl);
  Clock::time_point start = Clock::now();
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (SSL_write(ssl, g_payload, static_cast<int>(kChunk)) <= 0) break;
  }
  WaitFor(server.m_done);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return total / Seconds(start, server.m_end);
}

// ---------------------------------------------------- our TLS transport

// A connector and its session on the network thread.
// What both connector clients share: the counters of a run, and what a new
// session does (in a handshake round it is closed and the next connect
// starts; in a bulk run it is opened and written until the total is sent).
template <class Client, class Connector, class Transport>
class CClientRun {
 public:
  void Connected(bool ok, Transport* t) {
    if (!ok) {
      m_failed = true;
      m_done = true;
      return;
    }
    Client* self = static_cast<Client*>(this);
    if (m_handshakes) {
      t->Disconnect(0);
      if (++m_count == m_handshakes) {
        m_done = true;
      } else {
        self->Start();
      }
      return;
    }
    m_session = t;
    t->OpenWithSink(self);
    m_start = Clock::now();
    self->Pump();
  }

  void Drop() {
    if (m_session) m_session->Disconnect(0);
    m_session.Reset();
    m_connector.Reset();
  }

  CYMAutoPtr<Connector> m_connector;
  CYMAutoPtr<Transport> m_session;
  CYMMessageBlock m_block{kChunk, g_payload, CYMMessageBlock::DONT_DELETE, kChunk};
  size_t m_total = 0, m_sent = 0;
  int m_handshakes = 0, m_count = 0;
  Clock::time_point m_start;
  std::atomic<bool> m_done{false}, m_failed{false};
};

class COurClient : public sslkit::IYMSSLConnectionSink,
                   public sslkit::IYMSSLTransportSink,
                   public CClientRun<COurClient, IYMSSLVTCPConnector, sslkit::IYMSSLTransport> {
 public:
  explicit COurClient(unsigned short port) : m_peer("127.0.0.1", port) {}
  void Start() {
    if (!m_connector) {
      IYMSSLVTCPManager::Instance()->CreateSSLVTCPConnector(m_connector);
      m_connector->PrivateKey(g_key.c_str());
      m_connector->Certificate(g_cert.c_str());
    }
    if (m_connector->StartConnect(this, m_peer) != 0) m_failed = true;
  }
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* t) override { Connected(result == 0, t); }
  // Writes until the session pushes back; goes on at OnSSLDataSend.
  void Pump() {
    while (m_sent < m_total) {
      int rv = m_session->SendSSLData(m_block);
      if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) return;
      if (rv != 0) {
        m_failed = true;
        return;
      }
      m_sent += kChunk;
      m_block.RewindChained();
    }
  }
  void OnSSLDataReceive(CYMMessageBlock&, sslkit::IYMSSLTransport*) override {}
  void OnSSLDisconnect(long, sslkit::IYMSSLTransport*) override {}
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override { Pump(); }

  CYMInetAddr m_peer;
};

// ------------------------------------ TLS over the framework's TCP (sslrx)

class CRxClient : public tlayer::IYMAcceptorConnectorSink,
                  public tlayer::IYMTransportSink,
                  public CClientRun<CRxClient, tlayer::IYMConnector, tlayer::IYMTransport> {
 public:
  explicit CRxClient(unsigned short port) : m_peer("127.0.0.1", port) {}
  void Start() {
    if (!m_connector) sslrx::ISSLConnection::Instance()->CreateTCPClient(m_connector);
    if (!m_connector || m_connector->AsycConnect(this, m_peer) != 0) m_failed = true;
  }
  void OnConnectIndication(long result, tlayer::IYMTransport* t, tlayer::IYMAcceptorConnectorId*) override {
    Connected(result == 0 && t, t);
  }
  void Pump() {
    while (m_sent < m_total) {
      int rv = m_session->SendData(m_block);
      if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) {
        if (m_block.GetChainedLength() == 0) {
          m_sent += kChunk;
          m_block.RewindChained();
        }
        return;
      }
      if (rv != 0) {
        m_failed = true;
        return;
      }
      m_sent += kChunk;
      m_block.RewindChained();
    }
  }
  void OnReceive(CYMMessageBlock&, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override { Pump(); }
  void OnDisconnect(long, tlayer::IYMTransport*) override {}

  CYMInetAddr m_peer;
};

// Bulk throughput of one connector client (`Client` has Start and Drop,
// which closes its session and connector on the network thread).
template <class Client>
double ClientThroughput(CYMThread* net, size_t total) {
  CBareServer server;
  server.StartBulk(total);
  Client client(server.Port());
  client.m_total = total;
  moxbase::SendCall(net, [&] {
    client.Start();
    return 0;
  });
  WaitFor(server.m_done);
  double rate = client.m_failed ? 0 : total / Seconds(client.m_start, server.m_end);
  moxbase::SendCall(net, [&] {
    client.Drop();
    return 0;
  });
  return rate;
}

// The allowed CPU that was idlest over a fifth of a second (-1 when none
// could be read).
int IdlestCpu(const cpu_set_t& allowed) {
  const std::vector<int> cpus = zolm_bench::IdlestCpus(allowed);
  return cpus.empty() ? -1 : cpus.front();
}

// Handshakes of a connector client (virtual TCP or the framework's TCP)
// beside bare OpenSSL, in short alternating rounds (the order swapped every round) with the server and the client
// (the main thread for bare OpenSSL, the network thread for ours) on one
// CPU, the idlest at the start: each round then measures the work of a
// handshake on both ends, and load from elsewhere falls on both alike. Both
// clients keep their context across rounds and end each session with a
// close_notify. The rates over all rounds go to `bare` and `ours`; the
// median of the rounds' ratios is returned.
// One round of `count` bare OpenSSL handshakes that end as the connector's
// sessions do: with a close_notify before the socket closes.
double BareRound(SSL_CTX* ctx, int count) {
  CBareServer server;
  server.StartHandshakes(count);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = zolm_bench::LoopbackTcpConnect(server.Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  WaitFor(server.m_done);
  return count / Seconds(start, server.m_end);
}

// One round of `count` handshakes of a connector client that lives across
// rounds (its context, key and certificate are loaded once, as a
// long-lived client's are).
template <class Client>
double OurRound(CYMThread* net, Client& client, int count) {
  CBareServer server;
  server.StartHandshakes(count);
  client.m_peer = CYMInetAddr("127.0.0.1", server.Port());
  client.m_handshakes = count;
  client.m_count = 0;
  client.m_done = false;
  client.m_failed = false;
  const Clock::time_point start = Clock::now();
  moxbase::SendCall(net, [&] {
    client.Start();
    return 0;
  });
  WaitFor(client.m_done);
  WaitFor(server.m_done);
  return client.m_failed ? 0 : count / Seconds(start, server.m_end);
}

template <class Client>
double HandshakeRounds(const char* name, CYMThread* net, int rounds, int count, double& bare, double& ours) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  const int clientCpu = IdlestCpu(allowed);
  g_serverCpu = clientCpu;
  // The main thread is the bare client; while ours run it only waits, and
  // keeps off their CPU.
  cpu_set_t waiter = allowed;
  if (clientCpu >= 0 && CPU_COUNT(&allowed) > 1) CPU_CLR(clientCpu, &waiter);
  moxbase::SendCall(net, [clientCpu] {
    PinSelf(clientCpu);
    return 0;
  });
  Client client(0);
  const auto runOurs = [&] { return OurRound(net, client, count); };
  // Untimed first rounds: each side's context is set up before the rounds
  // that count.
  SSL_CTX* bareCtx = BareClientContext();
  runOurs();
  BareRound(bareCtx, count);
  std::vector<double> ratios;
  double bareSeconds = 0, ourSeconds = 0;
  int bareCount = 0, ourCount = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto runBare = [&] {
      PinSelf(clientCpu);
      const double rate = BareRound(bareCtx, count);
      pthread_setaffinity_np(pthread_self(), sizeof(waiter), &waiter);
      return rate;
    };
    double b = 0, o = 0;
    if (i % 2 == 0) {
      b = runBare();
      o = runOurs();
    } else {
      o = runOurs();
      b = runBare();
    }
    if (b <= 0 || o <= 0) continue;
    bareSeconds += count / b;
    bareCount += count;
    ourSeconds += count / o;
    ourCount += count;
    ratios.push_back(o / b);
  }
  moxbase::SendCall(net, [&] {
    client.m_connector.Reset();
    return 0;
  });
  SSL_CTX_free(bareCtx);
  // Unpinned again for the cases that follow.
  g_serverCpu = -1;
  pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
  moxbase::SendCall(net, [&allowed] {
    pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
    return 0;
  });
  bare = bareSeconds > 0 ? bareCount / bareSeconds : 0;
  ours = ourSeconds > 0 ? ourCount / ourSeconds : 0;
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  printf("tls handshakes, %zu rounds of %d, both ends on CPU %d, main thread waiting off it"
         "%s, %s/bare openssl: "
         "lowest %.2f, quartiles %.2f %.2f %.2f, highest %.2f\n",
         n, count, clientCpu, CPU_COUNT(&waiter) < CPU_COUNT(&allowed) ? "" : " (could not)", name, ratios[0],
         ratios[n / 4], ratios[n / 2],
         ratios[(3 * n) / 4], ratios[n - 1]);
  return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// ------------------------------------------------------------------ HTTPS

// Requests per second of wrk over https; 0 when the run failed.
double RunWrk(unsigned short port, int seconds, int connections, const std::string& path) {
  const zolm_bench::CWrkFigures f = zolm_bench::RunWrkCommand("wrk -t2 -c" + std::to_string(connections) + " -d" +
                                                                  std::to_string(seconds) + "s https://127.0.0.1:" +
                                                                  std::to_string(port) + path + " 2>&1",
                                                              port, false);
  return !f.non2xx && f.rps > 0 ? f.rps : 0;
}

// nginx with TLS, one worker, static files from `root`, 5 requests a
// connection.
class CTlsNginx {
 public:
  bool Start(unsigned short port, const std::string& root) {
    char tmpl[] = "/tmp/tls_bench_nginx.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    m_dir = tmpl;
    std::ofstream conf(m_dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << m_dir << "/error.log warn;\npid " << m_dir << "/nginx.pid;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  server_tokens off;\n  default_type text/plain;\n"
         << "  keepalive_requests 5;\n  keepalive_timeout 65;\n"
         << "  client_body_temp_path " << m_dir << "/body;\n  proxy_temp_path " << m_dir << "/proxy;\n"
         << "  fastcgi_temp_path " << m_dir << "/fastcgi;\n  uwsgi_temp_path " << m_dir << "/uwsgi;\n"
         << "  scgi_temp_path " << m_dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
         << "    ssl_certificate " << g_cert << ";\n    ssl_certificate_key " << g_key << ";\n"
         << "    ssl_session_cache off;\n    ssl_session_tickets off;\n"
         << "    root " << root << ";\n    location / { }\n  }\n}\n";
    conf.close();
    return zolm_bench::StartNginx(m_dir, port, m_pid);
  }
  ~CTlsNginx() {
    if (m_pid > 0) {
      kill(m_pid, SIGQUIT);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) (void)!std::system(("rm -rf '" + m_dir + "'").c_str());
  }

 private:
  pid_t m_pid = -1;
  std::string m_dir;
};

// The web server over HTTPS beside nginx with TLS: {ours, nginx} requests/s.
std::pair<double, double> HttpsRequests(CYMThread* net, const std::string& dir, int runs) {
  const std::string files = dir + "/files";
  (void)!std::system(("mkdir -p " + files).c_str());
  std::ofstream(files + "/file4k.html") << std::string(4096, 'x');
  zolm::zolmservice::CWebServerConfig config;
  config.m_server_ip = "127.0.0.1";
  config.m_resource_location = files + "/";
  config.m_zolmauth = false;
  config.m_http_type = "https";
  config.m_ssl_certificate = g_cert;
  config.m_ssl_certificate_key = g_key;
  std::unique_ptr<zolm::zolmservice::CWebServer> web;
  unsigned short webPort = 0;
  int rv = -1;
  for (int i = 0; i < 20 && rv != 0; ++i) {
    webPort = zolm_bench::LoopbackFreePort();
    config.m_server_port = std::to_string(webPort);
    rv = moxbase::SendCall(net, [&] {
      web.reset(new zolm::zolmservice::CWebServer(nullptr, config));
      return web->Start(CYMInetAddr("127.0.0.1", webPort), "https");
    });
  }
  CTlsNginx nginx;
  const unsigned short nginxPort = zolm_bench::LoopbackFreePort();
  std::pair<double, double> best{0, 0};
  if (rv == 0 && nginx.Start(nginxPort, files)) {
    for (int i = 0; i < runs; ++i) {
      best.first = std::max(best.first, RunWrk(webPort, 5, 32, "/file4k.html"));
      best.second = std::max(best.second, RunWrk(nginxPort, 5, 32, "/file4k.html"));
    }
  } else {
    fprintf(stderr, "the HTTPS web server or nginx did not start\n");
  }
  moxbase::SendCall(net, [&] {
    web.reset();
    return 0;
  });
  return best;
}

bool MakeCertificate(const std::string& dir) {
  g_key = dir + "/bench.key";
  g_cert = dir + "/bench.pem";
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                              g_key + " -out " + g_cert + " -days 1 -subj /CN=bench >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

// TLS over the framework's TCP beside bare OpenSSL: `rounds` interleaved
// rounds (the order swapped each round) of `total` bytes each; the median
// of the rounds' ratios.
double RxBulkRatio(CYMThread* net, int rounds, size_t total, bool pin) {
  // With `pin`, the server on one processor, the client (this thread for
  // bare OpenSSL, the network thread for ours) on another, the same two for
  // both: the last two this process may use. On a machine shared with other
  // work this spreads the rounds more than it steadies them: off unless
  // asked.
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof(all), &all);
  int cpus[2] = {-1, -1};
  for (int c = CPU_SETSIZE - 1, found = 0; c >= 0 && found < 2; --c)
    if (CPU_ISSET(c, &all)) cpus[found++] = c;
  const bool pinned = pin && cpus[1] >= 0 && PinThisThread(cpus[1], all) && moxbase::SendCall(net, [&] {
    return PinThisThread(cpus[1], all) ? 0 : -1;
  }) == 0;
  if (pinned) {
    g_serverCpu = cpus[0];
    printf("sslrx rounds: server on processor %d, clients on processor %d\n", cpus[0], cpus[1]);
  }
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double bare, rx;
    if (i % 2 == 0) {
      bare = BareThroughput(total);
      rx = ClientThroughput<CRxClient>(net, total);
    } else {
      rx = ClientThroughput<CRxClient>(net, total);
      bare = BareThroughput(total);
    }
    ratios.push_back(bare > 0 ? rx / bare : 0);
    printf("sslrx round %d: bare openssl %8.1f MB/s   sslrx %8.1f MB/s   ratio %.2f\n", i + 1, bare / 1e6, rx / 1e6,
           ratios.back());
    fflush(stdout);
  }
  if (pinned) {
    g_serverCpu = -1;
    PinThisThread(-1, all);
    moxbase::SendCall(net, [&] { return PinThisThread(-1, all) ? 0 : -1; });
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  return n == 0 ? 0 : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tlsbench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir || !MakeCertificate(dir)) {
    fprintf(stderr, "cannot make the test certificate\n");
    return 1;
  }
  CYMThread* net = zolm_bench::StartNetworkThread();
  if (!net) return 1;
  for (size_t i = 0; i < sizeof(g_payload); ++i) g_payload[i] = static_cast<char>(i * 31);

  // Best of several alternating runs each, so both see the same machine.
  const int kRuns = 4;
  const size_t kTotal = 512u << 20;
  const int kHsRounds = 40, kHsCount = 60;
  const int kRxRounds = 10;
  const size_t kRxTotal = 256u << 20;
  // The framework connector sends a client certificate when it has one.
  sslrx::ISSLConnection::Instance()->Certificate(g_cert);
  sslrx::ISSLConnection::Instance()->PrivateKey(g_key);
  double bareTput = 0, ourTput = 0, rxTput = 0, ourHs = 0, rxHs = 0;
  if (argc > 1 && strcmp(argv[1], "rx") == 0) {
    // Only the framework-TCP bulk comparison.
    const bool pin = argc > 2 && strcmp(argv[2], "pin") == 0;
    printf("ratio sslrx/bare openssl: throughput 16 KiB %.2fx\n", RxBulkRatio(net, kRxRounds, kRxTotal, pin));
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "rxhs") == 0) {
    // Only the framework-TCP handshake comparison.
    double bare = 0;
    printf("ratio sslrx/bare openssl: handshakes %.2fx\n",
           HandshakeRounds<CRxClient>("sslrx", net, kHsRounds, kHsCount, bare, rxHs));
    return 0;
  }
  for (int i = 0; i < kRuns; ++i) {
    bareTput = std::max(bareTput, BareThroughput(kTotal));
    ourTput = std::max(ourTput, ClientThroughput<COurClient>(net, kTotal));
  }
  rxTput = bareTput * RxBulkRatio(net, kRxRounds, kRxTotal, false);
  printf("tls throughput, 16 KiB writes: bare openssl %8.1f MB/s   sslvtcp %8.1f MB/s   ratio %.2fx\n",
         bareTput / 1e6, ourTput / 1e6, ourTput / bareTput);
  printf("tls throughput, 16 KiB writes: sslrx/bare openssl, median of %d interleaved rounds: ratio %.2fx\n",
         kRxRounds, rxTput / bareTput);
  double vtcpBareHs = 0, rxBareHs = 0;
  const double ourHsRatio = HandshakeRounds<COurClient>("sslvtcp", net, kHsRounds, kHsCount, vtcpBareHs, ourHs);
  const double rxHsRatio = HandshakeRounds<CRxClient>("sslrx", net, kHsRounds, kHsCount, rxBareHs, rxHs);
  printf("tls handshakes per second:     bare openssl %8.0f /s     sslvtcp %8.0f /s     ratio %.2fx (median of rounds)\n",
         vtcpBareHs, ourHs, ourHsRatio);
  printf("tls handshakes per second:     bare openssl %8.0f /s     sslrx   %8.0f /s     ratio %.2fx (median of rounds)\n",
         rxBareHs, rxHs, rxHsRatio);
  fflush(stdout);
  const std::pair<double, double> https = HttpsRequests(net, dir, 2);
  printf("https 4K file, wrk -t2 -c32:   nginx %10.0f /s     web server %10.0f /s   ratio %.2fx\n", https.second,
         https.first, https.second > 0 ? https.first / https.second : 0);
  printf("ratio sslvtcp/bare openssl: throughput 16 KiB %.2fx; handshakes %.2fx; "
         "sslrx/bare openssl: throughput 16 KiB %.2fx; handshakes %.2fx; https web server/nginx %.2fx\n",
         ourTput / bareTput, ourHsRatio, rxTput / bareTput, rxHsRatio,
         https.second > 0 ? https.first / https.second : 0);
  fflush(stdout);
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)!std::system(cleanup.c_str());
  return 0;
}
