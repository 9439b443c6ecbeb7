// The service's messages through HandleMessage: a byte stream cut into
// messages, each type's effect and callbacks, and messages shorter than
// their layout dropped unread.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "manager_fakes.h"
#include "manager_fixture.h"
#include "testsupport.h"

using namespace manager_test;
using zolm_test::PumpUntil;

namespace {

// Builds the announcement of node (cluster 2, datacenter 1, nodeid). In the tests below status 0
// is reported as up, a change to 1 as down, and 2 brings no callback.
std::string NodeMsg(uint16_t type, uint32_t nodeid, uint32_t status) {
  CZOLMNode node;
  node.SetClusterId(2);
  node.SetDataCenterId(1);
  node.SetNodeId(nodeid);
  node.SetStatus(status);
  node.SetPublicDataAddr(CYMInetAddr("10.0.0.9:4446"));
  return NodeNotifyMessage(type, node);
}

// The default nodeid 3 is the node the manager itself runs on, so with jno 7 the message describes
// this very process.
std::string AppMsg(uint16_t type, uint16_t jno, uint32_t nodeid = 3) {
  CZOLMAddress addr;
  addr.SetClusterId(2);
  addr.SetDataCenterId(1);
  addr.SetNodeId(nodeid);
  addr.SetJno(jno);
  CZOLMApp app(addr);
  std::string msg(sizeof(ZOLMAppPDU), '\0');
  auto* pdu = reinterpret_cast<ZOLMAppPDU*>(&msg[0]);
  app.ToPdu(pdu);
  // Written after ToPdu, so that nothing it stores can replace the type and length the dispatch
  // goes by.
  CYMPutBE16(pdu->type, type);
  CYMPutBE16(pdu->length, static_cast<uint16_t>(msg.size()));
  return msg;
}

// A packet from process `jno` of node (2, 1, `nodeid`).
std::string PacketMsg(uint16_t type, const std::string& payload, uint32_t nodeid = 4, uint16_t jno = 5) {
  std::string msg(sizeof(ZOLMPacketPDU), '\0');
  auto* pdu = reinterpret_cast<ZOLMPacketPDU*>(&msg[0]);
  CYMPutBE16(pdu->type, type);
  // The length covers header and payload, while datalength further down counts the payload alone:
  // 97 and 5 for "hello". Tests change one of them to make the two disagree.
  CYMPutBE16(pdu->length, static_cast<uint16_t>(msg.size() + payload.size()));
  CYMPutBE32(pdu->source.clusterid, 2);
  CYMPutBE32(pdu->source.datacenterid, 1);
  CYMPutBE32(pdu->source.nodeid, nodeid);
  CYMPutBE16(pdu->source.worda, jno);
  CYMPutBE32(pdu->datalength, static_cast<uint32_t>(payload.size()));
  return msg + payload;
}

// The message is 12 bytes long, the result being its last four.
std::string ResultMsg(uint16_t type, uint32_t result) { return Bytes(ZOLMBuildResultMessage(type, result)); }

// Starts each test from a registered manager by playing the service by hand: connect, answer the
// first request, let the run callback arrive. The tests can then feed messages straight into
// HandleMessage.
class ZolmDispatchTest : public CManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CManagerFixture::SetUp());
    ASSERT_EQ(CYM_OK, m_manager->Init_ipc(&m_sink, 7, CYMIPCAddr("/tmp/none")));
    m_manager->OnConnected(CYM_OK);
    // The answer has to carry the sequence of the outstanding request, which is 1 for the first
    // one after the start.
    const std::string r = RegisterResponse(1);
    m_manager->HandleMessage(r.data(), r.size());
    ASSERT_TRUE(m_manager->IsRegistered());
    // The run callback comes through this thread's loop, so registration alone does not show it
    // yet. Waiting here keeps it from arriving in the middle of a test.
    ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }));
    // Drops the registration request, so tests can count and index what is sent from here on.
    m_owner.m_sent.clear();
  }

  // Feeds `stream` the way a session does: one message per call, the rest
  // handed again. The number of messages consumed.
  size_t FeedStream(const std::string& stream) {
    size_t at = 0, count = 0;
    while (at < stream.size()) {
      const size_t used = m_manager->HandleMessage(stream.data() + at, stream.size() - at);
      // HandleMessage returns the bytes it took. A 0 means no whole message is left; breaking
      // there prevents an endless loop, and the check after it then fails because part of the
      // stream remains.
      if (used == 0) break;
      at += used;
      ++count;
    }
    EXPECT_EQ(stream.size(), at);
    return count;
  }
};

}  // namespace

