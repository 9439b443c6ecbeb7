// Process control between two attached processes: a kill answered once the
// target's link drops, a start and a restart answered once the target's
// new process reports its start-up. The programs are copies of /bin/sleep;
// the attached processes are endpoints without a carrier.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMMessage.h"
#include "ZOLMRegister.h"
#include "moxbase/moxbase.h"
#include "osal/osal.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/OAMClient.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace {

using namespace zolm;
using namespace zolm::utils;
using namespace zolm::zolmservice;
using zolm_service_test::Node123RegisterRequest;

// An attached process without a carrier: records the types it is sent.
class CRecordingEndpoint : public CZOLMServerEndpoint {
 public:
  // A local carrier of the test's own user: one end of a socket pair.
  CRecordingEndpoint(CZOLMServer& server, CZOLMNodeZone* zone, const std::string& key)
      : CZOLMServerEndpoint(server, zone), m_peer(key.c_str()) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair);
  }
  ~CRecordingEndpoint() override {
    for (int fd : m_pair) {
      if (fd >= 0) close(fd);
    }
  }
  int GetLocalCarrierHandle() const override { return m_pair[0]; }
  int SendZOLMMsg(CYMMessageBlock& block) override {
    m_types.push_back(ZOLMGetMessageType(block.GetTopLevelReadPtr()));
    m_messages.push_back(block.FlattenChained());
    return CYM_OK;
  }
  int SendZOLMMsg(const char* data, size_t length) override {
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
    return SendZOLMMsg(block);
  }
  long Close(long) override { return CYM_OK; }
  const CYMAddr& GetPeerAddr() const override { return m_peer; }
  // The messages of one type, whole.
  std::vector<std::string> Of(uint16_t type) const {
    std::vector<std::string> out;
    for (const std::string& message : m_messages)
      if (ZOLMGetMessageType(message.data()) == type) out.push_back(message);
    return out;
  }
  size_t Count(uint16_t type) const {
    size_t n = 0;
    for (uint16_t t : m_types) n += t == type;
    return n;
  }

 private:
  CYMIPCAddr m_peer;
  int m_pair[2] = {-1, -1};
  std::vector<uint16_t> m_types;
  std::vector<std::string> m_messages;
};

void Deliver(CZOLMServerEndpoint& endpoint, CYMMessageBlock* block) {
  ASSERT_NE(nullptr, block);
  std::unique_ptr<CYMMessageBlock> owned(block);
  const std::string bytes = block->FlattenChained();
  endpoint.HandlePdu(bytes.data(), bytes.size());
}

