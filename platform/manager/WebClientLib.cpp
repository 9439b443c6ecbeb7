/*
 * Packs web requests into JSON bodies for the service and fans its results out to the registered
 * sinks. ConnectWebServer comes first: the transport id it leads to arrives later through
 * OnConnect, and the other requests need that id. A request's return value covers the send alone;
 * the outcome comes as a message that OnZOLMMessage unpacks.
 */
#include "WebClientLib.h"
#include "ZOLMMessage.h"

#include <string>

namespace zolm {

namespace {

// The cast selects Json::Value's std::string constructor, which goes by length, so a zero byte
// inside the text is kept.
Json::Value Str(const CYMString& text) { return Json::Value(static_cast<const std::string&>(text)); }

}  // namespace

int CWebClientLib::ConnectWebServer(const CYMString& url, const CYMString& username, const CYMString& password) {
  Json::Value body(Json::objectValue);
  body["url"] = Str(url);
  body["username"] = Str(username);
  body["password"] = Str(password);
  return SendJson(utils::ZOLM_WEBCLIENT_CONNECT, 0, body);
}

int CWebClientLib::UpgradeWebSocket(int transportid, const CYMString& url) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["url"] = Str(url);
  return SendJson(utils::ZOLM_WEBCLIENT_UPGRADE_WEBSOCKET, 0, body);
}

// All three texts have the same type, so swapped arguments still compile; the order here is
// method, URL, content.
int CWebClientLib::SendHttpRequest(int transportid, const CYMString& method, const CYMString& requesturl,
                                   const CYMString& content) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["requesturl"] = Str(requesturl);
  body["strcontent"] = Str(content);
  body["method"] = Str(method);
  return SendJson(utils::ZOLM_WEBCLIENT_HTTP_REQUEST, 0, body);
}

int CWebClientLib::SendWebSocket(int transportid, const CYMString& text) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["strcontent"] = Str(text);
  return SendJson(utils::ZOLM_WEBCLIENT_SEND_WEBSOCKET, 0, body);
}

// Only sends the request; there is no local record of the connection to remove.
int CWebClientLib::WebClientDisconnect(int transportid) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  return SendJson(utils::ZOLM_WEBCLIENT_DISCONNECT, 0, body);
}

void CWebClientLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  CZOLMFeatureBody body;
  // Runs before the type is looked at, so each case can rely on a parsed body.
  if (!body.Parse(data, length)) return;
  switch (type) {
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_DATA: {
      // Checked before any value is read, so no sink gets a partial result. The same guard opens
      // each case below.
      if (!body.HasAll({"websocketdata", "transportid"})) return;
      const CYMString text = body.Text("websocketdata");
      const int id = body.Int("transportid");
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnWebSocketData(text, id); });
      break;
    }
    case utils::ZOLM_WEBCLIENT_RECEIVE: {
      if (!body.HasAll({"transportid", "code", "content"})) return;
      const int id = body.Int("transportid");
      const CYMString code = body.Text("code");
      const CYMString content = body.Text("content");
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnReceive(id, code, content); });
      break;
    }
    case utils::ZOLM_WEBCLIENT_CONNECT_RESULT: {
      if (!body.HasAll({"url", "transportid", "reason"})) return;
      const CYMString url = body.Text("url");
      const int id = body.Int("transportid");
      const int reason = body.Int("reason");
      // The reason goes before the id here, unlike the order they are read in; both are ints, so a
      // swap would compile unnoticed.
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnConnect(reason, id, url); });
      break;
    }
    case utils::ZOLM_WEBCLIENT_CLOSED:
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_CLOSED:
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_OPEN: {
      if (!body.HasAll({"transportid"})) return;
      const int id = body.Int("transportid");
      // The three types share one body shape; the type picks exactly one callback for each sink.
      m_sinks.Notify([&](IWebClientLibSink* s) {
        if (type == utils::ZOLM_WEBCLIENT_CLOSED) s->OnDisconnect(id);
        if (type == utils::ZOLM_WEBCLIENT_WEBSOCKET_CLOSED) s->OnWebSocketDisconnect(id);
        if (type == utils::ZOLM_WEBCLIENT_WEBSOCKET_OPEN) s->OnWebSocketOpen(id);
      });
      break;
    }
    default:
      break;
  }
}

}  // namespace zolm
