#include "zolmservice/cli/OAMServer.h"

#include "ZOLMConfig.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

int COAMServer::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_telnetIp = GetZOLMSettingString(*file, "CLI", "telnetip");
  m_telnetPort = GetZOLMSettingString(*file, "CLI", "telnetport");
  m_sshIp = GetZOLMSettingString(*file, "CLI", "sship");
  m_sshPort = GetZOLMSettingString(*file, "CLI", "sshport");
  m_idleSecond = GetZOLMSettingString(*file, "CLI", "idlesecond");
  file->Close();
  ZOLM_NOT_AVAILABLE("COAMServer::OnZOLTInit, the command line and its SSH server");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
