// The real HTTP/2 objects on the stack's reactor thread: the session engine
// (one nghttp2 session over one TLS session), its server and client sides,
// the streams, the acceptor and the connector.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <mutex>

#include "UXHttp2Interface.h"
#include "UXByteQueue.h"
#include "UXSSLInterface.h"
#include "hwire/YMHttpUrl.h"

namespace uxhttp2 {

class CUXChannelHttp2Base;

// A decoded ":path" (the query left off), or false when the path must be
// refused: an encoded zero byte or "/", or a ".." segment after decoding.
bool DecodeRequestPath(const char* data, size_t length, CYMString& path);
// Percent-decoding of a whole value; values of three bytes or fewer stay.
CYMString percent_decode(const char* data, size_t length);
// A server context offering "h2" by ALPN and NPN; null (with a line on
// standard output) when it cannot be made.
SSL_CTX* create_server_ssl_ctx(const char* keyFile, const char* certFile);

class CUXHttp2StreamData : public IUXHttp2Stream,
                           public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  // A stream without references (the caller takes the first): one the
  // calling thread has kept from an ended stream, or a new one.
  static CUXHttp2StreamData* Create(int id, CUXChannelHttp2Base* session);
  ~CUXHttp2StreamData() override;

  int GetAllRequestHeaders(Http2Headers& out) override;
  int GetAllResponseHeaders(Http2Headers& out) override;
  int OpenWithSink(IUXHttp2StreamSink* sink) override;
  int ClearResponseHeader() override;
  int ClearRequestHeader() override;
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override;
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override;
  int RemoveRequestHeader(const CYMString& name) override;
  int RemoveResponseHeader(const CYMString& name) override;
  int SetResponseStatus(unsigned long status, const CYMString& reason) override;
  int GetResponseStatus(long& status) override;
  int GetRequestMethod(CYMString& method) override;
  int SetRequestMethod(const CYMString& method) override;
  int GetRequestHeader(const CYMString& name, CYMString& value) override;
  int GetResponseHeader(const CYMString& name, CYMString& value) override;
  int GetRequestPath(CYMString& path) override;
  int SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) override;
  int GetStreamId() override { return m_iStreamId; }
  int SetRequestPath(const CYMString& path) override;
  const CYMString& GetAuthority() const override { return m_Authority; }
  const CYMString& GetScheme() const override { return m_Scheme; }
  int SetAuthority(const CYMString& authority) override;
  int SetScheme(const CYMString& scheme) override;
  int SubmitTrailers() override;
  int SubmitHeaders(Http2Headers& headers) override;
  int SubmitTrailers(Http2Headers& trailers) override;
  int SubmitData(CYMMessageBlock& data, bool end) override;
  int SubmitDataWithoutTrailers(CYMMessageBlock& data) override;
  int StreamDisconnect(long /*reason*/) override { return CYM_OK; }
  virtual int SendResponseWithoutTrailers(unsigned int status, CYMMessageBlock& body, Http2Headers& headers) {
    return SendResponse(status, body, headers, false);
  }
  // Server push: the promised stream (the caller takes its first
  // reference), its id through `promisedId`; null when refused.
  virtual CUXHttp2StreamData* SubmitPushPromise(int* promisedId, int unused);

  // Client: submits the request and enters the stream in the session's table.
  int SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers);

  // Notifications from the session engine (reactor thread).
  void AppendData(CYMMessageBlock& block);
  void OnRequestHeadersComplete();
  void OnResponseHeadersComplete();
  void OnEndOfData();
  // The stream has ended: its sink hears OnStreamDisconnect(reason) once.
  void OnDestroyStream(long reason = 0);
  void StartHeaders(int category);
  // A received request field, taken over; with `method` (its first
  // `methodLength` bytes) and `path`, also the request's method and path.
  // Only while the request's headers arrive, before the stream reaches its
  // user.
  void AddRequestHeader(CYMString&& name, CYMString&& value, const char* method = nullptr, size_t methodLength = 0,
                        const CYMString* path = nullptr);
  // A request refused while its headers arrived (never reported).
  void SetRefused() { m_bRefused = true; }
  bool IsRefused() const { return m_bRefused; }
  // The request's headers are complete (server side).
  bool IsRequestComplete() const { return m_bRequestComplete; }
  void SetStreamId(int id) { m_iStreamId = id; }
  // Body bytes received on this stream (its session's count).
  size_t& ReceivedBodyBytes() { return m_ReceivedBody; }

  // Data source of the stream's send buffer (nghttp2 read callbacks).
  ssize_t ReadSendBuffer(uint8_t* buffer, size_t length, uint32_t* flags, bool keepOpen);

 protected:
  // The last release: as a deferred delete (on the releasing thread's next
  // pass, so a stream may release itself inside its own callbacks), except
  // that the object and its fields' room are kept for the thread's next
  // stream.
  void OnReferenceDestory() override;

 private:
  friend class CUXHttp2StreamPool;
  static constexpr size_t kUsualFieldCount = 8;  // a request's fields, pseudo-headers included
  CUXHttp2StreamData(int id, CUXChannelHttp2Base* session);
  // Back to the state of a new stream, keeping a usual stream's room; false
  // when it holds more room than a kept stream may.
  bool Recycle();
  bool HasPendingSend() const { return m_SendFront < m_SendBytes.size(); }
  nghttp2_session* Nghttp2();
  // Appends a copy of `data` (consuming it); false over the bound.
  bool TakeBody(CYMMessageBlock& data);
  int SubmitDataSource(bool keepOpen, uint8_t flags);

  mutable std::mutex m_Mutex;  // the fields a proxy reads from the user thread
  CYMString m_RequestPath;
  int m_iStreamId;
  CYMString m_RequestMethod;
  long m_lResponseStatus = 0;
  CYMString m_ResponseReason;
  CYMAutoPtr<CUXChannelHttp2Base> m_pSession;
  IUXHttp2StreamSink* m_pSink = nullptr;
  Http2Headers m_RequestHeaders;
  Http2Headers m_ResponseHeaders;
  CYMString m_SendBytes;  // body bytes nghttp2 has not taken yet, from m_SendFront on
  size_t m_SendFront = 0;
  CYMString m_Authority;
  CYMString m_Scheme;
  moxbase::CYMAtomic32 m_EndStream;
  bool m_bDataActive = false;  // a data source of this stream is with nghttp2
  bool m_bRefused = false;
  bool m_bRequestComplete = false;
  size_t m_ReceivedBody = 0;
  Http2Headers m_PendingTrailers;  // trailers waiting for the body to go
  bool m_bTrailersPending = false;
  bool m_bReleased = false;  // waiting to be kept or deleted
  // Its place in its session's list of open streams (the session's thread).
  friend class CUXChannelHttp2Base;
  CUXChannelHttp2Base* m_pListOwner = nullptr;
  int32_t m_iListedId = 0;
  CUXHttp2StreamData* m_pListPrev = nullptr;
  CUXHttp2StreamData* m_pListNext = nullptr;
};

