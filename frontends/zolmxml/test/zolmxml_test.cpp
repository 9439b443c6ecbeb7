// The zolmxml program from the command line (options, exit statuses, the
// hello page), and its create-process method attaching the runner to a
// service end and telling the script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZOLMClientInterface.h"
#include "ZOLMUtils.h"
#include "ZOLMXml.h"
#include "manager_link.h"
#include "markvm/IMarkVmEventHandler.h"
#include "markvm/IMarkVmManager.h"
#include "page_log.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

using namespace manager_link;
using zolm_test::PumpUntil;
using zolmxml_test::LogLines;

namespace {

// The smallest page that leaves a visible mark: its main function logs the single word hello, so
// finding that word in the output shows that the script ran.
const char kHelloPage[] =
    "<moxlang scope=\"application\"><function name=\"main\"><log>hello</log></function></moxlang>";

// The program with its standard output and standard error on pipes.
class Runner {
 public:
  // An empty `root` means the program starts with ZOLM_ROOT unset, whatever the test process has
  // in its own environment. `trace` becomes ZOLM_TRACE; the callers pass off, stdout or stderr,
  // and then look for the traces in Out() or Err() to match.
  Runner(const std::vector<std::string>& args, const std::string& root, const char* trace = "off") {
    int out[2], err[2];
    // O_CLOEXEC closes the original pipe ends in the child at execv. The copies dup2 makes do not
    // inherit that flag, so the program starts with the pipes on descriptors 1 and 2 only.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (root.empty()) {
        unsetenv("ZOLM_ROOT");
      } else {
        setenv("ZOLM_ROOT", root.c_str(), 1);
      }
      setenv("ZOLM_TRACE", trace, 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZOLMXML_PROGRAM));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv needs the argument list to end with a null pointer.
      argv.push_back(nullptr);
      execv(ZOLMXML_PROGRAM, argv.data());
      // Reached only if execv failed. _exit leaves without running the exit handlers copied from
      // the test process, and 127 differs from the 1 and 255 the tests expect of the program
      // itself.
      _exit(127);
    }
    // The parent gives up its copies of the write ends, so a read reports end of file once the
    // program is gone.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    // Drain reads while the program may still be running. On a blocking pipe its last read would
    // wait for more output and hang the test.
    fcntl(m_out, F_SETFL, O_NONBLOCK);
    fcntl(m_err, F_SETFL, O_NONBLOCK);
  }
  ~Runner() {
    // A program that is still running, which is normal after a page has loaded, is killed and then
    // waited for so that no zombie stays behind. After a successful Wait the child is already
    // reaped and its pid must not be signalled.
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
  }
  // The exit status, or -1 when the program still runs after `timeoutMs`.
  int Wait(int timeoutMs = 20000) {
    int status = 0;
    // Polls with WNOHANG so that the time limit can apply. A match also reaps the child, which is
    // why the result is kept in m_exited for the destructor.
    m_exited = zolm_test::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
    if (!m_exited) return -1;
    // A death by signal is moved out of the range of exit statuses: SIGKILL, number 9, comes back
    // as 1009 and cannot be mistaken for a status between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  bool Running() {
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. This is firmer than the -1 of
    // Wait, which only says that the time ran out.
    return waitpid(m_pid, &status, WNOHANG) == 0;
  }
  std::string Out() { return Drain(m_out, m_outText); }
  std::string Err() { return Drain(m_err, m_errText); }

 private:
  // Appends whatever has arrived to `text` and returns all of it, so each call to Out() or Err()
  // gives the full output so far and may be repeated freely. The loop stops on 0, at end of file,
  // and on -1, when a non-blocking pipe has nothing to read at the moment.
  static std::string Drain(int fd, std::string& text) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  // Set by Wait alone, once it has reaped the child.
  bool m_exited = false;
  std::string m_outText, m_errText;
};

