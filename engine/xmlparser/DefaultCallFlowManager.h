// The page loader of a session: reads the main page, loads what it
// includes, caches every parsed file and merges the includes into the main
// page.
#pragma once

#include <unordered_map>
#include <vector>

#include "xmlparser/XmlObjectTreeBuilder.h"
#include "xmlparser/XmlPage.h"

namespace markvm {

class CMarkVm;

// Reads a whole file: CYM_OK with a zero-terminated buffer (the caller frees it
// with free) and its length, or 40006 (traced) when it cannot be read.
int szGetFileContent(const CYMString& path, char** buffer, uint64_t* length);

// One per session, on its engine's thread. The cache is keyed by each
// file's real path and owns the pages in it; a page made from script text
// is not cached and belongs to the caller.
class CDefaultCallFlowManager {
 public:
  explicit CDefaultCallFlowManager(CMarkVm* engine);
  ~CDefaultCallFlowManager();
  CDefaultCallFlowManager(const CDefaultCallFlowManager&) = delete;
  CDefaultCallFlowManager& operator=(const CDefaultCallFlowManager&) = delete;

  int Init() { return CYM_OK; }
  // The main page from a file (its folder becomes the main page folder):
  // CYM_OK or CYM_ERROR_FAILURE. The same path twice gives the same page.
  int LoadPage(const CYMString& path, bool reload, CXmlPage*& out);
  // The main page from script text (not cached): CYM_OK or CYM_ERROR_FAILURE.
  int LoadPageBySource(const CYMString& text, bool flag, CXmlPage*& out);
  int LoadPageFullPath(const CYMString& path, bool reload, CXmlPage*& out);
  int ParsePage(const CYMString& path, CXmlPage*& out);
  int ParsePageContent(const CYMString& text, CXmlPage*& out);
  // Loads the page's includes, recursively; a page being built further up
  // is skipped, so include cycles end. CYM_OK, CYM_ERROR_FAILURE, CYM_ERROR_NOT_FOUND for null.
  int BuildPage(CXmlPage* page);
  int BuildPageLoadPage(const CYMString& includingUrl, const CYMString& src, bool reload, CXmlPage*& out);
  // The first candidate that opens: the including page's folder, the main
  // page folder, then each include path of the engine; "" when none does.
  CYMString FindPage(const CYMString& includingUrl, const CYMString& src) const;
  // Merges every other cached page into the main page: CYM_OK or CYM_ERROR_FAILURE.
  int BuildMergePage(CXmlPage* main);
  CYMString GetParserError() const { return m_parserError; }
  size_t GetCacheSize() const { return m_pages.size(); }
  void CleanUp();
  // One line into the process's load log.
  static void LoadFileTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

 private:
  std::unordered_map<CYMString, CXmlPage*, CYMStringHash> m_pages;
  // Pages a reload replaced, kept until CleanUp.
  std::vector<CXmlPage*> m_retired;
  CXmlObjectTreeBuilder m_builder;
  CYMString m_mainFolder;
  CYMString m_parserError;
  CMarkVm* m_engine;
};

}  // namespace markvm
