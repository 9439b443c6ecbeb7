// The manager against a recording transport owner: start-up, the register
// exchange byte by byte, the run notification, refusal, link loss, the
// framing of the service's stream, the message sender, the store and the
// operations that locate the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ZOLMUtils.h"
#include "manager_fakes.h"
#include "manager_fixture.h"
#include "qmemipc/qmemipc.h"
#include "testsupport.h"

using namespace manager_test;
using zolm_test::PumpUntil;

namespace {

class ZolmManagerTest : public CManagerFixture {
 protected:
  // Initialised over fast IPC as process 7 and connected.
  void Connect() {
    // A failed ASSERT here ends only this helper, not the test that called it.
    ASSERT_EQ(CYM_OK, m_manager->Init_ipc(&m_sink, 7, CYMIPCAddr("/tmp/none")));
    m_manager->OnConnected(CYM_OK);
  }
  // Connected and registered with `json`; the run notification delivered.
  void Register(const std::string& json = "") {
    Connect();
    // The response takes the manager's current sequence, because an answer to any other request is
    // ignored.
    const std::string r = RegisterResponse(m_manager->GetRegisterSequence(), 0, json);
    ASSERT_EQ(r.size(), m_manager->HandleMessage(r.data(), r.size()));
    ASSERT_TRUE(m_manager->IsRegistered());
    // The run notification is posted as an event, so the event loop has to be pumped before the
    // sink sees it.
    ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs > 0; }));
  }
  // Hides the fixture's Feed(type, body): in these tests the argument is a complete framed
  // message, and the result is the number of bytes consumed.
  size_t Feed(const std::string& bytes) { return m_manager->HandleMessage(bytes.data(), bytes.size()); }
};

}  // namespace

TEST_F(ZolmManagerTest, EachStartAsksItsConnectWithServiceIdOne) {
  const CYMInetAddr inet("127.0.0.1:24445");
  const qmemipc::CYMShmIPCAddr shm(1, 1);
  struct Case {
    std::function<int(CZOLMManager&)> init;
    std::string connect;
  } cases[] = {
      {[&](CZOLMManager& m) { return m.Init_ipc(&m_sink, 7, CYMIPCAddr("/tmp/x")); }, "ipc 1"},
      {[&](CZOLMManager& m) { return m.Init_shmipc(&m_sink, 7, shm); }, "shmipc 1 1_1"},
      {[&](CZOLMManager& m) { return m.Init_inet(&m_sink, 7, inet); }, "inet 1 127.0.0.1:24445"},
  };
  // Each case gets a fresh owner and manager, so the connect list holds exactly one entry and
  // service ids begin again at 1. The text "shmipc 1 1_1" is service id 1 followed by the address
  // (1, 1).
  for (const Case& c : cases) {
    CFakeOwner owner;
    CYMAutoPtr<CZOLMManager> manager(new CZOLMManager(&owner));
    EXPECT_EQ(CYM_OK, c.init(*manager));
    EXPECT_EQ(std::vector<std::string>{c.connect}, owner.m_connects);
    EXPECT_EQ(1, manager->GetServiceId());
    EXPECT_EQ(2, manager->AllocServiceId());  // the manager holds 1
    EXPECT_TRUE(owner.m_sent.empty());        // nothing before the link is up
  }
}

TEST_F(ZolmManagerTest, FailedConnectIsPrintedAndChangesNothing) {
  ASSERT_EQ(CYM_OK, m_manager->Init_ipc(&m_sink, 7, CYMIPCAddr("/tmp/none")));
  zolm_test::CaptureStdout();
  // Init_ipc has already succeeded; the failure arrives later, as the result of the connect. It
  // must neither send a request nor start the timer.
  m_manager->OnConnected(CYM_ERROR_NETWORK_CONNECT_ERROR);
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_EQ("[ERR] " + std::string(moxbase::GetProcessName()) + " connect to zolm service failure try again !\n", out);
  EXPECT_TRUE(m_owner.m_sent.empty());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
}

