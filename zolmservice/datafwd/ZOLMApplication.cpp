#include "zolmservice/datafwd/ZOLMApplication.h"

#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

ZOLMAppKey KeyOf(const CZOLMApp& app) {
  ZOLMAppKey key;
  app.GetKey(key);
  return key;
}

CZOLMNodeZone* ZoneOf(CZOLMService* service) { return service ? service->GetNodeZone() : nullptr; }

}  // namespace

int CZOLMGlobalAppManager::AddApp(const CZOLMApp& app, bool sync) {
  auto it = m_apps.find(KeyOf(app));
  if (it == m_apps.end()) {
    m_apps.emplace(KeyOf(app), app);
    if (sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncAddApp(app, true);
  } else {
    it->second.Update(app);
    if (sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncUpdateApp(app, true);
  }
  return CYM_OK;
}

int CZOLMGlobalAppManager::RemoveApp(const CZOLMApp& app, bool sync) {
  if (m_apps.erase(KeyOf(app)) && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncRemoveApp(app, true);
  return CYM_OK;
}

void CZOLMGlobalAppManager::GetAppList(std::list<CZOLMApp>& out) const {
  for (const auto& entry : m_apps) out.push_back(entry.second);
}

int CZOLMLocalAppManager::AddApp(const CZOLMApp& app, bool sync) {
  const bool added = m_apps.emplace(KeyOf(app), app).second;
  if (added && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncAddApp(app, false);
  if (m_service) m_service->GetGlobalAppManager().AddApp(app, false);
  return added ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMLocalAppManager::RemoveApp(const CZOLMApp& app, bool sync) {
  const bool removed = m_apps.erase(KeyOf(app)) != 0;
  if (m_service) m_service->GetGlobalAppManager().RemoveApp(app, sync);
  if (removed && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncRemoveApp(app, false);
  return CYM_OK;
}

void CZOLMLocalAppManager::UpdatePublicDataAddr(const ZOLMAppKey& key, const CYMInetAddr& address) {
  auto it = m_apps.find(key);
  if (it != m_apps.end()) it->second.SetPublicDataChannel(address);
}

void CZOLMLocalAppManager::GetAppList(std::list<CZOLMApp>& out) const {
  for (const auto& entry : m_apps) out.push_back(entry.second);
}

const CZOLMApp* CZOLMLocalAppManager::FindApp(const ZOLMAppKey& key) const {
  auto it = m_apps.find(key);
  return it == m_apps.end() ? nullptr : &it->second;
}

}  // namespace zolmservice
}  // namespace zolm
