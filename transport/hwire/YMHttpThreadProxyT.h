// The thread proxies of the HTTP channels, over either carrier family:
// through them a framework thread other than the family's network thread
// drives acceptors, connectors and channels. Operations cross to the
// network thread as events (only StartListen waits), callbacks come back to
// the user thread as events, data crossing threads is duplicated.
//
// A family adds to the channels' family (YMChannelHttpBase.h):
//   TransportThreadProxy  the moxbase transport proxy of its transports;
//                         its default mode is the one the channel proxies use
//   HttpFactory           the process-wide factory whose Instance() makes the
//                         real acceptors and connectors on the network thread
// Each family's library explicitly instantiates the templates.
//
// The event classes each family would otherwise have of its own (the HTTP,
// HTTP/2 and HTTPS start-listen, stop-listen, open, cancel and connect
// events, the WebSocket events and CYMEventDeleteT of each proxy) are the
// event templates below, one set for every family: they stay templates.
#pragma once

#include <strings.h>

#include <atomic>
#include <mutex>

#include "YMChannelHttpInterface.h"
#include "moxbase/YMFunctionEvent.h"

namespace hwire {

namespace httpproxy {

inline CYMThread* CurrentThread() {
  return moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT);
}

// Posts `event` to the thread's queue; without a queue the event is
// destroyed and CYM_ERROR_FAILURE returned.
inline int Post(CYMThread* thread, moxbase::IYMEvent* event) {
  if (!event) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
  moxbase::IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return moxbase::CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event);
}

inline CYMMessageBlock* Duplicate(CYMMessageBlock& data) { return data.DuplicateChained(); }

// An event that keeps its proxy alive until it is destroyed.
template <class Proxy>
class CYMHttpProxyEventT : public moxbase::IYMEvent {
 protected:
  explicit CYMHttpProxyEventT(Proxy* proxy) : m_pProxy(proxy) {}
  CYMAutoPtr<Proxy> m_pProxy;
};

// A message chain owned by an event, freed with it.
class CYMOwnedChain {
 public:
  explicit CYMOwnedChain(CYMMessageBlock* data) : m_pData(data) {}
  ~CYMOwnedChain() {
    if (m_pData) m_pData->DestroyChained();
  }
  CYMOwnedChain(const CYMOwnedChain&) = delete;
  CYMOwnedChain& operator=(const CYMOwnedChain&) = delete;
  CYMMessageBlock* Get() const { return m_pData; }

 private:
  CYMMessageBlock* m_pData;
};

}  // namespace httpproxy

// ------------------------------------------------------------ channel proxies

namespace httpproxy {

// The operations and callbacks both channel proxies post the same way.
// `Proxy` is the channel proxy; the network-thread side reaches its real
// channel through GetReal_n, the user-thread side its sink through
// GetUserWebSocketSink.
template <class Proxy, bool Text>
class CSendWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CSendWebSocketEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_Data(data) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    if (real && m_Data.Get()) {
      if (Text) {
        real->SendWebSocketText(*m_Data.Get());
      } else {
        real->SendWebSocketBinary(*m_Data.Get());
      }
    }
    return CYM_OK;
  }

 private:
  CYMOwnedChain m_Data;
};

template <class Proxy>
class CCloseWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CCloseWebSocketEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real ? real->CloseWebSocket() : moxbase::CYM_ERROR_NOT_FOUND;
  }
};

template <class Proxy>
class CAcceptWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CAcceptWebSocketEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real ? real->AcceptWebSocketRequest(this->m_pProxy.Get()) : moxbase::CYM_ERROR_NOT_FOUND;
  }
};

template <class Proxy>
class CConnectWebSocketEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CConnectWebSocketEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real ? real->ConnectWebSocket(this->m_pProxy.Get()) : moxbase::CYM_ERROR_NOT_FOUND;
  }
};

template <class Proxy>
class COnWebSocketOpenEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit COnWebSocketOpenEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override {
    auto* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && !this->m_pProxy->IsStopped()) sink->OnWebSocketOpen();
    return CYM_OK;
  }
};

