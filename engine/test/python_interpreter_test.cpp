// The embedded interpreter: start and stop through the engine manager, one
// sub-interpreter per engine, the lock given up around waits, Python
// switched on and off while events flow.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "python_test_support.h"

namespace python_test {
namespace {

using zolm_test::PumpUntil;
using zolm_test::WaitUntil;

TEST_F(PythonTest, TheManagerStartsPythonWithTheLibraryFolderOnItsPath) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  ASSERT_TRUE(Interpreter()->IsInitialized());
  EXPECT_EQ(CYM_OK, Manager()->MainPythonRunSimpleString(
                   ("import sys\nassert '" + Lib() + "' in sys.path, sys.path\nimport pymarkvm\n").c_str()));
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager()->MainPythonRunSimpleString("raise ValueError('expected')"));
  // A second start changes nothing: the interpreter keeps running.
  EXPECT_EQ(CYM_OK, Interpreter()->InitPython("/does/not/exist", ""));
  EXPECT_TRUE(Interpreter()->IsInitialized());
  const CYMString path = Interpreter()->GetPythonPath();
  ASSERT_GE(path.size(), Lib().size());
  EXPECT_EQ(Lib(), path.substr(path.size() - Lib().size())) << path;
  EXPECT_EQ(CYM_OK, Manager()->UnInitMarkVm());
  EXPECT_FALSE(Interpreter()->IsInitialized());
}

TEST_F(PythonTest, TheSearchPathGrowsByColonsAndOnlyWithPythonEnabled) {
  if (zolm_test::RerunInFreshProcess()) return;
  CXmlPythonInterpreter fresh(Manager());
  EXPECT_EQ(CYM_ERROR_FAILURE, fresh.SetPythonLibPath("/a"));  // Python disabled
  EXPECT_EQ("", fresh.GetPythonPath());
  ASSERT_EQ(CYM_OK, Manager()->PythonEnable(Root(), Root() + "/lib"));
  EXPECT_EQ(CYM_OK, fresh.SetPythonLibPath("/a"));
  EXPECT_EQ("/a", fresh.GetPythonPath());
  EXPECT_EQ(CYM_OK, fresh.SetPythonLibPath("/b"));
  EXPECT_EQ(CYM_OK, fresh.SetPythonLibPath("/a"));  // listed already
  EXPECT_EQ("/a:/b", fresh.GetPythonPath());
}

TEST_F(PythonTest, AHomeThatDoesNotExistIsAFailure) {
  if (zolm_test::RerunInFreshProcess()) return;
  CXmlPythonInterpreter fresh(Manager());
  EXPECT_EQ(CYM_ERROR_FAILURE, fresh.InitPython(Root() + "/no-such-home", Root() + "/lib"));
  EXPECT_FALSE(fresh.IsInitialized());
}

TEST_F(PythonTest, AHomeWithABrokenStandardLibraryFailsTheStartInsteadOfAborting) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The root looks like a Python home (the landmark is there) but holds no
  // standard library: the interpreter reports a failed start.
  const std::string landmark = Root() + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                               std::to_string(PY_MINOR_VERSION) + "/os.py";
  zolm_test::WriteFile(landmark, "");
  EXPECT_EQ(CYM_ERROR_FAILURE, StartPython());
  EXPECT_FALSE(Interpreter()->IsInitialized());
  // An engine then cannot start with Python enabled.
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  EXPECT_EQ(nullptr, AsEngine(engine)->GetPyState());
}

TEST_F(PythonTest, EachEngineRunsInASubInterpreterOfItsOwn) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  CYMAutoPtr<IMarkVm> a = StartedEngine();
  CYMAutoPtr<IMarkVm> b = StartedEngine();
  ASSERT_NE(nullptr, AsEngine(a)->GetPyState());
  ASSERT_NE(nullptr, AsEngine(b)->GetPyState());
  EXPECT_EQ(2, Interpreter()->GetLiveStates());

  EXPECT_EQ(CYM_OK, RunOnEngine(a, "marker = 'a'\nimport sys\nsys.marker = 'a'\n"));
  EXPECT_EQ(CYM_OK, RunOnEngine(a, "import sys\nassert marker == 'a' and sys.marker == 'a'\n"));
  EXPECT_EQ(CYM_OK, RunOnEngine(b, "import sys\nassert 'marker' not in globals()\nassert not hasattr(sys, 'marker')\n"));
  EXPECT_EQ(CYM_OK, Manager()->MainPythonRunSimpleString("assert 'marker' not in globals()"));
  // Every sub-interpreter sees the library folder and the module.
  EXPECT_EQ(CYM_OK, RunOnEngine(b, "import sys, pymarkvm\nassert '" + Lib() + "' in sys.path\n"));
  EXPECT_EQ(CYM_ERROR_FAILURE, RunOnEngine(b, "raise KeyError('expected')"));

  // No shut-down while an engine holds a sub-interpreter.
  EXPECT_EQ(CYM_OK, Manager()->UnInitMarkVm());
  EXPECT_TRUE(Interpreter()->IsInitialized());
  EXPECT_EQ(CYM_OK, RunOnEngine(a, "assert marker == 'a'"));

  EXPECT_EQ(CYM_OK, a->StoptEngine());
  EXPECT_EQ(1, Interpreter()->GetLiveStates());
  b.Reset();  // released without a stop: the state still ends
  EXPECT_EQ(0, Interpreter()->GetLiveStates());
  EXPECT_EQ(CYM_OK, Manager()->UnInitMarkVm());
  EXPECT_FALSE(Interpreter()->IsInitialized());
}

