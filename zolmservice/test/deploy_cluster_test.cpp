// The deployment steps of cluster servers and channels, nodes, links,
// acceptors and connectors, the script engine and the users, each on a
// fresh root with the per-node service 1.2.3 (zone "1.2.3.0").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>

#include "qmemipc/qmemipc.h"
#include "service_fixture.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/deploy/ZOLMDeploy.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "markvm/IMarkVmManager.h"
#include "zolmservice/management/MoxLang.h"
#include "ZOLMUtils.h"
#include "zolmservice/management/ZOLMUserManager.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMTransportManager.h"
#include "zolmservice/net/ZOLMTransportBase.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;
using utils::CZOLMNodeAddress;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty one matches at every position and the loop
// would never end.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The state of a test lives in the service, not in the steps: Run builds a new step for each file,
// while managers, links and users made by one Run are still there for the next, so the counts in a
// test depend on the order of its runs. A new TEST_F must begin with the RerunInFreshProcess()
// check, since SetUp leaves the three pointers null when that returns true.
class DeployStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // A fatal assertion in a called function leaves only that function; the wrapper ends SetUp as
    // well, so that nothing below runs on a service that did not start.
    ASSERT_NO_FATAL_FAILURE(StartServiceThreads(m_root.path()));
    m_zolm = ZOLMInstance();
    m_zolm->GetServiceConfig().ReadConfigFile(
        WriteServiceConfig(m_root.path(), "DataCenterId = 1\nClusterId = 2\nNodeId = 3\n"));
    m_service = m_zolm->CreateAndGetService(CZOLMNodeAddress(1, 2, 3));
    ASSERT_NE(nullptr, m_service);
    m_zone = m_service->GetNodeZone();
    ASSERT_EQ(CYM_OK, m_zolm->GetUserManager().ReOpen());
  }
  // Runs after a failed SetUp too, hence the null checks. The members are still alive here, so the
  // listeners go before the root and the ports do. Acceptors and connectors are not covered: a
  // test that makes them clears them itself.
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    if (m_zone) m_zone->CleanUpClusterManager();
    // An engine left to the end of the process would be cleaned up after
    // the script libraries and this thread's state have gone.
    if (m_zolm) m_zolm->GetMoxLang().OnZOLTUnInit();
  }
  // Writes conf/`file` with PORT, PORT2 and PEER replaced and runs `Step`.
  template <class Step>
  int Run(const std::string& file, std::string text) {
    // PORT2 has to go first because PORT is its prefix: with port 5000, replacing PORT first would
    // turn "PORT2" into "50002", and the second port would never be filled in.
    Replace(text, "PORT2", std::to_string(m_port2.Port()));
    Replace(text, "PORT", std::to_string(m_port.Port()));
    zolm_test::WriteFile(m_root.path() + "/conf/" + file, text);
    // The step is built only once its file is in place. `text` is a copy, so the caller's string
    // keeps its placeholders and can be used again.
    Step step(m_zolm);
    // Only Deploy() runs under the capture, so m_output holds what the latest step printed and
    // nothing from the set-up. The next Run overwrites it.
    zolm_test::CaptureStdout();
    const int rv = step.Deploy();
    m_output = zolm_test::GetCapturedStdout();
    return rv;
  }
  size_t Managers() {
    std::list<CZOLMClusterManager*> managers;
    m_zone->GetClusterManagerList(managers);
    return managers.size();
  }
  // Null when no manager has that address, as for an entry the step did not reach. Callers that
  // use the result without a check rely on an earlier step having made the manager.
  CZOLMClusterManager* Manager(uint16_t port) {
    return m_zone->GetClusterManager(CYMInetAddr("127.0.0.1", port));
  }
  // A listening manager on PORT, for the channel cases.
  void Listen() {
    // Goes through the real server step rather than building a manager by hand, so the channel
    // cases find it by the same address a deployed file would give.
    ASSERT_EQ(CYM_OK, Run<CZOLMDeployClusterServer>("cluster_server.json",
                                                    R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0"}]})"));
  }

  // Declared first and therefore destroyed last, after the ports and the captured output.
  zolm_test::TempRoot m_root;
  CZOLM* m_zolm = nullptr;
  // Plain pointers that the fixture does not delete. They stay null until SetUp has got that far,
  // which TearDown relies on.
  CZOLMService* m_service = nullptr;
  CZOLMNodeZone* m_zone = nullptr;
  // What PORT and PORT2 become. The first is the usual listener; the second serves as another
  // listener, as a local address without one, or as a peer that nobody listens on.
  zolm_test::LoopbackPort m_port, m_port2;
  std::string m_output;
};

