// The bootstrap runner: starts every ".mlang" script below a folder, each in
// a script engine of its own, and is those engines' host sink (it answers
// nothing). The table of scripts found, by file name, only grows: a second
// run starts everything found so far again.
//
// Not locked: it runs on the calling thread (the service's main thread or
// the command line's).
#pragma once

#include <unordered_map>

#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CZOLMBootStrap : public markvm::CMarkVmIdleSink {
 public:
  explicit CZOLMBootStrap(CZOLM* owner);
  ~CZOLMBootStrap() override = default;
  CZOLMBootStrap(const CZOLMBootStrap&) = delete;
  CZOLMBootStrap& operator=(const CZOLMBootStrap&) = delete;

  // Finds the scripts below `path` and starts every script of the table.
  // Always CYM_OK; an empty path finds nothing.
  int Open(const CYMString& path);
  // Enters every file ending exactly in ".mlang" below `dir` in the table.
  // CYM_OK, or CYM_ERROR_FAILURE when no directory iterator can be made.
  int IteratorDir(const CYMPathName& dir);
  const std::unordered_map<CYMString, CYMString, CYMStringHash>& GetScripts() const { return m_scripts; }

 private:
  int Walk(const CYMString& folder);

  CZOLM* m_owner;
  std::unordered_map<CYMString, CYMString, CYMStringHash> m_scripts;
};

}  // namespace zolmservice
}  // namespace zolm
