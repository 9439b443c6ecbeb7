// A cluster descriptor of the shared library (the service has a cluster
// object of its own).
#pragma once

#include <cstdint>

namespace zolm {
namespace utils {

class CZOLMCluster {
 public:
  CZOLMCluster() = default;
  // Keeps the low 32 bits of `value`; the flags start set.
  CZOLMCluster(uint32_t clusterId, uint64_t value)
      : m_clusterid(clusterId), m_value(static_cast<uint32_t>(value)), m_flag1(1), m_flag2(1), m_flag3(1) {}

  bool operator==(const CZOLMCluster& o) const {
    return m_clusterid == o.m_clusterid && m_value == o.m_value && m_flag1 == o.m_flag1 &&
           m_flag2 == o.m_flag2 && m_flag3 == o.m_flag3 && m_word == o.m_word;
  }
  bool operator!=(const CZOLMCluster& o) const { return !(*this == o); }

  // Takes each non-zero value, flag and word of `other`; the id stays.
  void Update(const CZOLMCluster& other);

  uint32_t m_clusterid = 0;
  uint32_t m_value = 0;
  uint8_t m_flag1 = 0;
  uint8_t m_flag2 = 0;
  uint8_t m_flag3 = 0;
  uint32_t m_word = 1;
};

}  // namespace utils
}  // namespace zolm