// The memory one nghttp2 session asks for. The blocks it frees are kept by
// size (up to kKeptBytes) for its next ones: a session makes and frees its
// streams, frames and header buffers per request, in bursts of a
// connection's streams that outrun malloc's own per-thread cache. Each block
// starts with its size class and its room; blocks larger than the classes
// come from malloc and go back to it. Used by one session, whose thread it is.
class CUXNghttp2Blocks {
 public:
  CUXNghttp2Blocks() = default;
  CUXNghttp2Blocks(const CUXNghttp2Blocks&) = delete;
  CUXNghttp2Blocks& operator=(const CUXNghttp2Blocks&) = delete;
  ~CUXNghttp2Blocks();
  static nghttp2_mem Allocator(CUXNghttp2Blocks* blocks) { return {blocks, &Malloc, &Free, &Calloc, &Realloc}; }

 private:
  static constexpr size_t kHeader = 16;  // keeps malloc's alignment
  static constexpr size_t kClasses = 5;  // 64 to 1024 bytes, the header included
  static constexpr size_t kKeptPerClass = 64;
  static constexpr size_t kKeptBytes = 32 * 1024;
  struct Head {
    size_t cls;   // kClasses: none
    size_t room;  // usable bytes
  };
  static size_t ClassBytes(size_t c) { return static_cast<size_t>(64) << c; }
  static size_t ClassOf(size_t total) {
    for (size_t c = 0; c < kClasses; ++c)
      if (total <= ClassBytes(c)) return c;
    return kClasses;
  }
  static void* Malloc(size_t size, void* self);
  static void Free(void* ptr, void* self);
  static void* Calloc(size_t count, size_t size, void* self);
  static void* Realloc(void* ptr, size_t size, void* self);

  void* m_Free[kClasses][kKeptPerClass];
  size_t m_Count[kClasses] = {};
  size_t m_KeptBytes = 0;
};

