#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime_test_support.h"

using namespace runtime_test;
using zolm_test::PumpUntil;
using zolm_test::WaitUntil;

namespace {

class EngineTest : public RuntimeTest {};

CYMMessageBlock* BlockOf(const std::string& text) {
  CYMMessageBlock* block = new CYMMessageBlock(text.size());
  block->Write(text.data(), text.size());
  return block;
}

}  // namespace

TEST_F(EngineTest, SeveralEnginesStartAndStopFromHostThreadsAtOnce) {
  const int kHosts = 4;
  std::vector<CYMThread*> hosts(kHosts, nullptr);
  for (CYMThread*& host : hosts) ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(host));
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::vector<uint64_t> engines(kHosts, 0);
  std::vector<int> startupBeforeReturn(kHosts, 0);
  std::vector<int> pingBeforeStopReturned(kHosts, 0);
  for (int i = 0; i < kHosts; ++i) {
    zolm_test::PostTo(hosts[i], [&, i] {
      CYMAutoPtr<IMarkVm> engine = NewEngine();
      engines[i] = engine->GetXmlThreadId();
      EXPECT_EQ(CYM_OK, engine->StartEngine(m_page, nullptr, nullptr));
      // The start-up (main bundle made, "bundleapp.startup" handled) has
      // run when StartEngine returns.
      startupBeforeReturn[i] = static_cast<int>(EventLog().OfId(engines[i], "bundleapp.startup").size());
      // All engines run at the same time before any of them stops.
      ++running;
      EXPECT_TRUE(WaitUntil([&] { return running.load() == kHosts; }, 10000));
      XMLParams params;
      CYMMessageBlock block(0);
      EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, "ping", params, block));
      // The stop is queued behind the ping, which has run when it returns.
      EXPECT_EQ(CYM_OK, engine->StoptEngine());
      pingBeforeStopReturned[i] = static_cast<int>(EventLog().OfId(engines[i], "ping").size());
      engine.Reset();  // the last reference: the engine and its thread go
      ++done;
      return 0;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kHosts; }, 20000));
  std::set<std::thread::id> engineThreads;
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(1, startupBeforeReturn[i]) << i;
    EXPECT_EQ(1, pingBeforeStopReturned[i]) << i;
    for (const CEventRecord& r : EventLog().OfId(engines[i])) {
      EXPECT_TRUE(r.engineThread) << r.name;
      engineThreads.insert(r.thread);
    }
  }
  EXPECT_EQ(static_cast<size_t>(kHosts), engineThreads.size());  // one thread per engine, all alive at once
  for (CYMThread* host : hosts) CYMThreadManager::Instance()->DestroyThread(host);
}

TEST_F(EngineTest, StartAndStopReportAndAMissingPageStartsNothing) {
  CRecordingSink sink;
  CYMAutoPtr<IMarkVm> missing = NewEngine();
  EXPECT_EQ(CYM_ERROR_FAILURE, missing->StartEngine(m_dir.path() + "/none.mlang", &sink, nullptr));
  EXPECT_EQ(nullptr, AsEngine(missing)->GetEngineThread());
  EXPECT_TRUE(sink.Get(sink.m_started).empty());

  zolm_test::CaptureStdout();
  CYMAutoPtr<IMarkVm> engine = StartedEngine(&sink);
  CMarkVm* vm = AsEngine(engine);
  std::vector<CYMString> started = sink.Get(sink.m_started);
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(vm->GetMainPage() + "/0/" + U64ToStr(vm->GetXmlThreadId()), started[0]);
  std::list<CYMString> paths;
  vm->GetPathList(paths);
  EXPECT_EQ(OSAL_GetRealPath(m_dir.path().c_str()), paths.back());  // the page's folder
  EXPECT_EQ(CYM_OK, engine->StoptEngine());
  std::string out = zolm_test::GetCapturedStdout();
  size_t clean = out.find("[INFO] clean up xml engine\n");
  size_t cleanDone = out.find("[INFO] clean up xml engine done!!!!!\n");
  EXPECT_NE(std::string::npos, out.find("python module disnable ,try to init markvm\n"));
  ASSERT_NE(std::string::npos, clean);
  ASSERT_NE(std::string::npos, cleanDone);
  EXPECT_LT(clean, cleanDone);
  // Stopped: the bundles are gone, events find none.
  EXPECT_EQ(0u, vm->GetContainer().GetSize());
}

