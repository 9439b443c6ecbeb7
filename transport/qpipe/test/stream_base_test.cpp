// The message stream base: framing, send chain, connection life.
#include <algorithm>

#include "qpipe_test_util.h"

using namespace qpipe_test;

namespace {

// Stands in for a stream transport: takes at most `m_Budget` bytes per
// SendData call and records what it took.
class CFakeTransport : public IYMIPCTransport, public CYMReferenceControlT<CYMMutexThread> {
 public:
  // The sink is kept as a bare pointer, so it must stay alive until Disconnect drops it. A null
  // sink is refused and leaves an earlier one in place.
  int OpenWithSink(IYMIPCTransportSink* sink) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    m_pSink = sink;
    return CYM_OK;
  }
  IYMIPCTransportSink* GetSink() override { return m_pSink; }
  // Read moves the block past the bytes taken, so the length asked for afterwards is what was
  // refused. An 11-byte block under a budget of 5 adds 5 bytes to m_Sent, keeps 6 and gives
  // CYM_ERROR_PARTIAL_DATA. The budget applies afresh to each call and is not used up.
  int SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter) override {
    size_t take = std::min(data.GetChainedLength(), m_Budget);
    std::string bytes(take, '\0');
    data.Read(&bytes[0], take);
    m_Sent += bytes;
    if (parameter) parameter->m_qwBytes = take;
    return data.GetChainedLength() ? CYM_ERROR_PARTIAL_DATA : CYM_OK;
  }
  int SetOption(unsigned long, void*) override { return CYM_ERROR_INVALID_ARG; }
  // `value` is cast unchecked, so for these two options the caller must pass a CYMIPCAddr. The
  // fixed, different paths let a test tell the peer address from the local one.
  int GetOption(unsigned long option, void* value) override {
    if (option == CYM_IPC_OPT_PEER_ADDR) *static_cast<CYMIPCAddr*>(value) = CYMIPCAddr("/peer");
    else if (option == CYM_IPC_OPT_LOCAL_ADDR) *static_cast<CYMIPCAddr*>(value) = CYMIPCAddr("/local");
    else return CYM_ERROR_INVALID_ARG;
    return CYM_OK;
  }
  int Disconnect(long) override {
    ++m_iDisconnects;
    m_pSink = nullptr;
    return CYM_OK;
  }
  int GetTransportHandle() const override { return -1; }
  int GetIPCPeerAddr(CYMIPCAddr& a) override { return GetOption(CYM_IPC_OPT_PEER_ADDR, &a); }
  int GetIPCLocalAddr(CYMIPCAddr& a) override { return GetOption(CYM_IPC_OPT_LOCAL_ADDR, &a); }

  IYMIPCTransportSink* m_pSink = nullptr;
  // The largest size_t, so std::min picks the block's own length and nothing is refused until a
  // test lowers it.
  size_t m_Budget = static_cast<size_t>(-1);
  std::string m_Sent;
  int m_iDisconnects = 0;
};

// Messages carry their whole length in a 2-byte big-endian prefix.
class CTestStream : public CYMIPCStreamBase {
 public:
  // The return value tells the stream how to go on: 0 asks for more bytes, anything else is the
  // count to consume, prefix included. "first" arrives as 00 07 and five characters, so 7 is
  // returned and 5 are stored. The unsigned char casts keep a length byte of 0x80 or more from
  // being sign-extended.
  unsigned long HandleMessage(const char* bytes, unsigned long length) override {
    ++m_iCalls;
    // Comes before the length checks so that a test can claim more bytes than it was offered.
    if (m_ulClaim) return m_ulClaim;
    if (m_bStall || length < 2) return 0;
    unsigned long total = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    if (length < total) return 0;
    m_Messages.emplace_back(bytes + 2, total - 2);
    return total;
  }
  void OnPeerDisconnect(long reason) override { m_PeerDisconnects.push_back(reason); }
  void OnConnected(long result) override { m_Connected.push_back(result); }
  void OnRcvBufferOverFlow(unsigned int size) override { m_Overflows.push_back(size); }

