// The framed session over tlayer TCP, driven by a scripted transport: the
// receive loop over split, merged and chained bytes, the pending-send
// queue, the close paths, the receive limit and the 12-byte framing of the
// message session.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZOLMMessageSession.h"
#include "ZOLMTCPSessionBase.h"
#include "session_fakes.h"

using namespace zolm::utils;
using namespace session_test;

namespace {

class CTcpFake : public CFakeTransportT<tlayer::IYMTransport, tlayer::CYMTransportParameter, tlayer::IYMTransportSink> {
 public:
  int SetOption(unsigned long, void*) override { return CYM_OK; }
  int GetOption(unsigned long option, void* value) override {
    if (option == tlayer::CYM_OPT_TRANSPORT_PEER_ADDR) *static_cast<CYMInetAddr*>(value) = CYMInetAddr("127.0.0.1:4000");
    if (option == tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR) *static_cast<CYMInetAddr*>(value) = CYMInetAddr("127.0.0.1:5000");
    return CYM_OK;
  }
};

// Records what the session hands it. By default it consumes whole
// 12-byte-header messages, one per call.
class CRecordingSession : public CZOLMTCPSessionBase {
 public:
  unsigned long HandleMessage(const char* data, unsigned long length) override {
    ++m_calls;
    m_offered.push_back(length);
    if (m_handle) return m_handle(data, length);
    long total = ZOLMFrameMessage(data, length);
    if (total <= 0) return 0;
    m_messages.emplace_back(data, static_cast<size_t>(total));
    return static_cast<unsigned long>(total);
  }
  void OnPeerDisconnect(long reason) override { m_disconnects.push_back(reason); }
  void OnConnected(long result) override { m_connected.push_back(result); }
  void OnRcvBufferOverFlow(unsigned int) override {}

  std::function<unsigned long(const char*, unsigned long)> m_handle;
  std::vector<std::string> m_messages;
  std::vector<unsigned long> m_offered;
  std::vector<long> m_disconnects;
  std::vector<long> m_connected;
  int m_calls = 0;
};

class TcpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_transport = new CTcpFake;
    ASSERT_EQ(0, m_session.SetTransportHandle(m_transport));
  }
  void Receive(const std::string& bytes, size_t piece = 0) {
    CYMMessageBlock* block = Chain(bytes, piece);
    m_session.OnReceive(*block, m_transport.Get());
    EXPECT_EQ(bytes.size(), block->GetChainedLength());  // the caller's block is not advanced
    block->DestroyChained();
  }
  CYMAutoPtr<CTcpFake> m_transport;
  CRecordingSession m_session;
};

}  // namespace

TEST_F(TcpSessionTest, AdoptingATransportOpensItAndReadsItsAddresses) {
  EXPECT_EQ(&m_session, m_transport->m_sink);
  EXPECT_TRUE(m_session.IsOpen());
  EXPECT_FALSE(m_session.IsClose());
  CYMString ip;
  m_session.GetPeerIP(ip);
  EXPECT_EQ("127.0.0.1", ip);
  EXPECT_EQ(4000, m_session.GetPeerPort());
  EXPECT_EQ(5000, m_session.GetLocalPort());

  // An empty pointer changes nothing.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_session.SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>()));
  EXPECT_EQ(m_transport.Get(), m_session.GetTransport());

  // A transport that cannot be opened is held all the same.
  CYMAutoPtr<CTcpFake> refuses(new CTcpFake);
  refuses->m_openFails = true;
  EXPECT_EQ(CYM_ERROR_FAILURE, m_session.SetTransportHandle(refuses));
  EXPECT_EQ(refuses.Get(), m_session.GetTransport());
  EXPECT_EQ(std::vector<long>{0}, m_transport->m_disconnects);  // the old one was disconnected
}

