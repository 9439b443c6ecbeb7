// Statement elements of variables, logging, waits, timers and the hosting
// application. Their texts are kept as written and evaluated when the
// element runs.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// "set": assigns a value, a params entry or a class member.
class CXmlSet : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SET, "set")

  const CYMString& get_attr() const { return m_attr; }
  void set_attr(const CYMString& attr) { m_attr = attr; }
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_paramname() const { return m_paramName; }
  void set_paramname(const CYMString& name) { m_paramName = name; }
  const CYMString& get_paramvarname() const { return m_paramVarName; }
  void set_paramvarname(const CYMString& name) { m_paramVarName = name; }
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
  const CYMString& get_reset() const { return m_reset; }
  void set_reset(const CYMString& reset) { m_reset = reset; }
  const CYMString& get_reference() const { return m_reference; }
  void set_reference(const CYMString& reference) { m_reference = reference; }
  const CYMString& get_class() const { return m_class; }
  void set_class(const CYMString& className) { m_class = className; }
  // Assigns; CYM_OK or a failure code (as a rule CYM_ERROR_FAILURE). A failure leaves the
  // target as it was.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext* context) override { return Execute(context); }
  int GetFirstChild(CXmlElement** out) const override {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  int SetXIatBegin(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  CYMString m_attr;
  CYMString m_value;
  CYMString m_paramName;
  CYMString m_paramVarName;
  CYMString m_reset;
  CYMString m_class;
  CYMString m_reference;
};

// "operator": copies a value, compares two values into a boolean, or
// computes an unsigned 64-bit result into a uint64 value.
class CXmlOperator : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_OPERATOR, "operator")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) {
    m_name = name;
    m_nameLookup = CXmlNameLookup();
  }
  const CYMString& get_operator() const { return m_operator; }
  void set_operator(const CYMString& op) {
    m_operator = op;
    m_kind = KindOf(op);
  }
  const CYMString& get_left() const { return m_left; }
  void set_left(const CYMString& left) {
    m_left = left;
    m_leftLookup = CXmlNameLookup();
  }
  const CYMString& get_right() const { return m_right; }
  void set_right(const CYMString& right) {
    m_right = right;
    m_rightLookup = CXmlNameLookup();
  }
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) {
    m_value = value;
    m_valueLookup = CXmlNameLookup();
  }
  // CYM_OK or CYM_ERROR_FAILURE; a failure leaves the target as it was.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext* context) override { return Execute(context); }
  int GetFirstChild(CXmlElement** out) const override {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  int SetXIatBegin(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  // The operator read once, when it is set.
  enum class CKind { kNone, kUnknown, kAssignment, kEqual, kShiftLeft, kShiftRight, kAnd, kOr, kXor, kCompl, kAdd,
                     kSub, kMult, kDiv, kMod };
  static CKind KindOf(const CYMString& op);
  CYMString m_operator;
  CKind m_kind = CKind::kNone;
  CYMString m_left;
  CYMString m_right;
  CYMString m_value;
  // The names' variables as last found (an operator runs again and again).
  CXmlNameLookup m_nameLookup;
  CXmlNameLookup m_leftLookup;
  CXmlNameLookup m_rightLookup;
  CXmlNameLookup m_valueLookup;
};

// "log": writes its text content, inline forms resolved, to the engine's
// script log at its level. It has no children as far as stepping goes.
class CXmlLog : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LOG, "log")

  int32_t get_level() const { return m_level; }
  void set_level(int32_t level) { m_level = level; }
  // CYM_OK (also when the log is off or its minimum is above the level); CYM_ERROR_FAILURE
  // without an engine or when the text does not resolve.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext* context) override { return Execute(context); }
  int GetFirstChild(CXmlElement** out) const override {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  int SetXIatBegin(CXmlContext* context) override;
  bool operator==(const CXmlLog&) const { return false; }
  void Dump(unsigned, std::ostream&) const override {}

 private:
  int32_t m_level = 0;
};

// "script": runs its text as JavaScript in the running context.
class CXmlScript : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SCRIPT, "script")

  const CYMString& get_scriptBody() const { return m_scriptBody; }
  void set_scriptBody(const CYMString& body) { m_scriptBody = body; }
  void add_scriptBody(const char* data, size_t length) { m_scriptBody.append(data, length); }
  // CYM_ERROR_FAILURE for an empty body or a failed evaluation, else CYM_OK.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlScript& other) const { return m_scriptBody == other.m_scriptBody; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_scriptBody;
};

// "logconfig": how the engine's script log is written.
class CXmlLogConfig : public CXmlElement {
 public:
  static constexpr int64_t kDefaultMaxSize = 10485760;

  MARKVM_ELEMENT_KIND(ELEM_LOGCONFIG, "logconfig")

