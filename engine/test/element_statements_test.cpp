// Control flow, declarations, set and operator running in a real engine.
// Pages take their inputs from global variables that the test makes (zero,
// one, two, three, ten: int64; yes, no: boolean) and leave a trail in the
// global uint64 "trail": each mark k multiplies it by ten and adds k, so
// the trail's digits tell which marks ran in which order. Conditions and
// values are variable names: JavaScript expressions are not used here.
#include <gtest/gtest.h>

#include <string>

#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/XmlControlFlow.h"
#include "markvm/XmlDataType.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlStatements.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"

namespace statements_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

// The operators that append digit k to the trail.
std::string Mark(int k) {
  return "<operator name=\"trail\" operator=\"mult\" left=\"trail\" right=\"ten\"/>"
         "<operator name=\"trail\" operator=\"add\" left=\"trail\" right=\"d" +
         std::to_string(k) + "\"/>";
}

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override { CYMThreadManager::Instance()->Init(); }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
  }

  // Starts an engine on an application page with `body` and makes the
  // input globals.
  void Start(const std::string& body) {
    const std::string page = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(page, "<moxlang scope=\"application\">\n" + body + "\n</moxlang>\n");
    ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(page, nullptr, nullptr));
    OnEngine([&] {
      for (int64_t n : {0, 1, 2, 3, 10}) {
        static const char* const kNames[] = {"zero", "one", "two", "three"};
        MakeGlobal(n == 10 ? "ten" : kNames[n], OBJ_INT64, n);
      }
      for (int k = 0; k <= 9; ++k) MakeGlobal(("d" + std::to_string(k)).c_str(), OBJ_INT64, k);
      MakeGlobal("yes", OBJ_BOOLEAN, 1);
      MakeGlobal("no", OBJ_BOOLEAN, 0);
      MakeGlobal("trail", OBJ_UINT64, 0);
    });
  }
  CMarkVm* Engine() const { return runtime_test::AsEngine(m_engine.Get()); }
  // Runs `fn` on the engine thread (at once when already there).
  void OnEngine(std::function<void()> fn) {
    if (Engine()->IsEngineThread()) return fn();
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  CXmlContext* Global() const { return Engine()->GetContainer().GetGlobalContext(); }
  CXmlContext* Main() const {
    CXmlContext* main = nullptr;
    Engine()->GetContainer().LookupSession(0)->GetContext(&main);
    return main;
  }
  // On the engine thread.
  void MakeGlobal(const char* name, OBJType type, int64_t value) {
    CValueObject* made = Engine()->CreateDataType(type);
    if (auto* integer = dynamic_cast<CDataTypeInteger*>(made)) integer->set_data(static_cast<long long>(value));
    if (auto* boolean = dynamic_cast<CDataTypeBoolean*>(made)) boolean->set_data(value != 0);
    ASSERT_EQ(CYM_OK, Global()->MakeDataType(name, dynamic_cast<CDataTypeBase*>(made)));
  }
  // The value of a variable seen from the main context (integers and
  // booleans); -1 when there is none.
  int64_t Value(const char* name) {
    int64_t out = -1;
    OnEngine([&] {
      CDataTypeBase* found = nullptr;
      if (Main()->GetDataType(name, &found) != CYM_OK || !found) return;
      if (auto* integer = dynamic_cast<CDataTypeInteger*>(found)) out = integer->get_dataint64();
      if (auto* boolean = dynamic_cast<CDataTypeBoolean*>(found)) out = boolean->get_databoolean();
    });
    return out;
  }
  uint64_t Trail() { return static_cast<uint64_t>(Value("trail")); }
  // Runs a function of the main page with an empty trail; the step loop's
  // result.
  int Run(const char* function) {
    int rv = -1;
    OnEngine([&] {
      CDataTypeBase* trail = nullptr;
      Global()->GetDataType("trail", &trail);
      dynamic_cast<CDataTypeInteger*>(trail)->set_data(static_cast<unsigned long long>(0));
      rv = Engine()->GetContainer().LookupSession(0)->ExecuteFunction(nullptr, function);
    });
    return rv;
  }

  zolm_test::TempDir m_dir;
  CYMAutoPtr<IMarkVm> m_engine;
};

}  // namespace

