// Cluster peer channels: the dispatcher and senders of one channel, and two
// channels over loopback TCP with real PPP (authentication, ZOLMCP, the
// proof of the peer's ids, reconnects), the framing of the carrier and a
// peer that skips PPP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "peer_sink_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/cluster/ZOLMNeighbor.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/net/ZOLMPeerPrivateChannel.h"
#include "zolmservice/net/ZOLMSendBatch.h"
#include "zolmservice/net/ZOLMSessionManager.h"

using namespace zolm::zolmservice;
using zolm::utils::CZOLMAddress;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;
using zolm_test::PumpUntil;

namespace {

typedef std::vector<uint8_t> Bytes;

CZOLMNodeAddress Ids(uint32_t cluster, uint32_t datacenter, uint32_t node) {
  CZOLMNodeAddress a;
  a.SetClusterId(cluster);
  a.SetDataCenterId(datacenter);
  a.SetNodeId(node);
  return a;
}

// The cluster manager as far as a channel sees it: records what the
// channel reports and clears the connected flag on a loss, as the manager
// does.
class CFakeManager : public zolm_service_test::CRecordingPeerSink {
 public:
  CFakeManager(const CZOLMNodeAddress& self, const char* host) : CRecordingPeerSink(self), m_host(host) {}

  void OnPeerDisconnected(CZOLMTransport* channel) override {
    ++m_disconnected;
    auto* peer = static_cast<CZOLMPeerChannel*>(channel);
    if (peer->GetConnectedFlag()) peer->SetIsConnected(false);
  }
  void OnPeerSendPacketToPeer(const char* pdu, unsigned long length) override { m_toPeer.emplace_back(pdu, length); }
  void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport*) override {
    m_packets.emplace_back(pdu, length);
  }
  void OnPeerSysdbAdd(const char* data, unsigned long length) override { m_sysdb.emplace_back(data, length); }
  void OnPeerSysdbRemove(const char* data, unsigned long length) override { m_sysdb.emplace_back(data, length); }
  void OnPeerSysdbUpdate(const char* data, unsigned long length) override { m_sysdb.emplace_back(data, length); }
  CYMString GetHostName() override { return m_host; }
  int GetLocalNode(CZOLMNode& node) override {
    node = CZOLMNode();
    node.SetZOLMNodeAddr(m_self);
    node.SetIpAddr(CYMInetAddr("127.0.0.1:1"));
    return CYM_OK;
  }

  CYMString m_host;
  std::vector<std::string> m_packets, m_toPeer, m_sysdb;
};

// The carrier with the service's user accounts replaced by a table, and
// every PDU it sends recorded (and still sent).
class CTestChannel : public CZOLMPeerPrivateChannel {
 public:
  using CZOLMPeerPrivateChannel::CZOLMPeerPrivateChannel;
  int SendPacket(const char* data, unsigned long length) override {
    m_sent.emplace_back(data, length);
    return CZOLMPeerPrivateChannel::SendPacket(data, length);
  }
  int SendPacket(CYMMessageBlock& block) override {
    m_sent.push_back(block.FlattenChained());
    return CZOLMPeerPrivateChannel::SendPacket(block);
  }
  // Taken as a peer that authenticated on this connection.
  bool IsPeerAuthenticated() const override { return m_authenticatedForTest || CZOLMPeerPrivateChannel::IsPeerAuthenticated(); }
  bool m_authenticatedForTest = false;
  std::map<std::string, std::string> m_accounts{{"node", "secret"}};
  std::vector<std::string> m_sent;

 protected:
  int LookupSecret(const CYMString& user, CYMString& secret) override {
    auto it = m_accounts.find(user);
    if (it == m_accounts.end()) return CYM_ERROR_FAILURE;
    secret = it->second;
    return CYM_OK;
  }
};

std::string Hello(uint16_t type, const CZOLMNodeAddress& ids, size_t size = 168) {
  CZOLMAddress a;
  a.SetZOLMNodeAddr(ids);
  ZOLMHelloPdu pdu;
  ZOLMBuildHelloPdu(type, a, pdu);
  std::string s(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
  s.resize(size, '\0');
  return s;
}

std::string Pdu(uint16_t type, size_t size, char fill = '\0') {
  std::string s(size, fill);
  CYMPutBE16(&s[0], type);
  CYMPutBE16(&s[2], static_cast<uint16_t>(size));
  return s;
}

// A PDU with a u32 count at `countOffset`.
std::string Counted(uint16_t type, size_t size, size_t countOffset, uint32_t count) {
  std::string s = Pdu(type, size);
  CYMPutBE32(&s[countOffset], count);
  return s;
}

uint16_t TypeOf(const std::string& pdu) { return CYMGetBE16(pdu.data()); }

}  // namespace

