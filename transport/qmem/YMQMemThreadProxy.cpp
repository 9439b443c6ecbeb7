#include "qmem/YMQMemThreadProxy.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<qmem::CYMQMemProxyTraits>;
template class CYMAcceptorThreadProxyT<qmem::CYMQMemProxyTraits>;
template class CYMConnectorThreadProxyT<qmem::CYMQMemProxyTraits>;
