// Cluster managers: the channel table, and three per-node services on
// 127.0.0.1, 127.0.0.2 and 127.0.0.3 whose managers connect over loopback
// TCP with CHAP and replicate their nodes, links and applications.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/management/ZOLMUserManager.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "qmemipc/qmemipc.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;
using utils::CZOLMApp;
using utils::CZOLMNodeAddress;

// A manager that records the application adds it receives.
class CRecordingManager : public CZOLMClusterManager {
 public:
  using CZOLMClusterManager::CZOLMClusterManager;
  struct AppAdd {
    unsigned long length;
    uint32_t count;
    uint32_t lastNode;  // node id of the last visited entry
  };
  // Takes the figures out of the PDU first and then passes it to the base class, so the manager
  // still learns and forwards the application as it would without the recording.
  void OnPeerAddApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override {
    const char* data = reinterpret_cast<const char*>(pdu);
    const uint32_t count = CYMGetBE32(data + kZOLMAppCountOffset);
    // Visited entries are 40 bytes each and start at offset 192: with count 2 the last one is at
    // 232 and its node id at 240. A count of 0 stays at 192 instead of wrapping around. The id is
    // read just when the entry's first 12 bytes lie within the length; otherwise 0 is recorded.
    const size_t last = 192 + (count ? count - 1 : 0) * 40;
    m_adds.push_back({length, count, last + 12 <= length ? CYMGetBE32(data + last + 8) : 0});
    CZOLMClusterManager::OnPeerAddApp(channel, pdu, length);
  }
  std::vector<AppAdd> m_adds;
};

// Node n (1 to 3) is the per-node service 0.0.n of this process with its
// cluster manager on 127.0.0.n.
struct Node {
  CZOLMService* service = nullptr;
  CZOLMNodeZone* zone = nullptr;
  CZOLMNodeAddress address;
  CYMInetAddr listen;
  // The one member a Node owns. It is built from service and zone, so both must be set before it.
  std::unique_ptr<CRecordingManager> manager;
};

