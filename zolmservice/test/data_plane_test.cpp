// The data plane: the packet handler's delivery and forwarding of packets
// (42), the source-routed keepalive and anywhere PDUs (201, 208), the UDP
// data server with its datagrams and the forwarding table's forwarders.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "datafwd_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include <poll.h>

#include <cstdarg>

#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMP2P.h"
#include "zolmservice/datafwd/ZOLMPacketHandler.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"

namespace {

using namespace datafwd_test;
using zolm::utils::ZOLMNodeLocation;

typedef std::string Bytes;

// Keeps the bytes of every PDU it is asked to send.
class ByteChannel : public RecordingChannel {
 public:
  explicit ByteChannel(const CZOLMNodeAddress& peer) : RecordingChannel(peer, true) {}
  int SendPacket(const char* data, unsigned long length) override {
    m_pdus.emplace_back(data, length);
    return CYM_OK;
  }
  int SendPacket(CYMMessageBlock& block) override {
    m_pdus.emplace_back(block.GetTopLevelReadPtr(), block.GetTopLevelLength());
    return CYM_OK;
  }
  std::vector<Bytes> m_pdus;
};

CZOLMNodeAddress Node(uint32_t id) { return CZOLMNodeAddress(0, 0, id); }

// A service whose own node is 0.0.1, with nodes 0.0.1 to 0.0.4 and the
// links 1->2, 2->3, 3->4, 1->4 (cost 50) and 2->1, 3->2, 4->3 (cost 5), so
// 1 reaches 3 and 4 over 2; a channel to 2 and one to 4.
struct Mesh {
  Mesh() : s(1), to2(Node(2)), to4(Node(4)) {
    s.service->GetNodeZone()->RemovePeerChannel(&s.channel);
    for (uint32_t id = 1; id <= 4; ++id) {
      CZOLMNode node = MakeNode(id, 0, 0);
      node.SetPublicDataAddr(CYMInetAddr("127.0.0.1", static_cast<unsigned short>(40000 + id)));
      s.service->GetNodeDB()->AddNode2(node, false);
    }
    s.service->GetNodeDB()->GetNodeItem(Node(1))->SetLocal(true);
    auto link = [&](uint32_t a, uint32_t b, uint32_t cost) {
      s.service->GetLinkManager()->AddLink(CZOLMLink(MakeNode(a, 0, 0), MakeNode(b, 0, 0), cost), false);
    };
    link(1, 2, 5);
    link(2, 3, 5);
    link(3, 4, 5);
    link(1, 4, 50);
    link(2, 1, 5);
    link(3, 2, 5);
    link(4, 3, 5);
    s.service->GetBuildTopology()->BuildTop();
    zone()->AddPeerChannel(&to2);
    zone()->AddPeerChannel(&to4);
  }
  ~Mesh() {
    zone()->RemovePeerChannel(&to2);
    zone()->RemovePeerChannel(&to4);
  }
  CZOLMNodeZone* zone() { return s.service->GetNodeZone(); }
  ServiceWithChannel s;
  ByteChannel to2;
  ByteChannel to4;
};

// A packet of `type` from node `from` to node `to`, process number `jno`.
Bytes Packet(uint16_t type, uint32_t from, uint32_t to, uint16_t jno, const std::string& payload = "data") {
  Bytes pdu(92 + payload.size(), '\0');
  CYMPutBE16(&pdu[0], type);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
  Node(from).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[8]));
  CZOLMNodeAddress destination = Node(to);
  destination.ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[48]));
  CYMPutBE16(&pdu[84], jno);
  CYMPutBE32(&pdu[88], static_cast<uint32_t>(payload.size()));
  memcpy(&pdu[92], payload.data(), payload.size());
  return pdu;
}

ZOLMPacketPDU& AsPacket(Bytes& bytes) { return *reinterpret_cast<ZOLMPacketPDU*>(&bytes[0]); }

// ------------------------------------------------------------ packets (42)

TEST(PacketHandlerTest, LocalPacketsGoOnTheDirectChannelElseTheRouteAndDropsAreReported) {
  Mesh m;
  CZOLMPacketHandler* handler = m.s.service->GetPacketHandler();
  // The shortest path to 4 runs over 2, but 4 has a channel of its own.
  Bytes to4 = Packet(42, 1, 4, 7);
  EXPECT_EQ(CYM_OK, handler->PacketProcess(m.zone(), AsPacket(to4), to4.size()));
  ASSERT_EQ(1u, m.to4.m_pdus.size());
  EXPECT_EQ(to4, m.to4.m_pdus[0]);
  EXPECT_TRUE(m.to2.m_pdus.empty());

  // 3 has no channel: the next hop of the route, 2, gets it unchanged.
  Bytes to3 = Packet(42, 1, 3, 7);
  EXPECT_EQ(CYM_OK, handler->PacketProcess(m.zone(), AsPacket(to3), to3.size()));
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  EXPECT_EQ(to3, m.to2.m_pdus[0]);

  struct Case {
    const char* name;
    Bytes pdu;
    unsigned long length;  // 0: the PDU's size
  };
  Bytes longer = Packet(42, 1, 3, 7);
  CYMPutBE32(&longer[88], 5);  // payload beyond the length field
  const Case dropped[] = {
      {"no path to an unknown node", Packet(42, 1, 99, 7), 0},
      {"no process 7 on this node", Packet(42, 2, 1, 7), 0},
      {"length field beyond the bytes", Packet(42, 1, 3, 7), 95},
      {"payload length beyond the length field", longer, 0},
  };
  for (Case c : dropped) {
    const unsigned long length = c.length ? c.length : c.pdu.size();
    EXPECT_EQ(CYM_ERROR_FAILURE, handler->PacketProcess(m.zone(), AsPacket(c.pdu), length)) << c.name;
  }
  EXPECT_EQ(1u, m.to2.m_pdus.size());
  EXPECT_EQ(1u, m.to4.m_pdus.size());

  // Every process of this node: CYM_OK with none attached.
  Bytes all = Packet(42, 2, 1, 0xFFFF);
  EXPECT_EQ(CYM_OK, handler->PacketProcess(m.zone(), AsPacket(all), all.size()));

  // Ready PDUs for modules go along the route.
  CYMMessageBlock block(to3.size(), to3.data(), 0, to3.size());
  EXPECT_EQ(CYM_OK, handler->SendPacketToNode(m.zone(), Node(3), block));
  EXPECT_EQ(2u, m.to2.m_pdus.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, handler->SendPacketToNode(m.zone(), Node(99), block));
}

TEST(PacketHandlerTest, RelayedPacketsFollowTheRouteUnchangedAndNeverGoBack) {
  Mesh m;
  CZOLMPacketHandler* handler = m.s.service->GetPacketHandler();
  // From 4 towards 3: the route from here runs over 2, with no shortcut.
  Bytes pdu = Packet(42, 4, 3, 9, "relayed payload");
  EXPECT_EQ(CYM_OK, handler->InCommingPacketProcess(AsPacket(pdu), pdu.size(), &m.to4));
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  EXPECT_EQ(pdu, m.to2.m_pdus[0]);
  EXPECT_EQ(0u, handler->GetDroppedCount());

  // Back on the channel it came from, to no route, to no process, a short
  // header: dropped, answered CYM_OK, counted.
  Bytes back = Packet(42, 2, 3, 9);
  Bytes nowhere = Packet(42, 4, 99, 9);
  Bytes mine = Packet(42, 4, 1, 9);
  EXPECT_EQ(CYM_OK, handler->InCommingPacketProcess(AsPacket(back), back.size(), &m.to2));
  EXPECT_EQ(CYM_OK, handler->InCommingPacketProcess(AsPacket(nowhere), nowhere.size(), &m.to4));
  EXPECT_EQ(CYM_OK, handler->InCommingPacketProcess(AsPacket(mine), mine.size(), &m.to4));
  EXPECT_EQ(CYM_OK, handler->InCommingPacketProcess(AsPacket(pdu), 91, &m.to4));
  EXPECT_EQ(1u, m.to2.m_pdus.size());
  EXPECT_TRUE(m.to4.m_pdus.empty());
  EXPECT_EQ(4u, handler->GetDroppedCount());
}

