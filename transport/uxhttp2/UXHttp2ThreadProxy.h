// Thread proxies: what a caller off the stack's reactor thread gets. Work on
// the connection is posted to the reactor (only the acceptor's StartListen
// waits); callbacks come back to the caller's thread as events carrying
// copies; what arrives before the caller sets its sink is held and handed
// over, in order, when it does.
#pragma once

#include <deque>
#include <mutex>

#include "UXHttp2Channel.h"

namespace uxhttp2 {

// A reference count whose last release hands the object to Destroy() once,
// and which the reactor side may only raise while the object is alive.
class CUXHttp2ProxyCount : public virtual IYMReferenceControl {
 public:
  DWORD AddReference() override {
    std::lock_guard<std::mutex> lock(m_CountMutex);
    return static_cast<DWORD>(++m_lCount);
  }
  DWORD ReleaseReference() override {
    long left;
    {
      std::lock_guard<std::mutex> lock(m_CountMutex);
      left = --m_lCount;
      if (left == 0) m_bDead = true;
    }
    if (left == 0) Destroy();
    return left > 0 ? static_cast<DWORD>(left) : 0;
  }
  // False once the last reference went (nothing may reach the object then).
  bool TryAddReference() {
    std::lock_guard<std::mutex> lock(m_CountMutex);
    if (m_bDead) return false;
    ++m_lCount;
    return true;
  }

 protected:
  ~CUXHttp2ProxyCount() override = default;
  // Detaches from the real object and deletes this on the reactor thread.
  virtual void Destroy() = 0;

 private:
  std::mutex m_CountMutex;
  long m_lCount = 0;
  bool m_bDead = false;
};

class CUXHttp2StreamThreadProxy : public IUXHttp2Stream, public CUXHttp2ProxyCount, public IUXHttp2StreamSink {
 public:
  // Reactor thread: opens `real` with this proxy as its sink.
  CUXHttp2StreamThreadProxy(IUXHttp2Stream* real, moxbase::CYMThread* reactor, moxbase::CYMThread* user);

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
  // Posted with copies (the caller's block is not consumed): the result is
  // the posting's.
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
  int StreamDisconnect(long reason) override;

  // The real stream's callbacks (reactor thread).
  void OnHeaders(Http2Headers& headers) override;
  void OnDataEndStream() override;
  void OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream* stream) override;
  void OnStreamDisconnect(long reason, IUXHttp2Stream* stream) override;
  // Whether the end of the peer's data waits for the user's sink.
  bool IsEndHeld() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bDataEnded;
  }

 protected:
  void Destroy() override;

 private:
  ~CUXHttp2StreamThreadProxy() override;
  int Post(std::function<int(IUXHttp2Stream*)> work);
  void ToUser(std::function<void(IUXHttp2StreamSink*)> call);

  moxbase::CYMThread* m_pReactor;
  moxbase::CYMThread* m_pUserThread;
  CYMAutoPtr<IUXHttp2Stream> m_pReal;
  int m_iStreamId;
  CYMString m_Authority, m_Scheme;
  std::mutex m_Mutex;  // the sink and what is held for it
  IUXHttp2StreamSink* m_pUserSink = nullptr;
  Http2Headers m_HeldHeaders;
  CYMString m_HeldData;
  bool m_bDataEnded = false;
  bool m_bDisconnected = false;
};

// One proxy for both sides; the client's posts requests, the server's
// refuses them.
class CUXHttp2SessionThreadProxy : public IUXHttp2Session, public IUXHttp2SessionSink, public CUXHttp2ProxyCount {
 public:
  // Reactor thread: opens `real` with this proxy as its session sink.
  CUXHttp2SessionThreadProxy(IUXHttp2Session* real, bool client, moxbase::CYMThread* reactor,
                             moxbase::CYMThread* user);

  int OpenWithSink(IUXHttp2SessionSink* sink) override;
  int OpenRequestStream(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override;
  int SessionDisconnect(long reason) override;
  int SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override;

  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override;
  void OnSessionDisconnect(IUXHttp2Session* session) override;
  size_t GetPendingCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pending.size();
  }
  // Whether the first waiting stream holds the end of its peer's data.
  bool IsFirstPendingEnded();

 protected:
  void Destroy() override;

 protected:
  ~CUXHttp2SessionThreadProxy() override = default;

