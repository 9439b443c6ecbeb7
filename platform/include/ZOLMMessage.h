// Messages of the process-service link: the 12-byte header, the framing of
// a byte stream into messages, the wire records of every message type and
// the catalogue that says who receives each type and which size it must
// have.
//
// All integers on the link are big-endian; offsets are from the first byte
// of a message. A receiver needs 8 bytes (type and total length) to frame a
// message; fixed layouts use only those two header fields and lay out their
// own fields from offset 4 or 8, body-carrying messages use the full header
// with `datalength` bytes of body behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZOLMPdu.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// ------------------------------------------------------------ sizes

constexpr size_t kZOLMHeaderSize = 12;      // the full header
constexpr size_t kZOLMFrameMinimum = 8;     // type and total length
constexpr size_t kZOLMMaxMessageSize = 65535;  // the 16-bit total length
constexpr size_t kZOLMMaxBodySize = kZOLMMaxMessageSize - kZOLMHeaderSize;  // 65523

// ------------------------------------------------------------ types

enum ZOLMMessageType : uint16_t {
  ZOLM_REGISTER_REQUEST = 0,
  ZOLM_REGISTER_RESPONSE = 1,
  ZOLM_KILL_PROCESS_REQUEST = 22,
  ZOLM_START_PROCESS_REQUEST = 23,
  ZOLM_RESTART_PROCESS_REQUEST = 25,
  ZOLM_SHUTDOWN_REQUEST = 26,
  ZOLM_PROCESS_INIT_NOTIFY = 27,
  ZOLM_CHANGE_PROXY = 28,
  ZOLM_KEEPALIVE = 29,
  ZOLM_BOOT_END_NOTIFY = 30,
  ZOLM_UPDATE_PROCESS_NOTIFY = 32,
  ZOLM_KILL_PROCESS_RESPONSE = 33,
  ZOLM_START_PROCESS_RESPONSE = 34,
  ZOLM_RESTART_PROCESS_RESPONSE = 35,
  ZOLM_ADD_PEER_NODE = 40,
  ZOLM_REMOVE_PEER_NODE = 41,
  ZOLM_SEND_PACKET = 42,
  ZOLM_SEND_PACKET_TO_PEER_NODE = 43,
  ZOLM_START_DISCOVERY = 44,
  ZOLM_STOP_DISCOVERY = 45,
  ZOLM_ADD_NODE_NOTIFY = 49,
  ZOLM_UPDATE_NODE_NOTIFY = 50,
  ZOLM_REMOVE_NODE_NOTIFY = 51,
  ZOLM_SHUTDOWN_PROCESS_REQUEST = 60,
  ZOLM_SHUTDOWN_PROCESS_RESPONSE = 61,
  ZOLM_SEND_PACKET_BROADCAST = 68,
  ZOLM_REGISTER_NOTIFY = 71,
  ZOLM_UNREGISTER_NOTIFY = 72,
  ZOLM_DATA = 73,
  ZOLM_CONFIG_ADD = 80,
  ZOLM_CONFIG_REMOVE = 81,
  ZOLM_CONFIG_UPDATE = 82,
  // NETCONF client library (95-100) and server bridge (101-109).
  ZOLM_NETCONF_CLIENT_DATA = 95,
  ZOLM_NETCONF_CLIENT_SEND = 96,
  ZOLM_NETCONF_CLIENT_CONNECT = 97,
  ZOLM_NETCONF_CLIENT_DISCONNECT = 98,
  ZOLM_NETCONF_CLIENT_CONNECTED = 99,
  ZOLM_NETCONF_CLIENT_CLOSED = 100,
  ZOLM_NETCONF_SERVER_DATA = 101,
  ZOLM_NETCONF_SERVER_SEND = 102,
  ZOLM_NETCONF_SERVER_START = 103,
  ZOLM_NETCONF_SERVER_STOP = 104,
  ZOLM_NETCONF_SERVER_AUTH_ANSWER = 105,
  ZOLM_NETCONF_SERVER_AUTH_REQUEST = 106,
  ZOLM_NETCONF_SERVER_CONNECTED = 107,
  ZOLM_NETCONF_SERVER_CLOSED = 108,
  ZOLM_NETCONF_SERVER_DISCONNECT = 109,
  // Web client.
  ZOLM_WEBCLIENT_SEND_WEBSOCKET = 141,
  ZOLM_WEBCLIENT_WEBSOCKET_DATA = 142,
  ZOLM_WEBCLIENT_DISCONNECT = 145,
  ZOLM_WEBCLIENT_HTTP_REQUEST = 146,
  ZOLM_WEBCLIENT_UPGRADE_WEBSOCKET = 147,
  ZOLM_WEBCLIENT_CONNECT = 148,
  ZOLM_WEBCLIENT_RECEIVE = 149,
  ZOLM_WEBCLIENT_CONNECT_RESULT = 150,
  ZOLM_WEBCLIENT_CLOSED = 151,
  ZOLM_WEBCLIENT_WEBSOCKET_CLOSED = 152,
  ZOLM_WEBCLIENT_WEBSOCKET_OPEN = 153,
  // Script applications.
  ZOLM_SCRIPT_REGIST_EVENT = 154,
  ZOLM_SCRIPT_POST_EVENT = 155,
  ZOLM_SCRIPT_SERVICE_POST_EVENT = 156,
  ZOLM_SCRIPT_CREATE_APP = 157,
  ZOLM_SCRIPT_DESTROY_APP = 158,
  ZOLM_SCRIPT_CREATE_ANSWER = 159,
  ZOLM_SCRIPT_ADD_INCLUDE_PATH = 160,
  // System database: requests, their answers and the notices of a change.
  ZOLM_SYSDB_OPEN = 161,
  ZOLM_SYSDB_OPEN_REPLY = 162,
  ZOLM_SYSDB_INSERT = 164,
  ZOLM_SYSDB_REMOVE = 165,
  ZOLM_SYSDB_LOOKUP = 166,
  ZOLM_SYSDB_LOOKUP_REPLY = 167,
  ZOLM_SYSDB_DUMP = 168,
  ZOLM_SYSDB_DUMP_ENTRY = 169,
  ZOLM_SYSDB_INSERT_NOTICE = 174,
  ZOLM_SYSDB_REMOVE_NOTICE = 175,
  ZOLM_SYSDB_UPDATE = 176,
  // Syslog; 181 goes between services only, never over a process link.
  ZOLM_SYSLOG_SET_LEVEL = 177,
  ZOLM_SYSLOG_TRACE_TEXT = 178,
  ZOLM_SYSLOG_REPLY = 179,
  ZOLM_SYSLOG_START_NOTIFY = 180,
  ZOLM_SYSLOG_PEER = 181,
  ZOLM_ADD_LINK = 185,
  ZOLM_UPDATE_LINK = 186,
  ZOLM_REMOVE_LINK = 187,
  ZOLM_UPDATE_LOCAL_NODE_INFO = 188,
  ZOLM_ADD_APP = 198,
  ZOLM_UPDATE_APP = 199,
  ZOLM_REMOVE_APP = 200,
  ZOLM_PPP = 204,
  ZOLM_CLIENT_DATA_CHANNEL_NOTIFY = 207,
};

