/*
 * Builds, frames, reads and checks binary messages that start with a 16-bit type and a 16-bit
 * total length, both big-endian. The builders return newly allocated blocks with all lengths
 * filled in, and the readers check sizes before they set their outputs. A static catalogue says,
 * for each known type, who receives it on either side and which size rule applies there.
 * ZOLMCheckMessage looks a message up in it and decides whether to accept, ignore or drop. A
 * receiver would first cut a message out of its byte stream with ZOLMFrameMessage and then have it
 * checked.
 */
#include "ZOLMMessage.h"

#include <cstdio>
#include <cstring>

namespace zolm {
namespace utils {

// ------------------------------------------------------------ header

int ZOLMReadHeader(const void* msg, size_t length, ZOLMMessageHeader& out) {
  // Only the presence of a full header is tested here. The length fields inside it are returned as
  // they came and are not compared with the bytes given.
  if (!msg || length < kZOLMHeaderSize) return CYM_ERROR_FAILURE;
  const auto* p = static_cast<const uint8_t*>(msg);
  // The fields lie at offsets 0, 2, 4 and 8 in big-endian order. For example, the bytes 00 1D 00
  // 10 at the start give type 29 and length 16.
  out.type = CYMGetBE16(p);
  out.length = CYMGetBE16(p + 2);
  out.argument = CYMGetBE32(p + 4);
  out.datalength = CYMGetBE32(p + 8);
  return CYM_OK;
}

// The target must have room for a whole header. `total` counts header and body together, while
// `datalength` counts the body alone.
void ZOLMWriteHeader(void* out, uint16_t type, uint16_t total, uint32_t argument, uint32_t datalength) {
  auto* p = static_cast<uint8_t*>(out);
  CYMPutBE16(p, type);
  CYMPutBE16(p + 2, total);
  CYMPutBE32(p + 4, argument);
  CYMPutBE32(p + 8, datalength);
}

// ------------------------------------------------------------ framing

long ZOLMFrameMessage(const char* data, size_t length, size_t limit) {
  if (!data || length < kZOLMFrameMinimum) return 0;
  size_t total = ZOLMGetMessageLength(data);
  // This comes before the test for missing bytes, so a bad length is reported at once instead of
  // making the caller wait for data. A total below the minimum, zero above all, would also let a
  // caller's loop advance too little or not at all.
  if (total < kZOLMFrameMinimum || total > limit) return kZOLMFrameBroken;
  if (total > length) return 0;
  return static_cast<long>(total);
}

// ------------------------------------------------------------ building

namespace {

// An owned block of `size` zero bytes with its write position at the end.
CYMMessageBlock* ZeroBlock(size_t size) {
  auto* block = new CYMMessageBlock(size);
  // The builders set only some of the fields, and this makes all others zero on the wire.
  memset(block->GetTopLevelWritePtr(), 0, size);
  block->AdvanceTopLevelWritePtr(size);
  return block;
}

}  // namespace

// Makes one contiguous block of header and body and hands it over through `out`, which the caller
// then owns. On an error `out` is left as it was.
int ZOLMBuildMessage(uint16_t type, uint32_t argument, const void* data, size_t length, CYMMessageBlock*& out) {
  // A null pointer is allowed only with a length of zero, which gives a message of the bare
  // header. The size limit also protects the cast below: header plus body must fit the 16-bit
  // length field, that is 65535.
  if (length > kZOLMMaxBodySize || (length > 0 && !data)) return CYM_ERROR_INVALID_ARG;
  const size_t total = kZOLMHeaderSize + length;
  auto* block = new CYMMessageBlock(total);
  char* p = block->GetTopLevelWritePtr();
  ZOLMWriteHeader(p, type, static_cast<uint16_t>(total), argument, static_cast<uint32_t>(length));
  if (length > 0) memcpy(p + kZOLMHeaderSize, data, length);
  // The write position moves only after everything is in place, since `p` was taken as the start
  // of the free space.
  block->AdvanceTopLevelWritePtr(total);
  out = block;
  return CYM_OK;
}

// The same message, with the body taken from a chain of blocks. The chain is flattened into one
// new block and is itself only read, so it stays with the caller.
int ZOLMBuildMessage(uint16_t type, uint32_t argument, const CYMMessageBlock& body, CYMMessageBlock*& out) {
  const size_t length = body.GetChainedLength();
  if (length > kZOLMMaxBodySize) return CYM_ERROR_INVALID_ARG;
  const size_t total = kZOLMHeaderSize + length;
  auto* block = new CYMMessageBlock(total);
  char* p = block->GetTopLevelWritePtr();
  ZOLMWriteHeader(p, type, static_cast<uint16_t>(total), argument, static_cast<uint32_t>(length));
  p += kZOLMHeaderSize;
  // The block was sized from GetChainedLength, so the lengths added up here must match it. For a
  // chain of 10 and 20 bytes, the first part lands right after the header, the second 10 bytes
  // further on, and the total is the header size plus 30.
  for (const CYMMessageBlock* b = &body; b; b = b->GetNext()) {
    memcpy(p, b->GetTopLevelReadPtr(), b->GetTopLevelLength());
    p += b->GetTopLevelLength();
  }
  block->AdvanceTopLevelWritePtr(total);
  out = block;
  return CYM_OK;
}

// Makes a zero-filled message of exactly `size` bytes with only type and total length set; the
// caller fills in the rest through the read pointer. A size outside the allowed range gives
// nullptr, so callers with a variable size must test for it.
CYMMessageBlock* ZOLMBuildFixedMessage(uint16_t type, size_t size) {
  if (size < kZOLMFrameMinimum || size > kZOLMMaxMessageSize) return nullptr;
  CYMMessageBlock* block = ZeroBlock(size);
  char* p = block->GetTopLevelReadPtr();
  CYMPutBE16(p, type);
  // The size test above is what keeps this cast from losing bits; `size` is the whole message, not
  // the part after the header.
  CYMPutBE16(p + 2, static_cast<uint16_t>(size));
  return block;
}

// A fixed message with its single result field filled in big-endian order; ZOLMReadResult is the
// counterpart.
CYMMessageBlock* ZOLMBuildResultMessage(uint16_t type, uint32_t result) {
  CYMMessageBlock* block = ZOLMBuildFixedMessage(type, sizeof(ZOLMResultPDU));
  auto* pdu = reinterpret_cast<ZOLMResultPDU*>(block->GetTopLevelReadPtr());
  CYMPutBE32(pdu->result, result);
  return block;
}

// The value field stays zero, as ZeroBlock left it, so ZOLMReadKeepAlive yields 0 for such a
// message.
CYMMessageBlock* ZOLMBuildKeepAlive() { return ZOLMBuildFixedMessage(ZOLM_KEEPALIVE, sizeof(ZOLMKeepAlivePdu)); }

CYMMessageBlock* ZOLMBuildProcessInitNotify(uint32_t initflag, const CYMString& name) {
  // The name follows the fixed part directly and has no terminating zero; its end is known only
  // from namelength.
  const size_t total = sizeof(ProcessInitNotifyPdu) + name.size();
  CYMMessageBlock* block = ZOLMBuildFixedMessage(ZOLM_PROCESS_INIT_NOTIFY, total);
  // The size varies with the name, so a name too long for one message ends here with nullptr.
  if (!block) return nullptr;
  char* p = block->GetTopLevelReadPtr();
  auto* pdu = reinterpret_cast<ProcessInitNotifyPdu*>(p);
  CYMPutBE32(pdu->initflag, initflag);
  CYMPutBE32(pdu->namelength, static_cast<uint32_t>(name.size()));
  memcpy(p + sizeof(ProcessInitNotifyPdu), name.data(), name.size());
  return block;
}

// ------------------------------------------------------------ reading

int ZOLMReadKeepAlive(const char* msg, size_t length, uint32_t& value) {
  ZOLMKeepAlivePdu pdu;
  if (ZOLMReadPdu(msg, length, pdu) != CYM_OK) return CYM_ERROR_FAILURE;
  value = CYMGetBE32(pdu.value);
  return CYM_OK;
}

int ZOLMReadResult(const char* msg, size_t length, uint32_t& result) {
  ZOLMResultPDU pdu;
  if (ZOLMReadPdu(msg, length, pdu) != CYM_OK) return CYM_ERROR_FAILURE;
  result = CYMGetBE32(pdu.result);
  return CYM_OK;
}

int ZOLMReadProcessInitNotify(const char* msg, size_t length, uint32_t& initflag, CYMString& name) {
  ProcessInitNotifyPdu pdu;
  if (ZOLMReadPdu(msg, length, pdu) != CYM_OK) return CYM_ERROR_FAILURE;
  // Held in 64 bits so that the sum in the next test cannot wrap. A claimed length of 0xFFFFFFFF
  // stays a huge number and is refused, where 32-bit arithmetic could turn it into a small one.
  const uint64_t n = CYMGetBE32(pdu.namelength);
  // Bytes left over after the name are tolerated; a name reaching past the given bytes is not.
  if (sizeof(pdu) + n > length) return CYM_ERROR_FAILURE;
  // Both outputs are set only after all tests have passed, so a failed read leaves the caller's
  // values unchanged. A name length of zero is valid and gives an empty name.
  initflag = CYMGetBE32(pdu.initflag);
  name.assign(msg + sizeof(pdu), static_cast<size_t>(n));
  return CYM_OK;
}

// ------------------------------------------------------------ catalogue

namespace {

// Short names that keep the table rows below readable. The last three rename rules whose own names
// are longer: BODY wants an exact body length, WITHIN an upper bound, and PACKET the packet
// layout.
constexpr ZOLMDirection P2S = ZOLM_DIR_P2S;
constexpr ZOLMDirection S2P = ZOLM_DIR_S2P;
constexpr ZOLMDirection BOTH = ZOLM_DIR_BOTH;
constexpr ZOLMSizeRule ANY = ZOLM_SIZE_ANY;
constexpr ZOLMSizeRule EXACT = ZOLM_SIZE_EXACT;
constexpr ZOLMSizeRule MIN = ZOLM_SIZE_MIN;
constexpr ZOLMSizeRule BODY = ZOLM_SIZE_BODY;
constexpr ZOLMSizeRule WITHIN = ZOLM_SIZE_BODY_WITHIN;
constexpr ZOLMSizeRule PACKET = ZOLM_SIZE_PACKET;

// Receivers.
const char* const kManager = "process-side manager";
const char* const kEndpoint = "process endpoint";
// The "no effect" texts still count as receivers. Since they are not null, such a message is
// judged by its size rule and accepted, where a null receiver would make ZOLMCheckMessage ignore
// it.
const char* const kNoEffect = "process endpoint (no effect)";
const char* const kManagerNoEffect = "process-side manager (no effect)";

// The two receivers and the two rules are given process side first, service side second.
// ZOLMCheckMessage picks from both pairs with the same side index, so this order must match the
// values of ZOLMSide.
#define CONTROL(type, name, dir, size, prx, svc, prule, srule) \
  { type, name, dir, ZOLM_FAMILY_CONTROL, size, {prx, svc}, {prule, srule} }
// A family message to the service's feature channel.
#define TO_SERVICE(type, name, family, channel) \
  { type, name, P2S, family, kZOLMHeaderSize, {nullptr, channel}, {ANY, BODY} }
// A family message to the process's feature library.
#define TO_PROCESS(type, name, family, library) \
  { type, name, S2P, family, kZOLMHeaderSize, {library, nullptr}, {BODY, ANY} }

// The table is the single source for what is known about a type. Each type must appear once, since
// the index would keep only the last of two rows, and must not exceed kZOLMServiceMaxType. The
// size column matters only to the EXACT and MIN rules: type 33 with size 12 and EXACT passes at 12
// bytes and fails at 13, while type 28 with size 10 and MIN passes at 10 and above.
const ZOLMMessageInfo kCatalogue[] = {
    CONTROL(0, "register request", P2S, 60, kManagerNoEffect, kEndpoint, ANY, ZOLM_SIZE_REGISTER),
    CONTROL(1, "register response", S2P, 76, kManager, nullptr, ZOLM_SIZE_REGISTER_RESPONSE, ANY),
    CONTROL(22, "kill process request", P2S, 12, nullptr, kEndpoint, ANY, BODY),
    CONTROL(23, "start process request", P2S, 12, nullptr, kEndpoint, ANY, BODY),
    CONTROL(25, "restart process request", P2S, 12, nullptr, kEndpoint, ANY, BODY),
    CONTROL(26, "shutdown request", P2S, 8, nullptr, "process manager (stop all processes)", ANY, ANY),
    CONTROL(27, "process init notify", P2S, 16, nullptr, kEndpoint, ANY, ZOLM_SIZE_INIT_NOTIFY),
    CONTROL(28, "change proxy", S2P, 10, kManager, nullptr, MIN, ANY),
    CONTROL(29, "keepalive", S2P, 16, kManager, nullptr, MIN, ANY),
    CONTROL(30, "boot end notify", S2P, 12, kManager, nullptr, BODY, ANY),
    CONTROL(32, "update process notify", S2P, 12, kManager, nullptr, BODY, ANY),
    CONTROL(33, "kill process response", S2P, 12, kManager, nullptr, EXACT, ANY),
    CONTROL(34, "start process response", S2P, 12, kManager, nullptr, EXACT, ANY),
    CONTROL(35, "restart process response", S2P, 12, kManager, nullptr, EXACT, ANY),
    CONTROL(40, "add peer node", P2S, 80, nullptr, kNoEffect, ANY, ANY),
    CONTROL(41, "remove peer node", P2S, 80, nullptr, kNoEffect, ANY, ANY),
    CONTROL(42, "send packet", BOTH, 92, kManager, "packet handler", PACKET, PACKET),
    CONTROL(43, "send packet to peer node", BOTH, 92, kManager, kNoEffect, PACKET, ANY),
    CONTROL(44, "start discovery", P2S, 8, nullptr, kNoEffect, ANY, ANY),
    CONTROL(45, "stop discovery", P2S, 8, nullptr, kNoEffect, ANY, ANY),
    CONTROL(49, "add node notify", S2P, 160, "node table", nullptr, MIN, ANY),
    CONTROL(50, "update node notify", S2P, 160, "node table", nullptr, MIN, ANY),
    CONTROL(51, "remove node notify", S2P, 160, "node table", nullptr, MIN, ANY),
    CONTROL(60, "shutdown process request", S2P, 12, kManager, nullptr, MIN, ANY),
    CONTROL(61, "shutdown process response", P2S, 8, nullptr, kEndpoint, ANY, ANY),
    CONTROL(68, "send packet broadcast", BOTH, 92, kManager, "application server (broadcast)", PACKET, PACKET),
    CONTROL(71, "register notify", S2P, 24, kManagerNoEffect, nullptr, EXACT, ANY),
    CONTROL(72, "unregister notify", S2P, 24, kManagerNoEffect, nullptr, EXACT, ANY),
    CONTROL(73, "data", BOTH, 92, kManager, "data server", PACKET, PACKET),

    {80, "add config", BOTH, ZOLM_FAMILY_CONFIG, 12, {"configuration library", "configuration channel"}, {BODY, BODY}},
    {81, "remove config", BOTH, ZOLM_FAMILY_CONFIG, 12, {"configuration library", "configuration channel"}, {BODY, BODY}},
    {82, "update config", BOTH, ZOLM_FAMILY_CONFIG, 12, {"configuration library", "configuration channel"}, {BODY, BODY}},

    TO_PROCESS(95, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_SERVICE(96, "send NETCONF data", ZOLM_FAMILY_NETCONF, "NETCONF client-library channel"),
    TO_SERVICE(97, "start connect", ZOLM_FAMILY_NETCONF, "NETCONF client-library channel"),
    TO_SERVICE(98, "disconnect", ZOLM_FAMILY_NETCONF, "NETCONF client-library channel"),
    TO_PROCESS(99, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_PROCESS(100, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_PROCESS(101, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_SERVICE(102, "server-library reply", ZOLM_FAMILY_NETCONF, "NETCONF bridge"),
    TO_SERVICE(103, "start server", ZOLM_FAMILY_NETCONF, "NETCONF bridge"),
    TO_SERVICE(104, "stop server", ZOLM_FAMILY_NETCONF, "NETCONF bridge"),
    TO_SERVICE(105, "authentication response", ZOLM_FAMILY_NETCONF, "NETCONF bridge"),
    TO_PROCESS(106, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_PROCESS(107, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_PROCESS(108, "NETCONF client message", ZOLM_FAMILY_NETCONF, "NETCONF client library"),
    TO_SERVICE(109, "disconnect", ZOLM_FAMILY_NETCONF, "NETCONF bridge"),

    TO_SERVICE(110, "register command", ZOLM_FAMILY_OAM, "OAM channel"),
    TO_SERVICE(111, "OAM command", ZOLM_FAMILY_OAM, "OAM channel"),
    TO_SERVICE(112, "CLI print", ZOLM_FAMILY_OAM, "OAM channel"),
    TO_SERVICE(113, "end mode", ZOLM_FAMILY_OAM, "OAM channel"),
    // The service's OAM client also takes 114 from a process.
    {114, "execute command", BOTH, ZOLM_FAMILY_OAM, 12, {"OAM library", "OAM client"}, {BODY, BODY}},
    TO_PROCESS(116, "notify", ZOLM_FAMILY_OAM, "OAM library"),
    TO_PROCESS(117, "write command", ZOLM_FAMILY_OAM, "OAM library"),
    TO_PROCESS(118, "commit command", ZOLM_FAMILY_OAM, "OAM library"),
    TO_SERVICE(119, "CLI print end", ZOLM_FAMILY_OAM, "OAM channel"),

    TO_SERVICE(127, "register API", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(128, "API response", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_PROCESS(129, "API request", ZOLM_FAMILY_WEBSERVER, "web server library"),
    TO_SERVICE(130, "add API documentation tag", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(131, "remove API documentation tag", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(132, "add API documentation path", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(133, "remove API documentation path", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(134, "add API documentation definition", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(135, "remove API documentation definition", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(136, "web server message", ZOLM_FAMILY_WEBSERVER, "web server channel"),

    TO_SERVICE(141, "send WebSocket data", ZOLM_FAMILY_WEBCLIENT, "web client channel"),
    TO_PROCESS(142, "WebSocket data received", ZOLM_FAMILY_WEBCLIENT, "web client library"),
    TO_SERVICE(143, "remove HTTP session", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(144, "HTTP response", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    TO_SERVICE(145, "disconnect", ZOLM_FAMILY_WEBCLIENT, "web client channel"),
    TO_SERVICE(146, "HTTP request", ZOLM_FAMILY_WEBCLIENT, "web client channel"),
    TO_SERVICE(147, "upgrade to WebSocket", ZOLM_FAMILY_WEBCLIENT, "web client channel"),
    TO_SERVICE(148, "connect to web server", ZOLM_FAMILY_WEBCLIENT, "web client channel"),
    TO_PROCESS(149, "data received", ZOLM_FAMILY_WEBCLIENT, "web client library"),
    TO_PROCESS(150, "connected", ZOLM_FAMILY_WEBCLIENT, "web client library"),
    TO_PROCESS(151, "disconnected", ZOLM_FAMILY_WEBCLIENT, "web client library"),
    TO_PROCESS(152, "WebSocket disconnected", ZOLM_FAMILY_WEBCLIENT, "web client library"),
    TO_PROCESS(153, "WebSocket open", ZOLM_FAMILY_WEBCLIENT, "web client library"),

    TO_SERVICE(154, "register event", ZOLM_FAMILY_SCRIPT, "script application channel"),
    TO_SERVICE(155, "post event", ZOLM_FAMILY_SCRIPT, "script application channel"),
    TO_PROCESS(156, "post event", ZOLM_FAMILY_SCRIPT, "script language library"),
    TO_SERVICE(157, "create application", ZOLM_FAMILY_SCRIPT, "script application channel"),
    TO_SERVICE(158, "destroy application", ZOLM_FAMILY_SCRIPT, "script application channel"),
    TO_PROCESS(159, "reply", ZOLM_FAMILY_SCRIPT, "script language library"),
    TO_SERVICE(160, "add include path", ZOLM_FAMILY_SCRIPT, "script application channel"),

    TO_SERVICE(161, "open database", ZOLM_FAMILY_SYSDB, "system database channel"),
    TO_PROCESS(162, "reply", ZOLM_FAMILY_SYSDB, "system database library"),
    TO_SERVICE(164, "insert", ZOLM_FAMILY_SYSDB, "system database channel"),
    TO_SERVICE(165, "remove", ZOLM_FAMILY_SYSDB, "system database channel"),
    TO_SERVICE(166, "lookup", ZOLM_FAMILY_SYSDB, "system database channel"),
    TO_PROCESS(167, "lookup request", ZOLM_FAMILY_SYSDB, "system database library"),
    TO_SERVICE(168, "dump", ZOLM_FAMILY_SYSDB, "system database channel"),
    TO_PROCESS(169, "dump request", ZOLM_FAMILY_SYSDB, "system database library"),
    TO_PROCESS(174, "system database message", ZOLM_FAMILY_SYSDB, "system database library"),
    TO_PROCESS(175, "remove request", ZOLM_FAMILY_SYSDB, "system database library"),
    // The service also sends 176 (update request); the process side ignores it.
    {176, "update", BOTH, ZOLM_FAMILY_SYSDB, 12, {nullptr, "system database channel"}, {ANY, BODY}},

    TO_PROCESS(177, "set level", ZOLM_FAMILY_SYSLOG, "syslog library"),
    TO_SERVICE(178, "trace text", ZOLM_FAMILY_SYSLOG, "syslog channel"),
    TO_SERVICE(179, "reply", ZOLM_FAMILY_SYSLOG, "syslog channel"),
    TO_PROCESS(180, "start notify", ZOLM_FAMILY_SYSLOG, "syslog library"),

    TO_PROCESS(182, "WebSocket request", ZOLM_FAMILY_WEBSERVER, "web server library"),
    TO_SERVICE(183, "send WebSocket data", ZOLM_FAMILY_WEBSERVER, "web server channel"),
    // Sent by processes; the service takes no such message.
    {184, "register WebSocket", P2S, ZOLM_FAMILY_WEBSERVER, 12, {nullptr, nullptr}, {ANY, ANY}},

    CONTROL(185, "add link", S2P, 136, kManagerNoEffect, nullptr, ANY, ANY),
    CONTROL(186, "update link", S2P, 136, kManagerNoEffect, nullptr, ANY, ANY),
    CONTROL(187, "remove link", S2P, 136, kManagerNoEffect, nullptr, ANY, ANY),
    CONTROL(188, "update local node info", S2P, 160, kManager, nullptr, MIN, ANY),
    CONTROL(198, "add application", S2P, 232, "application table", nullptr, MIN, ANY),
    CONTROL(199, "update application", S2P, 232, "application table", nullptr, MIN, ANY),
    CONTROL(200, "remove application", S2P, 232, "application table", nullptr, MIN, ANY),
    CONTROL(204, "PPP", BOTH, 12, "PPP link", "PPP link", WITHIN, WITHIN),
    CONTROL(207, "client data channel notify", P2S, 32, nullptr, kEndpoint, ANY, MIN),
};

#undef CONTROL
#undef TO_SERVICE
#undef TO_PROCESS

constexpr size_t kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

// Index by type, built once from the table.
struct CCatalogueIndex {
  // One slot more than the highest type, so that the highest type itself can be an index. Slots
  // without a row stay null, which is how unknown types are recognised.
  const ZOLMMessageInfo* byType[kZOLMServiceMaxType + 1] = {};
  CCatalogueIndex() {
    // The loop must bind by reference: the stored pointers have to lead into the static table, not
    // to a loop copy that is gone after each step.
    for (const ZOLMMessageInfo& info : kCatalogue) byType[info.type] = &info;
  }
};

const CCatalogueIndex& Index() {
  // Built on the first call. C++ makes other threads wait while a function-local static is being
  // constructed, so no caller sees a half-filled index.
  static const CCatalogueIndex index;
  return index;
}

// The rule applied to a message whose total length `total` does not pass
// the bytes given.
bool PassesRule(ZOLMSizeRule rule, size_t size, const uint8_t* p, uint64_t total) {
  // Each rule that reads a length field first tests that `total` covers the fixed part, and &&
  // stops there if it does not. Because the caller has made sure that `total` bytes are present,
  // no read goes past the buffer.
  switch (rule) {
    case ZOLM_SIZE_ANY:
      return true;
    case ZOLM_SIZE_EXACT:
      return total == size;
    case ZOLM_SIZE_MIN:
      return total >= size;
    case ZOLM_SIZE_BODY:
      // The body length at offset 8 plus the header must equal the total exactly. The sum is made
      // in 64 bits, so a body length near the 32-bit limit cannot wrap round to a matching small
      // number.
      return total >= kZOLMHeaderSize && CYMGetBE32(p + 8) + uint64_t(kZOLMHeaderSize) == total;
    case ZOLM_SIZE_BODY_WITHIN:
      // Unlike the rule above, this one allows bytes after the declared body.
      return total >= kZOLMHeaderSize && CYMGetBE32(p + 8) + uint64_t(kZOLMHeaderSize) <= total;
    case ZOLM_SIZE_REGISTER:
      // The variable part follows 60 fixed bytes and its 32-bit length is at offset 56. A total of
      // 75 passes only if that field says 15.
      return total >= 60 && CYMGetBE32(p + 56) + uint64_t(60) == total;
    case ZOLM_SIZE_REGISTER_RESPONSE:
      // Here the fixed part is 76 bytes and the count at offset 20 has only 16 bits. A total of
      // 100 passes only if the count is 24.
      return total >= 76 && CYMGetBE16(p + 20) + uint64_t(76) == total;
    case ZOLM_SIZE_INIT_NOTIFY:
      // The name length is at offset 12. A name of 5 bytes needs a total of at least 21, and 24
      // passes as well, which agrees with ZOLMReadProcessInitNotify in allowing spare bytes.
      return total >= 16 && CYMGetBE32(p + 12) + uint64_t(16) <= total;
    case ZOLM_SIZE_PACKET:
      // The payload length at offset 88 must fit behind the packet structure; here too, trailing
      // bytes are allowed.
      return total >= sizeof(ZOLMPacketPDU) && CYMGetBE32(p + 88) + uint64_t(sizeof(ZOLMPacketPDU)) <= total;
  }
  // A rule value without a case above fails, so the message is dropped rather than accepted
  // unchecked.
  return false;
}

// The process side's own words for dropped OAM and web-server messages.
void ReportProcessDrop(uint16_t type, size_t total, size_t length) {
  if (type == 114 || (type >= 116 && type <= 118)) {
    // `length` is the number of bytes given and `total` what the message claims. With less than a
    // header the claim is left out and only the byte count is printed.
    if (length < kZOLMHeaderSize) {
      printf("[ERR] OAM_PDU_NOTIFY datasize=%d,sizeof(ZOLMPDUBase)=%d\n", static_cast<int>(length),
             static_cast<int>(kZOLMHeaderSize));
    } else {
      printf("[ERR] OAM_PDU_NOTIFY pdulen=%d,msgsize=%d,sizeof(ZOLMPDUBase)=%d\n", static_cast<int>(total),
             static_cast<int>(length), static_cast<int>(kZOLMHeaderSize));
    }
  } else if (type == 129 || type == 182) {
    CYM_TRACE(0, "CZOLMManager::HandleMessage, pdulen=" << static_cast<unsigned long>(total) << ", datasize"
                                                          << static_cast<unsigned long>(length) << " fatal error");
  }
}

}  // namespace

const ZOLMMessageInfo* ZOLMGetMessageCatalogue(size_t& count) {
  // The table is static: the pointer stays valid for the whole run and the caller must not free
  // it.
  count = kCatalogueSize;
  return kCatalogue;
}

const ZOLMMessageInfo* ZOLMGetMessageInfo(uint16_t type) {
  // The range test has to come before the array access, because a 16-bit type can lie far beyond
  // the index. A type in a gap of the table, such as 2, also gives nullptr.
  return type <= kZOLMServiceMaxType ? Index().byType[type] : nullptr;
}

// Judges a message for the side that received it. ACCEPT means the side has a receiver and the
// size rule holds; IGNORE means the type is unknown or has no receiver on this side, and leaves no
// trace; DROP means the message is malformed, and is traced. The content beyond the length fields
// is not examined.
ZOLMMessageCheck ZOLMCheckMessage(ZOLMSide side, const char* msg, size_t length) {
  // Below the minimum not even type and length can be read, so this test precedes every access to
  // the bytes.
  if (!msg || length < kZOLMFrameMinimum) {
    CYM_TRACE(1, "ZOLMCheckMessage, " << static_cast<unsigned long>(length) << " bytes cannot hold a message, dropped");
    return ZOLM_MSG_DROP;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(msg);
  const uint16_t type = ZOLMGetMessageType(p);
  const size_t total = ZOLMGetMessageLength(p);
  // The two sides know different ranges of types. A type above the side's own maximum is ignored
  // even if the catalogue has a row for it.
  const uint16_t maxType = side == ZOLM_SIDE_PROCESS ? kZOLMProcessMaxType : kZOLMServiceMaxType;
  const ZOLMMessageInfo* info = type <= maxType ? ZOLMGetMessageInfo(type) : nullptr;
  // This comes before the size test, so a message not meant for this side is ignored whatever its
  // length. Type 22, for example, has no process-side receiver: the process ignores it, while the
  // service checks its body length.
  if (!info || !info->receiver[side]) return ZOLM_MSG_IGNORE;
  // The rules judge the total length; it must not promise more than is here.
  if (total <= length && total >= kZOLMFrameMinimum && PassesRule(info->rule[side], info->size, p, total)) {
    return ZOLM_MSG_ACCEPT;
  }
  CYM_TRACE(1, "ZOLMCheckMessage, " << info->name << " (type " << type << ") of " << static_cast<unsigned long>(total)
                                    << " bytes fails its size rule, dropped");
  // Runs in addition to the trace above, and prints only for a few OAM and web-server types; the
  // service side has no such report.
  if (side == ZOLM_SIDE_PROCESS) ReportProcessDrop(type, total, length);
  return ZOLM_MSG_DROP;
}

}  // namespace utils
}  // namespace zolm
