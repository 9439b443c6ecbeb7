/*
 * Sends text to standard output and renders epoch times as HTTP dates. A formatted message is
 * built completely in memory first and then handed to the same write call as finished text, so it
 * goes out in one piece. The date for now is the epoch formatter applied to the current time.
 */
#include "osal.h"

#include "moxbase/YMStdout.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

// Lines of several threads never interleave and keep their order with what
// stdio held before (see CYMStdoutWrite).
extern "C" int osal_write(const char* text, size_t length) {
  moxbase::CYMStdoutWrite(text, length);
  return static_cast<int>(length);
}

extern "C" int osal_printf(const char* fmt, ...) {
  char small[1024];
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return n;
  }
  std::string large;
  const char* text = small;
  // n leaves out the terminating NUL: 1023 still fits, while 1024 was cut and is formatted again
  // into 1025 bytes.
  if (static_cast<size_t>(n) >= sizeof(small)) {
    large.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&large[0], large.size(), fmt, again);
    text = large.data();
  }
  va_end(again);
  return osal_write(text, static_cast<size_t>(n));
}

moxbase::CYMString OSAL_FormatHttpDate(int64_t epochSeconds) {
  // Fixed English names keep the date independent of the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  return moxbase::CYMString().Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                                     kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                                     parts.tm_sec);
}

void OSAL_GetDateString(moxbase::CYMString& out) { out = OSAL_FormatHttpDate(time(nullptr)); }
