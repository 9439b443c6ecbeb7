// Bundles (sessions) of an engine and the container that keeps them.
//
// A session is one running page: the loaded and merged element tree, its
// main context, the VM manager with its VMs and wait table, and its own
// page loader. The container keeps the sessions by id, the engine's global
// context and its table of wait timers. A session kind that overrides
// Execute handles its events on the engine thread itself (a host-side
// bundle).
#pragma once

#include <map>
#include <memory>
#include <unordered_map>

#include "markvm/IXmlSession.h"
#include "markvm/StateObject.h"
#include "markvm/ValueObject.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlParams.h"
#include "runtime/XmlTimer.h"

namespace markvm {

class CDefaultCallFlowManager;
class CJSEngineMgr;
class CMarkVm;
class CXmlEvent;
class CXmlPage;
class CXmlSessionContainer;
class CXmlVM;
class CXmlVMManager;

// Session types, from the page root's scope.
enum XML_SESSION_TYPE : int32_t {
  XML_SESSION_NONE = 0,
  XML_SESSION_APPLICATION = 1,
  XML_SESSION_CLASS = 2,
};

// Kind 51 ("session"), made through the engine's value-object manager and
// handed back with DestroyGC (its Clear frees everything it holds). Lives
// on its engine's thread.
class CXmlSession : public CYMTimerWrapperIDSink, public CValueObject, public IXmlSession {
 public:
  explicit CXmlSession(CMarkVm* engine);
  ~CXmlSession() override;

  void OnTimer(CYMTimerWrapperID*) override {}

  // Stores the page path (or the page's text), the container, the id and
  // the engine, and makes the VM manager, the page loader and the
  // application object.
  void Construct(const CYMString& pagePath, CXmlSessionContainer* container, uint64_t id, CMarkVm* engine);
  void ConstructWithSource(const CYMString& text, CXmlSessionContainer* container, uint64_t id, CMarkVm* engine);
  // Loads, builds, merges and scans the page, makes the main context and,
  // for the scopes "application" and "class", runs the top level and the
  // function "main". CYM_OK; the loader's code; CYM_ERROR_FAILURE (build, merge, scan, or a
  // page of another scope); CYM_ERROR_OUT_OF_MEMORY without a main context.
  virtual int Init(XMLParams& params);
  int InitWithSource();

  // Takes an event for this session and owns it from then on: the VM
  // manager routes it. XML_STEP_END_SESSION when it ended the session (which is then
  // deleted from its container); a failing handler's code; else CYM_OK; a null
  // event gives CYM_OK.
  virtual int Execute(CXmlEvent* event);
  // Routes an event inside a running step (the end element's shutdown
  // event): a XML_STEP_END_SESSION of its own does not delete the session.
  int ExecuteNested(CXmlEvent* event);
  // Raise "bundleapp.startup" / "~bundleapp.shutdown" (parameter "eventdata"
  // empty): XML_STEP_END_SESSION when that ended the session, CYM_ERROR_FAILURE without an event,
  // else CYM_OK.
  int SessionONSTART(bool flag);
  int SessionShutdown();
  // Runs the page's definition of that name in a new VM: CYM_OK when it ran, its
  // failure code when it failed, XML_STEP_END_SESSION when it ended the session, CYM_ERROR_NAME_NOT_FOUND
  // when the page has no such definition.
  int ExecuteFunction(CXmlContext* context, const CYMString& name);
  int ExecuteMainFunction(CXmlContext* context) { return ExecuteFunction(context, "main"); }
  void SetSessionType();
  int LookupEventHandler(const CYMString& name, CXmlElement** out);
  int LookupLabel(const CYMString& name, CXmlElement** out);
  // The root's scope ("application" without a page).
  CYMString getSessionScop() const;

  int GetContext(CXmlContext** out) const {
    if (out) *out = m_mainContext;
    return m_mainContext ? CYM_OK : CYM_ERROR_NOT_FOUND;
  }
  int GetPage(CXmlPage** out) const {
    if (out) *out = m_page;
    return m_page ? CYM_OK : CYM_ERROR_NOT_FOUND;
  }
  void SetPage(CXmlPage* page) { m_page = page; }
  CXmlSessionContainer* get_App() const { return m_container; }
  // The script's "application" result object; null before Construct.
  CApplication* get_AppObj() const { return m_application.get(); }
  int GetEngine(CMarkVm** out) const;
  int GetJSEngine(CJSEngineMgr** out) const;
  CXmlVMManager* GetVMManager() const { return m_vmManager.get(); }
  const CYMString& GetParserError() const { return m_parserError; }

