// The service's commands of application servers, cluster servers, cluster
// channels, acceptors, connectors, transports, zones, nodes, links, topology,
// applications, the service itself and its users, modules, engine paths,
// scripts, configuration, data service, system database and log, as an
// operator types them:
// a python3 script (cli_commands.py) logs in over telnet, or over SSH, and
// runs its tables of lines and the exact output of each against a running
// service, or against node 1 of a two-node chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service_chain.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;

bool HasTool(const char* name) { return RunCommand(std::string("command -v ") + name).size() > 0; }

// Runs the script with `args`, draining `services` meanwhile into what they
// keep for Peek (their output pipes must not fill); its exit status (-1 when it did not end in time)
// and its output.
int RunScript(const std::vector<std::string>& args, const std::vector<ServiceProcess*>& services,
              std::string& output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(ZOLM_CLI_SCRIPT)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  int status = -1;
  zolm_test::WaitUntil(
      [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) output.append(buf, static_cast<size_t>(n));
        for (ServiceProcess* service : services) service->Peek();
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      },
      280000);
  if (status < 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return status;
}

std::string Value(const std::string& name, unsigned value) { return name + "=" + std::to_string(value); }

// A service root: the node certificate, `config` as the service's settings,
// no applications, and the user admin with the password secret.
void WriteServiceRoot(const std::string& root, const std::string& config) {
  ASSERT_TRUE(WriteNodeCertificate(root));
  WriteServiceConfig(root, config);
  zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
  zolm::zolmservice::CZOLMUserManager users(nullptr);
  ASSERT_EQ(CYM_OK, users.AddUser("admin", "secret"));
}

// One service on node 100.200.2000 with telnet and SSH on loopback ports.
TEST(CliCommandTest, ServerAcceptorAndConnectorTablesOverTelnetAndSsh) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  ZOLM_REQUIRE_TOOL(HasTool("sshpass"), "sshpass");
  zolm_test::TempRoot root;
  const uint16_t telnet = zolm_test::PickLoopbackPort();
  const uint16_t ssh = zolm_test::PickLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(
      WriteServiceRoot(root.path(), "DataCenterId = 100\nClusterId = 200\nNodeId = 2000\n[CLI]\ntelnetport = " +
                                        std::to_string(telnet) + "\nsship = 127.0.0.1\nsshport = " +
                                        std::to_string(ssh) + "\nidlesecond = 0\n"));
  const std::string file = root.path() + "/not-a-socket";
  zolm_test::WriteFile(file, "keep");
  // A local socket another program accepts on, for the whole script.
  const std::string live = root.path() + "/live.sock";
  const int liveFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(liveFd, 0);
  sockaddr_un liveAddr{};
  liveAddr.sun_family = AF_UNIX;
  ASSERT_LT(live.size(), sizeof(liveAddr.sun_path));
  memcpy(liveAddr.sun_path, live.data(), live.size());
  ASSERT_EQ(0, bind(liveFd, reinterpret_cast<sockaddr*>(&liveAddr), sizeof(liveAddr)));
  ASSERT_EQ(0, listen(liveFd, 16));
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());

  std::string output;
  const int status = RunScript(
      {"telnet", std::to_string(telnet), "admin", "secret", "suite=single", "zone=100.200.2000.0",
       "root=" + root.path(), "file=" + file, "live=" + live, Value("tcp1", zolm_test::PickLoopbackPort()),
       Value("tcp2", zolm_test::PickLoopbackPort()), Value("cport", zolm_test::PickLoopbackPort()),
       Value("cport2", zolm_test::PickLoopbackPort()), Value("aport", zolm_test::PickLoopbackPort()),
       Value("aport2", zolm_test::PickLoopbackPort()), Value("dead", zolm_test::PickLoopbackPort()),
       Value("lport", zolm_test::PickLoopbackPort())},
      {&service}, output);
  EXPECT_EQ(0, status) << output;
  close(liveFd);

  // The same command line through SSH, once the telnet session is over.
  output.clear();
  EXPECT_EQ(0, RunScript({"ssh", std::to_string(ssh), "admin", "secret", "suite=ssh", "zone=100.200.2000.0"},
                         {&service}, output))
      << output;
  EXPECT_TRUE(service.Running()) << service.Peek();
}

// Node 1 of a two-node chain, whose cluster channel to node 2 is up.
TEST(CliCommandTest, ClusterChannelTableOnATwoNodeChain) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 2);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << "\n" << chain.Outputs();
  std::string output;
  const int status = RunScript(
      {"telnet", std::to_string(chain.node(0).telnetPort), "node", "cluster-secret", "suite=chain",
       "zone=" + ChainZone(1), Value("c1", chain.node(0).clusterPort), Value("c2", chain.node(1).clusterPort),
       Value("free", zolm_test::PickLoopbackPort()), Value("c3", zolm_test::PickLoopbackPort())},
      {&chain.service(0), &chain.service(1)}, output);
  EXPECT_EQ(0, status) << output;
}

