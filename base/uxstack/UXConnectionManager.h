// The stack's connection manager: owns the stack's reactor thread (a loop
// thread of an allocated kind with a level-triggered reactor) and makes the
// real acceptors and connectors, which run on that thread only.
#pragma once

#include <atomic>

#include "UXTransportInterface.h"

namespace uxstacktp {

// The stack's reactor thread as its users see it: events in, run there.
class UXReactor {
 public:
  explicit UXReactor(CYMThread* thread) : m_pThread(thread) {}
  // Queues the event on the reactor thread and returns at once; the event
  // is destroyed unfired (and CYM_ERROR_FAILURE given) when the thread has ended.
  int PostEvent(moxbase::IYMEvent* event, int priority = 1);
  // Runs the event on the reactor thread and returns its result; inline when
  // called there.
  int SendEvent(moxbase::IYMEvent* event);
  CYMThread* GetThread() const { return m_pThread; }
  bool IsCurrentThread() const { return m_pThread && m_pThread->IsCurrentThread(); }

 private:
  CYMThread* m_pThread;
};

class UXConnectionManager {
 public:
  // Starts the reactor thread on the first call (and waits until it runs).
  static UXConnectionManager* Instance();

  // Null when the thread could not be started.
  UXReactor* GetReactor() { return m_pThread.load() ? &m_Reactor : nullptr; }
  CYMThread* GetReactorThread() { return m_pThread.load(); }
  bool IsReactorThread(moxbase::CYMThreadId threadId);

  // On the reactor thread only: a real acceptor or connector of `type`
  // (UX_ENDPOINT_TYPE_1 or _2), `out` holding the only reference. Elsewhere
  // CYM_ERROR_FAILURE; an unknown type CYM_ERROR_INVALID_ARG; `out` is empty
  // on failure.
  int CreateAcceptor(unsigned long type, CYMAutoPtr<UXAcceptor>& out);
  int CreateConnector(unsigned long type, CYMAutoPtr<UXConnector>& out);

 private:
  friend class moxbase::CYMSingletonT<UXConnectionManager>;
  UXConnectionManager() = default;
  ~UXConnectionManager() = default;
  void StartThread();
  int CheckCreate(unsigned long type);

  moxbase::CYMMutexThread m_Mutex;

  std::atomic<CYMThread*> m_pThread{nullptr};
  UXReactor m_Reactor{nullptr};
};

}  // namespace uxstacktp
