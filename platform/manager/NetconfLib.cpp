/*
 * Turns client and server calls into messages to the service, and the service's reports into sink
 * callbacks. Client messages name no session, so their text travels raw, while the server side
 * puts text and session id together in a JSON object. Incoming messages are filtered by type
 * before anything is parsed, and the fields are read once before the sinks are called, so each
 * sink gets the same values.
 */
#include "NetconfLib.h"
#include "ZOLMMessage.h"

#include <string>

namespace zolm {

namespace {

// The cast selects the Json::Value constructor for std::string, which takes the length from the
// string and so keeps embedded zero bytes.
Json::Value Str(const CYMString& text) { return Json::Value(static_cast<const std::string&>(text)); }

CYMString Text(const Json::Value& object, const char* key) {
  return CYMString(CZOLMFeatureLib::JsonText(object, key));
}

// Undoes the cast to int made when an id is sent, so ids above 2147483647 survive the trip:
// 4294967295 is written as -1, read as -1 and cast back to 4294967295.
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

int CNetconfClientLib::StartConnect() { return Send(utils::ZOLM_NETCONF_CLIENT_CONNECT, 0, nullptr, 0); }

int CNetconfClientLib::Disconnect() { return Send(utils::ZOLM_NETCONF_CLIENT_DISCONNECT, 0, nullptr, 0); }

int CNetconfClientLib::SendNetconfData(const CYMString& text) {
  return SendText(utils::ZOLM_NETCONF_CLIENT_SEND, 0, text);
}

void CNetconfClientLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type == utils::ZOLM_NETCONF_CLIENT_DATA) {
    // This body is plain text, not JSON. A null pointer becomes an empty text, and the sinks are
    // still called with it.
    const CYMString text = data ? CYMString(data, length) : CYMString();
    m_sinks.Notify([&](INetconfClientLibSink* s) { s->OnNetconfData(text); });
    return;
  }
  if (type != utils::ZOLM_NETCONF_CLIENT_CONNECTED && type != utils::ZOLM_NETCONF_CLIENT_CLOSED) return;
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  const int reason = JsonInt(body, "aReason");
  m_sinks.Notify([&](INetconfClientLibSink* s) {
    // The type check above lets only two types through, so the else branch is always a close.
    if (type == utils::ZOLM_NETCONF_CLIENT_CONNECTED) {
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
  return SendJson(utils::ZOLM_NETCONF_SERVER_SEND, 0, body);
}

int CNetconfServerLib::SendAuthResponse(long result, const CYMString& method, const CYMString& submethod,
                                        uint32_t channelid) {
  Json::Value body(Json::objectValue);
  body["channelid"] = JsonNumber(static_cast<int>(channelid));
  body["result"] = JsonNumber(static_cast<int32_t>(result));
  body["method"] = Str(method);
  body["submethod"] = Str(submethod);
  return SendJson(utils::ZOLM_NETCONF_SERVER_AUTH_ANSWER, 0, body);
}

int CNetconfServerLib::StartServer() { return Send(utils::ZOLM_NETCONF_SERVER_START, 0, nullptr, 0); }

int CNetconfServerLib::StopServer() { return Send(utils::ZOLM_NETCONF_SERVER_STOP, 0, nullptr, 0); }

int CNetconfServerLib::Disconnect(uint32_t transportid) {
  return SendJson(utils::ZOLM_NETCONF_SERVER_DISCONNECT, 0, IdBody(transportid));
}

void CNetconfServerLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  // A new type has to be added both here and as a case below: without the first it is dropped, and
  // without the second it lands in the default branch and is reported as a disconnect.
  if (type != utils::ZOLM_NETCONF_SERVER_DATA && type != utils::ZOLM_NETCONF_SERVER_AUTH_REQUEST &&
      type != utils::ZOLM_NETCONF_SERVER_CONNECTED && type != utils::ZOLM_NETCONF_SERVER_CLOSED)
    return;
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  switch (type) {
    case utils::ZOLM_NETCONF_SERVER_DATA: {
      const CYMString text = Text(body, "strcontent");
      const uint32_t id = Id(body, "transportid");
      m_sinks.Notify([&](INetconfServerLibSink* s) { s->OnNetconfData(text, id); });
      break;
    }
    case utils::ZOLM_NETCONF_SERVER_AUTH_REQUEST: {
      const CYMString user = Text(body, "username");
      const CYMString password = Text(body, "password");
      const CYMString method = Text(body, "method");
      const CYMString submethod = Text(body, "submethod");
      const uint32_t channel = Id(body, "channelid");
      // The callback returns no verdict; the login is decided by a separate SendAuthResponse call,
      // so a sink has to keep the channel id if it answers later.
      m_sinks.Notify([&](INetconfServerLibSink* s) {
        s->OnAuthenticateRequest(user, password, method, submethod, channel);
      });
      break;
    }
    default: {
      const uint32_t id = Id(body, "transportid");
      m_sinks.Notify([&](INetconfServerLibSink* s) {
        if (type == utils::ZOLM_NETCONF_SERVER_CONNECTED) {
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
