// Framed session over the shared-memory socket stream transport (qmem):
// the shared-memory session of ZOLMMemStreamBaseT.h over this carrier.
#pragma once

#include "ZOLMMemStreamBaseT.h"
#include "qmem/qmem.h"

namespace zolm {
namespace utils {

// The carrier's types and hooks for CZOLMMemStreamBaseT.
struct CZOLMQMemStreamTraits {
  using Transport = qmem::IYMQMemTransport;
  using TransportSink = qmem::IYMQMemTransportSink;
  using Connector = qmem::IYMQMemConnector;
  using ConnectorSink = qmem::IYMQMemAcceptorConnectorSink;
  using Parameter = qmem::CYMQMemTransportParameter;
  using Addr = CYMShmAddr;
  static constexpr const char* kName = "CZOLMQMemStreamBase";
  // A stream connector.
  static int CreateConnector(CYMAutoPtr<Connector>& connector);
  static void ReadAddresses(Transport& transport, Addr& peer, Addr& local);
};

extern template class CZOLMMemStreamBaseT<CZOLMQMemStreamTraits>;

class CZOLMQMemStreamBase : public CZOLMMemStreamBaseT<CZOLMQMemStreamTraits> {
 public:
  CZOLMQMemStreamBase();
  ~CZOLMQMemStreamBase() override;

  // qmem::IYMQMemAcceptorConnectorSink: the outcome of Connect.
  void OnShmConnectIndication(long result, qmem::IYMQMemTransport* transport,
                              qmem::IYMQMemAcceptorConnectorId* origin) override;
};

}  // namespace utils
}  // namespace zolm
