#include "qmemipc/YMShmIPCThreadProxy.h"

#include <new>

#include "qmemipc/YMShmIPCManager.h"

namespace qmemipc {

namespace {

void FreeChain(CYMMessageBlock* chain) {
  if (chain) chain->DestroyChained();
}

int PostEventTo(CYMThread* thread, IYMEvent* event) {
  if (!event) return CYM_ERROR_OUT_OF_MEMORY;
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event);
}

}  // namespace

// ================================================================= events

class CYMShmIPCEventStartListen : public IYMEvent {
 public:
  CYMShmIPCEventStartListen(CYMShmIPCAcceptorThreadProxy* proxy, const CYMShmIPCAddr& local, DWORD generation)
      : m_pProxy(proxy), m_Local(local), m_dwGeneration(generation) {}
  int OnEventFire() override { return m_pProxy->StartListen_n(m_Local, m_dwGeneration); }

 private:
  CYMShmIPCAcceptorThreadProxy* m_pProxy;
  CYMShmIPCAddr m_Local;
  DWORD m_dwGeneration;
};

class CYMShmIPCEventStopListen : public IYMEvent {
 public:
  CYMShmIPCEventStopListen(CYMShmIPCAcceptorThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override { return m_pProxy->StopListen_n(m_lReason); }

 private:
  CYMShmIPCAcceptorThreadProxy* m_pProxy;
  long m_lReason;
};

class CYMShmIPCEventAsycConnect : public IYMEvent {
 public:
  CYMShmIPCEventAsycConnect(CYMShmIPCConnectorThreadProxy* proxy, DWORD generation, const CYMShmIPCAddr& peer,
                            const CYMTimeValue* timeout, const CYMShmIPCAddr* local)
      : m_pProxy(proxy), m_dwGeneration(generation), m_Peer(peer) {
    if (timeout) {
      m_bTimeout = true;
      m_Timeout = *timeout;
    }
    if (local) {
      m_bLocal = true;
      m_Local = *local;
    }
  }
  int OnEventFire() override {
    m_pProxy->AsycConnect_n(m_dwGeneration, m_Peer, m_bTimeout ? &m_Timeout : nullptr, m_bLocal ? &m_Local : nullptr);
    return 0;
  }

 private:
  CYMShmIPCConnectorThreadProxy* m_pProxy;
  DWORD m_dwGeneration;
  CYMShmIPCAddr m_Peer;
  bool m_bTimeout = false;
  CYMTimeValue m_Timeout;
  bool m_bLocal = false;
  CYMShmIPCAddr m_Local;
};

class CYMShmIPCEventCancelConnect : public IYMEvent {
 public:
  explicit CYMShmIPCEventCancelConnect(CYMShmIPCConnectorThreadProxy* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override { return m_pProxy->CancelConnect_n(); }

 private:
  CYMShmIPCConnectorThreadProxy* m_pProxy;
};

// Carries a new transport proxy to the user thread; unfired, it lets the
// transport proxy go.
template <class T>
class CYMShmIPCEventOnConnectIndication : public IYMEvent {
 public:
  CYMShmIPCEventOnConnectIndication(T* owner, DWORD generation, long result, CYMShmIPCTransportThreadProxy* transport)
      : m_pOwner(owner), m_dwGeneration(generation), m_lResult(result), m_pTransport(transport) {}
  ~CYMShmIPCEventOnConnectIndication() override { CYMAutoPtr<CYMShmIPCTransportThreadProxy> drop(m_pTransport); }
  int OnEventFire() override {
    CYMAutoPtr<CYMShmIPCTransportThreadProxy> hold(m_pTransport);
    m_pTransport = nullptr;
    return m_pOwner->OnIndication_u(m_dwGeneration, m_lResult, hold.Get());
  }

