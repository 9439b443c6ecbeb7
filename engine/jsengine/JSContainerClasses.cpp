/*
 * Gives scripts an object for a container, iterator or pair, with native methods that work on the
 * value directly. CreateContainerJSObject picks a JSClass and function table by the value's kind
 * and stores the value's pointer in the new object. When a script calls a method, Self finds the
 * live value behind `this` and checks its kind, arguments are converted through the engine
 * manager, and the result goes back as the value's own object or as a number, boolean or text.
 * Ownership of a value made for a call passes to a container or the running context, or ends with
 * a release.
 */
#include "jsengine/JSContainerClasses.h"

#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"

namespace markvm {

namespace {

// A method's `this`: the live value it stands for when it is of the kind,
// else null (the method then fails).
template <class T>
T* Self(JSContext* cx, const JS::CallArgs& args, OBJType kind) {
  CJSEngineMgr* mgr = CJSEngineMgr::GetContextData(cx);
  if (!mgr || !args.thisv().isObject()) return nullptr;
  // The object only leads to the value, so it is looked up anew on each call and may be gone by
  // then; the methods below must go through here and not keep the pointer between calls.
  CValueObject* value = mgr->LiveValueOf(&args.thisv().toObject());
  // The kind is compared before the cast because a script can borrow a method: with the hash map's
  // size called on a list, OBJ_LIST differs from OBJ_HASHMAP and the result is null.
  if (!value || value->GetObjType() != kind) return nullptr;
  return dynamic_cast<T*>(value);
}

// Null when the context carries no manager. Methods that got a value from Self use the result
// unchecked, since Self has already returned null in that case.
CJSEngineMgr* Mgr(JSContext* cx) { return CJSEngineMgr::GetContextData(cx); }

// The execution context the script runs in; null outside one.
CXmlContext* RunningContext(JSContext* cx) {
  CJSEngineMgr* mgr = Mgr(cx);
  IJSScope* scope = mgr ? mgr->get_Context() : nullptr;
  // The scope may stand for some other object than a CXmlContext; the dynamic cast turns that case
  // into null as well, so callers have one test to make.
  return scope ? dynamic_cast<CXmlContext*>(scope->GetScopeObject()) : nullptr;
}

// The value's own JavaScript object as the result; false when it gives none.
bool ReturnValue(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
  // Set first so that both failure exits below leave undefined as the result and not whatever the
  // slot held before.
  args.rval().setUndefined();
  if (!value) return false;
  JSObject* obj = value->GetJSObject(cx);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

// A value made for the script: a temporary of the running context, which
// releases it when it clears its temporaries, given as its object.
bool ReturnTemporary(JSContext* cx, const JS::CallArgs& args, CDataTypeBase* value) {
  args.rval().setUndefined();
  if (!value) return false;
  CXmlContext* context = RunningContext(cx);
  if (!context) {
    // Without a context nobody would take the value over, so it is released here. The caller has
    // given it up in either case and must not touch it after this call.
    value->DestroyGC();
    return false;
  }
  // Registered before its object is made: if ReturnValue then fails, the value already belongs to
  // the context and still gets released with the other temporaries.
  context->AddTempValue(value);
  return ReturnValue(cx, args, value);
}

// Ends a method as failed: a native that returns false tells the engine that the call did not
// complete, so the script gets no result from it. Compare Undefined, which completes the call.
bool Fail(const JS::CallArgs& args) {
  args.rval().setUndefined();
  return false;
}

// Ends a method normally with nothing to give, so the script goes on and can test for undefined.
// Which of Fail and Undefined a method picks for an empty or missing element is part of its
// behaviour towards scripts.
bool Undefined(const JS::CallArgs& args) {
  args.rval().setUndefined();
  return true;
}

// A value of the named kind with the argument converted into it; null
// (nothing left over) when either fails.
CDataTypeBase* ConvertedByName(JSContext* cx, const CYMString& typeName, JS::HandleValue arg) {
  CJSEngineMgr* mgr = Mgr(cx);
  if (!mgr) return nullptr;
  // The new value is handed straight to TakeConverted, which answers for it from then on. The cast
  // down relies on the value having come from CreateDataTypeOfName.
  return static_cast<CDataTypeBase*>(mgr->TakeConverted(arg, CreateDataTypeOfName(mgr->GetValueEngine(), typeName)));
}

// A whole number from the argument, through a temporary "long" (an int32
// is taken as it is: the long would hold the same number).
bool ArgToIndex(JSContext* cx, JS::HandleValue arg, int64_t& out) {
  // A small number such as 7 is stored as an int32 and ends here without making a value;
  // 3000000000 does not fit in 32 bits and takes the conversion below.
  if (arg.isInt32()) {
    out = arg.toInt32();
    return true;
  }
  CDataTypeBase* number = ConvertedByName(cx, "long", arg);
  if (!number) return false;
  // The cast depends on "long" naming a CDataTypeInteger. The number is copied out before the
  // temporary is released on the next line.
  out = static_cast<CDataTypeInteger*>(number)->get_dataint64();
  number->DestroyGC();
  return true;
}

// Gives a text as a JavaScript string. The result slot is written only once the string exists; if
// it cannot be made, the method fails.
bool ReturnText(JSContext* cx, const JS::CallArgs& args, const CYMString& text) {
  JSString* str = CJSRuntime::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// ---------------------------------------------------- shared by the kinds

template <OBJType K>
bool GetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Asked for as a CValueObject, not a container, because the iterator and pair tables use this
  // method too.
  CValueObject* self = Self<CValueObject>(cx, args, K);
  if (!self) return Fail(args);
  // ReturnTemporary takes over what GetPointer gives, so the pointer value lives as long as the
  // context's temporaries; with no running context the call fails.
  return ReturnTemporary(cx, args, self->GetPointer());
}

// The element count as a JavaScript number. Unlike the other shared methods it puts 0 in the
// result when there is no value of the kind.
template <OBJType K>
bool Size(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) {
    args.rval().setNumber(0.0);
    // A `this` that is no object at all completes with 0, while an object that is dead or of
    // another kind fails the call.
    return !args.thisv().isObject();
  }
  // Passed as a double because a JavaScript number holds whole values exactly up to 2^53, well
  // beyond the int32 range.
  args.rval().setNumber(static_cast<double>(self->GetContainerSize()));
  return true;
}

// Tells whether the container holds nothing. A `this` of the wrong kind fails and does not count
// as empty.
template <OBJType K>
bool Empty(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  args.rval().setBoolean(self->IsContainerEmpty());
  return true;
}

// The log text for a clear without a value, one for each kind that has the method. The queue is
// the default case, so a further kind using ClearMethod needs its own case or it will be logged as
// a queue.
const char* ClearTrace(OBJType kind) {
  switch (kind) {
    case OBJ_HASHMAP: return "CDataTypeHashMap::clear GetVariableObject null!";
    case OBJ_LIST: return "CDataTypeList::clear GetVariableObject null!";
    case OBJ_VECTOR: return "CDataTypeVector::clear GetVariableObject null!";
    case OBJ_ARRAY: return "CDataTypeArray::clear GetVariableObject null!";
    case OBJ_STACK: return "CDataTypeStack::clear GetVariableObject null!";
    default: return "CDataTypeQueue::clear GetVariableObject null!";
  }
}

// Clears the container behind `this`; the container itself stays alive and its JavaScript object
// can go on being used.
template <OBJType K>
bool ClearMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) {
    CYM_TRACE(0, ClearTrace(K));
    return Fail(args);
  }
  self->ClearData();
  return true;
}

