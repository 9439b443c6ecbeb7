#include "YMThreadProxy.h"

#include <new>

#include "moxbase/YMFunctionEvent.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace tlayer {

using namespace moxbase;
using moxbase::PostCall;
using moxbase::SendCall;

// The copy and free rules are the shared proxies' (ymproxy).
using ymproxy::CopyForUser;
using ymproxy::FreeChain;

// ======================================================= transport proxy

CYMTransportThreadProxy::CYMTransportThreadProxy(IYMTransport* real, CYMThread* networkThread, CYMThread* userThread,
                                                 long mode)
    : m_pNetworkThread(networkThread), m_pUserThread(userThread), m_lMode(mode), m_pReal(real) {
  if (real) {
    real->GetOption(CYM_OPT_TRANSPORT_TRAN_TYPE, &m_qwType);
    real->GetOption(CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
    real->GetOption(CYM_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
    m_iHandle = real->GetTransportHandle();
  } else {
    m_bRealClosed = true;
  }
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
  m_StopFlag.SetStartFlag();
}

CYMTransportThreadProxy::~CYMTransportThreadProxy() {
  for (Item& it : m_Inbox) FreeChain(it.data);
  for (CYMMessageBlock* b : m_Outbox) FreeChain(b);
  FreePending_n();
  // Normally dropped on the network thread; here only when that has ended.
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
}

int CYMTransportThreadProxy::PostToNetwork(IYMEvent* event) {
  IYMEventQueue* q = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
  if (!q) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return q->PostEvent(event);
}

void CYMTransportThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  if (m_pNetworkThread && m_pNetworkThread->IsCurrentThread()) {
    NetRetire_n();
    return;
  }
  // Retires on the network thread, or here when that has ended.
  moxbase::PostOnce(m_pNetworkThread, [this] {
    NetRetire_n();
    return 0;
  });
}

// ---------------------------------------------------------- user thread

int CYMTransportThreadProxy::OpenWithSink(IYMTransportSink* sink) {
  m_UserThreadCheck.Ensure("CYMTransportThreadProxy::OpenWithSink");
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (m_StopFlag.IsFlagStopped()) return CYM_ERROR_NOT_INITIALIZED;
  m_pUserSink = sink;
  bool post = false;
  {
    CYMMutexGuard guard(m_InMutex);
    if (!m_Inbox.empty() && !m_bDrainPosted) post = m_bDrainPosted = true;
  }
  // What arrived before the sink was set follows right after this call.
  if (post)
    PostCall(m_pUserThread, [this] {
      DrainInbox_u();
      return 0;
    });
  return CYM_OK;
}

int CYMTransportThreadProxy::SendData(CYMMessageBlock& data, CYMTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (m_StopFlag.IsFlagStopped()) return CYM_ERROR_NOT_INITIALIZED;
  size_t len = data.GetChainedLength();
  if (len == 0) return CYM_OK;
  if (m_pNetworkThread->IsCurrentThread()) {
    NetEnqueue_n(data.DuplicateChained());
  } else {
    if (m_pNetworkThread->IsStopped()) return CYM_ERROR_FAILURE;
    CYMMessageBlock* dup = data.DuplicateChained();
    bool post = false;
    {
      CYMMutexGuard guard(m_OutMutex);
      m_Outbox.push_back(dup);
      if (!m_bFlushPosted) post = m_bFlushPosted = true;
    }
    // One flush event carries every chain queued before it runs.
    if (post) {
      int rv = PostToNetwork(moxbase::MakeEvent([this] {
        NetFlush_n();
        return 0;
      }));
      if (rv != CYM_OK) return rv;  // the chain stays queued and is freed with the proxy
    }
  }
  data.AdvanceChainedReadPtr(len);
  if (parameter) parameter->m_qwSent = len;
  return CYM_OK;
}

int CYMTransportThreadProxy::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  return SendCall(m_pNetworkThread, [this, option, value] {
    if (!m_pReal || m_bRealClosed) return static_cast<int>(CYM_ERROR_NOT_INITIALIZED);
    return m_pReal->SetOption(option, value);
  });
}

