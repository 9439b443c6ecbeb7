#include "zolmservice/datafwd/ZOLMNodeDB.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMNodeDB::StartNodeKeep() {
  ZOLM_NOT_AVAILABLE("CZOLMNodeDB::StartNodeKeep, the node expiry check");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
