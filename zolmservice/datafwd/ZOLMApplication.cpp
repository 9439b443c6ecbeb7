/*
 * Keeps application records in maps from key to a heap object, which the table holding the map
 * owns and deletes. The base class changes its own map and nothing else; the global and local
 * tables call it first, by qualified name, and then add their own steps. Adds, updates and
 * removals by record in the local table are repeated in the service's global table. Announcements
 * go through the node zone, where the last argument is true from the global table and false from
 * the local one. No lock is taken here, so calls on one table must not overlap.
 */
#include "zolmservice/datafwd/ZOLMApplication.h"

#include <new>
#include <vector>

#include "osal/osal.h"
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

// Null without a service or when the service has no zone. The tables still change in that case and
// just skip the announcement.
CZOLMNodeZone* ZoneOf(CZOLMService* service) { return service ? service->GetNodeZone() : nullptr; }

}  // namespace

// Shared rules.

CZOLMApplicationManager::~CZOLMApplicationManager() { CleanUp(); }

bool CZOLMApplicationManager::OnNode(const CZOLMApp& app, const CZOLMNodeAddress& node) {
  return app.GetClusterId() == node.GetClusterId() && app.GetDataCenterId() == node.GetDataCenterId() &&
         app.GetNodeId() == node.GetNodeId();
}

// A present key keeps its stored record; replacing its contents takes UpdateApp. The map owns the
// new object until a removal or CleanUp deletes it.
int CZOLMApplicationManager::AddApp(const CZOLMApp& app, bool /*sync*/) {
  const ZOLMAppKey key = KeyOf(app);
  if (m_apps.count(key)) return CYM_ERROR_FAILURE;
  CZOLMApplication* application = new (std::nothrow) CZOLMApplication(m_service, app);
  if (!application) return CYM_ERROR_FAILURE;
  m_apps.emplace(key, application);
  return CYM_OK;
}

int CZOLMApplicationManager::UpdateApp(const CZOLMApp& app, bool sync) {
  auto it = m_apps.find(KeyOf(app));
  if (it == m_apps.end()) {
    // Qualified so that the base version runs on a derived table too. A virtual call would enter
    // the derived AddApp, which announces an add, and the derived UpdateApp would then announce
    // the same record again as an update.
    CZOLMApplicationManager::AddApp(app, sync);
    return CYM_OK;
  }
  it->second->Update(app);
  return CYM_OK;
}

int CZOLMApplicationManager::RemoveApp(const ZOLMAppKey& key, bool /*sync*/) {
  auto it = m_apps.find(key);
  if (it == m_apps.end()) return CYM_OK;
  // The pointer is saved first because erase invalidates the iterator and frees only the map
  // entry, not the object.
  CZOLMApplication* application = it->second;
  m_apps.erase(it);
  delete application;
  return CYM_OK;
}

int CZOLMApplicationManager::RemoveApp(const CZOLMApp& app, bool sync) {
  // Qualified for the same reason as in UpdateApp: on the global table a virtual call would reach
  // its key overload, and one removal would be announced twice.
  return CZOLMApplicationManager::RemoveApp(KeyOf(app), sync);
}

int CZOLMApplicationManager::RemoveApps(const CZOLMNodeAddress& node, bool /*sync*/) {
  for (auto it = m_apps.begin(); it != m_apps.end();) {
    if (OnNode(it->second->GetApp(), node)) {
      delete it->second;
      // Continues from the iterator erase returns, since the erased one can no longer be advanced.
      it = m_apps.erase(it);
    } else {
      ++it;
    }
  }
  return CYM_OK;
}

int CZOLMApplicationManager::GetApp(const ZOLMAppKey& key, CZOLMApp& out) const {
  auto it = m_apps.find(key);
  if (it == m_apps.end()) return CYM_ERROR_FAILURE;
  out = it->second->GetApp();
  return CYM_OK;
}

// The pointer is borrowed: it dangles once the key is removed or the table is cleaned up.
CZOLMApplication* CZOLMApplicationManager::GetApplication(const ZOLMAppKey& key) const {
  auto it = m_apps.find(key);
  return it == m_apps.end() ? nullptr : it->second;
}

void CZOLMApplicationManager::GetAppList(std::list<CZOLMApp>& out) const {
  for (const auto& entry : m_apps) out.push_back(entry.second->GetApp());
}

void CZOLMApplicationManager::GetApplicationList(std::list<CZOLMApplication*>& out) const {
  for (const auto& entry : m_apps) out.push_back(entry.second);
}

void CZOLMApplicationManager::GetAppsByNode(const CZOLMNodeAddress& node, std::list<CZOLMApp>& out) const {
  osal_printf("CZOLMApplicationManager::GetAppsByNode map=%d\n", static_cast<int>(m_apps.size()));
  for (const auto& entry : m_apps) {
    if (OnNode(entry.second->GetApp(), node)) out.push_back(entry.second->GetApp());
  }
}

void CZOLMApplicationManager::GetAppListByNode(const CZOLMNodeAddress& node,
                                               std::list<CZOLMApplication*>& out) const {
  for (const auto& entry : m_apps) {
    if (OnNode(entry.second->GetApp(), node)) out.push_back(entry.second);
  }
}

