// Process logger: one line per message on the process's log file, debug
// lines on its debug file, and, on request, a copy on standard output.
//
// Line format, fields separated by " | ":
//   2024-05-01T12:00:00.123456 | INFO     | function           | message
//   2024-05-01T12:00:00.123456 | DEBUG    |        main.cpp[00042] | function           | message
// (UTC time with microseconds, the level 8 wide, the file name right-aligned
// in the file width with the line number in brackets, the function
// left-aligned in the function width, the message.) Only the caller's format
// is interpreted: a "%" in a level, file or function name prints as itself.
#pragma once

#include <cstdint>

namespace zolm {
namespace utils {

class ZOLMLogger {
 public:
  static ZOLMLogger* Instance();

  // Opens the log and the debug stream: a null name selects standard
  // output (which is written only while the echo is on), a name is opened
  // from scratch, the same name twice shares one stream. Resets both widths
  // to 20 and turns debug and echo off. Throws the system's error text
  // (const char*) when a file cannot be opened.
  virtual void Init(const char* logFile, const char* debugFile) = 0;
  virtual void enableDebug() = 0;
  virtual void disableDebug() = 0;
  virtual void enableStdout() = 0;
  virtual void disableStdout() = 0;
  // Column widths; values outside 6..59 are ignored.
  virtual void setWidthFunction(uint8_t width) = 0;
  virtual void setWidthFilename(uint8_t width) = 0;
  // One line on the log stream; nothing before Init.
  virtual void Print(const char* level, const char* function, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  // One "DEBUG" line with file and line number on the debug stream, only
  // while debug is enabled.
  virtual void DebugPrint(const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;

  virtual ~ZOLMLogger() = default;
};

// Opens <bin home>/logs/<process>.log and <process>_debug.log (both emptied)
// with file width 15 and function width 18. CYM_OK, or CYM_ERROR_FAILURE when
// the home path is empty or a file cannot be opened (reported on standard
// output).
int InitZOLMLogger(bool debug, bool echo);

}  // namespace utils
}  // namespace zolm
