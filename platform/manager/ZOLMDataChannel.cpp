/*
 * Carries application data over UDP: a packet header goes in front of the caller's blocks on the
 * way out, and is checked and taken off on the way in. The send calls differ in how they pick the
 * target address and then share SendPacket. The data server's address is a cached copy, renewed
 * from the manager by the operations that talk to that server. The public-address exchange
 * remembers whom it asked, so that the reply can be matched before it reaches the manager.
 */
#include "ZOLMDataChannel.h"

#include <cstring>

#include "ZOLMManager.h"
#include "ZOLMNodeAddress.h"
#include "osal/osal.h"

namespace zolm {

using utils::CZOLMAddress;
using utils::CZOLMApp;
using utils::CZOLMNodeAddress;
using utils::ZOLMPacketPDU;

namespace {

constexpr size_t kHeaderSize = sizeof(ZOLMPacketPDU);

}  // namespace

// Stops listening without a report to the manager, unlike CloseDataChannel.
CZOLMClientDataChannel::~CZOLMClientDataChannel() { StoptListen(); }

void CZOLMClientDataChannel::RefreshDataServerAddr() {
  if (m_manager) m_manager->GetDataServerAddr(m_dataServerAddr);
}

int CZOLMClientDataChannel::OpenDataChannel(IZOLMDataChannelSink* sink, const CYMInetAddr& local) {
  // Stored before the bind, so a datagram that arrives as soon as the socket listens finds its
  // receiver. It stays stored when the bind fails.
  m_sink = sink;
  RefreshDataServerAddr();
  CYMInetAddr address(local);
  return StartListen(address);
}

int CZOLMClientDataChannel::CloseDataChannel() {
  const int rv = StoptListen();
  // Reported whatever StoptListen returned. The sink stays set, so OnDataRcv goes on delivering
  // packets from the link after a close.
  if (m_manager) m_manager->NotifyClientDataChannel(m_localAddr, CYM_ERROR_FAILURE);
  return rv;
}

void CZOLMClientDataChannel::BuildHeader(ZOLMPacketPDU& header, const CZOLMNodeAddress& destination,
                                         size_t length) const {
  // Gives a defined zero to the fields not written below, and to the source when there is no
  // manager.
  memset(&header, 0, sizeof(header));
  CYMPutBE16(header.type, utils::ZOLM_DATA);
  // Header and data together: 100 bytes of data give 192. The cast cannot cut, as SendPacket
  // admits at most 65443 bytes, and 65443 + 92 is 65535.
  CYMPutBE16(header.length, static_cast<uint16_t>(kHeaderSize + length));
  if (m_manager) {
    CYMPutBE32(header.source.clusterid, m_manager->GetClusterId());
    CYMPutBE32(header.source.datacenterid, m_manager->GetDataCenterId());
    CYMPutBE32(header.source.nodeid, m_manager->GetNodeId());
    CYMPutBE16(header.source.worda, m_manager->GetLocalJno());
  }
  destination.ToPdu(&header.destination);
  CYMPutBE32(header.datalength, static_cast<uint32_t>(length));
}

int CZOLMClientDataChannel::SendPacket(CYMMessageBlock& data, const CZOLMNodeAddress& destination,
                                       const CYMInetAddr& to) {
  const size_t length = data.GetChainedLength();
  // The total length is a 16-bit field: longer data is refused, never cut.
  if (length > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  ZOLMPacketPDU header;
  BuildHeader(header, destination, length);
  CYMMessageBlock head(kHeaderSize, reinterpret_cast<const char*>(&header), CYMMessageBlock::DONT_DELETE, kHeaderSize);
  // The caller's chain is linked behind the header for the one send and
  // unlinked again: the header block never owns it.
  head.Append(&data);
  // The result is held back so that the chain is split after a failed send too.
  const int rv = SendData(head, to);
  head.Disjoint(kHeaderSize);
  return rv;
}

int CZOLMClientDataChannel::SendZOLMData(CYMMessageBlock& data, const CZOLMAddress& destination) {
  // Tested here as well as in SendPacket, so that oversized data is refused before the address is
  // refreshed and logged.
  if (data.GetChainedLength() > utils::kZOLMMaxPacketData) return CYM_ERROR_INVALID_ARG;
  RefreshDataServerAddr();
  osal_printf("CZOLMDataChannel::SendZOLMData, peer=%s\n", m_dataServerAddr.ToString().c_str());
  return SendPacket(data, destination.GetZOLMNodeAddr(), m_dataServerAddr);
}

int CZOLMClientDataChannel::SendToPeer(CYMMessageBlock& data, const CZOLMApp& app) {
  const CYMInetAddr& to = app.GetPublicDataChannel().GetPort() != 0 ? app.GetPublicDataChannel() : app.GetDataChannel();
  return SendPacket(data, app.GetZOLMNodeAddr(), to);
}

int CZOLMClientDataChannel::SendToAppPeer(CYMMessageBlock& data, const CZOLMApp& app, const CYMInetAddr& to) {
  return SendPacket(data, app.GetZOLMNodeAddr(), to);
}

int CZOLMClientDataChannel::SendGetPublicAddrRequest() {
  RefreshDataServerAddr();
  ZOLMGetPublicAddrReqPDU request;
  memset(&request, 0, sizeof(request));
  CYMPutBE16(request.type, ZOLM_GET_PUBLIC_ADDR_REQUEST);
  CYMPutBE16(request.length, static_cast<uint16_t>(sizeof(request)));
  // Recorded before the send, so that a quick reply already matches. A later request to another
  // server replaces it, and late replies of the former one are then dropped.
  m_requestedFrom = m_dataServerAddr;
  return SendData(reinterpret_cast<const char*>(&request), sizeof(request), m_dataServerAddr);
}

int CZOLMClientDataChannel::HandleGetPublicAddrResponse(ZOLMGetPublicAddrResPDU& pdu) {
  utils::pdu_to_inetaddr(&pdu.addr, m_publicAddr);
  if (m_manager) m_manager->NotifyClientDataChannel(m_publicAddr, CYM_OK);
  return CYM_OK;
}

void CZOLMClientDataChannel::OnDataRcv(CYMMessageBlock& data, const CZOLMAddress& source) {
  if (m_sink) m_sink->OnDataReceive(data, source, CYMInetAddr());
}

void CZOLMClientDataChannel::OnReceive(CYMMessageBlock& block, const CYMInetAddr& from) {
  const char* bytes = block.GetTopLevelReadPtr();
  const size_t received = block.GetTopLevelLength();
  if (!bytes || received < 8) return;
  const size_t total = CYMGetBE16(bytes + 2);
  // Bytes beyond the stated total are ignored, but a datagram shorter than its total is dropped,
  // for example 150 bytes received with a total of 192.
  if (total > received) return;
  switch (CYMGetBE16(bytes)) {
    case ZOLM_GET_PUBLIC_ADDR_RESPONSE: {
      // Only the data server that was asked may move the address this
      // process announces.
      if (total < sizeof(ZOLMGetPublicAddrResPDU) || !m_requestedFrom.IsSet() || !(from == m_requestedFrom)) return;
      ZOLMGetPublicAddrResPDU pdu;
      memcpy(&pdu, bytes, sizeof(pdu));
      HandleGetPublicAddrResponse(pdu);
      return;
    }
    case utils::ZOLM_DATA: {
      // Both values are unsigned: without this test a total of 50 would make the subtraction below
      // wrap to a huge limit.
      if (total < kHeaderSize) return;
      // The data length fills the last four header bytes, 88 to 91. With a total of 192 a length
      // of 100 passes and 101 is dropped.
      const size_t length = CYMGetBE32(bytes + 88);
      if (length > total - kHeaderSize) return;
      if (!m_sink) return;
      utils::ZOLMNodeLocation location;
      memcpy(&location, bytes + 8, sizeof(location));
      CZOLMNodeAddress node;
      node.FromPdu(&location);
      CZOLMAddress source;
      source.SetZOLMNodeAddr(node);
      // Points into the received block without a copy, so a sink that needs the data later has to
      // copy it during the call.
      CYMMessageBlock data(length, bytes + kHeaderSize, CYMMessageBlock::DONT_DELETE, length);
      m_sink->OnDataReceive(data, source, from);
      return;
    }
    default:
      return;
  }
}

}  // namespace zolm
