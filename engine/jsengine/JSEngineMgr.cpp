/*
 * Compiles and runs script text on a SpiderMonkey context and carries values between script
 * objects and native ones. Text that is a plain number or quoted text is converted directly; other
 * text goes through Run, which takes a kept compiled script or compiles one, and the result
 * reaches a caller's value through JsvaluetoVar or its relatives. Inline forms in markup are cut
 * into pieces first and then evaluated piece by piece, with defines resolved before scripts. Init
 * must come before evaluation, and SwitchScope then points the host objects at the current event,
 * context, global scope and class. A script object is tied to its native value by a pointer and an
 * id, and the conversions check both before they use the value.
 */
#include "jsengine/JSEngineMgr.h"

#include <charconv>
#include <cmath>

#include <js/Context.h>
#include <js/GlobalObject.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>

#include "jsengine/JSHostObjects.h"
#include "markvm/DataTypeBase.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

#include "markvm/DataTypePyVariable.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TextUtil.h"

namespace markvm {

namespace {

// SplitString puts this on both ends of the text before it searches, which keeps a delimiter away
// from the very start and end, and takes it out of the pieces again.
const char kPH[] = "_PH_PH_";
const char kBeginDelimiter[] = "<%=";
const char kEndDelimiter[] = "%>";
const char kDefineBeginDelimiter[] = "<$=";
const char kDefineEndDelimiter[] = "$>";

// The library's default hooks serve the global object, including the trace hook that a global
// needs for the garbage collector.
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

const char kNoPrivateText[] = "CJSEngineMgr::JsvaluetoVar no pValue, This is object , but we don't support";

// Replaces every occurrence of `from` in `text` by `to`; the count.
int ReplaceAll(CYMString& text, const CYMString& from, const CYMString& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: an empty text is found at every position and the loop would
  // not end.
  int count = 0;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != CYMString::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
    ++count;
  }
  return count;
}

// Sets a target of the class Typed, or a variable, to `value`; false for a
// target of any other class.
template <class Typed, class T>
bool SetTypedOrVariable(CValueObject* target, const T& value) {
  // The exact class is tried before the variable. On false the target has not been touched, so a
  // caller may try another conversion, as JsvaluetoVar does for integral doubles.
  if (auto* typed = dynamic_cast<Typed*>(target)) {
    typed->set_data(value);
    return true;
  }
  if (auto* variable = dynamic_cast<CDataTypeVariable*>(target)) {
    variable->Assign(value);
    return true;
  }
  return false;
}

// An exact integer held as a double, within the 64-bit range of the
// integer kinds.
bool ExactInteger(double d) {
  // The upper bound is excluded because 2^64 itself does not fit the unsigned type, while -2^63 is
  // included because it fits the signed one. 3000000000.0 passes; 2.5 fails because its floor is
  // 2.
  return std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 18446744073709551616.0;
}

// Tells which output of ReadLiteral was filled: the number, the quoted text, or neither.
enum class CLiteral { kNone, kNumber, kText };

// A text the library would read as a plain number or a plain quoted text:
// digits with an optional sign and fraction (no leading zero before more
// digits, which the library may read as octal), or printable ASCII between
// two single or two double quotes with neither that quote nor a backslash
// inside. Anything else is left to the library.
CLiteral ReadLiteral(const char* text, size_t length, double& number, CYMString& quoted) {
  if (!text || length == 0) return CLiteral::kNone;
  const char first = text[0];
  if (first == '\'' || first == '"') {
    // A lone quote character is both first and last, so the length test is needed to refuse it.
    if (length < 2 || text[length - 1] != first) return CLiteral::kNone;
    // The bounds leave out the opening and closing quote. An inner quote sends an expression such
    // as 'a' + 'b' to the library, although it starts and ends with a quote too.
    for (size_t i = 1; i + 1 < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E || c == static_cast<unsigned char>(first) || c == '\\') return CLiteral::kNone;
    }
    quoted.assign(text + 1, length - 2);
    return CLiteral::kText;
  }
  constexpr size_t kLongest = 32;
  if (length > kLongest) return CLiteral::kNone;
  size_t i = first == '-' ? 1 : 0;
  // Start of the digits behind the sign: 1 for "-5", 0 for "5". The tests below measure from here,
  // so a lone "-" has no digits and is refused.
  const size_t digits = i;
  while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return CLiteral::kNone;
  // "007" has three digits after a leading 0 and goes to the library; "0.5" has just one digit
  // before the point and goes on.
  if (text[digits] == '0' && i - digits > 1) return CLiteral::kNone;
  if (i < length && text[i] == '.') {
    // At least one digit must follow the point, so "5." is left to the library. ".5" has already
    // failed for want of leading digits.
    const size_t fraction = ++i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fraction) return CLiteral::kNone;
  }
  // Leftover characters, such as the exponent in "1e5" or a trailing space, mean that the text is
  // not a plain number.
  if (i != length) return CLiteral::kNone;
  // Read whatever the locale, rounded as the library rounds.
  return std::from_chars(text, text + length, number).ec == std::errc() ? CLiteral::kNumber : CLiteral::kNone;
}

// Stands in for a registered class that brings no constructor: `new` then gives a plain object,
// not an instance of the class. A null object is passed on as false, which tells the library that
// the call failed.
bool GenericConstructor(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* obj = JS_NewPlainObject(cx);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

}  // namespace

// The engine also serves as the maker of native values. No context is made here; that is left to
// Init.
CJSEngineMgr::CJSEngineMgr(CMarkVm* engine) : m_engine(engine), m_values(engine) {}

CJSEngineMgr::CJSEngineMgr(IValueEngine* values) : m_values(values) {}

// Harmless when Init never ran or the context is already gone, since the teardown returns at once
// without a context.
CJSEngineMgr::~CJSEngineMgr() { DeInitSpiderMonkey(); }

