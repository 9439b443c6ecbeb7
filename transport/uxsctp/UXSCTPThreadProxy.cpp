/*
 * Carries calls and data between a caller's user thread and the SCTP objects that live on the
 * reactor thread. Outgoing messages are checked on the user thread, queued through the shared
 * proxy base and drained on the reactor by Flush_n, which pauses on a full association until
 * OnSend. Callbacks of the real transport go the other way as posted events. Starting a listener
 * or a connect builds a fresh real object on the reactor, under a generation number that its
 * reports carry.
 */
#include "UXSCTPThreadProxy.h"

#include <new>

#include "UXSCTPEndpoints.h"
#include "moxbase/YMFunctionEvent.h"

namespace uxsctp {

using namespace moxbase;

// ------------------------------------------------------- transport proxy

CUXSCTPTransportThreadProxy::CUXSCTPTransportThreadProxy(IUXSCTPTransport* real, CYMThread* reactor, CYMThread* user)
    : CUXSessionProxyT(reactor, user), m_pReal(real) {
  // With no real transport the proxy begins as closed, so Flush_n frees whatever is queued and
  // option calls fail.
  if (real)
    real->OpenWithSink(this);
  else
    m_bRealClosed = true;
}

CUXSCTPTransportThreadProxy::~CUXSCTPTransportThreadProxy() {
  for (CYMMessageBlock* b : m_Pending) ymproxy::FreeChain(b);
  // Normally dropped on the reactor already; here when that thread had ended.
  if (m_pReal) m_pReal->Disconnect(0);
}

void CUXSCTPTransportThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  // The last release may come on another thread, while the real transport and m_Pending belong to
  // the reactor, so teardown starts there.
  PostOnce(m_pReactor, [this] {
    Retire_n();
    return 0;
  });
}

void CUXSCTPTransportThreadProxy::Retire_n() {
  Close_n(0);
  // Let go on the reactor, so the destructor on the user thread finds nothing left to disconnect.
  m_pReal.Reset();
  // Behind every callback already posted to the user thread.
  DeleteOnThread(this, m_pUserThread);
}

int CUXSCTPTransportThreadProxy::SendData(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter) {
  // Cleared before the checks, so a refused message reports 0 bytes sent.
  if (parameter) parameter->m_qwSent = 0;
  const size_t len = data.GetChainedLength();
  if (len == 0 || len > UXSCTP_MAX_PROXY_MESSAGE) return CYM_ERROR_FAILURE;
  if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  return Enqueue_u(data, len, parameter);
}

int CUXSCTPTransportThreadProxy::SendData(const char* data, unsigned long length,
                                          CUXSCTPTransportParameter* parameter) {
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  // Borrows the caller's bytes, which is enough because the message is duplicated before it is
  // posted.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendData(block, parameter);
}

int CUXSCTPTransportThreadProxy::SetOption(unsigned long option, void* value) {
  // The caller's raw pointer can be captured because SendCall waits until the reactor has used it.
  return SendCall(m_pReactor, [this, option, value] {
    return m_pReal && !m_bRealClosed ? m_pReal->SetOption(option, value) : static_cast<int>(CYM_ERROR_FAILURE);
  });
}

int CUXSCTPTransportThreadProxy::GetOption(unsigned long option, void* value) {
  return SendCall(m_pReactor, [this, option, value] {
    return m_pReal && !m_bRealClosed ? m_pReal->GetOption(option, value) : static_cast<int>(CYM_ERROR_FAILURE);
  });
}

void CUXSCTPTransportThreadProxy::Flush_n() {
  // New messages join behind those still waiting, which keeps the order even when the flush then
  // stops at once.
  for (CYMMessageBlock* b : TakeOutbox_n()) m_Pending.push_back(b);
  if (m_bAwaitingOnSend || m_bFlushing) return;
  m_bFlushing = true;  // an OnSend inside a send resumes this loop, never a second one
  size_t sent = 0;
  while (!m_Pending.empty() && !m_bAwaitingOnSend) {
    // Taken off the queue first: a failed send ends the association (and
    // clears the queue) inside the call.
    CYMMessageBlock* message = m_Pending.front();
    m_Pending.pop_front();
    const size_t len = message->GetChainedLength();
    int rv = m_bRealClosed || !m_pReal ? CYM_ERROR_NOT_INITIALIZED : m_pReal->SendData(*message, nullptr);
    // If the association closed during the send, the message must not return to the queue Close_n
    // has just emptied; it is freed below instead.
    if (rv == CYM_ERROR_PARTIAL_DATA && !m_bRealClosed) {
      m_Pending.push_front(message);  // kept whole; the association's OnSend resumes
      m_bAwaitingOnSend = true;
      break;
    }
    // Taken, or the association is gone (its end reaches the user apart).
    ymproxy::FreeChain(message);
    sent += len;
  }
  m_bFlushing = false;
  // Reports the bytes that left the queue. With messages of 10, 20 and 30 bytes and the second
  // refused as partial, this is 10, and 20 and 30 stay queued in order.
  Sent_n(sent);
}

