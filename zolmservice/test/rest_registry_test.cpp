// The REST registry and its matcher, the forwarded call (129), the GUI
// channel's messages, the documentation groups, and the web server's
// documentation and REST steps driven by curl over loopback.
#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/management/APIDocsService.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/MoxGuiClient.h"
#include "zolmservice/management/UiExtensionManager.h"

namespace {

using namespace zolm::zolmservice;
using zolm_test::PumpUntil;

using zolm_service_test::FreshProcessTest;
using zolm_service_test::Parse;
using zolm_service_test::RunCommand;

// A GUI channel without a process link: what it would send is kept.
class CFakeGuiClient : public CMoxGuiClient {
 public:
  // The base gets a null process link, so a test must route whatever would go out through the
  // override of SendToProcess. With service left false the client plays an ordinary process; true
  // makes it play the service itself.
  explicit CFakeGuiClient(CMoxGui& gui, bool service = false) : CMoxGuiClient(gui, nullptr), m_service(service) {}
  // Reports success without sending, so the code under test takes the message as delivered.
  // Entries keep the order of the calls, and tests read them back by index.
  int SendToProcess(uint16_t type, const std::string& body) override {
    m_sent.emplace_back(type, body);
    return CYM_OK;
  }
  bool IsServiceProcess() const override { return m_service; }
  // Feeds a message in as if the process had sent it and hands back the handler's result. The
  // length comes from the string, so a body needs no terminator.
  int Send(uint16_t type, const std::string& body) { return OnZOLMMessage(type, 0, body.data(), body.size()); }
  bool m_service;
  // The class appends here and leaves clearing to the test; a test that counts messages in a loop
  // has to empty it between rounds.
  std::vector<std::pair<uint16_t, std::string>> m_sent;
};

// The registry is one instance for the whole process while the GUI belongs to a single test.
// Patterns therefore have to leave with the fake clients that own them, or a later test expecting
// an empty registry would find leftovers.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : m_gui(nullptr, m_config) {}
  CUiExtensionManager& Registry() { return CUiExtensionManager::Instance(); }
  // Copies the list into a vector to compare it with a literal. The expected order is by text and
  // not by registration: /shared is registered before /first below, yet /first is listed first.
  std::vector<std::string> Patterns() {
    std::list<CYMString> list;
    Registry().GetAPIList(list);
    return std::vector<std::string>(list.begin(), list.end());
  }
  // Declared before m_gui because members are built in declaration order: the configuration must
  // exist when the constructor passes it on, and it is destroyed after the GUI.
  CWebServerConfig m_config;
  CMoxGui m_gui;
};

TEST(SplitStringTest, EmptyPiecesStayExceptTheLast) {
  // An empty piece at the very end is dropped and others stay. "/a/b/" would cut into "", "a",
  // "b", "" and loses the last; "/" would give two empty pieces and keeps one; an empty text gives
  // none.
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a//b", {"a", "", "b"}}, {"/a/b", {"", "a", "b"}}, {"/a/b/", {"", "a", "b"}},
      {"", {}},                 {"ab", {"ab"}},           {"/", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    SplitString_s(c.text, out, "/");
    EXPECT_EQ(c.pieces, out) << c.text;
  }
}

