/*
 * Gives engine values their JavaScript side: a class, a method table and the native functions that
 * act on the value behind an object. CreateValueJSObject chooses the class and tables by the
 * value's kind and binds the value to the new object; a later method call goes back from `this` to
 * the live value, checks its kind and then works on it. Arguments come in through the engine
 * manager's conversions, often as a temporary that is handed back before the method returns. Class
 * instances use a named proxy instead, whose getter reads members from the class running in the
 * current scope.
 */
#include "jsengine/JSValueClasses.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/ClassObject.h"
#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypePyVariable.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TimerObject.h"

namespace markvm {

namespace {

// The manager kept with the JavaScript context. Methods that have already got a value from
// ThisValue use the result without a null test, since ThisValue gives no value when there is no
// manager.
CJSEngineMgr* Manager(JSContext* cx) { return CJSEngineMgr::GetContextData(cx); }

// The live value `this` stands for, null when there is none.
CValueObject* ThisValue(JSContext* cx, const JS::CallArgs& args) {
  CJSEngineMgr* mgr = Manager(cx);
  // A script can call a method with any `this`, for example through call(5). toObject may only be
  // used on an object value, so this test has to come before the lookup.
  if (!mgr || !args.thisv().isObject()) return nullptr;
  return mgr->LiveValueOf(&args.thisv().toObject());
}

// `this` as a live value of the kind tested, else null (the method then
// fails).
CValueObject* ThisValue(JSContext* cx, const JS::CallArgs& args, bool (*kindTest)(CValueObject*)) {
  CValueObject* value = ThisValue(cx, args);
  return value && kindTest(value) ? value : nullptr;
}

// An exact kind test as a template, so that each kind has a plain function whose address can be
// passed as `kindTest`.
template <OBJType kType>
bool IsKind(CValueObject* v) {
  return v->GetObjType() == kType;
}
// IsDataType has to be asked first: the cast to CDataTypeBase is only valid for a data value.
bool IsIntegerKind(CValueObject* v) { return v->IsDataType() && static_cast<CDataTypeBase*>(v)->IsInteger(); }
bool IsAnyData(CValueObject* v) { return v->IsDataType(); }

// The cast rests entirely on the kind test, so T must be the class whose values report kType; the
// compiler does not notice a wrong pair. Null passes through unchanged, which leaves callers one
// test for a missing, dead or wrong `this`.
template <class T, OBJType kType>
T* This(JSContext* cx, const JS::CallArgs& args) {
  return static_cast<T*>(ThisValue(cx, args, &IsKind<kType>));
}

// The result is set only once the string exists. When it cannot be made the false is passed on by
// the calling method as its own outcome.
bool ReturnText(JSContext* cx, const JS::CallArgs& args, const CYMString& text) {
  JSString* str = CJSRuntime::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The value's JavaScript object as the result; undefined when it has none.
bool ReturnValueObject(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
  // Success is reported in every case, so a null value, such as the target of a pointer that has
  // gone, reads as undefined in the script and does not fail the call.
  args.rval().setUndefined();
  JSObject* obj = value ? value->GetJSObject(cx) : nullptr;
  if (obj) args.rval().setObject(*obj);
  return true;
}

// The argument rules of equal, setValue and fromString: without an
// argument the call succeeds with an undefined result; an undefined
// argument is traced as void and fails; a null one is traced and succeeds
// without a result. True when the rules settled the call (its outcome in
// `ok`).
bool SettledByArgumentRules(const JS::CallArgs& args, bool& ok, const char* who = "JSVariable::setValue") {
  // The result slot is separate from the argument slots, so the arguments can still be read after
  // this.
  args.rval().setUndefined();
  // The count is tested first because args[0] may only be read when there is an argument. Taken
  // together, equal() and equal(null) give undefined and equal(undefined) fails the call; only
  // another argument reaches a comparison that gives true or false.
  if (args.length() < 1) {
    ok = true;
    return true;
  }
  if (args[0].isUndefined()) {
    CYM_TRACE(0, who << " is void");
    ok = false;
    return true;
  }
  if (args[0].isNull()) {
    CYM_TRACE(0, who << " is null");
    ok = true;
    return true;
  }
  return false;
}

// The argument converted into a temporary value of the kind; null when the
// conversion refuses it. The caller hands the temporary back.
CValueObject* Converted(JSContext* cx, OBJType type, JS::HandleValue arg) {
  CJSEngineMgr* mgr = Manager(cx);
  IValueEngine* engine = mgr ? mgr->GetValueEngine() : nullptr;
  // The new value goes straight into TakeConverted, so after a null result there is nothing here
  // to hand back. A value that does come out belongs to the caller, which ends it with DestroyGC
  // as KeyText, CompareConverted and VarGetParamName do.
  return engine ? mgr->TakeConverted(arg, engine->CreateDataType(type)) : nullptr;
}

// A key argument through a temporary string value (JavaScript strings and
// wrapped values that a string takes).
bool KeyText(JSContext* cx, JS::HandleValue arg, CYMString& out) {
  // A string's text is what the temporary would hold.
  if (arg.isString()) return CJSRuntime::ToText(cx, arg, out);
  // Anything but a JavaScript string needs a real conversion into a string value. When that is
  // refused, `out` keeps what it had and the caller must not use it as a key.
  CValueObject* temp = Converted(cx, OBJ_STRING, arg);
  if (!temp) return false;
  // The text is copied out before the temporary goes back, as the temporary may not be touched
  // after DestroyGC.
  out = temp->ToString();
  temp->DestroyGC();
  return true;
}

// equal of the scalar kinds: the argument as a temporary of this kind
// compared with this value; fails when the conversion fails.
bool CompareConverted(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
  // Reads args[0], so a caller must have made sure of at least one argument: EqualMethod and
  // NullEqual do so through the shared rules, the double and boolean methods by counting. The
  // temporary gets this value's own kind, so IsEqual compares two values of the same kind whatever
  // the script passed.
  CValueObject* other = Converted(cx, self->GetObjType(), args[0]);
  if (!other) return false;
  args.rval().setBoolean(self->IsEqual(other));
  other->DestroyGC();
  return true;
}

// The value a pointer refers to, while it lives.
CValueObject* LiveTarget(CDataTypePointer* pointer) { return pointer->GetLiveTarget(); }

// ------------------------------------------------------------ shared methods

bool ToStringMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  return self && ReturnText(cx, args, self->ToString());
}

// equal of the integer and string kinds, with the shared argument rules.
bool EqualMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  if (!self) return false;
  bool ok = true;
  // `ok` is returned here and not simply true, because a settled call may have failed: an
  // undefined argument settles it with false.
  if (SettledByArgumentRules(args, ok)) return ok;
  return CompareConverted(cx, args, self);
}

// setValue of the integer and string kinds, with the shared argument rules:
// succeeds exactly when the conversion does.
bool SetValueMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  if (!self) return false;
  // The kind only picks the wording of the traces; the conversion below is the same for every
  // kind. Besides the integers and strings, the table for data kinds without a class of their own
  // uses this method too.
  const bool isLong = self->GetObjType() == OBJ_LONG;
  bool ok = true;
  if (SettledByArgumentRules(args, ok, isLong ? "CDataTypeLong::setValue" : "JSVariable::setValue")) return ok;
  // Converts straight into this value, without a temporary in between. The result stays undefined
  // from the argument rules, so a script sees success or failure and no returned value.
  if (Manager(cx)->JsvaluetoVar(args[0], self)) return true;
  if (isLong) CYM_TRACE(0, "CDataTypeLong::setValue error");
  return false;
}

