/*
 * Keeps the engines by thread id, together with the folder lists and the Python switch they depend
 * on. CreateThread, DestroyThread, ActiveThread and DeactiveThread act at once on the thread that
 * constructed the manager; from other threads they are queued there as events. Posting calls find
 * the engine in the map under its mutex and hand it the event from the calling thread. An engine
 * receives a copy of the include folders before it starts, so these have to be set up first.
 */
#include "runtime/MarkVmManager.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "python/XmlPythonInterpreter.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlPython.h"

namespace markvm {

namespace {

// The thread operations carried to the manager thread. Their results are
// not reported to anyone.
class CXmlStartThreadEvent : public IYMEvent {
 public:
  // The file name is kept as a member of its own, because the event runs after CreateThread may
  // have returned to its caller.
  CXmlStartThreadEvent(CMarkVmManager* manager, const CYMString& file, uint64_t id)
      : m_manager(manager), m_file(file), m_id(id) {}
  int OnEventFire() override {
    if (m_manager) m_manager->StartThread(m_file, m_id);
    return CYM_OK;
  }

 private:
  CMarkVmManager* m_manager;
  CYMString m_file;
  uint64_t m_id;
};

// Carries the id and no engine pointer: the engine is looked up when the event runs, and one that
// is gone by then is not found.
class CXmlStopThreadEvent : public IYMEvent {
 public:
  CXmlStopThreadEvent(CMarkVmManager* manager, uint64_t id) : m_manager(manager), m_id(id) {}
  int OnEventFire() override {
    if (m_manager) m_manager->StopThread(m_id);
    return CYM_OK;
  }

 private:
  CMarkVmManager* m_manager;
  uint64_t m_id;
};

class CXmlActiveThreadEvent : public IYMEvent {
 public:
  CXmlActiveThreadEvent(CMarkVmManager* manager, uint64_t id) : m_manager(manager), m_id(id) {}
  int OnEventFire() override {
    if (m_manager) m_manager->ActiveThreadImp(m_id);
    return CYM_OK;
  }

 private:
  CMarkVmManager* m_manager;
  uint64_t m_id;
};

class CXmlDeactiveThreadEvent : public IYMEvent {
 public:
  CXmlDeactiveThreadEvent(CMarkVmManager* manager, uint64_t id) : m_manager(manager), m_id(id) {}
  int OnEventFire() override {
    if (m_manager) m_manager->DeactiveThreadImp(m_id);
    return CYM_OK;
  }

 private:
  CMarkVmManager* m_manager;
  uint64_t m_id;
};

// Appends `text` unless an equal one is listed; CYM_ERROR_FAILURE when it is.
int AddUnique(CYMMutexThread& mutex, std::list<CYMString>& list, const CYMString& text) {
  // Search and append share one lock, so two threads adding the same folder cannot both miss it.
  CYMMutexGuard guard(mutex);
  if (std::find(list.begin(), list.end(), text) != list.end()) return CYM_ERROR_FAILURE;
  list.push_back(text);
  return CYM_OK;
}

void RemoveAll(CYMMutexThread& mutex, std::list<CYMString>& list, const CYMString& text) {
  CYMMutexGuard guard(mutex);
  list.remove(text);
}

// Appends to `out` without clearing it. Callers then walk their copy without holding the mutex.
void CopyAll(CYMMutexThread& mutex, const std::list<CYMString>& list, std::list<CYMString>& out) {
  CYMMutexGuard guard(mutex);
  out.insert(out.end(), list.begin(), list.end());
}

}  // namespace

IMarkVmManager* IMarkVmManager::Instance() { return CYMSingletonT<CMarkVmManager>::Instance(); }

// The constructing thread becomes the manager thread, so it needs an event queue if other threads
// are to start or stop engines. The counter mutex is borrowed from the thread manager.
CMarkVmManager::CMarkVmManager()
    : m_counterMutex(&CYMThreadManager::Instance()->GetThreadMutex()), m_managerThread(nullptr) {
  m_engines.max_load_factor(1.0f);
  // The interpreter holder; the interpreter itself starts with InitMarkVm or
  // a Python switch.
  m_ownInterpreter.reset(new CXmlPythonInterpreter(this));
  m_interpreter.store(m_ownInterpreter.get());
  InitDyModule();
  m_managerThread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!m_managerThread) {
    CYM_TRACE(0, "CMarkVmManager::CMarkVmManager, made on a thread that is no framework thread: "
                 "thread operations from other threads cannot be carried out");
  }
}

