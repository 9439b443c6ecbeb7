// The adapters over libuxhttp2. Each lives on its creating thread (the
// libuxhttp2 objects it wraps are thread proxies bound to that thread, or
// the real objects when that thread is the stack's reactor), takes no locks
// and counts only its users' references: the last release detaches it from
// the libuxhttp2 object, so nothing calls back afterwards. Deferred reports
// hold no reference; they find out through a token whether the adapter
// still lives.
#include <deque>
#include <memory>
#include <new>
#include <set>

#include "moxhttp2/YMHttp2Interface.h"
#include "UXHttp2Interface.h"

namespace moxhttp2 {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_NOT_SUPPORTED;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;
using moxbase::CYM_OK;
using moxbase::CYMReferenceControlSingleThread;
using moxbase::CYMThread;
using moxbase::CYMThreadManager;

namespace {

using Token = std::shared_ptr<char>;
using WeakToken = std::weak_ptr<char>;

// Wraps libuxhttp2's acceptors, clients, sessions and streams and passes their callbacks on to the
// user's sinks. An acceptor or client wraps each connection it accepts for reporting in a
// CSession, which in turn wraps the streams reported to it in CStream objects. Sessions and
// streams queue what arrives until a posted flush finds a sink; from then on reports go straight
// through. A sink may release the adapter inside a callback, so code that goes on to use members
// checks a weak token first. Sessions and streams know each other by plain pointers, which their
// destructors clear.
CYMThread* CurrentThread() { return CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }

// Runs `flush` on a later pass of `thread` unless one is pending, and only
// while the adapter whose token `alive` is lives.
template <class F>
void PostFlush(CYMThread* thread, const Token& alive, bool& posted, F flush) {
  // The flag stays set after a flush that found a sink, so a sink set later takes over without a
  // second flush. A flush that finds no sink clears it, and the next OpenWithSink can post again.
  if (posted) return;
  posted = true;
  // The posted call must hold a weak token: a shared one would keep the token alive and the check
  // below could not fail.
  WeakToken weak = alive;
  moxbase::PostCall(thread, [weak, flush] {
    // The flush captures a plain this pointer. Testing first is enough without a lock, since the
    // adapter is released on this same thread.
    if (!weak.expired()) flush();
    return 0;
  });
}

// Streams call back into their session, so the CStream members that do so are defined after
// CSession.
class CSession;

// -------------------------------------------------------------- stream

class CStream : public IYMHttp2Stream, public uxhttp2::IUXHttp2StreamSink, public CYMReferenceControlSingleThread {
 public:
  CStream(CSession* session, CYMAutoPtr<uxhttp2::IUXHttp2Stream>& real, bool server, CYMThread* thread)
      : m_session(session), m_real(real), m_thread(thread), m_id(static_cast<uint32_t>(real->GetStreamId())),
        m_server(server) {
    // From here libuxhttp2 may report although the user has no sink yet; Report queues those
    // items.
    m_real->OpenWithSink(this);
  }
  ~CStream() override;

  // Called by the session's destructor, as a stream the user still holds can outlive its session.
  void ForgetSession() { m_session = nullptr; }

  int OpenWithSink(IYMHttp2StreamSink* sink) override {
    m_sink = sink;
    // The flush is posted and not run here, so the caller is not called back from inside its own
    // OpenWithSink.
    if (sink) PostFlush(m_thread, m_alive, m_flushPosted, [this] { Flush(); });
    return CYM_OK;
  }
  uint32_t GetStreamId() override { return m_id; }
  int GetRequestMethod(CYMString& method) override {
    // Only a server stream is held to this: its method becomes known in Flush, just before the
    // sink hears the headers.
    if (m_server && !m_methodKnown) return CYM_ERROR_FAILURE;
    return m_real ? m_real->GetRequestMethod(method) : CYM_ERROR_FAILURE;
  }
  int GetRequestPath(CYMString& path) override { return m_real ? m_real->GetRequestPath(path) : CYM_ERROR_FAILURE; }
  int GetResponseStatus(long& status) override {
    return m_real ? m_real->GetResponseStatus(status) : CYM_ERROR_FAILURE;
  }
  int GetAllRequestHeaders(Http2Headers& out) override {
    return m_real ? m_real->GetAllRequestHeaders(out) : CYM_ERROR_FAILURE;
  }
  int GetAllResponseHeaders(Http2Headers& out) override {
    return m_real ? m_real->GetAllResponseHeaders(out) : CYM_ERROR_FAILURE;
  }
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override {
    return m_real ? m_real->SetOrAddRequestHeader(name, value) : CYM_ERROR_FAILURE;
  }
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override {
    return m_real ? m_real->SetOrAddResponseHeader(name, value) : CYM_ERROR_FAILURE;
  }
  int SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) override {
    if (!m_server) return CYM_ERROR_NOT_SUPPORTED;
    if (!m_real || m_closed || m_answered) return CYM_ERROR_FAILURE;
    const int rv = m_real->SendResponse(status, body, headers, end);
    // Only an accepted response that ends the stream counts as the answer. After one with end
    // false another may follow, and a send that failed can be tried again.
    if (rv == CYM_OK && end) m_answered = true;
    return rv;
  }

