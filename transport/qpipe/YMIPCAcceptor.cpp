#include "qpipe/YMIPCAcceptor.h"

#include <cerrno>
#include <new>

#include "qpipe/YMIPCTransport.h"

namespace qpipe {

CYMIPCAcceptorBase::CYMIPCAcceptorBase(CYMThread* thread)
    : m_pThread(thread),
      m_pReactor(thread ? thread->GetReactor() : nullptr),
      m_lReactorType(m_pReactor ? m_pReactor->GetReactorType() : 0) {}

CYMIPCAcceptorTcp::CYMIPCAcceptorTcp(CYMThread* thread) : CYMIPCAcceptorBase(thread) {}

CYMIPCAcceptorTcp::~CYMIPCAcceptorTcp() { StopListen(0); }

int CYMIPCAcceptorTcp::StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) {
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
    CYM_TRACE(0, "CYMIPCAcceptorTcp::StartListen, listen() failed! err=" << errno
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

int CYMIPCAcceptorTcp::StopListen(long reason) {
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_Socket.Close(reason);
  }
  m_pSink = nullptr;
  return CYM_OK;
}

int CYMIPCAcceptorTcp::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside an indication.
  AddReference();
  while (m_Socket.IsOpen()) {
    CYMIPCAddr peer;
    CYMIPCSocketTcp accepted;
    if (m_Socket.Accept(peer, accepted, true) != 0) break;  // would-block ends the loop
    auto* transport = new (std::nothrow) CYMIPCTransportTcp(m_pReactor);
    if (!transport) break;
    transport->GetSocket() = std::move(accepted);
    if (transport->GetSocket().SetNonBlocking(true) != 0) {
      delete transport;
      break;
    }
    CYMAutoPtr<IYMIPCTransport> hold(transport);
    if (m_pSink) m_pSink->OnIPCConnectIndication(CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

}  // namespace qpipe
