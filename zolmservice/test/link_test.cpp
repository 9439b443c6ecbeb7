// The link tables: the changed flag, replication and rebuild of each
// change, the local table's mirror into the link table, its re-announce,
// the link record and the plain tables.
#include <gtest/gtest.h>

#include "datafwd_test_support.h"
#include "testsupport/testsupport.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMPeerPdu.h"

namespace {

using namespace datafwd_test;

// The operation a table row runs. The switch in the test turns each value into one manager call;
// removal by device and clean-up give no code there, so their rows expect the CYM_OK that rv
// starts with.
enum Op { kAdd, kUpdate, kRemove, kRemoveByDevice, kCleanUp };

// Every row starts from a table holding 1->2 with cost 10 and changed
// cleared, then runs one operation with sync and fast build as given.
TEST(LinkManagerTest, EachChangeSetsChangedReplicatesAndRebuildsAsItsRuleSays) {
  struct Case {
    const char* name;
    Op op;
    CZOLMLink link;
    // Goes to SetFastBuild before the operation. With false, a cost change from 10 to 20 still
    // sets the changed flag and is replicated, but requests no build at once.
    bool fastBuild;
    int rv;
    bool changed;
    const char* replicated;  // null: nothing
    // True means exactly one more build request than before the operation, false means none.
    bool rebuilt;
  } cases[] = {
      {"add new", kAdd, MakeLink(2, 1, 5), true, CYM_OK, true, "add link 2-1:5", true},
      {"add known keeps the cost", kAdd, MakeLink(1, 2, 99), true, CYM_ERROR_FAILURE, false, nullptr, false},
      {"update, same cost", kUpdate, MakeLink(1, 2, 10), true, CYM_OK, false, "update link 1-2:10", false},
      {"update, new cost", kUpdate, MakeLink(1, 2, 20), true, CYM_OK, true, "update link 1-2:20", true},
      {"update, new cost, periodic", kUpdate, MakeLink(1, 2, 20), false, CYM_OK, true, "update link 1-2:20", false},
      {"update of an absent link adds it", kUpdate, MakeLink(3, 4, 7), true, CYM_OK, true, nullptr, true},
      {"remove ignores the cost", kRemove, MakeLink(1, 2, 77), true, CYM_OK, true, "remove link 1-2:77", true},
      {"remove absent", kRemove, MakeLink(2, 1, 10), true, CYM_ERROR_FAILURE, false, nullptr, false},
      {"by device, no link", kRemoveByDevice, MakeLink(5, 5, 0), true, CYM_OK, false, nullptr, false},
      {"by device", kRemoveByDevice, MakeLink(2, 2, 0), true, CYM_OK, true, nullptr, true},
      {"clean-up", kCleanUp, CZOLMLink(), true, CYM_OK, true, nullptr, true},
  };
  // Each row gets a service and channel of its own, so the table, the flag and the sent list carry
  // nothing over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWithChannel s(80);
    CZOLMLinkManager* links = s.service->GetLinkManager();
    // Seeded with sync off, so the channel's list is still empty when the row's operation runs and
    // can be compared as a whole.
    ASSERT_EQ(CYM_OK, links->AddLink(MakeLink(1, 2, 10), false));
    // The seeding add sets the flag itself. Without this reset, rows that expect no change would
    // see the seed's flag.
    links->SetChanged(false);
    links->SetFastBuild(c.fastBuild);
    // Read after seeding, so that only requests made by the row's own operation count against it.
    const uint64_t builds = s.service->GetBuildTopology()->GetBuildRequests();
    int rv = CYM_OK;
    switch (c.op) {
      case kAdd: rv = links->AddLink(c.link, true); break;
      case kUpdate: rv = links->UpdateLink(c.link, true); break;
      case kRemove: rv = links->RemoveLink(c.link, true); break;
      // Only the first end is passed, as the device to look for. The row MakeLink(2, 2, 0)
      // therefore asks for device 2, which is the second end of 1->2, and the link still goes;
      // device 5 is on neither end and changes nothing.
      case kRemoveByDevice: links->RemoveLinkByDevice(c.link.m_first); break;
      case kCleanUp: links->CleanUp(); break;
    }
    EXPECT_EQ(c.rv, rv);
    EXPECT_EQ(c.changed, links->IsChanged());
    // The list must hold this single entry: a repeated message fails the row just as a missing one
    // does.
    if (c.replicated) {
      EXPECT_EQ(std::vector<std::string>{c.replicated}, s.channel.m_sent);
    } else {
      EXPECT_TRUE(s.channel.m_sent.empty());
    }
    EXPECT_EQ(c.rebuilt ? builds + 1 : builds, s.service->GetBuildTopology()->GetBuildRequests());
  }
}