TEST_F(TcpSessionTest, SplitMergedAndChainedMessages) {
  const std::string m1 = Message(80, "one");
  const std::string m2 = Message(81, std::string(40, 'b'));
  const std::string m3 = Message(82, "three");
  const std::string m4 = Message(80, std::string(5000, 'd'));  // flattened into a heap buffer
  const std::string m5 = Message(81, "five");

  // Three whole messages in one block: three calls, nothing left pending.
  Receive(m1 + m2 + m3);
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3}), m_session.m_messages);
  EXPECT_EQ(0u, m_session.GetPendingReceive());

  // A message split over receives; a merged rest with the start of the next.
  m_session.m_messages.clear();
  Receive(m1 + m2.substr(0, 5));
  EXPECT_EQ(std::vector<std::string>{m1}, m_session.m_messages);
  EXPECT_EQ(5u, m_session.GetPendingReceive());
  Receive(m2.substr(5, 20));
  EXPECT_EQ(25u, m_session.GetPendingReceive());
  Receive(m2.substr(25) + m3 + m4.substr(0, 7));
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3}), m_session.m_messages);
  EXPECT_EQ(7u, m_session.GetPendingReceive());

  // Pending bytes of 4096 or more over several blocks come as one range.
  Receive(m4.substr(7) + m5, 1000);
  EXPECT_EQ((std::vector<std::string>{m1, m2, m3, m4, m5}), m_session.m_messages);
  EXPECT_EQ(0u, m_session.GetPendingReceive());
  EXPECT_EQ(m4.size() + m5.size(), m_session.m_offered[m_session.m_offered.size() - 2]);

  // Small pieces in several blocks below 4096 are joined as well.
  m_session.m_messages.clear();
  Receive(m3 + m1, 2);
  EXPECT_EQ((std::vector<std::string>{m3, m1}), m_session.m_messages);
}

TEST_F(TcpSessionTest, PendingSendQueueKeepsOrder) {
  m_transport->m_budget = 10;
  const std::string a(30, 'a'), b(5, 'b'), c(7, 'c');
  CYMMessageBlock blockA(a.size(), a.data(), 0, a.size());
  EXPECT_EQ(0, m_session.SendMsg(blockA));  // part taken: still success
  EXPECT_EQ(0u, blockA.GetChainedLength());  // advanced past its bytes
  EXPECT_EQ(20u, m_session.GetPendingSend());

  m_transport->m_budget = 0;
  EXPECT_EQ(0, m_session.SendMsg(b.data(), b.size()));  // queued behind the rest
  EXPECT_EQ(25u, m_session.GetPendingSend());

  m_transport->m_budget = 12;
  m_session.OnSend(m_transport.Get());
  EXPECT_EQ(13u, m_session.GetPendingSend());
  m_transport->m_budget = SIZE_MAX;
  m_session.OnSend(m_transport.Get());
  EXPECT_EQ(0u, m_session.GetPendingSend());
  EXPECT_EQ(a + b, m_transport->m_sent);

  // A send taken whole is not queued.
  EXPECT_EQ(0, m_session.SendMsg(c.data(), c.size()));
  EXPECT_EQ(a + b + c, m_transport->m_sent);
  EXPECT_EQ(0u, m_session.GetPendingSend());

  // Other failures come back unchanged; the caller's block stays.
  m_transport->m_failWith = CYM_ERROR_NETWORK_SOCKET_ERROR;
  CYMMessageBlock blockC(c.size(), c.data(), 0, c.size());
  EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR, m_session.SendMsg(blockC));
  EXPECT_EQ(c.size(), blockC.GetChainedLength());

  CRecordingSession unconnected;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, unconnected.SendMsg(c.data(), c.size()));
}

