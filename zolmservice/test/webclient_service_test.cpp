// The web client bridge through the service program: processes attached by
// the manager (and one by hand) open HTTP, HTTPS and WebSocket connections
// to python3 responders and get their results as messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "WebClientLib.h"
#include "ZOLMFeatureLib.h"
#include "manager_link.h"
#include "moxbase/moxbase.h"
#include "openssl_peer.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;

// A missing file reads as empty. WaitEvent relies on this while the responder has not yet made its
// event file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses the same interpreter path as CResponder, so the answer holds for the one that will run the
// script.
bool HaveWebsockets() { return system("/usr/bin/python3 -c 'import websockets' > /dev/null 2>&1") == 0; }

// An HTTP/1.1 keep-alive responder answering "METHOD PATH AUTHORIZATION
// BODY"; "/missing" answers 404, "/big/N" N bytes "x", "/close" closes
// after its answer, "/hold"
// never answers and writes "held" and, when the peer goes, "closed" to the
// event file. With a certificate and key it serves TLS and writes each
// failed handshake as "tls".
const char* kHttpResponder = R"(
import os, sys, threading, http.server, ssl
events = open(sys.argv[1], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.path == "/hold":
            events.write("held\n")
            self.connection.settimeout(60)
            try:
                while self.connection.recv(1024): pass
            except Exception: pass
            events.write("closed\n")
            self.close_connection = True
            return
        text = "%s %s %s %s" % (self.command, self.path, self.headers.get("Authorization", "-"), body.decode())
        data = text.encode()
        if self.path.startswith("/big/"): data = b"x" * int(self.path[5:])
        self.send_response(404 if self.path == "/missing" else 200)
        self.send_header("Content-Length", str(len(data)))
        if self.path == "/close": self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        if self.path == "/close": self.close_connection = True
    do_GET = do_POST = do_PUT = do_DELETE = do_any
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def get_request(self):
        try:
            return super().get_request()
        except ssl.SSLError:
            events.write("tls\n")
            raise
srv = S(("127.0.0.1", 0), H)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], os.getpid(), flush=True)
threading.Timer(120, srv.shutdown).start()
srv.serve_forever()
)";

// Echoes each text as "echo:" + text; "close" closes the WebSocket, "big:N"
// is answered with N bytes "x".
const char* kWebSocketResponder = R"(
import asyncio, os, websockets
async def main():
    async def handler(ws, path=None):
        try:
            async for msg in ws:
                if msg == "close":
                    await ws.close()
                    return
                if msg.startswith("big:"):
                    await ws.send("x" * int(msg[4:]))
                    continue
                await ws.send("echo:" + msg)
        except websockets.ConnectionClosed:
            pass
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], os.getpid(), flush=True)
        await asyncio.sleep(120)
asyncio.run(main())
)";

// A python3 responder in the background; its port and pid read from its
// first line, ended when the test is done.
class CResponder {
 public:
  // The signal comes first because pclose waits for the child to exit; without it the wait would
  // last until the script's own 120-second limit. The test on m_pid matters too: it starts at -1,
  // and kill(-1) would signal every process this user may signal.
  ~CResponder() {
    if (m_pid > 0) kill(m_pid, SIGTERM);
    if (m_pipe) pclose(m_pipe);
  }
  // Writes the script, starts it with the event file as its first argument and `args` after it,
  // then blocks until the script prints its port and pid. The script prints them only after its
  // socket is listening, so a true result means that connections can be made.
  bool Start(const std::string& script, const std::vector<std::string>& args = {}) {
    std::ofstream(m_dir.path() + "/responder.py") << script;
    // With exec, python3 takes the place of the shell that popen starts, so SIGTERM and pclose
    // deal with the same process. The quotes keep a path with spaces in one piece.
    std::string command = "exec /usr/bin/python3 '" + m_dir.path() + "/responder.py' '" + Events() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    m_pipe = popen(command.c_str(), "r");
    char line[64] = {0};
    // fgets gives null when the script ends before printing, for example on an import error.
    if (!m_pipe || !fgets(line, sizeof(line), m_pipe)) return false;
    if (sscanf(line, "%d %d", &m_port, &m_pid) != 2) return false;
    return m_port > 0 && m_pid > 0;
  }
  std::string Url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
  }
  std::string Events() const { return m_dir.path() + "/events"; }
  // Reads the whole file on each try, so an event written before the call counts as well. The
  // newline in the search keeps a half-written line from matching.
  bool WaitEvent(const std::string& line) {
    return zolm_test::PumpUntil([&] { return ReadFile(Events()).find(line + "\n") != std::string::npos; }, 30000);
  }

 private:
  // Members are destroyed after the destructor's body, so the folder with the script and the
  // events outlasts the process.
  zolm_test::TempDir m_dir;
  FILE* m_pipe = nullptr;
  int m_port = 0;
  int m_pid = -1;
};

