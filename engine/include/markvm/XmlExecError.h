// The call-stack report written when a step fails or an assert runs.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;
class CXmlContext;
class CXmlElement;

class CXmlExecError {
 public:
  explicit CXmlExecError(CMarkVm* engine) : m_engine(engine) {}

  // Trace lines at level 0: the banner, the session, page and help of the
  // element (the context's current element when none is given), then one
  // line per function, handler and class on the way from the element up
  // to the root, numbered by their distance from the element (every
  // element of the chain counts), and the banner again. Nothing without an
  // engine.
  void CallStackPrint(CXmlContext* context, CXmlElement* element = nullptr);

 private:
  CMarkVm* m_engine;
};

}  // namespace markvm
