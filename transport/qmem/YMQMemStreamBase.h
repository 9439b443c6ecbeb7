// A channel of messages over a shared-memory socket stream transport.
#pragma once

#include "moxbase/YMMessageStreamBaseT.h"
#include "qmem/YMQMemInterface.h"

namespace qmem {

// The library's types and hooks for the shared message stream base.
struct CYMQMemStreamTraits {
  using Transport = IYMQMemTransport;
  using TransportSink = IYMQMemTransportSink;
  using Connector = IYMQMemConnector;
  using ConnectorSink = IYMQMemAcceptorConnectorSink;
  using ConnectorId = IYMQMemAcceptorConnectorId;
  using Parameter = CYMQMemTransportParameter;
  using Addr = CYMShmAddr;
  static constexpr unsigned long kOptPeerAddr = CYM_QMEM_OPT_PEER_ADDR;
  static constexpr unsigned long kOptLocalAddr = CYM_QMEM_OPT_LOCAL_ADDR;
  static constexpr const char* kName = "CYMQMemStreamBase";
  static int CreateStreamConnector(IYMQMemConnector*& out) {
    return CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, out);
  }
};

// Sink of a stream transport and connect sink of its own connector; the
// framing, send chain and connect logic are in CYMMessageStreamBaseT.
class CYMQMemStreamBase : public CYMMessageStreamBaseT<CYMQMemStreamTraits> {
 public:
  CYMQMemStreamBase();
  ~CYMQMemStreamBase() override;

  // IYMQMemAcceptorConnectorSink: the outcome of Connect.
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) override;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMMessageStreamBaseT<qmem::CYMQMemStreamTraits>;
