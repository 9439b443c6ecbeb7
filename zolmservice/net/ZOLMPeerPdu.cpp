/*
 * Turns node-to-node messages into big-endian bytes and reads back the parts needed to frame and
 * forward them. The builders of whole fixed-size records zero the caller's struct and then fill it
 * in place, while PPP frames and forwarded copies go into newly allocated blocks that pass to the
 * caller. On the receiving side VisitedCountOffset maps a type to the place of its visited count,
 * and the minimum size, the list reader, the membership test and the forwarding step all build on
 * that one table. The functions keep no state between calls.
 */
#include "zolmservice/net/ZOLMPeerPdu.h"

#include <cstring>
#include <new>

namespace zolm {
namespace zolmservice {

using utils::CZOLMNodeAddress;
using utils::ZOLMNodeLocation;

// On false the two outputs are left untouched. The total is handed back as found in the header and
// is not compared with `length`, so a caller that relies on it has to do that itself.
bool ZOLMReadPeerHeader(const void* data, size_t length, uint16_t& type, uint16_t& total) {
  if (!data || length < kZOLMPeerHeaderSize) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  type = CYMGetBE16(p);
  total = CYMGetBE16(p + 2);
  return true;
}

void ZOLMWritePeerHeader(void* pdu, uint16_t type, uint16_t total) {
  uint8_t* p = static_cast<uint8_t*>(pdu);
  CYMPutBE16(p, type);
  CYMPutBE16(p + 2, total);
  // Bytes 4 to 7 are cleared here so that the header is fully defined even in a fresh block that
  // nobody zeroed, as in ZOLMBuildPPPPdu.
  memset(p + 4, 0, 4);
}

void ZOLMBuildHelloPdu(uint16_t type, const utils::CZOLMAddress& local, ZOLMHelloPdu& pdu) {
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMHelloSize);
  local.ToPduStruct(&pdu.address);
}

void ZOLMBuildKeepAlivePdu(utils::ZOLMKeepAlivePdu& pdu) {
  // The header covers only the first 8 bytes; the zero body of the keepalive comes from this
  // memset alone.
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, ZOLM_PEER_KEEPALIVE, kZOLMPeerKeepAliveSize);
}

CYMMessageBlock* ZOLMBuildPPPPdu(const uint8_t* frame, size_t n) {
  // The largest frame is 65535 - 12 = 65523 bytes, which keeps the cast to 16 bits below exact. A
  // null frame is accepted only together with n = 0.
  if (n > kZOLMPeerMaxPduSize - kZOLMPPPHeaderSize || (n && !frame)) return nullptr;
  const size_t total = n + kZOLMPPPHeaderSize;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(total);
  if (!block) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(block->GetTopLevelWritePtr());
  ZOLMWritePeerHeader(p, ZOLM_PEER_PPP, static_cast<uint16_t>(total));
  // The frame length is sent beside the total: a 100-byte frame gives total 112 in the header, 100
  // at offset 8 and the frame from offset 12.
  CYMPutBE32(p + 8, static_cast<uint32_t>(n));
  // memcpy must not be given a null pointer even for zero bytes, hence the test.
  if (n) memcpy(p + kZOLMPPPHeaderSize, frame, n);
  // The bytes were stored through the raw pointer, so the block's write position has to be moved
  // past them by hand.
  block->AdvanceTopLevelWritePtr(total);
  return block;
}

void ZOLMBuildNodeNotifyPdu(uint16_t type, const utils::CZOLMNode& node, const CZOLMNodeAddress& self,
                            ZOLMPeerNodeNotifyPDU& pdu) {
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMPeerNodeNotifySize);
  node.ToPdu(&pdu.notify);
  // Bytes 156 to 159 lie inside the notify struct that node.ToPdu was given, so the count is
  // written after that call to be the value that stands.
  CYMPutBE32(reinterpret_cast<uint8_t*>(&pdu) + kZOLMNodeNotifyCountOffset, 1);
  self.ToPdu(&pdu.visited);
}

namespace {

// Only the three ids of a location; the other bytes stay zero.
void WriteIds(const CZOLMNodeAddress& address, ZOLMNodeLocation& location) {
  CYMPutBE32(location.clusterid, address.GetClusterId());
  CYMPutBE32(location.datacenterid, address.GetDataCenterId());
  CYMPutBE32(location.nodeid, address.GetNodeId());
}

}  // namespace

void ZOLMBuildLinkStatePdu(uint16_t type, const CZOLMNodeAddress& from, const CZOLMNodeAddress& to, uint32_t cost,
                           const CZOLMNodeAddress& self, bool fullLocations, ZOLMLinkStatePDU& pdu) {
  // The short form depends on this memset: WriteIds sets three fields of each location and leaves
  // the rest as it finds them.
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMLinkStatePduSize);
  if (fullLocations) {
    from.ToPdu(&pdu.from);
    to.ToPdu(&pdu.to);
  } else {
    WriteIds(from, pdu.from);
    WriteIds(to, pdu.to);
  }
  CYMPutBE32(pdu.cost, cost);
  CYMPutBE32(pdu.count, 1);
  self.ToPdu(&pdu.visited);
}

