/*
 * Carries a user thread's calls to the real TLS objects on the reactor thread, and their callbacks
 * back. Sends go into an outbox that Flush_n empties into the real session; received data and the
 * session's end are posted the other way. The acceptor and connector proxies make a new real
 * object for each start, on the reactor thread. A listen start waits for its result, while a
 * connect start returns once its work is posted.
 */
#include "UXSSLThreadProxy.h"

#include <new>

#include "moxbase/YMFunctionEvent.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace uxssl {

using namespace moxbase;

// --------------------------------------------------------- session proxy

CUXSSLTransportThreadProxy::CUXSSLTransportThreadProxy(CUXSSLTransport* real, CYMThread* reactor, CYMThread* user)
    : CUXSessionProxyT(reactor, user),
      m_pSSL(real ? real->GetSSL() : nullptr),
      m_iHandle(real ? real->GetTransportHandle() : -1),
      m_pReal(real) {
  if (real) {
    m_LocalAddr = real->GetLocalAddr();
    m_PeerAddr = real->GetPeerAddr();
    // Comes last, as callbacks may arrive from here on and need the members set above.
    real->OpenWithSink(this);
  } else {
    m_bRealClosed = true;
  }
}

CUXSSLTransportThreadProxy::~CUXSSLTransportThreadProxy() {
  ymproxy::FreeChain(m_pPending);
  if (m_pReal) m_pReal->Disconnect(0);  // only when the reactor had ended
}

void CUXSSLTransportThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  // The real session may still call this proxy as its sink, so deletion waits: the reactor thread
  // closes and releases the session, and only then is the proxy deleted on the user's thread.
  PostOnce(m_pReactor, [this] {
    Close_n(0);
    m_pReal.Reset();
    DeleteOnThread(this, m_pUserThread);
    return 0;
  });
}

int CUXSSLTransportThreadProxy::SendSSLData(const char* data, size_t length, CPSTransportParameter* parameter) {
  if (!data || length == 0) {
    if (parameter) parameter->m_qwSent = 0;
    return IsStopped() ? CYM_ERROR_NOT_INITIALIZED : CYM_OK;
  }
  // The block only borrows the caller's bytes and is gone on return, so the queue may not keep a
  // pointer to either.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendSSLData(block, parameter);
}

int CUXSSLTransportThreadProxy::SendSSLData(CYMMessageBlock& data, CPSTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  const size_t len = data.GetChainedLength();
  if (len == 0) return CYM_OK;
  return Enqueue_u(data, len, parameter);
}

int CUXSSLTransportThreadProxy::SetOption(unsigned long code, void* value) {
  // The result comes from the lambda, so the caller waits for it and `value` stays valid
  // meanwhile.
  return SendCall(m_pReactor, [this, code, value] {
    return m_pReal && !m_bRealClosed ? m_pReal->SetOption(code, value) : static_cast<int>(CYM_ERROR_FAILURE);
  });
}

int CUXSSLTransportThreadProxy::GetOption(unsigned long code, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  // Answered from the copies taken at construction, so it needs no thread change and still works
  // after the session has closed.
  if (code == uxstacktp::UX_OPT_TRANSPORT_LOCAL_ADDR || code == uxstacktp::UX_OPT_TRANSPORT_PEER_ADDR) {
    *static_cast<CYMInetAddr*>(value) = code == uxstacktp::UX_OPT_TRANSPORT_LOCAL_ADDR ? m_LocalAddr : m_PeerAddr;
    return CYM_OK;
  }
  return SendCall(m_pReactor, [this, code, value] {
    return m_pReal && !m_bRealClosed ? m_pReal->GetOption(code, value) : static_cast<int>(CYM_ERROR_FAILURE);
  });
}

void CUXSSLTransportThreadProxy::Flush_n() {
  // New blocks go behind what an earlier flush left, which keeps the bytes in order.
  for (CYMMessageBlock* b : TakeOutbox_n()) {
    if (m_pPending)
      m_pPending->Append(b);
    else
      m_pPending = b;
  }
  if (!m_pPending) return;
  const size_t before = m_pPending->GetChainedLength();
  // A closed session keeps this error and so takes the same discard path as a failed send.
  int rv = CYM_ERROR_NOT_INITIALIZED;
  if (m_pReal && !m_bRealClosed) rv = m_pReal->SendSSLData(*m_pPending);
  if (rv != CYM_OK && rv != CYM_ERROR_PARTIAL_DATA) {
    // The session is gone or failed: its end reaches the user apart.
    m_pPending->AdvanceChainedReadPtr(m_pPending->GetChainedLength());
  }
  m_pPending = m_pPending->ReclaimGarbage();
  // Discarded bytes count as sent too. With 3000 bytes waiting, a refusal that takes nothing gives
  // Sent_n(0) and keeps them until OnSSLDataSend; a failure empties the chain and gives
  // Sent_n(3000).
  Sent_n(before - (m_pPending ? m_pPending->GetChainedLength() : 0));
}