  int32_t get_level() const { return m_level; }
  void set_level(int32_t level) { m_level = level; }
  const CYMString& get_dest() const { return m_dest; }
  void set_dest(const CYMString& dest) { m_dest = dest; }
  const CYMString& get_filename() const { return m_fileName; }
  void set_filename(const CYMString& name) { m_fileName = name; }
  int64_t get_maxsize() const { return m_maxSize; }
  void set_maxsize(int64_t size) { m_maxSize = size; }
  bool get_logtime() const { return m_logTime; }
  void set_logtime(bool on) { m_logTime = on; }
  bool get_turnoff() const { return m_turnOff; }
  void set_turnoff(bool off) { m_turnOff = off; }
  // Hands every setting to the engine's log object (the settings hold for
  // the whole engine until the next logconfig); CYM_OK, also without an engine.
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext* context) override { return Execute(context); }
  int ExecBegin(CXmlContext* context) override;
  int GetFirstChild(CXmlElement** out) const override {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  bool operator==(const CXmlLogConfig& other) const { return m_dest == other.m_dest && m_level == other.m_level; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  int32_t m_level = 0;
  CYMString m_dest = "stdout";
  CYMString m_fileName;
  int64_t m_maxSize = kDefaultMaxSize;
  bool m_logTime = true;
  bool m_turnOff = false;
};

// "application": a call to the hosting application.
class CXmlApplication : public CXmlStateObject {
 public:
  MARKVM_ELEMENT_KIND(ELEM_APPLICATION, "application")

  const CYMString& get_method() const { return m_method; }
  // Also looks the name up in the method table: "getParam" 1, "setParam" 2,
  // "LocalCallRequest" 3 (exact names), 0 for any other.
  void set_method(const CYMString& method);
  int32_t get_methodcode() const { return m_methodCode; }
  const CYMString& get_params() const { return m_params; }
  void set_params(const CYMString& params) { m_params = params; }
  const CYMString& get_localevent() const { return m_localEvent; }
  void set_localevent(const CYMString& event) { m_localEvent = event; }
  // Sends the request "event" to the hosting process as a remote call does,
  // with the params variable and the text of a first applicationdata
  // child; nothing for an empty event. CYM_ERROR_FAILURE when "params" names no
  // variable.
  int Execute(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_method;
  int32_t m_methodCode = 0;
  CYMString m_params;
  CYMString m_localEvent;
};

// "applicationdata": a text body. The text between its tags is kept as the
// element's text; each run resolves the inline forms in it into the
// content, which its parent then reads.
class CXmlApplicationData : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_APPLICATIONDATA, "applicationdata")

  // The content of the element's latest run in the context's VM (empty
  // before the first): the content belongs to the run, not to the element.
  CYMString GetContent(const CXmlContext* context) const;
  // Resolves the text into the content: CYM_ERROR_FAILURE (step cleared) for an empty
  // text or a failing inline script.
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;
};

// "timer": starts or stops a named timer.
class CXmlTime : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_TIME, "timer")

  const CYMString& get_method() const { return m_method; }
  void set_method(const CYMString& method) { m_method = method; }
  const CYMString& get_event() const { return m_event; }
  void set_event(const CYMString& event) { m_event = event; }
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_timeout() const { return m_timeout; }
  void set_timeout(const CYMString& timeout) { m_timeout = timeout; }
  // "StartTimer": a timer object raising the event every period is stored
  // in the object variable "name"; "StopTimer": the timer it holds stops.
  int Execute(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  CYMString m_method;
  CYMString m_timeout;
  CYMString m_event;
};

// "wait": suspends until an event with the wait key arrives or the time-out
// passes.
class CXmlWait : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WAIT, "wait")

  const CYMString& get_event() const { return m_event; }
  void set_event(const CYMString& event) { m_event = event; }
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  // The "xid" part of the wait key.
  const CYMString& get_src() const { return m_src; }
  void set_src(const CYMString& src) { m_src = src; }
  // The "transportid" part of the wait key.
  const CYMString& get_requestid() const { return m_requestId; }
  void set_requestid(const CYMString& id) { m_requestId = id; }
  const CYMString& get_timeoutgoto() const { return m_timeoutGoto; }
  void set_timeoutgoto(const CYMString& label) { m_timeoutGoto = label; }
  const CYMString& get_timeout() const { return m_timeout; }
  void set_timeout(const CYMString& timeout) { m_timeout = timeout; }
  const CYMString& get_dialog() const { return m_dialog; }
  void set_dialog(const CYMString& dialog) { m_dialog = dialog; }
  const CYMString& get_detachclass() const { return m_detachClass; }
  void set_detachclass(const CYMString& detach) { m_detachClass = detach; }
  // Registers the wait keys and the time-out and suspends the VM
  // (XML_STEP_SUSPEND); nothing is registered when the VM does not run.
  int ExecBegin(CXmlContext* context) override;
  // After a wake-up: goes on after the wait and drops the event context.
  int ExecEnd(CXmlContext* context) override;
  // XML_STEP_SUSPEND: a wait does nothing outside its steps.
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext* context) override;
  int SetXIatBegin(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_event;
  CYMString m_name;
  CYMString m_requestId;
  CYMString m_src;
  CYMString m_timeout = "3000";
  CYMString m_timeoutGoto;
  CYMString m_detachClass;
  CYMString m_dialog;
};

}  // namespace markvm
