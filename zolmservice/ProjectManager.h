// Projects and library paths: the project manager reads the projects file
// and loads each project (its libraries join the library path of launched
// applications). Not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CProjectManager {
 public:
  explicit CProjectManager(CZOLM* owner) : m_owner(owner) {}
  virtual ~CProjectManager() = default;
  // Loads the projects of `projectsFile`, then the installation root:
  // 10001, not built yet.
  int LoadProject(const CYMString& projectsFile);

 private:
  CZOLM* m_owner;
};

class CLibrayPathManager {
 public:
  explicit CLibrayPathManager(CZOLM* owner) : m_owner(owner) {}
  virtual ~CLibrayPathManager() = default;

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