// Runs up to three nodes inside one process, all on the one ZOLMInstance. When RerunInFreshProcess
// returns true, SetUp, TearDown and the test bodies return at once, so a new test needs the same
// check as its first line.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(StartServiceThreads(m_root.path()));
    m_zolm = ZOLMInstance();
    m_zolm->GetServiceConfig().ReadConfigFile(WriteServiceConfig(m_root.path()));
    ASSERT_EQ(CYM_OK, m_zolm->GetUserManager().ReOpen());
    // The name and secret that Connect gives to both ends of a channel. The user has to exist
    // before a channel starts CHAP.
    ASSERT_EQ(CYM_OK, m_zolm->GetUserManager().AddUser("node", "secret"));
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Managers go while the services, zones and the temporary root they work with still exist. A
    // node whose manager was never made, or was already reset by the test, is left as it is.
    for (Node& node : m_nodes) node.manager.reset();
  }

  // Makes nodes 1 to `count`, each listening.
  void MakeNodes(int count) {
    // Node numbers start at 1 and array slots at 0, and m_nodes has three slots, so count must not
    // exceed 3.
    for (int n = 1; n <= count; ++n) {
      Node& node = m_nodes[n - 1];
      node.address = CZOLMNodeAddress(0, 0, static_cast<uint32_t>(n));
      node.service = m_zolm->CreateAndGetService(node.address);
      ASSERT_NE(nullptr, node.service);
      node.zone = node.service->GetNodeZone();
      const std::string ip = "127.0.0." + std::to_string(n);
      node.listen = CYMInetAddr(ip.c_str(), PickPort(ip.c_str(), SOCK_STREAM));
      node.manager.reset(new CRecordingManager(node.service, node.zone));
      // A failed assertion leaves MakeNodes but not the test that called it, which is why the
      // tests check HasFatalFailure right afterwards.
      ASSERT_EQ(CYM_OK, node.manager->StartListen(node.listen, node.address, "node" + std::to_string(n), "ppp",
                                                   "chap"));
    }
  }
  // Both ends of a channel between nodes a and b (1-based).
  void Connect(int a, int b, const char* auth) {
    Node& x = m_nodes[a - 1];
    Node& y = m_nodes[b - 1];
    // Each end names the other's listen address, so MakeNodes must have run for both nodes. The
    // calls only create the channels; Converged is what waits until they have come up and
    // exchanged their state.
    ASSERT_EQ(CYM_OK, x.manager->ClusterChannelCreate(y.listen, y.address, "node", "secret", auth));
    ASSERT_EQ(CYM_OK, y.manager->ClusterChannelCreate(x.listen, x.address, "node", "secret", auth));
  }
  // Every node of 1 to `count` knows `nodes` nodes and `links` links.
  bool Converged(int count, size_t nodes, size_t links) {
    // Pumps until the counts match exactly on each node, or gives up at the time limit and returns
    // false. Links count once per direction: the chain 1 - 2 - 3 has two channels and so 4 links,
    // a single pair has 2.
    return zolm_test::PumpUntil(
        [&] {
          for (int n = 0; n < count; ++n) {
            if (m_nodes[n].service->GetNodeDB()->GetNodesSize() != nodes ||
                m_nodes[n].service->GetLinkManager()->GetMapSize() != links) {
              return false;
            }
          }
          return true;
        },
        30000);
  }
  // Sets Jno and Tno to the same number, so one argument is enough to tell a test's applications
  // on a node apart.
  static CZOLMApp App(const Node& node, uint16_t jno) {
    utils::CZOLMAddress address;
    address.SetZOLMNodeAddr(node.address);
    address.SetJno(jno);
    address.SetTno(jno);
    return CZOLMApp(address);
  }
  // Looks the application up by its key in the node's global application manager, so it shows what
  // has been applied there and not merely received.
  static bool Knows(Node& node, const CZOLMApp& app) {
    utils::ZOLMAppKey key;
    app.GetKey(key);
    CZOLMApp out;
    return node.service->GetGlobalAppManager().GetApp(key, out) == CYM_OK;
  }

  // Declared before m_nodes and so destroyed after it, since members are destroyed in reverse
  // order.
  zolm_test::TempRoot m_root;
  CZOLM* m_zolm = nullptr;
  Node m_nodes[3];
};

