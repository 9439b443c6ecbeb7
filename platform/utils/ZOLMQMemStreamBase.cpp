#include "ZOLMQMemStreamBase.h"

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

using detail::SessionOps;

CZOLMQMemStreamBase::CZOLMQMemStreamBase() = default;

CZOLMQMemStreamBase::~CZOLMQMemStreamBase() { SessionOps::Destroy(*this); }

void CZOLMQMemStreamBase::ReleaseTransport(bool disconnect, long reason) {
  SessionOps::ReleaseTransport(*this, disconnect, reason);
}

void CZOLMQMemStreamBase::ReleaseConnector(bool cancel) { SessionOps::ReleaseConnector(*this, cancel); }

void CZOLMQMemStreamBase::ClosePath() {
  SessionOps::ClosePath(*this, false, [this] { OnClose(); });
}

// ------------------------------------------------------------ receive

// The caller's block is advanced past all its bytes; an over-count stops
// the loop and keeps the bytes.
void CZOLMQMemStreamBase::OnReceive(CYMMessageBlock& data, qmem::IYMQMemTransport*,
                                    qmem::CYMQMemTransportParameter*) {
  SessionOps::Receive(*this, data, "CZOLMQMemStreamBase", true, false);
}

// ------------------------------------------------------------ send

long CZOLMQMemStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  return detail::SendCopied(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMQMemStreamBase::SendMsg(const char* data, unsigned long length) {
  return SessionOps::SendBytes(*this, data, length);
}

void CZOLMQMemStreamBase::OnSend(qmem::IYMQMemTransport*, qmem::CYMQMemTransportParameter*) {
  SessionOps::OnSend(*this);
}

// ------------------------------------------------------------ link

void CZOLMQMemStreamBase::OnDisconnect(long reason, qmem::IYMQMemTransport*) {
  SessionOps::Disconnected(*this, reason);
}

// Starts from a cleared closed flag and empty chains; any failure to make a
// stream connector is 10001.
long CZOLMQMemStreamBase::Connect(const CYMShmAddr& peer, CYMShmAddr* local) {
  m_bClosed = false;
  SessionOps::FreeChains(*this);
  return SessionOps::Connect(
      *this,
      [](CYMAutoPtr<qmem::IYMQMemConnector>& connector) {
        const bool made = qmem::CYMQMemManager::Instance()->CreateQMemClient(qmem::CYM_QMEM_TYPE_STREAM,
                                                                             connector.ParaOut()) == CYM_OK &&
                          connector;
        return made ? CYM_OK : CYM_ERROR_FAILURE;
      },
      peer, nullptr, local, false);
}

void CZOLMQMemStreamBase::OnShmConnectIndication(long result, qmem::IYMQMemTransport* transport,
                                                 qmem::IYMQMemAcceptorConnectorId*) {
  SessionOps::ConnectIndication(*this, result, transport, [this](long rv) { OnConnectFailure(rv); });
}

long CZOLMQMemStreamBase::SetTransportHandle(const CYMAutoPtr<qmem::IYMQMemTransport>& transport) {
  return SessionOps::Adopt(*this, transport, [this](qmem::IYMQMemTransport& t) {
    t.GetShmPeerAddr(m_PeerAddr);
    t.GetShmLocalAddr(m_LocalAddr);
  });
}

// The chains go before the connector.
long CZOLMQMemStreamBase::Close(long reason) { return SessionOps::Close(*this, reason, true); }

}  // namespace utils
}  // namespace zolm