// A carrier that records each write (and a disconnect as "disconnect").
class CRecordingTransport : public tlayer::IYMTransport {
 public:
  DWORD AddReference() override { return ++m_refs; }
  DWORD ReleaseReference() override { return --m_refs; }
  int OpenWithSink(tlayer::IYMTransportSink* sink) override {
    m_sink = sink;
    return CYM_OK;
  }
  tlayer::IYMTransportSink* GetSink() override { return m_sink; }
  int SendData(CYMMessageBlock& block, tlayer::CYMTransportParameter*) override {
    m_writes.push_back(block.FlattenChained());
    block.AdvanceChainedReadPtr(block.GetChainedLength());
    return CYM_OK;
  }
  int SetOption(unsigned long, void*) override { return CYM_ERROR_FAILURE; }
  int GetOption(unsigned long, void*) override { return CYM_ERROR_FAILURE; }
  int Disconnect(long) override {
    m_writes.push_back("disconnect");
    return CYM_OK;
  }
  int GetTransportHandle() const override { return -1; }

  DWORD m_refs = 1;  // the test's own
  tlayer::IYMTransportSink* m_sink = nullptr;
  std::vector<std::string> m_writes;
};

// A relay as the packet handler forwards: each packet read on one channel
// is sent on the next, and answered with `m_answer` on the channel it came from.
class CRelayManager : public CFakeManager {
 public:
  using CFakeManager::CFakeManager;
  void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* from) override {
    CFakeManager::OnPeerSendPacket(pdu, length, from);
    if (m_next) m_next->SendPacket(pdu, length);
    if (!m_answer.empty()) from->SendPacket(m_answer.data(), m_answer.size());
  }
  CZOLMTransport* m_next = nullptr;
  std::string m_answer;
};

// ------------------------------------------------------------ one channel

class PeerChannelUnit : public ::testing::Test {
 protected:
  void SetUp() override { CYMThreadManager::Instance()->Init(); }
  CYMAutoPtr<CTestChannel> Make(const char* auth) {
    return CYMAutoPtr<CTestChannel>(new CTestChannel(&m_manager, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3),
                                                     CYMInetAddr("127.0.0.1:7001"), Ids(1, 2, 4), "node", "secret",
                                                     auth));
  }
  // A channel without authentication whose peer proved itself by the hello.
  CYMAutoPtr<CTestChannel> MakeProved() {
    CYMAutoPtr<CTestChannel> channel = Make("");
    const std::string response = Hello(7, Ids(1, 2, 4));
    channel->ChannelHandlePdu(response.data(), response.size());
    EXPECT_TRUE(channel->IsPeerProved());
    return channel;
  }
  CFakeManager m_manager{Ids(1, 2, 3), "hostA"};
};

TEST_F(PeerChannelUnit, DispatcherDropsWhatItCannotReadAndHandsOnTheRest) {
  CYMAutoPtr<CTestChannel> channel = MakeProved();
  struct {
    std::string pdu;
    uint16_t result;
  } cases[] = {
      {Hello(6, Ids(1, 2, 4), 167), 0},         // a hello not 168 bytes long
      {Pdu(202, 8), 8},                         // reserved: accepted, ignored
      {Pdu(203, 30), 30},
      {Pdu(77, 20), 0},                         // configuration: not dispatched
      {Pdu(79, 8), 0},
      {Pdu(208, 40), 0},                        // source-routed: not on cluster channels
      {Pdu(5, 8), 0},
      {Pdu(207, 8), 0},
      {Counted(49, 199, 156, 1), 0},            // a node PDU shorter than its list
      {Counted(198, 231, 188, 1), 0},
      {Pdu(185, 95), 0},                        // shorter than its count
      {Pdu(42, 91), 0},                         // shorter than the packet header
      {Pdu(71, 24), 24},
      {Pdu(192, 20), 20},
      {Pdu(196, 28), 28},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, channel->ChannelHandlePdu(c.pdu.data(), c.pdu.size())) << TypeOf(c.pdu);
  }
  EXPECT_EQ((std::vector<int>{71, 192, 196}), m_manager.m_types);

  // A length field claiming more than was handed over.
  std::string claims = Pdu(42, 100);
  EXPECT_EQ(0, channel->ChannelHandlePdu(claims.data(), 96));
  const std::string packet = Pdu(42, 100, 'p');
  EXPECT_EQ(100, channel->ChannelHandlePdu(packet.data(), packet.size()));
  EXPECT_EQ(std::vector<std::string>{packet}, m_manager.m_packets);

  // A PPP PDU whose frame length reaches past it is not fed to PPP.
  std::string ppp = Pdu(204, 16);
  CYMPutBE32(&ppp[8], 5);
  EXPECT_EQ(16, channel->ChannelHandlePdu(ppp.data(), ppp.size()));
}

