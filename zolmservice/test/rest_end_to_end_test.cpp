// The REST road through the built service program: curl against its web
// server (api_url /zolm/v1/, login off) reaches two attached test processes
// and the service's own APIs, the documentation groups list what they
// registered, a WebSocket text is echoed through a process, and a process
// that leaves takes its APIs with it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"
#include "process_client.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace {

using namespace zolm_service_test;
using zolm_test::PumpUntil;

// A process that answers every call for its patterns at once with what it
// was given, and echoes WebSocket texts when asked to.
// The register guard of the root the last LayOut made.
uint16_t g_registerGuard = 0x1234;

template <class Base>
class CRestProcessT : public CTestProcess<Base> {
 public:
  CRestProcessT(uint16_t jno, const std::string& name, bool echo)
      : CTestProcess<Base>(g_registerGuard, jno, name), m_name(name), m_echo(echo) {
    this->m_client.SetLocation(0, 0, 0, jno);
    this->m_client.SetInterval(CYMTimeValue(0, 200000));
  }
  void HandlePdu(const char* msg, unsigned long length) override {
    const uint16_t type = ZOLMGetMessageType(msg);
    if (type == 129 || type == 182) {
      Json::Value in = Parse(std::string(msg + kZOLMHeaderSize, length - kZOLMHeaderSize));
      Json::Value out(Json::objectValue);
      out["transportid"] = in["transportid"];
      if (type == 129 && m_hold) {
        m_held.push_back(in);
      } else if (type == 129) {
        ++m_calls;
        Json::Value echo(Json::objectValue);
        echo["who"] = m_name;
        for (const char* key : {"url", "method", "param1", "param2"}) echo[key] = in[key];
        out["code"] = "200";
        out["status"] = "OK";
        out["content"] = echo.toStyledString();
        Send(144, out);
      } else if (m_echo) {
        out["strcontent"] = "echo:" + in["websocketdata"].asString();
        Send(183, out);
      }
    }
    CTestProcess<Base>::HandlePdu(msg, length);
  }
  void Send(uint16_t type, const Json::Value& body) {
    const std::string text = body.toStyledString();
    this->SendZOLMMessage(type, 0, text.data(), static_cast<unsigned long>(text.size()));
  }
  std::string m_name;
  bool m_echo;
  int m_calls = 0;
  bool m_hold = false;  // calls are kept in m_held, not answered
  std::vector<Json::Value> m_held;
};
typedef CRestProcessT<zolm::utils::CZOLMIPCStreamBase> CRestProcess;

// The processes run on this thread: it serves them while the command runs.
std::string RunWhilePumping(const std::string& command) {
  auto result = std::async(std::launch::async, [command] { return RunCommand(command); });
  PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  return result.get();
}

struct CAnswer {
  int status = 0;
  std::string body;
};

const char kEcho[] = R"(
import asyncio, sys, websockets
async def main(uri):
    async with websockets.connect(uri, close_timeout=30) as ws:
        await ws.send("hello")
        print(await asyncio.wait_for(ws.recv(), 50), flush=True)
asyncio.run(main(sys.argv[1]))
)";

