/*
 * Opens listening shared-memory sockets, registers them with the reactor and keeps the
 * process-wide table of packet transports. After a stream acceptor's StartListen, the reactor
 * calls OnInput, which accepts connections, wraps each in a transport and announces it to the
 * sink. A packet acceptor is handed the table when it is built, and its start flag, not the
 * socket, tells whether it is listening. In both, the sink is stored before the handler is
 * registered, because indications go through it.
 */
#include "qmem/YMQMemAcceptor.h"

#include <cerrno>
#include <new>

#include "qmem/YMQMemTransport.h"

namespace qmem {

CYMQMemAcceptorStream::CYMQMemAcceptorStream(CYMThread* thread)
    : CYMStreamAcceptorT<CYMQMemCarrierTraits, CYMQMemAcceptorBase>(thread) {}

CYMQMemAcceptorStream::~CYMQMemAcceptorStream() { StopListen(0); }

int CYMQMemAcceptorStream::StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) {
  // An open socket is the mark of a running listener. Testing it before the unlink keeps a second
  // call from removing the socket file in use.
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  UnlinkShmPath(local);
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  if (m_Socket.Open(local, false) != 0) {
    // errno is logged before StopListen, whose own calls could overwrite it.
    CYM_TRACE(0, "CYMQMemAcceptorStream::StartListen, Open() failed! addr=" << local.GetPath() << " err=" << errno
                                                                           << " this=" << static_cast<void*>(this));
    StopListen(0);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::ACCEPT_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    StopListen(0);
    return rv;
  }
  return CYM_OK;
}

int CYMQMemAcceptorStream::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside an indication.
  AddReference();
  // Under an edge-triggered reactor one event can stand for several waiting connections, so the
  // loop accepts until none is left. The socket is tested each round because the sink may have
  // closed it.
  while (m_Socket.IsOpen()) {
    CYMShmAddr peer;
    CYMShmSocketStream accepted;
    if (m_Socket.Accept(peer, accepted) != 0 || !accepted.IsOpen()) break;  // would-block ends the loop
    auto* transport = new (std::nothrow) CYMQMemTransportStream(m_pReactor);
    if (!transport) break;
    // The transport owns the socket now; the temporary is left empty.
    transport->SetSocket(accepted);
    // Holds a reference during the indication; if the sink takes none, the transport goes at the
    // end of this round.
    CYMAutoPtr<IYMQMemTransport> hold(transport);
    if (m_pSink) m_pSink->OnShmConnectIndication(CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

// -------------------------------------------------------- packet transports

CYMQMemUdpTransportHashMap* qmem_s_pshmpacketTransports = nullptr;

CYMQMemUdpTransportHashMap::CYMQMemUdpTransportHashMap() { qmem_s_pshmpacketTransports = this; }

CYMQMemUdpTransportHashMap::~CYMQMemUdpTransportHashMap() { qmem_s_pshmpacketTransports = nullptr; }

CYMQMemUdpTransportHashMap* CYMQMemUdpTransportHashMap::Instance() {
  return CYMSingletonT<CYMQMemUdpTransportHashMap>::Instance();
}

// ---------------------------------------------------------- packet acceptor

CYMQMemAcceptorPacket::CYMQMemAcceptorPacket(CYMThread* thread)
    : CYMPacketAcceptorT<CYMQMemCarrierTraits, CYMQMemAcceptorBase>(thread, CYMQMemUdpTransportHashMap::Instance()) {}

CYMQMemAcceptorPacket::~CYMQMemAcceptorPacket() { StopListen(0); }

int CYMQMemAcceptorPacket::StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  UnlinkShmPath(local);
  if (local.GetPath().empty() || m_Socket.Open(local, false) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return rv;
  }
  m_LocalAddr = local;
  // Set last, so a failed start leaves the acceptor stopped and StartListen can be tried again.
  SetStartFlag();
  return CYM_OK;
}

}  // namespace qmem

// The shared acceptor parts are compiled once, here.
template class CYMAcceptorBaseT<qmem::CYMQMemCarrierTraits>;
template class CYMPacketTransportTableT<qmem::CYMQMemCarrierTraits>;
template class CYMPacketAcceptorT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemAcceptorBase>;
template class CYMStreamAcceptorT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemAcceptorBase>;
