/*
 * Makes outgoing TCP and UDP connections and reports each result to a sink. AsycConnect starts an
 * attempt, and reactor events or timer tokens finish it later. Success passes through Complete_i,
 * which moves the socket into a new transport, and then ConnectedSignal; failures and timeouts go
 * to DisConnectedSignal. The m_bPending flag ties these paths together: whichever finishes first
 * clears it, and later events for that attempt do nothing.
 */
#include "YMConnector.h"

#include <cerrno>

namespace tlayer {

using namespace moxbase;

namespace {
// The result code travels inside the timer's argument pointer, so one handler serves completion,
// failure and timeout. The pointer is never dereferenced; ArgToken turns it back into the number.
void* TokenArg(long token) { return reinterpret_cast<void*>(static_cast<intptr_t>(token)); }
long ArgToken(void* arg) { return static_cast<long>(reinterpret_cast<intptr_t>(arg)); }
}  // namespace

// ------------------------------------------------------------------ base

CYMConnectorBase::CYMConnectorBase(IYMReactor* reactor)
    : m_pReactor(reactor), m_dwReactorType(reactor ? reactor->GetReactorType() : 0) {}

CYMConnectorBase::~CYMConnectorBase() {
  // Cleared first, so nothing triggered by the clean-up can signal the sink from a destructor.
  m_bPending = false;
  Reset_i();
}

void CYMConnectorBase::OnReferenceDestory() {
  CancelConnect();
  CYMReferenceControlTimerDeleteT<CYMMutexThread>::OnReferenceDestory();
}

void CYMConnectorBase::ScheduleToken(long token, const CYMTimeValue& delay) {
  if (m_pReactor && m_pReactor->ScheduleTimer(&m_TimerHandler, TokenArg(token), delay) < 0)
    CYM_TRACE(0, "CYMConnectorBase::ScheduleToken, ScheduleTimer() failed! token=" << token << " this=" << this);
}

void CYMConnectorBase::Reset_i() {
  if (m_pReactor) m_pReactor->CancelTimer(&m_TimerHandler);
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
    m_Socket.Close();
  }
  if (m_pTransport) {
    // Moved to a local before Disconnect, so a call back into this connector finds no transport to
    // disconnect twice.
    CYMAutoPtr<IYMTransport> t = std::move(m_pTransport);
    t->Disconnect(0);
  }
}

int CYMConnectorBase::AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout,
                                  CYMInetAddr* local) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (m_bPending) {  // a new attempt replaces the one under way, silently
    m_bPending = false;
    Reset_i();
  }
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  m_PeerAddr = peer;
  m_bHasLocal = local != nullptr;
  m_LocalAddr = local ? *local : CYMInetAddr();
  // No timeout given means the default. An explicit zero is kept, and then no timeout timer is set
  // below, so the attempt has no time limit here.
  m_tvTimeout = timeout ? *timeout : CYMTimeValue(CYM_CONNECT_DEFAULT_TIMEOUT_SEC);
  m_bPending = true;
  // An immediate failure still returns CYM_OK. The sink hears of it through a zero-delay timer, so
  // it is not called before AsycConnect has returned.
  if (Connect_i() != CYM_OK) {
    if (m_Socket.IsOpen()) {
      m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      m_Socket.Close();
    }
    ScheduleToken(CYM_ERROR_NETWORK_CONNECT_ERROR, CYMTimeValue::s_zero);
    return CYM_OK;
  }
  if (m_tvTimeout > CYMTimeValue::s_zero) ScheduleToken(CYM_ERROR_NETWORK_CONNECT_TIMEOUT, m_tvTimeout);
  return CYM_OK;
}

int CYMConnectorBase::CancelConnect() {
  // With the sink gone first, nothing in the clean-up can report to it; a cancel is silent.
  m_pSink = nullptr;
  if (m_bPending) {
    m_bPending = false;
    Reset_i();
  }
  return CYM_OK;
}

int CYMConnectorBase::OnInput(int fd) {
  (void)fd;
  return 0;
}

int CYMConnectorBase::OnOutput(int fd) {
  (void)fd;
  // Connect readiness: the socket is connected.
  if (!m_bPending) return 0;
  // Must come before Complete_i, which detaches the descriptor from m_Socket; after that the
  // reactor could no longer find it through this handler.
  if (m_Socket.IsOpen()) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
  Complete_i();
  return 0;
}

int CYMConnectorBase::OnClose(int fd, long mask) {
  (void)fd;
  (void)mask;
  // The reactor saw the connect fail (refused, unreachable) and has already
  // forgotten the handle.
  if (m_bPending) DisConnectedSignal(CYM_ERROR_NETWORK_CONNECT_ERROR);
  return 0;
}

