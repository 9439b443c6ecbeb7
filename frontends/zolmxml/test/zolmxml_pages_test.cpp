// Pages run by the zolmxml program that call the methods of the value
// kinds' JavaScript classes and print what they give; one page per family
// of methods, with the script log lines and trace lines it must leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace {

// A run of the program over one page, its standard output and standard
// error (where the trace goes) in files; it is stopped once the runner has
// started, which it does after the page's main function.
struct PageRun {
  // The whole vector is compared with the expected one, so a missing, extra or swapped line fails
  // the case. This is what gives the "never" log lines their use: a statement after a failing one
  // would add a line that no case expects.
  std::vector<std::string> log;  // script log texts, the time prefix cut off
  // Everything the program wrote to standard output. It serves twice: the start marker is looked
  // for here, not in the trace, and some class element messages are printed here instead of being
  // traced.
  std::string out;
  std::string trace;
  // True only when the marker was printed and the program was not reported as exited. Pages whose
  // main function fails must reach this state too, so a failing page and a program that broke down
  // early can be told apart.
  bool started = false;
};

// Writes the page into a temporary root of its own, runs the program over it and copies the
// outcome into a PageRun. The result holds its own strings, so it stays usable after root goes out
// of scope on return.
PageRun RunPage(const std::string& page) {
  // Must stay in scope until the run is over, because the page file lies under its path and the
  // program is given the same path.
  zolm_test::TempRoot root;
  const std::string file = root.path() + "/page.mlang";
  zolm_test::WriteFile(file, page);
  // Used twice: the helper gets it to decide when the run may be stopped, and the final output is
  // tested with it again below. Keeping one condition for both means the stop and the verdict
  // cannot drift apart.
  auto started = [](const zolmxml_test::PageOutput& out) {
    return out.out.find("CZOLMXml::Init") != std::string::npos;
  };
  const zolmxml_test::PageOutput out = zolmxml_test::RunZolmxmlPage(file, root.path(), started);
  PageRun run;
  // The helper coming back does not by itself prove that the marker was seen, so the final output
  // is asked once more. A program that printed the marker and then ended by itself does not count
  // as started.
  run.started = started(out) && !out.exited;
  run.out = out.out;
  run.trace = out.trace;
  run.log = out.log;
  return run;
}

// Prints a label and the values as their texts (undefined included).
const char kShow[] =
    "<script>function show(label, list) { context.print(label + ' ' + list.map(String).join(' ')); }</script>";

// The table fills these fields by position, so their order matters. The last three have the same
// type: swapping two of them in a case still compiles and only changes what is checked. An empty
// list for trace or notTrace checks nothing, while an empty log demands that the page prints no
// line.
struct PageCase {
  // Becomes the last part of the test's name, so GoogleTest requires it to be unique in its table
  // and made of letters, digits and underscores only.
  const char* name;
  // Placed directly inside the moxlang element. Variables declared here are reached in scripts as
  // context.name, just like those that a body declares for itself, and functions declared here can
  // be called from the body.
  const char* declarations;  // before the main function
  // The text sits inside XML, so a script's less-than sign and ampersand must be written as
  // entities, as in the loops over bytes. A var set in one script element is still there in the
  // next, as with b in the stream to byte page. Names made with let, const or class belong to one
  // run of their script, so running f twice prints 3 both times while the var kept counts 1, then
  // 2.
  const char* body;          // the main function's body, after show
  // Texts as show joins them, with one space between values, so an empty text leaves two spaces in
  // a row, as for getParamName(3) with two entries. Byte counts follow the stream layout: the
  // string abc takes 4 length bytes and 3 characters, 7 in all, which leaves 9 of a 16 byte block.
  // The int32 1 streamed at index 2 fills bytes 2 to 5 with 0 0 0 1, high byte first; at index 5
  // it would need byte 8 of an 8 byte buffer, so that statement fails.
  std::vector<std::string> log;
  // Mostly the reason a statement failed, which the log cannot show. Copying 8 bytes from the 16
  // byte buffer into the 4 byte one stops at the target's end, giving 1 and 4 at its edges. The
  // other way round, the source has only 4 of the 8 bytes, so the element fails and the trace must
  // name both lengths.
  std::vector<std::string> trace;     // fragments the trace must hold
  // Rules out the wrong reason or a needless message. Calling setValue with null must leave a
  // trace line, but with undefined it must not leave the "is void" one. In the routing page the
  // swapped vector and hash map must end the page, yet without the text "not available yet".
  std::vector<std::string> notTrace;  // and must not
};

