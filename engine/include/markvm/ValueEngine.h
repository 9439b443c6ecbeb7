// What a value object needs of the engine that owns it.
#pragma once

#include <cstdint>

#include "markvm/ObjType.h"

namespace markvm {

class CValueObject;
class CXmlEvent;

// The engine (CMarkVm) implements this; every operation runs on the engine's
// thread. The value layer reaches its engine only through it.
class IValueEngine {
 public:
  // A value of the kind from the engine's value-object manager, registered in
  // the engine's table of live objects under a fresh object id (a pooled
  // value is re-registered); null when the kind cannot be made. The caller
  // owns it and hands it back with DestroyDataType or DestroyGC.
  virtual CValueObject* CreateDataType(OBJType type) = 0;

  // Takes a value back: it leaves the table of live objects and is cleared
  // and pooled, or deleted. A value that is not in the table (null, already
  // idle in a pool, or never registered) is ignored, so a value returns to
  // its pool once however often it is handed back.
  virtual void DestroyDataType(CValueObject* value) = 0;

  // The live value registered under the object id, null when none is.
  virtual CValueObject* GetClassObject(uint64_t objectId) const = 0;

  // What the timer object needs on each expiry. The engine (CMarkVm)
  // implements them with members of the same signatures: take and give back
  // the engine's thread for embedded code (nesting), and run an event that
  // the engine owns from then on. The defaults do nothing and release the
  // event.
  virtual void AcquireThread() {}
  virtual void ReleaseThread() {}
  virtual void ExecuteEvent(CXmlEvent* event);

 protected:
  virtual ~IValueEngine() = default;
};

}  // namespace markvm
