// What a function call asks of a class instance: its functions.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlFunction;

class IXmlClassFunctions {
 public:
  // A public function of the class or, along the base chain, a public or
  // protected one of a base: CYM_OK, else CYM_ERROR_NAME_NOT_FOUND with null.
  virtual int GetClassFunction(const CYMString& name, CXmlFunction** out) = 0;
  // Any function of the class or its bases, as seen from its own methods:
  // CYM_OK, else CYM_ERROR_NAME_NOT_FOUND with null.
  virtual int GetInternelFunction(const CYMString& name, CXmlFunction** out) = 0;

 protected:
  virtual ~IXmlClassFunctions() = default;
};

}  // namespace markvm
