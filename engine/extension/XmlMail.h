// The mail element. No tag of the extension table makes it: it is built
// only by code that creates it itself, and it sends nothing.
#pragma once

#include "markvm/XmlElementExt.h"

namespace markvm {

// "from", "to", "subject" and "attach", kept as written. Execute fails for
// an empty "to" and without an engine; otherwise it evaluates the
// element's text and succeeds.
class CXmlMail : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_MAIL, "")
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  bool operator==(const CXmlMail& other) const;

  const CYMString& get_from() const { return m_from; }
  const CYMString& get_to() const { return m_to; }
  const CYMString& get_subject() const { return m_subject; }
  const CYMString& get_attach() const { return m_attach; }
  void set_from(const CYMString& text) { m_from = text; }
  void set_to(const CYMString& text) { m_to = text; }
  void set_subject(const CYMString& text) { m_subject = text; }
  void set_attach(const CYMString& text) { m_attach = text; }

 private:
  CYMString m_from;
  CYMString m_to;
  CYMString m_subject;
  CYMString m_attach;
  CYMString m_text;
};

}  // namespace markvm
