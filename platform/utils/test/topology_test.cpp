#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZOLMTopology.h"
#include "testsupport.h"

using namespace zolm::utils;

namespace {

// Nodes of cluster 1, datacenter 2; a node's device id is its node id.
CZOLMNode Node(uint32_t nodeId, uint32_t cluster = 1, uint32_t datacenter = 2) {
  CZOLMNode node;
  node.SetClusterId(cluster);
  node.SetDataCenterId(datacenter);
  node.SetNodeId(nodeId);
  return node;
}

CZOLMSLinkState Link(uint32_t from, uint32_t to, uint32_t cost) { return CZOLMSLinkState(Node(from), Node(to), cost); }

// Records what the topology tells it, one text per call:
// "change" or "path 1>3: 1 2 3".
class RecordingSink : public CZOLMTopologySink, public CYMReferenceControlT<CYMMutexThread> {
 public:
  int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) override {
    std::ostringstream text;
    text << "path " << from << ">" << to << ":";
    for (uint64_t id : path) text << " " << id;
    events.push_back(text.str());
    threads.push_back(pthread_self());
    paths.emplace_back(from, to, path);
    return CYM_OK;
  }
  void OnTopoChange() override {
    events.push_back("change");
    threads.push_back(pthread_self());
  }
  uint64_t GetDeviceFromDevice(const CZOLMSLinkState& link) override { return link.m_from.GetNodeId(); }
  uint64_t GetDeviceToDevice(const CZOLMSLinkState& link) override { return link.m_to.GetNodeId(); }
  int GetNodeAddressByDeviceId(uint64_t id, ZOLMNodeAddress& out) override {
    if (id == 0 || id > 100) return CYM_ERROR_FAILURE;  // devices above 100 are unknown
    out.m_clusterid = 1;
    out.m_datacenterid = 2;
    out.m_nodeid = static_cast<uint32_t>(id);
    return CYM_OK;
  }

  // The events since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  bool Has(const std::string& event) const {
    for (const std::string& e : events)
      if (e == event) return true;
    return false;
  }

  std::vector<std::string> events;
  std::vector<pthread_t> threads;
  std::vector<CZOLMLinkPath> paths;
};

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_sink = new RecordingSink();
    m_topology = new CZOLMTopology();
  }
  void TearDown() override {
    if (m_topology) m_topology->Close();
  }

  CYMAutoPtr<RecordingSink> m_sink;
  CYMAutoPtr<CZOLMTopology> m_topology;
};

}  // namespace

TEST(LinkStateTest, ValueRules) {
  EXPECT_FALSE(CZOLMSLinkState().IsValid());
  EXPECT_TRUE(CZOLMSLinkState(CZOLMNode(), Node(0, 0, 7), 1).IsValid());

  // Ordered by falling cost.
  EXPECT_TRUE(Link(1, 2, 5) < Link(1, 2, 3));
  EXPECT_FALSE(Link(1, 2, 3) < Link(1, 2, 5));

  CZOLMSLinkState link = Link(1, 2, 5);
  EXPECT_FALSE(link.Update(Link(1, 2, 0)));
  EXPECT_FALSE(link.Update(Link(1, 2, 5)));
  EXPECT_TRUE(link.Update(Link(1, 2, 9)));
  EXPECT_EQ(9u, link.GetCost());

  Json::Value json;
  EXPECT_EQ(0, link.ToJson(json));
  EXPECT_EQ("9", json["m_cost"].asString());
  EXPECT_EQ(Node(1).ToString(), json["from_nodeid"].asString());
  EXPECT_EQ(Node(2).ToString(), json["to_nodeid"].asString());

  CZOLMLinkPath one(1, 1, {1});
  EXPECT_EQ(0u, one.GetNextDevice());
  EXPECT_EQ(1u, one.GetFirstDevice());
  CZOLMLinkPath empty;
  EXPECT_EQ(0u, empty.GetFirstDevice());
  EXPECT_EQ(0u, empty.GetLastDevice());
  CZOLMLinkPath path(1, 3, {1, 2, 3});
  EXPECT_EQ(2u, path.GetNextDevice());
  EXPECT_EQ(3u, path.GetLastDevice());
  EXPECT_EQ(path, CZOLMLinkPath(1, 3, {1, 2, 3}));
  EXPECT_NE(path, CZOLMLinkPath(1, 3, {1, 3}));
  std::list<uint64_t> copy = {9, 9};
  path.GetSPath(copy);
  EXPECT_EQ((std::list<uint64_t>{1, 2, 3}), copy);
}