// A file that cannot be opened reads as an empty string, so a check for some text in it then fails
// without a crash.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ZolmxmlProgram, ExitStatusesWithoutAScriptToRun) {
  zolm_test::TempRoot root;
  zolm_test::WriteFile(root.path() + "/hello.mlang", kHelloPage);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // The page hello.mlang exists, so the case with --help before -f shows that help wins over a
  // page that could run. The last case gives a well-formed command line whose file is missing, and
  // expects a message of its own in place of the usage line.
  const Case cases[] = {
      {"help", {"-h"}, 255, "usage: zolmxml [-f moxlangfile]\n"},
      {"help by its long name, before a file", {"--help", "-f", root.path() + "/hello.mlang"}, 255,
       "usage: zolmxml [-f moxlangfile]\n"},
      {"no file", {}, 255, "usage: zolmxml [-f moxlangfile]\n"},
      {"an unknown option and no file", {"-x", "word"}, 255, "usage: zolmxml [-f moxlangfile]\n"},
      {"a file that does not exist", {"-f", root.path() + "/missing.mlang"}, 255, "zolmxml: no moxlang file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(c.args, root.path());
    EXPECT_EQ(c.status, runner.Wait());
    if (*c.err) {
      // A find result of 0 means that standard error begins with the expected text. What follows
      // may vary, as the path after "no moxlang file " does.
      EXPECT_EQ(0u, runner.Err().find(c.err)) << runner.Err();
    } else {
      EXPECT_EQ("", runner.Err());
    }
    EXPECT_EQ("", runner.Out());
  }
}

TEST(ZolmxmlProgram, WithoutARootItSaysSoAndFailsWithoutStartingAnEngine) {
  zolm_test::TempDir dir;
  zolm_test::WriteFile(dir.path() + "/hello.mlang", kHelloPage);
  // The page is present and valid, so the empty root is the one thing that can stop the run. The
  // status is 1 here, unlike the 255 for wrong arguments, and the absence of hello shows that main
  // never ran.
  Runner runner({"-f", dir.path() + "/hello.mlang"}, "");
  EXPECT_EQ(1, runner.Wait());
  EXPECT_EQ(0u, runner.Err().find("zolmxml: ZOLM_ROOT is not set")) << runner.Err();
  EXPECT_EQ(std::string::npos, runner.Out().find("hello")) << runner.Out();
}

// Runs the runner on a page of `text` (its path into `page`) that it must
// end with 1; what it wrote to standard error.
std::string UnloadablePageError(const std::string& text, std::string& page) {
  // This root lives only until the function returns, so callers use `page` as text to compare with
  // and do not open it.
  zolm_test::TempRoot root;
  page = root.path() + "/page.mlang";
  zolm_test::WriteFile(page, text);
  // Tracing goes to standard error so that the parser's report and the runner's own line arrive in
  // the one string that is returned.
  Runner runner({"-f", page}, root.path(), "stderr");
  EXPECT_EQ(1, runner.Wait());
  return runner.Err();
}

// A page that does not load ends the runner with 1 and one line naming the
// file and the reason; the parser's report is traced once.
TEST(ZolmxmlProgram, APageThatDoesNotLoadEndsTheRunnerWithTheReason) {
  const struct {
    const char* name;
    const char* text;
    // A reason ending in "column " leaves the column number open, while one ending in a line break
    // fixes the message to its very end.
    const char* reason;
  } cases[] = {
      {"not well formed", "<moxlang scope=\"application\"><function name=\"main\"></moxlang>",
       "mismatched tag (line 1, column "},
      {"unclosed", "<moxlang scope=\"application\">", "no element found (line 1, column "},
      {"an unknown element", "<moxlang scope=\"application\">\n  <bogus/>\n</moxlang>",
       "unknown element <bogus> at line 2\n"},
      {"no moxlang root", "<page/>", "unknown element <page> at line 1\n"},
      {"an empty file", "", "no element found (line 1, column 0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page;
    const std::string err = UnloadablePageError(c.text, page);
    // The whole start of the runner's line is put together, so that path and reason must stand
    // next to each other and not merely both occur somewhere in the output.
    const std::string line = "zolmxml: " + page + " does not load: " + std::string(c.reason);
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    // Counts the reports by searching again from one character past each hit. Exactly one is
    // expected: none would mean the parser's report was lost, two that it was traced twice.
    size_t reports = 0;
    for (size_t at = err.find("XMLParser Error Info"); at != std::string::npos;
         at = err.find("XMLParser Error Info", at + 1)) {
      ++reports;
    }
    EXPECT_EQ(1u, reports) << err;
    // A report whose reason is blank would show up as "Reason: " directly followed by a line
    // break.
    EXPECT_EQ(std::string::npos, err.find("Reason: \n")) << err;
  }
}

// A page whose moxlang element has no scope, or one the engine does not
// know, does not load; the runner's line names the file, the line and what
// is wrong in plain words (it said only that the page does not load).
TEST(ZolmxmlProgram, APageWithoutAScopeSaysSo) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"\n<moxlang>\n<function name=\"main\"/></moxlang>", ":2: the moxlang element needs a scope attribute\n"},
      {"<moxlang scope=\"app\"><function name=\"main\"/></moxlang>",
       ":1: the scope \"app\" of the moxlang element is none of \"application\" and \"class\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string page;
    const std::string err = UnloadablePageError(c.text, page);
    // The path appears twice, once from the runner and once in front of the line number, as in
    // "zolmxml: P does not load: P:2: the moxlang element needs a scope attribute".
    EXPECT_NE(std::string::npos, err.find("zolmxml: " + page + " does not load: " + page + c.reason)) << err;
  }
}