void ZOLMBuildRegisterNotifyPdu(uint16_t type, uint16_t jno, uint32_t clusterId, uint32_t datacenterId,
                                uint32_t nodeId, ZOLMRegisterNotifyPDU& pdu) {
  // serviceno is not assigned below, so this is what makes it go out as zero.
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMRegisterNotifyPduSize);
  CYMPutBE16(pdu.jno, jno);
  CYMPutBE32(pdu.clusterid, clusterId);
  CYMPutBE32(pdu.datacenterid, datacenterId);
  CYMPutBE32(pdu.nodeid, nodeId);
}

void ZOLMBuildDatacenterPdu(uint16_t type, uint32_t datacenterId, ZOLMNodeDCPDU& pdu) {
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMNodeDCPduSize);
  CYMPutBE32(pdu.datacenterid, datacenterId);
  CYMPutBE32(pdu.count, 1);
  CYMPutBE32(pdu.visited, datacenterId);
}

void ZOLMBuildClusterPdu(uint16_t type, uint32_t datacenterId, uint32_t clusterId, ZOLMNodeClusterPDU& pdu) {
  memset(&pdu, 0, sizeof(pdu));
  ZOLMWritePeerHeader(&pdu, type, kZOLMNodeClusterPduSize);
  CYMPutBE32(pdu.datacenterid, datacenterId);
  CYMPutBE32(pdu.clusterid, clusterId);
  CYMPutBE32(pdu.count, 1);
  // The entry has the datacenter first, the reverse of the cluster-first order that
  // ZOLMVisitedListHolds compares in 40-byte entries.
  CYMPutBE32(pdu.visiteddatacenterid, datacenterId);
  CYMPutBE32(pdu.visitedclusterid, clusterId);
}

void ZOLMBuildAppPdu(uint16_t type, const utils::CZOLMApp& app, const CZOLMNodeAddress& self,
                     utils::ZOLMAppPDU& pdu) {
  memset(&pdu, 0, sizeof(pdu));
  app.ToPdu(&pdu);
  // Written after app.ToPdu, which receives the whole PDU, so that the type, total and count set
  // here are the ones that go out.
  ZOLMWritePeerHeader(&pdu, type, kZOLMPeerAppSize);
  CYMPutBE32(pdu.count, 1);
  self.ToPdu(&pdu.location);
}

int ZOLMBuildConfigHeader(uint16_t type, size_t payloadLength, ZOLMPeerPduHeader& header) {
  // The limit is 65527 payload bytes. One more would make the total 65536, which wraps to 0 in the
  // 16-bit field. On error the header is not written.
  if (payloadLength > kZOLMPeerMaxPduSize - kZOLMPeerHeaderSize) return CYM_ERROR_INVALID_ARG;
  ZOLMWritePeerHeader(&header, type, static_cast<uint16_t>(payloadLength + kZOLMPeerHeaderSize));
  return CYM_OK;
}

// ------------------------------------------------------------ readers

namespace {

// Offset of the u32 count of the types with a 40-byte visited list, 0 for
// the other types.
size_t VisitedCountOffset(uint16_t type) {
  // Zero can stand for "no list" because offset 0 is always inside the header. Datacenter and
  // cluster types belong in the default case: they do carry a count, but their entries are 4 and 8
  // bytes, so the 40-byte arithmetic of the readers would not fit them.
  switch (type) {
    case ZOLM_PEER_ADD_NODE:
    case ZOLM_PEER_UPDATE_NODE:
    case ZOLM_PEER_REMOVE_NODE:
      return kZOLMNodeNotifyCountOffset;
    case ZOLM_PEER_ADD_LINK:
    case ZOLM_PEER_UPDATE_LINK:
    case ZOLM_PEER_REMOVE_LINK:
      return kZOLMLinkStateCountOffset;
    case ZOLM_PEER_ADD_APP:
    case ZOLM_PEER_UPDATE_APP:
    case ZOLM_PEER_REMOVE_APP:
      return kZOLMAppCountOffset;
    case ZOLM_PEER_SYSDB_ADD:
    case ZOLM_PEER_SYSDB_REMOVE:
    case ZOLM_PEER_SYSDB_UPDATE:
      return kZOLMSysDBListOffset;
    default:
      return 0;
  }
}

}  // namespace

