// Bytes per second of a large "show" output through the telnet command line:
//  - service: the service program on a temporary root, a process attached
//    through the process-side manager (in a child process of its own)
//    registers "bigshow", whose handler prints 1 MiB of lines; a telnet
//    client logs in, runs "bigshow" and reads until the prompt after "End";
//  - libcli: the same lines printed one cli_print per line by a minimal
//    server on libcli (a thread of this program), read by the same client.
// Commands per second: "commit" typed in the service's telnet session until
// its prompt is back, beside a bare TCP server (a thread of this program)
// that echoes the same line and answers the same result and prompt, over
// the same client.
// Each iteration runs one round of each (the first side swapped each
// round), so that load from elsewhere on the machine falls on both alike.
// The last line printed gives the service's ratios to both baselines (for
// the commands the median of the rounds' ratios).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libcli.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../platform/manager/OAMManager.h"
#include "../platform/manager/test/manager_link.h"
#include "../zolmservice/test/service_test_support.h"
#include "bench_support.h"
#include "telnet_text.h"
#include "show_process.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using Clock = std::chrono::steady_clock;

using zolm_bench::kShowLineLength;
using zolm_bench::kShowLines;
using zolm_bench::kShowTotal;

// ------------------------------------------------------------ client

// A telnet client that drops the server's option negotiation and reads
// until a text arrives.
class CClient {
 public:
  ~CClient() { Close(); }
  bool Connect(uint16_t port, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      Close();
      m_fd = zolm_bench::LoopbackTcpConnect(port);
      pollfd p{m_fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof(error);
      if (poll(&p, 1, 1000) > 0 && getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
        // connect() is blocking: a refused one shows as an error here.
        sockaddr_in peer{};
        socklen_t plen = sizeof(peer);
        if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return true;
      }
      usleep(50000);
    }
    return false;
  }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_text.Mark();
  }
  bool Send(const std::string& line) {
    const std::string data = line + "\r\n";
    return send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `text` appears after the mark; false on close or time-out.
  bool WaitFor(const std::string& text, int timeoutMs) {
    return m_text.ReadUntil(m_fd, text, timeoutMs);
  }
  void Mark() { m_text.Mark(); }
  const std::string& Text() const { return m_text.Str(); }

 private:
  int m_fd = -1;
  zolm_bench::CTelnetText m_text;
};

// Runs `command` and reads until the last line and then `prompt`: seconds,
// negative on failure.
double ReadShow(CClient& client, const std::string& command, const std::string& prompt) {
  client.Mark();
  const auto start = Clock::now();
  if (!client.Send(command)) return -1;
  if (!client.WaitFor(zolm_bench::LastShowLine(), 60000)) return -1;
  if (!client.WaitFor(prompt, 60000)) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Every line came.
  return client.Text().size() >= kShowLines * (kShowLineLength + 1) ? seconds : -1;
}

// ------------------------------------------------------------ libcli server

int ShowLines(struct cli_def* cli, const char*, char**, int) {
  for (size_t i = 0; i < kShowLines; ++i) cli_print(cli, "%s", zolm_bench::ShowLine(i).c_str());
  return CLI_OK;
}

// A loopback listener whose thread hands each accepted connection to
// `Serve` of `Server` and closes it after.
template <class Server>
class CLoopbackServer {
 public:
  bool Start() {
    m_listen = zolm_bench::LoopbackTcpListen(m_port, 4);
    if (m_listen < 0) return false;
    m_thread = std::thread([this] {
      for (;;) {
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        Server::Serve(fd);
        close(fd);
      }
    });
    return true;
  }
  uint16_t Port() const { return m_port; }

 private:
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

// Serves each connection of its listener with a bare libcli session.
class CLibcliServer : public CLoopbackServer<CLibcliServer> {
 public:
  static void Serve(int fd) {
    struct cli_def* cli = cli_init();
    cli_set_hostname(cli, "bench");
    cli_register_command(cli, nullptr, "bigshow", ShowLines, PRIVILEGE_UNPRIVILEGED, MODE_EXEC, "lines");
    cli_loop(cli, fd);
    cli_done(cli);
  }
};

// Echoes each line it receives with the service's answer to "commit" and
// its prompt, the least a command line can do per command.
class CEchoServer : public CLoopbackServer<CEchoServer> {
 public:
  static void Serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string line;
    char buffer[512];
    const std::string prompt = "zolm# ";
    (void)!write(fd, prompt.data(), prompt.size());
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\r') continue;
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        const std::string answer = line + "\r\n!Success\r\n" + prompt;
        line.clear();
        if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      }
    }
  }
};

// ------------------------------------------------------------ rounds

CLibcliServer g_Libcli;
CClient g_ServiceClient;
uint16_t g_TelnetPort = 0;
double g_Seconds[2] = {0, 0};
size_t g_Rounds = 0;
CEchoServer g_Echo;
constexpr int kCommands = 100;
double g_CommandSeconds[2] = {0, 0};
size_t g_CommandRounds = 0;
std::vector<double> g_CommandRatios;  // per round: the service's rate over the echo's

