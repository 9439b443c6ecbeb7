// The process side of the web server: registrations (127, 184), calls from
// the service (129, 182) through the manager's dispatch and their answers
// (144, 183, 128), and the documentation messages (130-135).
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "libwebserver/WebServerLib.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// One recorded API request. Everything is copied, because the sink gets its arguments by reference
// and the tests look at them after the dispatch has returned.
struct CCall {
  std::string url, method, content;
  uint32_t id = 0;
  std::vector<std::string> path;
  std::map<std::string, std::string> query;
};

class CRecordingApi : public IWebServerLibSink {
 public:
  // Records the text and id as "text@id". Reply and result come from the members below, so a test
  // sets those before it feeds the message.
  int OnWebSocketData(const CYMString& data, uint32_t transportid, CYMString& reply) override {
    m_texts.push_back(data + "@" + std::to_string(transportid));
    reply = m_reply;
    return m_result;
  }
  int OnAPIRequest(const CYMString& url, uint32_t transportid, const CYMString& method, const CYMString& content,
                   std::vector<CYMString>& pathparams, CWebServerParams& params, CYMString& response) override {
    CCall call;
    call.url = url;
    call.id = transportid;
    call.method = method;
    call.content = content;
    // Converts the library's strings to std::string, so the tests can compare whole containers.
    // The map in the next step also sorts the query by name, which makes the comparison
    // independent of the order of arrival.
    call.path.assign(pathparams.begin(), pathparams.end());
    call.query.insert(params.begin(), params.end());
    m_calls.push_back(call);
    response = m_reply;
    return m_result;
  }
  // 0 makes the library send `m_reply` at once; the tests use 10001 for a sink that will answer
  // later by itself.
  int m_result = 0;
  std::string m_reply;
  std::vector<CCall> m_calls;
  std::vector<std::string> m_texts;
};

class WebServerLibTest : public CManagerFixture {
 protected:
  IWebServer* Web() { return m_manager->GetWebServer(); }
  // Checks that the manager consumes the whole message, which also holds for the messages it
  // drops, such as a body that is not JSON. A failed ASSERT leaves this helper but not the test
  // that called it.
  void Feed(uint16_t type, const std::string& body) {
    const std::string message = Message(type, body);
    ASSERT_EQ(message.size(), m_manager->HandleMessage(message.data(), message.size()));
  }
  CRecordingApi m_api;
};

TEST_F(WebServerLibTest, RegistrationsAreToldOnceAndUnregisterIsLocal) {
  ASSERT_NE(nullptr, Web());
  EXPECT_EQ(CYM_OK, Web()->RegisterAPI(&m_api, "/app/v1/items/{id}"));
  // The pattern is already taken, so the call is refused before anything is sent; the type list
  // below has a single 127.
  EXPECT_EQ(kWebServerLibRefused, Web()->RegisterAPI(&m_api, "/app/v1/items/{id}"));
  EXPECT_EQ(CYM_OK, Web()->RegisterWebSocket(&m_api, "/app/ws"));
  ASSERT_EQ((std::vector<uint16_t>{127, 184}), m_owner.Types());
  EXPECT_EQ("/app/v1/items/{id}", Body(m_owner.m_sent[0])["url"].asString());
  EXPECT_EQ("/app/ws", Body(m_owner.m_sent[1])["url"].asString());
  // Succeeds with a null sink although `m_api` registered the pattern, so the URL alone decides
  // which entry goes. The next call names the right sink and is refused because the entry is gone.
  EXPECT_EQ(CYM_OK, Web()->UnRegisterAPI(nullptr, "/app/v1/items/{id}"));
  EXPECT_EQ(kWebServerLibRefused, Web()->UnRegisterAPI(&m_api, "/app/v1/items/{id}"));
  EXPECT_EQ(kWebServerLibRefused, Web()->UnRegisterWebSocket(&m_api, "/nothing"));
  EXPECT_EQ(2u, m_owner.m_sent.size());  // unregistering tells the service nothing
}

