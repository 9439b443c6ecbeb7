// The service-library channels: framing by the 12-byte header (scripted
// transports), the send size limit, and the clients' one-second reconnect
// against a peer that starts listening late (loopback).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMLibChannel.h"
#include "ZOLMMessage.h"
#include "ZOLMUtils.h"
#include "session_fakes.h"
#include "shm_segments.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace zolm::utils;
using session_test::CFakeRawSendTransportT;
using session_test::CFakeTransportT;
using session_test::Message;
using zolm_test::PumpUntil;

namespace {

// Stands in for the pipe transport. The option and address calls only report success and leave
// their output arguments untouched, so a test must not rely on an address read through it.
class CPipeFake
    : public CFakeTransportT<qpipe::IYMIPCTransport, qpipe::CYMIPCTransportParameter, qpipe::IYMIPCTransportSink> {
 public:
  int SetOption(unsigned long, void*) override { return CYM_OK; }
  int GetOption(unsigned long, void*) override { return CYM_OK; }
  int GetIPCPeerAddr(CYMIPCAddr&) override { return CYM_OK; }
  int GetIPCLocalAddr(CYMIPCAddr&) override { return CYM_OK; }
};

class CShmFake : public CFakeRawSendTransportT<qmemipc::IYMShmIPCTransport, qmemipc::CYMShmIPCTransportParameter,
                                               qmemipc::IYMShmIPCTransportSink> {
 public:
  int GetShmIPCPeerAddr(qmemipc::CYMShmIPCAddr&) override { return CYM_OK; }
  int GetShmIPCLocalAddr(qmemipc::CYMShmIPCAddr&) override { return CYM_OK; }
};

// One delivered message, copied out so that it can be compared after the channel's buffer is gone.
// hasData keeps a null data pointer apart from an empty body, which look the same in the string.
struct Delivered {
  uint16_t type;
  uint32_t argument;
  bool hasData;
  std::string body;
  bool operator==(const Delivered& o) const {
    return type == o.type && argument == o.argument && hasData == o.hasData && body == o.body;
  }
};

// Records every message and every end of the session; the base's own
// handling of each callback still runs.
template <class Base>
class CRecording : public Base {
 public:
  using Base::Base;
  // Unlike the other callbacks here this one is not passed on to Base: the message ends in the
  // list. Null data is stored as an empty string, which relies on the length being 0 in that case.
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length) override {
    m_messages.push_back({type, argument, data != nullptr, std::string(data ? data : "", length)});
  }
  void OnPeerDisconnect(long reason) override {
    m_disconnects.push_back(reason);
    // Disconnects and failed connects share m_ends, so the time between two attempts can be
    // measured whichever of the two callbacks a carrier uses. The stamp is taken before Base runs,
    // so its handling does not add to the measured time.
    m_ends.push_back(std::chrono::steady_clock::now());
    Base::OnPeerDisconnect(reason);
  }
  void OnClose() override {
    ++m_closes;
    Base::OnClose();
  }
  void OnConnectFailure(long result) override {
    m_failures.push_back(result);
    m_ends.push_back(std::chrono::steady_clock::now());
    Base::OnConnectFailure(result);
  }
  void OnConnected(long result) override {
    ++m_connects;
    Base::OnConnected(result);
  }

  // Written by callbacks and read by the tests without a lock, which works because the channels
  // run on the test's own thread.
  std::vector<Delivered> m_messages;
  std::vector<long> m_disconnects, m_failures;
  std::vector<std::chrono::steady_clock::time_point> m_ends;
  int m_closes = 0, m_connects = 0;
};

typedef CRecording<CZOLMLibClientChannel> CPipeClient;
typedef CRecording<CShmZOLMLibClientChannel> CShmClient;
typedef CRecording<CZOLMLibServerChannel> CPipeServer;
typedef CRecording<CShmZOLMLibServerChannel> CShmServer;

// A header with any total and data length.
std::string Header(uint16_t type, uint16_t total, uint32_t argument, uint32_t datalength) {
  // The total and the data length are set independently, so a test can make them contradict each
  // other. In a consistent header the total is the data length plus 12, for example 15 for the
  // body "one".
  std::string h(12, '\0');
  ZOLMWriteHeader(&h[0], type, total, argument, datalength);
  return h;
}

