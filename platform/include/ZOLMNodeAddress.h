// Node address: the data center, cluster and node a service instance runs
// on, plus its service id; and the conversions of an inet address to and
// from its 20-byte wire record.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "ZOLMPdu.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMNodeAddress {
 public:
  CZOLMNodeAddress();
  // Data center first.
  CZOLMNodeAddress(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId);
  // From the text form; a text that does not parse leaves the defaults and
  // sets the invalid flag.
  explicit CZOLMNodeAddress(const CYMString& text);

  // Copies carry every field but the invalid flag: a copy starts valid, an
  // assignment keeps the target's flag.
  CZOLMNodeAddress(const CZOLMNodeAddress& other);
  CZOLMNodeAddress& operator=(const CZOLMNodeAddress& other);

  // "datacenter.cluster.node.service": exactly four pieces (empty pieces
  // between dots are skipped), each read as a decimal prefix. CYM_OK, or
  // CYM_ERROR_FAILURE with the address unchanged.
  int FromString(const CYMString& text);
  CYMString ToString() const;
  // Sets "clusterid", "datacenterid", "nodeid" and "serviceid" (signed
  // 32-bit JSON integers); other members are left alone.
  void ToJson(Json::Value& out) const;

  // True when cluster, data center, node and service ids are all 0.
  bool IsNull() const;
  bool IsInvalid() const { return m_invalid; }

  // Every field but the invalid flag.
  bool operator==(const CZOLMNodeAddress& other) const;
  bool operator!=(const CZOLMNodeAddress& other) const { return !(*this == other); }

  void SetAddressData(const uint8_t data[16]);
  void GetAddressData(uint8_t data[16]) const;

  uint32_t GetClusterId() const { return m_clusterid; }
  uint32_t GetDataCenterId() const { return m_datacenterid; }
  uint32_t GetNodeId() const { return m_nodeid; }
  uint32_t GetServiceId() const { return m_serviceid; }
  void SetClusterId(uint32_t v) { m_clusterid = v; }
  void SetDataCenterId(uint32_t v) { m_datacenterid = v; }
  void SetNodeId(uint32_t v) { m_nodeid = v; }
  void SetServiceId(uint32_t v) { m_serviceid = v; }

  // The 40-byte node location; every field is converted, nothing checked.
  void ToPdu(ZOLMNodeLocation* out) const;
  void FromPdu(const ZOLMNodeLocation* in);
  // The same layout as the PPP layer's node location record.
  void ToPPPPdu(PPPNodeLocationBytes& out) const;
  void FromPPPPdu(const PPPNodeLocationBytes& in);

  uint32_t m_clusterid = 0;
  uint32_t m_datacenterid = 0;
  uint32_t m_nodeid = 0;
  // Carried, compared and copied with the address; nothing here reads it.
  uint32_t m_fourthword = 1;
  uint8_t m_addressdata[16] = {0};
  uint32_t m_serviceid = 0;
  // Carried on the wire; the endpoint record puts its jno into word A.
  uint16_t m_worda = 0;
  uint16_t m_wordb = 0;

 private:
  bool m_invalid = false;
};

// An empty placeholder: no fields, prints as "", every two are equal.
class CZOLMInetAddress {
 public:
  CYMString ToString() const { return CYMString(); }
  bool operator==(const CZOLMInetAddress&) const { return true; }
  bool operator!=(const CZOLMInetAddress&) const { return false; }
};

// Inet address to record: an IPv6 address as its 16 bytes with family 30,
// an IPv4 address in bytes 0-3 with family 2 (bytes 4-15 untouched), an
// unset address as IPv4 0.0.0.0 with port 0 and family 2.
void inetaddr_to_pdu(const CYMInetAddr& addr, ZOLMInetAddrCommon* out);
// Record to inet address, by the record's family: 30 reads IPv6, 2 reads
// IPv4 (0.0.0.0 with port 0 gives the unset address, as does a record that
// is all zero); any other family keeps the target's own family (IPv6 when
// the target holds an IPv6 address, otherwise IPv4).
void pdu_to_inetaddr(const ZOLMInetAddrCommon* in, CYMInetAddr& addr);
void inetaddr_to_ppp_pdu(const CYMInetAddr& addr, PPPInetAddrBytes& out);
void ppp_pdu_to_inetaddr(const PPPInetAddrBytes& in, CYMInetAddr& addr);

}  // namespace utils
}  // namespace zolm
