// HTTP/2 for the script objects: acceptors, clients, sessions and streams
// as thin adapters over libuxhttp2 (one HTTP/2 engine in the tree: nghttp2,
// TLS with ALPN "h2" on the user-space stack).
//
// What the adapters add to libuxhttp2's objects:
// - A server stream's request method stays unknown (GetRequestMethod
//   answers non-zero) until the stream's sink hears OnHeaders, which the
//   adapter reports after the user's OpenWithSink, on a later pass of the
//   creating thread and before any data or end report. A request therefore
//   reaches a sink whole: headers, data, end.
// - A reported server stream that the peer resets before its request ended
//   is reported to the session sink by OnStreamDestroy; every other end of a
//   stream is OnStreamDisconnect to the stream sink.
// - A request with an empty method is refused.
// - SendResponse is refused on a stream that has ended or was answered.
// - Every callback comes on the thread that created the acceptor or the
//   client, none after the last release of the object concerned (or after
//   StopListen, or an OpenWithSink with no sink).
#pragma once

#include "auxkit/Http2Headers.h"
#include "auxkit/YMHttp2InterfaceT.h"
#include "moxbase/moxbase.h"

namespace moxhttp2 {

using auxkit::Http2Headers;
using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::IYMReferenceControl;

class IYMHttp2Stream;
class IYMHttp2Session;

class IYMHttp2StreamSink : public auxkit::IYMHttp2StreamSinkT<IYMHttp2Stream> {};

class IYMHttp2Stream : public virtual IYMReferenceControl {
 public:
  // 0; a second call replaces the sink, null stops the callbacks.
  virtual int OpenWithSink(IYMHttp2StreamSink* sink) = 0;
  virtual uint32_t GetStreamId() = 0;
  // 0 and the method once known, non-zero before.
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int GetRequestPath(CYMString& path) = 0;
  virtual int GetResponseStatus(long& status) = 0;
  virtual int GetAllRequestHeaders(Http2Headers& out) = 0;
  virtual int GetAllResponseHeaders(Http2Headers& out) = 0;
  virtual int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) = 0;
  // Server: the status, the headers set on the response and `headers`, the
  // body; `end` ends the stream. 0 when handed on; CYM_ERROR_FAILURE on a
  // stream that has ended or was answered, CYM_ERROR_NOT_SUPPORTED on a
  // client stream.
  virtual int SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) = 0;
};

class IYMHttp2SessionSink : public auxkit::IYMHttp2SessionSinkT<IYMHttp2Stream, IYMHttp2Session> {
 public:
  // A reported server stream the peer reset before its request ended.
  virtual void OnStreamDestroy(IYMHttp2Stream* stream) = 0;
};

// OpenWithSink: 0; the streams and the end reach the sink from the next
// pass of the thread on (null: nothing more). An empty method is refused.
class IYMHttp2Session : public auxkit::IYMHttp2SessionT<IYMHttp2SessionSink> {};

class IYMHttp2AcceptorSink : public auxkit::IYMHttp2AcceptorSinkT<IYMHttp2Session> {};

class IYMHttp2Acceptor : public virtual IYMReferenceControl {
 public:
  // 0 when listening (TLS with the acceptor's certificate and key).
  virtual int StartListen(IYMHttp2AcceptorSink* sink, const CYMInetAddr& address) = 0;
  virtual int StopListen(long reason) = 0;
};

class IYMHttp2ClientSink : public auxkit::IYMHttp2ClientSinkT<IYMHttp2Session> {};

class IYMHttp2Client : public virtual IYMReferenceControl {
 public:
  // "https://host:port/path": 0 when the attempt started. The server's
  // certificate must chain to a trusted anchor (SSL_CERT_FILE or
  // SSL_CERT_DIR, else the system's) and name the host.
  virtual int AsyncOpen(const CYMString& url, IYMHttp2ClientSink* sink, CYMTimeValue* timeout) = 0;
};

class IMoxHttp2 {
 public:
  static IMoxHttp2* Instance();
  // 0 with `out` set; otherwise a failure (no framework thread, empty file
  // names, no memory) and `out` empty.
  virtual int CreateHttp2Acceptor(CYMAutoPtr<IYMHttp2Acceptor>& out, const CYMString& certificate,
                                  const CYMString& privateKey) = 0;
  virtual int CreateHttp2Connector(CYMAutoPtr<IYMHttp2Client>& out) = 0;

 protected:
  virtual ~IMoxHttp2() = default;
};

}  // namespace moxhttp2
