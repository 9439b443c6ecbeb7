// Projects, library paths and the parameter bag.
//
// A project is a folder whose "bin" folder holds the programs the service
// may launch and whose "libs" folder holds their libraries. The project
// manager loads every location of the projects file, then the installation
// root, and answers which project holds a program of a given name; only
// programs found that way are launched. Each loaded project appends its
// "libs" folder to the service's own LD_LIBRARY_PATH, which every launched
// program inherits; the library paths of the applications file are
// collected in the library-path list and appended once.
//
// Everything here lives on the service's main thread; nothing is locked.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

// Whether `stat` succeeds and the path is a folder.
bool IsDir(const CYMString& path);
// Whether `text` ends with `ending`.
bool EndsWith(const CYMString& text, const CYMString& ending);

// One program of a project's bin folder.
class CProjectProcess {
 public:
  explicit CProjectProcess(const CYMString& name) : m_name(name) {}
  const CYMString& GetBinName() const { return m_name; }
  void Dump() const {}

 private:
  CYMString m_name;
};

class CProject {
 public:
  CProject(const CYMString& location, const CYMString& binPath, const CYMString& logsPath,
           const CYMString& confPath, const CYMString& libsPath, const CYMString& systemPath,
           const CYMString& moxlangPath);

  // Enters the program named by `fileName` without its last extension
  // ("a.sh" gives "a", "b" stays "b"), once.
  void AddBinName(const CYMString& fileName);
  bool HaveProcess(const CYMString& name) const;
  // The program's entry, or null.
  const CProjectProcess* GetProjectProcess(const CYMString& name) const;

  const CYMString& GetProjectPath() const { return m_location; }
  const CYMString& GetBinPath() const { return m_binPath; }
  const CYMString& GetLogsPath() const { return m_logsPath; }
  const CYMString& GetConfPath() const { return m_confPath; }
  const CYMString& GetLibsPath() const { return m_libsPath; }
  const CYMString& GetSystemPath() const { return m_systemPath; }
  const CYMString& GetMoxlangPath() const { return m_moxlangPath; }
  void Dump() const {}

 private:
  CYMString m_location;
  CYMString m_binPath;
  CYMString m_logsPath;
  CYMString m_confPath;
  CYMString m_libsPath;
  CYMString m_systemPath;
  CYMString m_moxlangPath;
  std::unordered_map<CYMString, CProjectProcess, CYMStringHash> m_processes;
};

class CProjectManager {
 public:
  explicit CProjectManager(CZOLM* owner) : m_owner(owner) {}
  virtual ~CProjectManager() = default;
  CProjectManager(const CProjectManager&) = delete;
  CProjectManager& operator=(const CProjectManager&) = delete;

  // Reads the projects file (an object whose "projects" array holds objects
  // with a "location" text), loads each location in order (results ignored)
  // and then `root` (the installation root when empty). CYM_OK; CYM_ERROR_FAILURE when the
  // file cannot be read or parsed or has no "projects" array: then nothing
  // is loaded, the root included.
  int LoadProject(const CYMString& projectsFile, const CYMString& root = CYMString());
  // Loads the project at `location`: CYM_OK; CYM_ERROR_FAILURE for an empty location or one
  // whose bin folder cannot be listed (nothing changes); -1 when
  // LD_LIBRARY_PATH cannot be set. The libs, logs, conf and system folders
  // are created (0775) when missing. A location already loaded appends its
  // libs folder again but keeps the project loaded first.
  int LoadProjects(const CYMString& location);
  // Enters `project` under `location` unless that location is present
  // (then `project` is left to the caller). CYM_OK.
  int AddProjects(const CYMString& location, std::unique_ptr<CProject>& project);
  CProject* GetProject(const CYMString& location) const;
  // The first project, in load order, whose bin folder holds `name`.
  CProject* GetProjectByProcessName(const CYMString& name) const;
  size_t GetProjectCount() const { return m_projects.size(); }
  void DumpProject() const {}

 private:
  CZOLM* m_owner;
  // Load order; locations are unique.
  std::vector<std::unique_ptr<CProject>> m_projects;
};

// The library paths of the applications file, appended to LD_LIBRARY_PATH
// once in the life of the service.
class CLibrayPathManager {
 public:
  explicit CLibrayPathManager(CZOLM* owner) : m_owner(owner) {}
  virtual ~CLibrayPathManager() = default;
  CLibrayPathManager(const CLibrayPathManager&) = delete;
  CLibrayPathManager& operator=(const CLibrayPathManager&) = delete;

  // CYM_ERROR_FAILURE when the path is already listed; else appends it, CYM_OK.
  int AddPath(const CYMString& path);
  // CYM_OK; CYM_ERROR_FAILURE when absent.
  int RemovePath(const CYMString& path);
  // Appends every listed path to LD_LIBRARY_PATH, printing the count, each
  // path and the result; only the first call acts.
  void SetLDLibrayPath();
  const std::vector<CYMString>& GetPaths() const { return m_paths; }
  bool IsApplied() const { return m_applied; }

 private:
  CZOLM* m_owner;
  bool m_applied = false;
  std::vector<CYMString> m_paths;
};

// A small bag of named texts, the base of the peer transports' node
// connectors.
class IZOLMObject {
 public:
  virtual ~IZOLMObject() = default;
  // CYM_OK with the value; CYM_ERROR_FAILURE when absent.
  virtual int GetParam(const CYMString& name, CYMString& value) const = 0;
  // Sets or replaces. CYM_OK.
  virtual int SetParam(const CYMString& name, const CYMString& value) = 0;
  // Removes the name when present. 0 in both cases.
  virtual int DeleteParam(const CYMString& name) = 0;
};

class CZOLMObject : public IZOLMObject {
 public:
  ~CZOLMObject() override = default;
  int GetParam(const CYMString& name, CYMString& value) const override;
  int SetParam(const CYMString& name, const CYMString& value) override;
  int DeleteParam(const CYMString& name) override;

  uint32_t m_objectid = 0;

 protected:
  std::unordered_map<CYMString, CYMString, CYMStringHash> m_params;
};

}  // namespace zolmservice
}  // namespace zolm
