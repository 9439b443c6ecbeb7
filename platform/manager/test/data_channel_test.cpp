// The process's UDP data channel against a python3 peer in the part of the
// node's data server: two UDP sockets on 127.0.0.1 (the data server's, and
// another) that report every datagram they receive and send what the test
// asks for. The manager runs with a recording owner, so the 207 reports
// are read from what it sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ZOLMDataChannel.h"
#include "manager_fixture.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace {

using namespace manager_test;

// Socket 0 plays the data server, socket 1 another host. Prints "ports A B",
// then "recv <socket> <source port> <hex>" per datagram; reads
// "send <socket> <port> <hex>" lines.
const char kPeer[] = R"(
import os, select, socket, sys
socks = []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print("ports %d %d" % (socks[0].getsockname()[1], socks[1].getsockname()[1]), flush=True)
stdin = sys.stdin.fileno()
pending = b""
while True:
    ready, _, _ = select.select([stdin] + socks, [], [], 60)
    if not ready:
        break
    for r in ready:
        if r == stdin:
            chunk = os.read(stdin, 65536)
            if not chunk:
                sys.exit(0)
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                _, which, port, data = line.decode().split(" ")
                socks[int(which)].sendto(bytes.fromhex(data), ("127.0.0.1", int(port)))
        else:
            data, source = r.recvfrom(65535)
            print("recv %d %d %s" % (socks.index(r), source[1], data.hex()), flush=True)
)";


// Turns each pair of hex digits into one byte, so "6869" gives "hi". The bound i + 1 < size drops
// a lone last digit, and an empty string gives an empty result. std::stoi throws on a pair without
// a hex digit; the peer's data.hex() prints two digits for every byte.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One "recv" line of the peer, decoded: the index of the peer socket that took the datagram, the
// sender's port and the raw bytes. The index shows which of two destinations the channel chose.
struct CDatagram {
  int socket = -1;
  uint16_t source = 0;
  std::string bytes;
};

// Owns the python child and both pipes to it. Port, Addr and Send are of use after Start has
// succeeded, since the ports stay 0 until the child's first line is parsed. Datagrams pile up in
// m_received in the order printed and are not cleared, so tests index them from the start.
class CPythonPeer {
 public:
  bool Start(const std::string& dir) {
    const std::string script = dir + "/udp_peer.py";
    zolm_test::WriteFile(script, kPeer);
    int in[2], out[2];
    // Close-on-exec keeps these four descriptors out of the python process, while the copies made
    // by dup2 carry no such flag and stay open. A child that inherited the write end of its own
    // stdin would not see end of file when the parent closes m_in.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      // Reached when execl fails. _exit leaves without running the test program's exit handlers in
      // the child; the parent then gets no ports line and Start returns false at the 30-second
      // limit.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // Reading must not block: Poll serves as a loop condition, and WaitReceived has to run this
    // thread's loop between two looks at the pipe.
    fcntl(m_out, F_SETFL, O_NONBLOCK);
    if (!zolm_test::WaitUntil([&] { return Poll(), m_ports[0] != 0; }, 30000)) return false;
    return true;
  }
  ~CPythonPeer() {
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    // m_pid is -1 before Start and after a failed fork, and kill with -1 would signal every
    // process the user may signal. waitpid collects the killed child so that no zombie stays
    // behind.
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  uint16_t Port(int socket) const { return m_ports[socket]; }
  CYMInetAddr Addr(int socket) const { return CYMInetAddr("127.0.0.1", m_ports[socket]); }
  // For socket 1, port 5000 and "hi" the line is "send 1 5000 6869". The chosen socket decides the
  // sender address the channel sees. The ASSERT returns from Send alone, so after a failed write
  // the calling test still runs on.
  void Send(int socket, uint16_t port, const std::string& bytes) {
    const std::string line =
        "send " + std::to_string(socket) + " " + std::to_string(port) + " " + zolm_test::HexText(bytes) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), write(m_in, line.data(), line.size()));
  }
  // Reads what the peer printed so far.
  void Poll() {
    char buffer[65536];
    ssize_t n;
    while ((n = read(m_out, buffer, sizeof(buffer))) > 0) m_text.append(buffer, static_cast<size_t>(n));
    size_t end;
    // A read may end in the middle of a line. Complete lines are taken off the front and the rest
    // waits in m_text for the next call.
    while ((end = m_text.find('\n')) != std::string::npos) {
      std::istringstream line(m_text.substr(0, end));
      m_text.erase(0, end + 1);
      std::string word;
      line >> word;
      if (word == "ports") {
        line >> m_ports[0] >> m_ports[1];
      } else if (word == "recv") {
        CDatagram d;
        std::string hex;
        // A datagram without bytes prints nothing after the port; hex then stays empty and so does
        // d.bytes.
        line >> d.socket >> d.source >> hex;
        d.bytes = Unhex(hex);
        m_received.push_back(d);
      }
    }
  }
  // Runs this thread's loop until the peer holds `count` datagrams.
  bool WaitReceived(size_t count) {
    // The count is the total since the start, not the number of new datagrams: a test that has
    // seen one waits for 2 next.
    return zolm_test::PumpUntil([&] { return Poll(), m_received.size() >= count; }, 30000);
  }

  std::vector<CDatagram> m_received;

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  uint16_t m_ports[2] = {0, 0};
  std::string m_text;
};

