// The manager's senders: process control, the end of start-up, peer-node
// and discovery requests, packets and data, the data channel's address.
// Each message goes to the transport owner as one chain; the result is the
// owner's unless said otherwise.
#include <cstdio>
#include <cstring>
#include <memory>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"
#include "osal/osal.h"

namespace zolm {

using utils::CZOLMAddress;
using utils::ZOLMNodeLocation;

namespace {

// Only ProcessControl asks this. SendStartRequest, SendKillRequest and SendRestartRequest send
// whatever name they are given.
bool IsReservedName(const CYMString& name) { return name == "ZOLMSERVICE" || name == "SYSTEM"; }

}  // namespace

// Serves the requests whose type alone says everything, such as shutdown and discovery. Without an
// owner nothing is built.
int CZOLMManager::SendShortForm(uint16_t type) {
  if (!m_owner) return CYM_ERROR_FAILURE;
  // The block is freed when this function returns. That fits the owner's contract: a chain is
  // valid only during OnSendMessage, and an owner that keeps it copies it.
  std::unique_ptr<CYMMessageBlock> block(utils::ZOLMBuildFixedMessage(type, sizeof(utils::ZOLMShortFormPDU)));
  return m_owner->OnSendMessage(*block);
}

int CZOLMManager::SendNameRequest(uint16_t type, const CYMString& name) {
  // The name goes out as its bytes and their count, without a terminating zero.
  return SendZOLMMessage(type, 0, name.data(), name.size());
}

int CZOLMManager::SendStartRequest(const CYMString& name) {
  return SendNameRequest(utils::ZOLM_START_PROCESS_REQUEST, name);
}
int CZOLMManager::SendKillRequest(const CYMString& name) {
  return SendNameRequest(utils::ZOLM_KILL_PROCESS_REQUEST, name);
}
int CZOLMManager::SendRestartRequest(const CYMString& name) {
  return SendNameRequest(utils::ZOLM_RESTART_PROCESS_REQUEST, name);
}
int CZOLMManager::SendShutdownRequest() { return SendShortForm(utils::ZOLM_SHUTDOWN_REQUEST); }
int CZOLMManager::SendOnShutdownProcessResponse() { return SendShortForm(utils::ZOLM_SHUTDOWN_PROCESS_RESPONSE); }
int CZOLMManager::StartDiscovery() { return SendShortForm(utils::ZOLM_START_DISCOVERY); }
int CZOLMManager::StopDiscovery() { return SendShortForm(utils::ZOLM_STOP_DISCOVERY); }

// ------------------------------------------------------------ process control

int CZOLMManager::ProcessControl(ZOLMResultCallback& slot, ZOLMResultCallback callback, uint16_t type,
                                 const CYMString& name) {
  // The callback of the kind is replaced first, also for a reserved name:
  // every later result of the kind reaches the one given last.
  slot = std::move(callback);
  // The service's own and the system's processes are not controlled from
  // a process: nothing is sent.
  if (IsReservedName(name)) return CYM_ERROR_FAILURE;
  // If this send fails, the new callback still stays in its slot, and the previous one is gone.
  return SendNameRequest(type, name);
}

// Kill, start and restart have a slot each, so a second KillProcess replaces the callback of the
// first but leaves those of StartProcess and RestartProcess alone.
int CZOLMManager::KillProcess(const CYMString& name, ZOLMResultCallback callback) {
  return ProcessControl(m_killCallback, std::move(callback), utils::ZOLM_KILL_PROCESS_REQUEST, name);
}
int CZOLMManager::StartProcess(const CYMString& name, ZOLMResultCallback callback) {
  return ProcessControl(m_startCallback, std::move(callback), utils::ZOLM_START_PROCESS_REQUEST, name);
}
int CZOLMManager::RestartProcess(const CYMString& name, ZOLMResultCallback callback) {
  return ProcessControl(m_restartCallback, std::move(callback), utils::ZOLM_RESTART_PROCESS_REQUEST, name);
}

// Needs a registration as well as an owner. The message names the running process, and the flag
// travels as 1 or 0.
int CZOLMManager::SendProcessInitNotify(bool flag) {
  if (!m_registered || !m_owner) return CYM_ERROR_FAILURE;
  const CYMString name = moxbase::GetProcessName();
  osal_printf("CZOLMManager::SendProcessInitNotify procname=%s\n", name.c_str());
  CYMMessageBlock* block = utils::ZOLMBuildProcessInitNotify(flag ? 1 : 0, name);
  // The builder can return null, so the block is tested before it is dereferenced for the send.
  // The caller sees an argument error here, distinct from the failure for a missing link above.
  if (!block) return CYM_ERROR_INVALID_ARG;
  std::unique_ptr<CYMMessageBlock> owned(block);
  return m_owner->OnSendMessage(*block);
}

int CZOLMManager::ProcessRunFinishNotify() {
  // This value is what a call gets when m_initNotified is already set: nothing is sent, and the
  // error line below is logged just as for a failed send.
  int rv = CYM_ERROR_FAILURE;
  if (!m_initNotified) {
    rv = SendProcessInitNotify(true);
    // Only a notify that went out counts as the one of this link.
    if (rv == CYM_OK) {
      m_initNotified = true;
      return CYM_OK;
    }
  }
  osal_printf("[ERR] ProcessRunFinishNotify failure\n");
  return rv;
}

// ------------------------------------------------------------ peer nodes

int CZOLMManager::SendPeerNode(uint16_t type, const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c,
                               const CYMString* name) {
  // The text is checked before an address is built from it, so a host name is refused here and
  // never reaches the message.
  if (!CYMInetAddr::IsIpAddress(ip.c_str())) return CYM_ERROR_FAILURE;
  if (!m_owner) return CYM_ERROR_FAILURE;
  std::unique_ptr<CYMMessageBlock> block(utils::ZOLMBuildFixedMessage(type, sizeof(utils::ZOLMAddPeerNodePdu)));
  auto* pdu = reinterpret_cast<utils::ZOLMAddPeerNodePdu*>(block->GetTopLevelReadPtr());
  // The internet-address record's layout: address, port, family.
  utils::ZOLMInetAddrCommon record;
  // Cleared first so that bytes the conversion does not write go out as zero and not as stack
  // contents.
  memset(&record, 0, sizeof(record));
  utils::inetaddr_to_pdu(CYMInetAddr(ip.c_str(), port), &record);
  memcpy(pdu->ipaddr, &record, sizeof(record));
  CYMPutBE32(pdu->value1, a);
  CYMPutBE32(pdu->value2, b);
  CYMPutBE32(pdu->value3, c);
  // AddPeerNode passes a name and RemovePeerNode passes null, which leaves the field as the
  // builder made it. The copy is bounded by the field's size.
  if (name) BufferStringCopy(reinterpret_cast<char*>(pdu->name), sizeof(pdu->name), name->c_str());
  return m_owner->OnSendMessage(*block);
}

int CZOLMManager::AddPeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c,
                              const CYMString& name) {
  return SendPeerNode(utils::ZOLM_ADD_PEER_NODE, ip, port, a, b, c, &name);
}

