/*
 * Loads shared libraries from the module folder and runs their init and uninit functions.
 * CZOLMDyModulePath wraps one library: Open has to succeed before its functions can be called, and
 * Close drops the handle. CZOLMDyModule owns the installed ones in a table by module name and
 * checks names against the file naming rule before it touches the folder. The folder path is
 * worked out at construction and tried again by later operations while it is still empty.
 */
#include "zolmservice/ZOLMDyModule.h"

#include <dlfcn.h>

#include <vector>

#include "moxbase/YMStdout.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr const char* kModulePrefix = "lib";
constexpr const char* kModuleSuffix = ".so";
constexpr const char* kModuleFolder = "/system/dmodules/";

// The plain (non-folder) entries of `folder`, in listing order; false when
// no lister can be made. A folder that cannot be read lists nothing.
bool ListFiles(const CYMString& folder, std::vector<CYMString>& out) {
  CYMDirectoryIterator* it = CYMFile::CreateIterateDirectory();
  if (!it) return false;
  if (!folder.empty() && it->Open(folder) == CYM_OK) {
    CYMString name;
    bool isDirectory = false;
    while (it->Next(name, isDirectory)) {
      if (name == "." || name == ".." || isDirectory) continue;
      out.push_back(name);
    }
  }
  // Reached whether or not the folder could be opened, so the iterator is released in both cases.
  CYMFile::DestoryIterateDirectory(it);
  return true;
}

// The reverse of ModuleNameOf for an exact module file: "foo" gives "libfoo.so".
CYMString ModuleFileName(const CYMString& name) { return kModulePrefix + name + kModuleSuffix; }

}  // namespace

// ------------------------------------------------------------ one module

CZOLMDyModulePath::CZOLMDyModulePath(const CYMString& path, const CYMString& name)
    : m_path(OSAL_GetRealPath(path.c_str())), m_name(name) {}

CZOLMDyModulePath::~CZOLMDyModulePath() { Close(); }

int CZOLMDyModulePath::Open() {
  if (m_opened) return CYM_OK;
  if (m_path.empty()) return CYM_ERROR_FAILURE;
  // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not in the
  // middle of a later call. RTLD_GLOBAL offers the module's symbols to libraries loaded after it.
  m_handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!m_handle) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* error = dlerror();
    CYM_TRACE(0, "CZOLMDyModulePath::Open, " << m_path << ": " << (error ? error : "cannot be opened"));
    return CYM_ERROR_FAILURE;
  }
  m_opened = true;
  return CYM_OK;
}

// The symbol is looked up by its unmangled name and called without arguments or a result, so a
// module has to export it with C linkage. CYM_OK says that the function was found and returned,
// not that its work succeeded.
int CZOLMDyModulePath::CallFunction(const CYMString& symbol) {
  if (!m_opened || !m_handle) return CYM_ERROR_FAILURE;
  void* address = dlsym(m_handle, symbol.c_str());
  if (!address) return CYM_ERROR_FAILURE;
  // What the module prints comes after the service's lines before the call,
  // and is out before the service's next line.
  CYMStdoutFlush();
  reinterpret_cast<void (*)()>(address)();
  CYMStdoutFlush();
  return CYM_OK;
}

int CZOLMDyModulePath::InstallModule() { return CallFunction("ZOLMModule_Init_" + m_name); }

int CZOLMDyModulePath::UnInstallModule() { return CallFunction("ZOLMModule_Uninit_" + m_name); }

// Can be called repeatedly: the handle is null after the first call, so the destructor's own Close
// does nothing after an uninstall.
int CZOLMDyModulePath::Close() {
  if (m_handle) dlclose(m_handle);
  m_handle = nullptr;
  m_opened = false;
  return CYM_OK;
}

// ------------------------------------------------------------ the manager

CZOLMDyModule::CZOLMDyModule(CZOLM* owner) : m_owner(owner) {
  m_modules.max_load_factor(1.0f);
  m_folder = FolderOrEmpty();
}

// Installed modules close their libraries; their uninit functions are not
// called.
CZOLMDyModule::~CZOLMDyModule() = default;

