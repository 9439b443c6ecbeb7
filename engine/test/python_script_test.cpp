// Python inside scripts: "python" elements on a page, events posted from
// Python reaching the page's handlers, script variables read and set from
// Python, and the Python variable type.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypePyVariable.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/XmlContext.h"
#include "python_test_support.h"

namespace python_test {
namespace {

using zolm_test::PumpUntil;

// Runs whole pages on a script thread with an id, so that Python on the page can address its own
// engine by that id.
class ScriptTest : public PythonTest {
 protected:
  // Starts a script thread on a page through the manager (so that events
  // can reach it by its thread id).
  CMarkVm* StartThread(uint64_t id, const std::string& text) {
    zolm_test::WriteFile(m_page, text);
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. Callers
    // check the returned pointer with ASSERT_NE before they use it.
    EXPECT_EQ(CYM_OK, Manager()->CreateThread(m_page, id));
    m_threadId = id;
    return AsEngine(Manager()->FindMarkVm(id));
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Ends the script thread, and with it the engine's hold on Python, before the base class tears
    // down. The id 0 means that no thread was started, so tests must use other ids.
    if (m_threadId) Manager()->DestroyThread(m_threadId);
    PythonTest::TearDown();
  }
  uint64_t m_threadId = 0;
};

// Both posts reach the same engine, one by the thread id 7 and one by 0, and their handlers run
// although main ends with an error. The handler sees `seen` because the Python globals last for
// the whole engine, not for one element.
TEST_F(ScriptTest, PythonOnAPagePostsAnEventThatAHandlerOfThePageRuns) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  // Capture starts before the page does, since main may write its log lines before StartThread
  // returns.
  zolm_test::CaptureStdout();
  // The id must match the 7 in the page's postEvent call. The ValueError ends main at that
  // element, so the log element after it is not run.
  CMarkVm* engine = StartThread(7, R"(<moxlang scope="application">
<function name="main">
<python>
import pymarkvm
seen = 'main'
pymarkvm.postEvent(7, 'from.python', 'by thread id')
pymarkvm.postEventWithBytes(0, 'with.bytes', 'by session', b'ab')
</python>
<python>assert seen == 'main'</python>
<log>main done</log>
<python>raise ValueError('expected')</python>
<log>never written</log>
</function>
<events>
<onevent event="from.python"><python>pymarkvm.log(0, 'handler sees ' + seen)</python></onevent>
<onevent event="with.bytes"><log>bytes handled</log></onevent>
</events>
</moxlang>
)");
  ASSERT_NE(nullptr, engine);
  ASSERT_NE(nullptr, engine->GetPyState());
  std::string out;
  // The page has no handler for "flush"; sending it waits until the engine has dealt with it,
  // which gives the posted events time to run. Reading the output ends the capture, so each round
  // adds the text to `out` and starts a new capture for the next.
  EXPECT_TRUE(PumpUntil([&] {
    XMLParams params;
    CYMMessageBlock block(0);
    engine->SendXMLEvent(0, 0, "flush", params, block);
    out += zolm_test::GetCapturedStdout();
    zolm_test::CaptureStdout();
    return out.find("handler sees main") != std::string::npos && out.find("bytes handled") != std::string::npos;
  }));
  // The last round left a capture open; this closes it and picks up the remaining text.
  out += zolm_test::GetCapturedStdout();
  // The bracket closes the time prefix of a log line, so the match is on a line whose whole text
  // is "main done".
  EXPECT_NE(std::string::npos, out.find("] main done\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("never written")) << out;
}

// A failed assert in either element ends main, so the one line "values ok" at the end shows that
// all the checks on the page held. The pyvariable is visible as a plain Python name and through
// getValuePython; count goes from 0 to p + 1, which is 42.
TEST_F(ScriptTest, DeclaredVariablesAreSeenAndSetByPythonOnThePage) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  zolm_test::CaptureStdout();
  CMarkVm* engine = StartThread(9, R"(<moxlang scope="application">
<function name="main">
<int32 name="count"/>
<string name="label"/>
<pyvariable name="p" value="41"/>
<pyvariable name="empty"/>
<python>
import pymarkvm
assert p == 41 and empty == 0
assert pymarkvm.getValueInt('count') == 0 and pymarkvm.getValueString('label') == ''
pymarkvm.setValueInt('count', p + 1)
pymarkvm.setValueString('label', 'set by python')
pymarkvm.setValuePython('empty', [1, 2])
</python>
<python>
assert pymarkvm.getValueInt('count') == 42
assert pymarkvm.getValueString('label') == 'set by python'
assert pymarkvm.getValuePython('empty') == [1, 2]
pymarkvm.log(0, 'values ok')
</python>
</function>
</moxlang>
)");
  ASSERT_NE(nullptr, engine);
  XMLParams params;
  CYMMessageBlock block(0);
  // Waits for the engine's thread to take a message, so that main has run before the output is
  // read.
  engine->SendXMLEvent(0, 0, "flush", params, block);
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("] values ok\n")) << out;
}

// StartPython is left out on purpose, so the engine has no Python state. The python element then
// fails and ends main, even though its code would be harmless, and the log element is not reached.
TEST_F(ScriptTest, APythonElementOnAnEngineWithoutPythonFailsBeforeRunningAnything) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::CaptureStdout();
  CMarkVm* engine = StartThread(8, R"(<moxlang scope="application"><function name="main">
<python>import sys</python><log>not reached</log></function></moxlang>
)");
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(nullptr, engine->GetPyState());
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("not reached")) << out;
}