TEST_F(PeerChannelUnit, FloodedPdusReachTheManagerOnlyWithAListThatFits) {
  CYMAutoPtr<CTestChannel> channel = MakeProved();
  ZOLMPeerNodeNotifyPDU node;
  ZOLMBuildNodeNotifyPdu(50, CZOLMNode(), Ids(1, 2, 4), node);
  EXPECT_EQ(200, channel->ChannelHandlePdu(reinterpret_cast<const char*>(&node), sizeof(node)));
  CYMPutBE32(reinterpret_cast<uint8_t*>(&node) + 156, 2);
  EXPECT_EQ(0, channel->ChannelHandlePdu(reinterpret_cast<const char*>(&node), sizeof(node)));
  EXPECT_EQ(std::vector<int>{50}, m_manager.m_types);

  // System database: from a peer that has not authenticated on this
  // connection it is dropped and not passed on; then the payload is
  // delivered, and a copy with this node appended goes on unless this node
  // was in the list already.
  std::string sysdb = Pdu(75, 12 + 40 + 3);
  CYMPutBE32(&sysdb[8], 1);
  zolm::utils::ZOLMNodeLocation other;
  Ids(1, 2, 9).ToPdu(&other);
  memcpy(&sysdb[12], &other, 40);
  memcpy(&sysdb[52], "abc", 3);
  channel->ChannelHandlePdu(sysdb.data(), sysdb.size());
  EXPECT_TRUE(m_manager.m_sysdb.empty());
  EXPECT_TRUE(m_manager.m_forwarded.empty());
  channel->m_authenticatedForTest = true;
  EXPECT_EQ(55, channel->ChannelHandlePdu(sysdb.data(), sysdb.size()));
  ASSERT_EQ(1u, m_manager.m_forwarded.size());
  EXPECT_EQ(95u, m_manager.m_forwarded[0].size());
  EXPECT_EQ(2u, CYMGetBE32(m_manager.m_forwarded[0].data() + 8));
  EXPECT_EQ(3u, CYMGetBE32(m_manager.m_forwarded[0].data() + 52 + 8));  // this node: 1/2/3
  zolm::utils::ZOLMNodeLocation self;
  Ids(1, 2, 3).ToPdu(&self);
  memcpy(&sysdb[12], &self, 40);
  channel->ChannelHandlePdu(sysdb.data(), sysdb.size());
  EXPECT_EQ(1u, m_manager.m_forwarded.size());
  EXPECT_EQ((std::vector<std::string>{"abc", "abc"}), m_manager.m_sysdb);
}

// Before the peer proved itself on the connection, no PDU the channel
// dispatches reaches the node, whatever the channel's authentication; the
// proof of a channel is lost with its connection.
TEST_F(PeerChannelUnit, NothingButTheProofIsTakenBeforeThePeerProvedItself) {
  std::vector<std::string> pdus;
  for (uint16_t type : {42, 43}) pdus.push_back(Pdu(type, 100, 'x'));
  for (uint16_t type : {49, 50, 51}) pdus.push_back(Pdu(type, 200));  // empty visited lists
  for (uint16_t type : {71, 72}) pdus.push_back(Pdu(type, 24));
  for (uint16_t type : {74, 75, 76}) pdus.push_back(Counted(type, 12 + 40 + 3, 8, 1));
  for (uint16_t type : {185, 186, 187}) pdus.push_back(Pdu(type, 136));
  for (uint16_t type : {192, 193, 194}) pdus.push_back(Pdu(type, 20));
  for (uint16_t type : {195, 196, 197}) pdus.push_back(Pdu(type, 28));
  for (uint16_t type : {198, 199, 200}) pdus.push_back(Pdu(type, 232));
  for (uint16_t type : {201, 202, 203, 205, 206}) pdus.push_back(Pdu(type, 100));
  for (const char* auth : {"", "chap", "pap"}) {
    SCOPED_TRACE(std::string("auth ") + auth);
    CFakeManager manager(Ids(1, 2, 3), "hostA");
    CYMAutoPtr<CTestChannel> channel(new CTestChannel(&manager, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3),
                                                      CYMInetAddr("127.0.0.1:7001"), Ids(1, 2, 4), "node",
                                                      "secret", auth));
    // A stranger's hello proves nothing.
    const std::string stranger = Hello(7, Ids(1, 2, 99));
    channel->ChannelHandlePdu(stranger.data(), stranger.size());
    for (const std::string& pdu : pdus) EXPECT_EQ(0, channel->ChannelHandlePdu(pdu.data(), pdu.size())) << TypeOf(pdu);
    EXPECT_EQ(pdus.size(), channel->GetUnprovedDrops());
    EXPECT_TRUE(manager.m_types.empty());
    EXPECT_TRUE(manager.m_packets.empty());
    EXPECT_TRUE(manager.m_toPeer.empty());
    EXPECT_TRUE(manager.m_sysdb.empty());
    EXPECT_FALSE(channel->IsPeerProved());
  }
  // Proved by its hello, a channel takes a packet; on the next connection
  // it is a stranger again until it proves itself anew.
  CYMAutoPtr<CTestChannel> channel = MakeProved();
  const std::string packet = Pdu(42, 100, 'p');
  EXPECT_EQ(100, channel->ChannelHandlePdu(packet.data(), packet.size()));
  channel->PPPLinkOpen();
  EXPECT_FALSE(channel->IsPeerProved());
  EXPECT_EQ(0, channel->ChannelHandlePdu(packet.data(), packet.size()));
  EXPECT_EQ(std::vector<std::string>{packet}, m_manager.m_packets);
}

