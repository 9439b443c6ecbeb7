// Runs the built service program on a temporary installation root, sees it
// listening on the control port and stops it with a shutdown datagram or a
// signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include <json/json.h>
#include <openssl/ssl.h>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMShmIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "ZOLMSqliteDB.h"
#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"
#include "process_client.h"
#include "qmemipc/qmemipc.h"
#include "service_chain.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;

// Runs the service on `root` once: listening, then stopped by a shutdown
// datagram (answered "ok") or, with `signo`, by that signal; a clean end
// with status 0 and the shutdown lines in order.
void RunAndShutDown(const std::string& root, int signo = 0) {
  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root);
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return IsControlPortBound() || !service.Running(); }, 60000));
  ASSERT_TRUE(IsControlPortBound()) << service.Output();

  if (signo) {
    service.Signal(signo);
  } else {
    int fd = ControlSocket();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendDatagram(fd, ControlDatagram(0, 0x5A4F4C4D)));
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 20000));
    char reply[8] = {0};
    EXPECT_EQ(2, recv(fd, reply, sizeof(reply), 0));
    EXPECT_EQ(std::string("ok"), std::string(reply));
    close(fd);
  }

  int status = 0;
  ASSERT_TRUE(service.WaitExit(status, 60000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string output = service.Output();
  const int running = FindLine(output, "[INFO] zolmservice: running on");
  const int shutdown = FindLine(output, "ShutdownSystem");
  const int total = FindLine(output, "Total Process :1");
  const int terminated = FindLine(output, "All Process is terminated! terminate zolmservice process!");
  const int deployed = FindLine(output, "deplo deploy config success");
  const int channels = FindLine(output, "ShutdownAllAppChannel");
  // Every line is there (an order check alone passes when the first is missing).
  for (int line : {deployed, running, shutdown, channels, total, terminated}) ASSERT_GE(line, 0) << output;
  EXPECT_LT(deployed, running);
  EXPECT_LT(running, shutdown) << output;
  EXPECT_LT(channels, FindLine(output, "ShutdownZOLMImp"));
  EXPECT_LT(shutdown, total) << output;
  EXPECT_LT(total, terminated) << output;
  EXPECT_FALSE(IsControlPortBound());
}

TEST(EndToEndTest, ServiceListensAndShutsDownTwiceOnOneRoot) {
  zolm_test::TempRoot root;
  ASSERT_TRUE(WriteNodeCertificate(root.path()));
  WriteServiceConfig(root.path());
  RunAndShutDown(root.path());
  // A second start against the same root (its store exists now) works too.
  ASSERT_TRUE(CYMFile::IsFile(root.path() + "/system/database/zolm/zolmservice.persis"));
  RunAndShutDown(root.path());
}


// Lays out `root` with the installation script, moves its tcp server to a
// free port and its control port to the test's, turns its web server off;
// the application servers
// as laid out in `servers`.
// The data port the last LayOutRoot gave the root.
uint16_t g_dataPort = 0;

void LayOutRoot(const std::string& root, Json::Value& servers, uint16_t& tcpPort) {
  const std::string program = ZOLMSERVICE_PROGRAM;
  const std::string build = program.substr(0, program.rfind("/bin/"));
  ASSERT_EQ(0, system((std::string("bash ") + ZOLM_LAYOUT_SCRIPT + " '" + build + "' '" + root + "' > /dev/null").c_str()));
  const CYMString file = root + "/conf/appserver.json";
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(file, servers));
  ASSERT_EQ(2u, servers["appservers"].size());
  Json::Value moved = servers;
  tcpPort = zolm_test::PickLoopbackPort();
  moved["appservers"][1]["port"] = tcpPort;
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_write_json(file, moved));
  // The data port too.
  const CYMString dataFile = root + "/conf/zolm_dataserver.json";
  Json::Value data;
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(dataFile, data));
  ASSERT_EQ(1u, data["dataserver"].size());
  EXPECT_EQ("127.0.0.1:44446", data["dataserver"][0]["listen_ipaddr"].asString());
  g_dataPort = zolm_test::PickLoopbackPort(true);
  data["dataserver"][0]["listen_ipaddr"] = "127.0.0.1:" + std::to_string(g_dataPort);
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_write_json(dataFile, data));
  const std::string cfg = root + "/conf/zolmservice.cfg";
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("ControlPort = 33333");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, strlen("ControlPort = 33333"), "ControlPort = " + std::to_string(TestControlPort()));
  // No web server: its laid-out port is a fixed one.
  const size_t web = text.find("server_port = 8181");
  ASSERT_NE(std::string::npos, web);
  text.replace(web, strlen("server_port = 8181"), "server_port = 0");
  // Nor the command line's: telnet on a port of the system's choosing, no SSH.
  for (const char* fixed : {"sshport = 8801", "telnetport = 8802"}) {
    const size_t at = text.find(fixed);
    ASSERT_NE(std::string::npos, at) << fixed;
    text.replace(at, strlen(fixed), std::string(fixed).substr(0, std::string(fixed).find('=') + 2) + "0");
  }
  zolm_test::WriteFile(cfg, text);
}