// `text` goes through Run, so it may hold the port placeholders; `name` is printed when a check
// fails. The text is a bare pointer and fits literals only: a case put together at run time needs
// a std::string, as in the channel test.
struct FileCase {
  const char* name;
  const char* text;
  int result;
};

TEST_F(DeployStepTest, ClusterServerFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  const FileCase cases[] = {
      {"empty list", R"({"servers": []})", CYM_OK},
      {"no list", R"({"peers": []})", CYM_ERROR_FAILURE},
      {"an object", R"({"servers": {}})", CYM_ERROR_FAILURE},
      {"not JSON", R"({"servers": [)", CYM_ERROR_FAILURE},
      {"three parts", R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3"}]})", CYM_ERROR_FAILURE},
      {"five parts", R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.4.5"}]})", CYM_ERROR_FAILURE},
      {"letters: node 0.0.0, no service", R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "a.b.c.d"}]})",
       CYM_ERROR_FAILURE},
      {"type a number", R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "type": 1}]})",
       CYM_ERROR_FAILURE},
      {"an element not an object", R"({"servers": [5]})", CYM_ERROR_FAILURE},
  };
  // No case may leave a manager behind, not even one that fails halfway. That also keeps the cases
  // independent, as they share one zone.
  for (const FileCase& c : cases) {
    EXPECT_EQ(c.result, Run<CZOLMDeployClusterServer>("cluster_server.json", c.text)) << c.name;
    EXPECT_EQ("", m_output) << c.name;
    EXPECT_EQ(0u, Managers()) << c.name;
  }

  // Port 0 fails and leaves a manager that does not listen; the next entry
  // is not applied.
  EXPECT_EQ(CYM_ERROR_FAILURE,
            Run<CZOLMDeployClusterServer>("cluster_server.json",
                                          R"({"servers": [{"listen": "127.0.0.1:0", "zone": "1.2.3.0"},
                                                          {"listen": "127.0.0.1:PORT", "zone": "1.2.3.0"}]})"));
  ASSERT_EQ(1u, Managers());
  // The manager is filed under the address as written, port 0, so it can be looked up although it
  // never got a real port.
  EXPECT_FALSE(m_zone->GetClusterManager(CYMInetAddr("127.0.0.1:0"))->IsListenStart());
  EXPECT_EQ(nullptr, Manager(m_port.Port()));

  // Two entries of one address leave one manager with the second's
  // settings; "ssltcp" is warned about and runs on TCP.
  TraceCapture trace;
  // The third entry carries "listen" twice, null and then PORT2. The later one counts, which the
  // listening manager on PORT2 shows below.
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployClusterServer>(
                        "cluster_server.json",
                        R"({"servers": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "hostname": "a", "type": "ppp"},
                                        {"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "hostname": "b", "type": "ssltcp",
                                         "authtype": "chap"}, {"listen": null, "zone": "1.2.3.0", "listen": "127.0.0.1:PORT2"}]})"));
  // One is the port 0 manager left by the run before, one is PORT, shared by two entries, and one
  // is PORT2.
  EXPECT_EQ(3u, Managers());
  CZOLMClusterManager* manager = Manager(m_port.Port());
  ASSERT_NE(nullptr, manager);
  EXPECT_TRUE(manager->IsListenStart());
  EXPECT_EQ("b", manager->GetHostName());
  // The manager keeps the type as the file spelled it, even though the transport in use is TCP.
  EXPECT_EQ("ssltcp", manager->GetServerType());
  EXPECT_EQ("chap", manager->GetAuthType());
  EXPECT_GE(trace.Find("127.0.0.1:" + std::to_string(m_port.Port()) + " names \"ssltcp\""), 0);
  EXPECT_TRUE(Manager(m_port2.Port())->IsListenStart());
  // The own node takes the listen address.
  CZOLMNodeItem* own = m_service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, own);
  // Each entry applied sets the address anew, so the last one, PORT2, is what remains, not the
  // first listener's.
  EXPECT_EQ(CYMInetAddr("127.0.0.1", m_port2.Port()), own->GetNode().GetIpAddr());
}