// getPointer of every kind: a new pointer to this value, kept by the
// current context as a temporary, as its JavaScript object.
bool GetPointerMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CValueObject* self = ThisValue(cx, args, &IsAnyData);
  if (!self) return false;
  // The new pointer belongs to this function until a scope accepts it. Each way out before that
  // has to hand it back, or it would be left without an owner.
  CDataTypePointer* pointer = self->GetPointer();
  if (!pointer) {
    if (self->GetObjType() == OBJ_UINT64) CYM_TRACE(0, "uint64 GetPointer failure");
    return false;
  }
  IJSScope* scope = Manager(cx)->get_Context();
  // Once the scope answers CYM_OK it owns the pointer and destroys it when it ends, so the success
  // path must not call DestroyGC. A scope that keeps no temporaries answers
  // CYM_ERROR_NOT_SUPPORTED, the default of IJSScope, and getPointer then fails.
  if (!scope || scope->ScopeAddTempValue(pointer) != CYM_OK) {
    // No context to keep it: the pointer could not outlive this call.
    pointer->DestroyGC();
    return false;
  }
  return ReturnValueObject(cx, args, pointer);
}

// ------------------------------------------------------------ integer kinds

bool IntegerToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  CDataTypeInteger* integer = static_cast<CDataTypeInteger*>(self);
  // The kind decides how the low 32 bits are read. An int64 of -1 gives 4294967295 while a long of
  // -1 gives -1, and a uint64 of 4294967301 gives 5. The unsigned readings go through a double
  // because setInt32 cannot hold anything above 2147483647.
  switch (self->GetObjType()) {
    case OBJ_INT64:
    case OBJ_UINT64:
      // The low 32 bits read as unsigned.
      args.rval().setNumber(static_cast<double>(integer->get_datauint32()));
      break;
    case OBJ_LONG: args.rval().setInt32(static_cast<int32_t>(integer->get_dataint32())); break;
    case OBJ_UINT8:
    case OBJ_UINT16:
    case OBJ_UINT32: args.rval().setNumber(static_cast<double>(integer->get_datauint32())); break;
    default: args.rval().setInt32(integer->get_dataint32()); break;
  }
  return true;
}

bool IntegerFromString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  bool ok = true;
  if (SettledByArgumentRules(args, ok)) return ok;
  // Only a real JavaScript string is accepted. A number or a wrapped string value fails here,
  // whereas setValue would hand it to the conversion.
  if (!args[0].isString()) {
    CYM_TRACE(0, "JSVariable::setValue is void");
    return false;
  }
  CYMString text;
  if (!CJSRuntime::ToText(cx, args[0], text)) return false;
  CDataTypeInteger* integer = static_cast<CDataTypeInteger*>(self);
  // Each group of kinds has a parser of its own width and sign, and the cast passes the number to
  // set_data in that same type, so a uint32 text of 4294967295 does not go through a signed type.
  // The default branch serves int64 and long.
  switch (self->GetObjType()) {
    case OBJ_INT8:
    case OBJ_INT16:
    case OBJ_INT32: integer->set_data(static_cast<int>(StrTo32(text))); break;
    case OBJ_UINT8:
    case OBJ_UINT16:
    case OBJ_UINT32: integer->set_data(static_cast<unsigned int>(StrToU32(text))); break;
    case OBJ_UINT64: integer->set_data(static_cast<unsigned long long>(StrToU64(text))); break;
    default: integer->set_data(static_cast<long long>(StrTo64(text))); break;
  }
  return true;
}

bool IntegerHi(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  const uint64_t bits = static_cast<CDataTypeInteger*>(self)->get_datauint64();
  // Only int64 gives a signed upper half, so that Hi * 4294967296 + Lo rebuilds the value. For -1,
  // Hi is -1 and Lo is 4294967295, and -4294967296 + 4294967295 is -1 again.
  if (self->GetObjType() == OBJ_INT64) {
    args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
  } else {
    // For the other kinds the upper half is unsigned: a uint64 with the bits 0xFFFFFFFF00000001
    // gives 4294967295 here and 1 from Lo.
    args.rval().setNumber(static_cast<double>(static_cast<uint32_t>(bits >> 32)));
  }
  return true;
}

bool IntegerLo(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsIntegerKind);
  if (!self) return false;
  // The lower half is unsigned for int64 as well, since the sign is carried by Hi alone. Returned
  // as a signed number it would break the sum of the two halves whenever bit 31 is set.
  args.rval().setNumber(static_cast<double>(static_cast<CDataTypeInteger*>(self)->get_datauint32()));
  return true;
}

// toInt64 and toUInt64 are in the tables but give nothing: a JavaScript
// number cannot hold every 64-bit value (Hi and Lo give the halves).
bool IntegerNoResult(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  // False fails the call, so a script that tries these methods does not carry on with an undefined
  // number.
  return false;
}

// The six methods common to the integer kinds, kept in one macro so that the three tables below
// cannot drift apart. It has no trailing comma and no end mark: each table adds its own entries
// and has to close with JS_FS_END, which is how the engine finds the end of the list.
#define MARKVM_INTEGER_METHODS                                                                          \
  JS_FN("toString", ToStringMethod, 0, 0), JS_FN("equal", EqualMethod, 0, 0),                           \
      JS_FN("setValue", SetValueMethod, 0, 0), JS_FN("toLong", IntegerToLong, 0, 0),                    \
      JS_FN("fromString", IntegerFromString, 0, 0), JS_FN("getPointer", GetPointerMethod, 0, 0)
