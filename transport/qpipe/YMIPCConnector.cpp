#include "qpipe/YMIPCConnector.h"

#include <new>

namespace qpipe {

IYMIPCConnectorInternal* CYMIPCConnectorWrapperTraits::NewStream(IYMReactor* reactor,
                                                                 CYMIPCConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMIPCConnectorTcp(reactor, wrapper);
}

IYMIPCConnectorInternal* CYMIPCConnectorWrapperTraits::NewDatagram(IYMReactor* reactor,
                                                                   CYMIPCConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMIPCConnectorUdp(reactor, wrapper);
}

}  // namespace qpipe

// The shared wrapper code is compiled once, here.
template class CYMConnectorWrapperT<qpipe::CYMIPCConnectorWrapperTraits, qpipe::CYMIPCConnectorWrapper>;
