/*
 * Stores configuration pairs in a persistent table and keeps the attached processes' copies in
 * step with it. Changes from a process's channel, the command line and a peer all meet in
 * ApplyChange, which parses the JSON, writes the table and, only if that succeeded, sends the
 * message to the accepted endpoints. The manager's lock covers single table operations and is
 * released before anything is sent. OnZOLTInit has to open the table before changes can be taken;
 * SyncConfig later gives one target the full set of rows.
 */
#include "zolmservice/management/ConfigurationProcess.h"

#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "ZOLMConfig.h"
#include "ZOLMFeatureLib.h"
#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/net/ZOLMTransport.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

// The styled {"key", "value"} of one row.
std::string ItemText(const CYMString& key, const CYMString& value) {
  Json::Value item(Json::objectValue);
  item["key"] = static_cast<const std::string&>(key);
  item["value"] = static_cast<const std::string&>(value);
  return utils::zolm_styled_json(item);
}

// Null while there is no service instance; a channel built then refuses every change, because its
// operations test the pointer.
CConfigurationProcess* ServiceConfiguration() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetConfiguration() : nullptr;
}

}  // namespace

// ------------------------------------------------------------ the table

int CConfigurationManager::Init() { return CYM_OK; }

int CConfigurationManager::InitDB() {
  const CYMString root = utils::GetZOLMRoot();
  const CYMString folder = root + "/system/database/config";
  // With an empty root the path would start at the top of the file system, so no folder is made
  // there.
  if (!root.empty()) CYMFile::Mkdir(folder);
  CYMMutexGuard guard(m_mutex);
  return m_table.OpenDB(folder + "/config.persis");
}

// Takes the lock itself, like the other table operations; none of them calls another while holding
// it, and new code should keep to that.
bool CConfigurationManager::IsOpen() {
  CYMMutexGuard guard(m_mutex);
  return m_table.IsOpen();
}

int CConfigurationManager::AddConfig(const CYMString& key, const CYMString& value) {
  // One guard spans the test and the write. If two threads add the same key at once, the first
  // stores its value and the second then reads it and fails; with separate locks both could pass
  // the test, and the later write would replace the earlier one.
  CYMMutexGuard guard(m_mutex);
  // Values are never empty in the table: a non-empty read is a stored key.
  if (!m_table.GetPersistentData(key).empty()) return CYM_ERROR_FAILURE;
  return m_table.SetPersistentData(key, value);
}

int CConfigurationManager::UpdateConfig(const CYMString& key, const CYMString& value) {
  CYMMutexGuard guard(m_mutex);
  return m_table.UpdatePersistentData(key, value);
}

int CConfigurationManager::RemoveConfig(const CYMString& key) {
  CYMMutexGuard guard(m_mutex);
  return m_table.RemovePersistentData(key);
}

int CConfigurationManager::LookupConfig(const CYMString& key, CYMString& value) {
  CYMMutexGuard guard(m_mutex);
  value = m_table.GetPersistentData(key);
  return CYM_OK;
}

int CConfigurationManager::GetAllData(ZOLMConfigItemMap& out) {
  CYMMutexGuard guard(m_mutex);
  return m_table.GetAllData(out);
}

int CConfigurationManager::SetConfig(const CYMString& key, const CYMString& value) {
  CYMMutexGuard guard(m_mutex);
  // No test for a stored key, unlike AddConfig: a value left from an earlier run is overwritten.
  return m_table.SetPersistentData(key, value);
}

namespace {

// The rows' texts, read under the table's lock and sent without it.
template <class Send>
int SendEveryRow(CConfigurationManager& manager, Send send) {
  // Works on a copy of the rows, so a slow receiver does not hold the table's lock against the
  // other thread. The map is unordered, so receivers must not rely on the order of the rows.
  ZOLMConfigItemMap rows;
  if (manager.GetAllData(rows) != CYM_OK) return CYM_ERROR_FAILURE;
  for (const auto& row : rows) send(ItemText(row.first, row.second));
  return CYM_OK;
}

}  // namespace

