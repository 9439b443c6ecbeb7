// The web server over loopback, driven by curl and by a WebSocket client
// (python3-websockets); WebSocket data reaches a test process attached over
// fast local IPC as message 182.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "process_client.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/test/tlayer_test_util.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/WebServerSink.h"

namespace {

using namespace zolm::zolmservice;
using namespace zolm_service_test;
using zolm_test::PumpUntil;

// The test process speaks over the IPC stream, which matches the "ipc" server that the WebSocket
// test starts.
typedef CTestProcess<CZOLMIPCStreamBase> CPipeProcess;
// Must equal the RegisterGuard that StartWeb writes into the service configuration, since the test
// process registers with it.
constexpr uint16_t kGuard = 0x3456;

// The same while the main thread serves the web server.
std::string RunWhilePumping(const std::string& command, int timeoutMs = 60000) {
  auto result = std::async(std::launch::async, [command] { return RunCommand(command); });
  // When timeoutMs runs out the pump stops, but get() still waits for the command without serving
  // it. Commands must therefore be able to end on their own.
  PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs);
  return result.get();
}

// One parsed answer. The head runs from the status line through the blank line, both line ends
// included, which Header relies on to find the last header.
struct CResponse {
  int status = 0;
  std::string head, body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
    return "<none>";
  }
};

// Responses of `curl -i` in order.
std::vector<CResponse> SplitResponses(const std::string& out) {
  // Works purely on text: a body ends where the next "HTTP/1.1 " begins. Test content must not
  // contain that string, or one answer would be counted as two.
  std::vector<CResponse> responses;
  size_t at = 0;
  while ((at = out.find("HTTP/1.1 ", at)) != std::string::npos) {
    size_t headEnd = out.find("\r\n\r\n", at);
    // A head without its blank line is an answer cut short; it is dropped, and callers notice
    // through the number of responses.
    if (headEnd == std::string::npos) break;
    CResponse r;
    r.head = out.substr(at, headEnd + 4 - at);
    // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
    r.status = atoi(out.c_str() + at + 9);
    size_t next = out.find("HTTP/1.1 ", headEnd);
    // The 4 is the length of the blank line's "\r\n\r\n". With headEnd at 100 and the next answer
    // at 109, the body starts at 104 and is 109 - 100 - 4 = 5 characters long.
    r.body = out.substr(headEnd + 4, (next == std::string::npos ? out.size() : next) - headEnd - 4);
    responses.push_back(r);
    // Resuming at the end of this head moves past its own status line, so the same answer is not
    // found twice.
    at = headEnd;
  }
  return responses;
}

// Fixture with a small site on disk and a server that each test starts through StartWeb with its
// own settings. Requests run on helper threads while the test's main thread pumps.
class WebServerTest : public FreshProcessTest {
 protected:
  void SetUpService() override {
    const std::string root = m_root.path();
    zolm_test::WriteFile(root + "/html/index.html", "<p>index</p>");
    zolm_test::WriteFile(root + "/html/zolm/ui/index.html", "<p>login</p>");
    zolm_test::WriteFile(root + "/html/css/site.css", "body{}");
    zolm_test::WriteFile(root + "/html/a/b.json", "{}");
    zolm_test::WriteFile(root + "/html/f.ttf", "font");
    zolm_test::WriteFile(root + "/html/plain", "plain");
    // Lies beside the html folder, not in it, so the traversal cases have a real file that they
    // must fail to reach.
    zolm_test::WriteFile(root + "/secret.txt", "secret");
    // The "localtion" spelling is the key the router table is read by; the configuration test
    // below depends on it as well. "/old" leads to a plain file and "/ui" to the login page.
    zolm_test::WriteFile(root + "/conf/router.json",
                         R"({"router": [{"url": "/old", "localtion": "/a/b.json"}, {"url": "/ui", "localtion": "/zolm/ui/index.html"}]})");
  }