TEST_F(PeerChannelUnit, HelloProofWithAndWithoutANamedAuthentication) {
  // No authentication named: a response with the configured ids connects;
  // a hello is answered after the same check.
  CYMAutoPtr<CTestChannel> open = Make("");
  const std::string response = Hello(7, Ids(1, 2, 4));
  open->ChannelHandlePdu(response.data(), response.size());
  EXPECT_TRUE(open->GetIsConnected());
  EXPECT_TRUE(open->GetConnectedFlag());
  EXPECT_EQ(1, m_manager.m_connected);
  const std::string hello = Hello(6, Ids(1, 2, 4));
  open->ChannelHandlePdu(hello.data(), hello.size());
  ASSERT_FALSE(open->m_sent.empty());
  EXPECT_EQ(7, TypeOf(open->m_sent.back()));
  EXPECT_EQ(3u, CYMGetBE32(open->m_sent.back().data() + 16));  // our node id

  // Wrong ids: disconnected and reported, not connected.
  CYMAutoPtr<CTestChannel> wrong = Make("");
  const std::string stranger = Hello(8, Ids(1, 2, 99));
  wrong->ChannelHandlePdu(stranger.data(), stranger.size());
  EXPECT_FALSE(wrong->GetConnectedFlag());
  EXPECT_EQ(1, m_manager.m_disconnected);
  EXPECT_TRUE(wrong->IsTimerArmed());

  // PAP or CHAP named: neither a response nor an acknowledgement connects,
  // before the peer authenticated or after (only ZOLMCP with its id check
  // does), and a hello is not answered.
  for (const char* auth : {"chap", "PAP"}) {
    for (bool authenticated : {false, true}) {
      SCOPED_TRACE(std::string(auth) + (authenticated ? ", authenticated" : ""));
      CYMAutoPtr<CTestChannel> guarded = Make(auth);
      if (authenticated) {
        guarded->OnAuthPeerSuccess(0, 0, nullptr, 0);
        ASSERT_TRUE(guarded->IsPeerAuthenticated());
      }
      const size_t sentBefore = guarded->m_sent.size();
      for (uint16_t type : {6, 7, 8}) {
        const std::string pdu = Hello(type, Ids(1, 2, 4));
        EXPECT_EQ(168, guarded->ChannelHandlePdu(pdu.data(), pdu.size()));
      }
      EXPECT_FALSE(guarded->GetIsConnected());
      EXPECT_FALSE(guarded->GetConnectedFlag());
      EXPECT_EQ(sentBefore, guarded->m_sent.size());
    }
  }
  EXPECT_EQ(1, m_manager.m_connected);
}

TEST_F(PeerChannelUnit, SendersAndShowDump) {
  CYMAutoPtr<CTestChannel> channel = Make("chap");
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, channel->SendHello());
  CZOLMNode a, b;
  a.SetZOLMNodeAddr(Ids(1, 2, 3));
  b.SetZOLMNodeAddr(Ids(1, 2, 4));
  channel->SendAddNode(b);
  channel->SendRemoveLink(CZOLMLink(a, b, 60));
  CYMMessageBlock payload(3, "cfg", 0, 3);
  channel->SendUpdateConfig(payload);
  ASSERT_EQ(4u, channel->m_sent.size());
  EXPECT_EQ(6, TypeOf(channel->m_sent[0]));
  EXPECT_EQ(200u, channel->m_sent[1].size());
  EXPECT_EQ(3u, CYMGetBE32(channel->m_sent[1].data() + 160 + 8));  // our node as the entry
  EXPECT_EQ(136u, channel->m_sent[2].size());
  EXPECT_EQ(4u, CYMGetBE32(channel->m_sent[2].data() + 56));
  EXPECT_EQ(std::string("\x00\x4f\x00\x0b\x00\x00\x00\x00" "cfg", 11), channel->m_sent[3]);

  // Equal addresses: server role.
  CZOLMPeerPrivateChannel same(&m_manager, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3),
                               CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 4), "node", "pw", "chap");
  EXPECT_TRUE(same.IsClusterServer());
  EXPECT_TRUE(channel->IsClusterServer());  // peer 7001 above local 7000

  std::vector<std::string> lines;
  channel->CmdPrintf([&](const CYMString& line) { lines.push_back(line); });
  ASSERT_EQ(24u + 24u, lines.size());
  EXPECT_EQ("       State:Disconnect", lines[0]);
  EXPECT_EQ("       Role:Server", lines[1]);
  EXPECT_EQ("       peerpasswd:********", lines[22]);
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

