/*
 * Runs HTTP/2 over TLS transports by feeding received bytes to nghttp2 and queueing the frames it
 * produces. Acceptor and connector build an SSL context, check that h2 was negotiated, then call
 * Setup, hand the session to the user's sink and call Start, in that order. Received data passes
 * through HandleSSLData into the nghttp2 callbacks, which find stream objects through nghttp2's
 * stream user data and reach the user through sinks. Output leaves through SendSession, the
 * pending queue and FlushPending. The m_bInNghttp2 flag postpones sends and closes asked for from
 * inside a library call.
 */
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "UXHttp2Channel.h"
#include "hwire/YMHttpResolve.h"
#include "osal/osal.h"

namespace uxhttp2 {

using namespace moxbase;

namespace {

std::atomic<uint32_t> s_MaxConcurrentStreams{100};
std::atomic<long> s_SessionIdleSeconds{65};

// Milliseconds of the monotonic clock at its coarse resolution (a few
// milliseconds, read without the time counter): enough for the idle
// time-out's seconds, and cheap enough to read per request.
int64_t CoarseMonotonicMs() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return CYMTimeValue::GetMonotonic().GetTotalInMsec();
  // The seconds are widened before the multiplication, so a narrow time_t cannot overflow it. For
  // 12 s and 345678901 ns the result is 12000 + 345 = 12345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the transport negotiated exactly "h2" (NPN first, then ALPN).
bool NegotiatedH2(uxssl::IUXSSLTransport* transport) {
  SSL* ssl = static_cast<SSL*>(transport->GetSSL());
  if (!ssl) return false;
  const unsigned char* proto = nullptr;
  unsigned int length = 0;
#ifndef OPENSSL_NO_NEXTPROTONEG
  SSL_get0_next_proto_negotiated(ssl, &proto, &length);
#endif
  // ALPN is asked when NPN left proto null. The name has no terminating zero, so its length is
  // compared first: "h2c" has length 3 and fails, and without a protocol proto stays null.
  if (!proto) SSL_get0_alpn_selected(ssl, &proto, &length);
  return proto && length == 2 && memcmp(proto, "h2", 2) == 0;
}

void ReportNotNegotiated() {
  fputs("h2 is not negotiated\n", stderr);
  fflush(stderr);
}

CYMString OpenSSLErrorText() { return CYMString(ERR_error_string(ERR_get_error(), nullptr)); }

// The wire form of the one protocol offered: a length byte and "h2".
const unsigned char kH2Wire[] = {2, 'h', '2'};
// Filled by create_server_ssl_ctx before a context can call next_proto_cb, which hands out this
// pointer; the bytes have static storage because they must outlast the callback.
unsigned char s_AdvertisedProtocols[3];

int next_proto_cb(SSL*, const unsigned char** data, unsigned int* length, void*) {
  *data = s_AdvertisedProtocols;
  *length = sizeof(s_AdvertisedProtocols);
  return SSL_TLSEXT_ERR_OK;
}

int alpn_select_proto_cb(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                         unsigned int inLength, void*) {
  unsigned char* selected = nullptr;
  // NOACK lets the handshake finish without a protocol when the client offers no h2; an offer of
  // http/1.1 alone gives 0 here and is treated the same. OnSSLConnected then finds NegotiatedH2
  // false and closes the connection.
  if (nghttp2_select_next_protocol(&selected, outLength, in, inLength) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int select_next_proto_cb(SSL*, unsigned char** out, unsigned char* outLength, const unsigned char* in,
                         unsigned int inLength, void*) {
  if (nghttp2_select_next_protocol(out, outLength, in, inLength) <= 0) osal_printf("Server did not advertise h2\n");
  return SSL_TLSEXT_ERR_OK;
}

constexpr uint64_t kContextOptions = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION;

// The host name a client context sends by SNI, kept with the context.
int HostIndex() {
  // The index is requested once per process. OpenSSL runs the lambda for the slot when a context
  // is destroyed, which releases the strdup copy made in AsyncOpen.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { free(p); });
  return index;
}

void client_info_cb(const SSL* ssl, int where, int) {
  // AsyncOpen hands over a context and not a connection, so the name is set when a handshake
  // starts on an SSL made from it. A name already present is kept.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  auto* host = static_cast<const char*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HostIndex()));
  if (host && !SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), host);
}

// ----------------------------------------------------- nghttp2 callbacks

template <class Side>
ssize_t send_callback(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* side = static_cast<Side*>(user);
  if (!side) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return side->OnNghttp2Send(data, length);
}

template <class Side>
int begin_headers_callback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return static_cast<Side*>(user)->OnBeginHeaders(frame);
}

template <class Side>
int header_callback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                    const uint8_t* value, size_t valueLength, uint8_t, void* user) {
  return static_cast<Side*>(user)->OnHeader(frame, name, nameLength, value, valueLength);
}

template <class Side>
int frame_recv_callback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return static_cast<Side*>(user)->OnFrameRecv(frame);
}

template <class Side, bool server>
int data_chunk_callback(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                        void* user) {
  auto* stream = static_cast<CUXHttp2StreamData*>(nghttp2_session_get_stream_user_data(session, id));
  if (!stream) return server ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  if (length == 0 || stream->GetStreamId() != id) return 0;
  CUXChannelHttp2Base* base = static_cast<Side*>(user);
  // The bytes are counted before they are passed on. Over the limit this one stream is reset and
  // the chunk dropped, while returning 0 keeps the connection and its other streams going.
  if (!base->TakeBodyBytes(stream, length)) {
    CYM_TRACE(0, "http2: stream " << id << " passes the session's body limit, reset");
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  CYMAutoPtr<CUXHttp2StreamData> hold(stream);
  // The block points at nghttp2's bytes without owning them, so they are valid only while the
  // callback runs.
  CYMMessageBlock block(length, reinterpret_cast<const char*>(data), CYMMessageBlock::DONT_DELETE, length);
  stream->AppendData(block);
  return 0;
}

template <class Side>
int stream_close_callback(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  CUXChannelHttp2Base* base = static_cast<Side*>(user);
  auto* stream = static_cast<CUXHttp2StreamData*>(nghttp2_session_get_stream_user_data(session, id));
  if (!stream || stream->GetStreamId() != id) return 0;
  CYMAutoPtr<CUXHttp2StreamData> hold(stream);
  base->ReleaseBodyBytes(stream);
  if (!base->IsListed(stream, id)) return 0;
  // Taken off the list before it is told, so a DestroyStream call made from the notification finds
  // nothing to remove. The reference in `hold` keeps the object alive for that last call.
  base->RemoveListed(stream);
  stream->OnDestroyStream();
  return 0;
}

template <class Side, bool server>
nghttp2_session_callbacks* MakeCallbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_send_callback(callbacks, send_callback<Side>);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_recv_callback<Side>);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, data_chunk_callback<Side, server>);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_close_callback<Side>);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, header_callback<Side>);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers_callback<Side>);
  return callbacks;
}

}  // namespace

