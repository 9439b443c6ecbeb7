/*
 * Looks up a script variable that holds a loaded library, finds the named symbol in it and calls
 * it through the FFI object with the given parameters.
 */
#include "markvm/XmlFunctionDLL.h"

#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"

namespace markvm {

int CXmlFunctionDLL::ExecuteXML(CXmlContext* context, const CYMString& object, const CYMString& name,
                                const CYMString& returnName, CParameterList& parameters) {
  CDyLibraryObject* library = nullptr;
  CValueObject* value = nullptr;
  if (context && context->String2Object(object, &value) == CYM_OK && value) {
    CDataTypeBase* data = static_cast<CDataTypeObject*>(value)->get_dataobject();
    if (data && data->GetObjType() == OBJ_DLL) library = dynamic_cast<CDyLibraryObject*>(data);
  }
  void* symbol = library ? library->Symbol(name) : nullptr;
  if (!symbol) {
    if (library) CYM_TRACE(0, "CXmlFunctionDLL::ExecuteXML: no symbol " << name << " in " << object);
    // The call is not made: the argument copies made for it are done.
    CFFIObject::ReleaseArguments(parameters);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* result = nullptr;
  // A found symbol implies a non-null context. Without a return name, or when that name has no
  // data type, the call is still made, with a null result.
  if (returnName.empty() || context->GetDataType(returnName, &result) != CYM_OK) result = nullptr;
  return m_ffi.Exec(context, symbol, parameters, result);
}

}  // namespace markvm
