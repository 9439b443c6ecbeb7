// HTTP/2 pages run by the zolmxml program: "http2-server" against curl,
// h2load and a raw python3 peer, "http2-client" against nghttpd and against
// a server of the same page, and the elements' failures. Certificates come
// from a test CA that the clients trust through SSL_CERT_FILE; every peer
// bounds its own waits, and the cases wait for the page's log lines.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "openssl_peer.h"
#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

bool Have(const char* path) { return access(path, X_OK) == 0; }

// The command's standard output and error.
std::string RunCommand(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

size_t CountIn(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// The numbers the log lines "<prefix><n>..." carry, in order.
std::vector<unsigned> IdsAfter(const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<unsigned> ids;
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) ids.push_back(static_cast<unsigned>(std::stoul(line.substr(prefix.size()))));
  }
  return ids;
}

using zolmxml_test::Page;

// An "http2-server" element on `port` with events "<prefix>.c", ".d", ".r".
std::string Server(const std::string& object, unsigned short port, const std::string& prefix,
                   const std::string& extra = "") {
  return "<http2-server object=\"" + object + "\" listen=\"'127.0.0.1:" + std::to_string(port) +
         "'\" connected-event=\"'" + prefix + ".c'\" disconnected-event=\"'" + prefix + ".d'\" data-event=\"'" +
         prefix + ".r'\" certfile=\"'@ROOT@/certs/server.pem'\" keyfile=\"'@ROOT@/certs/server.key'\"" + extra +
         "/>";
}

// Handlers of a server "srv" with events "h2.*": each request is logged
// ("r <transport> <stream> <method> <path> [<body>]") and answered with 201,
// "echo:" and its body, and the headers of "hdr" (a string "x-reply" and an
// integer "x-count"), then its stream is destroyed. A request for "/bye"
// also makes the script try "send" on the session and disconnect it.
const char kEchoHandlers[] =
    "<onevent event=\"h2.c\"><log>c {{event.getParam('transportid')}}</log></onevent>"
    "<onevent event=\"h2.d\"><log>d {{event.getParam('transportid')}}</log></onevent>"
    "<onevent event=\"h2.r\">"
    "<log>r {{event.getParam('transportid')}} {{event.getParam('streamid')}} {{event.getParam('method')}} "
    "{{event.getParam('requestpath')}} [{{event.getParam('eventdata')}}]</log>"
    "<script>context.hdr.setParam('x-reply', 'yes'); context.hdr.setParam('x-count', 7);</script>"
    "<http2-response object=\"srv\" status=\"'201'\" content=\"'echo:' + event.getParam('eventdata')\" "
    "transport-id=\"event.getParam('transportid')\" stream-id=\"event.getParam('streamid')\" header=\"hdr\"/>"
    "<http2-destroy-stream object=\"srv\" transport-id=\"event.getParam('transportid')\" "
    "stream-id=\"event.getParam('streamid')\"/>"
    "<if cond=\"event.getParam('requestpath') == '/bye'\"><then>"
    "<send object=\"srv\" transport-id=\"event.getParam('transportid')\" content=\"'raw'\" "
    "continue-on-error=\"true\"/>"
    "<disconnect object=\"srv\" transport-id=\"event.getParam('transportid')\"/>"
    "<log>script closed {{event.getParam('transportid')}}</log></then></if>"
    "<log>answered {{event.getParam('requestpath')}}</log></onevent>";

class Http2Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOLM_REQUIRE_TOOL(Have("/usr/bin/openssl"), "openssl");
    const std::string folder = m_page.Root() + "/certs";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    m_certs = zolm_test::MakeCerts(folder);
    // The page's client trusts the test CA (it inherits the variable).
    setenv("SSL_CERT_FILE", m_certs.ca.c_str(), 1);
  }
  void TearDown() override {
    ExpectNoSanitizerReport(m_page);
    unsetenv("SSL_CERT_FILE");
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port.Port()) + path;
  }
  std::string Curl(const std::string& arguments) {
    return RunCommand("curl --http2 -k -s -i --max-time 30 " + arguments);
  }
  void StartEchoServer() {
    m_page.Start(Page("<object name=\"srv\"/><params name=\"hdr\"/>",
                      Server("srv", m_port.Port(), "h2") + "<log>listening</log>", kEchoHandlers));
    ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  }

  CPageProcess m_page;
  zolm_test::Certs m_certs;
  zolm_test::LoopbackPort m_port;
};

}  // namespace