CMarkVmManager::~CMarkVmManager() {
  std::unordered_map<uint64_t, CYMAutoPtr<IMarkVm>> engines;
  {
    // The swap empties the map under the mutex and the engines are released after it is unlocked,
    // because a last release destroys an engine and that must not happen inside the lock.
    CYMMutexGuard guard(m_mapMutex);
    engines.swap(m_engines);
  }
  // m_mainEngine still refers to the main engine here, so the map's references go first and the
  // main engine's last one held here follows.
  engines.clear();
  m_mainEngine.Reset();
}

// Runs in the constructor, so a folder from the environment stands ahead of the one that
// InitMarkVm adds.
void CMarkVmManager::InitDyModule() {
  CYMString folder = OSAL_GetEnv("MARKVM_MODULE_PATH");
  if (!folder.empty()) AddDynamicModulePath(CYMPathName(folder));
}

CYMString CMarkVmManager::GetMarkVmHome() {
  CYMMutexGuard guard(m_pythonPathMutex);
  return m_home;
}

// Resolves the folders in turn and stops at the first without a real path. What was added before
// that stays, but m_initialized is set only at the end, so a later call goes through all steps
// again and AddUnique keeps repeated folders out.
int CMarkVmManager::InitMarkVm(const CYMString& home, const CYMString& includeFolder,
                               const CYMString& pythonLibFolder, const CYMString& moduleFolder, bool enablePython) {
  // After one success, later calls end here and their arguments are ignored, the Python switch
  // included.
  if (m_initialized.load()) return CYM_OK;
  m_pythonEnabled.store(enablePython);
  CYMString realHome = OSAL_GetRealPath(home.c_str());
  if (realHome.empty()) return CYM_ERROR_FAILURE;
  {
    CYMMutexGuard guard(m_pythonPathMutex);
    m_home = realHome;
  }
  CYMString include = OSAL_GetRealPath(includeFolder.c_str());
  if (include.empty()) return CYM_ERROR_FAILURE;
  AddIncludePath(include);
  CYMString pythonLib = OSAL_GetRealPath(pythonLibFolder.c_str());
  if (pythonLib.empty()) return CYM_ERROR_FAILURE;
  SetPythonLibPath(pythonLib);
  CYMString modules = OSAL_GetRealPath(moduleFolder.c_str());
  if (modules.empty()) return CYM_ERROR_FAILURE;
  AddDynamicModulePath(CYMPathName(modules));
  if (enablePython) {
    IXmlPythonInterpreter* interpreter = GetPythonInterpreter();
    if (!interpreter) {
      CYM_TRACE(0, "CMarkVmManager::InitMarkVm, Python is enabled but no interpreter is attached");
    } else {
      // An interpreter that does not start fails the initialisation: engines
      // could not start with Python enabled.
      const int started = m_deferPythonStart.load() ? interpreter->DeferPython(home, pythonLibFolder)
                                                    : interpreter->InitPython(home, pythonLibFolder);
      if (started != CYM_OK) return CYM_ERROR_FAILURE;
      // Folders may have been listed before this call, so the interpreter gets the whole list and
      // not just the new one.
      std::list<CYMString> paths;
      GetAllPythonLibPath(paths);
      for (const CYMString& path : paths) interpreter->SetPythonLibPath(path);
    }
  }
  m_initialized.store(true);
  return CYM_OK;
}