  // Listens on a free loopback port with the given settings.
  bool StartWeb(const std::string& settings) {
    // A port that was free when picked can be taken before the server binds it, so a failed listen
    // is retried with a new port, up to ten times.
    for (int attempt = 0; attempt < 10; ++attempt) {
      m_port = zolm_test::PickLoopbackPort();
      // The caller's settings come last and so land in the [WebServer] section. The password holds
      // a colon on purpose, to check where credentials are split.
      WriteServiceConfig(m_root.path(), "DataCenterId = 1\nClusterId = 2\nNodeId = 3\nRegisterGuard = 0x3456\n"
                                        "[WebServer]\nserver_ip = 127.0.0.1\nserver_port = " +
                                            std::to_string(m_port) + "\nresource_location = " + m_root.path() +
                                            "/html\nauth_username = admin\nauth_password = pa:ss\n" + settings);
      m_config.reset(new CWebServerConfig);
      m_config->Load(m_root.path());
      m_gui.reset(new CMoxGui(ZOLMInstance(), *m_config));
      zolm_test::CaptureStdout();
      m_gui->StartGUI();
      // StartGUI returns CYM_OK even when the port is busy, so its printed message is the only
      // sign of a failed listen.
      std::string out = zolm_test::GetCapturedStdout();
      if (out.find("cannot listen") == std::string::npos) return true;
      // The server goes before the next attempt replaces the configuration object it was built
      // from.
      m_gui.reset();
    }
    return false;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // --path-as-is stops curl from resolving "/../" itself, which would hide the traversal cases
  // from the server. -i puts the heads into the output that SplitResponses parses.
  std::vector<CResponse> Curl(const std::string& args) {
    return SplitResponses(RunWhilePumping("curl -s -i --path-as-is " + args + " 2>&1"));
  }

  // Members are destroyed in reverse order: the server first, then its configuration, and the
  // folder it serves from last. Keep this order when adding members.
  zolm_test::TempRoot m_root;
  uint16_t m_port = 0;
  std::unique_ptr<CWebServerConfig> m_config;
  std::unique_ptr<CMoxGui> m_gui;
};

TEST(WebServerPathTest, StaticPathsAreReducedAndKeptInTheirFolder) {
  // The query and fragment go first, so the slash in "?next=/a/" does not count. Folder segments
  // are percent-decoded ("%62" is "b") before ".." is resolved, and a path that climbs out or
  // holds a zero byte is refused. The last segment is cut at a character such as "+", not refused.
  // An accepted path with an empty file names no file.
  const struct {
    const char* path;
    bool ok;
    const char* file;
  } cases[] = {
      {"/index.html", true, "/index.html"},
      {"/css/site.css?v=2", true, "/css/site.css"},
      {"/a/b.json#top", true, "/a/b.json"},
      {"/a/x+y.html", true, "/a/x"},
      {"/a/./c/../b.json", true, "/a/b.json"},
      {"/a/%62/c.html", true, "/a/b/c.html"},
      {"/dir/", true, ""},
      {"noslash", true, ""},
      {"/page?next=/a/", true, "/page"},
      {"/../secret.txt", false, ""},
      {"/a/../../secret.txt", false, ""},
      {"/%2e%2e/secret.txt", false, ""},
      {"/%2E%2e%2fsecret.txt", true, "/%2E%2e%2fsecret.txt"},  // the last segment is cut at "%": no file
      {"/a%2f..%2f..%2fsecret/x.txt", false, ""},
      {"/..", false, ""},
      {"/a/%00/x.html", false, ""},
  };
  for (const auto& c : cases) {
    // Starting from "unset" shows when an accepted path leaves the output untouched, which an
    // empty start value would hide for the rows that expect "".
    std::string file = "unset";
    EXPECT_EQ(c.ok, CWebServerSink::ReduceStaticPath(c.path, file)) << c.path;
    // This row's file column only repeats the path and is not the expected result; the real
    // expectation, an empty name, is checked after the loop.
    if (c.ok && std::string(c.path) != "/%2E%2e%2fsecret.txt") {
      EXPECT_EQ(c.file, file) << c.path;
    }
  }
  std::string file;
  ASSERT_TRUE(CWebServerSink::ReduceStaticPath("/%2E%2e%2fsecret.txt", file));
  EXPECT_EQ("", file);

  // The last extension alone does not decide: "/i.html.png" counts as text/html. An empty type
  // means that no Content-Type header is sent, as the "/plain" request in the next test shows.
  const struct {
    const char* file;
    const char* type;
  } types[] = {{"/a/b.json", "application/json"}, {"/x.js", "application/x-javascript"},
               {"/f.ttf", "application/x-font-woff"}, {"/m.js.map", "application/octet-stream"},
               {"/i.html.png", "text/html"}, {"/plain", ""}};
  for (const auto& t : types) EXPECT_STREQ(t.type, CWebServerSink::StaticContentType(t.file)) << t.file;
}

TEST_F(WebServerTest, StaticFilesTypesAndRefusals) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  const struct {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html", "<p>index</p>"},
      {"/css/site.css?v=2", 200, "text/css", "body{}"},
      {"/a/b.json", 200, "application/json", "{}"},
      {"/old", 200, "application/json", "{}"},
      {"/f.ttf", 200, "application/x-font-woff", "font"},
      {"/plain", 200, "<none>", "plain"},
      {"/missing.html", 404, "text/html", nullptr},
      {"/css", 404, "text/html", nullptr},  // a folder is no file
      {"/../secret.txt", 404, "text/html", nullptr},
      {"/%2e%2e/secret.txt", 404, "text/html", nullptr},
      {"/css/%2e%2e/%2e%2e/secret.txt", 404, "text/html", nullptr},
      {"/zolm/api/v1/x", 404, "text/html", nullptr},
      {"/zolm/websocket", 400, "<none>", ""},
  };
  for (const auto& c : cases) {
    // OPTIONS is answered like an ordinary file request here. Each call is a new curl process and
    // so a new connection, which "/plain" needs: a content type from an earlier answer would
    // otherwise carry over.
    std::vector<CResponse> r = Curl("-X OPTIONS '" + Url(c.path) + "'");
    ASSERT_EQ(1u, r.size()) << c.path;
    EXPECT_EQ(c.status, r[0].status) << c.path;
    EXPECT_EQ(c.type, r[0].Header("Content-Type")) << c.path;
    if (c.body) {
      EXPECT_EQ(c.body, r[0].body) << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(std::string::npos, r[0].body.find("secret\n")) << c.path;
      EXPECT_NE(std::string::npos, r[0].body.find("<h2>HTTP ERROR: 404</h2>")) << c.path;
    }
    // The 400 answer is left out of this check; with the login off, the 200 and 404 answers carry
    // the header.
    if (c.status != 400) {
      EXPECT_EQ("*", r[0].Header("Access-Control-Allow-Origin")) << c.path;
    }
  }
  std::vector<CResponse> missing = Curl("'" + Url("/missing.html?x=1") + "'");
  ASSERT_EQ(1u, missing.size());
  // The error page shows the path without its query. The two spaces before it are part of the
  // page's text.
  EXPECT_NE(std::string::npos, missing[0].body.find("Problem accessing  /missing.html Reason:"));
}

