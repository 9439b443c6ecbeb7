// The process-wide HTTP manager, the connector that opens a URL and hands a
// client channel to its user, and the thread proxies (YMHttpThreadProxyT.h)
// over the transport framework, through which a framework thread other
// than the network thread drives acceptors, connectors and channels.
#pragma once

#include <mutex>

#include "YMChannelHttpClient.h"
#include "YMChannelHttpServer.h"
#include "YMHttpResolve.h"
#include "YMHttpThreadProxyT.h"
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
    m_pSink = sink;
    Cancel();
    CYMTimeValue fallback(kDefaultTimeoutSeconds, 0);
    m_LastTimeout = timeout ? *timeout : fallback;
    const std::string host = parsed->GetHostName();
    const uint16_t port = static_cast<uint16_t>(parsed->GetPort());
    if (CYMInetAddr::IsIpAddress(host.c_str())) return Connect_i(CYMInetAddr(host.c_str(), port));
    // A name is resolved off this thread, which serves other connections
    // meanwhile.
    CYMAutoPtr<CYMHttpConnectorT> keep(this);
    const unsigned attempt = m_uAttempt;
    return CYMResolveHostAsync(host, port, [keep, attempt, host](bool ok, const CYMInetAddr& peer) {
      if (attempt != keep->m_uAttempt) return;  // cancelled or replaced meanwhile
      int rv = ok ? keep->Connect_i(peer) : moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR;
      if (rv == CYM_OK) return;
      CYM_TRACE(1, "CYMHttpConnector::AsyncOpen, cannot reach " << host << " rv=" << rv);
      if (keep->m_pSink) keep->m_pSink->OnConnect(rv, nullptr);
    });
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
    ++m_uAttempt;  // a resolution still running is forgotten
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
  // A new URL from `text` with one reference: CYM_OK, CYM_ERROR_FAILURE for a
  // text that does not parse (nothing made), CYM_ERROR_OUT_OF_MEMORY.
  int CreateUrl(const CYMString& text, CYMHttpUrl*& out) {
    out = nullptr;
    auto* url = new (std::nothrow) CYMHttpUrl;
    if (!url) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    if (!url->Init(text)) {
      delete url;
      return moxbase::CYM_ERROR_FAILURE;
    }
    url->AddReference();
    out = url;
    return CYM_OK;
  }

 private:
  int Connect_i(const CYMInetAddr& address) {
    int rv = Family::CreateTcpConnector(m_pConnector);
    if (rv != CYM_OK) return rv;
    if (!m_pConnector) return moxbase::CYM_ERROR_FAILURE;
    return Family::StartConnect(m_pConnector.Get(), this, address, &m_LastTimeout);
  }

  unsigned m_uAttempt = 0;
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

// ------------------------------------------------------------ thread proxies

extern template class CYMHttpChannelClientThreadProxyT<CYMTlayerFamily>;
extern template class CYMHttpChannelServerThreadProxyT<CYMTlayerFamily>;
extern template class CYMHttpAcceptorThreadProxyT<CYMTlayerFamily>;
extern template class CYMHttpConnectorThreadProxyT<CYMTlayerFamily>;
typedef CYMHttpChannelClientThreadProxyT<CYMTlayerFamily> CYMHttpChannelClientThreadProxy;
typedef CYMHttpChannelServerThreadProxyT<CYMTlayerFamily> CYMHttpChannelServerThreadProxy;
typedef CYMHttpAcceptorThreadProxyT<CYMTlayerFamily> CYMHttpAcceptorThreadProxy;
typedef CYMHttpConnectorThreadProxyT<CYMTlayerFamily> CYMHttpConnectorThreadProxy;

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

}  // namespace hwire
