// The process's topology view: its path table and next hops, what reaches
// the application sink, the topology it runs on the manager's thread, and
// the manager emptying it when the registration ends.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "ZOLMTopo.h"
#include "manager_fixture.h"
#include "testsupport.h"

namespace {

using namespace manager_test;
typedef std::list<uint64_t> Path;

class CRecordingTopoSink : public IZOLMTopoSink {
 public:
  int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) override {
    std::string text = std::to_string(from) + ">" + std::to_string(to) + ":";
    for (uint64_t id : path) text += " " + std::to_string(id);
    m_paths.push_back(text);
    return m_result;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& p : m_paths) n += p == text;
    return n;
  }
  std::vector<std::string> m_paths;
  int m_result = CYM_OK;
};

class TopoTest : public CManagerFixture {
 protected:
  CZOLMTopo& View() { return m_manager->GetTopoView(); }
  // A link between nodes of the manager's datacenter (1) and cluster (2).
  CZOLMSLinkState Link(uint32_t from, uint32_t to) {
    CZOLMNode a, b;
    a.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, from));
    b.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, to));
    return CZOLMSLinkState(a, b, 10);
  }
  // The next hop, or 0 when FindPath finds none.
  uint32_t Next(uint32_t from, uint32_t to) {
    uint32_t next = 0;
    return View().FindPath(from, to, next) == CYM_OK ? next : 0;
  }

  CRecordingTopoSink m_topoSink;
};

TEST_F(TopoTest, ThePathTableAnswersNextHopsAndKeepsTheFirstReportOfAPair) {
  uint32_t next = 99;
  EXPECT_EQ(CYM_ERROR_FAILURE, View().FindPath(5, 9, next));
  EXPECT_EQ(99u, next);
  EXPECT_EQ(CYM_OK, View().AddSink(&m_topoSink));

  Path p{5, 7, 9};
  EXPECT_EQ(CYM_OK, View().OnPathAdd(5, 9, p));
  EXPECT_EQ(7u, Next(5, 9));
  EXPECT_EQ(0u, Next(9, 5));
  // A path of one device has no next hop.
  Path single{5};
  EXPECT_EQ(CYM_OK, View().OnPathAdd(5, 5, single));
  next = 99;
  EXPECT_EQ(CYM_ERROR_FAILURE, View().FindPath(5, 5, next));
  EXPECT_EQ(99u, next);
  // A second report of the pair is refused and reaches nobody.
  Path other{5, 8, 9};
  EXPECT_EQ(CYM_ERROR_FAILURE, View().OnPathAdd(5, 9, other));
  EXPECT_EQ(7u, Next(5, 9));
  EXPECT_EQ((std::vector<std::string>{"5>9: 5 7 9", "5>5: 5"}), m_topoSink.m_paths);

  // A change empties the table.
  View().OnTopoChange();
  EXPECT_EQ(0u, Next(5, 9));
  EXPECT_EQ(0u, View().GetPathCount());
}

TEST_F(TopoTest, IdsAboveThirtyTwoBitsShareTheKeyOfTheirLowHalvesWhileTheSinkSeesThemWhole) {
  View().AddSink(&m_topoSink);
  const uint64_t high = 1ull << 32;
  Path p{high | 5, high | 7, high | 9};
  EXPECT_EQ(CYM_OK, View().OnPathAdd(high | 5, high | 9, p));
  EXPECT_EQ(7u, Next(5, 9));
  Path low{5, 6, 9};
  EXPECT_EQ(CYM_ERROR_FAILURE, View().OnPathAdd(5, 9, low));
  EXPECT_EQ((std::vector<std::string>{"4294967301>4294967305: 4294967301 4294967303 4294967305"}), m_topoSink.m_paths);
}

TEST_F(TopoTest, TheSinksResultGoesBackAndANullSinkRemovesIt) {
  m_topoSink.m_result = CYM_ERROR_FAILURE;
  View().AddSink(&m_topoSink);
  Path p{1, 2};
  EXPECT_EQ(CYM_ERROR_FAILURE, View().OnPathAdd(1, 2, p));
  // Stored all the same: the refusal is the sink's own.
  EXPECT_EQ(2u, Next(1, 2));
  View().AddSink(nullptr);
  Path q{2, 3};
  EXPECT_EQ(CYM_OK, View().OnPathAdd(2, 3, q));
  EXPECT_EQ(1u, m_topoSink.m_paths.size());
}