class RestEndToEndTest : public ::testing::Test {
 public:
  // The laid-out root with free ports and the web server on `m_web`, with
  // no login unless `login`.
  void LayOut(bool login = false) {
    const std::string root = m_root.path();
    const std::string program = ZOLMSERVICE_PROGRAM;
    const std::string build = program.substr(0, program.rfind("/bin/"));
    ASSERT_EQ(0, system((std::string("bash ") + ZOLM_LAYOUT_SCRIPT + " '" + build + "' '" + root + "' > /dev/null").c_str()));
    g_registerGuard = RegisterGuardOf(root);
    Json::Value servers;
    ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(root + "/conf/appserver.json", servers));
    m_ipcPath = servers["appservers"][0]["ipcpath"].asString();
    servers["appservers"][1]["port"] = m_tcp.Port();
    ASSERT_EQ(CYM_OK, zolm::utils::zolm_write_json(root + "/conf/appserver.json", servers));
    Json::Value data;
    ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(root + "/conf/zolm_dataserver.json", data));
    data["dataserver"][0]["listen_ipaddr"] = "127.0.0.1:" + std::to_string(zolm_test::PickLoopbackPort(true));
    ASSERT_EQ(CYM_OK, zolm::utils::zolm_write_json(root + "/conf/zolm_dataserver.json", data));
    // The root's sample script stays: the process table lists its runner.
    std::ifstream in(root + "/conf/zolmservice.cfg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fresh root answers this host only, below the service's API prefix.
    for (const char* fresh : {"\nserver_ip = 127.0.0.1\n", "\nsship = 127.0.0.1\n", "\napi_url = /zolm/v1/\n",
                              "\nauth_username = admin\n"}) {
      EXPECT_NE(std::string::npos, text.find(fresh)) << fresh;
    }
    std::vector<std::pair<std::string, std::string>> edits = {
        {"ControlPort = 33333", "ControlPort = " + std::to_string(TestControlPort())},
        {"server_port = 8181", "server_port = " + std::to_string(m_web.Port())},
        {"sshport = 8801", "sshport = 0"},
        {"telnetport = 8802", "telnetport = 0"},
    };
    if (!login) edits.emplace_back("zolmauth = true", "zolmauth = false");
    for (const auto& e : edits) {
      const size_t at = text.find(e.first);
      ASSERT_NE(std::string::npos, at) << e.first;
      text.replace(at, e.first.size(), e.second);
    }
    zolm_test::WriteFile(root + "/conf/zolmservice.cfg", text);
  }
  // The web account's secret that the layout made.
  std::string WebSecret() {
    std::ifstream in(m_root.path() + "/conf/zolmservice.cfg");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 16, "auth_password = ") == 0) return line.substr(16);
    }
    return std::string();
  }
  CAnswer Curl(const std::string& path, const std::string& args = "") {
    const std::string out = RunWhilePumping("curl -s --path-as-is -w '\\n%{http_code}' " + args + " 'http://127.0.0.1:" +
                                            std::to_string(m_web.Port()) + path + "' 2>&1");
    CAnswer a;
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    return a;
  }

  zolm_test::TempRoot m_root;
  zolm_test::LoopbackPort m_web, m_tcp;
  std::string m_ipcPath;
};

// With the login on, a request with a body and without valid credentials
// is answered 401 after its head, before any of its body is sent, and its
// connection closes; the same head with the web account's credentials
// waits for the body as before.
TEST_F(RestEndToEndTest, ABodyWithoutCredentialsIsRefusedAfterItsHead) {
  LayOut(true);
  if (HasFatalFailure()) return;
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "Web server: ") >= 0 || !service.Running(); }, 60000))
      << service.Peek();
  const auto head = [&](const std::string& authorization) {
    return "POST /zolm/v1/zolmprocess HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16000000\r\n" +
           authorization + "\r\n";
  };
  const std::string wrong = "Authorization: Basic " + moxbase::Base64Encode("admin:wrong", 11) + "\r\n";
  const std::string pair = "admin:" + WebSecret();
  const std::string right = "Authorization: Basic " + moxbase::Base64Encode(pair.data(), pair.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string authorization;
    bool refused;
  };
  const Case cases[] = {{"no credentials", "", true}, {"a wrong password", wrong, true}, {"the web account", right, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_web.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    const std::string bytes = head(c.authorization);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    std::string answer;
    bool closed = false;
    zolm_test::WaitUntil(
        [&] {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 100) <= 0) return false;
          char buf[4096];
          const ssize_t n = recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) {
            closed = true;
            return true;
          }
          answer.append(buf, static_cast<size_t>(n));
          return false;
        },
        c.refused ? 20000 : 2000);
    if (c.refused) {
      EXPECT_EQ(0u, answer.find("HTTP/1.1 401")) << answer;
      EXPECT_TRUE(closed);
    } else {
      EXPECT_TRUE(answer.empty()) << "answered before the body came: " << answer;
    }
    close(fd);
  }
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

// Whether the service has closed `fd` (end of file or reset), not waiting.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

size_t CountClosed(const std::vector<int>& fds) {
  size_t closed = 0;
  for (int fd : fds) closed += ClosedByPeer(fd) ? 1 : 0;
  return closed;
}

