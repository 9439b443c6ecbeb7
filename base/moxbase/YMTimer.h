// Timers delivered on the thread that scheduled them.
#pragma once

#include "YMTimeValue.h"

namespace moxbase {

class CYMTimerWrapperID;
namespace detail {
class CYMTimerQueue;
}

class CYMTimerWrapperIDSink {
 public:
  virtual void OnTimer(CYMTimerWrapperID* timer) = 0;

 protected:
  virtual ~CYMTimerWrapperIDSink() = default;
};

// A timer object owned by its user. Schedule it on the calling thread; it
// fires there. Cancel() is idempotent and allowed inside OnTimer; the
// destructor cancels. Schedule and Cancel belong to the scheduling thread.
class CYMTimerWrapperID {
 public:
  CYMTimerWrapperID() = default;
  ~CYMTimerWrapperID() { Cancel(); }
  CYMTimerWrapperID(const CYMTimerWrapperID&) = delete;
  CYMTimerWrapperID& operator=(const CYMTimerWrapperID&) = delete;

  // count 0 repeats until cancelled, n fires n times. Scheduling a scheduled
  // timer restarts it. A zero interval fires once on the thread's next pass;
  // a repeating zero interval is refused (nothing armed). CYM_ERROR_FAILURE when the
  // calling thread runs no framework loop, CYM_ERROR_INVALID_ARG for a null sink.
  int Schedule(CYMTimerWrapperIDSink* sink, const CYMTimeValue& interval, uint32_t count = 0);
  int Cancel();
  bool IsScheduled() const { return m_id != 0; }

 private:
  friend class detail::CYMTimerQueue;
  detail::CYMTimerQueue* m_queue = nullptr;
  uint64_t m_id = 0;
  CYMTimerWrapperIDSink* m_sink = nullptr;
};

// Reactor timers addressed by handler and argument.
class IYMTimerHandler {
 public:
  virtual int OnTimeout(const CYMTimeValue& now, void* arg) = 0;

 protected:
  virtual ~IYMTimerHandler() = default;
};

}  // namespace moxbase
