/*
 * Each HTTP/2 element is a table row that pairs attribute names with a function to run on an SRun.
 * Connecting and listening put an HTTP/2 object into the script's variable, so they have to
 * succeed before the request, response and stream functions can find one there. Those functions
 * look up the object, evaluate the texts and pass ids, headers and body on to it. They keep
 * nothing between runs, and a missing object ends the run with CYM_ERROR_FAILURE. A static
 * initializer hands over the rows.
 */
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

// Gives null for a null context as well as for one without an engine, so callers need a single
// test.
CMarkVm* EngineOf(CXmlContext* context) { return context ? context->get_Engine() : nullptr; }

// An empty text becomes 0, so a caller that must tell a missing id from id 0 has to test the text
// first, as RunGetStream does.
uint32_t Number(const CYMString& text) { return StrToU32(text); }

// A block over the text's bytes, valid while the text is.
CYMMessageBlock Wrap(const CYMString& text) {
  // DONT_DELETE leaves the bytes with the string. Pass a named string, not a temporary, or the
  // block would point at freed memory once the statement ends.
  return CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
}

// Each string entry of the parameter set `expression` names, in the set's
// order; entries of other kinds are skipped.
template <class Visit>
void ForEachStringEntry(CXmlContext* context, const CYMString& expression, Visit visit) {
  // Without a set nothing is visited, and the message goes out with no headers from it.
  CDataTypeParams* params = CXmlElementExt::GetParams(context, expression);
  if (!params) return;
  // GetNext is read after `visit` returns, so `visit` must not remove the entry it is given.
  for (CParamEntry* entry = params->begin(); entry != params->end(); entry = entry->GetNext()) {
    CDataTypeBase* value = entry->GetValue();
    // The static_cast below is unchecked, so the kind must be tested first. With a = "x", b = 5
    // and c = "y", `visit` gets a and c; 5 is not turned into text.
    if (!value || value->GetObjType() != OBJ_STRING) continue;
    visit(entry->GetName(), static_cast<CDataTypeString*>(value)->get_datastring());
  }
}

using SRun = CXmlTableElement::SRun;

// The HTTP/2 object the run's object variable holds: through the held value
// (GetObjectHoldDataType) or through the variable (String2Object); null
// when there is none or no engine.
CHttp2ServerObj* HeldObject(const SRun& run) {
  CDataTypeBase* held = nullptr;
  // The order of the tests matters: the lookup runs only with an engine, and it fills `held`,
  // which the last two tests read.
  if (!EngineOf(run.context) ||
      CXmlElementExt::GetObjectHoldDataType(run.context, run.element->GetObjectText(), held) != CYM_OK || !held ||
      held->GetObjType() != OBJ_HTTP2_SERVER)
    return nullptr;
  return dynamic_cast<CHttp2ServerObj*>(held);
}

CHttp2ServerObj* VariableObject(const SRun& run) {
  CDataTypeObject* variable = nullptr;
  if (!EngineOf(run.context) ||
      CXmlElementExt::String2Object(run.context, run.element->GetObjectText(), variable) != CYM_OK || !variable)
    return nullptr;
  // The variable can exist and still be empty, which counts as having no object.
  CDataTypeBase* held = variable->get_dataobject();
  if (!held || held->GetObjType() != OBJ_HTTP2_SERVER) return nullptr;
  return dynamic_cast<CHttp2ServerObj*>(held);
}

int ConnectHttp2(const SRun& run) {
  const CYMString& url = run.Value("url");
  // The lambda only starts the connection; what Launch returns is the element's result.
  return run.Launch<CHttp2ServerObj>([&](CHttp2ServerObj* object) { return object->StartConnect(url); });
}

// The held object, "content" and "transport-id" of a request or a response,
// evaluated in that order; false without an object.
struct SMessage {
  CHttp2ServerObj* object = nullptr;
  CYMString content;
  uint32_t transportId = 0;
};
bool ReadMessage(const SRun& run, SMessage& message) {
  // Looked up first, so without an object neither expression is evaluated and none of their script
  // effects happen.
  message.object = HeldObject(run);
  if (!message.object) return false;
  message.content = run.Evaluate("content");
  message.transportId = Number(run.Evaluate("transport-id"));
  return true;
}

