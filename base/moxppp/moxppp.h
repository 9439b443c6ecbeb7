// libmoxppp: PPP links with LCP magic number and echo (RFC 1661), PAP
// (RFC 1334), CHAP with MD5 (RFC 1994) and ZOLMCP, the control protocol that
// exchanges the two ends' 140-byte endpoint address records.
//
// A PPP object moves no bytes itself: every frame it wants sent comes out
// through IYMPPPSink::OnPPPOutput, and the owner feeds every frame received
// from the peer to Input (peer channels and endpoints carry them in PDU or
// message 204). Everything runs synchronously on the thread that created the
// object: frames and callbacks come out inside Open, Input, the other
// operations that act on the link, and the object's timers
// (CYMTimerWrapperID, which fire on the creating thread's framework loop).
// A sink may call back into the object, and may release it, inside any
// callback; the object stops processing the current input after a callback
// in which LowerLayerDown or Open was called or the last reference of the
// owner was released.
//
// ---------------------------------------------------------------------------
// Frame format
//
//   FF 03 | protocol (2 bytes, big-endian) | information
//
// Address FF and control 03 as in RFC 1662, without FCS, flags or byte
// stuffing: every carrier of the system is reliable or framed already and
// hands over whole frames. No address/control or protocol field compression
// is negotiated. A frame shorter than 4 bytes, one that does not start with
// FF 03, or whose packet length field reaches past the frame is dropped
// (Input answers CYM_ERROR_INVALID_ARG); bytes after a packet's length are padding.
//
// Protocols:
//   0xC021 LCP: Configure-Request/Ack/Nak/Reject, Terminate-Request/Ack,
//          Code-Reject, Protocol-Reject, Echo-Request/Reply,
//          Discard-Request. Options sent: Magic-Number (5, omitted while the
//          magic is 0) and, when the peer must authenticate,
//          Authentication-Protocol (3) with C023 (PAP) or C223 05 (CHAP-MD5).
//          Options accepted from the peer: MRU (1), Magic-Number (5, any
//          value, equal magic numbers included: no loop-back detection) and
//          Authentication-Protocol (PAP or CHAP-MD5; anything else is Nak'd
//          with CHAP-MD5, or with PAP when PAP was set); every other option
//          is rejected.
//   0xC023 PAP and 0xC223 CHAP (MD5 only): the standard packets. A CHAP
//          challenge is 16 random bytes (RAND_bytes); the challenge name is
//          the host name; the response is MD5(id | secret | challenge) named
//          with the own user name. The message of Success/Failure (CHAP) and
//          Ack/Nak (PAP) is the message given to AnswerSecretRequest ("fail"
//          when a secret answered with status 0 does not match).
//   0x8F21 ZOLMCP (below).
//   Any other protocol received while LCP is open goes to OnPPPPayload.
//
// ZOLMCP, protocol 0x8F21 (in the NCP range of RFC 1661; its packets have the
// LCP packet header: code, identifier, 16-bit length including the header):
//   code 1 Record: information = the sender's 140-byte
//          PPP_ZOLM_NodeAddressPdu (length 144);
//   code 2 Ack:    the identifier of the Record it acknowledges (length 4).
// StartZOLMCP sends the own record (SetLocalRecord) and resends it every
// zolmcpResendMs (1 s) until acknowledged, at most zolmcpTries (10) times;
// without an Ack then, OnZOLMCPDown. A Record received while LCP is open is
// stored and acknowledged at once, even before this side started ZOLMCP.
// OnZOLMCPUp comes once this side has started ZOLMCP and holds the peer's
// record (GetPeerRecord answers it from then on).
//
// ---------------------------------------------------------------------------
// Sequence
//
// 1. Open sends an LCP Configure-Request and arms the restart timer (3 s, at
//    most 10 Configure-Requests; then OnLinkDown).
// 2. Both Configure-Requests acknowledged: OnLinkEstablished. The owner
//    calls LinkEstablishedContinue (normally inside that callback), which
//    starts authentication in each direction that was negotiated:
//    - this side authenticates the peer when SetRequirePeerAuth(true) (with
//      the protocol of SetAuthProtocol, CHAP when none was set); the secret
//      for the peer's name comes from IYMPPPAuthSink::OnGetSecretRequest,
//      answered inside the callback or later through AnswerSecretRequest,
//      or, without an auth sink, from IYMPPPSink::GetSecret. Result:
//      OnAuthPeerSuccess or OnAuthPeerFail. After a failure this side sends
//      Failure (Nak) and a Terminate-Request; the link is over. A peer that
//      has not authenticated after maxConfigure restart intervals fails with
//      PPP_AUTH_FAIL_TIMEOUT (CHAP challenges are resent meanwhile).
//    - this side authenticates itself when the peer asked for it (and the
//      PPP_OPTION_ACCEPT_AUTH flag is on), with the user name and password
//      of SetUserPassword: OnAuthenWithPeerSuccess(0) or
//      OnAuthenWithPeerFail(reason); after a refusal the link is over.
//      A CHAP Challenge is answered only once SetUserPassword named an own
//      user (otherwise it is dropped) and, when this side authenticates the
//      peer with CHAP, only once its own challenge is out. A Challenge that
//      equals one that any PPP object of the process has outstanding or
//      sent within the last two minutes (a peer reflecting it, on this or
//      another link, to obtain the answer it owes) is never answered: the
//      link fails as refused (OnAuthPeerFail when this side authenticates
//      the peer, OnAuthenWithPeerFail otherwise). PAP
//      requests are resent every restart interval; without a verdict after
//      maxConfigure intervals (one more when waiting for a CHAP challenge)
//      this side sends a Terminate-Request: PPP_AUTH_FAIL_TIMEOUT.
//    Packets of the authentication protocols that arrive before
//    LinkEstablishedContinue are kept (up to 4) and handled then; a
//    Configure-Request that arrives before Open is handled by Open.
// 3. The owner starts ZOLMCP after its own success callback; see above.
//    While authentication runs (phase PPP_PHASE_OPENED or
//    PPP_PHASE_AUTHENTICATE) ZOLMCP records and payload frames from the
//    peer are dropped: nothing but LCP, PAP and CHAP passes before every
//    negotiated authentication succeeded.
// 4. While LCP is open an Echo-Request goes out every echo interval; after
//    the configured number of consecutive unanswered requests the link is
//    over: one Terminate-Request ("echo timeout") goes out, then OnLinkDown.
//    Interval 0 sends none; 0 failures never give up. Both setters act on
//    a live link at once.
// 5. Ends of a link, each reported once, after which the object reports
//    nothing until it is opened again (it only acknowledges further
//    Terminate-Requests and drops every other frame): a Terminate-Request
//    from the peer (answered with Terminate-Ack): OnLinkTerminated; echo
//    failure or LCP negotiation that ran out of tries: OnLinkDown;
//    authentication failure: the one failure callback of step 2 (the
//    Terminate-Request that follows is acknowledged silently). LowerLayerDown ends the link without any
//    callback or frame. A new Configure-Request from the peer on an open
//    link renegotiates it (RFC 1661): authentication and ZOLMCP start over
//    (OnZOLMCPDown when ZOLMCP was up) and OnLinkEstablished comes again.
// 6. Open may be called again once a link is over; settings made meanwhile
//    take effect then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxbase/YMReferenceControl.h"
#include "moxbase/YMString.h"
#include "moxppp/YMPPPRecords.h"