TEST_F(PythonTest, AWaitForAnotherEngineGivesTheLockUp) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  CYMAutoPtr<IMarkVm> a = StartedEngine();
  CYMAutoPtr<IMarkVm> b = StartedEngine();
  std::atomic<bool> finished{false};
  std::atomic<int> pongs{0};
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    CMarkVm* engine = AsEngine(event->GetName() == "go" ? a : b);
    // Python in the handler: the message holds the engine's state.
    EXPECT_EQ(CYM_OK, engine->PythonRunSimpleStringImp("n = globals().get('n', 0) + 1"));
    if (event->GetName() == "ping") ++pongs;
    if (event->GetName() != "go") return;
    XMLParams params;
    CYMMessageBlock block(0);
    // b's message needs the interpreter lock that this handler holds.
    EXPECT_EQ(CYM_OK, AsEngine(b)->SendXMLEvent(0, 0, "ping", params, block));
    EXPECT_EQ(CYM_OK, engine->PythonRunSimpleStringImp("assert n == 1"));
    finished = true;
  };
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, a->PostXMLEvent(0, 0, "go", params, block));
  ASSERT_TRUE(WaitUntil([&] { return finished.load(); }, 10000));
  EXPECT_EQ(1, pongs.load());
  OnEvent() = nullptr;
}

TEST_F(PythonTest, SwitchingPythonOffAndOnWhileEventsFlowEndsWithoutADeadlock) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, StartPython());
  CYMAutoPtr<IMarkVm> a = StartedEngine();
  CYMAutoPtr<IMarkVm> b = StartedEngine();
  CMarkVm* va = AsEngine(a);
  CMarkVm* vb = AsEngine(b);
  const int kEvents = 200;
  const int kToggles = 20;
  std::atomic<int> toggles{0};
  std::atomic<int> pythonRuns{0};
  const CYMString home = Root();
  const CYMString lib = Root() + "/lib";
  OnEvent() = [&](CXmlSession* bundle, CXmlEvent* event) {
    CMarkVm* engine = bundle->GetMarkVm();
    if (engine->GetPyState() && engine->PythonRunSimpleStringImp("n = globals().get('n', 0) + 1") == 0) {
      ++pythonRuns;
    }
    if (event->GetName() != "toggle") return;
    // Both switches wait for the home thread (the test's main thread).
    engine->PythonDisable();
    EXPECT_EQ(nullptr, engine->GetPyState());
    EXPECT_EQ(CYM_OK, engine->PythonEnable(home, lib));
    EXPECT_NE(nullptr, engine->GetPyState());
    ++toggles;
  };
  std::thread poster([&] {
    XMLParams params;
    for (int i = 0; i < kEvents; ++i) {
      CYMMessageBlock block(0);
      a->PostXMLEvent(0, 0, i % (kEvents / kToggles) == 0 ? "toggle" : "tick", params, block);
      CYMMessageBlock other(0);
      b->PostXMLEvent(0, 0, "tick", params, other);
    }
  });
  poster.join();
  auto posted = [](CMarkVm* engine) {
    return EventLog().Of(engine, "tick").size() + EventLog().Of(engine, "toggle").size();
  };
  const bool done = PumpUntil([&] { return posted(va) == size_t(kEvents) && posted(vb) == size_t(kEvents); }, 30000);
  EXPECT_TRUE(done) << posted(va) << " " << posted(vb);
  EXPECT_EQ(kToggles, toggles.load());
  EXPECT_GT(pythonRuns.load(), 0);
  OnEvent() = nullptr;
  // The last enable left Python on; each engine still has its own state.
  EXPECT_TRUE(Manager()->GetIsEnablePython());
  EXPECT_EQ(2, Interpreter()->GetLiveStates());
  EXPECT_EQ(CYM_OK, a->StoptEngine());
  EXPECT_EQ(CYM_OK, b->StoptEngine());
  EXPECT_EQ(0, Interpreter()->GetLiveStates());
}

}  // namespace
}  // namespace python_test