TEST_F(WebServerLibTest, ACallReachesItsSinkAndItsAnswerNamesTheConnection) {
  ASSERT_EQ(CYM_OK, Web()->RegisterAPI(&m_api, "/app/{n}/{name}"));
  // Forgets the registration message, so that the indexes and type lists below start with the
  // answers.
  m_owner.m_sent.clear();
  m_api.m_reply = "{\"ok\":1}";
  // A transport id above the signed range stays the same number.
  Feed(129, R"({"url": "/app/{n}/{name}", "transportid": "4000000000", "method": "GET", "content": "",
               "param1": [{"0": "12"}, {"1": "abc"}], "param2": [{"verbose": "1"}, {"x": "y"}]})");
  ASSERT_EQ(1u, m_api.m_calls.size());
  const CCall& call = m_api.m_calls[0];
  // 4000000000 is above 2147483647, the largest signed 32-bit value. Reading the id as signed
  // would make it negative, and the answer would then name another connection.
  EXPECT_EQ(4000000000u, call.id);
  EXPECT_EQ("GET", call.method);
  // "param1" is a list of one-member objects whose keys are positions; their values become the
  // path parameters in order. "param2" has the same form, but there the names are kept.
  EXPECT_EQ((std::vector<std::string>{"12", "abc"}), call.path);
  EXPECT_EQ((std::map<std::string, std::string>{{"verbose", "1"}, {"x", "y"}}), call.query);
  ASSERT_EQ((std::vector<uint16_t>{144}), m_owner.Types());
  Json::Value answer = Body(m_owner.m_sent[0]);
  EXPECT_EQ("4000000000", answer["transportid"].asString());
  EXPECT_EQ("200", answer["code"].asString());
  EXPECT_EQ("OK", answer["status"].asString());
  EXPECT_EQ("{\"ok\":1}", answer["content"].asString());

  // A sink that answers later: nothing now, then its own 128.
  m_owner.m_sent.clear();
  // With this result the library sends nothing by itself, and the reply text still held in
  // `m_reply` is not used.
  m_api.m_result = 10001;
  // This body has neither "param1" nor "param2". Both are optional: the call still arrives, with
  // an empty path list.
  Feed(129, R"({"url": "/app/{n}/{name}", "transportid": "7", "method": "POST", "content": "body"})");
  ASSERT_EQ(2u, m_api.m_calls.size());
  EXPECT_TRUE(m_api.m_calls[1].path.empty());
  EXPECT_EQ("body", m_api.m_calls[1].content);
  EXPECT_TRUE(m_owner.m_sent.empty());
  // The later answer is tied to the request only by the id given here. It is sent as type 128 with
  // its text under "strcontent", while the immediate 144 uses "content" and adds a code and a
  // status.
  EXPECT_EQ(CYM_OK, Web()->SendAPIResponse(7, "[1]"));
  ASSERT_EQ((std::vector<uint16_t>{128}), m_owner.Types());
  EXPECT_EQ("7", Body(m_owner.m_sent[0])["transportid"].asString());
  EXPECT_EQ("[1]", Body(m_owner.m_sent[0])["strcontent"].asString());

  // Dropped without an answer: an unknown URL, a missing key, no JSON.
  m_owner.m_sent.clear();
  // Back to answering at once, so a message that wrongly reached the sink would show up twice: as
  // a third call and as a sent answer.
  m_api.m_result = 0;
  Feed(129, R"({"url": "/other", "transportid": "7", "method": "GET", "content": ""})");
  Feed(129, R"({"url": "/app/{n}/{name}", "transportid": "7", "content": ""})");
  // A null method is treated like the absent one in the message before.
  Feed(129, R"({"url": "/app/{n}/{name}", "transportid": "7", "method": null, "content": ""})");
  Feed(129, "not json");
  EXPECT_EQ(2u, m_api.m_calls.size());
  EXPECT_TRUE(m_owner.m_sent.empty());
}

