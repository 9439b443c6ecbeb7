// The process-service link over a TCP session pair on loopback: the
// register exchange, a stream of split and merged messages, and a header
// that cannot be framed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZOLMTCPSessionBase.h"
#include "link_sessions.h"
#include "session_fakes.h"
#include "testsupport.h"

using namespace zolm::utils;
using namespace link_test;
using session_test::BadHeader;
using session_test::Message;
using zolm_test::PumpUntil;

namespace {

// Both ends are built over the same session base, so the two halves of the link run against each
// other inside one test process.
typedef CProcessEnd<CZOLMTCPSessionBase> CProcess;
typedef CServiceEnd<CZOLMTCPSessionBase> CService;

// The fixture is the acceptor's own sink: the connect indication creates the service end in
// m_service, while each test body owns the process end as a local. Results arrive through
// callbacks, so a test waits with PumpUntil after each connect or send before it checks anything.
class TcpLinkTest : public ::testing::Test, public tlayer::IYMAcceptorConnectorSink {
 protected:
  void SetUp() override {
    zolm_test::WriteFile(m_root.path() + "/conf/zolmservice.cfg",
                         "[ZOLMService]\nRegisterGuard = 0x2345\nZOLMSHMSize = 40000\nAutoRestart = Enable\n");
    m_config.ReadConfig();
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    // held is a local of SetUp, so the number is copied to m_port, which Connect and the tests
    // read later.
    zolm_test::LoopbackPort held;
    m_port = held.Port();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP,
                                                                                    m_acceptor));
    ASSERT_EQ(0, m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port)));
  }
  void TearDown() override {
    // Listening stops first, so that no late connect indication can fill m_service again after its
    // reset. The last pump has a condition that never holds and just gives remaining callbacks 20
    // ms.
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    PumpUntil([] { return false; }, 20);
  }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    // A new link replaces the previous service end, so m_service stands for the latest connection
    // and its records start empty.
    m_service.reset(new CService(m_config));
    EXPECT_EQ(0, m_service->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport)));
  }
  // Connects `process` and waits for both ends.
  bool Connect(CProcess& process) {
    // A zero return only means that the attempt has started; its outcome comes later through a
    // callback.
    if (process.Connect(CYMInetAddr("127.0.0.1", m_port)) != 0) return false;
    return PumpUntil([&] { return m_service && process.m_connected.size() == 1; });
  }
  // Connects and registers `process`, with the register lines kept off the
  // output.
  bool ConnectAndRegister(CProcess& process) {
    zolm_test::CaptureStdout();
    // The result is kept in ok instead of returning early, so the capture is ended on failure too.
    const bool ok = Connect(process) && PumpUntil([&] { return process.m_registered == 1; });
    zolm_test::GetCapturedStdout();
    return ok;
  }

  zolm_test::TempRoot m_root;
  // Declared before m_service, so it is destroyed after the service end that was constructed from
  // it.
  CZOLMConfig m_config;
  unsigned short m_port = 0;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  std::unique_ptr<CService> m_service;
};

}  // namespace

TEST_F(TcpLinkTest, RegisterRoundTrip) {
  CProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));

  // The request repeats every 50 ms until it is answered: a loaded machine
  // may send a few before the first answer arrives, each numbered anew.
  ASSERT_FALSE(m_service->m_requests.empty());
  // m_decisions runs parallel to m_requests, and sequences start at 1: three requests carry 1, 2
  // and 3.
  for (size_t i = 0; i < m_service->m_requests.size(); ++i) {
    SCOPED_TRACE(i);
    const CZOLMRegisterRequest& r = m_service->m_requests[i];
    EXPECT_EQ(ZOLM_REGISTER_ACCEPT, m_service->m_decisions[i]);
    EXPECT_EQ(i + 1, r.sequence);
    EXPECT_EQ(0x2345, r.guard);
    EXPECT_EQ(7, r.jno);
    EXPECT_EQ(4242u, r.pid);
    EXPECT_EQ("app", r.name);
  }
  EXPECT_EQ(0, m_service->m_sendResult);

  EXPECT_TRUE(process.m_client.IsRegistered());
  EXPECT_FALSE(process.m_client.IsTimerRunning());
  // The process was given only the guard, so the 40000 written in SetUp has to reach it through
  // the register answer.
  EXPECT_EQ(40000u, process.m_client.GetSettings().ZOLMSHMSize);
  EXPECT_EQ(static_cast<uint32_t>(m_config.m_ReConnectInMs), process.m_client.GetSettings().ReConnectInMs);
  EXPECT_EQ(1, process.m_response.proxy);
  EXPECT_EQ(CYMInetAddr("10.9.8.7:4446"), process.m_response.dataaddr);
  EXPECT_EQ("app", process.m_recordName);
  EXPECT_EQ(m_port, process.GetPeerPort());
}

