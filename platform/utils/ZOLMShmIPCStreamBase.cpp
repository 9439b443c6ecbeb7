/*
 * Binds the memory stream template to shared memory IPC: the traits make the client connector and
 * read both addresses, and the connect outcome is passed to ConnectIndication.
 */
#include "ZOLMShmIPCStreamBase.h"

#include "ZOLMMemStreamBaseImpl.h"

namespace zolm {
namespace utils {

int CZOLMShmIPCStreamTraits::CreateConnector(CYMAutoPtr<Connector>& connector) {
  // Success with an empty pointer counts as a failure too, and the manager's own error code is not
  // passed on.
  const bool made = qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(connector) == CYM_OK && connector;
  return made ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMShmIPCStreamTraits::ReadAddresses(Transport& transport, Addr& peer, Addr& local) {
  transport.GetShmIPCPeerAddr(peer);
  transport.GetShmIPCLocalAddr(local);
}

template class CZOLMMemStreamBaseT<CZOLMShmIPCStreamTraits>;

CZOLMShmIPCStreamBase::CZOLMShmIPCStreamBase() = default;

CZOLMShmIPCStreamBase::~CZOLMShmIPCStreamBase() = default;

void CZOLMShmIPCStreamBase::OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                                      qmemipc::IYMShmIPCAcceptorConnectorId*) {
  ConnectIndication(result, transport);
}

}  // namespace utils
}  // namespace zolm
