/*
 * Loads the syslog settings at start, hands the trace file bounds to CSYSTraceManager and keeps a
 * table of distinct record texts within a row and a byte bound. OnZOLTInit has to come first,
 * since it opens the table through InitDB; while the table is closed, AddToDB drops what it is
 * given. InitDB measures an existing table once, and from then on AddToDB carries the two totals
 * along itself, so that a record does not cost a count of the whole table.
 */
#include "zolmservice/management/SYSLogMgr.h"

#include <ctime>
#include <string>

#include "ZOLMConfig.h"
#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "zolmservice/management/SYSTraceManager.h"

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
  const int fileSize = GetZOLMSettingInt(*file, "syslog", "file_size");
  const int fileCount = GetZOLMSettingInt(*file, "syslog", "file_count");
  // A negative setting becomes 0, which SetBounds takes as "no change"; cast as it is, -1 would
  // turn into a huge bound.
  CSYSTraceManager::Instance()->SetBounds(fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0,
                                          fileCount > 0 ? static_cast<size_t>(fileCount) : 0);
  const int rows = GetZOLMSettingInt(*file, "syslog", "table_rows");
  const int bytes = GetZOLMSettingInt(*file, "syslog", "table_bytes");
  if (rows > 0) m_maxRows = static_cast<uint64_t>(rows);
  if (bytes > 0) m_maxBytes = static_cast<uint64_t>(bytes);
  // Set before the table is opened, so IsStarted() is true even when InitDB fails and its error is
  // returned.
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
  // A table of an earlier run is opened as it is, and cut to the bounds at
  // the next record.
  const int rv = m_db.OpenDB(GetDBPath());
  if (rv == CYM_OK) m_db.Measure(m_rows, m_bytes);
  return rv;
}

void CSYSLogMgr::AddToDB(const CYMString& record) {
  if (!m_db.IsOpen() || record.empty()) return;
  // Stored as the trace files write it: the listing shows no raw byte.
  const CYMString text = utils::ZOLMPrintableText(record);
  const time_t now = time(nullptr);
  char stamp[64] = {0};
  if (!ctime_r(&now, stamp)) return;
  std::string value(stamp);
  const size_t newline = value.rfind('\n');
  if (newline != std::string::npos) value.erase(newline);
  // A text stored before is removed and stored again, so that it counts as the newest row when the
  // oldest are dropped. Its old size leaves the total first: a 20-byte text with its 24-byte time
  // takes 44 bytes off, then the new row adds its own.
  const CYMString earlier = m_db.GetPersistentData(text);
  if (!earlier.empty() && m_db.RemovePersistentData(text) == CYM_OK) {
    m_rows = m_rows > 0 ? m_rows - 1 : 0;
    const uint64_t gone = text.size() + earlier.size();
    m_bytes = m_bytes > gone ? m_bytes - gone : 0;
  }
  if (m_db.SetPersistentData(text, value) == CYM_OK) {
    ++m_rows;
    m_bytes += text.size() + value.size();
  }
  // The rows stored first go; the newest stays even when it alone passes
  // the byte bound.
  while (m_rows > 1 && (m_rows > m_maxRows || m_bytes > m_maxBytes)) {
    uint64_t gone = 0;
    // After a failed removal the totals would stay above the bounds and the loop would not end, so
    // the table is measured afresh and trimming waits for the next record.
    if (m_db.RemoveFirstStored(gone) != CYM_OK) {
      m_db.Measure(m_rows, m_bytes);
      break;
    }
    --m_rows;
    m_bytes = m_bytes > gone ? m_bytes - gone : 0;
  }
}

void CSYSLogMgr::SendToPeers(uint16_t /*type*/, uint32_t /*argument*/, const char* /*data*/, size_t /*length*/) {}

}  // namespace zolmservice
}  // namespace zolm
