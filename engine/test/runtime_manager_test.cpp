/*
 * Tests the process-wide engine manager: recording folders, creating and numbering engines,
 * routing events and remote calls by thread id, and switching Python on and off. The test's own
 * thread plays the manager thread, so work posted from elsewhere runs when the test pumps its
 * queue. Python cases attach a fake interpreter that counts runs, live states and lock faults, and
 * an engine's ability to run scripts depends on whether it has a Python state of its own.
 */
#include "runtime/XmlMsg.h"
#include "runtime_test_support.h"

using namespace runtime_test;
using zolm_test::PumpUntil;

namespace {

// The manager is the process's: its folders are set once, its main engine
// starts once, and engine numbers count from the first engine of the
// process. Each case runs in a process of its own.
class ManagerTest : public RuntimeTest {
 protected:
  // Returning from SetUp does not stop GoogleTest from running the test body, so each test repeats
  // this check as its first statement.
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    RuntimeTest::SetUp();
    for (const char* sub : {"home", "inc", "lib", "mod", "inc2"}) {
      // Writing a file into each folder makes the folder exist, which InitMarkVm requires of the
      // paths it is given.
      zolm_test::WriteFile(m_dir.path() + "/" + sub + "/.keep", "");
    }
  }
  std::string Folder(const char* sub) { return m_dir.path() + "/" + sub; }
  // Folder gives the path as spelled, Real the resolved one. They can differ when the temporary
  // directory is reached through a symbolic link, and the manager records the resolved form.
  CYMString Real(const char* sub) { return OSAL_GetRealPath(Folder(sub).c_str()); }

  // Runs `fn` on a thread that is not the manager thread and waits for it.
  int OffManagerThread(std::function<int()> fn) {
    // RunOn blocks the calling thread until fn has returned. Work that fn posts to the manager
    // thread therefore cannot have run by the time this returns; the test has to pump for it.
    CYMThread* other = nullptr;
    EXPECT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(other));
    int rv = zolm_test::RunOn(other, std::move(fn));
    CYMThreadManager::Instance()->DestroyThread(other);
    return rv;
  }
};

// Turns a getter that fills a list into an expression. A non-empty start shows whether the getter
// appends or clears.
std::list<CYMString> List(std::function<void(std::list<CYMString>&)> get, std::list<CYMString> start = {}) {
  get(start);
  return start;
}

}  // namespace

TEST_F(ManagerTest, InitMarkVmRecordsTheRealFoldersOnce) {
  if (zolm_test::RerunInFreshProcess()) return;
  IMarkVmManager* m = Manager();
  ASSERT_EQ(CYM_OK, m->InitMarkVm(Folder("home"), Folder("inc"), Folder("lib"), Folder("mod"), false));
  EXPECT_EQ(Real("home"), m->GetMarkVmHome());
  EXPECT_FALSE(m->GetIsEnablePython());
  // Lists are appended to, never cleared.
  EXPECT_EQ((std::list<CYMString>{"kept", Real("inc")}),
            List([&](std::list<CYMString>& l) { m->GetAllIncludePath(l); }, {"kept"}));
  EXPECT_EQ((std::list<CYMString>{Real("lib")}), List([&](std::list<CYMString>& l) { m->GetAllPythonLibPath(l); }));
  EXPECT_EQ((std::list<CYMString>{Real("mod")}), List([&](std::list<CYMString>& l) { m->GetAllDyModulePath(l); }));

  // A second call changes nothing.
  EXPECT_EQ(CYM_OK, m->InitMarkVm(Folder("inc2"), Folder("inc2"), Folder("inc2"), Folder("inc2"), true));
  EXPECT_EQ(Real("home"), m->GetMarkVmHome());
  EXPECT_FALSE(m->GetIsEnablePython());
  EXPECT_EQ((std::list<CYMString>{Real("inc")}), List([&](std::list<CYMString>& l) { m->GetAllIncludePath(l); }));

  // Listed folders: refused (include, Python) or ignored (modules).
  EXPECT_EQ(CYM_ERROR_FAILURE, m->AddIncludePath(Real("inc")));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->SetPythonLibPath(Real("lib")));
  m->AddDynamicModulePath(CYMPathName(Real("mod")));
  EXPECT_EQ(1u, List([&](std::list<CYMString>& l) { m->GetAllDyModulePath(l); }).size());
  // Unlike InitMarkVm, AddIncludePath takes a name that is no existing folder and stores it as
  // given. Adding "b" before "a" shows that the list keeps insertion order and is not sorted.
  EXPECT_EQ(CYM_OK, m->AddIncludePath("b"));
  EXPECT_EQ(CYM_OK, m->AddIncludePath("a"));
  EXPECT_EQ((std::list<CYMString>{Real("inc"), "b", "a"}),
            List([&](std::list<CYMString>& l) { m->GetAllIncludePath(l); }));
  EXPECT_EQ(CYM_OK, m->RemoveIncludePath("b"));
  EXPECT_EQ(CYM_OK, m->RemovePythonLibPath(Real("lib")));
  m->RemoveDynamicModulePath(CYMPathName(Real("mod")));
  EXPECT_EQ((std::list<CYMString>{Real("inc"), "a"}), List([&](std::list<CYMString>& l) { m->GetAllIncludePath(l); }));
  EXPECT_TRUE(List([&](std::list<CYMString>& l) { m->GetAllPythonLibPath(l); }).empty());
  EXPECT_TRUE(List([&](std::list<CYMString>& l) { m->GetAllDyModulePath(l); }).empty());
}