// An engine still running when the process exits (never stopped, or whose
// last reference went on its own thread as main returned) ends, with its
// thread and JavaScript context, before the JavaScript library shuts down:
// no context is left alive then. The case runs itself again as a program
// that starts such an engine and exits.
TEST_F(EngineTest, AnEngineLeftRunningAtExitEndsBeforeTheJavaScriptLibrary) {
  if (getenv("MARKVM_EXIT_CHILD")) {
    zolm_test::WriteFile(m_page,
                         "<moxlang scope=\"application\"><function name=\"main\"><script>1 + 1</script>"
                         "</function></moxlang>\n");
    static CYMAutoPtr<IMarkVm>* s_left = new CYMAutoPtr<IMarkVm>(StartedEngine());
    (void)s_left;
    CYMStdoutFlush();
    std::exit(0);
  }
  const std::string program = "/proc/self/exe";
  const std::string filter = "--gtest_filter=EngineTest.AnEngineLeftRunningAtExitEndsBeforeTheJavaScriptLibrary";
  const std::string errPath = m_dir.path() + "/child.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = {"MARKVM_EXIT_CHILD=1", "ZOLM_TRACE=stderr"};
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ZOLM_TRACE=", 11) != 0) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = -1;
  ASSERT_EQ(0, posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(errPath);
  std::stringstream trace;
  trace << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << trace.str();
  EXPECT_EQ(std::string::npos, trace.str().find("JavaScript context(s) alive")) << trace.str();
}

TEST_F(EngineTest, EventsPostedBeforeTheStartAreRefusedLaterOnesArriveInOrder) {
  CYMAutoPtr<IMarkVm> engine = NewEngine();
  CMarkVm* vm = AsEngine(engine);
  XMLParams params;
  std::unique_ptr<CYMMessageBlock> block(BlockOf("early"));
  EXPECT_EQ(CYM_ERROR_FAILURE, engine->PostXMLEvent(0, 0, "early", params, *block));
  EXPECT_EQ(5u, block->GetChainedLength());  // refused: not consumed
  EXPECT_EQ(CYM_ERROR_FAILURE, engine->SimplePostXMLEvent("early", "x"));
  EXPECT_EQ(CYM_ERROR_FAILURE, engine->ActiveThread());  // no thread to touch yet
  EXPECT_EQ(0u, engine->PrintObjectInfo().size());

  ASSERT_EQ(CYM_OK, engine->StartEngine(m_page, nullptr, nullptr));
  for (const char* name : {"a", "b", "c"}) {
    CYMMessageBlock empty(0);
    EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, name, params, empty));
  }
  CYMMessageBlock empty(0);
  EXPECT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "sync", params, empty));
  // The sent event has been handled when SendXMLEvent returns.
  std::vector<CYMString> expected = {"bundleapp.startup", "a", "b", "c", "sync"};
  EXPECT_EQ(expected, EventLog().NamesOf(vm));
}

