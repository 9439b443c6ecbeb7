/*
 * Carries peer PDUs over two kinds of transport and hands each whole one to the base's
 * ChannelHandlePdu. The TCP session gets its bytes through its session base, which calls
 * HandleMessage to cut PDUs out of the stream; the UDP session is itself the transport's sink and
 * checks each datagram alone. Both run a set-up timer that matters only until the peer is
 * authenticated. Callbacks that can reach the manager first take a counted reference on the
 * session, because the manager may drop its own meanwhile.
 */
#include "zolmservice/net/ZOLMPeerSession.h"

#include "osal/osal.h"
#include "zolmservice/net/ZOLMTransportManager.h"

namespace zolm {
namespace zolmservice {

// ------------------------------------------------------------ TCP

CZOLMTCPSession::CZOLMTCPSession(CZOLMTransportManager* sink, const CYMInetAddr& peer) : CZOLMTransportBase(sink) {
  m_peerAddr = peer;
  osal_printf("CZOLMTCPSession::CZOLMTCPSession\n");
}

// The timer has this object as its sink, so it is cancelled before anything else is taken down.
CZOLMTCPSession::~CZOLMTCPSession() {
  m_setupTimer.Cancel();
  CZOLMTCPSessionBase::Close(0);
  osal_printf("CZOLMTCPSession::~CZOLMTCPSession, m_isclient=%d\n", m_isClient ? 1 : 0);
}

// Returns how many bytes were used; 0 leaves them for a later call with more data. With a length
// field of 16, 10 available bytes give 0, while 20 available bytes hand on 16 and return 16, which
// leaves 4 for the next PDU.
unsigned long CZOLMTCPSession::HandleMessage(const char* data, unsigned long length) {
  if (length < kZOLMPeerHeaderSize) return 0;
  const uint16_t total = CYMGetBE16(data + 2);
  if (total < kZOLMPeerHeaderSize) {
    // The stream cannot be framed past it.
    Drop(CYMGetBE16(data), length, "has a length field below the header");
    Close(0);
    return 0;
  }
  if (total > length) return 0;
  ChannelHandlePdu(data, total);
  return total;
}

// The connection is closed before the manager hears of the loss, so the manager never sees a lost
// session that still holds its transport. The mark is set ahead of the call, so a second loss
// arriving from inside the manager's handler ends at the check.
void CZOLMTCPSession::OnPeerDisconnect(long) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  osal_printf("CZOLMTCPSession::OnPeerDisconnect, this=%p, isclient=%d\n", static_cast<void*>(this),
              m_isClient ? 1 : 0);
  CZOLMTCPSessionBase::Close(0);
  if (IsLossReported()) return;
  MarkLossReported();
  if (m_sink) m_sink->OnPeerDisconnected(this);
}

long CZOLMTCPSession::SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) {
  CZOLMTCPSessionBase::Close(0);
  CZOLMTCPSessionBase::SetTransportHandle(transport);
  return CYM_OK;
}

long CZOLMTCPSession::Close(long reason) { return CZOLMTCPSessionBase::Close(reason); }

void CZOLMTCPSession::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                                tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTCPSessionBase::OnReceive(data, transport, parameter);
}

void CZOLMTCPSession::OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTCPSessionBase::OnSend(transport, parameter);
}

void CZOLMTCPSession::OnDisconnect(long reason, tlayer::IYMTransport* transport) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTCPSessionBase::OnDisconnect(reason, transport);
}

int CZOLMTCPSession::SendPacket(const char* data, unsigned long length) {
  return static_cast<int>(SendMsg(data, length));
}

int CZOLMTCPSession::SendPacket(CYMMessageBlock& block) { return static_cast<int>(SendMsg(block)); }

// Replaces any running timer; 0 only cancels it, and so does an already authenticated peer. The
// time is split into seconds and microseconds: 2500 ms becomes 2 and 500000.
void CZOLMTCPSession::StartSetupTimer(uint32_t ms) {
  m_setupTimer.Cancel();
  if (ms && !IsAuthenticated()) m_setupTimer.Schedule(this, CYMTimeValue(ms / 1000, (ms % 1000) * 1000), 1);
}

