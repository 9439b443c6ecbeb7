// The bootstrap runner: starts every ".mlang" script below a folder, each in
// a script engine of its own. Starting scripts is not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CZOLMBootStrap {
 public:
  explicit CZOLMBootStrap(CZOLM* owner) : m_owner(owner) {}
  virtual ~CZOLMBootStrap() = default;
  // Finds and starts the scripts below `path`: 10001, not built yet.
  int Open(const CYMString& path);

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
