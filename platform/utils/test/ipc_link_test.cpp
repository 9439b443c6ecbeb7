// The process-service link over a fast local IPC session pair, a
// shared-memory IPC session pair and a shared-memory socket session pair:
// the register exchange, a stream of split and merged messages, and a
// header that cannot be framed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMQMemStreamBase.h"
#include "ZOLMShmIPCStreamBase.h"
#include "link_sessions.h"
#include "session_fakes.h"
#include "shm_segments.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace zolm::utils;
using namespace link_test;
using session_test::BadHeader;
using session_test::Message;
using zolm_test::PumpUntil;

namespace {

// A configuration on a temporary root and the network thread.
class LinkTest : public ::testing::Test {
 protected:
  // Order matters here: the configuration file is written before ReadConfig looks for it, and the
  // threads are set up before the connection manager. The guard 0x3456 and the size 30000 are the
  // values ExpectRegistered checks later, so a change here needs the same change there.
  void SetUp() override {
    zolm_test::WriteFile(m_root.path() + "/conf/zolmservice.cfg",
                         "[ZOLMService]\nRegisterGuard = 0x3456\nZOLMSHMSize = 30000\n");
    m_config.ReadConfig();
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
  }
  // The predicate is never true, so PumpUntil runs the loop for its whole limit. That gives work
  // still queued after a close the chance to run. The result is of no interest and is dropped.
  void Settle() { PumpUntil([] { return false; }, 20); }

  zolm_test::TempRoot m_root;
  CZOLMConfig m_config;
};

// Shared by the three kinds of link, so it relies on nothing but the members that every process
// and service end has. A failed ASSERT in here returns from this helper alone; the calling test
// goes on.
template <class Process, class Service>
void ExpectRegistered(Process& process, Service& service) {
  // The request repeats every 50 ms until it is answered: a loaded machine
  // may send a few before the first answer arrives, each numbered anew.
  ASSERT_FALSE(service.m_requests.empty());
  for (size_t i = 0; i < service.m_requests.size(); ++i) {
    SCOPED_TRACE(i);
    // Decisions are read by the index of their request, so the service end has to record one for
    // each request it takes.
    EXPECT_EQ(ZOLM_REGISTER_ACCEPT, service.m_decisions[i]);
    // Sequence numbers start at 1: request 0 carries 1, and a repeat at index 1 carries 2. A
    // repeat that reused its number would fail here.
    EXPECT_EQ(i + 1, service.m_requests[i].sequence);
    EXPECT_EQ(0x3456, service.m_requests[i].guard);
    EXPECT_EQ("app", service.m_requests[i].name);
  }
  EXPECT_EQ(0, service.m_sendResult);
  EXPECT_TRUE(process.m_client.IsRegistered());
  // Once the answer is in, the repeat timer has to be off, or the process would go on asking after
  // it was registered.
  EXPECT_FALSE(process.m_client.IsTimerRunning());
  // The process end was constructed with the guard alone. The configured size of 30000 is expected
  // in its settings once the service has answered.
  EXPECT_EQ(30000u, process.m_client.GetSettings().ZOLMSHMSize);
  EXPECT_EQ("app", process.m_recordName);
}

// Sends `stream` in pieces cut inside messages, letting each piece go out
// on its own.
template <class Process>
void SendInPieces(Process& process, const std::string& stream, const std::vector<size_t>& cuts) {
  // The cuts are absolute offsets into the stream, not piece lengths. With cuts 3 and 26 the first
  // piece is bytes 0 to 2 and the second is the 23 bytes from 3 on. They must rise, because cut -
  // at is unsigned, and the last must be the stream's size or the tail is never sent.
  size_t at = 0;
  for (size_t cut : cuts) {
    ASSERT_EQ(0, process.SendMsg(stream.data() + at, cut - at));
    at = cut;
    PumpUntil([] { return false; }, 5);
  }
}

// ------------------------------------------------------------ fast local IPC

typedef CProcessEnd<CZOLMIPCStreamBase> CPipeProcess;
typedef CServiceEnd<CZOLMIPCStreamBase> CPipeService;

// The fixture is its own acceptor sink: the service end does not exist until the loop runs and
// OnIPCConnectIndication creates it. Tests therefore reach m_service after ConnectAndRegister has
// succeeded.
class PipeLinkTest : public LinkTest, public qpipe::IYMIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    m_addr.SetPath((m_dir.path() + "/svc").c_str());
    ASSERT_EQ(0, qpipe::CYMIPCManager::Instance()->CreateIPCServer(qpipe::CYM_IPC_TYPE_STREAM, m_acceptor.ParaOut()));
    ASSERT_EQ(0, m_acceptor->StartListen(this, m_addr));
  }
  // Listening stops first, so that no new connection arrives while the service end is being
  // released. The process end is a local of the test body and is already gone. Settle comes last
  // and lets the remaining work run while the fixture still exists.
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    Settle();
  }
  // Runs inside PumpUntil. If the result is not 0 the ASSERT returns early, m_service stays null
  // and the wait in ConnectAndRegister runs out, so the test stops there too.
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    m_service.reset(new CPipeService(m_config));
    EXPECT_EQ(0, m_service->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport)));
  }
  // The result is kept in ok so that the captured output is taken back on failure as well as on
  // success. When Connect fails, the && skips the wait.
  bool ConnectAndRegister(CPipeProcess& process) {
    zolm_test::CaptureStdout();
    bool ok = process.Connect(m_addr) == 0 &&
              PumpUntil([&] { return m_service && process.m_registered == 1; });
    zolm_test::GetCapturedStdout();
    return ok;
  }

  zolm_test::TempDir m_dir;
  CYMIPCAddr m_addr;
  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_acceptor;
  std::unique_ptr<CPipeService> m_service;
};

}  // namespace

