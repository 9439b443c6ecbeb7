/*
 * Keeps named text parameters in a hash map, where a later value for a name replaces the earlier
 * one.
 */
#include "markvm/XmlParams.h"

namespace markvm {

XMLParams::XMLParams() { m_params.max_load_factor(1.0f); }

XMLParams& XMLParams::operator=(const XMLParams& other) {
  // Clearing first would empty the source of a self-assignment.
  if (this != &other) {
    m_params.clear();
    m_params.insert(other.m_params.begin(), other.m_params.end());
  }
  return *this;
}

void XMLParams::AddParam(const CYMString& name, const CYMString& value) { m_params[name] = value; }

void XMLParams::AddParam(CYMString&& name, CYMString&& value) {
  m_params.insert_or_assign(std::move(name), std::move(value));
}

void XMLParams::RemoveParam(const CYMString& name) { m_params.erase(name); }

// A missing name and a name stored with an empty value look the same to the caller.
CYMString XMLParams::GetParam(const CYMString& name) const {
  auto it = m_params.find(name);
  return it == m_params.end() ? CYMString() : it->second;
}

void XMLParams::DumpParams(const Visitor& visitor) const {
  if (!visitor) return;
  for (const auto& entry : m_params) visitor(entry.first, entry.second);
}

}  // namespace markvm
