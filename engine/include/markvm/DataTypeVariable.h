// The dynamically typed value of the script language.
#pragma once

#include <ostream>

#include "markvm/DataTypeParams.h"

namespace markvm {

// Kind 1. Holds one content of a changing kind and converts between kinds
// on request. The text and the parameter set are the variable's own and
// live as long as it does; the set keeps its entries while the variable has
// another kind. An object content is held with one reference: the object's
// thread-safe count when it has one (the engine's network and service
// objects), else its value-object count; the reference goes whenever the
// variable stops holding it.
class CDataTypeVariable : public CDataTypeBase {
 public:
  enum VType : int32_t {
    VT_VOID = 0,
    VT_LONG = 1,
    VT_DOUBLE = 2,
    VT_BOOLEAN = 3,
    VT_STRING = 4,
    VT_PARAMS = 5,
    VT_OBJECT = 6,
  };
  static constexpr int kTypeCount = 7;

  explicit CDataTypeVariable(IValueEngine* engine);
  ~CDataTypeVariable() override;
  CDataTypeVariable(const CDataTypeVariable&) = delete;
  CDataTypeVariable& operator=(const CDataTypeVariable&) = delete;

  VType getvtype() const { return m_type; }
  CYMString getTypeName() const { return getTypeName(m_type); }
  // "void", "long", "double", "boolean", "string", "params", "object"; empty
  // for another number.
  static CYMString getTypeName(int type);
  // The first kind whose name agrees with `text`, ignoring case, over the
  // shorter of the two lengths and at most `n` characters; void when none.
  static VType getTypeFromName(const CYMString& text, size_t n = CYMString::npos);
  void set_type(const CYMString& text) { ChangeToType(getTypeFromName(text)); }
  // Converts the content in place to `type`.
  void ChangeToType(int type);

  // long: the value; double: truncated (NaN 0, beyond the range its
  // nearest end); boolean: 1/0; string: atol; other kinds -1.
  long toLong();
  long getLong() { return toLong(); }
  // long, double: the number; boolean 1.0/0.0; string: atof; other -1.0.
  double toDouble();
  double getDouble() { return toDouble(); }
  // long, double: not zero; boolean: the value; string: "Y", "y", or a
  // prefix of up to 4 characters of "true" (case ignored); else false.
  bool toBoolean();
  bool getBoolean() { return toBoolean(); }
  // void, params, object: empty; long: decimal; double: six decimals;
  // boolean: "true"/"false"; string: the text.
  CYMString toString();
  CYMString getString() { return toString(); }
  CDataTypeBase* toObject() const { return m_type == VT_OBJECT ? m_object : nullptr; }
  CDataTypeBase* getObject() const { return toObject(); }
  // The content as a parameter view, the kind unchanged: params gives the
  // own set; void an emptied own set; the other kinds an own set holding
  // one string entry "value" with the content's text.
  IParams* toParams();

  void Assign(const char* text) { Assign(CYMString(text ? text : "")); }
  void Assign(const CYMString& text);
  void Assign(double value);
  void Assign(bool value);
  void Assign(long value);
  void Assign(int value) { Assign(static_cast<long>(value)); }
  void AssignVoid();
  // A variable is copied; any other object is held (see the class note).
  void AssignOject(CDataTypeBase* object);
  // The declaration, the kind and the content of `other`.
  void Assign(CDataTypeVariable& other);
  void Assign(CDataTypeVariable* other) {
    if (other) Assign(*other);
  }
  // Turn params (the own set emptied first when the kind was another) and
  // store an entry.
  void Assign(const CYMString& name, CDataTypeVariable* value) { Assign2(name, value); }
  void Assign2(const CYMString& name, CDataTypeBase* value);
  void Assign(const char* name, const char* text);
  void Assign(IParams* params);

  IParams* getParams() { return m_type == VT_PARAMS ? &m_params : nullptr; }
  uint64_t getParamCount() { return m_type == VT_PARAMS ? m_params.getCount() : 0; }
  CYMString getParamName(int index) { return m_type == VT_PARAMS ? m_params.getNameAt(index) : CYMString(); }
  CDataTypeBase* getParam(const CYMString& name) { return m_type == VT_PARAMS ? m_params.getvalue(name) : nullptr; }
  int deleteParam(const CYMString& name);
  // The own parameter set, whatever the kind.
  CDataTypeParams& GetOwnParams() { return m_params; }

  // The held object's thread-safe reference base, when the kind is object
  // and the object is live and has one; else null.
  CYMReferenceControlT<CYMMutexThread>* GetObjectForRef() const;
  // Takes / drops one reference of the held object; the count, or 0.
  int64_t AddObjectReference();
  virtual int64_t DecReference();

  // The base declaration step (the value evaluated into this variable),
  // then the kind from the value type attribute when one is declared.
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;
  // Drops the object, void, and resets the own set; then the declaration.
  void Clear() override;
  // Drops the object and turns void; the own set keeps its entries.
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  bool IsEqual(CValueObject* other) override;
  int AssignData(CValueObject* other) override;
  CYMString ToString() override { return toString(); }
  CYMString ToJson() override { return CYMString(); }
  uint64_t GetHashValue() override { return 0; }
  // long 8, double 8, boolean 1, string 2 + length; no form otherwise.
  uint64_t GetStreamLength() override;
  // CYM_ERROR_STREAM for the kinds without a form; CYM_ERROR_FAILURE when the stream failed.
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject*, uint64_t) override { return CYM_ERROR_NOT_SUPPORTED; }
  int StreamFromBytes(CValueObject*, uint64_t) override { return CYM_ERROR_NOT_SUPPORTED; }

  virtual void Dump(unsigned indent, std::ostream& out);
  void Dump(std::ostream& out, bool full);
  int Serialize(CYMString&) { return CYM_OK; }
  void Encode(CYMString&) {}

  // The longest text the serialised form carries.
  static constexpr size_t kMaxStreamText = 32766;

 private:
  // Holds `object` (taking its reference first), dropping what was held.
  void HoldObject(CDataTypeBase* object);
  void DropObject();
  // Turns params, emptying the own set when the kind was another.
  void BecomeParams();
  void ResetContent();

  VType m_type = VT_VOID;
  long m_long = 0;
  double m_double = 0.0;
  bool m_bool = false;
  CDataTypeBase* m_object = nullptr;
  CYMString m_text;
  CDataTypeParams m_params;
};

}  // namespace markvm
