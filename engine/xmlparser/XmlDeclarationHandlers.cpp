// Start handlers of the value and container declarations and of the
// operator. Each makes its element, attaches it and copies the attributes
// into its texts; nothing is evaluated while a page is parsed.
#include <strings.h>

#include <new>

#include "markvm/XmlDataType.h"
#include "markvm/XmlStatements.h"
#include "xmlparser/XmlElementSink.h"

namespace markvm {

namespace {

// The texts a declaration keyword fills.
enum EField { kName, kKeyType, kValueType, kValue, kSize, kReference, kIn, kOut, kGlobal };

// One accepted attribute of a declaration. The order of these rows in a table matters where one
// keyword begins with another, because the search stops at the first match. The cap counts only
// for form 1.
struct SDeclarationKey {
  const char* keyword;
  int form;  // 0 shorter-length, 1 capped, 2 keyword-length
  size_t cap;
  EField field;
};

// Compares over the shorter of the two lengths, so an abbreviation and a longer name both match:
// val and values each reach value.
#define S(k, f) \
  { k, 0, 0, f }
// Compares over the whole keyword, so an abbreviation fails but a longer name still passes: val
// does not match value, while values does.
#define K(k, f) \
  { k, 2, 0, f }
// Compares at most n characters of the attribute name. With keytype and 5, key is compared over
// three characters and keytypes over five, and both match.
#define C(k, n, f) \
  { k, 1, n, f }

const SDeclarationKey kScalarKeys[] = {S("name", kName), S("value", kValue), S("reference", kReference),
                                       S("in", kIn),     S("out", kOut),     S("global", kGlobal)};
// In and out need their full keyword here: i matches in for a scalar, but for these tags it is
// traced as unknown.
const SDeclarationKey kObjectKeys[] = {S("name", kName), S("value", kValue),         K("in", kIn),
                                       K("out", kOut),   S("reference", kReference), S("global", kGlobal)};
const SDeclarationKey kBytesKeys[] = {S("name", kName), S("value", kValue),         S("size", kSize),     K("in", kIn),
                                      K("out", kOut),   S("reference", kReference), S("global", kGlobal)};
const SDeclarationKey kParamsKeys[] = {K("name", kName), K("value", kValue), K("type", kValueType),
                                       K("reference", kReference), K("in", kIn), K("out", kOut),
                                       S("global", kGlobal)};
// The type attribute fills the same text as valuetype does in the container tables.
const SDeclarationKey kVariableKeys[] = {S("name", kName),     S("type", kValueType), S("value", kValue),
                                         S("global", kGlobal), S("reference", kReference), K("in", kIn),
                                         K("out", kOut)};
// The valuetype row must stay ahead of value. Compared with value over five characters, valuetype
// would match too and its text would land in the wrong field. The shorter valuet fails the
// nine-character test and falls through to value.
const SDeclarationKey kPairKeys[] = {S("name", kName),   C("keytype", 5, kKeyType), K("valuetype", kValueType),
                                     S("value", kValue), S("reference", kReference), S("in", kIn),
                                     S("out", kOut),     S("global", kGlobal)};
const SDeclarationKey kMessageBlockKeys[] = {S("name", kName), S("size", kSize), S("value", kValue),
                                             S("reference", kReference), S("in", kIn), S("out", kOut),
                                             S("global", kGlobal)};
// Keyword-length matching does not lift the order rule: value is still compared over five
// characters, which valuetype satisfies, so valuetype comes first.
const SDeclarationKey kMapKeys[] = {S("name", kName),  K("valuetype", kValueType), K("keytype", kKeyType),
                                    K("value", kValue), S("reference", kReference),  K("in", kIn),
                                    K("out", kOut),     S("global", kGlobal)};
// Has no keytype row. The longmap and stringmap tags use this table as well, and their key type
// comes from the tag's own row in kDeclarations.
const SDeclarationKey kListKeys[] = {S("name", kName),          K("valuetype", kValueType), K("value", kValue),
                                     S("reference", kReference), K("in", kIn),              K("out", kOut),
                                     S("global", kGlobal)};
const SDeclarationKey kVectorKeys[] = {S("name", kName),  K("size", kSize),          K("valuetype", kValueType),
                                       K("value", kValue), S("reference", kReference), K("in", kIn),
                                       K("out", kOut),     S("global", kGlobal)};
const SDeclarationKey kTypedMapKeys[] = {S("name", kName), K("value", kValue), S("reference", kReference),
                                         K("in", kIn),     K("out", kOut),     S("global", kGlobal)};

#undef S
#undef K
#undef C

// Texts are handed over as written, without a check of numbers, type names or references. Two
// attributes that match the same field, such as n and name, call the same setter in document
// order.
void SetField(CXmlDataTypeBase* element, EField field, const char* value) {
  switch (field) {
    case kName: element->set_name(value); break;
    case kKeyType: element->set_keytype(value); break;
    case kValueType: element->set_valuetype(value); break;
    case kValue: element->set_value(value); break;
    case kSize: element->set_size(value); break;
    case kReference: element->set_reference(value); break;
    case kIn: element->set_in(value); break;
    case kOut: element->set_out(value); break;
    case kGlobal:
      // Only "true" in any letter case sets the flag; any other text
      // counts as matched and leaves it.
      if (strcasecmp(value, "true") == 0) element->set_global(true);
      break;
  }
}

// One declaration tag: how to make its element, which attributes it accepts and which types the
// tag itself dictates. Several tags may share a class or a key table.
struct SDeclarationTag {
  const char* tag;
  CXmlDataTypeBase* (*make)();
  const SDeclarationKey* keys;
  size_t count;
  const char* keyType;    // fixed after the attributes, or null
  const char* valueType;  // likewise
};

// The nothrow form yields null instead of an exception, and Attach accepts that null and fails the
// parse.
template <class T>
CXmlDataTypeBase* Make() {
  return new (std::nothrow) T;
}

// Expands to two initialisers, the table's address and its row count, so a key added to a table is
// counted by itself: kScalarKeys gives 6 and kPairKeys 8. The argument must be an array, since
// sizeof on a pointer would give a wrong count.
#define KEYS(table) table, sizeof(table) / sizeof(table[0])

// The typed map tags are hash maps with preset types: stringlong makes a CXmlHashMap whose key
// type is string and value type long. An iterator row takes the same preset types as its
// container. The vector and array iterators use kListKeys, so unlike their containers they accept
// no size.
const SDeclarationTag kDeclarations[] = {
    {"int8", &Make<CXmlInt8>, KEYS(kScalarKeys), nullptr, nullptr},
    {"int16", &Make<CXmlInt16>, KEYS(kScalarKeys), nullptr, nullptr},
    {"int32", &Make<CXmlInt32>, KEYS(kScalarKeys), nullptr, nullptr},
    {"int64", &Make<CXmlInt64>, KEYS(kScalarKeys), nullptr, nullptr},
    {"uint8", &Make<CXmlUInt8>, KEYS(kScalarKeys), nullptr, nullptr},
    {"uint16", &Make<CXmlUInt16>, KEYS(kScalarKeys), nullptr, nullptr},
    {"uint32", &Make<CXmlUInt32>, KEYS(kScalarKeys), nullptr, nullptr},
    {"uint64", &Make<CXmlUInt64>, KEYS(kScalarKeys), nullptr, nullptr},
    {"long", &Make<CXmlLong>, KEYS(kScalarKeys), nullptr, nullptr},
    {"string", &Make<CXmlString>, KEYS(kScalarKeys), nullptr, nullptr},
    {"double", &Make<CXmlDouble>, KEYS(kScalarKeys), nullptr, nullptr},
    {"pyvariable", &Make<CXmlPyVariable>, KEYS(kScalarKeys), nullptr, nullptr},
    {"boolean", &Make<CXmlBoolean>, KEYS(kObjectKeys), nullptr, nullptr},
    {"object", &Make<CXmlDataTypeObject>, KEYS(kObjectKeys), nullptr, nullptr},
    {"pointer", &Make<CXmlPointer>, KEYS(kObjectKeys), nullptr, nullptr},
    {"bytes", &Make<CXmlBytes>, KEYS(kBytesKeys), nullptr, nullptr},
    {"params", &Make<CXmlParams>, KEYS(kParamsKeys), nullptr, nullptr},
    {"variable", &Make<CXmlVariable>, KEYS(kVariableKeys), nullptr, nullptr},
    {"pair", &Make<CXmlPair>, KEYS(kPairKeys), nullptr, nullptr},
    {"messageblock", &Make<CXmlMessageBlock>, KEYS(kMessageBlockKeys), nullptr, nullptr},
    {"hashmap", &Make<CXmlHashMap>, KEYS(kMapKeys), nullptr, nullptr},
    {"hashmap-iterator", &Make<CXmlHashMapIterator>, KEYS(kMapKeys), nullptr, nullptr},
    {"list", &Make<CXmlList>, KEYS(kListKeys), nullptr, nullptr},
    {"list-iterator", &Make<CXmlListIterator>, KEYS(kListKeys), nullptr, nullptr},
    {"vector", &Make<CXmlVector>, KEYS(kVectorKeys), nullptr, nullptr},
    {"vector-iterator", &Make<CXmlVectorIterator>, KEYS(kListKeys), nullptr, nullptr},
    {"array", &Make<CXmlArray>, KEYS(kVectorKeys), nullptr, nullptr},
    {"array-iterator", &Make<CXmlArrayIterator>, KEYS(kListKeys), nullptr, nullptr},
    {"stack", &Make<CXmlStack>, KEYS(kListKeys), nullptr, nullptr},
    {"queue", &Make<CXmlQueue>, KEYS(kListKeys), nullptr, nullptr},
    {"longmap", &Make<CXmlHashMap>, KEYS(kListKeys), "long", nullptr},
    {"longmap-iterator", &Make<CXmlHashMapIterator>, KEYS(kListKeys), "long", nullptr},
    {"stringmap", &Make<CXmlHashMap>, KEYS(kListKeys), "string", nullptr},
    {"stringmap-iterator", &Make<CXmlHashMapIterator>, KEYS(kListKeys), "string", nullptr},
    {"longlong", &Make<CXmlHashMap>, KEYS(kTypedMapKeys), "long", "long"},
    {"longlong-iterator", &Make<CXmlHashMapIterator>, KEYS(kTypedMapKeys), "long", "long"},
    {"longstring", &Make<CXmlHashMap>, KEYS(kTypedMapKeys), "long", "string"},
    {"longstring-iterator", &Make<CXmlHashMapIterator>, KEYS(kTypedMapKeys), "long", "string"},
    {"stringstring", &Make<CXmlHashMap>, KEYS(kTypedMapKeys), "string", "string"},
    {"stringstring-iterator", &Make<CXmlHashMapIterator>, KEYS(kTypedMapKeys), "string", "string"},
    {"stringlong", &Make<CXmlHashMap>, KEYS(kTypedMapKeys), "string", "long"},
    {"stringlong-iterator", &Make<CXmlHashMapIterator>, KEYS(kTypedMapKeys), "string", "long"},
};

#undef KEYS

}  // namespace

// Serves every tag of kDeclarations: finds the row by exact name, attaches the new element,
// matches each attribute against the row's keys and applies the preset types last.
void CXmlElementSinkImpl::onStartDeclaration(const char* name, const char** attributes) {
  const SDeclarationTag* tag = nullptr;
  for (const SDeclarationTag& row : kDeclarations) {
    if (strcmp(row.tag, name) == 0) tag = &row;
  }
  // A tag routed here must have a row in kDeclarations. Without one the whole tree built so far is
  // dropped and the rest of the document is ignored.
  if (!tag) {
    Fail();
    return;
  }
  CXmlDataTypeBase* element = tag->make();
  // On failure Attach has already deleted the element and reset the sink, so nothing may touch the
  // element afterwards.
  if (!Attach(element)) return;
  // Expat passes names and values alternately and ends the list with a null, hence the step of
  // two.
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    size_t index = 0;
    while (index < tag->count) {
      const SDeclarationKey& key = tag->keys[index];
      // Translates the table's form number into the matching mode that MatchKeyword expects: 0 is
      // kShorter, 1 is kCapped and 2 is kKeyword.
      SKeyword keyword{key.keyword, key.form == 0 ? kShorter : key.form == 1 ? kCapped : kKeyword, key.cap};
      if (MatchKeyword(pair[0], keyword)) break;
      ++index;
    }
    // An index equal to count means that no key matched. Such an attribute is only traced, and the
    // parse goes on.
    if (index < tag->count) {
      SetField(element, tag->keys[index].field, pair[1]);
    } else {
      TraceUnknownAttribute(name, pair[0], pair[1]);
    }
  }
  // Set after the loop so that the tag has the last word on its types. A longstring element ends
  // up with key type long and value type string whatever attributes it carries.
  if (tag->keyType) element->set_keytype(tag->keyType);
  if (tag->valueType) element->set_valuetype(tag->valueType);
}

void CXmlElementSinkImpl::onStartOperator(const char* name, const char** attributes) {
  CXmlOperator* element = new (std::nothrow) CXmlOperator;
  if (!Attach(element)) return;
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    // The five keywords start with different letters, so their order does not affect matching, and
    // an abbreviation such as op is enough for operator.
    static const SKeyword kKeys[] = {{"name", kShorter, 0},
                                     {"operator", kShorter, 0},
                                     {"right", kShorter, 0},
                                     {"left", kShorter, 0},
                                     {"value", kShorter, 0}};
    size_t index = 0;
    while (index < 5 && !MatchKeyword(pair[0], kKeys[index])) ++index;
    // The case numbers are positions in kKeys, and 5 means no match. A change to the key list must
    // be carried into the loop bound and these cases.
    switch (index) {
      case 0: element->set_name(pair[1]); break;
      case 1: element->set_operator(pair[1]); break;
      case 2: element->set_right(pair[1]); break;
      case 3: element->set_left(pair[1]); break;
      case 4: element->set_value(pair[1]); break;
      default: TraceUnknownAttribute(name, pair[0], pair[1]); break;
    }
  }
}

}  // namespace markvm
