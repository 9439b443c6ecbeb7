// Lazily created process singletons and the exit clean-up list.
#pragma once

#include <atomic>

#include "YMMutex.h"

namespace moxbase {

// An entry of the clean-up list. The list runs once at process exit: it
// first stops and joins every framework thread except the main one, then
// destroys the entries in reverse order of creation.
class CYMCleanUpBase {
 public:
  CYMCleanUpBase();
  virtual ~CYMCleanUpBase();
  CYMCleanUpBase(const CYMCleanUpBase&) = delete;
  CYMCleanUpBase& operator=(const CYMCleanUpBase&) = delete;

  // Runs the list now (also done by the exit handler); later calls do nothing.
  static void CleanupAll();
};

template <class T>
class CYMSingletonT : public CYMCleanUpBase {
 public:
  static T* Instance() {
    T* p = s_instance.load(std::memory_order_acquire);
    if (p) return p;
    CYMMutexGuard guard(GetSingletonMutex());
    p = s_instance.load(std::memory_order_relaxed);
    if (!p) {
      p = new T;
      new CYMSingletonT<T>(p);  // owned by the clean-up list
      s_instance.store(p, std::memory_order_release);
    }
    return p;
  }

 private:
  explicit CYMSingletonT(T* p) : m_object(p) {}
  ~CYMSingletonT() override {
    s_instance.store(nullptr, std::memory_order_release);
    delete m_object;
  }
  T* m_object;
  static std::atomic<T*> s_instance;
};

template <class T>
std::atomic<T*> CYMSingletonT<T>::s_instance{nullptr};

}  // namespace moxbase
