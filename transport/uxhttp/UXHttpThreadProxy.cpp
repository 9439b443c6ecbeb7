#include "UXHttpThreadProxy.h"

#include "moxbase/YMFunctionEvent.h"

namespace hwire {
template class CYMChannelHttpServerT<uxhttp::CUXStackFamily>;
template class CYMChannelHttpClientT<uxhttp::CUXStackFamily>;
template class CYMChannelHttpServerAcceptorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpServer>;
template class CYMHttpConnectorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpClient>;
}  // namespace hwire

namespace uxhttp {

using moxbase::CYM_ERROR_ALREADY_INITIALIZED;
using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_NOT_FOUND;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;
using moxbase::IYMEvent;

namespace {

CYMThread* CurrentThread() { return moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }

int Post(CYMThread* thread, IYMEvent* event) {
  if (!event) return CYM_ERROR_OUT_OF_MEMORY;
  moxbase::IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event);
}

CYMMessageBlock* Duplicate(CYMMessageBlock& data) { return data.DuplicateChained(); }

}  // namespace

// An event that keeps its proxy alive until it is destroyed.
template <class Proxy>
class CUXHttpProxyEventT : public IYMEvent {
 protected:
  explicit CUXHttpProxyEventT(Proxy* proxy) : m_pProxy(proxy) {}
  CYMAutoPtr<Proxy> m_pProxy;
};

// The events, named after what they carry across.
class CYMHttpEventStartListen : public CUXHttpProxyEventT<CUXHttpAcceptorThreadProxy> {
 public:
  CYMHttpEventStartListen(CUXHttpAcceptorThreadProxy* proxy, const CYMInetAddr& address)
      : CUXHttpProxyEventT(proxy), m_Address(address) {}
  int OnEventFire() override { return m_pProxy->StartListen_n(m_Address); }

 private:
  CYMInetAddr m_Address;
};

class CYMHttpEventStopListen : public CUXHttpProxyEventT<CUXHttpAcceptorThreadProxy> {
 public:
  CYMHttpEventStopListen(CUXHttpAcceptorThreadProxy* proxy, long reason) : CUXHttpProxyEventT(proxy), m_lReason(reason) {}
  int OnEventFire() override { return m_pProxy->StopListen_n(m_lReason); }

 private:
  long m_lReason;
};

class CHttpServerEventOnConnect : public CUXHttpProxyEventT<CUXHttpAcceptorThreadProxy> {
 public:
  CHttpServerEventOnConnect(CUXHttpAcceptorThreadProxy* proxy, CUXHttpChannelServerThreadProxy* channel)
      : CUXHttpProxyEventT(proxy), m_pChannel(channel) {}
  int OnEventFire() override { return m_pProxy->DeliverServer_u(m_pChannel.Get()); }

 private:
  CYMAutoPtr<CUXHttpChannelServerThreadProxy> m_pChannel;
};

class CHttpAsyncOpenEvent : public CUXHttpProxyEventT<CUXHttpConnectorThreadProxy> {
 public:
  CHttpAsyncOpenEvent(CUXHttpConnectorThreadProxy* proxy, const CYMString& url, CYMTimeValue* timeout,
                      const CYMString& user, const CYMString& password)
      : CUXHttpProxyEventT(proxy), m_url(url), m_bTimeout(timeout != nullptr), m_user(user), m_password(password) {
    if (timeout) m_Timeout = *timeout;
  }
  int OnEventFire() override {
    return m_pProxy->AsyncOpen_n(m_url, m_bTimeout ? &m_Timeout : nullptr, m_user, m_password);
  }

 private:
  CYMString m_url;
  bool m_bTimeout;
  CYMTimeValue m_Timeout;
  CYMString m_user;
  CYMString m_password;
};

class CHttpCancelConnectEvent : public CUXHttpProxyEventT<CUXHttpConnectorThreadProxy> {
 public:
  explicit CHttpCancelConnectEvent(CUXHttpConnectorThreadProxy* proxy) : CUXHttpProxyEventT(proxy) {}
  int OnEventFire() override { return m_pProxy->Cancel_n(); }
};