TEST_F(StatementTest, IfChoosesItsBranchAndLeavesAfterIt) {
  struct SCase {
    const char* name;
    std::string body;
    uint64_t trail;
  };
  const SCase cases[] = {
      {"thenRuns", "<if cond=\"yes\"><then>" + Mark(1) + "</then><else>" + Mark(2) + "</else></if>" + Mark(9), 19},
      {"elseRuns", "<if cond=\"no\"><then>" + Mark(1) + "</then><else>" + Mark(2) + "</else></if>" + Mark(9), 29},
      // A true condition whose first child is no then runs nothing.
      {"noThen", "<if cond=\"yes\"><else>" + Mark(2) + "</else></if>" + Mark(9), 9},
      // A false condition enters the second child, even a second then.
      {"secondThen", "<if cond=\"no\"><then>" + Mark(1) + "</then><then>" + Mark(2) + "</then></if>" + Mark(9), 29},
      {"elseifChain", "<if cond=\"no\"><then>" + Mark(1) + "</then><elseif cond=\"no\">" + Mark(2) +
                          "</elseif><elseif cond=\"yes\">" + Mark(3) + "</elseif><elseif cond=\"yes\">" + Mark(4) +
                          "</elseif><else>" + Mark(5) + "</else></if>" + Mark(9),
       39},
      {"finalElse", "<if cond=\"no\"><then>" + Mark(1) + "</then><elseif cond=\"no\">" + Mark(2) +
                        "</elseif><else>" + Mark(5) + "</else></if>" + Mark(9),
       59},
      {"lastElseifFalse", "<if cond=\"no\"><then>" + Mark(1) + "</then><elseif cond=\"no\">" + Mark(2) +
                              "</elseif></if>" + Mark(9),
       9},
  };
  std::string page;
  for (const SCase& c : cases) page += std::string("<function name=\"") + c.name + "\">" + c.body + "</function>\n";
  page += "<function name=\"noCond\"><if><then>" + Mark(1) + "</then></if></function>";
  CTraceRecorder traces;
  Start(page);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CYM_OK, Run(c.name));
    EXPECT_EQ(c.trail, Trail());
  }
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("noCond"));
  EXPECT_EQ(0u, Trail());
  EXPECT_EQ(1u, traces.With("if no cond").size());
}

TEST_F(StatementTest, SwitchEntersTheLaterEqualCaseAndFallsThrough) {
  Start("<function name=\"dup\"><switch value=\"two\"><case value=\"1\">" + Mark(1) + "</case><case value=\"2\">" +
        Mark(2) + "</case><default>" + Mark(4) + "</default><case value=\"2\">" + Mark(5) +
        "</case><case value=\"3\">" + Mark(3) + "</case></switch>" + Mark(9) +
        "</function>\n"
        "<function name=\"toDefault\"><switch value=\"three\"><case value=\"1\">" +
        Mark(1) + "</case><default>" + Mark(4) + "</default><case value=\"2\">" + Mark(2) + "</case></switch>" +
        Mark(9) +
        "</function>\n"
        "<function name=\"nothing\"><switch value=\"three\"><case value=\"1\">" +
        Mark(1) + "</case></switch>" + Mark(9) + "</function>");
  EXPECT_EQ(CYM_OK, Run("dup"));
  EXPECT_EQ(539u, Trail());
  EXPECT_EQ(CYM_OK, Run("toDefault"));
  EXPECT_EQ(429u, Trail());
  EXPECT_EQ(CYM_OK, Run("nothing"));
  EXPECT_EQ(9u, Trail());
}

