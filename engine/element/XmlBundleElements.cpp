// createbundle, destroybundle, activebundle and deactivebundle, and the
// application and timer elements.
#include "markvm/XmlBundleElements.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "jsengine/JSEngineMgr.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/TimerObject.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlStatements.h"
#include "element/XmlSteps.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"

namespace markvm {

namespace {

// The bundles whose step is running on this thread below a createbundle or
// destroybundle step (which run another bundle's code within their own
// step). None of them may be deleted before its step returns.
thread_local std::vector<uint64_t> tBusyBundles;

// The destructor removes the id on every way out of the block, early returns included. Objects of
// this class must be nested scopes, because the destructor drops the last entry without looking at
// it. A copy would remove two entries for one added, so copying is disabled.
class CBusyBundle {
 public:
  explicit CBusyBundle(uint64_t id) { tBusyBundles.push_back(id); }
  ~CBusyBundle() { tBusyBundles.pop_back(); }
  CBusyBundle(const CBusyBundle&) = delete;
  CBusyBundle& operator=(const CBusyBundle&) = delete;
};

bool IsBusy(uint64_t id) { return std::find(tBusyBundles.begin(), tBusyBundles.end(), id) != tBusyBundles.end(); }

// Without a context or session the result is the largest uint64_t value, which stands for "no
// session" and has to be recognised by the caller.
uint64_t SessionIdOf(CXmlContext* context) {
  CXmlSession* session = context ? context->get_Session() : nullptr;
  return session ? session->GetSessionId() : static_cast<uint64_t>(-1);
}

// Queues a named event for the bundle: CYM_OK, or CYM_ERROR_FAILURE (no event from the pool,
// or the queue refused it).
int QueueBundleEvent(CXmlContext* context, uint64_t id, const char* name) {
  CMarkVm* engine = context->get_Engine();
  CXmlSessionContainer* container = context->get_App();
  CXmlEvent* event = CreateValueAs<CXmlEvent>(engine, OBJ_EVENT);
  if (!event) return CYM_ERROR_FAILURE;
  event->SetName(name);
  event->SetSessionID(id);
  // With no container there is nobody to take the event over, so it is given back here.
  if (!container) {
    event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  return container->PushEvent(event) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace

// ------------------------------------------------------------ common

int CXmlBundleElement::ExecBegin(CXmlContext* context) {
  // A null context reaches Execute, which must refuse it; that is why the context is tested again
  // before SetXI. Execute's own code is returned, so a caller can tell CYM_ERROR_FOUND of
  // createbundle from a plain failure.
  int rv = Execute(context);
  if (rv == CYM_OK) return SetXIatBegin(context);
  CYM_TRACE(0, ErrorLine());
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

// The caller must have checked the context and its engine. The number is read as signed and then
// cast, so -1 becomes 18446744073709551615, the same value that SessionIdOf gives for no session.
// On failure out keeps its old value.
int CXmlBundleElement::EvaluateId(CXmlContext* context, uint64_t& out) const {
  CDataTypeLong number(context->get_Engine());
  int rv = context->Evaluate(m_sessionId, &number);
  if (rv != CYM_OK) return rv;
  out = static_cast<uint64_t>(number.get_dataint64());
  return CYM_OK;
}

void CXmlBundleElement::DumpFields(const char* className, unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump " << className << ":  " << "(sessionid = " << m_sessionId << ")" << std::endl;
}

// ------------------------------------------------------------ createbundle

int CXmlCreateBundle::Execute(CXmlContext* context) {
  // The id, parameters and page are all evaluated before the id is marked as taken, so a failed
  // evaluation has no mark to undo.
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  CXmlSessionContainer* container = context ? context->get_App() : nullptr;
  if (!engine || !container) return CYM_ERROR_FAILURE;
  if (m_sessionId.empty()) {
    CYM_TRACE(0, "CXmlCreateBundle::Execute no sessionid");
    return CYM_ERROR_FAILURE;
  }
  uint64_t id = 0;
  int rv = EvaluateId(context, id);
  if (rv != CYM_OK) return rv;

  XMLParams params;
  if (!m_params.empty()) {
    CValueObject* value = engine->CreateDataType(OBJ_PARAMS);
    // The evaluated parameters are copied into params and the engine's value is given back on both
    // paths. If the value turns out not to be a parameter list, params stays empty.
    rv = value ? context->Evaluate(m_params, value) : CYM_ERROR_OUT_OF_MEMORY;
    if (rv != CYM_OK) {
      fprintf(stderr, "%s:%d Evaluate %s error.\n", __FILE__, __LINE__, m_params.c_str());
      if (value) value->DestroyGC();
      return rv;
    }
    if (auto* list = dynamic_cast<CDataTypeParams*>(value)) list->ToXmlParam(params);
    value->DestroyGC();
  }
  CYMString page;
  if (!m_src.empty()) {
    CDataTypeString text(engine);
    // A page expression that fails to evaluate does not end the step: page stays empty and
    // CreateSession is called with that.
    if (context->Evaluate(m_src, &text) == CYM_OK) page = text.get_datastring();
  }

  // The chosen id is marked taken in the bundle-id allocator while its
  // bundle lives, so the allocator never hands it out twice. An id that the
  // allocator gave out is in use, unless it was given to the script for
  // this (context.newBundleId) and no bundle has used it yet.
  if (container->LookupSession(id)) {
    CYM_TRACE(0, "CXmlCreateBundle::Execute a bundle of id " << id << " runs already");
    return CYM_ERROR_FOUND;
  }
  // The claim is tried only when the id could not be taken. An id that neither call accepts is
  // refused if the allocator has it as taken; otherwise creation goes on with marked false, so
  // that a later failure does not free a mark this step never set.
  const bool marked = engine->TakeBundleId(id) || engine->ClaimIssuedBundleId(id);
  if (!marked && engine->IsBundleIdTaken(id)) {
    CYM_TRACE(0, "CXmlCreateBundle::Execute the id " << id
                 << " is held by the engine (given out for another use, or a bundle of the host)");
    return CYM_ERROR_FOUND;
  }
  CXmlSession* created = nullptr;
  {
    // The new bundle's start may run steps of its own. If bundle 1 creates bundle 2 and the start
    // of 2 tries to destroy 1, the list holds 1 and the attempt is refused. The inner block ends
    // the mark as soon as CreateSession returns.
    CBusyBundle busy(SessionIdOf(context));
    rv = container->CreateSession(id, page, params, created, true);
  }
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CXmlCreateBundle::Execute the bundle " << id << " could not be created from " << page
                 << ", code=" << rv);
    // Frees only a mark set by this step, so the id can be used again after a failed creation.
    if (marked) engine->FreeBundleId(static_cast<uint32_t>(id));
    return rv;
  }
  // The new bundle's start ran in contexts of its own.
  if (CJSEngineMgr* js = context->get_jsengine()) js->SwitchContext(context);
  return CYM_OK;
}

void CXmlCreateBundle::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlCreateBundle:  " << "(sessionid = " << m_sessionId << "  src = " << m_src
     << "  params = " << m_params << ")" << std::endl;
}

// ------------------------------------------------------------ destroybundle

int CXmlDestroyBundle::Execute(CXmlContext* context) {
  // The order is lookup, running check, shutdown, deletion. The running check has two halves: a
  // bundle enters the busy list only around the nested calls, so the one executing this very step
  // is found by comparing ids, and those waiting further up the stack by IsBusy.
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  CXmlSessionContainer* container = context ? context->get_App() : nullptr;
  if (!engine || !container || m_sessionId.empty()) return CYM_ERROR_FAILURE;
  uint64_t id = 0;
  int rv = EvaluateId(context, id);
  if (rv != CYM_OK) return rv;
  CXmlSession* session = container->LookupSession(id);
  if (!session) return CYM_ERROR_FAILURE;
  // Deleting a bundle while one of its steps runs would free the tree and
  // the contexts that step is using.
  if (id == SessionIdOf(context) || IsBusy(id)) {
    CYM_TRACE(0, "CXmlDestroyBundle::Execute the bundle " << id << " is running a step, it can not be destroyed now");
    return CYM_ERROR_FAILURE;
  }
  {
    // The shutdown handler runs other code inside this step, so this step's own bundle is marked
    // to keep that code from destroying it.
    CBusyBundle busy(SessionIdOf(context));
    // The session pointer may be stale once this returns, which is why the deletion below goes by
    // id.
    session->SessionShutdown();
  }
  // The shutdown handler may have ended the bundle already.
  rv = container->DeleteSession(id);
  // Shutdown may have left another script context current. It is switched back whether or not the
  // deletion succeeded, before its result is returned.
  if (CJSEngineMgr* js = context->get_jsengine()) js->SwitchContext(context);
  return rv;
}

void CXmlDestroyBundle::Dump(unsigned indent, std::ostream& os) const {
  DumpFields("CXmlDestroyBundle", indent, os);
}

// ------------------------------------------------------------ activebundle, deactivebundle

int CXmlActiveBundle::Execute(CXmlContext* context) {
  // Success only means that the event was queued. Whether a bundle of that id exists is not
  // checked here.
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_sessionId.empty()) {
    CYM_TRACE(0, "CXmlActiveBundle::Execute no bundleid");
    return CYM_ERROR_FAILURE;
  }
  uint64_t id = 0;
  int rv = EvaluateId(context, id);
  if (rv != CYM_OK) return rv;
  return QueueBundleEvent(context, id, "bundleapp.active");
}

void CXmlActiveBundle::Dump(unsigned indent, std::ostream& os) const { DumpFields("CXmlActiveBundle", indent, os); }

// A deactivation that cannot be queued is reported as a failure, as an
// activation is.
int CXmlDeactiveBundle::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_sessionId.empty()) {
    CYM_TRACE(0, "CXmlDeactiveBundle::Execute no bundleid");
    return CYM_ERROR_FAILURE;
  }
  uint64_t id = 0;
  int rv = EvaluateId(context, id);
  if (rv != CYM_OK) return rv;
  // Takes the same path as an activation and differs in the event name, whose leading tilde is
  // part of the text.
  return QueueBundleEvent(context, id, "~bundleapp.deactive");
}