TEST_F(WebServerLibTest, AnswersCarryAnyTextIntact) {
  ASSERT_EQ(CYM_OK, Web()->RegisterAPI(&m_api, "/t"));
  // Quotes, backslashes, line breaks, control characters, multi-byte UTF-8 and a text that is
  // itself JSON: each must survive being escaped into a body and parsed again. The last one has to
  // stay a string and not become a nested object.
  const std::string texts[] = {
      "say \"hi\"", "back\\slash\\", "two\nlines\r\n\ttab", std::string("\x01\x1f\b\f", 4),
      "caf\xc3\xa9 \xe2\x82\xac", "{\"json\": [1, 2]}",
  };
  for (const std::string& text : texts) {
    // Cleared for each text, so that the four messages of this round have the indexes 0 to 3.
    m_owner.m_sent.clear();
    m_api.m_reply = text;
    // The sink answers during this call, so its 144 is recorded before the three messages sent
    // directly below. Different ids keep the connections apart.
    Feed(129, R"({"url": "/t", "transportid": "4000000000", "method": "GET", "content": ""})");
    EXPECT_EQ(CYM_OK, Web()->SendAPIResponse(1, text));
    EXPECT_EQ(CYM_OK, Web()->SendWebSocket(text, 2));
    EXPECT_EQ(CYM_OK, Web()->RemoveHttpSession(3));
    // In call order: the sink's answer, the later API response, the WebSocket text and the session
    // removal.
    ASSERT_EQ((std::vector<uint16_t>{144, 128, 183, 143}), m_owner.Types());
    Json::Value http = Body(m_owner.m_sent[0]);
    EXPECT_EQ("4000000000", http["transportid"].asString());
    EXPECT_EQ("200", http["code"].asString());
    EXPECT_EQ("OK", http["status"].asString());
    EXPECT_EQ(text, http["content"].asString());
    EXPECT_EQ(text, Body(m_owner.m_sent[1])["strcontent"].asString());
    EXPECT_EQ("2", Body(m_owner.m_sent[2])["transportid"].asString());
    EXPECT_EQ(text, Body(m_owner.m_sent[2])["strcontent"].asString());
    EXPECT_EQ("3", Body(m_owner.m_sent[3])["transportid"].asString());
  }
}

TEST_F(WebServerLibTest, WebSocketTextsGoToTheSinkOfTheirUrl) {
  ASSERT_EQ(CYM_OK, Web()->RegisterWebSocket(&m_api, "/zolm/websocket"));
  m_owner.m_sent.clear();
  // Only the first of these three is delivered: the second has a URL that nobody registered, and
  // the third lacks its transport id.
  Feed(182, R"({"websocketdata": "hello", "transportid": "9", "url": "/zolm/websocket"})");
  Feed(182, R"({"websocketdata": "lost", "transportid": "9", "url": "/elsewhere"})");
  Feed(182, R"({"websocketdata": "lost", "url": "/zolm/websocket"})");
  EXPECT_EQ((std::vector<std::string>{"hello@9"}), m_api.m_texts);
  // An empty reply still goes back.
  ASSERT_EQ((std::vector<uint16_t>{183}), m_owner.Types());
  EXPECT_EQ("9", Body(m_owner.m_sent[0])["transportid"].asString());
  EXPECT_EQ("", Body(m_owner.m_sent[0])["strcontent"].asString());
  // Needed besides the comparison above, because a missing or null value also reads as an empty
  // text. This shows that the key was sent as a string.
  EXPECT_TRUE(Body(m_owner.m_sent[0])["strcontent"].isString());
  // The id of a WebSocket connection is accepted here too. The removal follows the reply, so it is
  // the message at index 1.
  EXPECT_EQ(CYM_OK, Web()->RemoveHttpSession(9));
  EXPECT_EQ("9", Body(m_owner.m_sent[1])["transportid"].asString());
  EXPECT_EQ(143, m_owner.Types()[1]);
}