  int m_iCalls = 0;
  unsigned long m_ulClaim = 0;
  bool m_bStall = false;  // never finds a whole message
  std::vector<unsigned int> m_Overflows;
  std::vector<std::string> m_Messages;
  std::vector<long> m_PeerDisconnects;
  std::vector<long> m_Connected;
};

// The prefix counts itself: a body of 9000 gives 9002, written as 0x23 0x2A. The total must fit 16
// bits, so the longest body is 65533 bytes.
std::string Frame(const std::string& body) {
  size_t total = body.size() + 2;
  std::string out;
  out += static_cast<char>(total >> 8);
  out += static_cast<char>(total & 0xff);
  return out + body;
}

// Returns the bytes left unread in the caller's block.
size_t Feed(CYMIPCStreamBase& stream, IYMIPCTransport* transport, const std::string& bytes) {
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  stream.OnReceive(block, transport, nullptr);
  return block.GetChainedLength();
}

class StreamBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_pStream = new CTestStream;
    // The fixture keeps its own reference to both objects, so tests can still read their counters
    // after the stream has closed and let go of the transport.
    m_pStream->AddReference();
    m_pFake = new CFakeTransport;
    m_pFake->AddReference();
  }
  void TearDown() override {
    m_pStream->ReleaseReference();
    m_pFake->ReleaseReference();
    // The predicate stays false, so the pump does not stop early and the deferred deletes get
    // their chance to run.
    zolm_test::PumpUntil([] { return false; }, 10);  // deferred delete
  }
  void Adopt() {
    CYMAutoPtr<IYMIPCTransport> t(m_pFake);
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(CYM_OK, m_pStream->SetTransportHandle(t));
  }
  CTestStream* m_pStream = nullptr;
  CFakeTransport* m_pFake = nullptr;
};

}  // namespace

TEST_F(StreamBaseTest, TwoAndAHalfMessagesThenTheRestSplitAcrossBlocks) {
  Adopt();
  EXPECT_EQ("/peer", m_pStream->GetPeerAddr().GetPath());
  EXPECT_EQ("/local", m_pStream->GetLocalAddr().GetPath());
  const std::string m1 = Frame("first"), m2 = Frame(Pattern(20)), m3 = Frame(Pattern(30, 7));
  EXPECT_EQ(0u, Feed(*m_pStream, m_pFake, m1 + m2 + m3.substr(0, 15)));  // all taken
  // The frames are 7, 22 and 32 bytes long and 44 bytes were fed. Two calls each take a message;
  // the third sees 15 of 32 bytes and returns 0.
  EXPECT_EQ(3, m_pStream->m_iCalls);
  ASSERT_EQ(2u, m_pStream->m_Messages.size());
  EXPECT_EQ("first", m_pStream->m_Messages[0]);
  EXPECT_EQ(Pattern(20), m_pStream->m_Messages[1]);

  // Now 20 of the 32 bytes are there, so the message must still wait.
  Feed(*m_pStream, m_pFake, m3.substr(15, 5));
  EXPECT_EQ(2u, m_pStream->m_Messages.size());
  // One block brings the last 12 bytes of the waiting message and a whole 3-byte frame behind
  // them; both must come out, in order.
  Feed(*m_pStream, m_pFake, m3.substr(20) + Frame("x"));
  ASSERT_EQ(4u, m_pStream->m_Messages.size());
  EXPECT_EQ(Pattern(30, 7), m_pStream->m_Messages[2]);
  EXPECT_EQ("x", m_pStream->m_Messages[3]);

  // Nothing of the consumed messages stays behind.
  Feed(*m_pStream, m_pFake, Frame("y"));
  ASSERT_EQ(5u, m_pStream->m_Messages.size());
  EXPECT_EQ("y", m_pStream->m_Messages[4]);
  EXPECT_TRUE(m_pStream->m_PeerDisconnects.empty());
}

