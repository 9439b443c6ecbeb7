#include "markvm/ValueObject.h"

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
static_assert(kNamedTypes == OBJ_NULL + 1, "every kind up to null has a name");

}  // namespace

CValueObject::CValueObject(IValueEngine* engine, OBJType type, const CYMString& typeName)
    : m_fingerprint(kFingerprint), m_objType(type), m_typeName(typeName), m_engine(engine) {}

CValueObject::CValueObject(const CValueObject& other)
    : IYMReferenceControl(),
      CYMReferenceControlT<CYMMutexNullSingleThread>(),
      IValueObject(),
      m_fingerprint(kFingerprint),
      m_access(other.m_access),
      m_objType(other.m_objType),
      m_typeName(other.m_typeName),
      m_engine(other.m_engine) {}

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

bool CValueObject::IsEqual(CValueObject*) { return false; }

int CValueObject::AssignData(CValueObject*) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamToBytes(CValueObject*, uint64_t) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamFromBytes(CValueObject*, uint64_t) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamFromNetwork(CYMByteStreamNetwork&) { return CYM_ERROR_NOT_SUPPORTED; }

int CValueObject::StreamToNetwork(CYMByteStreamNetwork&) { return CYM_ERROR_NOT_SUPPORTED; }

bool CValueObject::IsLiveObject(const IValueEngine* engine, const CValueObject* value, uint64_t objectId) {
  if (!engine || !value || objectId == 0) return false;
  const CValueObject* registered = engine->GetClassObject(objectId);
  return registered == value && registered->IsValidObject();
}

void CValueObject::OnReferenceDestory() {
  if (m_engine) m_engine->DestroyDataType(this);
}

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

OBJType CValueObject::GetTypeByName(const CYMString& name) {
  for (int i = 0; i < kNamedTypes; ++i) {
    if (name == kTypeNames[i]) return static_cast<OBJType>(i);
  }
  return OBJ_MAX;
}

CYMString CValueObject::GetTypeName(OBJType type) {
  if (type < 0 || type >= kNamedTypes) return CYMString();
  return CYMString(kTypeNames[type]);
}

}  // namespace markvm
