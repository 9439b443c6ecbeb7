// The statements that work on container variables (look up, insert, update
// and remove by key, clear, erase at an iterator, push and pop at the ends,
// front, back, top, size, empty) and "append", which joins one message
// block's data to another's. Each is a leaf: it does its whole work in its
// begin step; a failure is traced with the statement's error line and ends
// the flow.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlContainerStatement : public CXmlLeafStatement {
 public:
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_key() const { return m_key; }
  void set_key(const CYMString& key) { m_key = key; }
  // The value, output, iterator or "to" text, as the statement reads it.
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
  void set_output(const CYMString& output) { m_value = output; }
  void set_iterator(const CYMString& iterator) { m_value = iterator; }
  void set_to(const CYMString& to) { m_value = to; }
  const CYMString& get_reference() const { return m_reference; }
  void set_reference(const CYMString& reference) { m_reference = reference; }
  bool operator==(const CXmlContainerStatement& other) const {
    return m_name == other.m_name && m_key == other.m_key && m_value == other.m_value &&
           m_reference == other.m_reference;
  }

  void Dump(unsigned, std::ostream&) const override {}

 protected:

  CYMString m_name;
  CYMString m_key;
  CYMString m_value;
  CYMString m_reference;
};

#define MARKVM_CONTAINER_STATEMENT(cls, type, tag, errorLine)       \
  class cls : public CXmlContainerStatement {                       \
   public:                                                          \
    MARKVM_ELEMENT_KIND(type, tag)                                  \
    int Execute(CXmlContext* context) override;                     \
                                                                    \
   protected:                                                       \
    const char* ErrorLine() const override { return errorLine; }    \
  };

MARKVM_CONTAINER_STATEMENT(CXmlInsert, ELEM_INSERT, "insert", "insert xml element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlRemove, ELEM_REMOVE, "remove", "remove element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlLookup, ELEM_LOOKUP, "lookup", "lookup element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlUpdate, ELEM_UPDATE, "update", "update xml element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlClear, ELEM_CLEAR, "clear", "clear exec begin error")
MARKVM_CONTAINER_STATEMENT(CXmlPopFront, ELEM_POPFRONT, "popfront", "popfront element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlPushBack, ELEM_PUSHBACK, "pushback", "pushback element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlEmpty, ELEM_EMPTY, "empty", "empty element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlErase, ELEM_ERASE, "erase", "erase element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlSize, ELEM_SIZE, "size", "size element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlFront, ELEM_FRONT, "front", "front element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlBack, ELEM_BACK, "back", "back element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlPush, ELEM_PUSH, "push", "push element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlTop, ELEM_TOP, "top", "top element exec error")
MARKVM_CONTAINER_STATEMENT(CXmlPop, ELEM_POP, "pop", "pop element exec error")

#undef MARKVM_CONTAINER_STATEMENT

class CXmlAppend : public CXmlContainerStatement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_APPEND, "append")
  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  const char* ErrorLine() const override { return "append element exec error"; }
};

}  // namespace markvm
