// Real connectors of the shared-memory socket library: the wrapper that users hold
// and the carrier-specific inner connectors it drives.
#pragma once

#include "qmem/YMQMemInterface.h"
#include "qmem/YMQMemTransport.h"
#include "moxbase/YMConnectorWrapperT.h"

namespace qmem {

// The carrier-specific part of a connector.
class IYMQMemConnectorInternal {
 public:
  // 0 when the connect is under way or done, -1 when it failed.
  virtual int Connect(const CYMShmAddr& peer, CYMShmAddr* local) = 0;
  virtual int Close() = 0;
  virtual ~IYMQMemConnectorInternal() = default;
};

class CYMQMemConnectorWrapper;

// The library's types and hooks for the shared connector wrapper.
struct CYMQMemConnectorWrapperTraits {
  using Connector = IYMQMemConnector;
  using ConnectorSink = IYMQMemAcceptorConnectorSink;
  using Transport = IYMQMemTransport;
  using Addr = CYMShmAddr;
  using Internal = IYMQMemConnectorInternal;
  static constexpr unsigned long kTypeStream = CYM_QMEM_TYPE_STREAM;
  static constexpr unsigned long kTypeDatagram = CYM_QMEM_TYPE_PACKET;
  static IYMQMemConnectorInternal* NewStream(IYMReactor* reactor, CYMQMemConnectorWrapper* wrapper);
  static IYMQMemConnectorInternal* NewDatagram(IYMReactor* reactor, CYMQMemConnectorWrapper* wrapper);
  static void UnlinkLocal(const CYMShmAddr& local) { UnlinkShmPath(local); }
  static void Indicate(IYMQMemAcceptorConnectorSink* sink, long result, IYMQMemTransport* transport,
                       IYMQMemAcceptorConnectorId* origin) {
    sink->OnShmConnectIndication(result, transport, origin);
  }
};

// The connector users hold; the logic is in CYMConnectorWrapperT.
class CYMQMemConnectorWrapper
    : public CYMConnectorWrapperT<CYMQMemConnectorWrapperTraits, CYMQMemConnectorWrapper> {
 public:
  using CYMConnectorWrapperT::CYMConnectorWrapperT;
  // From the inner connector: the connect completed (0 with the transport)
  // or the reactor closed the pending socket.
  virtual int OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemConnectorInternal* inner) {
    return HandleInnerIndication(result, transport, inner);
  }
};

// Stream inner connector: opens a shared-memory stream socket as the
// connecting side (on the local address when one is given), connects it to
// the peer and hands the transport to the wrapper once the socket is
// connected and its handshake completed.
template <class Wrapper, class Transport, class Socket>
class CYMQMemConnectorStreamT : public IYMEventHandler, public IYMQMemConnectorInternal {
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
  int OnInput(int fd) override {
    (void)fd;
    return 0;
  }
  // Connected: the transport goes to the wrapper. The wrapper's sink may
  // release the wrapper, and with it this object, so nothing here is
  // touched after the hand-over.
  int OnOutput(int fd) override {
    (void)fd;
    if (!m_pTransport) return 0;
    m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    CYMAutoPtr<Transport> transport(std::move(m_pTransport));
    transport->GetSocket().ConnectAccept();
    m_pWrapper->OnShmConnectIndication(CYM_OK, transport.Get(), this);
    return 0;
  }
  // The reactor closed the pending socket (the connect failed).
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    Close();
    m_pWrapper->OnShmConnectIndication(CYM_ERROR_NETWORK_SOCKET_ERROR, nullptr, this);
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

// Packet inner connector: opens a shared-memory packet socket on the local
// address (unbound when none is given) and connects it to the peer, which
// succeeds or fails at once; the transport is handed to the wrapper
// from a zero-delay timer, never inside Connect.
template <class Wrapper, class Transport, class Socket>
class CYMQMemConnectorPacketT : public IYMEventHandler, public IYMQMemConnectorInternal, public IYMTimerHandler {
 public:
  CYMQMemConnectorPacketT(IYMReactor* reactor, Wrapper* wrapper)
      : m_pReactor(reactor), m_pWrapper(wrapper), m_lReactorType(reactor ? reactor->GetReactorType() : 0) {}
  ~CYMQMemConnectorPacketT() override { Close(); }

  int Connect(const CYMShmAddr& peer, CYMShmAddr* local) override {
    if (local) m_LocalAddr = *local;
    UnlinkShmPath(m_LocalAddr);
    if (m_pTransport || !m_pReactor) return -1;
    auto* transport = new (std::nothrow) Transport(m_pReactor, peer, nullptr);
    if (!transport) return -1;
    m_pTransport = transport;
    Socket& socket = transport->GetSocket();
    if (socket.Open(m_LocalAddr, true) != 0 || socket.Connect(peer) != 0) return -1;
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
    m_pWrapper->OnShmConnectIndication(CYM_OK, transport.Get(), this);
    return 0;
  }

  int GetHandle() const override { return m_pTransport ? m_pTransport->GetSocket().GetHandle() : -1; }
  int OnInput(int fd) override {
    (void)fd;
    return 0;
  }
  int OnOutput(int fd) override {
    (void)fd;
    return 0;
  }
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    return 0;
  }

 private:
  IYMReactor* m_pReactor;
  Wrapper* m_pWrapper;
  CYMAutoPtr<Transport> m_pTransport;  // pending until handed over
  CYMShmAddr m_LocalAddr;
  long m_lReactorType;
};

typedef CYMQMemConnectorPacketT<CYMQMemConnectorWrapper, CYMQMemTransportPacket, CYMShmSocketPacket> CYMQMemConnectorPacket;

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMConnectorWrapperT<qmem::CYMQMemConnectorWrapperTraits, qmem::CYMQMemConnectorWrapper>;