// A snapshot: folders that the manager gains or loses later do not reach an engine already made.
void CMarkVmManager::CopyIncludePaths(IMarkVm* engine) {
  std::list<CYMString> paths;
  GetAllIncludePath(paths);
  for (const CYMString& path : paths) engine->AddIncludePath(path);
}

// The engine is neither started nor entered in the map, so calls by id, such as FindMarkVm and
// StopThread, do not reach it. The caller holds it through `out` and starts it.
int CMarkVmManager::CreateMarkVm(CYMAutoPtr<IMarkVm>& out) {
  uint64_t id;
  {
    CYMMutexGuard guard(*m_counterMutex);
    id = ++m_engineCounter;
  }
  CMarkVm* engine = new (std::nothrow) CMarkVm(id, this);
  if (!engine) return CYM_ERROR_OUT_OF_MEMORY;
  out = engine;
  CopyIncludePaths(engine);
  return CYM_OK;
}

// Only lists the folder; InitMarkVm passes the list on when it starts Python.
int CMarkVmManager::SetPythonLibPath(const CYMString& folder) {
  return AddUnique(m_pythonPathMutex, m_pythonPaths, folder);
}

int CMarkVmManager::RemovePythonLibPath(const CYMString& folder) {
  RemoveAll(m_pythonPathMutex, m_pythonPaths, folder);
  return CYM_OK;
}

void CMarkVmManager::GetAllPythonLibPath(std::list<CYMString>& out) { CopyAll(m_pythonPathMutex, m_pythonPaths, out); }

// Shuts down the interpreter alone; engines stay in the map until StopThread or the destructor
// takes them out.
int CMarkVmManager::UnInitMarkVm() {
  IXmlPythonInterpreter* interpreter = GetPythonInterpreter();
  if (m_pythonEnabled.load() && interpreter) interpreter->UnInitPython();
  return CYM_OK;
}

// ------------------------------------------------------ thread operations

bool CMarkVmManager::OnManagerThread() const {
  // Without a manager thread this is false everywhere, so thread operations go on to PostToManager
  // and fail there.
  return m_managerThread && CYMThreadManager::IsEqualCurrentThread(m_managerThread->GetThreadId());
}

// Takes over the event, which goes to the queue or is ended here when there is none, so callers
// must not touch it afterwards. The result tells of the queueing, not of the operation.
int CMarkVmManager::PostToManager(IYMEvent* event) {
  IYMEventQueue* queue = m_managerThread ? m_managerThread->GetEventQueue() : nullptr;
  if (!queue) {
    CYM_TRACE(0, "CMarkVmManager, no manager thread to carry a thread operation to");
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event, 1);
}

// Away from the manager thread the engine may not exist yet when this returns, so a PostXMLEvent
// made right after it can fail.
int CMarkVmManager::CreateThread(const CYMString& file, uint64_t threadId) {
  if (OnManagerThread()) return StartThread(file, threadId);
  return PostToManager(new CXmlStartThreadEvent(this, file, threadId));
}

int CMarkVmManager::DestroyThread(uint64_t threadId) {
  if (OnManagerThread()) return StopThread(threadId);
  return PostToManager(new CXmlStopThreadEvent(this, threadId));
}

int CMarkVmManager::ActiveThread(uint64_t threadId) {
  if (OnManagerThread()) return ActiveThreadImp(threadId);
  return PostToManager(new CXmlActiveThreadEvent(this, threadId));
}

int CMarkVmManager::DeactiveThread(uint64_t threadId) {
  if (OnManagerThread()) return DeactiveThreadImp(threadId);
  return PostToManager(new CXmlDeactiveThreadEvent(this, threadId));
}