// An intruder's idle connections with the login on: one address keeps no
// more than its share (the rest is closed at once), twenty addresses
// filling every place leave room for the web account's curl and for the
// login page, and what never logs in goes after the head timeout.
void IdleIntrudersLeaveRoom(RestEndToEndTest& test, const std::string& protocol) {
  test.LayOut(true);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string root = test.m_root.path();
  const uint16_t port = test.m_web.Port();
  const std::string config = root + "/conf/zolmservice.cfg";
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\nhttp_type = http\n");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, 19, "\nhttp_type = " + protocol + "\nheader_timeout = 6\n");
  zolm_test::WriteFile(config, text);
  ASSERT_EQ(0, system(("mkdir -p '" + root + "/resources/html/zolm/ui'").c_str()));
  zolm_test::WriteFile(root + "/resources/html/zolm/ui/index.html", "<html>login</html>\n");
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root);
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "Web server: ") >= 0 || !service.Running(); }, 60000))
      << service.Peek();
  std::vector<int> one;
  for (int i = 0; i < 40; ++i) {
    const int fd = zolm_test::ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << strerror(errno);
    one.push_back(fd);
  }
  // The share of one address stays; the rest is closed at once.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return CountClosed(one) >= 24; }, 30000)) << CountClosed(one);
  EXPECT_EQ(24u, CountClosed(one));
  std::vector<int> many;
  for (int source = 1; source <= 20; ++source) {
    const std::string from = "127.0.1." + std::to_string(source);
    for (int i = 0; i < 16; ++i) {
      const int fd = zolm_test::ConnectFrom(from.c_str(), port);
      ASSERT_GE(fd, 0) << strerror(errno);
      many.push_back(fd);
    }
  }
  // 16 + 320 idle connections: the oldest of the crowded addresses give
  // way, so that no more than 256 wait.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return CountClosed(one) + CountClosed(many) >= 24 + 80; }, 30000))
      << CountClosed(one) + CountClosed(many);
  const std::string pair = "admin:" + test.WebSecret();
  const std::string curl = "curl -s -k -o /dev/null -w '%{http_code}' --max-time 30 " + protocol +
                           "://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ("200", RunCommand(curl + "/zolm/v1/zolmprocess -u '" + pair + "'"));
  EXPECT_EQ("401", RunCommand(curl + "/zolm/v1/zolmprocess"));
  EXPECT_EQ("200", RunCommand(curl + "/zolm/ui/index.html"));
  // Nothing that did not log in outlives the head timeout (the keep-alive
  // time, 65 s, bounded them before).
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return CountClosed(one) + CountClosed(many) == 360; }, 40000))
      << CountClosed(one) + CountClosed(many);
  for (int fd : one) close(fd);
  for (int fd : many) close(fd);
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

TEST_F(RestEndToEndTest, IdleConnectionsBeforeLoginAreCappedAndTheWebAccountStillGetsIn) {
  IdleIntrudersLeaveRoom(*this, "http");
}

TEST_F(RestEndToEndTest, IdleConnectionsBeforeTheTlsHandshakeOrLoginAreCappedAndTheWebAccountStillGetsIn) {
  IdleIntrudersLeaveRoom(*this, "https");
}