// assign: the source's content copied in (AssignData through the
// conversion of the argument).
template <OBJType K>
bool AssignMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self || args.length() < 1) return Fail(args);
  // The container itself is the target of the conversion, so no second container is made here and
  // its object stays the same. Mgr cannot be null once Self has succeeded.
  return Mgr(cx)->JsvaluetoVar(args[0], self) ? true : Fail(args);
}

// Starts a walk: the script calls getFirst, then getNext while hasNext says so. No position is
// passed in or out, so the walk relies on what the container remembers, and two walks over the
// same container disturb each other.
template <OBJType K>
bool GetFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  CDataTypeBase* item = nullptr;
  if (self->GetFirstItem(item) != CYM_OK || !item) {
    // A vector whose first slot is empty fails; an empty container gives
    // undefined.
    return K == OBJ_VECTOR && self->GetContainerSize() > 0 ? Fail(args) : Undefined(args);
  }
  return ReturnValue(cx, args, item);
}

// Goes on with the walk that getFirst began. Both the end of the container and a missing element
// give undefined, so a script that must tell them apart has to ask hasNext.
template <OBJType K>
bool GetNext(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  CDataTypeBase* item = nullptr;
  if (self->GetNextItem(item) != CYM_OK || !item) return Undefined(args);
  return ReturnValue(cx, args, item);
}

// Tells whether the walk has more to give. `more` starts as false, so a container that leaves it
// untouched reads as finished.
template <OBJType K>
bool HasNext(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  bool more = false;
  self->HasNextItem(more);
  args.rval().setBoolean(more);
  return true;
}

// The container's own JSON text, built by ToJson and returned as a JavaScript string.
template <OBJType K>
bool ToJsonMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  return self ? ReturnText(cx, args, self->ToJson()) : Fail(args);
}

// begin, end, beginNext, endBefore: a new iterator, a temporary of the
// running context.
template <OBJType K, bool kEnd, int kMove>
bool IteratorAt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) {
    CYM_TRACE(0, "object is null");
    return Fail(args);
  }
  // The context is needed twice: the container wants it to make the iterator, and ReturnTemporary
  // needs one to own it. Testing it first means that nothing has been made yet when the call
  // fails.
  CXmlContext* context = RunningContext(cx);
  if (!context) {
    CYM_TRACE(0, "context is null");
    return Fail(args);
  }
  // kEnd picks the starting point and kMove the single step taken from it: beginNext is <false,
  // 1>, the start moved one forward, and endBefore is <true, -1>, the end moved one back.
  CDataTypeIterator* it = kEnd ? self->GetEndIterator(context) : self->GetStartIterator(context);
  if (!it) {
    CYM_TRACE(0, "can not find the iterator");
    return Fail(args);
  }
  // The step is taken before the script gets the iterator. Its outcome is not examined, so on an
  // empty container the result is whatever the iterator makes of such a step.
  if (kMove > 0) it->IncreaseIterator();
  if (kMove < 0) it->DecreaseIterator();
  return ReturnTemporary(cx, args, it);
}