TEST_F(StatementTest, IntegerForRunsBelowItsEndAndLeavesTheVariableAtIt) {
  Start("<int64 name=\"i\"/>\n"
        "<function name=\"upTo3\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<operator name=\"trail\" operator=\"add\" left=\"trail\" right=\"i\"/></for>" + Mark(9) +
        "</function>\n"
        "<function name=\"empty\"><for var=\"i\" from=\"three\" to=\"three\">" + Mark(1) + "</for>" + Mark(9) +
        "</function>\n"
        "<function name=\"backwards\"><for var=\"i\" from=\"three\" to=\"zero\">" + Mark(1) + "</for>" + Mark(9) +
        "</function>\n"
        "<function name=\"noVar\"><for var=\"missing\" from=\"zero\" to=\"three\">" + Mark(1) + "</for></function>");
  EXPECT_EQ(CYM_OK, Run("upTo3"));
  EXPECT_EQ(1239u, Trail());
  EXPECT_EQ(3, Value("i"));
  EXPECT_EQ(CYM_OK, Run("empty"));
  EXPECT_EQ(9u, Trail());
  // A start past the end runs no pass instead of counting up for ever.
  EXPECT_EQ(CYM_OK, Run("backwards"));
  EXPECT_EQ(9u, Trail());
  EXPECT_EQ(3, Value("i"));
  CTraceRecorder traces;
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("noVar"));
  EXPECT_EQ(1u, traces.With("can not find the var=missing").size());
}

TEST_F(StatementTest, BreakLeavesOnlyTheSwitchInsideALoop) {
  Start("<int64 name=\"i\"/>\n"
        "<function name=\"loop\"><for var=\"i\" from=\"zero\" to=\"three\"><switch value=\"i\">"
        "<case value=\"1\">" + Mark(1) + "<break/>" + Mark(7) + "</case><default>" + Mark(2) +
        "</default></switch>" + Mark(9) + "</for></function>\n"
        "<function name=\"leaveFor\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<if cond=\"yes\"><then><break/></then></if>" + Mark(7) + "</for>" + Mark(9) + "</function>\n"
        "<function name=\"stray\">" + Mark(1) + "<break/>" + Mark(2) + "</function>");
  EXPECT_EQ(CYM_OK, Run("loop"));
  EXPECT_EQ(291929u, Trail());
  EXPECT_EQ(3, Value("i"));
  EXPECT_EQ(CYM_OK, Run("leaveFor"));
  EXPECT_EQ(19u, Trail());
  EXPECT_EQ(0, Value("i"));
  // A break outside any loop or switch ends its VM with a failure.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, Run("stray"));
  EXPECT_EQ(1u, Trail());
}

