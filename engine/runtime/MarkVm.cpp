#include "runtime/MarkVm.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/XmlElementExtManager.h"
#include "jsengine/JSEngineMgr.h"
#include "markvm/IMarkVmEventHandler.h"
#include "osal/osal.h"
#include "runtime/MarkVmManager.h"
#include "runtime/MarkVmWaits.h"
#include "runtime/ValueObjectManager.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlMsg.h"
#include "runtime/XmlPython.h"
#include "runtime/XmlVM.h"

namespace markvm {

namespace {

const uint64_t kNoBundle = static_cast<uint64_t>(-1);

// The engine whose Python state the calling thread holds, and the holders
// that the nested acquisitions replaced.
thread_local CMarkVm* t_pyHolder = nullptr;
thread_local std::vector<CMarkVm*> t_pyStack;

bool IsReservedName(const CYMString& name) {
  const std::string_view text(name);
  return text == std::string_view("bundleapp.startup") || text == std::string_view("~bundleapp.shutdown");
}

// "[INFO] CMarkVm::PostXMLEvent,sessionid=%d\n", written on every post: made
// here without a format pass and written with one call.
void PrintPostLine(uint64_t bundleId) {
  static const char kPrefix[] = "[INFO] CMarkVm::PostXMLEvent,sessionid=";
  char line[sizeof(kPrefix) + 16];
  memcpy(line, kPrefix, sizeof(kPrefix) - 1);
  char* end = std::to_chars(line + sizeof(kPrefix) - 1, line + sizeof(line) - 1, static_cast<int>(bundleId)).ptr;
  *end++ = '\n';
  osal_write(line, static_cast<size_t>(end - line));
}

// Runs the engine's last clean-up on its thread; lives on the destructor's
// stack.
class CFinalCleanUpEvent : public IYMEvent {
 public:
  explicit CFinalCleanUpEvent(std::function<void()> work) : m_work(std::move(work)) {}
  int OnEventFire() override {
    m_work();
    m_fired = true;
    return CYM_OK;
  }
  void OnDestorySelf() override {}
  bool Fired() const { return m_fired; }

 private:
  std::function<void()> m_work;
  bool m_fired = false;
};

// Joins and deletes an engine thread whose engine was destroyed on it.
class CDestroyEngineThreadEvent : public IYMEvent {
 public:
  explicit CDestroyEngineThreadEvent(CYMThread* thread) : m_thread(thread) {}
  ~CDestroyEngineThreadEvent() override {
    if (!m_thread) return;
    if (!m_thread->IsCurrentThread()) {
      CYMThreadManager::Instance()->DestroyThread(m_thread);
    } else {
      CYM_TRACE(0, "CMarkVm, engine thread left stopped: no other thread could take its final stop");
    }
  }
  int OnEventFire() override {
    CYMThread* thread = m_thread;
    m_thread = nullptr;
    return CYMThreadManager::Instance()->DestroyThread(thread);
  }

 private:
  CYMThread* m_thread;
};

}  // namespace

// Gives up the Python state the calling thread holds for the life of the
// guard: a thread that waits for another thread must not keep the
// interpreter lock, which the other thread may need to finish.
class CXmlPythonWaitGuard {
 public:
  CXmlPythonWaitGuard() : m_held(t_pyHolder) {
    if (m_held) {
      m_held->StateRelease();
      t_pyHolder = nullptr;
    }
  }
  ~CXmlPythonWaitGuard() {
    if (m_held) {
      m_held->StateAcquire();
      t_pyHolder = m_held;
    }
  }
  CXmlPythonWaitGuard(const CXmlPythonWaitGuard&) = delete;
  CXmlPythonWaitGuard& operator=(const CXmlPythonWaitGuard&) = delete;

