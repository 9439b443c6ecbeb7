#include "detail/YMThreadLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "YMThreadManager.h"
#include "YMTrace.h"

namespace moxbase {
namespace detail {

namespace {

int64_t NowUsec() { return CYMTimeValue::GetMonotonic().GetTotalInUsec(); }

}  // namespace

// ---------------------------------------------------------------- timers

CYMTimerQueue::~CYMTimerQueue() {
  CYMMutexGuard guard(m_mutex);
  for (auto& kv : m_byId) {
    if (kv.second->wrapper) {
      kv.second->wrapper->m_queue = nullptr;
      kv.second->wrapper->m_id = 0;
    }
    delete kv.second;
  }
  m_byId.clear();
  m_byDeadline.clear();
}

uint64_t CYMTimerQueue::Insert(Entry* e) {
  e->id = m_nextId++;
  m_byDeadline.emplace(std::make_pair(e->deadline, e->id), e);
  m_byId.emplace(e->id, e);
  return e->id;
}

void CYMTimerQueue::Erase(uint64_t id) {
  auto it = m_byId.find(id);
  if (it == m_byId.end()) return;
  Entry* e = it->second;
  m_byDeadline.erase(std::make_pair(e->deadline, e->id));
  m_byId.erase(it);
  delete e;
}

int CYMTimerQueue::Schedule(CYMTimerWrapperID* timer, const CYMTimeValue& interval, uint32_t count) {
  CYMMutexGuard guard(m_mutex);
  auto* e = new Entry;
  e->deadline = NowUsec() + interval.GetTotalInUsec();
  e->interval = interval.GetTotalInUsec();
  e->remaining = count;
  e->wrapper = timer;
  timer->m_id = Insert(e);
  timer->m_queue = this;
  return CYM_OK;
}

int CYMTimerQueue::Cancel(CYMTimerWrapperID* timer) {
  CYMMutexGuard guard(m_mutex);
  uint64_t id = timer->m_id;
  timer->m_id = 0;
  timer->m_queue = nullptr;
  if (!id) return CYM_OK;
  if (id == m_firingId) {
    m_firingCancelled = true;
  } else {
    Erase(id);
  }
  return CYM_OK;
}

long CYMTimerQueue::Schedule(IYMTimerHandler* handler, void* arg, const CYMTimeValue& delay,
                             const CYMTimeValue& interval) {
  if (!handler) return -1;
  CYMMutexGuard guard(m_mutex);
  auto* e = new Entry;
  e->deadline = NowUsec() + delay.GetTotalInUsec();
  e->interval = interval.GetTotalInUsec();
  e->remaining = e->interval > 0 ? 0 : 1;
  e->handler = handler;
  e->arg = arg;
  return static_cast<long>(Insert(e));
}

int CYMTimerQueue::CancelHandler(IYMTimerHandler* handler) {
  CYMMutexGuard guard(m_mutex);
  std::vector<uint64_t> ids;
  for (auto& kv : m_byId)
    if (kv.second->handler == handler) ids.push_back(kv.first);
  for (uint64_t id : ids) {
    if (id == m_firingId) m_firingCancelled = true; else Erase(id);
  }
  if (m_firingId && !m_firingCancelled) {
    auto it = m_byId.find(m_firingId);
    if (it != m_byId.end() && it->second->handler == handler) m_firingCancelled = true;
  }
  return CYM_OK;
}

int CYMTimerQueue::CancelId(long id) {
  CYMMutexGuard guard(m_mutex);
  uint64_t key = static_cast<uint64_t>(id);
  if (key == m_firingId) {
    m_firingCancelled = true;
    return CYM_OK;
  }
  if (!m_byId.count(key)) return CYM_ERROR_NOT_FOUND;
  Erase(key);
  return CYM_OK;
}

void CYMTimerQueue::ScheduleCall(void (*fn)(void*), void* arg) {
  // A plain list: deferred calls (deferred deletes above all) come and go
  // far more often than timers. Each keeps its place in the order of
  // deadlines among the timers.
  CYMMutexGuard guard(m_mutex);
  m_calls.push_back(Call{NowUsec(), m_nextId++, fn, arg});
}

int CYMTimerQueue::RunDue() {
  std::vector<Call> calls;
  std::vector<std::pair<int64_t, uint64_t>> due;
  int64_t now = NowUsec();
  {
    CYMMutexGuard guard(m_mutex);
    // Only what existed when the pass began: a timer armed or a call made
    // while firing waits for the next pass.
    calls.swap(m_calls);
    m_calls.swap(m_spareCalls);
    uint64_t limit = m_nextId;
    for (auto& kv : m_byDeadline) {
      if (kv.first.first > now) break;
      if (kv.first.second < limit) due.push_back(kv.first);
    }
  }
  int fired = 0;
  size_t next = 0;
  for (size_t t = 0; t <= due.size(); ++t) {
    // The calls that come before this timer by deadline, then the timer.
    while (next < calls.size() &&
           (t == due.size() || std::make_pair(calls[next].deadline, calls[next].id) < due[t])) {
      calls[next].fn(calls[next].arg);
      ++next;
      ++fired;
    }
    if (t == due.size()) break;
    if (FireTimer(due[t].second, now)) ++fired;
  }
  if (calls.capacity() > 0) {
    // The room stays: for the next calls, or as the spare when calls were
    // made meanwhile.
    calls.clear();
    CYMMutexGuard guard(m_mutex);
    std::vector<Call>& keep = m_calls.empty() ? m_calls : m_spareCalls;
    if (calls.capacity() > keep.capacity()) keep.swap(calls);
  }
  return fired;
}

bool CYMTimerQueue::FireTimer(uint64_t id, int64_t now) {
  Entry copy;
  {
    CYMMutexGuard guard(m_mutex);
    auto it = m_byId.find(id);
    if (it == m_byId.end()) return false;
    copy = *it->second;
    m_firingId = id;
    m_firingCancelled = false;
  }
  if (copy.wrapper) {
    if (copy.wrapper->m_sink) copy.wrapper->m_sink->OnTimer(copy.wrapper);
  } else if (copy.handler) {
    copy.handler->OnTimeout(CYMTimeValue::GetTimeOfDay(), copy.arg);
  }
  CYMMutexGuard guard(m_mutex);
  m_firingId = 0;
  auto it = m_byId.find(id);
  if (it == m_byId.end()) return true;
  Entry* e = it->second;
  bool again = !m_firingCancelled && (e->remaining == 0 || e->remaining > 1);
  if (!again) {
    // The wrapper may be gone when it was cancelled inside OnTimer.
    if (!m_firingCancelled && e->wrapper) {
      e->wrapper->m_id = 0;
      e->wrapper->m_queue = nullptr;
    }
    Erase(id);
    return true;
  }
  if (e->remaining > 1) --e->remaining;
  m_byDeadline.erase(std::make_pair(e->deadline, e->id));
  e->deadline += e->interval;
  if (e->deadline < now) e->deadline = now + e->interval;  // do not catch up a backlog
  m_byDeadline.emplace(std::make_pair(e->deadline, e->id), e);
  return true;
}

int CYMTimerQueue::NextTimeoutMs() const {
  CYMMutexGuard guard(m_mutex);
  if (!m_calls.empty()) return 0;
  if (m_byDeadline.empty()) return -1;
  int64_t wait = m_byDeadline.begin()->first.first - NowUsec();
  if (wait <= 0) return 0;
  int64_t ms = (wait + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

void CYMTimerQueue::RunPendingCallsAtExit() {
  for (;;) {
    std::vector<Call> calls;
    {
      CYMMutexGuard guard(m_mutex);
      calls.swap(m_calls);
    }
    if (calls.empty()) return;
    for (const Call& call : calls) call.fn(call.arg);
  }
}

// --------------------------------------------------------------- reactor

CYMReactorImp::CYMReactorImp(long type, CYMTimerQueue& timers) : m_type(type), m_timers(timers) {
  if (m_type == REACTOR_EPOLL_LEVEL_ALT) m_type = REACTOR_EPOLL_LEVEL;
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epoll >= 0 && m_wakeFd >= 0) {
    // Edge-triggered: each write reports once and nothing has to read the
    // count back, so a wake-up costs the woken loop no extra system call.
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = m_wakeFd;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
  } else {
    CYM_TRACE(0, "CYMReactorImp::CYMReactorImp, epoll or eventfd failed, errno=" << errno);
  }
}

CYMReactorImp::~CYMReactorImp() {
  if (m_wakeFd >= 0) close(m_wakeFd);
  if (m_epoll >= 0) close(m_epoll);
}

void CYMReactorImp::Wake() {
  uint64_t one = 1;
  if (write(m_wakeFd, &one, sizeof(one)) < 0 && errno == EAGAIN) {
    // The count is never read back; should it ever fill, empty it.
    uint64_t count;
    if (read(m_wakeFd, &count, sizeof(count)) > 0) {
      ssize_t rc = write(m_wakeFd, &one, sizeof(one));
      (void)rc;
    }
  }
}

uint32_t CYMReactorImp::EpollBits(const Registration& r) const {
  uint32_t bits = 0;
  if (r.mask & (IYMEventHandler::READ_MASK | IYMEventHandler::ACCEPT_MASK)) bits |= EPOLLIN;
  if (r.mask & (IYMEventHandler::WRITE_MASK | IYMEventHandler::CONNECT_MASK)) bits |= EPOLLOUT;
  if (r.mask & IYMEventHandler::EXCEPT_MASK) bits |= EPOLLPRI;
  if (r.stream) bits |= EPOLLRDHUP;
  if (m_type == REACTOR_EPOLL_EDGE) bits |= EPOLLET;
  return bits;
}

void CYMReactorImp::Apply(int fd, Registration& r, bool added) {
  if (r.parked) return;
  struct epoll_event ev = {};
  ev.events = EpollBits(r);
  ev.data.fd = fd;
  int op = added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(m_epoll, op, fd, &ev) != 0) {
    // The descriptor may have been closed and reused behind our back.
    int other = added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(m_epoll, other, fd, &ev) != 0)
      CYM_TRACE(0, "CYMReactorImp::Apply, epoll_ctl failed fd=" << fd << " errno=" << errno);
  }
}

int CYMReactorImp::RegisterHandler(IYMEventHandler* handler, long mask) {
  if (!handler) return CYM_ERROR_INVALID_ARG;
  int fd = handler->GetHandle();
  if (fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  mask &= IYMEventHandler::ALL_EVENTS_MASK;
  auto it = m_handlers.find(fd);
  if (it != m_handlers.end() && it->second.handler == handler) {
    Registration& r = it->second;
    long before = r.mask;
    r.mask |= mask;
    if (r.mask != before) Apply(fd, r, false);
    return CYM_ERROR_FOUND;
  }
  Registration r;
  r.handler = handler;
  r.mask = mask;
  r.generation = m_nextGeneration++;
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
    r.stream = (type == SOCK_STREAM || type == SOCK_SEQPACKET) && !(mask & IYMEventHandler::ACCEPT_MASK);
  } else {
    r.stream = (errno == ENOTSOCK);  // pipes report their writer's close like streams
  }
  bool added = (it == m_handlers.end());
  if (!added) {
    // Another handler's registration under this handle is replaced.
    auto other = m_handleOf.find(it->second.handler);
    if (other != m_handleOf.end() && other->second == fd) m_handleOf.erase(other);
  }
  m_handlers[fd] = r;
  m_handleOf[handler] = fd;
  Apply(fd, m_handlers[fd], added);
  return CYM_OK;
}

void CYMReactorImp::Erase(std::unordered_map<int, Registration>::iterator it) {
  auto handle = m_handleOf.find(it->second.handler);
  if (handle != m_handleOf.end() && handle->second == it->first) m_handleOf.erase(handle);
  m_handlers.erase(it);
}

int CYMReactorImp::RemoveHandler(IYMEventHandler* handler, long mask) {
  if (!handler) return CYM_ERROR_INVALID_ARG;
  int fd = handler->GetHandle();
  auto it = m_handlers.find(fd);
  if (it == m_handlers.end() || it->second.handler != handler) {
    // The handle may already be detached: the handle it was registered under.
    auto handle = m_handleOf.find(handler);
    if (handle == m_handleOf.end()) return CYM_ERROR_NOT_FOUND;
    it = m_handlers.find(handle->second);
    if (it == m_handlers.end() || it->second.handler != handler) return CYM_ERROR_NOT_FOUND;
    fd = it->first;
  }
  Registration& r = it->second;
  r.mask &= ~mask;
  if ((r.mask & IYMEventHandler::ALL_EVENTS_MASK) == 0) {
    if (!r.parked) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    Erase(it);
  } else {
    Apply(fd, r, false);
  }
  return CYM_OK;
}

int CYMReactorImp::NotifyHandler(IYMEventHandler* handler, long mask) {
  if (!handler) return CYM_ERROR_INVALID_ARG;
  int fd = handler->GetHandle();
  auto it = m_handlers.find(fd);
  if (it == m_handlers.end() || it->second.handler != handler) return CYM_ERROR_NOT_FOUND;
  m_notices.push_back(Notice{fd, it->second.generation, mask});
  return CYM_OK;
}

long CYMReactorImp::ScheduleTimer(IYMTimerHandler* handler, void* arg, const CYMTimeValue& delay,
                                  const CYMTimeValue& interval) {
  return m_timers.Schedule(handler, arg, delay, interval);
}

int CYMReactorImp::CancelTimer(IYMTimerHandler* handler) { return m_timers.CancelHandler(handler); }
int CYMReactorImp::CancelTimer(long timerId) { return m_timers.CancelId(timerId); }

bool CYMReactorImp::Current(int fd, uint64_t generation) const {
  auto it = m_handlers.find(fd);
  return it != m_handlers.end() && it->second.generation == generation;
}

void CYMReactorImp::CloseRegistration(int fd, uint64_t generation) {
  if (!Current(fd, generation)) return;
  auto it = m_handlers.find(fd);
  Registration r = it->second;
  if (!r.parked) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
  Erase(it);
  r.handler->OnClose(fd, IYMEventHandler::CLOSE_MASK);
}

void CYMReactorImp::Dispatch(int fd, uint32_t events) {
  auto it = m_handlers.find(fd);
  if (it == m_handlers.end()) return;
  Registration& r = it->second;
  const uint64_t gen = r.generation;
  IYMEventHandler* h = r.handler;

  if (r.mask & IYMEventHandler::CONNECT_MASK) {
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno = err;
      CloseRegistration(fd, gen);
      return;
    }
    struct sockaddr_storage peer;
    socklen_t plen = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      // Not connected and no error: a local connect to a full backlog never
      // completes. Park it; the connector's time-out reports it.
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
      r.parked = true;
      return;
    }
    r.mask &= ~IYMEventHandler::CONNECT_MASK;
    Apply(fd, r, false);
    h->OnOutput(fd);
    return;
  }

  const bool hangup = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (!r.stream && (events & EPOLLERR)) {
    // A datagram socket's pending ICMP error: clear it and go on.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if ((events & EPOLLPRI) && (r.mask & IYMEventHandler::EXCEPT_MASK)) {
    h->OnException(fd);
    if (!Current(fd, gen)) return;
  }
  bool wantsInput = (r.mask & (IYMEventHandler::READ_MASK | IYMEventHandler::ACCEPT_MASK)) != 0;
  if (wantsInput && ((events & EPOLLIN) || (r.stream && hangup))) {
    errno = 0;
    int rv = h->OnInput(fd);
    int err = errno;
    if (!Current(fd, gen)) return;
    if (r.stream && rv < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != 0) {
      CloseRegistration(fd, gen);
      return;
    }
  }
  if (r.stream && hangup) {
    CloseRegistration(fd, gen);
    return;
  }
  if ((events & EPOLLOUT) && (m_handlers[fd].mask & IYMEventHandler::WRITE_MASK)) {
    h->OnOutput(fd);
  }
}