TEST_F(DeployStepTest, ClusterChannelFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  Listen();
  // The common tail of an entry, without braces: a case puts its peer address in front and closes
  // the object behind. The PORT in it is filled in by Run, after the pieces are joined.
  const std::string channel =
      R"("local_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.3.0", "peer_zone": "1.2.4.0", "auth_type": "chap")";
  const struct {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"empty list", R"({"peers": []})", CYM_OK},
      {"an object", R"({"peers": {}})", CYM_ERROR_FAILURE},
      {"no listener at the local address",
       R"({"peers": [{"peer_inetaddr": "127.0.0.9:7000", "local_inetaddr": "127.0.0.1:PORT2", "local_zone": "1.2.3.0", "peer_zone": "1.2.4.0"}]})",
       CYM_ERROR_FAILURE},
      {"peer is the listen address", R"({"peers": [{"peer_inetaddr": "127.0.0.1:PORT", )" + channel + "}]}",
       CYM_ERROR_FAILURE},
      {"unknown local zone",
       R"({"peers": [{"peer_inetaddr": "127.0.0.9:7000", "local_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.9.0", "peer_zone": "1.2.4.0"}]})",
       CYM_ERROR_FAILURE},
      {"bad peer zone",
       R"({"peers": [{"peer_inetaddr": "127.0.0.9:7000", "local_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.3.0", "peer_zone": "1.2"}]})",
       CYM_ERROR_FAILURE},
      {"type a number", R"({"peers": [{"peer_inetaddr": "127.0.0.9:7000", "type": 1, )" + channel + "}]}",
       CYM_ERROR_FAILURE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, Run<CZOLMDeployClusterChannel>("cluster_channel.json", c.text)) << c.name;
    // Counted after each case, so an entry refused late, for its peer zone or its type, must not
    // have left a channel on the listener.
    EXPECT_EQ(0u, Manager(m_port.Port())->GetClusterChannelSize()) << c.name;
  }

  // Two entries to one peer IP: one channel, with the first entry's port
  // and credentials. A file with a password that others may read is
  // warned about; the step still runs.
  TraceCapture trace;
  const std::string file = m_root.path() + "/conf/cluster_channel.json";
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployClusterChannel>(
                        "cluster_channel.json",
                        R"({"peers": [{"peer_inetaddr": "127.0.0.9:7000", "peer_username": "first", "peer_password": "p1", )" +
                            channel + R"(}, {"peer_inetaddr": "127.0.0.9:7001", "peer_username": "second", )" + channel +
                            "}]}"));
  // Run writes the file and deploys it in one go, so the mode can only be changed between two
  // runs. Setting it outright makes the file readable by others whatever the umask is. The text
  // read back already has its port number, so the second Run replaces nothing.
  chmod(file.c_str(), 0644);
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployClusterChannel>("cluster_channel.json", zolm_test::StdoutCapture::ReadFile(file)));
  EXPECT_GE(trace.Find("the deployment file " + file + " holds a password"), 0);
  // Two runs of two entries each, four in all, still make one channel.
  ASSERT_EQ(1u, Manager(m_port.Port())->GetClusterChannelSize());
  // Port 1 is in neither entry: the lookup goes by the IP alone, which is also why the entries for
  // ports 7000 and 7001 fall together.
  auto* peer = static_cast<CZOLMPeerChannel*>(Manager(m_port.Port())->FindPeerChannel(CYMInetAddr("127.0.0.9:1")));
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(CYMInetAddr("127.0.0.9:7000"), peer->GetPeerAddress());
  EXPECT_EQ("first", peer->GetPeerName());
  EXPECT_EQ(CZOLMNodeAddress(1, 2, 4), peer->GetPeerInfo());
  // The password appears in no trace line.
  for (const std::string& line : trace.Lines()) EXPECT_EQ(std::string::npos, line.find("p1")) << line;
}

