/*
 * Carries pings from node to node over peer channels and finds out under which address this node's
 * data port is seen from outside. Each node on a ping's way looks up the route by the packet's
 * destination and hands the bytes to the next node's channel, until the destination node swaps the
 * two locations and sends the packet back as the answer. A data channel sends a hello, reads the
 * observed address from the reply, probes that address with a random token and adopts it once the
 * token comes in again. The manager owns the channels, keyed by peer address.
 */
#include "zolmservice/datafwd/ZOLMDataPing.h"

#include <cstring>
#include <new>
#include <vector>

#include <openssl/rand.h>

#include "osal/osal.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMNodeAddress;

namespace {

// Trace level of the data channel's address lines.
constexpr int kChannelTraceLevel = 1;

CZOLMNodeAddress LocationOf(const utils::ZOLMNodeLocation& location) {
  CZOLMNodeAddress node;
  node.FromPdu(&location);
  return node;
}

}  // namespace

// ------------------------------------------------------------ data ping

int CZOLMDataPing::DataForwarding(ZOLMPacketPDU& pdu, unsigned long length) {
  // Each lookup yields null when the one before it did, so the one test below covers a missing
  // data service, service or router manager.
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  CZOLMRouterManager* routers = service ? service->GetRouterManager() : nullptr;
  if (!routers) return CYM_ERROR_FAILURE;
  // Only the node part of the destination goes into the key; the process named in the packet plays
  // no part in choosing the item.
  RouteLocationKey key;
  key.datacenterid = CYMGetBE32(pdu.destination.datacenterid);
  key.clusterid = CYMGetBE32(pdu.destination.clusterid);
  key.nodeid = CYMGetBE32(pdu.destination.nodeid);
  CZOLMRouterItem* item = routers->GetItem(key);
  return item ? item->RouteToDst(reinterpret_cast<const char*>(&pdu), length) : CYM_ERROR_FAILURE;
}

// The command is stored before the request goes out, so HandlePingResponse finds it however soon
// the answer comes. Only one is held: with two pings under way, both answers print on the later
// command. A null command is accepted and the ping runs without output.
int CZOLMDataPing::Ping(const CZOLMNodeAddress& node, unsigned long size, ICommand* command) {
  // A counted reference: the answer may come after the command's output ended.
  m_command = command;
  if (command) command->CLIPrintf("ping request\n");
  return SendPing(node, size);
}

