#include "zolmservice/management/SYSLogMgr.h"

#include <ctime>
#include <string>

#include "ZOLMConfig.h"
#include "ZOLMUtils.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

int CSYSLogMgr::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_level = GetZOLMSettingString(*file, "syslog", "level");
  const CYMString synchronize = GetZOLMSettingString(*file, "syslog", "synchronize");
  if (synchronize == "FALSE") m_synchronize = false;
  if (synchronize == "TRUE") m_synchronize = true;
  m_started = true;
  const int rv = InitDB();
  CYM_TRACE(2, "CSYSLogMgr::OnZOLTInit, level " << GetLevel() << ", the log table "
                                                << (rv == CYM_OK ? "is open" : "cannot be opened"));
  return rv;
}

int CSYSLogMgr::OnZOLTUnInit() {
  m_started = false;
  m_db.CloseDB();
  return CYM_OK;
}

int CSYSLogMgr::GetLevel() const {
  if (m_level == "error") return 1;
  if (m_level == "warning") return 2;
  if (m_level == "info") return 3;
  return 0;
}

CYMString CSYSLogMgr::GetDBPath() { return GetZOLMRoot() + "/system/database/syslog/syslog.persis"; }

int CSYSLogMgr::InitDB() {
  const CYMString root = GetZOLMRoot();
  if (root.empty()) return CYM_ERROR_FAILURE;
  CYMFile::Mkdir(root + "/system/database/syslog");
  // A table of an earlier run is opened as it is.
  return m_db.OpenDB(GetDBPath());
}

void CSYSLogMgr::AddToDB(const CYMString& text) {
  if (!m_db.IsOpen() || text.empty()) return;
  const time_t now = time(nullptr);
  char stamp[64] = {0};
  if (!ctime_r(&now, stamp)) return;
  std::string value(stamp);
  const size_t newline = value.rfind('\n');
  if (newline != std::string::npos) value.erase(newline);
  m_db.RemovePersistentData(text);
  m_db.SetPersistentData(text, value);
}

void CSYSLogMgr::SendToPeers(uint16_t /*type*/, uint32_t /*argument*/, const char* /*data*/, size_t /*length*/) {}

}  // namespace zolmservice
}  // namespace zolm
