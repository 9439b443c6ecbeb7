// Wire records that PPP link negotiation carries (ZOLMCP, see moxppp.h).
//
// These are the PPP library's copies of the platform's node-location,
// internet-address and endpoint-address records
// (zolm::utils::ZOLMNodeLocation, ZOLMInetAddrCommon, ZOLMNodeAddressPdu):
// the same layouts and member names, byte for byte. Like every wire record
// of the tree each is a plain structure of byte arrays: no padding, its size
// is its size on the wire, and every multi-byte field is big-endian, read
// and written explicitly (moxbase CYMGetBE16/32, CYMPutBE16/32). A record
// may be memcpy'd to and from the platform's record of the same name. The
// library itself never interprets a record: it carries the 140 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace moxppp {

// 40 bytes: the wire form of a node address.
struct PPP_ZOLM_NodeLocation {
  uint8_t clusterid[4];     // 0
  uint8_t datacenterid[4];  // 4
  uint8_t nodeid[4];        // 8
  uint8_t fourthword[4];    // 12
  uint8_t addressdata[16];  // 16, raw bytes
  uint8_t serviceid[4];     // 32
  uint8_t worda[2];         // 36 (the endpoint record puts the jno here)
  uint8_t wordb[2];         // 38
};

// 20 bytes: an IP address with port. IPv4 sits in bytes 0-3, most
// significant octet first; the family is 2 for IPv4 and 30 for IPv6 whatever
// the host's AF_* values are.
struct PPP_ZOLM_InetAddrCommon {
  uint8_t addr[16];   // 0
  uint8_t port[2];    // 16
  uint8_t family[2];  // 18
};

// 140 bytes: the endpoint address record that ZOLMCP exchanges. In the
// location the service-id field carries the service number in its upper
// half (bytes 32-33, bytes 34-35 zero) and word A carries the jno.
struct PPP_ZOLM_NodeAddressPdu {
  PPP_ZOLM_NodeLocation location;            // 0
  PPP_ZOLM_InetAddrCommon ipaddr;            // 40
  PPP_ZOLM_InetAddrCommon controlleripaddr;  // 60
  PPP_ZOLM_InetAddrCommon pubipaddr;         // 80
  PPP_ZOLM_InetAddrCommon dataaddr;          // 100
  PPP_ZOLM_InetAddrCommon publicdataaddr;    // 120
};

static_assert(sizeof(PPP_ZOLM_NodeLocation) == 40, "PPP_ZOLM_NodeLocation is 40 bytes");
static_assert(sizeof(PPP_ZOLM_InetAddrCommon) == 20, "PPP_ZOLM_InetAddrCommon is 20 bytes");
static_assert(sizeof(PPP_ZOLM_NodeAddressPdu) == 140, "PPP_ZOLM_NodeAddressPdu is 140 bytes");
static_assert(offsetof(PPP_ZOLM_NodeLocation, serviceid) == 32, "service id at 32");
static_assert(offsetof(PPP_ZOLM_NodeLocation, worda) == 36, "word A at 36");
static_assert(offsetof(PPP_ZOLM_InetAddrCommon, family) == 18, "family at 18");
static_assert(offsetof(PPP_ZOLM_NodeAddressPdu, ipaddr) == 40, "IP address at 40");
static_assert(offsetof(PPP_ZOLM_NodeAddressPdu, controlleripaddr) == 60, "controller address at 60");
static_assert(offsetof(PPP_ZOLM_NodeAddressPdu, pubipaddr) == 80, "public IP address at 80");
static_assert(offsetof(PPP_ZOLM_NodeAddressPdu, dataaddr) == 100, "data address at 100");
static_assert(offsetof(PPP_ZOLM_NodeAddressPdu, publicdataaddr) == 120, "public data address at 120");

}  // namespace moxppp