void CYMReactorImp::RunNotices() {
  std::vector<Notice> notices;
  notices.swap(m_notices);
  for (const Notice& n : notices) {
    if (!Current(n.fd, n.generation)) continue;
    if (n.mask & IYMEventHandler::CLOSE_MASK) {
      CloseRegistration(n.fd, n.generation);
    } else if (n.mask & IYMEventHandler::WRITE_MASK) {
      m_handlers[n.fd].handler->OnOutput(n.fd);
    } else if (n.mask & IYMEventHandler::READ_MASK) {
      m_handlers[n.fd].handler->OnInput(n.fd);
    }
  }
}

int CYMReactorImp::Poll(int timeoutMs) {
  const int notices = static_cast<int>(m_notices.size());
  if (notices > 0) timeoutMs = 0;
  struct epoll_event events[256];
  const int n = epoll_wait(m_epoll, events, 256, timeoutMs);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == m_wakeFd) continue;
    Dispatch(fd, events[i].events);
  }
  RunNotices();
  return (n > 0 ? n : 0) + notices;
}

// ------------------------------------------------------------------ loop

CYMThreadLoop::CYMThreadLoop(CYMThread* owner, long reactorType)
    : m_owner(owner), m_reactor(reactorType, m_timers) {}

CYMThreadLoop::~CYMThreadLoop() { Drain(); }

