// The engine's own value kinds through the JavaScript runtime: conversions
// into and out of them and their JavaScript classes.
#include "jsengine_test_support.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TimerObject.h"
#include "runtime/MarkVm.h"

namespace markvm_test {
namespace {

using namespace markvm;

// Here the manager works on a real CMarkVm and not on the map-backed CTestEngine. The scope has no
// global scope, so its variables come from scope.values alone. Values that a test makes belong to
// the test, which ends them with DestroyGC.
class JsValuesTest : public ::testing::Test {
 protected:
  // Runs before each test, so the thread manager's Init is called repeatedly in one process, each
  // time before an engine is built.
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    engine = new CMarkVm(5, nullptr);
    // The fixture holds the engine by a plain pointer, so it takes a reference of its own, which
    // TearDown gives back.
    engine->AddReference();
    mgr.reset(new CJSEngineMgr(static_cast<IValueEngine*>(engine)));
    ASSERT_EQ(CYM_OK, mgr->Init());
    mgr->SwitchScope(&scope);
  }
  // The order matters: kept values go while their engine is alive, then the manager built on that
  // engine, and the engine last. Resetting the manager here also keeps it from outliving scope,
  // which is declared after it.
  void TearDown() override {
    scope.ClearTemps();
    mgr.reset();
    engine->ReleaseReference();
  }
  template <class T>
  T* Make(OBJType type) {
    // Unchecked cast: the caller must name the class that the engine makes for this type.
    return static_cast<T*>(engine->CreateDataType(type));
  }
  CYMString Text(const char* script) {
    CYMString out;
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. After a
    // failure the caller still gets out and compares it, and the script is printed with the
    // failure.
    EXPECT_EQ(CYM_OK, mgr->EvaluateToText(script, strlen(script), out)) << script;
    return out;
  }
  // A null target runs the script for its effects and return code alone.
  int Eval(const char* text, CValueObject* target) { return mgr->Evaluate(text, strlen(text), target); }

  CMarkVm* engine = nullptr;
  std::unique_ptr<CJSEngineMgr> mgr;
  CJsTestScope scope;
};

// The scalar kinds are strict about the result's type, while the variable takes text and then a
// number in turn. The second half lets the manager choose the kind from the result.
TEST_F(JsValuesTest, ResultsConvertIntoTheScalarKindsAndTheVariable) {
  auto* s = Make<CDataTypeString>(OBJ_STRING);
  auto* d = Make<CDataTypeDouble>(OBJ_DOUBLE);
  auto* b = Make<CDataTypeBoolean>(OBJ_BOOLEAN);
  auto* v = Make<CDataTypeVariable>(OBJ_VARIABLE);
  EXPECT_EQ(CYM_OK, Eval("'he' + 'llo'", s));
  EXPECT_EQ(CYMString("hello"), s->get_datastring());
  EXPECT_EQ(CYM_OK, Eval("2.5", d));
  EXPECT_EQ(2.5, d->get_datadouble());
  EXPECT_EQ(CYM_OK, Eval("1 < 2", b));
  EXPECT_TRUE(b->get_databoolean());
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("1", s));  // a number is no text
  // The same holds the other way round: the double kind doesn't parse text.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("'x'", d));
  EXPECT_EQ(CYM_OK, Eval("'text'", v));
  EXPECT_EQ(CYMString("text"), v->ToString());
  // The variable held text a moment ago; the new result replaces both its type and its content,
  // and prints as "42" without a fraction.
  EXPECT_EQ(CYM_OK, Eval("40 + 2", v));
  EXPECT_EQ(CYMString("42"), v->ToString());

