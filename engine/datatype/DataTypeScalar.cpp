#include "markvm/DataTypeScalar.h"

#include <cstring>
#include <sstream>

#include "markvm/CityHash.h"
#include "markvm/DataTypeVariable.h"

namespace markvm {

namespace {

// A new value of `self`'s kind from its engine, as T; null when none.
template <typename T>
T* MakeSameKind(T* self) {
  IValueEngine* engine = self->GetEngine();
  CValueObject* made = engine ? engine->CreateDataType(self->GetObjType()) : nullptr;
  if (!made) return nullptr;
  T* clone = dynamic_cast<T*>(made);
  if (!clone) made->DestroyGC();
  return clone;
}

// The variable behind a kind-1 object; null when it is none.
CDataTypeVariable* AsVariable(CValueObject* other) { return dynamic_cast<CDataTypeVariable*>(other); }

}  // namespace

CYMString JsonQuote(const CYMString& text) {
  CYMString out;
  out.reserve(text.size() + 2);
  out.push_back('"');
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

CValueObject* CDataTypeString::CloneValueObject() {
  CDataTypeString* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

bool CDataTypeString::IsEqual(CValueObject* other) {
  auto* text = dynamic_cast<CDataTypeString*>(other);
  return text && text->GetObjType() == OBJ_STRING && text->m_data == m_data;
}

int CDataTypeString::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  switch (other->GetObjType()) {
    case OBJ_NULL:
      return CYM_OK;
    case OBJ_STRING: {
      auto* text = dynamic_cast<CDataTypeString*>(other);
      if (!text) return CYM_ERROR_FAILURE;
      m_data = text->m_data;
      return CYM_OK;
    }
    case OBJ_VARIABLE: {
      CDataTypeVariable* variable = AsVariable(other);
      if (!variable) return CYM_ERROR_FAILURE;
      m_data = variable->toString();
      return CYM_OK;
    }
    default:
      return CYM_ERROR_FAILURE;
  }
}

CYMString CDataTypeString::ToJson() { return JsonQuote(m_data); }

uint64_t CDataTypeString::GetHashValue() { return CityHash64(m_data.c_str(), strlen(m_data.c_str())); }

int CDataTypeString::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << static_cast<uint32_t>(m_data.size());
  stream.Write(m_data.data(), m_data.size());
  return CYM_OK;
}

int CDataTypeString::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  uint32_t length = 0;
  stream >> length;
  if (stream.GetReadResult() != CYM_OK) return CYM_OK;
  // Read in pieces, so a length that the stream does not hold costs no more
  // room than the bytes that are there.
  CYMString text;
  char piece[4096];
  uint32_t left = length;
  while (left > 0 && stream.GetReadResult() == CYM_OK) {
    const uint32_t n = left < sizeof(piece) ? left : static_cast<uint32_t>(sizeof(piece));
    stream.Read(piece, n);
    if (stream.GetReadResult() != CYM_OK) break;
    text.append(piece, n);
    left -= n;
  }
  if (stream.GetReadResult() == CYM_OK) m_data.swap(text);
  return CYM_OK;
}

int CDataTypeString::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, GetStreamLength());
  if (!p) return CYM_ERROR_FAILURE;
  CYMPutBE32(p, static_cast<uint32_t>(m_data.size()));
  if (!m_data.empty()) memcpy(p + 4, m_data.data(), m_data.size());
  return CYM_OK;
}

int CDataTypeString::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  char* head = GetBytesWindow(bytes, offset, 4);
  if (!head) return CYM_ERROR_FAILURE;
  const uint32_t length = CYMGetBE32(head);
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

CValueObject* CDataTypeDouble::CloneValueObject() {
  CDataTypeDouble* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

bool CDataTypeDouble::IsEqual(CValueObject* other) {
  auto* number = dynamic_cast<CDataTypeDouble*>(other);
  return number && number->GetObjType() == OBJ_DOUBLE && number->m_data == m_data;
}

int CDataTypeDouble::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  switch (other->GetObjType()) {
    case OBJ_NULL:
      return CYM_OK;
    case OBJ_DOUBLE: {
      auto* number = dynamic_cast<CDataTypeDouble*>(other);
      if (!number) return CYM_ERROR_FAILURE;
      m_data = number->m_data;
      return CYM_OK;
    }
    case OBJ_VARIABLE: {
      CDataTypeVariable* variable = AsVariable(other);
      if (!variable) return CYM_ERROR_FAILURE;
      m_data = variable->toDouble();
      return CYM_OK;
    }
    default:
      return CYM_ERROR_FAILURE;
  }
}

CYMString CDataTypeDouble::ToString() {
  std::ostringstream out;
  out << m_data;
  return out.str();
}

uint64_t CDataTypeDouble::GetHashValue() {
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

CValueObject* CDataTypeBoolean::CloneValueObject() {
  CDataTypeBoolean* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

bool CDataTypeBoolean::IsEqual(CValueObject* other) {
  auto* truth = dynamic_cast<CDataTypeBoolean*>(other);
  return truth && truth->GetObjType() == OBJ_BOOLEAN && truth->m_data == m_data;
}

int CDataTypeBoolean::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  switch (other->GetObjType()) {
    case OBJ_NULL:
      return CYM_OK;
    case OBJ_BOOLEAN: {
      auto* truth = dynamic_cast<CDataTypeBoolean*>(other);
      if (!truth) return CYM_ERROR_FAILURE;
      m_data = truth->m_data;
      return CYM_OK;
    }
    case OBJ_VARIABLE: {
      CDataTypeVariable* variable = AsVariable(other);
      if (!variable) return CYM_ERROR_FAILURE;
      m_data = variable->toBoolean();
      return CYM_OK;
    }
    default:
      return CYM_ERROR_FAILURE;
  }
}

int CDataTypeBoolean::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << static_cast<uint8_t>(m_data ? 1 : 0);
  return CYM_OK;
}

int CDataTypeBoolean::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  uint8_t byte = 0;
  stream >> byte;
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
