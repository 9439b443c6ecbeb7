/*
 * Hands event pointers between threads through one lazily made adapter. One mutex guards the
 * adapter's creation and end; another, inside it, guards each post and take.
 */
#include "extension/XmlQueueAdapter.h"

#include <atomic>

namespace markvm {

namespace {

// Guards the adapter's creation and destruction.
CYMMutexThread& AdapterMutex() {
  static CYMMutexThread mutex;
  return mutex;
}

std::atomic<CXmlQueueAdapter*> g_adapter{nullptr};

}  // namespace

int CXmlEventQueue::PostEvent(CXmlEvent* event) {
  m_events.push_back(event);
  return CYM_OK;
}

int CXmlEventQueue::GetEvent(CXmlEvent*& event) {
  if (m_events.empty()) {
    event = nullptr;
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  event = m_events.front();
  m_events.pop_front();
  return CYM_OK;
}

CXmlQueueAdapter* CXmlQueueAdapter::Instance() {
  // The acquire pairs with the release store below, so a caller that skips the mutex sees a fully
  // built adapter.
  CXmlQueueAdapter* adapter = g_adapter.load(std::memory_order_acquire);
  if (adapter) return adapter;
  CYMMutexGuard guard(AdapterMutex());
  // Looked at again because another thread may have made the adapter before this one got the
  // mutex.
  adapter = g_adapter.load(std::memory_order_relaxed);
  if (!adapter) {
    adapter = new CXmlQueueAdapter;
    g_adapter.store(adapter, std::memory_order_release);
  }
  return adapter;
}

void CXmlQueueAdapter::Destory() {
  CYMMutexGuard guard(AdapterMutex());
  delete g_adapter.exchange(nullptr);
}

void CXmlQueueAdapter::GetEventFromOutputQueue(CXmlEvent*& event) {
  CYMMutexGuard guard(m_mutex);
  // The code is dropped: an empty queue shows as a null event.
  m_queue.GetEvent(event);
}

int CXmlQueueAdapter::PostEventToOutputQueue(CXmlEvent* event) {
  CYMMutexGuard guard(m_mutex);
  return m_queue.PostEvent(event);
}

}  // namespace markvm
