#include "jsengine/JSValueClasses.h"

#include <cstdlib>
#include <cstring>

#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/ClassObject.h"
#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeScalar.h"

namespace markvm {

namespace {

// `this` of a method: the live value it stands for when it is of the kind,
// else null (the method then fails).
CValueObject* ThisValue(JSContext* cx, const JS::CallArgs& args, bool (*kindTest)(CValueObject*)) {
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  if (!mgr || !args.thisv().isObject()) return nullptr;
  CValueObject* value = mgr->LiveValueOf(&args.thisv().toObject());
  return value && kindTest(value) ? value : nullptr;
}

bool IsIntegerKind(CValueObject* v) { return v->IsDataType() && static_cast<CDataTypeBase*>(v)->IsInteger(); }
bool IsStringKind(CValueObject* v) { return dynamic_cast<CDataTypeString*>(v) != nullptr; }
bool IsDoubleKind(CValueObject* v) { return dynamic_cast<CDataTypeDouble*>(v) != nullptr; }
bool IsBooleanKind(CValueObject* v) { return dynamic_cast<CDataTypeBoolean*>(v) != nullptr; }
bool IsAnyData(CValueObject* v) { return v->IsDataType(); }

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const CYMString& text) {
  JSString* str = CJSRuntime::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The argument converted into a temporary value of the kind; null when the
// conversion refuses it (the temporary goes back to the engine).
CValueObject* Converted(JSContext* cx, OBJType type, JS::HandleValue arg) {
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  IValueEngine* engine = mgr ? mgr->GetValueEngine() : nullptr;
  CValueObject* temp = engine ? engine->CreateDataType(type) : nullptr;
  if (!temp) return nullptr;
  if (!mgr->JsvaluetoVar(arg, temp)) {
    temp->DestroyGC();
    return nullptr;
  }
  return temp;
}

bool ToStringMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  return self && ReturnText(cx, args, self->ToString());
}

// setValue of every class: the argument converted into this value.
bool SetValueMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  return mgr->JsvaluetoVar(args[0], self);
}

// equal of every class: the argument as a temporary of this kind compared
// with this value.
bool EqualMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  CValueObject* other = Converted(cx, self->GetObjType(), args[0]);
  if (!other) return false;
  args.rval().setBoolean(self->IsEqual(other));
  other->DestroyGC();
  return true;
}

bool IntegerToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  CDataTypeInteger* integer = static_cast<CDataTypeInteger*>(self);
  const OBJType type = self->GetObjType();
  if (type == OBJ_UINT64) {
    args.rval().setNumber(static_cast<double>(integer->get_datauint64()));
  } else {
    args.rval().setNumber(static_cast<double>(integer->get_dataint64()));
  }
  return true;
}

bool IntegerFromString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  if (args[0].isNull()) return true;
  if (!args[0].isString()) return false;
  CYMString text;
  if (!CJSRuntime::ToText(cx, args[0], text)) return false;
  CDataTypeInteger* integer = static_cast<CDataTypeInteger*>(self);
  if (self->GetObjType() == OBJ_UINT64) {
    integer->set_data(static_cast<unsigned long long>(strtoull(text.c_str(), nullptr, 10)));
  } else {
    integer->set_data(static_cast<long long>(strtoll(text.c_str(), nullptr, 10)));
  }
  return true;
}

bool StringToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsStringKind);
  if (!self) return false;
  args.rval().setInt32(atoi(static_cast<CDataTypeString*>(self)->GetStringPtr()));
  return true;
}

bool StringSize(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsStringKind);
  if (!self) return false;
  args.rval().setNumber(static_cast<double>(static_cast<CDataTypeString*>(self)->get_datastring().size()));
  return true;
}

bool StringToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsStringKind);
  // The text up to its first zero byte.
  return self && ReturnText(cx, args, CYMString(static_cast<CDataTypeString*>(self)->GetStringPtr()));
}

bool DoubleToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsDoubleKind);
  if (!self) return false;
  args.rval().setNumber(JS::CanonicalizeNaN(static_cast<CDataTypeDouble*>(self)->get_datadouble()));
  return true;
}

bool BooleanToBoolean(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsBooleanKind);
  if (!self) return false;
  args.rval().setBoolean(static_cast<CDataTypeBoolean*>(self)->get_databoolean());
  return true;
}

const JSFunctionSpec kIntegerFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0),   JS_FN("equal", EqualMethod, 0, 0),
    JS_FN("setValue", SetValueMethod, 0, 0),   JS_FN("toLong", IntegerToLong, 0, 0),
    JS_FN("fromString", IntegerFromString, 0, 0), JS_FS_END,
};
const JSFunctionSpec kStringFunctions[] = {
    JS_FN("toString", StringToString, 0, 0), JS_FN("equal", EqualMethod, 0, 0),
    JS_FN("setValue", SetValueMethod, 0, 0), JS_FN("toLong", StringToLong, 0, 0),
    JS_FN("size", StringSize, 0, 0),         JS_FS_END,
};
const JSFunctionSpec kDoubleFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0), JS_FN("toDouble", DoubleToDouble, 0, 0),
    JS_FN("equal", EqualMethod, 0, 0),       JS_FN("setValue", SetValueMethod, 0, 0),
    JS_FS_END,
};
const JSFunctionSpec kBooleanFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0), JS_FN("toBoolean", BooleanToBoolean, 0, 0),
    JS_FN("equal", EqualMethod, 0, 0),       JS_FN("setValue", SetValueMethod, 0, 0),
    JS_FS_END,
};
const JSFunctionSpec kDataFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0),
    JS_FN("setValue", SetValueMethod, 0, 0),
    JS_FS_END,
};

