// The host objects "context", "global", "thisclass" and "event" over a test
// scope, and the utilities of "context".
#include "jsengine_test_support.h"
#include "markvm/ClassObject.h"
#include "markvm/DataTypeObject.h"
#include "runtime/XmlEvent.h"

namespace markvm_test {
namespace {

using markvm::CXmlEvent;


TEST_F(JsEngineFixture, ContextReadsVariablesAndRefusesAssignments) {
  CTraceLines trace;
  CJsTestInteger* x = NewInteger(12);
  scope.values["x"] = x;
  CValueObject* out = nullptr;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.x", 9, &out));
  EXPECT_EQ(x, out);
  // Functions of the table come first.
  EXPECT_EQ(CYM_OK, Eval("typeof context.print == 'function' ? undefined : null", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.x = 1", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.y = 1", nullptr));
  // A name no scope holds fails the run, even inside try.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("try { context.nosuch } catch (e) {}", nullptr));
  EXPECT_TRUE(trace.Has("can not find the data type=nosuch"));
  // A name bound to no value.
  scope.values["empty"] = nullptr;
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.empty", nullptr));
  EXPECT_TRUE(trace.Has("data type is null"));
  // "context" also sees the global scope's variables.
  CJsTestInteger* g = NewInteger(5);
  globalScope.values["g"] = g;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.g", 9, &out));
  EXPECT_EQ(g, out);
}

TEST_F(JsEngineFixture, GlobalSeesOnlyTheGlobalScope) {
  CJsTestInteger* g = NewInteger(5);
  globalScope.values["g"] = g;
  scope.values["local"] = NewInteger(1);
  CValueObject* out = nullptr;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("global.g", 8, &out));
  EXPECT_EQ(g, out);
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateObject("global.local", 12, &out));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("global.g = 2", nullptr));
}

TEST_F(JsEngineFixture, ThisClassReadsMembersOfTheBoundClassObject) {
  CValueObject* out = nullptr;
  // No class object bound: every read fails.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("thisclass.m", nullptr));
  auto* cls = static_cast<CJsTestClass*>(values.CreateDataType(markvm::OBJ_CLASS));
  CJsTestInteger* member = NewInteger(3);
  cls->members["m"] = member;
  scope.classObject = cls;
  mgr->SwitchScope(&scope);
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("thisclass.m", 11, &out));
  EXPECT_EQ(member, out);
  // A missing member reads as undefined.
  CJsTestInteger* target = NewInteger(8);
  EXPECT_EQ(CYM_OK, Eval("thisclass.none", target));
  EXPECT_EQ(8, target->m_value);
  // A class object handed back is no longer read.
  values.DestroyDataType(cls);
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("thisclass.m", nullptr));
}

TEST_F(JsEngineFixture, ContextErrors) {
  CYMString text;
  EXPECT_EQ(CYM_OK, Eval("context.addError(7, 'first'); context.addError(8, 'second')", nullptr));
  ASSERT_EQ(2u, scope.errors.size());
  EXPECT_EQ("7:first", scope.errors[0]);
  EXPECT_EQ(CYM_OK, mgr->EvaluateToText("context.hasError() + ':' + context.getErrorMessage()", 52, text));
  EXPECT_EQ(CYMString("true:first;second;"), text);
  EXPECT_EQ(CYM_OK, Eval("context.clearError()", nullptr));
  EXPECT_TRUE(scope.errors.empty());
  // A message that is no text fails the call.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.addError(1, 2)", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.addError(1)", nullptr));
}

TEST_F(JsEngineFixture, ContextUtilities) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"context.execshell('true')", "true"},
      {"context.execshell('exit 3')", "false"},
      {"context.execshell('/nonexistent/command')", "false"},
      {"context.execshell()", "false"},
      {"context.getOS()", ""},
      {"application.sleep()", ""},
      {"context.IsValidateJson('{\"a\": [1, 2] /* note */}')", "true"},
      {"context.IsValidateJson('{\"a\": ')", "false"},
      {"context.randjsessionid().length", "20"},
      {"/^[0-9A-Za-z]{20}$/.test(context.randjsessionid())", "true"},
      {"context.randjsessionid() != context.randjsessionid()", "true"},
      // Milliseconds since the epoch in full (beyond 32 bits).
      {"(function(t) { return t > 4294967296 && t == Math.floor(t); })(context.currentms())", "true"},
      {"(function(a, b) { return b >= a; })(context.currentms(), context.currentms())", "true"},
      {"context.getCurrentBundleId()", "7"},
  };
  for (const Case& c : cases) {
    CYMString text;
    EXPECT_EQ(CYM_OK, mgr->EvaluateToText(c.script, strlen(c.script), text)) << c.script;
    EXPECT_EQ(CYMString(c.expected), text) << c.script;
  }
  // Engine services fail without an engine.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.print('x')", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.newBundleId()", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.isDir('/')", nullptr));
}

