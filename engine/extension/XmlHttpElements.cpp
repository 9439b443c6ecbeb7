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

bool HasEngine(CXmlContext* context) { return context && context->get_Engine(); }

// The value the object variable holds when it is of `type`; null otherwise.
template <class T>
T* HeldObject(CXmlContext* context, const CYMString& expression, OBJType type) {
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(context, expression, holder) != CYM_OK) return nullptr;
  CDataTypeBase* held = holder->get_dataobject();
  return held && held->GetObjType() == type ? dynamic_cast<T*>(held) : nullptr;
}

// Calls `add(name, text)` for every entry of the parameter set
// `expression` names whose value is a string, in the set's order.
template <class Add>
void ForEachStringEntry(CXmlContext* context, const CYMString& expression, Add add) {
  CDataTypeParams* set = CXmlElementExt::GetParams(context, expression);
  if (!set) return;
  for (CParamEntry* entry = set->begin(); entry && entry != set->end(); entry = entry->GetNext()) {
    if (auto* text = AsKind<CDataTypeString>(entry->GetValue(), OBJ_STRING)) add(entry->GetName(), text->get_datastring());
  }
}

// The resolved "content", replaced by the content child when that is not
// empty.
CYMString ResolveContent(const CXmlElementExt& element, CXmlContext* context, const CYMString& expression) {
  CYMString content = CXmlElementExt::StringEvaluate(context, expression);
  const CYMString child = element.GetContent(context);
  return child.empty() ? content : child;
}

uint32_t ResolveNumber(CXmlContext* context, const CYMString& expression) {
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
  m_body = GetContent(context);
  CHttpGet fetch;
  fetch.GetClient().SetRestfulInfo(m_username, m_password);
  CYMString answer;
  long status = 0;
  fetch.Get(m_url, m_method, m_body, answer, status);
  m_status = status;
  if (status != 200) return CYM_OK;
  // The name is looked up as a variable, never evaluated.
  CDataTypeBase* variable = nullptr;
  if (context->GetDataType(m_response, &variable) != CYM_OK) return CYM_OK;
  if (auto* text = AsKind<CDataTypeString>(variable, OBJ_STRING)) text->set_data(answer);
  return CYM_OK;
}

// ------------------------------------------------------------------ servers

void CXmlHttpServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
}

CYMString CXmlHttpServer::GetHelp() const {
  return ElementUsage("http-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlHttpServer::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  return ListenOn<CHttpServerObj>(context, m_listen);
}

void CXmlHttpsServer::OnStartElement(const XMLParams& attributes) {
  CXmlHttpServer::OnStartElement(attributes);
  m_certFile = attributes.GetParam("certfile");
  m_keyFile = attributes.GetParam("keyfile");
}

CYMString CXmlHttpsServer::GetHelp() const {
  return ElementUsage("https-server", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"}});
}

int CXmlHttpsServer::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  const CYMString certificate = StringEvaluate(context, m_certFile);
  const CYMString key = StringEvaluate(context, m_keyFile);
  if (listen.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  address.Set(listen);
  return Launch<CHttpServerObj>(context, holder, events, [&](CHttpServerObj* object) {
    return object->StartServer(address, certificate, key);
  });
}

// ------------------------------------------------------------------ clients

void CXmlHttpClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_url = attributes.GetParam("url");
  m_username = attributes.GetParam("username");
  m_password = attributes.GetParam("password");
}

CYMString CXmlHttpClient::GetHelp() const {
  return ElementUsage("http-connector", kFour,
                      {{"object", "objectparam"},
                       {"url", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"username", "username"},
                       {"password", "password"}});
}

int CXmlHttpClient::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString url = StringEvaluate(context, m_url);
  const SEvents events = EvaluateEvents(context);
  const CYMString user = StringEvaluate(context, m_username);
  const CYMString password = StringEvaluate(context, m_password);
  return Launch<CHttpClientObj>(context, holder, events,
                                [&](CHttpClientObj* object) { return object->StartConnect(url, user, password); });
}

