/*
 * Carries messages to sinks on other threads by posting events to the queues of the threads they
 * are bound to. ZOLTInit binds a sink to the calling thread, and ZOLTRegisterTno then adds the
 * numbers under which it can be addressed. SendZOLTMessage walks the bindings under the manager's
 * mutex and posts a duplicate of the message to those that match. When the event fires, the
 * binding passes the message on to its sink; the init and uninit notices take the same road.
 */
#include "ZOLMZolt.h"

#include <new>

namespace zolm {
namespace utils {

namespace {

// A message for one binding. The event owns its duplicate of the chain and
// destroys it with itself, fired or not.
class CZOLTEventSendData : public IYMEvent {
 public:
  CZOLTEventSendData(CZOLTThread* binding, CYMMessageBlock* data, uint16_t tno, void* cookie)
      : m_binding(binding), m_data(data), m_tno(tno), m_cookie(cookie) {}
  ~CZOLTEventSendData() override {
    if (m_data) m_data->DestroyChained();
  }
  int OnEventFire() override {
    m_binding->OnMessage(*m_data, m_tno, m_cookie);
    return CYM_OK;
  }

 private:
  // Not owned, so the binding must outlive each event still queued for it. Bindings are deleted in
  // the manager's destructor.
  CZOLTThread* m_binding;
  CYMMessageBlock* m_data;
  uint16_t m_tno;
  void* m_cookie;
};

// Carries no cookie of its own; the binding supplies the one given to ZOLTInit when the event
// fires.
class CZOLTEventInit : public IYMEvent {
 public:
  explicit CZOLTEventInit(CZOLTThread* binding) : m_binding(binding) {}
  int OnEventFire() override {
    m_binding->OnInit();
    return CYM_OK;
  }

 private:
  CZOLTThread* m_binding;
};

class CZOLTEventUnInit : public IYMEvent {
 public:
  explicit CZOLTEventUnInit(CZOLTThread* binding) : m_binding(binding) {}
  int OnEventFire() override {
    m_binding->OnUnInit();
    return CYM_OK;
  }

