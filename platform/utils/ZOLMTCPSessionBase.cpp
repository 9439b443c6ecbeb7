#include "ZOLMTCPSessionBase.h"

#include <cstdint>

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

namespace {
size_t Limit(DWORD limit) { return limit ? limit : SIZE_MAX; }
}  // namespace

CZOLMTCPSessionBase::CZOLMTCPSessionBase() = default;

CZOLMTCPSessionBase::~CZOLMTCPSessionBase() {
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  // Cancelled first: a connect still pending must not call back into a
  // session that is gone.
  ReleaseConnector(true);
}

void CZOLMTCPSessionBase::ReleaseTransport(bool disconnect, long reason) {
  CYMAutoPtr<tlayer::IYMTransport> transport(std::move(m_pTransport));
  if (transport && disconnect) transport->Disconnect(reason);
}

void CZOLMTCPSessionBase::ReleaseConnector(bool cancel) {
  CYMAutoPtr<tlayer::IYMConnector> connector(std::move(m_pConnector));
  if (connector && cancel) connector->CancelConnect();
}

size_t CZOLMTCPSessionBase::GetPendingReceive() const { return m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0; }

size_t CZOLMTCPSessionBase::GetPendingSend() const { return m_pSendChain ? m_pSendChain->GetChainedLength() : 0; }

void CZOLMTCPSessionBase::ClosePath() {
  m_bClosed = true;
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  OnPeerDisconnect(0);
}

// ------------------------------------------------------------ receive

void CZOLMTCPSessionBase::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  if (data.GetChainedLength() == 0) return;
  size_t waiting = 0;
  const detail::ReceiveOutcome outcome = detail::ReceiveAndFrame(
      m_pRecvChain, data, Limit(m_dwRcvLimit), waiting,
      [this](const char* p, unsigned long n) { return HandleMessage(p, n); }, [this] { return m_bClosed; });
  if (outcome == detail::RECEIVE_CLOSED) {
    ClosePath();
  } else if (outcome == detail::RECEIVE_OVERLIMIT) {
    CYM_TRACE(0, "CZOLMTCPSessionBase::OnReceive, " << static_cast<unsigned long>(waiting)
                                                     << " bytes wait for a message, limit " << m_dwRcvLimit
                                                     << ", closing this=" << static_cast<void*>(this));
    ClosePath();
  }
  // An over-count stops the loop and keeps the bytes.
}

long CZOLMTCPSessionBase::OnReceiveDirect(CYMMessageBlock& block) {
  const size_t length = block.GetTopLevelLength();
  if (length == 0) {
    if (!m_bClosed) return CYM_OK;
    ClosePath();
    return CYM_ERROR_FAILURE;
  }
  const char* view = block.GetTopLevelReadPtr();
  size_t consumed = 0;
  while (consumed < length) {
    const size_t remaining = length - consumed;
    const unsigned long used = HandleMessage(view + consumed, static_cast<unsigned long>(remaining));
    if (m_bClosed) {
      ClosePath();
      return CYM_ERROR_FAILURE;
    }
    if (used == 0) break;
    if (used > remaining) {
      CYM_TRACE(0, "CZOLMTCPSessionBase::OnReceiveDirect handlemessage return size="
                       << used << ">remainsize=" << static_cast<unsigned long>(remaining)
                       << " this=" << static_cast<void*>(this));
      ClosePath();
      return CYM_ERROR_FAILURE;
    }
    consumed += used;
  }
  block.AdvanceTopLevelReadPtr(consumed);
  return CYM_OK;
}

// ------------------------------------------------------------ send

long CZOLMTCPSessionBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  return detail::SendQueued(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMTCPSessionBase::SendMsg(const char* data, unsigned long length) {
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendMsg(block);
}

void CZOLMTCPSessionBase::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  detail::FlushPending(m_pTransport.Get(), m_pSendChain);
}

// ------------------------------------------------------------ link

void CZOLMTCPSessionBase::OnDisconnect(long reason, tlayer::IYMTransport*) {
  ReleaseTransport(false, 0);
  m_bOpen = false;
  m_bClosed = true;
  OnPeerDisconnect(reason);
}

long CZOLMTCPSessionBase::Connect(const CYMInetAddr& peer, CYMInetAddr* local) {
  ReleaseConnector(true);
  ReleaseTransport(true, 0);
  CYMAutoPtr<tlayer::IYMConnector> connector;
  int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, connector);
  if (rv != CYM_OK) return rv;
  m_pConnector = connector;
  m_bClosed = false;
  CYMTimeValue timeout(kConnectTimeoutSec, 0);
  m_pConnector->AsycConnect(this, peer, &timeout, local);
  m_bConnector = true;
  return CYM_OK;
}

void CZOLMTCPSessionBase::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                              tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK) {
    m_bClosed = true;
    OnPeerDisconnect(result);
    return;
  }
  SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport));
  m_bClosed = false;
  OnConnected(CYM_OK);
}

long CZOLMTCPSessionBase::SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (transport.Get() != m_pTransport.Get()) {
    ReleaseTransport(true, 0);
    m_pTransport = transport;
  }
  m_bClosed = false;
  if (m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pTransport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
  m_pTransport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
  m_bOpen = true;
  return CYM_OK;
}

long CZOLMTCPSessionBase::Close(long reason) {
  ReleaseTransport(true, reason);
  ReleaseConnector(true);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  m_bClosed = true;
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
