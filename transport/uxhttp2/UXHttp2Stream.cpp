#include <cctype>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <forward_list>
#include <vector>

#include "UXHttp2Channel.h"
#include "osal/osal.h"

namespace uxhttp2 {

using namespace moxbase;

namespace {

bool HasUpper(const CYMString& text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Header fields for one nghttp2 submission; names go out in lower case.
// The fields point at the strings given (which must outlive the
// submission) or at lower-case copies held here.
class CNvList {
 public:
  CNvList() = default;
  CNvList(const CNvList&) = delete;
  CNvList& operator=(const CNvList&) = delete;
  void Add(const CYMString& name, const CYMString& value) {
    if (!HasUpper(name)) {
      Push(name.data(), name.size(), value.data(), value.size());
      return;
    }
    m_Lower.emplace_front(name);
    CYMString& lower = m_Lower.front();
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Push(lower.data(), lower.size(), value.data(), value.size());
  }
  void Add(const char* name, const CYMString& value) { Push(name, strlen(name), value.data(), value.size()); }
  void Add(const char* name, const char* value) { Push(name, strlen(name), value, strlen(value)); }
  // Each field of the list but its pseudo-headers, in the list's order; the
  // list holds each name once whatever its letter case.
  void AddCollected(const Http2Headers& headers) {
    headers.DumpHeader([&](const CYMString& name, const CYMString& value) {
      if (name.empty() || name[0] == ':') return;
      Add(name, value);
    });
  }
  nghttp2_nv* Get() { return m_More.empty() ? m_Usual : m_More.data(); }
  size_t Size() const { return m_Size; }

 private:
  // The fields of a usual submission fit here without an allocation; the
  // list moves to m_More when it outgrows them.
  static constexpr size_t kUsualCount = 12;
  void Push(const char* name, size_t nameLength, const char* value, size_t valueLength) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
    nv.namelen = nameLength;
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value));
    nv.valuelen = valueLength;
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    if (m_More.empty() && m_Size < kUsualCount) {
      m_Usual[m_Size++] = nv;
      return;
    }
    if (m_More.empty()) m_More.assign(m_Usual, m_Usual + m_Size);
    m_More.push_back(nv);
    ++m_Size;
  }

  std::forward_list<CYMString> m_Lower;  // stays where it is as it grows
  nghttp2_nv m_Usual[kUsualCount];
  std::vector<nghttp2_nv> m_More;
  size_t m_Size = 0;
};

// Hands `sink` a copy of a stream's fields that `fill` writes. The copy is
// one per thread, reused so that its room and its strings' room serve the
// next stream; a sink that reaches another stream's headers from inside
// its call gets a copy of its own.
template <class Fill>
void HandHeaders(IUXHttp2StreamSink* sink, Fill&& fill) {
  thread_local Http2Headers t_Copy;
  thread_local bool t_InUse = false;
  if (t_InUse) {
    Http2Headers copy;
    fill(copy);
    sink->OnHeaders(copy);
    return;
  }
  t_InUse = true;
  fill(t_Copy);
  sink->OnHeaders(t_Copy);
  t_InUse = false;
}

// The "date" of a response, formatted once a second per thread.
const CYMString& CurrentDate() {
  thread_local time_t s_Second = -1;
  thread_local CYMString s_Text;
  const time_t now = time(nullptr);
  if (now != s_Second) {
    s_Second = now;
    s_Text = OSAL_FormatHttpDate(now);
  }
  return s_Text;
}

CUXHttp2StreamData* StreamFor(nghttp2_session* session, int32_t id) {
  return static_cast<CUXHttp2StreamData*>(nghttp2_session_get_stream_user_data(session, id));
}