bool CUXChannelHttp2Base::TakeBodyBytes(CUXHttp2StreamData* stream, size_t length) {
  // Subtracting avoids the overflow that adding could cause, and it cannot wrap, since
  // m_OpenBodyBytes stays at or below the limit. With 100 bytes left, a chunk of 100 is taken and
  // one of 101 is refused with nothing counted.
  if (length > kMaxOpenBodyBytes - m_OpenBodyBytes) return false;
  m_OpenBodyBytes += length;
  stream->ReceivedBodyBytes() += length;
  return true;
}

void CUXChannelHttp2Base::ReleaseBodyBytes(CUXHttp2StreamData* stream) {
  size_t& received = stream->ReceivedBodyBytes();
  // The min keeps the unsigned total from wrapping below zero, and zeroing the stream's share
  // makes a second call for it subtract nothing.
  m_OpenBodyBytes -= std::min(received, m_OpenBodyBytes);
  received = 0;
}

void SetMaxConcurrentStreams(uint32_t value) { s_MaxConcurrentStreams = value; }
uint32_t GetMaxConcurrentStreams() { return s_MaxConcurrentStreams; }
void SetSessionIdleTimeout(long seconds) { s_SessionIdleSeconds = seconds; }
long GetSessionIdleTimeout() { return s_SessionIdleSeconds; }

CYMString percent_decode(const char* data, size_t length) {
  if (length <= 3) return CYMString(data, length);
  CYMString out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // An escape is decoded when two hex digits follow within the text; otherwise the percent sign
    // is copied as it is. "a%20b" becomes "a b", as 2 * 16 + 0 = 32 is the space, and "100%zz"
    // stays unchanged.
    if (data[i] == '%' && i + 2 < length && moxbase::HexDigitValue(data[i + 1]) >= 0 && moxbase::HexDigitValue(data[i + 2]) >= 0) {
      out.push_back(static_cast<char>(moxbase::HexDigitValue(data[i + 1]) * 16 + moxbase::HexDigitValue(data[i + 2])));
      i += 2;
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

// Turns the raw path into a decoded one without its query, or returns false and leaves `path`
// alone. "/a%20b?x=1" gives "/a b"; "/a/%2e%2e/b" is refused, because the segments are compared
// after decoding.
bool DecodeRequestPath(const char* data, size_t length, CYMString& path) {
  const char* query = static_cast<const char*>(memchr(data, '?', length));
  const size_t used = query ? static_cast<size_t>(query - data) : length;
  // Without escapes and dots there is nothing to decode and no ".." segment.
  if (!memchr(data, '%', used) && !memchr(data, '.', used)) {
    if (memchr(data, '\0', used)) return false;
    path.assign(data, used);
    return true;
  }
  for (size_t i = 0; i + 2 < used; ++i) {
    if (data[i] != '%') continue;
    // An escaped zero or slash is refused while still escaped: once decoded, %2F could no longer
    // be told from a separator, and "/a%2Fb" would turn into two segments.
    if (data[i + 1] == '0' && data[i + 2] == '0') return false;
    if (data[i + 1] == '2' && (data[i + 2] == 'f' || data[i + 2] == 'F')) return false;
  }
  CYMString decoded = percent_decode(data, used);
  if (decoded.find('\0') != CYMString::npos) return false;
  size_t start = 0;
  // Runs up to start == size so that the part after a last slash is looked at too. "/a/.." has the
  // segments "", "a" and "..", and the third refuses it; a name such as "..x" passes.
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == CYMString::npos) end = decoded.size();
    if (decoded.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  path = std::move(decoded);
  return true;
}

SSL_CTX* create_server_ssl_ctx(const char* keyFile, const char* certFile) {
  osal_printf("create_server_ssl_ctx key_file file %s\n", keyFile);
  osal_printf("create_server_ssl_ctx cert_file file %s\n", certFile);
  osal_printf("create_server_ssl_ctx\n");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    osal_printf("Could not create SSL/TLS context: %s\n", OpenSSLErrorText().c_str());
    return nullptr;
  }
  SSL_CTX_set_options(ctx, kContextOptions);
  if (SSL_CTX_set1_curves_list(ctx, "P-256") != 1)
    osal_printf("SSL_CTX_set1_curves_list failed: %s\n", OpenSSLErrorText().c_str());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
    osal_printf("Could not read private key file %s\n", keyFile);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1) {
    osal_printf("Could not read certificate file %s\n", certFile);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  memcpy(s_AdvertisedProtocols, kH2Wire, sizeof(kH2Wire));
#ifndef OPENSSL_NO_NEXTPROTONEG
  SSL_CTX_set_next_protos_advertised_cb(ctx, next_proto_cb, nullptr);
#endif
  SSL_CTX_set_alpn_select_cb(ctx, alpn_select_proto_cb, nullptr);
  // Failed calls leave entries in the thread's error queue, and SSL_get_error looks at that queue
  // after later reads and writes, so leftovers could make a good connection look broken.
  ERR_clear_error();
  return ctx;
}

// ---------------------------------------------------- nghttp2 allocator

void* CUXNghttp2Blocks::Malloc(size_t size, void* self) {
  auto* blocks = static_cast<CUXNghttp2Blocks*>(self);
  if (size > SIZE_MAX - kHeader) return nullptr;
  // The header is counted in when the class is picked. A result of kClasses or more means the
  // block is too big to be kept, so it gets exactly the bytes needed.
  const size_t c = ClassOf(size + kHeader);
  void* base = nullptr;
  if (c < kClasses && blocks->m_Count[c] > 0) {
    base = blocks->m_Free[c][--blocks->m_Count[c]];
    blocks->m_KeptBytes -= ClassBytes(c);
  } else {
    base = ::malloc(c < kClasses ? ClassBytes(c) : size + kHeader);
    if (!base) return nullptr;
  }
  Head* head = static_cast<Head*>(base);
  head->cls = c;
  // Room is what the block can hold after the header, which may be more than was asked for;
  // Realloc uses it to grow without moving.
  head->room = c < kClasses ? ClassBytes(c) - kHeader : size;
  return static_cast<char*>(base) + kHeader;
}

void CUXNghttp2Blocks::Free(void* ptr, void* self) {
  if (!ptr) return;
  auto* blocks = static_cast<CUXNghttp2Blocks*>(self);
  void* base = static_cast<char*>(ptr) - kHeader;
  const size_t c = static_cast<Head*>(base)->cls;
  if (c < kClasses && blocks->m_Count[c] < kKeptPerClass && blocks->m_KeptBytes + ClassBytes(c) <= kKeptBytes) {
    blocks->m_Free[c][blocks->m_Count[c]++] = base;
    blocks->m_KeptBytes += ClassBytes(c);
    return;
  }
  ::free(base);
}

void* CUXNghttp2Blocks::Calloc(size_t count, size_t size, void* self) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* ptr = Malloc(count * size, self);
  // Reused blocks still hold their old contents, so clearing is needed.
  if (ptr) memset(ptr, 0, count * size);
  return ptr;
}

