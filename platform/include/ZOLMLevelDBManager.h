// Persistent key/value store over LevelDB: byte keys, byte values. No locks and
// no cache of its own; each operation goes straight to the library. Results are
// CYM_OK or CYM_ERROR_FAILURE; every operation on a closed store gives
// CYM_ERROR_FAILURE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "moxbase/moxbase.h"

namespace leveldb {
class DB;
class Comparator;
}  // namespace leveldb

namespace zolm {
namespace utils {

// Called with the key's and the value's bytes, valid during the call only.
typedef std::function<void(const char* key, size_t keyLength, const char* value, size_t valueLength)>
    ZOLMLevelDBDumpFunc;

class CZOLMLevelDBManager {
 public:
  // `sync`: insert, update and remove wait for the disk. `cacheSize` is kept
  // and not applied. `compression` off stores blocks uncompressed.
  CZOLMLevelDBManager(bool sync, uint32_t cacheSize, bool compression, bool createIfMissing);
  virtual ~CZOLMLevelDBManager();
  CZOLMLevelDBManager(const CZOLMLevelDBManager&) = delete;
  CZOLMLevelDBManager& operator=(const CZOLMLevelDBManager&) = delete;

  // Opens the database at `path` (remembered for Recovery also when the
  // open fails); an open store is closed first. `comparator` is not used:
  // keys are ordered byte-wise.
  int Open(const char* path, const leveldb::Comparator* comparator = nullptr);
  void Close();
  bool IsOpen() const { return m_db != nullptr; }

  // CYM_OK when found (the value in `result` when it is not null), else
  // CYM_ERROR_FAILURE.
  int DBLookup(const char* key, size_t keyLength, std::string* result);
  // The same into `value`, whose room is reused; on failure `value` is
  // left empty.
  int DBLookupInto(const char* key, size_t keyLength, std::string& value);
  int DBInsert(const char* key, size_t keyLength, const char* value, size_t valueLength);
  // Replaces the value of an existing key in one write batch, or adds the pair.
  int DBUpdate(const char* key, size_t keyLength, const char* value, size_t valueLength);
  // Deleting a missing key is no error.
  int DBRemove(const char* key, size_t keyLength);
  // Visits every pair in byte-wise key order; nothing when closed.
  void DBDump(const ZOLMLevelDBDumpFunc& callback);
  // Repairs the database at the path of the last Open. LevelDB's repair
  // rewrites the files of a database that nobody has open, so an open store is
  // refused (CYM_ERROR_FAILURE): close it (with its writers stopped), repair,
  // open it again. CYM_OK when the repair succeeded.
  int Recovery();

  const CYMString& GetPath() const { return m_path; }

 private:
  leveldb::DB* m_db = nullptr;
  bool m_sync;
  uint32_t m_cacheSize;
  bool m_compression;
  bool m_createIfMissing;
  CYMString m_path;
};

}  // namespace utils
}  // namespace zolm
