#include "zolmservice/management/NetconfProcess.h"

#include "ZOLMConfig.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

int CNetconfClientProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_serverIp = GetZOLMSettingString(*file, "NetconfClient", "serverip");
  m_serverPort = GetZOLMSettingString(*file, "NetconfClient", "serverport");
  m_userName = GetZOLMSettingString(*file, "NetconfClient", "username");
  m_password = GetZOLMSettingString(*file, "NetconfClient", "password");
  m_subsystem = GetZOLMSettingString(*file, "NetconfClient", "subsystem");
  file->Close();
  m_configured = true;
  return CYM_OK;
}

int CNetconfServerProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPath());
  m_serverIp = GetZOLMSettingString(*file, "NetconfServer", "server_ip");
  m_serverPort = GetZOLMSettingString(*file, "NetconfServer", "server_port");
  file->Close();
  m_configured = true;
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
