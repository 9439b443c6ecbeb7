// Pages run by the zolmxml program that use the event, bundle, timer, file,
// body, log and Python elements. A page runs until it writes the log line
// "done" (or the program ends); the case then compares the log lines it
// wrote and looks for trace fragments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace {

using zolmxml_test::ReplaceAll;

// Page texts write an inline script form as "{{" script "}}" (escaped for
// XML when the page is written).
std::string PageText(const std::string& text, const std::string& root) {
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "@ROOT@", root), "{{", "&lt;%="), "}}", "%&gt;");
}

struct ScriptPage {
  const char* name;
  // Other files below the root ("name=text" pairs; "/" in a name makes
  // folders) and the main page; "@ROOT@" stands for the root's path.
  std::vector<std::string> files;
  const char* page;
  std::vector<std::string> log;
  std::vector<std::string> trace;     // fragments the trace must hold
  std::vector<std::string> notTrace;  // and must not
  std::vector<std::string> out;       // fragments standard output must hold
};

using PageResult = zolmxml_test::PageOutput;

PageResult RunScriptPage(const ScriptPage& c) {
  zolm_test::TempRoot root;
  for (const std::string& file : c.files) {
    const size_t eq = file.find('=');
    const std::string name = file.substr(0, eq);
    if (name.back() == '/') {
      mkdir((root.path() + "/" + name).c_str(), 0755);
      continue;
    }
    zolm_test::WriteFile(root.path() + "/" + name, PageText(file.substr(eq + 1), root.path()));
  }
  const std::string page = root.path() + "/page.mlang";
  zolm_test::WriteFile(page, PageText(c.page, root.path()));
  return zolmxml_test::RunZolmxmlPage(page, root.path(), zolmxml_test::PageEndsAt());
}

// The case's name where GoogleTest prints the parameter (else its bytes).
void PrintTo(const ScriptPage& c, std::ostream* os) { *os << c.name; }

class ScriptPages : public ::testing::TestWithParam<ScriptPage> {};

TEST_P(ScriptPages, RunAsTheElementsSay) {
  const ScriptPage& c = GetParam();
  PageResult run = RunScriptPage(c);
  EXPECT_TRUE(run.done) << run.out << run.trace;
  EXPECT_EQ(c.log, run.log) << run.trace;
  for (const std::string& fragment : c.trace) EXPECT_NE(std::string::npos, run.trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.notTrace) EXPECT_EQ(std::string::npos, run.trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.out) EXPECT_NE(std::string::npos, run.out.find(fragment)) << fragment;
}

// A page of the application scope with a main function and handlers.
#define PAGE(declarations, main, handlers)                                                              \
  "<moxlang scope=\"application\">" declarations "<function name=\"main\">" main "</function><events>" \
      handlers "</events></moxlang>"

const char kChildPage[] =
    "child.mlang=<moxlang scope=\"application\"><function name=\"main\"><log>child main</log></function>"
    "<events><onevent event=\"bundleapp.startup\"><log>child startup</log></onevent>"
    "<onevent event=\"~bundleapp.shutdown\"><log>child shutdown</log></onevent>"
    "<onevent event=\"relay\"><log>child relay from {{event.getParam('sourcebundle')}}</log>"
    "<raise event=\"back\" bundleid=\"0\"/></onevent></events></moxlang>";

