/*
 * Holds one value whose kind can change at run time. The tag m_type decides which field counts: a
 * long, a double, a bool, a text, a parameter table or a pointer to a shared object. The
 * assignments release a held object while the tag still says VT_OBJECT, and then set the new tag
 * and field. The conversions read through the tag and fall back to fixed defaults for kinds they
 * can't express. The stream methods carry the payload without its kind, so the reading side must
 * already have the same tag set.
 */
#include "markvm/DataTypeVariable.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeScalar.h"

namespace markvm {

namespace {

// The order must follow VType, because getTypeFromName casts the index of a match straight to that
// enum.
const char* const kVariableTypeNames[CDataTypeVariable::kTypeCount] = {"void",   "long",   "double", "boolean",
                                                                        "string", "params", "object"};

typedef CYMReferenceControlT<CYMMutexThread> SharedCount;

// Truncated toward zero; NaN gives 0 and what lies beyond the range of a
// long gives its nearest end (the plain conversion is undefined there).
long DoubleToLong(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds up to 2^63 as a double, hence the test is >=: 2^63 itself no longer fits a
  // 64-bit long, while the next double below it, 2^63 - 1024, converts normally.
  if (value >= 9223372036854775807.0) return std::numeric_limits<long>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<long>::min();
  return static_cast<long>(value);
}

}  // namespace

CDataTypeVariable::CDataTypeVariable(IValueEngine* engine)
    : CDataTypeBase(engine, OBJ_VARIABLE, "variable"), m_params(engine) {}

CDataTypeVariable::~CDataTypeVariable() { DropObject(); }

CYMString CDataTypeVariable::getTypeName(int type) {
  if (type < 0 || type >= kTypeCount) return CYMString();
  return kVariableTypeNames[type];
}

// Compares without regard to case, over the shortest of the text, the table name and n. Prefixes
// therefore match in both directions: "str" gives string and "longer" gives long. An empty text or
// an n of 0 compares nothing and matches the first row, void, which is also the result when no row
// matches.
CDataTypeVariable::VType CDataTypeVariable::getTypeFromName(const CYMString& text, size_t n) {
  for (int type = 0; type < kTypeCount; ++type) {
    size_t length = std::min(text.size(), strlen(kVariableTypeNames[type]));
    length = std::min(length, n);
    if (strncasecmp(text.c_str(), kVariableTypeNames[type], length) == 0) return static_cast<VType>(type);
  }
  return VT_VOID;
}

// ---- held object

SharedCount* CDataTypeVariable::GetObjectForRef() const {
  // Gives null as well for a valid object that has no thread-safe count of its own.
  if (m_type != VT_OBJECT || !m_object || !m_object->IsValidObject()) return nullptr;
  return dynamic_cast<SharedCount*>(m_object);
}

namespace {

// One reference up or down, through the object's thread-safe count when it
// has one, else its value-object count.
int64_t RefUp(CDataTypeBase* object) {
  if (!object || !object->IsValidObject()) return 0;
  // The qualified call bypasses virtual dispatch, so the count touched is the one in this base.
  // RefDown has to choose in the same way, or a reference would be taken on one count and given
  // back on another.
  if (SharedCount* shared = dynamic_cast<SharedCount*>(object)) return shared->SharedCount::AddReference();
  return object->AddReference();
}

int64_t RefDown(CDataTypeBase* object) {
  if (!object || !object->IsValidObject()) return 0;
  if (SharedCount* shared = dynamic_cast<SharedCount*>(object)) return shared->SharedCount::ReleaseReference();
  return object->ReleaseReference();
}

}  // namespace

int64_t CDataTypeVariable::AddObjectReference() { return m_type == VT_OBJECT ? RefUp(m_object) : 0; }

// Lowers the count but leaves m_object set, so each call needs an earlier AddObjectReference to
// pair with. The reference taken by HoldObject is the one DropObject gives back.
int64_t CDataTypeVariable::DecReference() { return m_type == VT_OBJECT ? RefDown(m_object) : 0; }

// The new object gains its reference before the old one loses its own, and the fields are switched
// in between. If the last release destroys the old object, this value already points to the new
// one.
void CDataTypeVariable::HoldObject(CDataTypeBase* object) {
  CDataTypeBase* old = m_type == VT_OBJECT ? m_object : nullptr;
  // Holding the same object again must not take a second reference, since DropObject gives back
  // one.
  if (object == old && m_type == VT_OBJECT) return;
  RefUp(object);
  m_type = VT_OBJECT;
  m_object = object;
  RefDown(old);
}

// Must run while m_type still describes the old content, because the tag decides whether there is
// a reference to release. The pointer is cleared first, so code run by the release finds no object
// here. The tag itself is left for the caller to set.
void CDataTypeVariable::DropObject() {
  CDataTypeBase* old = m_type == VT_OBJECT ? m_object : nullptr;
  m_object = nullptr;
  RefDown(old);
}

// m_text and m_params keep their old contents, hidden by the void tag. This lets Assign(text) work
// even when the text passed in is m_text itself.
void CDataTypeVariable::ResetContent() {
  DropObject();
  m_type = VT_VOID;
  m_long = 0;
  m_double = 0.0;
  m_bool = false;
}

// A value that is already a table keeps its entries, so repeated named assignments add up. Coming
// from another kind the table is emptied first, since toParams may have left a "value" entry in
// it.
void CDataTypeVariable::BecomeParams() {
  if (m_type == VT_PARAMS) return;
  DropObject();
  m_params.ResetParam();
  m_type = VT_PARAMS;
}

// ---- conversions

long CDataTypeVariable::toLong() {
  switch (m_type) {
    case VT_LONG: return m_long;
    case VT_DOUBLE: return DoubleToLong(m_double);
    case VT_BOOLEAN: return m_bool ? 1 : 0;
    // Reads the leading number and ignores the rest: "12abc" gives 12, "3.7" gives 3 and "abc"
    // gives 0.
    case VT_STRING: return atol(m_text.c_str());
    // Void, params and object give -1, which a caller can't tell from a stored -1 without looking
    // at the kind.
    default: return -1;
  }
}

double CDataTypeVariable::toDouble() {
  switch (m_type) {
    case VT_LONG: return static_cast<double>(m_long);
    case VT_DOUBLE: return m_double;
    case VT_BOOLEAN: return m_bool ? 1.0 : 0.0;
    case VT_STRING: return atof(m_text.c_str());
    default: return -1.0;
  }
}

bool CDataTypeVariable::toBoolean() {
  switch (m_type) {
    case VT_LONG: return m_long != 0;
    case VT_DOUBLE: return m_double != 0.0;
    case VT_BOOLEAN: return m_bool;
    case VT_STRING: {
      if (m_text.empty()) return false;
      if (m_text == "Y" || m_text == "y") return true;
      // Any beginning of "true" counts, in either case, and so does longer text that starts with
      // it: "t", "TR" and "trueish" are true. "yes" and "1" are false.
      return strncasecmp(m_text.c_str(), "true", std::min<size_t>(m_text.size(), 4)) == 0;
    }
    default: return false;
  }
}

CYMString CDataTypeVariable::toString() {
  switch (m_type) {
    case VT_LONG: return I64ToStr(m_long);
    // Six decimals are kept, so 1.5 becomes "1.500000" and 0.0000001 becomes "0.000000". Going
    // through text and back can lose precision.
    case VT_DOUBLE: return CYMString().Format("%f", m_double);
    case VT_BOOLEAN: return m_bool ? "true" : "false";
    case VT_STRING: return m_text;
    default: return CYMString();
  }
}

// The pointer leads to this value's own table, not to a copy. For other kinds the table is rebuilt
// on each call with the text form under "value", and the kind stays as it was. A void gives an
// empty table, and an object gives "value" with an empty text.
IParams* CDataTypeVariable::toParams() {
  if (m_type == VT_PARAMS) return &m_params;
  const bool hasContent = m_type != VT_VOID;
  const CYMString text = toString();
  m_params.ResetParam();
  if (hasContent) m_params.setValue("value", text);
  return &m_params;
}

// Each scalar case converts first and resets afterwards, because ResetContent clears the tag and
// the numbers the conversion reads. A double 3.7 changed to long becomes 3; a held object changed
// to long becomes -1 and its reference is released.
void CDataTypeVariable::ChangeToType(int type) {
  switch (type) {
    case VT_LONG: {
      const long v = toLong();
      ResetContent();
      m_type = VT_LONG;
      m_long = v;
      break;
    }
    case VT_DOUBLE: {
      const double v = toDouble();
      ResetContent();
      m_type = VT_DOUBLE;
      m_double = v;
      break;
    }
    case VT_BOOLEAN: {
      const bool v = toBoolean();
      ResetContent();
      m_type = VT_BOOLEAN;
      m_bool = v;
      break;
    }
    case VT_STRING: {
      const CYMString v = toString();
      ResetContent();
      m_type = VT_STRING;
      m_text = v;
      break;
    }
    case VT_PARAMS:
      // Shows m_params as it stands, without the reset that BecomeParams does.
      DropObject();
      m_type = VT_PARAMS;
      break;
    case VT_OBJECT:
      // A value that already holds an object keeps it; any other becomes an object value with a
      // null pointer.
      if (m_type != VT_OBJECT) {
        ResetContent();
        m_type = VT_OBJECT;
      }
      break;
    default:
      ResetContent();
      break;
  }
}

// ---- assignment

void CDataTypeVariable::Assign(const CYMString& text) {
  ResetContent();
  m_type = VT_STRING;
  m_text = text;
}

void CDataTypeVariable::Assign(double value) {
  ResetContent();
  m_type = VT_DOUBLE;
  m_double = value;
}

void CDataTypeVariable::Assign(bool value) {
  ResetContent();
  m_type = VT_BOOLEAN;
  m_bool = value;
}

void CDataTypeVariable::Assign(long value) {
  ResetContent();
  m_type = VT_LONG;
  m_long = value;
}

void CDataTypeVariable::AssignVoid() { ResetContent(); }

// A variable is unpacked and its content copied, so variables don't nest here. Any other object is
// shared by reference. Null still gives the object kind, with no object in it.
void CDataTypeVariable::AssignOject(CDataTypeBase* object) {
  if (object && object->GetObjType() == OBJ_VARIABLE) {
    if (auto* variable = dynamic_cast<CDataTypeVariable*>(object)) {
      Assign(*variable);
      return;
    }
  }
  if (!object) {
    ResetContent();
    m_type = VT_OBJECT;
    return;
  }
  HoldObject(object);
}

void CDataTypeVariable::Assign(CDataTypeVariable& other) {
  // Without this check, assigning a value to itself would release its object before reading it.
  if (&other == this) return;
  CDataTypeBase::Assign(&other);
  switch (other.m_type) {
    case VT_VOID:
      ResetContent();
      break;
    case VT_LONG:
      Assign(other.m_long);
      break;
    case VT_DOUBLE:
      Assign(other.m_double);
      break;
    case VT_BOOLEAN:
      Assign(other.m_bool);
      break;
    case VT_STRING:
      Assign(other.m_text);
      break;
    case VT_PARAMS:
      // The release comes before the tag changes; the other way round DropObject would see no
      // object kind and the reference would be lost.
      DropObject();
      m_type = VT_PARAMS;
      m_params.AssignData(&other.m_params);
      break;
    case VT_OBJECT: {
      CDataTypeBase* object = other.m_object;
      if (!object || !object->IsValidObject()) {
        // An object that is gone turns into the number zero. The L suffix selects the long
        // overload, as a plain 0 would be ambiguous between the numeric and pointer ones.
        Assign(0L);
      } else if (object->GetObjType() == OBJ_VARIABLE && dynamic_cast<CDataTypeVariable*>(object)) {
        // Copies the inner variable's content instead of holding the variable, down through
        // further levels if there are any.
        Assign(*dynamic_cast<CDataTypeVariable*>(object));
      } else {
        HoldObject(object);
      }
      break;
    }
  }
}

void CDataTypeVariable::Assign2(const CYMString& name, CDataTypeBase* value) {
  BecomeParams();
  m_params.setValue(name, value);
}

// Sets one named entry and keeps the others when this is already a table. Null pointers count as
// empty text.
void CDataTypeVariable::Assign(const char* name, const char* text) {
  BecomeParams();
  m_params.setValue(CYMString(name ? name : ""), CYMString(text ? text : ""));
}

// The kind becomes params whatever is passed, but entries are taken over only from a
// CDataTypeParams other than this value's own table.
void CDataTypeVariable::Assign(IParams* params) {
  BecomeParams();
  auto* source = dynamic_cast<CDataTypeParams*>(params);
  if (source && source != &m_params) m_params.AssignData(source);
}

int CDataTypeVariable::deleteParam(const CYMString& name) {
  if (m_type == VT_PARAMS) return m_params.remove(name);
  // For another kind this acts on the table toParams has just built, so the value's own content is
  // not changed.
  return toParams()->remove(name);
}

// ---- value-object operations

int CDataTypeVariable::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                            const CYMString& keyType, const CYMString& valueType, const CYMString& size) {
  if (CDataTypeBase::Init(context, name, value, keyType, valueType, size) != CYM_OK) return CYM_ERROR_FAILURE;
  // Without a declared kind the evaluated value keeps its own.
  if (!get_valuetype().empty()) set_type(get_valuetype());
  return CYM_OK;
}

