/*
 * Turns a process's calls into JSON messages for the web server's service, and the service's
 * messages back into calls on registered sinks. Register fills one of two URL tables and announces
 * the URL; OnZOLMMessage later decodes a request, finds the sink in the matching table and sends
 * its answer under the same transport id. API requests go through a quick reader for flat JSON
 * first, with a full value tree as the fallback, and both readers must fill a call alike.
 * Documentation calls only send and leave nothing stored here.
 */
#include "libwebserver/WebServerLib.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "ZOLMJsonFlat.h"
#include "ZOLMJsonText.h"
#include "ZOLMLogger.h"
#include "ZOLMManager.h"
#include "ZOLMUtils.h"

namespace zolm {

bool debug = true;

namespace {

// These numbers go out unchanged as message types or are compared with an incoming type, so they
// must stay in step with the service. Each value is written out so that adding an entry shifts no
// other.
enum : uint16_t {
  kRegisterAPI = 127,
  kAPIResponse = 128,
  kAPIRequest = 129,
  kAddTag = 130,
  kRemoveTag = 131,
  kAddPath = 132,
  kRemovePath = 133,
  kAddDefinition = 134,
  kRemoveDefinition = 135,
  kRemoveSession = 143,
  kHttpResponse = 144,
  kWebSocketData = 182,
  kWebSocketSend = 183,
  kRegisterWebSocket = 184,
};

// Transport ids travel as unsigned decimal text.
std::string IdText(uint32_t id) { return std::to_string(id); }
// Only a JSON string is read: "42" gives 42, while a bare number 42 or a text without leading
// digits gives 0.
uint32_t IdValue(const Json::Value& v) {
  const std::string text = v.isString() ? v.asString() : std::string();
  return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

bool ParseAny(const char* data, size_t length, Json::Value& value) {
  if (!data || !length) return false;
  return zolm::utils::zolm_parse_json(data, data + length, value);
}

// Message bodies must be objects because the callers look members up by name, which jsoncpp allows
// only on an object or null. ParseAny is enough for documentation files, whose top value may be of
// another kind.
bool Parse(const char* data, size_t length, Json::Value& value) {
  return ParseAny(data, length, value) && value.isObject();
}

// A member's text (numbers and flags in their text form).
std::string AsText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return std::string();
  // Numbers and booleans convert, so 5 becomes "5" and true becomes "true". Arrays and objects do
  // not, and asString would fail on them, hence the styled text below.
  if (v.isConvertibleTo(Json::stringValue)) return v.asString();
  return v.toStyledString();
}

}  // namespace

// Shared by both kinds of registration; the table and the message type must belong together. A URL
// already held keeps its first sink, and the service is told nothing. The entry is made before the
// message goes out, so a call the announcement brings about already finds its sink.
int CWebServerLib::Register(SinkTable& table, uint16_t type, IWebServerLibSink* sink, const CYMString& url) {
  if (table.count(url)) return kWebServerLibRefused;
  table[url] = sink;
  Json::Value body(Json::objectValue);
  body["url"] = url;
  const std::string text = body.toStyledString();
  m_manager->SendZOLMMessage(type, 0, text.data(), text.size());
  return CYM_OK;
}

int CWebServerLib::RegisterAPI(IWebServerLibSink* sink, const CYMString& url) {
  return Register(m_apis, kRegisterAPI, sink, url);
}

int CWebServerLib::RegisterWebSocket(IWebServerLibSink* sink, const CYMString& url) {
  return Register(m_webSockets, kRegisterWebSocket, sink, url);
}

// The URL alone decides: the sink argument is ignored, so any caller that knows the URL removes
// the entry, whichever sink it holds.
int CWebServerLib::UnRegisterAPI(IWebServerLibSink*, const CYMString& url) {
  return m_apis.erase(url) ? CYM_OK : kWebServerLibRefused;
}

int CWebServerLib::UnRegisterWebSocket(IWebServerLibSink*, const CYMString& url) {
  return m_webSockets.erase(url) ? CYM_OK : kWebServerLibRefused;
}

IWebServerLibSink* CWebServerLib::GetRegisterAPI(const CYMString& url) const {
  auto it = m_apis.find(url);
  return it == m_apis.end() ? nullptr : it->second;
}

IWebServerLibSink* CWebServerLib::GetRegisterWebSocket(const CYMString& url) const {
  auto it = m_webSockets.find(url);
  return it == m_webSockets.end() ? nullptr : it->second;
}

namespace {
int Send(CZOLMManager* manager, uint16_t type, const Json::Value& body) {
  const std::string text = body.toStyledString();
  return manager->SendZOLMMessage(type, 0, text.data(), text.size());
}
// The answers below go once per request: their texts are written directly.
int SendText(CZOLMManager* manager, uint16_t type, const utils::CZOLMJsonObjectText& body) {
  const std::string text = body.Text();
  return manager->SendZOLMMessage(type, 0, text.data(), text.size());
}
}  // namespace

int CWebServerLib::SendAPIResponse(uint32_t transportid, const CYMString& content) {
  return SendText(m_manager, kAPIResponse,
                  utils::CZOLMJsonObjectText().Add("transportid", IdText(transportid)).Add("strcontent", content));
}

int CWebServerLib::SendHttpResponse(uint32_t transportid, const CYMString& code, const CYMString& status,
                                    const CYMString& content) {
  return SendText(m_manager, kHttpResponse,
                  utils::CZOLMJsonObjectText()
                      .Add("transportid", IdText(transportid))
                      .Add("code", code)
                      .Add("status", status)
                      .Add("content", content));
}

int CWebServerLib::SendWebSocket(const CYMString& content, uint32_t transportid) {
  return SendText(m_manager, kWebSocketSend,
                  utils::CZOLMJsonObjectText().Add("transportid", IdText(transportid)).Add("strcontent", content));
}

int CWebServerLib::RemoveHttpSession(uint32_t transportid) {
  return SendText(m_manager, kRemoveSession, utils::CZOLMJsonObjectText().Add("transportid", IdText(transportid)));
}

int CWebServerLib::AddAPIDocsTag(int type, const CYMString& name, const CYMString& description) {
  Json::Value body(Json::objectValue);
  body["name"] = name;
  body["description"] = description;
  body["type"] = type;
  return Send(m_manager, kAddTag, body);
}

int CWebServerLib::RemoveAPIDocsTag(int type, const CYMString& name, const CYMString& description) {
  Json::Value body(Json::objectValue);
  body["name"] = name;
  body["description"] = description;
  body["type"] = type;
  return Send(m_manager, kRemoveTag, body);
}

int CWebServerLib::RemoveAPIDocsPath(int type, const CYMString& name) {
  Json::Value body(Json::objectValue);
  body["name"] = name;
  body["type"] = type;
  return Send(m_manager, kRemovePath, body);
}

int CWebServerLib::RemoveAPIDocsDefinition(int type, const CYMString& name) {
  Json::Value body(Json::objectValue);
  body["name"] = name;
  body["type"] = type;
  return Send(m_manager, kRemoveDefinition, body);
}

int CWebServerLib::AddAPIDocsPath(int type, const CYMString& name, const CYMString& contentpath) {
  utils::ZOLMLogger::Instance()->Print("INFO", "AddAPIDocsPath", "contentpath=%s\n", contentpath.c_str());
  return SendDocsFile(kAddPath, type, name, contentpath, true);
}

int CWebServerLib::AddAPIDocsDefinition(int type, const CYMString& name, const CYMString& contentpath) {
  return SendDocsFile(kAddDefinition, type, name, contentpath, false);
}

// Two kinds of type meet here: `type` is the message number, while `docType` is the documentation
// group and travels inside the body. Nothing is sent unless the file is read, is not empty and
// parses as JSON. `logged` turns on the output wanted for paths but not for definitions.
int CWebServerLib::SendDocsFile(uint16_t type, int docType, const CYMString& name, const CYMString& contentpath,
                                bool logged) {
  char* buffer = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(contentpath, buffer, size) != 0) {
    if (logged) printf("error contentpath=%s\n", contentpath.c_str());
    return kWebServerLibRefused;
  }
  // The copy lets the file buffer be released at once, so none of the returns below has to free
  // it.
  const std::string text(buffer, size);
  TLFileFreeFileContent(buffer);
  if (text.empty()) return kWebServerLibRefused;
  if (logged && debug)
    utils::ZOLMLogger::Instance()->DebugPrint("libwebserver/CWebServerLib", __LINE__, "AddAPIDocsPath", "content=%s\n",
                                              text.c_str());
  Json::Value check;
  // The parsed value only proves that the text is JSON. What goes out is the file's own text, as a
  // string member, so its layout is kept.
  if (!ParseAny(text.data(), text.size(), check)) return kWebServerLibRefused;
  Json::Value body(Json::objectValue);
  body["name"] = name;
  body["content"] = text;
  body["type"] = docType;
  return Send(m_manager, type, body);
}

void CWebServerLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type == kAPIRequest) HandleAPIRequest(data, length);
  if (type == kWebSocketData) HandleWebSocketData(data, length);
}

namespace {

// What a call (129) gives its sink.
struct CAPICall {
  uint32_t id = 0;
  CYMString url, method, content;
  std::vector<CYMString> pathparams;
  CWebServerParams params;
};

// kRead means the call is filled. kRefused is final, because the tree would reject the message
// too; kNotFlat says nothing about validity and only asks for the other reader.
enum class ReadOutcome { kRead, kRefused, kNotFlat };

// A call of the plain shape, read without a value tree (most are): kNotFlat
// leaves the text to ReadTree, which makes the same of it.
ReadOutcome ReadFlat(const char* data, size_t length, CAPICall& call) {
  // One parser object per thread is reused from call to call. The members found in it are good
  // only until the next Parse, so everything needed is copied into `call` before returning.
  thread_local utils::CZOLMJsonFlatObject body;
  if (!body.Parse(data, length)) return ReadOutcome::kNotFlat;
  const utils::CZOLMJsonFlatObject::Member* named[4];
  const char* const keys[4] = {"url", "transportid", "method", "content"};
  for (int i = 0; i < 4; ++i) {
    named[i] = body.Find(keys[i]);
    // A missing or null required member ends the call here, matching the null test in ReadTree.
    if (!named[i] || named[i]->kind == utils::CZOLMJsonFlatObject::Member::kNull) return ReadOutcome::kRefused;
    // An array as text is the tree's styled text.
    if (named[i]->kind != utils::CZOLMJsonFlatObject::Member::kString) return ReadOutcome::kNotFlat;
  }
  call.url = named[0]->value;
  call.id = static_cast<uint32_t>(strtoul(named[1]->value.c_str(), nullptr, 10));
  call.method = named[2]->value;
  call.content = named[3]->value;
  if (const utils::CZOLMJsonFlatObject::Member* param1 = body.Find("param1")) {
    if (param1->kind == utils::CZOLMJsonFlatObject::Member::kArray) {
      for (size_t i = 0; i < param1->itemCount; ++i) {
        // Item i's member "i", as text (null or absent: empty).
        const std::string name = std::to_string(i);
        // Item i carries its value under its own index as the name: [{"0":"a"},{"1":"b"}] gives
        // "a", "b". An item without that name still adds an empty text, so later parameters keep
        // their positions. The loop does not stop at a match, so the last field of that name wins.
        CYMString text;
        for (const utils::CZOLMJsonFlatObject::Field& field : param1->items[i])
          if (field.key == name) text = field.value;
        call.pathparams.push_back(std::move(text));
      }
    }
  }
  if (const utils::CZOLMJsonFlatObject::Member* param2 = body.Find("param2")) {
    if (param2->kind == utils::CZOLMJsonFlatObject::Member::kArray) {
      // All items are merged into one map: [{"a":"1"},{"b":"2"}] gives two pairs, and a name that
      // comes again replaces the earlier value.
      for (size_t i = 0; i < param2->itemCount; ++i)
        for (const utils::CZOLMJsonFlatObject::Field& field : param2->items[i]) call.params[field.key] = field.value;
    }
  }
  return ReadOutcome::kRead;
}

// The general reader, for messages the flat one hands over. A change to the rules here needs the
// same change in ReadFlat, or the result would depend on the shape of the JSON.
bool ReadTree(const char* data, size_t length, CAPICall& call) {
  Json::Value body;
  if (!Parse(data, length, body)) return false;
  // Looking up an absent key in a non-const jsoncpp object yields null, so one test covers both
  // missing and null members.
  for (const char* key : {"url", "transportid", "method", "content"})
    if (body[key].isNull()) return false;
  call.id = IdValue(body["transportid"]);
  const Json::Value& param1 = body["param1"];
  if (param1.isArray()) {
    for (Json::ArrayIndex i = 0; i < param1.size(); ++i) {
      const Json::Value& item = param1[i];
      // An item that is no object still takes a place, as empty text, because sinks read path
      // parameters by position.
      call.pathparams.push_back(item.isObject() ? AsText(item[std::to_string(i)]) : std::string());
    }
  }
  const Json::Value& param2 = body["param2"];
  if (param2.isArray()) {
    for (const Json::Value& item : param2) {
      // Query pairs are found by name, not position, so an item that is no object can simply be
      // skipped.
      if (!item.isObject()) continue;
      for (const std::string& name : item.getMemberNames()) call.params[name] = AsText(item[name]);
    }
  }
  call.url = AsText(body["url"]);
  call.method = AsText(body["method"]);
  call.content = AsText(body["content"]);
  return true;
}

}  // namespace

