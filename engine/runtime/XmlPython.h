// What the runtime needs of the embedded Python interpreter. The interpreter
// itself is attached to the engine manager by the Python binding
// (CMarkVmManager::SetPythonInterpreter); without one, Python cannot be
// enabled for an engine and the Python runs give CYM_ERROR_FAILURE.
#pragma once

#include <cstdio>

#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;
class IXmlContext;

// An engine's Python state: a sub-interpreter of its own, whose thread state
// records the engine and the context of the running Python element.
class IXmlPythonState {
 public:
  virtual ~IXmlPythonState() = default;
  // Take and give back the interpreter lock with this state's thread state.
  virtual void AcquireThread() = 0;
  virtual void ReleaseThread() = 0;
  // The context that value access from Python acts on.
  virtual void SetContext(IXmlContext* context) = 0;
};

// The process's interpreter.
class IXmlPythonInterpreter {
 public:
  virtual ~IXmlPythonInterpreter() = default;
  // Starts the interpreter with the Python home and a library folder; CYM_OK, or
  // CYM_ERROR_FAILURE when it does not start.
  virtual int InitPython(const CYMString& home, const CYMString& libraryFolder) = 0;
  // Finalises a started interpreter; CYM_OK.
  virtual int UnInitPython() = 0;
  // As InitPython, with the start itself left to the first use of the
  // interpreter: it then runs on the calling thread, which also serves the
  // first use of another thread (from its event loop, or from its waits for
  // an engine through ServeDeferredStart). By default the start runs at once.
  virtual int DeferPython(const CYMString& home, const CYMString& libraryFolder) {
    return InitPython(home, libraryFolder);
  }
  // On the thread that deferred the start: runs it when a use waits for it.
  virtual void ServeDeferredStart() {}
  // True while a deferred start waits for its first use.
  virtual bool IsStartDeferred() { return false; }
  // Appends a folder to the module search path.
  virtual int SetPythonLibPath(const CYMString& folder) = 0;
  // The module search path as one text, and its replacement.
  virtual CYMString GetPythonPath() = 0;
  virtual void SetPythonPath(const CYMString& path) = 0;
  // Take and give back the interpreter's main thread state.
  virtual void AcquireThread() = 0;
  virtual void ReleaseThread() = 0;
  // True while the interpreter keeps a main thread state (or its deferred
  // start waits for the first use).
  virtual bool IsInitialized() = 0;
  // A new state for an engine, current (its lock held) when it returns; null
  // when none can be made.
  virtual IXmlPythonState* NewState(CMarkVm* engine) = 0;
  // Ends a state; called on the engine thread with the state's lock held,
  // which it leaves released. Nothing for null.
  virtual void DeleteState(IXmlPythonState* state) = 0;
  // Run Python in the thread state that is current on the calling thread:
  // 0, or -1 when Python reported an error.
  virtual int RunSimpleFile(FILE* file, const char* name) = 0;
  virtual int RunSimpleString(const char* text) = 0;
};

}  // namespace markvm
