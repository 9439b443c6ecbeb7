// How an element that does its work at once moves on: the next step on
// success; a failure traced with the element's line and the step cleared.
#pragma once

#include "markvm/XmlContext.h"
#include "markvm/XmlElement.h"
#include "moxbase/moxbase.h"

namespace markvm {

inline int ClearFailedStep(CXmlContext* context, int rv, const char* errorLine) {
  CYM_TRACE(0, errorLine);
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

inline int BeginStep(CXmlElement* element, CXmlContext* context, int rv, const char* errorLine) {
  if (rv == CYM_OK) return element->SetXIatBegin(context);
  return ClearFailedStep(context, rv, errorLine);
}

inline int EndStep(CXmlElement* element, CXmlContext* context, int rv, const char* errorLine) {
  if (rv == CYM_OK) return element->SetXIatEnd(context);
  return ClearFailedStep(context, rv, errorLine);
}

}  // namespace markvm