const ScriptPage kPages[] = {
    // The handler of a raised event runs once the raising step loop has
    // returned; a reserved name and a bundle that does not exist fail the
    // raise.
    {"RaiseRunsAfterTheRaisingSteps",
     {},
     PAGE("", "<raise event=\"ping\"/><log>after raise</log>",
          "<onevent event=\"ping\"><log>ping handled</log><raise event=\"pong\"/>"
          "<raise event=\"bundleapp.startup\"/><log>never</log></onevent>"
          "<onevent event=\"pong\"><log>pong handled</log><raise event=\"last\"/>"
          "<raise event=\"x\" bundleid=\"77\"/><log>never</log></onevent>"
          "<onevent event=\"last\"><log>done</log></onevent>"),
     {"after raise", "ping handled", "pong handled", "done"},
     {"CXmlRaise::Execute no bundle of id 77", "xml element exec error"},
     {},
     {}},
    // A wait on two names: an event of the second name with transport id 5
    // does not wake it (it times out at its label); one of the first name
    // does, and its children see that event. A wait on xid -1 is woken by an
    // event carrying "-1".
    {"WaitOnTwoNamesAndOnASignedId",
     {},
     PAGE("<params name=\"t5\"/><params name=\"neg\"/>",
          "<script>context.t5.setParam('transportid', '5'); context.neg.setParam('xid', '-1');</script>"
          "<raise event=\"b\" params=\"t5\"/>"
          "<wait event=\"a,b\" timeout=\"300\" timeoutgoto=\"late\"><log>never woken</log></wait>"
          "<log>never after</log><label name=\"late\"/><log>not woken by transport 5</log>"
          "<raise event=\"a\"/><wait event=\"a,b\" timeout=\"60000\"><log>woken by {{event.getName()}}</log></wait>"
          "<log>after the wait</log><raise event=\"c\" params=\"neg\"/>"
          "<wait event=\"c\" xid=\"-1\" timeout=\"60000\"><log>woken on -1</log></wait><log>done</log>",
          ""),
     {"not woken by transport 5", "woken by a", "after the wait", "woken on -1", "done"},
     {},
     {},
     {}},
    // A time-out without a label goes on after the wait, its children
    // skipped; a wait without event text is a pause.
    {"WaitTimeOutGoesOnAfterTheWait",
     {},
     PAGE("", "<wait event=\"never\" timeout=\"50\"><log>child never</log></wait><log>after time-out</log>"
              "<wait timeout=\"20\"/><log>done</log>", ""),
     {"after time-out", "done"},
     {},
     {},
     {}},
    // createbundle starts the child (its main, then its start-up handler)
    // within its step; forward hands the handled event on with the source
    // bundle; destroybundle runs the shutdown handler and frees the id; a
    // bundle cannot destroy itself from its own step; a second bundle of an
    // id in use fails.
    {"BundlesStartForwardAndEnd",
     {kChildPage},
     PAGE("",
          "<createbundle bundleid=\"100\" src=\"'@ROOT@/child.mlang'\"/><log>after create</log>"
          "<raise event=\"relay\"/>",
          "<onevent event=\"relay\"><forward bundleid=\"100\"/><log>forwarded</log></onevent>"
          "<onevent event=\"back\"><destroybundle bundleid=\"100\"/><log>after destroy</log><raise event=\"again\"/>"
          "<destroybundle bundleid=\"0\"/><log>never</log></onevent>"
          "<onevent event=\"again\"><createbundle bundleid=\"100\" src=\"'@ROOT@/child.mlang'\"/>"
          "<log>created again</log><raise event=\"end\"/>"
          "<createbundle bundleid=\"100\" src=\"'@ROOT@/child.mlang'\"/><log>never</log></onevent>"
          "<onevent event=\"end\"><log>done</log></onevent>"),
     {"child main", "child startup", "after create", "forwarded", "child relay from 0", "child shutdown",
      "after destroy", "child main", "child startup", "created again", "done"},
     {"the bundle 0 is running a step", "delete session element exec error", "new session element exec error"},
     {},
     {}},
    // A timer ticks with count 0, 1, 2; stopped at 2, it ticks no more
    // during the pause that follows.
    {"TimerTicksUntilStopped",
     {},
     PAGE("<object name=\"t\"/>",
          "<timer name=\"t\" method=\"StartTimer\" timeout=\"20\" event=\"'tick'\"/><log>started</log>",
          "<onevent event=\"tick\"><log>tick {{event.getParam('count')}}</log>"
          "<if cond=\"event.getParam('count') == '2'\"><then><timer name=\"t\" method=\"StopTimer\"/>"
          "<log>stopped</log><wait timeout=\"200\"/><log>done</log></then></if></onevent>"),
     {"started", "tick 0", "tick 1", "tick 2", "stopped", "done"},
     {},
     {},
     {}},
    // Two writefiles append in order; a readfile replaces what the variable
    // held; readdir appends the sub-folders only (again on a second run);
    // mkdir of an existing folder and deletefile of a missing path succeed,
    // deletefile of a folder removes it.
    {"FilesAndFolders",
     {"data/=", "data/one/=", "data/two/=", "data/f1=x", "data/f2=y", "data/f3=z"},
     PAGE("<messageblock name=\"m1\"/><messageblock name=\"m2\"/><messageblock name=\"r\"/><string name=\"s\"/>"
          "<list name=\"dirs\" valuetype=\"string\"/><list name=\"left\" valuetype=\"string\"/>"
          "<hashmap name=\"h\" keytype=\"string\" valuetype=\"string\"/>",
          "<string2messageblock name=\"'first,'\" to=\"m1\"/><string2messageblock name=\"'second'\" to=\"m2\"/>"
          "<string2messageblock name=\"'stale'\" to=\"r\"/>"
          "<file method=\"writefile\" name=\"'@ROOT@/out.bin'\" data=\"m1\"/>"
          "<file method=\"writefile\" name=\"'@ROOT@/out.bin'\" data=\"m2\"/>"
          "<file method=\"readfile\" name=\"'@ROOT@/out.bin'\" data=\"r\"/>"
          "<messageblock2string name=\"r\" to=\"s\"/><log>read {{context.s.toString()}}</log>"
          "<readdir dir=\"'@ROOT@/data'\" list=\"dirs\"/>"
          "<log>dirs {{context.dirs.size()}} {{[context.dirs.front().toString(),"
          " context.dirs.back().toString()].sort().join(' ')}}</log>"
          "<readdir dir=\"'@ROOT@/data'\" list=\"dirs\"/><readdir dir=\"'@ROOT@/none'\" list=\"dirs\"/>"
          "<log>again {{context.dirs.size()}}</log>"
          "<file method=\"mkdir\" name=\"'@ROOT@/data/one'\"/><file method=\"deletefile\" name=\"'@ROOT@/none'\"/>"
          "<file method=\"deletefile\" name=\"'@ROOT@/data/two'\"/><readdir dir=\"'@ROOT@/data'\" list=\"left\"/>"
          "<log>left {{context.left.size()}} {{context.left.front().toString()}}</log>"
          "<raise event=\"fin\"/><readdir dir=\"'@ROOT@/data'\" list=\"h\"/><log>never</log>",
          "<onevent event=\"fin\"><raise event=\"end\"/>"
          "<file method=\"ReadFile\" name=\"'@ROOT@/out.bin'\" data=\"r\"/><log>never</log></onevent>"
          "<onevent event=\"end\"><log>done</log></onevent>"),
     {"read first,second", "dirs 2 one two", "again 4", "left 1 one", "done"},
     {"CXmlReadDir::Execute not list", "readdir xml element exec error", "file xml element exec error"},
     {},
     {}},
    // The first of two defines of one name is the one used; evaluatescript
    // stores the expression's text. A jsonbody with an inline sum gives its
    // parent styled JSON holding 2;
    // reference cuts the outer spaces of an xmlbody. Two runs of one body
    // that overlap (each waits inside the reference) each read their own
    // content.
    {"BodiesAndReferences",
     {},
     PAGE("<string name=\"j\"/><string name=\"x\"/><string name=\"e\"/><params name=\"p1\"/><params name=\"p2\"/>"
          "<define name=\"who\" value=\"first\"/><define name=\"who\" value=\"second\"/>",
          "<evaluatescript input=\"2+3\" output=\"e\"/><log>define &lt;$=who$&gt; {{context.e.toString()}}</log>"
          "<reference variable=\"j\"><jsonbody>{\"a\": {{1+1}}}</jsonbody></reference>"
          "<log>json {{JSON.stringify(JSON.parse(context.j.toString()))}} "
          "{{context.j.toString().indexOf('\"a\" : 2') &gt;= 0}}</log>"
          "<reference variable=\"x\"><xmlbody>  &lt;e&gt;t&lt;/e&gt;  </xmlbody></reference>"
          "<log>xml [{{context.x.toString()}}]</log>"
          "<script>context.p1.setParam('v', '1'); context.p2.setParam('v', '2');</script>"
          "<raise event=\"body\" params=\"p1\"/><raise event=\"body\" params=\"p2\"/><raise event=\"go1\"/>",
          "<onevent event=\"body\"><string name=\"out\"/>"
          "<reference variable=\"out\"><jsonbody>{\"v\": \"{{event.getParam('v')}}\"}</jsonbody>"
          "<wait name=\"'go' + event.getParam('v')\" timeout=\"60000\"/></reference>"
          "<log>sees {{JSON.parse(context.out.toString()).v}}</log>"
          "<raise name=\"JSON.parse(context.out.toString()).v == '1' ? 'go2' : 'fin'\"/></onevent>"
          "<onevent event=\"fin\"><log>done</log></onevent>"),
     {"define first 5", "json {\"a\":2} true", "xml [<e>t</e>]", "sees 1", "sees 2", "done"},
     {},
     {},
     {}},
    // After a logconfig of level 3 a level-2 line is not written; switched
    // off, nothing is; a logconfig without attributes brings the defaults
    // back.
    {"LogConfigFiltersAndSwitchesOff",
     {},
     PAGE("", "<logconfig level=\"3\"/><log level=\"2\">hidden</log><log level=\"3\">shown</log>"
              "<logconfig logturnoff=\"TRUE\"/><log level=\"5\">off</log><logconfig/><log>done</log>", ""),
     {"shown", "done"},
     {},
     {},
     {}},
    // Names that Python code defines stay for the next python element;
    // Python code reads and sets script variables (an int16 of -1 read as
    // an unsigned short is 65535); code that raises ends the flow.
    {"PythonKeepsItsNamesAndReachesTheVariables",
     {},
     PAGE("<int16 name=\"n\" value=\"-1\"/><int32 name=\"r\"/><int32 name=\"q\"/>",
          "<python>\nx = 41\n</python><python>\nimport pymarkvm\nx += 1\npymarkvm.setValueInt('r', x)\n"
          "pymarkvm.setValueInt('q', pymarkvm.getValueUShort('n'))\n</python>"
          "<log>r {{context.r.toString()}} q {{context.q.toString()}}</log><raise event=\"fin\"/>"
          "<python>\nraise ValueError('boom')\n</python><log>never</log>",
          "<onevent event=\"fin\"><log>done</log></onevent>"),
     {"r 42 q 65535", "done"},
     {"script python element exec error"},
     {},
     {}},
    // The runner starts Python at its first use, on its own main thread: in
    // an event after the start (that thread in its loop) ...
    {"PythonFirstUsedAfterTheStartRuns",
     {},
     PAGE("<object name=\"t\"/><int32 name=\"r\"/>",
          "<timer name=\"t\" method=\"StartTimer\" timeout=\"20\" event=\"'tick'\"/><log>started</log>",
          "<onevent event=\"tick\"><if cond=\"event.getParam('count') == '0'\"><then>"
          "<timer name=\"t\" method=\"StopTimer\"/>"
          "<python>\nimport pymarkvm\npymarkvm.setValueInt('r', 6 * 7)\n</python>"
          "<log>r {{context.r.toString()}}</log><log>done</log></then></if></onevent>"),
     {"started", "r 42", "done"},
     {},
     {"the deferred start failed"},
     {}},
    // ... and in the start of a second engine, while that thread waits for
    // it; the main engine's own first use comes after.
    {"PythonFirstUsedByAThreadsStartRuns",
     {"worker.mlang=<moxlang scope=\"application\"><int32 name=\"w\"/><function name=\"main\">"
      "<python>\nimport pymarkvm\npymarkvm.setValueInt('w', 5)\n</python>"
      "<log>worker w {{context.w.toString()}}</log></function><events><onevent event=\"thread.active\">"
      "<post-event event=\"worker.done\" session-id=\"0\"/></onevent></events></moxlang>"},
     PAGE("<int32 name=\"r\"/>", "<new-thread theredid=\"5\" src=\"'@ROOT@/worker.mlang'\"/><active-thread theredid=\"5\"/>",
          "<onevent event=\"worker.done\"><python>\nimport pymarkvm\npymarkvm.setValueInt('r', 9)\n</python>"
          "<log>main r {{context.r.toString()}}</log><log>done</log></onevent>"),
     {"worker w 5", "main r 9", "done"},
     {},
     {"the deferred start failed"},
     {}},
    // A bytes or message-block declaration may ask for at most 64 MiB; a
    // larger size, also one past 32 or 64 bits, is refused with a trace line
    // and fails the declaration.
    {"BufferDeclarationsAreBounded",
     {},
     PAGE("", "<raise event=\"big\"/><raise event=\"wide\"/><raise event=\"mb\"/><raise event=\"ok\"/>",
          "<onevent event=\"big\"><bytes name=\"b\" size=\"67108865\"/><log>never big</log></onevent>"
          "<onevent event=\"wide\"><bytes name=\"b\" size=\"4294967297\"/><log>never wide</log></onevent>"
          "<onevent event=\"mb\"><messageblock name=\"m\" size=\"99999999999999999999\"/><log>never mb</log>"
          "</onevent>"
          "<onevent event=\"ok\"><bytes name=\"b\" size=\"16\"/><messageblock name=\"m\" size=\"67108864\"/>"
          "<log>sizes {{context.b.size()}} {{context.m.getChainedCapacity()}}</log><log>done</log></onevent>"),
     {"sizes 16 67108864", "done"},
     {"bytes b refused, size=67108865: the most is 67108864", "bytes b refused, size=4294967297",
      "messageblock m refused, size="},
     {},
     {}},
    // Loops end: a walk over a map whose body updates every entry passes
    // each entry once; a walk from one list's iterator to another list's
    // end is refused; a walk that reaches the end without meeting "to"
    // (which stood before "from") stops there. Each body counts its passes
    // and breaks out after 20.
    {"LoopsOverContainersEnd",
     {},
     PAGE("<hashmap name=\"m\" keytype=\"string\" valuetype=\"int32\"/><int32 name=\"n\" value=\"0\"/>"
          "<pair name=\"p\" keytype=\"string\" valuetype=\"int32\"/>"
          "<list name=\"l1\" valuetype=\"int32\"/><list name=\"l2\" valuetype=\"int32\"/>",
          "<insert name=\"m\" key=\"'a'\" value=\"1\"/><insert name=\"m\" key=\"'b'\" value=\"2\"/>"
          "<insert name=\"m\" key=\"'c'\" value=\"3\"/>"
          "<for var=\"p\" in=\"m\"><script>context.n.setValue(context.n.toLong() + 1)</script>"
          "<update name=\"m\" key=\"context.p.first().toString()\" value=\"context.p.second().toLong() * 10\"/>"
          "<if cond=\"context.n.toLong() &gt; 20\"><then><log>runaway</log><break/></then></if></for>"
          "<log>passes {{context.n.toLong()}} {{[context.m.getValue('a').toLong(), context.m.getValue('b').toLong(),"
          " context.m.getValue('c').toLong()].join(' ')}}</log>"
          "<insert name=\"l1\" value=\"1\"/><insert name=\"l1\" value=\"2\"/><insert name=\"l2\" value=\"3\"/>"
          "<raise event=\"backwards\"/>"
          "<list-iterator name=\"b\" valuetype=\"int32\" value=\"context.l1.begin()\"/>"
          "<list-iterator name=\"e\" valuetype=\"int32\" value=\"context.l2.end()\"/>"
          "<list-iterator name=\"it\" valuetype=\"int32\"/>"
          "<for var=\"it\" from=\"b\" to=\"e\"><log>runaway</log><break/></for><log>never</log>",
          "<onevent event=\"backwards\"><int32 name=\"k\" value=\"0\"/>"
          "<list-iterator name=\"b\" valuetype=\"int32\" value=\"context.l1.begin()\"/>"
          "<list-iterator name=\"s\" valuetype=\"int32\" value=\"context.l1.beginNext()\"/>"
          "<list-iterator name=\"it\" valuetype=\"int32\"/>"
          "<for var=\"it\" from=\"s\" to=\"b\"><script>context.k.setValue(context.k.toLong() + 1)</script>"
          "<if cond=\"context.k.toLong() &gt; 20\"><then><log>runaway</log><break/></then></if></for>"
          "<log>backwards {{context.k.toLong()}}</log><log>done</log></onevent>"),
     {"passes 3 10 20 30", "backwards 1", "done"},
     {"for element: the iterators b and e do not stand in one container",
      "for element: it reached the end without meeting b"},
     {},
     {}},
    // Ids from context.newBundleId() create bundles, each once; a second
    // bundle under an id in use is refused with the reason on the trace.
    {"BundlesFromEngineGivenIds",
     {kChildPage},
     PAGE("<long name=\"id\"/><long name=\"id2\"/>",
          "<script>context.id.setValue(context.newBundleId()); context.id2.setValue(context.newBundleId());</script>"
          "<createbundle bundleid=\"context.id.toLong()\" src=\"'@ROOT@/child.mlang'\"/><log>created first</log>"
          "<createbundle bundleid=\"context.id2.toLong()\" src=\"'@ROOT@/child.mlang'\"/><log>created second</log>"
          "<raise event=\"fin\"/>"
          "<createbundle bundleid=\"context.id.toLong()\" src=\"'@ROOT@/child.mlang'\"/><log>never</log>",
          "<onevent event=\"fin\"><log>done</log></onevent>"),
     {"child main", "child startup", "created first", "child main", "child startup", "created second", "done"},
     {"runs already", "new session element exec error"},
     {},
     {}},
    // A log file name that leads out of the logs folder is refused (the
    // lines still reach standard output); one below it gets the lines. A
    // writefile of a block without readable bytes makes an empty file.
    // Python's setValueBytes lowers the bytes value's length to what it set
    // (size() stays the declared size) and refuses more than that length.
    {"FilesLogsAndBytesStayInBounds",
     {"logs/sub/="},
     PAGE("<messageblock name=\"e\" size=\"8\"/><bytes name=\"b\" size=\"8\"/><int32 name=\"n\"/>",
          "<logconfig dest=\"stdout|file\" filename=\"../escaped.log\"/><log>to stdout only</log>"
          "<logconfig dest=\"stdout|file\" filename=\"sub/../../logs/../x.log\"/><log>again stdout only</log>"
          "<logconfig dest=\"stdout|file\" filename=\"sub/kept.log\"/><log>to the file</log><logconfig/>"
          "<log>files {{[context.isFile('@ROOT@/escaped.log'), context.isFile('@ROOT@/x.log'),"
          " context.isFile('@ROOT@/logs/sub/kept.log')].join(' ')}}</log>"
          "<file method=\"writefile\" name=\"'@ROOT@/empty.bin'\" data=\"e\"/>"
          "<log>empty file {{context.isFile('@ROOT@/empty.bin')}}</log>"
          "<python>\nimport pymarkvm\npymarkvm.setValueBytes('b', b'abc')\ntry:\n"
          "    pymarkvm.setValueBytes('b', b'abcd')\nexcept Exception:\n    pymarkvm.setValueInt('n', 1)\n</python>"
          "<log>bytes {{context.b.size()}} refused {{context.n.toString()}}</log>"
          "<log>done</log>",
          ""),
     {"to stdout only", "again stdout only", "to the file", "files false false true", "empty file true",
      "bytes 8 refused 1", "done"},
     {"logconfig filename refused, ../escaped.log", "logconfig filename refused, sub/../../logs/../x.log",
      "set bytes not enough space, python datasize=4,buffersize=3"},
     {},
     {}},
    // The object variable of a timer gives the timer's own JavaScript
    // object through getValue() and ptr: the script stops the timer there.
    {"TimerStoppedFromItsObjectVariable",
     {},
     PAGE("<object name=\"t\"/>",
          "<timer name=\"t\" method=\"StartTimer\" timeout=\"20\" event=\"'tick'\"/><log>started</log>",
          "<onevent event=\"tick\"><log>tick {{event.getParam('count')}}</log>"
          "<script>context.t.getValue().stopTimer(); context.print('same ' + (context.t.ptr !== undefined))</script>"
          "<wait timeout=\"200\"/><log>done</log></onevent>"),
     {"started", "tick 0", "same true", "done"},
     {},
     {},
     {}},
};