// The log text for a front or back that found nothing. Only list, vector and queue have these
// methods; the queue is the default case.
const char* EndTrace(OBJType kind, bool back) {
  switch (kind) {
    case OBJ_LIST: return back ? "CDataTypeList::back failed. Invalid JS data type." : "CDataTypeList::front failed. Invalid JS data type.";
    case OBJ_VECTOR:
      return back ? "CDataTypeVector::back failed. Invalid JS data type." : "CDataTypeVector::front failed. Invalid JS data type.";
    default:
      return back ? "CDataTypeQueue::back failed. Invalid JS data type." : "CDataTypeQueue::front failed. Invalid JS data type.";
  }
}

// front and back: an empty list or queue fails its "front", every other
// empty case gives undefined.
template <OBJType K, bool kBack>
bool EndElement(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  CDataTypeBase* element = nullptr;
  // A status other than CYM_OK and a null element count the same: both mean that there is nothing
  // at this end.
  if ((kBack ? self->Back(element) : self->Front(element)) != CYM_OK || !element) {
    CYM_TRACE(0, EndTrace(K, kBack));
    // For an empty list, front fails and back gives undefined; for an empty vector, both give
    // undefined. Scripts see this difference, so the test must keep both of its parts.
    return !kBack && K != OBJ_VECTOR ? Fail(args) : Undefined(args);
  }
  return ReturnValue(cx, args, element);
}

// getIndexOf and setIndexOf of vector and array.
template <OBJType K>
bool GetIndexOfMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  int64_t index = 0;
  if (!self || args.length() != 1 || !ArgToIndex(cx, args[0], index)) return Fail(args);
  CDataTypeBase* element = nullptr;
  // An index without an element fails the call, unlike front and back of a vector, which give
  // undefined. The bounds are left to GetIndexOf; ArgToIndex lets negative numbers through.
  if (self->GetIndexOf(index, element) != CYM_OK || !element) return Fail(args);
  return ReturnValue(cx, args, element);
}

// Writes into the element already at the index, it does not put a new one in its place. Objects a
// script holds for that element therefore show the new content, and an index without an element
// fails and does not make the container grow.
template <OBJType K>
bool SetIndexOfMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self || args.length() != 2) return Fail(args);
  int64_t index = 0;
  CDataTypeBase* element = nullptr;
  // The index is converted and the element found before the new content is looked at, so a bad
  // index leaves the container untouched.
  if (!ArgToIndex(cx, args[0], index) || self->GetIndexOf(index, element) != CYM_OK || !element) return Fail(args);
  if (!Mgr(cx)->JsvaluetoVar(args[1], element)) return Fail(args);
  // The container's own object is the result, so a script can chain calls.
  args.rval().set(args.thisv());
  return true;
}

// --------------------------------------------------------------- hash map

bool MapAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP);
  if (!self || args.length() != 2) return Fail(args);
  CDataTypeBase* key = ConvertedByName(cx, self->get_keytype(), args[0]);
  // The value is converted only when the key succeeded. That leaves one case to clean up below: a
  // key that was made and a value that was not.
  CDataTypeBase* value = key ? ConvertedByName(cx, self->get_valuetype(), args[1]) : nullptr;
  if (!value) {
    if (key) key->DestroyGC();
    return Undefined(args);
  }
  self->InsertContainer(key, value);  // a refusal has released both
  return Undefined(args);
}

// The key argument as a value: kept only when it is a data type of the
// map's key type. `made` tells whether the caller releases it. A text for
// a map of string keys goes into `scratch`, a value of the caller's that
// the engine neither makes nor tracks.
CDataTypeBase* LookupKey(JSContext* cx, CDataTypeHashMap* map, JS::HandleValue arg, bool& made,
                         CDataTypeString& scratch) {
  made = false;
  // Only text for a map whose key type is the type name of the scratch string takes this path. It
  // returns the caller's own variable with `made` false, so the caller will not release it, and
  // that variable must outlive the lookup.
  if (arg.isString() && scratch.GetTypeName() == map->get_keytype()) {
    CYMString text;
    if (!CJSRuntime::ToText(cx, arg, text)) return nullptr;
    scratch.set_data(text);
    return &scratch;
  }
  CValueObject* key = nullptr;
  if (!Mgr(cx)->JsvaluetoVarmallocobject(arg, &key, made) || !key) return nullptr;
  // The key type must match by name; nothing is converted to it here. A key of another type is
  // released if it was made for this call, and `made` goes back to false so that the caller does
  // not release it again.
  if (!key->IsDataType() || key->GetTypeName() != map->get_keytype()) {
    if (made) key->DestroyGC();
    made = false;
    return nullptr;
  }
  return static_cast<CDataTypeBase*>(key);
}

