// Framed sessions over TLS over virtual TCP on loopback, run on the network
// thread where the TLS objects are the real ones.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SSLVTCPAcceptorConnector.h"
#include "ZOLMSSLSessionBase.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace zolm::utils;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// Messages are a 2-byte big-endian length and that many bytes.
std::string Frame(const std::string& payload) {
  // The two placeholder bytes are overwritten with the length, high byte first: 40000 becomes 0x9c
  // 0x40. The payload must not exceed 65535 bytes, or the upper bits of its size are lost.
  std::string m(2, '\0');
  m[0] = static_cast<char>(payload.size() >> 8);
  m[1] = static_cast<char>(payload.size() & 0xff);
  return m + payload;
}

// Puts the same framing and recording on top of either session base, so the tests can compare what
// both deliver.
template <class Base>
class CFramed : public Base {
 public:
  // Returns the number of bytes used, or 0 while the frame is incomplete. For "first" and "second"
  // merged into 15 bytes, one call takes 7 and the next takes the remaining 8.
  unsigned long HandleMessage(const char* data, unsigned long length) override {
    if (length < 2) return 0;
    // The casts matter where char is signed: a length byte such as 0x9c would otherwise be
    // sign-extended and give a wrong size.
    const unsigned long size = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
    if (length < size + 2) return 0;
    m_messages.emplace_back(data + 2, size);
    return size + 2;
  }
  void OnPeerDisconnect(long reason) override { m_disconnects.push_back(reason); }
  void OnConnected(long result) override { m_connected.push_back(result); }
  void OnRcvBufferOverFlow(unsigned int) override {}
  // The this-> is required because the member belongs to a base that depends on the template
  // parameter.
  bool HoldsConnector() const { return this->m_pConnector.Get() != nullptr; }

  std::vector<std::string> m_messages;
  std::vector<long> m_disconnects;
  std::vector<long> m_connected;
};

typedef CFramed<CSSLVTCPSessionBase> CVtcpSession;
typedef CFramed<CZOLMSSLTCPSessionBase> CTcpSession;

// The acceptor and the three session members are created, used and destroyed on the network
// thread; the test thread reaches them through RunOn and WaitOnNet. As the acceptor's sink, the
// fixture adopts each accepted TLS transport into one of its sessions.
class TlsSessionTest : public ::testing::Test, public sslkit::IYMSSLConnectionSink {
 protected:
  void SetUp() override {
    m_key = m_dir.path() + "/node.key";
    m_cert = m_dir.path() + "/node.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                m_key + " -out " + m_cert + " -days 2 -subj /CN=node >/dev/null 2>&1";
    // Makes a self-signed P-256 pair with the openssl command line tool, which must be installed.
    // The acceptor and the connecting sessions load the same two files.
    ASSERT_EQ(0, std::system(command.c_str()));
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_net = tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
    m_port = zolm_test::PickLoopbackPort();
    ASSERT_EQ(0, RunOn(m_net, [this] {
      sslvtcp::IYMSSLVTCPManager::Instance()->CreateSSLVTCPAcceptor(m_acceptor);
      m_acceptor->PrivateKey(m_key.c_str());
      m_acceptor->Certificate(m_cert.c_str());
      return m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port));
    }));
  }
  void TearDown() override {
    RunOn(m_net, [this] {
      // The acceptor goes first, so that no new transport is handed to the fixture while its
      // sessions are being destroyed.
      m_acceptor.Reset();
      m_accepted.reset();
      m_vtcp.reset();
      m_tcp.reset();
      return 0;
    });
  }
  // The accepted side adopts each session.
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override {
    // A failed accept creates no session, so a test waiting for one runs into its timeout.
    if (result != 0) return;
    if (m_adoptWithTcp) {
      m_tcp.reset(new CTcpSession);
      EXPECT_EQ(0, m_tcp->SetTransportHandle(CYMAutoPtr<sslkit::IYMSSLTransport>(transport)));
      return;
    }
    m_accepted.reset(new CVtcpSession);
    EXPECT_EQ(0, m_accepted->SetTransportHandle(CYMAutoPtr<sslkit::IYMSSLTransport>(transport)));
  }
  // Runs `fn` on the network thread and reads `cond` there until it holds.
  bool WaitOnNet(const std::function<bool()>& cond, int timeoutMs = 8000) {
    // Callbacks on the network thread change the state that cond reads, so evaluating it there
    // avoids a data race. The bool travels back as 1 or 0 because the RunOn callables return int.
    return WaitUntil([&] { return RunOn(m_net, [&] { return cond() ? 1 : 0; }) == 1; }, timeoutMs);
  }

  zolm_test::TempDir m_dir;
  std::string m_key;
  std::string m_cert;
  CYMThread* m_net = nullptr;
  unsigned short m_port = 0;
  CYMAutoPtr<sslvtcp::IYMSSLVTCPAcceptor> m_acceptor;
  std::unique_ptr<CVtcpSession> m_accepted;
  std::unique_ptr<CVtcpSession> m_vtcp;
  std::unique_ptr<CTcpSession> m_tcp;
  // Chooses which session type OnSSLConnected creates, so it has to be set before the connect
  // starts.
  bool m_adoptWithTcp = false;
};