namespace moxppp {

using moxbase::CYMAutoPtr;
using moxbase::CYMString;
using moxbase::IYMReferenceControl;

constexpr uint16_t PPP_PROTOCOL_LCP = 0xC021;
constexpr uint16_t PPP_PROTOCOL_PAP = 0xC023;
constexpr uint16_t PPP_PROTOCOL_CHAP = 0xC223;
constexpr uint16_t PPP_PROTOCOL_ZOLMCP = 0x8F21;

// SetAuthProtocol values and the protocol argument of OnAuthPeerSuccess and
// OnGetSecretRequest.
enum PPPAuthProtocol { PPP_AUTH_PAP = 1, PPP_AUTH_CHAP = 2 };

// Reasons given to OnAuthPeerFail and OnAuthenWithPeerFail.
enum PPPAuthFailReason {
  PPP_AUTH_FAIL_REFUSED = 1,      // wrong or unknown secret / the peer said Failure (Nak)
  PPP_AUTH_FAIL_TIMEOUT = 2,      // no answer within the restart timer's tries
  PPP_AUTH_FAIL_NEGOTIATION = 3,  // the peer would not take the authentication protocol
};

// Flags of SetOption. Every caller passes 1.
enum PPPOptionFlag {
  // Authenticate this side when the peer asks for it (on by default). Off,
  // the peer's Authentication-Protocol option is rejected.
  PPP_OPTION_ACCEPT_AUTH = 1,
  // With this side authenticating the peer too: answer the peer's CHAP
  // challenge (or send the PAP request) only once the peer authenticated
  // to this side. The own account may then be set (SetUserPassword) inside
  // OnAuthPeerSuccess; the latest challenge is answered right after it.
  PPP_OPTION_ANSWER_AFTER_PEER = 2,
};

// Phases of the link (GetPhase), as in RFC 1661.
enum PPPPhase {
  PPP_PHASE_DEAD = 0,          // not opened, or the link is over
  PPP_PHASE_ESTABLISH = 1,     // LCP negotiating
  PPP_PHASE_OPENED = 2,        // LCP open, waiting for LinkEstablishedContinue
  PPP_PHASE_AUTHENTICATE = 3,  // authentication running
  PPP_PHASE_NETWORK = 4,       // every negotiated authentication succeeded
  PPP_PHASE_TERMINATE = 5,     // Terminate-Request sent, waiting for its Ack
};

// Statistics structure of GetPPPStats (declared for its users; the library
// never asks for it).
struct pppd_stats {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint32_t pkts_in = 0;
  uint32_t pkts_out = 0;
};

// Timers of a PPP object beyond the echo (SetTimers; the defaults are the
// values of RFC 1661 and of the ZOLMCP description above).
struct PPPTimers {
  unsigned int restartMs = 3000;      // LCP Configure/Terminate, PAP and CHAP retransmission
  unsigned int maxConfigure = 10;     // Configure-Requests; also PAP/CHAP tries
  unsigned int maxTerminate = 2;      // Terminate-Requests
  unsigned int zolmcpResendMs = 1000; // ZOLMCP record retransmission
  unsigned int zolmcpTries = 10;      // ZOLMCP records sent without an Ack
};

class IYMPPPSink {
 public:
  // A frame to send now; the buffer is valid during the call only.
  virtual void OnPPPOutput(unsigned char* frame, size_t length) = 0;
  // The information field of a frame of a protocol the library does not run.
  virtual void OnPPPPayload(unsigned char* data, size_t length) = 0;
  virtual void GetPPPStats(pppd_stats& stats) = 0;
  // LCP is open: call LinkEstablishedContinue.
  virtual void OnLinkEstablished() = 0;
  // The peer ended the link (Terminate-Request); reason = its text or
  // "peer terminated".
  virtual void OnLinkTerminated(const CYMString& reason) = 0;
  // The link failed: "echo timeout" or "lcp negotiation timeout".
  virtual void OnLinkDown(const CYMString& reason) = 0;
  // This side accepted the peer: protocol 1 PAP / 2 CHAP, the packet
  // identifier, the peer's user name (valid during the call) and its length.
  virtual void OnAuthPeerSuccess(int protocol, int id, char* user, int length) = 0;
  // The peer failed to authenticate (PPPAuthFailReason).
  virtual void OnAuthPeerFail(int reason) = 0;
  // The peer refused this side (PPPAuthFailReason).
  virtual void OnAuthenWithPeerFail(int reason) = 0;
  // The peer accepted this side; result 0.
  virtual void OnAuthenWithPeerSuccess(int result) = 0;
  // The secret of `user`, asked only when no IYMPPPAuthSink is set (this
  // side authenticating the peer), and for this side's own CHAP secret when
  // SetUserPassword gave an empty password (user = the peer's host name).
  virtual CYMString GetSecret(const CYMString& user) = 0;

