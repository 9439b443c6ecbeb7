// Turns one moxlang text into its element tree.
#pragma once

#include <memory>

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlElementSinkImpl;
class CXmlParser;
class CXmlRoot;
class IXmlElementExtManager;

// One per page loader; used on its engine's thread only. The sink and the
// parser are made on the first parse and kept until ClearUp.
class CXmlObjectTreeBuilder {
 public:
  // `extensions`: the engine's extension manager (may be null), which
  // outlives the builder.
  explicit CXmlObjectTreeBuilder(IXmlElementExtManager* extensions);
  virtual ~CXmlObjectTreeBuilder();
  CXmlObjectTreeBuilder(const CXmlObjectTreeBuilder&) = delete;
  CXmlObjectTreeBuilder& operator=(const CXmlObjectTreeBuilder&) = delete;

  // The url that the elements of the next parse record as their page url.
  virtual CYMString GetPageUrl() const { return m_pageUrl; }
  virtual void SetPageUrl(const CYMString& url) { m_pageUrl = url; }

  // Parses the whole text in one pass. CYM_OK with the document root handed to
  // the caller; CYM_ERROR_FAILURE when the text is not well formed or the sink failed
  // and when the document has no "moxlang" element (the error report is then
  // in `error`).
  int ParseStream(const CYMString& text, CXmlRoot*& root, CYMString& error);
  // Destroys the sink (with any tree it still holds) and the parser.
  void ClearUp();

 private:
  IXmlElementExtManager* m_extensions;
  std::unique_ptr<CXmlElementSinkImpl> m_sink;
  std::unique_ptr<CXmlParser> m_parser;
  CYMString m_pageUrl;
};

}  // namespace markvm
