/*
 * Provides the process-wide lock for singletons, a check that an object is used from its own
 * thread, and an allocator of ids. An object holds the thread it was constructed on or last bound
 * to, and Check() compares that with the caller. A foreign caller passes once the owner stands in
 * the process-wide list of ended threads, and Ensure() also tells the installed handler about a
 * failure.
 */
#include "YMMutex.h"

#include "YMTrace.h"

#include <mutex>
#include <vector>

namespace moxbase {

CYMMutexThread& GetSingletonMutex() {
  // Never destroyed: singletons may still be created during exit clean-up.
  static CYMMutexThread* s_mutex = new CYMMutexThread;
  return *s_mutex;
}

namespace {
std::atomic<CYMEnsureSingleThread::ViolationHandler> g_violationHandler{nullptr};

// Ended framework threads (few: a thread is taken out again when its id is
// reused by a new one). Never destroyed, like the singleton mutex.
std::mutex& EndedMutex() {
  static std::mutex* s_mutex = new std::mutex;
  return *s_mutex;
}
std::vector<pthread_t>& EndedThreads() {
  static std::vector<pthread_t>* s_threads = new std::vector<pthread_t>;
  return *s_threads;
}
// Spares the lock until a first thread has ended; it stays true even when the list empties again.
std::atomic<bool> g_anyEnded{false};

bool HasEnded(pthread_t thread) {
  if (!g_anyEnded.load()) return false;
  std::lock_guard<std::mutex> lock(EndedMutex());
  for (pthread_t t : EndedThreads()) {
    if (pthread_equal(t, thread)) return true;
  }
  return false;
}
}  // namespace

void CYMEnsureSingleThread::MarkThreadEnded(pthread_t thread) {
  std::lock_guard<std::mutex> lock(EndedMutex());
  EndedThreads().push_back(thread);
  g_anyEnded.store(true);
}

void CYMEnsureSingleThread::MarkThreadStarted(pthread_t thread) {
  if (!g_anyEnded.load()) return;
  std::lock_guard<std::mutex> lock(EndedMutex());
  auto& ended = EndedThreads();
  for (auto it = ended.begin(); it != ended.end();) {
    // A thread marked ended twice is listed twice, so the loop doesn't stop at the first match.
    it = pthread_equal(*it, thread) ? ended.erase(it) : it + 1;
  }
}

void CYMEnsureSingleThread::SetViolationHandler(ViolationHandler handler) { g_violationHandler.store(handler); }

CYMEnsureSingleThread::CYMEnsureSingleThread() : m_thread(pthread_self()) {}

void CYMEnsureSingleThread::Bind() { Bind(pthread_self()); }

bool CYMEnsureSingleThread::Check(const char* where) const {
  if (pthread_equal(m_thread, pthread_self())) return true;
  if (HasEnded(m_thread)) return true;
  // Only the trace is limited to once per Bind(); the result stays false, so Ensure() can report
  // each call.
  if (!m_reported) {
    m_reported = true;
    CYM_TRACE(0, "CYMEnsureSingleThread::Check, used from a foreign thread"
                     << (where ? ", in " : "") << (where ? where : "") << " this=" << this);
  }
  return false;
}

bool CYMEnsureSingleThread::Ensure(const char* where) const {
  if (Check(where)) return true;
  if (ViolationHandler handler = g_violationHandler.load()) handler(where, this);
  return false;
}

void CYMIDAllocator::Init(uint32_t low, uint32_t high) {
  CYMMutexGuard guard(m_mutex);
  m_low = low;
  m_high = high;
  // Ids still held are forgotten and can be handed out again.
  m_used.clear();
}

uint32_t CYMIDAllocator::Allocate() {
  CYMMutexGuard guard(m_mutex);
  if (m_low == 0 && m_high == 0) return 0;
  uint32_t candidate = m_low;
  // The set is sorted, so the first mismatch is the lowest gap: with low 1 and used {1, 3},
  // candidate 2 meets 3 and is returned.
  for (uint32_t id : m_used) {
    if (id != candidate) break;
    // Tested before the increment, so the candidate can't wrap past the largest uint32_t.
    if (candidate == m_high) return 0;
    ++candidate;
  }
  if (candidate > m_high) return 0;
  m_used.insert(candidate);
  return candidate;
}

bool CYMIDAllocator::AllocateId(uint32_t id) {
  CYMMutexGuard guard(m_mutex);
  if (id < m_low || id > m_high || id == 0) return false;
  return m_used.insert(id).second;
}

void CYMIDAllocator::Free(uint32_t id) {
  CYMMutexGuard guard(m_mutex);
  m_used.erase(id);
}

bool CYMIDAllocator::IsAllocated(uint32_t id) const {
  CYMMutexGuard guard(m_mutex);
  return m_used.count(id) != 0;
}

}  // namespace moxbase
