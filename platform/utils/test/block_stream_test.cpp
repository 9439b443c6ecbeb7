// The block-handler stream adapters: the receive loop over the pending
// chain, the bound on bytes waiting for a handler that takes nothing, the
// send queue and the link's end (scripted transports), and a stream over
// loopback TCP and virtual TCP.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ZOLMBlockStreamBase.h"
#include "openssl_peer.h"
#include "session_fakes.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace zolm::utils;
using session_test::Chain;
using session_test::CFakeTransportT;
using zolm_test::PumpUntil;

namespace {

// Options 105 and 104 give the two addresses.
template <class Base>
class CWithAddrs : public Base {
 public:
  int SetOption(unsigned long, void*) override { return CYM_OK; }
  int GetOption(unsigned long option, void* value) override {
    if (option == 105) *static_cast<CYMInetAddr*>(value) = CYMInetAddr("10.0.0.2", 4000);
    if (option == 104) *static_cast<CYMInetAddr*>(value) = CYMInetAddr("10.0.0.1", 5000);
    return CYM_OK;
  }
};

typedef CWithAddrs<CFakeTransportT<vtcp::IYMVirtualTCPTransport, vtcp::CYMVirtualTCPTransportParameter,
                                   vtcp::IYMVirtualTCPTransportSink>>
    CVtcpFake;
typedef CWithAddrs<CFakeTransportT<tlayer::IYMTransport, tlayer::CYMTransportParameter, tlayer::IYMTransportSink>>
    CTcpFake;

class CSslFake : public CWithAddrs<CFakeTransportT<sslkit::IYMSSLTransport, tlayer::CYMTransportParameter,
                                                   sslkit::IYMSSLTransportSink>> {
 public:
  int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* p) override {
    return SendBytes(data, length, p);
  }
  int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* p) override { return SendData(data, p); }
  void* GetSSL() override { return nullptr; }
};

// Messages are one length byte and that many bytes. The handler takes one
// message per pass unless `m_handle` says otherwise, and records the bytes
// it was handed.
template <class Base>
class CHandler : public Base {
 public:
  uint16_t HandleMessageBlock(CYMMessageBlock& block) override {
    const std::string bytes = block.FlattenChained();
    m_handed.push_back(bytes);
    if (m_handle) return m_handle(bytes);
    if (bytes.empty() || bytes.size() < 1u + static_cast<unsigned char>(bytes[0])) return 0;
    const size_t size = 1u + static_cast<unsigned char>(bytes[0]);
    m_messages.push_back(bytes.substr(1, size - 1));
    return static_cast<uint16_t>(size);
  }
  void OnPeerDisconnect(long reason) override { m_disconnects.push_back(reason); }

  bool Closed() const { return this->m_bClosed; }
  bool HoldsRecvChain() const { return this->m_pRecvChain != nullptr; }

  std::function<uint16_t(const std::string&)> m_handle;
  std::vector<std::string> m_handed, m_messages;
  std::vector<long> m_disconnects;
};

typedef CHandler<CVTCPStreamBase> CVtcpStream;
typedef CHandler<CZOLMTCPTransport> CTcpStream;
typedef CHandler<CZOLMTCPSSLTransport> CSslStream;

std::string Msg(const std::string& payload) { return std::string(1, static_cast<char>(payload.size())) + payload; }

// What the typed tests need of each adapter.
template <class Stream, class Fake>
struct Kind {
  typedef Stream StreamType;
  typedef Fake FakeType;
};
typedef Kind<CVtcpStream, CVtcpFake> VtcpKind;
typedef Kind<CTcpStream, CTcpFake> TcpKind;
typedef Kind<CSslStream, CSslFake> SslKind;