TEST_F(EngineTest, ParametersBlocksAndCookieCrossThreadsIntact) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  XMLParams params;
  params.AddParam("transportid", "t1");
  params.AddParam("empty", "");
  params.AddParam("binary", CYMString("a\0b", 3));
  std::string first(3000, 'x');
  first[10] = '\0';
  CYMMessageBlock* block = BlockOf(first);
  block->Append(BlockOf("second"));
  int cookie = 0;
  ASSERT_EQ(CYM_OK, engine->PostXMLEventWithCookie(0, 0, "data", params, *block, &cookie));
  EXPECT_EQ(0u, block->GetChainedLength());  // the caller's block is read to its end
  // The caller frees its block at once; the event keeps its data.
  block->DestroyChained();
  params.AddParam("transportid", "changed");

  ASSERT_TRUE(EventLog().WaitFor(vm, "data"));
  CEventRecord r = EventLog().Of(vm, "data")[0];
  EXPECT_EQ(0u, r.session);
  EXPECT_EQ(&cookie, r.cookie);
  EXPECT_EQ(nullptr, r.classObject);
  EXPECT_TRUE(r.engineThread);
  EXPECT_EQ(3u, r.params.GetCount());
  EXPECT_EQ("t1", r.params.GetParam("transportid"));
  EXPECT_EQ(CYMString("a\0b", 3), r.params.GetParam("binary"));
  EXPECT_EQ(first + "second", r.data);

  // The simple form carries "eventdata" alone to the main bundle.
  ASSERT_EQ(CYM_OK, engine->SimplePostXMLEvent("hello", "payload"));
  ASSERT_TRUE(EventLog().WaitFor(vm, "hello"));
  r = EventLog().Of(vm, "hello")[0];
  EXPECT_EQ(0u, r.session);
  EXPECT_EQ(1u, r.params.GetCount());
  EXPECT_EQ("payload", r.params.GetParam("eventdata"));
  EXPECT_EQ("", r.data);
}

TEST_F(EngineTest, ReservedNamesAndObjectIdsDecideWhereAnEventGoes) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  CValueObject* classObject = nullptr;
  CValueObject* plainValue = nullptr;
  OnEngine(engine, [&] {
    classObject = vm->CreateDataType(OBJ_CLASS);
    plainValue = vm->CreateDataType(OBJ_EVENT);
  });
  ASSERT_TRUE(classObject && plainValue);

  struct Case {
    const char* name;
    uint64_t objectId;
    int result;
    bool delivered;
    CValueObject* handlerClass;
  } cases[] = {
      {"bundleapp.startup", 0, CYM_ERROR_FAILURE, false, nullptr},
      {"~bundleapp.shutdown", 0, CYM_ERROR_FAILURE, false, nullptr},
      {"to.value", plainValue->GetObjectId(), CYM_ERROR_FAILURE, false, nullptr},
      {"to.class", classObject->GetObjectId(), CYM_OK, true, classObject},
      {"to.unknown", 999999, CYM_OK, true, nullptr},
      {"to.bundle", 0, CYM_OK, true, nullptr},
  };
  for (const Case& c : cases) {
    XMLParams params;
    std::unique_ptr<CYMMessageBlock> block(BlockOf("d"));
    EXPECT_EQ(c.result, engine->SendXMLEvent(0, c.objectId, c.name, params, *block)) << c.name;
    EXPECT_EQ(c.result == CYM_OK ? 0u : 1u, block->GetChainedLength()) << c.name;
    std::vector<CEventRecord> got = EventLog().Of(vm, c.name);
    if (!c.delivered) {
      // Only the start-up's own "bundleapp.startup" is there.
      EXPECT_EQ(std::string(c.name) == "bundleapp.startup" ? 1u : 0u, got.size()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, got.size()) << c.name;
    EXPECT_EQ(c.handlerClass, got[0].classObject) << c.name;
  }
  // A class object that is gone by the time the event runs is no handler.
  uint64_t id = classObject->GetObjectId();
  OnEngine(engine, [&] {
    classObject->DestroyGC();
    plainValue->DestroyGC();
  });
  XMLParams params;
  CYMMessageBlock block(0);
  EXPECT_EQ(CYM_OK, engine->SendXMLEvent(0, id, "late", params, block));
  ASSERT_EQ(1u, EventLog().Of(vm, "late").size());
  EXPECT_EQ(nullptr, EventLog().Of(vm, "late")[0].classObject);
}

