/*
 * Implements both ends of a register handshake in which a process asks a node for admission and
 * receives settings back. The Build and Parse functions turn request and response structs into
 * big-endian records and back, each with a variable tail for the name or the JSON text. On the
 * service side, ZOLMCheckRegisterRequest decides what a request deserves and leaves acting on it
 * to the caller. On the process side, CZOLMRegisterClient repeats its request from a timer until a
 * response to the latest request, or a refusal, ends the round.
 */
#include "ZOLMRegister.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ZOLMConfig.h"

namespace zolm {
namespace utils {

// The guard travels in a 16-bit field, so the configured value is cut to its low half on both
// sides: 0x12345 compares as 0x2345.
uint16_t ZOLMGetRegisterGuard(const CZOLMConfig& config) { return static_cast<uint16_t>(config.m_RegisterGuard & 0xFFFF); }

uint16_t ZOLMGetRegisterGuard() { return ZOLMGetRegisterGuard(*CZOLMConfig::Instance()); }

// Fills the settings and the autoconnect flag; sequence, result, ids and the data address remain
// the caller's to set.
void CZOLMRegisterResponse::SetSettings(const CZOLMConfig& config) {
  settings.ZOLMSHMSize = static_cast<uint32_t>(config.m_ZOLMSHMSize);
  settings.ZOLMSendBufferSize = static_cast<uint32_t>(config.m_ZOLMSendBufferSize);
  settings.ZOLMRcvBufferSize = static_cast<uint32_t>(config.m_ZOLMRcvBufferSize);
  settings.ReConnectInMs = static_cast<uint32_t>(config.m_ReConnectInMs);
  settings.ZOLMTransportTimeOutCounter = static_cast<uint32_t>(config.m_ZOLMTransportTimeOutCounter);
  settings.ZOLMTransportEchoTimeOutInMs = static_cast<uint32_t>(config.m_ZOLMTransportEchoTimeOutInMs);
  autoconnect = config.m_IsAutoConnect ? 1 : 0;
}

// ------------------------------------------------------------ records

int ZOLMBuildRegisterRequest(const CZOLMRegisterRequest& request, CYMMessageBlock*& out) {
  const size_t total = sizeof(ZOLMRegisterPDU) + request.name.size();
  // The size is checked before anything is allocated, so on this error out is untouched and there
  // is nothing to free.
  if (total > kZOLMMaxMessageSize) return CYM_ERROR_INVALID_ARG;
  CYMMessageBlock* block = ZOLMBuildFixedMessage(ZOLM_REGISTER_REQUEST, total);
  char* p = block->GetTopLevelReadPtr();
  auto* pdu = reinterpret_cast<ZOLMRegisterPDU*>(p);
  CYMPutBE32(pdu->sequence, request.sequence);
  CYMPutBE32(pdu->location.clusterid, request.clusterid);
  CYMPutBE32(pdu->location.datacenterid, request.datacenterid);
  CYMPutBE32(pdu->location.nodeid, request.nodeid);
  CYMPutBE16(pdu->location.worda, request.jno);
  CYMPutBE32(pdu->pid, request.pid);
  CYMPutBE16(pdu->guard, request.guard);
  CYMPutBE32(pdu->namelength, static_cast<uint32_t>(request.name.size()));
  // The name follows the fixed part without a terminator, so the reader depends on namelength to
  // find its end.
  memcpy(p + sizeof(ZOLMRegisterPDU), request.name.data(), request.name.size());
  // Ownership passes to the caller, who must delete the block, as SendRegisterRequest does through
  // its unique_ptr.
  out = block;
  return CYM_OK;
}

int ZOLMBuildRegisterResponse(const CZOLMRegisterResponse& response, CYMMessageBlock*& out) {
  const size_t total = sizeof(ZOLMRegisterResponsePDU) + response.json.size();
  if (total > kZOLMMaxMessageSize) return CYM_ERROR_INVALID_ARG;
  CYMMessageBlock* block = ZOLMBuildFixedMessage(ZOLM_REGISTER_RESPONSE, total);
  char* p = block->GetTopLevelReadPtr();
  auto* pdu = reinterpret_cast<ZOLMRegisterResponsePDU*>(p);
  CYMPutBE32(pdu->sequence, response.sequence);
  CYMPutBE16(pdu->result, response.result);
  CYMPutBE16(pdu->proxy, response.proxy);
  CYMPutBE32(pdu->clusterid, response.clusterid);
  CYMPutBE32(pdu->datacenterid, response.datacenterid);
  CYMPutBE16(pdu->jsonlength, static_cast<uint16_t>(response.json.size()));
  CYMPutBE16(pdu->autoconnect, response.autoconnect);
  CYMPutBE32(pdu->shmsize, response.settings.ZOLMSHMSize);
  CYMPutBE32(pdu->sendbuffersize, response.settings.ZOLMSendBufferSize);
  CYMPutBE32(pdu->rcvbuffersize, response.settings.ZOLMRcvBufferSize);
  CYMPutBE32(pdu->reconnectms, response.settings.ReConnectInMs);
  CYMPutBE32(pdu->timeoutcounter, response.settings.ZOLMTransportTimeOutCounter);
  CYMPutBE32(pdu->echotimeoutms, response.settings.ZOLMTransportEchoTimeOutInMs);
  CYMPutBE32(pdu->nodeid, response.nodeid);
  CYMPutBE32(pdu->dynamic, response.dynamic);
  inetaddr_to_pdu(response.dataaddr, &pdu->dataaddr);
  memcpy(p + sizeof(ZOLMRegisterResponsePDU), response.json.data(), response.json.size());
  out = block;
  return CYM_OK;
}

// Builds a refusal with no JSON tail. The low 16 bits of the sequence are echoed, so 0x10002 goes
// out as 2; CZOLMRegisterClient still acts on it, because it looks at a nonzero result before it
// compares sequences.
CYMMessageBlock* ZOLMBuildFailureRegisterResponse(uint32_t sequence, uint16_t proxy) {
  CYMMessageBlock* block = ZOLMBuildFixedMessage(ZOLM_REGISTER_RESPONSE, sizeof(ZOLMRegisterResponsePDU));
  auto* pdu = reinterpret_cast<ZOLMRegisterResponsePDU*>(block->GetTopLevelReadPtr());
  CYMPutBE32(pdu->sequence, sequence & 0xFFFF);
  CYMPutBE16(pdu->result, 1);
  CYMPutBE16(pdu->proxy, proxy);
  return block;
}

int ZOLMParseRegisterRequest(const char* msg, size_t length, CZOLMRegisterRequest& out) {
  ZOLMRegisterPDU pdu;
  if (ZOLMReadPdu(msg, length, pdu) != CYM_OK) return CYM_ERROR_FAILURE;
  const uint64_t total = CYMGetBE16(pdu.length);
  const uint64_t n = CYMGetBE32(pdu.namelength);
  // The declared length must fit in the buffer and equal the fixed part plus the name exactly: a
  // five-byte name needs a length of sizeof(pdu) + 5. Bytes after the declared length are
  // tolerated. The sums use 64 bits so that a namelength near 2^32 cannot wrap round to a small
  // total. Nothing is stored in out before this test passes.
  if (total > length || n + sizeof(pdu) != total) return CYM_ERROR_FAILURE;
  out.sequence = CYMGetBE32(pdu.sequence);
  out.clusterid = CYMGetBE32(pdu.location.clusterid);
  out.datacenterid = CYMGetBE32(pdu.location.datacenterid);
  out.nodeid = CYMGetBE32(pdu.location.nodeid);
  out.jno = CYMGetBE16(pdu.location.worda);
  out.pid = CYMGetBE32(pdu.pid);
  out.guard = CYMGetBE16(pdu.guard);
  out.name.assign(msg + sizeof(pdu), static_cast<size_t>(n));
  return CYM_OK;
}

int ZOLMParseRegisterResponse(const char* msg, size_t length, CZOLMRegisterResponse& out) {
  ZOLMRegisterResponsePDU pdu;
  if (ZOLMReadPdu(msg, length, pdu) != CYM_OK) return CYM_ERROR_FAILURE;
  const uint64_t total = CYMGetBE16(pdu.length);
  const uint64_t n = CYMGetBE16(pdu.jsonlength);
  // The same rule as for requests: the JSON text must fill exactly what the declared length leaves
  // after the fixed part.
  if (total > length || n + sizeof(pdu) != total) return CYM_ERROR_FAILURE;
  out.sequence = CYMGetBE32(pdu.sequence);
  out.result = CYMGetBE16(pdu.result);
  out.proxy = CYMGetBE16(pdu.proxy);
  out.clusterid = CYMGetBE32(pdu.clusterid);
  out.datacenterid = CYMGetBE32(pdu.datacenterid);
  out.autoconnect = CYMGetBE16(pdu.autoconnect);
  out.settings.ZOLMSHMSize = CYMGetBE32(pdu.shmsize);
  out.settings.ZOLMSendBufferSize = CYMGetBE32(pdu.sendbuffersize);
  out.settings.ZOLMRcvBufferSize = CYMGetBE32(pdu.rcvbuffersize);
  out.settings.ReConnectInMs = CYMGetBE32(pdu.reconnectms);
  out.settings.ZOLMTransportTimeOutCounter = CYMGetBE32(pdu.timeoutcounter);
  out.settings.ZOLMTransportEchoTimeOutInMs = CYMGetBE32(pdu.echotimeoutms);
  out.nodeid = CYMGetBE32(pdu.nodeid);
  out.dynamic = CYMGetBE32(pdu.dynamic);
  // For an unknown address family the type already in out.dataaddr decides the reading, so the
  // state of the passed object matters here.
  pdu_to_inetaddr(&pdu.dataaddr, out.dataaddr);
  out.json.assign(msg + sizeof(pdu), static_cast<size_t>(n));
  return CYM_OK;
}

// ------------------------------------------------------------ service side

CYMString ZOLMPrintableText(const CYMString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  CYMString out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned cast a byte such as 0xE9 could be negative and index outside kHex. As
    // 233 it gives 14 and 9, written as \xE9.
    const unsigned char b = static_cast<unsigned char>(c);
    // Backslashes are doubled so that an escape in the output cannot be confused with the same
    // characters in the input.
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Applies the tests in a fixed order, and the first one that matches decides the answer. The order
// matters: moving a test changes which decision a request with several problems receives. Apart
// from the callbacks in context it works on its arguments alone and changes no registration state.
ZOLMRegisterDecision ZOLMCheckRegisterRequest(const char* msg, size_t length, const CZOLMRegisterContext& context,
                                              CZOLMRegisterRequest& request) {
  CZOLMRegisterRequest r;
  if (ZOLMParseRegisterRequest(msg, length, r) != CYM_OK) {
    CYM_TRACE(1, "ZOLMCheckRegisterRequest, register request of " << static_cast<unsigned long>(length)
                                                                   << " bytes fails its size rule, dropped");
    return ZOLM_REGISTER_DROP;
  }
  // Filled as soon as the record parses, so the caller has the sequence and ids at hand even for a
  // refusal. After a drop, request is unchanged.
  request = r;
  if (!context.boundToNode) return ZOLM_REGISTER_REFUSE;
  if (r.guard != context.guard) {
    // The name comes from the peer, so it is escaped to keep control characters out of the trace.
    CYM_TRACE(1, "ZOLMCheckRegisterRequest, wrong register guard " << r.guard << " from " << ZOLMPrintableText(r.name));
    return ZOLM_REGISTER_REFUSE;
  }
  // A process that resends after being accepted, with the same jno and name, is a repeat. It skips
  // the holder test below, which could otherwise refuse it because of its own earlier claim.
  const bool repeat = context.accepted && r.jno == context.acceptedJno && r.name == context.acceptedName;
  // Both callbacks are optional. Without jnoHeld no number counts as held, and without mayTakeOver
  // a held number is refused.
  if (!repeat && context.jnoHeld && context.jnoHeld(r.jno)) {
    if (context.fastLogin && context.mayTakeOver && context.mayTakeOver(r.jno)) return ZOLM_REGISTER_TAKEOVER;
    if (context.fastLogin) CYM_TRACE(0, "ZOLMCheckRegisterRequest, jno " << r.jno << " is held by another owner, refused");
    return ZOLM_REGISTER_REFUSE;
  }
  const CZOLMNodeAddress& node = context.node;
  if (r.clusterid != node.GetClusterId() || r.datacenterid != node.GetDataCenterId() ||
      r.nodeid != node.GetNodeId()) {
    // This constructor takes the datacenter first, while SetLocation takes the cluster first; both
    // are plain integers, so the compiler will not notice a swap.
    CZOLMNodeAddress asked(r.datacenterid, r.clusterid, r.nodeid);
    printf("ZOLMServerEndpoint::HandleRegisterRequest, wrong location, %s %s\n", node.ToString().c_str(),
           asked.ToString().c_str());
    return ZOLM_REGISTER_REFUSE;
  }
  // A request without a name gets its own decision, separate from a refusal, and only after guard
  // and location have matched.
  if (r.name.empty()) return ZOLM_REGISTER_NO_ANSWER;
  // Tested before the repeat flag is used, so a resend on an already registered context yields
  // ALREADY and not REPEAT.
  if (context.registered) {
    printf("HandleRegisterRequest m_isregister=%d\n", 1);
    return ZOLM_REGISTER_ALREADY;
  }
  return repeat ? ZOLM_REGISTER_REPEAT : ZOLM_REGISTER_ACCEPT;
}

// ------------------------------------------------------------ process side

CZOLMRegisterClient::CZOLMRegisterClient(IZOLMRegisterClientSink* sink)
    : CZOLMRegisterClient(sink, ZOLMGetRegisterGuard()) {}

CZOLMRegisterClient::CZOLMRegisterClient(IZOLMRegisterClientSink* sink, uint16_t guard)
    : m_sink(sink), m_guard(guard) {}

// The timer was given a raw pointer to this object, so it must not fire after destruction.
CZOLMRegisterClient::~CZOLMRegisterClient() { m_timer.Cancel(); }

void CZOLMRegisterClient::SetLocation(uint32_t clusterid, uint32_t datacenterid, uint32_t nodeid, uint16_t jno) {
  m_request.clusterid = clusterid;
  m_request.datacenterid = datacenterid;
  m_request.nodeid = nodeid;
  m_request.jno = jno;
}

void CZOLMRegisterClient::SetProcess(const CYMString& name, uint32_t pid) {
  m_request.name = name;
  m_request.pid = pid;
}

int CZOLMRegisterClient::Start() {
  // A refusal is final for this object: later calls report success but send nothing.
  if (m_state == STATE_ENDED) return CYM_OK;
  // A new link registers anew.
  m_state = STATE_REGISTERING;
  // The result is ignored on purpose of the retry scheme: if this send fails, the timer's next
  // tick sends again.
  SendRegisterRequest();
  return m_timer.Schedule(this, m_interval, 0);
}

// Leaves m_state alone, so a response that arrives after Stop is still processed, and Start can
// begin a new round.
void CZOLMRegisterClient::Stop() { m_timer.Cancel(); }

int CZOLMRegisterClient::SendRegisterRequest() {
  if (!m_sink) return CYM_ERROR_FAILURE;
  // Every attempt gets a new number, which ties a response to one attempt. After three sends
  // m_sequence is 3 higher, and a success that answers the second is ignored.
  m_request.sequence = ++m_sequence;
  m_request.guard = m_guard;
  CYMMessageBlock* block = nullptr;
  int rv = ZOLMBuildRegisterRequest(m_request, block);
  if (rv != CYM_OK) return rv;
  // The block is freed when this method returns, so the sink must not hold on to the reference it
  // is given.
  std::unique_ptr<CYMMessageBlock> owned(block);
  return m_sink->SendRegisterRequest(*block);
}

void CZOLMRegisterClient::OnTimer(CYMTimerWrapperID*) {
  if (m_state == STATE_REGISTERING) {
    SendRegisterRequest();
  } else {
    m_timer.Cancel();
  }
}

// Processes a response in steps: size check, refusal, sequence match, settings, then the record.
// Each early return leaves the later steps undone, and the return value tells the caller how far
// it got.
ZOLMRegisterOutcome CZOLMRegisterClient::HandleRegisterResponse(const char* msg, size_t length) {
  CZOLMRegisterResponse r;
  if (ZOLMParseRegisterResponse(msg, length, r) != CYM_OK) {
    CYM_TRACE(1, "CZOLMRegisterClient::HandleRegisterResponse, response of " << static_cast<unsigned long>(length)
                                                                            << " bytes fails its size rule, dropped");
    return ZOLM_REGISTER_RESPONSE_DROPPED;
  }
  if (!m_sink) return ZOLM_REGISTER_RESPONSE_IGNORED;
  // A refusal is honoured whatever its sequence number, so even an answer to an older attempt ends
  // the client.
  if (r.result != 0) {
    // Timer and state are settled before the sink is called, so code run from the callback already
    // finds the client ended.
    m_timer.Cancel();
    m_state = STATE_ENDED;
    m_sink->OnRegisterRefused(r);
    return ZOLM_REGISTER_RESPONSE_REFUSED;
  }
  if (r.sequence != m_sequence) return ZOLM_REGISTER_RESPONSE_IGNORED;

  // Settings, flags and the data-service address count even when the
  // record that follows does not parse.
  CYMString record = r.json;
  // The earlier record is carried over, so a response with an empty record updates the settings
  // without wiping the record known so far. A new record replaces it further down, after
  // OnRegisterSettings has run.
  r.json = m_record;
  m_response = r;
  printf("%s HandleRegisterResponse4 , dataaddr=%s\n", m_request.name.c_str(), r.dataaddr.ToString().c_str());
  m_sink->OnRegisterSettings(m_response);

  Json::Value value;
  if (!record.empty()) {
    m_record = record;
    m_response.json = record;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(record.data(), record.data() + record.size(), &value, &errors)) {
      CYM_TRACE(1, "CZOLMRegisterClient::HandleRegisterResponse, record of " << m_request.name
                                                                          << " does not parse: " << errors);
      // Neither state nor timer is touched, so a client that is still registering asks again at
      // the next tick under a new sequence number.
      return ZOLM_REGISTER_RESPONSE_BAD_RECORD;
    }
  }
  m_state = STATE_REGISTERED;
  m_timer.Cancel();
  // A null pointer tells the sink that this response brought no record, though m_response.json may
  // still hold an earlier one. The value is a local, so the pointer is good only during the call.
  m_sink->OnRegistered(m_response, record.empty() ? nullptr : &value);
  return ZOLM_REGISTER_RESPONSE_REGISTERED;
}

}  // namespace utils
}  // namespace zolm
