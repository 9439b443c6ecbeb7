/*
 * Runs DTLS 1.2 or later over a datagram transport, through a custom OpenSSL BIO that reads from a
 * queue of received datagrams and writes straight to the lower transport. On a server, DtlsListen
 * first answers a ClientHello with a cookie and keeps no state; once a cookie fits, its SSL object
 * goes to a session. Start connects the pieces, after which datagrams and two timers drive Step
 * until the owner hears the outcome, at most once. Decrypted data then goes to the sink given to
 * OpenWithSink. Callbacks may release the session, so entry points that lead to them hold a
 * reference to it.
 */
#include "YMSSLDtls.h"

#include <string.h>

#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace sslkit {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_PARTIAL_DATA;
using moxbase::CYM_OK;

namespace {

CYMDtlsSession* SessionOf(BIO* bio) { return static_cast<CYMDtlsSession*>(BIO_get_data(bio)); }

// An empty queue must look like "try again": with the retry flag set SSL_get_error gives
// SSL_ERROR_WANT_READ, without it the same -1 would count as a broken connection.
int BioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  CYMDtlsSession* s = SessionOf(bio);
  const int n = (s && buffer && length > 0) ? s->DatagramRead(buffer, length) : -1;
  if (n <= 0) BIO_set_retry_read(bio);
  return n > 0 ? n : -1;
}

// DatagramWrite gives 0 when the lower transport is full, which becomes a retry. A negative result
// sets no flag, so OpenSSL takes it as a real failure.
int BioWrite(BIO* bio, const char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  CYMDtlsSession* s = SessionOf(bio);
  if (!s || !buffer || length <= 0) return -1;
  const int n = s->DatagramWrite(buffer, length);
  if (n == 0) BIO_set_retry_write(bio);
  return n > 0 ? n : -1;
}

long BioCtrl(BIO*, int code, long, void*) {
  switch (code) {
    // Each write has already gone out, so there is nothing to flush, but OpenSSL needs a positive
    // answer to carry on.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return CYMDtlsSession::kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 and UDP headers
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised. The session pointer
  // stays null until Start sets it, and both callbacks check for that.
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

// The BIO only borrows its session, so there is nothing to free.
int BioDestroy(BIO* bio) { return bio ? 1 : 0; }

BIO_METHOD* DatagramMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | 1058, "CYMDtlsDatagramBIO");
    // call_once does not run again after this return, so the method then stays null for the whole
    // process and each Start fails.
    if (!m) return;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    method = m;  // kept for the life of the process
  });
  return method;
}

// Cookies: HMAC-SHA256 of the peer's address and port under a secret made
// once per process, cut to kCookieLength bytes.
constexpr unsigned kCookieLength = 16;

// The slot holds a pointer to the peer's key string. No free callback is registered, so the SSL
// does not own the string, and whoever sets the slot must keep the string alive or clear the slot.
int CookieIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Shared by the whole process because the cookie is made on one SSL object and checked on another:
// DtlsListen creates a new one for each datagram.
const unsigned char* CookieSecret() {
  static unsigned char secret[32];
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(secret, sizeof(secret)) != 1) {
      // Without a random secret nobody is admitted: a cookie nobody can
      // compute is never valid.
      for (unsigned char& b : secret) b = 0;
      CYM_TRACE(0, "sslkit: no random bytes for the DTLS cookie secret");
    }
  });
  return secret;
}

// Fails when the slot holds no key. Of the 32 bytes SHA-256 yields, the first 16 become the
// cookie.
bool MakeCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, CookieIndex()));
  if (!key) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), CookieSecret(), 32, reinterpret_cast<const unsigned char*>(key->data()), key->size(), mac,
            &n) ||
      n < kCookieLength)
    return false;
  memcpy(cookie, mac, kCookieLength);
  *length = kCookieLength;
  return true;
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) { return MakeCookie(ssl, cookie, length) ? 1 : 0; }

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The cookie is computed again instead of looked up. The length is compared first, so
  // CRYPTO_memcmp reads exactly 16 bytes on both sides.
  if (length != kCookieLength || !MakeCookie(ssl, expected, &n)) return 0;
  return CRYPTO_memcmp(expected, cookie, n) == 0 ? 1 : 0;
}

