// The process's UDP data channel: application data straight on the data
// plane, beside the link to the service. The channel listens on a local UDP
// address of the application's choice, sends data packets (73: the 92-byte
// packet header, then the data) to its node's data server or straight to
// another application's, hands received data packets to one application
// sink, and asks the data server under which address its datagrams are seen
// (211, answered by 212). Address changes go to the service through the
// manager (207).
//
// Every received datagram is checked against its own length field, and the
// data length against the datagram, before anything is read.
//
// Threads: datagrams, and with them the sink's calls, arrive on the thread
// that opened the channel; the manager's link must be served there too.
// SendToPeer and SendToAppPeer may come from any thread; the operations that
// refresh the data server's address (open, SendZOLMData, the 211) belong to
// the manager's thread.
#pragma once

#include <cstdint>

#include "ZOLMAddress.h"
#include "ZOLMApp.h"
#include "ZOLMMessage.h"
#include "ZOLMPdu.h"
#include "ZOLMUDPTransport.h"
#include "moxbase/moxbase.h"

namespace zolm {

class CZOLMManager;

// Data-port datagrams of the public-address exchange.
enum : uint16_t {
  ZOLM_GET_PUBLIC_ADDR_REQUEST = 211,
  ZOLM_GET_PUBLIC_ADDR_RESPONSE = 212,
};

// Public-address request (211), 28 bytes: as long as its answer, which the
// data server gives to no shorter request (no amplifier for a spoofed
// source); the padding is zero.
struct ZOLMGetPublicAddrReqPDU {
  uint8_t type[2];
  uint8_t length[2];  // 28
  uint8_t reserved[4];
  uint8_t padding[20];
};
static_assert(sizeof(ZOLMGetPublicAddrReqPDU) == 28, "public-address request is 28 bytes");

// Public-address reply (212), 28 bytes: the address the request came from.
struct ZOLMGetPublicAddrResPDU {
  uint8_t type[2];
  uint8_t length[2];  // 28
  uint8_t reserved[4];
  utils::ZOLMInetAddrCommon addr;  // 8
};
static_assert(sizeof(ZOLMGetPublicAddrResPDU) == 28, "public-address reply is 28 bytes");

// The application's receiver of data packets.
class IZOLMDataChannelSink {
 public:
  // `data` is valid during the call only. `source` carries the sender's
  // node address alone; `from` is the datagram's sender, empty for a packet
  // that came over the link to the service.
  virtual void OnDataReceive(CYMMessageBlock& data, const utils::CZOLMAddress& source, const CYMInetAddr& from) = 0;

 protected:
  virtual ~IZOLMDataChannelSink() = default;
};

// What IZOLMProcess::GetDataChannel gives the application. Every send
// chains the caller's data behind the packet header without copying it and
// returns the UDP send's result (CYM_ERROR_NOT_INITIALIZED while the channel
// is closed); CYM_ERROR_INVALID_ARG, nothing sent, for data above 65443
// bytes.
class IZOLMDataChannel {
 public:
  // Keeps `sink` (not owned) and `local`, takes the data server's address
  // from the manager and binds `local`: the bind's result.
  virtual int OpenDataChannel(IZOLMDataChannelSink* sink, const CYMInetAddr& local) = 0;
  // To the node's data server (its address refreshed from the manager),
  // addressed to `destination`'s node.
  virtual int SendZOLMData(CYMMessageBlock& data, const utils::CZOLMAddress& destination) = 0;
  // To `app`'s public data-server address when its port is not 0, else to
  // its local one.
  virtual int SendToPeer(CYMMessageBlock& data, const utils::CZOLMApp& app) = 0;
  // Addressed to `app`'s node, sent to `to`.
  virtual int SendToAppPeer(CYMMessageBlock& data, const utils::CZOLMApp& app, const CYMInetAddr& to) = 0;
  // Unbinds, then reports the local address with result 10001 to the
  // service. CYM_OK.
  virtual int CloseDataChannel() = 0;
  virtual ~IZOLMDataChannel() = default;
};

class CZOLMClientDataChannel : public IZOLMDataChannel, public utils::CZOLMUDPTransport {
 public:
  // `manager` (not owned) outlives the channel.
  explicit CZOLMClientDataChannel(CZOLMManager* manager) : m_manager(manager) {}
  ~CZOLMClientDataChannel() override;

  int OpenDataChannel(IZOLMDataChannelSink* sink, const CYMInetAddr& local) override;
  int SendZOLMData(CYMMessageBlock& data, const utils::CZOLMAddress& destination) override;
  int SendToPeer(CYMMessageBlock& data, const utils::CZOLMApp& app) override;
  int SendToAppPeer(CYMMessageBlock& data, const utils::CZOLMApp& app, const CYMInetAddr& to) override;
  int CloseDataChannel() override;

  // One datagram: a 212 from the data server the last 211 went to, or a
  // data packet for the sink; anything else, and anything inconsistent, is
  // dropped.
  void OnReceive(CYMMessageBlock& block, const CYMInetAddr& from) override;

  // A data packet that came over the link to the service: to the sink, with
  // an empty sender address.
  void OnDataRcv(CYMMessageBlock& data, const utils::CZOLMAddress& source);
  // 211 to the data server (its address refreshed from the manager): the
  // send's result.
  int SendGetPublicAddrRequest();
  // Takes the reply's address as the public address and reports it with
  // result 0 to the service. CYM_OK.
  int HandleGetPublicAddrResponse(ZOLMGetPublicAddrResPDU& pdu);

  const CYMInetAddr& GetPublicAddr() const { return m_publicAddr; }
  const CYMInetAddr& GetDataServerAddr() const { return m_dataServerAddr; }

 private:
  // The 92-byte header for `destination` with `length` bytes of data.
  void BuildHeader(utils::ZOLMPacketPDU& header, const utils::CZOLMNodeAddress& destination, size_t length) const;
  int SendPacket(CYMMessageBlock& data, const utils::CZOLMNodeAddress& destination, const CYMInetAddr& to);
  void RefreshDataServerAddr();

  IZOLMDataChannelSink* m_sink = nullptr;
  CZOLMManager* m_manager;
  CYMInetAddr m_dataServerAddr;
  // Where the last 211 went: the only sender whose 212 is taken.
  CYMInetAddr m_requestedFrom;
  CYMInetAddr m_publicAddr;
};

}  // namespace zolm
