#include "zolmservice/management/SYSLogMgr.h"

#include "ZOLMConfig.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

int CSYSLogMgr::OnZOLTInit(void* /*cookie*/) {
  // The syslog manager keeps the file open after reading its section.
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_level = GetZOLMSettingString(*file, "syslog", "level");
  m_synchronize = GetZOLMSettingString(*file, "syslog", "synchronize");
  ZOLM_NOT_AVAILABLE("CSYSLogMgr::OnZOLTInit, the syslog store");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