TEST_F(ZolmDispatchTest, StreamOfMessagesReachesTheirHandlers) {
  std::string keepalive = Fixed(ZOLM_KEEPALIVE, 16);
  CYMPutBE32(&keepalive[12], 77);
  std::string proxyOff = Fixed(ZOLM_CHANGE_PROXY, 10);
  std::string proxyOther = proxyOff;
  CYMPutBE16(&proxyOther[8], 2);
  std::vector<int64_t> kills;
  // Registers the callback before any result is fed. Without it the two kill results in the stream
  // would have nowhere to go.
  ASSERT_EQ(CYM_OK, m_manager->KillProcess("app", [&](int64_t r) { kills.push_back(r); }));

  const std::string stream = keepalive + NodeMsg(ZOLM_ADD_NODE_NOTIFY, 5, 0) + NodeMsg(ZOLM_ADD_NODE_NOTIFY, 5, 0) +
                             PacketMsg(ZOLM_SEND_PACKET, "hello") + ResultMsg(ZOLM_KILL_PROCESS_RESPONSE, 0xFFFFFFFF) +
                             proxyOther + AppMsg(ZOLM_ADD_APP, 9) + proxyOff + Fixed(ZOLM_ADD_LINK, 136) +
                             Fixed(210, 20) + ResultMsg(ZOLM_KILL_PROCESS_RESPONSE, 4);
  // Eleven counts every message in the stream, also the ADD_LINK and type 210 messages, for which
  // no effect is checked. Each has to be consumed in full, or what follows would be read from the
  // wrong offset.
  EXPECT_EQ(11u, FeedStream(stream));
  EXPECT_EQ(77u, m_manager->GetState());
  // Node 5 is announced twice in a row, yet reported once.
  EXPECT_EQ((std::vector<std::string>{"up 5"}), m_sink.m_nodeEvents);
  EXPECT_EQ((std::vector<std::string>{"hello"}), m_sink.m_packets);
  EXPECT_EQ(5, m_sink.m_packetFrom.at(0).GetZOLMNodeAddr().m_worda);
  EXPECT_EQ(4u, m_sink.m_packetFrom.at(0).GetNodeId());
  // 0xFFFFFFFF arrives as 4294967295 and not as -1: the 32-bit result is widened without a sign.
  EXPECT_EQ((std::vector<int64_t>{4294967295LL, 4}), kills);  // the callback stays for each result
  EXPECT_EQ((std::vector<std::string>{"up 9"}), m_sink.m_appEvents);
  EXPECT_FALSE(m_manager->IsProxyEnable());
}

