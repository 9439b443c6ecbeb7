// How an element that does its work at once moves on: the next step on
// success; a failure traced with the element's line and the step cleared.
#pragma once

#include "markvm/XmlContext.h"
#include "markvm/XmlElement.h"
#include "moxbase/moxbase.h"

namespace markvm {

// The flow ends after a failed step: the step is cleared, the code kept.
inline int ClearStep(CXmlContext* context, int rv) {
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

inline int ClearFailedStep(CXmlContext* context, int rv, const char* errorLine) {
  CYM_TRACE(0, errorLine);
  return ClearStep(context, rv);
}

inline int BeginStep(CXmlElement* element, CXmlContext* context, int rv, const char* errorLine) {
  if (rv == CYM_OK) return element->SetXIatBegin(context);
  return ClearFailedStep(context, rv, errorLine);
}

inline int EndStep(CXmlElement* element, CXmlContext* context, int rv, const char* errorLine) {
  if (rv == CYM_OK) return element->SetXIatEnd(context);
  return ClearFailedStep(context, rv, errorLine);
}

// The begin step of an element whose children are never entered: straight
// on to its end step.
inline int SkipChildren(CXmlElement* element, CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  return context->SetXI(&CXmlElement::ExecEnd, element);
}

}  // namespace markvm
