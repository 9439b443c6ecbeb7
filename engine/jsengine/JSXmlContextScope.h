// The execution context as the JavaScript host objects read it.
#pragma once

#include "jsengine/JSScope.h"

namespace markvm {

class CXmlContext;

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
  IJSApplication* GetScopeApplication() override { return nullptr; }
  bool ScopeHasError() override;
  int ScopeAddError(int64_t code, const CYMString& message) override;
  int ScopeClearError() override;
  CYMString ScopeErrorMessages() override;
  int ScopeAddTempValue(CValueObject* value) override;

 private:
  CXmlContext* m_context = nullptr;
  CXmlContextScope* m_global = nullptr;
};

}  // namespace markvm
