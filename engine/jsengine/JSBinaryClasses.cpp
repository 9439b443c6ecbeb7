/*
 * Gives scripts two host classes, one over byte values and one over message blocks, and builds the
 * JavaScript wrapper for a value of either kind. CreateBinaryJSObject picks the class and function
 * table by the value's kind and stores the value in the new object. When a script calls a method,
 * the native finds the live value behind `this` through the engine manager, converts its
 * arguments, acts on the value and sets the return value. Values newly made for a script are
 * handed to the running context as temporaries, so a context must be running for those calls to
 * succeed.
 */
#include "jsengine/JSBinaryClasses.h"

#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"

namespace markvm {

namespace {

// The result can be null, as the tests in Self and Converted allow for. Natives that use it
// without a test do so after Self has succeeded, which already proves that a manager exists; keep
// that order when adding one.
CJSEngineMgr* Mgr(JSContext* cx) { return CJSEngineMgr::GetContextData(cx); }

// The live value that `this` stands for when it is of the kind; else null.
template <class T>
T* Self(JSContext* cx, const JS::CallArgs& args, OBJType kind) {
  CJSEngineMgr* mgr = Mgr(cx);
  if (!mgr || !args.thisv().isObject()) return nullptr;
  CValueObject* value = mgr->LiveValueOf(&args.thisv().toObject());
  // The kind test stops a method borrowed from the other class: calling the byte class's size with
  // a message block as `this` gives null here, and the native fails instead of reading the wrong
  // type.
  if (!value || value->GetObjType() != kind) return nullptr;
  return dynamic_cast<T*>(value);
}

// Returning false tells SpiderMonkey that the native failed. If no exception is pending at that
// point, the script is ended and its catch blocks do not run, so this differs from handing back
// undefined through Undefined.
bool Fail(const JS::CallArgs& args) {
  args.rval().setUndefined();
  return false;
}

bool Undefined(const JS::CallArgs& args) {
  args.rval().setUndefined();
  return true;
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const CYMString& text) {
  // A null string means the allocation failed; false is passed on with no return value set.
  JSString* str = CJSRuntime::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The argument converted into a temporary value of the named kind; false
// when the value cannot be made or the conversion fails.
template <class Read>
bool Converted(JSContext* cx, const char* typeName, JS::HandleValue arg, Read read) {
  CJSEngineMgr* mgr = Mgr(cx);
  CDataTypeBase* value = mgr ? CreateDataTypeOfName(mgr->GetValueEngine(), typeName) : nullptr;
  // A type name that yields no integer value leaves this null, which skips the conversion and
  // makes the call fail.
  auto* number = value && value->IsInteger() ? static_cast<CDataTypeInteger*>(value) : nullptr;
  const bool ok = number && mgr->JsvaluetoVar(arg, number);
  // The callback runs while the temporary still exists, and the value is destroyed right after it.
  // The callback must therefore copy the number out, as the callers do, and not keep the pointer.
  if (ok) read(number);
  if (value) value->DestroyGC();
  return ok;
}

// The running context keeps a value made for the script as a temporary.
bool ReturnTemporary(JSContext* cx, const JS::CallArgs& args, CDataTypeBase* value) {
  // Undefined is set first so that each early return below leaves a defined result.
  args.rval().setUndefined();
  if (!value) return false;
  CJSEngineMgr* mgr = Mgr(cx);
  IJSScope* scope = mgr ? mgr->get_Context() : nullptr;
  auto* context = scope ? dynamic_cast<CXmlContext*>(scope->GetScopeObject()) : nullptr;
  // This function takes over the value on every path: it is destroyed here when no context can
  // hold it, and otherwise belongs to the context. Callers must not destroy it afterwards.
  if (!context) {
    value->DestroyGC();
    return false;
  }
  // Registered before the wrapper is made, so that if GetJSObject fails the value is still held by
  // the context and needs no clean-up here.
  context->AddTempValue(value);
  JSObject* obj = value->GetJSObject(cx);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

// The kind is a template argument because a native's signature has no room for it; each function
// table instantiates this with its own kind, and Self then rejects the other one.
template <OBJType K>
bool GetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CValueObject* self = Self<CValueObject>(cx, args, K);
  if (!self) return Fail(args);
  return ReturnTemporary(cx, args, self->GetPointer());
}

// ---------------------------------------------------------------- bytes

bool BytesSetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeBytes>(cx, args, OBJ_BYTES);
  if (!self || args.length() != 2) return Fail(args);
  int64_t position = 0;
  uint8_t byte = 0;
  // The conditions run left to right, so the value is written only after both arguments have
  // converted. With arguments 3 and 65, position becomes 3, byte becomes 65, and then SetIndexOf
  // runs; a failure in either conversion leaves the bytes untouched.
  if (!Converted(cx, "long", args[0], [&](CDataTypeInteger* n) { position = n->get_dataint64(); }) ||
      !Converted(cx, "uint8", args[1], [&](CDataTypeInteger* n) { byte = n->get_datauint8(); }) ||
      self->SetIndexOf(position, byte) != CYM_OK) {
    return Fail(args);
  }
  // The object's own wrapper is the result, so calls can be chained, as in b.setIndexOf(0,
  // 1).setIndexOf(1, 2).
  JSObject* obj = self->GetJSObject(cx);
  if (!obj) return Fail(args);
  args.rval().setObject(*obj);
  return true;
}

bool BytesGetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeBytes>(cx, args, OBJ_BYTES);
  if (!self || args.length() != 1) return Fail(args);
  int64_t position = 0;
  uint8_t byte = 0;
  if (!Converted(cx, "long", args[0], [&](CDataTypeInteger* n) { position = n->get_dataint64(); }) ||
      self->GetIndexOf(position, byte) != CYM_OK) {
    return Fail(args);
  }
  // The byte is unsigned, so the script sees 0 to 255: a stored 0xFF reads as 255, not -1.
  args.rval().setInt32(byte);
  return true;
}

bool BytesSize(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // A `this` that is no object counts as size 0, while an object that does not stand for a live
  // byte value makes the call fail.
  if (!args.thisv().isObject()) {
    args.rval().setInt32(0);
    return true;
  }
  auto* self = Self<CDataTypeBytes>(cx, args, OBJ_BYTES);
  if (!self) {
    CYM_TRACE(0, "got a NULL Variable!");
    return Fail(args);
  }
  // Passed as a double so that sizes above the 32-bit integer range still reach the script; whole
  // numbers are exact up to 2^53.
  args.rval().setNumber(static_cast<double>(self->GetSize()));
  return true;
}

bool BytesClear(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeBytes>(cx, args, OBJ_BYTES);
  if (!self) {
    CYM_TRACE(0, "CDataTypeBytes::clear GetVariableObject null!");
    return Fail(args);
  }
  self->bytezero();
  return Undefined(args);
}

bool BytesToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeBytes>(cx, args, OBJ_BYTES);
  if (!self) return Fail(args);
  // The text ends at the first zero byte.
  return ReturnText(cx, args, CYMString(self->ToString().c_str()));
}