// Small files are kept between requests; a file changed in place, changed
// in size, replaced or removed is served as it is now, and the kept files
// stay within their bounds.
TEST_F(WebServerTest, KeptStaticFilesFollowTheirChanges) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  CWebStaticCache& cache = m_gui->GetWebServer().GetStaticCache();
  const std::string file = m_root.path() + "/html/kept.html";
  // Folds status and body into one string such as "200 first!", so a single comparison checks
  // both.
  auto body = [&](const char* path) {
    std::vector<CResponse> r = Curl("'" + Url(path) + "'");
    return r.size() == 1 ? std::to_string(r[0].status) + " " + r[0].body : std::string("no answer");
  };
  zolm_test::WriteFile(file, "first!");
  // Served from memory once its times have settled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A newly written file is not kept at once, so the request repeats until the cache reports a
  // hit. Every pass also checks the content, whether it came from disk or memory.
  while (cache.GetHitCount() == 0 && std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ("200 first!", body("/kept.html"));
  ASSERT_GT(cache.GetHitCount(), 0u);
  ASSERT_EQ("200 first!", body("/kept.html"));
  // "first!" and "again!" are both six bytes long, so a cache that compared only sizes would go on
  // serving the old text.
  zolm_test::WriteFile(file, "again!");  // the same size
  EXPECT_EQ("200 again!", body("/kept.html"));
  zolm_test::WriteFile(file, "a third text");
  EXPECT_EQ("200 a third text", body("/kept.html"));
  zolm_test::WriteFile(file + ".new", "renamed");
  // A rename puts a different file under the same name, unlike the writes above, which change the
  // existing one.
  ASSERT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
  EXPECT_EQ("200 renamed", body("/kept.html"));
  // A kept copy must not outlive its file: after the removal the answer has to be 404.
  ASSERT_EQ(0, unlink(file.c_str()));
  EXPECT_EQ(0u, body("/kept.html").find("404 "));
  // A file over what is kept is read for each request, whole.
  zolm_test::WriteFile(m_root.path() + "/html/large.bin", std::string(CWebStaticCache::kMaxFileBytes + 1, 'L'));
  // One byte over the limit for a single file. Comparing the downloaded size shows that a file too
  // large to keep is still sent in full.
  EXPECT_EQ("200 " + std::to_string(CWebStaticCache::kMaxFileBytes + 1),
            RunWhilePumping("curl -s -o /dev/null -w '%{http_code} %{size_download}' '" + Url("/large.bin") + "'"));
  // More files than the cache keeps: it stays at its bound.
  std::string urls;
  // Twenty more files than the cache may hold. Each URL gets its own -o, because curl applies one
  // -o to one URL.
  for (size_t i = 0; i < CWebStaticCache::kMaxEntries + 20; ++i) {
    zolm_test::WriteFile(m_root.path() + "/html/n" + std::to_string(i), std::to_string(i));
    urls += " -o /dev/null '" + Url("/n" + std::to_string(i)) + "'";
  }
  // Fresh files are not kept straight away, so the round of requests repeats until the cache is
  // full, at most 100 times. The bound is checked after each round, not just at the end.
  for (int i = 0; i < 100 && cache.GetEntryCount() < CWebStaticCache::kMaxEntries; ++i) {
    RunWhilePumping("curl -s" + urls);
    ASSERT_LE(cache.GetEntryCount(), CWebStaticCache::kMaxEntries);
  }
  EXPECT_EQ(CWebStaticCache::kMaxEntries, cache.GetEntryCount());
  EXPECT_LE(cache.GetTotalBytes(), CWebStaticCache::kMaxTotalBytes);
}

