// The engine's factory of value objects, indexed by kind.
#pragma once

#include "markvm/ValueObject.h"

namespace markvm {

class CMarkVm;

// Creates every value object of an engine new and deletes it when it comes
// back; it keeps no free lists and its statistics stay zero. Used on its
// engine's thread only, unlocked.
class CValueObjectManager {
 public:
  // Makes a new object of one kind for the engine; null when it cannot.
  typedef CValueObject* (*CreateOperation)(CMarkVm* engine);

  explicit CValueObjectManager(CMarkVm* engine);

  // Fills the creation table; CYM_OK.
  int Init();
  // The manager holds no objects: nothing to release; CYM_OK.
  int UnInit() { return CYM_OK; }

  // A new object of the kind, registered with the engine under a fresh
  // object id; null for a kind outside 0 to 82, one without a creation
  // operation, or when the operation makes none.
  CValueObject* CreateDataType(OBJType type);
  // The kind of the type name; null for an empty name, "errortype" and
  // "max", and (traced as "no type " and the name) when none can be made.
  CValueObject* CreateDataTypeByName(const CYMString& name);
  // Unregisters the object, clears and deletes it. A value the engine does
  // not hold registered (null, already destroyed, never made here) is
  // ignored.
  void DestroyDataType(CValueObject* value);
  // One line per kind 0 to 82 with its name and statistics.
  CYMString PrintInfo() const;

  // Installs or replaces the creation operation of a kind: kinds whose
  // classes are built outside the runtime register themselves here.
  void SetCreateOperation(OBJType type, CreateOperation operation);

  // The runtime's own kinds.
  static CValueObject* CreateEventObject(CMarkVm* engine);
  static CValueObject* CreateSessionObject(CMarkVm* engine);
  // Registered for "longmap" and "stringmap", which have no class: no object.
  static CValueObject* CreateLongMap(CMarkVm* engine);
  static CValueObject* CreateStringMap(CMarkVm* engine);

  // The scalar, params, pointer, null, variable and timer kinds.
  static CValueObject* CreateVariable(CMarkVm* engine);
  static CValueObject* CreateInt8Object(CMarkVm* engine);
  static CValueObject* CreateInt16Object(CMarkVm* engine);
  static CValueObject* CreateInt32Object(CMarkVm* engine);
  static CValueObject* CreateInt64Object(CMarkVm* engine);
  static CValueObject* CreateUInt8Object(CMarkVm* engine);
  static CValueObject* CreateUInt16Object(CMarkVm* engine);
  static CValueObject* CreateUInt32Object(CMarkVm* engine);
  static CValueObject* CreateUInt64Object(CMarkVm* engine);
  static CValueObject* CreateLongObject(CMarkVm* engine);
  static CValueObject* CreateStringObject(CMarkVm* engine);
  static CValueObject* CreateObjectObject(CMarkVm* engine);
  static CValueObject* CreateDoubleObject(CMarkVm* engine);
  static CValueObject* CreateBooleanObject(CMarkVm* engine);
  static CValueObject* CreateParamsObject(CMarkVm* engine);
  static CValueObject* CreatePointerObject(CMarkVm* engine);
  static CValueObject* CreateTimerObject(CMarkVm* engine);
  static CValueObject* CreateNullObject(CMarkVm* engine);

 private:
  struct Statistics {
    int64_t freeCount = 0;
    int64_t allocCount = 0;
    uint32_t objectSize = 0;
    uint32_t total = 0;
  };

  CMarkVm* m_engine;
  Statistics m_statistics[OBJ_MAX];
  CreateOperation m_create[OBJ_MAX] = {};
};

}  // namespace markvm