TEST(ZolmxmlProgram, ARootWithoutAnEngineFolderNamesItAndExits) {
  for (const char* folder : {"lib", "mldylibs"}) {
    SCOPED_TRACE(folder);
    zolm_test::TempRoot root;
    zolm_test::WriteFile(root.path() + "/hello.mlang", kHelloPage);
    // rmdir removes only an empty folder that exists, so the assertion also confirms that the test
    // root came with this folder. Without the removal the runner would have nothing to complain
    // about.
    ASSERT_EQ(0, rmdir((root.path() + "/" + folder).c_str()));
    Runner runner({"-f", root.path() + "/hello.mlang"}, root.path());
    EXPECT_EQ(1, runner.Wait());
    EXPECT_NE(std::string::npos, runner.Err().find("zolmxml: no folder " + root.path() + "/" + folder + "/"))
        << runner.Err();
  }
}

TEST(ZolmxmlProgram, RunsTheHelloPageLogsAndKeepsRunning) {
  zolm_test::TempRoot root;
  zolm_test::WriteFile(root.path() + "/hello.mlang", kHelloPage);
  // The last -f wins.
  Runner runner({"-f", root.path() + "/missing.mlang", "--file", root.path() + "/hello.mlang"}, root.path());
  // Matches a complete line: a date, a time with milliseconds in brackets, then hello. The group
  // at the front accepts either the start of the output or a preceding line break.
  std::regex hello(R"((^|\n)\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] hello\n)");
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return runner.Out().find("| INFO     | Init               | CZOLMXml::Init\n") != std::string::npos; },
      20000))
      << runner.Out() << runner.Err();
  EXPECT_TRUE(std::regex_search(runner.Out(), hello)) << runner.Out();
  // The page's main function has logged before the runner reports its own Init, so the wait above
  // for the Init line also covers the hello line.
  EXPECT_LT(runner.Out().find("] hello\n"), runner.Out().find("CZOLMXml::Init"));
  // The end of the script does not end the program.
  EXPECT_EQ(-1, runner.Wait(500));
  EXPECT_TRUE(runner.Running());
  // The Init line has to reach the log file under the root as well as standard output.
  const std::string log = ReadFile(root.path() + "/logs/zolmxml.log");
  EXPECT_NE(std::string::npos, log.find("CZOLMXml::Init")) << log;
}

