#include "markvm/XmlControlFlow.h"

namespace markvm {

void CXmlIf::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlIf:  " << "(cond = " << m_cond << ")" << std::endl;
}

void CXmlElseIf::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlElseIf:  " << "(cond = " << m_cond << ")" << std::endl;
}

void CXmlFor::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlFor:  " << "(var = " << m_var << "  from = " << m_from << "  to = " << m_to << std::endl;
}

void CXmlWhile::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlWhile:  " << std::endl;
}

void CXmlBreak::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlBreak" << std::endl;
}

void CXmlContinue::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlContinue" << std::endl;
}

void CXmlGoto::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlGoto:  " << "(label = " << m_label << ")" << std::endl;
}

void CXmlExit::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlExit" << std::endl;
}

void CXmlReturn::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlReturn" << std::endl;
}

void CXmlAssert::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlAssert" << std::endl;
}

}  // namespace markvm
