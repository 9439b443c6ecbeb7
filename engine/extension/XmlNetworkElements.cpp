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

// ------------------------------------------------------------------ send

void CXmlDelivery::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_msgblock = attributes.GetParam("msgblock");
  m_transportId = attributes.GetParam("transport-id");
  m_content = attributes.GetParam("content");
}

CYMString CXmlDelivery::GetHelp() const {
  return ElementUsage("send", kFour,
                      {{"object", "context.object"},
                       {"transport-id", "context.transportid"},
                       {"msgblock", "context.msgblock"},
                       {"content", "context.content"}});
}

bool CXmlDelivery::operator==(const CXmlDelivery& other) const {
  return m_object == other.m_object && m_msgblock == other.m_msgblock && m_transportId == other.m_transportId &&
         m_content == other.m_content;
}

int CXmlDelivery::Execute(CXmlContext* context) {
  // A message block outranks the body, the body the "content" text.
  bool hasBlock = false;
  CYMMessageBlock* block = nullptr;
  CDataTypeMessageBlock* blockValue = nullptr;
  if (!m_msgblock.empty() && String2MessageBlock(context, m_msgblock, blockValue) == CYM_OK) {
    hasBlock = true;
    block = blockValue->getMessageBlock();
  }
  const CYMString idText = StringEvaluate(context, m_transportId);
  CYMString content = StringEvaluate(context, m_content);
  const CYMString body = GetContent(context);
  if (!body.empty()) content = body;
  const uint32_t id = StrToU32(idText);

  const SNetworkObject object = ResolveNetworkObject(context, m_object);
  if (!object.connector && !object.acceptor) {
    CYM_TRACE(0, "no pacceptor and connector obj=" << m_object);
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
    if (send(block) == CYM_OK) return CYM_OK;
    CYM_TRACE(0, (client ? "pconnector send messageblock transportid=" : "send messageblock transportid=")
                     << id << " obj=" << m_object);
    return CYM_ERROR_FAILURE;
  }
  if (!content.empty()) {
    // The content's bytes, wrapped for the call only.
    CYMMessageBlock wrapped(content.size(), content.data(), CYMMessageBlock::DONT_DELETE, content.size());
    if (send(&wrapped) == CYM_OK) return CYM_OK;
    // The content may hold a peer's bytes: its start only, escaped.
    constexpr size_t kShown = 64;
    const bool cut = content.size() > kShown;
    CYM_TRACE(0, (client ? "pconnector send strcontent=" : "pacceptor send messageblock strcontent=")
                     << zolm::utils::ZOLMPrintableText(cut ? content.substr(0, kShown) : content)
                     << (cut ? "..." : "") << " (" << static_cast<unsigned long>(content.size()) << " bytes) obj="
                     << m_object);
    return CYM_ERROR_FAILURE;
  }
  CYM_TRACE(0, (client ? "pconnector send strcontent=null" : "pacceptor send messageblock strcontent is null")
                   << " obj=" << m_object);
  return CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------------ disconnect

void CXmlDisconnect::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_transportId = attributes.GetParam("transport-id");
}

CYMString CXmlDisconnect::GetHelp() const {
  return ElementUsage("disconnect", kFour,
                      {{"object", "context.transportobject"}, {"transport-id", "context.transportid"}});
}

bool CXmlDisconnect::operator==(const CXmlDisconnect& other) const {
  return m_object == other.m_object && m_transportId == other.m_transportId;
}

int CXmlDisconnect::Execute(CXmlContext* context) {
  const uint32_t id = EvaluateTransportId(context, m_transportId);
  const SNetworkObject object = ResolveNetworkObject(context, m_object);
  if (object.connector) return object.connector->Disconnect(id);
  if (object.acceptor) return object.acceptor->Disconnect(id);
  return CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------------ release-object

void CXmlReleaseObject::OnStartElement(const XMLParams& attributes) { m_object = attributes.GetParam("object"); }

CYMString CXmlReleaseObject::GetHelp() const {
  return ElementUsage("release-object", kFour, {{"object", "context.transportobject"}});
}

bool CXmlReleaseObject::operator==(const CXmlReleaseObject& other) const { return m_object == other.m_object; }

int CXmlReleaseObject::Execute(CXmlContext* context) {
  if (m_object.empty() || !context) return CYM_ERROR_FAILURE;
  CDataTypeBase* variable = nullptr;
  const int rv = context->GetDataType(m_object, &variable);
  if (rv != CYM_OK) return rv;
  auto* holder = AsKind<CDataTypeObject>(variable, OBJ_OBJECT);
  if (!holder) return CYM_ERROR_FAILURE;
  holder->ClearData();
  return CYM_OK;
}

// ------------------------------------------------------------------ get-transport

void CXmlGetTransport::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_transportObject = attributes.GetParam("transport-object");
  m_transportId = attributes.GetParam("transport-id");
}

CYMString CXmlGetTransport::GetHelp() const {
  return ElementUsage("get-transport", kFour,
                      {{"object", "context.object"},
                       {"transport-object", "context.objecttransport"},
                       {"transport-id", "context.transportid"}});
}

bool CXmlGetTransport::operator==(const CXmlGetTransport& other) const {
  return m_object == other.m_object && m_transportObject == other.m_transportObject &&
         m_transportId == other.m_transportId;
}

int CXmlGetTransport::Execute(CXmlContext* context) {
  CNetworkAcceptorDataType* acceptor = nullptr;
  if (String2NetworkAcceptorDataType(context, m_object, acceptor) != CYM_OK) return CYM_ERROR_FAILURE;
  CDataTypeObject* target = nullptr;
  if (String2Object(context, m_transportObject, target) != CYM_OK) return CYM_ERROR_FAILURE;
  CNetworkTransportObj* link = acceptor->FindTransport(EvaluateTransportId(context, m_transportId));
  if (!link) return CYM_ERROR_FAILURE;
  target->set_data(link);
  return CYM_OK;
}

MARKVM_EXTENSION_ELEMENT("send", CXmlDelivery);
MARKVM_EXTENSION_ELEMENT("disconnect", CXmlDisconnect);
MARKVM_EXTENSION_ELEMENT("release-object", CXmlReleaseObject);

}  // namespace markvm