TEST_F(EngineTest, ThreadActivationRaisesItsEventsInTheMainBundle) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  // From the engine thread the event is pushed and runs after the current
  // work; from a host thread it travels as a message.
  std::atomic<int> raised{-1};
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    if (event->GetName() == "go") raised = vm->DeactiveThread();
  };
  EXPECT_EQ(CYM_OK, engine->ActiveThread());
  XMLParams params;
  CYMMessageBlock block(0);
  EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, "go", params, block));
  ASSERT_TRUE(EventLog().WaitFor(vm, "~thread.deactive"));
  EXPECT_EQ(0, raised.load());
  std::vector<CYMString> expected = {"bundleapp.startup", "thread.active", "go", "~thread.deactive"};
  EXPECT_EQ(expected, EventLog().NamesOf(vm));
  for (const CEventRecord& r : EventLog().Of(vm)) EXPECT_EQ(0u, r.session) << r.name;
}

TEST_F(EngineTest, BundlesAreMadeAndEndedOnTheEngineThread) {
  CRecordingSink sink;
  CYMAutoPtr<IMarkVm> unstarted = NewEngine();
  XMLParams params;
  EXPECT_EQ(static_cast<uint64_t>(-1), unstarted->CreateBundleAPP(m_page, params));
  EXPECT_EQ(CYM_ERROR_FAILURE, unstarted->DestroyBundleAPP(2));

  CYMAutoPtr<IMarkVm> engine = StartedEngine(&sink);
  CMarkVm* vm = AsEngine(engine);
  EXPECT_EQ(0u, engine->GetMainBundleId());
  std::string other = m_dir.path() + "/sub/other.mlang";
  zolm_test::WriteFile(other, "<moxlang scope=\"application\"/>\n");
  EXPECT_EQ(2u, engine->CreateBundleAPP(other, params));
  EXPECT_EQ(3u, engine->CreateBundleAPP(other, params));
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), sink.Get(sink.m_created));
  std::list<CYMString> paths;
  vm->GetPathList(paths);
  EXPECT_EQ(OSAL_GetRealPath((m_dir.path() + "/sub").c_str()), paths.back());

  XMLParams none;
  CYMMessageBlock block(0);
  EXPECT_EQ(CYM_OK, engine->SendXMLEvent(3, 0, "to3", none, block));
  ASSERT_EQ(1u, EventLog().Of(vm, "to3").size());
  EXPECT_EQ(3u, EventLog().Of(vm, "to3")[0].session);

  EXPECT_EQ(CYM_OK, engine->DestroyBundleAPP(3));
  std::vector<CEventRecord> shutdown = EventLog().Of(vm, "~bundleapp.shutdown");
  ASSERT_EQ(1u, shutdown.size());
  EXPECT_EQ(3u, shutdown[0].session);
  EXPECT_EQ("", shutdown[0].params.GetParam("eventdata"));
  EXPECT_EQ((std::vector<uint64_t>{3}), sink.Get(sink.m_destroyed));
  EXPECT_EQ(CYM_OK, engine->SendXMLEvent(3, 0, "to3", none, block));  // no such bundle: nothing runs
  EXPECT_EQ(1u, EventLog().Of(vm, "to3").size());
  EXPECT_EQ(CYM_OK, engine->DestroyBundleAPP(77));  // unknown: released all the same

  // A page that does not load: the caller still gets its id (the freed 3),
  // and the host hears of the failure.
  EXPECT_EQ(3u, engine->CreateBundleAPP(m_dir.path() + "/missing.mlang", params));
  EXPECT_EQ((std::vector<uint64_t>{3}), sink.Get(sink.m_parserErrors));
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), sink.Get(sink.m_created));

  // Without the main bundle no further bundle is made.
  EXPECT_EQ(CYM_OK, engine->DestroyBundleAPP(0));
  EXPECT_EQ(static_cast<uint64_t>(-1), engine->CreateBundleAPP(other, params));
}