void CWebServerLib::HandleAPIRequest(const char* data, size_t length) {
  CAPICall call;
  const ReadOutcome outcome = ReadFlat(data, length, call);
  if (outcome == ReadOutcome::kRefused) return;
  if (outcome == ReadOutcome::kNotFlat) {
    // ReadTree appends to the path parameters and adds to the map, so it has to start from an
    // empty call.
    call = CAPICall();
    if (!ReadTree(data, length, call)) return;
  }
  IWebServerLibSink* sink = GetRegisterAPI(call.url);
  if (!sink) return;
  CYMString response;
  // The sink gets references to parts of the local `call`, which end with this function. A sink
  // that returns nonzero to answer later must copy what it needs, above all the transport id.
  if (sink->OnAPIRequest(call.url, call.id, call.method, call.content, call.pathparams, call.params, response) == 0)
    SendHttpResponse(call.id, "200", "OK", response);
}

void CWebServerLib::HandleWebSocketData(const char* data, size_t length) {
  Json::Value body;
  if (!Parse(data, length, body)) return;
  // Only the data and the transport id are required. A missing URL reads as empty text and is
  // looked up like any other, and without a sink the message is dropped.
  if (body["websocketdata"].isNull() || body["transportid"].isNull()) return;
  const uint32_t id = IdValue(body["transportid"]);
  IWebServerLibSink* sink = GetRegisterWebSocket(AsText(body["url"]));
  if (!sink) return;
  CYMString reply;
  // A result of 0 sends the reply even when the sink left it empty.
  if (sink->OnWebSocketData(AsText(body["websocketdata"]), id, reply) == 0) SendWebSocket(reply, id);
}

}  // namespace zolm