// The service reads its configuration once per process and keeps the first
// root: each case runs in a process of its own.
class ProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    m_zolm = ZOLMInstance();
    const std::string project = m_root.path() + "/pc";
    ASSERT_EQ(CYM_OK, CYMFile::Mkdir(project + "/bin"));
    const std::string prefix = "zc" + std::to_string(getpid());
    m_a = prefix + "a";
    m_b = prefix + "b";
    for (const std::string& name : {m_a, m_b}) {
      ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp("/bin/sleep", (project + "/bin/" + name).c_str()));
      chmod((project + "/bin/" + name).c_str(), 0755);
    }
    zolm_test::WriteFile(m_root.path() + "/conf/projects.json", "{\"projects\": [{\"location\": \"" + project + "\"}]}");
    zolm_test::WriteFile(m_root.path() + "/conf/apps.json",
                         "{\"apps\": [{\"ProcessName\": \"" + m_a + "\", \"IsStandAlone\": \"true\", \"Params\": "
                         "[\"30\"]}, {\"ProcessName\": \"" + m_b + "\", " + m_bExtra + "\"IsStandAlone\": \"" +
                             m_bStandAlone + "\", \"Params\": [\"30\"]}]}");
    m_zolm->GetServiceConfig().ReadConfigFile(zolm_service_test::WriteServiceConfig(m_root.path()));
    CZOLMService* service = m_zolm->CreateAndGetService(CZOLMNodeAddress(1, 2, 3));
    ASSERT_NE(nullptr, service);
    m_zone = service->GetNodeZone();
    ASSERT_NE(nullptr, m_zone);
    m_server = m_zone->GetAppServer()->CreateServer("ipc");
    ASSERT_NE(nullptr, m_server);
    ASSERT_EQ(CYM_OK, m_zone->GetAppServer()->AddServer("test", m_server));
    zolm_test::CaptureStdout();
    ASSERT_EQ(CYM_OK, m_zolm->GetProjectManager().LoadProject(m_root.path() + "/conf/projects.json"));
    m_zolm->GetProcessManager().LoadProcessFromJson();
    m_zolm->GetProcessManager().StartAllProcess();
    zolm_test::GetCapturedStdout();
    ASSERT_GT(Pid(m_a), 0);
    ASSERT_GT(Pid(m_b), 0);
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    zolm_test::CaptureStdout();
    for (const std::string& name : {m_a, m_b}) m_zolm->GetProcessManager().StopProcess(name);
    if (m_zone) m_zone->GetAppServer()->ShutdownAllAppServer();
    zolm_test::PumpUntil([] { return false; }, 50);
    zolm_test::GetCapturedStdout();
  }

  int Pid(const std::string& name) {
    CProcess* record = m_zolm->GetProcessManager().GetProcessByBinName(name);
    return record ? record->GetPid() : -1;
  }
  CProcess* Record(const std::string& name) { return m_zolm->GetProcessManager().GetProcessByBinName(name); }

  // A new endpoint for `name`, registered and started up.
  CRecordingEndpoint* Attach(const std::string& name, uint16_t jno, CZOLMServer* server = nullptr) {
    return AttachAs(name, jno, Pid(name), server);
  }
  CRecordingEndpoint* AttachAs(const std::string& name, uint16_t jno, int pid, CZOLMServer* server = nullptr) {
    if (!server) server = m_server;
    CRecordingEndpoint* endpoint = new CRecordingEndpoint(*server, m_zone, name + std::to_string(++m_serial));
    server->AddEndpoint(endpoint);
    CZOLMRegisterRequest request =
        Node123RegisterRequest(jno, static_cast<uint32_t>(pid), ZOLMGetRegisterGuard(m_zolm->GetServiceConfig()));
    request.name = name;
    CYMMessageBlock* block = nullptr;
    EXPECT_EQ(CYM_OK, ZOLMBuildRegisterRequest(request, block));
    Deliver(*endpoint, block);
    EXPECT_TRUE(endpoint->IsAccepted());
    Deliver(*endpoint, ZOLMBuildProcessInitNotify(1, name));
    EXPECT_TRUE(endpoint->IsClientRegister());
    return endpoint;
  }
  void Request(CZOLMServerEndpoint& endpoint, uint16_t type, const std::string& target) {
    CYMMessageBlock* block = nullptr;
    ASSERT_EQ(CYM_OK, ZOLMBuildMessage(type, 0, target.data(), target.size(), block));
    zolm_test::CaptureStdout();
    Deliver(endpoint, block);
    zolm_test::GetCapturedStdout();
  }
  // Waits for the posted removal of a lost endpoint.
  void Lose(CZOLMServerEndpoint* endpoint, CZOLMServer* server = nullptr) {
    if (!server) server = m_server;
    zolm_test::CaptureStdout();
    endpoint->OnPeerDisconnect(0);
    const size_t before = server->GetEndpointCount();
    zolm_test::PumpUntil([&] { return server->GetEndpointCount() < before; });
    zolm_test::GetCapturedStdout();
  }

  zolm_test::TempRoot m_root;
  CZOLM* m_zolm = nullptr;
  CZOLMNodeZone* m_zone = nullptr;
  CZOLMServer* m_server = nullptr;
  std::string m_a, m_b;
  // More members of the second program's entry in the applications file.
  std::string m_bExtra;
  std::string m_bStandAlone = "true";
  int m_serial = 0;
};