// One callback in flat form. What `a` and `b` hold depends on `kind`: code and content for
// "receive", reason and URL for "connect", the text in `a` for "data", and nothing for the others.
struct CResult {
  std::string kind;
  int id = -1;
  std::string a, b;
};

// Appends each callback in order of arrival and removes none. Tests therefore take a count before
// they act and wait for it to grow.
class CWebSink : public zolm::IWebClientLibSink {
 public:
  void OnWebSocketData(const CYMString& data, int id) override { m_results.push_back({"data", id, data, ""}); }
  void OnDisconnect(int id) override { m_results.push_back({"closed", id, "", ""}); }
  void OnWebSocketDisconnect(int id) override { m_results.push_back({"wsclosed", id, "", ""}); }
  void OnWebSocketOpen(int id) override { m_results.push_back({"wsopen", id, "", ""}); }
  void OnReceive(int id, const CYMString& code, const CYMString& content) override {
    m_results.push_back({"receive", id, code, content});
  }
  void OnConnect(int reason, int id, const CYMString& url) override {
    m_results.push_back({"connect", id, std::to_string(reason), url});
  }
  size_t Count(const std::string& kind) const {
    size_t n = 0;
    for (const CResult& r : m_results) n += r.kind == kind;
    return n;
  }
  // The newest result of a kind, or null. The pointer goes into m_results and may dangle once
  // another callback is appended, so use it before waiting again.
  const CResult* Last(const std::string& kind) const {
    for (auto it = m_results.rbegin(); it != m_results.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }
  std::vector<CResult> m_results;
};

// Two processes talk to one service: the one attached through the manager, used through Web() and
// m_web, and one attached by hand, process(0), whose messages the tests write and read themselves.
class WebClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service trusts the test's own CA, named the way OpenSSL's users
    // name one.
    m_certs = zolm_test::MakeCerts(m_certDir.path());
    // A child process takes its environment when it starts, so the variable is needed only around
    // Start. It is removed before the ASSERT, so that a failed start does not leave it set for
    // later tests.
    setenv("SSL_CERT_FILE", m_certs.ca.c_str(), 1);
    std::string error;
    const bool started = m_chain.Start(error);
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(started) << error << m_chain.Outputs();
    // A fatal failure inside AttachManager returns from that function only; this wrapper stops
    // SetUp as well, before m_process is used.
    ASSERT_NO_FATAL_FAILURE(AttachManager(m_chain, m_owner, m_sink, 30000));
    // Added before the first connect, so that no result is missed.
    Web()->AddSink(&m_web);
  }
  // Looks up the process at each call; it needs a completed AttachManager.
  zolm::IWebClient* Web() { return m_sink.m_process->GetWebClient(); }
  bool Wait(const std::function<bool()>& done) { return zolm_test::PumpUntil(done, 30000); }
  // Connects and returns the id of the 150 "0" naming `url`; -1 when none.
  int Connect(const std::string& url, const std::string& user = "", const std::string& password = "") {
    // The count is taken before the request, so an earlier result cannot be mistaken for this one.
    const size_t before = m_web.Count("connect");
    if (Web()->ConnectWebServer(url, user, password) != CYM_OK) return -1;
    if (!Wait([&] { return m_web.Count("connect") > before; })) return -1;
    const CResult* r = m_web.Last("connect");
    // Reason "0" means connected. A result for another URL also gives -1.
    return r->a == "0" && r->b == url ? r->id : -1;
  }
  // The content of the next 149 after a request on `id`.
  std::string Request(int id, const std::string& method, const std::string& path, const std::string& body,
                      std::string* code = nullptr) {
    const size_t before = m_web.Count("receive");
    EXPECT_EQ(CYM_OK, Web()->SendHttpRequest(id, method, path, body));
    // "(none)" marks a missing answer and stays distinct from "", a real answer with no content,
    // which the test of large answers expects.
    if (!Wait([&] { return m_web.Count("receive") > before; })) return "(none)";
    const CResult* r = m_web.Last("receive");
    EXPECT_EQ(id, r->id);
    if (code) *code = r->a;
    return r->b;
  }
  // A raw message of the hand-attached process.
  bool RawSend(uint16_t type, const Json::Value& body) {
    // Goes around the client library, so a test can name a transport id that the process does not
    // own.
    const std::string text = zolm::CZOLMFeatureLib::StyledBody(body);
    CYMMessageBlock* message = nullptr;
    if (zolm::utils::ZOLMBuildMessage(type, 0, text.data(), text.size(), message) != CYM_OK) return false;
    const long sent = m_chain.process(0).SendMsg(*message);
    // The block is released whether or not the send worked.
    message->DestroyChained();
    return sent == 0;
  }
  // The bodies of the hand-attached process's messages of `type`.
  std::vector<Json::Value> RawReceived(uint16_t type) {
    // Goes through everything received so far, so the result grows over a test and earlier answers
    // stay in it.
    std::vector<Json::Value> out;
    for (const std::string& pdu : m_chain.process(0).m_pdus) {
      if (zolm::utils::ZOLMGetMessageType(pdu.data()) != type) continue;
      Json::Value v;
      // The JSON starts after a 12-byte head. A body that does not parse is left out.
      if (zolm::CZOLMFeatureLib::ParseJsonBody(pdu.data() + 12, pdu.size() - 12, v)) out.push_back(v);
    }
    return out;
  }

  // Declared before the rest so that it is destroyed last: the service is given a path into this
  // folder.
  zolm_test::TempDir m_certDir;
  zolm_test::Certs m_certs;
  ServiceChain m_chain{ZOLMSERVICE_PROGRAM, 1};
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> m_owner;
  manager_link::CRecordingSink m_sink;
  CWebSink m_web;
};

