#include "markvm/XmlFunction.h"

namespace markvm {

const char* GetFunctionTypeAsString(FUNCTION_TYPE type) {
  switch (type) {
    case FUNCTION_TYPE_EXECUTE:
      return "execute";
    case FUNCTION_TYPE_DEFINE:
      return "define";
    case FUNCTION_TYPE_CALL:
      return "call";
    default:
      return "unknown";
  }
}

void CXmlFunction::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlFunction:  " << "(name = " << m_name << ")" << std::endl;
}

}  // namespace markvm