void* CUXNghttp2Blocks::Realloc(void* ptr, size_t size, void* self) {
  if (!ptr) return Malloc(size, self);
  if (size == 0) {
    Free(ptr, self);
    return nullptr;
  }
  const size_t room = static_cast<Head*>(static_cast<void*>(static_cast<char*>(ptr) - kHeader))->room;
  if (size <= room) return ptr;
  void* grown = Malloc(size, self);
  if (!grown) return nullptr;
  // Here size is larger than room, so the old block's whole room fits in the new one. When Malloc
  // fails, the old block has been left untouched and stays the caller's, as with the standard
  // realloc.
  memcpy(grown, ptr, room);
  Free(ptr, self);
  return grown;
}

// Frees the kept blocks; those in use are not known here. The session's destructor deletes the
// nghttp2 session in Close before its members go, which hands its blocks back first.
CUXNghttp2Blocks::~CUXNghttp2Blocks() {
  for (size_t c = 0; c < kClasses; ++c)
    for (size_t i = 0; i < m_Count[c]; ++i) ::free(m_Free[c][i]);
}

// ------------------------------------------------------------- engine

CUXChannelHttp2Base::CUXChannelHttp2Base(uxssl::IUXSSLTransport* transport) : m_pTransport(transport) {}

CUXChannelHttp2Base::~CUXChannelHttp2Base() {
  // Streams dropped from here on are not reported, and clearing m_bInNghttp2 makes Close run now
  // instead of postponing itself for an object about to vanish.
  m_bReportStreams = false;
  m_bInNghttp2 = false;
  Close();
}

CUXHttp2StreamData* CUXChannelHttp2Base::StreamOf(int32_t id) {
  return m_pSession ? static_cast<CUXHttp2StreamData*>(nghttp2_session_get_stream_user_data(m_pSession, id))
                    : nullptr;
}

CUXHttp2StreamData* CUXChannelHttp2Base::ListedStream(int id) {
  // A listed stream is nghttp2's stream data of its id until it leaves the
  // list (only that list's removal clears it).
  CUXHttp2StreamData* stream = StreamOf(id);
  return stream && IsListed(stream, id) ? stream : nullptr;
}

bool CUXChannelHttp2Base::IsListed(const CUXHttp2StreamData* stream, int id) const {
  return stream->m_pListOwner == this && stream->m_iListedId == id;
}

CYMAutoPtr<CUXHttp2StreamData> CUXChannelHttp2Base::FindStream_i(int id) {
  return CYMAutoPtr<CUXHttp2StreamData>(ListedStream(id));
}

int CUXChannelHttp2Base::AddStream_i(int id, CUXHttp2StreamData* stream) {
  // A stream can be on one list at a time, and an id can stand for one listed stream. The id is
  // looked up through nghttp2's stream data, so that data must be set as well, or ListedStream
  // cannot find the stream.
  if (!stream || stream->m_pListOwner || ListedStream(id)) return CYM_ERROR_FAILURE;
  stream->AddReference();  // the list's
  stream->m_pListOwner = this;
  stream->m_iListedId = id;
  stream->m_pListPrev = nullptr;
  stream->m_pListNext = m_pFirstStream;
  if (m_pFirstStream) m_pFirstStream->m_pListPrev = stream;
  m_pFirstStream = stream;
  ++m_StreamCount;
  return CYM_OK;
}

// Relinks the neighbours but leaves the list's reference and nghttp2's stream data to the caller,
// who must deal with both.
void CUXChannelHttp2Base::Unlist(CUXHttp2StreamData* stream) {
  if (stream->m_pListPrev)
    stream->m_pListPrev->m_pListNext = stream->m_pListNext;
  else
    m_pFirstStream = stream->m_pListNext;
  if (stream->m_pListNext) stream->m_pListNext->m_pListPrev = stream->m_pListPrev;
  stream->m_pListPrev = stream->m_pListNext = nullptr;
  stream->m_pListOwner = nullptr;
  // OnHeader tries this pointer first, so it must not outlive the stream's place on the list.
  if (m_pHeadersStream == stream) m_pHeadersStream = nullptr;
  --m_StreamCount;
}

void CUXChannelHttp2Base::RemoveStream_i(int id) {
  if (CUXHttp2StreamData* listed = ListedStream(id)) RemoveListed(listed);
}

void CUXChannelHttp2Base::RemoveListed(CUXHttp2StreamData* stream) {
  const int id = stream->m_iListedId;
  Unlist(stream);
  // Cleared before the reference is dropped, as the release may destroy the stream and a later
  // callback would get a dangling pointer. The comparison spares an entry that belongs to another
  // stream.
  if (m_pSession && StreamOf(id) == stream) nghttp2_session_set_stream_user_data(m_pSession, id, nullptr);
  stream->ReleaseReference();  // the list's
}

bool CUXChannelHttp2Base::ServesARequest() const {
  // Streams for which IsRequestComplete is false do not count, so opening one does not by itself
  // hold off the idle time-out.
  for (const CUXHttp2StreamData* stream = m_pFirstStream; stream; stream = stream->m_pListNext)
    if (stream->IsRequestComplete()) return true;
  return false;
}