// Hands the bytes to the channel in a direct call, so whatever it delivers or closes is visible as
// soon as Feed returns. Each call counts as one receive, which lets a test choose where a message
// is split.
void Feed(CZOLMIPCStreamBase& channel, CPipeFake* transport, const std::string& bytes) {
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  channel.OnReceive(block, transport);
}
void Feed(CZOLMShmIPCStreamBase& channel, CShmFake* transport, const std::string& bytes) {
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  channel.OnReceive(block, transport);
}

// The four channels over scripted transports; a client is made connected
// as its adapter would.
template <class Channel, class Fake>
struct ChannelKind {
  typedef Channel ChannelType;
  typedef Fake FakeType;
};
// Declared without a general body: a channel kind that lacks a specialization below fails at link
// time instead of running with a wrongly built channel.
template <class Kind>
std::unique_ptr<typename Kind::ChannelType> MakeChannel(typename Kind::FakeType* transport);
template <>
std::unique_ptr<CPipeServer> MakeChannel<ChannelKind<CPipeServer, CPipeFake>>(CPipeFake* t) {
  // A server gets its transport in the constructor and needs no further call, since it only comes
  // into being once a connection exists.
  return std::unique_ptr<CPipeServer>(new CPipeServer(t));
}
template <>
std::unique_ptr<CShmServer> MakeChannel<ChannelKind<CShmServer, CShmFake>>(CShmFake* t) {
  return std::unique_ptr<CShmServer>(new CShmServer(t));
}
template <>
std::unique_ptr<CPipeClient> MakeChannel<ChannelKind<CPipeClient, CPipeFake>>(CPipeFake* t) {
  std::unique_ptr<CPipeClient> c(new CPipeClient);
  EXPECT_EQ(0, c->SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(t)));
  // Called by hand because no connector is involved; without it the client would refuse to send
  // bodies. It also passes through CRecording, so m_connects is already 1 when a test starts.
  c->OnConnected(0);
  return c;
}
template <>
std::unique_ptr<CShmClient> MakeChannel<ChannelKind<CShmClient, CShmFake>>(CShmFake* t) {
  std::unique_ptr<CShmClient> c(new CShmClient);
  EXPECT_EQ(0, c->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(t)));
  c->OnConnected(0);
  return c;
}

// Runs the same framing tests over a client and a server on both carriers. The base class depends
// on Kind, which is why the test bodies reach its members through this->.
template <class Kind>
class ChannelFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_transport = new typename Kind::FakeType;
    // A second reference to the fake. The channel lets go of its transport when it closes, and the
    // tests still read m_disconnects and m_sent from the fake afterwards.
    m_keep = m_transport;
    m_channel = MakeChannel<Kind>(m_transport);
    // Building the channel must have opened the transport exactly once, whether that was done by
    // the server's constructor or by the client's connect steps.
    ASSERT_EQ(1, m_transport->m_opens);
  }
  // The leading :: is needed because this member hides the free Feed overloads of the same name.
  void Feed(const std::string& bytes) { ::Feed(*m_channel, m_transport, bytes); }

  typename Kind::FakeType* m_transport = nullptr;
  // Declared before m_channel, so it is destroyed after it and the fake outlives the channel's
  // destructor.
  CYMAutoPtr<typename Kind::FakeType> m_keep;
  std::unique_ptr<typename Kind::ChannelType> m_channel;
};

typedef ::testing::Types<ChannelKind<CPipeClient, CPipeFake>, ChannelKind<CShmClient, CShmFake>,
                         ChannelKind<CPipeServer, CPipeFake>, ChannelKind<CShmServer, CShmFake>>
    ChannelKinds;
TYPED_TEST_SUITE(ChannelFraming, ChannelKinds);

}  // namespace

TYPED_TEST(ChannelFraming, DeliversWholeMessagesInOrder) {
  // A body-less message, two with bodies and the start of a fourth in one
  // receive; the fourth completes with the next one.
  const std::string empty = Header(29, 12, 7, 0);
  const std::string third = Message(81, "third", 0x01020304);
  const std::string fourth = Message(82, std::string(300, 'z'), 9);
  // The fourth message is 12 + 300 = 312 bytes long. Its first 20 bytes are the whole header and 8
  // bytes of body, so the channel knows the length but has to wait for the other 292 bytes.
  this->Feed(empty + Message(80, "one", 5) + third + fourth.substr(0, 20));
  const std::vector<Delivered> first{{29, 7, false, ""}, {80, 5, true, "one"}, {81, 0x01020304, true, "third"}};
  EXPECT_EQ(first, this->m_channel->m_messages);
  // The unfinished message stays buffered in full, header included: 20 bytes, not just the 8 of
  // its body.
  EXPECT_EQ(20u, this->m_channel->GetPendingReceive());

  this->Feed(fourth.substr(20));
  ASSERT_EQ(4u, this->m_channel->m_messages.size());
  EXPECT_EQ((Delivered{82, 9, true, std::string(300, 'z')}), this->m_channel->m_messages.back());
  EXPECT_EQ(0u, this->m_channel->GetPendingReceive());
  EXPECT_TRUE(this->m_transport->m_disconnects.empty());
}

