// One script engine: one framework thread (the engine thread) with its
// bundles, values and messages.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <mutex>
#include <unordered_map>

#include "extension/Dynamic.h"
#include "markvm/IMarkVm.h"
#include "markvm/LogObject.h"
#include "markvm/ValueEngine.h"
#include "runtime/APIEventHandler.h"
#include "runtime/LiveObjectTable.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlValueAccessForward.h"

namespace markvm {

class CMarkVmManager;
class CValueObjectManager;
class CXmlElementExtManager;
class CXmlVM;
class IXmlPythonState;
class IParams;

// The engine's reference count on a cache line of its own: posting threads
// add to it at every post, and the engine thread's fields must not share its
// line.
class alignas(64) CMarkVmReferenceCount : public CYMReferenceControlT<CYMMutexThread> {
 protected:
  CMarkVmReferenceCount() = default;
  ~CMarkVmReferenceCount() override = default;
};

// Everything a host calls on another thread becomes a message on the engine
// thread; the services below the interface run on the engine thread unless
// they say otherwise. Hold it through CYMAutoPtr: messages take references
// too, and the last release destroys it (on any thread: released on its own
// thread, the engine hands the final stop of that thread to its home thread).
//
// Not attached yet: the script log object's configuration element.

// Lets a thread other than the engine's post to it only while it runs: the
// engine clears `engine` under `lock` first thing when it stops and in its
// destructor, so a poster that holds the lock and finds the pointer set
// posts safely.
struct CMarkVmLiveness {
  std::mutex lock;
  CMarkVm* engine = nullptr;
};

// Its value access from Python goes to the Python call running on the
// calling thread.
class CMarkVm : public CXmlValueAccessForward<IMarkVm>, public IValueEngine, public CMarkVmReferenceCount {
 public:
  CMarkVm(uint64_t threadId, CMarkVmManager* manager);
  ~CMarkVm() override;

