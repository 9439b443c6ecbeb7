/*
 * Turns a periodic timer into engine events. The object is filled in first and then started; a
 * tick holds the engine thread while it builds an event from the stored name, session and counters
 * and has the engine execute it. Stopping, clearing and destroying the object cancel the same
 * m_timer.
 */
#include "markvm/TimerObject.h"

#include "runtime/XmlEvent.h"

namespace markvm {

CTimerObject::CTimerObject(IValueEngine* engine)
    : CValueObject(engine, OBJ_TIMEROBJ, "timerobject"), CStateObject(engine) {}

CTimerObject::~CTimerObject() { m_timer.Cancel(); }

// Run this before StartTimer, which checks the period. It also resets m_classObject, so a class
// object has to be set afterwards.
void CTimerObject::ConsturctTimerObject(const CYMString& eventName, uint64_t sessionId, long periodMs) {
  m_eventName = eventName;
  m_sessionId = sessionId;
  m_period = periodMs;
  m_classObject = nullptr;
  m_count = 0;
  m_lastTime = 0;
}

int CTimerObject::StartTimer() {
  int rv = m_period > 0 ? m_timer.Schedule(this, CYMTimeValue::FromMsec(m_period), 0) : CYM_ERROR_INVALID_ARG;
  if (rv != CYM_OK) CYM_TRACE(0, "CTimerObject::CTimerObject" << " this=" << static_cast<void*>(this));
  return rv;
}

int CTimerObject::StopTimer() {
  m_timer.Cancel();
  return CYM_OK;
}

void CTimerObject::Clear() {
  m_timer.Cancel();
  CValueObject::Clear();
}

void CTimerObject::OnTimer(CYMTimerWrapperID*) {
  IValueEngine* engine = GetEngine();
  if (!engine) return;
  engine->AcquireThread();
  CValueObject* made = engine->CreateDataType(OBJ_EVENT);
  CXmlEvent* event = dynamic_cast<CXmlEvent*>(made);
  if (!event) {
    // A value of the wrong class still has to be given back, and this exit must release the thread
    // too.
    if (made) made->DestroyGC();
    engine->ReleaseThread();
    return;
  }
  const int64_t now = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
  event->SetName(m_eventName);
  event->SetSessionID(m_sessionId);
  event->SetClassObject(m_classObject);
  event->SetParam("timeoutvalue", I64ToStr(m_period));
  event->SetParam("sessionid", U64ToStr(m_sessionId));
  event->SetParam("count", I64ToStr(m_count));
  event->SetParam("currenttime", I64ToStr(now));
  event->SetParam("lasttime", I64ToStr(m_lastTime));
  // The counters move on before the event runs: its handler may release
  // this timer, so nothing of it is touched afterwards.
  m_lastTime = now;
  // The first event carries count 0 and lasttime 0, the second count 1 and the first one's
  // currenttime.
  ++m_count;
  engine->ExecuteEvent(event);
  engine->ReleaseThread();
}

}  // namespace markvm
