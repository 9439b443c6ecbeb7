#include "YMStdout.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxbase {

namespace {

// What may be gathered at most: a writer that finds it full writes it out
// itself (and so waits for a slow reader of the pipe, as a plain write would).
constexpr size_t kCapacity = 64 * 1024;
// The writer thread writes at once beyond this, without waiting for more.
constexpr size_t kEager = 16 * 1024;
// How long the writer thread lets lines gather after the first.
constexpr std::chrono::milliseconds kGather{1};

void WriteAll(int fd, const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t w = write(fd, text + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nobody reads (a closed pipe): the text is lost, as a plain write loses it
    done += static_cast<size_t>(w);
  }
}

bool StdioHoldsText() { return __fpending(stdout) > 0; }

class CStdoutLines {
 public:
  static CStdoutLines& Instance() {
    // Never destroyed: threads write lines until the process is gone.
    static CStdoutLines* s_lines = new CStdoutLines;
    return *s_lines;
  }

  // `fd` is 1 or 2: both streams share the gathered text, so that their
  // lines keep the order they were made in when both go to one file.
  void Write(int fd, const char* text, size_t length) {
    if (length == 0) return;
    if (m_direct.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> order(m_writeMutex);
      if (StdioHoldsText()) fflush(stdout);
      WriteAll(fd, text, length);
      return;
    }
    if (StdioHoldsText()) {
      // What stdio holds was printed after the gathered lines and before
      // this text: both go out now, in that order.
      std::lock_guard<std::mutex> order(m_writeMutex);
      WriteGathered();
      fflush(stdout);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gathered.size() + length > kCapacity) {
      lock.unlock();
      std::lock_guard<std::mutex> order(m_writeMutex);
      WriteGathered();
      if (length > kCapacity) {
        WriteAll(fd, text, length);
        return;
      }
      lock.lock();
    }
    const size_t before = m_gathered.size();
    m_gathered.append(text, length);
    if (m_runs.empty() || m_runs.back().fd != fd) {
      m_runs.push_back(CRun{fd, m_gathered.size()});
    } else {
      m_runs.back().end = m_gathered.size();
    }
    const bool wake = before == 0 || (before < kEager && m_gathered.size() >= kEager);
    if (!m_writerStarted && !StartWriter()) {
      lock.unlock();
      std::lock_guard<std::mutex> order(m_writeMutex);
      WriteGathered();
      return;
    }
    lock.unlock();
    if (wake) m_wake.notify_one();
  }

  void Flush() {
    std::lock_guard<std::mutex> order(m_writeMutex);
    WriteGathered();
    fflush(stdout);
  }

  int Redirect(int fd) {
    std::lock_guard<std::mutex> order(m_writeMutex);
    WriteGathered();
    fflush(stdout);
    int rv = dup2(fd, STDOUT_FILENO);
    // Only a new target that is a terminal is written to at once; a forked
    // child keeps writing at once whatever its target.
    if (!m_forkedChild) m_direct = isatty(STDOUT_FILENO) == 1;
    return rv;
  }

 private:
  CStdoutLines() : m_direct(isatty(STDOUT_FILENO) == 1) {
    m_gathered.reserve(kCapacity);
    m_writing.reserve(kCapacity);
    pthread_atfork(&CStdoutLines::BeforeFork, &CStdoutLines::AfterForkInParent, &CStdoutLines::AfterForkInChild);
  }

  // With m_mutex held. False when no thread could be started: the caller
  // then writes itself, and so does every later writer.
  bool StartWriter() {
    sigset_t all, saved;
    sigfillset(&all);
    // Signals for the process go to its own threads, never to this one.
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      std::thread([this] { WriterLoop(); }).detach();
      m_writerStarted = true;
    } catch (...) {
      m_direct = true;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (m_writerStarted) atexit(&CStdoutLines::FlushAtExit);
    return m_writerStarted;
  }

  void WriterLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_gathered.empty(); });
      m_wake.wait_for(lock, kGather, [this] { return m_gathered.size() >= kEager; });
      lock.unlock();
      {
        std::lock_guard<std::mutex> order(m_writeMutex);
        WriteGathered();
      }
      lock.lock();
    }
  }

  // With m_writeMutex held (it orders the writes to fd 1 and 2).
  void WriteGathered() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_gathered.empty()) return;
      m_writing.swap(m_gathered);
      m_writingRuns.swap(m_runs);
    }
    size_t start = 0;
    for (const CRun& run : m_writingRuns) {
      WriteAll(run.fd, m_writing.data() + start, run.end - start);
      start = run.end;
    }
    m_writing.clear();
    m_writingRuns.clear();
  }

  static void FlushAtExit() { Instance().Flush(); }

  // Nothing gathered is copied into a child (it would be written twice) and
  // no lock is taken over in a held state.
  static void BeforeFork() {
    CStdoutLines& self = Instance();
    self.m_writeMutex.lock();
    self.WriteGathered();
    self.m_mutex.lock();
  }
  static void AfterForkInParent() {
    CStdoutLines& self = Instance();
    self.m_mutex.unlock();
    self.m_writeMutex.unlock();
  }
  // The child has no writer thread: it writes each text at once.
  static void AfterForkInChild() {
    CStdoutLines& self = Instance();
    self.m_forkedChild = true;
    self.m_direct = true;
    self.m_writerStarted = false;
    self.m_mutex.unlock();
    self.m_writeMutex.unlock();
  }

  // Where a stretch of the gathered text goes: up to `end`, to `fd`.
  struct CRun {
    int fd;
    size_t end;
  };

  std::mutex m_writeMutex;  // held while writing to fd 1 or 2, so that writes keep their order
  std::mutex m_mutex;       // guards m_gathered, m_runs and m_writerStarted
  std::condition_variable m_wake;
  std::string m_gathered;
  std::vector<CRun> m_runs;
  std::string m_writing;  // with m_writeMutex held
  std::vector<CRun> m_writingRuns;
  std::atomic<bool> m_direct;
  bool m_writerStarted = false;
  bool m_forkedChild = false;  // with m_writeMutex held
};

}  // namespace

void CYMStdoutWrite(const char* text, size_t length) { CStdoutLines::Instance().Write(STDOUT_FILENO, text, length); }

void CYMStderrWrite(const char* text, size_t length) { CStdoutLines::Instance().Write(STDERR_FILENO, text, length); }

void CYMStdoutFlush() { CStdoutLines::Instance().Flush(); }

int CYMStdoutRedirect(int fd) { return CStdoutLines::Instance().Redirect(fd); }

}  // namespace moxbase
