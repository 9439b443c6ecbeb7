// Pages with HTTP and WebSocket objects run by the zolmxml program, against
// curl, python3 http.server and python3 websockets on loopback: the server
// and client objects, the synchronous fetch, the WebSocket elements and the
// elements' failures. Each case waits for the page's log lines or trace
// (never for a time); the peers bound their own waits.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include <string>
#include <vector>

#include "openssl_peer.h"
#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

using zolmxml_test::Page;
using zolmxml_test::Port;


bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

// A command whose standard output the test reads whole. It may run while
// the test goes on; Output() waits for its end.
class CCommand {
 public:
  explicit CCommand(const std::string& command) : m_pipe(popen(command.c_str(), "r")) {}
  ~CCommand() { Output(); }
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;
  const std::string& Output() {
    if (!m_pipe) return m_out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), m_pipe)) > 0) m_out.append(buffer, n);
    pclose(m_pipe);
    m_pipe = nullptr;
    return m_out;
  }

 private:
  FILE* m_pipe;
  std::string m_out;
};

// curl with bounded waits; `options` come before the url.
std::string Curl(const std::string& options, const std::string& url) {
  CCommand curl("/usr/bin/curl -s -i --max-time 30 " + options + " '" + url + "' 2>&1");
  return curl.Output();
}

std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The first log line that starts with `prefix`, without it; "" when none.
std::string After(const std::vector<std::string>& log, const std::string& prefix) {
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

// The milliseconds of the day at which the log line `text` was written;
// -1 when it was not.
long LoggedAt(const std::string& out, const std::string& text) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "[MM/DD/YYYY hh:mm:ss.mmm] text"
    if (line.size() < 26 || line[0] != '[' || line.substr(26) != text) continue;
    const long h = std::stol(line.substr(12, 2)), m = std::stol(line.substr(15, 2)),
               s = std::stol(line.substr(18, 2)), ms = std::stol(line.substr(21, 3));
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
  }
  return -1;
}

class HttpPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3");
    ZOLM_REQUIRE_TOOL(HaveTool("/usr/bin/curl"), "curl");
  }
  void TearDown() override {
    ExpectNoSanitizerReport(m_page);
  }
  CPageProcess m_page;
};

// Each request: "r <id> <method> <path> <body> <X-Test>". "/hold" is kept
// unanswered until "/release" comes, which is answered first; "/nf" gets a
// 404 with the headers of "hdr" (one string, one integer entry); anything
// else its own method, path, body and header back.
const char kServerHandlers[] =
    "<onevent event=\"h.c\"><log>c {{event.getParam('transportid')}}</log></onevent>"
    "<onevent event=\"h.d\"><log>d {{event.getParam('transportid')}}</log></onevent>"
    "<onevent event=\"h.r\"><log>r {{event.getParam('transportid')}} {{event.getParam('method')}} "
    "{{event.getParam('requestpath')}} {{event.getParam('eventdata')}} {{event.getParam('X-Test')}}</log>"
    "<if cond=\"event.getParam('requestpath') == '/hold'\"><then>"
    "<script>context.held.setValue(event.getParam('transportid'));</script></then></if>"
    "<if cond=\"event.getParam('requestpath') == '/release'\"><then>"
    "<http-response object=\"srv\" status=\"'200'\" content=\"'released ' + event.getParam('eventdata')\" "
    "transport-id=\"event.getParam('transportid')\"/>"
    "<http-response object=\"srv\" status=\"'200'\" content=\"'held'\" transport-id=\"held\"/></then></if>"
    "<if cond=\"event.getParam('requestpath') == '/nf'\"><then>"
    "<http-response object=\"srv\" status=\"'404'\" content=\"'missing'\" header=\"hdr\" "
    "transport-id=\"event.getParam('transportid')\"/></then></if>"
    "<if cond=\"event.getParam('requestpath') == '/echo'\"><then>"
    "<http-response object=\"srv\" status=\"'200'\" transport-id=\"event.getParam('transportid')\" "
    "content=\"event.getParam('method') + ' ' + event.getParam('requestpath') + ' ' + "
    "event.getParam('eventdata') + ' ' + event.getParam('X-Test')\"/></then></if>"
    "<log>answered {{event.getParam('requestpath')}}</log></onevent>";