void CDataTypeVariable::Clear() {
  ResetContent();
  m_text.clear();
  m_params.ResetParam();
  CDataTypeBase::Clear();
}

// Unlike Clear, this leaves m_params and the base class fields alone.
void CDataTypeVariable::ClearData() {
  ResetContent();
  m_text.clear();
}

// The copy is made by the engine, so without one there is no clone. Content is copied by Assign,
// which means that a held object is shared with the clone and gains a reference.
CValueObject* CDataTypeVariable::CloneValueObject() {
  IValueEngine* engine = GetEngine();
  CValueObject* made = engine ? engine->CreateDataType(OBJ_VARIABLE) : nullptr;
  if (!made) return nullptr;
  auto* clone = dynamic_cast<CDataTypeVariable*>(made);
  if (!clone) {
    // An object of an unexpected class is handed back for destruction instead of being leaked.
    made->DestroyGC();
    return nullptr;
  }
  clone->Assign(*this);
  return clone;
}

// Compares with plain value objects of the matching kind and converts nothing: a long 1 does not
// equal a double 1.0. Void, params and object values equal nothing, not even themselves.
bool CDataTypeVariable::IsEqual(CValueObject* other) {
  if (!other) return false;
  switch (m_type) {
    case VT_BOOLEAN: {
      auto* truth = dynamic_cast<CDataTypeBoolean*>(other);
      return truth && other->GetObjType() == OBJ_BOOLEAN && truth->get_databoolean() == m_bool;
    }
    case VT_DOUBLE: {
      auto* number = dynamic_cast<CDataTypeDouble*>(other);
      return number && other->GetObjType() == OBJ_DOUBLE && number->get_datadouble() == m_double;
    }
    case VT_STRING: {
      auto* text = dynamic_cast<CDataTypeString*>(other);
      return text && other->GetObjType() == OBJ_STRING && text->get_datastring() == m_text;
    }
    case VT_LONG: {
      auto* integer = dynamic_cast<CDataTypeInteger*>(other);
      return integer && integer->IsInteger() && integer->get_datalong() == m_long;
    }
    default:
      return false;
  }
}