TEST_F(TcpSessionTest, ClosePathsAndPeerDisconnect) {
  const std::string m1 = Message(80, "one");
  const std::string m2 = Message(81, "two");
  // HandleMessage closing the session stops the loop at once.
  m_session.m_handle = [&](const char*, unsigned long) {
    m_session.Close(0);
    return 0ul;
  };
  Receive(m1 + m2);
  EXPECT_EQ(1, m_session.m_calls);
  EXPECT_EQ(std::vector<long>{0}, m_session.m_disconnects);
  EXPECT_EQ(std::vector<long>{0}, m_transport->m_disconnects);
  EXPECT_TRUE(m_session.IsClose());
  EXPECT_EQ(nullptr, m_session.GetTransport());
  EXPECT_EQ(0u, m_session.GetPendingReceive());

  // A closed session is reused by adopting a new transport.
  CYMAutoPtr<CTcpFake> second(new CTcpFake);
  ASSERT_EQ(0, m_session.SetTransportHandle(second));
  EXPECT_FALSE(m_session.IsClose());

  // An over-count stops the loop and keeps the bytes; nothing is reported.
  m_session.m_handle = [](const char*, unsigned long n) { return n + 1; };
  Receive(m1);
  EXPECT_EQ(m1.size(), m_session.GetPendingReceive());
  EXPECT_EQ(1u, m_session.m_disconnects.size());

  // The peer leaving: the transport is let go without a Disconnect; the
  // chains stay until Close.
  m_session.OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, second.Get());
  EXPECT_EQ((std::vector<long>{0, CYM_ERROR_NETWORK_SOCKET_ERROR}), m_session.m_disconnects);
  EXPECT_TRUE(second->m_disconnects.empty());
  EXPECT_EQ(1u, second->GetReference());
  EXPECT_FALSE(m_session.IsOpen());
  EXPECT_TRUE(m_session.IsClose());
  EXPECT_EQ(m1.size(), m_session.GetPendingReceive());
  EXPECT_EQ(0, m_session.Close(0));
  EXPECT_EQ(0u, m_session.GetPendingReceive());
}

// A handler that closes the session and opens a new link ends the pass:
// the rest of the chain belongs to the old link (and its buffer is gone).
TEST_F(TcpSessionTest, CloseAndReopenInTheHandlerStopsTheLoop) {
  const std::string m1 = Message(80, "one"), m2 = Message(81, "two");
  CYMAutoPtr<CTcpFake> second(new CTcpFake);
  m_session.m_handle = [&](const char* data, unsigned long length) {
    m_session.m_messages.emplace_back(data, static_cast<size_t>(ZOLMFrameMessage(data, length)));
    m_session.Close(0);
    EXPECT_EQ(0, m_session.SetTransportHandle(second));
    return static_cast<unsigned long>(m1.size());
  };
  Receive(m1 + m2, m1.size());  // two messages as a two-block chain
  EXPECT_EQ(1, m_session.m_calls);
  EXPECT_EQ(std::vector<std::string>{m1}, m_session.m_messages);
  EXPECT_EQ(std::vector<long>{0}, m_transport->m_disconnects);
  EXPECT_TRUE(m_session.m_disconnects.empty());  // the new link is left alone
  EXPECT_EQ(second.Get(), m_session.GetTransport());
  EXPECT_TRUE(second->m_disconnects.empty());
  EXPECT_EQ(0u, m_session.GetPendingReceive());
  EXPECT_FALSE(m_session.IsClose());

  // The same in place, from the caller's block.
  CYMAutoPtr<CTcpFake> third(new CTcpFake);
  m_session.m_calls = 0;
  m_session.m_handle = [&](const char*, unsigned long) {
    m_session.Close(0);
    EXPECT_EQ(0, m_session.SetTransportHandle(third));
    return static_cast<unsigned long>(m1.size());
  };
  const std::string both = m1 + m2;
  CYMMessageBlock direct(both.size(), both.data(), 0, both.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_session.OnReceiveDirect(direct));
  EXPECT_EQ(1, m_session.m_calls);
  EXPECT_EQ(third.Get(), m_session.GetTransport());
  EXPECT_TRUE(third->m_disconnects.empty());
  EXPECT_TRUE(m_session.m_disconnects.empty());
}

TEST_F(TcpSessionTest, ReceiveLimitClosesAStalledStream) {
  m_session.m_handle = [](const char*, unsigned long) { return 0ul; };  // never completes
  m_session.SetRcvLimit(100);
  Receive(std::string(60, 'x'));
  EXPECT_TRUE(m_session.m_disconnects.empty());
  Receive(std::string(41, 'x'));
  EXPECT_EQ(std::vector<long>{0}, m_session.m_disconnects);
  EXPECT_EQ(std::vector<long>{0}, m_transport->m_disconnects);
  EXPECT_EQ(0u, m_session.GetPendingReceive());
  // The default is the largest message the header describes.
  EXPECT_EQ(65535u, CRecordingSession().GetRcvLimit());
}

