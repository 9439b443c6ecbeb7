// Persistent key/value store in one SQLite table:
//   ZOLMDATA (URL TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL)
// Every statement that carries a key or a value is a fixed statement with the
// key and the value bound as parameters, so any text (quotes, ";", SQL words)
// is stored and read back verbatim. No locks and no cache: each operation goes
// straight to SQLite; use one object from one thread at a time. Results are
// CYM_OK or CYM_ERROR_FAILURE unless said otherwise; every operation on a
// closed store gives CYM_ERROR_FAILURE (the text reads give "").
#pragma once

#include <cstdint>
#include <unordered_map>

#include "moxbase/moxbase.h"

struct sqlite3;

namespace zolm {
namespace utils {

typedef std::unordered_map<CYMString, CYMString, CYMStringHash> ZOLMPersistentMap;

class CZOLMSqliteDB {
 public:
  CZOLMSqliteDB() = default;
  ~CZOLMSqliteDB();
  CZOLMSqliteDB(const CZOLMSqliteDB&) = delete;
  CZOLMSqliteDB& operator=(const CZOLMSqliteDB&) = delete;

  // Opens (creating) the file, then creates the table. CYM_OK only for a fresh
  // table: when the table exists already (a store of an earlier run) the result
  // is CYM_ERROR_FAILURE but the connection stays open and fully usable. A
  // failed open leaves the store closed.
  int InitDB(const CYMString& path);
  // Opens the store at `path` for use: CYM_OK when it is open, with its
  // table, whether made now or by an earlier run. The table is made (as
  // InitDB does) only the first time this process opens the path; later
  // opens of a file that is still there just connect.
  int OpenDB(const CYMString& path);
  // Always 0.
  int CloseDB();
  bool IsOpen() const { return m_db != nullptr; }

  // "begin;" and "commit;": SQLite's result code (0 ok); CYM_ERROR_FAILURE when
  // closed.
  int Begin();
  int Commit();

  // Inserts the row, or, when the key exists, replaces its value.
  // CYM_ERROR_FAILURE for an empty key or value (empty values cannot be stored)
  // or when neither statement stored it.
  int SetPersistentData(const CYMString& key, const CYMString& value);
  int SetOrUpdatePersistentData(const CYMString& key, const CYMString& value);
  // Replaces the value of the row with that key; 0 also when there is none.
  // A failing statement writes "SQL error: <text>" to standard error.
  int UpdatePersistentData(const CYMString& key, const CYMString& value);
  // Deletes the row with that key; 0 also when there is none.
  int RemovePersistentData(const CYMString& key);
  // The value, or "" (missing key, empty key, closed store, failed query).
  CYMString GetPersistentData(const CYMString& key);
  // Adds every row to `out` (URL -> VALUE, equal keys replaced).
  // CYM_ERROR_FAILURE when the query fails (written to standard error as "SQL
  // error: <text>"; the rows read before the failure stay in `out`).
  int GetAllData(ZOLMPersistentMap& out);
  // How many rows the table holds, and the bytes of their keys and values
  // together.
  int Measure(uint64_t& rows, uint64_t& bytes);
  // Deletes the row stored first (a row removed and set again counts as
  // stored anew; an updated value keeps its row's place) and gives the
  // bytes of its key and value. CYM_ERROR_FAILURE also for an empty table.
  int RemoveFirstStored(uint64_t& bytes);

 private:
  sqlite3* m_db = nullptr;
};

}  // namespace utils
}  // namespace zolm