// The number in each entry only becomes the function's length property. SpiderMonkey does not
// enforce it, so natives that need arguments check args.length() before reading args[0]. JS_FS_END
// must stay last, as it marks the end of the table.
const JSFunctionSpec kBytesFunctions[] = {
    JS_FN("setIndexOf", BytesSetIndexOf, 2, 0),
    JS_FN("getIndexOf", BytesGetIndexOf, 1, 0),
    JS_FN("size", BytesSize, 0, 0),
    JS_FN("clear", BytesClear, 0, 0),
    JS_FN("toString", BytesToString, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_BYTES>, 0, 0),
    JS_FS_END,
};

// -------------------------------------------------------- message block

CDataTypeMessageBlock* MessageBlockSelf(JSContext* cx, const JS::CallArgs& args) {
  return Self<CDataTypeMessageBlock>(cx, args, OBJ_MSGBLOCK);
}

// The message-block value that the argument wraps; null when it wraps none.
CDataTypeMessageBlock* MessageBlockArg(JSContext* cx, JS::HandleValue arg) {
  CValueObject* value = nullptr;
  if (!Mgr(cx)->JSObjectToVar(arg, &value) || !value) return nullptr;
  return AsKind<CDataTypeMessageBlock>(value, OBJ_MSGBLOCK);
}

bool MessageBlockAppend(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  // A wrong number of arguments is a quiet no-op here and in disjoint, whereas equal and the byte
  // accessors fail on it.
  if (args.length() != 1) return Undefined(args);
  CDataTypeMessageBlock* other = MessageBlockArg(cx, args[0]);
  if (!other) return Fail(args);
  // Appending a value that holds no chain succeeds and changes nothing.
  if (other->getMessageBlock()) self->AppendMessageBlock(other->getMessageBlock());
  return Undefined(args);
}

bool MessageBlockDestroyChained(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  self->DestroyMessageBlock();
  return Undefined(args);
}

// One body serves the length, capacity and space getters; the member function to call is fixed
// when the table below instantiates it.
template <uint64_t (CDataTypeMessageBlock::*Figure)() const>
bool MessageBlockFigure(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  // The script receives the low 32 bits read as a signed number: 5 stays 5, while 4294967295
  // arrives as -1. The byte class's size returns a double instead.
  args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>((self->*Figure)())));
  return true;
}

bool MessageBlockToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  CYMMessageBlock* chain = self->getMessageBlock();
  // Going through c_str() cuts the flattened text at its first zero byte, so "AB", a zero and "C"
  // give "AB". The flattened string is a temporary that lives until the end of this full
  // expression, long enough for the copy. A value without a chain gives an empty text.
  return ReturnText(cx, args, chain ? CYMString(chain->FlattenChained().c_str()) : CYMString());
}

bool MessageBlockReclaimGarbage(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  self->ReclaimGarbage();
  return Undefined(args);
}

bool MessageBlockRewindChained(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  self->RewindChained();
  return Undefined(args);
}