TEST_F(RegistryTest, LiteralSegmentsWinAndParametersAndQueriesAreTaken) {
  CFakeGuiClient app(m_gui);
  // The order matters: /x/{id} goes in before /x/list, so the literal cannot win merely by being
  // registered first. The two /q patterns differ only behind the brace segment, which forces the
  // matcher to look past it.
  for (const char* p : {"/x/{id}", "/x/list", "/a/b", "/p/{a}/{b}", "/q/{id}/edit", "/q/{id}/view", "/r/{id}"})
    ASSERT_EQ(CYM_OK, Registry().RegisterAPI(p, &app));
  // Query parts need exactly one equals sign. In a=1&b&c=2=3&=4 the first is kept, b has none and
  // c=2=3 has two, so both are dropped, and =4 is kept under an empty name. A repeated name keeps
  // its last value.
  const struct {
    const char* target;
    const char* pattern;  // null: no match
    std::vector<std::string> params;
    CAPIQuery query;
  } cases[] = {
      {"/x/list", "/x/list", {}, {}},
      {"/x/7", "/x/{id}", {"7"}, {}},
      {"/x/{id}", "/x/{id}", {}, {}},  // the segment equals the pattern text: nothing captured
      {"/a/b", "/a/b", {}, {}},
      {"/a/b/", "/a/b", {}, {}},
      {"/a/b?x=1", "/a/b", {}, {{"x", "1"}}},
      {"/a/b?a=1&b&c=2=3&=4", "/a/b", {}, {{"a", "1"}, {"", "4"}}},
      {"/a/b?x=1&x=2", "/a/b", {}, {{"x", "2"}}},
      {"/a//b", nullptr, {}, {}},
      {"/a/b/c", nullptr, {}, {}},
      {"/A/b", nullptr, {}, {}},
      {"/p/1/two", "/p/{a}/{b}", {"1", "two"}, {}},
      {"/q/5/view", "/q/{id}/view", {"5"}, {}},
      {"/q/5/drop", nullptr, {}, {}},  // the segments after a brace segment count too
      {"/p/1/two/", "/p/{a}/{b}", {"1", "two"}, {}},
      {"/r/%41", "/r/{id}", {"%41"}, {}},  // no decoding
  };
  for (const auto& c : cases) {
    // Fresh containers for each target, so that captures of an earlier case cannot count for this
    // one.
    std::vector<std::string> params;
    CAPIQuery query;
    CUiExtensionManager::Record r = Registry().MatchFind(c.target, params, query);
    // A target without a match yields a null record, so the case ends here before anything is read
    // through it. What the two containers hold then is left unchecked.
    if (!c.pattern) {
      EXPECT_EQ(nullptr, r) << c.target;
      continue;
    }
    ASSERT_NE(nullptr, r) << c.target;
    EXPECT_EQ(c.pattern, r->GetUrl()) << c.target;
    EXPECT_EQ(c.params, params) << c.target;
    EXPECT_EQ(c.query, query) << c.target;
  }
}

TEST_F(RegistryTest, TheLaterProcessWinsButNotOverTheServiceAndDetachingWithdraws) {
  // Held by pointer so that each can be destroyed in the middle of the test; the destruction is
  // what detaches a process.
  auto first = std::make_unique<CFakeGuiClient>(m_gui);
  auto second = std::make_unique<CFakeGuiClient>(m_gui);
  CFakeGuiClient service(m_gui, true);
  EXPECT_EQ(CYM_OK, first->Send(127, R"({"url": "/shared"})"));
  EXPECT_EQ(CYM_OK, first->Send(127, R"({"url": "/first"})"));
  EXPECT_EQ(CYM_OK, second->Send(127, R"({"url": "/shared"})"));
  EXPECT_EQ(CYM_OK, service.Send(127, R"({"url": "/zolm/v1/cluster"})"));
  // The one registration here that is refused: the pattern belongs to the service process. Between
  // two ordinary processes the same clash succeeds and moves the pattern, as with /shared two
  // lines up.
  EXPECT_EQ(CYM_ERROR_FOUND, first->Send(127, R"({"url": "/zolm/v1/cluster"})"));
  std::vector<std::string> params;
  CAPIQuery query;
  EXPECT_EQ(second.get(), Registry().MatchFind("/shared", params, query)->GetOwner());
  EXPECT_EQ(&service, Registry().MatchFind("/zolm/v1/cluster", params, query)->GetOwner());
  EXPECT_EQ((std::vector<std::string>{"/first", "/shared", "/zolm/v1/cluster"}), Patterns());
  second.reset();  // the pattern goes with its last owner, for both
  // The first client also registered /shared and is still attached, but its claim was replaced and
  // not kept underneath, so the lookup does not fall back to it.
  EXPECT_EQ(nullptr, Registry().MatchFind("/shared", params, query));
  first.reset();
  EXPECT_EQ((std::vector<std::string>{"/zolm/v1/cluster"}), Patterns());
}