TEST_F(StreamBaseTest, MessageLargerThanTheScratchAreaAcrossBlocks) {
  Adopt();
  const std::string body = Pattern(9000);
  const std::string framed = Frame(body);
  // The 9002 framed bytes arrive as 100, 5000 and 3902. After the second piece 5100 are buffered,
  // so no message may appear yet.
  Feed(*m_pStream, m_pFake, framed.substr(0, 100));
  Feed(*m_pStream, m_pFake, framed.substr(100, 5000));
  EXPECT_TRUE(m_pStream->m_Messages.empty());
  Feed(*m_pStream, m_pFake, framed.substr(5100));
  ASSERT_EQ(1u, m_pStream->m_Messages.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 9000-byte strings.
  EXPECT_TRUE(m_pStream->m_Messages[0] == body);
}

TEST_F(StreamBaseTest, ClaimingMoreThanBufferedClosesTheChannel) {
  Adopt();
  // Only 12 bytes will be fed, so 13 is the smallest claim that goes past the buffer.
  m_pStream->m_ulClaim = 13;
  Feed(*m_pStream, m_pFake, std::string(12, 'a'));
  // The braces make a vector holding one element, the reason 0, not an empty vector.
  EXPECT_EQ(std::vector<long>{0}, m_pStream->m_PeerDisconnects);
  EXPECT_EQ(1, m_pFake->m_iDisconnects);
  EXPECT_TRUE(m_pStream->IsClosed());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_pStream->SendMsg("z", 1));
}

TEST_F(StreamBaseTest, AnUnfinishedMessageIsBoundedAndSendsAreNot) {
  Adopt();
  // The default holds the largest message a 16-bit length describes.
  EXPECT_EQ(65535u, m_pStream->GetRcvLimit());
  // 65533 body bytes and the prefix make 65535, exactly the limit. Fed as three blocks of 16384
  // and one of 16383, they must not trip it.
  const std::string biggest = Frame(Pattern(65533));
  for (size_t at = 0; at < biggest.size(); at += 16384) Feed(*m_pStream, m_pFake, biggest.substr(at, 16384));
  ASSERT_EQ(1u, m_pStream->m_Messages.size());
  EXPECT_TRUE(m_pStream->m_PeerDisconnects.empty());

  // Beyond the bound the channel closes with a trace line and both callbacks.
  std::vector<std::string> traces;
  // The callback writes to the local `traces`, so it has to be removed before that vector goes out
  // of scope.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  m_pStream->SetRcvLimit(100);
  // The handler now returns 0 whatever it sees, so the fed bytes pile up: 60 stay under the limit
  // of 100, and 41 more make 101, the first count above it.
  m_pStream->m_bStall = true;
  Feed(*m_pStream, m_pFake, std::string(60, 'x'));
  EXPECT_TRUE(m_pStream->m_Overflows.empty());
  Feed(*m_pStream, m_pFake, std::string(41, 'x'));
  IYMTraceManager::Instance()->SetCapture(nullptr);
  EXPECT_EQ(std::vector<unsigned int>{101}, m_pStream->m_Overflows);
  EXPECT_EQ(std::vector<long>{0}, m_pStream->m_PeerDisconnects);
  EXPECT_EQ(1, m_pFake->m_iDisconnects);
  EXPECT_TRUE(m_pStream->IsClosed());
  bool traced = false;
  // All captured lines are searched, because the closing may trace others before or after this
  // one.
  for (const std::string& t : traces)
    traced |= t.find("CYMIPCStreamBase::OnReceive, 101 bytes wait for a message, limit 100, closing this=") !=
              std::string::npos;
  EXPECT_TRUE(traced);

  // A send larger than the bound is taken whole.
  CFakeTransport* second = new CFakeTransport;
  CYMAutoPtr<IYMIPCTransport> hold(second);
  // The stream was closed by the overflow above, yet it takes a new transport and works again.
  ASSERT_EQ(CYM_OK, m_pStream->SetTransportHandle(hold));
  // A call takes at most 1000 of the 200000 bytes, so the stream has to keep far more than its
  // receive limit of 100 while SendMsg still reports success.
  second->m_Budget = 1000;
  const std::string large = Pattern(200000);
  CYMMessageBlock block(large.size(), large.data(), 0, large.size());
  EXPECT_EQ(CYM_OK, m_pStream->SendMsg(block));
  EXPECT_EQ(0u, block.GetChainedLength());
  second->m_Budget = static_cast<size_t>(-1);
  m_pStream->OnSend(second, nullptr);
  EXPECT_TRUE(second->m_Sent == large);
}

