/*
 * Bridges the stack's acceptor, connector and transport interfaces to the tlayer objects that do
 * the network work. StartListen or AsycConnect creates such an object and becomes its sink; a
 * successful report returns through OnConnectIndication, is wrapped in a CUXTransport and goes to
 * the user's sink. The user must call OpenWithSink before sending, and later callbacks pass up
 * through the same wrapper. m_pSink gates these upward calls, and each stop clears it first, so
 * late reports end here.
 */
#include "UXEndpoints.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace uxstacktp {

using namespace moxbase;

namespace {

// A null parameter gives default values, so SendData can hand the framework a real object in
// either case.
tlayer::CYMTransportParameter ToFramework(const CPSTransportParameter* p) {
  tlayer::CYMTransportParameter out;
  if (p) {
    out.m_qwSent = p->m_qwSent;
    out.m_dwFlags = p->m_dwFlags;
  }
  return out;
}

CPSTransportParameter FromFramework(const tlayer::CYMTransportParameter* p) {
  CPSTransportParameter out;
  if (p) {
    out.m_qwSent = p->m_qwSent;
    out.m_dwFlags = p->m_dwFlags;
  }
  return out;
}

unsigned long FrameworkCarrier(DWORD a) {
  return a == UX_CARRIER_DATAGRAM ? tlayer::CYM_CONNECTION_UDP : tlayer::CYM_CONNECTION_TCP;
}

}  // namespace

// -------------------------------------------------------------- transport

CUXTransport::CUXTransport(tlayer::IYMTransport* real, bool packetCarrier)
    : m_pReal(real), m_bPacketCarrier(packetCarrier) {
  // Both addresses are copied now so that GetPeerAddr and GetLocalAddr still answer after
  // Disconnect has let m_pReal go.
  if (real) {
    real->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
    real->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
  }
}

CUXTransport::~CUXTransport() {
  if (m_pReal) m_pReal->Disconnect(0);
}

void CUXTransport::OnReferenceDestory() {
  // No callback after the last release: the framework transport forgets
  // this sink now, the object goes on the next pass.
  Disconnect(0);
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

int CUXTransport::OpenWithSink(UXTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReal) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  // A repeated call only swaps the sink; the framework transport is not opened twice. After a
  // failed open the flag stays false, so the call can be tried again.
  if (m_bOpened) return CYM_OK;
  int rv = m_pReal->OpenWithSink(this);
  if (rv == CYM_OK) m_bOpened = true;
  return rv;
}

int CUXTransport::SendData(CYMMessageBlock& data, CPSTransportParameter* parameter) {
  if (!m_pReal || !m_bOpened) return CYM_ERROR_NOT_INITIALIZED;
  tlayer::CYMTransportParameter p = ToFramework(parameter);
  int rv = m_pReal->SendData(data, &p);
  if (parameter) parameter->m_qwSent = p.m_qwSent;
  return rv;
}

int CUXTransport::SetOption(unsigned long option, void* value) {
  if (!m_pReal) return CYM_ERROR_NOT_INITIALIZED;
  return m_pReal->SetOption(option, value);
}

int CUXTransport::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  // The address options are answered from the copies and work without m_pReal; other option
  // numbers go down untranslated.
  switch (option) {
    case UX_OPT_TRANSPORT_LOCAL_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case UX_OPT_TRANSPORT_PEER_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    default:
      break;
  }
  if (!m_pReal) return CYM_ERROR_NOT_INITIALIZED;
  return m_pReal->GetOption(option, value);
}

int CUXTransport::Disconnect(long reason) {
  // Cleared before the framework call, so a callback made from inside it finds no sink. A second
  // call finds m_pReal empty and still returns CYM_OK.
  m_pSink = nullptr;
  if (m_pReal) {
    m_pReal->Disconnect(reason);
    m_pReal.Reset();
  }
  return CYM_OK;
}

