// The module "pymarkvm": what each function answers without an engine and
// when the engine refuses, the conversions both ways, events and the log.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <map>
#include <string>
#include <vector>

#include "python_test_support.h"

namespace python_test {
namespace {

// Answers every operation from its fields; records the setters and the log.
class CFakeEngine : public IXmlPythonEngine {
 public:
  IMarkVm* GetMarkVm() override { return engine; }
  // The setters pass the name and the value, already in its C++ type, to Note, so a test can see
  // which setter the module picked and what arrived there. A Python 65535 given to setValueUShort
  // is recorded as "UShort n 65535".
  int SetValueUChar(const CYMString& n, unsigned char v) override { return Note("UChar", n, std::to_string(v)); }
  int SetValueShort(const CYMString& n, short v) override { return Note("Short", n, std::to_string(v)); }
  int SetValueUShort(const CYMString& n, unsigned short v) override { return Note("UShort", n, std::to_string(v)); }
  int SetValueInt(const CYMString& n, int v) override { return Note("Int", n, std::to_string(v)); }
  int SetValueUInt(const CYMString& n, unsigned int v) override { return Note("UInt", n, std::to_string(v)); }
  int SetValueLong(const CYMString& n, long v) override { return Note("Long", n, std::to_string(v)); }
  int SetValueULong(const CYMString& n, unsigned long v) override { return Note("ULong", n, std::to_string(v)); }
  int SetValueLongLong(const CYMString& n, long long v) override { return Note("LongLong", n, std::to_string(v)); }
  int SetValueULongLong(const CYMString& n, unsigned long long v) override {
    return Note("ULongLong", n, std::to_string(v));
  }
  // std::to_string prints six decimals for a float or double, so 1.5 is recorded as "Float n
  // 1.500000" and expected records must be written that way.
  int SetValueFloat(const CYMString& n, float v) override { return Note("Float", n, std::to_string(v)); }
  int SetValueDouble(const CYMString& n, double v) override { return Note("Double", n, std::to_string(v)); }
  int SetValueBool(const CYMString& n, bool v) override { return Note("Bool", n, v ? "true" : "false"); }
  int SetValueString(const CYMString& n, const CYMString& v) override { return Note("String", n, v); }
  // Builds the text from pointer and length, so a zero byte inside the data is kept; the pointer
  // alone would cut the text at that byte.
  int SetValueBytes(const CYMString& n, const char* d, unsigned long l) override {
    return Note("Bytes", n, std::string(d, l));
  }
  int SetValueMessageBlock(const CYMString& n, const char* d, unsigned long l) override {
    return Note("MessageBlock", n, std::string(d, l));
  }
  // Keeps the bare pointer and takes no reference. The Python code must hold the object for as
  // long as getValuePython may return it, as the global `held` does in
  // ValuesCrossInBothDirections.
  int SetValuePython(const CYMString& n, _object* o) override {
    held = o;
    return Note("Python", n, "object");
  }
  // The integer getters cast the same `number` to their own type. With -1 that gives the largest
  // value of an unsigned type, 255 here and 65535 for unsigned short, so a conversion with the
  // wrong width or sign shows up in Python.
  int GetValueUChar(const CYMString&, unsigned char& out) override { return Give(out, number); }
  int GetValueShort(const CYMString&, short& out) override { return Give(out, number); }
  int GetValueUShort(const CYMString&, unsigned short& out) override { return Give(out, number); }
  int GetValueInt(const CYMString&, int& out) override { return Give(out, number); }
  int GetValueUInt(const CYMString&, unsigned int& out) override { return Give(out, number); }
  int GetValueLong(const CYMString&, long& out) override { return Give(out, number); }
  int GetValueULong(const CYMString&, unsigned long& out) override { return Give(out, number); }
  int GetValueLongLong(const CYMString&, long long& out) override { return Give(out, number); }
  int GetValueULongLong(const CYMString&, unsigned long long& out) override { return Give(out, number); }
  int GetValueFloat(const CYMString&, float& out) override { return Give(out, 1.5); }
  int GetValueDouble(const CYMString&, double& out) override { return Give(out, 2.25); }
  int GetValueBool(const CYMString&, bool& out) override { return Give(out, true); }
  int GetValueString(const CYMString&, CYMString& out) override { return Give(out, text); }
  int GetValueStringFromBytes(const CYMString& n, char*& d, unsigned long& l) override { return GetValueBytes(n, d, l); }
  int GetValueBytesFromString(const CYMString&, CYMString& out) override { return Give(out, text); }
  // Points into `bytes` instead of at a copy, so the pointer holds only until `bytes` changes. An
  // empty `bytes` gives CYM_OK with a null pointer and length 0, which lets a test tell a missing
  // pointer from a refusal.
  int GetValueBytes(const CYMString&, char*& d, unsigned long& l) override {
    if (refuse) return CYM_ERROR_FAILURE;
    d = bytes.empty() ? nullptr : &bytes[0];
    l = bytes.size();
    return CYM_OK;
  }
  // Lends the address of the member block, not a fresh one, so what one read does to the block is
  // still there for the next read.
  int GetValueBytesFromMessageBlock(const CYMString&, CYMMessageBlock*& out) override { return Give(out, &block); }
  int GetValueChar(const CYMString&, char& out) override { return Give(out, number); }
  // Gives the character as its integer code, 65, which reaches Python as the one-letter string
  // 'A'.
  int GetValueOneStr(const CYMString&, int& out) override { return Give(out, 'A'); }
  int GetValuePython(const CYMString&, _object*& out) override { return Give(out, held); }
  // The level takes the place of the name in the record: log(4, 'a line') becomes "Log 4 a line".
  int Log(const CYMString& t, int level) override { return Note("Log", std::to_string(level), t); }

