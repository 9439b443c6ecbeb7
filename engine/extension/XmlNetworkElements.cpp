/*
 * Runs the elements that send on, close and look up the links of a network object, and the one
 * that empties an object variable. Rows put into the element table at static initialization tie
 * each element kind to a run function, which gets the context, the element and its attribute texts
 * in an SRun. Sending and closing go through ResolveNetworkObject, which sorts the held object
 * into client or server; "get-transport" accepts a server only, and "release-object" looks its
 * variable up by name. No state is kept here between runs.
 */
#include "extension/XmlNetworkElements.h"

#include "extension/XmlCarrierElements.h"
#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "ZOLMRegister.h"
#include "objects/NetworkDataType.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

// The network object the variable holds, as a client or as a server (at
// most one of them is set); the expression is resolved once.
struct SNetworkObject {
  CNetworkConnectorDataType* connector = nullptr;
  CNetworkAcceptorDataType* acceptor = nullptr;
};

// Both pointers stay null when the expression gives no object variable, when the variable is
// empty, or when the object is of neither kind or fails its cast, so callers need one test for all
// of these.
SNetworkObject ResolveNetworkObject(CXmlContext* context, const CYMString& expression) {
  SNetworkObject found;
  CDataTypeObject* holder = nullptr;
  if (CXmlElementExt::String2Object(context, expression, holder) != CYM_OK) return found;
  CDataTypeBase* held = holder->get_dataobject();
  if (!held) return found;
  if (held->IsClientNetwork()) {
    found.connector = dynamic_cast<CNetworkConnectorDataType*>(held);
  } else if (held->IsServerNetwork()) {
    found.acceptor = dynamic_cast<CNetworkAcceptorDataType*>(held);
  }
  return found;
}

// "transport-id": evaluated, then a decimal number; 0 when absent.
uint32_t EvaluateTransportId(CXmlContext* context, const CYMString& text) {
  return StrToU32(CXmlElementExt::StringEvaluate(context, text));
}

}  // namespace

// ------------------------------------------------------------------ the table

