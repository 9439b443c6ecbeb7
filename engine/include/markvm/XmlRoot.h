// The document root of a page and the page-structure elements: events, label
// and end.
#pragma once

#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "markvm/XmlElement.h"

namespace markvm {

class CMarkVm;
class CXmlPage;
class CXmlFunction;
class CXmlClass;
class CXmlDefine;
class CXmlEvents;
class CXmlOnEvent;
class CXmlStructure;

// One queued include: the url of the page that holds the include element,
// then the include's source text.
struct SLoadInfo {
  CYMString m_pageUrl;
  CYMString m_src;
};

// The element of "moxlang": the page's directory of functions, handlers,
// classes, defines and structures, and the queue of includes still to
// load. The tables point into the tree the root owns; they own nothing.
class CXmlRoot : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ROOT, "root")

  CXmlRoot() = default;
  // Clone(false): id, scope and the base data; the tables stay empty.
  CXmlRoot(const CXmlRoot& other);

  const CYMString& get_id() const { return m_id; }
  void set_id(const CYMString& id) { m_id = id; }
  const CYMString& get_scope() const { return m_scope; }
  void set_scope(const CYMString& scope) { m_scope = scope; }

  // CYM_ERROR_FOUND without change when the name is taken (the first stays), else CYM_OK.
  int SetFunction(const CYMString& name, CXmlFunction* function);
  // CYM_OK with the element, or CYM_ERROR_NAME_NOT_FOUND and null.
  int GetFunction(const CYMString& name, CXmlFunction** out) const;
  // The first definition of that name: CYM_OK, or CYM_ERROR_FAILURE and null.
  int GetFirstCallFunction(const CYMString& name, CXmlFunction** out) const;
  int GetMainCallFunction(CXmlFunction** out) const { return GetFirstCallFunction("main", out); }
  int SetClass(const CYMString& name, CXmlClass* element);
  int GetClass(const CYMString& name, CXmlClass** out) const;
  int SetDefine(const CYMString& name, CXmlDefine* element);
  int GetDefine(const CYMString& name, CXmlDefine** out) const;
  int SetStruct(const CYMString& name, CXmlStructure* element);
  int GetStruct(const CYMString& name, CXmlStructure** out) const;

  // Registers a handler under its event text: CYM_OK; a text registered
  // already keeps its first handler, traces the conflict and gives XML_STEP_DUPLICATE;
  // CYM_ERROR_FAILURE for a null handler.
  int InsertHandler(const CYMString& text, CXmlOnEvent* handler);
  // The handler of exactly that name, else the first registered handler
  // whose text, read as a pattern ("*" any run, "?" one character),
  // matches the whole name: CYM_OK, or CYM_ERROR_NAME_NOT_FOUND and null.
  int LookupEventHandler(const CYMString& name, CXmlElement** out) const;

  // A later events element replaces the earlier; CYM_OK.
  int SetEvents(CXmlEvents* events);
  // CYM_OK with the element, or CYM_ERROR_NOT_FOUND and null.
  int GetEvents(CXmlEvents** out) const;
  // Appends deep clones of the other element's handlers to this page's
  // events element, made as the last child when there is none. CYM_OK, or
  // CYM_ERROR_NOT_FOUND for null.
  int MergeEvents(CXmlEvents* events);

  // Appends one include to the queue; CYM_OK.
  int InsertLoad(const CYMString& pageUrl, const CYMString& src);
  // Takes the oldest include out of the queue; CYM_ERROR_NOT_FOUND when it is empty.
  int PopLoad(SLoadInfo& out);
  int RemoveLoad(const CYMString&) { return CYM_OK; }
  // CYM_ERROR_FAILURE when the path is listed already, else appended; CYM_OK.
  int InsertLoadPath(const CYMString& path);
  // Hands every include path, in order, to the engine.
  void AddLoadPath(CMarkVm* engine) const;

  // Merges another page's root: each of its top-level children merges
  // itself into this root; CYM_ERROR_NOT_SUPPORTED (not exported) is passed over, any other
  // failure stops the merge and is returned.
  virtual int Merge(CXmlRoot* other);

  // Runs the body of each top-level element, ignoring the results; CYM_OK.
  int ExecuteBody(CXmlContext* context) override;
  int Execute(CXmlContext*) override { return CYM_OK; }
  int CreateCXmlContext() { return CYM_OK; }

  int SetPage(CXmlPage* page) {
    m_page = page;
    return CYM_OK;
  }
  CXmlPage* GetPage() const { return m_page; }

  bool operator==(const CXmlRoot& other) const { return m_id == other.m_id && m_scope == other.m_scope; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  typedef std::unordered_map<CYMString, CXmlFunction*, CYMStringHash> FunctionMap;
  typedef std::unordered_map<CYMString, CXmlClass*, CYMStringHash> ClassMap;

  // Handlers by event text, and the texts in registration order (the order
  // in which patterns are tried).
  std::unordered_map<CYMString, CXmlOnEvent*, CYMStringHash> m_handlers;
  std::vector<CYMString> m_handlerOrder;
  CYMString m_id;
  CYMString m_scope;
  FunctionMap m_functions;
  CXmlEvents* m_events = nullptr;
  std::deque<SLoadInfo> m_loads;
  CXmlPage* m_page = nullptr;
  std::list<CYMString> m_loadPaths;
  ClassMap m_classes;
  std::unordered_map<CYMString, CXmlDefine*, CYMStringHash> m_defines;
  std::unordered_map<CYMString, CXmlStructure*, CYMStringHash> m_structures;
};