void CXmlHttpsClient::OnStartElement(const XMLParams& attributes) {
  CXmlHttpClient::OnStartElement(attributes);
  m_certFile = attributes.GetParam("cerfile");
  m_keyFile = attributes.GetParam("keyfile");
}

CYMString CXmlHttpsClient::GetHelp() const {
  return ElementUsage("https-connector", kFour,
                      {{"object", "objectparam"},
                       {"url", "http://192.168.1.100"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"},
                       {"username", "username"},
                       {"password", "password"}});
}

int CXmlHttpsClient::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString url = StringEvaluate(context, m_url);
  const SEvents events = EvaluateEvents(context);
  const CYMString certificate = StringEvaluate(context, m_certFile);
  const CYMString key = StringEvaluate(context, m_keyFile);
  const CYMString user = StringEvaluate(context, m_username);
  const CYMString password = StringEvaluate(context, m_password);
  if (url.empty()) return CYM_ERROR_FAILURE;
  return Launch<CHttpClientObj>(context, holder, events, [&](CHttpClientObj* object) {
    return object->StartConnects(url, user, password, certificate, key);
  });
}

// ------------------------------------------------------------------ request and response

void CXmlHttpRequest::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_method = attributes.GetParam("method");
  m_content = attributes.GetParam("content");
  m_transportId = attributes.GetParam("transport-id");
  m_params = attributes.GetParam("params");
}

CYMString CXmlHttpRequest::GetHelp() const {
  return ElementUsage("http-request", kFour,
                      {{"object", "context.http_client_object"},
                       {"method", "get"},
                       {"transport-id", "context.content"},
                       {"content", "context.content"},
                       {"header", "context.params"}});
}

int CXmlHttpRequest::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  auto* client = HeldObject<CHttpClientObj>(context, m_object, OBJ_HTTP_CLIENT);
  if (!client) return CYM_ERROR_FAILURE;
  const CYMString content = ResolveContent(*this, context, m_content);
  const CYMString method = StringEvaluate(context, m_method);
  StringEvaluate(context, m_transportId);  // a client object has one link
  ForEachStringEntry(context, m_params,
                     [&](const CYMString& name, const CYMString& value) { client->AddHead(name, value); });
  client->HttpRequest(method, content);
  return CYM_OK;
}

void CXmlHttpResponse::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_status = attributes.GetParam("status");
  m_content = attributes.GetParam("content");
  m_transportId = attributes.GetParam("transport-id");
  m_header = attributes.GetParam("header");
}

CYMString CXmlHttpResponse::GetHelp() const {
  return ElementUsage("http-response", kFour,
                      {{"object", "objectparam"},
                       {"status", "200"},
                       {"content", "context.content"},
                       {"transport-id", "context.transportid"},
                       {"header", "context.params"}});
}

int CXmlHttpResponse::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  const CYMString resolved = StringEvaluate(context, m_content);
  const uint32_t id = ResolveNumber(context, m_transportId);
  const uint32_t status = ResolveNumber(context, m_status);
  auto* server = HeldObject<CHttpServerObj>(context, m_object, OBJ_HTTP_SERVER);
  if (!server) return CYM_ERROR_FAILURE;
  const CYMString child = GetContent(context);
  const CYMString& content = child.empty() ? resolved : child;
  ForEachStringEntry(context, m_header,
                     [&](const CYMString& name, const CYMString& value) { server->AddHead(id, name, value); });
  server->HttpResponse(id, status, content);
  return CYM_OK;
}

void CXmlHttpDisconnect::OnStartElement(const XMLParams& attributes) { m_object = attributes.GetParam("object"); }

CYMString CXmlHttpDisconnect::GetHelp() const {
  return ElementUsage("http-disconnect", kOne, {{"object", "objectparam"}});
}

int CXmlHttpDisconnect::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  holder->ClearData();
  return CYM_OK;
}