CYMString CZOLMDyModule::FolderOrEmpty() const {
  // Without an installation root there is no module folder (never the one
  // at the file-system root).
  const CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  if (root.empty()) return CYMString();
  const CYMString folder = OSAL_GetRealPath((root + kModuleFolder).c_str());
  // A non-empty result ends in a slash, because callers append the file name directly.
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

CYMString CZOLMDyModule::ModuleNameOf(const CYMString& fileName) {
  const std::string prefix(kModulePrefix);
  if (fileName.compare(0, prefix.size(), prefix) != 0) return CYMString();
  // The first ".so" behind the prefix ends the name: "libfoo.so" and "libfoo.so.1" both give
  // "foo", while "lib.so" gives an empty name.
  const size_t suffix = fileName.find(kModuleSuffix, prefix.size());
  if (suffix == std::string::npos) return CYMString();
  return fileName.substr(prefix.size(), suffix - prefix.size());
}

// A slash would let the built path leave the module folder, and a zero byte would cut it short
// where it is passed on as a C string.
bool CZOLMDyModule::IsPlainName(const CYMString& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int CZOLMDyModule::LoadDllFile() {
  // The root may have been set after the singleton was made.
  if (m_folder.empty()) m_folder = FolderOrEmpty();
  std::vector<CYMString> files;
  if (!ListFiles(m_folder, files)) return CYM_ERROR_FAILURE;
  std::vector<CYMString> names;
  for (const CYMString& file : files) {
    osal_printf("module file=%s\n", file.c_str());
    const CYMString name = ModuleNameOf(file);
    osal_printf("module name=%s\n", name.c_str());
    if (!name.empty()) names.push_back(name);
  }
  // Results are ignored so that one bad module does not hold up the rest. If the folder has
  // libfoo.so and libfoo.so.1, "foo" is tried twice; the second try fails because the name is
  // already in the table.
  for (const CYMString& name : names) InstallModule(name);
  return CYM_OK;
}

int CZOLMDyModule::InstallModule(const CYMString& name) {
  if (!IsPlainName(name) || m_modules.count(name)) return CYM_ERROR_FAILURE;
  if (m_folder.empty()) m_folder = FolderOrEmpty();
  std::vector<CYMString> files;
  ListFiles(m_folder, files);
  const CYMString wanted = ModuleFileName(name);
  for (const CYMString& file : files) {
    // Needs an exact match with a listed plain file, so libfoo.so.1 alone does not install "foo".
    // Without a folder the list is empty and the call fails.
    if (file != wanted) continue;
    std::unique_ptr<CZOLMDyModulePath> module(new CZOLMDyModulePath(m_folder + file, name));
    if (module->Open() != CYM_OK || module->InstallModule() != CYM_OK) {
      CYM_TRACE(0, "CZOLMDyModule::InstallModule, " << name << " is not installed");
      module->Close();
      return CYM_ERROR_FAILURE;
    }
    // Entered after the init function has returned, so the module is not yet in the table while
    // its own init runs.
    m_modules[name] = std::move(module);
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

int CZOLMDyModule::UninstallModule(const CYMString& name) {
  auto it = m_modules.find(name);
  if (it == m_modules.end()) return CYM_ERROR_FAILURE;
  // Has to come before Close, which may unmap the function's code. The result is ignored: a module
  // without an uninit function is still closed and removed.
  it->second->UnInstallModule();
  it->second->Close();
  m_modules.erase(it);
  return CYM_OK;
}

int CZOLMDyModule::AddModulePath(const CYMString& filePath) {
  const CYMString fileName = CYMPathName(filePath).GetFilename();
  const CYMString name = ModuleNameOf(fileName);
  // Only a file named exactly by the module rule enters the folder.
  if (name.empty() || !IsPlainName(name) || fileName != ModuleFileName(name)) return CYM_ERROR_FAILURE;
  // The file of an installed module is not replaced, since its library is still open. A new file
  // is just copied; InstallModule has to be called to load it.
  if (m_modules.count(name)) return CYM_ERROR_FAILURE;
  if (!CYMFile::IsFile(filePath)) return CYM_ERROR_FAILURE;
  if (m_folder.empty()) m_folder = FolderOrEmpty();
  if (m_folder.empty()) return CYM_ERROR_FAILURE;
  return CYMFile::CopyFileImp(filePath, m_folder + fileName);
}

int CZOLMDyModule::RemoveModulePath(const CYMString& name) {
  if (!IsPlainName(name) || m_modules.count(name)) return CYM_ERROR_FAILURE;
  if (m_folder.empty()) m_folder = FolderOrEmpty();
  if (m_folder.empty()) return CYM_ERROR_FAILURE;
  return CYMFile::DeleteFile(m_folder + ModuleFileName(name)) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Appends to `out` without clearing it, in no fixed order. The table keeps ownership, so a pointer
// is valid until its module is uninstalled or the manager is destroyed.
void CZOLMDyModule::GetModuleList(std::list<CZOLMDyModulePath*>& out) const {
  for (const auto& entry : m_modules) out.push_back(entry.second.get());
}

}  // namespace zolmservice
}  // namespace zolm