TEST(PacketHandlerTest, TheDestinationTestReadsOnlyTheThreeIds) {
  Mesh m;
  CZOLMPacketHandler* handler = m.s.service->GetPacketHandler();
  Bytes pdu = Packet(42, 2, 1, 0xFFFF);
  CYMPutBE32(&pdu[60], 77);  // fourth word
  pdu[64] = 1;               // address bytes
  CYMPutBE32(&pdu[80], 5);   // service number
  EXPECT_EQ(CYM_OK, handler->PacketProcess(m.zone(), AsPacket(pdu), pdu.size()));
  EXPECT_TRUE(m.to2.m_pdus.empty());
  EXPECT_TRUE(m.to4.m_pdus.empty());
}

TEST(RouteCacheTest, RoutesFromThisNodeRegisterARouterItemUntilTheTopologyChanges) {
  Mesh m;
  CYMAutoPtr<CZOLMRouteCache> cache(new CZOLMRouteCache(m.s.service.Get(), m.zone()));
  CZOLMRouteTopology* routes = m.s.service->GetRouteTopology();
  const uint64_t d1 = routes->GetDeviceId(Node(1)), d2 = routes->GetDeviceId(Node(2)),
                 d3 = routes->GetDeviceId(Node(3)), d4 = routes->GetDeviceId(Node(4));
  CZOLMRouterManager* routers = m.s.service->GetRouterManager();
  RouteLocationKey toThree;
  toThree.nodeid = 3;
  RouteLocationKey toOne;
  toOne.nodeid = 1;
  const size_t before = routers->GetSize();

  std::list<uint64_t> fromHere{d1, d2, d3}, fromFour{d4, d3, d2, d1};
  cache->OnPathAdd(d1, d3, fromHere);
  cache->OnPathAdd(d4, d1, fromFour);
  EXPECT_EQ(2u, cache->GetSize());
  std::list<uint64_t> again{d1, d4, d3};
  EXPECT_EQ(CYM_ERROR_FAILURE, cache->AddPath(d1, d3, again));  // the first route stays
  EXPECT_EQ(CYM_ERROR_FAILURE, cache->AddPath(d1, 77, std::list<uint64_t>{d1, 77}));  // no such device
  uint64_t next = 0;
  ASSERT_EQ(CYM_OK, cache->FindPath(d1, d3, next));
  EXPECT_EQ(d2, next);
  EXPECT_EQ(CYM_ERROR_FAILURE, cache->FindPath(d3, d1, next));
  // Only the route from this node registered its item.
  EXPECT_NE(nullptr, routers->GetItem(toThree));
  EXPECT_EQ(nullptr, routers->GetItem(toOne));
  EXPECT_EQ(before + 1, routers->GetSize());

  zolm::utils::ZOLMNodeAddress address;
  ASSERT_EQ(CYM_OK, cache->GetNodeAddressByDeviceId(d4, address));
  EXPECT_EQ(4u, address.m_nodeid);
  EXPECT_EQ(d2, cache->GetDeviceToDevice(zolm::utils::CZOLMSLinkState(MakeNode(1, 0, 0), MakeNode(2, 0, 0), 5)));
  EXPECT_EQ(0u, cache->GetDeviceFromDevice(zolm::utils::CZOLMSLinkState(MakeNode(9), MakeNode(2, 0, 0), 5)));

  cache->OnTopoChange();
  EXPECT_EQ(0u, cache->GetSize());
  EXPECT_EQ(nullptr, routers->GetItem(toThree));
  EXPECT_EQ(before, routers->GetSize());
}

// ------------------------------------------------------------ source-routed PDUs

TEST(SourceRoutedTest, AnAnywherePduCarriesTheWholePathAndItsPayload) {
  Mesh m;
  CZOLMNodeSendAnywhere* sender = m.zone()->GetSendAnywhere();
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, sender->SendPacket(Node(3), "xyz", 3));
  EXPECT_EQ(CYM_ERROR_FAILURE, sender->SendPacket(Node(99), "xyz", 3));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("CZOLMNodeSendAnywhere::SendAnywhereToNode, from=")) << out;
  EXPECT_NE(std::string::npos, out.find("SendAnywhereToNode::SendAnywhereToNode listsize=0")) << out;
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  const Bytes& pdu = m.to2.m_pdus[0];
  ASSERT_EQ(92u + 3 * 40 + 3, pdu.size());
  EXPECT_EQ(208u, CYMGetBE16(&pdu[0]));
  EXPECT_EQ(pdu.size(), CYMGetBE16(&pdu[2]));
  EXPECT_EQ(0u, CYMGetBE32(&pdu[4]));
  EXPECT_EQ(1u, CYMGetBE32(&pdu[16]));   // source node id
  EXPECT_EQ(3u, CYMGetBE32(&pdu[56]));   // destination node id
  EXPECT_EQ(1u, CYMGetBE16(&pdu[88]));   // hop index
  EXPECT_EQ(3u, CYMGetBE16(&pdu[90]));   // hop count
  const uint32_t hops[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    const char* entry = &pdu[92 + 40 * i];
    EXPECT_EQ(0u, CYMGetBE32(entry));  // cluster
    EXPECT_EQ(0u, CYMGetBE32(entry + 4));
    EXPECT_EQ(hops[i], CYMGetBE32(entry + 8));
    EXPECT_EQ(std::string(28, '\0'), std::string(entry + 12, 28));
  }
  EXPECT_EQ("xyz", pdu.substr(212));

  // A keepalive round: one keepalive to each other node along its route,
  // none to the own node.
  m.to2.m_pdus.clear();
  m.zone()->GetZoneKeepAlive()->OnTimer(nullptr);
  ASSERT_EQ(3u, m.to2.m_pdus.size());  // to 2, 3 and 4, all over 2
  for (const Bytes& keepalive : m.to2.m_pdus) {
    EXPECT_EQ(201u, CYMGetBE16(&keepalive[0]));
    EXPECT_EQ(92u + 40 * CYMGetBE16(&keepalive[90]), keepalive.size());
  }
}

// A PDU of `type` from `from` to `to` along `path`, as received with hop
// index `index`.
Bytes SourceRouted(uint16_t type, uint32_t from, uint32_t to, std::vector<uint32_t> path, uint16_t index,
                   const Bytes& payload = Bytes()) {
  std::list<CZOLMNodeAddress> nodes;
  for (uint32_t id : path) nodes.push_back(Node(id));
  std::unique_ptr<CYMMessageBlock> block(
      ZOLMBuildSourceRouted(type, Node(from), Node(to), nodes, payload.data(), payload.size()));
  Bytes pdu(block->GetTopLevelReadPtr(), block->GetTopLevelLength());
  CYMPutBE16(&pdu[88], index);
  return pdu;
}

Bytes AnywherePayload(uint16_t type, uint32_t about, const char* address) {
  Bytes payload(68, '\0');
  CYMPutBE16(&payload[0], type);
  CYMPutBE16(&payload[2], 68);
  Node(about).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&payload[8]));
  zolm::utils::inetaddr_to_pdu(CYMInetAddr(address), reinterpret_cast<zolm::utils::ZOLMInetAddrCommon*>(&payload[48]));
  return payload;
}

