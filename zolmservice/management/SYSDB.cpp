/*
 * Keeps the system database's key/value records in LevelDB and answers reads from it. A change
 * takes two steps: the request methods check the body and hand it to the owner, while the plain
 * add, update and remove methods do the write and, with the flag on, post a sync event once it has
 * succeeded. Reads do not pass through the owner: they run on the caller's thread and give each
 * record to a sink, a visitor or a peer. Without a store object, operations fail or do nothing.
 */
#include "zolmservice/management/SYSDB.h"

#include <sys/stat.h>

#include "ZOLMConfig.h"
#include "ZOLMMessage.h"
#include "ZOLMSysDBRecord.h"
#include "ZOLMUtils.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

CSYSDB::CSYSDB(CSYSDBProcess* owner) : m_owner(owner) {
  const CYMString system = GetZOLMRootSystem();
  // Without a system folder m_db stays null, the state the other methods test for before they
  // touch the store.
  if (system.empty()) return;
  CConfigFile file;
  file.Open(GetZOLMRoot() + ZOLM_SERVICE_CFG_FILE);
  const bool sync = GetZOLMSettingBool(file, "SYSDB", "sync");
  const int cache = GetZOLMSettingInt(file, "SYSDB", "cache");
  const bool compression = GetZOLMSettingBool(file, "SYSDB", "compression");
  const bool create = GetZOLMSettingBool(file, "SYSDB", "create_if_missing");
  file.Close();
  const CYMString folder = system + "/database";
  // The parent folder comes first, since the mkdir below creates only the last part of a path.
  CYMFile::Mkdir(folder);
  // Processes' records: a folder of the owner's only, whatever the umask (a
  // store of an earlier run is narrowed too).
  const CYMString path = folder + "/sysdb";
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), 0700);
  m_db.reset(new CZOLMLevelDBManager(sync, static_cast<uint32_t>(cache), compression, create));
  // A store that does not open stays without a database: its operations fail.
  if (m_db->Open(path.c_str()) != CYM_OK) {
    CYM_TRACE(0, "CSYSDB, the system database " << folder << "/sysdb cannot be opened");
  }
}

CSYSDB::~CSYSDB() { Close(); }

void CSYSDB::Close() {
  if (m_db) m_db->Close();
}

int CSYSDB::Repair() {
  if (!m_db) return CYM_ERROR_FAILURE;
  // LevelDB's repair needs the folder to itself, so the store is closed first; the path is copied
  // beforehand for the reopening.
  const CYMString path = m_db->GetPath();
  m_db->Close();
  const int rv = m_db->Recovery();
  // The caller gets the repair's result even when this open fails; that failure shows only in the
  // trace.
  if (m_db->Open(path.c_str()) != CYM_OK) CYM_TRACE(0, "CSYSDB::Repair, " << path << " does not open again");
  return rv;
}

// A record is a 4-byte big-endian K, the key, a 4-byte V and the value. With 13 bytes and K = 3, 3
// + 8 is below 13, V is read at offset 7, and only V = 2 passes, as 3 + 8 + 2 = 13. The two
// lengths are set only on success.
int CSYSDB::CheckRecord(const char* data, size_t length, size_t& keylen, size_t& valuelen) const {
  if (!m_db || !data || length < kZOLMSysDBRecordOverhead) return CYM_ERROR_FAILURE;
  // K + 8 < L and K + 8 + V = L: a value of at least one byte, nothing after it.
  const uint64_t k = CYMGetBE32(data);
  // The sums are 64-bit, so a K close to 2^32 cannot wrap round and pass. Passing also means that
  // the four bytes of V read next lie inside the data.
  if (k + kZOLMSysDBRecordOverhead >= length) return CYM_ERROR_FAILURE;
  const uint64_t v = CYMGetBE32(data + 4 + k);
  if (k + kZOLMSysDBRecordOverhead + v != length) return CYM_ERROR_FAILURE;
  keylen = static_cast<size_t>(k);
  valuelen = static_cast<size_t>(v);
  return CYM_OK;
}

int CSYSDB::DBAddRequest(const char* data, size_t length) {
  size_t k = 0, v = 0;
  if (CheckRecord(data, length, k, v) != CYM_OK || !m_owner) return CYM_ERROR_FAILURE;
  // The key starts after K's four bytes and the value after both length fields, so for K = 3 they
  // are at offsets 4 and 11.
  return m_owner->DBAdd(k, data + 4, v, data + 8 + k, false);
}

int CSYSDB::DBUpdateRequest(const char* data, size_t length) {
  size_t k = 0, v = 0;
  if (CheckRecord(data, length, k, v) != CYM_OK || !m_owner) return CYM_ERROR_FAILURE;
  return m_owner->DBUpdate(k, data + 4, v, data + 8 + k, false);
}

// The whole body is the key, with no length fields, so CheckRecord does not apply here.
int CSYSDB::DBRemoveRequest(const char* data, size_t length) {
  if (!m_db || !m_owner) return CYM_ERROR_FAILURE;
  return m_owner->DBRemove(length, data ? data : "", false);
}

