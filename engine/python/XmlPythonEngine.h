// What Python code that an engine runs reaches of that engine: the value
// operations on the script context running Python on the calling thread, the
// script log and event posting; and the table that tells, for a Python thread
// state, which engine made it.
#pragma once

#include <cstdint>

#include "markvm/IXmlValueAccess.h"
#include "moxbase/moxbase.h"

struct _ts;      // PyThreadState

namespace markvm {

class IMarkVm;

// Every operation runs on the thread that runs the Python code, holding the
// interpreter lock with the engine's sub-interpreter; results are CYM_OK or CYM_ERROR_FAILURE
// (Python disabled in the manager, no running context, a variable that does
// not exist or is of another kind, a value that does not fit). Outputs are
// written only on success.
class IXmlPythonEngine : public IXmlValueAccess {
 public:
  // The engine itself (for events posted to its own bundles).
  virtual IMarkVm* GetMarkVm() = 0;

 protected:
  virtual ~IXmlPythonEngine() = default;
};

// The thread-state table. Entries are made and removed by the engine's
// Python state (and by tests); lookups are safe from any thread.
void XmlPythonBindThreadState(_ts* state, IXmlPythonEngine* engine);
void XmlPythonUnbindThreadState(_ts* state);
// The engine that made the thread state, or null (a thread state that no
// engine made, such as the interpreter's main one).
IXmlPythonEngine* XmlPythonFindEngine(_ts* state);

}  // namespace markvm
