// The execution context: the scope in which script steps run, and the step
// record that virtual machines and sessions keep.
#pragma once

#include <deque>
#include <list>
#include <set>
#include <unordered_map>
#include <vector>

#include "markvm/ErrorObject.h"
#include "markvm/IXmlContext.h"
#include "markvm/Parameter.h"
#include "markvm/ValueObject.h"
#include "markvm/XmlElement.h"

struct _object;

namespace markvm {

class CDataTypeBase;
class CJSEngineMgr;
class CMarkVm;
class CXmlEvent;
class CXmlSession;
class CXmlSessionContainer;
class CXmlVM;
class IXmlSession;

// One step: an element and one of its two step operations.
class CXmlElementXI {
 public:
  CXmlElementXI() = default;
  CXmlElementXI(CXmlElement* element, XmlStepOperation operation) : m_element(element), m_operation(operation) {}

  int GetElement(CXmlElement** out) const {
    if (out) *out = m_element;
    return CYM_OK;
  }
  int SetElement(CXmlElement* element) {
    m_element = element;
    return CYM_OK;
  }
  int GetXI(XmlStepOperation& out) const {
    out = m_operation;
    return CYM_OK;
  }
  int SetXI(XmlStepOperation operation) {
    m_operation = operation;
    return CYM_OK;
  }
  CXmlElement* Element() const { return m_element; }
  XmlStepOperation Operation() const { return m_operation; }
  bool IsEmpty() const { return !m_element || !m_operation; }
  // The element's kind name and "::ExecBegin", "::ExecEnd" or "::NULL";
  // empty without an element.
  CYMString GetInfo() const;
  // The kind name of an element type id in step traces ("unknown" for ids
  // without one).
  static const char* KindName(int type);

 private:
  CXmlElement* m_element = nullptr;
  XmlStepOperation m_operation = nullptr;
};

// A script scope (value kind 4, "context"): the variables declared in it,
// references to variables of other scopes, the parameters of a call, the
// class instances in view, the event of the run, its errors, temporary
// values and the last returned value, with links to its session, virtual
// machine, engine and parent. One global context per engine, one main
// context per session, local contexts made by virtual machines. Made
// through the engine's value-object manager, bound by ConstructCXmlContext
// and reset by Clear. Used on its engine's thread only.
//
// Class instances (kind 6) are held as CValueObject* and asked for their
// members through IXmlClassInstance.
class CXmlContext : public CValueObject, public IXmlContext {
 public:
  typedef std::unordered_map<CYMString, CParameter, CYMStringHash> ParameterMap;
  typedef std::unordered_map<CYMString, CDataTypeBase*, CYMStringHash> DataTypeMap;

  explicit CXmlContext(IValueEngine* engine);
  ~CXmlContext() override;

  // Binding. The first form has no VM. A parent, when given, lists this
  // context as its child until Clear. CYM_OK.
  int ConstructCXmlContext(CMarkVm* engine, CXmlSession* session, CXmlContext* parent, CXmlElement* element);
  int ConstructCXmlContext(CMarkVm* engine, CXmlSession* session, CXmlContext* parent, CXmlVM* vm,
                           CXmlElement* element);

  // Evaluation: the whole text is first looked up as a variable name; only
  // a miss runs it as JavaScript in the engine's runtime (a failed script
  // is traced with the script error and gives CYM_ERROR_NAME_NOT_FOUND). Empty text: CYM_ERROR_FAILURE.
  int Evaluate(const CYMString& expression, CValueObject* value) override;
  // Evaluate's second half, for a caller that has already looked the text
  // up as a variable name and missed.
  int EvaluateScript(const CYMString& expression, CValueObject* value);
  // Python: CYM_ERROR_FAILURE without the engine's Python state, CYM_ERROR_NOT_SUPPORTED with one (the
  // Python bridge is not attached yet) unless the name is a variable.
  int EvaluatePython(const CYMString& name, const CYMString& code, _object** out, bool& borrowed);
  int EvaluateObject(const CYMString& expression, CValueObject** out);
  int EvaluateMalloc(const CYMString& expression, CValueObject** out, bool& created);
  // A size or count an element is given: the expression evaluated and read
  // by CountFromValue (TextUtil.h), a whole number from 0 to `most`. A value
  // that is none is refused with a trace line naming `what`, the expression
  // and what is wrong: CYM_ERROR_INVALID_ARG; a failed evaluation gives its
  // own code.
  int EvaluateCount(const CYMString& expression, uint64_t most, uint64_t& out, const char* what);
  // EvaluateObject, then the value must be of kind 17 ("object"); CYM_ERROR_FAILURE
  // otherwise and for an empty text.
  int String2Object(const CYMString& expression, CValueObject** out);
  // Replaces the inline forms "<%=" script "%>" and "<$=" name "$>". A text
  // without them comes back unchanged (CYM_OK); a failing script gives CYM_ERROR_FAILURE
  // (CYM_ERROR_NOT_SUPPORTED on an engine without a JavaScript runtime).
  int ResolveJavaScript(const CYMString& text, CYMString& out);

