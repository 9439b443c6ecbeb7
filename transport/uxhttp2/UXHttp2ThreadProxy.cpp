/*
 * Lets a user on one thread work with HTTP/2 acceptors, connectors, sessions and streams that are
 * driven on a reactor thread. Each proxy holds a real object and acts as its sink: most user calls
 * are posted to the reactor with copies of their arguments, and events come back as tasks for the
 * user's thread. The acceptor and connector wrap a new session in a session proxy, which in turn
 * wraps its new streams. Streams and stream events that arrive before the user has set a sink are
 * held until OpenWithSink hands them over. Ordinary posted tasks hold a reference to their proxy,
 * while the final one, posted by Destroy, deletes it on the reactor.
 */
#include "UXHttp2ThreadProxy.h"

#include <new>
#include <utility>

#include "UXHttp2Imp.h"

namespace uxhttp2 {

using namespace moxbase;

namespace {

// A counted pointer to `p` for an event, or empty once `p` is going.
template <class T>
CYMAutoPtr<T> TryHold(T* p) {
  // Real objects can still raise events after the last release of a proxy, until its Destroy task
  // has run. Callers must therefore test the result and give up the event when it is empty.
  CYMAutoPtr<T> held;
  // The reference that TryAddReference took is handed over through ParaOut, so held owns it and
  // gives it back when it goes.
  if (p->TryAddReference()) held.ParaOut() = p;
  return held;
}

// Flattens the whole chain into one string, because the caller's block may be gone when the task
// runs. The string is shared, so copying the task does not copy the bytes. The caller's block is
// only read, not advanced.
std::shared_ptr<CYMString> CopyBlock(const CYMMessageBlock& block) {
  return std::make_shared<CYMString>(block.FlattenChained());
}

// Callers keep the string alive for as long as the block is in use, either in the task's capture
// or in a local.
std::shared_ptr<CYMMessageBlock> MakeBlock(const CYMString& bytes) {
  return std::make_shared<CYMMessageBlock>(bytes.size(), bytes.data(), 0, bytes.size());
}

}  // namespace

// ------------------------------------------------------------- stream

CUXHttp2StreamThreadProxy::CUXHttp2StreamThreadProxy(IUXHttp2Stream* real, CYMThread* reactor, CYMThread* user)
    : m_pReactor(reactor), m_pUserThread(user), m_pReal(real), m_iStreamId(real->GetStreamId()),
      m_Authority(real->GetAuthority()), m_Scheme(real->GetScheme()) {
  // Registering comes last, once the members are set, because from here on the real stream may
  // call this proxy.
  real->OpenWithSink(this);
}

CUXHttp2StreamThreadProxy::~CUXHttp2StreamThreadProxy() = default;

// Runs on the reactor, where the real stream is used. The sink is taken off before the reference
// is dropped, since the real stream may outlive this proxy and would otherwise call a deleted
// object.
void CUXHttp2StreamThreadProxy::Destroy() {
  PostOnce(m_pReactor, [this] {
    if (m_pReal) m_pReal->OpenWithSink(nullptr);
    m_pReal.Reset();
    delete this;
    return 0;
  });
}

// The captured reference keeps the proxy alive until the work has run. m_pReal is tested inside
// the task, not here, because an earlier reactor task may change it; without a real stream the
// work is skipped.
int CUXHttp2StreamThreadProxy::Post(std::function<int(IUXHttp2Stream*)> work) {
  CYMAutoPtr<CUXHttp2StreamThreadProxy> self(this);
  return PostCall(m_pReactor, [self, work] { return self->m_pReal ? work(self->m_pReal.Get()) : CYM_ERROR_NOT_FOUND; });
}

// Runs `call` on the user's thread with the sink that is set at that moment, not the one set when
// the event came. If the user has cleared the sink meanwhile, the event is dropped and not held
// again.
void CUXHttp2StreamThreadProxy::ToUser(std::function<void(IUXHttp2StreamSink*)> call) {
  CYMAutoPtr<CUXHttp2StreamThreadProxy> self = TryHold(this);
  if (!self) return;
  PostCall(m_pUserThread, [self, call = std::move(call)] {
    IUXHttp2StreamSink* sink;
    {
      // The lock covers only the read of the pointer. The sink is called without it, because it
      // may call OpenWithSink, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(self->m_Mutex);
      sink = self->m_pUserSink;
    }
    if (sink) call(sink);
    return 0;
  });
}

// Returns from the enclosing method when there is no real stream. The methods that use it run
// directly on the caller's thread, as many must fill an output argument before they return;
// CUXHttp2StreamData guards these fields with its own mutex.
#define UXHTTP2_REAL_OR(none) \
  if (!m_pReal) return none;
int CUXHttp2StreamThreadProxy::GetAllRequestHeaders(Http2Headers& out) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetAllRequestHeaders(out);
}
int CUXHttp2StreamThreadProxy::GetAllResponseHeaders(Http2Headers& out) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetAllResponseHeaders(out);
}
int CUXHttp2StreamThreadProxy::ClearResponseHeader() {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->ClearResponseHeader();
}
int CUXHttp2StreamThreadProxy::ClearRequestHeader() {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->ClearRequestHeader();
}
int CUXHttp2StreamThreadProxy::SetOrAddResponseHeader(const CYMString& name, const CYMString& value) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->SetOrAddResponseHeader(name, value);
}
int CUXHttp2StreamThreadProxy::SetOrAddRequestHeader(const CYMString& name, const CYMString& value) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->SetOrAddRequestHeader(name, value);
}
int CUXHttp2StreamThreadProxy::RemoveRequestHeader(const CYMString& name) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->RemoveRequestHeader(name);
}
int CUXHttp2StreamThreadProxy::RemoveResponseHeader(const CYMString& name) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->RemoveResponseHeader(name);
}
int CUXHttp2StreamThreadProxy::SetResponseStatus(unsigned long status, const CYMString& reason) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->SetResponseStatus(status, reason);
}
int CUXHttp2StreamThreadProxy::GetResponseStatus(long& status) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetResponseStatus(status);
}
int CUXHttp2StreamThreadProxy::GetRequestMethod(CYMString& method) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetRequestMethod(method);
}
int CUXHttp2StreamThreadProxy::SetRequestMethod(const CYMString& method) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->SetRequestMethod(method);
}
int CUXHttp2StreamThreadProxy::GetRequestHeader(const CYMString& name, CYMString& value) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetRequestHeader(name, value);
}
int CUXHttp2StreamThreadProxy::GetResponseHeader(const CYMString& name, CYMString& value) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetResponseHeader(name, value);
}
int CUXHttp2StreamThreadProxy::GetRequestPath(CYMString& path) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->GetRequestPath(path);
}
int CUXHttp2StreamThreadProxy::SetRequestPath(const CYMString& path) {
  UXHTTP2_REAL_OR(CYM_ERROR_NOT_FOUND) return m_pReal->SetRequestPath(path);
}
// The proxy's copy changes at once, while the real stream's is set on the reactor:
// CUXHttp2StreamData writes this field without a lock, so it must not be written from the user's
// thread. SetScheme works the same way.
int CUXHttp2StreamThreadProxy::SetAuthority(const CYMString& authority) {
  m_Authority = authority;
  return Post([authority](IUXHttp2Stream* s) { return s->SetAuthority(authority); });
}
int CUXHttp2StreamThreadProxy::SetScheme(const CYMString& scheme) {
  m_Scheme = scheme;
  return Post([scheme](IUXHttp2Stream* s) { return s->SetScheme(scheme); });
}
#undef UXHTTP2_REAL_OR

