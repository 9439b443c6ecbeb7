/*
 * Creates the inner connectors that the shared wrapper template asks for through the carrier
 * traits, and holds that template's single instantiation.
 */
#include "qpipe/YMIPCConnector.h"

#include <new>

namespace qpipe {

IYMIPCConnectorInternal* CYMIPCCarrierTraits::NewStream(IYMReactor* reactor,
                                                                 CYMIPCConnectorWrapper* wrapper) {
  // The nothrow form turns an allocation failure into a null result instead of an exception.
  return new (std::nothrow) CYMIPCConnectorTcp(reactor, wrapper);
}

IYMIPCConnectorInternal* CYMIPCCarrierTraits::NewDatagram(IYMReactor* reactor,
                                                                   CYMIPCConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMIPCConnectorUdp(reactor, wrapper);
}

}  // namespace qpipe

// The shared wrapper code is compiled once, here.
template class CYMConnectorWrapperT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCConnectorWrapper>;
