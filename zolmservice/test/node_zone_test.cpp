// The node zone: its start-up order and the registration of the own node,
// the fan-outs to processes and peer channels, the peer-channel records
// and the local node manager.
#include <gtest/gtest.h>

#include <string>

#include "datafwd_test_support.h"
#include "zolmservice/datafwd/ZOLMDataService.h"

namespace {

using namespace datafwd_test;

// Tests a node zone through what it leaves in the service's node table, in its local node manager
// and on its peer channels. Init asks the zone subclass below for a data service whose start
// result the test picks; on success the zone registers its own node with that service's addresses
// and announces it, and Clear takes it back. The fan-out and channel-record tests use a plain zone
// with a null service and channels that log sends as text, so comparing strings shows who was told
// what. The last test drives the local node manager alone.
class FakeDataService : public CZOLMDataService {
 public:
  FakeDataService(CZOLMNodeZone* zone, int result) : CZOLMDataService(zone), m_result(result) {}
  int Init() override { return m_result; }
  CYMInetAddr GetListenAddr() const override { return CYMInetAddr("127.0.0.1:7000"); }
  CYMInetAddr GetPublicAddr() const override { return CYMInetAddr("192.0.2.1:7000"); }

 private:
  int m_result;
};

// A zone over the service's tables, with a data service that starts or
// fails as told and a local node manager of its own.
class TestZone : public CZOLMNodeZone {
 public:
  TestZone(CZOLMService* service, uint32_t nodeId, int dataServiceResult)
      : CZOLMNodeZone(1, 2, nodeId, service), m_result(dataServiceResult) {}
  // Clear has to run here, not in the base destructor: it takes the own node out of m_localNodes,
  // and by the time the base destructor runs that member is destroyed and GetLocalNodeManager no
  // longer resolves to this class.
  ~TestZone() override { Clear(); }
  CZOLMLocalNodeManager m_localNodes;
  // Counts the calls of CreateDataService, so that a test can tell a repeated Init that builds a
  // second service from one that keeps the first.
  int m_created = 0;

 protected:
  CZOLMDataService* CreateDataService() override {
    ++m_created;
    return new FakeDataService(this, m_result);
  }
  CZOLMLocalNodeManager* GetLocalNodeManager() override { return &m_localNodes; }

 private:
  int m_result;
};

TEST(NodeZoneTest, InitRegistersTheOwnNodeLocallyAndInTheNodeDBOnce) {
  // Declared before the zone and so destroyed after it: the zone's destructor still needs the
  // service's node table and the channel to withdraw its node.
  ServiceWithChannel s(100);
  TestZone zone(s.service.Get(), 5, CYM_OK);
  ASSERT_EQ(CYM_OK, zone.Init());
  EXPECT_TRUE(zone.IsInitialized());
  EXPECT_NE(nullptr, zone.GetAppServer());
  EXPECT_NE(nullptr, zone.GetNodeDiscovery());
  EXPECT_NE(nullptr, zone.GetZoneKeepAlive());
  EXPECT_EQ(4000u, zone.GetZoneKeepAlive()->GetPeriod());
  EXPECT_NE(nullptr, zone.GetSendAnywhere());

  CZOLMNodeItem* own = s.service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(1, 2, 5));
  ASSERT_NE(nullptr, own);
  EXPECT_TRUE(own->IsLocal());
  // The listen address of the data service becomes the node's data address, and its public address
  // the public one.
  EXPECT_EQ(CYMInetAddr("127.0.0.1:7000"), own->GetDataAddress());
  EXPECT_EQ(CYMInetAddr("192.0.2.1:7000"), own->GetPublicDataAddress());
  ASSERT_EQ(1u, zone.m_localNodes.GetNodesSize());
  EXPECT_EQ(zone.GetLocalNodeItem(), zone.m_localNodes.GetNodeItem(CZOLMNodeAddress(1, 2, 5)));
  // The own node is announced to the ready peer channels of the service.
  EXPECT_EQ(std::vector<std::string>{"add node 1.2.5"}, s.channel.m_sent);

  // Kept to show by identity that the second Init leaves the running data service in place.
  CZOLMDataService* dataService = zone.GetDataService();
  // A repeated Init succeeds without doing anything again: no new data service, no second
  // registration and no second announcement.
  EXPECT_EQ(CYM_OK, zone.Init());
  EXPECT_EQ(dataService, zone.GetDataService());
  EXPECT_EQ(1, zone.m_created);
  EXPECT_EQ(1u, zone.m_localNodes.GetNodesSize());
  EXPECT_EQ(1u, s.channel.m_sent.size());

  // The own node goes with an announcement when the zone is cleared.
  zone.Clear();
  EXPECT_EQ(nullptr, s.service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(1, 2, 5)));
  EXPECT_EQ(0u, zone.m_localNodes.GetNodesSize());
  EXPECT_EQ("remove node 1.2.5", s.channel.m_sent.back());
}

