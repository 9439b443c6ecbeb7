#include "zolmservice/datafwd/ZOLMDataPing.h"

#include <cstring>
#include <new>
#include <vector>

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
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  CZOLMRouterManager* routers = service ? service->GetRouterManager() : nullptr;
  if (!routers) return CYM_ERROR_FAILURE;
  RouteLocationKey key;
  key.datacenterid = CYMGetBE32(pdu.destination.datacenterid);
  key.clusterid = CYMGetBE32(pdu.destination.clusterid);
  key.nodeid = CYMGetBE32(pdu.destination.nodeid);
  CZOLMRouterItem* item = routers->GetItem(key);
  return item ? item->RouteToDst(reinterpret_cast<const char*>(&pdu), length) : CYM_ERROR_FAILURE;
}

int CZOLMDataPing::Ping(const CZOLMNodeAddress& node, unsigned long size, ICommand* command) {
  // A counted reference: the answer may come after the command's output ended.
  m_command = command;
  if (command) command->CLIPrintf("ping request\n");
  return SendPing(node, size);
}

int CZOLMDataPing::SendAlongRoute(const CZOLMNodeAddress& node, const char* data, unsigned long length) {
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  CZOLMNodeZone* zone = m_service ? m_service->GetZone() : nullptr;
  CZOLMRouteTopology* topology = service ? service->GetRouteTopology() : nullptr;
  if (!topology || !zone) return CYM_ERROR_FAILURE;
  utils::CZOLMNode next;
  CZOLMNodeZone* from = nullptr;
  if (topology->FindPathFromHere(node, next, from) != CYM_OK) return CYM_ERROR_FAILURE;
  CZOLMTransport* channel = zone->FindPeerChannel(next.GetZOLMNodeAddr());
  if (!channel) return CYM_ERROR_FAILURE;
  CYMMessageBlock block(length, data, 0, length);
  return channel->SendPacket(block) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMDataPing::SendPing(const CZOLMNodeAddress& node, unsigned long size) {
  if (size > utils::kZOLMMaxPacketData) return CYM_ERROR_FAILURE;
  std::vector<char> pdu;
  try {
    pdu.assign(sizeof(ZOLMPacketPDU) + size, '\0');
  } catch (const std::bad_alloc&) {
    return CYM_ERROR_FAILURE;
  }
  osal_printf("CZOLMDataPing::SendPing\n");
  CYMPutBE16(&pdu[0], ZOLM_DATA_PING_REQUEST);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
  CYMPutBE32(&pdu[88], static_cast<uint32_t>(size));
  auto* header = reinterpret_cast<ZOLMPacketPDU*>(pdu.data());
  node.ToPdu(&header->destination);
  CZOLMNodeAddress here;
  if (CZOLMNodeZone* zone = m_service ? m_service->GetZone() : nullptr) zone->GetNodeAddress(here);
  here.ToPdu(&header->source);
  return SendAlongRoute(node, pdu.data(), static_cast<unsigned long>(pdu.size()));
}

int CZOLMDataPing::HandlePingRequest(ZOLMPacketPDU* pdu, unsigned long length) {
  if (!pdu || !ZOLMPacketHeaderFits(reinterpret_cast<const char*>(pdu), length)) return CYM_ERROR_FAILURE;
  const unsigned long total = CYMGetBE16(pdu->length);
  osal_printf("CZOLMDataPing::HandlePingRequest\n");
  osal_printf("CZOLMDataPing::HandlePingRequest, from=%s, to=%s,listsize=%d\n",
              LocationOf(pdu->source).ToString().c_str(), LocationOf(pdu->destination).ToString().c_str(), 0);
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  if (service && service->GetNodeServiceObject().IsInNodeService(LocationOf(pdu->destination))) {
    return SendPingResponse(pdu, total);
  }
  return SendToNext(pdu, total);
}

int CZOLMDataPing::SendPingResponse(ZOLMPacketPDU* pdu, unsigned long length) {
  if (!pdu) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::SendPingResponse\n");
  CYMPutBE16(pdu->type, ZOLM_DATA_PING_RESPONSE);
  std::swap(pdu->source, pdu->destination);
  return SendAlongRoute(LocationOf(pdu->destination), reinterpret_cast<const char*>(pdu), length);
}

int CZOLMDataPing::HandlePingResponse(ZOLMPacketPDU* pdu, unsigned long length) {
  if (!pdu || !ZOLMPacketHeaderFits(reinterpret_cast<const char*>(pdu), length)) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::HandlePingResponse\n");
  CZOLMService* service = m_service ? m_service->GetService() : nullptr;
  if (service && service->GetNodeServiceObject().IsInNodeService(LocationOf(pdu->destination))) {
    if (m_command) m_command->CLIPrintf("ping response\n");
    return CYM_OK;
  }
  return SendToNext(pdu, CYMGetBE16(pdu->length));
}

int CZOLMDataPing::SendToNext(ZOLMPacketPDU* pdu, unsigned long length) {
  if (!pdu) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMDataPing::SendToNext\n");
  return SendAlongRoute(LocationOf(pdu->destination), reinterpret_cast<const char*>(pdu), length);
}

// ------------------------------------------------------------ data channels

int CZOLMDataChannel::SendKeeAlivePacket() {
  if (!m_server) return CYM_ERROR_FAILURE;
  char hello[kZOLMDataHelloSize];
  memset(hello, 0, sizeof(hello));
  CYMPutBE16(hello, ZOLM_DATA_HELLO);
  CYMPutBE16(hello + 2, static_cast<uint16_t>(kZOLMDataHelloSize));
  utils::inetaddr_to_pdu(m_server->GetPublicAddr(),
                         reinterpret_cast<utils::ZOLMInetAddrCommon*>(hello + kZOLMDataHelloAddrOffset));
  CYMMessageBlock block(sizeof(hello), hello, 0, sizeof(hello));
  return m_server->SendData(block, m_peer);
}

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
  if (seen == m_myPublicPeer) return CYM_OK;
  m_myPublicPeer = seen;
  m_learnt = true;
  if (local) local->UpdateNodeDataPublicAddr(seen);
  CZOLMNodeDB* nodeDB = zone ? zone->m_nodeDB : nullptr;
  if (nodeDB && local) nodeDB->HandleUpdateDataPublicAddr(local->GetNodeAddr(), seen, true);
  return CYM_OK;
}

size_t CZOLMDataChannelManager::Hash::operator()(const CYMInetAddr& a) const {
  return std::hash<std::string>()(std::string(a.ToString().c_str()));
}

int CZOLMDataChannelManager::CreateDataChannel(const CYMInetAddr& peer) {
  if (!m_service || m_channels.count(peer)) return CYM_ERROR_FAILURE;
  std::unique_ptr<CZOLMDataChannel> channel(new (std::nothrow) CZOLMDataChannel(&m_service->GetDataServer(), peer));
  if (!channel) return CYM_ERROR_OUT_OF_MEMORY;
  CZOLMDataChannel* created = channel.get();
  m_channels.emplace(peer, std::move(channel));
  created->SendKeeAlivePacket();
  return CYM_OK;
}

CZOLMDataChannel* CZOLMDataChannelManager::GetDataChannel(const CYMInetAddr& peer) const {
  auto it = m_channels.find(peer);
  return it == m_channels.end() ? nullptr : it->second.get();
}

}  // namespace zolmservice
}  // namespace zolm