TEST(ClusterManagerTest, ChannelTableAndProtocolNames) {
  // This test does without the fixture, so it starts the thread and connection managers itself
  // before a manager listens or opens channels.
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  // Ports do not take part in the key.
  ZOLMInetAddrHash hash;
  const ClusterPairInetAddr a(CYMInetAddr("127.0.0.1:1"), CYMInetAddr("127.0.0.2:2"));
  const ClusterPairInetAddr b(CYMInetAddr("127.0.0.1:7"), CYMInetAddr("127.0.0.2:9"));
  EXPECT_TRUE(a == b);
  // Pairs that compare equal must also hash alike, or a hash table would miss an entry when looked
  // up with another port.
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_FALSE(a == ClusterPairInetAddr(CYMInetAddr("127.0.0.1:1"), CYMInetAddr("127.0.0.3:2")));

  // 5 is the answer for whatever is not one of the first five names. The match is case-sensitive,
  // so "TCP" gives 5 as well, and only values below 5 are checked for the way back to a name.
  const std::pair<const char*, uint32_t> names[] = {{"tcp", 0}, {"ssltcp", 1}, {"sslvtcp", 2}, {"sctp", 3},
                                                    {"http2", 4}, {"udp", 5},    {"TCP", 5},     {"", 5}};
  for (const auto& name : names) {
    EXPECT_EQ(name.second, CZOLMClusterManager::GetClusterProtocolType(name.first)) << name.first;
    if (name.second < 5) {
      EXPECT_EQ(name.first, CZOLMClusterManager::GetClusterProtocolName(name.second));
    }
  }
  EXPECT_EQ("", CZOLMClusterManager::GetClusterProtocolName(7));

  // The table and listen calls below work without a service or a node zone.
  CZOLMClusterManager manager(nullptr, nullptr);
  EXPECT_FALSE(manager.IsListenStart());
  // Port 0 is refused, and the failed start must leave the manager stopped so that a later start
  // can succeed.
  EXPECT_EQ(CYM_ERROR_FAILURE,
            manager.StartListen(CYMInetAddr("127.0.0.1:0"), CZOLMNodeAddress(0, 0, 1), "h", "ppp", "chap"));
  EXPECT_FALSE(manager.IsListenStart());
  zolm_test::LoopbackPort port;
  const CYMInetAddr listen("127.0.0.1", port.Port());
  ASSERT_EQ(CYM_OK, manager.StartListen(listen, CZOLMNodeAddress(0, 0, 1), "h", "ppp", "chap"));
  EXPECT_TRUE(manager.IsListenStart());

  // The listen address itself is refused; a second peer on a known IP
  // restarts that channel and makes none.
  EXPECT_EQ(CYM_ERROR_FAILURE, manager.AddPeerNodeTCPStart(listen, CZOLMNodeAddress(0, 0, 2), "", "", ""));
  EXPECT_EQ(CYM_OK, manager.AddPeerNodeTCPStart(CYMInetAddr("127.0.0.2:5000"), CZOLMNodeAddress(0, 0, 2), "u", "p",
                                                "chap"));
  EXPECT_EQ(CYM_OK, manager.AddPeerNodeTCPStart(CYMInetAddr("127.0.0.2:6000"), CZOLMNodeAddress(0, 0, 3), "v", "q",
                                                "pap"));
  ASSERT_EQ(1u, manager.GetClusterChannelSize());
  // Port 1 matches neither add: the lookup goes by IP. The channel found still has port 5000 and
  // the name "u", so the second add did not overwrite the first one's address or user.
  CZOLMTransport* channel = manager.FindPeerChannel(CYMInetAddr("127.0.0.2:1"));
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ(CYMInetAddr("127.0.0.2:5000"), channel->GetPeerAddress());
  EXPECT_EQ("u", static_cast<CZOLMPeerChannel*>(channel)->GetPeerName());

  // Removal by the full address needs the port; by IP it does not.
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, manager.RemovePeerNodeByIpReal(CYMInetAddr("127.0.0.2:6000")));
  EXPECT_EQ(CYM_OK, manager.RemovePeerNodeByIpReal(CYMInetAddr("127.0.0.2:5000")));
  EXPECT_EQ(0u, manager.GetClusterChannelSize());
  EXPECT_EQ(CYM_ERROR_FAILURE, manager.ClusterChannelDestroy(CYMInetAddr("127.0.0.2:5000")));
  EXPECT_EQ(CYM_OK, manager.StopListen());
  EXPECT_FALSE(manager.IsListenStart());
}

