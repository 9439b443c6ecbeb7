// A script value holding one object of the engine's embedded Python
// interpreter.
#pragma once

#include "markvm/DataTypeBase.h"

struct _object;  // PyObject
struct _ts;      // PyThreadState

namespace markvm {

// Kind 48 ("pyvariable"). Owns exactly one Python reference of the object
// it holds. Used on its engine's thread while that thread holds the
// interpreter lock with the engine's sub-interpreter. The value remembers
// the sub-interpreter its object belongs to: once that one has ended (Python
// switched off for the engine) the object is forgotten, not released, since
// releasing it would touch a finished interpreter. No serialised form, no
// text, no hash.
class CDataTypePyVariable : public CDataTypeBase {
 public:
  explicit CDataTypePyVariable(IValueEngine* engine);
  ~CDataTypePyVariable() override;
  CDataTypePyVariable(const CDataTypePyVariable&) = delete;
  CDataTypePyVariable& operator=(const CDataTypePyVariable&) = delete;

  // Stores the name and the attributes; with a context runs
  // "name=value" ("name=0" without a value) in the main module of the
  // engine's interpreter and holds the result. CYM_ERROR_FAILURE for an empty name and
  // for a statement that does not run (traced; the held object unchanged).
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  // Drops the held object and holds `object`, taking a reference.
  void SetPyObject(_object* object);
  // The held object, borrowed; null when none.
  _object* GetPyObject() const { return m_object; }
  // Holds other's object (one more reference) and copies its declaration.
  void Assign(CDataTypePyVariable* other);

  // Hold a new int, float, bool or str (from UTF-8) in place of the held
  // object; an object the interpreter cannot build leaves none held.
  void SetFromLong(long value);
  void SetFromDouble(double value);
  void SetFromBool(bool value);
  void SetFromText(const CYMString& text);
  // str() of the held object in strict ASCII, up to its first zero byte;
  // false when none is held, str() fails or the text is not ASCII.
  bool GetAsciiText(CYMString& out);
  // The held object read as a Python int (-1 for an object that is not
  // one); false when none is held. The interpreter's error is cleared.
  bool GetLong(long& out);
  bool GetDouble(double& out);

  void Clear() override;
  void ClearData() override { Drop(); }
  CValueObject* CloneValueObject() override;
  // Builds a Python object from an integer, string, double, boolean, Python
  // value or variable (see the table in the source). CYM_ERROR_FAILURE for null and for
  // a kind without a conversion (then holding nothing); a null value leaves
  // the value unchanged.
  int AssignData(CValueObject* other) override;
  // Python's equality of the two held objects; false when either holds none
  // or the comparison fails.
  bool IsEqual(CValueObject* other) override;

 private:
  // Holds `object`, whose reference is handed over (new reference).
  void Hold(_object* object);
  void Drop();

  _object* m_object = nullptr;
  _ts* m_owner = nullptr;  // the sub-interpreter the object belongs to
};

}  // namespace markvm
