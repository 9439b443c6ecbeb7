// The virtual machine that runs a session's steps, and the manager that
// routes a session's events to its VMs.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "markvm/ValueObject.h"
#include "markvm/XmlContext.h"

namespace markvm {

class CJSEngineMgr;
class CMarkVm;
class CXmlEvent;
class CXmlSession;
class CXmlVMManager;

// Step codes: what a step may return besides CYM_OK (go on) and a failure.
enum XML_STEP_CODE : int {
  XML_STEP_SUSPEND = 40001,     // wait for an event or the wait timer
  XML_STEP_DUPLICATE = 40002,   // duplicate handler (load time only)
  XML_STEP_BODY_REFUSED = 40004,
  XML_STEP_END_SESSION = 40005,
  XML_STEP_END_VM = 40009,
  XML_STEP_END_VM_2 = 40011,
  XML_STEP_RETURN = 40013,
  XML_STEP_CALL = 40014,
};

// Run state that an element keeps for one VM, such as a loop's bookkeeping.
class CXmlElementRunState {
 public:
  virtual ~CXmlElementRunState() = default;
};

// VM states.
enum XML_VM_STATE : int32_t {
  XML_VM_IDLE = 0,
  XML_VM_RUN = 1,
  XML_VM_SUSPEND = 2,
  XML_VM_TERMINATE = 3,
};

// One thread of control through a session's tree (value kind 3, "vm"). Its
// context stack has the session's main context at the bottom, never
// popped. Lives on its engine's thread; nothing is locked.
class CXmlVM : public CValueObject {
 public:
  explicit CXmlVM(IValueEngine* engine);
  ~CXmlVM() override;

  // Binds the VM to a manager and runs Init; CYM_OK.
  int ConstructCXmlVM(CXmlVMManager* manager);
  // Idle, no steps, the session's main context as the base context.
  int Init();
  // Current step := (element, ExecBegin); CYM_OK.
  int Assign(CXmlElement* element);
  // Start a handler with the event (owned by the new context); continue a
  // waiting VM with the event; run an assigned function without event.
  // The step loop's result; CYM_ERROR_FAILURE when no context can be made.
  int Run(CXmlEvent* event, CValueObject* classObject);
  int Resume(CXmlEvent* event, CValueObject* classObject);
  int RunElement(CXmlElement* element);
  // The step loop: CYM_OK, XML_STEP_END_SESSION (end the session), or CYM_ERROR_FAILURE for an empty step.
  int Execute();
  int Terminate();
  int Suspend();

  int SetXI(CXmlElement* element, XmlStepOperation operation);
  int SetNextXI(CXmlElement* element, XmlStepOperation operation);
  const CXmlElementXI& GetXI() const { return m_current; }

  int PushCallStack(CXmlElement* element);
  // CYM_ERROR_NAME_NOT_FOUND and null when empty.
  int PopCallStack(CXmlElement** out);
  int GetCallStackTop(CXmlElement** out);
  void ClearCallStack() { m_callStack.clear(); }
  size_t GetCallStackSize() const { return m_callStack.size(); }

  // How deep calls may nest in one VM (a process-wide setting): a call
  // beyond it fails as a failed step does, so that a function calling
  // itself without end stops instead of growing without bound.
  static constexpr size_t kDefaultMaxCallDepth = 10000;
  static void SetMaxCallDepth(size_t depth);
  static size_t GetMaxCallDepth();

  // Pushes a child of the current context for the element (with the step
  // class instance): CYM_OK, or CYM_ERROR_FAILURE when none can be made.
  int AddNewContext(CXmlContext** out, CXmlElement* element);
  // Pops the current context: CYM_OK with the new top, CYM_ERROR_NOT_FOUND at the base
  // context, CYM_ERROR_FAILURE without a current context.
  int DeleteContext(CXmlContext** out);
  // CYM_ERROR_NOT_FOUND when the stack is empty.
  int GetContext(CXmlContext** out) const;
  CXmlContext* CurrentContext() const { return m_currentContext; }
  size_t GetContextDepth() const { return m_contexts.size(); }
  void ClearContextList();

