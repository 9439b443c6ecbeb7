#include "qmem/YMQMemThreadProxy.h"

#include <new>

namespace qmem {

namespace {

// Small reads are copied into a block of their own size, so a queue of them
// on the user thread does not pin a 64 KiB read area each; large ones share
// the area (no copy).
CYMMessageBlock* CopyForUser(const CYMMessageBlock& data) {
  size_t len = data.GetChainedLength();
  if (!data.GetNext() && len <= 16384 && data.GetTopLevelCapacity() > 2 * len)
    return new (std::nothrow) CYMMessageBlock(len, data.GetTopLevelReadPtr(), 0, len);
  return data.DuplicateChained();
}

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

class CQMEMEventStartListen : public IYMEvent {
 public:
  CQMEMEventStartListen(CYMQMemAcceptorThreadProxy* proxy, const CYMShmAddr& local, DWORD generation)
      : m_pProxy(proxy), m_Local(local), m_dwGeneration(generation) {}
  int OnEventFire() override { return m_pProxy->StartListen_n(m_Local, m_dwGeneration); }

 private:
  CYMQMemAcceptorThreadProxy* m_pProxy;
  CYMShmAddr m_Local;
  DWORD m_dwGeneration;
};

class CQMEMEventStopListen : public IYMEvent {
 public:
  CQMEMEventStopListen(CYMQMemAcceptorThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override { return m_pProxy->StopListen_n(m_lReason); }

 private:
  CYMQMemAcceptorThreadProxy* m_pProxy;
  long m_lReason;
};

class CSHMEventAsycConnect : public IYMEvent {
 public:
  CSHMEventAsycConnect(CYMQMemConnectorThreadProxy* proxy, DWORD generation, const CYMShmAddr& peer,
                       const CYMTimeValue* timeout, const CYMShmAddr* local)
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
  CYMQMemConnectorThreadProxy* m_pProxy;
  DWORD m_dwGeneration;
  CYMShmAddr m_Peer;
  bool m_bTimeout = false;
  CYMTimeValue m_Timeout;
  bool m_bLocal = false;
  CYMShmAddr m_Local;
};

class CSHMEventCancelConnect : public IYMEvent {
 public:
  explicit CSHMEventCancelConnect(CYMQMemConnectorThreadProxy* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override { return m_pProxy->CancelConnect_n(); }

 private:
  CYMQMemConnectorThreadProxy* m_pProxy;
};

// Carries a new transport proxy to the user thread. Unfired, it lets the
// transport proxy go (which disconnects the real transport).
template <class T>
class CQMemEventOnConnectIndication : public IYMEvent {
 public:
  CQMemEventOnConnectIndication(T* owner, DWORD generation, long result, CYMQMemTransportThreadProxy* transport)
      : m_pOwner(owner), m_dwGeneration(generation), m_lResult(result), m_pTransport(transport) {}
  ~CQMemEventOnConnectIndication() override {
    CYMAutoPtr<CYMQMemTransportThreadProxy> drop(m_pTransport);
  }
  int OnEventFire() override {
    // The indication's own reference: a user that takes none lets the
    // transport go when its callback returns.
    CYMAutoPtr<CYMQMemTransportThreadProxy> hold(m_pTransport);
    m_pTransport = nullptr;
    return m_pOwner->OnIndication_u(m_dwGeneration, m_lResult, hold.Get());
  }