TEST_F(ZolmDispatchTest, ShortMessagesAreDroppedUnread) {
  std::string keepalive = Fixed(ZOLM_KEEPALIVE, 12);  // 16 needed
  std::string node = NodeMsg(ZOLM_ADD_NODE_NOTIFY, 5, 0).substr(0, 100);
  // The length field is set to the cut size, so the message is whole as far as the stream is
  // concerned and still too short for its layout. With the old length left in place, the bytes of
  // the next message would be taken as part of this one.
  CYMPutBE16(&node[2], 100);
  std::string app = AppMsg(ZOLM_ADD_APP, 9).substr(0, 200);
  CYMPutBE16(&app[2], 200);
  std::string packet = PacketMsg(ZOLM_SEND_PACKET, "hello");
  CYMPutBE32(&packet[88], 6);  // claims more than it carries
  std::string shutdown = Fixed(ZOLM_SHUTDOWN_PROCESS_REQUEST, 8);
  // A result message that is too long is dropped as well: 16 bytes where the layout has 12.
  std::string kill16 = ResultMsg(ZOLM_KILL_PROCESS_RESPONSE, 1) + "abcd";
  CYMPutBE16(&kill16[2], 16);
  std::string ppp = Message(ZOLM_PPP, "xx");
  // The length field at offset 8 claims 3 bytes of frame where 2 follow.
  CYMPutBE32(&ppp[8], 3);
  std::vector<int64_t> kills;
  m_manager->KillProcess("app", [&](int64_t r) { kills.push_back(r); });
  // Removes the kill request just sent. An empty list at the end then shows that the cut shutdown
  // request got no answer.
  m_owner.m_sent.clear();

  zolm_test::CaptureStdout();
  // All seven are consumed although none takes effect; dropping a message must not stop the
  // stream.
  EXPECT_EQ(7u, FeedStream(keepalive + node + app + packet + shutdown + kill16 + ppp));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(0u, m_manager->GetState());
  EXPECT_EQ(0u, m_manager->GetPeerNodesSize());
  EXPECT_EQ(0u, m_manager->GetAppsManager().GetSize());
  EXPECT_TRUE(m_sink.m_packets.empty());
  EXPECT_FALSE(m_manager->IsShutdownRequested());
  EXPECT_TRUE(kills.empty());
  EXPECT_TRUE(m_owner.m_sent.empty());
}

TEST_F(ZolmDispatchTest, FamilyMessagesWithWrongLengthsPrintTheirLines) {
  std::string oam = Message(116, "abcd");
  // The body has 4 bytes behind a 12-byte header, hence pdulen=16 in the printed line, while the
  // field claims 5.
  CYMPutBE32(&oam[8], 5);
  zolm_test::CaptureStdout();
  EXPECT_EQ(oam.size(), m_manager->HandleMessage(oam.data(), oam.size()));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[ERR] OAM_PDU_NOTIFY pdulen=16")) << out;
  // Well-formed family messages are consumed (their libraries are not held).
  const std::string netconf = Message(101, "<rpc/>");
  EXPECT_EQ(netconf.size(), m_manager->HandleMessage(netconf.data(), netconf.size()));
}

TEST_F(ZolmDispatchTest, NodeAnnouncementsCallBackOnChangeOnly) {
  FeedStream(NodeMsg(ZOLM_ADD_NODE_NOTIFY, 5, 0) + NodeMsg(ZOLM_UPDATE_NODE_NOTIFY, 5, 0) +
             NodeMsg(ZOLM_UPDATE_NODE_NOTIFY, 5, 1) + NodeMsg(ZOLM_UPDATE_NODE_NOTIFY, 6, 2) +
             NodeMsg(ZOLM_REMOVE_NODE_NOTIFY, 5, 0) + NodeMsg(ZOLM_REMOVE_NODE_NOTIFY, 5, 0));
  // Traced for node 5: the add gives "up 5", the update with the same status nothing, the change
  // to status 1 "down 5". The first removal gives "down 5" again although the node was already
  // down, and the second finds no node and stays quiet.
  EXPECT_EQ((std::vector<std::string>{"up 5", "down 5", "down 5"}), m_sink.m_nodeEvents);
  EXPECT_EQ(1u, m_manager->GetPeerNodesSize());  // node 6 stored, no callback for status 2
}

TEST_F(ZolmDispatchTest, ApplicationsOfOthersAreAnnounced) {
  zolm_test::CaptureStdout();
  FeedStream(AppMsg(ZOLM_ADD_APP, 7) + AppMsg(ZOLM_ADD_APP, 8) + AppMsg(ZOLM_ADD_APP, 8) + AppMsg(ZOLM_UPDATE_APP, 8) +
             AppMsg(ZOLM_REMOVE_APP, 8) + AppMsg(ZOLM_REMOVE_APP, 7) + AppMsg(ZOLM_REMOVE_APP, 8));
  const std::string out = zolm_test::GetCapturedStdout();
  // For process 8 the repeated add and the update bring no further callback, and its second
  // removal finds nothing to report.
  EXPECT_EQ((std::vector<std::string>{"up 8", "down 8"}), m_sink.m_appEvents);  // 7 is this process
  EXPECT_NE(std::string::npos, out.find("CZOLMManager::HandleRemoveApp GetJno=8\n"));
  EXPECT_EQ(0u, m_manager->GetAppsManager().GetSize());
}