// DtlsListen and Start both go through here. The two texts must be equal, or a cookie accepted by
// the first would fail the check in the second.
std::string CookieKeyOf(const CYMInetAddr& peer) { return peer.ToString(); }

// Reports the oldest queued error, then empties the queue, because SSL_get_error looks at the same
// queue and would misjudge a later call.
CYMString LastError() {
  char text[256] = "none";
  const unsigned long code = ERR_get_error();
  if (code) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

}  // namespace

// The caller owns the returned context. Any setup step that fails ends in null, with the context
// already freed.
SSL_CTX* CreateDtlsContext(const CYMDtlsSettings& settings, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // The session sets its MTU itself through DTLS_set_link_mtu, so OpenSSL must not ask the BIO for
  // one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  if (server) {
    SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
    SSL_CTX_set_cookie_generate_cb(ctx, GenerateCookie);
    SSL_CTX_set_cookie_verify_cb(ctx, VerifyCookie);
  }
  bool ok = true;
  // A client may go without a certificate, but a server always tries to load one. The chain stops
  // at the first failure, so the key is matched only once both files have loaded.
  if (!settings.m_certificate.empty() || server)
    ok = SSL_CTX_use_certificate_file(ctx, settings.m_certificate.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, settings.m_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  if (ok && settings.m_bVerify) {
    const char* file = nullptr;
    const char* folder = settings.m_root.c_str();
    if (FILE* f = fopen(folder, "r")) {  // a file of CA certificates, else a folder
      fclose(f);
      file = folder;
      folder = nullptr;
    }
    ok = SSL_CTX_load_verify_locations(ctx, file, folder) == 1;
    // With m_bVerify on, a mode of SSL_VERIFY_NONE is raised to SSL_VERIFY_PEER, so the two
    // settings cannot cancel each other.
    SSL_CTX_set_verify(ctx, settings.m_iVerifyMode != SSL_VERIFY_NONE ? settings.m_iVerifyMode : SSL_VERIFY_PEER,
                       nullptr);
    if (settings.m_iDepth > 0) SSL_CTX_set_verify_depth(ctx, settings.m_iDepth + 1);
  }
  if (!ok) {
    CYM_TRACE(0, "sslkit::CreateDtlsContext, the key, certificate or trust anchors are unusable: " << LastError());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Returns 1 with `admitted` set, which the caller then owns, or 0 with `answer` holding bytes to
// send back, possibly none. The datagram is read in place and not copied, so it must stay valid
// during the call.
int DtlsListen(SSL_CTX* context, const CYMInetAddr& peer, const char* datagram, size_t length, SSL*& admitted,
               std::string& answer) {
  admitted = nullptr;
  answer.clear();
  if (!context || !datagram || length == 0) return 0;
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new_mem_buf(datagram, static_cast<int>(length));
  BIO* out = BIO_new(BIO_s_mem());
  BIO_ADDR* client = BIO_ADDR_new();
  if (!ssl || !in || !out || !client) {
    // These free functions accept null, so it does not matter which allocation failed. After
    // SSL_set_bio the SSL owns both BIOs, and freeing it alone is enough.
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    BIO_ADDR_free(client);
    return 0;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty buffer is "try again", not an end
  SSL_set_bio(ssl, in, out);
  const std::string key = CookieKeyOf(peer);
  SSL_set_ex_data(ssl, CookieIndex(), const_cast<std::string*>(&key));
  const int rv = DTLSv1_listen(ssl, client);
  BIO_ADDR_free(client);
  // `key` is a local, so an admitted SSL must not leave with a pointer to it. Start fills the slot
  // again from a member.
  SSL_set_ex_data(ssl, CookieIndex(), nullptr);
  ERR_clear_error();
  if (rv == 1) {
    admitted = ssl;
    return 1;
  }
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out, &bytes);
  // The address is not proven yet, so it gets no more bytes than it sent: a 60-byte reply to a
  // 200-byte datagram passes, to a 50-byte one it is dropped. The copy has to come before
  // SSL_free, which frees the buffer `bytes` points into.
  if (n > 0 && static_cast<size_t>(n) <= length) answer.assign(bytes, static_cast<size_t>(n));
  SSL_free(ssl);
  return 0;
}

CYMDtlsSession::CYMDtlsSession(IYMDtlsOwner* owner, tlayer::IYMTransport* lower, SSL_CTX* context, bool client,
                               const CYMDtlsSettings& settings, const CYMTimeValue& handshakeTimeout,
                               SSL* admitted)
    : m_pOwner(owner),
      m_pLower(lower),
      m_pContext(context),
      m_pSSL(admitted),
      m_bClient(client),
      m_bAdmitted(admitted != nullptr),
      m_Settings(settings),
      m_HandshakeTimeout(handshakeTimeout) {
  // Matched by SSL_CTX_free in the destructor, so the caller may drop its own reference. An
  // admitted SSL is taken over outright and freed by TearDown.
  SSL_CTX_up_ref(context);
}

CYMDtlsSession::~CYMDtlsSession() {
  TearDown();
  SSL_CTX_free(m_pContext);
}

// CYM_OK means only that the handshake was begun. Its outcome goes to the owner, possibly before
// this method returns.
int CYMDtlsSession::Start() {
  if (!m_pLower || m_pLower->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!m_pSSL) m_pSSL = SSL_new(m_pContext);
  BIO* bio = DatagramMethod() ? BIO_new(DatagramMethod()) : nullptr;
  if (!m_pSSL || !bio) {
    if (bio) BIO_free(bio);
    return CYM_ERROR_FAILURE;
  }
  BIO_set_data(bio, this);
  // One BIO serves both directions and is owned by the SSL from here on. For an admitted session
  // this also replaces the memory BIOs used by DtlsListen.
  SSL_set_bio(m_pSSL, bio, bio);
  DTLS_set_link_mtu(m_pSSL, kMtu);
  if (m_bClient) {
    SSL_set_connect_state(m_pSSL);
    CYMInetAddr peer;
    m_pLower->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
    const CYMString name = m_Settings.m_serverName.empty() ? CYMString(peer.GetIpDisplayName()) : m_Settings.m_serverName;
    // Only a configured name is sent to the server. The peer's address, used when there is none,
    // serves just for the certificate check below.
    if (!m_Settings.m_serverName.empty()) SSL_set_tlsext_host_name(m_pSSL, name.c_str());
    if (m_Settings.m_bVerify) {
      // Certificates list addresses and host names as different kinds of entry, so each needs its
      // own check.
      if (CYMInetAddr::IsIpAddress(name.c_str())) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSSL), name.c_str());
      } else {
        SSL_set1_host(m_pSSL, name.c_str());
      }
    }
  } else {
    // The ClientHello is checked again against its cookie.
    CYMInetAddr peer;
    m_pLower->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
    // Kept in a member because the SSL stores only the pointer and may use it on any later
    // handshake step.
    m_CookieKey = CookieKeyOf(peer);
    SSL_set_ex_data(m_pSSL, CookieIndex(), &m_CookieKey);
    // An admitted session is past its cookie exchange: a new accept state
    // would forget it.
    if (!m_bAdmitted) SSL_set_accept_state(m_pSSL);
  }
  // Scheduled before Step, which may finish the handshake at once and cancel the timer; the other
  // way round it would be left running.
  m_HandshakeTimer.Schedule(this, m_HandshakeTimeout, 1);
  // Step may call the owner, which may drop the last other reference.
  CYMAutoPtr<CYMDtlsSession> hold(this);
  Step();
  return CYM_OK;
}