// Removes the entry with the given key. The key is only there to search with; whether an entry was
// found is not reported to the script.
bool MapRemoveValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP);
  if (!self || args.length() != 1) return Fail(args);
  bool made = false;
  // Declared here and not in LookupKey because the key returned may be this very variable and is
  // still needed for the removal.
  CDataTypeString scratch(Mgr(cx)->GetValueEngine());
  CDataTypeBase* key = LookupKey(cx, self, args[0], made, scratch);
  if (!key) return Fail(args);
  self->RemoveContainer(key);
  if (made) key->DestroyGC();
  return true;
}

// Gives the value stored under a key, as its own object and not a copy. A key that is not in the
// map fails the call; scripts that are unsure ask hasValue first.
bool MapGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP);
  if (!self || args.length() != 1) return Fail(args);
  bool made = false;
  CDataTypeString scratch(Mgr(cx)->GetValueEngine());
  CDataTypeBase* key = LookupKey(cx, self, args[0], made, scratch);
  if (!key) return Fail(args);
  CDataTypeBase* value = nullptr;
  // The status is kept so that the key can be released in one place, after the lookup has used it
  // and before success or failure is decided.
  const int rv = self->LookupContainer(key, value);
  if (made) key->DestroyGC();
  if (rv != CYM_OK || !value) return Fail(args);
  // A value that is found but gives no object comes back as JavaScript null, while ReturnValue
  // would fail the call.
  args.rval().setObjectOrNull(value->GetJSObject(cx));
  return true;
}

// Tells whether the map has a key. Unlike getValue and removeValue it converts the argument into a
// new key of the map's key type, so an argument need not have that type already.
bool MapHasValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject()) {
    CYM_TRACE(0, "no object\n");
    return false;
  }
  auto* self = Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP);
  if (!self) {
    CYM_TRACE(0, "no object pVar\n");
    return false;
  }
  if (args.length() == 0) {
    CYM_TRACE(0, "no object argc\n");
    return false;
  }
  if (args.length() > 1) {
    CYM_TRACE(0, "hasItem argc wrong!");
    return Fail(args);
  }
  CJSEngineMgr* mgr = Mgr(cx);
  CDataTypeBase* key = CreateDataTypeOfName(mgr->GetValueEngine(), self->get_keytype());
  if (!key) {
    CYM_TRACE(0, "hasItem key value is null,type=" << self->get_keytype());
    return Fail(args);
  }
  if (!mgr->JsvaluetoVar(args[0], key)) {
    CYM_TRACE(0, "JsvaluetoVar error,pkey type=" << self->get_keytype());
    key->DestroyGC();
    return Fail(args);
  }
  // The answer is stored before the key is released, since IsHaveValue compares with it. From here
  // on the key belongs to this method alone, as it did on the failure exit above.
  args.rval().setBoolean(self->IsHaveValue(key));
  key->DestroyGC();
  return true;
}

// Looks an address text up in the map through Match, with a vector and a second map handed over
// for it to work with. The text must already be a JavaScript string; other kinds of value are
// refused, not converted.
bool MapMatchFind(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP);
  if (!self || args.length() != 3 || !args[0].isString()) return Fail(args);
  CYMString url;
  CValueObject* parameters = nullptr;
  CValueObject* query = nullptr;
  CJSEngineMgr* mgr = Mgr(cx);
  // The second and third arguments must be objects that stand for values. Match receives those
  // values themselves, so anything it writes into them is seen by the script that passed them.
  if (!CJSRuntime::ToText(cx, args[0], url) || !mgr->JSObjectToVar(args[1], &parameters) ||
      !mgr->JSObjectToVar(args[2], &query)) {
    return Fail(args);
  }
  auto* vector = AsKind<CDataTypeVector>(parameters, OBJ_VECTOR);
  auto* map = AsKind<CDataTypeHashMap>(query, OBJ_HASHMAP);
  if (!vector || !map) return Fail(args);
  CDataTypeBase* found = self->Match(url, vector, map);
  // No match is an ordinary outcome and gives undefined; only wrong arguments or a wrong `this`
  // fail.
  if (!found) return Undefined(args);
  return ReturnValue(cx, args, found);
}

bool MapFromJson(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Self<CDataTypeHashMap>(cx, args, OBJ_HASHMAP) != nullptr;
}