TEST_F(WebServerTest, KeepAliveServesFiveRequestsPerConnection) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  std::string urls;
  for (int i = 0; i < 6; ++i) urls += " -o /dev/null '" + Url(i % 2 ? "/plain" : "/index.html") + "'";
  std::string out = RunWhilePumping("curl -s -w '%{num_connects} %{http_code}\\n'" + urls);
  // num_connects counts the new connections a transfer needed. The first request opens one, the
  // next four reuse it, and the sixth needs another because the server closed after the fifth.
  EXPECT_EQ("1 200\n0 200\n0 200\n0 200\n0 200\n1 200\n", out);
  std::vector<CResponse> r = Curl(Url("/plain"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("keep-alive", r[0].Header("Connection"));
  EXPECT_EQ("timeout=65;max=5", r[0].Header("Keep-Alive"));
  EXPECT_EQ("1.0.0", r[0].Header("Server"));
  EXPECT_NE("<none>", r[0].Header("Date"));
  // The content type of an earlier response stays on the connection.
  std::vector<CResponse> two = Curl(Url("/index.html") + " " + Url("/plain"));
  ASSERT_EQ(2u, two.size());
  // "/plain" has no type of its own, as the static file test shows; the text/html here comes from
  // the index page served just before on the same connection.
  EXPECT_EQ("text/html", two[1].Header("Content-Type"));
  // The fifth answer of a connection is its last and says so.
  std::string fiveUrls;
  for (int i = 0; i < 5; ++i) fiveUrls += " " + Url("/plain");
  std::vector<CResponse> five = Curl(fiveUrls);
  ASSERT_EQ(5u, five.size());
  // Index 3 is the fourth answer and still offers keep-alive; index 4 is the fifth and announces
  // the close.
  EXPECT_EQ("keep-alive", five[3].Header("Connection"));
  EXPECT_EQ("close", five[4].Header("Connection"));
  // The server notices a closed connection only while it is pumped, so the count has to be waited
  // for and not read at once.
  ASSERT_TRUE(PumpUntil([&] { return m_gui->GetWebServer().GetConnectionCount() == 0; }));
}

TEST_F(WebServerTest, WithoutKeepAliveEveryResponseCloses) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\nkeepalive_enable = false\n"));
  std::string out = RunWhilePumping("curl -s -w '%{num_connects}\\n' -o /dev/null '" + Url("/plain") +
                                    "' -o /dev/null '" + Url("/plain") + "'");
  // Both transfers had to open a connection, although curl would have reused the first one had it
  // been left open.
  EXPECT_EQ("1\n1\n", out);
  std::vector<CResponse> r = Curl(Url("/plain"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("close", r[0].Header("Connection"));
  // A file larger than the connection takes at once is sent whole before
  // the connection closes.
  zolm_test::WriteFile(m_root.path() + "/html/big.bin", std::string(1024 * 1024 + 7, 'z'));
  // The file holds 1024 * 1024 + 7 = 1048583 bytes. A connection closed before its output was
  // flushed would show a smaller number.
  EXPECT_EQ("200 1048583", RunWhilePumping("curl -s -o /dev/null -w '%{http_code} %{size_download}' '" +
                                            Url("/big.bin") + "'"));
}

TEST_F(WebServerTest, BasicLoginIssuesASessionCookie) {
  if (zolm_test::RerunInFreshProcess()) return;
  // No zolmauth setting is given, so the login is on by default.
  ASSERT_TRUE(StartWeb(""));
  // The login page answers 200 without credentials, directly and through the "/ui" route, since a
  // browser must be able to reach it. The "not Basic" row carries the same token that later tests
  // log in with, so only its scheme can be the reason for the refusal.
  const struct {
    const char* name;
    std::string args;
    int status;
  } cases[] = {
      {"no credentials", "'" + Url("/index.html") + "'", 401},
      {"login page", "'" + Url("/zolm/ui/index.html") + "'", 200},
      {"routed to the login page", "'" + Url("/ui") + "'", 200},
      {"wrong password", "-u admin:pa '" + Url("/index.html") + "'", 401},
      {"password cut at its colon", "-u admin:pa:ss:x '" + Url("/index.html") + "'", 401},
      {"scheme only", "-H 'Authorization: Basic' '" + Url("/index.html") + "'", 401},
      {"not Basic", "-H 'Authorization: Bearer YWRtaW46cGE6c3M=' '" + Url("/index.html") + "'", 401},
      {"not base64", "-H 'Authorization: Basic ***' '" + Url("/index.html") + "'", 401},
      {"unknown session", "-b 'JSESSIONID=0123456789abcdef0123456789abcdef' '" + Url("/index.html") + "'", 401},
  };
  for (const auto& c : cases) {
    std::vector<CResponse> r = Curl(c.args);
    ASSERT_EQ(1u, r.size()) << c.name;
    EXPECT_EQ(c.status, r[0].status) << c.name;
    // Holds for the login page's 200 answers as well as for the refusals.
    EXPECT_EQ("<none>", r[0].Header("Access-Control-Allow-Origin")) << c.name;
    if (c.status == 401) {
      // The reason text stays "OK" even for a 401, so the whole status line is compared as it is
      // sent.
      EXPECT_EQ(0u, r[0].head.find("HTTP/1.1 401 OK\r\n")) << c.name << ": " << r[0].head;
      EXPECT_EQ("Basic realm=\"Wendax\"", r[0].Header("WWW-Authenticate")) << c.name;
    }
  }
  // Neither a refused login nor a visit to the login page leaves a session behind.
  EXPECT_EQ(0u, m_gui->GetWebServer().GetSessionCount());
  // The wrong credentials above put this address into its back-off after
  // failed logins: forgotten here, the cases below judge credentials.
  moxbase::CYMLoginBook::Instance().Clear();

  // Accepted credentials (the password holds a colon) give a session whose
  // cookie lets the next request on the connection in.
  const std::string jar = m_root.path() + "/jar";
  // --next starts a fresh set of curl options, so the second request does not repeat the
  // credentials and gets in by the cookie alone. That is also why -s and -i are given again.
  std::vector<CResponse> r =
      Curl("-c '" + jar + "' -u admin:pa:ss '" + Url("/index.html") + "' --next -s -i -b '" + jar + "' '" + Url("/plain") + "'");
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(200, r[0].status);
  EXPECT_EQ("<p>index</p>", r[0].body);
  std::smatch m;
  std::string cookie = r[0].Header("Set-Cookie");
  // The match results point into the cookie string, which must stay unchanged until the key in
  // m[1] is used for the last request of this test.
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex("JSESSIONID=([0-9a-f]{32}); Path=/; HttpOnly"))) << cookie;
  EXPECT_EQ(200, r[1].status);
  EXPECT_EQ("plain", r[1].body);
  // The session ended with its connection.
  ASSERT_TRUE(PumpUntil([&] { return m_gui->GetWebServer().GetConnectionCount() == 0; }));
  EXPECT_EQ(0u, m_gui->GetWebServer().GetSessionCount());
  std::vector<CResponse> again = Curl("-b 'JSESSIONID=" + std::string(m[1]) + "' '" + Url("/plain") + "'");
  ASSERT_EQ(1u, again.size());
  // The cookie was valid a moment ago; replaying it on a new connection is refused because its
  // session no longer exists.
  EXPECT_EQ(401, again[0].status);
}

TEST_F(WebServerTest, NoConfiguredPasswordRefusesEveryLogin) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The credentials sent below equal the configured ones, both parts empty, and must still be
  // refused. Otherwise a server without a password would be open to anyone who sends a bare colon.
  ASSERT_TRUE(StartWeb("auth_username =\nauth_password =\n"));
  std::vector<CResponse> r = Curl("-H 'Authorization: Basic Og==' '" + Url("/index.html") + "'");  // ":"
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(401, r[0].status);
}

TEST_F(WebServerTest, WithLoginOffAPresentedKeyBecomesASession) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  // The key sits behind another cookie, so the header has to be searched and not just read from
  // its start. The server takes the client's key and issues no cookie of its own.
  std::vector<CResponse> r = Curl("-b 'a=1; JSESSIONID=Xy' '" + Url("/plain") + "'");
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(200, r[0].status);
  EXPECT_EQ("<none>", r[0].Header("Set-Cookie"));
  ASSERT_TRUE(PumpUntil([&] { return m_gui->GetWebServer().GetConnectionCount() == 0; }));
  EXPECT_EQ(0u, m_gui->GetWebServer().GetSessionCount());  // went with its connection
}

// A loopback client socket; -1 on failure.
using tlt::RawConnect;