TEST(NodeZoneTest, ADataServiceThatFailsFailsInitAndRegistersNoNode) {
  ServiceWithChannel s(101);
  std::vector<std::string> trace;
  // The capture writes into a vector of this test while the trace manager is a singleton that
  // outlives it, so it is taken off again right after Init, before any check can leave the test.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { trace.push_back(line); });
  TestZone zone(s.service.Get(), 5, CYM_ERROR_FAILURE);
  const int rv = zone.Init();
  IYMTraceManager::Instance()->SetCapture(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);
  EXPECT_FALSE(zone.IsInitialized());
  bool traced = false;
  for (const std::string& line : trace) traced |= line.find("CZOLMService::StartSystem data server init error") != std::string::npos;
  EXPECT_TRUE(traced);
  // The failure comes before registration: neither table holds the node, the zone has no local
  // item, and the peers heard nothing that would have to be withdrawn.
  EXPECT_EQ(0u, zone.m_localNodes.GetNodesSize());
  EXPECT_EQ(0u, s.service->GetNodeDB()->GetNodesSize());
  EXPECT_EQ(nullptr, zone.GetLocalNodeItem());
  EXPECT_TRUE(s.channel.m_sent.empty());
}

TEST(NodeZoneTest, ChangesGoOnceToEachReadyChannelUnlessLocalOnly) {
  // The fan-out to peer channels needs no service, hence the null one.
  CZOLMNodeZone zone(1, 2, 3, nullptr);
  RecordingChannel ready1(CZOLMNodeAddress(1, 2, 10), true), ready2(CZOLMNodeAddress(1, 2, 11), true),
      unready(CZOLMNodeAddress(1, 2, 12), false);
  ASSERT_EQ(CYM_OK, zone.AddPeerChannel(&ready1));
  ASSERT_EQ(CYM_OK, zone.AddPeerChannel(&ready2));
  ASSERT_EQ(CYM_OK, zone.AddPeerChannel(&unready));
  auto clear = [&] {
    ready1.m_sent.clear();
    ready2.m_sent.clear();
    unready.m_sent.clear();
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* expected;  // on each ready channel; null: nothing anywhere
  };
  const CZOLMNode node = MakeNode(20);
  const CZOLMApp app = MakeApp(20, 4);
  const CZOLMLink link = MakeLink(3, 20, 8);
  // The flag true means local only and expects silence; the link calls take no such flag and are
  // announced. An app is logged by its node address, so the 4 of MakeApp does not show in the
  // text.
  const Case cases[] = {
      {"add node", [&] { zone.SyncAddNode(node, false); }, "add node 1.2.20"},
      {"add node, local only", [&] { zone.SyncAddNode(node, true); }, nullptr},
      {"update node", [&] { zone.SyncUpdateNode(node, false); }, "update node 1.2.20"},
      {"remove node, local only", [&] { zone.SyncRemoveNode(node, true); }, nullptr},
      {"remove node", [&] { zone.SyncRemoveNode(node, false); }, "remove node 1.2.20"},
      {"add app", [&] { zone.SyncAddApp(app, false); }, "add app 1.2.20"},
      {"update app, local only", [&] { zone.SyncUpdateApp(app, true); }, nullptr},
      {"remove app", [&] { zone.SyncRemoveApp(app, false); }, "remove app 1.2.20"},
      {"add link", [&] { zone.SyncAddLink(link); }, "add link 3-20:8"},
      {"update link", [&] { zone.SyncUpdateLink(link); }, "update link 3-20:8"},
      {"remove link", [&] { zone.SyncRemoveLink(link); }, "remove link 3-20:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.change();
    // A null expectation becomes an empty list, so the same comparison also proves that nothing
    // was sent.
    const std::vector<std::string> expected = c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(expected, ready1.m_sent);
    EXPECT_EQ(expected, ready2.m_sent);
    EXPECT_TRUE(unready.m_sent.empty());
  }

  // Flooding never goes back where the PDU came from; only SendPduToOther
  // reaches channels that are not ready.
  const char pdu[16] = {};
  clear();
  zone.SendNodePduToOther(pdu, sizeof(pdu), &ready1);
  zone.SendLinkPduToOther(pdu, sizeof(pdu), &ready1);
  zone.SendAppPduToOther(pdu, sizeof(pdu), &ready1);
  EXPECT_TRUE(ready1.m_sent.empty());
  // One PDU from each of the three calls above.
  EXPECT_EQ(3u, ready2.m_sent.size());
  EXPECT_TRUE(unready.m_sent.empty());
  clear();
  zone.SendPduToOther(pdu, sizeof(pdu), &ready2);
  // The log holds the packet's length, here the 16 bytes of the array.
  EXPECT_EQ(std::vector<std::string>{"packet 16"}, ready1.m_sent);
  EXPECT_TRUE(ready2.m_sent.empty());
  EXPECT_EQ(std::vector<std::string>{"packet 16"}, unready.m_sent);
}

TEST(NodeZoneTest, OneChannelIsRecordedPerPeerNode) {
  CZOLMNodeZone zone(1, 2, 3, nullptr);
  // Two distinct channel objects for the same peer address, as when a peer is connected twice.
  RecordingChannel first(CZOLMNodeAddress(1, 2, 10), true), second(CZOLMNodeAddress(1, 2, 10), true);
  EXPECT_EQ(CYM_OK, zone.AddPeerChannel(&first));
  EXPECT_EQ(CYM_ERROR_FAILURE, zone.AddPeerChannel(&second));
  EXPECT_EQ(&first, zone.FindPeerChannel(CZOLMNodeAddress(1, 2, 10)));
  // This form takes the first two ids the other way round from the address: 2, 1, 10 finds the
  // peer 1.2.10.
  EXPECT_EQ(&first, zone.FindPeerChannel(2, 1, 10));
  // The end of the unrecorded channel leaves the recorded one in place.
  EXPECT_EQ(CYM_ERROR_FAILURE, zone.RemovePeerChannel(&second));
  EXPECT_EQ(&first, zone.FindPeerChannel(CZOLMNodeAddress(1, 2, 10)));
  EXPECT_EQ(CYM_OK, zone.RemovePeerChannel(&first));
  EXPECT_EQ(nullptr, zone.FindPeerChannel(CZOLMNodeAddress(1, 2, 10)));
  // Removal by address fails as well once the record is gone.
  EXPECT_EQ(CYM_ERROR_FAILURE, zone.RemovePeerChannel(CZOLMNodeAddress(1, 2, 10)));
  EXPECT_EQ(nullptr, zone.GetClusterManager(CYMInetAddr("127.0.0.1:1")));
}

TEST(NodeZoneTest, TheOwnNodesAddressesReachTheLocalItemAndTheNodeDBItem) {
  ServiceWithChannel s(102);
  TestZone zone(s.service.Get(), 6, CYM_OK);
  // Without a local node item nothing happens.
  zone.UpdateLocalNodeIPAddress(CYMInetAddr("10.0.0.6:1"), true);
  ASSERT_EQ(CYM_OK, zone.Init());
  // Ports 33 and 44 differ so that an IP address stored as the data address, or the reverse, would
  // show. The second call also replaces the port 7000 that Init took from the data service.
  zone.UpdateLocalNodeIPAddress(CYMInetAddr("10.0.0.6:33"), true);
  zone.UpdateLocalNodeDataAddr(CYMInetAddr("10.0.0.6:44"), true);
  CZOLMNodeItem* own = s.service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(1, 2, 6));
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(CYMInetAddr("10.0.0.6:33"), own->GetNode().GetIpAddr());
  EXPECT_EQ(CYMInetAddr("10.0.0.6:33"), zone.GetLocalNodeItem()->GetNode().GetIpAddr());
  EXPECT_EQ(CYMInetAddr("10.0.0.6:44"), own->GetDataAddress());
  EXPECT_EQ(CYMInetAddr("10.0.0.6:44"), zone.GetLocalNodeItem()->GetDataAddress());

  std::vector<std::string> lines;
  zone.CmdPrint([&](const CYMString& line) { lines.push_back(line.c_str()); });
  // The zone was built with 1, 2, 6, which shows the order of its ids: data center, cluster, node.
  // The one node counted is the own node.
  EXPECT_EQ((std::vector<std::string>{"\t    heatbeat:4000(ms)", "\t    datacenterid:1", "\t    clusterid:2",
                                      "\t    nodeid:6", "\t    nodes:1", "\t    links:0"}),
            lines);
}

