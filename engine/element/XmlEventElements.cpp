// raise, wait and forward: events between the bundles of one engine.
#include "markvm/XmlEventElements.h"

#include <cstdio>
#include <list>
#include <ostream>

#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlStatements.h"
#include "element/XmlSteps.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlVM.h"

namespace markvm {

namespace {

// out is written only on success, so a caller's earlier value survives a failed evaluation.
int EvaluateText(CXmlContext* context, const CYMString& expression, CYMString& out) {
  CDataTypeString text(context->get_Engine());
  int rv = context->Evaluate(expression, &text);
  if (rv != CYM_OK) return rv;
  out = text.get_datastring();
  return CYM_OK;
}

int EvaluateNumber(CXmlContext* context, const CYMString& expression, int64_t& out) {
  CDataTypeLong number(context->get_Engine());
  int rv = context->Evaluate(expression, &number);
  if (rv != CYM_OK) return rv;
  out = number.get_dataint64();
  return CYM_OK;
}

bool IsDetachText(const CYMString& text) {
  return text == "true" || text == "yes" || text == "y" || text == "Y" || text == "Yes" || text == "TRUE";
}

// The parts between "," in order; empty parts between two separators kept,
// an empty last part dropped.
std::list<CYMString> SplitNames(const CYMString& text) {
  std::list<CYMString> parts;
  size_t start = 0;
  // For example, "a,,b," gives a, an empty name and b: after the last comma start equals the size
  // of 5 and the loop ends. Empty text gives no names.
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == CYMString::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

CXmlEvent* NewEvent(CMarkVm* engine) {
  return CreateValueAs<CXmlEvent>(engine, OBJ_EVENT);
}

}  // namespace

// ------------------------------------------------------------ raise

int CXmlRaise::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CYMString name;
  // m_name is an expression evaluated at run time and takes precedence over the literal m_event.
  if (!m_name.empty()) {
    int rv = EvaluateText(context, m_name, name);
    if (rv != CYM_OK) return rv;
  } else {
    name = m_event;
  }
  if (name.empty()) return CYM_ERROR_FAILURE;
  // These two names are refused, so a page cannot raise them through this element.
  if (name == "bundleapp.startup" || name == "~bundleapp.shutdown") return CYM_ERROR_FAILURE;

  CValueObject* classObject = nullptr;
  if (!m_class.empty()) {
    CDataTypeBase* variable = nullptr;
    // An explicit class must name a variable that currently holds a class object; anything else
    // fails the raise. Without one, the class object is taken from the context unless detaching
    // was asked for.
    int rv = context->GetDataType(m_class, &variable);
    if (rv != CYM_OK) return rv;
    auto* holder = variable && variable->GetObjType() == OBJ_OBJECT ? dynamic_cast<CDataTypeObject*>(variable) : nullptr;
    CValueObject* held = holder ? holder->get_datavalue() : nullptr;
    if (!held || held->GetObjType() != OBJ_CLASS) return CYM_ERROR_FAILURE;
    classObject = held;
  } else if (!IsDetachText(m_detachClass)) {
    context->PopClass(&classObject);
  }

  CXmlSessionContainer* container = context->get_App();
  CXmlSession* session = context->get_Session();
  CMarkVm* engine = context->get_Engine();
  if (!container || !engine) return CYM_ERROR_FAILURE;
  uint64_t target = session ? session->GetSessionId() : 0;
  if (!m_sessionId.empty()) {
    int64_t id = 0;
    if (EvaluateNumber(context, m_sessionId, id) != CYM_OK) {
      CYM_TRACE(0, "CXmlRaise::Execute no session id");
      return CYM_ERROR_FAILURE;
    }
    target = static_cast<uint64_t>(id);
    // An event for a bundle that does not exist would be dropped on
    // delivery without a word: the raise fails instead.
    if (!container->LookupSession(target)) {
      CYM_TRACE(0, "CXmlRaise::Execute no bundle of id " << target << " for the event " << name);
      return CYM_ERROR_FAILURE;
    }
  }

