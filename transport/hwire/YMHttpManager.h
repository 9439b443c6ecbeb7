// The process-wide HTTP manager, the connector that opens a URL and hands a
// client channel to its user, and the thread proxies through which a
// framework thread other than the network thread drives acceptors,
// connectors and channels: operations cross to the network thread as
// events (only StartListen waits), callbacks come back to the user thread
// as events, data crossing threads is duplicated.
#pragma once

#include <mutex>

#include "YMChannelHttpClient.h"
#include "YMChannelHttpServer.h"
#include "tlayer/YMThreadProxy.h"

namespace hwire {

using moxbase::CYMTimeValue;

// The connector on the network thread: one URL and one transport connector
// at a time. Basic credentials given before an AsyncOpen belong to the
// origin (scheme, host, port) of that open: channels for it send them, an
// open to another origin drops them.
template <class Family, class Channel = CYMChannelHttpClientT<Family>>
class CYMHttpConnectorT : public Family::HttpConnector,
                          public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                          public Family::AcceptorSink {
 public:
  typedef typename Family::Transport Transport;
  typedef typename Family::ChannelSink ChannelSink;
  enum : long { kDefaultTimeoutSeconds = 60 };

  CYMHttpConnectorT() = default;
  ~CYMHttpConnectorT() override { Cancel(); }

  // CYM_ERROR_INVALID_ARG for a URL that does not parse; the transport
  // connector's failure; else CYM_OK and the outcome reaches the sink.
  int AsyncOpen(const CYMString& url, ChannelSink* sink, CYMTimeValue* timeout) override {
    m_pUrl.Reset();
    CYMHttpUrl* parsed = new (std::nothrow) CYMHttpUrl;
    if (!parsed) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    if (!parsed->Init(url)) {
      delete parsed;
      return moxbase::CYM_ERROR_INVALID_ARG;
    }
    m_pUrl = parsed;
    CYMString origin = parsed->GetScheme() + "://" + parsed->GetNameAndPort(1);
    if (m_bCredentialsFresh) {
      m_CredentialsOrigin = origin;
      m_bCredentialsFresh = false;
    } else if (!m_user.empty() && origin != m_CredentialsOrigin) {
      CYM_TRACE(1, "CYMHttpConnector::AsyncOpen, Basic credentials belong to another origin, dropped this=" << this);
      m_user.clear();
      m_password.clear();
    }
    CYMInetAddr address(parsed->GetHostName().c_str(), parsed->GetPort());
    m_pSink = sink;
    Cancel();
    int rv = Family::CreateTcpConnector(m_pConnector);
    if (rv != CYM_OK) return rv;
    if (!m_pConnector) return moxbase::CYM_ERROR_FAILURE;
    CYMTimeValue fallback(kDefaultTimeoutSeconds, 0);
    m_LastTimeout = timeout ? *timeout : fallback;
    return Family::StartConnect(m_pConnector.Get(), this, address, &m_LastTimeout);
  }
  int GetUrlPath(CYMString& path) override {
    if (!m_pUrl) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    path = m_pUrl->GetPath();
    return CYM_OK;
  }
  int SetUrlPath(const CYMString& path) override {
    if (!m_pUrl) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    m_pUrl->SetPath2(path);
    return CYM_OK;
  }
  int Cancel() override {
    if (m_pConnector) m_pConnector->CancelConnect();
    m_pConnector.Reset();
    return CYM_OK;
  }
  int BasicAuthenInfo(const CYMString& user, const CYMString& password) override {
    m_user = user;
    m_password = password;
    m_bCredentialsFresh = true;
    return CYM_OK;
  }
  int PrivateKey(const CYMString&) override { return moxbase::CYM_ERROR_FAILURE; }
  int Certificate(const CYMString&) override { return moxbase::CYM_ERROR_FAILURE; }

  // A connected transport becomes a client channel for the user (no
  // reference for the user); a failed connect is reported with no channel.
  void OnConnectIndication(long result, Transport* transport, typename Family::AcceptorId*) override {
    CYMAutoPtr<CYMHttpConnectorT> keep(this);  // the sink may release the connector
    m_pConnector.Reset();
    ChannelSink* sink = m_pSink;
    if (result != CYM_OK || !transport) {
      CYM_TRACE(1, "CYMHttpConnector::OnConnectIndication, connect failed result=" << result << " this=" << this);
      if (sink) sink->OnConnect(result != CYM_OK ? result : moxbase::CYM_ERROR_FAILURE, nullptr);
      return;
    }
    CYMAutoPtr<Channel> channel(new (std::nothrow) Channel(transport, m_pUrl.Get(), nullptr));
    if (!channel) {
      if (sink) sink->OnConnect(moxbase::CYM_ERROR_OUT_OF_MEMORY, nullptr);
      return;
    }
    if (!m_user.empty()) channel->BasicAuthenInfo(m_user, m_password);
    if (sink) sink->OnConnect(CYM_OK, channel.Get());
  }
  const CYMTimeValue& GetLastTimeout() const { return m_LastTimeout; }

 private:
  CYMAutoPtr<typename Family::Connector> m_pConnector;
  CYMString m_user;
  CYMString m_password;
  CYMString m_CredentialsOrigin;
  bool m_bCredentialsFresh = false;
  ChannelSink* m_pSink = nullptr;
  CYMAutoPtr<CYMHttpUrl> m_pUrl;
  CYMTimeValue m_LastTimeout;
};

extern template class CYMHttpConnectorT<CYMTlayerFamily>;
typedef CYMHttpConnectorT<CYMTlayerFamily> CYMHttpConnector;

// Makes the real objects of the network thread.
class CYMChannelManager {
 public:
  int CreateChannelHttpClient(IYMHttpConnector*& out) { return CreateChannelHttpClient_i(out); }
  int CreateChannelHttpClient_i(IYMHttpConnector*& out);
  int CreateHttpAcceptor(IYMChannelServerAcceptor*& out) { return CreateHttpAcceptor_i(out); }
  int CreateHttpAcceptor_i(IYMChannelServerAcceptor*& out);
  // A channel without connection (it answers SendData with
  // CYM_ERROR_NOT_INITIALIZED), one reference.
  int CreateChannelHttpClientWithProxy(CYMHttpUrl* url, CYMHttpProxyInfo* proxy, IYMChannelHttpClient*& out);
  // CYM_ERROR_FAILURE for a text that does not parse.
  int CreateUrl(const CYMString& text, CYMHttpUrl*& out);
};

class CYMHttpManager : public IYMHttpManager {
 public:
  int CreateHttpConnector(IYMHttpConnector*& out) override;
  int CreateHttpAcceptor(IYMChannelServerAcceptor*& out) override;
  CYMChannelManager& GetChannelManager() { return m_ChannelManager; }

