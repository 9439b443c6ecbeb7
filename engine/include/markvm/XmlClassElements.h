// Class elements: the class definition, its member sections, new and delete.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlClass : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_CLASS, "class")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  // The class it extends; empty for none.
  const CYMString& get_extend() const { return m_extend; }
  void set_extend(const CYMString& extend) { m_extend = extend; }
  // An included page's class is copied into the main root unless the main
  // page has a class of that name: CYM_OK, or CYM_ERROR_FAILURE when it cannot be
  // registered.
  int MergeToRoot(CXmlRoot* root) override;
  // A definition does nothing when run, in either form.
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  CYMString m_extend;
};

// CYM_OK when no class of the root extends itself, directly or through a chain;
// else a trace line for the first such class and CYM_ERROR_FAILURE.
int CheckClassChains(CXmlRoot* root);

// A structure definition; no tag makes one.
class CXmlStructure : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_STRUCTURE, "struct")
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  // As a class's: into the root's structure table unless the name is there.
  int MergeToRoot(CXmlRoot* root) override;
  void Dump(unsigned, std::ostream&) const override {}

 private:
  CYMString m_name;
};

class CXmlPrivate : public CXmlElement {
 public:
  int Execute(CXmlContext*) override { return CYM_OK; }
  // The class's end step follows the first section.
  int SetXIatEnd(CXmlContext* context) override;
  MARKVM_ELEMENT_KIND(ELEM_PRIVATE, "private")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlPublic : public CXmlElement {
 public:
  int Execute(CXmlContext*) override { return CYM_OK; }
  // The class's end step follows the first section.
  int SetXIatEnd(CXmlContext* context) override;
  MARKVM_ELEMENT_KIND(ELEM_PUBLIC, "public")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlProtected : public CXmlElement {
 public:
  int Execute(CXmlContext*) override { return CYM_OK; }
  // The class's end step follows the first section.
  int SetXIatEnd(CXmlContext* context) override;
  MARKVM_ELEMENT_KIND(ELEM_PROTECTED, "protected")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlNew : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NEW, "new")

  // The object variable that receives the instance.
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_classname() const { return m_className; }
  void set_classname(const CYMString& className) { m_className = className; }
  // The children (constructor parameters) run first; the end step builds
  // the instance along the extend chain, stores it in the object variable
  // and calls a public constructor (XML_STEP_CALL), else goes on.
  int SetXIatEnd(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  CYMString m_className;
};

class CXmlDelete : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DELETE, "delete")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  // Calls a public destructor (XML_STEP_CALL) and resumes at the end step, or
  // empties the object variable at once.
  int SetXIatBegin(CXmlContext* context) override;
  // Empties the object variable and goes on.
  int ExecEnd(CXmlContext* context) override;
  // As the begin step, with no resume step.
  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
};

}  // namespace markvm
