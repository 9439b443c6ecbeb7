// Pages run by the zolmxml program that reach outside their script: "exec"
// running commands without a shell, "post-event" to engines of the process
// and the engine-thread elements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace {

using zolmxml_test::PageOutput;

// `text` as a JavaScript string literal inside a double-quoted XML attribute.
std::string JsText(const std::string& text) {
  // The result carries its own single quotes, so callers add none. Each source character is
  // escaped once for both layers: the XML parser undoes the entities first, then the script engine
  // undoes the backslashes.
  std::string js = "'";
  for (char c : text) {
    switch (c) {
      case '\\': js += "\\\\"; break;
      case '\'': js += "\\'"; break;
      // Written as a backslash and an n, because an XML parser turns a raw line break in an
      // attribute value into a blank. "echo a" and "echo b" would then arrive as one command line
      // instead of two.
      case '\n': js += "\\n"; break;
      case '"': js += "&quot;"; break;
      case '&': js += "&amp;"; break;
      case '<': js += "&lt;"; break;
      case '>': js += "&gt;"; break;
      default: js += c;
    }
  }
  return js + "'";
}

// All three arguments are pasted in as markup without escaping, so a value inside them must
// already be fit for XML, as JsText makes it. With no handlers the events element is simply empty.
std::string Page(const std::string& declarations, const std::string& main, const std::string& handlers = "") {
  return "<moxlang scope=\"application\">" + declarations + "<function name=\"main\">" + main +
         "</function><events>" + handlers + "</events></moxlang>";
}

// `page` with each "{{" script "}}" written as the inline form "<%=" script "%>".
std::string WithInlineScripts(std::string page) {
  // Searching again from the start after each replacement ends because neither replacement text
  // contains a brace. Every doubled brace in the page is rewritten, so scripts passed through here
  // must not use one for anything else.
  for (const char* from : {"{{", "}}"}) {
    for (size_t at = page.find(from); at != std::string::npos; at = page.find(from)) {
      // The angle brackets go in as entities, since a raw "<" in character data would open a tag
      // and make the page malformed.
      page.replace(at, 2, from[0] == '{' ? "&lt;%=" : "%&gt;");
    }
  }
  return page;
}

// Runs the page until its log holds the line "done".
PageOutput RunUntilDone(const zolm_test::TempRoot& root, const std::string& page,
               const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  zolm_test::WriteFile(root.path() + "/page.mlang", page);
  // The predicate compares whole log entries, so a line such as "ticks done" does not end the run.
  // The page must log "done" last, or later lines may be absent from the result.
  return zolmxml_test::RunZolmxmlPage(
      root.path() + "/page.mlang", root.path(),
      [](const PageOutput& run) { return std::find(run.log.begin(), run.log.end(), "done") != run.log.end(); },
      environment);
}

// What standard output holds between the log lines `from` and `to`.
std::string Between(const std::string& out, const std::string& from, const std::string& to) {
  // The closing bracket of the log prefix and the line break pin both ends of the text, so "case
  // 1" cannot match inside "case 10". The first occurrence counts, so each marker has to be logged
  // once.
  const size_t a = out.find("] " + from + "\n");
  const size_t b = out.find("] " + to + "\n");
  if (a == std::string::npos || b == std::string::npos || b < a) return "<missing>";
  // The 3 covers the bracket, the blank and the line break around `from`. With "[t] case 0" as the
  // first line, `a` is 2 and the text is 6 long, so the start is 11, the first character of the
  // next line.
  const size_t start = a + from.size() + 3;
  const size_t end = out.rfind('\n', b) + 1;  // the log line of `to` starts after this
  const size_t lineStart = out.rfind('\n', b - 1);
  // The cut is made at the start of the line holding `to`, which drops its log prefix. Output must
  // therefore end in a line break to be kept whole; two adjacent log lines give an empty string.
  return out.substr(start, (lineStart == std::string::npos ? end : lineStart + 1) - start);
}

// `stdoutFlag` goes in as it stands, so a test can pass something other than "true" and check that
// the output stays hidden.
std::string Exec(const std::string& command, const char* stdoutFlag = "true") {
  return "<exec command=\"" + JsText(command) + "\" stdout=\"" + stdoutFlag + "\"/>";
}

}  // namespace

