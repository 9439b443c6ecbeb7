/*
 * Keeps one entry per source in a map guarded by one mutex. Failed raises the source's count and,
 * past the free ones, sets a retry time; WaitMs and MayTry just compare that time with the clock
 * and change nothing. Old failures are forgotten when the next one is recorded, not by a timer, so
 * an entry stays until it is evicted or Clear runs.
 */
#include "YMLoginBook.h"

#include "YMTimeValue.h"

namespace moxbase {

CYMLoginBook& CYMLoginBook::Instance() {
  static CYMLoginBook book;
  return book;
}

int64_t CYMLoginBook::Now() const {
  return m_clock ? m_clock() : CYMTimeValue::GetMonotonic().GetTotalInMsec();
}

void CYMLoginBook::Decay(CEntry& entry, int64_t now) {
  if (!entry.failures || now <= entry.lastFailureMs) return;
  const int64_t forgotten = (now - entry.lastFailureMs) / kDecayMs;
  if (forgotten <= 0) return;
  // With 5 failures and 130000 ms since the last, two are forgotten and 3 remain; the test for
  // zero keeps the unsigned count from wrapping.
  entry.failures = forgotten >= entry.failures ? 0 : entry.failures - static_cast<uint32_t>(forgotten);
  // The decay counts from the last forgetting on.
  entry.lastFailureMs += forgotten * kDecayMs;
}

bool CYMLoginBook::MayTry(const std::string& source) { return WaitMs(source) == 0; }

int64_t CYMLoginBook::WaitMs(const std::string& source) {
  if (source.empty()) return 0;
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  auto it = m_sources.find(source);
  if (it == m_sources.end()) return 0;
  const int64_t now = Now();
  return it->second.retryAtMs > now ? it->second.retryAtMs - now : 0;
}

void CYMLoginBook::Failed(const std::string& source) {
  if (source.empty()) return;
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  const int64_t now = Now();
  auto it = m_sources.find(source);
  if (it == m_sources.end()) {
    if (m_sources.size() >= kMaxSources) {
      auto oldest = m_sources.begin();
      for (auto at = m_sources.begin(); at != m_sources.end(); ++at) {
        if (at->second.lastFailureMs < oldest->second.lastFailureMs) oldest = at;
      }
      m_sources.erase(oldest);
    }
    it = m_sources.emplace(source, CEntry()).first;
  }
  CEntry& entry = it->second;
  Decay(entry, now);
  ++entry.failures;
  entry.lastFailureMs = now;
  if (entry.failures <= kFreeFailures) return;
  int64_t backOff = kFirstBackOffMs;
  // The 4th failure gives 2000 ms, the 5th 4000, the 8th 32000; the 9th reaches 64000 and is cut
  // to 60000. Ending the loop at the maximum keeps the doubling from overflowing.
  for (uint32_t n = kFreeFailures + 1; n < entry.failures && backOff < kMaxBackOffMs; ++n) backOff *= 2;
  if (backOff > kMaxBackOffMs) backOff = kMaxBackOffMs;
  entry.retryAtMs = now + backOff;
}

size_t CYMLoginBook::GetSize() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  return m_sources.size();
}

void CYMLoginBook::Clear() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  m_sources.clear();
}

}  // namespace moxbase