// Seconds for `count` commits each until the prompt is back, negative on
// failure.
double Commands(CClient& client, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    client.Mark();
    if (!client.Send("commit") || !client.WaitFor("!Success", 10000) || !client.WaitFor("zolm# ", 10000)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ServiceSession() {
  if (!g_ServiceClient.Connect(g_TelnetPort, 30000)) return false;
  if (!g_ServiceClient.WaitFor("Username: ", 10000) || !g_ServiceClient.Send("admin")) return false;
  if (!g_ServiceClient.WaitFor("Password: ", 10000) || !g_ServiceClient.Send("secret")) return false;
  if (!g_ServiceClient.WaitFor("zolm# ", 10000)) return false;
  // The process's command may still be on its way to the session's tree.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    g_ServiceClient.Mark();
    if (!g_ServiceClient.Send("help") || !g_ServiceClient.WaitFor("zolm# ", 10000)) return false;
    if (g_ServiceClient.Text().find("a large output") != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

// Connects `client` to `port` and waits for `prompt`: false with the
// benchmark skipped with `error` when either fails.
bool OpenSession(benchmark::State& state, CClient& client, uint16_t port, const char* prompt, const char* error) {
  if (client.Connect(port, 5000) && client.WaitFor(prompt, 5000)) return true;
  state.SkipWithError(error);
  return false;
}

void BM_Show(benchmark::State& state) {
  CClient libcli;
  if (!OpenSession(state, libcli, g_Libcli.Port(), "bench> ", "no libcli session")) return;
  for (auto _ : state) {
    const double base = ReadShow(libcli, "bigshow", "bench> ");
    const double service = ReadShow(g_ServiceClient, "bigshow", "zolm# ");
    if (base < 0 || service < 0) {
      state.SkipWithError("the output did not arrive whole");
      return;
    }
    g_Seconds[0] += base;
    g_Seconds[1] += service;
    ++g_Rounds;
    state.SetIterationTime(base + service);
  }
  state.counters["libcli_Bps"] = g_Rounds * kShowTotal / g_Seconds[0];
  state.counters["service_Bps"] = g_Rounds * kShowTotal / g_Seconds[1];
}

void BM_Commands(benchmark::State& state) {
  CClient echo;
  if (!OpenSession(state, echo, g_Echo.Port(), "zolm# ", "no echo session")) return;
  for (auto _ : state) {
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
      const int way = (g_CommandRounds % 2 == 0) ? k : 1 - k;  // 0: echo, 1: service
      seconds[way] = Commands(way == 0 ? echo : g_ServiceClient, kCommands);
    }
    if (seconds[0] < 0 || seconds[1] < 0) {
      state.SkipWithError("a command did not come back");
      return;
    }
    g_CommandSeconds[0] += seconds[0];
    g_CommandSeconds[1] += seconds[1];
    g_CommandRatios.push_back(seconds[1] > 0 ? seconds[0] / seconds[1] : 0);
    ++g_CommandRounds;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  zolm_test::TempRoot root;
  const std::string ipcPath = root.path() + "/system/zolm/ipc/0_1";
  if (!zolm_service_test::WriteNodeCertificate(root.path())) return 1;
  g_TelnetPort = zolm_test::PickLoopbackPort();
  zolm_service_test::WriteServiceConfig(root.path(),
                                        "[CLI]\ntelnetport = " + std::to_string(g_TelnetPort) + "\nidlesecond = 0\n");
  if (!zolm_bench::WriteShowRoot(root.path(), ipcPath)) return 1;

  pid_t service = -1, process = -1;
  zolm_bench::StartServiceAndShowProcess(ZOLMSERVICE_PROGRAM, ipcPath, service, process);
  auto stop = [&] {
    kill(process, SIGKILL);
    kill(service, SIGKILL);
    waitpid(process, nullptr, 0);
    waitpid(service, nullptr, 0);
  };
  if (!g_Libcli.Start() || !g_Echo.Start() || !ServiceSession()) {
    fprintf(stderr, "cannot start the service session\n");
    stop();
    return 1;
  }

  benchmark::RegisterBenchmark("show_1MiB", BM_Show)->UseManualTime()->Iterations(5);
  benchmark::RegisterBenchmark("commit_round_trips", BM_Commands)->UseManualTime()->Iterations(8);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  stop();

  const double base = g_Rounds && g_Seconds[0] > 0 ? g_Rounds * kShowTotal / g_Seconds[0] : 0;
  const double ours = g_Rounds && g_Seconds[1] > 0 ? g_Rounds * kShowTotal / g_Seconds[1] : 0;
  printf("\n%-10s %16s\n", "server", "bytes per second");
  printf("%-10s %16.0f\n", "libcli", base);
  printf("%-10s %16.0f\n", "service", ours);
  const double echoRate = g_CommandRounds ? g_CommandRounds * kCommands / g_CommandSeconds[0] : 0;
  const double commandRate = g_CommandRounds ? g_CommandRounds * kCommands / g_CommandSeconds[1] : 0;
  printf("%-10s %16.1f commands\n", "bare echo", echoRate);
  printf("%-10s %16.1f commands\n", "service", commandRate);
  printf("ratio service/baseline: show bytes/s %.3fx (libcli), commands/s %.3fx (bare echo; goal >= 0.5)\n",
         base > 0 ? ours / base : 0.0, zolm_bench::Median(g_CommandRatios));
  fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(root.path(), ec);
  // Threads and singletons go with the process.
  _exit(0);
}
