#include "extension/XmlAuthResponseElements.h"

#include "extension/XmlCarrierElements.h"
#include "extension/XmlElementExtManager.h"
#include "objects/NetconfClientObj.h"
#include "objects/SSHServerObj.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

// The object of class Obj that the variable `name` holds; null otherwise.
template <class Obj>
Obj* FindObject(IXmlContextExecute* context, const CYMString& name) {
  IXmlObjectType* held = nullptr;
  if (!context || context->GetObjectHoldDataType(name, held) != CYM_OK || !held) return nullptr;
  return dynamic_cast<Obj*>(held);
}

enum { kObject, kMethod, kSubmethod, kChannelId, kResult };
enum { kDisconnectObject, kDisconnectTransportId };
enum { kSendObject, kSendContent, kSendTransportId, kSendMsgBlock };

}  // namespace

void CXmlObjectElementExecute::OnStartElement(const XMLParams& attributes) {
  m_texts.clear();
  for (const char* name : Names()) m_texts.push_back(attributes.GetParam(name));
}

const CYMString& CXmlObjectElementExecute::Text(size_t field) const {
  static const CYMString kEmpty;
  return field < m_texts.size() ? m_texts[field] : kEmpty;
}

// ------------------------------------------------------------------ auth responses

template <class Obj>
const std::vector<const char*>& CXmlAuthResponseT<Obj>::Names() const {
  static const std::vector<const char*> names = {"object", "method", "submethod", "channelid", "result"};
  return names;
}

template <class Obj>
CYMString CXmlAuthResponseT<Obj>::GetHelp() {
  return ElementUsage(m_tag, kFour,
                      {{"object", "context.object"},
                       {"method", "context.method"},
                       {"submethod", "context.submethod"},
                       {"channelid", "context.channelid"},
                       {"result", "context.result"}});
}

template <class Obj>
long CXmlAuthResponseT<Obj>::Execute(IXmlContextExecute* context) {
  Obj* object = FindObject<Obj>(context, Text(kObject));
  if (!object) return CYM_ERROR_FAILURE;
  const CYMString channelId = context->StringEvaluate(Text(kChannelId));
  const CYMString method = context->StringEvaluate(Text(kMethod));
  const CYMString submethod = context->StringEvaluate(Text(kSubmethod));
  const CYMString result = context->StringEvaluate(Text(kResult));
  const CYMInetAddr peer(channelId.c_str());
  return object->AuthResponse(method, submethod, peer, result == "0");
}

// ------------------------------------------------------------------ disconnects

template <class Obj>
const std::vector<const char*>& CXmlSessionDisconnectT<Obj>::Names() const {
  static const std::vector<const char*> names = {"object", "transport-id"};
  return names;
}

template <class Obj>
CYMString CXmlSessionDisconnectT<Obj>::GetHelp() {
  return ElementUsage(m_tag, kFour, {{"object", "context.object"}, {"transport-id", "context.transportid"}});
}

template <class Obj>
long CXmlSessionDisconnectT<Obj>::Execute(IXmlContextExecute* context) {
  Obj* object = FindObject<Obj>(context, Text(kDisconnectObject));
  if (!object) return CYM_ERROR_FAILURE;
  uint32_t id = 0;
  context->String2UInt32(context->StringEvaluate(Text(kDisconnectTransportId)), id);
  // An unknown id is no failure of the element.
  object->CNetworkAcceptorDataType::Disconnect(id);
  return CYM_OK;
}

template class CXmlAuthResponseT<CNetconfClientObj>;
template class CXmlAuthResponseT<CSSHServerObj>;
template class CXmlSessionDisconnectT<CNetconfClientObj>;
template class CXmlSessionDisconnectT<CSSHServerObj>;

IXmlElementExecute* CXmlNetconfAuthResponse::Clone() { return new (std::nothrow) CXmlNetconfAuthResponse(*this); }
IXmlElementExecute* CXmlNetconfDisconnect::Clone() { return new (std::nothrow) CXmlNetconfDisconnect(*this); }
IXmlElementExecute* CXmlSSHAuthResponse::Clone() { return new (std::nothrow) CXmlSSHAuthResponse(*this); }
IXmlElementExecute* CXmlSSHDisconnect::Clone() { return new (std::nothrow) CXmlSSHDisconnect(*this); }

// ------------------------------------------------------------------ ssh-send

const std::vector<const char*>& CXmlSSHSend::Names() const {
  static const std::vector<const char*> names = {"object", "content", "transport-id", "msgblock"};
  return names;
}

CYMString CXmlSSHSend::GetHelp() {
  return ElementUsage("ssh-send", kFour,
                      {{"object", "context.object"},
                       {"transport-id", "context.transportid"},
                       {"content", "context.content"},
                       {"msgblock", "context.msgblock"}});
}

long CXmlSSHSend::Execute(IXmlContextExecute* context) {
  CSSHServerObj* object = FindObject<CSSHServerObj>(context, Text(kSendObject));
  if (!object) return CYM_ERROR_FAILURE;
  CYMString text = context->StringEvaluate(Text(kSendContent));
  const CYMString transportId = context->StringEvaluate(Text(kSendTransportId));
  const CYMString msgBlock = context->StringEvaluate(Text(kSendMsgBlock));
  const CYMString body = context->GetContent();
  if (!body.empty()) text = body;
  const uint32_t id = StrToU32(transportId);
  if (!text.empty()) return object->SendSSHData(id, text);
  // The value of "msgblock" is the expression of the block's variable.
  CYMMessageBlock* block = nullptr;
  if (msgBlock.empty() || context->GetMessageBlock(msgBlock, &block) != CYM_OK || !block) return CYM_ERROR_FAILURE;
  return object->SendSSHData(id, *block);
}

IXmlElementExecute* CXmlSSHSend::Clone() { return new (std::nothrow) CXmlSSHSend(*this); }

MARKVM_EXTENSION_BUILTIN("netconf-auth-response", CXmlNetconfAuthResponse);
MARKVM_EXTENSION_BUILTIN("netconf-disconnect", CXmlNetconfDisconnect);
MARKVM_EXTENSION_BUILTIN("ssh-auth-response", CXmlSSHAuthResponse);
MARKVM_EXTENSION_BUILTIN("ssh-disconnect", CXmlSSHDisconnect);
MARKVM_EXTENSION_BUILTIN("ssh-send", CXmlSSHSend);

}  // namespace markvm
