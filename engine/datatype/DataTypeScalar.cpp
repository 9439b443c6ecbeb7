/*
 * Implements the string, double and boolean values: assignment, comparison, hashing and their two
 * serialised forms. AssignData of all three goes through one template, which takes a value of the
 * same kind or converts a variable. The network form reads and writes a stream that keeps its own
 * error state, while the bytes form works at an offset in a buffer and asks GetBytesWindow for the
 * room before it touches anything. JsonQuote supplies the string's JSON form.
 */
#include "markvm/DataTypeScalar.h"

#include <cstring>
#include <sstream>

#include "markvm/CityHash.h"
#include "markvm/DataTypeVariable.h"

namespace markvm {

namespace {

// The variable behind a kind-1 object; null when it is none.
CDataTypeVariable* AsVariable(CValueObject* other) { return dynamic_cast<CDataTypeVariable*>(other); }

// The AssignData of a kind that holds one plain value in `field`: the null
// value changes nothing (CYM_OK), a T of `kind` gives its value, a variable gives
// `fromVariable` of it; anything else CYM_ERROR_FAILURE, with `data` unchanged.
template <typename T, typename V, typename FromVariable>
int AssignPlainData(V& data, CValueObject* other, OBJType kind, V T::*field, FromVariable fromVariable) {
  if (!other) return CYM_ERROR_FAILURE;
  const OBJType type = other->GetObjType();
  if (type == OBJ_NULL) return CYM_OK;
  // The variable is handled before the kind test, since its own kind never equals the target's and
  // it has to be converted instead.
  if (type == OBJ_VARIABLE) {
    CDataTypeVariable* variable = AsVariable(other);
    if (!variable) return CYM_ERROR_FAILURE;
    data = fromVariable(variable);
    return CYM_OK;
  }
  if (type != kind) return CYM_ERROR_FAILURE;
  T* same = dynamic_cast<T*>(other);
  if (!same) return CYM_ERROR_FAILURE;
  data = same->*field;
  return CYM_OK;
}

}  // namespace

CYMString JsonQuote(const CYMString& text) {
  CYMString out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Bytes are taken as unsigned, so those from 0x80 up pass through unchanged instead of turning
  // negative and being caught by the control test. UTF-8 sequences therefore stay whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out.AppendFormat("\\u%04x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- string

void CDataTypeString::Clear() {
  m_data.clear();
  CDataTypeBase::Clear();
}

void CDataTypeString::Assign(CDataTypeString* other) {
  if (!other) return;
  m_data = other->m_data;
  CDataTypeBase::Assign(other);
}

CValueObject* CDataTypeString::CloneValueObject() { return CloneSameKind(this); }

bool CDataTypeString::IsEqual(CValueObject* other) {
  auto* text = AsKind<CDataTypeString>(other, OBJ_STRING);
  return text && text->m_data == m_data;
}

int CDataTypeString::AssignData(CValueObject* other) {
  // The member pointer tells the template which field to read from a value of the same kind; the
  // lambda serves only the variable case.
  return AssignPlainData(m_data, other, OBJ_STRING, &CDataTypeString::m_data,
                         [](CDataTypeVariable* variable) { return variable->toString(); });
}

CYMString CDataTypeString::ToJson() { return JsonQuote(m_data); }

// Only the text up to the first zero byte is hashed. Equal strings still hash alike, though
// strings that differ only after a zero byte share a hash.
uint64_t CDataTypeString::GetHashValue() { return CityHash64(m_data.c_str(), strlen(m_data.c_str())); }

// The byte count goes first as 32 bits, because the reader needs it to know where the text ends.
int CDataTypeString::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << static_cast<uint32_t>(m_data.size());
  stream.Write(m_data.data(), m_data.size());
  return CYM_OK;
}

int CDataTypeString::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  uint32_t length = 0;
  stream >> length;
  // CYM_OK is returned even when the stream has failed; the caller learns of it from the stream's
  // own read result, and the old text stays.
  if (stream.GetReadResult() != CYM_OK) return CYM_OK;
  // Read in pieces, so a length that the stream does not hold costs no more
  // room than the bytes that are there.
  CYMString text;
  char piece[4096];
  uint32_t left = length;
  while (left > 0 && stream.GetReadResult() == CYM_OK) {
    // A length of 10000 is read as pieces of 4096, 4096 and 1808 bytes.
    const uint32_t n = left < sizeof(piece) ? left : static_cast<uint32_t>(sizeof(piece));
    stream.Read(piece, n);
    if (stream.GetReadResult() != CYM_OK) break;
    text.append(piece, n);
    left -= n;
  }
  // The text is collected aside and swapped in only when complete, so a stream that breaks off
  // leaves the old value whole.
  if (stream.GetReadResult() == CYM_OK) m_data.swap(text);
  return CYM_OK;
}

