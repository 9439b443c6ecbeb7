// Two small parts of a zone's data service: the data ping, which sends a
// ping request (205) hop by hop over peer channels to a node and prints the
// answer (206) on the command that asked, and the data channels, with which
// a node learns its public data address: a hello (6) to a peer node's data
// port is answered (7) with the address the hello came from.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "OAMManager.h"
#include "ZOLMMessage.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMDataService;
class CZOLMTransport;
class CZOLMDataServer;
using utils::ZOLMPacketPDU;

enum : uint16_t {
  ZOLM_DATA_PING_REQUEST = 205,
  ZOLM_DATA_PING_RESPONSE = 206,
};

class CZOLMDataPing {
 public:
  explicit CZOLMDataPing(CZOLMDataService* service) : m_service(service) {}
  virtual ~CZOLMDataPing() = default;
  CZOLMDataPing(const CZOLMDataPing&) = delete;
  CZOLMDataPing& operator=(const CZOLMDataPing&) = delete;

  // Delivers a packet through the router item of its destination node
  // (process number and port 0); CYM_ERROR_FAILURE without one.
  virtual int DataForwarding(ZOLMPacketPDU& pdu, unsigned long length);

  // Keeps a reference to `command` (replacing the last one) for the
  // answer, prints "ping request\n" on it and sends the request.
  int Ping(const utils::CZOLMNodeAddress& node, unsigned long size, ICommand* command);
  // A request of `size` payload bytes toward `node`: CYM_OK when a peer
  // channel took it, CYM_ERROR_FAILURE without a path (this node itself
  // included) or a channel to the next hop.
  int SendPing(const utils::CZOLMNodeAddress& node, unsigned long size);
  // Arriving 205 / 206 of `length` received bytes; the header is checked
  // first. For this node: answered / printed; else sent on unchanged.
  // A PDU relayed for another node never goes back on the channel `from`
  // it arrived on (CYM_ERROR_FAILURE, counted).
  int HandlePingRequest(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from = nullptr);
  int HandlePingResponse(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from = nullptr);
  // Type 206 and the two locations exchanged, back along the route.
  int SendPingResponse(ZOLMPacketPDU* pdu, unsigned long length);
  // The first `length` bytes to the next hop toward the destination, unless
  // that is the channel `from`.
  int SendToNext(ZOLMPacketPDU* pdu, unsigned long length, CZOLMTransport* from = nullptr);
  uint64_t GetLoopCount() const { return m_loops; }

  ICommand* GetCommand() const { return m_command.Get(); }

 private:
  // The bytes on the peer channel to the next node toward `node`.
  int SendAlongRoute(const utils::CZOLMNodeAddress& node, const char* data, unsigned long length,
                     CZOLMTransport* from = nullptr);
  uint64_t m_loops = 0;

  CZOLMDataService* m_service;
  CYMAutoPtr<ICommand> m_command;
};

class CZOLMDataChannel {
 public:
  CZOLMDataChannel(CZOLMDataServer* server, const CYMInetAddr& peer) : m_server(server), m_peer(peer) {}

  // The 168-byte hello carrying this node's public data address at 148;
  // the data server's result.
  int SendKeeAlivePacket();
  // A hello reply (168 bytes) from the peer. A changed observed address is
  // not taken on the peer's word: this node's data server first sends a
  // hello with a token of its own to it, and only when that hello comes
  // back to this very port (Confirm) the address becomes this node's public
  // data address and is announced. CYM_OK.
  int HandleKeeAlivePacket(const char* reply);
  // A hello that reached this node's data port: CYM_OK and the address
  // taken when it carries this channel's token, else CYM_ERROR_FAILURE.
  int Confirm(const char* hello);

  const CYMInetAddr& GetPeer() const { return m_peer; }
  const CYMInetAddr& GetLearnt() const { return m_myPublicPeer; }
  bool IsLearnt() const { return m_learnt; }
  // The address waiting for its confirmation (empty: none).
  const CYMInetAddr& GetPending() const { return m_pending; }
  const utils::CZOLMNodeAddress& GetNode() const { return m_node; }
  void SetNode(const utils::CZOLMNodeAddress& node) { m_node = node; }

 private:
  void Adopt(const CYMInetAddr& seen);

  CZOLMDataServer* m_server;
  CYMInetAddr m_peer;
  CYMInetAddr m_myPublicPeer;
  bool m_learnt = false;
  utils::CZOLMNodeAddress m_node;
  CYMInetAddr m_pending;
  unsigned char m_token[8] = {};
};

class CZOLMDataChannelManager {
 public:
  // Channels at most: one per peer node is the rule, this bounds the rest.
  static constexpr size_t kMaxChannels = 256;

  explicit CZOLMDataChannelManager(CZOLMDataService* service) : m_service(service) {
    m_channels.max_load_factor(1.0f);
  }
  CZOLMDataChannelManager(const CZOLMDataChannelManager&) = delete;
  CZOLMDataChannelManager& operator=(const CZOLMDataChannelManager&) = delete;

  // CYM_ERROR_FAILURE when a channel to `peer` exists (no second hello) or
  // the table is full; otherwise makes it and sends its hello. CYM_OK.
  int CreateDataChannel(const CYMInetAddr& peer);
  // The same for the data port of peer node `node`: a channel the node had
  // to another address goes first, so a node holds one channel.
  int CreateDataChannel(const CYMInetAddr& peer, const utils::CZOLMNodeAddress& node);
  CZOLMDataChannel* GetDataChannel(const CYMInetAddr& peer) const;
  // Destroys the channels of a node that left the node DB.
  void RemoveDataChannels(const utils::CZOLMNodeAddress& node);
  // A hello that reached this node's data port: CYM_OK when it confirms a
  // channel's pending address.
  int ConfirmHello(const char* hello);
  size_t GetSize() const { return m_channels.size(); }

 private:
  struct Hash {
    size_t operator()(const CYMInetAddr& a) const;
  };
  CZOLMDataService* m_service;
  std::unordered_map<CYMInetAddr, std::unique_ptr<CZOLMDataChannel>, Hash> m_channels;
};

}  // namespace zolmservice
}  // namespace zolm