TEST_F(WebServerLibTest, DocumentationSendsCheckedFilesAndIntegerTypes) {
  // Three files for three outcomes: valid JSON, text that does not parse, and no text at all. A
  // fourth path, missing.json, is deliberately not created.
  const std::string good = m_root.path() + "/path.json", bad = m_root.path() + "/bad.json",
                    empty = m_root.path() + "/empty.json";
  const std::string text = "{ \"get\" : { \"summary\" : \"items\" } }\n";
  zolm_test::WriteFile(good, text);
  zolm_test::WriteFile(bad, "{ not json");
  zolm_test::WriteFile(empty, "");
  // Capturing has to start before the first refused call, because the missing file is reported on
  // standard output with its path.
  zolm_test::CaptureStdout();
  EXPECT_EQ(kWebServerLibRefused, Web()->AddAPIDocsPath(1, "/items", m_root.path() + "/missing.json"));
  EXPECT_EQ("error contentpath=" + m_root.path() + "/missing.json\n", zolm_test::GetCapturedStdout());
  EXPECT_EQ(kWebServerLibRefused, Web()->AddAPIDocsPath(1, "/items", bad));
  EXPECT_EQ(kWebServerLibRefused, Web()->AddAPIDocsDefinition(1, "Item", empty));
  // A file is read and checked before anything is sent, so none of the three refusals left a
  // message.
  EXPECT_TRUE(m_owner.m_sent.empty());

  EXPECT_EQ(CYM_OK, Web()->AddAPIDocsTag(2, "items", "the items"));
  EXPECT_EQ(CYM_OK, Web()->AddAPIDocsPath(1, "/items", good));
  EXPECT_EQ(CYM_OK, Web()->AddAPIDocsDefinition(0, "Item", good));
  EXPECT_EQ(CYM_OK, Web()->RemoveAPIDocsPath(1, "/items"));
  EXPECT_EQ(CYM_OK, Web()->RemoveAPIDocsDefinition(0, "Item"));
  EXPECT_EQ(CYM_OK, Web()->RemoveAPIDocsTag(2, "items", "the items"));
  // Each addition has an even type and its removal the next odd one: tags 130 and 131, paths 132
  // and 133, definitions 134 and 135. The list follows the call order above, so the tag's removal
  // comes last.
  ASSERT_EQ((std::vector<uint16_t>{130, 132, 134, 133, 135, 131}), m_owner.Types());
  Json::Value tag = Body(m_owner.m_sent[0]);
  EXPECT_EQ("items", tag["name"].asString());
  EXPECT_EQ("the items", tag["description"].asString());
  // The documentation type is sent as a JSON integer, unlike the transport ids, which are sent as
  // strings.
  EXPECT_TRUE(tag["type"].isInt());
  EXPECT_EQ(2, tag["type"].asInt());
  Json::Value path = Body(m_owner.m_sent[1]);
  // The spacing and the final line break of the file are still there, so the JSON check does not
  // lead to the text being written anew.
  EXPECT_EQ(text, path["content"].asString());  // the file's text unchanged
  EXPECT_EQ(1, path["type"].asInt());
  // Index 3 is the path's removal. It names the path under "name" and repeats the type given when
  // it was added.
  Json::Value removal = Body(m_owner.m_sent[3]);
  EXPECT_EQ("/items", removal["name"].asString());
  EXPECT_TRUE(removal["type"].isInt());
  EXPECT_EQ(1, removal["type"].asInt());
  // A tag's removal carries the same text as its addition.
  EXPECT_EQ(m_owner.m_sent[0].substr(kZOLMHeaderSize), m_owner.m_sent[5].substr(kZOLMHeaderSize));
}

}  // namespace
}  // namespace manager_test
