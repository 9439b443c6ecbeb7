/*
 * Turns a folder tree of scripts into running engines. Open has IteratorDir and Walk fill the
 * table, then gives each stored path to a new engine, with this object as its sink.
 */
#include "zolmservice/ZOLMBootStrap.h"

#include "markvm/IMarkVmManager.h"

namespace zolm {
namespace zolmservice {

CZOLMBootStrap::CZOLMBootStrap(CZOLM* owner) : m_owner(owner) { m_scripts.max_load_factor(1.0f); }

int CZOLMBootStrap::Open(const CYMString& path) {
  if (!path.empty()) IteratorDir(CYMPathName(path, ""));
  for (const auto& entry : m_scripts) {
    CYMAutoPtr<markvm::IMarkVm> engine;
    markvm::IMarkVmManager::Instance()->CreateMarkVm(engine);
    // The engine manager keeps its own reference to a started engine.
    if (engine) engine->StartEngine(entry.second, this, nullptr);
  }
  return CYM_OK;
}

int CZOLMBootStrap::IteratorDir(const CYMPathName& dir) { return Walk(dir.GetPathName()); }

int CZOLMBootStrap::Walk(const CYMString& folder) {
  CYMDirectoryIterator* it = CYMFile::CreateIterateDirectory();
  if (!it) return CYM_ERROR_FAILURE;
  // A folder that cannot be opened counts as empty, so one unreadable subfolder does not end the
  // walk of its siblings.
  if (it->Open(folder) != CYM_OK) {
    CYMFile::DestoryIterateDirectory(it);
    return CYM_OK;
  }
  CYMString name;
  bool isDirectory = false;
  // Symbolic links count as files, so the walk cannot loop.
  while (it->Next(name, isDirectory)) {
    if (name == "." || name == "..") continue;
    CYMPathName entry(folder, name);
    if (isDirectory) {
      Walk(entry.GetPathName() + "/");
    } else if (entry.GetExtension() == ".mlang") {
      // The key is the bare file name: with a/x.mlang and b/x.mlang, one entry remains, holding
      // the path walked last.
      m_scripts[name] = entry.GetPathName();
    }
  }
  CYMFile::DestoryIterateDirectory(it);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