int CUXHttp2StreamThreadProxy::SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers,
                                           bool end) {
  // Body and headers belong to the caller and may change or vanish once this returns, so the task
  // takes its own copies.
  auto bytes = CopyBlock(body);
  Http2Headers copy = headers;
  // The lambda is mutable because the real stream takes the headers by non-const reference.
  return Post([status, bytes, copy, end](IUXHttp2Stream* s) mutable {
    return s->SendResponse(status, *MakeBlock(*bytes), copy, end);
  });
}
int CUXHttp2StreamThreadProxy::SubmitTrailers() {
  return Post([](IUXHttp2Stream* s) { return s->SubmitTrailers(); });
}
int CUXHttp2StreamThreadProxy::SubmitHeaders(Http2Headers& headers) {
  Http2Headers copy = headers;
  return Post([copy](IUXHttp2Stream* s) mutable { return s->SubmitHeaders(copy); });
}
int CUXHttp2StreamThreadProxy::SubmitTrailers(Http2Headers& trailers) {
  Http2Headers copy = trailers;
  return Post([copy](IUXHttp2Stream* s) mutable { return s->SubmitTrailers(copy); });
}
// The real stream advances the block it accepts, but here that is the temporary block built in the
// task; the caller's block keeps its read position.
int CUXHttp2StreamThreadProxy::SubmitData(CYMMessageBlock& data, bool end) {
  auto bytes = CopyBlock(data);
  return Post([bytes, end](IUXHttp2Stream* s) { return s->SubmitData(*MakeBlock(*bytes), end); });
}
int CUXHttp2StreamThreadProxy::SubmitDataWithoutTrailers(CYMMessageBlock& data) {
  auto bytes = CopyBlock(data);
  return Post([bytes](IUXHttp2Stream* s) { return s->SubmitDataWithoutTrailers(*MakeBlock(*bytes)); });
}
int CUXHttp2StreamThreadProxy::StreamDisconnect(long reason) {
  return Post([reason](IUXHttp2Stream* s) { return s->StreamDisconnect(reason); });
}

