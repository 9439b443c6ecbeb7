/*
 * Turns JSON bodies into plain readings for the feature libraries and passes their outgoing
 * messages to the manager. A received body goes through CZOLMFeatureBody, which tries the flat
 * parser first and falls back to a JsonCpp tree; the readers then follow whichever of the two took
 * the text.
 */
#include "ZOLMFeatureLib.h"

#include <cstdio>

#include "ZOLMManager.h"
#include "ZOLMUtils.h"

namespace zolm {

std::string CZOLMFeatureLib::JsonNumber(int value) {
  // The longest value, -2147483648, takes 12 bytes with its zero.
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return text;
}

std::string CZOLMFeatureLib::JsonText(const Json::Value& object, const char* key) {
  // JsonCpp's lookup by key raises an error on a value such as an array or a string, so other
  // types are turned away first.
  if (!object.isObject()) return std::string();
  const Json::Value& v = object[key];
  return v.isString() ? v.asString() : std::string();
}

int CZOLMFeatureLib::JsonInt(const Json::Value& object, const char* key) {
  // A JSON number, not being a string, reads as 0 here; the string "12ab" reads as 12.
  return atoi(JsonText(object, key).c_str());
}

bool CZOLMFeatureLib::ParseJsonBody(const char* data, size_t length, Json::Value& out) {
  if (!data || !length) return false;
  try {
    // The reader throws on text nested deeper than its limit: such a body
    // is dropped like any other that does not parse.
    if (!utils::zolm_parse_json(data, data + length, out)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return out.isObject();
}

bool CZOLMFeatureBody::Parse(const char* data, size_t length) {
  // One parser per thread, reused by each call: a body that took the flat path must be read before
  // the next Parse on the same thread overwrites it.
  thread_local utils::CZOLMJsonFlatObject flat;
  // Drops the result of an earlier Parse, so that a fallback to the tree is not read through the
  // old pointer.
  m_flat = nullptr;
  if (!data || !length) return false;
  if (flat.Parse(data, length) && !flat.HasArray()) {
    m_flat = &flat;
    return true;
  }
  return CZOLMFeatureLib::ParseJsonBody(data, length, m_tree);
}

bool CZOLMFeatureBody::HasAll(std::initializer_list<const char*> keys) const {
  for (const char* key : keys) {
    if (m_flat) {
      const utils::CZOLMJsonFlatObject::Member* member = m_flat->Find(key);
      if (!member || member->kind == utils::CZOLMJsonFlatObject::Member::kNull) return false;
    } else if (!m_tree.isMember(key) || m_tree[key].isNull()) {
      return false;
    }
  }
  return true;
}

std::string CZOLMFeatureBody::Text(const char* key) const {
  if (!m_flat) return CZOLMFeatureLib::JsonText(m_tree, key);
  std::string text;
  m_flat->Text(key, text);
  return text;
}

std::string CZOLMFeatureLib::StyledBody(const Json::Value& body) { return utils::zolm_styled_json(body); }

int CZOLMFeatureLib::Send(uint16_t type, uint32_t argument, const char* data, size_t length) {
  return m_manager->SendZOLMMessage(type, argument, data, length);
}

int CZOLMFeatureLib::Send(uint16_t type, uint32_t argument, CYMMessageBlock& body) {
  return m_manager->SendZOLMMessage(type, argument, body);
}

int CZOLMFeatureLib::SendJson(uint16_t type, uint32_t argument, const Json::Value& body) {
  const std::string text = StyledBody(body);
  return Send(type, argument, text.data(), text.size());
}

}  // namespace zolm