int CYMTransportThreadProxy::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_OPT_TRANSPORT_LOCAL_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_PEER_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = m_qwType;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_FD:
      *static_cast<int32_t*>(value) = GetTransportHandle();
      return CYM_OK;
    case CYM_OPT_TRANSPORT_TRAN_ALIVE:
      if (m_StopFlag.IsFlagStopped()) {
        *static_cast<DWORD*>(value) = 0;
        return CYM_ERROR_NOT_INITIALIZED;
      }
      break;
    default:
      break;
  }
  return SendCall(m_pNetworkThread, [this, option, value] {
    if (!m_pReal) return static_cast<int>(CYM_ERROR_NOT_INITIALIZED);
    return m_pReal->GetOption(option, value);
  });
}

int CYMTransportThreadProxy::Disconnect(long reason) {
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  if (m_pNetworkThread->IsCurrentThread()) {
    NetClose_n(reason);
    return CYM_OK;
  }
  return PostToNetwork(moxbase::MakeEvent([this, reason] {
    NetClose_n(reason);
    return 0;
  }));
}

int CYMTransportThreadProxy::GetTransportHandle() const {
  return m_StopFlag.IsFlagStopped() ? -1 : m_iHandle;
}

void CYMTransportThreadProxy::DrainInbox_u() {
  for (;;) {
    Item it;
    IYMTransportSink* sink = m_pUserSink;
    {
      CYMMutexGuard guard(m_InMutex);
      if (m_StopFlag.IsFlagStopped()) {
        for (Item& left : m_Inbox) FreeChain(left.data);
        m_Inbox.clear();
        m_bDrainPosted = false;
        return;
      }
      if (m_Inbox.empty() || !sink) {  // no sink yet: kept for OpenWithSink
        m_bDrainPosted = false;
        return;
      }
      it = m_Inbox.front();
      m_Inbox.pop_front();
    }
    switch (it.kind) {
      case ITEM_RECEIVE:
        sink->OnReceive(*it.data, this, nullptr);
        FreeChain(it.data);
        break;
      case ITEM_SEND:
        sink->OnSend(this, nullptr);
        break;
      case ITEM_DISCONNECT:
        m_StopFlag.SetStopFlag();
        m_pUserSink = nullptr;
        sink->OnDisconnect(it.reason, this);
        break;
    }
    // A callback that released the proxy stopped it; the deletion it starts
    // queues behind this event, so the loop may still look at the flag.
  }
}

// ------------------------------------------------------- network thread

void CYMTransportThreadProxy::PushInbox_n(ItemKind kind, CYMMessageBlock* data, long reason) {
  bool post = false;
  {
    CYMMutexGuard guard(m_InMutex);
    m_Inbox.push_back(Item{kind, data, reason});
    if (!m_bDrainPosted) post = m_bDrainPosted = true;
  }
  if (post)
    PostCall(m_pUserThread, [this] {
      DrainInbox_u();
      return 0;
    });
}

void CYMTransportThreadProxy::OnReceive(CYMMessageBlock& data, IYMTransport* transport,
                                        CYMTransportParameter* parameter) {
  (void)transport;
  (void)parameter;
  if (m_bRealClosed || m_StopFlag.IsFlagStopped()) return;
  CYMMessageBlock* copy = CopyForUser(data);
  if (copy) PushInbox_n(ITEM_RECEIVE, copy, 0);
}

void CYMTransportThreadProxy::OnSend(IYMTransport* transport, CYMTransportParameter* parameter) {
  (void)transport;
  (void)parameter;
  if (m_bRealClosed || IsDatagram()) return;
  if (m_pPending) {
    NetSendPending_n();
    if (m_bRealClosed) return;
    if (m_pPending) {
      // The backlog outlasted a retry: the user hears when it has drained.
      m_bSendNotice = true;
      return;
    }
  }
  if (m_bSendNotice) {
    m_bSendNotice = false;
    if (!m_StopFlag.IsFlagStopped()) PushInbox_n(ITEM_SEND, nullptr, 0);
  }
}

void CYMTransportThreadProxy::OnDisconnect(long reason, IYMTransport* transport) {
  (void)transport;
  if (m_bRealClosed) return;
  m_bRealClosed = true;
  m_bClosing = false;
  m_LingerTimer.Cancel();
  FreePending_n();
  if (m_pReal) m_pReal->Disconnect(reason);
  if (!m_StopFlag.IsFlagStopped()) PushInbox_n(ITEM_DISCONNECT, nullptr, reason);
  if (m_bRetiring) FinishRetire_n();
}

