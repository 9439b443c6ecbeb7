// Command handlers that run Python and moxlang code in the service's own
// script engine, and that edit and list the engine manager's Python library
// paths and include paths. What the code prints goes to the service's own
// output; the session sees the short reply only.
#include <list>
#include <string>

#include "markvm/IMarkVm.h"
#include "markvm/IMarkVmManager.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/management/MoxLang.h"

namespace zolm {
namespace zolmservice {

namespace {

// Six handlers derive from the command base and do their work in Run, which gets the session's
// output and the parsed options. The two run commands borrow the service's engine for the length
// of one Run and answer "ok" whether or not a script ran. The four path commands talk to the
// engine manager's single instance instead, and differ only in the text and member functions they
// pass to a shared base. The factory at the end makes a handler from an object name.
constexpr auto kRunLong = ZOLMCmdLong({{"file", 'f'}, {"exec", 'e'}, {"source", 's'}});

// The service's script engine, a reference held for the runs; null without.
CYMAutoPtr<markvm::IMarkVm> ServiceEngine(CZOLM* zolm) {
  // A null service gives a null pointer here, which callers must test before they run anything.
  return CYMAutoPtr<markvm::IMarkVm>(zolm ? zolm->GetMoxLang().GetMarkVm() : nullptr);
}

class CCmdPython : public CZOLMCmdBase {
 public:
  // The long option table is shared with moxlang and so also names exec, but Run here reads only
  // 'f' and 's'.
  CCmdPython() : CZOLMCmdBase("f:s:h", kRunLong, "usage: python [-f filename] [-s source] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& file = options.Text('f');
    const std::string& source = options.Text('s');
    // An empty value counts as not given; the usage is shown only when both are empty.
    if (file.empty() && source.empty()) {
      PrintUsage(out);
      return;
    }
    CYMAutoPtr<markvm::IMarkVm> engine = ServiceEngine(m_zolm);
    markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance();
    // The order matters: the manager is tested for null before it is asked whether Python is
    // enabled.
    if (!engine || !engines || !engines->GetIsEnablePython()) {
      CYM_TRACE(1, "CCmdPython, nothing ran: " << (engine ? "Python is off" : "the service has no script engine"));
    } else {
      // With both options given, the file runs first and the source second. Neither call's result
      // is looked at.
      if (!file.empty()) engine->PythonRunSimpleFile(file);
      if (!source.empty()) engine->PythonRunSimpleString(source);
    }
    out.CLIPrint("ok");
  }
};

class CCmdMoxlang : public CZOLMCmdBase {
 public:
  CCmdMoxlang()
      : CZOLMCmdBase("f:e:s:h", kRunLong,
                     "usage: moxlang \n[-f filescripts] [-e funtionname] [-s source] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& file = options.Text('f');
    const std::string& function = options.Text('e');
    const std::string& source = options.Text('s');
    if (file.empty() && function.empty() && source.empty()) {
      PrintUsage(out);
      return;
    }
    CYMAutoPtr<markvm::IMarkVm> engine = ServiceEngine(m_zolm);
    // Unlike python, this command asks the manager for no enabling switch; having an engine is
    // enough.
    if (!engine) {
      CYM_TRACE(1, "CCmdMoxlang, nothing ran: the service has no script engine");
    } else {
      // The function goes first: with -e and -f together, it is called before the file of the same
      // command has run.
      if (!function.empty()) engine->RunXmlFuntion(function);
      if (!file.empty()) engine->MoxLangRunSimpleFile(file);
      if (!source.empty()) engine->MoxLangRunSimpleString(source);
    }
    out.CLIPrint("ok");
  }
};

// pythonpath and moxlangpath: add, then remove, through the engine manager.
using CCmdEnginePath = CZOLMCmdEnginePathT<markvm::IMarkVmManager, int, CYMString>;

class CCmdXmlPythonLibPath : public CCmdEnginePath {
 public:
  CCmdXmlPythonLibPath()
      : CCmdEnginePath("usage: xmlpythonpath [-a addpath] [-r removepath] [-h help]",
                       &markvm::IMarkVmManager::SetPythonLibPath, &markvm::IMarkVmManager::RemovePythonLibPath) {}
};

class CCmdXmlIncludePath : public CCmdEnginePath {
 public:
  CCmdXmlIncludePath()
      : CCmdEnginePath("usage: xmlinclude [-a addpath] [-r removepath] [-h help]",
                       &markvm::IMarkVmManager::AddIncludePath, &markvm::IMarkVmManager::RemoveIncludePath) {}
};

// display python path and display moxlang path: the count, then each path.
class CCmdShowEnginePath : public CZOLMCmdBase {
 public:
  // Lets one Run serve both lists: a manager method that fills a list of strings by reference
  // fits.
  typedef void (markvm::IMarkVmManager::*List)(std::list<CYMString>&);
  // The three nulls mean no options and no usage text. The head is kept as a pointer, not copied,
  // so it must outlive the handler; both subclasses pass literals.
  CCmdShowEnginePath(const char* head, List list) : CZOLMCmdBase(nullptr, nullptr, nullptr), m_head(head), m_list(list) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CYMString> paths;
    // Without a manager the list stays empty and the head is shown with 0.
    if (markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance()) (engines->*m_list)(paths);
    out.CLIPrintf("%s : %d", m_head, static_cast<int>(paths.size()));
    int i = 0;
    // Numbering starts at 0: three paths print a count of 3, then the entries 0, 1 and 2.
    for (const CYMString& path : paths) out.CLIPrintf("%d:           %s\n", i++, path.c_str());
  }

 private:
  const char* m_head;
  List m_list;
};

class CCmdShowPythonLibPath : public CCmdShowEnginePath {
 public:
  CCmdShowPythonLibPath()
      : CCmdShowEnginePath("MoxLang Python lib Path", &markvm::IMarkVmManager::GetAllPythonLibPath) {}
};

class CCmdShowIncludePath : public CCmdShowEnginePath {
 public:
  CCmdShowIncludePath() : CCmdShowEnginePath("MoxLang Include Path", &markvm::IMarkVmManager::GetAllIncludePath) {}
};

}  // namespace

// A new handler class must be added to this type list, or this factory cannot make it.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeScriptCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdPython, CCmdMoxlang, CCmdXmlPythonLibPath, CCmdXmlIncludePath, CCmdShowPythonLibPath,
                       CCmdShowIncludePath>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
