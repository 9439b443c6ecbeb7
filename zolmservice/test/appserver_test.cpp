// The application servers and process endpoints over real local carriers:
// test processes attach over fast local IPC, TCP (with CHAP) and
// shared-memory IPC and register with the service's node zone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMShmIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "process_client.h"
#include "qmemipc/qmemipc.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMCarrierServers.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMSendBatch.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;
using namespace zolm_service_test;
using zolm_test::PumpUntil;

typedef CTestProcess<CZOLMIPCStreamBase> CPipeProcess;
typedef CTestProcess<CZOLMTCPSessionBase> CTcpProcess;
typedef CTestProcess<CZOLMShmIPCStreamBase> CShmProcess;

constexpr uint16_t kGuard = 0x3456;

void Settle(int ms = 30) { PumpUntil([] { return false; }, ms); }

std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A raw message: header (type, 12 + body, argument 0, body length), body.
std::string Message(uint16_t type, const std::string& body) {
  std::string out(12, '\0');
  ZOLMWriteHeader(&out[0], type, static_cast<uint16_t>(12 + body.size()), 0, static_cast<uint32_t>(body.size()));
  return out + body;
}

// The service's node zone 1.2.3 (datacenter, cluster, node) on a fresh
// root, with its configuration, the main thread's loop and the network
// thread. The service reads its configuration once per process and keeps
// the first root: each case runs in a process of its own.
class AppServerTest : public FreshProcessTest {
 protected:
  void SetUpService() override {
    qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_root.path() + "/system");
    const std::string path = WriteServiceConfig(
        m_root.path(),
        "DataCenterId = 1\nClusterId = 2\nNodeId = 3\nRegisterGuard = 0x3456\nAutoRestart = Enable\n"
        "ZOLMSHMSize = 30000\nZOLMSendBufferSize = 4096\nZOLMRcvBufferSize = 8192\nReConnectInMs = 700\n"
        "ZOLMTransportTimeOutCounter = 5\nZOLMTransportEchoTimeOutInMs = 900\nIsAutoConnect = true\n" +
            m_extraConfig);
    m_zolm = ZOLMInstance();
    m_zolm->GetServiceConfig().ReadConfigFile(path);
    m_zolm->GetUserManager().ReOpen();
    CZOLMService* service = m_zolm->CreateAndGetService(CZOLMNodeAddress(1, 2, 3));
    ASSERT_NE(nullptr, service);
    m_zone = service->GetNodeZone();
    ASSERT_NE(nullptr, m_zone);
    // The processes here see only the nodes a case announces: the own node
    // leaves the node DB.
    CZOLMNode own;
    own.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
    service->GetNodeDB()->RemoveNode(own, false);
    m_servers = m_zone->GetAppServer();
    ASSERT_NE(nullptr, m_servers);
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    if (m_servers) m_servers->ShutdownAllAppServer();
    Settle();
  }

  CZOLMServer* ListenIpc() {
    CZOLMServer* server = m_servers->CreateServer("ipc");
    if (!server) return nullptr;
    m_ipcAddr.SetPath((m_dir.path() + "/appserver").c_str());
    if (server->StartListen(m_ipcAddr) != CYM_OK || m_servers->AddServer(server->GetListenAddrText(), server) != CYM_OK) {
      m_servers->DestroyServer(server);
      return nullptr;
    }
    return server;
  }
  CZOLMServer* ListenTcp(uint16_t& port) {
    CZOLMServer* server = m_servers->CreateServer("tcp");
    port = zolm_test::PickLoopbackPort();
    CYMInetAddr address("127.0.0.1", port);
    if (!server || server->StartListen(address) != CYM_OK) return nullptr;
    m_servers->AddServer(server->GetListenAddrText(), server);
    return server;
  }

  zolm_test::TempRoot m_root;
  zolm_test::TempDir m_dir;
  std::string m_extraConfig;
  CZOLM* m_zolm = nullptr;
  CZOLMNodeZone* m_zone = nullptr;
  CZOLMAppServer* m_servers = nullptr;
  CYMIPCAddr m_ipcAddr;
};

// The accepting response for the test configuration, byte for byte.
std::string ExpectedAccept(uint32_t sequence, uint16_t proxy) {
  std::vector<uint8_t> b(76, 0);
  CYMPutBE16(&b[0], 1);
  CYMPutBE16(&b[2], 76);
  CYMPutBE32(&b[4], sequence);
  CYMPutBE16(&b[10], proxy);
  CYMPutBE32(&b[12], 2);  // cluster
  CYMPutBE32(&b[16], 1);  // datacenter
  CYMPutBE16(&b[22], 1);  // auto-connect
  CYMPutBE32(&b[24], 30000);
  CYMPutBE32(&b[28], 4096);
  CYMPutBE32(&b[32], 8192);
  CYMPutBE32(&b[36], 700);
  CYMPutBE32(&b[40], 5);
  CYMPutBE32(&b[44], 900);
  CYMPutBE32(&b[48], 3);  // node
  CYMPutBE32(&b[52], 1);  // dynamic
  CYMPutBE16(&b[74], 2);  // the data service's address, unset: IPv4 0.0.0.0:0
  return Bytes(b);
}

