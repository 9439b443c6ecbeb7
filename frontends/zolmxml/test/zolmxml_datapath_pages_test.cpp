// Pages that carry peers' data, run by the zolmxml program against python3
// peers on loopback: an answer never reaches a link other than the one it
// was meant for, whatever the order of a closing peer's events and a new
// peer's connect; bytes that pass through a page's handler come out as they
// went in. Each case waits for the peer's lines (never for a time); the
// peers bound their own waits with socket time-outs.
#include <gtest/gtest.h>

#include <string>

#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

using zolmxml_test::Page;
using zolmxml_test::Port;
using zolmxml_test::WebSocketEchoPage;


class DataPathPages : public ::testing::Test {
 protected:
  void SetUp() override { ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3"); }
  void TearDown() override {
    ExpectNoSanitizerReport(m_page);
  }
  CPageProcess m_page;
};

// Client A sends a request and resets its connection at once (SO_LINGER 0),
// so that its data event is still queued for the page when its link ends;
// client B connects right after and then asks for its own answer. Whatever
// B reads before its own answer would be A's. Rounds are bounded; the
// program prints "leaks <n> lost <n>" at the end.
const char kRaceClients[] =
    "import socket, struct, sys\n"
    "port, kind, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])\n"
    "def request(path):\n"
    "    if kind == 'http':\n"
    "        return b'GET ' + path + b' HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'\n"
    "    return path\n"
    "leaks = lost = 0\n"
    "for i in range(rounds):\n"
    "    a = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
    "    a.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
    "    a.sendall(request(b'/secret-of-A-%d' % i))\n"
    "    a.close()\n"
    "    b = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
    "    mine = b'/b-%d' % i\n"
    "    b.sendall(request(mine))\n"
    "    data = b''\n"
    "    try:\n"
    "        while mine not in data:\n"
    "            chunk = b.recv(65536)\n"
    "            if not chunk:\n"
    "                break\n"
    "            data += chunk\n"
    "    except socket.timeout:\n"
    "        pass\n"
    "    if mine not in data:\n"
    "        lost += 1\n"
    "    if b'secret' in data:\n"
    "        leaks += 1\n"
    "        print('leak', i, data[:120], flush=True)\n"
    "    b.close()\n"
    "print('leaks', leaks, 'lost', lost, flush=True)\n";

// The last line of the race clients.
std::string RaceResult(CPythonPeer& peer) {
  std::string line;
  for (std::string next = peer.Line(); !next.empty(); next = peer.Line()) line = next;
  return line;
}

// Starts a page whose `element` listens on a fresh port (events `prefix`.c,
// .d and .r) with `handlers`, then runs the race clients of `kind` on it.
void ExpectNoLeakInTheRace(CPageProcess& page, const char* element, const std::string& prefix,
                           const std::string& handlers, const char* kind) {
  zolm_test::LoopbackPort port;
  page.Start(Page("<object name=\"srv\"/>",
                  std::string("<") + element + " object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                      "'\" connected-event=\"'" + prefix + ".c'\" disconnected-event=\"'" + prefix +
                      ".d'\" data-event=\"'" + prefix + ".r'\"/><log>listening</log>",
                  handlers));
  ASSERT_TRUE(page.WaitFor("listening")) << page.Dump();
  CPythonPeer peer(page.Root(), "race", kRaceClients, Port(port.Port()) + " " + kind + " 200");
  EXPECT_EQ("leaks 0 lost 0", RaceResult(peer)) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
}

// An HTTP server page answers every request with "nf:" and its path: no
// answer of a reset client A ever reaches the client B after it.
TEST_F(DataPathPages, AnAnswerForAClosedHttpLinkNeverReachesTheNextClient) {
  ExpectNoLeakInTheRace(m_page, "http-server", "h",
                        "<onevent event=\"h.r\"><http-response object=\"srv\" status=\"'404'\" "
                        "transport-id=\"event.getParam('transportid')\" "
                        "content=\"'nf:' + event.getParam('requestpath')\" continue-on-error=\"true\"/></onevent>",
                        "http");
}

// The same race against a TCP echo page.
TEST_F(DataPathPages, AnEchoForAClosedTcpLinkNeverReachesTheNextClient) {
  ExpectNoLeakInTheRace(m_page, "tcp-acceptor", "t",
                        "<onevent event=\"t.r\"><send object=\"srv\" transport-id=\"event.getParam('transportid')\" "
                        "content=\"event.getParam('eventdata')\" continue-on-error=\"true\"/></onevent>",
                        "tcp");
}

// ------------------------------------------------------- binary data

// The payloads each echo case sends, and the check of what came back:
// "same <n>" for every payload echoed byte for byte, else "differs" with
// the bytes. NUL, bytes that are no UTF-8, every byte value; and one UTF-8
// text, which stays text.
const char kEchoHead[] =
    "import base64, hashlib, os, socket, struct, sys\n"
    "port, kind = int(sys.argv[1]), sys.argv[2]\n"
    "payloads = [b'a\\x00b', b'\\xff\\x80', bytes(range(256)), 'h\\u00e9llo \\u20ac'.encode()]\n"
    "def check(i, sent, got):\n"
    "    print('same' if got == sent else 'differs', i, got.hex(), flush=True)\n";

const char kEchoTcp[] =
    "s = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
    "for i, p in enumerate(payloads):\n"
    "    s.sendall(p)\n"
    "    got = b''\n"
    "    while len(got) < len(p):\n"
    "        chunk = s.recv(4096)\n"
    "        if not chunk:\n"
    "            break\n"
    "        got += chunk\n"
    "    check(i, p, got)\n";

const char kEchoUdp[] =
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.settimeout(30)\n"
    "for i, p in enumerate(payloads):\n"
    "    s.sendto(p, ('127.0.0.1', port))\n"
    "    check(i, p, s.recvfrom(4096)[0])\n";

// A WebSocket client of its own (no library that would check the text of
// a frame): binary frames out, the payload of each answer frame in. The
// server's WebSocket event is text up to its first zero byte, so the
// payloads here hold none.
const char kEchoWebSocket[] =
    "payloads = [b'\\xff\\x80', bytes(range(1, 256)), 'h\\u00e9llo \\u20ac'.encode()]\n"
    "s = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
    "key = base64.b64encode(os.urandom(16))\n"
    "s.sendall(b'GET /ws HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n'\n"
    "          b'Sec-WebSocket-Key: ' + key + b'\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n')\n"
    "buf = b''\n"
    "while b'\\r\\n\\r\\n' not in buf:\n"
    "    chunk = s.recv(4096)\n"
    "    if not chunk:\n"
    "        sys.exit('no upgrade')\n"
    "    buf += chunk\n"
    "buf = buf[buf.index(b'\\r\\n\\r\\n') + 4:]\n"
    "def need(n):\n"
    "    global buf\n"
    "    while len(buf) < n:\n"
    "        chunk = s.recv(4096)\n"
    "        if not chunk:\n"
    "            sys.exit('closed')\n"
    "        buf += chunk\n"
    "    out, buf = buf[:n], buf[n:]\n"
    "    return out\n"
    "for i, p in enumerate(payloads):\n"
    "    mask = os.urandom(4)\n"
    "    head = bytes([0x82, 0x80 | 126]) + struct.pack('>H', len(p)) if len(p) >= 126 else bytes([0x82, 0x80 | len(p)])\n"
    "    s.sendall(head + mask + bytes(b ^ mask[j % 4] for j, b in enumerate(p)))\n"
    "    b0, b1 = need(2)\n"
    "    n = b1 & 0x7f\n"
    "    if n == 126:\n"
    "        n = struct.unpack('>H', need(2))[0]\n"
    "    check(i, b'echo ' + p, need(n))\n";

std::string EchoResult(CPythonPeer& peer, size_t payloads) {
  std::string all;
  for (size_t i = 0; i < payloads; ++i) all += peer.Line() + "\n";
  return all;
}

std::string Same(size_t payloads) {
  std::string all;
  for (size_t i = 0; i < payloads; ++i) all += "same " + std::to_string(i) + " ";
  return all;
}

// What the echo lines say, without the bytes of the ones that came back
// right.
std::string Verdicts(const std::string& lines) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = lines.substr(start, end - start);
    if (line.rfind("same ", 0) == 0) {
      out += line.substr(0, line.find(' ', 5)) + " ";
    } else {
      out += line + " ";
    }
  }
  return out;
}