TEST_F(PeerChannelUnit, PacketsReadTogetherLeaveTheNextChannelInOneWrite) {
  CRecordingTransport inWire, outWire;
  CRelayManager relay(Ids(1, 2, 3), "hostB");
  auto make = [&] {
    return CYMAutoPtr<CTestChannel>(new CTestChannel(&relay, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3),
                                                     CYMInetAddr("127.0.0.1:7001"), Ids(1, 2, 4), "node", "secret",
                                                     ""));
  };
  CYMAutoPtr<CTestChannel> in = make(), out = make();
  in->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(&inWire));
  out->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(&outWire));
  const std::string proof = Hello(7, Ids(1, 2, 4));
  in->ChannelHandlePdu(proof.data(), proof.size());
  relay.m_next = out.Get();
  relay.m_answer = Pdu(60, 8);
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += Pdu(42, 92 + 64, static_cast<char>('a' + i));
  CYMMessageBlock block(burst.size(), burst.data(), CYMMessageBlock::DONT_DELETE, burst.size());
  in->OnReceive(block, &inWire, nullptr);

  ASSERT_EQ(16u, relay.m_packets.size());
  EXPECT_EQ(16u, out->m_sent.size());  // asked for one by one
  EXPECT_EQ(std::vector<std::string>{burst}, outWire.m_writes);
  // The channel being read answers at once, once per packet.
  EXPECT_EQ(std::vector<std::string>(16, relay.m_answer), inWire.m_writes);

  // Outside a read a send leaves at once; inside, a close sends what was
  // kept before it disconnects, and a closed channel fails at once.
  const std::string one = Pdu(42, 100, 'z');
  EXPECT_EQ(CYM_OK, out->SendPacket(one.data(), one.size()));
  EXPECT_EQ(2u, outWire.m_writes.size());
  {
    CZOLMSendBatch batch(in.Get());
    EXPECT_EQ(CYM_OK, out->SendPacket(one.data(), one.size()));
    EXPECT_EQ(2u, outWire.m_writes.size());
    out->Close(0);
    EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, out->SendPacket(one.data(), one.size()));
  }
  EXPECT_EQ((std::vector<std::string>{burst, one, one, "disconnect"}), outWire.m_writes);
  in->Close(0);
}

TEST_F(PeerChannelUnit, SessionIdsAreGivenOnceAndReused) {
  CZOLMSessionManager sessions(nullptr);
  CYMAutoPtr<CTestChannel> a = Make(""), b = Make(""), c = Make("");
  ASSERT_EQ(CYM_OK, sessions.AddSession(a.Get()));
  ASSERT_EQ(CYM_OK, sessions.AddSession(b.Get()));
  EXPECT_EQ(1u, a->GetSessionId());
  EXPECT_EQ(2u, b->GetSessionId());
  EXPECT_EQ(b.Get(), sessions.GetSession(2));
  // Each id has its record: the manager, the channel and the id.
  CZOLMSession* record = sessions.GetSessionRecord(2);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(&sessions, record->GetManager());
  EXPECT_EQ(b.Get(), record->GetChannel());
  EXPECT_EQ(2u, record->GetId());
  EXPECT_EQ(1u, record->GetReference());
  EXPECT_EQ(CYM_OK, sessions.RemoveSession(a.Get()));
  EXPECT_EQ(nullptr, sessions.GetSessionRecord(1));
  EXPECT_EQ(nullptr, sessions.GetSession(1));
  ASSERT_EQ(CYM_OK, sessions.AddSession(c.Get()));
  EXPECT_EQ(1u, c->GetSessionId());
  // A channel whose id another channel now holds gives nothing back.
  EXPECT_EQ(CYM_OK, sessions.RemoveSession(a.Get()));
  EXPECT_EQ(c.Get(), sessions.GetSession(1));
  // Exhausted: the channel keeps the id it had.
  while (sessions.GetSize() < CZOLMSessionManager::kLastSessionId) ASSERT_EQ(CYM_OK, sessions.AddSession(a.Get()));
  const uint32_t last = a->GetSessionId();
  EXPECT_EQ(CYM_ERROR_FAILURE, sessions.AddSession(b.Get()));
  EXPECT_EQ(8000u, last);
  EXPECT_EQ(2u, b->GetSessionId());
}

// A manager that floods each packet on to another channel and answers it on
// the channel it came from; the third packet of a chunk may close the other
// channel and give it a new connection.
class CFloodingManager : public CFakeManager {
 public:
  using CFakeManager::CFakeManager;
  void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* from) override {
    CFakeManager::OnPeerSendPacket(pdu, length, from);
    m_writesDuringPass += m_otherCarrier->m_writes.size();
    m_other->SendPacket(pdu, length);
    CYMMessageBlock answer(length, pdu, CYMMessageBlock::DONT_DELETE, length);
    from->SendPacket(answer);
    if (m_reopenOnThird && m_packets.size() % 3 == 0) {
      auto* channel = static_cast<CZOLMPeerPrivateChannel*>(m_other);
      channel->Close(0);
      channel->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(m_reopenOnThird));
    }
  }
  CZOLMTransport* m_other = nullptr;
  CRecordingTransport* m_otherCarrier = nullptr;
  size_t m_writesDuringPass = 0;
  CRecordingTransport* m_reopenOnThird = nullptr;
};

