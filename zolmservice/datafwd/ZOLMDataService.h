// The data service of a node zone: the UDP data port through which data
// packets travel between nodes. The port comes with the forwarding layer;
// until then Init says so on the trace and fails, so the zone does not
// complete its start-up.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMNodeZone;

class CZOLMDataService {
 public:
  explicit CZOLMDataService(CZOLMNodeZone* zone) : m_zone(zone) {}
  virtual ~CZOLMDataService() = default;
  CZOLMDataService(const CZOLMDataService&) = delete;
  CZOLMDataService& operator=(const CZOLMDataService&) = delete;

  // Starts the data port: CYM_ERROR_FAILURE, it is not built yet.
  virtual int Init();
  // The port's own address and its address as seen from outside.
  virtual CYMInetAddr GetListenAddr() const { return CYMInetAddr(); }
  virtual CYMInetAddr GetPublicAddr() const { return CYMInetAddr(); }
  CZOLMNodeZone* GetZone() const { return m_zone; }

 private:
  CZOLMNodeZone* m_zone;
};

}  // namespace zolmservice
}  // namespace zolm
