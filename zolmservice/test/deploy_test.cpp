// The deployer and its configuration step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datafwd_test_support.h"
#include "service_fixture.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "qmemipc/qmemipc.h"
#include "tlayer/tlayer.h"
#include "ZOLMUtils.h"

#include <sys/stat.h>

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;

// Checks how deployment steps are run and what each leaves behind. FakeStep returns a fixed code
// and appends its name to a vector shared with its test, which shows the order of the runs and
// where the deployer stops. The cases on real steps write a configuration or JSON file under a
// temporary root, run the step, then compare its result, its printed or traced text and the state
// of the service. The process-wide service is configured once, so these cases first call
// RerunInFreshProcess and leave when it answers true. Inside the process that goes on, threads and
// configuration must be ready before a step runs.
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
  // Held by reference so that several steps append to one list in running order; the vector must
  // outlive the steps.
  std::vector<std::string>& m_runs;
};

TEST(DeployTest, StopsAtTheFirstFailingStep) {
  std::vector<std::string> runs;
  FakeStep config("deploy config", 0, runs), zone("zone", 0, runs), appserver("appserver", CYM_ERROR_NETWORK_SOCKET_ERROR, runs),
      data("dataservice", 0, runs);
  CZOLMDeploy deploy(nullptr);
  // "zone" is passed twice on purpose: five SetUp calls have to leave four steps.
  for (IZOLMDeploy* step : {static_cast<IZOLMDeploy*>(&config), static_cast<IZOLMDeploy*>(&zone),
                            static_cast<IZOLMDeploy*>(&zone), static_cast<IZOLMDeploy*>(&appserver),
                            static_cast<IZOLMDeploy*>(&data)}) {
    deploy.SetUp(step);
  }
  EXPECT_EQ(4u, deploy.GetStepCount());  // the second SetUp of "zone" changed nothing

  zolm_test::CaptureStdout();
  // Output is captured around this one call, so the text compared below is exactly what the
  // deployer prints.
  const int rv = deploy.DeployZOLM();
  const std::string output = zolm_test::GetCapturedStdout();
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);  // whatever code the step gave
  // "zone" ran once although it was set up twice, and "dataservice" is absent because it comes
  // after the step that failed.
  EXPECT_EQ((std::vector<std::string>{"deploy config", "zone", "appserver"}), runs);
  // The text is compared byte for byte, odd spelling included. The failing step gets the last
  // line, and nothing is printed for the step behind it.
  EXPECT_EQ(
      "deplo deploy config success!!!!!!!!!!!!!!!!!!!!\n"
      "deplo zone success!!!!!!!!!!!!!!!!!!!!\n"
      "deplo appserver failure\n",
      output);

  // With no step set up there is nothing to fail, so the run counts as a success.
  CZOLMDeploy empty(nullptr);
  EXPECT_EQ(CYM_OK, empty.DeployZOLM());
}

TEST(DeployTest, EveryStepIsListedAndTheLoadersReadTheirFiles) {
  TraceCapture trace;
  CZOLMDeploy deploy(ZOLMInstance());
  EXPECT_EQ(CYM_OK, deploy.Init());
  EXPECT_EQ(12u, deploy.GetStepCount());
  // Find gives a negative number when no captured line holds the text, so below 0 means "not
  // traced" and 0 or more means "traced".
  EXPECT_LT(trace.Find("(left out"), 0);
  // No configuration read and no root: no file to read. The node step
  // answers 0 all the same.
  EXPECT_EQ(CYM_ERROR_FAILURE, deploy.LoadAppServerFromJson());
  EXPECT_GE(trace.Find("the deployment file cannot be read: "), 0);
  EXPECT_EQ(CYM_ERROR_FAILURE, deploy.LoadClusterServiceFromJson());
  EXPECT_EQ(CYM_ERROR_FAILURE, deploy.LoadClusterNodeFromJson());
  EXPECT_EQ(CYM_OK, deploy.LoadNodeFromJson());
  EXPECT_EQ(CYM_ERROR_FAILURE, deploy.LoadLinkFromJson());
}

