// The HTTP/2 elements: "http2-server" and "http2-client" make the script's
// HTTP/2 object and keep it in the object variable "object" names;
// "http2-request", "http2-response", "http2-get-stream",
// "http2-create-stream" and "http2-destroy-stream" act on one of its
// sessions by "transport-id" and on a stream by "stream-id". Attribute
// texts are kept raw and evaluated on each run (a literal is a JavaScript
// string literal); ids and the status are unsigned numbers, 0 for an empty
// text.
#pragma once

#include "extension/XmlCarrierElements.h"
#include "markvm/XmlElementExt.h"

namespace markvm {

class CHttp2ServerObj;

// What the five that act on an object share.
class CXmlHttp2Element : public CXmlElementExt {
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;

 protected:
  // The HTTP/2 object an object variable holds: through the held value
  // (GetObjectHoldDataType) or through the variable (String2Object); null
  // when there is none.
  static CHttp2ServerObj* HeldObject(CXmlContext* context, const CYMString& expression);
  static CHttp2ServerObj* VariableObject(CXmlContext* context, const CYMString& expression);
};

// "http2-server": listens on "listen" with "certfile" and "keyfile". The
// object and the event attributes are read as for the carrier elements.
class CXmlHttp2Server : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_SERVER, "http2-server")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen, m_certFile, m_keyFile;
};

// "http2-client": opens one connection to "url".
class CXmlHttp2Client : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_CLIENT, "http2-client")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_url;
};

// "http2-request": a request on a client session; prints
// "strcontent=<content>".
class CXmlHttp2Request : public CXmlHttp2Element {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_REQUEST, "http2-request")
 public:
  using CXmlHttp2Element::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_method, m_content, m_header, m_transportId;
};

// "http2-response": answers a stream of a server session with "status",
// the content and the string entries of "header"; prints
// "strjson=<body child's text>".
class CXmlHttp2Response : public CXmlHttp2Element {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_RESPONSE, "http2-response")
 public:
  using CXmlHttp2Element::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_status, m_content, m_transportId, m_streamId, m_header;
};

// "http2-get-stream": the stream goes into the object variable
// "stream-object" names.
class CXmlHttp2GetStream : public CXmlHttp2Element {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_GET_STREAM, "http2-get-stream")
 public:
  using CXmlHttp2Element::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_streamObject, m_transportId, m_streamId;
};

// "http2-create-stream": a request stream with an empty method and the
// body child's text; no variable changes.
class CXmlHttp2CreateStream : public CXmlHttp2Element {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_CREATE_STREAM, "http2-create-stream")
 public:
  using CXmlHttp2Element::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_streamObject, m_transportId;
};

// "http2-destroy-stream": drops the stream from its session; 0 also for an
// unknown session or stream.
class CXmlHttp2DestroyStream : public CXmlHttp2Element {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP2_DESTROY_STREAM, "http2-destroy-stream")
 public:
  using CXmlHttp2Element::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_transportId, m_streamId;
};

}  // namespace markvm
