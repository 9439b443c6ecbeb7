/*
 * Switches on the Expat callbacks for elements, character data and CDATA sections and passes their
 * events to the sink, dropping them while none is set. The sink gets a pointer back to this parser
 * for its own reports. An error report reads code and position from the parser afterwards, so it
 * has to be made before that parser starts another parse.
 */
#include "xmlparser/XmlParser.h"

namespace markvm {

void CXmlParser::OnPostCreate() {
  EnableElementHandler();
  EnableCharacterDataHandler();
  EnableCdataSectionHandler();
}

void CXmlParser::OnStartElement(const XML_Char* name, const XML_Char** attributes) {
  if (m_sink) m_sink->OnStartElement(name, attributes);
}

void CXmlParser::OnEndElement(const XML_Char* name) {
  if (m_sink) m_sink->OnEndElement(name);
}

void CXmlParser::OnCharacterData(const XML_Char* data, int length) {
  if (m_sink) m_sink->OnCharacterData(data, length);
}

void CXmlParser::OnStartCdataSection() {
  if (m_sink) m_sink->OnStartCdataSection();
}

void CXmlParser::OnEndCdataSection() {
  if (m_sink) m_sink->OnEndCdataSection();
}

void CXmlParser::set_Sink(IXmlParserSink* sink) {
  m_sink = sink;
  if (m_sink) m_sink->SetParser(this);
}

CYMString CXmlParserError::GetErrorString() const {
  const CYMString rule(68, '=');
  // A null parser counts as no error: the report then shows m_reason, line and column 0 and an
  // empty file.
  XML_Error code = m_parser ? m_parser->GetErrorCode() : XML_ERROR_NONE;
  const XML_LChar* reason = code == XML_ERROR_NONE ? m_reason.c_str() : CXmlParser::GetErrorString(code);
  CYMString report;
  report += "\n" + rule + "\n";
  report += "XMLParser Error Info\n";
  report += CYMString("\t\tReason: ") + (reason ? reason : "") + "\n";
  report += "\t\tCode:" + I64ToStr(static_cast<int64_t>(code)) + "\n";
  report += "\t\tLine Number:" + U64ToStr(m_parser ? m_parser->GetCurrentLineNumber() : 0) + "\n";
  report += "\t\tColumn Number:" + U64ToStr(m_parser ? m_parser->GetCurrentColumnNumber() : 0) + "\n";
  report += "\t\tFile:" + (m_parser ? m_parser->GetPageUrl() : CYMString()) + "\n";
  report += rule + "\n";
  return report;
}

}  // namespace markvm
