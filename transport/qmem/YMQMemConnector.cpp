#include "qmem/YMQMemConnector.h"

#include <new>

namespace qmem {

IYMQMemConnectorInternal* CYMQMemConnectorWrapperTraits::NewStream(IYMReactor* reactor,
                                                                   CYMQMemConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMQMemConnectorStream(reactor, wrapper);
}

IYMQMemConnectorInternal* CYMQMemConnectorWrapperTraits::NewDatagram(IYMReactor* reactor,
                                                                     CYMQMemConnectorWrapper* wrapper) {
  return new (std::nothrow) CYMQMemConnectorPacket(reactor, wrapper);
}

}  // namespace qmem

// The shared wrapper code is compiled once, here.
template class CYMConnectorWrapperT<qmem::CYMQMemConnectorWrapperTraits, qmem::CYMQMemConnectorWrapper>;