using manager_link::CRecordingDataSink;

// A data packet as the data plane carries it: source node (dc, cluster,
// node), `d` in the data-length field, `payload` after the header.
std::string Packet(uint32_t dc, uint32_t cluster, uint32_t node, uint32_t d, const std::string& payload,
                   uint16_t total = 0) {
  // With "hello" and d = 5, the 92 header bytes and the payload give a total of 97. The arguments
  // come as datacenter, cluster, node, but the header holds the cluster first, at 8, and the
  // datacenter at 12. Fields not written here stay zero.
  std::string p(sizeof(ZOLMPacketPDU), '\0');
  CYMPutBE16(&p[0], ZOLM_DATA);
  // A nonzero total replaces the computed length, so a test can announce 200 bytes in a datagram
  // of 100.
  CYMPutBE16(&p[2], total ? total : static_cast<uint16_t>(p.size() + payload.size()));
  CYMPutBE32(&p[8], cluster);
  CYMPutBE32(&p[12], dc);
  CYMPutBE32(&p[16], node);
  CYMPutBE32(&p[88], d);
  return p + payload;
}

std::string PublicAddrReply(const CYMInetAddr& addr) {
  std::string r(sizeof(ZOLMGetPublicAddrResPDU), '\0');
  CYMPutBE16(&r[0], ZOLM_GET_PUBLIC_ADDR_RESPONSE);
  CYMPutBE16(&r[2], static_cast<uint16_t>(r.size()));
  inetaddr_to_pdu(addr, reinterpret_cast<ZOLMInetAddrCommon*>(&r[8]));
  return r;
}

