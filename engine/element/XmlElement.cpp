/*
 * Implements the base node of a page tree and moves execution through it. The tree is held as the
 * parent's child list, the child's parent pointer and the next-sibling pointer; LinkChild and
 * UnlinkChild keep these in step, and a parent deletes its children. Execution has two forms: the
 * SetXIat methods store the next begin or end step in the context, one element at a time, while
 * ExecuteBody runs a whole subtree in one call. Clone copies nodes without their links and then
 * rebuilds the links.
 */
#include "markvm/XmlElement.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <typeinfo>

#include "markvm/XmlContext.h"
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
    // With no parent and no children left, the nested destructor has nothing to unlink or queue.
    delete element;
  }
}

// Parent, sibling, children and labels are left out, because they point into the source tree; the
// copy starts detached.
CXmlElement::CXmlElement(const CXmlElement& other)
    : IXmlElement(other),
      m_startLine(other.m_startLine),
      m_textLine(other.m_textLine),
      m_endLine(other.m_endLine),
      m_tagName(other.m_tagName),
      m_content(other.m_content),
      m_attributes(other.m_attributes),
      m_pageUrl(other.m_pageUrl) {}

CXmlElement* CXmlElement::CloneSelf() const { return new (std::nothrow) CXmlElement(*this); }

// Iterative like the destructor: each copied element's children are copied
// and attached in order, so the copy has the same shape whatever its depth.
CXmlElement* CXmlElement::Clone(bool deep) const {
  CXmlElement* top = CloneSelf();
  if (!top || !deep) return top;
  std::vector<std::pair<const CXmlElement*, CXmlElement*>> pending{{this, top}};
  while (!pending.empty()) {
    // Taking entries from the back does not disturb the order, since all children of one element
    // are linked within a single pass.
    auto entry = pending.back();
    pending.pop_back();
    for (const CXmlElement* child : entry.first->m_children) {
      CXmlElement* copy = child->CloneSelf();
      if (!copy) {
        // The copies made so far already hang below top, so deleting top frees them too.
        delete top;
        return nullptr;
      }
      entry.second->LinkChild(copy);
      pending.emplace_back(child, copy);
    }
  }
  return top;
}

// With the default steps the walk is depth first. For an element P with children A and B it goes
// begin P, begin A, end A, begin B, end B, end P; a childless element goes from begin to its own
// end.
int CXmlElement::SetXIatBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (!m_children.empty()) return context->SetXI(&CXmlElement::ExecBegin, m_children.front());
  return context->SetXI(&CXmlElement::ExecEnd, this);
}

int CXmlElement::SetXIatEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_next) return context->SetXI(&CXmlElement::ExecBegin, m_next);
  return context->SetXI(&CXmlElement::ExecEnd, m_parent);
}

// Makes the same choice as SetXIatBegin and SetXIatEnd but only reports it, without touching a
// context. At the end of an element with neither sibling nor parent it returns CYM_ERROR_FAILURE
// with a null element and operation.
int CXmlElement::GetNextElementXI(bool begin, CXmlElement** element, XmlStepOperation& operation) const {
  CXmlElement* next = nullptr;
  int rv = CYM_OK;
  if (begin) {
    if (!m_children.empty()) {
      next = m_children.front();
      operation = &CXmlElement::ExecBegin;
    } else {
      next = const_cast<CXmlElement*>(this);
      operation = &CXmlElement::ExecEnd;
    }
  } else if (m_next) {
    next = m_next;
    operation = &CXmlElement::ExecBegin;
  } else if (m_parent) {
    next = m_parent;
    operation = &CXmlElement::ExecEnd;
  } else {
    operation = nullptr;
    rv = CYM_ERROR_FAILURE;
  }
  if (element) *element = next;
  return rv;
}

int CXmlElement::Ergodic() {
  for (CXmlElement* child : m_children) child->Ergodic();
  return CYM_OK;
}

// Recursive: the parser bounds a page's depth (1024 levels).
int CXmlElement::ScanLabel(CXmlElement* domain) {
  if (m_children.empty()) return CYM_OK;
  // Children receive the nearest element above them for which IsDomain holds. This version only
  // passes it down and records no label.
  CXmlElement* inner = IsDomain() ? this : domain;
  for (CXmlElement* child : m_children) child->ScanLabel(inner);
  return CYM_OK;
}

// Runs the element before its children. A code other than CYM_OK stops the walk and is returned,
// so later siblings do not run; CXmlWait breaks off a body this way.
int CXmlElement::ExecuteBody(CXmlContext* context) {
  int rv = Execute(context);
  if (rv != CYM_OK) return rv;
  for (CXmlElement* child : m_children) {
    rv = child->ExecuteBody(context);
    if (rv != CYM_OK) return rv;
  }
  return CYM_OK;
}

// The list size stands for not found, so callers must compare before they use the index.
size_t CXmlElement::IndexOfChild(const CXmlElement* child) const {
  for (size_t i = 0; i < m_children.size(); ++i) {
    if (m_children[i] == child) return i;
  }
  return m_children.size();
}

// The child must be non-null and detached, since an old parent is not told. The former last
// child's m_next is set before the push, while back() still refers to it.
void CXmlElement::LinkChild(CXmlElement* child) {
  if (!m_children.empty()) m_children.back()->m_next = child;
  m_children.push_back(child);
  child->m_parent = this;
  child->m_next = nullptr;
}

// The index must be valid. For children A, B, C and index 1, A's m_next becomes C before B is
// erased. The child is not deleted, so the caller has to take charge of it.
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
  // The checks come first, so a refused move leaves the element where it was. LinkChild needs a
  // detached element. The result of RemoveChild is ignored because it also reports a list that has
  // become empty.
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

// No back pointer is kept, so the position is searched in the parent's list, in time proportional
// to its length.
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
  // Success is returned even when the topmost element is not a root, so callers must test the
  // output for null.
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

namespace {

// The unqualified class name of an element ("CXmlFor").
CYMString ClassNameOf(const CXmlElement* element) {
  // typeid on the dereferenced pointer gives the most derived class. For markvm::CXmlFor the last
  // "::" is at index 6, so the text from index 8, CXmlFor, is returned.
  const char* mangled = typeid(*element).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the buffer goes back through free, which accepts the
  // null of a failed call.
  free(demangled);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? CYMString(name) : CYMString(name.substr(colon + 2));
}

}  // namespace

int CXmlElement::GetParentOfType(const char* className, CXmlElement** out) const {
  if (className) {
    for (CXmlElement* e = m_parent; e; e = e->m_parent) {
      if (ClassNameOf(e) == className) {
        if (out) *out = e;
        return CYM_OK;
      }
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
    // Pushed in reverse so that the first child is on top and is dumped next.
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

// An element is not its own descendant, which is why AddToParent tests that case separately.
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

// A later label of the same name replaces the earlier one. The map holds plain pointers and does
// not own the elements.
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