void CUXChannelHttp2Base::DropStreams() {
  // The list's references move here.
  std::vector<CYMAutoPtr<CUXHttp2StreamData>> streams;
  streams.reserve(m_StreamCount);
  // The list is emptied before the first report, because a sink may call back into the session,
  // for example to destroy a stream, and would otherwise change the list under the loop.
  while (CUXHttp2StreamData* stream = m_pFirstStream) {
    const int id = stream->m_iListedId;
    if (m_pSession && StreamOf(id) == stream) nghttp2_session_set_stream_user_data(m_pSession, id, nullptr);
    Unlist(stream);
    streams.emplace_back(stream);
    stream->ReleaseReference();  // the list's, now held by `streams`
  }
  if (!m_bReportStreams) return;
  // Streams still open end with their connection.
  for (auto& stream : streams) stream->OnDestroyStream(CYM_ERROR_NETWORK_SOCKET_ERROR);
}

int CUXChannelHttp2Base::GetFrameID(const nghttp2_frame* frame) {
  // A PUSH_PROMISE travels on the stream of the request it belongs to and names the new stream in
  // its payload.
  if (frame->hd.type == NGHTTP2_PUSH_PROMISE) return frame->push_promise.promised_stream_id;
  return frame->hd.stream_id;
}

int CUXChannelHttp2Base::Setup(bool server) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  nghttp2_session_callbacks* callbacks =
      server ? MakeCallbacks<CUXChannelHttp2Server, true>() : MakeCallbacks<CUXChannelHttp2Client, false>();
  if (!callbacks) return CYM_ERROR_FAILURE;
  // The callbacks cast this pointer straight to their Side type, so it must be converted to that
  // type before it becomes void; the address of the base part may differ from that of the whole
  // object.
  void* user = server ? static_cast<void*>(static_cast<CUXChannelHttp2Server*>(this))
                      : static_cast<void*>(static_cast<CUXChannelHttp2Client*>(this));
  // nghttp2 keeps a copy of the allocator's description.
  nghttp2_mem memory = CUXNghttp2Blocks::Allocator(&m_Blocks);
  const int rv = server ? nghttp2_session_server_new3(&m_pSession, callbacks, user, nullptr, &memory)
                        : nghttp2_session_client_new3(&m_pSession, callbacks, user, nullptr, &memory);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0 || !m_pSession) {
    m_pSession = nullptr;
    return CYM_ERROR_FAILURE;
  }
  // SETTINGS is just queued here and goes out with the first SendSession, normally the one in
  // Start.
  nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, GetMaxConcurrentStreams()};
  nghttp2_submit_settings(m_pSession, NGHTTP2_FLAG_NONE, &entry, 1);
  return CYM_OK;
}

int CUXChannelHttp2Base::Start() {
  // What the TLS session holds already is handed over inside OpenWithSink.
  if (!m_pTransport || !m_pSession || m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  SendSession();
  return CYM_OK;
}

int CUXChannelHttp2Base::SendSession() {
  if (!m_pSession) return -1;
  if (m_bInNghttp2) return 0;  // sent once the library returns
  int rv = 0;
  // The frames of one pass go to the TLS session together. A pass the
  // queue's bound stopped goes on once the queue has gone below at once
  // (otherwise OnSSLDataSend resumes it); after many passes the rest waits
  // for the reactor's next round, so other connections get their turn.
  bool more = false;
  for (int pass = 0; m_pSession; ++pass) {
    if (pass == kMaxSendPasses) {
      more = true;
      break;
    }
    m_bSendBlocked = false;
    m_bInNghttp2 = true;
    rv = nghttp2_session_send(m_pSession);
    m_bInNghttp2 = false;
    FlushPending();
    // Goes on only when the flush has emptied the queue altogether, not merely brought it under
    // the limit; one byte left hands the rest to OnSSLDataSend, which waits for the same zero.
    if (rv != 0 || !m_bSendBlocked || GetPendingSend() > 0 || m_bClosePending) break;
  }
  if (m_bClosePending) Close();
  if (more && m_pSession && !m_bSendResumePosted) {
    // The heap-held reference keeps the session alive until ResumeSend runs and deletes it; if
    // nothing could be scheduled, it is deleted here. The flag allows one such call to be waiting
    // at a time.
    auto* held = new CYMAutoPtr<CUXChannelHttp2Base>(this);
    m_bSendResumePosted = true;
    if (!CYMScheduleDeferredCall(&ResumeSend, held)) {
      m_bSendResumePosted = false;
      delete held;
    }
  }
  return rv == 0 ? 0 : -1;
}

void CUXChannelHttp2Base::ResumeSend(void* held) {
  // The flag is cleared first so that this SendSession can post a further round, and the reference
  // goes last because it may be the one that keeps the session alive.
  auto* session = static_cast<CYMAutoPtr<CUXChannelHttp2Base>*>(held);
  (*session)->m_bSendResumePosted = false;
  (*session)->SendSession();
  delete session;
}

void CUXChannelHttp2Base::FlushPending() {
  if (!m_pTransport) return;
  m_PendingSend.Drain([this](CYMMessageBlock& block) { return m_pTransport->SendSSLData(block); });
}

ssize_t CUXChannelHttp2Base::OnNghttp2Send(const uint8_t* data, size_t length) {
  // The bound is tested before the append, so the queue can pass it by one write: at 1048575 bytes
  // the data is still taken whole, at 1048576 it is refused. On WOULDBLOCK nghttp2 keeps the data
  // and offers it again at a later send.
  if (!m_pTransport || GetPendingSend() >= UXHTTP2_PENDING_SEND_LIMIT) {
    m_bSendBlocked = true;
    return NGHTTP2_ERR_WOULDBLOCK;
  }
  m_PendingSend.Append(reinterpret_cast<const char*>(data), length);
  // Inside SendSession the pass flushes at its end; elsewhere at once.
  if (!m_bInNghttp2) FlushPending();
  return static_cast<ssize_t>(length);
}

int CUXChannelHttp2Base::SendSSLData(const uint8_t* bytes, size_t length) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  m_PendingSend.Append(reinterpret_cast<const char*>(bytes), length);
  FlushPending();
  return CYM_OK;
}