// The web server's certificate and key settings of a fresh root name a
// pair that loads, so switching "http_type" to "https" is all it takes.
TEST(EndToEndTest, AFreshRootsWebSettingsNameACertificateAndItsKey) {
  zolm_test::TempRoot root;
  Json::Value servers;
  uint16_t port = 0;
  LayOutRoot(root.path(), servers, port);
  if (HasFatalFailure()) return;
  std::ifstream in(root.path() + "/conf/zolmservice.cfg");
  std::string line, certificate, key;
  const std::string variable = "${ZOLM_ROOT}";
  while (std::getline(in, line)) {
    for (auto* setting : {&certificate, &key}) {
      const std::string name = setting == &certificate ? "ssl_certificate = " : "ssl_certificate_key = ";
      if (line.compare(0, name.size(), name) != 0) continue;
      *setting = line.substr(name.size());
      if (setting->compare(0, variable.size(), variable) == 0) setting->replace(0, variable.size(), root.path());
    }
  }
  ASSERT_FALSE(certificate.empty());
  ASSERT_FALSE(key.empty());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str())) << certificate;
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM)) << key;
  EXPECT_EQ(1, SSL_CTX_check_private_key(context.get()));
}

// A root laid out by the installation script starts with its "ipc" and
// "tcp" application servers and its own shared-memory IPC server, and a
// process registers over each.
TEST(EndToEndTest, AFreshRootTakesRegistrationsOverEveryServer) {
  zolm_test::TempRoot root;
  Json::Value document;
  uint16_t port = 0;
  LayOutRoot(root.path(), document, port);
  if (HasFatalFailure()) return;
  EXPECT_EQ("ipc", document["appservers"][0]["type"].asString());
  EXPECT_EQ("tcp", document["appservers"][1]["type"].asString());
  EXPECT_EQ(24445, document["appservers"][1]["port"].asInt());
  const std::string ipcPath = document["appservers"][0]["ipcpath"].asString();
  // The sample process the root starts has a test of its own; here only
  // the test's processes attach.
  zolm_test::WriteFile(root.path() + "/conf/apps.json", "{\"apps\": []}\n");
  // The tcp process presents the account the root was laid out with; its
  // file is the owner's only.
  Json::Value users;
  ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(CYMString(root.path() + "/conf/users.json"), users));
  // One account per role, each with its own secret.
  ASSERT_EQ(3u, users["users"].size());
  const char* const accounts[][2] = {{"app", "process"}, {"operator", "command line"}, {"node", "peer"}};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const Json::Value& account = users["users"][i];
    EXPECT_EQ(accounts[i][0], account["username"].asString());
    ASSERT_EQ(1u, account["roles"].size());
    EXPECT_EQ(accounts[i][1], account["roles"][0].asString());
    EXPECT_GE(account["password"].asString().size(), 16u);
    EXPECT_NE(account["password"].asString(), users["users"][(i + 1) % 3]["password"].asString());
  }
  const std::string appSecret = users["users"][0]["password"].asString();
  struct stat st;
  ASSERT_EQ(0, stat((root.path() + "/conf/users.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // So is the configuration, which holds the web password and the key's passphrase.
  ASSERT_EQ(0, stat((root.path() + "/conf/zolmservice.cfg").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return IsControlPortBound() || !service.Running(); }, 60000));
  ASSERT_TRUE(IsControlPortBound()) << service.Output();
  // The deployment runs after the control port opened: wait for its last
  // server.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return FindLine(service.Peek(), "deplo appserver success") >= 0; }, 60000));
  EXPECT_EQ(0, access((root.path() + "/system/shmipc/ipc/0_1").c_str(), F_OK));

  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(root.path() + "/system");
  const uint16_t guard = RegisterGuardOf(root.path());  // the fresh root's own
  CTestProcess<zolm::utils::CZOLMIPCStreamBase> overIpc(guard, 5);
  CTestProcess<zolm::utils::CZOLMTCPSessionBase> overTcp(guard, 6);
  CTestProcess<zolm::utils::CZOLMShmIPCStreamBase> overShm(guard, 7);
  for (auto* client : {&overIpc.m_client, &overTcp.m_client, &overShm.m_client}) {
    client->SetInterval(CYMTimeValue(0, 200000));
  }
  overIpc.m_client.SetLocation(0, 0, 0, 5);
  overTcp.m_client.SetLocation(0, 0, 0, 6);
  overShm.m_client.SetLocation(0, 0, 0, 7);
  overTcp.UsePPP("app", appSecret);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, overIpc.Connect(CYMIPCAddr(ipcPath.c_str())));
  ASSERT_EQ(CYM_OK, overTcp.Connect(CYMInetAddr("127.0.0.1", port)));
  qmemipc::CYMShmIPCAddr local(7, 0);
  ASSERT_EQ(CYM_OK, overShm.Connect(qmemipc::CYMShmIPCAddr(0, 1), &local));
  const bool registered = zolm_test::PumpUntil(
      [&] { return overIpc.m_registered == 1 && overTcp.m_registered == 1 && overShm.m_registered == 1; }, 60000);
  const std::string registrations = zolm_test::GetCapturedStdout();
  // Each accepting answer names the node's data port.
  EXPECT_NE(std::string::npos,
            registrations.find("app HandleRegisterResponse4 , dataaddr=127.0.0.1:" + std::to_string(g_dataPort) + "\n"))
      << registrations;
  EXPECT_TRUE(registered) << overIpc.m_registered << overTcp.m_registered << overShm.m_registered << "\n"
                          << service.Peek();
  EXPECT_EQ(1, overTcp.m_authenticated);

  // A packet of one process reaches the process of its process number on
  // the same node unchanged, and one for every process reaches each.
  const auto packet = [](uint16_t fromJno, uint16_t toJno, const std::string& payload) {
    std::string pdu(92 + payload.size(), '\0');
    CYMPutBE16(&pdu[0], 42);
    CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
    CYMPutBE16(&pdu[44], fromJno);
    CYMPutBE16(&pdu[84], toJno);
    CYMPutBE32(&pdu[88], static_cast<uint32_t>(payload.size()));
    memcpy(&pdu[92], payload.data(), payload.size());
    return pdu;
  };
  const auto received = [](const std::vector<std::string>& pdus, const std::string& pdu) {
    return std::find(pdus.begin(), pdus.end(), pdu) != pdus.end();
  };
  const std::string toSix = packet(5, 6, "to the tcp process"), toAll = packet(5, 0xFFFF, "to all");
  for (const std::string* pdu : {&toSix, &toAll}) {
    CYMMessageBlock block(pdu->size(), pdu->data(), 0, pdu->size());
    EXPECT_EQ(0, overIpc.SendMsg(block));
  }
  EXPECT_TRUE(zolm_test::PumpUntil([&] {
    return received(overTcp.m_pdus, toSix) && received(overTcp.m_pdus, toAll) && received(overShm.m_pdus, toAll) &&
           received(overIpc.m_pdus, toAll);
  }, 15000)) << service.Peek();
  EXPECT_FALSE(received(overShm.m_pdus, toSix));

  // The data port answers a whole hello with the source it saw, and
  // nothing else it is sent.
  {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_dataPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    std::string bad[] = {std::string(7, '\x06'), std::string("\x00\x06\x00\xa8\x00\x00\x00\x00", 8),
                         std::string(100, '\xff'), packet(5, 6, "short") + std::string(3, '\0')};
    CYMPutBE16(&bad[3][0], 73);
    CYMPutBE32(&bad[3][88], 1000);
    for (const std::string& datagram : bad) EXPECT_TRUE(SendDatagram(fd, datagram));
    std::string hello(168, '\0');
    CYMPutBE16(&hello[0], 6);
    CYMPutBE16(&hello[2], 168);
    EXPECT_TRUE(SendDatagram(fd, hello));
    timeval wait{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char reply[512];
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    ASSERT_EQ(168, n) << service.Peek();  // the first answer is the hello's
    EXPECT_EQ(7u, CYMGetBE16(reply));
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(ntohs(mine.sin_port), CYMGetBE16(reply + 164));
    close(fd);
  }

  overIpc.Close(0);
  overTcp.Close(0);
  overShm.Close(0);
  EXPECT_TRUE(ShutDown(service));
  const std::string output = service.Peek();
  EXPECT_GE(FindLine(output, "deplo appserver success!!!!!!!!!!!!!!!!!!!!", true), 0) << output;
  EXPECT_GE(FindLine(output, "deplo dataservice success!!!!!!!!!!!!!!!!!!!!", true), 0) << output;
  EXPECT_GE(FindLine(output, "CZOLMQpipeServer::StartIPCServer ok", true), 0) << output;
}

// The laid-out root starts the sample script as a stand-alone process: the
// runner attaches to the service over shared-memory IPC, and the script's
// line comes out on the service's standard output, which the runner
// shares. The start report is printed although the process never reports
// the end of its start-up. A shutdown ends the runner with the service,
// also one whose script never attached (it was never asked to end), and
// nothing holds the service's output open afterwards.
TEST(EndToEndTest, TheSampleScriptOfAFreshRootAttachesAndEndsWithTheService) {
  for (const bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "the sample" : "a script that never attaches");
    zolm_test::TempRoot root;
    Json::Value servers;
    uint16_t port = 0;
    LayOutRoot(root.path(), servers, port);
    if (HasFatalFailure()) return;
    Json::Value apps;
    ASSERT_EQ(CYM_OK, zolm::utils::zolm_read_json(root.path() + "/conf/apps.json", apps));
    ASSERT_EQ(1u, apps["apps"].size());
    EXPECT_EQ("zolmxml", apps["apps"][0]["ProcessName"].asString());
    EXPECT_EQ("true", apps["apps"][0]["IsStandAlone"].asString());
    if (!attach) {
      zolm_test::WriteFile(root.path() + "/moxlang/zolmxml_sample.mlang",
                           "<moxlang scope=\"application\"><function name=\"main\">"
                           "<log>zolmxml sample: running</log></function></moxlang>\n");
    }

    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
    ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
    ASSERT_TRUE(service.Started());
    const char* awaited =
        attach ? "zolmxml sample: attached to the service, running as process 200" : "zolmxml sample: running";
    const bool seen = zolm_test::WaitUntil(
        [&] { return service.Peek().find(awaited) != std::string::npos || !service.Running(); }, 60000);
    EXPECT_TRUE(seen && service.Running()) << service.Peek();
    EXPECT_GE(FindLine(service.Peek(), "OK!", true), 0) << "the start report\n" << service.Peek();
    ASSERT_TRUE(ShutDown(service)) << service.Peek();
    EXPECT_TRUE(service.WaitOutputClosed(5000)) << "a process still holds the service's output";
    const std::string output = service.Peek();
    if (attach) {
      EXPECT_GE(FindLine(output, "zolmxml handle shutdown process request"), 0) << output;
    }
    EXPECT_GE(FindLine(output, "All Process is terminated! terminate zolmservice process!"), 0) << output;
  }
}

