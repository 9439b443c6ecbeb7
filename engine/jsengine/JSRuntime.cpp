#include "jsengine/JSRuntime.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Object.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>

#include "jsengine/JSSelfHosted.h"
#include "markvm/ValueObject.h"

namespace markvm {

namespace {

std::once_flag g_libraryOnce;
bool g_libraryUp = false;
std::atomic<int> g_liveContexts{0};
thread_local JSContext* t_threadContext = nullptr;

// The owners' thread-end callbacks by context; the lock is held while one
// runs, so an owner that forgets itself meanwhile waits for it.
std::recursive_mutex g_ownerMutex;
struct COwner {
  void (*onExit)(void*);
  void* owner;
};
std::map<JSContext*, COwner>& Owners() {
  static std::map<JSContext*, COwner>* owners = new std::map<JSContext*, COwner>;
  return *owners;
}

// Runs at the end of a thread that still has its context.
struct CThreadEnd {
  ~CThreadEnd() {
    JSContext* cx = t_threadContext;
    if (!cx) return;
    std::lock_guard<std::recursive_mutex> lock(g_ownerMutex);
    if (!g_libraryUp) {
      // The process is ending and the library went first.
      Owners().erase(cx);
      t_threadContext = nullptr;
      return;
    }
    auto it = Owners().find(cx);
    if (it != Owners().end()) {
      COwner owner = it->second;
      Owners().erase(it);
      owner.onExit(owner.owner);
    }
    if (t_threadContext == cx) CJSRuntime::DestroyThreadContext(cx);
  }
};
thread_local CThreadEnd t_threadEnd;

std::mutex g_classMutex;
std::set<const JSClass*>& ExtraClasses() {
  static std::set<const JSClass*>* classes = new std::set<const JSClass*>;
  return *classes;
}


void ShutDownAtExit() {
  // This handler was registered after the framework's, so it runs first:
  // the framework's exit clean-up is run here, before the library goes.
  // It stops and joins the engine threads, whose ends destroy their
  // contexts (an engine released on its own thread may still be removing
  // its roots), and ends the engines. Not under the lock: a thread's end
  // takes it.
  CYMCleanUpBase::CleanupAll();
  // The library's helper threads stop here; its static locks could not be
  // destroyed under them. A context still alive at exit (a thread outside
  // the framework that was never stopped) is not used again.
  std::lock_guard<std::recursive_mutex> lock(g_ownerMutex);
  if (g_libraryUp) {
    if (g_liveContexts.load() != 0) {
      CYM_TRACE(0, "CJSRuntime, process exit with " << g_liveContexts.load() << " JavaScript context(s) alive");
    }
    JS_ShutDown();
    g_libraryUp = false;
  }
}

// What is left of the thread's stack for scripts, keeping room for the
// engine's own frames below and above the script.
size_t StackQuota() {
  constexpr size_t kDefault = 1024 * 1024;
  constexpr size_t kMargin = 256 * 1024;
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  if (size <= 2 * kMargin) return kDefault < size / 2 ? kDefault : size / 2;
  size_t quota = size - 2 * kMargin;
  return quota > 8 * kDefault ? 8 * kDefault : quota;
}

std::string Utf8Of(const JS::ConstUTF8CharsZ& chars) { return chars ? std::string(chars.c_str()) : std::string(); }

// One code point as UTF-8.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string LineOf(const JSErrorReport* report) {
  std::string out;
  if (!report || !report->linebuf()) return out;
  // The offending line as UTF-8.
  const char16_t* p = report->linebuf();
  for (size_t i = 0; i < report->linebufLength(); ++i) {
    char32_t c = p[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < report->linebufLength() && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

const JSClassOps CJSRuntime::kHostClassOps = {
    nullptr,  // addProperty
    nullptr,  // delProperty
    nullptr,  // enumerate
    nullptr,  // newEnumerate
    nullptr,  // resolve
    nullptr,  // mayResolve
    nullptr,  // finalize: the object never owns what it stands for
    nullptr,  // call
    nullptr,  // construct
    nullptr,  // trace
};

const char CJSRuntime::kProxyFamily = 0;

bool CJSRuntime::AcquireLibrary() {
  std::call_once(g_libraryOnce, [] {
    JS::SetProcessBuildIdOp(&JSSelfHostedBuildId);
    g_libraryUp = JS_Init();
    if (g_libraryUp) std::atexit(&ShutDownAtExit);
  });
  return g_libraryUp;
}

JSContext* CJSRuntime::NewThreadContext(uint32_t heapLimitBytes, void (*onThreadExit)(void*), void* owner) {
  if (!AcquireLibrary()) return nullptr;
  if (t_threadContext) {
    CYM_TRACE(0, "CJSRuntime::NewThreadContext, this thread has a JavaScript context already");
    return nullptr;
  }
  JSContext* cx = JS_NewContext(heapLimitBytes);
  if (!cx) return nullptr;
  JS_SetNativeStackQuota(cx, StackQuota());
  // From the compiled form the library keeps; compiled here when there is
  // none or it comes from another build of SpiderMonkey.
  if (!JS::InitSelfHostedCode(cx, JSSelfHostedStencil())) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  t_threadContext = cx;
  (void)&t_threadEnd;  // registers the thread-end hook of this thread
  g_liveContexts.fetch_add(1);
  if (onThreadExit) {
    std::lock_guard<std::recursive_mutex> lock(g_ownerMutex);
    Owners()[cx] = COwner{onThreadExit, owner};
  }
  return cx;
}

void CJSRuntime::ForgetOwner(JSContext* cx) {
  std::lock_guard<std::recursive_mutex> lock(g_ownerMutex);
  Owners().erase(cx);
}

void CJSRuntime::DestroyThreadContext(JSContext* cx) {
  if (!cx) return;
  std::lock_guard<std::recursive_mutex> lock(g_ownerMutex);
  Owners().erase(cx);
  // After the shut-down at process exit the context is gone with the
  // library.
  if (g_libraryUp) JS_DestroyContext(cx);
  if (t_threadContext == cx) t_threadContext = nullptr;
  g_liveContexts.fetch_sub(1);
}

bool CJSRuntime::IsThreadContext(JSContext* cx) { return cx && t_threadContext == cx; }

int CJSRuntime::LiveContexts() { return g_liveContexts.load(); }

void CJSRuntime::AddHostClass(const JSClass* cls) {
  if (!cls) return;
  std::lock_guard<std::mutex> lock(g_classMutex);
  ExtraClasses().insert(cls);
}

bool CJSRuntime::IsHostObject(JSObject* obj) {
  if (!obj) return false;
  if (js::IsProxy(obj)) return js::GetProxyHandler(obj)->family() == &kProxyFamily;
  const JSClass* cls = JS::GetClass(obj);
  if (cls->cOps == &kHostClassOps) return true;
  std::lock_guard<std::mutex> lock(g_classMutex);
  return ExtraClasses().count(cls) != 0 && JSCLASS_RESERVED_SLOTS(cls) >= kReservedSlots;
}

void CJSRuntime::SetPrivate(JSObject* obj, CValueObject* value) {
  if (!IsHostObject(obj)) return;
  JS::Value slot = value ? JS::PrivateValue(static_cast<void*>(value)) : JS::UndefinedValue();
  JS::Value id = value ? JS::DoubleValue(static_cast<double>(value->GetObjectId())) : JS::UndefinedValue();
  if (js::IsProxy(obj)) {
    js::SetProxyReservedSlot(obj, kSlotValue, slot);
    js::SetProxyReservedSlot(obj, kSlotObjectId, id);
  } else {
    JS::SetReservedSlot(obj, kSlotValue, slot);
    JS::SetReservedSlot(obj, kSlotObjectId, id);
  }
}

CValueObject* CJSRuntime::GetPrivate(JSObject* obj, uint64_t* objectId) {
  if (objectId) *objectId = 0;
  if (!IsHostObject(obj)) return nullptr;
  const bool proxy = js::IsProxy(obj);
  const JS::Value& slot = proxy ? js::GetProxyReservedSlot(obj, kSlotValue) : JS::GetReservedSlot(obj, kSlotValue);
  if (slot.isUndefined()) return nullptr;
  const JS::Value& id = proxy ? js::GetProxyReservedSlot(obj, kSlotObjectId) : JS::GetReservedSlot(obj, kSlotObjectId);
  if (objectId && id.isDouble()) *objectId = static_cast<uint64_t>(id.toDouble());
  return static_cast<CValueObject*>(slot.toPrivate());
}

namespace {

// Where the bytes of a text stand for themselves in JavaScript.
const char16_t kByteEscape = 0xDC00;


// The length of the valid UTF-8 sequence at `p` (1 to 4) and its code
// point; 0 when the bytes there start none (overlong forms, surrogates and
// values past U+10FFFF are not valid).
size_t Utf8Sequence(const unsigned char* p, size_t left, uint32_t& c) {
  const unsigned char b = p[0];
  size_t n;
  uint32_t min;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool CJSRuntime::ToText(JSContext* cx, JS::HandleValue value, CYMString& out) {
  out.clear();
  JS::RootedString str(cx, JS::ToString(cx, value));
  JSLinearString* linear = str ? JS_EnsureLinearString(cx, str) : nullptr;
  if (!linear) {
    JS_ClearPendingException(cx);
    return false;
  }
  const size_t length = JS::GetLinearStringLength(linear);
  JS::AutoCheckCannotGC nogc;
  if (JS::LinearStringHasLatin1Chars(linear)) {
    const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
    size_t ascii = 0;
    while (ascii < length && chars[ascii] < 0x80) ++ascii;
    out.reserve(length + (length - ascii));
    out.assign(reinterpret_cast<const char*>(chars), ascii);
    for (size_t i = ascii; i < length; ++i) AppendUtf8(out, chars[i]);
    return true;
  }
  const char16_t* chars = JS::GetTwoByteLinearStringChars(nogc, linear);
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = chars[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    } else if (c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF) {
      out += static_cast<char>(c - kByteEscape);
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // another lone surrogate: as the library writes it
    }
    AppendUtf8(out, c);
  }
  return true;
}

JSString* CJSRuntime::NewString(JSContext* cx, const CYMString& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t ascii = 0;
  while (ascii < size && bytes[ascii] < 0x80) ++ascii;
  if (ascii == size) return JS_NewStringCopyN(cx, text.data(), size);
  std::u16string chars;
  chars.reserve(size);
  chars.append(bytes, bytes + ascii);
  for (size_t i = ascii; i < size;) {
    uint32_t c = 0;
    const size_t n = Utf8Sequence(bytes + i, size - i, c);
    if (n == 0) {
      chars += static_cast<char16_t>(kByteEscape + bytes[i]);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      chars += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      chars += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      chars += static_cast<char16_t>(c);
    }
    i += n;
  }
  return JS_NewUCStringCopyN(cx, chars.data(), chars.size());
}

namespace {

// A pending exception taken off the context into `error`; a failure
// without one (a native that failed without throwing) leaves it empty.
void TakeException(JSContext* cx, CJSErrorInfo& error, bool& hadException) {
  if (!JS_IsExceptionPending(cx)) return;
  hadException = true;
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) {
    JS_ClearPendingException(cx);
    return;
  }
  JS::ErrorReportBuilder builder(cx);
  if (builder.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    error.message = Utf8Of(builder.toStringResult());
    if (JSErrorReport* report = builder.report()) {
      error.hasReport = true;
      error.fileName = report->filename ? report->filename : "";
      error.lineNumber = report->lineno;
      error.lineText = LineOf(report);
      // Line 1 begins with the brace of the run's block.
      if (error.lineNumber == 1 && !error.lineText.empty() && error.lineText[0] == '{') error.lineText.erase(0, 1);
      error.errorNumber = static_cast<int>(report->errorNumber);
      if (error.message.empty()) error.message = Utf8Of(report->message());
    }
  }
  JS_ClearPendingException(cx);
}

}  // namespace

JSScript* CJSRuntime::Compile(JSContext* cx, const char* text, size_t length, CJSErrorInfo& error,
                              bool& hadException) {
  hadException = false;
  error = CJSErrorInfo();
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 1);
  // The text runs as one block: its let, const and class declarations
  // belong to this run (a later run may declare them again), while its
  // var and function declarations and its assignments still land on the
  // global object. The block's completion value is the text's. The brace
  // opens line 1, so error lines stay those of the text.
  std::string block;
  block.reserve((text ? length : 0) + 3);
  block += '{';
  if (text) block.append(text, length);
  block += "\n}";
  JS::SourceText<mozilla::Utf8Unit> source;
  JSScript* script = nullptr;
  if (source.init(cx, block.data(), block.size(), JS::SourceOwnership::Borrowed)) {
    script = JS::Compile(cx, options, source);
  }
  if (!script) TakeException(cx, error, hadException);
  return script;
}

bool CJSRuntime::RunScript(JSContext* cx, JS::HandleScript script, JS::MutableHandleValue result,
                           CJSErrorInfo& error, bool& hadException) {
  hadException = false;
  error = CJSErrorInfo();
  if (script && JS_ExecuteScript(cx, script, result)) return true;
  TakeException(cx, error, hadException);
  return false;
}

bool CJSRuntime::CompileAndRun(JSContext* cx, const char* text, size_t length, JS::MutableHandleValue result,
                               CJSErrorInfo& error, bool& hadException) {
  JS::RootedScript script(cx, Compile(cx, text, length, error, hadException));
  return script && RunScript(cx, script, result, error, hadException);
}

// ------------------------------------------------------------ named proxies

// The run fails with the reason as its error: the object's properties
// stand for engine values, which a script reads and changes through their
// methods but never replaces.
bool CJSNamedProxyHandler::RefuseWrite(JSContext* cx, JS::HandleObject proxy, JS::HandleId id) const {
  std::string name = "?";
  if (id.isString()) {
    JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
    CYMString text;
    if (CJSRuntime::ToText(cx, idValue, text)) name = text;
  }
  JS_ReportErrorUTF8(cx, "%s.%s cannot be assigned: the %s object only reads script values (use their setValue)",
                     JS::GetClass(proxy)->name, name.c_str(), JS::GetClass(proxy)->name);
  return false;
}

JSObject* CJSNamedProxyHandler::Functions(JSObject* proxy) const {
  if (m_functionsSlot < 0) return nullptr;
  const JS::Value& slot = js::GetProxyReservedSlot(proxy, static_cast<size_t>(m_functionsSlot));
  return slot.isObject() ? &slot.toObject() : nullptr;
}

bool CJSNamedProxyHandler::getOwnPropertyDescriptor(
    JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
    JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const {
  // Only the functions are own properties; names are looked up on reading.
  JS::RootedObject functions(cx, Functions(proxy));
  if (!functions) {
    desc.set(mozilla::Nothing());
    return true;
  }
  return JS_GetOwnPropertyDescriptorById(cx, functions, id, desc);
}

bool CJSNamedProxyHandler::defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                          JS::Handle<JS::PropertyDescriptor> desc, JS::ObjectOpResult& result) const {
  if (!m_keepWrites) return RefuseWrite(cx, proxy, id);
  JS::RootedObject holder(cx, Functions(proxy));
  if (holder && !JS_DefinePropertyById(cx, holder, id, desc)) return false;
  return result.succeed();
}

bool CJSNamedProxyHandler::ownPropertyKeys(JSContext* cx, JS::HandleObject proxy,
                                           JS::MutableHandleIdVector props) const {
  JS::RootedObject functions(cx, Functions(proxy));
  if (!functions) return true;
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, functions, &ids)) return false;
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!props.append(ids[i])) return false;
  }
  return true;
}