TEST(LinkStateTest, TableKeepsOneLinkPerPairOfEnds) {
  CZOLMLinkDataBase table;
  EXPECT_EQ(nullptr, table.CloneOther());
  EXPECT_FALSE(table.IsChanged());

  EXPECT_EQ(0, table.AddLink(Link(3, 4, 5)));
  EXPECT_EQ(CYM_ERROR_FAILURE, table.AddLink(Link(3, 4, 7)));  // the first cost stays
  EXPECT_EQ(0, table.AddLink(Link(4, 3, 8)));      // the other direction is another link
  EXPECT_EQ(2u, table.GetMapSize());

  // Found by node addresses whose datacenter is 2 and cluster 1.
  ZOLMNodeAddress from, to;
  from.m_datacenterid = 2;
  from.m_clusterid = 1;
  from.m_nodeid = 3;
  to = from;
  to.m_nodeid = 4;
  CZOLMSLinkState found;
  ASSERT_EQ(0, table.FindLink(from, to, found));
  EXPECT_EQ(5u, found.GetCost());
  from.m_clusterid = 2;  // the ids swapped name another node
  from.m_datacenterid = 1;
  EXPECT_EQ(CYM_ERROR_FAILURE, table.FindLink(from, to, found));

  EXPECT_TRUE(table.TestAndClearChanged());
  EXPECT_EQ(0, table.UpdateLink(Link(3, 4, 5)));  // same cost: present, no change
  EXPECT_FALSE(table.IsChanged());
  EXPECT_EQ(0, table.UpdateLink(Link(3, 4, 6)));
  EXPECT_TRUE(table.IsChanged());
  EXPECT_EQ(CYM_ERROR_FAILURE, table.UpdateLink(Link(5, 6, 1)));
  EXPECT_EQ(CYM_ERROR_FAILURE, table.RemoveLink(Link(5, 6, 1)));

  CZOLMLinkDataBase* clone = table.CloneOther();
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(2u, clone->GetMapSize());
  EXPECT_TRUE(clone->IsChanged());
  CZOLMLinkDataBase::DestroyClone(clone);

  table.TestAndClearChanged();
  EXPECT_EQ(0, table.RemoveLink(Link(4, 3, 0)));  // matched by its ends alone
  EXPECT_TRUE(table.IsChanged());
  table.TestAndClearChanged();
  table.Clear();
  EXPECT_EQ(0u, table.GetMapSize());
  EXPECT_FALSE(table.IsChanged());  // Clear leaves the flag alone
}

TEST_F(TopologyTest, InvalidLinksAreRefused) {
  const CZOLMSLinkState zero(CZOLMNode(), CZOLMNode(), 3);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_topology->AddLink(zero));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_topology->RemoveLink(zero));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_topology->UpdateLink(zero));
  EXPECT_EQ(0u, m_topology->GetLinkDataBase().GetMapSize());
}

TEST_F(TopologyTest, GraphComesFromTheSinksDeviceIds) {
  ASSERT_EQ(0, m_topology->Init(m_sink.Get()));
  ASSERT_EQ(0, m_topology->AddLink(Link(1, 3, 4)));
  ASSERT_EQ(0, m_topology->AddLink(Link(2, 3, 6)));
  ASSERT_EQ(0, m_topology->AddLink(Link(1, 200, 6)));  // device 200 is unknown to the sink

  std::list<QWORD> devices;
  m_topology->GetGraphNode(devices);
  devices.sort();
  EXPECT_EQ((std::list<QWORD>{1, 2, 3, 200}), devices);
  EXPECT_EQ(4u, m_topology->GetNodeSize());

  EXPECT_EQ(4u, m_topology->GetCost(1, 3));
  EXPECT_EQ(0u, m_topology->GetCost(3, 1));    // links are directed
  EXPECT_EQ(0u, m_topology->GetCost(1, 2));    // no link
  EXPECT_EQ(0u, m_topology->GetCost(1, 200));  // unknown device

  std::list<uint64_t> list;
  EXPECT_EQ(7u, CZOLMTopology::AddDeviceId(7, list));
  CZOLMTopology::AddDeviceId(7, list);
  EXPECT_EQ(1u, list.size());
}

