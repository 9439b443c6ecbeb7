/*
 * Puts a TLS handshake between the stack's connections and the user's sink. A start builds the
 * context from the stored settings and opens a lower acceptor or connector, whose
 * OnConnectIndication wraps each new transport in a session that waits in m_Pending.
 * RaiseConnectEvent later brings the handshake's outcome to the sink. The connector also reports
 * failures that come before there is a session. The manager chooses between these objects and
 * their thread proxies by the calling thread.
 */
#include "UXSSLAcceptorConnector.h"

#include <new>

#include "UXSSLThreadProxy.h"

namespace uxssl {

using namespace moxbase;

namespace {

// Sessions are made with a raw pointer to their acceptor or connector. It is cut before the table
// lets them go, since a session still held elsewhere could otherwise call a destroyed owner.
void DetachAll(tlayer::CYMIPSessionManagerT<CUXSSLTransport>& pending) {
  for (auto& session : pending.GetAll()) session->DetachOwner();
  pending.Clear();
}

// Removes the pending entry of `session` (and only that session's).
void RemovePending(tlayer::CYMIPSessionManagerT<CUXSSLTransport>& pending, CUXSSLTransport* session) {
  CYMAutoPtr<CUXSSLTransport> found;
  // The lookup goes by addresses only. If another session now sits under the same address pair,
  // the pointer test leaves its entry alone.
  if (pending.FindTransport(session->GetPeerAddr(), session->GetLocalAddr(), found) == CYM_OK &&
      found.Get() == session)
    pending.RemoveTransport(session->GetPeerAddr(), session->GetLocalAddr());
}

// `out` changes only on success, so a start that fails here keeps the context of the one before.
int MakeContext(const CUXSSLSettings& s, int mode, std::shared_ptr<CUXSSLContext>& out) {
  auto context = std::make_shared<CUXSSLContext>();
  int rv = context->Init(static_cast<SSL_CTX*>(s.m_pGivenContext), mode, s.m_Certificate, s.m_PrivateKey,
                         s.m_VerifyFolder, s.m_bVerifySet, s.m_iFailIfNoPeerCert, s.m_iClientOnce, s.m_iDepth);
  if (rv != CYM_OK) return rv;
  out = std::move(context);
  return CYM_OK;
}

}  // namespace

// --------------------------------------------------------------- acceptor

CUXSSLAcceptor::~CUXSSLAcceptor() {
  StopListen(0);
  DetachAll(m_Pending);
}

int CUXSSLAcceptor::StartListen(IUXSSLConnectionSink* sink, const CYMInetAddr& address, unsigned long type,
                                CYMTimeValue* handshakeTimeout) {
  if (handshakeTimeout) m_HandshakeTimeout = *handshakeTimeout;
  m_ListenAddr = address;
  // The context comes before anything running is touched: with an unusable certificate, an
  // acceptor that already listens goes on with its old sink and lower acceptor.
  if (MakeContext(m_Settings, auxkit::CYM_SSL_CONTEXT_SERVER, m_pContext) != CYM_OK) {
    CYM_TRACE(0, "CUXSSLAcceptor ssl init failure");
    return CYM_ERROR_FAILURE;
  }
  m_pSink = sink;
  if (m_pLower) m_pLower->StopListen(0);
  m_pLower.Reset();
  uxstacktp::UXConnectionManager::Instance()->CreateAcceptor(type, m_pLower);
  if (!m_pLower) return CYM_ERROR_FAILURE;
  int rv = m_pLower->StartListen(this, address, 0, 0);
  if (rv != CYM_OK) m_pLower.Reset();
  return rv;
}

int CUXSSLAcceptor::StopListen(long reason) {
  // The sink goes first, so an outcome raised while the lower acceptor stops is not reported.
  m_pSink = nullptr;
  CYMAutoPtr<uxstacktp::UXAcceptor> lower(std::move(m_pLower));
  if (lower) lower->StopListen(reason);
  return CYM_OK;
}

void CUXSSLAcceptor::OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                                         uxstacktp::UXAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  CYMAutoPtr<CUXSSLTransport> session(
      new (std::nothrow) CUXSSLTransport(this, nullptr, m_pContext, m_HandshakeTimeout, false));
  if (!session || session->Open(transport) != CYM_OK) {
    CYM_TRACE(0, "CUXSSLAcceptor::OnConnectIndication failure");
    if (session) session->DetachOwner();
    transport->Disconnect(0);
    return;
  }
  m_Pending.AddTransport(session->GetPeerAddr(), session->GetLocalAddr(), session.Get());
}

void CUXSSLAcceptor::RaiseConnectEvent(long result, CUXSSLTransport* session) {
  if (!m_pSink || !session) return;
  CYMAutoPtr<CUXSSLAcceptor> hold(this);  // the sink may release the acceptor
  CYMAutoPtr<CUXSSLTransport> keep(session);
  m_pSink->OnSSLConnected(result, result == CYM_OK ? session : nullptr);
  RemovePending(m_Pending, session);
}

// -------------------------------------------------------------- connector

CUXSSLConnector::~CUXSSLConnector() {
  StopConnect(0);
  DetachAll(m_Pending);
}