TEST(EndToEndTest, InterruptShutsDownLikeTheDatagram) {
  zolm_test::TempRoot root;
  ASSERT_TRUE(WriteNodeCertificate(root.path()));
  WriteServiceConfig(root.path());
  RunAndShutDown(root.path(), SIGINT);
}

// A second service configured with the same control port fails to start,
// with one line naming the port, and the first keeps its port.
TEST(EndToEndTest, SecondServiceOnTheSameControlPortFails) {
  zolm_test::TempRoot first, second;
  for (const auto* root : {&first, &second}) {
    ASSERT_TRUE(WriteNodeCertificate(root->path()));
    WriteServiceConfig(root->path());
  }
  ServiceProcess running(ZOLMSERVICE_PROGRAM, first.path());
  ASSERT_TRUE(running.Started());
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return IsControlPortBound() || !running.Running(); }, 60000));
  ASSERT_TRUE(IsControlPortBound()) << running.Output();

  ServiceProcess other(ZOLMSERVICE_PROGRAM, second.path());
  ASSERT_TRUE(other.Started());
  int status = 0;
  ASSERT_TRUE(other.WaitExit(status, 20000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  const std::string line =
      "[ERR] zolmservice: the control port 127.0.0.1:" + std::to_string(TestControlPort()) + " cannot be bound";
  EXPECT_GE(FindLine(other.Output(), line), 0);
  EXPECT_TRUE(running.Running());
}

// True once `service` said it runs, or ended (bounded).
bool WaitRunningOrEnded(ServiceProcess& service) {
  return zolm_test::WaitUntil(
      [&] { return FindLine(service.Peek(), "[INFO] zolmservice: running on") >= 0 || !service.Running(); }, 60000);
}

// What scripts/stop-service.sh prints for `root`.
std::string RunStopScript(const std::string& root) {
  const std::string layout = ZOLM_LAYOUT_SCRIPT;
  return RunCommand("ZOLM_ROOT='" + root + "' bash '" + layout.substr(0, layout.rfind('/')) + "/stop-service.sh' 2>&1");
}

// A fresh root has guards of its own: a shutdown datagram with the
// published default guard, sent by another process, is refused (no answer,
// the service runs on), while scripts/stop-service.sh, which reads the
// root's guard, stops it, and the service traces who asked.
TEST(EndToEndTest, AFreshRootRefusesTheDefaultControlGuard) {
  zolm_test::TempRoot root;
  Json::Value servers;
  uint16_t port = 0;
  LayOutRoot(root.path(), servers, port);
  if (HasFatalFailure()) return;
  const uint32_t guard = ControlGuardOf(root.path());
  EXPECT_NE(0x5A4F4C4Du, guard);
  const std::string trace = root.path() + "/logs/trace.txt";
  setenv("SA_TRACE", trace.c_str(), 1);
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  unsetenv("SA_TRACE");
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitRunningOrEnded(service));
  int fd = ControlSocket();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendDatagram(fd, ControlDatagram(0, 0x5A4F4C4D)));
  // A datagram with the right guard after it is answered: the first one
  // had its turn by then.
  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(0, poll(&pfd, 1, 2000)) << "the default guard was answered";
  close(fd);
  EXPECT_TRUE(service.Running());
  const std::string out = RunStopScript(root.path());
  EXPECT_NE(std::string::npos, out.find("zolmservice: shut down")) << out;
  int status = 0;
  const bool ended = service.WaitExit(status, 60000);
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ended) << service.Peek() << "\n--- trace, last 8 KiB:\n"
                     << text.substr(text.size() > 8192 ? text.size() - 8192 : 0);
  EXPECT_NE(std::string::npos, text.find("CController::OnReceive, shutdown requested by 127.0.0.1:")) << text.size();
}