TEST(LinkManagerTest, StoredLinksKeepTheirCostsKeysAndDeviceList) {
  // With sync off the table works without a service behind it, so storage can be checked alone.
  CZOLMLinkManager links(nullptr);
  // A new, empty table gives no clone. Callers have to check for null before they use the result.
  EXPECT_EQ(nullptr, links.CloneOther());
  ASSERT_EQ(CYM_OK, links.AddLink(MakeLink(1, 2, 10), false));
  // Direction is part of the key: 2->1 is stored beside 1->2 with its own cost. Adding 1->2 again
  // with cost 99 fails, and the lookup below still finds 10.
  ASSERT_EQ(CYM_OK, links.AddLink(MakeLink(2, 1, 30), false));
  EXPECT_EQ(CYM_ERROR_FAILURE, links.AddLink(MakeLink(1, 2, 99), false));
  CZOLMLink found;
  ASSERT_EQ(CYM_OK, links.FindLink(MakeNode(1), MakeNode(2), found));
  EXPECT_EQ(10u, found.m_cost);
  ASSERT_EQ(CYM_OK, links.FindLink(MakeNode(2), MakeNode(1), found));
  EXPECT_EQ(30u, found.m_cost);
  EXPECT_EQ(CYM_ERROR_FAILURE, links.FindLink(MakeNode(1), MakeNode(3), found));
  std::list<CZOLMNode> devices;
  links.GetDeviceList(devices);
  // Two links have four ends but only nodes 1 and 2, so the list names each device once.
  EXPECT_EQ(2u, devices.size());

  CZOLMLinkManager* clone = links.CloneOther();
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(2u, clone->GetMapSize());
  // A clone starts with the changed flag set and fast build off, and holds both links. It belongs
  // to the caller, who gives it back through DestroyClone.
  EXPECT_TRUE(clone->IsChanged());
  EXPECT_FALSE(clone->IsFastBuild());
  CZOLMLinkManager::DestroyClone(clone);
  links.Clear();
  EXPECT_EQ(0u, links.GetMapSize());
}

