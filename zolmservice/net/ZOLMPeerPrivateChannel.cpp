/*
 * Runs the TCP link to one peer node: it dials from a timer, cuts the received stream into PDUs
 * for ChannelHandlePdu and collects small sends in m_held. A channel that is not a cluster server
 * goes from Start through OnTimer to OnConnected, which opens PPP; a ready-made connection enters
 * through SetTransportHandle instead. Losing the link leads back to Start unless the channel is
 * shut down. m_closedByChannel marks a close the channel made itself, so that OnPeerDisconnect
 * does not tear the link down twice. Held bytes must leave before later ones, so SendMsg and Close
 * flush first.
 */
#include "zolmservice/net/ZOLMPeerPrivateChannel.h"

#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

CZOLMPeerPrivateChannel::CZOLMPeerPrivateChannel(IZOLMTransportSink* manager, const CYMInetAddr& localAddr,
                                                 const utils::CZOLMNodeAddress& localNodeAddr,
                                                 const CYMInetAddr& peerAddr,
                                                 const utils::CZOLMNodeAddress& peerNodeAddr, const CYMString& user,
                                                 const CYMString& password, const CYMString& authType)
    : CZOLMPeerChannel(manager, localAddr, localNodeAddr, peerAddr, peerNodeAddr, user, password, authType) {}

CZOLMPeerPrivateChannel::~CZOLMPeerPrivateChannel() {
  // The timer goes first, since a later tick would call into a destroyed object. The held bytes
  // are then flushed while the base class can still send.
  m_timer.Cancel();
  FlushHeld();
}

void CZOLMPeerPrivateChannel::Rearm(long seconds) {
  // Cancelling first leaves a single schedule pending, whichever of the two periods was running
  // before.
  m_timer.Cancel();
  m_timer.Schedule(this, CYMTimeValue(seconds, 0));
}

int CZOLMPeerPrivateChannel::Start() {
  Rearm(kStartPeriodSec);
  return CYM_OK;
}

void CZOLMPeerPrivateChannel::Disconnect(bool print) {
  if (print) osal_printf("CZOLMPeerChannel::DisconnectPeer\n");
  // Read before Close, which may drop the transport being tested.
  const bool hadLink = GetTransport() != nullptr;
  Close(0);
  // Set only if there was a link whose end may still be reported. Without one, the flag could make
  // OnPeerDisconnect swallow a later, real loss.
  m_closedByChannel = hadLink;
  SetState(kStateDisconnected);
  PPPLowDown();
  Rearm(kDisconnectPeriodSec);
}

void CZOLMPeerPrivateChannel::DisconnectPeer() { Disconnect(true); }
void CZOLMPeerPrivateChannel::DisconnectPeer2() { Disconnect(false); }

void CZOLMPeerPrivateChannel::OnTimer(CYMTimerWrapperID*) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  const int role = IsClusterServer() ? 1 : 0;
  const int shutdown = IsShutdown() ? 1 : 0;
  osal_printf("CZOLMPeerChannel::OnTimer m_isshutdown=%d\n", shutdown);
  if (shutdown) {
    m_timer.Cancel();
    return;
  }
  // A cluster server does not dial out.
  if (role) return;
  m_closedByChannel = false;
  // The peer finds the channel by the source IP of the connection: it
  // leaves from the listen IP (any port) unless that is the any address.
  // A refused request is tried again at the next tick.
  CYMInetAddr from(m_localAddr);
  from.SetPort(0);
  Connect(m_peerAddr, from.IsSet() && !from.IsAny() ? &from : nullptr);
}

long CZOLMPeerPrivateChannel::SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) {
  // The timer is stopped so that no tick dials while the given connection is in use, and the old
  // transport is closed before the new one is installed. The flag is cleared because it referred
  // to the old link.
  m_timer.Cancel();
  Close(0);
  m_closedByChannel = false;
  CZOLMTCPSessionBase::SetTransportHandle(transport);
  // With an authentication named only the peer's proof connects the channel.
  SetState(NamesAuthentication() ? kStateDisconnected : kStateConnected);
  return CYM_OK;
}

void CZOLMPeerPrivateChannel::OnConnected(long) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  // Shutdown may have begun while the connection was being set up; the new link is then closed
  // before PPP starts on it.
  if (IsShutdown()) {
    Close(0);
    return;
  }
  // Ends the retries, as another tick would call Connect again on a link that is already up.
  m_timer.Cancel();
  osal_printf("[INFO] %p OnConnected local:%s:%d, peer:%s:%d\n", static_cast<void*>(this),
              GetLocalAddr().GetIpDisplayName().c_str(), GetLocalAddr().GetPort(),
              GetPeerAddr().GetIpDisplayName().c_str(), GetPeerAddr().GetPort());
  PPPLinkOpen();
}