const char kServerDeclarations[] =
    "<object name=\"srv\"/><params name=\"hdr\"/><string name=\"held\" value=\"''\"/>";
const char kHeaderSet[] = "<script>context.hdr.setParam('X-Str', 'text'); context.hdr.setParam('X-Int', 5);</script>";

// curl's request reaches the data event with body, path, method and
// header; the script's answer carries its status with an empty reason,
// its body and only the string headers. Two requests open at once get
// their own answers, also when one names the other's transport id in a
// header.
TEST_F(HttpPages, ServerAnswersCurlOnEachRequestsOwnConnection) {
  zolm_test::LoopbackPort port;
  const std::string base = "http://127.0.0.1:" + Port(port.Port());
  m_page.Start(Page(kServerDeclarations,
                    std::string(kHeaderSet) + "<http-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                        "'\" connected-event=\"'h.c'\" disconnected-event=\"'h.d'\" data-event=\"'h.r'\"/>"
                        "<log>listening</log>",
                    kServerHandlers));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();

  const std::string echo = Curl("-X POST -d 'payload' -H 'X-Test: yes' -u user:secret", base + "/echo");
  // The script's status goes out with an empty reason phrase.
  EXPECT_EQ("HTTP/1.1 200 ", StatusLine(echo)) << echo;
  EXPECT_EQ("POST /echo payload yes", Body(echo)) << echo;

  const std::string missing = Curl("-H 'X-Test: nf'", base + "/nf");
  // The reason phrase is empty.
  EXPECT_EQ("HTTP/1.1 404 ", StatusLine(missing)) << missing;
  EXPECT_EQ("missing", Body(missing));
  // The request's credentials reach the script only.
  EXPECT_EQ(std::string::npos, m_page.Trace().find("dXNlcjpzZWNyZXQ")) << m_page.Trace();
  EXPECT_NE(std::string::npos, missing.find("\r\nX-Str: text\r\n")) << missing;
  EXPECT_EQ(std::string::npos, missing.find("X-Int")) << missing;

  // The held request stays open while the second one comes; the second
  // claims the first's transport id in a header and still gets its own
  // answer.
  CCommand held("/usr/bin/curl -s -i --max-time 30 -X POST -d first -H 'X-Test: h' '" + base + "/hold' 2>&1");
  std::string heldId;
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] {
        for (const std::string& line : m_page.Log()) {
          if (line.find(" POST /hold ") != std::string::npos) heldId = line.substr(2, line.find(' ', 2) - 2);
        }
        return !heldId.empty();
      },
      60000))
      << m_page.Dump();
  ASSERT_FALSE(heldId.empty()) << m_page.Dump();
  const std::string released =
      Curl("-X POST -d second -H 'X-Test: r' -H 'transportid: " + heldId + "'", base + "/release");
  EXPECT_EQ("released second", Body(released)) << released;
  EXPECT_EQ("held", Body(held.Output())) << held.Output();
  // The release came on a connection of its own id. Its log line may reach
  // the log file after its answer reached curl.
  zolm_test::WaitUntil(
      [&] {
        for (const std::string& line : m_page.Log()) {
          if (line.find(" POST /release ") != std::string::npos) return true;
        }
        return false;
      },
      60000);
  bool sawRelease = false;
  for (const std::string& line : m_page.Log()) {
    if (line.find(" POST /release ") == std::string::npos) continue;
    sawRelease = true;
    EXPECT_NE("r " + heldId + " POST /release second r", line);
  }
  EXPECT_TRUE(sawRelease) << m_page.Dump();
  // Each curl closed its connection: a disconnected event per connection.
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] {
        size_t c = 0, d = 0;
        for (const std::string& line : m_page.Log()) {
          c += line.rfind("c ", 0) == 0;
          d += line.rfind("d ", 0) == 0;
        }
        return c == 4 && d == 4;
      },
      60000))
      << m_page.Dump();
}