TEST_F(ManagerTest, AFailedInitMarkVmKeepsItsEarlierStepsAndCanBeRepeated) {
  if (zolm_test::RerunInFreshProcess()) return;
  IMarkVmManager* m = Manager();
  // Each row has one missing folder, one step later than the row before, so the rows stop at home,
  // include, Python library and modules in turn.
  struct Case {
    const char* home;
    const char* include;
    const char* python;
    const char* modules;
  } failing[] = {
      {"nohome", "inc", "lib", "mod"},
      {"home", "noinc", "lib", "mod"},
      {"home", "inc", "nolib", "mod"},
      {"home", "inc", "lib", "nomod"},
  };
  // The third row records inc before failing on the library folder, and the fourth passes inc
  // again. A folder that is already listed must not make InitMarkVm fail, or a failed call could
  // not be repeated; the lists below still hold one entry each.
  for (const Case& c : failing) {
    EXPECT_EQ(CYM_ERROR_FAILURE, m->InitMarkVm(Folder(c.home), Folder(c.include), Folder(c.python), Folder(c.modules), true))
        << c.home << c.include << c.python << c.modules;
  }
  EXPECT_TRUE(m->GetIsEnablePython());  // stored before the folders are checked
  // The steps before the failing one stay done.
  EXPECT_EQ((std::list<CYMString>{Real("inc")}), List([&](std::list<CYMString>& l) { m->GetAllIncludePath(l); }));
  EXPECT_EQ((std::list<CYMString>{Real("lib")}), List([&](std::list<CYMString>& l) { m->GetAllPythonLibPath(l); }));
  // Still uninitialised: the next call runs again.
  EXPECT_EQ(CYM_OK, m->InitMarkVm(Folder("home"), Folder("inc"), Folder("lib"), Folder("mod"), false));
  // The successful call passed false, which overwrites the true left behind by the failed ones.
  EXPECT_FALSE(m->GetIsEnablePython());
  EXPECT_EQ(Real("home"), m->GetMarkVmHome());
}

TEST_F(ManagerTest, CreateMarkVmNumbersEnginesOutsideTheMap) {
  if (zolm_test::RerunInFreshProcess()) return;
  IMarkVmManager* m = Manager();
  ASSERT_EQ(CYM_OK, m->AddIncludePath(Real("inc")));
  CYMAutoPtr<IMarkVm> first, second;
  ASSERT_EQ(CYM_OK, m->CreateMarkVm(first));
  ASSERT_EQ(CYM_OK, m->CreateMarkVm(second));
  // Numbering starts at 1 because 0 belongs to the main engine. CreateMarkVm hands the engine to
  // the caller without entering it in the manager's map, hence the thread size of 0.
  EXPECT_EQ(1u, first->GetXmlThreadId());
  EXPECT_EQ(2u, second->GetXmlThreadId());
  EXPECT_EQ(0u, m->GetThreadSize());
  std::list<CYMString> paths;
  AsEngine(second)->GetPathList(paths);
  EXPECT_EQ((std::list<CYMString>{Real("inc")}), paths);
  // Engines made earlier keep their own copy.
  ASSERT_EQ(CYM_OK, m->AddIncludePath(Real("inc2")));
  // The same list is passed again without being emptied. A size of 1 therefore also relies on
  // GetPathList not appending to what is there, unlike the manager's own getters.
  AsEngine(first)->GetPathList(paths);
  EXPECT_EQ(1u, paths.size());
}