 protected:
  virtual ~IYMPPPSink() = default;
};

class IYMPPPAuthSink {
 public:
  // The authenticator needs the secret of `user`: id = the identifier of the
  // PAP/CHAP packet being judged, protocol = 1 PAP / 2 CHAP. Answer with
  // AnswerSecretRequest(id, protocol, ...), inside the call or later.
  virtual void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) = 0;

 protected:
  virtual ~IYMPPPAuthSink() = default;
};

class IYMPPPZOLMCPSink {
 public:
  // ZOLMCP is up: the peer's record is ready (GetPeerRecord).
  virtual void OnZOLMCPUp() = 0;
  // ZOLMCP stopped while the link lives on: the own record was never
  // acknowledged, the peer rejected the protocol, or the peer renegotiated
  // LCP after ZOLMCP was up.
  virtual void OnZOLMCPDown() = 0;

 protected:
  virtual ~IYMPPPZOLMCPSink() = default;
};

// A PPP object. Results: 0, CYM_ERROR_FAILURE failure or wrong state, CYM_ERROR_NOT_INITIALIZED not open,
// CYM_ERROR_ALREADY_INITIALIZED already open, CYM_ERROR_INVALID_ARG bad argument or malformed frame. Every setter
// may be called in any order before Open.
class IYMPPP : public virtual IYMReferenceControl {
 public:
  // 1. The sink of frames and link events (not owned; required by Open).
  virtual int SetPPPSink(IYMPPPSink* sink) = 0;
  // 2. The sink of secret requests (not owned; may be null).
  virtual int SetAuthSink(IYMPPPAuthSink* sink) = 0;
  // 3. Opens the link: the first Configure-Request comes out inside the call.
  //    CYM_ERROR_FAILURE without a PPP sink, CYM_ERROR_ALREADY_INITIALIZED while a link is being negotiated or open.
  virtual int Open() = 0;
  // 4. PPPOptionFlag bits; callers pass 1.
  virtual int SetOption(int flags) = 0;
  // 5. This side authenticates the peer.
  virtual int SetRequirePeerAuth(bool require) = 0;
  // 6. Seconds between Echo-Requests; 0 = none. Acts on a live link at once.
  virtual int SetEchoInterval(unsigned int seconds) = 0;
  // 7. Consecutive unanswered Echo-Requests after which the link is down;
  //    0 = never.
  virtual int SetEchoFailures(unsigned int failures) = 0;
  // 8. The LCP magic number (0: no Magic-Number option).
  virtual int SetLCPMagic(uint32_t magic) = 0;
  // 9. One frame received from the peer (FF 03, protocol, information).
  //    0 when taken, CYM_ERROR_INVALID_ARG when malformed, CYM_ERROR_NOT_INITIALIZED before Open or after
  //    LowerLayerDown (a Configure-Request is then kept for Open: 0).
  virtual int Input(const unsigned char* frame, size_t length) = 0;
  int Input(const char* frame, size_t length) {
    return Input(reinterpret_cast<const unsigned char*>(frame), length);
  }
  // 10. PPP_AUTH_PAP or PPP_AUTH_CHAP for authenticating the peer (this side
  //     answers either when it is the one authenticated). CYM_ERROR_INVALID_ARG otherwise.
  virtual int SetAuthProtocol(int protocol) = 0;
  // 11. Own user name and password, presented when the peer authenticates
  //     this side (PAP names are cut to 255 bytes).
  virtual int SetUserPassword(const CYMString& user, const CYMString& password) = 0;
  // 12. Own host name: the name in this side's CHAP challenges.
  virtual int SetHostName(const CYMString& name) = 0;
  // 13. Goes on after OnLinkEstablished: starts authentication. CYM_ERROR_NOT_INITIALIZED when
  //     LCP is not open.
  virtual int LinkEstablishedContinue() = 0;
  // 14. The lower layer is down: the link ends without callbacks or frames.
  virtual int LowerLayerDown(long reason = 0) = 0;
  // 15. The answer to OnGetSecretRequest: its id and protocol unchanged,
  //     status 0 with message "ok" or 1 with "fail", the user name and its
  //     secret. CYM_ERROR_FAILURE when no request is pending, CYM_ERROR_INVALID_ARG when the id, the
  //     protocol or the user differs from the pending request.
  virtual int AnswerSecretRequest(unsigned int id, unsigned int protocol, int status, const CYMString& user,
                                  const CYMString& secret, const CYMString& message) = 0;
  // 16. The peer's ZOLMCP record; CYM_ERROR_FAILURE (and a zeroed record) before it came.
  virtual int GetPeerRecord(PPP_ZOLM_NodeAddressPdu& record) = 0;
  // 17. The own ZOLMCP record (sent again at once when ZOLMCP runs).
  virtual int SetLocalRecord(const PPP_ZOLM_NodeAddressPdu& record) = 0;
  // 18. Starts ZOLMCP with its sink (not owned). CYM_ERROR_INVALID_ARG for a null sink,
  //     CYM_ERROR_NOT_INITIALIZED when LCP is not open.
  virtual int StartZOLMCP(IYMPPPZOLMCPSink* sink) = 0;

