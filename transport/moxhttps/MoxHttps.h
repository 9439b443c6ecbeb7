// The HTTPS channels: the HTTP library's channel code instantiated over TLS
// sessions (sslkit), the listener and the connector that make them, the
// factory and the thread proxies. Every real object lives on the network
// thread.
#pragma once

#include <atomic>
#include <mutex>

#include "MoxHttpsInterface.h"
#include "hwire/YMHttpManager.h"
#include "sslkit/YMSSLInterface.h"

namespace moxhttps {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMThread;
using moxbase::CYMTimeValue;

// A TLS session seen as a transport of the framework, so that the HTTP
// channels run over it unchanged.
class CYMSSLLowerTransport : public tlayer::IYMTransport,
                             public sslkit::IYMSSLTransportSink,
                             public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  explicit CYMSSLLowerTransport(sslkit::IYMSSLTransport* session) : m_pSession(session) {}
  ~CYMSSLLowerTransport() override;

  // The first call opens the session with this object as its sink.
  int OpenWithSink(tlayer::IYMTransportSink* sink) override;
  tlayer::IYMTransportSink* GetSink() override { return m_pSink; }
  // The session's answer: 0, CYM_ERROR_PARTIAL_DATA (OnSend follows),
  // CYM_ERROR_NOT_INITIALIZED, CYM_ERROR_NETWORK_SOCKET_ERROR.
  int SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override { return m_pSession ? m_pSession->GetTransportHandle() : -1; }

  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) override;
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) override;
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override;

 private:
  CYMAutoPtr<sslkit::IYMSSLTransport> m_pSession;
  tlayer::IYMTransportSink* m_pSink = nullptr;
  bool m_bOpened = false;
};

class CMoxHttpsRealFactory;

// The HTTP channels' family with the HTTPS factory for the thread proxies.
struct CYMHttpsFamily : hwire::CYMTlayerFamily {
  typedef CMoxHttpsRealFactory HttpFactory;
};

class CYMChannelHttpsServer : public hwire::CYMChannelHttpServerT<CYMHttpsFamily> {
 public:
  using CYMChannelHttpServerT::CYMChannelHttpServerT;
  // As the HTTP server channel: no plain TCP transport to give.
  tlayer::IYMTransport* GetTcpTransport() override { return nullptr; }
};

class CYMChannelHttpsClient : public hwire::CYMChannelHttpClientT<CYMHttpsFamily> {
 public:
  using CYMChannelHttpClientT::CYMChannelHttpClientT;
  // Stored only: the TLS set-up of a client is the connector's.
  int PrivateKey(const CYMString& path) {
    m_PrivateKey = path;
    return CYM_OK;
  }
  int Certificate(const CYMString& path) {
    m_Certificate = path;
    return CYM_OK;
  }
  int TransferTransport(tlayer::IYMTransport*&) { return CYM_OK; }

 private:
  CYMString m_PrivateKey;
  CYMString m_Certificate;
};

// Listens through a TLS acceptor; each finished handshake becomes a server
// channel offered to the sink.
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

  // CYM_OK listening; CYM_ERROR_INVALID_ARG without a sink; CYM_ERROR_FAILURE
  // for any failure of the TLS layer (key, certificate, address).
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
