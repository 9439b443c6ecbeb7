// The HTTP/2 stream, session and their sinks as both HTTP/2 libraries
// present them, parameterised on each library's own stream and session
// types. Each library derives its named interfaces from these, adding what
// only it has. The sinks' destructors are protected here; a library whose
// sinks may be deleted through the interface makes its own public.
#pragma once

#include "auxkit/Http2Headers.h"
#include "moxbase/YMMessageBlock.h"
#include "moxbase/YMReferenceControl.h"

namespace auxkit {

template <class Stream>
class IYMHttp2StreamSinkT {
 public:
  // The request headers (server) or the response headers (client); again
  // for trailers.
  virtual void OnHeaders(Http2Headers& headers) = 0;
  // The peer ended its data.
  virtual void OnDataEndStream() = 0;
  // Body bytes, valid during the call only.
  virtual void OnStreamDataChunkRecv(moxbase::CYMMessageBlock& data, Stream* stream) = 0;
  // The stream closed; nothing follows.
  virtual void OnStreamDisconnect(long reason, Stream* stream) = 0;

 protected:
  virtual ~IYMHttp2StreamSinkT() = default;
};

template <class Stream, class Session>
class IYMHttp2SessionSinkT {
 public:
  // A new stream: a request (server) or a request this side opened (client).
  virtual void OnStreamCreate(moxbase::CYMAutoPtr<Stream>& stream) = 0;
  // The connection ended; nothing follows.
  virtual void OnSessionDisconnect(Session* session) = 0;

 protected:
  virtual ~IYMHttp2SessionSinkT() = default;
};

template <class SessionSink>
class IYMHttp2SessionT : public virtual moxbase::IYMReferenceControl {
 public:
  virtual int OpenWithSink(SessionSink* sink) = 0;
  // Client: 0 when the request was submitted (the stream then comes through
  // OnStreamCreate); CYM_ERROR_FAILURE otherwise, CYM_ERROR_NOT_SUPPORTED on
  // a server session.
  virtual int OpenRequestStream(const moxbase::CYMString& method, moxbase::CYMMessageBlock& body,
                                Http2Headers& headers) = 0;
  virtual int SendRequest(const moxbase::CYMString& method, moxbase::CYMMessageBlock& body, Http2Headers& headers) = 0;
  // Closes the connection; no callback follows.
  virtual int SessionDisconnect(long reason) = 0;
};

template <class Session>
class IYMHttp2AcceptorSinkT {
 public:
  virtual void OnSessionCreation(moxbase::CYMAutoPtr<Session>& session) = 0;

 protected:
  virtual ~IYMHttp2AcceptorSinkT() = default;
};

template <class Session>
class IYMHttp2ClientSinkT {
 public:
  // (0, session), or (failure, empty) when the attempt failed.
  virtual void OnSesstionConnected(long result, moxbase::CYMAutoPtr<Session>& session) = 0;

 protected:
  virtual ~IYMHttp2ClientSinkT() = default;
};

}  // namespace auxkit