 private:
  friend class moxbase::CYMSingletonT<CYMHttpManager>;
  CYMHttpManager();
  CYMThread* GetNetworkThread();

  CYMChannelManager m_ChannelManager;
  CYMThread* m_pNetworkThread;
};

// ------------------------------------------------------------ channel proxies

// What both channel proxies share: the real channel for the direct calls
// (valid until the proxy base drops it on the network thread) and the
// user's WebSocket sink, reached on the user thread.
template <class Real>
class CYMHttpChannelProxyCore {
 protected:
  explicit CYMHttpChannelProxyCore(Real* real) : m_pRealChannel(real) {}
  // Runs `fn` on the real channel, or gives `absent` without one.
  template <class R, class F>
  R WithReal(R absent, F&& fn) {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    return m_pRealChannel ? fn(m_pRealChannel) : absent;
  }
  void DropReal() {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    m_pRealChannel = nullptr;
  }
  Real* RealOnNetwork() { return m_pRealChannel; }
  // Duplicates the message and posts its send to the network thread; the
  // caller's chain is taken whole. CYM_ERROR_NOT_INITIALIZED once the proxy
  // is stopped.
  template <class Proxy>
  static int PostMessage(Proxy* proxy, CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter);

  std::mutex m_RealMutex;
  Real* m_pRealChannel;
  IYMWebSocketSink* m_pUserWebSocketSink = nullptr;
};

class CYMHttpChannelClientThreadProxy : public IYMChannelHttpClient,
                                        public tlayer::CYMTransportThreadProxy,
                                        public IYMWebSocketSink,
                                        private CYMHttpChannelProxyCore<IYMChannelHttpClient> {
  typedef tlayer::CYMTransportThreadProxy ProxyBase;

 public:
  CYMHttpChannelClientThreadProxy(IYMChannelHttpClient* real, CYMThread* network, CYMThread* user)
      : ProxyBase(real, network, user, 1), CYMHttpChannelProxyCore(real) {}

  // Transport: the proxy base.
  int OpenWithSink(tlayer::IYMTransportSink* sink) override { return ProxyBase::OpenWithSink(sink); }
  tlayer::IYMTransportSink* GetSink() override { return ProxyBase::GetSink(); }
  // One message per call: posted on its own (the proxy base's batching of
  // stream bytes would merge messages), also with an empty body.
  int SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override {
    return PostMessage(this, data, parameter);
  }
  int SetOption(unsigned long option, void* value) override { return ProxyBase::SetOption(option, value); }
  int GetOption(unsigned long option, void* value) override { return ProxyBase::GetOption(option, value); }
  int Disconnect(long reason) override { return ProxyBase::Disconnect(reason); }
  int GetTransportHandle() const override { return ProxyBase::GetTransportHandle(); }

  // Direct: the real channel at once, on the caller's thread (its heads
  // lock themselves).
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override;
  int ClearRequestHeader() override;
  int SetRequestMethod(const CYMString& method) override;
  int GetRequestMethod(CYMString& method) override;
  int GetResponseStatus(long& status) override;
  int GetResponseHeader(const CYMString& name, CYMString& value) override;
  int GetAllHeader(HttpHeaders& headers) override;
  // Posted to the network thread; a message is duplicated first.
  int ConnectWebSocket(IYMWebSocketSink* sink) override;
  int SendWebSocketText(CYMMessageBlock& message) override;
  int SendWebSocketBinary(CYMMessageBlock& message) override;
  int CloseWebSocket() override;

  // The real channel's WebSocket callbacks (network thread), posted on.
  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  // Network thread, for the events.
  IYMChannelHttpClient* GetReal_n() { return RealOnNetwork(); }
  IYMWebSocketSink* GetUserWebSocketSink() const { return m_pUserWebSocketSink; }

 protected:
  void OnNetworkRetire() override { DropReal(); }
};

class CYMHttpChannelServerThreadProxy : public IYMChannelHttpServer,
                                        public tlayer::CYMTransportThreadProxy,
                                        public IYMWebSocketSink,
                                        private CYMHttpChannelProxyCore<IYMChannelHttpServer> {
  typedef tlayer::CYMTransportThreadProxy ProxyBase;

 public:
  CYMHttpChannelServerThreadProxy(IYMChannelHttpServer* real, CYMThread* network, CYMThread* user)
      : ProxyBase(real, network, user, 1), CYMHttpChannelProxyCore(real) {}

  int OpenWithSink(tlayer::IYMTransportSink* sink) override { return ProxyBase::OpenWithSink(sink); }
  tlayer::IYMTransportSink* GetSink() override { return ProxyBase::GetSink(); }
  // One message per call: posted on its own (the proxy base's batching of
  // stream bytes would merge messages), also with an empty body.
  int SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override {
    return PostMessage(this, data, parameter);
  }
  int SetOption(unsigned long option, void* value) override { return ProxyBase::SetOption(option, value); }
  int GetOption(unsigned long option, void* value) override { return ProxyBase::GetOption(option, value); }
  int Disconnect(long reason) override { return ProxyBase::Disconnect(reason); }
  int GetTransportHandle() const override { return ProxyBase::GetTransportHandle(); }

  int EnableKeepAlive(bool enable) override;
  int ClearResponseHeader() override;
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override;
  int SetResponseStatus(unsigned long status, const CYMString& reason) override;
  int GetRequestMethod(CYMString& method) override;
  int GetRequestHeader(const CYMString& name, CYMString& value) override;
  int GetRequestPath(CYMString& path) override;
  tlayer::IYMTransport* GetTcpTransport() override;
  int GetAllHeader(HttpHeaders& headers) override;
  int AcceptWebSocketRequest(IYMWebSocketSink* sink) override;
  int SendWebSocketText(CYMMessageBlock& message) override;
  int SendWebSocketBinary(CYMMessageBlock& message) override;
  int CloseWebSocket() override;

  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  IYMChannelHttpServer* GetReal_n() { return RealOnNetwork(); }
  IYMWebSocketSink* GetUserWebSocketSink() const { return m_pUserWebSocketSink; }

 protected:
  void OnNetworkRetire() override { DropReal(); }
};

// Present for callers of the older interface; nothing makes it.
class CYMWebsocketChannelThreadProxy {
 public:
  CYMWebsocketChannelThreadProxy(CYMThread* network, CYMThread* user) : m_pNetworkThread(network), m_pUserThread(user) {}
  int AcceptWebSocketRequest(IYMWebSocketSink*) { return CYM_OK; }
  int SendWebSocketText(CYMMessageBlock&) { return CYM_OK; }
  int SendWebSocketBinary(CYMMessageBlock&) { return CYM_OK; }
  int ConnectWebSocket(IYMWebSocketSink*) { return CYM_OK; }
  int CloseWebSocket() { return CYM_OK; }

