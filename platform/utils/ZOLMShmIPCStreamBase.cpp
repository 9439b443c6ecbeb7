#include "ZOLMShmIPCStreamBase.h"

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

using detail::CallerBlock;
using detail::ConnectorOnClose;
using detail::ConnectorOrder;
using detail::OverCount;
using detail::ResetLink;
using detail::SessionOps;

CZOLMShmIPCStreamBase::CZOLMShmIPCStreamBase() = default;

CZOLMShmIPCStreamBase::~CZOLMShmIPCStreamBase() { SessionOps::Destroy(*this); }

void CZOLMShmIPCStreamBase::ReleaseTransport(TransportRelease how, long reason) {
  SessionOps::ReleaseTransport(*this, how, reason);
}

void CZOLMShmIPCStreamBase::ReleaseConnector(ConnectorRelease how) { SessionOps::ReleaseConnector(*this, how); }

void CZOLMShmIPCStreamBase::ClosePath() {
  SessionOps::ClosePath(*this, ConnectorOnClose::kKeep, [this] { OnClose(); });
}

// ------------------------------------------------------------ receive

// The caller's block is advanced past all its bytes; an over-count stops
// the loop and keeps the bytes.
void CZOLMShmIPCStreamBase::OnReceive(CYMMessageBlock& data, qmemipc::IYMShmIPCTransport*,
                                      qmemipc::CYMShmIPCTransportParameter*) {
  SessionOps::Receive(*this, data, "CZOLMShmIPCStreamBase", CallerBlock::kAdvance, OverCount::kKeepBytes);
}

// ------------------------------------------------------------ send

long CZOLMShmIPCStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  return detail::SendCopied(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMShmIPCStreamBase::SendMsg(const char* data, unsigned long length) {
  return SessionOps::SendBytes(*this, data, length);
}

void CZOLMShmIPCStreamBase::OnSend(qmemipc::IYMShmIPCTransport*, qmemipc::CYMShmIPCTransportParameter*) {
  SessionOps::OnSend(*this);
}

// ------------------------------------------------------------ link

void CZOLMShmIPCStreamBase::OnDisconnect(long reason, qmemipc::IYMShmIPCTransport*) {
  SessionOps::Disconnected(*this, reason);
}

// Starts from a cleared closed flag and empty chains; any failure to make a
// connector is CYM_ERROR_FAILURE.
long CZOLMShmIPCStreamBase::Connect(const qmemipc::CYMShmIPCAddr& peer, qmemipc::CYMShmIPCAddr* local) {
  m_eLink = ZOLMSessionLink::kIdle;
  SessionOps::FreeChains(*this);
  return SessionOps::Connect(
      *this,
      [](CYMAutoPtr<qmemipc::IYMShmIPCConnector>& connector) {
        const bool made = qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(connector) == CYM_OK && connector;
        return made ? CYM_OK : CYM_ERROR_FAILURE;
      },
      peer, nullptr, local, ResetLink::kDoneByCaller);
}

void CZOLMShmIPCStreamBase::OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                                      qmemipc::IYMShmIPCAcceptorConnectorId*) {
  SessionOps::ConnectIndication(*this, result, transport, [this](long rv) { OnConnectFailure(rv); });
}

long CZOLMShmIPCStreamBase::SetTransportHandle(const CYMAutoPtr<qmemipc::IYMShmIPCTransport>& transport) {
  return SessionOps::Adopt(*this, transport, [this](qmemipc::IYMShmIPCTransport& t) {
    t.GetShmIPCPeerAddr(m_PeerAddr);
    t.GetShmIPCLocalAddr(m_LocalAddr);
  });
}

// The chains go before the connector.
long CZOLMShmIPCStreamBase::Close(long reason) { return SessionOps::Close(*this, reason, ConnectorOrder::kLast); }

}  // namespace utils
}  // namespace zolm