  // Stores the event (owned from now on) and the wait-context flag; CYM_OK.
  int SetEvent(CXmlEvent* event, bool waitContext);
  // The own event, else the nearest ancestor's; null at the top.
  CXmlEvent* get_Event() const;
  // The event get_Event finds, given up by the context that owns it (not
  // destroyed): the caller owns it from now on. Null when there is none.
  CXmlEvent* TakeEvent();
  int SetXIClass(CValueObject* classObject) {
    m_xiClass = classObject;
    return CYM_OK;
  }
  int GetXIClass(CValueObject** out) const {
    if (out) *out = m_xiClass;
    return CYM_OK;
  }

  // The call-stack report of the element (nothing without an engine), and
  // the same between the assert banners.
  void CallStackPrint(CXmlElement* element);
  void HandleAssert(CXmlElement* element);

  bool IsRoot() const { return m_parent == nullptr; }
  CXmlSession* get_Session() const { return m_session; }
  CMarkVm* get_Engine() const;
  CXmlSessionContainer* get_App() const;
  CJSEngineMgr* get_jsengine() const;
  IYMEventQueue* GetQueue() const;
  CMarkVm* GetCurrentEngine() const { return m_markVm; }
  IXmlSession* GetCurrentSession() const;
  CXmlContext* GetGlobalContext() const;
  CXmlVM* GetVM() const { return m_vm; }
  CXmlContext* get_Parent() const { return m_parent; }
  CXmlContext* GetParent() const { return m_parent; }
  CXmlElement* get_OnEvent() const { return m_onEvent; }
  int getObjType() const { return OBJ_CONTEXT; }

  // A wait timer for the VM in the container's timer table; its id is kept
  // as this context's timer. CancelTimer: nothing without one.
  int CreateTimer(uint64_t timeoutMs, int64_t value, CXmlVM* vm, const CYMString& name);
  int CancelTimer();

  bool IsWaiting() const { return m_waiting; }
  void SetWait() { m_waiting = true; }
  void ClearWait() { m_waiting = false; }
  bool IsWaitContext() const { return m_waitContext; }

  // Steps: the session records the step, the VM takes it. CYM_ERROR_FAILURE without a
  // VM.
  int SetXI(XmlStepOperation operation, CXmlElement* element);
  int SetNextXI(XmlStepOperation operation, CXmlElement* element);
  void SetXIContext(CXmlContext* context);

  int AddChild(CXmlContext* context);
  int RemoveChild(CXmlContext* context);
  size_t GetChildCount() const { return m_children.size(); }

  // Errors: records in the order added.
  int AddError(int64_t code, const CYMString& message);
  int GetErrorCount(int64_t& out) const;
  int HasError(bool& out) const;
  int ClearError();
  // CYM_ERROR_NAME_NOT_FOUND (output untouched) when the index is not below the count.
  int GetErrorCode(int64_t& out, int64_t index) const;
  int GetErrorMessage(CYMString& out, int64_t index) const;
  // Each message followed by ";", oldest first; none: "" and CYM_ERROR_NAME_NOT_FOUND.
  int GetErrorMessages(CYMString& out) const;

  // The VM's stacks: CYM_ERROR_NOT_FOUND (null for the element forms) without a VM.
  int PushCallStack(CXmlElement* element);
  int PopCallStack(CXmlElement** out);
  int GetCallStackTop(CXmlElement** out);
  int PushOperatorDomain(CXmlElement* element);
  CXmlElement* PopOperatorDomain();
  CXmlElement* GetOperatorDomainTop();
  bool IsRunning() const;
  int SetWait(const std::list<CYMString>& keys, const CYMString& text, int64_t timeoutMs, const CYMString& label);
  int DeleteCurrentContext();
  int LookupLabel(const CYMString& name, CXmlElement** out);

  // The class stack: the top instance is in view. PopClass reads the top
  // and leaves it (as TopClass); null and CYM_ERROR_NAME_NOT_FOUND when empty.
  void PushClass(CValueObject* classObject) {
    m_classStack.push_back(classObject);
    NamesChanged();
  }
  int PopClass(CValueObject** out) const { return TopClass(out); }
  int TopClass(CValueObject** out) const;

  void DumpDataType() const {}
  void SetCurrentElement(CXmlElement* element) { m_currentElement = element; }
  CXmlElement* GetCurrentElement(CXmlElement** out = nullptr) const {
    if (out) *out = m_currentElement;
    return m_currentElement;
  }