int CYMThreadLoop::PostEvent(IYMEvent* event, int priority) {
  (void)priority;  // accepted; the queue is FIFO
  if (!event) return CYM_ERROR_INVALID_ARG;
  // A post from the loop's own thread is made while the loop runs (a
  // handler its poll called, an event): its next pass finds the event
  // before it waits, so no wake-up is written.
  const bool own = m_owner->IsCurrentThread();
  bool wake;
  {
    std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
    if (m_owner->IsStopped()) {
      wake = false;  // the event is destroyed below, outside the lock
    } else {
      m_queue.push_back(event);
      event = nullptr;
      // Only a loop that waits needs the wake-up: a running one looks at
      // the queue before it waits.
      wake = m_sleeping && !own;
      if (wake) m_sleeping = false;
    }
  }
  if (event) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  if (wake) m_reactor.Wake();
  return CYM_OK;
}

namespace {

// Carries a sent event and wakes its sender once the target is done with it.
class CYMSyncEvent : public IYMEvent {
 public:
  explicit CYMSyncEvent(IYMEvent* inner) : m_inner(inner) {}
  int OnEventFire() override {
    m_result = m_inner->OnEventFire();
    m_fired = true;
    return m_result;
  }
  void OnDestorySelf() override {
    m_inner->OnDestorySelf();
    if (!m_fired) m_result = CYM_ERROR_FAILURE;
    m_done.Signal();  // the sender may free this at once
  }
  int Wait() {
    m_done.Wait();
    return m_result;
  }

