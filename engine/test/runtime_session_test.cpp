// Pages from files run as sessions: start order, scope, includes, handler
// lookup, the end element, the page cache, the log level, and a host that
// starts the main thread on a page.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "osal/osal.h"
#include "markvm/XmlClassElements.h"
#include "markvm/XmlStatements.h"
#include "jsengine/JSEngineMgr.h"
#include "runtime/XmlMsg.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"
#include "xmlparser/DefaultCallFlowManager.h"
#include "testsupport.h"
#include "page_test_support.h"

namespace session_test {

using namespace markvm;
using runtime_test::CRecordingSink;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;


// Tells the host callbacks in the same stream as the script's log lines.
class CPrintingSink : public CRecordingSink {
 public:
  // Prints to the stream that the script's log elements write to, so the place of the host call
  // among the script's lines can be checked, and then records the call as the base class does.
  int OnBundleCreate(CXmlSession* bundle) override {
    osal_printf("host: created %d\n", static_cast<int>(bundle->GetSessionId()));
    return CRecordingSink::OnBundleCreate(bundle);
  }
  int OnBundleDestroy(CXmlSession* bundle) override {
    osal_printf("host: destroyed %d\n", static_cast<int>(bundle->GetSessionId()));
    return CRecordingSink::OnBundleDestroy(bundle);
  }
};

// Each test writes its pages into a temporary folder, starts an engine on main.mlang, drives it
// with Post and Flush or with OnEngine, and compares Log() with the expected lines. Script logs
// and host calls share one list, so one comparison checks both their content and their order.
class SessionTest : public page_test::CEnginePageTest {
 protected:

  // The name may contain a folder, as in "lib/util.mlang", which lets a test build the layout that
  // its includes refer to. Returns the full path.
  std::string Page(const std::string& name, const std::string& text) {
    std::string path = m_dir.path() + "/" + name;
    zolm_test::WriteFile(path, text);
    return path;
  }
  // Starts an engine on `mainText` (a file main.mlang).
  void Start(const std::string& mainText) {
    ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(Page("main.mlang", mainText), &m_sink, nullptr));
  }
  // Writes `text` as the page `name` and creates an application session on it.
  uint64_t CreateApp(const std::string& name, const std::string& text) {
    XMLParams params;
    return m_engine->CreateBundleAPP(Page(name, text), params);
  }
  // Usable only after Start, which creates the engine.
  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  // Posts events to a session and waits until the engine handled them.
  void Post(uint64_t bundle, const char* name) {
    XMLParams params;
    CYMMessageBlock block(0);
    ASSERT_EQ(CYM_OK, m_engine->PostXMLEvent(bundle, 0, name, params, block));
  }
  // Sends an event to the main session and returns when it has been handled. It queues behind the
  // events posted before, so their log lines are complete by then. Call it before Log(), or lines
  // may be missing.
  void Flush() {
    XMLParams params;
    CYMMessageBlock block(0);
    m_engine->SendXMLEvent(0, 0, "flush", params, block);
  }
  // Blocks until `fn` has run on the engine thread, so lambdas may capture the test's locals by
  // reference and the results can be read right after the call.
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  // The script's log texts (the time prefix cut off) and host lines, in
  // order.
  Lines Log() const { return CEnginePageTest::Log("host: "); }

  CPrintingSink m_sink;
};

// A main page that logs nothing, for tests whose own page is a second session. It runs as session
// 0, and the first application created after it gets id 2.
const char kEmptyApp[] = "<moxlang scope=\"application\"/>";

}  // namespace

TEST_F(SessionTest, ASessionRunsTopLevelThenMainThenStartupThenTellsTheHost) {
  Start(kEmptyApp);
  uint64_t id = CreateApp("app.mlang",
                          "<moxlang scope=\"application\">\n"
                          "  <log>top</log>\n"
                          "  <function name=\"main\"><log>main</log></function>\n"
                          "  <events>\n"
                          "    <onevent event=\"bundleapp.startup\"><log>startup</log></onevent>\n"
                          "    <onevent event=\"ping\"><log>pong</log></onevent>\n"
                          "  </events>\n"
                          "</moxlang>\n");
  // A valid id is required before posting, since the ping below goes to that session.
  ASSERT_EQ(2u, id);
  Post(id, "ping");
  Flush();
  // The host hears of the session only after its start-up handler has run. The main page's session
  // 0 leaves no "host: created" line.
  EXPECT_EQ((Lines{"top", "main", "startup", "host: created 2", "pong"}), Log());
  OnEngine([&] { EXPECT_NE(nullptr, Engine()->GetContainer().LookupSession(id)->get_AppObj()); });
}