// Reads until `text` has arrived (or the peer closed) while the main thread
// serves; with an empty `text`, until the peer closes.
std::string ReadWhilePumping(int fd, const std::string& text = "") {
  auto result = std::async(std::launch::async, [fd, text] {
    // The 30 s receive timeout ends the reader before the 60 s pump limit, so a silent server
    // gives a failed check and not a hang.
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    // The whole text gathered so far is searched, because the wanted string may be split over two
    // reads. Bytes that arrive behind it in the same read are returned too and are gone from the
    // socket.
    while (text.empty() || out.find(text) == std::string::npos) {
      ssize_t r = recv(fd, buf, sizeof(buf), 0);
      if (r <= 0) {
        // The marker is added only for an orderly close while waiting for one. A timeout or a
        // reset leaves it out, so tests can tell these apart.
        if (text.empty() && r == 0) out += "<closed>";
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  });
  PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  return result.get();
}

TEST_F(WebServerTest, ApplicationAnswersAndLogOutByConnectionId) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb(""));
  CWebServer& web = m_gui->GetWebServer();
  // No connection has id 77, so all three calls must fail without side effects. SendAPIResponse
  // takes the id as text, the other two as a number.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_gui->SendHttpResponse(77, "500", "Oops", "{}"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_gui->SendAPIResponse("77", "{}"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_gui->ClearHttpSession(77));

  // The first connection of a fresh server has id 1.
  int fd = RawConnect(m_port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /plain HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cGE6c3M=\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the whole test process.
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  EXPECT_NE(std::string::npos, ReadWhilePumping(fd, "\r\n\r\nplain").find("HTTP/1.1 200 OK"));
  EXPECT_EQ(1u, web.GetSessionCount());
  // No request is pending now: an answer can be pushed to an open HTTP connection by its id alone.
  EXPECT_EQ(CYM_OK, m_gui->SendHttpResponse(1, "500", "Oops", "{\"e\":1}"));
  std::string answer = ReadWhilePumping(fd, "{\"e\":1}");
  // The page was read completely before, so the pushed answer has to start at position 0.
  EXPECT_EQ(0u, answer.find("HTTP/1.1 500 Oops\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("Content-Type: application/json\r\n")) << answer;
  EXPECT_EQ(CYM_OK, m_gui->SendAPIResponse("1", "[2]"));
  // SendAPIResponse takes only a body; the 200 OK status is supplied for it.
  EXPECT_NE(std::string::npos, ReadWhilePumping(fd, "[2]").find("HTTP/1.1 200 OK"));
  // Logging out drops the session and closes the connection with it. The read below returns the
  // bare marker, which shows that nothing more was sent before the close.
  EXPECT_EQ(CYM_OK, m_gui->ClearHttpSession(1));
  EXPECT_EQ(0u, web.GetSessionCount());
  EXPECT_EQ(0u, web.GetConnectionCount());
  EXPECT_EQ("<closed>", ReadWhilePumping(fd));
  close(fd);
}

// Markup in a path, or in a process's 404 answer, reaches the error page as
// text: every character that opens markup or ends an attribute is an entity.
TEST_F(WebServerTest, TheNotFoundPageEscapesOutsideText) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  // A process's 404 answer is outside text too (the first connection has
  // id 1).
  int fd = RawConnect(m_port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  // Reading the normal page first empties the socket, so the next read holds nothing but the 404
  // page.
  ASSERT_NE(std::string::npos, ReadWhilePumping(fd, "\r\n\r\nplain").find("HTTP/1.1 200 OK"));
  EXPECT_EQ(CYM_OK, m_gui->SendHttpResponse(1, "404", "Not Found", "<script title=\"t\">x('a&b')</script>"));
  // Waits for text at the end of the error page. The check that "<script" is absent means
  // something only once the whole page has arrived.
  const std::string answer = ReadWhilePumping(fd, "Wendax://</small></i>");
  EXPECT_NE(std::string::npos, answer.find("&lt;script title=&quot;t&quot;&gt;x(&#39;a&amp;b&#39;)&lt;/script&gt;")) << answer;
  EXPECT_EQ(std::string::npos, answer.find("<script")) << answer;
  close(fd);

  // The path is percent-decoded before it is shown, so the escaping has to work on the decoded
  // text. The second row makes sure that ordinary characters come through unchanged.
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/%3Csvg%20onload=alert(1)%3E/a.html", "/&lt;svg onload=alert(1)&gt;/a.html"},
      {"/plain-name_1.html", "/plain-name_1.html"},
  };
  for (const auto& c : cases) {
    std::vector<CResponse> r = Curl("'" + Url(c.path) + "'");
    ASSERT_EQ(1u, r.size()) << c.path;
    EXPECT_EQ(404, r[0].status) << c.path;
    EXPECT_EQ("text/html", r[0].Header("Content-Type")) << c.path;
    EXPECT_NE(std::string::npos, r[0].body.find(std::string("Problem accessing  ") + c.shown + " Reason:"))
        << c.path << "\n" << r[0].body;
    EXPECT_EQ(std::string::npos, r[0].body.find("<svg")) << c.path;
  }
}

// On one kept-alive connection: credentials sent again give one cookie
// that replaces the first (never two joined by a line feed), the allowed
// headers are the named list alone, and "Connection: close" ends the
// connection after its answer.
TEST_F(WebServerTest, AKeptAliveConnectionGetsOneCookieAndClosesWhenAsked) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb(""));
  std::vector<CResponse> r = Curl("-u admin:pa:ss '" + Url("/index.html") + "' '" + Url("/plain") + "'");
  ASSERT_EQ(2u, r.size());
  // Both answers must carry a cookie of the full form, since the credentials are sent with each
  // request.
  for (const CResponse& one : r) {
    EXPECT_EQ(200, one.status);
    EXPECT_TRUE(std::regex_match(one.Header("Set-Cookie"), std::regex("JSESSIONID=[0-9a-f]{32}; Path=/; HttpOnly")))
        << one.head;
    EXPECT_EQ("x-requested-with,content-type", one.Header("Access-Control-Allow-Headers"));
    // With every proper line end removed, a line feed that remains would be one inside a header
    // value.
    EXPECT_EQ(std::string::npos, std::regex_replace(one.head, std::regex("\r\n"), "").find('\n')) << one.head;
  }
  EXPECT_EQ("plain", r[1].body);

  int fd = RawConnect(m_port);
  ASSERT_GE(fd, 0);
  // Two requests go out in one send, so the second is already waiting when the first is answered.
  // The close asked for by the first must keep the second from being answered.
  const std::string requests =
      "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic YWRtaW46cGE6c3M=\r\n\r\n"
      "GET /plain HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cGE6c3M=\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(requests.size()), send(fd, requests.data(), requests.size(), MSG_NOSIGNAL));
  // With no text to wait for, this reads up to the close and so collects every answer the server
  // sent.
  const std::string out = ReadWhilePumping(fd);
  EXPECT_EQ(1u, SplitResponses(out).size()) << out;
  EXPECT_NE(std::string::npos, out.find("Connection: close\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("<closed>"));
  close(fd);
}

// With the login off, a connection keeps one session however many keys
// it presents.
TEST_F(WebServerTest, WithLoginOffAConnectionKeepsOneSession) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  CWebServer& web = m_gui->GetWebServer();
  int fd = RawConnect(m_port);
  ASSERT_GE(fd, 0);
  // Presents key0 to key3 one after another on the same socket. The count is checked after each,
  // so a session added for a new key shows at once.
  for (int i = 0; i < 4; ++i) {
    const std::string request =
        "GET /plain HTTP/1.1\r\nHost: x\r\nCookie: JSESSIONID=key" + std::to_string(i) + "\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    EXPECT_NE(std::string::npos, ReadWhilePumping(fd, "\r\n\r\nplain").find("HTTP/1.1 200 OK"));
    EXPECT_EQ(1u, web.GetSessionCount()) << i;
  }
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 0; }));
  EXPECT_EQ(0u, web.GetSessionCount());
}

