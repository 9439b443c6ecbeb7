#include "extension/Dynamic.h"

#include <dlfcn.h>

#include <memory>
#include <vector>

#include "extension/XmlElementNode.h"
#include "runtime/MarkVmManager.h"

namespace markvm {

namespace {

const char kFactoryPrefix[] = "markvm_dynamic_init_";
// The module suffix of the platform the script language comes from; its
// modules are accepted under their own name too.
const char kForeignSuffix[] = ".dylib";

CYMString JoinPath(const CYMString& folder, const CYMString& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// ------------------------------------------------------------ one library

CDynamicDllPath::~CDynamicDllPath() {
  if (m_handle) dlclose(m_handle);
}

int CDynamicDllPath::Open() {
  if (m_handle) return CYM_OK;
  m_path = OSAL_GetRealPath(m_path.c_str());
  if (m_path.empty()) return CYM_ERROR_FAILURE;
  CForeignCallGuard guard;  // the library's constructors run here
  m_handle = dlopen(m_path.c_str(), RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
  if (!m_handle) {
    dlerror();
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

CXmlElementNode* CDynamicDllPath::FindDynamicHandler(const CYMString& tag) {
  if (!m_handle || tag.empty()) return nullptr;
  void* symbol = dlsym(m_handle, (kFactoryPrefix + tag).c_str());
  if (!symbol) return nullptr;
  auto factory = reinterpret_cast<MarkVmDynamicInit>(symbol);
  IXmlElementExecute* element = nullptr;
  IXmlElementExecute* clone = nullptr;
  {
    CForeignCallGuard guard;
    element = factory();
    if (element) clone = element->Clone();
  }
  if (!element) return nullptr;
  auto* node = new (std::nothrow) CXmlElementNode(element);
  if (!node) {
    CForeignCallGuard guard;
    delete element;
    delete clone;
    return nullptr;
  }
  node->set_tagname(tag);
  // Engines that fill their tables later find the tag in the register. When
  // another engine registered it first, this engine still keeps its own
  // node as the tag's prototype, and the refused clone goes.
  if (clone && IXmlElementRegister::Instance()->RegisterElementExecute(tag, clone) != CYM_OK) {
    CForeignCallGuard guard;
    delete clone;
  }
  return node;
}

// ------------------------------------------------------------ one folder

bool CDynamicModulePath::IsModuleFileName(const CYMString& name) {
  const CYMString extension = CYMPathName(name).GetExtension();
  return extension == CYM_DLL_SUFFIX || extension == kForeignSuffix;
}

int CDynamicModulePath::ListDir(const CYMString& folder) {
  CYMDirectoryIterator* it = CYMFile::CreateIterateDirectory();
  if (!it) return CYM_ERROR_FAILURE;
  std::vector<CYMString> folders;
  if (it->Open(folder) == CYM_OK) {
    CYMString name;
    bool isDirectory = false;
    while (it->Next(name, isDirectory)) {
      if (name == "." || name == "..") continue;
      if (isDirectory) {
        folders.push_back(JoinPath(folder, name));
      } else if (IsModuleFileName(name)) {
        m_files[name] = JoinPath(folder, name);
      }
    }
  }
  CYMFile::DestoryIterateDirectory(it);
  // Sub-folders are listed after this one's iterator is gone, so that a
  // deep tree holds one open directory at a time. Symbolic links count as
  // files, so the walk ends.
  for (const CYMString& sub : folders) {
    if (ListDir(sub) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CDynamicModulePath::IteratorDir(const CYMPathName& folder) {
  if (ListDir(folder.GetPathName()) != CYM_OK) return CYM_ERROR_FAILURE;
  for (const auto& file : m_files) {
    std::unique_ptr<CDynamicDllPath> library(new (std::nothrow) CDynamicDllPath(file.second));
    if (!library || library->Open() != CYM_OK) continue;
    if (m_loader) m_loader->AddDllPath(library.release());
  }
  return CYM_OK;
}

// ------------------------------------------------------------ the loader

CDynamic::~CDynamic() {
  for (CDynamicDllPath* library : m_libraries) delete library;
  for (auto& entry : m_folders) delete entry.second;
}

int CDynamic::LoadDllFile() {
  auto* manager = dynamic_cast<CMarkVmManager*>(IMarkVmManager::Instance());
  if (!manager) return CYM_ERROR_FAILURE;
  std::list<CYMString> folders;
  manager->GetAllDyModulePath(folders);
  for (const CYMString& folder : folders) AddModulePath(folder);
  return CYM_OK;
}

CDynamicModulePath* CDynamic::AddModulePath(const CYMString& folder) {
  auto it = m_folders.find(folder);
  if (it != m_folders.end()) return it->second;
  auto* entry = new (std::nothrow) CDynamicModulePath(this, folder);
  if (!entry) return nullptr;
  // A folder that cannot be listed still counts as known.
  entry->IteratorDir(CYMPathName(folder));
  m_folders.emplace(folder, entry);
  return entry;
}

void CDynamic::AddDllPath(CDynamicDllPath* library) {
  if (library) m_libraries.push_back(library);
}

CXmlElementNode* CDynamic::FindDynamicHandler(const CYMString& tag) {
  for (CDynamicDllPath* library : m_libraries) {
    if (CXmlElementNode* node = library->FindDynamicHandler(tag)) return node;
  }
  return nullptr;
}

}  // namespace markvm