void CYMTransportThreadProxy::NetFlush_n() {
  std::deque<CYMMessageBlock*> chains;
  {
    CYMMutexGuard guard(m_OutMutex);
    chains.swap(m_Outbox);
    m_bFlushPosted = false;
  }
  if (IsDatagram()) {
    for (CYMMessageBlock* b : chains) NetEnqueue_n(b);
    return;
  }
  for (CYMMessageBlock* b : chains) {
    if (m_bRealClosed) {
      FreeChain(b);
      continue;
    }
    if (m_pPendingTail) m_pPendingTail->Append(b); else m_pPending = b;
    for (m_pPendingTail = b; m_pPendingTail->GetNext();) m_pPendingTail = m_pPendingTail->GetNext();
  }
  NetSendPending_n();
}

void CYMTransportThreadProxy::NetEnqueue_n(CYMMessageBlock* chain) {
  if (m_bRealClosed || !m_pReal) {
    FreeChain(chain);
    return;
  }
  if (IsDatagram()) {
    m_pReal->SendData(*chain);  // one datagram; a full socket drops it
    FreeChain(chain);
    return;
  }
  if (m_pPendingTail) m_pPendingTail->Append(chain); else m_pPending = chain;
  for (m_pPendingTail = chain; m_pPendingTail->GetNext();) m_pPendingTail = m_pPendingTail->GetNext();
  NetSendPending_n();
}

void CYMTransportThreadProxy::NetSendPending_n() {
  if (!m_pPending || !m_pReal || m_bRealClosed) return;
  int rv = m_pReal->SendData(*m_pPending);
  if (rv == CYM_OK || rv == CYM_ERROR_PARTIAL_DATA) {
    m_pPending = m_pPending->ReclaimGarbage();
    if (!m_pPending) m_pPendingTail = nullptr;
  } else {
    // A broken socket: the reactor reports the close shortly.
    FreePending_n();
  }
  if (!m_pPending && m_bClosing) NetCloseNow_n();
}

void CYMTransportThreadProxy::FreePending_n() {
  FreeChain(m_pPending);
  m_pPending = m_pPendingTail = nullptr;
}

void CYMTransportThreadProxy::NetClose_n(long reason) {
  if (m_bRealClosed || m_bClosing) return;
  m_lCloseReason = reason;
  if (m_pPending && !m_pNetworkThread->IsStopped()) {
    // Send what the user was told was taken before closing, within a bound.
    m_bClosing = true;
    if (m_LingerTimer.Schedule(&m_LingerSink, CYMTimeValue(kLingerSeconds), 1) == CYM_OK) return;
  }
  NetCloseNow_n();
}

void CYMTransportThreadProxy::NetCloseNow_n() {
  m_LingerTimer.Cancel();
  m_bClosing = false;
  if (!m_bRealClosed) {
    m_bRealClosed = true;
    FreePending_n();
    if (m_pReal) m_pReal->Disconnect(m_lCloseReason);
  }
  if (m_bRetiring) FinishRetire_n();
}

void CYMTransportThreadProxy::NetRetire_n() {
  m_bRetiring = true;
  {
    CYMMutexGuard guard(m_OutMutex);  // only left over when the network thread has ended
    for (CYMMessageBlock* b : m_Outbox) FreeChain(b);
    m_Outbox.clear();
  }
  if (m_bClosing) return;  // draining; FinishRetire_n follows
  if (m_bRealClosed) {
    FinishRetire_n();
    return;
  }
  NetClose_n(0);
}

void CYMTransportThreadProxy::FinishRetire_n() {
  if (m_bRetired) return;
  m_bRetired = true;
  m_LingerTimer.Cancel();
  OnNetworkRetire();
  FreePending_n();
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
  // Callers may still be unwinding through this object: hand the deletion
  // over on the next pass of this thread.
  if (!CYMScheduleDeferredCall(&CYMTransportThreadProxy::PostDelete, this)) PostDelete(this);
}

void CYMTransportThreadProxy::PostDelete(void* self) {
  auto* p = static_cast<CYMTransportThreadProxy*>(self);
  moxbase::DeleteOnThread(p, p->m_pUserThread);
}

// ======================================================== acceptor proxy

CYMAcceptorThreadProxy::CYMAcceptorThreadProxy(IConnectionInterface* manager, unsigned long type,
                                               CYMThread* networkThread, CYMThread* userThread)
    : m_pManager(manager), m_dwType(type), m_pNetworkThread(networkThread), m_pUserThread(userThread) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

