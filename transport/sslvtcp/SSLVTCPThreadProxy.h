// Thread proxies of TLS over virtual TCP: the acceptor, connector and
// session stand-ins a caller off the network thread gets. Only StartListen
// waits for the network thread; everything else is posted, callbacks come
// back on the caller's thread, data crossing threads is duplicated, and a
// session proxy takes every send (its backlog waits on the network thread;
// OnSSLDataSend follows once a backlog that outlasted a retry drained).
//
// The threading is the shared proxy templates' (moxbase/
// YMTransportThreadProxyT.h). They drive objects of one shape (OpenWithSink,
// SendData, StartListen(sink, address), AsycConnect, CancelConnect), so this
// library gives them that shape twice: on the network thread, small
// adapters over the real TLS acceptor, connector and session; on the user
// thread, the proxies present the TLS interfaces and hand the user's sinks
// in through adapters of the same shape. The carrier's own rules are named
// in CSSLVTCPProxyTraits and in the network-side adapters.
#pragma once

#include "SSLVTCPInterface.h"
#include "moxbase/YMTransportInterfaceT.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace sslvtcp {

class CSSLVTCPManager;
class CSSLVTCPTransportThreadProxy;

// The shape the shared proxy templates drive.
namespace proxyshape {

struct Parameter {
  moxbase::QWORD m_qwBytes = 0;
};

class ITransport;

class ITransportSink : public moxbase::IYMTransportSinkT<ITransport, Parameter> {};

// TLS rule: a send answering CYM_ERROR_PARTIAL_DATA took nothing; the whole
// chain goes again.
class ITransport : public moxbase::IYMTransportT<ITransportSink, Parameter> {};

class IOrigin : public virtual IYMReferenceControl {
 public:
  virtual int IsConnector() = 0;
};

class IConnectorSink : public moxbase::IYMAcceptorConnectorSinkT<ITransport, IOrigin> {};

class IAcceptor : public moxbase::IYMAddrAcceptorT<IOrigin, IConnectorSink, CYMInetAddr> {};

class IConnector : public moxbase::IYMAddrConnectorT<IOrigin, IConnectorSink, CYMInetAddr> {};

}  // namespace proxyshape

// What a user set on an endpoint proxy; handed to the real object when its
// start runs on the network thread.
struct CSSLVTCPProxySettings {
  CYMString m_VerifyLocations;
  CYMString m_PrivateKey;
  CYMString m_Certificate;
  int m_iFailIfNoPeerCert = 0;
  int m_iClientOnce = 1;
  int m_iDepth = 0;
  bool m_bVerifyPeerSet = false;  // verify values are handed on only when set
  virtual ~CSSLVTCPProxySettings() = default;
};

class ISSLVTCPSettingsSource {
 public:
  virtual const CSSLVTCPProxySettings* GetSettings() = 0;

 protected:
  virtual ~ISSLVTCPSettingsSource() = default;
};

// The sink an endpoint proxy gives its network-side adapter.
template <class Owner>
class CSSLVTCPAcceptorConnectorSinkThreadProxyT
    : public CYMConnectorSinkThreadProxyBaseT<Owner, proxyshape::IConnectorSink>,
      public ISSLVTCPSettingsSource {
 public:
  using CYMConnectorSinkThreadProxyBaseT<Owner, proxyshape::IConnectorSink>::CYMConnectorSinkThreadProxyBaseT;
  void OnConnectIndication(long result, proxyshape::ITransport* transport, proxyshape::IOrigin*) override {
    this->Forward(result, transport);
  }
  const CSSLVTCPProxySettings* GetSettings() override {
    return dynamic_cast<const CSSLVTCPProxySettings*>(this->GetOwner());
  }
};

struct CSSLVTCPProxyTraits : CYMProxyCarrierRules {
  using Transport = proxyshape::ITransport;
  using TransportSink = proxyshape::ITransportSink;
  using Acceptor = proxyshape::IAcceptor;
  using Connector = proxyshape::IConnector;
  using ConnectorSink = proxyshape::IConnectorSink;
  using Parameter = proxyshape::Parameter;
  using Addr = CYMInetAddr;
  using TransportProxy = CSSLVTCPTransportThreadProxy;
  template <class Owner>
  using SinkProxy = CSSLVTCPAcceptorConnectorSinkThreadProxyT<Owner>;
  // TLS sessions are streams only.
  static constexpr unsigned long kTypeDatagram = 0;
  static constexpr unsigned long kOptTranType = 107;
  static constexpr unsigned long kOptLocalAddr = 104;
  static constexpr unsigned long kOptPeerAddr = 105;
  static constexpr unsigned long kOptFd = 103;
  // Not an option of any lower transport: answers the network-side adapter.
  static constexpr unsigned long kOptRealTransport = 0x5EC0;
  // The real objects are made by the adapters on the network thread.
  static int CreateServerWithThread(unsigned long type, proxyshape::IAcceptor*& out, moxbase::CYMThread* thread);
  static int CreateClientWithThread(unsigned long type, proxyshape::IConnector*& out, moxbase::CYMThread* thread);
  static void Indicate(proxyshape::IConnectorSink* sink, long result, proxyshape::ITransport* transport,
                       proxyshape::IOrigin* origin) {
    sink->OnConnectIndication(result, transport, origin);
  }
};

}  // namespace sslvtcp