int CZOLMManager::RemovePeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c) {
  return SendPeerNode(utils::ZOLM_REMOVE_PEER_NODE, ip, port, a, b, c, nullptr);
}

// ------------------------------------------------------------ packets

void CZOLMManager::OwnLocation(ZOLMNodeLocation& location, bool withServiceId) const {
  // Fields not set below stay zero, including the service id when it is not asked for. Callers may
  // therefore pass an uninitialised record.
  memset(&location, 0, sizeof(location));
  CYMPutBE32(location.clusterid, m_clusterId);
  CYMPutBE32(location.datacenterid, m_dataCenterId);
  CYMPutBE32(location.nodeid, m_nodeId);
  CYMPutBE16(location.worda, m_jno);
  // The service id as a 16-bit value in the first half of its field.
  if (withServiceId) CYMPutBE16(location.serviceid, m_serviceId);
}

// Builds the fixed header in a block of its own and chains the payload behind it, so the payload
// bytes are not copied here. `length` must equal the payload's chained length, since both length
// fields are derived from it.
int CZOLMManager::SendPacketMessage(uint16_t type, const ZOLMNodeLocation& source, const ZOLMNodeLocation& destination,
                                    CYMMessageBlock* payload, size_t length) {
  // Must come before the cast to 16 bits below, which would silently cut a larger total.
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  if (!m_owner) return CYM_ERROR_FAILURE;
  std::unique_ptr<CYMMessageBlock> head(new CYMMessageBlock(sizeof(utils::ZOLMPacketPDU)));
  auto* pdu = reinterpret_cast<utils::ZOLMPacketPDU*>(head->GetTopLevelWritePtr());
  memset(pdu, 0, sizeof(*pdu));
  CYMPutBE16(pdu->type, type);
  // This length covers header and payload, while datalength covers the payload alone: for 100
  // bytes of data they are sizeof(*pdu) + 100 and 100.
  CYMPutBE16(pdu->length, static_cast<uint16_t>(sizeof(*pdu) + length));
  pdu->source = source;
  pdu->destination = destination;
  CYMPutBE32(pdu->datalength, static_cast<uint32_t>(length));
  // The header was written straight into the buffer, so the write pointer has to be moved for
  // those bytes to count as content of the block.
  head->AdvanceTopLevelWritePtr(sizeof(*pdu));
  if (payload) head->Append(payload);
  return m_owner->OnSendMessage(*head);
}