TEST_F(WebServerTest, TheSweepClosesIdleConnectionsButNotWebSockets) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  CWebServer& web = m_gui->GetWebServer();
  // The order of the two connects matters: ids are given in order of arrival, and the WebSocket is
  // addressed as id 2 below.
  int idle = RawConnect(m_port);
  int ws = RawConnect(m_port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(ws, 0);
  // This key and the accept value checked below are the sample pair from RFC 6455, so the expected
  // answer is a constant.
  const std::string upgrade =
      "GET /zolm/websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(upgrade.size()), send(ws, upgrade.data(), upgrade.size(), MSG_NOSIGNAL));
  std::string switched = ReadWhilePumping(ws, "\r\n\r\n");
  EXPECT_EQ(0u, switched.find("HTTP/1.1 101 Switching Protocols\r\n")) << switched;
  EXPECT_NE(std::string::npos, switched.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
  // An upgrade answer has no body; whatever follows its blank line is WebSocket frames.
  EXPECT_EQ(std::string::npos, switched.find("Content-Length"));
  // Both counts are awaited, because the idle connection has sent nothing that would prove the
  // server has accepted it.
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 2 && web.GetWebSocketCount() == 1; }));
  // An HTTP answer for a connection that has become a WebSocket is refused
  // (the upgraded one is the second connection: id 2).
  EXPECT_EQ(CYM_ERROR_FAILURE, m_gui->SendHttpResponse(2, "200", "OK", "{}"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_gui->SendAPIResponse("2", "{}"));
  // A connection that has sent nothing yet is idle since it came, not
  // since time 0: a sweep now keeps it.
  web.OnTimer(nullptr);
  EXPECT_EQ(2u, web.GetConnectionCount());
  // Shutting down ends the connection but keeps the descriptor valid until the close below. The
  // open WebSocket must not be affected.
  shutdown(idle, SHUT_RDWR);
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 1; }));
  EXPECT_EQ(1u, web.GetWebSocketCount());
  close(idle);
  // The socket closes without a WebSocket closing handshake, and the server must still drop it
  // from both counts.
  close(ws);
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 0; }));
  EXPECT_EQ(0u, web.GetWebSocketCount());
}