namespace {

using SRun = CXmlTableElement::SRun;

int RunSend(const SRun& run) {
  CXmlContext* context = run.context;
  const CYMString& name = run.element->GetObjectText();
  // A message block outranks the body, the body the "content" text.
  bool hasBlock = false;
  CYMMessageBlock* block = nullptr;
  CDataTypeMessageBlock* blockValue = nullptr;
  const CYMString& msgblock = run.Value("msgblock");
  // A "msgblock" that does not resolve is no error: the body or "content" is sent instead.
  // hasBlock keeps that case apart from a variable that resolved but holds a null block, which
  // fails below.
  if (!msgblock.empty() && CXmlElementExt::String2MessageBlock(context, msgblock, blockValue) == CYM_OK) {
    hasBlock = true;
    block = blockValue->getMessageBlock();
  }
  // Evaluated even when a block will be sent, so whatever these expressions do happens on each
  // run.
  const CYMString idText = run.Evaluate("transport-id");
  CYMString content = run.Evaluate("content");
  const CYMString body = run.element->GetContent(context);
  if (!body.empty()) content = body;
  const uint32_t id = StrToU32(idText);

  const SNetworkObject object = ResolveNetworkObject(context, name);
  if (!object.connector && !object.acceptor) {
    CYM_TRACE(0, "no pacceptor and connector obj=" << name);
    return CYM_ERROR_FAILURE;
  }
  // The object's send: the client's own, else the server base's. A block
  // without a chain sends nothing and fails.
  auto send = [&](CYMMessageBlock* data) {
    if (!data) return static_cast<int>(CYM_ERROR_FAILURE);
    return object.connector ? object.connector->SendData(id, data) : object.acceptor->SendData(id, data);
  };
  const bool client = object.connector != nullptr;
  if (hasBlock) {
    // The block's outcome is final: a failed send does not fall back to the content.
    if (send(block) == CYM_OK) return CYM_OK;
    CYM_TRACE(0, (client ? "pconnector send messageblock transportid=" : "send messageblock transportid=")
                     << id << " obj=" << name);
    return CYM_ERROR_FAILURE;
  }
  if (!content.empty()) {
    // The content's bytes, wrapped for the call only.
    CYMMessageBlock wrapped(content.size(), content.data(), CYMMessageBlock::DONT_DELETE, content.size());
    if (send(&wrapped) == CYM_OK) return CYM_OK;
    // The content may hold a peer's bytes: its start only, escaped.
    constexpr size_t kShown = 64;
    // With 100 bytes the trace shows the first 64, then "..." and "(100 bytes)"; exactly 64 bytes
    // are shown whole.
    const bool cut = content.size() > kShown;
    CYM_TRACE(0, (client ? "pconnector send strcontent=" : "pacceptor send messageblock strcontent=")
                     << zolm::utils::ZOLMPrintableText(cut ? content.substr(0, kShown) : content)
                     << (cut ? "..." : "") << " (" << static_cast<unsigned long>(content.size()) << " bytes) obj="
                     << name);
    return CYM_ERROR_FAILURE;
  }
  // Reached when no block resolved and both the body and "content" came out empty.
  CYM_TRACE(0, (client ? "pconnector send strcontent=null" : "pacceptor send messageblock strcontent is null")
                   << " obj=" << name);
  return CYM_ERROR_FAILURE;
}

int RunDisconnect(const SRun& run) {
  const uint32_t id = EvaluateTransportId(run.context, run.Value("transport-id"));
  const SNetworkObject object = ResolveNetworkObject(run.context, run.element->GetObjectText());
  if (object.connector) return object.connector->Disconnect(id);
  if (object.acceptor) return object.acceptor->Disconnect(id);
  return CYM_ERROR_FAILURE;
}

int RunReleaseObject(const SRun& run) {
  const CYMString& name = run.element->GetObjectText();
  if (name.empty() || !run.context) return CYM_ERROR_FAILURE;
  CDataTypeBase* variable = nullptr;
  const int rv = run.context->GetDataType(name, &variable);
  if (rv != CYM_OK) return rv;
  auto* holder = AsKind<CDataTypeObject>(variable, OBJ_OBJECT);
  if (!holder) return CYM_ERROR_FAILURE;
  // Only the content goes; the variable stays and can be given an object again.
  holder->ClearData();
  return CYM_OK;
}

// Finds the server, the target variable and the link before it stores anything, so a failure on
// the way leaves the target's content as it was.
int RunGetTransport(const SRun& run) {
  CXmlContext* context = run.context;
  CNetworkAcceptorDataType* acceptor = nullptr;
  if (CXmlElementExt::String2NetworkAcceptorDataType(context, run.element->GetObjectText(), acceptor) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  CDataTypeObject* target = nullptr;
  if (CXmlElementExt::String2Object(context, run.Value("transport-object"), target) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  CNetworkTransportObj* link = acceptor->FindTransport(EvaluateTransportId(context, run.Value("transport-id")));
  if (!link) return CYM_ERROR_FAILURE;
  target->set_data(link);
  return CYM_OK;
}

const SUsage kTransportId{"transport-id", "context.transportid"};

// Every text a run function asks for by name stands in its row's list of names, such as
// "transport-id" for RunDisconnect; the "object" text is read through GetObjectText instead. Keep
// the two in step.
const SElementRow kRows[] = {
    {ELEM_DELIVERY, "send", kFour,
     {{"object", "context.object"}, kTransportId, {"msgblock", "context.msgblock"}, {"content", "context.content"}},
     kNoEventNames, {}, {"msgblock", "transport-id", "content"}, kAsWritten, -1, RunSend},
    {ELEM_DISCONNECT, "disconnect", kFour, {{"object", "context.transportobject"}, kTransportId}, kNoEventNames, {},
     {"transport-id"}, kAsWritten, -1, RunDisconnect},
    {ELEM_RELEASE_OBJECT, "release-object", kFour, {{"object", "context.transportobject"}}, kNoEventNames, {}, {},
     kAsWritten, -1, RunReleaseObject},
    {ELEM_GET_TRANSPORT, "get-transport", kFour,
     {{"object", "context.object"}, {"transport-object", "context.objecttransport"}, kTransportId}, kNoEventNames,
     {}, {"transport-object", "transport-id"}, kAsWritten, -1, RunGetTransport},
};

// The variable exists for its initializer, which adds the rows during static initialization; the
// count follows from the array's size, here 4.
const bool s_rows = AddElementRows(kRows, sizeof kRows / sizeof kRows[0]);

}  // namespace

MARKVM_EXTENSION_ELEMENT("send", CXmlDelivery);
MARKVM_EXTENSION_ELEMENT("disconnect", CXmlDisconnect);
MARKVM_EXTENSION_ELEMENT("release-object", CXmlReleaseObject);

}  // namespace markvm
