// Requests waiting for an answer, sent again every 2 seconds until the
// answer comes (RcvResponse with the request's id) or the request has been
// sent 11 times; a request that runs out of sends is reported to the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// One pending request: the caller's id, a copy of its bytes, the cookie
// handed back to the sink, and how often it was sent.
class CZOLMSimpleMessage {
 public:
  CZOLMSimpleMessage(uint32_t id, const void* data, size_t size, void* cookie);
  CZOLMSimpleMessage(const CZOLMSimpleMessage&) = delete;
  CZOLMSimpleMessage& operator=(const CZOLMSimpleMessage&) = delete;

  uint32_t m_id;
  std::unique_ptr<char[]> m_data;
  size_t m_size;
  void* m_cookie;
  uint32_t m_sendCount = 0;
  bool m_answered = false;  // answered during a retransmission pass
};

// The owner's sender. Both calls come on the queue's thread.
class CZOLMSimpleMessageQueueSink {
 public:
  virtual ~CZOLMSimpleMessageQueueSink() = default;
  // The request `id` was sent 11 times without an answer and is dropped.
  virtual void OnRequestExpired(uint32_t id, void* cookie) = 0;
  // Sends one request; the bytes are valid during the call only.
  virtual int OnSendRequest(void* cookie, const char* data, size_t size) = 0;
};

// Lives on one framework thread: the constructor schedules the
// retransmission timer there, and PostRequest, RcvResponse and the ticks run
// there. The sink may post and answer requests from inside its calls.
class CZOLMSimpleMessageQueue : public CYMTimerWrapperIDSink {
 public:
  enum { kRetransmitIntervalSec = 2, kMaxSends = 11 };

  CZOLMSimpleMessageQueue();
  ~CZOLMSimpleMessageQueue() override;
  CZOLMSimpleMessageQueue(const CZOLMSimpleMessageQueue&) = delete;
  CZOLMSimpleMessageQueue& operator=(const CZOLMSimpleMessageQueue&) = delete;

  // Stores the sender; 0.
  int Init(CZOLMSimpleMessageQueueSink* sink);
  // Copies the request, queues it and sends it at once: CYM_OK;
  // CYM_ERROR_NOT_INITIALIZED without a sink (nothing is queued),
  // CYM_ERROR_OUT_OF_MEMORY when the copy cannot be made.
  int PostRequest(uint32_t id, const void* data, size_t size, void* cookie);
  // Drops every pending request with that id; 0, also when none matched.
  int RcvResponse(uint32_t id);

  // One retransmission pass: every pending request is sent again, then
  // those sent 11 times are dropped and reported to the sink.
  void OnTimer(CYMTimerWrapperID* timer) override;

  size_t GetPendingCount() const { return m_count; }
  bool IsScheduled() const { return m_timer.IsScheduled(); }

 private:
  void Send(CZOLMSimpleMessage& message);

  CYMTimerWrapperID m_timer;
  std::list<std::unique_ptr<CZOLMSimpleMessage>> m_pending;  // oldest first
  size_t m_count = 0;
  CZOLMSimpleMessageQueueSink* m_sink = nullptr;
  bool m_inPass = false;
};

}  // namespace utils
}  // namespace zolm
