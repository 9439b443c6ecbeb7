// The telnet command line of a running service, driven by a socket client:
// login through the user accounts, the service's command table, the
// built-ins, idle time-out, and commands a test process registers over the
// service's ipc server and answers itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/manager/OAMManager.h"
#include "../../platform/manager/test/manager_link.h"
#include "ZOLMIPCStreamBase.h"
#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"
#include "process_client.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/cli/ZOLMCmd.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The service program; killed when the test ends.
class Service {
 public:
  explicit Service(const std::string& root) {
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the service never outlives the test
      const int null = open(getenv("CLI_TEST_OUT") ? getenv("CLI_TEST_OUT") : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, STDOUT_FILENO);
      setenv("ZOLM_ROOT", root.c_str(), 1);
      setenv("ZOLM_TRACE", getenv("SA_TRACE") ? getenv("SA_TRACE") : "off", 1);
      execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Service() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// The descriptor numbers the process `pid` holds.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!folder) return fds;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') fds.push_back(atoi(entry->d_name));
  }
  closedir(folder);
  return fds;
}

// Connections to the local `port` that the kernel has set up but no program
// has accepted yet (an established socket without a file has inode 0).
size_t UnacceptedConnections(uint16_t port) {
  size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (state == "01" && inode == "0") ++count;
    }
  }
  return count;
}

using zolm_test::ConnectFrom;

// True once a connection to the local socket at `path` is taken: the file
// is there from the service's bind on, before it listens.
bool UnixSocketListens(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return taken;
}

using Telnet = zolm_test::TelnetSession;

class CliTest : public ::testing::Test {
 protected:
  // A root with the user admin/secret, the telnet port and `cli` settings.
  // `more` follows the [CLI] section in the configuration.
  void Start(const std::string& cli = "idlesecond = 0\n", bool withIpcServer = false, const std::string& more = "") {
    ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
    m_port = m_telnetPort.Port();
    WriteServiceConfig(m_root.path(), "[CLI]\ntelnetport = " + std::to_string(m_port) + "\n" + cli + more);
    zolm_test::WriteFile(m_root.path() + "/conf/apps.json", "{\"apps\": []}\n");
    if (m_tcpPort) {
      zolm_test::WriteFile(m_root.path() + "/conf/appserver.json",
                           "{\"appservers\": [{\"type\": \"tcp\", \"zone\": \"0.0.0.0\", \"serverip\": "
                           "\"127.0.0.1\", \"port\": " + std::to_string(m_tcpPort) + ", \"hostname\": \"zolm\"}]}\n");
    }
    if (withIpcServer) {
      m_ipcPath = m_root.path() + "/system/zolm/ipc/0_1";
      ASSERT_EQ(CYM_OK, CYMFile::Mkdir(m_root.path() + "/system/zolm/ipc"));
      zolm_test::WriteFile(m_root.path() + "/conf/appserver.json",
                           "{\"appservers\": [{\"type\": \"ipc\", \"zone\": \"0.0.0.0\", \"ipcpath\": \"" + m_ipcPath +
                               "\"}]}\n");
    }
    {
      zolm::zolmservice::CZOLMUserManager users(nullptr);
      ASSERT_EQ(CYM_OK, users.AddUser("admin", "secret"));
      ASSERT_EQ(CYM_OK, users.AddUser("proc", "secret", zolm::zolmservice::ZOLM_ROLE_PROCESS));
    }
    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
    m_service.reset(new Service(m_root.path()));
    ASSERT_TRUE(m_telnet.Connect(m_port)) << "no telnet listener on " << m_port;
  }
  // Types `line` after a mark: true once `prompt` follows.
  bool Answer(const std::string& line, const std::string& prompt) {
    m_telnet.Mark();
    m_telnet.Send(line);
    return m_telnet.WaitFor(prompt);
  }
  // The service with its IPC server and no idle limit, and the threads and
  // connection manager of this process for the test's own processes.
  void StartWithIpc() {
    ASSERT_NO_FATAL_FAILURE(Start("idlesecond = 0\n", true));
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  }
  // `process` (process 5 at 0.0.0) attached to the service's IPC server and
  // registered.
  void AttachProcess(CTestProcess<zolm::utils::CZOLMIPCStreamBase>& process) {
    process.m_client.SetInterval(CYMTimeValue(0, 200000));
    process.m_client.SetLocation(0, 0, 0, 5);
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return access(m_ipcPath.c_str(), F_OK) == 0; }, 20000));
    ASSERT_TRUE(process.ConnectWhenListening(CYMIPCAddr(m_ipcPath.c_str()), 20000));
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return process.m_registered == 1; }, 15000));
  }

  zolm_test::TempRoot m_root;
  // Held until the service listens beside it: no other test takes it.
  zolm_test::LoopbackPort m_telnetPort, m_tcpHold;
  uint16_t m_port = 0;
  uint16_t m_tcpPort = 0;  // a process tcp server on this port when set
  std::string m_ipcPath;
  std::unique_ptr<Service> m_service;
  Telnet m_telnet;
};

