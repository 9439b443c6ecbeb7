// The JavaScript runtime: start-up, evaluation, conversions, the inline
// forms and runtimes of several threads.
#include <atomic>
#include <thread>

#include "jsengine_test_support.h"

namespace markvm_test {
namespace {

using markvm::OBJ_LONG;

TEST_F(JsEngineFixture, EvaluatesIntoAnIntegerTarget) {
  CJsTestInteger* target = NewInteger(0);
  EXPECT_EQ(CYM_OK, Eval("1+2", target));
  EXPECT_EQ(3, target->m_value);
  // Integral results the library holds as doubles are taken when exact.
  EXPECT_EQ(CYM_OK, Eval("Math.pow(2, 40)", target));
  EXPECT_EQ(1099511627776LL, target->m_value);
  EXPECT_EQ(CYM_OK, Eval("-Math.pow(2, 53)", target));
  EXPECT_EQ(-9007199254740992LL, target->m_value);
  // A fraction, an infinity and a string are refused; the value stays.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("7/2", target));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("1/0", target));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("'x'", target));
  EXPECT_EQ(-9007199254740992LL, target->m_value);
}

TEST_F(JsEngineFixture, UndefinedLeavesTheTargetAndNullFails) {
  CJsTestInteger* target = NewInteger(41);
  EXPECT_EQ(CYM_OK, Eval("undefined", target));
  EXPECT_EQ(CYM_OK, Eval("var unused = 1;", target));
  EXPECT_EQ(41, target->m_value);
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("null", target));
  EXPECT_EQ(41, target->m_value);
  // Without a target only the run counts.
  EXPECT_EQ(CYM_OK, Eval("null", nullptr));
}

// Top-level var and function names and assignments stay for later
// evaluations; let, const and class declarations belong to their run, so
// the same text runs again.
TEST_F(JsEngineFixture, TopLevelNamesPersistAcrossEvaluations) {
  CJsTestInteger* target = NewInteger(0);
  const char* declare = "var a = 40; function two() { return 2; } let b = 100; const c = 1; class K {} z = 5; b + c";
  ASSERT_EQ(CYM_OK, Eval(declare, target));
  EXPECT_EQ(101, target->m_value);
  EXPECT_EQ(CYM_OK, Eval("a + two() + z", target));
  EXPECT_EQ(47, target->m_value);
  EXPECT_EQ(CYM_OK, Eval("typeof b == 'undefined' && typeof K == 'undefined' ? 1 : 0", target));
  EXPECT_EQ(1, target->m_value);
  EXPECT_EQ(CYM_OK, Eval(declare, target)) << mgr->get_JSError();
  EXPECT_EQ(101, target->m_value);
}

// A text is compiled once and its script run again: each run sees the
// values of its time, and its let declarations start anew.
TEST_F(JsEngineFixture, AKeptScriptRunsAgainWithTheValuesOfItsRun) {
  CJsTestInteger* target = NewInteger(0);
  const char* count = "var n = typeof n == 'undefined' ? 1 : n + 1; n";
  const char* fresh = "let k; if (k === undefined) k = n; else k = -1; k";
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(CYM_OK, Eval(count, target));
    EXPECT_EQ(run, target->m_value);
    ASSERT_EQ(CYM_OK, Eval(fresh, target)) << mgr->get_JSError();
    EXPECT_EQ(run, target->m_value);
  }
  EXPECT_EQ(2u, mgr->CompiledScripts());
  // A text that does not compile is not kept and fails each time.
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("1 +", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("1 +", nullptr));
  EXPECT_EQ(2u, mgr->CompiledScripts());
}