TEST_F(ProcessControlTest, KillStartAndRestartAreAnswered) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingEndpoint* a = Attach(m_a, 11);
  CRecordingEndpoint* b = Attach(m_b, 12);
  const int first = Pid(m_b);

  // Kill: the target is stamped and stopped; the answer comes with its loss.
  Request(*a, ZOLM_KILL_PROCESS_REQUEST, m_b);
  EXPECT_EQ(m_a, std::string(Record(m_b)->GetProcessOperation()));
  EXPECT_EQ("kill", std::string(Record(m_b)->GetOperationState()));
  EXPECT_EQ(-1, Pid(m_b));
  EXPECT_EQ(0u, a->Count(ZOLM_KILL_PROCESS_RESPONSE));
  Lose(b);
  EXPECT_EQ(1u, a->Count(ZOLM_KILL_PROCESS_RESPONSE));
  EXPECT_EQ("zolmservice", std::string(Record(m_a)->GetProcessOperation()));

  // Start: launched as it is not attached; answered at its start-up.
  Request(*a, ZOLM_START_PROCESS_REQUEST, m_b);
  ASSERT_GT(Pid(m_b), 0);
  EXPECT_NE(first, Pid(m_b));
  EXPECT_EQ(0u, a->Count(ZOLM_START_PROCESS_RESPONSE));
  CRecordingEndpoint* b2 = Attach(m_b, 12);
  EXPECT_EQ(1u, a->Count(ZOLM_START_PROCESS_RESPONSE));
  // A start for an attached process launches nothing and is not answered.
  const int second = Pid(m_b);
  Request(*a, ZOLM_START_PROCESS_REQUEST, m_b);
  EXPECT_EQ(second, Pid(m_b));

  // Restart: stopped and launched again; answered at its start-up.
  Request(*a, ZOLM_RESTART_PROCESS_REQUEST, m_b);
  ASSERT_GT(Pid(m_b), 0);
  EXPECT_NE(second, Pid(m_b));
  // The earlier run's link drops after the new run started: the record
  // keeps the new run's pid.
  const int third = Pid(m_b);
  Lose(b2);
  EXPECT_EQ(third, Pid(m_b));
  Attach(m_b, 12);
  EXPECT_EQ(1u, a->Count(ZOLM_RESTART_PROCESS_RESPONSE));
  EXPECT_EQ(1u, a->Count(ZOLM_START_PROCESS_RESPONSE));
  // The other process heard of each start-up and loss of the target.
  EXPECT_GE(a->Count(ZOLM_UPDATE_PROCESS_NOTIFY), 4u);
}

// The requester and its target attached to two servers of the node: the
// target is found and stopped, and the answer goes back across.
TEST_F(ProcessControlTest, AKillReachesAProcessOnAnotherServerAndIsAnswered) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* other = m_zone->GetAppServer()->CreateServer("ipc");
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(CYM_OK, m_zone->GetAppServer()->AddServer("other", other));
  CRecordingEndpoint* a = Attach(m_a, 11);
  CRecordingEndpoint* b = Attach(m_b, 12, other);
  EXPECT_EQ(1u, m_server->GetEndpointCount());
  EXPECT_EQ(1u, other->GetEndpointCount());

  Request(*a, ZOLM_KILL_PROCESS_REQUEST, m_b);
  EXPECT_EQ(-1, Pid(m_b));
  EXPECT_EQ(0u, a->Count(ZOLM_KILL_PROCESS_RESPONSE));
  Lose(b, other);
  EXPECT_EQ(0u, other->GetEndpointCount());
  EXPECT_EQ(1u, a->Count(ZOLM_KILL_PROCESS_RESPONSE));
}

