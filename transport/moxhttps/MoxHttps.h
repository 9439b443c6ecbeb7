// The HTTPS channels: the HTTP library's channel code instantiated over TLS
// sessions (sslkit) through their own base, the listener and the connector that make them, the
// factory and the thread proxies. Every real object lives on the network
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "MoxHttpsInterface.h"
#include "auxkit/YMOpenSSLContext.h"
#include "hwire/YMHttpManager.h"
#include "sslkit/YMSSLInterface.h"

namespace moxhttps {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMThread;
using moxbase::CYMTimeValue;

class CYMChannelHttpsBase;
class CMoxHttpsRealFactory;

// The HTTP channels' family over TLS sessions: the channels are the HTTP
// channel templates over CYMChannelHttpsBase, which holds the session.
struct CYMHttpsFamily : hwire::CYMTlayerFamily {
  typedef sslkit::IYMSSLTransport Lower;
  typedef CYMChannelHttpsBase ChannelBase;
  typedef CMoxHttpsRealFactory HttpFactory;
  static int GetTransportHandle(Lower* session) { return session ? session->GetTransportHandle() : -1; }
  // The session's option 106.
  static bool IsTransportAlive(Lower* session) {
    DWORD alive = 0;
    return session && session->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive) == CYM_OK && alive;
  }
};

// What both HTTPS channels share: the TLS session below, the send queue,
// the receive dispatch (HTTP parsing or WebSocket frames) and the options.
// It differs from the HTTP channels' base where the session is concerned:
// a send without a session gives CYM_ERROR_NOT_INITIALIZED and a refused
// one CYM_ERROR_FAILURE with the bytes kept queued; options the channel
// does not handle go to the session (CYM_ERROR_NOT_FOUND without one); and
// a session that ends is only reported to the user, who keeps the channel
// and its session until Disconnect or the last release.
//
// The session is opened when the channel is opened, so what the peer sends
// before waits in the session.
class CYMChannelHttpsBase : public sslkit::IYMSSLTransportSink, public moxbase::IYMTimerHandler {
 public:
  typedef tlayer::IYMTransport Transport;
  typedef tlayer::IYMTransportSink TransportSink;
  typedef tlayer::CYMTransportParameter Parameter;
  // The timer argument that reports the WebSocket open.
  enum : long { kWebSocketOpenTimer = 1 };

  explicit CYMChannelHttpsBase(sslkit::IYMSSLTransport* session);
  ~CYMChannelHttpsBase() override;
  CYMChannelHttpsBase(const CYMChannelHttpsBase&) = delete;
  CYMChannelHttpsBase& operator=(const CYMChannelHttpsBase&) = delete;

  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) override;
  // Tells the user only; the session stays until Disconnect.
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) override;
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override;
  // Argument kWebSocketOpenTimer: OnWebSocketOpenTimeout; others nothing.
  int OnTimeout(const CYMTimeValue& now, void* argument) override;

  // The HTTP channels' disconnect step (close, then tell the user), for
  // the client's proxy step; no TLS event leads here.
  virtual void OnDisconnect(long reason, Transport*);

  const hwire::CYMHttpLimits& GetLimits() const { return m_limits; }
  size_t GetSendQueueLength() const { return m_pSendQueue ? m_pSendQueue->GetChainedLength() : 0; }
  // Monotonic milliseconds of the last bytes the peer sent (of the
  // channel's creation before any).
  int64_t GetLastReceiveMs() const { return m_lastReceiveMs; }

 protected:
  virtual int ParserHttpProtocol_t(CYMMessageBlock& data) = 0;
  virtual bool IsWebSocket() = 0;
  virtual int HandleWebSocketData(CYMMessageBlock& queue) = 0;
  // Disconnects and releases the session and forgets the user's sink; the
  // session's result, CYM_OK without one.
  virtual int Close_t(long reason);
  // The WebSocket sink, if any, hears OnWebSocketOpen.
  virtual void OnWebSocketOpenTimeout() = 0;
  virtual void OnSendQueueDrained_t() {}
  // The session ended: the channel's own timers stop.
  virtual void OnSessionEnded_t() {}

  bool IsOpen() const { return m_pLower.Get() != nullptr && m_pUpperSink != nullptr && !m_bSessionEnded; }
  void DispatchReceive_i(CYMMessageBlock& data);
  int SetContentLength_i(hwire::CYMHttpHeaderArray& head, CYMMessageBlock* body);
  // Queues a copy of the chain (advancing the caller's over all of it) and
  // hands the queue to the session: CYM_OK (what it did not take waits for
  // OnSSLDataSend); CYM_ERROR_NOT_INITIALIZED without a session;
  // CYM_ERROR_FAILURE when the session refused (the bytes stay queued) or,
  // with `bounded`, the queue is already over its limit (nothing taken).
  int SendData_i(CYMMessageBlock& chain, Parameter* parameter, bool bounded = true);
  int SetOption_i(unsigned long option, void* value);
  int GetOption_i(unsigned long option, void* value);

  hwire::CYMHttpRequestHead m_RequestHead;
  hwire::CYMHttpResponseHead m_ResponseHead;
  Transport* m_pChannel = nullptr;  // the channel as its users see it
  TransportSink* m_pUpperSink = nullptr;
  CYMAutoPtr<sslkit::IYMSSLTransport> m_pLower;
  CYMMessageBlock* m_pSendQueue = nullptr;
  CYMMessageBlock* m_pWebSocketQueue = nullptr;
  moxbase::QWORD m_qwOption132 = 1048576;
  DWORD m_dwNoAutoLength = 0;
  DWORD m_bMessageInProgress = 0;
  hwire::CYMHttpLimits m_limits;
  // The thread the channel was made on (its deferred deletion).
  CYMThread* m_pCreatingThread;
  bool m_bSessionEnded = false;
  int64_t m_lastReceiveMs = moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec();
};

