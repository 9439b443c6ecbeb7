// An engine's JavaScript runtime: one context and one global object on the
// engine thread, the host objects, evaluation of expression texts, the
// inline forms of element texts and the conversions between JavaScript
// values and engine values.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "jsengine/JSRuntime.h"
#include "jsengine/JSScope.h"
#include "jsengine/JSXmlContextScope.h"
#include "markvm/ValueObject.h"

namespace markvm {

class CMarkVm;

// What extension code asks of an engine's JavaScript runtime.
class IJSEngineMgr {
 public:
  // Adds a class to define on the global object at Init (classes registered
  // later are not defined). Objects of the class carry the engine object in
  // reserved slots when the class has at least CJSRuntime::kReservedSlots.
  virtual int RegisterJsClass(const CYMString& name, const JSClass* cls, JSNative constructor,
                              const JSPropertySpec* properties, const JSFunctionSpec* functions) = 0;
  // The engine object a JavaScript object stands for (it never owns it).
  virtual void PutValueObject(JSContext* cx, JSObject* obj, CValueObject* value) = 0;
  virtual CValueObject* GetValueObject(JSContext* cx, JSObject* obj) = 0;
  // The same for the object defined for a registered class, by its name.
  virtual void PutValueObjectByName(const CYMString& name, CValueObject* value) = 0;
  virtual CValueObject* GetValueObjectByName(const CYMString& name) = 0;
  virtual JSObject* GetObj(const CYMString& name) = 0;

  virtual ~IJSEngineMgr() = default;
};

// Lives on its engine's thread; every operation runs there (the library
// allows one context per thread). A text is compiled on its first run and
// its compiled script kept for the next ones, until the pages it came from
// are released; numbers and quoted texts without escapes are read without
// the library.
class CJSEngineMgr : public IJSEngineMgr {
 public:
  static constexpr uint32_t kHeapLimit = 16 * 1024 * 1024;

  explicit CJSEngineMgr(CMarkVm* engine);
  // A runtime over a value engine alone (no engine services: the host
  // functions that need the engine fail).
  explicit CJSEngineMgr(IValueEngine* values);
  ~CJSEngineMgr() override;
  CJSEngineMgr(const CJSEngineMgr&) = delete;
  CJSEngineMgr& operator=(const CJSEngineMgr&) = delete;

  // Creates the context, the global object with the standard classes, the
  // host objects and the registered classes. CYM_OK; CYM_ERROR_NOT_INITIALIZED when the context,
  // the standard classes or a definition fail; CYM_ERROR_NOT_FOUND for the global object
  // and the host classes.
  int Init();
  // Destroys the context (the library stays up for the other engines).
  void DeInitSpiderMonkey();
  bool IsInitialized() const { return m_cx != nullptr; }

  // Makes the execution context current: "context", "event" and
  // "thisclass" then stand for it, its event and its top class object.
  int SwitchContext(CXmlContext* context);
  // The same for any scope; null forgets the scope.
  int SwitchScope(IJSScope* scope);
  IJSScope* get_Context() const { return m_scope; }
  CValueObject* get_Event() const;
  IJSApplication* get_App() const;
  IJSScope* GetGlobalContext() const { return m_scope ? m_scope->GetGlobalScope() : nullptr; }

  // Runs the text; with a target, the result is converted into it. CYM_OK, else
  // CYM_ERROR_FAILURE (traced).
  int Evaluate(const char* text, size_t length, CValueObject* value);
  // A plain number or quoted text (see the source) read without the
  // library into the target (or only read, without one), its outcome in
  // `rv`: true. False, and nothing done, for any other text.
  bool EvaluateLiteral(const char* text, size_t length, CValueObject* value, int& rv);
  // The result must wrap a live engine value, which is given: CYM_OK, else CYM_ERROR_FAILURE.
  int EvaluateObject(const char* text, size_t length, CValueObject** out);
  // The result as a new value (created true; the caller hands it back to
  // the engine) or the live value it wraps (created false): CYM_OK, else CYM_ERROR_FAILURE.
  int EvaluateMallocObject(const char* text, size_t length, CValueObject** out, bool& created);
  // The result's text: the text of the value it was converted into (a new
  // dynamic variable), or the library's text of the result while the
  // engine has no variable kind. CYM_OK, else CYM_ERROR_FAILURE.
  int EvaluateToText(const char* text, size_t length, CYMString& out);