// The next command execution (114) among the messages `process` received,
// from index `seen` on: true with `exec` its body and `seen` past it.
template <class Process>
bool NextExecution(const Process& process, size_t& seen, Json::Value& exec) {
  for (; seen < process.m_pdus.size(); ++seen) {
    const std::string& pdu = process.m_pdus[seen];
    if (ZOLMGetMessageType(pdu.data()) != 114) continue;
    exec = Json::Value();
    Json::Reader().parse(pdu.substr(kZOLMHeaderSize), exec);
    ++seen;
    return true;
  }
  return false;
}

// The full path a row is registered under (its parent is a register string).
std::string RegisterString(const zolm::zolmservice::ZOLMCmdRow& row) {
  return row.parent[0] ? std::string(row.parent) + " " + row.word : std::string(row.word);
}

// The session reads its input in blocks and answers when the input is
// used up: a line typed a byte at a time echoes each byte as it comes, and
// lines sent in one burst are answered in their order.
TEST_F(CliTest, TypedBytesEchoAtOnceAndABurstOfLinesIsAnsweredInOrder) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  m_telnet.Mark();
  for (const char* typed : {"i", "ip"}) {
    ASSERT_TRUE(m_telnet.SendRaw(std::string(1, typed[strlen(typed) - 1])));
    ASSERT_TRUE(m_telnet.WaitFor(typed)) << m_telnet.Since();
  }
  ASSERT_TRUE(m_telnet.SendRaw("\r\n"));
  ASSERT_TRUE(m_telnet.WaitFor("Specify a Ip to start")) << m_telnet.Since();
  ASSERT_TRUE(m_telnet.WaitFor("zolm# "));

  m_telnet.Mark();
  ASSERT_TRUE(m_telnet.SendRaw("startprocess\r\nip\r\ncommit\r\n"));
  ASSERT_TRUE(m_telnet.WaitFor("!Success")) << m_telnet.Since();
  ASSERT_TRUE(m_telnet.WaitFor("!Success\r\n\r\nzolm# ")) << m_telnet.Since();
  const std::string out = m_telnet.Since();
  // "startprocess" answers nothing: its echo is followed by the next prompt.
  const size_t first = out.find("startprocess\r\n");
  const size_t second = out.find("Specify a Ip to start");
  const size_t third = out.find("!Success");
  ASSERT_NE(std::string::npos, first) << out;
  EXPECT_EQ(std::string::npos, out.find("startprocess:")) << out;
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, third) << out;
}

