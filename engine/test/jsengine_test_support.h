// Fixtures of the JavaScript runtime tests: an integer kind with a
// JavaScript object, a scope over plain maps, and trace capture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "jsengine/JSEngineMgr.h"
#include "test_engine.h"

namespace markvm_test {

using markvm::CJSEngineMgr;
using markvm::CJSRuntime;
using markvm::IJSScope;

// A signed 64-bit integer kind whose JavaScript object is a plain host
// object standing for it.
class CJsTestInteger : public markvm::CDataTypeInteger {
 public:
  // Declared here and defined below the class, because the definition needs CJSRuntime's flags and
  // host class operations.
  static const JSClass kClass;

  // The name stays "long" whatever kind is passed: JsEngineFixture also makes its OBJ_INT32 values
  // from this class, so tell them apart by type and not by name.
  CJsTestInteger(markvm::IValueEngine* engine, markvm::OBJType type) : CDataTypeInteger(engine, type, "long") {}

  // The narrow getters cast without a range check and keep the low bits: an m_value of 300 reads
  // as 44 here.
  signed char get_dataint8() override { return static_cast<signed char>(m_value); }
  short get_dataint16() override { return static_cast<short>(m_value); }
  int get_dataint32() override { return static_cast<int>(m_value); }
  long long get_dataint64() override { return m_value; }
  // Unsigned reads wrap around: an m_value of -1 gives 255 here and 65535 from get_datauint16.
  unsigned char get_datauint8() override { return static_cast<unsigned char>(m_value); }
  unsigned short get_datauint16() override { return static_cast<unsigned short>(m_value); }
  unsigned int get_datauint32() override { return static_cast<unsigned int>(m_value); }
  unsigned long long get_datauint64() override { return static_cast<unsigned long long>(m_value); }
  long get_datalong() override { return static_cast<long>(m_value); }
  void set_data(signed char v) override { m_value = v; }
  void set_data(short v) override { m_value = v; }
  void set_data(int v) override { m_value = v; }
  void set_data(long long v) override { m_value = v; }
  void set_data(unsigned char v) override { m_value = v; }
  void set_data(unsigned short v) override { m_value = v; }
  void set_data(unsigned int v) override { m_value = v; }
  // Values above the signed maximum are stored as negative numbers with the same bits:
  // 18446744073709551615 becomes -1, and get_datauint64 turns it back into the original.
  void set_data(unsigned long long v) override { m_value = static_cast<long long>(v); }
  void set_datalong(long v) override { m_value = v; }
  // The checks must stay in this order: null first, then data type, then integer, since each cast
  // relies on the check before it. A refused source leaves m_value as it was.
  int AssignData(CValueObject* other) override {
    if (!other || !other->IsDataType() || !static_cast<CDataTypeBase*>(other)->IsInteger()) return CYM_ERROR_FAILURE;
    m_value = static_cast<CDataTypeInteger*>(other)->get_dataint64();
    return CYM_OK;
  }
  CYMString ToString() override { return CYMString(std::to_string(m_value)); }
  // Each call makes a new JavaScript object whose private pointer is this value, so two calls give
  // two objects for one value. Returns null when the library can't make the object.
  JSObject* GetJSObject(JSContext* cx) override {
    JSObject* obj = JS_NewObject(cx, &kClass);
    if (obj) CJSRuntime::SetPrivate(obj, this);
    return obj;
  }

  long long m_value = 0;
};

// Inline, so that several test sources can include this header and still share one definition, and
// with it one address.
inline const JSClass CJsTestInteger::kClass = {"long", CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps,
                                               nullptr, nullptr, nullptr};

// A class object for "thisclass".
class CJsTestClass : public CValueObject {
 public:
  explicit CJsTestClass(markvm::IValueEngine* engine) : CValueObject(engine, markvm::OBJ_CLASS, "class") {}
  // Read by CJsTestScope::LookupClassMember. The pointers are plain: this class doesn't destroy
  // the values behind them.
  std::map<CYMString, CValueObject*> members;
};

// Carries no data of its own; JsEngineFixture makes one through the OBJ_CONTEXT factory for each
// of its two scopes.
class CJsTestScopeObject : public CValueObject {
 public:
  explicit CJsTestScopeObject(markvm::IValueEngine* engine) : CValueObject(engine, markvm::OBJ_CONTEXT, "context") {}
};

// A scope over maps: variables by name, definitions, errors.
class CJsTestScope : public IJSScope {
 public:
  // This and the next getters hand out the fields as the test set them, null included:
  // JsEngineFixture fills in object, while JsValuesTest leaves it null.
  CValueObject* GetScopeObject() override { return object; }
  CValueObject* GetScopeEvent() override { return event; }
  CValueObject* GetScopeClass() override { return classObject; }
  IJSScope* GetGlobalScope() override { return global; }
  // Looks in this scope's own map first, then in the global scope's. An empty name is a plain
  // failure, apart from the "name not found" code that an unknown name gives.
  int LookupValue(const CYMString& name, CValueObject** out) override {
    *out = nullptr;
    if (name.empty()) return CYM_ERROR_FAILURE;
    auto it = values.find(name);
    if (it != values.end()) {
      *out = it->second;
      return CYM_OK;
    }
    // Asks the global scope for its local values alone, so the search goes one level up and can't
    // run in a circle. When the scope is its own global, the map has just been searched and isn't
    // searched again.
    return global && global != this ? global->LookupLocalValue(name, out) : CYM_ERROR_NAME_NOT_FOUND;
  }
  int LookupLocalValue(const CYMString& name, CValueObject** out) override {
    *out = nullptr;
    auto it = values.find(name);
    if (it == values.end()) return CYM_ERROR_NAME_NOT_FOUND;
    *out = it->second;
    return CYM_OK;
  }
  int LookupClassMember(CValueObject* cls, const CYMString& name, CValueObject** out) override {
    // The cast is unchecked: cls must be a CJsTestClass, which is what JsEngineFixture's OBJ_CLASS
    // factory makes.
    auto& members = static_cast<CJsTestClass*>(cls)->members;
    auto it = members.find(name);
    *out = it == members.end() ? nullptr : it->second;
    // A member stored as null counts as missing.
    return *out ? 0 : CYM_ERROR_FAILURE;
  }
  // Unlike the value lookups, a miss leaves out untouched.
  int LookupDefine(const CYMString& name, CYMString& out) override {
    auto it = defines.find(name);
    if (it == defines.end()) return CYM_ERROR_NAME_NOT_FOUND;
    out = it->second;
    return CYM_OK;
  }
  uint64_t GetScopeSessionId() override { return 7; }
  CValueObject* GetScopeLastReturn() override { return lastReturn; }
  markvm::IJSApplication* GetScopeApplication() override { return application; }
  bool ScopeHasError() override { return !errors.empty(); }
  int ScopeAddError(int64_t code, const CYMString& message) override {
    // Code and message share one string: code 3 with "from a value" is kept as "3:from a value",
    // the form in which tests compare it.
    errors.push_back(std::to_string(code) + ":" + message);
    return CYM_OK;
  }
  int ScopeClearError() override {
    errors.clear();
    return CYM_OK;
  }
  CYMString ScopeErrorMessages() override {
    CYMString out;
    // Cuts at the first colon, which is the one after the code, since a printed number has none.
    // Later colons belong to the message: "3:a:b" gives "a:b;".
    for (auto& e : errors) out += e.substr(e.find(':') + 1) + ";";
    return out;
  }