  CXmlEvent* event = NewEvent(engine);
  if (!event) return CYM_OK;
  // From here until PushEvent the event belongs to this method, so each early return has to
  // destroy it.
  event->SetName(name);
  event->SetSessionID(target);
  event->SetClassObject(classObject);

  if (!m_params.empty()) {
    CValueObject* params = engine->CreateDataType(OBJ_PARAMS);
    // If the expression cannot be evaluated, the event is sent without parameters; a result that
    // cannot be flattened fails the raise. The event gets the flat form, so params is only a
    // temporary and is destroyed on both paths.
    if (params && context->Evaluate(m_params, params) == CYM_OK) {
      auto* list = params->GetObjType() == OBJ_PARAMS ? dynamic_cast<CDataTypeParams*>(params) : nullptr;
      XMLParams flat;
      if (!list || list->ToXmlParam(flat) != CYM_OK) {
        params->DestroyGC();
        event->DestroyGC();
        return CYM_ERROR_FAILURE;
      }
      event->SetParam(flat);
    }
    if (params) params->DestroyGC();
  }

  if (!m_data.empty()) {
    CValueObject* value = nullptr;
    // Only a message block is accepted as data, and one without content adds nothing to the event.
    // Unlike params, the object is not created by this method, so it is not destroyed here.
    int rv = context->EvaluateObject(m_data, &value);
    if (rv != CYM_OK) {
      event->DestroyGC();
      return rv;
    }
    auto* block = value && value->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<CDataTypeMessageBlock*>(value) : nullptr;
    if (!block) {
      event->DestroyGC();
      return CYM_ERROR_FAILURE;
    }
    if (block->getMessageBlock()) event->AddMessageBlock(*block->getMessageBlock());
  }
  // The container takes over the event; it must not be used or destroyed after this call.
  container->PushEvent(event);
  return CYM_OK;
}

int CXmlRaise::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "xml element exec error");
}

void CXmlRaise::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlRaise:  " << "(event = " << m_event << "  name = " << m_name << "  sessionid = " << m_sessionId
     << "  params = " << m_params << ")" << std::endl;
}

// ------------------------------------------------------------ forward

int CXmlForward::Execute(CXmlContext* context) {
  CXmlSession* session = context ? context->get_Session() : nullptr;
  if (!session) return CYM_ERROR_FAILURE;
  const CYMString source = U64ToStr(session->GetSessionId());
  CXmlSessionContainer* container = context->get_App();
  if (!container) return CYM_ERROR_NOT_FOUND;
  if (!context->get_Event()) return CYM_ERROR_FAILURE;
  if (m_sessionId.empty()) {
    CYM_TRACE(0, "no sessionid");
    return CYM_ERROR_FAILURE;
  }
  int64_t id = 0;
  int rv = EvaluateNumber(context, m_sessionId, id);
  if (rv != CYM_OK) return rv;
  // A missing target bundle counts as success and, since TakeEvent comes later, the event stays
  // with the context. CXmlRaise fails in the same case.
  if (!container->LookupSession(static_cast<uint64_t>(id))) return CYM_OK;
  CXmlEvent* event = context->TakeEvent();
  if (!event) return CYM_ERROR_FAILURE;
  // The session id is about to be replaced, so the sender's id is kept in this parameter.
  event->SetParam(CYMString("sourcebundle"), source);
  event->SetSessionID(static_cast<uint64_t>(id));
  container->PushEvent(event);
  return CYM_OK;
}

int CXmlForward::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "forward element exec error");
}

void CXmlForward::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlforward:  " << "(sessionid = " << m_sessionId << ")" << std::endl;
}

// ------------------------------------------------------------ wait

int CXmlWait::Execute(CXmlContext*) { return XML_STEP_SUSPEND; }