 private:
  CMarkVm* m_held;
};

// ------------------------------------------------------------ life cycle

CMarkVm::CMarkVm(uint64_t threadId, CMarkVmManager* manager)
    : m_container(this), m_threadId(threadId), m_manager(manager) {
  m_liveness->engine = this;
  m_bundleIds.Init(2, 8192);
  m_homeThread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  // The script log's file lies below the engine home.
  if (m_manager) m_logObject.SetHome(m_manager->GetMarkVmHome());
  m_objectManager = new CValueObjectManager(this);
  m_objectManager->Init();
  m_apiHandler.Init(this);
  m_elementExt = new CXmlElementExtManager(this);
}

CMarkVm::~CMarkVm() {
  {
    std::lock_guard<std::mutex> guard(m_liveness->lock);
    m_liveness->engine = nullptr;
  }
  CYMThread* thread = m_engineThread.load();
  const bool own = thread && !m_threadGiven;
  if (own && thread->IsCurrentThread()) {
    FinalCleanUp();
    // A thread cannot join itself: it stops after the current event and
    // another thread joins and deletes it.
    thread->Stop();
    CYMThread* candidates[] = {m_manager ? m_manager->GetManagerThread() : nullptr, m_homeThread};
    CYMThread* target = nullptr;
    for (CYMThread* other : candidates) {
      if (other && other != thread && other->GetEventQueue() && !other->IsStopped()) {
        target = other;
        break;
      }
    }
    if (target) {
      // A refusing queue destroys the event, which then traces.
      target->GetEventQueue()->PostEvent(new CDestroyEngineThreadEvent(thread), 1);
    } else {
      CYM_TRACE(0, "CMarkVm, engine thread left stopped: no other thread could take its final stop");
    }
  } else if (own) {
    // The bundles and values belong to the engine thread: the clean-up runs
    // there while it still runs, then the thread is stopped and joined.
    CFinalCleanUpEvent cleanUp([this] { FinalCleanUp(); });
    SendAndWait(thread, &cleanUp);
    if (!cleanUp.Fired()) FinalCleanUp();
    CYMThreadManager::Instance()->DestroyThread(thread);
  } else {
    FinalCleanUp();
  }
  delete m_objectManager;
  m_objectManager = nullptr;
  // The page trees, which hold clones of its prototypes, went with the
  // bundles.
  delete m_elementExt;
  m_elementExt = nullptr;
  osal_printf("[INFO] xml destroy successfully\n");
}

void CMarkVm::FinalCleanUp() {
  // Values may hold Python objects: they go under the engine's state, which
  // ends last (one not made by now is not made for the clean-up).
  m_pyWanted = false;
  AcquireThread();
  m_container.CleanUp();
  // The values the scripts made with context.create* and left behind.
  if (m_jsEngine) m_jsEngine->DestroyMadeValues();
  if (m_objectManager) m_objectManager->UnInit();
  DestroyJSEngine();
  EndPyState();
  ReleaseThread();
}

void CMarkVm::DestroyJSEngine() {
  // The JavaScript context belongs to the thread that made it (the engine
  // thread); the library itself stays up for the other engines.
  delete m_jsEngine;
  m_jsEngine = nullptr;
}

void CMarkVm::EndPyState() {
  if (!m_pyState) return;
  // Ended whether or not Python is still enabled: the state holds the lock
  // here, and a state dropped without ending would keep it for ever.
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  if (interpreter) interpreter->DeleteState(m_pyState);
  m_pyState = nullptr;
}

bool CMarkVm::PythonEnabled() const { return m_manager && m_manager->GetIsEnablePython(); }

int CMarkVm::StartEngine(const CYMString& mainPage, IMarkVmSink* sink, CYMThread* thread) {
  {
    std::lock_guard<std::mutex> guard(m_liveness->lock);
    m_liveness->engine = this;  // again after a stop
  }
  m_mainPage = OSAL_GetRealPath(mainPage.c_str());
  if (m_mainPage.empty() || !m_homeThread) {
    SetStartError(m_mainPage.empty() ? "the page " + mainPage + " does not exist" : "no home thread");
    return CYM_ERROR_FAILURE;
  }
  CYMThread* engineThread = m_engineThread.load();
  if (thread) {
    if (!thread->GetEventQueue()) return CYM_ERROR_FAILURE;
    engineThread = thread;
    m_threadGiven = true;
  } else if (!engineThread) {
    if (CYMThreadManager::Instance()->CreateTaskThread(engineThread) != CYM_OK || !engineThread) {
      return CYM_ERROR_FAILURE;
    }
  }
  m_engineThread.store(engineThread);

  m_mainPageFolder = GetIncludePathFromPage(m_mainPage);
  if (m_mainPageFolder.empty()) {
    CYM_TRACE(0, "MoxLangMain the file " << mainPage << ", is not exist");
    SetStartError("the page " + mainPage + " does not exist");
    return CYM_ERROR_FAILURE;
  }
  AddIncludePath(m_mainPageFolder);
  // One write for the whole list: a line another engine's thread writes
  // meanwhile never lands inside it.
  std::string included = "[INFO] moxlang include path:";
  std::list<CYMString> paths;
  GetPathList(paths);
  for (const CYMString& path : paths) included += "[INFO] " + std::string(path.c_str()) + ":\n";
  osal_printf("%s", included.c_str());
  m_sink = sink;

  // The start-up runs on the engine thread; the caller waits for it.
  CYMEventThread wait;
  PostAndWait(new CTryStartEvent(this, &wait), wait);
  if (m_sink) m_sink->OnXmlStartEngine(m_mainPage, m_mainBundleId, m_threadId);
  return CYM_OK;
}

int CMarkVm::Run() {
  // From here on events posted to the engine queue up behind its start-up.
  m_acceptEvents.store(true);
  int rv = CYM_OK;
  AcquireThread();
  if (PythonEnabled()) {
    osal_printf("[INFO] python module enable ,try to init markvm\n");
    IXmlPythonInterpreter* interpreter = m_manager->GetPythonInterpreter();
    if (!interpreter || !interpreter->IsInitialized()) {
      rv = CYM_ERROR_FAILURE;
    } else {
      m_pyWanted = true;
      rv = Init();
    }
  } else {
    osal_printf("[INFO] python module disnable ,try to init markvm\n");
    rv = Init();
  }
  if (rv != CYM_OK) {
    CleanUp();
    CYM_TRACE(0, "CMarkVm::Run Init error");
    std::lock_guard<std::mutex> lock(m_startErrorMutex);
    if (m_startError.empty()) m_startError = "the script engine did not start";
  }
  ReleaseThread();
  return rv;
}

int CMarkVm::Init() {
  // The extension modules below the manager's module folders; without them
  // the engine runs all the same.
  m_dynamic.LoadDllFile();
  if (!m_jsEngine) m_jsEngine = new CJSEngineMgr(this);
  if (m_jsEngine->Init() != CYM_OK) {
    CYM_TRACE(0, "CMarkVm::Init, the JavaScript runtime did not start");
    return CYM_ERROR_FAILURE;
  }
  if (m_container.Init(m_mainPage, m_mainBundleId) != CYM_OK) return CYM_ERROR_FAILURE;
  m_resourceCounter = 1;
  return CYM_OK;
}

int CMarkVm::StoptEngine() {
  // Posters from other threads that go through the liveness record stop
  // here: a post that is under way ends before the engine stops.
  {
    std::lock_guard<std::mutex> guard(m_liveness->lock);
    m_liveness->engine = nullptr;
  }
  CYMEventThread wait;
  if (m_engineThread.load()) PostAndWait(new CTryStopEvent(this, &wait), wait);
  return CYM_OK;
}

void CMarkVm::CleanUp() {
  m_pyWanted = false;
  osal_printf("[INFO] clean up xml engine\n");
  m_container.CleanUp();
  osal_printf("[INFO] clean up xml engine done!!!!!\n");
  if (m_jsEngine) m_jsEngine->DestroyMadeValues();
  if (m_objectManager) m_objectManager->UnInit();
  DestroyJSEngine();
  EndPyState();
}

int CMarkVm::PostAndWait(IYMEvent* message, CYMEventThread& wait) {
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) {
    // Waiting on its own thread would never end: the work runs at once.
    message->OnEventFire();
    message->OnDestorySelf();
    return CYM_OK;
  }
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    message->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  if (queue->PostEvent(message, 1) != CYM_OK) return CYM_ERROR_FAILURE;
  CXmlPythonWaitGuard unlock;
  CXmlBlockedWait blocked;
  // A deferred Python start this thread owes runs while it waits: the
  // engine may be waiting for it in turn.
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  while (interpreter && interpreter->IsStartDeferred()) {
    if (wait.Wait(CYMTimeValue::FromMsec(2)) == CYM_OK) return CYM_OK;
    interpreter->ServeDeferredStart();
  }
  wait.Wait();
  return CYM_OK;
}

