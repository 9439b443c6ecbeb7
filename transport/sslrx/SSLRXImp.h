// The process's TLS connection interface: the framework's factories with
// TLS acceptors and connectors, and the key, certificate and verification
// settings they take.
#pragma once

#include <mutex>

#include "SSLRXTransport.h"
#include "tlayer/YMConnectionManager.h"

namespace sslrx {

// The create calls without a thread forward to the WithThread ones, and the auto-pointer forms
// forward to these raw-pointer calls. A caller off the network thread receives a proxy, which is
// handed this object along with both threads.
class CYMSSLRXImp : public ISSLConnection {
 public:
  static CYMSSLRXImp* Get();

  int GetNetworkThreadPoolDefaultParam(tlayer::NetworkThreadPoolParam_* param) override;
  int Init(tlayer::NetworkThreadPoolParam_* param = nullptr) override;
  int CreateConnectionClient(unsigned long type, tlayer::IYMConnector*& out) override;
  int CreateConnectionServer(unsigned long type, tlayer::IYMAcceptor*& out) override;
  int CreateConnectionClientWithThread(unsigned long type, tlayer::IYMConnector*& out, CYMThread* thread) override;
  int CreateConnectionServerWithThread(unsigned long type, tlayer::IYMAcceptor*& out, CYMThread* thread) override;
  long GetReactorType() override;
  CYMThread* GetNetworkThread() override;

  int CreateTCPClient(CYMAutoPtr<tlayer::IYMConnector>& out) override;
  int CreateTCPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) override;
  int CreateTCPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) override;
  int CreateTCPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) override;
  int CreateUDPClient(CYMAutoPtr<tlayer::IYMConnector>& out) override;
  int CreateUDPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) override;
  int CreateUDPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) override;
  int CreateUDPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) override;

  int LoadVerifyLocations(const CYMString& location) override;
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) override;
  int PrivateKey(const CYMString& file) override;
  int Certificate(const CYMString& file) override;
  CYMString GetPrivateKey() override;
  CYMString GetCertificate() override;
  CYMString GetRoot() override;
  void CleanupInstance() override;

  // Not part of ISSLConnection: gives the whole set of settings at once, copied under m_mutex.
  CYMSslSettings GetSettings();

 private:
  friend class moxbase::CYMSingletonT<CYMSSLRXImp>;
  // Private, with CYMSingletonT as a friend, so that objects are made through the singleton and
  // not by callers.
  CYMSSLRXImp();
  ~CYMSSLRXImp() override = default;

  // Guards m_Settings, not m_pConnectionManager.
  std::mutex m_mutex;
  // Borrowed from CYMConnectionManager::Instance and not deleted here; null after CleanupInstance,
  // so each use tests it first.
  tlayer::CYMConnectionManager* m_pConnectionManager;
  // Read and written only under m_mutex once the constructor has filled in the default paths.
  CYMSslSettings m_Settings;
};

}  // namespace sslrx
