/*
 * Turns virtual-TCP connections into TLS sessions, for listening and for connecting, and picks
 * real objects or thread proxies for callers. A lower endpoint reports a new transport to
 * OnVirtualTCPConnectIndication, which wraps it in a session, opens it and files it in m_Pending
 * under an address pair. When the handshake ends, the session calls RaiseConnectEvent, which tells
 * the sink and removes the entry under the same pair. Sessions get raw pointers to their owner and
 * its m_Context, so an owner detaches them before it goes away.
 */
#include "SSLVTCPAcceptorConnector.h"

#include <new>

#include "SSLVTCPThreadProxy.h"


namespace sslvtcp {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;
using moxbase::CYM_OK;

namespace {

// Every session still pending forgets its owner and closes.
void DetachAll(tlayer::CYMIPSessionManagerT<CSSLVTCPTransport>& pending) {
  for (auto& session : pending.GetAll()) session->DetachOwner();
  pending.Clear();
}

// Removes the pending entry of `session` (and only that session's).
void RemovePending(tlayer::CYMIPSessionManagerT<CSSLVTCPTransport>& pending, const CYMInetAddr& first,
                   const CYMInetAddr& second, CSSLVTCPTransport* session) {
  // The lookup goes by address pair, so the pointer is compared too: a session that shares the
  // pair with another one must not take out the other's entry.
  CYMAutoPtr<CSSLVTCPTransport> found;
  if (pending.FindTransport(first, second, found) == CYM_OK && found.Get() == session)
    pending.RemoveTransport(first, second);
}

int LoadPem(CSSLVTCPOpenSSLContext& context, bool key, const CYMString& file) {
  const int rv = key ? context.PrivateKey(file.c_str(), SSL_FILETYPE_PEM)
                     : context.Certificate(file.c_str(), SSL_FILETYPE_PEM);
  // Callers see two outcomes only; whatever code the context returned for a bad file is folded
  // into CYM_ERROR_FAILURE.
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace

// ============================================================ shared

template <class Interface, class Lower>
int CSSLVTCPEndpointT<Interface, Lower>::LoadVerifyLocations(const CYMString& location) {
  return m_Context.SetRoot(location);
}

template <class Interface, class Lower>
int CSSLVTCPEndpointT<Interface, Lower>::SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) {
  return m_Context.SetVerifyPeer(failIfNoPeerCert, clientOnce, depth);
}

template <class Interface, class Lower>
int CSSLVTCPEndpointT<Interface, Lower>::PrivateKey(const CYMString& file) {
  return LoadPem(m_Context, true, file);
}

template <class Interface, class Lower>
int CSSLVTCPEndpointT<Interface, Lower>::Certificate(const CYMString& file) {
  return LoadPem(m_Context, false, file);
}

// The member bodies above are visible in this source alone, so the header's extern template
// declarations rely on these two instantiations. Another Interface and Lower pair needs its own
// line here, or it fails to link.
template class CSSLVTCPEndpointT<IYMSSLVTCPAcceptor, vtcp::IYMVirtualTCPAcceptor>;
template class CSSLVTCPEndpointT<IYMSSLVTCPConnector, vtcp::IYMVirtualTCPConnector>;

// ============================================================ acceptor

CSSLVTCPAcceptor::CSSLVTCPAcceptor() : CSSLVTCPEndpointT(auxkit::CYM_SSL_CONTEXT_SERVER) {}

// The order matters: the sink is cleared first so that nothing raised during the teardown reaches
// the user, then listening stops so that no new session arrives, and last the pending sessions
// drop their pointer to this object.
CSSLVTCPAcceptor::~CSSLVTCPAcceptor() {
  m_pSink = nullptr;
  CYMAutoPtr<vtcp::IYMVirtualTCPAcceptor> lower(std::move(m_pLower));
  if (lower) lower->StopListen(0);
  DetachAll(m_Pending);
}

int CSSLVTCPAcceptor::StartListen(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& address,
                                  CYMTimeValue* handshakeTimeout) {
  if (m_pLower) return moxbase::CYM_ERROR_ALREADY_INITIALIZED;
  // Each StartListen sets the time-out afresh: without an argument it returns to the 5 s default,
  // even if an earlier call gave another value. The connector keeps its previous value instead.
  m_HandshakeTimeout = handshakeTimeout ? *handshakeTimeout : CYMTimeValue(SSLVTCP_DEFAULT_HANDSHAKE_TIMEOUT_SEC, 0);
  m_ListenAddr = address;
  m_pSink = sink;
  CYMAutoPtr<vtcp::IYMVirtualTCPAcceptor> lower;
  vtcp::IYMVirtualTCPManager::Instance()->CreateVirtualTCPAcceptor(lower);
  if (!lower) return CYM_ERROR_FAILURE;
  const int rv = lower->StartListen(this, address);
  if (rv != CYM_OK) return rv;
  // Stored only once listening has succeeded. After a failure m_pLower stays empty, so the next
  // StartListen is not turned away as already initialized.
  m_pLower = lower;
  return CYM_OK;
}

// Sessions in m_Pending are left to finish their handshake; with the sink cleared,
// RaiseConnectEvent just removes their entries. Calling this when not listening is harmless and
// returns CYM_OK.
int CSSLVTCPAcceptor::StopListen(long reason) {
  m_pSink = nullptr;
  CYMAutoPtr<vtcp::IYMVirtualTCPAcceptor> lower(std::move(m_pLower));
  if (lower) lower->StopListen(reason);
  return CYM_OK;
}

void CSSLVTCPAcceptor::OnVirtualTCPConnectIndication(long result, vtcp::IYMVirtualTCPTransport* transport,
                                                     vtcp::IYMVirtualTCPAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  CYMAutoPtr<CSSLVTCPTransport> session(
      new (std::nothrow) CSSLVTCPTransport(this, nullptr, &m_Context, m_HandshakeTimeout, false));
  if (!session) {
    // No session exists to close the transport, so it is disconnected directly. Once a session has
    // been created, the error paths below go through DetachOwner instead.
    transport->Disconnect(SSLVTCP_REASON_SSL_CLOSE);
    return;
  }
  if (session->Open(transport) != CYM_OK) {
    CYM_TRACE(0, "CSSLVTCPAcceptor::OnVirtualTCPConnectIndication OpenSwitchTransport failure");
    session->DetachOwner();
    return;
  }
  CYMInetAddr peer;
  transport->GetOption(vtcp::VTCP_OPT_PEER_ADDR, &peer);
  CYMAutoPtr<CSSLVTCPTransport> existing;
  if (m_Pending.FindTransport(peer, m_ListenAddr, existing) == CYM_OK) {
    // One handshake per peer address at a time; this one goes.
    session->DetachOwner();
    return;
  }
  // A session that cannot be filed is detached, so it has no owner to report to and the sink hears
  // nothing of it.
  if (m_Pending.AddTransport(peer, m_ListenAddr, session.Get()) != CYM_OK) session->DetachOwner();
}

void CSSLVTCPAcceptor::RaiseConnectEvent(long result, CSSLVTCPTransport* session) {
  if (!session) return;
  CYMAutoPtr<CSSLVTCPAcceptor> hold(this);  // the sink may release the acceptor
  // Keeps the session alive to the end of the method: its address is still needed after the sink
  // call, and both the sink and the table may let go of it.
  CYMAutoPtr<CSSLVTCPTransport> keep(session);
  if (m_pSink) {
    // A timed-out session is handed over (closed); a failed one is not.
    const bool pass = result == CYM_OK || result == moxbase::CYM_ERROR_ALREADY_INITIALIZED;
    m_pSink->OnSSLConnected(result, pass ? session : nullptr);
  }
  // Removal comes after the callback, so while the sink runs the session still counts as pending
  // and another connection from the same peer address is turned away.
  RemovePending(m_Pending, session->GetPeerAddr(), m_ListenAddr, session);
}

// =========================================================== connector

CSSLVTCPConnector::CSSLVTCPConnector() : CSSLVTCPEndpointT(auxkit::CYM_SSL_CONTEXT_CLIENT) {}

CSSLVTCPConnector::~CSSLVTCPConnector() {
  m_pSink = nullptr;
  CYMAutoPtr<vtcp::IYMVirtualTCPConnector> lower(std::move(m_pLower));
  // A connect still running must not call into a freed connector.
  if (lower) lower->CancelConnect(0);
  DetachAll(m_Pending);
}

// May be called again while a connect is running: the old lower connector is cancelled and
// replaced. A null handshakeTimeout keeps the last value, so 10 s given once also holds for a
// later call without one.
int CSSLVTCPConnector::StartConnect(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& peer,
                                    CYMTimeValue* handshakeTimeout, CYMInetAddr* local) {
  m_pSink = sink;
  if (handshakeTimeout) m_HandshakeTimeout = *handshakeTimeout;
  CYMAutoPtr<vtcp::IYMVirtualTCPConnector> old(std::move(m_pLower));
  if (old) old->CancelConnect(0);
  vtcp::IYMVirtualTCPManager::Instance()->CreateVirtualTCPConnector(m_pLower);
  if (!m_pLower) return CYM_ERROR_FAILURE;
  // Bounds the virtual-TCP connect alone; the handshake has its own limit. With both defaults a
  // user may wait about 5 + 5 = 10 s for the outcome.
  CYMTimeValue connectTimeout(SSLVTCP_CONNECT_TIMEOUT_SEC, 0);
  const int rv = m_pLower->AsycConnect(this, peer, &connectTimeout, local);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CSSLVTCPConnector::StartConnect, virtual-TCP connect to " << peer.ToString() << " refused: " << rv);
    // Dropped so that a refused attempt leaves no lower connector behind; the caller learns of it
    // from the return value, not through the sink.
    m_pLower.Reset();
    return rv;
  }
  return CYM_OK;
}

int CSSLVTCPConnector::StopConnect(long reason) {
  m_pSink = nullptr;
  CYMAutoPtr<vtcp::IYMVirtualTCPConnector> lower(std::move(m_pLower));
  if (lower) lower->CancelConnect(reason);
  return CYM_OK;
}

void CSSLVTCPConnector::OnVirtualTCPConnectIndication(long result, vtcp::IYMVirtualTCPTransport* transport,
                                                      vtcp::IYMVirtualTCPAcceptorConnectorId*) {
  // The sink may release the connector inside OnSSLConnected, and members are still used around
  // those calls.
  CYMAutoPtr<CSSLVTCPConnector> hold(this);
  if (result != CYM_OK || !transport) {
    // The lower result is not passed on: a connect time-out and a refusal both reach the user as
    // CYM_ERROR_FAILURE.
    if (m_pSink) m_pSink->OnSSLConnected(CYM_ERROR_FAILURE, nullptr);
    return;
  }
  CYMInetAddr peer;
  CYMInetAddr local;
  transport->GetOption(vtcp::VTCP_OPT_PEER_ADDR, &peer);
  transport->GetOption(vtcp::VTCP_OPT_LOCAL_ADDR, &local);
  CYMAutoPtr<CSSLVTCPTransport> session(
      new (std::nothrow) CSSLVTCPTransport(nullptr, this, &m_Context, m_HandshakeTimeout, true));
  if (!session || session->Open(transport) != CYM_OK) {
    CYM_TRACE(0, "CSSLVTCPConnector::OnVirtualTCPConnectIndication OpenSwitchTransport failure");
    if (session) {
      session->DetachOwner();
    } else {
      transport->Disconnect(SSLVTCP_REASON_SSL_CLOSE);
    }
    // The connecting user hears of it instead of waiting without end.
    if (m_pSink) m_pSink->OnSSLConnected(CYM_ERROR_FAILURE, nullptr);
    return;
  }
  // The key is peer plus local address, so two connections to one peer from different local ports
  // get separate entries.
  if (m_Pending.AddTransport(peer, local, session.Get()) != CYM_OK) {
    session->DetachOwner();
    if (m_pSink) m_pSink->OnSSLConnected(CYM_ERROR_FAILURE, nullptr);
  }
}

void CSSLVTCPConnector::RaiseConnectEvent(long result, CSSLVTCPTransport* session) {
  if (!session) return;
  CYMAutoPtr<CSSLVTCPConnector> hold(this);
  CYMAutoPtr<CSSLVTCPTransport> keep(session);
  if (m_pSink) {
    if (result != CYM_OK) {
      // Unlike the acceptor, a timed-out handshake hands over no session here:
      // CYM_ERROR_ALREADY_INITIALIZED arrives with null.
      m_pSink->OnSSLConnected(result, nullptr);
    } else {
      m_pSink->OnSSLConnected(CYM_OK, session);
    }
  }
  // The session's own addresses must equal the pair read from the transport when it was filed,
  // otherwise the entry is not found and stays.
  RemovePending(m_Pending, session->GetPeerAddr(), session->GetLocalAddr(), session);
}

// ============================================================= manager

IYMSSLVTCPManager* IYMSSLVTCPManager::Instance() { return moxbase::CYMSingletonT<CSSLVTCPManager>::Instance(); }

CSSLVTCPManager::CSSLVTCPManager() {
  m_pNetworkThread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
}

// The manager may be created before the network thread exists. A null result is therefore not
// final: each call looks again until a thread is found, which is then cached. The pointer is
// atomic because callers come from different threads.
moxbase::CYMThread* CSSLVTCPManager::GetNetworkThread() {
  moxbase::CYMThread* net = m_pNetworkThread.load();
  if (!net) {
    net = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
    m_pNetworkThread = net;
  }
  return net;
}

// An event queue is required because a proxy delivers its callbacks on the calling thread. `user`
// is written even on failure, so check the result before using it.
int CSSLVTCPManager::CallingUserThread(moxbase::CYMThread*& user) {
  user = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT);
  return user && user->GetEventQueue() ? CYM_OK : CYM_ERROR_FAILURE;
}

