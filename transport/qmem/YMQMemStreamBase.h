// A channel of messages over a shared-memory socket stream transport.
#pragma once

#include "moxbase/YMMessageStreamBaseT.h"
#include "qmem/YMQMemCarrier.h"

namespace qmem {

// Sink of a stream transport and connect sink of its own connector; the
// framing, send chain and connect logic are in CYMMessageStreamBaseT.
class CYMQMemStreamBase : public CYMMessageStreamBaseT<CYMQMemCarrierTraits> {
 public:
  CYMQMemStreamBase();
  ~CYMQMemStreamBase() override;

  // IYMQMemAcceptorConnectorSink: the outcome of Connect.
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) override;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMMessageStreamBaseT<qmem::CYMQMemCarrierTraits>;