void CYMConnectorBase::Complete_i() {
  IYMTransport* made = nullptr;
  OnCreateTransport(made);
  if (!made) {
    DisConnectedSignal(CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  // Held here until ConnectedSignal takes it, so a reset in between disconnects the transport.
  m_pTransport = made;
  OnConnectedTransport(made);
}

int CYMConnectorBase::OnConnectedTransport(IYMTransport* transport) {
  (void)transport;
  ConnectedSignal();
  return CYM_OK;
}

int CYMConnectorBase::OnTimeout(const CYMTimeValue& now, void* arg) {
  (void)now;
  long token = ArgToken(arg);
  // A timer that outlived its attempt ends here.
  if (!m_bPending) return 0;
  if (token == CYM_OK) {
    Complete_i();
  } else if (token == CYM_ERROR_NETWORK_CONNECT_ERROR || token == CYM_ERROR_NETWORK_CONNECT_TIMEOUT) {
    DisConnectedSignal(token);
  }
  return 0;
}

void CYMConnectorBase::ConnectedSignal() {
  if (!m_bPending) return;
  // Taken out before Reset_i, which would otherwise disconnect the transport that is about to be
  // handed over.
  CYMAutoPtr<IYMTransport> transport = std::move(m_pTransport);
  if (!transport) {
    DisConnectedSignal(CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  // The state is idle before the sink runs, so an AsycConnect from inside the indication starts
  // fresh and is not undone on return.
  m_bPending = false;
  Reset_i();
  // The sink may start another connect or release this connector; the
  // object outlives the call (deletion waits for the next pass).
  if (m_pSink) m_pSink->OnConnectIndication(CYM_OK, transport.Get(), this);
}

void CYMConnectorBase::DisConnectedSignal(long reason) {
  if (!m_bPending) return;
  // Clearing the flag makes the result single: if a timeout and a failed connect both arrive, the
  // second returns at the check above.
  m_bPending = false;
  Reset_i();
  if (m_pSink) m_pSink->OnConnectIndication(reason, nullptr, this);
}

// ------------------------------------------------------------------- TCP

CYMConnectorTcp::CYMConnectorTcp(IYMReactor* reactor) : CYMConnectorBase(reactor) {}

CYMConnectorTcp::~CYMConnectorTcp() = default;

int CYMConnectorTcp::Connect_i() {
  int rv = m_Socket.Open(m_PeerAddr, SOCK_STREAM);
  if (rv != CYM_OK) return rv;
  if (m_bHasLocal) {
    m_Socket.SetReuseAddr();
    // A failure from here on returns with the socket still open; AsycConnect removes the handler
    // and closes it.
    if (m_Socket.Bind(m_LocalAddr) != CYM_OK) {
      CYM_TRACE(0, "CYMConnectorTcp::Connect_i, bind() failed! addr=" << m_LocalAddr.ToString() << " err=" << errno
                                                                        << " this=" << this);
      return CYM_ERROR_NETWORK_SOCKET_ERROR;
    }
  }
  rv = m_pReactor->RegisterHandler(this, CONNECT_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) return rv;
  int c;
  do {
    c = connect(m_Socket.GetHandle(), m_PeerAddr.GetPtr(), m_PeerAddr.GetSize());
  } while (c != 0 && errno == EINTR);
  // Done at once or under way: the reactor reports completion either way.
  if (c == 0 || errno == EINPROGRESS) return CYM_OK;
  CYM_TRACE(1, "CYMConnectorTcp::Connect_i, connect() failed! addr=" << m_PeerAddr.ToString() << " err=" << errno
                                                                       << " this=" << this);
  return CYM_ERROR_NETWORK_CONNECT_ERROR;
}

int CYMConnectorTcp::OnCreateTransport(IYMTransport*& out) {
  auto* t = new CYMTransportTcp(m_pReactor);
  // Detach gives up the descriptor, so the later Reset_i finds m_Socket closed and leaves the
  // transport's connection alone.
  t->GetSocket().SetHandle(m_Socket.Detach());
  out = t;
  return CYM_OK;
}

// ------------------------------------------------------------------- UDP

CYMConnectorUdp::CYMConnectorUdp(IYMReactor* reactor) : CYMConnectorBase(reactor) {}

CYMConnectorUdp::~CYMConnectorUdp() = default;

int CYMConnectorUdp::Connect_i() {
  int rv = m_Socket.Open(m_PeerAddr, SOCK_DGRAM);
  if (rv != CYM_OK) return rv;
  if (m_bHasLocal) {
    m_Socket.SetReuseAddr();
    if (m_Socket.Bind(m_LocalAddr) != CYM_OK) {
      CYM_TRACE(0, "CYMConnectorUdp::Connect_i, bind() failed! addr=" << m_LocalAddr.ToString() << " err=" << errno
                                                                        << " this=" << this);
      return CYM_ERROR_NETWORK_SOCKET_ERROR;
    }
  }
  // For a datagram socket connect only fixes the peer address and exchanges no packets, so there
  // is no readiness to wait for and no reactor registration.
  if (connect(m_Socket.GetHandle(), m_PeerAddr.GetPtr(), m_PeerAddr.GetSize()) != 0) {
    CYM_TRACE(1, "CYMConnectorUdp::Connect_i, connect() failed! addr=" << m_PeerAddr.ToString() << " err=" << errno
                                                                         << " this=" << this);
    return CYM_ERROR_NETWORK_CONNECT_ERROR;
  }
  // Success is delivered through the timer as well, so the sink gets its indication after
  // AsycConnect returns, just as with TCP.
  ScheduleToken(CYM_OK, CYMTimeValue::s_zero);
  return CYM_OK;
}

int CYMConnectorUdp::OnCreateTransport(IYMTransport*& out) {
  auto* t = new CYMTransportUdp(m_pReactor, m_PeerAddr);
  // The descriptor changes owner here too; the transport also gets the peer address, which the TCP
  // one is not given.
  t->GetSocket().SetHandle(m_Socket.Detach());
  out = t;
  return CYM_OK;
}

}  // namespace tlayer