  // While this is true, Note and Give return CYM_ERROR_FAILURE, and so does GetValueBytes, which
  // checks it by itself.
  bool refuse = false;
  long long number = -1;
  CYMString text = "text";
  // The length is given because a plain literal would end at the zero byte and leave just "a".
  std::string bytes = std::string("a\0b", 3);
  CYMMessageBlock block{3, "abc", 0, 3};
  _object* held = nullptr;
  IMarkVm* engine = nullptr;
  std::vector<std::string> calls;

 private:
  // Records the call before looking at `refuse`, so a refused setter leaves its entry in `calls`
  // too.
  int Note(const char* what, const std::string& name, const std::string& value) {
    calls.push_back(std::string(what) + " " + name + " " + value);
    return refuse ? CYM_ERROR_FAILURE : 0;
  }
  template <class T, class V>
  int Give(T& out, const V& value) {
    // On a refusal `out` keeps whatever the caller had put there, so only the return code tells
    // that no value was given.
    if (refuse) return CYM_ERROR_FAILURE;
    out = static_cast<T>(value);
    return CYM_OK;
  }
};

// Classifies each call of a table as "none", "error" (RuntimeError) or the
// repr of its result, and raises when one differs from the expected one.
const char* kOutcome = R"(
import pymarkvm as m
def outcome(f, *a):
    try:
        r = getattr(m, f)(*a)
        return 'none' if r is None else repr(r)
    except RuntimeError:
        return 'error'
def check(table):
    bad = [(row[0], outcome(*row[:-1]), row[-1]) for row in table if outcome(*row[:-1]) != row[-1]]
    assert not bad, bad
)";

// Runs Python code in the main interpreter. After BindFake the module's calls are answered by
// `fake`; a test that leaves it out sees the module without an engine, or starts a real one.
class ModuleTest : public PythonTest {
 protected:
  // Binds the fake to the main thread state for the life of the test.
  void BindFake() {
    // PyThreadState_Get needs a current thread state and aborts the process without one, so it is
    // called between taking the thread and giving it back.
    Interpreter()->AcquireThread();
    m_main = PyThreadState_Get();
    Interpreter()->ReleaseThread();
    XmlPythonBindThreadState(m_main, &fake);
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Unbinds while `fake` still exists and before the base class tears down. m_main is null in a
    // test that did not call BindFake.
    if (m_main) XmlPythonUnbindThreadState(m_main);
    PythonTest::TearDown();
  }
  // Puts the helpers in front of `code`, so each call can use m, outcome and check without an
  // earlier one. A failed assert in Python comes back as a result other than CYM_OK.
  int Main(const std::string& code) { return Manager()->MainPythonRunSimpleString((kOutcome + code).c_str()); }

