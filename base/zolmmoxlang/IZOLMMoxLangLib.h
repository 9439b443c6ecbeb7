// libzolmmoxlang: the moxlang platform library, where the service and every
// process that runs scripts register their script engine with the process
// object it serves. Global namespace.
//
// The library keeps a table of (process, engine) pairs so that code that
// holds one of the two can find the other; it takes no reference on either
// and never calls them. A pair stays until UnregisterMarkVm, until it is
// replaced, or until the process ends.
#pragma once

namespace zolm {
class IZOLMProcess;  // the process-side manager's application interface
}
namespace markvm {
class IMarkVm;  // a script engine
}

class IZOLMMoxLangLib {
 public:
  static IZOLMMoxLangLib* Instance();

  // Records `vm` as the engine of `process`; a process registered again
  // gets the new engine. 0, or CYM_ERROR_INVALID_ARG when either pointer is null.
  virtual int RegisterMarkVm(zolm::IZOLMProcess* process, markvm::IMarkVm* vm) = 0;
  // Forgets the pair of `process`: 0, or CYM_ERROR_NOT_FOUND when it has none.
  virtual int UnregisterMarkVm(zolm::IZOLMProcess* process) = 0;
  // The engine registered for `process`, or null.
  virtual markvm::IMarkVm* GetMarkVm(zolm::IZOLMProcess* process) const = 0;
  // The process an engine was registered with, or null.
  virtual zolm::IZOLMProcess* GetProcess(markvm::IMarkVm* vm) const = 0;

 protected:
  virtual ~IZOLMMoxLangLib() = default;
};
