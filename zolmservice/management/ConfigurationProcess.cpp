#include "zolmservice/management/ConfigurationProcess.h"

#include "ZOLMConfig.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CConfigurationProcess::OnZOLTInit(void* /*cookie*/) {
  utils::CZOLMConfig::Instance();
  ZOLM_NOT_AVAILABLE("CConfigurationProcess::OnZOLTInit, the configuration store manager");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