const JSFunctionSpec kIntegerFunctions[] = {MARKVM_INTEGER_METHODS, JS_FS_END};
// IntegerHi and IntegerLo themselves accept every integer kind; it is this table and the next that
// offer them on the 64-bit kinds only.
const JSFunctionSpec kInt64Functions[] = {
    MARKVM_INTEGER_METHODS,         JS_FN("Hi", IntegerHi, 0, 0), JS_FN("Lo", IntegerLo, 0, 0),
    JS_FN("toInt64", IntegerNoResult, 0, 0), JS_FS_END,
};
const JSFunctionSpec kUInt64Functions[] = {
    MARKVM_INTEGER_METHODS,          JS_FN("Hi", IntegerHi, 0, 0), JS_FN("Lo", IntegerLo, 0, 0),
    JS_FN("toUInt64", IntegerNoResult, 0, 0), JS_FS_END,
};
#undef MARKVM_INTEGER_METHODS

// ------------------------------------------------------------ string

bool StringToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeString, OBJ_STRING>(cx, args);
  if (!self) return false;
  // atoi takes the number at the front of the text and ignores the rest: "12ab" gives 12, while
  // "ab" and an empty text give 0. No error is reported to the script for text that is not a
  // number.
  args.rval().setInt32(atoi(self->GetStringPtr()));
  return true;
}

bool StringSize(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeString, OBJ_STRING>(cx, args);
  if (!self) return false;
  // Counts everything stored, zero bytes included, so it can exceed the length of what toString
  // gives: for the three bytes 'a', zero, 'b' the size is 3 and toString returns "a".
  args.rval().setNumber(static_cast<double>(self->get_datastring().size()));
  return true;
}

bool StringToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeString, OBJ_STRING>(cx, args);
  // The text up to its first zero byte.
  return self && ReturnText(cx, args, CYMString(self->GetStringPtr()));
}

// A new message-block value holding a copy of the text's bytes; the value
// is the caller's (it is not kept by the context).
bool StringToMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeString, OBJ_STRING>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  IValueEngine* engine = Manager(cx)->GetValueEngine();
  CValueObject* made = engine ? engine->CreateDataType(OBJ_MSGBLOCK) : nullptr;
  // The kind is checked and then the interface is looked up with dynamic_cast, since appending
  // needs IMessageBlockValue and not the CValueObject that the engine returns. A null `made` ends
  // up as a null `chain` too, so one test covers both failures.
  auto* chain = made && made->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<IMessageBlockValue*>(made) : nullptr;
  if (!chain) {
    // An engine that makes no message block is no error for the script: the call succeeds with
    // undefined. A value of the wrong sort is still owned here and must be handed back.
    if (made) made->DestroyGC();
    return true;
  }
  CYMString text = self->get_datastring();
  // The non-const copy provides a writable pointer to the bytes. An empty text passes null with
  // length 0, so no address of a first character is taken.
  CYMMessageBlock data(text.size(), text.empty() ? nullptr : &text[0], 0, text.size());
  chain->AppendMessageBlock(&data);
  JSObject* obj = made->GetJSObject(cx);
  if (!obj) {
    // Without a JavaScript object nothing would refer to the new value once this function returns,
    // so it is given up here.
    made->DestroyGC();
    return true;
  }
  args.rval().setObject(*obj);
  return true;
}

// toString is the string's own version, which stops at the first zero byte, while equal, setValue
// and getPointer are the shared ones.
const JSFunctionSpec kStringFunctions[] = {
    JS_FN("toString", StringToString, 0, 0),
    JS_FN("equal", EqualMethod, 0, 0),
    JS_FN("setValue", SetValueMethod, 0, 0),
    JS_FN("toLong", StringToLong, 0, 0),
    JS_FN("size", StringSize, 0, 0),
    JS_FN("toMessageBlock", StringToMessageBlock, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------ double and boolean

bool DoubleToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeDouble, OBJ_DOUBLE>(cx, args);
  if (!self) return false;
  // SpiderMonkey keeps the type of a value in bit patterns that belong to NaN. A NaN that comes
  // from outside may carry any such bits, so it must be turned into the one standard NaN before it
  // is stored, or it could be read back as a value of another type.
  args.rval().setNumber(JS::CanonicalizeNaN(self->get_datadouble()));
  return true;
}

// Exactly one argument is compared; any other count gives undefined.
bool DoubleEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsKind<OBJ_DOUBLE>);
  if (!self) return false;
  args.rval().setUndefined();
  // equal() and equal(1, 2) both succeed with undefined and compare nothing. The shared argument
  // rules are not used here, so undefined and null go to the conversion like any other argument.
  if (args.length() != 1) return true;
  return CompareConverted(cx, args, self);
}

bool DoubleSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsKind<OBJ_DOUBLE>);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  // The outcome of the conversion is the outcome of the call, unlike the boolean's setValue, which
  // drops it. Undefined and null are left to the conversion here as well.
  return Manager(cx)->JsvaluetoVar(args[0], self);
}

bool BooleanToBoolean(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeBoolean, OBJ_BOOLEAN>(cx, args);
  if (!self) return false;
  args.rval().setBoolean(self->get_databoolean());
  return true;
}

bool BooleanEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsKind<OBJ_BOOLEAN>);
  if (!self) return false;
  args.rval().setUndefined();
  // Arguments after the first are ignored, whereas the double's equal wants exactly one.
  if (args.length() < 1) return true;
  return CompareConverted(cx, args, self);
}

// Exactly one argument is converted, and the call succeeds whatever the
// conversion gives.
bool BooleanSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsKind<OBJ_BOOLEAN>);
  if (!self) return false;
  args.rval().setUndefined();
  // setValue(true, false) has two arguments and therefore changes nothing, yet it succeeds just as
  // a refused conversion does. A script cannot tell from the call whether the value changed.
  if (args.length() == 1) (void)Manager(cx)->JsvaluetoVar(args[0], self);
  return true;
}

const JSFunctionSpec kDoubleFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0), JS_FN("toDouble", DoubleToDouble, 0, 0),
    JS_FN("equal", DoubleEqual, 0, 0),       JS_FN("setValue", DoubleSetValue, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0), JS_FS_END,
};
const JSFunctionSpec kBooleanFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0), JS_FN("toBoolean", BooleanToBoolean, 0, 0),
    JS_FN("equal", BooleanEqual, 0, 0),      JS_FN("setValue", BooleanSetValue, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0), JS_FS_END,
};

