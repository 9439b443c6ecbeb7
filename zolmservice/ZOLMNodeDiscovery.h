// Multicast discovery of neighbour nodes for one node zone. Not built yet:
// starting it answers 10001 with a trace line, so the zone runs no
// discovery handler.
#pragma once

#include <cstdint>
#include <list>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;
class CDiscoveryHandler;

class CZOLMNodeDiscovery {
 public:
  CZOLMNodeDiscovery(CZOLMService* service, CZOLMNodeZone* zone) : m_service(service), m_zone(zone) {}
  virtual ~CZOLMNodeDiscovery() = default;
  CZOLMNodeDiscovery(const CZOLMNodeDiscovery&) = delete;
  CZOLMNodeDiscovery& operator=(const CZOLMNodeDiscovery&) = delete;

  // Starts a discovery handler on the group: 10001, not built yet.
  int StartDiscovery(int64_t intervalMs, const CYMString& group, uint16_t port, const CYMInetAddr& local);
  // Stops the handler of the group: 10001, there is none.
  int StopDiscovery(const CYMString& group, uint16_t port);
  // Stop every handler (there are none).
  void ShutdownDiscovery() {}
  void StopAllDiscovery() {}
  void GetDiscoveryList(std::list<CDiscoveryHandler*>& out) const { (void)out; }

 private:
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
};

}  // namespace zolmservice
}  // namespace zolm