TEST_F(EngineTest, WaitingOperationsCalledOnTheEngineThreadRunAtOnce) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  std::atomic<bool> finished{false};
  uint64_t bundle = 0;
  int destroyed = -1;
  size_t reportLines = 0;
  std::vector<CYMString> seenInside;
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    if (event->GetName() != "nest") return;
    XMLParams params;
    CYMMessageBlock block(0);
    EXPECT_EQ(CYM_OK, vm->SendXMLEvent(0, 0, "inner", params, block));
    seenInside = EventLog().NamesOf(vm);
    bundle = vm->CreateBundleAPP(m_page, params);
    destroyed = vm->DestroyBundleAPP(bundle);
    CYMString report = vm->PrintObjectInfo();
    reportLines = std::count(report.begin(), report.end(), '\n');
    finished = true;
  };
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, "nest", params, block));
  ASSERT_TRUE(WaitUntil([&] { return finished.load(); }, 10000));
  // "inner" ran inside the handler of "nest", before it was recorded.
  EXPECT_EQ((std::vector<CYMString>{"bundleapp.startup", "inner"}), seenInside);
  EXPECT_EQ(2u, bundle);
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(83u, reportLines);
}

TEST_F(EngineTest, AnEngineReleasedOnItsOwnThreadShutsDownCleanly) {
  CYMAutoPtr<IMarkVm> holder = StartedEngine();
  CMarkVm* vm = AsEngine(holder);
  ASSERT_NE(nullptr, CYMThreadManager::Instance()->GetThread(CYM_THREAD_TASK));
  std::atomic<bool> released{false};
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    if (event->GetName() != "release") return;
    holder.Reset();  // the last reference goes on the engine thread
    released = true;
  };
  zolm_test::CaptureStdout();
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, vm->PostXMLEvent(0, 0, "release", params, block));
  ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
  // The engine thread is stopped there and joined by the manager thread.
  EXPECT_TRUE(PumpUntil([] { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_TASK) == nullptr; }));
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[INFO] xml destroy successfully\n"));
}

// The manager's folders and its Python setting are set once: in a process of
// its own.
TEST_F(EngineTest, AWaitOnAnotherEngineDoesNotHoldThePythonLock) {
  if (zolm_test::RerunInFreshProcess()) return;
  CAttachedPython attached;
  CFakePython* python = &attached.python;
  zolm_test::TempDir root;
  for (const char* sub : {"/inc", "/lib", "/mod"}) zolm_test::WriteFile(root.path() + sub + "/x", "");
  ASSERT_EQ(CYM_OK, Manager()->InitMarkVm(root.path(), root.path() + "/inc", root.path() + "/lib",
                                     root.path() + "/mod", true));
  ASSERT_TRUE(python->IsInitialized());

  CYMAutoPtr<IMarkVm> a = StartedEngine();
  CYMAutoPtr<IMarkVm> b = StartedEngine();
  CMarkVm* va = AsEngine(a);
  CMarkVm* vb = AsEngine(b);
  ASSERT_NE(nullptr, va->GetPyState());
  ASSERT_NE(nullptr, vb->GetPyState());
  std::atomic<int> lockedInHandlers{0};
  std::atomic<bool> finished{false};
  uint64_t bundleOnB = 0;
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    if (python->gil.HeldByMe()) ++lockedInHandlers;
    if (event->GetName() != "go") return;
    XMLParams params;
    CYMMessageBlock block(0);
    // Waits for engine b, whose message needs the interpreter lock that
    // this handler's message holds.
    EXPECT_EQ(CYM_OK, vb->SendXMLEvent(0, 0, "ping", params, block));
    bundleOnB = vb->CreateBundleAPP(m_page, params);
    // A send to the own engine runs at once and keeps the lock.
    EXPECT_EQ(CYM_OK, va->SendXMLEvent(0, 0, "self", params, block));
    EXPECT_TRUE(python->gil.HeldByMe());
    finished = true;
  };
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, a->PostXMLEvent(0, 0, "go", params, block));
  ASSERT_TRUE(WaitUntil([&] { return finished.load(); }, 10000));
  EXPECT_EQ(1u, EventLog().Of(vb, "ping").size());
  EXPECT_EQ(2u, bundleOnB);
  EXPECT_EQ(1u, EventLog().Of(va, "self").size());
  // Every handler ran with the lock: ping, go, self, b's new bundle's start.
  EXPECT_EQ(4, lockedInHandlers.load());
  EXPECT_EQ(0, python->gil.Faults());

  EXPECT_EQ(CYM_OK, a->StoptEngine());
  EXPECT_EQ(CYM_OK, b->StoptEngine());
  EXPECT_EQ(0, python->states.load());
  EXPECT_EQ(0, python->deletedUnheld.load());
  EXPECT_EQ(0, python->gil.Faults());
}