// The kept scripts stay within their bound and go on request; a text whose
// script went is compiled again.
TEST_F(JsEngineFixture, KeptScriptsStayWithinTheirBoundAndGoOnRequest) {
  CJsTestInteger* target = NewInteger(0);
  for (size_t i = 0; i < CJSEngineMgr::kMaxScripts + 10; ++i) {
    const std::string text = std::to_string(i) + " + 1";
    ASSERT_EQ(CYM_OK, Eval(text.c_str(), target));
    ASSERT_EQ(static_cast<long long>(i) + 1, target->m_value);
  }
  EXPECT_GT(mgr->CompiledScripts(), 0u);
  EXPECT_LE(mgr->CompiledScripts(), CJSEngineMgr::kMaxScripts);
  mgr->ReleaseScripts();
  EXPECT_EQ(0u, mgr->CompiledScripts());
  ASSERT_EQ(CYM_OK, Eval("0 + 1", target));
  EXPECT_EQ(1, target->m_value);
  EXPECT_EQ(1u, mgr->CompiledScripts());
}

TEST_F(JsEngineFixture, FailuresAreTracedAndKeepTheMessage) {
  CTraceLines trace;
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("1 +", nullptr));
  EXPECT_TRUE(trace.Has("CJSEngineMgr::JS_EvaluateScript error"));
  EXPECT_FALSE(mgr->get_JSError().empty());
  mgr->clear_JSError();
  EXPECT_TRUE(mgr->get_JSError().empty());

  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("throw new Error('boom')", nullptr));
  EXPECT_TRUE(trace.Has("CJSEngineMgr::Evaluate exception occur when executing JS."));
  EXPECT_NE(std::string::npos, mgr->get_JSError().find("boom"));
  // The context stays usable after an exception.
  CJsTestInteger* target = NewInteger(0);
  EXPECT_EQ(CYM_OK, Eval("6*7", target));
  EXPECT_EQ(42, target->m_value);
}

TEST_F(JsEngineFixture, RunawayRecursionFailsTheEvaluation) {
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("function f(n) { return f(n + 1) + 1; } f(0)", nullptr));
  CJsTestInteger* target = NewInteger(0);
  EXPECT_EQ(CYM_OK, Eval("5", target));
  EXPECT_EQ(5, target->m_value);
}

TEST_F(JsEngineFixture, MallocObjectMakesNewValuesOrGivesTheWrappedOne) {
  CValueObject* out = nullptr;
  bool created = false;
  ASSERT_EQ(CYM_OK, mgr->EvaluateMallocObject("20+22", 5, &out, created));
  ASSERT_NE(nullptr, out);
  EXPECT_TRUE(created);
  EXPECT_EQ(OBJ_LONG, out->GetObjType());
  EXPECT_EQ(42, static_cast<CJsTestInteger*>(out)->m_value);
  out->DestroyGC();

  CJsTestInteger* value = NewInteger(9);
  scope.values["v"] = value;
  ASSERT_EQ(CYM_OK, mgr->EvaluateMallocObject("context.v", 9, &out, created));
  EXPECT_EQ(value, out);
  EXPECT_FALSE(created);
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateMallocObject("undefined", 9, &out, created));
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateMallocObject("null", 4, &out, created));
}

TEST_F(JsEngineFixture, ObjectResultsMustWrapALiveValue) {
  CJsTestInteger* value = NewInteger(5);
  scope.values["v"] = value;
  CValueObject* out = nullptr;
  ASSERT_EQ(CYM_OK, mgr->EvaluateObject("context.v", 9, &out));
  EXPECT_EQ(value, out);
  // Held by a script name beyond the value's life: refused without reading it.
  ASSERT_EQ(CYM_OK, Eval("var kept = context.v;", nullptr));
  scope.values.erase("v");
  values.DestroyDataType(value);
  CTraceLines trace;
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateObject("kept", 4, &out));
  CJsTestInteger* target = NewInteger(1);
  EXPECT_EQ(CYM_ERROR_FAILURE, Eval("kept", target));
  EXPECT_TRUE(trace.Has("got a bad CValueObject"));
  // Plain objects carry no value.
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateObject("({})", 4, &out));
  EXPECT_TRUE(trace.Has("no pValue"));
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->EvaluateObject("3", 1, &out));
}

TEST_F(JsEngineFixture, WrappedValuesAreCopiedIntoTargets) {
  CJsTestInteger* source = NewInteger(77);
  scope.values["src"] = source;
  CJsTestInteger* target = NewInteger(0);
  EXPECT_EQ(CYM_OK, Eval("context.src", target));
  EXPECT_EQ(77, target->m_value);
}

