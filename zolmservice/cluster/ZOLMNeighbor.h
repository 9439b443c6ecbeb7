// The neighbours of one per-node service: one record per peer channel whose
// node-to-node control protocol is up with the peer it expected. The peer
// channel creates, updates and removes its neighbour; the manager only
// lists them. Main thread only; nothing is locked.
#pragma once

#include <cstddef>
#include <list>

#include "ZOLMNode.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMTransport;
class CZOLMNodeZone;

class CZOLMNeighbor {
 public:
  // Neither the channel nor the zone is owned; both nodes start empty.
  CZOLMNeighbor(CZOLMTransport* channel, CZOLMNodeZone* zone) : m_channel(channel), m_zone(zone) {}
  virtual ~CZOLMNeighbor() = default;
  CZOLMNeighbor(const CZOLMNeighbor&) = delete;
  CZOLMNeighbor& operator=(const CZOLMNeighbor&) = delete;

  void SetPeerNode(const utils::CZOLMNode& node) { m_peerNode = node; }
  void SetLocalNode(const utils::CZOLMNode& node) { m_localNode = node; }
  CZOLMTransport* GetChannel() const { return m_channel; }
  CZOLMNodeZone* GetNodeZone() const { return m_zone; }
  const utils::CZOLMNode& GetPeerNode() const { return m_peerNode; }
  const utils::CZOLMNode& GetLocalNode() const { return m_localNode; }

 private:
  CZOLMTransport* m_channel;
  CZOLMNodeZone* m_zone;
  utils::CZOLMNode m_peerNode;
  utils::CZOLMNode m_localNode;
};

// Lists the neighbours in the order they were added. It owns none of them:
// the removals and the destructor free nothing but list entries.
class CZOLMNeighborManager {
 public:
  explicit CZOLMNeighborManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMNeighborManager() = default;
  CZOLMNeighborManager(const CZOLMNeighborManager&) = delete;
  CZOLMNeighborManager& operator=(const CZOLMNeighborManager&) = delete;

  // Appends (no check for duplicates).
  void AddNeighbor(CZOLMNeighbor* neighbor);
  // Appends every neighbour to `out`, in list order.
  void GetNeighborList(std::list<CZOLMNeighbor*>& out) const;
  // Removes every entry whose neighbour's channel is `channel`.
  void RemoveNeighbor(CZOLMTransport* channel);
  // Removes every entry equal to `neighbor`.
  void RemoveNeighbor(CZOLMNeighbor* neighbor);

  size_t GetSize() const { return m_neighbors.size(); }
  CZOLMService* GetService() const { return m_service; }

 private:
  std::list<CZOLMNeighbor*> m_neighbors;
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