TEST(DeployTest, ClusterServerTypeNames) {
  EXPECT_EQ("ppp", CSTypeToString(ZOLM_CLUSTER_SERVER_PPP));
  EXPECT_EQ("multipoint", CSTypeToString(ZOLM_CLUSTER_SERVER_MULTIPOINT));
  // 0 and 3 lie just outside the two known values, 1 and 2, so both edges of the range are
  // covered.
  EXPECT_EQ("unknown", CSTypeToString(static_cast<ZOLMClusterServerType>(0)));
  EXPECT_EQ("unknown", CSTypeToString(static_cast<ZOLMClusterServerType>(3)));
  // The way back needs an exact match: other case, a trailing space or an empty name all give 0,
  // which CSTypeToString in turn calls "unknown".
  const std::pair<const char*, int> names[] = {{"ppp", 1}, {"multipoint", 2}, {"PPP", 0}, {"ppp ", 0}, {"", 0}};
  for (const auto& name : names) EXPECT_EQ(name.second, StringToCSType(name.first)) << name.first;
}

// The configuration step on a fresh service (each case is a process of its
// own): discovery on or off, with or without the host's sink.
struct ConfigStepCase {
  const char* name;
  const char* config;
  // When false, a null sink is handed to the service, and the step is expected to fail.
  bool sink;
  int expected;
  // The idle poll expected on the network thread after the step. The case that leaves IdlePollUs
  // out expects 200, the default.
  int64_t idlePollUs;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ConfigStepCase& c, std::ostream* os) { *os << c.name; }

class ConfigStepTest : public ::testing::TestWithParam<ConfigStepCase> {};

// The service reads its configuration once per process: each case runs in a
// process of its own.
TEST_P(ConfigStepTest, Result) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  // Set before the step runs, because the step opens the IPC server whose file is looked up under
  // this directory further down.
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(root.path() + "/system");
  const std::string path = root.path() + "/conf/zolmservice.cfg";
  // Only NodeId is given here, which is why the service is later looked up as node 0.0.3:
  // datacenter and cluster stay 0.
  zolm_test::WriteFile(path, std::string("[ZOLMService]\nNodeId = 3\n") + GetParam().config);
  CZOLM* zolm = ZOLMInstance();
  zolm->GetServiceConfig().ReadConfigFile(path);
  CNullProcessSink sink;
  // The sink is a local object, passed by pointer, so it has to be declared outside the step's run
  // and live through it.
  zolm->GetZOLMImp().SetZOLMProcessSink(GetParam().sink ? &sink : nullptr);
  // Discovery joins its group on the loopback interface only.
  CDiscoveryHandler::SetJoinInterfaceForTest("127.0.0.1");

  CZOLMConfigDeploy step(zolm);
  EXPECT_EQ("deploy config", step.Name());
  // Without a sink the step fails, yet the checks below still hold for that case: node service,
  // idle poll and IPC server are there even after a failure.
  EXPECT_EQ(GetParam().expected, step.Deploy());
  // The node service exists in every case: it comes first.
  CZOLMService* service = zolm->GetService(utils::CZOLMNodeAddress(0, 0, 3));
  ASSERT_NE(nullptr, service);
  // Neither value is set in any of the three configurations, so these are the defaults.
  EXPECT_EQ(4000, service->GetNodeDB()->GetTimerFrequency());
  EXPECT_EQ(5, service->GetNodeDB()->GetNodeFails());
  // The loop serving the sockets polls on after work as the setting says.
  EXPECT_EQ(GetParam().idlePollUs, CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK)->GetIdlePoll());
  // Errors and warnings only unless the setting asks for more: the lines
  // written per datagram (level 9) are off by default.
  // (A capture makes the level count even where ZOLM_TRACE turns the output off.)
  const bool verbose = std::string(GetParam().config).find("TraceLevel = 9") != std::string::npos;
  // The callback throws its lines away; it is installed just so that IsEnabled answers by level.
  // It is taken out again after the three checks.
  IYMTraceManager::Instance()->SetCapture([](int, const std::string&) {});
  EXPECT_TRUE(IYMTraceManager::Instance()->IsEnabled(1));
  // Level 2 is the first one above the default, so this pins the boundary: level 1 is on in each
  // case, level 2 only with TraceLevel = 9.
  EXPECT_EQ(verbose, IYMTraceManager::Instance()->IsEnabled(2));
  EXPECT_EQ(verbose, IYMTraceManager::Instance()->IsEnabled(9));
  IYMTraceManager::Instance()->SetCapture(nullptr);
  // The service's own shared-memory IPC server listens on "0_1".
  CZOLMServer* own = service->GetNodeZone()->GetAppServer()->GetAppServer(CYMString("0_1"));
  // A fatal check, as the pointer is used right after it.
  ASSERT_NE(nullptr, own);
  EXPECT_TRUE(own->IsListening());
  EXPECT_EQ("shmipc", own->GetName());
  struct stat st;
  // stat answers 0 only if the path exists, so this shows that the server's file was made below
  // the directory set at the start.
  EXPECT_EQ(0, stat((root.path() + "/system/shmipc/ipc/0_1").c_str(), &st));
  // With discovery on, one handler announces on the default group.
  std::list<CDiscoveryHandler*> handlers;
  service->GetNodeZone()->GetNodeDiscovery()->GetDiscoveryList(handlers);
  // Derived from the text of the configuration: "true" occurs only in the DiscoveryOn case. A new
  // case using that word for another setting would upset this.
  const bool discovery = std::string(GetParam().config).find("true") != std::string::npos;
  // Fatal so that front() is never called on an empty list.
  ASSERT_EQ(discovery ? 1u : 0u, handlers.size());
  if (discovery) {
    EXPECT_EQ("239.2.2.4", handlers.front()->GetGroupAddressText());
    EXPECT_EQ(16016, handlers.front()->GetPort());
    EXPECT_TRUE(handlers.front()->IsJoined());
  }
}