TEST_F(DeployStepTest, NodeAndLinkFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMNodeDB* db = m_service->GetNodeDB();
  // Taken before any file is applied, so the later check compares against whatever the service
  // registers for itself.
  const size_t own = db->GetNodesSize();
  TraceCapture trace;
  unlink((m_root.path() + "/conf/nodes.json").c_str());
  // Built directly, as Run would write the file again. Deploy() reports success without a file so
  // that the deployment can go on, while NodeLoadConfig() tells of the failure.
  CZOLMDeployNode missing(m_zolm);
  EXPECT_EQ(CYM_OK, missing.Deploy());
  EXPECT_EQ(CYM_ERROR_FAILURE, missing.NodeLoadConfig());
  EXPECT_GE(trace.Find("the deployment file cannot be read: " + m_root.path() + "/conf/nodes.json"), 0);

  // A three-part zone is skipped; a number ends the step at its entry with
  // a line naming the file and the entry; the deployment goes on.
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployNode>("nodes.json", R"({"nodes": [
      {"zone": "1.2", "cluster-server": "127.0.0.5:1"},
      {"zone": "1.2.3.0", "cluster-server": "127.0.0.5:2", "data-server": "127.0.0.5:3"},
      {"zone": "1.2.3.0", "cluster-server": 5},
      {"zone": "1.2.3.0", "cluster-server": "127.0.0.5:9"}]})"));
  // Entries count from 0, so entry 2 is the third one, whose "cluster-server" is the number 5.
  EXPECT_GE(trace.Find("nodes.json: entry 2 has a member of the wrong type"), 0);
  // The own node was known: it keeps its addresses.
  EXPECT_EQ(own, db->GetNodesSize());
  EXPECT_NE(CYMInetAddr("127.0.0.5:2"), db->GetNodeItem(CZOLMNodeAddress(1, 2, 3))->GetNode().GetIpAddr());

  const FileCase links[] = {
      {"empty list", R"({"links": []})", CYM_OK},
      {"cost as text", R"({"links": [{"from": "1.2.3.0", "to": "1.2.4.0", "cost": "5"}]})", CYM_ERROR_FAILURE},
      {"cost as fraction", R"({"links": [{"from": "1.2.3.0", "to": "1.2.4.0", "cost": 1.5}]})", CYM_ERROR_FAILURE},
      {"not an array", R"({"links": {}})", CYM_ERROR_FAILURE},
      {"bad from, no cost", R"({"links": [{"from": "x", "to": "1.2.5.0"}]})", CYM_OK},
      {"to this node", R"({"links": [{"from": "1.2.4.0", "to": "1.2.3.0", "cost": 7}]})", CYM_OK},
  };
  for (const FileCase& c : links) {
    EXPECT_EQ(c.result, Run<CZOLMDeployLink>("links.json", c.text)) << c.name;
  }
  // Only the link with an end at this node entered its table.
  EXPECT_EQ(1u, m_service->GetLinkManager()->GetMapSize());
  utils::CZOLMNode from, to;
  from.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 4));
  to.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
  // Starts at 0 so that the 7 can only come from the lookup, which takes the ends in the order the
  // file gave them.
  uint32_t cost = 0;
  EXPECT_EQ(CYM_OK, m_service->GetLinkManager()->FindLinkCost(from, to, cost));
  EXPECT_EQ(7u, cost);
}