// The 0 given as argument count only sets the function's `length` property; the methods check the
// real number themselves. JS_FS_END closes the table. The iterator entries stand in parentheses
// because the commas in their template arguments would otherwise split the macro's arguments.
const JSFunctionSpec kHashMapFunctions[] = {
    JS_FN("addValue", MapAddValue, 0, 0),
    JS_FN("removeValue", MapRemoveValue, 0, 0),
    JS_FN("getValue", MapGetValue, 0, 0),
    JS_FN("hasValue", MapHasValue, 0, 0),
    JS_FN("size", Size<OBJ_HASHMAP>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_HASHMAP>, 0, 0),
    JS_FN("assign", AssignMethod<OBJ_HASHMAP>, 0, 0),
    JS_FN("getFirst", GetFirst<OBJ_HASHMAP>, 0, 0),
    JS_FN("getNext", GetNext<OBJ_HASHMAP>, 0, 0),
    JS_FN("hasNext", HasNext<OBJ_HASHMAP>, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_HASHMAP>, 0, 0),
    JS_FN("matchFind", MapMatchFind, 0, 0),
    JS_FN("begin", (IteratorAt<OBJ_HASHMAP, false, 0>), 0, 0),
    JS_FN("end", (IteratorAt<OBJ_HASHMAP, true, 0>), 0, 0),
    JS_FN("beginNext", (IteratorAt<OBJ_HASHMAP, false, 1>), 0, 0),
    JS_FN("endBefore", (IteratorAt<OBJ_HASHMAP, true, -1>), 0, 0),
    JS_FN("toJson", ToJsonMethod<OBJ_HASHMAP>, 0, 0),
    JS_FN("fromJson", MapFromJson, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------------ list

bool ListAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeList>(cx, args, OBJ_LIST);
  if (!self || args.length() < 1) return Fail(args);
  CDataTypeBase* value = ConvertedByName(cx, self->get_valuetype(), args[0]);
  if (!value || self->InsertContainer(value) != CYM_OK) return Fail(args);
  args.rval().set(args.thisv());
  return true;
}

bool ListRemoveValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeList>(cx, args, OBJ_LIST);
  if (!self || args.length() != 1) return Fail(args);
  CDataTypeBase* value = ConvertedByName(cx, self->get_valuetype(), args[0]);
  if (!value) return Fail(args);
  // The value searched for was just made from the argument, so it is never the stored element
  // itself. The list does not take it over, hence the release that follows.
  self->RemoveContainer(value);
  value->DestroyGC();
  args.rval().set(args.thisv());
  return true;
}

const JSFunctionSpec kListFunctions[] = {
    JS_FN("addValue", ListAddValue, 0, 0),
    JS_FN("removeValue", ListRemoveValue, 0, 0),
    JS_FN("size", Size<OBJ_LIST>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_LIST>, 0, 0),
    JS_FN("assign", AssignMethod<OBJ_LIST>, 0, 0),
    JS_FN("getFirst", GetFirst<OBJ_LIST>, 0, 0),
    JS_FN("getNext", GetNext<OBJ_LIST>, 0, 0),
    JS_FN("hasNext", HasNext<OBJ_LIST>, 0, 0),
    JS_FN("toJson", ToJsonMethod<OBJ_LIST>, 0, 0),
    JS_FN("begin", (IteratorAt<OBJ_LIST, false, 0>), 0, 0),
    JS_FN("end", (IteratorAt<OBJ_LIST, true, 0>), 0, 0),
    JS_FN("beginNext", (IteratorAt<OBJ_LIST, false, 1>), 0, 0),
    JS_FN("endBefore", (IteratorAt<OBJ_LIST, true, -1>), 0, 0),
    JS_FN("front", (EndElement<OBJ_LIST, false>), 0, 0),
    JS_FN("back", (EndElement<OBJ_LIST, true>), 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_LIST>, 0, 0),
    JS_FS_END,
};

// ---------------------------------------------------------------- vector

bool VectorAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeVector>(cx, args, OBJ_VECTOR);
  if (!self || args.length() != 1) return Fail(args);
  CDataTypeBase* value = ConvertedByName(cx, self->get_valuetype(), args[0]);
  if (!value || self->InsertContainer(value) != CYM_OK) return Fail(args);
  return true;
}

// Compares the vector with the value behind the argument. An argument that stands for no value
// fails the call instead of counting as unequal.
bool VectorEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeVector>(cx, args, OBJ_VECTOR);
  if (!self || args.length() < 1) return Fail(args);
  CValueObject* other = nullptr;
  if (!Mgr(cx)->JSObjectToVar(args[0], &other) || !other) {
    args.rval().setBoolean(false);
    return false;
  }
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

bool VectorResize(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeVector>(cx, args, OBJ_VECTOR);
  if (!self || args.length() != 1) return Fail(args);
  uint64_t length = 0;
  // The count is held to kMaxContainerElements before Resize sees it, so a huge number from a
  // script is refused here and the cast to the signed type comes after the check.
  if (!Mgr(cx)->JsvalueToCount(args[0], static_cast<uint64_t>(kMaxContainerElements), length, "vector resize") ||
      self->Resize(static_cast<int64_t>(length)) != CYM_OK) {
    return Fail(args);
  }
  return true;
}