class CHttpClientOnConnectEvent : public CUXHttpProxyEventT<CUXHttpConnectorThreadProxy> {
 public:
  CHttpClientOnConnectEvent(CUXHttpConnectorThreadProxy* proxy, long result, CUXHttpChannelClientThreadProxy* channel)
      : CUXHttpProxyEventT(proxy), m_lResult(result), m_pChannel(channel) {}
  int OnEventFire() override { return m_pProxy->DeliverConnect_u(m_lResult, m_pChannel.Get()); }

 private:
  long m_lResult;
  CYMAutoPtr<CUXHttpChannelClientThreadProxy> m_pChannel;
};

// WebSocket operations of the channel proxies (reactor thread) and their
// callbacks (user thread).
template <class Proxy>
class CAcceptOrConnectWebSocketEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  explicit CAcceptOrConnectWebSocketEventT(Proxy* proxy) : CUXHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override;
};
template <>
int CAcceptOrConnectWebSocketEventT<CUXHttpChannelServerThreadProxy>::OnEventFire() {
  IUXChannelHttpServer* real = m_pProxy->GetReal_n();
  return real ? real->AcceptWebSocketRequest(m_pProxy.Get()) : CYM_ERROR_NOT_FOUND;
}
template <>
int CAcceptOrConnectWebSocketEventT<CUXHttpChannelClientThreadProxy>::OnEventFire() {
  IUXChannelHttpClient* real = m_pProxy->GetReal_n();
  return real ? real->ConnectWebSocket(m_pProxy.Get()) : CYM_ERROR_NOT_FOUND;
}
typedef CAcceptOrConnectWebSocketEventT<CUXHttpChannelServerThreadProxy> CAcceptWebSocketEvent;
typedef CAcceptOrConnectWebSocketEventT<CUXHttpChannelClientThreadProxy> CConnectWebSocketEvent;

template <class Proxy, bool Text>
class CSendWebSocketEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  CSendWebSocketEventT(Proxy* proxy, CYMMessageBlock* data) : CUXHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
  ~CSendWebSocketEventT() override {
    if (m_pData) m_pData->DestroyChained();
  }
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    if (real && m_pData) {
      if (Text) {
        real->SendWebSocketText(*m_pData);
      } else {
        real->SendWebSocketBinary(*m_pData);
      }
    }
    return CYM_OK;
  }

 private:
  CYMMessageBlock* m_pData;
};

template <class Proxy>
class CCloseWebSocketEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  explicit CCloseWebSocketEventT(Proxy* proxy) : CUXHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real ? real->CloseWebSocket() : CYM_ERROR_NOT_FOUND;
  }
};
typedef CCloseWebSocketEventT<CUXHttpChannelClientThreadProxy> CCloseWebSocketEvent;
typedef CCloseWebSocketEventT<CUXHttpChannelServerThreadProxy> CCloseServerWebSocketEvent;

template <class Proxy>
class COnWebSocketOpenEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  explicit COnWebSocketOpenEventT(Proxy* proxy) : CUXHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    UXWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && !this->m_pProxy->IsStopped()) sink->OnWebSocketOpen();
    return CYM_OK;
  }
};

template <class Proxy>
class COnWebSocketReceiveEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  COnWebSocketReceiveEventT(Proxy* proxy, CYMMessageBlock* data) : CUXHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
  ~COnWebSocketReceiveEventT() override {
    if (m_pData) m_pData->DestroyChained();
  }
  int OnEventFire() override {
    UXWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && m_pData && !this->m_pProxy->IsStopped()) sink->OnWebSocketReceive(*m_pData);
    return CYM_OK;
  }

 private:
  CYMMessageBlock* m_pData;
};

template <class Proxy>
class COnWebSocketDisconnectEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  COnWebSocketDisconnectEventT(Proxy* proxy, const CYMString& reason)
      : CUXHttpProxyEventT<Proxy>(proxy), m_reason(reason) {}
  int OnEventFire() override {
    UXWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && !this->m_pProxy->IsStopped()) sink->OnWebSocketDisconnect(m_reason);
    return CYM_OK;
  }

 private:
  CYMString m_reason;
};