TEST(SourceRoutedTest, ARelayChangesOnlyTheHopIndexAndOnlyFromAnAuthenticatedChannel) {
  Mesh m;
  CZOLMNodeZoneKeepAlive* keepAlive = m.zone()->GetZoneKeepAlive();
  CZOLMNodeSendAnywhere* anywhere = m.zone()->GetSendAnywhere();
  zolm_test::CaptureStdout();
  // Paths through this node (entry 1) to 2 and 4.
  const Bytes keepalive = SourceRouted(201, 3, 2, {3, 1, 2}, 1);
  const Bytes update = SourceRouted(208, 3, 4, {3, 1, 4}, 1, AnywherePayload(0, 3, "10.0.0.3:5000"));
  EXPECT_EQ(CYM_OK, keepAlive->HandleKeepAlive(keepalive.data(), keepalive.size(), true));
  EXPECT_EQ(CYM_OK, anywhere->HandleAnyWherePacket(update.data(), update.size(), true));
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  ASSERT_EQ(1u, m.to4.m_pdus.size());
  for (const auto& sent : {std::make_pair(keepalive, m.to2.m_pdus[0]), std::make_pair(update, m.to4.m_pdus[0])}) {
    ASSERT_EQ(sent.first.size(), sent.second.size());
    EXPECT_EQ(2u, CYMGetBE16(&sent.second[88]));
    EXPECT_EQ(sent.first.substr(0, 88), sent.second.substr(0, 88));
    EXPECT_EQ(sent.first.substr(90), sent.second.substr(90));
  }

  struct Case {
    const char* name;
    Bytes pdu;
    unsigned long length;  // 0: the PDU's size
    bool authenticated;
  };
  Bytes countBeyond = SourceRouted(201, 3, 2, {3, 1, 2}, 1);
  CYMPutBE16(&countBeyond[90], 4);  // the list would end past the PDU
  Bytes indexBeyond = SourceRouted(201, 3, 2, {3, 1, 2}, 3);
  const Case dropped[] = {
      {"from an unauthenticated channel", keepalive, 0, false},
      {"the last entry is not this node", SourceRouted(201, 3, 2, {3, 1, 2}, 2), 0, true},
      {"hop count beyond the PDU", countBeyond, 0, true},
      {"hop index beyond the list", indexBeyond, 0, true},
      {"length field beyond the bytes", keepalive, 200, true},
      {"shorter than the header", keepalive, 91, true},
  };
  for (const Case& c : dropped) {
    const unsigned long length = c.length ? c.length : c.pdu.size();
    EXPECT_EQ(CYM_ERROR_FAILURE, keepAlive->HandleKeepAlive(c.pdu.data(), length, c.authenticated)) << c.name;
  }
  EXPECT_EQ(CYM_ERROR_FAILURE, anywhere->HandleAnyWherePacket(update.data(), update.size(), false));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(1u, m.to2.m_pdus.size());
  EXPECT_EQ(1u, m.to4.m_pdus.size());
}

TEST(SourceRoutedTest, APublicAddressUpdateIsTakenOnlyFromTheNodeItIsAbout) {
  Mesh m;
  CZOLMNodeSendAnywhere* anywhere = m.zone()->GetSendAnywhere();
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  zolm_test::CaptureStdout();
  struct Case {
    const char* name;
    uint32_t source;
    uint16_t type;
    uint32_t about;
    bool authenticated;
    const char* expected;  // node 3's public data address afterwards
  };
  const Case cases[] = {
      {"another node speaks for 3", 2, 0, 3, true, "127.0.0.1:40003"},
      {"unauthenticated", 3, 0, 3, false, "127.0.0.1:40003"},
      {"an unknown payload type", 3, 2, 3, true, "127.0.0.1:40003"},
      {"3 about itself", 3, 0, 3, true, "10.0.0.3:5000"},
  };
  for (const Case& c : cases) {
    const Bytes pdu = SourceRouted(208, c.source, 1, {c.source, 1}, 1, AnywherePayload(c.type, c.about, "10.0.0.3:5000"));
    anywhere->HandleAnyWherePacket(pdu.data(), pdu.size(), c.authenticated);
    EXPECT_EQ(CYMInetAddr(c.expected), db->GetNodeItem(Node(3))->GetPublicDataAddress()) << c.name;
  }
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("CZOLMNodeSendAnywhere::HandleAnyWherePacket, from=")) << out;
  // Nothing is relayed from here.
  EXPECT_TRUE(m.to2.m_pdus.empty());
}

// A keepalive keeps its source alive only when it comes over the channel
// that leads to that node: the node's own, or this node's next hop to it
// (1 reaches 3 and 4 over 2). A node this node let expire comes back with
// the next keepalive over its own channel.
TEST(SourceRoutedTest, AKeepaliveRefreshesItsSourceOnlyOverTheChannelLeadingToIt) {
  Mesh m;
  CZOLMNodeZoneKeepAlive* keepAlive = m.zone()->GetZoneKeepAlive();
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  struct Case {
    const char* name;
    uint32_t source;
    ByteChannel* channel;
    bool authenticated;
    bool refreshed;
  };
  const Case cases[] = {
      {"3 over the next hop 2", 3, &m.to2, true, true},
      {"3 over 4, which does not lead to 3", 3, &m.to4, true, false},
      {"4 over its own channel", 4, &m.to4, true, true},
      {"2 over 4", 2, &m.to4, true, false},
      {"3 over 2, unauthenticated", 3, &m.to2, false, false},
      {"3 without a channel", 3, nullptr, true, false},
  };
  for (const Case& c : cases) {
    CZOLMNodeItem* item = db->GetNodeItem(Node(c.source));
    item->IncreaseFails();
    const Bytes pdu = SourceRouted(201, c.source, 1, {c.source, 1}, 1);
    const int rv = keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), c.authenticated, c.channel);
    EXPECT_EQ(c.refreshed ? CYM_OK : CYM_ERROR_FAILURE, rv) << c.name;
    EXPECT_EQ(c.refreshed ? 0u : 1u, item->GetFails()) << c.name;
    item->UpdateNodeTimer();
  }
  EXPECT_EQ(2u, keepAlive->GetRefusedCount());

  CZOLMNode four = MakeNode(4, 0, 0);
  ASSERT_EQ(CYM_OK, db->RemoveNode(four, false));
  const Bytes pdu = SourceRouted(201, 4, 1, {4, 1}, 1);
  EXPECT_EQ(CYM_OK, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to4));
  EXPECT_NE(nullptr, db->GetNodeItem(Node(4)));
}

// A node learnt before its links (a channel's dump sends the nodes first)
// has no path until the builder's next tick, which can come after the node
// would expire: its keepalive over the next hop is taken, and this node's
// keepalives reach it, the pending change built first.
TEST(SourceRoutedTest, ANodeLearntBeforeItsLinksIsKeptAliveBeforeTheNextBuild) {
  Mesh m;
  CZOLMNodeZoneKeepAlive* keepAlive = m.zone()->GetZoneKeepAlive();
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  CZOLMLinkManager* links = m.s.service->GetLinkManager();
  const auto learn = [&](uint32_t id) {
    CZOLMNode node = MakeNode(id, 0, 0);
    ASSERT_NE(nullptr, db->AddNode2(node, false));
    links->AddLink(CZOLMLink(MakeNode(2, 0, 0), node, 5), false);
    links->AddLink(CZOLMLink(node, MakeNode(2, 0, 0), 5), false);
    ASSERT_TRUE(links->IsChanged());
  };

  learn(5);
  CZOLMNodeItem* five = db->GetNodeItem(Node(5));
  five->IncreaseFails();
  const Bytes pdu = SourceRouted(201, 5, 1, {5, 2, 1}, 2);
  EXPECT_EQ(CYM_OK, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to2));
  EXPECT_EQ(0u, five->GetFails());
  EXPECT_EQ(0u, keepAlive->GetRefusedCount());

  learn(6);
  m.to2.m_pdus.clear();
  keepAlive->OnTimer(nullptr);
  bool sent = false;
  for (const Bytes& out : m.to2.m_pdus) {
    CZOLMNodeAddress to;
    to.FromPdu(reinterpret_cast<const ZOLMNodeLocation*>(out.data() + 48));
    sent = sent || (CYMGetBE16(out.data()) == 201 && to.GetNodeId() == 6);
  }
  EXPECT_TRUE(sent);
}

// A neighbour with a live channel never expires; a node without one does
// once it missed its keepalives.
TEST(SourceRoutedTest, ANodeWithALiveChannelDoesNotExpire) {
  Mesh m;
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  for (int round = 0; round < 8; ++round) db->OnTimer(nullptr);
  EXPECT_NE(nullptr, db->GetNodeItem(Node(2)));
  EXPECT_NE(nullptr, db->GetNodeItem(Node(4)));
  EXPECT_EQ(nullptr, db->GetNodeItem(Node(3)));
  EXPECT_NE(nullptr, db->GetNodeItem(Node(1)));
}

