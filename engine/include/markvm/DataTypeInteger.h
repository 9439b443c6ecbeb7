// The nine integer kinds of the script language.
#pragma once

#include "markvm/DataTypeBase.h"

namespace markvm {

// One integer of the width and signedness of T. Getters and setters convert
// by the ordinary two's-complement rules (the value is kept when it fits,
// else the low bits). Text and JSON are the decimal value; the serialised
// form is the value big-endian in sizeof(T) bytes.
template <typename T>
class CDataTypeIntegerT : public CDataTypeInteger {
 public:
  CDataTypeIntegerT(IValueEngine* engine, OBJType type, const CYMString& typeName)
      : CDataTypeInteger(engine, type, typeName) {}

  // The value at the kind's own width.
  T get_data() const { return m_data; }

  signed char get_dataint8() override { return static_cast<signed char>(m_data); }
  short get_dataint16() override { return static_cast<short>(m_data); }
  int get_dataint32() override { return static_cast<int>(m_data); }
  long long get_dataint64() override { return static_cast<long long>(m_data); }
  unsigned char get_datauint8() override { return static_cast<unsigned char>(m_data); }
  unsigned short get_datauint16() override { return static_cast<unsigned short>(m_data); }
  unsigned int get_datauint32() override { return static_cast<unsigned int>(m_data); }
  unsigned long long get_datauint64() override { return static_cast<unsigned long long>(m_data); }
  long get_datalong() override { return static_cast<long>(m_data); }
  void set_data(signed char value) override { m_data = static_cast<T>(value); }
  void set_data(short value) override { m_data = static_cast<T>(value); }
  void set_data(int value) override { m_data = static_cast<T>(value); }
  void set_data(long long value) override { m_data = static_cast<T>(value); }
  void set_data(unsigned char value) override { m_data = static_cast<T>(value); }
  void set_data(unsigned short value) override { m_data = static_cast<T>(value); }
  void set_data(unsigned int value) override { m_data = static_cast<T>(value); }
  void set_data(unsigned long long value) override { m_data = static_cast<T>(value); }
  void set_datalong(long value) override { m_data = static_cast<T>(value); }

  // Value 0, then the declaration.
  void Clear() override;
  void ClearData() override { m_data = 0; }
  // A new value of the same kind from the engine with this one assigned;
  // null when the engine gives none.
  CValueObject* CloneValueObject() override;
  // Another integer kind read at this kind's width equals this value.
  bool IsEqual(CValueObject* other) override;
  // From an integer kind (read at this width) or a variable (its long); the
  // null value changes nothing (CYM_OK); anything else CYM_ERROR_FAILURE, unchanged.
  int AssignData(CValueObject* other) override;
  CYMString ToString() override;
  CYMString ToJson() override { return ToString(); }
  // Widened to 64 bits by the value's signedness.
  uint64_t GetHashValue() override;
  uint64_t GetStreamLength() override { return sizeof(T); }
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

 protected:
  // The value and the declaration of `other`; nothing for null.
  void AssignFrom(CDataTypeIntegerT* other);
  // The other integer's getter of this kind's width.
  static T ReadAtWidth(CDataTypeInteger* other);

  T m_data = 0;
};

extern template class CDataTypeIntegerT<signed char>;
extern template class CDataTypeIntegerT<short>;
extern template class CDataTypeIntegerT<int>;
extern template class CDataTypeIntegerT<long long>;
extern template class CDataTypeIntegerT<unsigned char>;
extern template class CDataTypeIntegerT<unsigned short>;
extern template class CDataTypeIntegerT<unsigned int>;
extern template class CDataTypeIntegerT<unsigned long long>;
extern template class CDataTypeIntegerT<long>;

#define MARKVM_INTEGER_KIND(Class, T, Kind, Name)                                   \
  class Class : public CDataTypeIntegerT<T> {                                     \
   public:                                                                        \
    explicit Class(IValueEngine* engine) : CDataTypeIntegerT<T>(engine, Kind, Name) {} \
    using CDataTypeIntegerT<T>::set_data;                                         \
    void Assign(Class* other) { AssignFrom(other); }                              \
  };

MARKVM_INTEGER_KIND(CDataTypeInt8, signed char, OBJ_INT8, "int8")
MARKVM_INTEGER_KIND(CDataTypeInt16, short, OBJ_INT16, "int16")
MARKVM_INTEGER_KIND(CDataTypeInt32, int, OBJ_INT32, "int32")
MARKVM_INTEGER_KIND(CDataTypeInt64, long long, OBJ_INT64, "int64")
MARKVM_INTEGER_KIND(CDataTypeUInt8, unsigned char, OBJ_UINT8, "uint8")
MARKVM_INTEGER_KIND(CDataTypeUInt16, unsigned short, OBJ_UINT16, "uint16")
MARKVM_INTEGER_KIND(CDataTypeUInt32, unsigned int, OBJ_UINT32, "uint32")
MARKVM_INTEGER_KIND(CDataTypeUInt64, unsigned long long, OBJ_UINT64, "uint64")
MARKVM_INTEGER_KIND(CDataTypeLong, long, OBJ_LONG, "long")

#undef MARKVM_INTEGER_KIND

}  // namespace markvm