TEST_F(RegistryTest, AForwardedCallNamesThePatternParametersAndConnection) {
  CFakeGuiClient app(m_gui);
  ASSERT_EQ(CYM_OK, Registry().RegisterAPI("/x/{id}/{sub}", &app));
  ASSERT_EQ(CYM_OK, Registry().RegisterAPI("/plain", &app));
  std::vector<std::string> params;
  CAPIQuery query;
  auto r = Registry().MatchFind("/x/7/b?z=1&a=2", params, query);
  ASSERT_NE(nullptr, r);
  // The id lies above 2147483647, the largest signed 32-bit value. Passed through a signed type it
  // would be written as -294967296 and not as the text expected below.
  ASSERT_EQ(CYM_OK, r->HandleAPI(4000000000u, "PUT", "{\"v\":1}", params, query));
  // The same containers are used again; emptied, they let the second call show what is sent when
  // there is neither a parameter nor a query.
  params.clear();
  query.clear();
  r = Registry().MatchFind("/plain", params, query);
  ASSERT_EQ(CYM_OK, r->HandleAPI(3, "GET", "", params, query));
  ASSERT_EQ(2u, app.m_sent.size());
  EXPECT_EQ(129, app.m_sent[0].first);
  Json::Value call = Parse(app.m_sent[0].second);
  EXPECT_EQ("/x/{id}/{sub}", call["url"].asString());
  EXPECT_EQ("4000000000", call["transportid"].asString());
  EXPECT_EQ("PUT", call["method"].asString());
  EXPECT_EQ("{\"v\":1}", call["content"].asString());
  // Captures travel by position and not by name: {id} becomes "0" and {sub} becomes "1", each in
  // an object of its own so that the array keeps their order.
  EXPECT_EQ(Parse(R"([{"0": "7"}, {"1": "b"}])"), call["param1"]);
  // The target gave z before a, and the call lists a first: query entries go out ordered by name.
  EXPECT_EQ(Parse(R"([{"a": "2"}, {"z": "1"}])"), call["param2"]);
  Json::Value bare = Parse(app.m_sent[1].second);
  // Membership is tested before the value, since reading a missing key of a Json::Value also gives
  // null and would hide a key that was left out.
  EXPECT_TRUE(bare.isMember("param1") && bare["param1"].isNull());
  EXPECT_TRUE(bare.isMember("param2") && bare["param2"].isNull());
  EXPECT_EQ("3", bare["transportid"].asString());
}

TEST_F(RegistryTest, AForwardedCallCarriesAnyTextIntact) {
  CFakeGuiClient app(m_gui);
  ASSERT_EQ(CYM_OK, Registry().RegisterAPI("/t/{v}", &app));
  // Each text would break a message built by plain concatenation or change on the way: quotes,
  // backslashes, line ends, control bytes, multi-byte UTF-8, and JSON inside a JSON string.
  const std::string texts[] = {
      "say \"hi\"", "back\\slash\\", "two\nlines\r\n\ttab", std::string("\x01\x1f\b\f", 4),
      "caf\xc3\xa9 \xe2\x82\xac", "{\"json\": [1, 2]}", "</script>&<",
  };
  for (const std::string& text : texts) {
    app.m_sent.clear();
    // Filled by hand, because a text with a slash or question mark could not arrive through a
    // target. MatchFind receives the same containers, and the checks below need the text to be
    // still the first parameter afterwards.
    std::vector<std::string> params{text};
    CAPIQuery query{{text, text}};
    ASSERT_EQ(CYM_OK, Registry().MatchFind("/t/x", params, query)->HandleAPI(9, text, text, params, query));
    ASSERT_EQ(1u, app.m_sent.size());
    Json::Value call = Parse(app.m_sent[0].second);
    ASSERT_TRUE(call.isObject()) << app.m_sent[0].second;
    EXPECT_EQ(text, call["content"].asString());
    EXPECT_EQ(text, call["method"].asString());
    EXPECT_EQ(text, call["param1"][0]["0"].asString());
    // The text serves as the query's name as well as its value, so member names have to be escaped
    // just like values.
    EXPECT_EQ(text, call["param2"][0][text].asString());
    EXPECT_EQ("9", call["transportid"].asString());
  }
}

