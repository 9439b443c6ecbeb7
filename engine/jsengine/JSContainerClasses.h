// The JavaScript classes of the containers, their iterators and the pair.
#pragma once

struct JSContext;
class JSObject;

namespace markvm {

class CValueObject;

// A new JavaScript object of the value's class (hash map, list, vector,
// array, stack, queue, their iterators, pair), standing for the value (it
// never owns it); null for another kind or when the library fails.
JSObject* CreateContainerJSObject(JSContext* cx, CValueObject* value);

}  // namespace markvm