TEST_F(ZolmManagerTest, RegisterRequestLayout) {
  Connect();
  ASSERT_EQ(1u, m_owner.m_sent.size());
  const std::string& m = m_owner.m_sent[0];
  const std::string name = moxbase::GetProcessName();
  // The fixed part is 60 bytes and the process name follows without a terminating zero, so a name
  // of 12 characters makes a message of 72 bytes.
  ASSERT_EQ(60 + name.size(), m.size());
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(0, CYMGetBE16(p));
  EXPECT_EQ(60 + name.size(), CYMGetBE16(p + 2));
  // The sequence starts at 1 and goes up with each request sent.
  EXPECT_EQ(1u, CYMGetBE32(p + 4));
  // The fixture's node address is (1, 2, 3) for data center, cluster and node, but on the wire the
  // cluster comes before the data center.
  EXPECT_EQ(2u, CYMGetBE32(p + 8));   // cluster
  EXPECT_EQ(1u, CYMGetBE32(p + 12));  // data center
  EXPECT_EQ(3u, CYMGetBE32(p + 16));  // node
  for (int i = 20; i < 44; ++i) EXPECT_EQ(0, p[i]) << i;
  EXPECT_EQ(7, CYMGetBE16(p + 44));
  EXPECT_EQ(0, CYMGetBE16(p + 46));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), CYMGetBE32(p + 48));
  EXPECT_EQ(ZOLMGetRegisterGuard(), CYMGetBE16(p + 52));
  EXPECT_EQ(0, CYMGetBE16(p + 54));
  EXPECT_EQ(name.size(), CYMGetBE32(p + 56));
  EXPECT_EQ(name, m.substr(60));
  EXPECT_TRUE(m_manager->IsRegisterTimerRunning());
  EXPECT_EQ(name, std::string(m_manager->GetProcessName()));
}

TEST_F(ZolmManagerTest, AcceptedResponseRegistersAndPostsTheRunOnce) {
  Connect();
  // Proxy 1 and a segment size of 31000 differ from the builder's defaults of 0 and 30000, so the
  // checks below can only pass on values taken from this response.
  const std::string r = RegisterResponse(1, 0, "", 1, 31000);
  ASSERT_EQ(r.size(), Feed(r));
  EXPECT_TRUE(m_manager->IsRegistered());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  EXPECT_EQ(CYM_OK, m_manager->GetLastRegisterResult());
  EXPECT_EQ(0, m_sink.m_runs);  // posted, not called from the dispatch
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  EXPECT_EQ(0, m_sink.m_argc);
  // The array is read after OnProcessRun has returned, so it has to outlive the call and hold at
  // least 32 null entries.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(nullptr, m_sink.m_argv[i]);
  EXPECT_EQ(static_cast<IZOLMProcess*>(m_manager.Get()), m_sink.m_process);

  EXPECT_TRUE(m_manager->IsProxyEnable());
  EXPECT_EQ(31000u, m_manager->GetRegisterSettings().ZOLMSHMSize);
  EXPECT_EQ(1500u, m_manager->GetRegisterSettings().ReConnectInMs);
  // The size is not just stored with the settings: the process-wide shared-memory manager takes it
  // over too.
  EXPECT_EQ(31000u, qmemipc::CYMShmIPCManager::Instance()->GetSHMSize());
  CYMInetAddr data;
  m_manager->GetDataServerAddr(data);
  EXPECT_EQ(CYMInetAddr("10.1.2.3:4446"), data);
  // The condition never holds, so this simply runs the event loop for 30 ms, giving a second run
  // notification time to show up if one had been posted.
  PumpUntil([] { return false; }, 30);
  EXPECT_EQ(1, m_sink.m_runs);
}