TEST_F(TlsSessionTest, VirtualTcpSessionFramesBothWaysAndKeepsItsConnectorOnClose) {
  RunOn(m_net, [this] {
    m_vtcp.reset(new CVtcpSession);
    m_vtcp->PrivateKey(m_key.c_str());
    m_vtcp->Certificate(m_cert.c_str());
    return static_cast<int>(m_vtcp->Connect(CYMInetAddr("127.0.0.1", m_port)));
  });
  // m_accepted is empty until the acceptor reports the connection, so it is tested for null before
  // anything else relies on it.
  ASSERT_TRUE(WaitOnNet([this] { return m_accepted && m_vtcp->m_connected.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ(0, m_vtcp->m_connected[0]);
    EXPECT_EQ(m_port, m_vtcp->GetPeerPort());
    // Split and merged messages, in both directions.
    const std::string two = Frame("first") + Frame("second");
    // The first 3 bytes hold the length 5 and the letter f, too little for a frame of 7. The
    // second send completes "first" and brings "second" whole.
    EXPECT_EQ(0, m_vtcp->SendMessage(two.data(), 3));
    EXPECT_EQ(0, m_vtcp->SendMessage(two.data() + 3, two.size() - 3));
    const std::string big = Frame(std::string(40000, 'b'));
    EXPECT_EQ(0, m_accepted->SendMessage(big.data(), big.size()));
    return 0;
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_accepted->m_messages.size() == 2 && m_vtcp->m_messages.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ("first", m_accepted->m_messages[0]);
    EXPECT_EQ("second", m_accepted->m_messages[1]);
    EXPECT_EQ(40000u, m_vtcp->m_messages[0].size());
    // After Close the session refuses to send, yet it still holds its connector.
    EXPECT_EQ(0, m_vtcp->Close(0));
    EXPECT_TRUE(m_vtcp->IsClose());
    EXPECT_TRUE(m_vtcp->HoldsConnector());
    EXPECT_EQ(moxbase::CYM_ERROR_NOT_INITIALIZED, m_vtcp->SendMessage("x", 1));
    return 0;
  });
  // The accepted side hears the close.
  ASSERT_TRUE(WaitOnNet([this] { return m_accepted->m_disconnects.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_TRUE(m_accepted->IsClose());
    return 0;
  });
}

TEST_F(TlsSessionTest, FailedConnectsReachTheSubclass) {
  // Without a certificate no TLS session can open: reported, not dropped.
  RunOn(m_net, [this] {
    m_vtcp.reset(new CVtcpSession);
    // The return value is not checked here; the test looks for the failure in the disconnect
    // callback, with m_connected still empty.
    return static_cast<int>(m_vtcp->Connect(CYMInetAddr("127.0.0.1", m_port)));
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_vtcp->m_disconnects.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_vtcp->m_disconnects[0]);
    EXPECT_TRUE(m_vtcp->IsClose());
    EXPECT_TRUE(m_vtcp->m_connected.empty());
    return 0;
  });
}

TEST_F(TlsSessionTest, FrameworkTcpSessionConnectsAndFrames) {
  RunOn(m_net, [this] {
    // The client uses the framework's TCP session while the accepted side stays a virtual TCP one,
    // so the two must understand each other on the wire.
    m_tcp.reset(new CTcpSession);
    m_tcp->PrivateKey(m_key.c_str());
    m_tcp->Certificate(m_cert.c_str());
    return static_cast<int>(m_tcp->Connect(CYMInetAddr("127.0.0.1", m_port)));
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_tcp->m_connected.size() == 1 && m_accepted; }));
  RunOn(m_net, [this] {
    EXPECT_EQ(0, m_tcp->m_connected[0]);
    const std::string m = Frame("over-framework-tcp");
    EXPECT_EQ(0, m_tcp->SendMsg(m.data(), m.size()));
    return 0;
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_accepted->m_messages.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ("over-framework-tcp", m_accepted->m_messages[0]);
    const std::string back = Frame("back");
    return static_cast<int>(m_accepted->SendMessage(back.data(), back.size()));
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_tcp->m_messages.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ("back", m_tcp->m_messages[0]);
    m_accepted->Close(0);
    return 0;
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_tcp->m_disconnects.size() == 1; }));
}

