/*
 * Ties threads to event loops and keeps the process-wide table by which threads are found by kind,
 * posted to and stopped. A thread-local pointer leads from the running thread to its CYMThread,
 * and timers and deferred calls use it to reach the caller's own loop. A thread gets its loop, is
 * listed and started, and later is stopped, joined and deleted in that order. The manager's mutex
 * guards the list and the assigned kinds; an atomic stop flag ends each loop.
 */
#include "YMThreadManager.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "YMReferenceControl.h"
#include "YMSingleton.h"
#include "YMTrace.h"
#include "detail/YMThreadLoop.h"

namespace moxbase {

namespace {
thread_local CYMThread* t_current = nullptr;
}

namespace detail {
CYMThreadLoop* CurrentLoop() {
  CYMThread* t = t_current;
  if (!t || !t->GetEventQueue()) return nullptr;
  return static_cast<CYMThreadLoop*>(t->GetEventQueue());
}
}  // namespace detail

// ------------------------------------------------------------ one-shot wait

int CYMEventThread::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The flag is tested under the lock, so a Signal made before the wait is not lost. It stays set
  // until Reset.
  m_cond.wait(lock, [this] { return m_signalled; });
  return CYM_OK;
}

int CYMEventThread::Wait(const CYMTimeValue& timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool ok = m_cond.wait_for(lock, std::chrono::microseconds(timeout.GetTotalInUsec()),
                            [this] { return m_signalled; });
  return ok ? CYM_OK : CYM_ERROR_FAILURE;
}

void CYMEventThread::Signal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = true;
  // Notified with the lock held: a waiter cannot return, and perhaps destroy this object, before
  // notify_all is done.
  m_cond.notify_all();
}

void CYMEventThread::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = false;
}

// ------------------------------------------------------------------ timers

int CYMTimerWrapperID::Schedule(CYMTimerWrapperIDSink* sink, const CYMTimeValue& interval, uint32_t count) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  detail::CYMThreadLoop* loop = detail::CurrentLoop();
  if (!loop) {
    CYM_TRACE(0, "CYMTimerWrapperID::Schedule, the calling thread runs no loop this=" << this);
    return CYM_ERROR_FAILURE;
  }
  // Keeps the wrapper to one queue entry at most. It comes before the interval check, so a refused
  // call disarms the old timer too.
  Cancel();
  // A count of 0 repeats without end; 3 fires three times (remaining goes 3, 2, 1, then the entry
  // is erased). A zero interval is armed only with a count of 1.
  if (interval == CYMTimeValue::s_zero && count != 1) {
    // A repeating zero interval would spin: nothing is armed.
    CYM_TRACE(1, "CYMTimerWrapperID::Schedule, repeating zero interval refused this=" << this);
    return CYM_OK;
  }
  m_sink = sink;
  return loop->Timers().Schedule(this, interval, count);
}

int CYMTimerWrapperID::Cancel() {
  if (!m_queue) {
    m_id = 0;
    return CYM_OK;
  }
  return m_queue->Cancel(this);
}

bool CYMScheduleDeferredCall(void (*fn)(void*), void* arg) {
  detail::CYMThreadLoop* loop = detail::CurrentLoop();
  if (!loop) return false;
  CYMThread* t = t_current;
  // On false nothing was queued and fn will not run, so the caller still has arg to deal with.
  // Refusing after a stop also keeps calls run by the final drain from queueing more.
  if (t->IsStopped()) return false;
  loop->Timers().ScheduleCall(fn, arg);
  return true;
}

// ------------------------------------------------------------------ thread

CYMThread::CYMThread() = default;

CYMThread::~CYMThread() {
  // Without the join the OS thread would go on using the loop deleted below. A thread cannot join
  // itself, hence the last test.
  if (m_ownsOsThread && m_started && !m_joined && !IsCurrentThread()) {
    Stop();
    Join();
  }
  CYMThreadManager::Instance()->Unregister(this);
  if (t_current == this) t_current = nullptr;
  // The loop's destructor destroys queued events without firing them and runs leftover deferred
  // calls on the deleting thread.
  delete m_loop;
}

