#include "markvm/XmlRoot.h"

namespace markvm {

namespace {

template <class Map, class T>
int Register(Map& map, const CYMString& name, T* element) {
  return map.emplace(name, element).second ? CYM_OK : CYM_ERROR_FOUND;
}

template <class Map, class T>
int Lookup(const Map& map, const CYMString& name, T** out) {
  auto it = map.find(name);
  T* element = it == map.end() ? nullptr : it->second;
  if (out) *out = element;
  return element ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

}  // namespace

int CXmlRoot::SetFunction(const CYMString& name, CXmlFunction* function) {
  return Register(m_functions, name, function);
}

int CXmlRoot::GetFunction(const CYMString& name, CXmlFunction** out) const {
  return Lookup(m_functions, name, out);
}

int CXmlRoot::SetClass(const CYMString& name, CXmlClass* element) { return Register(m_classes, name, element); }

int CXmlRoot::GetClass(const CYMString& name, CXmlClass** out) const { return Lookup(m_classes, name, out); }

int CXmlRoot::SetEvents(CXmlEvents* events) {
  m_events = events;
  return CYM_OK;
}

int CXmlRoot::GetEvents(CXmlEvents** out) const {
  if (out) *out = m_events;
  return m_events ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

int CXmlRoot::InsertLoad(const CYMString& pageUrl, const CYMString& src) {
  m_loads.push_back(SLoadInfo{pageUrl, src});
  return CYM_OK;
}

int CXmlRoot::PopLoad(SLoadInfo& out) {
  if (m_loads.empty()) return CYM_ERROR_NOT_FOUND;
  out = m_loads.front();
  m_loads.pop_front();
  return CYM_OK;
}

void CXmlRoot::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlRoot:  " << "(id = " << m_id << "  scope = " << m_scope << ")" << std::endl;
}

void CXmlEvents::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlEvents" << std::endl;
}

void CXmlLabel::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLabel:  " << "(name = " << m_name << ")" << std::endl;
}

void CXmlEnd::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlEnd" << std::endl;
}

}  // namespace markvm
