// The elements that reach outside the running script: the engine-thread
// elements ("new-thread", "delete-thread", "active-thread",
// "deactive-thread"), "post-event" to any engine of the process, "exec",
// which runs operating-system commands one line at a time, never through a
// command interpreter, the file and folder copies, and the Python switches.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <vector>

#include "extension/XmlElementExtManager.h"
#include "fsutil/fsutil.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"

extern char** environ;

namespace markvm {

namespace {

// ---------------------------------------------------------------- threads

// The four thread elements share their attribute and their steps; they
// differ in the manager operation and in the trace of a missing id.
class CXmlThreadElement : public CXmlElementExt {
 public:
  void OnStartElement(const XMLParams& a) override { m_threadId = a.GetParam("theredid"); }
  using CXmlElementExt::OnStartElement;

  bool operator==(const CXmlThreadElement& o) const { return m_threadId == o.m_threadId; }

 protected:
  // Evaluates "theredid" into `id`: 0, CYM_ERROR_FAILURE for a missing engine
  // or text (traced with `trace` unless null), else the evaluation's code.
  // The id is a whole number up to `most`: a text that is no number, a
  // negative or larger number is refused (traced, CYM_ERROR_FAILURE) rather
  // than read as another engine's id; so is the main engine's id 0 where
  // the element would end that engine (`endsEngine`).
  int ThreadId(CXmlContext* context, const char* trace, uint64_t& id, uint64_t most = UINT64_MAX,
               bool endsEngine = false) const {
    if (!context || !context->GetCurrentEngine()) return CYM_ERROR_FAILURE;
    if (m_threadId.empty()) {
      if (trace) CYM_TRACE(0, trace);
      return CYM_ERROR_FAILURE;
    }
    const CYMString what = GetElementName() + " theredid";
    const int rv = context->EvaluateCount(m_threadId, most, id, what.c_str());
    if (rv == CYM_ERROR_INVALID_ARG) return CYM_ERROR_FAILURE;
    if (rv != CYM_OK) return rv;
    if (endsEngine && id == 0) {
      CYM_TRACE(0, what << " refused, " << m_threadId << ": 0 is the main engine, which the page runs in");
      return CYM_ERROR_FAILURE;
    }
    return CYM_OK;
  }
  void DumpLine(const char* className, unsigned indent, std::ostream& os) const {
    DumpIndent(indent, os);
    os << className << " (sessionid = " << m_threadId << ")\n";
  }

  CYMString m_threadId;
};

class CXmlActiveThread : public CXmlThreadElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ACTIVE_THREAD, "active-thread")
  int Execute(CXmlContext* context) override {
    uint64_t id = 0;
    const int rv = ThreadId(context, "CXmlActiveThread::Execute no bundleid", id);
    if (rv != CYM_OK) return rv;
    IMarkVmManager::Instance()->ActiveThread(id);
    return CYM_OK;
  }
  CYMString GetHelp() const override { return "<active-thread theredid=\"id\" />"; }
  void Dump(unsigned indent, std::ostream& os) const override { DumpLine("CXmlActiveThread", indent, os); }
};

class CXmlDeactiveThread : public CXmlThreadElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DEACTIVE_THREAD, "deactive-thread")
  int Execute(CXmlContext* context) override {
    uint64_t id = 0;
    const int rv = ThreadId(context, "CXmlDeactiveThread::Execute no bundleid", id);
    if (rv != CYM_OK) return rv;
    IMarkVmManager::Instance()->DeactiveThread(id);
    return CYM_OK;
  }
  void Dump(unsigned indent, std::ostream& os) const override { DumpLine("CXmlDeactiveThread", indent, os); }
};

class CXmlDeleteThread : public CXmlThreadElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DELETE_THREAD, "delete-thread")
  int Execute(CXmlContext* context) override {
    uint64_t id = 0;
    const int rv = ThreadId(context, nullptr, id, UINT64_MAX, true);
    if (rv != CYM_OK) return rv;
    IMarkVmManager::Instance()->DestroyThread(id);
    return CYM_OK;
  }
  void Dump(unsigned indent, std::ostream& os) const override { DumpLine("CXmlDeleteThread", indent, os); }
};

