// The start-up sequence driven the way the host drives it, on a temporary
// installation root. Every case binds the control port.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <list>

#include "moxbase/moxbase.h"
#include "service_fixture.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/ZOLMService.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;

// The names registered through the control port: the control list without
// the programs of the process table (the service's own record among them).
void ControlNames(const CProcessManager& processes, std::list<CYMString>& names) {
  std::list<CYMString> all;
  processes.GetControlAppList(all);
  for (const CYMString& name : all) {
    if (!processes.GetProcess(name)) names.push_back(name);
  }
}

// The host's part: the main thread with its queue and the network thread.
// The service starts once per process: each case runs in a process of its
// own.
class StartupTest : public FreshProcessTest {
 protected:
  void SetUpService() override {
    ASSERT_NE(0, TestControlPort());
    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // The service's script engine ends with the case, not after the
    // script libraries at process exit.
    ZOLMInstance()->GetMoxLang().OnZOLTUnInit();
  }

  int Start(const std::string& configPath, IZOLMProcessSink* sink) {
    zolm_test::CaptureStdout();
    int rv = IZOLMServiceInterface::Instance()->InitFromConfig(configPath, sink);
    fflush(stdout);
    m_output = zolm_test::GetCapturedStdout();
    return rv;
  }

  zolm_test::TempRoot m_root;
  TraceCapture m_trace;
  CNullProcessSink m_sink;
  std::string m_output;
};

TEST_F(StartupTest, StartsInOrderOpensStoreAndControlPort) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  ASSERT_EQ(CYM_OK, Start(WriteServiceConfig(m_root.path(), "NodeId = 4\nDataCenterId = 2\nClusterId = 3\n"), &m_sink));

  // The start-up lines in their order.
  const int made = FindLine(m_output, "CZOLM::CZOLM", true);
  const int init = FindLine(m_output, "CZOLM::InitFromConfig", true);
  const int initSelf = FindLine(m_output, "CZOLM::Init", true);
  const int service = FindLine(m_output, "CZOLMService::Init", true);
  const int deploy = FindLine(m_output, "deplo deploy config success!!!!!!!!!!!!!!!!!!!!", true);
  ASSERT_GE(made, 0) << m_output;
  EXPECT_LT(made, init);
  EXPECT_LT(init, initSelf);
  EXPECT_LT(initSelf, service);
  EXPECT_LT(service, deploy) << m_output;
  EXPECT_EQ(-1, FindLine(m_output, "failure"));

  // The management subsystems started in their order.
  const int gui = m_trace.Find("CMoxGui::OnZOLTInit");
  const int syslog = m_trace.Find("CSYSLogMgr::OnZOLTInit");
  const int sysdb = m_trace.Find("CSYSDBProcess::OnZOLTInit");
  const int config = m_trace.Find("CConfigurationProcess::OnZOLTInit");
  const int oam = m_trace.Find("COAMServer::OnZOLTInit");
  ASSERT_GE(gui, 0);
  EXPECT_LT(gui, syslog);
  EXPECT_LT(syslog, sysdb);
  EXPECT_LT(sysdb, config);
  EXPECT_LT(config, oam);
  CZOLM* zolm = ZOLMInstance();
  EXPECT_TRUE(zolm->GetNetconfClient().IsConfigured());
  EXPECT_TRUE(zolm->GetNetconfServer().IsConfigured());
  EXPECT_EQ("127.0.0.1", zolm->GetNetconfClient().GetServerIp());
  EXPECT_EQ("8802", zolm->GetOAMServer().GetTelnetPort());

  // Crypto, store and control port.
  ASSERT_NE(nullptr, zolm->GetCrypto());
  EXPECT_TRUE(zolm->GetDB().IsOpen());
  EXPECT_TRUE(CYMFile::IsFile(m_root.path() + "/system/database/zolm/zolmservice.persis"));
  EXPECT_TRUE(zolm->GetController().IsListening());
  EXPECT_TRUE(IsControlPortBound());

  // The deployment made the configured node and the service attached
  // itself to its own shared-memory IPC server there.
  CZOLMService* node = zolm->GetService(utils::CZOLMNodeAddress(2, 3, 4));
  ASSERT_NE(nullptr, node);
  ASSERT_NE(nullptr, node->GetNodeZone());
  EXPECT_EQ(node->GetNodeZone(), zolm->GetZOLMImp().GetNodeZone());
  EXPECT_EQ("0_1", zolm->GetZOLMImp().GetAppServerAddr().ToString());
  ASSERT_NE(nullptr, zolm->GetZOLMImp().GetManager());
  EXPECT_NE(nullptr, zolm->GetZOLMImp().GetEndpoint());
  EXPECT_EQ(-1, m_trace.Find("CZOLMImp::StarMySelf"));
  EXPECT_EQ(nullptr, zolm->GetServiceZOLMProcess());
  // The service's own process registers and runs: its record appears.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return zolm->GetProcessManager().GetLastProcess(getpid()) != nullptr; }));

  // An application server that the zone does not have cannot be attached
  // to: reported, not answered with success.
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_ERROR_FAILURE, zolm->GetZOLMImp().StarMySelf(utils::CZOLMNodeAddress(2, 3, 4), qmemipc::CYMShmIPCAddr(9, 9)));
  const std::string attach = zolm_test::GetCapturedStdout();
  EXPECT_GE(m_trace.Find("CZOLMImp::StarMySelf, the service cannot attach to itself on 9_9"), 0);
  EXPECT_GE(FindLine(attach, "[ERR] zolmservice: no application server 9_9 to attach to"), 0) << attach;
}

