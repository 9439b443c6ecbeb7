// How a page's named definition (function, class, structure) joins the
// root it is merged into.
#pragma once

#include "markvm/XmlRoot.h"
#include "moxbase/moxbase.h"

namespace markvm {

// A deep copy of `self` is added to the root and registered under `name`,
// unless the root already has a definition of that name (then nothing
// changes and the answer is CYM_OK).
template <class T>
int MergeNamedCopy(T* self, CXmlRoot* root, const CYMString& name,
                   int (CXmlRoot::*get)(const CYMString&, T**) const, int (CXmlRoot::*set)(const CYMString&, T*)) {
  T* existing = nullptr;
  if ((root->*get)(name, &existing) != CYM_ERROR_NAME_NOT_FOUND) return CYM_OK;
  CXmlElement* copy = self->Clone(true);
  T* element = dynamic_cast<T*>(copy);
  if (!element) {
    delete copy;
    return CYM_ERROR_FAILURE;
  }
  root->AddChild(element);
  return (root->*set)(name, element) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace markvm
