/*
 * Builds trace text in fixed buffers and writes each line to the output chosen by the environment.
 * CYM_TRACE and STrace ask IsEnabled first, so a disabled level costs no formatting, then hand the
 * text to Trace, which adds time, name and thread id. The environment is read once, when Instance
 * first creates the manager; name, level and capture can change later.
 */
#include "YMTrace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "YMStdout.h"
#include "YMTimeValue.h"

namespace moxbase {

CYMTextFormatter& CYMTextFormatter::Append(const char* data, size_t length) {
  // One byte stays reserved for the terminator: with 2040 bytes held, room is 7, so a 10-byte
  // string adds its first 7 and later appends add nothing.
  size_t room = kCapacity - 1 - m_len;
  if (length > room) length = room;
  memcpy(m_buf + m_len, data, length);
  m_len += length;
  m_buf[m_len] = 0;
  return *this;
}

CYMTextFormatter& CYMTextFormatter::operator<<(const char* s) {
  if (!s) s = "(null)";
  return Append(s, strlen(s));
}

CYMTextFormatter& CYMTextFormatter::Signed(long long v) {
  char tmp[32];
  int n = snprintf(tmp, sizeof(tmp), "%lld", v);
  return Append(tmp, static_cast<size_t>(n));
}

CYMTextFormatter& CYMTextFormatter::Unsigned(unsigned long long v) {
  char tmp[32];
  int n = snprintf(tmp, sizeof(tmp), "%llu", v);
  return Append(tmp, static_cast<size_t>(n));
}

// %g keeps six significant digits: 1234567.0 is written as 1.23457e+06.
CYMTextFormatter& CYMTextFormatter::operator<<(double v) {
  char tmp[64];
  int n = snprintf(tmp, sizeof(tmp), "%g", v);
  return Append(tmp, static_cast<size_t>(n));
}

CYMTextFormatter& CYMTextFormatter::operator<<(const void* p) {
  char tmp[32];
  int n = snprintf(tmp, sizeof(tmp), "%p", p);
  return Append(tmp, static_cast<size_t>(n));
}

namespace {

// Output chosen by ZOLM_TRACE: "stderr" (default), "stdout", "off" or a file path.
class CYMTraceManager : public IYMTraceManager {
 public:
  CYMTraceManager() {
    const char* where = getenv("ZOLM_TRACE");
    if (!where || !*where || strcmp(where, "stderr") == 0) {
      m_fd = STDERR_FILENO;
    } else if (strcmp(where, "stdout") == 0) {
      m_fd = STDOUT_FILENO;
    } else if (strcmp(where, "off") == 0) {
      m_fd = -1;
    } else {
      // O_APPEND puts each write at the file's current end, so earlier contents survive and
      // several writers can share the file.
      m_fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (m_fd < 0) m_fd = STDERR_FILENO;
    }
  }

  void Trace(int level, const char* text) override {
    if (!IsEnabled(level)) return;
    char line[CYMTextFormatter::kCapacity];
    CYMString stamp = GetLocalTimeStringWithMsec();
    std::function<void(int, const std::string&)> capture;
    std::string name;
    {
      // Copies are taken so that the capture runs without the lock; it may then call SetName or
      // SetCapture, which would otherwise deadlock on this non-recursive mutex.
      std::lock_guard<std::mutex> lock(m_mutex);
      capture = m_capture;
      name = m_name;
    }
    int n = snprintf(line, sizeof(line), "%s [%s:%ld] %s", stamp.c_str(), name.c_str(),
                     static_cast<long>(syscall(SYS_gettid)), text ? text : "");
    if (n < 0) return;
    // snprintf returns the untruncated length, so a long line is cut to leave room for the
    // newline: n = 5000 gives len 2046, and 2047 bytes go out.
    size_t len = static_cast<size_t>(n) < sizeof(line) - 1 ? static_cast<size_t>(n) : sizeof(line) - 2;
    if (capture) {
      capture(level, std::string(line, len));
      return;
    }
    // Reached with output off when the capture was removed after the IsEnabled check.
    if (m_fd < 0) return;
    line[len] = '\n';
    // One write per line so that lines of different threads never interleave;
    // on standard output or error in order with the process's other lines.
    if (m_fd == STDOUT_FILENO) {
      CYMStdoutWrite(line, len + 1);
      return;
    }
    if (m_fd == STDERR_FILENO) {
      CYMStderrWrite(line, len + 1);
      return;
    }
    ssize_t rc = write(m_fd, line, len + 1);
    (void)rc;
  }

  // A capture enables tracing even when the output is off, but the level limit still applies.
  bool IsEnabled(int level) const override { return m_fd >= 0 || HasCapture() ? level <= m_level : false; }
  void SetName(const char* name) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name ? name : "";
  }
  void SetLevel(int level) override { m_level = level; }
  void SetCapture(std::function<void(int, const std::string&)> capture) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capture = std::move(capture);
    // Set under the same lock as the function; being atomic, it lets IsEnabled answer without
    // taking the mutex.
    m_hasCapture = static_cast<bool>(m_capture);
  }

 private:
  bool HasCapture() const { return m_hasCapture; }
  mutable std::mutex m_mutex;
  std::function<void(int, const std::string&)> m_capture;
  std::atomic<bool> m_hasCapture{false};
  std::string m_name = "zolm";
  std::atomic<int> m_level{9};
  int m_fd = STDERR_FILENO;
};

}  // namespace

IYMTraceManager* IYMTraceManager::Instance() {
  // Never destroyed: threads and clean-up code trace until the very end.
  static CYMTraceManager* s_instance = new CYMTraceManager;
  return s_instance;
}

void STrace(const char* fmt, ...) {
  if (!IYMTraceManager::Instance()->IsEnabled(0)) return;
  char buf[CYMTextFormatter::kCapacity];
  va_list args;
  va_start(args, fmt);
  // Text past the buffer is cut here, and Trace may cut further because its prefix shares a line
  // of the same capacity.
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  IYMTraceManager::Instance()->Trace(0, buf);
}

}  // namespace moxbase

extern "C" void cym_log_init(const char* name, int level, int flags) {
  (void)flags;
  moxbase::IYMTraceManager::Instance()->SetName(name);
  moxbase::IYMTraceManager::Instance()->SetLevel(level);
}
