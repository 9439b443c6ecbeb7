// An ordered list of HTTP/2 header fields. Names compare without regard to
// letter case; adding a name that is present replaces its value in place.
#pragma once

#include <strings.h>

#include <functional>
#include <utility>
#include <vector>

#include "moxbase/YMString.h"

namespace auxkit {

class Http2Headers {
 public:
  using CYMString = moxbase::CYMString;
  using Visitor = std::function<void(const CYMString& name, const CYMString& value)>;

  // Sets the value of `name` (keeping its first position) or appends it.
  void AddHeader(const CYMString& name, const CYMString& value) {
    for (auto& field : m_Fields) {
      if (Same(field.first, name)) {
        field.second = value;
        return;
      }
    }
    m_Fields.emplace_back(name, value);
  }
  void AddHeader(CYMString&& name, CYMString&& value) {
    for (auto& field : m_Fields) {
      if (Same(field.first, name)) {
        field.second = std::move(value);
        return;
      }
    }
    m_Fields.emplace_back(std::move(name), std::move(value));
  }
  // Room for `count` fields without growing.
  void Reserve(size_t count) { m_Fields.reserve(count); }
  void RemoveHeader(const CYMString& name) {
    for (auto it = m_Fields.begin(); it != m_Fields.end(); ++it) {
      if (Same(it->first, name)) {
        m_Fields.erase(it);
        return;
      }
    }
  }
  void Clear() { m_Fields.clear(); }
  // The value of `name`, empty when absent.
  CYMString GetHeader(const CYMString& name) const {
    for (const auto& field : m_Fields)
      if (Same(field.first, name)) return field.second;
    return CYMString();
  }
  size_t GetSize() const { return m_Fields.size(); }
  // `other` becomes a copy of this list.
  void CopyDataTo(Http2Headers& other) const {
    if (&other != this) other.m_Fields = m_Fields;
  }
  // Every field, in the order it was first added.
  void DumpHeader(const Visitor& visitor) const {
    for (const auto& field : m_Fields) visitor(field.first, field.second);
  }

 private:
  static bool Same(const CYMString& a, const CYMString& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
  std::vector<std::pair<CYMString, CYMString>> m_Fields;
};

}  // namespace auxkit
