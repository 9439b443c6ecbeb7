// Control-flow elements: conditions, loops and jumps. Their texts are kept
// as written and evaluated when the element runs.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlIf : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_IF, "if")
  const CYMString& get_cond() const { return m_cond; }
  void set_cond(const CYMString& cond) { m_cond = cond; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlThen : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_THEN, "then")
  void Dump(unsigned, std::ostream&) const override {}
};

class CXmlElseIf : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ELSEIF, "elseif")
  const CYMString& get_cond() const { return m_cond; }
  void set_cond(const CYMString& cond) { m_cond = cond; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlElse : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ELSE, "else")
  void Dump(unsigned, std::ostream&) const override {}
};

class CXmlSwitch : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SWITCH, "switch")
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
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
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_cond;
};

class CXmlBreak : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_BREAK, "break")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlContinue : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_CONTINUE, "continue")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlGoto : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_GOTO, "goto")
  const CYMString& get_label() const { return m_label; }
  void set_label(const CYMString& label) { m_label = label; }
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
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  bool m_onevent = false;
};

class CXmlReturn : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_RETURN, "return")
  const CYMString& get_returnvalue() const { return m_returnValue; }
  void set_returnvalue(const CYMString& value) { m_returnValue = value; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_returnValue;
};

class CXmlAssert : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ASSERT, "assert")
  void Dump(unsigned indent, std::ostream& os) const override;
};

}  // namespace markvm
