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

// Each is a row of the table in XmlHttp2Elements.cpp (see
// CXmlTableElement):
//
//   "http2-server"          listens on "listen" with "certfile" and
//                           "keyfile"; the object and the event attributes
//                           are read as for the carrier elements
//   "http2-client"          opens one connection to "url"
//   "http2-request"         a request on a client session; prints
//                           "strcontent=<content>"
//   "http2-response"        answers a stream of a server session with
//                           "status", the content and the string entries of
//                           "header"; prints "strjson=<body child's text>"
//   "http2-get-stream"      the stream goes into the object variable
//                           "stream-object" names
//   "http2-create-stream"   a request stream with an empty method and the
//                           body child's text; no variable changes
//   "http2-destroy-stream"  drops the stream from its session; 0 also for an
//                           unknown session or stream
using CXmlHttp2Server = CXmlTableElementT<ELEM_HTTP2_SERVER>;
using CXmlHttp2Client = CXmlTableElementT<ELEM_HTTP2_CLIENT>;
using CXmlHttp2Request = CXmlTableElementT<ELEM_HTTP2_REQUEST>;
using CXmlHttp2Response = CXmlTableElementT<ELEM_HTTP2_RESPONSE>;
using CXmlHttp2GetStream = CXmlTableElementT<ELEM_HTTP2_GET_STREAM>;
using CXmlHttp2CreateStream = CXmlTableElementT<ELEM_HTTP2_CREATE_STREAM>;
using CXmlHttp2DestroyStream = CXmlTableElementT<ELEM_HTTP2_DESTROY_STREAM>;

}  // namespace markvm
