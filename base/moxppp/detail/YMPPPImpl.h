// The PPP object behind IYMPPP. Only the library's own sources include this.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "moxbase/YMMutex.h"
#include "moxbase/YMTimer.h"
#include "moxppp/moxppp.h"

namespace moxppp {
namespace detail {

typedef std::vector<uint8_t> Bytes;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// Packet codes.
enum : uint8_t {
  LCP_CONF_REQ = 1, LCP_CONF_ACK = 2, LCP_CONF_NAK = 3, LCP_CONF_REJ = 4,
  LCP_TERM_REQ = 5, LCP_TERM_ACK = 6, LCP_CODE_REJ = 7, LCP_PROT_REJ = 8,
  LCP_ECHO_REQ = 9, LCP_ECHO_REP = 10, LCP_DISCARD_REQ = 11,
  PAP_AUTH_REQ = 1, PAP_AUTH_ACK = 2, PAP_AUTH_NAK = 3,
  CHAP_CHALLENGE = 1, CHAP_RESPONSE = 2, CHAP_SUCCESS = 3, CHAP_FAILURE = 4,
  ZOLMCP_RECORD = 1, ZOLMCP_ACK = 2,
};
// LCP option types.
enum : uint8_t { LCP_OPT_MRU = 1, LCP_OPT_AUTH = 3, LCP_OPT_MAGIC = 5 };
constexpr uint8_t CHAP_MD5 = 5;
constexpr size_t CHAP_VALUE_SIZE = 16;

// The challenges of every PPP object of the process: the outstanding one of
// each object and those sent within the last two minutes (at most 4096). A
// challenge a peer sends that is found here is a reflected one.
void IssueChallenge(const void* owner, uint32_t domain, const uint8_t challenge[CHAP_VALUE_SIZE]);
void WithdrawChallenge(const void* owner);
bool IsKnownChallenge(uint32_t domain, const uint8_t* value, size_t length);

class CYMPPP : public IYMPPP,
               public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
               public moxbase::CYMTimerWrapperIDSink {
 public:
  CYMPPP();
  ~CYMPPP() override;

  using IYMPPP::Input;
  int SetPPPSink(IYMPPPSink* sink) override;
  int SetAuthSink(IYMPPPAuthSink* sink) override;
  int Open() override;
  int SetOption(int flags) override;
  int SetRequirePeerAuth(bool require) override;
  int SetEchoInterval(unsigned int seconds) override;
  int SetEchoFailures(unsigned int failures) override;
  int SetLCPMagic(uint32_t magic) override;
  int Input(const unsigned char* frame, size_t length) override;
  int SetAuthProtocol(int protocol) override;
  int SetUserPassword(const CYMString& user, const CYMString& password) override;
  int SetHostName(const CYMString& name) override;
  int LinkEstablishedContinue() override;
  int LowerLayerDown(long reason) override;
  int AnswerSecretRequest(unsigned int id, unsigned int protocol, int status, const CYMString& user,
                          const CYMString& secret, const CYMString& message) override;
  int GetPeerRecord(PPP_ZOLM_NodeAddressPdu& record) override;
  int SetLocalRecord(const PPP_ZOLM_NodeAddressPdu& record) override;
  int StartZOLMCP(IYMPPPZOLMCPSink* sink) override;
  int SetEchoIntervalMs(unsigned int milliseconds) override;
  int SetTimers(const PPPTimers& timers) override;
  PPPPhase GetPhase() const override;
  int SetChallengeDomain(uint32_t domain) override;
  int SetLoginSource(const CYMString& source) override;

  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

 private:
  enum LcpState { kInitial, kReqSent, kAckRcvd, kAckSent, kOpened, kClosing, kStopped };
  enum AuthState { kAuthNone, kAuthWaiting, kAuthVerifying, kAuthDone, kAuthFailed };
  // Held across every entry point: the object outlives a sink that releases
  // it inside a callback.
  class SelfRef {
   public:
    explicit SelfRef(CYMPPP* p) : m_p(p) {
      m_p->AddReference();
      ++m_p->m_depth;
    }
    ~SelfRef() {
      --m_p->m_depth;
      m_p->ReleaseReference();
    }
    SelfRef(const SelfRef&) = delete;
    SelfRef& operator=(const SelfRef&) = delete;

   private:
    CYMPPP* m_p;
  };

  // False once a callback ended or restarted the link (LowerLayerDown, Open)
  // or released the last reference other than the entry points' own: the
  // caller of a callback then stops.
  bool Alive(uint64_t epoch) const { return epoch == m_epoch && GetReference() > m_depth; }

  // Frames out. Each answers Alive() after the sink's OnPPPOutput.
  bool SendFrame(uint16_t protocol, const Bytes& information);
  bool SendPacket(uint16_t protocol, uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  bool SendPacket(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data) {
    return SendPacket(protocol, code, id, data.data(), data.size());
  }
  void Schedule(moxbase::CYMTimerWrapperID& timer, unsigned int ms);
  void StopTimers();
  void ResetLinkState();

  // LCP (YMPPP.cpp).
  void HandleLcp(uint8_t code, uint8_t id, const uint8_t* data, size_t length, const uint8_t* packet,
                 size_t packetLength);
  void ReceiveConfigureRequest(uint8_t id, const uint8_t* data, size_t length);
  void ReceiveConfigureAck(uint8_t id, const uint8_t* data, size_t length);
  void ReceiveConfigureNakRej(uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  void ReceiveTerminateRequest(uint8_t id, const uint8_t* data, size_t length);
  void ReceiveProtocolReject(const uint8_t* data, size_t length);
  bool SendConfigureRequest(bool newId);
  bool StartTerminate();  // Terminate-Request, state Closing
  void ThisLayerUp();
  bool ThisLayerDown();  // renegotiation of an open link
  void OnLcpTimer();
  void OnEchoTimer();
  void RestartEcho();
  // LCP is open and a negotiated authentication has not succeeded yet.
  bool Authenticating() const {
    PPPPhase phase = GetPhase();
    return phase == PPP_PHASE_OPENED || phase == PPP_PHASE_AUTHENTICATE;
  }
  uint32_t OwnMagic() const { return m_crSendMagic ? m_crMagic : 0; }

  // PAP and CHAP (YMPPPAuth.cpp).
  void StartAuthentication();
  void HandleAuth(uint16_t protocol, uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  void HandlePap(uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  void HandleChap(uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  bool SendChallenge();
  bool AnswerChallenge(uint8_t id, const Bytes& value, const CYMString& peerName);
  bool AnswerHeldChallenge();
  bool MayAnswerPeer() const;
  bool SendPapRequest();
  void RequestSecret();
  void CompleteSecret(int status, const CYMString& secret, const CYMString& message);
  void AuthPeerFailed(int reason);
  void AuthenWithPeerSucceeded();
  void AuthenWithPeerFailed(int reason, bool terminate);
  void OnAuthrTimer();
  void OnAutheeTimer();
  void CheckNetwork();

  // ZOLMCP (YMPPPZolmcp.cpp).
  void HandleZolmcp(uint8_t code, uint8_t id, const uint8_t* data, size_t length);
  bool SendRecord(bool newId);
  void OnZolmcpTimer();
  void ResetZolmcp();

  // Settings.
  IYMPPPSink* m_sink = nullptr;
  IYMPPPAuthSink* m_authSink = nullptr;
  IYMPPPZOLMCPSink* m_zolmcpSink = nullptr;
  int m_optionFlags = PPP_OPTION_ACCEPT_AUTH;
  bool m_requirePeerAuth = false;
  int m_authProtocol = 0;  // 0: not set (CHAP)
  unsigned int m_echoIntervalMs = 0;
  unsigned int m_echoFailures = 0;
  uint32_t m_magic = 0;
  uint32_t m_challengeDomain = 0;
  std::string m_loginSource;
  CYMString m_user;
  CYMString m_password;
  CYMString m_hostName;
  PPPTimers m_timers;
  PPP_ZOLM_NodeAddressPdu m_localRecord;
  PPP_ZOLM_NodeAddressPdu m_peerRecord;

  // Bumped by Open and LowerLayerDown: work in progress stops when it moved.
  uint64_t m_epoch = 0;
  unsigned int m_depth = 0;  // entry points in progress (SelfRef)

  // LCP.
  LcpState m_state = kInitial;
  uint8_t m_nextId = 0;       // next LCP identifier
  uint8_t m_crId = 0;         // identifier of the outstanding Configure-Request
  Bytes m_crOptions;          // its options, compared with a Configure-Ack
  bool m_crSendMagic = true;
  uint32_t m_crMagic = 0;
  uint16_t m_crAuthProtocol = 0;  // PPP protocol number asked of the peer, 0 none
  unsigned int m_restartCounter = 0;
  unsigned int m_terminateCounter = 0;
  uint16_t m_peerAuthProtocol = 0;  // the peer authenticates this side with it, 0 none
  bool m_continued = false;
  std::deque<Bytes> m_earlyAuth;  // PAP/CHAP packets that came before LinkEstablishedContinue
  Bytes m_earlyRequest;           // the peer's Configure-Request that came before Open

  // Echo.
  unsigned int m_echoPending = 0;
  uint8_t m_echoId = 0;

  // This side authenticating the peer.
  AuthState m_authr = kAuthNone;
  unsigned int m_authrTicks = 0;
  uint8_t m_chapId = 0;
  uint8_t m_challenge[CHAP_VALUE_SIZE] = {};
  unsigned int m_pendingId = 0;
  unsigned int m_pendingProtocol = 0;
  CYMString m_pendingUser;
  Bytes m_pendingValue;  // CHAP response value or PAP password
  uint8_t m_resultId = 0;
  uint8_t m_resultCode = 0;
  Bytes m_resultMessage;

  // This side authenticated by the peer.
  AuthState m_authee = kAuthNone;
  unsigned int m_autheeTicks = 0;
  uint8_t m_papId = 0;
  int m_respondedId = -1;
  // The latest challenge of the peer, kept until the peer authenticated
  // (PPP_OPTION_ANSWER_AFTER_PEER).
  bool m_heldChallenge = false;
  uint8_t m_heldId = 0;
  Bytes m_heldValue;
  CYMString m_heldName;

  // ZOLMCP.
  bool m_zStarted = false;
  bool m_zHavePeer = false;
  bool m_zUp = false;
  bool m_zAcked = false;
  bool m_zFailed = false;
  uint8_t m_zId = 0;
  unsigned int m_zSent = 0;

  moxbase::CYMTimerWrapperID m_lcpTimer;
  moxbase::CYMTimerWrapperID m_echoTimer;
  moxbase::CYMTimerWrapperID m_authrTimer;
  moxbase::CYMTimerWrapperID m_autheeTimer;
  moxbase::CYMTimerWrapperID m_zolmcpTimer;
};

}  // namespace detail
}  // namespace moxppp
