// The real TLS acceptor and connector on the stack's reactor thread, and
// the manager that hands them (or their thread proxies) out. Each session
// waits in a pending table, keyed by (peer, local) address, while its
// handshake runs.
#pragma once

#include "UXSSLTransport.h"
#include "tlayer/YMIPSessionManager.h"

namespace uxssl {

// What the setters of an acceptor or connector store for the next start.
struct CUXSSLSettings {
  void* m_pGivenContext = nullptr;
  CYMString m_VerifyFolder;
  bool m_bVerifySet = false;
  int m_iFailIfNoPeerCert = 0, m_iClientOnce = 1, m_iDepth = 0;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

// An acceptor or connector interface (`Interface`) whose setters store the
// settings for the next start; the real objects and their thread proxies
// alike.
template <class Interface>
class CUXSSLSettingsT : public Interface {
 public:
  int SetSSLContext(void* sslContext) override {
    m_Settings.m_pGivenContext = sslContext;
    return CYM_OK;
  }
  int LoadVerifyLocations(const CYMString& folder) override {
    m_Settings.m_VerifyFolder = folder;
    return CYM_OK;
  }
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) override {
    m_Settings.m_bVerifySet = true;
    m_Settings.m_iFailIfNoPeerCert = failIfNoPeerCert;
    m_Settings.m_iClientOnce = clientOnce;
    m_Settings.m_iDepth = depth;
    return CYM_OK;
  }
  int PrivateKey(const CYMString& file) override {
    m_Settings.m_PrivateKey = file;
    return CYM_OK;
  }
  int Certificate(const CYMString& file) override {
    m_Settings.m_Certificate = file;
    return CYM_OK;
  }
  CUXSSLSettings& Settings() { return m_Settings; }

 protected:
  CUXSSLSettings m_Settings;
};

class CUXSSLAcceptor : public CUXSSLSettingsT<IUXSSLAcceptor>,
                       public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                       public uxstacktp::UXAcceptorConnectorSink {
 public:
  CUXSSLAcceptor() = default;
  ~CUXSSLAcceptor() override;

  int StartListen(IUXSSLConnectionSink* sink, const CYMInetAddr& address, unsigned long type,
                  CYMTimeValue* handshakeTimeout = nullptr) override;
  int StopListen(long reason) override;

  void OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                           uxstacktp::UXAcceptorConnectorId* id) override;
  virtual int IsConnector() { return 0; }
  void RaiseConnectEvent(long result, CUXSSLTransport* session);
  size_t GetPendingCount() { return m_Pending.GetCount(); }

 private:
  std::shared_ptr<CUXSSLContext> m_pContext;
  IUXSSLConnectionSink* m_pSink = nullptr;
  CYMAutoPtr<uxstacktp::UXAcceptor> m_pLower;
  CYMTimeValue m_HandshakeTimeout{UXSSL_DEFAULT_HANDSHAKE_TIMEOUT_SEC, 0};
  CYMInetAddr m_ListenAddr;
  tlayer::CYMIPSessionManagerT<CUXSSLTransport> m_Pending;
};

class CUXSSLConnector : public CUXSSLSettingsT<IUXSSLConnector>,
                        public uxstacktp::UXAcceptorConnectorSink,
                        public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                        public moxbase::CYMTimerWrapperIDSink {
 public:
  CUXSSLConnector() = default;
  ~CUXSSLConnector() override;

  int StartConnect(IUXSSLConnectionSink* sink, const CYMInetAddr& peer, unsigned long type,
                   CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) override;
  int StopConnect(long reason) override;

  void OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                           uxstacktp::UXAcceptorConnectorId* id) override;
  // A start whose outcome was posted (the stack connector refused at once).
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;
  virtual int IsConnector() { return 1; }
  void RaiseConnectEvent(long result, CUXSSLTransport* session);
  size_t GetPendingCount() { return m_Pending.GetCount(); }

 private:
  void Report(long result);

  std::shared_ptr<CUXSSLContext> m_pContext;
  IUXSSLConnectionSink* m_pSink = nullptr;
  CYMAutoPtr<uxstacktp::UXConnector> m_pLower;
  CYMTimeValue m_HandshakeTimeout{UXSSL_DEFAULT_HANDSHAKE_TIMEOUT_SEC, 0};
  moxbase::CYMTimerWrapperID m_ConnectTimer;
  long m_lPostedResult = 0;
  tlayer::CYMIPSessionManagerT<CUXSSLTransport> m_Pending;
};

class CUXSSLManager : public IUXSSLInterface {
 public:
  int CreateSSLConnector(CYMAutoPtr<IUXSSLConnector>& out) override;
  int CreateSSLAcceptor(CYMAutoPtr<IUXSSLAcceptor>& out) override;
  uxstacktp::UXReactor* GetReactor() const { return m_pReactor; }

 private:
  friend class moxbase::CYMSingletonT<CUXSSLManager>;
  CUXSSLManager();
  ~CUXSSLManager() override = default;

  uxstacktp::UXReactor* m_pReactor = nullptr;
};

}  // namespace uxssl
