// Acceptor and connector channels: the transport base between two channels
// in memory (PPP, ZOLMCP, the dispatcher's checks and the PDU byte maps),
// the transport manager of real node zones (the view, flooding, losses),
// and sessions, connectors and acceptors over loopback TCP and UDP with
// the service's user accounts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "peer_sink_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMPPPSession.h"
#include "zolmservice/net/ZOLMPeerSession.h"
#include "zolmservice/net/ZOLMSessionManager.h"
#include "zolmservice/net/ZOLMTransportBase.h"
#include "zolmservice/net/ZOLMTransportManager.h"

using namespace zolm::zolmservice;
using zolm::utils::CZOLMAddress;
using zolm::utils::CZOLMApp;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;
using zolm_test::PumpUntil;

namespace {

// Drives peer channels over queues in memory, over a channel that merely records, and over
// loopback sockets. In memory, PDUs are plain byte strings: a test opens both ends and Exchange
// carries the queued PDUs across until both queues are empty, so a whole handshake ends inside one
// call. The zone tests plug the same channels into two services and read what one zone passes on
// from the recording channel. The socket tests wait through PumpUntil, and their set-up, body and
// tear-down each return early when RerunInFreshProcess says so.
typedef std::string Bytes;

// Datacenter, cluster, node.
CZOLMNodeAddress Ids(uint32_t datacenter, uint32_t cluster, uint32_t node) {
  // The constructor takes the datacenter first, but a PDU stores cluster, datacenter, node. In a
  // node location the node id is therefore at offset 8, which is where the tests below read it.
  return CZOLMNodeAddress(datacenter, cluster, node);
}

// Makes a zero-filled PDU with the type at offset 0 and the length at offset 2, both big-endian:
// Pdu(204, 40) starts with 00 CC 00 28. The size must be at least 4 for the two writes and at most
// 65535, since the length field has 16 bits.
Bytes Pdu(uint16_t type, size_t size) {
  Bytes s(size, '\0');
  CYMPutBE16(&s[0], type);
  CYMPutBE16(&s[2], static_cast<uint16_t>(size));
  return s;
}

// Reads the first two bytes, so the PDU must have at least that many.
uint16_t TypeOf(const Bytes& pdu) { return CYMGetBE16(pdu.data()); }

[[maybe_unused]] std::vector<uint16_t> Types(const std::vector<Bytes>& pdus) {
  std::vector<uint16_t> out;
  for (const Bytes& p : pdus) out.push_back(TypeOf(p));
  return out;
}

size_t Count(const std::vector<Bytes>& pdus, uint16_t type) {
  size_t n = 0;
  // The comparison counts as 0 or 1, so the sum is the number of PDUs of that type.
  for (const Bytes& p : pdus) n += TypeOf(p) == type;
  return n;
}

Bytes Hello(uint16_t type, const CZOLMNodeAddress& ids, size_t size = 168) {
  CZOLMAddress a;
  a.SetZOLMNodeAddr(ids);
  ZOLMHelloPdu pdu;
  ZOLMBuildHelloPdu(type, a, pdu);
  Bytes s(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
  // Cuts or pads the built hello, then rewrites the length field to match. A hello of 167 or 169
  // bytes is thus consistent in itself, and a refusal comes from the wrong size, not from a length
  // that disagrees with the bytes.
  s.resize(size, '\0');
  CYMPutBE16(&s[2], static_cast<uint16_t>(size));
  return s;
}

// A link add PDU from node `from` to `to` (cost 7) whose visited list holds
// `visited`, in order.
Bytes LinkPdu(uint16_t type, const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
              const std::vector<CZOLMNodeAddress>& visited) {
  ZOLMLinkStatePDU pdu;
  // The builder places the first visited node itself. at(0) throws on an empty list, so a link PDU
  // made here has at least one visited node.
  ZOLMBuildLinkStatePdu(type, from, to, 7, visited.at(0), true, pdu);
  Bytes s(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
  // Each further node adds a location of 40 bytes: one visited node gives 136 bytes, two give 176.
  for (size_t i = 1; i < visited.size(); ++i) {
    zolm::utils::ZOLMNodeLocation location;
    visited[i].ToPdu(&location);
    s.append(reinterpret_cast<const char*>(&location), sizeof(location));
  }
  // The length and the visited count at offset 92 still describe one node at this point, so both
  // are written again after the appending. For two nodes they become 176 and 2.
  CYMPutBE16(&s[2], static_cast<uint16_t>(s.size()));
  CYMPutBE32(&s[92], static_cast<uint32_t>(visited.size()));
  return s;
}

// What a channel reports to, when no node zone is involved.
class CFakeSink : public zolm_service_test::CRecordingPeerSink {
 public:
  explicit CFakeSink(const CZOLMNodeAddress& self) : CRecordingPeerSink(self) {}
  void OnPeerDisconnected(CZOLMTransport*) override { ++m_disconnected; }
  void OnPeerSendPacketToPeer(const char*, unsigned long) override { m_types.push_back(43); }
  void OnPeerSendPacket(const char*, unsigned long, CZOLMTransport*) override { m_types.push_back(42); }
  void OnPeerSysdbAdd(const char*, unsigned long) override { m_types.push_back(74); }
  void OnPeerSysdbRemove(const char*, unsigned long) override { m_types.push_back(75); }
  void OnPeerSysdbUpdate(const char*, unsigned long) override { m_types.push_back(76); }
  CYMString GetHostName() override { return CYMString(); }
  // Resets the caller's node first, so no old field survives beside the address. A test decides
  // who a channel claims to be by the address it gives the sink; the false address case gives both
  // ends the same one.
  int GetLocalNode(CZOLMNode& node) override {
    node = CZOLMNode();
    node.SetZOLMNodeAddr(m_self);
    return CYM_OK;
  }
};

// A channel whose carrier is a queue: what it sends waits in `m_out` until
// the test hands it to the peer. The user accounts are a table.
class CMemChannel : public CZOLMTransportBase {
 public:
  CMemChannel(IZOLMTransportSink* sink, const CYMInetAddr& peer) : CZOLMTransportBase(sink) {
    // The transport manager finds channels by peer address, so channels added to the same manager
    // need different ports here.
    m_peerAddr = peer;
    m_localAddr = CYMInetAddr("127.0.0.1:1");
  }
  int SendPacket(const char* data, unsigned long length) override {
    // A closed channel records nothing, so neither queue grows after Close.
    if (m_closed) return CYM_ERROR_NOT_INITIALIZED;
    // m_out is emptied by Exchange, while m_sent keeps the full history for the checks until a
    // test clears it.
    m_out.emplace_back(data, length);
    m_sent.emplace_back(data, length);
    return CYM_OK;
  }
  int SendPacket(CYMMessageBlock& block) override {
    // Joins a chained block first, so both overloads record one PDU as one string.
    const Bytes flat = block.FlattenChained();
    return SendPacket(flat.data(), flat.size());
  }
  long Close(long) override {
    // Only sets the flag: PDUs already in m_out stay there, and Exchange still delivers them. The
    // last words of a channel that refuses its peer can so reach the other end.
    m_closed = true;
    return CYM_OK;
  }
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override {
    // Notes the protocol and then leaves the work to the base class. Without the base call the
    // request for the secret would go unanswered.
    m_protocols.push_back(protocol);
    CZOLMTransportBase::OnGetSecretRequest(id, protocol, user);
  }

  // The user accounts that LookupSecret answers from. Both ends have the same table, since each
  // channel fills its own copy.
  std::map<std::string, std::string> m_accounts{{"node", "secret"}, {"blank", ""}};
  std::deque<Bytes> m_out;
  std::vector<Bytes> m_sent;
  std::vector<unsigned int> m_protocols;
  bool m_closed = false;

 protected:
  int LookupSecret(const CYMString& user, CYMString& secret) override {
    auto it = m_accounts.find(user);
    // An unknown user is a failure and leaves `secret` untouched, which keeps it apart from an
    // account that was found.
    if (it == m_accounts.end()) return CYM_ERROR_FAILURE;
    secret = it->second;
    return CYM_OK;
  }
};

// Moves queued PDUs between two channels until both are quiet (bounded).
void Exchange(CMemChannel* a, CMemChannel* b) {
  // A round moves at most one PDU each way. The bound of 2000 rounds ends the loop even if two
  // channels keep answering each other; the test then fails on its own checks instead of hanging.
  for (int i = 0; i < 2000 && (!a->m_out.empty() || !b->m_out.empty()); ++i) {
    for (auto [from, to] : {std::make_pair(a, b), std::make_pair(b, a)}) {
      if (from->m_out.empty()) continue;
      // Copied before the pop, because front() is a reference that pop_front() ends.
      const Bytes pdu = from->m_out.front();
      from->m_out.pop_front();
      // A PDU for a closed channel is taken off the queue but not handed over, so the queue still
      // runs empty and the loop can end.
      if (!to->m_closed) to->ChannelHandlePdu(pdu.data(), pdu.size());
    }
  }
}

// A peer channel of a zone that records every PDU it is asked to send.
class CRecorder : public CZOLMTransport {
 public:
  // Has no sink, as it never reports anything; it only stands in the zone as a peer with the given
  // address.
  explicit CRecorder(const CZOLMNodeAddress& peer) : CZOLMTransport(nullptr, ZOLM_MODULE_CLUSTER_CHANNEL) {
    m_peerNode.SetZOLMNodeAddr(peer);
    // Marks the channel ready without a handshake, so the zone treats it as a peer it can send to.
    DataSyncReady();
  }
  int SendPacket(const char* data, unsigned long length) override {
    m_sent.emplace_back(data, length);
    return CYM_OK;
  }
  int SendPacket(CYMMessageBlock& block) override {
    m_sent.push_back(block.FlattenChained());
    return CYM_OK;
  }
  long Close(long) override { return CYM_OK; }
  void DisconnectPeer() override {}
  int Start() override { return CYM_OK; }
  // Nodes sent as objects are kept as text in m_named, while PDUs sent as bytes go to m_sent. A
  // test has to look in the list that fits the way the zone sends.
  int SendAddNode(const CZOLMNode& n) override { return Named("add node", n); }
  int SendUpdateNode(const CZOLMNode& n) override { return Named("update node", n); }
  int SendRemoveNode(const CZOLMNode& n) override { return Named("remove node", n); }
  // Links sent as objects leave no trace. A count of type 185 or 187 in m_sent therefore covers
  // only link PDUs handed over as bytes, such as those passed on by flooding.
  int SendAddLink(const CZOLMLink&) override { return CYM_OK; }
  int SendUpdateLink(const CZOLMLink&) override { return CYM_OK; }
  int SendRemoveLink(const CZOLMLink&) override { return CYM_OK; }

  std::vector<Bytes> m_sent;
  std::vector<std::string> m_named;

 private:
  int Named(const char* what, const CZOLMNode& n) {
    // Gives texts such as "add node 0.0.2". The test compares only the beginning, so it does not
    // depend on what ToString may put after the ids.
    m_named.push_back(std::string(what) + " " + n.GetZOLMNodeAddr().ToString().c_str());
    return CYM_OK;
  }
};

}  // namespace

// ------------------------------------------------------------ two channels in memory

class TransportBasePair : public ::testing::Test {
 protected:
  void SetUp() override { CYMThreadManager::Instance()->Init(); }
  // The client (node 1.1.2) authenticates to the server (node 1.1.1).
  void Open(ZOLMAuthType type, const char* user = "node", const char* password = "secret") {
    // Every call replaces both channels, so their queues, protocols and drop counters start empty.
    // The sinks stay, and a test that opens twice resets their counts itself.
    m_server = new CMemChannel(&m_serverSink, CYMInetAddr("127.0.0.1:2"));
    m_client = new CMemChannel(&m_clientSink, CYMInetAddr("127.0.0.1:1"));
    ASSERT_EQ(CYM_OK, m_server->PPPLinkOpenServer(type, "host", nullptr));
    ASSERT_EQ(CYM_OK, m_client->PPPLinkOpenClient(type, user, password, nullptr));
    Exchange(m_server.Get(), m_client.Get());
  }
  void OpenUp() {
    Open(ZOLM_AUTH_CHAP);
    // A fatal assertion in a helper leaves only the helper, so a failure inside Open does not stop
    // this function. These two checks catch a handshake that did not finish.
    ASSERT_TRUE(m_server->IsAuthenticated());
    ASSERT_TRUE(m_client->IsAuthenticated());
    // Clears the traces of the handshake, so later checks see only what the test itself causes. A
    // count of 1 connection after a hello then comes from that hello.
    m_serverSink.m_connected = 0;
    m_server->m_sent.clear();
  }
  // Hands one PDU of exactly its size to the server.
  unsigned long Feed(const Bytes& pdu) {
    // The copy ends exactly with the PDU, unlike a string with its closing zero. A read past the
    // end then leaves the allocation, where a memory checker can see it.
    std::vector<char> exact(pdu.begin(), pdu.end());
    // Gives the number of bytes taken: the full size for an accepted PDU, 0 for a dropped one.
    return m_server->ChannelHandlePdu(exact.data(), exact.size());
  }

  // The channels keep a plain pointer to their sink. Members are destroyed in reverse order, so
  // with the sinks declared first the channels go before them.
  CFakeSink m_serverSink{Ids(1, 1, 1)};
  CFakeSink m_clientSink{Ids(1, 1, 2)};
  CYMAutoPtr<CMemChannel> m_server, m_client;
};

TEST_F(TransportBasePair, ZolmcpComesUpWithTheRightProtocolAndStates) {
  // Expected secret protocol for each type. PAP is judged with 1; both CHAP and no configured type
  // end with 2, so the tables of the two ends must show one entry of that value.
  struct {
    ZOLMAuthType type;
    unsigned int protocol;
  } cases[] = {{ZOLM_AUTH_PAP, 1}, {ZOLM_AUTH_NONE, 2}, {ZOLM_AUTH_CHAP, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The sinks live through all three rounds. m_disconnected is not reset, so the zero checked at
    // the end of a round also covers the rounds before it, including the release of their
    // channels.
    m_serverSink.m_connected = m_clientSink.m_connected = 0;
    Open(c.type);
    // Each end judged the other once.
    EXPECT_EQ(std::vector<unsigned int>{c.protocol}, m_server->m_protocols);
    EXPECT_EQ(std::vector<unsigned int>{c.protocol}, m_client->m_protocols);
    for (CMemChannel* ch : {m_server.Get(), m_client.Get()}) {
      EXPECT_TRUE(ch->IsAuthenticated());
      EXPECT_TRUE(ch->GetIsConnected());
      EXPECT_TRUE(ch->IsChannelReadForSync());
      EXPECT_EQ(ZOLM_TRANSPORT_STATE_RUNNING, ch->GetTransportState());
    }
    EXPECT_TRUE(m_client->IsClient());
    EXPECT_FALSE(m_server->IsClient());
    // The ids cross over: the server learns the client's node 2 and the client the server's node
    // 1.
    EXPECT_EQ(2u, m_server->GetPeerNode().GetNodeId());
    EXPECT_EQ(1u, m_client->GetPeerNode().GetNodeId());
    EXPECT_EQ(1, m_serverSink.m_connected);
    EXPECT_EQ(1, m_clientSink.m_connected);
    EXPECT_EQ(0, m_serverSink.m_disconnected);
  }
  std::vector<std::string> lines;
  // Prints the server of the last round, the CHAP one, which the loop leaves open.
  m_server->CmdPrintf([&lines](const CYMString& line) { lines.push_back(line.c_str()); });
  // Fatal, because the checks below index the lines up to 11.
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ("       State:Connected", lines[0]);
  EXPECT_EQ("       state:running", lines[11]);
}

TEST_F(TransportBasePair, RefusedCredentialsAndFalseAddressesCloseTheChannel) {
  // Credentials the server must refuse. In the first row the account exists but the password
  // differs; in the last one LookupSecret finds no account at all.
  struct {
    const char* user;
    const char* password;
  } refused[] = {{"node", "wrong"}, {"blank", ""}, {"nobody", "secret"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.user);
    // Assigning over the sink resets its counts in place. Its address does not change, so a
    // channel of the round before still points at a valid object until Open replaces it.
    m_serverSink = CFakeSink(Ids(1, 1, 1));
    m_clientSink = CFakeSink(Ids(1, 1, 2));
    Open(ZOLM_AUTH_CHAP, c.user, c.password);
    EXPECT_FALSE(m_server->IsAuthenticated());
    EXPECT_TRUE(m_server->m_closed);
    EXPECT_TRUE(m_client->m_closed);
    EXPECT_EQ(0, m_serverSink.m_connected);
    // Each side reports the end exactly once, although both the refusal and the closing could lead
    // to a report.
    EXPECT_EQ(1, m_serverSink.m_disconnected);
    EXPECT_EQ(1, m_clientSink.m_disconnected);
    // The server has not moved on from the authentication state; running is reached only after
    // success.
    EXPECT_EQ(ZOLM_TRANSPORT_STATE_AUTH, m_server->GetTransportState());
  }
  // A client that presents this node's own address.
  m_serverSink = CFakeSink(Ids(1, 1, 1));
  // The credentials are the right ones here and both sinks name node 1.1.1, so the refusal can
  // only come from the address.
  m_clientSink = CFakeSink(Ids(1, 1, 1));
  Open(ZOLM_AUTH_CHAP);
  EXPECT_FALSE(m_server->IsAuthenticated());
  EXPECT_TRUE(m_server->m_closed);
  EXPECT_EQ(0, m_serverSink.m_connected);
  EXPECT_EQ(1, m_serverSink.m_disconnected);
}

TEST_F(TransportBasePair, OnlyPppPassesBeforeTheProofAndHellosAreCheckedAfter) {
  // This channel is never opened as a server, so no proof can have been given when the PDUs
  // arrive.
  m_server = new CMemChannel(&m_serverSink, CYMInetAddr("127.0.0.1:2"));
  const Bytes hello = Hello(6, Ids(1, 1, 2));
  // The four PDUs are well formed for their types; three of these types are accepted elsewhere in
  // these tests at the same sizes. They are dropped for coming too early and raise the drop
  // counter to 4.
  for (const Bytes& pdu : {hello, Pdu(71, 24), Pdu(29, 16), LinkPdu(185, Ids(1, 1, 2), Ids(1, 1, 1), {Ids(1, 1, 2)})}) {
    EXPECT_EQ(0u, Feed(pdu)) << TypeOf(pdu);
  }
  EXPECT_TRUE(m_server->m_sent.empty());
  EXPECT_EQ(0, m_serverSink.m_connected);
  EXPECT_TRUE(m_serverSink.m_types.empty());
  EXPECT_EQ(4u, m_server->GetDroppedPdus());

  // Puts a new, authenticated server in place of the first one, so its counters and sent list
  // start again.
  OpenUp();
  // One byte less and one byte more than 168: the size has to match exactly, not just reach a
  // minimum.
  EXPECT_EQ(0u, Feed(Hello(6, Ids(1, 1, 2), 167)));
  EXPECT_EQ(0u, Feed(Hello(6, Ids(1, 1, 2), 169)));
  EXPECT_EQ(0u, Feed(Hello(6, Ids(1, 1, 9))));  // not the authenticated peer
  EXPECT_TRUE(m_server->m_sent.empty());
  EXPECT_EQ(168u, Feed(hello));
  ASSERT_EQ(1u, m_server->m_sent.size());
  // A hello of type 6 is answered with one of type 7 of the same size.
  EXPECT_EQ(7, TypeOf(m_server->m_sent[0]));
  EXPECT_EQ(168u, m_server->m_sent[0].size());
  EXPECT_EQ(1, m_serverSink.m_connected);
  EXPECT_EQ(168u, Feed(Hello(8, Ids(1, 1, 2))));
  // Type 8 is taken without an answer, so the list still holds only the reply to type 6.
  EXPECT_EQ(1u, m_server->m_sent.size());
  // Type 207 is refused although its header is complete and its length is right.
  EXPECT_EQ(0u, Feed(Pdu(207, 8)));
}

TEST_F(TransportBasePair, ShortInconsistentAndOversizePdusAreDroppedAndCounted) {
  OpenUp();
  // Claims two visited nodes but carries one: 136 bytes are there where 176 would be needed.
  Bytes longCount = LinkPdu(185, Ids(1, 1, 2), Ids(1, 1, 1), {Ids(1, 1, 2)});
  CYMPutBE32(&longCount[92], 2);
  Bytes badFrame = Pdu(204, 20);
  // After the 12 bytes before the frame, 8 of the 20 are left, one fewer than the 9 claimed.
  CYMPutBE32(&badFrame[8], 9);
  Bytes hugeCount = Pdu(198, 232);
  // In 32-bit arithmetic 192 + 40 * 0xFFFFFFFF wraps round to 152, which would seem to fit into
  // 232 bytes. The PDU must be dropped all the same, so a size check has to hold for the largest
  // count.
  CYMPutBE32(&hugeCount[188], 0xFFFFFFFF);
  Bytes mismatch = Pdu(71, 24);
  // 24 bytes arrive while the length field says 30.
  CYMPutBE16(&mismatch[2], 30);
  // Several sizes are one byte below what is accepted further down: 71 needs 24 bytes, 192 needs
  // 20, 195 needs 28 and 42 needs 92. The others probe the same edge for their own types.
  const std::vector<Bytes> dropped = {
      Bytes("\x00\x47\x00\x08", 4),  // shorter than the header
      mismatch,                      // length field and bytes disagree
      Pdu(71, 23),   Pdu(192, 19), Pdu(195, 27), Pdu(42, 91), Pdu(43, 91), Pdu(205, 91),
      Pdu(49, 159),  Pdu(185, 95), Pdu(198, 191), Pdu(74, 11),  // the count does not fit
      longCount,     hugeCount,    Pdu(204, 11), badFrame,
  };
  for (const Bytes& pdu : dropped) {
    // Read anew for each PDU, so each has to raise the counter by exactly one; a PDU counted twice
    // fails as well.
    const uint64_t before = m_server->GetDroppedPdus();
    EXPECT_EQ(0u, Feed(pdu)) << TypeOf(pdu) << "/" << pdu.size();
    EXPECT_EQ(before + 1, m_server->GetDroppedPdus()) << TypeOf(pdu) << "/" << pdu.size();
  }
  EXPECT_TRUE(m_serverSink.m_types.empty());
  EXPECT_TRUE(m_server->m_sent.empty());
  // The same types at their sizes pass.
  for (const Bytes& pdu : {Pdu(71, 24), Pdu(192, 20), Pdu(195, 28), Pdu(42, 92), Pdu(202, 8)}) {
    EXPECT_EQ(pdu.size(), Feed(pdu)) << TypeOf(pdu);
  }
  // Five PDUs were accepted but four reached the sink: type 202 passes the checks without a
  // callback that records it.
  EXPECT_EQ((std::vector<int>{71, 192, 195, 42}), m_serverSink.m_types);
}

TEST_F(TransportBasePair, BuildersWriteTheirByteMaps) {
  OpenUp();
  CZOLMNode from, to;
  from.SetZOLMNodeAddr(Ids(1, 2, 3));
  to.SetZOLMNodeAddr(Ids(4, 5, 6));
  // A link from 1.2.3 to 4.5.6 with cost 9; ids that all differ show a swapped field at once.
  m_server->SendUpdateLink(CZOLMLink(from, to, 9));
  // An empty block leaves only the header, which is why the second PDU must equal Pdu(77, 8).
  CYMMessageBlock empty(0);
  m_server->SendAddConfig(empty);
  unsigned char frame[20] = {0xFF, 0x03};
  // The frame is put behind 12 bytes of header and frame length, so 20 bytes become a PDU of 32.
  m_server->OnPPPOutput(frame, sizeof(frame));
  ASSERT_EQ(3u, m_server->m_sent.size());
  const Bytes& link = m_server->m_sent[0];
  ASSERT_EQ(136u, link.size());
  // Entries 0 to 2 are the first node and 4 to 6 the second; entry 3 is a gap that is never
  // compared. The nodes start at offsets 8 and 48, one location of 40 bytes apart.
  const uint32_t expected[] = {2, 1, 3, 0, 5, 4, 6};  // cluster, datacenter, node
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i], CYMGetBE32(link.data() + 8 + 4 * i));
    EXPECT_EQ(expected[4 + i], CYMGetBE32(link.data() + 48 + 4 * i));
  }
  EXPECT_EQ(9u, CYMGetBE32(link.data() + 88));
  EXPECT_EQ(1u, CYMGetBE32(link.data() + 92));
  // The visited list starts at offset 96, and its node id 1 is that of the server, which puts
  // itself on the list when it builds the PDU.
  EXPECT_EQ(1u, CYMGetBE32(link.data() + 96 + 8));  // this node's location
  EXPECT_EQ(Pdu(77, 8), m_server->m_sent[1]);
  const Bytes& ppp = m_server->m_sent[2];
  ASSERT_EQ(32u, ppp.size());
  EXPECT_EQ(204, TypeOf(ppp));
  EXPECT_EQ(20u, CYMGetBE32(ppp.data() + 8));
  EXPECT_EQ(0, memcmp(ppp.data() + 12, frame, sizeof(frame)));