long Adopt(CVtcpStream& s, CYMAutoPtr<CVtcpFake>& t) {
  CYMAutoPtr<vtcp::IYMVirtualTCPTransport> p(t.Get());
  return s.SetTransportHandle(p);
}
long Adopt(CTcpStream& s, CYMAutoPtr<CTcpFake>& t) {
  CYMAutoPtr<tlayer::IYMTransport> p(t.Get());
  return s.SetTransportHandle(p);
}
long Adopt(CSslStream& s, CYMAutoPtr<CSslFake>& t) {
  CYMAutoPtr<sslkit::IYMSSLTransport> p(t.Get());
  return s.SetSSLTransportHandle(p);
}
void Receive(CVtcpStream& s, CVtcpFake* t, CYMMessageBlock& b) { s.OnReceive(b, t); }
void Receive(CTcpStream& s, CTcpFake* t, CYMMessageBlock& b) { s.OnReceive(b, t); }
void Receive(CSslStream& s, CSslFake* t, CYMMessageBlock& b) { s.OnSSLDataReceive(b, t); }
// The reason the close path reports.
long CloseReason(const CVtcpStream&) { return 0; }
long CloseReason(const CTcpStream&) { return 0; }
long CloseReason(const CSslStream&) { return CYM_ERROR_FAILURE; }

template <class K>
class BlockStream : public ::testing::Test {
 protected:
  void SetUp() override {
    m_transport = new typename K::FakeType;
    ASSERT_EQ(0, Adopt(m_stream, m_transport));
  }
  // A receive of `bytes` cut into blocks of `piece`; the block's bytes left
  // unread afterwards.
  size_t Feed(const std::string& bytes, size_t piece = 0) {
    CYMMessageBlock* block = Chain(bytes, piece);
    Receive(m_stream, m_transport.Get(), *block);
    const size_t left = block->GetChainedLength();
    block->DestroyChained();
    return left;
  }
  void ExpectClosed() {
    EXPECT_EQ(std::vector<long>{CloseReason(m_stream)}, m_stream.m_disconnects);
    EXPECT_EQ(std::vector<long>{0}, m_transport->m_disconnects);
    EXPECT_EQ(nullptr, m_stream.GetTransport());
    EXPECT_EQ(0u, m_stream.GetPendingReceive());
  }

  CYMAutoPtr<typename K::FakeType> m_transport;
  typename K::StreamType m_stream;
};

typedef ::testing::Types<VtcpKind, TcpKind, SslKind> Kinds;
TYPED_TEST_SUITE(BlockStream, Kinds);

}  // namespace

TYPED_TEST(BlockStream, AdoptsTheTransportWithItsAddresses) {
  EXPECT_EQ(1, this->m_transport->m_opens);
  EXPECT_EQ(&this->m_stream, this->m_transport->m_sink);
  EXPECT_EQ(4000, this->m_stream.GetPeerPort());
  CYMString ip;
  this->m_stream.GetLocalIP(ip);
  EXPECT_EQ("10.0.0.1", std::string(ip));
  EXPECT_EQ(1048576u, this->m_stream.GetRcvBufferSize());

  CYMAutoPtr<typename TypeParam::FakeType> none;
  EXPECT_EQ(CYM_ERROR_FAILURE, Adopt(this->m_stream, none));
  EXPECT_EQ(this->m_transport.Get(), this->m_stream.GetTransport());  // unchanged

  // A new transport replaces the old one, which is disconnected.
  CYMAutoPtr<typename TypeParam::FakeType> other(new typename TypeParam::FakeType);
  other->m_openFails = true;
  EXPECT_EQ(CYM_ERROR_FAILURE, Adopt(this->m_stream, other));
  EXPECT_EQ(std::vector<long>{0}, this->m_transport->m_disconnects);
  EXPECT_EQ(other.Get(), this->m_stream.GetTransport());  // held although it did not open
}

TYPED_TEST(BlockStream, HandlerThatWaitsKeepsTheWholeBlockPending) {
  const std::string m1 = Msg("first"), m2 = Msg("second"), m3 = Msg("third");
  // Nothing whole in the first block: all of it waits.
  this->Feed(m1.substr(0, 3));
  EXPECT_EQ(std::vector<std::string>{m1.substr(0, 3)}, this->m_stream.m_handed);
  EXPECT_EQ(3u, this->m_stream.GetPendingReceive());

  // Joined with the next block, which completes it, carries a whole one and
  // starts a third; the chain keeps the start of the third only.
  this->Feed(m1.substr(3) + m2 + m3.substr(0, 2), 4);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), this->m_stream.m_messages);
  EXPECT_EQ(m1 + m2 + m3.substr(0, 2), this->m_stream.m_handed[1]);
  EXPECT_EQ(m2 + m3.substr(0, 2), this->m_stream.m_handed[2]);
  EXPECT_EQ(2u, this->m_stream.GetPendingReceive());

  // A block that completes the chain exactly: the chain goes.
  this->Feed(m3.substr(2));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), this->m_stream.m_messages);
  EXPECT_FALSE(this->m_stream.HoldsRecvChain());
  EXPECT_TRUE(this->m_stream.m_disconnects.empty());

  // Without a pending chain: whole messages, then the rest waits.
  this->Feed(m1 + m2 + m3.substr(0, 1));
  EXPECT_EQ(5u, this->m_stream.m_messages.size());
  EXPECT_EQ(1u, this->m_stream.GetPendingReceive());
  EXPECT_TRUE(this->m_stream.m_disconnects.empty());
}