// A node this one let expire while it stayed alive (its keepalives over 2
// came late here) comes back with its next keepalive that came the whole
// way of its hop list, with its links and applications, and is kept alive
// from then on; a keepalive whose list does not end over the channel it came
// on, one from a node never known and one of a node removed since add
// nothing.
TEST(SourceRoutedTest, AnExpiredNodeWhoseKeepalivesStillComeIsTakenBack) {
  Mesh m;
  CZOLMNodeZoneKeepAlive* keepAlive = m.zone()->GetZoneKeepAlive();
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  CZOLMGlobalAppManager& apps = m.s.service->GetGlobalAppManager();
  CZOLMApp app;
  app.SetZOLMNodeAddr(Node(3));
  app.SetJno(7);
  ASSERT_EQ(CYM_OK, apps.AddApp(app, false));
  const auto expire = [&] {
    for (int round = 0; round < 8 && db->GetNodeItem(Node(3)); ++round) db->OnTimer(nullptr);
    ASSERT_EQ(nullptr, db->GetNodeItem(Node(3)));
  };
  const auto appsOfThree = [&] {
    std::list<CZOLMApp> out;
    apps.GetAppsByNode(Node(3), out);
    return out.size();
  };
  // The keepalives sent to 3 over 2 or 4, each as its hop list.
  const auto keepalivesToThree = [&] {
    std::vector<std::vector<uint32_t>> lists;
    for (ByteChannel* channel : {&m.to2, &m.to4}) {
      for (const Bytes& out : channel->m_pdus) {
        if (CYMGetBE16(out.data()) != 201 || CYMGetBE32(out.data() + 48 + 8) != 3) continue;
        lists.emplace_back();
        for (uint16_t hop = 0; hop < CYMGetBE16(out.data() + 90); ++hop) {
          lists.back().push_back(CYMGetBE32(out.data() + 92 + 40 * hop + 8));
        }
      }
      channel->m_pdus.clear();
    }
    return lists;
  };
  expire();
  ASSERT_EQ(0u, appsOfThree());
  // This node keeps sending it keepalives, over a node it had a link from,
  // so that a node 3 that let this one expire too takes it back.
  keepalivesToThree();
  keepAlive->OnTimer(nullptr);
  const std::vector<std::vector<uint32_t>> lists = keepalivesToThree();
  ASSERT_EQ(1u, lists.size());
  EXPECT_TRUE(lists[0] == (std::vector<uint32_t>{1, 2, 3}) || lists[0] == (std::vector<uint32_t>{1, 4, 3}));

  struct Refused {
    const char* name;
    uint32_t source;
    std::vector<uint32_t> path;
    uint16_t index;
    ByteChannel* channel;
  };
  const Refused refused[] = {
      {"over 4, the list ending over 2", 3, {3, 2, 1}, 2, &m.to4},
      {"a list that starts elsewhere", 3, {4, 2, 1}, 2, &m.to2},
      {"a hop index short of this node", 3, {3, 2, 1}, 1, &m.to2},
      {"a node never known", 9, {9, 2, 1}, 2, &m.to2},
  };
  for (const Refused& c : refused) {
    const Bytes pdu = SourceRouted(201, c.source, 1, c.path, c.index);
    EXPECT_EQ(CYM_ERROR_FAILURE, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, c.channel)) << c.name;
    EXPECT_EQ(nullptr, db->GetNodeItem(Node(c.source))) << c.name;
  }

  const uint64_t refusedBefore = keepAlive->GetRefusedCount();
  const Bytes pdu = SourceRouted(201, 3, 1, {3, 2, 1}, 2);
  EXPECT_EQ(CYM_OK, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to2));
  ASSERT_NE(nullptr, db->GetNodeItem(Node(3)));
  EXPECT_EQ(1u, appsOfThree());
  // Its links are back: this node's keepalives reach it over 2 again, and
  // its next one is taken as that of a known node.
  keepalivesToThree();
  keepAlive->OnTimer(nullptr);
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 2, 3}}), keepalivesToThree());
  db->GetNodeItem(Node(3))->IncreaseFails();
  EXPECT_EQ(CYM_OK, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to2));
  EXPECT_EQ(0u, db->GetNodeItem(Node(3))->GetFails());
  EXPECT_EQ(refusedBefore, keepAlive->GetRefusedCount());

  // A node removed after it expired stays removed.
  expire();
  CZOLMNode three = MakeNode(3, 0, 0);
  db->RemoveNode(three, false);
  EXPECT_EQ(CYM_ERROR_FAILURE, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to2));
  EXPECT_EQ(nullptr, db->GetNodeItem(Node(3)));

  // An expired node is kept for a bounded number of checks only.
  ASSERT_NE(nullptr, db->AddNode2(three, false));
  expire();
  for (int check = 0; check < kZOLMExpiredKeptChecks; ++check) db->OnTimer(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, keepAlive->HandleKeepAlive(pdu.data(), pdu.size(), true, &m.to2));
  EXPECT_EQ(nullptr, db->GetNodeItem(Node(3)));
}

// A peer floods a new neighbour's links before its node: a link with an end
// not yet known stays for as many checks as a silent node takes to expire
// (limit 1: three), so a node that follows a check or two later has its
// routes; a link whose end stays unknown goes then.
TEST(SourceRoutedTest, LinksOfANodeNotYetKnownWaitForItAsLongAsASilentNodeLives) {
  Mesh m;
  CZOLMNodeDB* db = m.s.service->GetNodeDB();
  CZOLMLinkManager* links = m.s.service->GetLinkManager();
  db->SetNodeFails(1);
  for (uint32_t id : {5u, 6u}) {
    links->AddLink(CZOLMLink(MakeNode(2, 0, 0), MakeNode(id, 0, 0), 5), false);
    links->AddLink(CZOLMLink(MakeNode(id, 0, 0), MakeNode(2, 0, 0), 5), false);
  }
  const auto holds = [&](uint32_t id) {
    uint32_t cost = 0;
    return links->FindLinkCost(MakeNode(2, 0, 0), MakeNode(id, 0, 0), cost) == CYM_OK &&
           links->FindLinkCost(MakeNode(id, 0, 0), MakeNode(2, 0, 0), cost) == CYM_OK;
  };
  db->OnTimer(nullptr);
  db->OnTimer(nullptr);
  EXPECT_TRUE(holds(6));
  CZOLMNode five = MakeNode(5, 0, 0);
  ASSERT_NE(nullptr, db->AddNode2(five, false));
  db->OnTimer(nullptr);
  EXPECT_TRUE(holds(5));
  EXPECT_FALSE(holds(6));
  // The node that came is reached over 2.
  m.s.service->GetBuildTopology()->BuildTop();
  m.to2.m_pdus.clear();
  EXPECT_EQ(CYM_OK, m.zone()->GetZoneKeepAlive()->SendKeepAlive(db->GetNodeItem(Node(5))));
  EXPECT_EQ(1u, m.to2.m_pdus.size());
}

TEST(SourceRoutedTest, KeepalivePeriods) {
  CZOLMNodeZoneKeepAlive keepAlive(nullptr);
  const std::pair<int, uint32_t> periods[] = {{500, 1000}, {-5, 1000}, {1500, 1500}, {0, 0}};
  for (const auto& p : periods) {
    keepAlive.SetTimeout(p.first);
    EXPECT_EQ(p.second, keepAlive.GetPeriod()) << p.first;
  }
  keepAlive.StartKeepAlive();
  EXPECT_FALSE(keepAlive.IsRunning());
}

// ------------------------------------------------------------ data server

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    m_server = &m.zone()->GetDataService()->GetDataServer();
    CYMInetAddr any("127.0.0.1:0");
    ASSERT_EQ(CYM_OK, m_server->StartListen(any));
    ASSERT_EQ(CYM_OK, m_server->GetBoundAddr(m_addr));
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    socklen_t len = sizeof(local);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len);
    m_port = ntohs(local.sin_port);
  }
  void TearDown() override {
    if (m_fd >= 0) close(m_fd);
  }
  // Sends the bytes, waits until the server took them in and gives back
  // what came back at once (empty: nothing).
  Bytes Exchange(const Bytes& datagram) {
    const uint64_t before = m_server->GetReceivedCount();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_addr.GetPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(static_cast<ssize_t>(datagram.size()),
              sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    EXPECT_TRUE(zolm_test::PumpUntil([&] { return m_server->GetReceivedCount() >= before + 1; }));
    char buffer[2048];
    const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? Bytes(buffer, static_cast<size_t>(n)) : Bytes();
  }

  Mesh m;
  CZOLMDataServer* m_server = nullptr;
  CYMInetAddr m_addr;
  int m_fd = -1;
  uint16_t m_port = 0;
};

