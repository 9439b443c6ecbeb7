/*
 * Runs one Python interpreter for the process and gives each engine a sub-interpreter of its own.
 * The start happens at once or is deferred to the thread that asked for it, which then performs it
 * when an engine first needs Python. The main thread state marks a running interpreter, and a
 * count of live states keeps it from being stopped under an engine. A state binds its thread state
 * to its engine in a shared table, and a scoped run object records which context the Python code
 * works on. Settings and deferral have separate mutexes, which are never held together.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/XmlPythonInterpreter.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "markvm/DataTypeBase.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"

namespace markvm {

namespace {

// ------------------------------------------------------ thread-state table

struct CThreadStateTable {
  // Guards engines. It is held only for the map operation itself, never while Python code runs.
  std::mutex mutex;
  std::unordered_map<PyThreadState*, IXmlPythonEngine*> engines;
};

CThreadStateTable& Table() {
  // Never destroyed: Python may run during the process's exit.
  static CThreadStateTable* table = new CThreadStateTable;
  return *table;
}

// ---------------------------------------------------------------- paths

std::vector<CYMString> SplitPath(const CYMString& text) {
  // Empty parts are dropped: "/a::/b:" gives "/a" and "/b".
  std::vector<CYMString> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == CYMString::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The colon is added only after existing text, so an empty base gives no leading separator, which
// SplitPath would drop anyway.
CYMString JoinPath(const CYMString& base, const std::list<CYMString>& folders) {
  CYMString out = base;
  for (const CYMString& folder : folders) {
    if (!out.empty()) out += ":";
    out += folder;
  }
  return out;
}

bool IsFile(const CYMString& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A folder holds a standard library when the interpreter's landmark is where
// it looks for it below a home.
bool HoldsStandardLibrary(const CYMString& home) {
  if (home.empty()) return false;
  char landmark[64];
  // The version comes from the Python headers this was built with, so a home that holds only
  // another version does not count.
  snprintf(landmark, sizeof(landmark), "/lib/python%d.%d/os.py", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  return IsFile(home + landmark);
}

// sys.path of the current interpreter as one text (the lock held).
CYMString SysPathText() {
  CYMString out;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) return out;
  for (Py_ssize_t i = 0; i < PyList_Size(path); ++i) {
    PyObject* item = PyList_GetItem(path, i);  // borrowed
    PyObject* bytes = item && PyUnicode_Check(item) ? PyUnicode_EncodeFSDefault(item) : nullptr;
    if (!bytes) {
      // An entry that is not text or cannot be encoded is skipped, and its exception is cleared so
      // that it does not surface in a later Python call.
      PyErr_Clear();
      continue;
    }
    if (!out.empty()) out += ":";
    out += PyBytes_AsString(bytes);
    Py_DECREF(bytes);
  }
  return out;
}

// Appends the folders that sys.path of the current interpreter lacks (the
// lock held).
void ExtendSysPath(const std::list<CYMString>& folders) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) return;
  for (const CYMString& folder : folders) {
    PyObject* item = PyUnicode_DecodeFSDefault(folder.c_str());
    // Contains gives 1, 0 or -1 on error, and only a clear 0 appends. New folders go to the end,
    // so the interpreter's own win on a name clash. The list takes its own reference, hence the
    // release below.
    if (item && PySequence_Contains(path, item) == 0) PyList_Append(path, item);
    Py_XDECREF(item);
    PyErr_Clear();
  }
}

void TraceStatus(const char* where, const PyStatus& status) {
  // Both texts can be null; a status that asks for an exit carries no error message.
  CYM_TRACE(0, "CXmlPythonInterpreter::InitPython, the interpreter did not start: "
                   << (status.func ? status.func : "") << (status.func ? ": " : "")
                   << (status.err_msg ? status.err_msg : "exit requested") << " (" << where << ")");
}

}  // namespace

void XmlPythonBindThreadState(_ts* state, IXmlPythonEngine* engine) {
  if (!state) return;
  CThreadStateTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  // Replaces an entry left under the same address.
  table.engines[state] = engine;
}

void XmlPythonUnbindThreadState(_ts* state) {
  CThreadStateTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.engines.erase(state);
}

IXmlPythonEngine* XmlPythonFindEngine(_ts* state) {
  if (!state) return nullptr;
  CThreadStateTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.engines.find(state);
  return it == table.engines.end() ? nullptr : it->second;
}

// ----------------------------------------------------------- interpreter

CXmlPythonInterpreter::CXmlPythonInterpreter(CMarkVmManager* manager) : m_manager(manager) {}

// Called with m_mutex held, as it may change m_folders. A home that does not resolve is an error,
// while a library folder that does not resolve is ignored. The folder is recorded even if the
// start is then refused, and the search for duplicates matters because a deferred start passes
// through here twice.
int CXmlPythonInterpreter::CheckStart(const CYMString& home, const CYMString& libraryFolder, CYMString& realHome) {
  if (!home.empty()) {
    realHome = OSAL_GetRealPath(home.c_str());
    if (realHome.empty()) {
      CYM_TRACE(0, "CXmlPythonInterpreter::InitPython, the Python home " << home << " does not exist");
      return CYM_ERROR_FAILURE;
    }
  }
  CYMString realFolder = libraryFolder.empty() ? CYMString() : OSAL_GetRealPath(libraryFolder.c_str());
  if (!realFolder.empty() && std::find(m_folders.begin(), m_folders.end(), realFolder) == m_folders.end()) {
    m_folders.push_back(realFolder);
  }
  if (Py_IsInitialized()) {
    CYM_TRACE(0, "CXmlPythonInterpreter::InitPython, Python was started by someone else in this process");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CXmlPythonInterpreter::InitPython(const CYMString& home, const CYMString& libraryFolder) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // When Python already runs, a repeated call succeeds and its arguments are ignored.
  if (m_mainState) return CYM_OK;
  CYMString realHome;
  if (CheckStart(home, libraryFolder, realHome) != CYM_OK) return CYM_ERROR_FAILURE;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Signal handling stays with the host process.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  // The process's own executable as the program: the interpreter looks for
  // its library beside it, then in its own prefix, never beside whichever
  // python3 comes first on PATH.
  CYMString program = OSAL_GetRealPath("/proc/self/exe");
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
  // A home without the standard library is not passed on, because Python could not start from it;
  // the interpreter then searches by the program name.
  if (!PyStatus_Exception(status) && HoldsStandardLibrary(realHome)) {
    status = PyConfig_SetBytesString(&config, &config.home, realHome.c_str());
  }
  if (PyStatus_Exception(status)) {
    PyConfig_Clear(&config);
    TraceStatus("configuration", status);
    return CYM_ERROR_FAILURE;
  }
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    TraceStatus("start", status);
    return CYM_ERROR_FAILURE;
  }
  // Read before the extra folders are added, so that m_basePath holds only the interpreter's own
  // entries and GetPythonPath does not list the others twice.
  m_basePath = SysPathText();
  ExtendSysPath(m_folders);
  // Gives up the interpreter lock that the start left with this thread, so other threads can take
  // it. The saved state is what they later acquire.
  m_mainState = PyEval_SaveThread();
  if (!m_mainState) {
    Py_Finalize();
    m_basePath.clear();
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CXmlPythonInterpreter::DeferPython(const CYMString& home, const CYMString& libraryFolder) {
  CYMThread* thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  // A thread the manager does not know has no loop to run a posted call, so the start cannot wait
  // for it and happens now.
  if (!thread) return InitPython(home, libraryFolder);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_mainState) return CYM_OK;
    CYMString realHome;
    if (CheckStart(home, libraryFolder, realHome) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  // What the start would do to the process first (allocators, the locale,
  // the locale variable it may set) happens now, where an immediate start
  // did it; the start then finds it done.
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.parse_argv = 0;
  const PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) {
    TraceStatus("pre-start", status);
    return CYM_ERROR_FAILURE;
  }
  std::lock_guard<std::mutex> guard(m_deferMutex);
  m_deferred = true;
  m_deferAsked = false;
  m_deferThread = thread;
  m_deferHome = home;
  m_deferFolder = libraryFolder;
  return CYM_OK;
}

void CXmlPythonInterpreter::RunDeferredStart() {
  CYMString home, folder;
  {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    if (!m_deferred) return;
    home = m_deferHome;
    folder = m_deferFolder;
  }
  // Runs without m_deferMutex, since the start is long and takes m_mutex. m_deferred stays set
  // meanwhile, which keeps the waiting threads waiting.
  if (InitPython(home, folder) != CYM_OK) {
    CYM_TRACE(0, "CXmlPythonInterpreter, the deferred start failed: the engines run without Python");
  }
  {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    // Cleared after a failure too, otherwise the waiters would never return. It also makes the
    // second of two triggers, the posted call and ServeDeferredStart, do nothing.
    m_deferred = false;
    m_deferAsked = false;
  }
  m_deferDone.notify_all();
}

bool CXmlPythonInterpreter::StartIfDeferred() {
  CYMThread* thread = nullptr;
  bool post = false;
  {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    if (m_deferred) {
      thread = m_deferThread;
      // Only the first thread to ask posts the call; later ones just wait for the same start.
      post = !m_deferAsked && !thread->IsCurrentThread();
      m_deferAsked = true;
    }
  }
  if (!thread) return IsRunning();
  // Waiting here would block the very thread that has to do the work, so it starts Python
  // directly.
  if (thread->IsCurrentThread()) {
    RunDeferredStart();
    return IsRunning();
  }
  // Its thread starts it from its loop (the posted call) or from a wait for
  // an engine (ServeDeferredStart), whichever comes first.
  if (post) {
    moxbase::PostCall(thread, [this] {
      RunDeferredStart();
      return 0;
    });
  }
  {
    std::unique_lock<std::mutex> lock(m_deferMutex);
    while (m_deferred) {
      // The wait wakes every 20 milliseconds to see whether the starting thread has stopped,
      // because then no notification would come. Callers must not hold m_mutex here, as the start
      // needs it.
      if (m_deferDone.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout &&
          thread->IsStopped()) {
        CYM_TRACE(0, "CXmlPythonInterpreter, the thread that starts Python has ended: the engine runs without it");
        return false;
      }
    }
  }
  // Started, failed or given up by UnInitPython meanwhile.
  return IsRunning();
}

bool CXmlPythonInterpreter::IsRunning() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_mainState != nullptr;
}

// For the deferring thread while it waits and its loop does not turn. Does nothing until some
// engine has asked, so an unneeded start stays deferred.
void CXmlPythonInterpreter::ServeDeferredStart() {
  {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    if (!m_deferred || !m_deferAsked || !m_deferThread->IsCurrentThread()) return;
  }
  RunDeferredStart();
}

bool CXmlPythonInterpreter::IsStartDeferred() {
  std::lock_guard<std::mutex> guard(m_deferMutex);
  return m_deferred && m_deferThread->IsCurrentThread();
}

// CYM_OK does not prove that Python has stopped: with live states it keeps running. The extra
// folders are kept for a later start; only the base path is cleared.
int CXmlPythonInterpreter::UnInitPython() {
  {
    // A start that never ran is given up; a use waiting for it goes on
    // without Python.
    std::lock_guard<std::mutex> guard(m_deferMutex);
    m_deferred = false;
  }
  m_deferDone.notify_all();
  PyThreadState* main = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_mainState) return CYM_OK;
    if (m_liveStates > 0) {
      CYM_TRACE(0, "CXmlPythonInterpreter::UnInitPython, " << m_liveStates
                       << " engines still hold a sub-interpreter: Python keeps running");
      return CYM_OK;
    }
    // From here no new state starts: it finds the interpreter stopped.
    main = m_mainState;
    // Cleared under the same lock as the count check. BeginState tests and counts under it too, so
    // no state can slip in between.
    m_mainState = nullptr;
  }
  // Done without m_mutex: a new state calls GetFolders while it holds the interpreter lock, so
  // waiting for that lock with m_mutex held could deadlock.
  PyEval_AcquireThread(main);
  Py_FinalizeEx();
  std::lock_guard<std::mutex> guard(m_mutex);
  m_basePath.clear();
  return CYM_OK;
}

int CXmlPythonInterpreter::SetPythonLibPath(const CYMString& folder) {
  if (!m_manager || !m_manager->GetIsEnablePython()) return CYM_ERROR_FAILURE;
  if (folder.empty()) return CYM_OK;
  // Affects only sub-interpreters made from now on; those already running keep their sys.path.
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const CYMString& part : SplitPath(folder)) {
    if (std::find(m_folders.begin(), m_folders.end(), part) == m_folders.end()) m_folders.push_back(part);
  }
  return CYM_OK;
}

CYMString CXmlPythonInterpreter::GetPythonPath() {
  // The base path is known only after the start, so a deferred one is brought about first.
  StartIfDeferred();
  std::lock_guard<std::mutex> guard(m_mutex);
  return JoinPath(m_basePath, m_folders);
}

void CXmlPythonInterpreter::SetPythonPath(const CYMString& path) {
  StartIfDeferred();
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<CYMString> base = SplitPath(m_basePath);
  m_folders.clear();
  for (const CYMString& part : SplitPath(path)) {
    // Replaces the extra folders but cannot remove a base entry. With base "/p:/q", the path
    // "/q:/r:/r" leaves only "/r" here, and GetPythonPath then gives "/p:/q:/r".
    if (std::find(base.begin(), base.end(), part) != base.end()) continue;
    if (std::find(m_folders.begin(), m_folders.end(), part) == m_folders.end()) m_folders.push_back(part);
  }
}

void CXmlPythonInterpreter::AcquireThread() {
  StartIfDeferred();
  PyThreadState* main;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    main = m_mainState;
  }
  // Blocks until the interpreter lock is free, so m_mutex is released before it. The same thread
  // must call ReleaseThread afterwards.
  if (main) PyEval_AcquireThread(main);
}

void CXmlPythonInterpreter::ReleaseThread() {
  PyThreadState* main;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    main = m_mainState;
  }
  if (main) PyEval_ReleaseThread(main);
}

bool CXmlPythonInterpreter::IsInitialized() {
  {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    // A deferred start counts as initialized, and asking does not bring it about.
    if (m_deferred) return true;
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_mainState != nullptr;
}

int CXmlPythonInterpreter::GetLiveStates() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_liveStates;
}

IXmlPythonState* CXmlPythonInterpreter::NewState(CMarkVm* engine) { return new CXmlPythonState(this, engine); }

void CXmlPythonInterpreter::DeleteState(IXmlPythonState* state) { delete state; }

int CXmlPythonInterpreter::RunSimpleFile(FILE* file, const char* name) {
  // The 0 leaves closing the file to the caller.
  return PyRun_SimpleFileExFlags(file, name, 0, nullptr);
}

int CXmlPythonInterpreter::RunSimpleString(const char* text) { return PyRun_SimpleStringFlags(text, nullptr); }

_ts* CXmlPythonInterpreter::BeginState() {
  StartIfDeferred();
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_mainState) return nullptr;
  // Each non-null result must be matched by one EndState, or UnInitPython will never stop the
  // interpreter.
  ++m_liveStates;
  return m_mainState;
}

_ts* CXmlPythonInterpreter::MainState() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_mainState;
}

void CXmlPythonInterpreter::EndState() {
  std::lock_guard<std::mutex> guard(m_mutex);
  --m_liveStates;
}

std::list<CYMString> CXmlPythonInterpreter::GetFolders() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_folders;
}

// ---------------------------------------------------------------- state

CXmlPythonState::CXmlPythonState(CXmlPythonInterpreter* interpreter, CMarkVm* engine)
    : m_interpreter(interpreter), m_engine(engine) {
  PyThreadState* main = interpreter ? interpreter->BeginState() : nullptr;
  if (!main) return;
  PyEval_AcquireThread(main);
  // The new sub-interpreter becomes current and the interpreter lock stays held when the
  // constructor ends, so the creator must call ReleaseThread before other threads can run Python.
  PyThreadState* sub = Py_NewInterpreter();
  if (!sub) {
    CYM_TRACE(0, "CXmlPythonState, no sub-interpreter could be made: the engine runs without Python");
    // The main state has to be current again before it can release the lock, and the count taken
    // by BeginState is given back.
    PyThreadState_Swap(main);
    PyEval_ReleaseThread(main);
    interpreter->EndState();
    return;
  }
  ExtendSysPath(interpreter->GetFolders());
  m_threadState = sub;
  XmlPythonBindThreadState(sub, this);
}

CXmlPythonState::~CXmlPythonState() {
  if (!m_threadState) return;
  // The caller must hold the lock with this state current, as ending a sub-interpreter requires
  // it. The table entry goes first, because the address may be reused for another thread state
  // once this one is freed.
  XmlPythonUnbindThreadState(m_threadState);
  // The interpreter cannot stop while this state lives: its main thread
  // state is still the one this state began with.
  PyThreadState* main = m_interpreter->MainState();
  Py_EndInterpreter(m_threadState);
  m_threadState = nullptr;
  // The ended state can no longer release the lock, so the main one is made current to do it.
  PyThreadState_Swap(main);
  PyEval_ReleaseThread(main);
  // Comes last: once the count reaches zero, UnInitPython may shut the interpreter down.
  m_interpreter->EndState();
}

void CXmlPythonState::AcquireThread() {
  if (m_threadState) PyEval_AcquireThread(m_threadState);
}

void CXmlPythonState::ReleaseThread() {
  if (m_threadState) PyEval_ReleaseThread(m_threadState);
}

void CXmlPythonState::SetContext(IXmlContext* context) {
  // Without a sub-interpreter no Python code can run, so the context is not kept.
  if (m_threadState) m_context = context;
}

IMarkVm* CXmlPythonState::GetMarkVm() { return m_engine; }

namespace {

// One per thread, so engines on different threads do not see each other's run.
thread_local CXmlPythonState* tRunningState = nullptr;

}  // namespace

CXmlPythonState* XmlPythonRunningState() { return tRunningState; }

CXmlPythonRun::CXmlPythonRun(CXmlPythonState* state, IXmlContext* context)
    : m_state(state), m_previousContext(state ? state->GetContext() : nullptr), m_previousRunning(tRunningState) {
  // The earlier context and running state were saved above, before being replaced, so runs can
  // nest. The object must end on the thread that made it, since the running state is thread-local.
  if (!m_state) return;
  m_state->SetContext(context);
  tRunningState = m_state;
}

CXmlPythonRun::~CXmlPythonRun() {
  if (!m_state) return;
  m_state->SetContext(m_previousContext);
  tRunningState = m_previousRunning;
}

int XmlPythonRunInMain(IXmlPythonState* state, IXmlContext* context, const CYMString& code, const CYMString& name,
                       _object** out) {
  // Cleared first, so a caller sees null after every failure.
  if (out) *out = nullptr;
  CXmlPythonState* python = dynamic_cast<CXmlPythonState*>(state);
  if (!python || !python->HasInterpreter()) return CYM_ERROR_FAILURE;
  int rv = 0;
  {
    CXmlPythonRun run(python, context);
    // Gives -1 when the code raises; Python has then already printed and cleared the exception.
    rv = PyRun_SimpleStringFlags(code.c_str(), nullptr);
  }
  if (rv != 0) return CYM_ERROR_FAILURE;
  if (!out || name.empty()) return CYM_OK;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  // A new reference that passes to the caller, who must release it while holding the interpreter
  // lock. A name the code did not define gives a failure although the code itself has run.
  PyObject* value = main ? PyObject_GetAttrString(main, name.c_str()) : nullptr;
  if (!value) {
    PyErr_Clear();
    return CYM_ERROR_FAILURE;
  }
  *out = value;
  return CYM_OK;
}

}  // namespace markvm