void CUXChannelHttp2Base::OnSSLDataReceive(CYMMessageBlock& data, uxssl::IUXSSLTransport* transport) {
  CYMAutoPtr<CUXChannelHttp2Base> hold(this);
  if (!m_pPendingReceive) {
    // The common case: nghttp2 reads the bytes where they are.
    if (HandleSSLData(data, transport) != CYM_OK) {
      Close();
      return;
    }
    // Bytes nghttp2 did not take are duplicated, since `data` belongs to the caller, and the next
    // arrival is appended behind them to keep the order.
    if (data.GetChainedLength() > 0) m_pPendingReceive = data.DuplicateChained()->ReclaimGarbage();
    return;
  }
  m_pPendingReceive->Append(data.DuplicateChained());
  if (HandleSSLData(*m_pPendingReceive, transport) != CYM_OK) {
    Close();
    return;
  }
  // Tested again because handling the data may have closed the session, and Close destroys this
  // chain.
  if (m_pPendingReceive) m_pPendingReceive = m_pPendingReceive->ReclaimGarbage();
}

int CUXChannelHttp2Base::HandleSSLData(CYMMessageBlock& chain, uxssl::IUXSSLTransport* transport) {
  if (transport != m_pTransport.Get() || !m_pSession) return CYM_ERROR_FAILURE;
  auto finished = [this] {
    return GetPendingSend() > 0 && !nghttp2_session_want_read(m_pSession) && !nghttp2_session_want_write(m_pSession);
  };
  if (finished()) return CYM_ERROR_FAILURE;
  if (chain.GetChainedLength() == 0) return CYM_ERROR_FAILURE;
  // Callbacks run inside the loop below. While the flag is set, a send they ask for returns at
  // once and a close is noted in m_bClosePending, because deleting the session under
  // nghttp2_session_mem_recv would leave it working on freed memory.
  m_bInNghttp2 = true;
  ssize_t used = 0;
  for (CYMMessageBlock* b = &chain; b && m_pSession; b = b->GetNext()) {
    const size_t length = b->GetTopLevelLength();
    if (length == 0) continue;
    const ssize_t n =
        nghttp2_session_mem_recv(m_pSession, reinterpret_cast<const uint8_t*>(b->GetTopLevelReadPtr()), length);
    if (n < 0) {
      used = n;
      break;
    }
    used += n;
    // A short read means the library stopped inside this block. With blocks of 10 and 20 bytes and
    // reads of 10 and 5, `used` is 15 and the last 15 bytes stay in the chain.
    if (static_cast<size_t>(n) < length) break;
  }
  m_bInNghttp2 = false;
  if (used < 0) {
    m_bClosePending = false;
    OnPeerDisconnect();
    return CYM_ERROR_FAILURE;
  }
  chain.AdvanceChainedReadPtr(static_cast<size_t>(used));
  if (m_pSession && !finished()) SendSession();
  // SendSession carries out a noted close itself; this line is for the case where it was not
  // called.
  if (m_bClosePending) Close();
  return CYM_OK;
}

void CUXChannelHttp2Base::HandleDataFrame(const nghttp2_frame* frame) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return;
  CYMAutoPtr<CUXHttp2StreamData> stream(StreamOf(frame->hd.stream_id));
  if (stream.Get()) stream->OnEndOfData();
}

void CUXChannelHttp2Base::HandleHeadersFrame(const nghttp2_frame* frame) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) return;
  CYMAutoPtr<CUXHttp2StreamData> stream(StreamOf(frame->hd.stream_id));
  if (!stream.Get()) return;
  stream->OnResponseHeadersComplete();
  // A response without body (or its trailers) ends the stream here.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->OnEndOfData();
}

void CUXChannelHttp2Base::OnSSLDisconnect(long, uxssl::IUXSSLTransport* transport) {
  // Close gives up m_pTransport, so a late disconnect event from the old transport does not match
  // and is ignored.
  if (transport != m_pTransport.Get()) return;
  CYMAutoPtr<CUXChannelHttp2Base> hold(this);
  OnPeerDisconnect();
}

void CUXChannelHttp2Base::OnSSLDataSend(uxssl::IUXSSLTransport*) {
  FlushPending();
  // Frames nghttp2 held back while the queue was full.
  if (GetPendingSend() == 0) SendSession();
}

void CUXChannelHttp2Base::Close() {
  if (m_bInNghttp2) {  // inside a library call: closed once it returns
    m_bClosePending = true;
    return;
  }
  m_bClosePending = false;
  // Streams go first: DropStreams still needs the nghttp2 session to clear its stream data, and
  // that session is deleted last.
  DropStreams();
  FlushPending();  // a queued GOAWAY goes before the close
  m_PendingSend.Clear();
  if (m_pPendingReceive) m_pPendingReceive->DestroyChained();
  m_pPendingReceive = nullptr;
  if (m_pTransport) {
    // Moved out before Disconnect, so a call that comes back into this session finds no transport
    // and does not disconnect it twice.
    CYMAutoPtr<uxssl::IUXSSLTransport> transport = std::move(m_pTransport);
    transport->Disconnect(0);
  }
  if (m_pSession) {
    nghttp2_session_del(m_pSession);
    m_pSession = nullptr;
  }
}

// -------------------------------------------------------- server side

CUXChannelHttp2Server::~CUXChannelHttp2Server() {
  m_bReportStreams = false;
  m_IdleTimer.Cancel();
  GoAwayAndClose();
}

void CUXChannelHttp2Server::ArmIdle() {
  m_lIdleSeconds = GetSessionIdleTimeout();
  // Zero stands for no request yet. Start may already have closed the session by now; then there
  // is no m_pSession and the timer stays off, as it does for a time-out of 0.
  m_lastRequestMs = 0;
  m_IdleTimer.Cancel();
  if (m_lIdleSeconds > 0 && m_pSession) m_IdleTimer.Schedule(this, CYMTimeValue(m_lIdleSeconds, 0), 1);
}

void CUXChannelHttp2Server::OnTimer(moxbase::CYMTimerWrapperID*) {
  if (!m_pSession) return;
  if (ServesARequest()) {
    // A request is being served: the time starts again.
    m_IdleTimer.Schedule(this, CYMTimeValue(m_lIdleSeconds, 0), 1);
    return;
  }
  // A request since the timer was armed: the time-out ends one period
  // after the last one.
  const int64_t periodMs = static_cast<int64_t>(m_lIdleSeconds) * 1000;
  const int64_t sinceMs = CoarseMonotonicMs() - m_lastRequestMs;
  // With a period of 65 seconds and the last request 20 seconds ago, sinceMs is 20000 against
  // 65000, and the timer is set for the remaining 45000 ms.
  if (m_lastRequestMs > 0 && sinceMs < periodMs) {
    m_IdleTimer.Schedule(this, CYMTimeValue::FromMsec(periodMs - sinceMs), 1);
    return;
  }
  CYMAutoPtr<CUXChannelHttp2Base> hold(this);
  osal_printf("CUXChannelHttp2Server::OnTimer, no request within %ld s, closing\n", m_lIdleSeconds);
  OnPeerDisconnect();
}