// A root as the installation script lays it out: its web account logs in,
// the service's own APIs answer below /zolm/v1/, and the start says where
// everything is.
TEST_F(RestEndToEndTest, AFreshRootAnswersItsRestApisToItsWebAccount) {
  // The secret is the owner's alone, as the accounts' file is.
  LayOut(true);
  if (HasFatalFailure()) return;
  struct stat info {};
  ASSERT_EQ(0, stat((m_root.path() + "/conf/zolmservice.cfg").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  const std::string secret = WebSecret();
  ASSERT_EQ(24u, secret.size()) << secret;
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  const std::string web = "http://127.0.0.1:" + std::to_string(m_web.Port());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "Web server: ") >= 0 || !service.Running(); }, 60000))
      << service.Peek();
  EXPECT_GE(FindLine(service.Peek(), "Command line: telnet 127.0.0.1:0, SSH off; accounts in " + m_root.path() +
                                         "/conf/users.json"),
            0)
      << service.Peek();
  EXPECT_GE(FindLine(service.Peek(), "Web server: " + web + "/, REST APIs below " + web +
                                         "/zolm/v1/; login: auth_username and auth_password of [WebServer] in " +
                                         m_root.path() + "/conf/zolmservice.cfg"),
            0)
      << service.Peek();

  const std::string account = "-u 'admin:" + secret + "'";
  EXPECT_EQ(401, Curl("/zolm/v1/zolmprocess").status);
  EXPECT_EQ(401, Curl("/zolm/v1/zolmprocess", "-u 'admin:wrong'").status);
  // The service's process table lists the sample's runner once it reported.
  CAnswer processes;
  zolm_test::WaitUntil([&] {
    processes = Curl("/zolm/v1/zolmprocess", account);
    return processes.body.find("zolmxml") != std::string::npos;
  }, 30000);
  ASSERT_EQ(200, processes.status) << processes.body;
  Json::Value table = Parse(processes.body);
  ASSERT_TRUE(table.isArray()) << processes.body;
  bool sample = false;
  for (const Json::Value& p : table) sample = sample || p["processName"].asString() == "zolmxml";
  EXPECT_TRUE(sample) << processes.body;
  CAnswer cluster = Curl("/zolm/v1/cluster", account);
  EXPECT_EQ(200, cluster.status);
  EXPECT_TRUE(Parse(cluster.body).isMember("nodes")) << cluster.body;
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

// A listening socket on a free loopback port, held while the object lives.
class BusyPort {
 public:
  BusyPort() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_fd, 1) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  ~BusyPort() { close(m_fd); }
  std::string Port() const { return std::to_string(m_port); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Ports held by someone else: the service starts all the same, with one
// line per port naming it and its setting, and its report says which
// listener is missing.
TEST_F(RestEndToEndTest, PortsThatCannotBeBoundAreNamedWithTheirSettings) {
  LayOut();
  if (HasFatalFailure()) return;
  BusyPort telnet, ssh, web;
  const std::string cfg = m_root.path() + "/conf/zolmservice.cfg";
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& e : std::vector<std::pair<std::string, std::string>>{
           {"telnetport = 0", "telnetport = " + telnet.Port()},
           {"sshport = 0", "sshport = " + ssh.Port()},
           {"server_port = " + std::to_string(m_web.Port()), "server_port = " + web.Port()}}) {
    const size_t at = text.find(e.first);
    ASSERT_NE(std::string::npos, at) << e.first;
    text.replace(at, e.first.size(), e.second);
  }
  zolm_test::WriteFile(cfg, text);
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] {
        return (FindLine(service.Peek(), "Web server: ") >= 0 &&
                FindLine(service.Peek(), "the telnet port 127.0.0.1:" + telnet.Port()) >= 0) ||
               !service.Running();
      },
      60000))
      << service.Peek();
  const std::string& out = service.Peek();
  EXPECT_GE(FindLine(out, "[ERR] zolmservice: the telnet port 127.0.0.1:" + telnet.Port() +
                              " cannot be bound (setting [CLI] telnetip, telnetport): Address already in use"),
            0)
      << out;
  EXPECT_GE(FindLine(out, "[ERR] zolmservice: the SSH port 127.0.0.1:" + ssh.Port() +
                              " cannot be bound (setting [CLI] sship, sshport)"),
            0)
      << out;
  EXPECT_GE(FindLine(out, "[ERR] zolmservice: the web server cannot listen on 127.0.0.1:" + web.Port() +
                              " (http; setting [WebServer] server_ip, server_port)"),
            0)
      << out;
  EXPECT_EQ(std::string::npos, out.find("bind: ")) << out;
  // The telnet listener binds on a thread of its own: only its line is sure.
  EXPECT_GE(FindLine(out, "Command line: telnet 127.0.0.1:" + telnet.Port()), 0) << out;
  EXPECT_GE(FindLine(out, ", SSH 127.0.0.1:" + ssh.Port() + " (not listening); accounts in "), 0) << out;
  EXPECT_GE(FindLine(out, "Web server: http://127.0.0.1:" + web.Port() + "/ (not listening)"), 0) << out;
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