// Kind and class are both checked before anything is changed, so a failed call leaves the old
// content in place.
int CDataTypeVariable::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  switch (other->GetObjType()) {
    case OBJ_VARIABLE: {
      auto* variable = dynamic_cast<CDataTypeVariable*>(other);
      if (!variable) return CYM_ERROR_FAILURE;
      Assign(*variable);
      return CYM_OK;
    }
    case OBJ_STRING: {
      auto* text = dynamic_cast<CDataTypeString*>(other);
      if (!text) return CYM_ERROR_FAILURE;
      Assign(text->get_datastring());
      return CYM_OK;
    }
    case OBJ_DOUBLE: {
      auto* number = dynamic_cast<CDataTypeDouble*>(other);
      if (!number) return CYM_ERROR_FAILURE;
      Assign(number->get_datadouble());
      return CYM_OK;
    }
    case OBJ_BOOLEAN: {
      auto* truth = dynamic_cast<CDataTypeBoolean*>(other);
      if (!truth) return CYM_ERROR_FAILURE;
      Assign(truth->get_databoolean());
      return CYM_OK;
    }
    case OBJ_PARAMS: {
      auto* params = dynamic_cast<CDataTypeParams*>(other);
      if (!params) return CYM_ERROR_FAILURE;
      DropObject();
      m_type = VT_PARAMS;
      m_params.AssignData(params);
      return CYM_OK;
    }
    default: {
      // Remaining kinds are accepted when they are integers, whatever their width.
      auto* integer = dynamic_cast<CDataTypeInteger*>(other);
      if (!integer || !integer->IsInteger()) return CYM_ERROR_FAILURE;
      Assign(integer->get_datalong());
      return CYM_OK;
    }
  }
}