void CUXChannelHttp2Server::GoAwayAndClose() {
  m_IdleTimer.Cancel();
  if (m_pSession) {
    // Queues a GOAWAY that SendSession writes while the session still exists. Inside a library
    // callback both later steps are put off: the send returns at once and Close just notes itself.
    nghttp2_session_terminate_session(m_pSession, NGHTTP2_NO_ERROR);
    SendSession();
  }
  Close();
}

int CUXChannelHttp2Server::OpenWithSink(IUXHttp2SessionSink* sink) {
  m_pSink = sink;
  return CYM_OK;
}

// Closing at the user's own request does not call OnSessionDisconnect; OnPeerDisconnect does that.
int CUXChannelHttp2Server::SessionDisconnect(long) {
  GoAwayAndClose();
  return CYM_OK;
}

void CUXChannelHttp2Server::OnPeerDisconnect() {
  GoAwayAndClose();
  if (m_pSink) m_pSink->OnSessionDisconnect(this);
}

int CUXChannelHttp2Server::DestroyStream(int id) {
  RemoveStream_i(id);
  return CYM_OK;
}

int CUXChannelHttp2Server::DestroyStream(IUXHttp2Stream* stream) {
  if (stream) RemoveStream_i(stream->GetStreamId());
  return SendSession();
}

int CUXChannelHttp2Server::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const int id = frame->hd.stream_id;
  CYMAutoPtr<CUXHttp2StreamData> stream(CUXHttp2StreamData::Create(id, this));
  // Listing the stream and setting it as nghttp2's stream data go together, so later callbacks for
  // this id find the object. A failure here is fatal to nghttp2 and ends the whole connection,
  // through the error branch of HandleSSLData.
  if (!stream.Get() || AddStream_i(id, stream.Get()) != CYM_OK) return NGHTTP2_ERR_CALLBACK_FAILURE;
  nghttp2_session_set_stream_user_data(m_pSession, id, stream.Get());
  m_pHeadersStream = stream.Get();
  return 0;
}

int CUXChannelHttp2Server::OnHeader(const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                                    const uint8_t* value, size_t valueLength) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // The fields of a block arrive for the stream its beginning made.
  CUXHttp2StreamData* stream = m_pHeadersStream && IsListed(m_pHeadersStream, frame->hd.stream_id)
                                   ? m_pHeadersStream
                                   : StreamOf(frame->hd.stream_id);
  if (!stream || stream->IsRefused()) return 0;
  const char* nameText = reinterpret_cast<const char*>(name);
  const char* valueText = reinterpret_cast<const char*>(value);
  auto named = [&](const char* literal, size_t length) {
    return nameLength == length && memcmp(nameText, literal, length) == 0;
  };
  // The method and the path are taken with their field, in one call.
  const bool isMethod = named(":method", 7);
  size_t methodLength = 0;
  CYMString path;
  const CYMString* decodedPath = nullptr;
  if (isMethod) {
    const void* query = memchr(valueText, '?', valueLength);
    methodLength = query ? static_cast<size_t>(static_cast<const char*>(query) - valueText) : valueLength;
  } else if (named(":path", 5)) {
    if (!DecodeRequestPath(valueText, valueLength, path)) {
      // A bad path resets this stream alone. The mark makes the remaining fields be skipped and
      // keeps OnFrameRecv from handing the request to the user.
      stream->SetRefused();
      nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    decodedPath = &path;
  }
  stream->AddRequestHeader(CYMString(nameText, nameLength), CYMString(valueText, valueLength),
                           isMethod ? valueText : nullptr, methodLength, decodedPath);
  return 0;
}

int CUXChannelHttp2Server::OnFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    CYMAutoPtr<CUXHttp2StreamData> stream(StreamOf(GetFrameID(frame)));
    if (!stream.Get()) return 0;
    if (stream->IsRefused()) {
      // The user was not told of this stream, so it goes without a report: with the stream data
      // cleared, stream_close_callback finds nothing and returns.
      RemoveStream_i(stream->GetStreamId());
      return 0;
    }
    // A request reaches the user once its headers are complete and sound.
    // The idle timer stays armed; it looks at the last request's time when
    // it fires (no timer is moved per request).
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && m_lIdleSeconds > 0)
      m_lastRequestMs = CoarseMonotonicMs();
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && m_pSink) {
      // The sink gets the stream before the calls below, so it can set a stream sink before the
      // headers and the end of the request are signalled.
      CYMAutoPtr<IUXHttp2Stream> created(stream.Get());
      m_pSink->OnStreamCreate(created);
    }
    stream->OnRequestHeadersComplete();
    // A request without body (or its trailers) ends the stream here.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->OnEndOfData();
  } else if (frame->hd.type == NGHTTP2_DATA) {
    HandleDataFrame(frame);
  }
  return 0;
}

// -------------------------------------------------------- client side

CUXChannelHttp2Client::~CUXChannelHttp2Client() { Close(); }

int CUXChannelHttp2Client::OpenWithSink(IUXHttp2SessionSink* sink) {
  m_pSink = sink;
  return CYM_OK;
}

int CUXChannelHttp2Client::OpenRequestStream(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) {
  // Created with id 0, because nghttp2 gives the id when the request is submitted. On failure, an
  // id above 0 means the submission got that far, and the stream may have to leave the list again.
  CYMAutoPtr<CUXHttp2StreamData> stream(CUXHttp2StreamData::Create(0, this));
  if (!stream.Get()) return CYM_ERROR_FAILURE;
  if (m_pUrl) {
    stream->SetAuthority(m_pUrl->GetNameAndPort(0));
    stream->SetScheme(m_pUrl->GetScheme());
    stream->SetRequestPath(m_pUrl->GetPath());
  }
  if (stream->SendRequest(method, body, headers) != CYM_OK) {
    if (stream->GetStreamId() > 0) RemoveStream_i(stream->GetStreamId());
    return CYM_ERROR_FAILURE;
  }
  if (m_pSink) {
    CYMAutoPtr<IUXHttp2Stream> created(stream.Get());
    m_pSink->OnStreamCreate(created);
  }
  return CYM_OK;
}