TEST_F(WebClientServiceTest, IdsRequestsCredentialsAndOtherProcessesIds) {
  CResponder http;
  ASSERT_TRUE(http.Start(kHttpResponder));

  // Ids from 0 across processes, each announced with its URL.
  const int mine = Connect(http.Url());
  // Ids count up across the whole service: 0 here, 1 for the hand-attached process, then 2 and 3
  // for the later connects of this test.
  ASSERT_EQ(0, mine) << m_chain.Outputs();
  Json::Value connect(Json::objectValue);
  // The added slash must come back in the 150 unchanged.
  connect["url"] = http.Url() + "/";
  ASSERT_TRUE(RawSend(148, connect));
  ASSERT_TRUE(Wait([&] { return RawReceived(150).size() == 1; }));
  EXPECT_EQ("1", RawReceived(150)[0]["transportid"].asString());
  EXPECT_EQ("0", RawReceived(150)[0]["reason"].asString());
  EXPECT_EQ(http.Url() + "/", RawReceived(150)[0]["url"].asString());

  // Round trips, with the status code as text.
  std::string code;
  // The responder joins method, path, credentials and body with blanks. "-" stands for no
  // credentials, and the empty body leaves the blank at the end.
  EXPECT_EQ("GET /index - ", Request(mine, "GET", "/index", "", &code));
  EXPECT_EQ("200", code);
  EXPECT_EQ("POST /api - {\"a\":1}", Request(mine, "POST", "/api", "{\"a\":1}"));
  // An HTTP error status is still a normal answer, with its body.
  EXPECT_EQ("GET /missing - ", Request(mine, "GET", "/missing", "", &code));
  EXPECT_EQ("404", code);

  // The other process names this process's web client: nothing happens;
  // its own works.
  Json::Value request(Json::objectValue);
  // Id 0 belongs to the other process. The ids travel as text.
  request["transportid"] = "0";
  request["requesturl"] = "/foreign";
  request["strcontent"] = "";
  request["method"] = "GET";
  ASSERT_TRUE(RawSend(146, request));
  request["transportid"] = "1";
  request["requesturl"] = "/own";
  // Sent after the foreign request, so its answer shows that the service has gone on past that
  // one. This lets the test look for a missing effect without a fixed delay.
  ASSERT_TRUE(RawSend(146, request));
  ASSERT_TRUE(Wait([&] { return RawReceived(149).size() == 1; }));
  EXPECT_EQ("GET /own - ", RawReceived(149)[0]["content"].asString());
  EXPECT_EQ("1", RawReceived(149)[0]["transportid"].asString());
  EXPECT_EQ("GET /after - ", Request(mine, "GET", "/after", ""));
  // The four answers are /index, /api, /missing and /after.
  EXPECT_EQ(0u, m_web.Count("receive") - 4) << "nothing from the foreign request";
  for (const CResult& r : m_web.m_results) EXPECT_EQ(std::string::npos, r.b.find("/foreign"));

  // Basic credentials only when both are given.
  const int both = Connect(http.Url(), "alice", "s3cret");
  // The header expected next is the Base64 form of "alice:s3cret".
  ASSERT_EQ(2, both);
  EXPECT_EQ("GET /who Basic YWxpY2U6czNjcmV0 ", Request(both, "GET", "/who", ""));
  const int userOnly = Connect(http.Url(), "alice", "");
  ASSERT_EQ(3, userOnly);
  // A user without a password sends no credentials at all, not a header with an empty password.
  EXPECT_EQ("GET /who - ", Request(userOnly, "GET", "/who", ""));
  // The password never reaches the service's output.
  EXPECT_EQ(std::string::npos, m_chain.Outputs().find("s3cret"));
}