// One message of a channel proxy on its way to the real channel.
template <class Proxy>
class CSendMessageEventT : public CUXHttpProxyEventT<Proxy> {
 public:
  CSendMessageEventT(Proxy* proxy, CYMMessageBlock* data) : CUXHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
  ~CSendMessageEventT() override {
    if (m_pData) m_pData->DestroyChained();
  }
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real && m_pData ? real->SendData(*m_pData) : CYM_ERROR_NOT_FOUND;
  }

 private:
  CYMMessageBlock* m_pData;
};

template <class Real>
template <class Proxy>
int CUXHttpChannelProxyCore<Real>::PostMessage(Proxy* proxy, CYMMessageBlock& data,
                                               CPSTransportParameter* parameter) {
  if (proxy->IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  size_t length = data.GetChainedLength();
  CYMMessageBlock* copy = length ? data.DuplicateChained() : new (std::nothrow) CYMMessageBlock(0);
  if (!copy) return CYM_ERROR_OUT_OF_MEMORY;
  int rv = Post(proxy->GetNetworkThread(), new (std::nothrow) CSendMessageEventT<Proxy>(proxy, copy));
  if (rv != CYM_OK) return rv;
  data.AdvanceChainedReadPtr(length);
  if (parameter) parameter->m_qwSent = length;
  return CYM_OK;
}

// ------------------------------------------------------------ factory

IUXHttpInterface* IUXHttpInterface::Instance() { return moxbase::CYMSingletonT<CUXHttpInterface>::Instance(); }

CUXHttpInterface::CUXHttpInterface() : m_pReactor(uxstacktp::UXConnectionManager::Instance()->GetReactor()) {}

CYMThread* CUXHttpInterface::UserThread() {
  CYMThread* user = CurrentThread();
  return user && user->GetEventQueue() ? user : nullptr;
}

int CUXHttpInterface::CreateHttpConnector(IUXHttpConnector*& out) {
  out = nullptr;
  CYMThread* user = UserThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(pthread_self()))
    return m_ChannelManager.CreateChannelHttpClient(out);
  auto* proxy = new (std::nothrow) CUXHttpConnectorThreadProxy(user, m_pReactor->GetThread());
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CUXHttpInterface::CreateHttpAcceptor(IUXChannelServerAcceptor*& out) {
  out = nullptr;
  CYMThread* user = UserThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(pthread_self()))
    return m_ChannelManager.CreateHttpAcceptor(out);
  auto* proxy = new (std::nothrow) CUXHttpAcceptorThreadProxy(m_pReactor->GetThread(), user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CUXChannelManager::CreateChannelHttpClient(IUXHttpConnector*& out) {
  auto* connector = new (std::nothrow) CUXHttpConnector;
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

int CUXChannelManager::CreateHttpAcceptor(IUXChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CUXChannelHttpServerAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

// ------------------------------------------------------------ client channel proxy

int CUXHttpChannelClientThreadProxy::GetUrlPath(CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetUrlPath(path); });
}
int CUXHttpChannelClientThreadProxy::SetUrlPath(const CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->SetUrlPath(path); });
}
int CUXHttpChannelClientThreadProxy::SetOrAddRequestHeader(const CYMString& name, const CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->SetOrAddRequestHeader(name, value); });
}
int CUXHttpChannelClientThreadProxy::ClearRequestHeader() {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->ClearRequestHeader(); });
}
int CUXHttpChannelClientThreadProxy::SetRequestMethod(const CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->SetRequestMethod(method); });
}
int CUXHttpChannelClientThreadProxy::GetRequestMethod(CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetRequestMethod(method); });
}
int CUXHttpChannelClientThreadProxy::GetResponseStatus(long& status) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetResponseStatus(status); });
}
int CUXHttpChannelClientThreadProxy::GetResponseHeader(const CYMString& name, CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetResponseHeader(name, value); });
}
int CUXHttpChannelClientThreadProxy::GetAllHeader(HttpHeaders& headers) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetAllHeader(headers); });
}
int CUXHttpChannelClientThreadProxy::GetPeerAddr(CYMInetAddr& peer) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetPeerAddr(peer); });
}
int CUXHttpChannelClientThreadProxy::GetLocalAddr(CYMInetAddr& local) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetLocalAddr(local); });
}
int CUXHttpChannelClientThreadProxy::ConnectWebSocket(UXWebSocketSink* sink) {
  m_pUserWebSocketSink = sink;
  return Post(GetNetworkThread(), new (std::nothrow) CConnectWebSocketEvent(this));
}
int CUXHttpChannelClientThreadProxy::SendWebSocketText(CYMMessageBlock& message) {
  return Post(GetNetworkThread(),
              new (std::nothrow) CSendWebSocketEventT<CUXHttpChannelClientThreadProxy, true>(this, Duplicate(message)));
}
int CUXHttpChannelClientThreadProxy::SendWebSocketBinary(CYMMessageBlock& message) {
  return Post(GetNetworkThread(), new (std::nothrow)
                                      CSendWebSocketEventT<CUXHttpChannelClientThreadProxy, false>(this, Duplicate(message)));
}
int CUXHttpChannelClientThreadProxy::CloseWebSocket() {
  return Post(GetNetworkThread(), new (std::nothrow) CCloseWebSocketEvent(this));
}
void CUXHttpChannelClientThreadProxy::OnWebSocketOpen() {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketOpenEventT<CUXHttpChannelClientThreadProxy>(this));
}
void CUXHttpChannelClientThreadProxy::OnWebSocketReceive(CYMMessageBlock& message) {
  Post(GetUserThread(),
       new (std::nothrow) COnWebSocketReceiveEventT<CUXHttpChannelClientThreadProxy>(this, Duplicate(message)));
}
void CUXHttpChannelClientThreadProxy::OnWebSocketDisconnect(const CYMString& reason) {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketDisconnectEventT<CUXHttpChannelClientThreadProxy>(this, reason));
}

