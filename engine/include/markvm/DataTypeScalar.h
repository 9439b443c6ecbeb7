// The string, double and boolean kinds of the script language.
#pragma once

#include "markvm/DataTypeBase.h"

namespace markvm {

// Kind 16: a text. Serialised as its u32 big-endian length and its bytes.
class CDataTypeString : public CDataTypeBase {
 public:
  explicit CDataTypeString(IValueEngine* engine) : CDataTypeBase(engine, OBJ_STRING, "string") {}

  void set_data(const CYMString& text) { m_data = text; }
  CYMString get_datastring() const { return m_data; }
  // The zero-terminated text, valid while the value is unchanged.
  const char* GetStringPtr() const { return m_data.c_str(); }

  void Clear() override;
  void ClearData() override { m_data.clear(); }
  CValueObject* CloneValueObject() override;
  // Another string value with the same bytes.
  bool IsEqual(CValueObject* other) override;
  // From a string value or a variable (its text); the null value changes
  // nothing (CYM_OK); anything else CYM_ERROR_FAILURE, unchanged.
  int AssignData(CValueObject* other) override;
  CYMString ToString() override { return m_data; }
  // The text as a JSON string: quoted, with quotes, backslashes and control
  // characters escaped.
  CYMString ToJson() override;
  // CityHash64 of the text up to its first zero byte.
  uint64_t GetHashValue() override;
  uint64_t GetStreamLength() override { return 4 + m_data.size(); }
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  // Reads the length, then that many bytes; a length beyond what the stream
  // holds fails the stream without reserving room for it. The text changes
  // only when the whole form was read.
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  // The text and the declaration; nothing for null.
  void Assign(CDataTypeString* other);

 private:
  CYMString m_data;
};

// Kind 18: a double-precision number. Serialised as its IEEE-754 bits,
// big-endian (8 bytes), so every value, fractions included, survives.
class CDataTypeDouble : public CDataTypeBase {
 public:
  explicit CDataTypeDouble(IValueEngine* engine) : CDataTypeBase(engine, OBJ_DOUBLE, "double") {}

  void set_data(double value) { m_data = value; }
  double get_datadouble() const { return m_data; }

  void Clear() override;
  void ClearData() override { m_data = 0.0; }
  CValueObject* CloneValueObject() override;
  // Another double value with an equal number (NaN equals nothing).
  bool IsEqual(CValueObject* other) override;
  // From a double value or a variable (its number); the null value changes
  // nothing (CYM_OK); anything else CYM_ERROR_FAILURE, unchanged.
  int AssignData(CValueObject* other) override;
  // The standard stream's default form: 6 significant digits (2.5, 1e+06,
  // inf, nan).
  CYMString ToString() override;
  CYMString ToJson() override { return ToString(); }
  // 0 for both zeros, else the IEEE-754 bits.
  uint64_t GetHashValue() override;
  uint64_t GetStreamLength() override { return 8; }
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  // A stream that failed before the read sets the value to 0.0.
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  void Assign(CDataTypeDouble* other);

 private:
  double m_data = 0.0;
};

// Kind 19: a truth value. Serialised as one byte, 1 or 0 (any non-zero
// byte reads as true).
class CDataTypeBoolean : public CDataTypeBase {
 public:
  explicit CDataTypeBoolean(IValueEngine* engine) : CDataTypeBase(engine, OBJ_BOOLEAN, "boolean") {}

  void set_data(bool value) { m_data = value; }
  bool get_databoolean() const { return m_data; }

  void Clear() override;
  void ClearData() override { m_data = false; }
  CValueObject* CloneValueObject() override;
  bool IsEqual(CValueObject* other) override;
  // From a boolean value or a variable (its truth value); the null value
  // changes nothing (CYM_OK); anything else CYM_ERROR_FAILURE, unchanged.
  int AssignData(CValueObject* other) override;
  CYMString ToString() override { return m_data ? "true" : "false"; }
  CYMString ToJson() override { return ToString(); }
  uint64_t GetHashValue() override { return m_data ? 1 : 0; }
  uint64_t GetStreamLength() override { return 1; }
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  void Assign(CDataTypeBoolean* other);

 private:
  bool m_data = false;
};

// `text` as a quoted JSON string.
CYMString JsonQuote(const CYMString& text);

}  // namespace markvm
