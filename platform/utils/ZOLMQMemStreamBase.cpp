/*
 * Fits the common stream template to the queue-memory transport by supplying connector creation,
 * address lookup and the connect callback.
 */
#include "ZOLMQMemStreamBase.h"

#include "ZOLMMemStreamBaseImpl.h"

namespace zolm {
namespace utils {

int CZOLMQMemStreamTraits::CreateConnector(CYMAutoPtr<Connector>& connector) {
  // A success code with a null connector still counts as failure, so callers need not test the
  // pointer.
  const bool made =
      qmem::CYMQMemManager::Instance()->CreateQMemClient(qmem::CYM_QMEM_TYPE_STREAM, connector.ParaOut()) == CYM_OK &&
      connector;
  return made ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMQMemStreamTraits::ReadAddresses(Transport& transport, Addr& peer, Addr& local) {
  transport.GetShmPeerAddr(peer);
  transport.GetShmLocalAddr(local);
}

// Emits the template's member code for these traits in this one place.
template class CZOLMMemStreamBaseT<CZOLMQMemStreamTraits>;

CZOLMQMemStreamBase::CZOLMQMemStreamBase() = default;

CZOLMQMemStreamBase::~CZOLMQMemStreamBase() = default;

void CZOLMQMemStreamBase::OnShmConnectIndication(long result, qmem::IYMQMemTransport* transport,
                                                 qmem::IYMQMemAcceptorConnectorId*) {
  ConnectIndication(result, transport);
}

}  // namespace utils
}  // namespace zolm
