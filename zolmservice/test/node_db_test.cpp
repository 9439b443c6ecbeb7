// The node database: index table, add/update/remove with announcements,
// expiry, the check period, look-ups and the renumbering of device ids.
#include <gtest/gtest.h>

#include <set>

#include "datafwd_test_support.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace {

using namespace datafwd_test;

std::vector<std::string> PrintOf(CZOLMNodeDB& db) {
  std::vector<std::string> lines;
  db.CmdPrint([&](const CYMString& line) { lines.push_back(line.c_str()); });
  return lines;
}

TEST(NodeDBTest, AfterInitThePrintShowsAnEmptyTableOf128Slots) {
  CZOLMNodeDB db(nullptr, false);
  ASSERT_EQ(CYM_OK, db.Init());
  const std::vector<std::string> lines = PrintOf(db);
  ASSERT_EQ(5u + 128u, lines.size());
  EXPECT_EQ("frequency:4000(ms)\n", lines[0]);
  EXPECT_EQ("fails:5(ms)\n", lines[1]);
  EXPECT_EQ("arraysize:128\n", lines[2]);
  EXPECT_EQ("nodesize:0\n", lines[3]);
  EXPECT_EQ("fastbuild:0\n", lines[4]);
  EXPECT_EQ("(0) (nil)\n", lines[5]);
  EXPECT_EQ("(127) (nil)\n", lines.back());
  // A held slot names its node by location, not by a heap address.
  CZOLMNode node = MakeNode(7);
  ASSERT_NE(nullptr, db.AddNode2(node, false));
  const std::vector<std::string> after = PrintOf(db);
  EXPECT_EQ("(0) " + std::to_string(node.GetDataCenterId()) + "." + std::to_string(node.GetClusterId()) + "." +
                std::to_string(node.GetNodeId()) + "\n",
            after[5]);
  for (const std::string& line : after) EXPECT_EQ(std::string::npos, line.find("0x")) << line;
}

// A new node takes the next device id and no other node's id moves, also
// when the table grows.
TEST(NodeDBTest, The129thNodeGrowsTheIndexTableAndEveryDeviceIdIsItsSlot) {
  CZOLMNodeDB db(nullptr, false);
  ASSERT_EQ(CYM_OK, db.Init());
  std::vector<CZOLMNodeItem*> added;
  for (uint32_t id = 1; id <= 129; ++id) {
    CZOLMNode node = MakeNode(id);
    added.push_back(db.AddNode2(node, false));
    ASSERT_NE(nullptr, added.back());
    EXPECT_EQ(id - 1, added.back()->GetIndex());
    EXPECT_EQ(id <= 128 ? 128u : 256u, db.GetCapacity());
  }
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(i, added[i]->GetIndex()) << "node " << i + 1;
  std::set<uint64_t> ids;
  db.DumpNodes([&](CZOLMNodeItem* item) {
    EXPECT_EQ(item, db.GetNodeByIndex(item->GetIndex()));
    ids.insert(item->GetIndex());
  });
  EXPECT_EQ(129u, ids.size());
  EXPECT_EQ(128u, *ids.rbegin());
  EXPECT_EQ(added.back(), db.GetNodeByIndex(128));
  EXPECT_EQ(nullptr, db.GetNodeByIndex(129));

  // Clean-up empties the table; the next node gets id 0 in a 128-slot table.
  db.CleanUp();
  EXPECT_EQ(0u, db.GetNodesSize());
  CZOLMNode node = MakeNode(500);
  CZOLMNodeItem* item = db.AddNode2(node, false);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(0u, item->GetIndex());
  EXPECT_EQ(128u, db.GetCapacity());
}