int CDataTypeString::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, GetStreamLength());
  if (!p) return CYM_ERROR_FAILURE;
  // Four bytes of length come before the text, so "abc" takes seven bytes.
  CYMPutBE32(p, static_cast<uint32_t>(m_data.size()));
  if (!m_data.empty()) memcpy(p + 4, m_data.data(), m_data.size());
  return CYM_OK;
}

int CDataTypeString::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  char* head = GetBytesWindow(bytes, offset, 4);
  if (!head) return CYM_ERROR_FAILURE;
  const uint32_t length = CYMGetBE32(head);
  // The length is widened before the addition: in 32 bits, 0xFFFFFFFF + 4 would wrap to 3 and pass
  // as a tiny window. The first window covers just the length field, this one the whole value.
  char* p = GetBytesWindow(bytes, offset, 4 + static_cast<uint64_t>(length));
  if (!p) return CYM_ERROR_FAILURE;
  m_data.assign(p + 4, length);
  return CYM_OK;
}

// ---- double

void CDataTypeDouble::Clear() {
  m_data = 0.0;
  CDataTypeBase::Clear();
}

void CDataTypeDouble::Assign(CDataTypeDouble* other) {
  if (!other) return;
  m_data = other->m_data;
  CDataTypeBase::Assign(other);
}

CValueObject* CDataTypeDouble::CloneValueObject() { return CloneSameKind(this); }

bool CDataTypeDouble::IsEqual(CValueObject* other) {
  auto* number = AsKind<CDataTypeDouble>(other, OBJ_DOUBLE);
  // The comparison is exact, with no tolerance, and a NaN is unequal even to itself.
  return number && number->m_data == m_data;
}

int CDataTypeDouble::AssignData(CValueObject* other) {
  return AssignPlainData(m_data, other, OBJ_DOUBLE, &CDataTypeDouble::m_data,
                         [](CDataTypeVariable* variable) { return variable->toDouble(); });
}

CYMString CDataTypeDouble::ToString() {
  std::ostringstream out;
  // The stream's default of six significant digits applies: 3.14159265 becomes "3.14159" and
  // 1234567 becomes "1.23457e+06".
  out << m_data;
  return out.str();
}

uint64_t CDataTypeDouble::GetHashValue() {
  // 0.0 and -0.0 compare equal but differ in their sign bit, so both get the hash 0 to keep equal
  // values on equal hashes.
  if (m_data == 0.0) return 0;
  uint64_t bits;
  memcpy(&bits, &m_data, sizeof(bits));
  return bits;
}

int CDataTypeDouble::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << m_data;
  return CYM_OK;
}

int CDataTypeDouble::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  if (stream.GetReadResult() != CYM_OK) {
    // A stream that had already failed resets the number to zero, whereas the string and the
    // boolean keep their old value.
    m_data = 0.0;
    return CYM_OK;
  }
  stream >> m_data;
  return CYM_OK;
}

int CDataTypeDouble::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, 8);
  if (!p) return CYM_ERROR_FAILURE;
  uint64_t bits;
  // memcpy takes the bit pattern without breaking the aliasing rules, so the number comes back bit
  // for bit.
  memcpy(&bits, &m_data, sizeof(bits));
  CYMPutBE64(p, bits);
  return CYM_OK;
}

int CDataTypeDouble::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, 8);
  if (!p) return CYM_ERROR_FAILURE;
  const uint64_t bits = CYMGetBE64(p);
  memcpy(&m_data, &bits, sizeof(m_data));
  return CYM_OK;
}

// ---- boolean

void CDataTypeBoolean::Clear() {
  m_data = false;
  CDataTypeBase::Clear();
}

void CDataTypeBoolean::Assign(CDataTypeBoolean* other) {
  if (!other) return;
  m_data = other->m_data;
  CDataTypeBase::Assign(other);
}

CValueObject* CDataTypeBoolean::CloneValueObject() { return CloneSameKind(this); }

bool CDataTypeBoolean::IsEqual(CValueObject* other) {
  auto* truth = AsKind<CDataTypeBoolean>(other, OBJ_BOOLEAN);
  return truth && truth->m_data == m_data;
}

int CDataTypeBoolean::AssignData(CValueObject* other) {
  return AssignPlainData(m_data, other, OBJ_BOOLEAN, &CDataTypeBoolean::m_data,
                         [](CDataTypeVariable* variable) { return variable->toBoolean(); });
}

int CDataTypeBoolean::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << static_cast<uint8_t>(m_data ? 1 : 0);
  return CYM_OK;
}

int CDataTypeBoolean::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  uint8_t byte = 0;
  stream >> byte;
  // Any nonzero byte counts as true, although the writer produces only 0 and 1.
  if (stream.GetReadResult() == CYM_OK) m_data = byte != 0;
  return CYM_OK;
}

int CDataTypeBoolean::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, 1);
  if (!p) return CYM_ERROR_FAILURE;
  *p = m_data ? 1 : 0;
  return CYM_OK;
}

int CDataTypeBoolean::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, 1);
  if (!p) return CYM_ERROR_FAILURE;
  m_data = *p != 0;
  return CYM_OK;
}

}  // namespace markvm
