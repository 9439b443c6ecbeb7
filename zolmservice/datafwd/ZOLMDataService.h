// The data service of a node zone and its data server: the node's UDP data
// port. The server answers address probes of other nodes (hello 6 with a
// reply 7 naming the source it saw) and of processes (211 with a reply 212
// naming the source it saw), takes in data packets (73), which go to
// the forwarding table's current forwarder, and carries the P2P prober
// datagrams (209, 210). Every datagram is checked against its own length
// field, and every length field against the datagram, before a field is
// read; a datagram that fails is dropped and counted.
#pragma once

#include <cstdint>

#include "ZOLMMessage.h"
#include "moxbase/moxbase.h"
#include "tlayer/YMTransportInterface.h"
#include "zolmservice/datafwd/ZOLMDataFwd.h"
#include "zolmservice/datafwd/ZOLMDataPing.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"

namespace zolm {
namespace zolmservice {

class CZOLMNodeZone;
class CZOLMService;
class CZOLMDataService;

// Data-port datagram types and sizes.
enum : uint16_t {
  ZOLM_DATA_HELLO = 6,
  ZOLM_DATA_HELLO_REPLY = 7,
  ZOLM_DATA_PACKET = 73,
  ZOLM_DATA_PROBER_REQUEST = 209,
  ZOLM_DATA_PROBER_RESPONSE = 210,
  ZOLM_DATA_PUBLIC_ADDR_REQUEST = 211,
  ZOLM_DATA_PUBLIC_ADDR_RESPONSE = 212,
};
constexpr size_t kZOLMDataHelloSize = 168;
constexpr size_t kZOLMDataHelloAddrOffset = 148;
// Where a hello that checks this node's own public address carries its token.
constexpr size_t kZOLMDataHelloTokenOffset = 8;
constexpr size_t kZOLMDataProberSize = 128;
// A process's public-address request (211) and its answer (212, the
// request's source as an inet record at 8). The request is as long as its
// answer: a shorter one is not answered, so that a spoofed source gains
// no bytes.
constexpr size_t kZOLMDataPublicAddrRequestSize = 28;
constexpr size_t kZOLMDataPublicAddrResponseSize = 28;

// What a forwarder or a P2P session sends through.
class IZOLMDataServer {
 public:
  virtual ~IZOLMDataServer() = default;
  // One datagram to `to`: CYM_OK when the port took it, CYM_ERROR_FAILURE
  // when the port is closed or the send failed.
  virtual int SendData(CYMMessageBlock& data, const CYMInetAddr& to) = 0;
  virtual int SendData(const char* data, unsigned long length, const CYMInetAddr& to) = 0;
};

class CZOLMDataServer : public tlayer::IYMUDPTransportSink, public IZOLMDataServer {
 public:
  explicit CZOLMDataServer(CZOLMDataService* service) : m_service(service) {}
  ~CZOLMDataServer() override;
  CZOLMDataServer(const CZOLMDataServer&) = delete;
  CZOLMDataServer& operator=(const CZOLMDataServer&) = delete;

  int Init() { return CYM_OK; }
  // Opens the port on `address` (listen and public address both become
  // it) and tells the zone, the sessions and the applications. CYM_OK, or
  // CYM_ERROR_FAILURE when the port cannot be bound (the server stays stopped).
  int StartListen(CYMInetAddr& address);
  // Closes the port; CYM_OK.
  int StoptListen();
  bool IsStarted() const { return m_started; }
  const CYMInetAddr& GetListenAddr() const { return m_listenAddr; }
  const CYMInetAddr& GetPublicAddr() const { return m_publicAddr; }
  // The address the socket is bound to (the port the system picked for
  // port 0); CYM_ERROR_NOT_INITIALIZED when the port is closed.
  int GetBoundAddr(CYMInetAddr& out) const;
  // CYM_ERROR_FAILURE for port 0 (nothing changes); else stores the
  // address, tells the zone (which announces a change) and gives CYM_OK.
  int SetPublicAddr(CYMInetAddr& address);

  int SendData(CYMMessageBlock& data, const CYMInetAddr& to) override;
  int SendData(const char* data, unsigned long length, const CYMInetAddr& to) override;

  // One datagram from the port.
  void OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) override;