// The three cases cover the default idle poll (200), an explicit 0 and an explicit 50. The last
// argument turns the case name into the test's suffix, so names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigStepTest,
                         ::testing::Values(ConfigStepCase{"DiscoveryOff", "ZOLMDiscoveryEnable = false\n", true, CYM_OK, 200},
                                           ConfigStepCase{"NoSink", "ZOLMDiscoveryEnable = false\nIdlePollUs = 0\n",
                                                          false, CYM_ERROR_FAILURE, 0},
                                           ConfigStepCase{"DiscoveryOn", "ZOLMDiscoveryEnable = true\nIdlePollUs = 50\nTraceLevel = 9\n",
                                                          true, CYM_OK, 50}),
                         [](const ::testing::TestParamInfo<ConfigStepCase>& info) { return info.param.name; });


// ------------------------------------------------------------ zones and application servers

// A service of node 1.2.3 on a fresh root; the deployment files are written
// by each case.
// The service reads its configuration once per process and keeps the first
// root: each case runs in a process of its own.
class DeployFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning from SetUp does not keep GoogleTest from running the body and TearDown, so each of
    // them asks the same question again.
    if (zolm_test::RerunInFreshProcess()) return;
    // A fatal failure inside a helper only leaves the helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartServiceThreads(m_root.path()));
    const std::string path = WriteServiceConfig(m_root.path(), "DataCenterId = 1\nClusterId = 2\nNodeId = 3\n");
    m_zolm = ZOLMInstance();
    // The configuration has to be read before the service is created for node 1.2.3, whose three
    // numbers match the ones written above.
    m_zolm->GetServiceConfig().ReadConfigFile(path);
    CZOLMService* service = m_zolm->CreateAndGetService(utils::CZOLMNodeAddress(1, 2, 3));
    ASSERT_NE(nullptr, service);
    m_servers = service->GetNodeZone()->GetAppServer();
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // TearDown also runs after a SetUp that stopped early, and then m_servers is still null.
    if (m_servers) m_servers->ShutdownAllAppServer();
  }
  // Runs the step on `text` with PORT, PORT2 and IPC replaced.
  int RunAppServers(std::string text, std::string& output) {
    // PORT2 has to go first. Replacing PORT first would also hit the start of PORT2: with port
    // 5000 the text would become 50002.
    Replace(text, "PORT2", std::to_string(m_port2));
    Replace(text, "PORT", std::to_string(m_port));
    // The search is case-sensitive, so the key "ipcpath" is left alone and only the upper-case
    // value changes.
    Replace(text, "IPC", m_root.path() + "/system/app.sock");
    zolm_test::WriteFile(m_root.path() + "/conf/appserver.json", text);
    CZOLMDeployAppServer step(m_zolm);
    zolm_test::CaptureStdout();
    // The step reads the file just written; its printed lines go to the caller through `output`,
    // separate from the result code.
    const int rv = step.Deploy();
    output = zolm_test::GetCapturedStdout();
    return rv;
  }
  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again and the loop ends. `from` must not be empty, since an empty string is found
    // at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  // Declared first and therefore destroyed last, after the other members.
  zolm_test::TempRoot m_root;
  CZOLM* m_zolm = nullptr;
  CZOLMAppServer* m_servers = nullptr;
  // Picked once per fixture object, so a test can write the port into a file and later look the
  // server up by the same number.
  uint16_t m_port = zolm_test::PickLoopbackPort();
  uint16_t m_port2 = zolm_test::PickLoopbackPort();
};