int CSSLVTCPManager::CreateSSLVTCPConnector(CYMAutoPtr<IYMSSLVTCPConnector>& out) {
  out.Reset();
  moxbase::CYMThread* net = GetNetworkThread();
  if (!net) return CYM_ERROR_FAILURE;
  // The real object counts references without a lock (CYMMutexNullSingleThread), so it is given
  // out only on the network thread; other callers get a proxy.
  if (net->IsCurrentThread()) {
    out = new (std::nothrow) CSSLVTCPConnector();
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
  moxbase::CYMThread* user = nullptr;
  if (CallingUserThread(user) != CYM_OK) return CYM_ERROR_FAILURE;
  out = new (std::nothrow) CSSLVTCPConnectorThreadProxy(this, net, user);
  return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
}

int CSSLVTCPManager::CreateSSLVTCPAcceptor(CYMAutoPtr<IYMSSLVTCPAcceptor>& out) {
  // Cleared first, so every failure path leaves `out` empty instead of holding the caller's
  // earlier acceptor.
  out.Reset();
  moxbase::CYMThread* net = GetNetworkThread();
  if (!net) return CYM_ERROR_FAILURE;
  if (net->IsCurrentThread()) {
    out = new (std::nothrow) CSSLVTCPAcceptor();
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
  moxbase::CYMThread* user = nullptr;
  if (CallingUserThread(user) != CYM_OK) return CYM_ERROR_FAILURE;
  out = new (std::nothrow) CSSLVTCPAcceptorThreadProxy(this, net, user);
  return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
}

}  // namespace sslvtcp