// Started under umask 0 the runner still makes its log files its owner's
// only, and a symbolic link in the logs folder leads no log out of it: the
// runner says it cannot open the file and writes nothing through the link.
TEST(ZolmxmlProgram, ItsLogsAreItsOwnersOnlyAndALinkInTheFolderIsNotFollowed) {
  zolm_test::TempRoot root;
  zolm_test::TempRoot outside;
  zolm_test::WriteFile(root.path() + "/hello.mlang", kHelloPage);
  // The mask is inherited through fork and execv, so it must be cleared before the Runner is made.
  // With a mask of 0 the file modes are exactly those the program asks for, with nothing hidden by
  // the mask of the test's environment.
  const mode_t umaskBefore = umask(0);
  {
    Runner runner({"-f", root.path() + "/hello.mlang"}, root.path());
    const bool ran = zolm_test::WaitUntil(
        [&] { return runner.Out().find("CZOLMXml::Init\n") != std::string::npos; }, 20000);
    // Restored before the assertion, which leaves the test on failure and would otherwise keep the
    // mask at 0 for the tests that follow.
    umask(umaskBefore);
    ASSERT_TRUE(ran) << runner.Out() << runner.Err();
    for (const char* path : {"/logs/zolmxml.log", "/logs/zolmxml_debug.log"}) {
      struct stat st;
      // lstat examines the entry itself, where stat would follow a link and report the mode of its
      // target.
      ASSERT_EQ(0, lstat((root.path() + path).c_str(), &st)) << path;
      // 077 selects the bits for group and others. A mode of 0600 leaves 0 and passes; 0644 leaves
      // 044 and fails.
      EXPECT_EQ(0u, st.st_mode & 077) << path << " has mode " << std::oct << (st.st_mode & 07777);
    }
  }
  // The first runner has ended with the block above, so the log file can now be replaced without a
  // live program writing to it. The target lies in a second root and already has content, so
  // truncating it and appending to it would both be noticed.
  const std::string target = outside.path() + "/elsewhere.txt";
  zolm_test::WriteFile(target, "kept\n");
  // symlink refuses a name that exists, so the real log has to go first.
  ASSERT_EQ(0, unlink((root.path() + "/logs/zolmxml.log").c_str()));
  ASSERT_EQ(0, symlink(target.c_str(), (root.path() + "/logs/zolmxml.log").c_str()));
  Runner runner({"-f", root.path() + "/hello.mlang"}, root.path());
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] { return runner.Out().find("Failed to open log file") != std::string::npos; }, 20000))
      << runner.Out() << runner.Err();
  EXPECT_EQ("kept\n", ReadFile(target));
}

// ------------------------------------------------------ container pages

// A page whose main function is `body`, run by the program until its log
// holds the last expected line and every expected trace text.
struct SContainerPage {
  const char* name;
  // Placed unchanged between the function tags, so it must be well-formed XML. The log texts sit
  // in CDATA because the script marks in them contain angle brackets.
  const char* body;
  std::vector<std::string> lines;   // the script log, in order
  std::vector<std::string> traces;  // texts that must be traced
};

