// The zone keepalive, the send-anywhere sender and the anywhere handler of a
// node zone. They carry source-routed PDUs and come with the forwarding
// layer: until then each operation says so on the trace and sends nothing.
#pragma once

#include <cstdint>

#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMNodeZone;

class CZOLMNodeAnywhereHandler {
 public:
  explicit CZOLMNodeAnywhereHandler(CZOLMNodeZone* zone) : m_zone(zone) {}
  virtual ~CZOLMNodeAnywhereHandler() = default;
  // Tells every known node the public data address of `node`.
  int SendUpdateDataPublicAddr(const utils::CZOLMNodeAddress& node, const CYMInetAddr& address);
  // Asks `node` to punch towards `address`.
  int SendPunchIt(const utils::CZOLMNodeAddress& node, const CYMInetAddr& address);
  CZOLMNodeZone* GetZone() const { return m_zone; }

 private:
  CZOLMNodeZone* m_zone;
};

class CZOLMNodeZoneKeepAlive {
 public:
  explicit CZOLMNodeZoneKeepAlive(CZOLMNodeZone* zone) : m_zone(zone) {}
  virtual ~CZOLMNodeZoneKeepAlive() = default;
  // Keeps the period (ms); the keepalive itself is not sent yet.
  int Init(uint32_t periodMs);
  uint32_t GetPeriod() const { return m_periodMs; }
  void SetPeriod(uint32_t periodMs) { m_periodMs = periodMs; }

 private:
  CZOLMNodeZone* m_zone;
  uint32_t m_periodMs = 0;
};

class CZOLMNodeSendAnywhere {
 public:
  explicit CZOLMNodeSendAnywhere(CZOLMNodeZone* zone) : m_zone(zone) {}
  virtual ~CZOLMNodeSendAnywhere() = default;
  int Init(CZOLMNodeAnywhereHandler* handler);

 private:
  CZOLMNodeZone* m_zone;
  CZOLMNodeAnywhereHandler* m_handler = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