// "events": the container of the page's event handlers.
class CXmlEvents : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_EVENTS, "events")
  // Appends deep clones of the other element's handlers; CYM_ERROR_NOT_FOUND for null.
  virtual int Merge(CXmlEvents* other);
  int MergeToRoot(CXmlRoot* root) override;
  void Dump(unsigned indent, std::ostream& os) const override;
};

// "onevent": an event handler; its event text is a name or a pattern. A
// label domain: gotos inside it find its labels.
class CXmlOnEvent : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ONEVENT, "onevent")

  const CYMString& get_event() const { return m_event; }
  void set_event(const CYMString& event) { m_event = event; }
  bool IsDomain() const override { return true; }
  // Enters the handler's label domain, then its first child.
  int ExecBegin(CXmlContext* context) override;
  // Ends the VM: no next step, the handler's local context dropped, the
  // domain left; XML_STEP_END_VM.
  int ExecEnd(CXmlContext* context) override;
  // A handler does nothing in body mode.
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  bool operator==(const CXmlOnEvent& other) const { return m_event == other.m_event; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_event;
};

// "include": names a page to load with this one; it does nothing when it
// runs.
class CXmlLoad : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LOAD, "include")

  const CYMString& get_src() const { return m_src; }
  void set_src(const CYMString& src) { m_src = src; }
  const CYMString& get_path() const { return m_path; }
  void set_path(const CYMString& path) { m_path = path; }
  const CYMString& get_insert() const { return m_insert; }
  void set_insert(const CYMString& insert) { m_insert = insert; }
  const CYMString& get_refresh() const { return m_refresh; }
  void set_refresh(const CYMString& refresh) { m_refresh = refresh; }
  virtual int HandleEvent(CValueObject*) { return CYM_OK; }
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  bool operator==(const CXmlLoad& o) const {
    return m_src == o.m_src && m_path == o.m_path && m_insert == o.m_insert && m_refresh == o.m_refresh;
  }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_src;
  CYMString m_path;
  CYMString m_insert = "true";
  CYMString m_refresh = "true";
};

// A base without behaviour of its own; no tag builds it.
class CXmlBody : public CXmlElement {
 public:
  CYMString GetElementName() const override { return CYMString("body"); }

 protected:
  CXmlElement* CloneSelf() const override { return new (std::nothrow) CXmlBody(*this); }
};

// "label": a jump target.
class CXmlLabel : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LABEL, "label")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  // Registers the label in the domain it is given; CYM_OK.
  int ScanLabel(CXmlElement* domain) override;
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  bool operator==(const CXmlLabel& other) const { return m_name == other.m_name; }
  bool operator!=(const CXmlLabel& other) const { return !(*this == other); }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
};

// "end": ends the bundle: raises "~bundleapp.shutdown" in it, then XML_STEP_END_SESSION.
// Its texts are kept but read by nothing.
class CXmlEnd : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_END, "end")

  const CYMString& get_recordfile() const { return m_recordFile; }
  void set_recordfile(const CYMString& file) { m_recordFile = file; }
  const CYMString& get_reason() const { return m_reason; }
  void set_reason(const CYMString& reason) { m_reason = reason; }
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_recordFile;
  CYMString m_reason;
};

}  // namespace markvm