// The case's name where GoogleTest prints the parameter (else its bytes).
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// Holds no state. Each case is a separate run of the program, so variables, application parameters
// and environment settings of one page do not reach another.
class ValueClassPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(ValueClassPages, PrintWhatTheMethodsGive) {
  const PageCase& c = GetParam();
  // The script defining show comes first in main, so that the body's scripts can call it. The
  // leading std::string is needed because two plain character pointers cannot be added.
  const std::string page = std::string("<moxlang scope=\"application\">") + c.declarations +
                           "<function name=\"main\">" + kShow + c.body + "</function></moxlang>";
  PageRun run = RunPage(page);
  // Stops the case here, since the later comparisons say little about a run that never got going.
  // Both outputs are printed, as either may hold the cause.
  ASSERT_TRUE(run.started) << run.out << run.trace;
  EXPECT_EQ(c.log, run.log) << run.trace;
  // Each fragment may stand anywhere in the trace; neither the order of the fragments nor how
  // often they occur is checked.
  for (const std::string& fragment : c.trace) EXPECT_NE(std::string::npos, run.trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.notTrace) EXPECT_EQ(std::string::npos, run.trace.find(fragment)) << fragment;
}

// The integer page works at the edges of the widths. 4294967298 is 2 to the power 32 plus 2, so Hi
// gives 1 and both Lo and toLong give 2. 300 in a uint8 keeps 300 - 256 = 44. For an int64 of -1,
// Hi is -1 but Lo and toLong give 4294967295, while a long of -1 stays -1. In the params pages,
// setParam stores a copy, so 'text' survives the change of s; an entry set by reference follows
// its variable, and setting the same name again replaces the entry without adding one.
const PageCase kPages[] = {
    {"IntegerKinds",
     "<int64 name=\"i64\" value=\"-1\"/><long name=\"lg\" value=\"-1\"/><uint64 name=\"u64\"/>"
     "<uint8 name=\"u8\"/><int32 name=\"i32\" value=\"7\"/>",
     "<script>context.u64.fromString('4294967298'); context.u8.fromString('300');"
     "show('halves', [context.i64.Hi(), context.i64.Lo(), context.i64.toLong(), context.lg.toLong(),"
     " context.u64.Hi(), context.u64.Lo(), context.u64.toLong()]);"
     "show('u8', [context.u8.toString(), context.u8.equal(44), context.i32.equal(7), context.i32.equal()]);"
     "show('null', [context.i32.setValue(null), context.i32.toString(), context.i32.fromString(null)]);"
     "context.i32.setValue(context.u8); show('from u8', [context.i32.toLong()]);"
     "var p = context.i32.getPointer(); p.getValue().setValue(9);"
     "show('pointer', [context.i32.toString(), p.ptr.toLong()]);</script>",
     {"halves -1 4294967295 4294967295 -1 1 2 2", "u8 44 true true undefined", "null undefined 7 undefined",
      "from u8 44", "pointer 9 9"},
     {"JSVariable::setValue is null"},
     {}},
    {"StringDoubleBoolean",
     "<string name=\"s\" value=\"' 42abc'\"/><double name=\"d\" value=\"2.5\"/><boolean name=\"b\"/>",
     "<script>show('string', [context.s.toLong(), context.s.size(), context.s.equal(' 42abc'), context.s.equal('x'),"
     " context.s.toMessageBlock().getChainedLength(), context.s.getPointer().ptr.toString()]);"
     "show('double', [context.d.equal(2.5), context.d.equal(), context.d.setValue(undefined), context.d.toDouble(),"
     " context.d.getPointer().getValue().toDouble()]);"
     "show('boolean', [context.b.setValue(true), context.b.toBoolean(), context.b.equal(true),"
     " context.b.setValue(false, 1), context.b.toString()]);</script>",
     {"string 42 6 true false 6  42abc", "double true undefined undefined 2.5 2.5",
      "boolean undefined true true undefined true"},
     {},
     {"JSVariable::setValue is void"}},
    {"ObjectAndPointer", "<string name=\"s\" value=\"'target'\"/><object name=\"o\"/><pointer name=\"p\"/>",
     "<script>show('holder', [context.o.getValue(), context.o.ptr, context.o.equal(context.o),"
     " context.o.setValue(context.s)]);"
     "show('empty pointer', [context.p.ptr, context.p.getValue(), context.p.equal(context.p)]);"
     "context.p.setValue(context.s.getPointer());"
     "show('pointer', [context.p.ptr.toString(), context.p.getValue().size(), context.p.equal(context.s.getPointer()),"
     " context.p.equal(context.s), /^0x[0-9a-f]+$/.test(context.p.toString())]);</script>",
     {"holder undefined undefined false undefined", "empty pointer undefined undefined true",
      "pointer target 6 true false true"},
     {},
     {}},
    {"Params", "<string name=\"s\" value=\"'text'\"/><params name=\"pa\"/>",
     "<script>var pa = context.pa; pa.setParam('a', 1); pa.setParam('b', 'two'); pa.setParam('c', context.s);"
     "pa.setParam('a', 3); context.s.setValue('changed');"
     "show('entries', [pa.getParamCount(), pa.getParam('a').toLong(), pa.getParam('b').toString(),"
     " pa.getParam('c').toString(), pa.hasParam('b'), pa.hasParam('x'), pa.hasParam(null), pa.setParam('k')]);"
     "show('json', [JSON.parse(pa.toJson()).a, JSON.parse(pa.toJson()).c]);"
     "pa.deleteParam('b'); pa.deleteParam('absent'); pa.deleteParam(null);"
     "show('deleted', [pa.getParamCount(), pa.hasParam('b')]);"
     "pa.resetParam(); show('reset', [pa.getParamCount()]);</script>",
     {"entries 3 3 two text true false undefined undefined", "json 3 text", "deleted 2 false", "reset 0"},
     {"CDataTypeParams::hasParam is null", "CDataTypeParams::deleteParam is null"},
     {}},
    // Routing over the entry names: the found entry's value itself, its
    // wildcard segments appended to the vector, its query pairs put in the
    // hash map; no match leaves both untouched; wrong kinds fail the call.
    {"ParamsRouting",
     "<params name=\"routes\"/><vector name=\"segs\" valuetype=\"string\"/>"
     "<hashmap name=\"q\" keytype=\"string\" valuetype=\"string\"/>",
     "<script>var r = context.routes; r.setParam('/node/{id}/{part}', 'by id'); r.setParam('/node/list', 'list');"
     "var hit = r.matchFind('/node/7/name?a=1&amp;b=2', context.segs, context.q);"
     "hit.setValue('changed');"
     "show('hit', [hit.toString(), r.getParam('/node/{id}/{part}').toString(), context.segs.size(),"
     " context.segs.front().toString(), context.segs.back().toString(),"
     " context.q.size(), context.q.getValue('a').toString(), context.q.getValue('b').toString()]);"
     "show('literal', [r.matchFind('/node/list/', context.segs, context.q).toString(), context.segs.size()]);"
     "show('miss', [r.matchFind('/other', context.segs, context.q), context.segs.size(), context.q.size()]);"
     "</script><script>context.routes.matchFind('/node/list', context.q, context.segs)</script><log>never</log>",
     {"hit changed changed 2 7 name 2 1 2", "literal list 2", "miss undefined 2 2"},
     {},
     {"not available yet"}},
    // A params entry set by reference is the value itself, changed through
    // either name; removing one holder (the entry, or the local context of
    // the function that stored its own variable) leaves the other valid.
    {"ParamsEntryByReference",
     "<params name=\"pa\"/><string name=\"g\" value=\"'global'\"/>"
     "<function name=\"keep\"><string name=\"loc\" value=\"'local'\"/>"
     "<set name=\"pa\" paramname=\"l\" value=\"loc\" reference=\"true\"/></function>",
     "<set name=\"pa\" paramname=\"k\" value=\"g\" reference=\"true\"/>"
     "<set name=\"pa\" paramname=\"k\" value=\"g\" reference=\"true\"/><function name=\"keep\"/>"
     "<script>context.g.setValue('through g'); var e = context.pa.getParam('k'); show('shared', [e.toString()]);"
     "e.setValue('through entry'); show('back', [context.g.toString(), context.pa.getParam('l').toString()]);"
     "context.pa.deleteParam('k'); show('deleted', [context.g.toString(), context.pa.getParamCount()]);</script>"
     "<set name=\"pa\" paramname=\"m\" value=\"g\" reference=\"true\" reset=\"true\"/>"
     "<script>context.pa.getParam('m').setValue('again');"
     "show('reset', [context.pa.getParamCount(), context.g.toString()]);</script>",
     {"shared through g", "back through entry local", "deleted through entry 1", "reset 1 again"},
     {},
     {}},
    {"Variable", "<variable name=\"v\"/>",
     "<script>var v = context.v; show('void', [v.isVoid(), v.getValue(), v.getParamCount()]);"
     "v.setValue(5); show('long', [v.isLong(), v.toLong(), v.toString(), v.toDouble(), v.getValue()]);"
     "v.setValue(2.5); show('double', [v.isDouble(), v.toString(), v.toLong()]);"
     "v.setValue('True'); show('string', [v.isString(), v.toBoolean(), v.getValue()]);"
     "v.setParam('first', 1); v.setParam('second', 'two'); v.setParam('first', 4);"
     "show('params', [v.getParamCount(), typeof v.getParamCount(), v.getParamName(1), v.getParamName(3),"
     " v.getParam('first').toLong(), v.getParam('second').toString(), v.hasParam('second'), v.hasParam('none')]);"
     "v.deleteParam('first'); show('deleted', [v.getParamCount(), v.getParamName(1)]);</script>",
     {"void true undefined 0", "long true 5 5 5 5", "double true 2.500000 2", "string true true True",
      "params 2 string first  4 two true false", "deleted 1 second"},
     {},
     {}},
    {"PythonValue",
     "",
     "<pyvariable name=\"p\" value=\"4294967297\"/><pyvariable name=\"q\" value=\"-1\"/>"
     "<pyvariable name=\"f\" value=\"2.5\"/><pyvariable name=\"t\"/>"
     "<script>show('read', [context.p.toInt(), context.q.toUInt(), context.p.toDouble(), context.p.toString(),"
     " context.f.toString()]);</script>"
     "<set name=\"q\" value=\"-7\"/><set name=\"f\" value=\"'text'\"/><set name=\"t\" value=\"true\"/>"
     "<set name=\"p\" value=\"0.5\"/>"
     "<python>import pymarkvm\n"
     "v = [pymarkvm.getValuePython(n) for n in ('q', 'f', 't', 'p')]\n"
     "pymarkvm.log(0, 'set %r %r %r %r' % tuple(v))\n</python>",
     {"read 1 4294967295 4294967297 4294967297 2.5", "set -7 'text' True 0.5"},
     {},
     {}},
    {"EnvironmentAndFiles", "",
     "<script>show('env', [context.setEnv('ZOLM_PAGE_TEST_NAME', 'set here'), context.getEnv('ZOLM_PAGE_TEST_NAME'),"
     " context.getEnv('ZOLM_PAGE_TEST_UNSET'), context.getEnv(), context.isFile('/bin/sh'),"
     " context.isFile('/nonexistent/page'), context.isDir('/'), context.isFile('/')]);</script>",
     {"env true set here  undefined true false true false"},
     {},
     {}},
    {"ApplicationParameters", "<string name=\"s\" value=\"'kept'\"/>",
     "<script>application.setParam('a', 'first'); application.setParam('a', 'second');"
     " application.setParam('v', context.s); context.s.setValue('changed'); application.sleep();"
     "show('app', [application.getParam('a').toString(), application.getParam('v').toString()]);</script>"
     "<script>application.setParam('n', 5)</script><log>never</log>",
     {"app second kept"},
     {},
     {}},
    {"LexicalDeclarationsBelongToTheirRun",
     "<function name=\"f\"><script>let n = 1; const k = 2; class C {} var kept = (kept || 0) + 1;"
     " context.print('run ' + (n + k) + ' ' + kept);</script></function>",
     "<function name=\"f\"/><function name=\"f\"/>",
     {"run 3 1", "run 3 2"},
     {},
     {"redeclaration"}},
    {"EndlessRecursionStopsAtTheCallDepth",
     "<function name=\"down\"><function name=\"down\"/></function>",
     "<log>before</log><function name=\"down\"/><log>never</log>",
     {"before"},
     {"the call of the function down nests deeper than 10000 calls, the virtual machine ends"},
     {}},
    {"RefusedAssignmentSaysWhy", "", "<script>context.x = 5</script><log>never</log>",
     {},
     {"CXmlContext::Evaluate script failed. JSError:Error: Context.x cannot be assigned"},
     {}},
    // Message blocks and bytes: each failing statement ends its page, so a
    // page holds at most one, at its end.
    {"MessageBlockStreamsAValueInAndOut", "",
     "<messageblock name=\"mb\" size=\"16\"/><string name=\"s\" value=\"'abc'\"/>"
     "<string name=\"back\" value=\"''\"/><int32 name=\"n\"/><uint8 name=\"cap\"/>"
     "<streamto to=\"mb\" name=\"s\"/><getchainedlength name=\"mb\" to=\"n\"/>"
     "<getchainedcapacity name=\"mb\" to=\"cap\"/>"
     "<script>show('to', [context.n.toString(), context.cap.toString(), context.mb.getChainedSpace()])</script>"
     "<streamfrom from=\"mb\" name=\"back\"/><getchainedlength name=\"mb\" to=\"n\"/>"
     "<script>show('from', [context.back.toString(), context.n.toString()])</script>"
     "<messageblock name=\"empty\"/><getchainedlength name=\"empty\" to=\"n\"/>"
     "<streamto to=\"empty\" name=\"s\"/><log>never</log>",
     {"to 7 16 9", "from abc 0"},
     {"streamto element exec error"},
     {}},
    {"ChainsCopySplitAndFlatten", "",
     "<messageblock name=\"mb\" size=\"8\"/><messageblock name=\"cp\"/><messageblock name=\"tail\"/>"
     "<bytes name=\"raw\" size=\"4\"/><int64 name=\"n\"/><int16 name=\"moved\"/><string name=\"t\"/>"
     "<script>var r = context.raw; r.setIndexOf(0, 0x61); r.setIndexOf(1, 0x62); r.setIndexOf(3, 0x63);</script>"
     "<bytewrite bytes=\"raw\" msgblk=\"mb\" size=\"4\"/><getchainedlength name=\"mb\" to=\"n\"/>"
     "<script>show('written', [context.n.toString()])</script>"
     "<advancewriteptr name=\"mb\" size=\"4\" result=\"moved\"/><messageblock2string name=\"mb\" to=\"t\"/>"
     "<script>show('flat', [context.moved.toString(), context.t.toString(), context.t.size(),"
     " context.mb.getChainedLength()])</script>"
     "<duplicatechained name=\"mb\" to=\"cp\"/><advancereadptr name=\"mb\" size=\"3\" result=\"moved\"/>"
     "<script>show('copy', [context.cp.getChainedLength(), context.mb.getChainedLength(), context.moved.toString(),"
     " context.cp.equal(context.cp), context.cp.duplicateChained().getChainedLength()])</script>"
     "<disjoint name=\"cp\" s=\"1\" t=\"tail\"/>"
     "<script>show('split', [context.cp.getChainedLength(), context.tail.getChainedLength()])</script>"
     "<string2messageblock name=\"'hello'\" to=\"cp\"/><write name=\"cp\" to=\"mb\"/>"
     "<script>show('moved', [context.cp.toString(), context.mb.getChainedLength(),"
     " context.mb.getChainedSpace()])</script>"
     "<destroychained name=\"cp\"/><getchainedlength name=\"cp\" to=\"n\"/>"
     "<script>show('destroyed', [context.cp.getChainedCapacity(), context.n.toString()])</script>"
     "<disjoint name=\"mb\" size=\"1\" to=\"t\"/><log>never</log>",
     {"written 0", "flat 4 ab 2 4", "copy 4 1 3 false 4", "split 1 3", "moved hello 5 0", "destroyed 0 0"},
     {"only messageblock can write", "disjoint element exec error"},
     {}},
    {"BytesCopyAndClear", "",
     "<bytes name=\"big\" size=\"16\"/><bytes name=\"small\" size=\"4\"/>"
     "<script>for (var i = 0; i &lt; 16; ++i) context.big.setIndexOf(i, i + 1);</script>"
     "<bytecpy dst=\"small\" src=\"big\" size=\"8\"/>"
     "<script>var s = context.small; show('copied', [s.getIndexOf(0), s.getIndexOf(3), s.size()])</script>"
     "<bytecpy dst=\"small\" src=\"big\" size=\"0\"/><bytezero name=\"small\"/>"
     "<script>show('zero', [context.small.getIndexOf(0), context.small.getIndexOf(3)])</script>"
     "<bytecpy dst=\"big\" src=\"small\" size=\"8\"/><log>never</log>",
     {"copied 1 4 4", "zero 0 0"},
     {"length error, cpy length=8,but src buffer size is=4", "bytecpy element exec error"},
     {}},
    {"StreamToByteWritesAtTheIndex", "",
     "<bytes name=\"b\" size=\"8\"/><int32 name=\"one\" value=\"1\"/><int32 name=\"back\"/>"
     "<string name=\"s\" value=\"'abc'\"/><string name=\"sback\"/>"
     "<streamtobyte var=\"one\" bytes=\"b\" index=\"2\"/><streamfrombyte var=\"back\" bytes=\"b\" index=\"2\"/>"
     "<script>var b = context.b, all = []; for (var i = 0; i &lt; 8; ++i) all.push(b.getIndexOf(i));"
     " show('int', all.concat([context.back.toString()]));</script>"
     "<script>b.setIndexOf(7, 9)</script><streamtobyte var=\"s\" bytes=\"b\" index=\"0\"/>"
     "<streamfrombyte var=\"sback\" bytes=\"b\" index=\"0\"/>"
     "<script>var b = context.b, all = []; for (var i = 0; i &lt; 8; ++i) all.push(b.getIndexOf(i));"
     " show('string', all.concat([context.sback.toString()]));</script>"
     "<streamtobyte var=\"one\" bytes=\"b\" index=\"5\"/><log>never</log>",
     {"int 0 0 0 0 0 1 0 0 1", "string 0 0 0 3 97 98 99 9 abc"},
     {"streamtobyte element exec error"},
     {}},
    {"ByteReadLeavesTheChainUntilItAdvances", "",
     "<messageblock name=\"mb\"/><bytes name=\"b\" size=\"2\"/><int32 name=\"moved\"/>"
     "<string2messageblock name=\"'wxyz'\" to=\"mb\"/>"
     "<byteread bytes=\"b\" msgblk=\"mb\" size=\"2\"/>"
     "<script>show('first', [context.b.getIndexOf(0), context.b.getIndexOf(1), context.mb.getChainedLength()])"
     "</script><advancereadptr name=\"mb\" size=\"2\" result=\"moved\"/>"
     "<byteread bytes=\"b\" msgblk=\"mb\" size=\"2\"/>"
     "<script>show('next', [context.b.getIndexOf(0), context.b.getIndexOf(1)])</script>"
     "<byteread bytes=\"b\" msgblk=\"mb\" size=\"8\"/><log>never</log>",
     {"first 119 120 4", "next 121 122"},
     {"not enough space, length=8,buffersize = 2", "byteread element exec error"},
     {}},
};