TEST_F(RegistryTest, MessagesWithoutTheirKeysOrOutsideTheFamilyAreIgnored) {
  CFakeGuiClient app(m_gui);
  // Every row must be refused as a whole. The counts after the loop confirm that no pattern, tag
  // or path was stored before the missing key was noticed.
  const struct {
    uint16_t type;
    const char* body;
  } ignored[] = {
      {127, "{}"},
      {127, R"({"url": null})"},
      {127, "not json"},
      {126, R"({"url": "/x"})"},
      {185, R"({"url": "/x"})"},
      {130, R"({"name": "t", "type": 0})"},            // no description
      {132, R"({"name": "/p", "content": "{}"})"},     // no type
      {144, R"({"transportid": "1", "code": "200"})"},  // no status, no content
  };
  for (const auto& c : ignored) EXPECT_EQ(CYM_ERROR_FAILURE, app.Send(c.type, c.body)) << c.type << " " << c.body;
  EXPECT_TRUE(Patterns().empty());
  EXPECT_EQ(0u, m_gui.GetWebServer().GetDocsService(0)->GetTagCount());
  EXPECT_EQ(0u, m_gui.GetWebServer().GetDocsService(0)->GetPathCount());
  // A removal without description is taken; a reply to a closed connection
  // is no error to the process.
  EXPECT_EQ(CYM_OK, app.Send(131, R"({"name": "t", "type": 0})"));
  // No web server has been started in this fixture, so id 77 cannot belong to an open connection,
  // and the message is still accepted.
  EXPECT_EQ(CYM_OK, app.Send(128, R"({"transportid": "77", "strcontent": "{}"})"));
}

