/*
 * Holds the instantiations that the header's extern template declarations rely on; without them,
 * code using the proxies would not link. The two factories forward to the shared connection
 * manager and return its result unchanged.
 */
#include "YMThreadProxy.h"

#include "YMConnectionManager.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<tlayer::CYMTransportProxyTraits>;
template class CYMAcceptorThreadProxyBaseT<tlayer::CYMTransportProxyTraits>;
template class CYMConnectorThreadProxyBaseT<tlayer::CYMTransportProxyTraits>;

namespace tlayer {

int CYMTransportProxyTraits::CreateServerWithThread(unsigned long type, IYMAcceptor*& out, CYMThread* thread) {
  return CYMConnectionManager::Instance()->CreateConnectionServerWithThread(type, out, thread);
}

int CYMTransportProxyTraits::CreateClientWithThread(unsigned long type, IYMConnector*& out, CYMThread* thread) {
  return CYMConnectionManager::Instance()->CreateConnectionClientWithThread(type, out, thread);
}

}  // namespace tlayer