TEST_F(ZolmManagerTest, AnswerToAnOlderRequestIsIgnored) {
  Connect();
  // Calling OnTimer directly stands for a timer tick and spares the test the two-second wait.
  m_manager->OnTimer(nullptr);  // a second request: sequence 2
  ASSERT_EQ(2u, m_manager->GetRegisterSequence());
  // Both a late acceptance and a late refusal must be consumed whole and change nothing; a late
  // refusal that counted would stop the timer.
  for (uint16_t result : {0, 1}) {
    const std::string stale = RegisterResponse(1, result);
    EXPECT_EQ(stale.size(), Feed(stale));
    EXPECT_FALSE(m_manager->IsRegistered());
    EXPECT_TRUE(m_manager->IsRegisterTimerRunning()) << "result " << result;
  }
  const std::string fresh = RegisterResponse(2);
  Feed(fresh);
  EXPECT_TRUE(m_manager->IsRegistered());
}

TEST_F(ZolmManagerTest, RecordThatDoesNotParseLeavesTheProcessUnregistered) {
  Connect();
  // The result field says accepted, yet the record decides: without a parsed record the process
  // does not count as registered, and the timer goes on.
  Feed(RegisterResponse(1, 0, "{not json"));
  EXPECT_FALSE(m_manager->IsRegistered());
  EXPECT_TRUE(m_manager->IsRegisterTimerRunning());
  EXPECT_EQ("{not json", std::string(m_manager->GetRegisterText()));
  // The next tick sends a second request, so the process gets another chance at a readable record.
  m_manager->OnTimer(nullptr);
  EXPECT_EQ(2u, m_owner.m_sent.size());
}

TEST_F(ZolmManagerTest, RefusalClosesStoreAndStopsRegistering) {
  Connect();
  // Stored before the refusal, so that the empty read below shows a closed store and not merely a
  // key nobody wrote.
  ASSERT_EQ(CYM_OK, m_manager->SetPersistentData("k", "v"));
  Feed(RegisterResponse(1, 1));
  EXPECT_FALSE(m_manager->IsRegistered());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  EXPECT_NE(CYM_OK, m_manager->GetLastRegisterResult());
  EXPECT_EQ("", std::string(m_manager->GetPersistentData("k")));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->SetPersistentData("k", "w"));
  // The refused manager stays quiet on a new link until it is initialised again.
  m_manager->OnConnected(CYM_OK);
  // Still only the request that Connect sent.
  EXPECT_EQ(1u, m_owner.m_sent.size());
  PumpUntil([] { return false; }, 20);
  EXPECT_EQ(0, m_sink.m_runs);
}

TEST_F(ZolmManagerTest, RefusalWithTheLowSixteenBitsOfTheSequenceCounts) {
  Connect();
  // The service's refusal form carries the low 16 bits only.
  const std::string refusal = Bytes(ZOLMBuildFailureRegisterResponse(1, 0));
  Feed(refusal);
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  EXPECT_NE(CYM_OK, m_manager->GetLastRegisterResult());
}

TEST_F(ZolmManagerTest, LinkLossUnregistersAndTheNextAcceptedLinkRunsAgain) {
  Register("{\"jsonparam\":{\"a\":\"1\"}}");
  m_manager->OnPeerDisconnect(0);
  EXPECT_FALSE(m_manager->IsRegistered());
  EXPECT_TRUE(m_manager->IsRegisterTimerRunning());  // requests go on until a link is accepted
  m_manager->OnTimer(nullptr);                       // the owner would refuse it while down
  m_manager->OnConnected(CYM_OK);
  // The sequence is read back rather than assumed, since both the timer tick and the new link may
  // have moved it on.
  const uint32_t seq = m_manager->GetRegisterSequence();
  EXPECT_EQ(CYMGetBE32(m_owner.m_sent.back().data() + 4), seq);
  Feed(RegisterResponse(seq, 0, "{\"jsonparam\":{\"a\":\"2\",\"b\":\"3\"}}"));
  EXPECT_TRUE(m_manager->IsRegistered());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }));
  // The second record is merged into the first: "a" was already known as "1" and ignores the new
  // "2", while "b" is new and is added.
  EXPECT_EQ("1", std::string(m_manager->GetParam("a")));  // the first value stays
  EXPECT_EQ("3", std::string(m_manager->GetParam("b")));
}