  // Kept values; the test hands them back before its engine goes.
  int ScopeAddTempValue(CValueObject* value) override {
    temps.push_back(value);
    return CYM_OK;
  }
  // Gives each kept value one DestroyGC. Emptying the list afterwards makes a second call
  // harmless, so call this while the engine that made the values still exists.
  void ClearTemps() {
    for (CValueObject* value : temps) value->DestroyGC();
    temps.clear();
  }

  std::vector<CValueObject*> temps;
  CValueObject* object = nullptr;
  CValueObject* event = nullptr;
  CValueObject* classObject = nullptr;
  CValueObject* lastReturn = nullptr;
  IJSScope* global = nullptr;
  markvm::IJSApplication* application = nullptr;
  // Plain pointers that the scope doesn't own. A test that destroys a value and goes on running
  // scripts must erase its entry first.
  std::map<CYMString, CValueObject*> values;
  std::map<CYMString, CYMString> defines;
  std::vector<std::string> errors;
};

// Collects trace lines while it lives.
class CTraceLines {
 public:
  // The capture holds a pointer to this object, so it must stay where it was built. Don't nest two
  // of these: the destructor sets the capture to null and doesn't bring back an earlier one.
  CTraceLines() {
    moxbase::IYMTraceManager::Instance()->SetCapture(
        [this](int, const std::string& line) { lines.push_back(line); });
  }
  ~CTraceLines() { moxbase::IYMTraceManager::Instance()->SetCapture(nullptr); }
  // Matches part of a line, so a test can give a fragment. A text spread over two lines isn't
  // found.
  bool Has(const std::string& text) const {
    for (auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// A runtime over a test engine with the long kind and a scope bound.
class JsEngineFixture : public ::testing::Test {
 protected:
  // The factories come first because the scope objects below are made through them, and the scope
  // is filled in before the manager is switched to it.
  void SetUp() override {
    values.SetFactory(markvm::OBJ_LONG, [](CTestEngine* e) { return new CJsTestInteger(e, markvm::OBJ_LONG); });
    values.SetFactory(markvm::OBJ_INT32, [](CTestEngine* e) { return new CJsTestInteger(e, markvm::OBJ_INT32); });
    values.SetFactory(markvm::OBJ_CLASS, [](CTestEngine* e) { return new CJsTestClass(e); });
    values.SetFactory(markvm::OBJ_CONTEXT, [](CTestEngine* e) { return new CJsTestScopeObject(e); });
    mgr.reset(new CJSEngineMgr(&values));
    ASSERT_EQ(CYM_OK, mgr->Init());
    scope.object = values.CreateDataType(markvm::OBJ_CONTEXT);
    globalScope.object = values.CreateDataType(markvm::OBJ_CONTEXT);
    // globalScope's own global stays null, so a lookup ends there.
    scope.global = &globalScope;
    mgr->SwitchScope(&scope);
  }
  // The manager must go here and not with the members: scope and globalScope are declared after
  // it, so they would be destroyed while it still pointed at one of them.
  void TearDown() override { mgr.reset(); }

  // The cast holds because SetUp's OBJ_LONG factory makes this class; changing that factory breaks
  // it.
  CJsTestInteger* NewInteger(long long v) {
    auto* value = static_cast<CJsTestInteger*>(values.CreateDataType(markvm::OBJ_LONG));
    value->m_value = v;
    return value;
  }
  int Eval(const char* text, CValueObject* target) { return mgr->Evaluate(text, strlen(text), target); }

  CTestEngine values;
  std::unique_ptr<CJSEngineMgr> mgr;
  CJsTestScope scope;
  CJsTestScope globalScope;
};

}  // namespace markvm_test