TEST_F(ManagerTest, ThreadOperationsFromOtherThreadsRunOnTheManagerThread) {
  if (zolm_test::RerunInFreshProcess()) return;
  IMarkVmManager* m = Manager();
  // Posted: CYM_OK at once, nothing exists until the manager thread runs it.
  EXPECT_EQ(CYM_OK, OffManagerThread([&] { return m->CreateThread(m_page, 7); }));
  // The other thread has finished, but this thread has not yet pumped its queue, so the posted
  // creation is still waiting.
  EXPECT_EQ(0u, m->GetThreadSize());
  ASSERT_TRUE(PumpUntil([&] { return m->GetThreadSize() == 1; }));
  // On the manager thread the operations run at once and give their result.
  EXPECT_EQ(CYM_ERROR_FAILURE, m->CreateThread(m_page, 7));
  EXPECT_EQ(CYM_OK, m->ActiveThread(7));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->ActiveThread(8));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->DeactiveThread(8));
  EXPECT_EQ(CYM_OK, OffManagerThread([&] { return m->ActiveThread(8); }));  // posted: the refusal is silent

  XMLParams params;
  CYMMessageBlock block(0);
  EXPECT_EQ(CYM_OK, m->PostXMLEvent(7, 0, 0, "e", params, block));
  EXPECT_EQ(CYM_OK, m->SimplePostXMLEvent(7, "e", "d"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->PostXMLEvent(8, 0, 0, "e", params, block));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->SimplePostXMLEvent(8, "e", "d"));
  // Thread 7 exists and took other events just above, so this refusal is due to the event name:
  // "bundleapp.startup" cannot be posted from outside.
  EXPECT_EQ(CYM_ERROR_FAILURE, m->PostXMLEvent(7, 0, 0, "bundleapp.startup", params, block));

  EXPECT_EQ(CYM_OK, OffManagerThread([&] { return m->DestroyThread(7); }));
  ASSERT_TRUE(PumpUntil([&] { return m->GetThreadSize() == 0; }));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->DestroyThread(7));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->PostXMLEvent(7, 0, 0, "e", params, block));
}

TEST_F(ManagerTest, MainThreadStartsEngineZeroOnce) {
  if (zolm_test::RerunInFreshProcess()) return;
  IMarkVmManager* m = Manager();
  EXPECT_EQ(nullptr, m->GetMainMarkVm());
  // The id reads 0 before the main engine exists as well as after, so it cannot tell whether the
  // engine has started; GetMainMarkVm can.
  EXPECT_EQ(0u, m->GetMainXmlThreadId());
  ASSERT_EQ(CYM_OK, m->MainThread(m_page));
  IMarkVm* main = m->GetMainMarkVm();
  ASSERT_NE(nullptr, main);
  EXPECT_EQ(0u, m->GetMainXmlThreadId());
  EXPECT_EQ(1u, m->GetThreadSize());
  // Started: its main bundle exists (a bundle can be added to it).
  XMLParams params;
  EXPECT_EQ(2u, main->CreateBundleAPP(m_page, params));

  EXPECT_EQ(CYM_OK, m->MainThread(m_page));
  EXPECT_EQ(main, m->GetMainMarkVm());
  // Destroying thread 0 takes the engine out of the map, but the manager keeps its pointer to it.
  // That is why the later MainThread call returns CYM_OK without starting another engine and the
  // thread size stays 0.
  EXPECT_EQ(CYM_OK, m->DestroyThread(0));
  EXPECT_EQ(0u, m->GetThreadSize());
  EXPECT_EQ(CYM_OK, m->MainThread(m_page));  // also after it was destroyed
  EXPECT_EQ(main, m->GetMainMarkVm());
  EXPECT_EQ(0u, m->GetThreadSize());
}