Bytes Datagram(uint16_t type, uint16_t lengthField, size_t size) {
  Bytes d(size, '\0');
  CYMPutBE16(&d[0], type);
  CYMPutBE16(&d[2], lengthField);
  return d;
}

TEST_F(DataServerTest, OnlyAWholeHelloIsAnsweredWithTheSourceItSaw) {
  std::vector<std::string> trace;
  IYMTraceManager::Instance()->SetLevel(9);
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { trace.push_back(line); });
  struct Case {
    const char* name;
    Bytes datagram;
    bool logged;
  };
  const Case ignored[] = {
      {"7 bytes", Datagram(6, 168, 7), false},
      {"8 bytes saying 168", Datagram(6, 168, 8), true},
      {"a hello of 100 bytes", Datagram(6, 100, 100), true},
      {"a hello saying 100 in 168 bytes", Datagram(6, 100, 168), true},
      {"an unknown type", Datagram(99, 168, 168), true},
      {"a data packet shorter than its header", Datagram(73, 60, 60), true},
      {"a prober request of 100 bytes", Datagram(209, 100, 100), true},
  };
  for (const Case& c : ignored) {
    trace.clear();
    EXPECT_EQ("", Exchange(c.datagram)) << c.name;
    bool logged = false;
    for (const std::string& line : trace) logged |= line.find("CZOLMDataServer::OnReceive publicaddr=127.0.0.1,port=" + std::to_string(m_port)) != std::string::npos;
    EXPECT_EQ(c.logged, logged) << c.name;
  }
  IYMTraceManager::Instance()->SetCapture(nullptr);
  EXPECT_EQ(7u, m_server->GetDroppedCount());

  const Bytes reply = Exchange(Datagram(6, 168, 168));
  ASSERT_EQ(168u, reply.size());
  EXPECT_EQ(7u, CYMGetBE16(&reply[0]));
  EXPECT_EQ(168u, CYMGetBE16(&reply[2]));
  EXPECT_EQ(std::string(144, '\0'), reply.substr(4, 144));
  CYMInetAddr seen;
  zolm::utils::pdu_to_inetaddr(reinterpret_cast<const zolm::utils::ZOLMInetAddrCommon*>(&reply[148]), seen);
  EXPECT_EQ(CYMInetAddr("127.0.0.1", m_port), seen);
}

// A process's data channel asks under which address its datagrams are
// seen: the 212 names the source of the 211. A request shorter than its
// 28-byte answer gets none, so that a spoofed sender gains no bytes.
TEST_F(DataServerTest, APublicAddressRequestIsAnsweredWithTheSourceItCameFrom) {
  EXPECT_EQ("", Exchange(Datagram(211, 28, 27)));
  EXPECT_EQ("", Exchange(Datagram(211, 4, 28)));
  EXPECT_EQ("", Exchange(Datagram(211, 8, 8)));
  EXPECT_EQ("", Exchange(Datagram(211, 27, 27)));
  const Bytes reply = Exchange(Datagram(211, 28, 28));
  ASSERT_EQ(28u, reply.size());
  EXPECT_EQ(212u, CYMGetBE16(&reply[0]));
  EXPECT_EQ(28u, CYMGetBE16(&reply[2]));
  EXPECT_EQ(std::string(4, '\0'), reply.substr(4, 4));
  CYMInetAddr seen;
  zolm::utils::pdu_to_inetaddr(reinterpret_cast<const zolm::utils::ZOLMInetAddrCommon*>(&reply[8]), seen);
  EXPECT_EQ(CYMInetAddr("127.0.0.1", m_port), seen);
  EXPECT_EQ(4u, m_server->GetDroppedCount());
}

TEST_F(DataServerTest, DataPacketsGoToTheCurrentForwarder) {
  // A receiver for the next hop, 2, at its public data address.
  CZOLMDataServer receiver(nullptr);
  CYMInetAddr any("127.0.0.1:0"), receiverAddr;
  ASSERT_EQ(CYM_OK, receiver.StartListen(any));
  ASSERT_EQ(CYM_OK, receiver.GetBoundAddr(receiverAddr));
  CZOLMNode two = MakeNode(2, 0, 0);
  two.SetPublicDataAddr(receiverAddr);
  m.s.service->GetNodeDB()->UpdateNode(two, false);

  CZOLMDataFwdTable* table = m.s.service->GetDataFwdTable();
  ASSERT_EQ(m.s.service->GetFwdOp("zolm-p2p"), table->GetNextFwd());
  table->SelectFwd("zolm-router");
  // Router: on towards 2, the next hop to 3.
  Bytes to3 = Packet(73, 1, 3, 7, "over the data plane");
  EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(to3), to3.size()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return receiver.GetReceivedCount() == 1; }));
  // For this node without a process, or for no route: dropped and told.
  Bytes mine = Packet(73, 2, 1, 0xFFFF);
  Bytes nowhere = Packet(73, 1, 99, 7);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(mine), mine.size()));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(nowhere), nowhere.size()));

  // A router item of this node takes a packet for its process number.
  struct Item : CZOLMRouterItem {
    int RouteToDst(const char* data, size_t length) override {
      packets.emplace_back(data, length);
      return CYM_OK;
    }
    std::vector<Bytes> packets;
  } item;
  RouteLocationKey key;
  key.nodeid = 1;
  key.jno = 7;
  ASSERT_EQ(CYM_OK, m.s.service->GetRouterManager()->AddItem(key, &item));
  Bytes forSeven = Packet(73, 2, 1, 7);
  // The default and direct forwarders deliver it here too, never sending it
  // to this node's own address.
  for (const char* name : {"zolm-router", "zolm-default", "zolm-direct", "zolm-p2p"}) {
    table->SelectFwd(name);
    EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(forSeven), forSeven.size())) << name;
  }
  EXPECT_EQ(4u, item.packets.size());
  m.s.service->GetRouterManager()->RemoveItem(key);

  // The default forwarder sends to the node's "pubipaddr"; without one,
  // along the route.
  table->SelectFwd("zolm-default");
  EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(to3), to3.size()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return receiver.GetReceivedCount() == 2; }));
  CZOLMNode three = MakeNode(3, 0, 0);
  three.SetPubIpAddr(receiverAddr);
  m.s.service->GetNodeDB()->UpdateNode(three, false);
  EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(to3), to3.size()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return receiver.GetReceivedCount() == 3; }));

  // No forwarder at all.
  for (const char* name : {"zolm-router", "zolm-default", "zolm-direct", "zolm-p2p"}) {
    table->UnRegisterFwdOp(m.s.service->GetFwdOp(name));
  }
  EXPECT_EQ(nullptr, table->GetNextFwd());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to3), to3.size()));
}

TEST_F(DataServerTest, AddressesStateAndAClosedPort) {
  std::vector<std::string> lines;
  auto print = [&](const CYMString& line) { lines.push_back(line); };
  m_server->CmdPrintf(print);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("\tstate:Start", lines[0]);
  EXPECT_EQ("  Host listen Address:127.0.0.1:0", lines[2]);
  // The own node learnt the addresses.
  EXPECT_EQ(CYMInetAddr("127.0.0.1:0"), m.s.service->GetNodeZone()->GetLocalNodeItem()->GetNode().GetDataAddr());

  CYMInetAddr noPort("192.0.2.1:0"), pub("192.0.2.1:7000");
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->SetPublicAddr(noPort));
  EXPECT_EQ(CYMInetAddr("127.0.0.1:0"), m_server->GetPublicAddr());
  EXPECT_EQ(CYM_OK, m_server->SetPublicAddr(pub));
  EXPECT_EQ(pub, m_server->GetPublicAddr());
  EXPECT_EQ(pub, m.zone()->GetDataService()->GetPubAddress());

  // An address of no interface here cannot be bound.
  CZOLMDataServer second(nullptr);
  CYMInetAddr foreign("192.0.2.1:7000");
  EXPECT_EQ(CYM_ERROR_FAILURE, second.StartListen(foreign));
  EXPECT_FALSE(second.IsStarted());
  EXPECT_EQ(CYM_ERROR_FAILURE, second.SendData("x", 1, m_addr));

  EXPECT_EQ(CYM_OK, m_server->StoptListen());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->SendData("x", 1, m_addr));
  lines.clear();
  m_server->CmdPrintf(print);
  EXPECT_EQ("\tstate:Stop", lines[0]);
}