// Each kind declared, filled, read, changed, emptied, walked with for and
// written as JSON from a page; failures end the page with their trace.
TEST(ZolmxmlProgram, ContainerPagesDeclareFillReadWalkAndEmptyEveryKind) {
  // The last step of each page is one that must fail, and its trace is listed in `traces`; the
  // steps before it give the lines. In the hashmap page the lookup of 'z' leaves x at 2, removing
  // 'nothere' or giving no key takes nothing away, and only b=5 remains. In the vector page,
  // pushing 4 onto [1,2] gives 1, 2, 4 for the walk; erasing the second element leaves [1,4] and
  // moves the iterator on to 4.
  const SContainerPage pages[] = {
      {"hashmap",
       R"P(<hashmap name="m" keytype="string" valuetype="int32"/>
          <insert name="m" key="'a'" value="1"/><insert name="m" key="'b'" value="2"/>
          <int32 name="x" value="0"/>
          <lookup name="m" key="'b'" output="x"/><log><![CDATA[b=<%= context.x.toLong() %>]]></log>
          <lookup name="m" key="'z'" output="x"/><log><![CDATA[z kept=<%= context.x.toLong() %>]]></log>
          <update name="m" key="'b'" value="5"/>
          <lookup name="m" key="'b'" output="x"/><log><![CDATA[b=<%= context.x.toLong() %>]]></log>
          <remove name="m" key="'a'"/><remove name="m" key="'nothere'"/><remove name="m"/>
          <int32 name="n" value="0"/><size name="m" output="n"/>
          <boolean name="e" value="true"/><empty name="m" output="e"/>
          <log><![CDATA[size=<%= context.n.toLong() %> empty=<%= context.e.toBoolean() %> json=<%= context.m.toJson() %>]]></log>
          <pair name="p" keytype="string" valuetype="int32"/>
          <for var="p" in="m"><log><![CDATA[entry <%= context.p.first().toString() %>=<%= context.p.second().toLong() %>]]></log></for>
          <clear name="m"/><empty name="m" output="e"/>
          <log><![CDATA[cleared empty=<%= context.e.toBoolean() %> has=<%= context.m.hasValue('b') %>]]></log>
          <insert name="m" key="'a'" value="1"/><insert name="m" key="'a'" value="2"/>)P",
       {"b=2", "z kept=2", "b=5", "size=1 empty=false json={\"b\":5}", "entry b=5", "cleared empty=true has=false"},
       {"insert to container failure, keystring='a'"}},
      {"list",
       R"P(<list name="l" valuetype="int32"/>
          <insert name="l" value="1"/><insert name="l" value="2"/><insert name="l" value="1"/>
          <int32 name="x" value="0"/>
          <front name="l" output="x"/><log><![CDATA[front=<%= context.x.toLong() %>]]></log>
          <back name="l" o="x"/><log><![CDATA[back=<%= context.x.toLong() %>]]></log>
          <for var="x" in="l"><log><![CDATA[item=<%= context.x.toLong() %>]]></log></for>
          <script>context.l.removeValue(1)</script>
          <int32 name="n" value="0"/><size name="l" output="n"/>
          <log><![CDATA[size=<%= context.n.toLong() %> json=<%= context.l.toJson() %>]]></log>
          <pushback name="l" value="3"/>)P",
       {"front=1", "back=1", "item=1", "item=2", "item=1", "size=1 json=[2]"},
       {"CXmlPushBack::Execute list l refused the value, code=10004", "pushback element exec error"}},
      {"vector",
       R"P(<vector name="v" valuetype="int32"/>
          <insert name="v" value="1"/><insert name="v" value="2"/><pushback name="v" value="3"/>
          <int32 name="x" value="0"/>
          <popfront name="v" output="x"/><log><![CDATA[popfront=<%= context.x.toLong() %> json=<%= context.v.toJson() %>]]></log>
          <pushback name="v" value="4"/>
          <vector-iterator name="b" value="context.v.begin()"/><vector-iterator name="e" value="context.v.end()"/>
          <vector-iterator name="i" value="b"/>
          <for var="i" from="b" to="e"><log><![CDATA[at=<%= context.i.value().toLong() %>]]></log></for>
          <vector-iterator name="second" value="context.v.beginNext()"/>
          <erase name="v" iterator="second"/>
          <log><![CDATA[erased json=<%= context.v.toJson() %> next=<%= context.second.value().toLong() %>]]></log>
          <back name="v" output="x"/><log><![CDATA[back=<%= context.x.toLong() %> index1=<%= context.v.getIndexOf(1).toLong() %>]]></log>
          <clear name="v"/><front name="v" output="x"/>)P",
       {"popfront=3 json=[1,2]", "at=1", "at=2", "at=4", "erased json=[1,4] next=4", "back=4 index1=4"},
       {"front element exec error"}},
      {"array",
       R"P(<array name="a" valuetype="int32" size="3"/>
          <insert name="a" key="1" value="7"/>
          <int32 name="n" value="0"/><size name="a" output="n"/>
          <log><![CDATA[size=<%= context.n.toLong() %> json=<%= context.a.toJson() %>]]></log>
          <int32 name="x" value="0"/>
          <for var="x" in="a"><log><![CDATA[item=<%= context.x.toLong() %>]]></log></for>
          <clear name="a"/><size name="a" output="n"/>
          <log><![CDATA[cleared size=<%= context.n.toLong() %> json=<%= context.a.toJson() %>]]></log>
          <array name="none" valuetype="int32" size="0"/>
          <boolean name="e" value="false"/><empty name="none" output="e"/>
          <log><![CDATA[size 0 empty=<%= context.e.toBoolean() %>]]></log>
          <array name="huge" valuetype="int32" size="-5"/>)P",
       {"size=3 json=[0,7,0]", "item=0", "item=7", "item=0", "cleared size=3 json=[0,0,0]", "size 0 empty=true"},
       {"array huge refused, size=-5"}},
      {"stack and queue",
       R"P(<stack name="s" valuetype="string"/>
          <push name="s" value="'a'"/><push name="s" value="'b'"/>
          <string name="x" value="''"/>
          <top name="s" output="x"/><log><![CDATA[top=<%= context.x.toString() %>]]></log>
          <pop name="s"/><top name="s" output="x"/><log><![CDATA[top=<%= context.x.toString() %>]]></log>
          <pop name="s"/><pop name="s"/>
          <boolean name="e" value="false"/><empty name="s" output="e"/>
          <log><![CDATA[empty=<%= context.e.toBoolean() %>]]></log>
          <queue name="q" valuetype="int32"/>
          <push name="q" value="1"/><push name="q" value="2"/>
          <int32 name="y" value="0"/><int32 name="z" value="0"/>
          <front name="q" output="y"/><back name="q" output="z"/>
          <log><![CDATA[front=<%= context.y.toLong() %> back=<%= context.z.toLong() %>]]></log>
          <pop name="q"/><top name="q" output="y"/>
          <log><![CDATA[top=<%= context.y.toLong() %> size=<%= context.q.size() %>]]></log>
          <top name="s" output="x"/>)P",
       {"top=b", "top=a", "empty=true", "front=1 back=2", "top=2 size=1"},
       {"CXmlTop:: pVariable NULL"}},
      {"typed map with a reference",
       R"P(<longstring name="m"/>
          <insert name="m" key="1" value="'one'"/>
          <string name="r" value="''"/>
          <lookup name="m" key="1" output="r" reference="true"/>
          <script>context.r.setValue('changed')</script>
          <log><![CDATA[json=<%= context.m.toJson() %>]]></log>
          <remove name="m" key="1"/>
          <log><![CDATA[r=<%= context.r.toString() %>]]></log>)P",
       {"json={\"1\":\"changed\"}"},
       {"the reference r names a value that is gone", "log xml element exec error"}},
      {"an iterator whose element was erased",
       R"P(<list name="l" valuetype="int32"/>
          <insert name="l" value="1"/><insert name="l" value="2"/>
          <list-iterator name="it" valuetype="int32" value="context.l.begin()"/>
          <list-iterator name="stale" valuetype="int32" value="context.l.begin()"/>
          <erase name="l" iterator="it"/>
          <log><![CDATA[json=<%= context.l.toJson() %> at=<%= context.it.value().toLong() %>]]></log>
          <erase name="l" iterator="stale"/>)P",
       {"json=[2] at=2"},
       {"list-iterator stale can no longer be used", "CXmlErase::Execute Erase error"}},
  };
  for (const SContainerPage& page : pages) {
    SCOPED_TRACE(page.name);
    zolm_test::TempRoot root;
    zolm_test::WriteFile(root.path() + "/page.mlang",
                         std::string("<moxlang scope=\"application\"><function name=\"main\">") + page.body +
                             "</function></moxlang>");
    // Traces and script log share standard output here, so one text answers for both.
    Runner runner({"-f", root.path() + "/page.mlang"}, root.path(), "stdout");
    // The program goes on running after its script, so its exit cannot signal the end of the page.
    // The page counts as done once all expected traces and the last expected line are there. The
    // test for an empty list comes first because back() may not be called on an empty vector.
    auto complete = [&] {
      const std::string out = runner.Out();
      for (const std::string& trace : page.traces) {
        if (out.find(trace) == std::string::npos) return false;
      }
      const std::vector<std::string> lines = LogLines(out);
      return page.lines.empty() || std::find(lines.begin(), lines.end(), page.lines.back()) != lines.end();
    };
    EXPECT_TRUE(zolm_test::WaitUntil(complete, 20000)) << runner.Out() << runner.Err();
    // Compares the complete list, so a missing, additional or misplaced line fails even though the
    // wait looked only for the last one.
    EXPECT_EQ(page.lines, LogLines(runner.Out())) << runner.Out();
  }
}