// The visitor must not add or remove applications in this table, because the loop's iterator would
// not survive it.
void CZOLMApplicationManager::DumpApplications(const std::function<void(CZOLMApplication*)>& visit) const {
  for (const auto& entry : m_apps) visit(entry.second);
}

void CZOLMApplicationManager::UpdateLocalDataServer(const CYMInetAddr& address) {
  for (auto& entry : m_apps) entry.second->UpdateLocalDataServer(address);
}

void CZOLMApplicationManager::CleanUp() {
  // The swap empties the member map before the first delete, so the table never shows an entry
  // whose object is gone.
  AppMap apps;
  apps.swap(m_apps);
  for (auto& entry : apps) delete entry.second;
}

// Global table.

int CZOLMGlobalAppManager::AddApp(const CZOLMApp& app, bool sync) {
  const int rv = CZOLMApplicationManager::AddApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncAddApp(app, true);
  return rv;
}

int CZOLMGlobalAppManager::UpdateApp(const CZOLMApp& app, bool sync) {
  const int rv = CZOLMApplicationManager::UpdateApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncUpdateApp(app, true);
  return rv;
}

int CZOLMGlobalAppManager::RemoveApp(const CZOLMApp& app, bool sync) {
  const int rv = CZOLMApplicationManager::RemoveApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncRemoveApp(app, true);
  return rv;
}

int CZOLMGlobalAppManager::RemoveApp(const ZOLMAppKey& key, bool sync) {
  CZOLMApp held;
  // The announcement needs the full record, which the key cannot supply, so a copy is taken before
  // the removal. An absent key is not announced.
  const bool wasHeld = GetApp(key, held) == CYM_OK;
  CZOLMApplicationManager::RemoveApp(key, sync);
  if (wasHeld && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncRemoveApp(held, true);
  return CYM_OK;
}

int CZOLMGlobalAppManager::RemoveApps(const CZOLMNodeAddress& node, bool sync) {
  std::list<CZOLMApp> apps;
  // Copied before the removal, since afterwards nothing is left to name in the announcements.
  GetAppsByNode(node, apps);
  osal_printf("CZOLMGlobalAppManager::RemoveApps applist=%d\n", static_cast<int>(apps.size()));
  CZOLMApplicationManager::RemoveApps(node, sync);
  if (sync && ZoneOf(m_service)) {
    for (const CZOLMApp& app : apps) ZoneOf(m_service)->SyncRemoveApp(app, true);
  }
  return CYM_OK;
}

// Local table.

int CZOLMLocalAppManager::AddApp(const CZOLMApp& app, bool sync) {
  const int rv = CZOLMApplicationManager::AddApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncAddApp(app, false);
  // The flag is false because the zone call above has already told this node's processes. The
  // global result is ignored: the caller gets the local table's answer.
  if (m_service) m_service->GetGlobalAppManager().AddApp(app, false);
  return rv;
}

int CZOLMLocalAppManager::UpdateApp(const CZOLMApp& app, bool sync) {
  const int rv = CZOLMApplicationManager::UpdateApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncUpdateApp(app, false);
  if (m_service) m_service->GetGlobalAppManager().UpdateApp(app, false);
  return rv;
}

int CZOLMLocalAppManager::RemoveApp(const CZOLMApp& app, bool sync) {
  osal_printf("[INFO] ");
  osal_printf("CZOLMLocalAppManager::RemoveApp\n");
  const int rv = CZOLMApplicationManager::RemoveApp(app, sync);
  if (m_service) m_service->GetGlobalAppManager().RemoveApp(app, sync);
  if (rv == CYM_OK && sync && ZoneOf(m_service)) ZoneOf(m_service)->SyncRemoveApp(app, false);
  return rv;
}

void CZOLMLocalAppManager::UpdatePublicDataAddr(const ZOLMAppKey& key, const CYMInetAddr& address) {
  if (CZOLMApplication* application = GetApplication(key)) application->UpdatePublicDataServer(address);
}

void CZOLMLocalAppManager::SetSyncTimer(long seconds) {
  if (seconds == 0) m_timer.Cancel();
  m_periodSeconds = seconds;
}

int CZOLMLocalAppManager::StartSync() {
  // A repeating timer of period 0 is taken as off.
  if (m_periodSeconds <= 0) {
    // Negative periods end here too: SetSyncTimer(-5) only stores the value, so a timer started
    // earlier with 30 runs until this Cancel.
    m_timer.Cancel();
    return CYM_OK;
  }
  return m_timer.Schedule(this, CYMTimeValue(m_periodSeconds, 0), 0);
}

void CZOLMLocalAppManager::OnTimer(CYMTimerWrapperID* /*timer*/) {
  CZOLMNodeZone* zone = ZoneOf(m_service);
  if (!zone) return;
  std::vector<CZOLMApp> apps;
  apps.reserve(m_apps.size());
  // The records are copied first, so the announcements do not walk m_apps and a change to the
  // table during a zone call cannot upset the loop.
  for (const auto& entry : m_apps) apps.push_back(entry.second->GetApp());
  for (const CZOLMApp& app : apps) zone->SyncUpdateApp(app, false);
}

}  // namespace zolmservice
}  // namespace zolm
