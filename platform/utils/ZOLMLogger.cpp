/*
 * Formats log lines and writes them to a log file, a debug file and, when switched on, an echo on
 * stdout. InitZOLMLogger derives both paths from the program's home folder and process name, opens
 * them through Init on the single logger instance, and then applies widths and switches. Print and
 * DebugPrint only choose the stream; both hand their arguments to Write, which builds the whole
 * line. Before a successful Init the streams are null and logging calls return without effect.
 */
#include "ZOLMLogger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

namespace {

class ZOLMLoggerImp : public ZOLMLogger {
 public:
  ZOLMLoggerImp() = default;
  ~ZOLMLoggerImp() override { CloseOwned(); }

  void Init(const char* logFile, const char* debugFile) override;
  void enableDebug() override { m_debugEnabled = true; }
  void disableDebug() override { m_debugEnabled = false; }
  void enableStdout() override { m_stdoutEnabled = true; }
  void disableStdout() override { m_stdoutEnabled = false; }
  void setWidthFunction(uint8_t width) override {
    // A width outside 6 to 59 is ignored and the previous width stays in force.
    if (width >= kMinWidth && width <= kMaxWidth) m_widthFunction = width;
  }
  void setWidthFilename(uint8_t width) override {
    if (width >= kMinWidth && width <= kMaxWidth) m_widthFilename = width;
  }
  void Print(const char* level, const char* function, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void DebugPrint(const char* file, int line, const char* function, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));

 private:
  enum { kMinWidth = 6, kMaxWidth = 59 };

  void CloseOwned();
  void Write(FILE* target, const char* level, const char* file, int line, const char* function,
             const char* format, va_list args);

  // The ownership flags are set only for streams opened here, so stdout, or a debug stream shared
  // with the log, is not closed through them.
  bool m_ownsLog = false;
  bool m_ownsDebug = false;
  FILE* m_debug = nullptr;
  FILE* m_log = nullptr;
  bool m_debugEnabled = false;
  bool m_stdoutEnabled = false;
  uint8_t m_widthFunction = 0;
  uint8_t m_widthFilename = 0;
};

// Emptied, or made for the owner only; a symbolic link is not followed, so a
// link in the logs folder cannot lead the log elsewhere.
FILE* OpenLogFile(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  // When fdopen fails the descriptor still belongs to this function and would leak without this
  // close.
  if (!file) close(fd);
  return file;
}

void ZOLMLoggerImp::CloseOwned() {
  // The debug stream goes first, while m_log is still valid to compare with, so that a shared
  // stream is closed once only.
  if (m_ownsDebug && m_debug && m_debug != m_log) fclose(m_debug);
  if (m_ownsLog && m_log) fclose(m_log);
  m_ownsDebug = m_ownsLog = false;
  m_debug = m_log = nullptr;
}

void ZOLMLoggerImp::Init(const char* logFile, const char* debugFile) {
  // Streams from an earlier Init are closed before the new ones are opened, and widths and
  // switches return to their defaults. Callers must therefore set those after Init.
  CloseOwned();
  m_widthFunction = 20;
  m_widthFilename = 20;
  m_debugEnabled = false;
  m_stdoutEnabled = false;

  if (logFile) {
    // Emptied at every start; the logs are never rotated.
    FILE* f = OpenLogFile(logFile);
    if (!f) throw static_cast<const char*>(strerror(errno));
    m_log = f;
    m_ownsLog = true;
  } else {
    m_log = stdout;
  }

  // Equal paths share one stream. Opening the file twice would empty it again and give two
  // independent write positions that overwrite each other. The test compares the spelling of the
  // paths, not the files behind them.
  if (debugFile && logFile && strcmp(debugFile, logFile) == 0) {
    m_debug = m_log;
  } else if (debugFile) {
    FILE* f = OpenLogFile(debugFile);
    if (!f) throw static_cast<const char*>(strerror(errno));
    m_debug = f;
    m_ownsDebug = true;
  } else {
    m_debug = m_log;
  }
}

void ZOLMLoggerImp::Write(FILE* target, const char* level, const char* file, int line, const char* function,
                          const char* format, va_list args) {
  char when[32];
  const unsigned usec = static_cast<unsigned>(FormatWallClock(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", true));

  // Only the caller's format is interpreted; every name goes in through %s.
  CYMString message = VAToString(format, args);
  CYMString text;
  if (file) {
    // Only the part after the last slash is shown, which keeps build paths out of the line.
    const char* slash = strrchr(file, '/');
    const char* base = slash ? slash + 1 : file;
    text.Format("%s.%06u | %-8s | %*s[%05d] | %-*s | %s\n", when, usec,
                level ? level : "", static_cast<int>(m_widthFilename), base, line,
                static_cast<int>(m_widthFunction), function ? function : "", message.c_str());
  } else {
    text.Format("%s.%06u | %-8s | %-*s | %s\n", when, usec, level ? level : "",
                static_cast<int>(m_widthFunction), function ? function : "", message.c_str());
  }

  // One write per line and stream, so that lines of different threads do
  // not mix within a line.
  if (target != stdout) {
    fwrite(text.data(), 1, text.size(), target);
    // Flushing each line hands it to the system at once, so it is not lost in the stdio buffer if
    // the process dies.
    fflush(target);
  }
  if (m_stdoutEnabled) moxbase::CYMStdoutWrite(text.data(), text.size());
}

void ZOLMLoggerImp::Print(const char* level, const char* function, const char* format, ...) {
  FILE* target = m_log;
  if (!target) return;
  va_list args;
  va_start(args, format);
  Write(target, level, nullptr, 0, function, format, args);
  va_end(args);
}

void ZOLMLoggerImp::DebugPrint(const char* file, int line, const char* function, const char* format, ...) {
  FILE* target = m_debug;
  // The switch is tested before any formatting, so a disabled debug call costs little.
  if (!target || !m_debugEnabled) return;
  va_list args;
  va_start(args, format);
  // A null file becomes an empty string because Write takes null as the sign for the layout
  // without file and line.
  Write(target, "DEBUG", file ? file : "", line, function, format, args);
  va_end(args);
}

}  // namespace

ZOLMLogger* ZOLMLogger::Instance() { return CYMSingletonT<ZOLMLoggerImp>::Instance(); }

int InitZOLMLogger(bool debug, bool echo) {
  CYMString home = GetBinHomePath();
  if (home.empty()) return CYM_ERROR_FAILURE;
  CYMString name = GetProcessName();
  CYMString folder = home + "/logs/";
  CYMString logFile = folder + name + ".log";
  CYMString debugFile = folder + name + "_debug.log";
  std::error_code ec;
  // The error_code form does not throw. If the folder cannot be made, the failure shows when Init
  // opens the files.
  std::filesystem::create_directories(std::string(folder), ec);

  ZOLMLogger* logger = ZOLMLogger::Instance();
  try {
    logger->Init(logFile.c_str(), debugFile.c_str());
  } catch (const char* error) {
    printf("Failed to open log file for read/write : %s\n", error ? error : "");
    fflush(stdout);
    return CYM_ERROR_FAILURE;
  }
  // These settings must follow Init, which sets both widths to 20 and turns both switches off.
  logger->setWidthFilename(15);
  logger->setWidthFunction(18);
  if (debug) {
    logger->enableDebug();
  } else {
    logger->disableDebug();
  }
  if (echo) {
    logger->enableStdout();
  } else {
    logger->disableStdout();
  }
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
