// Start handler of the message-block and byte-buffer statements: each tag
// makes its element and copies the attributes of its keywords (all
// shorter-length matches, the first match decides) into the element's
// texts, unevaluated.
#include <new>

#include "markvm/XmlMessageBlockStatements.h"
#include "xmlparser/XmlElementSink.h"

namespace markvm {

namespace {

// The statement's three texts (see CXmlBinaryStatement).
enum EText { kName, kValue, kOutput };

// Pairs one attribute keyword with the text it fills. The same keyword can lead to different
// texts: "to" fills kValue for "write" but kOutput for "disjoint".
struct SKey {
  const char* keyword;
  EText text;
};

struct SBinaryTag {
  const char* tag;
  // Makes the element, or returns null when memory runs out.
  CXmlBinaryStatement* (*make)();
  SKey keys[3];
  // Number of filled entries in keys. The entries after them are zero-initialized, so their
  // keyword is null and must not reach a strlen.
  size_t count;
};

// All instances share one signature, which lets them sit in the table's function pointer; T has to
// derive from CXmlBinaryStatement.
template <class T>
CXmlBinaryStatement* Make() {
  return new (std::nothrow) T;
}

// Order within a row matters: for "bytecpy" the name "s" fits both "src" and "size" and reaches
// "src", the earlier, while "si" reaches "size".
const SBinaryTag kStatements[] = {
    {"streamto", &Make<CXmlStreamTo>, {{"to", kValue}, {"name", kName}}, 2},
    {"streamfrom", &Make<CXmlStreamFrom>, {{"from", kValue}, {"name", kName}}, 2},
    {"write", &Make<CXmlWrite>, {{"name", kName}, {"to", kValue}}, 2},
    {"read", &Make<CXmlRead>, {{"name", kName}, {"from", kValue}}, 2},
    {"destroychained", &Make<CXmlDestroyChained>, {{"name", kName}}, 1},
    {"disjoint", &Make<CXmlDisjoint>, {{"name", kName}, {"size", kValue}, {"to", kOutput}}, 3},
    {"duplicatechained", &Make<CXmlDuplicateChained>, {{"name", kName}, {"to", kValue}}, 2},
    {"messageblock2string", &Make<CXmlFlattenChained>, {{"name", kName}, {"to", kValue}}, 2},
    {"string2messageblock", &Make<CXmlString2MB>, {{"name", kName}, {"to", kValue}}, 2},
    {"advancereadptr", &Make<CXmlAdvanceChainedReadPtr>, {{"name", kName}, {"size", kValue}, {"result", kOutput}}, 3},
    {"advancewriteptr",
     &Make<CXmlAdvanceChainedWritePtr>,
     {{"name", kName}, {"size", kValue}, {"result", kOutput}},
     3},
    {"getchainedcapacity", &Make<CXmlGetChainedCapacity>, {{"name", kName}, {"to", kValue}}, 2},
    {"getchainedlength", &Make<CXmlGetChainedLength>, {{"name", kName}, {"to", kValue}}, 2},
    {"getchainedspace", &Make<CXmlGetChainedSpace>, {{"name", kName}, {"to", kValue}}, 2},
    {"reclaimgarbage", &Make<CXmlReclaimGarbage>, {{"name", kName}}, 1},
    {"rewindchained", &Make<CXmlRewindChained>, {{"name", kName}}, 1},
    {"bytecpy", &Make<CXmlBytecpy>, {{"dst", kName}, {"src", kValue}, {"size", kOutput}}, 3},
    {"bytezero", &Make<CXmlByteZero>, {{"name", kName}}, 1},
    {"bytewrite", &Make<CXmlByteWriteToMsgBlk>, {{"bytes", kName}, {"msgblk", kValue}, {"size", kOutput}}, 3},
    {"byteread", &Make<CXmlByteReadFromMsgBlk>, {{"bytes", kName}, {"msgblk", kValue}, {"size", kOutput}}, 3},
    {"streamfrombyte", &Make<CXmlStreamFromByte>, {{"var", kName}, {"bytes", kValue}, {"index", kOutput}}, 3},
    {"streamtobyte", &Make<CXmlStreamToByte>, {{"var", kName}, {"bytes", kValue}, {"index", kOutput}}, 3},
};

}  // namespace

void CXmlElementSinkImpl::onStartBinaryStatement(const char* name, const char** attributes) {
  // There is no default case, so a value added to EText needs its own case here or its attributes
  // are dropped without a report.
  const auto set = [](CXmlBinaryStatement* element, EText text, const char* value) {
    switch (text) {
      case kName: element->set_name(value); break;
      case kValue: element->set_value(value); break;
      case kOutput: element->set_output(value); break;
    }
  };
  StartTableStatement(kStatements, name, attributes, set);
}

// Reads its attributes itself instead of through ReadAttributes, so this handler neither records
// the written pairs with the element nor fills an empty tag name.
void CXmlElementSinkImpl::onStartMessageBlockSrc(const char* name, const char** attributes) {
  CXmlMessageBlockSrc* element = new (std::nothrow) CXmlMessageBlockSrc;
  if (!Attach(element)) return;
  // Expat ends the list with a null name. With kShorter, "s" and "srcfile" match "src" too, and a
  // later match calls set_src again.
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    if (MatchKeyword(pair[0], SKeyword{"src", kShorter, 0})) {
      element->set_src(pair[1]);
    } else {
      TraceUnknownAttribute(name, pair[0], pair[1]);
    }
  }
}

}  // namespace markvm