TYPED_TEST(ChannelFraming, MalformedHeaderClosesTheChannel) {
  // Each case is a header whose total and data length cannot both be true, or whose total is too
  // small to cover the header itself.
  struct Case {
    const char* what;
    uint16_t total;
    uint32_t datalength;
  };
  const Case cases[] = {
      {"data length does not match", 20, 7},
      {"total below the header", 11, 0},
      {"total 0", 0, 0},
      // 0xFFFFFFFC + 12 wraps to 8 in 32 bits.
      {"data length wraps onto the total", 8, 0xFFFFFFFCu},
      // Announces more bytes than ever come: closed without waiting.
      {"long total, wrong data length", 5000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A closed channel cannot be used again, so each case builds a new one. The fixture has
    // already been set up once by the framework; that first channel is simply replaced.
    this->SetUp();
    // The 8 filler bytes make 20 with the header. In the first case that is the full announced
    // total, so only the mismatch of 7 + 12 = 19 against 20 can be what closes the channel.
    this->Feed(Message(80, "ok") + Header(80, c.total, 0, c.datalength) + std::string(8, 'x'));
    EXPECT_EQ(1u, this->m_channel->m_messages.size());  // the good one only
    EXPECT_TRUE(this->m_channel->IsClosed());
    // Disconnected once, with reason 0. The bytes after the bad header must not lead to a second
    // disconnect or to another message.
    EXPECT_EQ(std::vector<long>{0}, this->m_transport->m_disconnects);
    EXPECT_EQ(0u, this->m_channel->GetPendingReceive());
    EXPECT_EQ(nullptr, this->m_channel->GetTransport());
  }
}

TYPED_TEST(ChannelFraming, BodyUpTo65523BytesIsSent) {
  // The total is a 16-bit field and counts the header, so the largest body is 65535 - 12 = 65523
  // bytes.
  const std::string largest(kZOLMMaxBodySize, 'b');
  ASSERT_EQ(0, this->m_channel->SendZOLMMessage(80, 0xAABBCCDD, largest.data(), largest.size()));
  ASSERT_EQ(65535u, this->m_transport->m_sent.size());
  ZOLMMessageHeader h;
  ASSERT_EQ(0, ZOLMReadHeader(this->m_transport->m_sent.data(), 12, h));
  EXPECT_EQ(80, h.type);
  EXPECT_EQ(65535, h.length);
  EXPECT_EQ(0xAABBCCDDu, h.argument);
  EXPECT_EQ(kZOLMMaxBodySize, h.datalength);
  EXPECT_EQ(largest, this->m_transport->m_sent.substr(12));

  const std::string tooLong(kZOLMMaxBodySize + 1, 'c');
  CYMMessageBlock block(tooLong.size(), tooLong.data(), 0, tooLong.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, this->m_channel->SendZOLMMessage(81, 0, tooLong.data(), tooLong.size()));
  EXPECT_EQ(CYM_ERROR_FAILURE, this->m_channel->SendZOLMMessage(81, 0, block));
  // Both refusals must come before anything reaches the transport. A header sent without its body
  // would put the peer out of step with the stream.
  EXPECT_EQ(65535u, this->m_transport->m_sent.size());  // nothing more went out

  // The block form frames the block's readable bytes and leaves it alone.
  block.AdvanceChainedReadPtr(tooLong.size() - 4);
  ASSERT_EQ(0, this->m_channel->SendZOLMMessage(82, 3, block));
  EXPECT_EQ(Message(82, "cccc", 3), this->m_transport->m_sent.substr(65535));
  // The four bytes are still readable after the send: the caller keeps the block and its read
  // position.
  EXPECT_EQ(4u, block.GetChainedLength());
}

// ------------------------------------------------------------ client send rules

TEST(ChannelSend, ClientRefusesBodiesUntilConnected) {
  CYMThreadManager::Instance()->Init();
  CYMAutoPtr<CPipeFake> transport(new CPipeFake);
  CPipeClient client;
  // The transport is set but OnConnected is not called, which leaves the client in the state
  // between having a transport and being connected.
  ASSERT_EQ(0, client.SetTransportHandle(transport));
  ASSERT_FALSE(client.IsConnected());
  CYMMessageBlock empty(0);
  EXPECT_EQ(CYM_ERROR_FAILURE, client.SendZOLMMessage(80, 0, "x", 1));
  // The block form is refused before the connection even when the block is empty; only the byte
  // form with null data and length 0 goes through.
  EXPECT_EQ(CYM_ERROR_FAILURE, client.SendZOLMMessage(80, 0, empty));
  // The body-less byte form goes to the session as it is.
  EXPECT_EQ(0, client.SendZOLMMessage(29, 4, nullptr, 0));
  EXPECT_EQ(Header(29, 12, 4, 0), transport->m_sent);

  // Without a transport the session refuses it.
  CShmClient shm;
  EXPECT_EQ(CYM_ERROR_FAILURE, shm.SendZOLMMessage(29, 4, nullptr, 0));
}

// ------------------------------------------------------------ loopback

namespace {

// An installation root and the network thread; the channels live on the
// test's thread.
class ChannelLoopback : public ::testing::Test {
 protected:
  // Both loopback fixtures run this in the same test program, so Init can be called again on the
  // same manager and still has to return 0.
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
  }
  // Time from end i - 1 to end i, so i must be at least 1 and less than the number of recorded
  // ends.
  static double SecondsBetween(const std::vector<std::chrono::steady_clock::time_point>& ends, size_t i) {
    return std::chrono::duration<double>(ends[i] - ends[i - 1]).count();
  }
  zolm_test::TempRoot m_root;
};

class PipeChannelLoopback : public ChannelLoopback, public qpipe::IYMIPCAcceptorConnectorSink {
 protected:
  // Listening stops first so that no new connection is reported to this sink while it is taken
  // apart. The predicate is never true, so the pump runs to its limit and lets events already
  // queued be handled before the fixture goes away.
  void TearDown() override {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_servers.clear();
    PumpUntil([] { return false; }, 20);
  }
  void Listen() {
    CYMIPCAddr addr;
    ASSERT_EQ(0, ZOLMCreateIPCAddr(1, 5, addr));  // job 5, service 1
    ASSERT_EQ(0, qpipe::CYMIPCManager::Instance()->CreateIPCServer(qpipe::CYM_IPC_TYPE_STREAM, m_acceptor.ParaOut()));
    // The fixture itself is the sink, so accepted connections arrive in OnIPCConnectIndication. A
    // failed ASSERT here only leaves Listen; the test would then fail in its next wait.
    ASSERT_EQ(0, m_acceptor->StartListen(this, addr));
  }
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    // Each accepted connection appends a channel and old ones stay in place, so m_servers[0] is
    // the first session and m_servers[1] the one after a reconnect.
    m_servers.emplace_back(new CPipeServer(transport));
  }

  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_acceptor;
  std::vector<std::unique_ptr<CPipeServer>> m_servers;
};

}  // namespace

