// The engine's name-to-text map: events, calls and their answers, element
// attributes and every parameter block that crosses a thread travel as one.
#pragma once

#include <functional>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace markvm {

// Not locked: one thread fills it; it is copied, never shared, when it goes
// to another thread.
class XMLParams {
 public:
  typedef std::function<void(const CYMString& name, const CYMString& value)> Visitor;

  XMLParams();
  XMLParams(const XMLParams& other) = default;
  XMLParams& operator=(const XMLParams& other);
  ~XMLParams() = default;
  // Exchanges the entries of the two maps (no copies).
  void Swap(XMLParams& other) { m_params.swap(other.m_params); }

  uint64_t GetCount() const { return m_params.size(); }
  // An existing name takes the new value.
  void AddParam(const CYMString& name, const CYMString& value);
  void AddParam(CYMString&& name, CYMString&& value);
  void RemoveParam(const CYMString& name);
  // The empty text for an absent name.
  CYMString GetParam(const CYMString& name) const;
  // Calls `visitor` once per entry in the map's order; an empty visitor is
  // ignored.
  void DumpParams(const Visitor& visitor) const;

 private:
  std::unordered_map<CYMString, CYMString, CYMStringHash> m_params;
};

}  // namespace markvm