// A change is told once, before the first path of the rebuild that follows
// it; rebuilds without a change report the paths again without it.
TEST_F(TopologyTest, RebuildsFollowTheChangesOfTheLinkTable) {
  ASSERT_EQ(0, m_topology->Init(m_sink.Get()));
  ASSERT_EQ(0, m_topology->AddLink(Link(1, 2, 1)));
  ASSERT_EQ(0, m_topology->AddLink(Link(2, 3, 1)));
  ASSERT_EQ(0, m_topology->AddLink(Link(1, 3, 5)));

  ASSERT_EQ(0, m_topology->CalcMultiPath());
  std::vector<std::string> first = m_sink->Take();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ("change", first.front());
  EXPECT_EQ((std::vector<std::string>{"change", "path 1>2: 1 2", "path 1>3: 1 2 3", "path 2>3: 2 3"}), first);

  ASSERT_EQ(0, m_topology->CalcMultiPath());
  EXPECT_EQ((std::vector<std::string>{"path 1>2: 1 2", "path 1>3: 1 2 3", "path 2>3: 2 3"}), m_sink->Take());

  // A cheaper direct link takes over the path from 1 to 3.
  EXPECT_EQ(0, m_topology->UpdateLink(Link(1, 3, 1)));
  ASSERT_EQ(0, m_topology->CalcMultiPath());
  EXPECT_EQ((std::vector<std::string>{"change", "path 1>2: 1 2", "path 1>3: 1 3", "path 2>3: 2 3"}), m_sink->Take());

  // An update with the same cost is no change.
  EXPECT_EQ(0, m_topology->UpdateLink(Link(1, 3, 1)));
  ASSERT_EQ(0, m_topology->CalcMultiPath());
  EXPECT_FALSE(m_sink->Take().front() == "change");

  // Without the link from 2 to 3, node 3 is reached directly only.
  EXPECT_EQ(0, m_topology->RemoveLink(Link(2, 3, 0)));
  ASSERT_EQ(0, m_topology->CalcMultiPath());
  EXPECT_EQ((std::vector<std::string>{"change", "path 1>2: 1 2", "path 1>3: 1 3"}), m_sink->Take());

  // After Close nothing is computed and the sink is let go.
  EXPECT_EQ(0, m_topology->Close());
  EXPECT_EQ(1u, m_sink->GetReference());
  EXPECT_NE(0, m_topology->CalcMultiPath());
  EXPECT_TRUE(m_sink->Take().empty());
}

// The timer rebuilds every 4 seconds on the thread that called Init, first
// 4 seconds after it; Close stops it.
TEST_F(TopologyTest, TimerRebuildsOnTheInitThread) {
  ASSERT_EQ(0, m_topology->AddLink(Link(1, 2, 1)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, m_topology->Init(m_sink.Get()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_sink->Has("path 1>2: 1 2"); }, 8000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
  EXPECT_EQ("change", m_sink->events.front());
  for (pthread_t t : m_sink->threads) EXPECT_TRUE(pthread_equal(t, pthread_self()));

  m_topology->Close();
  m_sink->Take();
  zolm_test::PumpUntil([] { return false; }, 4500);
  EXPECT_TRUE(m_sink->events.empty());
}

TEST(TopologyInitTest, InitOffAFrameworkThreadReportsTheMissingTimer) {
  // A plain thread runs no framework loop.
  std::thread([] {
    CYMAutoPtr<RecordingSink> sink(new RecordingSink());
    CYMAutoPtr<CZOLMTopology> topology(new CZOLMTopology());
    EXPECT_EQ(CYM_ERROR_FAILURE, topology->Init(sink.Get()));
    // Rebuilds on demand still work.
    ASSERT_EQ(0, topology->AddLink(Link(1, 2, 1)));
    EXPECT_EQ(0, topology->CalcMultiPath());
    EXPECT_TRUE(sink->Has("path 1>2: 1 2"));
    topology->Close();
  }).join();
}