  CFakeEngine fake;
  PyThreadState* m_main = nullptr;
};

// The answers are not uniform, and scripts can notice the difference: number and bool setters
// raise, the setters for strings, bytes, blocks and objects answer None, and of the getters only
// the float and double ones raise.
TEST_F(ModuleTest, WithoutAnEngineEachFunctionAnswersNoneOrAnError) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  // The count of 39 public names is the 16 setters, 20 getters, two post functions and log, each
  // with a row in the table. A function added to the module needs a new count and a row here.
  EXPECT_EQ(CYM_OK, Main(R"(
assert len([n for n in dir(m) if not n.startswith('_')]) == 39
check([
 ('setValueUChar','x',1,'error'), ('setValueShort','x',1,'error'), ('setValueUShort','x',1,'error'),
 ('setValueInt','x',1,'error'), ('setValueUInt','x',1,'error'), ('setValueLong','x',1,'error'),
 ('setValueULong','x',1,'error'), ('setValueLongLong','x',1,'error'), ('setValueULongLong','x',1,'error'),
 ('setValueFloat','x',1.5,'error'), ('setValueDouble','x',1.5,'error'), ('setValueBool','x',True,'error'),
 ('setValueString','x','v','none'), ('setValueBytes','x',b'ab','none'),
 ('setValueMessageBlock','x',b'ab','none'), ('setValuePython','x',[1],'none'),
 ('getValueUChar','x','none'), ('getValueShort','x','none'), ('getValueUShort','x','none'),
 ('getValueInt','x','none'), ('getValueUInt','x','none'), ('getValueLong','x','none'),
 ('getValueULong','x','none'), ('getValueLongLong','x','none'), ('getValueULongLong','x','none'),
 ('getValueFloat','x','error'), ('getValueDouble','x','error'), ('getValueBool','x','none'),
 ('getValueString','x','none'), ('getValueStringFromBytes','x','none'),
 ('getValueBytesFromString','x','none'), ('getValueBytes','x','none'),
 ('getValueBytesFromMessageBlock','x','none'), ('getValueChar','x','none'),
 ('getValueOneStr','x','none'), ('getValuePython','x','none'),
 ('postEvent',1,'e','d','none'), ('postEventWithBytes',1,'e','d',b'x','none'), ('log',1,'t','none'),
])
# Arguments that do not match the format raise the interpreter's own errors.
for f, a in [('setValueInt', ('x', 'no')), ('getValueInt', (1,)), ('postEvent', ('t', 'e', 'd')), ('log', ('a', 'b'))]:
    try:
        getattr(m, f)(*a)
        raise AssertionError(f)
    except TypeError:
        pass
)"));
}

// The narrow setters, up to setValueUInt, swallow the engine's failure and answer None, while
// setValueLong and the wider ones raise. A script therefore cannot tell from setValueInt's result
// whether the value was stored.
TEST_F(ModuleTest, AnEngineThatRefusesGivesNoneOnlyForTheNarrowIntegerSetters) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  BindFake();
  fake.refuse = true;
  EXPECT_EQ(CYM_OK, Main(R"(
check([
 ('setValueUChar','x',1,'none'), ('setValueShort','x',1,'none'), ('setValueUShort','x',1,'none'),
 ('setValueInt','x',1,'none'), ('setValueUInt','x',1,'none'), ('setValueLong','x',1,'error'),
 ('setValueULong','x',1,'error'), ('setValueLongLong','x',1,'error'), ('setValueULongLong','x',1,'error'),
 ('setValueFloat','x',1.5,'error'), ('setValueDouble','x',1.5,'error'), ('setValueBool','x',True,'error'),
 ('setValueString','x','v','error'), ('setValueBytes','x',b'ab','error'),
 ('setValueMessageBlock','x',b'ab','error'), ('setValuePython','x',[1],'error'),
] + [(g, 'x', 'error') for g in [
 'getValueUChar', 'getValueShort', 'getValueUShort', 'getValueInt', 'getValueUInt', 'getValueLong',
 'getValueULong', 'getValueLongLong', 'getValueULongLong', 'getValueFloat', 'getValueDouble', 'getValueBool',
 'getValueString', 'getValueStringFromBytes', 'getValueBytesFromString', 'getValueBytes',
 'getValueBytesFromMessageBlock', 'getValueChar', 'getValueOneStr', 'getValuePython']] + [
 ('log', 1, 't', 'error'),
])
)"));
}

TEST_F(ModuleTest, ValuesCrossInBothDirections) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  BindFake();
  // The backslashes stay untouched in the raw string, so Python itself decodes b'a\x00b'; a real
  // zero byte would end the code early, since it is passed on by c_str(). The empty list checks
  // that setValueBool goes by truth value, and the bytearray that a block can be set from more
  // than bytes.
  EXPECT_EQ(CYM_OK, Main(R"(
held = ['held']
for f, v in [('setValueUChar', 255), ('setValueShort', -2), ('setValueUShort', 65535), ('setValueInt', -3),
             ('setValueUInt', 4294967295), ('setValueLong', -4), ('setValueULong', 5), ('setValueLongLong', -6),
             ('setValueULongLong', 2**64 - 1), ('setValueFloat', 1.5), ('setValueDouble', 2.5),
             ('setValueBool', []), ('setValueString', 'v'), ('setValueBytes', b'a\x00b'),
             ('setValueMessageBlock', bytearray(b'xyz')), ('setValuePython', held)]:
    assert getattr(m, f)('n', v) is None, f
assert m.getValuePython('n') is held
assert m.getValueLong('n') == -1
assert m.getValueInt('n') == -1
assert m.getValueUInt('n') == 4294967295
assert m.getValueUShort('n') == 65535
assert m.getValueUChar('n') == 255
assert m.getValueULongLong('n') == 2**64 - 1
assert m.getValueChar('n') == -1
assert m.getValueFloat('n') == 1.5 and m.getValueDouble('n') == 2.25
assert m.getValueBool('n') is True
assert m.getValueString('n') == 'text' and m.getValueBytesFromString('n') == b'text'
assert m.getValueBytes('n') == b'a\x00b' and m.getValueStringFromBytes('n') == 'a\x00b'
assert m.getValueOneStr('n') == 'A'
assert m.getValueBytesFromMessageBlock('n') == b'abc'
# The read consumed the block: a second read finds nothing.
assert outcome('getValueBytesFromMessageBlock', 'n') == 'error'
assert m.log(4, 'a line') is None
)"));
  // Only setters and Log are recorded, so the getters called in between leave no trace and the
  // entries stand in call order. The Bytes entry needs its length of 11, eight characters for
  // "Bytes n " and three for the data, because of the zero byte.
  EXPECT_EQ((std::vector<std::string>{"UChar n 255", "Short n -2", "UShort n 65535", "Int n -3",
                                      "UInt n 4294967295", "Long n -4", "ULong n 5", "LongLong n -6",
                                      "ULongLong n 18446744073709551615", "Float n 1.500000", "Double n 2.500000",
                                      "Bool n false", "String n v", std::string("Bytes n a\0b", 11),
                                      "MessageBlock n xyz", "Python n object", "Log 4 a line"}),
            fake.calls);
  // A pointer the engine does not give is an error, not an empty result.
  fake.bytes.clear();
  // The fake still answers CYM_OK here, with a null pointer, so the error comes from the module's
  // own check of the pointer.
  EXPECT_EQ(CYM_OK, Main("check([('getValueBytes', 'n', 'error'), ('getValueStringFromBytes', 'n', 'error')])"));
}

// A real engine with no script context behind the run gives the same split as the refusing fake:
// None from setValueInt, an error from setValueLong and the rest.
TEST_F(ModuleTest, AnEngineWithoutARunningContextRefuses) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  // The helpers are added by hand because the code runs in the engine's sub-interpreter, which
  // does not share the globals that Main fills.
  EXPECT_EQ(CYM_OK, RunOnEngine(engine, std::string(kOutcome) + R"(
check([('setValueInt','x',1,'none'), ('setValueLong','x',1,'error'), ('setValueString','x','v','error'),
       ('getValueInt','x','error'), ('getValueString','x','error'), ('log',1,'t','error')])
)"));
}

// The id 0 stands for the engine the code runs on: the event is found in the log under `vm`, in
// session 0.
TEST_F(ModuleTest, EventsPostedFromPythonReachTheEnginesBundle) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  EXPECT_EQ(CYM_OK, RunOnEngine(engine, R"(
import pymarkvm
assert pymarkvm.postEventWithBytes(0, 'from.python', 'some text', b'\x01\x02') is None
# An engine id that no engine has: nothing is posted, no error.
assert pymarkvm.postEvent(987654, 'nowhere', 'd') is None
)"));
  // Posting returns before the event is handled, so the test waits for it. The wait is an ASSERT
  // because the next step takes element 0 of the list, which would be invalid if nothing had
  // arrived.
  ASSERT_TRUE(EventLog().WaitFor(vm, "from.python"));
  CEventRecord r = EventLog().Of(vm, "from.python")[0];
  EXPECT_EQ(0u, r.session);
  EXPECT_EQ("some text", r.params.GetParam("eventdata"));
  EXPECT_EQ(std::string("\x01\x02", 2), r.data);
  EXPECT_TRUE(r.engineThread);
}

TEST_F(ModuleTest, RegisteringAgainAfterTheStartDoesNoHarm) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  // The start has already made the module available, so this is a second registration; it must
  // report success and leave the module importable.
  EXPECT_EQ(0, pyinit_pymarkvm());
  EXPECT_EQ(CYM_OK, Manager()->MainPythonRunSimpleString("import pymarkvm\npymarkvm.postEvent(1, 'e', 'd')"));
}

}  // namespace
}  // namespace python_test