int CMarkVm::SendAndWait(CYMThread* thread, IYMEvent* event) {
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  if (thread->IsCurrentThread()) return queue->SendEvent(event);
  CXmlPythonWaitGuard unlock;
  return queue->SendEvent(event);
}

// A message's reference released on the engine thread at the end of every
// message would pull the count's cache line away from the posting threads,
// which add to it at every post, and back at the next post: the releases of
// a pass are counted instead and made together by one event, queued when the
// first of them is counted. Every message still holds the engine until it is
// done, and the counted references hold it until the release event runs or
// is destroyed with its queue, so no queued message outlives the engine.
void CMarkVm::ReleaseAfterMessage() {
  CYMThread* thread = m_engineThread.load();
  IYMEventQueue* queue = thread && thread->IsCurrentThread() ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    ReleaseReference();
    return;
  }
  if (m_pendingReleases == 0 && queue->GetPendingNum() == 0) {
    // Nothing posted behind this message: no burst whose releases could go
    // together, and a queued release would cost the loop a pass of its own.
    ReleaseReference();
    return;
  }
  if (m_pendingReleases++ != 0) return;  // the release event is queued already
  // A queue that refuses it destroys it, which releases at once.
  queue->PostEvent(&m_releaseEvent, 1);
}

void CMarkVm::CReleaseEvent::OnDestorySelf() {
  CMarkVm* engine = m_engine;
  long count = engine->m_pendingReleases;
  engine->m_pendingReleases = 0;
  // The last release may destroy the engine and this event with it.
  while (count-- > 0) engine->ReleaseReference();
}

