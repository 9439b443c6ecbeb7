/*
 * Funnels work onto one reactor thread, which the first Instance() call starts. m_pThread is the
 * shared state: it stays null until a start has succeeded, and the create calls and the timer
 * wrapper read it before acting, while UXReactor keeps its own copy for events. Acceptors and
 * connectors are refused to callers on other threads, whereas the timer methods may be called from
 * elsewhere and hop over with SendCall.
 */
#include "UXConnectionManager.h"

#include <new>

#include "UXEndpoints.h"
#include "UXTimer.h"
#include "moxbase/YMFunctionEvent.h"

namespace uxstacktp {

using namespace moxbase;

int UXReactor::PostEvent(IYMEvent* event, int priority) {
  if (!event) return CYM_ERROR_INVALID_ARG;
  IYMEventQueue* queue = m_pThread ? m_pThread->GetEventQueue() : nullptr;
  if (!queue) {
    // No queue will take the event, so it ends here and the caller must not use it afterwards.
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event, priority);
}

int UXReactor::SendEvent(IYMEvent* event) {
  if (!event) return CYM_ERROR_INVALID_ARG;
  IYMEventQueue* queue = m_pThread ? m_pThread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->SendEvent(event);
}

UXConnectionManager* UXConnectionManager::Instance() {
  UXConnectionManager* manager = CYMSingletonT<UXConnectionManager>::Instance();
  // Started outside the singleton's construction, which holds the
  // process-wide singleton mutex.
  if (!manager->m_pThread.load()) manager->StartThread();
  return manager;
}

void UXConnectionManager::StartThread() {
  CYMMutexGuard guard(m_Mutex);
  // Two first callers can both see null in Instance(); the second to get the mutex leaves here.
  // After a failed start the pointer stays null, so the next Instance() call tries again.
  if (m_pThread.load()) return;
  CYMThreadManager* threads = CYMThreadManager::Instance();
  long kind = threads->AllocThreadType(CYM_THREAD_USER_BASE);
  if (kind < 0) {
    CYM_TRACE(0, "UXConnectionManager, no thread kind left for the reactor");
    return;
  }
  CYMThread* thread = nullptr;
  int rv = threads->CreateReactorThread(kind, IYMReactor::REACTOR_EPOLL_LEVEL, thread);
  if (rv == CYM_OK && thread) rv = thread->Start();
  if (rv != CYM_OK || !thread) {
    CYM_TRACE(0, "UXConnectionManager, the reactor thread did not start rv=" << CYMResultText(rv));
    if (thread) threads->DestroyThread(thread);
    return;
  }
  // Set before the store, because GetReactor() hands out m_Reactor as soon as m_pThread is
  // non-null.
  m_Reactor = UXReactor(thread);
  m_pThread.store(thread);
}

bool UXConnectionManager::IsReactorThread(CYMThreadId threadId) {
  CYMThread* thread = m_pThread.load();
  return thread && pthread_equal(thread->GetThreadId(), threadId) != 0;
}

int UXConnectionManager::CheckCreate(unsigned long type) {
  CYMThread* thread = m_pThread.load();
  // Tested first, so a bad type from another thread gives CYM_ERROR_FAILURE, not
  // CYM_ERROR_INVALID_ARG.
  if (!thread || !thread->IsCurrentThread()) return CYM_ERROR_FAILURE;
  if (type != UX_ENDPOINT_TYPE_1 && type != UX_ENDPOINT_TYPE_2) return CYM_ERROR_INVALID_ARG;
  return CYM_OK;
}

int UXConnectionManager::CreateAcceptor(unsigned long type, CYMAutoPtr<UXAcceptor>& out) {
  out.Reset();
  int rv = CheckCreate(type);
  if (rv != CYM_OK) return rv;
  auto* made = new (std::nothrow) CUXAcceptor(type, m_pThread.load());
  if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  out = made;
  return CYM_OK;
}

int UXConnectionManager::CreateConnector(unsigned long type, CYMAutoPtr<UXConnector>& out) {
  out.Reset();
  int rv = CheckCreate(type);
  if (rv != CYM_OK) return rv;
  auto* made = new (std::nothrow) CUXConnector(type, m_pThread.load());
  if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  out = made;
  return CYM_OK;
}

// ------------------------------------------------------------------ timer

CPSTimerWrapperID::~CPSTimerWrapperID() { Cancel(); }

int CPSTimerWrapperID::Schedule(UXTimerWrapperIDSink* sink, const CYMTimeValue& interval, uint32_t count) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  CYMThread* thread = UXConnectionManager::Instance()->GetReactorThread();
  if (!thread) return CYM_ERROR_FAILURE;
  return SendCall(thread, [this, sink, interval, count] {
    // Set on the reactor thread, where OnTimer reads it, so the two cannot overlap.
    m_pSink = sink;
    return m_Timer.Schedule(this, interval, count);
  });
}

// The destructor relies on the wait in SendCall: the timer is cancelled on its own thread before
// the object goes.
int CPSTimerWrapperID::Cancel() {
  CYMThread* thread = UXConnectionManager::Instance()->GetReactorThread();
  // Armed on the reactor thread only; once that has ended nothing fires.
  if (!thread || thread->IsCurrentThread() || thread->IsStopped()) return m_Timer.Cancel();
  return SendCall(thread, [this] { return m_Timer.Cancel(); });
}

bool CPSTimerWrapperID::IsScheduled() const {
  CYMThread* thread = UXConnectionManager::Instance()->GetReactorThread();
  if (!thread || thread->IsCurrentThread() || thread->IsStopped()) return m_Timer.IsScheduled();
  // Captured by reference, since SendCall waits for the result; it stays false if the call cannot
  // be made.
  bool scheduled = false;
  SendCall(thread, [this, &scheduled] {
    scheduled = m_Timer.IsScheduled();
    return CYM_OK;
  });
  return scheduled;
}

void CPSTimerWrapperID::OnTimer(CYMTimerWrapperID*) {
  if (m_pSink) m_pSink->OnTimer(this);
}

}  // namespace uxstacktp
