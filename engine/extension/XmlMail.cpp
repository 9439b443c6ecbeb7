/*
 * Takes the mail element's four texts from its attributes as they stand and, on a run, passes its
 * own text to the context's script resolver.
 */
#include "extension/XmlMail.h"

#include "extension/XmlCarrierElements.h"
#include "markvm/XmlContext.h"

namespace markvm {

void CXmlMail::OnStartElement(const XMLParams& attributes) {
  m_from = attributes.GetParam("from");
  m_to = attributes.GetParam("to");
  m_subject = attributes.GetParam("subject");
  m_attach = attributes.GetParam("attach");
}

CYMString CXmlMail::GetHelp() const {
  return ElementUsage("mail", "    ",
                      {{"from", "'sender@example.com'"},
                       {"to", "'receiver@example.com'"},
                       {"subject", "'subject'"},
                       {"attach", "context.attachfilename"}});
}

bool CXmlMail::operator==(const CXmlMail& other) const {
  return m_from == other.m_from && m_to == other.m_to && m_subject == other.m_subject &&
         m_attach == other.m_attach && m_text == other.m_text;
}

int CXmlMail::Execute(CXmlContext* context) {
  // This test needs no context, so it can stand before the null check.
  if (m_to.empty()) return CYM_ERROR_FAILURE;
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CYMString ignored;
  // The resolved text and any code the resolver gives are dropped, so a script that fails still
  // ends in CYM_OK.
  context->ResolveJavaScript(m_text, ignored);
  return CYM_OK;
}

}  // namespace markvm
