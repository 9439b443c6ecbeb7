// Wire records of the shared platform library.
//
// Every record is a plain structure of byte arrays: it has no padding, its
// size is the size on the wire, and each multi-byte field is converted to
// and from big-endian explicitly (CYMGetBE16/32, CYMPutBE16/32). A received
// buffer is copied into a record with ZOLMReadPdu, which checks its length
// first.
#pragma once

#include <cstdint>
#include <cstring>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// Node location: the 40-byte wire form of a node address.
struct ZOLMNodeLocation {
  uint8_t clusterid[4];
  uint8_t datacenterid[4];
  uint8_t nodeid[4];
  uint8_t fourthword[4];
  uint8_t addressdata[16];
  uint8_t serviceid[4];
  uint8_t worda[2];
  uint8_t wordb[2];
};
static_assert(sizeof(ZOLMNodeLocation) == 40, "node location is 40 bytes");

// Address families as the inet record carries them, whatever the host's
// AF_INET6 is.
constexpr uint16_t ZOLM_WIRE_AF_INET = 2;
constexpr uint16_t ZOLM_WIRE_AF_INET6 = 30;

// Inet record: one IP address with port, 20 bytes. An IPv4 address takes
// bytes 0-3 (most significant octet first); bytes 4-15 stay as the caller
// prepared them. Family 0 marks a record that carries no address.
struct ZOLMInetAddrCommon {
  uint8_t addr[16];
  uint8_t port[2];
  uint8_t family[2];
};
static_assert(sizeof(ZOLMInetAddrCommon) == 20, "inet record is 20 bytes");

// Endpoint address record, 140 bytes. The location's service-id field holds
// the service number in its upper half and its word A holds the jno.
struct ZOLMNodeAddressPdu {
  ZOLMNodeLocation location;          // 0
  ZOLMInetAddrCommon ipaddr;          // 40
  ZOLMInetAddrCommon controlleripaddr;  // 60
  ZOLMInetAddrCommon pubipaddr;       // 80
  ZOLMInetAddrCommon dataaddr;        // 100
  ZOLMInetAddrCommon publicdataaddr;  // 120
};
static_assert(sizeof(ZOLMNodeAddressPdu) == 140, "endpoint address record is 140 bytes");

// Node notification (add, update, remove node; local node info), 160 bytes.
struct ZOLMNodeNotifyPDU {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved1[4];
  ZOLMNodeAddressPdu address;  // 8
  uint8_t reserved2[4];        // 148
  uint8_t status[4];           // 152
  uint8_t reserved3[4];        // 156
};
static_assert(sizeof(ZOLMNodeNotifyPDU) == 160, "node notification is 160 bytes");

// Application message (add, update, remove application), 232 bytes.
struct ZOLMAppPDU {
  uint8_t type[2];
  uint8_t length[2];
  uint8_t reserved1[4];
  ZOLMNodeAddressPdu address;           // 8
  ZOLMInetAddrCommon datachannel;       // 148
  ZOLMInetAddrCommon publicdatachannel; // 168
  uint8_t count[4];                     // 188
  ZOLMNodeLocation location;            // 192
};
static_assert(sizeof(ZOLMAppPDU) == 232, "application message is 232 bytes");

// The PPP layer carries the same layouts; here they are plain bytes.
typedef uint8_t PPPNodeLocationBytes[sizeof(ZOLMNodeLocation)];
typedef uint8_t PPPInetAddrBytes[sizeof(ZOLMInetAddrCommon)];
typedef uint8_t PPPNodeAddressBytes[sizeof(ZOLMNodeAddressPdu)];

// Copies a received record out of `data`; CYM_ERROR_FAILURE (and `out`
// untouched) when fewer than sizeof(PDU) bytes are given.
template <class PDU>
int ZOLMReadPdu(const void* data, size_t length, PDU& out) {
  if (!data || length < sizeof(PDU)) return moxbase::CYM_ERROR_FAILURE;
  memcpy(&out, data, sizeof(PDU));
  return moxbase::CYM_OK;
}

}  // namespace utils
}  // namespace zolm
