#include "ZOLMShmIPCStreamBase.h"

#include <cstdint>

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

CZOLMShmIPCStreamBase::CZOLMShmIPCStreamBase() = default;

CZOLMShmIPCStreamBase::~CZOLMShmIPCStreamBase() {
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  // Cancelled first: a connect still pending must not call back into a
  // session that is gone.
  ReleaseConnector(true);
}

void CZOLMShmIPCStreamBase::ReleaseTransport(bool disconnect, long reason) {
  CYMAutoPtr<qmemipc::IYMShmIPCTransport> transport(std::move(m_pTransport));
  if (transport && disconnect) transport->Disconnect(reason);
}

void CZOLMShmIPCStreamBase::ReleaseConnector(bool cancel) {
  CYMAutoPtr<qmemipc::IYMShmIPCConnector> connector(std::move(m_pConnector));
  if (connector && cancel) connector->CancelConnect();
}

size_t CZOLMShmIPCStreamBase::GetPendingReceive() const {
  return m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0;
}

size_t CZOLMShmIPCStreamBase::GetPendingSend() const { return m_pSendChain ? m_pSendChain->GetChainedLength() : 0; }

void CZOLMShmIPCStreamBase::ClosePath() {
  m_bClosed = true;
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  OnClose();
}

// ------------------------------------------------------------ receive

void CZOLMShmIPCStreamBase::OnReceive(CYMMessageBlock& data, qmemipc::IYMShmIPCTransport*,
                                      qmemipc::CYMShmIPCTransportParameter*) {
  const size_t length = data.GetChainedLength();
  if (length == 0) return;
  size_t waiting = 0;
  const detail::ReceiveOutcome outcome = detail::ReceiveAndFrame(
      m_pRecvChain, data, m_dwRcvLimit ? m_dwRcvLimit : SIZE_MAX, waiting,
      [this](const char* p, unsigned long n) { return HandleMessage(p, n); }, [this] { return m_bClosed; });
  data.AdvanceChainedReadPtr(length);
  if (outcome == detail::RECEIVE_CLOSED) {
    ClosePath();
  } else if (outcome == detail::RECEIVE_OVERLIMIT) {
    CYM_TRACE(0, "CZOLMShmIPCStreamBase::OnReceive, " << static_cast<unsigned long>(waiting)
                                                       << " bytes wait for a message, limit " << m_dwRcvLimit
                                                       << ", closing this=" << static_cast<void*>(this));
    ClosePath();
  }
  // An over-count stops the loop and keeps the bytes.
}

// ------------------------------------------------------------ send

long CZOLMShmIPCStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  return detail::SendCopied(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMShmIPCStreamBase::SendMsg(const char* data, unsigned long length) {
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendMsg(block);
}

void CZOLMShmIPCStreamBase::OnSend(qmemipc::IYMShmIPCTransport*, qmemipc::CYMShmIPCTransportParameter*) {
  detail::FlushPending(m_pTransport.Get(), m_pSendChain);
}

// ------------------------------------------------------------ link

void CZOLMShmIPCStreamBase::OnDisconnect(long reason, qmemipc::IYMShmIPCTransport*) {
  ReleaseTransport(false, 0);
  m_bOpen = false;
  m_bClosed = true;
  OnPeerDisconnect(reason);
}

long CZOLMShmIPCStreamBase::Connect(const qmemipc::CYMShmIPCAddr& peer, qmemipc::CYMShmIPCAddr* local) {
  m_bClosed = false;
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  ReleaseConnector(true);
  ReleaseTransport(true, 0);
  CYMAutoPtr<qmemipc::IYMShmIPCConnector> connector;
  if (qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(connector) != CYM_OK || !connector) {
    return CYM_ERROR_FAILURE;
  }
  m_pConnector = connector;
  m_pConnector->AsycConnect(this, peer, nullptr, local);
  m_bConnector = true;
  return CYM_OK;
}

void CZOLMShmIPCStreamBase::OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                                      qmemipc::IYMShmIPCAcceptorConnectorId*) {
  if (result != CYM_OK) {
    m_bClosed = true;
    OnConnectFailure(result);
    return;
  }
  SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport));
  m_bClosed = false;
  OnConnected(CYM_OK);
}

long CZOLMShmIPCStreamBase::SetTransportHandle(const CYMAutoPtr<qmemipc::IYMShmIPCTransport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (transport.Get() != m_pTransport.Get()) {
    ReleaseTransport(true, 0);
    m_pTransport = transport;
  }
  m_bClosed = false;
  if (m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pTransport->GetShmIPCPeerAddr(m_PeerAddr);
  m_pTransport->GetShmIPCLocalAddr(m_LocalAddr);
  m_bOpen = true;
  return CYM_OK;
}

long CZOLMShmIPCStreamBase::Close(long reason) {
  ReleaseTransport(true, reason);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  ReleaseConnector(true);
  m_bClosed = true;
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