// ---- serialised form

uint64_t CDataTypeVariable::GetStreamLength() {
  switch (m_type) {
    case VT_LONG:
    case VT_DOUBLE: return 8;
    case VT_BOOLEAN: return 1;
    // Two bytes of length and then the characters up to the first zero byte, the same measure
    // StreamToNetwork uses. "abc" takes 5 bytes.
    case VT_STRING: return 2 + strlen(m_text.c_str());
    default: return 0;
  }
}

int CDataTypeVariable::StreamToNetwork(CYMByteStreamNetwork& stream) {
  switch (m_type) {
    case VT_LONG:
      stream << static_cast<int64_t>(m_long);
      break;
    case VT_DOUBLE:
      stream << m_double;
      break;
    case VT_BOOLEAN:
      stream << static_cast<uint8_t>(m_bool ? 1 : 0);
      break;
    case VT_STRING: {
      const size_t length = strlen(m_text.c_str());
      // Nothing of an overlong text is written, and the stream is marked as failed unless an
      // earlier error is already recorded there. The limit has to fit the 16-bit length written
      // below.
      if (length > kMaxStreamText) {
        if (stream.GetWriteResult() == CYM_OK) stream.SetWriteResult(CYM_ERROR_STREAM);
        break;
      }
      stream << static_cast<uint16_t>(length);
      stream.Write(m_text.data(), length);
      break;
    }
    default:
      return CYM_ERROR_STREAM;
  }
  return stream.IsGood() ? CYM_OK : CYM_ERROR_FAILURE;
}