// "https-server" answers curl -k; "https-client" reaches it trusting the
// test CA through SSL_CERT_FILE, and refuses a server of another CA.
TEST_F(HttpPages, HttpsServerAndClientOverTls) {
  ASSERT_EQ(0, system(("mkdir -p '" + m_page.Root() + "/certs'").c_str()));
  const zolm_test::Certs certs = zolm_test::MakeCerts(m_page.Root() + "/certs");
  zolm_test::LoopbackPort port, other;
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  m_page.Start(Page(
      "<object name=\"srv\"/><object name=\"bad\"/><object name=\"cli\"/><object name=\"untrusted\"/>",
      "<https-server object=\"bad\" listen=\"'127.0.0.1:" + Port(other.Port()) +
          "'\" connected-event=\"'b.c'\" disconnected-event=\"'b.d'\" data-event=\"'b.r'\" certfile=\"'" + certs.other +
          "'\" keyfile=\"'" + certs.otherKey + "'\"/>"
          "<https-client object=\"untrusted\" url=\"'https://127.0.0.1:" + Port(other.Port()) +
          "/x'\" connected-event=\"'u.c'\" disconnected-event=\"'u.d'\" data-event=\"'u.r'\"/>"
          "<https-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
          "'\" connected-event=\"'s.c'\" disconnected-event=\"'s.d'\" data-event=\"'s.r'\" certfile=\"'" +
          certs.server + "'\" keyfile=\"'" + certs.serverKey + "'\"/>"
          "<log>listening</log>"
          "<https-client object=\"cli\" url=\"'https://127.0.0.1:" + Port(port.Port()) +
          "/tls'\" connected-event=\"'k.c'\" disconnected-event=\"'k.d'\" data-event=\"'k.r'\"/>",
      "<onevent event=\"s.r\"><http-response object=\"srv\" status=\"'200'\" transport-id=\"event.getParam('transportid')\" "
      "content=\"'secure ' + event.getParam('requestpath') + ' ' + event.getParam('eventdata')\"/></onevent>"
      "<onevent event=\"k.c\"><log>client connected</log>"
      "<http-request object=\"cli\" method=\"'POST'\" content=\"'over tls'\"/></onevent>"
      "<onevent event=\"k.r\"><log>client got {{event.getParam('status')}} {{event.getParam('eventdata')}}</log>"
      "</onevent>"
      "<onevent event=\"u.c\"><log>untrusted connected</log></onevent>"));
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  const std::string response = Curl("-k -X POST -d curl", "https://127.0.0.1:" + Port(port.Port()) + "/k");
  EXPECT_EQ("secure /k curl", Body(response)) << response;
  ASSERT_TRUE(m_page.WaitFor("client got 200 secure /tls over tls")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("untrusted connected")) << m_page.Dump();
}

const char kPythonHttpServer[] =
    "import sys, time, threading\n"
    "from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer\n"
    "done = threading.Event()\n"
    "class H(BaseHTTPRequestHandler):\n"
    "    protocol_version = 'HTTP/1.1'\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "    def answer(self):\n"
    "        n = int(self.headers.get('Content-Length', '0'))\n"
    "        body = self.rfile.read(n).decode() if n else ''\n"
    "        print('req', self.command, self.path, body, self.headers.get('X-Str', '-'),\n"
    "              self.headers.get('X-Int', '-'), self.headers.get('Authorization', '-'), flush=True)\n"
    "        if self.path == '/slow':\n"
    "            time.sleep(3)\n"
    "        code = 404 if self.path == '/missing' else 200\n"
    "        reply = ('answer ' + self.path + ' ' + body).encode()\n"
    "        self.send_response(code)\n"
    "        self.send_header('X-Reply', 'yes')\n"
    "        self.send_header('transportid', '4242')\n"
    "        self.send_header('Content-Length', str(len(reply)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(reply)\n"
    "        if self.path == '/end':\n"
    "            done.set()\n"
    "    do_GET = answer\n"
    "    do_POST = answer\n"
    "srv = ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
    "srv.daemon_threads = True\n"
    "print(srv.server_address[1], flush=True)\n"
    "threading.Thread(target=srv.serve_forever, daemon=True).start()\n"
    "done.wait(60)\n"
    "time.sleep(0.2)\n"
    "print('end', flush=True)\n";