TEST_F(RegistryTest, DocumentationGroupsMergeIntoTheBaseDocument) {
  CAPIDocsService& v1 = *m_gui.GetWebServer().GetDocsService(0);
  // The base brings its own paths and tags so that the nulls expected next prove replacement: with
  // nothing registered, both are overwritten and not left as they were.
  const std::string base = R"({"swagger": "2.0", "paths": {"/old": {}}, "tags": [1]})";
  std::string out;
  ASSERT_EQ(CYM_OK, v1.HandleData(base, out));
  Json::Value empty = Parse(out);
  EXPECT_EQ("2.0", empty["swagger"].asString());
  for (const char* key : {"tags", "paths", "definitions"}) EXPECT_TRUE(empty.isMember(key) && empty[key].isNull());

  auto first = std::make_unique<CFakeGuiClient>(m_gui);
  auto second = std::make_unique<CFakeGuiClient>(m_gui);
  const std::string tag = R"({"description": "quert cluster state", "name": "cluster", "type": 0})";
  const std::string other = R"({"description": "b", "name": "b", "type": 0})";
  EXPECT_EQ(CYM_OK, first->Send(130, tag));
  EXPECT_EQ(CYM_OK, second->Send(130, other));
  EXPECT_EQ(CYM_OK, second->Send(130, tag));
  // The content is a string that itself holds JSON. It is parsed when the document is merged, not
  // when the message arrives, which is why the unparsable /broken below is accepted too.
  EXPECT_EQ(CYM_OK, first->Send(132, R"({"name": "/items", "content": "{\"get\": 1}", "type": 0})"));
  EXPECT_EQ(CYM_OK, second->Send(132, R"({"name": "/items", "content": "{\"get\": 2}", "type": 0})"));
  EXPECT_EQ(CYM_OK, first->Send(132, R"({"name": "/broken", "content": "{", "type": 0})"));
  EXPECT_EQ(CYM_OK, first->Send(134, R"({"name": "Item", "content": "{\"type\": \"object\"}", "type": 0})"));
  // The type picks the documentation group: 0 is the one under test, 2 is looked up near the end.
  // Type 3 is accepted as well but must show up in neither of them.
  EXPECT_EQ(CYM_OK, first->Send(134, R"({"name": "Elsewhere", "content": "{}", "type": 2})"));
  EXPECT_EQ(CYM_OK, first->Send(134, R"({"name": "Nowhere", "content": "{}", "type": 3})"));
  ASSERT_EQ(CYM_OK, v1.HandleData(base, out));
  Json::Value doc = Parse(out);
  EXPECT_EQ(Parse("[" + tag + "," + other + "," + tag + "]"), doc["tags"]);  // arrival order, duplicates kept
  EXPECT_EQ(Parse(R"({"/items": {"get": 2}})"), doc["paths"]);               // the base's paths are gone
  EXPECT_EQ(Parse(R"({"Item": {"type": "object"}})"), doc["definitions"]);
  // Three path messages leave two entries, because the second /items replaced the first one under
  // the same name.
  EXPECT_EQ(2u, v1.GetPathCount());  // the broken one stays stored, left out

  // A removal matches the exact text only; one removes every copy.
  EXPECT_EQ(CYM_OK, first->Send(131, R"({"name": "cluster", "description": "quert cluster state", "type": 0})"));
  // The values were the same as in the stored tag but the members stood in another order, so
  // nothing matched and all three tags remain.
  EXPECT_EQ(3u, v1.GetTagCount());
  EXPECT_EQ(CYM_OK, first->Send(131, tag));
  // Both clients had sent this tag, and the removal by the first one takes both copies: three less
  // two leaves the tag b.
  EXPECT_EQ(1u, v1.GetTagCount());
  // The later sender owns the path: it goes when that sender detaches.
  second.reset();
  ASSERT_EQ(CYM_OK, v1.HandleData(base, out));
  // The first client's /items does not come back. Its /broken is still stored but cannot be
  // parsed, so there is nothing to list and the key is null again.
  EXPECT_TRUE(Parse(out)["paths"].isNull());
  EXPECT_TRUE(Parse(out)["tags"].isNull());
  // The definition of type 2 came from the first client, so it outlives the second and goes in the
  // next step.
  EXPECT_EQ(1u, m_gui.GetWebServer().GetDocsService(2)->GetDefinitionCount());
  first.reset();
  EXPECT_EQ(0u, m_gui.GetWebServer().GetDocsService(2)->GetDefinitionCount());
  // Two ways for a base document to fail: text that is not JSON, and valid JSON whose top level is
  // not an object.
  EXPECT_EQ(CYM_ERROR_FAILURE, v1.HandleData("{ not json", out));
  EXPECT_EQ(CYM_ERROR_FAILURE, v1.HandleData("[1, 2]", out));
}

// ------------------------------------------------------------ over HTTP

struct CCurl {
  // Stays 0 when the output held no HTTP answer, so a failed curl run cannot pass for any status a
  // test expects.
  int status = 0;
  std::string head, body;
};

// One `curl -i` answer.
CCurl ParseCurl(const std::string& out) {
  CCurl r;
  const size_t end = out.find("\r\n\r\n");
  // Anything without a status line and a complete head goes into the body unchanged; a failing
  // test can then print what curl said.
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
    r.body = out;
    return r;
  }
  // Nine characters skip "HTTP/1.1 "; atoi stops at the next blank, so "HTTP/1.1 202 Taken" gives
  // 202.
  r.status = atoi(out.c_str() + 9);
  // The blank line stays part of the head, so a search for a header with its line end also works
  // for the last header.
  r.head = out.substr(0, end + 4);
  r.body = out.substr(end + 4);
  return r;
}

class RestWebTest : public FreshProcessTest {
 protected:
  void SetUpService() override {
    const std::string docs = m_root.path() + "/resources/api/zolm/v1/docs";
    // The files are written with the prefix /zolm/v1 while the configuration below sets /rest/.
    // The difference lets a test see that served text is rewritten.
    zolm_test::WriteFile(docs + "/apisv1/swagger.json", R"({"swagger": "2.0", "basePath": "/zolm/v1/docs"})");
    zolm_test::WriteFile(docs + "/apisapps/swagger.json", "{ broken");
    zolm_test::WriteFile(docs + "/index.html", "<a href=\"/zolm/v1/docs/apisv1/swagger.json\">/zolm/v1/docs</a>");
    // Lies one level above the docs directory, as the target for the requests that try to climb
    // out of it.
    zolm_test::WriteFile(m_root.path() + "/resources/api/zolm/v1/secret.json", "{\"secret\": 1}");
    // Another program can take the port between picking it and listening on it, so up to ten ports
    // are tried. The loop ends as soon as an attempt leaves m_gui set.
    for (int attempt = 0; attempt < 10 && !m_gui; ++attempt) {
      m_port = zolm_test::PickLoopbackPort();
      zolm_service_test::WriteServiceConfig(
          m_root.path(), "[WebServer]\nserver_ip = 127.0.0.1\nserver_port = " + std::to_string(m_port) +
                             "\napi_url = /rest/\nzolmauth = false\nresource_location = " + m_root.path() + "\n");
      // At this point m_gui is null, either from the start or reset by the failed attempt, so no
      // GUI is still using the configuration being replaced.
      m_config.reset(new CWebServerConfig);
      m_config->Load(m_root.path());
      m_gui.reset(new CMoxGui(nullptr, *m_config));
      zolm_test::CaptureStdout();
      m_gui->StartGUI();
      // The failure to listen is recognised by its printed text. Dropping the GUI is what makes
      // the loop go round again.
      if (zolm_test::GetCapturedStdout().find("cannot listen") != std::string::npos) m_gui.reset();
    }
    ASSERT_TRUE(m_gui);
  }
  std::future<std::string> CurlAsync(const std::string& path, const std::string& args = "") {
    // The address is in single quotes so that the shell leaves ? and & alone, while args is passed
    // unquoted and brings its own quotes. With --path-as-is curl sends ".." as written and does
    // not resolve it first.
    const std::string command = "curl -s -i --path-as-is " + args + " 'http://127.0.0.1:" + std::to_string(m_port) +
                                path + "' 2>&1";
    // The launch policy is needed: a deferred future would never report ready to the polling in
    // Wait. The command is captured by copy because the thread outlives this function.
    return std::async(std::launch::async, [command] { return RunCommand(command); });
  }
  CCurl Wait(std::future<std::string>& f) {
    // Asks with a zero wait so that the pump keeps turning on this thread while curl waits for its
    // answer on another. If the limit passes, get() below still blocks until curl ends.
    PumpUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    return ParseCurl(f.get());
  }
  CCurl Curl(const std::string& path, const std::string& args = "") {
    auto f = CurlAsync(path, args);
    return Wait(f);
  }

  // First of the members and so destroyed last: the directory with the configuration and resources
  // outlasts the GUI that was started on it.
  zolm_test::TempRoot m_root;
  uint16_t m_port = 0;
  std::unique_ptr<CWebServerConfig> m_config;
  std::unique_ptr<CMoxGui> m_gui;
};

TEST_F(RestWebTest, DocumentationFilesAndMergedGroups) {
  if (zolm_test::RerunInFreshProcess()) return;
  CFakeGuiClient app(*m_gui);
  ASSERT_EQ(CYM_OK, app.Send(130, R"({"description": "d", "name": "items", "type": 0})"));
  CCurl v1 = Curl("/rest/docs/apisv1/swagger.json");
  EXPECT_EQ(200, v1.status);
  EXPECT_NE(std::string::npos, v1.head.find("Content-Type: application/json\r\n")) << v1.head;
  Json::Value doc = Parse(v1.body);
  EXPECT_EQ("/rest/docs", doc["basePath"].asString());  // the written prefix follows the setting
  EXPECT_EQ(Parse(R"([{"description": "d", "name": "items", "type": 0}])"), doc["tags"]);
  EXPECT_TRUE(doc["paths"].isNull());
  CCurl page = Curl("/rest/docs/index.html");
  EXPECT_EQ(200, page.status);
  EXPECT_EQ("<a href=\"/rest/docs/apisv1/swagger.json\">/rest/docs</a>", page.body);
  EXPECT_NE(std::string::npos, page.head.find("Content-Type: text/html\r\n"));
  // A broken base document is answered, with 500.
  EXPECT_EQ(500, Curl("/rest/docs/apisapps/swagger.json").status);
  // An unknown group, a name without extension, and the climb to secret.json written both plainly
  // and percent-encoded.
  for (const char* path : {"/rest/docs/apisother/swagger.json", "/rest/docs/noext", "/rest/docs/../secret.json",
                           "/rest/docs/%2e%2e/secret.json"}) {
    CCurl r = Curl(path);
    EXPECT_EQ(404, r.status) << path;
    // The search includes the closing quote, which occurs in the file's content. The bare word
    // would also match the file name in an error page that repeats the path.
    EXPECT_EQ(std::string::npos, r.body.find("secret\"")) << path;
  }
}

TEST_F(RestWebTest, ARequestIsForwardedAndTheProcessAnswersOnItsConnection) {
  if (zolm_test::RerunInFreshProcess()) return;
  CFakeGuiClient app(*m_gui);
  ASSERT_EQ(CYM_OK, app.Send(127, R"({"url": "/rest/items/{id}"})"));
  auto pending = CurlAsync("/rest/items/7?verbose=1", "-X POST -d 'a=b'");
  // Curl is still waiting at this point. The answer needs the connection's id, and that is known
  // only once the forwarded call has arrived.
  ASSERT_TRUE(PumpUntil([&] { return app.m_sent.size() == 1; }, 60000));
  Json::Value call = Parse(app.m_sent[0].second);
  EXPECT_EQ("/rest/items/{id}", call["url"].asString());
  EXPECT_EQ("POST", call["method"].asString());
  EXPECT_EQ("a=b", call["content"].asString());
  EXPECT_EQ(Parse(R"([{"0": "7"}])"), call["param1"]);
  EXPECT_EQ(Parse(R"([{"verbose": "1"}])"), call["param2"]);
  Json::Value answer(Json::objectValue);
  // The id is handed back exactly as received; it is what ties the answer to the waiting
  // connection.
  answer["transportid"] = call["transportid"];
  answer["code"] = "202";
  answer["status"] = "Taken";
  answer["content"] = "{\"id\": 7}";
  EXPECT_EQ(CYM_OK, app.Send(144, answer.toStyledString()));
  CCurl r = Wait(pending);
  EXPECT_EQ(202, r.status);
  EXPECT_EQ(0u, r.head.find("HTTP/1.1 202 Taken\r\n")) << r.head;
  EXPECT_EQ("{\"id\": 7}", r.body);

  // An answer of type 128 is a JSON 200.
  auto second = CurlAsync("/rest/items/8");
  ASSERT_TRUE(PumpUntil([&] { return app.m_sent.size() == 2; }, 60000));
  Json::Value reply(Json::objectValue);
  reply["transportid"] = Parse(app.m_sent[1].second)["transportid"];
  reply["strcontent"] = "[8]";
  EXPECT_EQ(CYM_OK, app.Send(128, reply.toStyledString()));
  r = Wait(second);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("[8]", r.body);

  for (const char* path : {"/rest/items/7/more", "/rest/other"}) {
    // Targets without a pattern are answered by the server itself. The count after the loop shows
    // that neither was forwarded.
    r = Curl(path);
    EXPECT_EQ(404, r.status) << path;
    EXPECT_NE(std::string::npos, r.body.find(std::string("Problem accessing  ") + path)) << r.body;
  }
  EXPECT_EQ(2u, app.m_sent.size());
}

// Another process naming the connection of a pending request (as a
// process sweeping the small ids would) neither answers nor ends it; the
// process the request went to answers it once.
TEST_F(RestWebTest, AnAnswerIsTakenOnlyFromTheProcessTheRequestWentTo) {
  if (zolm_test::RerunInFreshProcess()) return;
  CFakeGuiClient app(*m_gui);
  CFakeGuiClient intruder(*m_gui);
  ASSERT_EQ(CYM_OK, app.Send(127, R"({"url": "/rest/items/{id}"})"));
  auto pending = CurlAsync("/rest/items/7");
  ASSERT_TRUE(PumpUntil([&] { return app.m_sent.size() == 1; }, 60000));
  const std::string id = Parse(app.m_sent[0].second)["transportid"].asString();
  // One forged message for each type in the array below, in the same order. The id is spliced
  // between raw string pieces, so every one names the connection that is really waiting.
  const std::string forged[] = {
      R"({"transportid": ")" + id + R"(", "code": "200", "status": "OK", "content": "forged 144"})",
      R"({"transportid": ")" + id + R"(", "strcontent": "forged 128"})",
      R"({"transportid": ")" + id + R"("})",
  };
  const uint16_t types[] = {144, 128, 143};
  // The sender gets the ordinary success result although nothing is delivered, so the refusal has
  // to be seen on the connection itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CYM_OK, intruder.Send(types[i], forged[i])) << types[i];
  EXPECT_EQ(1u, m_gui->GetWebServer().GetConnectionCount()) << "143 of another process ended the connection";
  EXPECT_EQ(CYM_OK, app.Send(144, R"({"transportid": ")" + id +
                                      R"(", "code": "200", "status": "OK", "content": "mine"})"));
  CCurl r = Wait(pending);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("mine", r.body);
  EXPECT_EQ(std::string::npos, r.body.find("forged"));
}

// A connection that goes while its forwarded request is unanswered keeps
// its id: the ids go round the range, the connections after it skip it,
// and the late answer reaches none of them.
TEST_F(RestWebTest, AnAnswerForAGoneConnectionReachesNoLaterOne) {
  if (zolm_test::RerunInFreshProcess()) return;
  CFakeGuiClient app(*m_gui);
  ASSERT_EQ(CYM_OK, app.Send(127, R"({"url": "/rest/items/{id}"})"));
  CWebServer& server = m_gui->GetWebServer();
  // Plain sockets in place of curl, so the test decides when a connection closes. The kernel
  // completes the connect while the server's side is still waiting to be pumped, hence the later
  // waits on the connection count.
  auto dial = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  auto request = [](int fd, const std::string& path) {
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the test
    // process. A partial send counts as failure.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };

  const int a = dial();
  ASSERT_GE(a, 0);
  ASSERT_TRUE(request(a, "/rest/items/1"));
  ASSERT_TRUE(PumpUntil([&] { return app.m_sent.size() == 1; }, 60000));
  const Json::Value first = Parse(app.m_sent[0].second)["transportid"];
  close(a);
  // The server has to notice the close before the ids are run through, or A would still count as
  // an open connection.
  ASSERT_TRUE(PumpUntil([&] { return server.GetConnectionCount() == 0; }, 60000));
  // Every other id once: without the kept id the next connection would get
  // A's again.
  for (int done = 0; done < static_cast<int>(CWebServer::kMaxConnections) - 1;) {
    std::vector<int> batch;
    // Batches of 50, with the rest in the last one. With a limit of 120, for example, 119
    // connections would be made as 50, 50 and 19.
    const int n = std::min(50, static_cast<int>(CWebServer::kMaxConnections) - 1 - done);
    for (int i = 0; i < n; ++i) {
      const int fd = dial();
      ASSERT_GE(fd, 0);
      batch.push_back(fd);
    }
    // All of the batch must be accepted before any is closed, so that each connection has really
    // taken an id.
    ASSERT_TRUE(PumpUntil([&] { return server.GetConnectionCount() == batch.size(); }, 60000));
    for (int fd : batch) close(fd);
    ASSERT_TRUE(PumpUntil([&] { return server.GetConnectionCount() == 0; }, 60000));
    done += n;
  }
  const int b = dial();
  ASSERT_GE(b, 0);
  ASSERT_TRUE(request(b, "/rest/items/2"));
  ASSERT_TRUE(PumpUntil([&] { return app.m_sent.size() == 2; }, 60000));
  const Json::Value second = Parse(app.m_sent[1].second)["transportid"];
  EXPECT_NE(first.asString(), second.asString());
  // A's answer comes late, then B's.
  for (const auto& answer : {std::make_pair(first, "secret-of-A"), std::make_pair(second, "for-B")}) {
    Json::Value reply(Json::objectValue);
    reply["transportid"] = answer.first;
    reply["strcontent"] = answer.second;
    // The result is not checked, since what matters is what arrives on B's socket.
    app.Send(128, reply.toStyledString());
  }
  std::string got;
  char buffer[4096];
  // Reads without blocking between pump turns and collects the pieces, as an answer may arrive in
  // several. It ends on the expected text, on a close by the server, or on an error other than
  // EAGAIN, which just means nothing has come yet.
  PumpUntil(
      [&] {
        const ssize_t r = recv(b, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (r > 0) got.append(buffer, static_cast<size_t>(r));
        return got.find("for-B") != std::string::npos || r == 0 || (r < 0 && errno != EAGAIN);
      },
      60000);
  close(b);
  EXPECT_NE(std::string::npos, got.find("for-B")) << got;
  // A's answer was sent first, so had it reached this socket it would stand before "for-B" in the
  // collected text.
  EXPECT_EQ(std::string::npos, got.find("secret-of-A")) << got;
}

}  // namespace