TEST_F(WebClientServiceTest, ServerCloseFailedConnectsAndHttps) {
  CResponder http;
  ASSERT_TRUE(http.Start(kHttpResponder));
  const int id = Connect(http.Url());
  ASSERT_EQ(0, id);
  // The answer arrives complete before the close is reported.
  EXPECT_EQ("GET /close - ", Request(id, "GET", "/close", ""));
  ASSERT_TRUE(Wait([&] { return m_web.Count("closed") == 1; }));
  EXPECT_EQ(id, m_web.Last("closed")->id);
  // Closed stays closed: a later request is dropped, the client then
  // removed without a further message.
  const size_t seen = m_web.m_results.size();
  EXPECT_EQ(CYM_OK, Web()->SendHttpRequest(id, "GET", "/late", ""));
  EXPECT_EQ(CYM_OK, Web()->WebClientDisconnect(id));
  // A full round trip on a new connection gives any message about the old id time to arrive; the
  // loop below then checks that there was none.
  EXPECT_EQ("GET /next - ", Request(Connect(http.Url()), "GET", "/next", ""));
  EXPECT_EQ(1u, m_web.Count("closed"));
  for (size_t i = seen; i < m_web.m_results.size(); ++i) EXPECT_NE(id, m_web.m_results[i].id);

  // A closed port: a failure, and another on the retry timer.
  const uint16_t closed = PickPort("127.0.0.1", SOCK_STREAM);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(CYM_OK, Web()->ConnectWebServer(url, "", ""));
  // Counts by URL, so that the earlier successful connects do not add to it.
  auto failures = [&] {
    size_t n = 0;
    for (const CResult& r : m_web.m_results) n += r.kind == "connect" && r.b == url;
    return n;
  };
  ASSERT_TRUE(Wait([&] { return failures() >= 1; }));
  EXPECT_NE("0", m_web.Last("connect")->a);
  // The test has asked only once; the second failure comes from the service trying again.
  ASSERT_TRUE(Wait([&] { return failures() >= 2; }));
  EXPECT_NE("0", m_web.Last("connect")->a);
  // The bound is one second below the timer, to allow for a little inaccuracy. The steady clock is
  // not moved by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "retried on the 5-s timer";
  // Ends the retries. Another failure for this URL would otherwise add to the "connect" count that
  // the wait below depends on.
  EXPECT_EQ(CYM_OK, Web()->WebClientDisconnect(m_web.Last("connect")->id));

  // HTTPS: a responder whose certificate comes from the CA the service
  // trusts answers; one from another CA is refused, and 150 says so.
  CResponder https;
  // The certificate and key as further arguments switch the responder to TLS.
  ASSERT_TRUE(https.Start(kHttpResponder, {m_certs.server, m_certs.serverKey}));
  const int secure = Connect(https.Url("https"));
  // Only success matters here, so the id itself is not fixed.
  ASSERT_LE(0, secure);
  EXPECT_EQ("POST /tls - over tls", Request(secure, "POST", "/tls", "over tls"));
  CResponder untrusted;
  ASSERT_TRUE(untrusted.Start(kHttpResponder, {m_certs.other, m_certs.otherKey}));
  const size_t before = m_web.Count("connect");
  // Called directly, because Connect would turn the refusal into -1 and hide the reason and the
  // URL.
  ASSERT_EQ(CYM_OK, Web()->ConnectWebServer(untrusted.Url("https"), "", ""));
  ASSERT_TRUE(Wait([&] { return m_web.Count("connect") > before; }));
  EXPECT_EQ(untrusted.Url("https"), m_web.Last("connect")->b);
  EXPECT_NE("0", m_web.Last("connect")->a);
  // The responder's own event shows that the connection reached it and broke off in the handshake,
  // not earlier.
  EXPECT_TRUE(untrusted.WaitEvent("tls"));
}

