// The syslog manager of the service: reads its settings (section "syslog"
// of the configuration file below the program's home folder) and keeps the
// log table, one row per distinct record text (as ZOLMPrintableText writes
// it) with the local time it was last stored (ctime's form without the
// newline), in <root>/system/database/syslog/syslog.persis. The table holds
// at most "table_rows" rows and "table_bytes" bytes of texts and times: the
// rows stored longest ago go first. The attached processes'
// records reach it through their channels (SYSLogClient.h); the trace
// files belong to CSYSTraceManager.
//
// Threads: the service's main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZOLMSqliteDB.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CSYSLogMgr {
 public:
  explicit CSYSLogMgr(CZOLM* owner) : m_owner(owner) {}
  virtual ~CSYSLogMgr() = default;
  CSYSLogMgr(const CSYSLogMgr&) = delete;
  CSYSLogMgr& operator=(const CSYSLogMgr&) = delete;

  // Reads "level" (default "error") and "synchronize" ("FALSE" clears the
  // flag, "TRUE" sets it, anything else leaves it), the bounds of the trace
  // files ("file_size", "file_count") and of the table ("table_rows",
  // "table_bytes"; a value below 1 keeps the default), then opens the log
  // table: CYM_OK when it is open.
  virtual int OnZOLTInit(void* cookie);
  virtual void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}
  // Closes the log table. CYM_OK.
  virtual int OnZOLTUnInit();

  // The configured level: "error" 1, "warning" 2, "info" 3, any other 0.
  int GetLevel() const;
  const CYMString& GetLevelText() const { return m_level; }
  bool IsSynchronize() const { return m_synchronize; }
  // Between OnZOLTInit and OnZOLTUnInit: the service's syslog runs.
  bool IsStarted() const { return m_started; }
  // Opens (creating folder and file) the log table: the store's OpenDB
  // result.
  int InitDB();
  // Replaces the row of the record's printable text with the current local
  // time, then drops the oldest rows past the bounds; nothing when the table
  // is closed or the text empty.
  void AddToDB(const CYMString& record);
  // Records for the peer nodes: nothing is sent, whatever "synchronize"
  // says.
  void SendToPeers(uint16_t type, uint32_t argument, const char* data, size_t length);
  utils::CZOLMSqliteDB& GetDB() { return m_db; }
  // <root>/system/database/syslog/syslog.persis.
  static CYMString GetDBPath();

 private:
  CZOLM* m_owner;
  CYMString m_level;
  bool m_synchronize = false;
  bool m_started = false;
  utils::CZOLMSqliteDB m_db;
  uint64_t m_maxRows = 10000;
  uint64_t m_maxBytes = 16777216;
  // What the table holds: rows, and bytes of their texts and times.
  uint64_t m_rows = 0;
  uint64_t m_bytes = 0;
};

}  // namespace zolmservice
}  // namespace zolm