TEST_F(StartupTest, MissingCertificateFailsBeforeAnySubsystem) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_ERROR_FAILURE, Start(WriteServiceConfig(m_root.path()), &m_sink));
  EXPECT_GE(m_trace.Find("CZOLMService::StartSystem  InitCrypto error"), 0);
  CZOLM* zolm = ZOLMInstance();
  EXPECT_FALSE(zolm->GetDB().IsOpen());
  EXPECT_FALSE(zolm->GetNetconfClient().IsConfigured());
  EXPECT_EQ(-1, m_trace.Find("CMoxGui::OnZOLTInit"));
  EXPECT_EQ(nullptr, zolm->GetDeploy());
  EXPECT_EQ(-1, FindLine(m_output, "deplo"));
  // The control port was opened before and stays open.
  EXPECT_TRUE(IsControlPortBound());
}

TEST_F(StartupTest, WithoutProcessSinkTheSelfAttachmentFails) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  ASSERT_EQ(CYM_ERROR_FAILURE, Start(WriteServiceConfig(m_root.path()), nullptr));
  EXPECT_GE(FindLine(m_output, "deplo deploy config failure"), 0) << m_output;
  EXPECT_GE(m_trace.Find("deploy zolm failure"), 0);
  EXPECT_TRUE(ZOLMInstance()->GetDB().IsOpen());
}

// With the default configuration (here: a file that sets the control port
// only) discovery is on: the configuration step starts it on the default
// group (joined on the loopback interface in tests) and succeeds.
TEST_F(StartupTest, DefaultConfigurationStartsWithDefaults) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  const std::string path = m_root.path() + "/conf/zolmservice.cfg";
  zolm_test::WriteFile(path, "[ZOLMService]\nControlPort = " + std::to_string(TestControlPort()) + "\n");
  CDiscoveryHandler::SetJoinInterfaceForTest("127.0.0.1");
  Start(path, &m_sink);
  EXPECT_GE(FindLine(m_output, "deplo deploy config success!!!!!!!!!!!!!!!!!!!!", true), 0) << m_output;
  EXPECT_GE(FindLine(m_output, "Start Cluster Features!", true), 0) << m_output;
  std::list<CZOLMService*> services;
  ZOLMInstance()->GetServiceList(services);
  ASSERT_EQ(1u, services.size());
  std::list<CDiscoveryHandler*> handlers;
  services.front()->GetNodeServiceObject().GetDiscoveryList(handlers);
  ASSERT_EQ(1u, handlers.size());
  EXPECT_EQ("239.2.2.4", handlers.front()->GetGroupAddressText());
  EXPECT_EQ(16016, handlers.front()->GetPort());
  EXPECT_TRUE(IsControlPortBound());
  EXPECT_TRUE(ZOLMInstance()->GetDB().IsOpen());
}

