// PAP (RFC 1334) and CHAP with MD5 (RFC 1994), in both directions.
// Secrets and passwords are never traced.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "moxbase/YMLoginBook.h"
#include "moxbase/YMTrace.h"
#include "moxppp/detail/YMPPPImpl.h"

namespace moxppp {
namespace detail {

using namespace moxbase;

namespace {

// MD5(id | secret | challenge), RFC 1994 section 4.1.
void ChapDigest(uint8_t id, const CYMString& secret, const uint8_t* challenge, size_t challengeLength,
                uint8_t out[CHAP_VALUE_SIZE]) {
  Bytes input;
  // Identifier, secret and challenge are reserved in full, so the vector never reallocates and
  // leaves a copy of the secret behind that the cleanse below would miss.
  input.reserve(1 + secret.size() + challengeLength);
  input.push_back(id);
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), challenge, challenge + challengeLength);
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), out, &length, EVP_md5(), nullptr) != 1 || length != CHAP_VALUE_SIZE) {
    CYM_TRACE(0, "CYMPPP::ChapDigest, MD5 unavailable");
    memset(out, 0, CHAP_VALUE_SIZE);
  }
  OPENSSL_cleanse(input.data(), input.size());
}

void RandomBytes(uint8_t* out, size_t length) {
  if (RAND_bytes(out, static_cast<int>(length)) == 1) return;
  CYM_TRACE(0, "CYMPPP::RandomBytes, RAND_bytes failed, using std::random_device");
  std::random_device device;
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(device());
}

void AppendCounted(Bytes& out, const CYMString& text) {
  // The count is a single byte, so a 300-character text is sent as its first 255 characters.
  size_t n = text.size() > 255 ? 255 : text.size();
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Remembers the challenges this process has sent, so that HandleChap can recognise one coming back
// on any link of the same domain. m_outstanding has the current challenge of each owner, without a
// time limit; m_recent goes on recognising it for a while after it was withdrawn or replaced. The
// mutex guards both, since links may run on different threads.
class CChallengeBook {
 public:
  struct Entry {
    uint32_t domain = 0;
    std::array<uint8_t, CHAP_VALUE_SIZE> bytes;
    // Entries of different domains never match, so two ends living in one process can talk to each
    // other if they are given different domains.
    bool Is(uint32_t d, const uint8_t* value) const {
      return domain == d && CRYPTO_memcmp(bytes.data(), value, bytes.size()) == 0;
    }
  };
  static constexpr size_t kMaxRecent = 4096;
  static constexpr int64_t kRecentMs = 120000;

  void Issue(const void* owner, uint32_t domain, const uint8_t* challenge) {
    Entry value;
    value.domain = domain;
    memcpy(value.bytes.data(), challenge, value.bytes.size());
    const int64_t now = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
    CYMMutexGuard guard(m_mutex);
    // One entry per owner: a newer challenge takes the place of the older, which m_recent still
    // has.
    m_outstanding[owner] = value;
    m_recent.emplace_back(value, now);
    Trim(now);
  }
  void Withdraw(const void* owner) {
    CYMMutexGuard guard(m_mutex);
    // Only the outstanding entry goes. The copy in m_recent stays until Trim drops it, so a
    // challenge is still recognised just after its link ended.
    m_outstanding.erase(owner);
  }
  bool Known(uint32_t domain, const uint8_t* value, size_t length) {
    // Issued challenges all have this size, so a value of another length cannot be one of them.
    if (length != CHAP_VALUE_SIZE) return false;
    const int64_t now = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
    CYMMutexGuard guard(m_mutex);
    Trim(now);
    bool found = false;
    // Both scans run to the end even after a match, so their duration does not tell where the
    // match was.
    for (const auto& entry : m_outstanding) found |= entry.second.Is(domain, value);
    for (const auto& entry : m_recent) found |= entry.first.Is(domain, value);
    return found;
  }

 private:
  void Trim(int64_t now) {
    // Removes from the front, where the earliest additions are. An entry exactly 120000 ms old
    // stays; one millisecond later it goes.
    while (!m_recent.empty() && (m_recent.size() > kMaxRecent || now - m_recent.front().second > kRecentMs)) {
      m_recent.pop_front();
    }
  }
  CYMMutexThread m_mutex;
  std::map<const void*, Entry> m_outstanding;
  std::deque<std::pair<Entry, int64_t>> m_recent;
};

CChallengeBook& Book() {
  // Never deleted, so a CYMPPP destroyed while statics are being torn down can still withdraw its
  // challenge.
  static CChallengeBook* book = new CChallengeBook;  // used until the process ends
  return *book;
}

}  // namespace