// The file text carries the placeholders PORT and IPC, because the port and the root directory are
// not known when the table of cases is built.
struct AppServerCase {
  const char* name;
  const char* file;
  int result;
  size_t servers;       // servers in the set afterwards
  const char* line;     // printed line, "" for none
};

void PrintTo(const AppServerCase& c, std::ostream* os) { *os << c.name; }

// DeployFileTest is a plain fixture that TEST_F cases use too, so the parameter comes in through
// WithParamInterface rather than TestWithParam.
class AppServerStepTest : public DeployFileTest, public ::testing::WithParamInterface<AppServerCase> {};

// PORT stands without quotes so that it becomes a JSON number; a port given as text is refused by
// the step.
const char kTcp[] = R"({"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT})";
const char kIpc[] = R"({"type": "ipc", "zone": "1.2.3.0", "ipcpath": "IPC"})";

TEST_P(AppServerStepTest, File) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::string output;
  EXPECT_EQ(GetParam().result, RunAppServers(GetParam().file, output));
  // Checked after failures too, because entries handled before the bad one keep their servers.
  EXPECT_EQ(GetParam().servers, m_servers->GetServerCount());
  if (*GetParam().line) {
    EXPECT_GE(FindLine(output, GetParam().line, true), 0) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppServerStepTest,
    ::testing::Values(
        AppServerCase{"EmptyList", R"({"appservers": []})", CYM_OK, 0, ""},
        AppServerCase{"TcpAndIpc", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT}, {"type": "ipc", "zone": "1.2.3.0", "ipcpath": "IPC"}]})", CYM_OK, 2, ""},
        AppServerCase{"UnknownTypeAfterTwo", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT}, {"type": "ipc", "zone": "1.2.3.0", "ipcpath": "IPC"}, {"type": "sctp", "zone": "1.2.3.0"}]})", CYM_ERROR_FAILURE, 2, "[INFO] no server"},
        AppServerCase{"PortInUse", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT}, {"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT}]})", CYM_ERROR_FAILURE, 1, ""},
        AppServerCase{"EchoIntervalAsText", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT, "echo_interval": "1500"}]})", CYM_ERROR_FAILURE, 0, ""},
        AppServerCase{"EchoIntervalFraction", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT, "echo_interval": 1.5}]})", CYM_ERROR_FAILURE, 0, ""},
        AppServerCase{"PortAsText", R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": "PORT"}]})", CYM_ERROR_FAILURE, 0, ""},
        AppServerCase{"BadZone", R"({"appservers": [{"type": "tcp", "zone": "1.2", "port": PORT}]})", CYM_ERROR_FAILURE, 0, "[INFO] zone is bad"},
        AppServerCase{"NoZone", R"({"appservers": [{"type": "tcp", "zone": "9.9.9.0", "port": PORT}]})", CYM_ERROR_FAILURE, 0, "[INFO] no zone"},
        AppServerCase{"NotAnArray", R"({"appservers": {}})", CYM_ERROR_FAILURE, 0, ""},
        AppServerCase{"MissingKey", R"({"servers": []})", CYM_ERROR_FAILURE, 0, ""},
        AppServerCase{"DoesNotParse", R"({"appservers": [)", CYM_ERROR_FAILURE, 0, ""}),
    [](const ::testing::TestParamInfo<AppServerCase>& info) { return info.param.name; });

