// The elements a page may use, as the engine's own tables hold them: every
// core tag of the parser's tag table and every extension tag of the
// engine's extension table with the help text of its element.
#pragma once

#include <vector>

#include "moxbase/moxbase.h"

namespace markvm {

struct SXmlElementInfo {
  CYMString tag;
  bool core;       // a tag of the parser's own table (a core statement)
  CYMString help;  // the element's GetHelp() text; empty for core tags
};

// The core tags in table order, then the extension tags in registration
// order (each tag once). Made without an engine; call it before any engine
// runs or from the engine manager's thread.
std::vector<SXmlElementInfo> ListXmlElements();

}  // namespace markvm
