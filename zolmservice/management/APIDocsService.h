// One group of the API documentation ("apisv1", "apisapps" or "apisother"):
// the tags, paths and definitions that attached processes sent, merged on
// request into the group's base Swagger document.
#pragma once

#include <list>
#include <string>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CMoxGuiClient;

struct CDocPath {
  std::string name;
  std::string content;
  CMoxGuiClient* owner = nullptr;
};
typedef CDocPath CDocDefinition;

class CAPIDocsService {
 public:
  virtual ~CAPIDocsService() = default;

  int AddTag(const std::string& text, CMoxGuiClient* owner);
  // Removes every tag of exactly this text, whoever sent it.
  int RemoveTag(const std::string& text);
  int ClearTagByClient(CMoxGuiClient* owner);
  // Replaces an entry of the same name, owner included.
  int AddPath(const std::string& name, const std::string& content, CMoxGuiClient* owner);
  int RemovePath(const std::string& name);
  int ClearPathByClient(CMoxGuiClient* owner);
  int AddDefinition(const std::string& name, const std::string& content, CMoxGuiClient* owner);
  int RemoveDefinition(const std::string& name);
  int ClearDefByClient(CMoxGuiClient* owner);

  // The base document with "tags", "paths" and "definitions" set from the
  // stored entries (null for a group without a usable entry), as styled
  // JSON. CYM_OK, or CYM_ERROR_FAILURE when the base is not a JSON object.
  int HandleData(const std::string& base, std::string& out) const;

  size_t GetTagCount() const { return m_tags.size(); }
  size_t GetPathCount() const { return m_paths.size(); }
  size_t GetDefinitionCount() const { return m_definitions.size(); }

 private:
  struct Tag {
    std::string text;
    CMoxGuiClient* owner;
  };
  std::list<Tag> m_tags;
  std::unordered_map<std::string, CDocPath> m_paths;
  std::unordered_map<std::string, CDocDefinition> m_definitions;
};

}  // namespace zolmservice
}  // namespace zolm
