#include "qpipe/YMIPCThreadProxy.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<qpipe::CYMIPCCarrierTraits>;
template class CYMAcceptorThreadProxyT<qpipe::CYMIPCCarrierTraits>;
template class CYMConnectorThreadProxyT<qpipe::CYMIPCCarrierTraits>;
