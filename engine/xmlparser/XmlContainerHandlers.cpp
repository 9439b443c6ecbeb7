// Start handler of the container statements: each tag makes its element
// and copies the attributes of its keywords (all shorter-length matches,
// the first match decides) into the element's texts.
#include <new>

#include "markvm/XmlContainerStatements.h"
#include "xmlparser/XmlElementSink.h"

namespace markvm {

namespace {

enum EText { kName, kKey, kValue, kReference };

struct SKey {
  const char* keyword;
  EText text;
};

// Only the first count entries of keys are read. The rest are zero-filled with a null keyword, so
// count must equal the number of keys written in the row.
struct SStatementTag {
  const char* tag;
  CXmlContainerStatement* (*make)();
  SKey keys[4];
  size_t count;
};

// Gives each element class a function of one signature that a table row can point to. It returns
// null when memory runs out, which Attach turns into a failed parse.
template <class T>
CXmlContainerStatement* Make() {
  return new (std::nothrow) T;
}

// Differently named attributes share one text: output, to, iterator and value all fill kValue. A
// front tag with output="x" therefore calls set_value("x").
const SStatementTag kStatements[] = {
    {"insert", &Make<CXmlInsert>, {{"name", kName}, {"key", kKey}, {"value", kValue}}, 3},
    {"remove", &Make<CXmlRemove>, {{"name", kName}, {"key", kKey}, {"value", kValue}}, 3},
    {"update", &Make<CXmlUpdate>, {{"name", kName}, {"key", kKey}, {"value", kValue}}, 3},
    {"lookup",
     &Make<CXmlLookup>,
     {{"name", kName}, {"key", kKey}, {"output", kValue}, {"reference", kReference}},
     4},
    {"clear", &Make<CXmlClear>, {{"name", kName}}, 1},
    {"popfront", &Make<CXmlPopFront>, {{"name", kName}, {"output", kValue}}, 2},
    {"pushback", &Make<CXmlPushBack>, {{"name", kName}, {"value", kValue}}, 2},
    {"append", &Make<CXmlAppend>, {{"name", kName}, {"to", kValue}}, 2},
    {"front", &Make<CXmlFront>, {{"name", kName}, {"output", kValue}}, 2},
    {"back", &Make<CXmlBack>, {{"name", kName}, {"output", kValue}}, 2},
    {"top", &Make<CXmlTop>, {{"name", kName}, {"output", kValue}}, 2},
    {"size", &Make<CXmlSize>, {{"name", kName}, {"output", kValue}}, 2},
    {"empty", &Make<CXmlEmpty>, {{"name", kName}, {"output", kValue}}, 2},
    {"pop", &Make<CXmlPop>, {{"name", kName}}, 1},
    {"push", &Make<CXmlPush>, {{"name", kName}, {"value", kValue}}, 2},
    {"erase", &Make<CXmlErase>, {{"name", kName}, {"iterator", kValue}}, 2},
};

}  // namespace

void CXmlElementSinkImpl::onStartContainerStatement(const char* name, const char** attributes) {
  const auto set = [](CXmlContainerStatement* element, EText text, const char* value) {
    switch (text) {
      case kName: element->set_name(value); break;
      case kKey: element->set_key(value); break;
      case kValue: element->set_value(value); break;
      case kReference: element->set_reference(value); break;
    }
  };
  // The element is attached before its attributes are read, so set works on an element the tree
  // already owns. An abbreviated name is enough: n is compared with name over one character and
  // reaches set_name.
  StartTableStatement(kStatements, name, attributes, set);
}

}  // namespace markvm