// What the handling of one received chunk makes another channel send goes
// out in one write when the handling ends; a channel closed and given a new
// connection during the chunk writes what it kept on the old connection
// before it disconnects, never on the new one.
TEST_F(PeerChannelUnit, AChannelReconnectedDuringAChunkGetsNoneOfTheOldBytes) {
  CRecordingTransport carrierA, carrierB, carrierC;
  CFloodingManager manager{Ids(1, 2, 3), "hostA"};
  // Channels without authentication, the read one proved by its hello.
  CYMAutoPtr<CZOLMPeerPrivateChannel> a(new CZOLMPeerPrivateChannel(
      &manager, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3), CYMInetAddr("127.0.0.1:7001"), Ids(1, 2, 4), "node",
      "secret", ""));
  CYMAutoPtr<CZOLMPeerPrivateChannel> b(new CZOLMPeerPrivateChannel(
      &manager, CYMInetAddr("127.0.0.1:7000"), Ids(1, 2, 3), CYMInetAddr("127.0.0.1:7002"), Ids(1, 2, 5), "node",
      "secret", ""));
  a->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(&carrierA));
  b->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(&carrierB));
  const std::string proof = Hello(7, Ids(1, 2, 4));
  a->ChannelHandlePdu(proof.data(), proof.size());
  ASSERT_TRUE(a->IsPeerProved());
  manager.m_other = b.Get();
  manager.m_otherCarrier = &carrierB;

  const std::string p1 = Pdu(42, 100, 'a'), p2 = Pdu(42, 300, 'b'), p3 = Pdu(42, 120, 'c');
  const std::string chunk = p1 + p2 + p3;
  CYMMessageBlock data(chunk.size(), chunk.data(), CYMMessageBlock::DONT_DELETE, chunk.size());
  a->OnReceive(data, &carrierA);
  EXPECT_EQ(3u, manager.m_packets.size());
  EXPECT_EQ(0u, manager.m_writesDuringPass);
  EXPECT_EQ(std::vector<std::string>{chunk}, carrierB.m_writes);
  // The channel being read answers at once.
  EXPECT_EQ((std::vector<std::string>{p1, p2, p3}), carrierA.m_writes);

  EXPECT_EQ(CYM_OK, b->SendPacket(p1.data(), p1.size()));
  EXPECT_EQ((std::vector<std::string>{chunk, p1}), carrierB.m_writes);

  manager.m_reopenOnThird = &carrierC;
  CYMMessageBlock again(chunk.size(), chunk.data(), CYMMessageBlock::DONT_DELETE, chunk.size());
  a->OnReceive(again, &carrierA);
  EXPECT_EQ(6u, manager.m_packets.size());
  EXPECT_EQ((std::vector<std::string>{chunk, p1, chunk, "disconnect"}), carrierB.m_writes);
  EXPECT_TRUE(carrierC.m_writes.empty());
  EXPECT_EQ(6u, carrierA.m_writes.size());
  // The new connection carries what is sent from now on.
  EXPECT_EQ(CYM_OK, b->SendPacket(p2.data(), p2.size()));
  EXPECT_EQ(std::vector<std::string>{p2}, carrierC.m_writes);
  a->Close(0);
  b->Close(0);
  b.Reset();
  a.Reset();
  EXPECT_EQ(1u, carrierA.m_refs);
  EXPECT_EQ(1u, carrierB.m_refs);
  EXPECT_EQ(1u, carrierC.m_refs);
}

// ------------------------------------------------------------ two channels

// A server channel on a loopback listener (the part of the cluster manager
// that hands accepted connections over) and a client channel that
// connects to it.
class PeerChannelLink : public ::testing::Test, public tlayer::IYMAcceptorConnectorSink {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    m_port = zolm_test::PickLoopbackPort();
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP,
                                                                                    m_acceptor));
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", m_port)));
    m_serverAddr = CYMInetAddr("127.0.0.1", m_port);
    // The client's listen address is the greater one: it connects.
    m_clientAddr = CYMInetAddr("127.0.0.1", static_cast<uint16_t>(m_port + 1));
  }
  void TearDown() override {
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_client.Reset();
    m_server.Reset();
    PumpUntil([] { return false; }, 20);
  }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    ASSERT_EQ(CYM_OK, result);
    ++m_accepted;
    if (!m_server || m_server->IsShutdown() || m_server->GetIsConnected()) return;
    m_server->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport));
    m_stateOnAdoption.push_back(m_server->GetState());
    m_server->PPPLinkOpen();
  }
  void MakeServer(const char* auth, const CZOLMNodeAddress& expectedPeer = Ids(1, 2, 4)) {
    m_server = new CTestChannel(&m_serverManager, m_serverAddr, Ids(1, 2, 3), m_clientAddr, expectedPeer, "node",
                                "secret", auth);
  }
  void MakeClient(const char* auth, const char* password = "secret",
                  const CZOLMNodeAddress& expectedPeer = Ids(1, 2, 3)) {
    m_client = new CTestChannel(&m_clientManager, m_clientAddr, Ids(1, 2, 4), m_serverAddr, expectedPeer, "node",
                                password, auth);
  }

  unsigned short m_port = 0;
  CYMInetAddr m_serverAddr, m_clientAddr;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  CFakeManager m_serverManager{Ids(1, 2, 3), "hostA"};
  CFakeManager m_clientManager{Ids(1, 2, 4), "hostB"};
  CYMAutoPtr<CTestChannel> m_server, m_client;
  int m_accepted = 0;
  std::vector<uint32_t> m_stateOnAdoption;
};