int CConfigurationManager::SyncConfig(CZOLMServerEndpoint* endpoint) {
  if (!endpoint) return CYM_ERROR_FAILURE;
  return SendEveryRow(*this, [endpoint](const std::string& text) {
    endpoint->SendZOLMMessage(utils::ZOLM_CONFIG_ADD, 0, text.data(), text.size());
  });
}

int CConfigurationManager::SyncConfig(CConfigurationLibhannel* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  return SendEveryRow(*this, [channel](const std::string& text) {
    channel->SendToPeer(utils::ZOLM_CONFIG_ADD, 0, text.data(), text.size());
  });
}

int CConfigurationManager::SyncConfig(CZOLMTransport* peer) {
  if (!peer) return CYM_ERROR_FAILURE;
  return SendEveryRow(*this, [peer](const std::string& text) {
    // The block refers to the row's text and does not own it. The text is a temporary of
    // SendEveryRow that lives until this callback returns.
    CYMMessageBlock block(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
    peer->SendAddConfig(block);
  });
}

// ------------------------------------------------------------ the service object

int CConfigurationProcess::OnZOLTInit(void* /*cookie*/) {
  utils::CZOLMConfig* config = utils::CZOLMConfig::Instance();
  m_manager.Init();
  m_manager.InitDB();
  // Asks the table itself, as InitDB's result is not kept. Stopping here avoids a failing write
  // for each setting, and the service starts without a store.
  if (!m_manager.IsOpen()) {
    CYM_TRACE(0, "CConfigurationProcess::OnZOLTInit, the configuration store has no table");
    return CYM_OK;
  }
  utils::ZOLMConfigMap map;
  // Fills a local copy, so erasing the secrets below leaves the running configuration whole.
  // Without a configuration the map stays empty and the table keeps just the rows it already had.
  if (config) config->GetConfigMap(map);
  // No secret setting (the password, the guards) is stored, sent to a
  // process or listed.
  utils::CZOLMConfig::EraseSecrets(map);
  // Writes straight to the table and sends nothing. Rows whose key is not in the configuration
  // stay as they were.
  for (const auto& entry : map) m_manager.SetConfig(entry.first, entry.second);
  CYM_TRACE(2, "CConfigurationProcess::OnZOLTInit, the configuration store is open with "
                   << static_cast<unsigned long>(map.size()) << " settings of the configuration");
  return CYM_OK;
}

void CConfigurationProcess::SendToAllChannel(uint16_t type, uint32_t argument, const char* data, size_t length) {
  if (!m_owner) return;
  std::list<CZOLMServerEndpoint*> endpoints;
  m_owner->GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) {
    // A peer whose registration was not accepted (not authenticated yet)
    // hears nothing of the store; it gets the whole table once it is.
    if (!endpoint || !endpoint->IsAccepted()) continue;
    // The reference keeps the endpoint alive until its send has returned, even if the send leads
    // to other references being dropped.
    CYMAutoPtr<CZOLMServerEndpoint> hold(endpoint);
    endpoint->SendZOLMMessage(type, argument, data, length);
  }
}

int CConfigurationProcess::ApplyChange(uint16_t type, const char* data, size_t length) {
  // Tested first because the branches below treat whatever is neither a removal nor an add as an
  // update.
  if (type != utils::ZOLM_CONFIG_ADD && type != utils::ZOLM_CONFIG_REMOVE && type != utils::ZOLM_CONFIG_UPDATE)
    return CYM_ERROR_FAILURE;
  Json::Value body;
  if (!CZOLMFeatureLib::ParseJsonBody(data, length, body)) return CYM_ERROR_FAILURE;
  const CYMString key = CZOLMFeatureLib::JsonText(body, "key");
  int rv = CYM_ERROR_FAILURE;
  if (type == utils::ZOLM_CONFIG_REMOVE) {
    CYM_TRACE(3, "CConfigurationLibhannel::RemoveConfig strkey=" << utils::ZOLMPrintableText(key));
    rv = m_manager.RemoveConfig(key);
  } else {
    const CYMString value = CZOLMFeatureLib::JsonText(body, "value");
    if (type == utils::ZOLM_CONFIG_ADD) {
      CYM_TRACE(3, "CConfigurationLibhannel::AddConfig, strkey=" << utils::ZOLMPrintableText(key)
                                                                  << ",strvalue=" << utils::ZOLMPrintableText(value));
      rv = m_manager.AddConfig(key, value);
    } else {
      CYM_TRACE(3, "CConfigurationLibhannel::UpdateConfig strkey=" << utils::ZOLMPrintableText(key));
      rv = m_manager.UpdateConfig(key, value);
    }
  }
  // The table decides before anyone is told, so no copy takes a change the store refused. With "a"
  // stored as "1", an add of "a" as "2" fails and nothing is sent, while an update to "2" is
  // stored and sent. Removing an absent key counts as success and is sent too.
  if (rv != CYM_OK) return CYM_ERROR_FAILURE;
  // Sends the received bytes, not a text rebuilt from key and value, so further members of the
  // body reach the processes although the table ignores them.
  SendToAllChannel(type, 0, data, length);
  return CYM_OK;
}