void CUXSSLTransportThreadProxy::Close_n(long reason) {
  if (!m_bRealClosed && m_pReal) m_pReal->Disconnect(reason);
  m_bRealClosed = true;
  ymproxy::FreeChain(m_pPending);
  m_pPending = nullptr;
}

void CUXSSLTransportThreadProxy::OnSSLDataReceive(CYMMessageBlock& data, IUXSSLTransport*) { PostReceive_n(data); }

void CUXSSLTransportThreadProxy::OnSSLDataSend(IUXSSLTransport*) { Flush_n(); }

void CUXSSLTransportThreadProxy::OnSSLDisconnect(long reason, IUXSSLTransport*) {
  // An end that follows Close_n, or a second one, is not passed to the user.
  if (m_bRealClosed) return;
  m_bRealClosed = true;
  ymproxy::FreeChain(m_pPending);
  m_pPending = nullptr;
  PostDisconnect_n(reason);
}

// -------------------------------------------------------- acceptor proxy

int CUXSSLAcceptorThreadProxy::StartListen(IUXSSLConnectionSink* sink, const CYMInetAddr& address,
                                           unsigned long type, CYMTimeValue* handshakeTimeout) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  const DWORD generation = ++m_dwGeneration;
  int rv = SendCall(m_pReactor, [&] {
    m_pReal.Reset();
    auto* real = new (std::nothrow) CUXSSLAcceptor();
    if (!real) return static_cast<int>(CYM_ERROR_OUT_OF_MEMORY);
    m_pReal = real;
    real->Settings() = m_Settings;
    // Set before the start, so a report raised inside it already belongs to this generation.
    m_dwNetGeneration = generation;
    int result = real->StartListen(&m_SinkProxy, address, type, handshakeTimeout);
    if (result != CYM_OK) m_pReal.Reset();
    return result;
  });
  if (rv == CYM_OK) {
    m_pUserSink = sink;
    m_StopFlag.SetStartFlag();
  }
  return rv;
}

// ------------------------------------------------------- connector proxy

int CUXSSLConnectorThreadProxy::StartConnect(IUXSSLConnectionSink* sink, const CYMInetAddr& peer, unsigned long type,
                                             CYMTimeValue* handshakeTimeout, CYMInetAddr* local) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pUserSink = sink;
  const DWORD generation = ++m_dwGeneration;
  // The flags remember which pointers were null. Without a time-out the real connector then gets
  // null and keeps its 7 s default, not the empty CYMTimeValue stored in `timeout`.
  const bool hasTimeout = handshakeTimeout != nullptr, hasLocal = local != nullptr;
  const CYMTimeValue timeout = handshakeTimeout ? *handshakeTimeout : CYMTimeValue();
  const CYMInetAddr from = local ? *local : CYMInetAddr();
  const CUXSSLSettings settings = m_Settings;
  // PostCall does not wait for this to run, so all arguments are captured by value; the caller's
  // pointers may be dead by then.
  int rv = PostCall(m_pReactor, [=] {
    if (m_pReal) m_pReal->StopConnect(0);
    m_pReal.Reset();
    m_dwNetGeneration = generation;
    auto* real = new (std::nothrow) CUXSSLConnector();
    if (!real) {
      // The caller may already have its CYM_OK, so running out of memory can only reach it as a
      // report.
      PostReport_n(generation, CYM_ERROR_OUT_OF_MEMORY, nullptr, false);
      return 0;
    }
    m_pReal = real;
    real->Settings() = settings;
    CYMTimeValue t = timeout;
    CYMInetAddr l = from;
    int result = real->StartConnect(&m_SinkProxy, peer, type, hasTimeout ? &t : nullptr, hasLocal ? &l : nullptr);
    if (result != CYM_OK) {
      m_pReal.Reset();
      PostReport_n(generation, result, nullptr, false);  // a start that failed is reported too
    }
    return 0;
  });
  if (rv == CYM_OK) m_StopFlag.SetStartFlag();
  return rv;
}

}  // namespace uxssl
