// The user side and the send queue of a session proxy over the stack, shared
// by the carriers whose sessions live on the stack's reactor thread (the
// SCTP association and the TLS session proxies).
//
// What the real session delivers before OpenWithSink waits and follows it,
// in order, with a disconnect last; nothing reaches the user after
// Disconnect. Sends are duplicated into a queue that the reactor drains; a
// send is refused (CYM_ERROR_PARTIAL_DATA, nothing taken) while the queue
// holds more than kQueueLimit bytes, and one OnSend follows once half of it
// has gone.
//
// Derived (CRTP) gives the sink's own calls on the user thread,
// DeliverReceive_u(CYMMessageBlock&), DeliverSend_u() and
// DeliverDisconnect_u(Sink*, long reason), and on the reactor thread
// Flush_n() (takes the outbox and sends, then reports with Sent_n) and
// Close_n(long reason).
#pragma once

#include <deque>
#include <new>

#include "moxbase/YMFunctionEvent.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace uxstacktp {

template <class Derived, class Sink>
class CUXSessionProxyT {
 public:
  // Bytes a proxy holds for the reactor before it refuses further sends.
  static constexpr size_t kQueueLimit = 4 * 1024 * 1024;

  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }

 protected:
  CUXSessionProxyT(CYMThread* reactor, CYMThread* user) : m_pReactor(reactor), m_pUserThread(user) {
    m_StopFlag.SetStartFlag();
  }
  ~CUXSessionProxyT() {
    for (CYMMessageBlock* b : m_Early) ymproxy::FreeChain(b);
    for (CYMMessageBlock* b : m_Outbox) ymproxy::FreeChain(b);
  }

  // User thread: OpenWithSink. CYM_ERROR_INVALID_ARG for a null sink,
  // CYM_ERROR_NOT_INITIALIZED once stopped.
  int Open_u(Sink* sink) {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
    m_pUserSink = sink;
    if (m_bOpened) return CYM_OK;
    m_bOpened = true;
    if (!m_Early.empty() || m_bEarlyDisconnect)
      PostCall(m_pUserThread, [this] {
        DeliverEarly_u();
        return 0;
      });
    return CYM_OK;
  }

  // User thread: Disconnect. Stops at once; the reactor closes the session.
  int Disconnect_u(long reason) {
    if (IsStopped()) return CYM_OK;
    m_StopFlag.SetStopFlag();
    m_pUserSink = nullptr;
    for (CYMMessageBlock* b : m_Early) ymproxy::FreeChain(b);
    m_Early.clear();
    m_bEarlyDisconnect = false;
    return PostCall(m_pReactor, [this, reason] {
      Self()->Close_n(reason);
      return 0;
    });
  }

  // User thread: queues a duplicate of the `len` bytes of `data` for the
  // reactor. 0, the chain advanced over them; CYM_ERROR_PARTIAL_DATA while
  // the queue is full; CYM_ERROR_OUT_OF_MEMORY; or the posting failure (the
  // reactor ended: the chain goes with the proxy).
  template <class Parameter>
  int Enqueue_u(CYMMessageBlock& data, size_t len, Parameter* parameter) {
    bool post = false;
    {
      CYMMutexGuard guard(m_SendMutex);
      if (m_Queued > 0 && m_Queued + len > kQueueLimit) {
        m_bOwedOnSend = true;
        return CYM_ERROR_PARTIAL_DATA;
      }
      CYMMessageBlock* dup = data.DuplicateChained();
      if (!dup) return CYM_ERROR_OUT_OF_MEMORY;
      m_Outbox.push_back(dup);
      m_Queued += len;
      if (!m_bFlushPosted) post = m_bFlushPosted = true;
    }
    if (post) {
      int rv = PostCall(m_pReactor, [this] {
        Self()->Flush_n();
        return 0;
      });
      if (rv != CYM_OK) return rv;
    }
    data.AdvanceChainedReadPtr(len);
    if (parameter) parameter->m_qwSent = len;
    return CYM_OK;
  }

  // Reactor thread: what the user queued since the last flush.
  std::deque<CYMMessageBlock*> TakeOutbox_n() {
    CYMMutexGuard guard(m_SendMutex);
    std::deque<CYMMessageBlock*> taken;
    taken.swap(m_Outbox);
    m_bFlushPosted = false;
    return taken;
  }

  // Reactor thread: `bytes` of the queue are gone (sent or dropped); an
  // owed OnSend is posted once half of the limit is free.
  void Sent_n(size_t bytes) {
    bool notify = false;
    {
      CYMMutexGuard guard(m_SendMutex);
      m_Queued -= bytes < m_Queued ? bytes : m_Queued;
      if (m_bOwedOnSend && m_Queued <= kQueueLimit / 2) {
        m_bOwedOnSend = false;
        notify = true;
      }
    }
    if (notify)
      PostCall(m_pUserThread, [this] {
        if (!IsStopped() && m_pUserSink) Self()->DeliverSend_u();
        return 0;
      });
  }

  // Reactor thread: `bytes` of the queue were dropped with the session.
  void Dropped_n(size_t bytes) {
    CYMMutexGuard guard(m_SendMutex);
    m_Queued -= bytes < m_Queued ? bytes : m_Queued;
  }

  // Reactor thread: the real session's data and end, carried to the user.
  void PostReceive_n(CYMMessageBlock& data) {
    if (IsStopped() || m_bRealClosed) return;
    CYMMessageBlock* copy = data.DuplicateChained();
    if (!copy) return;
    if (PostCall(m_pUserThread, [this, copy] {
          OnReceive_u(copy);
          return 0;
        }) != CYM_OK)
      ymproxy::FreeChain(copy);
  }
  void PostDisconnect_n(long reason) {
    if (!IsStopped())
      PostCall(m_pUserThread, [this, reason] {
        OnDisconnect_u(reason);
        return 0;
      });
  }

  CYMThread* m_pReactor;
  CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;

  // User thread.
  Sink* m_pUserSink = nullptr;
  bool m_bOpened = false;

  // Reactor thread.
  bool m_bRealClosed = false;

 private:
  Derived* Self() { return static_cast<Derived*>(this); }

  void DeliverEarly_u() {
    while (!m_Early.empty()) {
      CYMMessageBlock* data = m_Early.front();
      m_Early.pop_front();
      if (!IsStopped() && m_pUserSink) Self()->DeliverReceive_u(*data);
      ymproxy::FreeChain(data);
    }
    if (m_bEarlyDisconnect) {
      m_bEarlyDisconnect = false;
      OnDisconnect_u(m_lEarlyReason);
    }
  }
  void OnReceive_u(CYMMessageBlock* data) {
    if (IsStopped()) {
      ymproxy::FreeChain(data);
      return;
    }
    if (!m_bOpened || !m_Early.empty()) {
      m_Early.push_back(data);
      return;
    }
    if (m_pUserSink) Self()->DeliverReceive_u(*data);
    ymproxy::FreeChain(data);
  }
  void OnDisconnect_u(long reason) {
    if (IsStopped()) return;
    if (!m_bOpened || !m_Early.empty()) {
      m_bEarlyDisconnect = true;
      m_lEarlyReason = reason;
      return;
    }
    m_StopFlag.SetStopFlag();
    Sink* sink = m_pUserSink;
    m_pUserSink = nullptr;
    if (sink) Self()->DeliverDisconnect_u(sink, reason);
  }

  // User thread.
  std::deque<CYMMessageBlock*> m_Early;
  bool m_bEarlyDisconnect = false;
  long m_lEarlyReason = 0;

  // Both threads.
  moxbase::CYMMutexThread m_SendMutex;
  std::deque<CYMMessageBlock*> m_Outbox;
  size_t m_Queued = 0;  // bytes taken from the user, not yet by the session
  bool m_bFlushPosted = false;
  bool m_bOwedOnSend = false;
};

}  // namespace uxstacktp