// The client object's request reaches python's http.server with its body
// and string header; the answer is one data event with "status", the
// response headers (not the one named "transportid") and the body. A
// connect to a closed port starts and raises nothing.
TEST_F(HttpPages, ClientTalksToPythonHttpServer) {
  CPythonPeer peer(m_page.Root(), "server", kPythonHttpServer, "");
  const std::string server = peer.Line();
  ASSERT_FALSE(server.empty()) << peer.Seen();
  zolm_test::LoopbackPort closed;
  m_page.Start(Page("<object name=\"cli\"/><object name=\"dead\"/><params name=\"hdr\"/>",
                    std::string(kHeaderSet) + "<http-client object=\"dead\" url=\"'http://127.0.0.1:" +
                        Port(closed.Port()) +
                        "/'\" connected-event=\"'x.c'\" disconnected-event=\"'x.d'\" data-event=\"'x.r'\"/>"
                        "<log>dead started</log>"
                        "<http-client object=\"cli\" url=\"'http://127.0.0.1:" + server +
                        "/end'\" connected-event=\"'c.c'\" disconnected-event=\"'c.d'\" data-event=\"'c.r'\" "
                        "username=\"'user'\" password=\"'secret'\"/>",
                    "<onevent event=\"c.c\"><log>connected {{event.getParam('transportid')}}</log>"
                    "<http-request object=\"cli\" method=\"'POST'\" content=\"'ping'\" params=\"hdr\"/></onevent>"
                    "<onevent event=\"c.r\"><log>got {{event.getParam('transportid')}} {{event.getParam('status')}} "
                    "{{event.getParam('X-Reply')}} {{event.getParam('eventdata')}}</log></onevent>"
                    "<onevent event=\"x.c\"><log>dead connected</log></onevent>"));
  // user:secret in Basic form.
  EXPECT_EQ("req POST /end ping text - Basic dXNlcjpzZWNyZXQ=", peer.Line()) << peer.Seen();
  EXPECT_EQ("end", peer.Line()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("got 0 200 yes answer /end ping")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("got 0 200 yes answer /end ping"));
  EXPECT_EQ(0u, m_page.Count("dead connected")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("connected 0"));
  // The password goes to the peer only.
  EXPECT_EQ(std::string::npos, m_page.Trace().find("secret")) << m_page.Trace();
  EXPECT_EQ(std::string::npos, m_page.Trace().find("dXNlcjpzZWNyZXQ")) << m_page.Trace();
}