// Body-carrying families: types 80 to 183.
constexpr uint16_t kZOLMFamilyFirstType = 80;
constexpr uint16_t kZOLMFamilyLastType = 183;
// Highest type each side takes at all.
constexpr uint16_t kZOLMProcessMaxType = 204;
constexpr uint16_t kZOLMServiceMaxType = 207;

// ------------------------------------------------------------ records

// The 12-byte header.
struct ZOLMPDUBase {
  uint8_t type[2];
  uint8_t length[2];      // total length, header included
  uint8_t argument[4];    // request identifier or sender's value, 0 when unused
  uint8_t datalength[4];  // bytes of body behind the header
};
static_assert(sizeof(ZOLMPDUBase) == 12, "header is 12 bytes");

// Short form: type, total 8, four zero bytes (types 26, 44, 45, 61).
struct ZOLMShortFormPDU {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
};
static_assert(sizeof(ZOLMShortFormPDU) == 8, "short form is 8 bytes");

// Name request: the header with argument 0 and the process name as body
// (kill, start, restart process). Total 12 + name length.
typedef ZOLMPDUBase ZOLMNameRequestPDU;
typedef ZOLMNameRequestPDU KillProcessPdu;
typedef ZOLMNameRequestPDU StartProcessPdu;
typedef ZOLMNameRequestPDU RestartProcessPdu;

// Result message: type, total 12, four zero bytes, result.
struct ZOLMResultPDU {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
  uint8_t result[4];  // 8
};
static_assert(sizeof(ZOLMResultPDU) == 12, "result message is 12 bytes");
typedef ZOLMResultPDU ZOLMKillProcessResponsePdu;
typedef ZOLMResultPDU ZOLMSTARTProcessResponsePdu;
typedef ZOLMResultPDU ZOLMRESTARTProcessResponsePdu;
// The value at 8 is 1 when the service's process manager launched the
// process's program.
typedef ZOLMResultPDU ZOLMOnShutdownProcessRequestPdu;

// Process init notify (27): 16 + name length bytes.
struct ProcessInitNotifyPdu {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
  uint8_t initflag[4];    // 8: 0 or 1
  uint8_t namelength[4];  // 12
  // 16: process name
};
static_assert(sizeof(ProcessInitNotifyPdu) == 16, "process init notify is 16 bytes + name");