TEST_F(DeployStepTest, AcceptorAndConnectorFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  const FileCase acceptors[] = {
      {"empty list", R"({"acceptor": []})", CYM_OK},
      {"an object", R"({"acceptor": {}})", CYM_ERROR_FAILURE},
      {"sctp", R"({"acceptor": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "type": "sctp"}]})",
       CYM_ERROR_FAILURE},
      {"unknown zone", R"({"acceptor": [{"listen": "127.0.0.1:PORT", "zone": "1.2.9.0", "type": "tcp"}]})",
       CYM_ERROR_FAILURE},
  };
  const FileCase connectors[] = {
      {"empty list", R"({"connector": []})", CYM_OK},
      {"empty type", R"({"connector": [{"peer_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.3.0"}]})",
       CYM_ERROR_FAILURE},
      {"bindlocal as text",
       R"({"connector": [{"peer_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.3.0", "type": "tcp", "bindlocal": "yes"}]})",
       CYM_ERROR_FAILURE},
  };
  for (const FileCase& c : acceptors) {
    EXPECT_EQ(c.result, Run<CZOLMDeployAcceptor>("zolm_acceptor.json", c.text)) << c.name;
    EXPECT_EQ("", m_output) << c.name;
  }
  for (const FileCase& c : connectors) {
    EXPECT_EQ(c.result, Run<CZOLMDeployConnector>("zolm_connector.json", c.text)) << c.name;
    EXPECT_EQ("", m_output) << c.name;
  }
  CZOLMAcceptorManager* acceptorManager = m_zone->GetAcceptorManager();
  CZOLMConnectorManager* connectorManager = m_zone->GetConnectorManager();
  ASSERT_NE(nullptr, acceptorManager);
  ASSERT_NE(nullptr, connectorManager);
  EXPECT_EQ(0u, acceptorManager->GetSize());
  EXPECT_EQ(0u, connectorManager->GetSize());

  // A TCP acceptor listens and gives the own node its address; one whose
  // address cannot be listened on fails the step and stays in the manager.
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployAcceptor>(
                        "zolm_acceptor.json",
                        R"({"acceptor": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "type": "tcp", "authtype": "chap", "hostname": "n3"}]})"));
  CZOLMAcceptor* acceptor = acceptorManager->GetAcceptor(CYMInetAddr("127.0.0.1", m_port.Port()));
  ASSERT_NE(nullptr, acceptor);
  EXPECT_TRUE(acceptor->GetResult());
  EXPECT_EQ("n3", acceptor->GetHostName());
  EXPECT_EQ(ZOLM_AUTH_CHAP, acceptor->GetAuthType());
  EXPECT_EQ(CYMInetAddr("127.0.0.1", m_port.Port()), m_zone->GetLocalNodeItem()->GetNode().GetIpAddr());
  // The address is from a block reserved for documentation, so no interface of this machine has it
  // and listening fails.
  EXPECT_EQ(CYM_ERROR_FAILURE,
            Run<CZOLMDeployAcceptor>("zolm_acceptor.json",
                                     R"({"acceptor": [{"listen": "192.0.2.1:PORT2", "zone": "1.2.3.0", "type": "udp"}]})"));
  // The listening TCP acceptor and the UDP one that failed.
  EXPECT_EQ(2u, acceptorManager->GetSize());

  // Connecting is asynchronous: a peer nobody listens on still succeeds.
  // The password reaches no trace line.
  TraceCapture trace;
  EXPECT_EQ(CYM_OK,
            Run<CZOLMDeployConnector>("zolm_connector.json",
                                      R"({"connector": [{"peer_inetaddr": "127.0.0.1:PORT2", "local_zone": "1.2.3.0",
                                                         "type": "tcp", "peer_username": "n3", "peer_password": "hush", "auth_type": "chap"}]})"));
  EXPECT_EQ(1u, connectorManager->GetSize());
  // The file does not ask to bind a local address, so the connector is found under an empty local
  // address together with its peer.
  CZOLMConnector* connector = connectorManager->GetConnector(CYMInetAddr(), CYMInetAddr("127.0.0.1", m_port2.Port()));
  ASSERT_NE(nullptr, connector);
  EXPECT_EQ(ZOLM_AUTH_CHAP, connector->GetAuthType());
  for (const std::string& line : trace.Lines()) EXPECT_EQ(std::string::npos, line.find("hush")) << line;
  // Done by hand since TearDown cleans up the cluster managers only.
  acceptorManager->ClearAll();
  connectorManager->ClearAll();
}

