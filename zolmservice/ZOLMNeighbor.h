// The neighbours of one per-node service: the peer nodes reached over a
// cluster peer channel. Neighbours appear with the peer channels, which are
// not built yet, so the manager holds none.
#pragma once

#include <cstddef>

namespace zolm {
namespace zolmservice {

class CZOLMService;

class CZOLMNeighborManager {
 public:
  explicit CZOLMNeighborManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMNeighborManager() = default;
  CZOLMNeighborManager(const CZOLMNeighborManager&) = delete;
  CZOLMNeighborManager& operator=(const CZOLMNeighborManager&) = delete;

  size_t GetSize() const { return 0; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
