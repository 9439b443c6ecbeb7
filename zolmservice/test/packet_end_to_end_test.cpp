// Packets between processes attached to different services: two services
// on 127.0.0.1 and 127.0.0.2, and a chain of three on 127.0.0.1 - .2 - .3,
// each with its own root and ports and discovery off, joined by cluster
// channels over CHAP.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "service_chain.h"
#include "testsupport.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;
using Clock = std::chrono::steady_clock;
typedef std::string Bytes;
typedef ChainProcess Process;
typedef ChainTelnet Telnet;

std::string Zone(int n) { return ChainZone(n); }

Bytes Packet(uint16_t type, uint32_t from, uint32_t to, uint16_t jno, const std::string& payload) {
  return ChainPacket(type, from, to, jno, payload);
}

bool Send(Process& process, const Bytes& pdu) {
  CYMMessageBlock block(pdu.size(), pdu.data(), 0, pdu.size());
  return process.SendMsg(block) == 0;
}

size_t CountOf(const Process& process, const Bytes& pdu) {
  return static_cast<size_t>(std::count(process.m_pdus.begin(), process.m_pdus.end(), pdu));
}

// Waits up to `timeoutMs` for each of `sent` to reach `receiver`: none is
// lost.
void ExpectNoneLost(const Process& receiver, const std::vector<Bytes>& sent, int timeoutMs, ServiceChain& chain) {
  const auto lost = [&] {
    size_t n = 0;
    for (const Bytes& pdu : sent) n += CountOf(receiver, pdu) == 0;
    return n;
  };
  zolm_test::PumpUntil([&] { return lost() == 0; }, timeoutMs);
  EXPECT_EQ(0u, lost()) << chain.Outputs();
}

// Sends `pdu` from `sender` until `receiver` holds a copy, byte for byte
// (routes and addresses settle after the channels come up; a resend is
// the bounded retry of a datagram).
bool Deliver(Process& sender, Process& receiver, const Bytes& pdu, int timeoutMs = 60000) {
  Clock::time_point last;
  return zolm_test::PumpUntil(
      [&] {
        if (CountOf(receiver, pdu) > 0) return true;
        if (Clock::now() - last > std::chrono::milliseconds(500)) {
          last = Clock::now();
          Send(sender, pdu);
        }
        return false;
      },
      timeoutMs);
}

std::vector<uint32_t> NodeIdsOf(const std::vector<std::string>& pdus, uint16_t type, size_t offset) {
  std::vector<uint32_t> ids;
  for (const std::string& pdu : pdus) {
    if (pdu.size() >= offset + 4 && ZOLMGetMessageType(pdu.data()) == type) {
      ids.push_back(CYMGetBE32(pdu.data() + offset));
    }
  }
  return ids;
}

bool Holds(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

// A packet from a local process reaches a second process of the same node
// and, over the peer channel, the process of a second node, unchanged; a
// data-plane packet reaches it over a P2P session.
TEST(PacketEndToEndTest, APacketReachesAProcessOfItsOwnNodeAndOneOfASecondNode) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 2);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error;
  ASSERT_TRUE(chain.AddProcess(0, 6, error)) << error;
  Process& a5 = chain.process(0);
  Process& b5 = chain.process(1);
  Process& a6 = chain.process(2);

  const Bytes local = Packet(42, 1, 1, 6, "to my neighbour process");
  ASSERT_TRUE(Send(a5, local));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return CountOf(a6, local) > 0; }, 30000)) << chain.Outputs();
  EXPECT_EQ(0u, CountOf(b5, local));

  const Bytes remote = Packet(42, 1, 2, 5, std::string(1000, 'x') + "over the peer channel");
  EXPECT_TRUE(Deliver(a5, b5, remote)) << chain.Outputs();
  EXPECT_EQ(0u, CountOf(a6, remote));

  // On the data ports with the P2P forwarder current: the first packets
  // are dropped while the two nodes punch, then they go straight across.
  const Bytes direct = Packet(73, 1, 2, 5, "through the punched path");
  EXPECT_TRUE(Deliver(a5, b5, direct)) << chain.Outputs();
}