  const int64_t before = m_server->GetLastReceiveMs();
  // Waits until the clock leaves the millisecond of the last receive. Without it the next PDU
  // could get the same time, and the check for a greater one would fail by chance.
  while (CYMTimeValue::GetTimeOfDay().GetTotalInMsec() == before) {
  }
  EXPECT_EQ(16u, Feed(Pdu(29, 16)));
  EXPECT_GT(m_server->GetLastReceiveMs(), before);
}

TEST_F(TransportBasePair, SystemDatabasePdusAreDeliveredAndPassedOnWithThisNode) {
  OpenUp();
  // 12 bytes with a visited count of 0, followed by 5 bytes of payload.
  Bytes sysdb = Pdu(74, 12 + 5);
  memcpy(&sysdb[12], "abcde", 5);
  EXPECT_EQ(17u, Feed(sysdb));
  ASSERT_EQ(1u, m_serverSink.m_forwarded.size());
  const Bytes& copy = m_serverSink.m_forwarded[0];
  // 17 bytes grow by one location of 40 bytes. It goes in at offset 12, in front of the payload,
  // which moves to offset 52, and the count rises from 0 to 1.
  ASSERT_EQ(57u, copy.size());
  EXPECT_EQ(57u, CYMGetBE16(copy.data() + 2));
  EXPECT_EQ(1u, CYMGetBE32(copy.data() + 8));
  zolm::utils::ZOLMNodeLocation self;
  Ids(1, 1, 1).ToPdu(&self);
  // The location added is the sink's own address, compared byte for byte.
  EXPECT_EQ(0, memcmp(copy.data() + 12, &self, sizeof(self)));
  EXPECT_EQ("abcde", copy.substr(52));
  // Visited already: delivered, not passed on. A list past the end: dropped.
  EXPECT_EQ(57u, Feed(copy));
  EXPECT_EQ(1u, m_serverSink.m_forwarded.size());
  Bytes tooLong = Pdu(75, 50);
  // Two locations would need 12 + 80 = 92 bytes, but the PDU has 50.
  CYMPutBE32(&tooLong[8], 2);
  EXPECT_EQ(0u, Feed(tooLong));
  // Two deliveries of type 74, the first PDU and its returned copy; the type 75 with the overlong
  // list never gets here.
  EXPECT_EQ((std::vector<int>{74, 74}), m_serverSink.m_types);
}

