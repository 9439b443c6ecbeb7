// A channel of messages over a fast local IPC stream transport.
#pragma once

#include "moxbase/YMMessageStreamBaseT.h"
#include "qpipe/YMIPCInterface.h"

namespace qpipe {

// The library's types and hooks for the shared message stream base.
struct CYMIPCStreamTraits {
  using Transport = IYMIPCTransport;
  using TransportSink = IYMIPCTransportSink;
  using Connector = IYMIPCConnector;
  using ConnectorSink = IYMIPCAcceptorConnectorSink;
  using ConnectorId = IYMIPCAcceptorConnectorId;
  using Parameter = CYMIPCTransportParameter;
  using Addr = CYMIPCAddr;
  static constexpr unsigned long kOptPeerAddr = CYM_IPC_OPT_PEER_ADDR;
  static constexpr unsigned long kOptLocalAddr = CYM_IPC_OPT_LOCAL_ADDR;
  static constexpr const char* kName = "CYMIPCStreamBase";
  static int CreateStreamConnector(IYMIPCConnector*& out) {
    return CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, out);
  }
};

// Sink of a stream transport and connect sink of its own connector; the
// framing, send chain and connect logic are in CYMMessageStreamBaseT.
class CYMIPCStreamBase : public CYMMessageStreamBaseT<CYMIPCStreamTraits> {
 public:
  CYMIPCStreamBase();
  ~CYMIPCStreamBase() override;

  // IYMIPCAcceptorConnectorSink: the outcome of Connect.
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId* origin) override;
};

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMMessageStreamBaseT<qpipe::CYMIPCStreamTraits>;
