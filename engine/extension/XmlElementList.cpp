/*
 * Lists the element tags with their help texts without needing an engine. Core tags come first,
 * with the flag true and no help; extension tags follow in table order, their help read from the
 * prototypes of a temporary manager.
 */
#include "markvm/XmlElementList.h"

#include <set>
#include <string>

#include "extension/XmlElementExtManager.h"
#include "xmlparser/XmlElementSink.h"

namespace markvm {

std::vector<SXmlElementInfo> ListXmlElements() {
  std::vector<SXmlElementInfo> list;
  {
    CXmlElementSinkImpl sink(nullptr);
    for (const CYMString& tag : sink.GetCoreTags()) list.push_back({tag, true, CYMString()});
  }
  CXmlElementExtManager extensions(nullptr);
  extensions.Init();
  std::set<std::string> seen;
  auto add = [&](const char* tag) {
    // "active-thread" has two rows, so the second is dropped here.
    if (!seen.insert(tag).second) return;
    const CXmlElementExt* element = extensions.GetPrototype(tag);
    list.push_back({tag, false, element ? element->GetHelp() : CYMString()});
  };
  size_t count = 0;
  const CXmlElementExtManager::SRow* rows = CXmlElementExtManager::Rows(count);
  for (size_t i = 0; i < count; ++i) add(rows[i].tag);
  const char* const* builtins = CXmlElementExtManager::BuiltinTags(count);
  for (size_t i = 0; i < count; ++i) add(builtins[i]);
  return list;
}

}  // namespace markvm