class CYMChannelHttpsServer : public hwire::CYMChannelHttpServerT<CYMHttpsFamily> {
 public:
  using CYMChannelHttpServerT::CYMChannelHttpServerT;
  // As the HTTP server channel: no plain TCP transport to give.
  tlayer::IYMTransport* GetTcpTransport() override { return nullptr; }

 protected:
  void OnWebSocketOpenTimeout() override;
  void OnSessionEnded_t() override;
};

class CYMChannelHttpsClient : public hwire::CYMChannelHttpClientT<CYMHttpsFamily> {
 public:
  using CYMChannelHttpClientT::CYMChannelHttpClientT;
  // CYM_ERROR_FAILURE without a session; else the HTTP client's.
  int SendData(CYMMessageBlock& body, tlayer::CYMTransportParameter* parameter = nullptr) override;
  // Option 107 is answered CYM_OK with nothing written.
  int GetOption(unsigned long option, void* value) override;
  // Without a session nothing is sent, the request head is set back and the
  // answer is CYM_OK; else the HTTP client's.
  int ConnectWebSocket(hwire::IYMWebSocketSink* sink) override;
  // Stored only: the TLS set-up of a client is the connector's.
  int PrivateKey(const CYMString& path) override {
    m_PrivateKey = path;
    return CYM_OK;
  }
  int Certificate(const CYMString& path) override {
    m_Certificate = path;
    return CYM_OK;
  }
  // Gives nothing away: the session stays with the channel.
  int TransferTransport(tlayer::IYMTransport*&) { return CYM_OK; }

 protected:
  void OnWebSocketOpenTimeout() override;

 private:
  CYMString m_PrivateKey;
  CYMString m_Certificate;
};

// The TLS 1.2 suites an HTTPS acceptor offers unless told otherwise: AEAD
// with forward secrecy only (TLS 1.3's suites are all of that kind). TLS 1.2
// is the lowest version taken.
extern const char kMoxHttpsDefaultCiphers[];

class CYMChannelServerHttpsAcceptor : public hwire::IYMChannelServerAcceptor,
                                      public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
                                      public sslkit::IYMSSLConnectionSink {
 public:
  ~CYMChannelServerHttpsAcceptor() override { StopListen(0); }

  void SetCAFile(const CYMString& certificate, const CYMString& privateKey) {
    m_Certificate = certificate;
    m_PrivateKey = privateKey;
  }
  void SetLimits(const hwire::CYMHttpLimits& limits) { m_limits = limits; }
  // The OpenSSL cipher list of the TLS 1.2 suites offered; empty keeps
  // kMoxHttpsDefaultCiphers.
  void SetCiphers(const CYMString& ciphers) { m_Ciphers = ciphers.empty() ? CYMString(kMoxHttpsDefaultCiphers) : ciphers; }

  // CYM_OK listening; CYM_ERROR_INVALID_ARG without a sink; CYM_ERROR_FAILURE
  // for any failure of the TLS layer (key, certificate, a cipher list OpenSSL
  // does not take, address).
  int StartListen(hwire::IYMChannelServerSink* sink, const CYMInetAddr& address) override;
  // The TLS acceptor's answer, CYM_OK when there was none.
  int StopListen(long reason) override;
  int PrivateKey(const CYMString& path) override {
    m_PrivateKey = path;
    return CYM_OK;
  }
  int Certificate(const CYMString& path) override {
    m_Certificate = path;
    return CYM_OK;
  }

  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override;

 private:
  hwire::IYMChannelServerSink* m_pSink = nullptr;
  CYMAutoPtr<sslkit::IYMSSLAcceptor> m_pAcceptor;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
  CYMString m_Ciphers = kMoxHttpsDefaultCiphers;
  // The sessions' context: key, certificate, versions and suites.
  std::unique_ptr<auxkit::CYMOpenSSLContext> m_pContext;
  hwire::CYMHttpLimits m_limits;
};

