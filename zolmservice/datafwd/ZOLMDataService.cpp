/*
 * Runs the node's UDP data port: opens the socket, sorts arriving datagrams by the type in their
 * first two bytes and sends datagrams out. OnReceive checks the lengths, then passes hellos and
 * their replies to the data channels, probes to the P2P prober and data packets to the current
 * forwarder, which is given this server to send with. While a packet is being forwarded,
 * m_arrivedFrom holds its sender's address so that SendData can refuse to return it. Sending works
 * only after StartListen has succeeded.
 */
#include "zolmservice/datafwd/ZOLMDataService.h"

#include <cstring>
#include <list>

#include "ZOLMNodeAddress.h"
#include "tlayer/YMConnectionManager.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataFwd.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMSendBatch.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

using utils::ZOLMPacketPDU;

namespace {

// Trace level of the line per datagram: the most verbose one.
constexpr int kDatagramTraceLevel = 9;

}  // namespace

// Checks that the received bytes hold the whole packet. With a header of H bytes, H+50 received, a
// total of H+40 and a payload of 40 pass; a payload of 41 does not. Bytes beyond the total are
// allowed.
bool ZOLMPacketHeaderFits(const char* data, unsigned long length) {
  if (!data || length < sizeof(ZOLMPacketPDU)) return false;
  const unsigned long total = CYMGetBE16(data + 2);
  // The lower bound on total also keeps the subtraction below from wrapping around.
  if (total < sizeof(ZOLMPacketPDU) || total > length) return false;
  const uint64_t payload = CYMGetBE32(data + 88);
  return payload <= total - sizeof(ZOLMPacketPDU);
}

// ------------------------------------------------------------ data server

CZOLMDataServer::~CZOLMDataServer() { StoptListen(); }

CZOLMNodeZone* CZOLMDataServer::Zone() const { return m_service ? m_service->GetZone() : nullptr; }

CZOLMService* CZOLMDataServer::Service() const { return m_service ? m_service->GetService() : nullptr; }

int CZOLMDataServer::StartListen(CYMInetAddr& address) {
  // A transport left from an earlier call, even one whose bind failed, is used again.
  if (!m_transport) {
    const int rv = tlayer::CYMConnectionManager::Instance()->CreateUDPTransport(this, m_transport);
    if (rv != CYM_OK || !m_transport) {
      CYM_TRACE(0, "CZOLMDataServer::StartListen, no UDP socket object (" << CYMResultText(rv) << ") this=" << this);
      m_transport.Reset();
      m_started = false;
      return CYM_ERROR_FAILURE;
    }
  }
  m_listenAddr = address;
  // Until SetPublicAddr is called, the listen address serves as the public one. Starting again
  // therefore replaces a public address set before.
  m_publicAddr = address;
  const int rv = m_transport->StartListen(m_listenAddr);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CZOLMDataServer::StartListen, " << m_listenAddr.ToString() << " cannot be bound ("
                                                  << CYMResultText(rv) << ")");
    m_started = false;
    return CYM_ERROR_FAILURE;
  }
  m_started = true;
  // The addresses are handed out only after the bind succeeded, so nobody is told of a port that
  // is not open. The zone, the peer channels and the local applications each get them.
  if (CZOLMNodeZone* zone = Zone()) {
    zone->UpdateLocalNodeDataAddr(m_listenAddr, true);
    zone->UpdateLocalNodeDataPublicAddr(m_publicAddr, true);
  }
  if (CZOLMService* service = Service()) {
    if (CZOLMSessionManager* sessions = service->GetSessionManager()) {
      std::list<CZOLMTransport*> list;
      sessions->GetSessionList(list);
      for (CZOLMTransport* session : list) {
        // The session list may hold transports of other kinds; those are skipped.
        if (auto* channel = dynamic_cast<CZOLMPeerChannel*>(session)) channel->UpdateLocalDataServer(m_listenAddr);
      }
    }
    service->GetLocalAppManager().UpdateLocalDataServer(m_listenAddr);
  }
  return CYM_OK;
}

// May be called repeatedly and on a server that never started; the destructor relies on that.
int CZOLMDataServer::StoptListen() {
  if (m_transport) {
    m_transport->StopListen();
    m_transport.Reset();
  }
  m_started = false;
  return CYM_OK;
}

int CZOLMDataServer::GetBoundAddr(CYMInetAddr& out) const {
  // The answer comes from the transport rather than from m_listenAddr, and only while the port is
  // open.
  if (!m_transport || !m_started) return CYM_ERROR_NOT_INITIALIZED;
  return m_transport->GetLocalAddr(out);
}

int CZOLMDataServer::SetPublicAddr(CYMInetAddr& address) {
  // Port 0 cannot be reached, so it is refused and the previous address stays in use.
  if (address.GetPort() == 0) return CYM_ERROR_FAILURE;
  m_publicAddr = address;
  if (CZOLMNodeZone* zone = Zone()) zone->UpdateLocalNodeDataPublicAddr(m_publicAddr, true);
  return CYM_OK;
}

