/*
 * Runs XML elements as a step machine and picks the virtual machine that gets an event. The
 * manager first seeks a waiting VM by a key made from the event and resumes it; failing that, it
 * finds a handler element and runs it in a new VM. Execute calls one step after another: a step
 * either names its successor or returns a code that suspends, calls, returns or ends. Calls push a
 * context and the calling element, and Return takes both off again. Afterwards Finish destroys the
 * VM unless it is suspended or the session is ending.
 */
#include "runtime/XmlVM.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "markvm/IXmlClassInstance.h"
#include "markvm/XmlFunction.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"

namespace markvm {

namespace {

const char* StateWord(int32_t state) {
  switch (state) {
    case XML_VM_IDLE: return "VM is idle";
    case XML_VM_RUN: return "Run ";
    case XML_VM_SUSPEND: return "Suspend ";
    default: return "Terminate ";
  }
}

}  // namespace

// ----------------------------------------------------------------------- VM

namespace {
// One limit shared by all VMs of the process; it is atomic because it can be changed while VMs run
// on other threads.
std::atomic<size_t> g_maxCallDepth{CXmlVM::kDefaultMaxCallDepth};
}  // namespace

// A depth of 0 restores the default; it does not forbid calls.
void CXmlVM::SetMaxCallDepth(size_t depth) { g_maxCallDepth = depth > 0 ? depth : kDefaultMaxCallDepth; }

size_t CXmlVM::GetMaxCallDepth() { return g_maxCallDepth; }

CXmlVM::CXmlVM(IValueEngine* engine) : CValueObject(engine, OBJ_VM, "vm") {}

CXmlVM::~CXmlVM() { Clear(); }

// Also run on a reused VM, where it puts back the pointers that Clear has nulled. Without a
// manager they stay null and Init finds no main context.
int CXmlVM::ConstructCXmlVM(CXmlVMManager* manager) {
  m_manager = manager;
  m_session = manager ? manager->GetSession() : nullptr;
  m_jsEngine = manager ? manager->GetJSEngine() : nullptr;
  m_markVm = manager ? manager->GetMarkVm() : nullptr;
  return Init();
}

int CXmlVM::Init() {
  m_state = XML_VM_IDLE;
  m_contexts.clear();
  m_currentContext = nullptr;
  CXmlContext* main = nullptr;
  if (m_session) m_session->GetContext(&main);
  // The session's main context becomes the bottom of the list, and contexts pushed later are
  // stacked on it.
  if (main) {
    m_contexts.push_back(main);
    m_currentContext = main;
  }
  m_trace.clear();
  m_timerId = -1;
  m_bodyContents.clear();
  return CYM_OK;
}

int CXmlVM::Assign(CXmlElement* element) {
  m_current = CXmlElementXI(element, &CXmlElement::ExecBegin);
  return CYM_OK;
}

// Must be asked before PushContext: afterwards the new context is the current one, and the class
// of the outer context would no longer be found.
CValueObject* CXmlVM::InheritedClass(CValueObject* classObject) const {
  if (classObject) return classObject;
  CValueObject* top = nullptr;
  if (m_currentContext) m_currentContext->TopClass(&top);
  return top;
}

CXmlContext* CXmlVM::PushContext(CXmlElement* element) {
  CXmlContext* context = m_manager ? m_manager->TakeContext() : nullptr;
  if (!context) context = CreateValueAs<CXmlContext>(m_markVm, OBJ_CONTEXT);
  if (!context) return nullptr;
  // The context current until now is passed in as the outer one, so m_currentContext may only move
  // on after this call. A failed creation has already returned with the list unchanged.
  context->ConstructCXmlContext(m_markVm, m_session, m_currentContext, this, element);
  m_contexts.push_back(context);
  m_currentContext = context;
  return context;
}

void CXmlVM::SwitchJavaScript() {
  // The JavaScript manager follows the current context once it is attached.
}

int CXmlVM::Run(CXmlEvent* event, CValueObject* classObject) {
  CValueObject* inherited = InheritedClass(classObject);
  CXmlContext* context = PushContext(m_current.Element());
  if (!context) {
    // No context took the event over, so it is released here; the caller must not release it
    // again.
    if (event) event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  context->SetEvent(event, false);
  if (inherited) context->PushClass(inherited);
  m_state = XML_VM_RUN;
  return Execute();
}

int CXmlVM::Resume(CXmlEvent* event, CValueObject* classObject) {
  // The wait ends before anything runs, so that neither a second event with the same key nor the
  // time-out can continue it again.
  ClearWait();
  CValueObject* inherited = InheritedClass(classObject);
  CXmlElement* waiting = m_current.Element();
  CXmlContext* context = PushContext(waiting);
  if (!context) {
    if (event) event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  if (inherited) context->PushClass(inherited);
  context->SetEvent(event, true);
  m_state = XML_VM_RUN;
  if (waiting) {
    CXmlElement* next = nullptr;
    XmlStepOperation operation = nullptr;
    // An arriving event asks the waiting element for its next step with true, whereas a time-out
    // without a usable label asks with false in Goto.
    waiting->GetNextElementXI(true, &next, operation);
    m_current = CXmlElementXI(next, operation);
  }
  return Execute();
}

// The argument is not used: the step comes from m_current, so Assign has to be called first.
int CXmlVM::RunElement(CXmlElement*) {
  CValueObject* inherited = InheritedClass(nullptr);
  CXmlContext* context = PushContext(m_current.Element());
  if (!context) return CYM_ERROR_FAILURE;
  if (inherited) context->PushClass(inherited);
  m_state = XML_VM_RUN;
  return Execute();
}

// A failing step ends this VM only: the report names the failing element,
// the VM terminates and its caller gets the step's failure code. A step
// that names no next step would run again for ever; it is a failure too.
int CXmlVM::Execute() {
  if (m_state != XML_VM_RUN) return CYM_OK;
  while (m_state == XML_VM_RUN) {
    // The state stays XML_VM_RUN here, and Finish therefore destroys the VM.
    if (m_current.IsEmpty()) return CYM_ERROR_FAILURE;
    CXmlElement* element = m_current.Element();
    XmlStepOperation operation = m_current.Operation();
    CXmlContext* context = m_currentContext;
    if (context) context->SetCurrentElement(element);
    // SetXI, AddStackContext and RemoveStackContext set this flag again. It counts only for a step
    // that returns CYM_OK; the other codes decide the flow themselves.
    m_stepSet = false;
    int rv = (element->*operation)(context);
    if (rv == CYM_OK) {
      if (m_stepSet) continue;
      CYM_TRACE(0, "CXmlVM::Execute, the step " << CXmlElementXI(element, operation).GetInfo()
                                                << " named no next step, the virtual machine ends");
      rv = CYM_ERROR_FAILURE;
    }
    switch (rv) {
      case XML_STEP_SUSPEND:
        // m_current is left as it is, because Resume and Goto ask that element where to go on.
        m_state = XML_VM_SUSPEND;
        return CYM_OK;
      case XML_STEP_END_SESSION:
        // The VM is neither terminated nor destroyed on this path; the code travels up through
        // Finish unchanged.
        return XML_STEP_END_SESSION;
      case XML_STEP_END_VM:
      case XML_STEP_END_VM_2:
        // This sets XML_VM_TERMINATE, which ends the loop, and Execute then reports CYM_OK.
        Terminate();
        break;
      case XML_STEP_RETURN:
        Return();
        break;
      case XML_STEP_CALL: {
        // Tested before the push: with a limit of 3, calls made at sizes 0, 1 and 2 go through and
        // the fourth, at size 3, ends the VM.
        if (m_callStack.size() >= GetMaxCallDepth()) {
          auto* callee = dynamic_cast<CXmlFunction*>(m_current.Element());
          CYM_TRACE(0, "CXmlVM::Execute, the call of the function "
                           << (callee ? callee->get_name() : CYMString()) << " nests deeper than "
                           << GetMaxCallDepth() << " calls, the virtual machine ends");
          // Printed before Terminate, which empties the call stack and drops the contexts.
          if (m_currentContext) m_currentContext->CallStackPrint(element);
          Terminate();
          return CYM_ERROR_FAILURE;
        }
        // Here element is still the caller, while m_current already names the callee. The caller
        // is kept so that Return can find the step after the call.
        PushCallStack(element);
        CXmlContext* callee = nullptr;
        AddNewContext(&callee, m_current.Element());
        break;
      }
      default:
        if (m_currentContext) m_currentContext->CallStackPrint(element);
        Terminate();
        return rv;
    }
  }
  return CYM_OK;
}

int CXmlVM::Return() {
  CXmlContext* context = m_currentContext;
  CValueObject* value = context ? context->GetLastReturnValue() : nullptr;
  CValueObject* clone = nullptr;
  if (value) {
    // The value belongs to the context that is about to go and may be cleared for reuse, so a
    // clone is made first and handed to the context below.
    clone = value->CloneValueObject();
    context->ClearLastReturnValue();
  }
  CXmlContext* top = nullptr;
  DeleteContext(&top);
  if (clone) {
    if (m_currentContext) {
      m_currentContext->SetLastReturnValue(clone);
    } else {
      clone->DestroyGC();
      // The null also keeps the clone from being passed to SetReturnValue further down.
      clone = nullptr;
    }
  }
  CXmlElement* caller = nullptr;
  // With no caller left the outermost element has returned. That is the normal end of the VM,
  // hence CYM_OK.
  if (PopCallStack(&caller) != CYM_OK || !caller) {
    Terminate();
    return CYM_OK;
  }
  if (clone && caller->GetType() == ELEM_FUNCTION) {
    if (auto* function = dynamic_cast<CXmlFunction*>(caller)) function->SetReturnValue(m_currentContext, clone);
  }
  // A step set through SetNextXI takes precedence over the caller's own next step. It is emptied
  // once used, so it serves a single return.
  if (!m_returnStep.IsEmpty()) {
    m_current = m_returnStep;
    m_returnStep = CXmlElementXI();
  } else {
    CXmlElement* next = nullptr;
    XmlStepOperation operation = nullptr;
    caller->GetNextElementXI(false, &next, operation);
    m_current = CXmlElementXI(next, operation);
  }
  return CYM_OK;
}

// Dropping the wait as well keeps events and time-outs from reaching an ended VM. The manager,
// session and trace stay until Clear or Init, so the VM can still be dumped.
int CXmlVM::Terminate() {
  ClearCallStack();
  ClearContextList();
  ClearWait();
  m_trace += "\n/////////////////////////  Virtual Machine Terminate  //////////////////////////////\n";
  m_state = XML_VM_TERMINATE;
  return CYM_OK;
}

int CXmlVM::Suspend() {
  m_state = XML_VM_SUSPEND;
  return CYM_OK;
}

int CXmlVM::SetXI(CXmlElement* element, XmlStepOperation operation) {
  m_current = CXmlElementXI(element, operation);
  m_stepSet = true;
  return CYM_OK;
}

// Stores where the next Return goes on and leaves the current step alone. It does not count as
// naming a next step, so a step returning CYM_OK needs SetXI as well.
int CXmlVM::SetNextXI(CXmlElement* element, XmlStepOperation operation) {
  m_returnStep = CXmlElementXI(element, operation);
  return CYM_OK;
}

int CXmlVM::PushCallStack(CXmlElement* element) {
  m_callStack.push_back(element);
  return CYM_OK;
}

int CXmlVM::PopCallStack(CXmlElement** out) {
  if (m_callStack.empty()) {
    if (out) *out = nullptr;
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  if (out) *out = m_callStack.back();
  m_callStack.pop_back();
  return CYM_OK;
}

int CXmlVM::GetCallStackTop(CXmlElement** out) {
  CXmlElement* top = m_callStack.empty() ? nullptr : m_callStack.back();
  if (out) *out = top;
  return top ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlVM::AddNewContext(CXmlContext** out, CXmlElement* element) {
  CValueObject* classObject = nullptr;
  // Read from the calling context before the push makes the callee's context current.
  if (m_currentContext) m_currentContext->GetXIClass(&classObject);
  CXmlContext* context = PushContext(element);
  if (out) *out = context;
  if (!context) return CYM_ERROR_FAILURE;
  if (classObject) context->PushClass(classObject);
  SwitchJavaScript();
  return CYM_OK;
}

int CXmlVM::DeleteContext(CXmlContext** out) {
  if (out) *out = nullptr;
  if (!m_currentContext) return CYM_ERROR_FAILURE;
  // A root context stays in place and is reported through out. The code differs from CYM_OK, which
  // is what stops the loop in ClearContextList.
  if (m_currentContext->IsRoot()) {
    if (out) *out = m_currentContext;
    return CYM_ERROR_NOT_FOUND;
  }
  CXmlContext* context = m_contexts.back();
  m_contexts.pop_back();
  // The list and the current context are updated before the old one is given up, because clearing
  // it can end further contexts.
  m_currentContext = m_contexts.empty() ? nullptr : m_contexts.back();
  // The manager keeps at most one context for reuse; one that it refuses is destroyed here.
  if (!m_manager || !m_manager->KeepContext(context)) context->DestroyGC();
  SwitchJavaScript();
  if (out) *out = m_currentContext;
  return CYM_OK;
}

int CXmlVM::GetContext(CXmlContext** out) const {
  if (out) *out = m_contexts.empty() ? nullptr : m_contexts.back();
  return m_contexts.empty() ? CYM_ERROR_NOT_FOUND : CYM_OK;
}

void CXmlVM::ClearContextList() {
  CXmlContext* top = nullptr;
  while (DeleteContext(&top) == CYM_OK) {
  }
}

int CXmlVM::GetJSEngine(CJSEngineMgr** out) const {
  if (out) *out = m_jsEngine;
  return m_jsEngine ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

int CXmlVM::SetWait(const std::list<CYMString>& keys, const CYMString&, int64_t timeoutMs, const CYMString& label) {
  for (const CYMString& key : keys) {
    // Remembered even if another VM already holds the key and AddWaitVM refuses it; ClearWait
    // checks the holder before removing anything.
    m_waitKeys.push_back(key);
    if (m_manager) m_manager->AddWaitVM(key, this);
  }
  int rv = CYM_ERROR_OUT_OF_MEMORY;
  if (m_session) {
    // A negative time-out counts as 0. The id is written straight into m_timerId, which the firing
    // timer compares with its own.
    rv = m_session->CreateTimer(this, timeoutMs < 0 ? 0 : static_cast<uint64_t>(timeoutMs), m_timerId, &label);
  }
  // The VM is suspended even when no timer could be made; the caller learns of that from the
  // result only.
  m_state = XML_VM_SUSPEND;
  return rv;
}

// A key that another VM holds (this VM's registration was refused) stays
// with that VM.
void CXmlVM::ClearWait() {
  for (const CYMString& key : m_waitKeys) {
    if (m_manager && m_manager->FindWaitVM(key) == this) m_manager->RemoveWaitVM(key);
  }
  m_waitKeys.clear();
  ClearTimer();
}

void CXmlVM::ClearTimer() {
  if (m_timerId < 0) return;
  int32_t id = m_timerId;
  // Reset before the session is called, so that a nested call finds no timer and returns at once.
  m_timerId = -1;
  if (m_session) m_session->ClearTimer(id);
}

int CXmlVM::TimeOut(const CYMString& label) {
  // The target is worked out while m_current still names the waiting element. If there is none,
  // the VM ends and the time-out still counts as handled.
  if (Goto(label) != CYM_OK) {
    Terminate();
    return CYM_OK;
  }
  ClearWait();
  m_state = XML_VM_RUN;
  SwitchJavaScript();
  return Execute();
}

// Chooses the step after a time-out without running it. A known label is reached by climbing from
// the waiting element to the label's parent; an empty or unknown one falls back to the step after
// the wait.
int CXmlVM::Goto(const CYMString& label) {
  CXmlElement* domain = GetOperatorDomainTop();
  CXmlElement* target = nullptr;
  if (!label.empty() && domain && domain->GetLabel(label, &target) == CYM_OK && target) {
    CXmlElement* current = m_current.Element();
    if (!current) return CYM_ERROR_FAILURE;
    CXmlElement* labelParent = target->GetParentElement();
    if (!labelParent) return CYM_ERROR_FAILURE;
    for (CXmlElement* e = current->GetParentElement(); e != labelParent; e = e->GetParentElement()) {
      if (!e) return CYM_ERROR_FAILURE;  // the root was passed: the label is not above the wait
      // A context opened for an element that the jump leaves is dropped on the way up. If the wait
      // lies in P1, P1 in P2, and the label is a child of P2, then only P1 is checked.
      if (m_currentContext && m_currentContext->get_OnEvent() == e) {
        CXmlContext* top = nullptr;
        DeleteContext(&top);
      }
    }
    m_current = CXmlElementXI(target, &CXmlElement::ExecBegin);
    return CYM_OK;
  }
  CXmlElement* waiting = m_current.Element();
  if (!waiting) return CYM_ERROR_FAILURE;
  CXmlElement* next = nullptr;
  XmlStepOperation operation = nullptr;
  waiting->GetNextElementXI(false, &next, operation);
  m_current = CXmlElementXI(next, operation);
  return CYM_OK;
}

// Unlike the label form, this one leaves the contexts as they are and runs the element at once.
int CXmlVM::Goto(CXmlElement* element) {
  m_current = CXmlElementXI(element, &CXmlElement::ExecBegin);
  ClearWait();
  m_state = XML_VM_RUN;
  SwitchJavaScript();
  return Execute();
}

int CXmlVM::LookupLabel(const CYMString& name, CXmlElement** out) {
  if (out) *out = nullptr;
  if (name.empty()) return CYM_ERROR_NAME_NOT_FOUND;
  CXmlElement* domain = GetOperatorDomainTop();
  if (!domain) return CYM_ERROR_NOT_FOUND;
  return domain->GetLabel(name, out);
}

CXmlElement* CXmlVM::PopOperatorDomain() {
  if (m_domains.empty()) return nullptr;
  CXmlElement* top = m_domains.back();
  m_domains.pop_back();
  return top;
}

int CXmlVM::IsValidVM() const { return m_manager ? m_manager->IsValidVM(this) : CYM_ERROR_NAME_NOT_FOUND; }

// Enters an element within the same VM: the inner context takes over the class and the wait flag
// but no event, and the next step is asked for with true. RemoveStackContext is the counterpart
// and asks with false.
int CXmlVM::AddStackContext(CXmlElement* element, CXmlContext* context) {
  // Only the current context may be nested, since the new one goes on top of the list.
  if (!element || context != m_currentContext || !context) return CYM_ERROR_FAILURE;
  CValueObject* classObject = nullptr;
  context->TopClass(&classObject);
  bool wait = context->IsWaitContext();
  CXmlContext* inner = PushContext(element);
  if (!inner) return CYM_ERROR_FAILURE;
  inner->SetEvent(nullptr, wait);
  if (classObject) inner->PushClass(classObject);
  CXmlElement* next = nullptr;
  XmlStepOperation operation = nullptr;
  element->GetNextElementXI(true, &next, operation);
  m_current = CXmlElementXI(next, operation);
  m_stepSet = true;
  return CYM_OK;
}

int CXmlVM::RemoveStackContext(CXmlElement* element, CXmlContext* context) {
  if (!element || !context || context != m_currentContext) return CYM_ERROR_FAILURE;
  if (context->IsRoot()) return CYM_ERROR_NOT_FOUND;
  CXmlContext* top = nullptr;
  DeleteContext(&top);
  CXmlElement* next = nullptr;
  XmlStepOperation operation = nullptr;
  int rv = element->GetNextElementXI(false, &next, operation);
  m_current = CXmlElementXI(next, operation);
  // Step and flag are set even when the element reports an error; the failure code then makes
  // Execute terminate the VM.
  m_stepSet = true;
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Calls one operation directly, outside the loop of Execute. The new context is not taken off here
// afterwards, and the operation's code goes to the caller unchanged.
int CXmlVM::RunStackElement(CXmlElement* element, XmlStepOperation operation) {
  if (!m_session || !element || !operation) return CYM_ERROR_FAILURE;
  CValueObject* classObject = nullptr;
  bool wait = false;
  if (m_currentContext) {
    m_currentContext->TopClass(&classObject);
    wait = m_currentContext->IsWaitContext();
  }
  CXmlContext* inner = PushContext(element);
  if (!inner) return CYM_ERROR_FAILURE;
  inner->SetCurrentElement(element);
  inner->SetEvent(nullptr, wait);
  if (classObject) inner->PushClass(classObject);
  return (element->*operation)(inner);
}

void CXmlVM::Trace() {
  m_trace += StateWord(m_state);
  m_trace += m_current.GetInfo();
  m_trace += "\n";
}

void CXmlVM::Dump(std::ostream& os) const { os << "The execution trace ......" << "\n" << m_trace; }

void CXmlVM::Clear() {
  // Contexts, wait keys and timer are given back first, because that needs the manager and session
  // pointers nulled below.
  ClearContextList();
  ClearCallStack();
  ClearWait();
  // What is left is a root context; its pointer is dropped without destroying it.
  m_contexts.clear();
  m_currentContext = nullptr;
  m_markVm = nullptr;
  m_session = nullptr;
  m_manager = nullptr;
  m_jsEngine = nullptr;
  m_waitKeys.clear();
  m_domains.clear();
  m_elementStates.clear();
  m_bodyContents.clear();
  m_current = CXmlElementXI();
  m_returnStep = CXmlElementXI();
  m_state = XML_VM_IDLE;
  CValueObject::Clear();
}

// ------------------------------------------------------------------ manager

CXmlVMManager::CXmlVMManager(CMarkVm* engine, CXmlSession* session) : m_engine(engine), m_session(session) {}

CXmlVMManager::~CXmlVMManager() {
  CleanUp();
  m_waits.clear();
}

int CXmlVMManager::Init() {
  m_jsEngine = m_engine ? m_engine->GetCJSEngine() : nullptr;
  return CYM_OK;
}

// Joins the parts with semicolons and writes 0 for an empty id: name "done", no transport id and
// xid "7" give "done;0;7". A class object adds its address, so waits of two instances get
// different keys.
CYMString CXmlVMManager::MakeWaitKey(const CYMString& name, const CYMString& transportId, const CYMString& xid,
                                     const void* classObject) {
  CYMString key = name;
  key += ";";
  key += transportId.empty() ? CYMString("0") : transportId;
  key += ";";
  key += xid.empty() ? CYMString("0") : xid;
  if (classObject) {
    char address[32];
    snprintf(address, sizeof(address), "%p", classObject);
    key += ";";
    key += address;
  }
  return key;
}

namespace {

// A wait writes its xid as the low 32 bits of the number, unsigned and in
// decimal; an event's xid written as any integer ("-1", "+7", "0x10") keys
// the same way, so that it finds the wait on that id. Other texts stay.
CYMString WaitKeyXid(const CYMString& text) {
  if (text.empty()) return text;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts the prefixes too: "0x10" is read as 16, and "010" as octal 8.
  long long value = strtoll(text.c_str(), &end, 0);
  if (errno == ERANGE) {
    errno = 0;
    // Values beyond the signed range get a second reading: "18446744073709551615" ends as
    // 4294967295, the same key as "-1".
    value = static_cast<long long>(strtoull(text.c_str(), &end, 0));
  }
  // Text that is not a number to its very end, such as "12a", is kept as it stands.
  if (errno != 0 || !end || end == text.c_str() || *end != '\0') return text;
  char digits[16];
  snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(static_cast<uint32_t>(value)));
  return digits;
}

}  // namespace

CYMString CXmlVMManager::MakeWaitKey(CXmlEvent* event, bool withClass) {
  if (!event) return CYMString();
  CYMString transportId;
  CYMString xid;
  event->GetParam("transportid", transportId);
  event->GetParam("xid", xid);
  xid = WaitKeyXid(xid);
  return MakeWaitKey(event->GetName(), transportId, xid, withClass ? event->GetClassObject() : nullptr);
}

CXmlVM* CXmlVMManager::FindWaitVM(const CYMString& key) const {
  auto it = m_waits.find(key);
  return it == m_waits.end() ? nullptr : it->second;
}

int CXmlVMManager::LookupVM(CXmlEvent* event, CXmlVM** out) {
  // Without waiting VMs no key is made (most events find none).
  CXmlVM* vm = m_waits.empty() ? nullptr : FindWaitVM(MakeWaitKey(event, false));
  if (out) *out = vm;
  return vm ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlVMManager::LookupClassVM(CXmlEvent* event, CXmlVM** out) {
  CXmlVM* vm = m_waits.empty() ? nullptr : FindWaitVM(MakeWaitKey(event, true));
  if (out) *out = vm;
  return vm ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlVMManager::AddWaitVM(const CYMString& key, CXmlVM* vm) {
  // The first VM to register a key keeps it; a later one is refused and does not replace it.
  return m_waits.emplace(key, vm).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlVMManager::RemoveWaitVM(const CYMString& key) {
  m_waits.erase(key);
  return CYM_OK;
}

// The VM may be gone or cleared after this call, so callers hand over the result they already have
// and do not touch the VM again.
int CXmlVMManager::Finish(CXmlVM* vm, int rv) {
  if (rv == XML_STEP_END_SESSION) return rv;
  // A VM that does not wait is done: terminated, or its flow ran off the
  // tree (an empty step), which would otherwise keep it listed for ever.
  if (vm && vm->GetStatus() != XML_VM_SUSPEND) DestroyVM(vm);
  return rv;
}

int CXmlVMManager::Execute(CXmlEvent* event) {
  if (!event) return CYM_OK;
  CValueObject* classObject = event->GetClassObject();
  if (classObject) {
    int rv = ExecuteClassEvent(event, classObject);
    // An event with a class object is not offered to the session's handlers. Having found no taker
    // it is already released, and the caller sees CYM_OK.
    return rv == CYM_ERROR_NAME_NOT_FOUND ? CYM_OK : rv;
  }
  return ExecuteNotClassEvent(event);
}

int CXmlVMManager::ExecuteNotClassEvent(CXmlEvent* event) {
  CXmlVM* vm = nullptr;
  if (LookupVM(event, &vm) == CYM_OK && vm) {
    int rv = vm->Resume(event, nullptr);
    if (rv == CYM_ERROR_FAILURE) CYM_TRACE(0, "Resume error");
    return Finish(vm, rv);
  }
  CXmlElement* handler = nullptr;
  // The order matters: a VM is made only once a handler is known, so an event nobody handles costs
  // none.
  if (LookupEventHandler(event->GetName(), &handler) != CYM_OK || !handler || CreateVM(&vm) != CYM_OK) {
    event->DestroyGC();
    return CYM_OK;
  }
  vm->Assign(handler);
  return Finish(vm, vm->Run(event, nullptr));
}

// An event that neither a waiting VM nor a handler of the class takes is
// released here (CYM_ERROR_NAME_NOT_FOUND still tells the caller nothing ran).
int CXmlVMManager::ExecuteClassEvent(CXmlEvent* event, CValueObject* classObject) {
  CXmlVM* vm = nullptr;
  if (LookupClassVM(event, &vm) == CYM_OK && vm) {
    int rv = vm->Resume(event, classObject);
    if (rv == CYM_ERROR_FAILURE) CYM_TRACE(0, "Resume error");
    return Finish(vm, rv);
  }
  IXmlClassInstance* instance = dynamic_cast<IXmlClassInstance*>(classObject);
  CXmlElement* handler = nullptr;
  // An object that is no class instance is treated like one without a handler.
  if (!instance || instance->LookupAccessEventHandler(event->GetName(), &handler) != CYM_OK || !handler) {
    event->DestroyGC();
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  if (CreateVM(&vm) != CYM_OK) {
    event->DestroyGC();
    return CYM_OK;
  }
  vm->Assign(handler);
  return Finish(vm, vm->Run(event, classObject));
}

int CXmlVMManager::ExecuteElement(CXmlElement* element, int* result) {
  CXmlVM* vm = nullptr;
  if (!element || CreateVM(&vm) != CYM_OK) {
    if (result) *result = CYM_ERROR_FAILURE;
    return CYM_ERROR_FAILURE;
  }
  vm->Assign(element);
  int rv = vm->RunElement(element);
  if (result) *result = rv;
  return Finish(vm, rv);
}

int CXmlVMManager::CreateVM(CXmlVM** out) {
  if (out) *out = nullptr;
  CXmlVM* vm = m_spareVM;
  if (vm) {
    // Listed again under a new id: what held the old one finds it gone.
    m_spareVM = nullptr;
    // Clearing took the spare out of the engine's table, so it has to be entered again before use.
    m_engine->AddClassObject(vm);
  } else {
    vm = CreateValueAs<CXmlVM>(m_engine, OBJ_VM);
  }
  if (!vm) return CYM_ERROR_FAILURE;
  vm->ConstructCXmlVM(this);
  // From here on IsValidVM accepts the VM.
  m_vms.push_back(vm);
  if (out) *out = vm;
  return CYM_OK;
}

int CXmlVMManager::DestroyVM(CXmlVM* vm) {
  for (auto it = m_vms.begin(); it != m_vms.end(); ++it) {
    if (*it == vm) {
      // Taken off the list first, so IsValidVM already denies the VM while it is being cleared.
      // The iterator is dead after this, hence the break below. A VM that is not listed is left
      // alone.
      m_vms.erase(it);
      // Kept as the spare when nothing else owns it: taken out of the
      // table and cleared as a destroyed VM is, but not freed.
      if (!m_spareVM && m_engine && !vm->HasSharedOwner() && m_engine->RemoveClassObject(vm)) {
        vm->Clear();
        m_spareVM = vm;
      } else {
        vm->DestroyGC();
      }
      break;
    }
  }
  return CYM_OK;
}

int CXmlVMManager::IsValidVM(const CXmlVM* vm) const {
  if (!vm) return CYM_ERROR_NAME_NOT_FOUND;
  // Compares addresses and does not touch the VM asked about, so the pointer may be out of date.
  for (const CXmlVM* listed : m_vms) {
    if (listed == vm) return CYM_OK;
  }
  return CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlVMManager::LookupEventHandler(const CYMString& name, CXmlElement** out) {
  if (!m_session) {
    if (out) *out = nullptr;
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  return m_session->LookupEventHandler(name, out);
}

void CXmlVMManager::CleanUp() {
  while (!m_vms.empty()) {
    CXmlVM* vm = m_vms.front();
    // Unlinked before it is destroyed, and the front is read anew each round, so the list may
    // change during the release.
    m_vms.pop_front();
    vm->DestroyGC();
  }
  // The spares go last because a VM being cleared can still leave its context as the spare. They
  // are deleted directly, being out of the engine's table.
  delete m_spareVM;
  m_spareVM = nullptr;
  delete m_spareContext;
  m_spareContext = nullptr;
}

CXmlContext* CXmlVMManager::TakeContext() {
  CXmlContext* context = m_spareContext;
  if (!context) return nullptr;
  m_spareContext = nullptr;
  m_engine->AddClassObject(context);
  return context;
}

bool CXmlVMManager::KeepContext(CXmlContext* context) {
  // RemoveClassObject stands last because it changes the table: it must run only when the context
  // is otherwise fit to be kept. On false the caller still has to destroy the context.
  if (m_spareContext || !m_engine || !context || context->HasSharedOwner() || !m_engine->RemoveClassObject(context)) {
    return false;
  }
  context->Clear();
  if (m_spareContext) {
    // Its clearing ended another context, which is kept instead.
    delete context;
  } else {
    m_spareContext = context;
  }
  return true;
}

}  // namespace markvm