IYMEventQueue* CMarkVm::GetEventQueue() const {
  CYMThread* thread = m_engineThread.load();
  return thread ? thread->GetEventQueue() : nullptr;
}

bool CMarkVm::IsEngineThread() const {
  CYMThread* thread = m_engineThread.load();
  return thread && thread->IsCurrentThread();
}

// ---------------------------------------------------------------- bundles

uint64_t CMarkVm::CreateBundleAPP(const CYMString& page, XMLParams& params) {
  if (!m_engineThread.load()) return kNoBundle;
  uint64_t id = kNoBundle;
  CYMEventThread wait;
  auto* message = new CXmlCreateSessionMsg(this, page, &id, &wait);
  message->GetParams() = params;
  PostAndWait(message, wait);
  return id;
}

int CMarkVm::DestroyBundleAPP(uint64_t bundleId) {
  CYMEventThread wait;
  return PostAndWait(new CXmlEndSessionMsg(this, bundleId, &wait), wait);
}

// ----------------------------------------------------------------- events

int CMarkVm::DeliverEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                          CYMMessageBlock& block, void* cookie, bool send) {
  if (objectId != 0) {
    CYMMutexGuard guard(m_classMutex);
    CValueObject* target = m_classObjects.Find(objectId);
    if (target && target->GetObjType() != OBJ_CLASS) return CYM_ERROR_FAILURE;
  }
  if (!send) PrintPostLine(bundleId);
  if (IsReservedName(name)) return CYM_ERROR_FAILURE;
  // An event the engine cannot take is refused, not dropped in silence.
  CYMThread* thread = m_acceptEvents.load() ? m_engineThread.load() : nullptr;
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  auto* message = new CXmlEventMsg(this, name, bundleId);
  message->PackBlock(block);
  message->PackParams(params);
  message->SetCookie(cookie);
  message->SetObjectId(objectId);
  int rv = send ? SendAndWait(thread, message) : queue->PostEvent(message, 1);
  block.AdvanceChainedReadPtr(block.GetChainedLength());
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CMarkVm::PostXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                          CYMMessageBlock& block) {
  return DeliverEvent(bundleId, objectId, name, params, block, nullptr, false);
}

