// The thread proxies, used from the main framework thread: callbacks arrive
// there, settings reach the real objects, every failure is reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>

#include "SSLVTCPThreadProxy.h"
#include "sslvtcp_test_util.h"

using namespace sslt;
using zolm_test::PumpUntil;

namespace {

// The framework thread the caller runs on. The tests compare it with the thread a connection sink
// recorded, which shows that a callback was delivered here and not on the network thread.
moxbase::CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }

// Callbacks reach this thread only while the test pumps it, so every wait goes through PumpUntil,
// and nothing is delivered between two pumps.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_certs = MakeCerts(m_dir.path());
    m_port = zolm_test::PickLoopbackPort();
  }
  // Sessions held by the sinks go first, then their owners. The predicate of the last pump never
  // holds, so it runs to its limit and lets work queued by the releases finish.
  void TearDown() override {
    m_serverConn.Clear();
    m_clientConn.Clear();
    m_acceptor.Reset();
    m_connector.Reset();
    PumpUntil([] { return false; }, 50);
  }
  void Listen() {
    ASSERT_EQ(0, IYMSSLVTCPManager::Instance()->CreateSSLVTCPAcceptor(m_acceptor));
    ASSERT_NE(nullptr, dynamic_cast<CSSLVTCPAcceptorThreadProxy*>(m_acceptor.Get()));
    m_acceptor->PrivateKey(m_certs.serverKey.c_str());
    m_acceptor->Certificate(m_certs.server.c_str());
    m_acceptor->LoadVerifyLocations(m_certs.ca.c_str());
    ASSERT_EQ(0, m_acceptor->StartListen(&m_serverConn, Loopback(m_port)));
  }
  // Without the key StartConnect still answers 0; the refusal comes later through m_clientConn.
  void Connect(bool withKey = true) {
    ASSERT_EQ(0, IYMSSLVTCPManager::Instance()->CreateSSLVTCPConnector(m_connector));
    ASSERT_NE(nullptr, dynamic_cast<CSSLVTCPConnectorThreadProxy*>(m_connector.Get()));
    if (withKey) m_connector->PrivateKey(m_certs.clientKey.c_str());
    m_connector->Certificate(m_certs.client.c_str());
    m_connector->LoadVerifyLocations(m_certs.ca.c_str());
    ASSERT_EQ(0, m_connector->StartConnect(&m_clientConn, Loopback(m_port)));
  }

  zolm_test::TempDir m_dir;
  Certs m_certs;
  unsigned short m_port = 0;
  CConnSink m_serverConn;
  CConnSink m_clientConn;
  CDataSink m_serverData;
  CDataSink m_clientData;
  CYMAutoPtr<IYMSSLVTCPAcceptor> m_acceptor;
  CYMAutoPtr<IYMSSLVTCPConnector> m_connector;
};

TEST_F(ProxyTest, VerifiedSessionsCarryDataWithCallbacksOnTheUserThread) {
  Listen();
  EXPECT_EQ(moxbase::CYM_ERROR_ALREADY_INITIALIZED, m_acceptor->StartListen(&m_serverConn, Loopback(m_port)));
  // Only the server side sets its data sink here. The client is left without one, so that the echo
  // has to wait for it.
  m_serverConn.m_onConnected = [this](long result, sslkit::IYMSSLTransport* t) {
    if (result == 0) t->OpenWithSink(&m_serverData);
  };
  m_serverData.m_echo = true;
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return m_clientConn.Count() == 1 && m_serverConn.Count() == 1; }));
  ASSERT_EQ(0, m_clientConn.At(0).result);
  EXPECT_EQ(Current(), m_clientConn.At(0).thread);
  EXPECT_EQ(Current(), m_serverConn.At(0).thread);
  sslkit::IYMSSLTransport* client = m_clientConn.At(0).transport.Get();
  // The user must get the proxy, not the session that belongs to the network thread.
  ASSERT_NE(nullptr, dynamic_cast<CSSLVTCPTransportThreadProxy*>(client));
  EXPECT_NE(nullptr, client->GetSSL());
  CYMInetAddr peer;
  EXPECT_EQ(0, client->GetOption(105, &peer));
  EXPECT_EQ(m_port, peer.GetPort());

  // Echoed before the client set its sink: kept and delivered after it.
  std::string big(300000, 'q');
  tlayer::CYMTransportParameter parameter;
  // The proxy takes all 300000 bytes in one call and counts them as sent, although the session
  // reads at most 65535 bytes of plaintext at a time: the echo needs five reads or more.
  EXPECT_EQ(0, client->SendSSLData(big.data(), big.size(), &parameter));
  EXPECT_EQ(big.size(), parameter.m_qwSent);
  PumpUntil([] { return false; }, 100);
  ASSERT_EQ(0, client->OpenWithSink(&m_clientData));
  ASSERT_TRUE(PumpUntil([&] { return m_clientData.ReceivedBytes() == big.size(); }, 10000));
  EXPECT_TRUE(m_clientData.Received() == big);

  // After Disconnect sends are dropped and nothing more reaches the sinks.
  EXPECT_EQ(0, client->Disconnect(0));
  // The proxy answers 0 for a dropped send, where the session itself answers
  // CYM_ERROR_NOT_INITIALIZED.
  EXPECT_EQ(0, client->SendSSLData("late", 4));
  ASSERT_TRUE(PumpUntil([&] { return m_serverData.Disconnected(); }));
  // The side that disconnects hears nothing; only its peer is told.
  EXPECT_FALSE(m_clientData.Disconnected());
  EXPECT_EQ(0, m_acceptor->StopListen(0));
  EXPECT_EQ(0, m_acceptor->StopListen(0));
}