TEST_F(PipeLinkTest, RegisterRoundTripAndStream) {
  CPipeProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  ExpectRegistered(process, *m_service);
  EXPECT_EQ(m_addr, process.GetPeerAddr());

  const std::string m1 = Message(80, "first");
  const std::string m2 = Message(81, std::string(5000, 'b'));
  const std::string m3 = Message(82, "third");
  const std::string stream = m1 + m2 + m3 + m1;
  // A header is 12 bytes, so m1 is 17 bytes, m2 is 5012 and the stream is 5063. The cuts fall at
  // 3, inside the first header; at 26, nine bytes into m2's header; at 4117, inside m2's body; and
  // at 5061, two bytes before the end. The fourth piece holds the end of m2, all of m3 and the
  // start of the last m1.
  SendInPieces(process, stream, {3, m1.size() + 9, m1.size() + 4100, stream.size() - 2, stream.size()});
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 4; }));
  // The exact comparison also shows that nothing from the register exchange ends up among the
  // messages handed on.
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3, m1}), m_service->m_pdus);
}

TEST_F(PipeLinkTest, ShortTotalLengthClosesTheLink) {
  CPipeProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  // A total length of 4 is less than the 12 bytes of the header that carries it, so no message can
  // be framed from it.
  ASSERT_EQ(0, process.SendMsg(BadHeader(4).data(), 12));
  ASSERT_TRUE(PumpUntil([&] { return !m_service->m_disconnects.empty() && !process.m_disconnects.empty(); }));
  // On this carrier the service's own close arrives as one disconnect with reason 0. The two
  // shared-memory carriers count it in m_closes instead.
  EXPECT_EQ(std::vector<long>{0}, m_service->m_disconnects);
  EXPECT_TRUE(process.IsClosed());
}

// ------------------------------------------------------------ shared-memory IPC

namespace {

typedef CProcessEnd<CZOLMShmIPCStreamBase> CShmProcess;
typedef CServiceEnd<CZOLMShmIPCStreamBase> CShmService;

class ShmLinkTest : public LinkTest, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The directory is set before the server is created, which keeps this test's shared-memory
    // files under its own temporary directory.
    ASSERT_EQ(0, qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_dir.path()));
    ASSERT_EQ(0, qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(m_acceptor));
    ASSERT_EQ(0, m_acceptor->StartListen(this, m_server));
  }
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    Settle();
    // Segments are removed after both ends are released and the loop has settled, since until then
    // an end may still be using them.
    zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    m_service.reset(new CShmService(m_config));
    EXPECT_EQ(0, m_service->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport)));
  }
  bool ConnectAndRegister(CShmProcess& process) {
    // A fixed local address, so that the round-trip test can check that the service sees (7, 1) as
    // its peer.
    qmemipc::CYMShmIPCAddr local(7, 1);
    zolm_test::CaptureStdout();
    bool ok = process.Connect(m_server, &local) == 0 &&
              PumpUntil([&] { return m_service && process.m_registered == 1; });
    zolm_test::GetCapturedStdout();
    return ok;
  }

  zolm_test::TempDir m_dir;
  qmemipc::CYMShmIPCAddr m_server{1, 1};
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_acceptor;
  std::unique_ptr<CShmService> m_service;
};

}  // namespace