TEST_F(PeerChannelLink, AuthenticationThenZolmcpConnectsBothEnds) {
  for (const char* auth : {"chap", "pap"}) {
    SCOPED_TRACE(auth);
    MakeServer(auth);
    MakeClient(auth);
    EXPECT_FALSE(m_client->IsClusterServer());
    EXPECT_TRUE(m_server->IsClusterServer());
    zolm_test::CaptureStdout();
    m_server->Start();
    m_client->Start();
    ASSERT_TRUE(PumpUntil([&] { return m_server->GetIsConnected() && m_client->GetIsConnected(); }, 10000));
    const std::string out = zolm_test::GetCapturedStdout();

    for (CTestChannel* c : {m_server.Get(), m_client.Get()}) {
      EXPECT_EQ(CZOLMPeerChannel::kStateConnected, c->GetState());
      EXPECT_TRUE(c->GetConnectedFlag());
      EXPECT_TRUE(c->IsPeerAuthenticated());
      ASSERT_NE(nullptr, c->GetNeighbor());
      EXPECT_EQ(c, c->GetNeighbor()->GetChannel());
    }
    EXPECT_EQ(4u, m_server->GetPeerNode().GetNodeId());
    EXPECT_EQ(3u, m_client->GetPeerNode().GetNodeId());
    EXPECT_EQ(4u, m_client->GetNeighbor()->GetLocalNode().GetNodeId());
    EXPECT_EQ(1, m_serverManager.m_connected);
    EXPECT_EQ(1, m_clientManager.m_connected);
    EXPECT_FALSE(m_client->IsTimerArmed());
    // The accepted connection was not counted as connected before the proof.
    EXPECT_EQ(std::vector<uint32_t>{0}, m_stateOnAdoption);
    EXPECT_NE(std::string::npos, out.find("OnConnected local:127.0.0.1:")) << out;

    m_client.Reset();
    m_server.Reset();
    m_stateOnAdoption.clear();
    m_serverManager.m_connected = m_clientManager.m_connected = 0;
  }
}

TEST_F(PeerChannelLink, WrongPeerIdsDisconnectAndTheClientReconnects) {
  MakeServer("chap", Ids(1, 2, 99));
  MakeClient("chap");
  zolm_test::CaptureStdout();
  m_server->Start();
  m_client->Start();
  ASSERT_TRUE(PumpUntil([&] { return m_accepted >= 3 && m_serverManager.m_disconnected >= 2; }, 30000));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_EQ(0, m_serverManager.m_connected);
  EXPECT_FALSE(m_server->GetConnectedFlag());
  EXPECT_GE(m_clientManager.m_disconnected, 1);
  EXPECT_NE(std::string::npos, out.find("CZOLMPeerChannel::DisconnectPeer\n"));
  EXPECT_NE(std::string::npos, out.find("CZOLMPeerPrivateChannel::OnPeerDisconnect"));
  // Every tick prints its line: the client's three connects alone are
  // three ticks.
  size_t ticks = 0;
  for (size_t at = out.find("OnTimer m_isshutdown=0"); at != std::string::npos;
       at = out.find("OnTimer m_isshutdown=0", at + 1)) {
    ++ticks;
  }
  EXPECT_GE(ticks, 3u) << out;
}

TEST_F(PeerChannelLink, AWrongSecretDisconnectsAndTheClientReconnects) {
  MakeServer("chap");
  MakeClient("chap", "not-the-secret");
  zolm_test::CaptureStdout();
  m_server->Start();
  m_client->Start();
  ASSERT_TRUE(PumpUntil([&] { return m_accepted >= 2 && m_serverManager.m_disconnected >= 2; }, 15000));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(0, m_serverManager.m_connected);
  EXPECT_EQ(0, m_clientManager.m_connected);
  EXPECT_FALSE(m_server->IsPeerAuthenticated());
  EXPECT_FALSE(m_server->GetIsConnected());
}

TEST_F(PeerChannelLink, ShutDownStopsTheReconnects) {
  MakeClient("chap");
  zolm_test::CaptureStdout();
  m_client->Start();
  m_client->ShutDown();
  EXPECT_TRUE(m_client->IsShutdown());
  ASSERT_TRUE(PumpUntil([&] { return !m_client->IsTimerArmed(); }, 5000));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("OnTimer m_isshutdown=1")) << out;
  EXPECT_EQ(0, m_accepted);
  m_client->StartConnect();
  EXPECT_TRUE(m_client->IsTimerArmed());
}

// ------------------------------------------------------------ raw peer

namespace {

// A plain socket on the listener: a peer that speaks no PPP.
class CRawPeer {
 public:
  explicit CRawPeer(unsigned short port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~CRawPeer() { close(m_fd); }
  bool Send(const std::string& bytes) { return send(m_fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size(); }
  // Everything received so far; false once the other end closed.
  bool Drain(std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        into.append(buf, n);
        continue;
      }
      return n < 0;
    }
  }
  bool m_ok = false;