// While the context is waiting the next step is cleared and stepping stops; otherwise the normal
// path into the children applies.
int CXmlWait::SetXIatBegin(CXmlContext* context) {
  if (context && context->IsWaiting()) {
    context->SetXI(nullptr, nullptr);
    return XML_STEP_SUSPEND;
  }
  return CXmlElement::SetXIatBegin(context);
}

int CXmlWait::ExecBegin(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CValueObject* classObject = nullptr;
  if (m_detachClass != "true") context->PopClass(&classObject);
  if (!m_name.empty()) {
    CYMString name;
    int rv = EvaluateText(context, m_name, name);
    if (rv != CYM_OK) return rv;
    // The evaluated name is stored in the element itself, and the key building below reads it from
    // there.
    m_event = name;
  }
  if (!context->IsRunning()) return XML_STEP_SUSPEND;

  int64_t timeout = 0;
  int rv = EvaluateNumber(context, m_timeout, timeout);
  if (rv != CYM_OK) return rv;
  const uint32_t timeoutMs = static_cast<uint32_t>(timeout);

  CYMString transportId;
  // A failed evaluation is ignored and leaves the id empty, as EvaluateText writes only on
  // success.
  if (!m_requestId.empty()) EvaluateText(context, m_requestId, transportId);
  int64_t xidValue = 0;
  if (!m_src.empty() && EvaluateNumber(context, m_src, xidValue) != CYM_OK) xidValue = 0;
  // An id that is absent or fails to evaluate becomes "0". The largest 32-bit value, 4294967295,
  // needs 10 digits and a terminator, so 16 bytes are enough.
  char xid[16];
  snprintf(xid, sizeof(xid), "%u", static_cast<unsigned>(static_cast<uint32_t>(xidValue)));

  std::list<CYMString> keys;
  // The keys differ only in the name, so "a,b" waits under two keys with the same ids and class
  // object.
  for (const CYMString& part : SplitNames(m_event)) {
    keys.push_back(CXmlVMManager::MakeWaitKey(part, transportId, xid, classObject));
  }
  context->SetWait(keys, m_event, timeoutMs, m_timeoutGoto);
  return XML_STEP_SUSPEND;
}

int CXmlWait::ExecEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // The next step is set first, because a wait context is then dropped through its parent; context
  // must not be used after that.
  int rv = SetXIatEnd(context);
  if (rv != CYM_OK) return rv;
  CXmlContext* parent = context->get_Parent();
  if (parent && context->IsWaitContext()) parent->DeleteCurrentContext();
  return CYM_OK;
}

int CXmlWait::ExecuteBody(CXmlContext* context) {
  // The waiting state tells two calls apart: without a wait the body is suspended here, and with
  // one the call resumes the body.
  if (!context || !context->IsWaiting()) return Execute(context);
  // Cleared before anything else runs, so that a further wait met below is treated as new and
  // suspends instead of resuming.
  context->ClearWait();
  context->CancelTimer();
  for (CXmlElement* child : Children()) {
    int rv = child->ExecuteBody(context);
    if (rv != CYM_OK) return rv;
  }
  // Resuming starts in the middle of the tree, so the rest is run level by level up to the event
  // handler. If the handler holds if and exit, and if holds wait and log, the order is log, then
  // exit.
  for (CXmlElement* element = this; element->GetType() != ELEM_ONEVENT;) {
    CXmlElement* parent = element->GetParentElement();
    if (!parent) return CYM_ERROR_FAILURE;
    const auto& siblings = parent->Children();
    bool after = false;
    for (CXmlElement* sibling : siblings) {
      // The flag is set after this test, so the element itself is not run again, only what follows
      // it.
      if (after) {
        int rv = sibling->ExecuteBody(context);
        // This code ends the whole resumed body, outer levels included, and is reported as
        // success.
        if (rv == XML_STEP_BODY_REFUSED) return CYM_OK;
        if (rv != CYM_OK) return rv;
      }
      if (sibling == element) after = true;
    }
    element = parent;
  }
  return CYM_OK;
}

}  // namespace markvm