// ------------------------------------------------------------ in the process

// At its exit a process ends the main engine the runner started, with its
// JavaScript context: the library's own shut-down finds none alive.
TEST(ZolmxmlExit, TheMainEngineEndsBeforeTheProcess) {
  // True means that this process has nothing left to do for the test, so the body ends here.
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  const std::string r = root.path();
  const std::string page = r + "/moxlang/hello.mlang";
  zolm_test::WriteFile(page, kHelloPage);
  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child continues without execv and runs the engine itself: the thread manager first, then
  // the engine's folders, the page, and last the runner on the main engine. Each failing step has
  // its own status, 3, 4 or 5, which tells the parent where it stopped.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    CYMThreadManager::Instance()->Init();
    markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance();
    if (engines->InitMarkVm(r, r + "/moxlang/", r + "/lib/", r + "/mldylibs/", false) != CYM_OK) _exit(3);
    if (engines->MainThread(page) != CYM_OK) _exit(4);
    zolm::zolmxml::CZOLMXml runner(engines->GetMainMarkVm());
    if (runner.Init() != CYM_OK) _exit(5);
    // exit, unlike _exit, runs the exit handlers and the destructors of static objects, and the
    // clean-up under test takes place there. The local `runner` is not destroyed on this path.
    exit(0);
  }
  // While the parent held this write end, the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Comes after the output has been read to its end. Waiting first could block both sides, the
  // child on a full pipe and the parent on the child.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_NE(std::string::npos, text.find("[INFO] clean up xml engine done")) << text;
  // This text would mean that a script context had outlived the main engine.
  EXPECT_EQ(std::string::npos, text.find("JavaScript context(s) alive")) << text;
}