  CValueObject* out = nullptr;
  bool created = false;
  // The length is passed separately and counts the script's characters, quotes included: 2 for !0,
  // 5 for 'abc'. The test owns the value it gets back and destroys it before out is used again.
  ASSERT_EQ(CYM_OK, mgr->EvaluateMallocObject("!0", 2, &out, created));
  ASSERT_TRUE(created);
  ASSERT_EQ(OBJ_BOOLEAN, out->GetObjType());
  EXPECT_TRUE(static_cast<CDataTypeBoolean*>(out)->get_databoolean());
  out->DestroyGC();
  ASSERT_EQ(CYM_OK, mgr->EvaluateMallocObject("'abc'", 5, &out, created));
  ASSERT_EQ(OBJ_STRING, out->GetObjType());
  EXPECT_EQ(CYMString("abc"), out->ToString());
  out->DestroyGC();
  ASSERT_EQ(CYM_OK, mgr->EvaluateMallocObject("0.25", 4, &out, created));
  ASSERT_EQ(OBJ_DOUBLE, out->GetObjType());
  out->DestroyGC();
  // The casts give the braced list one element type; without them the loop has no common type to
  // deduce.
  for (CValueObject* value : {static_cast<CValueObject*>(s), static_cast<CValueObject*>(d),
                              static_cast<CValueObject*>(b), static_cast<CValueObject*>(v)}) {
    value->DestroyGC();
  }
}

TEST_F(JsValuesTest, InlineFormsGiveTheVariablesText) {
  CYMString out;
  // Each form is replaced by its result's text and the characters around it stay: 'a' + 1 joins to
  // "a1", 3 > 2 gives "true" and 7 gives "7".
  EXPECT_EQ(CYM_OK, mgr->ResolveJavaScript("[<%= 'a' + 1 %>|<%= 3 > 2 %>|<%= 7 %>]", out));
  EXPECT_EQ(CYMString("[a1|true|7]"), out);
}

TEST_F(JsValuesTest, ValueClassesOfTheScalarAndIntegerKinds) {
  auto* s = Make<CDataTypeString>(OBJ_STRING);
  s->set_data("12abc");
  auto* i = Make<CDataTypeInteger>(OBJ_INT32);
  i->set_datalong(-5);
  auto* d = Make<CDataTypeDouble>(OBJ_DOUBLE);
  d->set_data(1.5);
  auto* b = Make<CDataTypeBoolean>(OBJ_BOOLEAN);
  // Scripts reach these as context.s, context.i and so on, through the scope's LookupValue.
  scope.values = {{"s", s}, {"i", i}, {"d", d}, {"b", b}};
  // size counts all five characters, while toLong reads the leading digits and stops at the first
  // letter, giving 12.
  EXPECT_EQ(CYMString("12abc:5:12"), Text("context.s.toString() + ':' + context.s.size() + ':' + context.s.toLong()"));
  // The + 1 shows that toLong returns a number: -5 + 1 is -4, where text would have joined to
  // "-51".
  EXPECT_EQ(CYMString("-5:-4"), Text("context.i.toString() + ':' + (context.i.toLong() + 1)"));
  EXPECT_EQ(CYMString("3"), Text("context.d.toDouble() * 2"));
  EXPECT_EQ(CYMString("false"), Text("context.b.toBoolean()"));
  EXPECT_EQ(CYMString("true:false"), Text("context.s.equal('12abc') + ':' + context.s.equal('x')"));

  // Three statements in one script, run with no target; the checks below read the C++ values
  // directly.
  EXPECT_EQ(CYM_OK, Eval("context.s.setValue('new'); context.i.fromString('42'); context.b.setValue(true)", nullptr));
  EXPECT_EQ(CYMString("new"), s->get_datastring());
  EXPECT_EQ(42, i->get_dataint32());
  EXPECT_TRUE(b->get_databoolean());
  // setValue refuses what the kind does not take.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.s.setValue(5)", nullptr));
  // A refused setValue must leave the old text in place.
  EXPECT_EQ(CYMString("new"), s->get_datastring());
  // A value copied into another through its object.
  auto* copy = Make<CDataTypeString>(OBJ_STRING);
  EXPECT_EQ(CYM_OK, Eval("context.s", copy));
  EXPECT_EQ(CYMString("new"), copy->get_datastring());
  // Methods called on objects of the wrong kind, or on a value handed back.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.s.toLong.call(context.d)", nullptr));
  // The script variable lives on between Eval calls, so the JavaScript object can outlast the
  // value it stands for.
  EXPECT_EQ(CYM_OK, Eval("var keep = context.i;", nullptr));
  // The entry goes before the value, so the scope never offers a destroyed one.
  scope.values.erase("i");
  i->DestroyGC();
  // The JavaScript object still exists but its value is gone, so the method has to report failure
  // and not read the old value.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("keep.toString()", nullptr));
  for (CValueObject* value : {static_cast<CValueObject*>(s), static_cast<CValueObject*>(d),
                              static_cast<CValueObject*>(b), static_cast<CValueObject*>(copy)}) {
    value->DestroyGC();
  }
}