int CMarkVmManager::StartThread(const CYMString& file, uint64_t threadId) {
  {
    // Refuses a taken id before an engine is built for it. The lock is free during the building,
    // so the emplace below decides again.
    CYMMutexGuard guard(m_mapMutex);
    if (m_engines.count(threadId)) return CYM_ERROR_FAILURE;
  }
  CYMAutoPtr<IMarkVm> engine(new (std::nothrow) CMarkVm(threadId, this));
  if (!engine) return CYM_ERROR_OUT_OF_MEMORY;
  CopyIncludePaths(engine);
  {
    CYMMutexGuard guard(m_mapMutex);
    // If the id was taken meanwhile, the guard ends before the outer `engine` pointer does, so the
    // spare engine is released outside the lock.
    if (!m_engines.emplace(threadId, engine).second) return CYM_ERROR_FAILURE;
  }
  // Not under the map mutex: the start waits for the engine thread, whose
  // first script run may post through the manager.
  engine->StartEngine(file, nullptr, nullptr);
  return CYM_OK;
}

// The engine leaves the map before it is stopped, so new posts by id fail while the local
// reference keeps it alive. The stop runs without the mutex, which a script still running may need
// in order to post. A second stop of the same id finds nothing and fails.
int CMarkVmManager::StopThread(uint64_t threadId) {
  CYMAutoPtr<IMarkVm> engine;
  {
    CYMMutexGuard guard(m_mapMutex);
    auto it = m_engines.find(threadId);
    if (it == m_engines.end() || !it->second) return CYM_ERROR_FAILURE;
    engine = it->second;
    m_engines.erase(it);
  }
  engine->StoptEngine();
  engine.Reset();
  return CYM_OK;
}

// The mutex stays held over the call, so StopThread cannot take the engine out until it returns.
// CYM_OK means that the engine was found.
int CMarkVmManager::ActiveThreadImp(uint64_t threadId) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  if (it == m_engines.end() || !it->second) return CYM_ERROR_FAILURE;
  it->second->ActiveThread();
  return CYM_OK;
}

int CMarkVmManager::DeactiveThreadImp(uint64_t threadId) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  if (it == m_engines.end() || !it->second) return CYM_ERROR_FAILURE;
  it->second->DeactiveThread();
  return CYM_OK;
}

// The returned pointer keeps the engine alive after the lock is gone, even if StopThread removes
// it; an unknown id gives a null pointer.
CYMAutoPtr<IMarkVm> CMarkVmManager::FindMarkVm(uint64_t threadId) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  return it == m_engines.end() ? CYMAutoPtr<IMarkVm>() : it->second;
}

// Failure means an unknown id or a post that the engine itself refused.
int CMarkVmManager::SimplePostXMLEvent(uint64_t threadId, const CYMString& name, const CYMString& data) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  if (it == m_engines.end() || !it->second) return CYM_ERROR_FAILURE;
  return it->second->SimplePostXMLEvent(name, data);
}

int CMarkVmManager::PostXMLEvent(uint64_t threadId, uint64_t bundleId, uint64_t objectId, const CYMString& name,
                                 XMLParams& params, CYMMessageBlock& block) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  if (it == m_engines.end() || !it->second) return CYM_ERROR_FAILURE;
  return it->second->PostXMLEvent(bundleId, objectId, name, params, block);
}

int CMarkVmManager::MainThread(const CYMString& file) {
  bool expected = false;
  // Lets one caller through. Later ones get CYM_OK at once, even with another file and possibly
  // before the engine has started.
  if (!m_mainStarted.compare_exchange_strong(expected, true)) return CYM_OK;
  CMarkVm* engine = new (std::nothrow) CMarkVm(0, this);
  if (!engine) {
    // Cleared again so that a later call can try once more.
    m_mainStarted.store(false);
    return CYM_ERROR_FAILURE;
  }
  m_mainEngine = engine;
  CopyIncludePaths(engine);
  {
    CYMMutexGuard guard(m_mapMutex);
    // A second reference, under id 0, lets calls by id reach the main engine. StopThread(0) drops
    // this one and leaves m_mainEngine set.
    m_engines.emplace(0, m_mainEngine);
  }
  m_mainEngine->StartEngine(file, nullptr, nullptr);
  return CYM_OK;
}

