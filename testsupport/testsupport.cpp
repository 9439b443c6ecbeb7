#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "moxbase/moxbase.h"

extern char** environ;

namespace zolm_test {

namespace fs = std::filesystem;

int RunOn(CYMThread* thread, std::function<int()> fn) { return SendCall(thread, std::move(fn)); }

int PostTo(CYMThread* thread, std::function<int()> fn) { return PostCall(thread, std::move(fn)); }

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  CYMThread* self = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (self) {
      self->RunOnce();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// The ports the tests pick lie below the system's ephemeral range, so that
// no connection of any program takes one as its source port between the
// pick and the bind of the service it is meant for; and each pick holds a
// lock file for the rest of the picking process, so that no other test
// program (of this run or of a second one beside it) picks the same port.
class CPortPicker {
 public:
  static CPortPicker& Instance() {
    static CPortPicker picker;
    return picker;
  }

  // A socket of the given kind bound to a picked loopback port (-1 when
  // none is found), and the port.
  int Bind(bool udp, bool ipv6, unsigned short& port, const char* ip = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    port = 0;
    if (m_low == 0) return BindAt(udp, ipv6, ip, 0, port);
    const unsigned span = m_high - m_low;
    for (unsigned tried = 0; tried < span; ++tried) {
      const unsigned short candidate = static_cast<unsigned short>(m_low + (m_next++ % span));
      const int held = Reserve(candidate);
      if (held < 0) continue;
      const int fd = BindAt(udp, ipv6, ip, candidate, port);
      if (fd >= 0) {
        Keep(held);
        return fd;
      }
      close(held);
    }
    return -1;
  }

 private:
  // How many reservations a process holds at most; the oldest go first
  // (a long program runs its tests one after another).
  static constexpr size_t kHeld = 512;

  CPortPicker() {
    unsigned low = 32768, high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    // Above the ports system services are configured on, below the
    // ephemeral ones; without such room the kernel picks, as before.
    if (low >= 12000) {
      m_low = 10000;
      m_high = std::min(low, 32768u);
    }
    if (mkdir(kLockDir, 0777) != 0 && errno != EEXIST) m_low = m_high = 0;
    chmod(kLockDir, 01777);
    const auto now = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    m_next = static_cast<unsigned>(getpid()) * 7919u + now;
  }

  // The lock file of `port` when this process could take it, else -1.
  static int Reserve(unsigned short port) {
    const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Keep(int fd) {
    m_held.push_back(fd);
    if (m_held.size() > kHeld) {
      close(m_held.front());
      m_held.pop_front();
    }
  }

  // On `ip` (IPv4) when given, else on the loopback address of the kind.
  static int BindAt(bool udp, bool ipv6, const char* ip, unsigned short wanted, unsigned short& port) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss = {};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(wanted);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (ip && inet_pton(AF_INET, ip, &a->sin_addr) != 1) {
        close(fd);
        return -1;
      }
      a->sin_port = htons(wanted);
      len = sizeof(*a);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      close(fd);
      return -1;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
  }

  static constexpr const char* kLockDir = "/tmp/zolm-test-ports";
  std::mutex m_mutex;
  unsigned m_low = 0, m_high = 0;
  unsigned m_next = 0;
  std::deque<int> m_held;
};

}  // namespace

LoopbackPort::LoopbackPort(bool udp, bool ipv6) { m_fd = CPortPicker::Instance().Bind(udp, ipv6, m_port); }

LoopbackPort::~LoopbackPort() { Free(); }

unsigned short LoopbackPort::Free() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  return m_port;
}

int ConnectLoopback(int fd, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

int ConnectFrom(const char* fromIp, uint16_t port) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  // The source port is chosen at connect, for this destination: a bind
  // with port 0 alone takes a port no other loopback socket holds, which a
  // busy suite can run out of. A port still busy for this pair is tried
  // again a bounded number of times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0)
      return fd;
    const int error = errno;
    close(fd);
    errno = error;
    if (error != EADDRINUSE && error != EADDRNOTAVAIL && error != EAGAIN) return -1;
  }
  return -1;
}

unsigned short PickLoopbackPort(bool udp, const char* ip) {
  unsigned short port = 0;
  const int fd = CPortPicker::Instance().Bind(udp, false, port, ip);
  if (fd >= 0) close(fd);
  return port;
}

TempDir::TempDir() {
  // Short paths: local socket paths below the root must fit in 108 bytes.
  char tmpl[] = "/tmp/zt.XXXXXX";
  char* made = mkdtemp(tmpl);
  m_path = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (m_path != "/tmp") fs::remove_all(m_path, ec);
}