// A TCP and a UDP echo page: every byte of each payload comes back.
TEST_F(DataPathPages, TcpAndUdpEchoPagesKeepEveryByte) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    CPageProcess page;
    zolm_test::LoopbackPort port(udp);
    const unsigned short number = udp ? port.Free() : port.Port();
    const std::string kind = udp ? "udp" : "tcp";
    page.Start(Page("<object name=\"srv\"/>",
                    "<" + kind + "-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(number) +
                        "'\" connected-event=\"'n.c'\" disconnected-event=\"'n.d'\" data-event=\"'n.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"n.r\"><send object=\"srv\" transport-id=\"event.getParam('transportid')\" "
                    "content=\"event.getParam('eventdata')\"/><log>echoed</log></onevent>"));
    ASSERT_TRUE(page.WaitFor("listening")) << page.Dump();
    CPythonPeer peer(page.Root(), "echo", std::string(kEchoHead) + (udp ? kEchoUdp : kEchoTcp),
                     Port(number) + " " + kind);
    EXPECT_EQ(Same(4), Verdicts(EchoResult(peer, 4))) << peer.Seen() << page.Dump();
    EXPECT_EQ(0, peer.Close()) << peer.Seen();
    EXPECT_EQ(std::string::npos, page.Trace().find("malformed")) << page.Dump();
  }
}