CYMAcceptorThreadProxy::~CYMAcceptorThreadProxy() {
  if (m_pReal) {  // only when the network thread has ended
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
}

int CYMAcceptorThreadProxy::StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                                        CYMTimeValue* timeout) {
  m_UserThreadCheck.Ensure("CYMAcceptorThreadProxy::StartListen");
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pUserSink = sink;
  DWORD generation = ++m_dwGeneration;
  // Started before the real acceptor exists, so that its first indication
  // is not taken for a late one.
  m_StopFlag.SetStartFlag();
  CYMInetAddr addr = local;
  CYMTimeValue tv = timeout ? *timeout : CYMTimeValue();
  bool hasTimeout = timeout != nullptr;
  int rv = SendCall(m_pNetworkThread, [this, &addr, &tv, hasTimeout, generation] {
    return NetStartListen_n(addr, hasTimeout ? &tv : nullptr, generation);
  });
  if (rv != CYM_OK) {
    m_StopFlag.SetStopFlag();
    m_pUserSink = nullptr;
  }
  return rv;
}

int CYMAcceptorThreadProxy::NetStartListen_n(const CYMInetAddr& local, CYMTimeValue* timeout, DWORD generation) {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  IYMAcceptor* real = nullptr;
  int rv = m_pManager->CreateConnectionServerWithThread(m_dwType, real, m_pNetworkThread);
  if (rv != CYM_OK) return rv;
  if (!real) return CYM_ERROR_FAILURE;
  m_pReal.ParaOut() = real;  // adopts the factory's reference
  m_dwNetGeneration = generation;
  rv = m_pReal->StartListen(&m_Sink, local, timeout);
  if (rv != CYM_OK) m_pReal.Reset();
  return rv;
}

int CYMAcceptorThreadProxy::StopListen(long reason) {
  m_UserThreadCheck.Ensure("CYMAcceptorThreadProxy::StopListen");
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  // Waits, so that the address is free again when this returns.
  SendCall(m_pNetworkThread, [this, reason] {
    if (!m_pReal) return static_cast<int>(CYM_ERROR_NOT_FOUND);
    m_pReal->StopListen(reason);
    m_pReal.Reset();
    return 0;
  });
  return CYM_OK;
}

void CYMAcceptorThreadProxy::OnRealIndication_n(long result, IYMTransport* transport) {
  if (m_StopFlag.IsFlagStopped()) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  CYMAutoPtr<CYMTransportThreadProxy> proxy;
  if (result == CYM_OK && transport) {
    proxy = new (std::nothrow) CYMTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread, 1);
    if (!proxy) {
      transport->Disconnect(CYM_ERROR_OUT_OF_MEMORY);
      return;
    }
    // From now on the real transport reads for the proxy.
    if (transport->OpenWithSink(proxy.Get()) != CYM_OK) return;  // dropped; the user hears nothing
  }
  DWORD generation = m_dwNetGeneration;
  PostCall(m_pUserThread, [this, generation, result, proxy] {
    Deliver_u(generation, result, proxy.Get());
    return 0;
  });
}

void CYMAcceptorThreadProxy::Deliver_u(DWORD generation, long result, IYMTransport* transport) {
  IYMAcceptorConnectorSink* sink = m_pUserSink;
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration || !sink) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  sink->OnConnectIndication(result, transport, this);
}

void CYMAcceptorThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  if (m_pNetworkThread && m_pNetworkThread->IsCurrentThread()) {
    NetRetire_n();
    return;
  }
  moxbase::PostOnce(m_pNetworkThread, [this] {
    NetRetire_n();
    return 0;
  });
}

void CYMAcceptorThreadProxy::NetRetire_n() {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  if (!CYMScheduleDeferredCall(&CYMAcceptorThreadProxy::PostDelete, this)) PostDelete(this);
}

void CYMAcceptorThreadProxy::PostDelete(void* self) {
  auto* p = static_cast<CYMAcceptorThreadProxy*>(self);
  moxbase::DeleteOnThread(p, p->m_pUserThread);
}

// ======================================================= connector proxy

CYMConnectorThreadProxy::CYMConnectorThreadProxy(IConnectionInterface* manager, unsigned long type,
                                                 CYMThread* networkThread, CYMThread* userThread)
    : m_pManager(manager), m_dwType(type), m_pNetworkThread(networkThread), m_pUserThread(userThread) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