TEST_F(SessionTest, APageWithoutAnApplicationOrClassScopeDoesNotStart) {
  Start(kEmptyApp);
  struct SCase {
    const char* text;
    int expected;
  };
  // In turn: no scope at all, a scope with the wrong capital letter (the comparison is
  // case-sensitive), a class scope, which does start, and text that is not well-formed.
  const SCase cases[] = {
      {"<moxlang><function name=\"main\"><log>ran</log></function></moxlang>", CYM_ERROR_FAILURE},
      {"<moxlang scope=\"Application\"><function name=\"main\"><log>ran</log></function></moxlang>", CYM_ERROR_FAILURE},
      {"<moxlang scope=\"class\"><function name=\"main\"><log>class ran</log></function></moxlang>", CYM_OK},
      {"<moxlang scope=\"application\"><log>unclosed</moxlang>", CYM_ERROR_FAILURE},
  };
  int index = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string page = Page("p" + std::to_string(index++) + ".mlang", c.text);
    int rv = -1;
    size_t sessions = 0;
    OnEngine([&] {
      CXmlSession* session = nullptr;
      // `index` was already raised when the page was named, so the four cases use the ids 11 to
      // 14. The class page is the third, hence "host: destroyed 13" below.
      rv = Engine()->GetContainer().CreateSession(10 + index, page, session, false);
      sessions = Engine()->GetContainer().GetSize();
    });
    EXPECT_EQ(c.expected, rv);
    // The main session always counts as one, and a started page makes two. A refused page must not
    // leave a half-made session behind.
    EXPECT_EQ(c.expected == CYM_OK ? 2u : 1u, sessions);
    // Removes the session again so that the next case starts from a count of one.
    if (c.expected == 0) OnEngine([&] { Engine()->GetContainer().DeleteSession(10 + index); });
  }
  // "ran" is absent: the refused pages did not reach their main function.
  EXPECT_EQ((Lines{"class ran", "host: destroyed 13"}), Log());
  // Each of the three refused pages is reported to the host once, the two with a wrong scope as
  // well as the malformed one.
  EXPECT_EQ(3u, m_sink.Get(m_sink.m_parserErrors).size());
}

TEST_F(SessionTest, ADuplicateSessionIdIsRefusedBeforeThePageRuns) {
  Start(kEmptyApp);
  const std::string page =
      Page("dup.mlang", "<moxlang scope=\"application\"><log>top</log>"
                        "<function name=\"main\"><log>dup main</log></function></moxlang>");
  int rv = -1;
  CXmlSession* before = nullptr;
  CXmlSession* after = nullptr;
  OnEngine([&] {
    before = Engine()->GetContainer().LookupSession(0);
    // Starts from a value that is not null and is not used as an object, so that finding null
    // afterwards proves the call cleared the output on refusal.
    CXmlSession* session = reinterpret_cast<CXmlSession*>(1);
    rv = Engine()->GetContainer().CreateSession(0, page, session, false);
    EXPECT_EQ(nullptr, session);
    after = Engine()->GetContainer().LookupSession(0);
  });
  EXPECT_EQ(CYM_ERROR_FOUND, rv);
  EXPECT_EQ(before, after);
  // Neither "top" nor "dup main" was logged, so the id is checked before any of the page's steps
  // run.
  EXPECT_EQ(Lines{}, Log());
}

