// The repeating timer of the timer element.
#pragma once

#include "markvm/StateObject.h"
#include "markvm/ValueObject.h"

namespace markvm {

// Kind 49 ("timerobject"). Between StartTimer and StopTimer (or Clear, or
// destruction) it raises its named event every period on the engine thread
// that started it, with the parameters "timeoutvalue" (the period),
// "sessionid", "count" (expiries before this one), "currenttime" (now, in
// milliseconds since the epoch) and "lasttime" (the previous expiry's
// "currenttime", 0 the first time). Its output parameters are those of a
// state object.
class CTimerObject : public CValueObject, public CStateObject, public CYMTimerWrapperIDSink {
 public:
  explicit CTimerObject(IValueEngine* engine);
  ~CTimerObject() override;

  // Sets the event, the session and the period, and resets the class
  // instance and the counters.
  void ConsturctTimerObject(const CYMString& eventName, uint64_t sessionId, long periodMs);
  // Schedules the repeating timer: CYM_OK, or the timer's failure (traced), for
  // example on a thread without a framework loop or for a period below 1 ms.
  int StartTimer();
  int StopTimer();

  // Cancels the timer, then the value-object clear.
  void Clear() override;
  virtual OBJType getObjType() { return OBJ_TIMEROBJ; }
  // One expiry: raises the event (see the class note).
  void OnTimer(CYMTimerWrapperID* timer) override;

  // The class instance the events are addressed to; null for none. Not
  // owned.
  void SetClassObject(CValueObject* object) { m_classObject = object; }
  CValueObject* GetClassObject() const { return m_classObject; }
  const CYMString& GetEventName() const { return m_eventName; }
  uint64_t GetSessionId() const { return m_sessionId; }
  long GetPeriod() const { return m_period; }
  int64_t GetCount() const { return m_count; }
  int64_t GetLastTime() const { return m_lastTime; }
  bool IsRunning() const { return m_timer.IsScheduled(); }

 private:
  CYMString m_eventName;
  uint64_t m_sessionId = 0;
  long m_period = 0;
  CYMTimerWrapperID m_timer;
  CValueObject* m_classObject = nullptr;
  int64_t m_count = 0;
  int64_t m_lastTime = 0;
};

}  // namespace markvm