 private:
  T* m_pOwner;
  DWORD m_dwGeneration;
  long m_lResult;
  CYMQMemTransportThreadProxy* m_pTransport;
};

class CQMemEventOpenWithSink : public IYMEvent {
 public:
  explicit CQMemEventOpenWithSink(CYMQMemTransportThreadProxy* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override {
    m_pProxy->OpenWithSink_n();
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
};

class CQMemEventSendData : public IYMEvent {
 public:
  CQMemEventSendData(CYMQMemTransportThreadProxy* proxy, CYMMessageBlock* data) : m_pProxy(proxy), m_pData(data) {}
  ~CQMemEventSendData() override { FreeChain(m_pData); }
  int OnEventFire() override {
    CYMMessageBlock* data = m_pData;
    m_pData = nullptr;
    m_pProxy->SendData_n(data);
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
  CYMMessageBlock* m_pData;
};

class CQMemEventDisconnect : public IYMEvent {
 public:
  CQMemEventDisconnect(CYMQMemTransportThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override {
    m_pProxy->Disconnect_n(m_lReason);
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
  long m_lReason;
};

class CQMemEventOnReceive : public IYMEvent {
 public:
  CQMemEventOnReceive(CYMQMemTransportThreadProxy* proxy, CYMMessageBlock* data, const CYMQMemTransportParameter* p)
      : m_pProxy(proxy), m_pData(data) {
    if (p) {
      m_bParameter = true;
      m_Parameter = *p;
    }
  }
  ~CQMemEventOnReceive() override { FreeChain(m_pData); }
  int OnEventFire() override {
    CYMMessageBlock* data = m_pData;
    m_pData = nullptr;
    m_pProxy->OnReceive_u(data, m_bParameter ? &m_Parameter : nullptr);
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
  CYMMessageBlock* m_pData;
  bool m_bParameter = false;
  CYMQMemTransportParameter m_Parameter;
};

class CQMemEventOnSend : public IYMEvent {
 public:
  CQMemEventOnSend(CYMQMemTransportThreadProxy* proxy, const CYMQMemTransportParameter* p) : m_pProxy(proxy) {
    if (p) {
      m_bParameter = true;
      m_Parameter = *p;
    }
  }
  int OnEventFire() override {
    m_pProxy->OnSend_u(m_bParameter ? &m_Parameter : nullptr);
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
  bool m_bParameter = false;
  CYMQMemTransportParameter m_Parameter;
};

class CQMemEventOnDisconnect : public IYMEvent {
 public:
  CQMemEventOnDisconnect(CYMQMemTransportThreadProxy* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override {
    m_pProxy->OnDisconnect_u(m_lReason);
    return 0;
  }

 private:
  CYMQMemTransportThreadProxy* m_pProxy;
  long m_lReason;
};

// ======================================================== transport proxy

CYMQMemTransportThreadProxy::CYMQMemTransportThreadProxy(IYMQMemTransport* real, CYMThread* networkThread,
                                                       CYMThread* userThread, unsigned long type)
    : m_pNetworkThread(networkThread), m_pUserThread(userThread), m_dwType(type), m_pRealRaw(real), m_pReal(real) {
  if (real) {
    QWORD realType = 0;
    if (real->GetOption(CYM_QMEM_OPT_TRAN_TYPE, &realType) == CYM_OK) m_dwType = static_cast<unsigned long>(realType);
    real->GetOption(CYM_QMEM_OPT_LOCAL_ADDR, &m_LocalAddr);
    real->GetOption(CYM_QMEM_OPT_PEER_ADDR, &m_PeerAddr);
    m_iHandle = real->GetTransportHandle();
  }
  m_StopFlag.SetStartFlag();
}

CYMQMemTransportThreadProxy::~CYMQMemTransportThreadProxy() {
  for (CYMMessageBlock* b : m_Early) FreeChain(b);
  m_Early.clear();
  FreePending_n();
  // Normally dropped on the reactor thread already; here only when that
  // thread had ended.
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
}

void CYMQMemTransportThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK) {
    // The reactor thread has ended: nothing runs there any more.
    Retire_n();
  }
}

void CYMQMemTransportThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
  FreePending_n();
  // Behind every callback already posted to the user thread.
  moxbase::DeleteOnThread(this, m_pUserThread);
}

void CYMQMemTransportThreadProxy::FreePending_n() {
  FreeChain(m_pPending);
  m_pPending = nullptr;
  m_pPendingTail = nullptr;
}

// ------------------------------------------------------------ user thread

int CYMQMemTransportThreadProxy::OpenWithSink(IYMQMemTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  m_pUserSink = sink;
  if (m_bOpened) return CYM_OK;
  m_bOpened = true;
  int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CQMemEventOpenWithSink(this));
  // What arrived before the sink was set follows right after this call.
  if (!m_Early.empty() || m_bEarlyDisconnect)
    moxbase::PostCall(m_pUserThread, [this] {
      DeliverEarly_u();
      return 0;
    });
  return rv;
}

void CYMQMemTransportThreadProxy::DeliverEarly_u() {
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

void CYMQMemTransportThreadProxy::OnReceive_u(CYMMessageBlock* data, const CYMQMemTransportParameter* parameter) {
  if (IsStopped()) {
    FreeChain(data);
    return;
  }
  // Not open yet, or earlier data still waits: keep the order.
  if (!m_bOpened || !m_Early.empty()) {
    m_Early.push_back(data);
    return;
  }
  if (m_pUserSink) {
    CYMQMemTransportParameter copy;
    if (parameter) copy = *parameter;
    m_pUserSink->OnReceive(*data, this, parameter ? &copy : nullptr);
  }
  FreeChain(data);
}

void CYMQMemTransportThreadProxy::OnSend_u(const CYMQMemTransportParameter* parameter) {
  if (IsStopped() || !m_pUserSink) return;
  CYMQMemTransportParameter copy;
  if (parameter) copy = *parameter;
  m_pUserSink->OnSend(this, parameter ? &copy : nullptr);
}

void CYMQMemTransportThreadProxy::OnDisconnect_u(long reason) {
  if (IsStopped()) return;
  if (!m_bOpened || !m_Early.empty()) {
    m_bEarlyDisconnect = true;
    m_lEarlyReason = reason;
    return;
  }
  m_StopFlag.SetStopFlag();
  IYMQMemTransportSink* sink = m_pUserSink;
  m_pUserSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

int CYMQMemTransportThreadProxy::SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  if (IsStopped()) return CYM_OK;
  size_t len = data.GetChainedLength();
  if (m_pNetworkThread->IsCurrentThread()) {
    if (IsDatagram()) {
      int rv = m_pReal ? m_pReal->SendData(data, nullptr) : CYM_ERROR_NOT_INITIALIZED;
      if (parameter) parameter->m_qwBytes = len;
      return rv;
    }
    if (len == 0) return CYM_OK;
    CYMMessageBlock* dup = data.DuplicateChained();
    if (!dup) return CYM_ERROR_OUT_OF_MEMORY;
    SendData_n(dup);
  } else {
    if (len == 0 && !IsDatagram()) return CYM_OK;
    CYMMessageBlock* dup = data.DuplicateChained();
    if (!dup) return CYM_ERROR_OUT_OF_MEMORY;
    int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CQMemEventSendData(this, dup));
    if (rv != CYM_OK) return rv;  // the event freed the duplicate
  }
  data.AdvanceChainedReadPtr(len);
  if (parameter) parameter->m_qwBytes = len;
  return CYM_OK;
}

int CYMQMemTransportThreadProxy::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  int rv = moxbase::SendCall(m_pNetworkThread, [this, option, value] {
    return m_pReal ? m_pReal->SetOption(option, value) : static_cast<int>(CYM_ERROR_NOT_FOUND);
  });
  if (rv == CYM_OK && option == CYM_QMEM_OPT_FD) m_iHandle = -1;
  return rv;
}

int CYMQMemTransportThreadProxy::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_QMEM_OPT_REAL_TRANSPORT:
      *static_cast<IYMQMemTransport**>(value) = m_pRealRaw;
      return CYM_OK;
    case CYM_QMEM_OPT_FD:
      *static_cast<int32_t*>(value) = m_iHandle;
      return CYM_OK;
    case CYM_QMEM_OPT_LOCAL_ADDR:
      *static_cast<CYMShmAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case CYM_QMEM_OPT_PEER_ADDR:
      *static_cast<CYMShmAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case CYM_QMEM_OPT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = m_dwType;
      return CYM_OK;
    default:
      break;
  }
  return moxbase::SendCall(m_pNetworkThread, [this, option, value] {
    return m_pReal ? m_pReal->GetOption(option, value) : static_cast<int>(CYM_ERROR_NOT_FOUND);
  });
}

int CYMQMemTransportThreadProxy::Disconnect(long reason) {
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
  int rv = PostEventTo(m_pNetworkThread, new (std::nothrow) CQMemEventDisconnect(this, reason));
  return rv == CYM_ERROR_OUT_OF_MEMORY ? CYM_ERROR_FAILURE : rv;
}

int CYMQMemTransportThreadProxy::GetTransportHandle() const { return IsStopped() ? -1 : m_iHandle; }

int CYMQMemTransportThreadProxy::GetShmPeerAddr(CYMShmAddr& peer) {
  if (!m_pRealRaw) return CYM_ERROR_FAILURE;
  peer = m_PeerAddr;
  return CYM_OK;
}

int CYMQMemTransportThreadProxy::GetShmLocalAddr(CYMShmAddr& local) {
  if (!m_pRealRaw) return CYM_ERROR_FAILURE;
  local = m_LocalAddr;
  return CYM_OK;
}

// --------------------------------------------------------- reactor thread

void CYMQMemTransportThreadProxy::OpenWithSink_n() {
  // The real transport has had this proxy as its sink since the indication.
  if (m_pReal) m_pReal->OpenWithSink(this);
}

void CYMQMemTransportThreadProxy::SendData_n(CYMMessageBlock* data) {
  if (!m_pReal) {
    FreeChain(data);
    return;
  }
  if (IsDatagram()) {
    m_pReal->SendData(*data, nullptr);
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

void CYMQMemTransportThreadProxy::SendPending_n() {
  if (!m_pPending || !m_pReal) return;
  m_pReal->SendData(*m_pPending, nullptr);
  m_pPending = m_pPending->ReclaimGarbage();
  if (!m_pPending) m_pPendingTail = nullptr;
}

void CYMQMemTransportThreadProxy::Disconnect_n(long reason) {
  if (m_pReal) m_pReal->Disconnect(reason);
  FreePending_n();
}

void CYMQMemTransportThreadProxy::OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport,
                                           CYMQMemTransportParameter* parameter) {
  (void)transport;
  if (IsStopped()) return;
  CYMMessageBlock* copy = CopyForUser(data);
  if (!copy) return;
  PostEventTo(m_pUserThread, new (std::nothrow) CQMemEventOnReceive(this, copy, parameter));
}

void CYMQMemTransportThreadProxy::OnSend(IYMQMemTransport* transport, CYMQMemTransportParameter* parameter) {
  (void)transport;
  (void)parameter;
  if (IsDatagram() || IsStopped()) return;
  if (m_pPending) {
    SendPending_n();
    if (m_pPending) {
      m_iSendNotice = 1;
      return;
    }
  }
  // The user hears OnSend once a backlog that outlasted a retry has drained.
  if (m_iSendNotice) {
    m_iSendNotice = 0;
    PostEventTo(m_pUserThread, new (std::nothrow) CQMemEventOnSend(this, nullptr));
  }
}

void CYMQMemTransportThreadProxy::OnDisconnect(long reason, IYMQMemTransport* transport) {
  (void)transport;
  if (IsStopped()) return;
  if (m_pReal) m_pReal->Disconnect(reason);
  FreePending_n();
  PostEventTo(m_pUserThread, new (std::nothrow) CQMemEventOnDisconnect(this, reason));
}

// ========================================================= acceptor proxy

CYMQMemAcceptorThreadProxy::CYMQMemAcceptorThreadProxy(unsigned long type, CYMThread* networkThread,
                                                     CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_dwType(type) {}

CYMQMemAcceptorThreadProxy::~CYMQMemAcceptorThreadProxy() {
  // Normally dropped on the reactor thread already.
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
}

int CYMQMemAcceptorThreadProxy::StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) {
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
  auto* event = new (std::nothrow) CQMEMEventStartListen(this, local, generation);
  int rv = !queue ? CYM_ERROR_FAILURE : !event ? CYM_ERROR_OUT_OF_MEMORY : queue->SendEvent(event);
  if (!queue && event) event->OnDestorySelf();
  if (rv != CYM_OK) {
    m_SinkProxy.SetUserSink(nullptr);
    return rv;
  }
  m_StopFlag.SetStartFlag();
  return CYM_OK;
}

int CYMQMemAcceptorThreadProxy::StopListen(long reason) {
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  return PostEventTo(m_pNetworkThread, new (std::nothrow) CQMEMEventStopListen(this, reason));
}

void CYMQMemAcceptorThreadProxy::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK)
    Retire_n();
}

void CYMQMemAcceptorThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

int CYMQMemAcceptorThreadProxy::StartListen_n(const CYMShmAddr& local, DWORD generation) {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  IYMQMemAcceptor* real = nullptr;
  int rv = CYMQMemManager::Instance()->CreateQMemServerWithThread(m_dwType, real, m_pNetworkThread);
  if (rv != CYM_OK) return rv;
  m_pReal.ParaOut() = real;
  rv = m_pReal->StartListen(&m_SinkProxy, local);
  if (rv != CYM_OK) {
    m_pReal.Reset();
    return rv;
  }
  m_dwNetGeneration = generation;
  return CYM_OK;
}

int CYMQMemAcceptorThreadProxy::StopListen_n(long reason) {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->StopListen(reason);
  m_pReal.Reset();
  return CYM_OK;
}

void CYMQMemAcceptorThreadProxy::OnRealIndication_n(long result, IYMQMemTransport* transport) {
  if (result != CYM_OK || !transport) return;
  auto* proxy = new (std::nothrow) CYMQMemTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread, m_dwType);
  if (!proxy) return;
  if (transport->OpenWithSink(proxy) != CYM_OK) {
    // Dropped without telling the user.
    delete proxy;
    return;
  }
  PostEventTo(m_pUserThread, new (std::nothrow) CQMemEventOnConnectIndication<CYMQMemAcceptorThreadProxy>(
                                 this, m_dwNetGeneration, CYM_OK, proxy));
}

int CYMQMemAcceptorThreadProxy::OnIndication_u(DWORD generation, long result, IYMQMemTransport* transport) {
  // Stopped (or started again) in the meantime: the user hears nothing.
  IYMQMemAcceptorConnectorSink* sink = m_SinkProxy.GetUserSink();
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration || !sink) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return sink ? CYM_OK : CYM_ERROR_NOT_FOUND;
  }
  sink->OnShmConnectIndication(result, transport, this);
  return CYM_OK;
}

// ======================================================== connector proxy

CYMQMemConnectorThreadProxy::CYMQMemConnectorThreadProxy(unsigned long type, CYMThread* networkThread,
                                                       CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_dwType(type) {}

CYMQMemConnectorThreadProxy::~CYMQMemConnectorThreadProxy() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
}

void CYMQMemConnectorThreadProxy::SetStopFlag() {
  m_SinkProxy.SetUserSink(nullptr);
  m_StopFlag.SetStopFlag();
}

void CYMQMemConnectorThreadProxy::AsycConnect(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& peer,
                                             CYMTimeValue* timeout, CYMShmAddr* local) {
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  if (PostEventTo(m_pNetworkThread,
                  new (std::nothrow) CSHMEventAsycConnect(this, generation, peer, timeout, local)) == CYM_OK)
    m_StopFlag.SetStartFlag();
}

void CYMQMemConnectorThreadProxy::CancelConnect() {
  if (m_StopFlag.IsFlagStopped()) return;
  SetStopFlag();
  PostEventTo(m_pNetworkThread, new (std::nothrow) CSHMEventCancelConnect(this));
}

void CYMQMemConnectorThreadProxy::OnReferenceDestory() {
  SetStopFlag();
  if (moxbase::PostCall(m_pNetworkThread, [this] {
        Retire_n();
        return 0;
      }) != CYM_OK)
    Retire_n();
}

void CYMQMemConnectorThreadProxy::Retire_n() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

void CYMQMemConnectorThreadProxy::AsycConnect_n(DWORD generation, const CYMShmAddr& peer, CYMTimeValue* timeout,
                                               CYMShmAddr* local) {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  m_dwNetGeneration = generation;
  IYMQMemConnector* real = nullptr;
  int rv = CYMQMemManager::Instance()->CreateQMemClientWithThread(m_dwType, real, m_pNetworkThread);
  if (rv != CYM_OK) {
    // No real connector (unknown carrier type): the failure is reported.
    PostIndication_n(rv, nullptr);
    return;
  }
  m_pReal.ParaOut() = real;
  m_pReal->AsycConnect(&m_SinkProxy, peer, timeout, local);
}

int CYMQMemConnectorThreadProxy::CancelConnect_n() {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->CancelConnect();
  m_pReal.Reset();
  return CYM_OK;
}

void CYMQMemConnectorThreadProxy::OnRealIndication_n(long result, IYMQMemTransport* transport) {
  CYMQMemTransportThreadProxy* proxy = nullptr;
  if (result == CYM_OK && transport) {
    proxy = new (std::nothrow) CYMQMemTransportThreadProxy(transport, m_pNetworkThread, m_pUserThread, m_dwType);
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

void CYMQMemConnectorThreadProxy::PostIndication_n(long result, CYMQMemTransportThreadProxy* transport) {
  PostEventTo(m_pUserThread, new (std::nothrow) CQMemEventOnConnectIndication<CYMQMemConnectorThreadProxy>(
                                 this, m_dwNetGeneration, result, transport));
}

int CYMQMemConnectorThreadProxy::OnIndication_u(DWORD generation, long result, IYMQMemTransport* transport) {
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return CYM_OK;
  }
  // One indication per connect.
  IYMQMemAcceptorConnectorSink* sink = m_SinkProxy.GetUserSink();
  SetStopFlag();
  if (!sink) {
    if (transport) transport->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return CYM_ERROR_NOT_FOUND;
  }
  sink->OnShmConnectIndication(result, transport, this);
  return CYM_OK;
}

}  // namespace qmem