TEST_F(SessionTest, AnIncludedFunctionIsCallableAndTheMainPagesFunctionWins) {
  Page("lib/util.mlang",
       "<moxlang>\n"
       "  <function name=\"fromInclude\"><log>from the include</log></function>\n"
       "  <function name=\"both\"><log>the include's both</log></function>\n"
       "  <events><onevent event=\"inc.ev\"><log>include handler</log></onevent></events>\n"
       "</moxlang>\n");
  Start("<moxlang scope=\"application\">\n"
        "  <include src=\"lib/util.mlang\"/>\n"
        "  <include src=\"missing.mlang\" insert=\"false\"/>\n"
        "  <function name=\"both\"><log>the main page's both</log></function>\n"
        "</moxlang>\n");
  // The missing include, marked insert="false", did not keep the page from starting.
  ASSERT_NE(nullptr, Engine()->GetContainer().LookupSession(0));
  EXPECT_EQ(CYM_OK, m_engine->RunXmlFuntion("fromInclude"));
  EXPECT_EQ(CYM_OK, m_engine->RunXmlFuntion("both"));
  Post(0, "inc.ev");
  Flush();
  int missing = -1;
  // Asked on the engine thread because only there does the call return the result of the run; from
  // the host it would merely report that the request was queued.
  OnEngine([&] { missing = Engine()->RunXmlFuntion("nothing"); });
  EXPECT_EQ(CYM_ERROR_FAILURE, missing);
  // The included page gives its function and its event handler to the main page, but where both
  // define "both" the main page's version runs.
  EXPECT_EQ((Lines{"from the include", "the main page's both", "include handler"}), Log());
}

TEST_F(SessionTest, AFailingFunctionIsReportedToItsCaller) {
  Start("<moxlang scope=\"application\">\n"
        "  <function name=\"bad\"><script></script><log>never</log></function>\n"
        "  <function name=\"good\"><log>good</log></function>\n"
        "</moxlang>\n");
  int results[3] = {-1, -1, -1};
  // Calls the session directly to tell three results apart: a function whose empty script fails, a
  // name that does not exist, and a success. The failing step also stops its function, so "never"
  // is not logged.
  OnEngine([&] {
    CXmlSession* main = Engine()->GetContainer().LookupSession(0);
    results[0] = main->ExecuteFunction(nullptr, "bad");
    results[1] = main->ExecuteFunction(nullptr, "absent");
    results[2] = main->ExecuteFunction(nullptr, "good");
  });
  EXPECT_EQ((std::vector<int>{CYM_ERROR_FAILURE, CYM_ERROR_NAME_NOT_FOUND, CYM_OK}), std::vector<int>(results, results + 3));
  EXPECT_EQ((Lines{"good"}), Log());
}

TEST_F(SessionTest, HandlersAreLookedUpExactlyFirstThenByPattern) {
  Start("<moxlang scope=\"application\"><events>\n"
        "  <onevent event=\"net.*\"><log>pattern &lt;$=x$&gt;</log></onevent>\n"
        "  <onevent event=\"net.up\"><log>exact</log></onevent>\n"
        "  <onevent event=\"a?c\"><log>one character</log></onevent>\n"
        "  <onevent event=\"net.up\"><log>second exact</log></onevent>\n"
        "</events></moxlang>\n");
  // "net.up" runs the first exact handler alone, although the pattern stands earlier in the page.
  // "abc" matches "a?c", while "abbc" and "ac" do not, because "?" stands for exactly one
  // character. "net.down" is left to "net.*".
  for (const char* name : {"net.up", "abc", "abbc", "ac", "net.down"}) Post(0, name);
  Flush();
  // "pattern ..." carries a definition form naming no definition: it
  // becomes nothing.
  EXPECT_EQ((Lines{"exact", "one character", "pattern "}), Log());
}

TEST_F(SessionTest, EndInAHandlerRunsTheShutdownHandlerFirstThenEndsTheSession) {
  Start(kEmptyApp);
  uint64_t id = CreateApp("ending.mlang",
                          "<moxlang scope=\"application\"><events>\n"
                          "  <onevent event=\"stop\"><log>stopping</log><end/><log>never</log></onevent>\n"
                          "  <onevent event=\"~bundleapp.shutdown\"><log>shutdown</log><end/></onevent>\n"
                          "</events></moxlang>\n");
  ASSERT_EQ(2u, id);
  Post(id, "stop");
  Flush();
  // The post itself still succeeds, since it only queues the event; Post would fail the test
  // otherwise.
  Post(id, "stop");  // the session is gone: nothing runs
  Flush();
  // The end element skips the rest of its own handler, so "never" is missing. The second end,
  // inside the shutdown handler, does not start that handler again: "shutdown" appears once.
  EXPECT_EQ((Lines{"host: created 2", "stopping", "shutdown", "host: destroyed 2"}), Log());
}

