// The packet handler of one per-node service: moves application packets
// (42, the 92-byte packet header and its payload) between processes of
// different nodes, hop by hop over peer channels. A packet for this node
// goes to the local process of its process number (0xFFFF: every process);
// any other goes unchanged on a direct peer channel to its node, else on
// the channel to the next hop of the route. A packet that cannot go on is
// dropped: a local sender hears CYM_ERROR_FAILURE, drops of packets from
// peers are counted.
//
// Also the route cache: a topology sink that keeps one route per pair of
// devices and registers, for the routes from this node, a router item that
// sends to the destination's public address over the zone's data port.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMMessage.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMTopology.h"
#include "ZOLMZolt.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;
class CZOLMTransport;
class CZOLMRouteTopology;

using utils::ZOLMPacketPDU;

// Local delivery by the process number at byte 84.
class CZOLMPacketLocalHandler {
 public:
  explicit CZOLMPacketLocalHandler(CZOLMService* service) : m_service(service) {}
  // 0xFFFF: every endpoint of the node gets the packet, CYM_OK; otherwise
  // the endpoint's SendPdu result, CYM_ERROR_FAILURE without one.
  int PacketProcess(ZOLMPacketPDU& pdu, unsigned long length);
  int InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport* from);

 private:
  CZOLMService* m_service;
};

// Forwarding towards the next hop of the route.
class CZOLMPacketFwd {
 public:
  CZOLMPacketFwd(CZOLMService* service, CZOLMRouteTopology* topology) : m_service(service), m_topology(topology) {}
  // From a peer: never back on `from`. The send's result, CYM_ERROR_FAILURE
  // without a path or next-hop channel.
  int InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport* from);
  // From a local process of `zone`: a copy goes to the next hop.
  int PacketProcess(CZOLMNodeZone* zone, ZOLMPacketPDU& pdu, unsigned long length);

 private:
  CZOLMTransport* NextHopChannel(CZOLMNodeZone* zone, const ZOLMPacketPDU& pdu);
  CZOLMService* m_service;
  CZOLMRouteTopology* m_topology;
};

class CZOLMPacketHandler : public utils::IZOLTSink {
 public:
  explicit CZOLMPacketHandler(CZOLMService* service);
  ~CZOLMPacketHandler() override = default;
  CZOLMPacketHandler(const CZOLMPacketHandler&) = delete;
  CZOLMPacketHandler& operator=(const CZOLMPacketHandler&) = delete;

  // The handler takes no messages from other threads: these do nothing.
  void OnZOLTInit(void* cookie) override;
  void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) override;
  void OnZOLTUnInit() override;

  // A packet from the peer channel `from`; `length` is the received size.
  // CYM_OK: a packet that is not delivered or sent on is counted as dropped.
  int InCommingPacketProcess(ZOLMPacketPDU& pdu, unsigned long length, CZOLMTransport* from);
  // A packet from a process attached to `zone`: the local delivery result
  // for this node, else the send's result (CYM_ERROR_FAILURE when dropped).
  int PacketProcess(CZOLMNodeZone* zone, ZOLMPacketPDU& pdu, unsigned long length);
  // Sends a ready PDU along the route to `node`: CYM_OK when a channel took
  // it, CYM_ERROR_FAILURE otherwise.
  int SendPacketToNode(CZOLMNodeZone* zone, const utils::CZOLMNodeAddress& node, CYMMessageBlock& data);

  uint64_t GetDroppedCount() const { return m_dropped; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
  CZOLMRouteTopology* m_topology;
  CZOLMPacketFwd m_fwd;
  CZOLMPacketLocalHandler m_local;
  uint64_t m_dropped = 0;
};

// The router item of a cached route: one datagram from the zone's data
// server to the destination's public address.
class CZOLMPacketHandlerDataFwd : public CZOLMRouterItem {
 public:
  CZOLMPacketHandlerDataFwd(CZOLMNodeZone* zone, CZOLMService* service, const utils::CZOLMNode& destination)
      : m_zone(zone), m_service(service), m_destination(destination) {}
  // The data server's send result; CYM_ERROR_FAILURE without a port or address.
  int RouteToDst(const char* data, size_t length) override;

 private:
  CZOLMNodeZone* m_zone;
  CZOLMService* m_service;
  utils::CZOLMNode m_destination;
};

// One cached route. A route from this zone's node registers its router item
// under the destination's ids (process number and port 0) and removes it
// when it goes.
class CZOLMRoutePath {
 public:
  CZOLMRoutePath(CZOLMService* service, CZOLMNodeZone* zone, const utils::CZOLMNode& from,
                 const utils::CZOLMNode& next, const utils::CZOLMNode& to);
  ~CZOLMRoutePath();
  CZOLMRoutePath(const CZOLMRoutePath&) = delete;
  CZOLMRoutePath& operator=(const CZOLMRoutePath&) = delete;

  void SetLinkPath(const utils::CZOLMLinkPath& path);
  const utils::CZOLMLinkPath& GetLinkPath() const { return m_path; }
  bool IsRegistered() const { return m_registered; }

 private:
  RouteLocationKey Key() const;
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
  utils::CZOLMLinkPath m_path;
  utils::CZOLMNode m_from;
  utils::CZOLMNode m_next;
  utils::CZOLMNode m_to;
  CZOLMPacketHandlerDataFwd m_item;
  bool m_registered = false;
};

// Routes of a topology by (from device, to device); a topology change
// drops them all.
class CZOLMRouteCache : public utils::CZOLMTopologySink, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CZOLMRouteCache(CZOLMService* service, CZOLMNodeZone* zone);
  ~CZOLMRouteCache() override;

  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }

  int Init() { return CYM_OK; }
  int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) override;
  void OnTopoChange() override;
  uint64_t GetDeviceFromDevice(const utils::CZOLMSLinkState& link) override;
  uint64_t GetDeviceToDevice(const utils::CZOLMSLinkState& link) override;
  int GetNodeAddressByDeviceId(uint64_t id, utils::ZOLMNodeAddress& out) override;
  int GetNodeByDeviceId(uint64_t id, utils::CZOLMNode& out);

  // CYM_ERROR_FAILURE when the pair is cached already or a node of the
  // path is unknown.
  int AddPath(uint64_t from, uint64_t to, const std::list<uint64_t>& path);
  void ClearPath();
  // The second device of the cached route; CYM_ERROR_FAILURE when none.
  int FindPath(uint64_t from, uint64_t to, uint64_t& next) const;
  size_t GetSize() const { return m_paths.size(); }

  utils::CZOLMTopology* GetTopology() const { return m_topology; }
  utils::CZOLMTopology* GetTopologyPtr() const { return m_topology; }
  void Clear() { m_topology = nullptr; }

 private:
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
  utils::CZOLMTopology* m_topology = nullptr;
  std::unordered_map<ZOLMTopoRouteKey, std::unique_ptr<CZOLMRoutePath>, ZOLMTopoRouteKeyHash> m_paths;
};

}  // namespace zolmservice
}  // namespace zolm