// A GET and a POST: each request is one data event at the end of its
// stream, the POST's body in "eventdata"; the answer carries the status,
// the body and the string header of the set (not the integer one). Headers
// named "transportid" and "streamid" leave those parameters alone (the
// answer comes on the client's own stream), "method" replaces the method.
// The standard output shows one stream's life.
TEST_F(Http2Pages, CurlGetsItsAnswerFromTheServerAndHeadersNameNoOtherStream) {
  ZOLM_REQUIRE_TOOL(Have("/usr/bin/curl"), "curl");
  StartEchoServer();
  struct SCase {
    std::string arguments, path, method, body;
  };
  const std::vector<SCase> cases = {
      {"", "/get", "GET", ""},
      {"-d 'hello body'", "/post", "POST", "hello body"},
      {"-H 'transportid: 77' -H 'streamid: 99' -H 'method: X' -d 'mixed'", "/mixed", "X", "mixed"},
  };
  for (const SCase& c : cases) {
    const std::string answer = Curl(c.arguments + " '" + Url(c.path) + "'");
    EXPECT_EQ(0u, answer.find("HTTP/2 201")) << c.path << "\n" << answer;
    EXPECT_NE(std::string::npos, answer.find("x-reply: yes")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("x-count")) << answer;
    EXPECT_EQ("echo:" + c.body, answer.substr(answer.size() - 5 - c.body.size())) << answer;
    ASSERT_TRUE(m_page.WaitFor("answered " + c.path)) << m_page.Dump();
  }
  const std::vector<std::string> log = m_page.Log();
  const std::vector<unsigned> ids = IdsAfter(log, "c ");
  ASSERT_EQ(3u, ids.size()) << m_page.Dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string line = "r " + std::to_string(ids[i]) + " 1 " + cases[i].method + " " + cases[i].path + " [" +
                             cases[i].body + "]";
    EXPECT_EQ(1u, m_page.Count(line)) << line << "\n" << m_page.Dump();
  }
  EXPECT_EQ(3u, static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
              return l.rfind("r ", 0) == 0;
            })));
  EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 77u));
  const std::string out = m_page.Out();
  EXPECT_EQ(3u, CountIn(out, "CHttp2Session::OnStreamCreate streamid=1\n"));
  EXPECT_EQ(3u, CountIn(out, "CHttp2Stream::CHttp2Stream,m_streamid=1\n"));
  EXPECT_EQ(3u, CountIn(out, "CHttp2Stream::~CHttp2Stream,m_streamid=1\n"));
  EXPECT_EQ(1u, CountIn(out, "CHttp2Stream::Http2Response status=201,msglength=15\n"));  // "echo:hello body"
  EXPECT_EQ(3u, CountIn(out, "strjson=\n"));
}

// h2load's 40 requests over 2 connections are all answered, with one
// connected and one disconnected event per connection. "send" on a
// session fails, "disconnect" on it posts one disconnected event.
TEST_F(Http2Pages, H2loadIsAnsweredAndEachSessionComesAndGoesOnce) {
  ZOLM_REQUIRE_TOOL(Have("/usr/bin/h2load"), "h2load");
  ZOLM_REQUIRE_TOOL(Have("/usr/bin/curl"), "curl");
  StartEchoServer();
  const std::string report = RunCommand("timeout 60 h2load -n 40 -c 2 -m 4 '" + Url("/load") + "'");
  EXPECT_NE(std::string::npos, report.find("40 succeeded")) << report;
  ASSERT_TRUE(m_page.WaitFor("answered /load", 40)) << m_page.Dump();
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return IdsAfter(m_page.Log(), "d ").size() >= 2; }, 60000))
      << m_page.Dump();
  std::vector<unsigned> connected = IdsAfter(m_page.Log(), "c ");
  std::vector<unsigned> ended = IdsAfter(m_page.Log(), "d ");
  ASSERT_EQ(2u, connected.size());
  std::sort(connected.begin(), connected.end());
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(connected, ended);

  Curl("'" + Url("/bye") + "'");
  ASSERT_TRUE(m_page.WaitFor("answered /bye")) << m_page.Dump();
  const std::vector<unsigned> closed = IdsAfter(m_page.Log(), "script closed ");
  ASSERT_EQ(1u, closed.size());
  EXPECT_NE(std::string::npos, m_page.Trace().find("pacceptor send messageblock strcontent=raw"));
  // A later connection is served as usual; until it came, the closed
  // session had posted its disconnected event once.
  EXPECT_EQ(0u, Curl("'" + Url("/after") + "'").find("HTTP/2 201"));
  ASSERT_TRUE(m_page.WaitFor("answered /after")) << m_page.Dump();
  const std::vector<std::string> log = m_page.Log();
  const auto from = std::find(log.begin(), log.end(), "script closed " + std::to_string(closed[0]));
  const auto to = std::find_if(from, log.end(), [](const std::string& l) { return l.rfind("c ", 0) == 0; });
  EXPECT_EQ(1, std::count(from, to, "d " + std::to_string(closed[0]))) << m_page.Dump();
}