// The main engine is made with id 0, so the answer does not show whether there is one yet.
uint64_t CMarkVmManager::GetMainXmlThreadId() { return m_mainEngine ? m_mainEngine->GetXmlThreadId() : 0; }

uint64_t CMarkVmManager::GetThreadSize() {
  CYMMutexGuard guard(m_mapMutex);
  return m_engines.size();
}

// ------------------------------------------------------------- Python runs

int CMarkVmManager::RunMainPython(const CYMString& fileOrText, bool isFile) {
  IXmlPythonInterpreter* interpreter = GetPythonInterpreter();
  if (!m_pythonEnabled.load() || !interpreter) return CYM_ERROR_FAILURE;
  // From here on each path must reach the ReleaseThread below; an early return in between would
  // keep the interpreter's thread state taken.
  interpreter->AcquireThread();
  int rv = 0;
  if (isFile) {
    // A file that does not open fails, as the engine's run of it does.
    FILE* file = fileOrText.empty() ? nullptr : fopen(fileOrText.c_str(), "r");
    if (file) {
      rv = interpreter->RunSimpleFile(file, fileOrText.c_str());
      fclose(file);
    } else {
      rv = -1;
    }
  } else {
    rv = interpreter->RunSimpleString(fileOrText.c_str());
  }
  interpreter->ReleaseThread();
  // Only -1 counts as a failed run; other results become CYM_OK.
  return rv == -1 ? CYM_ERROR_FAILURE : CYM_OK;
}

// Runs on the calling thread in the interpreter itself and needs no engine, unlike
// MainMarkVmPythonRunSimpleFile.
int CMarkVmManager::MainPythonRunSimpleFile(const CYMString& file) { return RunMainPython(file, true); }

int CMarkVmManager::MainPythonRunSimpleString(const CYMString& text) { return RunMainPython(text, false); }

int CMarkVmManager::MainMarkVmPythonRunSimpleFile(const CYMString& file) {
  if (!m_pythonEnabled.load()) return CYM_ERROR_FAILURE;
  return PythonRunSimpleFile(m_mainEngine, file);
}

int CMarkVmManager::MainMarkVmPythonRunSimpleString(const CYMString& text) {
  if (!m_pythonEnabled.load()) return CYM_ERROR_FAILURE;
  return PythonRunSimpleString(m_mainEngine, text);
}

// Does not depend on the Python switch; before MainThread the main engine is null and the call
// fails.
int CMarkVmManager::MainMarkVmMoxLangRunSimpleFile(const CYMString& file) {
  return MoxLangRunSimpleFile(m_mainEngine, file);
}

int CMarkVmManager::MainMarkVmMoxLangRunSimpleString(const CYMString& text) {
  return MoxLangRunSimpleString(m_mainEngine, text);
}

// CYM_OK means that the file was handed to the engine; how the run went is not passed on.
int CMarkVmManager::PythonRunSimpleFile(IMarkVm* engine, const CYMString& file) {
  if (!engine || !m_pythonEnabled.load()) return CYM_ERROR_FAILURE;
  engine->PythonRunSimpleFile(file);
  return CYM_OK;
}

int CMarkVmManager::PythonRunSimpleString(IMarkVm* engine, const CYMString& text) {
  if (!engine || !m_pythonEnabled.load()) return CYM_ERROR_FAILURE;
  engine->PythonRunSimpleString(text);
  return CYM_OK;
}

int CMarkVmManager::MoxLangRunSimpleFile(IMarkVm* engine, const CYMString& file) {
  if (!engine) return CYM_ERROR_FAILURE;
  engine->MoxLangRunSimpleFile(file);
  return CYM_OK;
}

int CMarkVmManager::MoxLangRunSimpleString(IMarkVm* engine, const CYMString& text) {
  if (!engine) return CYM_ERROR_FAILURE;
  engine->MoxLangRunSimpleString(text);
  return CYM_OK;
}