// ------------------------------------------------------------ object holder, pointer, null

// equal of the holder and the pointer: the argument must wrap a live value.
bool WrappedEqual(JSContext* cx, unsigned argc, JS::Value* vp, OBJType kind) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args);
  // The kind comes in as an ordinary parameter because holder, pointer and params share this body.
  // A native function has no room for such a parameter, so each kind has a thin function of its
  // own that adds it.
  if (!self || self->GetObjType() != kind) return false;
  bool ok = true;
  if (SettledByArgumentRules(args, ok)) return ok;
  CValueObject* other = nullptr;
  // `other` is the value behind the argument and stays with its owner. Nothing is handed back
  // here, in contrast to CompareConverted, whose second value is a temporary.
  if (!Manager(cx)->JSObjectToVar(args[0], &other) || !other) return false;
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

bool ObjectEqual(JSContext* cx, unsigned argc, JS::Value* vp) { return WrappedEqual(cx, argc, vp, OBJ_OBJECT); }
bool PointerEqual(JSContext* cx, unsigned argc, JS::Value* vp) { return WrappedEqual(cx, argc, vp, OBJ_POINTER); }

// The holder takes the object another holder holds; anything else changes
// nothing. Succeeds.
bool ObjectSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeObject, OBJ_OBJECT>(cx, args);
  if (!self) return false;
  bool ok = true;
  if (SettledByArgumentRules(args, ok)) return ok;
  // A plain number or string gets past the argument rules, so isObject is tested before toObject;
  // such an argument simply counts as no holder.
  CValueObject* other = args[0].isObject() ? Manager(cx)->LiveValueOf(&args[0].toObject()) : nullptr;
  if (other && other->GetObjType() == OBJ_OBJECT) {
    // An empty holder as the argument leaves this one as it was; setValue cannot be used to empty
    // a holder.
    CDataTypeBase* held = static_cast<CDataTypeObject*>(other)->get_dataobject();
    if (held) self->set_data(held);
  }
  return true;
}

bool ObjectGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeObject, OBJ_OBJECT>(cx, args);
  if (!self) return false;
  // Whatever the holder holds: a script value, a timer or a service object.
  CValueObject* held = self->get_datavalue();
  // A held object that is no longer valid reads as undefined, the same as an empty holder, and the
  // call still succeeds.
  return ReturnValueObject(cx, args, held && held->IsValidObject() ? held : nullptr);
}

// Serves the read of the "ptr" property, so x.ptr gives the same as x.getValue().
bool ObjectPtr(JSContext* cx, unsigned argc, JS::Value* vp) { return ObjectGetValue(cx, argc, vp); }

// The pointer converts the argument (only a pointer or the null value
// changes it) and succeeds whatever that gives.
bool PointerSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypePointer, OBJ_POINTER>(cx, args);
  if (!self) return false;
  bool ok = true;
  if (SettledByArgumentRules(args, ok)) return ok;
  (void)Manager(cx)->JsvaluetoVar(args[0], self);
  return true;
}

bool PointerGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypePointer, OBJ_POINTER>(cx, args);
  if (!self) return false;
  // Goes through the live target, so once the target is gone the script gets undefined and not an
  // object for a dead value.
  return ReturnValueObject(cx, args, LiveTarget(self));
}

bool PointerPtr(JSContext* cx, unsigned argc, JS::Value* vp) { return PointerGetValue(cx, argc, vp); }

// The address of a new pointer to this pointer. That pointer only serves
// the text and goes back to the engine at once.
bool PointerToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  auto* self = This<CDataTypePointer, OBJ_POINTER>(cx, args);
  if (!self) return false;
  // This makes a second pointer whose target is the pointer itself. The text is the address of
  // that short-lived object, so it does not identify the target, and two calls need not give the
  // same text.
  CDataTypePointer* pointer = self->GetPointer();
  if (!pointer) return false;
  char text[1024];
  snprintf(text, sizeof(text), "%p", static_cast<void*>(pointer));
  // From here on only the characters already written to `text` are used, so the pointer can go
  // before the result is made.
  pointer->DestroyGC();
  return ReturnText(cx, args, text);
}

// Only a JavaScript object that wraps a script value converts into the
// null value; the result is then true.
bool NullEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = ThisValue(cx, args, &IsKind<OBJ_NULL>);
  if (!self) return false;
  bool ok = true;
  if (SettledByArgumentRules(args, ok)) return ok;
  return CompareConverted(cx, args, self);
}

