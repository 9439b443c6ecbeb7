// The engine's time value, its table of wait timers and the wait timer.
#pragma once

#include <sys/time.h>

#include <unordered_map>

#include "markvm/ValueObject.h"

namespace markvm {

class CMarkVm;
class CXmlVM;
class CXmlWaitTimer;

// Seconds and microseconds, kept normalised: whole seconds are carried out
// of the microseconds and both fields have the same sign.
class CXmlTimeValue {
 public:
  CXmlTimeValue() = default;
  CXmlTimeValue(int64_t sec, int64_t usec) { Set(sec, usec); }
  explicit CXmlTimeValue(const timeval& tv) { Set(tv); }
  explicit CXmlTimeValue(double seconds) { Set(seconds); }

  void Set(int64_t sec, int64_t usec);
  void Set(const timeval& tv) { Set(tv.tv_sec, tv.tv_usec); }
  // Seconds truncated towards zero; the fraction as microseconds, truncated.
  void Set(double seconds);
  void Normalize();
  int64_t GetSec_() const { return m_sec; }
  int64_t GetUsec_() const { return m_usec; }
  static CXmlTimeValue GetTimeOfDay();

  bool operator>(const CXmlTimeValue& o) const { return m_sec > o.m_sec || (m_sec == o.m_sec && m_usec > o.m_usec); }
  bool operator>=(const CXmlTimeValue& o) const { return !(*this < o); }
  bool operator<(const CXmlTimeValue& o) const { return o > *this; }
  bool operator<=(const CXmlTimeValue& o) const { return !(*this > o); }
  bool operator==(const CXmlTimeValue& o) const { return m_sec == o.m_sec && m_usec == o.m_usec; }
  bool operator!=(const CXmlTimeValue& o) const { return !(*this == o); }
  CXmlTimeValue& operator+=(const CXmlTimeValue& o);
  CXmlTimeValue& operator-=(const CXmlTimeValue& o);
  CXmlTimeValue operator+(const CXmlTimeValue& o) const { return CXmlTimeValue(*this) += o; }
  CXmlTimeValue operator-(const CXmlTimeValue& o) const { return CXmlTimeValue(*this) -= o; }

 private:
  int64_t m_sec = 0;
  int64_t m_usec = 0;
};

// The engine's live wait timers by id (one table per session container).
// Ids count up from 0 and are never reused while the table lives.
class CXmlTimer {
 public:
  explicit CXmlTimer(CMarkVm* engine);
  ~CXmlTimer();
  CXmlTimer(const CXmlTimer&) = delete;
  CXmlTimer& operator=(const CXmlTimer&) = delete;

  // A wait timer for the VM, scheduled once after timeoutMs on the calling
  // (engine) thread; its id goes to `out`. CYM_ERROR_OUT_OF_MEMORY when none can be made.
  int CreateTimer(uint64_t sessionId, uint64_t timeoutMs, CXmlVM* vm, int32_t& out, const CYMString* label);
  // CYM_ERROR_NAME_NOT_FOUND for an unknown id, CYM_ERROR_FAILURE for an entry without timer; else the
  // timer is cancelled and released; CYM_OK.
  int CancelTimer(int32_t id);
  // Takes the entry out (the firing timer does this itself).
  void RemoveTimer(int32_t id) { m_timers.erase(id); }
  size_t GetSize() const { return m_timers.size(); }
  void CleanUp();

 private:
  CMarkVm* m_engine;
  std::unordered_map<int32_t, CXmlWaitTimer*> m_timers;
  int32_t m_nextId = 0;
};

// One wait time-out (value kind 50, "waittimer").
class CXmlWaitTimer : public CValueObject, public CYMTimerWrapperIDSink {
 public:
  explicit CXmlWaitTimer(IValueEngine* engine);

  // Stores the fields and schedules the timer once.
  int Construct(CXmlTimer* table, CMarkVm* engine, int32_t id, uint64_t sessionId, CXmlVM* vm,
                const CYMString& label, uint64_t timeoutMs);
  void CancelTimer();
  void OnTimer(CYMTimerWrapperID* timer) override;
  int getObjType() const { return OBJ_WAITTIMER; }
  int32_t GetTimerId() const { return m_timerId; }
  void Clear() override;

 private:
  CXmlTimer* m_table = nullptr;
  CMarkVm* m_markVm = nullptr;
  int32_t m_timerId = -1;
  uint64_t m_sessionId = 0;
  CXmlVM* m_vm = nullptr;
  CYMString m_label;
  uint64_t m_timeoutMs = 0;
  CYMTimerWrapperID m_timer;
};

}  // namespace markvm