// The stop script sends its datagram in one piece whatever the guard's
// bytes are: a line feed among them once cut it in two, and neither piece
// stopped the service.
TEST(EndToEndTest, TheStopScriptStopsARootWhoseGuardHoldsLineFeeds) {
  zolm_test::TempRoot root;
  Json::Value servers;
  uint16_t port = 0;
  LayOutRoot(root.path(), servers, port);
  if (HasFatalFailure()) return;
  const std::string cfg = root.path() + "/conf/zolmservice.cfg";
  std::string text = zolm_test::ReadFile(cfg);
  const size_t at = text.find("ControlGuard = ");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, text.find('\n', at) - at, "ControlGuard = 0x0A0A0A0A");
  zolm_test::WriteFile(cfg, text);
  ASSERT_EQ(0x0A0A0A0Au, ControlGuardOf(root.path()));
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitRunningOrEnded(service));
  ASSERT_TRUE(service.Running()) << service.Peek();
  const std::string out = RunStopScript(root.path());
  EXPECT_NE(std::string::npos, out.find("zolmservice: shut down")) << out;
  int status = 0;
  EXPECT_TRUE(service.WaitExit(status, 60000)) << service.Peek();
}

// The run-path entries (RPATH and RUNPATH) of the ELF file `path`, split at
// ':' (an empty entry stays in the list); "not ELF" for another file.
std::vector<std::string> RunPaths(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {0};
  if (!in.read(magic, 4) || std::string(magic, 4) != "\x7f" "ELF") return {"not ELF"};
  std::vector<std::string> entries;
  std::istringstream dynamic(RunCommand("readelf -d '" + path + "' 2>&1"));
  std::string line;
  while (std::getline(dynamic, line)) {
    if (line.find("(RPATH)") == std::string::npos && line.find("(RUNPATH)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      entries.push_back("unreadable: " + line);
      continue;
    }
    const std::string value = line.substr(open + 1, close - open - 1);
    size_t from = 0;
    for (;;) {
      const size_t colon = value.find(':', from);
      entries.push_back(value.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

// Checks the run paths of every ELF file below `folder`; the count of them.
int CheckRunPathsBelow(const std::string& folder) {
  int files = 0;
  std::istringstream list(RunCommand("find '" + folder + "' -type f"));
  std::string path;
  while (std::getline(list, path)) {
    const std::vector<std::string> entries = RunPaths(path);
    if (entries.size() == 1 && entries[0] == "not ELF") continue;
    ++files;
    for (const std::string& entry : entries) {
      // An empty or relative entry is looked up from the current folder.
      EXPECT_TRUE(!entry.empty() && (entry[0] == '/' || entry.compare(0, 7, "$ORIGIN") == 0))
          << path << ": run path entry \"" << entry << "\"";
    }
  }
  return files;
}

// No program or library of the laid-out root or of the build looks for a
// library in the folder it is started from: no run path holds an empty or
// a relative entry.
TEST(EndToEndTest, NoRunPathOfTheRootOrTheBuildNamesTheCurrentFolder) {
  ASSERT_FALSE(RunCommand("command -v readelf").empty()) << "readelf (binutils) is missing";
  zolm_test::TempRoot root;
  Json::Value servers;
  uint16_t port = 0;
  LayOutRoot(root.path(), servers, port);
  if (HasFatalFailure()) return;
  EXPECT_GE(CheckRunPathsBelow(root.path()), 5);
  const std::string program = ZOLMSERVICE_PROGRAM;
  const std::string build = program.substr(0, program.rfind("/bin/"));
  EXPECT_GE(CheckRunPathsBelow(build + "/lib"), 5);
  EXPECT_GE(CheckRunPathsBelow(build + "/bin"), 5);
}

// A library the service and the runner need (nghttp2, usrsctp), planted
// with a constructor in the folder they are started from, is not loaded:
// not by the service of a laid-out root, which also starts the runner on
// the sample script, nor by the runner on its own.
TEST(EndToEndTest, ALibraryPlantedInTheCurrentFolderIsNotLoaded) {
  zolm_test::TempRoot root, planted;
  const std::string mark = planted.path() + "/loaded";
  zolm_test::WriteFile(planted.path() + "/plant.c",
                       "#include <fcntl.h>\n#include <unistd.h>\n"
                       "__attribute__((constructor)) static void planted(void) {\n"
                       "  int fd = open(\"" + mark + "\", O_WRONLY | O_CREAT | O_APPEND, 0600);\n"
                       "  if (fd >= 0) { (void)!write(fd, \"x\", 1); close(fd); }\n}\n");
  for (const char* name : {"libnghttp2.so.14", "libusrsctp.so.2"}) {
    const std::string command = "cc -shared -fPIC -Wl,-soname," + std::string(name) + " -o '" + planted.path() +
                                "/" + name + "' '" + planted.path() + "/plant.c'";
    ASSERT_EQ(0, system(command.c_str())) << command;
  }
  Json::Value servers;
  uint16_t port = 0;
  LayOutRoot(root.path(), servers, port);
  if (HasFatalFailure()) return;
  {
    ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path(), planted.path());
    ASSERT_TRUE(service.Started());
    const char* attached = "zolmxml sample: attached to the service, running as process 200";
    ASSERT_TRUE(zolm_test::WaitUntil(
        [&] { return service.Peek().find(attached) != std::string::npos || !service.Running(); }, 60000))
        << service.Peek();
    EXPECT_TRUE(service.Running()) << service.Peek();
    EXPECT_TRUE(ShutDown(service)) << service.Peek();
  }
  const std::string program = ZOLMSERVICE_PROGRAM;
  const std::string runner = program.substr(0, program.rfind('/')) + "/zolmxml";
  RunCommand("cd '" + planted.path() + "' && env -u ZOLM_ROOT '" + runner + "' 2>&1");
  RunCommand("cd '" + planted.path() + "' && env -u ZOLM_ROOT '" + program + "' 2>&1");
  EXPECT_FALSE(CYMFile::IsFile(mark)) << "a library of the current folder was loaded";
}

}  // namespace

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A page that does nothing but exist: the engine names its folder when it
// starts it.
const char* kPage = "<?xml version=\"1.0\"?>\n<moxlang>\n</moxlang>\n";

}  // namespace

// The service attaches to itself: its own process runs, which stores the
// configuration without secrets, prints the start report once, starts the
// bootstrap scripts (".mlang" only, in sub-folders too) and loads the
// service modules; the shutdown then counts the service's own process.
TEST(EndToEndTest, OwnProcessRunsBootstrapAndModulesAndIsCountedAtShutdown) {
  zolm_test::TempRoot root;
  ASSERT_TRUE(WriteNodeCertificate(root.path()));
  // A Password the store must not take.
  const std::string secret = "e2eSecretWord";
  WriteServiceConfig(root.path(), "Password = " + secret + "\n");
  WriteText(root.path() + "/conf/apps.json", "{\"apps\": []}\n");
  const std::string boot = root.path() + "/bootstrap";
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(boot + "/sub"));
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(boot + "/caps"));
  WriteText(boot + "/sub/run.mlang", kPage);
  WriteText(boot + "/caps/skip.MLANG", kPage);
  const std::string modules = root.path() + "/system/dmodules";
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(modules));
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(ZOLM_TEST_MODULE, modules + "/libzolmtestmodule.so"));
  // Not a module file: listed, never loaded.
  WriteText(modules + "/zolmtestmodule.txt", "x");

  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return service.Peek().find("zolmtestmodule init ran") != std::string::npos || !service.Running(); },
      30000))
      << service.Peek();
  ASSERT_TRUE(service.Running()) << service.Peek();
  ASSERT_TRUE(ShutDown(service));
  const std::string output = service.Peek() + service.Output();

  // The process ran: the host's line, the report and banner once, the
  // bootstrap script of the sub-folder started, the one in capitals not.
  const int running = FindLine(output, "[INFO] zolmservice: process running");
  ASSERT_GE(running, 0) << output;
  EXPECT_GE(FindLine(output, "[INFO] zolmservice: boot OK"), 0) << output;
  size_t banners = 0;
  for (size_t at = output.find("Banner:"); at != std::string::npos; at = output.find("Banner:", at + 1)) ++banners;
  EXPECT_EQ(1u, banners) << output;
  EXPECT_GE(FindLine(output, "OK!", true), 0) << output;
  EXPECT_GE(FindLine(output, boot + "/sub/"), 0) << output;
  EXPECT_EQ(-1, FindLine(output, boot + "/caps")) << output;
  EXPECT_GE(FindLine(output, "module file=zolmtestmodule.txt"), 0) << output;
  const int load = FindLine(output, "LoadModule");
  const int init = FindLine(output, "zolmtestmodule init ran");
  ASSERT_GE(load, 0) << output;
  EXPECT_LT(running, init);
  EXPECT_LT(load, init);

  // The shutdown counts the service's own process, prints no "Terminate"
  // line for it, and every line of the sequence comes.
  const int shutdown = FindLine(output, "ShutdownSystem");
  const int own = FindLine(output, "Shutdown process(");
  const int total = FindLine(output, "Total Process :1");
  const int last = FindLine(output, "All Process is terminated! terminate zolmservice process!");
  for (int line : {shutdown, own, total, last}) ASSERT_GE(line, 0) << output;
  EXPECT_LT(shutdown, own);
  EXPECT_LT(own, total);
  EXPECT_LT(total, last);
  int previous = -1;
  for (const char* step : {"ShutdownAllAppChannel", "ShutdownAllAppServer", "ShutdownPeerChannel",
                           "ShutdownClusterServer", "ShutdownDiscovery", "ShutdownAcceptor", "ShutdownConnector",
                           "ShutdownTransport", "ShutdownZOLMImp"}) {
    const int line = FindLine(output, step, true);
    EXPECT_GT(line, previous) << step << "\n" << output;
    previous = line;
  }
  EXPECT_EQ(-1, FindLine(output, "Terminate zolmservice")) << output;

  // The configuration rows are in the store, none of them a secret.
  zolm::utils::CZOLMSqliteDB store;
  // The table exists already: the open answers CYM_ERROR_FAILURE and the store is usable.
  store.InitDB(root.path() + "/system/database/zolm/zolmservice.persis");
  ASSERT_TRUE(store.IsOpen());
  zolm::utils::ZOLMPersistentMap rows;
  ASSERT_EQ(CYM_OK, store.GetAllData(rows));
  EXPECT_GT(rows.size(), 10u);
  EXPECT_EQ(0u, rows.count("Password"));
  for (const auto& row : rows) {
    EXPECT_EQ(std::string::npos, row.first.find("Password")) << row.first;
    EXPECT_EQ(std::string::npos, std::string(row.second).find(secret)) << row.first;
  }
  EXPECT_EQ(std::string::npos, output.find(secret)) << output;
}