bool CJSNamedProxyHandler::delete_(JSContext*, JS::HandleObject, JS::HandleId, JS::ObjectOpResult& result) const {
  return result.succeed();
}

bool CJSNamedProxyHandler::getPrototypeIfOrdinary(JSContext*, JS::HandleObject, bool* isOrdinary,
                                                  JS::MutableHandleObject protop) const {
  *isOrdinary = true;
  protop.set(nullptr);
  return true;
}

bool CJSNamedProxyHandler::preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const {
  return result.failCantPreventExtensions();
}

bool CJSNamedProxyHandler::isExtensible(JSContext*, JS::HandleObject, bool* extensible) const {
  *extensible = true;
  return true;
}

bool CJSNamedProxyHandler::has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const {
  *bp = false;
  JS::RootedObject functions(cx, Functions(proxy));
  if (functions) return JS_HasPropertyById(cx, functions, id, bp);
  return true;
}

bool CJSNamedProxyHandler::get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue, JS::HandleId id,
                               JS::MutableHandleValue vp) const {
  vp.setUndefined();
  // A function of the table is left as it is.
  JS::RootedObject functions(cx, Functions(proxy));
  if (functions) {
    if (!JS_GetPropertyById(cx, functions, id, vp)) return false;
    if (!vp.isUndefined()) return true;
  }
  // Symbols (conversions of the object itself) name no script value.
  if (!id.isString()) return true;
  return m_get(cx, proxy, id, vp);
}

