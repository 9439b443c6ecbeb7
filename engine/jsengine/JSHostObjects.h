// The five host objects on every engine's global object: "application",
// "event", "context", "global" and "thisclass".
#pragma once

#include "jsengine/JSRuntime.h"

namespace markvm {

class CValueObject;

// Base of the host classes; they hold no data and serve through their
// static parts (class, function table, natives).
class JSBase {
 public:
  virtual ~JSBase() = default;
};

// "application": the application object of the current session.
class JSApplication : public JSBase {
 public:
  static const JSClass kClass;
  static const JSFunctionSpec kFunctions[];
  // Initialises the class on the global object; its prototype, null on
  // failure.
  static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
  static JSObject* Create(JSContext* cx, JS::HandleObject proto, CValueObject* value);
};

// "event": the current context's event.
class JSEvent : public JSBase {
 public:
  static const JSClass kClass;
  static const JSFunctionSpec kFunctions[];
  static JSObject* Create(JSContext* cx, CValueObject* event);
};

// "context": script variables of the current context by name, errors,
// containers, environment and utilities.
class JSXMLContext : public JSBase {
 public:
  static const JSClass kClass;
  static const JSFunctionSpec kFunctions[];
  static JSObject* Create(JSContext* cx, CValueObject* context);
};

// "global": the variables of the engine's global context.
class JSGlobal : public JSBase {
 public:
  static const JSClass kClass;
  static JSObject* Create(JSContext* cx, CValueObject* context);
};

// "thisclass": members of the class object in view.
class JSThisClass : public JSBase {
 public:
  static const JSClass kClass;
  static JSObject* Create(JSContext* cx, CValueObject* classObject);
};

}  // namespace markvm