TEST_F(DeployFileTest, PortInUsePrintsTheAddressAndDestroysTheServer) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::string output;
  // The same entry twice: the first server takes the port, so the second cannot listen on it.
  const std::string file = std::string(R"({"appservers": [)") + kTcp + ", " + kTcp + "]}";
  EXPECT_EQ(CYM_ERROR_FAILURE, RunAppServers(file, output));
  EXPECT_GE(FindLine(output, "[INFO] StartListen error 127.0.0.1:" + std::to_string(m_port), true), 0) << output;
  // The failed server gave its id back: the next one takes id 2.
  CZOLMServer* next = m_servers->CreateServer("tcp");
  ASSERT_NE(nullptr, next);
  // Id 1 belongs to the server that is listening. Had the failed one kept id 2, this would be 3.
  EXPECT_EQ(2u, next->GetObjectId());
  m_servers->DestroyServer(next);
}

TEST_F(DeployFileTest, ServerSettingsComeFromTheEntry) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::string output;
  const std::string file =
      R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT, "hostname": "node3", "echo_interval": 1500, "echofails": 2, "keepalive": 9},)"
      R"( {"type": "udp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": PORT2, "echo_interval": 999}]})";
  ASSERT_EQ(CYM_OK, RunAppServers(file, output));
  // Servers are found by the text "address:port", built here from the same port that was put into
  // the file.
  CZOLMServer* tcp = m_servers->GetAppServer(CYMString("127.0.0.1:" + std::to_string(m_port)));
  CZOLMServer* udp = m_servers->GetAppServer(CYMString("127.0.0.1:" + std::to_string(m_port2)));
  ASSERT_NE(nullptr, tcp);
  ASSERT_NE(nullptr, udp);
  EXPECT_EQ("node3", tcp->GetPPPHostName());
  // The file's value is divided by 1000 and the remainder dropped: 1500 becomes 1, and the 999 of
  // the udp entry becomes 0.
  EXPECT_EQ(1u, tcp->GetPPPEchoInterval());
  EXPECT_EQ(2u, tcp->GetPPPEchoFails());
  EXPECT_EQ(9u, tcp->GetKeepAlive());
  // Absent keys replace the defaults too.
  EXPECT_EQ(0u, udp->GetPPPEchoInterval());
  EXPECT_EQ(0u, udp->GetPPPEchoFails());
  EXPECT_EQ("udp", udp->GetName());
  EXPECT_TRUE(udp->IsListening());
}

TEST_F(DeployFileTest, AMissingFileFailsItsStepWithATraceLine) {
  if (zolm_test::RerunInFreshProcess()) return;
  TraceCapture trace;
  CZOLMDeployAppServer appservers(m_zolm);
  CZOLMDeployZone zones(m_zolm);
  // The result of unlink is ignored, as it does not matter whether the file was there before.
  unlink((m_root.path() + "/conf/appserver.json").c_str());
  unlink((m_root.path() + "/conf/zones.json").c_str());
  EXPECT_EQ(CYM_ERROR_FAILURE, appservers.Deploy());
  EXPECT_EQ(CYM_ERROR_FAILURE, zones.Deploy());
  EXPECT_GE(trace.Find("the deployment file cannot be read: " + m_root.path() + "/conf/appserver.json"), 0);
  EXPECT_GE(trace.Find("the deployment file cannot be read: " + m_root.path() + "/conf/zones.json"), 0);
  // The empty lists of a fresh root succeed.
  WriteDeployFiles(m_root.path());
  // The same step objects are used again: the file is read on each Deploy, and an earlier failure
  // does not stick.
  EXPECT_EQ(CYM_OK, appservers.Deploy());
  EXPECT_EQ(CYM_OK, zones.Deploy());
}

