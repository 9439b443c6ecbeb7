/*
 * Implements the integer values of the different widths as one template over the C++ type.
 * Assignment and comparison first read the other integer through the getter for this type, so both
 * work at the width of the value they are called on. Binary buffers receive the number in
 * big-endian order, while network streams get the unsigned type of the same width. The explicit
 * instantiations at the end create the usable types.
 */
#include "markvm/DataTypeInteger.h"

#include <type_traits>

#include "markvm/DataTypeVariable.h"

namespace markvm {

template <typename T>
void CDataTypeIntegerT<T>::Clear() {
  m_data = 0;
  CDataTypeInteger::Clear();
}

template <typename T>
T CDataTypeIntegerT<T>::ReadAtWidth(CDataTypeInteger* other) {
  // One branch is compiled for each instantiated type. A new type needs its own branch here, or
  // the function would end without a return.
  if constexpr (std::is_same<T, signed char>::value) return other->get_dataint8();
  if constexpr (std::is_same<T, short>::value) return other->get_dataint16();
  if constexpr (std::is_same<T, int>::value) return other->get_dataint32();
  if constexpr (std::is_same<T, long long>::value) return other->get_dataint64();
  if constexpr (std::is_same<T, unsigned char>::value) return other->get_datauint8();
  if constexpr (std::is_same<T, unsigned short>::value) return other->get_datauint16();
  if constexpr (std::is_same<T, unsigned int>::value) return other->get_datauint32();
  if constexpr (std::is_same<T, unsigned long long>::value) return other->get_datauint64();
  if constexpr (std::is_same<T, long>::value) return other->get_datalong();
}

template <typename T>
void CDataTypeIntegerT<T>::AssignFrom(CDataTypeIntegerT* other) {
  if (!other) return;
  m_data = other->m_data;
  // A clone also shares the declaration and so keeps the name; AssignData copies only the number.
  CDataTypeBase::Assign(other);
}

template <typename T>
CValueObject* CDataTypeIntegerT<T>::CloneValueObject() {
  CDataTypeIntegerT* clone = MakeSameKind(this);
  if (clone) clone->AssignFrom(this);
  return clone;
}

template <typename T>
bool CDataTypeIntegerT<T>::IsEqual(CValueObject* other) {
  CDataTypeInteger* integer = AsInteger(other);
  if (!integer) return false;
  return ReadAtWidth(integer) == m_data;
}

template <typename T>
int CDataTypeIntegerT<T>::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  // A null value is accepted and leaves the number as it is.
  if (other->GetObjType() == OBJ_NULL) return CYM_OK;
  if (other->GetObjType() == OBJ_VARIABLE) {
    auto* variable = dynamic_cast<CDataTypeVariable*>(other);
    if (!variable) return CYM_ERROR_FAILURE;
    m_data = static_cast<T>(variable->toLong());
    return CYM_OK;
  }
  CDataTypeInteger* integer = AsInteger(other);
  if (!integer) return CYM_ERROR_FAILURE;
  m_data = ReadAtWidth(integer);
  return CYM_OK;
}

template <typename T>
CYMString CDataTypeIntegerT<T>::ToString() {
  if constexpr (std::is_signed<T>::value) {
    // Widened first, so a signed char is written as a number and not as a character.
    return I64ToStr(static_cast<int64_t>(m_data));
  } else {
    return U64ToStr(static_cast<uint64_t>(m_data));
  }
}

template <typename T>
uint64_t CDataTypeIntegerT<T>::GetHashValue() {
  if constexpr (std::is_signed<T>::value) {
    // Sign extension makes equal signed numbers hash alike at any width: -1 gives the same hash as
    // a signed char and as a long long.
    return static_cast<uint64_t>(static_cast<int64_t>(m_data));
  } else {
    return static_cast<uint64_t>(m_data);
  }
}

namespace {

// The unsigned type of the same width, for the byte order helpers.
template <typename T>
using Wire = typename std::make_unsigned<T>::type;

// Writes the most significant byte first. A short of 0x1234 is shifted by 8 for the first byte,
// 0x12, and by 0 for the second, 0x34.
template <typename T>
void PutBig(char* p, T value) {
  const Wire<T> v = static_cast<Wire<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * (sizeof(T) - 1 - i))) & 0xff);
  }
}

template <typename T>
T GetBig(const char* p) {
  uint64_t v = 0;
  // Each byte is read as unsigned, since a negative char would set the higher bits as well. The
  // bytes FF FE give 0xFFFE, which as a short is -2.
  for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<T>(static_cast<Wire<T>>(v));
}

}  // namespace

template <typename T>
int CDataTypeIntegerT<T>::StreamToNetwork(CYMByteStreamNetwork& stream) {
  stream << static_cast<Wire<T>>(m_data);
  return CYM_OK;
}

template <typename T>
int CDataTypeIntegerT<T>::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  Wire<T> v = 0;
  stream >> v;
  // A failed read leaves the earlier number in place.
  if (stream.GetReadResult() == CYM_OK) m_data = static_cast<T>(v);
  return CYM_OK;
}

template <typename T>
int CDataTypeIntegerT<T>::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  // The whole number must fit: a 4-byte int goes into 10 bytes at offset 6 at the latest.
  char* p = GetBytesWindow(bytes, offset, sizeof(T));
  if (!p) return CYM_ERROR_FAILURE;
  PutBig<T>(p, m_data);
  return CYM_OK;
}

template <typename T>
int CDataTypeIntegerT<T>::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  char* p = GetBytesWindow(bytes, offset, sizeof(T));
  if (!p) return CYM_ERROR_FAILURE;
  m_data = GetBig<T>(p);
  return CYM_OK;
}

// The member bodies are defined in this source file, so other sources can link only against the
// types instantiated here.
template class CDataTypeIntegerT<signed char>;
template class CDataTypeIntegerT<short>;
template class CDataTypeIntegerT<int>;
template class CDataTypeIntegerT<long long>;
template class CDataTypeIntegerT<unsigned char>;
template class CDataTypeIntegerT<unsigned short>;
template class CDataTypeIntegerT<unsigned int>;
template class CDataTypeIntegerT<unsigned long long>;
// long is a distinct type even where it is as wide as int or long long, so it needs its own
// instantiation.
template class CDataTypeIntegerT<long>;

}  // namespace markvm