// ------------------------------------------------------------ server channel proxy

int CUXHttpChannelServerThreadProxy::EnableKeepAlive(bool enable) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->EnableKeepAlive(enable); });
}
int CUXHttpChannelServerThreadProxy::ClearResponseHeader() {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->ClearResponseHeader(); });
}
int CUXHttpChannelServerThreadProxy::SetOrAddResponseHeader(const CYMString& name, const CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->SetOrAddResponseHeader(name, value); });
}
int CUXHttpChannelServerThreadProxy::SetResponseStatus(unsigned long status, const CYMString& reason) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->SetResponseStatus(status, reason); });
}
int CUXHttpChannelServerThreadProxy::GetRequestMethod(CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->GetRequestMethod(method); });
}
int CUXHttpChannelServerThreadProxy::GetRequestHeader(const CYMString& name, CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->GetRequestHeader(name, value); });
}
int CUXHttpChannelServerThreadProxy::GetRequestPath(CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->GetRequestPath(path); });
}
int CUXHttpChannelServerThreadProxy::GetAllHeader(HttpHeaders& headers) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpServer* r) { return r->GetAllHeader(headers); });
}
int CUXHttpChannelServerThreadProxy::AcceptWebSocketRequest(UXWebSocketSink* sink) {
  m_pUserWebSocketSink = sink;
  return Post(GetNetworkThread(), new (std::nothrow) CAcceptWebSocketEvent(this));
}
int CUXHttpChannelServerThreadProxy::SendWebSocketText(CYMMessageBlock& message) {
  return Post(GetNetworkThread(),
              new (std::nothrow) CSendWebSocketEventT<CUXHttpChannelServerThreadProxy, true>(this, Duplicate(message)));
}
int CUXHttpChannelServerThreadProxy::SendWebSocketBinary(CYMMessageBlock& message) {
  return Post(GetNetworkThread(), new (std::nothrow)
                                      CSendWebSocketEventT<CUXHttpChannelServerThreadProxy, false>(this, Duplicate(message)));
}
int CUXHttpChannelServerThreadProxy::CloseWebSocket() {
  return Post(GetNetworkThread(), new (std::nothrow) CCloseServerWebSocketEvent(this));
}
void CUXHttpChannelServerThreadProxy::OnWebSocketOpen() {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketOpenEventT<CUXHttpChannelServerThreadProxy>(this));
}
void CUXHttpChannelServerThreadProxy::OnWebSocketReceive(CYMMessageBlock& message) {
  Post(GetUserThread(),
       new (std::nothrow) COnWebSocketReceiveEventT<CUXHttpChannelServerThreadProxy>(this, Duplicate(message)));
}
void CUXHttpChannelServerThreadProxy::OnWebSocketDisconnect(const CYMString& reason) {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketDisconnectEventT<CUXHttpChannelServerThreadProxy>(this, reason));
}