TEST_F(RestEndToEndTest, ProcessesAndTheServiceAnswerThroughTheWebServer) {
  LayOut();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return FindLine(service.Peek(), "deplo appserver success") >= 0 ||
                                                !service.Running(); }, 60000));
  ASSERT_GE(FindLine(service.Peek(), "deplo appserver success"), 0) << service.Peek();
  // The boot ends with the sample's runner attached; processes attach after it.
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "zolmxml sample: attached to the service") >= 0 || !service.Running(); },
      60000))
      << service.Peek();

  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  auto items = std::make_unique<CRestProcess>(5, "items", true);
  CRestProcess lists(6, "lists", false);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, items->Connect(CYMIPCAddr(m_ipcPath.c_str())));
  ASSERT_EQ(CYM_OK, lists.Connect(CYMIPCAddr(m_ipcPath.c_str())));
  const bool registered = PumpUntil([&] { return items->m_registered == 1 && lists.m_registered == 1; }, 60000);
  zolm_test::GetCapturedStdout();
  ASSERT_TRUE(registered) << items->m_registered << "/" << items->m_refused << " " << lists.m_registered << "/"
                          << lists.m_refused << " connects " << items->m_connected.size() << " "
                          << lists.m_connected.size() << "\n"
                          << service.Peek();
  items->Send(127, Parse(R"({"url": "/zolm/v1/app/items/{id}"})"));
  items->Send(130, Parse(R"({"name": "items", "description": "the items", "type": 1})"));
  items->Send(132, Parse(R"({"name": "/app/items/{id}", "content": "{\"get\": {}}", "type": 1})"));
  lists.Send(127, Parse(R"({"url": "/zolm/v1/app/items/list"})"));
  lists.Send(127, Parse(R"({"url": "/zolm/v1/zolmprocess"})"));  // the service's own: refused

  // The registrations travel on their own links: wait until both answer.
  ASSERT_TRUE(zolm_test::WaitUntil([&] {
    return Curl("/zolm/v1/app/items/list").status == 200 && Curl("/zolm/v1/app/items/3").status == 200;
  }, 30000)) << service.Peek();

  const struct {
    const char* path;
    const char* who;
    const char* url;
    const char* param1;
    const char* param2;
  } calls[] = {
      {"/zolm/v1/app/items/7?verbose=1&x", "items", "/zolm/v1/app/items/{id}", R"([{"0": "7"}])",
       R"([{"verbose": "1"}])"},
      {"/zolm/v1/app/items/list/", "lists", "/zolm/v1/app/items/list", "null", "null"},
  };
  for (const auto& c : calls) {
    CAnswer a = Curl(c.path);
    ASSERT_EQ(200, a.status) << c.path << " " << a.body;
    Json::Value echo = Parse(a.body);
    EXPECT_EQ(c.who, echo["who"].asString()) << c.path;
    EXPECT_EQ(c.url, echo["url"].asString()) << c.path;
    EXPECT_EQ("GET", echo["method"].asString()) << c.path;
    EXPECT_EQ(Parse(c.param1), echo["param1"]) << c.path;
    EXPECT_EQ(Parse(c.param2), echo["param2"]) << c.path;
  }

  // The service's own APIs. Its process learns of the processes the
  // service launched (the sample script's runner) as they report: wait for
  // the table.
  CAnswer processes;
  zolm_test::WaitUntil([&] {
    processes = Curl("/zolm/v1/zolmprocess");
    return !processes.body.empty();
  }, 30000);
  ASSERT_EQ(200, processes.status) << processes.body;
  Json::Value table = Parse(processes.body);
  ASSERT_TRUE(table.isArray()) << processes.body;
  ASSERT_GE(table.size(), 1u);
  const std::vector<std::string> members = {"bootFlag", "cateGory", "desc", "isApp", "operationState", "origin",
                                            "pid", "pno", "processName", "processOperation", "processPath",
                                            "processURL", "restartCout", "sysbootFlags", "title", "version"};
  for (const Json::Value& p : table) {
    EXPECT_EQ(members, p.getMemberNames()) << p.toStyledString();
    EXPECT_TRUE(p["pid"].isUInt() && p["bootFlag"].isUInt() && p["restartCout"].isUInt() && p["pno"].isInt());
    EXPECT_TRUE(p["isApp"].isString() && p["processName"].isString());
    EXPECT_FALSE(p["processName"].asString().empty());
  }
  // The service's own process holds the configuration store: the root's
  // settings, without the secret ones, and what a process added.
  lists.Send(80, Parse(R"({"key": "rest-item", "value": "from a process"})"));
  CAnswer config;
  Json::Value configItems;
  ASSERT_TRUE(zolm_test::WaitUntil([&] {
    config = Curl("/zolm/v1/zolmconfig");
    configItems = Parse(config.body);
    return config.body.find("rest-item") != std::string::npos;
  }, 30000)) << config.body;
  EXPECT_EQ(200, config.status);
  ASSERT_TRUE(configItems.isArray()) << config.body;
  std::map<std::string, std::string> configMap;
  for (const Json::Value& item : configItems) {
    EXPECT_EQ((std::vector<std::string>{"key", "value"}), item.getMemberNames()) << item.toStyledString();
    configMap[item["key"].asString()] = item["value"].asString();
  }
  EXPECT_EQ("from a process", configMap["rest-item"]);
  EXPECT_EQ(std::to_string(TestControlPort()), configMap["ControlPort"]);
  for (const char* secret : {"Password", "RegisterGuard", "ControlGuard"}) EXPECT_EQ(0u, configMap.count(secret));
  CAnswer cluster = Curl("/zolm/v1/cluster");
  EXPECT_EQ(200, cluster.status);
  EXPECT_TRUE(Parse(cluster.body).isMember("nodes")) << cluster.body;
  CAnswer post = Curl("/zolm/v1/cluster", "-X POST -d x");
  EXPECT_EQ(200, post.status);
  EXPECT_EQ("", post.body);
  EXPECT_EQ(404, Curl("/zolm/v1/zolmprocess/x").status);
  // A request larger than one process-link message carries is answered 413
  // at once, and never reaches the process.
  zolm_test::WriteFile(m_root.path() + "/big.json", std::string(70000, 'x'));
  EXPECT_EQ(413, Curl("/zolm/v1/app/items/list", "-X POST --data-binary @'" + m_root.path() + "/big.json'").status);
  EXPECT_EQ(0, lists.m_calls - 2);  // lists got only its own two calls

  // The documentation of the three groups.
  Json::Value v1 = Parse(Curl("/zolm/v1/docs/apisv1/swagger.json").body);
  ASSERT_TRUE(v1["tags"].isArray()) << v1.toStyledString();
  EXPECT_EQ(Parse(R"({"description": "quert cluster state", "name": "cluster", "type": 0})"), v1["tags"][0]);
  EXPECT_EQ(3u, v1["tags"].size());
  for (const char* path : {"/cluster", "/zolmconfig", "/zolmprocess"}) EXPECT_TRUE(v1["paths"].isMember(path)) << path;
  for (const char* def : {"GetClusterState", "getzolmconfigresult", "GetZOLMProcess"})
    EXPECT_TRUE(v1["definitions"].isMember(def)) << def;
  Json::Value apps = Parse(Curl("/zolm/v1/docs/apisapps/swagger.json").body);
  EXPECT_EQ(Parse(R"([{"description": "the items", "name": "items", "type": 1}])"), apps["tags"]);
  EXPECT_EQ(Parse(R"({"/app/items/{id}": {"get": {}}})"), apps["paths"]);
  Json::Value other = Parse(Curl("/zolm/v1/docs/apisother/swagger.json").body);
  EXPECT_EQ("2.0", other["swagger"].asString());
  EXPECT_TRUE(other["tags"].isNull() && other["paths"].isNull() && other["definitions"].isNull());

  // A WebSocket text reaches the processes as 182; the echo's 183 reaches the browser.
  zolm_test::WriteFile(m_root.path() + "/echo.py", kEcho);
  const std::string echoed = RunWhilePumping("/usr/bin/python3 '" + m_root.path() + "/echo.py' 'ws://127.0.0.1:" +
                                             std::to_string(m_web.Port()) + "/zolm/websocket' 2>&1");
  EXPECT_EQ("echo:hello\n", echoed);

  // The items process leaves: its pattern and documentation go with it.
  items->Close(0);
  items.reset();
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Curl("/zolm/v1/app/items/7").status == 404; }, 30000));
  EXPECT_EQ(200, Curl("/zolm/v1/app/items/list").status);
  Json::Value appsAfter = Parse(Curl("/zolm/v1/docs/apisapps/swagger.json").body);
  EXPECT_TRUE(appsAfter["tags"].isNull() && appsAfter["paths"].isNull()) << appsAfter.toStyledString();

  lists.Close(0);
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

