// libFuzzer target of the script loader's XML parser: parses each input as a
// page with one long-lived builder (so every parse also exercises the reset
// after whatever the last one left), checks the links of every tree it
// hands out, dumps it and destroys it. Tags beginning "ext-" are extension
// elements, so their callback routing is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "markvm/XmlElementExt.h"
#include "markvm/XmlRoot.h"
#include "xmlparser/XmlObjectTreeBuilder.h"

namespace {

using markvm::CXmlElement;

class CFuzzExtElement : public CXmlElement, public markvm::IXmlElementSinkExt {
 public:
  void OnStartElement(const char* name, const char** attributes, markvm::CXmlParser*) override {
    set_tagname(name);
    for (const char** a = attributes; a && a[0] && a[1]; a += 2) AddAttrs(a[0], a[1]);
  }
  void OnEndElement(const char*, markvm::CXmlParser*) override {}
  void OnCharacterData(const char* data, int length, markvm::CXmlParser*) override {
    add_content(data, static_cast<size_t>(length));
  }
};

class CFuzzExtManager : public markvm::IXmlElementExtManager {
 public:
  int Init() override { return CYM_OK; }
  CXmlElement* FindStartHandler(const CYMString& tag) override {
    return tag.compare(0, 4, "ext-") == 0 ? new CFuzzExtElement : nullptr;
  }
};

// Every child is listed once under its parent, points back at it, and the
// next-sibling links follow the list.
void CheckTree(const CXmlElement* top) {
  std::vector<const CXmlElement*> stack{top};
  while (!stack.empty()) {
    const CXmlElement* e = stack.back();
    stack.pop_back();
    const CXmlElement::ElementList& children = e->Children();
    for (size_t i = 0; i < children.size(); ++i) {
      CXmlElement* next = nullptr;
      children[i]->GetNext(&next);
      if (children[i]->GetParentElement() != e) abort();
      if (next != (i + 1 < children.size() ? children[i + 1] : nullptr)) abort();
      stack.push_back(children[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep the traces (their formatting is part of what runs) but drop them.
  IYMTraceManager::Instance()->SetCapture([](int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CFuzzExtManager manager;
  static markvm::CXmlObjectTreeBuilder builder(&manager);
  builder.SetPageUrl("/fuzz/page.mlang");
  markvm::CXmlRoot* root = nullptr;
  CYMString error;
  int rv = builder.ParseStream(CYMString(reinterpret_cast<const char*>(data), size), root, error);
  if (rv == CYM_OK) {
    if (!root) abort();
    CheckTree(root);
    std::ostringstream dump;
    root->DumpAll(0, dump);
    delete root;
  } else if (root) {
    abort();
  }
  return 0;
}
