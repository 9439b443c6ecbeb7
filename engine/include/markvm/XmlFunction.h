// Function elements: definitions, calls and their parameter lists.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// The kind of a "function" (and of its "parameters"), decided by the parser
// from where the element stands.
enum FUNCTION_TYPE : int32_t {
  FUNCTION_TYPE_UNKNOWN = 0,  // a nameless function directly under the root
  FUNCTION_TYPE_EXECUTE = 1,  // a group of statements
  FUNCTION_TYPE_DEFINE = 2,   // a definition
  FUNCTION_TYPE_CALL = 3,     // a call
};

// "execute", "define", "call"; "unknown" for every other value.
const char* GetFunctionTypeAsString(FUNCTION_TYPE type);

class CXmlFunction : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_FUNCTION, "function")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_callback() const { return m_callback; }
  void set_callback(const CYMString& callback) { m_callback = callback; }
  const CYMString& get_class() const { return m_class; }
  void set_class(const CYMString& className) { m_class = className; }
  const CYMString& get_object() const { return m_object; }
  void set_object(const CYMString& object) { m_object = object; }
  const CYMString& get_return() const { return m_return; }
  void set_return(const CYMString& returnName) { m_return = returnName; }
  FUNCTION_TYPE GetFunctionType() const { return m_kind; }
  void SetFunctionType(FUNCTION_TYPE kind) { m_kind = kind; }
  // Only a definition keeps a label table.
  bool IsDomain() const override { return m_kind == FUNCTION_TYPE_DEFINE; }

  // A definition enters its label domain and its statements; its end step
  // leaves the domain and returns XML_STEP_RETURN (the VM goes back to the caller).
  // Groups (kinds none and execute) step as plain blocks. A call's end
  // step finds the callee and returns XML_STEP_CALL, or completes a native call.
  int ExecBegin(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  int SetXIatEnd(CXmlContext* context) override;
  // The value a callee returned: stored into the variable named by
  // "return" in the calling context. CYM_OK without "return" or value; CYM_ERROR_FAILURE
  // when that variable does not exist.
  int SetReturnValue(CXmlContext* context, CValueObject* value);
  // An included page's definition is copied into the main root unless the
  // main page defines the name already: CYM_OK, or CYM_ERROR_FAILURE when it cannot be
  // registered.
  int MergeToRoot(CXmlRoot* root) override;
  // 0 at once in a root context; else the children's bodies, or without
  // children the body of the page's function of this name.
  int ExecuteBody(CXmlContext* context) override;

  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  // The end step of a call: its children must all be parameters; then the
  // native call ("object") or the script call.
  int CallAtEnd(CXmlContext* context);
  int CallScriptFunction(CXmlContext* context);
  int CallNativeFunction(CXmlContext* context);

  CYMString m_name;
  CYMString m_callback;
  CYMString m_class;
  CYMString m_object;
  CYMString m_return;
  FUNCTION_TYPE m_kind = FUNCTION_TYPE_UNKNOWN;
};

class CXmlParameters : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PARAMETERS, "parameters")

  FUNCTION_TYPE GetParametersType() const { return m_kind; }
  void SetParametersType(FUNCTION_TYPE kind) { m_kind = kind; }
  // A call's parameters run their declarations in the calling context; a
  // definition's take over the calling context's parameter lists first and
  // drop them at the end. CYM_ERROR_NOT_FOUND without a context; CYM_ERROR_FAILURE for kind none or
  // a definition without a calling context.
  int ExecBegin(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  void Dump(unsigned, std::ostream&) const override {}

 private:
  FUNCTION_TYPE m_kind = FUNCTION_TYPE_UNKNOWN;
};

// "localcall": asks the process (a registered local method handler or the
// host) to serve a method at once; the string entries of the "inparam"
// params value go in, the "outparam" params value receives the answer.
class CXmlLocalCall : public CXmlStateObject {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LOCALCALL, "localcall")

  const CYMString& get_method() const { return m_method; }
  void set_method(const CYMString& method) { m_method = method; }
  const CYMString& get_inparam() const { return m_inParam; }
  void set_inparam(const CYMString& name) { m_inParam = name; }
  const CYMString& get_outparam() const { return m_outParam; }
  void set_outparam(const CYMString& name) { m_outParam = name; }

  // Its children run first; its end step makes the call.
  int ExecBegin(CXmlContext* context) override { return SetXIatBegin(context); }
  int ExecEnd(CXmlContext* context) override;
  // CYM_ERROR_FAILURE for a missing "inparam" or "outparam", a method that does not
  // evaluate, or a parameter variable that is not a params value; else 0.
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_method;
  CYMString m_inParam;
  CYMString m_outParam;
};

// "remotecall": hands a method, the string entries of a params value and
// an optional body (the content of its first child) to the engine for
// delivery outside the script; no answer is waited for.
class CXmlRemoteCall : public CXmlStateObject {
 public:
  MARKVM_ELEMENT_KIND(ELEM_REMOTECALL, "remotecall")

  const CYMString& get_method() const { return m_method; }
  void set_method(const CYMString& method) { m_method = method; }
  const CYMString& get_params() const { return m_params; }
  void set_params(const CYMString& params) { m_params = params; }

  int ExecBegin(CXmlContext* context) override { return SetXIatBegin(context); }
  int ExecEnd(CXmlContext* context) override;
  // CYM_ERROR_FAILURE without an engine, or when "params" or "method" does not
  // evaluate; else 0 (what becomes of the call is not looked at).
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  // The call's parts as the context gives them. `params` is a new params
  // value from the engine (the caller hands it back) or null; `block` a
  // new message block (the caller frees it) or null. CYM_ERROR_FAILURE on a failure.
  int Prepare(CXmlContext* context, CValueObject*& params, CYMString& method, CYMMessageBlock*& block);
  // The body text of the first child as it ran in the context's VM; false
  // when the first child is no body.
  bool BodyText(const CXmlContext* context, CYMString& text) const;

 private:
  CYMString m_method;
  CYMString m_params;
};

// "remoteeventcall": as "remotecall", but the engine queues the call for
// its home thread; "msgblock" names a message-block value that is sent in
// place of the first child's body.
class CXmlRemoteEventCall : public CXmlRemoteCall {
 public:
  MARKVM_ELEMENT_KIND(ELEM_REMOTEEVENTCALL, "remoteeventcall")

  const CYMString& get_msgblock() const { return m_msgBlock; }
  void set_msgblock(const CYMString& block) { m_msgBlock = block; }

  // As remotecall; also CYM_ERROR_FAILURE when "msgblock" does not evaluate to a
  // message-block value.
  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_msgBlock;
};

}  // namespace markvm
