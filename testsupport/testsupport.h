// Helpers shared by the test executables.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace moxbase {
class CYMThread;
}

namespace zolm_test {

// Runs `fn` on `thread` and waits for it (inline when already there).
int RunOn(moxbase::CYMThread* thread, std::function<int()> fn);
// Posts `fn` to `thread` and returns at once.
int PostTo(moxbase::CYMThread* thread, std::function<int()> fn);

// Runs the calling framework thread's loop (the main thread once the thread
// manager is initialised) until `done` holds or `timeoutMs` passes; true
// when `done` held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Waits without running any loop (for conditions met by other threads).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// A loopback port (127.0.0.1, or ::1) that stays this test's: a socket bound
// to it with SO_REUSEADDR and never listening is held until Free() or the
// end of the object, so no other program takes the number meanwhile.
// - TCP: a listener of the test binds the same port beside it (the
//   acceptors set SO_REUSEADDR too); while nobody listens, a connect to it
//   is refused.
// - UDP: call Free() right before the test's own socket binds the port (two
//   datagram sockets on one port would share its datagrams).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool udp = false, bool ipv6 = false);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  unsigned short Port() const { return m_port; }
  // Closes the held socket; returns the port.
  unsigned short Free();

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// A loopback port that was free a moment ago. It lies below the ephemeral
// range, so no connection takes it as its source port, and no other test
// program picks it while this one runs; a program that binds it by number
// may still take it first. Prefer LoopbackPort. `ip` is another loopback
// address (127.0.0.2, ...) to pick on.
unsigned short PickLoopbackPort(bool udp = false, const char* ip = "127.0.0.1");

// A blocking TCP connection from `fromIp` (any loopback address) to
// 127.0.0.1:`port`; -1 on failure.
int ConnectFrom(const char* fromIp, uint16_t port);

// Connects the socket `fd` (TCP or UDP, opened and perhaps bound by the caller) to
// 127.0.0.1:`port`; returns connect(2)'s result.
int ConnectLoopback(int fd, unsigned short port);

// A fresh folder below /tmp, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// An installation root: a TempDir with the standard folders, exported as
// ZOLM_ROOT for the life of the object.
class TempRoot : public TempDir {
 public:
  TempRoot();
  ~TempRoot();

 private:
  bool m_hadRoot = false;
  std::string m_savedRoot;  // ZOLM_ROOT before, given back at the end
};

// For a case that needs a process of its own (it checks state the process
// sets up once: an initialiser's once-flag, a singleton's first set-up, a
// file opened on first use). When other cases run in this process, the
// first call in a case runs the case again in a fresh copy of the program
// (this case only), fails the case when it fails there, and returns true;
// later calls in the same case return true too, so the fixture's SetUp and
// TearDown and the body return at once. Returns false when the case is the
// only one this process runs: the case then runs here.
//   if (zolm_test::RerunInFreshProcess()) return;
bool RerunInFreshProcess();

// Writes `text` to `path`, creating folders on the way.
void WriteFile(const std::string& path, const std::string& text);
// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// `bytes` as lowercase hexadecimal digits, two per byte.
std::string HexText(const std::string& bytes);

// GoogleTest's capture of standard output, taking in what the process's
// line writer (moxbase::CYMStdoutWrite) still gathers at either end.
void CaptureStdout();
std::string GetCapturedStdout();
// The same for standard error, whose trace lines the line writer gathers
// too.
void CaptureStderr();
std::string GetCapturedStderr();

// Sends standard output (the descriptor, so lines written with write(2) too)
// to the file `path` while alive.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // What was written so far.
  std::string Text() const { return ReadFile(m_path); }
  static std::string ReadFile(const std::string& path);

 private:
  std::string m_path;
  int m_saved;
};

// Takes telnet option negotiation (IAC and its two bytes) out of a byte
// stream whose commands may be split across reads.
class TelnetFilter {
 public:
  // Appends what a terminal would show of `data` to `text`.
  void Append(const char* data, size_t n, std::string& text);

 private:
  int m_skip = 0;
};

// A telnet client of a service's command line that drops the option
// negotiation; its waits pump the calling thread's loop. With
// `sendsMustSucceed`, a line that cannot be sent fails the test.
class TelnetSession {
 public:
  explicit TelnetSession(bool sendsMustSucceed = true) : m_sendsMustSucceed(sendsMustSucceed) {}
  ~TelnetSession() { Close(); }
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;
  // Connects from `from` (a loopback address) until the port takes it.
  bool Connect(uint16_t port, int timeoutMs = 20000, const char* from = "127.0.0.1");
  void Close();
  // `line` and a line end.
  void Send(const std::string& line);
  // Bytes as they are, no line end; false when they cannot be sent.
  bool SendRaw(const std::string& data);
  // Reads what is there; false once the server closed.
  bool Read();
  // Waits for `text` since the mark, running `step` before each look.
  bool WaitFor(const std::string& text, int timeoutMs = 30000, const std::function<void()>& step = nullptr);
  bool WaitClosed(int timeoutMs);
  // Later waits look only at what arrives from now on.
  void Mark();
  std::string Since() const { return m_text.substr(m_from); }
  bool Login(const std::string& user, const std::string& password);
  // Runs one line and waits for its "End" (or `until`); what arrived.
  std::string Run(const std::string& line, const std::string& until = "End", int timeoutMs = 30000,
                  const std::function<void()>& step = nullptr);

 protected:
  int m_fd = -1;
  std::string m_text;
  size_t m_from = 0;

 private:
  bool m_sendsMustSucceed;
  TelnetFilter m_filter;
};

// Runs `command` through the shell; what it printed on standard output.
// Its exit status (-1 when it did not exit) goes to `status` when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace zolm_test

// A test whose peer tool is missing skips, except under CI (the `CI`
// variable set), where setup installs every tool and the absence fails.
#define ZOLM_REQUIRE_TOOL(present, name)                                           \
  do {                                                                             \
    if (!(present)) {                                                              \
      if (getenv("CI")) FAIL() << name << " is not installed (required under CI)"; \
      GTEST_SKIP() << name << " is not installed";                                 \
    }                                                                              \
  } while (0)
