// The manager over real carriers against a small service end: fast IPC and
// shared-memory IPC without authentication, TCP on loopback with CHAP.
#include <gtest/gtest.h>

#include <memory>

#include "ZOLMUtils.h"
#include "manager_link.h"
#include "shm_segments.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace manager_link;
using zolm_test::PumpUntil;

namespace {

// Common ground for the three carriers: both ends live in this process and on this thread's loop,
// so nothing moves between them until a test pumps it.
class ManagerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    m_manager_node = CZOLMNodeAddress(1, 2, 3);
  }
  // Runs the loop for 20 ms whatever happens. Used to let queued closes finish, and before checks
  // that something did not happen, to give it the chance to.
  void Settle() {
    PumpUntil([] { return false; }, 20);
  }

  zolm_test::TempRoot m_root;
  CZOLMNodeAddress m_manager_node;
  CRecordingSink m_sink;
};

// ------------------------------------------------------------ fast IPC

typedef COwner<CZOLMIPCStreamBase> CPipeOwner;
typedef CTestService<CZOLMIPCStreamBase> CPipeService;

// Plays the listening service. Each connection gets its own CPipeService, appended in order of
// arrival, and closed ones stay in the list, so its size counts the connections made so far.
class ManagerPipeLinkTest : public ManagerLinkTest, public qpipe::IYMIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    m_addr.SetPath((m_root.path() + "/svc").c_str());
    ASSERT_EQ(CYM_OK, CreateIPCServer(m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, m_addr));
  }
  void TearDown() override {
    // Listening stops first so that no new connection can arrive while the services are destroyed.
    // The owners are locals of the tests and are already gone by now; Settle then runs what their
    // closing left queued.
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_services.clear();
    Settle();
  }
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    m_services.emplace_back(new CPipeService());
    // The mode and the relay are set before the transport is handed over, so they are in place
    // when the first message is read.
    m_services.back()->m_mode = m_mode;
    if (m_relay) {
      m_services.back()->m_onMessage = [this](const char* msg, unsigned long length) {
        if (ZOLMGetMessageType(msg) != ZOLM_SEND_PACKET || length < sizeof(ZOLMPacketPDU)) return;
        // The destination starts at offset 48 and its process number lies 36 bytes into it, at 84.
        // The length test above guarantees that these bytes exist.
        const uint16_t jno = CYMGetBE16(msg + 48 + 36);
        for (auto& s : m_services) {
          // A link counts under the process number of its latest registration request. The empty
          // check comes first because back() on an empty list is undefined, and a link may not
          // have registered yet.
          if (!s->m_requests.empty() && s->m_requests.back().jno == jno) s->SendMsg(msg, length);
        }
      };
    }
    EXPECT_EQ(CYM_OK, m_services.back()->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport)));
  }
  // The newest connection. At least one must exist, so callers wait for a sign of it first, such
  // as a run callback or a non-empty list.
  CPipeService& Service() { return *m_services.back(); }

  CYMIPCAddr m_addr;
  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_acceptor;
  std::vector<std::unique_ptr<CPipeService>> m_services;
  ServiceMode m_mode = ANSWER_ACCEPT;
  bool m_relay = false;
};

}  // namespace

TEST_F(ManagerPipeLinkTest, AttachRegistersAndRunsOnceAgainAfterReconnect) {
  CPipeOwner owner;
  owner.Manager()->SetLocalNodeAddress(m_manager_node);
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&m_sink, 9, m_addr));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  ASSERT_EQ(1u, Service().m_requests.size());
  // The request carries what was set on the manager: process number 9 from Init_ipc, and
  // datacenter 1, cluster 2, node 3 from SetLocalNodeAddress.
  const CZOLMRegisterRequest& r = Service().m_requests[0];
  EXPECT_EQ(1u, r.sequence);
  EXPECT_EQ(9, r.jno);
  EXPECT_EQ(2u, r.clusterid);
  EXPECT_EQ(1u, r.datacenterid);
  EXPECT_EQ(3u, r.nodeid);
  EXPECT_EQ(ZOLMGetRegisterGuard(), r.guard);
  EXPECT_EQ(GetProcessName(), r.name);
  EXPECT_EQ("value", std::string(owner.Manager()->GetZOLMStringParam("name", "")));
  EXPECT_EQ(m_sink.m_process, static_cast<IZOLMProcess*>(owner.Manager()));

  // The service goes away: the owner reconnects, the process registers
  // anew and is told once more.
  m_services.back()->Close(0);
  ASSERT_TRUE(PumpUntil([&] { return owner.m_disconnects == 1; }));
  EXPECT_FALSE(owner.Manager()->IsRegistered());
  ASSERT_EQ(CYM_OK, owner.Connect(m_addr));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }));
  // The first, closed service is still in the list, so two means exactly one new connection.
  EXPECT_EQ(2u, m_services.size());
  EXPECT_TRUE(owner.Manager()->IsRegistered());
  // Without this pause a second run callback for the same registration could still be queued and
  // go unnoticed.
  Settle();
  EXPECT_EQ(2, m_sink.m_runs);
}

