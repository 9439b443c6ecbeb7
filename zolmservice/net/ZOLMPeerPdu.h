// Node-to-node messages: the PDUs that two nodes exchange on a peer channel,
// their builders and readers, the visited list of the flooded PDUs and the
// forwarding step that extends it.
//
// Every PDU starts with an 8-byte header: u16 type, u16 total length
// (header included), four zero bytes. All integers are big-endian; a PDU is
// 8 to 65535 bytes long. The records the PDUs embed (node location,
// endpoint address record, inet record) and the layouts the process link
// shares with this catalogue (node notify, application, packet, keepalive,
// PPP) are the platform library's (ZOLMPdu.h, ZOLMMessage.h).
//
// Visited list: the flooded PDUs carry a u32 count and that many entries of
// the nodes that handled them. Node, link, application and system-database
// entries are 40-byte node locations; a datacenter entry is one u32, a
// cluster entry a pair of u32. A sender writes count 1 and its own entry. A
// node that forwards a node, link, application or system-database PDU adds
// its own 40-byte entry and 40 to the total length; datacenter and cluster
// PDUs are not forwarded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZOLMApp.h"
#include "ZOLMMessage.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMPdu.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

enum ZOLMPeerPduType : uint16_t {
  ZOLM_PEER_HELLO = 6,
  ZOLM_PEER_HELLO_RESPONSE = 7,
  ZOLM_PEER_HELLO_ACK = 8,
  ZOLM_PEER_KEEPALIVE = 29,
  ZOLM_PEER_PACKET = 42,           // data packet, hop by hop
  ZOLM_PEER_PACKET_TO_PEER = 43,   // packet to a process of the receiving node
  ZOLM_PEER_ADD_NODE = 49,
  ZOLM_PEER_UPDATE_NODE = 50,
  ZOLM_PEER_REMOVE_NODE = 51,
  ZOLM_PEER_REGISTER_NOTIFY = 71,
  ZOLM_PEER_UNREGISTER_NOTIFY = 72,
  ZOLM_PEER_SYSDB_ADD = 74,
  ZOLM_PEER_SYSDB_REMOVE = 75,
  ZOLM_PEER_SYSDB_UPDATE = 76,
  ZOLM_PEER_CONFIG_ADD = 77,
  ZOLM_PEER_CONFIG_REMOVE = 78,
  ZOLM_PEER_CONFIG_UPDATE = 79,
  ZOLM_PEER_ADD_LINK = 185,
  ZOLM_PEER_UPDATE_LINK = 186,
  ZOLM_PEER_REMOVE_LINK = 187,
  ZOLM_PEER_ADD_DATACENTER = 192,
  ZOLM_PEER_REMOVE_DATACENTER = 193,
  ZOLM_PEER_UPDATE_DATACENTER = 194,
  ZOLM_PEER_ADD_CLUSTER = 195,
  ZOLM_PEER_REMOVE_CLUSTER = 196,
  ZOLM_PEER_UPDATE_CLUSTER = 197,
  ZOLM_PEER_ADD_APP = 198,
  ZOLM_PEER_UPDATE_APP = 199,
  ZOLM_PEER_REMOVE_APP = 200,
  ZOLM_PEER_NODE_KEEPALIVE = 201,  // source-routed node keepalive
  ZOLM_PEER_RESERVED_202 = 202,
  ZOLM_PEER_RESERVED_203 = 203,
  ZOLM_PEER_PPP = 204,
  ZOLM_PEER_PING_REQUEST = 205,
  ZOLM_PEER_PING_RESPONSE = 206,
  ZOLM_PEER_SOURCE_ROUTED = 208,   // only on the acceptor and connector channels
};

constexpr size_t kZOLMPeerHeaderSize = 8;
constexpr size_t kZOLMPeerMaxPduSize = 65535;
constexpr size_t kZOLMVisitedEntrySize = 40;

// Sizes as sent (one visited entry where there is a list).
constexpr size_t kZOLMHelloSize = 168;
constexpr size_t kZOLMPeerKeepAliveSize = 16;
constexpr size_t kZOLMPPPHeaderSize = 12;
constexpr size_t kZOLMPeerNodeNotifySize = 200;
constexpr size_t kZOLMLinkStatePduSize = 136;
constexpr size_t kZOLMRegisterNotifyPduSize = 24;
constexpr size_t kZOLMNodeDCPduSize = 20;
constexpr size_t kZOLMNodeClusterPduSize = 28;
constexpr size_t kZOLMPeerAppSize = 232;
constexpr size_t kZOLMSysDBListOffset = 8;  // count at 8, entries from 12

