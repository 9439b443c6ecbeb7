/*
 * Keeps a table of applications, each stored under a key made from its node's three ids and its
 * jno. GetKey builds that key for the manager's add, update and single-app remove calls, so an app
 * must have its address filled in before it is handed over. Lookups by node or by jno alone walk
 * the whole table. An app adds two data channel addresses to the base address, in its merge as
 * well as in its PDU form.
 */
#include "ZOLMApp.h"

namespace zolm {
namespace utils {

// Hashes the raw bytes of the key, so equal keys must agree in every byte, the reserved field
// included.
size_t ZOLMAppKeyHash::operator()(const ZOLMAppKey& key) const {
  return static_cast<size_t>(hash_bytes(&key, sizeof(key)));
}

void CZOLMApp::GetKey(ZOLMAppKey& key) const {
  key.datacenterid = GetDataCenterId();
  key.clusterid = GetClusterId();
  key.nodeid = GetNodeId();
  key.jno = m_jno;
  // Must have a fixed value, as the hash covers it: a leftover here would make the same app
  // impossible to find.
  key.reserved = 0;
}

// The base merge skips unset parts, but the channels are copied whenever they differ, so an empty
// channel in `other` clears the one here.
int CZOLMApp::Update(const CZOLMApp& other) {
  bool changed = CZOLMAddress::Update(other) == CYM_OK;
  if (m_datachannel != other.m_datachannel) {
    m_datachannel = other.m_datachannel;
    changed = true;
  }
  if (m_publicdatachannel != other.m_publicdatachannel) {
    m_publicdatachannel = other.m_publicdatachannel;
    changed = true;
  }
  return changed ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMApp::FromPdu(const ZOLMAppPDU* pdu) {
  FromPduStruct(&pdu->address);
  pdu_to_inetaddr(&pdu->datachannel, m_datachannel);
  pdu_to_inetaddr(&pdu->publicdatachannel, m_publicdatachannel);
}

void CZOLMApp::ToPdu(ZOLMAppPDU* pdu) const {
  ToPduStruct(&pdu->address);
  inetaddr_to_pdu(m_datachannel, &pdu->datachannel);
  inetaddr_to_pdu(m_publicdatachannel, &pdu->publicdatachannel);
}

int CZOLMAppsManager::AddApp(const CZOLMApp& app) {
  ZOLMAppKey key;
  app.GetKey(key);
  // The service number isn't part of the key, so a second service with the same node and jno is
  // refused as a duplicate.
  if (m_apps.count(key)) return CYM_ERROR_FAILURE;
  m_apps.emplace(key, app);
  return CYM_OK;
}

int CZOLMAppsManager::UpdateApp(const CZOLMApp& app) {
  ZOLMAppKey key;
  app.GetKey(key);
  auto it = m_apps.find(key);
  if (it == m_apps.end()) return CYM_ERROR_FAILURE;
  // Replaces the stored app as a whole, without the merge of CZOLMApp::Update.
  it->second = app;
  return CYM_OK;
}

int CZOLMAppsManager::RemoveApp(const CZOLMApp& app) {
  ZOLMAppKey key;
  app.GetKey(key);
  return m_apps.erase(key) ? CYM_OK : CYM_ERROR_FAILURE;
}

// Removes every app of one node and returns CYM_OK even when none matched.
int CZOLMAppsManager::RemoveApp(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) {
  for (auto it = m_apps.begin(); it != m_apps.end();) {
    const ZOLMAppKey& key = it->first;
    if (key.clusterid == clusterId && key.datacenterid == datacenterId && key.nodeid == nodeId) {
      // erase returns the next entry, as the erased iterator can't be advanced any more.
      it = m_apps.erase(it);
    } else {
      ++it;
    }
  }
  return CYM_OK;
}

int CZOLMAppsManager::RemoveApps(const CZOLMNodeAddress& node) {
  return RemoveApp(node.GetClusterId(), node.GetDataCenterId(), node.GetNodeId());
}

// The jno is unique only within a node. When several nodes use it, the first entry in the map's
// iteration order wins.
int CZOLMAppsManager::GetAppsByJno(uint16_t jno, CZOLMApp& out) const {
  for (const auto& entry : m_apps) {
    if (entry.first.jno == jno) {
      out = entry.second;
      return CYM_OK;
    }
  }
  return CYM_ERROR_FAILURE;
}

void CZOLMAppsManager::GetAppsList(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId,
                                   std::list<CZOLMApp>& out) const {
  for (const auto& entry : m_apps) {
    const ZOLMAppKey& key = entry.first;
    if (key.clusterid == clusterId && key.datacenterid == datacenterId && key.nodeid == nodeId) {
      // Appends, so entries already in the caller's list stay.
      out.push_back(entry.second);
    }
  }
}

void CZOLMAppsManager::GetAllAppsList(std::list<CZOLMApp>& out) const {
  for (const auto& entry : m_apps) out.push_back(entry.second);
}

int CZOLMAppsManager::SetAppDataChannel(const ZOLMAppKey& key, const CYMInetAddr& addr) {
  auto it = m_apps.find(key);
  if (it == m_apps.end()) return CYM_ERROR_FAILURE;
  it->second.SetDataChannel(addr);
  return CYM_OK;
}

// The callback runs in the middle of the iteration and must not add or remove apps.
void CZOLMAppsManager::DumpApps(const std::function<void(const CZOLMApp&)>& callback) const {
  if (!callback) return;
  for (const auto& entry : m_apps) callback(entry.second);
}

}  // namespace utils
}  // namespace zolm
