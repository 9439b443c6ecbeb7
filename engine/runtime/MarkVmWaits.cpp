#include "runtime/MarkVmWaits.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace markvm {

namespace {

std::mutex g_blockedMutex;
std::unordered_map<CYMThread*, int> g_blocked;

// Signals the sender after the event ran; the sender may have stopped
// waiting, so the signal lives as long as either side needs it.
class CSignalAfterEvent : public IYMEvent {
 public:
  CSignalAfterEvent(IYMEvent* inner, std::shared_ptr<CYMEventThread> done) : m_inner(inner), m_done(std::move(done)) {}
  int OnEventFire() override {
    int rv = m_inner->OnEventFire();
    m_done->Signal();
    return rv;
  }
  void OnDestorySelf() override {
    m_inner->OnDestorySelf();
    m_done->Signal();
    delete this;
  }

 private:
  IYMEvent* m_inner;
  std::shared_ptr<CYMEventThread> m_done;
};

}  // namespace

CXmlBlockedWait::CXmlBlockedWait() : m_thread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT)) {
  if (!m_thread) return;
  std::lock_guard<std::mutex> lock(g_blockedMutex);
  ++g_blocked[m_thread];
}

CXmlBlockedWait::~CXmlBlockedWait() {
  if (!m_thread) return;
  std::lock_guard<std::mutex> lock(g_blockedMutex);
  auto it = g_blocked.find(m_thread);
  if (it != g_blocked.end() && --it->second <= 0) g_blocked.erase(it);
}

bool CXmlBlockedWait::IsBlocked(CYMThread* thread) {
  std::lock_guard<std::mutex> lock(g_blockedMutex);
  return g_blocked.count(thread) != 0;
}

int SendOrPost(CYMThread* thread, IYMEvent* event) {
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  if (thread->IsCurrentThread()) return queue->SendEvent(event);
  auto done = std::make_shared<CYMEventThread>();
  if (queue->PostEvent(new CSignalAfterEvent(event, done), 1) != CYM_OK) return CYM_ERROR_FAILURE;
  // A blocked thread cannot run the event before its own wait ends, which
  // may be waiting for the caller.
  while (done->Wait(CYMTimeValue::FromMsec(20)) != CYM_OK) {
    if (CXmlBlockedWait::IsBlocked(thread)) {
      CYM_TRACE(1, "SendOrPost: the target thread is waiting, the event stays posted");
      return CYM_OK;
    }
  }
  return CYM_OK;
}

}  // namespace markvm
