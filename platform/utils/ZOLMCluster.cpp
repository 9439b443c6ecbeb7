/*
 * Merges another record into this one: a zero field there keeps the value here, so zero is never
 * copied.
 */
#include "ZOLMCluster.h"

namespace zolm {
namespace utils {

void CZOLMCluster::Update(const CZOLMCluster& other) {
  if (other.m_value) m_value = other.m_value;
  if (other.m_flag1) m_flag1 = other.m_flag1;
  if (other.m_flag2) m_flag2 = other.m_flag2;
  if (other.m_word) m_word = other.m_word;
  if (other.m_flag3) m_flag3 = other.m_flag3;
}

}  // namespace utils
}  // namespace zolm
