#include "zolmservice/management/ZOLMAPI.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMAPI::RegisterAPI(IZOLMProcess* /*process*/) {
  ZOLM_NOT_AVAILABLE("CZOLMAPI::RegisterAPI, the REST API registry");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