TEST_F(StreamBaseTest, SendChainHoldsWhatTheTransportRefuses) {
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_pStream->SendMsg("early", 5));
  Adopt();
  m_pFake->m_Budget = 5;
  char buffer[] = "hello world";
  // The transport takes "hello" and reports partial data. The stream keeps " world" itself, so its
  // caller gets CYM_OK and must not send the rest again.
  EXPECT_EQ(CYM_OK, m_pStream->SendMsg(buffer, 11));
  EXPECT_EQ("hello", m_pFake->m_Sent);
  // The caller may reuse its buffer at once: the rest was copied.
  memset(buffer, '#', sizeof(buffer) - 1);
  m_pFake->m_Budget = 3;
  CYMMessageBlock more(1, "!", 0, 1);
  // Queued bytes go before new ones: the budget of 3 is spent on " wo", and "!" lines up behind
  // "rld".
  EXPECT_EQ(CYM_OK, m_pStream->SendMsg(more));
  EXPECT_EQ(0u, more.GetChainedLength());
  EXPECT_EQ("hello wo", m_pFake->m_Sent);
  m_pFake->m_Budget = static_cast<size_t>(-1);
  m_pStream->OnSend(m_pFake, nullptr);
  EXPECT_EQ("hello world!", m_pFake->m_Sent);
  // The chain is empty by now, so a further OnSend must not repeat anything.
  m_pStream->OnSend(m_pFake, nullptr);
  EXPECT_EQ("hello world!", m_pFake->m_Sent);
}

TEST_F(StreamBaseTest, PeerLossClosesAndOtherTransportsAreIgnored) {
  Adopt();
  CFakeTransport* other = new CFakeTransport;
  CYMAutoPtr<IYMIPCTransport> hold(other);
  // The stream compares the transport with the one it adopted. All 7 bytes of the frame stay
  // unread in the caller's block when they differ.
  EXPECT_EQ(7u, Feed(*m_pStream, other, Frame("stray")));
  m_pStream->OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, other);
  EXPECT_TRUE(m_pStream->m_Messages.empty());
  EXPECT_TRUE(m_pStream->m_PeerDisconnects.empty());

  m_pStream->OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, m_pFake);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, m_pStream->m_PeerDisconnects);
  EXPECT_TRUE(m_pStream->IsClosed());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_pStream->SendMsg("z", 1));
  EXPECT_EQ(0, m_pFake->m_iDisconnects);  // released, not disconnected
}

TEST_F(StreamBaseTest, ReceiveDirectFramesInPlace) {
  Adopt();
  // Frames of 4 and 5 bytes and the first 3 bytes of a 7-byte one, 12 bytes in all.
  const std::string bytes = Frame("ab") + Frame("cde") + Frame("fghij").substr(0, 3);
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  EXPECT_EQ(CYM_OK, m_pStream->OnReceiveDirect(block));
  EXPECT_EQ((std::vector<std::string>{"ab", "cde"}), m_pStream->m_Messages);
  // The unfinished tail stays in the caller's block here, whereas OnReceive takes it into the
  // stream.
  EXPECT_EQ(3u, block.GetChainedLength());

  std::vector<std::string> traces;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  m_pStream->m_ulClaim = 13;
  CYMMessageBlock bad(12, "123456789012", 0, 12);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_pStream->OnReceiveDirect(bad));
  IYMTraceManager::Instance()->SetCapture(nullptr);
  EXPECT_EQ(std::vector<long>{0}, m_pStream->m_PeerDisconnects);
  EXPECT_EQ(1, m_pFake->m_iDisconnects);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(traces.empty());
  EXPECT_NE(std::string::npos,
            traces.back().find("CYMTCPSessionBase::OnReceiveDirect handlemessage return size=13>remainsize=12 this="));
}