TEST(ExecPages, LinesRunInOrderWithoutAShellAndReportTheirStatus) {
  zolm_test::TempRoot root;
  // The process id keeps the name apart from files of other runs, so the absence check at the end
  // tells about this run alone.
  const std::string probe = "zolmxml_exec_probe_" + std::to_string(getpid());
  struct Case {
    // An empty string stands for a command of one blank, which the loop below writes by hand.
    std::string command;
    // Each command's output is followed by its status on the same stream: two echo lines give a,
    // 0, b, 0. The printf cases write no line break, so the 0 directly follows the last bracket. A
    // missing program and an unclosed quote both give 127, and a command killed by signal 15 gives
    // -15. In the descriptor case 0, 1 and 2 are the shell's open descriptors and the last 0 is
    // the status.
    std::string shown;  // standard output between the case's two log lines
  } cases[] = {
      {"echo a\necho b", "a\n0\nb\n0\n"},
      {"printf '[%s]' \"a b\" 'c d' e\\ f", "[a b][c d][e f]0\n"},
      {"printf [%s] ; | $HOME * > " + probe, "[;][|][$HOME][*][>][" + probe + "]0\n"},
      {"no-such-program-anywhere x", "127\n"},
      {"sh -c 'kill -TERM $$'", "-15\n"},
      {"sh -c 'echo $ZOLM_EXEC_PROBE'", "seen\n0\n"},
      {"sh -c 'ls /proc/$$/fd'", "0\n1\n2\n0\n"},
      {"printf 'unclosed", "127\n"},
      {"", "0\n"},
  };
  std::string main;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // The log line before each command is the marker that Between later cuts at, so the index here
    // and in the checks must be built the same way.
    main += "<log>case " + std::to_string(i) + "</log>" +
            (cases[i].command.empty() ? "<exec command=\"' '\" stdout=\"true\"/>" : Exec(cases[i].command));
  }
  // "hidden" also closes the last case, and "yes" is not "true", so neither the text nor the
  // status of this command may appear before "done".
  main += "<log>hidden</log>" + Exec("echo not shown", "yes") + "<log>done</log>";
  // The variable is set for the program and has to be inherited by the command it starts, where sh
  // prints "seen".
  const PageOutput run = RunUntilDone(root, Page("", main), {{"ZOLM_EXEC_PROBE", "seen"}});
  ASSERT_FALSE(run.log.empty()) << run.out << run.trace;
  EXPECT_EQ("done", run.log.back()) << run.out << run.trace;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string next = i + 1 < sizeof(cases) / sizeof(cases[0]) ? "case " + std::to_string(i + 1) : "hidden";
    EXPECT_EQ(cases[i].shown, Between(run.out, "case " + std::to_string(i), next)) << cases[i].command;
  }
  EXPECT_EQ("", Between(run.out, "hidden", "done"));
  // The ">" has to reach printf as a plain argument. Had anything acted on it, a file with the
  // probe's name would exist.
  EXPECT_NE(0, access(probe.c_str(), F_OK)) << "a redirection was carried out";
  EXPECT_NE(std::string::npos, run.trace.find("unclosed quote")) << run.trace;
}

