// The system-database client of a process: records of raw bytes kept by
// the node's service (CSYSDBProcess on the service side).
//
//   OpenDBRequest  161, the name as raw text
//   DBInsert       164, record (ZOLMSysDBRecord.h)
//   DBUpdate       176, record
//   DBRemove       165, the key bytes
//   DBDump         168, no body (the service answers 169 per entry; the
//                  library does nothing with them)
//   DBLookup       166, the key bytes, the request id as argument; the
//                  service's 167 (same id, a record) reaches the callback
//
// Requests return the send's result; DBLookup 0, or kZOLMFeatureRefused when
// the send failed (the callback is then forgotten). Received 162, 169, 174
// and 175 change nothing.
//
// Threads: the callback table is guarded by a mutex, so a lookup may start
// on another thread while replies arrive on the manager's thread; the
// request-id counter is not: callers serialise lookups from several
// threads. A callback runs on the manager's thread with the mutex released
// and may start another lookup. A lookup the service never answers keeps its
// callback until the library goes (then destroyed uncalled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "ZOLMCallbackTable.h"
#include "ZOLMFeatureLib.h"
#include "moxbase/moxbase.h"

namespace zolm {

// (key, key length, value, value length); a null value with length 0 when
// the service has no such key. The bytes are valid during the call only.
typedef std::function<void(const char* key, size_t keylen, const char* value, size_t valuelen)> ZOLMSysDBCallback;

class ISYSDB {
 public:
  virtual ~ISYSDB() = default;
  virtual int DBLookup(const char* key, size_t keylen, ZOLMSysDBCallback callback) = 0;
  virtual int DBDump() = 0;
  virtual int DBInsert(const char* key, size_t keylen, const char* value, size_t valuelen) = 0;
  virtual int DBUpdate(const char* key, size_t keylen, const char* value, size_t valuelen) = 0;
  virtual int DBRemove(const char* key, size_t keylen) = 0;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class CSYSDBLib : public ISYSDB, public CZOLMFeatureLib {
 public:
  explicit CSYSDBLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}
  ~CSYSDBLib() override = default;

  int DBLookup(const char* key, size_t keylen, ZOLMSysDBCallback callback) override;
  int DBDump() override;
  int DBInsert(const char* key, size_t keylen, const char* value, size_t valuelen) override;
  int DBUpdate(const char* key, size_t keylen, const char* value, size_t valuelen) override;
  int DBRemove(const char* key, size_t keylen) override;
  // 167 reaches its lookup's callback; a 167 under 8 bytes or whose
  // lengths pass its end is dropped unread, as is one no lookup waits for.
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

  int OpenDBRequest(const CYMString& name);
  // The table, each under the mutex: insert or replace; a copy (empty when
  // absent); erase.
  void AddCallBack(uint32_t id, ZOLMSysDBCallback callback) { m_lookups.Add(id, std::move(callback)); }
  ZOLMSysDBCallback FindCallBack(uint32_t id) { return m_lookups.Find(id); }
  void RemoveCallBack(uint32_t id) { m_lookups.Drop(id); }

  uint32_t GetNextRequestId() const { return m_lookups.NextId(); }
  size_t GetWaitingLookups() const { return m_lookups.Size(); }

 private:
  int SendRecord(uint16_t type, const char* key, size_t keylen, const char* value, size_t valuelen);

  // The lookups waiting for their 167, by request id (the first is 1).
  utils::CZOLMCallbackTable<ZOLMSysDBCallback> m_lookups{1};
};

}  // namespace zolm