// Safe to repeat: the real transport is disconnected only while not yet marked closed, and a
// second run finds the queue empty and reports 0 dropped bytes.
void CUXSCTPTransportThreadProxy::Close_n(long reason) {
  if (!m_bRealClosed && m_pReal) m_pReal->Disconnect(reason);
  m_bRealClosed = true;
  size_t dropped = 0;
  for (CYMMessageBlock* b : m_Pending) {
    dropped += b->GetChainedLength();
    ymproxy::FreeChain(b);
  }
  m_Pending.clear();
  Dropped_n(dropped);
}

void CUXSCTPTransportThreadProxy::OnReceive(CYMMessageBlock& data, IUXSCTPTransport*, CUXSCTPTransportParameter*) {
  PostReceive_n(data);
}

void CUXSCTPTransportThreadProxy::OnSend(IUXSCTPTransport*, CUXSCTPTransportParameter*) {
  m_bAwaitingOnSend = false;
  // During a flush, clearing the flag is enough, since the running loop tests it again before the
  // next message.
  if (!m_bFlushing) Flush_n();
}

void CUXSCTPTransportThreadProxy::OnDisconnect(long reason, IUXSCTPTransport*) {
  // An end that Close_n already handled is not posted to the user again.
  if (m_bRealClosed) return;
  Close_n(reason);
  PostDisconnect_n(reason);
}

// -------------------------------------------------------- acceptor proxy

int CUXSCTPAcceptorThreadProxy::StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address,
                                            unsigned short port) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  const DWORD generation = ++m_dwGeneration;
  // Waits for the reactor, so the address can be captured by reference.
  int rv = SendCall(m_pReactor, [this, &address, port, generation] {
    m_pReal.Reset();
    auto* real = new (std::nothrow) CUXSCTPAcceptor(m_pManager);
    if (!real) return static_cast<int>(CYM_ERROR_OUT_OF_MEMORY);
    m_pReal = real;
    // Set before listening starts, so an indication raised from within StartListen already carries
    // the new number.
    m_dwNetGeneration = generation;
    int result = m_pReal->StartListen(&m_SinkProxy, address, port);
    if (result != CYM_OK) m_pReal.Reset();
    return result;
  });
  // A failed start leaves the stop flag as it was, so StartListen can be called again.
  if (rv == CYM_OK) {
    m_pUserSink = sink;
    m_StopFlag.SetStartFlag();
  }
  return rv;
}

// ------------------------------------------------------- connector proxy

int CUXSCTPConnectorThreadProxy::AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                                             unsigned short localPort, unsigned short peerPort, CYMInetAddr* local) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pUserSink = sink;
  m_wLocalPort = localPort;
  m_wPeerPort = peerPort;
  const DWORD generation = ++m_dwGeneration;
  const bool hasLocal = local != nullptr;
  // The posted call may run after this method has returned, so the optional address is copied and
  // hasLocal remembers whether one was given.
  const CYMInetAddr localAddr = local ? *local : CYMInetAddr();
  int rv = PostCall(m_pReactor, [this, generation, peer, localPort, peerPort, hasLocal, localAddr] {
    // A new connect replaces the one before it, which is cancelled first.
    if (m_pReal) m_pReal->CancelConnect();
    m_pReal.Reset();
    m_dwNetGeneration = generation;
    auto* real = new (std::nothrow) CUXSCTPConnector(m_pManager);
    if (!real) {
      // The caller already has its return value by now, so failures from here on can reach it only
      // through the sink.
      PostReport_n(generation, CYM_ERROR_NOT_FOUND, nullptr, false);
      return 0;
    }
    m_pReal = real;
    // Captured values are const inside the lambda, and the connector takes a non-const pointer.
    CYMInetAddr from = localAddr;
    int result = m_pReal->AsycConnect(&m_SinkProxy, peer, localPort, peerPort, hasLocal ? &from : nullptr);
    if (result != CYM_OK) {
      m_pReal.Reset();
      PostReport_n(generation, result, nullptr, false);  // a connect that did not start is reported too
    }
    return 0;
  });
  if (rv == CYM_OK) m_StopFlag.SetStartFlag();
  return rv;
}

}  // namespace uxsctp
