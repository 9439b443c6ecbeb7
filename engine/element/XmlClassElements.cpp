/*
 * Registers a class element with the page root and writes text dumps of the class, section, new
 * and delete elements. Each dump indents by the caller's depth and writes one header line with its
 * own attributes.
 */
#include "markvm/XmlClassElements.h"

#include "markvm/XmlRoot.h"
#include "element/XmlRootMerge.h"

namespace markvm {

// A null root means there is nothing to merge into and counts as success. Otherwise MergeNamedCopy
// gets m_name with the root's class getter and setter, so classes go through the class table.
int CXmlClass::MergeToRoot(CXmlRoot* root) {
  if (!root) return CYM_OK;
  return MergeNamedCopy(this, root, m_name, &CXmlRoot::GetClass, &CXmlRoot::SetClass);
}

void CXmlClass::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  // The value printed as scope is m_extend, the name of the base class.
  os << "Begin Dump CXmlClass:  " << "(id = " << m_name << "  scope = " << m_extend << ")" << std::endl;
}

void CXmlPrivate::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlPrivate" << std::endl;
}

void CXmlPublic::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlPublic" << std::endl;
}

void CXmlProtected::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlProtected" << std::endl;
}

void CXmlNew::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlNew:  " << "(m_classname = " << m_className << "  m_name = " << m_name << ")" << std::endl;
}

void CXmlDelete::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlDelete:  " << "  m_name = " << m_name << ")" << std::endl;
}

}  // namespace markvm