// Takes one hop: the topology names the next node and the zone gives the channel to it. The
// packet's own header is not read here, so the caller must pass the same destination the packet
// carries.
int CZOLMDataPing::SendAlongRoute(const CZOLMNodeAddress& node, const char* data, unsigned long length,
                                  CZOLMTransport* arrivedOn) {
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  CZOLMNodeZone* zone = m_service ? m_service->GetZone() : nullptr;
  CZOLMRouteTopology* topology = service ? service->GetRouteTopology() : nullptr;
  if (!topology || !zone) return CYM_ERROR_FAILURE;
  utils::CZOLMNode next;
  CZOLMNodeZone* from = nullptr;
  if (topology->FindPathFromHere(node, next, from) != CYM_OK) return CYM_ERROR_FAILURE;
  CZOLMTransport* channel = zone->FindPeerChannel(next.GetZOLMNodeAddr());
  if (!channel) return CYM_ERROR_FAILURE;
  // If A routes to C through B while B routes to C through A, B would pick A's channel for a
  // packet that came from A; it is dropped here instead. Own pings and answers pass null, which
  // never matches because channel was just tested.
  if (channel == arrivedOn) {
    ++m_loops;
    return CYM_ERROR_FAILURE;
  }
  CYMMessageBlock block(length, data, 0, length);
  return channel->SendPacket(block) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMDataPing::SendPing(const CZOLMNodeAddress& node, unsigned long size) {
  // An oversized request fails before anything is allocated. Size 0 is valid and sends the bare
  // header.
  if (size > utils::kZOLMMaxPacketData) return CYM_ERROR_FAILURE;
  std::vector<char> pdu;
  try {
    pdu.assign(sizeof(ZOLMPacketPDU) + size, '\0');
  } catch (const std::bad_alloc&) {
    return CYM_ERROR_FAILURE;
  }
  osal_printf("CZOLMDataPing::SendPing\n");
  // The total length at byte 2 and the payload length at byte 88 must agree, or
  // ZOLMPacketHeaderFits rejects the packet on arrival. For size 100 they are the header size plus
  // 100, and 100.
  CYMPutBE16(&pdu[0], ZOLM_DATA_PING_REQUEST);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
  CYMPutBE32(&pdu[88], static_cast<uint32_t>(size));
  auto* header = reinterpret_cast<ZOLMPacketPDU*>(pdu.data());
  node.ToPdu(&header->destination);
  CZOLMNodeAddress here;
  // The source is what the answer is routed back to. Without a zone it stays a default address,
  // but SendAlongRoute then fails too, so such a request is not sent.
  if (CZOLMNodeZone* zone = m_service ? m_service->GetZone() : nullptr) zone->GetNodeAddress(here);
  here.ToPdu(&header->source);
  return SendAlongRoute(node, pdu.data(), static_cast<unsigned long>(pdu.size()));
}

int CZOLMDataPing::HandlePingRequest(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from) {
  if (!pdu || !ZOLMPacketHeaderFits(reinterpret_cast<const char*>(pdu), length)) return CYM_ERROR_FAILURE;
  // From here on the PDU's own length counts, not the received one: if 300 bytes arrive and the
  // field says 200, only 200 travel on.
  const unsigned long total = CYMGetBE16(pdu->length);
  osal_printf("CZOLMDataPing::HandlePingRequest\n");
  osal_printf("CZOLMDataPing::HandlePingRequest, from=%s, to=%s,listsize=%d\n",
              LocationOf(pdu->source).ToString().c_str(), LocationOf(pdu->destination).ToString().c_str(), 0);
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  // This must be tested before routing, since the topology has no path from this node to itself.
  if (service && service->GetNodeServiceObject().IsInNodeService(LocationOf(pdu->destination))) {
    return SendPingResponse(pdu, total);
  }
  return SendToNext(pdu, total, from);
}

int CZOLMDataPing::SendPingResponse(ZOLMPacketPDU* pdu, unsigned long length) {
  if (!pdu) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::SendPingResponse\n");
  // The request is turned into the answer in place, so payload and lengths stay as they came. The
  // swap has to precede the send, which routes by the new destination, the node that asked. No
  // arrival channel is passed, because the way back normally is the channel the request came on.
  CYMPutBE16(pdu->type, ZOLM_DATA_PING_RESPONSE);
  std::swap(pdu->source, pdu->destination);
  return SendAlongRoute(LocationOf(pdu->destination), reinterpret_cast<const char*>(pdu), length);
}

int CZOLMDataPing::HandlePingResponse(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from) {
  if (!pdu || !ZOLMPacketHeaderFits(reinterpret_cast<const char*>(pdu), length)) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::HandlePingResponse\n");
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  if (service && service->GetNodeServiceObject().IsInNodeService(LocationOf(pdu->destination))) {
    // An answer for this node ends here and counts as handled even when no command is stored.
    if (m_command) m_command->CLIPrintf("ping response\n");
    return CYM_OK;
  }
  return SendToNext(pdu, CYMGetBE16(pdu->length), from);
}

int CZOLMDataPing::SendToNext(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from) {
  if (!pdu) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::SendToNext\n");
  return SendAlongRoute(LocationOf(pdu->destination), reinterpret_cast<const char*>(pdu), length, from);
}

// ------------------------------------------------------------ data channels

int CZOLMDataChannel::SendKeeAlivePacket() {
  if (!m_server) return CYM_ERROR_FAILURE;
  char hello[kZOLMDataHelloSize];
  // Zeroing keeps leftover stack bytes off the wire.
  memset(hello, 0, sizeof(hello));
  CYMPutBE16(hello, ZOLM_DATA_HELLO);
  CYMPutBE16(hello + 2, static_cast<uint16_t>(kZOLMDataHelloSize));
  utils::inetaddr_to_pdu(m_server->GetPublicAddr(),
                         reinterpret_cast<utils::ZOLMInetAddrCommon*>(hello + kZOLMDataHelloAddrOffset));
  CYMMessageBlock block(sizeof(hello), hello, 0, sizeof(hello));
  return m_server->SendData(block, m_peer);
}

// Only a pointer comes in, so the caller must have checked that kZOLMDataHelloSize bytes are
// there, as HandleHelloResponse does.
int CZOLMDataChannel::HandleKeeAlivePacket(const char* reply) {
  if (!reply) return CYM_ERROR_FAILURE;
  CYMInetAddr seen;
  utils::pdu_to_inetaddr(reinterpret_cast<const utils::ZOLMInetAddrCommon*>(reply + kZOLMDataHelloAddrOffset), seen);
  static const char kPrefix[] = "CZOLMDataChannel::HandleKeeAlivePacket";
  CYM_TRACE(kChannelTraceLevel, kPrefix << " publicaddr=" << seen.GetIpDisplayName() << ",port=" << seen.GetPort());
  CYM_TRACE(kChannelTraceLevel, kPrefix << " m_mypublicpeer=" << m_myPublicPeer.GetIpDisplayName()
                                        << ",port=" << m_myPublicPeer.GetPort());
  CYM_TRACE(kChannelTraceLevel, kPrefix << " m_peer=" << m_peer.GetIpDisplayName() << ",port=" << m_peer.GetPort());
  CZOLMDataService* service = m_server ? m_server->GetService() : nullptr;
  CZOLMNodeZone* zone = service ? service->GetZone() : nullptr;
  CZOLMLocalNodeItem* local = zone ? zone->GetLocalNodeItem() : nullptr;
  if (local) CYM_TRACE(kChannelTraceLevel, kPrefix << " pitem=" << local->GetNodeAddr().ToString());
  // Nothing to check when the address is already adopted or has port 0, which also marks "nothing
  // pending" in Confirm. The reply still counts as handled.
  if (seen == m_myPublicPeer || seen.GetPort() == 0 || !m_server) return CYM_OK;
  // What the peer says it saw is checked with this node's own data server:
  // a hello with a fresh token goes to that address, and the address counts
  // only when the hello reaches this port.
  if (RAND_bytes(m_token, sizeof(m_token)) != 1) return CYM_OK;
  // One address waits at a time: a later reply with another address replaces both token and
  // address, and the earlier hello then no longer confirms anything.
  m_pending = seen;
  char hello[kZOLMDataHelloSize];
  memset(hello, 0, sizeof(hello));
  CYMPutBE16(hello, ZOLM_DATA_HELLO);
  CYMPutBE16(hello + 2, static_cast<uint16_t>(kZOLMDataHelloSize));
  memcpy(hello + kZOLMDataHelloTokenOffset, m_token, sizeof(m_token));
  m_server->SendData(hello, sizeof(hello), seen);
  return CYM_OK;
}

int CZOLMDataChannel::Confirm(const char* hello) {
  static const unsigned char kNone[sizeof(m_token)] = {};
  if (!hello || m_pending.GetPort() == 0 || !memcmp(m_token, kNone, sizeof(m_token)) ||
      memcmp(hello + kZOLMDataHelloTokenOffset, m_token, sizeof(m_token)) != 0) {
    return CYM_ERROR_FAILURE;
  }
  // Token and pending address are cleared before the address is adopted, so they work once: a
  // second copy of the same hello fails here and is answered like an ordinary one.
  const CYMInetAddr seen = m_pending;
  m_pending = CYMInetAddr();
  memset(m_token, 0, sizeof(m_token));
  Adopt(seen);
  return CYM_OK;
}

void CZOLMDataChannel::Adopt(const CYMInetAddr& seen) {
  if (seen == m_myPublicPeer) return;
  CZOLMDataService* service = m_server ? m_server->GetService() : nullptr;
  CZOLMNodeZone* zone = service ? service->GetZone() : nullptr;
  CZOLMLocalNodeItem* local = zone ? zone->GetLocalNodeItem() : nullptr;
  // The channel remembers the address even without a local node item; only the update and the
  // announcement through the node DB need one.
  m_myPublicPeer = seen;
  m_learnt = true;
  if (local) local->UpdateNodeDataPublicAddr(seen);
  CZOLMNodeDB* nodeDB = zone ? zone->m_nodeDB : nullptr;
  if (nodeDB && local) nodeDB->HandleUpdateDataPublicAddr(local->GetNodeAddr(), seen, true);
}

// Hashes the printed form, so addresses that compare equal must also print the same or lookups
// would miss.
size_t CZOLMDataChannelManager::Hash::operator()(const CYMInetAddr& a) const {
  return std::hash<std::string>()(std::string(a.ToString().c_str()));
}

int CZOLMDataChannelManager::CreateDataChannel(const CYMInetAddr& peer) {
  return CreateDataChannel(peer, CZOLMNodeAddress());
}

int CZOLMDataChannelManager::CreateDataChannel(const CYMInetAddr& peer, const CZOLMNodeAddress& node) {
  if (!m_service || m_channels.count(peer)) return CYM_ERROR_FAILURE;
  // Done before the size test so that a node whose address changed can reuse its own slot: 256
  // channels drop to 255 and the new one fits. A null node removes nothing.
  if (!node.IsNull()) RemoveDataChannels(node);
  if (m_channels.size() >= kMaxChannels) {
    CYM_TRACE(0, "CZOLMDataChannelManager::CreateDataChannel, " << m_channels.size() << " channels already, none to "
                                                                << peer.ToString());
    return CYM_ERROR_FAILURE;
  }
  std::unique_ptr<CZOLMDataChannel> channel(new (std::nothrow) CZOLMDataChannel(&m_service->GetDataServer(), peer));
  if (!channel) return CYM_ERROR_OUT_OF_MEMORY;
  channel->SetNode(node);
  CZOLMDataChannel* created = channel.get();
  // The channel must be in the table before its hello leaves, since the reply is matched through
  // GetDataChannel. The hello's own result is not passed on.
  m_channels.emplace(peer, std::move(channel));
  created->SendKeeAlivePacket();
  return CYM_OK;
}

void CZOLMDataChannelManager::RemoveDataChannels(const CZOLMNodeAddress& node) {
  // The table is keyed by peer address, so finding a node takes a full scan. The argument must not
  // be a reference to a stored channel's own node, which erase would destroy while the loop still
  // compares with it.
  for (auto it = m_channels.begin(); it != m_channels.end();) {
    const CZOLMNodeAddress& of = it->second->GetNode();
    if (of.GetClusterId() == node.GetClusterId() && of.GetDataCenterId() == node.GetDataCenterId() &&
        of.GetNodeId() == node.GetNodeId()) {
      it = m_channels.erase(it);
    } else {
      ++it;
    }
  }
}

int CZOLMDataChannelManager::ConfirmHello(const char* hello) {
  // The hello does not say which channel sent it, so each is asked in turn; a failed Confirm
  // changes nothing in the channel.
  for (auto& entry : m_channels) {
    if (entry.second->Confirm(hello) == CYM_OK) return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

CZOLMDataChannel* CZOLMDataChannelManager::GetDataChannel(const CYMInetAddr& peer) const {
  auto it = m_channels.find(peer);
  return it == m_channels.end() ? nullptr : it->second.get();
}

}  // namespace zolmservice
}  // namespace zolm
