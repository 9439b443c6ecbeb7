/*
 * Gives each caller an HTTP connector or acceptor that fits its thread. On the network thread the
 * channel manager makes the real object; on another framework thread the caller gets a proxy that
 * posts its work to the network thread and its callbacks back. Each object handed out carries one
 * reference, which the caller must release.
 */
#include "YMHttpManager.h"

namespace hwire {

template class CYMHttpConnectorT<CYMTlayerFamily>;

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;

using httpproxy::CurrentThread;

// The header declares these extern, so their code is generated here; a missing line shows up as
// unresolved symbols at link time.
template class CYMHttpChannelClientThreadProxyT<CYMTlayerFamily>;
template class CYMHttpChannelServerThreadProxyT<CYMTlayerFamily>;
template class CYMHttpAcceptorThreadProxyT<CYMTlayerFamily>;
template class CYMHttpConnectorThreadProxyT<CYMTlayerFamily>;

// ------------------------------------------------------------ manager

IYMHttpManager* IYMHttpManager::Instance() { return moxbase::CYMSingletonT<CYMHttpManager>::Instance(); }

CYMHttpManager::CYMHttpManager()
    : m_pNetworkThread(moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK)) {}

CYMThread* CYMHttpManager::GetNetworkThread() {
  // The network thread may start after the manager was first asked for.
  if (!m_pNetworkThread)
    m_pNetworkThread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
  return m_pNetworkThread;
}

int CYMHttpManager::CreateHttpConnector(IYMHttpConnector*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return m_ChannelManager.CreateChannelHttpClient(out);
  CYMThread* user = CurrentThread();
  // The proxy posts outcomes to this thread's queue; without one, Post would destroy the event and
  // the sink would hear nothing.
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpConnectorThreadProxy(user, network);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CYMHttpManager::CreateHttpAcceptor(IYMChannelServerAcceptor*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return m_ChannelManager.CreateHttpAcceptor(out);
  CYMThread* user = CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  // Network thread first here, user thread first for the connector proxy; both have the same type,
  // so the compiler accepts a swap.
  auto* proxy = new (std::nothrow) CYMHttpAcceptorThreadProxy(network, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CYMChannelManager::CreateChannelHttpClient_i(IYMHttpConnector*& out) {
  auto* connector = new (std::nothrow) CYMHttpConnector;
  // Assigned before the check, so a failed allocation leaves the caller with null.
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateHttpAcceptor_i(IYMChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CYMChannelHttpServerAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateChannelHttpClientWithProxy(CYMHttpUrl* url, CYMHttpProxyInfo* proxy,
                                                        IYMChannelHttpClient*& out) {
  auto* channel = new (std::nothrow) CYMChannelHttpClient(nullptr, url, proxy);
  out = channel;
  if (!channel) return CYM_ERROR_OUT_OF_MEMORY;
  channel->AddReference();
  return CYM_OK;
}

int CYMChannelManager::CreateUrl(const CYMString& text, CYMHttpUrl*& out) {
  out = nullptr;
  auto* url = new (std::nothrow) CYMHttpUrl;
  if (!url) return CYM_ERROR_OUT_OF_MEMORY;
  if (!url->Init(text)) {
    // No reference has been taken yet, so a plain delete is right. The same bad text gives
    // CYM_ERROR_INVALID_ARG from the connector's AsyncOpen.
    delete url;
    return CYM_ERROR_FAILURE;
  }
  url->AddReference();
  out = url;
  return CYM_OK;
}

}  // namespace hwire
