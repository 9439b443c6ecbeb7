#include "YMHttpManager.h"

#include "moxbase/YMFunctionEvent.h"

namespace hwire {

template class CYMHttpConnectorT<CYMTlayerFamily>;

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
class CYMHttpProxyEventT : public IYMEvent {
 protected:
  explicit CYMHttpProxyEventT(Proxy* proxy) : m_pProxy(proxy) {}
  CYMAutoPtr<Proxy> m_pProxy;
};

// The events, named after what they carry across.
class CYMHttpEventStartListen : public CYMHttpProxyEventT<CYMHttpAcceptorThreadProxy> {
 public:
  CYMHttpEventStartListen(CYMHttpAcceptorThreadProxy* proxy, const CYMInetAddr& address)
      : CYMHttpProxyEventT(proxy), m_Address(address) {}
  int OnEventFire() override { return m_pProxy->StartListen_n(m_Address); }

 private:
  CYMInetAddr m_Address;
};

class CYMHttpEventStopListen : public CYMHttpProxyEventT<CYMHttpAcceptorThreadProxy> {
 public:
  CYMHttpEventStopListen(CYMHttpAcceptorThreadProxy* proxy, long reason) : CYMHttpProxyEventT(proxy), m_lReason(reason) {}
  int OnEventFire() override { return m_pProxy->StopListen_n(m_lReason); }

 private:
  long m_lReason;
};

class CHttpServerEventOnConnect : public CYMHttpProxyEventT<CYMHttpAcceptorThreadProxy> {
 public:
  CHttpServerEventOnConnect(CYMHttpAcceptorThreadProxy* proxy, CYMHttpChannelServerThreadProxy* channel)
      : CYMHttpProxyEventT(proxy), m_pChannel(channel) {}
  int OnEventFire() override { return m_pProxy->DeliverServer_u(m_pChannel.Get()); }

 private:
  CYMAutoPtr<CYMHttpChannelServerThreadProxy> m_pChannel;
};

class CHttpAsyncOpenEvent : public CYMHttpProxyEventT<CYMHttpConnectorThreadProxy> {
 public:
  CHttpAsyncOpenEvent(CYMHttpConnectorThreadProxy* proxy, const CYMString& url, CYMTimeValue* timeout,
                      const CYMString& user, const CYMString& password)
      : CYMHttpProxyEventT(proxy), m_url(url), m_bTimeout(timeout != nullptr), m_user(user), m_password(password) {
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

class CHttpCancelConnectEvent : public CYMHttpProxyEventT<CYMHttpConnectorThreadProxy> {
 public:
  explicit CHttpCancelConnectEvent(CYMHttpConnectorThreadProxy* proxy) : CYMHttpProxyEventT(proxy) {}
  int OnEventFire() override { return m_pProxy->Cancel_n(); }
};

class CHttpClientOnConnectEvent : public CYMHttpProxyEventT<CYMHttpConnectorThreadProxy> {
 public:
  CHttpClientOnConnectEvent(CYMHttpConnectorThreadProxy* proxy, long result, CYMHttpChannelClientThreadProxy* channel)
      : CYMHttpProxyEventT(proxy), m_lResult(result), m_pChannel(channel) {}
  int OnEventFire() override { return m_pProxy->DeliverConnect_u(m_lResult, m_pChannel.Get()); }

 private:
  long m_lResult;
  CYMAutoPtr<CYMHttpChannelClientThreadProxy> m_pChannel;
};

// WebSocket operations of the channel proxies (network thread) and their
// callbacks (user thread).
template <class Proxy>
class CAcceptOrConnectWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CAcceptOrConnectWebSocketEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override;
};
template <>
int CAcceptOrConnectWebSocketEventT<CYMHttpChannelServerThreadProxy>::OnEventFire() {
  IYMChannelHttpServer* real = m_pProxy->GetReal_n();
  return real ? real->AcceptWebSocketRequest(m_pProxy.Get()) : CYM_ERROR_NOT_FOUND;
}
template <>
int CAcceptOrConnectWebSocketEventT<CYMHttpChannelClientThreadProxy>::OnEventFire() {
  IYMChannelHttpClient* real = m_pProxy->GetReal_n();
  return real ? real->ConnectWebSocket(m_pProxy.Get()) : CYM_ERROR_NOT_FOUND;
}
typedef CAcceptOrConnectWebSocketEventT<CYMHttpChannelServerThreadProxy> CAcceptWebSocketEvent;
typedef CAcceptOrConnectWebSocketEventT<CYMHttpChannelClientThreadProxy> CConnectWebSocketEvent;

template <class Proxy, bool Text>
class CSendWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CSendWebSocketEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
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
class CCloseWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CCloseWebSocketEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real ? real->CloseWebSocket() : CYM_ERROR_NOT_FOUND;
  }
};
typedef CCloseWebSocketEventT<CYMHttpChannelClientThreadProxy> CCloseWebSocketEvent;
typedef CCloseWebSocketEventT<CYMHttpChannelServerThreadProxy> CCloseServerWebSocketEvent;

