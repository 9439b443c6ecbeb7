// Real connectors of the fast local IPC library: the wrapper that users hold
// and the carrier-specific inner connectors it drives.
#pragma once

#include "qpipe/YMIPCCarrier.h"
#include "qpipe/YMIPCTransport.h"
#include "moxbase/YMConnectorWrapperT.h"

namespace qpipe {

class IYMIPCConnectorInternal : public IYMConnectorInternalT<CYMIPCAddr> {};

// The connector users hold; the logic is in CYMConnectorWrapperT.
class CYMIPCConnectorWrapper : public CYMConnectorWrapperT<CYMIPCCarrierTraits, CYMIPCConnectorWrapper> {
 public:
  using CYMConnectorWrapperT::CYMConnectorWrapperT;
};

// Stream inner connector: opens a non-blocking local stream socket (bound to
// the local address when one is given), connects it to the peer path and
// hands the transport to the wrapper once the socket is connected. A local
// connect mostly completes at once: that transport is handed over from a
// zero-delay timer, never inside Connect, without a pass through the
// reactor; a pending connect waits for the reactor's connect notice.
template <class Wrapper, class Transport, class Socket>
class CYMIPCConnectorTcpT : public CYMEventHandlerIgnoring, public IYMIPCConnectorInternal, public IYMTimerHandler {
 public:
  CYMIPCConnectorTcpT(IYMReactor* reactor, Wrapper* wrapper)
      : m_pReactor(reactor), m_pWrapper(wrapper), m_lReactorType(reactor ? reactor->GetReactorType() : 0) {}
  ~CYMIPCConnectorTcpT() override { Close(); }

  int Connect(const CYMIPCAddr& peer, CYMIPCAddr* local) override {
    if (local) m_LocalAddr = *local;
    if (!m_pReactor) return -1;
    auto* transport = new (std::nothrow) Transport(m_pReactor);
    if (!transport) return -1;
    Close();  // an earlier pending transport is replaced
    m_pTransport = transport;
    Socket& socket = transport->GetSocket();
    if (socket.Open(true) != 0) return -1;
    if (socket.Bind(m_LocalAddr) != 0) return -1;
    int connected = socket.Connect(peer);
    if (connected == CYM_SOCKET_CONNECTED) {
      m_bTimer = true;
      m_pReactor->ScheduleTimer(this, nullptr, CYMTimeValue::s_zero);
      return 0;
    }
    if (connected != CYM_SOCKET_CONNECT_PENDING) return -1;
    int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::CONNECT_MASK);
    if (rv != CYM_OK && rv != CYM_ERROR_FOUND) return -1;
    m_bRegistered = true;
    return 0;
  }

  int Close() override {
    if (m_bTimer) m_pReactor->CancelTimer(this);
    m_bTimer = false;
    if (m_bRegistered && m_pTransport && m_pTransport->GetSocket().IsOpen())
      m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_bRegistered = false;
    m_pTransport.Reset();
    return 0;
  }

  int GetHandle() const override { return m_pTransport ? m_pTransport->GetSocket().GetHandle() : -1; }
  // Connected: the transport goes to the wrapper.
  int OnOutput(int fd) override {
    (void)fd;
    HandOver();
    return 0;
  }
  // The connect that completed at once.
  int OnTimeout(const CYMTimeValue& now, void* argument) override {
    (void)now;
    (void)argument;
    m_bTimer = false;
    HandOver();
    return 0;
  }
  // The reactor closed the pending socket (the connect failed).
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    m_bRegistered = false;  // the reactor forgot the handle
    Close();
    m_pWrapper->HandleInnerIndication(CYM_ERROR_NETWORK_SOCKET_ERROR, nullptr, this);
    return 0;
  }

 private:
  // The wrapper's sink may release the wrapper, and with it this object,
  // so nothing here is touched after the hand-over.
  void HandOver() {
    if (!m_pTransport) return;
    if (m_bRegistered) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_bRegistered = false;
    CYMAutoPtr<Transport> transport(std::move(m_pTransport));
    // Opened non-blocking and bound to the local path (or to none). The
    // peer's address is read from the socket: it is the path the listener
    // bound, which may be spelt otherwise than the path connected to.
    transport->SetConnectedSocket(m_LocalAddr, nullptr);
    m_pWrapper->HandleInnerIndication(CYM_OK, transport.Get(), this);
  }

  IYMReactor* m_pReactor;
  Wrapper* m_pWrapper;
  CYMAutoPtr<Transport> m_pTransport;
  CYMIPCAddr m_LocalAddr;
  long m_lReactorType;
  bool m_bRegistered = false;  // waits for the reactor's connect notice
  bool m_bTimer = false;       // the zero-delay hand-over is scheduled
};

typedef CYMIPCConnectorTcpT<CYMIPCConnectorWrapper, CYMIPCTransportTcp, CYMIPCSocketTcp> CYMIPCConnectorTcp;

// Datagram inner connector: the shared packet connector over local
// datagram sockets bound to a path.
template <class Wrapper, class Transport, class Socket>
class CYMIPCConnectorUdpT : public CYMPacketConnectorT<CYMIPCCarrierTraits, Wrapper, Transport, Socket> {
 public:
  using CYMPacketConnectorT<CYMIPCCarrierTraits, Wrapper, Transport, Socket>::CYMPacketConnectorT;
};

typedef CYMIPCConnectorUdpT<CYMIPCConnectorWrapper, CYMIPCTransportUdp, CYMIPCSocketUdp> CYMIPCConnectorUdp;

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMConnectorWrapperT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCConnectorWrapper>;