// Sets the user's sink and replays what was held, on the calling thread. Held chunks arrive
// joined: "ab" and then "cd" come as one block "abcd". A null sink also empties the held state, so
// those events are not replayed to a later sink.
int CUXHttp2StreamThreadProxy::OpenWithSink(IUXHttp2StreamSink* sink) {
  Http2Headers headers;
  CYMString data;
  bool ended, disconnected;
  {
    // The new sink and the emptying of the held state must be one step under the lock. Otherwise
    // an event from the reactor could be stored after the state was taken and stay there unseen.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pUserSink = sink;
    headers = m_HeldHeaders;
    m_HeldHeaders.Clear();
    data.swap(m_HeldData);
    ended = m_bDataEnded;
    disconnected = m_bDisconnected;
    m_bDataEnded = m_bDisconnected = false;
  }
  if (!sink) return CYM_OK;
  // The order matters: headers, body, end of data, disconnect, as a live stream would report them.
  // The lock is already released, so the sink may call back into this proxy.
  if (headers.GetSize() > 0) sink->OnHeaders(headers);
  if (!data.empty()) sink->OnStreamDataChunkRecv(*MakeBlock(data), this);
  if (ended) sink->OnDataEndStream();
  // Only the fact of a held disconnect is stored, not its reason, so the sink gets 0.
  if (disconnected) sink->OnStreamDisconnect(0, this);
  return CYM_OK;
}

void CUXHttp2StreamThreadProxy::OnHeaders(Http2Headers& headers) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Without a sink the fields are merged into one list, so several header events held here reach
    // the user as a single OnHeaders.
    if (!m_pUserSink) {
      headers.DumpHeader([&](const CYMString& n, const CYMString& v) { m_HeldHeaders.AddHeader(n, v); });
      return;
    }
  }
  // One copy, moved along to the user's thread.
  ToUser([copy = headers](IUXHttp2StreamSink* sink) mutable { sink->OnHeaders(copy); });
}

void CUXHttp2StreamThreadProxy::OnDataEndStream() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_pUserSink) {
      m_bDataEnded = true;
      return;
    }
  }
  ToUser([](IUXHttp2StreamSink* sink) { sink->OnDataEndStream(); });
}

void CUXHttp2StreamThreadProxy::OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream*) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_pUserSink) {
      m_HeldData += data.FlattenChained();
      return;
    }
  }
  // The bytes are copied because the block belongs to the real stream's caller and is valid only
  // during this call.
  auto bytes = CopyBlock(data);
  // The user is given this proxy in place of the real stream. The plain `this` stays valid because
  // the task made by ToUser holds a reference to it.
  ToUser([this, bytes](IUXHttp2StreamSink* sink) { sink->OnStreamDataChunkRecv(*MakeBlock(*bytes), this); });
}

void CUXHttp2StreamThreadProxy::OnStreamDisconnect(long reason, IUXHttp2Stream*) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_pUserSink) {
      m_bDisconnected = true;
      return;
    }
  }
  ToUser([this, reason](IUXHttp2StreamSink* sink) { sink->OnStreamDisconnect(reason, this); });
}

// ------------------------------------------------------------ session

CUXHttp2SessionThreadProxy::CUXHttp2SessionThreadProxy(IUXHttp2Session* real, bool client, CYMThread* reactor,
                                                       CYMThread* user)
    : m_bClient(client), m_pReactor(reactor), m_pUserThread(user), m_pReal(real) {
  real->OpenWithSink(this);
}