template <class Proxy>
class COnWebSocketReceiveEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  COnWebSocketReceiveEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_Data(data) {}
  int OnEventFire() override {
    auto* sink = this->m_pProxy->GetUserWebSocketSink();
    if (sink && m_Data.Get() && !this->m_pProxy->IsStopped()) sink->OnWebSocketReceive(*m_Data.Get());
    return CYM_OK;
  }

 private:
  CYMOwnedChain m_Data;
};

template <class Proxy>
class COnWebSocketDisconnectEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  COnWebSocketDisconnectEventT(Proxy* proxy, const CYMString& reason)
      : CYMHttpProxyEventT<Proxy>(proxy), m_reason(reason) {}
  int OnEventFire() override {
    auto* sink = this->m_pProxy->GetUserWebSocketSink();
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
  CSendMessageEventT(Proxy* proxy, CYMMessageBlock* data) : CYMHttpProxyEventT<Proxy>(proxy), m_Data(data) {}
  int OnEventFire() override {
    auto* real = this->m_pProxy->GetReal_n();
    return real && m_Data.Get() ? real->SendData(*m_Data.Get()) : moxbase::CYM_ERROR_NOT_FOUND;
  }

 private:
  CYMOwnedChain m_Data;
};

// The WebSocket operations (to the network thread) and callbacks (to the
// user thread) of a channel proxy.
}  // namespace httpproxy

// What both channel proxies share: the transport calls of the proxy base,
// the real channel for the direct calls (valid until the proxy base drops
// it on the network thread), the WebSocket operations posted to the
// network thread and the real channel's WebSocket callbacks posted on to
// the user's sink on the user thread. `Real` is the family's client or
// server channel.
template <class Family, class Real>
class CYMHttpChannelProxyT : public Real, public Family::TransportThreadProxy, public Family::WebSocketSink {
 protected:
  typedef typename Family::TransportThreadProxy ProxyBase;
  typedef typename Family::WebSocketSink WebSocketSink;

 public:
  CYMHttpChannelProxyT(Real* real, CYMThread* network, CYMThread* user)
      : ProxyBase(real, network, user), m_pRealChannel(real) {}

  // Transport: the proxy base.
  int OpenWithSink(typename Family::TransportSink* sink) override { return ProxyBase::OpenWithSink(sink); }
  typename Family::TransportSink* GetSink() override { return ProxyBase::GetSink(); }
  // One message per call: posted on its own (the proxy base's batching of
  // stream bytes would merge messages), also with an empty body. The
  // message is duplicated and the caller's chain taken whole;
  // CYM_ERROR_NOT_INITIALIZED once the proxy is stopped.
  int SendData(CYMMessageBlock& data, typename Family::Parameter* parameter = nullptr) override {
    if (this->IsStopped()) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    size_t length = data.GetChainedLength();
    CYMMessageBlock* copy = length ? data.DuplicateChained() : new (std::nothrow) CYMMessageBlock(0);
    if (!copy) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    int rv = httpproxy::Post(this->GetNetworkThread(),
                             new (std::nothrow) httpproxy::CSendMessageEventT<CYMHttpChannelProxyT>(this, copy));
    if (rv != CYM_OK) return rv;
    data.AdvanceChainedReadPtr(length);
    if (parameter) parameter->m_qwSent = length;
    return CYM_OK;
  }
  int SetOption(unsigned long option, void* value) override { return ProxyBase::SetOption(option, value); }
  int GetOption(unsigned long option, void* value) override { return ProxyBase::GetOption(option, value); }
  int Disconnect(long reason) override { return ProxyBase::Disconnect(reason); }
  int GetTransportHandle() const override { return ProxyBase::GetTransportHandle(); }

