#include "MoxHttps.h"
#include "hwire/YMHttpResolve.h"

#include <openssl/x509.h>

#include <new>
#include <thread>

#include "moxbase/YMFunctionEvent.h"

namespace hwire {
template class CYMChannelHttpServerT<moxhttps::CYMHttpsFamily>;
template class CYMChannelHttpClientT<moxhttps::CYMHttpsFamily>;
template class CYMHttpChannelClientThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpChannelServerThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpAcceptorThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpConnectorThreadProxyT<moxhttps::CYMHttpsFamily>;
}  // namespace hwire

namespace moxhttps {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;

namespace {

constexpr int kCarrierTcp = 1;

CMoxHttpsImp* Factory() { return static_cast<CMoxHttpsImp*>(IMoxHttps::Instance()); }

}  // namespace

// ------------------------------------------------------------ TLS as a transport

CYMSSLLowerTransport::~CYMSSLLowerTransport() {
  if (m_pSession) m_pSession->Disconnect(0);
}

int CYMSSLLowerTransport::OpenWithSink(tlayer::IYMTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pSession) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  if (m_bOpened) return CYM_OK;
  const int rv = m_pSession->OpenWithSink(this);
  m_bOpened = rv == CYM_OK;
  if (!m_bOpened) m_pSink = nullptr;
  return rv;
}

int CYMSSLLowerTransport::SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  if (!m_pSession) return CYM_ERROR_NOT_INITIALIZED;
  return m_pSession->SendSSLData(data, parameter);
}

int CYMSSLLowerTransport::SetOption(unsigned long option, void* value) {
  return m_pSession ? m_pSession->SetOption(option, value) : CYM_ERROR_NOT_INITIALIZED;
}

int CYMSSLLowerTransport::GetOption(unsigned long option, void* value) {
  return m_pSession ? m_pSession->GetOption(option, value) : CYM_ERROR_NOT_INITIALIZED;
}

int CYMSSLLowerTransport::Disconnect(long reason) {
  m_pSink = nullptr;
  CYMAutoPtr<sslkit::IYMSSLTransport> session(std::move(m_pSession));
  return session ? session->Disconnect(reason) : CYM_OK;
}

void CYMSSLLowerTransport::OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) {
  CYMAutoPtr<CYMSSLLowerTransport> hold(this);
  if (m_pSink) m_pSink->OnReceive(data, this, nullptr);
}

void CYMSSLLowerTransport::OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) {
  CYMAutoPtr<CYMSSLLowerTransport> hold(this);
  m_pSession.Reset();
  tlayer::IYMTransportSink* sink = m_pSink;
  m_pSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

void CYMSSLLowerTransport::OnSSLDataSend(sslkit::IYMSSLTransport*) {
  CYMAutoPtr<CYMSSLLowerTransport> hold(this);
  if (m_pSink) m_pSink->OnSend(this, nullptr);
}

// ------------------------------------------------------------ acceptor

int CYMChannelServerHttpsAcceptor::StartListen(hwire::IYMChannelServerSink* sink, const CYMInetAddr& address) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  StopListen(0);
  m_pSink = sink;
  int rv = sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_pAcceptor);
  if (rv != CYM_OK || !m_pAcceptor) {
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  m_pAcceptor->Certificate(m_Certificate);
  m_pAcceptor->PrivateKey(m_PrivateKey);
  // Clients are not asked for certificates.
  rv = m_pAcceptor->StartListen(this, address, kCarrierTcp, nullptr);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CYMChannelServerHttpsAcceptor::StartListen, failed on " << address.ToString() << " rv=" << rv
                                                                          << " this=" << this);
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CYMChannelServerHttpsAcceptor::StopListen(long reason) {
  m_pSink = nullptr;
  CYMAutoPtr<sslkit::IYMSSLAcceptor> acceptor(std::move(m_pAcceptor));
  return acceptor ? acceptor->StopListen(reason) : CYM_OK;
}

void CYMChannelServerHttpsAcceptor::OnSSLConnected(long, sslkit::IYMSSLTransport* transport) {
  if (!transport) return;  // a handshake that failed: nothing to serve
  CYMAutoPtr<CYMChannelServerHttpsAcceptor> keepSelf(this);  // the sink may release the acceptor
  CYMAutoPtr<CYMSSLLowerTransport> lower(new (std::nothrow) CYMSSLLowerTransport(transport));
  if (!lower) return;
  CYMAutoPtr<CYMChannelHttpsServer> channel(new (std::nothrow) CYMChannelHttpsServer(lower.Get(), m_limits));
  if (!channel) return;
  if (m_pSink) m_pSink->OnServerCreation(channel.Get());
  // A channel nobody kept is deleted here, which closes its connection.
}