void CYMDtlsSession::Step() {
  if (!m_pSSL || m_bConnected) return;
  const int rv = SSL_do_handshake(m_pSSL);
  if (rv == 1) {
    // Set before the owner is called, so that it can already send from inside the callback.
    m_bConnected = true;
    m_HandshakeTimer.Cancel();
    m_RetransmitTimer.Cancel();
    IYMDtlsOwner* owner = m_pOwner;
    // Cleared before the call so that no later path reports a second outcome.
    m_pOwner = nullptr;
    if (owner) owner->OnDtlsHandshake(CYM_OK, this);
    // Comes after the callback, where the owner can set the sink; without a sink ReadData returns
    // at once.
    ReadData();  // data that came with the last flight
    return;
  }
  const int error = SSL_get_error(m_pSSL, rv);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    // Lost flights are sent again when OpenSSL's timer says so.
    timeval left{};
    // Gives 0 when no flight awaits an answer, and then nothing is scheduled.
    if (DTLSv1_get_timeout(m_pSSL, &left))
      m_RetransmitTimer.Schedule(this, CYMTimeValue(left.tv_sec, left.tv_usec), 1);
    return;
  }
  CYM_TRACE(0, "CYMDtlsSession::Step, handshake failed: " << LastError() << " this=" << this);
  Fail(moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR);
}