// The inline forms, as element texts use them.
TEST_F(JsEngineFixture, InlineFormTable) {
  scope.defines["name"] = "zolm";
  scope.defines["expr"] = "2+2";
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1+2=<%= 1+2 %>", "1+2=3"},
      {"no forms at all", "no forms at all"},
      {"only an end %> here", "only an end %> here"},
      {"a<%= 2*3 %>b<%= 10-1 %>c", "a6b9c"},
      {" <%=4%> ", " 4 "},
      {"x<%= 1", "error! <%= is not match with %> in script:x<%= 1"},
      {"<%=1%><%=2%>", "error! <%= is not match with %> in script:<%=1%><%=2%>"},
      {"e<%=%>", "error! <%= is not match with %> in script:e<%=%>"},
      {"[<%= undefined %>]", "[]"},
      {"hello <$=name$>!", "hello zolm!"},
      {"missing <$=none$>.", "missing ."},
      {"<$= name", "error! <$= is not match with $> in script:<$= name"},
      {"sum=<%= <$=expr$> %>", "sum=4"},
  };
  for (const Case& c : cases) {
    CYMString out;
    EXPECT_EQ(CYM_OK, mgr->ResolveJavaScript(c.text, out)) << c.text;
    EXPECT_EQ(CYMString(c.expected), out) << c.text;
  }
}

TEST_F(JsEngineFixture, AFailingInlineScriptGivesWhatCameBefore) {
  CTraceLines trace;
  CYMString out;
  EXPECT_EQ(CYM_ERROR_FAILURE, mgr->ResolveJavaScript("before<%= nosuchname %>after", out));
  EXPECT_EQ(CYMString("before"), out);
  EXPECT_TRUE(trace.Has("Evaluate error=JAVASRIPT_RETURN_ERROR:"));
  EXPECT_TRUE(trace.Has("nosuchname"));
  EXPECT_TRUE(trace.Has("Evaluate scripts= nosuchname "));
  EXPECT_TRUE(mgr->get_JSError().empty());
}

TEST(JsEngineThreads, ASecondContextOnOneThreadIsRefused) {
  CTestEngine values;
  CJSEngineMgr first(&values);
  CJSEngineMgr second(&values);
  ASSERT_EQ(CYM_OK, first.Init());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, second.Init());
  first.DeInitSpiderMonkey();
  EXPECT_EQ(CYM_OK, second.Init());
}

// Two engines evaluate at once on their own threads; one of them ending
// leaves the other running (the library is not shut down under it).
TEST(JsEngineThreads, TwoEnginesEvaluateAtOnce) {
  std::atomic<int> ready{0};
  std::atomic<bool> firstDone{false};
  std::atomic<int> failures{0};
  auto worker = [&](int seed, bool endsFirst) {
    CTestEngine values;
    values.SetFactory(OBJ_LONG, [](CTestEngine* e) { return new CJsTestInteger(e, OBJ_LONG); });
    CJSEngineMgr mgr(&values);
    if (mgr.Init() != CYM_OK) {
      ++failures;
      return;
    }
    auto* target = static_cast<CJsTestInteger*>(values.CreateDataType(OBJ_LONG));
    std::string setup = "var base = " + std::to_string(seed) + ";";
    mgr.Evaluate(setup.c_str(), setup.size(), nullptr);
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      std::string text = "base + " + std::to_string(i);
      if (mgr.Evaluate(text.c_str(), text.size(), target) != 0 || target->m_value != seed + i) ++failures;
    }
    if (endsFirst) {
      mgr.DeInitSpiderMonkey();
      firstDone = true;
    } else {
      while (!firstDone.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (mgr.Evaluate("base * 2", 8, target) != 0 || target->m_value != seed * 2) ++failures;
      }
    }
  };
  std::thread a(worker, 1000, true);
  std::thread b(worker, 5000, false);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, CJSRuntime::LiveContexts());
}

}  // namespace
}  // namespace markvm_test