int RunRequest(const SRun& run) {
  SMessage message;
  if (!ReadMessage(run, message)) return CYM_ERROR_FAILURE;
  const CYMString method = run.Evaluate("method");
  const CYMString body = run.element->GetContent(run.context);
  // The child's text wins over the attribute, whose expression has already run by then. Content
  // "a" with child "b" sends "b"; with an empty child it sends "a".
  if (!body.empty()) message.content = body;
  auxkit::Http2Headers headers;
  // The raw expression is passed on, since GetParams needs to find a parameter set and Evaluate
  // would give a text.
  ForEachStringEntry(run.context, run.Value("header"),
                     [&](const CYMString& name, const CYMString& value) { headers.AddHeader(name, value); });
  osal_printf("strcontent=%s\n", message.content.c_str());
  // Wrapped only after the last change to message.content, because assigning to the string later
  // could move the bytes the block points at.
  CYMMessageBlock block = Wrap(message.content);
  return message.object->Http2Request(message.transportId, method, block, headers) == CYM_OK ? CYM_OK
                                                                                            : CYM_ERROR_FAILURE;
}

int RunResponse(const SRun& run) {
  SMessage message;
  if (!ReadMessage(run, message)) return CYM_ERROR_FAILURE;
  const uint32_t status = Number(run.Evaluate("status"));
  const uint32_t streamId = Number(run.Evaluate("stream-id"));
  const CYMString body = run.element->GetContent(run.context);
  osal_printf("strjson=%s\n", body.c_str());
  if (!body.empty()) message.content = body;
  // Http2Response takes no headers, so they have to be on the object, under the same transport and
  // stream ids, before it is called.
  ForEachStringEntry(run.context, run.Value("header"), [&](const CYMString& name, const CYMString& value) {
    message.object->AddResponseHead(message.transportId, streamId, name, value);
  });
  CYMMessageBlock block = Wrap(message.content);
  return message.object->Http2Response(message.transportId, streamId, status, block) == CYM_OK ? CYM_OK
                                                                                                : CYM_ERROR_FAILURE;
}

int RunGetStream(const SRun& run) {
  CXmlContext* context = run.context;
  // May be null here, but VariableObject then returns null too, so the engine is known to exist by
  // the time it is used below.
  CMarkVm* engine = EngineOf(context);
  CHttp2ServerObj* object = VariableObject(run);
  if (!object) return CYM_ERROR_FAILURE;
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(context, run.Value("stream-object"), holder) != CYM_OK || !holder) {
    return CYM_ERROR_FAILURE;
  }
  const CYMString transport = run.Evaluate("transport-id");
  const CYMString stream = run.Evaluate("stream-id");
  // Tested as text because Number would turn an empty id into 0. An empty text fails here, while
  // "0" goes on to the lookup.
  if (transport.empty() || stream.empty()) return CYM_ERROR_FAILURE;
  CHttp2Stream* found = nullptr;
  if (object->GetHttp2Stream(engine, Number(transport), Number(stream), &found) != CYM_OK || !found)
    return CYM_ERROR_FAILURE;
  // Reached only with a stream in hand, so each failure above leaves the variable's value
  // untouched.
  holder->set_data(found);
  return CYM_OK;
}

int RunCreateStream(const SRun& run) {
  CMarkVm* engine = EngineOf(run.context);
  CHttp2ServerObj* object = VariableObject(run);
  if (!object) return CYM_ERROR_FAILURE;
  const uint32_t transportId = Number(run.Evaluate("transport-id"));
  const CYMString body = run.element->GetContent(run.context);
  // `body` is a named local so that its bytes outlive the call that reads the block.
  CYMMessageBlock block = Wrap(body);
  auxkit::Http2Headers none;
  return object->CreateHttp2Stream(engine, transportId, CYMString(), block, none) == CYM_OK ? CYM_OK
                                                                                            : CYM_ERROR_FAILURE;
}

int RunDestroyStream(const SRun& run) {
  CHttp2ServerObj* object = VariableObject(run);
  if (!object) return CYM_ERROR_FAILURE;
  // Unlike in RunGetStream, an empty id is not refused here; it goes on as 0.
  const uint32_t transportId = Number(run.Evaluate("transport-id"));
  const uint32_t streamId = Number(run.Evaluate("stream-id"));
  object->DestroyStream(transportId, streamId);
  return CYM_OK;
}

