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
  // page has a class of that name: 0, or 10001 when it cannot be
  // registered.
  int MergeToRoot(CXmlRoot* root) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
  CYMString m_extend;
};

class CXmlPrivate : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PRIVATE, "private")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlPublic : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PUBLIC, "public")
  void Dump(unsigned indent, std::ostream& os) const override;
};

class CXmlProtected : public CXmlElement {
 public:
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
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
};

}  // namespace markvm