// Runs `code` on the engine thread in a context of the main bundle that
// holds the given variables.
class ValueTest : public PythonTest {
 protected:
  void SetUp() override {
    PythonTest::SetUp();
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_EQ(CYM_OK, StartPython());
    zolm_test::WriteFile(m_page, "<moxlang scope=\"application\"/>");
    ASSERT_EQ(CYM_OK, Manager()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(m_page, nullptr, nullptr));
    // OnEngineLocked and the tests rely on this state, so the set-up stops here if the engine came
    // up without Python.
    ASSERT_NE(nullptr, Engine()->GetPyState());
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Stops the engine first, so that its sub-interpreter has ended when the base class tears
    // down.
    m_engine->StoptEngine();
    PythonTest::TearDown();
  }
  CMarkVm* Engine() { return AsEngine(m_engine); }
  // A context of the main bundle (engine thread, lock held).
  CXmlContext* NewContext() {
    // The context belongs to the caller, who must end it with DestroyGC on the engine thread while
    // the lock is still held.
    auto* context = dynamic_cast<CXmlContext*>(Engine()->CreateDataType(OBJ_CONTEXT));
    context->ConstructCXmlContext(Engine(), Engine()->GetContainer().LookupSession(0), nullptr, nullptr);
    return context;
  }
  template <class Kind>
  Kind* Declare(CXmlContext* context, const char* name, OBJType type) {
    // Kind and type must agree, or the cast gives null. The tests call DestroyGC only on the
    // context, not on the values declared in it, and use the returned pointer to look at a value
    // without going through Python.
    Kind* value = dynamic_cast<Kind*>(Engine()->CreateDataType(type));
    EXPECT_EQ(CYM_OK, context->MakeDataType(name, value));
    return value;
  }
  // Runs work on the engine thread holding its Python state.
  void OnEngineLocked(std::function<void()> work) {
    // The lock is taken inside the function that runs on the engine thread, because a Python
    // thread state belongs to the thread that uses it. It is held until `work` returns.
    OnEngine(m_engine, [&] {
      CXmlPythonLock lock(Engine());
      work();
    });
  }
  CYMAutoPtr<IMarkVm> m_engine;
};

