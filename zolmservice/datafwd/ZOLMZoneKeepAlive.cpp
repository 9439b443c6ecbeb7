#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"

#include "zolmservice/ZOLMNotAvailable.h"
#include "zolmservice/datafwd/ZOLMDataService.h"

namespace zolm {
namespace zolmservice {

int CZOLMNodeAnywhereHandler::SendUpdateDataPublicAddr(const utils::CZOLMNodeAddress& node,
                                                       const CYMInetAddr& address) {
  ZOLM_NOT_AVAILABLE("CZOLMNodeAnywhereHandler::SendUpdateDataPublicAddr, the anywhere PDU (node "
                     << node.ToString() << ", " << address.ToString() << ")");
  return CYM_ERROR_FAILURE;
}

int CZOLMNodeAnywhereHandler::SendPunchIt(const utils::CZOLMNodeAddress& node, const CYMInetAddr& address) {
  ZOLM_NOT_AVAILABLE("CZOLMNodeAnywhereHandler::SendPunchIt, the anywhere PDU (node " << node.ToString() << ", "
                                                                                      << address.ToString() << ")");
  return CYM_ERROR_FAILURE;
}

int CZOLMNodeZoneKeepAlive::Init(uint32_t periodMs) {
  m_periodMs = periodMs;
  ZOLM_NOT_AVAILABLE("CZOLMNodeZoneKeepAlive::Init, the zone keepalive (" << periodMs << " ms)");
  return CYM_ERROR_FAILURE;
}

int CZOLMNodeSendAnywhere::Init(CZOLMNodeAnywhereHandler* handler) {
  m_handler = handler;
  ZOLM_NOT_AVAILABLE("CZOLMNodeSendAnywhere::Init, the send-anywhere sender");
  return CYM_ERROR_FAILURE;
}

int CZOLMDataService::Init() {
  ZOLM_NOT_AVAILABLE("CZOLMDataService::Init, the UDP data port");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
