// The connector users hold, shared by the transport libraries whose
// connector interfaces have the same shape but their own names. Every
// outcome reaches the sink asynchronously: a failure at once through a
// zero-delay timer (CYM_ERROR_NETWORK_CONNECT_ERROR), a time-out through a one-shot timer (CYM_ERROR_NETWORK_CONNECT_TIMEOUT),
// completion or a reactor close through the carrier-specific inner
// connector. A single-thread object of its owning thread.
//
// Traits names the library's types and hooks:
//   Connector, ConnectorSink, Transport, Addr, Internal (the inner
//   connector interface: Connect(peer, local) 0 or -1, Close());
//   static constexpr unsigned long kTypeStream, kTypeDatagram;
//   static Internal* NewStream(IYMReactor*, Derived*), NewDatagram(...)
//   (null when out of memory);
//   static void UnlinkLocal(const Addr&) (removes a stale local socket file);
//   static void Indicate(ConnectorSink*, long, Transport*, origin) (calls
//   the library's connect indication).
// Derived is the library's concrete wrapper; its inner connectors report
// to HandleInnerIndication.
#pragma once

#include <cstdint>
#include <new>

#include "moxbase/moxbase.h"

// The carrier-specific part of a connector, which the wrapper drives.
template <class Addr>
class IYMConnectorInternalT {
 public:
  // 0 when the connect is under way or done, -1 when it failed.
  virtual int Connect(const Addr& peer, Addr* local) = 0;
  virtual int Close() = 0;
  virtual ~IYMConnectorInternalT() = default;
};

template <class Traits, class Derived>
class CYMConnectorWrapperT : public Traits::Connector,
                             public IYMTimerHandler,
                             public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  using ConnectorSink = typename Traits::ConnectorSink;
  using Transport = typename Traits::Transport;
  using Addr = typename Traits::Addr;
  using Internal = typename Traits::Internal;

  explicit CYMConnectorWrapperT(CYMThread* thread) : m_pReactor(thread ? thread->GetReactor() : nullptr) {}
  ~CYMConnectorWrapperT() override {
    if (!m_bIdle) EndPending();
    if (m_pReactor) m_pReactor->CancelTimer(this);
    delete m_pInner;
  }

  int IsConnector() override { return 1; }
  void AsycConnect(ConnectorSink* sink, const Addr& peer, CYMTimeValue* timeout = nullptr,
                   Addr* local = nullptr) override;
  void CancelConnect() override {
    if (!m_bIdle) EndPending();
    m_pSink = nullptr;
  }

  // Makes the inner connector of the carrier type: 0; CYM_ERROR_ALREADY_INITIALIZED already made;
  // CYM_ERROR_NOT_INITIALIZED no reactor; CYM_ERROR_INVALID_ARG unknown type; CYM_ERROR_OUT_OF_MEMORY out of memory.
  virtual int Init(unsigned long type);
  // IYMTimerHandler: the CYM_ERROR_NETWORK_CONNECT_ERROR and CYM_ERROR_NETWORK_CONNECT_TIMEOUT reports.
  int OnTimeout(const CYMTimeValue& now, void* argument) override;

  IYMReactor* GetReactor() const { return m_pReactor; }

  // From the inner connector: the connect completed (0 with the transport)
  // or the reactor closed the pending socket.
  int HandleInnerIndication(long result, Transport* transport, Internal* inner);

 private:
  static void* TimerArgument(long code) { return reinterpret_cast<void*>(static_cast<intptr_t>(code)); }
  // A pending connect ends: idle, inner connector closed, timers cancelled.
  void EndPending() {
    m_bIdle = true;
    if (m_pInner) m_pInner->Close();
    if (m_pReactor) m_pReactor->CancelTimer(this);
  }

  IYMReactor* m_pReactor;
  ConnectorSink* m_pSink = nullptr;
  Internal* m_pInner = nullptr;
  bool m_bIdle = true;
};

template <class Traits, class Derived>
int CYMConnectorWrapperT<Traits, Derived>::Init(unsigned long type) {
  if (m_pInner) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  if (type == Traits::kTypeDatagram) {
    m_pInner = Traits::NewDatagram(m_pReactor, static_cast<Derived*>(this));
  } else if (type == Traits::kTypeStream) {
    m_pInner = Traits::NewStream(m_pReactor, static_cast<Derived*>(this));
  } else {
    m_bIdle = true;
    m_pReactor->CancelTimer(this);
    return CYM_ERROR_INVALID_ARG;
  }
  if (!m_pInner) {
    m_bIdle = true;
    m_pReactor->CancelTimer(this);
    return CYM_ERROR_OUT_OF_MEMORY;
  }
  return CYM_OK;
}