TEST_F(ValueTest, PythonReadsAndSetsTheVariablesOfTheRunningContext) {
  if (zolm_test::RerunInFreshProcess()) return;
  OnEngineLocked([&] {
    CXmlContext* context = NewContext();
    // The kinds are chosen to differ in width and sign: the -1 in i16 must read as 65535 through
    // getValueUShort and as -1 through getValueShort.
    auto* i16 = Declare<CDataTypeInteger>(context, "i16", OBJ_INT16);
    auto* i32 = Declare<CDataTypeInteger>(context, "i32", OBJ_INT32);
    auto* i8 = Declare<CDataTypeInteger>(context, "i8", OBJ_INT8);
    auto* text = Declare<CDataTypeString>(context, "text", OBJ_STRING);
    auto* number = Declare<CDataTypeDouble>(context, "number", OBJ_DOUBLE);
    auto* truth = Declare<CDataTypeBoolean>(context, "truth", OBJ_BOOLEAN);
    auto* python = Declare<CDataTypePyVariable>(context, "python", OBJ_PYVARIABLE);
    i16->set_data(static_cast<short>(-1));
    i8->set_data(static_cast<signed char>(-2));
    text->set_data(CYMString("hello"));
    IXmlPythonState* state = Engine()->GetPyState();
    // Passing `context` makes its variables reachable for the length of this run. 1.5 is exact
    // both as float and as double, so the comparison after setValueFloat needs no tolerance.
    EXPECT_EQ(CYM_OK, XmlPythonRunInMain(state, context, R"(
import pymarkvm as m
assert m.getValueUShort('i16') == 65535 and m.getValueShort('i16') == -1
assert m.getValueChar('i8') == -2
assert m.getValueString('text') == 'hello'
m.setValueInt('i32', 4096)
assert m.getValueLong('i32') == 4096
m.setValueFloat('number', 1.5)
assert m.getValueDouble('number') == 1.5
m.setValueBool('truth', True)
assert m.getValueBool('truth') is True
m.setValueString('text', 'set from python')
held = {'k': 1}
m.setValuePython('python', held)
assert m.getValuePython('python') is held
# Kinds that do not fit: a narrow integer setter answers None, the others raise.
assert m.setValueInt('text', 1) is None
assert m.setValueInt('missing', 1) is None
for f, a in [('setValueLong', ('missing', 1)), ('setValueFloat', ('text', 1.0)),
             ('setValueString', ('i32', 'x')), ('getValueInt', ('text',)), ('getValuePython', ('text',))]:
    try:
        getattr(m, f)(*a)
        raise AssertionError(f)
    except RuntimeError:
        pass
)"));
    EXPECT_EQ(4096, i32->get_dataint32());
    EXPECT_DOUBLE_EQ(1.5, number->get_datadouble());
    EXPECT_TRUE(truth->get_databoolean());
    // The script tried setValueInt and setValueFloat on this variable after setting it, so the
    // unchanged text shows that a refused setter leaves the old value alone.
    EXPECT_EQ("set from python", text->get_datastring());
    ASSERT_NE(nullptr, python->GetPyObject());
    EXPECT_TRUE(PyDict_Check(python->GetPyObject()));
    // The context is not left behind in the thread state after the run.
    EXPECT_EQ(CYM_ERROR_FAILURE, XmlPythonRunInMain(state, nullptr, "import pymarkvm as m\nm.setValueLong('i32', 1)"));
    EXPECT_EQ(4096, i32->get_dataint32());
    // Done under the lock, because the context's Python variable still holds a dict and dropping a
    // Python reference needs the lock.
    context->DestroyGC();
  });
}

// The engine's own forms act on the Python run of the calling thread and
// refuse outside one, also right after a run with that context ended.
TEST_F(ValueTest, TheEnginesValueAccessWorksOnlyWithinARun) {
  if (zolm_test::RerunInFreshProcess()) return;
  OnEngineLocked([&] {
    CXmlContext* context = NewContext();
    auto* i16 = Declare<CDataTypeInteger>(context, "i16", OBJ_INT16);
    Declare<CDataTypeMessageBlock>(context, "mb", OBJ_MSGBLOCK);
    auto* text = Declare<CDataTypeString>(context, "text", OBJ_STRING);
    i16->set_data(static_cast<short>(-1));
    auto* state = dynamic_cast<CXmlPythonState*>(Engine()->GetPyState());
    ASSERT_NE(nullptr, state);
    unsigned short u16 = 0;
    CYMMessageBlock* chain = nullptr;
    {
      // The run ends with this block, and with it the access to the context; the calls after the
      // block depend on that.
      CXmlPythonRun run(state, context);
      EXPECT_EQ(CYM_OK, Engine()->GetValueUShort("i16", u16));
      EXPECT_EQ(65535, u16);
      EXPECT_EQ(CYM_OK, Engine()->SetValueMessageBlock("mb", "abc", 3));
      // A second set appends to the block instead of replacing it: 3 bytes and then 4 give the
      // chained length of 7.
      EXPECT_EQ(CYM_OK, Engine()->SetValueMessageBlock("mb", "defg", 4));
      EXPECT_EQ(CYM_OK, Engine()->GetValueBytesFromMessageBlock("mb", chain));
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(7u, chain->GetChainedLength());
      EXPECT_EQ(CYM_ERROR_FAILURE, Engine()->SetValueFloat("text", 1.5f));
      EXPECT_EQ(CYM_ERROR_FAILURE, Engine()->SetValueString("i16", "x"));
      EXPECT_EQ(CYM_OK, Engine()->SetValueString("text", "set"));
    }
    EXPECT_EQ("set", text->get_datastring());
    // The context and its variables still exist here, so the refusal comes from the ended run and
    // not from a missing variable.
    EXPECT_EQ(CYM_ERROR_FAILURE, Engine()->GetValueUShort("i16", u16));
    EXPECT_EQ(CYM_ERROR_FAILURE, Engine()->SetValueString("text", "after"));
    EXPECT_EQ(CYM_ERROR_FAILURE, Engine()->Log("line", 5));
    EXPECT_EQ("set", text->get_datastring());
    EXPECT_EQ(CYM_ERROR_FAILURE, state->SetValueString("text", "after"));
    context->DestroyGC();
  });
}

TEST_F(ValueTest, APythonValueHoldsWhatItsDeclarationAndAssignmentsMake) {
  if (zolm_test::RerunInFreshProcess()) return;
  OnEngineLocked([&] {
    CXmlContext* context = NewContext();
    auto* n = dynamic_cast<CDataTypePyVariable*>(Engine()->CreateDataType(OBJ_PYVARIABLE));
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(CYM_ERROR_FAILURE, n->Init(context, "", "5", "", "", ""));
    // The value text is evaluated as Python, so "5" becomes the integer 5. An empty text gives the
    // integer 0, as `zero` shows below.
    EXPECT_EQ(CYM_OK, n->Init(context, "n", "5", "", "", ""));
    ASSERT_NE(nullptr, n->GetPyObject());
    EXPECT_EQ(5, PyLong_AsLong(n->GetPyObject()));
    auto* zero = dynamic_cast<CDataTypePyVariable*>(Engine()->CreateDataType(OBJ_PYVARIABLE));
    EXPECT_EQ(CYM_OK, zero->Init(context, "z", "", "", "", ""));
    EXPECT_EQ(0, PyLong_AsLong(zero->GetPyObject()));
    PyObject* before = n->GetPyObject();
    EXPECT_EQ(CYM_ERROR_FAILURE, n->Init(context, "n", "this is not python", "", "", ""));
    // A text that does not evaluate leaves the earlier object in place; compare the failed
    // assignment below, which clears it.
    EXPECT_EQ(before, n->GetPyObject());

    // Assignments from other kinds.
    auto* i64 = dynamic_cast<CDataTypeInteger*>(Engine()->CreateDataType(OBJ_INT64));
    i64->set_data(-1LL);
    EXPECT_EQ(CYM_OK, n->AssignData(i64));
    EXPECT_EQ(-1, PyLong_AsLong(n->GetPyObject()));
    auto* u16 = dynamic_cast<CDataTypeInteger*>(Engine()->CreateDataType(OBJ_UINT16));
    u16->set_data(static_cast<unsigned short>(65535));
    EXPECT_EQ(CYM_OK, n->AssignData(u16));
    // Checks that the sign of the source kind is respected: the same 16 bits read as signed would
    // give -1.
    EXPECT_EQ(65535, PyLong_AsLong(n->GetPyObject()));
    auto* truth = dynamic_cast<CDataTypeBoolean*>(Engine()->CreateDataType(OBJ_BOOLEAN));
    truth->set_data(true);
    EXPECT_EQ(CYM_OK, n->AssignData(truth));
    EXPECT_EQ(Py_True, n->GetPyObject());
    auto* variable = dynamic_cast<CDataTypeVariable*>(Engine()->CreateDataType(OBJ_VARIABLE));
    variable->Assign(CYMString("text"));
    EXPECT_EQ(CYM_OK, n->AssignData(variable));
    EXPECT_TRUE(PyUnicode_Check(n->GetPyObject()));
    variable->AssignVoid();
    EXPECT_EQ(CYM_ERROR_FAILURE, n->AssignData(variable));
    // Assigning a void variable fails and also drops the object held before, so callers must
    // expect null after such a failure.
    EXPECT_EQ(nullptr, n->GetPyObject());
    EXPECT_EQ(CYM_ERROR_FAILURE, n->AssignData(context));  // a kind without a conversion
    EXPECT_EQ(CYM_ERROR_FAILURE, n->AssignData(nullptr));

    // Equality, sharing by clone, no text, no serialised form.
    EXPECT_EQ(CYM_OK, n->AssignData(i64));
    EXPECT_EQ(CYM_OK, zero->AssignData(i64));
    EXPECT_TRUE(n->IsEqual(zero));
    zero->ClearData();
    EXPECT_FALSE(n->IsEqual(zero));
    PyObject* object = n->GetPyObject();
    const Py_ssize_t count = Py_REFCNT(object);
    CValueObject* clone = n->CloneValueObject();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(object, dynamic_cast<CDataTypePyVariable*>(clone)->GetPyObject());
    // The clone points to the same object and holds one reference of its own, which its DestroyGC
    // gives back. A change made to a mutable object would thus show in both values.
    EXPECT_EQ(count + 1, Py_REFCNT(object));
    clone->DestroyGC();
    EXPECT_EQ(count, Py_REFCNT(object));
    EXPECT_EQ("", n->ToString());
    EXPECT_EQ(0u, n->GetHashValue());
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, n->StreamToBytes(nullptr, 0));

    // These values were created directly and not declared in the context, so each is destroyed by
    // hand. It happens under the lock because a Python value may give up its object here.
    for (CValueObject* v : std::initializer_list<CValueObject*>{n, zero, i64, u16, truth, variable, context}) {
      v->DestroyGC();
    }
  });
}

}  // namespace
}  // namespace python_test