TEST_F(CliTest, LoginModesBuiltinsAndTheServiceTable) {
  Start();
  if (HasFatalFailure()) return;
  // A wrong password is refused, a second later the login is asked again,
  // and the right one is taken on the same connection.
  ASSERT_TRUE(m_telnet.WaitFor("Username: "));
  // Without conf/banner.txt the built-in banner comes first.
  EXPECT_NE(std::string::npos,
            m_telnet.Since().find("\t*            Welcome to ZOLM Networking Communication Platform                 *\r\n"))
      << m_telnet.Since();
  ASSERT_TRUE(Answer("admin", "Password: "));
  m_telnet.Mark();
  const Clock::time_point refused = Clock::now();
  m_telnet.Send("wrong");
  ASSERT_TRUE(m_telnet.WaitFor("Username: "));
  EXPECT_GE(MsSince(refused), 900);
  EXPECT_NE(std::string::npos, m_telnet.Since().find("Access denied"));
  EXPECT_EQ(std::string::npos, m_telnet.Since().find("wrong")) << "the password is not echoed";
  // An account without the "command line" role is refused with its right
  // password.
  ASSERT_TRUE(Answer("proc", "Password: "));
  ASSERT_TRUE(Answer("secret", "Username: "));
  EXPECT_NE(std::string::npos, m_telnet.Since().find("Access denied"));
  ASSERT_TRUE(Answer("admin", "Password: "));
  ASSERT_TRUE(Answer("secret", "zolm# "));

  // Every row of the service's table is in the tree under its full path
  // with its help text (registration reaches a running session too).
  size_t count = 0;
  const zolm::zolmservice::ZOLMCmdRow* rows = zolm::zolmservice::ZOLMGetCmdTable(count);
  ASSERT_EQ(126u, count);
  std::vector<std::string> missing;
  const bool complete = zolm_test::WaitUntil(
      [&] {
        const std::string help = m_telnet.Run("help", "zolm# ");
        missing.clear();
        for (size_t i = 0; i < count; ++i) {
          char line[256];
          snprintf(line, sizeof(line), "  %-20s %s", RegisterString(rows[i]).c_str(), rows[i].help);
          if (help.find(line) == std::string::npos) missing.push_back(line);
        }
        return missing.empty();
      },
      30000);
  EXPECT_TRUE(complete) << missing.size() << " rows missing, first: " << (missing.empty() ? "" : missing[0]);

  // A group the command line made answers at once; a group row of the
  // service's table reaches the service's process, where no handler ends
  // the output: "End" after the wait.
  Clock::time_point start = Clock::now();
  std::string out = m_telnet.Run("display");
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  EXPECT_LT(MsSince(start), 2500);
  start = Clock::now();
  out = m_telnet.Run("display webserver");
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  EXPECT_EQ(std::string::npos, out.find("Can not find")) << out;
  EXPECT_GE(MsSince(start), 2500);

  // Built-ins.
  out = m_telnet.Run("commit", "!Success");
  EXPECT_NE(std::string::npos, out.find("!Success")) << out;
  out = m_telnet.Run("ip", "Specify a Ip to start");
  EXPECT_NE(std::string::npos, out.find("Specify a Ip to start")) << out;
  // The process built-ins and "ip" with an address answer nothing.
  for (const char* line : {"startprocess", "killprocess", "restartprocess", "ip 10.0.0.1", "ip port 7"}) {
    out = m_telnet.Run(line, "zolm# ");
    const size_t at = out.find(line);
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_EQ(std::string(line) + "\r\n\r\nzolm# ", out.substr(at)) << out;
  }
  out = m_telnet.Run("show config", "end");
  EXPECT_NE(std::string::npos, out.find("Building configuration...")) << out;
  EXPECT_NE(std::string::npos, out.find("Current configuration : ")) << out;
  out = m_telnet.Run("configure terminal", "zolm# ");
  EXPECT_NE(std::string::npos, out.find("Invalid command")) << out;

  // "exit" in mode 0 ends the session; the next connection is served.
  m_telnet.Mark();
  m_telnet.Send("exit");
  EXPECT_TRUE(m_telnet.WaitClosed(10000));
  ASSERT_TRUE(m_telnet.Connect(m_port));
  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  // The history went with the earlier session.
  out = m_telnet.Run("history", "zolm# ");
  EXPECT_NE(std::string::npos, out.find("Command history:")) << out;
  EXPECT_EQ(std::string::npos, out.find("commit")) << out;
}

TEST_F(CliTest, ThirdRefusalEndsTheConnectionAndIdleSessionsEnd) {
  Start("idlesecond = 1\n");
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_telnet.WaitFor("Username: ")) << i;
    m_telnet.Mark();
    m_telnet.Send("admin");
    ASSERT_TRUE(m_telnet.WaitFor("Password: ")) << i;
    m_telnet.Mark();
    m_telnet.Send("nope");
    if (i < 2) {
      ASSERT_TRUE(m_telnet.WaitFor("Access denied")) << i;
    }
  }
  EXPECT_TRUE(m_telnet.WaitClosed(10000)) << "the third refusal ends the connection";

  ASSERT_TRUE(m_telnet.Connect(m_port));
  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  EXPECT_TRUE(m_telnet.WaitFor("Custom idle timeout, you can telnet to zolm again", 20000));
  EXPECT_TRUE(m_telnet.WaitClosed(10000));
}

// A connection that sends a burst of wrong logins at once is ended at its
// third refusal: the rest of the burst is not judged a login at a time
// (each a second long, which held the command line and the service's
// shutdown for minutes), and the next connection gets its prompt.
TEST_F(CliTest, ABurstOfWrongLoginsEndsAtTheThirdRefusal) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m_telnet.WaitFor("Username: "));
  m_telnet.Mark();
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "admin\r\nnope\r\n";
  ASSERT_TRUE(m_telnet.SendRaw(burst));
  ASSERT_TRUE(m_telnet.WaitClosed(60000)) << "still open after the burst";
  const std::string said = m_telnet.Since();
  size_t denied = 0;
  for (size_t at = said.find("Access denied"); at != std::string::npos; at = said.find("Access denied", at + 1)) {
    ++denied;
  }
  EXPECT_LE(denied, 3u) << said.size();
  ASSERT_TRUE(m_telnet.Connect(m_port));
  EXPECT_TRUE(m_telnet.Login("admin", "secret"));
}