TEST_F(ShmLinkTest, RegisterRoundTripAndStream) {
  CShmProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  ExpectRegistered(process, *m_service);
  EXPECT_EQ(m_server, process.GetPeerAddr());
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(7, 1), m_service->GetPeerAddr());

  // Messages larger than a segment's free space go out in parts.
  const std::string m1 = Message(80, "first");
  const std::string m2 = Message(81, std::string(50000, 'b'));
  const std::string m3 = Message(82, "third");
  const std::string stream = m1 + m2 + m3 + m1;
  // Here m2 is 50012 bytes and the cuts are 3, 26, 30017, 50061 and 50063. The two large pieces
  // are 29991 and 20044 bytes.
  SendInPieces(process, stream, {3, m1.size() + 9, m1.size() + 30000, stream.size() - 2, stream.size()});
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3, m1}), m_service->m_pdus);

  std::string merged;
  // The bodies grow from 0 to 99 bytes, so the first message is a bare header. All 100 make 1200
  // bytes of headers and 4950 of bodies, 6150 bytes in one send.
  for (int i = 0; i < 100; ++i) merged += Message(82, std::string(i, 'x'));
  ASSERT_EQ(0, process.SendMsg(merged.data(), merged.size()));
  // The 4 messages from the stream are still in the list, so the 100 merged ones bring it to 104.
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 104; }));
  EXPECT_EQ(Message(82, std::string(99, 'x')), m_service->m_pdus.back());
}

TEST_F(ShmLinkTest, WrongGuardIsRefused) {
  // The service's configuration holds 0x3456, so this guard cannot match.
  CShmProcess process(0x1111);
  qmemipc::CYMShmIPCAddr local(7, 1);
  ASSERT_EQ(0, process.Connect(m_server, &local));
  // The refusal is awaited before the disconnect: the service's answer has to reach the process
  // even though the service closes the carrier right after it.
  ASSERT_TRUE(PumpUntil([&] { return process.m_refused == 1; }));
  EXPECT_EQ(CZOLMRegisterClient::STATE_ENDED, process.m_client.GetState());
  EXPECT_EQ(1, m_service->m_closes);  // the service closed the carrier itself
  ASSERT_TRUE(PumpUntil([&] { return !process.m_disconnects.empty(); }));
}

TEST_F(ShmLinkTest, ZeroTotalLengthClosesTheLink) {
  CShmProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  ASSERT_EQ(0, process.SendMsg(BadHeader(0).data(), 12));
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_closes == 1 && !process.m_disconnects.empty(); }));
  EXPECT_TRUE(m_service->IsClosed());
  EXPECT_TRUE(process.IsClosed());
}

TEST_F(ShmLinkTest, FailedConnectIsReportedAsConnectFailure) {
  CShmProcess process(ZOLMGetRegisterGuard(m_config));
  qmemipc::CYMShmIPCAddr local(7, 1);
  // Nobody listens at (9, 9), yet Connect returns 0. The call just starts the attempt, and the
  // failure is reported later from the loop.
  ASSERT_EQ(0, process.Connect(qmemipc::CYMShmIPCAddr(9, 9), &local));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_connectFailures.empty(); }));
  EXPECT_NE(0, process.m_connectFailures[0]);
  EXPECT_TRUE(process.IsClosed());
  // The link was never up, so the failure must not also be reported as a disconnect.
  EXPECT_TRUE(process.m_disconnects.empty());
}

// ------------------------------------------------------------ shared-memory sockets