// Every integer kind is an operator's target: each operation on two values
// of the kind (-7, at the kind's width, and 2) stores its result at that
// width; signed kinds divide, take remainders and shift right as signed
// numbers.
TEST(OperatorPages, EveryIntegerKindTakesEveryOperation) {
  struct KindCase {
    const char* kind;
    const char* left;  // -7 at the kind's width
    const char* results;
  };
  const KindCase kinds[] = {
      {"int8", "-7", "-5 -9 -14 -3 -1 0 -5 -5 -28 -2 6"},
      {"int16", "-7", "-5 -9 -14 -3 -1 0 -5 -5 -28 -2 6"},
      {"int32", "-7", "-5 -9 -14 -3 -1 0 -5 -5 -28 -2 6"},
      {"int64", "-7", "-5 -9 -14 -3 -1 0 -5 -5 -28 -2 6"},
      {"long", "-7", "-5 -9 -14 -3 -1 0 -5 -5 -28 -2 6"},
      {"uint8", "249", "251 247 242 124 1 0 251 251 228 62 6"},
      {"uint16", "65529", "65531 65527 65522 32764 1 0 65531 65531 65508 16382 6"},
      {"uint32", "4294967289",
       "4294967291 4294967287 4294967282 2147483644 1 0 4294967291 4294967291 4294967268 1073741822 6"},
      {"uint64", "18446744073709551609",
       "18446744073709551611 18446744073709551607 18446744073709551602 9223372036854775804 1 0 "
       "18446744073709551611 18446744073709551611 18446744073709551588 4611686018427387902 6"},
  };
  std::string main;
  std::string handlers;
  std::vector<std::string> log;
  for (const KindCase& k : kinds) {
    const std::string kind = k.kind;
    main += "<raise event=\"" + kind + "\"/>";
    handlers += "<onevent event=\"" + kind + "\"><" + kind + " name=\"a\"/><" + kind + " name=\"b\" value=\"2\"/><" +
                kind + " name=\"r\"/><script>context.a.fromString('" + k.left + "'); var out = [];</script>";
    for (const char* op : {"add", "sub", "mult", "div", "mod", "and", "or", "xor", "shiftleft", "shiftright"}) {
      handlers += "<operator name=\"r\" operator=\"" + std::string(op) +
                  "\" left=\"a\" right=\"b\"/><script>out.push(context.r.toString())</script>";
    }
    handlers += "<operator name=\"r\" operator=\"compl\" value=\"a\"/><script>out.push(context.r.toString())</script>"
                "<log>" + kind + " {{out.join(' ')}}</log></onevent>";
    log.push_back(kind + " " + k.results);
  }
  main += "<raise event=\"fin\"/>";
  handlers += "<onevent event=\"fin\"><log>done</log></onevent>";
  log.push_back("done");
  const std::string page = "<moxlang scope=\"application\"><function name=\"main\">" + main +
                           "</function><events>" + handlers + "</events></moxlang>";
  ScriptPage c{"operators", {}, page.c_str(), log, {}, {"operator element exec error"}, {}};
  PageResult run = RunScriptPage(c);
  EXPECT_TRUE(run.done) << run.out << run.trace;
  EXPECT_EQ(log, run.log) << run.trace;
  EXPECT_EQ(std::string::npos, run.trace.find("operator element exec error")) << run.trace;
}

INSTANTIATE_TEST_SUITE_P(Elements, ScriptPages, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<ScriptPage>& info) { return std::string(info.param.name); });

// The cases' parameters print as their names, so that test listings and
// failure reports stay the same from build to build.
TEST(ScriptPagesNames, ParametersPrintAsTheirNames) {
  for (const ScriptPage& c : kPages) EXPECT_EQ(c.name, ::testing::PrintToString(c));
}

}  // namespace