TEST_F(ZolmDispatchTest, BootEndRebuildsTheProcessTableAndPostsBootOK) {
  // Three bodies that must change nothing: an object without "processes", one that does not parse,
  // and an empty one. The settings in the first are not taken over either.
  FeedStream(Message(ZOLM_BOOT_END_NOTIFY, "{\"settings\":[1]}") + Message(ZOLM_BOOT_END_NOTIFY, "{bad") +
             Message(ZOLM_BOOT_END_NOTIFY, ""));
  // The condition is false throughout, so the loop simply runs for 20 ms. BootOK is posted, and a
  // wrongly posted one would show up in that time.
  PumpUntil([] { return false; }, 20);
  EXPECT_EQ(0, m_sink.m_bootOK);
  EXPECT_EQ("", std::string(m_manager->GetSettings()));

  const std::string boot =
      "{\"processes\":[{\"processname\":\"a\",\"pno\":1},{\"processname\":\"b\",\"pno\":2}],\"settings\":[\"x\"]}";
  FeedStream(Message(ZOLM_BOOT_END_NOTIFY, boot));
  EXPECT_EQ(0, m_sink.m_bootOK);  // posted
  ASSERT_TRUE(PumpUntil([&] { return m_sink.m_bootOK == 1; }));
  EXPECT_EQ(2u, m_manager->GetProcessSize());
  EXPECT_NE(std::string::npos, std::string(m_manager->GetSettings()).find("\"x\""));

  FeedStream(Message(ZOLM_UPDATE_PROCESS_NOTIFY, "{\"processname\":\"b\",\"pno\":9}") +
             Message(ZOLM_UPDATE_PROCESS_NOTIFY, "{\"processname\":\"c\",\"pno\":3}"));
  // The known process b is renumbered from 2 to 9 and reported. The unknown c is added to the
  // table, which grows to 3, without a callback.
  EXPECT_EQ((std::vector<std::string>{"b"}), m_sink.m_updates);
  uint16_t pno = 0;
  EXPECT_EQ(CYM_OK, m_manager->GetPnoByProcessName("b", pno));
  EXPECT_EQ(9, pno);
  EXPECT_EQ(3u, m_manager->GetProcessSize());
}

TEST_F(ZolmDispatchTest, LocalNodeInformationSetsIdsAndDataServer) {
  std::string local = NodeMsg(ZOLM_UPDATE_LOCAL_NODE_INFO, 8, 0);
  FeedStream(local);
  EXPECT_EQ(8u, m_manager->GetNodeId());
  EXPECT_EQ(2u, m_manager->GetClusterId());
  EXPECT_EQ(1u, m_manager->GetDataCenterId());
  CYMInetAddr data;
  m_manager->GetDataServerAddr(data);
  EXPECT_EQ(CYMInetAddr("10.0.0.9:4446"), data);
  // Two separate records: GetNodeId follows the message and becomes 8, while GetLocalNodeAddress
  // keeps the 3 it had before.
  EXPECT_EQ(3u, m_manager->GetLocalNodeAddress().GetNodeId());  // unchanged
}

TEST_F(ZolmDispatchTest, PeerNodePacketCarriesTheKnownNode) {
  FeedStream(NodeMsg(ZOLM_ADD_NODE_NOTIFY, 4, 0) + PacketMsg(ZOLM_SEND_PACKET_TO_PEER_NODE, "p1", 4) +
             PacketMsg(ZOLM_SEND_PACKET_TO_PEER_NODE, "p2", 6) + PacketMsg(ZOLM_SEND_PACKET_BROADCAST, ""));
  // The packet from node 6 is still delivered although that node was not announced. The broadcast
  // goes to the ordinary packet callback, even with an empty payload.
  EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), m_sink.m_peerPackets);
  EXPECT_EQ(4u, m_sink.m_peerPacketFrom[0].GetNodeId());
  EXPECT_EQ(0u, m_sink.m_peerPacketFrom[1].GetNodeId());  // unknown node: an empty address
  EXPECT_EQ((std::vector<std::string>{""}), m_sink.m_packets);
}