template <class Proxy>
class COnWebSocketOpenEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit COnWebSocketOpenEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    IYMWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && !this->m_pProxy->IsStopped()) sink->OnWebSocketOpen();
    return CYM_OK;
  }
};

template <class Proxy>
class COnWebSocketReceiveEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  COnWebSocketReceiveEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
  ~COnWebSocketReceiveEventT() override {
    if (m_pData) m_pData->DestroyChained();
  }
  int OnEventFire() override {
    IYMWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && m_pData && !this->m_pProxy->IsStopped()) sink->OnWebSocketReceive(*m_pData);
    return CYM_OK;
  }

 private:
  CYMMessageBlock* m_pData;
};

template <class Proxy>
class COnWebSocketDisconnectEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  COnWebSocketDisconnectEventT(Proxy* proxy, const CYMString& reason)
      : CYMHttpProxyEventT<Proxy>(proxy), m_reason(reason) {}
  int OnEventFire() override {
    IYMWebSocketSink* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && !this->m_pProxy->IsStopped()) sink->OnWebSocketDisconnect(m_reason);
    return CYM_OK;
  }

 private:
  CYMString m_reason;
};

// One message of a channel proxy on its way to the real channel.
template <class Proxy>
class CSendMessageEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CSendMessageEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_pData(data) {}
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
int CYMHttpChannelProxyCore<Real>::PostMessage(Proxy* proxy, CYMMessageBlock& data,
                                               tlayer::CYMTransportParameter* parameter) {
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

// ------------------------------------------------------------ manager

IYMHttpManager* IYMHttpManager::Instance() { return moxbase::CYMSingletonT<CYMHttpManager>::Instance(); }

CYMHttpManager::CYMHttpManager()
    : m_pNetworkThread(moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK)) {}

CYMThread* CYMHttpManager::GetNetworkThread() {
  // The network thread may start after the manager was first asked for.
  if (!m_pNetworkThread)
    m_pNetworkThread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
  return m_pNetworkThread;
}