TEST_F(DeployFileTest, ZonesEntries) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The keep-alive has to be a string, so "5000" passes and the number 5000 fails. The other two
  // entries fail on a malformed zone and on a flag that is text instead of a boolean.
  const std::pair<const char*, int> cases[] = {
      {R"({"zones": [{"zone": "1.2.7.0", "node_keeplive_ms": "5000", "link_sync_enable": true}]})", CYM_OK},
      {R"({"zones": [{"zone": "1.2.8.0", "node_keeplive_ms": 5000}]})", CYM_ERROR_FAILURE},
      {R"({"zones": [{"zone": "1.2.x.0"}]})", CYM_ERROR_FAILURE},
      {R"({"zones": [{"zone": "1.2.9.0", "app_sync_enable": "yes"}]})", CYM_ERROR_FAILURE},
  };
  for (const auto& c : cases) {
    zolm_test::WriteFile(m_root.path() + "/conf/zones.json", c.first);
    CZOLMDeployZone step(m_zolm);
    zolm_test::CaptureStdout();
    EXPECT_EQ(c.second, step.Deploy()) << c.first;
    // Ends the capture and drops the text; only the result matters here.
    zolm_test::GetCapturedStdout();
  }
  CZOLMNodeZone* zone = m_zolm->GetNodeZone(utils::CZOLMNodeAddress(1, 2, 7));
  ASSERT_NE(nullptr, zone);
  // The string "5000" from the first entry has arrived as a number.
  EXPECT_EQ(5000u, zone->GetKeepAlivePeriod());
  EXPECT_EQ(nullptr, m_zolm->GetNodeZone(utils::CZOLMNodeAddress(1, 2, 8)));
}

// A zone's entry starts the re-announcement of its local links and
// applications: each goes to the peers again on its period.
TEST_F(DeployFileTest, AZoneReAnnouncesItsLinksAndApplicationsOnTheirPeriods) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMService* service = m_zolm->CreateAndGetService(utils::CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, service);
  // This local object is registered with the zone by pointer, so it is removed at the end, before
  // it goes out of scope.
  datafwd_test::RecordingChannel peer(utils::CZOLMNodeAddress(1, 2, 9), true);
  service->GetNodeZone()->AddPeerChannel(&peer);
  // The link and the application are added before the step runs, so they are what the timers find
  // to announce.
  service->GetLinkLocalManager()->AddLink(datafwd_test::MakeLink(3, 9, 5), false);
  service->GetLocalAppManager().AddApp(datafwd_test::MakeApp(3, 44), false);
  zolm_test::WriteFile(m_root.path() + "/conf/zones.json",
                       R"({"zones": [{"zone": "1.2.3.0", "node_keeplive_ms": "4000",
                           "link_sync_frequency_ms": "1000", "link_sync_enable": true,
                           "app_sync_frequency_ms": "1500", "app_sync_enable": true}]})");
  CZOLMDeployZone step(m_zolm);
  ASSERT_EQ(CYM_OK, step.Deploy());
  // Periods are kept in whole seconds: 1000 gives 1, and 1500 gives 1 as well because the rest is
  // dropped.
  EXPECT_EQ(1, service->GetLinkLocalManager()->GetSyncTimer());
  EXPECT_EQ(1, service->GetLocalAppManager().GetSyncTimer());
  EXPECT_TRUE(service->GetLinkLocalManager()->IsSyncRunning());
  EXPECT_TRUE(service->GetLocalAppManager().IsSyncRunning());
  const auto count = [&](const std::string& line) {
    return std::count(peer.m_sent.begin(), peer.m_sent.end(), line);
  };
  // Two lines of each kind are awaited, since a single one would not prove a repetition. The wait
  // pumps this thread's events and ends as soon as both counts are reached.
  EXPECT_TRUE(zolm_test::PumpUntil(
      [&] { return count("update link 3-9:5") >= 2 && count("update app 1.2.3") >= 2; }, 20000));

  // Without the flags both stop.
  zolm_test::WriteFile(m_root.path() + "/conf/zones.json",
                       R"({"zones": [{"zone": "1.2.3.0", "node_keeplive_ms": "4000"}]})");
  // The same step reads the rewritten file; a flag that is absent counts as off and stops a timer
  // already running.
  ASSERT_EQ(CYM_OK, step.Deploy());
  EXPECT_FALSE(service->GetLinkLocalManager()->IsSyncRunning());
  EXPECT_FALSE(service->GetLocalAppManager().IsSyncRunning());
  service->GetNodeZone()->RemovePeerChannel(&peer);
}