int CConfigurationProcess::AddConfig(const CYMString& key, const CYMString& value) {
  const std::string text = ItemText(key, value);
  return ApplyChange(utils::ZOLM_CONFIG_ADD, text.data(), text.size());
}

int CConfigurationProcess::RemoveConfig(const CYMString& key) {
  // Only the key is needed: ApplyChange does not read a value for a removal.
  Json::Value item(Json::objectValue);
  item["key"] = static_cast<const std::string&>(key);
  const std::string text = utils::zolm_styled_json(item);
  return ApplyChange(utils::ZOLM_CONFIG_REMOVE, text.data(), text.size());
}

// From here on a peer's change is handled like a local one. ApplyChange sends it to endpoints only
// and not to peer channels, so it does not travel back to the peer.
int CConfigurationProcess::OnPeerConfigAdd(const char* data, size_t length) {
  return ApplyChange(utils::ZOLM_CONFIG_ADD, data, length);
}
int CConfigurationProcess::OnPeerConfigRemove(const char* data, size_t length) {
  return ApplyChange(utils::ZOLM_CONFIG_REMOVE, data, length);
}
int CConfigurationProcess::OnPeerConfigUpdate(const char* data, size_t length) {
  return ApplyChange(utils::ZOLM_CONFIG_UPDATE, data, length);
}

// ------------------------------------------------------------ a process's channel

CConfigurationLibhannel::CConfigurationLibhannel(CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the configuration store", endpoint), m_process(ServiceConfiguration()) {}

// Takes the store from the caller instead of looking up the service's; with a null one every
// change is refused.
CConfigurationLibhannel::CConfigurationLibhannel(CConfigurationProcess* process, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the configuration store", endpoint), m_process(process) {}

int CConfigurationLibhannel::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  // Counted before the type is looked at, so refused changes and unknown types count as well.
  ++m_count;
  switch (type) {
    case utils::ZOLM_CONFIG_ADD:
      return AddConfig(body, length);
    case utils::ZOLM_CONFIG_REMOVE:
      return RemoveConfig(body, length);
    case utils::ZOLM_CONFIG_UPDATE:
      return UpdateConfig(body, length);
    default:
      return CYM_ERROR_FAILURE;
  }
}

int CConfigurationLibhannel::AddConfig(const char* data, size_t length) {
  return m_process ? m_process->ApplyChange(utils::ZOLM_CONFIG_ADD, data, length) : CYM_ERROR_FAILURE;
}

int CConfigurationLibhannel::RemoveConfig(const char* data, size_t length) {
  return m_process ? m_process->ApplyChange(utils::ZOLM_CONFIG_REMOVE, data, length) : CYM_ERROR_FAILURE;
}

int CConfigurationLibhannel::UpdateConfig(const char* data, size_t length) {
  return m_process ? m_process->ApplyChange(utils::ZOLM_CONFIG_UPDATE, data, length) : CYM_ERROR_FAILURE;
}

// Reaches this channel's process alone and leaves the table untouched, whereas a change made
// through ApplyChange goes to all accepted endpoints.
int CConfigurationLibhannel::SendToPeer(uint16_t type, uint32_t argument, const char* data, size_t length) {
  return m_endpoint ? m_endpoint->SendZOLMMessage(type, argument, data, length) : CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