int CYMHttpManager::CreateHttpConnector(IYMHttpConnector*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return m_ChannelManager.CreateChannelHttpClient(out);
  CYMThread* user = CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpConnectorThreadProxy(user, network);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CYMHttpManager::CreateHttpAcceptor(IYMChannelServerAcceptor*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return m_ChannelManager.CreateHttpAcceptor(out);
  CYMThread* user = CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpAcceptorThreadProxy(network, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CYMChannelManager::CreateChannelHttpClient_i(IYMHttpConnector*& out) {
  auto* connector = new (std::nothrow) CYMHttpConnector;
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateHttpAcceptor_i(IYMChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CYMChannelHttpServerAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateChannelHttpClientWithProxy(CYMHttpUrl* url, CYMHttpProxyInfo* proxy,
                                                        IYMChannelHttpClient*& out) {
  auto* channel = new (std::nothrow) CYMChannelHttpClient(nullptr, url, proxy);
  out = channel;
  if (!channel) return CYM_ERROR_OUT_OF_MEMORY;
  channel->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateUrl(const CYMString& text, CYMHttpUrl*& out) {
  out = nullptr;
  auto* url = new (std::nothrow) CYMHttpUrl;
  if (!url) return CYM_ERROR_OUT_OF_MEMORY;
  if (!url->Init(text)) {
    delete url;
    return CYM_ERROR_FAILURE;
  }
  url->AddReference();
  out = url;
  return CYM_OK;
}

// ------------------------------------------------------------ client channel proxy

int CYMHttpChannelClientThreadProxy::GetUrlPath(CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->GetUrlPath(path); });
}
int CYMHttpChannelClientThreadProxy::SetUrlPath(const CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->SetUrlPath(path); });
}
int CYMHttpChannelClientThreadProxy::SetOrAddRequestHeader(const CYMString& name, const CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->SetOrAddRequestHeader(name, value); });
}
int CYMHttpChannelClientThreadProxy::ClearRequestHeader() {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->ClearRequestHeader(); });
}
int CYMHttpChannelClientThreadProxy::SetRequestMethod(const CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->SetRequestMethod(method); });
}
int CYMHttpChannelClientThreadProxy::GetRequestMethod(CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->GetRequestMethod(method); });
}
int CYMHttpChannelClientThreadProxy::GetResponseStatus(long& status) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->GetResponseStatus(status); });
}
int CYMHttpChannelClientThreadProxy::GetResponseHeader(const CYMString& name, CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->GetResponseHeader(name, value); });
}
int CYMHttpChannelClientThreadProxy::GetAllHeader(HttpHeaders& headers) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpClient* r) { return r->GetAllHeader(headers); });
}
int CYMHttpChannelClientThreadProxy::ConnectWebSocket(IYMWebSocketSink* sink) {
  m_pUserWebSocketSink = sink;
  return Post(GetNetworkThread(), new (std::nothrow) CConnectWebSocketEvent(this));
}
int CYMHttpChannelClientThreadProxy::SendWebSocketText(CYMMessageBlock& message) {
  return Post(GetNetworkThread(),
              new (std::nothrow) CSendWebSocketEventT<CYMHttpChannelClientThreadProxy, true>(this, Duplicate(message)));
}
int CYMHttpChannelClientThreadProxy::SendWebSocketBinary(CYMMessageBlock& message) {
  return Post(GetNetworkThread(), new (std::nothrow)
                                      CSendWebSocketEventT<CYMHttpChannelClientThreadProxy, false>(this, Duplicate(message)));
}
int CYMHttpChannelClientThreadProxy::CloseWebSocket() {
  return Post(GetNetworkThread(), new (std::nothrow) CCloseWebSocketEvent(this));
}
void CYMHttpChannelClientThreadProxy::OnWebSocketOpen() {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketOpenEventT<CYMHttpChannelClientThreadProxy>(this));
}
void CYMHttpChannelClientThreadProxy::OnWebSocketReceive(CYMMessageBlock& message) {
  Post(GetUserThread(),
       new (std::nothrow) COnWebSocketReceiveEventT<CYMHttpChannelClientThreadProxy>(this, Duplicate(message)));
}
void CYMHttpChannelClientThreadProxy::OnWebSocketDisconnect(const CYMString& reason) {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketDisconnectEventT<CYMHttpChannelClientThreadProxy>(this, reason));
}

// ------------------------------------------------------------ server channel proxy