TEST_F(StatementTest, WhileContinueReturnGotoAndAssert) {
  const std::string countToTwo =
      "<operator name=\"trail\" operator=\"add\" left=\"trail\" right=\"one\"/>"
      "<operator name=\"go\" operator=\"equal\" left=\"trail\" right=\"one\"/>";
  Start("<boolean name=\"go\"/><int64 name=\"i\"/>\n"
        "<function name=\"whileLoop\"><while cond=\"go\">" + countToTwo + "</while>" + "</function>\n"
        "<function name=\"whileContinue\"><while cond=\"go\">" + countToTwo + "<continue/>" + Mark(7) +
        "</while></function>\n"
        "<function name=\"whileFalse\"><while cond=\"no\">" + Mark(7) + "</while>" + Mark(9) + "</function>\n"
        "<function name=\"forContinue\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) + "<continue/>" +
        Mark(7) + "</for>" + Mark(9) + "</function>\n"
        "<function name=\"returnInFor\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) + "<return/>" +
        Mark(7) + "</for>" + Mark(2) + "</function>\n"
        "<function name=\"gotoOut\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<if cond=\"yes\"><then><goto label=\"after\"/></then></if>" + Mark(7) + "</for>" + Mark(8) +
        "<label name=\"after\"/>" + Mark(9) + "</function>\n"
        "<function name=\"gotoInside\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<goto label=\"inside\"/>" + Mark(7) + "<label name=\"inside\"/>" + Mark(2) + "</for>" + Mark(9) +
        "</function>\n"
        "<function name=\"exitVm\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<exit onevent=\"true\"/></for>" + Mark(9) + "</function>\n"
        "<function name=\"exitLoop\"><for var=\"i\" from=\"zero\" to=\"three\">" + Mark(1) +
        "<exit onevent=\"TRUE\"/></for>" + Mark(9) + "</function>\n"
        "<function name=\"gotoUnknown\"><goto label=\"nowhere\"/>" + Mark(9) + "</function>\n"
        "<function name=\"exitFn\">" + Mark(1) + "<exit/>" + Mark(7) + "</function>\n"
        "<function name=\"asserts\">" + Mark(1) + "<assert/>" + Mark(7) + "</function>");
  auto setGo = [&](bool on) {
    OnEngine([&] {
      CDataTypeBase* go = nullptr;
      Main()->GetDataType("go", &go);
      dynamic_cast<CDataTypeBoolean*>(go)->set_data(on);
    });
  };
  setGo(true);
  EXPECT_EQ(CYM_OK, Run("whileLoop"));
  EXPECT_EQ(2u, Trail());
  setGo(true);
  EXPECT_EQ(CYM_OK, Run("whileContinue"));
  EXPECT_EQ(2u, Trail());
  EXPECT_EQ(CYM_OK, Run("whileFalse"));
  EXPECT_EQ(9u, Trail());
  EXPECT_EQ(CYM_OK, Run("forContinue"));
  EXPECT_EQ(1119u, Trail());
  EXPECT_EQ(CYM_OK, Run("returnInFor"));
  EXPECT_EQ(12u, Trail());
  EXPECT_EQ(CYM_OK, Run("gotoOut"));
  EXPECT_EQ(19u, Trail());
  EXPECT_EQ(0, Value("i"));
  // A goto to a label inside the same loop clears the loop's bookkeeping:
  // the loop's next end step fails.
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("gotoInside"));
  EXPECT_EQ(12u, Trail());
  // exit onevent "true" ends the VM; any other text leaves the loop only.
  EXPECT_EQ(CYM_OK, Run("exitVm"));
  EXPECT_EQ(1u, Trail());
  EXPECT_EQ(CYM_OK, Run("exitLoop"));
  EXPECT_EQ(19u, Trail());
  EXPECT_EQ(CYM_OK, Run("gotoUnknown"));
  EXPECT_EQ(9u, Trail());
  EXPECT_EQ(CYM_OK, Run("exitFn"));
  EXPECT_EQ(1u, Trail());
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("asserts"));
  EXPECT_EQ(1u, Trail());
}

TEST_F(StatementTest, ForBookkeepingBelongsToEachRun) {
  // One for element stepped by two VMs: the second VM's whole run of the
  // loop, its leaving included, does not disturb the first VM's run.
  Start("<int64 name=\"i\"/>");
  OnEngine([&] {
    CXmlSession* session = Engine()->GetContainer().LookupSession(0);
    CXmlVM* vms[2] = {nullptr, nullptr};
    CXmlContext* contexts[2] = {nullptr, nullptr};
    CXmlFor loop;
    loop.set_var("i");
    loop.set_from("zero");
    loop.set_to("three");
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ(CYM_OK, session->GetVMManager()->CreateVM(&vms[n]));
      ASSERT_EQ(CYM_OK, vms[n]->AddNewContext(&contexts[n], &loop));
    }
    ASSERT_EQ(CYM_OK, loop.ExecBegin(contexts[0]));
    EXPECT_EQ(1u, vms[0]->GetElementStateCount());
    EXPECT_EQ(0u, vms[1]->GetElementStateCount());
    ASSERT_EQ(CYM_OK, loop.ExecBegin(contexts[1]));
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(CYM_OK, loop.ExecEnd(contexts[1]));
    EXPECT_EQ(0u, vms[1]->GetElementStateCount());
    EXPECT_EQ(1u, vms[0]->GetElementStateCount());
    // The first VM's run goes on (the variable is shared: 3 ends it).
    EXPECT_EQ(CYM_OK, loop.ExecEnd(contexts[0]));
    EXPECT_EQ(0u, vms[0]->GetElementStateCount());
    // Without its bookkeeping an end step fails.
    EXPECT_EQ(CYM_ERROR_FAILURE, loop.ExecEnd(contexts[0]));
    for (CXmlVM* vm : vms) session->GetVMManager()->DestroyVM(vm);
  });
}