int CMarkVm::PostXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name,
                                    XMLParams& params, CYMMessageBlock& block, void* cookie) {
  return DeliverEvent(bundleId, objectId, name, params, block, cookie, false);
}

int CMarkVm::SendXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                          CYMMessageBlock& block) {
  return DeliverEvent(bundleId, objectId, name, params, block, nullptr, true);
}

int CMarkVm::SendXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name,
                                    XMLParams& params, CYMMessageBlock& block, void* cookie) {
  return DeliverEvent(bundleId, objectId, name, params, block, cookie, true);
}

int CMarkVm::SimplePostXMLEvent(const CYMString& name, const CYMString& data) {
  XMLParams params;
  params.AddParam("eventdata", data);
  CYMMessageBlock block(0);
  return PostXMLEvent(m_mainBundleId, 0, name, params, block);
}

int CMarkVm::RaiseInMainBundle(const char* name) {
  CYMThread* thread = m_acceptEvents.load() ? m_engineThread.load() : nullptr;
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  if (thread->IsCurrentThread()) {
    CXmlEvent* event = CreateValueAs<CXmlEvent>(this, OBJ_EVENT);
    if (!event) return CYM_OK;
    event->SetName(name);
    event->SetSessionID(m_mainBundleId);
    return m_container.PushEvent(event);
  }
  // Values are made on the engine thread only: from other threads the event
  // travels as a message and is made there.
  return queue->PostEvent(new CXmlEventMsg(this, name, m_mainBundleId), 1);
}

int CMarkVm::ActiveThread() { return RaiseInMainBundle("thread.active"); }

int CMarkVm::DeactiveThread() { return RaiseInMainBundle("~thread.deactive"); }

CYMString CMarkVm::PrintObjectInfo() {
  CYMThread* thread = m_engineThread.load();
  if (!thread) return CYMString();
  CYMString report;
  SendAndWait(thread, new CXmlPrintObjectMsg(this, &report));
  return report;
}

// ------------------------------------------------------------- run-simple

int CMarkVm::PythonRunSimpleFile(const CYMString& file) {
  if (!PythonEnabled()) return CYM_ERROR_FAILURE;
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) return PythonRunSimpleFileImp(file);
  IYMEventQueue* queue = m_acceptEvents.load() && thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CXmlPythonRunSimpleFileMsg(this, file), 1);
}

int CMarkVm::PythonRunSimpleString(const CYMString& text) {
  if (!PythonEnabled()) return CYM_ERROR_FAILURE;
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) return PythonRunSimpleStringImp(text);
  IYMEventQueue* queue = m_acceptEvents.load() && thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CXmlPythonRunSimpleStringMsg(this, text), 1);
}

int CMarkVm::MoxLangRunSimpleString(const CYMString& text) {
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) return MoxLangRunSimpleStringImp(text);
  IYMEventQueue* queue = m_acceptEvents.load() && thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CXmlMoxLangRunSimpleStringMsg(this, text), 1);
}

int CMarkVm::MoxLangRunSimpleFile(const CYMString& file) {
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) return MoxLangRunSimpleFileImp(file);
  IYMEventQueue* queue = m_acceptEvents.load() && thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CXmlMoxLangRunSimpleFileMsg(this, file), 1);
}