int CYMHttpChannelServerThreadProxy::EnableKeepAlive(bool enable) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->EnableKeepAlive(enable); });
}
int CYMHttpChannelServerThreadProxy::ClearResponseHeader() {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->ClearResponseHeader(); });
}
int CYMHttpChannelServerThreadProxy::SetOrAddResponseHeader(const CYMString& name, const CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->SetOrAddResponseHeader(name, value); });
}
int CYMHttpChannelServerThreadProxy::SetResponseStatus(unsigned long status, const CYMString& reason) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->SetResponseStatus(status, reason); });
}
int CYMHttpChannelServerThreadProxy::GetRequestMethod(CYMString& method) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->GetRequestMethod(method); });
}
int CYMHttpChannelServerThreadProxy::GetRequestHeader(const CYMString& name, CYMString& value) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->GetRequestHeader(name, value); });
}
int CYMHttpChannelServerThreadProxy::GetRequestPath(CYMString& path) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->GetRequestPath(path); });
}
tlayer::IYMTransport* CYMHttpChannelServerThreadProxy::GetTcpTransport() {
  return WithReal(static_cast<tlayer::IYMTransport*>(nullptr),
                  [&](IYMChannelHttpServer* r) { return r->GetTcpTransport(); });
}
int CYMHttpChannelServerThreadProxy::GetAllHeader(HttpHeaders& headers) {
  return WithReal(CYM_ERROR_FAILURE, [&](IYMChannelHttpServer* r) { return r->GetAllHeader(headers); });
}
int CYMHttpChannelServerThreadProxy::AcceptWebSocketRequest(IYMWebSocketSink* sink) {
  m_pUserWebSocketSink = sink;
  return Post(GetNetworkThread(), new (std::nothrow) CAcceptWebSocketEvent(this));
}
int CYMHttpChannelServerThreadProxy::SendWebSocketText(CYMMessageBlock& message) {
  return Post(GetNetworkThread(),
              new (std::nothrow) CSendWebSocketEventT<CYMHttpChannelServerThreadProxy, true>(this, Duplicate(message)));
}
int CYMHttpChannelServerThreadProxy::SendWebSocketBinary(CYMMessageBlock& message) {
  return Post(GetNetworkThread(), new (std::nothrow)
                                      CSendWebSocketEventT<CYMHttpChannelServerThreadProxy, false>(this, Duplicate(message)));
}

int CYMHttpChannelServerThreadProxy::CloseWebSocket() {
  return Post(GetNetworkThread(), new (std::nothrow) CCloseServerWebSocketEvent(this));
}
void CYMHttpChannelServerThreadProxy::OnWebSocketOpen() {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketOpenEventT<CYMHttpChannelServerThreadProxy>(this));
}
void CYMHttpChannelServerThreadProxy::OnWebSocketReceive(CYMMessageBlock& message) {
  Post(GetUserThread(),
       new (std::nothrow) COnWebSocketReceiveEventT<CYMHttpChannelServerThreadProxy>(this, Duplicate(message)));
}
void CYMHttpChannelServerThreadProxy::OnWebSocketDisconnect(const CYMString& reason) {
  Post(GetUserThread(), new (std::nothrow) COnWebSocketDisconnectEventT<CYMHttpChannelServerThreadProxy>(this, reason));
}

// ------------------------------------------------------------ acceptor proxy

CYMHttpAcceptorThreadProxy::~CYMHttpAcceptorThreadProxy() {
  if (m_pReal) m_pReal->StopListen(0);
}

void CYMHttpAcceptorThreadProxy::OnReferenceDestory() {
  if (m_pUserThread && m_pUserThread->IsCurrentThread()) {
    // The real acceptor is released on its own thread.
    Post(m_pNetworkThread, new (std::nothrow) moxbase::CYMEventDeleteT<CYMHttpAcceptorThreadProxy>(this));
    return;
  }
  delete this;
}

