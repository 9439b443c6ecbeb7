/*
 * Instantiates the shared HTTP channel and proxy templates for the user-space stack and implements
 * the factory that chooses between them. A call on the reactor thread gets the real object from
 * the channel manager; a call on another framework thread with an event queue gets a proxy tied to
 * that thread and the reactor. Either way a successful call returns the object with one reference,
 * which the caller must release.
 */
#include "UXHttpThreadProxy.h"

namespace hwire {
template class CYMChannelHttpServerT<uxhttp::CUXStackFamily>;
template class CYMChannelHttpClientT<uxhttp::CUXStackFamily>;
template class CYMChannelHttpServerAcceptorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpServer>;
template class CYMHttpConnectorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpClient>;
template class CYMHttpChannelClientThreadProxyT<uxhttp::CUXStackFamily>;
template class CYMHttpChannelServerThreadProxyT<uxhttp::CUXStackFamily>;
template class CYMHttpAcceptorThreadProxyT<uxhttp::CUXStackFamily, uxhttp::CUXHttpChannelServerThreadProxy>;
template class CYMHttpConnectorThreadProxyT<uxhttp::CUXStackFamily, uxhttp::CUXHttpChannelClientThreadProxy>;
}  // namespace hwire

namespace uxhttp {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;
using hwire::httpproxy::CurrentThread;

// ------------------------------------------------------------ factory

IUXHttpInterface* IUXHttpInterface::Instance() { return moxbase::CYMSingletonT<CUXHttpInterface>::Instance(); }

// May hold null; both create calls then fail with CYM_ERROR_FAILURE instead of making objects.
CUXHttpInterface::CUXHttpInterface() : m_pReactor(uxstacktp::UXConnectionManager::Instance()->GetReactor()) {}

CYMThread* CUXHttpInterface::UserThread() {
  CYMThread* user = CurrentThread();
  return user && user->GetEventQueue() ? user : nullptr;
}

int CUXHttpInterface::CreateHttpConnector(IUXHttpConnector*& out) {
  out = nullptr;
  CYMThread* user = UserThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(pthread_self()))
    return m_ChannelManager.CreateChannelHttpClient(out);
  // The user thread comes first here, while the acceptor proxy below takes the reactor's thread
  // first; both arguments are threads, so a swap could pass the compiler unnoticed.
  auto* proxy = new (std::nothrow) CUXHttpConnectorThreadProxy(user, m_pReactor->GetThread());
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CUXHttpInterface::CreateHttpAcceptor(IUXChannelServerAcceptor*& out) {
  out = nullptr;
  CYMThread* user = UserThread();
  if (!user || !m_pReactor) return CYM_ERROR_FAILURE;
  if (uxstacktp::UXConnectionManager::Instance()->IsReactorThread(pthread_self()))
    return m_ChannelManager.CreateHttpAcceptor(out);
  auto* proxy = new (std::nothrow) CUXHttpAcceptorThreadProxy(m_pReactor->GetThread(), user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CUXChannelManager::CreateChannelHttpClient(IUXHttpConnector*& out) {
  auto* connector = new (std::nothrow) CUXHttpConnector;
  // Set before the check, so a failed allocation hands the caller null along with the error.
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

int CUXChannelManager::CreateHttpAcceptor(IUXChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CUXChannelHttpServerAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

// ------------------------------------------------------------ client channel proxy

int CUXHttpChannelClientThreadProxy::GetPeerAddr(CYMInetAddr& peer) {
  // The first argument is the answer when there is no real channel to ask; otherwise the lambda's
  // result is returned.
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetPeerAddr(peer); });
}
int CUXHttpChannelClientThreadProxy::GetLocalAddr(CYMInetAddr& local) {
  return WithReal(CYM_ERROR_FAILURE, [&](IUXChannelHttpClient* r) { return r->GetLocalAddr(local); });
}

}  // namespace uxhttp
