/*
 * Runs the Python steps of a script document, either code written in the element or a file named
 * by it, inside the sub-interpreter of the context's engine. The thread must already hold the
 * interpreter lock with that sub-interpreter current, since nothing here takes it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "markvm/XmlPythonElements.h"

#include <cstdio>
#include <ostream>

#include "markvm/XmlContext.h"
#include "python/XmlPythonInterpreter.h"
#include "runtime/MarkVm.h"
#include "element/XmlSteps.h"

namespace markvm {

namespace {

// Null when any link is missing: the context, its engine, a Python state of the expected class, or
// a sub-interpreter in that state.
CXmlPythonState* StateOf(CXmlContext* context) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  CXmlPythonState* state = engine ? dynamic_cast<CXmlPythonState*>(engine->GetPyState()) : nullptr;
  return state && state->HasInterpreter() ? state : nullptr;
}

}  // namespace

int CXmlPython::Execute(CXmlContext* context) {
  if (get_scriptBody().empty() || !context) return CYM_ERROR_FAILURE;
  CYMString code;
  // The body is resolved against the context first, and Python runs the result, not the raw text.
  if (context->ResolveJavaScript(get_scriptBody(), code) != CYM_OK) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  CXmlPythonState* state = StateOf(context);
  if (!state) return CYM_ERROR_FAILURE;
  if (XmlPythonRunInMain(state, context, code) != CYM_OK) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CXmlPython::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "script python element exec error");
}

void CXmlPython::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlPython:  " << "(scriptBody = " << get_scriptBody() << ")" << std::endl;
}

int CXmlPythonFile::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CXmlPythonState* state = StateOf(context);
  FILE* file = state && !m_file.empty() ? fopen(m_file.c_str(), "r") : nullptr;
  if (!file) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  int rv = 0;
  {
    // The scope ends the run before the file is closed, restoring the previous context. The 0
    // tells Python not to close the file, which leaves that to fclose below.
    CXmlPythonRun run(state, context);
    rv = PyRun_SimpleFileExFlags(file, m_file.c_str(), 0, nullptr);
  }
  fclose(file);
  if (rv != 0) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  return SetXIatBegin(context);
}

void CXmlPythonFile::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlPythonFile:  " << "(file = " << m_file << ")" << std::endl;
}

}  // namespace markvm