  CXmlSession* GetSession() const { return m_session; }
  CXmlVMManager* GetManager() const { return m_manager; }
  int GetJSEngine(CJSEngineMgr** out) const;
  CMarkVm* GetMarkVm() const { return m_markVm; }
  int32_t GetStatus() const { return m_state; }
  int32_t GetTimerId() const { return m_timerId; }

  // Registers the wait keys with the manager and asks the session for the
  // wait timer; the VM suspends. The timer creation's result.
  int SetWait(const std::list<CYMString>& keys, const CYMString& text, int64_t timeoutMs,
              const CYMString& label);
  // Drops the wait keys and cancels the wait timer.
  void ClearWait();
  void ClearTimer();
  const std::list<CYMString>& GetWaitKeys() const { return m_waitKeys; }
  // The wait timer fired: continue at the label (or after the waiting
  // element). The step loop's result; CYM_OK when the VM terminates instead.
  int TimeOut(const CYMString& label);
  // Moves the current step to the label of the top domain, popping the
  // contexts climbed out of; without label or domain, to the step after
  // the waiting element. CYM_OK or CYM_ERROR_FAILURE.
  int Goto(const CYMString& label);
  int Goto(CXmlElement* element);
  // The label in the top operator domain: CYM_ERROR_NAME_NOT_FOUND for an empty name, CYM_ERROR_NOT_FOUND
  // without a domain.
  int LookupLabel(const CYMString& name, CXmlElement** out);

  void PushOperatorDomain(CXmlElement* element) { m_domains.push_back(element); }
  CXmlElement* PopOperatorDomain();
  CXmlElement* GetOperatorDomainTop() const { return m_domains.empty() ? nullptr : m_domains.back(); }
  void ClearOperatorDomain() { m_domains.clear(); }

  // CYM_OK while the manager lists the VM, else CYM_ERROR_NAME_NOT_FOUND.
  int IsValidVM() const;

  // Block scopes: a context of its own for an element's children.
  int RunStackElement(CXmlElement* element, XmlStepOperation operation);
  int AddStackContext(CXmlElement* element, CXmlContext* context);
  int RemoveStackContext(CXmlElement* element, CXmlContext* context);

  // The run state of an element in one of this VM's contexts: null when
  // none is kept. Setting replaces, removing forgets; all of it goes with
  // Clear.
  CXmlElementRunState* GetElementState(const CXmlElement* element, const CXmlContext* context) const {
    auto it = m_elementStates.find(std::make_pair(element, context));
    return it == m_elementStates.end() ? nullptr : it->second.get();
  }
  void SetElementState(const CXmlElement* element, const CXmlContext* context,
                       std::unique_ptr<CXmlElementRunState> state) {
    m_elementStates[std::make_pair(element, context)] = std::move(state);
  }
  void RemoveElementState(const CXmlElement* element, const CXmlContext* context) {
    m_elementStates.erase(std::make_pair(element, context));
  }
  size_t GetElementStateCount() const { return m_elementStates.size(); }

  void Trace();
  void Dump(std::ostream& os) const;
  const CYMString& GetTraceText() const { return m_trace; }

  // Back to the pool: contexts, call stack, waits and links go.
  void Clear() override;

  // The resolved text of a body element in this run (a body's content
  // belongs to the run, not to the element that every run shares).
  void SetBodyContent(const CXmlElement* element, const CYMString& content) { m_bodyContents[element] = content; }
  // Empty when the element has not run in this VM.
  CYMString GetBodyContent(const CXmlElement* element) const {
    auto it = m_bodyContents.find(element);
    return it == m_bodyContents.end() ? CYMString() : it->second;
  }

 private:
  // Makes, binds and pushes a child of the current context; null when the
  // pool gives none.
  CXmlContext* PushContext(CXmlElement* element);
  // The class instance for a new context: the given one, else the top of
  // the current context's class stack.
  CValueObject* InheritedClass(CValueObject* classObject) const;
  void SwitchJavaScript();
  int Return();