void CYMThread::BindToCallingThread() {
  // The kind is set before the thread is listed: GetThread reads it from
  // other threads under the manager's lock only.
  m_threadId = pthread_self();
  t_current = this;
}

bool CYMThread::IsCurrentThread() const { return t_current == this; }

IYMEventQueue* CYMThread::GetEventQueue() { return m_loop; }
void CYMThread::SetIdlePoll(int64_t microseconds) {
  if (m_loop) m_loop->SetIdlePoll(microseconds);
}
int64_t CYMThread::GetIdlePoll() const { return m_loop ? m_loop->GetIdlePoll() : 0; }
IYMReactor* CYMThread::GetReactor() { return m_loop ? &m_loop->Reactor() : nullptr; }

namespace {

// OpenSSL keeps per-thread state (error queue, random generator) that only
// the thread itself can give back. The framework does not link OpenSSL: the
// call is looked up in the process, and made when a library loaded it.
void ReleaseOpenSslThreadState() {
  using Stop = void (*)();
  // Looked up once, when the first thread ends; the result, null included, is kept for the rest of
  // the process.
  static Stop stop = reinterpret_cast<Stop>(dlsym(RTLD_DEFAULT, "OPENSSL_thread_stop"));
  if (stop) stop();
}

}  // namespace

void* CYMThread::ThreadMain(void* self) {
  auto* t = static_cast<CYMThread*>(self);
  CYMEnsureSingleThread::MarkThreadStarted(pthread_self());
  t->BindToCallingThread();
  // Signalled only after binding: Start returns on it, and Join then relies on m_threadId.
  t->m_startedSignal.Signal();
  t->OnThreadRun();
  // A thread that ends by itself takes no further events.
  t->m_stop.store(true);
  // PostEvent tests for a stop under the queue lock. With the flag set first, a late event is
  // either drained here or refused there.
  if (t->m_loop) t->m_loop->Drain();
  ReleaseOpenSslThreadState();
  CYMEnsureSingleThread::MarkThreadEnded(pthread_self());
  return nullptr;
}

int CYMThread::Create(long type, long reactorType) {
  if (m_started) return CYM_ERROR_ALREADY_INITIALIZED;
  m_type = type;
  m_reactorType = reactorType;
  if (!m_loop) m_loop = new detail::CYMThreadLoop(this, reactorType);
  if (!m_loop->Reactor().IsValid()) return CYM_ERROR_FAILURE;
  CYMThreadManager::Instance()->Register(this);
  return Start();
}

int CYMThread::Start() {
  if (m_started) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!m_loop) return CYM_ERROR_NOT_INITIALIZED;
  m_started = true;
  m_ownsOsThread = true;
  m_startedSignal.Reset();
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, &CYMThread::ThreadMain, this);
  if (rc != 0) {
    // Undone so that Start can be tried again and the destructor does not join a thread that was
    // never created.
    m_started = false;
    m_ownsOsThread = false;
    CYM_TRACE(0, "CYMThread::Start, pthread_create failed rc=" << rc);
    return CYM_ERROR_FAILURE;
  }
  (void)tid;  // the new thread records its own id before it signals
  m_startedSignal.Wait();
  return CYM_OK;
}

int CYMThread::OnThreadRun() { return RunEventLoop(); }


int CYMThread::RunEventLoop() {
  if (!IsCurrentThread() || !m_loop) return CYM_ERROR_FAILURE;
  while (!m_stop.load()) m_loop->RunPass(true);
  // Events still queued at the stop are destroyed, not fired.
  m_loop->Drain();
  return CYM_OK;
}

int CYMThread::RunOnce() {
  if (!IsCurrentThread() || !m_loop) return CYM_ERROR_FAILURE;
  if (m_stop.load()) return CYM_ERROR_FAILURE;
  m_loop->RunPass(false);
  return CYM_OK;
}

int CYMThread::Stop() {
  m_stop.store(true);
  // An idle loop may sit in epoll_wait without a time-out and would not look at the flag. The flag
  // is set first so that the woken loop finds it. Stop does not wait for the thread to end; Join
  // does.
  if (m_loop) m_loop->Reactor().Wake();
  return CYM_OK;
}

