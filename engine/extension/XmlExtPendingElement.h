// The stand-ins of the extension tags whose element classes are not built
// yet. Each parses like the real element (it keeps the continue-on-error
// text and is cloned per use) and fails when it runs.
#pragma once

#include "markvm/IXmlElementExecute.h"
#include "markvm/XmlElementExt.h"

namespace markvm {

// A row of the tag table without its class: the row's tag, type and
// diagnostic name. Execute traces "<tag>: not available yet" and gives
// CYM_ERROR_FAILURE.
class CXmlExtPendingElement : public CXmlElementExt {
 public:
  CXmlExtPendingElement(const CYMString& tag, ELEM_TYPE type, const CYMString& name)
      : m_tag(tag), m_name(name), m_type(type) {}

  ELEM_TYPE GetType() const override { return m_type; }
  CYMString GetElementName() const override { return m_name; }
  int Execute(CXmlContext* context) override;
  const CYMString& GetTag() const { return m_tag; }

 protected:
  CXmlElement* CloneSelf() const override { return new (std::nothrow) CXmlExtPendingElement(*this); }

 private:
  CYMString m_tag;
  CYMString m_name;
  ELEM_TYPE m_type;
};

// A module-interface built-in without its class: the same for its tag.
class CXmlPendingElementExecute : public IXmlElementExecute {
 public:
  explicit CXmlPendingElementExecute(const CYMString& tag) : m_tag(tag) {}

  long Execute(IXmlContextExecute* context) override;
  CYMString GetElementName() override { return m_tag; }
  void OnStartElement(const XMLParams&) override {}
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() override { return CYMString(); }
  IXmlElementExecute* Clone() override { return new (std::nothrow) CXmlPendingElementExecute(m_tag); }

 private:
  CYMString m_tag;
};

}  // namespace markvm