void CXmlDeactiveBundle::Dump(unsigned indent, std::ostream& os) const {
  DumpFields("CXmlDeactiveBundle", indent, os);
}

// ------------------------------------------------------------ application

int CXmlApplication::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CValueObject* classObject = nullptr;
  // The class is popped before the other exits, so it leaves the context even when the step then
  // has nothing to call or fails.
  context->PopClass(&classObject);
  if (m_localEvent.empty()) return CYM_OK;
  CMarkVm* engine = context->get_Engine();
  if (!engine) return CYM_ERROR_FAILURE;
  CDataTypeBase* variable = nullptr;
  if (context->GetDataType(m_params, &variable) != CYM_OK || !variable) return CYM_ERROR_FAILURE;
  // The variable has to exist, but one of another kind is no error: the request is then made with
  // null parameters.
  IParams* params = variable->GetObjType() == OBJ_PARAMS ? dynamic_cast<CDataTypeParams*>(variable) : nullptr;
  CYMMessageBlock* block = nullptr;
  if (!IsLeaf()) {
    if (auto* data = dynamic_cast<const CXmlApplicationData*>(Children().front())) {
      const CYMString text = data->GetContent(context);
      if (!text.empty()) {
        // The text ends with this scope, so the block needs a copy of its own for the call below.
        // An empty text makes no block at all.
        block = new CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::MALLOC_AND_COPY, text.size());
      }
    }
  }
  // The "no session" value is replaced by 0 in the request.
  engine->RemoteCallRequest(SessionIdOf(context) == static_cast<uint64_t>(-1) ? 0 : SessionIdOf(context),
                            m_localEvent, params, block, classObject);
  // The block is freed as soon as the call returns, so RemoteCallRequest must not keep the
  // pointer. Deleting null is allowed when no block was made.
  delete block;
  return CYM_OK;
}