  // Variables. MakeDataType declares a local (owned) variable under the
  // name as given: CYM_ERROR_FAILURE for a null value or a name already declared here
  // (traced; the first stays).
  int MakeDataType(const char* name, CDataTypeBase* value);
  // The lookup every element uses: the prefix "global." searches only the
  // global context; "context." and no prefix search this context (and its
  // top class instance), the ancestors of a wait context, the session's
  // main context, then the global context; "thisclass." tries the top
  // class instance first. CYM_OK, CYM_ERROR_FAILURE for an empty name, else CYM_ERROR_NAME_NOT_FOUND.
  int GetDataType(const CYMString& name, CDataTypeBase** out);
  int GetDataType(const CYMString& name, CDataTypeBase** out, CValueObject** classObject);
  // GetDataType through `lookup` (CXmlNameLookup): a step that runs again
  // and again in one context looks its names up once, a miss included. A
  // lookup that passes a class instance, a wait context or a reference
  // checked for its target's life is made every time.
  int GetDataType(const CYMString& name, CXmlNameLookup& lookup, CDataTypeBase** out);
  // Every change that can alter what a name finds, in any context: the
  // lookups kept are made again.
  static void NamesChanged();
  // Binds a name to the variable another name finds (CYM_ERROR_NAME_NOT_FOUND when none), or
  // to a value owned elsewhere (CYM_ERROR_FAILURE when the name is bound already).
  int MakeReferenceDataType(const CYMString& name, const CYMString& target);
  int MakeReferenceDataType(const CYMString& name, CDataTypeBase* value);
  // This context only, locals before references: CYM_OK, else null and CYM_ERROR_NAME_NOT_FOUND.
  int GetLocalDataType(const CYMString& name, CDataTypeBase** out) const;
  // GetLocalDataType, else the top class instance's member; CYM_ERROR_FAILURE on a miss.
  int GetDataTypeFromContext(const CYMString& name, CDataTypeBase** out, CValueObject** classObject);
  int GetClassDataType(const CYMString& name, CDataTypeBase** out, CValueObject** classObject);
  int GetReferenceDataType(const CYMString& name, CDataTypeBase** out) const;
  // Destroys a local or forgets a reference of that name; CYM_OK.
  int RemoveDataType(const CYMString& name);
  // The parent, the wait contexts above it and one further ancestor, then
  // the session's main context; CYM_ERROR_FAILURE on a miss.
  int GetDataTypeFromContextWait(const CYMString& name, CDataTypeBase** out, CValueObject** classObject);
  // Destroys every local variable and forgets every reference; CYM_OK.
  int Empty();

  // Call parameters.
  int GetParentParameter(const CYMString& name, bool& reference, CDataTypeBase** in, CDataTypeBase** out);
  // CYM_OK when the parameter has an in or out value, else CYM_ERROR_FAILURE (the name is
  // entered empty).
  int GetParameter(const CYMString& name, bool& reference, CDataTypeBase** in, CDataTypeBase** out);
  // Stores the parameter and appends it to the call order; always CYM_ERROR_FAILURE,
  // which callers ignore.
  int SetParameter(const CYMString& name, bool reference, CDataTypeBase* in, CDataTypeBase* out);
  int ClearParameterList();
  ParameterMap& GetParameterList() { return m_parameters; }
  CParameterList& GetOrderParameterList() { return m_orderParameters; }
  // Copies of another context's lists. The ordered copy is re-pointed at
  // this context's own map so that it never outlives its parameters.
  void SetParameterList(const ParameterMap& parameters);
  void SetOrderParameterList(const CParameterList& parameters);

  int AddContext(CXmlElement*, CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }
  int RemoveContext(CXmlElement*, CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }

  // Values kept until ClearTempValue destroys them.
  void AddTempValue(CDataTypeBase* value) { m_tempValues.push_back(value); }
  void ClearTempValue();
  // The last returned value, owned while held.
  void SetLastReturnValue(CValueObject* value);
  void ClearLastReturnValue();
  CValueObject* GetLastReturnValue() const { return m_lastReturn; }

  // Unbinds: the event, temporary values, children (through the session),
  // timer, errors, variables and parameters go.
  void Clear() override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  // The run state both a new context and a cleared one start from: no
  // timer, class, wait context or current element.
  void ResetRunState();
  // Strips one leading "context.", "global." or "thisclass."; reports
  // which (0 none, 1, 2, 3).
  static CYMString StripPrefix(const CYMString& name, int* which = nullptr);
  CXmlContext* MainContext() const;
  void DestroyValue(CValueObject* value) const;
  // EvaluateObject and EvaluateMalloc: the variable of that name, else the
  // script's object (a new one when `created` is given); a failure traced.
  int EvaluateToObject(const CYMString& expression, CValueObject** out, bool* created);

  CXmlSession* m_session = nullptr;
  CXmlEvent* m_event = nullptr;
  CXmlContext* m_parent = nullptr;
  CXmlElement* m_onEvent = nullptr;
  bool m_waiting = false;
  int32_t m_timerId = -1;
  std::set<CXmlContext*> m_children;
  std::vector<CErrorHandler*> m_errors;
  CXmlVM* m_vm = nullptr;
  ParameterMap m_parameters;
  CParameterList m_orderParameters;
  CValueObject* m_xiClass = nullptr;
  bool LookupKeepable() const;

  std::deque<CValueObject*> m_classStack;
  bool m_waitContext = false;
  CXmlElement* m_currentElement = nullptr;
  DataTypeMap m_localDataTypes;
  DataTypeMap m_referenceDataTypes;
  // The object ids of the values the references were made to.
  std::unordered_map<CYMString, uint64_t, CYMStringHash> m_referenceIds;
  CMarkVm* m_markVm = nullptr;
  std::list<CDataTypeBase*> m_tempValues;
  CValueObject* m_lastReturn = nullptr;
};

}  // namespace markvm
