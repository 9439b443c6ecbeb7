// Failed logins per source address, one book for every login of the
// process (web, command line, SSH, PPP authentication).
//
// A source's first kFreeFailures judged failures cost nothing (typing
// errors); each further one puts the source into a back-off that doubles
// from kFirstBackOffMs up to kMaxBackOffMs. While a source is in back-off
// its attempts are refused with the normal failure, without being judged,
// so a guesser gets one judged attempt per back-off; refused attempts do not
// lengthen it, so the right secret from that source is taken once the
// back-off ends. One failure is forgotten for every kDecayMs without a
// failure. No thread ever waits. The table holds at most kMaxSources
// sources; when full, the source whose last failure is oldest goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "YMMutex.h"

namespace moxbase {

class CYMLoginBook {
 public:
  enum : uint32_t { kFreeFailures = 3, kMaxSources = 4096 };
  static constexpr int64_t kFirstBackOffMs = 2000;
  static constexpr int64_t kMaxBackOffMs = 60000;
  static constexpr int64_t kDecayMs = 60000;

  // The process's book.
  static CYMLoginBook& Instance();

  // Whether an attempt from `source` may be judged now (false: refuse it
  // as a failure, without judging). An empty source is never held back.
  bool MayTry(const std::string& source);
  // A judged attempt from `source` failed.
  void Failed(const std::string& source);
  // Milliseconds until `source` may try again; 0 when it may now.
  int64_t WaitMs(const std::string& source);
  size_t GetSize();
  // Forgets every source.
  void Clear();

  // Monotonic milliseconds, replaceable by tests.
  void SetClock(int64_t (*clock)()) { m_clock = clock; }

 private:
  struct CEntry {
    uint32_t failures = 0;
    int64_t lastFailureMs = 0;
    int64_t retryAtMs = 0;
  };
  // The entry's failures after their decay until `now`.
  static void Decay(CEntry& entry, int64_t now);
  int64_t Now() const;

  CYMMutexThread m_mutex;
  std::map<std::string, CEntry> m_sources;
  int64_t (*m_clock)() = nullptr;
};

}  // namespace moxbase