  // Wait timers of this session's VMs, in the container's timer table.
  int CreateTimer(CXmlVM* vm, uint64_t timeoutMs, int32_t& timerId, const CYMString* label);
  int ClearTimer(int32_t timerId);
  int DestroyVM(CXmlVM* vm);

  // Local contexts, one per element. NewLocalContext makes one (parent: the
  // given context or the main context) unless the element has one;
  // getContextByElement also asks the element's ancestors (a miss is
  // traced and gives null).
  CXmlContext* NewLocalContext(CXmlElement* element, CXmlContext* parent);
  CXmlContext* FindLocalContext(CXmlElement* element) const;
  CXmlContext* getContextByElement(CXmlElement* element) const;
  // Releases the local context of the context's own element: CYM_OK, or CYM_ERROR_NAME_NOT_FOUND.
  int DeleteLocalContext(CXmlContext* context);

  // The last step any context named, and the context named through
  // SetXIContext.
  void SetXI(XmlStepOperation operation, CXmlElement* element) { m_step = CXmlElementXI(element, operation); }
  // Also makes that context current for the engine's JavaScript.
  void SetXIContext(CXmlContext* context);
  const CXmlContext* GetXIContext() const { return m_stepContext; }
  // A plain step loop over the step record, started at the element's
  // ExecBegin in `context` (the engine itself runs steps in VMs): it ends
  // when no next step is named, on XML_STEP_SUSPEND and XML_STEP_END_VM (its result);
  // on XML_STEP_END_VM_2 it goes on in the local context of the nearest element that
  // has one; on any other failure at the ExecEnd of the enclosing handler
  // (the failure is the result when there is none). Contexts without a VM
  // fail their SetXI after recording the step: such a step goes on.
  int ExecuteVM(CXmlElement* element, CXmlContext* context);
  const CXmlElementXI& GetStepRecord() const { return m_step; }

  void SetWait(const CYMString& name) {
    m_waitName = name;
    m_waiting = true;
  }
  void ClearWait() {
    m_waitName.clear();
    m_waiting = false;
  }
  bool IsWaiting() const { return m_waiting; }

  // IXmlSession
  int32_t GetType() const override { return m_type; }
  uint64_t GetSessionId() const override { return m_sessionId; }
  void SetUserData(void* data) override { m_userData = data; }
  void* GetUserData() const override { return m_userData; }

  int GetSessionID(uint64_t& out) const {
    out = m_sessionId;
    return CYM_OK;
  }
  void SetSessionID(uint64_t id) { m_sessionId = id; }
  const CYMString& GetPagePath() const { return m_pagePath; }
  CMarkVm* GetMarkVm() const { return m_engine; }

  // Back to the pool: VMs, contexts, page loader and pages go, and the
  // session id returns to the engine's allocator.
  void Clear() override;

 private:
  int Raise(const char* name);
  // Steps 3 to 9 of the start, shared by both sources.
  int Start(int loaded);
  void CleanUp();

  uint64_t m_sessionId = static_cast<uint64_t>(-1);
  CYMString m_pagePath;
  CYMString m_source;
  bool m_fromSource = false;
  CXmlPage* m_page = nullptr;
  CXmlContext* m_mainContext = nullptr;
  CXmlSessionContainer* m_container = nullptr;
  CMarkVm* m_engine;
  int32_t m_type = XML_SESSION_NONE;
  CYMString m_parserError;
  std::unique_ptr<CXmlVMManager> m_vmManager;
  std::unique_ptr<CDefaultCallFlowManager> m_loader;
  std::unique_ptr<CApplication> m_application;
  // A page made from text is not cached by the loader: the session owns it.
  std::unique_ptr<CXmlPage> m_sourcePage;
  void* m_userData = nullptr;
  CXmlElementXI m_step;
  CXmlContext* m_stepContext = nullptr;
  std::map<CXmlElement*, CXmlContext*> m_localContexts;
  CYMTimerWrapperID m_timer;
  CYMString m_waitName;
  bool m_waiting = false;
};

// One per engine, on its thread: the sessions by id, the global context
// and the wait timers.
class CXmlSessionContainer {
 public:
  explicit CXmlSessionContainer(CMarkVm* engine);
  ~CXmlSessionContainer();
  CXmlSessionContainer(const CXmlSessionContainer&) = delete;
  CXmlSessionContainer& operator=(const CXmlSessionContainer&) = delete;