// Follows the same order as the stream proxy: detach the sink, drop the real session, then delete,
// all on the reactor.
void CUXHttp2SessionThreadProxy::Destroy() {
  PostOnce(m_pReactor, [this] {
    if (m_pReal) m_pReal->OpenWithSink(nullptr);
    m_pReal.Reset();
    delete this;
    return 0;
  });
}

// Looks only at the oldest held stream. The queue stores interface pointers, hence the cast; an
// empty queue or a stream of another type gives false.
bool CUXHttp2SessionThreadProxy::IsFirstPendingEnded() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto* stream = m_Pending.empty() ? nullptr : dynamic_cast<CUXHttp2StreamThreadProxy*>(m_Pending.front().Get());
  return stream && stream->IsEndHeld();
}

int CUXHttp2SessionThreadProxy::OpenWithSink(IUXHttp2SessionSink* sink) {
  std::deque<CYMAutoPtr<IUXHttp2Stream>> pending;
  {
    // Swapping the queue out under the lock lets the streams be delivered without it, so
    // OnStreamCreate may call back into this session. With a null sink, the held references are
    // simply released on return.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pUserSink = sink;
    pending.swap(m_Pending);
  }
  if (sink)
    for (auto& stream : pending) sink->OnStreamCreate(stream);
  return CYM_OK;
}

int CUXHttp2SessionThreadProxy::OpenRequestStream(const CYMString& method, CYMMessageBlock& body,
                                                  Http2Headers& headers) {
  // Only a client session may open requests; a server session fails here before anything is copied
  // or posted.
  if (!m_bClient) return CYM_ERROR_NOT_SUPPORTED;
  CYMAutoPtr<CUXHttp2SessionThreadProxy> self(this);
  auto bytes = CopyBlock(body);
  Http2Headers copy = headers;
  return PostCall(m_pReactor, [self, method, bytes, copy]() mutable {
    return self->m_pReal ? self->m_pReal->OpenRequestStream(method, *MakeBlock(*bytes), copy) : CYM_ERROR_NOT_FOUND;
  });
}

int CUXHttp2SessionThreadProxy::SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) {
  return OpenRequestStream(method, body, headers);
}

int CUXHttp2SessionThreadProxy::SessionDisconnect(long reason) {
  CYMAutoPtr<CUXHttp2SessionThreadProxy> self(this);
  return PostCall(m_pReactor, [self, reason] {
    return self->m_pReal ? self->m_pReal->SessionDisconnect(reason) : CYM_ERROR_NOT_FOUND;
  });
}

void CUXHttp2SessionThreadProxy::OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) {
  // The wrapper is made at once, on the thread that reports the stream, so that it is already the
  // stream's sink when the next events come. It holds them until the user opens it.
  CYMAutoPtr<IUXHttp2Stream> proxy(new CUXHttp2StreamThreadProxy(stream.Get(), m_pReactor, m_pUserThread));
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Streams wait in order of arrival until OpenWithSink takes them.
    if (!m_pUserSink) {
      m_Pending.push_back(proxy);
      return;
    }
  }
  CYMAutoPtr<CUXHttp2SessionThreadProxy> self = TryHold(this);
  if (!self) return;
  PostCall(m_pUserThread, [self, proxy]() mutable {
    IUXHttp2SessionSink* sink;
    {
      std::lock_guard<std::mutex> lock(self->m_Mutex);
      // The sink is read again here because it may have changed since the task was posted. If it
      // is now null, the stream is not queued again and the task's reference to the wrapper is
      // dropped.
      sink = self->m_pUserSink;
    }
    if (sink) sink->OnStreamCreate(proxy);
    return 0;
  });
}

// Unlike a new stream, this event is not held: if no sink is set when the task runs, nobody is
// told.
void CUXHttp2SessionThreadProxy::OnSessionDisconnect(IUXHttp2Session*) {
  CYMAutoPtr<CUXHttp2SessionThreadProxy> self = TryHold(this);
  if (!self) return;
  PostCall(m_pUserThread, [self] {
    IUXHttp2SessionSink* sink;
    {
      std::lock_guard<std::mutex> lock(self->m_Mutex);
      sink = self->m_pUserSink;
    }
    if (sink) sink->OnSessionDisconnect(self.Get());
    return 0;
  });
}

