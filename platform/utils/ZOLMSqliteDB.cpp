/*
 * Stores a string map in one SQLite table, binding keys and values to prepared statements instead
 * of building SQL text. InitDB or OpenDB must first provide the connection, without which the data
 * calls fail or return an empty string. Begin and Commit let a caller group several changes, while
 * Measure and RemoveFirstStored let it trim the store by size.
 */
#include "ZOLMSqliteDB.h"

#include <sqlite3.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace zolm {
namespace utils {

namespace {

const char kCreateTable[] = "CREATE TABLE ZOLMDATA (URL TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL);";
const char kInsert[] = "INSERT INTO ZOLMDATA (URL, VALUE) VALUES (?1, ?2);";
const char kUpdate[] = "UPDATE ZOLMDATA SET VALUE = ?2 WHERE URL = ?1;";
const char kDelete[] = "DELETE FROM ZOLMDATA WHERE URL = ?1;";
const char kSelectOne[] = "SELECT VALUE FROM ZOLMDATA WHERE URL = ?1;";
const char kSelectAll[] = "SELECT URL, VALUE FROM ZOLMDATA;";
// LENGTH of a text counts characters, so the casts to BLOB are needed to count bytes: a three-byte
// UTF-8 character adds 3, not 1. COALESCE turns the NULL sum of an empty table into 0.
const char kMeasure[] =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(URL AS BLOB)) + LENGTH(CAST(VALUE AS BLOB))), 0) FROM ZOLMDATA;";
// With a TEXT key the table keeps a separate rowid, normally one above the largest in use, so the
// lowest belongs to the earliest insert. Replacing a value by UPDATE keeps the row's place.
const char kFirstStored[] =
    "SELECT rowid, LENGTH(CAST(URL AS BLOB)) + LENGTH(CAST(VALUE AS BLOB)) FROM ZOLMDATA ORDER BY rowid LIMIT 1;";
const char kDeleteRow[] = "DELETE FROM ZOLMDATA WHERE rowid = ?1;";

// One prepared statement, finalized with the object.
class CStatement {
 public:
  // A failed prepare leaves m_stmt null; callers check Ok before they bind or step.
  CStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(m_stmt);
      m_stmt = nullptr;
    }
  }
  ~CStatement() { sqlite3_finalize(m_stmt); }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  bool Ok() const { return m_stmt != nullptr; }
  // Parameters count from 1, whereas Column counts from 0. SQLITE_TRANSIENT makes SQLite copy the
  // text, so it need not outlive the call.
  bool Bind(int index, const CYMString& text) {
    return sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  int Step() { return sqlite3_step(m_stmt); }
  CYMString Column(int index) const {
    // The text is fetched before its byte count, because the fetch may convert the value and
    // change its length.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    if (!text) return CYMString();
    return CYMString(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, index)));
  }
  int ColumnCount() const { return sqlite3_column_count(m_stmt); }
  sqlite3_int64 ColumnInt(int index) const { return sqlite3_column_int64(m_stmt, index); }
  bool BindInt(int index, sqlite3_int64 value) { return sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Runs a statement carrying a key and, when given, a value; true when it
// completed. `changed` receives the number of rows it changed.
bool RunKeyValue(sqlite3* db, const char* sql, const CYMString& key, const CYMString* value, int* changed = nullptr) {
  CStatement stmt(db, sql);
  // The statements number the key ?1 and the value ?2 whatever their order in the SQL, so one
  // binding order serves them all.
  if (!stmt.Ok() || !stmt.Bind(1, key) || (value && !stmt.Bind(2, *value))) return false;
  if (stmt.Step() != SQLITE_DONE) return false;
  // Read right after the step, since the next change on this connection overwrites the count.
  if (changed) *changed = sqlite3_changes(db);
  return true;
}

}  // namespace

constexpr int kBusyTimeoutMs = 5000;

CZOLMSqliteDB::~CZOLMSqliteDB() { CloseDB(); }

int CZOLMSqliteDB::InitDB(const CYMString& path) {
  // The old connection goes first, so a failed open leaves the object closed.
  CloseDB();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite hands out a handle even when the open fails.
    sqlite3_close(db);
    return CYM_ERROR_FAILURE;
  }
  m_db = db;
  // Another connection holding the lock is waited for a while instead of
  // failing the statement at once.
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  char* error = nullptr;
  if (sqlite3_exec(m_db, kCreateTable, nullptr, nullptr, &error) != SQLITE_OK) {
    // Most often the table of an earlier run: the store stays usable.
    sqlite3_free(error);
    // m_db stays open here, so IsOpen, not this result, tells whether the store can be used.
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMSqliteDB::OpenDB(const CYMString& path) {
  // Shared by all objects in the process. The lock covers only the set, not the opening, so two
  // threads may both run InitDB on a new path; the later one then finds the table already there.
  static std::mutex mutex;
  static std::set<std::string> ready;  // paths whose table this process made or found
  bool known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    known = ready.count(path) > 0;
  }
  if (known) {
    CloseDB();
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE: a file removed since is made afresh below.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      m_db = db;
      sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
      return CYM_OK;
    }
    sqlite3_close(db);
  }
  // The result is ignored because an existing table also makes InitDB report failure.
  InitDB(path);
  if (!IsOpen()) return CYM_ERROR_FAILURE;
  std::lock_guard<std::mutex> lock(mutex);
  ready.insert(path);
  return CYM_OK;
}