TEST_F(ManagerTest, RemoteCallsRouteByTheTargetThreadId) {
  if (zolm_test::RerunInFreshProcess()) return;
  CMarkVmManager* m = Manager();
  ASSERT_EQ(CYM_OK, m->CreateThread(m_page, 7));
  struct Case {
    // A call without an id is accepted, while an id that names no engine is refused. "0" fails
    // here because MainThread was not called, and " 7" reaches engine 7 because leading blanks are
    // skipped.
    const char* threadId;  // null: no "xmlthreadid"
    int result;
  } cases[] = {{nullptr, CYM_OK}, {"0", CYM_ERROR_FAILURE}, {"abc", CYM_ERROR_FAILURE}, {"8", CYM_ERROR_FAILURE}, {"7", CYM_OK}, {" 7", CYM_OK}};
  for (const Case& c : cases) {
    XMLParams params;
    if (c.threadId) params.AddParam("xmlthreadid", c.threadId);
    // The block is passed by reference and stays owned by this pointer, so neither call may free
    // it. Both get the same block and must give the same result.
    std::unique_ptr<CYMMessageBlock> block(new CYMMessageBlock(4));
    block->Write("data", 4);
    EXPECT_EQ(c.result, m->OnXMLRemoteCall(0, 0, "method", params, *block)) << (c.threadId ? c.threadId : "none");
    EXPECT_EQ(c.result, m->OnXMLRemoteEventCall(0, 0, "method", params, *block))
        << (c.threadId ? c.threadId : "none");
  }
  XMLParams in, out;
  EXPECT_EQ(CYM_OK, m->OnXMLLocalCall(0, "method", in, out));
  // The manager as a host sink hands a started engine's start to ActiveThread.
  EXPECT_EQ(CYM_OK, m->OnXmlStartEngine("page", 0, 7));
  // No engine 9 exists and ActiveThread would refuse it, yet the sink reports CYM_OK: the result
  // of the activation is not passed on.
  EXPECT_EQ(CYM_OK, m->OnXmlStartEngine("page", 0, 9));
  // The engine ends before the process (its JavaScript context with it).
  EXPECT_EQ(CYM_OK, m->DestroyThread(7));
}

TEST_F(ManagerTest, PythonRunsNeedPythonEnabledWithAnInterpreter) {
  if (zolm_test::RerunInFreshProcess()) return;
  CMarkVmManager* m = Manager();
  ASSERT_EQ(CYM_OK, m->InitMarkVm(Folder("home"), Folder("inc"), Folder("lib"), Folder("mod"), false));
  // Started while Python is off, so this engine gets no Python state. The check near the end
  // depends on that order.
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleString("x = 1"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleFile(m_page));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->PythonRunSimpleString(engine, "x = 1"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainMarkVmPythonRunSimpleFile(m_page));
  EXPECT_EQ(CYM_ERROR_FAILURE, engine->PythonRunSimpleString("x = 1"));
  EXPECT_EQ("", engine->GetPythonLibPath());
  EXPECT_EQ(CYM_ERROR_FAILURE, engine->SetPythonLibPath("/x"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MoxLangRunSimpleString(nullptr, "<moxlang/>"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->PythonRunSimpleFile(nullptr, m_page));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainMarkVmMoxLangRunSimpleString("<moxlang/>"));  // no main engine

  // The fake interpreter has to be attached before PythonEnable, which initialises it.
  CAttachedPython attached;
  CFakePython* python = &attached.python;
  ASSERT_EQ(CYM_OK, m->PythonEnable(Folder("home"), Folder("lib")));
  EXPECT_TRUE(m->GetIsEnablePython());
  EXPECT_TRUE(python->IsInitialized());
  zolm_test::WriteFile(Folder("ok.py"), "x = 1\n");
  zolm_test::WriteFile(Folder("bad.py"), "raise ValueError()\n");
  // A run fails when the file cannot be opened, when the path is empty and when the script raises,
  // so CYM_OK means that the script was both read and completed.
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleFile(Folder("none.py")));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleFile(""));
  EXPECT_EQ(CYM_OK, m->MainPythonRunSimpleFile(Folder("ok.py")));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleFile(Folder("bad.py")));
  EXPECT_EQ(CYM_OK, m->MainPythonRunSimpleString("x = 1"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainPythonRunSimpleString("raise"));
  EXPECT_EQ(0, python->runsUnlocked.load());
  EXPECT_EQ(0, python->gil.Faults());

  // The engine started before Python was on has no state of its own: Python
  // does not run in it.
  EXPECT_EQ(CYM_ERROR_FAILURE, AsEngine(engine)->PythonRunSimpleStringImp("x = 1"));
  m->PythonDisable();
  EXPECT_FALSE(m->GetIsEnablePython());
  EXPECT_FALSE(python->IsInitialized());
}

