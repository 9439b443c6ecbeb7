// The object holder, pointer and null kinds: values without plain data of
// their own. None of them has a serialised form.
#pragma once

#include <cstddef>

#include "markvm/DataTypeBase.h"

namespace markvm {

// Kind 17: holds one value object with one reference of it. Each change
// takes the new reference before it releases the old one, so storing the
// object already held changes nothing. The holder never destroys the object
// itself: its last release does.
class CDataTypeObject : public CDataTypeBase {
 public:
  explicit CDataTypeObject(IValueEngine* engine) : CDataTypeBase(engine, OBJ_OBJECT, "object") {}
  ~CDataTypeObject() override;
  CDataTypeObject(const CDataTypeObject&) = delete;
  CDataTypeObject& operator=(const CDataTypeObject&) = delete;

  // Holds `object` and releases the previous one; null does nothing.
  void set_data(CDataTypeBase* object) { set_data(static_cast<CValueObject*>(object)); }
  void set_data(std::nullptr_t) {}
  // The same for a value object of a kind without data (a timer object).
  void set_data(CValueObject* object);
  // The held object when it is a script value, else null.
  CDataTypeBase* get_dataobject() const { return dynamic_cast<CDataTypeBase*>(m_object); }
  // The held object of whatever kind.
  CValueObject* get_datavalue() const { return m_object; }
  // The object `other` holds (when it holds one) and the declaration.
  void Assign(CDataTypeObject* other);

  void Clear() override;
  void ClearData() override;
  // A new holder of the same object (one more reference).
  CValueObject* CloneValueObject() override;
  // Another holder of the same, present object.
  bool IsEqual(CValueObject* other) override;
  // From another holder or a variable holding an object: holds that object
  // too; an empty source keeps what is held; the null value changes
  // nothing (CYM_OK); anything else CYM_ERROR_FAILURE.
  int AssignData(CValueObject* other) override;

 private:
  void Release();

  CValueObject* m_object = nullptr;
};

// Kind 47: refers to another value without owning it or taking a reference.
// The target lives by its own references. Whether it still lives is asked
// of the engine's table of live objects under the id the target had when it
// was set (so a target that went back to its pool, or was handed out again
// as a new value, counts as none, and a dead target is never read); a target
// that no engine registered is checked by its fingerprint.
class CDataTypePointer : public CDataTypeBase {
 public:
  explicit CDataTypePointer(IValueEngine* engine) : CDataTypeBase(engine, OBJ_POINTER, "pointer") {}

  void set_data(CValueObject* target);
  CValueObject* get_datapointer() const { return m_target; }
  // The target while it lives (see the class note), else null.
  CValueObject* GetLiveTarget() const;

  void Clear() override;
  void ClearData() override {
    m_target = nullptr;
    m_targetId = 0;
  }
  CValueObject* CloneValueObject() override;
  // Another pointer with the same target (two without target are equal).
  bool IsEqual(CValueObject* other) override;
  // From another pointer (its target); the null value changes nothing (CYM_OK);
  // anything else CYM_ERROR_FAILURE.
  int AssignData(CValueObject* other) override;

  virtual void Assign(CDataTypePointer* other);

 private:
  CValueObject* m_target = nullptr;
  uint64_t m_targetId = 0;  // the target's object id when it was set
};

// Kind 52: the null value. It equals every value and every kind accepts it
// in AssignData without change.
class CDataTypeNull : public CDataTypeBase {
 public:
  explicit CDataTypeNull(IValueEngine* engine) : CDataTypeBase(engine, OBJ_NULL, "null") {}

  CValueObject* CloneValueObject() override;
  bool IsEqual(CValueObject* other) override { return other != nullptr; }
  int AssignData(CValueObject* other) override { return other ? CYM_OK : CYM_ERROR_FAILURE; }

  virtual void set_data(CValueObject*) {}
  // The declaration only.
  void Assign(CDataTypeNull* other) { CDataTypeBase::Assign(other); }
};

}  // namespace markvm