 private:
  IYMEvent* m_inner;
  int m_result = CYM_ERROR_FAILURE;
  bool m_fired = false;
  CYMEventThread m_done;
};

}  // namespace

int CYMThreadLoop::SendEvent(IYMEvent* event) {
  if (!event) return CYM_ERROR_INVALID_ARG;
  if (m_owner->IsCurrentThread()) {
    int rv = event->OnEventFire();
    event->OnDestorySelf();
    return rv;
  }
  if (m_owner->IsStopped()) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  CYMSyncEvent sync(event);
  if (PostEvent(&sync, 1) != CYM_OK) return CYM_ERROR_FAILURE;
  return sync.Wait();
}

size_t CYMThreadLoop::GetPendingNum() const {
  std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
  return m_queue.size();
}

void CYMThreadLoop::RunPass(bool wait) {
  m_timers.RunDue();

  std::deque<IYMEvent*> batch;
  bool sleep;
  {
    std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
    batch.swap(m_queue);
    // Nothing to run: the loop waits in its poll and says so to the
    // posters, whose next post wakes it.
    sleep = wait && batch.empty();
    m_sleeping = sleep;
  }
  if (sleep) {
    // A loop that just had work polls on for a while first: in a burst the
    // next packet then finds it running instead of waking it (and the
    // processor it sleeps on) again.
    if (!(m_active && IdlePoll())) m_active = m_reactor.Poll(m_timers.NextTimeoutMs()) > 0;
    std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
    m_sleeping = false;
    return;
  }
  m_active = true;
  while (!batch.empty()) {
    IYMEvent* e = batch.front();
    batch.pop_front();
    if (m_owner->IsStopped()) {
      e->OnDestorySelf();
      continue;
    }
    e->OnEventFire();
    e->OnDestorySelf();
  }
  if (m_owner->IsStopped()) return;
  // Readiness after the work, without waiting: the loop waits only in a
  // pass that finds the queue empty. A waiting loop whose queue is empty
  // goes straight to that pass, whose poll returns ready handles at once.
  if (wait) {
    std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
    if (m_queue.empty()) return;
  }
  m_reactor.Poll(0);
}

bool CYMThreadLoop::IdlePoll() {
  const int64_t window = m_idlePollUs.load(std::memory_order_relaxed);
  if (window <= 0) return false;
  const int64_t end = NowUsec() + window;
  for (;;) {
    // A post while the loop polls here wakes it as it would wake a waiting one.
    if (m_reactor.Poll(0) > 0 || m_owner->IsStopped()) return true;
    if (NowUsec() >= end || m_timers.NextTimeoutMs() == 0) return false;
    // Other work on this processor goes first: polling must not delay it.
    sched_yield();
  }
}

void CYMThreadLoop::Drain() {
  for (;;) {
    std::deque<IYMEvent*> batch;
    {
      std::lock_guard<CYMQueueMutex> lock(m_queueMutex);
      batch.swap(m_queue);
    }
    if (batch.empty()) break;
    for (IYMEvent* e : batch) e->OnDestorySelf();
  }
  m_timers.RunPendingCallsAtExit();
}

}  // namespace detail
}  // namespace moxbase
