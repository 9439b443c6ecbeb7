/*
 * Answers the JavaScript host objects' questions about the running execution context by forwarding
 * each one to the bound context, its session, page or application. Bind has to run first. With no
 * context bound, lookups report a missing name, pointer getters give null, and adding or clearing
 * errors fails. The global scope and the application wrapper are reused objects, bound again on
 * each request, so a pointer handed out earlier follows the latest binding.
 */
#include "jsengine/JSXmlContextScope.h"

#include "markvm/DataTypeBase.h"
#include "markvm/IXmlClassInstance.h"
#include "markvm/StateObject.h"
#include "markvm/XmlBodyElements.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlRoot.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "xmlparser/XmlPage.h"

namespace markvm {

CValueObject* CXmlContextScope::GetScopeObject() { return m_context; }

CValueObject* CXmlContextScope::GetScopeEvent() { return m_context ? m_context->get_Event() : nullptr; }

CValueObject* CXmlContextScope::GetScopeClass() {
  CValueObject* top = nullptr;
  if (m_context) m_context->PopClass(&top);
  return top;
}

IJSScope* CXmlContextScope::GetGlobalScope() {
  if (!m_context || !m_global) return nullptr;
  // The global scope is bound as its own global, so asking it for its global scope in turn works
  // the same way and doesn't run into a null m_global.
  m_global->Bind(m_context->GetGlobalContext(), m_global);
  return m_global->Context() ? m_global : nullptr;
}

int CXmlContextScope::LookupValue(const CYMString& name, CValueObject** out) {
  *out = nullptr;
  if (!m_context) return CYM_ERROR_NAME_NOT_FOUND;
  // A CDataTypeBase** doesn't convert to CValueObject**, so the result goes through a local of the
  // exact type and is upcast on assignment.
  CDataTypeBase* value = nullptr;
  const int rv = m_context->GetDataType(name, &value);
  *out = value;
  return rv;
}

int CXmlContextScope::LookupLocalValue(const CYMString& name, CValueObject** out) {
  *out = nullptr;
  if (!m_context) return CYM_ERROR_NAME_NOT_FOUND;
  CDataTypeBase* value = nullptr;
  const int rv = m_context->GetLocalDataType(name, &value);
  *out = value;
  return rv;
}

int CXmlContextScope::LookupClassMember(CValueObject* classObject, const CYMString& name, CValueObject** out) {
  *out = nullptr;
  // Works on the object passed in and never on m_context. The cast also yields null for a null
  // classObject, so both that and an object that is no class instance give CYM_ERROR_FAILURE, not
  // a missing name.
  IXmlClassInstance* instance = dynamic_cast<IXmlClassInstance*>(classObject);
  if (!instance) return CYM_ERROR_FAILURE;
  CDataTypeBase* member = nullptr;
  const int rv = instance->GetInternelDataType(name, &member);
  *out = member;
  return rv;
}

// The "define" of that name in the root of the running bundle's page.
int CXmlContextScope::LookupDefine(const CYMString& name, CYMString& out) {
  CXmlSession* session = m_context ? m_context->get_Session() : nullptr;
  CXmlPage* page = nullptr;
  // Every missing link on the way to the page root counts as an unknown name, and out then keeps
  // the caller's old text.
  if (!session || session->GetPage(&page) != CYM_OK || !page || !page->Root()) return CYM_ERROR_NAME_NOT_FOUND;
  CXmlDefine* define = nullptr;
  if (page->Root()->GetDefine(name, &define) != CYM_OK || !define) return CYM_ERROR_NAME_NOT_FOUND;
  out = define->get_value();
  return CYM_OK;
}

uint64_t CXmlContextScope::GetScopeSessionId() {
  CXmlSession* session = m_context ? m_context->get_Session() : nullptr;
  return session ? session->GetSessionId() : 0;
}

CValueObject* CXmlContextScope::GetScopeLastReturn() {
  return m_context ? m_context->GetLastReturnValue() : nullptr;
}

bool CXmlContextScope::ScopeHasError() {
  // Stays false with no context bound, so "no error" can also mean "no context".
  bool has = false;
  if (m_context) m_context->HasError(has);
  return has;
}

int CXmlContextScope::ScopeAddError(int64_t code, const CYMString& message) {
  return m_context ? m_context->AddError(code, message) : CYM_ERROR_FAILURE;
}

int CXmlContextScope::ScopeClearError() { return m_context ? m_context->ClearError() : CYM_ERROR_FAILURE; }

CYMString CXmlContextScope::ScopeErrorMessages() {
  CYMString out;
  if (m_context) m_context->GetErrorMessages(out);
  return out;
}

int CXmlContextScope::ScopeAddTempValue(CValueObject* value) {
  // The type check must precede the static_cast, which verifies nothing itself. A refused value is
  // left untouched for the caller.
  if (!m_context || !value || !value->IsDataType()) return CYM_ERROR_NOT_SUPPORTED;
  m_context->AddTempValue(static_cast<CDataTypeBase*>(value));
  return CYM_OK;
}

IJSApplication* CXmlContextScope::GetScopeApplication() {
  CXmlSession* session = m_context ? m_context->get_Session() : nullptr;
  m_application.Bind(session ? session->get_AppObj() : nullptr);
  return m_application.Application() ? &m_application : nullptr;
}

CValueObject* CJSSessionApplication::JSGetParam(const CYMString& name) {
  CDataTypeBase* value = nullptr;
  if (!m_application || m_application->GetParam(name.c_str(), &value) != CYM_OK) return nullptr;
  return value;
}

void CJSSessionApplication::JSSetParam(const CYMString& name, CValueObject* value) {
  if (!value) return;
  if (!m_application || !value->IsDataType()) {
    // A value that can't be stored is disposed of here, so callers must not use it after the call.
    value->DestroyGC();
    return;
  }
  // The application's params hand back the entry this one replaces.
  m_application->SetParam(name.c_str(), static_cast<CDataTypeBase*>(value));
}

CValueObject* CJSSessionApplication::JSGetOutputParams() {
  // Stays null when no application is bound.
  CDataTypeParams* params = nullptr;
  if (m_application) m_application->GetOutputParams(&params);
  return params;
}

}  // namespace markvm