// Response, request and SubmitData source: ends the stream when it runs dry
// and the stream's end flag is set.
ssize_t send_response_callback(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void*) {
  CUXHttp2StreamData* stream = StreamFor(session, id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return stream->ReadSendBuffer(buffer, length, flags, false);
}

// SubmitDataWithoutTrailers source: the stream stays open when it runs dry.
ssize_t send_submit_data_callback(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                                  uint32_t* flags, nghttp2_data_source*, void*) {
  CUXHttp2StreamData* stream = StreamFor(session, id);
  if (!stream) return 0;
  return stream->ReadSendBuffer(buffer, length, flags, true);
}

// Ends a stream that has no more data: an empty DATA frame.
ssize_t send_trailers_callback(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t* flags, nghttp2_data_source*,
                               void*) {
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

}  // namespace

// The streams that ended on one thread. A released stream waits for the
// thread's next pass, as a deferred delete would, and is then kept for the
// thread's next stream (up to kKept streams) or deleted. One deferred call
// serves all the streams released within a pass.
class CUXHttp2StreamPool {
 public:
  ~CUXHttp2StreamPool() {
    for (CUXHttp2StreamData* stream : m_Kept) delete stream;
    for (CUXHttp2StreamData* stream : m_Released) delete stream;
  }
  CUXHttp2StreamData* Take() {
    if (m_Kept.empty()) return nullptr;
    CUXHttp2StreamData* stream = m_Kept.back();
    m_Kept.pop_back();
    return stream;
  }
  // False when the thread runs no loop: the caller deletes the stream.
  bool Release(CUXHttp2StreamData* stream) {
    if (!m_bSweepPosted) {
      if (!CYMScheduleDeferredCall(&CUXHttp2StreamPool::Sweep, this)) return false;
      m_bSweepPosted = true;
    }
    m_Released.push_back(stream);
    return true;
  }

 private:
  static constexpr size_t kKept = 1024;
  static void Sweep(void* self) {
    auto* pool = static_cast<CUXHttp2StreamPool*>(self);
    pool->m_bSweepPosted = false;
    // Streams released while these are swept wait for the next pass.
    pool->m_Sweeping.swap(pool->m_Released);
    for (CUXHttp2StreamData* stream : pool->m_Sweeping) {
      if (pool->m_Kept.size() < kKept && stream->Recycle())
        pool->m_Kept.push_back(stream);
      else
        delete stream;
    }
    pool->m_Sweeping.clear();
  }

  std::vector<CUXHttp2StreamData*> m_Kept;
  std::vector<CUXHttp2StreamData*> m_Released;
  std::vector<CUXHttp2StreamData*> m_Sweeping;  // keeps its room for the next sweep
  bool m_bSweepPosted = false;
};

namespace {

thread_local CUXHttp2StreamPool t_StreamPool;

// Room a kept stream may hold in one string, in its body bytes and in its
// field lists; a stream with more is deleted instead. A thread keeps at most
// about 8 KiB per stream this way, 8 MiB with all its kept streams.
constexpr size_t kKeptStringRoom = 256;
constexpr size_t kKeptSendRoom = 4 * 1024;
constexpr size_t kKeptFieldCount = 16;

}  // namespace

CUXHttp2StreamData::CUXHttp2StreamData(int id, CUXChannelHttp2Base* session)
    : m_iStreamId(id), m_pSession(session), m_EndStream(0) {
  m_RequestHeaders.Reserve(kUsualFieldCount);
}

CUXHttp2StreamData::~CUXHttp2StreamData() = default;

CUXHttp2StreamData* CUXHttp2StreamData::Create(int id, CUXChannelHttp2Base* session) {
  CUXHttp2StreamData* stream = t_StreamPool.Take();
  if (!stream) return new (std::nothrow) CUXHttp2StreamData(id, session);
  stream->m_iStreamId = id;
  stream->m_pSession = session;
  return stream;
}

void CUXHttp2StreamData::OnReferenceDestory() {
  // A stream held again and released after its last release goes once.
  if (m_bReleased) return;
  m_bReleased = true;
  if (!t_StreamPool.Release(this)) delete this;
}

bool CUXHttp2StreamData::Recycle() {
  for (const CYMString* text : {&m_RequestPath, &m_RequestMethod, &m_ResponseReason, &m_Authority, &m_Scheme})
    if (text->capacity() > kKeptStringRoom) return false;
  if (m_SendBytes.capacity() > kKeptSendRoom || m_RequestHeaders.GetSize() > kKeptFieldCount ||
      m_ResponseHeaders.GetSize() > kKeptFieldCount || m_PendingTrailers.GetSize() > kKeptFieldCount)
    return false;
  m_pSession.Reset();
  m_pSink = nullptr;
  m_RequestPath.clear();
  m_iStreamId = 0;
  m_RequestMethod.clear();
  m_lResponseStatus = 0;
  m_ResponseReason.clear();
  m_RequestHeaders.Clear();
  m_ResponseHeaders.Clear();
  m_SendBytes.clear();
  m_SendFront = 0;
  m_Authority.clear();
  m_Scheme.clear();
  m_EndStream.SetValue(0);
  m_bDataActive = false;
  m_bRefused = false;
  m_bRequestComplete = false;
  m_ReceivedBody = 0;
  m_PendingTrailers.Clear();
  m_bTrailersPending = false;
  m_bReleased = false;
  return true;
}

nghttp2_session* CUXHttp2StreamData::Nghttp2() { return m_pSession ? m_pSession->GetNghttp2() : nullptr; }

int CUXHttp2StreamData::GetAllRequestHeaders(Http2Headers& out) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestHeaders.CopyDataTo(out);
  return CYM_OK;
}
int CUXHttp2StreamData::GetAllResponseHeaders(Http2Headers& out) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ResponseHeaders.CopyDataTo(out);
  return CYM_OK;
}
int CUXHttp2StreamData::OpenWithSink(IUXHttp2StreamSink* sink) {
  m_pSink = sink;
  return CYM_OK;
}
int CUXHttp2StreamData::ClearResponseHeader() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ResponseHeaders.Clear();
  return CYM_OK;
}
int CUXHttp2StreamData::ClearRequestHeader() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestHeaders.Clear();
  return CYM_OK;
}
int CUXHttp2StreamData::SetOrAddResponseHeader(const CYMString& name, const CYMString& value) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ResponseHeaders.AddHeader(name, value);
  return CYM_OK;
}
int CUXHttp2StreamData::SetOrAddRequestHeader(const CYMString& name, const CYMString& value) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestHeaders.AddHeader(name, value);
  return CYM_OK;
}
void CUXHttp2StreamData::AddRequestHeader(CYMString&& name, CYMString&& value, const char* method,
                                          size_t methodLength, const CYMString* path) {
  // No lock: the stream has not reached its user (no other thread reads it).
  if (method) m_RequestMethod.assign(method, methodLength);
  if (path) m_RequestPath.assign(*path);
  m_RequestHeaders.AddHeader(std::move(name), std::move(value));
}
int CUXHttp2StreamData::RemoveRequestHeader(const CYMString& name) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestHeaders.RemoveHeader(name);
  return CYM_OK;
}
int CUXHttp2StreamData::RemoveResponseHeader(const CYMString& name) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ResponseHeaders.RemoveHeader(name);
  return CYM_OK;
}
int CUXHttp2StreamData::SetResponseStatus(unsigned long status, const CYMString& reason) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_lResponseStatus = static_cast<long>(status);
  m_ResponseReason = reason;
  return CYM_OK;
}
int CUXHttp2StreamData::GetResponseStatus(long& status) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  status = m_lResponseStatus;
  return CYM_OK;
}
int CUXHttp2StreamData::GetRequestMethod(CYMString& method) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  method = m_RequestMethod;
  return CYM_OK;
}
int CUXHttp2StreamData::SetRequestMethod(const CYMString& method) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestMethod = method;
  return CYM_OK;
}
int CUXHttp2StreamData::GetRequestHeader(const CYMString& name, CYMString& value) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  value = m_RequestHeaders.GetHeader(name);
  return CYM_OK;
}
int CUXHttp2StreamData::GetResponseHeader(const CYMString& name, CYMString& value) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  value = m_ResponseHeaders.GetHeader(name);
  return CYM_OK;
}
int CUXHttp2StreamData::GetRequestPath(CYMString& path) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  path = m_RequestPath;
  return CYM_OK;
}
int CUXHttp2StreamData::SetRequestPath(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_RequestPath = path;
  return CYM_OK;
}
int CUXHttp2StreamData::SetAuthority(const CYMString& authority) {
  m_Authority = authority;
  return CYM_OK;
}
int CUXHttp2StreamData::SetScheme(const CYMString& scheme) {
  m_Scheme = scheme;
  return CYM_OK;
}

