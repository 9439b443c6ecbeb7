#include "xmlparser/XmlObjectTreeBuilder.h"

#include <climits>

#include "xmlparser/XmlElementSink.h"
#include "xmlparser/XmlParser.h"

namespace markvm {

CXmlObjectTreeBuilder::CXmlObjectTreeBuilder(IXmlElementExtManager* extensions) : m_extensions(extensions) {}

CXmlObjectTreeBuilder::~CXmlObjectTreeBuilder() { ClearUp(); }

void CXmlObjectTreeBuilder::ClearUp() {
  m_parser.reset();
  m_sink.reset();
}

int CXmlObjectTreeBuilder::ParseStream(const CYMString& text, CXmlRoot*& root, CYMString& error) {
  root = nullptr;
  if (!m_sink) {
    m_sink.reset(new CXmlElementSinkImpl(m_extensions));
    m_parser.reset(new CXmlParser);
    m_parser->set_Sink(m_sink.get());
  }
  m_sink->Init();
  if (!m_parser->Create()) {
    CYM_TRACE(0, "XMLParser can not create the Expat parser");
    return CYM_ERROR_FAILURE;
  }
  m_parser->SetPageUrl(m_pageUrl);
  // Expat takes the length as an int; a longer text cannot be parsed in the
  // one pass the loader asks for.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    CYM_TRACE(0, "XMLParser text too long, length=" << static_cast<unsigned long long>(text.size()));
    return CYM_ERROR_FAILURE;
  }
  bool parsed = m_parser->Parse(text.data(), static_cast<int>(text.size()), true);
  if (parsed && !m_sink->HaveError()) {
    if (m_sink->GetRootElement(root) == CYM_OK) return CYM_OK;
    // A report of its own, not one left from an earlier page.
    error = CXmlParserError(m_parser.get(), "the document has no <moxlang> element").GetErrorString();
    return CYM_ERROR_FAILURE;
  }
  error = CXmlParserError(m_parser.get(), m_sink->GetErrorText()).GetErrorString();
  return CYM_ERROR_FAILURE;
}

}  // namespace markvm