#define MARKVM_VALUE_CLASS(Name) {Name, CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps}
const JSClass kIntegerClasses[] = {
    MARKVM_VALUE_CLASS("DataTypeInt8"),   MARKVM_VALUE_CLASS("DataTypeInt16"),  MARKVM_VALUE_CLASS("DataTypeInt32"),
    MARKVM_VALUE_CLASS("DataTypeInt64"),  MARKVM_VALUE_CLASS("DataTypeUInt8"),  MARKVM_VALUE_CLASS("DataTypeUInt16"),
    MARKVM_VALUE_CLASS("DataTypeUInt32"), MARKVM_VALUE_CLASS("DataTypeUInt64"), MARKVM_VALUE_CLASS("DataTypeLong"),
};
const JSClass kStringClass = MARKVM_VALUE_CLASS("DataTypeString");
const JSClass kDoubleClass = MARKVM_VALUE_CLASS("DataTypeDouble");
const JSClass kBooleanClass = MARKVM_VALUE_CLASS("DataTypeBoolean");
const JSClass kDataClass = MARKVM_VALUE_CLASS("DataType");
#undef MARKVM_VALUE_CLASS

// ------------------------------------------------------------ "Class"

// equal: exactly one argument, an object value (kind 17), compared through
// the instance's IsEqual.
bool ClassEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  CValueObject* self = mgr && args.thisv().isObject() ? mgr->LiveValueOf(&args.thisv().toObject()) : nullptr;
  if (!self || self->GetObjType() != OBJ_CLASS || args.length() != 1) return false;
  CValueObject* other = nullptr;
  if (!mgr->JSObjectToVar(args[0], &other) || !other || other->GetObjType() != OBJ_OBJECT) return false;
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

bool ClassGet(JSContext* cx, JS::HandleObject, JS::HandleId id, JS::MutableHandleValue vp) {
  vp.setUndefined();
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  IJSScope* scope = mgr ? mgr->get_Context() : nullptr;
  CValueObject* running = scope ? scope->GetScopeClass() : nullptr;
  if (!running || running->GetObjType() != OBJ_CLASS) return false;
  JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
  CYMString name;
  if (!CJSRuntime::ToText(cx, idValue, name)) return false;
  if (name.empty()) return true;
  if (name == "this") {
    JSObject* obj = CreateClassJSObject(cx, running);
    if (!obj) return false;
    vp.setObject(*obj);
    return true;
  }
  auto* instance = dynamic_cast<CClassObject*>(running);
  CDataTypeBase* member = nullptr;
  if (!instance || instance->GetClassDataType(name, &member) != CYM_OK || !member) return true;
  return mgr->ValueObjectTojsvalue(member, vp);
}

// Writes are accepted and kept on the object, where later reads find them
// before the hook.
const CJSNamedProxyHandler kClassHandler(&ClassGet, kProxyFunctionsSlot, true);
const JSClass kClassClass = PROXY_CLASS_DEF("Class", kProxyClassFlags);
const JSFunctionSpec kClassFunctions[] = {
    JS_FN("equal", ClassEqual, 1, 0),
    JS_FS_END,
};

}  // namespace

JSObject* CreateClassJSObject(JSContext* cx, CValueObject* instance) {
  if (!cx || !instance) return nullptr;
  return NewNamedProxy(cx, &kClassHandler, &kClassClass, instance, kClassFunctions);
}

JSObject* CreateValueJSObject(JSContext* cx, CValueObject* value) {
  if (!cx || !value || !value->IsDataType()) return nullptr;
  const OBJType type = value->GetObjType();
  const JSClass* cls = &kDataClass;
  const JSFunctionSpec* functions = kDataFunctions;
  if (type >= OBJ_INT8 && type <= OBJ_LONG) {
    cls = &kIntegerClasses[type - OBJ_INT8];
    functions = kIntegerFunctions;
  } else if (type == OBJ_STRING) {
    cls = &kStringClass;
    functions = kStringFunctions;
  } else if (type == OBJ_DOUBLE) {
    cls = &kDoubleClass;
    functions = kDoubleFunctions;
  } else if (type == OBJ_BOOLEAN) {
    cls = &kBooleanClass;
    functions = kBooleanFunctions;
  }
  JS::RootedObject obj(cx, JS_NewObject(cx, cls));
  if (!obj || !JS_DefineFunctions(cx, obj, functions)) return nullptr;
  CJSRuntime::SetPrivate(obj, value);
  return obj;
}

}  // namespace markvm