// Shared by several rows and defined above them, since constants in one file are initialized from
// top to bottom.
const SUsage kTransport{"transport-id", "context.transport"};
const SUsage kStreamId{"stream-id", "context.streamid"};
const SUsage kHeader{"header", "context.params"};

// The server and the client evaluate the event names among their other
// texts, in the order the rows list them.
const SElementRow kRows[] = {
    {ELEM_HTTP2_SERVER, "http2-server", kFour, {{"listen", "10.1.1.1:8999"}}, kInputEvents,
     {{"certfile", "context.certfile.toString()"}, {"keyfile", "context.keyfile.toString()"}},
     {"listen", "connected-event", "data-event", "disconnected-event", "certfile", "keyfile"}, kNoEvents, -1,
     ListenAtFirstText<CHttp2ServerObj, 4, 5>},
    {ELEM_HTTP2_CLIENT, "http2-client", kFour, {{"object", "context.objectparam"}, {"url", "https://127.0.0.1:8443/"}},
     kInputEvents, {}, {"connected-event", "url", "data-event", "disconnected-event"}, kNoEvents, -1, ConnectHttp2,
     nullptr, nullptr, nullptr, "http2-connector"},
    {ELEM_HTTP2_REQUEST, "http2-request", kFour,
     {{"object", "context.htt2client"}, {"method", "get|post|delete|put"}, {"content", "context.content"},
      {"transport-id", "context.transportid"}, kHeader},
     kNoEventNames, {}, {"method", "content", "header", "transport-id"}, kAsWritten, -1, RunRequest},
    {ELEM_HTTP2_RESPONSE, "http2-response", kFour,
     {kObjectParam, {"status", "200"}, {"content", "context.content"}, {"transport-id", "context.transportid"},
      kStreamId, kHeader},
     kNoEventNames, {}, {"status", "content", "transport-id", "stream-id", "header"}, kAsWritten, -1, RunResponse},
    {ELEM_HTTP2_GET_STREAM, "http2-get-stream", kFour,
     {{"object", "context.objectstream"}, {"stream-object", "context.streamobject"}, kTransport, kStreamId},
     kNoEventNames, {}, {"stream-object", "transport-id", "stream-id"}, kAsWritten, -1, RunGetStream},
    {ELEM_HTTP2_CREATE_STREAM, "http2-create-stream", kFour,
     {{"object", "context.htt2object"}, {"stream-object", "context.objectstream"}, kTransport}, kNoEventNames, {},
     {"stream-object", "transport-id"}, kAsWritten, -1, RunCreateStream},
    {ELEM_HTTP2_DESTROY_STREAM, "http2-destroy-stream", kFour,
     {{"object", "context.objectstream"}, kTransport, kStreamId}, kNoEventNames, {}, {"transport-id", "stream-id"},
     kAsWritten, -1, RunDestroyStream},
};

// Has to stay below kRows, which must be built first. The count comes from the array, 7 at
// present, so a new row is picked up by itself. Positions in a row's name list count from 0: the
// server row's 4 and 5 are "certfile" and "keyfile", and reordering the names means changing those
// numbers.
const bool s_rows = AddElementRows(kRows, sizeof kRows / sizeof kRows[0]);

}  // namespace

// The classes differ only in their ELEM_ constant. A new element needs a row above, an alias in
// the header and a line here.
MARKVM_EXTENSION_ELEMENT("http2-server", CXmlHttp2Server);
MARKVM_EXTENSION_ELEMENT("http2-client", CXmlHttp2Client);
MARKVM_EXTENSION_ELEMENT("http2-request", CXmlHttp2Request);
MARKVM_EXTENSION_ELEMENT("http2-response", CXmlHttp2Response);
MARKVM_EXTENSION_ELEMENT("http2-get-stream", CXmlHttp2GetStream);
MARKVM_EXTENSION_ELEMENT("http2-create-stream", CXmlHttp2CreateStream);
MARKVM_EXTENSION_ELEMENT("http2-destroy-stream", CXmlHttp2DestroyStream);

}  // namespace markvm