// ------------------------------------------------------------ acceptor proxy

CUXHttpAcceptorThreadProxy::~CUXHttpAcceptorThreadProxy() {
  if (m_pReal) m_pReal->StopListen(0);
}

void CUXHttpAcceptorThreadProxy::OnReferenceDestory() {
  if (m_pUserThread && m_pUserThread->IsCurrentThread()) {
    // The real acceptor is released on its own thread.
    Post(m_pNetworkThread, new (std::nothrow) moxbase::CYMEventDeleteT<CUXHttpAcceptorThreadProxy>(this));
    return;
  }
  delete this;
}

int CUXHttpAcceptorThreadProxy::StartListen(UXChannelServerSink* sink, const CYMInetAddr& address) {
  m_Address = address;
  m_pUserSink = sink;
  if (!IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  moxbase::IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  int rv = queue->SendEvent(new CYMHttpEventStartListen(this, address));
  if (rv != CYM_OK) return rv;
  SetStartFlag();
  return CYM_OK;
}

int CUXHttpAcceptorThreadProxy::StopListen(long reason) {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  return Post(m_pNetworkThread, new (std::nothrow) CYMHttpEventStopListen(this, reason));
}

int CUXHttpAcceptorThreadProxy::StartListen_n(const CYMInetAddr& address) {
  if (m_pReal) m_pReal->StopListen(0);
  m_pReal.Reset();
  IUXChannelServerAcceptor* real = nullptr;
  int rv = IUXHttpInterface::Instance()->CreateHttpAcceptor(real);
  if (rv != CYM_OK) return rv;
  m_pReal = real;
  real->ReleaseReference();  // the slot holds it now
  rv = m_pReal->StartListen(this, address);
  if (rv != CYM_OK) m_pReal.Reset();
  return rv;
}

int CUXHttpAcceptorThreadProxy::StopListen_n(long reason) {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->StopListen(reason);
  m_pReal.Reset();
  return CYM_OK;
}

void CUXHttpAcceptorThreadProxy::OnServerCreation(IUXChannelHttpServer* channel) {
  auto* proxy = new (std::nothrow) CUXHttpChannelServerThreadProxy(channel, m_pNetworkThread, m_pUserThread);
  if (!proxy) return;
  CYMAutoPtr<CUXHttpChannelServerThreadProxy> keep(proxy);
  if (channel->OpenWithSink(proxy) != CYM_OK) return;
  Post(m_pUserThread, new (std::nothrow) CHttpServerEventOnConnect(this, proxy));
}

int CUXHttpAcceptorThreadProxy::DeliverServer_u(CUXHttpChannelServerThreadProxy* channel) {
  if (IsFlagStopped()) {
    channel->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return CYM_OK;
  }
  if (!m_pUserSink) return CYM_ERROR_NOT_FOUND;
  m_pUserSink->OnServerCreation(channel);
  return CYM_OK;
}

// ------------------------------------------------------------ connector proxy

CUXHttpConnectorThreadProxy::~CUXHttpConnectorThreadProxy() {
  if (m_pReal) m_pReal->Cancel();
}

void CUXHttpConnectorThreadProxy::OnReferenceDestory() {
  if (m_pUserThread && m_pUserThread->IsCurrentThread()) {
    Post(m_pNetworkThread, new (std::nothrow) moxbase::CYMEventDeleteT<CUXHttpConnectorThreadProxy>(this));
    return;
  }
  delete this;
}

int CUXHttpConnectorThreadProxy::AsyncOpen(const CYMString& url, UXChannelSink* sink, CYMTimeValue* timeout) {
  m_pUserSink = sink;
  int rv = Post(m_pNetworkThread, new (std::nothrow) CHttpAsyncOpenEvent(this, url, timeout, m_user, m_password));
  if (rv == CYM_OK) SetStartFlag();
  return rv;
}

int CUXHttpConnectorThreadProxy::AsyncOpen_n(const CYMString& url, CYMTimeValue* timeout, const CYMString& user,
                                             const CYMString& password) {
  CYMAutoPtr<IUXHttpConnector> old;
  {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    old = m_pReal;
    m_pReal.Reset();
  }
  if (old) old->Cancel();
  old.Reset();
  IUXHttpConnector* real = nullptr;
  int rv = IUXHttpInterface::Instance()->CreateHttpConnector(real);
  if (rv != CYM_OK) {
    OnConnect(rv, nullptr);
    return rv;
  }
  {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    m_pReal = real;
  }
  real->ReleaseReference();  // the slot holds it now
  if (!user.empty()) real->BasicAuthenInfo(user, password);
  rv = real->AsyncOpen(url, this, timeout);
  // A refused open reaches the user like a failed connect.
  if (rv != CYM_OK) OnConnect(rv, nullptr);
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::Cancel() {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  return Post(m_pNetworkThread, new (std::nothrow) CHttpCancelConnectEvent(this));
}

int CUXHttpConnectorThreadProxy::Cancel_n() {
  CYMAutoPtr<IUXHttpConnector> real;
  {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    real = m_pReal;
    m_pReal.Reset();
  }
  if (!real) return CYM_ERROR_NOT_FOUND;
  real->Cancel();
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::GetUrlPath(CYMString& path) {
  std::lock_guard<std::mutex> lock(m_RealMutex);
  if (!m_pReal) return CYM_ERROR_FAILURE;
  m_pReal->GetUrlPath(path);
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::SetUrlPath(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_RealMutex);
  if (!m_pReal) return CYM_ERROR_FAILURE;
  m_pReal->SetUrlPath(path);
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::BasicAuthenInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::PrivateKey(const CYMString& key) {
  m_PrivateKey = key;
  return CYM_OK;
}

int CUXHttpConnectorThreadProxy::Certificate(const CYMString& certificate) {
  m_Certificate = certificate;
  return CYM_OK;
}

void CUXHttpConnectorThreadProxy::OnConnect(long result, IUXChannelHttpClient* channel) {
  CYMAutoPtr<CUXHttpChannelClientThreadProxy> proxy;
  if (result == CYM_OK && channel) {
    proxy = new (std::nothrow) CUXHttpChannelClientThreadProxy(channel, m_pNetworkThread, m_pUserThread);
    if (!proxy) {
      result = CYM_ERROR_OUT_OF_MEMORY;
    } else {
      int rv = channel->OpenWithSink(proxy.Get());
      if (rv != CYM_OK) {
        result = rv;
        proxy.Reset();
      }
    }
  } else if (result == CYM_OK) {
    result = CYM_ERROR_FAILURE;
  }
  Post(m_pUserThread, new (std::nothrow) CHttpClientOnConnectEvent(this, result, proxy.Get()));
}

int CUXHttpConnectorThreadProxy::DeliverConnect_u(long result, CUXHttpChannelClientThreadProxy* channel) {
  if (IsFlagStopped()) {
    if (channel) channel->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return CYM_OK;
  }
  SetStopFlag();
  if (!m_pUserSink) return CYM_ERROR_NOT_FOUND;
  m_pUserSink->OnConnect(result, channel);
  return CYM_OK;
}

}  // namespace hwire