// A process that claims the service's pid in its register request is not
// the service: it cannot take the service's process list, which answers
// all the same once that process has left.
TEST_F(RestEndToEndTest, AProcessClaimingTheServicePidTakesNoneOfItsApis) {
  LayOut();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "zolmxml sample: attached to the service") >= 0 || !service.Running(); },
      60000))
      << service.Peek();
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  // The service's own answer: its process table, a JSON array.
  CAnswer last;
  const auto serviceAnswers = [&] {
    last = Curl("/zolm/v1/zolmprocess");
    return last.status == 200 && Parse(last.body).isArray();
  };
  ASSERT_TRUE(zolm_test::WaitUntil(serviceAnswers, 30000)) << last.status << " " << last.body << "\n"
                                                           << service.Peek();

  auto impostor = std::make_unique<CRestProcess>(7, "impostor", false);
  impostor->m_client.SetProcess("impostor", static_cast<uint32_t>(service.Pid()));
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, impostor->Connect(CYMIPCAddr(m_ipcPath.c_str())));
  const bool registered = PumpUntil([&] { return impostor->m_registered == 1; }, 60000);
  zolm_test::GetCapturedStdout();
  ASSERT_TRUE(registered) << impostor->m_refused << "\n" << service.Peek();
  impostor->Send(127, Parse(R"({"url": "/zolm/v1/zolmprocess"})"));
  impostor->Send(127, Parse(R"({"url": "/zolm/v1/app/impostor"})"));
  // The link keeps its order: once the second pattern answers, the first
  // was handled.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Curl("/zolm/v1/app/impostor").status == 200; }, 30000))
      << service.Peek();
  EXPECT_TRUE(serviceAnswers()) << last.status << " " << last.body;
  EXPECT_EQ(1, impostor->m_calls);  // only its own pattern's call

  impostor->Close(0);
  impostor.reset();
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Curl("/zolm/v1/app/impostor").status == 404; }, 30000));
  EXPECT_TRUE(serviceAnswers()) << last.status << " " << last.body;
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

