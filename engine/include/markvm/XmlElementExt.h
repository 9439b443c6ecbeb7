// The extension elements: the parser callbacks and the engine's table of
// extension tags as the element sink uses them, and CXmlElementExt, the
// base of every element of a tag outside the parser's core table.
#pragma once

#include "markvm/XmlElement.h"
#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace markvm {

class CDataTypeBase;
class CDataTypeMessageBlock;
class CDataTypeObject;
class CDataTypeParams;
class CNetworkAcceptorDataType;
class CNetworkConnectorDataType;
class CXmlContext;
class CXmlParser;

// The parser callbacks of an extension element. The sink finds them on the
// element that the extension manager made and routes to them the element's
// own start tag, its character data (also the text after a nested element's
// end) and its end tag.
class IXmlElementSinkExt {
 public:
  // `attributes`: Expat's null-terminated array of alternating names and
  // values.
  virtual void OnStartElement(const char* name, const char** attributes, CXmlParser* parser) = 0;
  virtual void OnEndElement(const char* name, CXmlParser* parser) = 0;
  // Exactly `length` bytes; not terminated.
  virtual void OnCharacterData(const char* data, int length, CXmlParser* parser) = 0;

 protected:
  virtual ~IXmlElementSinkExt() = default;
};

// The engine's extension manager (CXmlElementExtManager) as the sink uses
// it; it lives with its engine and is called only on the engine's thread.
class IXmlElementExtManager {
 public:
  // Fills the table of extension tags on the first call; later calls do
  // nothing.
  virtual int Init() = 0;
  // A new element for an extension tag, owned by the caller; null when no
  // extension knows the tag.
  virtual CXmlElement* FindStartHandler(const CYMString& tag) = 0;

 protected:
  virtual ~IXmlElementExtManager() = default;
};

// The base of every extension element. The raw parser callbacks turn the
// start tag into an attribute map (kept raw; a repeated name keeps the last
// value) and hand it, the text pieces and the end to the three map
// callbacks, which an element overrides to keep its attribute texts. The
// element does its work in Execute, called at its end step, after its
// children ran: 0 goes on with the next step; a failure traces
// "element:" + GetElementName() + ", exec error" and ends the flow of that
// VM, unless the attribute "continue-on-error" (evaluated after every
// Execute when present) is true. The failure's line goes on with each
// attribute the element read through the value helpers and what it read
// (a bare number read as a text reads nothing: attributes are JavaScript),
// and with a continue-on-error that is no boolean, which counts as false.
//
// A concrete element: MARKVM_ELEMENT_KIND(type, diagnostic name), Execute,
// the map callbacks it needs and its attribute fields (copied by the copy
// constructor, which every clone uses); then it takes over its row of the
// tag table with MARKVM_EXTENSION_ELEMENT (extension/XmlElementExtManager.h).
//
// The helpers resolve attribute expressions at run time: a text that names
// a variable gives that variable, any other text is evaluated as
// JavaScript. They never change a variable, nor their outputs, when they
// fail. Used on the engine thread only.
class CXmlElementExt : public CXmlElement, public IXmlElementSinkExt {
 public:
  CXmlElementExt() = default;
  ~CXmlElementExt() override = default;
  CXmlElementExt& operator=(const CXmlElementExt&) = delete;

  // CYM_ERROR_FAILURE: an element without work of its own fails.
  int Execute(CXmlContext* context) override;
  // Stores the context, then enters the children (or the end step).
  int ExecBegin(CXmlContext* context) override;
  // Execute, then the next step by the rules above.
  int ExecEnd(CXmlContext* context) override;
  // Extension elements dump nothing.
  void Dump(unsigned, std::ostream&) const override {}

  // IXmlElementSinkExt
  void OnStartElement(const char* name, const char** attributes, CXmlParser* parser) override;
  void OnEndElement(const char* name, CXmlParser* parser) override;
  void OnCharacterData(const char* data, int length, CXmlParser* parser) override;
  // The map callbacks; they do nothing here.
  virtual void OnStartElement(const XMLParams& attributes);
  virtual void OnEndElement(const CYMString& name);
  virtual void OnCharacterData(const CYMString& text);

  // The context of the latest ExecBegin (null before the first) and the
  // raw "continue-on-error" text.
  CXmlContext* GetExecContext() const { return m_context; }
  const CYMString& GetContinueOnError() const { return m_continueOnError; }

  // --- helpers; each answers 0 or a failure code unless it says otherwise.
  // An object variable (kind 17) that holds a value: out = the held value.
  // CYM_ERROR_FAILURE for anything else.
  static int GetObjectHoldDataType(CXmlContext* context, const CYMString& expression, CDataTypeBase*& out);
  // An object variable: out = the variable. CYM_ERROR_FAILURE for an empty
  // text or another kind; a failed resolution gives its own code.
  static int String2Object(CXmlContext* context, const CYMString& expression, CDataTypeObject*& out);
  // String2Object, then the held value must be a network client (server)
  // object; CYM_ERROR_FAILURE when it holds nothing or something else.
  static int String2NetworkConnectorDataType(CXmlContext* context, const CYMString& expression,
                                             CNetworkConnectorDataType*& out);
  static int String2NetworkAcceptorDataType(CXmlContext* context, const CYMString& expression,
                                            CNetworkAcceptorDataType*& out);
  // A message-block value (kind 5): out = it. CYM_ERROR_FAILURE for an empty
  // text or another kind; a failed resolution gives its own code.
  static int String2MessageBlock(CXmlContext* context, const CYMString& expression, CDataTypeMessageBlock*& out);
  // The id of the class object whose method runs; 0 outside a class.
  static uint64_t GetCurrentClassObjectId(CXmlContext* context);
  // The id of the context's bundle (0 for the main bundle and without one).
  static uint64_t GetCurrentSessionId(CXmlContext* context);
  // The expression's value as a text; empty for an empty text or a failed
  // resolution.
  static CYMString StringEvaluate(CXmlContext* context, const CYMString& expression);
  // The parameter set (kind 46) the expression names; null otherwise.
  static CDataTypeParams* GetParams(CXmlContext* context, const CYMString& expression);
  // The expression's value as a number: out = its low 32 bits. An empty
  // text is traced and gives CYM_ERROR_FAILURE; a failed resolution its
  // own code.
  static int String2UInt32(CXmlContext* context, const CYMString& expression, uint32_t& out);
  // The expression's value as a boolean. CYM_ERROR_FAILURE for an empty
  // text; a failed resolution gives its own code.
  static int String2Bool(CXmlContext* context, const CYMString& expression, bool& out);
  // The content of the element's first child in this run when that child
  // is a "jsonbody", "httpcontent", "xmlbody", "soapbody" or
  // "applicationdata"; empty otherwise.
  CYMString GetContent(CXmlContext* context) const;
  // In the context of the latest ExecBegin: the object variable named
  // holds `data` from now on (AttachToObject), or lets go of what it holds
  // (DetachFromObject). CYM_ERROR_FAILURE without such a variable.
  int AttachToObject(const CYMString& expression, CDataTypeBase* data);
  int DetachFromObject(const CYMString& expression);

 protected:
  // The element's own state, the context and the continue-on-error text;
  // never its place in a tree.
  CXmlElementExt(const CXmlElementExt& other) = default;
  CXmlElement* CloneSelf() const override;

 private:
  // The reads of the latest Execute, as the failure's trace line gives them.
  CYMString ReadsText() const;

  CXmlContext* m_context = nullptr;
  CYMString m_continueOnError;
};

}  // namespace markvm