class DataChannelTest : public CManagerFixture {
 protected:
  void SetUp() override {
    CManagerFixture::SetUp();
    ZOLM_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "python3");
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    ASSERT_TRUE(m_peer.Start(m_root.path()));
    // The node's data server is the peer's socket 0 (message 188).
    CZOLMNode local;
    // The ids are datacenter 1, cluster 2 and node 3, which the first test expects back as the
    // source of an outgoing packet. The message has to be handled before data is sent, because it
    // also tells the manager where the data server is.
    local.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
    local.SetPublicDataAddr(m_peer.Addr(0));
    const std::string info = NodeNotifyMessage(ZOLM_UPDATE_LOCAL_NODE_INFO, local);
    m_manager->HandleMessage(info.data(), info.size());
    // The 7 is this process's number; outgoing packets carry it at offset 44.
    ASSERT_EQ(CYM_OK, m_manager->Init_inet(&m_sink, 7, CYMInetAddr("127.0.0.1:1")));
  }
  CZOLMClientDataChannel& Channel() { return m_manager->GetClientDataChannel(); }
  void Open(IZOLMDataChannelSink* sink) {
    // Port 0 lets the system pick a free port, so the real one has to be read back: the peer needs
    // it to send to the channel.
    ASSERT_EQ(CYM_OK, Channel().OpenDataChannel(sink, CYMInetAddr("127.0.0.1:0")));
    ASSERT_EQ(CYM_OK, Channel().GetBoundAddr(m_bound));
  }
  // The 207 reports the manager sent: address and result.
  std::vector<std::pair<CYMInetAddr, uint32_t>> Reports() const {
    std::vector<std::pair<CYMInetAddr, uint32_t>> out;
    for (const std::string& m : m_owner.m_sent) {
      // A report is 32 bytes long, with the address at offset 8 and the result at 28. The size is
      // checked before those fields are read.
      if (ZOLMGetMessageType(m.data()) != ZOLM_CLIENT_DATA_CHANNEL_NOTIFY || m.size() != 32) continue;
      CYMInetAddr addr;
      pdu_to_inetaddr(reinterpret_cast<const ZOLMInetAddrCommon*>(&m[8]), addr);
      out.emplace_back(addr, CYMGetBE32(&m[28]));
    }
    return out;
  }

  CPythonPeer m_peer;
  CRecordingDataSink m_data;
  CYMInetAddr m_bound;
};

TEST_F(DataChannelTest, DataGoesToTheDataServerBehindTheHeaderWithTheIdsInPlace) {
  Open(&m_data);
  CZOLMAddress destination;
  CZOLMNodeAddress node(4, 5, 6);
  node.m_worda = 9;
  destination.SetZOLMNodeAddr(node);
  const std::string payload(100, 'p');
  CYMMessageBlock data(payload.size(), payload.data(), CYMMessageBlock::DONT_DELETE, payload.size());
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, Channel().SendZOLMData(data, destination));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("CZOLMDataChannel::SendZOLMData, peer=" + m_peer.Addr(0).ToString()))
      << out;
  // The caller's block is left as it was.
  EXPECT_EQ(payload, data.FlattenChained());
  EXPECT_EQ(nullptr, data.GetNext());

  ASSERT_TRUE(m_peer.WaitReceived(1));
  const CDatagram& d = m_peer.m_received[0];
  EXPECT_EQ(0, d.socket);
  EXPECT_EQ(m_bound.GetPort(), d.source);
  ASSERT_EQ(192u, d.bytes.size());
  // The type and the offsets are written as plain numbers, so this checks the bytes on the wire
  // and not just that both ends share the same constants. The total is 92 + 100 = 192.
  EXPECT_EQ(73u, CYMGetBE16(&d.bytes[0]));
  EXPECT_EQ(192u, CYMGetBE16(&d.bytes[2]));
  EXPECT_EQ(2u, CYMGetBE32(&d.bytes[8]));   // cluster
  EXPECT_EQ(1u, CYMGetBE32(&d.bytes[12]));  // datacenter
  EXPECT_EQ(3u, CYMGetBE32(&d.bytes[16]));  // node
  EXPECT_EQ(7u, CYMGetBE16(&d.bytes[44]));  // jno
  ZOLMNodeLocation expected;
  // The destination fills the 40 bytes from 48 to 87, directly before the data length at 88.
  // Comparing the whole block covers the 9 in m_worda too.
  node.ToPdu(&expected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expected), sizeof(expected)), d.bytes.substr(48, 40));
  EXPECT_EQ(100u, CYMGetBE32(&d.bytes[88]));
  EXPECT_EQ(payload, d.bytes.substr(92));
}