// Change proxy (28): 0 clears, 1 sets the process's proxy flag.
struct ZOLMChangeProxyPdu {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
  uint8_t proxy[2];  // 8
};
static_assert(sizeof(ZOLMChangeProxyPdu) == 10, "change proxy is 10 bytes");

// Keepalive (29, service to process), 16 bytes; bytes 4-15 are zero when
// the service sends it. The process keeps the value at 12.
struct ZOLMKeepAlivePdu {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[8];
  uint8_t value[4];  // 12
};
static_assert(sizeof(ZOLMKeepAlivePdu) == 16, "keepalive is 16 bytes");

// Boot end notify (30) and update process notify (32): the header and a
// JSON body.
typedef ZOLMPDUBase ZOLMBootEndNotify;
typedef ZOLMPDUBase ZOLMUpdateProcessNotify;

// Add / remove peer node (40, 41), 80 bytes.
struct ZOLMAddPeerNodePdu {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved1[4];
  uint8_t ipaddr[16];    // 8: IPv6, or IPv4 in 8-11
  uint8_t port[2];       // 24
  uint8_t family[2];     // 26
  uint8_t reserved2[4];  // 28
  uint8_t value1[4];     // 32: the request's three numeric arguments, in order
  uint8_t value2[4];     // 36
  uint8_t value3[4];     // 40
  uint8_t reserved3[4];  // 44
  uint8_t name[32];      // 48: zero-padded
};
static_assert(sizeof(ZOLMAddPeerNodePdu) == 80, "peer node request is 80 bytes");

// Packet (42, 43, 68, 73): a 92-byte header, then `datalength` bytes.
struct ZOLMPacketPDU {
  uint8_t type[2];
  uint8_t length[2];  // 92 + data length
  uint8_t reserved[4];
  ZOLMNodeLocation source;       // 8
  ZOLMNodeLocation destination;  // 48
  uint8_t datalength[4];         // 88
  // 92: data
};
static_assert(sizeof(ZOLMPacketPDU) == 92, "packet header is 92 bytes");
constexpr size_t kZOLMMaxPacketData = kZOLMMaxMessageSize - sizeof(ZOLMPacketPDU);  // 65443

// PPP (204): the header with argument 0 and one PPP frame as body.
typedef ZOLMPDUBase ZOLMPPPPDU;

// Client data channel notify (207), 32 bytes.
struct ZOLMDataChannelNotifyPDU {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
  ZOLMInetAddrCommon addr;  // 8: the process's UDP data-channel address
  uint8_t channelid[4];     // 28
};
static_assert(sizeof(ZOLMDataChannelNotifyPDU) == 32, "data channel notify is 32 bytes");

// Node-to-node layouts that the process link only carries: their sizes.
constexpr size_t kZOLMRegisterNotifySize = 24;  // 71, 72
constexpr size_t kZOLMLinkStateSize = 136;      // 185-187

// ------------------------------------------------------------ header

struct ZOLMMessageHeader {
  uint16_t type = 0;
  uint16_t length = 0;
  uint32_t argument = 0;
  uint32_t datalength = 0;
};

// Type and total length of a message; the caller has at least 8 bytes.
inline uint16_t ZOLMGetMessageType(const void* msg) { return CYMGetBE16(msg); }
inline uint16_t ZOLMGetMessageLength(const void* msg) { return CYMGetBE16(static_cast<const uint8_t*>(msg) + 2); }

// Reads the 12-byte header: CYM_OK, or CYM_ERROR_FAILURE (and `out` untouched)
// when fewer than 12 bytes are given.
int ZOLMReadHeader(const void* msg, size_t length, ZOLMMessageHeader& out);
// Writes a header into the first 12 bytes of `out`.
void ZOLMWriteHeader(void* out, uint16_t type, uint16_t total, uint32_t argument, uint32_t datalength);

// ------------------------------------------------------------ framing

// Framing result when the stream cannot be cut into messages.
constexpr long kZOLMFrameBroken = -1;

// The total length of the first message of the stream when it is complete,
// 0 to wait for more bytes (fewer than 8, or fewer than the total length),
// kZOLMFrameBroken when the total length is below 8 or above `limit`: such
// a stream never frames again and its link is to be closed.
long ZOLMFrameMessage(const char* data, size_t length, size_t limit = kZOLMMaxMessageSize);

// ------------------------------------------------------------ building