const JSFunctionSpec kObjectFunctions[] = {
    JS_FN("equal", ObjectEqual, 0, 0),       JS_FN("setValue", ObjectSetValue, 0, 0),
    JS_FN("getValue", ObjectGetValue, 0, 0), JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FS_END,
};
// JS_PSG defines a getter without a setter, and JSPROP_PERMANENT keeps the property from being
// deleted or redefined. Scripts can therefore read ptr but have to change the holder through
// setValue.
const JSPropertySpec kObjectProperties[] = {
    JS_PSG("ptr", ObjectPtr, JSPROP_PERMANENT),
    JS_PS_END,
};
const JSFunctionSpec kPointerFunctions[] = {
    JS_FN("equal", PointerEqual, 0, 0),       JS_FN("setValue", PointerSetValue, 0, 0),
    JS_FN("getValue", PointerGetValue, 0, 0), JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FN("toString", PointerToString, 0, 0), JS_FS_END,
};
const JSPropertySpec kPointerProperties[] = {
    JS_PSG("ptr", PointerPtr, JSPROP_PERMANENT),
    JS_PS_END,
};
const JSFunctionSpec kNullFunctions[] = {
    JS_FN("equal", NullEqual, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------ params

// A key of getParam, deleteParam and hasParam: undefined and null settle
// the call as the method's rules say (traced with its name).
enum class KeyArg { kText, kUndefined, kNull, kRefused };

// `key` may only be used after kText. Undefined and null are reported apart because the callers
// treat null differently: getParam fails on it, while deleteParam and hasParam succeed with
// undefined.
KeyArg ParamKey(JSContext* cx, JS::HandleValue arg, const char* method, CYMString& key) {
  if (arg.isUndefined()) {
    CYM_TRACE(0, "CDataTypeParams::" << method << " is void");
    return KeyArg::kUndefined;
  }
  if (arg.isNull()) {
    CYM_TRACE(0, "CDataTypeParams::" << method << " is null");
    return KeyArg::kNull;
  }
  return KeyText(cx, arg, key) ? KeyArg::kText : KeyArg::kRefused;
}

// The value the value-making conversion gives for a stored entry: a new
// value as it is, a wrapped value as its clone; null when nothing converts
// (`failed` then tells a clone that could not be made).
CDataTypeBase* ValueToStore(JSContext* cx, JS::HandleValue arg, bool& failed) {
  // A null result has two meanings, told apart by `failed`. If nothing converted, `failed` stays
  // false and setParam succeeds without storing anything; if a value was there but could not be
  // cloned or is no data value, `failed` is true and the call fails.
  failed = false;
  CValueObject* value = nullptr;
  bool created = false;
  if (!Manager(cx)->JsvaluetoVarmallocobject(arg, &value, created) || !value) return nullptr;
  // When nothing new was created, the value is the one behind the script's object and already has
  // an owner. Storing it directly would give it two, so the entry gets a clone; a newly created
  // value is stored as it is.
  if (!created) {
    value = value->CloneValueObject();
    if (!value) {
      failed = true;
      return nullptr;
    }
  }
  // Entries are stored as CDataTypeBase, so any other kind is refused before the cast. By now the
  // value is either new or a clone, in both cases owned here, which is why it must be handed back.
  if (!value->IsDataType()) {
    value->DestroyGC();
    failed = true;
    return nullptr;
  }
  return static_cast<CDataTypeBase*>(value);
}

bool ParamsEqual(JSContext* cx, unsigned argc, JS::Value* vp) { return WrappedEqual(cx, argc, vp, OBJ_PARAMS); }

bool ParamsSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  // Stricter than the shared argument rules: here a missing argument and null fail the call, where
  // the other kinds let both succeed. SettledByArgumentRules can therefore not replace these
  // tests.
  if (args.length() < 1) return false;
  if (args[0].isUndefined()) {
    CYM_TRACE(0, "JSVariable::setValue is void");
    return false;
  }
  if (args[0].isNull()) {
    CYM_TRACE(0, "JSVariable::setValue is null");
    return false;
  }
  if (Manager(cx)->JsvaluetoVar(args[0], self)) return true;
  CYM_TRACE(0, "JSVariable::setValue failed. Invalid JS data type.");
  return false;
}

bool ParamsGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  // Any count but one succeeds with undefined, while a single undefined, null or unusable key
  // fails the call.
  if (args.length() != 1) return true;
  CYMString key;
  switch (ParamKey(cx, args[0], "getParam", key)) {
    case KeyArg::kText: break;
    case KeyArg::kRefused:
      CYM_TRACE(0, "CDataTypeParams can not find key string,Invalid JS data type.");
      return false;
    default: return false;
  }
  CDataTypeBase* value = self->getvalue(key);
  // An absent name fails the call and does not read as undefined. A script that is not sure of a
  // name has to ask hasParam first.
  if (!value) return false;
  JSObject* obj = value->GetJSObject(cx);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

bool ParamsSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 2) return true;
  CYMString key;
  if (!KeyText(cx, args[0], key)) return false;
  bool failed = false;
  CDataTypeBase* value = ValueToStore(cx, args[1], failed);
  // Nothing to store is a success without effect; only a failed clone or a value that is no data
  // value makes the call fail.
  if (!value) return !failed;
  // The params own the value from here on, so it is not handed back after this. An entry must not
  // be added while another owner still holds it, which ValueToStore takes care of.
  self->AddParam(key, value);
  return true;
}

bool ParamsGetParamCount(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setNumber(static_cast<double>(self->getCount()));
  return true;
}

bool ParamsDeleteParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return false;
  CYMString key;
  // Null succeeds and removes nothing. An undefined key, or one that cannot be turned into text,
  // fails the call.
  switch (ParamKey(cx, args[0], "deleteParam", key)) {
    case KeyArg::kText: break;
    case KeyArg::kNull: return true;
    default: return false;
  }
  (void)self->RemoveParam(key);  // an absent key is no error
  return true;
}

bool ParamsHasParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  CYMString key;
  // hasParam(null) succeeds but leaves the result undefined, not false. A script that compares
  // strictly with false sees a difference between a null key and an absent one.
  switch (ParamKey(cx, args[0], "hasParam", key)) {
    case KeyArg::kText: break;
    case KeyArg::kNull: return true;
    default: return false;
  }
  CDataTypeBase* found = nullptr;
  // Only the status matters; `found` is there because FindParam wants somewhere to put the entry.
  args.rval().setBoolean(self->FindParam(key, found) == CYM_OK);
  return true;
}

bool ParamsResetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  self->ResetParam();
  args.rval().setUndefined();
  return true;
}

// Routes the url over the entry names; the wildcard segments go into the
// vector and the query pairs into the hash map.
bool ParamsMatchFind(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  // The url, the vector and the hash map are all required. There is no form of the call that
  // leaves out one of the containers.
  if (args.length() != 3) return false;
  CYMString url;
  if (!KeyText(cx, args[0], url)) return false;
  CJSEngineMgr* mgr = Manager(cx);
  CValueObject* parameters = args[1].isObject() ? mgr->LiveValueOf(&args[1].toObject()) : nullptr;
  CValueObject* query = args[2].isObject() ? mgr->LiveValueOf(&args[2].toObject()) : nullptr;
  // Both containers are checked before the matching starts, so a call with a wrong argument fails
  // without having changed either of them. Swapping the two fails as well, because each position
  // has its own kind.
  if (!parameters || parameters->GetObjType() != OBJ_VECTOR || !query || query->GetObjType() != OBJ_HASHMAP) {
    return false;
  }
  CDataTypeBase* found =
      self->Match(url, dynamic_cast<CDataTypeVector*>(parameters), dynamic_cast<CDataTypeHashMap*>(query));
  // A url that matches no entry is an ordinary outcome: the call succeeds with undefined. A failed
  // call means wrong arguments or an entry whose object could not be made.
  if (!found) return true;
  JSObject* obj = found->GetJSObject(cx);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

bool ParamsToJson(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<CDataTypeParams, OBJ_PARAMS>(cx, args);
  return self && ReturnText(cx, args, self->ToJson());
}

const JSFunctionSpec kParamsFunctions[] = {
    JS_FN("equal", ParamsEqual, 0, 0),
    JS_FN("setValue", ParamsSetValue, 0, 0),
    JS_FN("getParam", ParamsGetParam, 0, 0),
    JS_FN("setParam", ParamsSetParam, 0, 0),
    JS_FN("getParamCount", ParamsGetParamCount, 0, 0),
    JS_FN("deleteParam", ParamsDeleteParam, 0, 0),
    JS_FN("hasParam", ParamsHasParam, 0, 0),
    JS_FN("resetParam", ParamsResetParam, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FN("matchFind", ParamsMatchFind, 0, 0),
    JS_FN("toJson", ParamsToJson, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------ variable

typedef CDataTypeVariable Var;

bool VarToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  return self && ReturnText(cx, args, self->toString());
}

bool VarToBoolean(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setBoolean(self->toBoolean());
  return true;
}

bool VarToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  // Keeps the low 32 bits and reads them as signed, so 4294967297 becomes 1. Going through
  // uint32_t first makes the cut explicit.
  args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(self->toLong())));
  return true;
}