bool CJSNamedProxyHandler::set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
                               JS::HandleValue, JS::ObjectOpResult& result) const {
  if (!m_keepWrites) return RefuseWrite(cx, proxy, id);
  JS::RootedObject holder(cx, Functions(proxy));
  if (holder && !JS_SetPropertyById(cx, holder, id, v)) return false;
  return result.succeed();
}

const char* CJSNamedProxyHandler::className(JSContext*, JS::HandleObject proxy) const {
  return JS::GetClass(proxy)->name;
}

JSObject* NewNamedProxy(JSContext* cx, const CJSNamedProxyHandler* handler, const JSClass* cls, CValueObject* value,
                        const JSFunctionSpec* functions) {
  JS::RootedObject holder(cx);
  if (functions) {
    holder = JS_NewPlainObject(cx);
    if (!holder || !JS_DefineFunctions(cx, holder, functions)) return nullptr;
  }
  js::ProxyOptions options;
  options.setClass(cls);
  JS::RootedObject proxy(cx, js::NewProxyObject(cx, handler, JS::UndefinedHandleValue, nullptr, options));
  if (!proxy) return nullptr;
  if (holder) js::SetProxyReservedSlot(proxy, kProxyFunctionsSlot, JS::ObjectValue(*holder));
  CJSRuntime::SetPrivate(proxy, value);
  return proxy;
}

}  // namespace markvm