// The record of a dynamic process has the bytes of the JSON library's
// styled text of the same values, whatever the name holds.
TEST(DynamicProcessRecord, TextIsTheStyledJsonOfItsValues) {
  struct Case {
    int pid;
    uint16_t jno;
    uint32_t bootflag;
    std::string name;
  };
  const Case cases[] = {
      {4711, 7, 1, "first"},
      {-1, 65535, 0, ""},
      {0, 0, 4294967295u, "quote\" back\\ slash/ tab\t nl\n ctl\x01"},
      {2147483647, 100, 1, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // UTF-8, escaped as the writer does
      {-2147483647 - 1, 1, 0, "bad \xff\x7f utf8"},
      {12, 3, 1, std::string("cut\0here", 8)},  // the record holds the name up to a NUL
  };
  for (const Case& c : cases) {
    Json::Value value;
    value["pid"] = c.pid;
    value["pno"] = c.jno;
    value["bootflag"] = c.bootflag;
    value["processname"] = std::string(c.name.c_str());
    EXPECT_EQ(value.toStyledString(), CZOLMServerEndpoint::DynamicProcessJson(c.pid, c.jno, c.bootflag, c.name))
        << c.name;
  }
}

TEST_F(AppServerTest, TwoProcessesRegisterOverFastIpcAndGetWhatFollows) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess first(kGuard, 7, "first"), second(kGuard, 8, "second");
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, first.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return first.m_registered == 1; }));
  ASSERT_EQ(CYM_OK, second.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return second.m_registered == 1; }));
  zolm_test::GetCapturedStdout();

  // Both connections bind no address: each is entered all the same.
  EXPECT_EQ(2u, server->GetEndpointCount());
  // The first endpoint of the server reports AutoRestart at offset 10.
  ASSERT_EQ(1u, first.m_responses.size());
  EXPECT_EQ(ExpectedAccept(1, 1), first.m_responses[0]);
  ASSERT_EQ(1u, second.m_responses.size());
  EXPECT_EQ(ExpectedAccept(1, 0), second.m_responses[0]);
  CZOLMServerEndpoint* one = m_servers->GetEPByJno(7);
  CZOLMServerEndpoint* two = m_servers->GetEPByJno(8);
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);
  EXPECT_EQ(static_cast<int>(TestProcessPid()), one->GetProcessPid());
  EXPECT_FALSE(one->IsClientRegister());

  // Dynamic processes registering while every managed process is up (the
  // table is empty) get the boot end with the process list right after.
  ASSERT_TRUE(PumpUntil([&] { return first.m_pdus.size() == 1 && second.m_pdus.size() == 1; }));
  for (CPipeProcess* process : {&first, &second}) {
    ASSERT_EQ(ZOLM_BOOT_END_NOTIFY, ZOLMGetMessageType(process->m_pdus[0].data()));
    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(process->m_pdus[0].substr(12), list));
    EXPECT_TRUE(list.isMember("processes"));
  }
  first.m_pdus.clear();
  second.m_pdus.clear();

  // The first sends its process-init notify: it is registered and the
  // other process hears of it (message 32).
  std::unique_ptr<CYMMessageBlock> notify(ZOLMBuildProcessInitNotify(1, "first"));
  ASSERT_EQ(CYM_OK, first.SendMsg(*notify));
  ASSERT_TRUE(PumpUntil([&] { return !second.m_pdus.empty(); }));
  // The end of its start-up brings the first its process mode (116).
  ASSERT_TRUE(PumpUntil([&] { return !first.m_pdus.empty(); }));
  EXPECT_EQ(116, ZOLMGetMessageType(first.m_pdus[0].data()));
  first.m_pdus.erase(first.m_pdus.begin());
  EXPECT_TRUE(one->IsClientRegister());
  EXPECT_TRUE(one->IsChannelReadForSync());
  ASSERT_EQ(ZOLM_UPDATE_PROCESS_NOTIFY, ZOLMGetMessageType(second.m_pdus[0].data()));
  Json::Value record;
  ASSERT_TRUE(Json::Reader().parse(second.m_pdus[0].substr(12), record));
  EXPECT_EQ("first", record["processname"].asString());
  EXPECT_EQ(1u, record["bootflag"].asUInt());
  EXPECT_EQ(7, record["pno"].asInt());
  EXPECT_EQ(record.toStyledString(), second.m_pdus[0].substr(12));

  // Boot end reaches both; node announcements only the ready one.
  m_servers->BootEnd();
  CZOLMNode node;
  m_servers->SendAddNodeToAllEP(node);
  ASSERT_TRUE(PumpUntil([&] { return first.m_pdus.size() == 2 && second.m_pdus.size() == 2; }));
  Settle();
  EXPECT_EQ((std::vector<uint16_t>{30, 49}), first.Types());
  EXPECT_EQ((std::vector<uint16_t>{32, 30}), second.Types());
  EXPECT_EQ(160u, first.m_pdus[1].size());
  EXPECT_EQ(12u, first.m_pdus[0].size());

  // A process that leaves is removed and its jno freed.
  second.Close(0);
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 1 && !m_servers->GetEPByJno(8); }));
}