  // Posted to the network thread; a message is duplicated first.
  // CYM_ERROR_FAILURE once the WebSocket closes (a close sent or heard) or
  // the proxy is stopped.
  int SendWebSocketText(CYMMessageBlock& message) override {
    if (IsWebSocketClosing()) return moxbase::CYM_ERROR_FAILURE;
    return httpproxy::Post(this->GetNetworkThread(), new (std::nothrow)
                                                         httpproxy::CSendWebSocketEventT<CYMHttpChannelProxyT, true>(
                                                             this, httpproxy::Duplicate(message)));
  }
  int SendWebSocketBinary(CYMMessageBlock& message) override {
    if (IsWebSocketClosing()) return moxbase::CYM_ERROR_FAILURE;
    return httpproxy::Post(this->GetNetworkThread(), new (std::nothrow)
                                                         httpproxy::CSendWebSocketEventT<CYMHttpChannelProxyT, false>(
                                                             this, httpproxy::Duplicate(message)));
  }
  int CloseWebSocket() override {
    m_bWebSocketClosing = true;
    return httpproxy::Post(this->GetNetworkThread(),
                           new (std::nothrow) httpproxy::CCloseWebSocketEventT<CYMHttpChannelProxyT>(this));
  }

  // The real channel's WebSocket callbacks (network thread), posted on.
  void OnWebSocketOpen() override {
    httpproxy::Post(this->GetUserThread(),
                    new (std::nothrow) httpproxy::COnWebSocketOpenEventT<CYMHttpChannelProxyT>(this));
  }
  void OnWebSocketReceive(CYMMessageBlock& message) override {
    httpproxy::Post(this->GetUserThread(), new (std::nothrow) httpproxy::COnWebSocketReceiveEventT<CYMHttpChannelProxyT>(
                                               this, httpproxy::Duplicate(message)));
  }
  void OnWebSocketDisconnect(const CYMString& reason) override {
    m_bWebSocketClosing = true;  // before the user can hear of it
    httpproxy::Post(this->GetUserThread(),
                    new (std::nothrow) httpproxy::COnWebSocketDisconnectEventT<CYMHttpChannelProxyT>(this, reason));
  }

  // Network thread, for the events.
  Real* GetReal_n() { return m_pRealChannel; }
  WebSocketSink* GetUserWebSocketSink() const { return m_pUserWebSocketSink; }

 protected:
  // Runs `fn` on the real channel, or gives `absent` without one.
  template <class R, class F>
  R WithReal(R absent, F&& fn) {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    return m_pRealChannel ? fn(m_pRealChannel) : absent;
  }
  // Runs `fn` on the real channel on the network thread and waits for its
  // result; CYM_ERROR_FAILURE without the real channel or the thread.
  template <class F>
  int SendToReal(F&& fn) {
    return moxbase::SendCall(this->GetNetworkThread(), [this, &fn] {
      Real* real = GetReal_n();
      return real ? fn(real) : moxbase::CYM_ERROR_FAILURE;
    });
  }
  // The user's sink, then the accept or connect posted to the network thread.
  template <template <class> class Event>
  int PostWebSocketStart(WebSocketSink* sink) {
    m_pUserWebSocketSink = sink;
    m_bWebSocketClosing = false;  // a new WebSocket
    return httpproxy::Post(this->GetNetworkThread(), new (std::nothrow) Event<CYMHttpChannelProxyT>(this));
  }
  void OnNetworkRetire() override {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    m_pRealChannel = nullptr;
  }
  bool IsWebSocketClosing() { return m_bWebSocketClosing || this->IsStopped(); }

 private:
  std::atomic<bool> m_bWebSocketClosing{false};
  std::mutex m_RealMutex;
  Real* m_pRealChannel;
  WebSocketSink* m_pUserWebSocketSink = nullptr;
};

// The client channel proxy. Over a family whose transports give their
// addresses, a subclass adds GetPeerAddr and GetLocalAddr.
template <class Family>
class CYMHttpChannelClientThreadProxyT : public CYMHttpChannelProxyT<Family, typename Family::ClientChannel> {
  typedef typename Family::ClientChannel Real;

 public:
  using CYMHttpChannelProxyT<Family, Real>::CYMHttpChannelProxyT;