TEST_F(TcpLinkTest, WrongGuardIsRefusedAndTheLinkCloses) {
  CProcess process(0x1111);
  // Plain Connect is used because ConnectAndRegister would wait for a registration that a guard
  // other than 0x2345 does not get.
  ASSERT_TRUE(Connect(process));
  ASSERT_TRUE(PumpUntil([&] { return process.m_refused == 1 && !process.m_disconnects.empty(); }));
  EXPECT_EQ(ZOLM_REGISTER_REFUSE, m_service->m_decisions.at(0));
  EXPECT_EQ(CZOLMRegisterClient::STATE_ENDED, process.m_client.GetState());
  EXPECT_EQ(std::vector<long>{0}, m_service->m_disconnects);
  EXPECT_TRUE(process.IsClose());
}

TEST_F(TcpLinkTest, SplitAndMergedMessagesArriveWhole) {
  CProcess process(ZOLMGetRegisterGuard(m_config));
  ASSERT_TRUE(ConnectAndRegister(process));

  const std::string m1 = Message(80, "first");
  const std::string m2 = Message(81, std::string(3000, 'b'));
  const std::string m3 = Message(82, "third");
  const std::string m4 = Message(80, std::string(9000, 'd'));
  std::string stream = m1 + m2 + m3 + m4;
  // Cut where no message boundary is, each piece sent on its own.
  const size_t cuts[] = {5, m1.size() + 7, m1.size() + 1500, m1.size() + m2.size() + 3, stream.size() - 4000,
                         stream.size()};
  // With 12-byte headers the messages take 17, 3012, 17 and 9012 bytes, so they end at 17, 3029,
  // 3046 and 12058. The cuts fall at 5, 24, 1517, 3032 and 8058, with the last piece running to
  // the end.
  size_t at = 0;
  for (size_t cut : cuts) {
    ASSERT_EQ(0, process.SendMsg(stream.data() + at, cut - at));
    at = cut;
    PumpUntil([] { return false; }, 5);
  }
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3, m4}), m_service->m_pdus);
  EXPECT_EQ(0u, m_service->GetPendingReceive());

  // Merged: many messages in one send.
  std::string merged;
  // Body lengths run from 0 to 49, so the first message is a bare header. With the four messages
  // above, the service end must reach 54.
  for (int i = 0; i < 50; ++i) merged += Message(82, std::string(i, 'x'));
  ASSERT_EQ(0, process.SendMsg(merged.data(), merged.size()));
  ASSERT_TRUE(PumpUntil([&] { return m_service->m_pdus.size() == 54; }));
  EXPECT_EQ(Message(82, std::string(49, 'x')), m_service->m_pdus.back());
}

TEST_F(TcpLinkTest, ZeroOrShortTotalLengthClosesTheLink) {
  for (uint16_t total : {0, 7}) {
    CProcess process(ZOLMGetRegisterGuard(m_config));
    // The service end of the previous pass is dropped first. Otherwise Connect could accept the
    // stale one as connected, and its recorded disconnect would satisfy the wait below too early.
    m_service.reset();
    ASSERT_TRUE(ConnectAndRegister(process));
    ASSERT_EQ(0, process.SendMsg(BadHeader(total).data(), 12));
    ASSERT_TRUE(PumpUntil([&] { return !m_service->m_disconnects.empty() && !process.m_disconnects.empty(); }))
        << total;
    EXPECT_EQ(std::vector<long>{0}, m_service->m_disconnects);
    EXPECT_TRUE(m_service->IsClose());
    EXPECT_TRUE(process.IsClose());
  }
}

TEST_F(TcpLinkTest, FailedConnectReachesThePeerDisconnect) {
  CProcess process(ZOLMGetRegisterGuard(m_config));
  m_acceptor->StopListen(0);
  // Connect still returns 0 with nobody listening. The failure arrives later as a non-zero
  // disconnect reason, and m_connected stays empty.
  ASSERT_EQ(0, process.Connect(CYMInetAddr("127.0.0.1", m_port)));
  ASSERT_TRUE(PumpUntil([&] { return !process.m_disconnects.empty(); }));
  EXPECT_NE(0, process.m_disconnects[0]);
  EXPECT_TRUE(process.IsClose());
  EXPECT_TRUE(process.m_connected.empty());
}