int CXmlApplication::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "application element exec error");
}

// ------------------------------------------------------------ timer

int CXmlTime::Execute(CXmlContext* context) {
  // The variable called m_name must be an object variable. It links separate steps: a StartTimer
  // step stores the timer in it, and a later StopTimer step finds the timer there.
  CXmlSession* session = context ? context->get_Session() : nullptr;
  if (!session) {
    CYM_TRACE(0, "CXmlTime::Execute no session");
    return CYM_ERROR_FAILURE;
  }
  CMarkVm* engine = context->get_Engine();
  if (!engine) return CYM_ERROR_FAILURE;
  if (m_name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* variable = nullptr;
  CValueObject* owner = nullptr;
  // The lookup also yields the owner, which is handed to the timer as its class object and so
  // travels with its events.
  int rv = context->GetDataType(m_name, &variable, &owner);
  if (rv != CYM_OK) return rv;
  auto* holder = variable && variable->GetObjType() == OBJ_OBJECT ? dynamic_cast<CDataTypeObject*>(variable) : nullptr;
  if (!holder) return CYM_ERROR_FAILURE;

  if (m_method == "StartTimer") {
    if (m_timeout.empty()) return CYM_ERROR_FAILURE;
    CDataTypeLong period(engine);
    // The period is not checked here: 0 or -5 passes, StartTimer then returns
    // CYM_ERROR_INVALID_ARG, and the step reports that as CYM_ERROR_FAILURE.
    rv = context->Evaluate(m_timeout, &period);
    if (rv != CYM_OK) return rv;
    if (m_event.empty()) {
      CYM_TRACE(0, "CXmlTime::Execute no event name");
      return CYM_ERROR_FAILURE;
    }
    CDataTypeString name(engine);
    rv = context->Evaluate(m_event, &name);
    if (rv != CYM_OK) return rv;
    auto* timer = CreateValueAs<CTimerObject>(engine, OBJ_TIMEROBJ);
    if (!timer) return CYM_ERROR_FAILURE;
    // The order is fixed: this call resets the class object, so the owner is set after it, and
    // both come before the start because a tick reads these fields.
    timer->ConsturctTimerObject(name.get_datastring(), session->GetSessionId(), period.get_datalong());
    timer->SetClassObject(owner);
    rv = timer->StartTimer();
    if (rv != CYM_OK) {
      // The variable does not hold the timer yet, so it has to be given back here. The variable
      // keeps its previous content.
      timer->DestroyGC();
      return CYM_ERROR_FAILURE;
    }
    // The variable's reference keeps the timer; a timer it held before
    // stops with its last reference.
    holder->set_data(static_cast<CValueObject*>(timer));
    return CYM_OK;
  }
  // The stopped timer stays in the variable, so a second StopTimer finds it again and also returns
  // CYM_OK. An empty variable or another kind of object is a failure.
  if (m_method == "StopTimer") {
    CValueObject* held = holder->get_datavalue();
    auto* timer = held && held->GetObjType() == OBJ_TIMEROBJ ? dynamic_cast<CTimerObject*>(held) : nullptr;
    if (!timer) return CYM_ERROR_FAILURE;
    timer->StopTimer();
    return CYM_OK;
  }
  // Method names are compared exactly, so "startTimer" ends here as well.
  return CYM_ERROR_FAILURE;
}

int CXmlTime::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "timer element exec error");
}

}  // namespace markvm