  // Beyond the link operations above: finer timers for tests and tools.
  // The echo interval in milliseconds (SetEchoInterval(s) = s * 1000 ms).
  virtual int SetEchoIntervalMs(unsigned int milliseconds) = 0;
  // Restart timer and retry counts; used from the next (re)transmission on.
  // CYM_ERROR_INVALID_ARG for a zero interval or count.
  virtual int SetTimers(const PPPTimers& timers) = 0;
  virtual PPPPhase GetPhase() const = 0;
  // Challenges are compared with those of the objects of the same domain
  // (0 unless set): every object of a service shares one. A program that
  // runs both ends of a link in one process gives each end its own.
  virtual int SetChallengeDomain(uint32_t domain) = 0;
  // The peer's address as the process's failed-login book knows it (IP
  // text; empty: not booked). An answer from a source in back-off is
  // refused without being judged, a wrong one is booked.
  virtual int SetLoginSource(const CYMString& source) = 0;

 protected:
  ~IYMPPP() override = default;
};

// The library's factory.
class IYMPPPInterface {
 public:
  static IYMPPPInterface* Instance();
  // Fills `out` with a new PPP object (out then holds its only reference);
  // 0, or CYM_ERROR_OUT_OF_MEMORY with `out` empty.
  virtual int CreatePPP(CYMAutoPtr<IYMPPP>& out) = 0;

 protected:
  virtual ~IYMPPPInterface() = default;
};

}  // namespace moxppp