template <class Traits, class Derived>
void CYMConnectorWrapperT<Traits, Derived>::AsycConnect(ConnectorSink* sink, const Addr& peer,
                                                        CYMTimeValue* timeout, Addr* local) {
  // A connect started again drops the earlier one and its timers.
  if (!m_bIdle) EndPending();
  m_pSink = sink;
  m_bIdle = false;
  if (local) Traits::UnlinkLocal(*local);
  if (!m_pReactor) return;
  if (!m_pInner || !sink || m_pInner->Connect(peer, local) == -1) {
    // Reported from the next loop pass, never inside this call.
    m_pReactor->ScheduleTimer(this, TimerArgument(CYM_ERROR_NETWORK_CONNECT_ERROR), CYMTimeValue::s_zero);
    return;
  }
  if (timeout) m_pReactor->ScheduleTimer(this, TimerArgument(CYM_ERROR_NETWORK_CONNECT_TIMEOUT), *timeout);
}

template <class Traits, class Derived>
int CYMConnectorWrapperT<Traits, Derived>::OnTimeout(const CYMTimeValue& now, void* argument) {
  (void)now;
  long code = static_cast<long>(reinterpret_cast<intptr_t>(argument));
  if (code != CYM_ERROR_NETWORK_CONNECT_ERROR && code != CYM_ERROR_NETWORK_CONNECT_TIMEOUT) return 0;
  if (!m_bIdle) EndPending();
  // The sink may release this connector inside the call.
  AddReference();
  if (m_pSink) Traits::Indicate(m_pSink, code, nullptr, this);
  ReleaseReference();
  return 0;
}

template <class Traits, class Derived>
int CYMConnectorWrapperT<Traits, Derived>::HandleInnerIndication(long result, Transport* transport,
                                                                 Internal* inner) {
  (void)inner;
  CYMAutoPtr<Transport> hold(transport);
  AddReference();
  if (!m_bIdle) EndPending();
  if (m_pSink) {
    if (result != CYM_OK || !transport)
      Traits::Indicate(m_pSink, result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, this);
    else
      Traits::Indicate(m_pSink, CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

// Packet inner connector of the local socket libraries: opens a packet
// socket on the local address (unbound when none is given) and connects it
// to the peer, which succeeds or fails at once; the transport is handed to
// the wrapper from a zero-delay timer, never inside Connect. Beside the
// wrapper's, Traits gives static int OpenLocal(Socket&, const Addr& local)
// (0 when the socket is open on the local address, or unbound for an empty
// one). Transport is made with (reactor, peer, null acceptor).
template <class Traits, class Wrapper, class Transport, class Socket>
class CYMPacketConnectorT : public CYMEventHandlerIgnoring, public Traits::Internal, public IYMTimerHandler {
 public:
  using Addr = typename Traits::Addr;

  CYMPacketConnectorT(IYMReactor* reactor, Wrapper* wrapper)
      : m_pReactor(reactor), m_pWrapper(wrapper), m_lReactorType(reactor ? reactor->GetReactorType() : 0) {}
  ~CYMPacketConnectorT() override { Close(); }

  int Connect(const Addr& peer, Addr* local) override {
    if (local) m_LocalAddr = *local;
    Traits::UnlinkLocal(m_LocalAddr);
    if (m_pTransport || !m_pReactor) return -1;
    auto* transport = new (std::nothrow) Transport(m_pReactor, peer, nullptr);
    if (!transport) return -1;
    m_pTransport = transport;
    Socket& socket = transport->GetSocket();
    if (Traits::OpenLocal(socket, m_LocalAddr) != 0 || socket.Connect(peer) != 0) return -1;
    m_pReactor->ScheduleTimer(this, nullptr, CYMTimeValue::s_zero);
    return 0;
  }

  int Close() override {
    if (m_pReactor) m_pReactor->CancelTimer(this);
    m_pTransport.Reset();
    return 0;
  }

  // The hand-over. The wrapper's sink may release the wrapper, and with it
  // this object, so nothing here is touched after it.
  int OnTimeout(const CYMTimeValue& now, void* argument) override {
    (void)now;
    (void)argument;
    if (!m_pTransport) return 0;
    CYMAutoPtr<Transport> transport(std::move(m_pTransport));
    m_pWrapper->HandleInnerIndication(CYM_OK, transport.Get(), this);
    return 0;
  }

  int GetHandle() const override { return m_pTransport ? m_pTransport->GetSocket().GetHandle() : -1; }

 private:
  IYMReactor* m_pReactor;
  Wrapper* m_pWrapper;
  CYMAutoPtr<Transport> m_pTransport;  // pending until handed over
  Addr m_LocalAddr;
  long m_lReactorType;
};