TEST_F(TlsSessionTest, FrameworkTcpSessionFramesOverAnyTlsTransport) {
  // The adapter takes any TLS session; here the accepted one of TLS over
  // virtual TCP.
  m_adoptWithTcp = true;
  RunOn(m_net, [this] {
    m_vtcp.reset(new CVtcpSession);
    m_vtcp->PrivateKey(m_key.c_str());
    m_vtcp->Certificate(m_cert.c_str());
    return static_cast<int>(m_vtcp->Connect(CYMInetAddr("127.0.0.1", m_port)));
  });
  // The accepted side is m_tcp in this test and m_accepted stays empty, so the wait must look at
  // m_tcp.
  ASSERT_TRUE(WaitOnNet([this] { return m_tcp && m_vtcp->m_connected.size() == 1; }));
  RunOn(m_net, [this] {
    const std::string m = Frame("over-tcp-adapter");
    // Both ends send before either is checked, so the two directions are under way together.
    EXPECT_EQ(0, m_vtcp->SendMessage(m.data(), m.size()));
    const std::string back = Frame("answer");
    EXPECT_EQ(0, m_tcp->SendMsg(back.data(), back.size()));
    return 0;
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_tcp->m_messages.size() == 1 && m_vtcp->m_messages.size() == 1; }));
  RunOn(m_net, [this] {
    EXPECT_EQ("over-tcp-adapter", m_tcp->m_messages[0]);
    EXPECT_EQ("answer", m_vtcp->m_messages[0]);
    EXPECT_EQ(0, m_tcp->Close(0));
    // This session adopted its transport and never called Connect. It holds no connector after
    // Close, unlike the connecting session in the first test.
    EXPECT_FALSE(m_tcp->HoldsConnector());
    return 0;
  });
  ASSERT_TRUE(WaitOnNet([this] { return m_vtcp->m_disconnects.size() == 1; }));
}

TEST_F(TlsSessionTest, ASessionOnTheMainThreadConnectsThroughTheProxies) {
  // This session belongs to the main thread, so its callbacks are waited for with PumpUntil and
  // its records are read directly. The accepted end still lives on the network thread and is
  // reached through WaitOnNet and RunOn.
  CVtcpSession session;
  session.PrivateKey(m_key.c_str());
  session.Certificate(m_cert.c_str());
  ASSERT_EQ(0, session.Connect(CYMInetAddr("127.0.0.1", m_port)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return session.m_connected.size() == 1; }, 8000));
  const std::string m = Frame("from-main");
  EXPECT_EQ(0, session.SendMessage(m.data(), m.size()));
  ASSERT_TRUE(WaitOnNet([this] { return m_accepted && m_accepted->m_messages.size() == 1; }));
  RunOn(m_net, [this] {
    const std::string back = Frame("to-main");
    return static_cast<int>(m_accepted->SendMessage(back.data(), back.size()));
  });
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return session.m_messages.size() == 1; }));
  EXPECT_EQ("to-main", session.m_messages[0]);
  EXPECT_EQ(0, session.Close(0));
  // The condition never holds, so this pumps for 50 ms and lets work left over from the close run
  // while session still exists.
  zolm_test::PumpUntil([] { return false; }, 50);
}

}  // namespace
