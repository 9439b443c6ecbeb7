/*
 * Runs a TCP session by forwarding its work to the shared SessionOps helpers and passing in the
 * choices that belong to this class. A transport arrives either through Connect and the later
 * OnConnectIndication, or from outside through SetTransportHandle. Sends need m_pTransport to be
 * set, and incoming data enters through OnReceive or OnReceiveDirect. Where a helper has to report
 * a lost peer, it gets a small lambda that calls OnPeerDisconnect.
 */
#include "ZOLMTCPSessionBase.h"

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

using detail::CallerBlock;
using detail::ConnectorOnClose;
using detail::ConnectorOrder;
using detail::OverCount;
using detail::ResetLink;
using detail::SessionOps;

CZOLMTCPSessionBase::CZOLMTCPSessionBase() = default;

CZOLMTCPSessionBase::~CZOLMTCPSessionBase() { SessionOps::Destroy(*this); }

void CZOLMTCPSessionBase::ReleaseTransport(TransportRelease how, long reason) {
  SessionOps::ReleaseTransport(*this, how, reason);
}

void CZOLMTCPSessionBase::ReleaseConnector(ConnectorRelease how) { SessionOps::ReleaseConnector(*this, how); }

void CZOLMTCPSessionBase::ClosePath() {
  // The lambda fixes the reported reason at 0 and captures this, so the session must still exist
  // whenever the helper calls it.
  SessionOps::ClosePath(*this, ConnectorOnClose::kKeep, [this] { OnPeerDisconnect(0); });
}

// ------------------------------------------------------------ receive

// The caller's block is not advanced; an over-count stops the loop and
// keeps the bytes.
void CZOLMTCPSessionBase::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  SessionOps::Receive(*this, data, "CZOLMTCPSessionBase", CallerBlock::kLeave, OverCount::kKeepBytes);
}

long CZOLMTCPSessionBase::OnReceiveDirect(CYMMessageBlock& block) {
  return SessionOps::ReceiveDirect(*this, block, "CZOLMTCPSessionBase");
}

// ------------------------------------------------------------ send

long CZOLMTCPSessionBase::SendMsg(CYMMessageBlock& block) {
  // Refuses the send until a transport is set, so SendQueued is not handed a null one.
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  return detail::SendQueued(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMTCPSessionBase::SendMsg(const char* data, unsigned long length) {
  return SessionOps::SendBytes(*this, data, length);
}

void CZOLMTCPSessionBase::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) { SessionOps::OnSend(*this); }

// ------------------------------------------------------------ link

void CZOLMTCPSessionBase::OnDisconnect(long reason, tlayer::IYMTransport*) { SessionOps::Disconnected(*this, reason); }

long CZOLMTCPSessionBase::Connect(const CYMInetAddr& peer, CYMInetAddr* local) {
  // Passed by address below, so the pointer is good only until this call returns.
  CYMTimeValue timeout(kConnectTimeoutSec, 0);
  return SessionOps::Connect(
      *this,
      [](CYMAutoPtr<tlayer::IYMConnector>& connector) {
        // This factory is what ties the session to TCP.
        return tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, connector);
      },
      peer, &timeout, local, ResetLink::kOnConnect);
}

void CZOLMTCPSessionBase::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                              tlayer::IYMAcceptorConnectorId*) {
  // Unlike ClosePath, the reason passed on here is the one the helper supplies.
  SessionOps::ConnectIndication(*this, result, transport, [this](long rv) { OnPeerDisconnect(rv); });
}

long CZOLMTCPSessionBase::SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) {
  return SessionOps::Adopt(*this, transport, [this](tlayer::IYMTransport& t) {
    // Both addresses are read from the transport handed to the callback, so this step does not
    // depend on m_pTransport being set already.
    t.GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
    t.GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
  });
}

long CZOLMTCPSessionBase::Close(long reason) { return SessionOps::Close(*this, reason, ConnectorOrder::kFirst); }

}  // namespace utils
}  // namespace zolm