TEST_F(DeployFileTest, DataServiceEntriesOpenTheZonesDataPortSilently) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string port = std::to_string(zolm_test::PickLoopbackPort(true));
  const std::string file = m_root.path() + "/conf/zolm_dataserver.json";
  // The one good entry comes last, because the checks after the loop read the server it starts.
  // Before it come a missing file, an object in place of a list, an unknown zone, a malformed
  // zone, an address that is a number, and an address from a range reserved for documentation,
  // which the host is not expected to own.
  const std::pair<std::string, int> cases[] = {
      {"", CYM_ERROR_FAILURE},  // no file
      {R"({"dataserver": {"zone": "1.2.3.0"}})", CYM_ERROR_FAILURE},
      {R"({"dataserver": [{"zone": "1.2.99.0", "listen_ipaddr": "127.0.0.1:)" + port + R"("}]})", CYM_ERROR_FAILURE},
      {R"({"dataserver": [{"zone": "1.2.x.0"}]})", CYM_ERROR_FAILURE},
      {R"({"dataserver": [{"zone": "1.2.3.0", "listen_ipaddr": 5}]})", CYM_ERROR_FAILURE},
      {R"({"dataserver": [{"zone": "1.2.3.0", "listen_ipaddr": "192.0.2.1:7000"}]})", CYM_ERROR_FAILURE},
      {R"({"dataserver": [{"zone": "1.2.3.0", "listen_ipaddr": "127.0.0.1:)" + port +
           R"(", "public_ipaddr": "192.0.2.9:7000"}]})",
       CYM_OK},
  };
  CZOLMNodeZone* zone = m_zolm->GetNodeZone(utils::CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, zone);
  // One server object belongs to the zone and is observed across all cases, so a failing entry
  // that started it would show at once.
  CZOLMDataServer& server = zone->GetDataService()->GetDataServer();
  for (const auto& c : cases) {
    if (c.first.empty()) {
      unlink(file.c_str());
    } else {
      zolm_test::WriteFile(file, c.first);
    }
    // Made anew in each round, so lines from an earlier case cannot satisfy or spoil this one.
    TraceCapture trace;
    CZOLMDeployDataService step(m_zolm);
    zolm_test::CaptureStdout();
    EXPECT_EQ(c.second, step.Deploy()) << c.first;
    EXPECT_EQ("", zolm_test::GetCapturedStdout()) << c.first;
    // Unlike the application server and zone steps, this one leaves no trace line even when its
    // file is missing.
    EXPECT_LT(trace.Find("the deployment file"), 0) << c.first;
    EXPECT_EQ(c.second == CYM_OK, server.IsStarted()) << c.first;
  }
  EXPECT_EQ(CYMInetAddr(("127.0.0.1:" + port).c_str()), server.GetListenAddr());
  EXPECT_EQ(CYMInetAddr("192.0.2.9:7000"), server.GetPublicAddr());
  // The own node carries both addresses.
  CZOLMNodeItem* own = m_zolm->GetService(utils::CZOLMNodeAddress(1, 2, 3))->GetNodeDB()->GetNodeItem(
      utils::CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(CYMInetAddr(("127.0.0.1:" + port).c_str()), own->GetDataAddress());
  EXPECT_EQ(CYMInetAddr("192.0.2.9:7000"), own->GetPublicDataAddress());
  // TearDown shuts down only the application servers, so the data port is closed here.
  server.StoptListen();
}

