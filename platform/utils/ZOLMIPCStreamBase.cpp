#include "ZOLMIPCStreamBase.h"

#include <cstdint>

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

CZOLMIPCStreamBase::CZOLMIPCStreamBase() = default;

CZOLMIPCStreamBase::~CZOLMIPCStreamBase() {
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  ReleaseConnector(true);
}

void CZOLMIPCStreamBase::ReleaseTransport(bool disconnect, long reason) {
  CYMAutoPtr<qpipe::IYMIPCTransport> transport(std::move(m_pTransport));
  if (transport && disconnect) transport->Disconnect(reason);
}

void CZOLMIPCStreamBase::ReleaseConnector(bool cancel) {
  CYMAutoPtr<qpipe::IYMIPCConnector> connector(std::move(m_pConnector));
  if (connector && cancel) connector->CancelConnect();
}

size_t CZOLMIPCStreamBase::GetPendingReceive() const { return m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0; }

size_t CZOLMIPCStreamBase::GetPendingSend() const { return m_pSendChain ? m_pSendChain->GetChainedLength() : 0; }

void CZOLMIPCStreamBase::ClosePath() {
  m_bClosed = true;
  ReleaseConnector(true);
  ReleaseTransport(true, 0);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  OnPeerDisconnect(0);
}

// ------------------------------------------------------------ receive

void CZOLMIPCStreamBase::OnReceive(CYMMessageBlock& data, qpipe::IYMIPCTransport* transport,
                                   qpipe::CYMIPCTransportParameter*) {
  if (transport != m_pTransport.Get()) return;
  const size_t length = data.GetChainedLength();
  if (length == 0) return;
  size_t waiting = 0;
  const detail::ReceiveOutcome outcome = detail::ReceiveAndFrame(
      m_pRecvChain, data, m_dwRcvLimit ? m_dwRcvLimit : SIZE_MAX, waiting,
      [this](const char* p, unsigned long n) { return HandleMessage(p, n); }, [this] { return m_bClosed; });
  data.AdvanceChainedReadPtr(length);
  switch (outcome) {
    case detail::RECEIVE_KEPT:
      break;
    case detail::RECEIVE_OVERLIMIT:
      CYM_TRACE(0, "CZOLMIPCStreamBase::OnReceive, " << static_cast<unsigned long>(waiting)
                                                      << " bytes wait for a message, limit " << m_dwRcvLimit
                                                      << ", closing this=" << static_cast<void*>(this));
      ClosePath();
      break;
    case detail::RECEIVE_OVERCOUNT:
    case detail::RECEIVE_CLOSED:
      ClosePath();
      break;
  }
}

long CZOLMIPCStreamBase::OnReceiveDirect(CYMMessageBlock& block) {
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
      CYM_TRACE(0, "CYMTCPSessionBase::OnReceiveDirect handlemessage return size="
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

long CZOLMIPCStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  return detail::SendQueued(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMIPCStreamBase::SendMsg(const char* data, unsigned long length) {
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendMsg(block);
}

void CZOLMIPCStreamBase::OnSend(qpipe::IYMIPCTransport*, qpipe::CYMIPCTransportParameter*) {
  detail::FlushPending(m_pTransport.Get(), m_pSendChain);
}

// ------------------------------------------------------------ link

void CZOLMIPCStreamBase::OnDisconnect(long reason, qpipe::IYMIPCTransport*) {
  // The chains go at once; the subclass hears of it afterwards.
  Close(0);
  m_bOpen = false;
  OnPeerDisconnect(reason);
}

long CZOLMIPCStreamBase::Connect(const CYMIPCAddr& peer, CYMIPCAddr* local) {
  ReleaseConnector(true);
  ReleaseTransport(true, 0);
  CYMAutoPtr<qpipe::IYMIPCConnector> connector;
  int rv = qpipe::CYMIPCManager::Instance()->CreateIPCClient(qpipe::CYM_IPC_TYPE_STREAM, connector.ParaOut());
  if (rv != CYM_OK) return rv;
  m_pConnector = connector;
  m_bClosed = false;
  m_pConnector->AsycConnect(this, peer, nullptr, local);
  m_bConnector = true;
  return CYM_OK;
}

void CZOLMIPCStreamBase::OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                                                qpipe::IYMIPCAcceptorConnectorId*) {
  if (result != CYM_OK) {
    m_bClosed = true;
    OnPeerDisconnect(result);
    return;
  }
  SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport));
  m_bClosed = false;
  OnConnected(CYM_OK);
}

long CZOLMIPCStreamBase::SetTransportHandle(const CYMAutoPtr<qpipe::IYMIPCTransport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (transport.Get() != m_pTransport.Get()) {
    ReleaseTransport(true, 0);
    m_pTransport = transport;
  }
  m_bClosed = false;
  if (m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pTransport->GetOption(qpipe::CYM_IPC_OPT_PEER_ADDR, &m_PeerAddr);
  m_pTransport->GetOption(qpipe::CYM_IPC_OPT_LOCAL_ADDR, &m_LocalAddr);
  m_bOpen = true;
  return CYM_OK;
}

long CZOLMIPCStreamBase::Close(long reason) {
  ReleaseTransport(true, reason);
  ReleaseConnector(true);
  detail::DestroyChain(m_pSendChain);
  detail::DestroyChain(m_pRecvChain);
  m_bClosed = true;
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