TEST_F(PipeChannelLoopback, ClientRetriesEverySecondUntilTheServerListens) {
  CPipeClient client;
  // The client is 9, 2 and its peer 5, 1, the address Listen uses. Nothing listens yet, and Init
  // must still return 0: a missing peer is left to the retries.
  ASSERT_EQ(0, client.Init(9, 2, 5, 1));
  // Two failed attempts, a second apart at least.
  ASSERT_TRUE(PumpUntil([&] { return client.m_disconnects.size() >= 2; }, 10000));
  // Measures from the first end to the second. 0.9 instead of 1 leaves room for timer inaccuracy
  // while still catching a retry without a pause.
  EXPECT_GE(SecondsBetween(client.m_ends, 1), 0.9);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.IsReconnecting());

  Listen();
  // Waits for both sides, because the client's connect and the server's indication are separate
  // events and may come in either order.
  ASSERT_TRUE(PumpUntil([&] { return client.IsConnected() && m_servers.size() == 1; }, 10000));
  EXPECT_FALSE(client.IsReconnecting());
  CYMString name = client.GetLocalAddr().GetPath();
  EXPECT_EQ("9_2", std::string(name.substr(name.size() - 3)));

  // Both directions.
  ASSERT_EQ(0, client.SendZOLMMessage(80, 11, "hello", 5));
  ASSERT_TRUE(PumpUntil([&] { return m_servers[0]->m_messages.size() == 1; }));
  EXPECT_EQ((Delivered{80, 11, true, "hello"}), m_servers[0]->m_messages[0]);
  ASSERT_EQ(0, m_servers[0]->SendZOLMMessage(81, 12, nullptr, 0));
  ASSERT_TRUE(PumpUntil([&] { return client.m_messages.size() == 1; }));
  EXPECT_EQ((Delivered{81, 12, false, ""}), client.m_messages[0]);

  // A header that cannot be framed ends the session; the client comes back.
  const std::string bad = Header(80, 20, 0, 1000);
  // SendMsg puts the raw bytes on the wire, where SendZOLMMessage would build a matching header of
  // its own. Only 12 of the announced 20 bytes are sent, so the client has to reject the header
  // without waiting for the rest.
  ASSERT_EQ(0, m_servers[0]->SendMsg(bad.data(), bad.size()));
  // The second connect must come from the client's own retry: the test calls neither Init nor
  // Listen again.
  ASSERT_TRUE(PumpUntil([&] { return client.m_connects == 2 && m_servers.size() == 2; }, 10000));
  EXPECT_EQ(0, client.m_disconnects.back());
  EXPECT_TRUE(client.IsConnected());
  ASSERT_EQ(0, client.SendZOLMMessage(82, 0, "again", 5));
  ASSERT_TRUE(PumpUntil([&] { return m_servers[1]->m_messages.size() == 1; }));
}