TEST(TransportStateNames, NamesAndValues) {
  // The index is the state's value. Both 0 and 6, which lies past the last state, read as
  // "unknown".
  const char* names[] = {"unknown", "dead", "init", "establish", "auth", "running", "unknown"};
  for (uint32_t v = 0; v <= 6; ++v) EXPECT_EQ(names[v], ZOLMTransportStateTypeToString(v)) << v;
  EXPECT_EQ(5u, StringToZOLMTransportStateType("running"));
  // Names are matched with their case, and a text that does not match gives 0 here and
  // ZOLM_AUTH_NONE for the authentication type below.
  EXPECT_EQ(0u, StringToZOLMTransportStateType("Running"));
  EXPECT_EQ(ZOLM_AUTH_CHAP, StringToAuthType("chap"));
  EXPECT_EQ(ZOLM_AUTH_NONE, StringToAuthType("CHAP"));
  EXPECT_EQ(ZOLM_AUTH_PAP, StringToAuthType("pap"));
  EXPECT_EQ("unknown", ZOLMTransportTypeToString(static_cast<ZOLMTransportType>(3)));
  EXPECT_EQ(ZOLM_TRANSPORT_UDP, StringToZOLMTransportType("udp"));
}

// ------------------------------------------------------------ the transport manager

// Node zones 0.0.1 (A) and 0.0.2 (B) of two services; B has connected to A
// through a pair of channels in memory, and B holds a further ready channel
// E (in its table and its zone) that shows what B sends on.
class TransportManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    // The connection manager has to be up before the services are initialized, as their zones work
    // with connections.
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    for (auto* service : {&m_a, &m_b}) {
      // Gives node 1 to the first service and node 2 to the second; the tests address both by
      // these ids.
      const uint32_t id = service == &m_a ? 1 : 2;
      *service = new CZOLMServiceImp(nullptr, nullptr, id);
      ASSERT_EQ(CYM_OK, (*service)->Init());
    }
    // Plain pointers into the services, valid only until TearDown releases them.
    m_tmA = m_a->GetNodeZone()->GetTransportManager();
    m_tmB = m_b->GetNodeZone()->GetTransportManager();
    ASSERT_NE(nullptr, m_tmA);
    CZOLMApp app;
    app.SetZOLMNodeAddr(Ids(0, 0, 1));
    app.SetJno(40);
    // Added before the connection is made, so it belongs to the view the first node sends. The
    // first test counts on exactly one application PDU.
    m_a->GetGlobalAppManager().AddApp(app, false);
    m_b->GetNodeZone()->AddPeerChannel(m_e.Get());
    // AddTransport takes an auto pointer, so the channel that m_e already holds is wrapped in a
    // second one for the call.
    CYMAutoPtr<CZOLMTransport> e(m_e.Get());
    // Set before AddTransport, because the manager finds its channels by this address.
    m_e->SetPeerAddress(CYMInetAddr("127.0.0.1:5"));
    ASSERT_EQ(CYM_OK, m_tmB->AddTransport(e));
    // Comes last so that E is already in place when the two nodes meet; otherwise it would miss
    // the announced links.
    Connect();
  }
  void TearDown() override {
    // The zone was given E as a plain pointer, so it is taken out while both still exist. The
    // guards cover a SetUp that stopped before the services were there.
    if (m_b && m_b->GetNodeZone()) m_b->GetNodeZone()->RemovePeerChannel(m_e.Get());
    // The channels report to the transport managers, so the fixture lets go of them before it
    // releases the services that own those managers.
    m_chA = nullptr;
    m_chB = nullptr;
    m_a = nullptr;
    m_b = nullptr;
  }
  void Connect() {
    // Each channel names the other's port as its peer address, and the tests later look them up by
    // it.
    CYMAutoPtr<CZOLMTransport> a(new CMemChannel(m_tmA, CYMInetAddr("127.0.0.1:2")));
    CYMAutoPtr<CZOLMTransport> b(new CMemChannel(m_tmB, CYMInetAddr("127.0.0.1:1")));
    ASSERT_EQ(CYM_OK, m_tmA->AddTransport(a));
    ASSERT_EQ(CYM_OK, m_tmB->AddTransport(b));
    // The locals end with this function; the members keep both channels alive even after a manager
    // has dropped them.
    m_chA = static_cast<CMemChannel*>(a.Get());
    m_chB = static_cast<CMemChannel*>(b.Get());
    m_chA->PPPLinkOpenServer(ZOLM_AUTH_CHAP, "a", nullptr);
    m_chB->PPPLinkOpenClient(ZOLM_AUTH_CHAP, "node", "secret", nullptr);
    Exchange(m_chA.Get(), m_chB.Get());
    // Covers the two open calls above as well, whose results are not checked: if either failed,
    // the channels would not be authenticated.
    ASSERT_TRUE(m_chA->IsAuthenticated() && m_chB->IsAuthenticated());
  }
  // Node 0.0.`id` with its other fields at their defaults.
  static CZOLMNode NodeAt(uint32_t id) {
    CZOLMNode node;
    node.SetZOLMNodeAddr(Ids(0, 0, id));
    return node;
  }
  // Node `id` as the peer (node 1) announces it to B over its channel.
  CZOLMNode AnnounceNode(uint32_t id) {
    const CZOLMNode node = NodeAt(id);
    ZOLMPeerNodeNotifyPDU pdu;
    // Node 1 is entered as the sender of the notice, so it reads as news from the neighbour.
    ZOLMBuildNodeNotifyPdu(49, node, Ids(0, 0, 1), pdu);
    // Fed straight into the second node's channel, without the first node taking part. Node 1
    // itself therefore knows nothing of these nodes.
    m_chB->ChannelHandlePdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
    return node;
  }
  size_t LocalLinks(CZOLMService* service) {
    size_t n = 0;
    // Counts links by direction, so one connection between two nodes counts as 2.
    service->GetLinkLocalManager()->DumpLink([&n](const ZOLMLinkKeyItem&, const CZOLMLink&) { ++n; });
    return n;
  }

  CYMAutoPtr<CZOLMService> m_a, m_b;
  CZOLMTransportManager* m_tmA = nullptr;
  CZOLMTransportManager* m_tmB = nullptr;
  CYMAutoPtr<CMemChannel> m_chA, m_chB;
  CYMAutoPtr<CRecorder> m_e{new CRecorder(Ids(0, 0, 5))};
};