bool VarToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setNumber(JS::CanonicalizeNaN(self->toDouble()));
  return true;
}

// One native function per type, since a native cannot be given the type as a parameter. The table
// has no test for VT_PARAMS, so for a variable that holds params every one of the is... methods
// returns false.
template <Var::VType kType>
bool VarIs(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setBoolean(self->getvtype() == kType);
  return true;
}

bool VarSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  // The outcome of the conversion is dropped and a call without arguments changes nothing, so the
  // call itself succeeds either way. The type tests such as isLong show what the variable holds
  // afterwards.
  if (args.length() >= 1) (void)Manager(cx)->JsvaluetoVar(args[0], self);
  return true;
}

bool VarGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  // Gives the content as the matching JavaScript type. A void variable and one holding params fall
  // to the default and read as undefined; the entries of params are reached through getParam.
  switch (self->getvtype()) {
    case Var::VT_LONG: args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(self->toLong()))); break;
    case Var::VT_DOUBLE: args.rval().setNumber(JS::CanonicalizeNaN(self->toDouble())); break;
    case Var::VT_BOOLEAN: args.rval().setBoolean(self->toBoolean()); break;
    case Var::VT_STRING: return ReturnText(cx, args, self->toString());
    case Var::VT_OBJECT: {
      CDataTypeBase* held = self->toObject();
      // As in the holder's getValue, an object that is no longer valid reads as undefined.
      return ReturnValueObject(cx, args, held && held->IsValidObject() ? held : nullptr);
    }
    default: break;
  }
  return true;
}

bool VarGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  args.rval().setUndefined();
  if (!self) {
    CYM_TRACE(0, "CDataTypeVariable:getParam(xxx) got a NULL Variable!");
    return false;
  }
  if (args.length() < 1) {
    CYM_TRACE(0, "CDataTypeVariable:getParam(xxx) please tell me the name of params you want to got!");
    return false;
  }
  CYMString name;
  if (!KeyText(cx, args[0], name)) return false;
  CDataTypeBase* value = self->getParam(name);
  // A variable that holds no params and a name that is absent end the same way, with a trace and a
  // failed call.
  if (self->getvtype() != Var::VT_PARAMS || !value) {
    CYM_TRACE(0, "CDataTypeVariable:getParam error name=" << name);
    return false;
  }
  // An entry without a JavaScript object gives null here, while getParam of the params kind fails
  // the call in that case.
  args.rval().setObjectOrNull(value->GetJSObject(cx));
  return true;
}

bool VarGetParamCount(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  // The count is returned as text, not as a number as the params kind does. With two entries a
  // script that computes getParamCount() + 1 gets "21".
  return self && ReturnText(cx, args, std::to_string(self->getParamCount()));
}

// The index counts from 1.
bool VarGetParamName(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self || args.length() < 1) return false;
  // The index passes through a temporary of kind long, so whatever that kind converts is accepted.
  // As long is one of the integer kinds, the cast to CDataTypeInteger below is valid.
  CValueObject* index = Converted(cx, OBJ_LONG, args[0]);
  if (!index) return false;
  const long position = static_cast<CDataTypeInteger*>(index)->get_datalong();
  index->DestroyGC();
  CYMString name;
  // Index 1 asks for position 0. Zero and negative numbers, and numbers above 2147483647, which
  // the cast to int would cut, leave the name empty; the script then gets an empty string and no
  // error.
  if (position >= 1 && position <= 0x7fffffffL) name = self->getParamName(static_cast<int>(position - 1));
  return ReturnText(cx, args, name);
}

bool VarSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self) return false;
  args.rval().setUndefined();
  if (args.length() < 2) return true;
  CYMString name;
  if (!KeyText(cx, args[0], name)) return false;
  bool failed = false;
  CDataTypeBase* value = ValueToStore(cx, args[1], failed);
  // Follows the params' setParam: an argument that nothing converts leaves the variable unchanged
  // and the call succeeds, and only a failure inside ValueToStore fails it.
  if (!value) return !failed;
  // The params hand back the entry this one replaces (or give up one share
  // of it), so it is not handed back here a second time.
  self->Assign2(name, value);
  return true;
}

bool VarHasParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  // A call without arguments fails here, while the params' hasParam succeeds with undefined.
  // Undefined and null get no special treatment either and go through the key conversion.
  if (!self || args.length() < 1) return false;
  CYMString name;
  if (!KeyText(cx, args[0], name)) return false;
  args.rval().setBoolean(self->getParam(name) != nullptr);
  return true;
}

bool VarDeleteParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = This<Var, OBJ_VARIABLE>(cx, args);
  if (!self || args.length() < 1) return false;
  CYMString name;
  if (!KeyText(cx, args[0], name)) return false;
  args.rval().setUndefined();
  // An absent name is skipped, so deleting the same name twice succeeds both times.
  if (self->getParam(name)) self->deleteParam(name);
  return true;
}