  // Direct: the real channel at once, on the caller's thread (its heads
  // lock themselves).
  int GetUrlPath(CYMString& path) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetUrlPath(path); });
  }
  int SetUrlPath(const CYMString& path) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->SetUrlPath(path); });
  }
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->SetOrAddRequestHeader(name, value); });
  }
  int ClearRequestHeader() override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->ClearRequestHeader(); });
  }
  int SetRequestMethod(const CYMString& method) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->SetRequestMethod(method); });
  }
  int GetRequestMethod(CYMString& method) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetRequestMethod(method); });
  }
  int GetResponseStatus(long& status) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetResponseStatus(status); });
  }
  int GetResponseHeader(const CYMString& name, CYMString& value) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetResponseHeader(name, value); });
  }
  int GetAllHeader(HttpHeaders& headers) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetAllHeader(headers); });
  }
  int ConnectWebSocket(typename Family::WebSocketSink* sink) override {
    return this->template PostWebSocketStart<httpproxy::CConnectWebSocketEventT>(sink);
  }
};

// The server channel proxy. Over a family whose transports give their
// addresses, a subclass adds GetPeerAddr and GetLocalAddr.
template <class Family>
class CYMHttpChannelServerThreadProxyT : public CYMHttpChannelProxyT<Family, typename Family::ServerChannel> {
  typedef typename Family::ServerChannel Real;

 public:
  using CYMHttpChannelProxyT<Family, Real>::CYMHttpChannelProxyT;

  // Keep-alive belongs to the network thread, which reads it and schedules
  // the channel's next step from it: turning it on or off, also through its
  // header, runs there (waited for, so that it stays in order with the
  // direct calls). The other headers are set at once.
  int EnableKeepAlive(bool enable) override {
    return this->SendToReal([enable](Real* r) { return r->EnableKeepAlive(enable); });
  }
  int ClearResponseHeader() override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->ClearResponseHeader(); });
  }
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override {
    if (strcasecmp(name.c_str(), "Keep-Alive") == 0)
      return this->SendToReal([&](Real* r) { return r->SetOrAddResponseHeader(name, value); });
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->SetOrAddResponseHeader(name, value); });
  }
  int SetResponseStatus(unsigned long status, const CYMString& reason) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->SetResponseStatus(status, reason); });
  }
  int GetRequestMethod(CYMString& method) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetRequestMethod(method); });
  }
  int GetRequestHeader(const CYMString& name, CYMString& value) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetRequestHeader(name, value); });
  }
  int GetRequestPath(CYMString& path) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetRequestPath(path); });
  }
  typename Family::Transport* GetTcpTransport() override {
    return this->WithReal(static_cast<typename Family::Transport*>(nullptr),
                          [&](Real* r) { return r->GetTcpTransport(); });
  }
  int GetAllHeader(HttpHeaders& headers) override {
    return this->WithReal(moxbase::CYM_ERROR_FAILURE, [&](Real* r) { return r->GetAllHeader(headers); });
  }
  int AcceptWebSocketRequest(typename Family::WebSocketSink* sink) override {
    return this->template PostWebSocketStart<httpproxy::CAcceptWebSocketEventT>(sink);
  }
};

// ------------------------------------------------------------ acceptor and connector proxies

namespace httpproxy {

// Deletes a proxy released on its user thread on the network thread, where
// its real object is released; anywhere else at once.
template <class Proxy>
void DestroyOnNetwork(Proxy* proxy, CYMThread* user, CYMThread* network) {
  if (user && user->IsCurrentThread()) {
    Post(network, new (std::nothrow) moxbase::CYMEventDeleteT<Proxy>(proxy));
    return;
  }
  delete proxy;
}

template <class Proxy>
class CEventStartListenT : public CYMHttpProxyEventT<Proxy> {
 public:
  CEventStartListenT(Proxy* proxy, const CYMInetAddr& address) : CYMHttpProxyEventT<Proxy>(proxy), m_Address(address) {}
  int OnEventFire() override { return this->m_pProxy->StartListen_n(m_Address); }

 private:
  CYMInetAddr m_Address;
};

template <class Proxy>
class CEventStopListenT : public CYMHttpProxyEventT<Proxy> {
 public:
  CEventStopListenT(Proxy* proxy, long reason) : CYMHttpProxyEventT<Proxy>(proxy), m_lReason(reason) {}
  int OnEventFire() override { return this->m_pProxy->StopListen_n(m_lReason); }

 private:
  long m_lReason;
};

template <class Proxy, class Channel>
class CServerOnConnectEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CServerOnConnectEventT(Proxy* proxy, Channel* channel) : CYMHttpProxyEventT<Proxy>(proxy), m_pChannel(channel) {}
  int OnEventFire() override { return this->m_pProxy->DeliverServer_u(m_pChannel.Get()); }