TempRoot::TempRoot() {
  if (const char* before = getenv("ZOLM_ROOT")) {
    m_hadRoot = true;
    m_savedRoot = before;
  }
  for (const char* sub : {"bin", "conf", "logs", "libs", "lib", "system", "moxlang", "mldylibs", "xmlpylib",
                          "bootstrap", "resources"}) {
    fs::create_directories(fs::path(path()) / sub);
  }
  setenv("ZOLM_ROOT", path().c_str(), 1);
}

TempRoot::~TempRoot() {
  if (m_hadRoot) {
    setenv("ZOLM_ROOT", m_savedRoot.c_str(), 1);
  } else {
    unsetenv("ZOLM_ROOT");
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string HexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

StdoutCapture::StdoutCapture(const std::string& path) : m_path(path) {
  m_saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  moxbase::CYMStdoutRedirect(fd);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  moxbase::CYMStdoutRedirect(m_saved);
  close(m_saved);
}

std::string StdoutCapture::ReadFile(const std::string& path) {
  moxbase::CYMStdoutFlush();
  return zolm_test::ReadFile(path);
}

void CaptureStdout() {
  moxbase::CYMStdoutFlush();
  ::testing::internal::CaptureStdout();
}

std::string GetCapturedStdout() {
  moxbase::CYMStdoutFlush();
  return ::testing::internal::GetCapturedStdout();
}

void CaptureStderr() {
  moxbase::CYMStdoutFlush();
  ::testing::internal::CaptureStderr();
}

std::string GetCapturedStderr() {
  moxbase::CYMStdoutFlush();
  return ::testing::internal::GetCapturedStderr();
}

bool RerunInFreshProcess() {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestInfo* info = unit->current_test_info();
  if (!info) return false;
  // Alone in this process (as under CTest, one case per process): fresh.
  if (unit->test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1) return false;

  static const ::testing::TestInfo* s_rerun = nullptr;  // the case already handed over
  if (s_rerun == info) return true;
  s_rerun = info;
  // The check that the cases which share a process leave each other alone
  // (ZOLM_TEST_SHARED_ONLY=1) leaves these to the runs of one case each.
  const char* sharedOnly = getenv("ZOLM_TEST_SHARED_ONLY");
  if (sharedOnly && std::strcmp(sharedOnly, "1") == 0) {
    [] { GTEST_SKIP() << "needs a process of its own: run on its own"; }();
    return true;
  }

  const std::string program = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  moxbase::CYMStdoutFlush();
  fflush(stderr);
  pid_t child = -1;
  int rv = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (rv != 0) {
    ADD_FAILURE() << "cannot start " << program << " for a fresh process: " << strerror(rv);
    return true;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << info->test_suite_name() << "." << info->name() << " failed in a process of its own (status " << status
      << "; its output is above)";
  return true;
}

void TelnetFilter::Append(const char* data, size_t n, std::string& text) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (m_skip > 0) {
      --m_skip;
    } else if (c == 255) {
      m_skip = 2;
    } else {
      text += static_cast<char>(c);
    }
  }
}

bool TelnetSession::Connect(uint16_t port, int timeoutMs, const char* from) {
  return WaitUntil(
      [&] {
        Close();
        m_fd = ConnectFrom(from, port);
        return m_fd >= 0;
      },
      timeoutMs);
}

void TelnetSession::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void TelnetSession::Send(const std::string& line) {
  const std::string data = line + "\r\n";
  const ssize_t sent = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (m_sendsMustSucceed) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), sent);
  }
}

bool TelnetSession::SendRaw(const std::string& data) {
  return send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

bool TelnetSession::Read() {
  char buf[4096];
  pollfd p{m_fd, POLLIN, 0};
  while (poll(&p, 1, 10) > 0) {
    const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    m_filter.Append(buf, static_cast<size_t>(n), m_text);
  }
  return true;
}

bool TelnetSession::WaitFor(const std::string& text, int timeoutMs, const std::function<void()>& step) {
  return PumpUntil(
      [&] {
        if (step) step();
        Read();
        return m_text.find(text, m_from) != std::string::npos;
      },
      timeoutMs);
}

bool TelnetSession::WaitClosed(int timeoutMs) {
  return PumpUntil([&] { return !Read(); }, timeoutMs);
}

void TelnetSession::Mark() {
  Read();
  m_from = m_text.size();
}

bool TelnetSession::Login(const std::string& user, const std::string& password) {
  if (!WaitFor("Username: ")) return false;
  Mark();
  Send(user);
  if (!WaitFor("Password: ")) return false;
  Mark();
  Send(password);
  return WaitFor("zolm# ");
}

std::string TelnetSession::Run(const std::string& line, const std::string& until, int timeoutMs,
                               const std::function<void()>& step) {
  Mark();
  Send(line);
  WaitFor(until, timeoutMs, step);
  return Since();
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace zolm_test