// A connector naming a user account has its password on its first try
// although the users step that fills the store runs after the connector
// step: the password is read when the session comes up.
TEST_F(DeployStepTest, AConnectorWithAnAccountHasItsPasswordOnItsFirstTry) {
  if (zolm_test::RerunInFreshProcess()) return;
  TraceCapture trace;
  ASSERT_EQ(CYM_OK, Run<CZOLMDeployAcceptor>(
                        "zolm_acceptor.json",
                        R"({"acceptor": [{"listen": "127.0.0.1:PORT", "zone": "1.2.3.0", "type": "tcp", "authtype": "chap", "hostname": "n3"}]})"));
  ASSERT_EQ(CYM_OK, Run<CZOLMDeployConnector>(
                        "zolm_connector.json",
                        R"({"connector": [{"peer_inetaddr": "127.0.0.1:PORT", "local_zone": "1.2.3.0",
                                           "type": "tcp", "peer_account": "cluster", "auth_type": "chap"}]})"));
  const std::string file = m_root.path() + "/conf/users.json";
  zolm_test::WriteFile(file, R"({"users": [{"username": "cluster", "password": "s3cret"}]})");
  // The mode is set before Run deploys the file, so the users step finds a password file that
  // others cannot read.
  chmod(file.c_str(), 0600);
  ASSERT_EQ(CYM_OK, Run<CZOLMDeployUsers>("users.json", zolm_test::StdoutCapture::ReadFile(file)));
  // The connector reaches this node's own acceptor: the two ends run the
  // authentication, and each refuses the other's challenge as one of its
  // own node (a reflection), then the connector tries again.
  const auto accepted = [&] {
    for (const std::string& line : trace.Lines()) {
      if (line.find("the peer sent a challenge of this process, refused") != std::string::npos) return true;
    }
    return false;
  };
  // The steps only start the connection, so the events have to be pumped until the refusal shows
  // up in the trace. The lambda behind it runs only on failure and prints the whole trace.
  EXPECT_TRUE(zolm_test::PumpUntil(accepted, 20000)) << [&] {
    std::string all;
    for (const std::string& line : trace.Lines()) all += line + "\n";
    return all;
  }();
  // The missing "not in the user store" line means something only because the wait above has shown
  // that the authentication ran.
  for (const std::string& line : trace.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("is not in the user store")) << line;
    EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
  }
  m_zone->GetConnectorManager()->ClearAll();
  m_zone->GetAcceptorManager()->ClearAll();
}

TEST_F(DeployStepTest, UsersFile) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMUserManager& users = m_zolm->GetUserManager();
  TraceCapture trace;
  const std::string file = m_root.path() + "/conf/users.json";
  // Both entries name the same user: the second overwrites the first, so "two" is the password
  // that SignIn gives back.
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployUsers>("users.json", R"({"users": [{"username": "a", "password": "one"},
                                                                       {"username": "a", "password": "two"}]})"));
  chmod(file.c_str(), 0600);
  EXPECT_EQ(CYM_OK, Run<CZOLMDeployUsers>("users.json", zolm_test::StdoutCapture::ReadFile(file)));
  CYMString secret;
  ASSERT_EQ(CYM_OK, users.SignIn("a", secret));
  EXPECT_EQ("two", secret);
  // Written as the test wrote it (0644 under the usual umask): warned once,
  // then not after the chmod.
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (const std::string& line : trace.Lines()) n += line.find(file + " holds a password") != std::string::npos;
    return n;
  }());
  const FileCase cases[] = {
      {"password a number", R"({"users": [{"username": "b", "password": "x"}, {"username": "c", "password": 5}]})",
       CYM_ERROR_FAILURE},
      {"not an array", R"({"users": {}})", CYM_ERROR_FAILURE},
      {"empty list", R"({"users": []})", CYM_OK},
  };
  for (const FileCase& c : cases) EXPECT_EQ(c.result, Run<CZOLMDeployUsers>("users.json", c.text)) << c.name;
  // The entry before the failing one stays.
  EXPECT_EQ(CYM_OK, users.SignIn("b", secret));
  EXPECT_NE(CYM_OK, users.SignIn("c", secret));
  for (const std::string& line : trace.Lines()) EXPECT_EQ(std::string::npos, line.find("two")) << line;
}

