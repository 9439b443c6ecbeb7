// The execution context as the value layer and extension code see it.
#pragma once

#include <list>
#include <unordered_map>

#include "moxbase/moxbase.h"
#include "markvm/Parameter.h"

// Declares one abstract context through which callers evaluate expressions, look up values and
// parameters, and reach the engine, session, timers and call stack. Evaluate is the single
// operation an implementation must supply; the rest have inert bodies, so a small context compiles
// with one override. The interface holds no data members, and its only state is two function-local
// empty lists that back the by-reference parameter getters. Engine types are merely forward
// declared and passed by pointer, which keeps their headers out of every includer.
struct _object;  // PyObject
struct JSContext;
class JSObject;

namespace markvm {

class CDataTypeBase;
class CJSEngineMgr;
class CMarkVm;
class CValueObject;
class CXmlContext;
class CXmlElement;
class CXmlEvent;
class CXmlSession;
class CXmlSessionContainer;
class CXmlVM;
class IXmlSession;

// The execution context (CXmlContext) implements every operation; the
// defaults serve stand-in contexts that implement only what they are asked
// (they answer CYM_ERROR_NOT_SUPPORTED, false or null).
class IXmlContext {
 public:
  // Holds one entry per name and iterates in no particular order, so nothing that depends on
  // parameter positions may be derived from it.
  typedef std::unordered_map<CYMString, CParameter, CYMStringHash> ParameterMap;

  // Public, unlike the protected destructors of the neighbouring interfaces, so a context may be
  // deleted through a pointer to this type and the derived destructor still runs.
  virtual ~IXmlContext() = default;

