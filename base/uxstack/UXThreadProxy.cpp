/*
 * Instantiates the shared proxy template for the stack's types and builds proxies on the reactor
 * thread, each installed as its real transport's sink before a caller sees it.
 */
#include "UXThreadProxy.h"

#include <new>

#include "UXConnectionManager.h"

template class CYMTransportThreadProxyT<uxstacktp::CPSTransportProxyTraits>;

namespace uxstacktp {

CPSTransportThreadProxy* CPSTransportThreadProxy::Open(UXTransport* real, CYMThread* userThread) {
  CYMThread* reactor = UXConnectionManager::Instance()->GetReactorThread();
  if (!real || !userThread || !reactor || !reactor->IsCurrentThread()) return nullptr;
  auto* proxy = new (std::nothrow) CPSTransportThreadProxy(real, reactor, userThread);
  if (!proxy) return nullptr;
  CYMAutoPtr<CPSTransportThreadProxy> hold(proxy);
  if (real->OpenWithSink(proxy) != moxbase::CYM_OK) return nullptr;
  // The reference in `hold` ends on return, so this one passes to the caller, who must release it.
  proxy->AddReference();
  return proxy;
}

}  // namespace uxstacktp