TEST_F(TransportManagerTest, AConnectedPeerGetsTheViewOnceAndTheLocalLinksAreAnnounced) {
  // A sent B its nodes, links and applications, then both have the two
  // local links; B's other channel E heard of both.
  EXPECT_GE(Count(m_chA->m_sent, 49), 1u);
  // The single application that SetUp added.
  EXPECT_EQ(1u, Count(m_chA->m_sent, 198));
  EXPECT_EQ(2u, LocalLinks(m_a.Get()));
  EXPECT_EQ(2u, LocalLinks(m_b.Get()));
  EXPECT_EQ(2u, Count(m_e->m_sent, 185));
  for (const Bytes& pdu : m_e->m_sent) {
    if (TypeOf(pdu) == 185) {
      // Offset 88 holds the cost; a link between directly connected peers is announced with 50.
      EXPECT_EQ(50u, CYMGetBE32(pdu.data() + 88));
    }
  }
  EXPECT_EQ(m_chA.Get(), m_a->GetNodeZone()->FindPeerChannel(0, 0, 2));
  EXPECT_TRUE(m_chA->IsChannelReadForSync());

  // Connected again (a hello): no second view.
  const size_t sent = m_chA->m_sent.size();
  // Calls the manager as a further hello would. The number of sent PDUs must not change, whatever
  // their type.
  m_tmA->OnPeerConnected(m_chA.Get());
  EXPECT_EQ(sent, m_chA->m_sent.size());
  CYMAutoPtr<CZOLMTransport> again(m_chA.Get());
  // The channel is still in the table, so adding it again is refused and the first entry stays.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_tmA->AddTransport(again));
}

TEST_F(TransportManagerTest, FloodedLinksAreAppliedPassedOnOnceAndNeverBack) {
  // Removes what the connection itself caused, so that the lists show only the flooding.
  m_e->m_sent.clear();
  m_chB->m_sent.clear();
  // A link between nodes B does not hold is neither kept nor passed on.
  const Bytes link = LinkPdu(185, Ids(0, 0, 3), Ids(0, 0, 4), {Ids(0, 0, 3)});
  // 136 means that the PDU was well formed and taken. It still has no effect, so the return value
  // does not say whether a link was kept.
  EXPECT_EQ(136u, m_chB->ChannelHandlePdu(link.data(), link.size()));
  size_t links = 0;
  m_b->GetLinkManager()->DumpLink([&links](const ZOLMLinkKeyItem&, const CZOLMLink& l) {
    // Adds 1 for each link that starts at node 3.
    links += l.m_first.GetNodeId() == 3;
  });
  EXPECT_EQ(0u, links);
  EXPECT_TRUE(m_e->m_sent.empty());
  // With one end known it is kept until the check timer found the other end
  // unknown for as many checks as a silent node takes to expire (its node
  // may follow it a little later).
  CZOLMNode three;
  three.SetZOLMNodeAddr(Ids(0, 0, 3));
  // Only node 3 becomes known; node 9, the other end of the next link, stays unknown.
  m_b->GetNodeDB()->AddNode(three, false);
  const Bytes half = LinkPdu(185, Ids(0, 0, 3), Ids(0, 0, 9), {Ids(0, 0, 3)});
  m_chB->ChannelHandlePdu(half.data(), half.size());
  uint32_t cost = 0;
  CZOLMNode nine;
  nine.SetZOLMNodeAddr(Ids(0, 0, 9));
  // The link is found at once, although one of its ends is not a known node.
  EXPECT_EQ(CYM_OK, m_b->GetLinkManager()->FindLinkCost(three, nine, cost));
  // With a limit of n failed checks, the loop below runs the timer n + 1 times and the link must
  // survive; the next run, number n + 2, must remove it.
  const long long checks = m_b->GetNodeDB()->GetNodeFails() + 2;
  for (long long check = 1; check < checks; ++check) {
    // Refreshes node 3 before each check. Otherwise it would itself expire as a silent node, and
    // the link could vanish for that reason instead of for its unknown end.
    m_b->GetNodeDB()->UpdateNodeTimer(Ids(0, 0, 3));
    m_b->GetNodeDB()->OnTimer(nullptr);
  }
  EXPECT_EQ(CYM_OK, m_b->GetLinkManager()->FindLinkCost(three, nine, cost));
  m_b->GetNodeDB()->UpdateNodeTimer(Ids(0, 0, 3));
  m_b->GetNodeDB()->OnTimer(nullptr);
  EXPECT_NE(CYM_OK, m_b->GetLinkManager()->FindLinkCost(three, nine, cost));
  for (uint32_t id : {3u, 4u}) {
    CZOLMNode node;
    node.SetZOLMNodeAddr(Ids(0, 0, id));
    // Node 3 is known already and node 4 is new; now both ends of the first link exist and the
    // same bytes can be sent again.
    m_b->GetNodeDB()->AddNode(node, false);
  }
  // Adding nodes may have caused traffic of its own, and the check below expects exactly one PDU.
  m_e->m_sent.clear();
  EXPECT_EQ(136u, m_chB->ChannelHandlePdu(link.data(), link.size()));
  bool stored = false;
  m_b->GetLinkManager()->DumpLink([&stored](const ZOLMLinkKeyItem&, const CZOLMLink& l) {
    // The cost 7 is the one LinkPdu writes, which shows that this link came from the PDU.
    stored |= l.m_first.GetNodeId() == 3 && l.m_second.GetNodeId() == 4 && l.m_cost == 7;
  });
  EXPECT_TRUE(stored);
  ASSERT_EQ(1u, m_e->m_sent.size());
  const Bytes& copy = m_e->m_sent[0];
  // 136 bytes plus one location of 40. The list now names 2 nodes: the old entry for node 3 stays
  // first and this node follows at offset 136.
  ASSERT_EQ(176u, copy.size());
  EXPECT_EQ(176u, CYMGetBE16(copy.data() + 2));
  EXPECT_EQ(2u, CYMGetBE32(copy.data() + 92));
  EXPECT_EQ(3u, CYMGetBE32(copy.data() + 96 + 8));
  EXPECT_EQ(2u, CYMGetBE32(copy.data() + 136 + 8));  // B
  EXPECT_TRUE(m_chB->m_sent.empty());                  // not back to A

  // A copy that passed B before changes nothing.
  const Bytes looped = LinkPdu(187, Ids(0, 0, 3), Ids(0, 0, 4), {Ids(0, 0, 3), Ids(0, 0, 2)});
  // A remove whose list already holds node 2 has been here before. It must neither delete the link
  // nor go out to E again.
  m_chB->ChannelHandlePdu(looped.data(), looped.size());
  EXPECT_EQ(1u, m_e->m_sent.size());
  stored = false;
  m_b->GetLinkManager()->DumpLink([&stored](const ZOLMLinkKeyItem&, const CZOLMLink& l) {
    stored |= l.m_first.GetNodeId() == 3 && l.m_second.GetNodeId() == 4;
  });
  EXPECT_TRUE(stored);
}

TEST_F(TransportManagerTest, ARemoveNamingThisNodeMakesItAnnounceItself) {
  m_e->m_named.clear();
  CZOLMNode self;
  self.SetZOLMNodeAddr(Ids(0, 0, 2));
  ZOLMPeerNodeNotifyPDU pdu;
  ZOLMBuildNodeNotifyPdu(51, self, Ids(0, 0, 1), pdu);
  // A peer reports this very node as removed.
  m_chB->ChannelHandlePdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
  EXPECT_NE(nullptr, m_b->GetNodeDB()->GetNodeItem(self));
  // Exactly one message goes to E, and it is an add. The remove is not passed on, so nodes further
  // away do not lose this one.
  ASSERT_EQ(1u, m_e->m_named.size());
  EXPECT_EQ(0u, m_e->m_named[0].find("add node 0.0.2")) << m_e->m_named[0];
}

// An update (50) or an add (49) of this node from a peer changes nothing;
// the add is not passed on either.
TEST_F(TransportManagerTest, AnUpdateNamingThisNodeIsRefused) {
  for (const uint16_t type : {50, 49}) {
    SCOPED_TRACE(type);
    m_e->m_named.clear();
    m_e->m_sent.clear();
    CZOLMNodeItem* own = m_b->GetNodeDB()->GetNodeItem(Ids(0, 0, 2));
    ASSERT_NE(nullptr, own);
    // A copy, not a reference: handling the PDU could change or replace the item, and the
    // comparison needs the old values. For the same reason the item is looked up again afterwards.
    const CZOLMNode before = own->GetNode();
    CZOLMNode forged;
    forged.SetZOLMNodeAddr(Ids(0, 0, 2));
    // Data addresses this node does not have; if either shows up in its own entry, the PDU was
    // applied.
    forged.SetDataAddr(CYMInetAddr("192.0.2.9:4444"));
    forged.SetPublicDataAddr(CYMInetAddr("192.0.2.9:4444"));
    ZOLMPeerNodeNotifyPDU pdu;
    ZOLMBuildNodeNotifyPdu(type, forged, Ids(0, 0, 1), pdu);
    m_chB->ChannelHandlePdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
    own = m_b->GetNodeDB()->GetNodeItem(Ids(0, 0, 2));
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(before.GetDataAddr(), own->GetNode().GetDataAddr());
    EXPECT_EQ(before.GetPublicDataAddr(), own->GetNode().GetPublicDataAddr());
    EXPECT_NE(CYMInetAddr("192.0.2.9:4444"), own->GetPublicDataAddress());
    if (type == 49) {
      // Checked for the add alone; for an update the test leaves open whether it is passed on.
      EXPECT_EQ(0u, Count(m_e->m_sent, 49));
    }
  }
}