TYPED_TEST(BlockStream, HandlerThatNeverConsumesIsClosedPastTheReceiveBufferSize) {
  this->m_stream.SetRcvBufferSize(64);
  this->m_stream.m_handle = [](const std::string&) -> uint16_t { return 0; };
  this->Feed(std::string(40, 'a'));
  this->Feed(std::string(24, 'b'));  // 64: at the bound, still waiting
  EXPECT_EQ(64u, this->m_stream.GetPendingReceive());
  EXPECT_TRUE(this->m_stream.m_disconnects.empty());
  this->Feed(std::string(1, 'c'));
  this->ExpectClosed();
  EXPECT_TRUE(this->m_stream.Closed());

  // One block past the bound, with nothing pending before.
  this->SetUp();
  this->m_stream.m_disconnects.clear();
  this->Feed(std::string(65, 'd'));
  this->ExpectClosed();
}

TYPED_TEST(BlockStream, HandlerThatDisconnectsEndsTheLoop) {
  this->m_stream.m_handle = [this](const std::string&) -> uint16_t {
    this->m_stream.Disconnect(7);
    return 2;
  };
  this->Feed(Msg("a") + Msg("b"));
  EXPECT_EQ(1u, this->m_stream.m_handed.size());
  EXPECT_EQ(std::vector<long>{CloseReason(this->m_stream)}, this->m_stream.m_disconnects);
  EXPECT_EQ(nullptr, this->m_stream.GetTransport());
  EXPECT_EQ(0u, this->m_stream.GetPendingReceive());
}

// A count larger than the bytes handed over: without a pending chain every
// adapter closes; with one, the TLS adapter keeps the bytes.
TYPED_TEST(BlockStream, OverCount) {
  this->m_stream.m_handle = [](const std::string& bytes) -> uint16_t {
    return static_cast<uint16_t>(bytes.size() + 1);
  };
  this->Feed("xyz");
  this->ExpectClosed();

  this->SetUp();
  this->m_stream.m_disconnects.clear();
  this->m_stream.m_handle = [](const std::string&) -> uint16_t { return 0; };
  this->Feed("ab");
  this->m_stream.m_handle = [](const std::string& bytes) -> uint16_t {
    return static_cast<uint16_t>(bytes.size() + 1);
  };
  this->Feed("cd");
  if (std::is_same<TypeParam, SslKind>::value) {
    EXPECT_TRUE(this->m_stream.m_disconnects.empty());
    EXPECT_EQ(4u, this->m_stream.GetPendingReceive());
  } else {
    this->ExpectClosed();
  }
}

// ------------------------------------------------------------ send

