#include "osal.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

extern "C" int osal_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
  return n;
}

moxbase::CYMString OSAL_FormatHttpDate(int64_t epochSeconds) {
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