TEST_F(SessionTest, AStartupHandlerThatEndsTheSessionLeavesNoSessionAndNoCreateCall) {
  Start(kEmptyApp);
  const std::string page =
      Page("short.mlang",
           "<moxlang scope=\"application\"><events>"
           "<onevent event=\"bundleapp.startup\"><log>starting</log><end/></onevent>"
           "</events></moxlang>");
  int rv = -1;
  size_t sessions = 0;
  OnEngine([&] {
    XMLParams none;
    CXmlSession* session = nullptr;
    rv = Engine()->GetContainer().CreateSession(5, page, none, session, false);
    // Success does not promise a session: the code is CYM_OK, yet the pointer is null because the
    // session ended during its own start. A caller must check both.
    EXPECT_EQ(nullptr, session);
    sessions = Engine()->GetContainer().GetSize();
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ(1u, sessions);
  EXPECT_EQ((Lines{"starting", "host: destroyed 5"}), Log());
}

TEST_F(SessionTest, TheLogLevelFiltersBothWays) {
  Start("<moxlang scope=\"application\"><events>\n"
        "  <onevent event=\"go\"><log level=\"3\">three</log><log level=\"5\">five</log>"
        "<log>zero</log><log level=\"x\">not a number</log></onevent>\n"
        "</events></moxlang>\n");
  Post(0, "go");
  Flush();
  EXPECT_EQ((Lines{"three", "five", "zero", "not a number"}), Log());
  // With the level at 5 only the entry marked 5 passes. A missing level and one that is not a
  // number are both held back like a low one.
  OnEngine([&] { Engine()->GetLogObject().set_level(5); });
  Post(0, "go");
  Flush();
  EXPECT_EQ((Lines{"three", "five", "zero", "not a number", "five"}), Log());
  OnEngine([&] {
    // The level is lowered to 0 first, so that the silence below comes from the switch and not
    // from the level.
    Engine()->GetLogObject().set_level(0);
    Engine()->GetLogObject().set_logturnoff(true);
  });
  Post(0, "go");
  Flush();
  // Still the five lines from the first two rounds.
  EXPECT_EQ(5u, Log().size());
}

TEST_F(SessionTest, TheTextRunsAsAShortLivedSession) {
  Start(kEmptyApp);
  int rv = -1;
  int empty = -1;
  OnEngine([&] {
    // The text runs to its end inside this call, under id 2, and its session is deleted before the
    // call returns. The host hears of the end but not of a creation.
    rv = Engine()->MoxLangRunSimpleString(
        "<moxlang scope=\"application\"><function name=\"main\"><log>from text</log></function></moxlang>");
    empty = Engine()->MoxLangRunSimpleString("");
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ(CYM_ERROR_FAILURE, empty);
  EXPECT_EQ((Lines{"from text", "host: destroyed 2"}), Log());
  EXPECT_EQ(1u, Engine()->GetContainer().GetSize());
}

// The engine's compiled scripts go with a page that goes away (here the
// page of a short-lived session); texts are compiled again afterwards.
TEST_F(SessionTest, CompiledScriptsGoWithThePage) {
  Start(kEmptyApp);
  OnEngine([&] {
    CJSEngineMgr* js = Engine()->GetCJSEngine();
    ASSERT_NE(nullptr, js);
    // The 6 is the length of the script text "2 * 21".
    ASSERT_EQ(CYM_OK, js->Evaluate("2 * 21", 6, nullptr));
    EXPECT_EQ(1u, js->CompiledScripts());
    EXPECT_EQ(CYM_OK, Engine()->MoxLangRunSimpleString(
                          "<moxlang scope=\"application\"><function name=\"main\"><script>var once = 3 * 7;"
                          "</script><log>ran</log></function></moxlang>"));
    // The count drops to 0, not to 1: the script evaluated earlier goes too, although it did not
    // belong to the page.
    EXPECT_EQ(0u, js->CompiledScripts());
    ASSERT_EQ(CYM_OK, js->Evaluate("2 * 21", 6, nullptr));
    EXPECT_EQ(1u, js->CompiledScripts());
  });
  EXPECT_EQ((Lines{"ran", "host: destroyed 2"}), Log());
}

TEST_F(SessionTest, AMissingLocalContextIsTracedNotDumped) {
  Start(kEmptyApp);
  // Set up before the lookup so that it catches the trace written during it.
  CTraceRecorder traces;
  OnEngine([&] {
    // An element that belongs to no page, so the session can have no context for it.
    CXmlLog orphan;
    EXPECT_EQ(nullptr, Engine()->GetContainer().LookupSession(0)->getContextByElement(&orphan));
  });
  EXPECT_EQ(1u, traces.With("no local context for the element log").size());
}

// The session's own step loop runs an element's steps in a context without
// a VM, and a context named for the steps becomes the JavaScript's.
TEST_F(SessionTest, TheSessionsStepLoopRunsAnElementInItsContext) {
  // The escaped "&lt;%= ... %&gt;" reaches the engine as an expression to evaluate. It reads `n`
  // through `context`, so "n=5" appears only if the JavaScript sees the context the steps were
  // started with.
  Start("<moxlang scope=\"application\"><int32 name=\"n\" value=\"5\"/>"
        "<function name=\"f\"><log>one</log><log>n=&lt;%= context.n.toString() %&gt;</log></function></moxlang>");
  int rv = 0;
  OnEngine([&] {
    CXmlSession* session = Engine()->GetContainer().LookupSession(0);
    ASSERT_NE(nullptr, session);
    CXmlContext* main = nullptr;
    session->GetContext(&main);
    CXmlPage* page = nullptr;
    session->GetPage(&page);
    CXmlRoot* root = page ? page->Root() : nullptr;
    CXmlFunction* f = nullptr;
    ASSERT_TRUE(root && root->GetFunction("f", &f) == CYM_OK);
    // Runs the function's steps in the session's main context, which the check below then finds as
    // the current one.
    rv = session->ExecuteVM(f, main);
    EXPECT_EQ(main, session->GetXIContext());
  });
  EXPECT_EQ(XML_STEP_RETURN, rv);  // a function's end returns to a caller it has not here
  EXPECT_EQ((Lines{"one", "n=5"}), Log());
}

TEST(PageLoader, TheCacheServesEveryLaterLoadAndIncludeCyclesEnd) {
  CYMThreadManager::Instance()->Init();
  zolm_test::TempDir dir;
  const std::string main = dir.path() + "/a.mlang";
  // Sets up two traps at once: a.mlang includes b.mlang twice, and b.mlang includes a.mlang again.
  zolm_test::WriteFile(main, "<moxlang scope=\"application\"><include src=\"b.mlang\"/><include src=\"b.mlang\"/>"
                             "<function name=\"f\"/></moxlang>");
  zolm_test::WriteFile(dir.path() + "/b.mlang", "<moxlang><include src=\"a.mlang\"/><function name=\"g\"/><class name=\"K\"/></moxlang>");
  CDefaultCallFlowManager loader(nullptr);
  CXmlPage* page = nullptr;
  ASSERT_EQ(CYM_OK, loader.LoadPage(main, false, page));
  CXmlPage* again = nullptr;
  ASSERT_EQ(CYM_OK, loader.LoadPage(main, false, again));
  // The second load returns the same page object instead of parsing the file again.
  EXPECT_EQ(page, again);
  ASSERT_EQ(CYM_OK, loader.BuildPage(page));
  // One entry for each file, so neither the repeated include nor the cycle back to a.mlang added
  // another.
  EXPECT_EQ(2u, loader.GetCacheSize());
  ASSERT_EQ(CYM_OK, loader.BuildMergePage(page));
  CXmlFunction* g = nullptr;
  EXPECT_EQ(CYM_OK, page->Root()->GetFunction("g", &g));
  // Merged once: one copy of "g" below the main root.
  int copies = 0;
  // Counts only direct children of the root. A merge that followed both includes would leave two
  // functions named "g".
  for (CXmlElement* child : page->Root()->Children()) {
    auto* function = dynamic_cast<CXmlFunction*>(child);
    if (function && function->get_name() == "g") ++copies;
  }
  EXPECT_EQ(1, copies);
  CXmlClass* k = nullptr;
  EXPECT_EQ(CYM_OK, page->Root()->GetClass("K", &k));
  // Merging moves the class under the main root, so its parent is that root and no longer the
  // included page's.
  EXPECT_EQ(page->Root(), k->GetParentElement());
}

TEST(PageLoader, IncludesResolveThroughTheirFoldersAndEnvironmentNames) {
  CYMThreadManager::Instance()->Init();
  zolm_test::TempDir dir;
  const std::string base = dir.path();
  zolm_test::WriteFile(base + "/s/a.mlang", "<moxlang scope=\"application\"/>");
  zolm_test::WriteFile(base + "/s/sub/c.mlang", "<moxlang/>");
  // A second file with the same relative name, so the result shows which folder is searched first.
  zolm_test::WriteFile(base + "/sub/c.mlang", "<moxlang/>");
  zolm_test::WriteFile(base + "/env/x.mlang", "<moxlang/>");
  CDefaultCallFlowManager loader(nullptr);
  CXmlPage* page = nullptr;
  ASSERT_EQ(CYM_OK, loader.LoadPage(base + "/s/a.mlang", false, page));
  // The including page's folder comes before the main page's.
  EXPECT_EQ(base + "/s/sub/c.mlang", std::string(loader.FindPage(base + "/s/a.mlang", "sub/c.mlang")));
  // A page found in no folder gives an empty path.
  EXPECT_EQ("", std::string(loader.FindPage(base + "/s/a.mlang", "nowhere.mlang")));
  setenv("MARKVM_TEST_INCLUDES", (base + "/env").c_str(), 1);
  CXmlPage* included = nullptr;
  // The name in "$(...)" is replaced by the variable's value, which makes the path complete, so no
  // including page is needed.
  EXPECT_EQ(CYM_OK, loader.BuildPageLoadPage("", "$(MARKVM_TEST_INCLUDES)/x.mlang", false, included));
  EXPECT_NE(nullptr, included);
  // Refused forms: a name without parentheses, a missing closing parenthesis, a variable that is
  // not set, a lone "$" and an empty path.
  for (const char* bad : {"$MARKVM_TEST_INCLUDES/x.mlang", "$(MARKVM_TEST_INCLUDES", "$(MARKVM_UNSET_NAME)/x", "$", ""}) {
    EXPECT_EQ(CYM_ERROR_FAILURE, loader.BuildPageLoadPage("", bad, false, included)) << bad;
  }
  // A file that does not parse leaves its report as the last parser error.
  zolm_test::WriteFile(base + "/empty.mlang", "");
  EXPECT_EQ(CYM_ERROR_FAILURE, loader.LoadPage(base + "/empty.mlang", false, page));
  EXPECT_NE(std::string::npos, std::string(loader.GetParserError()).find("no element found"));
  // The environment belongs to the whole process, so the name is removed again for the tests that
  // follow.
  unsetenv("MARKVM_TEST_INCLUDES");
}

// A host program's start: InitMarkVm with its folders, MainThread on a page;
// the page's "main" has logged when MainThread returns. The manager's folders
// are set once and its main engine starts once: in a process of its own.
TEST(HostProgram, MainThreadOnTheHelloPageLogsTheLine) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  zolm_test::TempDir dir;
  // Writing a file into each folder is what creates the folders that InitMarkVm is given.
  for (const char* sub : {"home", "inc", "lib", "mod"}) zolm_test::WriteFile(dir.path() + "/" + sub + "/.keep", "");
  const std::string page = dir.path() + "/hello.mlang";
  zolm_test::WriteFile(page,
                       "<moxlang scope=\"application\"><function name=\"main\"><log>hello</log></function></moxlang>");
  std::string text;
  {
    zolm_test::StdoutCapture capture(dir.path() + "/stdout.txt");
    IMarkVmManager* manager = IMarkVmManager::Instance();
    ASSERT_EQ(CYM_OK, manager->InitMarkVm(dir.path() + "/home", dir.path() + "/inc", dir.path() + "/lib",
                                     dir.path() + "/mod", false));
    ASSERT_EQ(CYM_OK, manager->MainThread(page));
    // Read while the capture is still open, and right after MainThread returns, so the line must
    // have been written by then.
    text = capture.Text();
    manager->DestroyThread(0);
  }
  // Wants "hello" on a line of its own behind a bracketed date and a time with three decimals;
  // other output may surround that line.
  std::regex line(R"((^|\n)\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] hello\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

}  // namespace session_test