// Works because Init stores the manager as the context's private data. After teardown that data is
// null, so callers must expect a null manager.
CJSEngineMgr* CJSEngineMgr::GetContextData(JSContext* cx) {
  return cx ? static_cast<CJSEngineMgr*>(JS_GetContextPrivate(cx)) : nullptr;
}

// ------------------------------------------------------------ life cycle

int CJSEngineMgr::Init() {
  // A second call keeps the existing context and its objects.
  if (m_cx) return CYM_OK;
  m_cx = CJSRuntime::NewThreadContext(kHeapLimit, &CJSEngineMgr::OnThreadExit, this);
  if (!m_cx) return CYM_ERROR_NOT_INITIALIZED;
  // Set before objects are made, since NewInstance finds the manager, and with it the shared
  // prototypes, through the context.
  JS_SetContextPrivate(m_cx, this);

  JS::RealmOptions options;
  JS::RootedObject global(m_cx, JS_NewGlobalObject(m_cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    DeInitSpiderMonkey();
    return CYM_ERROR_NOT_FOUND;
  }
  // The local root ends with this method; the holder keeps the global alive afterwards and is what
  // DefineHostObjects and Run read.
  m_global = std::make_unique<RootedObjectHolder>(m_cx, global);
  int rv = CYM_OK;
  {
    // The realm is entered for this block alone, because it must be left before the teardown below
    // may destroy the context.
    JSAutoRealm realm(m_cx, global);
    if (!JS::InitRealmStandardClasses(m_cx)) {
      rv = CYM_ERROR_NOT_INITIALIZED;
    } else {
      rv = DefineHostObjects();
    }
  }
  if (rv != CYM_OK) DeInitSpiderMonkey();
  return rv;
}

// Needs m_global to be set and its realm entered, as Init does. It may return with part of the
// objects made; Init then tears everything down, so no cleanup is done here.
int CJSEngineMgr::DefineHostObjects() {
  JS::RootedObject global(m_cx, m_global->get());
  JS::RootedObject appProto(m_cx, JSApplication::JSInit(m_cx, global, nullptr));
  if (!appProto) return CYM_ERROR_NOT_FOUND;

  JS::RootedObject app(m_cx, JSApplication::Create(m_cx, appProto, nullptr));
  JS::RootedObject event(m_cx, JSEvent::Create(m_cx, nullptr));
  JS::RootedObject context(m_cx, JSXMLContext::Create(m_cx, nullptr));
  JS::RootedObject globalScope(m_cx, JSGlobal::Create(m_cx, nullptr));
  JS::RootedObject thisClass(m_cx, JSThisClass::Create(m_cx, nullptr));
  if (!app || !event || !context || !globalScope || !thisClass) return CYM_ERROR_NOT_INITIALIZED;
  if (!JS_DefineProperty(m_cx, global, "application", app, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(m_cx, global, "event", event, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(m_cx, global, "context", context, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(m_cx, global, "global", globalScope, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(m_cx, global, "thisclass", thisClass, JSPROP_ENUMERATE)) {
    return CYM_ERROR_NOT_INITIALIZED;
  }
  // These four are kept because SwitchScope gives them new native values later. The application
  // object is not rebound there and lives on as a property of the global.
  m_eventObject = std::make_unique<RootedObjectHolder>(m_cx, event);
  m_contextObject = std::make_unique<RootedObjectHolder>(m_cx, context);
  m_globalScopeObject = std::make_unique<RootedObjectHolder>(m_cx, globalScope);
  m_thisClassObject = std::make_unique<RootedObjectHolder>(m_cx, thisClass);

  // The list survives a teardown, so a later Init defines the same classes again on the new
  // context.
  for (const CRegisteredClass& entry : m_registeredClasses) {
    CJSRuntime::AddHostClass(entry.cls);
    // The prototype stays rooted while the instance below is allocated, since that allocation may
    // start a collection.
    JS::RootedObject proto(m_cx, JS_InitClass(m_cx, global, nullptr, entry.cls,
                                              entry.constructor ? entry.constructor : &GenericConstructor, 0,
                                              entry.properties, entry.functions, nullptr, nullptr));
    if (!proto) return CYM_ERROR_NOT_INITIALIZED;
    JS::RootedObject obj(m_cx, JS_NewObjectWithGivenProto(m_cx, entry.cls, proto));
    if (!obj) return CYM_ERROR_NOT_INITIALIZED;
    // Scripts get a ready instance under the registered name, which need not be the name inside
    // the class. Either table may be null and is then skipped.
    if ((entry.properties && !JS_DefineProperties(m_cx, obj, entry.properties)) ||
        (entry.functions && !JS_DefineFunctions(m_cx, obj, entry.functions)) ||
        !JS_DefineProperty(m_cx, global, entry.name.c_str(), obj, JSPROP_ENUMERATE)) {
      return CYM_ERROR_NOT_INITIALIZED;
    }
    // GetObj looks the instance up here. When a name was registered twice, the later class's
    // object takes the place of the earlier one.
    m_registeredObjects[entry.name] = std::make_unique<RootedObjectHolder>(m_cx, obj);
  }
  return CYM_OK;
}

// Reached from the destructor, from a failed Init and from OnThreadExit. It ends with m_cx null,
// which makes a repeated call do nothing.
void CJSEngineMgr::DeInitSpiderMonkey() {
  if (!m_cx) return;
  if (!CJSRuntime::IsThreadContext(m_cx)) {
    // A context can only be destroyed on its own thread: it goes when that
    // thread ends; its roots are left to it.
    CJSRuntime::ForgetOwner(m_cx);
    // release() gives up the pointer without running the holder's destructor, so the root stays
    // with its context.
    for (auto& entry : m_scripts) (void)entry.second.release();
    m_scripts.clear();
    m_scriptBytes = 0;
    for (auto& entry : m_prototypes) (void)entry.second.release();
    m_prototypes.clear();
    m_registeredObjects.clear();
    for (auto* holder : {&m_eventObject, &m_contextObject, &m_globalScopeObject, &m_thisClassObject, &m_global}) {
      (void)holder->release();
    }
    m_cx = nullptr;
    return;
  }
  // Roots go before their context.
  m_scripts.clear();
  // Must be reset together with the map, because CompiledScript decides from this sum when to
  // empty it.
  m_scriptBytes = 0;
  m_prototypes.clear();
  m_registeredObjects.clear();
  m_eventObject.reset();
  m_contextObject.reset();
  m_globalScopeObject.reset();
  m_thisClassObject.reset();
  m_global.reset();
  // Cleared before the context is destroyed, so that code reached during the destruction gets null
  // from GetContextData and not a manager that is half taken down.
  JS_SetContextPrivate(m_cx, nullptr);
  CJSRuntime::DestroyThreadContext(m_cx);
  m_cx = nullptr;
}

// The callback that Init hands over, with the manager coming back as `owner`. Afterwards the
// manager has no context, so its destructor finds nothing left to do.
void CJSEngineMgr::OnThreadExit(void* owner) { static_cast<CJSEngineMgr*>(owner)->DeInitSpiderMonkey(); }

// ------------------------------------------------------------ current scope

int CJSEngineMgr::SwitchContext(CXmlContext* context) {
  // One scope object is reused for whichever context is current. It must be bound before
  // SwitchScope, which reads the event, objects and class from it at once.
  m_contextScope.Bind(context, &m_globalContextScope);
  return SwitchScope(context ? &m_contextScope : nullptr);
}

// The script objects are bound only here, so before Init a call changes nothing but m_scope. A
// null scope is allowed and means that no scope is current.
int CJSEngineMgr::SwitchScope(IJSScope* scope) {
  m_scope = scope;
  if (!m_cx) return CYM_OK;
  CValueObject* event = scope ? scope->GetScopeEvent() : nullptr;
  // A scope without an event leaves the event object on its earlier value, while the next three
  // are set to null when the scope has nothing for them.
  if (event) CJSRuntime::SetPrivate(m_eventObject->get(), event);
  CJSRuntime::SetPrivate(m_contextObject->get(), scope ? scope->GetScopeObject() : nullptr);
  IJSScope* global = scope ? scope->GetGlobalScope() : nullptr;
  CJSRuntime::SetPrivate(m_globalScopeObject->get(), global ? global->GetScopeObject() : nullptr);
  CJSRuntime::SetPrivate(m_thisClassObject->get(), scope ? scope->GetScopeClass() : nullptr);
  return CYM_OK;
}

// Asks the scope and not the script object, so this can be null while the script's event object
// still holds an earlier event.
CValueObject* CJSEngineMgr::get_Event() const { return m_scope ? m_scope->GetScopeEvent() : nullptr; }

IJSApplication* CJSEngineMgr::get_App() const { return m_scope ? m_scope->GetScopeApplication() : nullptr; }

// ------------------------------------------------------------ evaluation

bool CJSEngineMgr::Run(const char* text, size_t length, JS::MutableHandleValue result, bool traceFailure) {
  // Every script that is not a plain literal passes through here. The result belongs to the
  // caller's root; the realm is entered for the run alone, so a caller that needs one afterwards
  // must enter it again.
  if (!m_cx || !m_global) return false;
  JSAutoRealm realm(m_cx, m_global->get());
  CJSErrorInfo error;
  bool hadException = false;
  // Rooted here: a run may release the kept scripts (a page unloaded by
  // the script) while this one still runs.
  JS::RootedScript script(m_cx, CompiledScript(text, length, error, hadException));
  // A failed compilation and a failed run share the handling below, since both fill `error` and
  // `hadException`.
  if (script && CJSRuntime::RunScript(m_cx, script, result, error, hadException)) return true;
  if (hadException) {
    // The report goes through the context's reporter, as the library's
    // own reporter would have done.
    osal_printf("TempErrorReporter\n");
    // The last error text is set only on this path. A failure without an exception leaves the
    // earlier text in place.
    if (CJSEngineMgr* mgr = GetContextData(m_cx)) {
      mgr->ErrorReporter(error.message.c_str(), error.hasReport ? &error : nullptr);
    }
    if (traceFailure) CYM_TRACE(0, "CJSEngineMgr::Evaluate exception occur when executing JS.");
  }
  return false;
}

// The whole source text is the key, so the same text is compiled once until the scripts are
// released. The returned pointer is not rooted: the caller must root it before anything can start
// a collection. A text that fails to compile is not kept and reports its error again each time.
JSScript* CJSEngineMgr::CompiledScript(const char* text, size_t length, CJSErrorInfo& error, bool& hadException) {
  error = CJSErrorInfo();
  hadException = false;
  // A null text counts as an empty source whatever `length` says.
  std::string key(text ? text : "", text ? length : 0);
  auto it = m_scripts.find(key);
  if (it != m_scripts.end()) return it->second->get();
  JSScript* script = CJSRuntime::Compile(m_cx, key.data(), key.size(), error, hadException);
  if (!script) return nullptr;
  JS::RootedScript rooted(m_cx, script);
  // At either limit the whole table is emptied, not just its oldest entry. A text that is larger
  // than the byte limit by itself is still kept afterwards, and the next new text then empties the
  // table again.
  if (m_scripts.size() >= kMaxScripts || m_scriptBytes + key.size() > kMaxScriptBytes) ReleaseScripts();
  // Counted before the key is moved into the table, since its size is not reliable after the move.
  m_scriptBytes += key.size();
  m_scripts.emplace(std::move(key), std::make_unique<RootedScriptHolder>(m_cx, rooted));
  return rooted;
}

// Does nothing on a foreign thread, because dropping the holders touches roots of the context. A
// script that is running survives this through the root in Run.
void CJSEngineMgr::ReleaseScripts() {
  if (!m_cx || !CJSRuntime::IsThreadContext(m_cx)) return;
  m_scripts.clear();
  m_scriptBytes = 0;
}

// Gives the instances of a class one shared prototype, so functions and properties are defined
// once and not on each object. The key holds addresses, so the tables must outlive the manager.
// The property table is not part of the key: a class and function table must come with the same
// properties each time.
JSObject* CJSEngineMgr::Prototype(const JSClass* cls, const JSFunctionSpec* functions,
                                  const JSPropertySpec* properties) {
  const auto key = std::make_pair(cls, functions);
  auto it = m_prototypes.find(key);
  if (it != m_prototypes.end()) return it->second->get();
  JS::RootedObject proto(m_cx, JS_NewPlainObject(m_cx));
  // A prototype that is only partly filled is not stored, so the next call starts afresh.
  if (!proto || (functions && !JS_DefineFunctions(m_cx, proto, functions)) ||
      (properties && !JS_DefineProperties(m_cx, proto, properties))) {
    return nullptr;
  }
  m_prototypes[key] = std::make_unique<RootedObjectHolder>(m_cx, proto);
  return proto;
}

// The result is not rooted; null means a failed allocation or definition, or a missing context or
// class.
JSObject* CJSEngineMgr::NewInstance(JSContext* cx, const JSClass* cls, const JSFunctionSpec* functions,
                                    const JSPropertySpec* properties) {
  if (!cx || !cls) return nullptr;
  CJSEngineMgr* mgr = GetContextData(cx);
  // The shared prototypes belong to the manager's own context. On any other context the functions
  // and properties are put on the object itself, which costs more for each object but looks the
  // same to a script.
  if (mgr && mgr->m_cx == cx) {
    JS::RootedObject proto(cx, mgr->Prototype(cls, functions, properties));
    return proto ? JS_NewObjectWithGivenProto(cx, cls, proto) : nullptr;
  }
  JS::RootedObject obj(cx, JS_NewObject(cx, cls));
  if (!obj || (functions && !JS_DefineFunctions(cx, obj, functions)) ||
      (properties && !JS_DefineProperties(cx, obj, properties))) {
    return nullptr;
  }
  return obj;
}

// The return value says whether the text was a literal, `rv` whether its conversion worked. A
// literal that the target refuses still returns true, so the library is not asked to run it; on
// false `rv` is unchanged.
bool CJSEngineMgr::EvaluateLiteral(const char* text, size_t length, CValueObject* value, int& rv) {
  double number = 0;
  CYMString quoted;
  switch (ReadLiteral(text, length, number, quoted)) {
    case CLiteral::kNumber: {
      // The value the library gives for the number (an int32 when it is
      // one), converted by the same rules.
      const JS::Value literal = JS::NumberValue(number);
      // No root is needed, because a number is not managed by the collector. "42" becomes an int32
      // and "2.5" a double. Without a target the number is merely recognised.
      rv = !value || JsvaluetoVar(JS::HandleValue::fromMarkedLocation(&literal), value) ? CYM_OK : CYM_ERROR_FAILURE;
      return true;
    }
    case CLiteral::kText:
      rv = !value || TextToVar(quoted, value) ? CYM_OK : CYM_ERROR_FAILURE;
      return true;
    case CLiteral::kNone:
      break;
  }
  return false;
}

// A null `value` is allowed when a script is run for its effects alone. A run that succeeds can
// still end in failure here, when the target does not take the result's kind.
int CJSEngineMgr::Evaluate(const char* text, size_t length, CValueObject* value) {
  if (!m_cx) return CYM_ERROR_FAILURE;
  int rv = CYM_OK;
  if (EvaluateLiteral(text, length, value, rv)) return rv;
  JS::RootedValue result(m_cx);
  if (!Run(text, length, &result, true)) {
    CYM_TRACE(0, "CJSEngineMgr::JS_EvaluateScript error\n");
    return CYM_ERROR_FAILURE;
  }
  if (value && !JsvaluetoVar(result, value)) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

// Gives the native value behind the resulting script object. Nothing is created, so the caller
// must not destroy it. Literals get no shortcut, since a number or text is not an object and would
// fail anyway.
int CJSEngineMgr::EvaluateObject(const char* text, size_t length, CValueObject** out) {
  if (out) *out = nullptr;
  if (!m_cx) return CYM_ERROR_FAILURE;
  JS::RootedValue result(m_cx);
  if (!Run(text, length, &result, false)) {
    osal_printf("CJSEngineMgr::JS_EvaluateScript error\n");
    return CYM_ERROR_FAILURE;
  }
  if (!result.isObject()) return CYM_ERROR_FAILURE;
  return JSObjectToVar(result, out) ? CYM_OK : CYM_ERROR_FAILURE;
}

// `created` tells the caller who owns the result: true for a new value that the caller must
// destroy, false for one that already stood behind a script object. On failure `out` is null and
// `created` false.
int CJSEngineMgr::EvaluateMallocObject(const char* text, size_t length, CValueObject** out, bool& created) {
  created = false;
  if (out) *out = nullptr;
  if (!m_cx) return CYM_ERROR_FAILURE;
  double number = 0;
  CYMString quoted;
  switch (ReadLiteral(text, length, number, quoted)) {
    case CLiteral::kNumber: {
      const JS::Value literal = JS::NumberValue(number);
      // "7" and "7.0" both become an int32 and so an OBJ_LONG value, while "7.5" becomes an
      // OBJ_DOUBLE.
      return JsvaluetoVarmallocobject(JS::HandleValue::fromMarkedLocation(&literal), out, created) ? CYM_OK
                                                                                                  : CYM_ERROR_FAILURE;
    }
    case CLiteral::kText: {
      CValueObject* made = m_values && out ? m_values->CreateDataType(OBJ_STRING) : nullptr;
      // The maker's answer is checked for kind and class before use; a value of another kind is
      // destroyed here, since no one else would do it.
      auto* typed = made && made->GetObjType() == OBJ_STRING ? dynamic_cast<CDataTypeString*>(made) : nullptr;
      if (!typed) {
        if (made) made->DestroyGC();
        return CYM_ERROR_FAILURE;
      }
      typed->set_data(quoted);
      *out = made;
      created = true;
      return CYM_OK;
    }
    case CLiteral::kNone:
      break;
  }
  JS::RootedValue result(m_cx);
  if (!Run(text, length, &result, false)) {
    osal_printf("CJSEngineMgr::JS_EvaluateScript error\n");
    return CYM_ERROR_FAILURE;
  }
  return JsvaluetoVarmallocobject(result, out, created) ? CYM_OK : CYM_ERROR_FAILURE;
}

// The text is the one a variable gives for the result, so a temporary variable is filled, read and
// destroyed whether or not the evaluation worked. On failure `out` stays empty.
int CJSEngineMgr::EvaluateToText(const char* text, size_t length, CYMString& out) {
  out.clear();
  CValueObject* variable = m_values ? m_values->CreateDataType(OBJ_VARIABLE) : nullptr;
  if (variable) {
    const int rv = Evaluate(text, length, variable);
    if (rv == CYM_OK) out = variable->ToString();
    variable->DestroyGC();
    return rv;
  }
  // Without a variable kind the library's text of the result stands in,
  // with the variable's rules for undefined (nothing) and null (refused).
  if (!m_cx) return CYM_ERROR_FAILURE;
  JS::RootedValue result(m_cx);
  if (!Run(text, length, &result, true)) {
    CYM_TRACE(0, "CJSEngineMgr::JS_EvaluateScript error\n");
    return CYM_ERROR_FAILURE;
  }
  if (result.isUndefined()) return CYM_OK;
  if (result.isNull()) return CYM_ERROR_FAILURE;
  // Run has left its own realm by now, and turning the result into text needs one.
  JSAutoRealm realm(m_cx, m_global->get());
  return CJSRuntime::ToText(m_cx, result, out) ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ inline forms

int CJSEngineMgr::SplitString(const CYMString& text, const CYMString& delimiter, std::list<CYMString>& pieces) {
  // Gives the number of delimiters found and appends one piece more than that; earlier entries of
  // `pieces` stay. "a%>b%>c" cut at "%>" gives 2 and the pieces a, b and c. When no delimiter is
  // found nothing is appended, not even the whole text.
  if (delimiter.empty()) return 0;
  const CYMString padded = CYMString(kPH) + text + kPH;
  std::list<CYMString> found;
  int count = 0;
  size_t start = 0;
  size_t from = 0;
  size_t pos;
  while (from < padded.size() && (pos = padded.find(delimiter, from)) != CYMString::npos) {
    found.push_back(padded.substr(start, pos - start));
    start = pos + delimiter.size();
    // A delimiter directly behind this one is not found.
    from = start + 1;
    ++count;
  }
  if (count == 0) return 0;
  found.push_back(padded.substr(start));
  for (CYMString& piece : found) {
    // Every piece is searched for the marker, not just the first and the last.
    ReplaceAll(piece, kPH, CYMString());
    pieces.push_back(piece);
  }
  return count;
}

// A missing scope, a null name and an unknown define all leave `out` as it was and still count as
// success, so an unknown define simply vanishes from the text.
int CJSEngineMgr::EvaluateDefine(const char* name, size_t length, CYMString& out) {
  if (!m_scope || !name) return CYM_OK;
  CYMString value;
  if (m_scope->LookupDefine(CYMString(name, length), value) == CYM_OK) out = value;
  return CYM_OK;
}

// Both inline forms: `text` with every `begin` ... `end` piece replaced by
// what `evaluate` makes of it (text outside the pieces kept). A first
// failure of `evaluate` is the result; unmatched delimiters give the text
// behind `mismatch` (and CYM_OK).
template <class EvaluatePiece>
int CJSEngineMgr::ResolveInlineForms(const CYMString& text, const char* begin, const char* end, const char* mismatch,
                                     CYMString& out, EvaluatePiece evaluate) {
  // Turning `begin` into `end` leaves a single delimiter to split at, and the pieces then
  // alternate between outside and inside. "a<%=x%>b" becomes "a%>x%>b" and gives a, x, b: the
  // piece at index 1 is evaluated, the other two are copied.
  CYMString copy = text;
  // Without an opening delimiter the text is returned unchanged, even if it holds a closing one.
  if (ReplaceAll(copy, begin, end) == 0) {
    out = text;
    return CYM_OK;
  }
  std::list<CYMString> pieces;
  const int count = SplitString(copy, end, pieces);
  // Each form adds two delimiters, so an odd count means that one lacks its partner: "a<%=x"
  // becomes "a%>x" with a count of 1.
  if (count % 2 != 0) {
    out = CYMString(mismatch) + text;
    return CYM_OK;
  }
  // `text` is not read after this point, so `out` may be the same string.
  out.clear();
  int index = 0;
  for (const CYMString& piece : pieces) {
    if (index++ % 2 == 0) {
      out += piece;
      continue;
    }
    CYMString value;
    const int rv = evaluate(piece, value);
    // Later pieces are not evaluated, and `out` holds what was put together so far, so a caller
    // must not use it after a failure.
    if (rv != CYM_OK) return rv;
    out += value;
  }
  return CYM_OK;
}

int CJSEngineMgr::ResolveJavaScriptDefine(const CYMString& text, CYMString& out) {
  return ResolveInlineForms(text, kDefineBeginDelimiter, kDefineEndDelimiter,
                            "error! <$= is not match with $> in script:", out,
                            [this](const CYMString& piece, CYMString& value) {
                              return EvaluateDefine(piece.data(), piece.size(), value);
                            });
}

// Defines go first so that their values can be part of a script: with x defined as 2,
// "<%=<$=x$>+1%>" becomes "<%=2+1%>" before it is evaluated. The first result is not checked
// because EvaluateDefine gives CYM_OK in every case; a mismatch message from that pass goes
// through the second as ordinary text.
int CJSEngineMgr::ResolveJavaScript(const CYMString& text, CYMString& out) {
  CYMString defined;
  ResolveJavaScriptDefine(text, defined);
  return ResolveInlineForms(defined, kBeginDelimiter, kEndDelimiter, "error! <%= is not match with %> in script:", out,
                            [this](const CYMString& piece, CYMString& value) {
                              if (EvaluateToText(piece.data(), piece.size(), value) == CYM_OK) return CYM_OK;
                              // Copied before clear_JSError is called, so that the trace below can
                              // still show it.
                              const CYMString error = m_lastError;
                              clear_JSError();
                              CYM_TRACE(0, "Evaluate error=" << "JAVASRIPT_RETURN_ERROR:" << error
                                                             << ":JSERROR_END.\n");
                              CYM_TRACE(0, "Evaluate scripts=" << piece);
                              return CYM_ERROR_FAILURE;
                            });
}

// Keeps the message for later readers such as ResolveJavaScript; a null message is kept as an
// empty text. A null `report` means there is no position to print.
void CJSEngineMgr::ErrorReporter(const char* message, const CJSErrorInfo* report) {
  osal_printf("\n");
  osal_printf("ErrorReporter\n");
  m_lastError = message ? message : "";
  if (report) {
    osal_printf("filename=%s,lineno=%u,message=%s,linebuf=%s,errorNumber=%d\n",
                report->fileName.empty() ? "<no filename>" : report->fileName.c_str(), report->lineNumber,
                m_lastError.c_str(), report->lineText.c_str(), report->errorNumber);
  }
}

// ------------------------------------------------------------ conversions

bool CJSEngineMgr::IsLive(CValueObject* value, uint64_t objectId) const {
  // An address alone may by now belong to another value, so the id noted with the pointer is
  // checked as well.
  return value && CValueObject::IsLiveObject(m_values, value, objectId);
}

// Null both for an object that has no native value and for one whose value is gone. Code that must
// tell the two apart, such as JsvaluetoVar, reads the private pointer itself.
CValueObject* CJSEngineMgr::LiveValueOf(JSObject* obj) {
  uint64_t id = 0;
  CValueObject* value = CJSRuntime::GetPrivate(obj, &id);
  return IsLive(value, id) ? value : nullptr;
}

// Records a value made for a script that has no other owner yet. It ends with TakeMadeValue
// handing it over or DestroyMadeValues removing it. A value with id 0 is not recorded, so neither
// of them handles it.
void CJSEngineMgr::NoteMadeValue(CValueObject* value) {
  if (!value || value->GetObjectId() == 0) return;
  // Values a page made and dropped without destroying them leave stale
  // entries: they are swept out whenever the table has doubled.
  static constexpr size_t kSweepFrom = 1024;
  // Waiting for the table to double keeps the cost for each added value low. If 900 entries
  // survive a sweep, the next comes at 1800; if 100 survive, it comes at 1024.
  if (m_madeValues.size() >= kSweepFrom && m_madeValues.size() >= 2 * m_madeSwept) {
    for (auto it = m_madeValues.begin(); it != m_madeValues.end();) {
      // Only the stale note is erased here; no value is destroyed. erase() returns the next entry,
      // so the loop does not advance a second time.
      it = IsLive(const_cast<CValueObject*>(it->first), it->second.id) ? std::next(it) : m_madeValues.erase(it);
    }
    m_madeSwept = m_madeValues.size();
  }
  // Overwrites a stale entry that an earlier value left at the same address.
  m_madeValues[value] = CMade{value->GetObjectId(), false};
}

// True passes the ownership to the caller, and only once, since the entry is erased. A held entry
// is refused and stays in the table.
bool CJSEngineMgr::TakeMadeValue(CValueObject* value) {
  auto it = m_madeValues.find(value);
  if (it == m_madeValues.end() || it->second.held) return false;
  // Read before the erase, which makes `it` invalid.
  const bool live = IsLive(value, it->second.id);
  m_madeValues.erase(it);
  // The order matters: a value that is gone must not be asked for its owner. One with a shared
  // owner is left to that owner, though its entry is gone as well.
  return live && !value->HasSharedOwner();
}

void CJSEngineMgr::DestroyMadeValues() {
  std::unordered_map<const CValueObject*, CMade> made;
  // The loop works on a table of its own, so destroying a value may add or take entries in
  // m_madeValues without upsetting the iteration. Held entries are included.
  made.swap(m_madeValues);
  m_madeSwept = 0;
  for (auto& entry : made) {
    auto* value = const_cast<CValueObject*>(entry.first);
    // Checked when its turn comes, because destroying an earlier value may have taken this one
    // with it.
    if (!IsLive(value, entry.second.id)) continue;
    value->ClearData();
    value->DestroyGC();
  }
}

// Puts a script result into an existing native value. The int32 tests must stand before the number
// tests, since an int32 is a number too and would otherwise be handled as a double.
bool CJSEngineMgr::JsvaluetoVar(JS::HandleValue value, CValueObject* target) {
  if (!target) return false;
  const OBJType type = target->GetObjType();
  // Stays null for a target that is not a data type; the integer branches below then refuse it.
  CDataTypeBase* data = target->IsDataType() ? static_cast<CDataTypeBase*>(target) : nullptr;
  // A Python value takes every primitive as a new Python object. An
  // integer keeps its sign (an int, not the unsigned reading of its bits).
  if (type == OBJ_PYVARIABLE && (value.isNumber() || value.isBoolean() || value.isString())) {
    auto* python = dynamic_cast<CDataTypePyVariable*>(target);
    if (!python) return false;
    if (value.isInt32()) {
      python->SetFromLong(value.toInt32());
    } else if (value.isNumber()) {
      python->SetFromDouble(value.toNumber());
    } else if (value.isBoolean()) {
      python->SetFromBool(value.toBoolean());
    } else {
      CYMString text;
      if (!m_cx || !CJSRuntime::ToText(m_cx, value, text)) return false;
      python->SetFromText(text);
    }
    return true;
  }
  if (value.isInt32()) {
    if (!data) return false;
    const int32_t number = value.toInt32();
    if (auto* typed = dynamic_cast<CDataTypeVariable*>(target)) {
      typed->Assign(static_cast<long>(number));
      return true;
    }
    // IsInteger is what makes the cast to the integer class valid, so it must be asked first.
    if (data->IsInteger()) {
      static_cast<CDataTypeInteger*>(data)->set_datalong(number);
      return true;
    }
    return false;
  }
  if (value.isNumber()) {
    const double number = value.toNumber();
    if (SetTypedOrVariable<CDataTypeDouble>(target, number)) return true;
    // An integral result that the library holds as a double.
    if (data && data->IsInteger() && ExactInteger(number)) {
      CDataTypeInteger* integer = static_cast<CDataTypeInteger*>(data);
      // A conversion outside the range of the target type is undefined, so values from 2^63
      // upwards go through the unsigned type and the rest, negatives included, through the signed
      // one.
      if (number < 9223372036854775808.0) {
        integer->set_datalong(static_cast<long>(number));
      } else {
        integer->set_data(static_cast<unsigned long long>(number));
      }
      return true;
    }
    return false;
  }
  if (value.isBoolean()) {
    if (auto* typed = dynamic_cast<CDataTypeBoolean*>(target)) {
      typed->set_data(value.toBoolean());
      return true;
    }
    if (auto* typed = dynamic_cast<CDataTypeVariable*>(target)) {
      typed->Assign(value.toBoolean());
      return true;
    }
    return false;
  }
  if (value.isString()) {
    // Text is not parsed into numbers: the script text "12" is refused by an integer target.
    if (type != OBJ_STRING && type != OBJ_VARIABLE) return false;  // no text taken
    CYMString text;
    if (!m_cx || !CJSRuntime::ToText(m_cx, value, text)) return false;
    return TextToVar(text, target);
  }
  // Undefined counts as success and leaves the target unchanged, while null is a failure.
  if (value.isUndefined()) return true;
  if (value.isNull()) return false;
  if (value.isObject()) {
    JSObject* obj = &value.toObject();
    uint64_t id = 0;
    CValueObject* wrapped = CJSRuntime::GetPrivate(obj, &id);
    if (!wrapped) {
      CYM_TRACE(0, kNoPrivateText);
      return false;
    }
    if (!IsLive(wrapped, id)) {
      // The object outlived its value: only its address is reported (the
      // value's memory is not read).
      CYM_TRACE(0, "CJSEngine::JsvaluetoVar, got a bad CValueObject, do you want me to crash, please check the "
                   "code!, pValue="
                       << static_cast<const void*>(wrapped) << ",pObj=" << static_cast<const void*>(obj));
      return false;
    }
    // The target's own class decides whether it takes this value, and its refusal becomes the
    // result.
    return target->AssignData(wrapped) == CYM_OK;
  }
  // Symbols and big integers end up here.
  CYM_TRACE(0, "Error: unknown js value type!");
  return false;
}

// Shared by the literal shortcut and by script results, so a quoted text is treated alike on both
// ways.
bool CJSEngineMgr::TextToVar(const CYMString& text, CValueObject* target) {
  if (!target) return false;
  const OBJType type = target->GetObjType();
  if (type == OBJ_PYVARIABLE) {
    auto* python = dynamic_cast<CDataTypePyVariable*>(target);
    if (!python) return false;
    python->SetFromText(text);
    return true;
  }
  if (type != OBJ_STRING && type != OBJ_VARIABLE) return false;
  return SetTypedOrVariable<CDataTypeString>(target, text);
}

// Reads a count of at most `most` from a number, a text or an object with a live native value.
// Booleans, null and undefined are refused. `what` names the count in the trace.
bool CJSEngineMgr::JsvalueToCount(JS::HandleValue value, uint64_t most, uint64_t& out, const char* what) {
  out = 0;
  CYMString why = "not a number";
  CYMString text;
  // Made before the kind is tested, because the refusal message shows the text whatever the kind
  // is.
  const bool asText = m_cx && CJSRuntime::ToText(m_cx, value, text);
  bool ok = false;
  if (value.isNumber()) {
    ok = CountFromNumber(value.toNumber(), most, out, why);
  } else if (value.isString()) {
    ok = asText && ParseCount(text, most, out, why);
  } else if (value.isObject()) {
    CValueObject* wrapped = LiveValueOf(&value.toObject());
    ok = wrapped && CountFromValue(wrapped, most, out, why);
  }
  if (!ok) {
    constexpr size_t kShown = 64;
    // Keeps the trace line short: a text of 100 characters is shown as its first 64 and three
    // dots.
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    CYM_TRACE(0, what << " refused, " << text << ": " << why);
  }
  return ok;
}

// A primitive gives a new value with `created` true, which the caller owns. An object gives the
// value it already stands for, with `created` false.
bool CJSEngineMgr::JsvaluetoVarmallocobject(JS::HandleValue value, CValueObject** out, bool& created) {
  created = false;
  if (out) *out = nullptr;
  if (!out || !m_values) return false;
  if (value.isInt32()) {
    CValueObject* made = m_values->CreateDataType(OBJ_LONG);
    // The cast below is valid only for an integer kind, so what the maker returned is checked
    // first and destroyed if it does not fit.
    if (!made || !made->IsDataType() || !static_cast<CDataTypeBase*>(made)->IsInteger()) {
      if (made) made->DestroyGC();
      return false;
    }
    static_cast<CDataTypeInteger*>(made)->set_datalong(value.toInt32());
    *out = made;
    created = true;
    return true;
  }
  if (value.isNumber() || value.isBoolean() || value.isString()) {
    const OBJType type = value.isNumber() ? OBJ_DOUBLE : value.isBoolean() ? OBJ_BOOLEAN : OBJ_STRING;
    CValueObject* made = m_values->CreateDataType(type);
    if (!made || made->GetObjType() != type) {
      if (made) made->DestroyGC();
      return false;
    }
    bool set = false;
    // Class and kind must agree before the value is accepted. If they do not, or a string yields
    // no text, `set` stays false and the new value is destroyed below.
    if (auto* typed = dynamic_cast<CDataTypeDouble*>(made)) {
      typed->set_data(value.toNumber());
      set = type == OBJ_DOUBLE;
    } else if (auto* typed = dynamic_cast<CDataTypeBoolean*>(made)) {
      typed->set_data(value.toBoolean());
      set = type == OBJ_BOOLEAN;
    } else if (auto* typed = dynamic_cast<CDataTypeString*>(made)) {
      CYMString text;
      set = type == OBJ_STRING && m_cx && CJSRuntime::ToText(m_cx, value, text);
      if (set) typed->set_data(text);
    }
    if (!set) {
      made->DestroyGC();
      return false;
    }
    *out = made;
    created = true;
    return true;
  }
  // Unlike in JsvaluetoVar, undefined fails here, since it names no kind of value to create.
  if (value.isUndefined() || value.isNull()) return false;
  if (value.isObject()) return JSObjectToVar(value, out);
  CYM_TRACE(0, "Error: unknown js value type!");
  return false;
}

// Takes over `made` in any case: it comes back filled or is destroyed, so the caller must not use
// its own pointer after a null. Undefined counts as converted and returns `made` as it was.
CValueObject* CJSEngineMgr::TakeConverted(JS::HandleValue value, CValueObject* made) {
  if (!made) return nullptr;
  if (!JsvaluetoVar(value, made)) {
    made->DestroyGC();
    return nullptr;
  }
  return made;
}

// The value handed out still belongs to its owner. A null `out` merely tests the object, and a
// value that is gone fails without a trace.
bool CJSEngineMgr::JSObjectToVar(JS::HandleValue value, CValueObject** out) {
  if (out) *out = nullptr;
  if (!value.isObject()) return false;
  uint64_t id = 0;
  CValueObject* wrapped = CJSRuntime::GetPrivate(&value.toObject(), &id);
  if (!wrapped) {
    CYM_TRACE(0, kNoPrivateText);
    return false;
  }
  if (!IsLive(wrapped, id)) return false;
  if (out) *out = wrapped;
  return true;
}

// A null or invalid value becomes undefined and counts as success. False means that there is no
// context or that no script object could be had.
bool CJSEngineMgr::ValueObjectTojsvalue(CValueObject* value, JS::MutableHandleValue out) {
  out.setUndefined();
  if (!value || !value->IsValidObject()) return true;
  JSObject* obj = m_cx ? value->GetJSObject(m_cx) : nullptr;
  if (!obj) return false;
  out.setObject(*obj);
  return true;
}

bool CJSEngineMgr::ArgToText(JS::HandleValue value, CYMString& out) {
  out.clear();
  // A string's text is what the temporary would hold.
  if (value.isString()) return m_cx && CJSRuntime::ToText(m_cx, value, out);
  // Other kinds go through a temporary string and so follow JsvaluetoVar: undefined leaves it as
  // created and null is refused.
  CValueObject* temp = m_values ? m_values->CreateDataType(OBJ_STRING) : nullptr;
  if (temp && temp->GetObjType() == OBJ_STRING) {
    const bool ok = JsvaluetoVar(value, temp);
    if (ok) out = temp->ToString();
    temp->DestroyGC();
    return ok;
  }
  if (temp) temp->DestroyGC();
  // Without a string kind: the same rules, a string's text, nothing for
  // undefined, and a live value's own text.
  if (value.isUndefined()) return true;
  if (value.isString()) return m_cx && CJSRuntime::ToText(m_cx, value, out);
  if (value.isObject()) {
    CValueObject* wrapped = LiveValueOf(&value.toObject());
    if (!wrapped) return false;
    out = wrapped->ToString();
    return true;
  }
  // Numbers, booleans and null have no text under these rules.
  return false;
}

// Uses the library's own text conversion, so it takes numbers that ArgToText refuses, but it
// reports no failure: a null context gives an empty text.
CYMString GetStringFromArg(JSContext* cx, JS::HandleValue value) {
  CYMString text;
  if (cx) CJSRuntime::ToText(cx, value, text);
  return text;
}

// ------------------------------------------------------------ registered classes

int CJSEngineMgr::RegisterJsClass(const CYMString& name, const JSClass* cls, JSNative constructor,
                                  const JSPropertySpec* properties, const JSFunctionSpec* functions) {
  // Only notes the class; the script object is made by Init, so a class added later is not seen
  // until the next Init. The class and its tables are kept as pointers and must outlive the
  // manager.
  m_registeredClasses.push_back(CRegisteredClass{name, cls, constructor, properties, functions});
  return CYM_OK;
}

void CJSEngineMgr::PutValueObject(JSContext*, JSObject* obj, CValueObject* value) {
  CJSRuntime::SetPrivate(obj, value);
}

// Gives the pointer as stored, without the check LiveValueOf makes, so the caller must know that
// the value still exists.
CValueObject* CJSEngineMgr::GetValueObject(JSContext*, JSObject* obj) { return CJSRuntime::GetPrivate(obj); }

// Null for an unknown name, and also before Init and after the teardown. The result is not rooted.
JSObject* CJSEngineMgr::GetObj(const CYMString& name) {
  auto it = m_registeredObjects.find(name);
  return it == m_registeredObjects.end() ? nullptr : it->second->get();
}

// An unknown name is ignored without notice.
void CJSEngineMgr::PutValueObjectByName(const CYMString& name, CValueObject* value) {
  if (JSObject* obj = GetObj(name)) CJSRuntime::SetPrivate(obj, value);
}

// Null can mean that the name is unknown or that no value was put behind the object.
CValueObject* CJSEngineMgr::GetValueObjectByName(const CYMString& name) {
  JSObject* obj = GetObj(name);
  return obj ? CJSRuntime::GetPrivate(obj) : nullptr;
}

}  // namespace markvm