TEST_F(ManagerTest, AnEngineRunsPythonInItsOwnState) {
  if (zolm_test::RerunInFreshProcess()) return;
  CMarkVmManager* m = Manager();
  // Attached before InitMarkVm, because passing true there starts the interpreter straight away.
  CAttachedPython attached;
  CFakePython* python = &attached.python;
  ASSERT_EQ(CYM_OK, m->InitMarkVm(Folder("home"), Folder("inc"), Folder("lib"), Folder("mod"), true));
  // The interpreter got the folders as given and the recorded library path.
  EXPECT_EQ(Folder("home"), python->m_initHome);
  EXPECT_EQ(Folder("lib"), python->m_initFolder);
  EXPECT_EQ((std::vector<CYMString>{Real("lib")}), python->m_libPaths);

  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  // Python was on before this engine started, so the engine received a state of its own, which its
  // scripts need.
  ASSERT_NE(nullptr, vm->GetPyState());
  zolm_test::WriteFile(Folder("bad.py"), "raise\n");
  // Off the engine thread: posted, 0.
  EXPECT_EQ(CYM_OK, engine->PythonRunSimpleFile(Folder("bad.py")));
  // Both posted scripts raise, yet the calls return CYM_OK: off the engine thread the result says
  // that the work was queued, not how it ended.
  EXPECT_EQ(CYM_OK, engine->PythonRunSimpleString("raise"));
  EXPECT_EQ(CYM_ERROR_FAILURE, m->MainMarkVmPythonRunSimpleString("x"));  // no main engine
  int onThread[4] = {-1, -1, -1, -1};
  OnEngine(engine, [&] {
    CXmlPythonLock lock(vm);  // as the engine's messages hold it
    onThread[0] = vm->PythonRunSimpleFile(Folder("bad.py"));
    onThread[1] = vm->PythonRunSimpleString("x = 1");
    onThread[2] = vm->PythonRunSimpleFile(Folder("none.py"));
    onThread[3] = vm->MoxLangRunSimpleString("");
  });
  EXPECT_EQ(CYM_ERROR_FAILURE, onThread[0]);
  EXPECT_EQ(0, onThread[1]);
  EXPECT_EQ(CYM_ERROR_FAILURE, onThread[2]) << "an unopenable file is a failure";
  EXPECT_EQ(CYM_ERROR_FAILURE, onThread[3]);
  // The four runs are the two posted scripts plus bad.py and "x = 1" on the engine thread. The
  // file that cannot be opened and the empty MoxLang text never reach the interpreter and are not
  // counted.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return python->runs.load() == 4; }));
  EXPECT_EQ(0, python->runsUnlocked.load());

  // The search path grows by ":" and the folder, also from an empty one.
  EXPECT_EQ(CYM_OK, engine->SetPythonLibPath("/extra"));
  EXPECT_EQ(":/extra", engine->GetPythonLibPath());
  // Stopping the engine must release its Python state, which brings the interpreter's count of
  // live states back to 0.
  EXPECT_EQ(CYM_OK, engine->StoptEngine());
  EXPECT_EQ(0, python->states.load());
  EXPECT_EQ(0, python->gil.Faults());
}

TEST_F(ManagerTest, AnEngineSwitchesPythonThroughItsHomeThread) {
  if (zolm_test::RerunInFreshProcess()) return;
  CMarkVmManager* m = Manager();
  CAttachedPython attached;
  CFakePython* python = &attached.python;
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  ASSERT_EQ(nullptr, vm->GetPyState());
  // Written on the engine thread and polled from this one, hence atomic. It is set after the
  // switch returns, so seeing 1 means that the switch is complete.
  std::atomic<int> step{0};
  // The switch waits for the home thread (this one): post it and pump.
  zolm_test::PostTo(vm->GetEngineThread(), [&] {
    CXmlPythonLock lock(vm);
    vm->PythonEnable(Folder("home"), Folder("lib"));
    step = 1;
    return 0;
  });
  // A plain blocking wait would never end: the engine thread waits for this thread to carry out
  // the switch, and that happens while it pumps.
  ASSERT_TRUE(PumpUntil([&] { return step.load() == 1; }));
  EXPECT_TRUE(m->GetIsEnablePython());
  EXPECT_TRUE(python->IsInitialized());
  EXPECT_NE(nullptr, vm->GetPyState());
  EXPECT_EQ(1, python->states.load());
  // The script runs before Python is switched off, since disabling also takes away the state it
  // needs.
  zolm_test::PostTo(vm->GetEngineThread(), [&] {
    CXmlPythonLock lock(vm);
    int rv = vm->PythonRunSimpleString("x = 1");
    vm->PythonDisable();
    // The step becomes 3 when the script failed. Pumping until at least 2 lets that case end at
    // once and show up in the check below instead of as a timeout.
    step = rv == CYM_OK ? 2 : 3;
    return 0;
  });
  ASSERT_TRUE(PumpUntil([&] { return step.load() >= 2; }));
  EXPECT_EQ(2, step.load());
  EXPECT_EQ(nullptr, vm->GetPyState());
  EXPECT_EQ(0, python->states.load());
  // Switching Python off through one engine switches it off for the manager as well and shuts the
  // interpreter down.
  EXPECT_FALSE(m->GetIsEnablePython());
  EXPECT_FALSE(python->IsInitialized());
  EXPECT_EQ(0, python->gil.Faults());
  EXPECT_EQ(0, python->runsUnlocked.load());
}