// A failure returned from here brings no report. A refusal by AsycConnect is not returned: the
// caller gets CYM_OK and hears the code through the timer.
int CUXSSLConnector::StartConnect(IUXSSLConnectionSink* sink, const CYMInetAddr& peer, unsigned long type,
                                  CYMTimeValue* handshakeTimeout, CYMInetAddr* local) {
  m_pSink = sink;
  if (handshakeTimeout) m_HandshakeTimeout = *handshakeTimeout;
  if (MakeContext(m_Settings, auxkit::CYM_SSL_CONTEXT_CLIENT, m_pContext) != CYM_OK) {
    CYM_TRACE(0, "CUXSSLConnector ssl init failure");
    return CYM_ERROR_FAILURE;
  }
  if (m_pLower) m_pLower->CancelConnect(0);
  m_pLower.Reset();
  // An outcome still posted by an earlier start would otherwise reach the sink of this one.
  m_ConnectTimer.Cancel();
  uxstacktp::UXConnectionManager::Instance()->CreateConnector(type, m_pLower);
  if (!m_pLower) return CYM_ERROR_FAILURE;
  // The handshake time-out bounds the connect too.
  CYMTimeValue timeout = m_HandshakeTimeout;
  int rv = m_pLower->AsycConnect(this, peer, &timeout, local, 0, 0);
  if (rv != CYM_OK) {
    // Reported from the loop, as every outcome.
    m_pLower.Reset();
    // OnTimer is given no result, so it is kept here. If AsycConnect gives CYM_ERROR_FAILURE,
    // StartConnect returns CYM_OK and the sink later gets (CYM_ERROR_FAILURE, null).
    m_lPostedResult = rv;
    m_ConnectTimer.Schedule(this, CYMTimeValue(0, 0), 1);
  }
  return CYM_OK;
}

int CUXSSLConnector::StopConnect(long reason) {
  // Report returns at once without a sink, so a callback out of CancelConnect stays silent.
  m_pSink = nullptr;
  CYMAutoPtr<uxstacktp::UXConnector> lower(std::move(m_pLower));
  if (lower) lower->CancelConnect(reason);
  m_ConnectTimer.Cancel();
  return CYM_OK;
}

void CUXSSLConnector::OnTimer(CYMTimerWrapperID*) { Report(m_lPostedResult); }

void CUXSSLConnector::Report(long result) {
  IUXSSLConnectionSink* sink = m_pSink;
  if (!sink) return;
  CYMAutoPtr<CUXSSLConnector> hold(this);
  sink->OnSSLConnected(result, nullptr);
}

void CUXSSLConnector::OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                                          uxstacktp::UXAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) {
    // CYM_OK without a transport becomes CYM_ERROR_FAILURE, so the sink is not told of a success
    // with a null session.
    Report(result != CYM_OK ? result : CYM_ERROR_FAILURE);
    return;
  }
  CYMAutoPtr<CUXSSLTransport> session(
      new (std::nothrow) CUXSSLTransport(nullptr, this, m_pContext, m_HandshakeTimeout, true));
  if (!session || session->Open(transport) != CYM_OK) {
    CYM_TRACE(0, "CUXSSLConnector::OnConnectIndication OpenSwitchTransport failure");
    if (session) session->DetachOwner();
    transport->Disconnect(0);
    Report(CYM_ERROR_FAILURE);
    return;
  }
  m_Pending.AddTransport(session->GetPeerAddr(), session->GetLocalAddr(), session.Get());
}

void CUXSSLConnector::RaiseConnectEvent(long result, CUXSSLTransport* session) {
  if (!session) return;
  CYMAutoPtr<CUXSSLConnector> hold(this);
  // Leaving the table may cost the session its last other reference; this one carries it through
  // the sink's call. A sink that wants the session afterwards must take its own.
  CYMAutoPtr<CUXSSLTransport> keep(session);
  // Done even without a sink, so a session whose outcome comes after StopConnect still leaves the
  // table.
  RemovePending(m_Pending, session);
  if (m_pSink) m_pSink->OnSSLConnected(result, result == CYM_OK ? session : nullptr);
}

// ---------------------------------------------------------------- manager

IUXSSLInterface* IUXSSLInterface::Instance() { return CYMSingletonT<CUXSSLManager>::Instance(); }

CUXSSLManager::CUXSSLManager() { m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactor(); }

namespace {

// A proxy's callbacks need an event queue on the user's thread, so a thread without one counts as
// no thread.
CYMThread* CallingThread() {
  CYMThread* t = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  return t && t->GetEventQueue() ? t : nullptr;
}

}  // namespace

int CUXSSLManager::CreateSSLConnector(CYMAutoPtr<IUXSSLConnector>& out) {
  out.Reset();
  CYMThread* user = CallingThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  // The real objects change m_pSink and m_Pending without a lock, so they are handed out only on
  // the thread where the stack calls them.
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(user->GetThreadId()))
    out = new (std::nothrow) CUXSSLConnector();
  else
    out = new (std::nothrow) CUXSSLConnectorThreadProxy(m_pReactor->GetThread(), user);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CUXSSLManager::CreateSSLAcceptor(CYMAutoPtr<IUXSSLAcceptor>& out) {
  out.Reset();
  CYMThread* user = CallingThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(user->GetThreadId()))
    out = new (std::nothrow) CUXSSLAcceptor();
  else
    out = new (std::nothrow) CUXSSLAcceptorThreadProxy(m_pReactor->GetThread(), user);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace uxssl
