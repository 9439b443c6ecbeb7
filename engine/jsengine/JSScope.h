// The execution context as the JavaScript host objects see it.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"

namespace markvm {

class CValueObject;

// The application object of a session as "application" sees it.
class IJSApplication {
 public:
  // The parameter of that name, null when absent.
  virtual CValueObject* JSGetParam(const CYMString& name) = 0;
  // Stores the value (owned from then on) under the name.
  virtual void JSSetParam(const CYMString& name, CValueObject* value) = 0;
  // The output parameters value, null when none.
  virtual CValueObject* JSGetOutputParams() = 0;

 protected:
  virtual ~IJSApplication() = default;
};

// The host objects "context", "global", "thisclass" and "event" read the
// context that is current for an evaluation through this interface; the
// execution context provides it (CXmlContextScope), tests provide their own.
class IJSScope {
 public:
  // The engine object that stands for the scope (the private data of the
  // "context" object).
  virtual CValueObject* GetScopeObject() = 0;
  // The scope's event, its own or an ancestor's; null when none.
  virtual CValueObject* GetScopeEvent() = 0;
  // The class object on top of the scope's class stack, null when none.
  virtual CValueObject* GetScopeClass() = 0;
  // The engine's global scope; null when none.
  virtual IJSScope* GetGlobalScope() = 0;
  // A script variable by name through every scope and prefix: CYM_OK and the
  // value (which may be null), CYM_ERROR_FAILURE for an empty name, else CYM_ERROR_NAME_NOT_FOUND.
  virtual int LookupValue(const CYMString& name, CValueObject** out) = 0;
  // This scope's own variables and references only: CYM_OK, else CYM_ERROR_NAME_NOT_FOUND.
  virtual int LookupLocalValue(const CYMString& name, CValueObject** out) = 0;
  // A member of a class object, any access level: CYM_OK, else CYM_ERROR_FAILURE.
  virtual int LookupClassMember(CValueObject* classObject, const CYMString& name, CValueObject** out) = 0;
  // The value of a definition of the scope's page: CYM_OK, else CYM_ERROR_NAME_NOT_FOUND.
  virtual int LookupDefine(const CYMString& name, CYMString& out) = 0;
  virtual uint64_t GetScopeSessionId() = 0;
  // The scope's last return value; null when none.
  virtual CValueObject* GetScopeLastReturn() = 0;
  // The application object of the scope's session; null when none.
  virtual IJSApplication* GetScopeApplication() = 0;

  // Errors of the scope.
  virtual bool ScopeHasError() = 0;
  virtual int ScopeAddError(int64_t code, const CYMString& message) = 0;
  virtual int ScopeClearError() = 0;
  // Each message followed by ";".
  virtual CYMString ScopeErrorMessages() = 0;

  // Keeps a value until the scope ends, which then destroys it: CYM_OK, or
  // CYM_ERROR_NOT_SUPPORTED when the scope keeps none (the value stays the
  // caller's).
  virtual int ScopeAddTempValue(CValueObject* value) {
    (void)value;
    return CYM_ERROR_NOT_SUPPORTED;
  }

 protected:
  virtual ~IJSScope() = default;
};

}  // namespace markvm
