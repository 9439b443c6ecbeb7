/*
 * Wraps one LevelDB store behind byte-range keys and values and the CYM result codes. Open creates
 * the handle m_db and Close deletes it; lookups, writes and the dump go through it, and without it
 * they fail or, for the dump, do nothing. Writes take their durability from m_sync. Recovery works
 * the other way round: it needs the path remembered from an earlier Open and no open handle.
 */
#include "ZOLMLevelDBManager.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <memory>

namespace zolm {
namespace utils {

namespace {

// Serves the lookups, the read in DBUpdate and the dump. Blocks read are kept in the cache, and
// their checksums are not verified.
leveldb::ReadOptions LookupOptions() {
  leveldb::ReadOptions options;
  options.verify_checksums = false;
  options.fill_cache = true;
  return options;
}

// A null pointer passes only with length zero, so an empty key or value may be given as null.
bool ValidRange(const char* data, size_t length) { return data || length == 0; }

}  // namespace

CZOLMLevelDBManager::CZOLMLevelDBManager(bool sync, uint32_t cacheSize, bool compression, bool createIfMissing)
    : m_sync(sync), m_cacheSize(cacheSize), m_compression(compression), m_createIfMissing(createIfMissing) {}

CZOLMLevelDBManager::~CZOLMLevelDBManager() { Close(); }

int CZOLMLevelDBManager::Open(const char* path, const leveldb::Comparator*) {
  // The old store is closed first, even when the call then fails on a null path.
  Close();
  if (!path) return CYM_ERROR_FAILURE;
  leveldb::Options options;
  options.create_if_missing = m_createIfMissing;
  if (!m_compression) options.compression = leveldb::kNoCompression;
  // Kept before the open is tried, so that Recovery can work on a store that failed to open.
  m_path = path;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, m_path, &db);
  if (!status.ok()) {
    CYM_TRACE(1, "CZOLMLevelDBManager::Open, " << path << ": " << status.ToString().c_str());
    delete db;
    return CYM_ERROR_FAILURE;
  }
  m_db = db;
  return CYM_OK;
}

void CZOLMLevelDBManager::Close() {
  // Deleting null does nothing, so Close may be called twice or before any Open.
  delete m_db;
  m_db = nullptr;
}

int CZOLMLevelDBManager::DBLookup(const char* key, size_t keyLength, std::string* result) {
  if (!m_db || !ValidRange(key, keyLength)) return CYM_ERROR_FAILURE;
  // Read into a local first: `result` changes only on success, and may be null when the caller
  // just wants to know whether the key exists.
  std::string value;
  leveldb::Status status = m_db->Get(LookupOptions(), leveldb::Slice(key, keyLength), &value);
  // A missing key and a read error give the same code.
  if (!status.ok()) return CYM_ERROR_FAILURE;
  if (result) result->swap(value);
  return CYM_OK;
}

// Unlike DBLookup, leaves `value` empty on failure. The caller's string is filled directly, so its
// room can serve many lookups.
int CZOLMLevelDBManager::DBLookupInto(const char* key, size_t keyLength, std::string& value) {
  value.clear();
  if (!m_db || !ValidRange(key, keyLength)) return CYM_ERROR_FAILURE;
  leveldb::Status status = m_db->Get(LookupOptions(), leveldb::Slice(key, keyLength), &value);
  if (status.ok()) return CYM_OK;
  value.clear();
  return CYM_ERROR_FAILURE;
}

int CZOLMLevelDBManager::DBInsert(const char* key, size_t keyLength, const char* value, size_t valueLength) {
  if (!m_db || !ValidRange(key, keyLength) || !ValidRange(value, valueLength)) return CYM_ERROR_FAILURE;
  leveldb::WriteOptions options;
  options.sync = m_sync;
  leveldb::Status status = m_db->Put(options, leveldb::Slice(key, keyLength), leveldb::Slice(value, valueLength));
  return status.ok() ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMLevelDBManager::DBUpdate(const char* key, size_t keyLength, const char* value, size_t valueLength) {
  if (!m_db || !ValidRange(key, keyLength) || !ValidRange(value, valueLength)) return CYM_ERROR_FAILURE;
  leveldb::Slice k(key, keyLength);
  leveldb::Slice v(value, valueLength);
  // The same durability as insert and remove: an update of a synchronous
  // store must not be lost when the machine goes down.
  leveldb::WriteOptions options;
  options.sync = m_sync;
  std::string old;
  leveldb::Status status;
  if (m_db->Get(LookupOptions(), k, &old).ok()) {
    // The batch is applied as one atomic write, so a crash cannot leave the key deleted without
    // its new value.
    leveldb::WriteBatch batch;
    batch.Delete(k);
    batch.Put(k, v);
    status = m_db->Write(options, &batch);
  } else {
    // Any failed read comes here, not just a missing key, and the value is written all the same.
    status = m_db->Put(options, k, v);
  }
  return status.ok() ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMLevelDBManager::DBRemove(const char* key, size_t keyLength) {
  if (!m_db || !ValidRange(key, keyLength)) return CYM_ERROR_FAILURE;
  leveldb::WriteOptions options;
  options.sync = m_sync;
  // LevelDB reports success for a key that is not there, so removing it twice is no error.
  return m_db->Delete(options, leveldb::Slice(key, keyLength)).ok() ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMLevelDBManager::DBDump(const ZOLMLevelDBDumpFunc& callback) {
  if (!m_db) return;
  std::unique_ptr<leveldb::Iterator> it(m_db->NewIterator(LookupOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!callback) continue;
    // The slices hold only until the iterator moves, so the callback must copy what it keeps.
    leveldb::Slice k = it->key();
    leveldb::Slice v = it->value();
    callback(k.data(), k.size(), v.data(), v.size());
  }
}

int CZOLMLevelDBManager::Recovery() {
  // Close keeps the path, so the order Open, Close, Recovery works.
  if (m_path.empty()) return CYM_ERROR_FAILURE;
  if (m_db) {
    // The repair takes no lock: it would rewrite the descriptor under the
    // open handle.
    CYM_TRACE(0, "CZOLMLevelDBManager::Recovery, " << m_path.c_str() << " is open, close it first");
    return CYM_ERROR_FAILURE;
  }
  leveldb::Status status = leveldb::RepairDB(m_path, leveldb::Options());
  if (!status.ok()) {
    CYM_TRACE(0, "CZOLMLevelDBManager::Recovery, " << m_path.c_str() << ": " << status.ToString().c_str());
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
