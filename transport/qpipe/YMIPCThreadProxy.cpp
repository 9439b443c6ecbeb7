#include "qpipe/YMIPCThreadProxy.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<qpipe::CYMIPCProxyTraits>;
template class CYMAcceptorThreadProxyT<qpipe::CYMIPCProxyTraits>;
template class CYMConnectorThreadProxyT<qpipe::CYMIPCProxyTraits>;
