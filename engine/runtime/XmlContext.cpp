/*
 * Holds the state of one level of a run: its variables, parameters, errors, event and last return
 * value. An expression is tried first as a variable name, through this context, its class
 * instance, the session's main context and the global one, and goes to the JavaScript engine only
 * when no variable matches. Stepping, call stack and labels are passed on to the VM, timers to the
 * session container. A construct call has to come first, since engine, session and VM are reached
 * through the pointers it stores; Clear lets go of them. Changes to the variable tables advance a
 * shared counter that makes remembered lookups stale.
 */
#include "markvm/XmlContext.h"

#include <atomic>
#include <cstring>

#include "markvm/DataTypeBase.h"
#include "markvm/IXmlClassInstance.h"
#include "markvm/TextUtil.h"
#include "markvm/XmlExecError.h"
#include "jsengine/JSEngineMgr.h"
#include "jsengine/JSHostObjects.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "markvm/DataTypePyVariable.h"
#include "python/XmlPythonInterpreter.h"
#include "runtime/XmlPython.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlTimer.h"
#include "runtime/XmlVM.h"

namespace markvm {

// ------------------------------------------------------------- step record

const char* CXmlElementXI::KindName(int type) {
  // Indexed by the element's type number, so the order is fixed: type 14 gives "if", type 8 gives
  // "unknown". The table holds 34 names; type 34 or a negative one fails the range check below and
  // reads "unknown" too.
  static const char* const kNames[] = {
      "application", "body",   "element", "else",    "elseif", "end",    "events",    "exit",
      "unknown",     "for",    "while",   "forward", "function", "goto", "if",        "label",
      "load",        "log",    "newsession", "object", "onevent", "raise", "moxlang", "script",
      "unknown",     "unknown", "set",    "stateobject", "then", "variable", "wait",  "parameter",
      "parameters",  "applicationdata"};
  if (type < 0 || type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown";
  return kNames[type];
}

// Joins the kind of the element and the phase of the step, as in "if::ExecBegin". The phase is
// found by comparing member function pointers, so an operation other than the two known ones, null
// included, reads "::NULL". A record without an element gives an empty text.
CYMString CXmlElementXI::GetInfo() const {
  if (!m_element) return CYMString();
  CYMString text = KindName(m_element->GetType());
  if (m_operation == &CXmlElement::ExecBegin) {
    text += "::ExecBegin";
  } else if (m_operation == &CXmlElement::ExecEnd) {
    text += "::ExecEnd";
  } else {
    text += "::NULL";
  }
  return text;
}

// ------------------------------------------------------------------ context

namespace {

// The position decides the number PrefixLength reports (1, 2, 3), and GetDataType tests for 2 and
// 3. A change here must be matched there, and in the first letters and the loop bound of
// PrefixLength.
const char* const kPrefixes[] = {"context.", "global.", "thisclass."};

}  // namespace

// The counter moves because a CXmlNameLookup remembers its context by address: a new context
// placed where an old one stood must not match what was kept for the old one.
CXmlContext::CXmlContext(IValueEngine* engine) : CValueObject(engine, OBJ_CONTEXT, "context") { NamesChanged(); }

CXmlContext::~CXmlContext() {
  Clear();
  NamesChanged();
}

// Sets the context up without a VM. Until it has one, the calls that are passed on to the VM
// return an error or null, and IsRunning is false.
int CXmlContext::ConstructCXmlContext(CMarkVm* engine, CXmlSession* session, CXmlContext* parent,
                                      CXmlElement* element) {
  m_waiting = false;
  return ConstructCXmlContext(engine, session, parent, nullptr, element);
}

// Shared by construction and Clear. The value -1 means that no timer is set, so a timer still
// running must be cancelled before this call or its id is lost.
void CXmlContext::ResetRunState() {
  m_timerId = -1;
  m_xiClass = nullptr;
  m_waitContext = false;
  m_currentElement = nullptr;
}

int CXmlContext::ConstructCXmlContext(CMarkVm* engine, CXmlSession* session, CXmlContext* parent, CXmlVM* vm,
                                      CXmlElement* element) {
  ResetRunState();
  // The two slots are overwritten, not released: a context that is used again has to go through
  // Clear first, which destroys the event and the return value it still holds.
  m_event = nullptr;
  m_lastReturn = nullptr;
  m_session = session;
  m_parent = parent;
  m_vm = vm;
  m_onEvent = element;
  m_markVm = engine;
  // Clear is the counterpart: it takes this context out of the parent's children again.
  if (parent) parent->AddChild(this);
  NamesChanged();
  return CYM_OK;
}

namespace {

// The length of the scope prefix the name begins with (0 for none) and,
// in `which`, its number (1 to 3, 0 for none).
size_t PrefixLength(const CYMString& name, int* which) {
  if (which) *which = 0;
  // Every prefix begins with one of these and ends with a dot.
  if (name.empty() || (name[0] != 'c' && name[0] != 'g' && name[0] != 't')) return 0;
  // No dot means no prefix, so a plain name such as "count" is done here without the three
  // comparisons.
  if (name.find('.') == CYMString::npos) return 0;
  for (int i = 0; i < 3; ++i) {
    size_t length = strlen(kPrefixes[i]);
    // For "global.total" the second entry matches: the result is 7 and `which` becomes 2. For
    // "thisclass.total" the result is 10 and `which` becomes 3.
    if (name.size() >= length && name.compare(0, length, kPrefixes[i]) == 0) {
      if (which) *which = i + 1;
      return length;
    }
  }
  return 0;
}

}  // namespace

// Takes off one prefix at most: "context.global.a" becomes "global.a". A name without a prefix
// comes back unchanged.
CYMString CXmlContext::StripPrefix(const CYMString& name, int* which) {
  const size_t length = PrefixLength(name, which);
  return length ? name.substr(length) : name;
}

// Null is accepted, so callers can pass a slot without testing it first.
void CXmlContext::DestroyValue(CValueObject* value) const {
  if (value) value->DestroyGC();
}

// The container of the session decides; the pointer given at construction serves only when there
// is no session or the session has no container. The result can still be null, which callers have
// to check.
CMarkVm* CXmlContext::get_Engine() const {
  CXmlSessionContainer* app = get_App();
  return app ? app->get_Engine() : m_markVm;
}

CXmlSessionContainer* CXmlContext::get_App() const { return m_session ? m_session->get_App() : nullptr; }

CJSEngineMgr* CXmlContext::get_jsengine() const {
  CMarkVm* engine = get_Engine();
  return engine ? engine->GetCJSEngine() : nullptr;
}

IYMEventQueue* CXmlContext::GetQueue() const {
  CMarkVm* engine = get_Engine();
  return engine ? engine->GetEventQueue() : nullptr;
}

IXmlSession* CXmlContext::GetCurrentSession() const { return m_session; }

// Follows the same two steps as get_Engine: the session's container first, then the container of
// the engine given at construction.
CXmlContext* CXmlContext::GetGlobalContext() const {
  CXmlSessionContainer* app = get_App();
  if (app) return app->GetGlobalContext();
  return m_markVm ? m_markVm->GetContainer().GetGlobalContext() : nullptr;
}

// Null without a session. GetDataType compares the result with `this` to learn whether it runs in
// the main context.
CXmlContext* CXmlContext::MainContext() const {
  CXmlContext* main = nullptr;
  if (m_session) m_session->GetContext(&main);
  return main;
}

// ---------------------------------------------------------------- evaluation

namespace {

// A script error in an attribute of the running element, in plain words:
// attributes are JavaScript, so a text written bare (a path, a word) does
// not parse or names nothing. Traced beside the script's own error.
void TraceAttributeScriptError(const CXmlElement* element, const CYMString& expression, const CYMString& error) {
  // Only these two kinds of error hint at an unquoted text; for others the advice about quoting
  // would mislead.
  if (!element || (error.find("SyntaxError") == CYMString::npos && error.find("ReferenceError") == CYMString::npos)) {
    return;
  }
  for (const auto& attribute : element->get_atts()) {
    // The expression does not say where it came from, so its attribute is found by equal text. If
    // two attributes hold the same text, the first one met is named; if none does, nothing is
    // traced.
    if (attribute.second != expression) continue;
    CYM_TRACE(0, element->GetPageUrl() << ":" << static_cast<unsigned long long>(element->GetStartLine())
                                       << ": attribute " << attribute.first << " of " << element->get_tagname()
                                       << " is a JavaScript expression: quote a text as '...' (" << error << ")");
    return;
  }
}

}  // namespace

// A variable wins over a script: "count" is assigned from the variable of that name if there is
// one, while "count + 1" names no variable and is run as JavaScript. With a null `value` a found
// variable still gives CYM_OK, so the call can serve as a test.
int CXmlContext::Evaluate(const CYMString& expression, CValueObject* value) {
  if (expression.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  if (GetDataType(expression, &found) == CYM_OK && found) {
    if (value) value->AssignData(found);
    return CYM_OK;
  }
  return EvaluateScript(expression, value);
}

// Runs the text as JavaScript without looking for a variable first. A failure of whatever kind
// ends in the trace below and is reported as CYM_ERROR_NAME_NOT_FOUND.
int CXmlContext::EvaluateScript(const CYMString& expression, CValueObject* value) {
  if (expression.empty()) return CYM_ERROR_FAILURE;
  CJSEngineMgr* js = get_jsengine();
  int literal = CYM_OK;
  // A literal needs no variables, so it is handled without switching the engine to this context.
  // When the text is taken as a literal but its result is an error, it is not tried again as a
  // script; control falls to the trace.
  if (js && js->EvaluateLiteral(expression.c_str(), expression.size(), value, literal)) {
    if (literal == CYM_OK) return CYM_OK;
  } else if (js) {
    // The engine serves other contexts as well, so it must be pointed at this one before the
    // script runs, or names in the script could be looked up elsewhere.
    js->SwitchContext(this);
    if (js->Evaluate(expression.c_str(), expression.size(), value) == CYM_OK) return CYM_OK;
  }
  CYM_TRACE(0, "CXmlContext::Evaluate script failed. JSError:"
                   << (js ? js->get_JSError() : CYMString("JavaScript is not available")) << "\tscript = " << expression);
  if (js) TraceAttributeScriptError(m_currentElement, expression, js->get_JSError());
  // Cleared last, because the two traces above still read the error; left in place, it could be
  // reported for a later expression.
  if (js) js->clear_JSError();
  return CYM_ERROR_NAME_NOT_FOUND;
}

// Without a `created` flag the caller cannot learn whether the object was made for this call. Use
// EvaluateMalloc where that matters.
int CXmlContext::EvaluateObject(const CYMString& expression, CValueObject** out) {
  return EvaluateToObject(expression, out, nullptr);
}

// When `created` comes back true the caller has to destroy the object, as EvaluateCount does. It
// is set to false first, so it also holds on the paths that never reach the script engine.
int CXmlContext::EvaluateMalloc(const CYMString& expression, CValueObject** out, bool& created) {
  created = false;
  return EvaluateToObject(expression, out, &created);
}

// Common path of EvaluateObject and EvaluateMalloc; a null `created` selects the former. A name
// that finds a variable hands out the variable itself, not a copy, so the caller must not destroy
// it. On failure `out` is null unless the engine has set it.
int CXmlContext::EvaluateToObject(const CYMString& expression, CValueObject** out, bool* created) {
  if (out) *out = nullptr;
  if (expression.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  if (GetDataType(expression, &found) == CYM_OK && found) {
    if (out) *out = found;
    return CYM_OK;
  }
  CJSEngineMgr* js = get_jsengine();
  if (js) {
    js->SwitchContext(this);
    const int rv = created ? js->EvaluateMallocObject(expression.c_str(), expression.size(), out, *created)
                           : js->EvaluateObject(expression.c_str(), expression.size(), out);
    if (rv == CYM_OK) return CYM_OK;
  }
  CYM_TRACE(0, "Evaluate script failed. JSError:" << (js ? js->get_JSError() : CYMString("JavaScript is not available"))
                                                  << "\tscript = " << expression);
  if (js) TraceAttributeScriptError(m_currentElement, expression, js->get_JSError());
  if (js) js->clear_JSError();
  return CYM_ERROR_NAME_NOT_FOUND;
}

// Evaluates to a number no greater than `most`. A failed evaluation returns its own code; a value
// that is no acceptable count is traced with the reason and gives CYM_ERROR_INVALID_ARG.
int CXmlContext::EvaluateCount(const CYMString& expression, uint64_t most, uint64_t& out, const char* what) {
  out = 0;
  CValueObject* value = nullptr;
  bool created = false;
  const int rv = EvaluateMalloc(expression, &value, created);
  if (rv != CYM_OK) return rv;
  CYMString why;
  const bool ok = CountFromValue(value, most, out, why);
  // The count has been read by now, so the value can go. Only one made for this call is destroyed:
  // a variable found by name still belongs to its table.
  if (created && value) value->DestroyGC();
  if (ok) return CYM_OK;
  CYM_TRACE(0, what << " refused, " << expression << ": " << why);
  return CYM_ERROR_INVALID_ARG;
}

// Accepts only a value whose type is OBJ_OBJECT. One of another type is a failure like a script
// error, and `out` is then null.
int CXmlContext::String2Object(const CYMString& expression, CValueObject** out) {
  CValueObject* value = nullptr;
  if (out) *out = nullptr;
  if (expression.empty() || EvaluateObject(expression, &value) != CYM_OK || !value ||
      value->GetObjType() != OBJ_OBJECT) {
    return CYM_ERROR_FAILURE;
  }
  if (out) *out = value;
  return CYM_OK;
}

// A variable called `name` takes precedence, and `code` runs only when there is none. `borrowed`
// tells the two apart: true means the object is the one the variable holds, false that it came
// from running the code.
int CXmlContext::EvaluatePython(const CYMString& name, const CYMString& code, _object** out, bool& borrowed) {
  if (out) *out = nullptr;
  borrowed = false;
  CMarkVm* engine = get_Engine();
  if (!engine || !engine->GetPyState()) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  if (GetDataType(name, &found) == CYM_OK && found) {
    CDataTypePyVariable* python =
        found->GetObjType() == OBJ_PYVARIABLE ? dynamic_cast<CDataTypePyVariable*>(found) : nullptr;
    // A variable of another kind blocks the name: the call fails and does not go on to run the
    // code.
    if (!python) return CYM_ERROR_FAILURE;
    if (out) *out = python->GetPyObject();
    borrowed = true;
    return CYM_OK;
  }
  if (XmlPythonRunInMain(engine->GetPyState(), this, code, name, out) != CYM_OK) {
    CYM_TRACE(0, "Evaluate Python failure");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Text with neither opening mark is handed back as it is, so plain text works even where there is
// no JavaScript engine. Only text with a mark needs the engine, switched to this context first.
int CXmlContext::ResolveJavaScript(const CYMString& text, CYMString& out) {
  if (text.find("<%=") == CYMString::npos && text.find("<$=") == CYMString::npos) {
    out = text;
    return CYM_OK;
  }
  CJSEngineMgr* js = get_jsengine();
  if (!js) {
    CYM_TRACE(0, "CXmlContext::ResolveJavaScript: JavaScript is not available, text = " << text);
    return CYM_ERROR_NOT_SUPPORTED;
  }
  js->SwitchContext(this);
  return js->ResolveJavaScript(text, out);
}

// -------------------------------------------------------------- event, steps

int CXmlContext::SetEvent(CXmlEvent* event, bool waitContext) {
  // The context owns its event, so a replaced one is destroyed here. Setting the same event again
  // must not destroy it, hence the comparison.
  if (m_event && m_event != event) DestroyValue(m_event);
  m_event = event;
  // Whether this is a wait context decides which ancestors GetDataType searches, so a change of
  // the flag makes remembered lookups stale.
  if (m_waitContext != waitContext) NamesChanged();
  m_waitContext = waitContext;
  if (CJSEngineMgr* js = get_jsengine()) js->SwitchContext(this);
  return CYM_OK;
}

// The nearest event counts: the context's own, or else that of the closest ancestor that has one.
// It stays owned by that context.
CXmlEvent* CXmlContext::get_Event() const {
  for (const CXmlContext* c = this; c; c = c->m_parent) {
    if (c->m_event) return c->m_event;
  }
  return nullptr;
}

// Walks up like get_Event but empties the slot, so the caller becomes the owner and Clear no
// longer destroys the event. A second call may therefore return an event from further up.
CXmlEvent* CXmlContext::TakeEvent() {
  for (CXmlContext* c = this; c; c = c->m_parent) {
    if (c->m_event) {
      CXmlEvent* event = c->m_event;
      c->m_event = nullptr;
      return event;
    }
  }
  return nullptr;
}

void CXmlContext::CallStackPrint(CXmlElement* element) {
  CMarkVm* engine = get_Engine();
  if (!engine) return;
  CXmlExecError(engine).CallStackPrint(this, element);
}

void CXmlContext::HandleAssert(CXmlElement* element) {
  CYM_TRACE(0, "**********************Assert Start*************************");
  CallStackPrint(element);
  CYM_TRACE(0, "**********************Assert End*************************");
}

// The timer is filed under the session's id, so a context without a session cannot have one.
// m_timerId is handed over with the request, and CancelTimer works from it.
int CXmlContext::CreateTimer(uint64_t timeoutMs, int64_t, CXmlVM* vm, const CYMString& name) {
  CXmlSessionContainer* app = get_App();
  if (!app || !m_session) return CYM_ERROR_FAILURE;
  return app->get_timer().CreateTimer(m_session->GetSessionId(), timeoutMs, vm, m_timerId, &name);
}

// The id is reset before the container is asked, so a second call finds -1 and does nothing. Clear
// relies on this and calls it whether or not a timer was set.
int CXmlContext::CancelTimer() {
  if (m_timerId == -1) return CYM_OK;
  int32_t id = m_timerId;
  m_timerId = -1;
  CXmlSessionContainer* app = get_App();
  return app ? app->get_timer().CancelTimer(id) : CYM_OK;
}

// The session is told of the step even when there is no VM; the error then concerns the VM alone.
// Mind that the VM takes the element first and the operation second.
int CXmlContext::SetXI(XmlStepOperation operation, CXmlElement* element) {
  if (m_session) m_session->SetXI(operation, element);
  if (!m_vm) return CYM_ERROR_FAILURE;
  return m_vm->SetXI(element, operation);
}

int CXmlContext::SetNextXI(XmlStepOperation operation, CXmlElement* element) {
  if (!m_vm) return CYM_ERROR_FAILURE;
  return m_vm->SetNextXI(element, operation);
}

void CXmlContext::SetXIContext(CXmlContext* context) {
  if (m_session) m_session->SetXIContext(context);
}

// Called for a child during its construction, and RemoveChild from the child's Clear. A null
// context is ignored.
int CXmlContext::AddChild(CXmlContext* context) {
  if (context) m_children.insert(context);
  return CYM_OK;
}

int CXmlContext::RemoveChild(CXmlContext* context) {
  m_children.erase(context);
  return CYM_OK;
}

// ------------------------------------------------------------------- errors

int CXmlContext::AddError(int64_t code, const CYMString& message) {
  // The list owns the record; ClearError deletes it.
  m_errors.push_back(new CErrorHandler(code, message));
  return CYM_OK;
}

int CXmlContext::GetErrorCount(int64_t& out) const {
  out = static_cast<int64_t>(m_errors.size());
  return CYM_OK;
}

int CXmlContext::HasError(bool& out) const {
  out = !m_errors.empty();
  return CYM_OK;
}

int CXmlContext::ClearError() {
  while (!m_errors.empty()) {
    delete m_errors.back();
    m_errors.pop_back();
  }
  return CYM_OK;
}

// Index 0 is the oldest error. With an index out of range, `out` is left as it was.
int CXmlContext::GetErrorCode(int64_t& out, int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(m_errors.size())) return CYM_ERROR_NAME_NOT_FOUND;
  return m_errors[static_cast<size_t>(index)]->GetErrorCode(out);
}

int CXmlContext::GetErrorMessage(CYMString& out, int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(m_errors.size())) return CYM_ERROR_NAME_NOT_FOUND;
  return m_errors[static_cast<size_t>(index)]->GetErrorMessage(out);
}

// Joins the messages from the oldest on, each followed by a semicolon: errors "a" and "b" add
// "a;b;" to what `out` already holds. With no errors `out` is emptied and the result is
// CYM_ERROR_NAME_NOT_FOUND.
int CXmlContext::GetErrorMessages(CYMString& out) const {
  if (m_errors.empty()) {
    out.clear();
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  for (const CErrorHandler* error : m_errors) {
    CYMString message;
    error->GetErrorMessage(message);
    out += message;
    out += ";";
  }
  return CYM_OK;
}

// ------------------------------------------------------------ the VM's side

int CXmlContext::PushCallStack(CXmlElement* element) {
  return m_vm ? m_vm->PushCallStack(element) : CYM_ERROR_NOT_FOUND;
}

// Without a VM `out` is set to null before the error is returned, so a caller that ignores the
// result does not read a stale pointer. GetCallStackTop and LookupLabel do the same.
int CXmlContext::PopCallStack(CXmlElement** out) {
  if (!m_vm) {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  return m_vm->PopCallStack(out);
}

int CXmlContext::GetCallStackTop(CXmlElement** out) {
  if (!m_vm) {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  return m_vm->GetCallStackTop(out);
}

int CXmlContext::PushOperatorDomain(CXmlElement* element) {
  if (!m_vm) return CYM_ERROR_NOT_FOUND;
  m_vm->PushOperatorDomain(element);
  return CYM_OK;
}

CXmlElement* CXmlContext::PopOperatorDomain() { return m_vm ? m_vm->PopOperatorDomain() : nullptr; }

CXmlElement* CXmlContext::GetOperatorDomainTop() { return m_vm ? m_vm->GetOperatorDomainTop() : nullptr; }

bool CXmlContext::IsRunning() const { return m_vm && m_vm->GetStatus() == XML_VM_RUN; }

int CXmlContext::SetWait(const std::list<CYMString>& keys, const CYMString& text, int64_t timeoutMs,
                         const CYMString& label) {
  return m_vm ? m_vm->SetWait(keys, text, timeoutMs, label) : CYM_ERROR_NOT_FOUND;
}

// Deletes the VM's current context only when it is not this one, so a context cannot destroy
// itself while its own method is running. The new top the VM reports is not needed here.
int CXmlContext::DeleteCurrentContext() {
  if (!m_vm) return CYM_ERROR_NOT_FOUND;
  CXmlContext* current = m_vm->CurrentContext();
  if (!current || current == this) return CYM_ERROR_NOT_FOUND;
  CXmlContext* top = nullptr;
  return m_vm->DeleteContext(&top);
}

int CXmlContext::LookupLabel(const CYMString& name, CXmlElement** out) {
  if (!m_vm) {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  return m_vm->LookupLabel(name, out);
}

// Looks at the last class pushed and leaves it on the stack. An empty stack gives null and an
// error.
int CXmlContext::TopClass(CValueObject** out) const {
  CValueObject* top = m_classStack.empty() ? nullptr : m_classStack.back();
  if (out) *out = top;
  return top ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------- variables

int CXmlContext::MakeDataType(const char* name, CDataTypeBase* value) {
  // On success the table takes over the value, and RemoveDataType or Empty destroys it later. On
  // failure, for a null argument or a name already present, the value stays with the caller. The
  // name is stored as given while lookups strip a scope prefix, so it should come without one.
  if (!value || !name) return CYM_ERROR_FAILURE;
  CYMString key(name);
  if (m_localDataTypes.count(key)) {
    CYM_TRACE(0, "Make Data Type Error, the param " << key << " is already have");
    return CYM_ERROR_FAILURE;
  }
  m_localDataTypes.emplace(key, value);
  NamesChanged();
  return CYM_OK;
}

int CXmlContext::GetDataType(const CYMString& name, CDataTypeBase** out) {
  CValueObject* classObject = nullptr;
  return GetDataType(name, out, &classObject);
}

// The search goes from near to far, so a variable here hides one of the same name in the main or
// global context. `classObject` receives the instance when the value is one of its members, and
// null otherwise. The prefix "context." is merely taken off; such a name is searched like one
// without a prefix.
int CXmlContext::GetDataType(const CYMString& name, CDataTypeBase** out, CValueObject** classObject) {
  if (out) *out = nullptr;
  if (classObject) *classObject = nullptr;
  if (name.empty()) return CYM_ERROR_FAILURE;
  int which = 0;
  // The name itself when it has no prefix: most names have none, and a
  // step looks several up.
  const size_t prefix = PrefixLength(name, &which);
  CYMString stripped;
  if (prefix) stripped = name.substr(prefix);
  const CYMString& key = prefix ? stripped : name;
  CDataTypeBase* found = nullptr;
  CValueObject* owner = nullptr;
  CXmlContext* global = GetGlobalContext();
  auto hit = [&]() {
    if (out) *out = found;
    if (classObject) *classObject = owner;
    return CYM_OK;
  };
  // A "global." name is looked up in the global tables alone: if "global.x" is missing there, a
  // local x is not taken instead. The second test covers a call on the global context itself.
  if (which == 2) {
    if (global && global != this && global->GetLocalDataType(key, &found) == CYM_OK) return hit();
    if (global == this && GetLocalDataType(key, &found) == CYM_OK) return hit();
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  // With "thisclass." the members of the class come before the locals. If no member matches, the
  // search goes on as for a plain name.
  if (which == 3 && GetClassDataType(key, &found, &owner) == CYM_OK) return hit();
  owner = nullptr;
  CXmlContext* main = MainContext();
  // The main context needs only its own tables. A wait context also searches its ancestors, which
  // ends with the main context. Any other context goes straight from its own tables to the main
  // one, so variables of a parent in between are not seen.
  if (main == this) {
    if (GetDataTypeFromContext(key, &found, &owner) == CYM_OK) return hit();
  } else if (m_waitContext) {
    if (GetDataTypeFromContext(key, &found, &owner) == CYM_OK) return hit();
    if (GetDataTypeFromContextWait(key, &found, &owner) == CYM_OK) return hit();
  } else {
    if (GetDataTypeFromContext(key, &found, &owner) == CYM_OK) return hit();
    if (main && main->GetDataTypeFromContext(key, &found, &owner) == CYM_OK) return hit();
  }
  owner = nullptr;
  // Last resort for a name without the "global." prefix.
  if (global && global->GetLocalDataType(key, &found) == CYM_OK) return hit();
  return CYM_ERROR_NAME_NOT_FOUND;
}

namespace {

// Counts the changes that can alter what a name finds; 0 is never current.
std::atomic<uint64_t> g_namesGeneration{1};

}  // namespace

// All contexts share the counter, so a change in one of them makes the lookups kept for every
// context stale. Relaxed order is enough for the counting itself; it does not order access to the
// tables.
void CXmlContext::NamesChanged() { g_namesGeneration.fetch_add(1, std::memory_order_relaxed); }

// The contexts a lookup here passes hold no class instance and no reference
// whose target's life is checked: what it finds then depends on their
// tables alone.
bool CXmlContext::LookupKeepable() const {
  // The ancestors a wait context searches are not examined here, so its lookups are not kept at
  // all.
  if (m_waitContext || !m_classStack.empty() || !m_referenceIds.empty()) return false;
  const CXmlContext* main = MainContext();
  if (main && (!main->m_classStack.empty() || !main->m_referenceIds.empty())) return false;
  const CXmlContext* global = GetGlobalContext();
  // The class stack of the global context does not matter, because GetDataType asks that context
  // only for its local names.
  return !global || global->m_referenceIds.empty();
}

// Same search as above, with the result remembered in `lookup`, which the caller keeps next to the
// name. The name is not compared, so one `lookup` must always be used with the same name.
int CXmlContext::GetDataType(const CYMString& name, CXmlNameLookup& lookup, CDataTypeBase** out) {
  // Read before the search: if a name changes meanwhile, the result is stored with the older
  // number and is not taken as current next time.
  const uint64_t now = g_namesGeneration.load(std::memory_order_relaxed);
  if (lookup.context == this && lookup.generation == now) {
    if (out) *out = lookup.found;
    return lookup.found ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
  }
  CDataTypeBase* found = nullptr;
  CValueObject* owner = nullptr;
  int rv = GetDataType(name, &found, &owner);
  // A reference can be bound to a null value, so a search may succeed without a value; that counts
  // as a miss here.
  if (rv == CYM_OK && !found) rv = CYM_ERROR_NAME_NOT_FOUND;
  // A miss is kept too (a text that names nothing is a literal or a
  // script), unless the name was empty.
  if (!name.empty() && !owner && LookupKeepable()) {
    // A member of a class instance has an owner and never gets this far, since it can change
    // without the counter moving.
    lookup.context = this;
    lookup.generation = now;
    lookup.found = rv == CYM_OK ? found : nullptr;
  } else {
    // No context has a null address, so this entry matches nothing and the next call searches
    // again.
    lookup.context = nullptr;
  }
  if (out) *out = rv == CYM_OK ? found : nullptr;
  return rv;
}

// Binds the name to the value the target has now, not to the target's name: if the target is later
// bound to another value, this reference does not follow. An existing reference of the same name
// is replaced, while the other overload refuses it.
int CXmlContext::MakeReferenceDataType(const CYMString& name, const CYMString& target) {
  CYMString key = StripPrefix(name);
  CDataTypeBase* found = nullptr;
  if (GetDataType(StripPrefix(target), &found) != CYM_OK || !found) return CYM_ERROR_NAME_NOT_FOUND;
  m_referenceDataTypes[key] = found;
  // An id left from an earlier binding belongs to another value and would make the life check in
  // GetLocalDataType fail for the new one.
  m_referenceIds.erase(key);
  NamesChanged();
  return CYM_OK;
}

int CXmlContext::MakeReferenceDataType(const CYMString& name, CDataTypeBase* value) {
  CYMString key = StripPrefix(name);
  if (m_referenceDataTypes.count(key)) return CYM_ERROR_FAILURE;
  m_referenceDataTypes.emplace(key, value);
  NamesChanged();
  // Bound to a name now: no longer the script's own to destroy.
  if (CJSEngineMgr* js = value ? get_jsengine() : nullptr) js->ForgetMadeValue(value);
  // The value's id, so that a value released behind the reference (an
  // element removed from its container) is never reached through it.
  if (value && value->GetObjectId() != 0) m_referenceIds[key] = value->GetObjectId();
  return CYM_OK;
}

// Searches this context alone, locals before references, so a local hides a reference of the same
// name. On a miss `out` is null.
int CXmlContext::GetLocalDataType(const CYMString& name, CDataTypeBase** out) const {
  // Most contexts a name is looked up in (those of the steps) hold none:
  // their tables are not searched.
  if (m_localDataTypes.empty() && m_referenceDataTypes.empty()) {
    if (out) *out = nullptr;
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  const size_t prefix = PrefixLength(name, nullptr);
  CYMString stripped;
  if (prefix) stripped = name.substr(prefix);
  const CYMString& key = prefix ? stripped : name;
  auto it = m_localDataTypes.empty() ? m_localDataTypes.end() : m_localDataTypes.find(key);
  if (it == m_localDataTypes.end()) {
    it = m_referenceDataTypes.empty() ? m_referenceDataTypes.end() : m_referenceDataTypes.find(key);
    if (it == m_referenceDataTypes.end()) {
      if (out) *out = nullptr;
      return CYM_ERROR_NAME_NOT_FOUND;
    }
    auto id = m_referenceIds.find(key);
    // Only references bound with an id are checked. The id is compared as well as the address,
    // since the address alone could by now belong to another object.
    if (id != m_referenceIds.end() && !CValueObject::IsLiveObject(get_Engine(), it->second, id->second)) {
      CYM_TRACE(0, "the reference " << key << " names a value that is gone");
      if (out) *out = nullptr;
      return CYM_ERROR_NAME_NOT_FOUND;
    }
  }
  if (out) *out = it->second;
  return CYM_OK;
}

// One context's share of the search: its tables first, then the members of its class instance, so
// a local hides a member.
int CXmlContext::GetDataTypeFromContext(const CYMString& name, CDataTypeBase** out, CValueObject** classObject) {
  if (classObject) *classObject = nullptr;
  if (GetLocalDataType(name, out) == CYM_OK) return CYM_OK;
  if (GetClassDataType(name, out, classObject) == CYM_OK) return CYM_OK;
  return CYM_ERROR_FAILURE;
}

// A class object that does not implement IXmlClassInstance, or has no such member, gives a miss.
// On a hit `classObject` receives the instance, which keeps the caching overload of GetDataType
// from remembering the member.
int CXmlContext::GetClassDataType(const CYMString& name, CDataTypeBase** out, CValueObject** classObject) {
  if (out) *out = nullptr;
  if (classObject) *classObject = nullptr;
  CValueObject* top = nullptr;
  if (PopClass(&top) != CYM_OK) return CYM_ERROR_NAME_NOT_FOUND;
  IXmlClassInstance* instance = dynamic_cast<IXmlClassInstance*>(top);
  CDataTypeBase* member = nullptr;
  if (!instance || instance->GetInternelDataType(StripPrefix(name), &member) != CYM_OK || !member) {
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  if (out) *out = member;
  if (classObject) *classObject = top;
  return CYM_OK;
}

// Looks at the references only; a local of that name is not reported.
int CXmlContext::GetReferenceDataType(const CYMString& name, CDataTypeBase** out) const {
  auto it = m_referenceDataTypes.find(StripPrefix(name));
  if (it == m_referenceDataTypes.end()) {
    if (out) *out = nullptr;
    return CYM_ERROR_FAILURE;
  }
  if (out) *out = it->second;
  return CYM_OK;
}

// A local is destroyed, a reference only forgotten, since its value belongs elsewhere. An unknown
// name is no error.
int CXmlContext::RemoveDataType(const CYMString& name) {
  CYMString key = StripPrefix(name);
  auto it = m_localDataTypes.find(key);
  if (it != m_localDataTypes.end()) {
    CDataTypeBase* value = it->second;
    // Taken out of the table before it is destroyed, so a lookup made during the destruction
    // cannot find it.
    m_localDataTypes.erase(it);
    DestroyValue(value);
  }
  m_referenceDataTypes.erase(key);
  m_referenceIds.erase(key);
  NamesChanged();
  return CYM_OK;
}

int CXmlContext::GetDataTypeFromContextWait(const CYMString& name, CDataTypeBase** out,
                                            CValueObject** classObject) {
  // The parent, every wait context directly above it, and the first
  // ancestor above those that is not one.
  CXmlContext* c = m_parent;
  // The parent is handled outside the loop because the search goes on past it whether or not it is
  // a wait context.
  if (c) {
    if (c->GetDataTypeFromContext(name, out, classObject) == CYM_OK) return CYM_OK;
    c = c->m_parent;
  }
  for (; c; c = c->m_parent) {
    if (c->GetDataTypeFromContext(name, out, classObject) == CYM_OK) return CYM_OK;
    // Tested after the lookup, so the first ancestor that is not a wait context is still searched.
    // With parent P, above it W (wait), then N (not wait), then Q, the search covers P, W and N,
    // skips Q and goes to the main context.
    if (!c->m_waitContext) break;
  }
  CXmlContext* main = MainContext();
  if (main && main->GetDataTypeFromContext(name, out, classObject) == CYM_OK) return CYM_OK;
  if (out) *out = nullptr;
  return CYM_ERROR_FAILURE;
}

// The table is swapped out first, so code that runs while a value is destroyed sees an empty table
// and not values half gone. References are dropped without destroying what they name.
int CXmlContext::Empty() {
  DataTypeMap locals;
  locals.swap(m_localDataTypes);
  for (auto& entry : locals) DestroyValue(entry.second);
  m_referenceDataTypes.clear();
  m_referenceIds.clear();
  NamesChanged();
  return CYM_OK;
}

// --------------------------------------------------------------- parameters

int CXmlContext::GetParentParameter(const CYMString& name, bool& reference, CDataTypeBase** in,
                                    CDataTypeBase** out) {
  if (!m_parent) return CYM_ERROR_FAILURE;
  return m_parent->GetParameter(name, reference, in, out);
}

// The index operator adds an empty entry for an unknown name, but not to the ordered list. The
// result is CYM_OK as soon as there is an in or an out value.
int CXmlContext::GetParameter(const CYMString& name, bool& reference, CDataTypeBase** in, CDataTypeBase** out) {
  CParameter& parameter = m_parameters[name];
  parameter.SetName(name);
  reference = parameter.GetReference();
  if (in) *in = parameter.GetInValue();
  if (out) *out = parameter.GetOutValue();
  return parameter.GetInValue() || parameter.GetOutValue() ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlContext::SetParameter(const CYMString& name, bool reference, CDataTypeBase* in, CDataTypeBase* out) {
  CParameter& parameter = m_parameters[name];
  parameter.SetName(name);
  parameter.SetReference(reference);
  parameter.SetInValue(in);
  parameter.SetOutValue(out);
  // The ordered list points into the entries of m_parameters, so an entry must not be erased while
  // the list still names it.
  m_orderParameters.PushBack(&parameter);
  // A value passed by reference is now held by the parameter, so the script engine must stop
  // treating it as its own to destroy.
  if (CJSEngineMgr* js = reference && in ? get_jsengine() : nullptr) js->ForgetMadeValue(in);
  return CYM_ERROR_FAILURE;
}

int CXmlContext::ClearParameterList() {
  // The list goes first, as it holds pointers to the entries erased next.
  m_orderParameters.Clear();
  m_parameters.clear();
  return CYM_OK;
}

// Replacing the table ends the life of the entries the ordered list points to, so the list is
// emptied first. The order is not carried over; SetOrderParameterList has to follow if it is
// needed.
void CXmlContext::SetParameterList(const ParameterMap& parameters) {
  m_orderParameters.Clear();
  m_parameters = parameters;
  m_parameters.max_load_factor(parameters.max_load_factor());
}

// The given list may point to the entries of another context. Each one is matched by name to this
// context's own entry, which is copied in if missing, so the new list never points into a foreign
// table.
void CXmlContext::SetOrderParameterList(const CParameterList& parameters) {
  CParameterList::List list;
  parameters.GetList(list);
  m_orderParameters.Clear();
  for (CParameter* parameter : list) {
    if (!parameter) continue;
    auto it = m_parameters.find(parameter->GetName());
    if (it == m_parameters.end()) it = m_parameters.emplace(parameter->GetName(), *parameter).first;
    m_orderParameters.PushBack(&it->second);
  }
}

// ------------------------------------------------------------------- values

void CXmlContext::ClearTempValue() {
  std::list<CDataTypeBase*> values;
  values.swap(m_tempValues);
  for (CDataTypeBase* value : values) DestroyValue(value);
}

// Takes ownership and destroys the value it replaces, unless the same value is set again.
void CXmlContext::SetLastReturnValue(CValueObject* value) {
  if (m_lastReturn && m_lastReturn != value) DestroyValue(m_lastReturn);
  m_lastReturn = value;
}

void CXmlContext::ClearLastReturnValue() {
  CValueObject* value = m_lastReturn;
  m_lastReturn = nullptr;
  DestroyValue(value);
}

JSObject* CXmlContext::GetJSObject(JSContext* cx) { return cx ? JSXMLContext::Create(cx, this) : nullptr; }

// Brings the context back to an empty state. The order matters: children, timer and variables are
// dealt with while the session and engine pointers are still set, because releasing them goes
// through those pointers.
void CXmlContext::Clear() {
  CXmlEvent* event = m_event;
  m_event = nullptr;
  DestroyValue(event);
  ClearTempValue();
  if (m_parent) m_parent->RemoveChild(this);
  m_parent = nullptr;
  ClearLastReturnValue();
  while (!m_children.empty()) {
    // The first child is fetched anew in each round, since deleting one changes the set while the
    // loop runs.
    CXmlContext* child = *m_children.begin();
    size_t before = m_children.size();
    if (m_session) m_session->DeleteLocalContext(child);
    // The set is as before, so the session did not delete the child. Without the removal by hand
    // below, the loop would meet the same child for ever. The test compares addresses only and
    // does not touch a child that may be gone.
    if (m_children.size() == before && !m_children.empty() && *m_children.begin() == child) {
      // Not a local context of the session: its owner (a VM) destroys it
      // later; it only lets go of this parent.
      child->m_parent = nullptr;
      m_children.erase(child);
    }
  }
  // Needs both m_session, to reach the timer, and m_timerId, which ResetRunState overwrites below.
  CancelTimer();
  ClearError();
  Empty();
  m_session = nullptr;
  m_vm = nullptr;
  m_onEvent = nullptr;
  ResetRunState();
  m_waiting = false;
  m_markVm = nullptr;
  m_parameters.clear();
  m_orderParameters.Clear();
  m_classStack.clear();
  NamesChanged();
  CValueObject::Clear();
}

}  // namespace markvm