 private:
  CZOLTThread* m_binding;
};

// Posts to the binding's thread; a refused event has been destroyed by the queue.
int PostToThread(CYMThread* thread, IYMEvent* event) {
  // Accepting null lets callers pass the result of a nothrow new without a check.
  if (!event) return CYM_ERROR_FAILURE;
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    // No queue has taken the event yet, so it is freed here, along with any message copy it owns.
    // After PostEvent it must not be touched, whatever the result.
    delete event;
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace

// ---- CZOLTThread ----

CZOLTThread::CZOLTThread(IZOLTSink* sink, CYMThread* thread, void* initCookie)
    : m_sink(sink), m_thread(thread), m_initCookie(initCookie) {}

int CZOLTThread::Init() { return CYM_OK; }

int CZOLTThread::RegisterTno(uint16_t tno, void* cookie) {
  // A number registered twice on one binding fails the second time and keeps its first cookie.
  return m_tnoMap.emplace(tno, cookie).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLTThread::UnRegisterTno(uint16_t tno) {
  return m_tnoMap.erase(tno) ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLTThread::GetTno(uint16_t tno, void*& cookie) const {
  auto it = m_tnoMap.find(tno);
  if (it == m_tnoMap.end()) return CYM_ERROR_FAILURE;
  // Written only when the number is found, so the caller's value survives a miss.
  cookie = it->second;
  return CYM_OK;
}

int CZOLTThread::PostZOLTMessage(const CYMMessageBlock& message, uint16_t tno, void* cookie) {
  // Each event gets its own duplicate, because it fires later and destroys its chain, while the
  // caller keeps the original.
  CYMMessageBlock* copy = message.DuplicateChained();
  if (!copy) return CYM_ERROR_FAILURE;
  CZOLTEventSendData* event = new (std::nothrow) CZOLTEventSendData(this, copy, tno, cookie);
  if (!event) {
    // Without an event the copy has no owner yet, so it is released by hand.
    copy->DestroyChained();
    return CYM_ERROR_FAILURE;
  }
  return PostToThread(m_thread, event);
}

int CZOLTThread::NotifyInitOk() { return PostToThread(m_thread, new (std::nothrow) CZOLTEventInit(this)); }

int CZOLTThread::NotifyUnInit() { return PostToThread(m_thread, new (std::nothrow) CZOLTEventUnInit(this)); }

void CZOLTThread::OnMessage(CYMMessageBlock& message, uint16_t tno, void* cookie) {
  if (m_sink) m_sink->OnZOLTMessage(message, tno, cookie);
}

void CZOLTThread::OnInit() {
  if (m_sink) m_sink->OnZOLTInit(m_initCookie);
}

void CZOLTThread::OnUnInit() {
  if (m_sink) m_sink->OnZOLTUnInit();
}

// ---- CZOLTManager ----

CZOLTManager* CZOLTManager::Instance() { return CYMSingletonT<CZOLTManager>::Instance(); }

CZOLTManager::~CZOLTManager() {
  CYMMutexGuard guard(m_mutex);
  for (CZOLTThread* binding : m_threads) delete binding;
  m_threads.clear();
}

// Must be called on the thread where the sink wants its callbacks, since that thread is looked up
// here and stored in the binding.
int CZOLTManager::ZOLTInit(IZOLTSink* sink, void* cookie) {
  if (!sink) return CYM_ERROR_FAILURE;
  // Messages are delivered through the bound thread's queue: a thread the
  // framework does not know could never receive them.
  CYMThread* thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!thread || !thread->GetEventQueue()) {
    CYM_TRACE(0, "ZOLTInit, the calling thread has no event queue, sink=" << static_cast<void*>(sink));
    return CYM_ERROR_FAILURE;
  }
  CZOLTThread* binding = new (std::nothrow) CZOLTThread(sink, thread, cookie);
  if (!binding) return CYM_ERROR_FAILURE;
  CYMMutexGuard guard(m_mutex);
  binding->Init();
  // There is no check for a sink that is already bound: a second call adds another binding, and a
  // broadcast then reaches the sink once for each.
  m_threads.push_back(binding);
  return CYM_OK;
}

int CZOLTManager::ZOLTRegisterTno(IZOLTSink* sink, uint16_t tno, void* cookie) {
  CYMMutexGuard guard(m_mutex);
  for (CZOLTThread* binding : m_threads) {
    // Applies to each binding of the sink. The result is dropped, so CYM_OK comes back even if the
    // number was taken or no binding matched.
    if (binding->GetSink() == sink) binding->RegisterTno(tno, cookie);
  }
  return CYM_OK;
}

int CZOLTManager::ZOLTUnRegisterTno(IZOLTSink* sink, uint16_t tno) {
  CYMMutexGuard guard(m_mutex);
  for (CZOLTThread* binding : m_threads) {
    if (binding->GetSink() == sink) binding->UnRegisterTno(tno);
  }
  return CYM_OK;
}

int CZOLTManager::SendZOLTMessage(CYMMessageBlock& message, uint16_t tno, uint16_t dstTno) {
  CYMMutexGuard guard(m_mutex);
  for (CZOLTThread* binding : m_threads) {
    void* cookie = nullptr;
    // dstTno selects the receivers and their cookie, while the sink is told the sender's tno. With
    // tno 5 and dstTno 9, a sink that registered 9 with cookie c receives the message with 5 and
    // c.
    if (binding->GetTno(dstTno, cookie) != CYM_OK) continue;
    // A failed post does not stop the loop or change the result, so CYM_OK does not confirm
    // delivery.
    binding->PostZOLTMessage(message, tno, cookie);
  }
  return CYM_OK;
}

int CZOLTManager::SendZOLTMessage(CYMMessageBlock& message, uint16_t tno) {
  CYMMutexGuard guard(m_mutex);
  // Goes to each binding, registered numbers or not, including the sender's own if it has one. The
  // cookie is null because no number was matched.
  for (CZOLTThread* binding : m_threads) binding->PostZOLTMessage(message, tno, nullptr);
  return CYM_OK;
}

int CZOLTManager::NotifyZOLTInitEnd() {
  CYMMutexGuard guard(m_mutex);
  // Just queues the notice, so this may return before a sink has seen it.
  for (CZOLTThread* binding : m_threads) binding->NotifyInitOk();
  return CYM_OK;
}

int CZOLTManager::NotifyZOLTUnInit() {
  CYMMutexGuard guard(m_mutex);
  // The bindings stay in the list, so messages sent afterwards are still posted to them.
  for (CZOLTThread* binding : m_threads) binding->NotifyUnInit();
  return CYM_OK;
}

// ---- free functions ----

int ZOLTInit(IZOLTSink* sink, void* cookie) { return CZOLTManager::Instance()->ZOLTInit(sink, cookie); }

// Like the other free functions here, this works on the single manager instance, so callers share
// one set of bindings.
int ZOLTRegisterTno(IZOLTSink* sink, uint16_t tno, void* cookie) {
  return CZOLTManager::Instance()->ZOLTRegisterTno(sink, tno, cookie);
}

int ZOLTUnRegisterTno(IZOLTSink* sink, uint16_t tno) {
  return CZOLTManager::Instance()->ZOLTUnRegisterTno(sink, tno);
}

int SendZOLTMessage(CYMMessageBlock& message, uint16_t tno, uint16_t dstTno) {
  return CZOLTManager::Instance()->SendZOLTMessage(message, tno, dstTno);
}

int NotifyZOLTInitEnd() { return CZOLTManager::Instance()->NotifyZOLTInitEnd(); }

int NotifyZOLTUnInit() { return CZOLTManager::Instance()->NotifyZOLTUnInit(); }

}  // namespace utils
}  // namespace zolm
