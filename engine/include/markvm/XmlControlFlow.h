// Control-flow elements: conditions, loops and jumps. Their texts are kept
// as written and evaluated when the element runs. In body mode conditions
// and loops do nothing (CYM_OK) and the jump statements refuse to run (XML_STEP_BODY_REFUSED).
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlIf : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_IF, "if")
  const CYMString& get_cond() const { return m_cond; }
  void set_cond(const CYMString& cond) { m_cond = cond; }
  bool operator==(const CXmlIf& other) const { return m_cond == other.m_cond; }
  // Chooses the branch: a true condition enters a first "then" child; a
  // false one enters a first "elseif" or "else" child, else the second
  // child. Otherwise the if ends.
  int SetXIatBegin(CXmlContext* context) override;
  int Execute(CXmlContext*) override { return CYM_ERROR_NOT_SUPPORTED; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlThen : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_THEN, "then")
  // After the branch the flow leaves the if.
  int SetXIatEnd(CXmlContext* context) override;
  void Dump(unsigned, std::ostream&) const override {}
};

class CXmlElseIf : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ELSEIF, "elseif")
  const CYMString& get_cond() const { return m_cond; }
  void set_cond(const CYMString& cond) { m_cond = cond; }
  bool operator==(const CXmlElseIf& other) const { return m_cond == other.m_cond; }
  // True: its children run, then the flow leaves the if. False: the next
  // sibling is tried.
  int SetXIatBegin(CXmlContext* context) override;
  int SetXIatEnd(CXmlContext* context) override;
  // CYM_OK when the condition holds, else CYM_ERROR_FAILURE.
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlElse : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ELSE, "else")
  int SetXIatEnd(CXmlContext* context) override;
  void Dump(unsigned, std::ostream&) const override {}
};

class CXmlSwitch : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SWITCH, "switch")
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
  bool operator==(const CXmlSwitch& other) const { return m_value == other.m_value; }
  // Enters the last case whose value equals the evaluated value, else the
  // last default, else goes on after the switch. Cases are plain blocks,
  // so the flow falls through the following children until a break.
  int ExecBegin(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override { return SetXIatEnd(context); }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned, std::ostream&) const override {}

 private:
  CYMString m_value;
};

// The case value is read as a number when the page is parsed.
class CXmlCase : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_CASE, "case")
  int64_t get_value() const { return m_value; }
  void set_value(int64_t value) { m_value = value; }
  bool operator==(const CXmlCase& other) const { return m_value == other.m_value; }
  void Dump(unsigned, std::ostream&) const override {}

 private:
  int64_t m_value = 0;
};

class CXmlDefault : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DEFAULT, "default")
  void Dump(unsigned, std::ostream&) const override {}
};

class CXmlFor : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_FOR, "for")
  const CYMString& get_from() const { return m_from; }
  void set_from(const CYMString& from) { m_from = from; }
  const CYMString& get_to() const { return m_to; }
  void set_to(const CYMString& to) { m_to = to; }
  const CYMString& get_var() const { return m_var; }
  void set_var(const CYMString& var) { m_var = var; }
  const CYMString& get_in() const { return m_in; }
  void set_in(const CYMString& in) { m_in = in; }
  bool operator==(const CXmlFor& other) const {
    return m_from == other.m_from && m_to == other.m_to && m_var == other.m_var && m_in == other.m_in;
  }
  // Entry: chooses the form (container with "in", iterator when the
  // variable is an iterator, else integer), sets the variable to the
  // first item, the start iterator or the start value, then tests.
  int ExecBegin(CXmlContext* context) override;
  // After each pass: advances the variable, then tests.
  int ExecEnd(CXmlContext* context) override;
  // The loop test: run the body, or go on after the loop.
  int SetXIatBegin(CXmlContext* context) override;
  int SetXIatEnd(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  // The loop's bookkeeping belongs to the running VM and context; this
  // forgets it there (the loop is left). BreakElement() has no context
  // and keeps nothing to forget.
  void BreakLoop(CXmlContext* context) const;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_from;
  CYMString m_to;
  CYMString m_var;
  CYMString m_in;
};

class CXmlWhile : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WHILE, "while")
  const CYMString& get_cond() const { return m_cond; }
  void set_cond(const CYMString& cond) { m_cond = cond; }
  bool operator==(const CXmlWhile& other) const { return m_cond == other.m_cond; }
  // The test at entry (ExecBegin is the base's) and after each pass; each
  // test evaluates the condition once.
  int SetXIatBegin(CXmlContext* context) override;
  int SetXIatEnd(CXmlContext* context) override;
  // CYM_OK when the condition holds, else CYM_ERROR_FAILURE.
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlBreak : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_BREAK, "break")
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlContinue : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_CONTINUE, "continue")
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlGoto : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_GOTO, "goto")
  const CYMString& get_label() const { return m_label; }
  void set_label(const CYMString& label) { m_label = label; }
  bool operator==(const CXmlGoto& other) const { return m_label == other.m_label; }
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_label;
};

class CXmlExit : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_EXIT, "exit")
  bool get_onevent() const { return m_onevent; }
  // The flag holds exactly when the text is "true".
  void set_onevent(const CYMString& text) { m_onevent = (text == "true"); }
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  bool m_onevent = false;
};

class CXmlReturn : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_RETURN, "return")
  const CYMString& get_returnvalue() const { return m_returnValue; }
  void set_returnvalue(const CYMString& value) { m_returnValue = value; }
  bool operator==(const CXmlReturn& other) const { return m_returnValue == other.m_returnValue; }
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_returnValue;
};

class CXmlAssert : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ASSERT, "assert")
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override;
  void Dump(unsigned indent, std::ostream& os) const override;
};

}  // namespace markvm