void CZOLMPeerPrivateChannel::OnPeerDisconnect(long) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  if (m_closedByChannel) {
    // DisconnectPeer during a receive: handled there, the timer runs.
    m_closedByChannel = false;
    return;
  }
  osal_printf("[INFO] CZOLMPeerPrivateChannel::OnPeerDisconnect %p\n", static_cast<void*>(this));
  Close(0);
  m_timer.Cancel();
  OnCarrierDown();
  if (m_sink) m_sink->OnPeerDisconnected(this);
  // Tested after the sink has run, so that a channel shut down in that callback does not start
  // dialling again.
  if (!IsShutdown()) Start();
}

void CZOLMPeerPrivateChannel::OnRcvBufferOverFlow(unsigned int) {
  m_timer.Cancel();
  Close(0);
}

// Returns the number of bytes consumed, 0 while the PDU is incomplete. With a length field of 40,
// 12 available bytes give 0, while 56 give one handled PDU and a return of 40, leaving 16 for the
// next.
unsigned long CZOLMPeerPrivateChannel::HandleMessage(const char* data, unsigned long available) {
  if (available < kZOLMPeerHeaderSize) return 0;
  const uint16_t length = CYMGetBE16(data + 2);
  // A length of 0 would consume nothing and make no progress, and a length of 4 would resume in
  // the middle of this header.
  if (length < kZOLMPeerHeaderSize) {
    // Never a PDU: the stream cannot be framed past it.
    CYM_TRACE(0, "CZOLMPeerPrivateChannel::HandleMessage, length field " << length
                                                                        << " is below the header, closing this="
                                                                        << static_cast<void*>(this));
    Close(0);
    return 0;
  }
  if (length > available) return 0;
  ChannelHandlePdu(data, length);
  return length;
}

int CZOLMPeerPrivateChannel::SendPacket(const char* data, unsigned long length) {
  // The block refers to the caller's bytes, and DONT_DELETE leaves their ownership with the
  // caller.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendOrHold(block);
}

int CZOLMPeerPrivateChannel::SendPacket(CYMMessageBlock& block) { return SendOrHold(block); }

int CZOLMPeerPrivateChannel::SendOrHold(CYMMessageBlock& block) {
  // CYM_OK here means accepted, not yet sent. Without a transport, or when m_held declines the
  // block, it goes through SendMsg, which flushes the older bytes first and so keeps the order.
  if (GetTransport() && m_held.Hold(block)) return CYM_OK;
  return static_cast<int>(SendMsg(block));
}

long CZOLMPeerPrivateChannel::SendMsg(CYMMessageBlock& block) {
  FlushHeld();
  return CZOLMTCPSessionBase::SendMsg(block);
}

void CZOLMPeerPrivateChannel::FlushHeld() {
  // Calls the base class directly, because this class's own SendMsg would call FlushHeld again.
  m_held.Flush([this](CYMMessageBlock& bytes) { return CZOLMTCPSessionBase::SendMsg(bytes); });
}

long CZOLMPeerPrivateChannel::Close(long reason) {
  FlushHeld();
  return CZOLMTCPSessionBase::Close(reason);
}

void CZOLMPeerPrivateChannel::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                                        tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  // What the channel's PDUs make other carriers send goes out at the end.
  CZOLMSendBatch batch(this);
  CZOLMTCPSessionBase::OnReceive(data, transport, parameter);
}

void CZOLMPeerPrivateChannel::OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTCPSessionBase::OnSend(transport, parameter);
}

void CZOLMPeerPrivateChannel::OnDisconnect(long reason, tlayer::IYMTransport* transport) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  // A loss reported by the transport is not the channel's own close; with the flag cleared, an
  // OnPeerDisconnect that follows does its full work.
  m_closedByChannel = false;
  CZOLMTCPSessionBase::OnDisconnect(reason, transport);
}

void CZOLMPeerPrivateChannel::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                                  tlayer::IYMAcceptorConnectorId* id) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  // This result belongs to a new connection attempt, so a mark left by an earlier Disconnect no
  // longer applies.
  m_closedByChannel = false;
  CZOLMTCPSessionBase::OnConnectIndication(result, transport, id);
}

}  // namespace zolmservice
}  // namespace zolm
