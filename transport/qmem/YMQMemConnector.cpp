/*
 * Allocates the inner connectors for the traits' two factory hooks, here where both connector
 * classes are complete, and instantiates the shared wrapper.
 */
#include "qmem/YMQMemConnector.h"

#include <new>

namespace qmem {

// Null means that memory ran out, so the caller must test the result before using it.
IYMQMemConnectorInternal* CYMQMemCarrierTraits::NewStream(IYMReactor* reactor,
                                                                   CYMQMemConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMQMemConnectorStream(reactor, wrapper);
}

IYMQMemConnectorInternal* CYMQMemCarrierTraits::NewDatagram(IYMReactor* reactor,
                                                                     CYMQMemConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMQMemConnectorPacket(reactor, wrapper);
}

}  // namespace qmem

// The shared wrapper code is compiled once, here.
template class CYMConnectorWrapperT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemConnectorWrapper>;
