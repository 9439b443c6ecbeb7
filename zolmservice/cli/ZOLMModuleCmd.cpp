// Command handlers of the service modules (copy into and delete from the
// module folder, install, uninstall, list) and of the script engine's
// folders of extension modules.
#include <list>
#include <string>

#include "markvm/IMarkVmManager.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMDyModule.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"

namespace zolm {
namespace zolmservice {

namespace {

// Hands module names typed on the command line to the loader behind GetDyModule(), hands folder
// paths to the script engine manager, and lists what each of them holds. The four commands on a
// single module share one Run; a derived class gives it a verb for the messages and a pointer to
// the loader member to call. The loader is reached through m_zolm, the engine manager through its
// Instance() at each run. Either can be null, and its listing then shows a count of 0.
class CCmdZOLMModule : public CZOLMCmdBase {
 public:
  CCmdZOLMModule() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override { out.CLIPrint("ok"); }
};

// The four module file commands: exactly one word after the command, handed
// to the loader as it was typed.
class CCmdZOLMModuleFile : public CZOLMCmdBase {
 public:
  // A loader member fits when it takes one CYMString and returns a status, which Run compares with
  // CYM_OK.
  typedef int (CZOLMDyModule::*Operation)(const CYMString&);
  CCmdZOLMModuleFile(const char* verb, Operation operation)
      : CZOLMCmdBase(nullptr, nullptr, nullptr), m_verb(verb), m_operation(operation) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::vector<std::string>& words = options.Words();
    // The command itself is words[0] and the name is words[1], so a correct call has two words.
    // With two names the count is 3, "argc 3 wrong" is printed and the loader is not called.
    if (words.size() != 2) {
      out.CLIPrintf("argc %d wrong\n", static_cast<int>(words.size()));
      out.CLIPrintf("     zolm module %s [modile_name]\n", m_verb);
      return;
    }
    // The parentheses around the .* expression are required, since a call binds tighter than .*
    // does. Without a CZOLM the status is a failure and is reported like one from the loader.
    const int rv = m_zolm ? (m_zolm->GetDyModule().*m_operation)(words[1]) : CYM_ERROR_FAILURE;
    // The verb leads and the name closes the line: installing abc prints "install zolm module
    // success, abc".
    out.CLIPrintf("%s zolm module %s, %s\n", m_verb, rv == CYM_OK ? "success" : "failure", words[1].c_str());
  }

 private:
  // Only the pointer is kept, so the text has to outlive the handler. The derived classes pass
  // string literals, which last for the whole program.
  const char* m_verb;
  Operation m_operation;
};

class CCmdZOLMModuleAdd : public CCmdZOLMModuleFile {
 public:
  CCmdZOLMModuleAdd() : CCmdZOLMModuleFile("add", &CZOLMDyModule::AddModulePath) {}
};

class CCmdZOLMModuleRemove : public CCmdZOLMModuleFile {
 public:
  CCmdZOLMModuleRemove() : CCmdZOLMModuleFile("remove", &CZOLMDyModule::RemoveModulePath) {}
};

class CCmdZOLMModuleInstall : public CCmdZOLMModuleFile {
 public:
  CCmdZOLMModuleInstall() : CCmdZOLMModuleFile("install", &CZOLMDyModule::InstallModule) {}
};

class CCmdZOLMModuleUninstall : public CCmdZOLMModuleFile {
 public:
  CCmdZOLMModuleUninstall() : CCmdZOLMModuleFile("uninstall", &CZOLMDyModule::UninstallModule) {}
};

class CCmdZOLMModuleShow : public CZOLMCmdBase {
 public:
  CCmdZOLMModuleShow() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CZOLMDyModulePath*> modules;
    if (m_zolm) m_zolm->GetDyModule().GetModuleList(modules);
    out.CLIPrintf("module count:%d\n", static_cast<int>(modules.size()));
    for (CZOLMDyModulePath* module : modules) out.CLIPrintf("\t\t:%s\n", module->GetModuleName().c_str());
  }
};

// ------------------------------------------------------------ engine extension folders

class CCmdShowModulePath : public CZOLMCmdBase {
 public:
  CCmdShowModulePath() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CYMString> folders;
    if (markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance()) engines->GetAllDyModulePath(folders);
    out.CLIPrintf("Module Path : %d", static_cast<int>(folders.size()));
    int i = 0;
    for (const CYMString& folder : folders) out.CLIPrintf("%d:          %s\n", i++, folder.c_str());
  }
};


// Leaves the option handling to the template. The member that adds has to come before the one that
// removes, in line with -a and -r in the usage.
class CCmdMarkExtPath : public CZOLMCmdEnginePathT<markvm::IMarkVmManager, void, CYMPathName> {
 public:
  CCmdMarkExtPath()
      : CZOLMCmdEnginePathT("usage: markextpath [-a addpath] [-r removepath] [-h help]",
                            &markvm::IMarkVmManager::AddDynamicModulePath,
                            &markvm::IMarkVmManager::RemoveDynamicModulePath) {}
};

}  // namespace

// CCmdZOLMModuleFile is not listed, because it needs a verb and an operation; its four derived
// classes are.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeModuleCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdZOLMModule, CCmdZOLMModuleAdd, CCmdZOLMModuleRemove, CCmdZOLMModuleInstall,
                       CCmdZOLMModuleUninstall, CCmdZOLMModuleShow, CCmdShowModulePath, CCmdMarkExtPath>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
