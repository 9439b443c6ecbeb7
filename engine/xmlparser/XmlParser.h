// The Expat driver of the script loader and the sink interface it feeds.
#pragma once

#include "moxbase/moxbase.h"
#include "xmlparser/ExpatImpl.h"

namespace markvm {

class CXmlParser;
class CXmlRoot;

// Receives the events of one parse and builds the element tree.
class IXmlParserSink {
 public:
  virtual ~IXmlParserSink() = default;

  virtual void OnStartElement(const char* name, const char** attributes) = 0;
  virtual void OnEndElement(const char* name) = 0;
  virtual void OnCharacterData(const char* data, int length) = 0;
  // Resets the sink before a parse.
  virtual void Init() = 0;
  virtual void OnStartCdataSection() = 0;
  virtual void OnEndCdataSection() = 0;
  // Hands the document root over to the caller (the sink forgets it): CYM_OK, or
  // CYM_ERROR_FAILURE when the sink holds none.
  virtual int GetRootElement(CXmlRoot*& root) = 0;
  virtual bool HaveError() const = 0;
  // The parser whose line numbers and page url the sink reports.
  virtual void SetParser(CXmlParser* parser) = 0;
};

// Owns the Expat parser of the current parse and hands its events to the
// sink (not owned).
class CXmlParser : public CExpatImpl<CXmlParser> {
 public:
  CXmlParser() = default;
  ~CXmlParser() override = default;

  virtual void OnPostCreate();
  virtual void OnStartElement(const XML_Char* name, const XML_Char** attributes);
  virtual void OnEndElement(const XML_Char* name);
  virtual void OnCharacterData(const XML_Char* data, int length);
  virtual void OnStartCdataSection();
  virtual void OnEndCdataSection();
  virtual CYMString GetPageUrl() const { return m_pageUrl; }
  virtual void SetPageUrl(const CYMString& url) { m_pageUrl = url; }

  // Stores the sink and gives it this parser.
  void set_Sink(IXmlParserSink* sink);
  IXmlParserSink* get_Sink() const { return m_sink; }

 private:
  IXmlParserSink* m_sink = nullptr;
  CYMString m_pageUrl;
};

// The error report of the last parse of a parser.
class CXmlParserError {
 public:
  // `reason`: what the sink found wrong, reported when Expat itself did not fail.
  explicit CXmlParserError(const CXmlParser* parser, const CYMString& reason = CYMString())
      : m_parser(parser), m_reason(reason) {}

  // Expat's reason, code, line and column and the page url between two rules
  // of 68 "=". After a failure of the sink (Expat itself succeeded) the code
  // is 0, the reason the sink's and the position the end of the document.
  CYMString GetErrorString() const;

 private:
  const CXmlParser* m_parser;
  CYMString m_reason;
};

}  // namespace markvm
