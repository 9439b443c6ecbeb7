#include "extension/XmlExtPendingElement.h"

namespace markvm {

int CXmlExtPendingElement::Execute(CXmlContext*) {
  CYM_TRACE(0, m_tag << ": not available yet");
  return CYM_ERROR_FAILURE;
}

long CXmlPendingElementExecute::Execute(IXmlContextExecute*) {
  CYM_TRACE(0, m_tag << ": not available yet");
  return CYM_ERROR_FAILURE;
}

}  // namespace markvm
