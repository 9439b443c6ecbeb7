/*
 * Normalises second and microsecond pairs and reads the system clocks as such pairs or as text.
 * Pairs built from two numbers pass through Set, so the header's field-by-field comparisons hold.
 * The two timestamp strings rest on FormatWallClock, which takes the text and the fraction from
 * one clock reading, so they cannot disagree.
 */
#include "YMTimeValue.h"

#include <sys/time.h>
#include <time.h>

namespace moxbase {

const CYMTimeValue CYMTimeValue::s_zero;

void CYMTimeValue::Set(int64_t sec, int64_t usec) {
  sec += usec / 1000000;
  usec %= 1000000;
  // C++ division truncates toward zero, so a negative remainder borrows a second: (5, -1300000)
  // becomes 4 and -300000, then 3 and 700000.
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  m_sec = sec;
  m_usec = usec;
}

CYMTimeValue CYMTimeValue::GetTimeOfDay() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return CYMTimeValue(tv.tv_sec, tv.tv_usec);
}

CYMTimeValue CYMTimeValue::GetMonotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return CYMTimeValue(ts.tv_sec, ts.tv_nsec / 1000);
}

uint64_t GetCurrentTimerInMSec() {
  return static_cast<uint64_t>(CYMTimeValue::GetMonotonic().GetTotalInMsec());
}

long FormatWallClock(char* buf, size_t size, const char* format, bool utc) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm parts;
  if (utc)
    gmtime_r(&tv.tv_sec, &parts);
  else
    localtime_r(&tv.tv_sec, &parts);
  // strftime leaves the buffer undefined when the text does not fit.
  if (strftime(buf, size, format, &parts) == 0 && size > 0) buf[0] = '\0';
  return static_cast<long>(tv.tv_usec);
}

CYMString GetLocalTimeStringWithMsec() {
  char buf[64];
  long usec = FormatWallClock(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", false);
  return CYMString().Format("%s.%03ld", buf, usec / 1000);
}

CYMString GetUTCTimeStringWithUsec() {
  char buf[64];
  long usec = FormatWallClock(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", true);
  return CYMString().Format("%s.%06ld", buf, usec);
}

CYMString GetCTimeString(int64_t epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  char buf[64];
  ctime_r(&t, buf);
  CYMString s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace moxbase