TEST_F(ZolmManagerTest, RequestRepeatsEveryTwoSecondsUntilAnswered) {
  const auto start = std::chrono::steady_clock::now();
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return m_owner.m_sent.size() == 2; }, 6000));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The period is two seconds; the bound of 1.5 leaves room for timer inaccuracy and still catches
  // a request repeated at once.
  EXPECT_GE(waited, 1.5);
  EXPECT_EQ(2u, CYMGetBE32(m_owner.m_sent[1].data() + 4));
  Feed(RegisterResponse(2));
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
}

TEST_F(ZolmManagerTest, FramingConsumesOneWholeMessagePerCall) {
  Connect();
  const std::string notify = Fixed(ZOLM_REGISTER_NOTIFY, 24);
  // Seven bytes are fewer than the eight that the smallest message takes, so nothing is consumed
  // and the link stays up.
  EXPECT_EQ(0u, m_manager->HandleMessage(notify.data(), 7));
  std::string announces(100, '\0');
  // Bytes 2 and 3 carry the total length. With 100 announced, 99 bytes must wait for more and 100
  // are consumed in one go.
  CYMPutBE16(&announces[2], 100);
  EXPECT_EQ(0u, m_manager->HandleMessage(announces.data(), 99));
  EXPECT_EQ(100u, m_manager->HandleMessage(announces.data(), 100));
  std::string two = Fixed(ZOLM_ADD_LINK, 60) + Fixed(ZOLM_ADD_LINK, 40);
  // Only the first 60 of the 100 bytes are taken; the caller has to call again with the rest.
  EXPECT_EQ(60u, m_manager->HandleMessage(two.data(), two.size()));
  EXPECT_EQ(0, m_owner.m_broken);
}

TEST_F(ZolmManagerTest, TotalLengthBelowEightDropsTheLink) {
  Register();
  // The buffer holds 12 bytes, so the messages are not merely incomplete. Returning 0 would look
  // the same in both cases, which is why the broken-link count is checked as well.
  for (uint16_t total : {0, 4, 7}) {
    std::string bad(12, '\0');
    CYMPutBE16(&bad[0], ZOLM_KEEPALIVE);
    CYMPutBE16(&bad[2], total);
    EXPECT_EQ(0u, Feed(bad));
  }
  EXPECT_EQ(3, m_owner.m_broken);
  EXPECT_FALSE(m_manager->IsRegistered());
  // After the drop the manager is back to asking for registration, as after a lost peer.
  EXPECT_TRUE(m_manager->IsRegisterTimerRunning());
}

TEST_F(ZolmManagerTest, SendZOLMMessageFramesHeaderAndData) {
  ASSERT_EQ(CYM_OK, m_manager->SendZOLMMessage(80, 9, nullptr, 0));
  // Type 80, total length 12, argument 9 and body length 0, each big-endian. The list of
  // characters keeps the zero bytes, where a string literal would end at the first one.
  const std::string empty = {0, 80, 0, 12, 0, 0, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(empty, m_owner.m_sent.at(0));
  ASSERT_EQ(CYM_OK, m_manager->SendZOLMMessage(81, 1, "abc", 3));
  EXPECT_EQ(std::string({0, 81, 0, 15, 0, 0, 0, 1, 0, 0, 0, 3}) + "abc", m_owner.m_sent.at(1));
  CYMMessageBlock body(8);
  body.Write("xy", 2);
  body.Append(new CYMMessageBlock(3, "zzz", 0, 3));
  ASSERT_EQ(CYM_OK, m_manager->SendZOLMMessage(82, 0, body));
  // The two chained blocks count as one body: 2 + 3 = 5 bytes, and 12 more for the header make 17.
  EXPECT_EQ(std::string({0, 82, 0, 17, 0, 0, 0, 0, 0, 0, 0, 5}) + "xyzzz", m_owner.m_sent.at(2));
  EXPECT_EQ(5u, body.GetChainedLength());  // the caller's chain is not consumed
  CYMMessageBlock emptyChain(4);
  ASSERT_EQ(CYM_OK, m_manager->SendZOLMMessage(83, 0, emptyChain));
  EXPECT_EQ(12u, m_owner.m_sent.at(3).size());

  // With the 12-byte header this would be 65536 bytes, one more than the 16-bit total length can
  // express.
  std::string big(65524, 'x');
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_manager->SendZOLMMessage(80, 0, big.data(), big.size()));
  // The oversized message never reached the owner, so only the four earlier ones are there.
  EXPECT_EQ(4u, m_owner.m_sent.size());
  // What the owner returns for a send is passed on to the sender's caller.
  m_owner.m_sendResult = CYM_ERROR_NOT_INITIALIZED;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_manager->SendZOLMMessage(80, 0, "a", 1));
}

