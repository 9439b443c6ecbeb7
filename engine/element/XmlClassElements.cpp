#include "markvm/XmlClassElements.h"

#include "markvm/XmlRoot.h"

namespace markvm {

int CXmlClass::MergeToRoot(CXmlRoot* root) {
  if (!root) return CYM_OK;
  CXmlClass* existing = nullptr;
  if (root->GetClass(m_name, &existing) != CYM_ERROR_NAME_NOT_FOUND) return CYM_OK;
  CXmlElement* copy = Clone(true);
  auto* element = dynamic_cast<CXmlClass*>(copy);
  if (!element) {
    delete copy;
    return CYM_ERROR_FAILURE;
  }
  root->AddChild(element);
  return root->SetClass(m_name, element) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CXmlClass::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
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
