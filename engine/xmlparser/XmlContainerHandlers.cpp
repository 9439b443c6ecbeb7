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

struct SStatementTag {
  const char* tag;
  CXmlContainerStatement* (*make)();
  SKey keys[4];
  size_t count;
};

template <class T>
CXmlContainerStatement* Make() {
  return new (std::nothrow) T;
}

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
  const SStatementTag* tag = nullptr;
  for (const SStatementTag& row : kStatements) {
    if (strcmp(row.tag, name) == 0) tag = &row;
  }
  if (!tag) {
    Fail();
    return;
  }
  CXmlContainerStatement* element = tag->make();
  if (!Attach(element)) return;
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    size_t index = 0;
    while (index < tag->count && !MatchKeyword(pair[0], SKeyword{tag->keys[index].keyword, kShorter, 0})) ++index;
    if (index == tag->count) {
      TraceUnknownAttribute(name, pair[0], pair[1]);
      continue;
    }
    switch (tag->keys[index].text) {
      case kName: element->set_name(pair[1]); break;
      case kKey: element->set_key(pair[1]); break;
      case kValue: element->set_value(pair[1]); break;
      case kReference: element->set_reference(pair[1]); break;
    }
  }
}

}  // namespace markvm