// This form does not compare the target with m_arrivedFrom. A forwarder that relays a packet has
// to use the form with raw bytes to be covered by that rule.
int CZOLMDataServer::SendData(CYMMessageBlock& data, const CYMInetAddr& to) {
  if (!m_started || !m_transport) return CYM_ERROR_FAILURE;
  return m_transport->SendData(data, to) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMDataServer::SendData(const char* data, unsigned long length, const CYMInetAddr& to) {
  if (!m_started || !m_transport) return CYM_ERROR_FAILURE;
  // A packet being relayed never goes back where it came from: two nodes
  // whose routes point at each other would pass it to and fro for good.
  if (m_arrivedFrom && *m_arrivedFrom == to) {
    ++m_loops;
    return CYM_ERROR_FAILURE;
  }
  return m_transport->SendData(data, length, to) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMDataServer::OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) {
  const char* data = datagram.GetTopLevelReadPtr();
  const unsigned long length = datagram.GetTopLevelLength();
  ++m_received;
  // The type and length fields read below lie in the first four bytes, so shorter datagrams must
  // be turned away first.
  if (!data || length < 8) {
    ++m_dropped;
    return;
  }
  CYM_TRACE(kDatagramTraceLevel, "CZOLMDataServer::OnReceive publicaddr=" << from.GetIpDisplayName()
                                                                         << ",port=" << from.GetPort());
  // This is the length the sender claims. If 200 bytes arrive claiming 300, the datagram is
  // dropped; if 300 arrive claiming 200, the handlers see 200. It can also be as low as 0, which
  // is why each handler tests it against its own minimum.
  const unsigned long total = CYMGetBE16(data + 2);
  // Starting from failure makes unknown types, cut-off datagrams and bad packet headers count as
  // dropped without a branch of their own.
  int rv = CYM_ERROR_FAILURE;
  // The port is read datagram by datagram: what the datagrams of this pass
  // send to processes and channels leaves together when the pass ends.
  CZOLMSendBatch::HoldUntilPassEnd();
  if (total <= length) {
    switch (CYMGetBE16(data)) {
      case ZOLM_DATA_HELLO:
        rv = HandleHello(data, total, from);
        break;
      case ZOLM_DATA_HELLO_REPLY:
        rv = HandleHelloResponse(data, total, from);
        break;
      case ZOLM_DATA_PACKET:
        // A packet from the network is never for a local sender: a drop
        // is only counted.
        if (ZOLMPacketHeaderFits(data, total)) {
          // Set only around this call: replies to hellos must go back to their sender, and
          // SendData would refuse them if it were still set. It points at the caller's address
          // object and must not outlive the call. The forwarder works on the receive buffer
          // itself, not on a copy.
          m_arrivedFrom = &from;
          rv = DataProcess(*reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(data)), total);
          m_arrivedFrom = nullptr;
        }
        break;
      case ZOLM_DATA_PROBER_REQUEST:
        rv = HandleProberRequest(data, total, from);
        break;
      case ZOLM_DATA_PROBER_RESPONSE:
        rv = HandleProberResponse(data, total, from);
        break;
      case ZOLM_DATA_PUBLIC_ADDR_REQUEST:
        rv = HandleGetPublicAddrRequest(data, total, from);
        break;
      default:
        break;
    }
  }
  if (rv != CYM_OK) ++m_dropped;
}

int CZOLMDataServer::HandleHello(const char* data, unsigned long length, const CYMInetAddr& from) {
  // A reply is never larger than its request.
  if (!data || length < kZOLMDataHelloSize) return CYM_ERROR_FAILURE;
  // This node's own check of an address a peer said it saw: not answered.
  if (m_service && m_service->GetDataChannelManager().ConfirmHello(data) == CYM_OK) return CYM_OK;
  // The reply tells the peer how its address looks from here: a hello sent from port 7000 that
  // arrives as coming from port 41000 gets 41000 back.
  char reply[kZOLMDataHelloSize];
  memset(reply, 0, sizeof(reply));
  CYMPutBE16(reply, ZOLM_DATA_HELLO_REPLY);
  CYMPutBE16(reply + 2, static_cast<uint16_t>(kZOLMDataHelloSize));
  utils::inetaddr_to_pdu(from, reinterpret_cast<utils::ZOLMInetAddrCommon*>(reply + kZOLMDataHelloAddrOffset));
  return SendData(reply, sizeof(reply), from);
}