TEST_F(StatementTest, DeclarationsRegisterOnceAndReportWhereTheyFail) {
  Start("<int32 name=\"top\"/>\n"
        "<function name=\"twice\"><int32 name=\"a\" global=\"true\"/><int32 name=\"a\" global=\"true\"/></function>\n"
        "<function name=\"scopes\"><int32 name=\"g\" global=\"TRUE\"/><int32 name=\"l\" global=\"1\"/></function>\n"
        "<function name=\"badRef\"><int32 name=\"r\" reference=\"yes\"/></function>\n"
        "<function name=\"ref\"><int64 name=\"r\" reference=\"true\" value=\"three\" global=\"true\"/></function>\n"
        "<function name=\"map\"><hashmap name=\"m\" keytype=\"long\" valuetype=\"long\"/></function>\n"
        "<function name=\"bytes\"><bytes name=\"b\" size=\"4\"/><bytes name=\"z\" size=\"0\"/></function>\n"
        "<function name=\"member\"><class name=\"C\"><public><int32 name=\"x\"/></public></class></function>");
  EXPECT_EQ(0, Value("top"));
  CTraceRecorder traces;
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("twice"));
  EXPECT_EQ(1u, traces.With("Make Data Type Error, the param a is already have").size());
  EXPECT_EQ(std::vector<std::string>(2, "CXmlDataTypeBase element exec error,name=a,m_keytype=,m_valuetype="),
            traces.With("CXmlDataTypeBase element exec error"));
  EXPECT_EQ(0, Value("a"));
  // A function runs in a fresh context each time: its locals do not clash.
  EXPECT_EQ(CYM_OK, Run("scopes"));
  // g is global now: a second run clashes on it (l is local to each run).
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("scopes"));
  EXPECT_EQ(0, Value("g"));
  EXPECT_EQ(-1, Value("l"));
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("badRef"));
  EXPECT_EQ(1u, traces.With("datatype execute reference error=yes").size());
  EXPECT_EQ(CYM_OK, Run("ref"));
  EXPECT_EQ(3, Value("r"));
  EXPECT_EQ(CYM_OK, Run("map"));
  // A bytes buffer of size 0 is refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, Run("bytes"));
  EXPECT_EQ(1u, traces.With("data type init failure, name=z").size());
  // A member declaration does nothing when stepped.
  EXPECT_EQ(CYM_OK, Run("member"));
}