class CUXChannelHttp2Base : public uxssl::IUXSSLTransportSink,
                            public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  explicit CUXChannelHttp2Base(uxssl::IUXSSLTransport* transport);
  ~CUXChannelHttp2Base() override;

  void OnSSLDataReceive(CYMMessageBlock& data, uxssl::IUXSSLTransport* transport) override;
  void OnSSLDisconnect(long reason, uxssl::IUXSSLTransport* transport) override;
  void OnSSLDataSend(uxssl::IUXSSLTransport* transport) override;
  virtual void OnPeerDisconnect() = 0;

  CYMAutoPtr<CUXHttp2StreamData> FindStream_i(int id);
  // The listed stream of `id`, or null.
  CUXHttp2StreamData* ListedStream(int id);
  // Whether `stream` is listed here under `id`.
  bool IsListed(const CUXHttp2StreamData* stream, int id) const;
  // Takes a listed stream off the list.
  void RemoveListed(CUXHttp2StreamData* stream);
  int AddStream_i(int id, CUXHttp2StreamData* stream);
  void RemoveStream_i(int id);
  void Close();
  int SendSession();
  int SendSSLData(const uint8_t* bytes, size_t length);
  int HandleSSLData(CYMMessageBlock& chain, uxssl::IUXSSLTransport* transport);
  static int GetFrameID(const nghttp2_frame* frame);
  void HandleDataFrame(const nghttp2_frame* frame);
  void HandleHeadersFrame(const nghttp2_frame* frame);

  nghttp2_session* GetNghttp2() const { return m_pSession; }
  size_t GetStreamCount() const { return m_StreamCount; }
  size_t GetPendingSend() const { return m_PendingSend.Size(); }
  uxssl::IUXSSLTransport* GetTransport() const { return m_pTransport.Get(); }
  CUXHttp2StreamData* StreamOf(int32_t id);
  // Body bytes a session holds at most for its open streams: a peer that
  // sends more has the stream it sends on reset, so one connection cannot
  // make the process hold more (the HTTP/1.1 channel's body limit).
  static constexpr size_t kMaxOpenBodyBytes = 16 * 1024 * 1024;
  // Counts `length` body bytes of `stream`; false (nothing counted) when
  // they would pass kMaxOpenBodyBytes.
  bool TakeBodyBytes(CUXHttp2StreamData* stream, size_t length);
  // A closing stream's bytes leave the count.
  void ReleaseBodyBytes(CUXHttp2StreamData* stream);
  // The nghttp2 send callback's work: the bytes queued (their length), or
  // NGHTTP2_ERR_WOULDBLOCK while the queue is over its bound or the
  // transport is gone.
  ssize_t OnNghttp2Send(const uint8_t* data, size_t length);

 protected:
  // Session set-up: the nghttp2 session and its first SETTINGS; 0, or
  // CYM_ERROR_FAILURE.
  int Setup(bool server);
 public:
  // Becomes the TLS session's sink (reading what it holds) and sends.
  int Start();

 protected:
  // The stream table is emptied; each stream's sink hears
  // OnStreamDisconnect(20001) once, unless the session is being destroyed.
  void DropStreams();
  void Unlist(CUXHttp2StreamData* stream);
  // Whether an open stream's request has come whole (it is being served).
  bool ServesARequest() const;
  void FlushPending();

  CYMAutoPtr<uxssl::IUXSSLTransport> m_pTransport;
  CUXNghttp2Blocks m_Blocks;  // nghttp2's memory; the session is deleted (Close) before it
  nghttp2_session* m_pSession = nullptr;
  size_t m_OpenBodyBytes = 0;  // body bytes received on the open streams
  // The open streams, each holding one reference of the list: a list
  // through the streams themselves (no allocation per stream), found by id
  // through nghttp2's stream data.
  CUXHttp2StreamData* m_pFirstStream = nullptr;
  size_t m_StreamCount = 0;
  // The listed stream whose request headers began last (leaves with it).
  CUXHttp2StreamData* m_pHeadersStream = nullptr;
  static constexpr int kMaxSendPasses = 64;
  static void ResumeSend(void* held);  // a deferred call: the passes go on

  uxssl::CUXByteQueue m_PendingSend;  // frames TLS has not taken yet, sent once per pass
  bool m_bSendBlocked = false;  // nghttp2 was held back by the queue's bound
  bool m_bSendResumePosted = false;
  CYMMessageBlock* m_pPendingReceive = nullptr;
  bool m_bInNghttp2 = false;    // inside a call into nghttp2
  bool m_bClosePending = false;  // Close asked for meanwhile
  bool m_bReportStreams = true;  // off in the destructors: no user calls from there
};