// Each adapter's answer to a transport that takes part, then nothing more,
// then fails.
TYPED_TEST(BlockStream, SendQueuesWhatTheTransportCannotTake) {
  auto send = [this](const std::string& text) -> long {
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    long rv;
    if constexpr (std::is_same<TypeParam, VtcpKind>::value) {
      rv = this->m_stream.SendMessage(block);
    } else if constexpr (std::is_same<TypeParam, TcpKind>::value) {
      rv = this->m_stream.SendMsg(block);
    } else {
      rv = this->m_stream.SendSSLMessage(block);
    }
    return rv;
  };
  this->m_transport->m_budget = 3;
  EXPECT_EQ(0, send("hello"));
  EXPECT_EQ("hel", this->m_transport->m_sent);
  EXPECT_EQ(2u, this->m_stream.GetPendingSend());
  EXPECT_EQ(0, send("world"));  // behind the rest
  EXPECT_EQ(7u, this->m_stream.GetPendingSend());

  this->m_transport->m_budget = SIZE_MAX;
  if constexpr (std::is_same<TypeParam, SslKind>::value) {
    this->m_stream.OnSSLDataSend(this->m_transport.Get());
  } else {
    this->m_stream.OnSend(this->m_transport.Get());
  }
  EXPECT_EQ("helloworld", this->m_transport->m_sent);
  EXPECT_EQ(0u, this->m_stream.GetPendingSend());

  this->m_transport->m_failWith = CYM_ERROR_NETWORK_SOCKET_ERROR;
  const long expected =
      std::is_same<TypeParam, SslKind>::value ? CYM_ERROR_FAILURE : CYM_ERROR_NETWORK_SOCKET_ERROR;
  EXPECT_EQ(expected, send("lost"));

  this->m_stream.Disconnect(3);
  EXPECT_EQ(CYM_ERROR_FAILURE, send("none"));  // no transport
}

// ------------------------------------------------------------ ends of the link

TEST(BlockStreamEnds, DisconnectAndPeerDisconnectPerAdapter) {
  // Virtual TCP: Disconnect passes its reason and keeps the chains; the
  // peer's disconnect is only reported.
  {
    CYMAutoPtr<CVtcpFake> t(new CVtcpFake);
    CVtcpStream s;
    ASSERT_EQ(0, Adopt(s, t));
    s.m_handle = [](const std::string&) -> uint16_t { return 0; };
    CYMMessageBlock b(3, "abc", 0, 3);
    s.OnReceive(b, t.Get());
    s.OnDisconnect(9, t.Get());
    EXPECT_EQ(std::vector<long>{9}, s.m_disconnects);
    EXPECT_FALSE(s.Closed());
    EXPECT_EQ(t.Get(), s.GetTransport());
    EXPECT_EQ(0, s.Disconnect(5));
    EXPECT_EQ(std::vector<long>{5}, t->m_disconnects);
    EXPECT_TRUE(s.Closed());
    EXPECT_EQ(3u, s.GetPendingReceive());
    // A transport that does not open leaves the session closed.
    t->m_openFails = true;
    EXPECT_EQ(CYM_ERROR_FAILURE, Adopt(s, t));
    EXPECT_TRUE(s.Closed());
  }
  // Framework TCP: the peer's disconnect marks the session closed;
  // Disconnect passes its reason and frees the chains.
  {
    CYMAutoPtr<CTcpFake> t(new CTcpFake);
    CTcpStream s;
    ASSERT_EQ(0, Adopt(s, t));
    s.m_handle = [](const std::string&) -> uint16_t { return 0; };
    CYMMessageBlock b(3, "abc", 0, 3);
    s.OnReceive(b, t.Get());
    s.OnDisconnect(9, t.Get());
    EXPECT_EQ(std::vector<long>{9}, s.m_disconnects);
    EXPECT_TRUE(s.IsClose());
    EXPECT_EQ(0, s.Disconnect(5));
    EXPECT_EQ(std::vector<long>{5}, t->m_disconnects);
    EXPECT_EQ(0u, s.GetPendingReceive());
    t->m_openFails = true;
    EXPECT_EQ(CYM_ERROR_FAILURE, Adopt(s, t));
    EXPECT_FALSE(s.IsClose());  // cleared before opening
  }
  // TLS: the peer's disconnect lets the transport and the chains go;
  // Disconnect always passes 0.
  {
    CYMAutoPtr<CSslFake> t(new CSslFake);
    CSslStream s;
    ASSERT_EQ(0, Adopt(s, t));
    s.m_handle = [](const std::string&) -> uint16_t { return 0; };
    CYMMessageBlock b(3, "abc", 0, 3);
    s.OnSSLDataReceive(b, t.Get());
    s.OnSSLDisconnect(9, t.Get());
    EXPECT_EQ(std::vector<long>{9}, s.m_disconnects);
    EXPECT_EQ(std::vector<long>{0}, t->m_disconnects);
    EXPECT_EQ(nullptr, s.GetTransport());
    EXPECT_EQ(0u, s.GetPendingReceive());
    ASSERT_EQ(0, Adopt(s, t));
    EXPECT_EQ(0, s.Disconnect(5));
    EXPECT_EQ((std::vector<long>{0, 0}), t->m_disconnects);
  }
}