// The process update is built once and the same bytes handed to every
// endpoint. Updates larger together than a socket takes at once leave parts
// queued on the carriers, sharing the one message area, and held in a send
// batch; one process has gone without the service knowing yet, so its send
// fails in the middle of each fan-out. Every other process still receives
// every update whole and in order.
TEST_F(AppServerTest, ASharedProcessUpdateReachesEveryEndpointWholeWhenOneSendFails) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  std::vector<std::unique_ptr<CPipeProcess>> processes;
  zolm_test::CaptureStdout();
  for (uint16_t jno = 7; jno < 11; ++jno) {
    processes.emplace_back(new CPipeProcess(kGuard, jno, "p" + std::to_string(jno)));
    ASSERT_EQ(CYM_OK, processes.back()->Connect(m_ipcAddr));
    ASSERT_TRUE(PumpUntil([&] { return processes.back()->m_registered == 1; }));
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& process : processes)
      if (process->m_pdus.size() != 1) return false;  // the boot end
    return true;
  }));
  zolm_test::GetCapturedStdout();
  for (const auto& process : processes) process->m_pdus.clear();
  processes[1]->Close(0);

  // Eight updates of 60,000 bytes, each its own fill: 480 KB per process,
  // more than a local socket holds. The last four inside a send batch.
  std::vector<std::string> updates;
  for (int i = 0; i < 8; ++i) updates.push_back(std::string(60000, static_cast<char>('a' + i)));
  for (int i = 0; i < 4; ++i) server->UpdateProcessToOther(updates[i], nullptr);
  {
    CZOLMSendBatch batch(nullptr);
    for (int i = 4; i < 8; ++i) server->UpdateProcessToOther(updates[i], nullptr);
  }
  updates.clear();  // nothing the carriers still send may point here

  for (size_t p : {0, 2, 3}) {
    CPipeProcess& process = *processes[p];
    // The departure of the gone process may follow.
    ASSERT_TRUE(PumpUntil([&] { return process.m_pdus.size() >= 8; })) << p << ": " << process.m_pdus.size();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(Message(ZOLM_UPDATE_PROCESS_NOTIFY, std::string(60000, static_cast<char>('a' + i))),
                process.m_pdus[i])
          << p << " update " << i;
    }
  }
  EXPECT_TRUE(processes[1]->m_pdus.empty());
}

struct RefusalCase {
  const char* name;
  uint16_t guard;
  uint32_t cluster;
  const char* process;
  bool answered;     // a refusal arrives
  bool attached;     // the endpoint stays
  const char* line;  // printed line
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public AppServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, Request) {
  if (zolm_test::RerunInFreshProcess()) return;
  const RefusalCase& c = GetParam();
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(c.guard, 7, c.process);
  process.m_client.SetLocation(c.cluster, 1, 3, 7);
  TraceCapture trace;
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  if (c.answered) {
    ASSERT_TRUE(PumpUntil([&] { return process.m_refused == 1 && !process.m_disconnects.empty(); }));
  } else {
    PumpUntil([] { return false; }, 400);
  }
  Settle();
  const std::string output = zolm_test::GetCapturedStdout();
  if (c.answered) {
    // 76 bytes, result 1, the low 16 bits of the sequence at 4 to 7.
    ASSERT_EQ(1u, process.m_responses.size());
    std::vector<uint8_t> b(76, 0);
    CYMPutBE16(&b[0], 1);
    CYMPutBE16(&b[2], 76);
    CYMPutBE32(&b[4], 1);
    CYMPutBE16(&b[8], 1);
    CYMPutBE16(&b[10], 1);  // first endpoint
    EXPECT_EQ(Bytes(b), process.m_responses[0]);
  } else {
    EXPECT_TRUE(process.m_responses.empty());
  }
  EXPECT_EQ(c.attached ? 1u : 0u, server->GetEndpointCount());
  EXPECT_EQ(nullptr, m_servers->GetEPByJno(7));
  if (*c.line) {
    EXPECT_GE(FindLine(output, c.line, true), 0) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"WrongGuard", 0x5A4D, 2, "app", true, false, ""},
                      RefusalCase{"WrongLocation", kGuard, 9, "app", true, false,
                                  "ZOLMServerEndpoint::HandleRegisterRequest, wrong location, 1.2.3.0 1.9.3.0"},
                      RefusalCase{"EmptyName", kGuard, 2, "", false, true, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(AppServerTest, NothingButTheRegisterRequestIsTakenBeforeItIsAccepted) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7);
  process.SetAutoRegister(false);
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 1; }));
  CZOLMServerEndpoint* endpoint = nullptr;
  {
    std::list<CZOLMServerEndpoint*> list;
    server->GetAllEndpointList(list);
    endpoint = list.front();
  }

  TraceCapture trace;
  std::string stream;
  for (uint16_t type : {22, 23, 25, 80}) stream += Message(type, "target");
  stream += Message(26, "");
  std::unique_ptr<CYMMessageBlock> notify(ZOLMBuildProcessInitNotify(1, "app"));
  std::string notifyBytes(notify->GetTopLevelReadPtr(), notify->GetChainedLength());
  stream += notifyBytes;
  ASSERT_EQ(CYM_OK, process.SendMsg(stream.data(), stream.size()));
  ASSERT_TRUE(PumpUntil([&] { return trace.Find("message 27 before an accepted register request") >= 0; }));
  for (const char* type : {"message 22 ", "message 23 ", "message 25 ", "message 26 ", "message 80 "}) {
    EXPECT_GE(trace.Find(std::string(type) + "before an accepted register request, dropped"), 0) << type;
  }
  EXPECT_FALSE(endpoint->IsClientRegister());
  EXPECT_EQ(0u, endpoint->GetClientForType(80)->GetMessageCount());

  zolm_test::CaptureStdout();
  process.m_client.Start();
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  // Now the configuration message reaches its channel and the notify
  // registers the process.
  const std::string config = Message(80, "x");
  ASSERT_EQ(CYM_OK, process.SendMsg((config + notifyBytes).data(), config.size() + notifyBytes.size()));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->IsClientRegister(); }));
  EXPECT_EQ(1u, endpoint->GetClientForType(80)->GetMessageCount());
}

