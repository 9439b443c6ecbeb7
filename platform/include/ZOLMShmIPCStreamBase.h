// Framed session over the shared-memory IPC transport (qmemipc): the
// shared-memory session of ZOLMMemStreamBaseT.h over this carrier.
#pragma once

#include "ZOLMMemStreamBaseT.h"
#include "qmemipc/qmemipc.h"

namespace zolm {
namespace utils {

// The carrier's types and hooks for CZOLMMemStreamBaseT.
struct CZOLMShmIPCStreamTraits {
  using Transport = qmemipc::IYMShmIPCTransport;
  using TransportSink = qmemipc::IYMShmIPCTransportSink;
  using Connector = qmemipc::IYMShmIPCConnector;
  using ConnectorSink = qmemipc::IYMShmIPCAcceptorConnectorSink;
  using Parameter = qmemipc::CYMShmIPCTransportParameter;
  using Addr = qmemipc::CYMShmIPCAddr;
  static constexpr const char* kName = "CZOLMShmIPCStreamBase";
  static int CreateConnector(CYMAutoPtr<Connector>& connector);
  static void ReadAddresses(Transport& transport, Addr& peer, Addr& local);
};

extern template class CZOLMMemStreamBaseT<CZOLMShmIPCStreamTraits>;

class CZOLMShmIPCStreamBase : public CZOLMMemStreamBaseT<CZOLMShmIPCStreamTraits> {
 public:
  CZOLMShmIPCStreamBase();
  ~CZOLMShmIPCStreamBase() override;

  // qmemipc::IYMShmIPCAcceptorConnectorSink: the outcome of Connect.
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId* origin) override;
};

}  // namespace utils
}  // namespace zolm