// The shutdown request (60) tells a process whether the process manager
// runs its program (flag 1) or not (flag 0); the service's own attachment
// is never asked.
TEST_F(ProcessControlTest, TheShutdownRequestFlagsManagedProcessesAndSkipsTheService) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingEndpoint* managed = Attach(m_a, 11);
  CRecordingEndpoint* own = AttachAs("zcself", 13, static_cast<int>(getpid()));
  // A live process whose program the manager does not run: the parent of
  // this test.
  CRecordingEndpoint* foreign = AttachAs("zcother", 14, static_cast<int>(getppid()));
  zolm_test::CaptureStdout();
  m_zone->GetAppServer()->ShutdownAllProcess();
  const std::string output = zolm_test::GetCapturedStdout();
  ASSERT_EQ(1u, managed->Of(ZOLM_SHUTDOWN_PROCESS_REQUEST).size());
  EXPECT_EQ(1u, CYMGetBE32(managed->Of(ZOLM_SHUTDOWN_PROCESS_REQUEST)[0].data() + 8));
  EXPECT_NE(std::string::npos, output.find(m_a + " will shutdown")) << output;
  ASSERT_EQ(1u, foreign->Of(ZOLM_SHUTDOWN_PROCESS_REQUEST).size());
  EXPECT_EQ(0u, CYMGetBE32(foreign->Of(ZOLM_SHUTDOWN_PROCESS_REQUEST)[0].data() + 8));
  EXPECT_EQ(0u, own->Count(ZOLM_SHUTDOWN_PROCESS_REQUEST));
}

TEST_F(ProcessControlTest, RequestsWithoutATargetDoNothing) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingEndpoint* a = Attach(m_a, 11);
  const int pid = Pid(m_b);
  for (uint16_t type : {ZOLM_KILL_PROCESS_REQUEST, ZOLM_START_PROCESS_REQUEST, ZOLM_RESTART_PROCESS_REQUEST}) {
    Request(*a, type, "");
  }
  EXPECT_EQ(pid, Pid(m_b));
  EXPECT_EQ("zolmservice", std::string(Record(m_b)->GetProcessOperation()));
}

// A second process under the name of an attached record's process
// registers as a dynamic process: the record keeps its pno and pid, and a
// kill still stops the original.
TEST_F(ProcessControlTest, ANameWhoseRecordIsAttachedRegistersADynamicProcess) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingEndpoint* a = Attach(m_a, 11);
  CRecordingEndpoint* b = Attach(m_b, 12);
  const int pid = Pid(m_b);
  CRecordingEndpoint* second = AttachAs(m_b, 13, static_cast<int>(getppid()));
  EXPECT_TRUE(second->IsDynamicProcess());
  EXPECT_EQ(Record(m_b), b->GetProcess());
  EXPECT_EQ(12, Record(m_b)->GetPno());
  EXPECT_EQ(pid, Pid(m_b));

  Request(*a, ZOLM_KILL_PROCESS_REQUEST, m_b);
  EXPECT_EQ(-1, Pid(m_b));
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0; }, 10000))
      << "the original runs on";
  Lose(b);
  EXPECT_EQ(1u, a->Count(ZOLM_KILL_PROCESS_RESPONSE));
  EXPECT_EQ(0u, second->Count(ZOLM_SHUTDOWN_PROCESS_REQUEST));
}

// Names and paths a process writes reach the output and the trace escaped.
TEST_F(ProcessControlTest, AProcesssNamesAreWrittenEscaped) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string raw = "zc\x1b[2J\x07", escaped = "zc\\x1B[2J\\x07";
  CRecordingEndpoint* process = AttachAs(raw, 15, static_cast<int>(getppid()));
  COAMClient oam(process);
  const auto command = [&](const std::string& key, const std::string& value) {
    Json::Value body(Json::objectValue);
    body["processname"] = raw;
    body["commandname"] = "commit";
    body["flags"] = 1;
    body[key] = value;
    const std::string text = body.toStyledString();
    oam.OnZOLMMessage(110, 0, text.data(), text.size());
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"a register request with a wrong guard",
       [&] {
         CRecordingEndpoint* endpoint = new CRecordingEndpoint(*m_server, m_zone, "guessed");
         m_server->AddEndpoint(endpoint);
         CZOLMRegisterRequest request;
         request.jno = 16;
         request.guard = static_cast<uint16_t>(ZOLMGetRegisterGuard(m_zolm->GetServiceConfig()) + 1);
         request.name = raw;
         CYMMessageBlock* block = nullptr;
         ASSERT_EQ(CYM_OK, ZOLMBuildRegisterRequest(request, block));
         Deliver(*endpoint, block);
       },
       " from " + escaped},
      {"a built-in taken", [&] { command("strhelp", ""); }, escaped + " cannot replace the built-in command commit"},
      {"a command file", [&] { command("cmdjsonfile", "/tmp/" + raw); },
       "command file /tmp/" + escaped + " of " + escaped + " is not "},
      {"the file it should be", [&] { command("cmdjsonfile", "/tmp/x"); }, "/conf/zc\\x1B[2j\\x07.json: not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string traced;
    moxbase::IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traced += line + "\n"; });
    zolm_test::CaptureStdout();
    c.run();
    const std::string output = zolm_test::GetCapturedStdout() + traced;
    moxbase::IYMTraceManager::Instance()->SetCapture(nullptr);
    EXPECT_NE(std::string::npos, output.find(c.expected)) << output;
    EXPECT_EQ(std::string::npos, output.find('\x1b')) << output;
  }
}

