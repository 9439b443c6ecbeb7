#include "ZOLMQMemStreamBase.h"

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

using detail::CallerBlock;
using detail::ConnectorOnClose;
using detail::ConnectorOrder;
using detail::OverCount;
using detail::ResetLink;
using detail::SessionOps;

CZOLMQMemStreamBase::CZOLMQMemStreamBase() = default;

CZOLMQMemStreamBase::~CZOLMQMemStreamBase() { SessionOps::Destroy(*this); }

void CZOLMQMemStreamBase::ReleaseTransport(TransportRelease how, long reason) {
  SessionOps::ReleaseTransport(*this, how, reason);
}

void CZOLMQMemStreamBase::ReleaseConnector(ConnectorRelease how) { SessionOps::ReleaseConnector(*this, how); }

void CZOLMQMemStreamBase::ClosePath() {
  SessionOps::ClosePath(*this, ConnectorOnClose::kKeep, [this] { OnClose(); });
}

// ------------------------------------------------------------ receive

// The caller's block is advanced past all its bytes; an over-count stops
// the loop and keeps the bytes.
void CZOLMQMemStreamBase::OnReceive(CYMMessageBlock& data, qmem::IYMQMemTransport*,
                                    qmem::CYMQMemTransportParameter*) {
  SessionOps::Receive(*this, data, "CZOLMQMemStreamBase", CallerBlock::kAdvance, OverCount::kKeepBytes);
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
// stream connector is CYM_ERROR_FAILURE.
long CZOLMQMemStreamBase::Connect(const CYMShmAddr& peer, CYMShmAddr* local) {
  m_eLink = ZOLMSessionLink::kIdle;
  SessionOps::FreeChains(*this);
  return SessionOps::Connect(
      *this,
      [](CYMAutoPtr<qmem::IYMQMemConnector>& connector) {
        const bool made = qmem::CYMQMemManager::Instance()->CreateQMemClient(qmem::CYM_QMEM_TYPE_STREAM,
                                                                             connector.ParaOut()) == CYM_OK &&
                          connector;
        return made ? CYM_OK : CYM_ERROR_FAILURE;
      },
      peer, nullptr, local, ResetLink::kDoneByCaller);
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
long CZOLMQMemStreamBase::Close(long reason) { return SessionOps::Close(*this, reason, ConnectorOrder::kLast); }

}  // namespace utils
}  // namespace zolm