int CUXTransport::GetTransportHandle() const { return m_pReal ? m_pReal->GetTransportHandle() : -1; }

int CUXTransport::GetPeerAddr(CYMInetAddr& peer) {
  if (m_PeerAddr.GetType() == 0) return CYM_ERROR_NOT_INITIALIZED;
  peer = m_PeerAddr;
  return CYM_OK;
}

int CUXTransport::GetLocalAddr(CYMInetAddr& local) {
  if (m_LocalAddr.GetType() == 0) return CYM_ERROR_NOT_INITIALIZED;
  local = m_LocalAddr;
  return CYM_OK;
}

void CUXTransport::MakePacketPrefix(unsigned char* out, size_t payload, const CYMInetAddr& from,
                                    const CYMInetAddr& to) {
  // Zeroing also leaves the checksum bytes 0 for the sum below, and an address field 0 when its
  // address is not IPv4.
  memset(out, 0, UX_PACKET_PREFIX_LEN);
  // The length field has 16 bits: 100 bytes of payload give 120, stored as 0x00 0x78, and a
  // payload above 65515 is held at 0xffff.
  size_t total = UX_PACKET_PREFIX_LEN + payload;
  if (total > 0xffff) total = 0xffff;
  out[0] = 0x45;  // version 4, five 32-bit words
  out[2] = static_cast<unsigned char>(total >> 8);
  out[3] = static_cast<unsigned char>(total);
  out[8] = 64;  // time to live
  out[9] = UX_PROTOCOL_SCTP;
  if (from.GetType() == CYM_AF_INET) {
    uint32_t a = from.GetIpAddrIn4Bytes();  // network order
    memcpy(out + 12, &a, 4);
  }
  if (to.GetType() == CYM_AF_INET) {
    uint32_t a = to.GetIpAddrIn4Bytes();
    memcpy(out + 16, &a, 4);
  }
  // Internet checksum: big-endian 16-bit words are added, carries folded back in and the result
  // inverted. For 100 bytes and no IPv4 addresses, 0x4500 + 0x0078 + 0x4084 = 0x85fc, which
  // inverts to 0x7a03.
  uint32_t sum = 0;
  for (size_t i = 0; i < UX_PACKET_PREFIX_LEN; i += 2) sum += (out[i] << 8) | out[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t check = static_cast<uint16_t>(~sum);
  out[10] = static_cast<unsigned char>(check >> 8);
  out[11] = static_cast<unsigned char>(check);
}

void CUXTransport::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter* parameter) {
  UXTransportSink* sink = m_pSink;
  if (!sink) return;
  CPSTransportParameter p = FromFramework(parameter);
  if (!m_bPacketCarrier) {
    sink->OnReceive(data, this, parameter ? &p : nullptr);
    return;
  }
  const size_t len = data.GetChainedLength();
  // The header and then the chain's blocks, in order, are copied into a new packet that lives only
  // until this call returns.
  CYMMessageBlock packet(UX_PACKET_PREFIX_LEN + len);
  unsigned char prefix[UX_PACKET_PREFIX_LEN];
  MakePacketPrefix(prefix, len, m_PeerAddr, m_LocalAddr);
  packet.Write(prefix, UX_PACKET_PREFIX_LEN);
  for (const CYMMessageBlock* b = &data; b; b = b->GetNext())
    packet.Write(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
  sink->OnReceive(packet, this, parameter ? &p : nullptr);
}

void CUXTransport::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter* parameter) {
  CPSTransportParameter p = FromFramework(parameter);
  if (m_pSink) m_pSink->OnSend(this, parameter ? &p : nullptr);
}