void IssueChallenge(const void* owner, uint32_t domain, const uint8_t challenge[CHAP_VALUE_SIZE]) {
  Book().Issue(owner, domain, challenge);
}
void WithdrawChallenge(const void* owner) { Book().Withdraw(owner); }
bool IsKnownChallenge(uint32_t domain, const uint8_t* value, size_t length) {
  return Book().Known(domain, value, length);
}

// Called after the sink has heard of the established link; until then HandleAuth queues what the
// peer sends. Calling it again on the same link does nothing.
int CYMPPP::LinkEstablishedContinue() {
  if (m_state != kOpened) return CYM_ERROR_NOT_INITIALIZED;
  if (m_continued) return CYM_OK;
  SelfRef self(this);
  m_continued = true;
  StartAuthentication();
  return CYM_OK;
}

// Starts the two directions independently: m_authr follows the peer proving itself to this side,
// m_authee this side proving itself to the peer. Either may be absent, and the phase becomes
// network when neither is waiting.
void CYMPPP::StartAuthentication() {
  uint64_t epoch = m_epoch;
  if (m_crAuthProtocol) {
    m_authr = kAuthWaiting;
    m_authrTicks = 0;
    Schedule(m_authrTimer, m_timers.restartMs);
    if (m_crAuthProtocol == PPP_PROTOCOL_CHAP) {
      // A new identifier makes a late response to an earlier challenge fail the check in
      // HandleChap.
      ++m_chapId;
      RandomBytes(m_challenge, sizeof(m_challenge));
      // Entered in the book before it is sent, so it is already known if the peer hands it back
      // while the send is still running.
      IssueChallenge(this, m_challengeDomain, m_challenge);
      if (!SendChallenge()) return;
    }
  }
  if (m_state != kOpened) return;
  if (m_peerAuthProtocol) {
    m_authee = kAuthWaiting;
    m_autheeTicks = 0;
    Schedule(m_autheeTimer, m_timers.restartMs);
    if (m_peerAuthProtocol == PPP_PROTOCOL_PAP) {
      ++m_papId;
      // With PPP_OPTION_ANSWER_AFTER_PEER the request may have to wait; AnswerHeldChallenge sends
      // it once the peer has authenticated.
      if (MayAnswerPeer() && !SendPapRequest()) return;
    }
  }
  CheckNetwork();
  // Packets the peer sent before this side went on.
  std::deque<Bytes> early;
  // Swapped into a local because handling a packet can reset the link and clear m_earlyAuth in the
  // middle of the loop.
  early.swap(m_earlyAuth);
  for (const Bytes& p : early) {
    if (!Alive(epoch) || m_state != kOpened) return;
    // Undoes the layout HandleAuth stored: two bytes of protocol, then code and identifier, with
    // the data from offset 4.
    HandleAuth(Get16(p.data()), p[2], p[3], p.data() + 4, p.size() - 4);
  }
}

void CYMPPP::CheckNetwork() {
  if (GetPhase() == PPP_PHASE_NETWORK) CYM_TRACE(8, "CYMPPP::CheckNetwork, network phase this=" << this);
}

bool CYMPPP::SendChallenge() {
  Bytes data;
  data.push_back(static_cast<uint8_t>(CHAP_VALUE_SIZE));
  data.insert(data.end(), m_challenge, m_challenge + CHAP_VALUE_SIZE);
  data.insert(data.end(), m_hostName.begin(), m_hostName.end());
  return SendPacket(PPP_PROTOCOL_CHAP, CHAP_CHALLENGE, m_chapId, data);
}

bool CYMPPP::SendPapRequest() {
  Bytes data;
  AppendCounted(data, m_user);
  AppendCounted(data, m_password);
  bool alive = SendPacket(PPP_PROTOCOL_PAP, PAP_AUTH_REQ, m_papId, data);
  // The buffer is local, so it can be wiped even when the send reports that the link has gone.
  OPENSSL_cleanse(data.data(), data.size());
  return alive;
}

