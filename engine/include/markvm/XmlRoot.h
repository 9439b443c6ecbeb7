// The document root of a page and the page-structure elements: events, label
// and end.
#pragma once

#include <deque>
#include <unordered_map>

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlPage;
class CXmlFunction;
class CXmlClass;
class CXmlEvents;

// One queued include: the url of the page that holds the include element,
// then the include's source text.
struct SLoadInfo {
  CYMString m_pageUrl;
  CYMString m_src;
};

// The element of "moxlang": the page's directory of functions, classes and
// its events element, and the queue of includes still to load. The tables
// point into the tree the root owns; they own nothing.
class CXmlRoot : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ROOT, "root")

  const CYMString& get_id() const { return m_id; }
  void set_id(const CYMString& id) { m_id = id; }
  const CYMString& get_scope() const { return m_scope; }
  void set_scope(const CYMString& scope) { m_scope = scope; }

  // 10012 without change when the name is taken (the first stays), else 0.
  int SetFunction(const CYMString& name, CXmlFunction* function);
  // 0 with the element, or 10011 and null.
  int GetFunction(const CYMString& name, CXmlFunction** out) const;
  int SetClass(const CYMString& name, CXmlClass* element);
  int GetClass(const CYMString& name, CXmlClass** out) const;

  // A later events element replaces the earlier; 0.
  int SetEvents(CXmlEvents* events);
  // 0 with the element, or 10005 and null.
  int GetEvents(CXmlEvents** out) const;

  // Appends one include to the queue; 0.
  int InsertLoad(const CYMString& pageUrl, const CYMString& src);
  // Takes the oldest include out of the queue; 10005 when it is empty.
  int PopLoad(SLoadInfo& out);

  int SetPage(CXmlPage* page) {
    m_page = page;
    return CYM_OK;
  }
  CXmlPage* GetPage() const { return m_page; }

  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  typedef std::unordered_map<CYMString, CXmlFunction*, CYMStringHash> FunctionMap;
  typedef std::unordered_map<CYMString, CXmlClass*, CYMStringHash> ClassMap;

  CYMString m_id;
  CYMString m_scope;
  FunctionMap m_functions;
  CXmlEvents* m_events = nullptr;
  std::deque<SLoadInfo> m_loads;
  CXmlPage* m_page = nullptr;
  ClassMap m_classes;
};

// "events": the container of the page's event handlers.
class CXmlEvents : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_EVENTS, "events")
  void Dump(unsigned indent, std::ostream& os) const override;
};

// "label": a jump target.
class CXmlLabel : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LABEL, "label")

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_name;
};

// "end": ends the bundle; its texts are kept but read by nothing.
class CXmlEnd : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_END, "end")

  const CYMString& get_recordfile() const { return m_recordFile; }
  void set_recordfile(const CYMString& file) { m_recordFile = file; }
  const CYMString& get_reason() const { return m_reason; }
  void set_reason(const CYMString& reason) { m_reason = reason; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_recordFile;
  CYMString m_reason;
};

}  // namespace markvm