void CYMDtlsSession::Fail(long result) {
  CYMAutoPtr<CYMDtlsSession> hold(this);
  // The session is already closed when the owner hears of the failure, and no timer can fire in
  // between.
  TearDown();
  IYMDtlsOwner* owner = m_pOwner;
  m_pOwner = nullptr;
  if (owner) owner->OnDtlsHandshake(result, this);
}

void CYMDtlsSession::TearDown() {
  m_HandshakeTimer.Cancel();
  m_RetransmitTimer.Cancel();
  m_pSink = nullptr;
  m_Datagrams.clear();
  if (m_pSSL) {
    // The close-notify goes out through the BIO, so this must run while m_pLower is still set.
    // After a disconnect from below it is null and the step is skipped.
    if (m_bConnected && m_pLower) SSL_shutdown(m_pSSL);
    ERR_clear_error();
    SSL_free(m_pSSL);
  }
  m_pSSL = nullptr;
  CYMAutoPtr<tlayer::IYMTransport> lower(std::move(m_pLower));
  if (lower) lower->Disconnect(0);
}

void CYMDtlsSession::ReadData() {
  // Both pointers are checked on each round, because the sink may disconnect the session from
  // inside its callback.
  while (m_pSSL && m_pSink) {
    // 16384 bytes is the most plaintext a record can carry, so one read takes a whole record.
    char buffer[16384];
    const int n = SSL_read(m_pSSL, buffer, sizeof(buffer));
    if (n > 0) {
      // The block points at the stack buffer, so the sink must use or copy the data before it
      // returns.
      CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
      m_pSink->OnSSLDataReceive(block, this);
      continue;
    }
    // Asked before the queue is cleared, since the answer depends on what is queued.
    const int error = SSL_get_error(m_pSSL, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    // Close-notify or a broken session.
    IYMSSLTransportSink* sink = m_pSink;
    TearDown();
    sink->OnSSLDisconnect(error == SSL_ERROR_ZERO_RETURN ? 0 : moxbase::CYM_ERROR_NETWORK_SOCKET_ERROR, this);
    return;
  }
}

// Each read takes one whole datagram off the queue. What does not fit is lost, as with a socket:
// of 1400 bytes read into 1000, the last 400 are gone.
int CYMDtlsSession::DatagramRead(char* buffer, int length) {
  if (m_Datagrams.empty()) return 0;
  std::string datagram = std::move(m_Datagrams.front());
  m_Datagrams.pop_front();
  const int n = static_cast<int>(datagram.size()) < length ? static_cast<int>(datagram.size()) : length;
  memcpy(buffer, datagram.data(), static_cast<size_t>(n));
  return n;
}

// A datagram goes out whole or not at all, so the result is the full length, 0 for "try again" or
// -1, but not a part.
int CYMDtlsSession::DatagramWrite(const char* buffer, int length) {
  if (!m_pLower) return -1;
  CYMMessageBlock block(static_cast<size_t>(length), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(length));
  const int rv = m_pLower->SendData(block);
  if (rv == CYM_OK) return length;
  return rv == CYM_ERROR_PARTIAL_DATA ? 0 : -1;
}

// The datagram is only queued here; OpenSSL fetches it through BioRead when Step or ReadData runs.
// If Step has just finished the handshake, data records already waiting are read as well.
void CYMDtlsSession::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  if (!m_pSSL) return;
  CYMAutoPtr<CYMDtlsSession> hold(this);
  m_Datagrams.push_back(data.FlattenChained());
  if (!m_bConnected) {
    Step();
    if (!m_bConnected) return;
  }
  ReadData();
}

