#include "qmem/YMQMemThreadProxy.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<qmem::CYMQMemCarrierTraits>;
template class CYMAcceptorThreadProxyT<qmem::CYMQMemCarrierTraits>;
template class CYMConnectorThreadProxyT<qmem::CYMQMemCarrierTraits>;
