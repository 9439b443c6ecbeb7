#include "zolmservice/ZOLMDyModule.h"

#include "moxbase/moxbase.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMDyModule::LoadDllFile() {
  ZOLM_NOT_AVAILABLE("CZOLMDyModule::LoadDllFile, service modules");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