 private:
  enum EKind { kHeaders, kData, kEnd, kClosed };
  // One callback kept by value until the flush. The kind tells which of the other fields apply.
  struct SHeld {
    EKind kind;
    Http2Headers headers;
    CYMString data;
    long reason = 0;
    bool destroy = false;  // kClosed: the peer reset the request
  };

  // Reports one callback, or keeps it while the sink has not been flushed.
  // False when the adapter went during the report.
  bool Report(SHeld& item);
  // The first pass after OpenWithSink: the method becomes known with the
  // request's headers, then what arrived meanwhile, in order.
  void Flush() {
    // The sink was taken away before this pass. The queue stays as it is for a later sink.
    if (!m_sink) {
      m_flushPosted = false;
      return;
    }
    m_flowing = true;
    m_methodKnown = true;
    std::deque<SHeld> held;
    // The queue moves to the stack, so the loop can still finish its own bookkeeping if a callback
    // destroys the adapter.
    held.swap(m_held);
    WeakToken alive = m_alive;
    if (m_server) {
      Http2Headers headers;
      // Fetched now and not taken from the queue, because the server's first header callback is
      // dropped on arrival.
      if (m_real) m_real->GetAllRequestHeaders(headers);
      m_sink->OnHeaders(headers);
      // The sink may have released the last reference in OnHeaders; no member can be touched after
      // that.
      if (alive.expired()) return;
    }
    for (SHeld& item : held) {
      if (!Report(item)) return;
    }
  }

  // libuxhttp2's callbacks.
  void OnHeaders(Http2Headers& headers) override {
    // A server's request headers reach the sink once, with the flush.
    if (m_server && !m_requestHeadersDropped) {
      m_requestHeadersDropped = true;
      return;
    }
    SHeld item{kHeaders, headers, CYMString()};
    Report(item);
  }
  void OnDataEndStream() override {
    // Recorded on arrival even when the report is queued, since OnStreamDisconnect decides by it.
    m_ended = true;
    SHeld item{kEnd, Http2Headers(), CYMString()};
    Report(item);
  }
  void OnStreamDataChunkRecv(CYMMessageBlock& data, uxhttp2::IUXHttp2Stream*) override {
    // The chain is flattened into a string the item owns, because a queued item is delivered after
    // this callback has returned.
    SHeld item{kData, Http2Headers(), data.FlattenChained()};
    Report(item);
  }
  void OnStreamDisconnect(long reason, uxhttp2::IUXHttp2Stream*) override;

  CSession* m_session;  // not held; told when it goes
  CYMAutoPtr<uxhttp2::IUXHttp2Stream> m_real;
  CYMThread* m_thread;
  // The one shared owner of the token, so every weak copy expires when the adapter is destroyed.
  Token m_alive = std::make_shared<char>();
  IYMHttp2StreamSink* m_sink = nullptr;
  std::deque<SHeld> m_held;
  uint32_t m_id;
  bool m_server;
  bool m_flushPosted = false;
  // Set by the first flush that finds a sink and not cleared again.
  bool m_flowing = false;
  bool m_methodKnown = false;
  bool m_requestHeadersDropped = false;  // libuxhttp2's report of them
  bool m_ended = false;     // the peer ended its data
  bool m_closed = false;    // the stream closed
  bool m_answered = false;  // a response ended it
};

// ------------------------------------------------------------- session

class CSession : public IYMHttp2Session, public uxhttp2::IUXHttp2SessionSink, public CYMReferenceControlSingleThread {
 public:
  CSession(CYMAutoPtr<uxhttp2::IUXHttp2Session>& real, bool server, CYMThread* thread)
      : m_real(real), m_thread(thread), m_server(server) {
    m_real->OpenWithSink(this);
  }
  // Streams are told first so that their destructors do not reach for this session. The libuxhttp2
  // session is detached here, not disconnected; that takes SessionDisconnect.
  ~CSession() override {
    for (CStream* stream : m_streams) stream->ForgetSession();
    if (m_real) m_real->OpenWithSink(nullptr);
  }