// Wrong passwords on the telnet command line from one address: past the
// three free ones the right password from that address is taken only once
// its back-off has passed (at least 5 s after the first: four refusals of
// a second each, then two seconds; about 4 s before), while another
// address logs in at once.
TEST_F(CliTest, RepeatedWrongPasswordsFromOneAddressAreSlowed) {
  Start();
  if (HasFatalFailure()) return;
  m_telnet.Close();
  Telnet intruder;
  // One attempt on the open connection (a new one when it was closed):
  // true once logged in, false when denied.
  auto attempt = [&](Telnet& t, const char* from, const std::string& password) {
    if (!t.Read() || !t.WaitFor("Username: ", 2000)) {
      EXPECT_TRUE(t.Connect(m_port, 20000, from));
      EXPECT_TRUE(t.WaitFor("Username: "));
    }
    t.Mark();
    t.Send("admin");
    EXPECT_TRUE(t.WaitFor("Password: "));
    t.Mark();
    t.Send(password);
    bool in = false;
    EXPECT_TRUE(zolm_test::PumpUntil(
        [&] {
          const bool open = t.Read();
          in = t.Since().find("zolm# ") != std::string::npos;
          return in || t.Since().find("Access denied") != std::string::npos || !open;
        },
        30000));
    return in;
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(intruder.Connect(m_port, 20000, "127.0.0.3"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt(intruder, "127.0.0.3", "nope"));
  intruder.Close();
  // The one session at a time: another address, then the slowed one.
  Telnet other;
  ASSERT_TRUE(other.Connect(m_port, 20000, "127.0.0.4"));
  EXPECT_TRUE(attempt(other, "127.0.0.4", "secret"));
  other.Close();
  ASSERT_TRUE(intruder.Connect(m_port, 20000, "127.0.0.3"));
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return attempt(intruder, "127.0.0.3", "secret"); }, 60000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The command line serves one session at a time: a connection that never
// logs in is ended after the idle time even while it trickles bytes, and
// the next one is served.
TEST_F(CliTest, AConnectionThatNeverLogsInIsEndedWhileItTrickles) {
  Start("idlesecond = 2\n");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m_telnet.WaitFor("Username: "));
  Clock::time_point last = Clock::now();
  EXPECT_TRUE(zolm_test::PumpUntil(
      [&] {
        if (MsSince(last) >= 200) {
          last = Clock::now();
          if (!m_telnet.SendRaw("a")) return true;
        }
        return !m_telnet.Read();
      },
      30000))
      << "a trickling connection kept the command line";
  Telnet next;
  ASSERT_TRUE(next.Connect(m_port));
  EXPECT_TRUE(next.Login("admin", "secret"));
}

// A process of the test registers commands and answers their executions.
TEST_F(CliTest, ProcessCommandsPrintEndAndEnterTheirMode) {
  ASSERT_NO_FATAL_FAILURE(StartWithIpc());
  CTestProcess<zolm::utils::CZOLMIPCStreamBase> process(zolm::utils::ZOLMGetRegisterGuard(), 5);
  ASSERT_NO_FATAL_FAILURE(AttachProcess(process));

  auto reg = [&](const std::string& parent, const std::string& name, int mode, int flags) {
    Json::Value body(Json::objectValue);
    body["parentcmdname"] = parent;
    body["commandname"] = name;
    body["strhelp"] = name + " help";
    body["mode"] = mode;
    body["privilege"] = 15;
    body["flags"] = flags;
    body["processname"] = "app";
    body["cmdjsonfile"] = m_root.path() + "/conf/app.json";
    const std::string text = body.toStyledString();
    process.SendZOLMMessage(110, 0, text.data(), text.size());
  };
  reg("", "fast", 0, 1);
  reg("", "slow", 0, 1);
  reg("", "enter", 0, 1);
  reg("", "inner", -3, 3);
  reg("", "dropme", 0, 1);
  reg("", "config1", 0, 4);
  reg("show", "pstat", 0, 2);
  reg("", "commit", 0, 1);  // a built-in: refused
  reg("link", "add", 0, 1);  // the service's own: refused
  reg("commit", "now", 0, 1);     // below a built-in: refused
  reg("link add", "more", 0, 1);  // below the service's own: refused
  reg("grp", "sub", 0, 1);            // its own group "grp"
  reg("show deep", "leaf", 0, 2);     // its own group "show deep"
  reg("display", "mine", 0, 1);       // below the service's group: refused
  reg("show display", "mine", 0, 2);  // below the service's show command: refused
  // The running configuration comes from the process's own command file.
  zolm_test::WriteFile(m_root.path() + "/conf/app.json",
                       R"({"clicmds": [{"cmdname": "a", "subcmd": [{"cmdname": "b", "value": "1"}]}]})");

  // Answers each 114 as its command asks; records the executions.
  std::vector<Json::Value> execs;
  size_t seen = 0;
  auto answer = [&]() {
    Json::Value exec;
    while (NextExecution(process, seen, exec)) {
      execs.push_back(exec);
      const std::string name = exec["commandname"].asString();
      if (name == "dropme") {
        // The process goes while the command line waits for it.
        process.Close(0);
        seen = process.m_pdus.size();
        return;
      }
      auto send = [&](uint16_t type, Json::Value body) {
        body["commandname"] = name;
        if (!body.isMember("mode")) body["mode"] = exec["mode"];
        const std::string text = body.toStyledString();
        process.SendZOLMMessage(type, 0, text.data(), text.size());
      };
      Json::Value print(Json::objectValue);
      print["strdisplay"] = name + " line one\n" + name + " line two %s";
      if (name == "inner") print["mode"] = -3;
      send(112, print);
      if (name == "fast" || name == "inner" || name == "show pstat" || name == "grp sub") {
        send(119, Json::Value(Json::objectValue));
      }
      if (name == "enter" || name == "config1") {
        Json::Value mode(Json::objectValue);
        mode["mode"] = name == "enter" ? -3 : 1;
        mode["modename"] = name == "enter" ? "app" : "";
        mode["currentmode"] = 0;
        send(113, mode);
      }
    }
  };

  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  // "help" brings the registrations into the session's tree.
  std::string out;
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return m_telnet.Run("help", "zolm# ", 10000, answer).find("slow help") != std::string::npos; }, 20000));
  out = m_telnet.Run("fast a 'b c'", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("fast line one\r\nfast line two %s\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  ASSERT_FALSE(execs.empty());
  EXPECT_EQ(2, execs.back()["count"].asInt());
  EXPECT_EQ("b c", execs.back()["argvs"][1]["argv"].asString());
  EXPECT_EQ(0, execs.back()["mode"].asInt());

  // Words registered during the session are told apart from longer ones
  // registered with them.
  reg("", "pyx", 0, 1);
  reg("", "pyxpath", 0, 1);
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return m_telnet.Run("help", "zolm# ", 10000, answer).find("pyxpath") != std::string::npos; }, 20000));
  out = m_telnet.Run("pyx", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("pyx line one\r\n")) << out;
  ASSERT_FALSE(execs.empty());
  EXPECT_EQ("pyx", execs.back()["commandname"].asString());

  // A mode change for a command the process did not just run (the
  // service's, or its own run earlier) changes no mode.
  for (const char* name : {"link add", "enter"}) {
    Json::Value mode(Json::objectValue);
    mode["commandname"] = name;
    mode["mode"] = -3;
    mode["modename"] = "app";
    mode["currentmode"] = 0;
    const std::string text = mode.toStyledString();
    process.SendZOLMMessage(113, 0, text.data(), text.size());
  }
  out = m_telnet.Run("fast", "End", 10000, answer);
  out += m_telnet.Run("fast", "End", 10000, answer);
  EXPECT_EQ(std::string::npos, out.find("zolm(app)")) << out;

  Clock::time_point start = Clock::now();
  out = m_telnet.Run("fast", "End", 10000, answer);
  EXPECT_LT(MsSince(start), 2500) << "119 ends the wait at once";
  EXPECT_TRUE(execs.back()["argvs"].isNull());
  std::string many = "fast";
  for (int i = 0; i < 60; ++i) many += " w" + std::to_string(i);
  out = m_telnet.Run(many, "End", 10000, answer);
  EXPECT_EQ(49, execs.back()["count"].asInt()) << "a process takes at most 49 words";
  EXPECT_EQ("w48", execs.back()["argvs"][48]["argv"].asString());

  out = m_telnet.Run("show config", "end", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("a b 1\r\n")) << out;
  // A command file that links out of <root>/conf is not read.
  zolm_test::WriteFile(m_root.path() + "/outside.json",
                       R"({"clicmds": [{"cmdname": "a", "subcmd": [{"cmdname": "b", "value": "2"}]}]})");
  ASSERT_EQ(0, unlink((m_root.path() + "/conf/app.json").c_str()));
  ASSERT_EQ(0, symlink((m_root.path() + "/outside.json").c_str(), (m_root.path() + "/conf/app.json").c_str()));
  out = m_telnet.Run("show config", "end", 10000, answer);
  EXPECT_EQ(std::string::npos, out.find("a b ")) << out;
  // The command file is judged by the name the process registered ("app"),
  // not the one it writes into its request.
  zolm_test::WriteFile(m_root.path() + "/conf/other.json",
                       R"({"clicmds": [{"cmdname": "a", "subcmd": [{"cmdname": "b", "value": "3"}]}]})");
  {
    Json::Value body(Json::objectValue);
    body["processname"] = "other";
    body["cmdjsonfile"] = m_root.path() + "/conf/other.json";
    const std::string text = body.toStyledString();
    process.SendZOLMMessage(110, 0, text.data(), text.size());
  }
  out = m_telnet.Run("show config", "end", 10000, answer);
  EXPECT_EQ(std::string::npos, out.find("a b 3")) << out;
  // The service's row kept its own handler: no exec reached the process.
  const size_t before = execs.size();
  out = m_telnet.Run("link add", "End", 10000, answer);
  EXPECT_EQ(before, execs.size()) << out;
  // Nor did a path below it or below a built-in become the process's.
  for (const char* below : {"link add more", "commit now", "display mine", "show display mine"}) {
    out = m_telnet.Run(below, "zolm", 10000, answer);
    EXPECT_EQ(before, execs.size()) << below << ": " << out;
  }
  // Below its own group it may.
  out = m_telnet.Run("grp sub", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("grp sub line one")) << out;
  start = Clock::now();
  out = m_telnet.Run("slow", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("slow line one")) << out;
  EXPECT_GE(MsSince(start), 2500) << "without 119 the command line waits its 3 s";

  // A process mode: entered through 113, its command runs there, "exit"
  // leaves it.
  out = m_telnet.Run("enter", "zolm(app)# ", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("zolm(app)# ")) << out;
  out = m_telnet.Run("inner", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("inner line one")) << out;
  EXPECT_EQ(-3, execs.back()["mode"].asInt());
  out = m_telnet.Run("fast", "zolm(app)# ", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("Invalid command")) << "a mode-0 command is unknown in a process mode";
  // A process's show command is accepted by the tree in every mode but
  // stands in the table of mode 0 only.
  out = m_telnet.Run("show pstat", "zolm(app)# ", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("Can not find Command. show pstat\r\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Invalid command")) << out;
  EXPECT_EQ(std::string::npos, out.find("show pstat line one")) << out;
  out = m_telnet.Run("exit", "zolm# ", 10000, answer);
  EXPECT_EQ(std::string::npos, out.find("zolm(app)")) << out;

  // A configuration mode: a mode-0 command drops the session back to mode 0
  // and runs.
  out = m_telnet.Run("config1", "zolm(config)# ", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("zolm(config)# ")) << out;
  out = m_telnet.Run("fast", "zolm# ", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("fast line one")) << out;
  // A process's show command stands below the built-in "show".
  out = m_telnet.Run("show pstat", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("show pstat line one")) << out;

  // The end of the process's start-up brings its process mode: -3 for the
  // first process.
  std::unique_ptr<CYMMessageBlock> notify(zolm::utils::ZOLMBuildProcessInitNotify(1, "app"));
  process.SendMsg(*notify);
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        for (const std::string& pdu : process.m_pdus) {
          if (ZOLMGetMessageType(pdu.data()) == 116) return true;
        }
        return false;
      },
      5000));
  for (const std::string& pdu : process.m_pdus) {
    if (ZOLMGetMessageType(pdu.data()) == 116) {
      ASSERT_EQ(kZOLMHeaderSize + 4, pdu.size());
      EXPECT_EQ(0xFFFFFFFDu, CYMGetBE32(pdu.data() + kZOLMHeaderSize));
    }
  }

  // The built-in stayed the command line's own.
  out = m_telnet.Run("commit", "!Success", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("!Success")) << out;
  // The process's 118 went out.
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return !process.Types().empty() && process.Types().back() == 118; }, 5000));

  // The process goes while its command runs: the wait ends at once, and its
  // commands go with it.
  start = Clock::now();
  out = m_telnet.Run("dropme", "End", 10000, answer);
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] { return m_telnet.Run("help", "zolm# ").find("fast help") == std::string::npos; }, 20000));
  out = m_telnet.Run("fast", "zolm# ");
  EXPECT_NE(std::string::npos, out.find("Invalid command")) << out;
  // The groups it made went too; the built-ins and the service's commands
  // it tried to shadow still run.
  for (const char* gone : {"grp", "show deep"}) {
    out = m_telnet.Run(gone, "zolm# ");
    EXPECT_NE(std::string::npos, out.find("Invalid command")) << gone << ": " << out;
  }
  for (const char* builtin : {"commit", "write"}) {
    out = m_telnet.Run(builtin, "!Success");
    EXPECT_NE(std::string::npos, out.find("!Success")) << builtin << ": " << out;
  }
  out = m_telnet.Run("show display", "End");
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  EXPECT_EQ(std::string::npos, out.find("Can not find")) << out;
}