void CYMPPP::HandleAuth(uint16_t protocol, uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  if (m_state != kOpened) return;
  if (!m_continued) {
    // At most four packets wait for LinkEstablishedContinue, which bounds the memory a peer can
    // take up; later ones are dropped.
    if (m_earlyAuth.size() < 4) {
      Bytes p;
      Put16(p, protocol);
      p.push_back(code);
      p.push_back(id);
      p.insert(p.end(), data, data + length);
      m_earlyAuth.push_back(std::move(p));
    }
    return;
  }
  if (protocol == PPP_PROTOCOL_PAP) {
    HandlePap(code, id, data, length);
  } else {
    HandleChap(code, id, data, length);
  }
}

void CYMPPP::HandlePap(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  switch (code) {
    case PAP_AUTH_REQ: {
      if (m_crAuthProtocol != PPP_PROTOCOL_PAP) return;
      if (length < 1) return;
      size_t userLength = data[0];
      // The data is a counted user followed by a counted password. For bob and pw it is 7 bytes: 1
      // + 3 + 1 fits, data[4] gives 2, and 2 + 3 + 2 = 7 just fits. Each count is read only after
      // the bytes before it are known to exist.
      if (1 + userLength + 1 > length) return;
      size_t passwordLength = data[1 + userLength];
      if (2 + userLength + passwordLength > length) {
        CYM_TRACE(1, "CYMPPP::HandlePap, malformed Authenticate-Request, dropped this=" << this);
        return;
      }
      if (m_authr == kAuthWaiting) {
        // Leaving kAuthWaiting here makes a repeated request harmless while the secret is being
        // fetched.
        m_authr = kAuthVerifying;
        m_pendingId = id;
        m_pendingProtocol = PPP_AUTH_PAP;
        m_pendingUser = CYMString(reinterpret_cast<const char*>(data + 1), userLength);
        m_pendingValue.assign(data + 2 + userLength, data + 2 + userLength + passwordLength);
        RequestSecret();
      } else if (m_authr == kAuthDone && id == m_resultId && m_resultCode) {
        SendPacket(PPP_PROTOCOL_PAP, m_resultCode, m_resultId, m_resultMessage);
      }
      return;
    }
    case PAP_AUTH_ACK:
    case PAP_AUTH_NAK:
      if (m_peerAuthProtocol != PPP_PROTOCOL_PAP || m_authee != kAuthWaiting || id != m_papId) return;
      if (code == PAP_AUTH_ACK) {
        AuthenWithPeerSucceeded();
      } else {
        AuthenWithPeerFailed(PPP_AUTH_FAIL_REFUSED, false);
      }
      return;
    default:
      CYM_TRACE(1, "CYMPPP::HandlePap, unknown code " << static_cast<int>(code) << " dropped this=" << this);
      return;
  }
}