TEST_F(StatementTest, ParametersTakeTheirArgumentOrTheirDefault) {
  Start("");
  OnEngine([&] {
    CXmlContext* context = Main();
    CXmlParameters parameters;
    parameters.SetParametersType(FUNCTION_TYPE_DEFINE);
    CXmlInt64* withDefault = new CXmlInt64;
    withDefault->set_name("x");
    withDefault->set_value("three");
    CXmlInt64* without = new CXmlInt64;
    without->set_name("y");
    CXmlInt64* passed = new CXmlInt64;
    passed->set_name("z");
    for (CXmlElement* e : {static_cast<CXmlElement*>(withDefault), static_cast<CXmlElement*>(without),
                           static_cast<CXmlElement*>(passed)}) {
      parameters.AddChild(e);
    }
    CTraceRecorder traces;
    EXPECT_EQ(CYM_OK, withDefault->Execute(context));
    EXPECT_EQ(3, Value("x"));
    EXPECT_EQ(CYM_ERROR_FAILURE, without->Execute(context));
    EXPECT_EQ(1u, traces.With("Parameter name wrong, parameter name=y").size());
    auto* argument = dynamic_cast<CDataTypeInteger*>(Engine()->CreateDataType(OBJ_INT64));
    argument->set_data(static_cast<long long>(7));
    context->SetParameter("z", false, argument, nullptr);
    EXPECT_EQ(CYM_OK, passed->Execute(context));
    EXPECT_EQ(7, Value("z"));
    // A merged copy of a declaration lands under the root.
    CXmlRoot root;
    EXPECT_EQ(CYM_OK, withDefault->MergeToRoot(&root));
    ASSERT_EQ(1u, root.Children().size());
    EXPECT_EQ("x", dynamic_cast<CXmlInt64*>(root.Children()[0])->get_name());
    EXPECT_EQ(CYM_ERROR_FAILURE, withDefault->MergeToRoot(nullptr));
  });
}

