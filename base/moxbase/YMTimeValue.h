// Seconds and microseconds, normalised, and the clocks the system reads.
#pragma once

#include <cstdint>

#include "YMString.h"

namespace moxbase {

class CYMTimeValue {
 public:
  CYMTimeValue() = default;
  CYMTimeValue(int64_t sec, int64_t usec = 0) { Set(sec, usec); }

  void Set(int64_t sec, int64_t usec);
  int64_t GetSec() const { return m_sec; }
  int64_t GetUsec() const { return m_usec; }
  int64_t GetTotalInMsec() const { return m_sec * 1000 + m_usec / 1000; }
  int64_t GetTotalInUsec() const { return m_sec * 1000000 + m_usec; }
  static CYMTimeValue FromMsec(int64_t msec) { return CYMTimeValue(0, msec * 1000); }

  // Wall clock (seconds since the epoch).
  static CYMTimeValue GetTimeOfDay();
  // Monotonic clock, for deadlines and elapsed times.
  static CYMTimeValue GetMonotonic();

  CYMTimeValue operator+(const CYMTimeValue& o) const { return CYMTimeValue(m_sec + o.m_sec, m_usec + o.m_usec); }
  CYMTimeValue operator-(const CYMTimeValue& o) const { return CYMTimeValue(m_sec - o.m_sec, m_usec - o.m_usec); }
  CYMTimeValue& operator+=(const CYMTimeValue& o) { Set(m_sec + o.m_sec, m_usec + o.m_usec); return *this; }
  CYMTimeValue& operator-=(const CYMTimeValue& o) { Set(m_sec - o.m_sec, m_usec - o.m_usec); return *this; }
  bool operator==(const CYMTimeValue& o) const { return m_sec == o.m_sec && m_usec == o.m_usec; }
  bool operator!=(const CYMTimeValue& o) const { return !(*this == o); }
  bool operator<(const CYMTimeValue& o) const { return m_sec < o.m_sec || (m_sec == o.m_sec && m_usec < o.m_usec); }
  bool operator<=(const CYMTimeValue& o) const { return !(o < *this); }
  bool operator>(const CYMTimeValue& o) const { return o < *this; }
  bool operator>=(const CYMTimeValue& o) const { return !(*this < o); }

  static const CYMTimeValue s_zero;

 private:
  int64_t m_sec = 0;
  int64_t m_usec = 0;
};

// Monotonic milliseconds.
uint64_t GetCurrentTimerInMSec();

// Writes the wall clock's current second (UTC or local) into buf by
// strftime's format and returns the microseconds within that second.
long FormatWallClock(char* buf, size_t size, const char* format, bool utc);
// Local time with milliseconds: "YYYY-MM-DD HH:MM:SS.mmm".
CYMString GetLocalTimeStringWithMsec();
// UTC time with microseconds: "YYYY-MM-DD HH:MM:SS.uuuuuu".
CYMString GetUTCTimeStringWithUsec();
// ctime(3) form without the trailing newline: "Wed Jun 30 21:49:08 1993".
CYMString GetCTimeString(int64_t epochSeconds);

}  // namespace moxbase