TEST_F(ClusterTest, ThreeNodesReplicateTheirStateOverChapAndWithdrawTheLinksOfALostChannel) {
  if (zolm_test::RerunInFreshProcess()) return;
  MakeNodes(3);
  ASSERT_FALSE(HasFatalFailure());
  // A chain: 1 - 2 - 3.
  Connect(1, 2, "chap");
  Connect(2, 3, "chap");
  // Nodes 1 and 3 share no channel, so they can reach three nodes and four links only if node 2
  // passes on what it hears.
  ASSERT_TRUE(Converged(3, 3, 4)) << m_nodes[0].service->GetNodeDB()->GetNodesSize() << " "
                                  << m_nodes[0].service->GetLinkManager()->GetMapSize();
  for (Node& node : m_nodes) {
    for (Node& other : m_nodes) {
      EXPECT_NE(nullptr, node.service->GetNodeDB()->GetNodeItem(other.address));
    }
    EXPECT_EQ(0u, node.manager->GetFloodCounters().unauthenticated);
  }
  // Node 1's view holds the far link 2 -> 3 with its cost.
  utils::CZOLMNode two, three;
  two.SetZOLMNodeAddr(m_nodes[1].address);
  three.SetZOLMNodeAddr(m_nodes[2].address);
  // Starts at 0 so that the 50 checked below must come from the lookup.
  uint32_t cost = 0;
  EXPECT_EQ(CYM_OK, m_nodes[0].service->GetLinkManager()->FindLinkCost(two, three, cost));
  EXPECT_EQ(50u, cost);

  // An application of node 1 reaches node 3 once, through node 2: 40 bytes
  // longer, count 2, node 2's entry last.
  const CZOLMApp app = App(m_nodes[0], 21);
  m_nodes[0].zone->SyncAddApp(app, false);
  // Node 3 is the end of the path, so once it knows the application node 2 has already handled it
  // and the counts below can be read without another wait.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Knows(m_nodes[2], app); }, 20000));
  EXPECT_TRUE(Knows(m_nodes[1], app));
  ASSERT_EQ(1u, m_nodes[2].manager->m_adds.size());
  // 192 bytes plus two visited entries of 40 make 272. Node 2 received the same PDU with one
  // entry, hence 232 there.
  EXPECT_EQ(272u, m_nodes[2].manager->m_adds[0].length);
  EXPECT_EQ(2u, m_nodes[2].manager->m_adds[0].count);
  EXPECT_EQ(2u, m_nodes[2].manager->m_adds[0].lastNode);
  ASSERT_EQ(1u, m_nodes[1].manager->m_adds.size());
  EXPECT_EQ(232u, m_nodes[1].manager->m_adds[0].length);
  // Node 2 forwarded it towards node 3 only: node 1 saw nothing back.
  EXPECT_TRUE(m_nodes[0].manager->m_adds.empty());

  // Node 3 stops: nodes 1 and 2 lose the links 2 - 3.
  m_nodes[2].manager.reset();
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        return m_nodes[0].service->GetLinkManager()->GetMapSize() == 2 &&
               m_nodes[1].service->GetLinkManager()->GetMapSize() == 2;
      },
      30000))
      << m_nodes[0].service->GetLinkManager()->GetMapSize() << " " << m_nodes[1].service->GetLinkManager()->GetMapSize();
  EXPECT_NE(CYM_OK, m_nodes[0].service->GetLinkManager()->FindLinkCost(two, three, cost));
  EXPECT_EQ(nullptr, m_nodes[1].zone->FindPeerChannel(m_nodes[2].address));

  // A remove of node 1 that reaches node 1 is not applied there; node 1
  // announces itself again instead.
  const uint64_t before = m_nodes[0].manager->GetFloodCounters().self;
  utils::CZOLMNode one;
  one.SetZOLMNodeAddr(m_nodes[0].address);
  m_nodes[1].zone->SyncRemoveNode(one, false);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_nodes[0].manager->GetFloodCounters().self > before; }, 20000));
  EXPECT_NE(nullptr, m_nodes[0].service->GetNodeDB()->GetNodeItem(m_nodes[0].address));
}