// Opens an https URL: resolves the host off the network thread, connects
// with TLS (verifying the server against the factory's trust anchors, with
// the URL's host as server name), and hands a client channel to the sink.
// Every attempt ends in exactly one OnConnect unless cancelled.
class CYMHttpsConnector : public hwire::IYMHttpConnector,
                          public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                          public sslkit::IYMSSLConnectionSink {
 public:
  enum : long { kDefaultTimeoutSeconds = 60 };

  CYMHttpsConnector() = default;
  ~CYMHttpsConnector() override;

  // CYM_ERROR_INVALID_ARG for a URL that does not parse; else CYM_OK and the
  // outcome reaches the sink.
  int AsyncOpen(const CYMString& url, hwire::IYMChannelSink* sink, CYMTimeValue* timeout) override;
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int Cancel() override;
  int BasicAuthenInfo(const CYMString& user, const CYMString& password) override;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;

  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override;

  DWORD GetRefCount() const { return GetReference(); }
  // The factory's CreateUrl: a parsed URL with one reference, 10001 for a
  // text that does not parse, 10007 without memory.
  int CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url);
  const CYMTimeValue& GetLastTimeout() const { return m_Timeout; }

  // The resolved peer of attempt `attempt` (network thread).
  void OnResolved(unsigned attempt, bool ok, const CYMInetAddr& peer);

 private:
  void Fail(long result);
  int Connect_i(const CYMInetAddr& peer);

  CYMAutoPtr<sslkit::IYMSSLConnector> m_pConnector;
  CYMString m_user;
  CYMString m_password;
  hwire::IYMChannelSink* m_pSink = nullptr;
  CYMAutoPtr<hwire::CYMHttpUrl> m_pUrl;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
  CYMString m_Host;
  CYMTimeValue m_Timeout;
  unsigned m_uAttempt = 0;  // a resolution answering an older attempt is ignored
};

// Makes the real objects on the network thread, for the factory and the
// thread proxies.
class CMoxHttpsRealFactory {
 public:
  static CMoxHttpsRealFactory* Instance();
  int CreateHttpConnector(hwire::IYMHttpConnector*& out);
  int CreateHttpAcceptor(hwire::IYMChannelServerAcceptor*& out);
};

// ------------------------------------------------------------ thread proxies

typedef hwire::CYMHttpChannelServerThreadProxyT<CYMHttpsFamily> CYMHttpsChannelServerThreadProxy;
typedef hwire::CYMHttpChannelClientThreadProxyT<CYMHttpsFamily> CYMHttpsChannelClientThreadProxy;

// The HTTP acceptor proxy that keeps a certificate and key and hands them
// to each real acceptor it makes.
class CYMHttpsAcceptorThreadProxy : public hwire::CYMHttpAcceptorThreadProxyT<CYMHttpsFamily> {
 public:
  using CYMHttpAcceptorThreadProxyT::CYMHttpAcceptorThreadProxyT;
  void SetCAFile(const CYMString& certificate, const CYMString& privateKey);
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;

 protected:
  void PrepareReal_n(hwire::IYMChannelServerAcceptor* real) override;

 private:
  std::mutex m_mutex;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

class CYMHttpsConnectorThreadProxy : public hwire::CYMHttpConnectorThreadProxyT<CYMHttpsFamily> {
 public:
  using CYMHttpConnectorThreadProxyT::CYMHttpConnectorThreadProxyT;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;

 protected:
  void PrepareReal_n(hwire::IYMHttpConnector* real) override;

 private:
  std::mutex m_mutex;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

class CMoxHttpsImp : public IMoxHttps {
 public:
  int CreateHttpsConnector(hwire::IYMHttpConnector*& out) override;
  int CreateHttpsAcceptor(hwire::IYMChannelServerAcceptor*& out, const CYMString& certificate,
                          const CYMString& privateKey) override;
  int SetCAFile(const CYMString& file) override;
  CYMString GetCAFile() override;
  // 0 and a parsed URL with one reference; CYM_ERROR_FAILURE when the text
  // does not parse.
  int CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url);

 private:
  friend class moxbase::CYMSingletonT<CMoxHttpsImp>;
  CMoxHttpsImp() = default;
  ~CMoxHttpsImp() override = default;
  // Looked up until it runs: a factory made before the network thread
  // keeps working once it exists.
  CYMThread* GetNetworkThread();

  std::atomic<CYMThread*> m_pNetworkThread{nullptr};
  std::mutex m_mutex;
  CYMString m_CAFile;
};

}  // namespace moxhttps

namespace hwire {
extern template class CYMChannelHttpServerT<moxhttps::CYMHttpsFamily>;
extern template class CYMChannelHttpClientT<moxhttps::CYMHttpsFamily>;
extern template class CYMHttpChannelClientThreadProxyT<moxhttps::CYMHttpsFamily>;
extern template class CYMHttpChannelServerThreadProxyT<moxhttps::CYMHttpsFamily>;
extern template class CYMHttpAcceptorThreadProxyT<moxhttps::CYMHttpsFamily>;
extern template class CYMHttpConnectorThreadProxyT<moxhttps::CYMHttpsFamily>;
}  // namespace hwire