// The new value goes to the running context as a temporary, so that it is
// released with the context's other temporaries.
bool MessageBlockDuplicateChained(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self || !self->getMessageBlock()) return Fail(args);
  IValueEngine* engine = Mgr(cx)->GetValueEngine();
  CValueObject* made = engine ? engine->CreateDataType(OBJ_MSGBLOCK) : nullptr;
  auto* copy = AsKind<CDataTypeMessageBlock>(made, OBJ_MSGBLOCK);
  CYMMessageBlock* chain = copy ? self->getMessageBlock()->DuplicateChained() : nullptr;
  // One test covers a missing engine, a value of the wrong kind and a failed duplication. The
  // chain is not attached yet, so only the new value, if there is one, has to be destroyed.
  if (!chain) {
    if (made) made->DestroyGC();
    return Fail(args);
  }
  copy->AddMessageBlock(chain);
  // ReturnTemporary has already dealt with the copy when it fails, so destroying it here would
  // release it twice. The script then gets undefined, whereas getPointer fails the call in the
  // same case.
  if (!ReturnTemporary(cx, args, copy)) return Undefined(args);
  return true;
}

bool MessageBlockDisjoint(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self) return Fail(args);
  if (args.length() != 1) return Undefined(args);
  CValueObject* value = nullptr;
  // The argument must first resolve to an integer data value; the static_cast is valid only
  // because IsDataType is tested before it.
  if (!Mgr(cx)->JSObjectToVar(args[0], &value) || !value || !value->IsDataType() ||
      !static_cast<CDataTypeBase*>(value)->IsInteger()) {
    return Fail(args);
  }
  uint64_t count = 0;
  // The count is converted with the buffer limit as its bound, before it is narrowed to size_t for
  // the split.
  if (!Mgr(cx)->JsvalueToCount(args[0], GetMaxBufferBytes(), count, "messageblock disjoint")) return Fail(args);
  if (CYMMessageBlock* chain = self->getMessageBlock()) {
    // The split-off part is not kept by anyone: it is released at once.
    if (CYMMessageBlock* rest = chain->Disjoint(static_cast<size_t>(count))) rest->DestroyChained();
  }
  return Undefined(args);
}

bool MessageBlockEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = MessageBlockSelf(cx, args);
  if (!self || args.length() != 1) return Fail(args);
  CDataTypeMessageBlock* other = MessageBlockArg(cx, args[0]);
  if (!other) return Fail(args);
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

// A further figure needs only a new entry here, provided its getter is const, takes nothing and
// returns uint64_t, as the template parameter demands.
const JSFunctionSpec kMessageBlockFunctions[] = {
    JS_FN("append", MessageBlockAppend, 1, 0),
    JS_FN("destroyChained", MessageBlockDestroyChained, 0, 0),
    JS_FN("getChainedLength", MessageBlockFigure<&CDataTypeMessageBlock::GetMessageBlockSize>, 0, 0),
    JS_FN("getChainedCapacity", MessageBlockFigure<&CDataTypeMessageBlock::cap>, 0, 0),
    JS_FN("getChainedSpace", MessageBlockFigure<&CDataTypeMessageBlock::GetChainedSpace>, 0, 0),
    JS_FN("toString", MessageBlockToString, 0, 0),
    JS_FN("reclaimGarbage", MessageBlockReclaimGarbage, 0, 0),
    JS_FN("rewindChained", MessageBlockRewindChained, 0, 0),
    JS_FN("duplicateChained", MessageBlockDuplicateChained, 0, 0),
    JS_FN("disjoint", MessageBlockDisjoint, 1, 0),
    JS_FN("equal", MessageBlockEqual, 1, 0),
    JS_FN("getPointer", GetPointer<OBJ_MSGBLOCK>, 0, 0),
    JS_FS_END,
};

// SpiderMonkey objects keep a pointer to their JSClass, so both class records have static storage
// and must outlive every wrapper made from them.
const JSClass kBytesClass = {"CDataTypeBytes", CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps,
                             nullptr, nullptr, nullptr};
const JSClass kMessageBlockClass = {"MessageBlock", CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps,
                                    nullptr, nullptr, nullptr};

}  // namespace

// Returns null for a missing context or value, for any kind other than the two handled, and when
// the object cannot be created. Supporting another kind takes a class record, a function table and
// a case here, and its natives must pass that same kind to Self.
JSObject* CreateBinaryJSObject(JSContext* cx, CValueObject* value) {
  if (!cx || !value) return nullptr;
  const JSClass* cls = nullptr;
  const JSFunctionSpec* functions = nullptr;
  switch (value->GetObjType()) {
    case OBJ_BYTES: cls = &kBytesClass; functions = kBytesFunctions; break;
    case OBJ_MSGBLOCK: cls = &kMessageBlockClass; functions = kMessageBlockFunctions; break;
    default: return nullptr;
  }
  // Rooted so that a garbage collection neither frees nor leaves a stale pointer to the object
  // while it is being set up.
  JS::RootedObject obj(cx, CJSEngineMgr::NewInstance(cx, cls, functions, nullptr));
  if (!obj) return nullptr;
  // The link is a raw pointer, set before the caller receives the wrapper. The natives do not read
  // it directly but ask the manager for the live value on each call.
  CJSRuntime::SetPrivate(obj, value);
  return obj;
}

}  // namespace markvm