  // The inline forms "<%=" script "%>" (after the definitions) and "<$="
  // name "$>".
  int ResolveJavaScript(const CYMString& text, CYMString& out);
  int ResolveJavaScriptDefine(const CYMString& text, CYMString& out);
  // The value of the current page's definition of that name; `out`
  // unchanged without one. CYM_OK.
  int EvaluateDefine(const char* name, size_t length, CYMString& out);
  // Pieces of `text` between the delimiters (see the source); the number of
  // delimiters found.
  static int SplitString(const CYMString& text, const CYMString& delimiter, std::list<CYMString>& pieces);

  // Drops the compiled scripts (a page went away): their texts are
  // compiled again on their next run. Only on the context's thread.
  void ReleaseScripts();
  size_t CompiledScripts() const { return m_scripts.size(); }
  // At most this many compiled scripts and bytes of their texts are kept;
  // past either, the kept ones are dropped and the count starts again.
  static constexpr size_t kMaxScripts = 1024;
  static constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;

  // A new object of the class for a value. Its prototype, made once per
  // class and engine, holds the class's functions and properties; on a
  // context without an engine the object gets its own copies.
  static JSObject* NewInstance(JSContext* cx, const JSClass* cls, const JSFunctionSpec* functions,
                               const JSPropertySpec* properties);

  const CYMString& get_JSError() const { return m_lastError; }
  void clear_JSError() { m_lastError.clear(); }
  // Keeps the message as the last error and prints the report.
  void ErrorReporter(const char* message, const CJSErrorInfo* report);

  // Conversions (see the source for the tables).
  bool JsvaluetoVar(JS::HandleValue value, CValueObject* target);
  bool JsvaluetoVarmallocobject(JS::HandleValue value, CValueObject** out, bool& created);
  // A text into the target with the rules of a JavaScript string.
  bool TextToVar(const CYMString& text, CValueObject* target);
  // A size or count that a script passes to a method (a number, a text or
  // a value of the script), read by the checks of CountFromValue
  // (TextUtil.h); false, with a trace line naming `what`, the value and
  // what is wrong, when it is no whole number from 0 to `most`.
  bool JsvalueToCount(JS::HandleValue value, uint64_t most, uint64_t& out, const char* what);
  // `made` (a new value, or null) set from `value`; destroyed, and null,
  // when the conversion refuses it.
  CValueObject* TakeConverted(JS::HandleValue value, CValueObject* made);
  bool JSObjectToVar(JS::HandleValue value, CValueObject** out);
  bool ValueObjectTojsvalue(CValueObject* value, JS::MutableHandleValue out);
  // The text of an argument through a temporary string value; false when
  // that conversion refuses the argument (a number, a boolean, null).
  bool ArgToText(JS::HandleValue value, CYMString& out);
  // A live engine value the object wraps; null otherwise (not traced).
  CValueObject* LiveValueOf(JSObject* obj);

  // The values that the context's create functions made: only those that
  // nobody else holds yet may the destroy functions hand back. A value bound
  // to a variable is marked held. Whatever is left live when the engine's
  // bundles have ended is handed back by DestroyMadeValues.
  void NoteMadeValue(CValueObject* value);
  void ForgetMadeValue(const CValueObject* value) {
    if (m_madeValues.empty()) return;
    auto it = m_madeValues.find(value);
    if (it != m_madeValues.end()) it->second.held = true;
  }
  // True, and the value leaves the table, when it is a live value that the
  // create functions made and nobody has taken since.
  bool TakeMadeValue(CValueObject* value);
  void DestroyMadeValues();