// "http2-client" gets one data event per response with "status",
// "eventdata" and the response headers: from nghttpd, and from a server of
// the same page (an "httpcontent" child replaces "content"); a stream
// opened by "http2-create-stream" (no method) is refused.
TEST_F(Http2Pages, ClientGetsResponsesFromNghttpdAndFromItsOwnServer) {
  ZOLM_REQUIRE_TOOL(Have("/usr/sbin/nghttpd") || Have("/usr/bin/nghttpd"), "nghttpd");
  zolm_test::LoopbackPort nghttpdPort;
  const std::string docroot = m_page.Root() + "/docroot";
  zolm_test::WriteFile(docroot + "/index.html", "from nghttpd");
  const std::string nghttpd = Have("/usr/sbin/nghttpd") ? "/usr/sbin/nghttpd" : "/usr/bin/nghttpd";
  zolm_test::COpenSSLPeer server;
  ASSERT_TRUE(server.Start({"-a", "127.0.0.1", "-d", docroot, std::to_string(nghttpdPort.Port()), m_certs.serverKey,
                            m_certs.server},
                           nghttpd));
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] {
        return RunCommand("curl --http2 -k -s --max-time 5 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                   std::to_string(nghttpdPort.Port()) + "/index.html") == "200";
      },
      30000));

  const std::string client =
      "<onevent event=\"cli.c\"><log>connected</log>"
      "<http2-request object=\"cli\" method=\"'GET'\" transport-id=\"event.getParam('transportid')\"/>"
      "</onevent>"
      "<onevent event=\"cli.r\"><log>cli {{event.getParam('status')}} [{{event.getParam('eventdata')}}] "
      "{{event.getParam('server').substr(0, 7)}}</log>"
      "<http2-destroy-stream object=\"cli\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"event.getParam('streamid')\"/></onevent>"
      "<onevent event=\"own.c\"><log>own connected</log>"
      "<http2-request object=\"own\" method=\"'POST'\" content=\"'ignored'\" "
      "transport-id=\"event.getParam('transportid')\"><httpcontent>body child</httpcontent></http2-request></onevent>"
      "<onevent event=\"own.r\"><log>own {{event.getParam('status')}} [{{event.getParam('eventdata')}}] "
      "{{event.getParam('x-reply')}}</log>"
      "<http2-create-stream object=\"own\" stream-object=\"none\" transport-id=\"event.getParam('transportid')\">"
      "<httpcontent>created</httpcontent></http2-create-stream><log>not reached</log></onevent>";
  m_page.Start(Page("<object name=\"srv\"/><params name=\"hdr\"/><object name=\"cli\"/><object name=\"own\"/>",
                    Server("srv", m_port.Port(), "h2") +
                        "<http2-client object=\"cli\" url=\"'https://127.0.0.1:" +
                        std::to_string(nghttpdPort.Port()) +
                        "/index.html'\" connected-event=\"'cli.c'\" disconnected-event=\"'cli.d'\" "
                        "data-event=\"'cli.r'\"/>"
                        "<http2-client object=\"own\" url=\"'" + Url("/own") +
                        "'\" connected-event=\"'own.c'\" disconnected-event=\"'own.d'\" data-event=\"'own.r'\"/>"
                        "<log>started</log>",
                    std::string(kEchoHandlers) + client));
  ASSERT_TRUE(m_page.WaitFor("cli 200 [from nghttpd] nghttpd")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("own 201 [echo:body child] yes")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("r " + std::to_string(IdsAfter(m_page.Log(), "c ").at(0)) +
                             " 1 POST /own [body child]"))
      << m_page.Dump();
  EXPECT_NE(std::string::npos, m_page.Out().find("strcontent=body child\n"));
  EXPECT_EQ(1u, m_page.Count("cli 200 [from nghttpd] nghttpd"));
  // "http2-create-stream" hands the library an empty method, which it
  // refuses.
  ASSERT_TRUE(m_page.WaitForTrace("element:http2-create-stream, exec error")) << m_page.Dump();
  EXPECT_EQ(0u, m_page.Count("not reached"));
}