TEST_F(DataChannelTest, PeersAreReachedAtTheirPublicAddressWhenItHasAPortElseTheLocalOne) {
  Open(&m_data);
  CZOLMApp withPublic, withoutPublic;
  withPublic.SetDataChannel(m_peer.Addr(0));
  withPublic.SetPublicDataChannel(m_peer.Addr(1));
  withoutPublic.SetDataChannel(m_peer.Addr(0));
  withoutPublic.SetPublicDataChannel(CYMInetAddr("127.0.0.1", 0));
  CYMMessageBlock data(3, "abc", CYMMessageBlock::DONT_DELETE, 3);
  EXPECT_EQ(CYM_OK, Channel().SendToPeer(data, withPublic));
  // Waiting between the two sends fixes the order in m_received. With datagrams pending on both
  // sockets at once, the peer would print socket 0 first, whichever was sent first.
  ASSERT_TRUE(m_peer.WaitReceived(1));
  EXPECT_EQ(CYM_OK, Channel().SendToPeer(data, withoutPublic));
  ASSERT_TRUE(m_peer.WaitReceived(2));
  EXPECT_EQ(1, m_peer.m_received[0].socket);
  EXPECT_EQ(0, m_peer.m_received[1].socket);
  EXPECT_EQ("abc", m_peer.m_received[1].bytes.substr(92));
}

TEST_F(DataChannelTest, DataAboveTheLengthFieldsReachIsRefusedAndNothingIsSent) {
  Open(&m_data);
  CZOLMApp app;
  // One byte over the limit. Had either refused call sent something, it would be the first
  // datagram at the peer; the one checked below has 92 + 5 = 97 bytes, which is the small block.
  const std::string big(kZOLMMaxPacketData + 1, 'b');
  CYMMessageBlock tooLong(big.size(), big.data(), CYMMessageBlock::DONT_DELETE, big.size());
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Channel().SendToAppPeer(tooLong, app, m_peer.Addr(0)));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Channel().SendZOLMData(tooLong, app));
  CYMMessageBlock small(5, "small", CYMMessageBlock::DONT_DELETE, 5);
  EXPECT_EQ(CYM_OK, Channel().SendToAppPeer(small, app, m_peer.Addr(0)));
  ASSERT_TRUE(m_peer.WaitReceived(1));
  EXPECT_EQ(97u, m_peer.m_received[0].bytes.size());
}

TEST_F(DataChannelTest, OnlyAWholeDataPacketReachesTheSink) {
  Open(&m_data);
  struct Case {
    const char* name;
    std::string datagram;
  };
  // Each entry breaks one condition. The second and third are 100 bytes long, but one announces
  // 200 in all and the other 50 bytes of data where 8 follow. The fourth announces 60, less than
  // the 92-byte header. The last is 8 bytes with type 99; its explicit length is needed because
  // the literal contains zero bytes.
  const Case ignored[] = {
      {"7 bytes", Packet(1, 2, 4, 0, "").substr(0, 7)},
      {"a total above the bytes received", Packet(1, 2, 4, 8, "12345678", 200)},
      {"a data length beyond the datagram", Packet(1, 2, 4, 50, std::string(8, 'x'))},
      {"a total shorter than the header", Packet(1, 2, 4, 0, "", 60)},
      {"an unknown type", std::string("\x00\x63\x00\x08\x00\x00\x00\x00", 8)},
  };
  for (const Case& c : ignored) m_peer.Send(1, m_bound.GetPort(), c.datagram);
  // Sent last from the same socket, the whole packet arrives last.
  m_peer.Send(1, m_bound.GetPort(), Packet(1, 2, 4, 5, "hello") + "trailing");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !m_data.m_data.empty(); }, 30000));
  // One entry means that none of the ignored datagrams came through. The last packet announces 97
  // bytes while 105 arrive, and the sink gets "hello" without the 8 trailing bytes.
  ASSERT_EQ(1u, m_data.m_data.size());
  EXPECT_EQ("hello", m_data.m_data[0]);
  EXPECT_EQ(1u, m_data.m_sources[0].GetDataCenterId());
  EXPECT_EQ(2u, m_data.m_sources[0].GetClusterId());
  EXPECT_EQ(4u, m_data.m_sources[0].GetNodeId());
  EXPECT_EQ(0u, m_data.m_sources[0].GetJno());
  EXPECT_EQ(m_peer.Addr(1), m_data.m_from[0]);
}

