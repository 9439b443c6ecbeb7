// The PPP object: factory, settings, frames, LCP and echo.
#include <cstring>

#include "moxbase/YMSingleton.h"
#include "moxbase/YMTrace.h"
#include "moxppp/detail/YMPPPImpl.h"

namespace moxppp {

namespace {

class CYMPPPInterface : public IYMPPPInterface {
 public:
  int CreatePPP(CYMAutoPtr<IYMPPP>& out) override {
    detail::CYMPPP* ppp = new (std::nothrow) detail::CYMPPP;
    if (!ppp) {
      out.Reset();
      return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    }
    // Nothing else refers to the object from here on, so it lives as long as holders keep it.
    out = ppp;  // the holder's reference is the only one
    return moxbase::CYM_OK;
  }
};

}  // namespace

IYMPPPInterface* IYMPPPInterface::Instance() { return moxbase::CYMSingletonT<CYMPPPInterface>::Instance(); }

namespace detail {

using namespace moxbase;

CYMPPP::CYMPPP() {
  memset(&m_localRecord, 0, sizeof(m_localRecord));
  memset(&m_peerRecord, 0, sizeof(m_peerRecord));
}

// The challenge book is keyed by object address, so the entry has to go before another object can
// be created at the same place.
CYMPPP::~CYMPPP() {
  StopTimers();
  WithdrawChallenge(this);
}

// ---------------------------------------------------------------------------
// Settings

int CYMPPP::SetPPPSink(IYMPPPSink* sink) {
  m_sink = sink;
  return CYM_OK;
}

int CYMPPP::SetAuthSink(IYMPPPAuthSink* sink) {
  m_authSink = sink;
  return CYM_OK;
}

int CYMPPP::SetOption(int flags) {
  m_optionFlags = flags;
  return CYM_OK;
}

int CYMPPP::SetRequirePeerAuth(bool require) {
  m_requirePeerAuth = require;
  return CYM_OK;
}

int CYMPPP::SetEchoInterval(unsigned int seconds) {
  // Keeps the product within 32 bits: 4294967 seconds become 4294967000 ms, while 4294968 would
  // wrap round to 704 ms.
  if (seconds > 0xFFFFFFFFu / 1000) seconds = 0xFFFFFFFFu / 1000;
  return SetEchoIntervalMs(seconds * 1000);
}

// An interval of 0 turns echo off. On an open link the change takes effect at once, counted from
// now; otherwise ThisLayerUp picks it up.
int CYMPPP::SetEchoIntervalMs(unsigned int milliseconds) {
  m_echoIntervalMs = milliseconds;
  if (m_state == kOpened) RestartEcho();
  return CYM_OK;
}

// With 0 the unanswered requests are still counted but never take the link down.
int CYMPPP::SetEchoFailures(unsigned int failures) {
  m_echoFailures = failures;
  return CYM_OK;
}

// Takes effect at the next Open, when ResetLinkState copies it to m_crMagic. A magic of 0 leaves
// the option out of the request.
int CYMPPP::SetLCPMagic(uint32_t magic) {
  m_magic = magic;
  return CYM_OK;
}

// The choice serves twice: as the protocol demanded of the peer when peer authentication is
// required, and as the one suggested in a Nak when the peer asks for something unsupported.
int CYMPPP::SetAuthProtocol(int protocol) {
  if (protocol != PPP_AUTH_PAP && protocol != PPP_AUTH_CHAP) return CYM_ERROR_INVALID_ARG;
  m_authProtocol = protocol;
  return CYM_OK;
}

int CYMPPP::SetUserPassword(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
  return CYM_OK;
}

int CYMPPP::SetHostName(const CYMString& name) {
  m_hostName = name;
  return CYM_OK;
}

int CYMPPP::SetTimers(const PPPTimers& timers) {
  // Zero is refused because the counters run down from these values; StartTerminate, for instance,
  // decrements m_terminateCounter without testing it, and would wrap from 0.
  if (!timers.restartMs || !timers.maxConfigure || !timers.maxTerminate || !timers.zolmcpResendMs ||
      !timers.zolmcpTries)
    return CYM_ERROR_INVALID_ARG;
  m_timers = timers;
  return CYM_OK;
}

int CYMPPP::SetChallengeDomain(uint32_t domain) {
  m_challengeDomain = domain;
  return CYM_OK;
}

int CYMPPP::SetLoginSource(const CYMString& source) {
  m_loginSource = source;
  return CYM_OK;
}

// The phase is worked out from the automaton state and the two authentication directions on each
// call, so there is no stored phase to keep in step.
PPPPhase CYMPPP::GetPhase() const {
  switch (m_state) {
    case kInitial:
    case kStopped:
      return PPP_PHASE_DEAD;
    case kReqSent:
    case kAckRcvd:
    case kAckSent:
      return PPP_PHASE_ESTABLISH;
    case kClosing:
      return PPP_PHASE_TERMINATE;
    case kOpened:
      break;
  }
  // LCP is up but LinkEstablishedContinue has not been called yet, so authentication has not
  // begun.
  if (!m_continued) return PPP_PHASE_OPENED;
  if (m_authr == kAuthWaiting || m_authr == kAuthVerifying || m_authee == kAuthWaiting)
    return PPP_PHASE_AUTHENTICATE;
  return PPP_PHASE_NETWORK;
}

// ---------------------------------------------------------------------------
// Frames and timers

bool CYMPPP::SendFrame(uint16_t protocol, const Bytes& information) {
  // The result of the send methods says whether the caller may go on with this link, not whether
  // the frame was delivered; having no sink therefore counts as true.
  if (!m_sink) return true;
  Bytes frame;
  frame.reserve(information.size() + 4);
  frame.push_back(0xFF);
  frame.push_back(0x03);
  Put16(frame, protocol);
  frame.insert(frame.end(), information.begin(), information.end());
  // The sink may call back into this object. Open and LowerLayerDown advance m_epoch, so the value
  // taken before the call shows whether the link was replaced meanwhile.
  uint64_t epoch = m_epoch;
  m_sink->OnPPPOutput(frame.data(), frame.size());
  return Alive(epoch);
}

bool CYMPPP::SendPacket(uint16_t protocol, uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  // The 16-bit length field counts the four header bytes too, so at most 65531 data bytes fit and
  // the rest is cut.
  if (length > 0xFFFF - 4) length = 0xFFFF - 4;
  Bytes packet;
  packet.reserve(length + 4);
  packet.push_back(code);
  packet.push_back(id);
  Put16(packet, static_cast<uint16_t>(length + 4));
  if (length) packet.insert(packet.end(), data, data + length);
  return SendFrame(protocol, packet);
}

void CYMPPP::Schedule(CYMTimerWrapperID& timer, unsigned int ms) {
  // A count of 0 keeps the timer repeating until it is cancelled, which is why the timer handlers
  // never rearm themselves.
  if (timer.Schedule(this, CYMTimeValue::FromMsec(ms), 0) != CYM_OK)
    CYM_TRACE(0, "CYMPPP::Schedule, no framework loop on this thread: PPP timers do not run this=" << this);
}

void CYMPPP::StopTimers() {
  m_lcpTimer.Cancel();
  m_echoTimer.Cancel();
  m_authrTimer.Cancel();
  m_autheeTimer.Cancel();
  m_zolmcpTimer.Cancel();
}

// Puts negotiation and authentication back to their starting values for Open. The settings
// themselves stay untouched: a Nak or Reject changes the m_cr copies, so each Open starts again
// from what was configured.
void CYMPPP::ResetLinkState() {
  m_crOptions.clear();
  m_crSendMagic = true;
  m_crMagic = m_magic;
  // 0 means the peer is not asked to authenticate; later code tests this field rather than
  // m_requirePeerAuth.
  m_crAuthProtocol = m_requirePeerAuth ? (m_authProtocol == PPP_AUTH_PAP ? PPP_PROTOCOL_PAP : PPP_PROTOCOL_CHAP) : 0;
  m_restartCounter = m_timers.maxConfigure;
  m_terminateCounter = 0;
  m_peerAuthProtocol = 0;
  m_continued = false;
  m_earlyAuth.clear();
  m_echoPending = 0;
  m_authr = kAuthNone;
  m_authee = kAuthNone;
  m_authrTicks = 0;
  m_autheeTicks = 0;
  m_pendingUser.clear();
  m_pendingValue.clear();
  m_resultMessage.clear();
  m_resultCode = 0;
  // No 8-bit identifier equals -1, so a CHAP Success or Failure is ignored until a response has
  // gone out.
  m_respondedId = -1;
  m_heldChallenge = false;
  m_heldValue.clear();
  WithdrawChallenge(this);
  ResetZolmcp();
}

void CYMPPP::OnTimer(CYMTimerWrapperID* timer) {
  // Spans the whole dispatch, since a handler may end up in a sink call.
  SelfRef self(this);
  if (timer == &m_lcpTimer) {
    OnLcpTimer();
  } else if (timer == &m_echoTimer) {
    OnEchoTimer();
  } else if (timer == &m_authrTimer) {
    OnAuthrTimer();
  } else if (timer == &m_autheeTimer) {
    OnAutheeTimer();
  } else if (timer == &m_zolmcpTimer) {
    OnZolmcpTimer();
  }
}

// ---------------------------------------------------------------------------
// Entry points

int CYMPPP::Open() {
  if (!m_sink) {
    CYM_TRACE(0, "CYMPPP::Open, no PPP sink this=" << this);
    return CYM_ERROR_FAILURE;
  }
  // Opening is possible from the initial, closing and stopped states; a running negotiation or an
  // open link is left as it is.
  if (m_state == kReqSent || m_state == kAckRcvd || m_state == kAckSent || m_state == kOpened)
    return CYM_ERROR_ALREADY_INITIALIZED;
  SelfRef self(this);
  // Advanced before anything else changes, so an older call still on the stack notices that its
  // link is gone when it tests its saved epoch.
  ++m_epoch;
  StopTimers();
  ResetLinkState();
  memset(&m_peerRecord, 0, sizeof(m_peerRecord));
  // State and timer are in place before the first request leaves, because a sink that delivers
  // straight to the other end can bring the answer back inside SendConfigureRequest.
  m_state = kReqSent;
  CYM_TRACE(8, "CYMPPP::Open, this=" << this << " magic=" << m_crMagic << " auth=" << m_crAuthProtocol);
  Schedule(m_lcpTimer, m_timers.restartMs);
  uint64_t epoch = m_epoch;
  if (!SendConfigureRequest(true) || !Alive(epoch)) return CYM_OK;
  if (!m_earlyRequest.empty()) {
    Bytes early;
    // Input works on pointers into this buffer, and a callback may call LowerLayerDown, which
    // clears m_earlyRequest. Swapping it out keeps the bytes valid and also prevents a second
    // replay.
    early.swap(m_earlyRequest);
    Input(early.data(), early.size());
  }
  return CYM_OK;
}

// The lower layer already knows, so no sink is told. Afterwards the object is back in kInitial,
// where Input keeps a Configure-Request and refuses other frames until Open.
int CYMPPP::LowerLayerDown(long reason) {
  CYM_TRACE(8, "CYMPPP::LowerLayerDown, this=" << this << " reason=" << reason);
  ++m_epoch;
  StopTimers();
  m_state = kInitial;
  m_continued = false;
  m_authr = kAuthNone;
  m_authee = kAuthNone;
  m_earlyAuth.clear();
  m_earlyRequest.clear();
  m_heldChallenge = false;
  m_heldValue.clear();
  WithdrawChallenge(this);
  ResetZolmcp();
  return CYM_OK;
}

int CYMPPP::Input(const unsigned char* frame, size_t length) {
  if (!frame || length < 4 || frame[0] != 0xFF || frame[1] != 0x03) {
    CYM_TRACE(1, "CYMPPP::Input, not a PPP frame, dropped this=" << this << " length=" << length);
    return CYM_ERROR_INVALID_ARG;
  }
  if (m_state == kInitial) {
    // A peer that opened first: its Configure-Request waits for Open.
    if (length >= 8 && frame[2] == 0xC0 && frame[3] == 0x21 && frame[4] == LCP_CONF_REQ &&
        Get16(frame + 6) >= 4 && Get16(frame + 6) <= length - 4) {
      m_earlyRequest.assign(frame, frame + length);
      return CYM_OK;
    }
    CYM_TRACE(1, "CYMPPP::Input, link not open, frame dropped this=" << this);
    return CYM_ERROR_NOT_INITIALIZED;
  }
  SelfRef self(this);
  uint16_t protocol = Get16(frame + 2);
  const uint8_t* info = frame + 4;
  size_t infoLength = length - 4;
  if (protocol != PPP_PROTOCOL_LCP && protocol != PPP_PROTOCOL_PAP && protocol != PPP_PROTOCOL_CHAP &&
      protocol != PPP_PROTOCOL_ZOLMCP) {
    if (m_state != kOpened) return CYM_OK;
    if (Authenticating()) {
      CYM_TRACE(1, "CYMPPP::Input, payload before the authentication ended, dropped this=" << this);
      return CYM_OK;
    }
    if (m_sink) {
      // The sink gets bytes of its own rather than a pointer into the caller's frame.
      Bytes copy(info, info + infoLength);
      m_sink->OnPPPPayload(copy.data(), copy.size());
    }
    return CYM_OK;
  }
  if (infoLength < 4) {
    CYM_TRACE(1, "CYMPPP::Input, packet shorter than its header, dropped this=" << this << " protocol=" << protocol);
    return CYM_ERROR_INVALID_ARG;
  }
  // The packet may be shorter than the frame, and what follows is padding. A 20-byte frame has 16
  // information bytes; a length field of 10 leaves 6 data bytes, and the last 6 are ignored.
  size_t packetLength = Get16(info + 2);
  if (packetLength < 4 || packetLength > infoLength) {
    CYM_TRACE(1, "CYMPPP::Input, packet length " << packetLength << " outside the frame, dropped this=" << this);
    return CYM_ERROR_INVALID_ARG;
  }
  uint8_t code = info[0];
  uint8_t id = info[1];
  const uint8_t* data = info + 4;
  size_t dataLength = packetLength - 4;
  switch (protocol) {
    case PPP_PROTOCOL_LCP:
      // The whole packet goes along besides its parsed parts because a Code-Reject has to quote
      // it.
      HandleLcp(code, id, data, dataLength, info, packetLength);
      break;
    case PPP_PROTOCOL_PAP:
    case PPP_PROTOCOL_CHAP:
      HandleAuth(protocol, code, id, data, dataLength);
      break;
    default:
      HandleZolmcp(code, id, data, dataLength);
      break;
  }
  return CYM_OK;
}

// ---------------------------------------------------------------------------
// LCP

bool CYMPPP::SendConfigureRequest(bool newId) {
  // A new identifier marks a request whose content may differ. A retransmission keeps the old one,
  // so an Ack to either copy still matches.
  if (newId) m_crId = m_nextId++;
  Bytes options;
  if (m_crSendMagic && m_crMagic != 0) {
    options.push_back(LCP_OPT_MAGIC);
    // Option lengths include the type and length bytes: 6 for a four-byte magic, 4 for PAP, and 5
    // for CHAP with its algorithm byte.
    options.push_back(6);
    Put32(options, m_crMagic);
  }
  if (m_crAuthProtocol == PPP_PROTOCOL_PAP) {
    options.push_back(LCP_OPT_AUTH);
    options.push_back(4);
    Put16(options, PPP_PROTOCOL_PAP);
  } else if (m_crAuthProtocol == PPP_PROTOCOL_CHAP) {
    options.push_back(LCP_OPT_AUTH);
    options.push_back(5);
    Put16(options, PPP_PROTOCOL_CHAP);
    options.push_back(CHAP_MD5);
  }
  // Kept byte for byte, because ReceiveConfigureAck accepts only an exact echo.
  m_crOptions = options;
  // With maxConfigure at 10, the first request leaves 9 and the tenth leaves 0; the next tick of
  // the LCP timer then gives up.
  if (m_restartCounter > 0) --m_restartCounter;
  return SendPacket(PPP_PROTOCOL_LCP, LCP_CONF_REQ, m_crId, options);
}

// Begins closing from this side after an authentication failure. Callers report to the sink
// themselves, and only once this has returned true, so the report comes after the
// Terminate-Request.
bool CYMPPP::StartTerminate() {
  StopTimers();
  m_state = kClosing;
  m_terminateCounter = m_timers.maxTerminate;
  Schedule(m_lcpTimer, m_timers.restartMs);
  // The request sent below is the first of maxTerminate; OnLcpTimer sends the others.
  --m_terminateCounter;
  static const char kText[] = "authentication failed";
  return SendPacket(PPP_PROTOCOL_LCP, LCP_TERM_REQ, m_nextId++, reinterpret_cast<const uint8_t*>(kText),
                    sizeof(kText) - 1);
}

void CYMPPP::HandleLcp(uint8_t code, uint8_t id, const uint8_t* data, size_t length, const uint8_t* packet,
                       size_t packetLength) {
  if (m_state == kClosing || m_state == kStopped) {
    // The link is over and reported: only the termination handshake remains.
    if (code == LCP_TERM_REQ) {
      SendPacket(PPP_PROTOCOL_LCP, LCP_TERM_ACK, id, nullptr, 0);
    } else if (code == LCP_TERM_ACK && m_state == kClosing) {
      m_lcpTimer.Cancel();
      m_state = kStopped;
    }
    return;
  }
  switch (code) {
    case LCP_CONF_REQ:
      ReceiveConfigureRequest(id, data, length);
      break;
    case LCP_CONF_ACK:
      ReceiveConfigureAck(id, data, length);
      break;
    case LCP_CONF_NAK:
    case LCP_CONF_REJ:
      ReceiveConfigureNakRej(code, id, data, length);
      break;
    case LCP_TERM_REQ:
      ReceiveTerminateRequest(id, data, length);
      break;
    case LCP_TERM_ACK:
      break;  // not asked for: ignored
    case LCP_CODE_REJ:
      CYM_TRACE(1, "CYMPPP::HandleLcp, the peer rejected an LCP code this=" << this);
      break;
    case LCP_PROT_REJ:
      if (m_state == kOpened) ReceiveProtocolReject(data, length);
      break;
    case LCP_ECHO_REQ:
      // The first four bytes are the peer's magic and are replaced by this side's; what follows is
      // returned unchanged.
      if (m_state == kOpened && length >= 4) {
        Bytes reply;
        Put32(reply, OwnMagic());
        reply.insert(reply.end(), data + 4, data + length);
        SendPacket(PPP_PROTOCOL_LCP, LCP_ECHO_REP, id, reply);
      }
      break;
    case LCP_ECHO_REP:
      // One reply clears the whole count, so only an unbroken run of silent intervals reaches the
      // failure limit.
      if (m_state == kOpened) m_echoPending = 0;
      break;
    case LCP_DISCARD_REQ:
      break;
    default: {
      // Code-Reject carries the rejected packet, cut to fit one frame.
      size_t n = packetLength > 1500 ? 1500 : packetLength;
      SendPacket(PPP_PROTOCOL_LCP, LCP_CODE_REJ, m_nextId++, packet, n);
      break;
    }
  }
}

// Sorts the options into acceptable, to be Nak'ed and to be rejected before it changes any link
// state, so a malformed packet is dropped without effect. The answer is a single packet: Ack, Nak
// or Reject.
void CYMPPP::ReceiveConfigureRequest(uint8_t id, const uint8_t* data, size_t length) {
  Bytes nak, rej;
  uint16_t peerAuth = 0;
  size_t pos = 0;
  while (pos < length) {
    if (length - pos < 2) {
      CYM_TRACE(1, "CYMPPP::ReceiveConfigureRequest, truncated option, dropped this=" << this);
      return;
    }
    uint8_t type = data[pos];
    uint8_t len = data[pos + 1];
    // A length below 2 could not even cover the option's own header, and 0 would keep the loop at
    // the same position for ever.
    if (len < 2 || pos + len > length) {
      CYM_TRACE(1, "CYMPPP::ReceiveConfigureRequest, bad option length, dropped this=" << this);
      return;
    }
    const uint8_t* opt = data + pos;
    bool reject = false;
    switch (type) {
      case LCP_OPT_MRU:
        reject = len != 4;
        break;
      case LCP_OPT_MAGIC:
        reject = len != 6;
        break;
      case LCP_OPT_AUTH: {
        if (!(m_optionFlags & PPP_OPTION_ACCEPT_AUTH) || len < 4) {
          reject = true;
          break;
        }
        uint16_t proto = Get16(opt + 2);
        if (proto == PPP_PROTOCOL_PAP && len == 4) {
          peerAuth = PPP_PROTOCOL_PAP;
        } else if (proto == PPP_PROTOCOL_CHAP && len == 5 && opt[4] == CHAP_MD5) {
          peerAuth = PPP_PROTOCOL_CHAP;
        } else {
          // Suggest what this side can answer.
          nak.push_back(LCP_OPT_AUTH);
          if (m_authProtocol == PPP_AUTH_PAP) {
            nak.push_back(4);
            Put16(nak, PPP_PROTOCOL_PAP);
          } else {
            nak.push_back(5);
            Put16(nak, PPP_PROTOCOL_CHAP);
            nak.push_back(CHAP_MD5);
          }
        }
        break;
      }
      default:
        reject = true;
        break;
    }
    // A rejected option goes back exactly as it was received.
    if (reject) rej.insert(rej.end(), opt, opt + len);
    pos += len;
  }

  uint64_t epoch = m_epoch;
  if (m_state == kOpened) {
    // RFC 1661: this-layer-down, then a new Configure-Request.
    CYM_TRACE(8, "CYMPPP::ReceiveConfigureRequest, the peer renegotiates an open link this=" << this);
    if (!ThisLayerDown()) return;
    m_state = kReqSent;
    m_restartCounter = m_timers.maxConfigure;
    Schedule(m_lcpTimer, m_timers.restartMs);
    // This side's own request goes out before the answer to the peer's, and the state checks below
    // then start from kReqSent.
    if (!SendConfigureRequest(true)) return;
  }

  if (rej.empty() && nak.empty()) {
    // Recorded only when every option is acceptable, so a Nak'ed or rejected request leaves the
    // previous choice in place.
    m_peerAuthProtocol = peerAuth;
    if (!SendPacket(PPP_PROTOCOL_LCP, LCP_CONF_ACK, id, data, length)) return;
    // The state is read after the send, since the sink may have moved it. An Ack received earlier
    // plus the one just sent opens the link; otherwise this side waits in kAckSent.
    if (m_state == kAckRcvd) {
      ThisLayerUp();
    } else if (m_state == kReqSent) {
      m_state = kAckSent;
    }
  } else {
    // Reject comes before Nak: the peer first removes what is not understood, and values are
    // negotiated on its next request.
    bool sent = rej.empty() ? SendPacket(PPP_PROTOCOL_LCP, LCP_CONF_NAK, id, nak)
                            : SendPacket(PPP_PROTOCOL_LCP, LCP_CONF_REJ, id, rej);
    if (!sent || !Alive(epoch)) return;
    // The peer's newest request was not accepted, so the Ack sent for an earlier one no longer
    // counts.
    if (m_state == kAckSent) m_state = kReqSent;
  }
}

void CYMPPP::ReceiveConfigureAck(uint8_t id, const uint8_t* data, size_t length) {
  // Identifier, size and bytes must all agree with the last request, so an Ack to an earlier set
  // of options cannot complete the negotiation.
  if (id != m_crId || length != m_crOptions.size() ||
      (length && memcmp(data, m_crOptions.data(), length) != 0)) {
    CYM_TRACE(1, "CYMPPP::ReceiveConfigureAck, does not match the request, dropped this=" << this);
    return;
  }
  if (m_state == kReqSent) {
    m_state = kAckRcvd;
    m_restartCounter = m_timers.maxConfigure;
  } else if (m_state == kAckSent) {
    ThisLayerUp();
  }
}

void CYMPPP::ReceiveConfigureNakRej(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  // Only the request in flight can be refused; an answer to an older one, or one arriving after
  // the link opened, changes nothing.
  if (id != m_crId || m_state == kOpened) return;
  bool authRefused = false;
  size_t pos = 0;
  while (pos + 2 <= length) {
    uint8_t type = data[pos];
    uint8_t len = data[pos + 1];
    if (len < 2 || pos + len > length) break;
    if (type == LCP_OPT_MAGIC) {
      if (code == LCP_CONF_REJ) {
        m_crSendMagic = false;
      } else if (len == 6) {
        // A Nak carries the value the peer would accept, which is adopted for the next request. A
        // Reject, or a suggested 0, drops the option altogether.
        m_crMagic = Get32(data + pos + 2);
        if (m_crMagic == 0) m_crSendMagic = false;
      }
    } else if (type == LCP_OPT_AUTH && m_crAuthProtocol) {
      // This side must authenticate the peer with its own protocol.
      authRefused = true;
    }
    pos += len;
  }
  if (authRefused) {
    CYM_TRACE(1, "CYMPPP::ReceiveConfigureNakRej, the peer refuses the authentication protocol this=" << this);
    uint64_t epoch = m_epoch;
    if (!StartTerminate() || !Alive(epoch)) return;
    m_authr = kAuthFailed;
    if (m_sink) m_sink->OnAuthPeerFail(PPP_AUTH_FAIL_NEGOTIATION);
    return;
  }
  // The earlier Ack belonged to the request that is now being replaced.
  if (m_state == kAckRcvd) m_state = kReqSent;
  m_restartCounter = m_timers.maxConfigure;
  SendConfigureRequest(true);
}

void CYMPPP::ReceiveTerminateRequest(uint8_t id, const uint8_t* data, size_t length) {
  // The text is taken before the Ack goes to the sink, so it no longer depends on the caller's
  // frame.
  CYMString reason = length ? CYMString(reinterpret_cast<const char*>(data), length) : CYMString("peer terminated");
  CYM_TRACE(8, "CYMPPP::ReceiveTerminateRequest, this=" << this);
  uint64_t epoch = m_epoch;
  StopTimers();
  // Set before the Ack is sent, so a repeated Terminate-Request is only acknowledged again by
  // HandleLcp and not reported twice.
  m_state = kStopped;
  if (!SendPacket(PPP_PROTOCOL_LCP, LCP_TERM_ACK, id, nullptr, 0) || !Alive(epoch)) return;
  if (m_sink) m_sink->OnLinkTerminated(reason);
}

void CYMPPP::ReceiveProtocolReject(const uint8_t* data, size_t length) {
  if (length < 2) return;
  uint16_t protocol = Get16(data);
  CYM_TRACE(1, "CYMPPP::ReceiveProtocolReject, protocol=" << protocol << " this=" << this);
  // The rejected protocol number leads the data. Setting m_zFailed lets the sink hear of this
  // once, however many rejects follow.
  if (protocol == PPP_PROTOCOL_ZOLMCP && m_zStarted && !m_zFailed) {
    m_zFailed = true;
    m_zUp = false;
    m_zolmcpTimer.Cancel();
    if (m_zolmcpSink) m_zolmcpSink->OnZOLMCPDown();
  }
}

void CYMPPP::ThisLayerUp() {
  // The state changes before the sink is told, because LinkEstablishedContinue, which the sink may
  // call from OnLinkEstablished, refuses any other state.
  m_state = kOpened;
  m_lcpTimer.Cancel();
  m_continued = false;
  m_echoPending = 0;
  RestartEcho();
  CYM_TRACE(8, "CYMPPP::ThisLayerUp, link established this=" << this);
  if (m_sink) m_sink->OnLinkEstablished();
}

bool CYMPPP::ThisLayerDown() {
  // Both are read before ResetZolmcp runs; the sink is called last, when the object is already
  // consistent again.
  bool wasUp = m_zUp;
  IYMPPPZOLMCPSink* zsink = m_zolmcpSink;
  StopTimers();
  m_continued = false;
  m_earlyAuth.clear();
  m_authr = kAuthNone;
  m_authee = kAuthNone;
  m_peerAuthProtocol = 0;
  m_respondedId = -1;
  m_heldChallenge = false;
  m_heldValue.clear();
  WithdrawChallenge(this);
  ResetZolmcp();
  memset(&m_peerRecord, 0, sizeof(m_peerRecord));
  if (wasUp && zsink) {
    uint64_t epoch = m_epoch;
    zsink->OnZOLMCPDown();
    return Alive(epoch);
  }
  return true;
}

void CYMPPP::OnLcpTimer() {
  if (m_state == kClosing) {
    // With maxTerminate at 2, StartTerminate sends one request and the first tick the second; the
    // next tick finds 0 and stops without a report, since the failure is reported by the code that
    // began the closing.
    if (m_terminateCounter == 0) {
      m_lcpTimer.Cancel();
      m_state = kStopped;
      return;
    }
    --m_terminateCounter;
    static const char kText[] = "authentication failed";
    SendPacket(PPP_PROTOCOL_LCP, LCP_TERM_REQ, m_nextId++, reinterpret_cast<const uint8_t*>(kText),
               sizeof(kText) - 1);
    return;
  }
  if (m_state != kReqSent && m_state != kAckRcvd && m_state != kAckSent) {
    m_lcpTimer.Cancel();
    return;
  }
  if (m_restartCounter == 0) {
    CYM_TRACE(1, "CYMPPP::OnLcpTimer, no answer to the Configure-Requests, link down this=" << this);
    StopTimers();
    m_state = kStopped;
    if (m_sink) m_sink->OnLinkDown("lcp negotiation timeout");
    return;
  }
  // The peer's Ack is given up along with the unanswered exchange, so the request sent again needs
  // a fresh one.
  if (m_state == kAckRcvd) m_state = kReqSent;
  SendConfigureRequest(false);
}

void CYMPPP::RestartEcho() {
  m_echoTimer.Cancel();
  if (m_echoIntervalMs > 0) Schedule(m_echoTimer, m_echoIntervalMs);
}

void CYMPPP::OnEchoTimer() {
  if (m_state != kOpened || m_echoIntervalMs == 0) {
    m_echoTimer.Cancel();
    return;
  }
  // With three failures allowed, three ticks each send a request; if none is answered, the fourth
  // tick finds 3 pending and ends the link.
  if (m_echoFailures > 0 && m_echoPending >= m_echoFailures) {
    CYM_TRACE(1, "CYMPPP::OnEchoTimer, " << m_echoPending << " echo requests unanswered, link down this=" << this);
    uint64_t epoch = m_epoch;
    StopTimers();
    m_state = kStopped;
    static const char kText[] = "echo timeout";
    if (!SendPacket(PPP_PROTOCOL_LCP, LCP_TERM_REQ, m_nextId++, reinterpret_cast<const uint8_t*>(kText),
                    sizeof(kText) - 1) ||
        !Alive(epoch))
      return;
    if (m_sink) m_sink->OnLinkDown("echo timeout");
    return;
  }
  Bytes magic;
  Put32(magic, OwnMagic());
  ++m_echoPending;
  // Echo identifiers run in a sequence of their own, apart from m_nextId.
  SendPacket(PPP_PROTOCOL_LCP, LCP_ECHO_REQ, ++m_echoId, magic);
}

}  // namespace detail
}  // namespace moxppp