// Idle time counts from the last byte a connection sent, up to the
// keep-alive timeout; a request head must be complete within the head
// timeout however its bytes trickle in; an HTTP/1.0 request without
// keep-alive is answered and its connection closed.
TEST_F(WebServerTest, IdleTimeCountsFromTheLastByteAndSlowHeadsAreCut) {
  if (zolm_test::RerunInFreshProcess()) return;
  // Short limits keep the test quick, and different ones let the measured times show which limit
  // ended a connection.
  ASSERT_TRUE(StartWeb("zolmauth = false\nkeepalive_timeout = 3\nheader_timeout = 1\n"));
  CWebServer& web = m_gui->GetWebServer();
  auto sendText = [](int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  // A body that is still arriving is not idle: the sweep keeps it, and the
  // request is answered once whole.
  int body = RawConnect(m_port);
  ASSERT_GE(body, 0);
  // The head is complete and announces four bytes, of which only "ab" is sent, so the request
  // stays open for its body and the head timeout no longer applies.
  ASSERT_TRUE(sendText(body, "POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 1; }));
  web.OnTimer(nullptr);
  EXPECT_EQ(1u, web.GetConnectionCount());
  ASSERT_TRUE(sendText(body, "cd"));
  EXPECT_NE(std::string::npos, ReadWhilePumping(body, "\r\n\r\nplain").find("HTTP/1.1 200 OK"));
  // Then nothing more: the connection ends after the keep-alive timeout,
  // not before.
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_EQ("<closed>", ReadWhilePumping(body));
  // The limit is 3 s, but the clock here starts only after the answer was read, a little after the
  // last byte was sent. The 100 ms allowance covers that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(2900));
  close(body);

  // A head sent a byte at a time is cut after the head timeout although
  // bytes keep coming.
  int slow = RawConnect(m_port);
  ASSERT_GE(slow, 0);
  // The clock starts once the server knows the connection, so time spent on accepting it is not
  // measured.
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // The head never gets its closing blank line. It is 438 bytes long, which at up to 50 ms a byte
  // takes about 22 s, far beyond the 1 s limit.
  const std::string head = "GET /plain HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(400, 'a');
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    // The wait serves the server, spaces the bytes out and watches for the cut, all at once. A
    // failed send counts as a cut too, since the peer may have closed already.
    cut = !sendText(slow, head.substr(i, 1)) ||
          PumpUntil([&] { return web.GetConnectionCount() == 0; }, 50);
  }
  EXPECT_TRUE(cut) << "the head is still taken";
  // Guards against a cut that comes too early, with 100 ms of allowance below the 1 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  ASSERT_TRUE(PumpUntil([&] { return web.GetConnectionCount() == 0; }));
  close(slow);

  // HTTP/1.0: closed after the answer unless the request asks for keep-alive.
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive);
    int fd = RawConnect(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, std::string("GET /plain HTTP/1.0\r\n") +
                                 (keepAlive ? "Connection: keep-alive\r\n" : "") + "\r\n"));
    // The version of the answer is left open here, and only the status is compared.
    EXPECT_NE(std::string::npos, ReadWhilePumping(fd, "\r\n\r\nplain").find(" 200 OK"));
    if (keepAlive) {
      // A second request answered on the same socket proves that the connection was kept.
      ASSERT_TRUE(sendText(fd, "GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      EXPECT_NE(std::string::npos, ReadWhilePumping(fd, "\r\n\r\nplain").find(" 200 OK"));
    } else {
      const auto answered = std::chrono::steady_clock::now();
      EXPECT_EQ("<closed>", ReadWhilePumping(fd));
      // The idle limit is 3 s, so a close in under 2.9 s must come from the answer itself.
      EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(2900)) << "closed by the idle time";
    }
    close(fd);
  }
}

TEST_F(WebServerTest, NoListenerForPortZeroOrTextAndABusyPortIsReported) {
  if (zolm_test::RerunInFreshProcess()) return;
  // Neither text gives a usable port, so StartGUI itself fails. This differs from a busy port
  // below, where it returns CYM_OK and only prints a message.
  for (const char* port : {"0", "abc"}) {
    CWebServerConfig config;
    config.m_server_port = port;
    CMoxGui gui(ZOLMInstance(), config);
    EXPECT_EQ(CYM_ERROR_FAILURE, gui.StartGUI()) << port;
  }
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  CWebServerConfig busy;
  // Same address and port as the fixture's running server, so this listen has to fail.
  busy.m_server_ip = "127.0.0.1";
  busy.m_server_port = std::to_string(m_port);
  CMoxGui second(ZOLMInstance(), busy);
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, second.StartGUI());
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("the web server cannot listen on 127.0.0.1:" + std::to_string(m_port) +
                                        " (http; setting [WebServer] server_ip, server_port)"))
      << out;
  CWebServerConfig unknown;
  unknown.m_server_port = "1";
  // An unknown type does not make StartGUI fail either. The port is a valid number, so this case
  // is not the port refusal tested above.
  unknown.m_http_type = "ftp";
  CMoxGui third(ZOLMInstance(), unknown);
  EXPECT_EQ(CYM_OK, third.StartGUI());
}

TEST(WebServerConfigTest, SettingsAndRouterFile) {
  zolm_test::TempDir dir;
  // A null router means that no file is written. In "later wins", three entries name two distinct
  // URLs, which gives a table of two.
  const struct {
    const char* name;
    const char* router;
    size_t entries;
  } cases[] = {
      {"missing", nullptr, 0},
      {"not json", "{oops", 0},
      {"not an array", R"({"router": {}})", 0},
      {"later wins", R"({"router": [{"url": "/a", "localtion": "/1"}, {"url": "/a", "localtion": "/2"}, {"url": "/b"}]})", 2},
  };
  for (const auto& c : cases) {
    zolm_test::WriteFile(dir.path() + "/conf/zolmservice.cfg",
                         "[WebServer]\nkeepalive_timeout = 0\nm_keepalive_max = 0\nrouter = r.json\n");
    // Removes what the previous row wrote, so the result of a row does not depend on its place in
    // the table.
    std::remove((dir.path() + "/conf/r.json").c_str());
    if (c.router) zolm_test::WriteFile(dir.path() + "/conf/r.json", c.router);
    CWebServerConfig config;
    zolm_test::CaptureStdout();
    config.Load(dir.path());
    std::string out = zolm_test::GetCapturedStdout();
    EXPECT_EQ(c.entries, config.m_routerTable.size()) << c.name;
    // Only text that is not JSON prints the message. A missing file or a router of the wrong shape
    // leaves an empty table without a word.
    EXPECT_EQ(std::string(c.name) == "not json", out.find("webserver router json wrong\n") != std::string::npos)
        << c.name;
    if (c.entries) {
      std::string to;
      EXPECT_TRUE(config.FindRoute("/a", to));
      // The second "/a" entry replaced the first. "/b" has no target and is still found, with an
      // empty one.
      EXPECT_EQ("/2", to);
      EXPECT_TRUE(config.FindRoute("/b", to));
      EXPECT_EQ("", to);
      // Routes match the whole path, so a trailing slash makes it a different one.
      EXPECT_FALSE(config.FindRoute("/a/", to));
    }
    EXPECT_EQ("8181", config.m_server_port) << c.name;
    EXPECT_TRUE(config.m_zolmauth) << c.name;
    EXPECT_EQ("", config.m_auth_password) << c.name;
    CWebServer web(nullptr, config);
    // The zeros in the file are not taken as they stand: they give 60 seconds and 5 requests. With
    // neither key set, the keep-alive test above sees 65 and 5.
    EXPECT_EQ("timeout=60;max=5", web.GetKeepAliveHeader()) << c.name;
  }
}