void CYMPPP::HandleChap(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  switch (code) {
    case CHAP_CHALLENGE: {
      if (length < 1) return;
      size_t valueLength = data[0];
      if (valueLength == 0 || 1 + valueLength > length) {
        CYM_TRACE(1, "CYMPPP::HandleChap, malformed Challenge, dropped this=" << this);
        return;
      }
      // A challenge this process sent, on this link or another, handed
      // back: answering it would give the peer the response it owes
      // (reflection). The link fails.
      if (IsKnownChallenge(m_challengeDomain, data + 1, valueLength)) {
        CYM_TRACE(0, "CYMPPP::HandleChap, the peer sent a challenge of this process, refused this=" << this);
        // If the peer still owes its own proof, the failure is reported as the peer's; otherwise
        // it is reported as this side's.
        if (m_crAuthProtocol && m_authr != kAuthDone && m_authr != kAuthFailed) {
          AuthPeerFailed(PPP_AUTH_FAIL_REFUSED);
        } else {
          AuthenWithPeerFailed(PPP_AUTH_FAIL_REFUSED, true);
        }
        return;
      }
      if (m_peerAuthProtocol != PPP_PROTOCOL_CHAP) return;
      // kAuthDone is accepted as well, because a CHAP peer may challenge again on an open link.
      if (m_authee != kAuthWaiting && m_authee != kAuthDone) return;
      // This side answers only once its own challenge is out.
      if (m_crAuthProtocol == PPP_PROTOCOL_CHAP && m_authr == kAuthNone) return;
      CYMString peerName(reinterpret_cast<const char*>(data + 1 + valueLength), length - 1 - valueLength);
      Bytes value(data + 1, data + 1 + valueLength);
      if (!MayAnswerPeer()) {
        // Answered once the peer authenticated.
        m_heldChallenge = true;
        m_heldId = id;
        m_heldValue = value;
        m_heldName = peerName;
        return;
      }
      AnswerChallenge(id, value, peerName);
      return;
    }
    case CHAP_RESPONSE: {
      if (m_crAuthProtocol != PPP_PROTOCOL_CHAP || id != m_chapId) return;
      if (length < 1) return;
      size_t valueLength = data[0];
      if (valueLength != CHAP_VALUE_SIZE || 1 + valueLength > length) {
        CYM_TRACE(1, "CYMPPP::HandleChap, malformed Response, dropped this=" << this);
        return;
      }
      if (m_authr == kAuthWaiting) {
        // From here until CompleteSecret further responses are ignored, and the pending fields
        // belong to this one.
        m_authr = kAuthVerifying;
        m_pendingId = id;
        m_pendingProtocol = PPP_AUTH_CHAP;
        m_pendingUser = CYMString(reinterpret_cast<const char*>(data + 1 + valueLength), length - 1 - valueLength);
        m_pendingValue.assign(data + 1, data + 1 + valueLength);
        RequestSecret();
      } else if (m_authr == kAuthDone && id == m_resultId && m_resultCode) {
        SendPacket(PPP_PROTOCOL_CHAP, m_resultCode, m_resultId, m_resultMessage);
      }
      return;
    }
    case CHAP_SUCCESS:
    case CHAP_FAILURE:
      // Only the verdict on the last response sent counts; any other identifier is stale.
      if (m_peerAuthProtocol != PPP_PROTOCOL_CHAP || m_authee != kAuthWaiting || static_cast<int>(id) != m_respondedId)
        return;
      if (code == CHAP_SUCCESS) {
        AuthenWithPeerSucceeded();
      } else {
        AuthenWithPeerFailed(PPP_AUTH_FAIL_REFUSED, false);
      }
      return;
    default:
      CYM_TRACE(1, "CYMPPP::HandleChap, unknown code " << static_cast<int>(code) << " dropped this=" << this);
      return;
  }
}

bool CYMPPP::MayAnswerPeer() const {
  // Without the option this side may answer at once. With it, the answer waits for m_authr to
  // reach kAuthDone, unless the peer was never asked to authenticate.
  return !(m_optionFlags & PPP_OPTION_ANSWER_AFTER_PEER) || !m_crAuthProtocol || m_authr == kAuthDone;
}

bool CYMPPP::AnswerChallenge(uint8_t id, const Bytes& value, const CYMString& peerName) {
  // Without an own account this side has nothing to answer with: a
  // secret looked up by the name the peer wrote would be anyone's.
  if (m_user.empty()) {
    CYM_TRACE(1, "CYMPPP::HandleChap, a Challenge while no own account is set, dropped this=" << this);
    return true;
  }
  CYMString secret = m_password;
  // The configured password comes first; the sink is asked by peer name only when that is empty.
  if (secret.empty() && m_sink) {
    uint64_t epoch = m_epoch;
    secret = m_sink->GetSecret(peerName);
    // GetSecret may call back into this object, so the link is checked again before anything is
    // sent.
    if (!Alive(epoch) || m_state != kOpened) return false;
  }
  uint8_t digest[CHAP_VALUE_SIZE];
  ChapDigest(id, secret, value.data(), value.size(), digest);
  OPENSSL_cleanse(&secret[0], secret.size());
  Bytes response;
  response.push_back(static_cast<uint8_t>(CHAP_VALUE_SIZE));
  response.insert(response.end(), digest, digest + CHAP_VALUE_SIZE);
  response.insert(response.end(), m_user.begin(), m_user.end());
  // Noted before sending, so that a verdict arriving inside SendPacket already finds its
  // identifier.
  m_respondedId = id;
  return SendPacket(PPP_PROTOCOL_CHAP, CHAP_RESPONSE, id, response);
}

// The peer authenticated: what this side held back for it goes out.
bool CYMPPP::AnswerHeldChallenge() {
  // Nothing is owed if this side was not asked to authenticate or has finished already.
  if (m_state != kOpened || m_authee != kAuthWaiting) return true;
  if (m_peerAuthProtocol == PPP_PROTOCOL_PAP) return SendPapRequest();
  if (!m_heldChallenge) return true;
  m_heldChallenge = false;
  Bytes value;
  value.swap(m_heldValue);
  return AnswerChallenge(m_heldId, value, m_heldName);
}