TEST(NodeDBTest, ChangesAreAnnouncedToTheReadyChannelsOnlyWhenAskedAndWhenSomethingChanged) {
  ServiceWithChannel s(70);
  CZOLMNodeDB* db = s.service->GetNodeDB();
  std::vector<std::string>& sent = s.channel.m_sent;

  CZOLMNode node = MakeNode(5);
  node.SetJno(3);
  CZOLMNodeItem* item = db->AddNode2(node, true);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(std::vector<std::string>{"add node 1.2.5"}, sent);

  // A known node is neither changed nor announced again.
  CZOLMNode again = MakeNode(5);
  again.SetJno(4);
  EXPECT_EQ(nullptr, db->AddNode2(again, true));
  EXPECT_EQ(CYM_ERROR_FAILURE, db->AddNode(again, true));
  EXPECT_EQ(3, item->GetNode().GetJno());
  EXPECT_EQ(1u, sent.size());

  // Updates: unchanged, or without the flag, announce nothing.
  EXPECT_EQ(CYM_OK, db->UpdateNode(node, true));
  EXPECT_EQ(CYM_OK, db->UpdateNode(again, false));
  EXPECT_EQ(1u, sent.size());
  EXPECT_EQ(4, item->GetNode().GetJno());
  node.SetJno(6);
  EXPECT_EQ(CYM_OK, db->UpdateNode(node, true));
  EXPECT_EQ("update node 1.2.5", sent.back());

  // An absent node is added by an update, with a device id, silently.
  CZOLMNode absent = MakeNode(6);
  const size_t before = sent.size();
  EXPECT_EQ(CYM_OK, db->UpdateNode(absent, true));
  ASSERT_NE(nullptr, db->GetNodeItem(absent));
  EXPECT_EQ(db->GetNodeItem(absent), db->GetNodeByIndex(db->GetNodeItem(absent)->GetIndex()));
  EXPECT_EQ(before, sent.size());

  // A removal takes the node's links along.
  CZOLMLinkManager* links = s.service->GetLinkManager();
  ASSERT_EQ(CYM_OK, links->AddLink(MakeLink(5, 6, 10), false));
  ASSERT_EQ(CYM_OK, links->AddLink(MakeLink(6, 7, 10), false));
  EXPECT_EQ(CYM_OK, db->RemoveNode(node, true));
  EXPECT_EQ("remove node 1.2.5", sent.back());
  EXPECT_EQ(nullptr, db->GetNodeItem(node));
  EXPECT_EQ(1u, links->GetMapSize());
  EXPECT_EQ(CYM_ERROR_FAILURE, db->RemoveNode(node, true));
}