bool CUXHttp2StreamData::TakeBody(CYMMessageBlock& data) {
  const size_t length = data.GetChainedLength();
  if (length == 0) return true;
  const size_t held = m_SendBytes.size() - m_SendFront;
  if (held + length > UXHTTP2_STREAM_SEND_LIMIT) return false;
  // What nghttp2 has taken leaves the front before the bytes grow.
  if (m_SendFront > 0) {
    m_SendBytes.erase(0, m_SendFront);
    m_SendFront = 0;
  }
  m_SendBytes.reserve(held + length);
  for (const CYMMessageBlock* b = &data; b; b = b->GetNext())
    m_SendBytes.append(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
  data.AdvanceChainedReadPtr(length);
  return true;
}

ssize_t CUXHttp2StreamData::ReadSendBuffer(uint8_t* buffer, size_t length, uint32_t* flags, bool keepOpen) {
  const size_t taken = std::min(length, m_SendBytes.size() - m_SendFront);
  if (taken > 0) {
    memcpy(buffer, m_SendBytes.data() + m_SendFront, taken);
    m_SendFront += taken;
  }
  if (!HasPendingSend()) {
    m_SendBytes.clear();
    m_SendFront = 0;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (keepOpen || m_EndStream.GetValue() != 1 || m_bTrailersPending) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    m_bDataActive = false;
    if (m_bTrailersPending && Nghttp2()) {
      m_bTrailersPending = false;
      CNvList nv;
      nv.AddCollected(m_PendingTrailers);
      nghttp2_submit_trailer(Nghttp2(), m_iStreamId, nv.Get(), nv.Size());
    }
  }
  return static_cast<ssize_t>(taken);
}

int CUXHttp2StreamData::SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) {
  m_EndStream.SetValue(end ? 1 : 0);
  nghttp2_session* session = Nghttp2();
  if (!session) return CYM_ERROR_FAILURE;
  if (!TakeBody(body)) return CYM_ERROR_PARTIAL_DATA;
  m_pSession->SendSession();
  // The status in decimal, written from the end of the buffer.
  char statusText[16];
  char* digits = statusText + sizeof(statusText) - 1;
  *digits = '\0';
  unsigned int rest = status;
  do {
    *--digits = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest > 0);
  CNvList nv;
  nv.Add(":status", digits);
  nv.Add("server", "wendax tessaron");
  nv.Add("date", CurrentDate());
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = send_response_callback;
  const bool withData = HasPendingSend();
  int rv;
  {
    // The fields point into the response headers until nghttp2 has copied them.
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A list holds each name once, so into an empty list it is a copy.
    if (m_ResponseHeaders.GetSize() == 0)
      headers.CopyDataTo(m_ResponseHeaders);
    else
      headers.DumpHeader([&](const CYMString& n, const CYMString& v) { m_ResponseHeaders.AddHeader(n, v); });
    nv.AddCollected(m_ResponseHeaders);
    rv = nghttp2_submit_response(session, m_iStreamId, nv.Get(), nv.Size(), withData ? &provider : nullptr);
  }
  if (rv != 0) {
    osal_printf("Fatal error: %s,nvlen=%d\n", nghttp2_strerror(rv), static_cast<int>(nv.Size()));
    return CYM_ERROR_FAILURE;
  }
  if (withData) m_bDataActive = true;
  m_pSession->SendSession();
  return CYM_OK;
}