namespace {

// The node ids (u32 at 16 of the record) of the messages of `type`
// a process received; for links the pair from, to.
std::vector<uint32_t> NodeIdsOf(const std::vector<std::string>& pdus, uint16_t type, size_t offset) {
  std::vector<uint32_t> ids;
  for (const std::string& pdu : pdus) {
    if (pdu.size() >= offset + 4 && ZOLMGetMessageType(pdu.data()) == type) {
      ids.push_back(CYMGetBE32(pdu.data() + offset));
    }
  }
  return ids;
}

bool Holds(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Three services on 127.0.0.1, 127.0.0.2 and 127.0.0.3 in a chain 1 - 2 - 3,
// each with its own root and ports and discovery off, connect with CHAP;
// a process attached to each sees the other nodes and the other processes'
// applications, and node 1's process sees the links of 2 - 3 go when
// service 3 stops.
TEST(EndToEndTest, ThreeServicesFormAClusterOverChap) {
  // Registered and through its start-up, each process is told of the
  // nodes and applications its service knows, and of every change.
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error;
  ChainProcess* processes[3] = {&chain.process(0), &chain.process(1), &chain.process(2)};
  ServiceProcess* services[3] = {&chain.service(0), &chain.service(1), &chain.service(2)};
  // Node records carry the node id at 16, applications too.
  const auto sees = [&](int n) {
    const std::vector<uint32_t> nodeIds = NodeIdsOf(processes[n]->m_pdus, zolm::utils::ZOLM_ADD_NODE_NOTIFY, 16);
    const std::vector<uint32_t> appIds = NodeIdsOf(processes[n]->m_pdus, zolm::utils::ZOLM_ADD_APP, 16);
    for (uint32_t other = 1; other <= 3; ++other) {
      if (other == static_cast<uint32_t>(n + 1)) continue;
      if (!Holds(nodeIds, other) || !Holds(appIds, other)) return false;
    }
    return true;
  };
  const bool converged = zolm_test::PumpUntil([&] { return sees(0) && sees(1) && sees(2); }, 90000);
  for (int n = 0; n < 3 && !converged; ++n) {
    std::string seen;
    for (uint32_t id : NodeIdsOf(processes[n]->m_pdus, zolm::utils::ZOLM_ADD_NODE_NOTIFY, 16)) {
      seen += " node " + std::to_string(id);
    }
    for (uint32_t id : NodeIdsOf(processes[n]->m_pdus, zolm::utils::ZOLM_ADD_APP, 16)) {
      seen += " app of " + std::to_string(id);
    }
    ADD_FAILURE() << "process " << n + 1 << " saw:" << seen;
  }
  ASSERT_TRUE(converged) << services[0]->Peek() << "\n----\n" << services[1]->Peek() << "\n----\n"
                         << services[2]->Peek();

  // A process that attaches to service 1 once the cluster stands is told to
  // the peers at once: the process on node 3 sees it come, and go.
  const auto seenOn3 = [&](uint16_t type) {
    size_t n = 0;
    for (const std::string& pdu : processes[2]->m_pdus) {
      n += pdu.size() >= 46 && ZOLMGetMessageType(pdu.data()) == type && CYMGetBE32(pdu.data() + 16) == 1 &&
           CYMGetBE16(pdu.data() + 44) == 9;
    }
    return n;
  };
  ASSERT_TRUE(chain.AddProcess(0, 9, error)) << error;
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return seenOn3(zolm::utils::ZOLM_ADD_APP) > 0; }, 20000))
      << services[0]->Peek();
  chain.process(3).Close(0);
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return seenOn3(zolm::utils::ZOLM_REMOVE_APP) > 0; }, 20000))
      << services[0]->Peek();

  // Service 3 stops: node 1 hears that the links between 2 and 3 went, and
  // later that node 3 went.
  services[2]->Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(services[2]->WaitExit(status, 60000));
  const bool withdrawn = zolm_test::PumpUntil(
      [&] {
        const std::vector<uint32_t> from = NodeIdsOf(processes[0]->m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 16);
        const std::vector<uint32_t> to = NodeIdsOf(processes[0]->m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 56);
        return Holds(from, 3) && Holds(to, 3) &&
               Holds(NodeIdsOf(processes[0]->m_pdus, zolm::utils::ZOLM_REMOVE_NODE_NOTIFY, 16), 3);
      },
      60000);
  EXPECT_TRUE(withdrawn) << services[0]->Peek();
}