const JSFunctionSpec kVectorFunctions[] = {
    JS_FN("addValue", VectorAddValue, 0, 0),
    JS_FN("size", Size<OBJ_VECTOR>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_VECTOR>, 0, 0),
    JS_FN("empty", Empty<OBJ_VECTOR>, 0, 0),
    JS_FN("assign", AssignMethod<OBJ_VECTOR>, 0, 0),
    JS_FN("getFirst", GetFirst<OBJ_VECTOR>, 0, 0),
    JS_FN("getNext", GetNext<OBJ_VECTOR>, 0, 0),
    JS_FN("hasNext", HasNext<OBJ_VECTOR>, 0, 0),
    JS_FN("begin", (IteratorAt<OBJ_VECTOR, false, 0>), 0, 0),
    JS_FN("end", (IteratorAt<OBJ_VECTOR, true, 0>), 0, 0),
    JS_FN("beginNext", (IteratorAt<OBJ_VECTOR, false, 1>), 0, 0),
    JS_FN("endBefore", (IteratorAt<OBJ_VECTOR, true, -1>), 0, 0),
    JS_FN("front", (EndElement<OBJ_VECTOR, false>), 0, 0),
    JS_FN("back", (EndElement<OBJ_VECTOR, true>), 0, 0),
    JS_FN("equal", VectorEqual, 0, 0),
    JS_FN("resize", VectorResize, 0, 0),
    JS_FN("getIndexOf", GetIndexOfMethod<OBJ_VECTOR>, 0, 0),
    JS_FN("setIndexOf", SetIndexOfMethod<OBJ_VECTOR>, 0, 0),
    JS_FN("toJson", ToJsonMethod<OBJ_VECTOR>, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_VECTOR>, 0, 0),
    JS_FS_END,
};

// No method here adds, removes or resizes: scripts change an array through setIndexOf, assign and
// clear.
const JSFunctionSpec kArrayFunctions[] = {
    JS_FN("getFirst", GetFirst<OBJ_ARRAY>, 0, 0),
    JS_FN("getNext", GetNext<OBJ_ARRAY>, 0, 0),
    JS_FN("hasNext", HasNext<OBJ_ARRAY>, 0, 0),
    JS_FN("setIndexOf", SetIndexOfMethod<OBJ_ARRAY>, 0, 0),
    JS_FN("size", Size<OBJ_ARRAY>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_ARRAY>, 0, 0),
    JS_FN("getIndexOf", GetIndexOfMethod<OBJ_ARRAY>, 0, 0),
    JS_FN("assign", AssignMethod<OBJ_ARRAY>, 0, 0),
    JS_FN("toJson", ToJsonMethod<OBJ_ARRAY>, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_ARRAY>, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------- stack and queue

template <OBJType K>
bool PushMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self || args.length() < 1) return Fail(args);
  CDataTypeBase* value = ConvertedByName(cx, self->get_valuetype(), args[0]);
  if (!value || self->Push(value) != CYM_OK) return Fail(args);
  args.rval().set(args.thisv());
  return true;
}

// Takes an element off without handing it to the script, so a script that wants it reads top or
// front first.
template <OBJType K>
bool PopMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeContainer>(cx, args, K);
  if (!self) return Fail(args);
  self->Pop();
  return true;
}

bool StackTop(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeStack>(cx, args, OBJ_STACK);
  if (!self) return Fail(args);
  CDataTypeBase* top = self->Top();
  // An empty stack gives undefined here, while front on an empty queue fails.
  if (!top) return Undefined(args);
  return ReturnValue(cx, args, top);
}

const JSFunctionSpec kStackFunctions[] = {
    JS_FN("push", PushMethod<OBJ_STACK>, 0, 0),
    JS_FN("top", StackTop, 0, 0),
    JS_FN("empty", Empty<OBJ_STACK>, 0, 0),
    JS_FN("pop", PopMethod<OBJ_STACK>, 0, 0),
    JS_FN("size", Size<OBJ_STACK>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_STACK>, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_STACK>, 0, 0),
    JS_FS_END,
};

const JSFunctionSpec kQueueFunctions[] = {
    JS_FN("push", PushMethod<OBJ_QUEUE>, 0, 0),
    JS_FN("pop", PopMethod<OBJ_QUEUE>, 0, 0),
    JS_FN("size", Size<OBJ_QUEUE>, 0, 0),
    JS_FN("clear", ClearMethod<OBJ_QUEUE>, 0, 0),
    JS_FN("empty", Empty<OBJ_QUEUE>, 0, 0),
    JS_FN("front", (EndElement<OBJ_QUEUE, false>), 0, 0),
    JS_FN("back", (EndElement<OBJ_QUEUE, true>), 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_QUEUE>, 0, 0),
    JS_FS_END,
};

// ------------------------------------------------------------- iterators

template <OBJType K>
bool Forward(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeIterator>(cx, args, K);
  if (!self) return Fail(args);
  // Moves the iterator in place; the script's object stays the same, so any other variable holding
  // it sees the move too.
  self->IncreaseIterator();
  return true;
}

// The counterpart of Forward, also in place. Only the sequence iterators offer it to scripts; the
// hash map iterator table leaves it out.
template <OBJType K>
bool Backward(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeIterator>(cx, args, K);
  if (!self) return Fail(args);
  self->DecreaseIterator();
  return true;
}

