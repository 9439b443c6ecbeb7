/*
 * Listens on local socket paths for a stream and a datagram carrier. Both StartListen methods
 * refuse a second start, remove a file left at the path, bind a non-blocking socket and register
 * with the reactor, backing out when a step fails. The stream acceptor then accepts in OnInput and
 * hands each new transport to the sink. The datagram acceptor takes its input handling from the
 * shared base template, which is given one process-wide transport table.
 */
#include "qpipe/YMIPCAcceptor.h"

#include <cerrno>
#include <new>

#include "qpipe/YMIPCTransport.h"

namespace qpipe {

CYMIPCAcceptorTcp::CYMIPCAcceptorTcp(CYMThread* thread)
    : CYMStreamAcceptorT<CYMIPCCarrierTraits, CYMIPCAcceptorBase>(thread) {}

CYMIPCAcceptorTcp::~CYMIPCAcceptorTcp() { StopListen(0); }

int CYMIPCAcceptorTcp::StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) {
  // This test has to come before Unlink: a second call on a live listener would otherwise delete
  // the socket file its clients connect through.
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  CYMIPCAddr addr(local);
  addr.Unlink();
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  if (m_Socket.Open(false) != 0) {
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  if (m_Socket.SetNonBlocking(true) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  if (addr.IsEmpty() || m_Socket.Bind(addr) != 0) {
    CYM_TRACE(0, "CYMIPCAcceptorTcp::StartListen, bind() failed! addr=" << addr.GetPath() << " err=" << errno
                                                                        << " this=" << static_cast<void*>(this));
    StopListen(0);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (m_Socket.Listen(kBacklog) != 0) {
    // Logged before StopListen, whose own system calls could overwrite errno.
    CYM_TRACE(0, "CYMIPCAcceptorTcp::StartListen, listen() failed! err=" << errno
                                                                         << " this=" << static_cast<void*>(this));
    StopListen(0);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // Every accepted socket's local address is the listener's.
  if (m_Socket.GetLocalAddr(m_ListenAddr) != 0) m_ListenAddr = addr;
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::ACCEPT_MASK);
  // CYM_ERROR_FOUND counts as success here; other failures stop the listener and reach the caller
  // unchanged.
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    StopListen(0);
    return rv;
  }
  return CYM_OK;
}

int CYMIPCAcceptorTcp::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside an indication.
  AddReference();
  // A level-triggered reactor reports a listener with more connections
  // waiting on its next pass: one accept a pass saves the accept that
  // would only say "would block".
  const long type = m_pReactor ? m_pReactor->GetReactorType() : 0;
  // With three connections waiting, a level-triggered reactor takes three OnInput calls to drain
  // them, while other reactor types drain them in one call that loops until an accept fails.
  const bool once = type == IYMReactor::REACTOR_EPOLL_LEVEL || type == IYMReactor::REACTOR_EPOLL_LEVEL_ALT;
  // The socket is tested again on each pass because the sink may have closed it during the
  // previous indication.
  while (m_Socket.IsOpen()) {
    CYMIPCAddr peer;
    CYMIPCSocketTcp accepted;
    if (m_Socket.Accept(peer, accepted, true) != 0) break;  // would-block ends the loop
    auto* transport = new (std::nothrow) CYMIPCTransportTcp(m_pReactor);
    if (!transport) break;
    // Accepted non-blocking, with the peer's path from the accept.
    transport->GetSocket() = std::move(accepted);
    transport->SetConnectedSocket(m_ListenAddr, &peer);
    // Gives the transport an owner before the sink runs, which also covers the case where m_pSink
    // is null.
    CYMAutoPtr<IYMIPCTransport> hold(transport);
    if (m_pSink) m_pSink->OnIPCConnectIndication(CYM_OK, transport, this);
    if (once) break;
  }
  ReleaseReference();
  return 0;
}

// ------------------------------------------------------ datagram transports

CYMIPCUdpTransportHashMap::CYMIPCUdpTransportHashMap() = default;

CYMIPCUdpTransportHashMap::~CYMIPCUdpTransportHashMap() = default;

CYMIPCUdpTransportHashMap* CYMIPCUdpTransportHashMap::Instance() {
  return CYMSingletonT<CYMIPCUdpTransportHashMap>::Instance();
}

// -------------------------------------------------------- datagram acceptor

CYMIPCAcceptorUdp::CYMIPCAcceptorUdp(CYMThread* thread)
    : CYMPacketAcceptorT<CYMIPCCarrierTraits, CYMIPCAcceptorBase>(thread, CYMIPCUdpTransportHashMap::Instance()) {}

CYMIPCAcceptorUdp::~CYMIPCAcceptorUdp() { StopListen(0); }

int CYMIPCAcceptorUdp::StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) {
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  CYMIPCAddr addr(local);
  addr.Unlink();
  // The tests short-circuit: an empty path never opens the socket, and a failed open skips the
  // bind. All three cases return the same error.
  if (addr.IsEmpty() || m_Socket.Open(false) != 0 || m_Socket.Bind(addr) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // 0x40000 asks for 262144 bytes in each direction. The results are ignored, so a refused size
  // does not stop the start.
  m_Socket.SetSendBufferSize(kSocketBufferSize);
  m_Socket.SetRecvBufferSize(kSocketBufferSize);
  if (m_Socket.SetNonBlocking(true) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return rv;
  }
  // Reached only after registration, so a failed start leaves the stored address and the start
  // flag as they were.
  m_LocalAddr = addr;
  SetStartFlag();
  return CYM_OK;
}

}  // namespace qpipe

// The shared acceptor parts are compiled once, here.
template class CYMAcceptorBaseT<qpipe::CYMIPCCarrierTraits>;
// These definitions match the extern template declarations in the header; without them, other
// source files that use the templates would not link.
template class CYMPacketTransportTableT<qpipe::CYMIPCCarrierTraits>;
template class CYMPacketAcceptorT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCAcceptorBase>;
template class CYMStreamAcceptorT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCAcceptorBase>;
