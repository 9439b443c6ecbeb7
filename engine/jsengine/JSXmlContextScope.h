// The execution context as the JavaScript host objects read it.
#pragma once

#include "jsengine/JSScope.h"

namespace markvm {

class CApplication;
class CXmlContext;

// The application object of a session as "application" sees it.
class CJSSessionApplication : public IJSApplication {
 public:
  void Bind(CApplication* application) { m_application = application; }
  CApplication* Application() const { return m_application; }
  CValueObject* JSGetParam(const CYMString& name) override;
  // A value stored under a used name hands the older one back.
  void JSSetParam(const CYMString& name, CValueObject* value) override;
  CValueObject* JSGetOutputParams() override;

 private:
  CApplication* m_application = nullptr;
};

// Stands for whichever execution context the runtime made current; the
// runtime keeps one for the context and one for the engine's global
// context.
class CXmlContextScope : public IJSScope {
 public:
  void Bind(CXmlContext* context, CXmlContextScope* global) {
    m_context = context;
    m_global = global;
  }
  CXmlContext* Context() const { return m_context; }

  CValueObject* GetScopeObject() override;
  CValueObject* GetScopeEvent() override;
  CValueObject* GetScopeClass() override;
  IJSScope* GetGlobalScope() override;
  int LookupValue(const CYMString& name, CValueObject** out) override;
  int LookupLocalValue(const CYMString& name, CValueObject** out) override;
  int LookupClassMember(CValueObject* classObject, const CYMString& name, CValueObject** out) override;
  int LookupDefine(const CYMString& name, CYMString& out) override;
  uint64_t GetScopeSessionId() override;
  CValueObject* GetScopeLastReturn() override;
  IJSApplication* GetScopeApplication() override;
  bool ScopeHasError() override;
  int ScopeAddError(int64_t code, const CYMString& message) override;
  int ScopeClearError() override;
  CYMString ScopeErrorMessages() override;
  int ScopeAddTempValue(CValueObject* value) override;

 private:
  CXmlContext* m_context = nullptr;
  CXmlContextScope* m_global = nullptr;
  CJSSessionApplication m_application;
};

}  // namespace markvm