TEST_F(AppServerTest, FramingTakesSplitAndMergedMessagesAndClosesOnAShortLength) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(7);
  ASSERT_NE(nullptr, endpoint);
  CZOLMServiceClient* client = endpoint->GetClientForType(80);

  // One message in two pieces is handled once.
  const std::string m = Message(80, std::string(300, 'a'));
  ASSERT_EQ(CYM_OK, process.SendMsg(m.data(), 100));
  Settle();
  EXPECT_EQ(0u, client->GetMessageCount());
  ASSERT_EQ(CYM_OK, process.SendMsg(m.data() + 100, m.size() - 100));
  ASSERT_TRUE(PumpUntil([&] { return client->GetMessageCount() == 1; }));
  // Two in one write: both.
  ASSERT_EQ(CYM_OK, process.SendMsg((m + m).data(), 2 * m.size()));
  ASSERT_TRUE(PumpUntil([&] { return client->GetMessageCount() == 3; }));
  Settle();
  EXPECT_EQ(3u, client->GetMessageCount());

  // A total length below 8 can never frame again: the link closes.
  std::string bad(12, '\0');
  ZOLMWriteHeader(&bad[0], 80, 4, 0, 0);
  ASSERT_EQ(CYM_OK, process.SendMsg(bad.data(), bad.size()));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_disconnects.empty() && server->GetEndpointCount() == 0; }));
}

TEST_F(AppServerTest, ANewConnectionWithAHeldJnoEvictsTheOldOne) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess old(kGuard, 7), fresh(kGuard, 7);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, old.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return old.m_registered == 1; }));
  CZOLMServerEndpoint* held = m_servers->GetEPByJno(7);
  // A request with the wrong guard evicts nobody.
  CPipeProcess intruder(0x1111, 7);
  ASSERT_EQ(CYM_OK, intruder.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return intruder.m_refused == 1; }));
  Settle();
  EXPECT_EQ(held, m_servers->GetEPByJno(7));
  EXPECT_TRUE(old.m_disconnects.empty());
  ASSERT_EQ(CYM_OK, fresh.Connect(m_ipcAddr));
  // The old endpoint goes (its link closes), the jno comes free, and the
  // new process's next request is accepted.
  ASSERT_TRUE(PumpUntil([&] { return fresh.m_registered == 1 && !old.m_disconnects.empty(); }));
  zolm_test::GetCapturedStdout();
  EXPECT_NE(nullptr, m_servers->GetEPByJno(7));
  EXPECT_NE(held, m_servers->GetEPByJno(7));
  EXPECT_EQ(1u, server->GetEndpointCount());
  EXPECT_GE(fresh.m_client.GetSequence(), 2u);
  EXPECT_EQ(1u, fresh.m_responses.size());
}

// On a loaded machine the process's next request can leave before the
// answer to its first arrives; it ignores that answer, so the repeat is
// answered as accepted too and the endpoint stays.
TEST_F(AppServerTest, ARequestRepeatedBeforeItsAnswerStillRegisters) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7);
  process.SetAutoRegister(false);
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_connected.empty(); }));
  zolm_test::CaptureStdout();
  process.m_client.Start();
  process.m_client.SendRegisterRequest();
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1 || !process.m_disconnects.empty(); }));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(1, process.m_registered);
  EXPECT_TRUE(process.m_disconnects.empty());
  ASSERT_EQ(2u, process.m_responses.size());
  EXPECT_EQ(ExpectedAccept(1, 1), process.m_responses[0]);
  EXPECT_EQ(ExpectedAccept(2, 1), process.m_responses[1]);
  EXPECT_EQ(1u, server->GetEndpointCount());
  EXPECT_NE(nullptr, m_servers->GetEPByJno(7));
}

TEST_F(AppServerTest, ShutdownRequestAndItsAnswer) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1 && !process.m_pdus.empty(); }));
  process.m_pdus.clear();
  m_servers->ShutdownAllProcess();
  // Other messages of the registration may still be on their way.
  auto request = [&]() -> const std::string* {
    for (const std::string& pdu : process.m_pdus)
      if (ZOLMGetMessageType(pdu.data()) == ZOLM_SHUTDOWN_PROCESS_REQUEST) return &pdu;
    return nullptr;
  };
  ASSERT_TRUE(PumpUntil([&] { return request() != nullptr; }));
  // 12 bytes, flag 0: no such program is under the process manager.
  ASSERT_EQ(12u, request()->size());
  EXPECT_EQ(0u, CYMGetBE32(request()->data() + 8));
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(7);
  const std::string answer = Message(ZOLM_SHUTDOWN_PROCESS_RESPONSE, "");
  ASSERT_EQ(CYM_OK, process.SendMsg(answer.data(), answer.size()));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->GetIsShutdownResponse(); }));
  process.Close(0);
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 0; }));
  const std::string output = zolm_test::GetCapturedStdout();
  EXPECT_GE(FindLine(output, "zolmservice  shutdown response", true), 0) << output;
  // Only the removal ran: no loss lines.
  EXPECT_EQ(-1, FindLine(output, "ZOLMServer::OnDisconnected"));
}

