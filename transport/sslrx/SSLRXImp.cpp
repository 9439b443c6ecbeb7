/*
 * Hands out TLS connectors and acceptors for TCP and UDP, and keeps the process's key, certificate
 * and verification settings in one singleton. Every creation call ends in one of the two
 * WithThread methods, which build the real object when the caller is already on the network thread
 * and a thread proxy otherwise. The forms without a thread use the connection manager's network
 * thread, so they fail once CleanupInstance has dropped the manager. The settings sit behind a
 * mutex and are read as copies, so setters and readers may run on different threads.
 */
#include "SSLRXImp.h"

#include <new>

#include "tlayer/YMThreadProxy.h"

namespace sslrx {

using namespace moxbase;

namespace {

CYMString PrivateFolder() { return GetBinHomePath() + "/system/privatefile"; }

}  // namespace

ISSLConnection* ISSLConnection::Instance() { return CYMSSLRXImp::Get(); }

CYMSSLRXImp* CYMSSLRXImp::Get() { return CYMSingletonT<CYMSSLRXImp>::Instance(); }

CYMSSLRXImp::CYMSSLRXImp() : m_pConnectionManager(tlayer::CYMConnectionManager::Instance()) {
  m_Settings.m_root = PrivateFolder() + "/";
  m_Settings.m_key = PrivateFolder() + "/serverkey.pem";
  m_Settings.m_certificate = PrivateFolder() + "/servercert.pem";
}

int CYMSSLRXImp::GetNetworkThreadPoolDefaultParam(tlayer::NetworkThreadPoolParam_* param) {
  return m_pConnectionManager ? m_pConnectionManager->GetNetworkThreadPoolDefaultParam(param) : CYM_ERROR_FAILURE;
}

int CYMSSLRXImp::Init(tlayer::NetworkThreadPoolParam_* param) {
  return m_pConnectionManager ? m_pConnectionManager->Init(param) : CYM_ERROR_FAILURE;
}

long CYMSSLRXImp::GetReactorType() { return m_pConnectionManager ? m_pConnectionManager->GetReactorType() : 0; }

CYMThread* CYMSSLRXImp::GetNetworkThread() {
  return m_pConnectionManager ? m_pConnectionManager->GetNetworkThread() : nullptr;
}

// GetNetworkThread gives null without a manager, which the WithThread form turns into
// CYM_ERROR_FAILURE with out set to null.
int CYMSSLRXImp::CreateConnectionClient(unsigned long type, tlayer::IYMConnector*& out) {
  return CreateConnectionClientWithThread(type, out, GetNetworkThread());
}

int CYMSSLRXImp::CreateConnectionServer(unsigned long type, tlayer::IYMAcceptor*& out) {
  return CreateConnectionServerWithThread(type, out, GetNetworkThread());
}

// On success the caller owns one reference, added here; on failure out stays null. A type other
// than TCP or UDP gives CYM_ERROR_INVALID_ARG, but the thread is checked first, so a null thread
// with a bad type gives CYM_ERROR_FAILURE.
int CYMSSLRXImp::CreateConnectionClientWithThread(unsigned long type, tlayer::IYMConnector*& out,
                                                  CYMThread* thread) {
  out = nullptr;
  if (!thread || !thread->GetReactor()) return CYM_ERROR_FAILURE;
  if (type != tlayer::CYM_CONNECTION_TCP && type != tlayer::CYM_CONNECTION_UDP) return CYM_ERROR_INVALID_ARG;
  tlayer::IYMConnector* made = nullptr;
  if (thread->IsCurrentThread()) {
    if (type == tlayer::CYM_CONNECTION_TCP)
      made = new (std::nothrow) CYMConnectorOpenSslTcp(thread->GetReactor());
    else
      made = new (std::nothrow) CYMConnectorOpenSslUdp(thread->GetReactor());
    if (!made) return CYM_ERROR_FAILURE;
  } else {
    // A proxy joins two threads, so the calling one must be known to the thread manager and have
    // an event queue; otherwise it cannot create connections from outside the network thread.
    CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
    if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
    made = new (std::nothrow) tlayer::CYMConnectorThreadProxy(this, type, thread, user);
    if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  }
  made->AddReference();
  out = made;
  return CYM_OK;
}

// Same steps and error codes as for the connector; keep the two methods in line when changing
// either.
int CYMSSLRXImp::CreateConnectionServerWithThread(unsigned long type, tlayer::IYMAcceptor*& out,
                                                  CYMThread* thread) {
  out = nullptr;
  if (!thread || !thread->GetReactor()) return CYM_ERROR_FAILURE;
  if (type != tlayer::CYM_CONNECTION_TCP && type != tlayer::CYM_CONNECTION_UDP) return CYM_ERROR_INVALID_ARG;
  tlayer::IYMAcceptor* made = nullptr;
  if (thread->IsCurrentThread()) {
    if (type == tlayer::CYM_CONNECTION_TCP)
      made = new (std::nothrow) CYMAcceptorOpenSslTcp(thread->GetReactor());
    else
      made = new (std::nothrow) CYMAcceptorOpenSslUdp(thread->GetReactor());
    if (!made) return CYM_ERROR_FAILURE;
  } else {
    CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
    if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
    made = new (std::nothrow) tlayer::CYMAcceptorThreadProxy(this, type, thread, user);
    if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  }
  made->AddReference();
  out = made;
  return CYM_OK;
}

// Reset drops whatever out held before ParaOut exposes the raw pointer, because the creation call
// starts by writing null through it. The other auto-pointer forms below work the same way.
int CYMSSLRXImp::CreateTCPClient(CYMAutoPtr<tlayer::IYMConnector>& out) {
  out.Reset();
  return CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, out.ParaOut());
}
int CYMSSLRXImp::CreateTCPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) {
  out.Reset();
  return CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, out.ParaOut());
}
int CYMSSLRXImp::CreateTCPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) {
  out.Reset();
  return CreateConnectionClientWithThread(tlayer::CYM_CONNECTION_TCP, out.ParaOut(), thread);
}
int CYMSSLRXImp::CreateTCPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) {
  out.Reset();
  return CreateConnectionServerWithThread(tlayer::CYM_CONNECTION_TCP, out.ParaOut(), thread);
}
int CYMSSLRXImp::CreateUDPClient(CYMAutoPtr<tlayer::IYMConnector>& out) {
  out.Reset();
  return CreateConnectionClient(tlayer::CYM_CONNECTION_UDP, out.ParaOut());
}
int CYMSSLRXImp::CreateUDPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) {
  out.Reset();
  return CreateConnectionServer(tlayer::CYM_CONNECTION_UDP, out.ParaOut());
}
int CYMSSLRXImp::CreateUDPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) {
  out.Reset();
  return CreateConnectionClientWithThread(tlayer::CYM_CONNECTION_UDP, out.ParaOut(), thread);
}
int CYMSSLRXImp::CreateUDPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) {
  out.Reset();
  return CreateConnectionServerWithThread(tlayer::CYM_CONNECTION_UDP, out.ParaOut(), thread);
}