// A process attached through the process-side manager: once its start-up
// has finished, the service announces its process mode (116), the manager
// registers the trees of the process's command file, and an execution of a
// configuration command ends its output with 119, so "End" comes at once
// instead of after the 3-second wait; "write" saves the new value.
TEST_F(CliTest, ACommandFileCommandEndsAtOnceAndIsWritten) {
  ASSERT_NO_FATAL_FAILURE(StartWithIpc());
  std::string name = moxbase::GetProcessName();
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string file = m_root.path() + "/conf/" + name + ".json";
  zolm_test::WriteFile(file, R"({"clicmds": [{"cmdname": "log", "help": "logging",
    "subcmd": [{"cmdname": "level", "value": 3, "help": "level <n>"}]}]})");
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return UnixSocketListens(m_ipcPath); }, 20000));

  manager_link::CRecordingSink sink;
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  zolm::COAMManagerLib* oam = owner.Manager()->GetOAMManagerLib();
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&sink, 6, CYMIPCAddr(m_ipcPath.c_str())));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return sink.m_runs == 1; }, 20000));
  ASSERT_EQ(CYM_OK, owner.Manager()->ProcessRunFinishNotify());
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return oam->GetProcessModeId() != zolm::COAMManagerLib::kUnknownMode; },
                                   10000));

  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return m_telnet.Run("help", "zolm# ").find("level <n>") != std::string::npos; }, 20000));
  const Clock::time_point start = Clock::now();
  std::string out = m_telnet.Run("log level 5");
  EXPECT_NE(std::string::npos, out.find("!Success")) << out;
  EXPECT_NE(std::string::npos, out.find("End")) << out;
  EXPECT_LT(MsSince(start), 2500) << "119 ends the wait at once";

  out = m_telnet.Run("write", "!Success");
  EXPECT_NE(std::string::npos, out.find("!Success")) << out;
  Json::Value written;
  EXPECT_TRUE(zolm_test::PumpUntil(
      [&] {
        return zolm::utils::zolm_read_json(file, written) == CYM_OK &&
               written["clicmds"][0]["subcmd"][0]["value"].asInt() == 5;
      },
      10000))
      << written.toStyledString();
}

