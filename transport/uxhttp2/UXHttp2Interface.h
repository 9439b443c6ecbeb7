// HTTP/2 over TLS on the user-space stack: sessions, streams, acceptors,
// connectors and their sinks, and the factory. Real objects live on the
// stack's reactor thread; callers on other framework threads get thread
// proxies whose callbacks come to them.
#pragma once

#include "auxkit/Http2Headers.h"
#include "auxkit/YMHttp2InterfaceT.h"
#include "moxbase/moxbase.h"

namespace uxhttp2 {

using auxkit::Http2Headers;
using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::DWORD;
using moxbase::IYMReferenceControl;

class IUXHttp2Stream;
class IUXHttp2Session;

class IUXHttp2StreamSink : public auxkit::IYMHttp2StreamSinkT<IUXHttp2Stream> {
 public:
  ~IUXHttp2StreamSink() override = default;
};

class IUXHttp2Stream : public virtual IYMReferenceControl {
 public:
  virtual int GetAllRequestHeaders(Http2Headers& out) = 0;
  virtual int GetAllResponseHeaders(Http2Headers& out) = 0;
  virtual int OpenWithSink(IUXHttp2StreamSink* sink) = 0;
  virtual int ClearResponseHeader() = 0;
  virtual int ClearRequestHeader() = 0;
  virtual int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int RemoveRequestHeader(const CYMString& name) = 0;
  virtual int RemoveResponseHeader(const CYMString& name) = 0;
  virtual int SetResponseStatus(unsigned long status, const CYMString& reason) = 0;
  virtual int GetResponseStatus(long& status) = 0;
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int SetRequestMethod(const CYMString& method) = 0;
  virtual int GetRequestHeader(const CYMString& name, CYMString& value) = 0;
  virtual int GetResponseHeader(const CYMString& name, CYMString& value) = 0;
  virtual int GetRequestPath(CYMString& path) = 0;
  // Server: headers (and the body, ending the stream after it when `end`).
  // 0, CYM_ERROR_FAILURE when the connection is gone or nghttp2 refuses,
  // CYM_ERROR_PARTIAL_DATA (nothing taken) while the stream's unsent bytes
  // are over their bound.
  virtual int SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) = 0;
  virtual int GetStreamId() = 0;
  virtual int SetRequestPath(const CYMString& path) = 0;
  virtual const CYMString& GetAuthority() const = 0;
  virtual const CYMString& GetScheme() const = 0;
  virtual int SetAuthority(const CYMString& authority) = 0;
  virtual int SetScheme(const CYMString& scheme) = 0;
  // Ends the stream with an empty DATA frame.
  virtual int SubmitTrailers() = 0;
  // A HEADERS frame with these fields that ends the stream.
  virtual int SubmitHeaders(Http2Headers& headers) = 0;
  // Trailing fields that end the stream (an empty DATA frame for none).
  virtual int SubmitTrailers(Http2Headers& trailers) = 0;
  // Results as SendResponse.
  virtual int SubmitData(CYMMessageBlock& data, bool end) = 0;
  virtual int SubmitDataWithoutTrailers(CYMMessageBlock& data) = 0;
  virtual int StreamDisconnect(long reason) = 0;
};

class IUXHttp2SessionSink : public auxkit::IYMHttp2SessionSinkT<IUXHttp2Stream, IUXHttp2Session> {
 public:
  ~IUXHttp2SessionSink() override = default;
};

class IUXHttp2Session : public auxkit::IYMHttp2SessionT<IUXHttp2SessionSink> {};

class IUXHttp2AcceptorSink : public auxkit::IYMHttp2AcceptorSinkT<IUXHttp2Session> {
 public:
  ~IUXHttp2AcceptorSink() override = default;
};

class IUXHttp2Acceptor : public virtual IYMReferenceControl {
 public:
  virtual int StartListen(IUXHttp2AcceptorSink* sink, const CYMInetAddr& address) = 0;
  virtual int StopListen(long reason) = 0;
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
};

// The connect fails on a refusal, a handshake failure (the server's
// certificate included), no "h2" or the time-out.
class IUXHttp2ClientSink : public auxkit::IYMHttp2ClientSinkT<IUXHttp2Session> {
 public:
  ~IUXHttp2ClientSink() override = default;
};

class IUXHttp2Client : public virtual IYMReferenceControl {
 public:
  virtual int AsyncOpen(const CYMString& url, IUXHttp2ClientSink* sink, CYMTimeValue* timeout) = 0;
  virtual int GetUrlPath(CYMString& path) = 0;
  virtual int SetUrlPath(const CYMString& path) = 0;
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
  virtual int CancelConnect(long reason) = 0;
};

class IUXHttp2 {
 public:
  static IUXHttp2* Instance();
  virtual int CreateHttp2Connector(CYMAutoPtr<IUXHttp2Client>& out) = 0;
  virtual int CreateHttp2Acceptor(CYMAutoPtr<IUXHttp2Acceptor>& out, const CYMString& certificate,
                                  const CYMString& privateKey) = 0;
  virtual ~IUXHttp2() = default;
};

// Largest number of concurrent streams each side announces in its first
// SETTINGS frame (100 unless set); read when a session is set up.
void SetMaxConcurrentStreams(uint32_t value);
uint32_t GetMaxConcurrentStreams();

// Seconds a server session may go without a complete request while none of
// its streams is open, before it sends GOAWAY and closes (65 unless set;
// 0: never). Read when a session starts.
void SetSessionIdleTimeout(long seconds);
long GetSessionIdleTimeout();

// Bytes a connection keeps for the TLS session, and bytes a stream keeps
// unsent, before they refuse more.
constexpr size_t UXHTTP2_PENDING_SEND_LIMIT = 1024 * 1024;
constexpr size_t UXHTTP2_STREAM_SEND_LIMIT = 4 * 1024 * 1024;

}  // namespace uxhttp2
