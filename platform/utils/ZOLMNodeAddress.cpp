/*
 * Holds a node's location as a few integers plus 16 raw address bytes, and converts it between
 * dotted text, JSON and a big-endian wire record. Text and JSON carry four of the numbers, while
 * the wire record, copying and equality also cover the remaining words and the raw bytes, so a
 * trip through text loses those. The free functions do the same job for socket addresses. The PPP
 * variants copy a byte array through a local struct and then reuse the plain conversions.
 */
#include "ZOLMNodeAddress.h"

#include <cstring>
#include <vector>

#include "ZOLMJsonTarget.h"

namespace zolm {
namespace utils {

CZOLMNodeAddress::CZOLMNodeAddress() = default;

CZOLMNodeAddress::CZOLMNodeAddress(uint32_t datacenterId, uint32_t clusterId, uint32_t nodeId)
    : m_clusterid(clusterId), m_datacenterid(datacenterId), m_nodeid(nodeId) {}

// Text that does not parse leaves the numbers at their defaults, because FromString writes no
// field before its piece count is right; m_invalid then marks the object.
CZOLMNodeAddress::CZOLMNodeAddress(const CYMString& text) {
  if (FromString(text) != CYM_OK) m_invalid = true;
}

CZOLMNodeAddress::CZOLMNodeAddress(const CZOLMNodeAddress& other)
    : m_clusterid(other.m_clusterid),
      m_datacenterid(other.m_datacenterid),
      m_nodeid(other.m_nodeid),
      m_fourthword(other.m_fourthword),
      m_serviceid(other.m_serviceid),
      m_worda(other.m_worda),
      m_wordb(other.m_wordb) {
  memcpy(m_addressdata, other.m_addressdata, sizeof(m_addressdata));
}

CZOLMNodeAddress& CZOLMNodeAddress::operator=(const CZOLMNodeAddress& other) {
  m_clusterid = other.m_clusterid;
  m_datacenterid = other.m_datacenterid;
  m_nodeid = other.m_nodeid;
  m_fourthword = other.m_fourthword;
  // memmove keeps self-assignment well defined, where source and destination are the same bytes.
  memmove(m_addressdata, other.m_addressdata, sizeof(m_addressdata));
  m_serviceid = other.m_serviceid;
  m_worda = other.m_worda;
  m_wordb = other.m_wordb;
  return *this;
}

int CZOLMNodeAddress::FromString(const CYMString& text) {
  std::vector<CYMString> split;
  SplitStringToVector(text, ".", split);
  std::vector<CYMString> pieces;
  for (const CYMString& p : split) {
    if (!p.empty()) pieces.push_back(p);
  }
  if (pieces.size() != 4) return CYM_ERROR_FAILURE;
  m_datacenterid = StrToU32(pieces[0]);
  m_clusterid = StrToU32(pieces[1]);
  m_nodeid = StrToU32(pieces[2]);
  m_serviceid = StrToU32(pieces[3]);
  return CYM_OK;
}

CYMString CZOLMNodeAddress::ToString() const {
  return U32ToStr(m_datacenterid) + "." + U32ToStr(m_clusterid) + "." + U32ToStr(m_nodeid) + "." +
         U32ToStr(m_serviceid);
}

void CZOLMNodeAddress::ToJson(Json::Value& out) const {
  if (!IsJsonObjectTarget(out)) return;
  out["clusterid"] = static_cast<Json::Int>(m_clusterid);
  out["datacenterid"] = static_cast<Json::Int>(m_datacenterid);
  out["nodeid"] = static_cast<Json::Int>(m_nodeid);
  out["serviceid"] = static_cast<Json::Int>(m_serviceid);
}

// Looks at the four numbers that the text form shows. An address with just its raw bytes or extra
// words set still counts as null, yet operator== tells it apart from a default one.
bool CZOLMNodeAddress::IsNull() const {
  return m_clusterid == 0 && m_datacenterid == 0 && m_nodeid == 0 && m_serviceid == 0;
}

bool CZOLMNodeAddress::operator==(const CZOLMNodeAddress& o) const {
  return m_clusterid == o.m_clusterid && m_datacenterid == o.m_datacenterid && m_nodeid == o.m_nodeid &&
         m_fourthword == o.m_fourthword && memcmp(m_addressdata, o.m_addressdata, sizeof(m_addressdata)) == 0 &&
         m_serviceid == o.m_serviceid && m_worda == o.m_worda && m_wordb == o.m_wordb;
}

void CZOLMNodeAddress::SetAddressData(const uint8_t data[16]) { memcpy(m_addressdata, data, sizeof(m_addressdata)); }

void CZOLMNodeAddress::GetAddressData(uint8_t data[16]) const { memcpy(data, m_addressdata, sizeof(m_addressdata)); }

void CZOLMNodeAddress::ToPdu(ZOLMNodeLocation* out) const {
  CYMPutBE32(out->clusterid, m_clusterid);
  CYMPutBE32(out->datacenterid, m_datacenterid);
  CYMPutBE32(out->nodeid, m_nodeid);
  CYMPutBE32(out->fourthword, m_fourthword);
  memcpy(out->addressdata, m_addressdata, sizeof(out->addressdata));
  CYMPutBE32(out->serviceid, m_serviceid);
  CYMPutBE16(out->worda, m_worda);
  CYMPutBE16(out->wordb, m_wordb);
}

void CZOLMNodeAddress::FromPdu(const ZOLMNodeLocation* in) {
  m_clusterid = CYMGetBE32(in->clusterid);
  m_datacenterid = CYMGetBE32(in->datacenterid);
  m_nodeid = CYMGetBE32(in->nodeid);
  m_fourthword = CYMGetBE32(in->fourthword);
  memcpy(m_addressdata, in->addressdata, sizeof(m_addressdata));
  m_serviceid = CYMGetBE32(in->serviceid);
  m_worda = CYMGetBE16(in->worda);
  m_wordb = CYMGetBE16(in->wordb);
}

void CZOLMNodeAddress::ToPPPPdu(PPPNodeLocationBytes& out) const {
  ZOLMNodeLocation pdu;
  ToPdu(&pdu);
  // The byte array must be at least as large as ZOLMNodeLocation, since the struct's size sets the
  // length of the copy.
  memcpy(out, &pdu, sizeof(pdu));
}

void CZOLMNodeAddress::FromPPPPdu(const PPPNodeLocationBytes& in) {
  ZOLMNodeLocation pdu;
  memcpy(&pdu, in, sizeof(pdu));
  FromPdu(&pdu);
}

void inetaddr_to_pdu(const CYMInetAddr& addr, ZOLMInetAddrCommon* out) {
  // An unset address goes out as IPv4 0.0.0.0, port 0.
  uint16_t family = ZOLM_WIRE_AF_INET;
  if (addr.GetType() == CYM_AF_INET6) {
    addr.GetIp6AddrIn16Bytes(out->addr);
    family = ZOLM_WIRE_AF_INET6;
  } else {
    // s_addr order is network order: most significant octet first.
    uint32_t v4 = addr.GetIpAddrIn4Bytes();
    // Four bytes are written here; the other twelve keep what the caller's record held.
    memcpy(out->addr, &v4, sizeof(v4));
  }
  CYMPutBE16(out->port, addr.GetPort());
  CYMPutBE16(out->family, family);
}

// The wire family chooses how the bytes are read. With a family that is neither IPv4 nor IPv6, the
// type that addr already has decides, so callers must pass an initialized addr.
void pdu_to_inetaddr(const ZOLMInetAddrCommon* in, CYMInetAddr& addr) {
  const uint16_t family = CYMGetBE16(in->family);
  const uint16_t port = CYMGetBE16(in->port);
  static const uint8_t zero[16] = {0};
  bool v6;
  if (family == ZOLM_WIRE_AF_INET6) {
    v6 = true;
  } else if (family == ZOLM_WIRE_AF_INET) {
    // Compares four bytes, because an IPv4 sender may leave anything in the other twelve.
    if (port == 0 && memcmp(in->addr, zero, 4) == 0) {
      addr = CYMInetAddr();  // 0.0.0.0 port 0: the record carries no address
      return;
    }
    v6 = false;
  } else {
    // With no family to say how many bytes count, all sixteen must be zero before the record is
    // taken as empty.
    if (family == 0 && port == 0 && memcmp(in->addr, zero, sizeof(zero)) == 0) {
      addr = CYMInetAddr();  // the record carries no address
      return;
    }
    // For example, family 0 with port 80 reads sixteen bytes into an addr that is already IPv6,
    // and four bytes otherwise.
    v6 = addr.GetType() == CYM_AF_INET6;
  }
  if (v6) {
    addr.SetIp6AddrBy16Bytes(in->addr);
  } else {
    uint32_t v4;
    memcpy(&v4, in->addr, sizeof(v4));
    addr.SetIpAddrBy4Bytes(v4, 1);
  }
  addr.SetPort(port);
}

void inetaddr_to_ppp_pdu(const CYMInetAddr& addr, PPPInetAddrBytes& out) {
  ZOLMInetAddrCommon pdu;
  memcpy(&pdu, out, sizeof(pdu));  // keeps the bytes an IPv4 address leaves alone
  inetaddr_to_pdu(addr, &pdu);
  memcpy(out, &pdu, sizeof(pdu));
}

void ppp_pdu_to_inetaddr(const PPPInetAddrBytes& in, CYMInetAddr& addr) {
  ZOLMInetAddrCommon pdu;
  memcpy(&pdu, in, sizeof(pdu));
  pdu_to_inetaddr(&pdu, addr);
}

}  // namespace utils
}  // namespace zolm
