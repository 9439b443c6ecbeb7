// Bodies, sources and definitions: texts that a statement sends or stores,
// written between the tags of a child element or taken from a variable.
// A body resolves its text when the flow reaches it; its parent reads the
// result in its own end step. The result belongs to the run (it is kept by
// the running VM), never to the element that every run of the page shares.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// The common part of the elements whose begin step produces a content.
class CXmlBodyElement : public CXmlElement {
 public:
  // The content of the element's latest run in the context's VM; empty
  // before the first.
  CYMString GetContent(const CXmlContext* context) const;
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }

 protected:
  // False without a VM to keep it.
  bool SetContent(CXmlContext* context, const CYMString& content) const;
  // The failure of a begin step: the step cleared, CYM_ERROR_FAILURE.
  static int Stop(CXmlContext* context);
};

// "jsonbody": the text between its tags, inline forms resolved, parsed as
// JSON; the content is the value's styled rendering.
class CXmlJsonBody : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_JSONBODY, "jsonbody")
  const CYMString& get_src() const { return get_content(); }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlJsonBody& other) const { return get_content() == other.get_content(); }
};

// "xmlbody" and "soapbody": the resolved text, not checked as XML.
class CXmlXmlBody : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_XMLBODY, "xmlbody")
  const CYMString& get_src() const { return get_content(); }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlXmlBody& other) const { return get_content() == other.get_content(); }
};

class CXmlSoapBody : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SOAPBODY, "soapbody")
  const CYMString& get_src() const { return get_content(); }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlSoapBody& other) const { return get_content() == other.get_content(); }
};

// "httpcontent": the resolved text; an empty text gives an empty content.
class CXmlHttpContent : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTPCONTENT, "httpcontent")
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlHttpContent& other) const { return get_content() == other.get_content(); }
};

// "jsonsrc": the text of the string variable "src"; a variable of another
// kind leaves the content as it was.
class CXmlJsonSrc : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_JSONSRC, "jsonsrc")
  const CYMString& get_json() const { return m_src; }
  void set_json(const CYMString& src) { m_src = src; }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlJsonSrc& other) const { return m_src == other.m_src; }

 private:
  CYMString m_src;
};

// "xmlsrc": the string value of the expression "src".
class CXmlXmlSrc : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_XMLSRC, "xmlsrc")
  const CYMString& get_xml() const { return m_src; }
  void set_xml(const CYMString& src) { m_src = src; }
  CYMString GetSrc(const CXmlContext* context) const { return GetContent(context); }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlXmlSrc& other) const { return m_src == other.m_src; }

 private:
  CYMString m_src;
};

// "html": the file name that the expression "file" gives.
class CXmlHtml : public CXmlBodyElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTML, "html")
  const CYMString& get_file() const { return m_file; }
  void set_file(const CYMString& file) { m_file = file; }
  CYMString GetContentFile(const CXmlContext* context) const { return GetContent(context); }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlHtml& other) const { return m_file == other.m_file; }

 private:
  CYMString m_file;
};

// "define": a named text of the page, put in the place of "<$=" name "$>"
// forms. It does nothing at run time.
class CXmlDefine : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DEFINE, "define")
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  // A define of a name that the main page lacks is copied into it.
  int MergeToRoot(CXmlRoot* root) override;
  bool operator==(const CXmlDefine& other) const { return m_name == other.m_name && m_value == other.m_value; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_value;
  CYMString m_name;
};

// "evaluatescript": the string value of the expression "input" is stored
// in the string variable "output".
class CXmlEvaluateScript : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_EVALUATESCRIPT, "evaluatescript")
  const CYMString& get_input() const { return m_input; }
  void set_input(const CYMString& input) { m_input = input; }
  const CYMString& get_output() const { return m_output; }
  void set_output(const CYMString& output) { m_output = output; }
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlEvaluateScript& other) const {
    return m_input == other.m_input && m_output == other.m_output;
  }

 private:
  CYMString m_input;
  CYMString m_output;
};

// "reference": stores the content of its first child (a jsonbody,
// httpcontent, xmlbody or applicationdata), its outer spaces cut, in the
// string variable "variable".
class CXmlReference : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_REFERENCE, "reference")
  const CYMString& get_variable() const { return m_variable; }
  void set_variable(const CYMString& variable) { m_variable = variable; }
  int Execute(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  int ExecBegin(CXmlContext* context) override { return SetXIatBegin(context); }
  int ExecEnd(CXmlContext* context) override;
  bool operator==(const CXmlReference& other) const { return m_variable == other.m_variable; }

 private:
  CYMString m_variable;
};

// The text that a call sends from its first child: the content of an
// applicationdata, jsonbody or jsonsrc run in the context's VM. False for
// any other child.
bool XmlBodyTextOf(const CXmlElement* child, const CXmlContext* context, CYMString& text);

}  // namespace markvm
