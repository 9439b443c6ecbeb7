/*
 * Holds what a root element gathers: functions, defines, structures and classes by name, event
 * handlers by text, load paths, and a queue of loads. Merging hands each child of another root to
 * its own MergeToRoot; for an events element that leads back through MergeEvents to
 * CXmlEvents::Merge, which adds clones to this root's events element. At run time an event handler
 * brackets its steps with an operator domain, pushed at begin and popped at end. The end element
 * runs a shutdown event first and then reports the end of the session.
 */
#include "markvm/XmlRoot.h"

#include "markvm/TextUtil.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlVM.h"

namespace markvm {

namespace {

// emplace leaves an existing entry alone, so the first element under a name stays and a later one
// is refused with CYM_ERROR_FOUND.
template <class Map, class T>
int Register(Map& map, const CYMString& name, T* element) {
  return map.emplace(name, element).second ? CYM_OK : CYM_ERROR_FOUND;
}

// A name stored with a null element reads like an absent one. On a miss out is set to null, so the
// caller keeps no old pointer; passing a null out merely tests for the name.
template <class Map, class T>
int Lookup(const Map& map, const CYMString& name, T** out) {
  auto it = map.find(name);
  T* element = it == map.end() ? nullptr : it->second;
  if (out) *out = element;
  return element ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

}  // namespace

int CXmlRoot::SetFunction(const CYMString& name, CXmlFunction* function) {
  return Register(m_functions, name, function);
}

int CXmlRoot::GetFunction(const CYMString& name, CXmlFunction** out) const {
  return Lookup(m_functions, name, out);
}

// Only the base part, the id and the scope are taken from the source. The named tables start
// empty, so the copy has to be filled anew before lookups by name succeed.
CXmlRoot::CXmlRoot(const CXmlRoot& other) : CXmlElement(other), m_id(other.m_id), m_scope(other.m_scope) {}

// Finds a function only if its type is FUNCTION_TYPE_DEFINE. Another type under that name counts
// as a miss, and a miss answers CYM_ERROR_FAILURE here, not the CYM_ERROR_NAME_NOT_FOUND of
// GetFunction.
int CXmlRoot::GetFirstCallFunction(const CYMString& name, CXmlFunction** out) const {
  auto it = m_functions.find(name);
  CXmlFunction* function = it != m_functions.end() && it->second &&
                                   it->second->GetFunctionType() == FUNCTION_TYPE_DEFINE
                               ? it->second
                               : nullptr;
  if (out) *out = function;
  return function ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlRoot::SetDefine(const CYMString& name, CXmlDefine* element) { return Register(m_defines, name, element); }

int CXmlRoot::GetDefine(const CYMString& name, CXmlDefine** out) const { return Lookup(m_defines, name, out); }

int CXmlRoot::SetStruct(const CYMString& name, CXmlStructure* element) {
  return Register(m_structures, name, element);
}

int CXmlRoot::GetStruct(const CYMString& name, CXmlStructure** out) const {
  return Lookup(m_structures, name, out);
}

int CXmlRoot::InsertHandler(const CYMString& text, CXmlOnEvent* handler) {
  if (!handler) return CYM_ERROR_FAILURE;
  auto it = m_handlers.find(text);
  if (it == m_handlers.end()) {
    // The map and the order list must grow together: LookupEventHandler walks the list and fetches
    // each match with at(), which throws for a text the map lacks.
    m_handlers.emplace(text, handler);
    m_handlerOrder.push_back(text);
    OnEventTrace("%s\n", text.c_str());
    return CYM_OK;
  }
  CYM_TRACE(0, "Conflict! first(" << it->second->GetPageUrl() << ":" << text << "),second(" << handler->GetPageUrl()
                                  << ":" << text << ")");
  return XML_STEP_DUPLICATE;
}

// An exact text wins over any pattern. Otherwise the name is matched against the handler texts in
// the order they were inserted, and the first match is taken, so of two patterns that both fit,
// the earlier one gets the event.
int CXmlRoot::LookupEventHandler(const CYMString& name, CXmlElement** out) const {
  CXmlElement* found = nullptr;
  auto it = m_handlers.find(name);
  if (it != m_handlers.end()) {
    found = it->second;
  } else {
    StringEx subject(name.c_str());
    for (const CYMString& text : m_handlerOrder) {
      if (subject.Match(text.c_str())) {
        found = m_handlers.at(text);
        break;
      }
    }
  }
  if (out) *out = found;
  return found ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlRoot::MergeEvents(CXmlEvents* events) {
  if (!events) return CYM_ERROR_NOT_FOUND;
  // The events element is made on the first merge and becomes a child of this root; later merges
  // add to the same one.
  if (!m_events) {
    CXmlEvents* own = new (std::nothrow) CXmlEvents;
    if (!own) return CYM_ERROR_OUT_OF_MEMORY;
    own->SetPageUrl(GetPageUrl());
    AddChild(own);
    m_events = own;
  }
  return m_events->Merge(events);
}

int CXmlRoot::InsertLoadPath(const CYMString& path) {
  for (const CYMString& listed : m_loadPaths) {
    if (listed == path) return CYM_ERROR_FAILURE;
  }
  m_loadPaths.push_back(path);
  return CYM_OK;
}

void CXmlRoot::AddLoadPath(CMarkVm* engine) const {
  if (!engine) return;
  for (const CYMString& path : m_loadPaths) engine->AddIncludePath(path);
}

int CXmlRoot::Merge(CXmlRoot* other) {
  if (!other || other == this) return CYM_ERROR_NOT_FOUND;
  // A snapshot: merging appends to this root, never to the other.
  ElementList children;
  other->GetChildren(children);
  for (CXmlElement* child : children) {
    // CYM_ERROR_NOT_SUPPORTED marks a child that has no part in merging and is passed over. Any
    // other error stops the loop, and the children merged before it stay in this root.
    int rv = child->MergeToRoot(this);
    if (rv != CYM_OK && rv != CYM_ERROR_NOT_SUPPORTED) return rv;
  }
  return CYM_OK;
}

int CXmlRoot::ExecuteBody(CXmlContext* context) {
  ElementList children;
  GetChildren(children);
  // A child's result is dropped, so one failing child does not keep the next ones from running.
  for (CXmlElement* child : children) child->ExecuteBody(context);
  return CYM_OK;
}

int CXmlRoot::SetClass(const CYMString& name, CXmlClass* element) { return Register(m_classes, name, element); }

int CXmlRoot::GetClass(const CYMString& name, CXmlClass** out) const { return Lookup(m_classes, name, out); }

int CXmlRoot::SetEvents(CXmlEvents* events) {
  m_events = events;
  return CYM_OK;
}

int CXmlRoot::GetEvents(CXmlEvents** out) const {
  if (out) *out = m_events;
  return m_events ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

int CXmlRoot::InsertLoad(const CYMString& pageUrl, const CYMString& src) {
  m_loads.push_back(SLoadInfo{pageUrl, src});
  return CYM_OK;
}

// Loads leave in the order InsertLoad queued them. With an empty queue out is left as it was.
int CXmlRoot::PopLoad(SLoadInfo& out) {
  if (m_loads.empty()) return CYM_ERROR_NOT_FOUND;
  out = m_loads.front();
  m_loads.pop_front();
  return CYM_OK;
}

void CXmlRoot::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlRoot:  " << "(id = " << m_id << "  scope = " << m_scope << ")" << std::endl;
}

int CXmlEvents::Merge(CXmlEvents* other) {
  if (!other) return CYM_ERROR_NOT_FOUND;
  ElementList children;
  other->GetChildren(children);
  for (CXmlElement* child : children) {
    if (child->GetType() != ELEM_ONEVENT) continue;
    // The other element keeps its handlers and this one gets deep copies. If a clone fails, the
    // copies added so far remain.
    CXmlElement* copy = child->Clone(true);
    if (!copy) return CYM_ERROR_OUT_OF_MEMORY;
    AddChild(copy);
  }
  return CYM_OK;
}

int CXmlEvents::MergeToRoot(CXmlRoot* root) { return root ? root->MergeEvents(this) : CYM_OK; }

int CXmlOnEvent::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // Pushed before the first step is set, and matched by the pop in ExecEnd; a begin without its
  // end would leave this domain on the context.
  context->PushOperatorDomain(this);
  return SetXIatBegin(context);
}

int CXmlOnEvent::ExecEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  context->SetXI(nullptr, nullptr);
  CXmlSession* session = context->get_Session();
  if (session) session->DeleteLocalContext(context);
  context->PopOperatorDomain();
  return XML_STEP_END_VM;
}

void CXmlOnEvent::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlOnEvent:  " << "(event = " << m_event << ")" << std::endl;
}

void CXmlLoad::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLoad:  " << "(src = " << m_src << "  insert = " << m_insert << "  refresh = " << m_refresh
     << ")" << std::endl;
}

int CXmlLabel::ScanLabel(CXmlElement* domain) {
  if (domain) domain->SetLabel(m_name, this);
  return CYM_OK;
}

// The shutdown handler runs at once, inside this step, through the session's
// own VMs: a XML_STEP_END_SESSION of its own must not delete the session under the VM that
// is still running this step (this step's XML_STEP_END_SESSION ends the session once). An
// end inside the shutdown handler raises nothing again.
int CXmlEnd::ExecBegin(CXmlContext* context) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  CXmlSession* session = context ? context->get_Session() : nullptr;
  CXmlEvent* running = context ? context->get_Event() : nullptr;
  // While the shutdown event itself is running, the end is reported directly. Raising the event
  // again here would recurse without end.
  if (!engine || (running && running->GetName() == "~bundleapp.shutdown")) return XML_STEP_END_SESSION;
  CXmlEvent* event = CreateValueAs<CXmlEvent>(engine, OBJ_EVENT);
  if (!event) return XML_STEP_END_SESSION;
  event->SetName("~bundleapp.shutdown");
  // Without a session the id is all ones, 18446744073709551615.
  event->SetSessionID(session ? session->GetSessionId() : static_cast<uint64_t>(-1));
  if (session) {
    session->ExecuteNested(event);
  } else {
    engine->ExecuteEvent(event);
  }
  return XML_STEP_END_SESSION;
}

void CXmlEvents::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlEvents" << std::endl;
}

void CXmlLabel::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLabel:  " << "(name = " << m_name << ")" << std::endl;
}

void CXmlEnd::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlEnd" << std::endl;
}

}  // namespace markvm