int CUXChannelHttp2Client::SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) {
  return OpenRequestStream(method, body, headers);
}

int CUXChannelHttp2Client::DestroyStream(IUXHttp2Stream* stream) {
  if (stream) RemoveStream_i(stream->GetStreamId());
  return CYM_OK;
}

int CUXChannelHttp2Client::DestroyStream(int id) {
  RemoveStream_i(id);
  return CYM_OK;
}

int CUXChannelHttp2Client::SessionDisconnect(long) {
  Close();
  return CYM_OK;
}

void CUXChannelHttp2Client::OnPeerDisconnect() {
  Close();
  if (m_pSink) m_pSink->OnSessionDisconnect(this);
}

int CUXChannelHttp2Client::OnBeginHeaders(const nghttp2_frame* frame) {
  const int id = GetFrameID(frame);
  // An id without an object is, for example, a stream the user has destroyed or one the server
  // tries to push; it is reset and the connection goes on.
  CUXHttp2StreamData* stream = StreamOf(id);
  if (stream)
    stream->StartHeaders(frame->hd.type == NGHTTP2_HEADERS ? frame->headers.cat : NGHTTP2_HCAT_PUSH_RESPONSE);
  else
    nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
  return 0;
}

int CUXChannelHttp2Client::OnHeader(const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                                    const uint8_t* value, size_t valueLength) {
  CUXHttp2StreamData* stream = StreamOf(GetFrameID(frame));
  if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const CYMString fieldName(reinterpret_cast<const char*>(name), nameLength);
  const CYMString fieldValue(reinterpret_cast<const char*>(value), valueLength);
  stream->SetOrAddResponseHeader(fieldName, fieldValue);
  // The status is kept twice, as the field and as a number. The reason is empty because HTTP/2
  // carries no reason phrase.
  if (fieldName == ":status") stream->SetResponseStatus(StrToU32(fieldValue), "");
  return 0;
}

int CUXChannelHttp2Client::OnFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_DATA)
    HandleDataFrame(frame);
  else if (frame->hd.type == NGHTTP2_HEADERS)
    HandleHeadersFrame(frame);
  return 0;
}

// ----------------------------------------------------------- acceptor

CUXChannelServerHttp2Acceptor::~CUXChannelServerHttp2Acceptor() { StopListen(0); }

void CUXChannelServerHttp2Acceptor::SetCAFile(const CYMString& certificate, const CYMString& privateKey) {
  m_Certificate = certificate;
  m_PrivateKey = privateKey;
}
int CUXChannelServerHttp2Acceptor::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}
int CUXChannelServerHttp2Acceptor::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}