// A registered process names its UDP data channel (207): the endpoint keeps
// the address and the service's local application takes it as its public
// data channel; a notify cut short changes nothing.
TEST_F(AppServerTest, TheDataChannelNotifyReachesTheLocalApplication) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7, "first");
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  std::unique_ptr<CYMMessageBlock> init(ZOLMBuildProcessInitNotify(1, "first"));
  ASSERT_EQ(CYM_OK, process.SendMsg(*init));
  CZOLMService* service = m_zolm->GetService(CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, service);
  ZOLMAppKey key;
  key.datacenterid = 1;
  key.clusterid = 2;
  key.nodeid = 3;
  key.jno = 7;
  ASSERT_TRUE(PumpUntil([&] { return service->GetLocalAppManager().GetApplication(key) != nullptr; }));
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(7);
  ASSERT_NE(nullptr, endpoint);

  auto notify = [](const CYMInetAddr& address, size_t cut) {
    ZOLMDataChannelNotifyPDU pdu;
    std::memset(&pdu, 0, sizeof(pdu));
    CYMPutBE16(pdu.type, ZOLM_CLIENT_DATA_CHANNEL_NOTIFY);
    CYMPutBE16(pdu.length, static_cast<uint16_t>(sizeof(pdu) - cut));
    inetaddr_to_pdu(address, &pdu.addr);
    return std::string(reinterpret_cast<const char*>(&pdu), sizeof(pdu) - cut);
  };
  const CYMInetAddr first("127.0.0.1", 40007), second("127.0.0.1", 40008);
  std::string message = notify(first, 0);
  ASSERT_EQ(32u, message.size());
  ASSERT_EQ(CYM_OK, process.SendMsg(message.data(), message.size()));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->GetDataChannelAddr() == first; }));
  EXPECT_EQ(first, service->GetLocalAppManager().GetApplication(key)->GetApp().GetPublicDataChannel());

  // Cut short, it changes nothing: the shutdown answer sent after it marks
  // that the service has read past it.
  message = notify(second, 4) + Message(ZOLM_SHUTDOWN_PROCESS_RESPONSE, "");
  ASSERT_EQ(CYM_OK, process.SendMsg(message.data(), message.size()));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->GetIsShutdownResponse(); }));
  EXPECT_EQ(first, endpoint->GetDataChannelAddr());
  message = notify(second, 0);
  ASSERT_EQ(CYM_OK, process.SendMsg(message.data(), message.size()));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->GetDataChannelAddr() == second; }));
  EXPECT_EQ(second, service->GetLocalAppManager().GetApplication(key)->GetApp().GetPublicDataChannel());
}

// Packets a process sends in one write are delivered while its endpoint
// reads them: the other endpoint keeps them and sends them after the read.
TEST_F(AppServerTest, PacketsOneProcessSendsTogetherReachAnotherWholeAndInOrder) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_NE(nullptr, ListenIpc());
  CPipeProcess first(kGuard, 7, "first");
  CPipeProcess second(kGuard, 8, "second");
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, first.Connect(m_ipcAddr));
  ASSERT_EQ(CYM_OK, second.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return first.m_registered == 1 && second.m_registered == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return first.m_pdus.size() == 1 && second.m_pdus.size() == 1; }));  // boot end
  zolm_test::GetCapturedStdout();
  Settle();
  second.m_pdus.clear();

  // Sixteen packets 42 for process 8 of this node, in one write.
  std::string burst;
  std::vector<std::string> packets;
  for (int i = 0; i < 16; ++i) {
    std::string pdu(92 + 64, static_cast<char>('a' + i));
    CYMPutBE16(&pdu[0], ZOLM_SEND_PACKET);
    CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
    CZOLMNodeAddress(1, 2, 3).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[8]));
    CYMPutBE16(&pdu[44], 7);
    CZOLMNodeAddress(1, 2, 3).ToPdu(reinterpret_cast<ZOLMNodeLocation*>(&pdu[48]));
    CYMPutBE16(&pdu[84], 8);
    CYMPutBE32(&pdu[88], 64);
    packets.push_back(pdu);
    burst += pdu;
  }
  ASSERT_EQ(CYM_OK, first.SendMsg(burst.data(), burst.size()));
  ASSERT_TRUE(PumpUntil([&] { return second.m_pdus.size() == 16; }));
  EXPECT_EQ(packets, second.m_pdus);
}

TEST_F(AppServerTest, AConnectionThatDoesNotRegisterInTimeIsClosed) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  server->SetRegisterTimeoutMs(200);
  CPipeProcess process(kGuard, 7);
  process.SetAutoRegister(false);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 0 && !process.m_disconnects.empty(); }, 3000));
  zolm_test::GetCapturedStdout();
}

TEST_F(AppServerTest, StopEndsEveryEndpointAndStartListensAgain) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess a(kGuard, 7), b(kGuard, 8);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, a.Connect(m_ipcAddr));
  ASSERT_EQ(CYM_OK, b.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return a.m_registered == 1 && b.m_registered == 1; }));
  EXPECT_EQ(CYM_OK, server->Stop());
  EXPECT_FALSE(server->IsListening());
  EXPECT_EQ(0u, server->GetEndpointCount());
  EXPECT_EQ(nullptr, m_servers->GetEPByJno(7));
  ASSERT_TRUE(PumpUntil([&] { return !a.m_disconnects.empty() && !b.m_disconnects.empty(); }));
  CPipeProcess late(kGuard, 9);
  late.Connect(m_ipcAddr);
  PumpUntil([&] { return !late.m_disconnects.empty(); }, 500);
  EXPECT_EQ(0, late.m_registered);

  EXPECT_EQ(CYM_OK, server->Start());
  EXPECT_TRUE(server->IsListening());
  CPipeProcess again(kGuard, 9);
  ASSERT_EQ(CYM_OK, again.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return again.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  // The base's listen of another address kind.
  EXPECT_EQ(CYM_ERROR_FAILURE, server->StartListen(CYMInetAddr("127.0.0.1", 1)));
}