TEST_F(TcpSessionTest, DirectReceiveParsesInPlace) {
  const std::string m1 = Message(80, "one");
  const std::string m2 = Message(81, "two");
  std::string bytes = m1 + m2.substr(0, 4);
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  EXPECT_EQ(0, m_session.OnReceiveDirect(block));
  EXPECT_EQ(std::vector<std::string>{m1}, m_session.m_messages);
  EXPECT_EQ(4u, block.GetChainedLength());  // the rest stays in the caller's block
  EXPECT_EQ(0u, m_session.GetPendingReceive());

  std::vector<std::string> traces;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  m_session.m_handle = [](const char*, unsigned long n) { return n + 3; };
  CYMMessageBlock over(m1.size(), m1.data(), 0, m1.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_session.OnReceiveDirect(over));
  IYMTraceManager::Instance()->SetCapture(nullptr);
  EXPECT_EQ(std::vector<long>{0}, m_session.m_disconnects);
  EXPECT_TRUE(m_session.IsClose());
  bool traced = false;
  for (const std::string& t : traces) {
    traced |= t.find("CZOLMTCPSessionBase::OnReceiveDirect handlemessage return size=18>remainsize=15 this=") !=
              std::string::npos;
  }
  EXPECT_TRUE(traced);

  // An empty block on a closed session runs the close again.
  CYMMessageBlock empty(0);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_session.OnReceiveDirect(empty));
}

// ------------------------------------------------------------ message session

namespace {

class CFramedSession : public CZOLMMessageSessionT<CRecordingSession> {
 public:
  CFramedSession() : CZOLMMessageSessionT<CRecordingSession>(ZOLM_SIDE_SERVICE) {}
  void HandlePdu(const char* msg, unsigned long length) override { m_pdus.emplace_back(msg, length); }
  std::vector<std::string> m_pdus;
};

class MessageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_transport = new CTcpFake;
    ASSERT_EQ(0, m_session.SetTransportHandle(m_transport));
  }
  void Receive(const std::string& bytes) {
    CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
    m_session.OnReceive(block, m_transport.Get());
  }
  CYMAutoPtr<CTcpFake> m_transport;
  CFramedSession m_session;
};

}  // namespace

TEST_F(MessageSessionTest, DroppedMessagesAreConsumedAndTheNextIsParsed) {
  std::string bad = Message(80, std::string(18, 'x'));
  CYMPutBE32(&bad[8], 10);  // data length 10 in a 30-byte message
  const std::string good = Message(82, "ok");
  const std::string ignored = Message(184, "");  // the service takes no 184
  Receive(bad + ignored + good);
  EXPECT_EQ(std::vector<std::string>{good}, m_session.m_pdus);
  EXPECT_EQ(0u, m_session.GetPendingReceive());
  EXPECT_TRUE(m_session.m_disconnects.empty());
}

TEST_F(MessageSessionTest, ImpossibleTotalLengthClosesTheLink) {
  for (uint16_t total : {0, 5, 7}) {
    CYMAutoPtr<CTcpFake> transport(new CTcpFake);
    CFramedSession session;
    ASSERT_EQ(0, session.SetTransportHandle(transport));
    const std::string good = Message(82, "ok");
    CYMMessageBlock block(good.size() + 12, (good + BadHeader(total)).data(), 0, good.size() + 12);
    session.OnReceive(block, transport.Get());
    EXPECT_EQ(std::vector<std::string>{good}, session.m_pdus) << total;
    EXPECT_EQ(std::vector<long>{0}, session.m_disconnects) << total;
    EXPECT_EQ(std::vector<long>{0}, transport->m_disconnects) << total;
    EXPECT_EQ(nullptr, session.GetTransport());
  }
}

TEST_F(MessageSessionTest, SendZOLMMessageBuildsTheHeader) {
  EXPECT_EQ(0, m_session.SendZOLMMessage(80, 0x11223344, "body", 4));
  EXPECT_EQ(0, m_session.SendZOLMMessage(61, 0, nullptr, 0));
  CYMMessageBlock body(3, "xyz", 0, 3);
  EXPECT_EQ(0, m_session.SendZOLMMessage(82, 1, body));
  EXPECT_EQ(3u, body.GetChainedLength());
  EXPECT_EQ(Message(80, "body", 0x11223344) + Message(61, "") + Message(82, "xyz", 1), m_transport->m_sent);
  std::string big(kZOLMMaxBodySize + 1, 'x');
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_session.SendZOLMMessage(80, 0, big.data(), big.size()));
}