CYMConnectorThreadProxy::~CYMConnectorThreadProxy() {
  if (m_pReal) {  // only when the network thread has ended
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
}

int CYMConnectorThreadProxy::AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                                         CYMTimeValue* timeout, CYMInetAddr* local) {
  m_UserThreadCheck.Ensure("CYMConnectorThreadProxy::AsycConnect");
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pUserSink = sink;
  DWORD generation = ++m_dwGeneration;
  m_StopFlag.SetStartFlag();
  bool hasTimeout = timeout != nullptr;
  bool hasLocal = local != nullptr;
  CYMTimeValue tv = timeout ? *timeout : CYMTimeValue();
  CYMInetAddr localAddr = local ? *local : CYMInetAddr();
  int rv = PostCall(m_pNetworkThread, [this, generation, peer, hasTimeout, tv, hasLocal, localAddr]() mutable {
    NetConnect_n(generation, peer, hasTimeout ? &tv : nullptr, hasLocal ? &localAddr : nullptr);
    return 0;
  });
  if (rv != CYM_OK) {
    m_StopFlag.SetStopFlag();
    m_pUserSink = nullptr;
  }
  return rv;
}

void CYMConnectorThreadProxy::NetConnect_n(DWORD generation, const CYMInetAddr& peer, CYMTimeValue* timeout,
                                           CYMInetAddr* local) {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  m_dwNetGeneration = generation;
  IYMConnector* real = nullptr;
  int rv = m_pManager->CreateConnectionClientWithThread(m_dwType, real, m_pNetworkThread);
  if (rv != CYM_OK || !real) {
    // No real connector (e.g. an unknown carrier type): the connect still
    // ends with one indication.
    Post_n(generation, rv != CYM_OK ? rv : CYM_ERROR_FAILURE, nullptr);
    return;
  }
  m_pReal.ParaOut() = real;
  rv = m_pReal->AsycConnect(&m_Sink, peer, timeout, local);
  if (rv != CYM_OK) {
    m_pReal.Reset();
    Post_n(generation, rv, nullptr);
  }
}

int CYMConnectorThreadProxy::CancelConnect() {
  m_UserThreadCheck.Ensure("CYMConnectorThreadProxy::CancelConnect");
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  return PostCall(m_pNetworkThread, [this] {
    if (!m_pReal) return static_cast<int>(CYM_ERROR_NOT_FOUND);
    m_pReal->CancelConnect();
    m_pReal.Reset();
    return 0;
  });
}

void CYMConnectorThreadProxy::OnRealIndication_n(long result, IYMTransport* transport) {
  if (m_StopFlag.IsFlagStopped()) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  Post_n(m_dwNetGeneration, result, transport);
}

void CYMConnectorThreadProxy::Post_n(DWORD generation, long result, IYMTransport* transport) {
  CYMAutoPtr<CYMTransportThreadProxy> proxy;
  if (result == CYM_OK && transport) {
    proxy = new (std::nothrow) CYMTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread, 1);
    if (!proxy) {
      transport->Disconnect(CYM_ERROR_OUT_OF_MEMORY);
      result = CYM_ERROR_OUT_OF_MEMORY;
    } else if (int rv = transport->OpenWithSink(proxy.Get())) {
      proxy.Reset();
      result = rv;
    }
  } else if (result == CYM_OK) {
    result = CYM_ERROR_FAILURE;
  }
  PostCall(m_pUserThread, [this, generation, result, proxy] {
    Deliver_u(generation, result, proxy.Get());
    return 0;
  });
}

void CYMConnectorThreadProxy::Deliver_u(DWORD generation, long result, IYMTransport* transport) {
  IYMAcceptorConnectorSink* sink = m_pUserSink;
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration || !sink) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  // One indication per connect.
  m_pUserSink = nullptr;
  m_StopFlag.SetStopFlag();
  sink->OnConnectIndication(result, transport, this);
}

void CYMConnectorThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  if (m_pNetworkThread && m_pNetworkThread->IsCurrentThread()) {
    NetRetire_n();
    return;
  }
  moxbase::PostOnce(m_pNetworkThread, [this] {
    NetRetire_n();
    return 0;
  });
}

void CYMConnectorThreadProxy::NetRetire_n() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  if (!CYMScheduleDeferredCall(&CYMConnectorThreadProxy::PostDelete, this)) PostDelete(this);
}

void CYMConnectorThreadProxy::PostDelete(void* self) {
  auto* p = static_cast<CYMConnectorThreadProxy*>(self);
  moxbase::DeleteOnThread(p, p->m_pUserThread);
}

}  // namespace tlayer
