// The client library against the real service program: the service runs on
// a temporary root with a free control port; this process attaches over
// shared-memory IPC, or over TCP with CHAP, registers, and registers again
// after the service was killed and started anew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ZOLMClientInterface.h"
#include "manager_link.h"
#include "service_child.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ZOLMUserManager.h"

using namespace manager_link;
using namespace zolm::zolmclient;
using client_test::CServiceChild;
using zolm_test::PumpUntil;

namespace {

// The client initialises once per process, in the root of the case that
// runs first: each case runs in a process of its own.
class ServiceAttachTest : public ::testing::Test {
 protected:
  // googletest runs this before the body, so the guard is needed in both places: returning from
  // here does not skip the body. The configuration files are written before the initialiser and
  // before any service start. A fatal failure here keeps the body from running.
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_TRUE(zolm_service_test::WriteNodeCertificate(m_root.path()));
    m_port = zolm_test::PickLoopbackPort();
    m_udpPort = zolm_test::PickLoopbackPort(true);
    // The numbers 1, 2 and 3 recur in the zone text below and in m_node, and a case expects
    // cluster 2; change them together.
    zolm_service_test::WriteServiceConfig(m_root.path(), "DataCenterId = 1\nClusterId = 2\nNodeId = 3\n");
    zolm_test::WriteFile(m_root.path() + "/conf/appserver.json",
                         "{\"appservers\": [{\"type\": \"tcp\", \"zone\": \"1.2.3.0\", \"serverip\": \"127.0.0.1\", "
                         "\"port\": " + std::to_string(m_port) + "}, {\"type\": \"udp\", \"zone\": \"1.2.3.0\", "
                         "\"serverip\": \"127.0.0.1\", \"port\": " + std::to_string(m_udpPort) + "}]}");
    zolm_test::WriteFile(m_root.path() + "/moxlang/" + std::string(GetProcessName()) + ".mlang",
                         "<moxlang scope=\"application\"/>");
    ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
    m_node = CZOLMNodeAddress(1, 2, 3);
  }
  void StartService() {
    // Without this check, a port held by another process would satisfy the wait below at once,
    // before the new service was up.
    ASSERT_FALSE(zolm_service_test::IsControlPortBound()) << "another process holds the test's control port";
    // On a restart the old child object is destroyed here; its process is already reaped and its
    // pid is -1, so its Kill does nothing.
    m_service.reset(new CServiceChild(m_root.path()));
    ASSERT_TRUE(zolm_test::WaitUntil([] { return zolm_service_test::IsControlPortBound(); }, 20000)) << Output();
  }
  void KillService() {
    m_service->Kill();
    // StartService insists on an unbound control port, so a restart has to wait until the port is
    // released.
    ASSERT_TRUE(zolm_test::WaitUntil([] { return !zolm_service_test::IsControlPortBound(); }, 5000));
  }
  // The child opens this file for appending, so after a restart it holds the output of both runs.
  std::string Output() { return zolm_test::ReadFile(m_root.path() + "/logs/service.out"); }

  zolm_test::TempRoot m_root;
  unsigned short m_port = 0;
  unsigned short m_udpPort = 0;
  CZOLMNodeAddress m_node;
  CRecordingSink m_sink;
  // Declared after m_root and therefore destroyed before it: the service is killed while its root
  // still exists.
  std::unique_ptr<CServiceChild> m_service;
};

TEST_F(ServiceAttachTest, SharedMemoryIpcClientRegistersAndAgainAfterTheServiceRestarts) {
  if (zolm_test::RerunInFreshProcess()) return;
  StartService();
  ASSERT_EQ(CYM_OK, ZOLMProcessConnect(&m_sink, m_node, 77, qmemipc::CYMShmIPCAddr(0, 1)));
  // CYM_OK from the connect call does not mean registered. Events must be pumped until the sink
  // counts its first run, for at most 20 seconds.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }, 20000)) << Output();
  ASSERT_NE(nullptr, m_sink.m_process);
  EXPECT_EQ(77, m_sink.m_process->GetLocalJno());
  EXPECT_EQ(2u, m_sink.m_process->GetClusterId());

  KillService();
  // The condition is never true, so this pumps for the whole second and gives the client time to
  // notice the loss before a service is back.
  PumpUntil([] { return false; }, 1000);
  StartService();
  // The run count is cumulative, so 2 means one further registration. The case makes no second
  // connect call; the client has to come back by itself.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 20000)) << Output();
}

TEST_F(ServiceAttachTest, TcpClientAuthenticatesWithChapAndAgainAfterTheServiceRestarts) {
  if (zolm_test::RerunInFreshProcess()) return;
  {
    // The account the service checks the CHAP response against.
    zolm::zolmservice::CZOLMUserManager users(nullptr);
    // The account must be stored before the service starts, since the service is a separate
    // process and cannot see this manager's memory.
    ASSERT_EQ(CYM_OK, users.AddUser("app", "s3cret"));
  }
  StartService();
  CYMInetAddr service("127.0.0.1", m_port);
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectToZOLMService(&m_sink, m_node, 78, service, "app", "s3cret",
                                               zolm::utils::ZOLM_APPSERVER_TCP));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }, 20000)) << Output();
  EXPECT_EQ(78, m_sink.m_process->GetLocalJno());

  KillService();
  PumpUntil([] { return false; }, 1000);
  StartService();
  // The credentials were handed over once, at the first connect, so the client must still have
  // them to authenticate again.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 20000)) << Output();
}

TEST_F(ServiceAttachTest, UdpClientAuthenticatesWithChapAndRegisters) {
  if (zolm_test::RerunInFreshProcess()) return;
  {
    zolm::zolmservice::CZOLMUserManager users(nullptr);
    ASSERT_EQ(CYM_OK, users.AddUser("app", "s3cret"));
  }
  StartService();
  // This is the port of the udp entry in appserver.json; the TCP cases use m_port.
  CYMInetAddr service("127.0.0.1", m_udpPort);
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectToZOLMService(&m_sink, m_node, 80, service, "app", "s3cret",
                                               zolm::utils::ZOLM_APPSERVER_UDP));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }, 20000)) << Output();
  EXPECT_EQ(80, m_sink.m_process->GetLocalJno());
}

TEST_F(ServiceAttachTest, TcpClientWithAWrongSecretStaysUnregistered) {
  if (zolm_test::RerunInFreshProcess()) return;
  {
    zolm::zolmservice::CZOLMUserManager users(nullptr);
    ASSERT_EQ(CYM_OK, users.AddUser("app", "s3cret"));
  }
  StartService();
  CYMInetAddr service("127.0.0.1", m_port);
  // The connect call still succeeds with a wrong secret, because the credentials are present and
  // the service judges them later.
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectToZOLMService(&m_sink, m_node, 79, service, "app", "wrong",
                                               zolm::utils::ZOLM_APPSERVER_TCP));
  // A refusal is checked by absence: events are pumped for three full seconds, and the sink must
  // not have counted a single run by then.
  PumpUntil([] { return false; }, 3000);
  EXPECT_EQ(0, m_sink.m_runs);
}

}  // namespace
