// Events made from a callable, for carrying one call to another thread.
#pragma once

#include <type_traits>
#include <utility>

#include "moxbase/moxbase.h"

namespace tlayer {
namespace detail {

template <class F>
class CYMLambdaEvent : public moxbase::IYMEvent {
 public:
  explicit CYMLambdaEvent(F&& f) : m_fn(std::move(f)) {}
  int OnEventFire() override { return m_fn(); }

 private:
  F m_fn;
};

template <class F>
moxbase::IYMEvent* MakeEvent(F&& f) {
  return new CYMLambdaEvent<std::decay_t<F>>(std::forward<F>(f));
}

// Runs its callable exactly once: when fired, or else when destroyed
// unfired (the target thread ended, or refused the post). For clean-up that
// must happen whatever becomes of the target thread.
template <class F>
class CYMOnceEvent : public moxbase::IYMEvent {
 public:
  explicit CYMOnceEvent(F&& f) : m_fn(std::move(f)) {}
  ~CYMOnceEvent() override {
    if (!m_done) m_fn();
  }
  int OnEventFire() override {
    m_done = true;
    return m_fn();
  }

 private:
  F m_fn;
  bool m_done = false;
};

// Posts a CYMOnceEvent of `f` to `thread` (run at once here when the thread
// has no queue).
template <class F>
void PostOnce(moxbase::CYMThread* thread, F&& f) {
  auto* e = new CYMOnceEvent<std::decay_t<F>>(std::forward<F>(f));
  moxbase::IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (q) {
    q->PostEvent(e);
  } else {
    e->OnDestorySelf();
  }
}

// Posts `f` to `thread`; 10001 (and `f` destroyed unrun) when it has ended.
template <class F>
int PostCall(moxbase::CYMThread* thread, F&& f) {
  moxbase::IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (!q) return moxbase::CYM_ERROR_FAILURE;
  return q->PostEvent(MakeEvent(std::forward<F>(f)));
}

// Runs `f` on `thread` and waits for its result (inline when already there).
template <class F>
int SendCall(moxbase::CYMThread* thread, F&& f) {
  if (thread && thread->IsCurrentThread()) return f();
  moxbase::IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (!q) return moxbase::CYM_ERROR_FAILURE;
  return q->SendEvent(MakeEvent(std::forward<F>(f)));
}

// Deletes `p` on `thread` behind every event queued there; at once when that
// thread has ended.
template <class P>
void DeleteOnThread(P* p, moxbase::CYMThread* thread) {
  moxbase::IYMEvent* del = new moxbase::CYMEventDeleteT<P>(p);
  moxbase::IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (q) {
    q->PostEvent(del);  // a refused event is destroyed, which deletes `p`
  } else {
    del->OnDestorySelf();
  }
}

}  // namespace detail
}  // namespace tlayer