// ------------------------------------------------------------ connector

CYMHttpsConnector::~CYMHttpsConnector() { Cancel(); }

int CYMHttpsConnector::CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url) {
  return Factory()->CreateUrl(out, url);
}

int CYMHttpsConnector::AsyncOpen(const CYMString& url, hwire::IYMChannelSink* sink, CYMTimeValue* timeout) {
  Cancel();
  m_pUrl.Reset();
  hwire::CYMHttpUrl* parsed = nullptr;
  if (Factory()->CreateUrl(parsed, url) != CYM_OK) return CYM_ERROR_INVALID_ARG;
  m_pUrl = parsed;
  parsed->ReleaseReference();  // the slot holds it now
  m_pSink = sink;
  m_Timeout = timeout ? *timeout : CYMTimeValue(kDefaultTimeoutSeconds, 0);
  m_Host = parsed->GetHostName();
  const uint16_t port = static_cast<uint16_t>(parsed->GetPort());
  if (CYMInetAddr::IsIpAddress(m_Host.c_str())) return Connect_i(CYMInetAddr(m_Host.c_str(), port));
  // A name is resolved off the network thread, which goes on meanwhile.
  CYMAutoPtr<CYMHttpsConnector> keep(this);
  const unsigned attempt = m_uAttempt;
  return hwire::CYMResolveHostAsync(m_Host, port, [keep, attempt](bool ok, const CYMInetAddr& peer) {
    keep->OnResolved(attempt, ok, peer);
  });
}

void CYMHttpsConnector::OnResolved(unsigned attempt, bool ok, const CYMInetAddr& peer) {
  if (attempt != m_uAttempt) return;  // cancelled or replaced meanwhile
  CYMAutoPtr<CYMHttpsConnector> keep(this);
  if (!ok) {
    CYM_TRACE(0, "CYMHttpsConnector::OnResolved, cannot resolve " << m_Host << " this=" << this);
    Fail(moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  const int rv = Connect_i(peer);
  if (rv != CYM_OK) Fail(rv);
}

int CYMHttpsConnector::Connect_i(const CYMInetAddr& peer) {
  int rv = sslkit::IYMSSLManager::Instance()->CreateSSLConnector(m_pConnector);
  if (rv != CYM_OK) return rv;
  if (!m_pConnector) return CYM_ERROR_FAILURE;
  if (!m_Certificate.empty()) m_pConnector->Certificate(m_Certificate);
  if (!m_PrivateKey.empty()) m_pConnector->PrivateKey(m_PrivateKey);
  // The server is verified: against the configured anchors, else the
  // system's store; by its name from the URL (or its address).
  const CYMString anchors = Factory()->GetCAFile();
  m_pConnector->LoadVerifyLocations(anchors.empty() ? CYMString(X509_get_default_cert_dir()) : anchors);
  if (!CYMInetAddr::IsIpAddress(m_Host.c_str())) m_pConnector->SetServerName(m_Host);
  rv = m_pConnector->StartConnect(this, peer, kCarrierTcp, &m_Timeout, nullptr);
  if (rv != CYM_OK) m_pConnector.Reset();
  return rv;
}

void CYMHttpsConnector::Fail(long result) {
  m_pConnector.Reset();
  if (m_pSink) m_pSink->OnConnect(result, nullptr);
}

void CYMHttpsConnector::OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) {
  CYMAutoPtr<CYMHttpsConnector> keep(this);  // the sink may release the connector
  m_pConnector.Reset();
  hwire::IYMChannelSink* sink = m_pSink;
  if (result != CYM_OK || !transport) {
    CYM_TRACE(1, "CYMHttpsConnector::OnSSLConnected, connect failed result=" << result << " this=" << this);
    if (sink) sink->OnConnect(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr);
    return;
  }
  CYMAutoPtr<CYMSSLLowerTransport> lower(new (std::nothrow) CYMSSLLowerTransport(transport));
  CYMAutoPtr<CYMChannelHttpsClient> channel(lower ? new (std::nothrow) CYMChannelHttpsClient(lower.Get(), m_pUrl.Get(), nullptr)
                                                  : nullptr);
  if (!channel) {
    if (sink) sink->OnConnect(CYM_ERROR_OUT_OF_MEMORY, nullptr);
    return;
  }
  if (!m_user.empty()) channel->BasicAuthenInfo(m_user, m_password);
  if (sink) sink->OnConnect(CYM_OK, channel.Get());
}

int CYMHttpsConnector::GetUrlPath(CYMString& path) {
  if (!m_pUrl) return CYM_ERROR_NOT_INITIALIZED;
  path = m_pUrl->GetPath();
  return CYM_OK;
}

int CYMHttpsConnector::SetUrlPath(const CYMString& path) {
  if (!m_pUrl) return CYM_ERROR_NOT_INITIALIZED;
  m_pUrl->SetPath2(path);
  return CYM_OK;
}

int CYMHttpsConnector::Cancel() {
  ++m_uAttempt;
  CYMAutoPtr<sslkit::IYMSSLConnector> connector(std::move(m_pConnector));
  if (connector) connector->StopConnect(0);
  return CYM_OK;
}

int CYMHttpsConnector::BasicAuthenInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
  return CYM_OK;
}

