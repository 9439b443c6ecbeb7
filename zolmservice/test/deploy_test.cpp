// The deployer and its configuration step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;

class FakeStep : public IZOLMDeploy {
 public:
  FakeStep(const char* name, int result, std::vector<std::string>& runs) : m_name(name), m_result(result), m_runs(runs) {}
  int Deploy() override {
    m_runs.push_back(m_name);
    return m_result;
  }
  CYMString Name() override { return m_name; }

 private:
  std::string m_name;
  int m_result;
  std::vector<std::string>& m_runs;
};

TEST(DeployTest, StopsAtTheFirstFailingStep) {
  std::vector<std::string> runs;
  FakeStep config("deploy config", 0, runs), zone("zone", 0, runs), appserver("appserver", 20001, runs),
      data("dataservice", 0, runs);
  CZOLMDeploy deploy(nullptr);
  for (IZOLMDeploy* step : {static_cast<IZOLMDeploy*>(&config), static_cast<IZOLMDeploy*>(&zone),
                            static_cast<IZOLMDeploy*>(&zone), static_cast<IZOLMDeploy*>(&appserver),
                            static_cast<IZOLMDeploy*>(&data)}) {
    deploy.SetUp(step);
  }
  EXPECT_EQ(4u, deploy.GetStepCount());  // the second SetUp of "zone" changed nothing

  ::testing::internal::CaptureStdout();
  const int rv = deploy.DeployZOLM();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(10001, rv);  // whatever code the step gave
  EXPECT_EQ((std::vector<std::string>{"deploy config", "zone", "appserver"}), runs);
  EXPECT_EQ(
      "deplo deploy config success!!!!!!!!!!!!!!!!!!!!\n"
      "deplo zone success!!!!!!!!!!!!!!!!!!!!\n"
      "deplo appserver failure\n",
      output);

  CZOLMDeploy empty(nullptr);
  EXPECT_EQ(0, empty.DeployZOLM());
}

TEST(DeployTest, OnlyBuiltStepsAreListedAndLoadersSayNotAvailable) {
  TraceCapture trace;
  CZOLMDeploy deploy(ZOLMInstance());
  EXPECT_EQ(0, deploy.Init());
  EXPECT_EQ(1u, deploy.GetStepCount());
  for (const char* name : {"zone", "appserver", "dataservice", "ClusterServer", "ClusterChannel", "node", "link",
                           "acceptor", "connector", "moxlang", "user"}) {
    EXPECT_GE(trace.Find(std::string("\"") + name + "\" (left out"), 0) << name;
  }
  EXPECT_EQ(10001, deploy.LoadAppServerFromJson());
  EXPECT_EQ(10001, deploy.LoadClusterServiceFromJson());
  EXPECT_EQ(10001, deploy.LoadClusterNodeFromJson());
  EXPECT_EQ(10001, deploy.LoadNodeFromJson());
  EXPECT_EQ(10001, deploy.LoadLinkFromJson());
}

TEST(DeployTest, ClusterServerTypeNames) {
  EXPECT_EQ("ppp", CSTypeToString(ZOLM_CLUSTER_SERVER_PPP));
  EXPECT_EQ("multipoint", CSTypeToString(ZOLM_CLUSTER_SERVER_MULTIPOINT));
  EXPECT_EQ("unknown", CSTypeToString(static_cast<ZOLMClusterServerType>(0)));
  EXPECT_EQ("unknown", CSTypeToString(static_cast<ZOLMClusterServerType>(3)));
  const std::pair<const char*, int> names[] = {{"ppp", 1}, {"multipoint", 2}, {"PPP", 0}, {"ppp ", 0}, {"", 0}};
  for (const auto& name : names) EXPECT_EQ(name.second, StringToCSType(name.first)) << name.first;
}

// The configuration step on a fresh service (each case is a process of its
// own): discovery on or off, with or without the host's sink.
struct ConfigStepCase {
  const char* name;
  const char* config;
  bool sink;
  int expected;
};

void PrintTo(const ConfigStepCase& c, std::ostream* os) { *os << c.name; }

class ConfigStepTest : public ::testing::TestWithParam<ConfigStepCase> {};

class NullSink : public IZOLMProcessSink {
 public:
  void OnProcessUpdateState(const utils::CZOLMProcess&) override {}
  void OnProcessShutdown() override {}
  void OnBootOK() override {}
  void OnProcessRun(int, char**, IZOLMProcess*) override {}
  void OnNodeConnected(const utils::CZOLMNode&) override {}
  void OnPeerConnected(const utils::CZOLMApp&) override {}
  void OnNodeDisconnect(const utils::CZOLMNode&) override {}
  void OnPeerDisconnect(const utils::CZOLMApp&) override {}
  void OnPacketRcv(CYMMessageBlock&, const utils::CZOLMAddress&) override {}
  void OnPacketRcvFromPeerNode(CYMMessageBlock&, const utils::CZOLMAddress&) override {}
};

TEST_P(ConfigStepTest, Result) {
  zolm_test::TempRoot root;
  const std::string path = root.path() + "/conf/zolmservice.cfg";
  zolm_test::WriteFile(path, std::string("[ZOLMService]\nNodeId = 3\n") + GetParam().config);
  CZOLM* zolm = ZOLMInstance();
  zolm->GetServiceConfig().ReadConfigFile(path);
  NullSink sink;
  zolm->GetZOLMImp().SetZOLMProcessSink(GetParam().sink ? &sink : nullptr);
  // Discovery joins its group on the loopback interface only.
  CDiscoveryHandler::SetJoinInterfaceForTest("127.0.0.1");

  CZOLMConfigDeploy step(zolm);
  EXPECT_EQ("deploy config", step.Name());
  EXPECT_EQ(GetParam().expected, step.Deploy());
  // The node service exists in every case: it comes first.
  CZOLMService* service = zolm->GetService(utils::CZOLMNodeAddress(0, 0, 3));
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(4000, service->GetNodeDB()->GetTimerFrequency());
  EXPECT_EQ(5, service->GetNodeDB()->GetNodeFails());
  // With discovery on, one handler announces on the default group.
  std::list<CDiscoveryHandler*> handlers;
  service->GetNodeZone()->GetNodeDiscovery()->GetDiscoveryList(handlers);
  const bool discovery = std::string(GetParam().config).find("true") != std::string::npos;
  ASSERT_EQ(discovery ? 1u : 0u, handlers.size());
  if (discovery) {
    EXPECT_EQ("239.2.2.4", handlers.front()->GetGroupAddressText());
    EXPECT_EQ(16016, handlers.front()->GetPort());
    EXPECT_TRUE(handlers.front()->IsJoined());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigStepTest,
                         ::testing::Values(ConfigStepCase{"DiscoveryOff", "ZOLMDiscoveryEnable = false\n", true, 0},
                                           ConfigStepCase{"NoSink", "ZOLMDiscoveryEnable = false\n", false, 10001},
                                           ConfigStepCase{"DiscoveryOn", "ZOLMDiscoveryEnable = true\n", true, 0}),
                         [](const ::testing::TestParamInfo<ConfigStepCase>& info) { return info.param.name; });

}  // namespace
