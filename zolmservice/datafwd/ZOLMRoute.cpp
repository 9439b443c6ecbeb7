#include "zolmservice/datafwd/ZOLMRoute.h"

namespace zolm {
namespace zolmservice {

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