TEST(BlockStreamEnds, ReceiveDirectRunsOverTheFirstSegment) {
  CYMAutoPtr<CTcpFake> t(new CTcpFake);
  CTcpStream s;
  ASSERT_EQ(0, Adopt(s, t));
  const std::string bytes = Msg("one") + Msg("two") + Msg("three").substr(0, 3);
  CYMMessageBlock* block = Chain(bytes + "tail", bytes.size());
  EXPECT_EQ(0, s.OnReceiveDirect(*block));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), s.m_messages);
  EXPECT_EQ(3u + 4u, block->GetChainedLength());  // the partial message and the second segment
  EXPECT_EQ(0u, s.GetPendingReceive());
  block->DestroyChained();

  s.m_handle = [](const std::string& b) -> uint16_t { return static_cast<uint16_t>(b.size() + 1); };
  CYMMessageBlock over(3, "abc", 0, 3);
  EXPECT_EQ(CYM_ERROR_FAILURE, s.OnReceiveDirect(over));
  EXPECT_EQ(std::vector<long>{0}, s.m_disconnects);
  EXPECT_TRUE(s.IsClose());
  EXPECT_EQ(nullptr, s.GetTransport());
}

// ------------------------------------------------------------ loopback

namespace {

// Both ends of a connection made by a connector and an acceptor of the
// carrier, each adopted by an adapter on the test's thread.
class BlockStreamLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
  }
  // Sends `stream` from `from` in pieces and waits for `to` to have all of
  // its messages.
  template <class From, class To, class Send>
  void Exchange(From& from, To& to, Send&& send) {
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += Msg(std::string(i, static_cast<char>('a' + i % 26)));
    for (size_t at = 0; at < stream.size(); at += 997) {
      const std::string piece = stream.substr(at, 997);
      CYMMessageBlock block(piece.size(), piece.data(), 0, piece.size());
      ASSERT_EQ(0, send(from, block));
    }
    ASSERT_TRUE(PumpUntil([&] { return to.m_messages.size() == 200; }));
    EXPECT_EQ(std::string(199, static_cast<char>('a' + 199 % 26)), to.m_messages.back());
    EXPECT_EQ(0u, to.GetPendingReceive());
    (void)from;
  }
  zolm_test::LoopbackPort m_port;
};

class TcpBlockLoopback : public BlockStreamLoopback, public tlayer::IYMAcceptorConnectorSink {
 protected:
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override {
    ASSERT_EQ(0, result);
    CYMAutoPtr<tlayer::IYMTransport> t(transport);
    (id->IsConnector() ? m_client : m_server).SetTransportHandle(t);
    ++m_indications;
  }
  CTcpStream m_client, m_server;
  int m_indications = 0;
};

class VtcpBlockLoopback : public BlockStreamLoopback, public vtcp::IYMVirtualTCPAcceptorConnectorSink {
 protected:
  void OnVirtualTCPConnectIndication(long result, vtcp::IYMVirtualTCPTransport* transport,
                                     vtcp::IYMVirtualTCPAcceptorConnectorId* id) override {
    ASSERT_EQ(0, result);
    CYMAutoPtr<vtcp::IYMVirtualTCPTransport> t(transport);
    (id->IsConnector() ? m_client : m_server).SetTransportHandle(t);
    ++m_indications;
  }
  CVtcpStream m_client, m_server;
  int m_indications = 0;
};

// Both ends of a TLS session over framework TCP; the acceptor's and the
// connector's handshakes each hand over one session.
class SslBlockLoopback : public BlockStreamLoopback {
 protected:
  struct CEnd : public sslkit::IYMSSLConnectionSink {
    void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override {
      m_result = result;
      if (result != 0) return;
      CYMAutoPtr<sslkit::IYMSSLTransport> t(transport);
      m_stream.SetSSLTransportHandle(t);
      m_done = true;
    }
    CSslStream m_stream;
    long m_result = -1;
    bool m_done = false;
  };
  zolm_test::TempDir m_dir;
  CEnd m_client, m_server;
};

}  // namespace

