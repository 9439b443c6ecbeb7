// A node (service instance) as the fleet knows it: its endpoint address and
// a status that the node tables set.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "ZOLMAddress.h"
#include "ZOLMPdu.h"

namespace zolm {
namespace utils {

class CZOLMNode : public CZOLMAddress {
 public:
  CZOLMNode() = default;
  CZOLMNode(const CZOLMAddress& addr, uint32_t status) : CZOLMAddress(addr), m_status(status) {}
  // Replaces the address part; the status stays.
  CZOLMNode& operator=(const CZOLMAddress& addr) {
    CZOLMAddress::operator=(addr);
    return *this;
  }

  // Addresses and statuses equal.
  bool operator==(const CZOLMNode& other) const {
    return CZOLMAddress::operator==(other) && m_status == other.m_status;
  }
  bool operator!=(const CZOLMNode& other) const { return !(*this == other); }

  // "status" plus the members of the address.
  void ToJson(Json::Value& out) const;
  // The address's Update; the status is not touched.
  int Update(const CZOLMNode& other) { return CZOLMAddress::Update(other); }

  uint32_t GetStatus() const { return m_status; }
  void SetStatus(uint32_t status) { m_status = status; }

  // The address record at offset 8 and the status at 152; the header and
  // the other bytes belong to the caller.
  void FromPdu(const ZOLMNodeNotifyPDU* pdu);
  void ToPdu(ZOLMNodeNotifyPDU* pdu) const;

  uint32_t m_status = 1;
};

}  // namespace utils
}  // namespace zolm
