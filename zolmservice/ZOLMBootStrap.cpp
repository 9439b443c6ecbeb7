#include "zolmservice/ZOLMBootStrap.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMBootStrap::Open(const CYMString& path) {
  ZOLM_NOT_AVAILABLE("CZOLMBootStrap::Open, the bootstrap scripts below " << path);
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