class CXmlSpawnLane : public CXmlThreadElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SPAWN_LANE, "new-thread")
  void OnStartElement(const XMLParams& a) override {
    CXmlThreadElement::OnStartElement(a);
    m_src = a.GetParam("src");
  }
  using CXmlElementExt::OnStartElement;
  int Execute(CXmlContext* context) override {
    uint64_t id = 0;
    // The engines' ids are 32-bit: a larger id is refused, not cut.
    const int rv = ThreadId(context, "CXmlSpawnLane::Execute no bundleid", id, UINT32_MAX);
    if (rv != CYM_OK) return rv;
    CYMString file;
    if (!m_src.empty()) {
      CDataTypeString text(context->get_Engine());
      if (context->Evaluate(m_src, &text) == CYM_OK) file = text.get_datastring();
    }
    IMarkVmManager::Instance()->CreateThread(file, id);
    return CYM_OK;
  }
  void Dump(unsigned indent, std::ostream& os) const override {
    DumpIndent(indent, os);
    os << "CXmlSpawnLane (sessionid = " << m_threadId << ", src = " << m_src << ")\n";
  }
  bool operator==(const CXmlSpawnLane& o) const { return m_threadId == o.m_threadId && m_src == o.m_src; }

 private:
  CYMString m_src;
};

// ---------------------------------------------------------------- post-event

class CXmlPostEvent : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_POST_EVENT, "post-event")

  void OnStartElement(const XMLParams& a) override {
    m_event = a.GetParam("event");
    m_name = a.GetParam("name");
    m_params = a.GetParam("params");
    m_sessionId = a.GetParam("session-id");
    m_msgblock = a.GetParam("msgblock");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    if (!context || !context->GetCurrentEngine()) return CYM_ERROR_FAILURE;
    CYMString name;
    if (!m_name.empty()) {
      CDataTypeString text(context->get_Engine());
      const int rv = context->Evaluate(m_name, &text);
      if (rv != CYM_OK) return rv;
      name = text.get_datastring();
    } else {
      name = m_event;
    }
    if (name.empty() || name == "bundleapp.startup" || name == "~bundleapp.shutdown") return CYM_ERROR_FAILURE;
    if (m_sessionId.empty()) return CYM_ERROR_FAILURE;
    // The engine's id, read like the thread elements' ids: a text that is
    // no number is refused, not read as the main engine's 0.
    uint64_t threadId = 0;
    if (context->EvaluateCount(m_sessionId, UINT64_MAX, threadId, "post-event session-id") != CYM_OK) {
      CYM_TRACE(0, "CXmlPostEvent::Execute no session id");
      return CYM_ERROR_FAILURE;
    }
    XMLParams params;
    if (!m_params.empty()) {
      if (CDataTypeParams* set = GetParams(context, m_params)) set->ToXmlParam(params);
    }
    CYMMessageBlock empty(0);
    CYMMessageBlock* data = &empty;
    if (!m_msgblock.empty()) {
      CDataTypeMessageBlock* block = nullptr;
      if (String2MessageBlock(context, m_msgblock, block) != CYM_OK || !block) return CYM_ERROR_FAILURE;
      if (block->GetMessageBlock()) data = block->GetMessageBlock();
    }
    IMarkVmManager::Instance()->PostXMLEvent(threadId, 0, 0, name, params, *data);
    return CYM_OK;
  }

  CYMString GetHelp() const override {
    return "<post-event name=\"context.name\" event=\"eventname\" params=\"context.params\" "
           "session-id=\"context.sessionid\" msgblock=\"context.msgblock\" />";
  }
  void Dump(unsigned indent, std::ostream& os) const override {
    DumpIndent(indent, os);
    os << "CXmlPostEvent (event = " << m_event << ", name = " << m_name << ", params = " << m_params
       << ", session-id = " << m_sessionId << ", msgblock = " << m_msgblock << ")\n";
  }
  bool operator==(const CXmlPostEvent& o) const {
    return m_event == o.m_event && m_name == o.m_name && m_params == o.m_params && m_sessionId == o.m_sessionId &&
           m_msgblock == o.m_msgblock;
  }

 private:
  CYMString m_event, m_name, m_params, m_sessionId, m_msgblock;
};

