// Internals of a framework thread's loop: event queue, timer queue, reactor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "../YMEvent.h"
#include "../YMReactor.h"
#include "../YMMutex.h"

namespace moxbase {

class CYMThread;

namespace detail {

class CYMTimerQueue {
 public:
  ~CYMTimerQueue();
  // Wrapper timers.
  int Schedule(CYMTimerWrapperID* timer, const CYMTimeValue& interval, uint32_t count);
  int Cancel(CYMTimerWrapperID* timer);
  // Reactor timers.
  long Schedule(IYMTimerHandler* handler, void* arg, const CYMTimeValue& delay, const CYMTimeValue& interval);
  int CancelHandler(IYMTimerHandler* handler);
  int CancelId(long id);
  // Plain deferred calls (zero delay, once).
  void ScheduleCall(void (*fn)(void*), void* arg);

  // Fires what was due when the pass began; returns the count fired.
  int RunDue();
  // Milliseconds until the next deadline, -1 when none.
  int NextTimeoutMs() const;
  // At loop end: runs the deferred calls still pending (deferred deletes).
  void RunPendingCallsAtExit();

 private:
  struct Entry {
    uint64_t id = 0;
    int64_t deadline = 0;  // monotonic microseconds
    int64_t interval = 0;
    uint32_t remaining = 0;  // 0: repeat
    CYMTimerWrapperID* wrapper = nullptr;
    IYMTimerHandler* handler = nullptr;
    void* arg = nullptr;
  };
  uint64_t Insert(Entry* e);
  void Erase(uint64_t id);

  struct Call {
    int64_t deadline;  // when it was made: its place among the timers
    uint64_t id;
    void (*fn)(void*);
    void* arg;
  };
  // Fires one due timer and re-arms or forgets it; false when it was gone.
  bool FireTimer(uint64_t id, int64_t now);

  mutable CYMMutexThread m_mutex;
  std::vector<Call> m_calls;  // deferred calls, in the order made
  // An empty list with room, taken for the calls made while a pass fires
  // the earlier ones, so that neither list grows anew every pass.
  std::vector<Call> m_spareCalls;
  std::map<std::pair<int64_t, uint64_t>, Entry*> m_byDeadline;
  std::unordered_map<uint64_t, Entry*> m_byId;
  uint64_t m_nextId = 1;
  uint64_t m_firingId = 0;
  bool m_firingCancelled = false;
};

class CYMReactorImp : public IYMReactor {
 public:
  CYMReactorImp(long type, CYMTimerQueue& timers);
  ~CYMReactorImp() override;
  bool IsValid() const { return m_epoll >= 0; }

  int RegisterHandler(IYMEventHandler* handler, long mask) override;
  int RemoveHandler(IYMEventHandler* handler, long mask) override;
  int NotifyHandler(IYMEventHandler* handler, long mask) override;
  long ScheduleTimer(IYMTimerHandler* handler, void* arg, const CYMTimeValue& delay,
                     const CYMTimeValue& interval) override;
  int CancelTimer(IYMTimerHandler* handler) override;
  int CancelTimer(long timerId) override;
  long GetReactorType() const override { return m_type; }

  // Waits up to `timeoutMs` (-1 for ever) and dispatches readiness; the
  // number of ready handles, the loop's wake-up among them.
  int Poll(int timeoutMs);
  bool HasNotices() const { return !m_notices.empty(); }
  void Wake();

 private:
  struct Registration {
    IYMEventHandler* handler = nullptr;
    long mask = 0;
    uint64_t generation = 0;
    bool stream = false;
    bool parked = false;  // taken out of epoll until removed
  };
  struct Notice {
    int fd;
    uint64_t generation;
    long mask;
  };
  uint32_t EpollBits(const Registration& r) const;
  void Apply(int fd, Registration& r, bool added);
  bool Current(int fd, uint64_t generation) const;
  void CloseRegistration(int fd, uint64_t generation);
  // Erases the registration under `fd` and its handler's handle entry.
  void Erase(std::unordered_map<int, Registration>::iterator it);
  void Dispatch(int fd, uint32_t events);
  void RunNotices();

  long m_type;
  CYMTimerQueue& m_timers;
  int m_epoll = -1;
  int m_wakeFd = -1;
  uint64_t m_nextGeneration = 1;
  std::unordered_map<int, Registration> m_handlers;
  // The handle each handler was last registered under: a removal whose
  // handler no longer reports it (closed or detached first) finds its entry
  // without a walk over every registration.
  std::unordered_map<const IYMEventHandler*, int> m_handleOf;
  std::vector<Notice> m_notices;
};

// The queue's lock. Posters and the loop hold it for a few instructions, so
// a contender spins a little before it sleeps (an adaptive mutex): sleeping
// and waking cost more than the wait.
class CYMQueueMutex {
 public:
  CYMQueueMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CYMQueueMutex() { pthread_mutex_destroy(&m_mutex); }
  CYMQueueMutex(const CYMQueueMutex&) = delete;
  CYMQueueMutex& operator=(const CYMQueueMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_mutex); }
  void unlock() { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

class CYMThreadLoop : public IYMEventQueue {
 public:
  CYMThreadLoop(CYMThread* owner, long reactorType);
  ~CYMThreadLoop() override;

  int PostEvent(IYMEvent* event, int priority) override;
  int SendEvent(IYMEvent* event) override;
  size_t GetPendingNum() const override;

  // One pass; `wait` lets it block until something is due.
  void RunPass(bool wait);
  // After the loop ended: pending events destroyed, deferred deletes run.
  void Drain();

  CYMTimerQueue& Timers() { return m_timers; }
  CYMReactorImp& Reactor() { return m_reactor; }
  void SetIdlePoll(int64_t microseconds) { m_idlePollUs.store(microseconds > 0 ? microseconds : 0); }
  int64_t GetIdlePoll() const { return m_idlePollUs.load(); }

 private:
  // Polls without waiting, yielding the processor between polls, until a
  // handle is ready or a post arrives (true), or the window ends or a timer
  // comes due (false).
  bool IdlePoll();

  CYMThread* m_owner;
  CYMTimerQueue m_timers;
  CYMReactorImp m_reactor;
  mutable CYMQueueMutex m_queueMutex;
  std::deque<IYMEvent*> m_queue;
  bool m_sleeping = false;  // the loop waits in its poll; a post wakes it
  std::atomic<int64_t> m_idlePollUs{0};
  bool m_active = false;  // the last pass ran events or found handles ready
};

// The loop of the calling framework thread, null on a foreign thread.
CYMThreadLoop* CurrentLoop();

}  // namespace detail
}  // namespace moxbase