void CYMPPP::RequestSecret() {
  uint64_t epoch = m_epoch;
  if (m_authSink) {
    // Answered inside the call or later through AnswerSecretRequest.
    m_authSink->OnGetSecretRequest(m_pendingId, m_pendingProtocol, m_pendingUser);
    return;
  }
  CYMString secret = m_sink ? m_sink->GetSecret(m_pendingUser) : CYMString();
  if (!Alive(epoch) || m_state != kOpened || m_authr != kAuthVerifying) return;
  CompleteSecret(secret.empty() ? 1 : 0, secret, secret.empty() ? "fail" : "ok");
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
}

int CYMPPP::AnswerSecretRequest(unsigned int id, unsigned int protocol, int status, const CYMString& user,
                                const CYMString& secret, const CYMString& message) {
  if (m_state != kOpened || m_authr != kAuthVerifying) return CYM_ERROR_FAILURE;
  // Identifier, protocol and user must all repeat the pending request, so an answer meant for an
  // earlier one cannot decide this one.
  if (id != m_pendingId || protocol != m_pendingProtocol || user != m_pendingUser) {
    CYM_TRACE(1, "CYMPPP::AnswerSecretRequest, does not answer the pending request this=" << this);
    return CYM_ERROR_INVALID_ARG;
  }
  SelfRef self(this);
  CompleteSecret(status, secret, message);
  return CYM_OK;
}

// Judges the pending name and value, stores the verdict for repeats, sends it, and only then tells
// the sink. It is reached straight from RequestSecret or through AnswerSecretRequest.
void CYMPPP::CompleteSecret(int status, const CYMString& secret, const CYMString& message) {
  bool ok = false;
  // A source in back-off after failed logins is refused unjudged.
  const bool judged = moxbase::CYMLoginBook::Instance().MayTry(m_loginSource);
  if (!judged) {
    CYM_TRACE(1, "CYMPPP::CompleteSecret, " << m_loginSource << " waits after failed logins, refused unjudged this="
                                            << this);
  }
  // An empty secret never reaches the comparison, so an account without one is refused even if the
  // peer sent an empty password.
  if (judged && status == 0 && !secret.empty()) {
    if (m_pendingProtocol == PPP_AUTH_CHAP) {
      uint8_t expected[CHAP_VALUE_SIZE];
      ChapDigest(static_cast<uint8_t>(m_pendingId), secret, m_challenge, sizeof(m_challenge), expected);
      ok = m_pendingValue.size() == CHAP_VALUE_SIZE &&
           CRYPTO_memcmp(expected, m_pendingValue.data(), CHAP_VALUE_SIZE) == 0;
    } else {
      // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
      // sides.
      ok = m_pendingValue.size() == secret.size() &&
           CRYPTO_memcmp(secret.data(), m_pendingValue.data(), secret.size()) == 0;
    }
  }
  if (!m_pendingValue.empty()) OPENSSL_cleanse(m_pendingValue.data(), m_pendingValue.size());
  m_pendingValue.clear();
  // Only a wrong answer for an account that has a secret counts: a name
  // without one (also an account a starting service has not loaded yet)
  // is refused without slowing the peer's later logins.
  if (judged && !ok && status == 0 && !secret.empty()) moxbase::CYMLoginBook::Instance().Failed(m_loginSource);

  // A secret that does not match is a failure whatever the answer said.
  CYMString text = (message.empty() || (!ok && status == 0)) ? CYMString(ok ? "ok" : "fail") : message;
  uint16_t protocol = m_pendingProtocol == PPP_AUTH_PAP ? PPP_PROTOCOL_PAP : PPP_PROTOCOL_CHAP;
  m_resultId = static_cast<uint8_t>(m_pendingId);
  m_resultMessage.clear();
  if (protocol == PPP_PROTOCOL_PAP) {
    m_resultCode = ok ? PAP_AUTH_ACK : PAP_AUTH_NAK;
    AppendCounted(m_resultMessage, text);
  } else {
    m_resultCode = ok ? CHAP_SUCCESS : CHAP_FAILURE;
    m_resultMessage.assign(text.begin(), text.end());
  }
  // Copied because the send below may reach a callback that reopens the link and clears the
  // pending fields.
  CYMString user = m_pendingUser;
  int id = static_cast<int>(m_pendingId);
  int authProtocol = static_cast<int>(m_pendingProtocol);
  // The verdict is in place before it is sent, so a repeated request arriving inside SendPacket is
  // not judged again.
  m_authr = ok ? kAuthDone : kAuthFailed;
  WithdrawChallenge(this);
  CYM_TRACE(8, "CYMPPP::CompleteSecret, peer " << (ok ? "accepted" : "refused") << " user=" << user
                                                << " this=" << this);
  if (ok) m_authrTimer.Cancel();
  if (!SendPacket(protocol, m_resultCode, m_resultId, m_resultMessage)) return;
  // The refusal has gone out by now, so the peer learns of it before the Terminate-Request that
  // AuthPeerFailed sends.
  if (!ok) {
    AuthPeerFailed(PPP_AUTH_FAIL_REFUSED);
    return;
  }
  if (m_state != kOpened) return;
  CheckNetwork();
  Bytes name(user.begin(), user.end());
  // The sink gets a writable, zero-terminated copy; the length passed with it does not count the
  // terminator.
  name.push_back(0);
  uint64_t epoch = m_epoch;
  if (m_sink) m_sink->OnAuthPeerSuccess(authProtocol, id, reinterpret_cast<char*>(name.data()), static_cast<int>(user.size()));
  // The sink may have closed or reopened the link, in which case the held answer belongs to
  // nobody.
  if (!Alive(epoch)) return;
  if (m_optionFlags & PPP_OPTION_ANSWER_AFTER_PEER) AnswerHeldChallenge();
}

