/*
 * Carries a node's status along with its address, to JSON and to and from the big-endian notify
 * record, leaving the address fields to the address helpers.
 */
#include "ZOLMNode.h"

#include "ZOLMJsonTarget.h"

namespace zolm {
namespace utils {

void CZOLMNode::ToJson(Json::Value& out) const {
  if (!IsJsonObjectTarget(out)) return;
  out["status"] = static_cast<Json::Int>(m_status);
  CZOLMAddress::ToJson(out);
}

void CZOLMNode::FromPdu(const ZOLMNodeNotifyPDU* pdu) {
  FromPduStruct(&pdu->address);
  m_status = CYMGetBE32(pdu->status);
}

void CZOLMNode::ToPdu(ZOLMNodeNotifyPDU* pdu) const {
  ToPduStruct(&pdu->address);
  CYMPutBE32(pdu->status, m_status);
}

}  // namespace utils
}  // namespace zolm