namespace {

class ShmChannelLoopback : public ChannelLoopback, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    ChannelLoopback::SetUp();
    // Points the shared-memory files at this test's own directory. It has to happen before any
    // client or listener is created, as both must agree on the place.
    ASSERT_EQ(0, qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_dir.path()));
  }
  void TearDown() override {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_servers.clear();
    PumpUntil([] { return false; }, 20);
    // Comes after the acceptor and the channels are gone, so no segment is removed while this
    // fixture still uses it.
    zolm_test::RemoveShmSegments(qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  }
  void Listen() {
    ASSERT_EQ(0, qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(m_acceptor));
    ASSERT_EQ(0, m_acceptor->StartListen(this, qmemipc::CYMShmIPCAddr(5, 1)));
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    ASSERT_EQ(0, result);
    m_servers.emplace_back(new CShmServer(transport));
  }

  zolm_test::TempDir m_dir;
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_acceptor;
  std::vector<std::unique_ptr<CShmServer>> m_servers;
};

}  // namespace

TEST_F(ShmChannelLoopback, ClientRetriesEverySecondUntilTheServerListens) {
  CShmClient client;
  ASSERT_EQ(0, client.Init(9, 2, 5, 1));
  EXPECT_TRUE(client.IsReconnecting());  // from the start
  ASSERT_TRUE(PumpUntil([&] { return client.m_failures.size() >= 2; }, 10000));
  // On this carrier a failed attempt arrives as OnConnectFailure, not as a disconnect, but it is
  // stamped in the same m_ends list.
  EXPECT_GE(SecondsBetween(client.m_ends, 1), 0.9);

  Listen();
  ASSERT_TRUE(PumpUntil([&] { return client.IsConnected() && m_servers.size() == 1; }, 10000));
  EXPECT_FALSE(client.IsReconnecting());
  // The server must see the numbers the client passed to Init as its own address, not those of the
  // listener.
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(9, 2), m_servers[0]->GetPeerAddr());

  const std::string body(40000, 'q');
  ASSERT_EQ(0, client.SendZOLMMessage(80, 1, body.data(), body.size()));
  ASSERT_TRUE(PumpUntil([&] { return m_servers[0]->m_messages.size() == 1; }));
  EXPECT_EQ((Delivered{80, 1, true, body}), m_servers[0]->m_messages[0]);
  ASSERT_EQ(0, m_servers[0]->SendZOLMMessage(81, 2, "back", 4));
  ASSERT_TRUE(PumpUntil([&] { return client.m_messages.size() == 1; }));
  EXPECT_EQ((Delivered{81, 2, true, "back"}), client.m_messages[0]);

  // A malformed header: the client's session closes (OnClose) and it comes
  // back on its timer.
  const std::string bad = Header(80, 11, 0, 0);
  // The total of 11 is smaller than the 12-byte header. Sent raw for the same reason as in the
  // pipe test.
  ASSERT_EQ(0, m_servers[0]->SendMsg(bad.data(), bad.size()));
  ASSERT_TRUE(PumpUntil([&] { return client.m_connects == 2 && m_servers.size() == 2; }, 10000));
  // Exactly one close: the failed attempts before the server listened must not have been reported
  // as closes.
  EXPECT_EQ(1, client.m_closes);
}
