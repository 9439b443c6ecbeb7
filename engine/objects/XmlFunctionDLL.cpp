#include "markvm/XmlFunctionDLL.h"

#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"

namespace markvm {

int CXmlFunctionDLL::ExecuteXML(CXmlContext* context, const CYMString& object, const CYMString& name,
                                const CYMString& returnName, CParameterList& parameters) {
  if (!context) return CYM_ERROR_FAILURE;
  CValueObject* value = nullptr;
  if (context->String2Object(object, &value) != CYM_OK || !value) return CYM_ERROR_FAILURE;
  CDataTypeBase* data = static_cast<CDataTypeObject*>(value)->get_dataobject();
  auto* library = data && data->GetObjType() == OBJ_DLL ? dynamic_cast<CDyLibraryObject*>(data) : nullptr;
  if (!library) return CYM_ERROR_FAILURE;
  void* symbol = library->Symbol(name);
  if (!symbol) {
    CYM_TRACE(0, "CXmlFunctionDLL::ExecuteXML: no symbol " << name << " in " << object);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* result = nullptr;
  if (returnName.empty() || context->GetDataType(returnName, &result) != CYM_OK) result = nullptr;
  return m_ffi.Exec(context, symbol, parameters, result);
}

}  // namespace markvm
