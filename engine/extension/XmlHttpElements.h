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

// The others are rows of the table in XmlHttpElements.cpp (see
// CXmlTableElement):
//
//   "http-server"         listens on "listen"
//   "https-server"        listens on "listen" over TLS with "certfile" and
//                         "keyfile"
//   "http-client"         connects to "url" with the Basic credentials
//                         "username" and "password" (sent when both are
//                         given)
//   "https-client"        the same over TLS; "cerfile" and "keyfile", when
//                         given, are the client's certificate and key
//   "http-request"        one request with "method" and "content" (or the
//                         content child) on a client object; the string
//                         entries of "params" are headers
//   "http-response"       answers the request of "transport-id" on a server
//                         object with "status" and "content" (or the
//                         content child); the string entries of "header"
//                         are headers
//   "http-disconnect"     empties the object variable, releasing what it
//                         held
//   "websocket-request"   upgrades the connection of a client object; its
//                         WebSocket raises "connected-event", "data-event"
//                         and "disconnect-event"
//   "websocket-accept"    accepts the upgrade that the connection
//                         "transportid" of a server object asked for
//   "websocket-sendtext"  one text message, "content" (or the content
//                         child), on a client object or on the connection
//                         "transport" of a server object
//   "websocket-close"     (no tag makes it) closes the WebSocket of a client
//                         object
using CXmlHttpServer = CXmlTableElementT<ELEM_HTTP_SERVER>;
using CXmlHttpsServer = CXmlTableElementT<ELEM_HTTPS_SERVER>;
using CXmlHttpClient = CXmlTableElementT<ELEM_HTTP_CLIENT>;
using CXmlHttpsClient = CXmlTableElementT<ELEM_HTTPS_CLIENT>;
using CXmlHttpRequest = CXmlTableElementT<ELEM_HTTP_REQUEST>;
using CXmlHttpResponse = CXmlTableElementT<ELEM_HTTP_RESPONSE>;
using CXmlHttpDisconnect = CXmlTableElementT<ELEM_HTTP_DISCONNECT>;
using CXmlWebsocketRequest = CXmlTableElementT<ELEM_WEBSOCKET_REQUEST>;
using CXmlWebsocketAccept = CXmlTableElementT<ELEM_WEBSOCKET_ACCEPT>;
using CXmlWebsocketSendText = CXmlTableElementT<ELEM_WEBSOCKET_SEND_TEXT>;
using CXmlWebsocketClose = CXmlTableElementT<ELEM_WEBSOCKET_CLOSE>;

}  // namespace markvm