TEST_F(ManagerPipeLinkTest, PacketReachesAnotherAttachedProcess) {
  // The service end relays packets to the link registered under the
  // destination's process number, as the service's local delivery does.
  m_relay = true;
  CPipeOwner sender, receiver;
  CRecordingSink senderSink, receiverSink;
  ASSERT_EQ(CYM_OK, sender.Manager()->Init_ipc(&senderSink, 11, m_addr));
  // Both processes have to be registered before the packet is sent, because the relay finds the
  // receiver by its registration.
  ASSERT_TRUE(PumpUntil([&] { return senderSink.m_runs == 1; }));
  ASSERT_EQ(CYM_OK, receiver.Manager()->Init_ipc(&receiverSink, 12, m_addr));
  ASSERT_TRUE(PumpUntil([&] { return receiverSink.m_runs == 1; }));

  CZOLMAddress dest;
  CZOLMNodeAddress node = receiver.Manager()->GetLocalNodeAddress();
  // The node address alone would not tell the two processes apart; the process number 12 in
  // m_worda is what the relay compares.
  node.m_worda = receiver.Manager()->GetLocalJno();
  dest.SetZOLMNodeAddr(node);
  CYMMessageBlock payload(32);
  payload.Write("ping from 11", 12);
  ASSERT_EQ(CYM_OK, sender.Manager()->SendPacket(payload, dest));
  ASSERT_TRUE(PumpUntil([&] { return receiverSink.m_packets.size() == 1; }));
  EXPECT_EQ("ping from 11", receiverSink.m_packets[0]);
  // The sender's number 11 was filled in by its own manager; the test sets just the destination.
  EXPECT_EQ(11, receiverSink.m_packetFrom[0].GetZOLMNodeAddr().m_worda);
  EXPECT_TRUE(senderSink.m_packets.empty());
}

TEST_F(ManagerPipeLinkTest, UnansweredRequestIsRepeated) {
  m_mode = ANSWER_NONE;
  CPipeOwner owner;
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&m_sink, 9, m_addr));
  // The list is tested before Service() is called, since no connection may exist during the first
  // rounds.
  ASSERT_TRUE(PumpUntil([&] { return !m_services.empty() && Service().m_requests.size() == 2; }, 6000));
  // The repeated request takes a new sequence number instead of reusing 1.
  EXPECT_EQ(2u, Service().m_requests[1].sequence);
  EXPECT_EQ(0, m_sink.m_runs);
}

TEST_F(ManagerPipeLinkTest, RefusalClosesTheStoreAndStopsTheTimer) {
  m_mode = ANSWER_REFUSE;
  CPipeOwner owner;
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&m_sink, 9, m_addr));
  // The last result starts as CYM_ERROR_FAILURE, so any other value means that the service's
  // answer has been handled.
  ASSERT_TRUE(PumpUntil([&] { return owner.Manager()->GetLastRegisterResult() != CYM_ERROR_FAILURE; }));
  EXPECT_FALSE(owner.Manager()->IsRegistered());
  EXPECT_FALSE(owner.Manager()->IsRegisterTimerRunning());
  EXPECT_EQ(CYM_ERROR_FAILURE, owner.Manager()->SetPersistentData("k", "v"));
  Settle();
  EXPECT_EQ(0, m_sink.m_runs);
}

TEST_F(ManagerPipeLinkTest, UnframableStreamClosesTheLink) {
  CPipeOwner owner;
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&m_sink, 9, m_addr));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  std::string bad(12, '\0');
  // A message that claims 3 bytes is shorter than its own 8-byte header. No boundary of a next
  // message can be derived from it, so the link is given up rather than the message skipped.
  CYMPutBE16(&bad[2], 3);
  ASSERT_EQ(CYM_OK, Service().SendRaw(bad));
  ASSERT_TRUE(PumpUntil([&] { return owner.m_broken == 1 && Service().m_disconnects == 1; }));
  EXPECT_FALSE(owner.Manager()->IsRegistered());
}

// ------------------------------------------------------------ shared-memory IPC

namespace {

typedef COwner<CZOLMShmIPCStreamBase> CShmOwner;
typedef CTestService<CZOLMShmIPCStreamBase> CShmService;

// Keeps a single service, unlike the pipe fixture: a new connection would replace the previous
// one.
class ManagerShmLinkTest : public ManagerLinkTest, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    ASSERT_EQ(CYM_OK, ZOLMLibInit());
    ASSERT_EQ(CYM_OK, CreateShmIPCServer(m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, m_server));
  }
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    Settle();
    // Comes last, after both ends are closed and the queued work has run, so that no segment is
    // removed while still in use.
    zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    m_service.reset(new CShmService());
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport)));
  }

  qmemipc::CYMShmIPCAddr m_server{1, 1};
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_acceptor;
  std::unique_ptr<CShmService> m_service;
};

}  // namespace