// A peer announcing more nodes than the zone holds: those beyond the bound
// are refused and counted.
TEST_F(TransportManagerTest, AZoneHoldsNoMoreNodesThanItsBound) {
  CZOLMNodeDB* nodes = m_b->GetNodeDB();
  std::vector<uint32_t> known;
  for (uint32_t id = 2000; id < 2010; ++id) {
    // Collects ids that are still free, so each one announced later counts as a new node. The
    // fatal check below makes sure that all ten are.
    if (!nodes->GetNodeItem(Ids(0, 0, id))) known.push_back(id);
  }
  ASSERT_EQ(10u, known.size());
  size_t held = 0;
  // Counts the nodes already held, which use up part of the bound as well.
  for (uint32_t id = 1; id < 2000; ++id) held += nodes->GetNodeItem(Ids(0, 0, id)) ? 1 : 0;
  // Leaves room for three more: of the ten announced nodes three are added, and the other seven
  // show up in the refused counter.
  nodes->SetMaxNodes(held + 3);
  for (uint32_t id : known) AnnounceNode(id);
  size_t added = 0;
  for (uint32_t id : known) added += nodes->GetNodeItem(Ids(0, 0, id)) ? 1 : 0;
  EXPECT_EQ(3u, added);
  EXPECT_EQ(7u, nodes->GetRefusedNodes());
}

// A peer's thousands of announced nodes that go silent expire in one
// sweep: the routes are built once for the sweep (not once per node), in
// either build mode, and the route table gives its memory back.
TEST_F(TransportManagerTest, NodesExpiringTogetherCostOneRouteBuildAndGiveTheTableBack) {
  for (const int period : {0, 4000}) {
    SCOPED_TRACE(period);
    CZOLMNodeDB* nodes = m_b->GetNodeDB();
    CZOLMBuildTopology* builder = m_b->GetBuildTopology();
    CZOLMRouteTopology* routes = m_b->GetRouteTopology();
    // Periodic build while the nodes and links are added, so that the 3000 links do not each ask
    // for a build of their own.
    builder->CalcMultiPath(4000);
    const CZOLMNode peer = NodeAt(1);
    const uint32_t first = 10000, count = 3000;
    for (uint32_t id = first; id < first + count; ++id) {
      const CZOLMNode node = AnnounceNode(id);
      // A link from the peer to the new node, which puts all announced nodes one step behind node
      // 1.
      m_b->GetLinkManager()->AddLink(CZOLMLink(peer, node, 1), false);
    }
    builder->CalcMultiPath(period);  // builds once, in either mode
    CZOLMNode next;
    CZOLMNodeZone* zone = nullptr;
    ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, first + 7), next, zone));
    const size_t full = routes->GetStoreBytes();
    // One 32-bit entry for each pair of nodes: 3000 * 3000 * 4 = 36,000,000 bytes at least.
    ASSERT_GE(full, size_t{count} * count * sizeof(uint32_t));

    // Only the announced nodes go silent: the peer keeps its channel.
    nodes->SetNodeFails(0);
    // Read after the build above, so the difference counts only what the expiry asks for.
    const uint64_t builds = builder->GetBuildRequests();
    int sweeps = 0;
    int expiring = 0;
    for (; sweeps < 10 && nodes->GetNodeItem(Ids(0, 0, first)); ++sweeps) {
      const bool before = nodes->GetNodeItem(Ids(0, 0, first)) != nullptr;
      nodes->OnTimer(nullptr);
      if (before && !nodes->GetNodeItem(Ids(0, 0, first))) ++expiring;
    }
    // The loop stops as soon as the first node is gone. That the other 2999 are gone too shows
    // that one sweep took them together.
    for (uint32_t id = first; id < first + count; ++id) ASSERT_EQ(nullptr, nodes->GetNodeItem(Ids(0, 0, id))) << id;
    EXPECT_EQ(1, expiring);
    // One request for 3000 removed nodes; a request per node would show up here as thousands.
    EXPECT_EQ(builds + 1, builder->GetBuildRequests());
    EXPECT_NE(nullptr, nodes->GetNodeItem(Ids(0, 0, 1)));
    EXPECT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, 1), next, zone));
    // An expired node has no path left, rather than an old one.
    EXPECT_EQ(CYM_ERROR_FAILURE, routes->FindPathFromHere(Ids(0, 0, first + 7), next, zone));
    // Three thousand nodes fewer must shrink the store to under a hundredth, so memory is given
    // back and not just marked as free.
    EXPECT_LT(routes->GetStoreBytes(), full / 100);
  }
}

// A peer announcing hundreds of nodes with their links in fast build, in a
// fleet past the size from which builds go beside: this thread takes the
// whole burst without building, the routes it had answer all through it,
// and a few builds beside (not one per link) bring the routes to the new
// tables once this thread's loop runs.
TEST_F(TransportManagerTest, AnnouncedLinksInFastBuildAreBuiltBesideWhileTheRoutesAnswer) {
  CZOLMBuildTopology* builder = m_b->GetBuildTopology();
  CZOLMRouteTopology* routes = m_b->GetRouteTopology();
  // Lowers the size from which builds leave this thread to 100 nodes, so that the 400 announced
  // below are enough.
  builder->SetBuildBesideFrom(100);
  builder->CalcMultiPath(0);
  CZOLMNode next;
  CZOLMNodeZone* zone = nullptr;
  ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, 1), next, zone));
  const uint64_t beside = builder->GetBesideBuilds();
  const uint64_t requests = builder->GetBuildRequests();
  // The new nodes form a chain behind node 1: each is linked to the one before it, in both
  // directions. The last is thus 400 steps behind the neighbour, and only complete new routes can
  // reach it.
  CZOLMNode previous = NodeAt(1);
  const uint32_t first = 20000, count = 400;
  for (uint32_t id = first; id < first + count; ++id) {
    const CZOLMNode node = AnnounceNode(id);
    m_b->GetLinkManager()->AddLink(CZOLMLink(previous, node, 1), false);
    m_b->GetLinkManager()->AddLink(CZOLMLink(node, previous, 1), false);
    previous = node;
    // Asked after every new node: the older routes have to stay in use while newer ones are
    // pending.
    ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, 1), next, zone)) << id;
    ASSERT_EQ(1u, next.GetNodeId());
  }
  // Two links per node make at least 800 requests, although hardly any builds follow from them.
  EXPECT_GE(builder->GetBuildRequests(), requests + 2 * count);
  EXPECT_TRUE(builder->IsBuildingBeside());
  // No build beside has been taken over yet, since this thread has not run its loop during the
  // burst.
  EXPECT_EQ(beside, builder->GetBesideBuilds());
  ASSERT_TRUE(PumpUntil([&] { return !builder->IsBuildingBeside(); }, 120000));
  EXPECT_GE(builder->GetBesideBuilds(), beside + 1);
  // At most three builds for 800 requests: changes that arrive during a build are gathered into
  // the next one.
  EXPECT_LE(builder->GetBesideBuilds(), beside + 3);
  ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, first + count - 1), next, zone));
  EXPECT_EQ(1u, next.GetNodeId());
  std::list<CZOLMNode> path;
  ASSERT_EQ(CYM_OK, routes->FindPathListByNode(Ids(0, 0, first + count - 1), Ids(0, 0, 1), path));
  // Both ends count: the 400 announced nodes and node 1 make 401.
  EXPECT_EQ(count + 1, path.size());

  // In periodic build a path check that finds a pending change repairs the
  // trees here and judges by them.
  builder->CalcMultiPath(4000);
  CZOLMNode neighbour;
  neighbour.SetZOLMNodeAddr(Ids(0, 0, 1));
  // A shortcut from node 1 straight to the end of the chain. Periodic build leaves the change
  // pending until somebody asks.
  m_b->GetLinkManager()->AddLink(CZOLMLink(neighbour, previous, 1), false);
  EXPECT_TRUE(builder->BuildIfChanged());
  // The change was worked into the existing routes, here on this thread, without building
  // everything anew.
  EXPECT_FALSE(builder->GetLastBuild().full);
  EXPECT_FALSE(builder->IsBuildingBeside());
  path.clear();
  ASSERT_EQ(CYM_OK, routes->FindPathListByNode(Ids(0, 0, 2), Ids(0, 0, first + count - 1), path));
  // Nodes 2, 1 and the last one: the path now takes the shortcut instead of the whole chain.
  EXPECT_EQ(3u, path.size());
  builder->SetBuildBesideFrom(CZOLMBuildTopology::kBuildBesideFrom);
}

// A peer announcing one new node after another never takes the route to
// the neighbour away: each new node takes the next device id, so no
// known node's id moves and the routes need no rebuild.
TEST_F(TransportManagerTest, NodeAnnouncementsNeverEmptyTheRoutes) {
  // Builds once at the start, so a route to the neighbour exists and the request counter stands
  // still before the announcements.
  m_b->GetBuildTopology()->BuildTop();
  CZOLMRouteTopology* routes = m_b->GetRouteTopology();
  CZOLMNode next;
  CZOLMNodeZone* zone = nullptr;
  ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, 1), next, zone));
  const uint64_t builds = m_b->GetBuildTopology()->GetBuildRequests();
  // Nodes of ever lower ids, which a table in key order would put first.
  for (uint32_t id = 1000; id > 980; --id) {
    const CZOLMNode node = AnnounceNode(id);
    ASSERT_NE(nullptr, m_b->GetNodeDB()->GetNodeItem(node)) << id;
    // Looked up after each single announcement, so even a short gap in the routes would be
    // noticed.
    ASSERT_EQ(CYM_OK, routes->FindPathFromHere(Ids(0, 0, 1), next, zone)) << id;
    EXPECT_EQ(1u, next.GetNodeId());
  }
  // Nodes without links change no path, so twenty announcements must not ask for a single build.
  EXPECT_EQ(builds, m_b->GetBuildTopology()->GetBuildRequests());
}

