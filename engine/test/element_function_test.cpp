// Pages with function definitions and calls: calls by name and by callback,
// unknown callees, call children, parameters and native calls.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "markvm/ClassObject.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "osal/osal.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"
#include "testsupport.h"
#include "page_test_support.h"

namespace function_test {

using namespace markvm;
using runtime_test::CRecordingSink;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;


// An engine whose main page handles the event "go" with `body`.
class FunctionTest : public page_test::CEnginePageTest {
 protected:
  // Wraps the arguments in an application page: `functions` goes in front of the events block, and
  // `body` becomes the content of the "go" handler. Both are pasted in as raw markup, so they must
  // be well-formed. Nothing in `body` runs until Go().
  void Start(const std::string& functions, const std::string& body) {
    StartPage("<moxlang scope=\"application\">\n" + functions + "<events><onevent event=\"go\">" + body +
                  "</onevent></events>\n</moxlang>\n",
              &m_sink);
  }
  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  // Callers capture locals by reference and read the results right after this returns. An ASSERT
  // inside `fn` returns from `fn` only: the failure is recorded, but the test body goes on after
  // the call.
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  // A global string variable of the main session.
  void Global(const char* name, const char* text) {
    // Needs a running engine, so call it after Start() and before the Go() whose handler looks the
    // name up.
    OnEngine([&] {
      auto* value = dynamic_cast<CDataTypeString*>(Engine()->CreateDataType(OBJ_STRING));
      value->set_data(text);
      ASSERT_EQ(CYM_OK, Engine()->GetContainer().GetGlobalContext()->MakeDataType(name, value));
    });
  }
  // A global object variable of the main session.
  CDataTypeObject* GlobalObject(const char* name) {
    // The returned pointer is for later use inside OnEngine only. It is the variable, not an
    // instance: a `new` statement with the same name fills it, and Held() reads what it holds.
    CDataTypeObject* value = nullptr;
    OnEngine([&] {
      value = dynamic_cast<CDataTypeObject*>(Engine()->CreateDataType(OBJ_OBJECT));
      EXPECT_EQ(CYM_OK, Engine()->GetContainer().GetGlobalContext()->MakeDataType(name, value));
    });
    return value;
  }
  // Runs the handler of "go" to its end.
  void Go() {
    XMLParams params;
    CYMMessageBlock block(0);
    // The post only queues "go". The "flush" sent behind it has no handler in these pages and
    // serves as a barrier, which lets a test read Log() and Stdout() as soon as Go() returns. Its
    // own result is not checked.
    ASSERT_EQ(CYM_OK, m_engine->PostXMLEvent(0, 0, "go", params, block));
    m_engine->SendXMLEvent(0, 0, "flush", params, block);
  }
  std::string Stdout() const { return m_capture->Text(); }

  CRecordingSink m_sink;
};

// "outer" calls "inner" although "inner" is defined after it, so definition order must not matter
// for a call. The duplicate "inner" is there to show which definition wins: "second inner" must
// turn up in no log.
const char kFunctions[] =
    "<function name=\"outer\"><log>outer in</log><function name=\"inner\"/><log>outer out</log></function>\n"
    "<function name=\"inner\"><log>inner</log></function>\n"
    "<function name=\"inner\"><log>second inner</log></function>\n";

}  // namespace