TEST_F(JsValuesTest, TextArgumentsPassThroughATemporaryString) {
  auto* s = Make<CDataTypeString>(OBJ_STRING);
  s->set_data("from a value");
  scope.values = {{"s", s}};
  CYMString out;
  // An undefined argument is accepted and reads as empty text, which differs from a failed
  // conversion.
  EXPECT_TRUE(mgr->ArgToText(JS::UndefinedHandleValue, out));
  EXPECT_EQ(CYMString(""), out);
  // The message argument is a host value and not a JavaScript string; its text must arrive in the
  // scope's error list.
  EXPECT_EQ(CYM_OK, Eval("context.addError(3, context.s)", nullptr));
  // An ASSERT, since the next line indexes the list.
  ASSERT_EQ(1u, scope.errors.size());
  EXPECT_EQ("3:from a value", scope.errors[0]);
  // A boolean is neither text nor a value object, so the call fails.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.addError(3, true)", nullptr));
  s->DestroyGC();
}

// The failures of the value classes' methods, with the trace lines their
// argument rules write.
TEST_F(JsValuesTest, MethodFailuresAndTheirTraceLines) {
  auto* s = Make<CDataTypeString>(OBJ_STRING);
  auto* l = Make<CDataTypeInteger>(OBJ_LONG);
  auto* i64 = Make<CDataTypeInteger>(OBJ_INT64);
  auto* n = Make<CDataTypeNull>(OBJ_NULL);
  auto* pa = Make<CDataTypeParams>(OBJ_PARAMS);
  auto* v = Make<CDataTypeVariable>(OBJ_VARIABLE);
  auto* pointer = Make<CDataTypePointer>(OBJ_POINTER);
  auto* gone = Make<CDataTypeString>(OBJ_STRING);
  // The pointer's target is destroyed before any script runs. The context.p row then expects both
  // ptr and getValue() to be undefined, with no failure.
  pointer->set_data(gone);
  gone->DestroyGC();
  scope.values = {{"s", s}, {"l", l}, {"i64", i64}, {"n", n}, {"pa", pa}, {"v", v}, {"p", pointer}};
  struct Case {
    const char* script;
    // The code that Eval returns, not the value the script yields.
    int rv;
    const char* trace;  // a line that must be written, or empty
  };
  // The rows run in order on the same values, so a change such as context.s.setValue(null) is seen
  // by later rows. Undefined is refused wherever setValue gets it, while null is accepted by the
  // string and long kinds but not by the params kind. Rows with .call run a method on an object of
  // another kind.
  const Case cases[] = {
      {"context.s.setValue(undefined)", CYM_ERROR_FAILURE, "JSVariable::setValue is void"},
      {"context.s.equal(undefined)", CYM_ERROR_FAILURE, "JSVariable::setValue is void"},
      {"context.s.equal(5)", CYM_ERROR_FAILURE, ""},
      {"context.s.setValue(null)", CYM_OK, "JSVariable::setValue is null"},
      {"context.l.setValue(undefined)", CYM_ERROR_FAILURE, "CDataTypeLong::setValue is void"},
      {"context.l.setValue('x')", CYM_ERROR_FAILURE, "CDataTypeLong::setValue error"},
      {"context.l.setValue(null)", CYM_OK, "CDataTypeLong::setValue is null"},
      {"context.l.fromString(12)", CYM_ERROR_FAILURE, "JSVariable::setValue is void"},
      {"context.i64.toInt64()", CYM_ERROR_FAILURE, ""},
      {"context.i64.Hi.call(context.s)", CYM_ERROR_FAILURE, ""},
      {"context.n.equal(context.s) === true", CYM_OK, ""},
      {"context.n.equal(1)", CYM_ERROR_FAILURE, ""},
      {"context.p.ptr === undefined && context.p.getValue() === undefined", CYM_OK, ""},
      {"context.pa.getParam('missing')", CYM_ERROR_FAILURE, ""},
      {"context.pa.getParam(undefined)", CYM_ERROR_FAILURE, "CDataTypeParams::getParam is void"},
      {"context.pa.getParam(null)", CYM_ERROR_FAILURE, "CDataTypeParams::getParam is null"},
      {"context.pa.getParam(1)", CYM_ERROR_FAILURE, "CDataTypeParams can not find key string,Invalid JS data type."},
      {"context.pa.setValue(null)", CYM_ERROR_FAILURE, "JSVariable::setValue is null"},
      {"context.pa.setValue(context.s)", CYM_ERROR_FAILURE, "JSVariable::setValue failed. Invalid JS data type."},
      {"context.pa.hasParam(undefined)", CYM_ERROR_FAILURE, "CDataTypeParams::hasParam is void"},
      {"context.pa.deleteParam()", CYM_ERROR_FAILURE, ""},
      {"context.v.getParam()", CYM_ERROR_FAILURE,
       "CDataTypeVariable:getParam(xxx) please tell me the name of params you want to got!"},
      {"context.v.getParam('x')", CYM_ERROR_FAILURE, "CDataTypeVariable:getParam error name=x"},
      {"context.v.getParam.call(context.s, 'x')", CYM_ERROR_FAILURE,
       "CDataTypeVariable:getParam(xxx) got a NULL Variable!"},
      {"context.v.getParamName(1.5)", CYM_ERROR_FAILURE, ""},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so a line written by an earlier row can't satisfy a later one.
    CTraceLines trace;
    auto* result = Make<CDataTypeBoolean>(OBJ_BOOLEAN);
    // Rows containing "===" are expressions that must come out true, so they get a boolean target.
    // A new row with that operator is held to the same rule; the others run without a target.
    const bool wantsBoolean = std::string(c.script).find("===") != std::string::npos;
    EXPECT_EQ(c.rv, Eval(c.script, wantsBoolean ? result : nullptr)) << c.script;
    if (wantsBoolean && c.rv == CYM_OK) {
      EXPECT_TRUE(result->get_databoolean()) << c.script;
    }
    // An empty trace means that nothing is checked, not that the row must be silent.
    if (*c.trace) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.script;
    }
    result->DestroyGC();
  }
  // The pointer's former target isn't in this list because it was destroyed before the rows ran.
  for (CValueObject* value : {static_cast<CValueObject*>(s), static_cast<CValueObject*>(l),
                              static_cast<CValueObject*>(i64), static_cast<CValueObject*>(n),
                              static_cast<CValueObject*>(pa), static_cast<CValueObject*>(v),
                              static_cast<CValueObject*>(pointer)}) {
    value->DestroyGC();
  }
}

