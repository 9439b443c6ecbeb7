/*
 * Runs the script elements that answer a login, end a session or send data on an SSH server or
 * NETCONF client object that a variable already holds. The start tag stores the attribute texts
 * unevaluated, in the order of Names(), and each run reads them back by enum index and evaluates
 * them against the context it is given. For logins and disconnects, an action struct supplies
 * names, usage and the step on the object, and the class template joins it to an object class.
 * Sending is written out as a class of its own because it chooses between several sources of data.
 */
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
  // A variable that holds an object of another class fails the cast and gives null, just as an
  // unset variable does, so callers need a single null test.
  IXmlObjectType* held = nullptr;
  if (!context || context->GetObjectHoldDataType(name, held) != CYM_OK || !held) return nullptr;
  return dynamic_cast<Obj*>(held);
}

// These values index the lists that Names() returns, so both must keep the same order: kChannelId
// is 3 and "channelid" is the fourth name.
enum { kObject, kMethod, kSubmethod, kChannelId, kResult };
enum { kDisconnectObject, kDisconnectTransportId };
enum { kSendObject, kSendContent, kSendTransportId, kSendMsgBlock };

}  // namespace

// Clearing first lets the same element be started again. Without it a second start would append
// its texts after the old ones, and the low indexes would still read the first start's values.
void CXmlObjectElementExecute::OnStartElement(const XMLParams& attributes) {
  m_texts.clear();
  for (const char* name : Names()) m_texts.push_back(attributes.GetParam(name));
}

// The static empty string gives the returned reference something to point at when the index is out
// of range, as when Execute runs before a start tag and m_texts is still empty.
const CYMString& CXmlObjectElementExecute::Text(size_t field) const {
  static const CYMString kEmpty;
  return field < m_texts.size() ? m_texts[field] : kEmpty;
}

// ------------------------------------------------------------------ auth responses

struct SAuthResponseAction {
  static const std::vector<const char*>& Names() {
    static const std::vector<const char*> names = {"object", "method", "submethod", "channelid", "result"};
    return names;
  }
  static CYMString Help(const char* tag) {
    return ElementUsage(tag, kFour,
                        {{"object", "context.object"},
                         {"method", "context.method"},
                         {"submethod", "context.submethod"},
                         {"channelid", "context.channelid"},
                         {"result", "context.result"}});
  }
  // The texts come through a callable because Text() is a protected member of the element, which
  // this struct cannot reach.
  template <class Obj, class TextOf>
  static long Run(Obj* object, IXmlContextExecute* context, const TextOf& text) {
    const CYMString channelId = context->StringEvaluate(text(kChannelId));
    const CYMString method = context->StringEvaluate(text(kMethod));
    const CYMString submethod = context->StringEvaluate(text(kSubmethod));
    const CYMString result = context->StringEvaluate(text(kResult));
    // The evaluated channel id is read as a network address, and AuthResponse receives it in that
    // form to tell which login is meant.
    const CYMInetAddr peer(channelId.c_str());
    // The comparison is on text, not on a number: "0" admits, while "00", "false" or an empty
    // result refuses.
    return object->AuthResponse(method, submethod, peer, result == "0");
  }
};

// ------------------------------------------------------------------ disconnects

struct SDisconnectAction {
  static const std::vector<const char*>& Names() {
    static const std::vector<const char*> names = {"object", "transport-id"};
    return names;
  }
  static CYMString Help(const char* tag) {
    return ElementUsage(tag, kFour, {{"object", "context.object"}, {"transport-id", "context.transportid"}});
  }
  // The Disconnect call is qualified with its class, so it runs that class's version without
  // virtual dispatch, even if Obj overrides it.
  template <class Obj, class TextOf>
  static long Run(Obj* object, IXmlContextExecute* context, const TextOf& text) {
    uint32_t id = 0;
    context->String2UInt32(context->StringEvaluate(text(kDisconnectTransportId)), id);
    // An unknown id is no failure of the element.
    object->CNetworkAcceptorDataType::Disconnect(id);
    return CYM_OK;
  }
};

// ------------------------------------------------------------------ both

template <class Obj, class Action, const char* Tag>
const std::vector<const char*>& CXmlObjectActionT<Obj, Action, Tag>::Names() const {
  return Action::Names();
}

template <class Obj, class Action, const char* Tag>
CYMString CXmlObjectActionT<Obj, Action, Tag>::GetHelp() {
  return Action::Help(Tag);
}

template <class Obj, class Action, const char* Tag>
long CXmlObjectActionT<Obj, Action, Tag>::Execute(IXmlContextExecute* context) {
  Obj* object = FindObject<Obj>(context, Text(kObject));
  if (!object) return CYM_ERROR_FAILURE;
  // The return type is spelled out because a lambda without it would return the string by value,
  // making a copy for each field read.
  return Action::Run(object, context, [this](size_t field) -> const CYMString& { return Text(field); });
}

// The member bodies are defined in this file, so users of the header link against these four
// instantiations. A new pairing of object class and action needs its own line here, after the
// action struct is complete.
template class CXmlObjectActionT<CNetconfClientObj, SAuthResponseAction, kNetconfAuthResponseTag>;
template class CXmlObjectActionT<CNetconfClientObj, SDisconnectAction, kNetconfDisconnectTag>;
template class CXmlObjectActionT<CSSHServerObj, SAuthResponseAction, kSSHAuthResponseTag>;
template class CXmlObjectActionT<CSSHServerObj, SDisconnectAction, kSSHDisconnectTag>;

// ------------------------------------------------------------------ ssh-send

const std::vector<const char*>& CXmlSSHSend::Names() const {
  // This order must match the kSend enum. The usage text lists the attributes in another order,
  // which has no effect on the indexes.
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
  // The body replaces the attribute text and is not joined to it: content "a" with body "b" sends
  // "b". The block is considered only when both are empty.
  if (!body.empty()) text = body;
  const uint32_t id = StrToU32(transportId);
  if (!text.empty()) return object->SendSSHData(id, text);
  // The value of "msgblock" is the expression of the block's variable.
  CYMMessageBlock* block = nullptr;
  // An empty text counts as nothing to send, so the element fails when there is no block either,
  // instead of sending zero bytes.
  if (msgBlock.empty() || context->GetMessageBlock(msgBlock, &block) != CYM_OK || !block) return CYM_ERROR_FAILURE;
  return object->SendSSHData(id, *block);
}

// The copy takes the stored texts with it, so a clone can run without a start tag of its own. When
// memory runs out the result is null.
IXmlElementExecute* CXmlSSHSend::Clone() { return new (std::nothrow) CXmlSSHSend(*this); }

MARKVM_EXTENSION_BUILTIN("netconf-auth-response", CXmlNetconfAuthResponse);
MARKVM_EXTENSION_BUILTIN("netconf-disconnect", CXmlNetconfDisconnect);
MARKVM_EXTENSION_BUILTIN("ssh-auth-response", CXmlSSHAuthResponse);
MARKVM_EXTENSION_BUILTIN("ssh-disconnect", CXmlSSHDisconnect);
MARKVM_EXTENSION_BUILTIN("ssh-send", CXmlSSHSend);

}  // namespace markvm
