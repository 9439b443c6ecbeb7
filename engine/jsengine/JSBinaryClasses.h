// The JavaScript classes of the bytes and message-block kinds.
#pragma once

struct JSContext;
class JSObject;

namespace markvm {

class CValueObject;

// A new JavaScript object of the value's class ("CDataTypeBytes" or
// "MessageBlock"), standing for the value (it never owns it); null for
// another kind or when the library fails.
JSObject* CreateBinaryJSObject(JSContext* cx, CValueObject* value);

}  // namespace markvm
