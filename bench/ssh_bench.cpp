// The command line over SSH beside its baselines, on one service program:
//  - round trips: "commit" answered with "!Success" and the prompt, through
//    the SSH command line and through the telnet command line itself;
//  - show output: 1 MiB of lines that an attached process prints
//    ("bigshow"), read through the SSH command line and through OpenSSH's
//    sshd (started here on a free port with its own configuration, host key
//    and authorized key) whose ForceCommand is socat to the same telnet
//    command line.
// The telnet command line serves one session at a time, so each round runs
// its sessions one after the other; only the commands are timed, not the
// logins. The last line printed is the ratio of SSH to OpenSSH for the show
// output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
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

// Trips per session in a round; with 3 rounds each way in is timed over 300 trips.
constexpr int kRoundTrips = 100;
using zolm_bench::kShowLineLength;
using zolm_bench::kShowLines;
using zolm_bench::kShowTotal;

using CText = zolm_bench::CTelnetText;

// A session of the command line: a plain telnet socket or an SSH shell.
class CSession {
 public:
  // Open hands sessions out as pointers to this base, so destroying one has to reach the derived
  // destructor that closes the connection.
  virtual ~CSession() = default;
  virtual bool Send(const std::string& line) = 0;
  // Reads until `text` arrives; false on close or time-out.
  virtual bool WaitFor(const std::string& text, int timeoutMs) = 0;
  CText& Text() { return m_text; }

  // Every way in ends at the same prompts, so this also follows the SSH logins. The user is the
  // one WriteShowRoot adds, and the first step that fails ends the chain.
  bool Login() {
    return WaitFor("Username: ", 20000) && Send("admin") && WaitFor("Password: ", 10000) && Send("secret") &&
           WaitFor("zolm# ", 10000);
  }

 protected:
  CText m_text;
};

