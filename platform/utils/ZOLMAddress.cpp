/*
 * Holds the address of a node or application and converts it to and from text, JSON and packed PDU
 * structs. Text fills the node part and gives one IP address to three of the address fields, while
 * PDUs carry five IP addresses beside the node location. Update merges another address into this
 * one, taking over only parts that are set there. For both Update and UpdateLocalDataServer,
 * CYM_OK means that something changed and CYM_ERROR_FAILURE that nothing did, so a failure code
 * there is no error.
 */
#include "ZOLMAddress.h"

#include <cstring>
#include <vector>

#include "ZOLMJsonTarget.h"

namespace zolm {
namespace utils {

namespace {

// Copies `from` into `to` when `from` names an address and differs.
bool TakeInetAddr(CYMInetAddr& to, const CYMInetAddr& from) {
  // The test is on the display name alone, so a source that has a port but no name is passed over.
  if (from.GetIpDisplayName().empty() || to == from) return false;
  to = from;
  return true;
}

// Zero stands for "not set" in the source, so a merge can replace a number but can't reset it to
// 0.
template <class T>
bool TakeNonZero(T& to, T from) {
  if (from == 0 || to == from) return false;
  to = from;
  return true;
}

}  // namespace

CZOLMAddress::CZOLMAddress(const CYMString& text) { FromString(text); }

// Reads node, IP address and port, separated by slashes. Returns CYM_OK on every path, so a caller
// can't tell bad text from good by the result.
int CZOLMAddress::FromString(const CYMString& text) {
  std::vector<CYMString> split;
  SplitStringToVector(text, "/", split);
  std::vector<CYMString> pieces;
  for (const CYMString& p : split) {
    // Empty pieces go, so leading or doubled slashes don't shift the positions: "/a//b" gives "a"
    // and "b".
    if (!p.empty()) pieces.push_back(p);
  }
  // Text without any piece leaves the object as it was, whereas any other text overwrites the node
  // and the three addresses below.
  if (pieces.empty()) return CYM_OK;

  CZOLMNodeAddress node;
  // A failed parse may leave the node half filled, so it is replaced by a fresh one.
  if (node.FromString(pieces[0]) != CYM_OK) node = CZOLMNodeAddress();
  m_nodeaddr = node;

  // Only IP address texts: a host name is not looked up here.
  CYMInetAddr inet;
  if (pieces.size() > 1 && CYMInetAddr::IsIpAddress(pieces[1].c_str()) && inet.Set(pieces[1]) == CYM_OK) {
    inet.SetPort(static_cast<uint16_t>(pieces.size() > 2 ? StrToU32(pieces[2]) : 0));
  }
  m_pubipaddr = inet;
  m_ipaddr = inet;
  m_controlleripaddr = inet;
  return CYM_OK;
}

// This is not the form FromString reads: here five numbers follow each other, there an IP address
// text is expected in second place.
CYMString CZOLMAddress::ToString() const {
  return U32ToStr(m_nodeaddr.m_datacenterid) + "/" + U32ToStr(m_nodeaddr.m_clusterid) + "/" +
         U32ToStr(m_nodeaddr.m_nodeid) + "/" + U32ToStr(m_jno) + "/" + U32ToStr(m_serviceno);
}

void CZOLMAddress::ToJson(Json::Value& out) const {
  if (!IsJsonObjectTarget(out)) return;
  out["jno"] = static_cast<Json::Int>(m_jno);
  out["serviceno"] = static_cast<Json::Int>(m_serviceno);
  out["tno"] = static_cast<Json::Int>(m_tno);
  out["p2pcap"] = static_cast<Json::Int>(m_p2pcap);
  out["ispublic"] = static_cast<Json::Int>(m_ispublic);
  out["pubipaddr"] = m_pubipaddr.GetIpDisplayName();
  out["pubipaddr_port"] = static_cast<Json::Int>(m_pubipaddr.GetPort());
  out["ipaddr"] = m_ipaddr.GetIpDisplayName();
  out["ipaddr_port"] = static_cast<Json::Int>(m_ipaddr.GetPort());
  out["controlleripaddr"] = m_controlleripaddr.GetIpDisplayName();
  out["controlleripaddr_port"] = static_cast<Json::Int>(m_controlleripaddr.GetPort());
  out["dataaddr"] = m_dataaddr.GetIpDisplayName();
  out["dataaddr_port"] = static_cast<Json::Int>(m_dataaddr.GetPort());
  out["public_data_addr"] = m_publicdataaddr.GetIpDisplayName();
  out["public_data_addr_port"] = static_cast<Json::Int>(m_publicdataaddr.GetPort());
  out["clusterid"] = static_cast<Json::Int>(m_nodeaddr.m_clusterid);
  out["datacenterid"] = static_cast<Json::Int>(m_nodeaddr.m_datacenterid);
  out["nodeid"] = static_cast<Json::Int>(m_nodeaddr.m_nodeid);
}

bool CZOLMAddress::operator==(const CZOLMAddress& o) const {
  return m_jno == o.m_jno && m_serviceno == o.m_serviceno && m_tno == o.m_tno && m_p2pcap == o.m_p2pcap &&
         m_ispublic == o.m_ispublic && m_pubipaddr == o.m_pubipaddr && m_ipaddr == o.m_ipaddr &&
         m_controlleripaddr == o.m_controlleripaddr && m_dataaddr == o.m_dataaddr &&
         m_publicdataaddr == o.m_publicdataaddr && m_nodeaddr == o.m_nodeaddr;
}

// Compares identity only: two addresses of the same node, jno, service and tno match even when
// their IP addresses or capability flags differ.
bool CZOLMAddress::IsEqualsToLogicalAddress(const CZOLMAddress& o) const {
  return m_jno == o.m_jno && m_serviceno == o.m_serviceno && m_tno == o.m_tno && m_nodeaddr == o.m_nodeaddr;
}

int CZOLMAddress::Update(const CZOLMAddress& o) {
  bool changed = false;
  changed |= TakeNonZero(m_jno, o.m_jno);
  changed |= TakeNonZero(m_serviceno, o.m_serviceno);
  changed |= TakeNonZero(m_tno, o.m_tno);
  changed |= TakeNonZero(m_p2pcap, o.m_p2pcap);
  // The public flag can only be raised here: a source with 0 leaves a 1 standing.
  if (o.m_ispublic && m_ispublic != 1) {
    m_ispublic = 1;
    changed = true;
  }
  changed |= TakeInetAddr(m_pubipaddr, o.m_pubipaddr);
  changed |= TakeInetAddr(m_ipaddr, o.m_ipaddr);
  changed |= TakeInetAddr(m_controlleripaddr, o.m_controlleripaddr);
  changed |= TakeInetAddr(m_dataaddr, o.m_dataaddr);
  changed |= TakeInetAddr(m_publicdataaddr, o.m_publicdataaddr);
  if (!o.m_nodeaddr.IsNull() && m_nodeaddr != o.m_nodeaddr) {
    m_nodeaddr = o.m_nodeaddr;
    changed = true;
  }
  return changed ? CYM_OK : CYM_ERROR_FAILURE;
}

// Unlike Update, this also takes an address without a name, so it can clear the data address.
int CZOLMAddress::UpdateLocalDataServer(const CYMInetAddr& addr) {
  if (m_dataaddr == addr) return CYM_ERROR_FAILURE;
  m_dataaddr = addr;
  return CYM_OK;
}

// Leaves out the tno, m_p2pcap and m_ispublic. The node location is written first, so that the jno
// and service number put into it afterwards stand.
void CZOLMAddress::ToPduStruct(ZOLMNodeAddressPdu* out) const {
  m_nodeaddr.ToPdu(&out->location);
  // The location's service id carries the service number in its upper
  // half, its word A the jno.
  CYMPutBE16(out->location.worda, m_jno);
  CYMPutBE16(out->location.serviceid, m_serviceno);
  CYMPutBE16(out->location.serviceid + 2, 0);
  inetaddr_to_pdu(m_ipaddr, &out->ipaddr);
  inetaddr_to_pdu(m_dataaddr, &out->dataaddr);
  inetaddr_to_pdu(m_pubipaddr, &out->pubipaddr);
  inetaddr_to_pdu(m_controlleripaddr, &out->controlleripaddr);
  inetaddr_to_pdu(m_publicdataaddr, &out->publicdataaddr);
}

void CZOLMAddress::FromPduStruct(const ZOLMNodeAddressPdu* in) {
  m_jno = CYMGetBE16(in->location.worda);
  // The PDU has no tno of its own, so the jno serves for both and an earlier tno is lost.
  m_tno = m_jno;
  m_serviceno = CYMGetBE16(in->location.serviceid);
  m_nodeaddr.FromPdu(&in->location);
  pdu_to_inetaddr(&in->ipaddr, m_ipaddr);
  pdu_to_inetaddr(&in->controlleripaddr, m_controlleripaddr);
  pdu_to_inetaddr(&in->pubipaddr, m_pubipaddr);
  pdu_to_inetaddr(&in->dataaddr, m_dataaddr);
  pdu_to_inetaddr(&in->publicdataaddr, m_publicdataaddr);
}

// The buffer is read before it is written, so it must hold initialised bytes on entry.
void CZOLMAddress::ToPPPPduStruct(PPPNodeAddressBytes& out) const {
  ZOLMNodeAddressPdu pdu;
  memcpy(&pdu, out, sizeof(pdu));  // keeps the bytes an IPv4 address leaves alone
  ToPduStruct(&pdu);
  memcpy(out, &pdu, sizeof(pdu));
}

void CZOLMAddress::FromPPPPduStruct(const PPPNodeAddressBytes& in) {
  ZOLMNodeAddressPdu pdu;
  memcpy(&pdu, in, sizeof(pdu));
  FromPduStruct(&pdu);
}

}  // namespace utils
}  // namespace zolm
