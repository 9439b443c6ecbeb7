#include "WebClientLib.h"

#include <initializer_list>
#include <string>

namespace zolm {

namespace {

enum : uint16_t {
  kSendWebSocket = 141,
  kWebSocketData = 142,
  kDisconnect = 145,
  kHttpRequest = 146,
  kUpgradeWebSocket = 147,
  kConnect = 148,
  kReceive = 149,
  kConnectResult = 150,
  kClosed = 151,
  kWebSocketClosed = 152,
  kWebSocketOpen = 153,
};

// Every key is a member of the object and none of them is null.
bool HasAll(const Json::Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!object.isMember(key) || object[key].isNull()) return false;
  }
  return true;
}

Json::Value Str(const CYMString& text) { return Json::Value(static_cast<const std::string&>(text)); }

CYMString Text(const Json::Value& object, const char* key) {
  return CYMString(CZOLMFeatureLib::JsonText(object, key));
}

}  // namespace

int CWebClientLib::ConnectWebServer(const CYMString& url, const CYMString& username, const CYMString& password) {
  Json::Value body(Json::objectValue);
  body["url"] = Str(url);
  body["username"] = Str(username);
  body["password"] = Str(password);
  return SendJson(kConnect, 0, body);
}

int CWebClientLib::UpgradeWebSocket(int transportid, const CYMString& url) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["url"] = Str(url);
  return SendJson(kUpgradeWebSocket, 0, body);
}

int CWebClientLib::SendHttpRequest(int transportid, const CYMString& method, const CYMString& requesturl,
                                   const CYMString& content) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["requesturl"] = Str(requesturl);
  body["strcontent"] = Str(content);
  body["method"] = Str(method);
  return SendJson(kHttpRequest, 0, body);
}

int CWebClientLib::SendWebSocket(int transportid, const CYMString& text) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  body["strcontent"] = Str(text);
  return SendJson(kSendWebSocket, 0, body);
}

int CWebClientLib::WebClientDisconnect(int transportid) {
  Json::Value body(Json::objectValue);
  body["transportid"] = JsonNumber(transportid);
  return SendJson(kDisconnect, 0, body);
}

void CWebClientLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  switch (type) {
    case kWebSocketData: {
      if (!HasAll(body, {"websocketdata", "transportid"})) return;
      const CYMString text = Text(body, "websocketdata");
      const int id = JsonInt(body, "transportid");
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnWebSocketData(text, id); });
      break;
    }
    case kReceive: {
      if (!HasAll(body, {"transportid", "code", "content"})) return;
      const int id = JsonInt(body, "transportid");
      const CYMString code = Text(body, "code");
      const CYMString content = Text(body, "content");
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnReceive(id, code, content); });
      break;
    }
    case kConnectResult: {
      if (!HasAll(body, {"url", "transportid", "reason"})) return;
      const CYMString url = Text(body, "url");
      const int id = JsonInt(body, "transportid");
      const int reason = JsonInt(body, "reason");
      m_sinks.Notify([&](IWebClientLibSink* s) { s->OnConnect(reason, id, url); });
      break;
    }
    case kClosed:
    case kWebSocketClosed:
    case kWebSocketOpen: {
      if (!HasAll(body, {"transportid"})) return;
      const int id = JsonInt(body, "transportid");
      m_sinks.Notify([&](IWebClientLibSink* s) {
        if (type == kClosed) s->OnDisconnect(id);
        if (type == kWebSocketClosed) s->OnWebSocketDisconnect(id);
        if (type == kWebSocketOpen) s->OnWebSocketOpen(id);
      });
      break;
    }
    default:
      break;
  }
}

}  // namespace zolm