// ------------------------------------------------------------ P2P sessions

// The data port of node 1 (this node) and a socket that plays node 2 at its
// announced public data address.
class P2PTest : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    m_server->SetPublicAddr(m_addr);
    m.s.service->GetNodeDB()->GetNodeItem(Node(1))->UpdateNodeDataPublicAddr(m_addr, false);
    m_two = CYMInetAddr("127.0.0.1", m_port);
    m.s.service->GetNodeDB()->GetNodeItem(Node(2))->UpdateNodeDataPublicAddr(m_two, false);
    m_sessions = &m.s.service->GetP2PService().GetSessionManager();
  }
  // Every datagram waiting on node 2's socket.
  std::vector<Bytes> Received() {
    std::vector<Bytes> out;
    char buffer[2048];
    for (;;) {
      const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return out;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
  CYMInetAddr InetAt(const Bytes& pdu, size_t offset) {
    CYMInetAddr address;
    zolm::utils::pdu_to_inetaddr(reinterpret_cast<const zolm::utils::ZOLMInetAddrCommon*>(&pdu[offset]), address);
    return address;
  }
  CZOLMNodeAddress LocationAt(const Bytes& pdu, size_t offset) {
    CZOLMNodeAddress node;
    node.FromPdu(reinterpret_cast<const ZOLMNodeLocation*>(&pdu[offset]));
    return node;
  }
  // A prober datagram as node `remote` would send it to this node.
  Bytes Probe(uint16_t type, uint32_t remote, uint32_t local, const CYMInetAddr& claimed) {
    Bytes pdu(128, '\0');
    CYMPutBE16(&pdu[0], type);
    CYMPutBE16(&pdu[2], 128);
    Node(remote).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[8]));
    Node(local).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[48]));
    zolm::utils::inetaddr_to_pdu(claimed, reinterpret_cast<zolm::utils::ZOLMInetAddrCommon*>(&pdu[88]));
    zolm::utils::inetaddr_to_pdu(m_addr, reinterpret_cast<zolm::utils::ZOLMInetAddrCommon*>(&pdu[108]));
    return pdu;
  }

  CYMInetAddr m_two;
  CZOLMP2PSessionManager* m_sessions = nullptr;
};

TEST_F(P2PTest, APacketWithoutSessionStartsOneTryThatPunchesSevenTimesAndEnds) {
  CZOLMDataFwdTable* table = m.s.service->GetDataFwdTable();
  ASSERT_EQ(m.s.service->GetFwdOp("zolm-p2p"), table->GetNextFwd());
  Bytes to2 = Packet(73, 1, 2, 7);
  // Dropped while the punch is under way: the local sender hears it.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to2), to2.size()));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to2), to2.size()));
  EXPECT_EQ(2u, m_sessions->GetDroppedCount());
  EXPECT_EQ(1u, m_sessions->GetTryCount());
  CZOLMP2PSessionTry* attempt = nullptr;
  ASSERT_EQ(CYM_OK, m_sessions->FindTrySession(Node(1), Node(2), attempt));
  EXPECT_TRUE(attempt->IsStarted());
  EXPECT_EQ(1, attempt->GetPunches());

  // This node's half of the punch: a request to node 2's announced address
  // naming both nodes and the address this node claims.
  std::vector<Bytes> requests = Received();
  ASSERT_EQ(1u, requests.size());
  const Bytes& request = requests[0];
  ASSERT_EQ(128u, request.size());
  EXPECT_EQ(209u, CYMGetBE16(&request[0]));
  EXPECT_EQ(128u, CYMGetBE16(&request[2]));
  EXPECT_EQ(Bytes(4, '\0'), request.substr(4, 4));
  EXPECT_EQ(Node(1), LocationAt(request, 8));
  EXPECT_EQ(Node(2), LocationAt(request, 48));
  EXPECT_EQ(m_addr, InetAt(request, 88));
  EXPECT_EQ(m_two, InetAt(request, 108));

  // Six rounds every 3 s punch again; the seventh firing (21 s) ends the try.
  for (int round = 1; round <= CZOLMP2PSessionTry::kRounds; ++round) attempt->OnTimer(nullptr);
  EXPECT_EQ(7, attempt->GetPunches());
  EXPECT_EQ(6u, Received().size());
  EXPECT_EQ(21, (CZOLMP2PSessionTry::kRounds + 1) * CZOLMP2PSessionTry::kRoundSeconds);
  attempt->OnTimer(nullptr);
  EXPECT_EQ(0u, m_sessions->GetTryCount());
  EXPECT_TRUE(Received().empty());

  // The next packet starts a new try; a node the node DB does not hold
  // gets no try at all (and nothing is sent).
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to2), to2.size()));
  EXPECT_EQ(1u, Received().size());
  Bytes to99 = Packet(73, 1, 99, 7);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to99), to99.size()));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_sessions->FindTrySession(Node(1), Node(99), attempt));
  EXPECT_EQ(1u, m_sessions->GetTryCount());
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(4u, m_sessions->GetDroppedCount());
  // A try whose node leaves the node DB goes with it.
  CZOLMNode two = MakeNode(2, 0, 0);
  m.s.service->GetNodeDB()->RemoveNode(two, false);
  EXPECT_EQ(0u, m_sessions->GetTryCount());
}

namespace {

size_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// Forged packets from a socket no node owns, each naming another pair of
// nodes nobody knows, leave neither tries nor memory behind.
TEST_F(P2PTest, ForgedPacketsOfUnknownNodesLeaveNoTriesAndNoMemory) {
  auto flood = [&](uint32_t first, uint32_t count) {
    const uint32_t batch = 100;
    for (uint32_t at = 0; at < count; at += batch) {
      const uint64_t before = m_server->GetReceivedCount();
      for (uint32_t i = at; i < at + batch; ++i) {
        Bytes pdu = Packet(73, 100000 + first + i, 200000 + first + i, 7);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_addr.GetPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(static_cast<ssize_t>(pdu.size()),
                  sendto(m_fd, pdu.data(), pdu.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
      }
      // A datagram the kernel dropped would stall the count: wait for most.
      ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_server->GetReceivedCount() >= before + batch; }));
    }
  };
  flood(0, 1000);  // warms the buffers up
  const size_t rss = ResidentBytes();
  flood(1000, 10000);
  EXPECT_EQ(0u, m_sessions->GetTryCount());
  EXPECT_GE(m_sessions->GetDroppedCount(), 11000u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The address and thread sanitizers keep freed memory back and shadow
  // what is touched: the figure is theirs.)
  EXPECT_LT(ResidentBytes(), rss + 512 * 1024);
#else
  (void)rss;
#endif
}

TEST_F(P2PTest, OnlyAProbeFromTheAddressAKnownNodeAnnouncedMakesASession) {
  // A try for the pair (not started: no timer runs while the test pumps)
  // ends when its session arrives.
  CZOLMP2PSessionTry* attempt = nullptr;
  ASSERT_EQ(CYM_OK, m_sessions->TryToFindout(Node(1), Node(2), attempt));
  ASSERT_EQ(1u, m_sessions->GetTryCount());
  Bytes to2 = Packet(73, 1, 2, 7, "straight over");

  const CYMInetAddr elsewhere("127.0.0.1", static_cast<unsigned short>(m_port == 1 ? 2 : m_port - 1));
  struct Case {
    const char* name;
    Bytes probe;
  };
  const Case refused[] = {
      {"claims an address other than its source", Probe(209, 2, 1, elsewhere)},
      {"names a node the node DB does not hold", Probe(209, 99, 1, m_two)},
      {"names a node announced elsewhere", Probe(209, 3, 1, m_two)},
      {"names an unknown local node", Probe(209, 2, 98, m_two)},
      {"a response that claims another address", Probe(210, 2, 1, elsewhere)},
  };
  for (const Case& c : refused) {
    const Bytes answer = Exchange(c.probe);
    std::list<CZOLMP2PSession*> sessions;
    m_sessions->GetSessionList(sessions);
    EXPECT_TRUE(sessions.empty()) << c.name;
    if (CYMGetBE16(&c.probe[0]) == 210) {
      EXPECT_EQ("", answer) << c.name;
      continue;
    }
    // A request is answered all the same, the two roles exchanged.
    ASSERT_EQ(128u, answer.size()) << c.name;
    EXPECT_EQ(210u, CYMGetBE16(&answer[0])) << c.name;
    EXPECT_EQ(c.probe.substr(48, 40), answer.substr(8, 40)) << c.name;
    EXPECT_EQ(c.probe.substr(8, 40), answer.substr(48, 40)) << c.name;
    EXPECT_EQ(c.probe.substr(108, 20), answer.substr(88, 20)) << c.name;
    EXPECT_EQ(c.probe.substr(88, 20), answer.substr(108, 20)) << c.name;
  }
  EXPECT_EQ(1u, m_sessions->GetTryCount());

  EXPECT_EQ(128u, Exchange(Probe(209, 2, 1, m_two)).size());
  CZOLMP2PSession* session = m_sessions->FindP2PSession(Node(1), Node(2));
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(m_two, session->GetPeer());
  EXPECT_EQ(0u, m_sessions->GetTryCount());
  // A second matching probe keeps the first session.
  Exchange(Probe(210, 2, 1, m_two));
  EXPECT_EQ(session, m_sessions->FindP2PSession(Node(1), Node(2)));
  std::vector<std::string> lines;
  std::list<CZOLMP2PSession*> sessions;
  m_sessions->GetSessionList(sessions);
  for (CZOLMP2PSession* each : sessions) each->CmdPrintf([&](const CYMString& line) { lines.push_back(line); });
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(" from:" + std::string(Node(1).ToString().c_str()) + "   to:" + Node(2).ToString().c_str() +
                "  peer:127.0.0.1:" + std::to_string(m_port),
            lines[0]);

  // Packets now go straight to the peer, byte for byte.
  EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(to2), to2.size()));
  std::vector<Bytes> got = Received();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(to2, got[0]);
}

