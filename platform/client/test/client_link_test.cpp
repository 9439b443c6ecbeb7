// Client objects attaching to a service end over shared-memory IPC, fast IPC
// and TCP with CHAP, and attaching again after the service end went away
// and came back; the UDP client's handling of a transport that does not
// open.
#include <gtest/gtest.h>

#include <memory>

#include "ZOLMClientInterface.h"
#include "ZOLMUtils.h"
#include "manager_link.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace manager_link;
using namespace zolm::zolmclient;
using zolm_test::PumpUntil;

namespace {

// The process's own script: the client starts the main engine on it.
void WriteProcessScript(const std::string& root) {
  // The file is named after the running process, so a process named "p" gets moxlang/p.mlang. It
  // has to be in place before a client's Init starts the engine.
  zolm_test::WriteFile(root + "/moxlang/" + std::string(GetProcessName()) + ".mlang",
                       "<moxlang scope=\"application\"><function name=\"main\"><log>client script runs</log>"
                       "</function></moxlang>");
}

// The client initialises once per process, in the root of the case that
// runs first: each case runs in a process of its own.
class ClientLinkTest : public ::testing::Test {
 protected:
  // RerunInFreshProcess returns true where the case is handed to another process, and everything
  // after it is then skipped. Each fixture step and each test body has to repeat the check, since
  // returning from here does not stop them.
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    WriteProcessScript(m_root.path());
    ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
    m_node = CZOLMNodeAddress(1, 2, 3);
  }
  void Settle() {
    // The condition is never true, so this pumps events for the full 20 ms.
    PumpUntil([] { return false; }, 20);
  }

  zolm_test::TempRoot m_root;
  CZOLMNodeAddress m_node;
  // Belongs to the fixture because the client keeps using it after the test body ends, while
  // TearDown still pumps events.
  CRecordingSink m_sink;
};

// ------------------------------------------------------------ shared-memory IPC

typedef CTestService<CZOLMShmIPCStreamBase> CShmService;

class ClientShmTest : public ClientLinkTest, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ClientLinkTest::SetUp();
    // The return inside the base SetUp leaves only that function, so the check is needed again
    // before a service is started.
    if (zolm_test::RerunInFreshProcess()) return;
    StartService();
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Stopping the service makes the still living client see a disconnect; Settle lets those
    // events run while the sink exists.
    StopService();
    Settle();
  }
  void StartService() {
    ASSERT_EQ(CYM_OK, CreateShmIPCServer(m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, m_server));
  }
  void StopService() {
    // Listening ends before the service object is destroyed, so a client that retries cannot
    // attach in between. The null check allows a call when no acceptor was created.
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    // Every attach gets a new service object with an empty m_requests, while m_attaches keeps
    // counting in the fixture. After a restart the tests therefore expect 1 request but 2
    // attaches.
    m_service.reset(new CShmService());
    ++m_attaches;
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport)));
  }

  qmemipc::CYMShmIPCAddr m_server{0, 1};
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_acceptor;
  std::unique_ptr<CShmService> m_service;
  int m_attaches = 0;
};

TEST_F(ClientShmTest, ConnectRegistersAndAttachesAgainAfterTheServiceRestarts) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessConnect(&m_sink, m_node, 9, m_server));
  // A run is counted when the manager calls OnProcessRun, which comes after registration, so this
  // waits for the whole handshake and not just the attach.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  ASSERT_EQ(1u, m_service->m_requests.size());
  EXPECT_EQ(9, m_service->m_requests[0].jno);
  // The client's own address carries its process number: jno 9 appears to the service as (9, 1).
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(9, 1), m_service->GetPeerAddr());
  ASSERT_NE(nullptr, m_sink.m_process);
  EXPECT_EQ(9, m_sink.m_process->GetLocalJno());

  // The service goes away and comes back 3 s later: the client retries
  // every 2 s and registers anew.
  StopService();
  // Pumping instead of sleeping keeps the client's timer going. With a retry every 2 s, a gap of 3
  // s makes at least one retry meet an absent service.
  PumpUntil([] { return false; }, 3000);
  EXPECT_EQ(1, m_sink.m_runs);
  StartService();
  // 10 s leaves room for several 2 s retries, so one missed attempt does not fail the test.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 10000));
  EXPECT_EQ(2, m_attaches);
  ASSERT_EQ(1u, m_service->m_requests.size());
  EXPECT_EQ(9, m_service->m_requests[0].jno);
}

