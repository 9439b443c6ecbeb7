// The HTTP objects, the synchronous fetch and the HTTP and WebSocket
// elements where no network is needed: operations on objects without a
// connection or link, fetches that send nothing, and the elements' rows.
// What they do on the wire is tested by the zolmxml pages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "extension/XmlElementExtManager.h"
#include "extension/XmlHttpElements.h"
#include "objects/HttpGet.h"
#include "objects/HttpObjects.h"
#include "runtime_test_support.h"

namespace objects_http_test {

using namespace markvm;
using runtime_test::AsEngine;

namespace {

class HttpObjectsTest : public runtime_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    m_engine = StartedEngine();
  }
  void TearDown() override {
    m_engine->StoptEngine();
    m_engine = nullptr;
    RuntimeTest::TearDown();
  }
  CYMAutoPtr<IMarkVm> m_engine;
};

}  // namespace

// A client object that never connected: everything that needs the
// channel fails, the generic network operations do nothing and succeed.
TEST_F(HttpObjectsTest, ClientWithoutAConnection) {
  OnEngine(m_engine, [&] {
    CYMAutoPtr<CHttpClientObj> client(
        MakeServiceObject<CHttpClientObj>(AsEngine(m_engine), "c", "d", "r", uint64_t(0), uint64_t(0)));
    ASSERT_TRUE(client);
    EXPECT_EQ(OBJ_HTTP_CLIENT, client->GetObjType());
    EXPECT_EQ("httpclient", client->GetTypeName());
    client->AddHead("X-A", "1");
    EXPECT_EQ(CYM_ERROR_FAILURE, client->HttpRequest("POST", "body"));
    EXPECT_EQ(CYM_ERROR_FAILURE, client->WebSocketRequest("o", "m", "x"));
    EXPECT_EQ(CYM_ERROR_FAILURE, client->WebSocketSendText(0, "t"));
    EXPECT_EQ(CYM_ERROR_FAILURE, client->WebSocketClose());
    CYMMessageBlock block(0);
    EXPECT_EQ(CYM_OK, client->Disconnect(3));
    EXPECT_EQ(CYM_OK, client->SendData(3, &block));
    EXPECT_FALSE(client->HasChannel());
  });
}

// A server object without links: unknown ids fail, a TLS start without
// certificate or key fails before any acceptor is made.
TEST_F(HttpObjectsTest, ServerWithoutLinks) {
  OnEngine(m_engine, [&] {
    CYMAutoPtr<CHttpServerObj> server(
        MakeServiceObject<CHttpServerObj>(AsEngine(m_engine), "c", "d", "r", uint64_t(0), uint64_t(0)));
    ASSERT_TRUE(server);
    EXPECT_EQ(OBJ_HTTP_SERVER, server->GetObjType());
    EXPECT_EQ("httpserver", server->GetTypeName());
    const CYMInetAddr address("127.0.0.1", 0);
    EXPECT_EQ(CYM_ERROR_FAILURE, server->StartServer(address, "", "key.pem"));
    EXPECT_EQ(CYM_ERROR_FAILURE, server->StartServer(address, "cert.pem", ""));
    EXPECT_FALSE(server->IsListening());
    for (uint32_t id : {0u, 1u, 8000u}) {
      EXPECT_EQ(CYM_ERROR_FAILURE, server->HttpResponse(id, 200, "x")) << id;
      EXPECT_EQ(CYM_ERROR_FAILURE, server->WebSocketAccept(id, "o", "m", "x")) << id;
      EXPECT_EQ(CYM_ERROR_FAILURE, server->WebSocketSendText(id, "t")) << id;
      server->AddHead(id, "X-A", "1");
    }
  });
}

// Urls that are not plain HTTP send nothing: the fetch ends after its
// wait with status 0 and an empty answer; the fetch thread is made once.
TEST(HttpFetch, UrlsThatAreNotPlainHttpGiveNoAnswer) {
  CYMThreadManager::Instance()->Init();
  for (const char* url : {"https://127.0.0.1:1/", "ftp://127.0.0.1/", "http://127.0.0.1:1/https://x"}) {
    CHttpGet fetch;
    CYMString answer = "before";
    long status = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CYM_OK, fetch.Get(url, "GET", "", answer, status)) << url;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, status) << url;
    EXPECT_EQ("", answer) << url;
    // Nothing could answer: the whole wait passed.
    EXPECT_GE(waited, std::chrono::milliseconds(1900)) << url;
    ASSERT_NE(nullptr, CHttpGet::m_pThreadAPI);
  }
}

// The HTTP and WebSocket tags are served by their classes; the close
// element has no tag.
TEST(HttpElements, TagsHaveTheirClassesAndTheCloseElementNone) {
  CXmlElementExtManager manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.Init());
  const struct {
    const char* tag;
    ELEM_TYPE type;
    const char* name;
  } rows[] = {
      {"http-get", ELEM_HTTP_GET, "http-get"},
      {"http-server", ELEM_HTTP_SERVER, "http-server"},
      {"https-server", ELEM_HTTPS_SERVER, "https-server"},
      {"http-client", ELEM_HTTP_CLIENT, "http-client"},
      {"https-client", ELEM_HTTPS_CLIENT, "https-connector"},
      {"http-request", ELEM_HTTP_REQUEST, "http-request"},
      {"http-response", ELEM_HTTP_RESPONSE, "http-response"},
      {"http-disconnect", ELEM_HTTP_DISCONNECT, "http-disconnect"},
      {"websocket-request", ELEM_WEBSOCKET_REQUEST, "websocket-request"},
      {"websocket-accept", ELEM_WEBSOCKET_ACCEPT, "websocket-accept"},
      {"websocket-sendtext", ELEM_WEBSOCKET_SEND_TEXT, "websocket-sendtext"},
  };
  for (const auto& row : rows) {
    std::unique_ptr<CXmlElement> element(manager.FindStartHandler(row.tag));
    ASSERT_NE(nullptr, element.get()) << row.tag;
    EXPECT_EQ(row.type, element->GetType()) << row.tag;
    EXPECT_EQ(row.name, element->GetElementName()) << row.tag;
    // Without an engine nothing runs.
    EXPECT_EQ(CYM_ERROR_FAILURE, element->Execute(nullptr)) << row.tag;
  }
  EXPECT_EQ(nullptr, manager.FindStartHandler("websocket-close"));
  CXmlWebsocketClose close;
  EXPECT_EQ(ELEM_WEBSOCKET_CLOSE, close.GetType());
  EXPECT_EQ("websocket-close", close.GetElementName());
  EXPECT_EQ("<websocket-close    object=\"context.http-client-object\" />", close.GetHelp());
  EXPECT_EQ(CYM_ERROR_FAILURE, close.Execute(nullptr));
}

}  // namespace objects_http_test
