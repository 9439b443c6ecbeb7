// The elements that work on any network object an object variable holds:
// "send" writes on one of its links, "disconnect" closes one,
// "release-object" lets go of the object, and the tagless "get-transport"
// stores one link into an object variable. A client object (the connector
// kind) is driven through its own operations, every other network object
// through the server base's, by transport id ("transport-id", 0 when
// absent).
#pragma once

#include "markvm/XmlElementExt.h"

namespace markvm {

// "send": the message block "msgblock" names, else the body (a first child
// that is a body element), else "content"; each failure traces one line
// ending " this=" and the element's address, and gives CYM_ERROR_FAILURE.
class CXmlDelivery : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DELIVERY, "send")
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  bool operator==(const CXmlDelivery& other) const;

 private:
  CYMString m_object;
  CYMString m_msgblock;
  CYMString m_transportId;
  CYMString m_content;
};

// "disconnect": the object's Disconnect(id); CYM_ERROR_FAILURE for a
// variable without a network object.
class CXmlDisconnect : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DISCONNECT, "disconnect")
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  bool operator==(const CXmlDisconnect& other) const;

 private:
  CYMString m_object;
  CYMString m_transportId;
};

// "release-object": the object variable named (by name only, never
// evaluated) lets go of what it holds: CYM_OK, also when it held nothing;
// CYM_ERROR_FAILURE for no name or another kind of variable, the lookup's
// code for a name no variable has.
class CXmlReleaseObject : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_RELEASE_OBJECT, "release-object")
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  bool operator==(const CXmlReleaseObject& other) const;

 private:
  CYMString m_object;
};

// "get-transport" (no tag reaches it): the link of a server object under
// the id, stored into the object variable "transport-object".
class CXmlGetTransport : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_GET_TRANSPORT, "get-transport")
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  bool operator==(const CXmlGetTransport& other) const;

 private:
  CYMString m_object;
  CYMString m_transportObject;
  CYMString m_transportId;
};

}  // namespace markvm