// The folder is resolved first, so one without a real path leaves the switch as it was.
int CMarkVmManager::PythonEnable(const CYMString& home, const CYMString& libraryFolder) {
  CYMString real = OSAL_GetRealPath(libraryFolder.c_str());
  if (real.empty()) return CYM_ERROR_FAILURE;
  SetPythonLibPath(real);
  m_pythonEnabled.store(true);
  IXmlPythonInterpreter* interpreter = GetPythonInterpreter();
  if (interpreter) {
    interpreter->InitPython(home, libraryFolder);
  } else {
    CYM_TRACE(0, "CMarkVmManager::PythonEnable, no Python interpreter is attached");
  }
  return CYM_OK;
}

// With the switch already off nothing happens, so a repeated call does not shut the interpreter
// down again.
void CMarkVmManager::PythonDisable() {
  if (!m_pythonEnabled.load()) return;
  IXmlPythonInterpreter* interpreter = GetPythonInterpreter();
  if (interpreter) interpreter->UnInitPython();
  m_pythonEnabled.store(false);
}

// ------------------------------------------------------------------ paths

int CMarkVmManager::AddIncludePath(const CYMString& folder) {
  return AddUnique(m_includeMutex, m_includePaths, folder);
}

int CMarkVmManager::RemoveIncludePath(const CYMString& folder) {
  RemoveAll(m_includeMutex, m_includePaths, folder);
  return CYM_OK;
}

void CMarkVmManager::GetAllIncludePath(std::list<CYMString>& out) { CopyAll(m_includeMutex, m_includePaths, out); }

// Adding and removing both go through GetPathName, so the texts they compare have the same form.
void CMarkVmManager::AddDynamicModulePath(const CYMPathName& path) {
  AddUnique(m_moduleMutex, m_modulePaths, path.GetPathName());
}

void CMarkVmManager::RemoveDynamicModulePath(const CYMPathName& path) {
  RemoveAll(m_moduleMutex, m_modulePaths, path.GetPathName());
}

void CMarkVmManager::GetAllDyModulePath(std::list<CYMString>& out) { CopyAll(m_moduleMutex, m_modulePaths, out); }

// ------------------------------------------------------------------- sink

int CMarkVmManager::OnXMLLocalCall(uint64_t, const CYMString&, XMLParams&, XMLParams&) { return CYM_OK; }

// Forwards a call to the engine named in the parameters: with "xmlthreadid" set to "7" and
// bundleId 3, the method is posted as an event to bundle 3 of engine 7.
int CMarkVmManager::OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method,
                                    XMLParams& params, CYMMessageBlock& block) {
  CYMString target = params.GetParam("xmlthreadid");
  // Without a target there is nothing to forward, which counts as success.
  if (target.empty()) return CYM_OK;
  // The main engine (id 0) cannot be reached this way; neither can a text
  // that is no number.
  uint64_t threadId = StrToU64(target);
  if (threadId == 0) return CYM_ERROR_FAILURE;
  return PostXMLEvent(threadId, bundleId, objectId, method, params, block);
}

// Takes the same route, since the forwarding is a post in either case.
int CMarkVmManager::OnXMLRemoteEventCall(uint64_t bundleId, uint64_t objectId, const CYMString& method,
                                         XMLParams& params, CYMMessageBlock& block) {
  return OnXMLRemoteCall(bundleId, objectId, method, params, block);
}

// Activates the engine whose start is reported. One that is not in the map, such as an engine from
// CreateMarkVm, is left alone and the answer is still CYM_OK.
int CMarkVmManager::OnXmlStartEngine(const CYMString&, uint64_t, uint64_t threadId) {
  CYMMutexGuard guard(m_mapMutex);
  auto it = m_engines.find(threadId);
  if (it == m_engines.end() || !it->second) return CYM_OK;
  return it->second->ActiveThread();
}

}  // namespace markvm