int CMarkVm::RunXmlFuntion(const CYMString& name) {
  CYMThread* thread = m_engineThread.load();
  if (thread && thread->IsCurrentThread()) return RunXmlFuntionImp(name);
  IYMEventQueue* queue = m_acceptEvents.load() && thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CXmlRunFuntionMsg(this, name), 1);
}

int CMarkVm::PythonRunSimpleFileImp(const CYMString& file) {
  if (!PythonEnabled()) return CYM_ERROR_FAILURE;
  FILE* fp = file.empty() ? nullptr : fopen(file.c_str(), "r");
  if (!fp) {
    CYM_TRACE(0, "CMarkVm::PythonRunSimpleFile can not open " << file);
    return CYM_ERROR_FAILURE;
  }
  IXmlPythonInterpreter* interpreter = m_manager->GetPythonInterpreter();
  // Python runs only in the engine's own state.
  int rv = interpreter && GetPyState() ? interpreter->RunSimpleFile(fp, file.c_str()) : -1;
  fclose(fp);
  return rv == -1 ? CYM_ERROR_FAILURE : CYM_OK;
}

int CMarkVm::PythonRunSimpleStringImp(const CYMString& text) {
  if (!PythonEnabled()) return CYM_ERROR_FAILURE;
  IXmlPythonInterpreter* interpreter = m_manager->GetPythonInterpreter();
  int rv = interpreter && GetPyState() ? interpreter->RunSimpleString(text.c_str()) : -1;
  return rv == -1 ? CYM_ERROR_FAILURE : CYM_OK;
}

// A bundle that fails to start gives its id back here; one that ran is
// deleted at once (unless its start-up already ended it).
int CMarkVm::MoxLangRunSimpleStringImp(const CYMString& text) {
  if (text.empty()) return CYM_ERROR_FAILURE;
  uint32_t id = AllocBundleId();
  CXmlSession* session = nullptr;
  if (m_container.CreateSessionBySource(id, text, session) == CYM_OK) {
    if (session) m_container.DeleteSession(session);
    return CYM_OK;
  }
  FreeBundleId(id);
  return CYM_ERROR_FAILURE;
}

int CMarkVm::MoxLangRunSimpleFileImp(const CYMString& file) {
  if (file.empty()) return CYM_ERROR_FAILURE;
  uint32_t id = AllocBundleId();
  CXmlSession* session = nullptr;
  if (m_container.CreateSession(id, file, session, true) == CYM_OK) {
    if (session) m_container.DeleteSession(session);
    return CYM_OK;
  }
  FreeBundleId(id);
  return CYM_ERROR_FAILURE;
}