// equal: the value the argument wraps compared through IsEqual.
template <OBJType K>
bool IteratorEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeIterator>(cx, args, K);
  // With two arguments, a vector or hash map iterator fails, while a list or array iterator
  // compares with the first and ignores the second.
  const bool exactlyOne = K == OBJ_VECTOR_ITERATOR || K == OBJ_HASHMAP_ITERATOR;
  if (!self || args.length() < 1 || (exactlyOne && args.length() != 1)) return Fail(args);
  CValueObject* other = nullptr;
  if (!Mgr(cx)->JSObjectToVar(args[0], &other) || !other) {
    args.rval().setBoolean(false);
    return false;
  }
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

// The element the iterator stands on, as its own object, so changes made through it reach the
// container. Where there is no element the script gets undefined.
template <OBJType K>
bool IteratorValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeIterator>(cx, args, K);
  if (!self) return Fail(args);
  CDataTypeBase* element = nullptr;
  if (self->GetIteratorValue(element) != CYM_OK || !element) return Undefined(args);
  return ReturnValue(cx, args, element);
}

// A key is handed out as a copy: changing it in place would leave its
// entry where an equal key no longer finds it.
bool KeyCopy(JSContext* cx, const JS::CallArgs& args, CDataTypeBase* key) {
  if (!key) return Fail(args);
  // The clone has no other owner, so it goes through ReturnTemporary. This makes reading a key
  // depend on a running context: without one the call fails.
  return ReturnTemporary(cx, args, CloneData(key));
}

bool MapIteratorFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMapIterator>(cx, args, OBJ_HASHMAP_ITERATOR);
  CDataTypeBase* key = nullptr;
  if (!self || self->GetIteratorFirst(key) != CYM_OK) return Fail(args);
  return KeyCopy(cx, args, key);
}

// The value of the entry, handed out as its own object and not as a copy: entries are found by
// key, so changing the value in place does not disturb the lookup.
bool MapIteratorSecond(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypeHashMapIterator>(cx, args, OBJ_HASHMAP_ITERATOR);
  CDataTypeBase* value = nullptr;
  if (!self || self->GetIteratorSecond(value) != CYM_OK) return Fail(args);
  return ReturnValue(cx, args, value);
}

// Entries are read through first and second, so there is no value method as in the sequence
// iterator tables.
const JSFunctionSpec kHashMapIteratorFunctions[] = {
    JS_FN("forward", Forward<OBJ_HASHMAP_ITERATOR>, 0, 0),
    JS_FN("equal", IteratorEqual<OBJ_HASHMAP_ITERATOR>, 0, 0),
    JS_FN("first", MapIteratorFirst, 0, 0),
    JS_FN("second", MapIteratorSecond, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_HASHMAP_ITERATOR>, 0, 0),
    JS_FS_END,
};

// Writes one table per sequence iterator kind. K goes into every method as its template argument,
// so each table's methods accept iterators of their own kind only.
#define MARKVM_SEQUENCE_ITERATOR_FUNCTIONS(table, K)                                                        \
  const JSFunctionSpec table[] = {                                                                          \
      JS_FN("value", IteratorValue<K>, 0, 0),  JS_FN("forward", Forward<K>, 0, 0),                          \
      JS_FN("backward", Backward<K>, 0, 0),    JS_FN("equal", IteratorEqual<K>, 0, 0),                       \
      JS_FN("getPointer", GetPointer<K>, 0, 0), JS_FS_END,                                                   \
  };
MARKVM_SEQUENCE_ITERATOR_FUNCTIONS(kListIteratorFunctions, OBJ_LIST_ITERATOR)
MARKVM_SEQUENCE_ITERATOR_FUNCTIONS(kVectorIteratorFunctions, OBJ_VECTOR_ITERATOR)
MARKVM_SEQUENCE_ITERATOR_FUNCTIONS(kArrayIteratorFunctions, OBJ_ARRAY_ITERATOR)
#undef MARKVM_SEQUENCE_ITERATOR_FUNCTIONS

// ------------------------------------------------------------------ pair

bool PairFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject()) {
    CYM_TRACE(0, "CDataTypePair:obj a NULL!");
    return false;
  }
  auto* self = Self<CDataTypePair>(cx, args, OBJ_PAIR);
  if (!self) {
    CYM_TRACE(0, "CDataTypePair:first got a NULL Variable!");
    return Fail(args);
  }
  CDataTypeBase* first = nullptr;
  self->GetPairFirst(first);
  // The status of GetPairFirst is not used; `first` was null before the call, so null alone tells
  // that there is nothing.
  if (!first) {
    CYM_TRACE(0, "CDataTypePair: GetPairFirst a NULL!");
    return Undefined(args);
  }
  if (self->IsMapEntry()) return KeyCopy(cx, args, first);
  JSObject* obj = first->GetJSObject(cx);
  // An element that gives no object ends as undefined here, which is why ReturnValue, which would
  // fail, is not used.
  if (!obj) return Undefined(args);
  args.rval().setObject(*obj);
  return true;
}