class CTelnetSession : public CSession {
 public:
  explicit CTelnetSession(uint16_t port) { m_fd = zolm_bench::LoopbackTcpConnect(port); }
  ~CTelnetSession() override {
    if (m_fd >= 0) close(m_fd);
  }
  bool Send(const std::string& line) override {
    const std::string data = line + "\r\n";
    // A partial send counts as a failure, and a closed peer gives an error instead of SIGPIPE.
    return send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool WaitFor(const std::string& text, int timeoutMs) override {
    return m_text.ReadUntil(m_fd, text, timeoutMs);
  }

 private:
  int m_fd = -1;
};

// A libssh client session with a shell (no terminal), by password or key.
class CSshSession : public CSession {
 public:
  // Each step that fails returns with m_ok still false. Send and WaitFor then refuse, so Login
  // fails and Open gives no session.
  CSshSession(uint16_t port, const std::string& user, const std::string& password, ssh_key key) {
    m_session = ssh_new();
    const unsigned int p = port;
    bool no = false;
    // Must come before ssh_connect: it keeps the SSH configuration files of the machine and user
    // from changing the measured session.
    ssh_options_set(m_session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(m_session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(m_session, SSH_OPTIONS_PORT, &p);
    ssh_options_set(m_session, SSH_OPTIONS_USER, user.c_str());
    if (ssh_connect(m_session) != SSH_OK) return;
    // A key selects public key login; without one the password is used.
    const int auth = key ? ssh_userauth_publickey(m_session, nullptr, key)
                         : ssh_userauth_password(m_session, nullptr, password.c_str());
    if (auth != SSH_AUTH_SUCCESS) return;
    m_channel = ssh_channel_new(m_session);
    if (!m_channel || ssh_channel_open_session(m_channel) != SSH_OK || ssh_channel_request_shell(m_channel) != SSH_OK) {
      return;
    }
    m_ok = true;
  }
  // The channel belongs to the session, so it is closed and freed before the session goes.
  ~CSshSession() override {
    if (m_channel) {
      ssh_channel_close(m_channel);
      ssh_channel_free(m_channel);
    }
    ssh_disconnect(m_session);
    ssh_free(m_session);
  }
  bool Ok() const { return m_ok; }
  bool Send(const std::string& line) override {
    const std::string data = line + "\r\n";
    return m_ok && ssh_channel_write(m_channel, data.data(), data.size()) == static_cast<int>(data.size());
  }
  bool WaitFor(const std::string& text, int timeoutMs) override {
    if (!m_ok) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    // Looks at the text already received first, since an earlier read may have brought the awaited
    // part along.
    while (!m_text.Has(text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int n = ssh_channel_read_timeout(m_channel, buf, sizeof(buf), 0, static_cast<int>(left));
      // Zero bytes without end of file just means that the read timed out, and the deadline check
      // above then ends the loop.
      if (n < 0 || (n == 0 && ssh_channel_is_eof(m_channel))) return false;
      m_text.Add(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  ssh_session m_session = nullptr;
  ssh_channel m_channel = nullptr;
  bool m_ok = false;
};

// ------------------------------------------------------------ rounds

uint16_t g_TelnetPort = 0;
uint16_t g_SshPort = 0;
uint16_t g_SshdPort = 0;
// Made by StartSshd, which authorizes its public half; Open logs in to sshd with it.
ssh_key g_Key = nullptr;

// Ends a session and waits until the command line is free for the next.
void Leave(CSession& session) {
  session.Send("exit");
  session.WaitFor("\x01never", 3000);  // returns at the close
}

// Seconds for `count` round trips of "commit", negative on failure.
double RoundTrips(CSession& session, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Set before each command so that the waits look at this trip's answer and not at the one
    // before.
    session.Text().Mark();
    // Waiting for the prompt as well makes sure that the command line can take the next command.
    if (!session.Send("commit") || !session.WaitFor("!Success", 10000) || !session.WaitFor("zolm# ", 10000)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from sending the command to the prompt after its output, negative on failure.
double Show(CSession& session) {
  session.Text().Mark();
  const auto start = Clock::now();
  if (!session.Send("bigshow") || !session.WaitFor(zolm_bench::LastShowLine(), 60000) || !session.WaitFor("zolm# ", 60000)) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Seeing the last line does not prove that the ones before it came. The text must hold at least
  // 16384 lines of 64 bytes, 1048576 in all; line ends and the prompt only add to that.
  return session.Text().Size() >= kShowLines * kShowLineLength ? seconds : -1;
}

// One session of the command line over the given way in, logged in.
std::unique_ptr<CSession> Open(int way) {
  std::unique_ptr<CSession> s;
  if (way == 0) {
    s.reset(new CTelnetSession(g_TelnetPort));
  } else if (way == 1) {
    s.reset(new CSshSession(g_SshPort, "admin", "secret", nullptr));
  } else {
    // Two logins follow each other here: the key opens sshd's session as root, then Login answers
    // the telnet prompts that come through socat.
    s.reset(new CSshSession(g_SshdPort, "root", "", g_Key));
  }
  // A session that cannot log in is destroyed here, which closes its connection.
  if (!s->Login()) return nullptr;
  return s;
}

// Index 0 is telnet and 1 is SSH. In g_ShowSeconds below, 0 is the SSH command line and 1 is
// OpenSSH. They are globals because main prints them after the benchmarks have run.
double g_RoundSeconds[2] = {0, 0};
size_t g_RoundRounds = 0;
double g_ShowSeconds[2] = {0, 0};
std::vector<double> g_RoundRatios, g_ShowRatios;  // per round: project/baseline rate
size_t g_ShowRounds = 0;

void BM_RoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs way 0 then 1, round 1 runs way 1 then 0.
      const int way = g_RoundRounds % 2 == 0 ? k : 1 - k;  // the first side swapped each round
      std::unique_ptr<CSession> s = Open(way);
      seconds[way] = s ? RoundTrips(*s, kRoundTrips) : -1;
      // Has to finish before the next Open, because both ways in end at a command line that serves
      // one session at a time.
      if (s) Leave(*s);
    }
    // A round counts only when both sides succeeded, so the sums and the ratios cover the same
    // rounds.
    if (seconds[0] < 0 || seconds[1] < 0) {
      state.SkipWithError("a round trip failed");
      return;
    }
    g_RoundSeconds[0] += seconds[0];
    g_RoundSeconds[1] += seconds[1];
    // Both sides make the same number of trips, so telnet's time over SSH's is the ratio of SSH's
    // rate to telnet's: 0.5 s against 1.0 s gives 0.5.
    g_RoundRatios.push_back(seconds[0] / seconds[1]);
    ++g_RoundRounds;
    // Reports only the timed commands; logins and the waits in Leave stay out.
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  // Covers all rounds so far: 3 rounds of 100 trips in 1.5 s give 200 per second.
  state.counters["telnet_per_s"] = g_RoundRounds * kRoundTrips / g_RoundSeconds[0];
  state.counters["ssh_per_s"] = g_RoundRounds * kRoundTrips / g_RoundSeconds[1];
}

void BM_Show(benchmark::State& state) {
  for (auto _ : state) {
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
      // Ways 1 and 2 take part here, so even rounds run 1 then 2 and odd rounds 2 then 1; way - 1
      // is the index into seconds.
      const int way = g_ShowRounds % 2 == 0 ? 1 + k : 2 - k;  // the first side swapped each round
      std::unique_ptr<CSession> s = Open(way);
      seconds[way - 1] = s ? Show(*s) : -1;
      if (seconds[way - 1] < 0) {
        fprintf(stderr, "%s: %s, %zu bytes\n", way == 1 ? "SSH command line" : "OpenSSH", s ? "no whole output" : "no session",
                s ? s->Text().Size() : 0);
      }
      if (s) Leave(*s);
    }
    if (seconds[0] < 0 || seconds[1] < 0) {
      state.SkipWithError("the output did not arrive whole");
      return;
    }
    g_ShowSeconds[0] += seconds[0];
    g_ShowSeconds[1] += seconds[1];
    // OpenSSH's time over the SSH command line's, so above 1 means that the SSH command line is
    // faster: 2.0 s against 1.6 s gives 1.25.
    g_ShowRatios.push_back(seconds[1] / seconds[0]);
    ++g_ShowRounds;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  state.counters["ssh_Bps"] = g_ShowRounds * kShowTotal / g_ShowSeconds[0];
  state.counters["openssh_Bps"] = g_ShowRounds * kShowTotal / g_ShowSeconds[1];
}

// OpenSSH's sshd on `port` whose only command is socat to the telnet port.
pid_t StartSshd(const std::string& dir, uint16_t port) {
  // Written to a file for sshd and then freed, while g_Key stays in memory for the client
  // sessions.
  ssh_key host = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host) != SSH_OK ||
      ssh_pki_export_privkey_file(host, nullptr, nullptr, nullptr, (dir + "/host_key").c_str()) != SSH_OK ||
      ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &g_Key) != SSH_OK) {
    return -1;
  }
  ssh_key_free(host);
  // sshd refuses a host key file that others can read.
  chmod((dir + "/host_key").c_str(), 0600);
  char* pub = nullptr;
  ssh_key pubKey = nullptr;
  ssh_pki_export_privkey_to_pubkey(g_Key, &pubKey);
  ssh_pki_export_pubkey_base64(pubKey, &pub);
  // One line in OpenSSH's format: the key type, then the public key in base64.
  zolm_test::WriteFile(dir + "/authorized_keys", std::string("ssh-ed25519 ") + pub + "\n");
  ssh_string_free_char(pub);
  ssh_key_free(pubKey);
  zolm_test::WriteFile(dir + "/sshd_config",
                       "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                           "/host_key\nAuthorizedKeysFile " + dir +
                           "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "PubkeyAuthentication yes\nPermitRootLogin yes\nUsePAM no\nStrictModes no\n"
                           "PidFile none\nForceCommand socat STDIO TCP:127.0.0.1:" +
                           std::to_string(g_TelnetPort) + "\n");
  // sshd needs this directory for privilege separation; when it already exists the call fails
  // without harm.
  mkdir("/run/sshd", 0755);
  const pid_t pid = fork();
  if (pid == 0) {
    const int log = open((dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    // With -D sshd stays in the foreground, so the forked pid is the server that main later kills.
    // With -e it logs to standard error, which goes to sshd.log.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Tries up to 300 times with a pause of 100 ms, so a port that refuses at once is given about 30 s
// to open.
bool Reachable(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    const int fd = zolm_bench::LoopbackTcpConnect(port);
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof(error);
    // A refused connection also makes the socket ready, so only SO_ERROR equal to 0 shows that the
    // connect succeeded.
    const bool up = poll(&p, 1, 1000) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    close(fd);
    if (up) return true;
    usleep(100000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The last argument keeps a value that the caller has already set.
  setenv("ZOLM_TRACE", "off", 0);
  ssh_init();
  zolm_test::TempRoot root;
  const std::string ipcPath = root.path() + "/system/zolm/ipc/0_1";
  if (!zolm_service_test::WriteNodeCertificate(root.path())) return 1;
  // The ports are chosen before anything starts, because the service configuration and sshd's
  // ForceCommand both contain them.
  g_TelnetPort = zolm_test::PickLoopbackPort();
  g_SshPort = zolm_test::PickLoopbackPort();
  g_SshdPort = zolm_test::PickLoopbackPort();
  zolm_service_test::WriteServiceConfig(root.path(), "[CLI]\ntelnetport = " + std::to_string(g_TelnetPort) +
                                                         "\nsship = 127.0.0.1\nsshport = " + std::to_string(g_SshPort) +
                                                         "\nidlesecond = 0\n");
  if (!zolm_bench::WriteShowRoot(root.path(), ipcPath)) return 1;

  pid_t service = -1, process = -1;
  zolm_bench::StartServiceAndShowProcess(ZOLMSERVICE_PROGRAM, ipcPath, service, process);
  const pid_t sshd = StartSshd(root.path(), g_SshdPort);
  auto stop = [&] {
    for (pid_t p : {process, service, sshd}) {
      // A start that failed leaves -1 here, and kill with -1 would signal every process this user
      // may signal.
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  };
  // The command is registered once "help" shows it.
  bool ready = sshd > 0 && Reachable(g_SshPort) && Reachable(g_SshdPort);
  for (int i = 0; ready && i < 100; ++i) {
    // Each try uses a fresh session and leaves it, so the single telnet session is free again for
    // the next try.
    std::unique_ptr<CSession> s = Open(0);
    ready = s && s->Send("help") && s->WaitFor("zolm# ", 10000);
    const bool has = ready && s->Text().Has("a large output");
    if (s) Leave(*s);
    if (has) break;
    usleep(100000);
  }
  if (!ready) {
    fprintf(stderr, "cannot start the service, its process or sshd\n");
    stop();
    return 1;
  }

  // The iteration count is fixed, so the library does not rerun the function to find one and the
  // global sums hold just these rounds.
  benchmark::RegisterBenchmark("commit_round_trips", BM_RoundTrips)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("show_1MiB", BM_Show)->UseManualTime()->Iterations(5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  stop();

  // Without a completed round the result is 0 instead of a division by zero.
  const double telnet = g_RoundRounds ? g_RoundRounds * kRoundTrips / g_RoundSeconds[0] : 0;
  const double sshTrips = g_RoundRounds ? g_RoundRounds * kRoundTrips / g_RoundSeconds[1] : 0;
  const double ours = g_ShowRounds ? g_ShowRounds * kShowTotal / g_ShowSeconds[0] : 0;
  const double openssh = g_ShowRounds ? g_ShowRounds * kShowTotal / g_ShowSeconds[1] : 0;
  printf("\n%-22s %16s\n", "way in", "per second");
  printf("%-22s %16.1f round trips\n", "telnet command line", telnet);
  printf("%-22s %16.1f round trips\n", "SSH command line", sshTrips);
  printf("round trip ratio SSH/telnet (median of the rounds) %.3f\n", zolm_bench::Median(g_RoundRatios));
  printf("%-22s %16.0f bytes\n", "OpenSSH + socat", openssh);
  printf("%-22s %16.0f bytes\n", "SSH command line", ours);
  printf("ratio SSH command line/OpenSSH: show bytes/s (median of the rounds) %.3fx\n", zolm_bench::Median(g_ShowRatios));
  // _exit below does not flush stdio, so the results would be lost without this when the output is
  // a pipe or a file.
  fflush(stdout);
  if (g_ShowRounds == 0) (void)!system(("cat " + root.path() + "/sshd.log >&2").c_str());  // why sshd failed
  std::error_code ec;
  // Comes after the log is printed, since the log lies in this directory. It is removed by hand
  // because _exit skips the destructor of root.
  std::filesystem::remove_all(root.path(), ec);
  _exit(0);
}
