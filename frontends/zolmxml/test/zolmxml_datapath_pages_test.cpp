// Pages that carry peers' data, run by the zolmxml program against python3
// peers on loopback: an answer never reaches a link other than the one it
// was meant for, whatever the order of a closing peer's events and a new
// peer's connect. Each case waits for the peer's lines (never for a time);
// the peers bound their own waits with socket time-outs.
#include <gtest/gtest.h>

#include <string>

#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

std::string Page(const std::string& declarations, const std::string& main, const std::string& handlers) {
  return "<moxlang scope=\"application\">" + declarations + "<function name=\"main\">" + main +
         "</function><events>" + handlers + "</events></moxlang>";
}

std::string Port(unsigned short port) { return std::to_string(port); }

class DataPathPages : public ::testing::Test {
 protected:
  void SetUp() override { ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3"); }
  void TearDown() override {
    const std::string trace = m_page.Trace();
    EXPECT_EQ(std::string::npos, trace.find("ERROR: AddressSanitizer")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("runtime error:")) << trace;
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

// An HTTP server page answers every request with "nf:" and its path: no
// answer of a reset client A ever reaches the client B after it.
TEST_F(DataPathPages, AnAnswerForAClosedHttpLinkNeverReachesTheNextClient) {
  zolm_test::LoopbackPort port;
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<http-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'h.c'\" disconnected-event=\"'h.d'\" data-event=\"'h.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"h.r\"><http-response object=\"srv\" status=\"'404'\" "
                    "transport-id=\"event.getParam('transportid')\" "
                    "content=\"'nf:' + event.getParam('requestpath')\" continue-on-error=\"true\"/></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "race", kRaceClients, Port(port.Port()) + " http 200");
  EXPECT_EQ("leaks 0 lost 0", RaceResult(peer)) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
}

// The same race against a TCP echo page.
TEST_F(DataPathPages, AnEchoForAClosedTcpLinkNeverReachesTheNextClient) {
  zolm_test::LoopbackPort port;
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'t.c'\" disconnected-event=\"'t.d'\" data-event=\"'t.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"t.r\"><send object=\"srv\" transport-id=\"event.getParam('transportid')\" "
                    "content=\"event.getParam('eventdata')\" continue-on-error=\"true\"/></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "race", kRaceClients, Port(port.Port()) + " tcp 200");
  EXPECT_EQ("leaks 0 lost 0", RaceResult(peer)) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
}

}  // namespace