TEST_F(TransportManagerTest, RegisterNotifyIsTakenOnlyForThePeersOwnNode) {
  size_t before = 0;
  m_b->GetGlobalAppManager().DumpApplications([&before](CZOLMApplication*) { ++before; });
  // Node 7 is not the peer on this channel, node 1 is.
  for (uint32_t node : {7u, 1u}) {
    ZOLMRegisterNotifyPDU pdu;
    ZOLMBuildRegisterNotifyPdu(71, 33, 0, 0, node, pdu);
    // Both PDUs are taken with their full 24 bytes, because their form is right; the one for the
    // foreign node is turned down only when it would be applied.
    EXPECT_EQ(24u, m_chB->ChannelHandlePdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu)));
  }
  std::vector<uint32_t> nodes;
  m_b->GetGlobalAppManager().DumpApplications([&nodes](CZOLMApplication* app) {
    // Picks out jno 33, so the application that SetUp registered under 40 does not disturb the
    // result.
    if (app->GetApp().GetJno() == 33) nodes.push_back(app->GetApp().GetNodeId());
  });
  EXPECT_EQ(std::vector<uint32_t>{1}, nodes);
}

TEST_F(TransportManagerTest, ALostChannelTakesItsTwoLinksAlong) {
  m_e->m_sent.clear();
  // Reports the loss directly to the manager, as a channel would; the channel object itself stays
  // alive through the fixture.
  m_tmB->OnPeerDisconnected(m_chB.Get());
  // One remove for each direction of the link. Afterwards the local links, the table entry, the
  // zone's peer entry and the channel's ready mark must all be gone.
  EXPECT_EQ(2u, Count(m_e->m_sent, 187));
  EXPECT_EQ(0u, LocalLinks(m_b.Get()));
  EXPECT_EQ(nullptr, m_tmB->GetTransport(CYMInetAddr("127.0.0.1:1")));
  EXPECT_EQ(nullptr, m_b->GetNodeZone()->FindPeerChannel(0, 0, 1));
  EXPECT_FALSE(m_chB->IsChannelReadForSync());
}

TEST_F(TransportManagerTest, ASecondChannelToARecordedNodeIsClosed) {
  // Another channel from node 0.0.2 reaches A while the first is recorded.
  CYMAutoPtr<CZOLMTransport> a(new CMemChannel(m_tmA, CYMInetAddr("127.0.0.1:3")));
  // This end is not added to its manager; it only serves to lead the handshake.
  CYMAutoPtr<CZOLMTransport> b(new CMemChannel(m_tmB, CYMInetAddr("127.0.0.1:4")));
  ASSERT_EQ(CYM_OK, m_tmA->AddTransport(a));
  // The auto pointer keeps the object alive, so the plain pointer can still be read after the
  // manager has dropped the channel.
  auto* second = static_cast<CMemChannel*>(a.Get());
  second->PPPLinkOpenServer(ZOLM_AUTH_CHAP, "a", nullptr);
  static_cast<CMemChannel*>(b.Get())->PPPLinkOpenClient(ZOLM_AUTH_CHAP, "node", "secret", nullptr);
  Exchange(second, static_cast<CMemChannel*>(b.Get()));
  // User and password are correct, so the refusal comes from node 2 already having a recorded
  // channel.
  EXPECT_FALSE(second->IsAuthenticated());
  EXPECT_TRUE(second->m_closed);
  EXPECT_EQ(nullptr, m_tmA->GetTransport(CYMInetAddr("127.0.0.1:3")));
  // The recorded channel and its links stay.
  EXPECT_EQ(m_chA.Get(), m_a->GetNodeZone()->FindPeerChannel(0, 0, 2));
  EXPECT_EQ(2u, LocalLinks(m_a.Get()));
}

TEST_F(TransportManagerTest, ConnectorsAndAcceptorsAreKeptOncePerAddress) {
  // Holds a port without listening on it, so the connector below finds nobody to connect to.
  zolm_test::LoopbackPort refusing;
  CZOLMConnectorManager* connectors = m_b->GetNodeZone()->GetConnectorManager();
  const CYMInetAddr local("0.0.0.0", 0), peer("127.0.0.1", refusing.Port());
  // A transport type that does not exist gives a null pointer, not a default connector.
  EXPECT_EQ(nullptr, connectors->CreateConnector(static_cast<ZOLMTransportType>(3), local, peer));
  CZOLMConnector* first = connectors->CreateConnector(ZOLM_TRANSPORT_TCP, local, peer);
  ASSERT_NE(nullptr, first);
  first->Init(local, peer, "node", "secret", ZOLM_AUTH_CHAP, false);
  ASSERT_EQ(CYM_OK, connectors->AddConnector(first));
  // Uses the same two addresses with another transport. It is refused later, so the address pair
  // alone decides what counts as the same connector.
  CZOLMConnector* twin = connectors->CreateConnector(ZOLM_TRANSPORT_UDP, local, peer);
  ASSERT_NE(nullptr, twin);
  // Has to be read now: AddConnector releases the connector it refuses, and the pointer must not
  // be used after that. The id of the first one is saved for the same reason before it is removed.
  const uint32_t twinId = twin->GetObjectId();
  // Refused: stopped and released, its object id free again.
  EXPECT_EQ(CYM_ERROR_FAILURE, connectors->AddConnector(twin));
  EXPECT_EQ(1u, connectors->GetSize());
  EXPECT_EQ(first, connectors->GetConnector(local, peer));
  EXPECT_EQ(first, connectors->GetConnectorById(first->GetObjectId()));
  // A pair that is not held is reported as a failure and leaves the existing connector alone.
  EXPECT_EQ(CYM_ERROR_FAILURE, connectors->RemoveConnector(local, CYMInetAddr("127.0.0.1", 9)));
  const uint32_t firstId = first->GetObjectId();
  EXPECT_EQ(CYM_OK, connectors->RemoveConnector(local, peer));
  EXPECT_EQ(0u, connectors->GetSize());
  std::vector<uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    // Released at the end of each pass, which gives its id back before the next one is made.
    CYMAutoPtr<CZOLMConnector> again(connectors->CreateConnector(ZOLM_TRANSPORT_UDP, local, peer));
    ids.push_back(again->GetObjectId());
  }
  // The lowest free id is given out first: if the two were 1 and 2, the next connector gets 1.
  EXPECT_EQ(std::min(firstId, twinId), ids[0]);

  CZOLMAcceptorManager* acceptors = m_a->GetNodeZone()->GetAcceptorManager();
  CZOLMAcceptor* udp = acceptors->CreateAcceptor(ZOLM_AUTH_PAP, ZOLM_TRANSPORT_UDP, CYMInetAddr("127.0.0.1:9"));
  ASSERT_NE(nullptr, udp);
  EXPECT_EQ(ZOLM_TRANSPORT_UDP, udp->GetTransportType());
  EXPECT_EQ("udp", udp->GetName());
  ASSERT_EQ(CYM_OK, acceptors->AddAcceptor(udp));
  // Holds a reference of its own, so the object stays valid through the refusal and is released at
  // the end of the test.
  CYMAutoPtr<CZOLMAcceptor> same(acceptors->CreateAcceptor(ZOLM_AUTH_PAP, ZOLM_TRANSPORT_TCP, CYMInetAddr("127.0.0.1:9")));
  EXPECT_EQ(CYM_ERROR_FAILURE, acceptors->AddAcceptor(same.Get()));
  CZOLMAcceptor* other = acceptors->CreateAcceptor(ZOLM_AUTH_PAP, ZOLM_TRANSPORT_TCP, CYMInetAddr("127.0.0.1:10"));
  EXPECT_EQ(CYM_OK, acceptors->AddAcceptor(other));
  EXPECT_EQ(nullptr, acceptors->CreateAcceptor(ZOLM_AUTH_PAP, static_cast<ZOLMTransportType>(0), CYMInetAddr()));
  // The UDP one and the one on the other port; the refused acceptor does not count.
  EXPECT_EQ(2u, acceptors->GetSize());
}

// ------------------------------------------------------------ over loopback

// Two services (nodes 0.0.1 and 0.0.2) and the user accounts of an
// installation root with "node"/"secret".
class PeerSessionLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // An early return leaves both services null. The test bodies and TearDown therefore ask the
    // same question before they touch anything.
    if (zolm_test::RerunInFreshProcess()) return;
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    CZOLM* zolm = ZOLMInstance();
    ASSERT_NE(nullptr, zolm);
    ASSERT_EQ(CYM_OK, zolm->GetUserManager().ReOpen());
    // Has to follow ReOpen, so that the account goes into the store the services will read.
    ASSERT_EQ(CYM_OK, zolm->GetUserManager().AddUser("node", "secret"));
    for (auto* service : {&m_a, &m_b}) {
      *service = new CZOLMServiceImp(nullptr, nullptr, service == &m_a ? 1 : 2);
      ASSERT_EQ(CYM_OK, (*service)->Init());
    }
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    m_a = nullptr;
    m_b = nullptr;
    // The condition never holds, so this just runs the loop for 20 ms and lets work left over from
    // the released services finish.
    PumpUntil([] { return false; }, 20);
  }
  CZOLMAcceptor* Listen(ZOLMTransportType type, uint16_t port) {
    CZOLMAcceptorManager* acceptors = m_a->GetNodeZone()->GetAcceptorManager();
    CYMInetAddr address("127.0.0.1", port);
    CZOLMAcceptor* acceptor = acceptors->CreateAcceptor(ZOLM_AUTH_CHAP, type, address);
    // The manager gets the acceptor before it starts to listen, so it is known when the first
    // connection comes in. A null result means that some step failed, and the tests check for it.
    if (!acceptor || acceptors->AddAcceptor(acceptor) != CYM_OK) return nullptr;
    acceptor->SetHostName("nodeA");
    return acceptor->StartServer(address) == CYM_OK ? acceptor : nullptr;
  }
  // Sessions that never authenticate: all are closed in the end and their
  // session ids freed; then the raw sockets `fds` are closed.
  template <class Fds>
  void ExpectPendingSessionsClosed(const Fds& fds) {
    // The sockets are still open at this point, so it is the service that closes the sessions and
    // not a client hanging up.
    ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 0; }, 10000));
    EXPECT_EQ(0u, m_a->GetSessionManager()->GetSize());
    for (int fd : fds) close(fd);
  }
  CZOLMConnector* Connect(ZOLMTransportType type, uint16_t port, const char* password = "secret") {
    CZOLMConnectorManager* connectors = m_b->GetNodeZone()->GetConnectorManager();
    CYMInetAddr local("0.0.0.0", 0), peer("127.0.0.1", port);
    CZOLMConnector* connector = connectors->CreateConnector(type, local, peer);
    // The addresses and the account are set before the manager gets the connector, since the
    // manager looks connectors up by their addresses.
    if (!connector || connector->Init(local, peer, "node", password, ZOLM_AUTH_CHAP, false) != CYM_OK) return nullptr;
    return connectors->AddConnector(connector) == CYM_OK ? connector : nullptr;
  }
  static CZOLMTransportBase* Running(CZOLMService* service) {
    std::list<CZOLMTransport*> channels;
    service->GetNodeZone()->GetTransportManager()->GetTransportList(channels);
    for (CZOLMTransport* c : channels) {
      auto* base = dynamic_cast<CZOLMTransportBase*>(c);
      // Returns the first authenticated channel, or null while there is none. The pointer belongs
      // to the manager and should not be kept across further pumping that may close the channel.
      if (base && base->IsAuthenticated()) return base;
    }
    return nullptr;
  }
  // Counts channels that are still coming up as well, which Running leaves out.
  size_t Channels(CZOLMService* service) { return service->GetNodeZone()->GetTransportManager()->GetChannelSize(); }

  zolm_test::TempRoot m_root;
  CYMAutoPtr<CZOLMService> m_a, m_b;
};

