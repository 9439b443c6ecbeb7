/*
 * Script elements for HTTP and WebSocket traffic, most of them table rows whose function works on
 * the client or server object held by a script variable. The connecting and listening functions
 * create that object, so the sending, upgrading and closing ones depend on an earlier successful
 * start. Headers are first added to the object and then go out with the next request or response
 * call, an order that must be kept. CXmlHttpGet stands apart: it has its own Execute, keeps its
 * texts in members and uses a client that lives for one run.
 */
#include "extension/XmlHttpElements.h"

#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "objects/HttpGet.h"
#include "objects/HttpObjects.h"

namespace markvm {

namespace {

const char kOne[] = " ";
const char kFour[] = "    ";

// The context is tested first, so a null one gives false and is not dereferenced.
bool HasEngine(CXmlContext* context) { return context && context->get_Engine(); }

// The value the object variable holds when it is of `type`; null otherwise.
template <class T>
T* HeldObject(CXmlContext* context, const CYMString& expression, OBJType type) {
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(context, expression, holder) != CYM_OK) return nullptr;
  CDataTypeBase* held = holder->get_dataobject();
  // The condition groups as `held` and a matching kind, so an empty variable never has its kind
  // read. Empty, another kind and a failed cast all give null, leaving callers one test.
  return held && held->GetObjType() == type ? dynamic_cast<T*>(held) : nullptr;
}

// Calls `add(name, text)` for every entry of the parameter set
// `expression` names whose value is a string, in the set's order.
template <class Add>
void ForEachStringEntry(CXmlContext* context, const CYMString& expression, Add add) {
  CDataTypeParams* set = CXmlElementExt::GetParams(context, expression);
  // No set means no calls, so a message without extra headers is not an error.
  if (!set) return;
  for (CParamEntry* entry = set->begin(); entry && entry != set->end(); entry = entry->GetNext()) {
    // Values of other kinds are skipped, not converted: with "A" = "x" and "B" = 5 only "A" is
    // added. The next entry is read after `add` returns, so `add` must leave the set alone.
    if (auto* text = AsKind<CDataTypeString>(entry->GetValue(), OBJ_STRING)) add(entry->GetName(), text->get_datastring());
  }
}

// The resolved "content", replaced by the content child when that is not
// empty.
CYMString ResolveContent(const CXmlElementExt& element, CXmlContext* context, const CYMString& expression) {
  // Evaluated even when the child replaces it, so the expression's effects in the script happen
  // either way. Content "a" gives "b" with child "b", and "a" with an empty child.
  CYMString content = CXmlElementExt::StringEvaluate(context, expression);
  const CYMString child = element.GetContent(context);
  return child.empty() ? content : child;
}

uint32_t ResolveNumber(CXmlContext* context, const CYMString& expression) {
  // An empty text gives 0, which callers pass on as an id or a status like any other number.
  return StrToU32(CXmlElementExt::StringEvaluate(context, expression));
}

}  // namespace

// ------------------------------------------------------------------ http-get

void CXmlHttpGet::OnStartElement(const XMLParams& attributes) {
  m_method = attributes.GetParam("method");
  m_url = attributes.GetParam("url");
  m_password = attributes.GetParam("password");
  m_username = attributes.GetParam("username");
  m_response = attributes.GetParam("response");
}

CYMString CXmlHttpGet::GetHelp() const {
  return ElementUsage("httpget", kOne,
                      {{"method", "get|post|delete|put"}, {"url", "192.168.1.100"}, {"response", "context.response"}});
}

int CXmlHttpGet::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  // Read again on each run, so the body follows the child's current text while the url and method
  // stay as parsed.
  m_body = GetContent(context);
  CHttpGet fetch;
  // Get takes no credentials, so they must be set on the client before it is called.
  fetch.GetClient().SetRestfulInfo(m_username, m_password);
  CYMString answer;
  // Starts at 0 so that a fetch that sets no status is not taken for a 200, nor for the result of
  // an earlier run.
  long status = 0;
  fetch.Get(m_url, m_method, m_body, answer, status);
  // Stored before the test below, so GetStatus also reports answers such as 404.
  m_status = status;
  // Other answers leave the script's variable as it was, and the element still succeeds; the
  // status is what tells them apart.
  if (status != 200) return CYM_OK;
  // The name is looked up as a variable, never evaluated.
  CDataTypeBase* variable = nullptr;
  if (context->GetDataType(m_response, &variable) != CYM_OK) return CYM_OK;
  // The existing string value is changed in place. A variable of another kind is left alone, again
  // without an error.
  if (auto* text = AsKind<CDataTypeString>(variable, OBJ_STRING)) text->set_data(answer);
  return CYM_OK;
}