  // Makes the global context and the main session from the main page. On
  // failure the stop mark is set, "CreateSession failure\n" printed and the
  // result returned.
  int Init(const CYMString& mainPagePath, uint64_t mainId);
  // Makes and starts a session, enters it and raises "bundleapp.startup";
  // the first form then tells the host (OnBundleCreate). CYM_OK, CYM_ERROR_STOPPING without a
  // session object, CYM_ERROR_FOUND for an id in use (refused before the page runs),
  // or the start's failure (reported through the engine's OnParserError).
  int CreateSession(uint64_t id, const CYMString& pagePath, XMLParams& params, CXmlSession*& out,
                    bool startFlag);
  int CreateSession(uint64_t id, const CYMString& pagePath, CXmlSession*& out, bool startFlag);
  // The same from a moxlang text, without OnBundleCreate.
  int CreateSessionBySource(uint64_t id, const CYMString& text, CXmlSession*& out);
  CXmlSession* LookupSession(uint64_t id) const;
  // Tells the host (OnBundleDestroy), removes and releases the session; CYM_OK,
  // also for an unknown id.
  int DeleteSession(uint64_t id);
  int DeleteSession(CXmlSession* session);
  // Removes and releases every session of the type.
  void DeleteSessions(int32_t type);
  void ShutDownAllBundleApp();
  // The session of the event's id executes it (its result); without one the
  // event is released and 0 returned.
  int ExecuteEvent(CXmlEvent* event);
  // A wait timer of the VM fired: its time-out runs; XML_STEP_END_SESSION when that ended
  // the session (which is then deleted), else CYM_OK.
  int ExecuteWaitVM(CXmlVM* vm, const CYMString& label);
  // Hands the event to the engine thread in an inter-event message, posted
  // or sent; the queue's result, CYM_ERROR_FAILURE for a null event or without a queue
  // (the event is then released).
  int PushEvent(CXmlEvent* event);
  int SendEvent(CXmlEvent* event);
  CXmlContext* GetGlobalContext() const { return m_globalContext; }
  CXmlTimer& get_timer() { return m_timer; }
  CMarkVm* get_Engine() const { return m_engine; }
  void StopApp() { m_stopped = true; }
  bool IsStopApp() const { return m_stopped; }
  uint64_t GetSize() const { return m_sessions.size(); }
  uint64_t GetSessionID(CXmlEvent* event) const;
  int64_t GetCurrentMsec() const;

  // Named call/session pairs.
  void AddCallSessionPair(const CYMString& name, uint64_t id) { m_callSessions[name] = id; }
  // CYM_ERROR_FAILURE and the all-ones id when absent.
  int FindSession(const CYMString& name, uint64_t& id) const;
  void DeleteCallSessionPair(const CYMString& name) { m_callSessions.erase(name); }
  void DeleteCallSessionPair(uint64_t id);

  // Releases every session silently (no shutdown event, no host callback),
  // the timers and the global context.
  void CleanUp();

 private:
  int Create(uint64_t id, const CYMString* pagePath, const CYMString* text, XMLParams& params, CXmlSession*& out,
             bool tellHost);
  void MakeGlobalContext();

  CMarkVm* m_engine;
  std::unordered_map<uint64_t, CXmlSession*> m_sessions;
  CXmlContext* m_globalContext = nullptr;
  CXmlTimer m_timer;
  std::unordered_map<CYMString, uint64_t, CYMStringHash> m_callSessions;
  CYMString m_mainPagePath;
  int64_t m_startMsec = 0;
  bool m_stopped = false;
};

}  // namespace markvm