// A silent peer goes at check limit + 2 with its links and applications;
// the processes are told, the peers are not (each expires it itself); the
// own node never goes.
TEST(NodeDBTest, ExpiryTakesTheNodeItsLinksAndItsApplicationsAtLimitPlusTwoChecks) {
  struct Case {
    long long limit;
    int checks;
  } cases[] = {{5, 7}, {0, 2}, {2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ServiceWithChannel s(71);
    CZOLMNodeDB* db = s.service->GetNodeDB();
    db->SetNodeFails(c.limit);
    CZOLMNode peer = MakeNode(5), own = MakeNode(1);
    ASSERT_NE(nullptr, db->AddNode2(peer, false));
    db->AddNode2(own, false)->SetLocal(true);
    s.service->GetLinkManager()->AddLink(MakeLink(5, 1, 10), false);
    s.service->GetLinkManager()->AddLink(MakeLink(1, 5, 10), false);
    s.service->GetGlobalAppManager().AddApp(MakeApp(5, 1), false);
    s.service->GetGlobalAppManager().AddApp(MakeApp(1, 1), false);

    for (int check = 1; check < c.checks; ++check) db->OnTimer(nullptr);
    ASSERT_NE(nullptr, db->GetNodeItem(peer));
    db->OnTimer(nullptr);
    EXPECT_EQ(nullptr, db->GetNodeItem(peer));
    EXPECT_NE(nullptr, db->GetNodeItem(own));
    EXPECT_EQ(0u, s.service->GetLinkManager()->GetMapSize());
    EXPECT_EQ(1u, s.service->GetGlobalAppManager().GetSize());
    EXPECT_TRUE(s.channel.m_sent.empty());
    for (int check = 0; check < 20; ++check) db->OnTimer(nullptr);
    EXPECT_NE(nullptr, db->GetNodeItem(own));
  }
}

TEST(NodeDBTest, AKeepaliveStartsTheCountAgain) {
  CZOLMNodeDB db(nullptr, false);
  ASSERT_EQ(CYM_OK, db.Init());
  CZOLMNode peer = MakeNode(5);
  db.AddNode2(peer, false);
  for (int check = 0; check < 6; ++check) db.OnTimer(nullptr);
  db.UpdateNodeTimer(peer.GetZOLMNodeAddr());
  EXPECT_EQ(0u, db.GetNodeItem(peer)->GetFails());
  for (int check = 0; check < 6; ++check) db.OnTimer(nullptr);
  EXPECT_NE(nullptr, db.GetNodeItem(peer));
  db.OnTimer(nullptr);
  EXPECT_EQ(nullptr, db.GetNodeItem(peer));
}

TEST(NodeDBTest, TheCheckPeriodIsRoundedAndScheduledInWholeSeconds) {
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  struct Case {
    long long set;
    long long period;
    long long seconds;
  } cases[] = {{500, 1000, 1}, {-3, 1000, 1}, {1500, 1500, 1}, {2500, 2500, 2}, {4000, 4000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    CZOLMNodeDB db(nullptr, false);
    ASSERT_EQ(CYM_OK, db.Init());
    db.SetTimerFrequency(c.set);
    EXPECT_EQ(c.period, db.GetTimerFrequency());
    EXPECT_FALSE(db.IsNodeKeepRunning());
    ASSERT_EQ(CYM_OK, db.StartNodeKeep());
    EXPECT_TRUE(db.IsNodeKeepRunning());
    EXPECT_EQ(c.seconds, db.GetCheckSeconds());
    db.SetTimerFrequency(0);
    EXPECT_EQ(0, db.GetTimerFrequency());
    EXPECT_FALSE(db.IsNodeKeepRunning());
    EXPECT_EQ(CYM_OK, db.StartNodeKeep());
    EXPECT_FALSE(db.IsNodeKeepRunning());
  }
}

TEST(NodeDBTest, LookupsByPeerIpIgnoreThePortAndAbsentNodesAreNotFound) {
  CZOLMNodeDB db(nullptr, false);
  ASSERT_EQ(CYM_OK, db.Init());
  CZOLMNode node = MakeNode(5);
  node.SetIpAddr(CYMInetAddr("10.1.2.3:4000"));
  db.AddNode2(node, false);
  CZOLMNode out;
  CYMInetAddr otherPort("10.1.2.3:9");
  EXPECT_EQ(CYM_OK, db.GetNodeByPeerIp(otherPort, out));
  EXPECT_EQ(5u, out.GetNodeId());
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, db.GetNodeByPeerIp(CYMInetAddr("10.1.2.4:4000"), out));
  zolm::utils::CZOLMAddress address = MakeNode(6);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, db.GetNodeByLogicAddress(address, out));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, db.GetNodeAddress(address, NodeLocationKey(1, 2, 6)));
}