 private:

  bool m_bClient;
  moxbase::CYMThread* m_pReactor;
  moxbase::CYMThread* m_pUserThread;
  CYMAutoPtr<IUXHttp2Session> m_pReal;
  std::mutex m_Mutex;
  IUXHttp2SessionSink* m_pUserSink = nullptr;
  std::deque<CYMAutoPtr<IUXHttp2Stream>> m_Pending;
};

class CUXHttp2ServerSessionThreadProxy : public CUXHttp2SessionThreadProxy {
 public:
  CUXHttp2ServerSessionThreadProxy(IUXHttp2Session* real, moxbase::CYMThread* reactor, moxbase::CYMThread* user)
      : CUXHttp2SessionThreadProxy(real, false, reactor, user) {}
};
class CUXHttp2ClientSessionThreadProxy : public CUXHttp2SessionThreadProxy {
 public:
  CUXHttp2ClientSessionThreadProxy(IUXHttp2Session* real, moxbase::CYMThread* reactor, moxbase::CYMThread* user)
      : CUXHttp2SessionThreadProxy(real, true, reactor, user) {}
};

class CUXHttp2AcceptorThreadProxy : public IUXHttp2Acceptor, public CUXHttp2ProxyCount, public IUXHttp2AcceptorSink {
 public:
  CUXHttp2AcceptorThreadProxy(moxbase::CYMThread* reactor, moxbase::CYMThread* user, const CYMString& certificate,
                              const CYMString& privateKey)
      : m_pReactor(reactor), m_pUserThread(user), m_Certificate(certificate), m_PrivateKey(privateKey) {
    m_StopFlag.SetStopFlag();
  }
  int SetCAFile(const CYMString& certificate, const CYMString& privateKey);
  // Waits for the reactor: 0, CYM_ERROR_ALREADY_INITIALIZED when started,
  // else the real acceptor's answer.
  int StartListen(IUXHttp2AcceptorSink* sink, const CYMInetAddr& address) override;
  int StopListen(long reason) override;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;
  virtual int IsConnector() { return 0; }
  // The real acceptor's callback (reactor thread).
  void OnSessionCreation(CYMAutoPtr<IUXHttp2Session>& session) override;

 protected:
  void Destroy() override;

 private:
  ~CUXHttp2AcceptorThreadProxy() override = default;

  moxbase::CYMThread* m_pReactor;
  moxbase::CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;
  CYMString m_Certificate, m_PrivateKey;
  CYMInetAddr m_ListenAddr;
  IUXHttp2AcceptorSink* m_pUserSink = nullptr;  // user thread
  CYMAutoPtr<IUXHttp2Acceptor> m_pReal;         // reactor thread
};

class CUXHttp2ConnectorThreadProxy : public IUXHttp2Client, public CUXHttp2ProxyCount, public IUXHttp2ClientSink {
 public:
  CUXHttp2ConnectorThreadProxy(moxbase::CYMThread* reactor, moxbase::CYMThread* user)
      : m_pReactor(reactor), m_pUserThread(user) {
    m_StopFlag.SetStopFlag();
  }
  // Posted: 0 (or the posting failure); the outcome, a failure included,
  // comes to the sink.
  int AsyncOpen(const CYMString& url, IUXHttp2ClientSink* sink, CYMTimeValue* timeout) override;
  // Asked of the real connector on the reactor (the caller waits);
  // CYM_ERROR_FAILURE while there is none.
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int PrivateKey(const CYMString& path) override;
  int Certificate(const CYMString& path) override;
  int CancelConnect(long reason) override;
  virtual int IsConnector() { return 1; }
  virtual int BasicAuthenInfo(const CYMString&, const CYMString&) { return CYM_OK; }
  // The real connector's callback (reactor thread).
  void OnSesstionConnected(long result, CYMAutoPtr<IUXHttp2Session>& session) override;

 protected:
  void Destroy() override;

 private:
  ~CUXHttp2ConnectorThreadProxy() override = default;

  moxbase::CYMThread* m_pReactor;
  moxbase::CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;
  CYMString m_Certificate, m_PrivateKey;
  IUXHttp2ClientSink* m_pUserSink = nullptr;  // user thread
  CYMAutoPtr<IUXHttp2Client> m_pReal;         // reactor thread
};

}  // namespace uxhttp2