// A WebSocket client: sends "hello", prints what comes back, then sends a
// 60,000-byte message (a message to the processes holds at most 65,523
// bytes) and a fragmented one, waits for the second answer, and
// sends a message over the 1 MiB limit.
const char kClient[] = R"(
import asyncio, sys, websockets
async def main(uri):
    async with websockets.connect(uri, max_size=None, close_timeout=30) as ws:
        await ws.send("hello")
        print("reply", await asyncio.wait_for(ws.recv(), 50), flush=True)
        await ws.send("b" * 60000)
        await ws.send(["frag1-", "frag2-", "frag3"])
        print("ack", await asyncio.wait_for(ws.recv(), 50), flush=True)
        try:
            # Refused from its head: the close may come while it is sent.
            await ws.send("x" * (1024 * 1024 + 1))
            await asyncio.wait_for(ws.recv(), 50)
            print("no close")
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None, flush=True)
asyncio.run(main(sys.argv[1]))
)";

TEST_F(WebServerTest, WebSocketTextReachesProcessesAndAnswersReachTheBrowser) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_TRUE(StartWeb("zolmauth = false\n"));
  // A process attached to the node zone over fast local IPC.
  CZOLM* zolm = ZOLMInstance();
  // StartWeb loaded only the web server's own settings. The service reads its ids and register
  // guard from the instance's configuration, so this comes before the service is created.
  zolm->GetServiceConfig().ReadConfigFile(m_root.path() + "/conf/zolmservice.cfg");
  // The address repeats the data center, cluster and node ids that StartWeb wrote: 1, 2 and 3.
  CZOLMService* service = zolm->CreateAndGetService(CZOLMNodeAddress(1, 2, 3));
  ASSERT_NE(nullptr, service);
  CZOLMAppServer* servers = service->GetNodeZone()->GetAppServer();
  CZOLMServer* server = servers->CreateServer("ipc");
  ASSERT_NE(nullptr, server);
  CYMIPCAddr address;
  address.SetPath((m_root.path() + "/appserver").c_str());
  ASSERT_EQ(CYM_OK, server->StartListen(address));
  ASSERT_EQ(CYM_OK, servers->AddServer(server->GetListenAddrText(), server));
  CPipeProcess process(kGuard, 7, "browserapp");
  ASSERT_EQ(CYM_OK, process.Connect(address));
  // Registration has to finish before the browser client starts, so that its first message finds a
  // process to go to.
  ASSERT_TRUE(PumpUntil([&] { return process.m_registered == 1; }));

  // Builds the list anew from everything received so far, so it can serve as a wait condition. The
  // JSON text starts after the first 12 bytes of each message.
  auto messages182 = [&] {
    std::vector<Json::Value> out;
    for (const std::string& pdu : process.m_pdus) {
      if (ZOLMGetMessageType(pdu.data()) != 182) continue;
      Json::Value v;
      EXPECT_TRUE(Json::Reader().parse(pdu.substr(12), v));
      out.push_back(v);
    }
    return out;
  };
  zolm_test::WriteFile(m_root.path() + "/client.py", kClient);
  std::string uri = "ws://127.0.0.1:" + std::to_string(m_port) + "/zolm/websocket/x";
  // The client runs on its own thread, because the main thread has to serve both the web server
  // and the attached process in the meantime.
  auto client = std::async(std::launch::async, [&] {
    return RunCommand("/usr/bin/python3 '" + m_root.path() + "/client.py' '" + uri + "' 2>&1");
  });
  // If nothing arrives, the client is pumped to its end first, so that get() does not block and
  // its output explains the failure.
  if (!PumpUntil([&] { return messages182().size() == 1; }, 60000)) {
    PumpUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    FAIL() << client.get();
  }
  Json::Value hello = messages182()[0];
  EXPECT_EQ("hello", hello["websocketdata"].asString());
  EXPECT_EQ("/zolm/websocket", hello["url"].asString());
  // The message carries the connection's id as text; it is the handle for sending an answer back
  // to this browser.
  const uint32_t id = static_cast<uint32_t>(std::stoul(hello["transportid"].asString()));
  EXPECT_EQ(1u, m_gui->GetWebServer().GetWebSocketCount());
  m_gui->SendWebSocket("reply-text", id);
  // Three messages are expected: the greeting, the 60,000 bytes and the three fragments joined
  // into one. The client sends the last two only after it has received the reply above.
  ASSERT_TRUE(PumpUntil([&] { return messages182().size() == 3; }, 60000)) << messages182().size();
  EXPECT_EQ(std::string(60000, 'b'), messages182()[1]["websocketdata"].asString());
  EXPECT_EQ("frag1-frag2-frag3", messages182()[2]["websocketdata"].asString());
  // The client waits for this before it sends its oversized message, so the three messages checked
  // so far cannot mix with that one.
  m_gui->SendWebSocket("ack-text", id);
  m_gui->SendWebSocket("nobody", id + 1);  // not a WebSocket: nothing happens
  ASSERT_TRUE(PumpUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  // 1009 is the WebSocket close code for a message that is too big. The client sent 1024 * 1024 +
  // 1 = 1048577 bytes, one over the limit.
  EXPECT_EQ("reply reply-text\nack ack-text\nclosed 1009\n", client.get());
  // Still three: the oversized message was not passed on to the process, not even in part.
  EXPECT_EQ(3u, messages182().size());
  ASSERT_TRUE(PumpUntil([&] { return m_gui->GetWebServer().GetConnectionCount() == 0; }));
  EXPECT_EQ(0u, m_gui->GetWebServer().GetWebSocketCount());
  process.Close(0);
  servers->ShutdownAllAppServer();
  // Nothing is waited for here; 30 ms of pumping lets the work left by the closed process and
  // servers run before the fixture is torn down.
  PumpUntil([] { return false; }, 30);
}

}  // namespace