// A telnet client that stops reading while a process floods its session
// with output: the service ends that session instead of stalling its main
// thread, and the next connection is served.
TEST_F(CliTest, AClientThatStopsReadingLosesItsSession) {
  ASSERT_NO_FATAL_FAILURE(StartWithIpc());
  CTestProcess<zolm::utils::CZOLMIPCStreamBase> process(zolm::utils::ZOLMGetRegisterGuard(), 5);
  ASSERT_NO_FATAL_FAILURE(AttachProcess(process));
  for (const char* name : {"flood", "fast"}) {
    Json::Value body(Json::objectValue);
    body["parentcmdname"] = "";
    body["commandname"] = name;
    body["strhelp"] = std::string(name) + " help";
    body["mode"] = 0;
    body["privilege"] = 15;
    body["flags"] = 1;
    body["processname"] = "app";
    const std::string text = body.toStyledString();
    process.SendZOLMMessage(110, 0, text.data(), text.size());
  }
  // Floods while "flood" runs; answers "fast" with a line and its end.
  bool flooding = false;
  size_t seen = 0;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(79, 'f') + "\n";
  auto answer = [&]() {
    Json::Value exec;
    while (NextExecution(process, seen, exec)) {
      const std::string name = exec["commandname"].asString();
      if (name == "flood") {
        flooding = true;
        continue;
      }
      Json::Value body(Json::objectValue);
      body["commandname"] = name;
      body["mode"] = 0;
      body["strdisplay"] = "fast output";
      std::string text = body.toStyledString();
      process.SendZOLMMessage(112, 0, text.data(), text.size());
      body.removeMember("strdisplay");
      text = body.toStyledString();
      process.SendZOLMMessage(119, 0, text.data(), text.size());
    }
    if (!flooding) return;
    Json::Value body(Json::objectValue);
    body["commandname"] = "flood";
    body["mode"] = 0;
    body["strdisplay"] = lines;
    const std::string text = body.toStyledString();
    for (int i = 0; i < 4; ++i) process.SendZOLMMessage(112, 0, text.data(), text.size());
  };

  ASSERT_TRUE(m_telnet.Login("admin", "secret"));
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return m_telnet.Run("help", "zolm# ", 10000, answer).find("flood help") != std::string::npos; }, 20000));
  // The first lines arrive; from then on this client reads nothing.
  m_telnet.Run("flood", std::string(79, 'f'), 10000, answer);
  ASSERT_TRUE(flooding);
  // The next connection waits in the listener until that session is over.
  Telnet next;
  ASSERT_TRUE(next.Connect(m_port));
  ASSERT_TRUE(next.WaitFor("Username: ", 60000, answer)) << "the service still writes to the client that reads nothing";
  flooding = false;
  ASSERT_TRUE(next.Login("admin", "secret"));
  // The command line waits 3 s for the process's end and then prints "End";
  // an answer that comes later (a loaded machine) follows it.
  const std::string out = next.Run("fast", "fast output", 60000, answer);
  EXPECT_NE(std::string::npos, out.find("fast output")) << out;
}