// Variables have neither equal nor getPointer in their table, unlike the scalar kinds. Comparing
// from a script has to go through getValue or one of the to... methods.
const JSFunctionSpec kVariableFunctions[] = {
    JS_FN("toString", VarToString, 0, 0),
    JS_FN("toBoolean", VarToBoolean, 0, 0),
    JS_FN("toLong", VarToLong, 0, 0),
    JS_FN("toDouble", VarToDouble, 0, 0),
    JS_FN("isVoid", VarIs<Var::VT_VOID>, 0, 0),
    JS_FN("isLong", VarIs<Var::VT_LONG>, 0, 0),
    JS_FN("isDouble", VarIs<Var::VT_DOUBLE>, 0, 0),
    JS_FN("isBoolean", VarIs<Var::VT_BOOLEAN>, 0, 0),
    JS_FN("isString", VarIs<Var::VT_STRING>, 0, 0),
    JS_FN("isObject", VarIs<Var::VT_OBJECT>, 0, 0),
    JS_FN("setValue", VarSetValue, 0, 0),
    JS_FN("getValue", VarGetValue, 0, 0),
    JS_FN("getParam", VarGetParam, 0, 0),
    JS_FN("getParamCount", VarGetParamCount, 0, 0),
    JS_FN("getParamName", VarGetParamName, 0, 0),
    JS_FN("setParam", VarSetParam, 0, 0),
    JS_FN("hasParam", VarHasParam, 0, 0),
    JS_FN("deleteParam", VarDeleteParam, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------ Python value

// What the Python methods make of `this`: the value, or how the call ends
// without one (no result; `ok` is the outcome).
CDataTypePyVariable* PyThis(JSContext* cx, const JS::CallArgs& args, bool nonObjectOk, bool& ok) {
  args.rval().setUndefined();
  // Set before the tests because an object that is not a live Python value also comes back as null
  // from the last line: the call then succeeds with undefined. Only a `this` that is no object
  // follows `nonObjectOk`, which toInt alone passes as false.
  ok = true;
  if (!args.thisv().isObject()) {
    ok = nonObjectOk;
    return nullptr;
  }
  return This<CDataTypePyVariable, OBJ_PYVARIABLE>(cx, args);
}

bool PyToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = true;
  CDataTypePyVariable* self = PyThis(cx, args, true, ok);
  if (!self) return ok;
  CYMString text;
  // A value without such text fails the call, unlike the number methods below, which succeed with
  // undefined when the value has no number to give.
  if (!self->GetAsciiText(text)) return false;
  // Building the string from c_str() cuts it at the first zero byte.
  return ReturnText(cx, args, CYMString(text.c_str()));
}

bool PyToInt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = true;
  CDataTypePyVariable* self = PyThis(cx, args, false, ok);
  if (!self) return ok;
  long value = 0;
  // Keeps the low 32 bits as a signed number: -1 stays -1, and 4294967295 also becomes -1. If the
  // value gives no long, the undefined set by PyThis remains.
  if (self->GetLong(value)) args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(value)));
  return true;
}

bool PyToUInt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = true;
  CDataTypePyVariable* self = PyThis(cx, args, true, ok);
  if (!self) return ok;
  long value = 0;
  // The same 32 bits as toInt, read as unsigned: -1 becomes 4294967295. That does not fit
  // setInt32, hence the double.
  if (self->GetLong(value)) args.rval().setNumber(static_cast<double>(static_cast<uint32_t>(value)));
  return true;
}

bool PyToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = true;
  CDataTypePyVariable* self = PyThis(cx, args, true, ok);
  if (!self) return ok;
  double value = 0.0;
  if (self->GetDouble(value)) args.rval().setNumber(JS::CanonicalizeNaN(value));
  return true;
}

