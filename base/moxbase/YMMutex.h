// Locks, atomics, guards and the small synchronisation helpers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>

#include "YMDefines.h"

namespace moxbase {

// Recursive mutex: a topology rebuild re-enters the node-database lock, and
// singleton constructors call other Instance() functions.
class CYMMutexThread {
 public:
  CYMMutexThread() = default;
  CYMMutexThread(const CYMMutexThread&) = delete;
  CYMMutexThread& operator=(const CYMMutexThread&) = delete;
  int Lock() { m_mutex.lock(); return CYM_OK; }
  int TryLock() { return m_mutex.try_lock() ? CYM_OK : CYM_ERROR_FAILURE; }
  int UnLock() { m_mutex.unlock(); return CYM_OK; }
  std::recursive_mutex& Native() { return m_mutex; }

 private:
  std::recursive_mutex m_mutex;
};

// Lock policy for objects used from one thread only.
class CYMMutexNullSingleThread {
 public:
  int Lock() { return CYM_OK; }
  int TryLock() { return CYM_OK; }
  int UnLock() { return CYM_OK; }
};

template <class MutexType>
class CYMMutexGuardT {
 public:
  explicit CYMMutexGuardT(MutexType& m) : m_mutex(m) { m_mutex.Lock(); }
  ~CYMMutexGuardT() { m_mutex.UnLock(); }
  CYMMutexGuardT(const CYMMutexGuardT&) = delete;
  CYMMutexGuardT& operator=(const CYMMutexGuardT&) = delete;

 private:
  MutexType& m_mutex;
};
typedef CYMMutexGuardT<CYMMutexThread> CYMMutexGuard;

// Process-wide recursive mutex under which singletons are created.
CYMMutexThread& GetSingletonMutex();

class CYMAtomic32 {
 public:
  explicit CYMAtomic32(int32_t v = 0) : m_value(v) {}
  int32_t GetValue() const { return m_value.load(); }
  void SetValue(int32_t v) { m_value.store(v); }
  int32_t operator++() { return ++m_value; }
  int32_t operator--() { return --m_value; }
  operator int32_t() const { return m_value.load(); }
  // Sets `desired` when the value equals `expected`; true when it did.
  bool CompareExchange(int32_t expected, int32_t desired) {
    return m_value.compare_exchange_strong(expected, desired);
  }

 private:
  std::atomic<int32_t> m_value;
};

// Start/stop flag written by the user thread and read by the network thread.
// A new flag reads as stopped.
class CYMStopFlag {
 public:
  void SetStartFlag() { m_flag.SetValue(0); }
  void SetStopFlag() { m_flag.SetValue(1); }
  bool IsFlagStopped() const { return m_flag.GetValue() != 0; }

 private:
  CYMAtomic32 m_flag{1};
};

// Remembers the thread an object belongs to.
// - Check(): traces a foreign caller once and goes on.
// - Ensure(): for entry points and single-thread reference counts that
//   belong to one thread: traces like Check() and reports every foreign
//   caller to the violation handler. The product installs none; test
//   programs install one that fails the running test where the call happens.
class CYMEnsureSingleThread {
 public:
  using ViolationHandler = void (*)(const char* where, const void* object);
  static void SetViolationHandler(ViolationHandler handler);

  CYMEnsureSingleThread();
  void Bind(pthread_t thread) { m_thread = thread; m_reported = false; }
  void Bind();  // to the calling thread
  bool Check(const char* where = nullptr) const;
  bool Ensure(const char* where) const;
  // A framework thread whose loop has ended leaves what it owned to whoever
  // releases it last: calls from other threads are then no violation.
  static void MarkThreadEnded(pthread_t thread);
  static void MarkThreadStarted(pthread_t thread);

 private:
  pthread_t m_thread;
  mutable bool m_reported = false;
};

class IYMObserver {
 public:
  virtual void OnObserve(const char* topic, void* data) = 0;

 protected:
  virtual ~IYMObserver() = default;
};

// Hands out the lowest free id of [low, high]; 0 when none is left.
class CYMIDAllocator {
 public:
  CYMIDAllocator() = default;
  CYMIDAllocator(uint32_t low, uint32_t high) { Init(low, high); }
  void Init(uint32_t low, uint32_t high);
  uint32_t Allocate();
  // Takes a given id if it is free and in range; true when taken.
  bool AllocateId(uint32_t id);
  void Free(uint32_t id);
  bool IsAllocated(uint32_t id) const;

 private:
  mutable CYMMutexThread m_mutex;
  uint32_t m_low = 0;
  uint32_t m_high = 0;
  std::set<uint32_t> m_used;
};

}  // namespace moxbase
