#include "qmemipc/YMShmIPCThreadProxy.h"

// The shared proxy code is compiled once, here.
template class CYMTransportThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
template class CYMAcceptorThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
template class CYMConnectorThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