int CYMHttpAcceptorThreadProxy::StartListen(IYMChannelServerSink* sink, const CYMInetAddr& address) {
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

int CYMHttpAcceptorThreadProxy::StopListen(long reason) {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  return Post(m_pNetworkThread, new (std::nothrow) CYMHttpEventStopListen(this, reason));
}

int CYMHttpAcceptorThreadProxy::StartListen_n(const CYMInetAddr& address) {
  if (m_pReal) m_pReal->StopListen(0);
  m_pReal.Reset();
  IYMChannelServerAcceptor* real = nullptr;
  int rv = IYMHttpManager::Instance()->CreateHttpAcceptor(real);
  if (rv != CYM_OK) return rv;
  m_pReal = real;
  real->ReleaseReference();  // the slot holds it now
  rv = m_pReal->StartListen(this, address);
  if (rv != CYM_OK) m_pReal.Reset();
  return rv;
}

int CYMHttpAcceptorThreadProxy::StopListen_n(long reason) {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->StopListen(reason);
  m_pReal.Reset();
  return CYM_OK;
}

void CYMHttpAcceptorThreadProxy::OnServerCreation(IYMChannelHttpServer* channel) {
  auto* proxy = new (std::nothrow) CYMHttpChannelServerThreadProxy(channel, m_pNetworkThread, m_pUserThread);
  if (!proxy) return;
  CYMAutoPtr<CYMHttpChannelServerThreadProxy> keep(proxy);
  if (channel->OpenWithSink(proxy) != CYM_OK) return;
  Post(m_pUserThread, new (std::nothrow) CHttpServerEventOnConnect(this, proxy));
}

int CYMHttpAcceptorThreadProxy::DeliverServer_u(CYMHttpChannelServerThreadProxy* channel) {
  if (IsFlagStopped()) {
    channel->Disconnect(CYM_ERROR_NOT_INITIALIZED);
    return CYM_OK;
  }
  if (!m_pUserSink) return CYM_ERROR_NOT_FOUND;
  m_pUserSink->OnServerCreation(channel);
  return CYM_OK;
}

// ------------------------------------------------------------ connector proxy

CYMHttpConnectorThreadProxy::~CYMHttpConnectorThreadProxy() {
  if (m_pReal) m_pReal->Cancel();
}

void CYMHttpConnectorThreadProxy::OnReferenceDestory() {
  if (m_pUserThread && m_pUserThread->IsCurrentThread()) {
    Post(m_pNetworkThread, new (std::nothrow) moxbase::CYMEventDeleteT<CYMHttpConnectorThreadProxy>(this));
    return;
  }
  delete this;
}

int CYMHttpConnectorThreadProxy::AsyncOpen(const CYMString& url, IYMChannelSink* sink, CYMTimeValue* timeout) {
  m_pUserSink = sink;
  int rv = Post(m_pNetworkThread, new (std::nothrow) CHttpAsyncOpenEvent(this, url, timeout, m_user, m_password));
  if (rv == CYM_OK) SetStartFlag();
  return rv;
}

int CYMHttpConnectorThreadProxy::AsyncOpen_n(const CYMString& url, CYMTimeValue* timeout, const CYMString& user,
                                             const CYMString& password) {
  CYMAutoPtr<IYMHttpConnector> old;
  {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    old = m_pReal;
    m_pReal.Reset();
  }
  if (old) old->Cancel();
  old.Reset();
  IYMHttpConnector* real = nullptr;
  int rv = IYMHttpManager::Instance()->CreateHttpConnector(real);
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

int CYMHttpConnectorThreadProxy::Cancel() {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  return Post(m_pNetworkThread, new (std::nothrow) CHttpCancelConnectEvent(this));
}

int CYMHttpConnectorThreadProxy::Cancel_n() {
  CYMAutoPtr<IYMHttpConnector> real;
  {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    real = m_pReal;
    m_pReal.Reset();
  }
  if (!real) return CYM_ERROR_NOT_FOUND;
  real->Cancel();
  return CYM_OK;
}

int CYMHttpConnectorThreadProxy::GetUrlPath(CYMString& path) {
  std::lock_guard<std::mutex> lock(m_RealMutex);
  if (!m_pReal) return CYM_ERROR_FAILURE;
  m_pReal->GetUrlPath(path);
  return CYM_OK;
}

int CYMHttpConnectorThreadProxy::SetUrlPath(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_RealMutex);
  if (!m_pReal) return CYM_ERROR_FAILURE;
  m_pReal->SetUrlPath(path);
  return CYM_OK;
}

int CYMHttpConnectorThreadProxy::BasicAuthenInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
  return CYM_OK;
}

int CYMHttpConnectorThreadProxy::PrivateKey(const CYMString& key) {
  m_PrivateKey = key;
  return CYM_OK;
}

int CYMHttpConnectorThreadProxy::Certificate(const CYMString& certificate) {
  m_Certificate = certificate;
  return CYM_OK;
}

void CYMHttpConnectorThreadProxy::OnConnect(long result, IYMChannelHttpClient* channel) {
  CYMAutoPtr<CYMHttpChannelClientThreadProxy> proxy;
  if (result == CYM_OK && channel) {
    proxy = new (std::nothrow) CYMHttpChannelClientThreadProxy(channel, m_pNetworkThread, m_pUserThread);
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

int CYMHttpConnectorThreadProxy::DeliverConnect_u(long result, CYMHttpChannelClientThreadProxy* channel) {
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
