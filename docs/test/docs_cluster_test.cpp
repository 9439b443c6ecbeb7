// The recipe of the cluster guide, followed as a user would on one host:
// two roots laid out by the installation script, every port the guide's
// table names moved (to free ones here, so that two runs at once do not
// meet), the zones, the channel account, the cluster servers and channels;
// both services started. Both sample processes attach, and the commands
// the guide names show that the nodes see each other.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void SetKey(std::string& config, const std::string& line, const std::string& to) {
  const size_t at = config.find("\n" + line);
  ASSERT_NE(std::string::npos, at) << line;
  config.replace(at + 1, line.size(), to);
}

// A telnet session of a node's command line; each line sent marks where
// the next wait looks from.
class Telnet : public zolm_test::TelnetSession {
 public:
  Telnet() : TelnetSession(false) {}
  bool Connect(uint16_t port) { return TelnetSession::Connect(port, 60000); }
  void Send(const std::string& line) {
    m_from = m_text.size();
    TelnetSession::Send(line);
  }
  // Runs `line` until what it prints holds `wanted` (again and again: the
  // channel comes up a while after the start); what the last run printed.
  std::string RunUntil(const std::string& line, const std::string& wanted) {
    std::string seen;
    zolm_test::WaitUntil(
        [&] {
          Send(line);
          WaitFor("End", 10000);
          seen = m_text.substr(m_from);
          return seen.find(wanted) != std::string::npos;
        },
        120000);
    return seen;
  }
};

struct Node {
  zolm_test::TempDir root;
  int n = 0;
  std::string ip, zone, out, cliPassword;
  uint16_t telnet = 0, cluster = 0;
  pid_t service = -1;
};

class DocsClusterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Node& node : m_nodes) {
      if (node.service <= 0) continue;
      kill(node.service, SIGINT);
      if (!zolm_test::WaitUntil([&] { return waitpid(node.service, nullptr, WNOHANG) == node.service; }, 30000)) {
        kill(node.service, SIGKILL);
        waitpid(node.service, nullptr, 0);
      }
      // The sample runner the service started ends with it.
      kill(-node.service, SIGKILL);
    }
  }
  // Steps 1 to 5 of the guide for node `node`, whose peer is `peer`.
  void Prepare(Node& node, const Node& peer, const std::string& secret) {
    const std::string program = ZOLMSERVICE_PROGRAM;
    const std::string build = program.substr(0, program.rfind("/bin/"));
    const std::string root = node.root.path();
    ASSERT_EQ(0, system(("bash " + std::string(ZOLM_LAYOUT_SCRIPT) + " '" + build + "' '" + root + "' > /dev/null").c_str()));
    // Step 2: every port the guide's table names.
    const uint16_t app = zolm_test::PickLoopbackPort(), data = zolm_test::PickLoopbackPort(true);
    std::string config = ReadText(root + "/conf/zolmservice.cfg");
    SetKey(config, "NodeId = 0", "NodeId = " + std::to_string(node.n));
    SetKey(config, "ControlPort = 33333", "ControlPort = " + std::to_string(zolm_test::PickLoopbackPort(true)));
    SetKey(config, "telnetport = 8802", "telnetport = " + std::to_string(node.telnet));
    SetKey(config, "sshport = 8801", "sshport = 0");
    SetKey(config, "server_port = 8181", "server_port = 0");
    SetKey(config, "server_port = 8989", "server_port = " + std::to_string(zolm_test::PickLoopbackPort()));
    SetKey(config, "inet_port = 24445", "inet_port = " + std::to_string(app));
    SetKey(config, "zolmportdata = 44446", "zolmportdata = " + std::to_string(data));
    zolm_test::WriteFile(root + "/conf/zolmservice.cfg", config);
    // Steps 2 to 5 in the deployment files: the zone of every entry, the
    // application and data ports, the channel account beside "app", the
    // cluster server and the channel to the peer.
    const std::string edit =
        "import json, sys\n"
        "root, zone, ip, app, data, me, peer, peerzone, secret, n = sys.argv[1:]\n"
        "def load(name): return json.load(open(root + '/conf/' + name))\n"
        "def save(name, value): json.dump(value, open(root + '/conf/' + name, 'w'), indent=1)\n"
        "servers = load('appserver.json')\n"
        "for s in servers['appservers']:\n"
        "    s['zone'] = zone\n"
        "    if s['type'] == 'tcp': s['port'] = int(app)\n"
        "save('appserver.json', servers)\n"
        "d = load('zolm_dataserver.json')\n"
        "for s in d['dataserver']:\n"
        "    s['zone'] = zone; s['listen_ipaddr'] = ip + ':' + data\n"
        "save('zolm_dataserver.json', d)\n"
        "users = load('users.json')\n"
        "by = {u['username']: u for u in users['users']}\n"
        "print(by['operator']['password'])\n"
        "by['node']['password'] = secret\n"
        "save('users.json', users)\n"
        "save('cluster_server.json', {'servers': [{'listen': me, 'zone': zone, 'hostname': 'node' + n,\n"
        "     'type': 'ppp', 'authtype': 'chap'}]})\n"
        "save('cluster_channel.json', {'peers': [{'peer_inetaddr': peer, 'local_inetaddr': me,\n"
        "     'local_zone': zone, 'peer_zone': peerzone, 'type': 'tcp', 'peer_username': 'node',\n"
        "     'peer_account': 'node', 'auth_type': 'chap'}]})\n";
    zolm_test::WriteFile(root + "/edit.py", edit);
    FILE* pipe = popen(("python3 '" + root + "/edit.py' '" + root + "' " + node.zone + " " + node.ip + " " +
                        std::to_string(app) + " " + std::to_string(data) + " " + node.ip + ":" +
                        std::to_string(node.cluster) + " " + peer.ip + ":" + std::to_string(peer.cluster) + " " +
                        peer.zone + " " + secret + " " + std::to_string(node.n))
                           .c_str(),
                       "r");
    ASSERT_NE(nullptr, pipe);
    char line[256] = {0};
    const bool read = fgets(line, sizeof(line), pipe) != nullptr;
    ASSERT_EQ(0, pclose(pipe));
    ASSERT_TRUE(read);
    node.cliPassword = std::string(line);
    while (!node.cliPassword.empty() && node.cliPassword.back() == '\n') node.cliPassword.pop_back();
  }
  void Start(Node& node) {
    node.out = node.root.path() + "/service.out";
    node.service = fork();
    if (node.service == 0) {
      if (!freopen(node.out.c_str(), "w", stdout) || !freopen(node.out.c_str(), "a", stderr)) _exit(127);
      setenv("ZOLM_ROOT", node.root.path().c_str(), 1);
      setpgid(0, 0);
      execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(node.service, 0);
  }

  Node m_nodes[2];
};