// With the service's descriptors below FD_SETSIZE all taken (it inherits
// 1,100 open ones above a gap, and connections to its process TCP server
// fill the gap), telnet sessions still log in and run commands, and each
// session's descriptors are given back.
TEST_F(CliTest, SessionsWorkAboveFdSetSizeAndGiveTheirDescriptorsBack) {
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlim_t wanted = 4096;
  ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is too low for this test";
  const rlimit saved = limit;
  limit.rlim_cur = std::max(limit.rlim_cur, wanted);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  // Descriptors the service inherits: every number from 160 to 1,260.
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd <= 1260; fd = open("/dev/null", O_RDONLY)) held.push_back(fd);
  for (auto it = held.begin(); it != held.end();) {
    if (*it < 160) {
      close(*it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  m_tcpPort = m_tcpHold.Port();
  Start("idlesecond = 0\n", false, "[ZOLMService]\nRegisterTimeoutMs = 120000\n");
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  if (HasFatalFailure()) return;
  m_telnet.Close();
  std::vector<int> fill;
  const pid_t pid = m_service->Pid();
  const auto lowFree = [&] {
    const std::vector<int> fds = OpenDescriptors(pid);
    int used = 0;
    for (int fd : fds) used += fd < FD_SETSIZE ? 1 : 0;
    return FD_SETSIZE - used;
  };
  for (int source = 2; source < 40 && lowFree() > 0; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    // Each connection is a descriptor of the service once it is accepted.
    const size_t want = OpenDescriptors(pid).size() + 12;
    for (int i = 0; i < 12; ++i) {
      const int fd = ConnectFrom(from.c_str(), m_tcpPort);
      if (fd >= 0) fill.push_back(fd);
    }
    zolm_test::WaitUntil([&] { return OpenDescriptors(pid).size() >= want || lowFree() <= 0; }, 5000);
  }
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return lowFree() <= 0; }, 20000)) << lowFree() << " low descriptors free";
  // The last connections of the fill may still wait in the listener: the
  // count is taken once the service has accepted every one.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return UnacceptedConnections(m_tcpPort) == 0; }, 20000))
      << UnacceptedConnections(m_tcpPort) << " connections not accepted";
  const size_t baseline = OpenDescriptors(pid).size();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Telnet operatorLine;
    ASSERT_TRUE(operatorLine.Connect(m_port));
    ASSERT_TRUE(operatorLine.Login("admin", "secret"));
    const std::string out = operatorLine.Run("ip", "Specify a Ip to start");
    EXPECT_NE(std::string::npos, out.find("Specify a Ip to start")) << out;
  }
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return OpenDescriptors(pid).size() <= baseline; }, 20000))
      << OpenDescriptors(pid).size() << " descriptors after the sessions, " << baseline << " before";
  for (int fd : fill) close(fd);
}

