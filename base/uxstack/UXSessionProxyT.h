// The thread proxies shared by the carriers whose objects live on the
// stack's reactor thread (SCTP and TLS over the stack): the user side and
// the send queue of a session proxy, and the common part of an acceptor or
// connector proxy.
//
// Session proxies (CUXSessionProxyT):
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

#include <atomic>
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

// Acceptor and connector proxies (CUXOriginProxyT): the user's sink, the
// stop flag and the generation that tells a report of the current listen or
// connect from a late one, and the real object (`Real`) on the reactor
// thread. Reports reach the user thread as connect events, each with its
// session proxy (`Session`). A connector (kOneReport) reports once a
// connect; an acceptor every session. `RealSession` is the session type the
// real object reports. Derived (CRTP) gives
// StopReal_n(long reason) (stops m_pReal on the reactor thread),
// Session* MakeSession_n(RealSession*) (null without memory) and
// Report_u(Sink*, long result, Session*) (the sink's own call).
template <class Derived, class Sink, class Real, class RealSession, class Session, bool kOneReport>
class CUXOriginProxyT {
 public:
  using TransportProxy = Session;

  // From the connect event on the user thread: a report of a stopped or
  // restarted proxy disconnects its session (CYM_ERROR_NOT_FOUND).
  int OnIndication_u(DWORD generation, long result, Session* session) {
    if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration.load() || !m_pUserSink) {
      if (session) session->Disconnect(CYM_ERROR_NOT_INITIALIZED);
      return CYM_ERROR_NOT_FOUND;
    }
    Sink* sink = m_pUserSink;
    if (kOneReport) {
      m_StopFlag.SetStopFlag();  // one report per connect
      m_pUserSink = nullptr;
    }
    Self()->Report_u(sink, result, session);
    return CYM_OK;
  }

 protected:
  CUXOriginProxyT(CYMThread* reactor, CYMThread* user) : m_pReactor(reactor), m_pUserThread(user) {}

  // User thread: StopListen or CancelConnect. Stops at once; the real object
  // is stopped on the reactor. 0 when already stopped, else the posting's
  // result.
  int Stop_u(long reason) {
    if (m_StopFlag.IsFlagStopped()) return CYM_OK;
    m_StopFlag.SetStopFlag();
    m_pUserSink = nullptr;
    return PostCall(m_pReactor, [this, reason] {
      Self()->StopReal_n(reason);
      m_pReal.Reset();
      return 0;
    });
  }

  // The last release: stops, and deletes the proxy on the user thread once
  // the reactor has let the real object go.
  void Retire_u() {
    m_StopFlag.SetStopFlag();
    m_pUserSink = nullptr;
    PostOnce(m_pReactor, [this] {
      Self()->StopReal_n(0);
      m_pReal.Reset();
      DeleteOnThread(Self(), m_pUserThread);
      return 0;
    });
  }

  // Reactor thread: posts the report of `generation`, with a session proxy
  // for `session` when the result is 0. Without memory for the proxy:
  // nothing when `dropWithoutProxy`, else the report CYM_ERROR_OUT_OF_MEMORY.
  void PostReport_n(DWORD generation, long result, RealSession* session, bool dropWithoutProxy) {
    Session* proxy = nullptr;
    if (result == CYM_OK && session) {
      proxy = Self()->MakeSession_n(session);
      if (!proxy) {
        if (dropWithoutProxy) return;
        result = CYM_ERROR_OUT_OF_MEMORY;
      }
    }
    auto* event = new (std::nothrow) CYMProxyEventOnConnectIndication<Derived>(Self(), generation, result, proxy);
    ymproxy::PostEventTo(m_pUserThread, event);
  }

  CYMThread* m_pReactor;
  CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;
  Sink* m_pUserSink = nullptr;  // user thread
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // reactor thread
  CYMAutoPtr<Real> m_pReal;     // reactor thread

 private:
  Derived* Self() { return static_cast<Derived*>(this); }
};

}  // namespace uxstacktp