class AttachedProcessTest : public ProcessControlTest {
 protected:
  AttachedProcessTest() { m_bStandAlone = "false"; }
};

// At shutdown a process the service started ends with it, also one that is
// not stand-alone and did not end on its shutdown request.
TEST_F(AttachedProcessTest, TheServiceEndsEveryProcessItStartedAtShutdown) {
  if (zolm_test::RerunInFreshProcess()) return;
  const int a = Pid(m_a), b = Pid(m_b);
  zolm_test::CaptureStdout();
  m_zolm->GetProcessManager().ShutdownStandloneProcess();
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(-1, Pid(m_a));
  EXPECT_EQ(-1, Pid(m_b));
  for (int pid : {a, b}) EXPECT_NE(0, kill(pid, 0)) << pid << " outlived the service";
}

class AutoRestartTest : public ProcessControlTest {
 protected:
  AutoRestartTest() { m_bExtra = "\"AutoRestart\": \"Enable\", "; }
};

// A lost "AutoRestart" process stays in place; when it comes back, its new
// registration takes the old endpoint over, and the one after that is
// accepted.
TEST_F(AutoRestartTest, ALostProcessCanRegisterAgain) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingEndpoint* a = Attach(m_a, 11);
  CRecordingEndpoint* b = Attach(m_b, 12);
  const size_t updates = a->Count(ZOLM_UPDATE_PROCESS_NOTIFY);
  const int pid = Pid(m_b);
  const CYMString oldKey = b->GetTableKey();
  zolm_test::CaptureStdout();
  b->OnPeerDisconnect(0);
  zolm_test::PumpUntil([] { return false; }, 100);
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(2u, m_server->GetEndpointCount());
  EXPECT_EQ(updates, a->Count(ZOLM_UPDATE_PROCESS_NOTIFY));
  EXPECT_EQ(pid, Pid(m_b));
  EXPECT_EQ(b, m_zone->GetAppServer()->GetEPByJno(12));

  // The comeback: the first request takes the jno over (not answered), the
  // old endpoint goes, and the next request is accepted.
  CRecordingEndpoint* back = new CRecordingEndpoint(*m_server, m_zone, "back");
  m_server->AddEndpoint(back);
  CZOLMRegisterRequest request =
      Node123RegisterRequest(12, static_cast<uint32_t>(pid), ZOLMGetRegisterGuard(m_zolm->GetServiceConfig()));
  request.name = m_b;
  for (int attempt = 0; attempt < 5 && !back->IsAccepted(); ++attempt) {
    CYMMessageBlock* block = nullptr;
    ASSERT_EQ(CYM_OK, ZOLMBuildRegisterRequest(request, block));
    zolm_test::CaptureStdout();
    Deliver(*back, block);
    zolm_test::PumpUntil([] { return false; }, 50);
    zolm_test::GetCapturedStdout();
    ++request.sequence;
  }
  EXPECT_TRUE(back->IsAccepted());
  EXPECT_EQ(back, m_zone->GetAppServer()->GetEPByJno(12));
  EXPECT_EQ(nullptr, m_server->FindEndpoint(oldKey));
}

}  // namespace
