/*
 * Keeps a local copy of the configuration and asks the service to change it. Requests only send;
 * the copy changes when the service's announcement reaches OnZOLMMessage, which then tells the
 * sinks. A LookupConfig straight after AddConfig can therefore still miss the key.
 */
#include "ZOLMConfigLib.h"
#include "ZOLMMessage.h"

#include <json/json.h>

#include <string>

namespace zolm {

namespace {

Json::Value Item(const CYMString& key) {
  Json::Value body(Json::objectValue);
  // Built from pointer and size, so a zero byte inside the key does not cut it short.
  body["key"] = std::string(key.data(), key.size());
  return body;
}

Json::Value Item(const CYMString& key, const CYMString& value) {
  Json::Value body = Item(key);
  body["value"] = std::string(value.data(), value.size());
  return body;
}
}  // namespace

int CZOLMConfigLib::AddConfig(const CYMString& key, const CYMString& value) {
  return SendJson(utils::ZOLM_CONFIG_ADD, 0, Item(key, value));
}

int CZOLMConfigLib::RemoveConfig(const CYMString& key) { return SendJson(utils::ZOLM_CONFIG_REMOVE, 0, Item(key)); }

int CZOLMConfigLib::UpdateConfig(const CYMString& key, const CYMString& value) {
  return SendJson(utils::ZOLM_CONFIG_UPDATE, 0, Item(key, value));
}

int CZOLMConfigLib::LookupConfig(const CYMString& key, CYMString& value) {
  auto it = m_items.find(key);
  if (it == m_items.end()) return CYM_ERROR_FAILURE;
  value = it->second;
  return CYM_OK;
}

void CZOLMConfigLib::GetAll(std::list<utils::CZOLMConfigItem>& items) {
  for (const auto& entry : m_items) items.emplace_back(entry.first, entry.second);
}

void CZOLMConfigLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type != utils::ZOLM_CONFIG_ADD && type != utils::ZOLM_CONFIG_REMOVE && type != utils::ZOLM_CONFIG_UPDATE) return;
  Json::Value body;
  if (!ParseJsonBody(data, length, body)) return;
  const CYMString key(JsonText(body, "key"));
  if (type == utils::ZOLM_CONFIG_REMOVE) {
    auto it = m_items.find(key);
    if (it == m_items.end()) return;
    // Copied before the erase destroys the entry, because the sinks are given the old value.
    const CYMString old = it->second;
    m_items.erase(it);
    // The map is changed before the sinks are called, here and below, so a sink that calls
    // LookupConfig sees the new state.
    m_sinks.Notify([&](IZOLMConfigurationSink* s) { s->OnConfigRemove(key, old); });
    return;
  }
  const CYMString value(JsonText(body, "value"));
  auto it = m_items.find(key);
  if (type == utils::ZOLM_CONFIG_ADD) {
    // Pairs announced again at a new registration end here, without a second OnConfigAdd.
    if (it != m_items.end()) return;
    m_items.emplace(key, value);
    m_sinks.Notify([&](IZOLMConfigurationSink* s) { s->OnConfigAdd(key, value); });
    return;
  }
  // The absent test must come first, since the end iterator cannot be read.
  if (it == m_items.end() || it->second == value) return;
  it->second = value;
  m_sinks.Notify([&](IZOLMConfigurationSink* s) { s->OnConfigUpdate(key, value); });
}

}  // namespace zolm