int CZOLMSqliteDB::CloseDB() {
  if (m_db) {
    // SQLite refuses to close a connection with unfinalized statements; each CStatement is local
    // to one call, so none is left by now.
    sqlite3_close(m_db);
    m_db = nullptr;
  }
  return CYM_OK;
}

// SQLite does not nest these transactions: a second Begin before Commit fails. With an open
// connection the result is SQLite's own code.
int CZOLMSqliteDB::Begin() {
  if (!m_db) return CYM_ERROR_FAILURE;
  return sqlite3_exec(m_db, "begin;", nullptr, nullptr, nullptr);
}

int CZOLMSqliteDB::Commit() {
  if (!m_db) return CYM_ERROR_FAILURE;
  return sqlite3_exec(m_db, "commit;", nullptr, nullptr, nullptr);
}

int CZOLMSqliteDB::SetPersistentData(const CYMString& key, const CYMString& value) {
  // Empty values are refused, which lets GetPersistentData use an empty string for a missing key.
  if (key.empty() || value.empty() || !m_db) return CYM_ERROR_FAILURE;
  if (RunKeyValue(m_db, kInsert, key, &value)) return CYM_OK;
  // The key exists: replace its value. An update that changes no row means
  // the insert failed for another reason, and nothing was stored.
  int changed = 0;
  if (!RunKeyValue(m_db, kUpdate, key, &value, &changed) || changed == 0) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

int CZOLMSqliteDB::SetOrUpdatePersistentData(const CYMString& key, const CYMString& value) {
  return SetPersistentData(key, value);
}

int CZOLMSqliteDB::UpdatePersistentData(const CYMString& key, const CYMString& value) {
  if (key.empty() || value.empty() || !m_db) return CYM_ERROR_FAILURE;
  // The changed-row count is not asked for, so a key that is not stored still yields CYM_OK.
  if (!RunKeyValue(m_db, kUpdate, key, &value)) {
    std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(m_db));
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMSqliteDB::RemovePersistentData(const CYMString& key) {
  if (key.empty() || !m_db) return CYM_ERROR_FAILURE;
  // Removing an absent key succeeds as well, since the statement completes with no row changed.
  return RunKeyValue(m_db, kDelete, key, nullptr) ? CYM_OK : CYM_ERROR_FAILURE;
}

CYMString CZOLMSqliteDB::GetPersistentData(const CYMString& key) {
  CYMString answer;
  if (key.empty() || !m_db) return answer;
  CStatement stmt(m_db, kSelectOne);
  if (!stmt.Ok() || !stmt.Bind(1, key)) return answer;
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) answer = stmt.Column(0);
  // An error after the row was read discards the value.
  if (rc != SQLITE_DONE) return CYMString();
  return answer;
}

int CZOLMSqliteDB::Measure(uint64_t& rows, uint64_t& bytes) {
  rows = bytes = 0;
  if (!m_db) return CYM_ERROR_FAILURE;
  CStatement stmt(m_db, kMeasure);
  // An aggregate query yields one row even for an empty table, so no row means an error.
  if (!stmt.Ok() || stmt.Step() != SQLITE_ROW) return CYM_ERROR_FAILURE;
  rows = static_cast<uint64_t>(stmt.ColumnInt(0));
  bytes = static_cast<uint64_t>(stmt.ColumnInt(1));
  return CYM_OK;
}

int CZOLMSqliteDB::RemoveFirstStored(uint64_t& bytes) {
  bytes = 0;
  if (!m_db) return CYM_ERROR_FAILURE;
  sqlite3_int64 rowid = 0;
  {
    // The inner scope finalizes the select before the delete runs. An empty table gives no row and
    // so a failure, which can end a caller's trimming loop.
    CStatement stmt(m_db, kFirstStored);
    if (!stmt.Ok() || stmt.Step() != SQLITE_ROW) return CYM_ERROR_FAILURE;
    rowid = stmt.ColumnInt(0);
    bytes = static_cast<uint64_t>(stmt.ColumnInt(1));
  }
  CStatement remove(m_db, kDeleteRow);
  if (!remove.Ok() || !remove.BindInt(1, rowid) || remove.Step() != SQLITE_DONE) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

int CZOLMSqliteDB::GetAllData(ZOLMPersistentMap& out) {
  if (!m_db) return CYM_ERROR_FAILURE;
  CStatement stmt(m_db, kSelectAll);
  // Starts as an error so that a failed prepare takes the same exit as a failed step.
  int rc = SQLITE_ERROR;
  if (stmt.Ok()) {
    while ((rc = stmt.Step()) == SQLITE_ROW) {
      if (stmt.ColumnCount() != 2) {
        rc = SQLITE_ERROR;
        break;
      }
      CYMString url = stmt.Column(0);
      if (url.empty()) continue;
      // The map is not cleared first: other entries stay, equal keys are overwritten, and rows
      // read before an error remain.
      out[url] = stmt.Column(1);
    }
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(m_db));
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