// "http-get": a 200 fills the string variable, a 404 keeps it; an https
// url and a responder slower than the wait end after about two seconds
// with nothing changed, and the next fetch works; a "url" that names a
// variable is taken as the url text.
TEST_F(HttpPages, HttpGetWaitsAtMostTwoSeconds) {
  CPythonPeer peer(m_page.Root(), "server", kPythonHttpServer, "");
  const std::string server = peer.Line();
  ASSERT_FALSE(server.empty()) << peer.Seen();
  const std::string base = "http://127.0.0.1:" + server;
  m_page.Start(Page(
      "<string name=\"resp\" value=\"'old'\"/><long name=\"num\" value=\"1\"/>"
      "<string name=\"u\" value=\"'" + base + "/var'\"/>",
      "<http-get url=\"" + base + "/ok\" method=\"POST\" response=\"resp\" username=\"user\" password=\"secret\">"
      "<httpcontent>sent body</httpcontent></http-get><log>ok {{context.resp}}</log>"
      "<http-get url=\"" + base + "/missing\" method=\"GET\" response=\"resp\"/><log>missing {{context.resp}}</log>"
      "<http-get url=\"" + base + "/num\" method=\"GET\" response=\"num\"/><log>num {{context.num}}</log>"
      "<log>tls begin</log><http-get url=\"https://127.0.0.1:" + server +
      "/tls\" method=\"GET\" response=\"resp\"/><log>tls end</log>"
      "<log>slow begin</log><http-get url=\"" + base +
      "/slow\" method=\"GET\" response=\"resp\"/><log>slow end {{context.resp}}</log>"
      "<http-get url=\"u\" method=\"GET\" response=\"resp\"/><log>named {{context.resp}}</log>"
      "<http-get url=\"" + base + "/end\" method=\"GET\" response=\"resp\"/><log>after {{context.resp}}</log>",
      ""));
  ASSERT_TRUE(m_page.WaitFor("after answer /end ")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("ok answer /ok sent body")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("missing answer /ok sent body"));
  EXPECT_EQ(1u, m_page.Count("num 1"));
  EXPECT_EQ(1u, m_page.Count("slow end answer /ok sent body"));
  EXPECT_EQ(1u, m_page.Count("named answer /ok sent body"));
  const std::string out = m_page.Out();
  for (const char* name : {"tls", "slow"}) {
    const long waited = LoggedAt(out, std::string(name) + (std::string(name) == "slow" ? " end answer /ok sent body" : " end")) -
                        LoggedAt(out, std::string(name) + " begin");
    EXPECT_GE(waited, 1900) << name << "\n" << out;
    EXPECT_LT(waited, 5000) << name << "\n" << out;
  }
  std::vector<std::string> requests;
  // The responder's own complaint about the slow answer nobody took is
  // not a request.
  for (std::string line = peer.Line(); !line.empty() && line != "end"; line = peer.Line()) {
    if (line.rfind("req ", 0) == 0) requests.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"req POST /ok sent body - - Basic dXNlcjpzZWNyZXQ=",
                                      "req GET /missing  - - -", "req GET /num  - - -", "req GET /slow  - - -",
                                      "req GET /end  - - -"}),
            requests)
      << peer.Seen();
  EXPECT_EQ(std::string::npos, m_page.Trace().find("secret")) << m_page.Trace();
}

const char kWebSocketClient[] =
    "import asyncio, sys, websockets\n"
    "async def main():\n"
    "    async with websockets.connect(sys.argv[1], open_timeout=30, close_timeout=5) as ws:\n"
    "        await ws.send('hi')\n"
    "        print(await asyncio.wait_for(ws.recv(), 30), flush=True)\n"
    "        await ws.send('')\n"
    "        await ws.send('a\\x00b')\n"
    "        print(await asyncio.wait_for(ws.recv(), 30), flush=True)\n"
    "asyncio.run(main())\n"
    "print('closed', flush=True)\n";

