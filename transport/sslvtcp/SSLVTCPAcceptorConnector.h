// The real TLS acceptor and connector on the network thread and the
// process-wide manager that hands them (or their thread proxies) out. Each
// session waits in a pending table while its handshake runs.
#pragma once

#include "SSLVTCPInterface.h"
#include "SSLVTCPTransport.h"
#include "tlayer/YMIPSessionManager.h"

namespace sslvtcp {

// What the real acceptor and connector share: the lower virtual-TCP
// endpoint, the user's sink, the TLS context and handshake time-out their
// sessions get, and the sessions whose handshake still runs.
template <class Interface, class Lower>
class CSSLVTCPEndpointT : public Interface,
                          public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
                          public vtcp::IYMVirtualTCPAcceptorConnectorSink {
 public:
  int LoadVerifyLocations(const CYMString& location) override;
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) override;
  int PrivateKey(const CYMString& file) override;
  int Certificate(const CYMString& file) override;
  sslkit::IYMSSLConnectionSink* GetSink() override { return m_pSink; }
  size_t GetPendingCount() { return m_Pending.GetCount(); }

 protected:
  explicit CSSLVTCPEndpointT(int mode)
      : m_Context(mode), m_HandshakeTimeout(SSLVTCP_DEFAULT_HANDSHAKE_TIMEOUT_SEC, 0) {}

  CYMAutoPtr<Lower> m_pLower;
  sslkit::IYMSSLConnectionSink* m_pSink = nullptr;
  CSSLVTCPOpenSSLContext m_Context;
  CYMTimeValue m_HandshakeTimeout;
  tlayer::CYMIPSessionManagerT<CSSLVTCPTransport> m_Pending;
};

extern template class CSSLVTCPEndpointT<IYMSSLVTCPAcceptor, vtcp::IYMVirtualTCPAcceptor>;
extern template class CSSLVTCPEndpointT<IYMSSLVTCPConnector, vtcp::IYMVirtualTCPConnector>;

class CSSLVTCPAcceptor : public CSSLVTCPEndpointT<IYMSSLVTCPAcceptor, vtcp::IYMVirtualTCPAcceptor> {
 public:
  CSSLVTCPAcceptor();
  ~CSSLVTCPAcceptor() override;

  int StartListen(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& address,
                  CYMTimeValue* handshakeTimeout = nullptr) override;
  int StopListen(long reason) override;

  void OnVirtualTCPConnectIndication(long result, vtcp::IYMVirtualTCPTransport* transport,
                                     vtcp::IYMVirtualTCPAcceptorConnectorId* id) override;
  virtual int IsConnector() { return 0; }

  // A session's handshake ended (CYM_OK), timed out
  // (CYM_ERROR_ALREADY_INITIALIZED) or failed.
  void RaiseConnectEvent(long result, CSSLVTCPTransport* session);

 private:
  CYMInetAddr m_ListenAddr;
};

class CSSLVTCPConnector : public CSSLVTCPEndpointT<IYMSSLVTCPConnector, vtcp::IYMVirtualTCPConnector> {
 public:
  CSSLVTCPConnector();
  ~CSSLVTCPConnector() override;

  int StartConnect(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& peer,
                   CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) override;
  int StopConnect(long reason) override;

  void OnVirtualTCPConnectIndication(long result, vtcp::IYMVirtualTCPTransport* transport,
                                     vtcp::IYMVirtualTCPAcceptorConnectorId* id) override;
  virtual int IsConnector() { return 1; }

  void RaiseConnectEvent(long result, CSSLVTCPTransport* session);
};

class CSSLVTCPManager : public IYMSSLVTCPManager {
 public:
  int CreateSSLVTCPConnector(CYMAutoPtr<IYMSSLVTCPConnector>& out) override;
  int CreateSSLVTCPAcceptor(CYMAutoPtr<IYMSSLVTCPAcceptor>& out) override;
  // The thread manager's network thread (looked up again while missing).
  moxbase::CYMThread* GetNetworkThread();

 private:
  friend class moxbase::CYMSingletonT<CSSLVTCPManager>;
  CSSLVTCPManager();
  ~CSSLVTCPManager() override = default;
  // CYM_OK and the calling thread when it has an event queue, else
  // CYM_ERROR_FAILURE.
  int CallingUserThread(moxbase::CYMThread*& user);

  std::atomic<moxbase::CYMThread*> m_pNetworkThread{nullptr};
};

}  // namespace sslvtcp