TEST_F(DataChannelTest, OnlyTheAskedDataServerMovesThePublicAddress) {
  Open(&m_data);
  ASSERT_EQ(CYM_OK, Channel().SendGetPublicAddrRequest());
  ASSERT_TRUE(m_peer.WaitReceived(1));
  EXPECT_EQ(0, m_peer.m_received[0].socket);
  // As long as its 28-byte answer, the padding zero.
  EXPECT_EQ(std::string("\x00\xd3\x00\x1c", 4) + std::string(24, '\0'), m_peer.m_received[0].bytes);

  // Both addresses come from ranges reserved for documentation, and they differ so that the result
  // tells which reply was used.
  const CYMInetAddr forged("192.0.2.66:6666"), seen("198.51.100.7:4321");
  m_peer.Send(1, m_bound.GetPort(), PublicAddrReply(forged));
  m_peer.Send(0, m_bound.GetPort(), PublicAddrReply(seen));
  // Sent after the forged one, the reply is taken after it was judged.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !Reports().empty(); }, 30000));
  EXPECT_EQ(seen, Channel().GetPublicAddr());
  // A single report shows that the reply from socket 1 was not passed on to the service either.
  ASSERT_EQ(1u, Reports().size());
  EXPECT_EQ(seen, Reports()[0].first);
  EXPECT_EQ(0u, Reports()[0].second);
}

TEST_F(DataChannelTest, WithoutASinkDataIsDroppedAndClosingReportsTheLocalAddressWith10001) {
  zolm_test::LoopbackPort port(true);
  const CYMInetAddr local("127.0.0.1", port.Free());
  ASSERT_EQ(CYM_OK, Channel().OpenDataChannel(nullptr, local));
  ASSERT_EQ(CYM_OK, Channel().SendGetPublicAddrRequest());
  ASSERT_TRUE(m_peer.WaitReceived(1));
  // The packet is taken in and dropped before the reply that follows it.
  m_peer.Send(0, local.GetPort(), Packet(1, 2, 4, 5, "hello"));
  m_peer.Send(0, local.GetPort(), PublicAddrReply(local));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !Reports().empty(); }, 30000));

  EXPECT_EQ(CYM_OK, Channel().CloseDataChannel());
  // The first report came from the reply, with result 0 as in the test above; closing added the
  // second.
  ASSERT_EQ(2u, Reports().size());
  EXPECT_EQ(local, Reports()[1].first);
  EXPECT_EQ(10001u, Reports()[1].second);
  CYMMessageBlock data(1, "x", CYMMessageBlock::DONT_DELETE, 1);
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Channel().SendToAppPeer(data, CZOLMApp(), m_peer.Addr(0)));
}

// A data packet the service delivers over the link reaches the sink with
// no sender address; one whose data passes its end is dropped.
TEST_F(DataChannelTest, APacketOverTheLinkReachesTheSinkWithAnEmptySender) {
  Open(&m_data);
  // Announces 10 bytes of data but carries 5. HandleMessage delivers within the call, so the sink
  // can be checked below without running the loop.
  const std::string cut = Packet(1, 2, 4, 10, "short");
  m_manager->HandleMessage(cut.data(), cut.size());
  const std::string whole = Packet(1, 2, 4, 4, "over");
  m_manager->HandleMessage(whole.data(), whole.size());
  ASSERT_EQ(1u, m_data.m_data.size());
  EXPECT_EQ("over", m_data.m_data[0]);
  EXPECT_EQ(4u, m_data.m_sources[0].GetNodeId());
  EXPECT_FALSE(m_data.m_from[0].IsSet());
}

}  // namespace