// The common header.
struct ZOLMPeerPduHeader {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved[4];
};
static_assert(sizeof(ZOLMPeerPduHeader) == 8, "peer header is 8 bytes");

// Hello, hello response, hello acknowledgement (6, 7, 8).
struct ZOLMHelloPdu {
  ZOLMPeerPduHeader header;
  utils::ZOLMNodeAddressPdu address;   // 8: the sender's local node
  utils::ZOLMInetAddrCommon observed;  // 148: zero on peer channels
};
static_assert(sizeof(ZOLMHelloPdu) == kZOLMHelloSize, "hello is 168 bytes");

// Node notify (49, 50, 51) as sent: the process link's 160-byte layout,
// whose bytes 156-159 carry the visited count here, and the first entry.
struct ZOLMPeerNodeNotifyPDU {
  utils::ZOLMNodeNotifyPDU notify;  // record at 8, status at 152, count at 156
  utils::ZOLMNodeLocation visited;  // 160
};
static_assert(sizeof(ZOLMPeerNodeNotifyPDU) == kZOLMPeerNodeNotifySize, "node notify is 200 bytes");
constexpr size_t kZOLMNodeNotifyCountOffset = 156;

// Link state (185, 186, 187) as sent.
struct ZOLMLinkStatePDU {
  ZOLMPeerPduHeader header;
  utils::ZOLMNodeLocation from;     // 8
  utils::ZOLMNodeLocation to;       // 48
  uint8_t cost[4];                  // 88
  uint8_t count[4];                 // 92
  utils::ZOLMNodeLocation visited;  // 96
};
static_assert(sizeof(ZOLMLinkStatePDU) == kZOLMLinkStatePduSize, "link state is 136 bytes");
constexpr size_t kZOLMLinkStateCountOffset = 92;

// Register and unregister notify (71, 72).
struct ZOLMRegisterNotifyPDU {
  ZOLMPeerPduHeader header;
  uint8_t jno[2];           // 8
  uint8_t serviceno[2];     // 10: zero when sent
  uint8_t clusterid[4];     // 12
  uint8_t datacenterid[4];  // 16
  uint8_t nodeid[4];        // 20
};
static_assert(sizeof(ZOLMRegisterNotifyPDU) == kZOLMRegisterNotifyPduSize, "register notify is 24 bytes");

// Datacenter (192 add, 193 remove, 194 update).
struct ZOLMNodeDCPDU {
  ZOLMPeerPduHeader header;
  uint8_t datacenterid[4];  // 8
  uint8_t count[4];         // 12: 1
  uint8_t visited[4];       // 16: the datacenter id again
};
static_assert(sizeof(ZOLMNodeDCPDU) == kZOLMNodeDCPduSize, "datacenter PDU is 20 bytes");

// Cluster (195 add, 196 remove, 197 update).
struct ZOLMNodeClusterPDU {
  ZOLMPeerPduHeader header;
  uint8_t datacenterid[4];         // 8
  uint8_t clusterid[4];            // 12
  uint8_t count[4];                // 16: 1
  uint8_t visiteddatacenterid[4];  // 20
  uint8_t visitedclusterid[4];     // 24
};
static_assert(sizeof(ZOLMNodeClusterPDU) == kZOLMNodeClusterPduSize, "cluster PDU is 28 bytes");

// The application PDU (198-200) is the process link's ZOLMAppPDU: record at
// 8, data-server records at 148 and 168, count at 188, first entry at 192.
constexpr size_t kZOLMAppCountOffset = 188;
static_assert(sizeof(utils::ZOLMAppPDU) == kZOLMPeerAppSize, "application PDU is 232 bytes");

// ------------------------------------------------------------ header

// Type and total length of a PDU; false when fewer than 8 bytes are given.
bool ZOLMReadPeerHeader(const void* data, size_t length, uint16_t& type, uint16_t& total);

// The CHAP challenge domain of a node (IYMPPP::SetChallengeDomain): every
// PPP object of one node compares challenges with those of the others, so
// that a challenge of one link reflected on another is refused.
inline uint32_t ZOLMChallengeDomain(uint32_t datacenter, uint32_t cluster, uint32_t node) {
  return (datacenter * 0x9E3779B1u) ^ (cluster * 0x85EBCA77u) ^ (node * 0xC2B2AE3Du) ^ 1u;
}
void ZOLMWritePeerHeader(void* pdu, uint16_t type, uint16_t total);

