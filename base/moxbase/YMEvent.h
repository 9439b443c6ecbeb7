// Units of work posted to a thread, event queues and one-shot signals.
#pragma once

#include <condition_variable>
#include <mutex>

#include "YMTimeValue.h"

namespace moxbase {

// Posted to a thread: OnEventFire runs there, then OnDestorySelf.
class IYMEvent {
 public:
  virtual int OnEventFire() = 0;
  virtual void OnDestorySelf() { delete this; }
  virtual ~IYMEvent() = default;
};

class IYMEventQueue {
 public:
  // FIFO from any thread, returns at once. CYM_ERROR_FAILURE when the thread has
  // stopped; the event is then destroyed unfired.
  virtual int PostEvent(IYMEvent* event, int priority = 1) = 0;
  // Waits until the target thread ran the event and returns its result. On
  // the target thread itself the event runs inline. CYM_ERROR_FAILURE (not waited) when
  // the target has stopped.
  virtual int SendEvent(IYMEvent* event) = 0;
  virtual size_t GetPendingNum() const = 0;

 protected:
  virtual ~IYMEventQueue() = default;
};

// One-shot wait: Wait() blocks until Signal() (from any thread) has been
// called since construction or the last Reset().
class CYMEventThread {
 public:
  CYMEventThread() = default;
  int Wait();
  // 0 when signalled, CYM_ERROR_FAILURE when `timeout` passed first.
  int Wait(const CYMTimeValue& timeout);
  void Signal();
  void Reset();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_signalled = false;
};

// Deletes the object when fired, or when destroyed unfired.
template <class T>
class CYMEventDeleteT : public IYMEvent {
 public:
  explicit CYMEventDeleteT(T* object) : m_object(object) {}
  ~CYMEventDeleteT() override { delete m_object; }
  int OnEventFire() override {
    T* object = m_object;
    m_object = nullptr;
    delete object;
    return 0;
  }

 private:
  T* m_object;
};

}  // namespace moxbase