int CUXHttp2StreamData::SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) {
  CNvList nv;
  CYMString path;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    headers.DumpHeader([&](const CYMString& n, const CYMString& v) { m_RequestHeaders.AddHeader(n, v); });
    m_RequestMethod = method;
    path = m_RequestPath;
  }
  m_EndStream.SetValue(1);  // the body ends the request
  nghttp2_session* session = Nghttp2();
  if (!session) return CYM_ERROR_FAILURE;
  if (!TakeBody(body)) return CYM_ERROR_PARTIAL_DATA;
  nv.Add(":method", method);
  nv.Add(":scheme", m_Scheme);
  nv.Add(":authority", m_Authority);
  if (path.empty())
    nv.Add(":path", "/");
  else
    nv.Add(":path", path);
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = send_response_callback;
  const bool withData = HasPendingSend();
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    nv.AddCollected(m_RequestHeaders);
    id = nghttp2_submit_request(session, nullptr, nv.Get(), nv.Size(), withData ? &provider : nullptr, this);
  }
  m_iStreamId = id;
  if (id < 0) return CYM_ERROR_FAILURE;
  if (withData) m_bDataActive = true;
  if (m_pSession->AddStream_i(id, this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pSession->SendSession();
  return CYM_OK;
}

int CUXHttp2StreamData::SubmitDataSource(bool keepOpen, uint8_t flags) {
  nghttp2_session* session = Nghttp2();
  if (m_bDataActive) {  // the active source draws the new bytes too
    nghttp2_session_resume_data(session, m_iStreamId);
    m_pSession->SendSession();
    return CYM_OK;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = keepOpen ? send_submit_data_callback : send_response_callback;
  if (nghttp2_submit_data(session, flags, m_iStreamId, &provider) < 0) return CYM_ERROR_FAILURE;
  m_bDataActive = true;
  m_pSession->SendSession();
  return CYM_OK;
}

int CUXHttp2StreamData::SubmitData(CYMMessageBlock& data, bool end) {
  m_EndStream.SetValue(end ? 1 : 0);
  if (!Nghttp2()) return CYM_ERROR_FAILURE;
  if (!TakeBody(data)) return CYM_ERROR_PARTIAL_DATA;
  // END_STREAM is asked for always: the source leaves the stream open
  // unless the end flag is set when it runs dry.
  return SubmitDataSource(false, NGHTTP2_FLAG_END_STREAM);
}

int CUXHttp2StreamData::SubmitDataWithoutTrailers(CYMMessageBlock& data) {
  if (!Nghttp2()) return CYM_ERROR_FAILURE;
  if (!TakeBody(data)) return CYM_ERROR_PARTIAL_DATA;
  return SubmitDataSource(true, NGHTTP2_FLAG_NONE);
}

int CUXHttp2StreamData::SubmitTrailers() {
  m_EndStream.SetValue(1);
  nghttp2_session* session = Nghttp2();
  if (!session) return CYM_ERROR_FAILURE;
  if (m_bDataActive) {  // the active source ends the stream when it runs dry
    nghttp2_session_resume_data(session, m_iStreamId);
    m_pSession->SendSession();
    return CYM_OK;
  }
  m_pSession->SendSession();
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = send_trailers_callback;
  if (nghttp2_submit_data(session, NGHTTP2_FLAG_END_STREAM, m_iStreamId, &provider) < 0) return CYM_ERROR_FAILURE;
  m_pSession->SendSession();
  return CYM_OK;
}

int CUXHttp2StreamData::SubmitTrailers(Http2Headers& trailers) {
  m_EndStream.SetValue(1);
  nghttp2_session* session = Nghttp2();
  if (!session) return CYM_ERROR_FAILURE;
  if (trailers.GetSize() == 0) return SubmitTrailers();
  if (m_bDataActive) {  // sent once the body has gone, from the data source
    trailers.CopyDataTo(m_PendingTrailers);
    m_bTrailersPending = true;
    nghttp2_session_resume_data(session, m_iStreamId);
    m_pSession->SendSession();
    return CYM_OK;
  }
  CNvList nv;
  nv.AddCollected(trailers);
  if (nghttp2_submit_trailer(session, m_iStreamId, nv.Get(), nv.Size()) < 0) return CYM_ERROR_FAILURE;
  m_pSession->SendSession();
  return CYM_OK;
}

int CUXHttp2StreamData::SubmitHeaders(Http2Headers& headers) {
  nghttp2_session* session = Nghttp2();
  if (!session) return CYM_ERROR_FAILURE;
  CNvList nv;
  nv.AddCollected(headers);
  if (nghttp2_submit_headers(session, NGHTTP2_FLAG_END_STREAM, m_iStreamId, nullptr, nv.Get(), nv.Size(), nullptr) <
      0)
    return CYM_ERROR_FAILURE;
  m_pSession->SendSession();
  return CYM_OK;
}

CUXHttp2StreamData* CUXHttp2StreamData::SubmitPushPromise(int* promisedId, int) {
  nghttp2_session* session = Nghttp2();
  if (!session) return nullptr;
  CNvList nv;
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    nv.AddCollected(m_RequestHeaders);
    id = nghttp2_submit_push_promise(session, NGHTTP2_FLAG_NONE, m_iStreamId, nv.Get(), nv.Size(), nullptr);
  }
  if (id < 0) return nullptr;
  if (promisedId) *promisedId = id;
  return Create(id, m_pSession.Get());
}

void CUXHttp2StreamData::AppendData(CYMMessageBlock& block) {
  if (m_pSink) m_pSink->OnStreamDataChunkRecv(block, this);
}
void CUXHttp2StreamData::OnRequestHeadersComplete() {
  m_bRequestComplete = true;
  if (!m_pSink) return;
  HandHeaders(m_pSink, [this](Http2Headers& copy) { GetAllRequestHeaders(copy); });
}
void CUXHttp2StreamData::OnResponseHeadersComplete() {
  if (!m_pSink) return;
  HandHeaders(m_pSink, [this](Http2Headers& copy) { GetAllResponseHeaders(copy); });
}
void CUXHttp2StreamData::OnEndOfData() {
  if (m_pSink) m_pSink->OnDataEndStream();
}
void CUXHttp2StreamData::OnDestroyStream(long reason) {
  IUXHttp2StreamSink* sink = m_pSink;
  m_pSink = nullptr;
  if (sink) sink->OnStreamDisconnect(reason, this);
}
void CUXHttp2StreamData::StartHeaders(int) { ClearRequestHeader(); }

}  // namespace uxhttp2