TEST_F(ProxyTest, FailuresReachTheConnectingUser) {
  // Nobody listens.
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return m_clientConn.Count() == 1; }, 8000));
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_clientConn.At(0).result);
  EXPECT_EQ(nullptr, m_clientConn.At(0).transport.Get());

  // The key is refused on the network thread: reported, not lost.
  Listen();
  // The sink is kept while the connector is replaced, so the second failure is counted as 2 and
  // found at index 1.
  m_connector.Reset();
  Connect(false);
  ASSERT_TRUE(PumpUntil([&] { return m_clientConn.Count() == 2; }, 8000));
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_clientConn.At(1).result);

  // With no sink there is nobody to call back, so this error has to be the return value.
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_connector->StartConnect(nullptr, Loopback(m_port)));
}

TEST_F(ProxyTest, AConnectionReportedAfterStopIsDroppedAndReleasesAreSafe) {
  Listen();
  Connect();
  // The user stops listening and releases the connector before anything ran.
  EXPECT_EQ(0, m_acceptor->StopListen(0));
  m_connector.Reset();
  // Nothing was pumped since Connect, so a result may still be on its way. This pump gives it time
  // to arrive, without which the zero counts would prove nothing.
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(0, m_serverConn.Count());
  EXPECT_EQ(0, m_clientConn.Count());
}

// A peer that connects and never completes a handshake: the accepting
// user hears of it on its own thread, with no session.
TEST_F(ProxyTest, AFailedHandshakeReachesTheAcceptingUser) {
  const struct {
    const char* name;
    const char* bytes;  // null: sends nothing
  } cases[] = {{"sends nothing", nullptr}, {"sends garbage", "GET / HTTP/1.0\r\n\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_acceptor.Reset();
    m_port = zolm_test::PickLoopbackPort();
    Listen();
    // The sink is not cleared between cases, so the old count is the index of the next result:
    // with one result from the first case, the second waits for a count of 2 and reads index 1.
    const int before = m_serverConn.Count();
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, zolm_test::ConnectLoopback(sock, m_port));
    if (c.bytes) {
      ASSERT_EQ(static_cast<ssize_t>(strlen(c.bytes)), write(sock, c.bytes, strlen(c.bytes)));
    }
    // Listen passes no time-out, so the silent peer ends only with the default handshake time-out;
    // hence the long limit.
    ASSERT_TRUE(PumpUntil([&] { return m_serverConn.Count() == before + 1; }, 30000));
    EXPECT_NE(0, m_serverConn.At(before).result);
    EXPECT_EQ(nullptr, m_serverConn.At(before).transport.Get());
    EXPECT_EQ(Current(), m_serverConn.At(before).thread);
    // The socket stays open until here, so the failure cannot come from the peer closing the
    // connection.
    close(sock);
  }
}

}  // namespace