TEST_F(EngineTest, EveryPostPrintsItsLineAfterWhatStdioHeldAndSendsPrintNone) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  XMLParams params;
  CYMMessageBlock block(0);
  std::string out;
  {
    zolm_test::StdoutCapture capture(m_dir.path() + "/out.txt");
    printf("held by stdio|");  // buffered: it goes out before the first line
    EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, "a", params, block));
    EXPECT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "b", params, block));
    EXPECT_EQ(CYM_OK, engine->SendXMLEventWithCookie(0, 0, "c", params, block, nullptr));
    EXPECT_EQ(CYM_OK, engine->PostXMLEventWithCookie(0x100000007ull, 0, "d", params, block, nullptr));
    EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0xFFFFFFFFull, 0, "e", params, block));
    // A reserved name is refused after its line.
    EXPECT_EQ(CYM_ERROR_FAILURE, engine->PostXMLEvent(0, 0, "bundleapp.startup", params, block));
    EXPECT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "sync", params, block));
    fflush(stdout);
    out = capture.Text();
  }
  // The id prints as the line's %d does: its low 32 bits, signed.
  EXPECT_EQ(
      "held by stdio|"
      "[INFO] CMarkVm::PostXMLEvent,sessionid=0\n"
      "[INFO] CMarkVm::PostXMLEvent,sessionid=7\n"
      "[INFO] CMarkVm::PostXMLEvent,sessionid=-1\n"
      "[INFO] CMarkVm::PostXMLEvent,sessionid=0\n",
      out);
  std::vector<CYMString> expected = {"bundleapp.startup", "a", "b", "c", "sync"};
  EXPECT_EQ(expected, EventLog().NamesOf(vm));
}

TEST_F(EngineTest, EventsPostedFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  const int kThreads = 4;
  const int kEach = 300;
  // Sizes on both sides of what a message holds in itself.
  auto padOf = [](int i) { return std::string(static_cast<size_t>(i % 7) * 60, static_cast<char>('a' + i % 26)); };
  auto dataOf = [](int t, int i) { return std::to_string(t) + ":" + std::to_string(i) + std::string(i % 5 * 90, '#'); };
  std::vector<std::thread> posters;
  {
    zolm_test::StdoutCapture quiet(m_dir.path() + "/lines.txt");
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          XMLParams params;
          params.AddParam("thread", std::to_string(t));
          params.AddParam("seq", std::to_string(i));
          params.AddParam("pad", padOf(i));
          std::string data = dataOf(t, i);
          std::vector<char> memory(data.begin(), data.end());
          CYMMessageBlock block(memory.size(), memory.data(), CYMMessageBlock::DONT_DELETE, memory.size());
          EXPECT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, "m", params, block));
          // The caller's memory is its own again at once.
          std::fill(memory.begin(), memory.end(), 'X');
        }
      });
    }
    for (std::thread& p : posters) p.join();  // the posting threads end
    ASSERT_TRUE(EventLog().WaitFor(vm, "m", kThreads * kEach));
  }
  std::vector<int> next(kThreads, 0);
  for (const CEventRecord& r : EventLog().Of(vm, "m")) {
    int t = std::stoi(r.params.GetParam("thread"));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    int i = std::stoi(r.params.GetParam("seq"));
    EXPECT_EQ(next[t]++, i);
    EXPECT_EQ(3u, r.params.GetCount());
    EXPECT_EQ(padOf(i), r.params.GetParam("pad"));
    EXPECT_EQ(dataOf(t, i), r.data);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEach, next[t]);
  // Messages freed by the engine serve later posts of other threads.
  XMLParams params;
  params.AddParam("after", "1");
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "after", params, block));
  ASSERT_EQ(1u, EventLog().Of(vm, "after").size());
  EXPECT_EQ("1", EventLog().Of(vm, "after")[0].params.GetParam("after"));
}