TEST_F(WebClientServiceTest, WebSocketEchoAndServerClose) {
  ZOLM_REQUIRE_TOOL(HaveWebsockets(), "python3-websockets");
  CResponder ws;
  ASSERT_TRUE(ws.Start(kWebSocketResponder));
  // A WebSocket starts as an ordinary connection and is then upgraded under the same id. The test
  // waits for "wsopen" before it sends any text.
  const int id = Connect(ws.Url());
  ASSERT_EQ(0, id);
  ASSERT_EQ(CYM_OK, Web()->UpgradeWebSocket(id, "/ws"));
  ASSERT_TRUE(Wait([&] { return m_web.Count("wsopen") == 1; }));
  EXPECT_EQ(id, m_web.Last("wsopen")->id);
  ASSERT_EQ(CYM_OK, Web()->SendWebSocket(id, "hello"));
  ASSERT_TRUE(Wait([&] { return m_web.Count("data") == 1; }));
  EXPECT_EQ("echo:hello", m_web.Last("data")->a);
  EXPECT_EQ(id, m_web.Last("data")->id);
  // The responder takes this text as an order to close, so the closing comes from the server's
  // side and is reported as "wsclosed".
  ASSERT_EQ(CYM_OK, Web()->SendWebSocket(id, "close"));
  ASSERT_TRUE(Wait([&] { return m_web.Count("wsclosed") == 1; }));
  EXPECT_EQ(id, m_web.Last("wsclosed")->id);
}