TEST_F(JsEngineFixture, EventReadsTheCurrentEvent) {
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("event.getName()", nullptr));
  values.SetFactory(markvm::OBJ_EVENT, [](CTestEngine* e) { return new CXmlEvent(e); });
  auto* ev = static_cast<CXmlEvent*>(values.CreateDataType(markvm::OBJ_EVENT));
  ev->SetName("net.up");
  ev->SetParam("xid", "42");
  scope.event = ev;
  mgr->SwitchScope(&scope);
  CYMString text;
  const char script[] = "event.getName() + ':' + event.getParam('xid') + ':' + event.hasParam('no')";
  EXPECT_EQ(CYM_OK, mgr->EvaluateToText(script, strlen(script), text));
  EXPECT_EQ(CYMString("net.up:42:false"), text);
  EXPECT_EQ(CYM_OK, mgr->EvaluateToText("event.getParam('no') === null", 29, text));
  EXPECT_EQ(CYMString("true"), text);
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("event.getParam(3)", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("event.x = 1", nullptr));
}

TEST_F(JsEngineFixture, HostObjectsSurviveCollection) {
  CJsTestInteger* x = NewInteger(1);
  scope.values["x"] = x;
  EXPECT_EQ(CYM_OK, Eval("for (var i = 0; i < 20000; ++i) { var o = {a: [i]}; context.x; } undefined", nullptr));
  JS_GC(mgr->GetJSContext());
  CValueObject* out = nullptr;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.x", 9, &out));
  EXPECT_EQ(x, out);
}

}  // namespace
}  // namespace markvm_test

namespace markvm_test {

// "Class" objects over an instance with a public member "x" and a private
// member "hidden".
TEST_F(JsEngineFixture, ClassObjectsReadTheRunningInstance) {
  values.SetFactory(markvm::OBJ_CLASS, [](CTestEngine* e) { return new markvm::CClassObject(e, "A"); });
  values.SetFactory(markvm::OBJ_OBJECT, [](CTestEngine* e) { return new markvm::CDataTypeObject(e); });
  struct {
    markvm::CClassObject* instance;
    CJsTestInteger* x;
    CJsTestInteger* hidden;
    CValueObject* holder;
  } c;
  c.instance = static_cast<markvm::CClassObject*>(values.CreateDataType(markvm::OBJ_CLASS));
  c.x = NewInteger(5);
  c.x->SetAccess(markvm::CLASS_ACCESS_PUBLIC);
  c.hidden = NewInteger(6);
  c.hidden->SetAccess(markvm::CLASS_ACCESS_PRIVATE);
  ASSERT_EQ(CYM_OK, c.instance->MakeDataType(nullptr, "x", c.x));
  ASSERT_EQ(CYM_OK, c.instance->MakeDataType(nullptr, "hidden", c.hidden));
  c.holder = values.CreateDataType(markvm::OBJ_OBJECT);
  scope.values["cls"] = c.instance;
  scope.values["holder"] = c.holder;
  {
    JSAutoRealm realm(mgr->GetJSContext(), mgr->GetGlobal());
    JS::RootedObject obj(mgr->GetJSContext(), c.instance->GetJSObject(mgr->GetJSContext()));
    ASSERT_TRUE(obj);
    EXPECT_STREQ("Class", JS::GetClass(obj)->name);
    EXPECT_EQ(c.instance, mgr->LiveValueOf(obj));
  }
  // No class function runs: reads other than the method fail.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.cls.this", nullptr));
  EXPECT_EQ(CYM_OK, Eval("typeof context.cls.equal == 'function' || error()", nullptr));

  scope.classObject = c.instance;
  mgr->SwitchScope(&scope);
  CValueObject* out = nullptr;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.cls.this", 16, &out));
  EXPECT_EQ(c.instance, out);
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.cls.this.this.x", 23, &out));
  EXPECT_EQ(c.x, out);
  // Only public members are read; a private one and an unknown name read
  // as undefined.
  EXPECT_EQ(CYM_OK, Eval("context.cls.hidden === undefined && context.cls.none === undefined || error()", nullptr));
  // equal answers false, and wants exactly one object value.
  CJsTestInteger* result = NewInteger(7);
  EXPECT_EQ(CYM_OK, Eval("context.cls.equal(context.holder) ? 1 : 0", result));
  EXPECT_EQ(0, result->m_value);
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.cls.equal(context.cls)", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.cls.equal()", nullptr));
  // A write stays on the object and never reaches the members.
  EXPECT_EQ(CYM_OK, Eval("var o = context.cls; o.x = 9; o.y = 4; o.x", result));
  EXPECT_EQ(9, result->m_value);
  EXPECT_EQ(5, c.x->m_value);
  CDataTypeBase* member = nullptr;
  EXPECT_NE(CYM_OK, c.instance->GetInternelDataType("y", &member));
}

}  // namespace markvm_test