TEST_F(P2PTest, ASessionNoPacketCrossedForTheIdleLimitExpires) {
  long long now = 1000000;
  m_sessions->SetClock([&] { return now; });
  m_sessions->SetIdleLimit(60000);
  ASSERT_EQ(CYM_OK, m_sessions->AddP2PSession(Node(1), Node(2),
                                              new CZOLMP2PSession(m_server, Node(1), Node(2), m_two)));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_sessions->AddP2PSession(Node(1), Node(2),
                                                         new CZOLMP2PSession(m_server, Node(1), Node(2), m_addr)));
  Bytes to2 = Packet(73, 1, 2, 7);
  now += 59000;
  EXPECT_EQ(CYM_OK, m_server->DataProcess(AsPacket(to2), to2.size()));
  now += 59000;  // 59 s after the last packet: still there
  ASSERT_NE(nullptr, m_sessions->FindP2PSession(Node(1), Node(2)));
  now += 1001;
  EXPECT_EQ(nullptr, m_sessions->FindP2PSession(Node(1), Node(2)));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_server->DataProcess(AsPacket(to2), to2.size()));
  EXPECT_EQ(1u, m_sessions->GetTryCount());
  m_sessions->SetClock(nullptr);
}

TEST_F(P2PTest, APunchRequestOfAnotherNodeSendsAProbeOnlyToAKnownNodesAddress) {
  auto payload = [](const CYMInetAddr& address) {
    Bytes p(kZOLMAnywherePayloadSize, '\0');
    CYMPutBE16(&p[0], ZOLM_ANYWHERE_PUNCH_IT);
    CYMPutBE16(&p[2], static_cast<uint16_t>(p.size()));
    Node(3).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&p[8]));
    zolm::utils::inetaddr_to_pdu(address, reinterpret_cast<zolm::utils::ZOLMInetAddrCommon*>(&p[48]));
    return p;
  };
  CZOLMNodeAnywhereHandler& handler = m.zone()->GetAnywhereHandler();
  EXPECT_EQ(CYM_OK, handler.HandlePunchIt(payload(m_two).data()));
  std::vector<Bytes> requests = Received();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(209u, CYMGetBE16(&requests[0][0]));
  EXPECT_EQ(Node(2), LocationAt(requests[0], 48));
  // An address no known node announced gets nothing.
  const CYMInetAddr stranger("127.0.0.1", static_cast<unsigned short>(m_port == 1 ? 2 : m_port - 1));
  EXPECT_EQ(CYM_ERROR_FAILURE, handler.HandlePunchIt(payload(stranger).data()));
}

// ------------------------------------------------------------ data ping

// A command that logs its output lines and counts its references.
class LogCommand : public zolm::ICommand, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  explicit LogCommand(std::vector<std::string>* log) : m_log(log) {}
  void CLIPrint(const CYMString& text) override { m_log->push_back(text); }
  void CLIPrintf(const char* format, ...) override {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    m_log->push_back(buffer);
  }
  void CLIPrintEnd() override {}
  void EndMode(int, const char*) override {}
  CYMString GetCommandName() override { return "data-fwd ping"; }
  void UnRegisterHandler() override {}

 private:
  std::vector<std::string>* m_log;
};

// A relayed packet never goes back where it came from: a data packet to
// the address it arrived from, a ping to the channel it arrived on (1
// reaches 3 over 2).
TEST_F(P2PTest, ARelayedPacketNeverGoesBackWhereItCameFrom) {
  m.s.service->GetDataFwdTable()->SelectFwd("zolm-router");
  Bytes from2to3 = Packet(73, 2, 3, 7);
  EXPECT_EQ("", Exchange(from2to3));
  EXPECT_EQ(1u, m_server->GetLoopCount());
  // The same packet from elsewhere goes on to 2.
  Bytes from4to3 = Packet(73, 4, 3, 7);
  ASSERT_EQ(CYM_OK, m_server->DataProcess(AsPacket(from4to3), from4to3.size()));
  EXPECT_EQ(std::vector<Bytes>{from4to3}, Received());

  CZOLMDataPing& ping = m.zone()->GetDataService()->GetDataPing();
  m.to2.m_pdus.clear();
  zolm_test::CaptureStdout();
  for (uint16_t type : {205, 206}) {
    Bytes relayed = Packet(type, 4, 3, 0, "");
    auto handle = [&](CZOLMTransport* on) {
      return type == 205 ? ping.HandlePingRequest(&AsPacket(relayed), relayed.size(), on)
                         : ping.HandlePingResponse(&AsPacket(relayed), relayed.size(), on);
    };
    EXPECT_EQ(CYM_ERROR_FAILURE, handle(&m.to2)) << type;
    EXPECT_TRUE(m.to2.m_pdus.empty()) << type;
    EXPECT_EQ(CYM_OK, handle(&m.to4)) << type;
    EXPECT_EQ(1u, m.to2.m_pdus.size()) << type;
    m.to2.m_pdus.clear();
  }
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(2u, ping.GetLoopCount());
}