TEST_F(AppServerTest, OverTcpRegistrationWaitsForChap) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, m_zolm->GetUserManager().AddUser("app", "secret"));
  uint16_t port = 0;
  CZOLMServer* server = ListenTcp(port);
  ASSERT_NE(nullptr, server);
  server->SetPPPHostName("zolm");

  // Without PPP the register request is dropped.
  TraceCapture trace;
  CTcpProcess plain(kGuard, 7);
  ASSERT_EQ(CYM_OK, plain.Connect(CYMInetAddr("127.0.0.1", port)));
  ASSERT_TRUE(PumpUntil([&] { return trace.Find("message 0 before PPP authentication, dropped") >= 0; }));
  EXPECT_EQ(0, plain.m_registered);
  EXPECT_TRUE(plain.m_responses.empty());

  // After CHAP the same request is accepted.
  CTcpProcess process(kGuard, 8);
  process.UsePPP("app", "secret");
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(CYMInetAddr("127.0.0.1", port)));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(1, process.m_authenticated);
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(8);
  ASSERT_NE(nullptr, endpoint);
  EXPECT_TRUE(endpoint->IsPeerAuthenticated());
  EXPECT_EQ(CYMInetAddr("127.0.0.1", process.GetLocalPort()), endpoint->GetPeerInetAddr());

  // A wrong secret and an unknown user end their links.
  for (const char* user : {"app", "nobody"}) {
    CTcpProcess wrong(kGuard, 9);
    wrong.UsePPP(user, "guess");
    ASSERT_EQ(CYM_OK, wrong.Connect(CYMInetAddr("127.0.0.1", port)));
    ASSERT_TRUE(PumpUntil([&] { return !wrong.m_disconnects.empty() || wrong.m_pppFailures > 0; }, 8000)) << user;
    EXPECT_EQ(0, wrong.m_registered);
  }
  Settle(100);
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 2; }));  // plain (unregistered) and process
}

TEST_F(AppServerTest, TheIdPoolRunsOutAndComesBack) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::vector<CZOLMServer*> made;
  for (int i = 0; i < 64; ++i) {
    CZOLMServer* server = m_servers->CreateServer("tcp");
    ASSERT_NE(nullptr, server) << i;
    made.push_back(server);
  }
  EXPECT_EQ(nullptr, m_servers->CreateServer("ipc"));
  m_servers->DestroyServer(made.back());
  made.pop_back();
  CZOLMServer* again = m_servers->CreateServer("udp");
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(64u, again->GetObjectId());
  EXPECT_EQ("udp", again->GetName());
  made.push_back(again);
  // By object id, through the set.
  ASSERT_EQ(CYM_OK, m_servers->AddServer("x", made[0]));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_servers->AddServer("x", made[1]));
  EXPECT_EQ(made[0], m_servers->GetAppServer(static_cast<uint32_t>(made[0]->GetObjectId())));
  const uint64_t id = made[0]->GetObjectId();
  EXPECT_EQ(CYM_OK, m_servers->DestroyAppServer(id));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_servers->DestroyAppServer(id));
  EXPECT_EQ(nullptr, m_servers->GetAppServer(CYMString("x")));
  made.erase(made.begin());
  for (CZOLMServer* server : made) m_servers->DestroyServer(server);

  // Kinds without a server take no id.
  for (const char* name : {"shm", "TCP", "", "tcp "}) EXPECT_EQ(nullptr, m_servers->CreateServer(name)) << name;
  CZOLMServer* first = m_servers->CreateServer("shmipc");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1u, first->GetObjectId());
  m_servers->DestroyServer(first);
  EXPECT_TRUE(m_servers->IsAllShutdown());
}

TEST_F(AppServerTest, TakenTcpPortFailsAndAFreeOneListens) {
  if (zolm_test::RerunInFreshProcess()) return;
  uint16_t port = 0;
  CZOLMServer* holder = ListenTcp(port);
  ASSERT_NE(nullptr, holder);
  CZOLMServer* server = m_servers->CreateServer("tcp");
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(CYM_ERROR_FAILURE, server->StartListen(CYMInetAddr("127.0.0.1", port)));
  EXPECT_FALSE(server->IsListening());
  EXPECT_EQ(CYM_OK, server->StartListen(CYMInetAddr("127.0.0.1", zolm_test::PickLoopbackPort())));
  EXPECT_TRUE(server->IsListening());
  m_servers->DestroyServer(server);
}

