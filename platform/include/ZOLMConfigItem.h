// One key/value pair of the replicated configuration store.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMConfigItem {
 public:
  CZOLMConfigItem() = default;
  CZOLMConfigItem(const CYMString& key, const CYMString& value) : m_key(key), m_value(value) {}

  bool operator==(const CZOLMConfigItem& o) const { return m_key == o.m_key && m_value == o.m_value; }
  bool operator!=(const CZOLMConfigItem& o) const { return !(*this == o); }

  CYMString m_key;
  CYMString m_value;
};

}  // namespace utils
}  // namespace zolm