int CZOLMDataServer::HandleGetPublicAddrRequest(const char* data, unsigned long length, const CYMInetAddr& from) {
  if (!data || length < kZOLMDataPublicAddrRequestSize) return CYM_ERROR_FAILURE;
  char reply[kZOLMDataPublicAddrResponseSize];
  memset(reply, 0, sizeof(reply));
  CYMPutBE16(reply, ZOLM_DATA_PUBLIC_ADDR_RESPONSE);
  CYMPutBE16(reply + 2, static_cast<uint16_t>(sizeof(reply)));
  // Answers the same question as a hello reply but needs no channel and changes no state. The
  // address starts at byte 8 here, not at the hello's offset.
  utils::inetaddr_to_pdu(from, reinterpret_cast<utils::ZOLMInetAddrCommon*>(reply + 8));
  return SendData(reply, sizeof(reply), from);
}

int CZOLMDataServer::HandleHelloResponse(const char* data, unsigned long length, const CYMInetAddr& from) {
  if (!data || length < kZOLMDataHelloSize) return CYM_ERROR_FAILURE;
  // Only a peer this node opened a channel to, and so sent a hello to, has its reply accepted.
  CZOLMDataChannel* channel = m_service ? m_service->GetDataChannelManager().GetDataChannel(from) : nullptr;
  if (!channel) return CYM_ERROR_FAILURE;
  return channel->HandleKeeAlivePacket(data);
}

int CZOLMDataServer::HandleProberRequest(const char* data, unsigned long length, const CYMInetAddr& from) {
  // The prober gets no length, so the size has to be settled before the call.
  if (!data || length < kZOLMDataProberSize) return CYM_ERROR_FAILURE;
  CZOLMService* service = Service();
  if (!service) return CYM_ERROR_FAILURE;
  return service->GetP2PService().GetProber().HandleProberRequest(this, data, from);
}

int CZOLMDataServer::HandleProberResponse(const char* data, unsigned long length, const CYMInetAddr& from) {
  if (!data || length < kZOLMDataProberSize) return CYM_ERROR_FAILURE;
  CZOLMService* service = Service();
  if (!service) return CYM_ERROR_FAILURE;
  return service->GetP2PService().GetProber().HandleProberResponse(this, data, from);
}

int CZOLMDataServer::LocalPacketProcess(ZOLMPacketPDU& pdu, unsigned long length) {
  CZOLMService* service = Service();
  if (!service) return CYM_ERROR_FAILURE;
  const char* data = reinterpret_cast<const char*>(&pdu);
  const uint16_t jno = CYMGetBE16(pdu.destination.worda);
  CZOLMNodeService& nodes = service->GetNodeServiceObject();
  // Any number but 0xFFFF names one process, and its endpoint's result is returned. 0xFFFF
  // addresses all endpoints of the node: one that fails does not stop the others, and the result
  // is CYM_OK even when there are none.
  if (jno != 0xFFFF) {
    CZOLMServerEndpoint* endpoint = nodes.GetEPByJno(jno);
    return endpoint ? endpoint->SendPdu(data, length) : CYM_ERROR_FAILURE;
  }
  std::list<CZOLMServerEndpoint*> endpoints;
  nodes.GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) endpoint->SendPdu(data, length);
  return CYM_OK;
}

int CZOLMDataServer::DataProcess(ZOLMPacketPDU& pdu, unsigned long length) {
  CZOLMService* service = Service();
  CZOLMDataFwdTable* table = service ? service->GetDataFwdTable() : nullptr;
  // The selection runs for every packet, so a newly registered forwarder with a higher priority
  // takes over from the next packet on.
  IZOLMDataFwd* forwarder = table ? table->GetNextFwd() : nullptr;
  if (!forwarder) return CYM_ERROR_FAILURE;
  return forwarder->DataForwarding(this, pdu, length) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Prints the stored addresses, so after a stop the last ones used still appear, next to the Stop
// state.
void CZOLMDataServer::CmdPrintf(const ZOLMLinePrinter& print) const {
  ZOLMCmdPrintf(print, "%s", m_started ? "\tstate:Start" : "\tstate:Stop");
  utils::CZOLMNodeAddress node;
  if (CZOLMNodeZone* zone = Zone()) zone->GetNodeAddress(node);
  ZOLMCmdPrintf(print, "  Node Zone: %s", node.ToString().c_str());
  ZOLMCmdPrintf(print, "  Host listen Address:%s:%d", m_listenAddr.GetIpDisplayName().c_str(),
                static_cast<int>(m_listenAddr.GetPort()));
  ZOLMCmdPrintf(print, "  public Listen Address:%s:%d", m_publicAddr.GetIpDisplayName().c_str(),
                static_cast<int>(m_publicAddr.GetPort()));
}

// ------------------------------------------------------------ data service

CZOLMDataService::CZOLMDataService(CZOLMNodeZone* zone)
    : m_zone(zone), m_service(zone ? zone->GetService() : nullptr), m_server(this), m_ping(this), m_fwdChannels(m_service),
      m_channels(this) {}

// Only the data server has work to do here; the ping and both channel tables are ready once
// constructed.
int CZOLMDataService::Init() { return m_server.Init(); }

}  // namespace zolmservice
}  // namespace zolm