TEST_F(PeerSessionLink, TcpAndUdpSessionsComeUpWithChapFromTheUserAccounts) {
  if (zolm_test::RerunInFreshProcess()) return;
  for (ZOLMTransportType type : {ZOLM_TRANSPORT_TCP, ZOLM_TRANSPORT_UDP}) {
    SCOPED_TRACE(type);
    zolm_test::LoopbackPort port(type == ZOLM_TRANSPORT_UDP);
    const uint16_t number = type == ZOLM_TRANSPORT_UDP ? port.Free() : port.Port();
    CZOLMAcceptor* acceptor = Listen(type, number);
    ASSERT_NE(nullptr, acceptor);
    EXPECT_EQ(type, acceptor->GetTransportType());
    ASSERT_NE(nullptr, Connect(type, number));
    // Both ends have to be waited for, as one may finish the handshake before the other.
    ASSERT_TRUE(PumpUntil([&] { return Running(m_a.Get()) && Running(m_b.Get()); }, 15000));
    CZOLMTransportBase* server = Running(m_a.Get());
    CZOLMTransportBase* client = Running(m_b.Get());
    EXPECT_EQ(2u, server->GetPeerNode().GetNodeId());
    EXPECT_EQ(1u, client->GetPeerNode().GetNodeId());
    EXPECT_TRUE(client->IsClient());
    EXPECT_EQ(ZOLM_TRANSPORT_STATE_RUNNING, server->GetTransportState());
    EXPECT_NE(0u, server->GetSessionId());
    // The connectors go first. Otherwise they would try again when the channels close and could
    // disturb the next round, which expects empty managers.
    m_b->GetNodeZone()->GetConnectorManager()->ClearAll();
    m_a->GetNodeZone()->GetAcceptorManager()->ClearAll();
    m_a->GetNodeZone()->GetTransportManager()->ClearAll();
    m_b->GetNodeZone()->GetTransportManager()->ClearAll();
  }
}

TEST_F(PeerSessionLink, TheConnectorRetriesEveryTwoSecondsUntilConnectedAndAfterALoss) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;  // held, nobody listens: refused
  auto* connector = static_cast<CZOLMTCPConnector*>(Connect(ZOLM_TRANSPORT_TCP, port.Port()));
  ASSERT_NE(nullptr, connector);
  // The first attempt is made during Connect, before the loop has run.
  EXPECT_EQ(1u, connector->GetConnectAttempts());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return connector->GetConnectAttempts() >= 2; }, 10000));
  // Half a second below the two-second interval: the clock is read only after the first attempt,
  // and timers are not exact.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // Nobody listens yet, so the second attempt has failed too and the next one is already planned.
  EXPECT_TRUE(connector->IsRetryArmed());

  // Listens on the port the connector keeps trying; nothing tells the connector, so its own timer
  // has to bring it here.
  ASSERT_NE(nullptr, Listen(ZOLM_TRANSPORT_TCP, port.Port()));
  ASSERT_TRUE(PumpUntil([&] { return Running(m_a.Get()) && Running(m_b.Get()); }, 15000));
  EXPECT_TRUE(connector->IsConnected());
  EXPECT_FALSE(connector->IsRetryArmed());
  // Remembered to show that the loss costs exactly one further attempt.
  const uint32_t attempts = connector->GetConnectAttempts();

  // The server side drops the session: the client's goes, and 2 seconds
  // later the connector is connected again.
  m_a->GetNodeZone()->GetTransportManager()->ClearAll();
  // An armed timer shows that the client has noticed the loss. The time is taken only now, so the
  // wait measured below does not include the noticing.
  ASSERT_TRUE(PumpUntil([&] { return connector->IsRetryArmed(); }, 10000));
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return Running(m_a.Get()) && Running(m_b.Get()); }, 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(1500));
  EXPECT_EQ(attempts + 1, connector->GetConnectAttempts());
}

TEST_F(PeerSessionLink, AWrongPasswordIsRefusedAndTriedAgain) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  ASSERT_NE(nullptr, Listen(ZOLM_TRANSPORT_TCP, port.Port()));
  auto* connector = static_cast<CZOLMTCPConnector*>(Connect(ZOLM_TRANSPORT_TCP, port.Port(), "wrong"));
  ASSERT_NE(nullptr, connector);
  // A second attempt shows that the first session was given up after the refusal and that the
  // connector keeps going.
  ASSERT_TRUE(PumpUntil([&] { return connector->GetConnectAttempts() >= 2; }, 15000));
  EXPECT_EQ(nullptr, Running(m_a.Get()));
  EXPECT_EQ(nullptr, Running(m_b.Get()));
}

TEST_F(PeerSessionLink, AUdpPeerWithAWrongPasswordIsClosedOnBothSides) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port(true);
  const uint16_t number = port.Free();
  ASSERT_NE(nullptr, Listen(ZOLM_TRANSPORT_UDP, number));
  CZOLMConnector* connector = Connect(ZOLM_TRANSPORT_UDP, number, "wrong");
  ASSERT_NE(nullptr, connector);
  // The client session was made and ends, each side's PPP closing its
  // channel inside its own callback, well before the set-up time (10 s)
  // would.
  ASSERT_TRUE(PumpUntil([&] { return connector->GetResult() && Channels(m_b.Get()) == 0; }, 8000));
  ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 0; }, 8000));
  // The session id has to come back as well, not just the channel.
  EXPECT_EQ(0u, m_b->GetSessionManager()->GetSize());
}

namespace {

// A raw TCP or UDP client of 127.0.0.1:`port`.
int RawSocket(bool udp, uint16_t port) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For TCP this waits for the connection. For UDP it only fixes the destination and sends
  // nothing, so the acceptor learns of the socket with the first datagram.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(PeerSessionLink, TcpFramesWithALengthBelowTheHeaderCloseTheSession) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  ASSERT_NE(nullptr, Listen(ZOLM_TRANSPORT_TCP, port.Port()));
  // Both values are below the header of 8 bytes. With 0, a reader that advances by the length
  // would never move on.
  for (uint16_t length : {0, 5}) {
    SCOPED_TRACE(length);
    const int fd = RawSocket(false, port.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 1; }));
    // A truncated PDU waits for its rest.
    Bytes partial = Pdu(204, 40);
    // Only the first half of a PDU of 40 bytes.
    ASSERT_EQ(20, write(fd, partial.data(), 20));
    Bytes bad = Pdu(29, 8);
    CYMPutBE16(&bad[2], length);
    // Gives the server 50 ms with the half PDU; the session must neither close nor treat it as
    // bad.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(1u, Channels(m_a.Get()));
    // Completes the first PDU, so that the next byte starts a new one. Without this the bad header
    // would be read as part of the frame.
    ASSERT_EQ(20, write(fd, partial.data() + 20, 20));
    ASSERT_EQ(8, write(fd, bad.data(), bad.size()));
    EXPECT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 0; }));
    close(fd);
  }
}

TEST_F(PeerSessionLink, UdpDropsBadDatagramsAndForgetsPeersThatNeverComeUp) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port(true);
  const uint16_t number = port.Free();
  auto* acceptor = static_cast<CZOLMUDPAcceptor*>(Listen(ZOLM_TRANSPORT_UDP, number));
  ASSERT_NE(nullptr, acceptor);
  acceptor->SetSetupTimeoutMs(500);
  // The limit is 2 sessions in the set-up phase, for which three sources will compete.
  acceptor->SetMaxPendingSessions(2);
  int fds[3];
  // Each socket gets a local port of its own, so the acceptor sees three different sources.
  for (int& fd : fds) ASSERT_GE(fd = RawSocket(true, number), 0);
  // Type 29 with a matching length of 7, one byte less than a header. The size is passed along
  // because the literal contains zero bytes.
  const Bytes seven("\x00\x1d\x00\x07\x00\x00\x00", 7);
  Bytes overlong = Pdu(29, 16);
  // Claims 40 bytes in a datagram of 16. A datagram has no rest to wait for, unlike a TCP stream,
  // so it can only be dropped.
  CYMPutBE16(&overlong[2], 40);
  ASSERT_EQ(7, send(fds[0], seven.data(), seven.size(), 0));
  // Even a bad first datagram opens a session for its source; the drop is then counted on that
  // session.
  ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 1; }));
  std::list<CZOLMTransport*> all;
  m_a->GetNodeZone()->GetTransportManager()->GetTransportList(all);
  ASSERT_EQ(1u, all.size());
  auto* session = dynamic_cast<CZOLMUDPSession*>(all.front());
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(PumpUntil([&] { return session->GetDroppedPdus() == 1; }));
  ASSERT_EQ(16, send(fds[0], overlong.data(), overlong.size(), 0));
  ASSERT_TRUE(PumpUntil([&] { return session->GetDroppedPdus() == 2; }));

  // Two sessions may be coming up at a time; the third source is ignored.
  ASSERT_EQ(7, send(fds[1], seven.data(), seven.size(), 0));
  ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 2; }));
  ASSERT_EQ(7, send(fds[2], seven.data(), seven.size(), 0));
  // The counter tells that the third datagram has been handled, so the unchanged channel count
  // below is a real result and not just an early look.
  ASSERT_TRUE(PumpUntil([&] { return acceptor->GetIgnoredSources() == 1; }));
  EXPECT_EQ(2u, Channels(m_a.Get()));
  // Neither comes up: both are closed and their session ids freed.
  ExpectPendingSessionsClosed(fds);
}