TEST_F(ZolmDispatchTest, PPPFrameWithoutALinkIsConsumed) {
  const std::string ppp = Message(ZOLM_PPP, std::string("\xff\x03\xc0\x21", 4));
  EXPECT_EQ(ppp.size(), m_manager->HandleMessage(ppp.data(), ppp.size()));
  EXPECT_FALSE(m_manager->HasPPPLink());
}

TEST_F(ZolmDispatchTest, ShutdownWithoutEndingStopsTheManager) {
  zolm_test::CaptureStdout();
  FeedStream(Fixed(ZOLM_SHUTDOWN_PROCESS_REQUEST, 12));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find(" handle shutdown process request\n"));
  ASSERT_EQ(1u, m_owner.m_sent.size());
  // The answer is a bare 8-byte header: type 61, length 8, the remaining four bytes zero.
  EXPECT_EQ(std::string({0, 61, 0, 8, 0, 0, 0, 0}), m_owner.m_sent[0]);
  EXPECT_EQ(1, m_sink.m_shutdowns);
  EXPECT_EQ(1, m_owner.m_shutdowns);
  EXPECT_TRUE(m_manager->IsShutdownRequested());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
  // With the dynamic-process word 0 the coming link loss changes nothing.
  FeedStream(NodeMsg(ZOLM_ADD_NODE_NOTIFY, 4, 0));
  m_manager->OnPeerDisconnect(0);
  EXPECT_EQ(1u, m_manager->GetPeerNodesSize());
}

TEST_F(ZolmDispatchTest, ShutdownOfAProcessTheServiceDidNotStartEmptiesTheViewsOnLinkLoss) {
  m_manager->OnPeerDisconnect(0);
  m_manager->OnConnected(CYM_OK);
  // Reconnecting started a new request, so its current sequence is asked for and not assumed to be
  // 1. The last argument sets the dynamic-process word, which decides below that losing the link
  // after a shutdown clears the peer nodes.
  const std::string r = RegisterResponse(m_manager->GetRegisterSequence(), 0, "", 0, 30000, 1);
  m_manager->HandleMessage(r.data(), r.size());
  ASSERT_EQ(1u, m_manager->GetDynamicProcess());
  zolm_test::CaptureStdout();
  FeedStream(NodeMsg(ZOLM_ADD_NODE_NOTIFY, 4, 0) + Fixed(ZOLM_SHUTDOWN_PROCESS_REQUEST, 12));
  zolm_test::GetCapturedStdout();
  m_manager->OnPeerDisconnect(0);
  EXPECT_EQ(0u, m_manager->GetPeerNodesSize());
  EXPECT_FALSE(m_manager->IsRegisterTimerRunning());
}

TEST_F(ZolmDispatchTest, OwnerReleasingTheManagerOnShutdownIsSafe) {
  m_owner.m_onShutdown = [&] { m_manager.Reset(); };
  std::string request = Fixed(ZOLM_SHUTDOWN_PROCESS_REQUEST, 12);
  CYMPutBE32(&request[8], 1);
  // The raw pointer is taken beforehand because the callback empties m_manager while HandleMessage
  // is still running. That call has to finish and return the size without the fixture's reference,
  // and the pointer is not used afterwards.
  CZOLMManager* manager = m_manager.Get();
  zolm_test::CaptureStdout();
  EXPECT_EQ(request.size(), manager->HandleMessage(request.data(), request.size()));
  zolm_test::GetCapturedStdout();
  EXPECT_EQ(nullptr, m_manager.Get());
}

TEST_F(ZolmDispatchTest, ShutdownWithEndingEndsTheProcessAboutTwoSecondsLater) {
  // In this style the child process starts the test program anew and runs this test from its
  // beginning, instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        std::string request = Fixed(ZOLM_SHUTDOWN_PROCESS_REQUEST, 12);
        CYMPutBE32(&request[8], 1);
        m_manager->HandleMessage(request.data(), request.size());
        PumpUntil([] { return false; }, 8000);
        exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time includes starting the child, so only a lower bound makes sense. If no signal came
  // within the 8 seconds of pumping, exit(0) would end the child and fail the expectation.
  EXPECT_GE(waited, 1.5);
}