int CUXChannelServerHttp2Acceptor::StartListen(IUXHttp2AcceptorSink* sink, const CYMInetAddr& address) {
  m_pSink = sink;
  m_ListenAddr = address;
  int rv = uxssl::IUXSSLInterface::Instance()->CreateSSLAcceptor(m_pAcceptor);
  if (rv != CYM_OK) {
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  if (!m_pAcceptor) return CYM_ERROR_FAILURE;
  if (m_Certificate.empty() || m_PrivateKey.empty()) {
    StopListen(0);
    return CYM_ERROR_FAILURE;
  }
  m_pAcceptor->Certificate(m_Certificate);
  m_pAcceptor->PrivateKey(m_PrivateKey);
  // The context is owned here; StopListen frees it, on the failure paths below as well.
  m_pContext = create_server_ssl_ctx(m_PrivateKey.c_str(), m_Certificate.c_str());
  if (!m_pContext) {
    StopListen(0);
    return CYM_ERROR_FAILURE;
  }
  m_pAcceptor->SetSSLContext(m_pContext);
  rv = m_pAcceptor->StartListen(this, address, uxstacktp::UX_ENDPOINT_TYPE_1);
  if (rv != CYM_OK) {
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CUXChannelServerHttp2Acceptor::StopListen(long) {
  // Cleared first, so a connection whose handshake ends afterwards is closed in OnSSLConnected
  // instead of reported. A second call finds nothing to stop and returns CYM_OK.
  m_pSink = nullptr;
  int rv = CYM_OK;
  if (m_pAcceptor) {
    rv = m_pAcceptor->StopListen(0);
    m_pAcceptor.Reset();
  }
  // Sessions made from the context hold their own reference on it.
  if (m_pContext) SSL_CTX_free(m_pContext);
  m_pContext = nullptr;
  return rv;
}

void CUXChannelServerHttp2Acceptor::OnSSLConnected(long result, uxssl::IUXSSLTransport* transport) {
  if (result != CYM_OK || !transport) return;
  // Made before the check for h2 so that Close on it disconnects the transport in the cases that
  // are turned away.
  CYMAutoPtr<CUXChannelHttp2Server> session(new CUXChannelHttp2Server(transport));
  if (!NegotiatedH2(transport)) ReportNotNegotiated();
  if (!NegotiatedH2(transport) || !m_pSink) {
    session->Close();
    return;
  }
  // The user sets its session sink before the first request is read.
  if (session->Setup() != CYM_OK) {
    session->Close();
    return;
  }
  // The references held here end with this method, so the sink has to keep its own to go on using
  // the session.
  CYMAutoPtr<IUXHttp2Session> created(session.Get());
  m_pSink->OnSessionCreation(created);
  if (session->Start() == CYM_OK) session->ArmIdle();
}

// ---------------------------------------------------------- connector

CUXHttp2Connector::~CUXHttp2Connector() {
  CancelConnect(0);
  FreeContext();
}

void CUXHttp2Connector::FreeContext() {
  if (m_pContext) SSL_CTX_free(m_pContext);
  m_pContext = nullptr;
}

int CUXHttp2Connector::GetUrlPath(CYMString& path) {
  if (m_pUrl) path = m_pUrl->GetPath();
  return CYM_OK;
}
int CUXHttp2Connector::SetUrlPath(const CYMString& path) {
  if (m_pUrl) m_pUrl->SetPath2(path);
  return CYM_OK;
}
int CUXHttp2Connector::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}
int CUXHttp2Connector::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}
int CUXHttp2Connector::SetCAFile(const CYMString& path) {
  m_CAFile = path;
  return CYM_OK;
}

int CUXHttp2Connector::CancelConnect(long) {
  ++m_uAttempt;  // a resolution still running is forgotten
  // The sink hears nothing of a cancelled attempt: Report and OnSSLConnected test this pointer.
  m_pSink = nullptr;
  if (m_pConnector) {
    m_pConnector->StopConnect(0);
    m_pConnector.Reset();
  }
  return CYM_OK;
}

int CUXHttp2Connector::AsyncOpen(const CYMString& url, IUXHttp2ClientSink* sink, CYMTimeValue* timeout) {
  m_pUrl.Reset();
  CYMAutoPtr<hwire::CYMHttpUrl> parsed(new (std::nothrow) hwire::CYMHttpUrl);
  if (!parsed.Get() || !parsed->Init(url)) return CYM_ERROR_INVALID_ARG;
  if (parsed->GetScheme() != hwire::CYMHttpUrl::s_pszSchemeHttps) return CYM_ERROR_FAILURE;
  m_pUrl = parsed;
  const CYMString host = m_pUrl->GetHostName();
  // A URL that names port 8443 uses it; a port of 0 gives way to the scheme's default.
  const WORD port = m_pUrl->GetPort() ? m_pUrl->GetPort() : m_pUrl->GetDefaultPort();
  // A new attempt replaces the one before.
  if (m_pConnector) {
    m_pConnector->StopConnect(0);
    m_pConnector.Reset();
  }
  FreeContext();
  m_pSink = sink;
  int rv = uxssl::IUXSSLInterface::Instance()->CreateSSLConnector(m_pConnector);
  if (rv != CYM_OK) return rv;
  m_pConnector->Certificate(m_Certificate);
  m_pConnector->PrivateKey(m_PrivateKey);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    osal_printf("Could not create SSL/TLS context: %s\n", OpenSSLErrorText().c_str());
    return CYM_ERROR_FAILURE;
  }
  SSL_CTX_set_options(ctx, kContextOptions);
#ifndef OPENSSL_NO_NEXTPROTONEG
  SSL_CTX_set_next_proto_select_cb(ctx, select_next_proto_cb, nullptr);
#endif
  SSL_CTX_set_alpn_protos(ctx, kH2Wire, sizeof(kH2Wire));
  if (!m_Certificate.empty()) SSL_CTX_use_certificate_chain_file(ctx, m_Certificate.c_str());
  if (!m_PrivateKey.empty()) SSL_CTX_use_PrivateKey_file(ctx, m_PrivateKey.c_str(), SSL_FILETYPE_PEM);
  // The server must prove itself: a chain to a trusted certificate that
  // names the URL's host; the host name also goes out by SNI.
  if (m_CAFile.empty())
    SSL_CTX_set_default_verify_paths(ctx);
  else
    SSL_CTX_load_verify_locations(ctx, m_CAFile.c_str(), nullptr);
  // With SSL_VERIFY_PEER a client handshake fails unless the server's chain verifies. A CA file,
  // when set, takes the place of the default certificates and is not added to them.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (CYMInetAddr::IsIpAddress(host.c_str())) {
    // An address is matched against the certificate's IP entries. No SNI is sent for it, as SNI
    // carries host names and not addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_CTX_set_ex_data(ctx, HostIndex(), strdup(host.c_str()));
    SSL_CTX_set_info_callback(ctx, client_info_cb);
  }
  ERR_clear_error();
  m_pContext = ctx;
  m_pConnector->SetSSLContext(ctx);
  // The name is resolved off the reactor thread, which goes on meanwhile.
  m_bHasTimeout = timeout != nullptr;
  // Copied because the connect starts later, in the callback, when the caller's value may be gone.
  if (timeout) m_Timeout = *timeout;
  CYMAutoPtr<CUXHttp2Connector> keep(this);
  // The callback remembers its attempt's number. If attempt 4 is being resolved and CancelConnect
  // raises the counter to 5, the callback sees the difference and returns without a report; `keep`
  // holds the connector alive until then.
  const unsigned attempt = ++m_uAttempt;
  return hwire::CYMResolveHostAsync(host, port, [keep, attempt](bool ok, const CYMInetAddr& resolved) {
    if (attempt != keep->m_uAttempt || !keep->m_pConnector) return;  // cancelled or replaced meanwhile
    int rv = ok ? keep->m_pConnector->StartConnect(keep.Get(), resolved, uxstacktp::UX_ENDPOINT_TYPE_1,
                                                   keep->m_bHasTimeout ? &keep->m_Timeout : nullptr)
                : CYM_ERROR_NETWORK_CONNECT_ERROR;
    // A connect under way is reported by OnSSLConnected; a failed resolution or start is reported
    // here, without a session.
    if (rv == CYM_OK) return;
    CYMAutoPtr<IUXHttp2Session> none;
    keep->Report(rv, none);
  });
}

void CUXHttp2Connector::Report(long result, CYMAutoPtr<IUXHttp2Session>& session) {
  // The pointer is taken out before the call, so the sink may start a new AsyncOpen from inside it
  // without its new sink being wiped afterwards.
  IUXHttp2ClientSink* sink = m_pSink;
  m_pSink = nullptr;  // one report per attempt
  if (sink) sink->OnSesstionConnected(result, session);
}

void CUXHttp2Connector::OnSSLConnected(long result, uxssl::IUXSSLTransport* transport) {
  CYMAutoPtr<IUXHttp2Session> none;
  if (result != CYM_OK || !transport) {
    Report(result != CYM_OK ? result : CYM_ERROR_FAILURE, none);
    return;
  }
  CYMAutoPtr<CUXChannelHttp2Client> session(new CUXChannelHttp2Client(m_pUrl.Get(), transport));
  if (!NegotiatedH2(transport)) {
    ReportNotNegotiated();
    session->Close();
    Report(CYM_ERROR_FAILURE, none);
    return;
  }
  // No sink means the attempt was cancelled or already reported, so the connection is dropped
  // quietly.
  if (!m_pSink) {
    session->Close();
    return;
  }
  if (session->Setup() != CYM_OK) {
    session->Close();
    Report(CYM_ERROR_FAILURE, none);
    return;
  }
  CYMAutoPtr<IUXHttp2Session> created(session.Get());
  // Reported before Start so the user can set a session sink before the first frames are read.
  Report(CYM_OK, created);
  session->Start();
}

}  // namespace uxhttp2