class CUXChannelHttp2Server : public IUXHttp2Session,
                              public CUXChannelHttp2Base,
                              public moxbase::CYMTimerWrapperIDSink {
 public:
  explicit CUXChannelHttp2Server(uxssl::IUXSSLTransport* transport) : CUXChannelHttp2Base(transport) {}
  ~CUXChannelHttp2Server() override;

  int OpenWithSink(IUXHttp2SessionSink* sink) override;
  int OpenRequestStream(const CYMString&, CYMMessageBlock&, Http2Headers&) override { return CYM_ERROR_NOT_SUPPORTED; }
  int SessionDisconnect(long reason) override;
  int SendRequest(const CYMString&, CYMMessageBlock&, Http2Headers&) override { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int DestroyStream(int id);
  virtual int DestroyStream(IUXHttp2Stream* stream);
  virtual CUXHttp2StreamData* FindStream(int id) { return StreamOf(id); }
  void OnPeerDisconnect() override;

  int Setup() { return CUXChannelHttp2Base::Setup(true); }
  // nghttp2 callbacks of the server side.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, const uint8_t* name, size_t nameLength, const uint8_t* value,
               size_t valueLength);
  int OnFrameRecv(const nghttp2_frame* frame);

  // Starts the idle time-out (the acceptor, once the session has started).
  void ArmIdle();
  // The idle time-out: closes a session without open streams.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

 private:
  void GoAwayAndClose();
  IUXHttp2SessionSink* m_pSink = nullptr;
  moxbase::CYMTimerWrapperID m_IdleTimer;
  long m_lIdleSeconds = 0;
  // Monotonic time of the last request (ms), 0 before the first.
  int64_t m_lastRequestMs = 0;
};

class CUXChannelHttp2Client : public CUXChannelHttp2Base, public IUXHttp2Session {
 public:
  CUXChannelHttp2Client(hwire::CYMHttpUrl* url, uxssl::IUXSSLTransport* transport)
      : CUXChannelHttp2Base(transport), m_pUrl(url) {}
  ~CUXChannelHttp2Client() override;

  int OpenWithSink(IUXHttp2SessionSink* sink) override;
  int OpenRequestStream(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override;
  int SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override;
  virtual int DestroyStream(IUXHttp2Stream* stream);
  virtual int DestroyStream(int id);
  virtual CUXHttp2StreamData* FindStream(int id) { return StreamOf(id); }
  int SessionDisconnect(long reason) override;
  virtual int Close_t(long /*reason*/) {
    Close();
    return CYM_OK;
  }
  void OnPeerDisconnect() override;

  int Setup() { return CUXChannelHttp2Base::Setup(false); }
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, const uint8_t* name, size_t nameLength, const uint8_t* value,
               size_t valueLength);
  int OnFrameRecv(const nghttp2_frame* frame);

 private:
  CYMAutoPtr<hwire::CYMHttpUrl> m_pUrl;
  IUXHttp2SessionSink* m_pSink = nullptr;
};

class CUXChannelServerHttp2Acceptor : public IUXHttp2Acceptor,
                                      public uxssl::IUXSSLConnectionSink,
                                      public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread> {
 public:
  CUXChannelServerHttp2Acceptor() = default;
  ~CUXChannelServerHttp2Acceptor() override;

  int StartListen(IUXHttp2AcceptorSink* sink, const CYMInetAddr& address) override;
  int StopListen(long reason) override;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;
  void OnSSLConnected(long result, uxssl::IUXSSLTransport* transport) override;
  void SetCAFile(const CYMString& certificate, const CYMString& privateKey);

 private:
  IUXHttp2AcceptorSink* m_pSink = nullptr;
  CYMAutoPtr<uxssl::IUXSSLAcceptor> m_pAcceptor;
  SSL_CTX* m_pContext = nullptr;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
  CYMInetAddr m_ListenAddr;
};

class CUXHttp2Connector : public IUXHttp2Client,
                          public uxssl::IUXSSLConnectionSink,
                          public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread> {
 public:
  CUXHttp2Connector() = default;
  ~CUXHttp2Connector() override;

  int AsyncOpen(const CYMString& url, IUXHttp2ClientSink* sink, CYMTimeValue* timeout) override;
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;
  int CancelConnect(long reason) override;
  void OnSSLConnected(long result, uxssl::IUXSSLTransport* transport) override;
  // Trust anchors in place of the system's (a PEM file); empty: the system's.
  int SetCAFile(const CYMString& path);

 private:
  void Report(long result, CYMAutoPtr<IUXHttp2Session>& session);
  void FreeContext();

  CYMAutoPtr<hwire::CYMHttpUrl> m_pUrl;
  CYMAutoPtr<uxssl::IUXSSLConnector> m_pConnector;
  SSL_CTX* m_pContext = nullptr;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
  CYMString m_CAFile;
  IUXHttp2ClientSink* m_pSink = nullptr;
  unsigned m_uAttempt = 0;  // a resolution answering an older attempt is ignored
  CYMTimeValue m_Timeout;
  bool m_bHasTimeout = false;
};

}  // namespace uxhttp2
