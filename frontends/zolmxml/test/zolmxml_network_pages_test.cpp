// Pages with network objects run by the zolmxml program: TCP, UDP, local
// IPC and shared-memory IPC acceptors and connectors with "send",
// "disconnect" and "release-object", against python3 peers on loopback.
// Each case waits for the page's log lines (never for a time); the peers
// bound their own waits with socket time-outs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

using zolmxml_test::Page;
using zolmxml_test::Port;


// The numbers the log lines "<prefix><n>..." carry, in order.
std::vector<unsigned> IdsAfter(const std::vector<std::string>& log, const std::string& prefix) {
  // std::stoul stops at the first character that is not a digit, so with the prefix "echoed " the
  // line "echoed 12 alpha" gives 12. A line that has the prefix but no number after it throws
  // std::invalid_argument, so a prefix must be one that only numbered lines begin with. The
  // trailing space matters: "d " takes "d 5" but not "dead started".
  std::vector<unsigned> ids;
  for (const std::string& line : log) {
    // rfind with position 0 can match only at the start of the line, so a prefix found further
    // inside a line does not count.
    if (line.rfind(prefix, 0) == 0) ids.push_back(static_cast<unsigned>(std::stoul(line.substr(prefix.size()))));
  }
  return ids;
}

// Compares whole lines and gives the first match. A missing line gives log.size(), which ranks it
// behind the lines that are present, so an EXPECT_LT on two positions fails when its left-hand
// line was never logged.
size_t IndexOf(const std::vector<std::string>& log, const std::string& line) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == line) return i;
  }
  // One past the last valid index: callers may compare this value but must not index the log with
  // it.
  return log.size();
}

// Put in front of each peer script. exact() loops because a stream recv may return only part of
// the data, and it returns a short text when the other side closes early. say() flushes because
// the test reads the lines while the script is still running. refused() turns only
// ConnectionRefusedError into True; a time-out is raised and ends the script. The time-out given
// to create_connection stays on the socket and so bounds later recv calls too.
const char kPythonHead[] =
    "import socket, sys, time\n"
    "def tcp(port):\n"
    "    return socket.create_connection(('127.0.0.1', port), timeout=30)\n"
    "def refused(port):\n"
    "    try:\n"
    "        tcp(port).close()\n"
    "        return False\n"
    "    except ConnectionRefusedError:\n"
    "        return True\n"
    "def exact(s, n):\n"
    "    data = b''\n"
    "    while len(data) < n:\n"
    "        chunk = s.recv(n - len(data))\n"
    "        if not chunk:\n"
    "            break\n"
    "        data += chunk\n"
    "    return data.decode()\n"
    "def say(*words):\n"
    "    print(*words, flush=True)\n";

// Handlers of a TCP server object "srv" whose events are "tcp.c", "tcp.d"
// and "tcp.r": every block is echoed on its link, "bye" makes the script
// disconnect the link, and the disconnected handler tries a late send on
// the id that ended.
const char kTcpEchoHandlers[] =
    "<onevent event=\"tcp.c\"><log>c {{event.getParam('transportid')}} {{event.getParam('objectid')}}</log>"
    "</onevent>"
    "<onevent event=\"tcp.r\"><if cond=\"event.getParam('eventdata') == 'bye'\"><then>"
    "<disconnect object=\"srv\" transport-id=\"event.getParam('transportid')\"/>"
    "<log>script closed {{event.getParam('transportid')}}</log></then></if>"
    "<if cond=\"event.getParam('eventdata') != 'bye'\"><then>"
    "<send object=\"srv\" transport-id=\"event.getParam('transportid')\" content=\"event.getParam('eventdata')\"/>"
    "<log>echoed {{event.getParam('transportid')}} {{event.getParam('eventdata')}}</log></then></if></onevent>"
    "<onevent event=\"tcp.d\"><log>d {{event.getParam('transportid')}}</log>"
    "<send object=\"srv\" transport-id=\"event.getParam('transportid')\" content=\"'late'\" "
    "continue-on-error=\"true\"/><log>after late send</log></onevent>";

// The attribute values are expressions, which is why the address and the event names carry their
// own single quotes inside the double ones. "listening" is logged only after the acceptor element
// has succeeded, so a test that waits for that line can let its clients connect at once.
std::string TcpAcceptorPage(unsigned short port) {
  return Page("<object name=\"srv\"/>",
              "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port) +
                  "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"/>"
                  "<log>listening</log>",
              kTcpEchoHandlers);
}