// The manager's fan-outs reach every running channel: an application added
// and removed, and a link, through the channels' own senders.
TEST_F(ClusterTest, TheFanOutsReachEveryRunningChannel) {
  if (zolm_test::RerunInFreshProcess()) return;
  MakeNodes(2);
  ASSERT_FALSE(HasFatalFailure());
  Connect(1, 2, "chap");
  ASSERT_TRUE(Converged(2, 2, 2));
  Node& one = m_nodes[0];
  Node& two = m_nodes[1];
  const CZOLMApp app = App(one, 61);
  one.manager->SendAddAppToAllChannel(app);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Knows(two, app); }, 20000));
  one.manager->SendRemoveAppToAllChannel(app);
  // Means something only because the wait above has shown that node 2 knew the application.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !Knows(two, app); }, 20000));
  // A channel given as the exception hears nothing.
  const CZOLMApp other = App(one, 62);
  CZOLMTransport* channel = one.zone->FindPeerChannel(two.address);
  ASSERT_NE(nullptr, channel);
  // Application 62 skips this channel, then 63 is sent on it directly. TCP keeps the order, so if
  // 62 had been sent it would have arrived before 63, and its absence after 63 is proof without a
  // fixed delay.
  one.manager->SendAddAppToAllChannel(other, channel);
  ASSERT_EQ(CYM_OK, one.manager->SendAddAppToChannel(channel, App(one, 63)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Knows(two, App(one, 63)); }, 20000));
  EXPECT_FALSE(Knows(two, other));
  // An update or an add of node 2's own record from its peer is refused
  // there.
  utils::CZOLMNode forged;
  forged.SetZOLMNodeAddr(two.address);
  // An address from the range reserved for documentation, so it cannot be node 2's real data
  // address.
  forged.SetDataAddr(CYMInetAddr("192.0.2.9:4444"));
  for (const bool add : {false, true}) {
    SCOPED_TRACE(add ? "add" : "update");
    // Taken afresh in each round, so the add is not satisfied by the growth the update caused. The
    // growth shows that the record arrived and was recognised as node 2's own; only then does the
    // unchanged address prove anything.
    const uint64_t self = two.manager->GetFloodCounters().self;
    if (add) {
      one.manager->SendAddNodeToAllChannel(forged);
    } else {
      one.manager->SendUpdateNodeToAllChannel(forged);
    }
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return two.manager->GetFloodCounters().self > self; }, 20000));
    EXPECT_NE(CYMInetAddr("192.0.2.9:4444"),
              two.service->GetNodeDB()->GetNodeItem(two.address)->GetNode().GetDataAddr());
  }
  // System-database and configuration bytes go through the channels'
  // senders, which send nothing yet.
  const char bytes[] = "key=value";
  // sizeof counts the closing zero byte too, so 10 bytes are passed.
  one.manager->AddSysDB(bytes, sizeof(bytes));
  one.manager->UpdateConfig(bytes, sizeof(bytes));
  EXPECT_EQ(CYM_ERROR_FAILURE, one.manager->SendAddLinkToChannel(nullptr, CZOLMLink()));
}