extern template class CYMTransportThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;
extern template class CYMAcceptorThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;
extern template class CYMConnectorThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;

namespace sslvtcp {

// The session proxy. Made on the network thread when a connection is
// reported; its callbacks run on the user thread.
class CSSLVTCPTransportThreadProxy : public CYMTransportThreadProxyT<CSSLVTCPProxyTraits>,
                                     public sslkit::IYMSSLTransport {
  using Base = CYMTransportThreadProxyT<CSSLVTCPProxyTraits>;

 public:
  CSSLVTCPTransportThreadProxy(proxyshape::ITransport* real, moxbase::CYMThread* networkThread,
                               moxbase::CYMThread* userThread, unsigned long type);

  // Data that arrived before is delivered right after this call.
  int OpenWithSink(sslkit::IYMSSLTransportSink* sink) override;
  // Takes the whole chain (CYM_OK) or, after Disconnect, nothing (CYM_OK);
  // CYM_ERROR_FAILURE for empty data.
  int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int Disconnect(long reason) override { return Base::Disconnect(reason); }
  int SetOption(unsigned long code, void* value) override { return Base::SetOption(code, value); }
  int GetOption(unsigned long code, void* value) override { return Base::GetOption(code, value); }
  int GetTransportHandle() const override { return Base::GetTransportHandle(); }
  // The session's OpenSSL object, read from the calling thread.
  void* GetSSL() override;

 private:
  // The user's sink in the shape the template calls.
  class CUserSink : public proxyshape::ITransportSink {
   public:
    explicit CUserSink(CSSLVTCPTransportThreadProxy* owner) : m_pOwner(owner) {}
    void OnReceive(CYMMessageBlock& data, proxyshape::ITransport*, proxyshape::Parameter*) override {
      if (m_pUser) m_pUser->OnSSLDataReceive(data, m_pOwner);
    }
    void OnSend(proxyshape::ITransport*, proxyshape::Parameter*) override {
      if (m_pUser) m_pUser->OnSSLDataSend(m_pOwner);
    }
    void OnDisconnect(long reason, proxyshape::ITransport*) override {
      if (m_pUser) m_pUser->OnSSLDisconnect(reason, m_pOwner);
    }
    sslkit::IYMSSLTransportSink* m_pUser = nullptr;

   private:
    CSSLVTCPTransportThreadProxy* m_pOwner;
  };
  CUserSink m_UserSink{this};
};

// The user's connection sink in the shape the template calls.
class CSSLVTCPUserConnectionSink : public proxyshape::IConnectorSink {
 public:
  void OnConnectIndication(long result, proxyshape::ITransport* transport, proxyshape::IOrigin*) override;
  sslkit::IYMSSLConnectionSink* m_pUser = nullptr;
};

class CSSLVTCPAcceptorThreadProxy : public CYMAcceptorThreadProxyT<CSSLVTCPProxyTraits>,
                                    public IYMSSLVTCPAcceptor,
                                    public CSSLVTCPProxySettings {
  using Base = CYMAcceptorThreadProxyT<CSSLVTCPProxyTraits>;

 public:
  CSSLVTCPAcceptorThreadProxy(CSSLVTCPManager* manager, moxbase::CYMThread* networkThread,
                              moxbase::CYMThread* userThread);
  // Waits for the network thread: CYM_OK; CYM_ERROR_ALREADY_INITIALIZED
  // started; CYM_ERROR_INVALID_ARG null sink; CYM_ERROR_FAILURE key or
  // certificate rejected; else the acceptor's result. The handshake time-out is
  // the default one.
  int StartListen(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& address,
                  CYMTimeValue* handshakeTimeout = nullptr) override;
  int StopListen(long reason) override { return Base::StopListen(reason); }
  // Stored; handed to the real acceptor when listening starts.
  int LoadVerifyLocations(const CYMString& location) override;
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) override;
  int PrivateKey(const CYMString& file) override;
  int Certificate(const CYMString& file) override;
  sslkit::IYMSSLConnectionSink* GetSink() override { return m_ConnSink.m_pUser; }

 private:
  CSSLVTCPUserConnectionSink m_ConnSink;
};

class CSSLVTCPConnectorThreadProxy : public CYMConnectorThreadProxyT<CSSLVTCPProxyTraits>,
                                     public IYMSSLVTCPConnector,
                                     public CSSLVTCPProxySettings {
  using Base = CYMConnectorThreadProxyT<CSSLVTCPProxyTraits>;

 public:
  CSSLVTCPConnectorThreadProxy(CSSLVTCPManager* manager, moxbase::CYMThread* networkThread,
                               moxbase::CYMThread* userThread);
  // Posted: CYM_OK, or CYM_ERROR_FAILURE for a null sink. Every outcome, a
  // failure to start on the network thread included, reaches the sink once.
  int StartConnect(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& peer,
                   CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) override;
  int StopConnect(long reason) override;
  int LoadVerifyLocations(const CYMString& location) override;
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) override;
  int PrivateKey(const CYMString& file) override;
  int Certificate(const CYMString& file) override;
  sslkit::IYMSSLConnectionSink* GetSink() override { return m_ConnSink.m_pUser; }

 private:
  CSSLVTCPUserConnectionSink m_ConnSink;
};

}  // namespace sslvtcp
