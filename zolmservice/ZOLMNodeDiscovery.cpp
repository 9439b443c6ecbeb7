/*
 * Answers both discovery calls with CYM_ERROR_FAILURE; a start also leaves a level 0 trace naming
 * the group and port, while a stop fails silently, so callers must expect failure.
 */
#include "zolmservice/ZOLMNodeDiscovery.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMNodeDiscovery::StartDiscovery(int64_t /*intervalMs*/, const CYMString& group, uint16_t port,
                                       const CYMInetAddr& /*local*/) {
  ZOLM_NOT_AVAILABLE("CZOLMNodeDiscovery::StartDiscovery, multicast discovery on " << group << ":" << port);
  return CYM_ERROR_FAILURE;
}

int CZOLMNodeDiscovery::StopDiscovery(const CYMString& /*group*/, uint16_t /*port*/) { return CYM_ERROR_FAILURE; }

}  // namespace zolmservice
}  // namespace zolm
