#include "extension/XmlHttp2Elements.h"

#include "auxkit/Http2Headers.h"
#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "objects/Http2Objects.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

CMarkVm* EngineOf(CXmlContext* context) { return context ? context->get_Engine() : nullptr; }

uint32_t Number(const CYMString& text) { return StrToU32(text); }

// A block over the text's bytes, valid while the text is.
CYMMessageBlock Wrap(const CYMString& text) {
  return CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
}

// Each string entry of the parameter set `expression` names, in the set's
// order; entries of other kinds are skipped.
template <class Visit>
void ForEachStringEntry(CXmlContext* context, const CYMString& expression, Visit visit) {
  CDataTypeParams* params = CXmlElementExt::GetParams(context, expression);
  if (!params) return;
  for (CParamEntry* entry = params->begin(); entry != params->end(); entry = entry->GetNext()) {
    CDataTypeBase* value = entry->GetValue();
    if (!value || value->GetObjType() != OBJ_STRING) continue;
    visit(entry->GetName(), static_cast<CDataTypeString*>(value)->get_datastring());
  }
}

}  // namespace

CHttp2ServerObj* CXmlHttp2Element::HeldObject(CXmlContext* context, const CYMString& expression) {
  CDataTypeBase* held = nullptr;
  if (GetObjectHoldDataType(context, expression, held) != CYM_OK || !held || held->GetObjType() != OBJ_HTTP2_SERVER)
    return nullptr;
  return dynamic_cast<CHttp2ServerObj*>(held);
}

CHttp2ServerObj* CXmlHttp2Element::VariableObject(CXmlContext* context, const CYMString& expression) {
  CDataTypeObject* variable = nullptr;
  if (String2Object(context, expression, variable) != CYM_OK || !variable) return nullptr;
  CDataTypeBase* held = variable->get_dataobject();
  if (!held || held->GetObjType() != OBJ_HTTP2_SERVER) return nullptr;
  return dynamic_cast<CHttp2ServerObj*>(held);
}

// ------------------------------------------------------------- server

void CXmlHttp2Server::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
  m_certFile = attributes.GetParam("certfile");
  m_keyFile = attributes.GetParam("keyfile");
}

CYMString CXmlHttp2Server::GetHelp() const {
  return ElementUsage("http2-server", kFour,
                      {{"listen", "10.1.1.1:8999"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "context.certfile.toString()"},
                       {"keyfile", "context.keyfile.toString()"}});
}

int CXmlHttp2Server::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  SEvents events;
  const CYMString listen = StringEvaluate(context, m_listen);
  events.connected = StringEvaluate(context, m_connectedEvent);
  events.data = StringEvaluate(context, m_dataEvent);
  events.disconnected = StringEvaluate(context, m_disconnectedEvent);
  const CYMString certificate = StringEvaluate(context, m_certFile);
  const CYMString key = StringEvaluate(context, m_keyFile);
  CYMInetAddr address;
  address.Set(listen);
  return Launch<CHttp2ServerObj>(context, holder, events, [&](CHttp2ServerObj* object) {
    return object->StartServer(address, certificate, key);
  });
}

// ------------------------------------------------------------- client

void CXmlHttp2Client::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_url = attributes.GetParam("url");
}

CYMString CXmlHttp2Client::GetHelp() const {
  return ElementUsage("http2-connector", kFour,
                      {{"object", "context.objectparam"},
                       {"url", "https://127.0.0.1:8443/"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlHttp2Client::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  SEvents events;
  events.connected = StringEvaluate(context, m_connectedEvent);
  const CYMString url = StringEvaluate(context, m_url);
  events.data = StringEvaluate(context, m_dataEvent);
  events.disconnected = StringEvaluate(context, m_disconnectedEvent);
  return Launch<CHttp2ServerObj>(context, holder, events,
                                 [&](CHttp2ServerObj* object) { return object->StartConnect(url); });
}

// ------------------------------------------------------------ request

void CXmlHttp2Request::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_method = attributes.GetParam("method");
  m_content = attributes.GetParam("content");
  m_header = attributes.GetParam("header");
  m_transportId = attributes.GetParam("transport-id");
}

CYMString CXmlHttp2Request::GetHelp() const {
  return ElementUsage("http2-request", kFour,
                      {{"object", "context.htt2client"},
                       {"method", "get|post|delete|put"},
                       {"content", "context.content"},
                       {"transport-id", "context.transportid"},
                       {"header", "context.params"}});
}

int CXmlHttp2Request::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CHttp2ServerObj* object = HeldObject(context, m_object);
  if (!object) return CYM_ERROR_FAILURE;
  CYMString content = StringEvaluate(context, m_content);
  const uint32_t transportId = Number(StringEvaluate(context, m_transportId));
  const CYMString method = StringEvaluate(context, m_method);
  const CYMString body = GetContent(context);
  if (!body.empty()) content = body;
  auxkit::Http2Headers headers;
  ForEachStringEntry(context, m_header,
                     [&](const CYMString& name, const CYMString& value) { headers.AddHeader(name, value); });
  osal_printf("strcontent=%s\n", content.c_str());
  CYMMessageBlock block = Wrap(content);
  return object->Http2Request(transportId, method, block, headers) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ----------------------------------------------------------- response

void CXmlHttp2Response::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_status = attributes.GetParam("status");
  m_content = attributes.GetParam("content");
  m_transportId = attributes.GetParam("transport-id");
  m_streamId = attributes.GetParam("stream-id");
  m_header = attributes.GetParam("header");
}

CYMString CXmlHttp2Response::GetHelp() const {
  return ElementUsage("http2-response", kFour,
                      {{"object", "objectparam"},
                       {"status", "200"},
                       {"content", "context.content"},
                       {"transport-id", "context.transportid"},
                       {"stream-id", "context.streamid"},
                       {"header", "context.params"}});
}

int CXmlHttp2Response::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CHttp2ServerObj* object = HeldObject(context, m_object);
  if (!object) return CYM_ERROR_FAILURE;
  CYMString content = StringEvaluate(context, m_content);
  const uint32_t transportId = Number(StringEvaluate(context, m_transportId));
  const uint32_t status = Number(StringEvaluate(context, m_status));
  const uint32_t streamId = Number(StringEvaluate(context, m_streamId));
  const CYMString body = GetContent(context);
  osal_printf("strjson=%s\n", body.c_str());
  if (!body.empty()) content = body;
  ForEachStringEntry(context, m_header, [&](const CYMString& name, const CYMString& value) {
    object->AddResponseHead(transportId, streamId, name, value);
  });
  CYMMessageBlock block = Wrap(content);
  return object->Http2Response(transportId, streamId, status, block) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// --------------------------------------------------------- get stream

void CXmlHttp2GetStream::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_streamObject = attributes.GetParam("stream-object");
  m_transportId = attributes.GetParam("transport-id");
  m_streamId = attributes.GetParam("stream-id");
}

