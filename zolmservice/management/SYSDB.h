// The system database's store and the interface through which the store
// answers a process (CSYSDBSink, the process's CSYSDBClient).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ZOLMLevelDBManager.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CSYSDBProcess;
class CZOLMTransport;
class CZOLMServerEndpoint;

// A read's answer: (key, key length, value, value length), the bytes valid
// during the call only; a null value with length 0 for an absent key.
typedef std::function<void(const char* key, size_t keylen, const char* value, size_t valuelen)> SysDBCallback;

// Where the store sends its answers to a process.
class CSYSDBSink {
 public:
  virtual ~CSYSDBSink() = default;
  virtual int OnDBSend(uint16_t type, uint32_t argument, CYMMessageBlock& body) = 0;
  // Sends `type` with one record for its body (ZOLMSysDBRecord.h). This
  // builds the record and hands it to OnDBSend; a sink may write it into
  // its message directly instead.
  virtual int OnDBSendRecord(uint16_t type, uint32_t argument, const char* key, size_t keylen, const char* value,
                             size_t valuelen);
};

// The store over LevelDB at <system>/database/sysdb, with the settings of
// [SYSDB] (sync, cache, compression, create_if_missing). A store that could
// not be opened answers every operation with CYM_ERROR_FAILURE.
class CSYSDB {
 public:
  explicit CSYSDB(CSYSDBProcess* owner);
  ~CSYSDB();
  CSYSDB(const CSYSDB&) = delete;
  CSYSDB& operator=(const CSYSDB&) = delete;

  // A process's (or a peer's) change, checked and posted with the replicate
  // flag off. Add and update take a record whose lengths fill `length`
  // exactly with a value of at least one byte; remove takes the raw key.
  // CYM_OK when posted, else CYM_ERROR_FAILURE.
  int DBAddRequest(const char* data, size_t length);
  int DBUpdateRequest(const char* data, size_t length);
  int DBRemoveRequest(const char* data, size_t length);
  // A process's reads, on the calling thread: 167 with the record (V = 0
  // for an absent key); 169 per entry with non-empty key and value, in key
  // order, no end marker. Nothing without a store. CYM_OK, or
  // CYM_ERROR_FAILURE without a store.
  int DBLookupRequest(uint32_t argument, const char* key, size_t keylen, CSYSDBSink* sink);
  int DBDumpRequest(uint32_t argument, CSYSDBSink* sink);
  // The writes, on the DB thread; a written change with `flag` on posts its
  // sync event to `reply`. The store's result.
  int DBAdd(const char* key, size_t keylen, const char* value, size_t valuelen, CYMThread* reply, bool flag);
  int DBUpdate(const char* key, size_t keylen, const char* value, size_t valuelen, CYMThread* reply, bool flag);
  int DBRemove(const char* key, size_t keylen, CYMThread* reply, bool flag);
  // CYM_OK found, CYM_ERROR_FAILURE absent or no store.
  int DBLookup(const char* key, size_t keylen, std::string& value);
  // Every entry with non-empty key and value, in key order.
  void Dump(const std::function<void(const char*, size_t, const char*, size_t)>& visit);
  // The whole store to one peer transport, one add record per send.
  void SyncDB(CZOLMTransport* peer);
  // Sends nothing; CYM_OK.
  int SyncData(CZOLMServerEndpoint*) { return CYM_OK; }
  // Changes nothing (the command line's clean leaves every record); CYM_OK.
  int CleanUP() { return CYM_OK; }
  void Close();
  // Closes the store, runs LevelDB's repair over its folder and opens it
  // again; the repair's result. Only with no writer running (the DB
  // thread's own work).
  int Repair();
  utils::CZOLMLevelDBManager* GetDB() { return m_db.get(); }
  bool IsOpen() const { return m_db && m_db->IsOpen(); }

 private:
  int CheckRecord(const char* data, size_t length, size_t& keylen, size_t& valuelen) const;

  CYMString m_name;
  CSYSDBProcess* m_owner;
  std::unique_ptr<utils::CZOLMLevelDBManager> m_db;
};

}  // namespace zolmservice
}  // namespace zolm
