/*
 * Turns an HTTP authentication challenge into the credentials text that answers it, and lets a
 * worker thread obtain a user name and password from the application. A scheme name selects an
 * authenticator, whose GenerateCredentials spends one step and hands over to the Basic or Digest
 * code. Digest parses the challenge, asks the channel for method and path, then hashes these with
 * the credentials and a fresh client nonce. The getter posts a request to the main thread and
 * blocks on an event until an answer, an interrupt or the time-out. Its stored name, password,
 * observer and time-out are shared between threads under one mutex.
 */
#include "YMHttpAuth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstring>

#include "YMChannelHttpInterface.h"

namespace hwire {

using moxbase::CYMMutexGuard;

const char* const CYMHttpBasicAuth::s_pszScheme = "Basic";
const char* const CYMHttpDigestAuth::s_pszScheme = "Digest";
const char* const CYMHttpAuthInfoGetterByUpperLayer::s_pszTopicGet = "HttpAuthInfoGetterByUpperLayer_g";
const char* const CYMHttpAuthInfoGetterByUpperLayer::s_pszTopicInterrupt = "HttpAuthInfoGetterByUpperLayer_i";

namespace {

bool Md5(const std::string& text, unsigned char out[16]) {
  unsigned int len = 0;
  return EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

std::string Md5Hex(const std::string& text) {
  unsigned char bin[16] = {0};
  char hex[33];
  Md5(text, bin);
  BQmHttpAuthenticator::CvtHex(bin, hex);
  return hex;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text at a need not end at alen, so the lengths are compared first. This also keeps "auth"
// from matching the start of "auth-int".
bool EqualNoCase(const char* a, size_t alen, const char* b) {
  return strlen(b) == alen && strncasecmp(a, b, alen) == 0;
}

// A value for a quoted field: quotes and backslashes escaped (RFC 7230
// quoted-pair), so a value cannot end the field early.
std::string Quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // For example, the three characters a"b come out as "a\"b", outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// ------------------------------------------------------------ base class

CYMString BQmHttpAuthenticator::GetSchemeFromChallenge(const CYMString& challenge) {
  size_t space = challenge.find(' ');
  return space == std::string::npos ? challenge : CYMString(challenge.substr(0, space));
}

BQmHttpAuthenticator* BQmHttpAuthenticator::GetAuthenticatorFromScheme(const CYMString& scheme) {
  // A failed allocation gives null, just as an unknown scheme does, so callers have one case to
  // check.
  if (strcasecmp(scheme.c_str(), CYMHttpBasicAuth::s_pszScheme) == 0) return new (std::nothrow) CYMHttpBasicAuth;
  if (strcasecmp(scheme.c_str(), CYMHttpDigestAuth::s_pszScheme) == 0) return new (std::nothrow) CYMHttpDigestAuth;
  return nullptr;
}

void BQmHttpAuthenticator::CvtHex(const unsigned char bin[16], char hex[33]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The high half of each byte comes first: 0xAF becomes "af".
    hex[2 * i] = digits[(bin[i] >> 4) & 0xf];
    hex[2 * i + 1] = digits[bin[i] & 0xf];
  }
  hex[32] = '\0';
}

bool BQmHttpAuthenticator::CheckPreconditions(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                              const char* scheme) {
  // The password is not checked here: both schemes treat a null one as empty.
  if (!client || !challenge || !user || !*user) return false;
  return strncasecmp(challenge, scheme, strlen(scheme)) == 0;
}

CYMString CYMHttpAuthSteps::GenerateCredentials(IYMChannelHttpClient* client, const char* challenge,
                                                const char* user, const char* password) {
  if (m_qwStepsLeft == 0) return CYMString();
  CYMString out = do_GenerateCredentials(client, challenge, user, password);
  // The step is spent after the call and whatever its result. With the single step of Basic and
  // Digest, the first call takes the count from 1 to 0 and a second one returns an empty text.
  --m_qwStepsLeft;
  return out;
}

// ------------------------------------------------------------ Basic

CYMString CYMHttpBasicAuth::do_GenerateCredentials(IYMChannelHttpClient* client, const char* challenge,
                                                   const char* user, const char* password) {
  if (!CheckPreconditions(client, challenge, user, s_pszScheme)) return CYMString();
  std::string pair = std::string(user) + ":" + (password ? password : "");
  return CYMString("Basic ") + moxbase::Base64Encode(pair.data(), pair.size());
}

// ------------------------------------------------------------ Digest

bool CYMHttpDigestAuth::ParseChallenge(const char* challenge, CYMString& realm, CYMString& nonce, CYMString& opaque,
                                       DWORD& algorithm, DWORD& qop) {
  // MD5 without ALGORITHM_PRESENT is the default for a challenge that names no algorithm. The
  // answer then uses MD5 but does not mention it.
  algorithm = ALGORITHM_MD5;
  qop = 0;
  if (!challenge) return false;
  const size_t len = strlen(challenge);
  size_t i = 7;  // after "Digest" and one separator
  // A bare "Digest" has no parameters and still counts as parsed, with the texts untouched.
  if (len <= i) return true;
  for (;;) {
    while (i < len && (challenge[i] == ',' || IsSpace(challenge[i]))) ++i;
    if (i >= len) return true;
    size_t nameStart = i;
    while (i < len && !IsSpace(challenge[i]) && challenge[i] != '=') ++i;
    // A name must be followed by something: "Digest realm" reaches the end here and fails.
    if (i >= len) return false;
    size_t nameLen = i - nameStart;
    while (i < len && (IsSpace(challenge[i]) || challenge[i] == '=')) ++i;
    if (i >= len) return false;
    std::string value;
    if (challenge[i] == '"') {
      const char* close = strchr(challenge + i + 1, '"');
      if (!close) return false;
      value.assign(challenge + i + 1, close);
      // Continues behind the closing quote, so the next round starts at the comma or space that
      // follows. Commas inside the quotes stay part of the value.
      i = static_cast<size_t>(close - challenge) + 1;
    } else {
      size_t start = i;
      while (i < len && !IsSpace(challenge[i]) && challenge[i] != ',') ++i;
      value.assign(challenge + start, i - start);
    }
    const char* name = challenge + nameStart;
    if (EqualNoCase(name, nameLen, "realm")) {
      // Values are appended, so the caller must pass empty texts, as do_GenerateCredentials does.
      realm += value;
    } else if (EqualNoCase(name, nameLen, "nonce")) {
      nonce += value;
    } else if (EqualNoCase(name, nameLen, "opaque")) {
      opaque += value;
    } else if (EqualNoCase(name, nameLen, "algorithm")) {
      // Replaces the default, so an unsupported name leaves ALGORITHM_PRESENT alone and
      // do_GenerateCredentials gives up. "MD5-sess" yields 1 | 4 = 5, "MD5" yields 1 | 2 = 3.
      algorithm = ALGORITHM_PRESENT;
      if (strcasecmp(value.c_str(), "MD5-sess") == 0) {
        algorithm |= ALGORITHM_MD5_SESS;
      } else if (strcasecmp(value.c_str(), "MD5") == 0) {
        algorithm |= ALGORITHM_MD5;
      }
    } else if (EqualNoCase(name, nameLen, "qop")) {
      size_t p = 0;
      // Splits the list at commas and white space: "auth,auth-int" sets 1, then 2, giving 3.
      // Unknown entries are skipped, and an empty piece after a trailing separator matches neither
      // name.
      while (p < value.size()) {
        while (p < value.size() && (IsSpace(value[p]) || value[p] == ',')) ++p;
        size_t start = p;
        while (p < value.size() && !IsSpace(value[p]) && value[p] != ',') ++p;
        if (EqualNoCase(value.data() + start, p - start, "auth")) qop |= QOP_AUTH;
        if (EqualNoCase(value.data() + start, p - start, "auth-int")) qop |= QOP_AUTH_INT;
      }
    }
  }
}

CYMString CYMHttpDigestAuth::ComputeResponse(bool md5sess, const CYMString& user, const CYMString& realm,
                                             const CYMString& password, const CYMString& nonce, const CYMString& nc,
                                             const CYMString& cnonce, const CYMString& qop,
                                             const CYMString& method, const CYMString& uri) {
  unsigned char ha1[16] = {0};
  Md5(user + ":" + realm + ":" + password, ha1);
  if (md5sess) {
    // The inner hash enters as its raw bytes (RFC 2617 reference code).
    std::string text(reinterpret_cast<const char*>(ha1), 16);
    text += ":" + nonce + ":" + cnonce;
    // The text already holds a copy of the first hash, so its buffer can take the second one.
    Md5(text, ha1);
  }
  char ha1Hex[33];
  CvtHex(ha1, ha1Hex);
  std::string ha2Hex = Md5Hex(method + ":" + uri);
  // Without qop the hash covers only the nonce between the two inner hashes; with it, nc, cnonce
  // and qop go in as well, in exactly this order.
  if (qop.empty()) return Md5Hex(std::string(ha1Hex) + ":" + nonce + ":" + ha2Hex);
  return Md5Hex(std::string(ha1Hex) + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2Hex);
}

CYMString CYMHttpDigestAuth::MakeClientNonce() {
  static const char digits[] = "0123456789abcde";
  CYMString out;
  // Rejected bytes can leave a block of 32 short of 16 digits, so further blocks are drawn until
  // the text is full. A generator failure ends the loop with a shorter text, which the caller
  // detects by its size.
  while (out.size() < 16) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) break;
    for (unsigned char b : bytes) {
      if (b >= 240 || out.size() == 16) continue;  // 240 = 16 * 15: keeps the digits uniform
      out += digits[b % 15];
    }
  }
  return out;
}

CYMString CYMHttpDigestAuth::do_GenerateCredentials(IYMChannelHttpClient* client, const char* challenge,
                                                    const char* user, const char* password) {
  if (!CheckPreconditions(client, challenge, user, s_pszScheme)) return CYMString();
  CYMString uri, method;
  if (client->GetUrlPath(uri) != CYM_OK || client->GetRequestMethod(method) != CYM_OK) return CYMString();
  // The request line carries no fragment: neither does the digest's uri.
  const size_t hash = uri.find('#');
  if (hash != std::string::npos) uri.erase(hash);
  CYMString realm, nonce, opaque;
  DWORD algorithm = 0, qopFlags = 0;
  if (!ParseChallenge(challenge, realm, nonce, opaque, algorithm, qopFlags)) return CYMString();
  qopFlags &= ~static_cast<DWORD>(QOP_AUTH_INT);  // auth-int is never used
  // When both kinds were offered, the flags go from 3 to 1 and "auth" is chosen.
  CYMString qop = (qopFlags & QOP_AUTH) ? "auth" : "";
  if (!(algorithm & (ALGORITHM_MD5 | ALGORITHM_MD5_SESS))) return CYMString();
  bool md5sess = (algorithm & ALGORITHM_MD5_SESS) != 0;
  CYMString nc;
  // Counted up before formatting, so the first use gives "00000001". The same text must enter the
  // hash and the header.
  nc.Format("%08llx", ++m_qwNonceCount);
  CYMString cnonce = MakeClientNonce();
  if (cnonce.size() != 16) return CYMString();
  CYMString response =
      ComputeResponse(md5sess, user, realm, password ? password : "", nonce, nc, cnonce, qop, method, uri);

  std::string out;
  out.reserve(256);
  out += "Digest username=" + Quote(user);
  out += ", realm=" + Quote(realm);
  out += ", nonce=" + Quote(nonce);
  out += ", uri=" + Quote(uri);
  if (algorithm & ALGORITHM_PRESENT) out += md5sess ? ", algorithm=MD5-sess" : ", algorithm=MD5";
  out += ", response=" + Quote(response);
  if (!opaque.empty()) out += ", opaque=" + Quote(opaque);
  // The server needs nc and cnonce to repeat the hash that includes them, so they are sent
  // together with qop. The values of qop and nc go unquoted.
  if (!qop.empty()) out += ", qop=auth, nc=" + nc + ", cnonce=" + Quote(cnonce);
  return out;
}

// ------------------------------------------------------------ upper-layer getter

namespace {

// Carries one notification to the main thread. It keeps its own copy of the data, because the
// requesting thread may stop waiting before the event runs; the topic is kept as a pointer and
// must be a lasting constant.
class CAuthInfoGetterEvent : public moxbase::IYMEvent {
 public:
  CAuthInfoGetterEvent(IYMObserver* observer, const char* topic, const CYMString& data)
      : m_pObserver(observer), m_pszTopic(topic), m_data(data) {}
  int OnEventFire() override {
    // An interrupt can be posted with no observer registered; the event then does nothing.
    if (m_pObserver) m_pObserver->OnObserve(m_pszTopic, &m_data);
    return CYM_OK;
  }