void CYMPPP::AuthPeerFailed(int reason) {
  uint64_t epoch = m_epoch;
  m_authr = kAuthFailed;
  WithdrawChallenge(this);
  // The sink is told after the Terminate-Request, and not at all if the link was replaced while
  // that was being sent.
  if (!StartTerminate() || !Alive(epoch)) return;
  if (m_sink) m_sink->OnAuthPeerFail(reason);
}

void CYMPPP::AuthenWithPeerSucceeded() {
  m_authee = kAuthDone;
  m_autheeTimer.Cancel();
  CheckNetwork();
  if (m_sink) m_sink->OnAuthenWithPeerSuccess(0);
}

void CYMPPP::AuthenWithPeerFailed(int reason, bool terminate) {
  uint64_t epoch = m_epoch;
  m_authee = kAuthFailed;
  if (terminate) {
    if (!StartTerminate() || !Alive(epoch)) return;
  } else {
    // The authenticator terminates the link; its Terminate-Request is
    // acknowledged without a further report.
    StopTimers();
    // Set before the report, so the Terminate-Request that follows takes the short path at the top
    // of HandleLcp.
    m_state = kStopped;
  }
  if (m_sink) m_sink->OnAuthenWithPeerFail(reason);
}

void CYMPPP::OnAuthrTimer() {
  if (m_state != kOpened || (m_authr != kAuthWaiting && m_authr != kAuthVerifying)) {
    m_authrTimer.Cancel();
    return;
  }
  // Verifying counts as well as waiting. With maxConfigure at 10 there are nine resends of a
  // challenge at most, and the tenth tick fails the peer.
  if (++m_authrTicks >= m_timers.maxConfigure) {
    CYM_TRACE(1, "CYMPPP::OnAuthrTimer, the peer did not authenticate in time this=" << this);
    AuthPeerFailed(PPP_AUTH_FAIL_TIMEOUT);
    return;
  }
  if (m_authr == kAuthWaiting && m_crAuthProtocol == PPP_PROTOCOL_CHAP) {
    IssueChallenge(this, m_challengeDomain, m_challenge);  // still outstanding: kept as recent
    // Sent with the same identifier and value, so a response to any copy is valid.
    SendChallenge();
  }
}

void CYMPPP::OnAutheeTimer() {
  if (m_state != kOpened || m_authee != kAuthWaiting) {
    m_autheeTimer.Cancel();
    return;
  }
  // Waiting for a challenge lasts one tick longer than the peer's own limit.
  unsigned int limit = m_timers.maxConfigure + (m_peerAuthProtocol == PPP_PROTOCOL_CHAP ? 1 : 0);
  if (++m_autheeTicks >= limit) {
    CYM_TRACE(1, "CYMPPP::OnAutheeTimer, the peer did not authenticate this side in time this=" << this);
    AuthenWithPeerFailed(PPP_AUTH_FAIL_TIMEOUT, true);
    return;
  }
  // The retry keeps m_papId, so an Ack to any copy is accepted.
  if (m_peerAuthProtocol == PPP_PROTOCOL_PAP && MayAnswerPeer()) SendPapRequest();
}

}  // namespace detail
}  // namespace moxppp
