// The native call of a function element: a symbol of a library object
// called with the calling context's ordered parameters.
#pragma once

#include "markvm/DyLibraryObject.h"

namespace markvm {

class CXmlFunctionDLL {
 public:
  // `object` designates a library value, `name` its symbol, `returnName`
  // the variable that takes the result (none when the lookup fails). CYM_OK, or
  // CYM_ERROR_FAILURE when the library value, the symbol or the call fails.
  int ExecuteXML(CXmlContext* context, const CYMString& object, const CYMString& name,
                 const CYMString& returnName, CParameterList& parameters);

 private:
  CFFIObject m_ffi;
};

}  // namespace markvm
