/*
 * Answers remote calls and remote event calls from one table of member functions keyed by name;
 * both go through Dispatch and differ only in the kind traced. Local calls are always declined.
 * The method's result is passed back unchanged, so a method that returns CYM_ERROR_NAME_NOT_FOUND
 * looks to the caller like a missing name.
 */
#include "runtime/APIEventHandler.h"

namespace markvm {

long CAPIEventHandler::OnXMLLocalCall(CMarkVm*, uint64_t, const CYMString&, XMLParams&, XMLParams&) {
  return CYM_ERROR_NAME_NOT_FOUND;
}

long CAPIEventHandler::OnXMLRemoteCall(CMarkVm*, uint64_t sessionId, uint64_t objectId, const CYMString& name,
                                       XMLParams& params, CYMMessageBlock& data) {
  return Dispatch("OnXMLRemoteCall", sessionId, objectId, name, params, data);
}

long CAPIEventHandler::OnXMLRemoteEventCall(CMarkVm*, uint64_t sessionId, uint64_t objectId, const CYMString& name,
                                            XMLParams& params, CYMMessageBlock& data) {
  return Dispatch("OnXMLRemoteEventCall", sessionId, objectId, name, params, data);
}

long CAPIEventHandler::Dispatch(const char* kind, uint64_t sessionId, uint64_t objectId, const CYMString& name,
                                XMLParams& params, CYMMessageBlock& data) {
  auto it = m_methods.find(name);
  if (it == m_methods.end()) return CYM_ERROR_NAME_NOT_FOUND;
  // AddHandler accepts a null method, and calling through a null member pointer is undefined.
  if (!it->second) {
    CYM_TRACE(0, "CMoxLangEventHandler::" << kind << " sender is null");
    return CYM_ERROR_FAILURE;
  }
  const long rv = (this->*(it->second))(sessionId, objectId, name, params, data);
  if (rv != CYM_OK) CYM_TRACE(0, "CMoxLangEventHandler::" << kind << " error type=" << name);
  return rv;
}

}  // namespace markvm