// The second half is given as its own object even for a map entry, since only the key must stay
// unchanged. A missing element and a missing object both give undefined.
bool PairSecond(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypePair>(cx, args, OBJ_PAIR);
  if (!self) {
    CYM_TRACE(0, "CDataTypePair:second got a NULL Variable!");
    return Fail(args);
  }
  CDataTypeBase* second = nullptr;
  self->GetPairSecond(second);
  JSObject* obj = second ? second->GetJSObject(cx) : nullptr;
  if (!obj) return Undefined(args);
  args.rval().setObject(*obj);
  return true;
}

bool PairEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = Self<CDataTypePair>(cx, args, OBJ_PAIR);
  if (!self) return Fail(args);
  // A wrong number of arguments completes with undefined, where the equal of vectors and iterators
  // fails when it gets none.
  if (args.length() != 1) return Undefined(args);
  CValueObject* other = nullptr;
  if (!Mgr(cx)->JSObjectToVar(args[0], &other) || !other) {
    args.rval().setBoolean(false);
    return false;
  }
  args.rval().setBoolean(self->IsEqual(other));
  return true;
}

const JSFunctionSpec kPairFunctions[] = {
    JS_FN("first", PairFirst, 0, 0),
    JS_FN("second", PairSecond, 0, 0),
    JS_FN("equal", PairEqual, 0, 0),
    JS_FN("getPointer", GetPointer<OBJ_PAIR>, 0, 0),
    JS_FS_END,
};

// The fields are filled by position: name, flags, class operations, and three that stay null. The
// classes differ in name only, so the methods tell kinds apart by the value's kind and not by the
// JSClass.
#define MARKVM_CONTAINER_CLASS(Name) {Name, CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps, nullptr, nullptr, nullptr}
const JSClass kHashMapClass = MARKVM_CONTAINER_CLASS("DataTypeHashMap");
const JSClass kListClass = MARKVM_CONTAINER_CLASS("DataTypeList");
const JSClass kVectorClass = MARKVM_CONTAINER_CLASS("CDataTypeVector");
const JSClass kArrayClass = MARKVM_CONTAINER_CLASS("CDataTypeArray");
const JSClass kStackClass = MARKVM_CONTAINER_CLASS("DataTypeStack");
const JSClass kQueueClass = MARKVM_CONTAINER_CLASS("DataTypeQueue");
const JSClass kHashMapIteratorClass = MARKVM_CONTAINER_CLASS("HashMapIterator");
const JSClass kListIteratorClass = MARKVM_CONTAINER_CLASS("ListIterator");
const JSClass kVectorIteratorClass = MARKVM_CONTAINER_CLASS("VectorIterator");
const JSClass kArrayIteratorClass = MARKVM_CONTAINER_CLASS("ArrayIterator");
const JSClass kPairClass = MARKVM_CONTAINER_CLASS("DataTypePair");
#undef MARKVM_CONTAINER_CLASS

}  // namespace

// Makes the object for a value and returns null for null arguments, for kinds not listed, or when
// the object cannot be made. The value is stored as a bare pointer; nothing here takes ownership
// of it.
JSObject* CreateContainerJSObject(JSContext* cx, CValueObject* value) {
  if (!cx || !value) return nullptr;
  const JSClass* cls = nullptr;
  const JSFunctionSpec* functions = nullptr;
  switch (value->GetObjType()) {
    // Class and table must belong to the same kind as the case. If a vector got the list's table,
    // Self would find OBJ_VECTOR where the methods expect OBJ_LIST and the calls would fail.
    case OBJ_HASHMAP: cls = &kHashMapClass; functions = kHashMapFunctions; break;
    case OBJ_LIST: cls = &kListClass; functions = kListFunctions; break;
    case OBJ_VECTOR: cls = &kVectorClass; functions = kVectorFunctions; break;
    case OBJ_ARRAY: cls = &kArrayClass; functions = kArrayFunctions; break;
    case OBJ_STACK: cls = &kStackClass; functions = kStackFunctions; break;
    case OBJ_QUEUE: cls = &kQueueClass; functions = kQueueFunctions; break;
    case OBJ_HASHMAP_ITERATOR: cls = &kHashMapIteratorClass; functions = kHashMapIteratorFunctions; break;
    case OBJ_LIST_ITERATOR: cls = &kListIteratorClass; functions = kListIteratorFunctions; break;
    case OBJ_VECTOR_ITERATOR: cls = &kVectorIteratorClass; functions = kVectorIteratorFunctions; break;
    case OBJ_ARRAY_ITERATOR: cls = &kArrayIteratorClass; functions = kArrayIteratorFunctions; break;
    case OBJ_PAIR: cls = &kPairClass; functions = kPairFunctions; break;
    default: return nullptr;
  }
  // Rooted so that a garbage collection can neither free the new object nor leave this pointer
  // stale while it is still being set up.
  JS::RootedObject obj(cx, CJSEngineMgr::NewInstance(cx, cls, functions, nullptr));
  if (!obj) return nullptr;
  // This link is what lets the methods get from `this` back to the value, so it must be in place
  // before a script can see the object.
  CJSRuntime::SetPrivate(obj, value);
  return obj;
}

}  // namespace markvm