// Three services in a chain A - B - C: packets from A's process reach C's
// over B unchanged, on the peer channels (42) and on the data ports with
// the router forwarder (73); the data ping from A to C is answered; when B
// stops, A and C drop its links at once and later B's node and application.
TEST(PacketEndToEndTest, APacketCrossesThreeNodes) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error;
  Process& a = chain.process(0);
  Process& c = chain.process(2);

  const Bytes packet = Packet(42, 1, 3, 5, "from A to C across B");
  ASSERT_TRUE(Deliver(a, c, packet)) << chain.Outputs();
  // Once the route stands, a packet every 100 ms is not lost: each is sent
  // once and counted.
  std::vector<Bytes> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(Packet(42, 1, 3, 5, "numbered " + std::to_string(i)));
    ASSERT_TRUE(Send(a, sent.back()));
    zolm_test::PumpUntil([] { return false; }, 100);
  }
  ExpectNoneLost(c, sent, 20000, chain);

  // The router forwarder on every node: the data plane relays over B.
  std::vector<std::unique_ptr<Telnet>> lines;
  for (size_t i = 0; i < 3; ++i) {
    lines.emplace_back(new Telnet);
    ASSERT_TRUE(lines.back()->Connect(chain.node(i).telnetPort));
    ASSERT_TRUE(lines.back()->Login()) << lines.back()->Since();
    const std::string out = lines.back()->Run("data-fwd-table select -z " + Zone(static_cast<int>(i + 1)) +
                                              " -n zolm-router");
    EXPECT_NE(std::string::npos, out.find("FwdName:zolm-router")) << out;
  }
  const Bytes data = Packet(73, 1, 3, 5, std::string(1300, 'd') + "over the data ports");
  EXPECT_TRUE(Deliver(a, c, data)) << chain.Outputs();

  // The data ping: the answer line comes after the command's end.
  bool answered = zolm_test::PumpUntil(
      [&] {
        lines[0]->Run("data-fwd ping -a " + Zone(3) + " -s 16");
        return lines[0]->WaitFor("ping response", 2000);
      },
      60000);
  EXPECT_TRUE(answered) << lines[0]->Since();

  // B stops: A and C hear at once that B's links went, then that B went.
  chain.service(1).Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(chain.service(1).WaitExit(status, 60000));
  for (size_t k : {size_t(0), size_t(2)}) {
    Process& p = chain.process(k);
    const bool linksGone = zolm_test::PumpUntil(
        [&] { return Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 16), 2) ||
                     Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 56), 2); },
        60000);
    EXPECT_TRUE(linksGone) << "process " << k;
    const bool nodeGone = zolm_test::PumpUntil(
        [&] {
          return Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_NODE_NOTIFY, 16), 2) &&
                 Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_APP, 16), 2);
        },
        60000);
    EXPECT_TRUE(nodeGone) << "process " << k << "\n" << chain.Outputs();
  }
}

// A steady stream from A to C across B (a packet every 100 ms) while an
// authenticated peer of A, node 0.0.4, announces a new node every second
// for 20 s: each announcement grows the node tables, and not one packet
// sent after the peer's own arrival settled is lost.
TEST(PacketEndToEndTest, NodeAnnouncementsLoseNoPacketOfAStream) {
  using namespace zolm::zolmservice;
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  const CYMInetAddr listen("127.0.0.4", PickPort("127.0.0.4", SOCK_STREAM));
  chain.AddOuterPeer(0, 4, "127.0.0.4", listen.GetPort());
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error;
  Process& a = chain.process(0);
  Process& c = chain.process(2);
  ASSERT_TRUE(Deliver(a, c, Packet(42, 1, 3, 5, "the route stands"))) << chain.Outputs();

  // The peer: node 0.0.4, a per-node service of this process with its
  // cluster manager on 127.0.0.4, whose channel to A logs in over CHAP with
  // the chain's account.
  zolm_test::TempRoot root;
  CZOLM* zolm = ZOLMInstance();
  ASSERT_NE(nullptr, zolm);
  zolm->GetServiceConfig().ReadConfigFile(WriteServiceConfig(root.path()));
  // CHAP runs both ways: A's channel presents the same account.
  ASSERT_EQ(CYM_OK, zolm->GetUserManager().ReOpen());
  ASSERT_EQ(CYM_OK, zolm->GetUserManager().AddUser("node", "cluster-secret"));
  const zolm::utils::CZOLMNodeAddress four(0, 0, 4);
  CZOLMService* peer = zolm->CreateAndGetService(four);
  ASSERT_NE(nullptr, peer);
  std::unique_ptr<CZOLMClusterManager> manager(new CZOLMClusterManager(peer, peer->GetNodeZone()));
  ASSERT_EQ(CYM_OK, manager->StartListen(listen, four, "node4", "ppp", "chap"));
  const CYMInetAddr a_listen(chain.node(0).ip.c_str(), chain.node(0).clusterPort);
  ASSERT_EQ(CYM_OK, manager->ClusterChannelCreate(a_listen, zolm::utils::CZOLMNodeAddress(0, 0, 1), "node",
                                                  "cluster-secret", "chap"));
  // The peer's arrival is a real change of the topology: C hears of node 4
  // and the stream's route stands again before the count begins.
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] { return Holds(NodeIdsOf(c.m_pdus, zolm::utils::ZOLM_ADD_NODE_NOTIFY, 16), 4); }, 60000))
      << chain.Outputs();
  ASSERT_TRUE(Deliver(a, c, Packet(42, 1, 3, 5, "after the peer came"))) << chain.Outputs();

  std::vector<Bytes> sent;
  uint32_t announced = 0;
  for (int i = 0; i < 200; ++i) {
    if (i % 10 == 0) {
      // Falling ids: each new one comes first in the tables and moves the
      // others.
      zolm::utils::CZOLMNode node;
      node.SetZOLMNodeAddr(zolm::utils::CZOLMNodeAddress(0, 0, 1000 - announced++));
      manager->SendAddNodeToAllChannel(node);
    }
    sent.push_back(Packet(42, 1, 3, 5, "stream " + std::to_string(i)));
    ASSERT_TRUE(Send(a, sent.back()));
    zolm_test::PumpUntil([] { return false; }, 100);
  }
  ExpectNoneLost(c, sent, 30000, chain);
  // The announcements were taken: C heard of the last one.
  EXPECT_TRUE(zolm_test::PumpUntil(
      [&] { return Holds(NodeIdsOf(c.m_pdus, zolm::utils::ZOLM_ADD_NODE_NOTIFY, 16), 1000 - announced + 1); },
      30000))
      << chain.Outputs();
  manager->CleanUp();
  manager.reset();
  zolm_test::PumpUntil([] { return false; }, 20);
}