TEST_F(AppServerTest, AProcessRegistersOverSharedMemoryIpc) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = m_servers->CreateShmIPCServer();
  ASSERT_NE(nullptr, server);
  qmemipc::CYMShmIPCAddr address(0, 1);
  ASSERT_EQ(CYM_OK, server->StartListen(address));
  m_servers->AddServer(address.ToString(), server);
  EXPECT_EQ(server, m_servers->GetAppServer(CYMString("0_1")));
  CShmProcess process(kGuard, 7);
  qmemipc::CYMShmIPCAddr local(7, 0);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(address, &local));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(ExpectedAccept(1, 1), process.m_responses[0]);
  EXPECT_NE(nullptr, m_servers->GetEPByJno(7));

  // Application announcements: 232 bytes, the count 1 at 188 and the
  // zone's location at 192. Only a process ready for sync gets them.
  CZOLMApp app;
  app.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
  m_servers->SendAddAppToAllEP(app);
  std::unique_ptr<CYMMessageBlock> notify(ZOLMBuildProcessInitNotify(1, "app"));
  ASSERT_EQ(CYM_OK, process.SendMsg(*notify));
  ASSERT_TRUE(PumpUntil([&] { return m_servers->GetEPByJno(7)->IsChannelReadForSync(); }));
  // Its process mode (116) comes first.
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& pdu : process.m_pdus) {
      if (ZOLMGetMessageType(pdu.data()) == 116) return true;
    }
    return false;
  }));
  process.m_pdus.clear();
  m_servers->SendRemoveAppToAllEP(app);
  ASSERT_TRUE(PumpUntil([&] { return !process.m_pdus.empty(); }));
  const std::string& m = process.m_pdus[0];
  ASSERT_EQ(232u, m.size());
  EXPECT_EQ(ZOLM_REMOVE_APP, ZOLMGetMessageType(m.data()));
  EXPECT_EQ(1u, CYMGetBE32(m.data() + 188));
  EXPECT_EQ(2u, CYMGetBE32(m.data() + 192));  // cluster
  EXPECT_EQ(1u, CYMGetBE32(m.data() + 196));  // datacenter
  EXPECT_EQ(3u, CYMGetBE32(m.data() + 200));  // node

  // A header that cannot be framed closes the shared-memory link too, and
  // the endpoint goes.
  std::string bad(12, '\0');
  ZOLMWriteHeader(&bad[0], 80, 3, 0, 0);
  ASSERT_EQ(CYM_OK, process.SendMsg(bad.data(), bad.size()));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 0 && !m_servers->GetEPByJno(7); }));
}

TEST_F(AppServerTest, AServerDestroyedBeforeAPostedRemovalRuns) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = ListenIpc();
  ASSERT_NE(nullptr, server);
  CPipeProcess process(kGuard, 7);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, process.Connect(m_ipcAddr));
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(7);
  ASSERT_NE(nullptr, endpoint);
  // The loss posts the removal; the server goes before it runs.
  endpoint->OnPeerDisconnect(0);
  EXPECT_EQ(CYM_OK, m_servers->DestroyAppServer(server->GetObjectId()));
  EXPECT_EQ(nullptr, m_servers->GetEPByJno(7));
  Settle(50);
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(nullptr, m_servers->GetEPByJno(7));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_disconnects.empty(); }));
}

// A UDP peer of the service: a connected socket, PPP as the authenticated
// side, and what came back.
class UdpPeer : public moxppp::IYMPPPSink {
 public:
  explicit UdpPeer(uint16_t port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    CYMInetAddr server("127.0.0.1", port);
    connect(m_fd, server.GetPtr(), server.GetSize());
    moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp);
    m_ppp->SetPPPSink(this);
    m_ppp->SetUserPassword("app", "secret");
    m_ppp->SetOption(1);
  }
  ~UdpPeer() override {
    m_ppp->LowerLayerDown(0);
    close(m_fd);
  }
  void Send(const std::string& bytes) { send(m_fd, bytes.data(), bytes.size(), 0); }
  // Takes what arrived; call it from a pump condition.
  void Poll() {
    char buf[70000];
    ssize_t n;
    while ((n = recv(m_fd, buf, sizeof(buf), 0)) > 0) {
      if (n >= 12 && ZOLMGetMessageType(buf) == ZOLM_PPP) {
        m_ppp->Input(buf + 12, static_cast<size_t>(n) - 12);
      } else {
        m_received.emplace_back(buf, static_cast<size_t>(n));
      }
    }
  }
  void OnPPPOutput(unsigned char* frame, size_t length) override {
    Send(Message(ZOLM_PPP, std::string(reinterpret_cast<char*>(frame), length)));
  }
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override { m_ppp->LinkEstablishedContinue(); }
  void OnLinkTerminated(const CYMString&) override {}
  void OnLinkDown(const CYMString&) override {}
  void OnAuthPeerSuccess(int, int, char*, int) override {}
  void OnAuthPeerFail(int) override {}
  void OnAuthenWithPeerFail(int) override {}
  void OnAuthenWithPeerSuccess(int) override { m_authenticated = true; }
  CYMString GetSecret(const CYMString&) override { return CYMString(); }

  int m_fd = -1;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  bool m_authenticated = false;
  std::vector<std::string> m_received;
};

std::string RegisterRequest(uint16_t jno) {
  CZOLMRegisterRequest request = Node123RegisterRequest(jno, 99, kGuard);
  request.name = "udpapp";
  CYMMessageBlock* block = nullptr;
  ZOLMBuildRegisterRequest(request, block);
  std::string out(block->GetTopLevelReadPtr(), block->GetChainedLength());
  delete block;
  return out;
}