TEST_F(ClientShmTest, DetachedRunConnectsOnTheMainThreadsLoop) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessDetachRun(&m_sink, m_node, 10, m_server));
  // Nothing is attempted until the main thread's loop runs.
  EXPECT_EQ(0, m_attaches);
  // The pump runs the queued start event, so Init and the first attempt happen inside this wait.
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }, 20000));
  EXPECT_EQ(10, m_service->m_requests[0].jno);
}

TEST_F(ClientShmTest, AStreamThatCannotBeFramedClosesTheLinkAndTheClientAttachesAgain) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessConnect(&m_sink, m_node, 9, m_server));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  // SendRaw sends these 12 bytes as they are. Bytes 2 and 3 become 00 03 and the rest stay zero. A
  // length that does not even cover the header gives no start for the next message, so the client
  // can only drop the link. The service keeps listening, and the second attach needs nothing from
  // the test.
  std::string bad(12, '\0');
  CYMPutBE16(&bad[2], 3);  // a total length below the header's
  ASSERT_EQ(CYM_OK, m_service->SendRaw(bad));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 10000));
  EXPECT_EQ(2, m_attaches);
}

// ------------------------------------------------------------ fast IPC

typedef CTestService<CZOLMIPCStreamBase> CPipeService;

class ClientPipeTest : public ClientLinkTest, public qpipe::IYMIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ClientLinkTest::SetUp();
    if (zolm_test::RerunInFreshProcess()) return;
    // The socket lies in the case's temporary root, so cases running side by side do not share a
    // path. It must be set before StartService listens on it.
    m_addr.SetPath((m_root.path() + "/svc").c_str());
    StartService();
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    StopService();
    Settle();
  }
  void StartService() {
    ASSERT_EQ(CYM_OK, CreateIPCServer(m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, m_addr));
  }
  void StopService() {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
  }
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    // As in the shared-memory fixture, a new object per attach means m_requests holds only what
    // arrived over the current link.
    m_service.reset(new CPipeService());
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(transport)));
  }

  CYMIPCAddr m_addr;
  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_acceptor;
  std::unique_ptr<CPipeService> m_service;
};

TEST_F(ClientPipeTest, FastIPCClientAttachesAgainAfterTheServiceRestarts) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectIPCServer(&m_sink, m_node, 11, m_addr));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  StopService();
  PumpUntil([] { return false; }, 3000);
  StartService();
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 10000));
  EXPECT_EQ(11, m_service->m_requests.back().jno);
}

// ------------------------------------------------------------ TCP with CHAP

typedef CTestService<CZOLMTCPSessionBase> CTcpService;

class ClientTcpTest : public ClientLinkTest, public tlayer::IYMAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ClientLinkTest::SetUp();
    if (zolm_test::RerunInFreshProcess()) return;
    // Picked once and kept across a restart, because the client goes on retrying the address it
    // was first given.
    m_port = zolm_test::PickLoopbackPort();
    StartService();
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    StopService();
    Settle();
  }
  void StartService() {
    ASSERT_EQ(CYM_OK,
              tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port)));
  }
  void StopService() {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
  }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    m_service.reset(new CTcpService());
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport)));
    // Each new service end demands CHAP again, so a client that reconnects has to prove its secret
    // a second time.
    m_service->RequireChap("app", "s3cret");
  }

  unsigned short m_port = 0;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  std::unique_ptr<CTcpService> m_service;
};

TEST_F(ClientTcpTest, ChapThenRegistrationAndAgainAfterTheServiceRestarts) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMInetAddr service("127.0.0.1", m_port);
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectToZOLMService(&m_sink, m_node, 12, service, "app", "s3cret", ZOLM_APPSERVER_TCP));
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
  EXPECT_TRUE(m_service->m_authenticated);
  // Counts registrations that arrived before CHAP had succeeded; zero shows that the client held
  // its request back.
  EXPECT_EQ(0, m_service->m_unauthenticatedRequests);
  EXPECT_EQ(12, m_service->m_requests[0].jno);

  StopService();
  PumpUntil([] { return false; }, 3000);
  StartService();
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 2; }, 10000));
  // This m_authenticated belongs to the second service object, so it proves a new CHAP exchange
  // and not the earlier one.
  EXPECT_TRUE(m_service->m_authenticated);
  EXPECT_EQ(12, m_service->m_requests.back().jno);
}