TEST_F(TopoTest, DevicesAreNodeIdsOfTheManagersClusterAndDatacenter) {
  EXPECT_EQ(5u, View().GetDeviceFromDevice(Link(5, 7)));
  EXPECT_EQ(7u, View().GetDeviceToDevice(Link(5, 7)));
  ZOLMNodeAddress address;
  ASSERT_EQ(CYM_OK, View().GetNodeAddressByDeviceId(9, address));
  EXPECT_EQ(2u, address.m_clusterid);
  EXPECT_EQ(1u, address.m_datacenterid);
  EXPECT_EQ(9u, address.m_nodeid);
  EXPECT_EQ(CYM_ERROR_FAILURE, View().GetNodeAddressByDeviceId(1ull << 32, address));
}

// The manager starts the view when it initialises; links fed to its
// topology become paths at the 4-second computation, on this thread.
TEST_F(TopoTest, LinksFedToTheTopologyBecomePathsOncePerChangeUntilTheLinkIsLost) {
  ASSERT_EQ(CYM_OK, m_manager->Init_inet(&m_sink, 4, CYMInetAddr("127.0.0.1:1")));
  View().AddSink(&m_topoSink);
  CZOLMTopology* topology = View().GetTopology();
  ASSERT_NE(nullptr, topology);
  ASSERT_EQ(CYM_OK, topology->AddLink(Link(5, 7)));
  ASSERT_EQ(CYM_OK, topology->AddLink(Link(7, 9)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Next(5, 9) == 7; }, 30000));
  EXPECT_EQ(9u, Next(7, 9));
  EXPECT_EQ(1, m_topoSink.Count("5>9: 5 7 9"));

  // A computation without a change tells the sink nothing new.
  EXPECT_EQ(CYM_OK, topology->CalcMultiPath());
  EXPECT_EQ(1, m_topoSink.Count("5>9: 5 7 9"));
  EXPECT_EQ(3u, m_topoSink.m_paths.size());
  // A change: every path is heard again, once.
  ASSERT_EQ(CYM_OK, topology->AddLink(Link(9, 5)));
  EXPECT_EQ(CYM_OK, topology->CalcMultiPath());
  EXPECT_EQ(2, m_topoSink.Count("5>9: 5 7 9"));
  EXPECT_EQ(1, m_topoSink.Count("9>7: 9 5 7"));
  EXPECT_EQ(9u, m_topoSink.m_paths.size());

  m_manager->OnPeerDisconnect(0);
  EXPECT_EQ(0u, View().GetPathCount());
  EXPECT_EQ(0u, topology->GetLinkDataBase().GetMapSize());
}

// Refusal and stop empty the view as a link loss does.
TEST_F(TopoTest, ARefusalAndTheStopEmptyTheView) {
  for (const bool refuse : {true, false}) {
    ASSERT_EQ(CYM_OK, m_manager->Init_inet(&m_sink, 4, CYMInetAddr("127.0.0.1:1")));
    m_manager->OnConnected(0);
    ASSERT_EQ(CYM_OK, View().GetTopology()->AddLink(Link(5, 7)));
    Path p{5, 7};
    ASSERT_EQ(CYM_OK, View().OnPathAdd(5, 7, p));
    if (refuse) {
      const std::string refusal = RegisterResponse(m_manager->GetRegisterSequence(), 1);
      m_manager->HandleMessage(refusal.data(), refusal.size());
      ASSERT_FALSE(m_manager->IsRegistered());
    } else {
      m_manager->UnInit();
    }
    EXPECT_EQ(0u, View().GetPathCount()) << (refuse ? "refusal" : "stop");
    EXPECT_EQ(0u, View().GetTopology()->GetLinkDataBase().GetMapSize()) << (refuse ? "refusal" : "stop");
  }
}

}  // namespace