typedef CTestService<CZOLMShmIPCStreamBase> CShmService;

// The runner's start inside the test process, with a service end listening
// on shared-memory IPC (0, 1). The process and its engines initialise once
// per process: each case runs in a process of its own.
class CreateProcessTest : public ::testing::Test, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 protected:
  void SetUp() override {
    // SetUp, TearDown and each test body repeat this check, because a plain return from one of
    // them does not keep GoogleTest from calling the others.
    if (zolm_test::RerunInFreshProcess()) return;
    capture_path = m_dir.path() + "/stdout.txt";
    ASSERT_EQ(CYM_OK, zolm::zolmclient::ZOLMProcessInit(0, nullptr));
    ASSERT_EQ(CYM_OK, CreateShmIPCServer(m_acceptor));
    // The fixture is the sink of the acceptor, so a connection arrives in
    // OnShmIPCConnectIndication. Listening starts before any test can ask the runner to connect.
    ASSERT_EQ(CYM_OK, m_acceptor->StartListen(this, qmemipc::CYMShmIPCAddr(0, 1)));
    const std::string page = m_root.path() + "/moxlang/sample.mlang";
    // The two log texts mark two moments: started when main runs, attached when the script
    // receives OnProcessRun.
    zolm_test::WriteFile(page,
                         "<moxlang scope=\"application\">"
                         "<function name=\"main\"><log>started</log></function>"
                         "<events><onevent event=\"OnProcessRun\"><log>attached</log></onevent></events>"
                         "</moxlang>");
    markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance();
    const std::string r = m_root.path();
    ASSERT_EQ(CYM_OK, engines->InitMarkVm(r, r + "/moxlang/", r + "/lib/", r + "/mldylibs/", false));
    // Must come before MainThread, which runs main; otherwise the started line would go to the
    // real standard output and be missing from the capture.
    StartCapture();
    ASSERT_EQ(CYM_OK, engines->MainThread(page));
    m_runner.reset(new zolm::zolmxml::CZOLMXml(engines->GetMainMarkVm()));
    ASSERT_EQ(CYM_OK, m_runner->Init());
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // The pointer is empty when SetUp stopped before the acceptor was made, as TearDown still runs
    // after a fatal failure there.
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_service.reset();
    // The condition is never true, so this only pumps for 20 milliseconds after the acceptor and
    // the service end are gone. The capture is still on, so output from that time stays in the
    // file.
    PumpUntil([] { return false; }, 20);
    StopCapture();
  }
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId*) override {
    // On a failed result the assertion returns at once, so m_attaches counts successful
    // connections only. A further connection replaces the service end of the one before.
    ASSERT_EQ(CYM_OK, result);
    m_service.reset(new CShmService());
    ++m_attaches;
    EXPECT_EQ(CYM_OK, m_service->SetTransportHandle(CYMAutoPtr<qmemipc::IYMShmIPCTransport>(transport)));
  }
  void StartCapture() {
    // Keeps a second descriptor on the real standard output for StopCapture to put back. A second
    // start without a stop between them would lose it.
    m_saved = dup(1);
    int fd = open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    moxbase::CYMStdoutRedirect(fd);
    close(fd);
  }
  void StopCapture() {
    // Negative when no capture was started or it has already been stopped, so calling this again
    // does nothing.
    if (m_saved < 0) return;
    moxbase::CYMStdoutRedirect(m_saved);
    close(m_saved);
    m_saved = -1;
  }
  std::string Captured() {
    // Text still buffered in the process is not yet in the file; without the flush a line already
    // logged could seem to be missing.
    moxbase::CYMStdoutFlush();
    return ReadFile(capture_path);
  }
  // Calls the method as the engine does for a script's remote event call.
  void CallCreateProcess(const std::map<std::string, std::string>& values, uint64_t session = 0,
                         uint64_t object = 0) {
    auto handler = markvm::IMarkVmEventHandler::Instance()->FindRemoteMethodHandler("zolm_create_process");
    // A failed assertion leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(static_cast<bool>(handler));
    markvm::XMLParams params;
    // Values are passed as text, so a test can hand over numbers that are too large, empty or not
    // numbers at all.
    for (const auto& v : values) params.AddParam(v.first, v.second);
    CYMMessageBlock block(0);
    handler(markvm::IMarkVmManager::Instance()->GetMainMarkVm(), session, object, "zolm_create_process", params,
            block);
  }

  zolm_test::TempRoot m_root;
  zolm_test::TempDir m_dir;
  std::string capture_path;
  int m_saved = -1;
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> m_acceptor;
  // Null until the first connection comes in, so a test has to wait for the attach before using
  // it.
  std::unique_ptr<CShmService> m_service;
  std::unique_ptr<zolm::zolmxml::CZOLMXml> m_runner;
  int m_attaches = 0;
};

