// Real connectors of the shared-memory socket library: the wrapper that users hold
// and the carrier-specific inner connectors it drives.
#pragma once

#include "qmem/YMQMemCarrier.h"
#include "qmem/YMQMemTransport.h"
#include "moxbase/YMConnectorWrapperT.h"

namespace qmem {

class IYMQMemConnectorInternal : public IYMConnectorInternalT<CYMShmAddr> {};

// The connector users hold; the logic is in CYMConnectorWrapperT.
class CYMQMemConnectorWrapper
    : public CYMConnectorWrapperT<CYMQMemCarrierTraits, CYMQMemConnectorWrapper> {
 public:
  using CYMConnectorWrapperT::CYMConnectorWrapperT;
};

// Stream inner connector: opens a shared-memory stream socket as the
// connecting side (on the local address when one is given), connects it to
// the peer and hands the transport to the wrapper once the socket is
// connected and its handshake completed.
template <class Wrapper, class Transport, class Socket>
class CYMQMemConnectorStreamT : public CYMEventHandlerIgnoring, public IYMQMemConnectorInternal {
 public:
  CYMQMemConnectorStreamT(IYMReactor* reactor, Wrapper* wrapper)
      : m_pReactor(reactor), m_pWrapper(wrapper), m_lReactorType(reactor ? reactor->GetReactorType() : 0) {}
  ~CYMQMemConnectorStreamT() override { Close(); }

  int Connect(const CYMShmAddr& peer, CYMShmAddr* local) override {
    if (local) m_LocalAddr = *local;
    if (!m_pReactor) return -1;
    auto* transport = new (std::nothrow) Transport(m_pReactor);
    if (!transport) return -1;
    Close();  // an earlier pending transport is replaced
    m_pTransport = transport;
    Socket& socket = transport->GetSocket();
    if (socket.Open(m_LocalAddr, true) != 0) return -1;
    int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::CONNECT_MASK);
    if (rv != CYM_OK && rv != CYM_ERROR_FOUND) return -1;
    int connected = socket.Connect(peer);
    if (connected == -1) return -1;
    if (connected == CYM_SOCKET_CONNECT_PENDING) return 0;
    // Completion takes the same path as a delayed connect.
    return m_pReactor->NotifyHandler(this, IYMEventHandler::WRITE_MASK) == CYM_OK ? 0 : -1;
  }

  int Close() override {
    if (m_pTransport && m_pTransport->GetSocket().IsOpen())
      m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_pTransport.Reset();
    return 0;
  }

  int GetHandle() const override { return m_pTransport ? m_pTransport->GetSocket().GetHandle() : -1; }
  // Connected: the transport goes to the wrapper. The wrapper's sink may
  // release the wrapper, and with it this object, so nothing here is
  // touched after the hand-over.
  int OnOutput(int fd) override {
    (void)fd;
    if (!m_pTransport) return 0;
    m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    CYMAutoPtr<Transport> transport(std::move(m_pTransport));
    transport->GetSocket().ConnectAccept();
    m_pWrapper->HandleInnerIndication(CYM_OK, transport.Get(), this);
    return 0;
  }
  // The reactor closed the pending socket (the connect failed).
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    Close();
    m_pWrapper->HandleInnerIndication(CYM_ERROR_NETWORK_SOCKET_ERROR, nullptr, this);
    return 0;
  }

 private:
  IYMReactor* m_pReactor;
  Wrapper* m_pWrapper;
  CYMAutoPtr<Transport> m_pTransport;
  CYMShmAddr m_LocalAddr;
  long m_lReactorType;
};

typedef CYMQMemConnectorStreamT<CYMQMemConnectorWrapper, CYMQMemTransportStream, CYMShmSocketStream> CYMQMemConnectorStream;

// Packet inner connector: the shared one over shared-memory packet sockets.
template <class Wrapper, class Transport, class Socket>
class CYMQMemConnectorPacketT : public CYMPacketConnectorT<CYMQMemCarrierTraits, Wrapper, Transport, Socket> {
 public:
  using CYMPacketConnectorT<CYMQMemCarrierTraits, Wrapper, Transport, Socket>::CYMPacketConnectorT;
};

typedef CYMQMemConnectorPacketT<CYMQMemConnectorWrapper, CYMQMemTransportPacket, CYMShmSocketPacket> CYMQMemConnectorPacket;

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMConnectorWrapperT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemConnectorWrapper>;