 private:
  IYMObserver* m_pObserver;
  const char* m_pszTopic;
  CYMString m_data;
};

moxbase::CYMThread* MainThread() { return moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_MAIN); }

bool OnMainThread() {
  moxbase::CYMThread* main = MainThread();
  return main && main->IsCurrentThread();
}

int PostToMain(moxbase::IYMEvent* event) {
  moxbase::CYMThread* main = MainThread();
  moxbase::IYMEventQueue* queue = main ? main->GetEventQueue() : nullptr;
  if (!queue) {
    // Callers pass a new event and keep no pointer to it, so it has to be disposed of here when
    // there is no queue to take it.
    event->OnDestorySelf();
    return moxbase::CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event);
}

}  // namespace

CYMHttpAuthInfoGetterByUpperLayer* CYMHttpAuthInfoGetterByUpperLayer::Instance() {
  return moxbase::CYMSingletonT<CYMHttpAuthInfoGetterByUpperLayer>::Instance();
}

void CYMHttpAuthInfoGetterByUpperLayer::RegisterNotifaction(IYMObserver* observer) {
  CYMMutexGuard guard(m_mutex);
  m_pObserver = observer;
}

void CYMHttpAuthInfoGetterByUpperLayer::SetWaitTimeout(const moxbase::CYMTimeValue& timeout) {
  CYMMutexGuard guard(m_mutex);
  m_waitTimeout = timeout;
}

