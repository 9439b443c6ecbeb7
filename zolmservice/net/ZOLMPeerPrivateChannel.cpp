#include "zolmservice/net/ZOLMPeerPrivateChannel.h"

#include <cstring>
#include <vector>

#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

namespace {

// The receive pass of this thread: how deep in OnReceive it is and the
// channels that gathered bytes in it (each holding a reference).
struct CReceivePass {
  int depth = 0;
  std::vector<CZOLMPeerPrivateChannel*> channels;
};
thread_local CReceivePass t_pass;

}  // namespace

CZOLMPeerPrivateChannel::CZOLMPeerPrivateChannel(IZOLMTransportSink* manager, const CYMInetAddr& localAddr,
                                                 const utils::CZOLMNodeAddress& localNodeAddr,
                                                 const CYMInetAddr& peerAddr,
                                                 const utils::CZOLMNodeAddress& peerNodeAddr, const CYMString& user,
                                                 const CYMString& password, const CYMString& authType)
    : CZOLMPeerChannel(manager, localAddr, localNodeAddr, peerAddr, peerNodeAddr, user, password, authType) {}

CZOLMPeerPrivateChannel::~CZOLMPeerPrivateChannel() { m_timer.Cancel(); }

void CZOLMPeerPrivateChannel::Rearm(long seconds) {
  m_timer.Cancel();
  m_timer.Schedule(this, CYMTimeValue(seconds, 0));
}

int CZOLMPeerPrivateChannel::Start() {
  Rearm(kStartPeriodSec);
  return CYM_OK;
}

void CZOLMPeerPrivateChannel::Disconnect(bool print) {
  if (print) osal_printf("CZOLMPeerChannel::DisconnectPeer\n");
  const bool hadLink = GetTransport() != nullptr;
  Close(0);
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
  if (role != m_printedRole || shutdown != m_printedShutdown) {
    osal_printf("CZOLMPeerChannel::OnTimer m_isshutdown=%d\n", shutdown);
    m_printedRole = role;
    m_printedShutdown = shutdown;
  }
  if (shutdown) {
    m_timer.Cancel();
    return;
  }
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
  if (IsShutdown()) {
    Close(0);
    return;
  }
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
  if (!IsShutdown()) Start();
}

void CZOLMPeerPrivateChannel::OnRcvBufferOverFlow(unsigned int) {
  m_timer.Cancel();
  Close(0);
}

unsigned long CZOLMPeerPrivateChannel::HandleMessage(const char* data, unsigned long available) {
  if (available < kZOLMPeerHeaderSize) return 0;
  const uint16_t length = CYMGetBE16(data + 2);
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

char* CZOLMPeerPrivateChannel::Gather(size_t length) {
  if (m_gathered.empty()) {
    AddReference();
    t_pass.channels.push_back(this);
  }
  const size_t at = m_gathered.size();
  m_gathered.resize(at + length);
  return &m_gathered[at];
}

void CZOLMPeerPrivateChannel::SendGathered() {
  // Still inside the pass: what a send's callbacks send joins the gathered
  // bytes behind those already there rather than overtaking them.
  ++t_pass.depth;
  while (!t_pass.channels.empty()) {
    std::vector<CZOLMPeerPrivateChannel*> channels;
    channels.swap(t_pass.channels);
    for (CZOLMPeerPrivateChannel* channel : channels) {
      std::string bytes;
      bytes.swap(channel->m_gathered);
      if (!bytes.empty()) channel->SendMsg(bytes.data(), bytes.size());
      // The buffer stays with the channel for its next pass.
      bytes.clear();
      if (channel->m_gathered.empty()) channel->m_gathered.swap(bytes);
      channel->ReleaseReference();
    }
  }
  --t_pass.depth;
}

int CZOLMPeerPrivateChannel::SendPacket(const char* data, unsigned long length) {
  if (t_pass.depth == 0 || !GetTransport()) return static_cast<int>(SendMsg(data, length));
  if (length > 0) memcpy(Gather(length), data, length);
  return CYM_OK;
}

int CZOLMPeerPrivateChannel::SendPacket(CYMMessageBlock& block) {
  if (t_pass.depth == 0 || !GetTransport()) return static_cast<int>(SendMsg(block));
  const size_t length = block.GetChainedLength();
  if (length > 0) block.Read(Gather(length), length);
  return CYM_OK;
}

long CZOLMPeerPrivateChannel::Close(long reason) {
  // Bytes gathered for this connection never reach a later one.
  m_gathered.clear();
  return CZOLMTCPSessionBase::Close(reason);
}

void CZOLMPeerPrivateChannel::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                                        tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  ++t_pass.depth;
  CZOLMTCPSessionBase::OnReceive(data, transport, parameter);
  if (--t_pass.depth == 0) SendGathered();
}

void CZOLMPeerPrivateChannel::OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTCPSessionBase::OnSend(transport, parameter);
}

void CZOLMPeerPrivateChannel::OnDisconnect(long reason, tlayer::IYMTransport* transport) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  m_closedByChannel = false;
  CZOLMTCPSessionBase::OnDisconnect(reason, transport);
}

void CZOLMPeerPrivateChannel::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                                  tlayer::IYMAcceptorConnectorId* id) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  m_closedByChannel = false;
  CZOLMTCPSessionBase::OnConnectIndication(result, transport, id);
}

}  // namespace zolmservice
}  // namespace zolm