// ----------------------------------------------------------- acceptor

int CUXHttp2AcceptorThreadProxy::SetCAFile(const CYMString& certificate, const CYMString& privateKey) {
  // The values are only stored; StartListen copies them into its reactor task, so a change takes
  // effect with the next start.
  m_Certificate = certificate;
  m_PrivateKey = privateKey;
  return CYM_OK;
}
int CUXHttp2AcceptorThreadProxy::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}
int CUXHttp2AcceptorThreadProxy::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}

int CUXHttp2AcceptorThreadProxy::StartListen(IUXHttp2AcceptorSink* sink, const CYMInetAddr& address) {
  m_ListenAddr = address;
  m_pUserSink = sink;
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  const CYMString certificate = m_Certificate, key = m_PrivateKey;
  // SendCall waits for the reactor's answer, so rv is the result of the real acceptor and a plain
  // `this` is enough in the capture.
  const int rv = SendCall(m_pReactor, [this, certificate, key, address] {
    CYMAutoPtr<IUXHttp2Acceptor> real;
    int result = IUXHttp2::Instance()->CreateHttp2Acceptor(real, certificate, key);
    if (result != CYM_OK) return result;
    real->PrivateKey(key);
    real->Certificate(certificate);
    result = real->StartListen(this, address);
    // The real acceptor is kept only if it listens; after a failure the local pointer releases it.
    if (result == CYM_OK) m_pReal = real;
    return result;
  });
  // The flag is set only on success, so a failed start can be tried again.
  if (rv == CYM_OK) m_StopFlag.SetStartFlag();
  return rv;
}

int CUXHttp2AcceptorThreadProxy::StopListen(long reason) {
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  // The flag changes at once, before the reactor has stopped the real acceptor. Sessions whose
  // tasks are still waiting for the user's thread are then disconnected instead of delivered.
  m_StopFlag.SetStopFlag();
  CYMAutoPtr<CUXHttp2AcceptorThreadProxy> self(this);
  return PostCall(m_pReactor, [self, reason] {
    if (!self->m_pReal) return CYM_ERROR_NOT_FOUND;
    const int rv = self->m_pReal->StopListen(reason);
    self->m_pReal.Reset();
    return rv;
  });
}

void CUXHttp2AcceptorThreadProxy::OnSessionCreation(CYMAutoPtr<IUXHttp2Session>& session) {
  CYMAutoPtr<IUXHttp2Session> proxy(new CUXHttp2ServerSessionThreadProxy(session.Get(), m_pReactor, m_pUserThread));
  CYMAutoPtr<CUXHttp2AcceptorThreadProxy> self = TryHold(this);
  // The acceptor proxy is already going, so no user can take the session; it is closed through its
  // new wrapper.
  if (!self) {
    proxy->SessionDisconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  PostCall(m_pUserThread, [self, proxy]() mutable {
    if (self->m_StopFlag.IsFlagStopped()) {
      proxy->SessionDisconnect(CYM_ERROR_NOT_INITIALIZED);
      return CYM_OK;
    }
    if (!self->m_pUserSink) return CYM_ERROR_NOT_FOUND;
    self->m_pUserSink->OnSessionCreation(proxy);
    return CYM_OK;
  });
}

void CUXHttp2AcceptorThreadProxy::Destroy() {
  PostOnce(m_pReactor, [this] {
    if (m_pReal) m_pReal->StopListen(0);
    m_pReal.Reset();
    delete this;
    return 0;
  });
}

// ---------------------------------------------------------- connector

int CUXHttp2ConnectorThreadProxy::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}
int CUXHttp2ConnectorThreadProxy::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}

