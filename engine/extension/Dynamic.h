// The engine's extension-module loader: the module libraries found below
// the module folders, and the lookup of a tag's factory in them.
#pragma once

#include <list>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace markvm {

class CDynamic;
class CMarkVm;
class CXmlElementNode;

// One opened module library. Libraries are opened lazily with global
// symbols, and never unmapped while the process runs (RTLD_NODELETE): the
// module elements made from them live on in the process-wide register and
// in other engines after this handle is closed.
class CDynamicDllPath {
 public:
  explicit CDynamicDllPath(const CYMString& path) : m_path(path) {}
  ~CDynamicDllPath();
  CDynamicDllPath(const CDynamicDllPath&) = delete;
  CDynamicDllPath& operator=(const CDynamicDllPath&) = delete;

  // Replaces the path by its real path and opens the library: CYM_OK, else
  // CYM_ERROR_FAILURE.
  int Open();
  // Runs the library's factory "markvm_dynamic_init_" + tag and wraps its
  // element in a new node (the caller's), after offering a clone of it to
  // the register under the tag. Null when the library lacks the factory or
  // the factory gives no element.
  CXmlElementNode* FindDynamicHandler(const CYMString& tag);
  const CYMString& GetPath() const { return m_path; }

 private:
  CYMString m_path;
  void* m_handle = nullptr;
};

// One folder given to the loader, with the module files found below it.
class CDynamicModulePath {
 public:
  CDynamicModulePath(CDynamic* loader, const CYMString& folder) : m_loader(loader), m_folder(folder) {}
  CDynamicModulePath(const CDynamicModulePath&) = delete;
  CDynamicModulePath& operator=(const CDynamicModulePath&) = delete;

  // Lists the folder and its sub-folders, then opens every module file
  // found (a file name ending in CYM_DLL_SUFFIX or ".dylib", exact case)
  // and hands it to the loader; a file that does not open is skipped. A
  // file name met twice keeps its last path. CYM_ERROR_FAILURE when no
  // directory iterator can be made, else CYM_OK (also for a folder that
  // cannot be read).
  int IteratorDir(const CYMPathName& folder);
  const CYMString& GetFolder() const { return m_folder; }

  static bool IsModuleFileName(const CYMString& name);

 private:
  int ListDir(const CYMString& folder);

  CDynamic* m_loader;
  CYMString m_folder;
  std::unordered_map<CYMString, CYMString, CYMStringHash> m_files;
};

// One per engine, used on the engine's thread only.
class CDynamic {
 public:
  explicit CDynamic(CMarkVm* engine) : m_engine(engine) {}
  ~CDynamic();
  CDynamic(const CDynamic&) = delete;
  CDynamic& operator=(const CDynamic&) = delete;

  // Adds every module folder of the engine manager, in its order:
  // CYM_ERROR_FAILURE without the library's own manager, else CYM_OK.
  int LoadDllFile();
  // A folder text already known gives its entry and scans nothing; a new
  // one is scanned and its libraries appended.
  CDynamicModulePath* AddModulePath(const CYMString& folder);
  // Appends an opened library, owned from then on.
  void AddDllPath(CDynamicDllPath* library);
  // The node of the first library, in list order, that has the tag's
  // factory (the caller's); null when none has.
  CXmlElementNode* FindDynamicHandler(const CYMString& tag);

  size_t GetLibraryCount() const { return m_libraries.size(); }
  CMarkVm* GetEngine() const { return m_engine; }

 private:
  CMarkVm* m_engine;
  std::list<CDynamicDllPath*> m_libraries;
  std::unordered_map<CYMString, CDynamicModulePath*, CYMStringHash> m_folders;
};

// Flushes the process's standard output on construction and destruction:
// around every call into module or native code, so that what that code
// prints keeps its order with the engine's own lines.
class CForeignCallGuard {
 public:
  CForeignCallGuard() { moxbase::CYMStdoutFlush(); }
  ~CForeignCallGuard() { moxbase::CYMStdoutFlush(); }
  CForeignCallGuard(const CForeignCallGuard&) = delete;
  CForeignCallGuard& operator=(const CForeignCallGuard&) = delete;
};

}  // namespace markvm