TEST_F(AppServerTest, UdpPeersAuthenticateAndSendOneMessagePerDatagram) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, m_zolm->GetUserManager().AddUser("app", "secret"));
  CZOLMServer* server = m_servers->CreateServer("udp");
  ASSERT_NE(nullptr, server);
  const uint16_t port = zolm_test::PickLoopbackPort(true);
  ASSERT_EQ(CYM_OK, server->StartListen(CYMInetAddr("127.0.0.1", port)));
  m_servers->AddServer(server->GetListenAddrText(), server);
  // Long enough that a loaded machine still sees the silent peer below
  // before its time-out removes it.
  server->SetRegisterTimeoutMs(3000);

  UdpPeer peer(port);
  zolm_test::CaptureStdout();
  ASSERT_EQ(CYM_OK, peer.m_ppp->Open());
  ASSERT_TRUE(PumpUntil([&] {
    peer.Poll();
    return peer.m_authenticated;
  }));
  ASSERT_EQ(1u, server->GetEndpointCount());
  // A register request with a configuration message behind it in the same
  // datagram: the request is handled, the rest dropped.
  peer.Send(RegisterRequest(11) + Message(80, "dropped"));
  ASSERT_TRUE(PumpUntil([&] {
    peer.Poll();
    return !peer.m_received.empty();
  }));
  ASSERT_EQ(ZOLM_REGISTER_RESPONSE, ZOLMGetMessageType(peer.m_received[0].data()));
  EXPECT_EQ(0, CYMGetBE16(peer.m_received[0].data() + 8));
  CZOLMServerEndpoint* endpoint = m_servers->GetEPByJno(11);
  ASSERT_NE(nullptr, endpoint);
  EXPECT_EQ(0u, endpoint->GetClientForType(80)->GetMessageCount());
  peer.Send(Message(80, "taken"));
  peer.Send(std::string(7, '\0'));
  ASSERT_TRUE(PumpUntil([&] { return endpoint->GetClientForType(80)->GetMessageCount() == 1; }));

  // A source that never registers is dropped after the time-out.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CYMInetAddr to("127.0.0.1", port);
  ASSERT_EQ(7, sendto(silent, "1234567", 7, 0, to.GetPtr(), to.GetSize()));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return server->GetEndpointCount() == 1; }, 8000));
  // The same source is a new peer afterwards. A datagram that meets the old
  // transport while it is still being let go on the network thread is
  // lost, as on any datagram carrier: the source sends again.
  int sends = 0;
  ASSERT_TRUE(PumpUntil([&] {
    if (sends++ % 20 == 0) sendto(silent, "1234567", 7, 0, to.GetPtr(), to.GetSize());
    return server->GetEndpointCount() == 2;
  }));
  close(silent);
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(endpoint, m_servers->GetEPByJno(11));
}

// The per-carrier UDP server keeps endpoints for at most kMaxPeers sources:
// a source beyond them is refused and the table does not grow.
TEST_F(AppServerTest, TheUdpServerRefusesASourceBeyondItsPeerCap) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMServer* server = m_servers->CreateServer("udp");
  ASSERT_NE(nullptr, server);
  const uint16_t port = zolm_test::PickLoopbackPort(true);
  ASSERT_EQ(CYM_OK, server->StartListen(CYMInetAddr("127.0.0.1", port)));
  m_servers->AddServer(server->GetListenAddrText(), server);
  // The held sources never register: they stay for the whole case.
  server->SetRegisterTimeoutMs(600000);
  const CYMInetAddr to("127.0.0.1", port);
  // Sources that never register are capped at kMaxWaiting in all and
  // kMaxWaitingPerSource from one address: each new source comes from the
  // next address of 127.0.1.x while the per-address share lasts.
  size_t sent = 0;
  auto sendFromNewSource = [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000100u + 1 + static_cast<uint32_t>(sent++ % 250));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                    sendto(fd, "1234567", 7, 0, to.GetPtr(), to.GetSize()) == 7;
    close(fd);
    return ok;
  };
  const size_t cap = CZOLMUDPAppServer::kMaxWaiting;
  zolm_test::CaptureStdout();
  // A datagram may be lost on a loaded machine: sources are added until the
  // table is full.
  int polls = 0;
  ASSERT_TRUE(PumpUntil([&] {
    if (polls++ % 50 == 0)
      for (size_t n = server->GetEndpointCount(); n < cap; ++n) sendFromNewSource();
    return server->GetEndpointCount() == cap;
  }, 60000));
  zolm_test::GetCapturedStdout();
  // A datagram may be lost: a new source is sent again until one is refused.
  auto* udp = dynamic_cast<CZOLMUDPAppServer*>(server);
  ASSERT_NE(nullptr, udp);
  int sends = 0;
  EXPECT_TRUE(PumpUntil([&] {
    if (sends++ % 20 == 0) sendFromNewSource();
    return udp->GetRefusedWaitingCount() > 0;
  }, 60000));
  EXPECT_EQ(cap, server->GetEndpointCount());
}

TEST(LinkMessageTest, FieldsOfTheLinkMessage) {
  CZOLMNode first, second;
  first.SetZOLMNodeAddr(CZOLMNodeAddress(2, 1, 3));
  second.SetZOLMNodeAddr(CZOLMNodeAddress(2, 1, 4));
  CZOLMLink link(first, second, 50);
  uint8_t m[kZOLMLinkMessageSize];
  ZOLMBuildLinkMessage(185, link, 1, 2, 3, m);
  EXPECT_EQ(185, CYMGetBE16(m));
  EXPECT_EQ(136, CYMGetBE16(m + 2));
  const std::pair<size_t, uint32_t> fields[] = {{8, 1},   {12, 2}, {16, 3},  {48, 1},  {52, 2},
                                                {56, 4},  {88, 50}, {92, 1}, {96, 1},  {100, 2}, {104, 3}};
  for (const auto& f : fields) EXPECT_EQ(f.second, CYMGetBE32(m + f.first)) << f.first;
  EXPECT_EQ(0u, CYMGetBE32(m + 4));
  EXPECT_EQ(0u, CYMGetBE32(m + 20));
}

}  // namespace