TEST_F(StartupTest, ControlDatagramsNeedTheConfiguredGuard) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  ASSERT_EQ(CYM_OK, Start(WriteServiceConfig(m_root.path(), "ControlGuard = 0x01020304\n"), &m_sink));
  CProcessManager& processes = ZOLMInstance()->GetProcessManager();

  // Ignored: the default guard where another one is configured, a name
  // without its terminator, a short datagram, another type. Then one name
  // twice and a last one; the datagrams of one sender arrive in order.
  std::string unterminated = ControlDatagram(1, 0x01020304, "cut");
  unterminated.pop_back();
  const std::string datagrams[] = {ControlDatagram(1, 0x5A4F4C4D, "wrongguard"),
                                   ControlDatagram(0, 0x5A4F4C4D),
                                   unterminated,
                                   ControlDatagram(1, 0x01020304, "short").substr(0, 11),
                                   ControlDatagram(7, 0x01020304, "othertype"),
                                   ControlDatagram(1, 0x01020304, "app1"),
                                   ControlDatagram(1, 0x01020304, "app1"),
                                   ControlDatagram(1, 0x01020304, "last")};
  int fd = ControlSocket();
  ASSERT_GE(fd, 0);
  for (const std::string& datagram : datagrams) ASSERT_TRUE(SendDatagram(fd, datagram));
  close(fd);
  std::list<CYMString> names;
  ASSERT_TRUE(zolm_test::PumpUntil([&] {
    names.clear();
    ControlNames(processes, names);
    return !names.empty() && names.back() == "last";
  }));
  EXPECT_EQ((std::list<CYMString>{"app1", "last"}), names);
  EXPECT_FALSE(ZOLMInstance()->GetController().IsShutdownStarted());
}

// Names beyond the cap are refused with a trace line.
TEST_F(StartupTest, ControlNamesAreCapped) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  ASSERT_EQ(CYM_OK, Start(WriteServiceConfig(m_root.path()), &m_sink));
  CProcessManager& processes = ZOLMInstance()->GetProcessManager();
  int fd = ControlSocket();
  ASSERT_GE(fd, 0);
  // One at a time, each waited for, so that none is lost on a loaded machine.
  auto count = [&] {
    std::list<CYMString> names;
    ControlNames(processes, names);
    return names.size();
  };
  for (int i = 0; i < 300; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(SendDatagram(fd, ControlDatagram(1, 0x5A4F4C4D, name)));
    ASSERT_TRUE(zolm_test::PumpUntil(
        [&] { return count() == static_cast<size_t>(i + 1) || m_trace.Find("refused " + name) >= 0; }));
  }
  close(fd);
  std::list<CYMString> names;
  ControlNames(processes, names);
  EXPECT_EQ(256u, names.size());
  EXPECT_GE(m_trace.Find("CController::OnReceive, 256 names registered already; refused n256"), 0);
}

// Each new sender address makes a transport; senders that are not kept
// (everything but a shutdown) must not stay behind in the listener's table.
TEST_F(StartupTest, DatagramsFromManySendersDoNotGrowMemory) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
  ASSERT_EQ(CYM_OK, Start(WriteServiceConfig(m_root.path()), &m_sink));
  CProcessManager& processes = ZOLMInstance()->GetProcessManager();
  // Each round: junk from `count` new sockets, then a marker name, sent
  // again until it arrives (a loaded machine may drop datagrams).
  auto send = [](const std::string& datagram) {
    int fd = ControlSocket();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendDatagram(fd, datagram));
    close(fd);
  };
  auto round = [&](int count, const std::string& marker) {
    for (int i = 0; i < count; ++i) {
      send("junk");
      if (i % 100 == 99) zolm_test::PumpUntil([] { return false; }, 5);
    }
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      send(ControlDatagram(1, 0x5A4F4C4D, marker));
      seen = zolm_test::PumpUntil([&] {
        std::list<CYMString> names;
        ControlNames(processes, names);
        return !names.empty() && names.back() == marker;
      }, 200);
    }
    ASSERT_TRUE(seen);
  };
  round(200, "warm");  // first-use allocations
  const size_t before = mallinfo2().uordblks;
  round(2000, "done");
  // A transport left behind per sender costs several hundred bytes. Those of
  // the last senders may still be on their way out when the marker arrives
  // (their removal is posted), so the heap is given the time to settle.
  size_t after = mallinfo2().uordblks;
  zolm_test::PumpUntil([&] { return (after = mallinfo2().uordblks) < before + 2000 * 100; }, 10000);
  EXPECT_LT(after, before + 2000 * 100) << "grew by " << (after - before);
}

}  // namespace