// gtest builds a new fixture object for each test, so each one has its own runner process and root
// folder. The usual order is: start the page, wait for its "listening" line, run the peer, then
// check the log, trace and output. Where the page is the connecting side, the peer comes first
// because the page needs its address; m_page.Root() can be used before Start for that.
class NetworkPages : public ::testing::Test {
 protected:
  // The peers are python3 scripts, so the tool is checked before a test starts any process.
  void SetUp() override { ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3"); }
  // A runner built with the sanitizers reports on its own standard error.
  void TearDown() override {
    // The trace is fetched once, so both checks look at the same text. The two fragments are the
    // ones that open a report of AddressSanitizer and of UndefinedBehaviorSanitizer.
    const std::string trace = m_page.Trace();
    EXPECT_EQ(std::string::npos, trace.find("ERROR: AddressSanitizer")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("runtime error:")) << trace;
  }
  CPageProcess m_page;
};

// Two clients at once get two links with different ids in 1..8000 and
// their own echoes; a client that closes raises the disconnected event
// with its id, after which a send on that id fails; "disconnect" from the
// script closes the other client's socket and raises no event.
TEST_F(NetworkPages, TcpAcceptorEchoesEachClientOnItsOwnLink) {
  zolm_test::LoopbackPort port;
  m_page.Start(TcpAcceptorPage(port.Port()));
  // The peer below connects right away, and a refused first connect would end its script with an
  // exception. The page must therefore be listening before the peer is created.
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // Each client waits for its echo before the next one writes, so the "echoed" lines come in the
  // order alpha, beta, gamma, and the checks below use the first two by position. The third client
  // connects only after b has seen its socket end, which shows that the acceptor still takes
  // clients after both kinds of close.
  CPythonPeer peer(m_page.Root(), "clients",
                   std::string(kPythonHead) +
                       "port = int(sys.argv[1])\n"
                       "a = tcp(port)\n"
                       "b = tcp(port)\n"
                       "a.sendall(b'alpha')\n"
                       "say('a', exact(a, 5))\n"
                       "b.sendall(b'beta')\n"
                       "say('b', exact(b, 4))\n"
                       "a.close()\n"
                       "b.sendall(b'bye')\n"
                       "say('b end', b.recv(10) == b'')\n"
                       "c = tcp(port)\n"
                       "c.sendall(b'gamma')\n"
                       "say('c', exact(c, 5))\n",
                   Port(port.Port()));
  EXPECT_EQ("a alpha", peer.Line());
  EXPECT_EQ("b beta", peer.Line());
  // recv gives an empty result only when the other side has closed, so this line shows that the
  // script's "disconnect" reached the client's socket.
  EXPECT_EQ("b end True", peer.Line());
  EXPECT_EQ("c gamma", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  // This line is the last step of the disconnected handler. It is reached although the send before
  // it fails, because that send carries continue-on-error.
  ASSERT_TRUE(m_page.WaitFor("after late send")) << m_page.Dump();
  // The handler logs an echo after sending it: the last client can have its
  // answer before the line is written.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return IdsAfter(m_page.Log(), "echoed ").size() >= 3; }, 60000))
      << m_page.Dump();

  // The id lists below are taken from this one copy, so lines the page is still writing cannot
  // make them disagree with each other.
  const std::vector<std::string> log = m_page.Log();
  const std::vector<unsigned> ids = IdsAfter(log, "c ");
  // One "c" line for each of the clients a, b and c. The later checks index into this list, hence
  // ASSERT and not EXPECT.
  ASSERT_EQ(3u, ids.size()) << m_page.Dump();
  for (unsigned id : ids) {
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 8000u);
  }
  // "objectid" is 0 outside a class.
  for (const std::string& line : log) {
    // The last two characters of the line are compared. "c 12 0" ends in " 0" and passes, while an
    // object id of 10 would give "c 12 10", whose last two characters are "10", and fail.
    if (line.rfind("c ", 0) == 0) {
      EXPECT_EQ(" 0", line.substr(line.size() - 2)) << line;
    }
  }
  // Despite its name the list holds the ids of all three echoes, in the order alpha, beta, gamma.
  const std::vector<unsigned> alpha = IdsAfter(log, "echoed ");
  ASSERT_EQ(3u, alpha.size());
  const unsigned a = alpha[0], b = alpha[1];
  EXPECT_NE(a, b);
  // The first two "c" lines belong to the two clients that were open together. Sets are compared,
  // so it does not matter which of the two links was announced first. The third id is left out
  // because it may repeat one that has ended.
  EXPECT_EQ(std::set<unsigned>(ids.begin(), ids.begin() + 2), (std::set<unsigned>{a, b}));
  EXPECT_EQ(1u, m_page.Count("echoed " + std::to_string(a) + " alpha"));
  EXPECT_EQ(1u, m_page.Count("echoed " + std::to_string(b) + " beta"));
  // The client that closed: its disconnected event (the third client
  // may take its id again); the late send fails.
  const std::vector<unsigned> ended = IdsAfter(log, "d ");
  ASSERT_FALSE(ended.empty()) << m_page.Dump();
  // Only the first entry is compared: client c never closes its socket itself, so it goes when the
  // script ends and may add a further "d" line.
  EXPECT_EQ(a, ended[0]);
  // The text "late" and its length of 4 bytes come from the send in the disconnected handler, so
  // the trace shows that this send was attempted on the ended link.
  EXPECT_NE(std::string::npos, m_page.Trace().find("pacceptor send messageblock strcontent=late (4 bytes)"));
  // Closed by the script: no event, though the third client came later.
  EXPECT_EQ(1u, m_page.Count("script closed " + std::to_string(b)));
  EXPECT_EQ(0, std::count(ended.begin(), ended.end(), b)) << m_page.Dump();
}

// The connector sends on its connected event and gets the listener's
// answer as a data event; from a bind address it connects from there. A
// connect to a port nobody listens on starts (the element gives 0) and
// raises no event.
TEST_F(NetworkPages, TcpConnectorTalksToAPythonListenerAndAClosedPortRaisesNothing) {
  // The listener has to exist before the page is written: it binds port 0, lets the system pick a
  // free number and prints it as its first line. The later lines report the caller's address, the
  // data received and the end of the connection.
  CPythonPeer peer(m_page.Root(), "listener",
                   std::string(kPythonHead) +
                       "srv = socket.socket()\n"
                       "srv.bind(('127.0.0.1', 0))\n"
                       "srv.listen(4)\n"
                       "srv.settimeout(30)\n"
                       "say(srv.getsockname()[1])\n"
                       "c, addr = srv.accept()\n"
                       "c.settimeout(30)\n"
                       "say('from', addr[0])\n"
                       "say('got', exact(c, 4))\n"
                       "c.sendall(b'pong')\n"
                       "say('end', c.recv(10) == b'')\n",
                   "");
  const std::string listener = peer.Line();
  // The page text below is built from this number, so without it there is no address to connect to
  // and no point in going on.
  ASSERT_FALSE(listener.empty());
  // Used only for its number, as a port on which no acceptor of this test listens.
  zolm_test::LoopbackPort closed;
  m_page.Start(Page("<object name=\"cli\"/><object name=\"dead\"/>",
                    "<tcp-connector object=\"dead\" server=\"'127.0.0.1:" + Port(closed.Port()) +
                        "'\" connected-event=\"'dead.c'\" disconnected-event=\"'dead.d'\" data-event=\"'dead.r'\"/>"
                        "<log>refused connect started</log>"
                        "<tcp-connector object=\"cli\" bind=\"'127.0.0.2:0'\" server=\"'127.0.0.1:" + listener +
                        "'\" connected-event=\"'cli.c'\" disconnected-event=\"'cli.d'\" data-event=\"'cli.r'\"/>"
                        "<log>connect started</log>",
                    "<onevent event=\"cli.c\"><log>cli connected</log>"
                    "<send object=\"cli\" transport-id=\"event.getParam('transportid')\" content=\"'ping'\"/>"
                    "</onevent>"
                    "<onevent event=\"cli.r\"><log>cli got {{event.getParam('eventdata')}}</log>"
                    "<disconnect object=\"cli\" transport-id=\"event.getParam('transportid')\"/>"
                    "<log>cli closed</log></onevent>"
                    "<onevent event=\"cli.d\"><log>cli disconnected</log></onevent>"
                    "<onevent event=\"dead.c\"><log>dead connected</log></onevent>"
                    "<onevent event=\"dead.d\"><log>dead disconnected</log></onevent>"));
  EXPECT_EQ("from 127.0.0.2", peer.Line());
  EXPECT_EQ("got ping", peer.Line());
  EXPECT_EQ("end True", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("cli closed")) << m_page.Dump();
  // Comparing the whole log also proves what is absent: no "dead" line, and no "cli disconnected"
  // after the script's own disconnect.
  EXPECT_EQ((std::vector<std::string>{"refused connect started", "connect started", "cli connected", "cli got pong",
                                      "cli closed"}),
            m_page.Log())
      << m_page.Dump();
}

// Three source ports make three links, each announced before its first
// data event; "disconnect" of one raises exactly one disconnected event.
// The object prints its construction, the element the object holder.
TEST_F(NetworkPages, UdpAcceptorMakesOneLinkPerSourceAddress) {
  zolm_test::LoopbackPort port(true);
  // The number is taken once and then used for both the page's listen address and the peer's
  // argument, so the two must not be fetched separately.
  const unsigned short number = port.Free();
  // The data handler logs before it sends, so the "r" line is issued before the peer can have its
  // echo. The word "bye" takes the other branch: it is logged and its link is disconnected, but
  // nothing is sent back.
  m_page.Start(Page("<object name=\"u\"/>",
                    "<udp-acceptor object=\"u\" listen=\"'127.0.0.1:" + Port(number) +
                        "'\" connected-event=\"'u.c'\" disconnected-event=\"'u.d'\" data-event=\"'u.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"u.c\"><log>c {{event.getParam('transportid')}}</log></onevent>"
                    "<onevent event=\"u.r\"><log>r {{event.getParam('transportid')}} "
                    "{{event.getParam('eventdata')}}</log>"
                    "<if cond=\"event.getParam('eventdata') == 'bye'\"><then>"
                    "<disconnect object=\"u\" transport-id=\"event.getParam('transportid')\"/></then></if>"
                    "<if cond=\"event.getParam('eventdata') != 'bye'\"><then>"
                    "<send object=\"u\" transport-id=\"event.getParam('transportid')\" "
                    "content=\"event.getParam('eventdata')\"/></then></if></onevent>"
                    "<onevent event=\"u.d\"><log>d {{event.getParam('transportid')}}</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // Each unbound socket gets its own source port at its first sendto. The sockets are kept in a
  // list because a dropped one would be closed and its port could be given out again, making two
  // senders look like one. Waiting for each echo before the next send ties the first id to "one",
  // the second to "two" and the third to "three".
  CPythonPeer peer(m_page.Root(), "senders",
                   std::string(kPythonHead) +
                       "port = int(sys.argv[1])\n"
                       "socks = []\n"
                       "for word in ('one', 'two', 'three'):\n"
                       "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "    s.settimeout(30)\n"
                       "    s.sendto(word.encode(), ('127.0.0.1', port))\n"
                       "    say('echo', s.recvfrom(100)[0].decode())\n"
                       "    socks.append(s)\n"
                       "socks[0].sendto(b'bye', ('127.0.0.1', port))\n",
                   Port(number));
  EXPECT_EQ("echo one", peer.Line());
  EXPECT_EQ("echo two", peer.Line());
  EXPECT_EQ("echo three", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  // The peer gets no answer to "bye", so its end says nothing about when the page handled it. The
  // page's own "d" line is awaited instead.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return !IdsAfter(m_page.Log(), "d ").empty(); }, 60000)) << m_page.Dump();

  const std::vector<std::string> log = m_page.Log();
  const std::vector<unsigned> ids = IdsAfter(log, "c ");
  ASSERT_EQ(3u, ids.size()) << m_page.Dump();
  // A set drops duplicates, so a size of 3 means that no two links share an id.
  EXPECT_EQ(3u, std::set<unsigned>(ids.begin(), ids.end()).size());
  const char* const words[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string id = std::to_string(ids[i]);
    // For a link with id 5 that sent "one", the line "c 5" must stand before "r 5 one".
    EXPECT_LT(IndexOf(log, "c " + id), IndexOf(log, "r " + id + " " + words[i])) << m_page.Dump();
  }
  // Only the first socket said "bye". The other two simply close when the script ends, and UDP has
  // no message that would tell the acceptor so.
  EXPECT_EQ((std::vector<unsigned>{ids[0]}), IdsAfter(log, "d ")) << m_page.Dump();
  const std::string out = m_page.Out();
  EXPECT_NE(std::string::npos, out.find("CUDPServerObj::CUDPServerObj\n"));
  // The started server is named by its variable, never by a heap address.
  EXPECT_NE(std::string::npos, out.find("CXmlUDPServer object=u\n")) << out;
  // Six or more hex digits after "0x" are taken for a printed pointer: "0x7f12ab34cd56" would fail
  // the test, while a short value such as "0x1f" would not.
  EXPECT_FALSE(std::regex_search(out, std::regex("0x[0-9a-f]{6,}"))) << out;
}

// A UDP object that goes ends its links without their disconnected
// events: had the release posted one, it would run before the event the
// handler raises after it.
TEST_F(NetworkPages, AReleasedUdpObjectEndsItsLinksSilently) {
  zolm_test::LoopbackPort port(true);
  const unsigned short number = port.Free();
  // The object is released inside its own data handler, while the link that raised the event still
  // exists. The "after" event is raised behind the release and so works as a marker: once its line
  // is there, an event posted by the release would have had its turn.
  m_page.Start(Page("<object name=\"u\"/>",
                    "<udp-acceptor object=\"u\" listen=\"'127.0.0.1:" + Port(number) +
                        "'\" connected-event=\"'u.c'\" disconnected-event=\"'u.d'\" data-event=\"'u.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"u.c\"><log>c</log></onevent>"
                    "<onevent event=\"u.r\"><log>r {{event.getParam('eventdata')}}</log>"
                    "<release-object object=\"u\"/><log>released</log><raise event=\"after\"/></onevent>"
                    "<onevent event=\"after\"><log>after</log></onevent>"
                    "<onevent event=\"u.d\"><log>d</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // The sender waits for no answer, because the handler releases the object instead of echoing.
  CPythonPeer peer(m_page.Root(), "sender",
                   std::string(kPythonHead) +
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.sendto(b'x', ('127.0.0.1', int(sys.argv[1])))\n"
                       "say('sent')\n",
                   Port(number));
  EXPECT_EQ("sent", peer.Line());
  EXPECT_EQ(0, peer.Close());
  ASSERT_TRUE(m_page.WaitFor("after")) << m_page.Dump();
  // The full comparison is what shows that "d" was not logged. It also fixes that the link was
  // announced before its data arrived.
  EXPECT_EQ((std::vector<std::string>{"listening", "c", "r x", "released", "after"}), m_page.Log());
  // The line printed by the destructor shows that the object itself has gone, and not only that
  // its variable was emptied.
  EXPECT_NE(std::string::npos, m_page.Out().find("CUDPServerObj::~CUDPServerObj\n"));
}

// The UDP connector's link reaches a python echo: its answer comes back as
// a data event. The element prints the raw object text on every run.
TEST_F(NetworkPages, UdpConnectorGetsThePeersAnswer) {
  // The peer binds first and prints its port for the page. It answers to the address recvfrom
  // reported, and puts "echo:" in front so that the answer cannot be mistaken for the page's own
  // "ping".
  CPythonPeer peer(m_page.Root(), "echo",
                   std::string(kPythonHead) +
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.bind(('127.0.0.1', 0))\n"
                       "s.settimeout(30)\n"
                       "say(s.getsockname()[1])\n"
                       "data, addr = s.recvfrom(100)\n"
                       "s.sendto(b'echo:' + data, addr)\n"
                       "say('served', data.decode())\n",
                   "");
  const std::string echo = peer.Line();
  ASSERT_FALSE(echo.empty());
  // The ping is sent from the connected handler, while the peer stays silent until it has received
  // something. The connected event must therefore come without any word from the other side, which
  // fits UDP having no handshake.
  m_page.Start(Page("<object name=\"uc\"/>",
                    "<udp-connector object=\"uc\" server=\"'127.0.0.1:" + echo +
                        "'\" connected-event=\"'uc.c'\" disconnected-event=\"'uc.d'\" data-event=\"'uc.r'\"/>"
                        "<log>started</log>",
                    "<onevent event=\"uc.c\"><log>uc connected</log>"
                    "<send object=\"uc\" transport-id=\"event.getParam('transportid')\" content=\"'ping'\"/></onevent>"
                    "<onevent event=\"uc.r\"><log>uc got {{event.getParam('eventdata')}}</log></onevent>"));
  EXPECT_EQ("served ping", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  ASSERT_TRUE(m_page.WaitFor("uc got echo:ping")) << m_page.Dump();
  EXPECT_EQ((std::vector<std::string>{"started", "uc connected", "uc got echo:ping"}), m_page.Log());
  EXPECT_NE(std::string::npos, m_page.Out().find("CXmlUDPClient m_strobject=uc\n"));
}

// An ipc-acceptor on a path below the root serves a python AF_UNIX client;
// an ipc-connector reaches a python AF_UNIX server.
TEST_F(NetworkPages, LocalIpcAcceptorAndConnectorSpeakToPythonUnixSockets) {
  // The socket file must be bound and listening before the page's connector runs, which is why
  // "ready" is awaited before the page starts. The argument text is split at spaces, as the probes
  // given two ports show, so the quotes keep a path with a space in one piece.
  CPythonPeer server(m_page.Root(), "unixserver",
                     std::string(kPythonHead) +
                         "srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                         "srv.bind(sys.argv[1])\n"
                         "srv.listen(4)\n"
                         "srv.settimeout(30)\n"
                         "say('ready')\n"
                         "c, _ = srv.accept()\n"
                         "c.settimeout(30)\n"
                         "say('got', exact(c, 2))\n"
                         "c.sendall(b'back')\n"
                         "say('end', c.recv(10) == b'')\n",
                     "'" + m_page.Root() + "/peer.sock'");
  ASSERT_EQ("ready", server.Line());
  // "@ROOT@" stands for the same folder as m_page.Root(), so page and scripts name the same two
  // socket files. Both directions live in one page, and the prefixes "l" and "k" tell the
  // acceptor's lines from the connector's.
  m_page.Start(Page("<object name=\"lsn\"/><object name=\"con\"/>",
                    "<ipc-acceptor object=\"lsn\" listen=\"'@ROOT@/ipc.sock'\" connected-event=\"'l.c'\" "
                    "disconnected-event=\"'l.d'\" data-event=\"'l.r'\"/><log>listening</log>"
                    "<ipc-connector object=\"con\" server=\"'@ROOT@/peer.sock'\" connected-event=\"'k.c'\" "
                    "disconnected-event=\"'k.d'\" data-event=\"'k.r'\"/>",
                    "<onevent event=\"l.c\"><log>l connected</log></onevent>"
                    "<onevent event=\"l.r\"><log>l got {{event.getParam('eventdata')}}</log>"
                    "<send object=\"lsn\" transport-id=\"event.getParam('transportid')\" "
                    "content=\"event.getParam('eventdata')\"/></onevent>"
                    "<onevent event=\"l.d\"><log>l disconnected</log></onevent>"
                    "<onevent event=\"k.c\"><log>k connected</log>"
                    "<send object=\"con\" transport-id=\"event.getParam('transportid')\" content=\"'hi'\"/></onevent>"
                    "<onevent event=\"k.r\"><log>k got {{event.getParam('eventdata')}}</log>"
                    "<disconnect object=\"con\" transport-id=\"event.getParam('transportid')\"/></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  EXPECT_EQ("got hi", server.Line());
  // The connector's data handler disconnects after logging the answer, and the server sees that as
  // the end of its stream.
  EXPECT_EQ("end True", server.Line()) << server.Seen();
  EXPECT_EQ(0, server.Close());
  ASSERT_TRUE(m_page.WaitFor("k got back")) << m_page.Dump();

  // Created only after "listening" was seen, since connecting to a socket path that does not exist
  // yet would fail. The script ends after its echo, and its closing socket is what raises "l
  // disconnected".
  CPythonPeer client(m_page.Root(), "unixclient",
                     std::string(kPythonHead) +
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                         "s.settimeout(30)\n"
                         "s.connect(sys.argv[1])\n"
                         "s.sendall(b'local')\n"
                         "say('echo', exact(s, 5))\n",
                     "'" + m_page.Root() + "/ipc.sock'");
  EXPECT_EQ("echo local", client.Line()) << client.Seen();
  EXPECT_EQ(0, client.Close());
  ASSERT_TRUE(m_page.WaitFor("l disconnected")) << m_page.Dump();
  // The log also holds the connector's lines, and how the two conversations mix is not fixed. Only
  // the order within the acceptor's own lines is checked.
  const std::vector<std::string> log = m_page.Log();
  EXPECT_LT(IndexOf(log, "l connected"), IndexOf(log, "l got local"));
  EXPECT_LT(IndexOf(log, "l got local"), IndexOf(log, "l disconnected"));
}

// A shared-memory acceptor and a connector of one page exchange data both
// ways; an acceptor on job number 0 fails its flow.
TEST_F(NetworkPages, SharedMemoryAcceptorAndConnectorExchangeBothWays) {
  // The pair finds each other by numbers: the connector's peer values 7 and 8 repeat the
  // acceptor's local ones, while 9 and 10 are its own. The acceptor with job number 0 runs in a
  // separate event handler because a failing element ends its flow, which here must not be the
  // main function.
  m_page.Start(Page("<object name=\"a\"/><object name=\"k\"/><object name=\"z\"/>",
                    "<shmipc-acceptor object=\"a\" local_jno=\"'7'\" local_serviceno=\"'8'\" connected-event=\"'a.c'\" "
                    "disconnected-event=\"'a.d'\" data-event=\"'a.r'\"/><log>listening</log>"
                    "<shmipc-connector object=\"k\" peer_jno=\"'7'\" peer_serviceno=\"'8'\" local_jno=\"'9'\" "
                    "local_serviceno=\"'10'\" connected-event=\"'k.c'\" disconnected-event=\"'k.d'\" "
                    "data-event=\"'k.r'\"/><log>connecting</log><raise event=\"zero\"/>",
                    "<onevent event=\"a.c\"><log>a connected</log>"
                    "<send object=\"a\" transport-id=\"event.getParam('transportid')\" content=\"'to connector'\"/>"
                    "</onevent>"
                    "<onevent event=\"a.r\"><log>a got {{event.getParam('eventdata')}}</log></onevent>"
                    "<onevent event=\"k.c\"><log>k connected</log>"
                    "<send object=\"k\" transport-id=\"event.getParam('transportid')\" content=\"'to acceptor'\"/>"
                    "</onevent>"
                    "<onevent event=\"k.r\"><log>k got {{event.getParam('eventdata')}}</log></onevent>"
                    "<onevent event=\"zero\"><shmipc-acceptor object=\"z\" local_jno=\"'0'\" local_serviceno=\"'5'\" "
                    "connected-event=\"'z.c'\" disconnected-event=\"'z.d'\" data-event=\"'z.r'\"/>"
                    "<log>never</log></onevent>"));
  // The two directions are independent, so either line may be written first. Each is awaited by
  // itself and no order is checked.
  ASSERT_TRUE(m_page.WaitFor("a got to acceptor")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("k got to connector")) << m_page.Dump();
  // The failing element leaves no log line, so the trace is the only place to wait for it. Looking
  // for "never" makes sense only after this point.
  ASSERT_TRUE(m_page.WaitForTrace("element:shmipc-acceptor, exec error")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("never"));
}

// The element rules: a bare address evaluates to nothing (10001, the
// variable keeps its object); an "object" that names a string, or none,
// fails before the other texts are evaluated; a second run whose start
// fails keeps the first object, which goes on listening.
TEST_F(NetworkPages, FailingRunsLeaveTheVariableAndEvaluateNothingAfterTheObject) {
  // The first port is really used. The second is the address the failing elements name, so a
  // connection accepted there would show that one of them had started an object after all.
  zolm_test::LoopbackPort first, second;
  const std::string one = "127.0.0.1:" + Port(first.Port());
  const std::string two = "127.0.0.1:" + Port(second.Port());
  const std::string events = "connected-event=\"'two.c'\" disconnected-event=\"'two.d'\" data-event=\"'two.r'\"";
  // Each failing element sits in its own event handler, because a failure ends the flow it happens
  // in. Two of the listen and server texts would set n to 1 or 2 as a side effect of being
  // evaluated, so a final n of 0 shows they were not. The "same" case fails because the first
  // object already holds that port. "fin" is raised last and reports n once the others have had
  // their turn.
  m_page.Start(Page(
      "<object name=\"srv\"/><string name=\"s\"/><int32 name=\"n\" value=\"0\"/>",
      "<tcp-acceptor object=\"srv\" listen=\"'" + one +
          "'\" connected-event=\"'one.c'\" disconnected-event=\"'one.d'\" data-event=\"'one.r'\"/><log>first</log>"
          "<raise event=\"bare\"/><raise event=\"str\"/><raise event=\"absent\"/><raise event=\"same\"/>"
          "<raise event=\"fin\"/>",
      "<onevent event=\"bare\"><tcp-acceptor object=\"srv\" listen=\"" + two + "\" " + events +
          "/><log>never bare</log></onevent>"
          "<onevent event=\"str\"><tcp-acceptor object=\"s\" listen=\"(context.n.setValue(1), '" + two + "')\" " +
          events + "/><log>never str</log></onevent>"
          "<onevent event=\"absent\"><udp-connector server=\"(context.n.setValue(2), '" + two + "')\" " + events +
          "/><log>never absent</log></onevent>"
          "<onevent event=\"same\"><tcp-acceptor object=\"srv\" listen=\"'" + one + "'\" " + events +
          "/><log>never same</log></onevent>"
          "<onevent event=\"fin\"><log>n {{context.n.toString()}}</log></onevent>"
          "<onevent event=\"one.c\"><log>one connected</log></onevent>"
          "<onevent event=\"two.c\"><log>two connected</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("n 0")) << m_page.Dump();
  // The variable "keep" holds the connection open while the second port is tried. That the first
  // port accepts at all shows that the first object survived the failed runs.
  CPythonPeer peer(m_page.Root(), "probe",
                   std::string(kPythonHead) +
                       "keep = tcp(int(sys.argv[1]))\n"
                       "say('second refused', refused(int(sys.argv[2])))\n",
                   Port(first.Port()) + " " + Port(second.Port()));
  EXPECT_EQ("second refused True", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  ASSERT_TRUE(m_page.WaitFor("one connected")) << m_page.Dump();
  // An exact match also rules out the "never" lines and "two connected".
  EXPECT_EQ((std::vector<std::string>{"first", "n 0", "one connected"}), m_page.Log()) << m_page.Dump();
  const std::string trace = m_page.Trace();
  // Three of the failing handlers use tcp-acceptor and one uses udp-connector, so one search for
  // each tag covers both kinds of element.
  for (const char* tag : {"tcp-acceptor", "udp-connector"}) {
    EXPECT_NE(std::string::npos, trace.find(std::string("element:") + tag + ", exec error")) << tag;
  }
  // The udp-connector names the raw object text before anything else.
  EXPECT_NE(std::string::npos, m_page.Out().find("CXmlUDPClient m_strobject=\n"));
}

// A second run that starts replaces the object: the first stops
// listening, the second takes the peers.
TEST_F(NetworkPages, ASecondRunReplacesTheObject) {
  zolm_test::LoopbackPort first, second;
  // Both elements name the same variable and run one after the other in the main function.
  // "replaced" is therefore logged only when the second start has succeeded and the first object
  // has been let go.
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(first.Port()) +
                        "'\" connected-event=\"'one.c'\" disconnected-event=\"'one.d'\" data-event=\"'one.r'\"/>"
                        "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(second.Port()) +
                        "'\" connected-event=\"'two.c'\" disconnected-event=\"'two.d'\" data-event=\"'two.r'\"/>"
                        "<log>replaced</log>",
                    "<onevent event=\"one.c\"><log>one connected</log></onevent>"
                    "<onevent event=\"two.c\"><log>two connected</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("replaced")) << m_page.Dump();
  // The refusal is tested before the second connect. It holds without any further waiting because
  // the peer starts only after "replaced" was seen.
  CPythonPeer peer(m_page.Root(), "probe",
                   std::string(kPythonHead) +
                       "say('first refused', refused(int(sys.argv[1])))\n"
                       "keep = tcp(int(sys.argv[2]))\n"
                       "say('second taken')\n",
                   Port(first.Port()) + " " + Port(second.Port()));
  EXPECT_EQ("first refused True", peer.Line()) << peer.Seen();
  EXPECT_EQ("second taken", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  ASSERT_TRUE(m_page.WaitFor("two connected")) << m_page.Dump();
  // "one connected" must not appear: the first object's handler exists in the page, so a
  // connection taken by it would have left that line.
  EXPECT_EQ((std::vector<std::string>{"replaced", "two connected"}), m_page.Log());
}

// "thisclass." inside class code stores the object in the member; its
// events go to the class object's handlers and carry that object's id.
TEST_F(NetworkPages, AnObjectMadeInClassCodeServesTheClassObject) {
  zolm_test::LoopbackPort port;
  // The event name "k.c" has a handler in the class and another in the page, so the log tells
  // which of them received the event. The data handler answers with "member " and the data, which
  // for "x" makes 8 bytes, the count the client reads.
  m_page.Start(
      "<moxlang scope=\"application\">"
      "<class name=\"Server\"><public><object name=\"o\"/>"
      "<function name=\"start\"><tcp-acceptor object=\"thisclass.o\" listen=\"'127.0.0.1:" + Port(port.Port()) +
      "'\" connected-event=\"'k.c'\" disconnected-event=\"'k.d'\" data-event=\"'k.r'\"/>"
      "<log>class listening</log></function>"
      "<onevent event=\"k.c\"><log>class connected {{event.getParam('objectid')}}</log></onevent>"
      "<onevent event=\"k.r\"><send object=\"thisclass.o\" transport-id=\"event.getParam('transportid')\" "
      "content=\"'member ' + event.getParam('eventdata')\"/></onevent></public></class>"
      "<object name=\"inst\"/><function name=\"main\"><new name=\"inst\" class=\"Server\"/>"
      "<function name=\"start\" class=\"inst\"/></function>"
      "<events><onevent event=\"k.c\"><log>page connected</log></onevent></events></moxlang>");
  ASSERT_TRUE(m_page.WaitFor("class listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "client",
                   std::string(kPythonHead) +
                       "c = tcp(int(sys.argv[1]))\n"
                       "c.sendall(b'x')\n"
                       "say(exact(c, 8))\n",
                   Port(port.Port()));
  EXPECT_EQ("member x", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  // The runner's log lines reach its file a moment after the answer may.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return !IdsAfter(m_page.Log(), "class connected ").empty(); }, 60000))
      << m_page.Dump();
  const std::vector<unsigned> ids = IdsAfter(m_page.Log(), "class connected ");
  ASSERT_EQ(1u, ids.size()) << m_page.Dump();
  // Outside a class the parameter is 0, as the TCP echo test checks, so a nonzero value shows that
  // the event carries the id of the class object.
  EXPECT_NE(0u, ids[0]);
  EXPECT_EQ(0u, m_page.Count("page connected"));
}

// "release-object" ends the object: its port closes with its links, a
// later "send" finds no network object, a second release succeeds, and a
// name no variable has fails.
TEST_F(NetworkPages, ReleaseObjectClosesThePortAndItsLinks) {
  zolm_test::LoopbackPort port;
  // The release happens inside the object's own connected handler. The send after it must fail but
  // carries continue-on-error, so the flow goes on to the second release, whose success is shown
  // by "released again". The unknown name is put into an event of its own because its failure ends
  // the flow.
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"tcp.c\"><release-object object=\"srv\"/><log>released</log>"
                    "<send object=\"srv\" transport-id=\"event.getParam('transportid')\" content=\"'x'\" "
                    "continue-on-error=\"true\"/>"
                    "<release-object object=\"srv\"/><log>released again</log><raise event=\"unknown\"/></onevent>"
                    "<onevent event=\"unknown\"><release-object object=\"nosuch\"/><log>never</log></onevent>"
                    "<onevent event=\"tcp.d\"><log>disconnected</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // The client sends nothing: the accepted connection alone sets off the release. It first waits
  // for its own link to end and then tries the port again, so both effects of the release are seen
  // from outside.
  CPythonPeer peer(m_page.Root(), "client",
                   std::string(kPythonHead) +
                       "c = tcp(int(sys.argv[1]))\n"
                       "say('closed', c.recv(10) == b'')\n"
                       "say('refused', refused(int(sys.argv[1])))\n",
                   Port(port.Port()));
  EXPECT_EQ("closed True", peer.Line()) << peer.Seen();
  EXPECT_EQ("refused True", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  // The unknown name is the last step of the page and leaves no log line. Once its error is in the
  // trace, the log is complete enough to be compared.
  ASSERT_TRUE(m_page.WaitForTrace("element:release-object, exec error")) << m_page.Dump();
  // There is no "disconnected" line although a link was open, so a release ends the links without
  // raising their event.
  EXPECT_EQ((std::vector<std::string>{"listening", "released", "released again"}), m_page.Log());
  // This trace comes from the send that follows the first release, when the variable no longer
  // holds a network object.
  EXPECT_NE(std::string::npos, m_page.Trace().find("no pacceptor and connector obj=srv"));
}

// "send" takes the message block over the body and the body over
// "content"; an empty content is traced and fails, and so does a send
// without "transport-id" (id 0 names no link).
TEST_F(NetworkPages, SendPrefersTheBlockThenTheBodyThenTheContent) {
  zolm_test::LoopbackPort port;
  // The opening part of a send element, left unclosed on purpose: each use adds its own attributes
  // and then closes the tag.
  const std::string on = "<send object=\"srv\" transport-id=\"event.getParam('transportid')\" ";
  // The first three sends leave out one source each time: block, body and content are given, then
  // body and content, then content alone. Next come the two sends that must fail, both with
  // continue-on-error so that the flow reaches the last one. "[end]" tells the client when to stop
  // reading.
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"/>"
                        "<log>listening</log>",
                    "<onevent event=\"tcp.c\"><messageblock name=\"mb\"/>"
                    "<string2messageblock name=\"'[block]'\" to=\"mb\"/>" +
                        on + "msgblock=\"mb\" content=\"'[content]'\"><httpcontent>[body]</httpcontent></send>" + on +
                        "content=\"'[content]'\"><httpcontent>[body]</httpcontent></send>" + on +
                        "content=\"'[content]'\"/>" + on + "content=\"''\" continue-on-error=\"true\"/>"
                        "<send object=\"srv\" content=\"'[no id]'\" continue-on-error=\"true\"/>" + on +
                        "content=\"'[end]'\"/><log>sent</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // TCP keeps no message boundaries, so several sends may arrive in one chunk or one send in
  // pieces. The script collects data until the closing marker, and the brackets keep the single
  // texts apart in the joined result.
  CPythonPeer peer(m_page.Root(), "client",
                   std::string(kPythonHead) +
                       "c = tcp(int(sys.argv[1]))\n"
                       "data = b''\n"
                       "while not data.endswith(b'[end]'):\n"
                       "    chunk = c.recv(100)\n"
                       "    if not chunk:\n"
                       "        break\n"
                       "    data += chunk\n"
                       "say(data.decode())\n",
                   Port(port.Port()));
  // The texts of the two failing sends would have arrived before "[end]", so their absence here
  // shows that nothing of them reached the client.
  EXPECT_EQ("[block][body][content][end]", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close());
  ASSERT_TRUE(m_page.WaitFor("sent")) << m_page.Dump();
  const std::string trace = m_page.Trace();
  EXPECT_NE(std::string::npos, trace.find("pacceptor send messageblock strcontent is null obj=srv")) << trace;
  // "[no id]" is 7 characters long, the space included. The trace names the text even though the
  // send has no link to go to.
  EXPECT_NE(std::string::npos, trace.find("pacceptor send messageblock strcontent=[no id] (7 bytes) obj=srv")) << trace;
}

}  // namespace

// ------------------------------------------------------------------ TLS, virtual TCP and SCTP

namespace {

// Looks at the same fixed path that MakeCertificate and the DTLS peer run, so the search path of
// the environment plays no part.
inline bool HaveOpenssl() { return access("/usr/bin/openssl", X_OK) == 0; }

// A self-signed certificate and its key below `folder`: "cert.pem",
// "key.pem".
bool MakeCertificate(const std::string& folder) {
  // "-nodes" leaves the key without a passphrase, so neither openssl nor the page has to ask for
  // one. The quotes allow spaces in the folder name but not a single quote. The output is thrown
  // away, which leaves the exit status as the only sign of failure.
  const std::string command = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                              folder + "/key.pem' -out '" + folder + "/cert.pem' >/dev/null 2>&1";
  // system() gives 0 only when the shell ran and the command ended with status 0; a missing
  // program or an unwritable folder gives another value.
  return system(command.c_str()) == 0;
}

// The page's texts for the certificate and key made by MakeCertificate.
const char kFiles[] = " certfile=\"'@ROOT@/cert.pem'\" keyfile=\"'@ROOT@/key.pem'\"";

// The certificate is self-signed, so a client context with its default checks would refuse it. The
// order of the two settings matters: python raises ValueError when verify_mode is set to CERT_NONE
// while check_hostname is still on.
const char kPythonTls[] =
    "import ssl\n"
    "def insecure_client():\n"
    "    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
    "    ctx.check_hostname = False\n"
    "    ctx.verify_mode = ssl.CERT_NONE\n"
    "    return ctx\n";

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty fragment matches at each position and gives the length of the text plus one.
size_t CountIn(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Adds the certificate and key to the root folder before the test body starts its page, because
// the page reads them through the paths in kFiles. Peers that act as a TLS server load the same
// two files.
class SecurePages : public NetworkPages {
 protected:
  void SetUp() override {
    NetworkPages::SetUp();
    ZOLM_REQUIRE_TOOL(HaveOpenssl(), "openssl");
    // A fatal failure in SetUp keeps the test body from running, so no page is started with files
    // that do not exist.
    ASSERT_TRUE(MakeCertificate(m_page.Root()));
  }
};

}  // namespace

// A python3 TLS client (no verification) gets its data echoed through
// "send"; its close raises the disconnected event with its id. The object
// traces once that peers are not verified.
TEST_F(SecurePages, SslTcpAcceptorEchoesAPythonTlsClient) {
  zolm_test::LoopbackPort port;
  const unsigned short number = port.Port();
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<ssltcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(number) +
                        "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"" +
                        kFiles + "/><log>listening</log>",
                    kTcpEchoHandlers));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // The TCP socket is already connected when it is wrapped, so the TLS handshake takes place
  // inside wrap_socket and a failure there ends the script before its first line.
  CPythonPeer peer(m_page.Root(), "client",
                   std::string(kPythonHead) + kPythonTls +
                       "s = insecure_client().wrap_socket(tcp(int(sys.argv[1])))\n"
                       "s.sendall(b'alpha')\n"
                       "say('got', exact(s, 5))\n"
                       "s.close()\n",
                   Port(number));
  EXPECT_EQ("got alpha", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("after late send")) << m_page.Dump();
  const std::vector<unsigned> connected = IdsAfter(m_page.Log(), "c ");
  // The id is read from the log rather than assumed, and the checks below then tie the echo and
  // the disconnected event to this same link.
  ASSERT_EQ(1u, connected.size()) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("echoed " + std::to_string(connected[0]) + " alpha"));
  EXPECT_EQ(1u, m_page.Count("d " + std::to_string(connected[0])));
  EXPECT_EQ(1u, CountIn(m_page.Trace(), "CSSLTCPServerObj: no CA configured: peers are not verified"))
      << m_page.Dump();
}

// The connector sends on its connected event to a python3 TLS server and
// gets its answer; an empty server text fails without an object.
TEST_F(SecurePages, SslTcpConnectorTalksToAPythonTlsServer) {
  // The server accepts plain TCP first and wraps the accepted socket afterwards, so the handshake
  // starts only at that point. The port is printed before accept, since the page can be written
  // only once it is known.
  CPythonPeer peer(m_page.Root(), "server",
                   std::string(kPythonHead) + kPythonTls +
                       "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                       "ctx.load_cert_chain(sys.argv[1] + '/cert.pem', sys.argv[1] + '/key.pem')\n"
                       "srv = socket.socket()\n"
                       "srv.bind(('127.0.0.1', 0))\n"
                       "srv.listen(4)\n"
                       "srv.settimeout(30)\n"
                       "say(srv.getsockname()[1])\n"
                       "c, addr = srv.accept()\n"
                       "c.settimeout(30)\n"
                       "c = ctx.wrap_socket(c, server_side=True)\n"
                       "say('got', exact(c, 4))\n"
                       "c.sendall(b'pong')\n"
                       "say('end', c.recv(10) == b'')\n",
                   "'" + m_page.Root() + "'");
  const std::string listener = peer.Line();
  ASSERT_FALSE(listener.empty());
  // The connector with the empty server text runs in its own handler, so its failure cannot stop
  // the main function from starting the working one. It is given the certificate files as well,
  // which leaves the empty address as the difference that matters.
  m_page.Start(Page("<object name=\"cli\"/><object name=\"none\"/>",
                    "<raise event=\"empty\"/>"
                    "<ssltcp-connector object=\"cli\" server=\"'127.0.0.1:" + listener +
                        "'\" connected-event=\"'cli.c'\" disconnected-event=\"'cli.d'\" data-event=\"'cli.r'\"" +
                        kFiles + "/><log>connect started</log>",
                    "<onevent event=\"empty\"><ssltcp-connector object=\"none\" server=\"''\" "
                    "connected-event=\"'n.c'\" disconnected-event=\"'n.d'\" data-event=\"'n.r'\"" +
                        std::string(kFiles) + "/><log>never</log></onevent>"
                        "<onevent event=\"cli.c\"><log>cli connected</log>"
                    "<send object=\"cli\" transport-id=\"event.getParam('transportid')\" content=\"'ping'\"/>"
                    "</onevent>"
                    "<onevent event=\"cli.r\"><log>cli got {{event.getParam('eventdata')}}</log>"
                    "<disconnect object=\"cli\" transport-id=\"event.getParam('transportid')\"/>"
                    "<log>cli closed</log></onevent>"));
  EXPECT_EQ("got ping", peer.Line()) << peer.Seen();
  EXPECT_EQ("end True", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("cli closed")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("cli got pong")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitForTrace("element:ssltcp-connector, exec error")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("never"));
  // Two ssltcp-connector elements ran but the warning is there once, which shows that the one with
  // the empty server text never made an object.
  EXPECT_EQ(1u, CountIn(m_page.Trace(), "CSSLTCPServerObj: no CA configured: peers are not verified"))
      << m_page.Dump();
}

namespace {

// Handlers of an acceptor "a" and a connector "k" of one page: each sends
// on its connected event and logs what it gets.
std::string PairHandlers() {
  // Both sides send as soon as they are connected, so neither waits for the other and the order of
  // the four lines is not fixed. The "dead.c" handler serves only the SCTP page; the other pages
  // that use these handlers have no element naming that event.
  return "<onevent event=\"a.c\"><log>a connected</log>"
         "<send object=\"a\" transport-id=\"event.getParam('transportid')\" content=\"'to connector'\"/>"
         "</onevent>"
         "<onevent event=\"a.r\"><log>a got {{event.getParam('eventdata')}}</log></onevent>"
         "<onevent event=\"k.c\"><log>k connected</log>"
         "<send object=\"k\" transport-id=\"event.getParam('transportid')\" content=\"'to acceptor'\"/>"
         "</onevent>"
         "<onevent event=\"k.r\"><log>k got {{event.getParam('eventdata')}}</log></onevent>"
         "<onevent event=\"dead.c\"><log>dead connected</log></onevent>";
}

// The acceptor's half of the pair; the connector's half follows. The event names have to match
// those in PairHandlers. No handler exists for "a.d" and "k.d", so a disconnect leaves no log
// line.
const char kPairEvents[] = "connected-event=\"'a.c'\" disconnected-event=\"'a.d'\" data-event=\"'a.r'\"";
const char kConnectorEvents[] = "connected-event=\"'k.c'\" disconnected-event=\"'k.d'\" data-event=\"'k.r'\"";

}  // namespace

// The acceptor's local-port "70000" listens on SCTP port 4464 (its low 16
// bits); the connector reaches it there and both exchange data. A
// connector to an SCTP port nobody listens on starts (0) and raises no
// connected event.
TEST_F(NetworkPages, SctpAcceptorAndConnectorExchangeBothWays) {
  zolm_test::LoopbackPort held(true);
  // One outer address is shared by the acceptor and both connectors. What tells them apart is the
  // SCTP port: 4464 is served and 4999 is not.
  const std::string tunnel = "'127.0.0.1:" + Port(held.Free()) + "'";
  // 70000 does not fit into 16 bits: 70000 - 65536 = 4464, the peer-port the second connector
  // uses. The two connectors have different local ports, 4466 and 4465. The second one's bind text
  // is no valid address, and the exchange still has to work.
  m_page.Start(Page("<object name=\"a\"/><object name=\"k\"/><object name=\"dead\"/>",
                    "<sctp-acceptor object=\"a\" listen=\"" + tunnel + "\" " + kPairEvents +
                        " local-port=\"'70000'\"/><log>listening</log>"
                        "<sctp-connector object=\"dead\" server=\"" + tunnel +
                        "\" connected-event=\"'dead.c'\" disconnected-event=\"'dead.d'\" data-event=\"'dead.r'\" "
                        "peer-port=\"'4999'\" local-port=\"'4466'\"/><log>dead started</log>"
                        "<sctp-connector object=\"k\" server=\"" + tunnel + "\" bind=\"'not an address'\" " +
                        kConnectorEvents + " peer-port=\"'4464'\" local-port=\"'4465'\"/><log>connecting</log>",
                    PairHandlers()));
  ASSERT_TRUE(m_page.WaitFor("a got to acceptor")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("k got to connector")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("dead started"));
  // Looked at only after both directions of the working pair are done, so the unanswered
  // connector, which started earlier, has had at least that long to raise an event.
  EXPECT_EQ(0u, m_page.Count("dead connected")) << m_page.Dump();
  // A single connected event on the acceptor's side: the connector aimed at port 4999 must not
  // show up there as a second link.
  EXPECT_EQ(1u, m_page.Count("a connected"));
}

// Virtual TCP runs over kernel TCP here: a python3 client gets its data
// echoed, and its close raises the disconnected event.
TEST_F(NetworkPages, VtcpAcceptorEchoesAPythonTcpClient) {
  zolm_test::LoopbackPort port;
  // Uses the same handlers as the plain TCP test, so the script sees the same events and
  // parameters from both kinds of acceptor.
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<vtcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"/>"
                        "<log>listening</log>",
                    kTcpEchoHandlers));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "client",
                   std::string(kPythonHead) +
                       "s = tcp(int(sys.argv[1]))\n"
                       "s.sendall(b'alpha')\n"
                       "say('got', exact(s, 5))\n"
                       "s.close()\n",
                   Port(port.Port()));
  EXPECT_EQ("got alpha", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("after late send")) << m_page.Dump();
  const std::vector<unsigned> connected = IdsAfter(m_page.Log(), "c ");
  ASSERT_EQ(1u, connected.size()) << m_page.Dump();
  // The id in the "d" line must be the one announced in the "c" line, so the event belongs to the
  // link that the client closed.
  EXPECT_EQ(1u, m_page.Count("d " + std::to_string(connected[0])));
}

// A virtual-TCP pair of one page exchanges data both ways (the connector's
// "bind" is not used). Empty address texts reach the virtual-TCP object:
// its connector starts (0); its acceptor fails only by the listen result
// (the TCP layer takes no unset address), traced after the tcp-acceptor's
// own refusal, which comes before any object.
TEST_F(NetworkPages, VtcpPairExchangesAndEmptyAddressesReachTheObject) {
  zolm_test::LoopbackPort port;
  const std::string address = "'127.0.0.1:" + Port(port.Port()) + "'";
  // The variable "e" first takes the connector that starts with an empty address and is then named
  // by the acceptor that fails. The two failing acceptors are raised as separate events, the
  // virtual-TCP one before the TCP one, so each failure ends only its own handler.
  m_page.Start(Page("<object name=\"a\"/><object name=\"k\"/><object name=\"e\"/><object name=\"t\"/>",
                    "<vtcp-acceptor object=\"a\" listen=\"" + address + "\" " + kPairEvents +
                        "/><log>listening</log>"
                        "<vtcp-connector object=\"k\" bind=\"'not an address'\" server=\"" + address + "\" " +
                        kConnectorEvents + "/><log>connecting</log>"
                        "<vtcp-connector object=\"e\" server=\"''\" connected-event=\"'e.c'\" "
                        "disconnected-event=\"'e.d'\" data-event=\"'e.r'\"/><log>empty vtcp started</log>"
                        "<raise event=\"vtcp\"/><raise event=\"tcp\"/>",
                    PairHandlers() +
                        "<onevent event=\"vtcp\"><vtcp-acceptor object=\"e\" listen=\"''\" "
                        "connected-event=\"'e.c'\" disconnected-event=\"'e.d'\" data-event=\"'e.r'\"/>"
                        "<log>never vtcp</log></onevent>"
                        "<onevent event=\"tcp\"><tcp-acceptor object=\"t\" listen=\"''\" connected-event=\"'t.c'\" "
                        "disconnected-event=\"'t.d'\" data-event=\"'t.r'\"/><log>never</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("a got to acceptor")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("k got to connector")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("empty vtcp started")) << m_page.Dump();
  // The TCP failure is raised last, so it is the one to wait for. The virtual-TCP failure comes
  // from the earlier event and can then be looked up without waiting.
  ASSERT_TRUE(m_page.WaitForTrace("element:tcp-acceptor, exec error")) << m_page.Dump();
  EXPECT_NE(std::string::npos, m_page.Trace().find("element:vtcp-acceptor, exec error")) << m_page.Dump();
  // The two handlers log different texts after their element, so a failure here tells which
  // acceptor started when it should not have.
  EXPECT_EQ(0u, m_page.Count("never"));
  EXPECT_EQ(0u, m_page.Count("never vtcp"));
}

// DTLS: "openssl s_client -dtls1_2" gets its data echoed through "send".
TEST_F(SecurePages, SslUdpAcceptorEchoesOpensslDtlsClient) {
  zolm_test::LoopbackPort port(true);
  const unsigned short number = port.Free();
  m_page.Start(Page("<object name=\"srv\"/>",
                    "<ssludp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(number) +
                        "'\" connected-event=\"'tcp.c'\" disconnected-event=\"'tcp.d'\" data-event=\"'tcp.r'\"" +
                        kFiles + "/><log>listening</log>",
                    kTcpEchoHandlers));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // The script drives openssl as a child process, writing to its input and reading its output.
  // "-quiet" keeps session details out of that output. select with a one-second limit lets the
  // loop look at its 30-second bound, and read1 returns what has arrived instead of blocking until
  // 100 bytes are there.
  CPythonPeer peer(m_page.Root(), "dtls",
                   std::string(kPythonHead) +
                       "import select, subprocess\n"
                       "p = subprocess.Popen(['/usr/bin/openssl', 's_client', '-dtls1_2', '-quiet', '-connect',\n"
                       "                      '127.0.0.1:' + sys.argv[1]], stdin=subprocess.PIPE,\n"
                       "                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
                       "p.stdin.write(b'alpha')\n"
                       "p.stdin.flush()\n"
                       "got = b''\n"
                       "end = time.time() + 30\n"
                       "while b'alpha' not in got and time.time() < end:\n"
                       "    ready, _, _ = select.select([p.stdout], [], [], 1)\n"
                       "    if ready:\n"
                       "        chunk = p.stdout.read1(100)\n"
                       "        if not chunk:\n"
                       "            break\n"
                       "        got += chunk\n"
                       "p.kill()\n"
                       "p.wait()\n"
                       "say('got', got.decode())\n",
                   Port(number));
  // The collected output must be exactly the echo, so any extra text from the client would fail
  // here too.
  EXPECT_EQ("got alpha", peer.Line()) << peer.Seen() << m_page.Dump();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  // The client is killed and so sends no closing message. For that reason no "d" line is awaited
  // here, unlike in the test over TCP.
  const std::vector<unsigned> connected = IdsAfter(m_page.Log(), "c ");
  ASSERT_EQ(1u, connected.size()) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("echoed " + std::to_string(connected[0]) + " alpha"));
  EXPECT_EQ(1u, CountIn(m_page.Trace(), "CSSLUDPServerObj: no CA configured: peers are not verified"))
      << m_page.Dump();
}

// A DTLS acceptor and connector of one page exchange data both ways; each
// object traces its warning once.
TEST_F(SecurePages, SslUdpPairExchangesBothWays) {
  zolm_test::LoopbackPort port(true);
  // Both elements use this one text, so the connector's server address is always the acceptor's
  // listen address.
  const std::string address = "'127.0.0.1:" + Port(port.Free()) + "'";
  m_page.Start(Page("<object name=\"a\"/><object name=\"k\"/>",
                    "<ssludp-acceptor object=\"a\" listen=\"" + address + "\" " + kPairEvents + kFiles +
                        "/><log>listening</log>"
                        "<ssludp-connector object=\"k\" server=\"" + address + "\" " + kConnectorEvents + kFiles +
                        "/><log>connecting</log>",
                    PairHandlers()));
  // The data events can come only after a finished handshake, so these two waits cover the
  // handshake as well as both directions of the exchange.
  ASSERT_TRUE(m_page.WaitFor("a got to acceptor")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("k got to connector")) << m_page.Dump();
  // The acceptor's object and the connector's object trace under the same class name, so one
  // warning from each makes 2.
  EXPECT_EQ(2u, CountIn(m_page.Trace(), "CSSLUDPServerObj: no CA configured: peers are not verified"))
      << m_page.Dump();
}
