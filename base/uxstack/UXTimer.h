// Timers of the stack: they always fire on the stack's reactor thread,
// whichever thread schedules them.
#pragma once

#include "UXTransportInterface.h"

namespace uxstacktp {

class CPSTimerWrapperID;

class UXTimerWrapperIDSink {
 public:
  virtual void OnTimer(CPSTimerWrapperID* timer) = 0;

 protected:
  virtual ~UXTimerWrapperIDSink() = default;
};

// As the base library's timer object, with the reactor thread as the one
// thread it fires on: Schedule and Cancel called elsewhere are carried to
// that thread (the caller waits). count 0 repeats until cancelled, n fires n
// times; scheduling again restarts; Cancel is idempotent and allowed inside
// OnTimer; the destructor cancels. IsScheduled is answered by the reactor
// thread too (the caller waits), which clears the state after a last fire.
class CPSTimerWrapperID : private moxbase::CYMTimerWrapperIDSink {
 public:
  CPSTimerWrapperID() = default;
  ~CPSTimerWrapperID() override;
  CPSTimerWrapperID(const CPSTimerWrapperID&) = delete;
  CPSTimerWrapperID& operator=(const CPSTimerWrapperID&) = delete;

  // CYM_ERROR_INVALID_ARG for a null sink, CYM_ERROR_FAILURE without a reactor thread.
  int Schedule(UXTimerWrapperIDSink* sink, const CYMTimeValue& interval, uint32_t count = 0);
  int Cancel();
  bool IsScheduled() const;

 private:
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

  moxbase::CYMTimerWrapperID m_Timer;  // reactor thread
  UXTimerWrapperIDSink* m_pSink = nullptr;
};

}  // namespace uxstacktp
