// The JavaScript classes of the engine's data values.
#pragma once

#include "jsengine/JSRuntime.h"

namespace markvm {

class CValueObject;

// A new JavaScript object of the value's class, standing for the value (it
// never owns it); null when the kind has no class or the library fails.
JSObject* CreateValueJSObject(JSContext* cx, CValueObject* value);

// A new JavaScript object of the class "Class" standing for a class
// instance (kind 6). Its one method is `equal`. Reading any other property
// while a class function runs looks at the instance on top of the current
// context's class stack: "this" gives a new "Class" object for it, a name
// its public member (undefined when there is none); with no instance
// running the read fails. Properties written to the object stay on it and
// never reach the members. Null when the library fails.
JSObject* CreateClassJSObject(JSContext* cx, CValueObject* instance);

}  // namespace markvm