  // IMarkVm
  int StartEngine(const CYMString& mainPage, IMarkVmSink* sink, CYMThread* thread) override;
  int StoptEngine() override;
  uint64_t CreateBundleAPP(const CYMString& page, XMLParams& params) override;
  int DestroyBundleAPP(uint64_t bundleId) override;
  int PostXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& block) override;
  // The engine's liveness record, shared with whoever posts from afar.
  std::shared_ptr<CMarkVmLiveness> GetLiveness() const { return m_liveness; }
  int PostXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                             CYMMessageBlock& block, void* cookie) override;
  int SendXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& block) override;
  int SendXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                             CYMMessageBlock& block, void* cookie) override;
  uint64_t GetMainBundleId() override { return m_mainBundleId; }
  void AddIncludePath(const CYMString& folder) override;
  CYMString PrintObjectInfo() override;
  uint64_t GetXmlThreadId() override { return m_threadId; }
  int ActiveThread() override;
  int DeactiveThread() override;
  int SimplePostXMLEvent(const CYMString& name, const CYMString& data) override;
  int PythonRunSimpleFile(const CYMString& file) override;
  int PythonRunSimpleString(const CYMString& text) override;
  int MoxLangRunSimpleString(const CYMString& text) override;
  int MoxLangRunSimpleFile(const CYMString& file) override;
  int RunXmlFuntion(const CYMString& name) override;
  int SetPythonLibPath(const CYMString& folder) override;
  CYMString GetPythonLibPath() override;
  int SetDyMudulePath(const CYMString& folder) override;
  CJSEngineMgr* GetJSEngine() override { return m_jsEngine; }
  CJSEngineMgr* GetCJSEngine() override { return m_jsEngine; }
  void SetCookie(void* cookie) override { m_cookie = cookie; }
  void* GetCookie() override { return m_cookie; }
  CYMString GetStartError() override;
  void SetStartError(const CYMString& text);

  // IValueEngine
  CValueObject* CreateDataType(OBJType type) override;
  void DestroyDataType(CValueObject* value) override;
  // Safe from any thread (the table is locked).
  CValueObject* GetClassObject(uint64_t objectId) const override;

  CValueObject* CreateDataTypeByName(const CYMString& name);
  CValueObjectManager* GetObjectManager() const { return m_objectManager; }
  // The engine's table of extension tags (made with the engine, destroyed
  // with it); its page loaders hand it to their parsers.
  CXmlElementExtManager* GetElementExt() const { return m_elementExt; }
  // The engine's extension-module loader (engine thread).
  CDynamic& GetDynamic() { return m_dynamic; }
  // Hands a module folder to the loader (engine thread).
  CDynamicModulePath* AddModulePath(const CYMString& folder) { return m_dynamic.AddModulePath(folder); }
  // Gives the value the next object id (1, 2, 3 ...) and registers it.
  void AddClassObject(CValueObject* value);
  // Unregisters the value; false (and nothing changed) when it is not the
  // value registered under its id.
  bool RemoveClassObject(CValueObject* value);

  CXmlSessionContainer& GetContainer() { return m_container; }
  void ExecuteEvent(CXmlEvent* event) override { m_container.ExecuteEvent(event); }
  IMarkVmSink* GetSink() const { return m_sink; }
  const CYMString& GetMainPage() const { return m_mainPage; }
  CMarkVmManager* GetManager() const { return m_manager; }
  CYMThread* GetEngineThread() const { return m_engineThread.load(); }
  CYMThread* GetHomeThread() const { return m_homeThread; }
  // The engine thread's queue; null without an engine thread.
  IYMEventQueue* GetEventQueue() const;
  bool IsEngineThread() const;

  // The engine's start-up and clean-up (engine thread).
  int Run();
  int Init();
  void CleanUp();

  // Take or give back the engine's Python state (nothing while it has
  // none). Pairs nest: a thread that holds the state already keeps it, and
  // a state of another engine held on this thread is given up meanwhile.
  void AcquireThread() override;
  void ReleaseThread() override;
  // The engine's Python state, made here on the engine thread the first
  // time a page needs it (a page without Python never pays for its
  // sub-interpreter); null without Python.
  IXmlPythonState* GetPyState();
  void SetPyState(IXmlPythonState* state) { m_pyState = state; }
  // Switch Python for this engine; they wait for the home thread and must
  // not be called there.
  int PythonEnable(const CYMString& home, const CYMString& libraryFolder);
  void PythonDisable();

  // Gives back one reference that a message held, when the message is done
  // on the engine thread: the releases of a burst are counted and made
  // together by one event queued behind them (see MarkVm.cpp); with nothing
  // queued behind the message, and on any other thread, the reference is
  // released at once. The engine may be gone when
  // this returns.
  void ReleaseAfterMessage();

  // Waits until `thread` ran the event (at once on that thread itself); the
  // calling thread gives up the Python state it holds while it waits. CYM_ERROR_FAILURE
  // (the event destroyed) without a queue or when the thread has stopped.
  int SendAndWait(CYMThread* thread, IYMEvent* event);

  // Bundle ids 2 to 8192; 0 when none is left.
  uint32_t AllocBundleId() { return m_bundleIds.Allocate(); }
  uint32_t OnNewSessionId(uint64_t& out);
  void FreeBundleId(uint32_t id) { m_bundleIds.Free(id); }
  // Marks an id that a script chose as taken in the allocator, so that it
  // never hands it out while that bundle lives: true when the id lies in
  // the allocator's range and was free (the bundle's end frees it again).
  bool TakeBundleId(uint64_t id) { return id <= UINT32_MAX && m_bundleIds.AllocateId(static_cast<uint32_t>(id)); }
  bool IsBundleIdTaken(uint64_t id) const { return id <= UINT32_MAX && m_bundleIds.IsAllocated(static_cast<uint32_t>(id)); }
  // An id for a script to create a bundle with later (context.newBundleId):
  // allocated now and remembered as given out, so that a bundle created
  // under it may claim it once. On the engine thread only.
  uint32_t IssueBundleId() {
    uint32_t id = AllocBundleId();
    if (id != 0) m_issuedBundleIds.insert(id);
    return id;
  }
  // True, once, for an id that IssueBundleId gave out; the id stays
  // allocated for the bundle that claims it.
  bool ClaimIssuedBundleId(uint64_t id) { return id <= UINT32_MAX && m_issuedBundleIds.erase(static_cast<uint32_t>(id)) != 0; }
  uint32_t GetIncreaseResourceId() { return m_resourceCounter++; }

  // A copy of the include paths, in order.
  void GetPathList(std::list<CYMString>& out);
  const CYMString& GetMainExecXmlPath() const { return m_mainPageFolder; }
  // The real path of the folder that holds a page; "" when the page does not
  // exist.
  static CYMString GetIncludePathFromPage(const CYMString& page);

  // A bundle's page failed: the host is told, the container stopped, traced.
  void OnParserError(uint64_t bundleId, const CYMString& text);
  // The calls by which a script reaches out of its engine (engine thread).
  // Each is offered to the engine's built-in API handler first; only what
  // it declines goes on.
  // A local call: then the local method handler of that name, else the
  // host; the answer is what the callee left in `out`.
  void LocalEventRequest(uint64_t bundleId, const CYMString& method, XMLParams& in, XMLParams& out);
  // A remote call (nothing at all without a host): the string-valued
  // parameters, the data and the class object's id go to the API handler,
  // then the remote method handler of that name, else to the host.
  void RemoteCallRequest(uint64_t bundleId, const CYMString& method, IParams* parameters, CYMMessageBlock* block,
                         void* classObject);
  // As RemoteCallRequest, but what the API handler declines is queued for
  // the home thread with a duplicate of the data; 0 when the API handler
  // took it, else the queue's result.
  int RemoteCallEventRequest(uint64_t bundleId, const CYMString& method, IParams* parameters, CYMMessageBlock* block,
                             void* classObject);
  // The second half of a remote event call (home thread): the handler
  // registered under the method, else the host sink.
  void RemoteCallEventRequestReal(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                                  CYMMessageBlock& block);
  // Posts the host sink's OnXmlStartEngine to the home thread.
  int OnXmlStartEngineEvent();
  void OnXmlStartEngine();
  // The script log: a line at a level, through the engine's log object.
  void LogTrace(const CYMString& text, int level);
  CLogObject& GetLogObject() { return m_logObject; }
  CAPIEventHandler& GetAPIEventHandler() { return m_apiHandler; }
  // A wait timer of a VM fired (engine thread): the container runs its
  // time-out; XML_STEP_END_SESSION when that ended the bundle.
  int ExecuteWaitVM(CXmlVM* vm, const CYMString& label);
  void SetObjectInfo(const CYMString& text) { m_objectInfo = text; }

  // The work of the run-simple messages (engine thread).
  int PythonRunSimpleFileImp(const CYMString& file);
  int PythonRunSimpleStringImp(const CYMString& text);
  int MoxLangRunSimpleStringImp(const CYMString& text);
  int MoxLangRunSimpleFileImp(const CYMString& file);
  int RunXmlFuntionImp(const CYMString& name);

 private:
  IXmlValueAccess* ValueTarget() override;
  std::shared_ptr<CMarkVmLiveness> m_liveness = std::make_shared<CMarkVmLiveness>();
  friend class CXmlPythonWaitGuard;

  int DeliverEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& block, void* cookie, bool send);
  int RaiseInMainBundle(const char* name);
  // Runs `message` on the engine thread: at once when called there, else
  // posted with the caller waiting on `wait` until the message signals it.
  // CYM_ERROR_FAILURE (the message destroyed, nothing waited for) without a queue or
  // when the queue refuses it.
  int PostAndWait(IYMEvent* message, CYMEventThread& wait);
  bool PythonEnabled() const;
  void StateAcquire();
  void StateRelease();
  // The final clean-up of the bundles and values.
  void FinalCleanUp();
  void DestroyJSEngine();
  // Ends the engine's Python state (its lock held); nothing without one.
  void EndPyState();

  // Starts the line after the reference count's: a base's tail padding
  // would otherwise hold it.
  alignas(64) CXmlSessionContainer m_container;
  CValueObjectManager* m_objectManager = nullptr;
  CXmlElementExtManager* m_elementExt = nullptr;
  IMarkVmSink* m_sink = nullptr;
  CYMString m_mainPage;
  // Written by the start-up on the engine thread, read after StartEngine's wait.
  CYMString m_startError;
  std::mutex m_startErrorMutex;
  uint32_t m_resourceCounter = 0;
  CYMIDAllocator m_bundleIds;
  std::set<uint32_t> m_issuedBundleIds;
  const uint64_t m_mainBundleId = 0;
  CJSEngineMgr* m_jsEngine = nullptr;
  CYMThread* m_homeThread = nullptr;
  IXmlPythonState* m_pyState = nullptr;
  // Python is on for the engine and its state not made yet.
  std::atomic<bool> m_pyWanted{false};
  std::atomic<CYMThread*> m_engineThread{nullptr};
  // Set once the start-up message is queued: events posted before that
  // would overtake it and are refused.
  std::atomic<bool> m_acceptEvents{false};
  // The class-object table changes with every value the engine thread makes
  // or destroys: it starts a cache line of its own, away from the fields
  // above that posting threads read at every post.
  alignas(64) mutable CYMMutexThread m_classMutex;  // guards the table
  uint64_t m_classCounter = 1;
  CLiveObjectTable m_classObjects;
  // Releases the references counted in m_pendingReleases; queued on the
  // engine thread while there are any (see ReleaseAfterMessage).
  class CReleaseEvent : public IYMEvent {
   public:
    explicit CReleaseEvent(CMarkVm* engine) : m_engine(engine) {}
    int OnEventFire() override { return CYM_OK; }
    // Releases, fired or not, when the queue is done with it.
    void OnDestorySelf() override;

   private:
    CMarkVm* m_engine;
  };
  // The references that messages gave back on the engine thread and that
  // the queued release event has still to release (engine thread).
  long m_pendingReleases = 0;
  CReleaseEvent m_releaseEvent{this};
  CYMMutexThread m_includeMutex;
  std::list<CYMString> m_includePaths;
  CYMString m_mainPageFolder;
  CYMString m_objectInfo;
  uint64_t m_threadId;
  CMarkVmManager* m_manager;
  void* m_cookie = nullptr;
  bool m_threadGiven = false;
  CLogObject m_logObject;
  CAPIEventHandler m_apiHandler;
  // Destroyed before the members above: the module elements of the
  // engine's tables are gone by then (its libraries stay mapped anyway).
  CDynamic m_dynamic{this};
};

}  // namespace markvm