TEST_F(DeployFileTest, AddAndRemoveApplicationServerEntries) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string path = m_root.path() + "/conf/appserver.json";
  // Starting without a file shows that the first entry added also creates it.
  unlink(path.c_str());
  CZOLMDeployAppServer step(m_zolm);
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, step.AddAppServerToJson("tcp", "1.2.3.0", "127.0.0.1", 5000, 0, 0));
  EXPECT_EQ(CYM_OK, step.AddAppServerToJson("tcp", "1.2.3.0", "127.0.0.1", 5001, 0, 0));
  EXPECT_EQ(CYM_OK, step.AddAppServerToJson("shmipc", "1.2.3.0", "", 0, 4, 1));
  // Shares address and port with the first entry but differs in type and zone, so the removal that
  // follows must leave it alone.
  EXPECT_EQ(CYM_OK, step.AddAppServerToJson("udp", "1.2.4.0", "127.0.0.1", 5000, 0, 0));
  // Only the entry equal on zone, address and port goes.
  EXPECT_EQ(CYM_OK, step.RemoveAppServerToJson("tcp", "1.2.3.0", "127.0.0.1", 5000, 0, 0));
  Json::Value document;
  // Read back from disk, so the checks see what was really written. Four entries less one make
  // three, still in the order they were added.
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(CYMString(path), document));
  ASSERT_EQ(3u, document["appservers"].size());
  EXPECT_EQ(5001, document["appservers"][0]["port"].asInt());
  EXPECT_EQ("shmipc", document["appservers"][1]["type"].asString());
  EXPECT_EQ("1.2.4.0", document["appservers"][2]["zone"].asString());
  EXPECT_FALSE(document["appservers"][0].isMember("ipcpath"));
  // "shm" compares zone, jno and service.
  EXPECT_EQ(CYM_OK, step.RemoveAppServerToJson("shm", "1.2.3.0", "", 0, 4, 1));
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(CYMString(path), document));
  // The argument "shm" took out the entry stored as "shmipc", so of the three entries the two with
  // ports remain.
  EXPECT_EQ(2u, document["appservers"].size());
  // Entries of another type, or of the same type under other keys, stay.
  zolm_test::WriteFile(path, R"({"appservers": [
      {"type": "tcp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": 5000},
      {"type": "udp", "zone": "1.2.3.0", "serverip": "127.0.0.1", "port": 5000},
      {"type": "shmipc", "zone": "1.2.3.0", "jno": 4, "service": 1},
      {"type": "shmipc", "zone": "1.2.3.0", "jno": 5, "service": 1},
      {"type": "shmipc", "zone": "1.2.3.0", "jno": 4, "service": 2}]})");
  EXPECT_EQ(CYM_OK, step.RemoveAppServerToJson("tcp", "1.2.3.0", "127.0.0.1", 5000, 0, 0));
  EXPECT_EQ(CYM_OK, step.RemoveAppServerToJson("shmipc", "1.2.3.0", "", 0, 4, 1));
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(CYMString(path), document));
  // Five entries less the two that match. Each survivor differs from a removed one in a single
  // field: type, jno or service.
  ASSERT_EQ(3u, document["appservers"].size());
  EXPECT_EQ("udp", document["appservers"][0]["type"].asString());
  EXPECT_EQ(5, document["appservers"][1]["jno"].asInt());
  EXPECT_EQ(2, document["appservers"][2]["service"].asInt());
  // A wrong type leaves the file as it is.
  zolm_test::WriteFile(path, R"({"appservers": [{"type": "tcp", "port": "5000"}]})");
  // The port in the file is text, while the comparison wants a number, so the call fails instead
  // of passing over the entry.
  EXPECT_EQ(CYM_ERROR_FAILURE, step.RemoveAppServerToJson("tcp", "", "", 5000, 0, 0));
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(CYMString(path), document));
  EXPECT_EQ("5000", document["appservers"][0]["port"].asString());
  // The last entry removed leaves an empty list the step accepts.
  zolm_test::WriteFile(path, R"({"appservers": [{"type": "tcp", "zone": "1.2.3.0", "serverip": "a", "port": 1}]})");
  EXPECT_EQ(CYM_OK, step.RemoveAppServerToJson("tcp", "1.2.3.0", "a", 1, 0, 0));
  EXPECT_EQ(CYM_OK, step.Deploy());
  // A failed write is reported.
  chmod((m_root.path() + "/conf").c_str(), 0500);
  unlink(path.c_str());
  // The result is kept and checked later, so the directory gets its permissions back before any
  // check and can be cleaned up.
  const int rv = step.AddAppServerToJson("tcp", "1.2.3.0", "127.0.0.1", 5000, 0, 0);
  chmod((m_root.path() + "/conf").c_str(), 0700);
  // The superuser is not bound by directory permissions, so the failure can be expected only of
  // other users.
  if (geteuid() != 0) {
    EXPECT_EQ(CYM_ERROR_FAILURE, rv);
  }
  zolm_test::GetCapturedStdout();
}

}  // namespace