class StreamBaseNetworkTest : public CNetworkTest {
 protected:
  zolm_test::TempDir m_Dir;
};

TEST_F(StreamBaseNetworkTest, FailedConnectReportsThroughOnPeerDisconnect) {
  CYMAutoPtr<CTestStream> stream(new CTestStream);
  std::string nobody = m_Dir.path() + "/nobody";
  // Connect succeeds although nothing listens on the path; the failure comes later through the
  // callback.
  EXPECT_EQ(CYM_OK, Net([&] { return stream->Connect(CYMIPCAddr(nobody.c_str())); }));
  ASSERT_TRUE(NetWait([&] { return !stream->m_PeerDisconnects.empty(); }));
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_CONNECT_ERROR}, stream->m_PeerDisconnects);
    EXPECT_TRUE(stream->IsClosed());
    stream.Reset();
    return 0;
  });
}

// Server side adopts accepted transports; client side connects; many
// messages of mixed sizes arrive whole and in order.
TEST_F(StreamBaseNetworkTest, MessagesOverARealStream) {
  class CServer : public IYMIPCAcceptorConnectorSink {
   public:
    void OnIPCConnectIndication(long, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId*) override {
      CYMAutoPtr<IYMIPCTransport> t(transport);
      m_pStream = new CTestStream;
      m_pStream->SetTransportHandle(t);
    }
    CYMAutoPtr<CTestStream> m_pStream;
  } server;
  std::string path = m_Dir.path() + "/s";
  // Declared after `server` and so destroyed before it, since StartListen is given the address of
  // `server`.
  CYMAutoPtr<IYMIPCAcceptor> acceptor;
  CYMAutoPtr<CTestStream> client(new CTestStream);
  std::vector<std::string> sent;
  // The sizes wrap at 3000, so they are mixed: 0 for the first message, 97 for the second, and 7
  // for i = 31 (3007 % 3000). The empty body travels as a bare 2-byte prefix.
  for (int i = 0; i < 500; ++i) sent.push_back(Pattern((i * 97) % 3000, i));
  Net([&] {
    CYMIPCManager::Instance()->CreateIPCServer(1, acceptor.ParaOut());
    EXPECT_EQ(CYM_OK, acceptor->StartListen(&server, CYMIPCAddr(path.c_str())));
    return client->Connect(CYMIPCAddr(path.c_str()));
  });
  // Waits for both ends, as the test relies on no order between the client's callback and the
  // server's.
  ASSERT_TRUE(NetWait([&] { return !client->m_Connected.empty() && server.m_pStream; }));
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_OK}, client->m_Connected);
    EXPECT_EQ(path, client->GetPeerAddr().GetPath());
    for (const std::string& body : sent) {
      std::string framed = Frame(body);
      // All 500 are sent without waiting for OnSend; whatever the transport refuses must queue
      // inside the stream.
      EXPECT_EQ(CYM_OK, client->SendMsg(framed.data(), framed.size()));
    }
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return server.m_pStream->m_Messages.size() == sent.size(); }, 10000));
  Net([&] {
    EXPECT_TRUE(server.m_pStream->m_Messages == sent);
    client->Close(0);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !server.m_pStream->m_PeerDisconnects.empty(); }));
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, server.m_pStream->m_PeerDisconnects);
    // Closing on purpose reports nothing to the side that closed; only the other end sees a
    // disconnect.
    EXPECT_TRUE(client->m_PeerDisconnects.empty());
    server.m_pStream.Reset();
    client.Reset();
    acceptor.Reset();
    return 0;
  });
}