int CYMThread::Join() {
  if (IsCurrentThread()) return CYM_ERROR_FAILURE;
  if (!m_ownsOsThread || !m_started) return CYM_ERROR_NOT_INITIALIZED;
  // A pthread can be joined only once; StopAllThreadsForExit sets the same mark.
  if (m_joined) return CYM_OK;
  pthread_join(m_threadId, nullptr);
  m_joined = true;
  return CYM_OK;
}

// --------------------------------------------------------------- manager

CYMThreadManager* CYMThreadManager::Instance() {
  // Lives until the process ends: threads unregister from it while the
  // exit clean-up runs.
  static CYMThreadManager* s_instance = new CYMThreadManager;
  return s_instance;
}

int CYMThreadManager::Init(int argc, char** argv) { return InitThreadPool(argc, argv, 0); }

int CYMThreadManager::InitThreadPool(int argc, char** argv, int pollMode) {
  CYMMutexGuard guard(m_mutex);
  if (m_initialized) return CYM_OK;
  m_initialized = true;
  m_argc = argc;
  m_argv = argv;
  m_pollMode = pollMode != 0;
  auto* main = new CYMThread;
  main->m_loop = new detail::CYMThreadLoop(main, IYMReactor::REACTOR_EPOLL_LEVEL);
  main->m_type = CYM_THREAD_MAIN;
  main->BindToCallingThread();
  main->m_started = true;
  m_threads.push_back(main);
  return CYM_OK;
}

void CYMThreadManager::Register(CYMThread* thread) {
  CYMMutexGuard guard(m_mutex);
  if (std::find(m_threads.begin(), m_threads.end(), thread) == m_threads.end()) m_threads.push_back(thread);
}

void CYMThreadManager::Unregister(CYMThread* thread) {
  CYMMutexGuard guard(m_mutex);
  m_threads.erase(std::remove(m_threads.begin(), m_threads.end(), thread), m_threads.end());
  // Kinds assigned to the thread go with it; otherwise GetThread would hand out a deleted thread.
  m_assigned.erase(std::remove_if(m_assigned.begin(), m_assigned.end(),
                                  [thread](const std::pair<long, CYMThread*>& a) { return a.second == thread; }),
                   m_assigned.end());
}

int CYMThreadManager::AssignThreadKind(long type, CYMThread* thread) {
  if (!thread || !thread->GetEventQueue() || type == CYM_THREAD_MAIN || type == CYM_THREAD_CURRENT)
    return CYM_ERROR_INVALID_ARG;
  CYMMutexGuard guard(m_mutex);
  for (CYMThread* t : m_threads)
    if (t->m_type == type) return CYM_ERROR_ALREADY_INITIALIZED;
  for (const auto& a : m_assigned)
    if (a.first == type) return CYM_ERROR_ALREADY_INITIALIZED;
  m_assigned.emplace_back(type, thread);
  return CYM_OK;
}

CYMThread* CYMThreadManager::GetThread(long type) {
  if (type == CYM_THREAD_CURRENT) return t_current;
  CYMMutexGuard guard(m_mutex);
  for (CYMThread* t : m_threads)
    if (t->m_type == type) return t;
  for (const auto& a : m_assigned)
    if (a.first == type) return a.second;
  return nullptr;
}

long CYMThreadManager::AllocThreadType(long base) {
  CYMMutexGuard guard(m_mutex);
  static long s_next = CYM_THREAD_USER_BASE;
  // A higher base moves the shared counter up for good: after a call with base 70000 returns
  // 70000, a call with a lower base returns 70001. The last number given out is 0x7ffffffe.
  if (s_next < base) s_next = base;
  if (s_next >= 0x7fffffff) return -1;
  return s_next++;
}

