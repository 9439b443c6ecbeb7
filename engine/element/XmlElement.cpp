#include "markvm/XmlElement.h"

#include <deque>
#include <iomanip>

#include "markvm/XmlRoot.h"

namespace markvm {

// Iterative, so that neither the depth nor the width of a tree can exhaust
// the stack or turn destruction quadratic: every descendant is detached from
// its parent before it is deleted, so no destructor below walks a parent's
// list.
CXmlElement::~CXmlElement() {
  if (m_parent) {
    size_t index = m_parent->IndexOfChild(this);
    if (index < m_parent->m_children.size()) m_parent->UnlinkChild(index);
  }
  std::deque<CXmlElement*> pending(m_children.begin(), m_children.end());
  m_children.clear();
  while (!pending.empty()) {
    CXmlElement* element = pending.front();
    pending.pop_front();
    pending.insert(pending.end(), element->m_children.begin(), element->m_children.end());
    for (CXmlElement* child : element->m_children) {
      child->m_parent = nullptr;
      child->m_next = nullptr;
    }
    element->m_children.clear();
    element->m_parent = nullptr;
    element->m_next = nullptr;
    delete element;
  }
}

int CXmlElement::ExecuteBody(CXmlContext* context) {
  int rv = Execute(context);
  if (rv != CYM_OK) return rv;
  for (CXmlElement* child : m_children) {
    rv = child->ExecuteBody(context);
    if (rv != CYM_OK) return rv;
  }
  return CYM_OK;
}

size_t CXmlElement::IndexOfChild(const CXmlElement* child) const {
  for (size_t i = 0; i < m_children.size(); ++i) {
    if (m_children[i] == child) return i;
  }
  return m_children.size();
}

void CXmlElement::LinkChild(CXmlElement* child) {
  if (!m_children.empty()) m_children.back()->m_next = child;
  m_children.push_back(child);
  child->m_parent = this;
  child->m_next = nullptr;
}

void CXmlElement::UnlinkChild(size_t index) {
  CXmlElement* child = m_children[index];
  if (index > 0) m_children[index - 1]->m_next = child->m_next;
  m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(index));
  child->m_parent = nullptr;
  child->m_next = nullptr;
}

int CXmlElement::AddChild(CXmlElement* child) {
  if (!child) return CYM_ERROR_INVALID_ARG;
  if (child->m_parent == this) return CYM_OK;
  return child->AddToParent(this);
}

int CXmlElement::AddToParent(CXmlElement* parent) {
  if (!parent) return CYM_ERROR_INVALID_ARG;
  if (parent == m_parent) return CYM_OK;
  // An element can never become its own ancestor: that would make a cycle
  // that no parent owns. (A leaf is nobody's ancestor, so the parser's
  // appends of new elements skip the climb.)
  if (parent == this || (!m_children.empty() && parent->IsDescendantOf(this))) return CYM_ERROR_INVALID_ARG;
  if (m_parent) m_parent->RemoveChild(this);
  parent->LinkChild(this);
  return CYM_OK;
}

int CXmlElement::RemoveChild(CXmlElement* child) {
  if (!child) return CYM_ERROR_INVALID_ARG;
  size_t index = IndexOfChild(child);
  if (index == m_children.size()) return CYM_OK;
  UnlinkChild(index);
  CXmlElement* last = nullptr;
  return GetLastChild(&last);
}

int CXmlElement::RemoveFromParent(CXmlElement* parent) {
  if (!parent) return CYM_ERROR_INVALID_ARG;
  if (parent != m_parent) return CYM_OK;
  return parent->RemoveChild(this);
}

namespace {

int Answer(CXmlElement* element, CXmlElement** out) {
  if (out) *out = element;
  return element ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

}  // namespace

int CXmlElement::GetFirstChild(CXmlElement** out) const {
  return Answer(m_children.empty() ? nullptr : m_children.front(), out);
}

int CXmlElement::GetLastChild(CXmlElement** out) const {
  return Answer(m_children.empty() ? nullptr : m_children.back(), out);
}

int CXmlElement::GetParent(CXmlElement** out) const { return Answer(m_parent, out); }

int CXmlElement::GetNext(CXmlElement** out) const { return Answer(m_next, out); }

int CXmlElement::GetPrev(CXmlElement** out) const {
  CXmlElement* prev = nullptr;
  if (m_parent) {
    size_t index = m_parent->IndexOfChild(this);
    if (index > 0 && index < m_parent->m_children.size()) prev = m_parent->m_children[index - 1];
  }
  return Answer(prev, out);
}

// Climbs every time instead of caching the answer: a cached root would
// dangle once a subtree is detached and its old root destroyed.
int CXmlElement::GetRoot(CXmlRoot** out) const {
  const CXmlElement* top = this;
  while (top->m_parent) top = top->m_parent;
  CXmlRoot* root = nullptr;
  if (top->GetElementName() == "root") root = dynamic_cast<CXmlRoot*>(const_cast<CXmlElement*>(top));
  if (out) *out = root;
  return CYM_OK;
}

int CXmlElement::GetChildren(ElementList& out) const {
  out = m_children;
  return CYM_OK;
}

int CXmlElement::GetParentOfType(ELEM_TYPE type, CXmlElement** out) const {
  for (CXmlElement* e = m_parent; e; e = e->m_parent) {
    if (e->GetType() == type) {
      if (out) *out = e;
      return CYM_OK;
    }
  }
  if (out) *out = nullptr;
  return CYM_ERROR_NAME_NOT_FOUND;
}

void CXmlElement::DumpIndent(unsigned indent, std::ostream& os) {
  os << std::setw(static_cast<int>(2 * indent)) << "";
}

void CXmlElement::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlElement" << "( tag = " << m_tagName << " content = " << m_content;
  for (const auto& attribute : m_attributes) os << " " << attribute.first << "=" << attribute.second << " ";
  os << std::endl;
}

void CXmlElement::DumpAll(unsigned indent, std::ostream& os) const {
  // Depth-first with an explicit stack, children in document order.
  std::vector<std::pair<const CXmlElement*, unsigned>> stack{{this, indent}};
  while (!stack.empty()) {
    auto top = stack.back();
    stack.pop_back();
    top.first->Dump(top.second, os);
    const ElementList& children = top.first->m_children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, top.second + 1);
  }
}

uint64_t CXmlElement::Size() const {
  uint64_t count = 0;
  std::vector<const CXmlElement*> stack{this};
  while (!stack.empty()) {
    const CXmlElement* e = stack.back();
    stack.pop_back();
    ++count;
    stack.insert(stack.end(), e->m_children.begin(), e->m_children.end());
  }
  return count;
}

bool CXmlElement::IsDescendantOf(const CXmlElement* element) const {
  if (!element) return false;
  for (const CXmlElement* e = m_parent; e; e = e->m_parent) {
    if (e == element) return true;
  }
  return false;
}

bool CXmlElement::IsAncestorOf(const CXmlElement* element) const {
  return element && element->IsDescendantOf(this);
}

int CXmlElement::SetLabel(const CYMString& name, CXmlElement* element) {
  m_labels[name] = element;
  return CYM_OK;
}

int CXmlElement::GetLabel(const CYMString& name, CXmlElement** out) const {
  auto it = m_labels.find(name);
  CXmlElement* element = it == m_labels.end() ? nullptr : it->second;
  if (out) *out = element;
  return element ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

}  // namespace markvm