TEST_F(CreateProcessTest, TheScriptAttachesTheRunnerAndHearsOnProcessRun) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The job number is larger than 16 bits: 70000 & 0xFFFF is 70000 - 65536 = 4464, which both the
  // sink and the service must see. The server number "1x" has to be read as 1, giving the address
  // (0, 1) on which the fixture listens.
  CallCreateProcess({{"jno", "70000"}, {"mynodeaddr", "1.2.3.4"}, {"server_jno", "0"}, {"server_serverno", "1x"}});
  zolm::zolmxml::CZOLMXmlMoxLang& sink = m_runner->GetSink();
  EXPECT_EQ(70000 & 0xFFFF, sink.GetJno());
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(0, 1), sink.GetServiceAddress());
  EXPECT_EQ(zolm::utils::CZOLMNodeAddress(CYMString("1.2.3.4")), sink.GetNodeAddress());
  ASSERT_TRUE(PumpUntil([&] { return Captured().find("] attached\n") != std::string::npos; }, 10000)) << Captured();
  ASSERT_TRUE(m_service != nullptr);
  ASSERT_EQ(1u, m_service->m_requests.size());
  EXPECT_EQ(70000 & 0xFFFF, m_service->m_requests[0].jno);
  EXPECT_LT(Captured().find("] started\n"), Captured().find("] attached\n"));
  // Its start-up over, the runner says so once: the service's start queue
  // goes on.
  auto notifies = [&] {
    // Counts afresh over everything the service end has received at each call, so it can serve
    // both as a wait condition and as the final check.
    size_t n = 0;
    for (const std::string& pdu : m_service->m_pdus)
      if (ZOLMGetMessageType(pdu.data()) == ZOLM_PROCESS_INIT_NOTIFY) ++n;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return notifies() >= 1; }, 10000));
  // Allows another 100 milliseconds for a second notice to arrive; checking right after the first
  // could not show that there is just one.
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(1u, notifies());
}

TEST_F(CreateProcessTest, AJnoOfZeroOrWithZeroLowBitsConnectsNothing) {
  if (zolm_test::RerunInFreshProcess()) return;
  // Each of these comes to 0: 65536 has no bits set in its low 16, and the empty text and the word
  // hold no number. The server values name the address being listened on, so the job number alone
  // prevents the connection.
  for (const char* jno : {"0", "65536", "", "none"}) {
    SCOPED_TRACE(jno);
    CallCreateProcess({{"jno", jno}, {"server_jno", "0"}, {"server_serverno", "1"}});
    EXPECT_EQ(0, m_runner->GetSink().GetJno());
  }
  // Pumps for 300 milliseconds so that a connection begun by mistake would have time to be
  // counted.
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(0, m_attaches);
}

TEST(ZolmxmlConfig, DefaultsAndTheFile) {
  zolm_test::TempRoot root;
  CYMThreadManager::Instance()->Init();
  // Written before the first use of the configuration in this test. The spaces around the equals
  // sign must not become part of the value.
  zolm_test::WriteFile(root.path() + "/conf/zolmxml.cfg", "[zolmxml]\nDefaultPage = start.mlang\n");
  zolm::zolmxml::CZOLMXmlConfig* config = zolm::zolmxml::CZOLMXmlConfig::Instance();
  EXPECT_EQ(config, zolm::zolmxml::CZOLMXmlConfig::Instance());
  EXPECT_EQ("start.mlang", std::string(config->GetDefaultPage()));
  // The configuration and the library function must agree on the root folder.
  EXPECT_EQ(std::string(GetBinHomePath()), std::string(config->GetRootPath()));
}

}  // namespace