  int OpenWithSink(IYMHttp2SessionSink* sink) override {
    m_sink = sink;
    if (sink) PostFlush(m_thread, m_alive, m_flushPosted, [this] { Flush(); });
    return CYM_OK;
  }
  int OpenRequestStream(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override {
    if (m_server) return CYM_ERROR_NOT_SUPPORTED;
    // m_disconnected is set as soon as libuxhttp2 reports the end, so this refuses even if the
    // user's sink has not heard of it yet.
    if (method.empty() || !m_real || m_disconnected) return CYM_ERROR_FAILURE;
    // Every failure from libuxhttp2 is reduced to CYM_ERROR_FAILURE. The stream is not returned
    // here; its adapter is made in OnStreamCreate.
    return m_real->OpenRequestStream(method, body, headers) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  int SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override {
    return OpenRequestStream(method, body, headers);
  }
  int SessionDisconnect(long reason) override {
    // Cleared first, so the user gets no OnSessionDisconnect for a disconnect it asked for.
    // Streams not yet reported are dropped with the queue.
    m_sink = nullptr;
    m_pending.clear();
    if (!m_real) return CYM_OK;
    // The local reference keeps the libuxhttp2 session alive through both calls below.
    CYMAutoPtr<uxhttp2::IUXHttp2Session> real(std::move(m_real));
    real->OpenWithSink(nullptr);
    return real->SessionDisconnect(reason);
  }

  void Add(CStream* stream) { m_streams.insert(stream); }
  // Called from the stream's destructor, so the set holds no pointer to a destroyed stream.
  void Forget(CStream* stream) { m_streams.erase(stream); }
  // A stream the peer reset before its request ended.
  void ReportDestroy(CStream* stream) {
    if (m_sink && m_flowing) m_sink->OnStreamDestroy(stream);
  }

 private:
  void Flush() {
    if (!m_sink) {
      m_flushPosted = false;
      return;
    }
    m_flowing = true;
    std::deque<CYMAutoPtr<IYMHttp2Stream>> pending;
    pending.swap(m_pending);
    WeakToken alive = m_alive;
    for (auto& stream : pending) {
      // The sink may have ended the session or removed itself while handling the previous stream.
      // The remaining streams are then released with the local queue.
      if (!m_sink) return;
      m_sink->OnStreamCreate(stream);
      if (alive.expired()) return;
    }
    // An end that came before the first flush is reported here, behind the streams that arrived
    // before it.
    if (m_disconnected && m_sink) m_sink->OnSessionDisconnect(this);
  }

  void OnStreamCreate(CYMAutoPtr<uxhttp2::IUXHttp2Stream>& real) override {
    if (!real) return;
    // The stream takes over the session's role, which decides whether it may send responses and
    // how its headers are reported.
    auto* made = new (std::nothrow) CStream(this, real, m_server, m_thread);
    if (!made) return;
    m_streams.insert(made);  // told when the session goes
    // This reference is what keeps the new adapter alive, as the set does not count. If neither
    // the queue nor the sink keeps one, the adapter goes on return and removes itself from the
    // set.
    CYMAutoPtr<IYMHttp2Stream> stream(made);
    if (!m_flowing) {
      m_pending.push_back(stream);
      return;
    }
    if (m_sink) m_sink->OnStreamCreate(stream);
  }
  void OnSessionDisconnect(uxhttp2::IUXHttp2Session*) override {
    // Remembered so that Flush can report it when no sink is being served yet.
    m_disconnected = true;
    if (m_flowing && m_sink) m_sink->OnSessionDisconnect(this);
  }

  CYMAutoPtr<uxhttp2::IUXHttp2Session> m_real;
  CYMThread* m_thread;
  Token m_alive = std::make_shared<char>();
  IYMHttp2SessionSink* m_sink = nullptr;
  std::deque<CYMAutoPtr<IYMHttp2Stream>> m_pending;  // reported before the sink's first pass
  std::set<CStream*> m_streams;                      // alive, not held
  bool m_server;
  bool m_flushPosted = false;
  bool m_flowing = false;
  bool m_disconnected = false;
};

// Leaves the session's set and detaches from libuxhttp2, so neither side keeps a pointer to this
// stream.
CStream::~CStream() {
  if (m_session) m_session->Forget(this);
  if (m_real) m_real->OpenWithSink(nullptr);
}

bool CStream::Report(SHeld& item) {
  if (!m_flowing) {
    // Moves the item away, so the caller must not use it after Report.
    m_held.push_back(std::move(item));
    return true;
  }
  WeakToken alive = m_alive;
  // The session's sink hears of the reset before the stream's own sink hears the disconnect. It
  // may release the stream there, hence the check that follows.
  if (item.destroy && m_session) {
    m_session->ReportDestroy(this);
    if (alive.expired()) return false;
  }
  // With no sink the item is dropped. The result is still true, since it tells whether the adapter
  // lives and not whether anything was delivered.
  if (!m_sink) return true;
  switch (item.kind) {
    case kHeaders: m_sink->OnHeaders(item.headers); break;
    case kData: {
      // The block only borrows the bytes of the item, hence DONT_DELETE; they last until the item
      // goes.
      CYMMessageBlock block(item.data.size(), item.data.data(), CYMMessageBlock::DONT_DELETE, item.data.size());
      m_sink->OnStreamDataChunkRecv(block, this);
      break;
    }
    case kEnd: m_sink->OnDataEndStream(); break;
    case kClosed: m_sink->OnStreamDisconnect(item.reason, this); break;
  }
  return !alive.expired();
}
void CStream::OnStreamDisconnect(long reason, uxhttp2::IUXHttp2Stream*) {
  // Set on arrival, so SendResponse refuses at once even while the report waits in the queue.
  m_closed = true;
  SHeld item{kClosed, Http2Headers(), CYMString(), reason};
  // Reason 0: nghttp2 closed the stream inside a live connection; before
  // the end of the request that is the peer's reset. The session hears it
  // with the stream's own reports, in order.
  item.destroy = m_server && reason == 0 && !m_ended && !m_answered;
  Report(item);
}

// ----------------------------------------------------- acceptor, client

class CAcceptor : public IYMHttp2Acceptor, public uxhttp2::IUXHttp2AcceptorSink, public CYMReferenceControlSingleThread {
 public:
  CAcceptor(CYMAutoPtr<uxhttp2::IUXHttp2Acceptor>& real, CYMThread* thread) : m_real(real), m_thread(thread) {}
  // Does nothing if the acceptor is not listening.
  ~CAcceptor() override { StopListen(0); }

  int StartListen(IYMHttp2AcceptorSink* sink, const CYMInetAddr& address) override {
    if (!sink || !m_real) return CYM_ERROR_FAILURE;
    // Set before the call, so a session reported from within StartListen finds its sink; a failed
    // start takes it back.
    m_sink = sink;
    const int rv = m_real->StartListen(this, address);
    if (rv != CYM_OK) m_sink = nullptr;
    return rv;
  }
  int StopListen(long reason) override {
    // m_sink doubles as the listening flag. It is set only after m_real was checked, which is why
    // m_real is used below without a test.
    if (!m_sink) return CYM_OK;
    m_sink = nullptr;
    return m_real->StopListen(reason);
  }

 private:
  void OnSessionCreation(CYMAutoPtr<uxhttp2::IUXHttp2Session>& real) override {
    if (!real) return;
    // A connection that arrives after StopListen is disconnected and not left open without an
    // owner.
    if (!m_sink) {
      real->SessionDisconnect(0);
      return;
    }
    CYMAutoPtr<IYMHttp2Session> session(new (std::nothrow) CSession(real, true, m_thread));
    // When the allocation fails the constructor has not run, so real is still there to be
    // disconnected.
    if (!session) {
      real->SessionDisconnect(0);
      return;
    }
    m_sink->OnSessionCreation(session);
  }

  CYMAutoPtr<uxhttp2::IUXHttp2Acceptor> m_real;
  CYMThread* m_thread;
  IYMHttp2AcceptorSink* m_sink = nullptr;
};

class CClient : public IYMHttp2Client, public uxhttp2::IUXHttp2ClientSink, public CYMReferenceControlSingleThread {
 public:
  CClient(CYMAutoPtr<uxhttp2::IUXHttp2Client>& real, CYMThread* thread) : m_real(real), m_thread(thread) {}
  ~CClient() override {
    // A sink is set only while an attempt is running, and then m_real exists, so a finished or
    // unused client cancels nothing.
    if (m_sink) m_real->CancelConnect(0);
  }

  int AsyncOpen(const CYMString& url, IYMHttp2ClientSink* sink, CYMTimeValue* timeout) override {
    if (!sink || !m_real) return CYM_ERROR_FAILURE;
    // Set before the call so that a result reported during AsyncOpen is not lost.
    m_sink = sink;
    const int rv = m_real->AsyncOpen(url, this, timeout);
    if (rv != CYM_OK) m_sink = nullptr;
    return rv;
  }

 private:
  void OnSesstionConnected(long result, CYMAutoPtr<uxhttp2::IUXHttp2Session>& real) override {
    // Copied to a local and cleared before the report: the sink may start another AsyncOpen or
    // release the client inside the callback, and no member is touched after it.
    IYMHttp2ClientSink* sink = m_sink;
    m_sink = nullptr;  // one attempt, one report
    CYMAutoPtr<IYMHttp2Session> session;
    if (result == CYM_OK && real) session = new (std::nothrow) CSession(real, false, m_thread);
    if (!sink) {
      if (real) real->SessionDisconnect(0);
      return;
    }
    // The sink does not get CYM_OK without a session. A success with no usable session becomes
    // CYM_ERROR_FAILURE, and any other result is passed on as it is.
    sink->OnSesstionConnected(session ? result : (result == CYM_OK ? CYM_ERROR_FAILURE : result), session);
  }

  CYMAutoPtr<uxhttp2::IUXHttp2Client> m_real;
  CYMThread* m_thread;
  IYMHttp2ClientSink* m_sink = nullptr;
};

// ------------------------------------------------------------- factory

class CMoxHttp2 : public IMoxHttp2 {
 public:
  int CreateHttp2Acceptor(CYMAutoPtr<IYMHttp2Acceptor>& out, const CYMString& certificate,
                          const CYMString& privateKey) override {
    out.Reset();
    // The calling thread becomes the adapter's thread, where its deferred flushes run, so creation
    // fails on a thread the framework does not know.
    CYMThread* thread = CurrentThread();
    if (!thread || certificate.empty() || privateKey.empty()) return CYM_ERROR_FAILURE;
    CYMAutoPtr<uxhttp2::IUXHttp2Acceptor> real;
    const int rv = uxhttp2::IUXHttp2::Instance()->CreateHttp2Acceptor(real, certificate, privateKey);
    // A success that delivers no object is turned into a failure, so callers can rely on out being
    // set whenever they get CYM_OK.
    if (rv != CYM_OK || !real) return rv != CYM_OK ? rv : CYM_ERROR_FAILURE;
    out = new (std::nothrow) CAcceptor(real, thread);
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
  int CreateHttp2Connector(CYMAutoPtr<IYMHttp2Client>& out) override {
    out.Reset();
    CYMThread* thread = CurrentThread();
    if (!thread) return CYM_ERROR_FAILURE;
    CYMAutoPtr<uxhttp2::IUXHttp2Client> real;
    const int rv = uxhttp2::IUXHttp2::Instance()->CreateHttp2Connector(real);
    if (rv != CYM_OK || !real) return rv != CYM_OK ? rv : CYM_ERROR_FAILURE;
    // The client hands this same thread on to the sessions it creates, and they to their streams.
    out = new (std::nothrow) CClient(real, thread);
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
};

}  // namespace

IMoxHttp2* IMoxHttp2::Instance() {
  // Created on the first call, which the language makes safe even if several threads arrive
  // together. The object has no data members, so the threads share no state through it.
  static CMoxHttp2 instance;
  return &instance;
}

}  // namespace moxhttp2
