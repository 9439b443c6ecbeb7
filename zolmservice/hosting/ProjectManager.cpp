/*
 * Builds the table of programs the service may launch by scanning the bin folder of each
 * configured location, with the installation root scanned last. Loading a location also extends
 * this process's LD_LIBRARY_PATH, so load order decides both which project answers for a program
 * name and which libs folder is searched first. A separate path list is appended to the same
 * variable in one pass, after which later changes to the list no longer reach the environment. The
 * parameter bag at the end is a plain map that the loading code does not use.
 */
#include "zolmservice/hosting/ProjectManager.h"

#include <sys/stat.h>

#include <algorithm>

#include "ZOLMUtils.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

bool IsDir(const CYMString& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The size test must come first: the subtraction is unsigned and would wrap for a text shorter
// than the ending. An empty ending matches every text.
bool EndsWith(const CYMString& text, const CYMString& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

CProject::CProject(const CYMString& location, const CYMString& binPath, const CYMString& logsPath,
                   const CYMString& confPath, const CYMString& libsPath, const CYMString& systemPath,
                   const CYMString& moxlangPath)
    : m_location(location),
      m_binPath(binPath),
      m_logsPath(logsPath),
      m_confPath(confPath),
      m_libsPath(libsPath),
      m_systemPath(systemPath),
      m_moxlangPath(moxlangPath) {}

// Only the last extension goes, so "a.b.sh" is entered as "a.b". Files "a" and "a.sh" share the
// entry "a", because emplace keeps the one already there.
void CProject::AddBinName(const CYMString& fileName) {
  const size_t dot = fileName.rfind('.');
  const CYMString name = dot == std::string::npos ? fileName : CYMString(fileName.substr(0, dot));
  m_processes.emplace(name, CProjectProcess(name));
}

bool CProject::HaveProcess(const CYMString& name) const { return m_processes.count(name) != 0; }

const CProjectProcess* CProject::GetProjectProcess(const CYMString& name) const {
  auto it = m_processes.find(name);
  return it == m_processes.end() ? nullptr : &it->second;
}

int CProjectManager::LoadProject(const CYMString& projectsFile, const CYMString& root) {
  Json::Value doc;
  if (utils::zolm_read_json(projectsFile, doc) != CYM_OK || !doc.isObject()) return CYM_ERROR_FAILURE;
  const Json::Value& projects = doc["projects"];
  if (!projects.isArray()) return CYM_ERROR_FAILURE;
  for (const Json::Value& element : projects) {
    CYMString location;
    // isObject guards the lookup by name. A malformed element leaves the location empty, which
    // LoadProjects rejects, so the loop goes on to the next one.
    if (element.isObject() && element["location"].isString()) location = element["location"].asString();
    LoadProjects(location);
  }
  LoadProjects(root.empty() ? utils::GetZOLMRoot() : root);
  return CYM_OK;
}

int CProjectManager::LoadProjects(const CYMString& location) {
  if (location.empty()) return CYM_ERROR_FAILURE;
  const CYMString binPath = location + "/bin";
  const CYMString logsPath = location + "/logs";
  const CYMString confPath = location + "/conf";
  const CYMString libsPath = location + "/libs";
  const CYMString systemPath = location + "/system";
  const CYMString moxlangPath = location + "/moxlang";

  CYMDirectoryIterator listing;
  // Opened before any folder is made or the environment is touched, so a location without a
  // readable bin folder leaves no trace.
  if (listing.Open(binPath) != CYM_OK) return CYM_ERROR_FAILURE;
  std::unique_ptr<CProject> project(
      new CProject(location, binPath, logsPath, confPath, libsPath, systemPath, moxlangPath));

  for (const CYMString* folder : {&libsPath, &logsPath, &confPath, &systemPath}) {
    if (!IsDir(*folder)) CYMFile::Mkdir(*folder, 0775);
  }

  // An empty value counts as unset: an empty element of the search path
  // would make the dynamic loader search the current folder.
  const CYMString current = OSAL_GetEnv("LD_LIBRARY_PATH");
  // Appending keeps earlier projects ahead in the search: loading /a and then /b onto an unset
  // variable gives "/a/libs" and then "/a/libs:/b/libs".
  const CYMString value = current.empty() ? libsPath : CYMString(current + ":" + libsPath);
  if (OSAL_SetEnv("LD_LIBRARY_PATH", value.c_str()) != CYM_OK) return -1;

  CYMString name;
  bool isDirectory = false;
  while (listing.Next(name, isDirectory)) {
    // Tested through stat: a link to a folder is a folder here.
    if (IsDir(binPath + "/" + name)) continue;
    project->AddBinName(name);
  }
  listing.Close();
  // For a location already loaded, the new project stays in the local pointer and is freed on
  // return.
  AddProjects(location, project);
  return CYM_OK;
}

int CProjectManager::AddProjects(const CYMString& location, std::unique_ptr<CProject>& project) {
  if (project && !GetProject(location)) m_projects.push_back(std::move(project));
  return CYM_OK;
}

// Locations are compared as plain text, so "/a" and "/a/" count as two projects.
CProject* CProjectManager::GetProject(const CYMString& location) const {
  for (const auto& project : m_projects) {
    if (project->GetProjectPath() == location) return project.get();
  }
  return nullptr;
}

// The manager keeps ownership. The pointer survives later loads, since a growing vector moves the
// unique_ptrs and not the projects they hold.
CProject* CProjectManager::GetProjectByProcessName(const CYMString& name) const {
  for (const auto& project : m_projects) {
    if (project->HaveProcess(name)) return project.get();
  }
  return nullptr;
}

int CLibrayPathManager::AddPath(const CYMString& path) {
  if (std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end()) return CYM_ERROR_FAILURE;
  m_paths.push_back(path);
  return CYM_OK;
}

int CLibrayPathManager::RemovePath(const CYMString& path) {
  auto it = std::find(m_paths.begin(), m_paths.end(), path);
  if (it == m_paths.end()) return CYM_ERROR_FAILURE;
  m_paths.erase(it);
  return CYM_OK;
}

void CLibrayPathManager::SetLDLibrayPath() {
  if (m_applied) return;
  osal_printf("[INFO] SetLDLibrayPath count=%d\n", static_cast<int>(m_paths.size()));
  for (size_t i = 0; i < m_paths.size(); ++i) {
    osal_printf("[INFO] (%d) path=%s\n", static_cast<int>(i), m_paths[i].c_str());
    utils::SetLDLibraryPath(m_paths[i]);
  }
  osal_printf("[INFO] SetLDLibrayPath=%s\n", OSAL_GetEnv("LD_LIBRARY_PATH").c_str());
  m_applied = true;
}

// Uses find so that a lookup adds no entry; `value` keeps its old content when the name is absent.
int CZOLMObject::GetParam(const CYMString& name, CYMString& value) const {
  auto it = m_params.find(name);
  if (it == m_params.end()) return CYM_ERROR_FAILURE;
  value = it->second;
  return CYM_OK;
}

int CZOLMObject::SetParam(const CYMString& name, const CYMString& value) {
  m_params[name] = value;
  return CYM_OK;
}

int CZOLMObject::DeleteParam(const CYMString& name) {
  m_params.erase(name);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
