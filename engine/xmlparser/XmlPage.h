// One parsed page: a file (or script text) with its element tree.
#pragma once

#include "markvm/XmlRoot.h"

namespace markvm {

// Owns its document root and with it the whole tree. Neither copied nor
// compared; used on its session's engine thread.
class CXmlPage {
 public:
  CXmlPage(const CYMString& content, CXmlRoot* root, const CYMString& url);
  virtual ~CXmlPage();
  CXmlPage(const CXmlPage&) = delete;
  CXmlPage& operator=(const CXmlPage&) = delete;

  // CYM_OK, or CYM_ERROR_NOT_FOUND without a root.
  int GetCXmlRoot(CXmlRoot** out) const;
  CXmlRoot* Root() const { return m_root; }
  int LookupEventHandler(const CYMString& name, CXmlElement** out) const;
  // CYM_ERROR_NAME_NOT_FOUND for an empty name, CYM_ERROR_NOT_FOUND without a root.
  int LookupLabel(const CYMString& name, CXmlElement** out) const;
  // Once per page: the root's label scan with the root as domain.
  int ScanLabel();
  // Registers every handler of the root's events element.
  int ScanEventHandler();
  // The main root merges the other page's root; CYM_ERROR_NOT_FOUND unless both have one.
  int Merge(CXmlPage* other);
  int PopLoad(SLoadInfo& out);
  void SetLoading(bool on) { m_loading = on; }
  bool IsLoading() const { return m_loading; }
  void SetBuilt(bool on) { m_built = on; }
  bool IsBuilt() const { return m_built; }
  int GetPageUrl(CYMString& out) const {
    out = m_url;
    return CYM_OK;
  }
  const CYMString& GetUrl() const { return m_url; }
  void SetPageUrl(const CYMString& url) { m_url = url; }
  void SetCXmlPageContent(const CYMString& text) { m_content = text; }
  int get_Content(CYMString& out) const {
    out = m_content;
    return CYM_OK;
  }
  int BuildObjectTree() { return CYM_OK; }

 private:
  CXmlRoot* m_root;
  CYMString m_content;
  CYMString m_url;
  bool m_loading = false;
  bool m_built = false;
  bool m_labelsScanned = false;
};

}  // namespace markvm