 private:
  CYMAutoPtr<Channel> m_pChannel;
};

template <class Proxy>
class CAsyncOpenEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CAsyncOpenEventT(Proxy* proxy, const CYMString& url, moxbase::CYMTimeValue* timeout, const CYMString& user,
                   const CYMString& password)
      : CYMHttpProxyEventT<Proxy>(proxy), m_url(url), m_bTimeout(timeout != nullptr), m_user(user), m_password(password) {
    if (timeout) m_Timeout = *timeout;
  }
  int OnEventFire() override {
    return this->m_pProxy->AsyncOpen_n(m_url, m_bTimeout ? &m_Timeout : nullptr, m_user, m_password);
  }

 private:
  CYMString m_url;
  bool m_bTimeout;
  moxbase::CYMTimeValue m_Timeout;
  CYMString m_user;
  CYMString m_password;
};

template <class Proxy>
class CCancelConnectEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  explicit CCancelConnectEventT(Proxy* proxy) : CYMHttpProxyEventT<Proxy>(proxy) {}
  int OnEventFire() override { return this->m_pProxy->Cancel_n(); }
};

template <class Proxy, class Channel>
class CClientOnConnectEventT : public CYMHttpProxyEventT<Proxy> {
 public:
  CClientOnConnectEventT(Proxy* proxy, long result, Channel* channel)
      : CYMHttpProxyEventT<Proxy>(proxy), m_lResult(result), m_pChannel(channel) {}
  int OnEventFire() override { return this->m_pProxy->DeliverConnect_u(m_lResult, m_pChannel.Get()); }

 private:
  long m_lResult;
  CYMAutoPtr<Channel> m_pChannel;
};

}  // namespace httpproxy