// ---------------------------------------------------------------- exec

}  // namespace

// Splits `line` into words by the POSIX shell's quoting rules and nothing
// else: blanks and tabs separate, single quotes keep everything literally,
// inside double quotes a backslash escapes only '"' and '\', an unquoted
// backslash escapes the next character. False for an unclosed quote.
bool SplitCommandWords(const CYMString& line, std::vector<CYMString>& words) {
  words.clear();
  CYMString word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word += line.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word += line[j];
      }
      if (j >= line.size()) return false;
      i = j;
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

namespace {

// Runs one command line and waits for it: its exit status, minus the
// number of the signal that ended it, 127 when it cannot be started (or its
// quoting is unclosed), 0 for a line without words.
int RunCommandLine(const CYMString& line, bool showOutput) {
  std::vector<CYMString> words;
  if (!SplitCommandWords(line, words)) {
    CYM_TRACE(0, "CXmlCommand::Execute unclosed quote, not started: " << line);
    return 127;
  }
  if (words.empty()) return 0;
  std::vector<char*> argv;
  for (CYMString& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!showOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The child gets no descriptor of the process but 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Whatever the process wrote so far comes before the child's output.
  moxbase::CYMStdoutFlush();
  pid_t pid = -1;
  const bool searchPath = words[0].find('/') == std::string::npos;
  const int rv = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                            : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rv != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 127;
}

class CXmlCommand : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_COMMAND, "exec")

  void OnStartElement(const XMLParams& a) override {
    m_command = a.GetParam("command");
    m_stdout = a.GetParam("stdout");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    if (!context || !context->GetCurrentEngine()) return CYM_ERROR_FAILURE;
    if (m_command.empty()) {
      CYM_TRACE(0, "CXmlCommand::Execute no bundleid");
      return CYM_ERROR_FAILURE;
    }
    CDataTypeString text(context->get_Engine());
    const int rv = context->Evaluate(m_command, &text);
    if (rv != CYM_OK) return rv;
    const bool show = m_stdout == "true" || m_stdout == "True" || m_stdout == "TRUE";
    std::vector<CYMString> lines;
    moxbase::SplitStringToVector(text.get_datastring(), "\n", lines);
    for (const CYMString& line : lines) {
      const int status = RunCommandLine(line, show);
      if (show) {
        const std::string written = std::to_string(status) + "\n";
        moxbase::CYMStdoutWrite(written.data(), written.size());
      }
    }
    return CYM_OK;
  }

  bool operator==(const CXmlCommand& o) const { return m_command == o.m_command && m_stdout == o.m_stdout; }

 private:
  CYMString m_command, m_stdout;
};


// ---------------------------------------------------------------- copies

// "copy-file" and "copy-folder": both paths evaluated, then made real; a
// destination that does not exist yet keeps its absolute form.
template <bool Folder>
class CXmlCopy : public CXmlElementExt {
 public:
  void OnStartElement(const XMLParams& a) override {
    m_src = a.GetParam("src");
    m_dst = a.GetParam("dst");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    if (!context || !context->GetCurrentEngine()) return CYM_ERROR_FAILURE;
    if (m_src.empty() || m_dst.empty()) {
      CYM_TRACE(0, (Folder ? "CXmlCopyFolder::Execute no bundleid" : "CXmlCopyFile::Execute no bundleid"));
      return CYM_ERROR_FAILURE;
    }
    CDataTypeString src(context->get_Engine()), dst(context->get_Engine());
    int rv = context->Evaluate(m_src, &src);
    if (rv != CYM_OK) return rv;
    rv = context->Evaluate(m_dst, &dst);
    if (rv != CYM_OK) return rv;
    const CYMString source = RealPath(src.get_datastring()), destination = RealPath(dst.get_datastring());
    if (!Folder) return CYMFile::CopyFileImp(source, destination) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
    // Both name folders: a path that is not there yet gets the closing "/"
    // that a real folder path carries, so that it never stands for its
    // parent.
    auto folder = [](const CYMString& path) -> std::string {
      return path.empty() || path.back() == '/' ? std::string(path) : path + "/";
    };
    // A copy into the folder itself or below it would copy its own copies
    // without end: refused before anything is made.
    if (rtc::FolderHolds(source, destination)) {
      CYM_TRACE(0, "CXmlCopyFolder::Execute refused, dst " << destination << " is the folder src " << source
                                                          << " or lies inside it");
      return CYM_ERROR_FAILURE;
    }
    rtc::Pathname from, to;
    from.SetPathname(folder(source));
    to.SetPathname(folder(destination));
    rtc::Filesystem::EnsureDefaultFilesystem()->CopyFolder(from, to);
    return CYM_OK;  // whatever the copy reported
  }