TEST_F(ClientTcpTest, WrongSecretNeverRegisters) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMInetAddr service("127.0.0.1", m_port);
  // CYM_OK even with a wrong password, as the result only says that the attempt began. The refusal
  // shows up at the service end.
  ASSERT_EQ(CYM_OK, ZOLMProcessConnectToZOLMService(&m_sink, m_node, 12, service, "app", "wrong", ZOLM_APPSERVER_TCP));
  // m_service is null until the client attaches, so the pointer is tested first.
  ASSERT_TRUE(PumpUntil([&] { return m_service && m_service->m_authFailures == 1; }));
  // Gives a request sent in spite of the refusal time to arrive before the checks below.
  Settle();
  EXPECT_TRUE(m_service->m_requests.empty());
  EXPECT_EQ(0, m_sink.m_runs);
}

// ------------------------------------------------------------ UDP

// A transport that refuses to open.
class CUnopenableTransport : public tlayer::IYMTransport {
 public:
  // Only counts and never deletes, since the object lives on the test's stack. The test reads
  // m_refs to see whether the client let go of it.
  DWORD AddReference() override { return ++m_refs; }
  DWORD ReleaseReference() override { return --m_refs; }
  int OpenWithSink(tlayer::IYMTransportSink*) override { return CYM_ERROR_NOT_INITIALIZED; }
  tlayer::IYMTransportSink* GetSink() override { return nullptr; }
  int SendData(CYMMessageBlock&, tlayer::CYMTransportParameter*) override {
    ++m_sends;
    return CYM_ERROR_NOT_INITIALIZED;
  }
  int SetOption(unsigned long, void*) override { return CYM_ERROR_FAILURE; }
  int GetOption(unsigned long, void*) override { return CYM_ERROR_FAILURE; }
  int Disconnect(long) override {
    ++m_disconnects;
    return CYM_OK;
  }
  int GetTransportHandle() const override { return -1; }

  DWORD m_refs = 1;  // the test's own
  int m_sends = 0, m_disconnects = 0;
};

TEST_F(ClientLinkTest, UdpTransportThatDoesNotOpenIsAFailedConnectNotAConnection) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLMClientUDP client;
  client.SetAuthInfo("app", "s3cret");
  // Nothing listens on the port; the indication is fed by hand below.
  CYMInetAddr service("127.0.0.1", zolm_test::PickLoopbackPort(true));
  // This starts an attempt of the client's own, which is why the port must have no listener.
  ASSERT_EQ(CYM_OK, client.Init(&m_sink, m_node, 13, service));
  CUnopenableTransport transport;
  // Result 0 with a transport takes the success path up to OpenWithSink, which refuses. The client
  // then closes, drops the transport and arms its timer, as the checks below confirm.
  client.OnConnectIndication(0, &transport, nullptr);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(nullptr, client.GetTransport());
  EXPECT_TRUE(client.IsReconnectTimerRunning());
  EXPECT_FALSE(client.GetManager()->HasPPPLink());  // the manager was not told of a link
  // Back to the test's own reference. The transport is declared after the client and so destroyed
  // before it; a reference still held would dangle.
  EXPECT_EQ(1u, transport.m_refs);
  EXPECT_EQ(0, transport.m_sends);
}

TEST_F(ClientLinkTest, ConnectorFactoryMakesNothing) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMAutoPtr<IZOLMInetConnector> inet;
  CYMAutoPtr<IZOLMShmIPCConnector> shm;
  CYMAutoPtr<IZOLMIPCConnector> ipc;
  IZOLMConnectionInterface* factory = IZOLMConnectionInterface::Instance();
  EXPECT_EQ(factory, IZOLMConnectionInterface::Instance());
  // The factory answers CYM_OK and leaves the pointer empty, so a caller has to test the pointer
  // and not the result.
  EXPECT_EQ(CYM_OK, factory->CreateInetClient(1, inet));
  EXPECT_EQ(CYM_OK, factory->CreateShmIPCClient(shm));
  EXPECT_EQ(CYM_OK, factory->CreateIPCClient(ipc));
  EXPECT_FALSE(inet || shm || ipc);
}

}  // namespace
