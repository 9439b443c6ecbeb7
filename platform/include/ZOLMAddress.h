// Endpoint address: the node a process endpoint is attached to, its
// endpoint number there (jno), its service and transport numbers, two
// capability flags and the five network addresses of the endpoint.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "ZOLMNodeAddress.h"
#include "ZOLMPdu.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMAddress {
 public:
  CZOLMAddress() = default;
  // Defaults, then FromString.
  explicit CZOLMAddress(const CYMString& text);

  // "nodeaddress/ip/port", e.g. 1.2.3.4/10.0.0.5/8000: the node address
  // (a text that does not parse gives the default node address) and one
  // inet address stored as the public IP, IP and controller addresses.
  // Other fields are kept. Always 0.
  int FromString(const CYMString& text);
  // "datacenter/cluster/node/jno/serviceno" (not read by FromString).
  CYMString ToString() const;
  // Sets the JSON members of the endpoint (other members are left alone);
  // an unset inet address is written as "".
  void ToJson(Json::Value& out) const;
  void Dump() const {}

  uint32_t GetClusterId() const { return m_nodeaddr.m_clusterid; }
  uint32_t GetDataCenterId() const { return m_nodeaddr.m_datacenterid; }
  uint32_t GetNodeId() const { return m_nodeaddr.m_nodeid; }
  void SetClusterId(uint32_t v) { m_nodeaddr.m_clusterid = v; }
  void SetDataCenterId(uint32_t v) { m_nodeaddr.m_datacenterid = v; }
  void SetNodeId(uint32_t v) { m_nodeaddr.m_nodeid = v; }
  void SetZOLMNodeAddr(const CZOLMNodeAddress& addr) { m_nodeaddr = addr; }
  const CZOLMNodeAddress& GetZOLMNodeAddr() const { return m_nodeaddr; }

  uint16_t GetJno() const { return m_jno; }
  uint16_t GetServiceNo() const { return m_serviceno; }
  uint16_t GetTno() const { return m_tno; }
  uint32_t GetP2PCap() const { return m_p2pcap; }
  bool IsPublic() const { return m_ispublic != 0; }
  void SetJno(uint16_t v) { m_jno = v; }
  void SetServiceNo(uint16_t v) { m_serviceno = v; }
  void SetTno(uint16_t v) { m_tno = v; }
  void SetP2PCap(uint32_t v) { m_p2pcap = v; }
  void SetPublic(uint8_t v) { m_ispublic = v; }

  const CYMInetAddr& GetPubIpAddr() const { return m_pubipaddr; }
  const CYMInetAddr& GetIpAddr() const { return m_ipaddr; }
  const CYMInetAddr& GetControllerIpAddr() const { return m_controlleripaddr; }
  const CYMInetAddr& GetDataAddr() const { return m_dataaddr; }
  const CYMInetAddr& GetPublicDataAddr() const { return m_publicdataaddr; }
  void SetPubIpAddr(const CYMInetAddr& a) { m_pubipaddr = a; }
  void SetIpAddr(const CYMInetAddr& a) { m_ipaddr = a; }
  void SetControllerIpAddr(const CYMInetAddr& a) { m_controlleripaddr = a; }
  void SetDataAddr(const CYMInetAddr& a) { m_dataaddr = a; }
  void SetPublicDataAddr(const CYMInetAddr& a) { m_publicdataaddr = a; }

  // All eleven fields.
  bool operator==(const CZOLMAddress& other) const;
  bool operator!=(const CZOLMAddress& other) const { return !(*this == other); }
  // jno, service number, tno and node address.
  bool IsEqualsToLogicalAddress(const CZOLMAddress& other) const;

  // Takes over what `other` knows: non-zero numbers, a set public flag, inet
  // addresses with a non-empty IP text and a non-null node address, each where
  // it differs. CYM_OK when anything changed, CYM_ERROR_FAILURE when nothing
  // did.
  int Update(const CZOLMAddress& other);
  // CYM_OK and the data address replaced when `addr` differs from it, else
  // CYM_ERROR_FAILURE.
  int UpdateLocalDataServer(const CYMInetAddr& addr);

  // The 140-byte record. Reading sets tno to the jno and the node
  // address's service id to the service number times 65536; the P2P
  // capability and the public flag are not on the wire and are kept.
  void ToPduStruct(ZOLMNodeAddressPdu* out) const;
  void FromPduStruct(const ZOLMNodeAddressPdu* in);
  // The same layout as the PPP layer's node address record.
  void ToPPPPduStruct(PPPNodeAddressBytes& out) const;
  void FromPPPPduStruct(const PPPNodeAddressBytes& in);

  uint16_t m_jno = 0;
  uint16_t m_serviceno = 0;
  uint16_t m_tno = 0;
  uint32_t m_p2pcap = 0;
  uint8_t m_ispublic = 0;
  CYMInetAddr m_pubipaddr;
  CYMInetAddr m_ipaddr;
  CYMInetAddr m_controlleripaddr;
  CYMInetAddr m_dataaddr;
  CYMInetAddr m_publicdataaddr;
  CZOLMNodeAddress m_nodeaddr;
};

}  // namespace utils
}  // namespace zolm