const JSFunctionSpec kPyVariableFunctions[] = {
    JS_FN("toString", PyToString, 0, 0), JS_FN("toInt", PyToInt, 0, 0),
    JS_FN("toUInt", PyToUInt, 0, 0),     JS_FN("toDouble", PyToDouble, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------ timer

CTimerObject* TimerThis(JSContext* cx, const JS::CallArgs& args) {
  // Uses the lookup without a kind test and checks the kind itself, so startTimer and stopTimer
  // fail on any `this` that is not a live timer.
  CValueObject* value = ThisValue(cx, args);
  return value && value->GetObjType() == OBJ_TIMEROBJ ? static_cast<CTimerObject*>(value) : nullptr;
}

bool TimerStart(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CTimerObject* self = TimerThis(cx, args);
  if (!self) return false;
  (void)self->StartTimer();  // a refused schedule is traced by the timer
  args.rval().setUndefined();
  return true;
}

bool TimerStop(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CTimerObject* self = TimerThis(cx, args);
  if (!self) return false;
  self->StopTimer();
  args.rval().setUndefined();
  return true;
}

const JSFunctionSpec kTimerFunctions[] = {
    JS_FN("startTimer", TimerStart, 0, 0),
    JS_FN("stopTimer", TimerStop, 0, 0),
    JS_FS_END,
};

// Every other data kind: its text and a pointer to it.
const JSFunctionSpec kDataFunctions[] = {
    JS_FN("toString", ToStringMethod, 0, 0),
    JS_FN("setValue", SetValueMethod, 0, 0),
    JS_FN("getPointer", GetPointerMethod, 0, 0),
    JS_FS_END,
};

// The classes share their flags and hooks and differ only in the name. They are defined as
// constants with static lifetime because every object keeps a pointer to its class.
#define MARKVM_VALUE_CLASS(Name) {Name, CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps, nullptr, nullptr, nullptr}
// The order has to follow the OBJType values from OBJ_INT8 to OBJ_LONG, since ClassOf uses the
// distance from OBJ_INT8 as the index: the first kind takes entry 0 and OBJ_LONG entry 8. A kind
// added to that range needs its entry at the same place here.
const JSClass kIntegerClasses[] = {
    MARKVM_VALUE_CLASS("DataTypeInt8"),   MARKVM_VALUE_CLASS("DataTypeInt16"),  MARKVM_VALUE_CLASS("DataTypeInt32"),
    MARKVM_VALUE_CLASS("DataTypeInt64"),  MARKVM_VALUE_CLASS("DataTypeUInt8"),  MARKVM_VALUE_CLASS("DataTypeUInt16"),
    MARKVM_VALUE_CLASS("DataTypeUInt32"), MARKVM_VALUE_CLASS("DataTypeUInt64"), MARKVM_VALUE_CLASS("DataTypeLong"),
};
const JSClass kStringClass = MARKVM_VALUE_CLASS("DataTypeString");
const JSClass kDoubleClass = MARKVM_VALUE_CLASS("DataTypeDouble");
const JSClass kBooleanClass = MARKVM_VALUE_CLASS("DataTypeBoolean");
const JSClass kObjectClass = MARKVM_VALUE_CLASS("DataTypeObject");
const JSClass kPointerClass = MARKVM_VALUE_CLASS("DataTypePointer");
const JSClass kNullClass = MARKVM_VALUE_CLASS("DataTypeNull");
const JSClass kParamsClass = MARKVM_VALUE_CLASS("DataTypeParams");
const JSClass kVariableClass = MARKVM_VALUE_CLASS("Variable");
const JSClass kPyVariableClass = MARKVM_VALUE_CLASS("DataTypePyVariable");
const JSClass kTimerClass = MARKVM_VALUE_CLASS("timer");
// Data kinds without an entry of their own all share this class, so its name does not tell a
// script which kind it has.
const JSClass kDataClass = MARKVM_VALUE_CLASS("DataType");
#undef MARKVM_VALUE_CLASS

// What ClassOf finds for a value. A null `cls` means the value gets no JavaScript object from this
// table, and null `properties` that the kind has methods only. The pointers lead to the constant
// tables above, so nobody has to free them.
struct CValueClass {
  const JSClass* cls;
  const JSFunctionSpec* functions;
  const JSPropertySpec* properties;
};

CValueClass ClassOf(CValueObject* value) {
  const OBJType type = value->GetObjType();
  // The range test must stay ahead of the subtraction below, as it is what keeps the index inside
  // kIntegerClasses.
  if (type >= OBJ_INT8 && type <= OBJ_LONG) {
    const JSFunctionSpec* functions =
        type == OBJ_INT64 ? kInt64Functions : type == OBJ_UINT64 ? kUInt64Functions : kIntegerFunctions;
    return {&kIntegerClasses[type - OBJ_INT8], functions, nullptr};
  }
  switch (type) {
    case OBJ_STRING: return {&kStringClass, kStringFunctions, nullptr};
    case OBJ_DOUBLE: return {&kDoubleClass, kDoubleFunctions, nullptr};
    case OBJ_BOOLEAN: return {&kBooleanClass, kBooleanFunctions, nullptr};
    case OBJ_OBJECT: return {&kObjectClass, kObjectFunctions, kObjectProperties};
    case OBJ_POINTER: return {&kPointerClass, kPointerFunctions, kPointerProperties};
    case OBJ_NULL: return {&kNullClass, kNullFunctions, nullptr};
    case OBJ_PARAMS: return {&kParamsClass, kParamsFunctions, nullptr};
    case OBJ_VARIABLE: return {&kVariableClass, kVariableFunctions, nullptr};
    case OBJ_PYVARIABLE: return {&kPyVariableClass, kPyVariableFunctions, nullptr};
    case OBJ_TIMEROBJ: return {&kTimerClass, kTimerFunctions, nullptr};
    default: break;
  }
  // Reached by kinds that have no case above. Data values get the general class, anything else an
  // empty entry, on which CreateValueJSObject returns null.
  if (value->IsDataType()) return {&kDataClass, kDataFunctions, nullptr};
  return {nullptr, nullptr, nullptr};
}

// ------------------------------------------------------------ "Class"

// equal: exactly one argument, an object value (kind 17), compared through
// the instance's IsEqual.
bool ClassEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  CValueObject* self = mgr && args.thisv().isObject() ? mgr->LiveValueOf(&args.thisv().toObject()) : nullptr;
  // Each mismatch fails the call, a wrong number of arguments included, while the double's equal
  // answers that with undefined.
  if (!self || self->GetObjType() != OBJ_CLASS || args.length() != 1) return false;
  CValueObject* other = nullptr;
  // The argument has to stand for an object holder; a live value of any other kind fails the call
  // before IsEqual is asked.
  if (!mgr->JSObjectToVar(args[0], &other) || !other || other->GetObjType() != OBJ_OBJECT) return false;
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

bool ClassGet(JSContext* cx, JS::HandleObject, JS::HandleId id, JS::MutableHandleValue vp) {
  vp.setUndefined();
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  IJSScope* scope = mgr ? mgr->get_Context() : nullptr;
  // The class is taken from the current scope and not from the object being read, whose parameter
  // is unused. The same JavaScript object can therefore show the members of different instances,
  // depending on which class is running at the time. Outside of any class the read fails.
  CValueObject* running = scope ? scope->GetScopeClass() : nullptr;
  if (!running || running->GetObjType() != OBJ_CLASS) return false;
  JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
  CYMString name;
  if (!CJSRuntime::ToText(cx, idValue, name)) return false;
  if (name.empty()) return true;
  // Tested before the member lookup, so a class member called "this" cannot be reached by that
  // name.
  if (name == "this") {
    JSObject* obj = CreateClassJSObject(cx, running);
    if (!obj) return false;
    vp.setObject(*obj);
    return true;
  }
  auto* instance = dynamic_cast<CClassObject*>(running);
  CDataTypeBase* member = nullptr;
  // A name the class does not know reads as undefined without an error, as a missing property does
  // on a plain JavaScript object.
  if (!instance || instance->GetClassDataType(name, &member) != CYM_OK || !member) return true;
  return mgr->ValueObjectTojsvalue(member, vp);
}

// Writes are accepted and kept on the object, where later reads find them
// before the hook.
const CJSNamedProxyHandler kClassHandler(&ClassGet, kProxyFunctionsSlot, true);
const JSClass kClassClass = PROXY_CLASS_DEF("Class", kProxyClassFlags);
// The one method found on the object beside the class members. Unlike the other tables it declares
// one parameter, so the function's length is 1.
const JSFunctionSpec kClassFunctions[] = {
    JS_FN("equal", ClassEqual, 1, 0),
    JS_FS_END,
};

}  // namespace

// `instance` is what equal later works on through `this`. Member reads do not use it, as ClassGet
// asks the scope for the running class, so the two agree only while this instance is on top of the
// class stack.
JSObject* CreateClassJSObject(JSContext* cx, CValueObject* instance) {
  if (!cx || !instance) return nullptr;
  return NewNamedProxy(cx, &kClassHandler, &kClassClass, instance, kClassFunctions);
}

JSObject* CreateValueJSObject(JSContext* cx, CValueObject* value) {
  if (!cx || !value) return nullptr;
  const CValueClass entry = ClassOf(value);
  if (!entry.cls) return nullptr;
  // Rooted, so that the garbage collector neither frees nor loses track of the new object before
  // it is returned.
  JS::RootedObject obj(cx, CJSEngineMgr::NewInstance(cx, entry.cls, entry.functions, entry.properties));
  if (!obj) return nullptr;
  // This binds object and value; before it, a method called on the object would have no value to
  // work on. The object gets a plain pointer, and the methods go through LiveValueOf because the
  // value may end before the object does.
  CJSRuntime::SetPrivate(obj, value);
  return obj;
}

}  // namespace markvm