// Each case reads into a local and stores it once the read has succeeded, so a failed read leaves
// the old value. m_type is not changed.
int CDataTypeVariable::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  switch (m_type) {
    case VT_LONG: {
      int64_t v = 0;
      stream >> v;
      if (stream.GetReadResult() == CYM_OK) m_long = static_cast<long>(v);
      break;
    }
    case VT_DOUBLE: {
      double v = 0.0;
      stream >> v;
      if (stream.GetReadResult() == CYM_OK) m_double = v;
      break;
    }
    case VT_BOOLEAN: {
      uint8_t v = 0;
      stream >> v;
      if (stream.GetReadResult() == CYM_OK) m_bool = v != 0;
      break;
    }
    case VT_STRING: {
      uint16_t length = 0;
      stream >> length;
      if (stream.GetReadResult() != CYM_OK) break;
      // Must come before the read, because the length is from the stream and the buffer below has
      // room for kMaxStreamText bytes.
      if (length > kMaxStreamText) {
        stream.SetReadResult(CYM_ERROR_STREAM);
        break;
      }
      char text[kMaxStreamText];
      stream.Read(text, length);
      if (stream.GetReadResult() == CYM_OK) m_text.assign(text, length);
      break;
    }
    default:
      return CYM_ERROR_STREAM;
  }
  return stream.IsGood() ? CYM_OK : CYM_ERROR_FAILURE;
}

// ---- dumps

void CDataTypeVariable::Dump(unsigned indent, std::ostream& out) {
  for (unsigned i = 0; i < indent; ++i) out << "  ";
  out << "Begin Dump CDataTypeVariable:  " << "(name = " << get_name() << "  value = " << get_valuetype()
      << "  type = " << get_keytype() << ")" << "\n\n";
}

void CDataTypeVariable::Dump(std::ostream& out, bool full) {
  out << "variable " << get_name() << " type=" << getTypeName() << " value=" << toString() << "\n";
  if (!full) return;
  // The params count is that of m_params whatever the kind, so it can show entries left by an
  // earlier toParams.
  out << "  toLong=" << toLong() << " toDouble=" << toDouble() << " toBoolean=" << (toBoolean() ? "true" : "false")
      << " toString=" << toString() << " params=" << m_params.getCount() << "\n";
}

}  // namespace markvm