void CUXTransport::OnDisconnect(long reason, tlayer::IYMTransport*) {
  UXTransportSink* sink = m_pSink;
  // Cleared before the call, so the sink hears of one disconnect at most. m_pReal stays held until
  // Disconnect or the destructor.
  m_pSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

// --------------------------------------------------------------- acceptor

CUXAcceptor::~CUXAcceptor() { StopListen(0); }

void CUXAcceptor::OnReferenceDestory() {
  // Stopped at the last release rather than in the destructor, because deletion comes later and a
  // report could arrive in between.
  StopListen(0);
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

int CUXAcceptor::StartListen(UXAcceptorConnectorSink* sink, const CYMInetAddr& local, DWORD a, DWORD b) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  // A running listen must be stopped first; AsycConnect, by contrast, cancels the earlier attempt
  // itself.
  if (m_pReal) return CYM_ERROR_ALREADY_INITIALIZED;
  int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionServerWithThread(FrameworkCarrier(a), m_pReal,
                                                                                      m_pThread);
  if (rv != CYM_OK) return rv;
  // Both conditions count: SCTP asked for over TCP still delivers its bytes without the header.
  m_bPacketCarrier = a == UX_CARRIER_DATAGRAM && b == UX_PROTOCOL_SCTP;
  // Set before the listen starts, so a report made during that call is not dropped.
  m_pSink = sink;
  rv = m_pReal->StartListen(this, local);
  if (rv != CYM_OK) {
    m_pSink = nullptr;
    m_pReal.Reset();
  }
  return rv;
}

int CUXAcceptor::StopListen(long reason) {
  m_pSink = nullptr;
  if (m_pReal) {
    m_pReal->StopListen(reason);
    m_pReal.Reset();
  }
  return CYM_OK;
}

void CUXAcceptor::OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) {
  if (!m_pSink) return;
  if (result != CYM_OK || !transport) {
    m_pSink->OnConnectIndication(result, nullptr, this);
    return;
  }
  auto* made = new (std::nothrow) CUXTransport(transport, m_bPacketCarrier);
  if (!made) return;
  // Released on return, so a sink that wants the connection must take its own reference during the
  // call; otherwise this release disconnects it.
  CYMAutoPtr<CUXTransport> hold(made);  // the indication's own reference
  m_pSink->OnConnectIndication(CYM_OK, made, this);
}

// -------------------------------------------------------------- connector

CUXConnector::~CUXConnector() { CancelConnect(0); }

void CUXConnector::OnReferenceDestory() {
  CancelConnect(0);
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

int CUXConnector::AsycConnect(UXAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout,
                              CYMInetAddr* local, DWORD a, DWORD b) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  CancelConnect(0);
  int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionClientWithThread(FrameworkCarrier(a), m_pReal,
                                                                                      m_pThread);
  if (rv != CYM_OK) return rv;
  m_bPacketCarrier = a == UX_CARRIER_DATAGRAM && b == UX_PROTOCOL_SCTP;
  m_pSink = sink;
  rv = m_pReal->AsycConnect(this, peer, timeout, local);
  if (rv != CYM_OK) {
    m_pSink = nullptr;
    m_pReal.Reset();
  }
  return rv;
}

int CUXConnector::CancelConnect(long reason) {
  (void)reason;
  m_pSink = nullptr;
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  return CYM_OK;
}

void CUXConnector::OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) {
  UXAcceptorConnectorSink* sink = m_pSink;
  if (!sink) return;
  if (result != CYM_OK || !transport) {
    // A result of CYM_OK without a transport is turned into an error, so the sink never sees
    // success with a null transport.
    sink->OnConnectIndication(result != CYM_OK ? result : CYM_ERROR_NETWORK_CONNECT_ERROR, nullptr, this);
    return;
  }
  auto* made = new (std::nothrow) CUXTransport(transport, m_bPacketCarrier);
  if (!made) {
    // The sink is waiting for the outcome of its connect, so lack of memory is reported, where the
    // acceptor returns silently.
    sink->OnConnectIndication(CYM_ERROR_OUT_OF_MEMORY, nullptr, this);
    return;
  }
  CYMAutoPtr<CUXTransport> hold(made);
  sink->OnConnectIndication(CYM_OK, made, this);
}

}  // namespace uxstacktp