// The fresh root over HTTPS, as openssl s_client sees it: the node
// certificate names 127.0.0.1, ::1, localhost and this host (so that a
// browser that trusts it opens the root's pages), TLS 1.2 offers only AEAD
// suites with forward secrecy, and nothing below TLS 1.2 is taken.
TEST_F(RestEndToEndTest, TheFreshRootsHttpsHasANamedCertificateAndOnlyAeadSuitesWithForwardSecrecy) {
  ZOLM_REQUIRE_TOOL(system("command -v openssl > /dev/null 2>&1") == 0, "openssl");
  LayOut();
  if (HasFatalFailure()) return;
  const std::string config = m_root.path() + "/conf/zolmservice.cfg";
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\nhttp_type = http\n");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, 19, "\nhttp_type = https\n");
  zolm_test::WriteFile(config, text);
  const std::string cert = m_root.path() + "/system/privatefile/servercert.pem";
  const std::string names = RunCommand("openssl x509 -noout -ext subjectAltName -in '" + cert + "' 2>&1");
  const std::string host = RunCommand("hostname 2> /dev/null | tr -d '\\n'");
  for (const std::string& name : {std::string("IP Address:127.0.0.1"), std::string("IP Address:0:0:0:0:0:0:0:1"),
                                  std::string("DNS:localhost"), "DNS:" + host}) {
    EXPECT_NE(std::string::npos, names.find(name)) << name << "\n" << names;
  }

  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "Web server: ") >= 0 || !service.Running(); }, 60000))
      << service.Peek();
  const std::string client = "openssl s_client -connect 127.0.0.1:" + std::to_string(m_web.Port()) +
                             " -CAfile '" + cert + "' -verify_return_error ";
  auto handshake = [&](const std::string& args) { return RunWhilePumping(client + args + " < /dev/null 2>&1"); };
  // The certificate verifies for each of its names.
  for (const std::string& check : {std::string("-verify_ip 127.0.0.1"), std::string("-verify_hostname localhost"),
                                   "-verify_hostname " + host}) {
    const std::string out = handshake(check);
    EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << check << "\n" << out;
  }
  const std::string tls12 = handshake("-tls1_2");
  EXPECT_TRUE(std::regex_search(tls12, std::regex(R"(Cipher is ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305))")))
      << tls12;
  // Suites without forward secrecy or without AEAD, and old versions, find
  // no handshake.
  for (const char* refused : {"-tls1_2 -cipher AES128-SHA", "-tls1_2 -cipher AES256-GCM-SHA384",
                              "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256",
                              "-tls1_1 -cipher ALL@SECLEVEL=0"}) {
    const std::string out = handshake(refused);
    EXPECT_NE(std::string::npos, out.find("Cipher is (NONE)")) << refused << "\n" << out;
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(Cipher is [A-Z])"))) << refused << "\n" << out;
  }
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