// A new row in the table is enough to add a test. The page on chains is the hardest to change:
// bytewrite leaves the length at 0 until the write pointer moves by 4. The text then ends at the
// zero byte, giving size 2 for length 4. Reading 3 leaves 1 in mb but 4 in the duplicate, which
// disjoint at 1 splits into 1 and 3. Writing hello into mb then fills its 4 free bytes, so the
// length is 1 + 4 = 5 and the space 0.
INSTANTIATE_TEST_SUITE_P(Families, ValueClassPages, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// Pages of the class elements: new, delete and set with a class, the
// failing ones ending the VM before their "never" line.
struct ClassPageCase {
  const char* name;
  // Most cases share kClassAB, which also declares the object variable b and the int32 i that
  // their bodies use. Changing its members or start values changes what the bodies print.
  const char* declarations;
  const char* body;
  // In the page that sets members through b, pub goes from 1 to 5 and own from 3 to 6 while priv
  // keeps 2, hence "members 5 2 6". The method show belongs to A but reads own, which only B
  // declares, so the page calls it on an instance of B.
  std::vector<std::string> log;
  // For the unknown base, the fragment holds the name Missing and not C, so it proves that the
  // lookup of the base failed and not that of the class being made.
  std::vector<std::string> trace;     // fragments the trace must hold
  // For the new into an int32 these fragments show that the failure is silent: class A is found,
  // and neither lookup message may appear. The missing "never" line is then the only sign that the
  // page ended.
  std::vector<std::string> notTrace;  // and must not
  // For messages that go to standard output and so would not be found in the trace. The fragment
  // for the unknown class variable ends in a line break, so the name nothing must close its line.
  std::vector<std::string> out;       // fragments standard output must hold
};

// Has to stay in the same namespace as ClassPageCase, because GoogleTest finds it through the
// argument's type. Without it the printed bytes would include pointer values, which can differ
// from run to run.
void PrintTo(const ClassPageCase& c, std::ostream* os) { *os << c.name; }

// A fixture of its own is needed because TestWithParam is tied to one parameter type, and these
// cases carry the extra list for standard output.
class ClassElementPages : public ::testing::TestWithParam<ClassPageCase> {};

TEST_P(ClassElementPages, RunAsTheElementsSay) {
  const ClassPageCase& c = GetParam();
  // Unlike the value pages, no show script is put in front: these pages print through log elements
  // or through class A's own method named show.
  const std::string page = std::string("<moxlang scope=\"application\">") + c.declarations +
                           "<function name=\"main\">" + c.body + "</function></moxlang>";
  PageRun run = RunPage(page);
  // Holds for the failing cases as well: a main function that ends at a bad new, delete or set
  // must still let the runner start.
  ASSERT_TRUE(run.started) << run.out << run.trace;
  EXPECT_EQ(c.log, run.log) << run.trace;
  for (const std::string& fragment : c.trace) EXPECT_NE(std::string::npos, run.trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.notTrace) EXPECT_EQ(std::string::npos, run.trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.out) EXPECT_NE(std::string::npos, run.out.find(fragment)) << fragment;
}

// A: a public and a private member and a method printing what it sees of
// the instance; B extends A with a public member of its own.
const char kClassAB[] =
    "<class name=\"A\"><public><int32 name=\"pub\" value=\"1\"/>"
    "<function name=\"show\"><script>context.print('members ' + thisclass.pub.toString() + ' ' +"
    " thisclass.priv.toString() + ' ' + thisclass.own.toString())</script></function></public>"
    "<private><int32 name=\"priv\" value=\"2\"/></private></class>"
    "<class name=\"B\" extend=\"A\"><public><int32 name=\"own\" value=\"3\"/></public></class>"
    "<object name=\"b\"/><int32 name=\"i\"/>";

// Except for the first, each case puts its failing statement before a single "never" line at the
// end, as nothing after it runs. The first logs "made" in between, which proves that new works for
// an object variable before it is tried on the int32.
const ClassPageCase kClassPages[] = {
    {"NewIntoAnInt32FailsWithoutAMessage", kClassAB,
     "<new name=\"b\" class=\"B\"/><log>made</log><new name=\"i\" class=\"A\"/><log>never</log>",
     {"made"},
     {},
     {"can not find the class", "new execute can not get root"},
     {}},
    {"ExtendOfAnUnknownNameFails", "<class name=\"C\" extend=\"Missing\"/><object name=\"o\"/>",
     "<new name=\"o\" class=\"C\"/><log>never</log>",
     {},
     {"can not find the extend class ,name=Missing"},
     {},
     {}},
    {"DeleteOfANonObjectFails", kClassAB, "<delete name=\"i\"/><log>never</log>",
     {},
     {},
     {},
     {"not class type, can not delete"}},
    // Public members are reached through the object variable, also those of
    // the base and with a prefix; a private base member is not.
    {"SetWithAClassReachesPublicMembersOnly", kClassAB,
     "<new name=\"b\" class=\"B\"/><set name=\"pub\" class=\"b\" value=\"5\"/>"
     "<set name=\"thisclass.own\" class=\"b\" value=\"6\"/><function name=\"show\" class=\"b\"/>"
     "<set name=\"priv\" class=\"b\" value=\"9\"/><log>never</log>",
     {"members 5 2 6"},
     {},
     {},
     {}},
    {"SetWithAnUnknownClassVariableFails", kClassAB, "<set name=\"pub\" class=\"nothing\" value=\"5\"/><log>never</log>",
     {},
     {},
     {},
     {"Set class not defined with name:nothing\n"}},
};

// The last part of each test name comes from the case, as in
// Elements/ClassElementPages.RunAsTheElementsSay/DeleteOfANonObjectFails, so one page can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Elements, ClassElementPages, ::testing::ValuesIn(kClassPages),
                         [](const ::testing::TestParamInfo<ClassPageCase>& info) {
                           return std::string(info.param.name);
                         });

// The cases' parameters print as their names, so that test listings and
// failure reports stay the same from build to build.
TEST(PageCaseNames, ParametersPrintAsTheirNames) {
  // PrintToString returns a std::string, so the comparison with the name is by content and not by
  // address. Both tables are walked because each case type has its own PrintTo, and losing one
  // would not break the build.
  for (const PageCase& c : kPages) EXPECT_EQ(c.name, ::testing::PrintToString(c));
  for (const ClassPageCase& c : kClassPages) EXPECT_EQ(c.name, ::testing::PrintToString(c));
}

}  // namespace