TEST_F(ZolmManagerTest, PersistentDataLivesInTheProcessStore) {
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->SetPersistentData("k", "v"));  // not open yet
  Connect();
  const std::string file =
      m_root.path() + "/system/database/zolm/" + std::string(moxbase::GetProcessName()) + ".persis";
  EXPECT_TRUE(std::filesystem::exists(file));
  // The quote and the SQL text have to come back as plain characters of the value.
  EXPECT_EQ(CYM_OK, m_manager->SetPersistentData("key", "it's; DROP TABLE ZOLMDATA"));
  EXPECT_EQ("it's; DROP TABLE ZOLMDATA", std::string(m_manager->GetPersistentData("key")));
  EXPECT_EQ(CYM_OK, m_manager->UpdatePersistentData("key", "v2"));
  EXPECT_EQ("v2", std::string(m_manager->GetPersistentData("key")));
  // An empty key and, below, an empty value are both turned down. A missing key reads as an empty
  // string, so an empty value could not be told from it.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->SetPersistentData("", "v"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->UpdatePersistentData("key", ""));
  EXPECT_EQ("", std::string(m_manager->GetPersistentData("missing")));
}

TEST_F(ZolmManagerTest, UnInitStopsAndTellsTheOwner) {
  Register();
  // Losing the link starts the timer again, which gives UnInit a running timer to stop.
  m_manager->OnPeerDisconnect(0);
  ASSERT_TRUE(m_manager->IsRegisterTimerRunning());
  EXPECT_EQ(CYM_OK, m_manager->UnInit());
  EXPECT_EQ(1, m_owner.m_shutdowns);
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->SetPersistentData("k", "v"));
  const size_t sent = m_owner.m_sent.size();
  // A link that comes up after UnInit must not bring out another register request.
  m_manager->OnConnected(CYM_OK);
  EXPECT_EQ(sent, m_owner.m_sent.size());
}

TEST_F(ZolmManagerTest, RunEventAfterTheManagerWentIsDropped) {
  Connect();
  Feed(RegisterResponse(1));
  // The run event is still queued when the manager goes. The sink belongs to the fixture and lives
  // on, so a call made by mistake would be counted.
  m_manager.Reset();
  PumpUntil([] { return false; }, 30);
  EXPECT_EQ(0, m_sink.m_runs);
}

TEST_F(ZolmManagerTest, LocalAddressCarriesJnoServiceIdAndNode) {
  Connect();
  CZOLMAddress addr;
  // Both addresses are filled in beforehand to tell a field that is cleared from one that is left
  // alone: the public address is reset, the other keeps its value.
  addr.SetPubIpAddr(CYMInetAddr("1.2.3.4:5"));
  addr.SetIpAddr(CYMInetAddr("5.6.7.8:9"));
  m_manager->GetLocalZOLMAddr(addr);
  EXPECT_EQ(7, addr.GetJno());
  EXPECT_EQ(1, addr.GetServiceNo());
  EXPECT_EQ(2u, addr.GetClusterId());
  EXPECT_EQ(1u, addr.GetDataCenterId());
  EXPECT_EQ(3u, addr.GetNodeId());
  EXPECT_FALSE(addr.GetPubIpAddr().IsSet());
  EXPECT_EQ(CYMInetAddr("5.6.7.8:9"), addr.GetIpAddr());  // left as it was
}