// Zones, nodes, links, topology and applications of one service on node
// 100.200.2000, and of a zone 1.1.2 made on its command line.
TEST(CliCommandTest, ZoneNodeLinkTopologyAndAppTablesOverTelnet) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  zolm_test::TempRoot root;
  const uint16_t telnet = zolm_test::PickLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(
      WriteServiceRoot(root.path(), "DataCenterId = 100\nClusterId = 200\nNodeId = 2000\n[CLI]\ntelnetport = " +
                                        std::to_string(telnet) + "\nidlesecond = 0\n"));
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  std::string output;
  EXPECT_EQ(0, RunScript({"telnet", std::to_string(telnet), "admin", "secret", "suite=routing", "zone=100.200.2000.0"},
                         {&service}, output))
      << output;
  EXPECT_TRUE(service.Running()) << service.Peek();
}

// Node 1 of a three-node chain: its one neighbour, and the next hop to node
// 3 once the chain's routes reached it.
TEST(CliCommandTest, NeighbourAndNextHopOnAThreeNodeChain) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << "\n" << chain.Outputs();
  std::string output;
  EXPECT_EQ(0, RunScript({"telnet", std::to_string(chain.node(0).telnetPort), "node", "cluster-secret", "suite=chain3",
                          "zone=" + ChainZone(1)},
                         {&chain.service(0), &chain.service(1), &chain.service(2)}, output))
      << output;
}

// One service (node 0.0.1 of a chain of one, Python on) whose raw process
// logged two texts: users and logins, the own process's views, modules,
// engine paths, python and moxlang, configuration, system database, system
// log, web APIs, data service, forwarding table and discovery; zolm
// shutdown ends it.
TEST(CliCommandTest, SystemUserModuleScriptConfigDataSysdbAndLogTablesOverTelnet) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  chain.node(0).extraConfig = "[MoxLang]\npython = true\n";
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << "\n" << chain.Outputs();
  const std::string root = chain.node(0).root.path();
  std::filesystem::create_directories(root + "/system/dmodules");
  const std::string pyfile = root + "/cli-file.py";
  zolm_test::WriteFile(pyfile, "print('python file ran', flush=True)\n");
  ASSERT_TRUE(ChainSend(chain.process(0), 178, ChainSysLogRecord(1, "first log text", 14)));
  ASSERT_TRUE(ChainSend(chain.process(0), 178, ChainSysLogRecord(1, "second log text", 15)));

  std::string output;
  const int status = RunScript(
      {"telnet", std::to_string(chain.node(0).telnetPort), "node", "cluster-secret", "suite=system",
       "zone=" + ChainZone(1), Value("port", chain.node(0).telnetPort), "root=" + root,
       std::string("module=") + ZOLM_TEST_MODULE, "pyfile=" + pyfile, Value("dport", chain.node(0).dataPort),
       "dip=" + chain.node(0).ip},
      {&chain.service(0)}, output);
  EXPECT_EQ(0, status) << output;
  int exit = 0;
  EXPECT_TRUE(chain.service(0).WaitExit(exit, 60000)) << "zolm shutdown ends the service";
  const std::string& seen = chain.service(0).Peek();
  // The file runs first, then the source text, on the service's output.
  const size_t file = seen.find("python file ran\n");
  EXPECT_NE(std::string::npos, file) << seen;
  EXPECT_NE(std::string::npos, seen.find("\n42\n", file == std::string::npos ? 0 : file)) << seen;
  EXPECT_NE(std::string::npos, seen.find("zolmtestmodule init ran\n"));
  EXPECT_NE(std::string::npos, seen.find("zolmtestmodule uninit ran\n"));
  EXPECT_FALSE(std::filesystem::exists(root + "/system/dmodules/libzolmtestmodule.so"));
  EXPECT_NE(std::string::npos, seen.find("port error\n"));
  EXPECT_NE(std::string::npos, seen.find("option error\n"));
  // No password typed on the command line reaches the output.
  EXPECT_EQ(std::string::npos, seen.find("-secret")) << seen;
}

// With Python off (the default) python still answers "ok" and runs
// nothing; zolm stop ends the service as zolm shutdown does.
TEST(CliCommandTest, PythonOffAnswersOkAndZolmStopEndsTheService) {
  ZOLM_REQUIRE_TOOL(HasTool("python3"), "python3");
  zolm_test::TempRoot root;
  const uint16_t telnet = zolm_test::PickLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(
      WriteServiceRoot(root.path(), "[CLI]\ntelnetport = " + std::to_string(telnet) + "\nidlesecond = 0\n"));
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  std::string output;
  EXPECT_EQ(0, RunScript({"telnet", std::to_string(telnet), "admin", "secret", "suite=pythonoff",
                          Value("port", telnet)},
                         {&service}, output))
      << output << service.Peek();
  int exit = 0;
  EXPECT_TRUE(service.WaitExit(exit, 60000)) << "zolm stop ends the service\n" << service.Peek();
  EXPECT_EQ(-1, FindLine(service.Peek(), "42", true)) << service.Peek();
}

}  // namespace