 private:
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
};

// ------------------------------------------------------------ acceptor and connector proxies

// Stopped (not listening) at first. StartListen waits for the network
// thread; StopListen is posted. Each accepted connection reaches the user
// thread as a server channel proxy.
class CYMHttpAcceptorThreadProxy : public IYMChannelServerAcceptor,
                                   public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                   public moxbase::CYMStopFlag,
                                   public IYMChannelServerSink {
 public:
  CYMHttpAcceptorThreadProxy(CYMThread* network, CYMThread* user) : m_pNetworkThread(network), m_pUserThread(user) {}
  ~CYMHttpAcceptorThreadProxy() override;

  // CYM_ERROR_ALREADY_INITIALIZED while listening; else the real acceptor's
  // result.
  int StartListen(IYMChannelServerSink* sink, const CYMInetAddr& address) override;
  int StopListen(long reason) override;
  int PrivateKey(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  int Certificate(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  virtual bool IsConnector() { return false; }
  // Network thread: a connection of the real acceptor.
  void OnServerCreation(IYMChannelHttpServer* channel) override;

  // Event bodies.
  int StartListen_n(const CYMInetAddr& address);
  int StopListen_n(long reason);
  int DeliverServer_u(CYMHttpChannelServerThreadProxy* channel);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  CYMAutoPtr<IYMChannelServerAcceptor> m_pReal;  // network thread
  IYMChannelServerSink* m_pUserSink = nullptr;
  CYMInetAddr m_Address;
};

// Stopped (no open in progress) at first. Everything is posted; the
// outcome of each open reaches the user thread: a client channel proxy, or
// the failure with no channel.
class CYMHttpConnectorThreadProxy : public IYMHttpConnector,
                                    public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                    public IYMChannelSink,
                                    public moxbase::CYMStopFlag {
 public:
  CYMHttpConnectorThreadProxy(CYMThread* user, CYMThread* network) : m_pUserThread(user), m_pNetworkThread(network) {}
  ~CYMHttpConnectorThreadProxy() override;

  // 0 (failures of the real open reach the sink as OnConnect), or the
  // posting failure.
  int AsyncOpen(const CYMString& url, IYMChannelSink* sink, CYMTimeValue* timeout) override;
  // The real connector's, at once; CYM_ERROR_FAILURE before the first open
  // reached the network thread.
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int Cancel() override;
  int BasicAuthenInfo(const CYMString& user, const CYMString& password) override;
  // Kept only.
  int PrivateKey(const CYMString& key) override;
  int Certificate(const CYMString& certificate) override;
  virtual bool IsConnector() { return true; }
  // Network thread: the real connector's outcome.
  void OnConnect(long result, IYMChannelHttpClient* channel) override;

  // Event bodies.
  int AsyncOpen_n(const CYMString& url, CYMTimeValue* timeout, const CYMString& user, const CYMString& password);
  int Cancel_n();
  int DeliverConnect_u(long result, CYMHttpChannelClientThreadProxy* channel);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  std::mutex m_RealMutex;  // the real connector: set on the network thread, read by the direct calls
  CYMAutoPtr<IYMHttpConnector> m_pReal;
  IYMChannelSink* m_pUserSink = nullptr;
  CYMString m_user;
  CYMString m_password;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

}  // namespace hwire