// ------------------------------------------------------------ locating the service

TEST_F(ZolmManagerTest, ShmKeyFoldersAreMadeBelowTheSystemFolder) {
  CYMString dir, readpath, writepath;
  ASSERT_EQ(CYM_OK, m_manager->GetShmKey("app", dir, readpath, writepath));
  const std::string system = std::string(GetZOLMRootSystem());
  EXPECT_EQ(system + "/zolmshm/zolm_shm_app", std::string(dir));
  EXPECT_EQ(std::string(dir) + "/read", std::string(readpath));
  EXPECT_EQ(std::string(dir) + "/write", std::string(writepath));
  EXPECT_TRUE(std::filesystem::is_directory(std::string(readpath)));
  EXPECT_TRUE(std::filesystem::is_directory(std::string(writepath)));
}

// Without a root, or with a system path that cannot hold folders, there is
// no key and the outputs stay as they were; a root without its system
// folder gets it.
TEST_F(ZolmManagerTest, ShmKeyFailsWithoutAUsableSystemFolder) {
  // Saved because the cases point ZOLM_ROOT elsewhere; the last line of the test puts it back for
  // whatever runs next.
  const std::string root = m_root.path();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool ok;
  } cases[] = {
      {"no root", [] { unsetenv("ZOLM_ROOT"); }, false},
      {"a root that is not there", [&] { setenv("ZOLM_ROOT", (root + "/absent").c_str(), 1); }, false},
      {"system is a file",
       [&] {
         zolm_test::WriteFile(root + "/filed/system", "x");
         setenv("ZOLM_ROOT", (root + "/filed").c_str(), 1);
       },
       false},
      {"no system folder yet",
       [&] {
         std::filesystem::create_directories(root + "/bare");
         setenv("ZOLM_ROOT", (root + "/bare").c_str(), 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The preset text makes an output that was touched on a failure visible.
    CYMString dir("before"), readpath("before"), writepath("before");
    const int rv = m_manager->GetShmKey("app", dir, readpath, writepath);
    if (c.ok) {
      EXPECT_EQ(CYM_OK, rv);
      EXPECT_TRUE(std::filesystem::is_directory(std::string(readpath)));
      EXPECT_TRUE(std::filesystem::is_directory(std::string(writepath)));
    } else {
      EXPECT_NE(CYM_OK, rv);
      EXPECT_EQ("before", std::string(dir));
      EXPECT_EQ("before", std::string(readpath));
      EXPECT_EQ("before", std::string(writepath));
    }
  }
  setenv("ZOLM_ROOT", root.c_str(), 1);
}

// The service is found by its program name: a process of this test running
// a copy of a program named zolmservice is one the search may give; any
// pid it gives runs a program of that name.
TEST_F(ZolmManagerTest, FindRunningZOLMFindsAProcessNamedZolmservice) {
  const std::string program = m_root.path() + "/bin/zolmservice";
  std::filesystem::create_directories(m_root.path() + "/bin");
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), "zolmservice", "30", static_cast<char*>(nullptr));
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test process.
    _exit(127);
  }
  // Ours is found unless another process of that name has a lower pid.
  // The search matches the program or the name the process was started as.
  auto named = [](pid_t pid) {
    std::error_code ec;
    // The link may be unreadable, for instance for a process of another user; the error code keeps
    // that from throwing, and the check falls back to the command line.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "zolmservice") return true;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    // Arguments in this file are separated by zero bytes, so reading up to the first one gives the
    // name the process was started as.
    std::getline(cmdline, argv0, '\0');
    return std::filesystem::path(argv0).filename() == "zolmservice";
  };
  // Polled because the child still runs the test's own program between fork and execl.
  EXPECT_TRUE(PumpUntil([&] {
    const pid_t found = m_manager->FindRunningZOLM();
    return found > 0 && found <= child && named(found);
  }));
  kill(child, SIGKILL);
  // Until it is waited for, the killed child stays in the process table as a zombie, and its pid
  // is not free.
  waitpid(child, nullptr, 0);
  // What it gives now, if anything, is not the ended child.
  EXPECT_NE(child, m_manager->FindRunningZOLM());
}