// PagePath needs no service, so this runs without the fixture. A relative page goes under the
// root's moxlang folder, an absolute one stays as it is, and an empty one gives the folder itself.
TEST(DeployMoxLangTest, PagePaths) {
  const struct {
    const char* page;
    const char* path;
  } cases[] = {{"main.mlang", "/r/moxlang/main.mlang"}, {"/abs/p.mlang", "/abs/p.mlang"}, {"", "/r/moxlang/"}};
  for (const auto& c : cases) EXPECT_EQ(c.path, CZOLMDeployMoxLang::PagePath("/r", c.page)) << c.page;
}

TEST_F(DeployStepTest, MoxLangStartsTheServicesEngineOnItsPage) {
  if (zolm_test::RerunInFreshProcess()) return;
  for (const char* folder : {"/moxlang", "/lib", "/mldylibs", "/xmlpylib"}) {
    // Mkdir may fail because the folder is already there, which is fine; only a folder missing
    // afterwards stops the test.
    ASSERT_TRUE(CYMFile::Mkdir(m_root.path() + folder) == CYM_OK || CYMFile::IsDir(m_root.path() + folder));
  }
  zolm_test::WriteFile(m_root.path() + "/moxlang/service.mlang", "<moxlang></moxlang>\n");
  // A page that does not exist fails the step and leaves no engine.
  {
    // The untouched text is kept and both pages are appended to it, so the second write replaces
    // the [MoxLang] section instead of adding another.
    std::string config = zolm_test::StdoutCapture::ReadFile(m_root.path() + "/conf/zolmservice.cfg");
    zolm_test::WriteFile(m_root.path() + "/conf/zolmservice.cfg", config + "\n[MoxLang]\nDefaultPage = none.mlang\n");
    CZOLMDeployMoxLang step(m_zolm);
    EXPECT_EQ(CYM_ERROR_FAILURE, step.Deploy());
    EXPECT_EQ(nullptr, m_zolm->GetMoxLang().GetMarkVm());
    zolm_test::WriteFile(m_root.path() + "/conf/zolmservice.cfg", config + "\n[MoxLang]\nDefaultPage = service.mlang\n");
  }
  // A new step, built after the page name was corrected; the failed one has gone with its block.
  CZOLMDeployMoxLang step(m_zolm);
  EXPECT_EQ("moxlang", step.Name());
  ASSERT_EQ(CYM_OK, step.Deploy());
  EXPECT_NE(nullptr, m_zolm->GetMoxLang().GetMarkVm());
  std::list<CYMString> paths;
  markvm::IMarkVmManager::Instance()->GetAllIncludePath(paths);
  // Compared as a whole string, so the closing slash matters.
  EXPECT_NE(std::find(paths.begin(), paths.end(), CYMString(utils::GetZOLMRoot() + "/xmlpylib/")), paths.end());
  // The service's close lets the engine go at once (its thread stops while
  // the script libraries are still up).
  m_zolm->GetMoxLang().OnZOLTUnInit();
  // TearDown makes the same call again with no engine left, so it has to stand being repeated.
  EXPECT_EQ(nullptr, m_zolm->GetMoxLang().GetMarkVm());
}

}  // namespace
