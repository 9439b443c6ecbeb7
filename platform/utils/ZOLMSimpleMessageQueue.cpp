/*
 * Sends requests through a sink and repeats them on a timer until a response with the same id
 * arrives or the send limit is reached. PostRequest needs the sink from Init; it copies the
 * payload, queues it and sends it at once. While OnTimer walks the list, m_inPass makes
 * RcvResponse mark entries instead of erasing them.
 */
#include "ZOLMSimpleMessageQueue.h"

#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace zolm {
namespace utils {

// An empty payload still gets one byte, so a null m_data can only mean a failed allocation, which
// PostRequest checks.
CZOLMSimpleMessage::CZOLMSimpleMessage(uint32_t id, const void* data, size_t size, void* cookie)
    : m_id(id), m_data(new (std::nothrow) char[size ? size : 1]), m_size(size), m_cookie(cookie) {
  if (m_data && size) memcpy(m_data.get(), data, size);
}

CZOLMSimpleMessageQueue::CZOLMSimpleMessageQueue() {
  const int rv = m_timer.Schedule(this, CYMTimeValue(kRetransmitIntervalSec, 0));
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CZOLMSimpleMessageQueue, the retransmission timer cannot be scheduled (" << rv << ") this=" << this);
  }
}

CZOLMSimpleMessageQueue::~CZOLMSimpleMessageQueue() { m_timer.Cancel(); }

int CZOLMSimpleMessageQueue::Init(CZOLMSimpleMessageQueueSink* sink) {
  m_sink = sink;
  return CYM_OK;
}

void CZOLMSimpleMessageQueue::Send(CZOLMSimpleMessage& message) {
  ++message.m_sendCount;
  // This must stay the last use of message: outside a pass, a sink that answers from inside the
  // call erases it through RcvResponse.
  if (m_sink) m_sink->OnSendRequest(message.m_cookie, message.m_data.get(), message.m_size);
}

int CZOLMSimpleMessageQueue::PostRequest(uint32_t id, const void* data, size_t size, void* cookie) {
  if (!m_sink) return CYM_ERROR_NOT_INITIALIZED;
  if (size && !data) return CYM_ERROR_INVALID_ARG;
  std::unique_ptr<CZOLMSimpleMessage> message(new (std::nothrow) CZOLMSimpleMessage(id, data, size, cookie));
  if (!message || !message->m_data) return CYM_ERROR_OUT_OF_MEMORY;
  CZOLMSimpleMessage& ref = *message;
  // Queued before it is sent, so a response arriving during the send finds it.
  m_pending.push_back(std::move(message));
  ++m_count;
  Send(ref);
  return CYM_OK;
}

int CZOLMSimpleMessageQueue::RcvResponse(uint32_t id) {
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    CZOLMSimpleMessage& message = **it;
    // The walk goes on after a match, so one response settles all pending requests that share the
    // id. An unknown id is not an error.
    if (message.m_id != id || message.m_answered) {
      ++it;
    } else if (m_inPass) {
      // A pass walks the list: the entry goes when the pass is over.
      message.m_answered = true;
      --m_count;
      ++it;
    } else {
      it = m_pending.erase(it);
      --m_count;
    }
  }
  return CYM_OK;
}

void CZOLMSimpleMessageQueue::OnTimer(CYMTimerWrapperID* /*timer*/) {
  if (m_pending.empty() || m_inPass) return;
  // Only the requests pending when the pass began are sent again; one the
  // sink posts meanwhile was sent when it was posted.
  m_inPass = true;
  const auto last = std::prev(m_pending.end());
  for (auto it = m_pending.begin();; ++it) {
    if (!(*it)->m_answered) Send(**it);
    if (it == last) break;
  }
  m_inPass = false;

  std::vector<std::pair<uint32_t, void*>> expired;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    CZOLMSimpleMessage& message = **it;
    if (message.m_answered) {
      // RcvResponse already lowered m_count for this entry.
      it = m_pending.erase(it);
    } else if (message.m_sendCount >= kMaxSends) {
      expired.emplace_back(message.m_id, message.m_cookie);
      it = m_pending.erase(it);
      --m_count;
    } else {
      ++it;
    }
  }
  // The sink is told after the walk, so it may post or answer requests without disturbing an
  // iterator.
  for (const auto& entry : expired) {
    if (m_sink) m_sink->OnRequestExpired(entry.first, entry.second);
  }
}

}  // namespace utils
}  // namespace zolm