// Through the process interface: a named segment two holders share; a
// failure leaves the holder with what it held.
TEST_F(ZolmManagerTest, CreateMemoryFillsTheHolderOnlyOnSuccess) {
  IZOLMProcess* process = m_manager.Get();
  CYMAutoPtr<utils::CZOLMShareMemory> first, second;
  ASSERT_EQ(CYM_OK, process->CreateMemory(first, "mgrshm", 64));
  ASSERT_EQ(CYM_OK, process->CreateMemory(second, "mgrshm", 64));
  ASSERT_TRUE(first && second);
  // A byte written through one holder and read through the other shows that both map the same
  // segment.
  static_cast<char*>(first->GetPtr())[0] = 'z';
  EXPECT_EQ('z', static_cast<char*>(second->GetPtr())[0]);
  utils::CZOLMShareMemory* held = second.Get();
  const struct {
    // One case each for a zero size, an empty name and a name that would lead out of the folder.
    const char* name;
    uint32_t size;
  } failures[] = {{"mgrshm", 0}, {"", 64}, {"../out", 64}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(CYM_ERROR_FAILURE, process->CreateMemory(second, f.name, f.size));
    EXPECT_EQ(held, second.Get());
    // A count still at 1 shows that the failed call neither released the held segment nor took an
    // extra reference to it.
    EXPECT_EQ(1u, second->GetReference());
  }
  // The segment outlives its holders by design: the test removes it.
  EXPECT_EQ(CYM_OK, CYMShmBase::Remove(first->GetKeyPath().c_str()));
}

TEST_F(ZolmManagerTest, ServerAddressRecordIsReadWithinItsBounds) {
  const std::string key = std::string(GetZOLMRoot()) + "/system/zolm/zolmservice.wsf";
  // The presets differ from the expected results, so the empty address and port 0 must have been
  // written by the call.
  CYMString ip = "unset";
  uint16_t port = 1;
  ASSERT_EQ(uint32_t{CYM_OK}, m_manager->GetZOLMServerIP(ip, port));  // nobody wrote it
  EXPECT_EQ("", std::string(ip));
  EXPECT_EQ(0, port);

  CYMShmBase writer;
  ASSERT_EQ(CYM_OK, writer.Create(key.c_str(), 132));
  char* area = static_cast<char*>(writer.MemLock());
  ASSERT_NE(nullptr, area);
  strcpy(area, "192.168.1.9");
  const uint16_t written = 24445;
  // The address field takes bytes 0 to 127 and the port bytes 128 and 129, copied in the machine's
  // own byte order.
  memcpy(area + 128, &written, 2);
  writer.MemUnlock();
  ASSERT_EQ(uint32_t{CYM_OK}, m_manager->GetZOLMServerIP(ip, port));
  EXPECT_EQ("192.168.1.9", std::string(ip));
  EXPECT_EQ(24445, port);

  area = static_cast<char*>(writer.MemLock());
  // The address now fills its field to the last byte, with the port right behind it. The result
  // must stop at 128 characters and not take the port's bytes for text.
  memset(area, 'a', 128);  // no terminating zero
  writer.MemUnlock();
  ASSERT_EQ(uint32_t{CYM_OK}, m_manager->GetZOLMServerIP(ip, port));
  EXPECT_EQ(std::string(128, 'a'), std::string(ip));
  writer.Close();
  CYMShmBase::Remove(key.c_str());
}

TEST_F(ZolmManagerTest, StartZOLMProxyNeedsAnEventThread) { EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->StartZOLMProxy()); }
