#include "markvm/XmlStatements.h"

namespace markvm {

void CXmlSet::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlSet:  " << "(name=" << m_name << " paramname=" << m_paramName
     << " paramvarname=" << m_paramVarName << "  attr=" << m_attr << "  reset=" << m_reset << "  value=" << m_value
     << ")" << std::endl;
}

void CXmlLogConfig::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLogConfig:  " << "(level = " << m_level << "  dest = " << m_dest
     << "  m_content = " << get_content() << ")" << "\n" << std::endl;
}

namespace {

struct SMethodCode {
  const char* name;
  int32_t code;
};

const SMethodCode kApplicationMethods[] = {
    {"getParam", 1},
    {"setParam", 2},
    {"LocalCallRequest", 3},
};

}  // namespace

void CXmlApplication::set_method(const CYMString& method) {
  m_method = method;
  m_methodCode = 0;
  for (const SMethodCode& entry : kApplicationMethods) {
    if (method == entry.name) m_methodCode = entry.code;
  }
}

void CXmlApplication::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlApplication:  " << "(method = " << m_method << "  params = " << m_params
     << "  event = " << m_localEvent << ")" << std::endl;
}

void CXmlApplicationData::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlApplicationData:  " << "(content = " << get_content() << ")" << std::endl;
}

void CXmlTime::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlTime" << std::endl;
}

void CXmlWait::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlWait:  " << "(event = " << m_event << " TimeOut = " << m_timeout
     << " timeoutgoto = " << m_timeoutGoto << "  src = " << m_src << ")" << std::endl;
}

}  // namespace markvm