// The table keeps a link in a compact form: what is read back must still
// give the same link PDU (whole node locations), the same display lines and
// JSON, and ends that compare by node as before.
TEST(LinkManagerTest, ALinkReadBackGivesTheSamePduDisplayAndJsonAsTheOneStored) {
  // The first end gets nearly every field a node can carry here, the second only a few. Mostly
  // different numbers are used, so a field that is dropped or swapped in the compact form shows up
  // in the PDU, the display lines or the JSON text.
  CZOLMNode from = MakeNode(1), to = MakeNode(2, 3, 4);
  CZOLMNodeAddress address = from.GetZOLMNodeAddr();
  const uint8_t data[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  address.SetAddressData(data);
  address.SetServiceId(11);
  address.m_fourthword = 5;
  address.m_worda = 12;
  address.m_wordb = 13;
  from.SetZOLMNodeAddr(address);
  from.SetJno(21);
  from.SetServiceNo(22);
  from.SetTno(23);
  from.SetStatus(0);
  from.SetIpAddr(CYMInetAddr("127.0.0.9", 4000));
  to.SetJno(31);
  to.SetDataAddr(CYMInetAddr("127.0.0.8", 4001));
  const CZOLMLink stored(from, to, 17);

  CZOLMLinkManager links(nullptr);
  ASSERT_EQ(CYM_OK, links.AddLink(stored, false));
  CZOLMLink found;
  ASSERT_EQ(CYM_OK, links.FindLink(from, to, found));
  // The link is read back in three ways, by lookup, by dump and by list, because each has to
  // rebuild the whole link from the stored form. One link read three ways gives the 3 expected
  // below.
  std::vector<CZOLMLink> read{found};
  links.DumpLink([&](const ZOLMLinkKeyItem&, const CZOLMLink& link) { read.push_back(link); });
  std::list<CZOLMLink> listed;
  links.GetLinkList(listed);
  read.insert(read.end(), listed.begin(), listed.end());
  ASSERT_EQ(3u, read.size());

  // The other arguments are fixed, so the two addresses and the cost are what a link brings to the
  // bytes. Comparing the whole structure covers every address field without naming each one.
  const auto pdu = [](const CZOLMLink& link) {
    ZOLMLinkStatePDU bytes;
    ZOLMBuildLinkStatePdu(185, link.m_first.GetZOLMNodeAddr(), link.m_second.GetZOLMNodeAddr(), link.m_cost,
                          CZOLMNodeAddress(1, 2, 3), true, bytes);
    return std::string(reinterpret_cast<const char*>(&bytes), sizeof(bytes));
  };
  // CmdPrint hands its lines to a callback one at a time; collecting them lets the number, order
  // and text of the lines be compared together.
  const auto lines = [](const CZOLMLink& link) {
    std::vector<std::string> out;
    link.CmdPrint([&](const CYMString& line) { out.push_back(line.c_str()); });
    return out;
  };
  for (const CZOLMLink& link : read) {
    EXPECT_EQ(pdu(stored), pdu(link));
    EXPECT_EQ(lines(stored), lines(link));
    EXPECT_EQ(std::string(stored.ToString().c_str()), std::string(link.ToString().c_str()));
    EXPECT_EQ(0u, link.m_first.GetStatus());
    EXPECT_TRUE(link.IsOnTheNode(to));
  }
  // A second add of the key keeps the first link whole.
  EXPECT_EQ(CYM_ERROR_FAILURE, links.AddLink(CZOLMLink(MakeNode(1), MakeNode(2, 3, 4), 99), false));
  // The refused add had the same ids but cost 99 and none of the extra address fields. The key is
  // thus made of the ids, and neither the cost nor the rest of the stored link was overwritten.
  ASSERT_EQ(CYM_OK, links.FindLink(from, to, found));
  EXPECT_EQ(pdu(stored), pdu(found));
  // Removal by device goes by either end's ids.
  links.RemoveLinkByDevice(MakeNode(2, 3, 4));
  EXPECT_EQ(0u, links.GetMapSize());
}

TEST(LinkTest, ACostOf0NeverOverwritesAndTheJsonFormNamesBothEnds) {
  // Update returns true only when it replaces the cost. From 10, a new cost of 0 or 10 returns
  // false and leaves 10; a cost of 15 returns true and is stored.
  CZOLMLink link = MakeLink(1, 2, 10);
  EXPECT_FALSE(link.Update(MakeLink(1, 2, 0)));
  EXPECT_FALSE(link.Update(MakeLink(1, 2, 10)));
  EXPECT_EQ(10u, link.m_cost);
  EXPECT_TRUE(link.Update(MakeLink(1, 2, 15)));
  EXPECT_EQ(15u, link.m_cost);
  EXPECT_TRUE(link.IsOnTheNode(MakeNode(2)));
  // Equal first ids are not enough: node 2 with a second id of 7 is a different node.
  EXPECT_FALSE(link.IsOnTheNode(MakeNode(2, 7)));

  Json::Value value;
  EXPECT_EQ(CYM_OK, link.ToJson(value));
  EXPECT_EQ(std::string(link.m_first.ToString().c_str()), value["from_nodeid"].asString());
  EXPECT_EQ(std::string(link.m_second.ToString().c_str()), value["to_nodeid"].asString());
  // The cost is written as a string, not as a JSON number, so readers of this form get "15".
  EXPECT_EQ("15", value["m_cost"].asString());

  std::vector<std::string> lines;
  link.CmdPrint([&](const CYMString& line) { lines.push_back(line.c_str()); });
  // Each end takes seven lines, a heading and six fields, at 0 to 6 and 7 to 13. The cost follows
  // at 14, which makes 15.
  ASSERT_EQ(15u, lines.size());
  EXPECT_EQ("   From:", lines[0]);
  EXPECT_EQ("\t    NodeId:1", lines[6]);
  EXPECT_EQ("   To:", lines[7]);
  EXPECT_EQ("   Cost:15", lines[14]);
}

TEST(LinkLocalManagerTest, ALocalChangeReachesThePeersOnceAndTheLinkTableWithoutReplication) {
  ServiceWithChannel s(81);
  CZOLMLinkLocalManager* local = s.service->GetLinkLocalManager();
  CZOLMLinkManager* links = s.service->GetLinkManager();
  std::vector<std::string>& sent = s.channel.m_sent;

  // The link table may hold the key already: the local add still answers 0.
  ASSERT_EQ(CYM_OK, links->AddLink(MakeLink(2, 1, 5), false));
  EXPECT_EQ(CYM_OK, local->AddLink(MakeLink(2, 1, 5), false));
  EXPECT_EQ(CYM_OK, local->AddLink(MakeLink(1, 2, 10), true));
  EXPECT_EQ(CYM_ERROR_FAILURE, local->AddLink(MakeLink(1, 2, 10), true));
  // The 1->2 link went into both tables, yet only one message was sent, because the mirrored add
  // does not replicate. The unsynced add and the refused duplicate sent nothing.
  EXPECT_EQ(std::vector<std::string>{"add link 1-2:10"}, sent);
  CZOLMLink found;
  EXPECT_EQ(CYM_OK, links->FindLink(MakeNode(1), MakeNode(2), found));

  // Unlike the link table, the local table does not turn an update of an absent link into an add.
  // The failure also leaves the link table without 3->4.
  EXPECT_EQ(CYM_ERROR_FAILURE, local->UpdateLink(MakeLink(3, 4, 1), true));
  EXPECT_EQ(CYM_ERROR_FAILURE, links->FindLink(MakeNode(3), MakeNode(4), found));
  EXPECT_EQ(CYM_OK, local->UpdateLink(MakeLink(1, 2, 20), true));
  ASSERT_EQ(CYM_OK, links->FindLink(MakeNode(1), MakeNode(2), found));
  EXPECT_EQ(20u, found.m_cost);

  // The link is found by its ends alone, so the cost of 0 does not matter for the match. It is
  // still what the message carries, as "remove link 1-2:0" shows.
  EXPECT_EQ(CYM_OK, local->RemoveLink(MakeLink(1, 2, 0), true));
  EXPECT_EQ(CYM_ERROR_FAILURE, links->FindLink(MakeNode(1), MakeNode(2), found));
  EXPECT_EQ(CYM_ERROR_FAILURE, local->RemoveLink(MakeLink(1, 2, 0), true));
  EXPECT_EQ((std::vector<std::string>{"add link 1-2:10", "update link 1-2:20", "remove link 1-2:0"}), sent);

  // Clean-up of the local table leaves the link table alone.
  local->CleanUp();
  EXPECT_EQ(0u, local->GetMapSize());
  // The link left is 2->1. The earlier removal had already taken 1->2 out of both tables.
  EXPECT_EQ(1u, links->GetMapSize());
}

TEST(LinkLocalManagerTest, TheReAnnounceSendsEveryLocalLinkAsAnUpdateUntilStopped) {
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ServiceWithChannel s(82);
  CZOLMLinkLocalManager* local = s.service->GetLinkLocalManager();
  // Added without sync, so every entry in the sent list later comes from the re-announce.
  local->AddLink(MakeLink(1, 2, 10), false);
  local->AddLink(MakeLink(2, 1, 10), false);
  EXPECT_EQ(5, local->GetSyncTimer());
  // Shortened from the default of 5 before the start, to keep the wait short.
  local->SetSyncTimer(1);
  ASSERT_EQ(CYM_OK, local->StartSync());
  // The timer may fire again before the condition is checked, so more than two entries are allowed
  // and only the start of each is compared.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return s.channel.m_sent.size() >= 2; }, 10000));
  for (const std::string& line : s.channel.m_sent) EXPECT_EQ(0u, line.find("update link "));
  // An interval of 0 stops a running re-announce. StartSync then still answers CYM_OK but starts
  // nothing, so its return code alone does not tell whether the sync runs.
  local->SetSyncTimer(0);
  EXPECT_FALSE(local->IsSyncRunning());
  EXPECT_EQ(CYM_OK, local->StartSync());
  EXPECT_FALSE(local->IsSyncRunning());
}

TEST(PlainLinkTableTest, DuplicatesAndAbsentKeysFailAndChangesSetChanged) {
  CZOLMDCLinkManager dc;
  EXPECT_EQ(nullptr, dc.CloneOther());
  // The second id is the datacenter, so this link is stored under 1->2.
  CZOLMDCLink a(MakeNode(1, 1), MakeNode(1, 2), 10);
  // The key is the two datacenters: another node of the same pair is a duplicate.
  CZOLMDCLink sameDatacenters(MakeNode(5, 1), MakeNode(6, 2), 10);
  EXPECT_EQ(CYM_OK, dc.AddLink(a));
  EXPECT_EQ(CYM_ERROR_FAILURE, dc.AddLink(sameDatacenters));
  EXPECT_TRUE(dc.IsChanged());
  dc.SetChanged(false);
  // The cost is the same 10, so the update succeeds without setting the flag.
  EXPECT_EQ(CYM_OK, dc.UpdateLink(a));
  EXPECT_FALSE(dc.IsChanged());
  // Datacenters 3 and 4 are not in the table. Here an update of an absent link fails instead of
  // adding it.
  CZOLMDCLink other(MakeNode(1, 3), MakeNode(1, 4), 10);
  EXPECT_EQ(CYM_ERROR_FAILURE, dc.UpdateLink(other));
  EXPECT_EQ(CYM_ERROR_FAILURE, dc.RemoveLink(other));
  CZOLMDCLinkManager* clone = dc.CloneOther();
  ASSERT_NE(nullptr, clone);
  // The source's flag was cleared above and no change has succeeded since, yet the clone reports
  // changed: it does not copy the flag.
  EXPECT_TRUE(clone->IsChanged());
  CZOLMDCLinkManager::DestroyClone(clone);
  EXPECT_EQ(CYM_OK, dc.RemoveLink(a));
  EXPECT_TRUE(dc.IsChanged());

  CZOLMClusterLinkManager clusters;
  CZOLMClusterLink c(MakeNode(1, 1, 1), MakeNode(1, 1, 2), 10);
  EXPECT_EQ(CYM_OK, clusters.AddLink(c));
  CZOLMClusterLink found;
  // Nodes 7 and 8 find the link stored for node 1 at both ends, because the key is the datacenter
  // and cluster ids, here 1,1 and 1,2, without the node id.
  EXPECT_EQ(CYM_OK, clusters.FindLink(MakeNode(7, 1, 1), MakeNode(8, 1, 2), found));
  EXPECT_EQ(10u, found.m_cost);
}

}  // namespace