int CYMHttpsConnector::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsConnector::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}

// ------------------------------------------------------------ real factory

CMoxHttpsRealFactory* CMoxHttpsRealFactory::Instance() {
  static CMoxHttpsRealFactory factory;
  return &factory;
}

int CMoxHttpsRealFactory::CreateHttpConnector(hwire::IYMHttpConnector*& out) {
  auto* connector = new (std::nothrow) CYMHttpsConnector;
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

int CMoxHttpsRealFactory::CreateHttpAcceptor(hwire::IYMChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CYMChannelServerHttpsAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

// ------------------------------------------------------------ proxies

void CYMHttpsAcceptorThreadProxy::SetCAFile(const CYMString& certificate, const CYMString& privateKey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = certificate;
  m_PrivateKey = privateKey;
}

int CYMHttpsAcceptorThreadProxy::PrivateKey(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsAcceptorThreadProxy::Certificate(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = path;
  return CYM_OK;
}

void CYMHttpsAcceptorThreadProxy::PrepareReal_n(hwire::IYMChannelServerAcceptor* real) {
  std::lock_guard<std::mutex> lock(m_mutex);
  real->PrivateKey(m_PrivateKey);
  real->Certificate(m_Certificate);
}

int CYMHttpsConnectorThreadProxy::PrivateKey(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsConnectorThreadProxy::Certificate(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = path;
  return CYM_OK;
}

void CYMHttpsConnectorThreadProxy::PrepareReal_n(hwire::IYMHttpConnector* real) {
  std::lock_guard<std::mutex> lock(m_mutex);
  real->PrivateKey(m_PrivateKey);
  real->Certificate(m_Certificate);
}

// ------------------------------------------------------------ factory

IMoxHttps* IMoxHttps::Instance() { return moxbase::CYMSingletonT<CMoxHttpsImp>::Instance(); }

CYMThread* CMoxHttpsImp::GetNetworkThread() {
  CYMThread* thread = m_pNetworkThread.load();
  if (!thread) {
    thread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
    if (thread) m_pNetworkThread.store(thread);
  }
  return thread;
}

int CMoxHttpsImp::CreateHttpsConnector(hwire::IYMHttpConnector*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return CMoxHttpsRealFactory::Instance()->CreateHttpConnector(out);
  CYMThread* user = hwire::httpproxy::CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpsConnectorThreadProxy(user, network);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CMoxHttpsImp::CreateHttpsAcceptor(hwire::IYMChannelServerAcceptor*& out, const CYMString& certificate,
                                      const CYMString& privateKey) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) {
    auto* acceptor = new (std::nothrow) CYMChannelServerHttpsAcceptor;
    if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
    acceptor->SetCAFile(certificate, privateKey);
    acceptor->AddReference();
    out = acceptor;
    return CYM_OK;
  }
  CYMThread* user = hwire::httpproxy::CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpsAcceptorThreadProxy(network, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->SetCAFile(certificate, privateKey);
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CMoxHttpsImp::SetCAFile(const CYMString& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_CAFile = file;
  return CYM_OK;
}

CYMString CMoxHttpsImp::GetCAFile() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_CAFile;
}

int CMoxHttpsImp::CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url) {
  out = nullptr;
  auto* parsed = new (std::nothrow) hwire::CYMHttpUrl;
  if (!parsed) return CYM_ERROR_OUT_OF_MEMORY;
  if (!parsed->Init(url)) {
    delete parsed;
    return CYM_ERROR_FAILURE;
  }
  parsed->AddReference();
  out = parsed;
  return CYM_OK;
}

}  // namespace moxhttps
