// Shared pieces of the Python tests: the real interpreter started through the
// engine manager on a temporary root, and Python run on an engine's thread in
// that engine's sub-interpreter.
#pragma once

#include <string>

#include "python/XmlPythonInterpreter.h"
#include "python/pymarkvm.h"
#include "runtime/XmlMsg.h"
#include "runtime_test_support.h"

namespace python_test {

using namespace runtime_test;

// The interpreter starts once per process with the folders of the first
// start, and the manager's folders are set once: each case runs in a process
// of its own.
class PythonTest : public RuntimeTest {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_EQ(0, pyinit_pymarkvm());
    RuntimeTest::SetUp();
    for (const char* sub : {"/inc", "/lib", "/mod"}) zolm_test::WriteFile(m_root.path() + sub + "/x", "");
  }

  std::string Root() const { return m_root.path(); }
  std::string Lib() const { return OSAL_GetRealPath((m_root.path() + "/lib").c_str()); }
  CXmlPythonInterpreter* Interpreter() {
    return static_cast<CXmlPythonInterpreter*>(Manager()->GetPythonInterpreter());
  }
  int StartPython() {
    return Manager()->InitMarkVm(Root(), Root() + "/inc", Root() + "/lib", Root() + "/mod", true);
  }
  // Runs Python in the engine's sub-interpreter on its thread: CYM_OK, or CYM_ERROR_FAILURE
  // when the code raised (or the engine has no Python).
  int RunOnEngine(IMarkVm* engine, const std::string& code) {
    int rv = -1;
    OnEngine(engine, [&] {
      CXmlPythonLock lock(AsEngine(engine));
      rv = AsEngine(engine)->PythonRunSimpleStringImp(code);
    });
    return rv;
  }

  zolm_test::TempDir m_root;
};

}  // namespace python_test
