/*
 * Passes each connect outcome from this library's sink callback to HandleConnectIndication in the
 * shared message stream base, which is also instantiated here.
 */
#include "qmem/YMQMemStreamBase.h"

namespace qmem {

CYMQMemStreamBase::CYMQMemStreamBase() = default;

CYMQMemStreamBase::~CYMQMemStreamBase() = default;

void CYMQMemStreamBase::OnShmConnectIndication(long result, IYMQMemTransport* transport,
                                              IYMQMemAcceptorConnectorId* origin) {
  HandleConnectIndication(result, transport, origin);
}

}  // namespace qmem

// The shared code is compiled once, here.
template class CYMMessageStreamBaseT<qmem::CYMQMemCarrierTraits>;