TEST_F(ClusterTest, AChannelWhosePeerHasNotAuthenticatedChangesNothing) {
  if (zolm_test::RerunInFreshProcess()) return;
  MakeNodes(1);
  ASSERT_FALSE(HasFatalFailure());
  Node& one = m_nodes[0];
  const CZOLMNodeAddress peerNode(0, 0, 2);
  // No node runs at this address. The channel exists just so that the raw socket below has one to
  // be matched with.
  ASSERT_EQ(CYM_OK, one.manager->ClusterChannelCreate(CYMInetAddr("127.0.0.2", PickPort("127.0.0.2", SOCK_STREAM)),
                                                      peerNode, "node", "secret", "chap"));
  // A peer on the channel's IP address that skips PPP and floods at once.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(one.listen.GetPort());
  // Binding before connecting sets the source IP by which the manager finds the channel. The
  // source port stays 0, so the system picks one, which does no harm as ports are not part of the
  // match.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));

  utils::CZOLMNode stranger;
  stranger.SetZOLMNodeAddr(CZOLMNodeAddress(0, 0, 9));
  ZOLMPeerNodeNotifyPDU node;
  ZOLMBuildNodeNotifyPdu(ZOLM_PEER_ADD_NODE, stranger, peerNode, node);
  ZOLMLinkStatePDU link;
  ZOLMBuildLinkStatePdu(ZOLM_PEER_ADD_LINK, stranger.GetZOLMNodeAddr(), one.address, 1, peerNode, true, link);
  utils::CZOLMAddress where;
  where.SetZOLMNodeAddr(stranger.GetZOLMNodeAddr());
  where.SetJno(30);
  const CZOLMApp app(where);
  utils::ZOLMAppPDU appPdu;
  ZOLMBuildAppPdu(ZOLM_PEER_ADD_APP, app, peerNode, appPdu);
  ZOLMRegisterNotifyPDU notify;
  ZOLMBuildRegisterNotifyPdu(ZOLM_PEER_REGISTER_NOTIFY, 31, 0, 0, 9, notify);
  std::string stream;
  stream.append(reinterpret_cast<const char*>(&node), sizeof(node));
  stream.append(reinterpret_cast<const char*>(&link), sizeof(link));
  stream.append(reinterpret_cast<const char*>(&appPdu), sizeof(appPdu));
  stream.append(reinterpret_cast<const char*>(&notify), sizeof(notify));
  // Packets for a process of the node and for another node, a node
  // keepalive and pings.
  for (uint16_t type : {ZOLM_PEER_PACKET, ZOLM_PEER_PACKET_TO_PEER, ZOLM_PEER_NODE_KEEPALIVE, ZOLM_PEER_PING_REQUEST,
                        ZOLM_PEER_PING_RESPONSE}) {
    std::string pdu(100, '\0');
    // The header holds the type at offset 0 and the whole length at offset 2, both big-endian; the
    // receiver needs the length to find the next PDU in the stream.
    CYMPutBE16(&pdu[0], type);
    CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
    stream += pdu;
  }
  ASSERT_EQ(static_cast<ssize_t>(stream.size()), send(fd, stream.data(), stream.size(), MSG_NOSIGNAL));

  auto* peerChannel = dynamic_cast<CZOLMPeerChannel*>(one.manager->FindPeerChannel(CYMInetAddr("127.0.0.2", 1)));
  ASSERT_NE(nullptr, peerChannel);
  // Four built PDUs and five bare ones make 9. Waiting for all the drops ensures that the checks
  // below run after the last PDU was handled, not before it arrived.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return peerChannel->GetUnprovedDrops() >= 9; }, 20000))
      << peerChannel->GetUnprovedDrops();
  EXPECT_EQ(0u, one.manager->GetFloodCounters().applied);
  // The one node is node 1 itself.
  EXPECT_EQ(1u, one.service->GetNodeDB()->GetNodesSize());
  EXPECT_EQ(0u, one.service->GetLinkManager()->GetMapSize());
  EXPECT_FALSE(Knows(one, app));
  EXPECT_EQ(nullptr, one.zone->FindPeerChannel(peerNode));

  // Nor is it told the zone's state: a link the manager announces passes it
  // by, while a PDU sent on the channel itself (after it) arrives.
  CZOLMTransport* channel = one.manager->FindPeerChannel(CYMInetAddr("127.0.0.2", 1));
  ASSERT_NE(nullptr, channel);
  utils::CZOLMNode self;
  self.SetZOLMNodeAddr(one.address);
  // Must come before the marker: had the link gone out on this channel, it would be read ahead of
  // the REMOVE_LINK, so a marker without an ADD_LINK shows it was held back.
  one.manager->SendLinkToAllChannel(ZOLM_PEER_ADD_LINK, CZOLMLink(self, stranger, 7), nullptr);
  ZOLMLinkStatePDU marker;
  ZOLMBuildLinkStatePdu(ZOLM_PEER_REMOVE_LINK, stranger.GetZOLMNodeAddr(), one.address, 1, one.address, true, marker);
  channel->SendPacket(reinterpret_cast<const char*>(&marker), sizeof(marker));
  std::string received;
  std::vector<uint16_t> types;
  // Called again and again by the pump, so it never blocks and keeps partial data in received
  // between calls. It cuts off each complete PDU and notes its type; a length below 4 ends the
  // wait, since a length of 0 would erase nothing and loop for ever.
  const auto markerSeen = [&] {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    while (received.size() >= 4 && received.size() >= CYMGetBE16(received.data() + 2)) {
      const uint16_t length = CYMGetBE16(received.data() + 2);
      if (length < 4) return true;
      types.push_back(CYMGetBE16(received.data()));
      received.erase(0, length);
    }
    return std::find(types.begin(), types.end(), ZOLM_PEER_REMOVE_LINK) != types.end();
  };
  ASSERT_TRUE(zolm_test::PumpUntil(markerSeen, 20000));
  EXPECT_EQ(0, std::count(types.begin(), types.end(), ZOLM_PEER_ADD_LINK));
  close(fd);
}

}  // namespace