// Idle TCP connections that never authenticate: at most so many at a time
// from one source and in all, and each closed after the set-up time.
TEST_F(PeerSessionLink, TcpSessionsBeforeAuthenticationAreCappedAndTimedOut) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  auto* acceptor = static_cast<CZOLMTCPAcceptor*>(Listen(ZOLM_TRANSPORT_TCP, port.Port()));
  ASSERT_NE(nullptr, acceptor);
  // The cast passes a plain value. EXPECT_EQ binds its arguments by reference, which for a static
  // class constant can call for a separate definition.
  EXPECT_EQ(256u, static_cast<uint32_t>(CZOLMTCPAcceptor::kMaxPendingSessions));
  // At most three in all and two from one source.
  acceptor->SetMaxPendingSessions(3, 2);
  acceptor->SetSetupTimeoutMs(500);
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    fds.push_back(RawSocket(false, port.Port()));
    ASSERT_GE(fds.back(), 0);
    // Waits for each connection before the next, so the order in which the places fill is fixed.
    ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == fds.size(); }));
  }
  // The third from the same address is closed at once.
  fds.push_back(RawSocket(false, port.Port()));
  ASSERT_GE(fds.back(), 0);
  ASSERT_TRUE(PumpUntil([&] { return acceptor->GetRefusedConnections() == 1; }));
  EXPECT_EQ(2u, Channels(m_a.Get()));
  char byte = 0;
  // recv returns 0 once the other side has closed. MSG_DONTWAIT keeps the call from blocking this
  // thread, which has to run the acceptor's loop too.
  ASSERT_TRUE(PumpUntil([&] { return recv(fds.back(), &byte, 1, MSG_DONTWAIT) == 0; }));
  // Another source address fills the last place; the next one is refused.
  auto from = [&](const char* ip) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &local.sin_addr);
    to.sin_port = htons(port.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port stays 0, so the system picks one. On Linux the whole loopback block is local,
    // so other source addresses can be bound without any set-up.
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    return fd;
  };
  fds.push_back(from("127.0.0.2"));
  ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 3; }));
  // A source with no session yet, so only the total of three can refuse it.
  fds.push_back(from("127.0.0.3"));
  ASSERT_TRUE(PumpUntil([&] { return acceptor->GetRefusedConnections() == 2; }));
  EXPECT_EQ(3u, Channels(m_a.Get()));
  // None authenticates: all are closed and their places freed.
  ExpectPendingSessionsClosed(fds);
}

// Strangers whose sessions never authenticate fill every place of an
// acceptor, over TCP and UDP (UDP also from other ports of the peer's own
// address, as spoofed datagrams would); the peer the node is configured
// with (here a connector of its own to that address) still comes up.
TEST_F(PeerSessionLink, StrangersCannotFillThePlacesOfAConfiguredPeer) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort closed;  // held, nobody listens
  CZOLMConnectorManager* own = m_a->GetNodeZone()->GetConnectorManager();
  CYMInetAddr any("0.0.0.0", 0), known("127.0.0.1", closed.Port());
  // A connector of the first service to the loopback address makes that address one it is
  // configured with. Nobody answers on the port, so no session comes from it.
  CZOLMConnector* toPeer = own->CreateConnector(ZOLM_TRANSPORT_TCP, any, known);
  ASSERT_NE(nullptr, toPeer);
  ASSERT_EQ(CYM_OK, toPeer->Init(any, known, "node", "secret", ZOLM_AUTH_CHAP, false));
  ASSERT_EQ(CYM_OK, own->AddConnector(toPeer));
  const Bytes seven("\x00\x1d\x00\x07\x00\x00\x00", 7);
  for (ZOLMTransportType type : {ZOLM_TRANSPORT_TCP, ZOLM_TRANSPORT_UDP}) {
    SCOPED_TRACE(type);
    const bool udp = type == ZOLM_TRANSPORT_UDP;
    zolm_test::LoopbackPort port(udp);
    const uint16_t number = udp ? port.Free() : port.Port();
    CZOLMAcceptor* acceptor = Listen(type, number);
    ASSERT_NE(nullptr, acceptor);
    if (udp) {
      static_cast<CZOLMUDPAcceptor*>(acceptor)->SetMaxPendingSessions(4, 2);
      // Far longer than the waits of this test, so no place becomes free through a timeout.
      static_cast<CZOLMUDPAcceptor*>(acceptor)->SetSetupTimeoutMs(60000);
    } else {
      static_cast<CZOLMTCPAcceptor*>(acceptor)->SetMaxPendingSessions(4, 2);
      static_cast<CZOLMTCPAcceptor*>(acceptor)->SetSetupTimeoutMs(60000);
    }
    auto from = [&](const char* ip) {
      const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
      sockaddr_in local{}, to{};
      local.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &local.sin_addr);
      to.sin_port = htons(number);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
      EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
      // A TCP connection is noticed by itself; over UDP a datagram has to be sent before a place
      // is taken.
      if (udp) {
        EXPECT_EQ(7, send(fd, seven.data(), seven.size(), 0));
      }
      return fd;
    };
    std::vector<int> fds;
    // Two a stranger's address, four in all: the third of an address and
    // the third address find no place.
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      // Nine attempts in all: the first two addresses get two places each and lose their third
      // try, and the last address loses all three. That makes 4 sessions and 1 + 1 + 3 = 5
      // refusals.
      for (int i = 0; i < 3; ++i) {
        fds.push_back(from(ip));
        // Lets the acceptor handle each attempt before the next, so the places fill in the order
        // of the loop.
        PumpUntil([] { return false; }, 20);
      }
    }
    ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 4; }));
    if (udp) {
      // Other ports of the peer's address take its room, each newer one in
      // the place of the oldest.
      for (int i = 0; i < 3; ++i) fds.push_back(from("127.0.0.1"));
      // Three sockets came from the peer's address but only two places were added to the four, as
      // the newest took that of the oldest.
      ASSERT_TRUE(PumpUntil([&] { return Channels(m_a.Get()) == 6; }));
    }
    ASSERT_NE(nullptr, Connect(type, number));
    EXPECT_TRUE(PumpUntil([&] { return Running(m_a.Get()) && Running(m_b.Get()); }, 15000));
    if (udp) {
      // Still the five strangers from above: a session pushed out by a newer one is not counted as
      // an ignored source.
      EXPECT_EQ(5u, static_cast<CZOLMUDPAcceptor*>(acceptor)->GetIgnoredSources());
    } else {
      EXPECT_EQ(5u, static_cast<CZOLMTCPAcceptor*>(acceptor)->GetRefusedConnections());
    }
    for (int fd : fds) close(fd);
    // Connectors first again, so that none reconnects while the rest is cleared for the next
    // transport.
    m_b->GetNodeZone()->GetConnectorManager()->ClearAll();
    m_a->GetNodeZone()->GetAcceptorManager()->ClearAll();
    m_a->GetNodeZone()->GetTransportManager()->ClearAll();
    m_b->GetNodeZone()->GetTransportManager()->ClearAll();
  }
}

// ------------------------------------------------------------ PPP sessions and the authentication peer

namespace {

class CAuthSink : public IZOLMAuthPeerSink {
 public:
  void OnAuthSuccess() override { ++m_success; }
  void OnAuthClosed(const CYMString& reason) override { m_closed.push_back(reason.c_str()); }
  // Keeps just the length of each frame, which is enough to tell that something was sent.
  void OnAuthOutput(unsigned char*, unsigned long length) override { m_output.push_back(length); }
  int m_success = 0;
  std::vector<std::string> m_closed;
  std::vector<unsigned long> m_output;
};

class CTestSessionServer : public CZOLMPPPSessionServer {
 public:
  CTestSessionServer() : CZOLMPPPSessionServer(nullptr) {}
  // The server lives on the test's stack, so the reference count is a constant and can never reach
  // zero and lead to a delete.
  moxbase::DWORD AddReference() override { return 1; }
  moxbase::DWORD ReleaseReference() override { return 1; }
  const CYMInetAddr& GetBindAddr() const override { return GetListenAddr(); }
};

}  // namespace

TEST(AuthPeerTest, SuccessComesOnceBothDirectionsSucceeded) {
  CYMThreadManager::Instance()->Init();
  // Tries both orders, since either direction may finish first.
  for (bool peerFirst : {true, false}) {
    CAuthSink sink;
    CZOLMAuthPeer peer(nullptr);
    ASSERT_EQ(CYM_OK, peer.Init(&sink, ZOLM_AUTH_CHAP, "node", "secret"));
    EXPECT_FALSE(sink.m_output.empty());  // the first Configure-Request
    if (peerFirst) peer.OnAuthPeerSuccess(2, 1, nullptr, 0);
    peer.OnAuthenWithPeerSuccess(0);
    // With the peer's success already reported this is the second of the two and completes it;
    // otherwise one direction is still open and nothing may be reported.
    EXPECT_EQ(peerFirst ? 1 : 0, sink.m_success);
    if (!peerFirst) peer.OnAuthPeerSuccess(2, 1, nullptr, 0);
    // Exactly one report in either order.
    EXPECT_EQ(1, sink.m_success);
  }
  CAuthSink sink;
  CZOLMAuthPeer lone(nullptr);
  // Without a demand on the peer, the success of the own direction is enough. Set before Init,
  // which already starts the exchange.
  lone.AuthRequired(false);
  lone.Init(&sink, ZOLM_AUTH_PAP, "node", "secret");
  lone.OnAuthenWithPeerSuccess(0);
  EXPECT_EQ(1, sink.m_success);
  lone.OnAuthPeerFail(1);
  // The failure comes after a success and is still reported, as a closing with this reason.
  EXPECT_EQ(std::vector<std::string>{"auth fail"}, sink.m_closed);
  // A PDU 204 whose frame passes its end is not fed.
  Bytes bad = Pdu(204, 16);
  // The frame claims 100 bytes, but after the 12 bytes in front of it only 4 of the 16 are left.
  CYMPutBE32(&bad[8], 100);
  std::vector<char> exact(bad.begin(), bad.end());
  // No check follows: the call has to return without reading beyond the buffer, which again ends
  // exactly with the PDU.
  lone.HandlePPPAuthPdu(reinterpret_cast<zolm::utils::ZOLMPPPPDU*>(exact.data()));
}

TEST_F(PeerSessionLink, APppSessionAuthenticatesItsPeerAndGoesWithItsConnection) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  CTestSessionServer server;
  CYMInetAddr listen("127.0.0.1", port.Port());
  ASSERT_EQ(CYM_OK, server.StartServer(listen));
  EXPECT_TRUE(server.GetResult());
  ASSERT_NE(nullptr, Connect(ZOLM_TRANSPORT_TCP, port.Port()));
  // The session is made when the connection is accepted, before any authentication, so the proof
  // has to be waited for separately.
  ASSERT_TRUE(PumpUntil([&] { return server.GetSessionCount() == 1; }));
  // The server's CHAP takes the client from the user accounts (the
  // client's ZOLMCP is never answered).
  ASSERT_TRUE(PumpUntil([&] { return (*server.GetSessions().begin())->IsPeerAuthenticated(); }));
  // The connector goes before its channel, or it would connect again and the server's session
  // count would not stay at zero.
  m_b->GetNodeZone()->GetConnectorManager()->ClearAll();
  m_b->GetNodeZone()->GetTransportManager()->ClearAll();
  EXPECT_TRUE(PumpUntil([&] { return server.GetSessionCount() == 0; }));
}
