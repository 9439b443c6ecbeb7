/*
 * Gives the event back through DestroyGC without running anything; null is ignored.
 */
#include "markvm/ValueEngine.h"

#include "runtime/XmlEvent.h"

namespace markvm {

void IValueEngine::ExecuteEvent(CXmlEvent* event) {
  if (event) event->DestroyGC();
}

}  // namespace markvm
