// Events made from a callable, for carrying one call to another thread,
// and the post, send and delete helpers built on them.
#pragma once

#include <type_traits>
#include <utility>

#include "YMEvent.h"
#include "YMThreadManager.h"

namespace moxbase {

template <class F>
class CYMLambdaEvent : public IYMEvent {
 public:
  template <class G>
  explicit CYMLambdaEvent(G&& f) : m_fn(std::forward<G>(f)) {}
  int OnEventFire() override { return m_fn(); }

 private:
  F m_fn;
};

template <class F>
IYMEvent* MakeEvent(F&& f) {
  return new CYMLambdaEvent<std::decay_t<F>>(std::forward<F>(f));
}

// Runs its callable exactly once: when fired, or else when destroyed
// unfired (the target thread ended, or refused the post). For clean-up that
// must happen whatever becomes of the target thread.
template <class F>
class CYMOnceEvent : public IYMEvent {
 public:
  template <class G>
  explicit CYMOnceEvent(G&& f) : m_fn(std::forward<G>(f)) {}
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
void PostOnce(CYMThread* thread, F&& f) {
  auto* e = new CYMOnceEvent<std::decay_t<F>>(std::forward<F>(f));
  IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (q) {
    q->PostEvent(e);
  } else {
    e->OnDestorySelf();
  }
}

// Posts `f` to `thread`; CYM_ERROR_FAILURE (and `f` destroyed unrun) when it has ended.
template <class F>
int PostCall(CYMThread* thread, F&& f) {
  IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (!q) return CYM_ERROR_FAILURE;
  return q->PostEvent(MakeEvent(std::forward<F>(f)));
}

// Runs `f` on `thread` and waits for its result (inline when already there).
template <class F>
int SendCall(CYMThread* thread, F&& f) {
  if (thread && thread->IsCurrentThread()) return f();
  IYMEventQueue* q = thread ? thread->GetEventQueue() : nullptr;
  if (!q) return CYM_ERROR_FAILURE;
  return q->SendEvent(MakeEvent(std::forward<F>(f)));
}

// Deletes `p` on `thread` behind every event queued there; at once when that
// thread has ended or is gone.
template <class P>
void DeleteOnThread(P* p, CYMThread* thread) {
  IYMEvent* del = new CYMEventDeleteT<P>(p);
  // A refused event is destroyed, which deletes `p`; a thread that was
  // destroyed since `thread` was taken is not touched.
  if (thread) {
    CYMThreadManager::Instance()->PostToThread(thread, del);
  } else {
    del->OnDestorySelf();
  }
}

}  // namespace moxbase