  // Evaluates `expression` into `target`: a value visible under that name is
  // copied into it, other text runs as a script expression. CYM_OK on success.
  virtual int Evaluate(const CYMString& expression, CValueObject* target) = 0;
  // As with the other failing defaults that take outputs, neither output is written here. Callers
  // must test the result, or initialise their variables, before reading them.
  virtual int EvaluatePython(const CYMString&, const CYMString&, _object**, bool&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int EvaluateObject(const CYMString&, CValueObject**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int EvaluateMalloc(const CYMString&, CValueObject**, bool&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int SetEvent(CXmlEvent*, bool) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int SetXIClass(CValueObject*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetXIClass(CValueObject**) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual void CallStackPrint(CXmlElement*) {}
  virtual void HandleAssert(CXmlElement*) {}
  virtual int Empty() { return CYM_ERROR_NOT_SUPPORTED; }
  // True rather than false, in keeping with the null parent that the default get_Parent gives: a
  // walk up the chain stops at such a context.
  virtual bool IsRoot() const { return true; }
  virtual CXmlEvent* get_Event() const { return nullptr; }
  virtual CXmlSession* get_Session() const { return nullptr; }
  virtual CMarkVm* get_Engine() const { return nullptr; }
  virtual CXmlSessionContainer* get_App() const { return nullptr; }
  virtual CJSEngineMgr* get_jsengine() const { return nullptr; }
  virtual IYMEventQueue* GetQueue() const { return nullptr; }
  virtual int CreateTimer(uint64_t, int64_t, CXmlVM*, const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int CancelTimer() { return CYM_ERROR_NOT_SUPPORTED; }
  virtual CXmlElement* get_OnEvent() const { return nullptr; }
  virtual bool IsWaiting() const { return false; }
  // Has no effect by default, so IsWaiting still answers false after it and a loop that runs while
  // the context waits ends at once.
  virtual void SetWait() {}
  virtual void ClearWait() {}
  virtual void SetXIContext(CXmlContext*) {}
  virtual int ResolveJavaScript(const CYMString&, CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int AddChild(CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int RemoveChild(CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual CXmlContext* get_Parent() const { return nullptr; }
  virtual int getObjType() const { return 0; }
  virtual int AddError(int64_t, const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }
  // The count stays as the caller left it, not zero: with n = 5 beforehand, n is still 5 after
  // CYM_ERROR_NOT_SUPPORTED.
  virtual int GetErrorCount(int64_t&) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int HasError(bool&) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int ClearError() { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetErrorCode(int64_t&, int64_t) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetErrorMessage(CYMString&, int64_t) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetErrorMessages(CYMString&) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int PushCallStack(CXmlElement*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int PopCallStack(CXmlElement**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetCallStackTop(CXmlElement**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int PushOperatorDomain(CXmlElement*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual CXmlElement* PopOperatorDomain() { return nullptr; }
  virtual CXmlElement* GetOperatorDomainTop() { return nullptr; }
  virtual bool IsRunning() const { return false; }
  // Overloads the SetWait without arguments. A derived class that overrides just one of the two
  // hides the other for calls through its own type, unless it adds a using declaration.
  virtual int SetWait(const std::list<CYMString>&, const CYMString&, int64_t, const CYMString&) {
    return CYM_ERROR_NOT_SUPPORTED;
  }
  virtual int DeleteCurrentContext() { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int LookupLabel(const CYMString&, CXmlElement**) { return CYM_ERROR_NOT_SUPPORTED; }
  // A separate virtual from get_Parent: overriding one leaves the other answering null, so a
  // context with a parent must override both to be consistent.
  virtual CXmlContext* GetParent() const { return nullptr; }
  virtual void PushClass(CValueObject*) {}
  // Const although it pops, and overrides must repeat the const; without it they declare a new
  // function and calls through this interface keep reaching the default.
  virtual int PopClass(CValueObject**) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int TopClass(CValueObject**) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual void DumpDataType() const {}
  virtual void SetCurrentElement(CXmlElement*) {}
  virtual CXmlElement* GetCurrentElement(CXmlElement** out = nullptr) const {
    // The output is optional, hence the test. It is cleared so that it agrees with the returned
    // null, whereas the defaults that return an error code leave theirs untouched.
    if (out) *out = nullptr;
    return nullptr;
  }
  virtual CXmlContext* GetGlobalContext() const { return nullptr; }
  virtual int MakeDataType(const char*, CDataTypeBase*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetDataType(const CYMString&, CDataTypeBase**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetDataType(const CYMString&, CDataTypeBase**, CValueObject**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int MakeReferenceDataType(const CYMString&, const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }
  // A literal nullptr as second argument selects this overload, because a pointer conversion ranks
  // above building a CYMString.
  virtual int MakeReferenceDataType(const CYMString&, CDataTypeBase*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetLocalDataType(const CYMString&, CDataTypeBase**) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetDataTypeFromContext(const CYMString&, CDataTypeBase**, CValueObject**) {
    return CYM_ERROR_NOT_SUPPORTED;
  }
  virtual int GetClassDataType(const CYMString&, CDataTypeBase**, CValueObject**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetReferenceDataType(const CYMString&, CDataTypeBase**) const { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int RemoveDataType(const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual JSObject* GetJSObject(JSContext*) { return nullptr; }
  virtual int GetParentParameter(const CYMString&, bool&, CDataTypeBase**, CDataTypeBase**) {
    return CYM_ERROR_NOT_SUPPORTED;
  }
  virtual int GetParameter(const CYMString&, bool&, CDataTypeBase**, CDataTypeBase**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int SetParameter(const CYMString&, bool, CDataTypeBase*, CDataTypeBase*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int ClearParameterList() { return CYM_ERROR_NOT_SUPPORTED; }
  // A stand-in context has no parameters: an empty list shared by all.
  virtual ParameterMap& GetParameterList() {
    static ParameterMap none;
    // The caller gets a writable reference, so leftovers must be dropped on each call. If one
    // caller inserts an entry, the size is 1; the next call returns the same map with size 0, and
    // the first caller's reference is then empty too.
    none.clear();
    return none;
  }
  virtual CParameterList& GetOrderParameterList() {
    static CParameterList none;
    none.Clear();
    return none;
  }
  // The default discards the list, so GetParameterList stays empty afterwards.
  virtual void SetParameterList(const ParameterMap&) {}
  virtual void SetOrderParameterList(const CParameterList&) {}
  virtual bool IsWaitContext() const { return false; }
  virtual int GetDataTypeFromContextWait(const CYMString&, CDataTypeBase**, CValueObject**) {
    return CYM_ERROR_NOT_SUPPORTED;
  }
  virtual int AddContext(CXmlElement*, CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int RemoveContext(CXmlElement*, CXmlContext*) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual CXmlVM* GetVM() const { return nullptr; }
  // Neither stores nor deletes the value by default, so its lifetime remains the caller's concern.
  virtual void AddTempValue(CDataTypeBase*) {}
  virtual void ClearTempValue() {}
  virtual CMarkVm* GetCurrentEngine() const { return nullptr; }
  virtual IXmlSession* GetCurrentSession() const { return nullptr; }
  virtual int String2Object(const CYMString&, CValueObject**) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual void SetLastReturnValue(CValueObject*) {}
  virtual void ClearLastReturnValue() {}
  virtual CValueObject* GetLastReturnValue() const { return nullptr; }
};

}  // namespace markvm