// The function runs in a new VM of the main bundle; a function that ends
// the bundle deletes it.
int CMarkVm::RunXmlFuntionImp(const CYMString& name) {
  if (name.empty()) return CYM_ERROR_FAILURE;
  CXmlSession* session = m_container.LookupSession(m_mainBundleId);
  CXmlContext* context = nullptr;
  if (!session || session->GetContext(&context) != CYM_OK) return CYM_ERROR_FAILURE;
  int rv = session->ExecuteFunction(nullptr, name);
  if (rv == XML_STEP_END_SESSION) {
    m_container.DeleteSession(session);
    return CYM_OK;
  }
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CMarkVm::ExecuteWaitVM(CXmlVM* vm, const CYMString& label) { return m_container.ExecuteWaitVM(vm, label); }

// ----------------------------------------------------------------- Python

IXmlPythonState* CMarkVm::GetPyState() {
  if (m_pyState || !m_pyWanted.load()) return m_pyState;
  if (!IsEngineThread()) {
    // Made on the engine thread, whose Python bookkeeping it joins; the
    // caller gives up its own state while it waits.
    CYMThread* thread = m_engineThread.load();
    if (!thread) return m_pyState;
    CXmlPythonWaitGuard unlock;
    moxbase::SendCall(thread, [this] {
      GetPyState();
      return 0;
    });
    return m_pyState;
  }
  m_pyWanted = false;
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  if (!interpreter || !interpreter->IsInitialized()) return nullptr;
  // A new state starts holding the interpreter lock. The thread keeps
  // holding what it held before: this engine's state when it had taken it
  // (with none made yet, nothing), another engine's or none.
  CMarkVm* holder = t_pyHolder;
  if (holder && holder != this) holder->StateRelease();
  m_pyState = interpreter->NewState(this);
  if (holder != this) {
    StateRelease();
    if (holder) holder->StateAcquire();
  }
  return m_pyState;
}

void CMarkVm::StateAcquire() {
  if (m_pyState) m_pyState->AcquireThread();
}

void CMarkVm::StateRelease() {
  if (m_pyState) m_pyState->ReleaseThread();
}

void CMarkVm::AcquireThread() {
  t_pyStack.push_back(t_pyHolder);
  if (t_pyHolder == this) return;
  if (t_pyHolder) t_pyHolder->StateRelease();
  StateAcquire();
  t_pyHolder = this;
}

void CMarkVm::ReleaseThread() {
  if (t_pyStack.empty()) {
    if (t_pyHolder == this) {
      StateRelease();
      t_pyHolder = nullptr;
    }
    return;
  }
  CMarkVm* previous = t_pyStack.back();
  t_pyStack.pop_back();
  if (previous == this) return;
  StateRelease();
  t_pyHolder = previous;
  if (previous) previous->StateAcquire();
}

int CMarkVm::PythonEnable(const CYMString& home, const CYMString& libraryFolder) {
  if (GetPyState()) return CYM_OK;
  // The home thread may be blocked waiting for this engine (MainThread
  // during start-up): the switch is then posted, not waited for.
  {
    CXmlPythonWaitGuard unlock;
    SendOrPost(m_homeThread, new CXmlPythonEnableMsg(m_manager, home, libraryFolder));
  }
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  if (interpreter && interpreter->IsInitialized()) m_pyState = interpreter->NewState(this);
  return CYM_OK;
}

void CMarkVm::PythonDisable() {
  m_pyWanted = false;
  if (m_pyState) {
    IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
    if (interpreter) interpreter->DeleteState(m_pyState);
    m_pyState = nullptr;
  }
  CXmlPythonWaitGuard unlock;
  SendOrPost(m_homeThread, new CXmlPythonDisableMsg(m_manager));
}

int CMarkVm::SetPythonLibPath(const CYMString& folder) {
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  if (!PythonEnabled() || !interpreter) return CYM_ERROR_FAILURE;
  CYMString old = interpreter->GetPythonPath();
  osal_printf("[INFO] CMarkVm::oldstring :%s\n", old.c_str());
  CYMString path = old + ":" + folder;
  osal_printf("[INFO] CMarkVm::SetPythonPath :%s\n", path.c_str());
  interpreter->SetPythonPath(path);
  osal_printf("[INFO] CMarkVm::newstring :%s\n", GetPythonLibPath().c_str());
  return CYM_OK;
}

CYMString CMarkVm::GetPythonLibPath() {
  IXmlPythonInterpreter* interpreter = m_manager ? m_manager->GetPythonInterpreter() : nullptr;
  if (!PythonEnabled() || !interpreter) return CYMString();
  return interpreter->GetPythonPath();
}

// ----------------------------------------------------------------- values

CValueObject* CMarkVm::CreateDataType(OBJType type) {
  return m_objectManager ? m_objectManager->CreateDataType(type) : nullptr;
}

CValueObject* CMarkVm::CreateDataTypeByName(const CYMString& name) {
  if (name.empty() || !m_objectManager) return nullptr;
  return m_objectManager->CreateDataTypeByName(name);
}

void CMarkVm::DestroyDataType(CValueObject* value) {
  if (m_objectManager) m_objectManager->DestroyDataType(value);
}

CValueObject* CMarkVm::GetClassObject(uint64_t objectId) const {
  CYMMutexGuard guard(m_classMutex);
  return m_classObjects.Find(objectId);
}

void CMarkVm::AddClassObject(CValueObject* value) {
  if (!value) return;
  CYMMutexGuard guard(m_classMutex);
  uint64_t id = m_classCounter++;
  value->SetObjectId(id);
  m_classObjects.Insert(id, value);
}

bool CMarkVm::RemoveClassObject(CValueObject* value) {
  if (!value) return false;
  CYMMutexGuard guard(m_classMutex);
  return m_classObjects.Erase(value->GetObjectId(), value);
}

// --------------------------------------------------------- paths and ids

void CMarkVm::AddIncludePath(const CYMString& folder) {
  CYMMutexGuard guard(m_includeMutex);
  for (const CYMString& path : m_includePaths) {
    if (path == folder) return;
  }
  m_includePaths.push_back(folder);
}

int CMarkVm::SetDyMudulePath(const CYMString& folder) {
  CYMThread* thread = m_engineThread.load();
  if (!thread || thread->IsCurrentThread()) {
    AddModulePath(folder);
    return CYM_OK;
  }
  SendAndWait(thread, MakeEvent([this, folder] {
    AddModulePath(folder);
    return CYM_OK;
  }));
  return CYM_OK;
}

void CMarkVm::GetPathList(std::list<CYMString>& out) {
  CYMMutexGuard guard(m_includeMutex);
  out = m_includePaths;
}

uint32_t CMarkVm::OnNewSessionId(uint64_t& out) {
  uint32_t id = AllocBundleId();
  out = id;
  return id;
}

CYMString CMarkVm::GetIncludePathFromPage(const CYMString& page) {
  // realpath with its own buffer: a fixed one may be shorter than a path.
  char* resolved = realpath(page.c_str(), nullptr);
  if (!resolved) {
    osal_printf("the file '%s' is not exist\n", page.c_str());
    return CYMString();
  }
  std::string path(resolved);
  free(resolved);
  if (path.empty()) return CYMString();
  size_t keep = 1;  // without a separator past the first character, that character alone
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' || path[i] == '\\') {
      keep = i + 1;
      break;
    }
  }
  return OSAL_GetRealPath(path.substr(0, keep).c_str());
}