TEST_F(ManagerShmLinkTest, AttachRegistersWithJnoAndServiceIdAsLocalAddress) {
  CShmOwner owner;
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_shmipc(&m_sink, 9, m_server));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  // Seen from the service, the client's address is made of its process number 9 and the 1 from the
  // server's address.
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(9, 1), m_service->GetPeerAddr());
  EXPECT_EQ(30000u, qmemipc::CYMShmIPCManager::Instance()->GetSHMSize());
}

// ------------------------------------------------------------ TCP with CHAP

namespace {

typedef COwner<CZOLMTCPSessionBase> CTcpOwner;
typedef CTestService<CZOLMTCPSessionBase> CTcpService;

// Accepts over loopback TCP and asks every connection for CHAP, so a registration request counts
// as authenticated only after the exchange has succeeded.
class ManagerTcpLinkTest : public ManagerLinkTest, public tlayer::IYMAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    m_port = zolm_test::PickLoopbackPort();
    ASSERT_EQ(CYM_OK,
              tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port)));
  }
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    Settle();
  }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    m_service.reset(new CTcpService());
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport)));
    // Follows SetTransportHandle because the exchange runs over that transport. Name and secret
    // must match what the test gives to SetAuthInfo.
    m_service->RequireChap("app", "s3cret");
  }

  unsigned short m_port = 0;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  std::unique_ptr<CTcpService> m_service;
};

}  // namespace

TEST_F(ManagerTcpLinkTest, ChapFirstThenRegistration) {
  CTcpOwner owner;
  owner.Manager()->SetAuthInfo("app", "s3cret");
  // With this set the manager still answers the service's CHAP request, as m_authenticated shows
  // below.
  owner.Manager()->DisableAuth(true);
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_inet(&m_sink, 9, CYMInetAddr("127.0.0.1", m_port)));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  EXPECT_TRUE(m_service->m_authenticated);
  // Zero here proves the order: the one request counted below was not sent until the exchange was
  // over.
  EXPECT_EQ(0, m_service->m_unauthenticatedRequests);
  ASSERT_EQ(1u, m_service->m_requests.size());
  EXPECT_TRUE(owner.Manager()->HasPPPLink());

  // Link loss closes the PPP link.
  m_service.reset();
  ASSERT_TRUE(PumpUntil([&] { return owner.m_disconnects == 1; }));
  EXPECT_FALSE(owner.Manager()->HasPPPLink());
  EXPECT_FALSE(owner.Manager()->IsRegistered());
}

TEST_F(ManagerTcpLinkTest, WrongSecretLeavesTheProcessUnregistered) {
  CTcpOwner owner;
  owner.Manager()->SetAuthInfo("app", "wrong");
  owner.Manager()->DisableAuth(true);
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_inet(&m_sink, 9, CYMInetAddr("127.0.0.1", m_port)));
  // m_service stays null until the connection arrives, so it is tested before its counter is read.
  ASSERT_TRUE(PumpUntil([&] { return m_service && m_service->m_authFailures == 1; }));
  // Gives a registration request wrongly sent after the failure time to reach the service before
  // the counters are checked.
  Settle();
  EXPECT_TRUE(m_service->m_requests.empty());
  EXPECT_EQ(0, m_service->m_unauthenticatedRequests);
  EXPECT_EQ(0, m_sink.m_runs);
}

TEST_F(ManagerTcpLinkTest, RefusalClosesThePPPLink) {
  CTcpOwner owner;
  owner.Manager()->SetAuthInfo("app", "s3cret");
  owner.Manager()->DisableAuth(true);
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_inet(&m_sink, 9, CYMInetAddr("127.0.0.1", m_port)));
  ASSERT_TRUE(PumpUntil([&] { return m_service != nullptr; }));
  // The mode can be changed this late because the CHAP exchange comes before registration: when
  // the connection has just been accepted, no request has been answered yet.
  m_service->m_mode = ANSWER_REFUSE;
  ASSERT_TRUE(PumpUntil([&] { return owner.Manager()->GetLastRegisterResult() != CYM_ERROR_FAILURE; }));
  EXPECT_FALSE(owner.Manager()->HasPPPLink());
  EXPECT_FALSE(owner.Manager()->IsRegisterTimerRunning());
  // The refusal also closes the persistent store, as on the pipe link, so writing to it fails.
  EXPECT_EQ(CYM_ERROR_FAILURE, owner.Manager()->SetPersistentData("k", "v"));
}
