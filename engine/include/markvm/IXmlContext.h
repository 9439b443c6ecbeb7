// The execution context as the value layer sees it.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CValueObject;

// The execution context (CXmlContext) implements this interface; the
// runtime adds its further operations behind Evaluate.
class IXmlContext {
 public:
  virtual ~IXmlContext() = default;

  // Evaluates `expression` into `target`: a value visible under that name is
  // copied into it, other text runs as a script expression. CYM_OK on success.
  virtual int Evaluate(const CYMString& expression, CValueObject* target) = 0;
};

}  // namespace markvm
