// Script databases: the database object ("db", kind 54) that the database
// elements post open, execute and close requests to, the one worker thread
// of the process that runs them, and the SQLite adaptor that does the work.
// The answer of every request comes back to the requesting engine as the
// event "db.response".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "markvm/DataTypeBase.h"
#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;
struct CMarkVmLiveness;

// One database connection behind a database object, counted.
class IDBAdapter : public virtual IYMReferenceControl {
 public:
  ~IDBAdapter() override = default;
  // 0, or CYM_ERROR_FAILURE with the status set to the database's message.
  virtual int OpenDatabase() = 0;
  virtual int CloseDatabase() = 0;
  virtual int PutDataInDB(const CYMString& data) = 0;
  // Runs `sql` and gives the answer document of the rows `bindList` keeps;
  // empty when the statement failed or no database is open.
  virtual CYMString GetDataFromDB(const CYMString& sql, const CYMString& bindList) = 0;
  // The status of the last operation: "0", "1" or "-1", and its text.
  virtual CYMString GetErrno() const = 0;
  virtual CYMString GetError() const = 0;
  virtual CYMString GetDBType() = 0;
};

// A SQLite file as a database connection.
class CDBSqliteAdaptor : public IDBAdapter, public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit CDBSqliteAdaptor(const CYMString& dbName);
  ~CDBSqliteAdaptor() override;
  CDBSqliteAdaptor(const CDBSqliteAdaptor&) = delete;
  CDBSqliteAdaptor& operator=(const CDBSqliteAdaptor&) = delete;

  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }

  int OpenDatabase() override;
  int CloseDatabase() override;
  int PutDataInDB(const CYMString&) override { return CYM_OK; }
  CYMString GetDataFromDB(const CYMString& sql, const CYMString& bindList) override;
  CYMString GetErrno() const override { return m_errno; }
  CYMString GetError() const override { return m_error; }
  CYMString GetDBType() override { return "sqlite"; }

  // One result row of the statement being run (sqlite3_exec's callback).
  int SQLcallback(int columns, char** values, char** names);

 private:
  sqlite3* m_db = nullptr;
  CYMString m_bindList;
  CYMString m_result;
  CYMString m_dbName;
  std::list<CYMString> m_rows;
  CYMString m_errno;
  CYMString m_error;
};

// The row callback of sqlite3_exec: forwards to the adaptor in `context`.
extern "C" int sqlcallback(void* context, int columns, char** values, char** names);

// What a database object shares with the requests it has queued: its
// connections by transport id and the way back to its engine. Requests hold
// it too, so a database object that the script releases stays valid for
// the requests still on their way; the connections close when the last
// holder lets go.
class CDBState {
 public:
  explicit CDBState(CMarkVm* engine);
  ~CDBState();

  int AddDBAdapter(uint32_t id, IDBAdapter* adapter);
  int RemoveDBAdapter(uint32_t id);
  IDBAdapter* GetDBAdapter(uint32_t id);

  // The request handlers, on the worker thread.
  void OnDBOpen(uint64_t sessionId, XMLParams& params, uint64_t objectId);
  void OnDBExecSql(uint64_t sessionId, XMLParams& params, uint64_t objectId);
  void OnDBClose(uint64_t sessionId, XMLParams& params, uint64_t objectId);

  // "db.response" to the engine; dropped once the engine has ended.
  void PostDBResponseEvent(uint64_t sessionId, const CYMString& transportId, const CYMString& result,
                           const CYMString& description, const CYMString& eventData, uint64_t objectId);

 private:
  CYMMutexThread m_mutex;
  std::unordered_map<uint32_t, CYMAutoPtr<IDBAdapter>> m_adapters;
  std::shared_ptr<CMarkVmLiveness> m_engine;
};

// The script's database object.
class CDBAdapterManager : public CDataTypeBase {
 public:
  explicit CDBAdapterManager(CMarkVm* engine);
  ~CDBAdapterManager() override;
  CDBAdapterManager(const CDBAdapterManager&) = delete;
  CDBAdapterManager& operator=(const CDBAdapterManager&) = delete;

  // Queue a request for the worker thread and return at once; nothing is
  // queued when the process has no worker.
  void PostDBOpenEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId);
  void PostDBExecSqlEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId);
  void PostDBCloseEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId);

  void OnDBOpen(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
    m_state->OnDBOpen(sessionId, params, objectId);
  }
  void OnDBExecSql(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
    m_state->OnDBExecSql(sessionId, params, objectId);
  }
  void OnDBClose(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
    m_state->OnDBClose(sessionId, params, objectId);
  }
  int AddDBAdapter(uint32_t id, IDBAdapter* adapter) { return m_state->AddDBAdapter(id, adapter); }
  int RemoveDBAdapter(uint32_t id) { return m_state->RemoveDBAdapter(id); }
  IDBAdapter* GetDBAdapter(uint32_t id) { return m_state->GetDBAdapter(id); }
  void PostDBResponseEvent(uint64_t sessionId, const CYMString& transportId, const CYMString& result,
                           const CYMString& description, const CYMString& eventData, uint64_t objectId) {
    m_state->PostDBResponseEvent(sessionId, transportId, result, description, eventData, objectId);
  }

  // The worker thread of the process, made by the first database object.
  static CYMThread* m_pThreadAPI;

 private:
  enum class Request { Open, Exec, Close };
  void Post(Request request, uint64_t sessionId, XMLParams& params, uint64_t objectId);

  std::shared_ptr<CDBState> m_state;
};

// A transport-id text as the connection's key: leading blanks, one sign and
// the decimal digits up to the first other character (0 without any), taken
// as unsigned 32-bit.
uint32_t DBTransportKey(const CYMString& text);

}  // namespace markvm