size_t ZOLMPeerPduMinimumSize(uint16_t type) {
  // Stops after the count, so an empty list still passes: a link state PDU needs 92 + 4 = 96 bytes
  // here, although it is sent with one entry as 136.
  if (const size_t countOffset = VisitedCountOffset(type)) return countOffset + 4;
  switch (type) {
    case ZOLM_PEER_HELLO:
    case ZOLM_PEER_HELLO_RESPONSE:
    case ZOLM_PEER_HELLO_ACK:
      return kZOLMHelloSize;
    case ZOLM_PEER_PACKET:
    case ZOLM_PEER_PACKET_TO_PEER:
    case ZOLM_PEER_PING_REQUEST:
    case ZOLM_PEER_PING_RESPONSE:
      return sizeof(utils::ZOLMPacketPDU);
    case ZOLM_PEER_REGISTER_NOTIFY:
    case ZOLM_PEER_UNREGISTER_NOTIFY:
      return kZOLMRegisterNotifyPduSize;
    case ZOLM_PEER_ADD_DATACENTER:
    case ZOLM_PEER_REMOVE_DATACENTER:
    case ZOLM_PEER_UPDATE_DATACENTER:
      return kZOLMNodeDCPduSize;
    case ZOLM_PEER_ADD_CLUSTER:
    case ZOLM_PEER_REMOVE_CLUSTER:
    case ZOLM_PEER_UPDATE_CLUSTER:
      return kZOLMNodeClusterPduSize;
    case ZOLM_PEER_PPP:
      return kZOLMPPPHeaderSize;
    default:
      return kZOLMPeerHeaderSize;
  }
}

// Bounds are taken from `length`, not from the total in the header. `list` is filled only after
// all checks have passed, so a failed call leaves it as it was.
int ZOLMReadVisitedList(const char* pdu, size_t length, ZOLMVisitedList& list) {
  uint16_t type = 0, total = 0;
  if (!ZOLMReadPeerHeader(pdu, length, type, total)) return CYM_ERROR_INVALID_ARG;
  const size_t countOffset = VisitedCountOffset(type);
  // Must come before the count is read, and it also keeps `length - entries` below from going
  // under zero.
  if (!countOffset || length < countOffset + 4) return CYM_ERROR_INVALID_ARG;
  const uint32_t count = CYMGetBE32(pdu + countOffset);
  const size_t entries = countOffset + 4;
  // Compared by division: a huge count cannot wrap the product.
  if (count > (length - entries) / kZOLMVisitedEntrySize) return CYM_ERROR_INVALID_ARG;
  list.countOffset = countOffset;
  list.count = count;
  list.entries = entries;
  list.end = entries + static_cast<size_t>(count) * kZOLMVisitedEntrySize;
  return CYM_OK;
}

bool ZOLMVisitedListHolds(const char* pdu, size_t length, uint32_t clusterId, uint32_t datacenterId,
                          uint32_t nodeId) {
  ZOLMVisitedList list;
  // A list that cannot be read also gives false, so false alone does not mean that the node is
  // absent from a valid list.
  if (ZOLMReadVisitedList(pdu, length, list) != CYM_OK) return false;
  for (size_t at = list.entries; at < list.end; at += kZOLMVisitedEntrySize) {
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(pdu + at);
    if (CYMGetBE32(entry) == clusterId && CYMGetBE32(entry + 4) == datacenterId && CYMGetBE32(entry + 8) == nodeId) {
      return true;
    }
  }
  return false;
}

int ZOLMBuildForwardedPdu(const char* pdu, size_t length, const CZOLMNodeAddress& self, CYMMessageBlock*& out) {
  out = nullptr;
  ZOLMVisitedList list;
  if (ZOLMReadVisitedList(pdu, length, list) != CYM_OK) return CYM_ERROR_INVALID_ARG;
  // A 16-bit total length cannot describe the longer copy: it is dropped,
  // never sent with a wrapped length.
  if (length + kZOLMVisitedEntrySize > kZOLMPeerMaxPduSize) {
    CYM_TRACE(0, "ZOLMBuildForwardedPdu, a forwarded copy of " << static_cast<unsigned long>(length)
                                                               << " bytes would pass 65535 bytes, dropped");
    return CYM_ERROR_INVALID_ARG;
  }
  // At the list's end, where readers take `count` entries from: bytes
  // after the list (a payload, padding) follow the new entry.
  const size_t insertAt = list.end;
  const size_t newLength = length + kZOLMVisitedEntrySize;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(newLength);
  if (!block) return CYM_ERROR_OUT_OF_MEMORY;
  char* p = block->GetTopLevelWritePtr();
  // Copied in two pieces around the gap for the new entry. A system-database PDU with one entry
  // and a 100-byte payload is 152 bytes long: its list ends at 52, the entry goes to 52 and the
  // payload moves to 92, giving 192 bytes. In a 136-byte link state PDU the second piece is empty.
  memcpy(p, pdu, insertAt);
  ZOLMNodeLocation entry;
  self.ToPdu(&entry);
  memcpy(p + insertAt, &entry, sizeof(entry));
  memcpy(p + insertAt + kZOLMVisitedEntrySize, pdu + insertAt, length - insertAt);
  // The first piece brought the old total and count along; both have to be raised, or the next
  // reader would frame the copy 40 bytes short and overlook the new entry.
  CYMPutBE16(p + 2, static_cast<uint16_t>(newLength));
  CYMPutBE32(p + list.countOffset, list.count + 1);
  block->AdvanceTopLevelWritePtr(newLength);
  out = block;
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
