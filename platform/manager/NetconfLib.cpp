#include "NetconfLib.h"

#include <string>

namespace zolm {

namespace {

enum : uint16_t {
  kClientData = 95,
  kClientSend = 96,
  kClientConnect = 97,
  kClientDisconnect = 98,
  kClientConnected = 99,
  kClientClosed = 100,
  kServerData = 101,
  kServerSend = 102,
  kServerStart = 103,
  kServerStop = 104,
  kServerAuthAnswer = 105,
  kServerAuthRequest = 106,
  kServerConnected = 107,
  kServerClosed = 108,
  kServerDisconnect = 109,
};

Json::Value Str(const CYMString& text) { return Json::Value(static_cast<const std::string&>(text)); }

CYMString Text(const Json::Value& object, const char* key) {
  return CYMString(CZOLMFeatureLib::JsonText(object, key));
}

uint32_t Id(const Json::Value& object, const char* key) {
  return static_cast<uint32_t>(CZOLMFeatureLib::JsonInt(object, key));
}

Json::Value IdBody(uint32_t transportid) {
  Json::Value body(Json::objectValue);
  body["transportid"] = CZOLMFeatureLib::JsonNumber(static_cast<int>(transportid));
  return body;
}

}  // namespace

// ------------------------------------------------------------ client

int CNetconfClientLib::StartConnect() { return Send(kClientConnect, 0, nullptr, 0); }

int CNetconfClientLib::Disconnect() { return Send(kClientDisconnect, 0, nullptr, 0); }

int CNetconfClientLib::SendNetconfData(const CYMString& text) { return SendText(kClientSend, 0, text); }

void CNetconfClientLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type == kClientData) {
    const CYMString text = data ? CYMString(data, length) : CYMString();
    m_sinks.Notify([&](INetconfClientLibSink* s) { s->OnNetconfData(text); });
    return;
  }
  if (type != kClientConnected && type != kClientClosed) return;
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  const int reason = JsonInt(body, "aReason");
  m_sinks.Notify([&](INetconfClientLibSink* s) {
    if (type == kClientConnected) {
      s->OnConnectIndication(reason);
    } else {
      s->OnPeerDisconnect(reason);
    }
  });
}

// ------------------------------------------------------------ server

int CNetconfServerLib::SendNetconfData(const CYMString& text, uint32_t transportid) {
  Json::Value body = IdBody(transportid);
  body["strcontent"] = Str(text);
  return SendJson(kServerSend, 0, body);
}

int CNetconfServerLib::SendAuthResponse(long result, const CYMString& method, const CYMString& submethod,
                                        uint32_t channelid) {
  Json::Value body(Json::objectValue);
  body["channelid"] = JsonNumber(static_cast<int>(channelid));
  body["result"] = JsonNumber(static_cast<int32_t>(result));
  body["method"] = Str(method);
  body["submethod"] = Str(submethod);
  return SendJson(kServerAuthAnswer, 0, body);
}

int CNetconfServerLib::StartServer() { return Send(kServerStart, 0, nullptr, 0); }

int CNetconfServerLib::StopServer() { return Send(kServerStop, 0, nullptr, 0); }

int CNetconfServerLib::Disconnect(uint32_t transportid) { return SendJson(kServerDisconnect, 0, IdBody(transportid)); }

void CNetconfServerLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type != kServerData && type != kServerAuthRequest && type != kServerConnected && type != kServerClosed) return;
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  switch (type) {
    case kServerData: {
      const CYMString text = Text(body, "strcontent");
      const uint32_t id = Id(body, "transportid");
      m_sinks.Notify([&](INetconfServerLibSink* s) { s->OnNetconfData(text, id); });
      break;
    }
    case kServerAuthRequest: {
      const CYMString user = Text(body, "username");
      const CYMString password = Text(body, "password");
      const CYMString method = Text(body, "method");
      const CYMString submethod = Text(body, "submethod");
      const uint32_t channel = Id(body, "channelid");
      m_sinks.Notify([&](INetconfServerLibSink* s) {
        s->OnAuthenticateRequest(user, password, method, submethod, channel);
      });
      break;
    }
    default: {
      const uint32_t id = Id(body, "transportid");
      m_sinks.Notify([&](INetconfServerLibSink* s) {
        if (type == kServerConnected) {
          s->OnConnectIndication(id);
        } else {
          s->OnPeerDisconnect(id);
        }
      });
      break;
    }
  }
}

}  // namespace zolm