// ------------------------------------------------------- host callbacks

CYMString CMarkVm::GetStartError() {
  std::lock_guard<std::mutex> lock(m_startErrorMutex);
  return m_startError;
}

void CMarkVm::SetStartError(const CYMString& text) {
  std::lock_guard<std::mutex> lock(m_startErrorMutex);
  m_startError = text;
}

void CMarkVm::OnParserError(uint64_t bundleId, const CYMString& text) {
  // The main page not loading is the start-up's failure.
  if (bundleId == m_mainBundleId) SetStartError(text.empty() ? "the page does not load" : text);
  if (m_sink) m_sink->OnParserXMLError(bundleId, text);
  m_container.StopApp();
  CYM_TRACE(0, "MoxLang Engine Parser XML failure, session=" << static_cast<unsigned long long>(bundleId));
}

void CMarkVm::RemoteCallEventRequestReal(uint64_t bundleId, uint64_t objectId, const CYMString& method,
                                         XMLParams& params, CYMMessageBlock& block) {
  IMarkVmEventHandler::RemoteMethodHandler handler = IMarkVmEventHandler::Instance()->FindRemoteMethodHandler(method);
  if (handler) {
    handler(this, bundleId, objectId, method, params, block);
  } else if (m_sink) {
    m_sink->OnXMLRemoteEventCall(bundleId, objectId, method, params, block);
  }
}

int CMarkVm::OnXmlStartEngineEvent() {
  IYMEventQueue* queue = m_homeThread ? m_homeThread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new COnXmlStartEngineEvent(this), 1);
}

void CMarkVm::OnXmlStartEngine() {
  if (m_sink) m_sink->OnXmlStartEngine(m_mainPage, m_mainBundleId, m_threadId);
}

void CMarkVm::LogTrace(const CYMString& text, int level) { m_logObject.LogTrace(text, level); }

}  // namespace markvm