int CSYSDBSink::OnDBSendRecord(uint16_t type, uint32_t argument, const char* key, size_t keylen, const char* value,
                               size_t valuelen) {
  const std::string record = ZOLMBuildSysDBRecord(key, keylen, value, valuelen);
  CYMMessageBlock block(record.size(), record.data(), CYMMessageBlock::DONT_DELETE, record.size());
  return OnDBSend(type, argument, block);
}

int CSYSDB::DBLookupRequest(uint32_t argument, const char* key, size_t keylen, CSYSDBSink* sink) {
  if (!IsOpen() || !sink) return CYM_ERROR_FAILURE;
  if (!key) keylen = 0;
  // The value's room is kept for the thread's next lookup (up to a bound).
  static thread_local std::string value;
  // The buffer may still hold an earlier lookup's value, so a failed lookup must clear it; the
  // reply then carries V = 0.
  if (m_db->DBLookupInto(key ? key : "", keylen, value) != CYM_OK) value.clear();
  const size_t size = kZOLMSysDBRecordOverhead + keylen + value.size();
  // A record over what one message carries is answered all the same: the
  // key without its value, or when even that does not fit an empty record,
  // so that the process's lookup ends.
  if (size > kZOLMMaxBodySize) {
    CYM_TRACE(0, "CSYSDB::DBLookupRequest, the record of a " << static_cast<unsigned long>(keylen) << "-byte key ("
                                                             << static_cast<unsigned long>(size)
                                                             << " bytes) does not fit one message: answered without it");
    const bool keyFits = keylen + kZOLMSysDBRecordOverhead <= kZOLMMaxBodySize;
    value.clear();
    // With the key dropped too, the reply is a record of eight zero bytes, K = 0 and V = 0.
    if (!keyFits) keylen = 0;
  }
  sink->OnDBSendRecord(ZOLM_SYSDB_LOOKUP_REPLY, argument, key, keylen, value.data(), value.size());
  // clear() would keep the memory, so swapping with an empty string is what gives back an outsized
  // buffer.
  if (value.capacity() > kZOLMMaxBodySize) std::string().swap(value);
  return CYM_OK;
}

int CSYSDB::DBDumpRequest(uint32_t argument, CSYSDBSink* sink) {
  if (!IsOpen() || !sink) return CYM_ERROR_FAILURE;
  Dump([&](const char* key, size_t keylen, const char* value, size_t valuelen) {
    sink->OnDBSendRecord(ZOLM_SYSDB_DUMP_ENTRY, argument, key, keylen, value, valuelen);
  });
  return CYM_OK;
}

void CSYSDB::Dump(const std::function<void(const char*, size_t, const char*, size_t)>& visit) {
  if (!m_db) return;
  m_db->DBDump([&](const char* key, size_t keylen, const char* value, size_t valuelen) {
    // Entries with an empty value are left out because V = 0 is how a lookup reports an absent
    // key, and CheckRecord refuses such a record.
    if (keylen && valuelen) visit(key, keylen, value, valuelen);
  });
}

int CSYSDB::DBAdd(const char* key, size_t keylen, const char* value, size_t valuelen, CYMThread* reply, bool flag) {
  if (!m_db) return CYM_ERROR_FAILURE;
  const int rv = m_db->DBInsert(key, keylen, value, valuelen);
  // The event follows a successful write only, so a failed one is not announced. Changes from the
  // request methods come with the flag off and post none here.
  if (rv == CYM_OK && flag && m_owner) m_owner->PostSync(reply, ZOLM_PEER_SYSDB_ADD, key, keylen, value, valuelen);
  return rv;
}

int CSYSDB::DBUpdate(const char* key, size_t keylen, const char* value, size_t valuelen, CYMThread* reply,
                     bool flag) {
  if (!m_db) return CYM_ERROR_FAILURE;
  const int rv = m_db->DBUpdate(key, keylen, value, valuelen);
  if (rv == CYM_OK && flag && m_owner) m_owner->PostSync(reply, ZOLM_PEER_SYSDB_UPDATE, key, keylen, value, valuelen);
  return rv;
}

int CSYSDB::DBRemove(const char* key, size_t keylen, CYMThread* reply, bool flag) {
  if (!m_db) return CYM_ERROR_FAILURE;
  const int rv = m_db->DBRemove(key, keylen);
  // A removal has no value to announce, so the event carries the key with a null value of length
  // 0.
  if (rv == CYM_OK && flag && m_owner) m_owner->PostSync(reply, ZOLM_PEER_SYSDB_REMOVE, key, keylen, nullptr, 0);
  return rv;
}

int CSYSDB::DBLookup(const char* key, size_t keylen, std::string& value) {
  if (!m_db) return CYM_ERROR_FAILURE;
  return m_db->DBLookup(key, keylen, &value);
}

void CSYSDB::SyncDB(CZOLMTransport* peer) {
  if (!m_db || !peer) return;
  Dump([&](const char* key, size_t keylen, const char* value, size_t valuelen) {
    const std::string record = ZOLMBuildSysDBRecord(key, keylen, value, valuelen);
    // The block is built over the string's own bytes and must not free them; the string lives
    // until the send has returned.
    CYMMessageBlock block(record.size(), record.data(), CYMMessageBlock::DONT_DELETE, record.size());
    peer->SendAddSysDB(block);
  });
}

}  // namespace zolmservice
}  // namespace zolm