  // A data packet (its header checked) for a process of this node: the
  // endpoint of the process number at byte 84 gets it (its SendPdu
  // result; CYM_ERROR_FAILURE without one), 0xFFFF every endpoint (CYM_OK).
  int LocalPacketProcess(utils::ZOLMPacketPDU& pdu, unsigned long length);
  // A data packet for the current forwarder: its result, CYM_ERROR_FAILURE
  // when there is none.
  int DataProcess(utils::ZOLMPacketPDU& pdu, unsigned long length);

  // The per-type steps of OnReceive; each takes a datagram whose length
  // field is checked. CYM_OK when handled, CYM_ERROR_FAILURE when dropped.
  int HandleHello(const char* data, unsigned long length, const CYMInetAddr& from);
  int HandleHelloResponse(const char* data, unsigned long length, const CYMInetAddr& from);
  int HandleProberRequest(const char* data, unsigned long length, const CYMInetAddr& from);
  int HandleProberResponse(const char* data, unsigned long length, const CYMInetAddr& from);
  // A 211: answered with a 212 naming `from`.
  int HandleGetPublicAddrRequest(const char* data, unsigned long length, const CYMInetAddr& from);

  CZOLMDataService* GetService() const { return m_service; }
  // "\tstate:Start" / "\tstate:Stop", the zone, the listen and public addresses.
  void CmdPrintf(const ZOLMLinePrinter& print) const;

  // Datagrams taken in, and those dropped (short, inconsistent, unknown
  // type, or not delivered).
  uint64_t GetReceivedCount() const { return m_received; }
  uint64_t GetDroppedCount() const { return m_dropped; }
  // Relayed packets not sent back to the address they came from.
  uint64_t GetLoopCount() const { return m_loops; }

 private:
  CZOLMNodeZone* Zone() const;
  CZOLMService* Service() const;

  CYMInetAddr m_listenAddr;
  CYMInetAddr m_publicAddr;
  CZOLMDataService* m_service;
  CYMAutoPtr<tlayer::IYMUDPTransport> m_transport;
  bool m_started = false;
  uint64_t m_received = 0;
  uint64_t m_dropped = 0;
  uint64_t m_loops = 0;
  // While a received data packet is forwarded: where it came from.
  const CYMInetAddr* m_arrivedFrom = nullptr;
};

class CZOLMDataService {
 public:
  explicit CZOLMDataService(CZOLMNodeZone* zone);
  virtual ~CZOLMDataService() = default;
  CZOLMDataService(const CZOLMDataService&) = delete;
  CZOLMDataService& operator=(const CZOLMDataService&) = delete;

  // CYM_OK: the port opens through StartListen of the data server.
  virtual int Init();
  virtual CYMInetAddr GetListenAddr() const { return m_server.GetListenAddr(); }
  virtual CYMInetAddr GetPublicAddr() const { return m_server.GetPublicAddr(); }
  CYMInetAddr GetPubAddress() const { return GetPublicAddr(); }
  void CmdPrintf(const ZOLMLinePrinter& print) const { m_server.CmdPrintf(print); }
  // The data channel manager's: a hello to `peer`'s data port, once.
  int CreateDataChannel(const CYMInetAddr& peer) { return m_channels.CreateDataChannel(peer); }
  int CreateDataChannel(const CYMInetAddr& peer, const utils::CZOLMNodeAddress& node) {
    return m_channels.CreateDataChannel(peer, node);
  }
  CZOLMDataServer& GetDataServer() { return m_server; }
  CZOLMDataPing& GetDataPing() { return m_ping; }
  CZOLMDataChannelManager& GetDataChannelManager() { return m_channels; }
  CZOLMDataFwdChannelManager& GetDataFwdChannelManager() { return m_fwdChannels; }
  CZOLMNodeZone* GetZone() const { return m_zone; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMNodeZone* m_zone;
  CZOLMService* m_service;
  CZOLMDataServer m_server;
  CZOLMDataPing m_ping;
  CZOLMDataFwdChannelManager m_fwdChannels;
  CZOLMDataChannelManager m_channels;
};

// True when the packet header fits: at least 92 bytes, a length field
// within `length` and covering the header, and a payload length within
// the length field.
bool ZOLMPacketHeaderFits(const char* data, unsigned long length);

}  // namespace zolmservice
}  // namespace zolm