 private:
  T* m_pOwner;
  DWORD m_dwGeneration;
  long m_lResult;
  CYMShmIPCTransportThreadProxy* m_pTransport;
};

class CYMShmIPCEventOpenWithSink : public IYMEvent {
 public:
  explicit CYMShmIPCEventOpenWithSink(CYMShmIPCTransportThreadProxy* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override {
    m_pProxy->OpenWithSink_n();
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
};

class CYMShmIPCEventSendData : public IYMEvent {
 public:
  CYMShmIPCEventSendData(CYMShmIPCTransportThreadProxy* proxy, CYMMessageBlock* data)
      : m_pProxy(proxy), m_pData(data) {}
  ~CYMShmIPCEventSendData() override { FreeChain(m_pData); }
  int OnEventFire() override {
    CYMMessageBlock* data = m_pData;
    m_pData = nullptr;
    m_pProxy->SendData_n(data);
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
  CYMMessageBlock* m_pData;
};

class CYMShmIPCEventDisconnect : public IYMEvent {
 public:
  CYMShmIPCEventDisconnect(CYMShmIPCTransportThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override {
    m_pProxy->Disconnect_n(m_lReason);
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
  long m_lReason;
};

class CYMShmIPCEventOnReceive : public IYMEvent {
 public:
  CYMShmIPCEventOnReceive(CYMShmIPCTransportThreadProxy* proxy, CYMMessageBlock* data)
      : m_pProxy(proxy), m_pData(data) {}
  ~CYMShmIPCEventOnReceive() override { FreeChain(m_pData); }
  int OnEventFire() override {
    CYMMessageBlock* data = m_pData;
    m_pData = nullptr;
    m_pProxy->OnReceive_u(data);
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
  CYMMessageBlock* m_pData;
};

class CYMShmIPCEventOnSend : public IYMEvent {
 public:
  explicit CYMShmIPCEventOnSend(CYMShmIPCTransportThreadProxy* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override {
    m_pProxy->OnSend_u();
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
};

class CYMShmIPCEventOnDisconnect : public IYMEvent {
 public:
  CYMShmIPCEventOnDisconnect(CYMShmIPCTransportThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override {
    m_pProxy->OnDisconnect_u(m_lReason);
    return 0;
  }

 private:
  CYMShmIPCTransportThreadProxy* m_pProxy;
  long m_lReason;
};

// ======================================================== transport proxy

CYMShmIPCTransportThreadProxy::CYMShmIPCTransportThreadProxy(IYMShmIPCTransport* real, CYMThread* networkThread,
                                                             CYMThread* userThread)
    : m_pNetworkThread(networkThread), m_pUserThread(userThread), m_bHasReal(real != nullptr), m_pReal(real) {
  if (real) {
    real->GetShmIPCPeerAddr(m_PeerAddr);
    real->GetShmIPCLocalAddr(m_LocalAddr);
    m_iHandle = real->GetTransportHandle();
  }
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
  m_StopFlag.SetStartFlag();
}

CYMShmIPCTransportThreadProxy::~CYMShmIPCTransportThreadProxy() {
  for (CYMMessageBlock* b : m_Early) FreeChain(b);
  m_Early.clear();
  FreePending_n();
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
}

void CYMShmIPCTransportThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK)
    Retire_n();
}

void CYMShmIPCTransportThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
  FreePending_n();
  moxbase::DeleteOnThread(this, m_pUserThread);
}

void CYMShmIPCTransportThreadProxy::FreePending_n() {
  FreeChain(m_pPending);
  m_pPending = nullptr;
  m_pPendingTail = nullptr;
}

// ------------------------------------------------------------ user thread

int CYMShmIPCTransportThreadProxy::OpenWithSink(IYMShmIPCTransportSink* sink) {
  m_UserThreadCheck.Ensure("CYMShmIPCTransportThreadProxy::OpenWithSink");
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  m_pUserSink = sink;
  if (m_bOpened) return CYM_OK;
  m_bOpened = true;
  int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CYMShmIPCEventOpenWithSink(this));
  if (!m_Early.empty() || m_bEarlyDisconnect)
    moxbase::PostCall(m_pUserThread, [this] {
      DeliverEarly_u();
      return 0;
    });
  return rv;
}

void CYMShmIPCTransportThreadProxy::DeliverEarly_u() {
  while (!m_Early.empty()) {
    CYMMessageBlock* data = m_Early.front();
    m_Early.pop_front();
    if (!IsStopped() && m_pUserSink) m_pUserSink->OnReceive(*data, this, nullptr);
    FreeChain(data);
  }
  if (m_bEarlyDisconnect) {
    m_bEarlyDisconnect = false;
    OnDisconnect_u(m_lEarlyReason);
  }
}

void CYMShmIPCTransportThreadProxy::OnReceive_u(CYMMessageBlock* data) {
  if (IsStopped()) {
    FreeChain(data);
    return;
  }
  if (!m_bOpened || !m_Early.empty()) {
    m_Early.push_back(data);
    return;
  }
  if (m_pUserSink) m_pUserSink->OnReceive(*data, this, nullptr);
  FreeChain(data);
}

void CYMShmIPCTransportThreadProxy::OnSend_u() {
  if (IsStopped() || !m_pUserSink) return;
  m_pUserSink->OnSend(this, nullptr);
}

void CYMShmIPCTransportThreadProxy::OnDisconnect_u(long reason) {
  if (IsStopped()) return;
  if (!m_bOpened || !m_Early.empty()) {
    m_bEarlyDisconnect = true;
    m_lEarlyReason = reason;
    return;
  }
  m_StopFlag.SetStopFlag();
  IYMShmIPCTransportSink* sink = m_pUserSink;
  m_pUserSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

int CYMShmIPCTransportThreadProxy::SendData(CYMMessageBlock& data, CYMShmIPCTransportParameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  size_t length = data.GetChainedLength();
  if (length == 0) return CYM_ERROR_FAILURE;
  if (IsStopped()) return CYM_OK;
  CYMMessageBlock* copy = data.DuplicateChained();
  if (!copy) return CYM_ERROR_OUT_OF_MEMORY;
  if (m_pNetworkThread->IsCurrentThread()) {
    SendData_n(copy);
  } else {
    int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CYMShmIPCEventSendData(this, copy));
    if (rv != CYM_OK) return rv;
  }
  data.AdvanceChainedReadPtr(length);
  if (parameter) parameter->m_qwBytes = length;
  return CYM_OK;
}

int CYMShmIPCTransportThreadProxy::SendData(const char* data, unsigned long length,
                                            CYMShmIPCTransportParameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendData(block, parameter);
}

int CYMShmIPCTransportThreadProxy::GetShmIPCPeerAddr(CYMShmIPCAddr& peer) {
  if (!m_bHasReal) return CYM_ERROR_FAILURE;
  peer = m_PeerAddr;
  return CYM_OK;
}

int CYMShmIPCTransportThreadProxy::GetShmIPCLocalAddr(CYMShmIPCAddr& local) {
  if (!m_bHasReal) return CYM_ERROR_FAILURE;
  local = m_LocalAddr;
  return CYM_OK;
}

int CYMShmIPCTransportThreadProxy::Disconnect(long reason) {
  if (IsStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  for (CYMMessageBlock* b : m_Early) FreeChain(b);
  m_Early.clear();
  m_bEarlyDisconnect = false;
  if (m_pNetworkThread->IsCurrentThread()) {
    Disconnect_n(reason);
    return CYM_OK;
  }
  int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CYMShmIPCEventDisconnect(this, reason));
  return rv == CYM_ERROR_OUT_OF_MEMORY ? CYM_ERROR_FAILURE : rv;
}

int CYMShmIPCTransportThreadProxy::GetTransportHandle() const { return IsStopped() ? -1 : m_iHandle; }

// --------------------------------------------------------- network thread

void CYMShmIPCTransportThreadProxy::OpenWithSink_n() {
  if (m_pReal) m_pReal->OpenWithSink(this);
}

void CYMShmIPCTransportThreadProxy::SendData_n(CYMMessageBlock* data) {
  if (!m_pReal) {
    FreeChain(data);
    return;
  }
  if (m_pPendingTail)
    m_pPendingTail->Append(data);
  else
    m_pPending = data;
  CYMMessageBlock* tail = data;
  while (tail->GetNext()) tail = tail->GetNext();
  m_pPendingTail = tail;
  SendPending_n();
}

int CYMShmIPCTransportThreadProxy::SendPending_n() {
  if (!m_pPending || !m_pReal) return CYM_OK;
  int rv = m_pReal->SendData(*m_pPending, nullptr);
  m_pPending = m_pPending->ReclaimGarbage();
  if (!m_pPending) m_pPendingTail = nullptr;
  return rv;
}

void CYMShmIPCTransportThreadProxy::Disconnect_n(long reason) {
  if (m_pReal) m_pReal->Disconnect(reason);
  FreePending_n();
}

void CYMShmIPCTransportThreadProxy::OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport,
                                              CYMShmIPCTransportParameter* parameter) {
  (void)transport;
  (void)parameter;
  if (IsStopped()) return;
  // The real transport's block wraps its receive buffer: this is a copy.
  CYMMessageBlock* copy = data.DuplicateChained();
  if (!copy) return;
  PostEventTo(m_pUserThread, new (std::nothrow) CYMShmIPCEventOnReceive(this, copy));
}

void CYMShmIPCTransportThreadProxy::OnSend(IYMShmIPCTransport* transport, CYMShmIPCTransportParameter* parameter) {
  (void)transport;
  (void)parameter;
  if (IsStopped()) return;
  int rv = CYM_OK;
  if (m_pPending) {
    rv = SendPending_n();
    if (m_pPending) m_iSendNotice = 1;
  }
  if (rv != CYM_OK || (m_iSendNotice && !m_pPending)) {
    if (!m_pPending) m_iSendNotice = 0;
    PostEventTo(m_pUserThread, new (std::nothrow) CYMShmIPCEventOnSend(this));
  }
}

void CYMShmIPCTransportThreadProxy::OnDisconnect(long reason, IYMShmIPCTransport* transport) {
  (void)transport;
  if (IsStopped()) return;
  if (m_pReal) m_pReal->Disconnect(0);
  FreePending_n();
  PostEventTo(m_pUserThread, new (std::nothrow) CYMShmIPCEventOnDisconnect(this, reason));
}

// ========================================================= acceptor proxy

CYMShmIPCAcceptorThreadProxy::CYMShmIPCAcceptorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread,
                                                           CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_pManager(manager) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

CYMShmIPCAcceptorThreadProxy::~CYMShmIPCAcceptorThreadProxy() {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
}

int CYMShmIPCAcceptorThreadProxy::StartListen(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& local) {
  m_UserThreadCheck.Ensure("CYMShmIPCAcceptorThreadProxy::StartListen");
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
  auto* event = new (std::nothrow) CYMShmIPCEventStartListen(this, local, generation);
  int rv = !queue ? CYM_ERROR_FAILURE : !event ? CYM_ERROR_OUT_OF_MEMORY : queue->SendEvent(event);
  if (!queue && event) event->OnDestorySelf();
  if (rv != CYM_OK) {
    m_SinkProxy.SetUserSink(nullptr);
    return rv;
  }
  m_StopFlag.SetStartFlag();
  return CYM_OK;
}

int CYMShmIPCAcceptorThreadProxy::StopListen(long reason) {
  m_UserThreadCheck.Ensure("CYMShmIPCAcceptorThreadProxy::StopListen");
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  return PostEventTo(m_pNetworkThread, new (std::nothrow) CYMShmIPCEventStopListen(this, reason));
}

void CYMShmIPCAcceptorThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK)
    Retire_n();
}

void CYMShmIPCAcceptorThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

int CYMShmIPCAcceptorThreadProxy::StartListen_n(const CYMShmIPCAddr& local, DWORD generation) {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  int rv = m_pManager->CreateShmIPCServer(m_pReal);
  if (rv != CYM_OK) return rv;
  rv = m_pReal->StartListen(&m_SinkProxy, local);
  if (rv != CYM_OK) {
    m_pReal.Reset();
    return rv;
  }
  m_dwNetGeneration = generation;
  return CYM_OK;
}

int CYMShmIPCAcceptorThreadProxy::StopListen_n(long reason) {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->StopListen(reason);
  m_pReal.Reset();
  return CYM_OK;
}

void CYMShmIPCAcceptorThreadProxy::OnRealIndication_n(long result, IYMShmIPCTransport* transport) {
  if (result != CYM_OK || !transport) return;
  auto* proxy = new (std::nothrow) CYMShmIPCTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread);
  if (!proxy) return;
  if (transport->OpenWithSink(proxy) != CYM_OK) {
    delete proxy;
    return;
  }
  PostEventTo(m_pUserThread, new (std::nothrow) CYMShmIPCEventOnConnectIndication<CYMShmIPCAcceptorThreadProxy>(
                                 this, m_dwNetGeneration, CYM_OK, proxy));
}

int CYMShmIPCAcceptorThreadProxy::OnIndication_u(DWORD generation, long result, IYMShmIPCTransport* transport) {
  IYMShmIPCAcceptorConnectorSink* sink = m_SinkProxy.GetUserSink();
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration || !sink) {
    if (transport) transport->Disconnect(0);
    return sink ? CYM_OK : CYM_ERROR_NOT_FOUND;
  }
  sink->OnShmIPCConnectIndication(result, transport, this);
  return CYM_OK;
}

// ======================================================== connector proxy

CYMShmIPCConnectorThreadProxy::CYMShmIPCConnectorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread,
                                                             CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_pManager(manager) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

CYMShmIPCConnectorThreadProxy::~CYMShmIPCConnectorThreadProxy() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
}

void CYMShmIPCConnectorThreadProxy::SetStopFlag() {
  m_SinkProxy.SetUserSink(nullptr);
  m_StopFlag.SetStopFlag();
}

void CYMShmIPCConnectorThreadProxy::AsycConnect(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& peer,
                                                CYMTimeValue* timeout, CYMShmIPCAddr* local) {
  m_UserThreadCheck.Ensure("CYMShmIPCConnectorThreadProxy::AsycConnect");
  if (!sink) return;
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  if (PostEventTo(m_pNetworkThread,
                  new (std::nothrow) CYMShmIPCEventAsycConnect(this, generation, peer, timeout, local)) == CYM_OK)
    m_StopFlag.SetStartFlag();
}

void CYMShmIPCConnectorThreadProxy::CancelConnect() {
  m_UserThreadCheck.Ensure("CYMShmIPCConnectorThreadProxy::CancelConnect");
  if (m_StopFlag.IsFlagStopped()) return;
  SetStopFlag();
  PostEventTo(m_pNetworkThread, new (std::nothrow) CYMShmIPCEventCancelConnect(this));
}

void CYMShmIPCConnectorThreadProxy::OnReferenceDestory() {
  SetStopFlag();
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK)
    Retire_n();
}

void CYMShmIPCConnectorThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

void CYMShmIPCConnectorThreadProxy::AsycConnect_n(DWORD generation, const CYMShmIPCAddr& peer,
                                                  CYMTimeValue* timeout, CYMShmIPCAddr* local) {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  m_dwNetGeneration = generation;
  int rv = m_pManager->CreateShmIPCClient(m_pReal);
  if (rv != CYM_OK) {
    PostIndication_n(rv, nullptr);
    return;
  }
  m_pReal->AsycConnect(&m_SinkProxy, peer, timeout, local);
}

int CYMShmIPCConnectorThreadProxy::CancelConnect_n() {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->CancelConnect();
  m_pReal.Reset();
  return CYM_OK;
}

void CYMShmIPCConnectorThreadProxy::OnRealIndication_n(long result, IYMShmIPCTransport* transport) {
  CYMShmIPCTransportThreadProxy* proxy = nullptr;
  if (result == CYM_OK && transport) {
    proxy = new (std::nothrow) CYMShmIPCTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread);
    if (!proxy) {
      result = CYM_ERROR_OUT_OF_MEMORY;
    } else {
      int rv = transport->OpenWithSink(proxy);
      if (rv != CYM_OK) {
        delete proxy;
        proxy = nullptr;
        result = rv;
      }
    }
  } else if (result == CYM_OK) {
    result = CYM_ERROR_FAILURE;
  }
  PostIndication_n(result, proxy);
}

void CYMShmIPCConnectorThreadProxy::PostIndication_n(long result, CYMShmIPCTransportThreadProxy* transport) {
  PostEventTo(m_pUserThread, new (std::nothrow) CYMShmIPCEventOnConnectIndication<CYMShmIPCConnectorThreadProxy>(
                                 this, m_dwNetGeneration, result, transport));
}

int CYMShmIPCConnectorThreadProxy::OnIndication_u(DWORD generation, long result, IYMShmIPCTransport* transport) {
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration) {
    if (transport) transport->Disconnect(0);
    return CYM_OK;
  }
  IYMShmIPCAcceptorConnectorSink* sink = m_SinkProxy.GetUserSink();
  SetStopFlag();
  if (!sink) {
    if (transport) transport->Disconnect(0);
    return CYM_ERROR_NOT_FOUND;
  }
  sink->OnShmIPCConnectIndication(result, transport, this);
  return CYM_OK;
}

}  // namespace qmemipc