  CMarkVm* m_markVm = nullptr;
  CXmlSession* m_session = nullptr;
  CXmlVMManager* m_manager = nullptr;
  CJSEngineMgr* m_jsEngine = nullptr;
  int32_t m_state = XML_VM_IDLE;
  CXmlElementXI m_current;
  CXmlElementXI m_returnStep;
  CXmlContext* m_currentContext = nullptr;
  std::deque<CXmlContext*> m_contexts;
  std::deque<CXmlElement*> m_callStack;
  std::deque<CXmlElement*> m_domains;
  std::list<CYMString> m_waitKeys;
  int32_t m_timerId = -1;
  CYMString m_trace;
  // Set whenever a step names the next step; a step that returns CYM_OK
  // without naming one is a failure.
  bool m_stepSet = false;
  std::map<std::pair<const CXmlElement*, const CXmlContext*>, std::unique_ptr<CXmlElementRunState>> m_elementStates;
  std::unordered_map<const CXmlElement*, CYMString> m_bodyContents;
};

// The VMs of one session and its wait table. Owned by its session.
class CXmlVMManager {
 public:
  CXmlVMManager(CMarkVm* engine, CXmlSession* session);
  ~CXmlVMManager();
  CXmlVMManager(const CXmlVMManager&) = delete;
  CXmlVMManager& operator=(const CXmlVMManager&) = delete;

  int Init();
  // Routes an event (owned from now on) to the VM waiting on its key, else
  // to a new VM running the page's handler; an event nobody takes is
  // released. XML_STEP_END_SESSION when the session must end, else CYM_OK.
  int Execute(CXmlEvent* event);
  int ExecuteNotClassEvent(CXmlEvent* event);
  int ExecuteClassEvent(CXmlEvent* event, CValueObject* classObject);
  // The wait key of the event: name;transportid;xid (a missing part "0"),
  // and for a class event ";" and the instance's address.
  static CYMString MakeWaitKey(const CYMString& name, const CYMString& transportId, const CYMString& xid,
                               const void* classObject);
  static CYMString MakeWaitKey(CXmlEvent* event, bool withClass);
  int LookupVM(CXmlEvent* event, CXmlVM** out);
  int LookupClassVM(CXmlEvent* event, CXmlVM** out);
  // CYM_ERROR_FAILURE when the key is held already (the first VM keeps it).
  int AddWaitVM(const CYMString& key, CXmlVM* vm);
  int RemoveWaitVM(const CYMString& key);
  CXmlVM* FindWaitVM(const CYMString& key) const;
  // Runs a function element in a new VM; XML_STEP_END_SESSION or 0. With `result`, the
  // step loop's own result (a failure ends only that VM).
  int ExecuteElement(CXmlElement* element, int* result = nullptr);
  int CreateVM(CXmlVM** out);
  int DestroyVM(CXmlVM* vm);
  // CYM_OK when listed, else CYM_ERROR_NAME_NOT_FOUND.
  int IsValidVM(const CXmlVM* vm) const;
  int LookupEventHandler(const CYMString& name, CXmlElement** out);
  CXmlSession* GetSession() const { return m_session; }
  CJSEngineMgr* GetJSEngine() const { return m_jsEngine; }
  CMarkVm* GetMarkVm() const { return m_engine; }
  int CreateContextSwitch(CXmlEvent*) { return CYM_OK; }
  size_t GetVMCount() const { return m_vms.size(); }
  size_t GetWaitCount() const { return m_waits.size(); }
  void CleanUp();
  // The context kept by KeepContext, listed again under a new id; null when
  // none is kept.
  CXmlContext* TakeContext();
  // Takes a context its VM is done with, in place of destroying it: taken
  // out of the engine's object table and cleared as a destroyed one is, and
  // kept for the next TakeContext. False (the caller destroys it) when one
  // is kept already or something else owns it.
  bool KeepContext(CXmlContext* context);

 private:
  // After a routing call: a terminated VM leaves the list for the pool.
  int Finish(CXmlVM* vm, int rv);

  CMarkVm* m_engine;
  CXmlSession* m_session;
  CJSEngineMgr* m_jsEngine = nullptr;
  std::list<CXmlVM*> m_vms;
  // One VM done with, cleared and out of the engine's object table, kept
  // for the next CreateVM: most events run one VM after the other.
  CXmlVM* m_spareVM = nullptr;
  CXmlContext* m_spareContext = nullptr;
  std::unordered_map<CYMString, CXmlVM*, CYMStringHash> m_waits;
};

}  // namespace markvm