CYMString CXmlHttp2GetStream::GetHelp() const {
  return ElementUsage("http2-get-stream", kFour,
                      {{"object", "context.objectstream"},
                       {"stream-object", "context.streamobject"},
                       {"transport-id", "context.transport"},
                       {"stream-id", "context.streamid"}});
}

int CXmlHttp2GetStream::Execute(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  if (!engine) return CYM_ERROR_FAILURE;
  CHttp2ServerObj* object = VariableObject(context, m_object);
  if (!object) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_streamObject, holder) != CYM_OK || !holder) return CYM_ERROR_FAILURE;
  const CYMString transport = StringEvaluate(context, m_transportId);
  const CYMString stream = StringEvaluate(context, m_streamId);
  if (transport.empty() || stream.empty()) return CYM_ERROR_FAILURE;
  CHttp2Stream* found = nullptr;
  if (object->GetHttp2Stream(engine, Number(transport), Number(stream), &found) != CYM_OK || !found)
    return CYM_ERROR_FAILURE;
  holder->set_data(found);
  return CYM_OK;
}

// ------------------------------------------------------ create stream

void CXmlHttp2CreateStream::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_streamObject = attributes.GetParam("stream-object");
  m_transportId = attributes.GetParam("transport-id");
}

CYMString CXmlHttp2CreateStream::GetHelp() const {
  return ElementUsage("http2-create-stream", kFour,
                      {{"object", "context.htt2object"},
                       {"stream-object", "context.objectstream"},
                       {"transport-id", "context.transport"}});
}

int CXmlHttp2CreateStream::Execute(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  if (!engine) return CYM_ERROR_FAILURE;
  CHttp2ServerObj* object = VariableObject(context, m_object);
  if (!object) return CYM_ERROR_FAILURE;
  const uint32_t transportId = Number(StringEvaluate(context, m_transportId));
  const CYMString body = GetContent(context);
  CYMMessageBlock block = Wrap(body);
  auxkit::Http2Headers none;
  return object->CreateHttp2Stream(engine, transportId, CYMString(), block, none) == CYM_OK ? CYM_OK
                                                                                            : CYM_ERROR_FAILURE;
}

// ----------------------------------------------------- destroy stream

void CXmlHttp2DestroyStream::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_transportId = attributes.GetParam("transport-id");
  m_streamId = attributes.GetParam("stream-id");
}

CYMString CXmlHttp2DestroyStream::GetHelp() const {
  return ElementUsage("http2-destroy-stream", kFour,
                      {{"object", "context.objectstream"},
                       {"transport-id", "context.transport"},
                       {"stream-id", "context.streamid"}});
}

int CXmlHttp2DestroyStream::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CHttp2ServerObj* object = VariableObject(context, m_object);
  if (!object) return CYM_ERROR_FAILURE;
  const uint32_t transportId = Number(StringEvaluate(context, m_transportId));
  const uint32_t streamId = Number(StringEvaluate(context, m_streamId));
  object->DestroyStream(transportId, streamId);
  return CYM_OK;
}

MARKVM_EXTENSION_ELEMENT("http2-server", CXmlHttp2Server);
MARKVM_EXTENSION_ELEMENT("http2-client", CXmlHttp2Client);
MARKVM_EXTENSION_ELEMENT("http2-request", CXmlHttp2Request);
MARKVM_EXTENSION_ELEMENT("http2-response", CXmlHttp2Response);
MARKVM_EXTENSION_ELEMENT("http2-get-stream", CXmlHttp2GetStream);
MARKVM_EXTENSION_ELEMENT("http2-create-stream", CXmlHttp2CreateStream);
MARKVM_EXTENSION_ELEMENT("http2-destroy-stream", CXmlHttp2DestroyStream);

}  // namespace markvm