// Connections wait for the one session in arrival order, two from one
// source and eight in all: one more is told so and closed at once. A
// connection that does not log in is ended after the login time, long
// before the idle time; those that left while waiting take no turn, and an
// operator from another source logs in after the one waiting ahead.
TEST_F(CliTest, WaitingConnectionsAreCappedAndOneThatDoesNotLogInGoesAfterTheLoginTime) {
  Start("idlesecond = 120\nloginsecond = 2\n");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m_telnet.WaitFor("Username: "));
  const Clock::time_point started = Clock::now();
  std::vector<std::unique_ptr<Telnet>> waiting;
  const auto connect = [&](const char* from) {
    waiting.emplace_back(new Telnet);
    EXPECT_TRUE(waiting.back()->Connect(m_port, 20000, from)) << from;
    return waiting.back().get();
  };
  const auto refused = [&](Telnet* line) {
    return line->WaitFor("Too many connections wait for the command line", 10000) && line->WaitClosed(10000);
  };
  connect("127.0.0.1");
  connect("127.0.0.1");
  EXPECT_TRUE(refused(connect("127.0.0.1"))) << "a third connection from one source waits";
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5", "127.0.0.5"}) connect(from);
  EXPECT_TRUE(refused(connect("127.0.0.6"))) << "a ninth connection waits";
  // The session that never logs in ends after the login time.
  EXPECT_TRUE(m_telnet.WaitClosed(30000));
  EXPECT_LT(MsSince(started), 30000);
  // Every waiting one but the first leaves; the operator comes after it.
  for (size_t i = 1; i < waiting.size(); ++i) waiting[i]->Close();
  Telnet operatorLine;
  ASSERT_TRUE(operatorLine.Connect(m_port, 20000, "127.0.0.7"));
  EXPECT_TRUE(operatorLine.Login("admin", "secret")) << operatorLine.Since();
  EXPECT_TRUE(waiting[0]->WaitClosed(1000)) << "the one waiting ahead had its turn first";
}

}  // namespace