// Stopped (not listening) at first. StartListen waits for the network
// thread; StopListen is posted. Each accepted connection reaches the user
// thread as a server channel proxy (`ChannelProxy`).
template <class Family, class ChannelProxy = CYMHttpChannelServerThreadProxyT<Family>>
class CYMHttpAcceptorThreadProxyT : public Family::ServerAcceptor,
                                    public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                    public moxbase::CYMStopFlag,
                                    public Family::ServerSink {
  typedef typename Family::ServerAcceptor ServerAcceptor;
  typedef typename Family::ServerSink ServerSink;

 public:
  CYMHttpAcceptorThreadProxyT(CYMThread* network, CYMThread* user) : m_pNetworkThread(network), m_pUserThread(user) {}
  ~CYMHttpAcceptorThreadProxyT() override {
    if (m_pReal) m_pReal->StopListen(0);
  }

  // CYM_ERROR_ALREADY_INITIALIZED while listening; else the real acceptor's
  // result.
  int StartListen(ServerSink* sink, const CYMInetAddr& address) override {
    m_Address = address;
    m_pUserSink = sink;
    if (!IsFlagStopped()) return moxbase::CYM_ERROR_ALREADY_INITIALIZED;
    moxbase::IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
    if (!queue) return moxbase::CYM_ERROR_FAILURE;
    int rv = queue->SendEvent(new httpproxy::CEventStartListenT<CYMHttpAcceptorThreadProxyT>(this, address));
    if (rv != CYM_OK) return rv;
    SetStartFlag();
    return CYM_OK;
  }
  int StopListen(long reason) override {
    if (IsFlagStopped()) return CYM_OK;
    SetStopFlag();
    return httpproxy::Post(m_pNetworkThread,
                           new (std::nothrow) httpproxy::CEventStopListenT<CYMHttpAcceptorThreadProxyT>(this, reason));
  }
  int PrivateKey(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  int Certificate(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  virtual bool IsConnector() { return false; }
  // Network thread: a connection of the real acceptor.
  void OnServerCreation(typename Family::ServerChannel* channel) override {
    auto* proxy = new (std::nothrow) ChannelProxy(channel, m_pNetworkThread, m_pUserThread);
    if (!proxy) return;
    CYMAutoPtr<ChannelProxy> keep(proxy);
    if (channel->OpenWithSink(proxy) != CYM_OK) return;
    httpproxy::Post(m_pUserThread, new (std::nothrow)
                                       httpproxy::CServerOnConnectEventT<CYMHttpAcceptorThreadProxyT, ChannelProxy>(
                                           this, proxy));
  }

  // Event bodies.
  int StartListen_n(const CYMInetAddr& address) {
    if (m_pReal) m_pReal->StopListen(0);
    m_pReal.Reset();
    ServerAcceptor* real = nullptr;
    int rv = Family::HttpFactory::Instance()->CreateHttpAcceptor(real);
    if (rv != CYM_OK) return rv;
    m_pReal = real;
    real->ReleaseReference();  // the slot holds it now
    PrepareReal_n(real);
    rv = m_pReal->StartListen(this, address);
    if (rv != CYM_OK) m_pReal.Reset();
    return rv;
  }
  int StopListen_n(long reason) {
    if (!m_pReal) return moxbase::CYM_ERROR_NOT_FOUND;
    m_pReal->StopListen(reason);
    m_pReal.Reset();
    return CYM_OK;
  }
  // A family's acceptor proxy hands its own settings to each new real
  // acceptor here (before StartListen).
  virtual void PrepareReal_n(ServerAcceptor* real) { (void)real; }
  int DeliverServer_u(ChannelProxy* channel) {
    if (IsFlagStopped()) {
      channel->Disconnect(moxbase::CYM_ERROR_NOT_INITIALIZED);
      return CYM_OK;
    }
    if (!m_pUserSink) return moxbase::CYM_ERROR_NOT_FOUND;
    m_pUserSink->OnServerCreation(channel);
    return CYM_OK;
  }

 protected:
  void OnReferenceDestory() override { httpproxy::DestroyOnNetwork(this, m_pUserThread, m_pNetworkThread); }

 private:
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  CYMAutoPtr<ServerAcceptor> m_pReal;  // network thread
  ServerSink* m_pUserSink = nullptr;
  CYMInetAddr m_Address;
};

// Stopped (no open in progress) at first. Everything is posted; the
// outcome of each open reaches the user thread: a client channel proxy
// (`ChannelProxy`), or the failure with no channel.
template <class Family, class ChannelProxy = CYMHttpChannelClientThreadProxyT<Family>>
class CYMHttpConnectorThreadProxyT : public Family::HttpConnector,
                                     public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                     public Family::ChannelSink,
                                     public moxbase::CYMStopFlag {
  typedef typename Family::HttpConnector HttpConnector;

 public:
  CYMHttpConnectorThreadProxyT(CYMThread* user, CYMThread* network) : m_pUserThread(user), m_pNetworkThread(network) {}
  ~CYMHttpConnectorThreadProxyT() override {
    if (m_pReal) m_pReal->Cancel();
  }

  // 0 (failures of the real open reach the sink as OnConnect), or the
  // posting failure.
  int AsyncOpen(const CYMString& url, typename Family::ChannelSink* sink, moxbase::CYMTimeValue* timeout) override {
    m_pUserSink = sink;
    int rv = httpproxy::Post(m_pNetworkThread, new (std::nothrow) httpproxy::CAsyncOpenEventT<CYMHttpConnectorThreadProxyT>(
                                                   this, url, timeout, m_user, m_password));
    if (rv == CYM_OK) SetStartFlag();
    return rv;
  }
  // The real connector's, at once; CYM_ERROR_FAILURE before the first open
  // reached the network thread.
  int GetUrlPath(CYMString& path) override {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    if (!m_pReal) return moxbase::CYM_ERROR_FAILURE;
    m_pReal->GetUrlPath(path);
    return CYM_OK;
  }
  int SetUrlPath(const CYMString& path) override {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    if (!m_pReal) return moxbase::CYM_ERROR_FAILURE;
    m_pReal->SetUrlPath(path);
    return CYM_OK;
  }
  int Cancel() override {
    if (IsFlagStopped()) return CYM_OK;
    SetStopFlag();
    return httpproxy::Post(m_pNetworkThread,
                           new (std::nothrow) httpproxy::CCancelConnectEventT<CYMHttpConnectorThreadProxyT>(this));
  }
  int BasicAuthenInfo(const CYMString& user, const CYMString& password) override {
    m_user = user;
    m_password = password;
    return CYM_OK;
  }
  // Kept only.
  int PrivateKey(const CYMString& key) override {
    m_PrivateKey = key;
    return CYM_OK;
  }
  int Certificate(const CYMString& certificate) override {
    m_Certificate = certificate;
    return CYM_OK;
  }
  virtual bool IsConnector() { return true; }
  // The connector proxy runs no timer of its own: nothing to do.
  virtual void OnTimer(moxbase::CYMTimerWrapperID*) {}
  // Network thread: the real connector's outcome.
  void OnConnect(long result, typename Family::ClientChannel* channel) override {
    CYMAutoPtr<ChannelProxy> proxy;
    if (result == CYM_OK && channel) {
      proxy = new (std::nothrow) ChannelProxy(channel, m_pNetworkThread, m_pUserThread);
      if (!proxy) {
        result = moxbase::CYM_ERROR_OUT_OF_MEMORY;
      } else {
        int rv = channel->OpenWithSink(proxy.Get());
        if (rv != CYM_OK) {
          result = rv;
          proxy.Reset();
        }
      }
    } else if (result == CYM_OK) {
      result = moxbase::CYM_ERROR_FAILURE;
    }
    httpproxy::Post(m_pUserThread,
                    new (std::nothrow) httpproxy::CClientOnConnectEventT<CYMHttpConnectorThreadProxyT, ChannelProxy>(
                        this, result, proxy.Get()));
  }

  // Event bodies.
  int AsyncOpen_n(const CYMString& url, moxbase::CYMTimeValue* timeout, const CYMString& user,
                  const CYMString& password) {
    CYMAutoPtr<HttpConnector> old;
    {
      std::lock_guard<std::mutex> lock(m_RealMutex);
      old = m_pReal;
      m_pReal.Reset();
    }
    if (old) old->Cancel();
    old.Reset();
    HttpConnector* real = nullptr;
    int rv = Family::HttpFactory::Instance()->CreateHttpConnector(real);
    if (rv != CYM_OK) {
      OnConnect(rv, nullptr);
      return rv;
    }
    {
      std::lock_guard<std::mutex> lock(m_RealMutex);
      m_pReal = real;
    }
    real->ReleaseReference();  // the slot holds it now
    PrepareReal_n(real);
    if (!user.empty()) real->BasicAuthenInfo(user, password);
    rv = real->AsyncOpen(url, this, timeout);
    // A refused open reaches the user like a failed connect.
    if (rv != CYM_OK) OnConnect(rv, nullptr);
    return CYM_OK;
  }
  // A family's connector proxy hands its own settings to each new real
  // connector here (before AsyncOpen).
  virtual void PrepareReal_n(HttpConnector* real) { (void)real; }
  int Cancel_n() {
    CYMAutoPtr<HttpConnector> real;
    {
      std::lock_guard<std::mutex> lock(m_RealMutex);
      real = m_pReal;
      m_pReal.Reset();
    }
    if (!real) return moxbase::CYM_ERROR_NOT_FOUND;
    real->Cancel();
    return CYM_OK;
  }
  int DeliverConnect_u(long result, ChannelProxy* channel) {
    if (IsFlagStopped()) {
      if (channel) channel->Disconnect(moxbase::CYM_ERROR_NOT_INITIALIZED);
      return CYM_OK;
    }
    SetStopFlag();
    if (!m_pUserSink) return moxbase::CYM_ERROR_NOT_FOUND;
    m_pUserSink->OnConnect(result, channel);
    return CYM_OK;
  }

 protected:
  void OnReferenceDestory() override { httpproxy::DestroyOnNetwork(this, m_pUserThread, m_pNetworkThread); }

 private:
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  std::mutex m_RealMutex;  // the real connector: set on the network thread, read by the direct calls
  CYMAutoPtr<HttpConnector> m_pReal;
  typename Family::ChannelSink* m_pUserSink = nullptr;
  CYMString m_user;
  CYMString m_password;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

}  // namespace hwire
