// Base of every value a script can see or hold.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"
#include "markvm/ObjType.h"
#include "markvm/ValueEngine.h"

struct JSContext;
class JSObject;

namespace markvm {

class CDataTypePointer;

// Handle through which extension modules hold script values
// (CYMAutoPtr<IXmlObjectType>).
class IXmlObjectType : public virtual IYMReferenceControl {};

class IValueObject : public IXmlObjectType {};

// A value object lives on its engine's thread; its reference count is neither
// locked nor atomic. The last release does not delete it but hands it back to
// its engine, which pools or deletes it. An object without an engine is not
// destroyed by its last release (DestroyGC or its owner deletes it).
class CValueObject : public CYMReferenceControlT<CYMMutexNullSingleThread>, public IValueObject {
 public:
  static constexpr uint64_t kFingerprint = 0x3ade68b1;

  CValueObject(IValueEngine* engine, OBJType type, const CYMString& typeName);
  // A copy is a new, unregistered object of the same kind, engine and access
  // level: no references, no object id, no pool slot.
  CValueObject(const CValueObject& other);
  CValueObject& operator=(const CValueObject&) = delete;
  ~CValueObject() override;

  // Resets the access level and the pool link; kinds reset their value and
  // chain up.
  virtual void Clear();
  // Empties the value in place.
  virtual void ClearData() {}
  virtual JSObject* GetJSObject(JSContext* cx);
  virtual CValueObject* CloneValueObject() { return nullptr; }
  virtual bool IsEqual(CValueObject* other);
  virtual int AssignData(CValueObject* other);
  virtual bool IsDataType() { return false; }
  // Serialised forms; kinds without one keep these defaults (CYM_ERROR_NOT_SUPPORTED, length 0).
  virtual int StreamToBytes(CValueObject* bytes, uint64_t offset);
  virtual int StreamFromBytes(CValueObject* bytes, uint64_t offset);
  virtual int StreamFromNetwork(CYMByteStreamNetwork& stream);
  virtual int StreamToNetwork(CYMByteStreamNetwork& stream);
  virtual uint64_t GetStreamLength() { return 0; }
  virtual CYMString ToString() { return CYMString(); }
  virtual CYMString ToJson() { return CYMString(); }
  virtual uint64_t GetHashValue() { return 0; }

  // True while the object has not been destroyed. Pooled objects keep their
  // fingerprint, so this alone cannot tell a live value from recycled memory:
  // see IsLiveObject.
  bool IsValidObject() const { return m_fingerprint == kFingerprint; }

  // True when `value` is the live value that the engine registered under
  // `objectId`. Decided by the engine's table of live objects; `value` is not
  // touched unless the table holds it, so a stale pointer is safe to ask
  // about, and a pooled and reissued object (new id) is not taken for the
  // value it used to be.
  static bool IsLiveObject(const IValueEngine* engine, const CValueObject* value, uint64_t objectId);

  // A new pointer value (kind 47) from the engine that refers to this
  // object; null when the engine gives none. The caller owns it.
  CDataTypePointer* GetPointer();

  // Hands the object back at once: to its engine, or deletes it when it has
  // none; a shared owner left only gives up its share. Returns CYM_OK.
  int DestroyGC();
  // An owner more that shares this value (a params entry stored by
  // reference). Every hand-back to the engine first gives up one such share,
  // so the value goes only when its last owner hands it back.
  void AddSharedOwner() { ++m_sharedOwners; }
  bool HasSharedOwner() const { return m_sharedOwners != 0; }
  // True when a share was left and is given up now: the hand-back ends there.
  bool ReleaseSharedOwner() {
    if (m_sharedOwners == 0) return false;
    --m_sharedOwners;
    return true;
  }
  // Traces the kind and the fingerprint with the object's address.
  void DumpInfo() const;

  static OBJType GetTypeByName(const CYMString& name);
  static CYMString GetTypeName(OBJType type);

  OBJType GetObjType() const { return m_objType; }
  const CYMString& GetTypeName() const { return *m_typeName; }
  IValueEngine* GetEngine() const { return m_engine; }
  uint8_t GetAccess() const { return m_access; }
  void SetAccess(uint8_t level) { m_access = level; }
  int32_t GetPoolIndex() const { return m_poolIndex; }
  void SetPoolIndex(int32_t index) { m_poolIndex = index; }
  CValueObject* GetNextFree() const { return m_nextFree; }
  void SetNextFree(CValueObject* next) { m_nextFree = next; }
  uint64_t GetObjectId() const { return m_objectId; }
  void SetObjectId(uint64_t id) { m_objectId = id; }

 protected:
  // The last release: back to the engine; nothing without one.
  void OnReferenceDestory() override;

 private:
  // Every value of a kind shares one text of its type name, kept for the
  // life of the process (see ValueObject.cpp).
  static const CYMString* SharedTypeName(OBJType type, const CYMString& typeName);

  uint64_t m_fingerprint;
  const CYMString* m_typeName;
  IValueEngine* m_engine;
  CValueObject* m_nextFree = nullptr;
  uint64_t m_objectId = 0;
  OBJType m_objType;
  int32_t m_poolIndex = 0;
  uint32_t m_sharedOwners = 0;
  uint8_t m_access = 0;  // 0 none, 1 private, 2 public, 3 protected
};

// A new value of the kind from the engine, as T; null when there is no
// engine, it gives none, or it gives another class (that value is handed
// back).
template <typename T>
T* CreateValueAs(IValueEngine* engine, OBJType type) {
  CValueObject* made = engine ? engine->CreateDataType(type) : nullptr;
  T* value = dynamic_cast<T*>(made);
  if (!value && made) made->DestroyGC();
  return value;
}

}  // namespace markvm