// A device id that moves invalidates the paths stored under it: they are
// built again at once, so between two periodic builds no route goes
// missing (an unrelated node coming or going used to empty them all).
TEST(NodeDBTest, ARenumberingRebuildsTheRoutesAtOnce) {
  ServiceWithChannel s(72);
  CZOLMNodeDB* db = s.service->GetNodeDB();
  CZOLMLinkManager* links = s.service->GetLinkManager();
  CZOLMRouteTopology* routes = s.service->GetRouteTopology();
  for (uint32_t id = 1; id <= 4; ++id) {
    CZOLMNode node = MakeNode(id);
    db->AddNode2(node, false);
  }
  for (uint32_t a = 1; a <= 4; ++a) {
    for (uint32_t b = 1; b <= 4; ++b) {
      if (a != b) links->AddLink(MakeLink(a, b, 5), false);
    }
  }
  links->SetFastBuild(false);
  s.service->GetBuildTopology()->BuildTop();
  auto allRoutes = [&]() {
    std::list<CZOLMNode> nodes;
    db->GetNodesList(nodes);
    for (const CZOLMNode& a : nodes) {
      for (const CZOLMNode& b : nodes) {
        std::list<CZOLMNode> path;
        if (!(a.GetZOLMNodeAddr() == b.GetZOLMNodeAddr()) && routes->FindPathListByNode(a, b, path) != CYM_OK) {
          return false;
        }
      }
    }
    return true;
  };
  ASSERT_TRUE(allRoutes());

  // Removing the node of the highest id moves nobody: nothing is built.
  const uint64_t builds = s.service->GetBuildTopology()->GetBuildRequests();
  CZOLMNode last = db->GetNodeByIndex(3)->GetNode();
  db->RemoveNode(last, false);
  EXPECT_EQ(builds, s.service->GetBuildTopology()->GetBuildRequests());
  EXPECT_TRUE(allRoutes());

  // Removing the node of id 0 moves the last one into its slot: one build,
  // and the routes between the remaining nodes are there at once, under
  // their new ids; the node between keeps its id.
  CZOLMNode first = db->GetNodeByIndex(0)->GetNode();
  CZOLMNodeItem* middle = db->GetNodeByIndex(1);
  CZOLMNodeItem* moved = db->GetNodeByIndex(2);
  db->RemoveNode(first, false);
  EXPECT_EQ(builds + 1, s.service->GetBuildTopology()->GetBuildRequests());
  EXPECT_EQ(moved, db->GetNodeByIndex(0));
  EXPECT_EQ(0u, db->GetNodeByIndex(0)->GetIndex());
  EXPECT_EQ(middle, db->GetNodeByIndex(1));
  EXPECT_EQ(nullptr, db->GetNodeByIndex(2));
  EXPECT_TRUE(allRoutes());
}

// Emptying the table takes the nodes' links; with a fast build the routes
// are rebuilt, which asks the table for its devices under the route lock:
// the table's own lock is no longer held then (no lock-order inversion).
TEST(NodeDBTest, ACleanUpTakesTheLinksAndRebuildsOutsideTheTableLock) {
  ServiceWithChannel s(73);
  CZOLMNodeDB* db = s.service->GetNodeDB();
  CZOLMLinkManager* links = s.service->GetLinkManager();
  for (uint32_t id = 1; id <= 3; ++id) {
    CZOLMNode node = MakeNode(id);
    db->AddNode2(node, false);
  }
  links->AddLink(MakeLink(1, 2, 10), false);
  links->AddLink(MakeLink(2, 3, 10), false);
  links->SetFastBuild(true);
  s.service->GetBuildTopology()->BuildTop();
  const uint64_t builds = s.service->GetBuildTopology()->GetBuildRequests();
  db->CleanUp();
  EXPECT_EQ(0u, db->GetNodesSize());
  EXPECT_EQ(0u, links->GetMapSize());
  EXPECT_LT(builds, s.service->GetBuildTopology()->GetBuildRequests());
}

TEST(NodeDBTest, ExtractSmallestTakesTheEarliestOfTheLeastDistance) {
  CZOLMNodeItem a(nullptr, MakeNode(1), false), b(nullptr, MakeNode(2), false), c(nullptr, MakeNode(3), false);
  a.SetDistance(5);
  b.SetDistance(3);
  c.SetDistance(3);
  std::vector<CZOLMNodeItem*> items{&a, &b, &c};
  EXPECT_EQ(&b, CZOLMNodeDB::ExtractSmallest(items));
  EXPECT_EQ(&c, CZOLMNodeDB::ExtractSmallest(items));
  EXPECT_EQ(&a, CZOLMNodeDB::ExtractSmallest(items));
  EXPECT_EQ(nullptr, CZOLMNodeDB::ExtractSmallest(items));
}

}  // namespace
