/*
 * Traces a call stack between two banner lines by following parent links from an element outwards,
 * so the innermost named function, event handler or class is listed first.
 */
#include "markvm/XmlExecError.h"

#include "markvm/XmlClassElements.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "runtime/XmlSession.h"

namespace markvm {

// Does nothing without an engine or a context. A null element stands for the context's current
// one; if there is none either, the banners and the heading still appear, with no entries between
// them.
void CXmlExecError::CallStackPrint(CXmlContext* context, CXmlElement* element) {
  if (!m_engine || !context) return;
  if (!element) element = context->GetCurrentElement();
  static const char kBanner[] = "****************Call Stack Information***********************";
  CYM_TRACE(0, kBanner);
  if (element) {
    CXmlSession* session = context->get_Session();
    unsigned long long id = session ? static_cast<unsigned long long>(session->GetSessionId()) : 0;
    CYM_TRACE(0, "Session: " << id);
    CYM_TRACE(0, "Page: " << element->GetPageUrl());
    CYM_TRACE(0, "Help: " << element->GetHelp());
  }
  CYM_TRACE(0, "CallStack:");
  unsigned long long number = 0;
  // The number counts parent links, not printed lines. If the start element prints nothing and
  // sits in a function inside a class, the trace shows (1) and (2) but no (0).
  for (CXmlElement* e = element; e; e = e->GetParentElement(), ++number) {
    switch (e->GetType()) {
      case ELEM_FUNCTION: {
        auto* function = dynamic_cast<CXmlFunction*>(e);
        if (function && !function->get_name().empty()) {
          CYM_TRACE(0, "(" << number << ") function : " << function->get_name());
        }
        break;
      }
      case ELEM_ONEVENT: {
        auto* handler = dynamic_cast<CXmlOnEvent*>(e);
        if (handler && !handler->get_event().empty()) CYM_TRACE(0, "(" << number << ") onevent :" << handler->get_event());
        break;
      }
      case ELEM_CLASS: {
        auto* element_class = dynamic_cast<CXmlClass*>(e);
        if (element_class && !element_class->get_name().empty()) {
          CYM_TRACE(0, "(" << number << ") class : " << element_class->get_name());
        }
        break;
      }
      default:
        break;
    }
  }
  CYM_TRACE(0, kBanner);
}

}  // namespace markvm
