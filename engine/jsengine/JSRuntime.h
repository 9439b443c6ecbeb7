// The one place that speaks to SpiderMonkey's embedding interface: library
// start-up and shut-down, one JavaScript context per thread, the private
// data of host objects, texts, and running a text with its error captured.
#pragma once

#include <cstdint>
#include <string>

#include <jsapi.h>
#include <js/Class.h>
#include <js/Proxy.h>

#include "moxbase/moxbase.h"

namespace markvm {

class CValueObject;

// What a failed run leaves: the message and, when the library built a
// report, where it happened.
struct CJSErrorInfo {
  bool hasReport = false;
  std::string message;
  std::string fileName;
  unsigned lineNumber = 0;
  std::string lineText;
  int errorNumber = 0;
};

class CJSRuntime {
 public:
  // Reserved slots of every host object and value object: the engine object
  // it stands for and that object's id in the engine's table of live
  // objects (the object itself is read only after the table vouched for it).
  static constexpr uint32_t kSlotValue = 0;
  static constexpr uint32_t kSlotObjectId = 1;
  static constexpr uint32_t kReservedSlots = 2;
  static constexpr uint32_t kClassFlags = JSCLASS_HAS_RESERVED_SLOTS(2);

  // Starts the library once per process; it is shut down once, at process
  // exit, after the last context is gone (never by one engine while others
  // keep running). False when the library does not start.
  static bool AcquireLibrary();

  // A new context for the calling thread, with its heap limit, the
  // self-hosted code and a native stack quota that fits the thread's stack.
  // Null when the thread has a context already (the library allows one per
  // thread) or when the library refuses. A context can only be destroyed
  // on its own thread: when the thread ends with the context still alive,
  // `onThreadExit(owner)` runs there first (its owner releases it), then a
  // context still left is destroyed.
  static JSContext* NewThreadContext(uint32_t heapLimitBytes, void (*onThreadExit)(void*) = nullptr,
                                     void* owner = nullptr);
  // Destroys a context made by NewThreadContext on the same thread.
  static void DestroyThreadContext(JSContext* cx);
  // Called off the context's thread by an owner that goes away: the thread
  // end no longer calls it back (the context then goes with the thread).
  static void ForgetOwner(JSContext* cx);
  // True when `cx` is the calling thread's context.
  static bool IsThreadContext(JSContext* cx);
  // Contexts alive in the process.
  static int LiveContexts();

  // The class operations every ordinary host and value class shares; an
  // object of a class using them (or a proxy of the host family) carries the
  // two reserved slots above.
  static const JSClassOps kHostClassOps;
  // The family tag of the host proxies.
  static const char kProxyFamily;

  // True for objects that carry the reserved slots (ours), whatever their
  // content.
  static bool IsHostObject(JSObject* obj);
  // Registers a further class whose objects carry the two slots.
  static void AddHostClass(const JSClass* cls);
  // Sets or reads the engine object of a host object; reading gives null
  // (and id 0) for objects that are not ours or hold nothing.
  static void SetPrivate(JSObject* obj, CValueObject* value);
  static CValueObject* GetPrivate(JSObject* obj, uint64_t* objectId = nullptr);

  // Texts cross both ways keeping every byte: valid UTF-8 is read and
  // written as UTF-8, each byte that is not part of a valid sequence
  // (0x80 to 0xFF) stands in JavaScript as the lone surrogate U+DC00 plus
  // the byte and is written back as that byte; zero bytes are kept.
  // The value converted by the library to a string, in that form. False
  // (and an empty text) when the conversion throws; the exception is
  // cleared.
  static bool ToText(JSContext* cx, JS::HandleValue value, CYMString& out);
  // A new JavaScript string of the text, in that form; null on failure.
  static JSString* NewString(JSContext* cx, const CYMString& text);

  // Compiles the text against the current global (empty file name, line 1)
  // and runs it; the completion value goes to `result`. On failure a
  // pending exception is taken off the context into `error` (message and
  // report); a run that ended without an exception (a native that failed
  // without throwing) leaves `error` empty.
  static bool CompileAndRun(JSContext* cx, const char* text, size_t length, JS::MutableHandleValue result,
                            CJSErrorInfo& error, bool& hadException);
  // The two halves of CompileAndRun: the text compiled as that block (null
  // on failure, with `error` and `hadException` as above), and a compiled
  // block run once more. Every run of a block makes its let, const and
  // class declarations anew.
  static JSScript* Compile(JSContext* cx, const char* text, size_t length, CJSErrorInfo& error, bool& hadException);
  static bool RunScript(JSContext* cx, JS::HandleScript script, JS::MutableHandleValue result, CJSErrorInfo& error,
                        bool& hadException);
};

// A proxy handler whose traps forward to three hooks: a property read, a
// property write and a presence test. Host objects that look their
// properties up by name (script variables, class members) use it.
class CJSNamedProxyHandler : public js::BaseProxyHandler {
 public:
  typedef bool (*GetHook)(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp);

  // `functions`: the reserved slot of the proxy that holds the object with
  // its function table (read before the hook), or -1 for none. With
  // `keepWrites` an assignment or definition is accepted and stored on that
  // object, where later reads find it before the hook; without, it fails.
  CJSNamedProxyHandler(GetHook get, int functionsSlot, bool keepWrites = false)
      : js::BaseProxyHandler(&CJSRuntime::kProxyFamily),
        m_get(get),
        m_functionsSlot(functionsSlot),
        m_keepWrites(keepWrites) {}

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override;
  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                      JS::Handle<JS::PropertyDescriptor> desc, JS::ObjectOpResult& result) const override;
  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override;
  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override;
  bool getPrototypeIfOrdinary(JSContext* cx, JS::HandleObject proxy, bool* isOrdinary,
                              JS::MutableHandleObject protop) const override;
  bool preventExtensions(JSContext* cx, JS::HandleObject proxy, JS::ObjectOpResult& result) const override;
  bool isExtensible(JSContext* cx, JS::HandleObject proxy, bool* extensible) const override;
  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override;
  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override;
  // Refused unless the handler keeps writes: an assignment to a property
  // of such an object fails the run.
  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override;
  const char* className(JSContext* cx, JS::HandleObject proxy) const override;

  // The function-table object of a proxy, null when it has none.
  JSObject* Functions(JSObject* proxy) const;

 private:
  bool RefuseWrite(JSContext* cx, JS::HandleObject proxy, JS::HandleId id) const;
  GetHook m_get;
  int m_functionsSlot;
  bool m_keepWrites;
};

// Slot of a named proxy that holds its function-table object.
constexpr uint32_t kProxyFunctionsSlot = 2;
constexpr uint32_t kProxyClassFlags = JSCLASS_HAS_RESERVED_SLOTS(3);

// Makes a named proxy of the class (made with PROXY_CLASS_DEF and
// kProxyClassFlags) with the engine object as its private data and, when
// given, an object holding the function table.
JSObject* NewNamedProxy(JSContext* cx, const CJSNamedProxyHandler* handler, const JSClass* cls,
                        CValueObject* value, const JSFunctionSpec* functions);

}  // namespace markvm
