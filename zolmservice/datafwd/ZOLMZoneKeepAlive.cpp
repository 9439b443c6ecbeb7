#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"

#include <cstring>
#include <new>
#include <vector>

#include "ZOLMPdu.h"
#include "osal/osal.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMNode;
using utils::CZOLMNodeAddress;
using utils::ZOLMNodeLocation;

namespace {

CZOLMNodeAddress LocationAt(const char* data) {
  CZOLMNodeAddress node;
  node.FromPdu(reinterpret_cast<const ZOLMNodeLocation*>(data));
  return node;
}

// The node list of the route from the zone's node to `to`; empty when
// there is none.
std::list<CZOLMNodeAddress> PathTo(CZOLMNodeZone* zone, const CZOLMNodeAddress& to) {
  std::list<CZOLMNodeAddress> out;
  if (!zone || !zone->m_routeTopology) return out;
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  std::list<CZOLMNode> nodes;
  if (zone->m_routeTopology->FindPathListByNode(here, to, nodes) != CYM_OK) {
    // A node learnt after the last build (its links came in after it) has
    // no path until the next tick: the pending change is built now.
    if (!zone->m_buildTopology || !zone->m_buildTopology->BuildIfChanged() ||
        zone->m_routeTopology->FindPathListByNode(here, to, nodes) != CYM_OK) {
      return out;
    }
  }
  for (const CZOLMNode& node : nodes) out.push_back(node.GetZOLMNodeAddr());
  return out;
}

bool IsThisNode(CZOLMNodeZone* zone, const CZOLMNodeAddress& node) {
  if (!zone) return false;
  if (zone->m_nodeService) return zone->m_nodeService->IsInNodeService(node);
  return node.GetClusterId() == zone->m_clusterid && node.GetDataCenterId() == zone->m_datacenterid &&
         node.GetNodeId() == zone->m_nodeid;
}

// Builds and sends one source-routed PDU along the route to `to`.
int SendAlongPath(CZOLMNodeZone* zone, uint16_t type, const CZOLMNodeAddress& to,
                  const std::list<CZOLMNodeAddress>& path, const char* payload, unsigned long length) {
  if (!zone || path.size() < 2) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  CZOLMTransport* channel = zone->FindPeerChannel(*std::next(path.begin()));
  if (!channel) return CYM_ERROR_FAILURE;
  CYMMessageBlock* block = ZOLMBuildSourceRouted(type, here, to, path, payload, length);
  if (!block) return CYM_ERROR_FAILURE;
  const int rv = channel->SendPacket(*block);
  block->DestroyChained();
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace

bool ZOLMSourceRoutedFits(const char* data, unsigned long length) {
  if (!data || length < kZOLMSourceRoutedHeaderSize) return false;
  const unsigned long total = CYMGetBE16(data + 2);
  if (total < kZOLMSourceRoutedHeaderSize || total > length) return false;
  const unsigned long index = CYMGetBE16(data + 88);
  const unsigned long count = CYMGetBE16(data + 90);
  return index < count && kZOLMSourceRoutedHeaderSize + kZOLMHopEntrySize * count <= total;
}

CYMMessageBlock* ZOLMBuildSourceRouted(uint16_t type, const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                       const std::list<CZOLMNodeAddress>& path, const char* payload,
                                       unsigned long length) {
  const size_t total = kZOLMSourceRoutedHeaderSize + kZOLMHopEntrySize * path.size() + length;
  if (total > 0xFFFF || path.size() > 0xFFFF || (length && !payload)) return nullptr;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(total);
  if (!block) return nullptr;
  char* pdu = block->GetTopLevelWritePtr();
  memset(pdu, 0, total);
  CYMPutBE16(pdu, type);
  CYMPutBE16(pdu + 2, static_cast<uint16_t>(total));
  from.ToPdu(reinterpret_cast<ZOLMNodeLocation*>(pdu + 8));
  to.ToPdu(reinterpret_cast<ZOLMNodeLocation*>(pdu + 48));
  CYMPutBE16(pdu + 88, 1);
  CYMPutBE16(pdu + 90, static_cast<uint16_t>(path.size()));
  char* entry = pdu + kZOLMSourceRoutedHeaderSize;
  for (const CZOLMNodeAddress& node : path) {
    CYMPutBE32(entry, node.GetClusterId());
    CYMPutBE32(entry + 4, node.GetDataCenterId());
    CYMPutBE32(entry + 8, node.GetNodeId());
    entry += kZOLMHopEntrySize;
  }
  if (length) memcpy(entry, payload, length);
  block->AdvanceTopLevelWritePtr(total);
  return block;
}

int ZOLMRelaySourceRouted(CZOLMNodeZone* zone, const char* data) {
  const unsigned long total = CYMGetBE16(data + 2);
  const unsigned long next = CYMGetBE16(data + 88) + 1ul;
  const unsigned long count = CYMGetBE16(data + 90);
  if (!zone || next >= count) return CYM_ERROR_FAILURE;
  const char* entry = data + kZOLMSourceRoutedHeaderSize + kZOLMHopEntrySize * next;
  CZOLMTransport* channel = zone->FindPeerChannel(CYMGetBE32(entry), CYMGetBE32(entry + 4), CYMGetBE32(entry + 8));
  if (!channel) return CYM_ERROR_FAILURE;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(total, data, 0, total);
  if (!block) return CYM_ERROR_FAILURE;
  CYMPutBE16(block->GetTopLevelReadPtr() + 88, static_cast<uint16_t>(next));
  const int rv = channel->SendPacket(*block);
  block->DestroyChained();
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ keepalive

CZOLMNodeZoneKeepAlive::CZOLMNodeZoneKeepAlive(CZOLMNodeZone* zone)
    : m_zone(zone), m_nodeDB(zone ? zone->m_nodeDB : nullptr) {}

int CZOLMNodeZoneKeepAlive::Init(uint32_t periodMs) {
  m_periodMs = static_cast<int>(periodMs);
  StartKeepAlive();
  return CYM_OK;
}

int CZOLMNodeZoneKeepAlive::SetTimeout(int periodMs) {
  if (periodMs != 0 && periodMs < 1000) periodMs = 1000;
  m_periodMs = periodMs;
  return StartKeepAlive();
}

int CZOLMNodeZoneKeepAlive::StartKeepAlive() {
  m_timer.Cancel();
  if (m_periodMs == 0) return CYM_OK;
  const long seconds = std::max(1L, static_cast<long>(static_cast<uint32_t>(m_periodMs) / 1000));
  return m_timer.Schedule(this, CYMTimeValue(seconds, 0), 0);
}

void CZOLMNodeZoneKeepAlive::OnTimer(CYMTimerWrapperID*) {
  if (!m_nodeDB) return;
  std::vector<CZOLMNodeAddress> nodes;
  m_nodeDB->DumpNodes([&](CZOLMNodeItem* item) {
    if (item && !item->IsLocal()) nodes.push_back(item->GetNodeAddr());
  });
  // Nodes this one let expire hear from it a while longer, over a known
  // node they had a link from: one that let this node expire in turn takes
  // it back, and its keepalives then bring it back here.
  std::vector<std::pair<CZOLMNodeAddress, std::vector<CZOLMNodeAddress>>> expired;
  m_nodeDB->DumpExpired([&](const CZOLMNode& node, const std::vector<CZOLMLink>& links) {
    expired.emplace_back(node.GetZOLMNodeAddr(), std::vector<CZOLMNodeAddress>());
    for (const CZOLMLink& link : links) {
      if (NodeLocationKey(link.m_second) == NodeLocationKey(node)) {
        expired.back().second.push_back(link.m_first.GetZOLMNodeAddr());
      }
    }
  });
  // Sent outside the node DB's walk: a send may end in a channel's loss.
  for (const CZOLMNodeAddress& node : nodes) {
    SendAlongPath(m_zone, ZOLM_ZONE_KEEPALIVE, node, PathTo(m_zone, node), nullptr, 0);
  }
  for (const auto& entry : expired) {
    for (const CZOLMNodeAddress& via : entry.second) {
      // A link from this node was a channel, and that channel is gone.
      if (IsThisNode(m_zone, via) || !m_nodeDB->GetNodeItem(via)) continue;
      std::list<CZOLMNodeAddress> path = PathTo(m_zone, via);
      if (path.size() < 2) continue;
      path.push_back(entry.first);
      if (SendAlongPath(m_zone, ZOLM_ZONE_KEEPALIVE, entry.first, path, nullptr, 0) == CYM_OK) break;
    }
  }
}

int CZOLMNodeZoneKeepAlive::SendKeepAlive(CZOLMNodeItem* item) {
  if (!item || item->IsLocal()) return CYM_ERROR_FAILURE;
  const CZOLMNodeAddress node = item->GetNodeAddr();
  return SendAlongPath(m_zone, ZOLM_ZONE_KEEPALIVE, node, PathTo(m_zone, node), nullptr, 0);
}

int CZOLMNodeZoneKeepAlive::HandleKeepAlive(const char* data, unsigned long length, bool authenticated) {
  return HandleKeepAlive(data, length, authenticated, nullptr);
}

namespace {

bool SameIds(const CZOLMNodeAddress& a, const CZOLMNodeAddress& b) {
  return a.GetClusterId() == b.GetClusterId() && a.GetDataCenterId() == b.GetDataCenterId() &&
         a.GetNodeId() == b.GetNodeId();
}

bool HopIs(const char* data, unsigned long at, const CZOLMNodeAddress& node) {
  const char* entry = data + kZOLMSourceRoutedHeaderSize + kZOLMHopEntrySize * at;
  return CYMGetBE32(entry) == node.GetClusterId() && CYMGetBE32(entry + 4) == node.GetDataCenterId() &&
         CYMGetBE32(entry + 8) == node.GetNodeId();
}

// Whether a checked keepalive came the whole way of its hop list: it starts
// at its source, ends here with its hop index on the last entry, and the
// entry before this node's is the peer it arrived from.
bool CameAlongItsList(CZOLMNodeZone* zone, const char* data, const CZOLMNodeAddress& source,
                      const CZOLMNodeAddress& peer) {
  const unsigned long count = CYMGetBE16(data + 90);
  if (count < 3 || CYMGetBE16(data + 88) != count - 1) return false;
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  return HopIs(data, 0, source) && HopIs(data, count - 2, peer) && HopIs(data, count - 1, here);
}

}  // namespace

int CZOLMNodeZoneKeepAlive::HandleKeepAlive(const char* data, unsigned long length, bool authenticated,
                                            CZOLMTransport* from) {
  if (!ZOLMSourceRoutedFits(data, length) || CYMGetBE16(data) != ZOLM_ZONE_KEEPALIVE) return CYM_ERROR_FAILURE;
  if (IsThisNode(m_zone, LocationAt(data + 8))) return CYM_ERROR_FAILURE;
  if (IsThisNode(m_zone, LocationAt(data + 48))) {
    if (!authenticated || !from || !m_nodeDB) return CYM_ERROR_FAILURE;
    // A keepalive speaks for its source only when it arrives over the
    // channel that leads to that node: the node itself, or this node's next
    // hop towards it. Any other peer could keep a dead node alive.
    const CZOLMNodeAddress source = LocationAt(data + 8);
    const CZOLMNodeAddress peer = from->GetPeerNode().GetZOLMNodeAddr();
    const bool direct = SameIds(peer, source);
    // A node this one let expire (a busy spell here) while it stayed alive
    // and known to the rest: its keepalives still come along the path it
    // chose, which this node can no longer check against its own routes. It
    // is taken back as it was when it expired, links and applications.
    if (!direct && !m_nodeDB->GetNodeItem(source) && CameAlongItsList(m_zone, data, source, peer) &&
        m_nodeDB->Relearn(source)) {
      m_nodeDB->UpdateNodeTimer(source);
      return CYM_OK;
    }
    const auto leads = [&] {
      const std::list<CZOLMNodeAddress> path = PathTo(m_zone, source);
      return path.size() >= 2 && SameIds(*std::next(path.begin()), peer);
    };
    // A path of the last build that a pending link change has moved is
    // judged by the new one.
    if (!direct && !leads() &&
        (!m_zone->m_buildTopology || !m_zone->m_buildTopology->BuildIfChanged() || !leads())) {
      ++m_refused;
      CYM_TRACE(1, "CZOLMNodeZoneKeepAlive, a keepalive of " << source.ToString() << " from " << peer.ToString()
                                                             << ", which is not its next hop, refused");
      return CYM_ERROR_FAILURE;
    }
    if (direct && !m_nodeDB->GetNodeItem(source)) {
      // A neighbour this node let expire is learnt again from its channel.
      CZOLMNode node = from->GetPeerNode();
      m_nodeDB->AddNode(node, true);
    }
    m_nodeDB->UpdateNodeTimer(source);
    return CYM_OK;
  }
  if (!authenticated) return CYM_ERROR_FAILURE;
  return ZOLMRelaySourceRouted(m_zone, data);
}

// ------------------------------------------------------------ send-anywhere

CZOLMNodeSendAnywhere::CZOLMNodeSendAnywhere(CZOLMNodeZone* zone)
    : m_zone(zone), m_nodeDB(zone ? zone->m_nodeDB : nullptr) {}

int CZOLMNodeSendAnywhere::Init(IZOLMNodeSendAnywhereSink* sink) {
  m_sink = sink;
  return CYM_OK;
}

int CZOLMNodeSendAnywhere::SendAnywhere(const char* payload, unsigned long length) {
  if (!m_nodeDB) return CYM_OK;
  std::vector<CZOLMNodeAddress> nodes;
  m_nodeDB->DumpNodes([&](CZOLMNodeItem* item) {
    if (item && !item->IsLocal()) nodes.push_back(item->GetNodeAddr());
  });
  for (const CZOLMNodeAddress& node : nodes) SendPacket(node, payload, length);
  return CYM_OK;
}

int CZOLMNodeSendAnywhere::SendAnywhereToNode(const char* payload, unsigned long length, CZOLMNodeItem* item) {
  if (!item) return CYM_ERROR_FAILURE;
  if (item->IsLocal()) return CYM_OK;
  return SendPacket(item->GetNodeAddr(), payload, length);
}

int CZOLMNodeSendAnywhere::SendPacket(const CZOLMNodeAddress& node, const char* payload, unsigned long length) {
  const std::list<CZOLMNodeAddress> path = PathTo(m_zone, node);
  CZOLMNodeAddress here;
  if (m_zone) m_zone->GetNodeAddress(here);
  osal_printf("CZOLMNodeSendAnywhere::SendAnywhereToNode, from=%s, to=%s,listsize=%d\n", here.ToString().c_str(),
              node.ToString().c_str(), static_cast<int>(path.size()));
  if (path.size() < 2) {
    osal_printf("SendAnywhereToNode::SendAnywhereToNode listsize=%d\n", static_cast<int>(path.size()));
    return CYM_ERROR_FAILURE;
  }
  return SendAlongPath(m_zone, ZOLM_ANYWHERE, node, path, payload, length);
}

int CZOLMNodeSendAnywhere::SendToNeighor(const CZOLMNodeAddress& node, const char* data, unsigned long length) {
  CZOLMTransport* channel = m_zone ? m_zone->FindPeerChannel(node) : nullptr;
  return channel ? channel->SendPacket(data, length) : CYM_ERROR_FAILURE;
}

int CZOLMNodeSendAnywhere::HandleAnyWherePacket(const char* data, unsigned long length, bool authenticated) {
  if (!ZOLMSourceRoutedFits(data, length) || CYMGetBE16(data) != ZOLM_ANYWHERE) return CYM_ERROR_FAILURE;
  osal_printf("CZOLMNodeSendAnywhere::ZOLMAnywherePdu\n");
  osal_printf("CZOLMNodeSendAnywhere::HandleAnyWherePacket, from=%s, to=%s,listsize=%d\n",
              LocationAt(data + 8).ToString().c_str(), LocationAt(data + 48).ToString().c_str(),
              static_cast<int>(CYMGetBE16(data + 90)));
  // What an anywhere PDU carries changes the node's view of other nodes:
  // it is taken, and relayed, only from an authenticated channel.
  if (!authenticated) return CYM_ERROR_FAILURE;
  if (IsThisNode(m_zone, LocationAt(data + 48))) return HandleMyAnyWherePacket(data, length);
  return ZOLMRelaySourceRouted(m_zone, data);
}

int CZOLMNodeSendAnywhere::HandleMyAnyWherePacket(const char* data, unsigned long length) {
  if (!ZOLMSourceRoutedFits(data, length)) return CYM_ERROR_FAILURE;
  const unsigned long total = CYMGetBE16(data + 2);
  const unsigned long start = kZOLMSourceRoutedHeaderSize + kZOLMHopEntrySize * CYMGetBE16(data + 90);
  if (!m_sink) return CYM_OK;
  CYMMessageBlock payload(total - start, data + start, 0, total - start);
  m_sink->OnAnywhereMsg(payload, LocationAt(data + 8));
  return CYM_OK;
}

// ------------------------------------------------------------ anywhere handler

void CZOLMNodeAnywhereHandler::OnAnywhereMsg(CYMMessageBlock& payload, const CZOLMNodeAddress& source) {
  const char* data = payload.GetTopLevelReadPtr();
  if (!data || payload.GetTopLevelLength() < kZOLMAnywherePayloadSize) return;
  // A node speaks only for itself.
  const CZOLMNodeAddress about = LocationAt(data + 8);
  if (about.GetClusterId() != source.GetClusterId() || about.GetDataCenterId() != source.GetDataCenterId() ||
      about.GetNodeId() != source.GetNodeId()) {
    CYM_TRACE(0, "CZOLMNodeAnywhereHandler::OnAnywhereMsg, a payload about " << about.ToString() << " from "
                                                                            << source.ToString() << ", ignored");
    return;
  }
  switch (CYMGetBE16(data)) {
    case ZOLM_ANYWHERE_UPDATE_PUBLIC_ADDR:
      HandleUpdateDataPublicAddr(data);
      break;
    case ZOLM_ANYWHERE_PUNCH_IT:
      HandlePunchIt(data);
      break;
    default:
      break;
  }
}

int CZOLMNodeAnywhereHandler::HandleUpdateDataPublicAddr(const char* payload) {
  CZOLMNodeDB* nodeDB = m_zone ? m_zone->m_nodeDB : nullptr;
  if (!nodeDB || !payload) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  utils::pdu_to_inetaddr(reinterpret_cast<const utils::ZOLMInetAddrCommon*>(payload + 48), address);
  return nodeDB->HandleUpdateDataPublicAddr(LocationAt(payload + 8), address, false);
}

int CZOLMNodeAnywhereHandler::HandlePunchIt(const char* payload) {
  if (!payload) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  utils::pdu_to_inetaddr(reinterpret_cast<const utils::ZOLMInetAddrCommon*>(payload + 48), address);
  CZOLMService* service = m_zone ? m_zone->GetService() : nullptr;
  CZOLMDataService* dataService = m_zone ? m_zone->GetDataService() : nullptr;
  CZOLMNodeDB* nodeDB = m_zone ? m_zone->m_nodeDB : nullptr;
  if (!service || !dataService || !nodeDB) return CYM_ERROR_FAILURE;
  // Requests go only to a known node's announced data address, so a peer
  // cannot aim this node's datagrams elsewhere.
  bool known = false;
  nodeDB->DumpNodes([&](CZOLMNodeItem* item) { known |= item->GetPublicDataAddress() == address; });
  if (!known) {
    CYM_TRACE(1, "CZOLMNodeAnywhereHandler::HandlePunchIt, " << address.ToString() << " is no known node's, ignored");
    return CYM_ERROR_FAILURE;
  }
  return service->GetP2PService().GetProber().SendProberRequest(&dataService->GetDataServer(), address);
}

namespace {

void BuildAnywherePayload(char* payload, uint16_t type, const CZOLMNodeAddress& node, const CYMInetAddr& address) {
  memset(payload, 0, kZOLMAnywherePayloadSize);
  CYMPutBE16(payload, type);
  CYMPutBE16(payload + 2, static_cast<uint16_t>(kZOLMAnywherePayloadSize));
  node.ToPdu(reinterpret_cast<ZOLMNodeLocation*>(payload + 8));
  utils::inetaddr_to_pdu(address, reinterpret_cast<utils::ZOLMInetAddrCommon*>(payload + 48));
}

}  // namespace

int CZOLMNodeAnywhereHandler::SendUpdateDataPublicAddr(const CZOLMNodeAddress& node, const CYMInetAddr& address) {
  CZOLMNodeSendAnywhere* sender = m_zone ? m_zone->GetSendAnywhere() : nullptr;
  if (!sender) return CYM_ERROR_FAILURE;
  char payload[kZOLMAnywherePayloadSize];
  BuildAnywherePayload(payload, ZOLM_ANYWHERE_UPDATE_PUBLIC_ADDR, node, address);
  return sender->SendAnywhere(payload, sizeof(payload));
}

int CZOLMNodeAnywhereHandler::SendPunchIt(const CZOLMNodeAddress& node, const CYMInetAddr& address) {
  CZOLMNodeSendAnywhere* sender = m_zone ? m_zone->GetSendAnywhere() : nullptr;
  if (!sender) return CYM_ERROR_FAILURE;
  char payload[kZOLMAnywherePayloadSize];
  // The punch request speaks for the sending node.
  CZOLMNodeAddress here;
  m_zone->GetNodeAddress(here);
  BuildAnywherePayload(payload, ZOLM_ANYWHERE_PUNCH_IT, here, address);
  return sender->SendPacket(node, payload, sizeof(payload));
}

}  // namespace zolmservice
}  // namespace zolm