// ------------------------------------------------------------ builders
//
// Each fills the whole record: the caller's record is zeroed first.

// Hello family: `local` as the address record at 8, the observed address
// zero.
void ZOLMBuildHelloPdu(uint16_t type, const utils::CZOLMAddress& local, ZOLMHelloPdu& pdu);
// Keepalive (29): the header and 8 zero bytes.
void ZOLMBuildKeepAlivePdu(utils::ZOLMKeepAlivePdu& pdu);
// PPP (204): n at 8 and the frame at 12, into a new block of n + 12 bytes.
// Null when n + 12 would pass 65535 or the block cannot be allocated.
CYMMessageBlock* ZOLMBuildPPPPdu(const uint8_t* frame, size_t n);
// Node notify: the node's record and status, count 1, `self` as the entry.
void ZOLMBuildNodeNotifyPdu(uint16_t type, const utils::CZOLMNode& node, const utils::CZOLMNodeAddress& self,
                            ZOLMPeerNodeNotifyPDU& pdu);
// Link state: both locations in full when `fullLocations`, else only their
// cluster, datacenter and node ids; the cost; count 1; `self` as the entry.
void ZOLMBuildLinkStatePdu(uint16_t type, const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to,
                           uint32_t cost, const utils::CZOLMNodeAddress& self, bool fullLocations,
                           ZOLMLinkStatePDU& pdu);
void ZOLMBuildRegisterNotifyPdu(uint16_t type, uint16_t jno, uint32_t clusterId, uint32_t datacenterId,
                                uint32_t nodeId, ZOLMRegisterNotifyPDU& pdu);
void ZOLMBuildDatacenterPdu(uint16_t type, uint32_t datacenterId, ZOLMNodeDCPDU& pdu);
void ZOLMBuildClusterPdu(uint16_t type, uint32_t datacenterId, uint32_t clusterId, ZOLMNodeClusterPDU& pdu);
// Application: the application record, count 1, `self` as the entry.
void ZOLMBuildAppPdu(uint16_t type, const utils::CZOLMApp& app, const utils::CZOLMNodeAddress& self,
                     utils::ZOLMAppPDU& pdu);
// Configuration (77-79): the 8-byte header in front of a payload of
// `payloadLength` bytes. CYM_ERROR_INVALID_ARG when the total would pass 65535.
int ZOLMBuildConfigHeader(uint16_t type, size_t payloadLength, ZOLMPeerPduHeader& header);

// ------------------------------------------------------------ readers

// The smallest total length a received PDU of `type` must have before any
// of its fields is read: the fixed part up to and including the visited
// count for the flooded types; 8 for types without a fixed body here.
size_t ZOLMPeerPduMinimumSize(uint16_t type);

// The visited list of a node, link, application or system-database PDU.
struct ZOLMVisitedList {
  size_t countOffset = 0;  // where the u32 count sits
  uint32_t count = 0;
  size_t entries = 0;      // offset of the first 40-byte entry
  size_t end = 0;          // offset just past the last entry
};
// CYM_OK with the list; CYM_ERROR_INVALID_ARG when the type carries no 40-byte list, the PDU is
// shorter than its fixed part, or the entries reach past `length`.
int ZOLMReadVisitedList(const char* pdu, size_t length, ZOLMVisitedList& list);
// True when one entry of a well-formed list names these ids (the other
// bytes of the entries are not compared).
bool ZOLMVisitedListHolds(const char* pdu, size_t length, uint32_t clusterId, uint32_t datacenterId,
                          uint32_t nodeId);

// The forwarding step: a copy of the PDU 40 bytes longer with `self` as a
// new entry and the count one higher. Node, link and application PDUs take
// the entry at their end; system-database PDUs right after their list, in
// front of the payload. The received bytes are not changed. CYM_OK with the new
// block in `out`; CYM_ERROR_INVALID_ARG (nothing built) when the list is not well formed or
// the copy would pass 65535 bytes, CYM_ERROR_OUT_OF_MEMORY when it cannot be allocated.
int ZOLMBuildForwardedPdu(const char* pdu, size_t length, const utils::CZOLMNodeAddress& self,
                          CYMMessageBlock*& out);

}  // namespace zolmservice
}  // namespace zolm