// Authentication is checked again on firing, so a timer still armed when the peer proves itself
// does no harm to the session.
void CZOLMTCPSession::OnTimer(CYMTimerWrapperID*) {
  if (IsAuthenticated()) return;
  CloseAndReportLoss("the TCP peer did not come up within the set-up time");
}

// ------------------------------------------------------------ UDP

CZOLMUDPSession::CZOLMUDPSession(CZOLMTransportManager* sink, const CYMInetAddr& peer) : CZOLMTransportBase(sink) {
  m_peerAddr = peer;
}

CZOLMUDPSession::~CZOLMUDPSession() {
  m_setupTimer.Cancel();
  // The framework keeps a transport of an acceptor alive in its table: it
  // must not keep this session as its sink.
  if (m_transport) m_transport->Disconnect(0);
  m_transport = nullptr;
}

// A bad datagram costs only itself and the session stays open, unlike on TCP, since the next
// datagram starts with its own header. Bytes behind the length field are ignored: 40 bytes with a
// length field of 32 hand on 32, while a length field of 48 gets the datagram dropped.
void CZOLMUDPSession::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  const char* bytes = data.GetTopLevelReadPtr();
  const unsigned long length = data.GetTopLevelLength();
  if (length < kZOLMPeerHeaderSize) {
    // Too short to read a type from, so 0 is passed in its place.
    Drop(0, length, "is a datagram shorter than the header");
    return;
  }
  const uint16_t total = CYMGetBE16(bytes + 2);
  if (total > length || total < kZOLMPeerHeaderSize) {
    Drop(CYMGetBE16(bytes), length, "is a datagram that does not hold its length field");
    return;
  }
  ChannelHandlePdu(bytes, total);
}

int CZOLMUDPSession::SendPacket(const char* data, unsigned long length) {
  if (!m_transport) return CYM_ERROR_FAILURE;
  // The block only borrows the caller's bytes: DONT_DELETE keeps it from freeing them.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return m_transport->SendData(block);
}

int CZOLMUDPSession::SendPacket(CYMMessageBlock& block) {
  if (!m_transport) return CYM_ERROR_FAILURE;
  return m_transport->SendData(block);
}

long CZOLMUDPSession::Close(long reason) {
  m_setupTimer.Cancel();
  if (m_ppp) {
    // The local reference keeps the PPP object alive through the calls below, even if one of them
    // leads back here and clears the member. The sinks are taken off last, so that PPP can no
    // longer call into this session once it is let go.
    CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
    ppp->LowerLayerDown(reason);
    ppp->SetPPPSink(nullptr);
    ppp->SetAuthSink(nullptr);
    m_ppp = nullptr;
  }
  if (m_transport) {
    CYMAutoPtr<tlayer::IYMTransport> transport(m_transport);
    // Cleared before the disconnect, so a SendPacket or Close made from inside it finds no
    // transport. A second Close therefore has nothing left to do.
    m_transport = nullptr;
    transport->Disconnect(0);
  }
  return CYM_OK;
}

long CZOLMUDPSession::SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport) {
  // Handing in the transport already held skips the assignment but still opens it with this sink
  // and arms the timer.
  if (transport.Get() != m_transport.Get()) m_transport = transport;
  if (m_transport) m_transport->OpenWithSink(this);
  // A set-up time of 0 means no limit. The default of 10000 ms gives 10 seconds and 0
  // microseconds.
  if (!IsAuthenticated() && m_setupTimeoutMs) {
    m_setupTimer.Schedule(this, CYMTimeValue(m_setupTimeoutMs / 1000, (m_setupTimeoutMs % 1000) * 1000), 1);
  }
  return CYM_OK;
}

void CZOLMUDPSession::OnTimer(CYMTimerWrapperID*) {
  if (IsAuthenticated()) return;
  CloseAndReportLoss("the UDP peer did not come up within the set-up time");
}

}  // namespace zolmservice
}  // namespace zolm