// The elements' failures: an empty "keyfile" fails and the variable keeps
// its server; an unknown stream id fails with the session's "[ERR] " line
// once per header and once for the response; an empty "stream-id" in
// "http2-get-stream" fails without asking the object; a second
// "http2-destroy-stream" succeeds; a second "http2-server" on the same
// variable lets the first object go with its session. A failing element
// ends its handler, which the trace names.
TEST_F(Http2Pages, FailuresOfTheElements) {
  ZOLM_REQUIRE_TOOL(Have("/usr/bin/curl"), "curl");
  ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3");
  zolm_test::LoopbackPort second, third;
  // Each failing element ends its handler (the trace names it); what
  // should run before it logs first.
  const std::string handlers =
      "<onevent event=\"h2.r\">"
      "<http2-get-stream object=\"srv\" stream-object=\"so\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"event.getParam('streamid')\"/>"
      "<http2-response object=\"srv\" status=\"'202'\" content=\"'kept'\" "
      "transport-id=\"event.getParam('transportid')\" stream-id=\"event.getParam('streamid')\"/>"
      "<http2-destroy-stream object=\"srv\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"event.getParam('streamid')\"/>"
      "<http2-destroy-stream object=\"srv\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"event.getParam('streamid')\"/>"
      "<log>destroyed twice {{event.getParam('requestpath')}}</log>"
      "<if cond=\"event.getParam('requestpath') == '/x'\"><then>"
      "<script>context.hdr.setParam('a', 'x'); context.hdr.setParam('b', 'y');</script>"
      "<http2-response object=\"srv\" status=\"'200'\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"'999'\" header=\"hdr\"/><log>not reached</log></then></if>"
      "<if cond=\"event.getParam('requestpath') == '/y'\"><then>"
      "<http2-get-stream object=\"srv\" stream-object=\"so\" transport-id=\"event.getParam('transportid')\" "
      "stream-id=\"''\"/><log>not reached</log></then></if></onevent>"
      "<onevent event=\"a.c\"><log>a connected {{event.getParam('transportid')}}</log>" +
      Server("first", third.Port(), "b") +
      "<log>replaced</log></onevent>"
      "<onevent event=\"a.d\"><log>a gone {{event.getParam('transportid')}}</log></onevent>";
  m_page.Start(Page("<object name=\"srv\"/><object name=\"so\"/><object name=\"first\"/><params name=\"hdr\"/>",
                    Server("srv", m_port.Port(), "h2") + Server("first", second.Port(), "a") +
                        "<log>listening</log>"
                        "<http2-server object=\"srv\" listen=\"'127.0.0.1:" + std::to_string(third.Port()) +
                        "'\" connected-event=\"'x.c'\" disconnected-event=\"'x.d'\" data-event=\"'x.r'\" "
                        "certfile=\"'@ROOT@/certs/server.pem'\" keyfile=\"''\"/><log>not reached</log>",
                    handlers));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitForTrace("element:http2-server, exec error")) << m_page.Dump();
  EXPECT_EQ(1u, CountIn(m_page.Trace(), "element:http2-server, exec error"));
  // The variable kept the first server: it answers, on its own stream.
  for (const char* path : {"/x", "/y"}) {
    const std::string answer = Curl("'" + Url(path) + "'");
    EXPECT_EQ(0u, answer.find("HTTP/2 202")) << answer;
    EXPECT_EQ("kept", answer.substr(answer.size() - 4));
    ASSERT_TRUE(m_page.WaitFor(std::string("destroyed twice ") + path)) << m_page.Dump();
  }
  ASSERT_TRUE(m_page.WaitForTrace("element:http2-get-stream, exec error")) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitForTrace("element:http2-response, exec error")) << m_page.Dump();
  const std::string out = m_page.Out();
  EXPECT_EQ(3u, CountIn(out, "[ERR] CHttp2Session::GetStream can not find stream streamid=999\n")) << out;
  EXPECT_EQ(0u, CountIn(out, "GetHttp2Stream can not find"));
  EXPECT_EQ(0u, m_page.Count("not reached"));
  EXPECT_EQ(0u, CountIn(m_page.Trace(), "element:http2-destroy-stream, exec error"));

  // A raw HTTP/2 connection to "first": its connected event replaces the
  // object, whose session then ends with its disconnected event and its
  // connection.
  CPythonPeer peer(m_page.Root(), "raw",
                   "import socket, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                   "ctx.set_alpn_protocols(['h2'])\n"
                   "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30),"
                   " server_hostname='127.0.0.1')\n"
                   "s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n' + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))\n"
                   "while s.recv(65536):\n"
                   "    pass\n"
                   "print('closed', flush=True)\n",
                   std::to_string(second.Port()) + " '" + m_certs.ca + "'");
  ASSERT_TRUE(m_page.WaitFor("replaced")) << m_page.Dump();
  EXPECT_EQ("closed", peer.Line()) << peer.Seen();
  const std::vector<unsigned> connected = IdsAfter(m_page.Log(), "a connected ");
  ASSERT_EQ(1u, connected.size());
  ASSERT_TRUE(m_page.WaitFor("a gone " + std::to_string(connected[0]))) << m_page.Dump();
}
