// The HTTP and WebSocket elements. "http-server", "https-server",
// "http-client" and "https-client" make an HTTP object bound to the running
// bundle and class object and keep it in the object variable "object"
// names (a failed start leaves the variable as it was and no object
// behind); "http-request" and "http-response" send on such an object,
// "http-disconnect" empties the variable; "http-get" fetches a url and
// waits at most two seconds for the answer. "websocket-request",
// "websocket-accept" and "websocket-sendtext" upgrade and use the
// objects' connections. What arrives is an event of the object (see
// objects/HttpObjects.h).
//
// Attribute texts are kept raw and resolved on each run (a variable's
// text, else the JavaScript value), except those of "http-get", which are
// used as written.
#pragma once

#include "extension/XmlCarrierElements.h"

namespace markvm {

// "http-get": one request to "url" with "method", the body from the
// content child, Basic credentials "username" and "password"; a 200
// answer goes into the string variable "response" names.
class CXmlHttpGet : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_GET, "http-get")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  long GetStatus() const { return m_status; }

 private:
  CYMString m_method;
  CYMString m_url;
  CYMString m_password;
  CYMString m_username;
  CYMString m_response;
  CYMString m_body;
  long m_status = 0;
};

// "http-server": listens on "listen".
class CXmlHttpServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_SERVER, "http-server")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 protected:
  CYMString m_listen;
};

// "https-server": listens on "listen" over TLS with "certfile" and
// "keyfile".
class CXmlHttpsServer : public CXmlHttpServer {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTPS_SERVER, "https-server")
 public:
  using CXmlHttpServer::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_certFile;
  CYMString m_keyFile;
};

// "http-client": connects to "url" with the Basic credentials "username"
// and "password" (sent when both are given).
class CXmlHttpClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_CLIENT, "http-client")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 protected:
  CYMString m_url;
  CYMString m_username;
  CYMString m_password;
};

// "https-client": the same over TLS; "cerfile" and "keyfile", when given,
// are the client's certificate and key.
class CXmlHttpsClient : public CXmlHttpClient {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTPS_CLIENT, "https-connector")
 public:
  using CXmlHttpClient::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_certFile;
  CYMString m_keyFile;
};

// "http-request": one request with "method" and "content" (or the content
// child) on a client object; the string entries of "params" are headers.
class CXmlHttpRequest : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_REQUEST, "http-request")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
  CYMString m_method;
  CYMString m_content;
  CYMString m_transportId;
  CYMString m_params;
};

// "http-response": answers the request of "transport-id" on a server
// object with "status" and "content" (or the content child); the string
// entries of "header" are headers.
class CXmlHttpResponse : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_RESPONSE, "http-response")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
  CYMString m_status;
  CYMString m_content;
  CYMString m_transportId;
  CYMString m_header;
};

// "http-disconnect": empties the object variable, releasing what it held.
class CXmlHttpDisconnect : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_HTTP_DISCONNECT, "http-disconnect")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
};

// "websocket-request": upgrades the connection of a client object; its
// WebSocket raises "connected-event", "data-event" and "disconnect-event".
class CXmlWebsocketRequest : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WEBSOCKET_REQUEST, "websocket-request")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
  CYMString m_connectedEvent;
  CYMString m_dataEvent;
  CYMString m_disconnectEvent;
};

// "websocket-accept": accepts the upgrade that the connection "transportid"
// of a server object asked for.
class CXmlWebsocketAccept : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WEBSOCKET_ACCEPT, "websocket-accept")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
  CYMString m_transportId;
  CYMString m_openEvent;
  CYMString m_dataEvent;
  CYMString m_disconnectEvent;
};

// "websocket-sendtext": one text message, "content" (or the content
// child), on a client object or on the connection "transport" of a server
// object.
class CXmlWebsocketSendText : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WEBSOCKET_SEND_TEXT, "websocket-sendtext")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
  CYMString m_transport;
  CYMString m_content;
};

// Closes the WebSocket of a client object. No tag makes it.
class CXmlWebsocketClose : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_WEBSOCKET_CLOSE, "websocket-close")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object;
};

}  // namespace markvm