// A WebSocket of an HTTP server page: binary frames of every byte value but
// zero come back byte for byte (in the page's text answer).
TEST_F(DataPathPages, AWebSocketPageKeepsEveryByteOfABinaryFrame) {
  zolm_test::LoopbackPort port;
  m_page.Start(WebSocketEchoPage(port.Port()));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "ws", std::string(kEchoHead) + kEchoWebSocket, Port(port.Port()) + " ws");
  EXPECT_EQ(Same(3), Verdicts(EchoResult(peer, 3))) << peer.Seen() << m_page.Dump();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
}

// ------------------------------------------------------- UDP links

// A UDP echo page that logs its links' connected and disconnected events.
std::string UdpEchoPage(unsigned short port, const std::string& idleAttribute) {
  return Page("<object name=\"u\"/>",
              "<udp-acceptor object=\"u\" listen=\"'127.0.0.1:" + Port(port) + "'\" " + idleAttribute +
                  " connected-event=\"'u.c'\" disconnected-event=\"'u.d'\" data-event=\"'u.r'\"/>"
                  "<log>listening</log>",
              "<onevent event=\"u.c\"><log>c {{event.getParam('transportid')}}</log></onevent>"
              "<onevent event=\"u.d\"><log>d {{event.getParam('transportid')}}</log></onevent>"
              "<onevent event=\"u.r\"><send object=\"u\" transport-id=\"event.getParam('transportid')\" "
              "content=\"event.getParam('eventdata')\" continue-on-error=\"true\"/></onevent>");
}

// Starts the UDP echo page on a fresh port and waits until it listens; the
// port's number.
unsigned short StartUdpEcho(CPageProcess& page, const std::string& idleAttribute) {
  zolm_test::LoopbackPort port(true);
  const unsigned short number = port.Free();
  page.Start(UdpEchoPage(number, idleAttribute));
  EXPECT_TRUE(page.WaitFor("listening")) << page.Dump();
  return number;
}

// Sends "first", waits until the file named second appears (a minute at
// most), then sends "again"; prints each answer.
const char kIdlePeer[] =
    "import os, socket, sys, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.settimeout(30)\n"
    "s.sendto(b'first', ('127.0.0.1', int(sys.argv[1])))\n"
    "print(s.recvfrom(100)[0].decode(), flush=True)\n"
    "for i in range(6000):\n"  // until the test says the link has ended (a minute at most)
    "    if os.path.exists(sys.argv[2]):\n"
    "        break\n"
    "    time.sleep(0.01)\n"
    "s.sendto(b'again', ('127.0.0.1', int(sys.argv[1])))\n"
    "print(s.recvfrom(100)[0].decode(), flush=True)\n";

// A link no datagram came or went on for "idle-timeout" seconds ends with
// its disconnected event; the same peer later gets a new link.
TEST_F(DataPathPages, AnIdleUdpLinkEndsWithItsDisconnectedEvent) {
  const unsigned short number = StartUdpEcho(m_page, "idle-timeout=\"3\"");
  ASSERT_FALSE(HasFailure());
  const std::string go = m_page.Root() + "/go";
  CPythonPeer peer(m_page.Root(), "idle", kIdlePeer, Port(number) + " '" + go + "'");
  EXPECT_EQ("first", peer.Line()) << peer.Seen();
  const bool ended = m_page.WaitFor("d 1");
  zolm_test::WriteFile(go, "");
  ASSERT_TRUE(ended) << m_page.Dump();
  EXPECT_EQ("again", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("c 1", 2)) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("d 1")) << m_page.Dump();
}

// With every one of the 8000 ids in use, a new peer still gets a link: the
// least recently used one ends first (with its disconnected event).
TEST_F(DataPathPages, AFullUdpListenerEndsItsLeastRecentLinkForANewPeer) {
  const unsigned short number = StartUdpEcho(m_page, "");
  ASSERT_FALSE(HasFailure());
  // Each sender from an address of its own (all of 127/8 is loopback).
  const char program[] =
      "import socket, sys\n"
      "port = int(sys.argv[1])\n"
      "def echo(address, word):\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    s.settimeout(30)\n"
      "    s.bind((address, 0))\n"
      "    s.sendto(word, ('127.0.0.1', port))\n"
      "    try:\n"
      "        got = s.recvfrom(100)[0]\n"
      "    except socket.timeout:\n"
      "        got = b'nothing'\n"
      "    s.close()\n"
      "    return got\n"
      "answered = sum(echo('127.1.%d.%d' % (i // 250, i % 250 + 1), b'x') == b'x' for i in range(8000))\n"
      "print('answered', answered, flush=True)\n"
      "print('late', echo('127.2.0.1', b'late').decode(), flush=True)\n";
  CPythonPeer peer(m_page.Root(), "full", program, Port(number));
  EXPECT_EQ("answered 8000", peer.Line()) << peer.Seen();
  EXPECT_EQ("late late", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  // The first sender's link was the least recently used.
  ASSERT_TRUE(m_page.WaitFor("d 1")) << m_page.Dump();
  EXPECT_EQ(2u, m_page.Count("c 1"));
}

}  // namespace
