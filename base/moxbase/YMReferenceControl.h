// Reference counting, auto pointers and deferred deletion.
#pragma once

#include <atomic>
#include <utility>

#include "YMMutex.h"
#include "YMTrace.h"

namespace moxbase {

// Every reference-counted interface derives virtually from this, so that one
// CYMReferenceControlT base implements the counting for all of them.
class IYMReferenceControl {
 public:
  virtual DWORD AddReference() = 0;
  virtual DWORD ReleaseReference() = 0;
  virtual ~IYMReferenceControl() = default;
};

namespace detail {

template <class Policy>
class CYMRefCount {  // single-thread count: a foreign caller is a violation
 public:
  int64_t Inc() { m_guard.Ensure("AddReference"); return ++m_count; }
  int64_t Dec() { m_guard.Ensure("ReleaseReference"); return --m_count; }
  int64_t Get() const { return m_count; }
  CYMEnsureSingleThread& Guard() { return m_guard; }

 private:
  int64_t m_count = 0;
  CYMEnsureSingleThread m_guard;
};

template <>
class CYMRefCount<CYMMutexThread> {  // shared across threads
 public:
  int64_t Inc() { return m_count.fetch_add(1) + 1; }
  int64_t Dec() { return m_count.fetch_sub(1) - 1; }
  int64_t Get() const { return m_count.load(); }

 private:
  std::atomic<int64_t> m_count{0};
};

}  // namespace detail

// Count starts at 0; the last release calls OnReferenceDestory (delete this).
template <class MutexPolicy>
class CYMReferenceControlT : public virtual IYMReferenceControl {
 public:
  DWORD AddReference() override { return static_cast<DWORD>(m_count.Inc()); }
  DWORD ReleaseReference() override {
    int64_t left = m_count.Dec();
    if (left == 0) {
      OnReferenceDestory();
    } else if (left < 0) {
      CYM_TRACE(0, "CYMReferenceControlT::ReleaseReference, released below zero this=" << this);
    }
    return left > 0 ? static_cast<DWORD>(left) : 0;
  }
  DWORD GetReference() const { return static_cast<DWORD>(m_count.Get()); }

 protected:
  CYMReferenceControlT() = default;
  ~CYMReferenceControlT() override = default;
  virtual void OnReferenceDestory() { delete this; }

 private:
  detail::CYMRefCount<MutexPolicy> m_count;
};

typedef CYMReferenceControlT<CYMMutexThread> CYMReferenceControlMutilThread;
typedef CYMReferenceControlT<CYMMutexNullSingleThread> CYMReferenceControlSingleThread;

// Arms `fn(arg)` on the calling thread's timer queue to run on its next pass.
// False when the calling thread runs no framework loop.
bool CYMScheduleDeferredCall(void (*fn)(void*), void* arg);

// The last release defers the delete to a zero-delay timer on the releasing
// thread, so an object may release itself inside its own callbacks. On a
// thread without a loop the object is deleted at once.
template <class MutexPolicy>
class CYMReferenceControlTimerDeleteT : public CYMReferenceControlT<MutexPolicy> {
 protected:
  void OnReferenceDestory() override {
    if (m_deletePending.exchange(true)) return;
    if (!CYMScheduleDeferredCall(&CYMReferenceControlTimerDeleteT::DeferredDelete, this)) {
      CYM_TRACE(1, "CYMReferenceControlTimerDeleteT::OnReferenceDestory, no loop, deleting now this=" << this);
      delete this;
    }
  }

 private:
  static void DeferredDelete(void* self) { delete static_cast<CYMReferenceControlTimerDeleteT*>(self); }
  std::atomic<bool> m_deletePending{false};
};

// Holds one reference of T.
template <class T>
class CYMAutoPtr {
 public:
  CYMAutoPtr() = default;
  CYMAutoPtr(T* p) : m_ptr(p) { if (m_ptr) m_ptr->AddReference(); }
  CYMAutoPtr(const CYMAutoPtr& o) : CYMAutoPtr(o.m_ptr) {}
  CYMAutoPtr(CYMAutoPtr&& o) noexcept : m_ptr(o.m_ptr) { o.m_ptr = nullptr; }
  template <class U>
  CYMAutoPtr(const CYMAutoPtr<U>& o) : CYMAutoPtr(o.Get()) {}
  ~CYMAutoPtr() { Reset(); }

  CYMAutoPtr& operator=(T* p) {
    if (p) p->AddReference();
    T* old = m_ptr;
    m_ptr = p;
    if (old) old->ReleaseReference();
    return *this;
  }
  CYMAutoPtr& operator=(const CYMAutoPtr& o) { return *this = o.m_ptr; }
  CYMAutoPtr& operator=(CYMAutoPtr&& o) noexcept {
    if (this != &o) {
      T* old = m_ptr;
      m_ptr = o.m_ptr;
      o.m_ptr = nullptr;
      if (old) old->ReleaseReference();
    }
    return *this;
  }

  void Reset() {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old) old->ReleaseReference();
  }
  // Releases the held object and returns the slot, so that a factory that
  // hands out one reference fills it without a second AddReference.
  T*& ParaOut() {
    Reset();
    return m_ptr;
  }
  // Gives up the reference without releasing it.
  T* Detach() {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

  T* Get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  operator T*() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

}  // namespace moxbase