TEST_F(SslBlockLoopback, StreamBothWaysAndPeerLeaving) {
  const zolm_test::Certs certs = zolm_test::MakeCerts(m_dir.path());
  CYMAutoPtr<sslkit::IYMSSLAcceptor> acceptor;
  CYMAutoPtr<sslkit::IYMSSLConnector> connector;
  ASSERT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(acceptor));
  acceptor->Certificate(certs.server);
  acceptor->PrivateKey(certs.serverKey);
  ASSERT_EQ(0, acceptor->StartListen(&m_server, CYMInetAddr("127.0.0.1", m_port.Port()), 1));
  ASSERT_EQ(0, sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector));
  ASSERT_EQ(0, connector->StartConnect(&m_client, CYMInetAddr("127.0.0.1", m_port.Port()), 1));
  ASSERT_TRUE(PumpUntil([&] { return m_client.m_done && m_server.m_done; }, 15000));
  EXPECT_EQ(m_port.Port(), m_client.m_stream.GetPeerPort());

  auto send = [](CSslStream& s, CYMMessageBlock& b) { return s.SendSSLMessage(b); };
  Exchange(m_client.m_stream, m_server.m_stream, send);
  Exchange(m_server.m_stream, m_client.m_stream, send);

  m_client.m_stream.Disconnect(0);
  ASSERT_TRUE(PumpUntil([&] { return !m_server.m_stream.m_disconnects.empty(); }));
  EXPECT_EQ(nullptr, m_server.m_stream.GetTransport());
  acceptor->StopListen(0);
}

TEST_F(TcpBlockLoopback, StreamBothWaysAndPeerLeaving) {
  CYMAutoPtr<tlayer::IYMAcceptor> acceptor;
  CYMAutoPtr<tlayer::IYMConnector> connector;
  auto* manager = tlayer::CYMConnectionManager::Instance();
  ASSERT_EQ(0, manager->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, acceptor));
  ASSERT_EQ(0, acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port.Port())));
  ASSERT_EQ(0, manager->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, connector));
  ASSERT_EQ(0, connector->AsycConnect(this, CYMInetAddr("127.0.0.1", m_port.Port())));
  ASSERT_TRUE(PumpUntil([&] { return m_indications == 2; }));
  EXPECT_EQ(m_port.Port(), m_client.GetPeerPort());
  EXPECT_EQ(m_client.GetLocalPort(), m_server.GetPeerPort());

  auto send = [](CTcpStream& s, CYMMessageBlock& b) { return s.SendMsg(b); };
  Exchange(m_client, m_server, send);
  Exchange(m_server, m_client, send);

  m_client.Disconnect(0);
  ASSERT_TRUE(PumpUntil([&] { return !m_server.m_disconnects.empty(); }));
  EXPECT_TRUE(m_server.IsClose());
  acceptor->StopListen(0);
}

TEST_F(VtcpBlockLoopback, StreamBothWays) {
  CYMAutoPtr<vtcp::IYMVirtualTCPAcceptor> acceptor;
  CYMAutoPtr<vtcp::IYMVirtualTCPConnector> connector;
  auto* manager = vtcp::IYMVirtualTCPManager::Instance();
  ASSERT_EQ(0, manager->CreateVirtualTCPAcceptor(acceptor));
  ASSERT_EQ(0, acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port.Port())));
  ASSERT_EQ(0, manager->CreateVirtualTCPConnector(connector));
  ASSERT_EQ(0, connector->AsycConnect(this, CYMInetAddr("127.0.0.1", m_port.Port())));
  ASSERT_TRUE(PumpUntil([&] { return m_indications == 2; }));
  EXPECT_EQ(m_port.Port(), m_client.GetPeerPort());

  auto send = [](CVtcpStream& s, CYMMessageBlock& b) { return s.SendMessage(b); };
  Exchange(m_client, m_server, send);
  Exchange(m_server, m_client, send);

  m_client.Disconnect(0);
  ASSERT_TRUE(PumpUntil([&] { return !m_server.m_disconnects.empty(); }));
  acceptor->StopListen(0);
}