// Turns on m_bVerify but leaves m_bVerifyMode, and the depth and flags that go with it, to
// SetVerifyPeer.
int CYMSSLRXImp::LoadVerifyLocations(const CYMString& location) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Settings.m_root = location.empty() ? PrivateFolder() : location;
  m_Settings.m_bVerify = true;
  return CYM_OK;
}

// Sets both verification flags, so this call turns verification on even if no location was ever
// given; the root then stays the default folder.
int CYMSSLRXImp::SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Settings.m_bVerifyMode = true;
  m_Settings.m_bVerify = true;
  m_Settings.m_iFailIfNoCert = failIfNoPeerCert;
  m_Settings.m_iClientOnce = clientOnce;
  m_Settings.m_iDepth = depth;
  return CYM_OK;
}

// The path is stored as given and no file is opened here, so a wrong path still returns CYM_OK.
int CYMSSLRXImp::PrivateKey(const CYMString& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Settings.m_key = file.empty() ? CYMString(PrivateFolder() + "/serverkey.pem") : file;
  return CYM_OK;
}

int CYMSSLRXImp::Certificate(const CYMString& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Settings.m_certificate = file.empty() ? CYMString(PrivateFolder() + "/servercert.pem") : file;
  return CYM_OK;
}

CYMString CYMSSLRXImp::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_Settings.m_key;
}

CYMString CYMSSLRXImp::GetCertificate() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_Settings.m_certificate;
}

CYMString CYMSSLRXImp::GetRoot() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_Settings.m_root;
}

// One copy under one lock, so the key, certificate and verification fields belong together;
// calling the separate getters in turn could straddle a setter's change.
CYMSslSettings CYMSSLRXImp::GetSettings() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_Settings;
}

// Only forgets the pointer. The WithThread creation calls go on working, since they do not use the
// manager.
void CYMSSLRXImp::CleanupInstance() { m_pConnectionManager = nullptr; }

}  // namespace sslrx