// Plain numbers and quoted texts are read without the library: into every
// kind they give what the library's own result gives (the same text in
// parentheses, which is left to the library), failures included.
TEST_F(JsValuesTest, LiteralsConvertAsTheLibrarysResultsDo) {
  // Chosen around the edges: 255 and 256 for 8 bits, 2147483647 and 2147483648 for signed 32 bits,
  // and 9007199254740993, which a double can't hold and rounds to 9007199254740992. 010 means 8 in
  // non-strict JavaScript, not 10. The quoted texts cover emptiness, an escape and each quote
  // inside the other.
  const char* const kTexts[] = {"0",    "-0",         "7",          "-12",        "255",      "256",
                                "1.5",  "-2.25",      "2147483647", "2147483648", "-2147483649",
                                "9007199254740993",   "18446744073709551615",     "1e3",      "010",
                                "'abc'", "\"x y\"",  "''",         "'it\\'s'", "'\"'",    "\"'\""};
  const OBJType kKinds[] = {OBJ_STRING, OBJ_DOUBLE, OBJ_BOOLEAN, OBJ_VARIABLE, OBJ_LONG,
                            OBJ_UINT64, OBJ_INT32,  OBJ_UINT8,   OBJ_INT64};
  for (const char* text : kTexts) {
    const std::string library = std::string("(") + text + ")";
    for (OBJType kind : kKinds) {
      // Both values are new for every pair, so after a refused conversion their untouched contents
      // can be compared as well.
      CValueObject* direct = engine->CreateDataType(kind);
      CValueObject* expected = engine->CreateDataType(kind);
      ASSERT_TRUE(direct && expected);
      // Compares the two return codes with each other and not with CYM_OK: a refusal is right as
      // long as both ways refuse.
      EXPECT_EQ(Eval(library.c_str(), expected), Eval(text, direct)) << text << " into kind " << kind;
      EXPECT_EQ(expected->ToString(), direct->ToString()) << text << " into kind " << kind;
      direct->DestroyGC();
      expected->DestroyGC();
    }
    // Both start as null, so the comparisons below are defined even when no value is made.
    CValueObject* made = nullptr;
    CValueObject* madeByLibrary = nullptr;
    bool created = false;
    bool createdByLibrary = false;
    EXPECT_EQ(mgr->EvaluateMallocObject(library.c_str(), library.size(), &madeByLibrary, createdByLibrary),
              mgr->EvaluateMallocObject(text, strlen(text), &made, created))
        << text;
    EXPECT_EQ(createdByLibrary, created) << text;
    // Past this point both values exist or neither does, which is why testing made alone is enough
    // below.
    ASSERT_EQ(madeByLibrary == nullptr, made == nullptr) << text;
    if (made) {
      EXPECT_EQ(madeByLibrary->GetObjType(), made->GetObjType()) << text;
      EXPECT_EQ(madeByLibrary->ToString(), made->ToString()) << text;
      made->DestroyGC();
      madeByLibrary->DestroyGC();
    }
  }
}

// The timer class starts and stops its timer; on anything but a timer its
// methods fail.
TEST_F(JsValuesTest, TimerClassStartsAndStopsItsTimer) {
  // Kept as the base type until the null check has passed, then cast to the timer class.
  CValueObject* made = engine->CreateDataType(OBJ_TIMEROBJ);
  ASSERT_NE(nullptr, made);
  auto* timer = static_cast<CTimerObject*>(made);
  timer->ConsturctTimerObject("tick", 0, 60000);
  auto* s = Make<CDataTypeString>(OBJ_STRING);
  scope.values = {{"t", timer}, {"s", s}};
  EXPECT_EQ(CYM_OK, Eval("context.t.startTimer()", nullptr));
  // Read from the C++ timer itself, so the script's success code alone doesn't pass the test.
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_EQ(CYM_OK, Eval("context.t.stopTimer()", nullptr));
  EXPECT_FALSE(timer->IsRunning());
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("context.t.startTimer.call(context.s)", nullptr));
  // Empties the scope before its values are destroyed, so no entry is left pointing at them.
  scope.values.clear();
  timer->DestroyGC();
  s->DestroyGC();
}

}  // namespace
}  // namespace markvm_test