TEST(DataPingTest, RequestsAndResponsesTravelTheRouteAndTheAnswerReachesTheCommand) {
  Mesh m;
  CZOLMDataPing& ping = m.zone()->GetDataService()->GetDataPing();
  std::vector<std::string> log;
  {
    CYMAutoPtr<zolm::ICommand> command(new LogCommand(&log));
    // No path from a node to itself.
    EXPECT_EQ(CYM_ERROR_FAILURE, ping.Ping(Node(1), 0, command.Get()));
    EXPECT_EQ(CYM_OK, ping.Ping(Node(3), 0, command.Get()));
  }
  // The ping holds the command after the caller let go of it.
  ASSERT_NE(nullptr, ping.GetCommand());
  EXPECT_EQ((std::vector<std::string>{"ping request\n", "ping request\n"}), log);
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  const Bytes request = m.to2.m_pdus[0];
  Bytes expected = Packet(205, 1, 3, 0, "");
  EXPECT_EQ(expected, request);
  EXPECT_EQ(CYM_OK, ping.SendPing(Node(4), 10));
  ASSERT_EQ(2u, m.to2.m_pdus.size());
  EXPECT_EQ(102u, m.to2.m_pdus[1].size());
  EXPECT_EQ(10u, CYMGetBE32(&m.to2.m_pdus[1][88]));
  m.to2.m_pdus.clear();

  // A request for this node is answered: type and locations change only.
  Bytes toMe = Packet(205, 3, 1, 0, std::string(5, '\0'));
  CYMPutBE16(&toMe[4], 0x1234);
  EXPECT_EQ(CYM_OK, ping.HandlePingRequest(&AsPacket(toMe), toMe.size()));
  ASSERT_EQ(1u, m.to2.m_pdus.size());
  Bytes answer = Packet(206, 1, 3, 0, std::string(5, '\0'));
  CYMPutBE16(&answer[4], 0x1234);
  EXPECT_EQ(answer, m.to2.m_pdus[0]);
  // Requests and responses for other nodes go on unchanged.
  Bytes relayed = Packet(205, 4, 3, 0, "xyz");
  Bytes response = Packet(206, 4, 3, 0, "");
  EXPECT_EQ(CYM_OK, ping.HandlePingRequest(&AsPacket(relayed), relayed.size()));
  EXPECT_EQ(CYM_OK, ping.HandlePingResponse(&AsPacket(response), response.size()));
  ASSERT_EQ(3u, m.to2.m_pdus.size());
  EXPECT_EQ(relayed, m.to2.m_pdus[1]);
  EXPECT_EQ(response, m.to2.m_pdus[2]);
  // A header that does not fit the bytes is not read.
  Bytes cut = Packet(205, 3, 1, 0, "");
  EXPECT_EQ(CYM_ERROR_FAILURE, ping.HandlePingRequest(&AsPacket(cut), 60));
  CYMPutBE16(&cut[2], 200);
  EXPECT_EQ(CYM_ERROR_FAILURE, ping.HandlePingRequest(&AsPacket(cut), cut.size()));
  EXPECT_EQ(3u, m.to2.m_pdus.size());

  // The answer to this node is printed on the remembered command.
  Bytes mine = Packet(206, 3, 1, 0, "");
  EXPECT_EQ(CYM_OK, ping.HandlePingResponse(&AsPacket(mine), mine.size()));
  EXPECT_EQ("ping response\n", log.back());
  EXPECT_EQ(3u, log.size());
}

// ------------------------------------------------------------ data channels

TEST_F(P2PTest, ADataChannelLearnsAndAnnouncesOnlyAnAddressThatReachesThisPort) {
  CZOLMDataService* dataService = m.zone()->GetDataService();
  ASSERT_EQ(CYM_OK, dataService->CreateDataChannel(m_two));
  EXPECT_EQ(CYM_ERROR_FAILURE, dataService->CreateDataChannel(m_two));
  std::vector<Bytes> hellos = Received();
  ASSERT_EQ(1u, hellos.size());
  ASSERT_EQ(168u, hellos[0].size());
  EXPECT_EQ(6u, CYMGetBE16(&hellos[0][0]));
  EXPECT_EQ(168u, CYMGetBE16(&hellos[0][2]));
  EXPECT_EQ(m_addr, InetAt(hellos[0], 148));
  CZOLMDataChannel* channel = dataService->GetDataChannelManager().GetDataChannel(m_two);
  ASSERT_NE(nullptr, channel);

  // This node's public address as another node knew it before.
  const CYMInetAddr old("127.0.0.1", 9);
  m.zone()->GetLocalNodeItem()->UpdateNodeDataPublicAddr(old);
  m.s.service->GetNodeDB()->GetNodeItem(Node(1))->UpdateNodeDataPublicAddr(old, false);
  auto reply = [&](const CYMInetAddr& seen) {
    Bytes pdu = Datagram(7, 168, 168);
    zolm::utils::inetaddr_to_pdu(seen, reinterpret_cast<zolm::utils::ZOLMInetAddrCommon*>(&pdu[148]));
    return pdu;
  };
  const size_t before = m.to2.m_pdus.size() + m.to4.m_pdus.size();

  // A peer that names an address that does not lead here changes nothing.
  const CYMInetAddr elsewhere("192.0.2.7", 4711);
  EXPECT_EQ("", Exchange(reply(elsewhere)));
  EXPECT_FALSE(channel->IsLearnt());
  EXPECT_EQ(elsewhere, channel->GetPending());
  EXPECT_EQ(old, m.zone()->GetLocalNodeItem()->GetPublicDataAddress());
  EXPECT_EQ(before, m.to2.m_pdus.size() + m.to4.m_pdus.size());
  // Nor does a hello with a token of its own.
  Bytes forged = Datagram(6, 168, 168);
  memset(&forged[8], 0x5a, 8);
  EXPECT_EQ(168u, Exchange(forged).size());
  EXPECT_FALSE(channel->IsLearnt());

  // The address this port really has: the check hello comes back here, and
  // only then the address is taken and announced.
  const uint64_t received = m_server->GetReceivedCount();
  EXPECT_EQ("", Exchange(reply(m_addr)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_server->GetReceivedCount() >= received + 2; }));
  EXPECT_TRUE(channel->IsLearnt());
  EXPECT_EQ(m_addr, channel->GetLearnt());
  EXPECT_EQ(m_addr, m.zone()->GetLocalNodeItem()->GetPublicDataAddress());
  EXPECT_EQ(m_addr, m.s.service->GetNodeDB()->GetNodeItem(Node(1))->GetPublicDataAddress());
  const size_t announced = m.to2.m_pdus.size() + m.to4.m_pdus.size();
  EXPECT_GT(announced, before);
  // The same address again announces nothing.
  const uint64_t dropped = m_server->GetDroppedCount();
  Exchange(reply(m_addr));
  EXPECT_EQ(announced, m.to2.m_pdus.size() + m.to4.m_pdus.size());
  EXPECT_EQ(dropped, m_server->GetDroppedCount());
}

// One data channel per peer node, a bounded table, and none left for a
// node that went.
TEST_F(P2PTest, DataChannelsAreOnePerNodeBoundedAndGoWithTheirNode) {
  CZOLMDataChannelManager& channels = m.zone()->GetDataService()->GetDataChannelManager();
  for (int port = 1; port <= 50; ++port) {
    channels.CreateDataChannel(CYMInetAddr("127.0.0.1", static_cast<unsigned short>(30000 + port)), Node(3));
  }
  EXPECT_EQ(1u, channels.GetSize());
  EXPECT_NE(nullptr, channels.GetDataChannel(CYMInetAddr("127.0.0.1", 30050)));
  for (int port = 1; port <= 2 * static_cast<int>(CZOLMDataChannelManager::kMaxChannels); ++port) {
    channels.CreateDataChannel(CYMInetAddr("127.0.0.2", static_cast<unsigned short>(30000 + port)));
  }
  EXPECT_EQ(CZOLMDataChannelManager::kMaxChannels, channels.GetSize());
  CZOLMNode three = MakeNode(3, 0, 0);
  m.s.service->GetNodeDB()->RemoveNode(three, false);
  EXPECT_EQ(nullptr, channels.GetDataChannel(CYMInetAddr("127.0.0.1", 30050)));
  EXPECT_EQ(CZOLMDataChannelManager::kMaxChannels - 1, channels.GetSize());
  Received();
}

TEST(DataFwdChannelTest, OneEntryPerNode) {
  CZOLMDataFwdChannelManager manager;
  ByteChannel two(Node(2));
  ByteChannel other(Node(2));
  EXPECT_EQ(CYM_OK, manager.AddPeerChannel(&two));
  EXPECT_EQ(CYM_ERROR_FAILURE, manager.AddPeerChannel(Node(2), &other));
  ASSERT_NE(nullptr, manager.FindPeerChannel(0, 0, 2));
  CYMMessageBlock block(3, "abc", 0, 3);
  EXPECT_EQ(CYM_OK, manager.FindPeerChannel(Node(2))->SendPacket(block));
  EXPECT_EQ(1u, two.m_pdus.size());
  EXPECT_EQ(CYM_OK, manager.RemovePeerChannel(&two));
  EXPECT_EQ(CYM_ERROR_FAILURE, manager.RemovePeerChannel(Node(2)));
  EXPECT_EQ(nullptr, manager.FindPeerChannel(Node(2)));
}

}  // namespace
