// A channel of messages over a fast local IPC stream transport.
#pragma once

#include "moxbase/YMMessageStreamBaseT.h"
#include "qpipe/YMIPCCarrier.h"

namespace qpipe {

// Sink of a stream transport and connect sink of its own connector; the
// framing, send chain and connect logic are in CYMMessageStreamBaseT.
class CYMIPCStreamBase : public CYMMessageStreamBaseT<CYMIPCCarrierTraits> {
 public:
  CYMIPCStreamBase();
  ~CYMIPCStreamBase() override;

  // IYMIPCAcceptorConnectorSink: the outcome of Connect.
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId* origin) override;
};

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMMessageStreamBaseT<qpipe::CYMIPCCarrierTraits>;
