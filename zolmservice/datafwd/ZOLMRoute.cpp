#include "zolmservice/datafwd/ZOLMRoute.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

void CZOLMBuildTopology::BuildTop() {
  ++m_buildRequests;
  ZOLM_NOT_AVAILABLE("CZOLMBuildTopology::BuildTop, the shortest-path rebuild");
}

int CZOLMRouterManager::AddItem(RouteLocationKey& key, CZOLMRouterItem* item) {
  return m_items.emplace(key, item).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMRouterManager::RemoveItem(RouteLocationKey& key) {
  return m_items.erase(key) ? CYM_OK : CYM_ERROR_FAILURE;
}

CZOLMRouterItem* CZOLMRouterManager::GetItem(const RouteLocationKey& key) const {
  auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second;
}

}  // namespace zolmservice
}  // namespace zolm
