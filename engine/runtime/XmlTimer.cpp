/*
 * Keeps second and microsecond values normalised, and runs the one-shot time-outs of waiting
 * virtual machines. CreateTimer makes a timer object, schedules it and enters it in a table by id.
 * Its life then ends either in CancelTimer or CleanUp, which take it out, stop it and release it,
 * or in OnTimer, which removes its own entry, continues the VM and releases the timer. Table and
 * timer point at each other, so both ways cut these links before the release.
 */
#include "runtime/XmlTimer.h"

#include <cmath>

#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"
#include "runtime/XmlVM.h"

namespace markvm {

// --------------------------------------------------------------- time value

void CXmlTimeValue::Set(int64_t sec, int64_t usec) {
  m_sec = sec;
  m_usec = usec;
  Normalize();
}

void CXmlTimeValue::Set(double seconds) {
  double whole = std::trunc(seconds);
  // The fraction keeps the sign of the whole: -1.25 gives -1 and -250000, so both fields agree
  // already.
  Set(static_cast<int64_t>(whole), static_cast<int64_t>((seconds - whole) * 1000000.0));
}

void CXmlTimeValue::Normalize() {
  constexpr int64_t kOneSecond = 1000000;
  m_sec += m_usec / kOneSecond;
  m_usec %= kOneSecond;
  // Mixed signs are settled by moving one second across: 2 s and -300000 us become 1 s and 700000
  // us. With zero seconds the microseconds alone carry the sign.
  if (m_sec > 0 && m_usec < 0) {
    --m_sec;
    m_usec += kOneSecond;
  } else if (m_sec < 0 && m_usec > 0) {
    ++m_sec;
    m_usec -= kOneSecond;
  }
}

CXmlTimeValue CXmlTimeValue::GetTimeOfDay() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return CXmlTimeValue(tv);
}

CXmlTimeValue& CXmlTimeValue::operator+=(const CXmlTimeValue& o) {
  Set(m_sec + o.m_sec, m_usec + o.m_usec);
  return *this;
}

CXmlTimeValue& CXmlTimeValue::operator-=(const CXmlTimeValue& o) {
  Set(m_sec - o.m_sec, m_usec - o.m_usec);
  return *this;
}

// -------------------------------------------------------------- timer table

CXmlTimer::CXmlTimer(CMarkVm* engine) : m_engine(engine) {}

CXmlTimer::~CXmlTimer() { CleanUp(); }

int CXmlTimer::CreateTimer(uint64_t sessionId, uint64_t timeoutMs, CXmlVM* vm, int32_t& out, const CYMString* label) {
  CXmlWaitTimer* timer = CreateValueAs<CXmlWaitTimer>(m_engine, OBJ_WAITTIMER);
  if (!timer) return CYM_ERROR_OUT_OF_MEMORY;
  int32_t id = m_nextId++;
  out = id;
  timer->Construct(this, m_engine, id, sessionId, vm, label ? *label : CYMString(), timeoutMs);
  if (!m_timers.emplace(id, timer).second) timer->DestroyGC();
  return CYM_OK;
}

int CXmlTimer::CancelTimer(int32_t id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return CYM_ERROR_NAME_NOT_FOUND;
  CXmlWaitTimer* timer = it->second;
  m_timers.erase(it);
  if (!timer) return CYM_ERROR_FAILURE;
  timer->CancelTimer();
  timer->DestroyGC();
  return CYM_OK;
}

void CXmlTimer::CleanUp() {
  std::unordered_map<int32_t, CXmlWaitTimer*> timers;
  // The table is emptied before the first release, so code reached from a release cannot disturb
  // this loop.
  timers.swap(m_timers);
  for (auto& entry : timers) {
    if (!entry.second) continue;
    entry.second->CancelTimer();
    entry.second->DestroyGC();
  }
}

// --------------------------------------------------------------- wait timer

CXmlWaitTimer::CXmlWaitTimer(IValueEngine* engine) : CValueObject(engine, OBJ_WAITTIMER, "waittimer") {}

int CXmlWaitTimer::Construct(CXmlTimer* table, CMarkVm* engine, int32_t id, uint64_t sessionId, CXmlVM* vm,
                             const CYMString& label, uint64_t timeoutMs) {
  m_table = table;
  m_markVm = engine;
  m_timerId = id;
  m_sessionId = sessionId;
  m_vm = vm;
  m_label = label;
  m_timeoutMs = timeoutMs;
  // Milliseconds become microseconds here, so 1500 is passed as 1500000.
  return m_timer.Schedule(this, CYMTimeValue(0, static_cast<int64_t>(timeoutMs) * 1000), 1);
}

void CXmlWaitTimer::CancelTimer() {
  m_table = nullptr;
  m_vm = nullptr;
  m_timer.Cancel();
}

void CXmlWaitTimer::Clear() {
  CancelTimer();
  m_markVm = nullptr;
  m_label.clear();
  m_timerId = -1;
  CValueObject::Clear();
}

// Runs on the engine thread that scheduled it. The timer takes itself out of
// the table first, so whatever the time-out runs cannot cancel it twice.
void CXmlWaitTimer::OnTimer(CYMTimerWrapperID*) {
  CMarkVm* engine = m_markVm;
  if (!engine) return;
  CMarkVmManager* manager = engine->GetManager();
  const bool python = manager && manager->GetIsEnablePython();
  if (python && !engine->GetPyState()) return;
  if (python) engine->AcquireThread();
  if (m_table) m_table->RemoveTimer(m_timerId);
  CXmlVM* vm = m_vm;
  m_table = nullptr;
  m_vm = nullptr;
  // The copy keeps the label intact even if this object is cleared during the run.
  CYMString label = m_label;
  // The VM may have moved on to another wait: if it now holds timer 8, the firing of timer 7 must
  // not continue it.
  if (vm && vm->IsValidVM() == CYM_OK && vm->GetTimerId() == m_timerId) engine->ExecuteWaitVM(vm, label);
  DestroyGC();
  if (python) engine->ReleaseThread();
}

}  // namespace markvm