TEST_F(FunctionTest, ACallRunsTheFirstDefinitionAndGoesOnAfterIt) {
  // Covers both spellings of an empty call, self-closing and with an end tag. The first call
  // nests: "outer in", then "inner" from the inner call, then "outer out", and only then does the
  // handler go on to its second call.
  Start(kFunctions, "<log>before</log><function name=\"outer\"/><function name=\"inner\"></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"before", "outer in", "inner", "outer out", "inner", "after"}), Log());
}

TEST_F(FunctionTest, TheReturnVariableReceivesTheCalleesValue) {
  // `value` and `return` hold variable names, not texts: "get" hands back what "source" holds, so
  // "out" changes from "old" to "inner". "none" has no return statement, so "kept" must stay
  // "old".
  Start("<function name=\"get\"><return value=\"source\"/></function>\n"
        "<function name=\"none\"><log>no return</log></function>\n",
        "<function name=\"get\" return=\"out\"/><function name=\"none\" return=\"kept\"/><log>after</log>");
  Global("source", "inner");
  Global("out", "old");
  Global("kept", "old");
  Go();
  EXPECT_EQ((Lines{"no return", "after"}), Log());
  OnEngine([&] {
    CDataTypeBase* out = nullptr;
    CDataTypeBase* kept = nullptr;
    ASSERT_EQ(CYM_OK, Engine()->GetContainer().GetGlobalContext()->GetDataType("out", &out));
    ASSERT_EQ(CYM_OK, Engine()->GetContainer().GetGlobalContext()->GetDataType("kept", &kept));
    EXPECT_EQ("inner", out->ToString());
    EXPECT_EQ("old", kept->ToString());
  });
}

TEST_F(FunctionTest, ANamelessFunctionGroupsItsStatements) {
  Start("", "<function><log>group</log></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"group", "after"}), Log());
}

// A failed lookup by name ends the handler: "a" is logged, "b" is not. Comparing the find()
// position with 0 pins the message to the very start of the trace line.
TEST_F(FunctionTest, AnUnknownNameFailsTheHandlerWithItsTraceLine) {
  CTraceRecorder traces;
  Start(kFunctions, "<log>a</log><function name=\"nothere\"/><log>b</log>");
  Go();
  EXPECT_EQ((Lines{"a"}), Log());
  ASSERT_EQ(1u, traces.With("Can't find the predefined function: ").size());
  EXPECT_EQ(0u, traces.With("Can't find the predefined function: nothere this=0x").front().find("Can't"));
}

// `callback` names a variable whose text is the callee, one step more than `name`: "known" holds
// "inner", so inner runs. "unknown" holds a name without a definition, and unlike an unknown
// `name` this leaves no trace and lets the handler go on.
TEST_F(FunctionTest, ACallbackNamesTheCalleeAndAnUnknownOneIsSkipped) {
  CTraceRecorder traces;
  Start(kFunctions,
        "<function callback=\"known\"/><log>between</log><function callback=\"unknown\"/><log>after</log>");
  Global("known", "inner");
  Global("unknown", "nothere");
  Go();
  EXPECT_EQ((Lines{"inner", "between", "after"}), Log());
  EXPECT_TRUE(traces.With("Can't find the predefined function").empty());
}

// Here the variable itself is missing, so there is no callee name at all. The trace therefore
// shows an empty name, hence the two spaces before "this=", and the handler stops before "after".
TEST_F(FunctionTest, ACallbackThatCannotBeEvaluatedFails) {
  CTraceRecorder traces;
  Start(kFunctions, "<function callback=\"novariable\"/><log>after</log>");
  Go();
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(1u, traces.With("Can't find the predefined function:  this=").size());
}

// The child statement itself still runs, which gives "child", but "inner" is not called and the
// handler ends before "after".
TEST_F(FunctionTest, ACallWithAChildOtherThanParametersCallsNothing) {
  CTraceRecorder traces;
  Start(kFunctions, "<function name=\"inner\"><log>child</log></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"child"}), Log());
  EXPECT_EQ(1u, traces.With("can not add element here").size());
}

TEST_F(FunctionTest, EmptyParametersPassAndTheCallerKeepsNone) {
  Start("<function name=\"f\"><parameters/><log>f ran</log></function>\n",
        "<function name=\"f\"><parameters/></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"f ran", "after"}), Log());
}

// Two different failures on one page. First "target" does not exist, which is reported on stdout
// only. Then it exists as a string, and the trace about the missing function appears. The check
// for an empty trace has to stand before the second Go(), because the recorder keeps adding lines.
TEST_F(FunctionTest, AClassThatIsNoClassObjectFailsTheCall) {
  CTraceRecorder traces;
  Start(kFunctions, "<function name=\"inner\" class=\"target\"/><log>after</log>");
  Go();
  EXPECT_NE(std::string::npos, Stdout().find("can not find the class object, classname=target\n"));
  EXPECT_TRUE(traces.With("Can't find the predefined function").empty());
  Global("target", "text");
  Go();
  EXPECT_EQ(1u, traces.With("Can't find the predefined function: inner").size()) << "a string finds no callee";
  EXPECT_TRUE(Log().empty());
}

TEST_F(FunctionTest, ANativeCallWithoutALibraryObjectFails) {
  // `object` names a variable that the test never makes, so the call fails and "after" is not
  // reached.
  Start(kFunctions, "<function name=\"add\" object=\"nolibrary\"/><log>after</log>");
  Go();
  EXPECT_TRUE(Log().empty());
}

// "helper" exists on the page and as a private function of A, while "pageonly" exists on the page
// only, so the log tells where a call was resolved. B has no "run" of its own and takes A's. P has
// only a private constructor.
const char kClasses[] =
    "<function name=\"helper\"><log>page helper</log></function>\n"
    "<function name=\"pageonly\"><log>page only</log></function>\n"
    "<class name=\"A\">\n"
    "  <public><function name=\"A\"><log>A ctor</log></function>\n"
    "    <function name=\"~A\"><log>A dtor</log></function>\n"
    "    <function name=\"run\"><function name=\"helper\"/><function name=\"pageonly\"/></function></public>\n"
    "  <private><function name=\"helper\"><log>class helper</log></function>\n"
    "    <onevent event=\"tick\"><log>tick</log></onevent></private>\n"
    "</class>\n"
    "<class name=\"B\" extend=\"A\"><public><function name=\"B\"><log>B ctor</log></function></public></class>\n"
    "<class name=\"P\"><private><function name=\"P\"><log>P ctor</log></function></private></class>\n";

// The instance the object variable holds (engine thread only).
CClassObject* Held(CDataTypeObject* variable) { return dynamic_cast<CClassObject*>(variable->get_dataobject()); }

// Making a B logs "B ctor" alone: the base constructor is not run for it. P's private constructor
// is skipped too, yet its instance is still created and stored.
TEST_F(FunctionTest, NewRunsOnlyAPublicConstructorOfTheNamedClass) {
  Start(kClasses, "<new name=\"a\" class=\"A\"/><new name=\"b\" class=\"B\"/><new name=\"p\" class=\"P\"/>"
                  "<log>after</log>");
  CDataTypeObject* a = GlobalObject("a");
  CDataTypeObject* b = GlobalObject("b");
  CDataTypeObject* p = GlobalObject("p");
  Go();
  EXPECT_EQ((Lines{"A ctor", "B ctor", "after"}), Log());
  OnEngine([&] {
    ASSERT_NE(nullptr, Held(a));
    ASSERT_NE(nullptr, Held(b));
    ASSERT_NE(nullptr, Held(p));
    EXPECT_EQ("B", Held(b)->GetClassName());
    ASSERT_NE(nullptr, Held(b)->GetParent());
    EXPECT_EQ("A", Held(b)->GetParent()->GetClassName());
    CXmlFunction* function = nullptr;
    // "run" is public in A and is found through B, while A's private "helper" is not. The event
    // handlers below follow the same pattern: A finds its own private "tick", the access lookup on
    // B does not.
    EXPECT_EQ(CYM_OK, Held(b)->GetAccessFunction("run", &function));
    EXPECT_NE(CYM_OK, Held(b)->GetClassFunction("helper", &function)) << "private in the base";
    CXmlElement* handler = nullptr;
    EXPECT_EQ(CYM_OK, Held(a)->LookupEventHandler("tick", &handler));
    EXPECT_NE(CYM_OK, Held(b)->LookupAccessEventHandler("tick", &handler)) << "private handler of the base";
  });
}

TEST_F(FunctionTest, ASecondNewReleasesTheFirstInstanceAndDeleteRunsTheDestructor) {
  Start(kClasses, "<new name=\"a\" class=\"A\"/>");
  CDataTypeObject* a = GlobalObject("a");
  Go();
  uint64_t first = 0;
  OnEngine([&] {
    ASSERT_NE(nullptr, Held(a));
    // The id is kept instead of the pointer, because a later instance could be given the same
    // address as a released one.
    first = Held(a)->GetObjectId();
    EXPECT_EQ(Held(a), Engine()->GetClassObject(first));
  });
  Go();
  OnEngine([&] {
    EXPECT_EQ(nullptr, Engine()->GetClassObject(first)) << "the first instance went back to the engine";
    ASSERT_NE(nullptr, Held(a));
    EXPECT_NE(first, Held(a)->GetObjectId());
  });
  // Two constructor lines and no "A dtor": replacing an instance through a second `new` does not
  // call its destructor function.
  EXPECT_EQ((Lines{"A ctor", "A ctor"}), Log());
}

// P defines no destructor, so its delete logs nothing, but it must empty the variable just the
// same.
TEST_F(FunctionTest, DeleteCallsAPublicDestructorThenEmptiesTheVariable) {
  Start(kClasses, "<new name=\"a\" class=\"A\"/><delete name=\"a\"/><log>after</log>"
                  "<new name=\"p\" class=\"P\"/><delete name=\"p\"/><log>p gone</log>");
  CDataTypeObject* a = GlobalObject("a");
  CDataTypeObject* p = GlobalObject("p");
  Go();
  EXPECT_EQ((Lines{"A ctor", "A dtor", "after", "p gone"}), Log());
  OnEngine([&] {
    EXPECT_EQ(nullptr, a->get_dataobject());
    EXPECT_EQ(nullptr, p->get_dataobject());
  });
}

TEST_F(FunctionTest, AClassMethodPrefersItsOwnFunctionToThePagesOne) {
  // The last call asks for A's private "helper" from outside. It adds no log line and only leaves
  // the stdout message checked at the end. The call before it has no class and so finds the page's
  // function.
  Start(kClasses, "<new name=\"a\" class=\"A\"/><function name=\"run\" class=\"a\"/><log>-</log>"
                  "<new name=\"b\" class=\"B\"/><function name=\"run\" class=\"b\"/><function name=\"helper\"/>"
                  "<function name=\"helper\" class=\"a\"/>");
  GlobalObject("a");
  GlobalObject("b");
  Go();
  // A's private helper is A's own; a B instance reaches private functions
  // of its base neither from its methods nor from outside.
  EXPECT_EQ((Lines{"A ctor", "class helper", "page only", "-", "B ctor", "page helper", "page only", "page helper"}),
            Log());
  EXPECT_NE(std::string::npos, Stdout().find("can not find the function ,name=helper\n"));
}

TEST_F(FunctionTest, APageWhoseClassExtendsItselfIsRefused) {
  // An empty page is enough here: it only provides a running engine in which further sessions can
  // be created.
  Start("", "");
  CTraceRecorder traces;
  // One loop of length one and one of three classes, X to Y to Z and back to X, so a check of the
  // direct base alone would miss the second.
  const char* pages[] = {
      "<moxlang scope=\"application\"><class name=\"S\" extend=\"S\"/></moxlang>",
      "<moxlang scope=\"application\"><class name=\"X\" extend=\"Y\"/><class name=\"Y\" extend=\"Z\"/>"
      "<class name=\"Z\" extend=\"X\"/></moxlang>",
  };
  // Keeps both the file name and the session id (20, then 21) different for each page.
  int index = 0;
  for (const char* text : pages) {
    SCOPED_TRACE(text);
    std::string path = m_dir.path() + "/loop" + std::to_string(index) + ".mlang";
    zolm_test::WriteFile(path, text);
    int rv = 0;
    OnEngine([&] {
      CXmlSession* session = nullptr;
      rv = Engine()->GetContainer().CreateSession(20 + index, path, session, false);
    });
    EXPECT_EQ(CYM_ERROR_FAILURE, rv);
    ++index;
  }
  EXPECT_EQ(2u, traces.With("extends itself").size());
}

TEST_F(FunctionTest, ClassMembersAreMadePerInstanceWithTheirSectionsAccess) {
  const char classes[] =
      "<class name=\"M\"><public><int32 name=\"count\" value=\"7\"/></public>\n"
      "  <private><string name=\"secret\"/></private></class>\n"
      "<class name=\"N\" extend=\"M\"><protected><int32 name=\"inner\"/></protected></class>\n";
  Start(classes, "<new name=\"m\" class=\"M\"/><new name=\"n\" class=\"N\"/><log>after</log>");
  CDataTypeObject* m = GlobalObject("m");
  CDataTypeObject* n = GlobalObject("n");
  Go();
  EXPECT_EQ((Lines{"after"}), Log());
  OnEngine([&] {
    ASSERT_NE(nullptr, Held(m));
    ASSERT_NE(nullptr, Held(n));
    CDataTypeBase* value = nullptr;
    ASSERT_EQ(CYM_OK, Held(m)->GetAccessClassDataType("count", &value));
    EXPECT_EQ("7", value->ToString());
    // The numbers compared here and below are the access codes of the sections: 2 for public, 1
    // for private, 3 for protected.
    EXPECT_EQ(2, value->GetAccess());
    EXPECT_NE(CYM_OK, Held(m)->GetAccessClassDataType("secret", &value)) << "private from outside";
    // The internal lookup sees the instance's private members, which the access lookup just
    // refused.
    ASSERT_EQ(CYM_OK, Held(m)->GetInternelDataType("secret", &value));
    EXPECT_EQ(1, value->GetAccess());
    // Each instance has members of its own; a derived one reaches its
    // base's public members.
    CDataTypeBase* other = nullptr;
    ASSERT_EQ(CYM_OK, Held(n)->GetAccessClassDataType("count", &other));
    // `value` pointed at "secret" since the last lookup, so "count" is fetched again before the
    // two instances' members are compared by address.
    Held(m)->GetAccessClassDataType("count", &value);
    EXPECT_NE(value, other);
    ASSERT_EQ(CYM_OK, Held(n)->GetInternelDataType("inner", &value));
    EXPECT_EQ(3, value->GetAccess());
  });
}

TEST_F(FunctionTest, ClearOverATwoLevelBaseChainEmptiesEveryLevelAndHandsTheBasesBack) {
  const char classes[] =
      "<class name=\"A\"><public><int32 name=\"a\"/><function name=\"fa\"/></public>\n"
      "  <private><onevent event=\"tick\"><log>tick</log></onevent></private></class>\n"
      "<class name=\"B\" extend=\"A\"><public><int32 name=\"b\"/><function name=\"fb\"/></public></class>\n"
      "<class name=\"C\" extend=\"B\"><public><int32 name=\"c\"/></public></class>\n";
  Start(classes, "<new name=\"o\" class=\"C\"/>");
  CDataTypeObject* o = GlobalObject("o");
  Go();
  OnEngine([&] {
    CClassObject* instance = Held(o);
    ASSERT_NE(nullptr, instance);
    CClassObject* b = instance->GetParent();
    ASSERT_NE(nullptr, b);
    CClassObject* a = b->GetParent();
    ASSERT_NE(nullptr, a);
    // The ids are taken before Clear(), since `a` and `b` must not be used after it: both bases go
    // back to the engine. Afterwards the engine is asked by id instead.
    const uint64_t ids[] = {b->GetObjectId(), a->GetObjectId()};
    CDataTypeBase* value = nullptr;
    // Shows that the member two levels up is reachable now, so that its failed lookup after
    // Clear() proves something.
    ASSERT_EQ(CYM_OK, instance->GetClassDataType("a", &value));
    instance->Clear();
    EXPECT_EQ(nullptr, instance->GetParent());
    EXPECT_EQ("", instance->GetClassName());
    EXPECT_EQ(0u, instance->GetVariableSize());
    EXPECT_EQ(0u, instance->GetFunctionSize());
    // One name from each level of the chain, so a level that was left filled would be named in the
    // failure.
    for (const char* name : {"a", "b", "c"}) EXPECT_NE(CYM_OK, instance->GetInternelDataType(name, &value)) << name;
    CXmlFunction* function = nullptr;
    EXPECT_NE(CYM_OK, instance->GetInternelFunction("fa", &function));
    CXmlElement* handler = nullptr;
    EXPECT_NE(CYM_OK, instance->LookupEventHandler("tick", &handler));
    for (uint64_t id : ids) EXPECT_EQ(nullptr, Engine()->GetClassObject(id)) << "a base went back to the engine";
  });
}

}  // namespace function_test
