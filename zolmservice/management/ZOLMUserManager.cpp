#include "zolmservice/management/ZOLMUserManager.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMUserManager::SignIn(const CYMString& /*user*/, CYMString& /*secret*/) {
  ZOLM_NOT_AVAILABLE("CZOLMUserManager::SignIn, the user database");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