// A response body or a WebSocket message too large for one message to the
// process reaches it as an empty text with "error" (149 keeps the status);
// the connection goes on.
TEST_F(WebClientServiceTest, AnswersTooLargeForOneMessageAreReported) {
  CResponder http;
  ASSERT_TRUE(http.Start(kHttpResponder));
  const int id = Connect(http.Url());
  ASSERT_EQ(0, id);
  std::string code;
  // 60000 bytes fit in one message to the process and 70000 do not, so the two sizes lie on either
  // side of the limit.
  EXPECT_EQ(std::string(60000, 'x'), Request(id, "GET", "/big/60000", "", &code));
  EXPECT_EQ("200", code);
  // "" and not "(none)": an answer did arrive, only without its content.
  EXPECT_EQ("", Request(id, "GET", "/big/70000", "", &code));
  EXPECT_EQ("200", code);
  EXPECT_EQ("GET /after - ", Request(id, "GET", "/after", ""));

  // The same through a process that reads the messages themselves.
  Json::Value connect(Json::objectValue);
  // OnReceive has no argument for an error, so the "error" member is checked in the JSON itself.
  connect["url"] = http.Url();
  ASSERT_TRUE(RawSend(148, connect));
  ASSERT_TRUE(Wait([&] { return RawReceived(150).size() == 1; }));
  Json::Value request(Json::objectValue);
  // Copied from the 150, so the request names whatever id the service gave.
  request["transportid"] = RawReceived(150)[0]["transportid"];
  request["requesturl"] = "/big/70000";
  request["strcontent"] = "";
  request["method"] = "GET";
  ASSERT_TRUE(RawSend(146, request));
  ASSERT_TRUE(Wait([&] { return RawReceived(149).size() == 1; }));
  const Json::Value answer = RawReceived(149)[0];
  EXPECT_EQ("200", answer["code"].asString());
  EXPECT_EQ("", answer["content"].asString());
  EXPECT_NE("", answer["error"].asString()) << answer.toStyledString();

  // Placed after the HTTP part, so that part runs even without the websockets package.
  ZOLM_REQUIRE_TOOL(HaveWebsockets(), "python3-websockets");
  CResponder ws;
  ASSERT_TRUE(ws.Start(kWebSocketResponder));
  const int wsId = Connect(ws.Url());
  ASSERT_LE(0, wsId);
  ASSERT_EQ(CYM_OK, Web()->UpgradeWebSocket(wsId, "/ws"));
  ASSERT_TRUE(Wait([&] { return m_web.Count("wsopen") == 1; }));
  for (const int length : {60000, 70000}) {
    const size_t before = m_web.Count("data");
    ASSERT_EQ(CYM_OK, Web()->SendWebSocket(wsId, "big:" + std::to_string(length)));
    // Exactly one message per request: the large one must not arrive in pieces.
    ASSERT_TRUE(Wait([&] { return m_web.Count("data") == before + 1; })) << length;
    EXPECT_EQ(length == 60000 ? std::string(60000, 'x') : std::string(), m_web.Last("data")->a) << length;
  }
  ASSERT_EQ(CYM_OK, Web()->SendWebSocket(wsId, "hello"));
  // The two sizes gave one message each, so the echo is the third, over a connection that is still
  // open.
  ASSERT_TRUE(Wait([&] { return m_web.Count("data") == 3; }));
  EXPECT_EQ("echo:hello", m_web.Last("data")->a);
}

TEST_F(WebClientServiceTest, ADetachingProcessClosesItsConnections) {
  CResponder http;
  ASSERT_TRUE(http.Start(kHttpResponder));
  const int id = Connect(http.Url());
  ASSERT_EQ(0, id);
  // "/hold" is never answered, so the connection is still busy when the process detaches.
  ASSERT_EQ(CYM_OK, Web()->SendHttpRequest(id, "GET", "/hold", ""));
  // Makes sure that the request has reached the responder; otherwise the detach could come first
  // and there would be nothing to close.
  ASSERT_TRUE(http.WaitEvent("held"));
  const size_t seen = m_web.m_results.size();
  m_owner.Manager()->UnInit();
  // The responder writes this once its read ends, which shows that the service closed the
  // connection when its process left.
  EXPECT_TRUE(http.WaitEvent("closed")) << m_chain.Outputs();
  // The sink hears nothing more, not even a "closed" for the connection that was dropped.
  EXPECT_EQ(seen, m_web.m_results.size());
}

}  // namespace