// A new block holding the header (type, length + 12, argument, length) and
// `length` bytes of `data` (none when `length` is 0): CYM_OK,
// CYM_ERROR_INVALID_ARG when the body is longer than 65523 bytes (the length
// field cannot describe it) or `data` is null with a length.
int ZOLMBuildMessage(uint16_t type, uint32_t argument, const void* data, size_t length, CYMMessageBlock*& out);
// The same with a block's readable bytes as body (the block is not changed).
int ZOLMBuildMessage(uint16_t type, uint32_t argument, const CYMMessageBlock& body, CYMMessageBlock*& out);
// A fixed-layout message of `size` bytes, zero-filled, with type and total
// length written (short forms, result messages and the like).
CYMMessageBlock* ZOLMBuildFixedMessage(uint16_t type, size_t size);
// Result message (33-35, 60): type, total 12, result at 8.
CYMMessageBlock* ZOLMBuildResultMessage(uint16_t type, uint32_t result);
// Keepalive (29): 16 bytes, bytes 4-15 zero.
CYMMessageBlock* ZOLMBuildKeepAlive();
// Process init notify (27): 16 + name length bytes; null when the name
// does not fit a message.
CYMMessageBlock* ZOLMBuildProcessInitNotify(uint32_t initflag, const CYMString& name);

// ------------------------------------------------------------ reading

// Each reader checks the message's length before it reads a field: CYM_OK, or
// CYM_ERROR_FAILURE (outputs untouched) when the message is too short or its
// name reaches beyond it.
int ZOLMReadKeepAlive(const char* msg, size_t length, uint32_t& value);
int ZOLMReadResult(const char* msg, size_t length, uint32_t& result);
int ZOLMReadProcessInitNotify(const char* msg, size_t length, uint32_t& initflag, CYMString& name);

// ------------------------------------------------------------ catalogue

enum ZOLMSide { ZOLM_SIDE_PROCESS = 0, ZOLM_SIDE_SERVICE = 1 };

enum ZOLMDirection {
  ZOLM_DIR_P2S = 1,   // process to service
  ZOLM_DIR_S2P = 2,   // service to process
  ZOLM_DIR_BOTH = 3,
};

enum ZOLMMessageFamily {
  ZOLM_FAMILY_CONTROL = 0,  // registration, process control, notifications, packets
  ZOLM_FAMILY_CONFIG,
  ZOLM_FAMILY_NETCONF,
  ZOLM_FAMILY_OAM,
  ZOLM_FAMILY_WEBSERVER,
  ZOLM_FAMILY_WEBCLIENT,
  ZOLM_FAMILY_SCRIPT,
  ZOLM_FAMILY_SYSDB,
  ZOLM_FAMILY_SYSLOG,
};

// What a message of a type must look like before its receiver reads it.
// `size` of the catalogue entry is the fixed layout the rule names.
enum ZOLMSizeRule {
  ZOLM_SIZE_ANY = 0,          // the receiver reads no field
  ZOLM_SIZE_EXACT,            // total == size
  ZOLM_SIZE_MIN,              // total >= size
  ZOLM_SIZE_BODY,             // total >= 12 and data length + 12 == total
  ZOLM_SIZE_BODY_WITHIN,      // total >= 12 and 12 + data length <= total
  ZOLM_SIZE_REGISTER,         // total >= 60 and name length + 60 == total
  ZOLM_SIZE_REGISTER_RESPONSE,  // total >= 76 and JSON length + 76 == total
  ZOLM_SIZE_INIT_NOTIFY,      // total >= 16 and 16 + name length <= total
  ZOLM_SIZE_PACKET,           // total >= 92 and 92 + data length <= total
};

struct ZOLMMessageInfo {
  uint16_t type;
  const char* name;
  ZOLMDirection direction;
  ZOLMMessageFamily family;
  uint16_t size;  // fixed layout, or the fixed part ahead of a body
  // Indexed by ZOLMSide: the receiving code (null when that side takes no
  // message of this type) and the rule it applies.
  const char* receiver[2];
  ZOLMSizeRule rule[2];
};

// The catalogue in type order.
const ZOLMMessageInfo* ZOLMGetMessageCatalogue(size_t& count);
// The entry of `type`; null for a type that carries no message.
const ZOLMMessageInfo* ZOLMGetMessageInfo(uint16_t type);

enum ZOLMMessageCheck {
  ZOLM_MSG_ACCEPT = 0,  // hand it to its receiver
  ZOLM_MSG_IGNORE = 1,  // this side takes no such type: consume silently
  ZOLM_MSG_DROP = 2,    // it fails its size rule: consume, no field read
};

// Decides what `side` does with one framed message of `length` bytes (its
// total length). A dropped message is traced; the process side also logs
// the drop of an OAM or web-server message as its handlers always have.
ZOLMMessageCheck ZOLMCheckMessage(ZOLMSide side, const char* msg, size_t length);

}  // namespace utils
}  // namespace zolm