// ------------------------------------------------------------------ the table

namespace {

using SRun = CXmlTableElement::SRun;

// The object of `type` that the run's object variable holds; null without
// an engine.
template <class T>
T* HeldObject(const SRun& run, OBJType type) {
  // The engine is tested before the variable is looked up; the call then goes to the overload
  // above that takes a context.
  return HasEngine(run.context) ? HeldObject<T>(run.context, run.element->GetObjectText(), type) : nullptr;
}

// StartConnect(url, user name, password).
int ConnectHttp(const SRun& run) {
  return run.Launch<CHttpClientObj>([&](CHttpClientObj* object) {
    // The positions are those of the row's name list: 0 "url", 1 "username", 2 "password".
    // Reordering the names there changes what is passed here.
    return object->StartConnect(run.values[0], run.values[1], run.values[2]);
  });
}

// The texts: url, certificate, key, user name, password.
int ConnectHttps(const SRun& run) {
  return run.Launch<CHttpClientObj>([&](CHttpClientObj* object) {
    // StartConnects wants the login before the certificate and key, while the row lists it after
    // them, hence the order 0, 3, 4, 1, 2.
    return object->StartConnects(run.values[0], run.values[3], run.values[4], run.values[1], run.values[2]);
  });
}

int RunHttpRequest(const SRun& run) {
  CXmlContext* context = run.context;
  auto* client = HeldObject<CHttpClientObj>(run, OBJ_HTTP_CLIENT);
  // Returns before any text is evaluated, so a run without a client has no script effects from its
  // attributes.
  if (!client) return CYM_ERROR_FAILURE;
  const CYMString content = ResolveContent(*run.element, context, run.Value("content"));
  const CYMString method = run.Evaluate("method");
  run.Evaluate("transport-id");  // a client object has one link
  // Must come before HttpRequest, which is given only the method and the content.
  ForEachStringEntry(context, run.Value("params"),
                     [&](const CYMString& name, const CYMString& value) { client->AddHead(name, value); });
  client->HttpRequest(method, content);
  // Says that the request was handed to the client, not that an answer came.
  return CYM_OK;
}

int RunHttpResponse(const SRun& run) {
  CXmlContext* context = run.context;
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  // Not done through ResolveContent, because here the child is read only once the server object is
  // found. The three texts are evaluated before that lookup, so their expressions run even when it
  // fails.
  const CYMString resolved = run.Evaluate("content");
  const uint32_t id = ResolveNumber(context, run.Value("transport-id"));
  const uint32_t status = ResolveNumber(context, run.Value("status"));
  auto* server = HeldObject<CHttpServerObj>(context, run.element->GetObjectText(), OBJ_HTTP_SERVER);
  if (!server) return CYM_ERROR_FAILURE;
  const CYMString child = run.element->GetContent(context);
  // Both choices are named locals of the same const type, so the reference binds to one of them
  // without a copy and stays valid to the end of the function.
  const CYMString& content = child.empty() ? resolved : child;
  // Headers are added under the transport id, which keeps them with the request being answered,
  // and must be there before HttpResponse is called.
  ForEachStringEntry(context, run.Value("header"),
                     [&](const CYMString& name, const CYMString& value) { server->AddHead(id, name, value); });
  server->HttpResponse(id, status, content);
  return CYM_OK;
}

int RunHttpDisconnect(const SRun& run) {
  if (!HasEngine(run.context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(run.context, run.element->GetObjectText(), holder) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  // The kind of value is not tested, so a client, a server or anything else the variable holds is
  // let go of alike.
  holder->ClearData();
  return CYM_OK;
}

int RunWebsocketRequest(const SRun& run) {
  auto* client = HeldObject<CHttpClientObj>(run, OBJ_HTTP_CLIENT);
  if (!client) return CYM_ERROR_FAILURE;
  // The event texts are evaluated now, so the WebSocket gets the names as they stand at this run;
  // later changes to the script's variables do not alter the strings passed.
  const CYMString open = run.Evaluate("connected-event");
  const CYMString data = run.Evaluate("data-event");
  const CYMString close = run.Evaluate("disconnect-event");
  return client->WebSocketRequest(open, data, close) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int RunWebsocketAccept(const SRun& run) {
  CXmlContext* context = run.context;
  auto* server = HeldObject<CHttpServerObj>(run, OBJ_HTTP_SERVER);
  if (!server) return CYM_ERROR_FAILURE;
  const CYMString open = run.Evaluate("open-event");
  const CYMString data = run.Evaluate("data-event");
  const CYMString close = run.Evaluate("disconnect-event");
  // The attribute name must be spelt as in this element's row: "transportid" here, "transport-id"
  // for http-response and "transport" for websocket-sendtext.
  const uint32_t id = ResolveNumber(context, run.Value("transportid"));
  return server->WebSocketAccept(id, open, data, close) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int RunWebsocketSendText(const SRun& run) {
  CXmlContext* context = run.context;
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  const CYMString idText = run.Evaluate("transport");
  const CYMString text = ResolveContent(*run.element, context, run.Value("content"));
  const uint32_t id = StrToU32(idText);
  // Looked up by hand because HeldObject accepts a single kind, and this element works on a client
  // or a server.
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(context, run.element->GetObjectText(), holder) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* held = holder->get_dataobject();
  if (!held) return CYM_ERROR_FAILURE;
  // Starts as a failure, so a value of another kind or a failed cast ends as an error without a
  // branch of its own.
  int rv = CYM_ERROR_FAILURE;
  if (held->GetObjType() == OBJ_HTTP_CLIENT) {
    if (auto* client = dynamic_cast<CHttpClientObj*>(held)) rv = client->WebSocketSendText(id, text);
  } else if (held->GetObjType() == OBJ_HTTP_SERVER) {
    if (auto* server = dynamic_cast<CHttpServerObj*>(held)) rv = server->WebSocketSendText(id, text);
  }
  // Other error codes are folded into CYM_ERROR_FAILURE, so the script sees one of two results.
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int RunWebsocketClose(const SRun& run) {
  // A server object is refused here, since the lookup asks for a client.
  auto* client = HeldObject<CHttpClientObj>(run, OBJ_HTTP_CLIENT);
  if (!client) return CYM_ERROR_FAILURE;
  return client->WebSocketClose() == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

const SUsage kClientObject{"object", "context.http-client-object"};
const SUsage kContent{"content", "context.content"};
const std::vector<SUsage> kLogin{{"username", "username"}, {"password", "password"}};

// `first` is taken by value, so the shared list passed in is not changed. The order is kept: {a,
// b} and {c, d} give {a, b, c, d}.
std::vector<SUsage> Joined(std::vector<SUsage> first, const std::vector<SUsage>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The name lists fix the positions the functions use, counted from 0. In the https-server row
// "certfile" is 1 and "keyfile" is 2, matching ListenAtFirstText<CHttpServerObj, 1, 2>. A name
// moved in a list needs its number changed too.
const SElementRow kRows[] = {
    {ELEM_HTTP_SERVER, "http-server", kFour, {kObjectParam, kListenAddress}, kInputEvents, {}, {"listen"}, 1, 0,
     ListenAtFirstText<CHttpServerObj>, nullptr, nullptr, nullptr, "http-acceptor"},
    {ELEM_HTTPS_SERVER, "https-server", kFour, {kObjectParam, kListenAddress}, kInputEvents, kTLSFiles,
     {"listen", "certfile", "keyfile"}, 1, 0, ListenAtFirstText<CHttpServerObj, 1, 2>},
    {ELEM_HTTP_CLIENT, "http-client", kFour, {kObjectParam, {"url", "local:port"}}, kInputEvents, kLogin,
     {"url", "username", "password"}, 1, -1, ConnectHttp, nullptr, nullptr, nullptr, "http-connector"},
    {ELEM_HTTPS_CLIENT, "https-connector", kFour, {kObjectParam, {"url", "http://192.168.1.100"}}, kInputEvents,
     Joined(kTLSFiles, kLogin), {"url", "cerfile", "keyfile", "username", "password"}, 1, 0, ConnectHttps},
    {ELEM_HTTP_REQUEST, "http-request", kFour,
     {{"object", "context.http_client_object"}, {"method", "get"}, {"transport-id", "context.content"}, kContent,
      {"header", "context.params"}},
     kNoEventNames, {}, {"method", "content", "transport-id", "params"}, kAsWritten, -1, RunHttpRequest},
    {ELEM_HTTP_RESPONSE, "http-response", kFour,
     {kObjectParam, {"status", "200"}, kContent, {"transport-id", "context.transportid"},
      {"header", "context.params"}},
     kNoEventNames, {}, {"status", "content", "transport-id", "header"}, kAsWritten, -1, RunHttpResponse},
    {ELEM_HTTP_DISCONNECT, "http-disconnect", kOne, {kObjectParam}, kNoEventNames, {}, {}, kAsWritten, -1,
     RunHttpDisconnect},
    {ELEM_WEBSOCKET_REQUEST, "websocket-request", kFour,
     {kClientObject, {"connected-event", "context.connected"}, {"data-event", "context.data"},
      {"disconnect-event", "context.disconnect"}},
     kNoEventNames, {}, {"connected-event", "data-event", "disconnect-event"}, kAsWritten, -1, RunWebsocketRequest},
    {ELEM_WEBSOCKET_ACCEPT, "websocket-accept", kOne,
     {kObjectParam, {"transportid", "context.transport"}, {"open-event", "local:port"}, {"data-event", "peer:port"},
      {"disconnect-event", "disconnectevent"}},
     kNoEventNames, {}, {"transportid", "open-event", "data-event", "disconnect-event"}, kAsWritten, -1,
     RunWebsocketAccept},
    {ELEM_WEBSOCKET_SEND_TEXT, "websocket-sendtext", kFour, {kObjectParam, {"transportid", "context.id"}, kContent},
     kNoEventNames, {}, {"transport", "content"}, kAsWritten, -1, RunWebsocketSendText},
    {ELEM_WEBSOCKET_CLOSE, "websocket-close", kFour, {kClientObject}, kNoEventNames, {}, {}, kAsWritten, -1,
     RunWebsocketClose},
};

// Must follow kRows, as statics in one file are initialized from top to bottom. The division gives
// the number of rows, 11 at present, so adding one needs no change here.
const bool s_rows = AddElementRows(kRows, sizeof kRows / sizeof kRows[0]);

}  // namespace

// The only class here with code of its own; the other tags below lead to table elements that
// differ in their ELEM_ constant.
MARKVM_EXTENSION_ELEMENT("http-get", CXmlHttpGet);
MARKVM_EXTENSION_ELEMENT("http-server", CXmlHttpServer);
MARKVM_EXTENSION_ELEMENT("https-server", CXmlHttpsServer);
MARKVM_EXTENSION_ELEMENT("http-client", CXmlHttpClient);
MARKVM_EXTENSION_ELEMENT("https-client", CXmlHttpsClient);
MARKVM_EXTENSION_ELEMENT("http-request", CXmlHttpRequest);
MARKVM_EXTENSION_ELEMENT("http-response", CXmlHttpResponse);
MARKVM_EXTENSION_ELEMENT("http-disconnect", CXmlHttpDisconnect);
MARKVM_EXTENSION_ELEMENT("websocket-request", CXmlWebsocketRequest);
MARKVM_EXTENSION_ELEMENT("websocket-accept", CXmlWebsocketAccept);
MARKVM_EXTENSION_ELEMENT("websocket-sendtext", CXmlWebsocketSendText);

}  // namespace markvm