int CYMThreadManager::CreateReactorThread(long type, long reactorType, CYMThread*& out) {
  out = nullptr;
  if (type == CYM_THREAD_CURRENT || type == CYM_THREAD_MAIN) return CYM_ERROR_INVALID_ARG;
  CYMMutexGuard guard(m_mutex);
  // Task threads share one kind, so there may be many. For other kinds the existing thread comes
  // back in `out` together with the error, so the caller has not gained a new one to delete.
  if (type != CYM_THREAD_TASK) {
    for (CYMThread* t : m_threads) {
      if (t->m_type == type) {
        out = t;
        return CYM_ERROR_ALREADY_INITIALIZED;
      }
    }
    for (const auto& a : m_assigned) {
      if (a.first == type) {
        out = a.second;
        return CYM_ERROR_ALREADY_INITIALIZED;
      }
    }
  }
  auto* t = new CYMThread;
  t->m_type = type;
  t->m_reactorType = reactorType;
  t->m_loop = new detail::CYMThreadLoop(t, reactorType);
  if (!t->m_loop->Reactor().IsValid()) {
    delete t;
    return CYM_ERROR_FAILURE;
  }
  // Listed but not started: events can be queued already, and they run once the caller calls
  // Start.
  m_threads.push_back(t);
  out = t;
  return CYM_OK;
}

int CYMThreadManager::CreateTaskThread(CYMThread*& out) {
  int rv = CreateReactorThread(CYM_THREAD_TASK, IYMReactor::REACTOR_EPOLL_LEVEL, out);
  if (rv != CYM_OK) return rv;
  rv = out->Start();
  if (rv != CYM_OK) {
    delete out;
    out = nullptr;
  }
  return rv;
}

int CYMThreadManager::DestroyThread(CYMThread* thread) {
  if (!thread) return CYM_ERROR_INVALID_ARG;
  if (thread->IsCurrentThread()) return CYM_ERROR_FAILURE;
  thread->Stop();
  thread->Join();
  delete thread;
  return CYM_OK;
}

int CYMThreadManager::PostToThread(CYMThread* thread, IYMEvent* event) {
  if (!event) return CYM_ERROR_INVALID_ARG;
  {
    // A thread's destructor takes it off the list before its queue goes.
    CYMMutexGuard guard(m_mutex);
    // The pointer is looked up before it is followed, so a thread already deleted and unlisted is
    // not touched.
    const bool listed = thread && std::find(m_threads.begin(), m_threads.end(), thread) != m_threads.end();
    IYMEventQueue* queue = listed && !thread->IsStopped() ? thread->GetEventQueue() : nullptr;
    if (queue) return queue->PostEvent(event);
  }
  // The caller gives up a non-null event whatever the result: PostEvent queues or destroys it, and
  // without a usable queue it is destroyed here.
  event->OnDestorySelf();
  return CYM_ERROR_FAILURE;
}

int CYMThreadManager::RunOnce(CYMThread* thread) {
  if (!thread) return CYM_ERROR_INVALID_ARG;
  return thread->RunOnce();
}

int CYMThreadManager::RunThread(CYMThread* thread, IYMEvent* first) {
  if (!thread) return CYM_ERROR_INVALID_ARG;
  // Starts nothing: `first` is only queued, and without an event queue it stays with the caller.
  if (first) return thread->GetEventQueue() ? thread->GetEventQueue()->PostEvent(first) : CYM_ERROR_FAILURE;
  return CYM_OK;
}

void CYMThreadManager::StopAllThreadsForExit() {
  CYMThreadManager* self = Instance();
  std::vector<CYMThread*> threads;
  {
    CYMMutexGuard guard(self->m_mutex);
    // A copy, so that the lock is free during the waits below; threads that are ending may need
    // the manager.
    threads = self->m_threads;
  }
  // All are told to stop before the first wait, so they wind down side by side.
  for (CYMThread* t : threads)
    if (t->m_type != CYM_THREAD_MAIN && t->m_ownsOsThread && !t->IsCurrentThread()) t->Stop();
  for (CYMThread* t : threads) {
    if (t->m_type == CYM_THREAD_MAIN || !t->m_ownsOsThread || t->IsCurrentThread() || t->m_joined) continue;
    // A user thread that never looks at its stop flag must not hang the exit.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The two seconds count from the start of each thread's own wait: three stuck threads hold the
    // exit for about six.
    deadline.tv_sec += 2;
    if (pthread_timedjoin_np(t->m_threadId, nullptr, &deadline) == 0) {
      t->m_joined = true;
    } else {
      CYM_TRACE(0, "CYMThreadManager::StopAllThreadsForExit, thread did not stop, type=" << t->m_type);
    }
  }
}

}  // namespace moxbase