  // IJSEngineMgr
  int RegisterJsClass(const CYMString& name, const JSClass* cls, JSNative constructor,
                      const JSPropertySpec* properties, const JSFunctionSpec* functions) override;
  void PutValueObject(JSContext* cx, JSObject* obj, CValueObject* value) override;
  CValueObject* GetValueObject(JSContext* cx, JSObject* obj) override;
  void PutValueObjectByName(const CYMString& name, CValueObject* value) override;
  CValueObject* GetValueObjectByName(const CYMString& name) override;
  JSObject* GetObj(const CYMString& name) override;

  // The manager of a JavaScript context (its private data).
  static CJSEngineMgr* GetContextData(JSContext* cx);

  JSContext* GetJSContext() const { return m_cx; }
  JSObject* GetGlobal() const { return m_global ? m_global->get() : nullptr; }
  CMarkVm* GetEngine() const { return m_engine; }
  IValueEngine* GetValueEngine() const { return m_values; }

 private:
  template <class EvaluatePiece>
  int ResolveInlineForms(const CYMString& text, const char* begin, const char* end, const char* mismatch,
                         CYMString& out, EvaluatePiece evaluate);
  struct CRegisteredClass {
    CYMString name;
    const JSClass* cls;
    JSNative constructor;
    const JSPropertySpec* properties;
    const JSFunctionSpec* functions;
  };
  typedef JS::PersistentRooted<JSObject*> RootedObjectHolder;

  // Runs the text in the global's realm; the result stays rooted in
  // `result`. Failures are reported and traced as the caller asks.
  bool Run(const char* text, size_t length, JS::MutableHandleValue result, bool traceFailure);
  // The kept compiled script of the text, compiled and kept on its first
  // run; null when it does not compile (error as CJSRuntime::Compile).
  JSScript* CompiledScript(const char* text, size_t length, CJSErrorInfo& error, bool& hadException);
  JSObject* Prototype(const JSClass* cls, const JSFunctionSpec* functions, const JSPropertySpec* properties);
  bool IsLive(CValueObject* value, uint64_t objectId) const;
  // The engine thread ends with the context alive: released there.
  static void OnThreadExit(void* owner);
  int DefineHostObjects();

  CMarkVm* m_engine = nullptr;
  IValueEngine* m_values = nullptr;
  CYMString m_lastError;
  IJSScope* m_scope = nullptr;
  CXmlContextScope m_contextScope;
  CXmlContextScope m_globalContextScope;
  JSContext* m_cx = nullptr;
  std::unique_ptr<RootedObjectHolder> m_global;
  std::unique_ptr<RootedObjectHolder> m_eventObject;
  std::unique_ptr<RootedObjectHolder> m_contextObject;
  std::unique_ptr<RootedObjectHolder> m_globalScopeObject;
  std::unique_ptr<RootedObjectHolder> m_thisClassObject;
  std::map<CYMString, std::unique_ptr<RootedObjectHolder>> m_registeredObjects;
  std::list<CRegisteredClass> m_registeredClasses;
  typedef JS::PersistentRooted<JSScript*> RootedScriptHolder;
  std::unordered_map<std::string, std::unique_ptr<RootedScriptHolder>> m_scripts;
  size_t m_scriptBytes = 0;
  // Made value -> its object id when it was made (a pooled and reissued
  // value has a new id, so a stale entry never matches it).
  struct CMade {
    uint64_t id;
    bool held;
  };
  std::unordered_map<const CValueObject*, CMade> m_madeValues;
  size_t m_madeSwept = 0;
  std::map<std::pair<const JSClass*, const JSFunctionSpec*>, std::unique_ptr<RootedObjectHolder>> m_prototypes;
};

// The value converted to a string by the library, as UTF-8 bytes; empty
// when the conversion throws.
CYMString GetStringFromArg(JSContext* cx, JS::HandleValue value);

}  // namespace markvm
