/*
 * Gives values their common base: a shared type name, destruction through the engine, and refusals
 * for data operations. One table of names, indexed by kind, serves the constructor, GetTypeByName
 * and GetTypeName. An object holds only a pointer to its name, and that text is never freed, so
 * copies of the object can share it.
 */
#include "markvm/ValueObject.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "jsengine/JSValueClasses.h"

namespace markvm {

namespace {

// Names of kinds 0 to 52; the service kinds behind them have no entry.
const char* const kTypeNames[] = {
    "errortype",        "variable",         "event",           "vm",
    "context",          "msgblock",         "class",           "int8",
    "int16",            "int32",            "int64",           "uint8",
    "uint16",           "uint32",           "uint64",          "long",
    "string",           "object",           "double",          "boolean",
    "hashmap",          "hashmap-iterator", "list",            "list-iterator",
    "queue",            "stack",            "vector",          "vector-iterator",
    "longvector",       "longvector-iterator", "array",        "array-iterator",
    "longmap",          "longmap-iterator", "stringmap",       "stringmap-iterator",
    "stringstring",     "stringstring-iterator", "stringlong", "stringlong-iterator",
    "longlong",         "longlong-iterator", "longstring",     "longstring-iterator",
    "bytes",            "pair",             "params",          "pointer",
    "pyvariable",       "timerobj",         "waittimer",       "session",
    "null",
};
constexpr int kNamedTypes = sizeof(kTypeNames) / sizeof(kTypeNames[0]);
// Names are found by position, so a change in the order of OBJType must be repeated in the table.
// This check notices a wrong count, not a wrong order.
static_assert(kNamedTypes == OBJ_NULL + 1, "every kind up to null has a name");

// The names above as texts, made once.
const CYMString* KindNameTexts() {
  // The array is never deleted, so the pointers that objects keep into it stay valid until the
  // process ends.
  static const CYMString* const texts = [] {
    auto* made = new CYMString[kNamedTypes];
    for (int i = 0; i < kNamedTypes; ++i) made[i] = kTypeNames[i];
    return made;
  }();
  return texts;
}

}  // namespace

// The result points to stored text and never to the argument, so a temporary may be passed.
// CTimerObject, for example, passes OBJ_TIMEROBJ with "timerobject" while the table says
// "timerobj": the comparison fails and its name comes from the locked set.
const CYMString* CValueObject::SharedTypeName(OBJType type, const CYMString& typeName) {
  // Nearly every kind goes by its own name: that text needs no lock.
  if (type >= 0 && type < kNamedTypes && KindNameTexts()[type] == typeName) return &KindNameTexts()[type];
  // Other names (service kinds, kinds named apart from their kind) are few;
  // each is kept once, and a set never moves what it holds.
  static std::mutex s_lock;
  static auto* s_names = new std::set<CYMString>();
  std::lock_guard<std::mutex> guard(s_lock);
  return &*s_names->insert(typeName).first;
}

CValueObject::CValueObject(IValueEngine* engine, OBJType type, const CYMString& typeName)
    : m_fingerprint(kFingerprint), m_typeName(SharedTypeName(type, typeName)), m_engine(engine), m_objType(type) {}

// The reference-control bases are default-constructed, so the copy does not take over the holders
// of the other object. m_nextFree is not copied either, as it concerns the other object alone.
CValueObject::CValueObject(const CValueObject& other)
    : IYMReferenceControl(),
      CYMReferenceControlT<CYMMutexNullSingleThread>(),
      IValueObject(),
      m_fingerprint(kFingerprint),
      m_typeName(other.m_typeName),
      m_engine(other.m_engine),
      m_objType(other.m_objType),
      m_access(other.m_access) {}

CValueObject::~CValueObject() {
  m_fingerprint = 0;
  m_nextFree = nullptr;
}

void CValueObject::Clear() {
  m_access = 0;
  m_nextFree = nullptr;
}

// Data values get the JavaScript object of their kind's class.
JSObject* CValueObject::GetJSObject(JSContext* cx) { return CreateValueJSObject(cx, this); }

// Nothing is equal at this level, not even the object to itself.
bool CValueObject::IsEqual(CValueObject*) { return false; }

int CValueObject::AssignData(CValueObject*) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamToBytes(CValueObject*, uint64_t) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamFromBytes(CValueObject*, uint64_t) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamFromNetwork(CYMByteStreamNetwork&) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamToNetwork(CYMByteStreamNetwork&) { return CYM_ERROR_NOT_SUPPORTED; }

// The value may point to memory already freed, so it is only compared, never read through.
// Validity is asked of the pointer registered under the id; if that is null or another object, the
// comparison fails first.
bool CValueObject::IsLiveObject(const IValueEngine* engine, const CValueObject* value, uint64_t objectId) {
  if (!engine || !value || objectId == 0) return false;
  const CValueObject* registered = engine->GetClassObject(objectId);
  return registered == value && registered->IsValidObject();
}

void CValueObject::OnReferenceDestory() {
  if (m_engine) m_engine->DestroyDataType(this);
}

// With an engine the object goes back to it. Without one it is deleted here, unless
// ReleaseSharedOwner returns true. Callers must not touch the object afterwards.
int CValueObject::DestroyGC() {
  if (m_engine) {
    m_engine->DestroyDataType(this);
  } else if (!ReleaseSharedOwner()) {
    delete this;
  }
  return CYM_OK;
}

void CValueObject::DumpInfo() const {
  CYM_TRACE(0, "Type:" << static_cast<int>(m_objType) << " this=" << static_cast<const void*>(this));
  CYM_TRACE(0, "Fingerprint:" << static_cast<unsigned long long>(m_fingerprint)
                                << " this=" << static_cast<const void*>(this));
}

// A name outside the table gives OBJ_MAX. "timerobj" finds OBJ_TIMEROBJ, while "timerobject", the
// name its instances carry, does not.
OBJType CValueObject::GetTypeByName(const CYMString& name) {
  // Containers make their elements by type name: a table, not a scan.
  static const auto* const s_kinds = [] {
    auto* made = new std::unordered_map<std::string, OBJType>();
    for (int i = 0; i < kNamedTypes; ++i) made->emplace(kTypeNames[i], static_cast<OBJType>(i));
    return made;
  }();
  auto it = s_kinds->find(name);
  return it == s_kinds->end() ? OBJ_MAX : it->second;
}

// Kinds outside 0 to 52 give an empty string.
CYMString CValueObject::GetTypeName(OBJType type) {
  if (type < 0 || type >= kNamedTypes) return CYMString();
  return CYMString(kTypeNames[type]);
}

}  // namespace markvm