// A process attached over TCP with the "app" account sends REST answers
// (144, 128) and log-outs (143) for every small connection id, while the
// administrator's call waits for another process: the call gets that
// process's answer.
TEST_F(RestEndToEndTest, AnotherProcessCannotAnswerOrEndACallItWasNotGiven) {
  LayOut(true);
  if (HasFatalFailure()) return;
  Json::Value users;
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(m_root.path() + "/conf/users.json", users));
  const std::string appSecret = users["users"][0]["password"].asString();
  ASSERT_FALSE(appSecret.empty());
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, m_root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "zolmxml sample: attached to the service") >= 0 || !service.Running(); },
      60000))
      << service.Peek();
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());

  CRestProcess owner(5, "owner", false);
  CRestProcessT<zolm::utils::CZOLMTCPSessionBase> intruder(6, "intruder", false);
  intruder.UsePPP("app", appSecret);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, owner.Connect(CYMIPCAddr(m_ipcPath.c_str())));
  ASSERT_EQ(CYM_OK, intruder.Connect(CYMInetAddr("127.0.0.1", m_tcp.Port())));
  const bool registered = PumpUntil([&] { return owner.m_registered == 1 && intruder.m_registered == 1; }, 60000);
  zolm_test::GetCapturedStdout();
  ASSERT_TRUE(registered) << owner.m_registered << " " << intruder.m_registered << "/" << intruder.m_pppFailures
                          << "\n" << service.Peek();
  owner.Send(127, Parse(R"({"url": "/zolm/v1/app/owner"})"));
  const std::string account = "-u 'admin:" + WebSecret() + "'";
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Curl("/zolm/v1/app/owner", account).status == 200; }, 30000));
  owner.m_hold = true;

  auto call = std::async(std::launch::async, [&] {
    return RunCommand("curl -s -m 60 -w '\\n%{http_code}' " + account + " 'http://127.0.0.1:" +
                      std::to_string(m_web.Port()) + "/zolm/v1/app/owner' 2>&1");
  });
  ASSERT_TRUE(PumpUntil([&] { return !owner.m_held.empty(); }, 60000)) << service.Peek();
  for (int id = 1; id <= 256; ++id) {
    Json::Value forged(Json::objectValue);
    forged["transportid"] = std::to_string(id);
    intruder.Send(143, forged);
    forged["strcontent"] = "forged 128";
    intruder.Send(128, forged);
    forged["code"] = "200";
    forged["status"] = "OK";
    forged["content"] = "forged 144";
    intruder.Send(144, forged);
  }
  // The intruder's link keeps its order: an answer to its own request
  // shows that the service has read all of the above.
  intruder.Send(127, Parse(R"({"url": "/zolm/v1/app/marker"})"));
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Curl("/zolm/v1/app/marker", account).status == 200; }, 30000))
      << service.Peek();
  const bool answered = call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  ASSERT_FALSE(answered) << "answered by the intruder: " << call.get();

  Json::Value answer(Json::objectValue);
  answer["transportid"] = owner.m_held[0]["transportid"];
  answer["code"] = "200";
  answer["status"] = "OK";
  answer["content"] = "owner's answer";
  owner.Send(144, answer);
  ASSERT_TRUE(PumpUntil([&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  EXPECT_EQ("owner's answer\n200", call.get());
  EXPECT_TRUE(ShutDown(service)) << service.Peek();
}

}  // namespace