// A python websockets client upgrades through "websocket-accept" and gets
// its echoes on the id of the upgrade request; its events carry
// "transportid" 0; an empty message raises nothing, "a\0b" arrives as
// "a". A plain request cannot be accepted, nor can a closed link be sent
// to.
TEST_F(HttpPages, WebSocketAcceptEchoesPythonClient) {
  zolm_test::LoopbackPort port;
  m_page.Start(Page(
      "<object name=\"srv\"/><string name=\"wsid\" value=\"''\"/>",
      "<http-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
          "'\" connected-event=\"'h.c'\" disconnected-event=\"'h.d'\" data-event=\"'h.r'\"/><log>listening</log>",
      "<onevent event=\"h.r\"><log>r {{event.getParam('requestpath')}}</log>"
      "<script>context.wsid.setValue(event.getParam('transportid'));</script>"
      "<websocket-accept object=\"srv\" transportid=\"event.getParam('transportid')\" open-event=\"'ws.o'\" "
      "data-event=\"'ws.m'\" disconnect-event=\"'ws.x'\"/><log>accepted {{event.getParam('transportid')}}</log>"
      "</onevent>"
      "<onevent event=\"ws.o\"><log>open {{event.getParam('transportid')}}</log></onevent>"
      "<onevent event=\"ws.m\"><log>m {{event.getParam('transportid')}} [{{event.getParam('eventdata')}}]</log>"
      "<websocket-sendtext object=\"srv\" transport=\"wsid\" content=\"'echo ' + event.getParam('eventdata')\"/>"
      "</onevent>"
      "<onevent event=\"ws.x\"><log>close {{event.getParam('transportid')}}</log></onevent>"
      "<onevent event=\"h.d\"><log>d {{event.getParam('transportid')}}</log>"
      "<websocket-sendtext object=\"srv\" transport=\"event.getParam('transportid')\" content=\"'late'\"/>"
      "<log>late sent</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  // Without an upgrade request the accept fails: its flow ends, and the
  // request stays unanswered (curl gives up by itself).
  CCommand plain("/usr/bin/curl -s --max-time 5 'http://127.0.0.1:" + Port(port.Port()) + "/plain' 2>&1");
  ASSERT_TRUE(m_page.WaitForTrace("element:websocket-accept, exec error")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("r /plain"));
  EXPECT_EQ(0u, m_page.Count("accepted 1")) << m_page.Dump();

  CPythonPeer peer(m_page.Root(), "wsclient", kWebSocketClient, "ws://127.0.0.1:" + Port(port.Port()) + "/ws");
  EXPECT_EQ("echo hi", peer.Line()) << peer.Seen();
  EXPECT_EQ("echo a", peer.Line()) << peer.Seen();
  EXPECT_EQ("closed", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("open 0")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("m 0 [hi]"));
  EXPECT_EQ(1u, m_page.Count("m 0 [a]"));
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (const std::string& line : m_page.Log()) n += line.rfind("m ", 0) == 0;
    return n;
  }()) << m_page.Dump();
  // The link ends: a send on its id fails.
  const std::string id = After(m_page.Log(), "accepted ");
  ASSERT_FALSE(id.empty()) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("d " + id)) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitForTrace("element:websocket-sendtext, exec error")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("late sent"));
}

// A raw WebSocket client that says "hi", reads the echo, sends its close
// frame and reports the server's close frame and whether the connection
// then ends (within 20 s) or stays open.
const char kRawWebSocketCloser[] =
    "import os, socket, struct, sys\n"
    "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
    "s.sendall(b'GET /ws HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n'\n"
    "          b'Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n')\n"
    "buf = b''\n"
    "while b'\\r\\n\\r\\n' not in buf:\n"
    "    buf += s.recv(4096)\n"
    "head, buf = buf.split(b'\\r\\n\\r\\n', 1)\n"
    "print(head.split(b'\\r\\n')[0].decode(), flush=True)\n"
    "def frame(opcode, payload):\n"
    "    key = os.urandom(4)\n"
    "    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))\n"
    "def read(n):\n"
    "    global buf\n"
    "    while len(buf) < n:\n"
    "        chunk = s.recv(4096)\n"
    "        if not chunk:\n"
    "            raise EOFError\n"
    "        buf += chunk\n"
    "    out, buf = buf[:n], buf[n:]\n"
    "    return out\n"
    "def message():\n"
    "    b0, b1 = read(2)\n"
    "    return b0 & 0x0F, read(b1 & 0x7F)\n"
    "s.sendall(frame(1, b'hi'))\n"
    "print('got', message()[1].decode(), flush=True)\n"
    "s.sendall(frame(8, struct.pack('!H', 1000)))\n"
    "print('opcode', message()[0], flush=True)\n"
    "s.settimeout(20)\n"
    "try:\n"
    "    print('ended' if s.recv(100) == b'' else 'more', flush=True)\n"
    "except socket.timeout:\n"
    "    print('still open', flush=True)\n";

