#include "zolmservice/datafwd/ZOLMPacketHandler.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMPacketHandler::OnZOLTInit(void* /*cookie*/) {
  ZOLM_NOT_AVAILABLE("CZOLMPacketHandler::OnZOLTInit, packet handling");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
