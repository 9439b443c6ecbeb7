// The JavaScript classes of the engine's data values.
#pragma once

#include "jsengine/JSRuntime.h"

namespace markvm {

class CValueObject;

// A new JavaScript object of the value's class, standing for the value (it
// never owns it); null when the kind has no class or the library fails.
JSObject* CreateValueJSObject(JSContext* cx, CValueObject* value);

}  // namespace markvm