TEST(LocalNodeManagerTest, AddUpdateRemoveAndLookups) {
  CZOLMLocalNodeManager nodes;
  CZOLMNode node = MakeNode(5);
  node.SetPublicDataAddr(CYMInetAddr("192.0.2.5:9"));
  CZOLMLocalNodeItem* item = nodes.AddNode2(node);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(CYMInetAddr("192.0.2.5:9"), item->GetPublicDataAddress());
  // A duplicate is refused, with null from AddNode2 and an error code from AddNode.
  EXPECT_EQ(nullptr, nodes.AddNode2(node));
  EXPECT_EQ(CYM_ERROR_FAILURE, nodes.AddNode(node));
  CZOLMNode other = MakeNode(6);
  other.SetIpAddr(CYMInetAddr("10.0.0.6:1"));
  // Updating a node that is not there yet adds it, which brings the size to 2.
  EXPECT_EQ(CYM_OK, nodes.UpdateNode(other));
  EXPECT_EQ(2u, nodes.GetNodesSize());
  CZOLMNode out;
  // The lookup compares the IP without the port: the node was stored with port 1 and is found with
  // port 2.
  EXPECT_EQ(CYM_OK, nodes.GetNodeByPeerIp(CYMInetAddr("10.0.0.6:2"), out));
  EXPECT_EQ(6u, out.GetNodeId());
  EXPECT_EQ(CYM_OK, nodes.RemoveNode(node));
  EXPECT_EQ(CYM_ERROR_FAILURE, nodes.RemoveNode(node));
  EXPECT_EQ(nullptr, nodes.GetNodeItem(node));
}

}  // namespace