// The peer's close frame ends the WebSocket and the connection: the server
// answers with its own close frame and closes, the page hears the close
// and the disconnected event, and a send on the closed WebSocket fails.
TEST_F(HttpPages, TheWebSocketCloseHandshakeEndsTheLink) {
  zolm_test::LoopbackPort port;
  m_page.Start(zolmxml_test::WebSocketEchoPage(port.Port(),
                                               "<onevent event=\"ws.x\"><log>close</log>"
                                               "<websocket-sendtext object=\"srv\" transport=\"wsid\" "
                                               "content=\"'after close'\"/>"
                                               "<log>sent after close</log></onevent>"
                                               "<onevent event=\"h.d\"><log>d</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "wscloser", kRawWebSocketCloser, Port(port.Port()));
  EXPECT_EQ("HTTP/1.1 101 Switching Protocols", peer.Line()) << peer.Seen();
  EXPECT_EQ("got echo hi", peer.Line()) << peer.Seen();
  EXPECT_EQ("opcode 8", peer.Line()) << peer.Seen();
  EXPECT_EQ("ended", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("close") && m_page.WaitFor("d")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitForTrace("element:websocket-sendtext, exec error")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("sent after close")) << m_page.Dump();
}

const char kWebSocketServer[] =
    "import asyncio, websockets\n"
    "async def main():\n"
    "    finished = asyncio.Event()\n"
    "    async def handler(ws, path=None):\n"
    "        try:\n"
    "            async for message in ws:\n"
    "                print('srv got', message, flush=True)\n"
    "                await ws.send('srv ' + message)\n"
    "                if message == 'bye':\n"
    "                    await ws.close()\n"
    "        finally:\n"
    "            finished.set()\n"
    "    async with websockets.serve(handler, '127.0.0.1', 0) as server:\n"
    "        print(server.sockets[0].getsockname()[1], flush=True)\n"
    "        await asyncio.wait_for(finished.wait(), 60)\n"
    "try:\n"
    "    asyncio.run(main())\n"
    "except asyncio.TimeoutError:\n"
    "    pass\n";

// "http-client" and "websocket-request" against a python websockets
// server: the open, each message and the close reach the page with
// "transportid" 0.
TEST_F(HttpPages, WebSocketRequestTalksToPythonServer) {
  CPythonPeer peer(m_page.Root(), "wsserver", kWebSocketServer, "");
  const std::string server = peer.Line();
  ASSERT_FALSE(server.empty()) << peer.Seen();
  m_page.Start(Page("<object name=\"cli\"/>",
                    "<http-client object=\"cli\" url=\"'http://127.0.0.1:" + server +
                        "/ws'\" connected-event=\"'c.c'\" disconnected-event=\"'c.d'\" data-event=\"'c.r'\"/>",
                    "<onevent event=\"c.c\"><websocket-request object=\"cli\" connected-event=\"'w.o'\" "
                    "data-event=\"'w.m'\" disconnect-event=\"'w.x'\"/><log>upgrading</log></onevent>"
                    "<onevent event=\"w.o\"><log>open {{event.getParam('transportid')}}</log>"
                    "<websocket-sendtext object=\"cli\" content=\"'hello'\"/></onevent>"
                    "<onevent event=\"w.m\"><log>m {{event.getParam('transportid')}} {{event.getParam('eventdata')}}</log>"
                    "<if cond=\"event.getParam('eventdata') == 'srv hello'\"><then>"
                    "<websocket-sendtext object=\"cli\" content=\"'bye'\"/></then></if></onevent>"
                    "<onevent event=\"w.x\"><log>close {{event.getParam('transportid')}}</log></onevent>"));
  EXPECT_EQ("srv got hello", peer.Line()) << peer.Seen();
  EXPECT_EQ("srv got bye", peer.Line()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("close 0")) << m_page.Dump();
  EXPECT_EQ((std::vector<std::string>{"upgrading", "open 0", "m 0 srv hello", "m 0 srv bye", "close 0"}),
            m_page.Log())
      << m_page.Dump();
}

// Each case's element fails (10001): its flow ends before "<case> went
// on"; "http-server" with an empty "listen" leaves the variable holding
// the server it held, which still answers.
TEST_F(HttpPages, ElementFailures) {
  zolm_test::LoopbackPort port, closed;
  const char* const cases[] = {"request-on-server", "empty-listen", "upgrade-unconnected", "accept-not-a-number",
                               "sendtext-unknown-id"};
  std::string handlers =
      "<onevent event=\"request-on-server\"><http-request object=\"srv\" method=\"'GET'\" content=\"'x'\"/>"
      "</onevent>"
      "<onevent event=\"empty-listen\"><http-server object=\"srv\" listen=\"''\" connected-event=\"'a'\" "
      "disconnected-event=\"'b'\" data-event=\"'c'\"/></onevent>"
      "<onevent event=\"upgrade-unconnected\"><websocket-request object=\"cli\" connected-event=\"'o'\" "
      "data-event=\"'m'\" disconnect-event=\"'x'\"/></onevent>"
      "<onevent event=\"accept-not-a-number\"><websocket-accept object=\"srv\" transportid=\"'abc'\" "
      "open-event=\"'o'\" data-event=\"'m'\" disconnect-event=\"'x'\"/></onevent>"
      "<onevent event=\"sendtext-unknown-id\"><websocket-sendtext object=\"srv\" transport=\"'77'\" "
      "content=\"'t'\"/></onevent>"
      "<onevent event=\"h.r\"><http-response object=\"srv\" status=\"'200'\" content=\"'still here'\" "
      "transport-id=\"event.getParam('transportid')\"/></onevent>"
      "<onevent event=\"last\"><log>done</log></onevent>";
  // Every handler but the last logs that it went on after its element.
  for (const char* name : cases) {
    const std::string open = std::string("<onevent event=\"") + name + "\">";
    const size_t at = handlers.find(open);
    handlers.insert(at + open.size(), std::string("<log>") + name + "</log>");
    handlers.insert(handlers.find("</onevent>", at), std::string("<log>") + name + " went on</log>");
  }
  std::string main = "<http-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port.Port()) +
                     "'\" connected-event=\"'h.c'\" disconnected-event=\"'h.d'\" data-event=\"'h.r'\"/>"
                     "<http-client object=\"cli\" url=\"'http://127.0.0.1:" + Port(closed.Port()) +
                     "/'\" connected-event=\"'c.c'\" disconnected-event=\"'c.d'\" data-event=\"'c.r'\"/>";
  for (const char* name : cases) main += std::string("<post-event event=\"") + name + "\" session-id=\"0\"/>";
  main += "<post-event event=\"last\" session-id=\"0\"/>";
  m_page.Start(Page("<object name=\"srv\"/><object name=\"cli\"/>", main, handlers));
  ASSERT_TRUE(m_page.WaitFor("done")) << m_page.Dump();
  for (const char* name : cases) {
    EXPECT_EQ(1u, m_page.Count(name)) << name << "\n" << m_page.Dump();
    EXPECT_EQ(0u, m_page.Count(std::string(name) + " went on")) << name << "\n" << m_page.Dump();
  }
  const std::string trace = m_page.Trace();
  for (const char* element : {"http-request", "http-server", "websocket-request", "websocket-accept",
                              "websocket-sendtext"}) {
    EXPECT_NE(std::string::npos, trace.find(std::string("element:") + element + ", exec error")) << element;
  }
  const std::string response = Curl("", "http://127.0.0.1:" + Port(port.Port()) + "/");
  EXPECT_EQ("still here", Body(response)) << response;
}

}  // namespace
