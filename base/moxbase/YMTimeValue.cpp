#include "YMTimeValue.h"

#include <sys/time.h>
#include <time.h>

namespace moxbase {

const CYMTimeValue CYMTimeValue::s_zero;

void CYMTimeValue::Set(int64_t sec, int64_t usec) {
  sec += usec / 1000000;
  usec %= 1000000;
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

CYMString GetLocalTimeStringWithMsec() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm parts;
  localtime_r(&tv.tv_sec, &parts);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &parts);
  return CYMString().Format("%s.%03ld", buf, static_cast<long>(tv.tv_usec / 1000));
}

CYMString GetUTCTimeStringWithUsec() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm parts;
  gmtime_r(&tv.tv_sec, &parts);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &parts);
  return CYMString().Format("%s.%06ld", buf, static_cast<long>(tv.tv_usec));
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