TEST_F(DocsClusterTest, TheGuidesRecipeJoinsTwoNodesAndTheirSamplesAttach) {
  for (int i = 0; i < 2; ++i) {
    Node& node = m_nodes[i];
    node.n = i + 1;
    node.ip = "127.0.0." + std::to_string(node.n);
    node.zone = "0.0." + std::to_string(node.n) + ".0";
    node.telnet = zolm_test::PickLoopbackPort();
    node.cluster = zolm_test::PickLoopbackPort();
  }
  const std::string secret = "s" + std::to_string(getpid()) + std::to_string(m_nodes[0].cluster);
  for (int i = 0; i < 2; ++i) {
    Prepare(m_nodes[i], m_nodes[1 - i], secret);
    if (HasFatalFailure()) return;
  }
  for (Node& node : m_nodes) {
    Start(node);
    if (HasFatalFailure()) return;
  }
  // Step 6: each output ends with the sample attached.
  for (Node& node : m_nodes) {
    EXPECT_TRUE(zolm_test::WaitUntil(
        [&] {
          return ReadText(node.out).find("zolmxml sample: attached to the service, running as process 200") !=
                 std::string::npos;
        },
        120000))
        << node.zone << "\n" << ReadText(node.out);
  }
  Telnet cli;
  ASSERT_TRUE(cli.Connect(m_nodes[0].telnet));
  ASSERT_TRUE(cli.WaitFor("Username: ")) << cli.Since();
  cli.Send("operator");
  ASSERT_TRUE(cli.WaitFor("Password: ")) << cli.Since();
  cli.Send(m_nodes[0].cliPassword);
  ASSERT_TRUE(cli.WaitFor("# ")) << cli.Since();

  std::string seen = cli.RunUntil("display nodes -z 0.0.1.0", "NodeSize :2");
  EXPECT_NE(std::string::npos, seen.find("NodeSize :2")) << seen << ReadText(m_nodes[0].out);
  EXPECT_NE(std::string::npos, seen.find("NodeId:2")) << seen;
  seen = cli.RunUntil("display cluster-channel -z 0.0.1.0", "State:Connected");
  EXPECT_NE(std::string::npos, seen.find("State:Connected")) << seen;
  EXPECT_NE(std::string::npos, seen.find("authtype:chap")) << seen;
  // The answer comes after the command's "End"; a ping the peer did not
  // answer yet is sent again.
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        cli.Send("data-fwd ping -a 0.0.2.0");
        return cli.WaitFor("ping response", 10000);
      },
      120000))
      << cli.Since() << ReadText(m_nodes[0].out) << ReadText(m_nodes[1].out);
  // Both samples, process 200 on each node.
  seen = cli.RunUntil("display apps -z 0.0.1.0", "\"nodeid\" : 2");
  EXPECT_NE(std::string::npos, seen.find("\"nodeid\" : 2")) << seen;
  EXPECT_NE(std::string::npos, seen.find("\"jno\" : 200")) << seen;
  // The state of a working cluster is NONE, as the guide says.
  seen = cli.RunUntil("display cluster-state", "NONE");
  EXPECT_NE(std::string::npos, seen.find("ZOLM_CLUSTER_STATE_NONE")) << seen;
}

}  // namespace
