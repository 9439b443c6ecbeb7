// The element sink: turns the events of one parse into the page's element
// tree under its document root.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "markvm/XmlElement.h"
#include "xmlparser/XmlParser.h"

namespace markvm {

class IXmlElementExtManager;
class IXmlElementSinkExt;

// Every start tag is looked up in the tag table: a core tag's start handler
// makes its element and reads its attributes; any other tag is offered to
// the extension manager and otherwise fails the parse as unsupported. Once
// its error flag is set the sink ignores the rest of the document. Used on
// the engine thread of the loader that owns it; nothing is locked.
class CXmlElementSinkImpl : public IXmlParserSink {
 public:
  typedef void (CXmlElementSinkImpl::*StartHandler)(const char* name, const char** attributes);
  typedef void (CXmlElementSinkImpl::*EndHandler)(const char* name);
  typedef void (CXmlElementSinkImpl::*CharHandler)(const char* data, int length);

  // A start handler and the type id of the element it makes.
  struct SStartEntry {
    StartHandler handler;
    ELEM_TYPE type;
  };

  // Elements nested deeper than this fail the parse: every walk over a tree
  // (dumps, body runs, clones) stays well inside the stack.
  static constexpr size_t kMaxDepth = 1024;

  // `extensions` (may be null: then every tag outside the table is
  // unsupported) is the engine's and outlives the sink.
  explicit CXmlElementSinkImpl(IXmlElementExtManager* extensions);
  ~CXmlElementSinkImpl() override;
  CXmlElementSinkImpl(const CXmlElementSinkImpl&) = delete;
  CXmlElementSinkImpl& operator=(const CXmlElementSinkImpl&) = delete;

  void OnStartElement(const char* name, const char** attributes) override;
  void OnEndElement(const char* name) override;
  void OnCharacterData(const char* data, int length) override;
  // Destroys whatever tree the sink still holds, empties the level stack
  // and clears the error flag.
  void Init() override;
  void OnStartCdataSection() override {}
  void OnEndCdataSection() override {}
  int GetRootElement(CXmlRoot*& root) override;
  bool HaveError() const override { return m_error; }
  // Why the sink failed (empty when it did not, or gave no reason).
  const CYMString& GetErrorText() const { return m_errorText; }
  void SetParser(CXmlParser* parser) override { m_parser = parser; }

  // Attaches `element` under the element of the deepest level and makes it
  // the current element: CYM_OK, or CYM_ERROR_FAILURE (traced) beyond kMaxDepth. On failure
  // the element is not in the tree and the caller still owns it.
  int IncreaseLevel(CXmlElement* element);
  void DecreaseLevel();

  // Tag table. Adding keeps the first handler of a tag; lookups are exact
  // (case-sensitive) and give null when the tag is absent.
  void AddStartHandler(const CYMString& tag, StartHandler handler, ELEM_TYPE type);
  void AddEndHandler(const CYMString& tag, EndHandler handler);
  void AddCharHandler(const CYMString& tag, CharHandler handler);
  const SStartEntry* FindStartHandler(const CYMString& tag) const;
  EndHandler FindEndHandler(const CYMString& tag) const;
  CharHandler FindCharHandler(const CYMString& tag) const;
  // The core tags in table order.
  const std::vector<CYMString>& GetCoreTags() const { return m_coreTags; }

 private:
  struct SLevel {
    CXmlElement* element;
    CharHandler charHandler;
    EndHandler endHandler;
    IXmlElementSinkExt* extension;  // an extension element's callbacks, else null
  };

  // Fills the three tables (in XmlTagTable.cpp), then initialises the
  // extension manager.
  void InitStr2PtrMap();

  uint64_t CurrentLine() const;
  CYMString CurrentPageUrl() const;
  // The common failure of a start handler: reset, then ignore the rest.
  void Fail();
  // Attaches a new element; on failure deletes it and fails the parse.
  bool Attach(CXmlElement* element);
  void TraceUnknownAttribute(const char* tag, const char* name, const char* value) const;

  // Matching of attribute names against a handler's keywords, compared
  // without regard to case over n characters: kShorter, n = the shorter of
  // the two lengths; kCapped, n = the shorter of the name's length and a
  // cap; kKeyword, n = the keyword's length.
  enum EMatch { kShorter, kCapped, kKeyword };
  struct SKeyword {
    const char* keyword;
    EMatch form;
    size_t cap;
  };
  enum EPass { kAllPairs, kFirstPair };
  static bool MatchKeyword(const char* name, const SKeyword& key);
  // Hands each examined pair's value to apply(index of the first keyword
  // that matches, value); a pair that matches none is traced and skipped.
  template <class Apply, size_t N>
  void ReadAttributes(const char* tag, const char** attributes, const SKeyword (&keys)[N], EPass pass,
                      Apply apply);
  // The start of a statement of a tag table (rows of tag, make, keys of
  // keyword and text, count): makes and attaches the element of `name`'s
  // row, then hands each attribute whose keyword the row lists (all
  // shorter-length matches, the first match decides) to set(element, text,
  // value); the others are traced and skipped. A tag of no row fails.
  template <class Row, size_t N, class Set>
  void StartTableStatement(const Row (&table)[N], const char* name, const char** attributes, Set set) {
    const Row* tag = nullptr;
    for (const Row& row : table) {
      if (strcmp(row.tag, name) == 0) tag = &row;
    }
    if (!tag) {
      Fail();
      return;
    }
    auto* element = tag->make();
    if (!Attach(element)) return;
    for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
      size_t index = 0;
      while (index < tag->count && !MatchKeyword(pair[0], SKeyword{tag->keys[index].keyword, kShorter, 0})) ++index;
      if (index == tag->count) {
        TraceUnknownAttribute(name, pair[0], pair[1]);
        continue;
      }
      set(element, tag->keys[index].text, pair[1]);
    }
  }