TEST_F(StatementTest, OperatorTable) {
  Start("<uint64 name=\"t\"/><uint64 name=\"l\"/><uint64 name=\"r\"/><int32 name=\"n\"/>"
        "<boolean name=\"b\"/><int64 name=\"k\"/>");
  struct SCase {
    const char* op;
    uint64_t left, right;
    bool leftSet, rightSet;
    int rv;
    uint64_t result;  // t starts at 5 each time
  };
  const uint64_t kMax = ~0ull;
  const SCase cases[] = {
      {"add", 7, 0, true, false, CYM_OK, 7},                   // the right operand counts as 0
      {"add", kMax, 2, true, true, CYM_OK, 1},                 // modulo 2^64
      {"sub", 2, 3, true, true, CYM_OK, kMax},                 // wraps around
      {"mult", 1ull << 63, 2, true, true, CYM_OK, 0},
      {"div", 7, 2, true, true, CYM_OK, 3},
      {"mod", 7, 4, true, true, CYM_OK, 3},
      {"div", 7, 0, true, true, CYM_ERROR_FAILURE, 5},                // target unchanged
      {"mod", 7, 0, true, true, CYM_ERROR_FAILURE, 5},
      {"shiftleft", 3, 64, true, true, CYM_OK, 3},             // count modulo 64
      {"shiftleft", 3, 2, true, true, CYM_OK, 12},
      {"shiftright", kMax, 60, true, true, CYM_OK, 15},        // zero-filled
      {"and", 12, 10, true, true, CYM_OK, 8},
      {"or", 12, 10, true, true, CYM_OK, 14},
      {"xor", 12, 10, true, true, CYM_OK, 6},
      {"ADD", 1, 1, true, true, CYM_ERROR_FAILURE, 5},
  };
  CTraceRecorder traces;
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.left) + " " + std::to_string(c.right));
    OnEngine([&] {
      CXmlContext* context = Main();
      CDataTypeBase *t = nullptr, *l = nullptr, *r = nullptr;
      context->GetDataType("t", &t);
      context->GetDataType("l", &l);
      context->GetDataType("r", &r);
      dynamic_cast<CDataTypeInteger*>(t)->set_data(static_cast<unsigned long long>(5));
      dynamic_cast<CDataTypeInteger*>(l)->set_data(static_cast<unsigned long long>(c.left));
      dynamic_cast<CDataTypeInteger*>(r)->set_data(static_cast<unsigned long long>(c.right));
      CXmlOperator op;
      op.set_name("t");
      op.set_operator(c.op);
      if (c.leftSet) op.set_left("l");
      if (c.rightSet) op.set_right("r");
      // Failures go through the step form, which traces them (the main
      // context has no VM to take a next step after a success).
      EXPECT_EQ(c.rv, c.rv != CYM_OK ? op.ExecBegin(context) : op.Execute(context));
      EXPECT_EQ(c.result, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
    });
  }
  EXPECT_EQ(1u, traces.With("Don't support operator ADD").size());
  EXPECT_EQ(3u, traces.With("operator element exec error").size());

  OnEngine([&] {
    CXmlContext* context = Main();
    CXmlOperator op;
    // compl takes the value text only.
    op.set_name("t");
    op.set_operator("compl");
    op.set_value("zero");
    op.set_left("three");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    CDataTypeBase* t = nullptr;
    context->GetDataType("t", &t);
    EXPECT_EQ(kMax, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
    // equal into a boolean; into an int32 it fails.
    op.set_name("b");
    op.set_operator("equal");
    op.set_left("one");
    op.set_right("one");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(1, Value("b"));
    op.set_right("two");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(0, Value("b"));
    op.set_name("n");
    EXPECT_EQ(CYM_ERROR_FAILURE, op.Execute(context));
    // assignment copies by name.
    op.set_name("k");
    op.set_operator("assignment");
    op.set_value("three");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(3, Value("k"));
    op.set_value("missing");
    EXPECT_EQ(CYM_ERROR_FAILURE, op.Execute(context));
    EXPECT_EQ(1u, traces.With("can not find left value").size());
    // A copy behaves as the element it was copied from.
    op.set_operator("add");
    op.set_name("t");
    op.set_left("two");
    op.set_right("three");
    std::unique_ptr<CXmlElement> copy(op.Clone(false));
    EXPECT_EQ(CYM_OK, copy->Execute(context));
    EXPECT_EQ(5u, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
    // Operands written as numbers, and expressions, are evaluated; one that
    // gives no number counts as 0.
    op.set_left("40");
    op.set_right("2");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(42u, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
    op.set_right("3 * 2");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(46u, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
    op.set_right("'2'");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(40u, dynamic_cast<CDataTypeInteger*>(t)->get_datauint64());
  });
}

// An operator that runs again and again in one context finds what its
// names name at each run: a variable made nearer than the one it found
// before, one removed, one replaced, and one made for a name that named
// nothing.
TEST_F(StatementTest, AnOperatorRunAgainFindsWhatItsNamesNameNow) {
  Start("");
  OnEngine([&] {
    CXmlContext* context = Main();
    CXmlOperator op;
    op.set_name("trail");
    op.set_operator("add");
    op.set_left("trail");
    op.set_right("x");
    auto make = [&](CXmlContext* where, int64_t value) {
      auto* made = static_cast<CDataTypeInteger*>(Engine()->CreateDataType(OBJ_INT64));
      made->set_data(static_cast<long long>(value));
      ASSERT_EQ(CYM_OK, where->MakeDataType("x", made));
    };
    auto step = [&] {
      EXPECT_EQ(CYM_OK, op.Execute(context));
      return Trail();
    };
    EXPECT_EQ(0u, step());  // x names nothing: it counts as 0
    EXPECT_EQ(0u, step());
    make(Global(), 1);
    EXPECT_EQ(1u, step());
    EXPECT_EQ(2u, step());
    make(context, 100);  // nearer than the global one
    EXPECT_EQ(102u, step());
    EXPECT_EQ(CYM_OK, context->RemoveDataType("x"));
    EXPECT_EQ(103u, step());
    EXPECT_EQ(CYM_OK, Global()->RemoveDataType("x"));
    make(Global(), 10);  // another value under the same name
    EXPECT_EQ(113u, step());
    // The target's name changed: the new one is found.
    op.set_name("x");
    op.set_left("x");
    op.set_right("one");
    EXPECT_EQ(CYM_OK, op.Execute(context));
    EXPECT_EQ(11, Value("x"));
    EXPECT_EQ(113u, Trail());
  });
}

TEST_F(StatementTest, SetAssignsRepointsAndStoresParamsEntries) {
  Start("<int64 name=\"x\"/><int64 name=\"y\"/><params name=\"p\"/><string name=\"s\"/>");
  CTraceRecorder traces;
  OnEngine([&] {
    CXmlContext* context = Main();
    CXmlSet set;
    set.set_name("x");
    set.set_value("three");
    EXPECT_EQ(CYM_OK, set.Execute(context));
    EXPECT_EQ(3, Value("x"));
    // A reference text other than true or false changes nothing.
    set.set_value("two");
    set.set_reference("yes");
    EXPECT_EQ(CYM_ERROR_FAILURE, set.ExecBegin(context));
    EXPECT_EQ(3, Value("x"));
    EXPECT_EQ(1u, traces.With("set xml element exec error,name=x,paramvarname=,value=two").size());
    // reference true re-points the name in this context.
    set.set_name("y");
    set.set_reference("true");
    set.set_value("x");
    EXPECT_EQ(CYM_OK, set.Execute(context));
    CDataTypeBase *x = nullptr, *y = nullptr;
    context->GetDataType("x", &x);
    context->GetDataType("y", &y);
    EXPECT_EQ(x, y);

    // Params entries: a copy of an existing value; reset empties first.
    CDataTypeBase* s = nullptr;
    context->GetDataType("s", &s);
    dynamic_cast<CDataTypeString*>(s)->set_data("first");
    CDataTypeBase* p = nullptr;
    context->GetDataType("p", &p);
    IParams* params = dynamic_cast<CDataTypeParams*>(p)->getParams();
    params->setValue("old", CYMString("kept"));
    CXmlSet entry;
    entry.set_name("p");
    entry.set_paramname("k");
    entry.set_value("s");
    entry.set_reset("true");
    EXPECT_EQ(CYM_OK, entry.Execute(context));
    EXPECT_EQ(1u, params->getCount());
    EXPECT_EQ("first", params->getValue("k"));
    dynamic_cast<CDataTypeString*>(s)->set_data("changed");
    EXPECT_EQ("first", params->getValue("k"));
    // A set that fails after "reset" leaves the params as they were.
    entry.set_paramname("other");
    entry.set_value("missing");
    EXPECT_NE(CYM_OK, entry.Execute(context));
    EXPECT_EQ(1u, params->getCount());
    EXPECT_EQ("first", params->getValue("k"));
    // reference true stores the value itself, as one more owner: it lives
    // on after its context hands it back and goes with its last owner.
    entry.set_paramname("k");
    entry.set_value("s");
    entry.set_reset("");
    entry.set_reference("true");
    EXPECT_EQ(CYM_OK, entry.Execute(context));
    EXPECT_EQ(CYM_OK, entry.Execute(context)) << "the same value again is no second share";
    CDataTypeBase* held = nullptr;
    ASSERT_EQ(CYM_OK, dynamic_cast<CDataTypeParams*>(p)->FindParam("k", held));
    EXPECT_EQ(s, held);
    const uint64_t id = s->GetObjectId();
    Main()->RemoveDataType("s");
    Global()->RemoveDataType("s");
    EXPECT_NE(CYM_OK, context->GetDataType("s", &held));
    ASSERT_TRUE(CValueObject::IsLiveObject(Engine(), s, id));
    EXPECT_EQ("changed", params->getValue("k"));
    params->CleanUp();
    EXPECT_FALSE(CValueObject::IsLiveObject(Engine(), s, id));
    // An empty name or a missing target fails.
    CXmlSet bad;
    EXPECT_EQ(CYM_ERROR_FAILURE, bad.Execute(context));
    bad.set_name("absent");
    bad.set_value("x");
    EXPECT_EQ(CYM_ERROR_FAILURE, bad.Execute(context));
  });
}

}  // namespace statements_test
