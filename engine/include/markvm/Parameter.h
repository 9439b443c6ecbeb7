// Arguments of a function call: one record per argument, and the call order.
#pragma once

#include <list>

#include "moxbase/moxbase.h"

namespace markvm {

class CDataTypeBase;

// One argument: its name, input expression, output target, whether it is
// passed by reference and the values bound to it (not owned; a copy shares
// them).
class CParameter {
 public:
  CParameter() = default;
  CParameter(const CYMString& name, const CYMString& in, const CYMString& out)
      : m_name(name), m_in(in), m_out(out) {}

  const CYMString& GetName() const { return m_name; }
  void SetName(const CYMString& name) { m_name = name; }
  const CYMString& GetIn() const { return m_in; }
  void SetIn(const CYMString& in) { m_in = in; }
  const CYMString& GetOut() const { return m_out; }
  void SetOut(const CYMString& out) { m_out = out; }
  bool GetReference() const { return m_reference; }
  void SetReference(bool reference) { m_reference = reference; }
  CDataTypeBase* GetInValue() const { return m_inValue; }
  void SetInValue(CDataTypeBase* value) { m_inValue = value; }
  CDataTypeBase* GetOutValue() const { return m_outValue; }
  void SetOutValue(CDataTypeBase* value) { m_outValue = value; }

 private:
  CYMString m_name;
  CYMString m_in;
  CYMString m_out;
  bool m_reference = false;
  CDataTypeBase* m_inValue = nullptr;
  CDataTypeBase* m_outValue = nullptr;
};

// The arguments of a call in call order. Holds pointers only: the parameters
// live elsewhere (the execution context's map) and outlive the list.
class CParameterList {
 public:
  typedef std::list<CParameter*> List;

  void PushBack(CParameter* parameter) { m_list.push_back(parameter); }
  // The first element; null when the list is empty.
  CParameter* Top() const { return m_list.empty() ? nullptr : m_list.front(); }
  // Removes the first element; nothing when the list is empty.
  void Pop() {
    if (!m_list.empty()) m_list.pop_front();
  }
  uint64_t Size() const { return m_list.size(); }
  void Clear() { m_list.clear(); }
  // The element count in decimal.
  CYMString toString() const { return U64ToStr(m_list.size()); }
  // Appends every element, first to last.
  void GetList(List& out) const { out.insert(out.end(), m_list.begin(), m_list.end()); }

 private:
  List m_list;
};

}  // namespace markvm