  CYMString GetHelp() const override { return ">"; }
  bool operator==(const CXmlCopy& o) const { return m_src == o.m_src && m_dst == o.m_dst; }

 private:
  static CYMString RealPath(const CYMString& path) {
    const CYMString real = OSAL_GetRealPath(path.c_str());
    return real.empty() ? OSAL_GetAbsolutePath(path.c_str()) : real;
  }

  CYMString m_src, m_dst;
};

class CXmlCopyFile : public CXmlCopy<false> {
 public:
  MARKVM_ELEMENT_KIND(ELEM_COPY_FILE, "copy-file")
};

class CXmlCopyFolder : public CXmlCopy<true> {
 public:
  MARKVM_ELEMENT_KIND(ELEM_COPY_FOLDER, "copy-folder")
};


// ---------------------------------------------------------------- Python

// "python-enable": the engine's PythonEnable with the resolved "home" and
// "path"; an engine that holds a Python state keeps it unchanged.
class CXmlPythonEnable : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PYTHON_ENABLE, "python-enable")
  void OnStartElement(const XMLParams& a) override {
    m_home = a.GetParam("home");
    m_path = a.GetParam("path");
  }
  using CXmlElementExt::OnStartElement;
  int Execute(CXmlContext* context) override {
    CMarkVm* engine = context ? context->GetCurrentEngine() : nullptr;
    if (!engine) return CYM_ERROR_FAILURE;
    engine->PythonEnable(StringEvaluate(context, m_home), StringEvaluate(context, m_path));
    return CYM_OK;
  }
  bool operator==(const CXmlPythonEnable& o) const { return m_home == o.m_home && m_path == o.m_path; }

 private:
  CYMString m_home, m_path;
};

// "python-disable": the engine's PythonDisable. It runs inside a step
// while the engine's own state holds the interpreter lock; the engine ends
// that state and lets the lock go itself, and the step's closing release
// finds no state left.
class CXmlPythonDisable : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PYTHON_DISABLE, "python-disable")
  int Execute(CXmlContext* context) override {
    CMarkVm* engine = context ? context->GetCurrentEngine() : nullptr;
    if (!engine) return CYM_ERROR_FAILURE;
    engine->PythonDisable();
    return CYM_OK;
  }
  bool operator==(const CXmlPythonDisable&) const { return true; }
};

}  // namespace

MARKVM_EXTENSION_ELEMENT("active-thread", CXmlActiveThread);
MARKVM_EXTENSION_ELEMENT("deactive-thread", CXmlDeactiveThread);
MARKVM_EXTENSION_ELEMENT("delete-thread", CXmlDeleteThread);
MARKVM_EXTENSION_ELEMENT("new-thread", CXmlSpawnLane);
MARKVM_EXTENSION_ELEMENT("post-event", CXmlPostEvent);
MARKVM_EXTENSION_ELEMENT("exec", CXmlCommand);
MARKVM_EXTENSION_ELEMENT("copy-file", CXmlCopyFile);
MARKVM_EXTENSION_ELEMENT("copy-folder", CXmlCopyFolder);
MARKVM_EXTENSION_ELEMENT("python-enable", CXmlPythonEnable);
MARKVM_EXTENSION_ELEMENT("python-disable", CXmlPythonDisable);

}  // namespace markvm