TEST(PostEventPages, ReachTheirEngineWithParametersAndData) {
  zolm_test::TempRoot root;
  const std::string declarations =
      "<params name=\"p\"/><messageblock name=\"mb\"/><string name=\"s\" value=\"'text'\"/>"
      "<string name=\"evname\" value=\"'fromname'\"/>";
  // Each refused post ends its handler's flow before "never".
  const std::string main =
      "<set name=\"p\" paramname=\"k\" value=\"'v'\"/><string2messageblock name=\"'payload'\" to=\"mb\"/>"
      "<log>before post {{context.mb.getChainedLength()}}</log>"
      "<post-event event=\"first\" params=\"p\" session-id=\"0\" msgblock=\"mb\"/>"
      "<log>after post {{context.mb.getChainedLength()}}</log>"
      "<post-event event=\"fromevent\" name=\"evname\" session-id=\"0\"/>"
      "<post-event event=\"reserved\" session-id=\"0\"/><post-event event=\"nosession\" session-id=\"0\"/>"
      "<post-event event=\"stringblock\" session-id=\"0\"/>"
      "<post-event event=\"first\" session-id=\"77\"/><log>engine 77</log>"
      "<post-event event=\"last\" session-id=\"0\"/>";
  // Handlers that must not run log a text of their own, so a wrong delivery shows up as an extra
  // line in the comparison below. "fromevent" is such a handler: the post that names it also
  // carries a `name` variable, whose value "fromname" wins.
  const std::string handlers =
      "<onevent event=\"first\"><log>first k={{event.getParam('k')}}</log></onevent>"
      "<onevent event=\"fromname\"><log>from name</log></onevent>"
      "<onevent event=\"fromevent\"><log>from event</log></onevent>"
      "<onevent event=\"reserved\"><log>reserved</log><post-event event=\"bundleapp.startup\" session-id=\"0\"/>"
      "<log>never</log></onevent>"
      "<onevent event=\"nosession\"><log>no session</log><post-event event=\"first\"/><log>never</log></onevent>"
      "<onevent event=\"stringblock\"><log>string block</log>"
      "<post-event event=\"first\" session-id=\"0\" msgblock=\"s\"/><log>never</log></onevent>"
      "<onevent event=\"last\"><log>done</log></onevent>";
  std::string page = Page(declarations, main, handlers);
  page = WithInlineScripts(page);
  const PageOutput run = RunUntilDone(root, page);
  // "payload" is 7 characters long, and the block is empty after the post because its data left
  // with the event. "engine 77" comes before "first k=v" since posted events are handled once main
  // has ended. The post to session 77, which no engine here has, does not stop main either.
  EXPECT_EQ((std::vector<std::string>{"before post 7", "after post 0", "engine 77", "first k=v", "from name",
                                      "reserved", "no session", "string block", "done"}),
            run.log)
      << run.trace;
  // The reserved name, the missing session id and the string block failed.
  size_t failures = 0;
  // Searching on from `at` + 1 finds the next message instead of the same one again. The exact
  // count also shows that the post to session 77 is not reported as an error.
  for (size_t at = run.trace.find("element:post-event, exec error"); at != std::string::npos;
       at = run.trace.find("element:post-event, exec error", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(3u, failures) << run.trace;
}

TEST(ThreadPages, EnginesStartOnceAreWokenAndStopByTheirIds) {
  zolm_test::TempRoot root;
  // Writes a page that logs its name when it starts, is activated and is deactivated, so the log
  // tells which engine got which request. The returned path is already quoted for a `src`
  // attribute.
  auto child = [&](const std::string& name) {
    const std::string path = root.path() + "/" + name + ".mlang";
    zolm_test::WriteFile(path, Page("", "<log>" + name + " started</log>",
                                    "<onevent event=\"thread.active\"><log>" + name + " active</log></onevent>"
                                    "<onevent event=\"~thread.deactive\"><log>" + name + " deactive</log></onevent>"));
    return JsText(path);
  };
  const std::string five = child("five"), one = child("one"), six = child("six");
  // Engine 5 is requested twice and activated again after its deletion; neither repeat may leave a
  // second line. 4294967297 is 2^32 + 1, which cut to 32 bits would be 1, so it must be refused
  // and not start or wake engine 1. The elements without an id carry continue-on-error so that
  // main gets as far as engine 6, whose activation marks the end.
  const std::string main =
      "<new-thread theredid=\"5\" src=\"" + five + "\"/><new-thread theredid=\"5\" src=\"" + five + "\"/>" +
      "<active-thread theredid=\"5\"/><deactive-thread theredid=\"5\"/>" +
      "<delete-thread theredid=\"5\"/><active-thread theredid=\"5\"/>" +
      "<new-thread theredid=\"4294967297\" src=\"" + one + "\" continue-on-error=\"true\"/>" +
      "<new-thread theredid=\"1\" src=\"" + one + "\"/>" +
      "<active-thread theredid=\"4294967297\"/><active-thread theredid=\"1\"/>" +
      "<active-thread theredid=\"99\"/>" +
      "<delete-thread continue-on-error=\"true\"/><active-thread continue-on-error=\"true\"/>" +
      "<new-thread theredid=\"6\" src=\"" + six + "\"/><active-thread theredid=\"6\"/>";
  zolm_test::WriteFile(root.path() + "/page.mlang", Page("", main));
  // The manager handles the requests in order: once "six active" is in,
  // every earlier request has reached its engine. Engine 1 logs on a thread
  // of its own, so its line may still follow: the run ends once both are in.
  const PageOutput run = zolmxml_test::RunZolmxmlPage(
      root.path() + "/page.mlang", root.path(), [](const PageOutput& run) {
        const auto in = [&](const char* line) {
          return std::find(run.log.begin(), run.log.end(), line) != run.log.end();
        };
        // Waiting for "six active" alone could end the run before engine 1 has written its line,
        // and the count of "one active" would then be 0 at times.
        return in("six active") && in("one active");
      });
  auto count = [&](const std::string& line) { return std::count(run.log.begin(), run.log.end(), line); };
  EXPECT_EQ(1, count("five started")) << run.out;
  // Two activations were sent, but the second came after the deletion, so a count of 2 would mean
  // that engine 5 was still reachable by its id.
  EXPECT_EQ(1, count("five active")) << run.out;
  EXPECT_EQ(1, count("five deactive")) << run.out;
  EXPECT_EQ(1, count("one started")) << run.out;
  // A count of 2 would mean that the activation for 4294967297 had reached engine 1.
  EXPECT_EQ(1, count("one active")) << run.out;
  EXPECT_EQ(1, count("six active")) << run.out;
  EXPECT_NE(std::string::npos, run.trace.find("CXmlActiveThread::Execute no bundleid")) << run.trace;
  EXPECT_NE(std::string::npos, run.trace.find("new-thread theredid refused, 4294967297")) << run.trace;
  EXPECT_EQ(std::string::npos, run.trace.find("CXmlDeleteThread")) << run.trace;
}

// Engines start while another one logs: every line it logs comes out whole,
// never inside what a start writes.
TEST(ThreadPages, LinesOfOneEngineStayWholeWhileOthersStart) {
  zolm_test::TempRoot root;
  const std::string logger = root.path() + "/logger.mlang", quiet = root.path() + "/quiet.mlang";
  // The upper bound is not included: i runs from 0 to 19999, which gives the 20000 ticks counted
  // below.
  zolm_test::WriteFile(logger, Page("<int32 name=\"i\"/>", "",
                                    "<onevent event=\"thread.active\"><for var=\"i\" from=\"0\" to=\"20000\">"
                                    "<log>tick</log></for><log>ticks done</log></onevent>"));
  zolm_test::WriteFile(quiet, Page("", ""));
  // The logger is started and activated ahead of the other engines, so that its ticks overlap with
  // their starts.
  std::string main = "<new-thread theredid=\"7\" src=\"" + JsText(logger) + "\"/><active-thread theredid=\"7\"/>";
  // Sixty engines, 100 to 159, each with an id of its own, because a second request for a running
  // id starts nothing.
  for (int id = 100; id < 160; ++id) {
    main += "<new-thread theredid=\"" + std::to_string(id) + "\" src=\"" + JsText(quiet) + "\"/>";
  }
  main += "<log>starts done</log>";
  zolm_test::WriteFile(root.path() + "/page.mlang", Page("", main));
  const PageOutput run = zolmxml_test::RunZolmxmlPage(
      root.path() + "/page.mlang", root.path(), [](const PageOutput& run) {
        const auto in = [&](const char* line) {
          return std::find(run.log.begin(), run.log.end(), line) != run.log.end();
        };
        // The logger and main run independently and either may finish last, so both closing lines
        // are awaited.
        return in("ticks done") && in("starts done");
      });
  // Entries are compared whole, so a tick with other text inside it, or cut in two, lowers the
  // count.
  EXPECT_EQ(20000, std::count(run.log.begin(), run.log.end(), "tick"));
  EXPECT_EQ(1, std::count(run.log.begin(), run.log.end(), "starts done"));
}

TEST(CopyPages, FilesCopyByteForByteAndFoldersWithTheirTree) {
  zolm_test::TempRoot root;
  const std::string dir = root.path();
  // The length is given because the bytes include a zero, at which the constructor would otherwise
  // stop after "head". 4 letters, 3 odd bytes, a blank, 4 letters and a line break make 13.
  const std::string bytes("head\0\x01\xff tail\n", 13);
  zolm_test::WriteFile(dir + "/src.bin", bytes);
  // The nested folder makes sure the copy descends below the first level. Without the tree the
  // later checks mean nothing, hence the assertion.
  ASSERT_EQ(0, system(("mkdir -p '" + dir + "/tree/sub' && printf one > '" + dir + "/tree/a.txt' && printf two > '" +
                       dir + "/tree/sub/b.txt'")
                          .c_str()));
  const std::string main =
      "<copy-file src=\"" + JsText(dir + "/src.bin") + "\" dst=\"" + JsText(dir + "/copy.bin") + "\"/><log>file</log>" +
      "<copy-folder src=\"" + JsText(dir + "/tree") + "\" dst=\"" + JsText(dir + "/treecopy") + "\"/><log>folder</log>" +
      "<copy-folder src=\"" + JsText(dir + "/nosuchtree") + "\" dst=\"" + JsText(dir + "/other") +
      "\"/><log>missing folder</log>" + "<post-event event=\"missingfile\" session-id=\"0\"/>" +
      "<post-event event=\"last\" session-id=\"0\"/>";
  // A failing copy-file ends its flow, so it gets a handler of its own; the "last" event posted
  // after it still arrives and logs "done".
  const std::string handlers = "<onevent event=\"missingfile\"><copy-file src=\"" + JsText(dir + "/nosuch.bin") +
                               "\" dst=\"" + JsText(dir + "/never.bin") +
                               "\"/><log>never</log></onevent><onevent event=\"last\"><log>done</log></onevent>";
  const PageOutput run = RunUntilDone(root, Page("", main, handlers));
  // "missing folder" is logged by main itself: unlike a missing file, a missing source folder does
  // not end the flow.
  EXPECT_EQ((std::vector<std::string>{"file", "folder", "missing folder", "done"}), run.log) << run.trace;
  EXPECT_EQ(bytes, zolmxml_test::ReadFileText(dir + "/copy.bin"));
  EXPECT_EQ("one", zolmxml_test::ReadFileText(dir + "/treecopy/a.txt"));
  EXPECT_EQ("two", zolmxml_test::ReadFileText(dir + "/treecopy/sub/b.txt"));
  EXPECT_NE(std::string::npos, run.trace.find("element:copy-file, exec error")) << run.trace;
  // The failed copy must not leave an empty target behind.
  EXPECT_NE(0, access((dir + "/never.bin").c_str(), F_OK));
  // A missing source folder copies nothing, never the folder around it.
  EXPECT_NE(0, access((dir + "/other").c_str(), F_OK));
}

TEST(PythonSwitchPages, EnableKeepsTheStateAndDisableLetsTheFlowGoOn) {
  zolm_test::TempRoot root;
  // The enable element names a folder that does not exist, and the flow has to go on regardless.
  // The Python lines start at the left margin because indentation is part of the language.
  std::string page = Page(
      "<int32 name=\"r\"/>",
      "<python>\nx = 41\n</python><python-enable path=\"'" + root.path() + "/nosuchfolder'\"/>"
      "<python>\nimport pymarkvm\nx += 1\npymarkvm.setValueInt('r', x)\n</python>"
      "<log>r {{context.r.toString()}}</log><raise event=\"off\"/>",
      "<onevent event=\"off\"><python-disable/><log>after disable</log><raise event=\"later\"/></onevent>"
      "<onevent event=\"later\"><log>later</log><log>done</log></onevent>");
  page = WithInlineScripts(page);
  const PageOutput run = RunUntilDone(root, page);
  // 42 is 41 + 1, so x survived the enable element; in a fresh interpreter "x += 1" would raise a
  // NameError and r would not be set. "later" shows that events raised after the disable are still
  // handled.
  EXPECT_EQ((std::vector<std::string>{"r 42", "after disable", "later", "done"}), run.log) << run.out << run.trace;
}

// Each case runs in a handler of its own: it logs its name, assigns, and
// logs "<name> ok" and what it reads when the assign succeeded; a failing
// assign ends the handler before that line.
struct AssignCase {
  // Serves as event name, first log line and start of the "ok" line, so it must be unique and need
  // no escaping.
  const char* name;
  std::string steps;     // before the check line
  // Left empty for the failing cases, where the check line is not reached; an empty script literal
  // then takes its place.
  std::string readback;  // a script whose text follows "ok "
  bool succeeds;
  std::string expected;  // the text after "ok " when it succeeds
};

TEST(AssignPages, TargetsSourcesAndModesAsTheCasesSay) {
  // Several cases succeed without changing the target: a long assigned to a string leaves "orig",
  // and text assigned to a variable holding 5 leaves 5. A condition that cannot be evaluated
  // counts as true. The two reset cases differ in order: a value that fails to evaluate leaves the
  // old entries alone, while a reference that is not found fails after they were cleared.
  const AssignCase cases[] = {
      {"badreference", "<assign name=\"s\" value=\"'x'\" reference=\"yes\"/>", "", false, ""},
      {"nosuchname", "<assign name=\"nosuch\" value=\"'x'\"/>", "", false, ""},
      {"nosuchref", "<assign name=\"nosuch\" value=\"s\" reference=\"true\"/>", "", false, ""},
      {"falsenoelse", "<assign name=\"s\" value=\"'x'\" cond=\"false\"/>", "", false, ""},
      {"falsenoelsevariable", "<assign name=\"v\" value=\"'x'\" cond=\"false\"/>", "context.v.toString()", true, "5"},
      {"longintostring", "<assign name=\"s\" value=\"l\"/>", "context.s.toString()", true, "orig"},
      {"failedcondition", "<assign name=\"s\" value=\"'then'\" elsevalue=\"'else'\" cond=\"nosuch.x\"/>",
       "context.s.toString()", true, "then"},
      {"elsevalue", "<assign name=\"s\" value=\"'then'\" elsevalue=\"'else'\" cond=\"1 == 2\"/>",
       "context.s.toString()", true, "else"},
      {"paramintostring", "<assign name=\"s\" paramname=\"k\" value=\"'x'\"/>", "", false, ""},
      {"resetkeepsonfailure",
       "<assign name=\"p\" paramname=\"k\" value=\"'kept'\"/>"
       "<assign name=\"p\" paramname=\"j\" value=\"nosuch.x\" reset=\"true\" continue-on-error=\"true\"/>",
       "context.p.getParam('k').toString()", true, "kept"},
      {"resetreferenceclears",
       "<assign name=\"p\" paramname=\"k\" value=\"'gone'\"/>"
       "<assign name=\"p\" paramname=\"j\" value=\"nosuch\" reset=\"true\" reference=\"true\" "
       "continue-on-error=\"true\"/>",
       "context.p.hasParam('k') ? 'still' : 'cleared'", true, "cleared"},
      {"copyentry",
       "<assign name=\"p\" paramname=\"c\" value=\"s\"/><assign name=\"s\" value=\"'changed'\"/>",
       "context.p.getParam('c').toString()", true, "orig"},
      {"referenceentry",
       "<assign name=\"p\" paramname=\"r\" value=\"s\" reference=\"true\"/><assign name=\"s\" value=\"'changed'\"/>",
       "context.p.getParam('r').toString()", true, "changed"},
      {"variablewithlong", "<assign name=\"v\" value=\"'text'\"/>", "context.v.toString()", true, "5"},
      {"classnovariable", "<assign name=\"m\" class=\"nosuchclass\" value=\"'x'\"/>", "", false, ""},
      {"rebind", "<assign name=\"alias\" value=\"s\" reference=\"true\"/><assign name=\"alias\" value=\"'via alias'\"/>",
       "context.s.toString()", true, "via alias"},
  };
  std::string main, handlers;
  for (const AssignCase& c : cases) {
    main += std::string("<raise event=\"") + c.name + "\"/>";
    // Each handler declares its variables afresh, so "orig" and 5 are the starting values in every
    // case, whatever earlier ones assigned.
    handlers += std::string("<onevent event=\"") + c.name + "\"><string name=\"s\" value=\"'orig'\"/>" +
                "<long name=\"l\" value=\"5\"/><variable name=\"v\" value=\"5\"/><params name=\"p\"/>" +
                "<string name=\"alias\" value=\"'a'\"/><log>" + c.name + "</log>" + c.steps + "<log>" + c.name +
                " ok {{" + (c.readback.empty() ? "''" : c.readback) + "}}</log></onevent>";
  }
  main += "<raise event=\"last\"/>";
  handlers += "<onevent event=\"last\"><log>done</log></onevent>";
  zolm_test::TempRoot root;
  const PageOutput run = RunUntilDone(root, WithInlineScripts(Page("", main, handlers)));
  std::vector<std::string> expected;
  for (const AssignCase& c : cases) {
    expected.push_back(c.name);
    // A succeeding case adds two lines, such as "elsevalue" and "elsevalue ok else"; a failing one
    // adds its name alone. The whole log is compared, so an assign that wrongly succeeds shows up
    // as an extra line.
    if (c.succeeds) expected.push_back(std::string(c.name) + " ok " + c.expected);
  }
  expected.push_back("done");
  EXPECT_EQ(expected, run.log) << run.trace;
  // The unknown class is reported on standard output, whereas the failed condition is found in the
  // trace.
  EXPECT_NE(std::string::npos, run.out.find("Set class not defined with name:nosuchclass\n")) << run.out;
  EXPECT_NE(std::string::npos, run.trace.find("Evaluate condition error")) << run.trace;
}