IYMObserver* CYMHttpAuthInfoGetterByUpperLayer::GetObserver() {
  CYMMutexGuard guard(m_mutex);
  return m_pObserver;
}

int CYMHttpAuthInfoGetterByUpperLayer::ReadStored(CYMString& user, CYMString& password) {
  CYMMutexGuard guard(m_mutex);
  user = m_user;
  password = m_password;
  // Only the user name decides: a known name with an empty password still returns 1.
  return m_user.empty() ? 2 : 1;
}

int CYMHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked(const CYMString& request, int mode, CYMString& user,
                                                          CYMString& password, IYMObserver*) {
  if (mode == -1) return ReadStored(user, password);
  IYMObserver* observer = GetObserver();
  // The main thread has to run the posted event, so waiting on it would hold up the very answer
  // awaited.
  if (observer && !OnMainThread()) {
    moxbase::CYMTimeValue timeout;
    {
      // The time-out is copied so that the mutex is free during the wait; SetUserNameAndPassword
      // needs it to store the answer.
      CYMMutexGuard guard(m_mutex);
      timeout = m_waitTimeout;
    }
    // SetUserNameAndPassword signals even when nobody waits, so an old signal is cleared first.
    // Doing this after posting could wipe out a quick answer.
    m_event.Reset();
    // Raised before posting, since InterruptGetAuthInfoBlocked ignores calls while it is zero.
    m_bWaiting = 1;
    // A failed post skips the wait, as no answer would be coming.
    if (PostToMain(new CAuthInfoGetterEvent(observer, s_pszTopicGet, request)) == CYM_OK &&
        m_event.Wait(timeout) != CYM_OK) {
      CYM_TRACE(1, "CYMHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, no answer in time, going on this="
                       << this);
    }
    m_bWaiting = 0;
  }
  return ReadStored(user, password);
}

void CYMHttpAuthInfoGetterByUpperLayer::InterruptGetAuthInfoBlocked(IYMObserver*) {
  if (!m_bWaiting) return;
  IYMObserver* observer = GetObserver();
  PostToMain(new CAuthInfoGetterEvent(observer, s_pszTopicInterrupt, CYMString()));
  // Wakes the waiter whether or not the notification could be posted; it then returns whatever is
  // stored.
  m_event.Signal();
}

void CYMHttpAuthInfoGetterByUpperLayer::SetUserNameAndPassword(const CYMString& user, const CYMString& password) {
  {
    CYMMutexGuard guard(m_mutex);
    m_user = user;
    m_password = password;
  }
  // Signalled only after both texts are stored, so the woken thread reads the new pair, and
  // outside the lock that it needs for reading.
  m_event.Signal();
}

}  // namespace hwire