  // Start handlers (XmlStartHandlers.cpp).
  void onStartRoot(const char* name, const char** attributes);
  void onStartApplication(const char* name, const char** attributes);
  void onStartApplicationData(const char* name, const char** attributes);
  void onStartEvents(const char* name, const char** attributes);
  void onStartClass(const char* name, const char** attributes);
  void onStartPrivate(const char* name, const char** attributes);
  void onStartPublic(const char* name, const char** attributes);
  void onStartProtected(const char* name, const char** attributes);
  void onStartNew(const char* name, const char** attributes);
  void onStartDelete(const char* name, const char** attributes);
  void onStartFunction(const char* name, const char** attributes);
  void onStartParameters(const char* name, const char** attributes);
  void onStartIf(const char* name, const char** attributes);
  void onStartElseIf(const char* name, const char** attributes);
  void onStartWhile(const char* name, const char** attributes);
  void onStartElse(const char* name, const char** attributes);
  void onStartThen(const char* name, const char** attributes);
  void onStartSwitch(const char* name, const char** attributes);
  void onStartCase(const char* name, const char** attributes);
  void onStartDefault(const char* name, const char** attributes);
  void onStartFor(const char* name, const char** attributes);
  void onStartContinue(const char* name, const char** attributes);
  void onStartBreak(const char* name, const char** attributes);
  void onStartGoto(const char* name, const char** attributes);
  void onStartLabel(const char* name, const char** attributes);
  void onStartEnd(const char* name, const char** attributes);
  void onStartExit(const char* name, const char** attributes);
  void onStartReturn(const char* name, const char** attributes);
  void onStartAssert(const char* name, const char** attributes);
  void onStartSet(const char* name, const char** attributes);
  void onStartLog(const char* name, const char** attributes);
  void onStartLogConfig(const char* name, const char** attributes);
  void onStartTimer(const char* name, const char** attributes);
  void onStartWait(const char* name, const char** attributes);
  void onStartOnEvent(const char* name, const char** attributes);
  void onStartLocalCall(const char* name, const char** attributes);
  void onStartRemoteCall(const char* name, const char** attributes);
  void onStartRemoteEventCall(const char* name, const char** attributes);
  void onStartLoad(const char* name, const char** attributes);
  void onStartScript(const char* name, const char** attributes);
  void onStartPython(const char* name, const char** attributes);
  void onStartPythonFile(const char* name, const char** attributes);
  // The value and container declarations (one handler, keyword tables by
  // tag) and the operator (XmlDeclarationHandlers.cpp).
  void onStartDeclaration(const char* name, const char** attributes);
  void onStartOperator(const char* name, const char** attributes);
  // The container statements and "append" (XmlContainerHandlers.cpp).
  void onStartContainerStatement(const char* name, const char** attributes);
  // The message-block and byte-buffer statements and "messageblocksrc"
  // (XmlMessageBlockHandlers.cpp).
  void onStartBinaryStatement(const char* name, const char** attributes);
  void onStartMessageBlockSrc(const char* name, const char** attributes);
  // Core tags whose element class is not built yet (see the tag table).
  void onStartCoreTag(const char* name, const char** attributes);
  // Events, bundles, bodies, sources, definitions and files.
  void onStartRaise(const char* name, const char** attributes);
  void onStartForward(const char* name, const char** attributes);
  void onStartCreateBundle(const char* name, const char** attributes);
  void onStartDestroyBundle(const char* name, const char** attributes);
  void onStartActiveBundle(const char* name, const char** attributes);
  void onStartDeactiveBundle(const char* name, const char** attributes);
  void onStartJsonBody(const char* name, const char** attributes);
  void onStartXmlBody(const char* name, const char** attributes);
  void onStartSoapBody(const char* name, const char** attributes);
  void onStartHttpContent(const char* name, const char** attributes);
  void onStartJsonSrc(const char* name, const char** attributes);
  void onStartXmlSrc(const char* name, const char** attributes);
  void onStartHtml(const char* name, const char** attributes);
  void onStartDefine(const char* name, const char** attributes);
  void onStartEvaluateScript(const char* name, const char** attributes);
  void onStartReference(const char* name, const char** attributes);
  void onStartFile(const char* name, const char** attributes);
  void onStartReadDir(const char* name, const char** attributes);

  // Character and end handlers shared by the core tags.
  void onCharLine(const char* data, int length);
  void onCharContent(const char* data, int length);
  // Appends to the script body of a script element.
  void onCharScript(const char* data, int length);
  void onEndLine(const char* name);

  void OnStartUnsupportElement(const char* name, const char** attributes);
  void OnCharUnsupportElement(const char* data, int length);
  void OnEndUnsupportElement(const char* name);

  bool m_error = false;
  CYMString m_errorText;
  std::map<CYMString, SStartEntry> m_startHandlers;
  std::map<CYMString, EndHandler> m_endHandlers;
  std::map<CYMString, CharHandler> m_charHandlers;
  std::vector<CYMString> m_coreTags;
  CharHandler m_currentChar = nullptr;
  EndHandler m_currentEnd = nullptr;
  // The document element (owned until GetRootElement hands out the root or
  // Init destroys it) and, when that is a "moxlang" element, the root.
  CXmlElement* m_top = nullptr;
  CXmlRoot* m_root = nullptr;
  std::vector<SLevel> m_levels;
  CXmlElement* m_current = nullptr;
  CXmlParser* m_parser = nullptr;
  IXmlElementExtManager* m_extensions;
};

}  // namespace markvm
