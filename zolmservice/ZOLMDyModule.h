// The service-module loader. A module is a shared library
// "lib" + name + ".so" in <root>/system/dmodules/ that exports
// "ZOLMModule_Init_" + name (called when it is installed) and
// "ZOLMModule_Uninit_" + name (called when it is uninstalled). Every
// module of the folder is installed once the service's own process reports
// boot OK; the command line installs, uninstalls, adds and removes modules.
//
// Not locked: every operation runs on the thread that calls it.
#pragma once

#include <list>
#include <memory>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

// One opened module.
class CZOLMDyModulePath {
 public:
  CZOLMDyModulePath(const CYMString& path, const CYMString& name);
  ~CZOLMDyModulePath();
  CZOLMDyModulePath(const CZOLMDyModulePath&) = delete;
  CZOLMDyModulePath& operator=(const CZOLMDyModulePath&) = delete;

  // Opens the library (RTLD_NOW | RTLD_GLOBAL); CYM_OK at once when open. CYM_OK or
  // CYM_ERROR_FAILURE.
  int Open();
  // Calls the init (uninit) function: CYM_ERROR_FAILURE when the library is not open or
  // lacks the function, else CYM_OK.
  int InstallModule();
  int UnInstallModule();
  int Close();
  const CYMString& GetModuleName() const { return m_name; }
  const CYMString& GetPath() const { return m_path; }

 private:
  int CallFunction(const CYMString& symbol);

  CYMString m_path;
  CYMString m_name;
  void* m_handle = nullptr;
  bool m_opened = false;
};

class CZOLMDyModule {
 public:
  explicit CZOLMDyModule(CZOLM* owner);
  ~CZOLMDyModule();
  CZOLMDyModule(const CZOLMDyModule&) = delete;
  CZOLMDyModule& operator=(const CZOLMDyModule&) = delete;

  // Installs every module file of the folder, in listing order. 0 (also
  // without a folder); CYM_ERROR_FAILURE when no directory lister can be made.
  int LoadDllFile();
  // CYM_OK, or CYM_ERROR_FAILURE: installed already, no file, the library does not open or
  // lacks its init function.
  int InstallModule(const CYMString& name);
  // CYM_OK, or CYM_ERROR_FAILURE when not installed.
  int UninstallModule(const CYMString& name);
  // Copies a regular module file (named by the module rule) into the
  // folder: the copy's result, or CYM_ERROR_FAILURE (installed, not a regular file, not
  // a module file name, no folder).
  int AddModulePath(const CYMString& filePath);
  // Deletes the module file of `name` (a plain module name): CYM_OK, or CYM_ERROR_FAILURE
  // (installed, not a plain name, nothing deleted).
  int RemoveModulePath(const CYMString& name);
  void GetModuleList(std::list<CZOLMDyModulePath*>& out) const;
  const CYMString& GetModuleFolder() const { return m_folder; }

  // The module name of a file name: the text between a leading "lib" and
  // the first ".so"; empty for any other name.
  static CYMString ModuleNameOf(const CYMString& fileName);
  // A name that can stand in a file name of the folder (no '/', not empty,
  // not "." or "..").
  static bool IsPlainName(const CYMString& name);

 private:
  CYMString FolderOrEmpty() const;

  CZOLM* m_owner;
  std::unordered_map<CYMString, std::unique_ptr<CZOLMDyModulePath>, CYMStringHash> m_modules;
  CYMString m_folder;
};

}  // namespace zolmservice
}  // namespace zolm