// The source carries this process's service id, unlike in the other senders that use OwnLocation.
int CZOLMManager::SendPacket(CYMMessageBlock& payload, const CZOLMAddress& dest) {
  const size_t length = payload.GetChainedLength();
  // Checked here as well as in SendPacketMessage, so that an oversized payload is refused before
  // it is duplicated.
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  ZOLMNodeLocation source, destination;
  OwnLocation(source, true);
  dest.GetZOLMNodeAddr().ToPdu(&destination);
  // An empty payload is passed as null, and the message is then the header alone with a data
  // length of 0.
  return SendPacketMessage(utils::ZOLM_SEND_PACKET, source, destination, length ? payload.DuplicateChained() : nullptr,
                           length);
}

// Same path as SendPacket, but with its own message type and a source whose service id stays zero.
int CZOLMManager::SendData(CYMMessageBlock& payload, const CZOLMAddress& dest) {
  const size_t length = payload.GetChainedLength();
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  ZOLMNodeLocation source, destination;
  OwnLocation(source, false);
  dest.GetZOLMNodeAddr().ToPdu(&destination);
  return SendPacketMessage(utils::ZOLM_DATA, source, destination, length ? payload.DuplicateChained() : nullptr,
                           length);
}

int CZOLMManager::SendPacketBroadcast(CYMMessageBlock& payload, const CZOLMAddress& /*unused*/) {
  const size_t length = payload.GetChainedLength();
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  ZOLMNodeLocation source, destination;
  OwnLocation(source, false);
  // The node id and service id of the destination stay zero; the fields set below carry the
  // broadcast marks.
  memset(&destination, 0, sizeof(destination));
  CYMPutBE32(destination.clusterid, 0xFFFFFFFFu);
  CYMPutBE32(destination.datacenterid, 0xFFFFFFFFu);
  CYMPutBE16(destination.worda, 0xFFFF);  // every process
  return SendPacketMessage(utils::ZOLM_SEND_PACKET_BROADCAST, source, destination,
                           length ? payload.DuplicateChained() : nullptr, length);
}

int CZOLMManager::SendPacketToPeerNode(CYMMessageBlock& payload, uint32_t nodeid) {
  const size_t length = payload.GetChainedLength();
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  ZOLMNodeLocation source, destination;
  OwnLocation(source, false);
  // The destination starts as a copy of this process's own location and only the node id is
  // replaced. Process 12 on node 3 sending to node 7 thus addresses process 12 on node 7, in the
  // same cluster and data center.
  OwnLocation(destination, false);
  CYMPutBE32(destination.nodeid, nodeid);
  return SendPacketMessage(utils::ZOLM_SEND_PACKET_TO_PEER_NODE, source, destination,
                           length ? payload.DuplicateChained() : nullptr, length);
}

// Both ends come from the caller, so the manager's own ids are not used. Null data is accepted
// only with a length of 0.
int CZOLMManager::SendZOLMPacket(const char* data, size_t length, const CZOLMAddress& src, const CZOLMAddress& dst) {
  if (length > utils::kZOLMMaxPacketData || (length > 0 && !data)) return CYM_ERROR_INVALID_ARG;
  ZOLMNodeLocation source, destination;
  src.GetZOLMNodeAddr().ToPdu(&source);
  dst.GetZOLMNodeAddr().ToPdu(&destination);
  // The block borrows the caller's buffer and does not free it, so `data` must stay valid and
  // unchanged until the call returns.
  CYMMessageBlock* payload = length ? new CYMMessageBlock(length, data, CYMMessageBlock::DONT_DELETE, length) : nullptr;
  return SendPacketMessage(utils::ZOLM_SEND_PACKET, source, destination, payload, length);
}

int CZOLMManager::NotifyClientDataChannel(const CYMInetAddr& addr, long result) {
  if (!m_owner) return CYM_ERROR_FAILURE;
  std::unique_ptr<CYMMessageBlock> block(
      utils::ZOLMBuildFixedMessage(utils::ZOLM_CLIENT_DATA_CHANNEL_NOTIFY, sizeof(utils::ZOLMDataChannelNotifyPDU)));
  auto* pdu = reinterpret_cast<utils::ZOLMDataChannelNotifyPDU*>(block->GetTopLevelReadPtr());
  utils::inetaddr_to_pdu(addr, &pdu->addr);
  // The result is narrowed to 32 bits, so -1 travels as 0xFFFFFFFF.
  CYMPutBE32(pdu->channelid, static_cast<uint32_t>(result));
  return m_owner->OnSendMessage(*block);
}

}  // namespace zolm
