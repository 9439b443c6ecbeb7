/*
 * Gives the shared message stream template its IPC-named connect callback: an indication, success
 * or failure, goes on unchanged to the base's HandleConnectIndication.
 */
#include "qpipe/YMIPCStreamBase.h"

namespace qpipe {

CYMIPCStreamBase::CYMIPCStreamBase() = default;

CYMIPCStreamBase::~CYMIPCStreamBase() = default;

void CYMIPCStreamBase::OnIPCConnectIndication(long result, IYMIPCTransport* transport,
                                              IYMIPCAcceptorConnectorId* origin) {
  HandleConnectIndication(result, transport, origin);
}

}  // namespace qpipe

// The shared code is compiled once, here.
template class CYMMessageStreamBaseT<qpipe::CYMIPCCarrierTraits>;