void CYMDtlsSession::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  CYMAutoPtr<CYMDtlsSession> hold(this);
  if (m_bConnected && m_pSink) m_pSink->OnSSLDataSend(this);
}

void CYMDtlsSession::OnDisconnect(long reason, tlayer::IYMTransport*) {
  CYMAutoPtr<CYMDtlsSession> hold(this);
  // Dropped first, so that TearDown neither sends a close-notify nor calls Disconnect on a
  // transport that is already gone.
  m_pLower.Reset();
  if (!m_bConnected) {
    Fail(moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  // Saved because TearDown clears m_pSink.
  IYMSSLTransportSink* sink = m_pSink;
  TearDown();
  if (sink) sink->OnSSLDisconnect(reason, this);
}

void CYMDtlsSession::OnTimer(moxbase::CYMTimerWrapperID* timer) {
  CYMAutoPtr<CYMDtlsSession> hold(this);
  if (timer == &m_RetransmitTimer) {
    // Sends the lost flight again, and Step then sets the next timeout. On a negative result
    // nothing is scheduled, and the handshake timer or another datagram decides what happens.
    if (m_pSSL && !m_bConnected && DTLSv1_handle_timeout(m_pSSL) >= 0) Step();
    return;
  }
  if (m_bConnected) return;
  CYM_TRACE(1, "CYMDtlsSession::OnTimer, handshake not finished in time this=" << this);
  Fail(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
}

int CYMDtlsSession::OpenWithSink(IYMSSLTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  // Needs a session that has its SSL and has not been torn down.
  if (!m_pSSL) return CYM_ERROR_FAILURE;
  m_pSink = sink;
  return CYM_OK;
}

// The block made here is gone on return, so after CYM_ERROR_PARTIAL_DATA the caller can learn how
// much was sent only from `parameter`.
int CYMDtlsSession::SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter) {
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendSSLData(block, parameter);
}

int CYMDtlsSession::SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  if (!m_pSSL || !m_bConnected) return CYM_ERROR_NOT_INITIALIZED;
  const CYMString flat = data.FlattenChained();
  if (flat.empty()) return CYM_ERROR_FAILURE;
  // One record per datagram: what does not fit goes as further records.
  size_t done = 0;
  while (done < flat.size()) {
    // 3000 bytes go out as 1200, 1200 and 600.
    const size_t piece = flat.size() - done < 1200 ? flat.size() - done : 1200;
    const int n = SSL_write(m_pSSL, flat.data() + done, static_cast<int>(piece));
    if (n <= 0) {
      const int error = SSL_get_error(m_pSSL, n);
      ERR_clear_error();
      // The caller's block moves on by what was sent, also on failure. If the third of those
      // pieces is refused, `done` is 2400 and 600 bytes stay in the block.
      data.AdvanceChainedReadPtr(done);
      if (parameter) parameter->m_qwSent = done;
      return error == SSL_ERROR_WANT_WRITE ? CYM_ERROR_PARTIAL_DATA : moxbase::CYM_ERROR_NETWORK_SOCKET_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  data.AdvanceChainedReadPtr(done);
  if (parameter) parameter->m_qwSent = done;
  return CYM_OK;
}

int CYMDtlsSession::Disconnect(long) {
  // With the owner cleared here and the sink cleared by TearDown, closing on purpose calls
  // neither.
  m_pOwner = nullptr;
  TearDown();
  return CYM_OK;
}

int CYMDtlsSession::SetOption(unsigned long code, void* value) {
  // Options belong to the lower transport, so they can no longer be reached once the session is
  // torn down.
  return m_pLower ? m_pLower->SetOption(code, value) : CYM_ERROR_NOT_INITIALIZED;
}

int CYMDtlsSession::GetOption(unsigned long code, void* value) {
  return m_pLower ? m_pLower->GetOption(code, value) : CYM_ERROR_NOT_INITIALIZED;
}

}  // namespace sslkit