 private:
  int m_fd = -1;
};

std::vector<uint16_t> Types(const std::string& stream) {
  std::vector<uint16_t> types;
  for (size_t at = 0; at + 8 <= stream.size();) {
    const uint16_t length = CYMGetBE16(stream.data() + at + 2);
    if (length < 8) break;
    types.push_back(CYMGetBE16(stream.data() + at));
    at += length;
  }
  return types;
}

}  // namespace

TEST_F(PeerChannelLink, APeerThatSkipsPPPAndSaysHelloIsNeverConnected) {
  MakeServer("chap");
  zolm_test::CaptureStdout();
  CRawPeer raw(m_port);
  ASSERT_TRUE(raw.m_ok);
  ASSERT_TRUE(PumpUntil([&] { return m_accepted == 1; }));
  EXPECT_EQ(std::vector<uint32_t>{0}, m_stateOnAdoption);
  ASSERT_TRUE(raw.Send(Hello(7, Ids(1, 2, 4)) + Hello(8, Ids(1, 2, 4)) + Hello(6, Ids(1, 2, 4))));
  PumpUntil([] { return false; }, 500);
  zolm_test::GetCapturedStdout();
  EXPECT_FALSE(m_server->GetIsConnected());
  EXPECT_FALSE(m_server->GetConnectedFlag());
  EXPECT_EQ(0, m_serverManager.m_connected);
  std::string received;
  raw.Drain(received);
  for (uint16_t type : Types(received)) EXPECT_EQ(204, type);  // PPP only, no hello response
  EXPECT_FALSE(Types(received).empty());
}

TEST_F(PeerChannelLink, WithoutANamedAuthenticationAdoptionConnects) {
  MakeServer("");
  CRawPeer raw(m_port);
  ASSERT_TRUE(PumpUntil([&] { return m_accepted == 1; }));
  EXPECT_EQ(std::vector<uint32_t>{4}, m_stateOnAdoption);
}

TEST_F(PeerChannelLink, FramingCutsTheStreamIntoWholePdus) {
  // No authentication named: the raw peer proves itself by its hello.
  MakeServer("");
  zolm_test::CaptureStdout();
  CRawPeer raw(m_port);
  ASSERT_TRUE(PumpUntil([&] { return m_accepted == 1; }));
  const std::string pa = Pdu(42, 92 + 10, 'a'), pb = Pdu(42, 92 + 2000, 'b'), pc = Pdu(43, 92 + 5, 'c');

  // Two PDUs in one send, after the proof.
  ASSERT_TRUE(raw.Send(Hello(7, Ids(1, 2, 4)) + pa + pb));
  ASSERT_TRUE(PumpUntil([&] { return m_serverManager.m_packets.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{pa, pb}), m_serverManager.m_packets);

  // One PDU in two sends; seven bytes are not handed over.
  ASSERT_TRUE(raw.Send(pc.substr(0, 7)));
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(m_serverManager.m_toPeer.empty());
  ASSERT_TRUE(raw.Send(pc.substr(7, 50)));
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(m_serverManager.m_toPeer.empty());
  ASSERT_TRUE(raw.Send(pc.substr(57)));
  ASSERT_TRUE(PumpUntil([&] { return m_serverManager.m_toPeer.size() == 1; }));
  EXPECT_EQ(pc, m_serverManager.m_toPeer[0]);

  // A length field below the header closes the connection: a loss.
  ASSERT_TRUE(raw.Send(std::string("\x00\x2a\x00\x04\x00\x00\x00\x00", 8)));
  ASSERT_TRUE(PumpUntil([&] { return m_serverManager.m_disconnected == 1; }));
  std::string rest;
  ASSERT_TRUE(PumpUntil([&] { return !raw.Drain(rest); }));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("CZOLMPeerPrivateChannel::OnPeerDisconnect")) << out;
  EXPECT_TRUE(m_server->IsTimerArmed());
  EXPECT_EQ(2u, m_serverManager.m_packets.size());
}

TEST_F(PeerChannelLink, UnansweredEchoesEndTheConnection) {
  MakeServer("chap");
  MakeClient("chap");
  zolm_test::CaptureStdout();
  m_server->Start();
  m_client->Start();
  ASSERT_TRUE(PumpUntil([&] { return m_server->GetIsConnected() && m_client->GetIsConnected(); }, 10000));
  // The server's PPP goes silent; the client's echoes go unanswered.
  m_server->GetPPP()->LowerLayerDown(0);
  m_client->GetPPP()->SetEchoFailures(2);
  m_client->GetPPP()->SetEchoIntervalMs(100);
  ASSERT_TRUE(PumpUntil([&] { return m_clientManager.m_disconnected >= 1 && m_serverManager.m_disconnected >= 1; }));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_FALSE(m_client->GetIsConnected());
  EXPECT_FALSE(m_client->GetConnectedFlag());
  EXPECT_EQ(nullptr, m_client->GetNeighbor());
  EXPECT_NE(std::string::npos, out.find("CZOLMPeerChannel::DisconnectPeer\n")) << out;
  EXPECT_TRUE(m_client->IsTimerArmed());
}
