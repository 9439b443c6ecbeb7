/*
 * Collects Swagger fragments as raw JSON text, each with the client that sent it, and merges them
 * into a base document on request. The add calls store text unparsed; only HandleData parses it,
 * leaving out fragments that fail. Owners are compared by address and never dereferenced, so a
 * client's entries must be cleared before another client can take over its address.
 */
#include "zolmservice/management/APIDocsService.h"

#include <json/json.h>

#include <memory>

namespace zolm {
namespace zolmservice {

namespace {

bool Parse(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

template <class Map>
void ClearByOwner(Map& map, CMoxGuiClient* owner) {
  // Erasing yields the next iterator, so the loop advances by itself only past an entry it keeps.
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.owner == owner) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int CAPIDocsService::AddTag(const std::string& text, CMoxGuiClient* owner) {
  // Equal texts are not merged: the same tag from two clients is stored twice, clearing one client
  // leaves the other's, and RemoveTag drops both.
  m_tags.push_back(Tag{text, owner});
  return CYM_OK;
}

int CAPIDocsService::RemoveTag(const std::string& text) {
  m_tags.remove_if([&](const Tag& t) { return t.text == text; });
  return CYM_OK;
}

int CAPIDocsService::ClearTagByClient(CMoxGuiClient* owner) {
  m_tags.remove_if([&](const Tag& t) { return t.owner == owner; });
  return CYM_OK;
}

int CAPIDocsService::AddPath(const std::string& name, const std::string& content, CMoxGuiClient* owner) {
  // The last sender becomes the owner, so clearing the former owner no longer removes this path.
  m_paths[name] = CDocPath{name, content, owner};
  return CYM_OK;
}

int CAPIDocsService::RemovePath(const std::string& name) {
  m_paths.erase(name);
  return CYM_OK;
}

int CAPIDocsService::ClearPathByClient(CMoxGuiClient* owner) {
  ClearByOwner(m_paths, owner);
  return CYM_OK;
}

int CAPIDocsService::AddDefinition(const std::string& name, const std::string& content, CMoxGuiClient* owner) {
  m_definitions[name] = CDocDefinition{name, content, owner};
  return CYM_OK;
}

int CAPIDocsService::RemoveDefinition(const std::string& name) {
  m_definitions.erase(name);
  return CYM_OK;
}

int CAPIDocsService::ClearDefByClient(CMoxGuiClient* owner) {
  ClearByOwner(m_definitions, owner);
  return CYM_OK;
}

int CAPIDocsService::HandleData(const std::string& base, std::string& out) const {
  Json::Value document;
  if (!Parse(base, document) || !document.isObject()) return CYM_ERROR_FAILURE;
  // A null value turns into an array on the first append and into an object on the first named
  // member. A group that stays null still overwrites the base's own member below.
  Json::Value tags(Json::nullValue), paths(Json::nullValue), definitions(Json::nullValue);
  for (const Tag& tag : m_tags) {
    Json::Value v;
    if (Parse(tag.text, v)) tags.append(v);
  }
  for (const auto& entry : m_paths) {
    Json::Value v;
    if (Parse(entry.second.content, v)) paths[entry.first] = v;
  }
  for (const auto& entry : m_definitions) {
    Json::Value v;
    if (Parse(entry.second.content, v)) definitions[entry.first] = v;
  }
  document["tags"] = tags;
  document["paths"] = paths;
  document["definitions"] = definitions;
  out = document.toStyledString();
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