// ------------------------------------------------------------------ WebSocket

void CXmlWebsocketRequest::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_dataEvent = attributes.GetParam("data-event");
  m_disconnectEvent = attributes.GetParam("disconnect-event");
}

CYMString CXmlWebsocketRequest::GetHelp() const {
  return ElementUsage("websocket-request", kFour,
                      {{"object", "context.http-client-object"},
                       {"connected-event", "context.connected"},
                       {"data-event", "context.data"},
                       {"disconnect-event", "context.disconnect"}});
}

int CXmlWebsocketRequest::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  auto* client = HeldObject<CHttpClientObj>(context, m_object, OBJ_HTTP_CLIENT);
  if (!client) return CYM_ERROR_FAILURE;
  const CYMString open = StringEvaluate(context, m_connectedEvent);
  const CYMString data = StringEvaluate(context, m_dataEvent);
  const CYMString close = StringEvaluate(context, m_disconnectEvent);
  return client->WebSocketRequest(open, data, close) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CXmlWebsocketAccept::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_transportId = attributes.GetParam("transportid");
  m_openEvent = attributes.GetParam("open-event");
  m_dataEvent = attributes.GetParam("data-event");
  m_disconnectEvent = attributes.GetParam("disconnect-event");
}

CYMString CXmlWebsocketAccept::GetHelp() const {
  return ElementUsage("websocket-accept", kOne,
                      {{"object", "objectparam"},
                       {"transportid", "context.transport"},
                       {"open-event", "local:port"},
                       {"data-event", "peer:port"},
                       {"disconnect-event", "disconnectevent"}});
}

int CXmlWebsocketAccept::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  auto* server = HeldObject<CHttpServerObj>(context, m_object, OBJ_HTTP_SERVER);
  if (!server) return CYM_ERROR_FAILURE;
  const CYMString open = StringEvaluate(context, m_openEvent);
  const CYMString data = StringEvaluate(context, m_dataEvent);
  const CYMString close = StringEvaluate(context, m_disconnectEvent);
  const uint32_t id = ResolveNumber(context, m_transportId);
  return server->WebSocketAccept(id, open, data, close) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CXmlWebsocketSendText::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_transport = attributes.GetParam("transport");
  m_content = attributes.GetParam("content");
}

CYMString CXmlWebsocketSendText::GetHelp() const {
  return ElementUsage("websocket-sendtext", kFour,
                      {{"object", "objectparam"}, {"transportid", "context.id"}, {"content", "context.content"}});
}

int CXmlWebsocketSendText::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  const CYMString idText = StringEvaluate(context, m_transport);
  const CYMString text = ResolveContent(*this, context, m_content);
  const uint32_t id = StrToU32(idText);
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  CDataTypeBase* held = holder->get_dataobject();
  if (!held) return CYM_ERROR_FAILURE;
  int rv = CYM_ERROR_FAILURE;
  if (held->GetObjType() == OBJ_HTTP_CLIENT) {
    if (auto* client = dynamic_cast<CHttpClientObj*>(held)) rv = client->WebSocketSendText(id, text);
  } else if (held->GetObjType() == OBJ_HTTP_SERVER) {
    if (auto* server = dynamic_cast<CHttpServerObj*>(held)) rv = server->WebSocketSendText(id, text);
  }
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CXmlWebsocketClose::OnStartElement(const XMLParams& attributes) { m_object = attributes.GetParam("object"); }

CYMString CXmlWebsocketClose::GetHelp() const {
  return ElementUsage("websocket-close", kFour, {{"object", "context.http-client-object"}});
}

int CXmlWebsocketClose::Execute(CXmlContext* context) {
  if (!HasEngine(context)) return CYM_ERROR_FAILURE;
  auto* client = HeldObject<CHttpClientObj>(context, m_object, OBJ_HTTP_CLIENT);
  if (!client) return CYM_ERROR_FAILURE;
  return client->WebSocketClose() == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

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
