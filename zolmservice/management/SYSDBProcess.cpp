#include "zolmservice/management/SYSDBProcess.h"

#include "ZOLMConfig.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

int CSYSDBProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPath());
  m_sync = GetZOLMSettingString(*file, "SYSDB", "sync");
  file->Close();
  ZOLM_NOT_AVAILABLE("CSYSDBProcess::OnZOLTInit, the system database");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
