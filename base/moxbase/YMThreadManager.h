// Framework threads, each with an event queue, a timer queue and a reactor,
// and the thread manager that finds them by kind.
#pragma once

#include <pthread.h>

#include <atomic>
#include <utility>
#include <vector>

#include "YMEvent.h"
#include "YMReactor.h"
#include "YMMutex.h"

namespace moxbase {

namespace detail {
class CYMThreadLoop;
}

typedef pthread_t CYMThreadId;

enum CYMThreadType : long {
  CYM_THREAD_MAIN = 0,
  CYM_THREAD_NETWORK = 1,
  CYM_THREAD_TASK = 2,
  CYM_THREAD_CURRENT = 3,       // lookup only: the calling thread's own
  CYM_THREAD_USER_BASE = 1024,  // first number AllocThreadType hands out
};

// A framework thread. The manager creates loop threads (reactor and task
// threads); a subclass overrides OnThreadRun to run code of its own and
// services its queue only if it runs the loop itself (RunEventLoop).
class CYMThread {
 public:
  CYMThread();
  virtual ~CYMThread();
  CYMThread(const CYMThread&) = delete;
  CYMThread& operator=(const CYMThread&) = delete;

  // Starts an OS thread of kind `type` that runs OnThreadRun; returns once
  // the thread is registered and running.
  int Create(long type, long reactorType = IYMReactor::REACTOR_EPOLL_LEVEL);
  // For a thread made by CreateReactorThread: starts it; returns once its
  // loop runs. CYM_ERROR_ALREADY_INITIALIZED when already started.
  int Start();
  // Default: the event loop until Stop. On the main thread the host calls
  // it to run the main loop.
  virtual int OnThreadRun();
  // The loop: due timers, the events queued when the pass began, readiness.
  int RunEventLoop();
  // One pass without waiting (the calling thread must be this thread).
  int RunOnce();
  // After a pass that ran events or found sockets ready, the loop polls on
  // without waiting for up to `microseconds` (yielding its processor between
  // polls) before it sleeps. 0, the default, sleeps at once.
  void SetIdlePoll(int64_t microseconds);
  int64_t GetIdlePoll() const;
  // Ends the loop after the current event; pending events are destroyed unfired.
  int Stop();
  // CYM_ERROR_FAILURE when called on the thread itself.
  int Join();
  bool IsStopped() const { return m_stop.load(); }

  IYMEventQueue* GetEventQueue();
  IYMReactor* GetReactor();
  CYMThreadId GetThreadId() const { return m_threadId; }
  long GetThreadType() const { return m_type; }
  bool IsCurrentThread() const;

 private:
  friend class CYMThreadManager;
  static void* ThreadMain(void* self);
  void BindToCallingThread();

  long m_type = -1;
  long m_reactorType = IYMReactor::REACTOR_EPOLL_LEVEL;
  CYMThreadId m_threadId{};
  bool m_ownsOsThread = false;
  bool m_started = false;
  bool m_joined = false;
  std::atomic<bool> m_stop{false};
  detail::CYMThreadLoop* m_loop = nullptr;
  CYMEventThread m_startedSignal;
};

class CYMThreadManager {
 public:
  static CYMThreadManager* Instance();

  // Registers the calling thread as the main thread (kind 0) with its queue
  // and timers. A second call returns 0 and changes nothing; `pollMode` is
  // only stored.
  int Init(int argc = 0, char** argv = nullptr);
  int InitThreadPool(int argc, char** argv, int pollMode);
  bool IsPollMode() const { return m_pollMode; }
  int GetArgc() const { return m_argc; }
  char** GetArgv() const { return m_argv; }

  // Kinds 0 and 1, an allocated kind (its first thread), or 3 (the calling
  // thread's own, null on a foreign thread).
  CYMThread* GetThread(long type);
  // Next free kind number at or above `base`; -1 when none is left.
  long AllocThreadType(long base = CYM_THREAD_USER_BASE);
  long GetDefaultReactorType() const { return IYMReactor::REACTOR_EPOLL_EDGE; }
  // A loop thread of `type` with a reactor of `reactorType`, not started.
  // CYM_ERROR_ALREADY_INITIALIZED with the existing thread when that kind already exists.
  int CreateReactorThread(long type, long reactorType, CYMThread*& out);
  // A new started loop thread.
  int CreateTaskThread(CYMThread*& out);
  // Lists a running loop thread also under `type` (not 0 or 3), so that
  // GetThread(type) finds it: the main thread can serve as the network
  // thread. CYM_ERROR_ALREADY_INITIALIZED when a thread holds that kind.
  int AssignThreadKind(long type, CYMThread* thread);
  // Stops, joins and deletes a thread the manager made.
  int DestroyThread(CYMThread* thread);
  // Posts `event` to `thread` while it is one of the manager's threads; a
  // thread destroyed meanwhile (its pointer kept by a caller) takes nothing
  // and the event is destroyed unrun: CYM_ERROR_FAILURE.
  int PostToThread(CYMThread* thread, IYMEvent* event);

  // A process-wide mutex distinct from the singleton mutex.
  CYMMutexThread& GetThreadMutex() { return m_threadMutex; }
  static bool IsEqualCurrentThread(CYMThreadId id) { return pthread_equal(id, pthread_self()) != 0; }

  // One pass of `thread`'s loop without waiting.
  int RunOnce(CYMThread* thread);
  // Posts `first` (if any) to `thread` and returns; it fires when that loop
  // next runs.
  int RunThread(CYMThread* thread, IYMEvent* first = nullptr);

  // Exit clean-up: stops and joins every framework thread but the main one.
  static void StopAllThreadsForExit();

 private:
  friend class CYMThread;
  CYMThreadManager() = default;
  void Register(CYMThread* thread);
  void Unregister(CYMThread* thread);

  CYMMutexThread m_mutex;
  CYMMutexThread m_threadMutex;
  std::vector<CYMThread*> m_threads;
  std::vector<std::pair<long, CYMThread*>> m_assigned;  // further kinds of listed threads
  bool m_initialized = false;
  bool m_pollMode = false;
  int m_argc = 0;
  char** m_argv = nullptr;
};

}  // namespace moxbase