namespace {

typedef CProcessEnd<CZOLMQMemStreamBase> CQMemProcess;
typedef CServiceEnd<CZOLMQMemStreamBase> CQMemService;

class QMemLinkTest : public LinkTest, public qmem::IYMQMemAcceptorConnectorSink {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    m_server = CYMShmAddr((m_dir.path() + "/svc").c_str());
    m_local = CYMShmAddr((m_dir.path() + "/app").c_str());
    zolm_test::CaptureStdout();  // the manager prints on every Instance()
    const int made = qmem::CYMQMemManager::Instance()->CreateQMemServer(qmem::CYM_QMEM_TYPE_STREAM,
                                                                        m_acceptor.ParaOut());
    zolm_test::GetCapturedStdout();
    // Checked after the capture has ended: a failing ASSERT returns at once and would otherwise
    // leave stdout captured.
    ASSERT_EQ(0, made);
    ASSERT_EQ(0, m_acceptor->StartListen(this, m_server));
  }
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    Settle();
  }
  void OnShmConnectIndication(long result, qmem::IYMQMemTransport* transport,
                              qmem::IYMQMemAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    m_service.reset(new CQMemService(m_config));
    EXPECT_EQ(0, m_service->SetTransportHandle(CYMAutoPtr<qmem::IYMQMemTransport>(transport)));
  }
  // Kept apart from the registration wait so that the failed-connect test can use it with another
  // peer. True means the attempt was started, not that the peer answered.
  bool Connect(CQMemProcess& process, const CYMShmAddr& peer) {
    zolm_test::CaptureStdout();
    const bool ok = process.Connect(peer, &m_local) == 0;
    zolm_test::GetCapturedStdout();
    return ok;
  }
  bool ConnectAndRegister(CQMemProcess& process) {
    return Connect(process, m_server) && PumpUntil([&] { return m_service && process.m_registered == 1; });
  }

  zolm_test::TempDir m_dir;
  CYMShmAddr m_server;
  CYMShmAddr m_local;
  CYMAutoPtr<qmem::IYMQMemAcceptor> m_acceptor;
  std::unique_ptr<CQMemService> m_service;
};

}  // namespace

TEST_F(QMemLinkTest, RegisterRoundTripAndStream) {
  CQMemProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  ExpectRegistered(process, *m_service);
  // Exactly one connect report, with result 0; a second report would make the vector longer and
  // fail.
  EXPECT_TRUE(process.m_connected == std::vector<long>{0});
  EXPECT_EQ(m_server.GetPath(), process.GetPeerAddr().GetPath());
  EXPECT_EQ(m_local.GetPath(), m_service->GetPeerAddr().GetPath());

  // Pieces cut inside headers and bodies, and a body larger than 4096.
  const std::string m1 = Message(80, "first");
  const std::string m2 = Message(81, std::string(50000, 'b'));
  const std::string m3 = Message(82, "third");
  const std::string stream = m1 + m2 + m3 + m1;
  SendInPieces(process, stream, {3, m1.size() + 9, m1.size() + 30000, stream.size() - 2, stream.size()});
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3, m1}), m_service->m_pdus);

  // Many messages in one send.
  std::string merged;
  for (int i = 0; i < 100; ++i) merged += Message(82, std::string(i, 'x'));
  ASSERT_EQ(0, process.SendMsg(merged.data(), merged.size()));
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 104; }));
  EXPECT_EQ(Message(82, std::string(99, 'x')), m_service->m_pdus.back());
  // Nothing may be left over: a miscounted length in any of the merged messages would leave bytes
  // waiting here.
  EXPECT_EQ(0u, m_service->GetPendingReceive());
}

TEST_F(QMemLinkTest, ZeroTotalLengthClosesTheLink) {
  CQMemProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));
  ASSERT_EQ(0, process.SendMsg(BadHeader(0).data(), 12));
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_closes == 1 && !process.m_disconnects.empty(); }));
  EXPECT_TRUE(m_service->IsClosed());
  EXPECT_TRUE(m_service->m_disconnects.empty());  // a parser's close is OnClose
  EXPECT_TRUE(process.IsClosed());
}

TEST_F(QMemLinkTest, FailedConnectIsReportedAsConnectFailure) {
  CQMemProcess process(ZOLMGetRegisterGuard(m_config));
  // Starting the attempt succeeds even though no server has this path. The failure comes in
  // through the loop below.
  ASSERT_TRUE(Connect(process, CYMShmAddr((m_dir.path() + "/nobody").c_str())));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_connectFailures.empty(); }));
  EXPECT_NE(0, process.m_connectFailures[0]);
  EXPECT_TRUE(process.IsClosed());
  EXPECT_TRUE(process.m_disconnects.empty());
  EXPECT_EQ(CYM_ERROR_FAILURE, process.SendMsg("x", 1));  // no transport
}