int CUXHttp2ConnectorThreadProxy::AsyncOpen(const CYMString& url, IUXHttp2ClientSink* sink, CYMTimeValue* timeout) {
  m_pUserSink = sink;
  CYMAutoPtr<CUXHttp2ConnectorThreadProxy> self(this);
  // The timeout is copied by value together with a flag for null, because the caller's object may
  // be gone when the task runs.
  const bool hasTimeout = timeout != nullptr;
  const CYMTimeValue limit = timeout ? *timeout : CYMTimeValue();
  const CYMString certificate = m_Certificate, key = m_PrivateKey;
  const int rv = PostCall(m_pReactor, [self, url, hasTimeout, limit, certificate, key] {
    // A new attempt replaces the earlier one, so the proxy drives at most one real connector at a
    // time.
    if (self->m_pReal) self->m_pReal->CancelConnect(0);
    self->m_pReal.Reset();
    CYMAutoPtr<IUXHttp2Client> real;
    int result = IUXHttp2::Instance()->CreateHttp2Connector(real);
    if (result == CYM_OK) {
      // Stored before the attempt starts, so that a later cancel or Destroy can reach it.
      self->m_pReal = real;
      real->Certificate(certificate);
      real->PrivateKey(key);
      // Captures are const in this lambda, while AsyncOpen wants a pointer it may write through,
      // hence the local copy.
      CYMTimeValue copy = limit;
      result = real->AsyncOpen(url, self.Get(), hasTimeout ? &copy : nullptr);
    }
    if (result != CYM_OK) {  // the attempt never started: the sink hears so
      CYMAutoPtr<IUXHttp2Session> none;
      // An immediate failure takes the same path as a late one, so the user hears of it on the
      // user's thread, with an empty session.
      self->OnSesstionConnected(result, none);
    }
    return result;
  });
  if (rv == CYM_OK) m_StopFlag.SetStartFlag();
  return rv;
}

// Does nothing unless an attempt is running; a delivered result also counts as stopped. The
// caller's reason is ignored and the real connector gets 0.
int CUXHttp2ConnectorThreadProxy::CancelConnect(long) {
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  CYMAutoPtr<CUXHttp2ConnectorThreadProxy> self(this);
  return PostCall(m_pReactor, [self] {
    if (!self->m_pReal) return CYM_ERROR_NOT_FOUND;
    self->m_pReal->CancelConnect(0);
    self->m_pReal.Reset();
    return CYM_OK;
  });
}

// The reference to path may be captured because SendCall returns only after the task has run.
// Before the first AsyncOpen has reached the reactor there is no real connector, and the call
// fails.
int CUXHttp2ConnectorThreadProxy::GetUrlPath(CYMString& path) {
  return SendCall(m_pReactor, [this, &path] { return m_pReal ? m_pReal->GetUrlPath(path) : CYM_ERROR_FAILURE; });
}
int CUXHttp2ConnectorThreadProxy::SetUrlPath(const CYMString& path) {
  return SendCall(m_pReactor, [this, &path] { return m_pReal ? m_pReal->SetUrlPath(path) : CYM_ERROR_FAILURE; });
}

void CUXHttp2ConnectorThreadProxy::OnSesstionConnected(long result, CYMAutoPtr<IUXHttp2Session>& session) {
  CYMAutoPtr<IUXHttp2Session> proxy;
  // Only a successful result with a session gets a wrapper; otherwise the user receives an empty
  // pointer with the result code.
  if (result == CYM_OK && session)
    proxy = new CUXHttp2ClientSessionThreadProxy(session.Get(), m_pReactor, m_pUserThread);
  CYMAutoPtr<CUXHttp2ConnectorThreadProxy> self = TryHold(this);
  if (!self) {
    if (proxy) proxy->SessionDisconnect(CYM_ERROR_NOT_INITIALIZED);
    return;
  }
  PostCall(m_pUserThread, [self, result, proxy]() mutable {
    // CancelConnect may have run after this task was posted, so the flag is tested here and a
    // session that arrived too late is closed.
    if (self->m_StopFlag.IsFlagStopped()) {  // cancelled meanwhile
      if (proxy) proxy->SessionDisconnect(CYM_ERROR_NOT_INITIALIZED);
      return CYM_OK;
    }
    // Set before the sink is called: the sink may start a new AsyncOpen from inside the call, and
    // setting the flag afterwards would mark that new attempt as stopped.
    self->m_StopFlag.SetStopFlag();  // the attempt is over
    if (!self->m_pUserSink) return CYM_ERROR_NOT_FOUND;
    self->m_pUserSink->OnSesstionConnected(result, proxy);
    return CYM_OK;
  });
}

// Cancels a running attempt before the real connector is released, so that it does not go on to
// report to a deleted proxy.
void CUXHttp2ConnectorThreadProxy::Destroy() {
  PostOnce(m_pReactor, [this] {
    if (m_pReal) m_pReal->CancelConnect(0);
    m_pReal.Reset();
    delete this;
    return 0;
  });
}

}  // namespace uxhttp2
