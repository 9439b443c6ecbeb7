/*
 * Runs the SQLite requests of scripts on a worker thread and answers them with posted events. A
 * request is queued as an event with its own parameters and a shared hold on the connection table;
 * when the worker fires it, the handler turns the transport id text into a number and looks up the
 * adaptor under it. The adaptor runs the SQL, and its row callback picks columns by the bind list
 * and gathers them as JSON texts. An execute gets an answer only after an open has succeeded under
 * its transport id. The response carries that id as the script wrote it, not the number.
 */
#include "objects/DBAdapter.h"

#include <json/json.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "markvm/TextUtil.h"
#include "runtime/MarkVm.h"

namespace markvm {

// Different texts can give one key: " 7", "+7" and "7x" are all 7, and a text without digits is 0,
// so such ids share one connection entry.
uint32_t DBTransportKey(const CYMString& text) {
  size_t at = 0;
  while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  uint32_t value = 0;  // unsigned arithmetic wraps as the 32-bit key does
  for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // "4294967297" wraps to 1 and so meets the key of "1".
    value = value * 10u + static_cast<uint32_t>(text[at] - '0');
  }
  // "-1" becomes 4294967295.
  return negative ? 0u - value : value;
}

// ---------------------------------------------------------------- adaptor

CDBSqliteAdaptor::CDBSqliteAdaptor(const CYMString& dbName) : m_dbName(dbName) {}

CDBSqliteAdaptor::~CDBSqliteAdaptor() { CloseDatabase(); }

int CDBSqliteAdaptor::OpenDatabase() {
  if (sqlite3_open(m_dbName.c_str(), &m_db) == SQLITE_OK) {
    m_errno = "0";
    m_error = "ok";
    return CYM_OK;
  }
  // Even a failed open leaves a handle that carries the message.
  m_error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
  // The failed handle stays in m_db until the destructor's CloseDatabase gives it back, which
  // SQLite asks for even after a failed open.
  m_errno = "-1";
  return CYM_ERROR_FAILURE;
}

int CDBSqliteAdaptor::CloseDatabase() {
  if (m_db) sqlite3_close(m_db);
  // The null makes a second call harmless: OnDBClose closes the connection, and the destructor
  // comes here again.
  m_db = nullptr;
  return CYM_OK;
}

extern "C" int sqlcallback(void* context, int columns, char** values, char** names) {
  if (context) static_cast<CDBSqliteAdaptor*>(context)->SQLcallback(columns, values, names);
  // Any other value would make sqlite3_exec stop with SQLITE_ABORT.
  return 0;  // every row is offered
}

// The rows arrive through SQLcallback while sqlite3_exec runs, so m_rows and m_bindList must be
// set before it. A text of several statements gathers the rows of all of them; if a later one
// fails, the rows gathered so far are not returned.
CYMString CDBSqliteAdaptor::GetDataFromDB(const CYMString& sql, const CYMString& bindList) {
  if (!m_db) return CYMString();
  m_rows.clear();
  m_bindList = bindList;
  m_errno = "0";
  m_error = "ok";
  char* message = nullptr;
  // SQLcallback can set the status to "1" or "-1" and still return 0, so SQLITE_OK does not mean
  // that m_errno is "0".
  if (sqlite3_exec(m_db, sql.c_str(), &sqlcallback, this, &message) != SQLITE_OK) {
    m_error = sqlite3_errmsg(m_db);
    m_errno = "-1";
    sqlite3_free(message);
    return CYMString();
  }
  sqlite3_free(message);
  Json::Value document(Json::objectValue);
  if (m_rows.empty()) {
    // A null "data" means that no row was kept; a failed statement gives an empty text instead of
    // a document.
    document["data"] = Json::Value();
  } else {
    Json::Value rows(Json::arrayValue);
    // A row is already JSON text here, so "data" is an array of strings that the reader has to
    // parse once more.
    for (const CYMString& row : m_rows) rows.append(row);
    document["data"] = rows;
  }
  m_result = document.toStyledString();
  return m_result;
}

// With the bind list "id{uid:n};who{name:v}", a row uid=7, name=Bob is kept as
// {"id":7,"who":"Bob"}. Returning early drops the row but lets the statement go on.
int CDBSqliteAdaptor::SQLcallback(int columns, char** values, char** names) {
  // Without a bind list no row is kept, as for statements run only for their effect.
  if (m_bindList.empty()) {
    m_errno = "0";
    m_error = "ok";
    return 0;
  }
  std::vector<CYMString> entries;
  SplitString_internel(m_bindList, entries, ";");
  if (entries.size() != static_cast<size_t>(columns)) {
    m_errno = "1";
    m_error = "error bindlist colum size error";
    return 0;
  }
  Json::Value row;  // null until a column is kept
  for (int i = 0; i < columns; ++i) {
    // An SQL NULL becomes the text "NULL", which kind "n" then turns into 0.
    const CYMString value = values[i] ? values[i] : "NULL";
    // "key{column:kind}" fills key, column and kind; "key{kind}" leaves the
    // column empty.
    CYMString key, column, kind;
    if (GetInfoFromBindList(entries[i], key, column, kind) != 0) {
      m_error = "bandlist format error";
      m_errno = "-1";
      return 0;
    }
    // Entry i is compared with column i alone, so the bind list must follow the column order of
    // the statement; a different name leaves that column out.
    if (column != CYMString(names[i] ? names[i] : "")) continue;
    if (kind == "n") {
      // The number is cut to unsigned 32 bits by the key rules: "3.7" gives 3 and "-1" gives
      // 4294967295.
      row[key] = Json::Value(static_cast<Json::UInt>(DBTransportKey(value)));
    } else if (kind == "v") {
      row[key] = Json::Value(value);
    } else {
      return 0;
    }
  }
  m_rows.push_back(row.toStyledString());
  return 0;
}

// ---------------------------------------------------------------- state

CDBState::CDBState(CMarkVm* engine) : m_engine(engine ? engine->GetLiveness() : nullptr) {}

CDBState::~CDBState() {
  CYMMutexGuard guard(m_mutex);
  m_adapters.clear();
}

int CDBState::AddDBAdapter(uint32_t id, IDBAdapter* adapter) {
  // Declared before the guard, so its release comes after the unlock. emplace does not replace:
  // under a key in use the first connection stays.
  CYMAutoPtr<IDBAdapter> offered(adapter);  // released here unless the map keeps it
  CYMMutexGuard guard(m_mutex);
  m_adapters.emplace(id, offered);
  return CYM_OK;
}

int CDBState::RemoveDBAdapter(uint32_t id) {
  CYMAutoPtr<IDBAdapter> gone;  // released after the lock
  CYMMutexGuard guard(m_mutex);
  auto it = m_adapters.find(id);
  if (it == m_adapters.end()) return CYM_OK;
  gone = it->second;
  m_adapters.erase(it);
  return CYM_OK;
}

// The pointer is borrowed from the map and carries no reference of its own. It must not be used
// after RemoveDBAdapter for the same id; the lock covers only the lookup.
IDBAdapter* CDBState::GetDBAdapter(uint32_t id) {
  CYMMutexGuard guard(m_mutex);
  auto it = m_adapters.find(id);
  return it == m_adapters.end() ? nullptr : it->second.Get();
}

void CDBState::OnDBOpen(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  // "username", "dbserver" and "password" mean nothing to SQLite; the
  // password is never traced.
  const CYMString name = params.GetParam("dbname");
  const CYMString transportId = params.GetParam("transportid");
  const CYMString type = params.GetParam("dbtype");
  if (type != "sqlite") {
    PostDBResponseEvent(sessionId, transportId, "1", "can not support db type =" + type, "", objectId);
    return;
  }
  CYMAutoPtr<IDBAdapter> adapter(new CDBSqliteAdaptor(name));
  if (adapter->OpenDatabase() != CYM_OK) {
    PostDBResponseEvent(sessionId, transportId, adapter->GetErrno(), adapter->GetError(), "", objectId);
    return;
  }
  // The status is copied before the adaptor enters the shared table, so the answer describes this
  // open and no later operation.
  const CYMString result = adapter->GetErrno(), description = adapter->GetError();
  AddDBAdapter(DBTransportKey(transportId), adapter.Get());
  PostDBResponseEvent(sessionId, transportId, result, description, "", objectId);
}

void CDBState::OnDBExecSql(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  const CYMString transportId = params.GetParam("transportid");
  IDBAdapter* adapter = GetDBAdapter(DBTransportKey(transportId));
  if (!adapter) return;  // no open database: no answer
  // The statement has to run before the status is read: GetErrno and GetError below report what
  // this call has set.
  const CYMString data = adapter->GetDataFromDB(params.GetParam("stringsql"), params.GetParam("bindlist"));
  PostDBResponseEvent(sessionId, transportId, adapter->GetErrno(), adapter->GetError(), data, objectId);
}

void CDBState::OnDBClose(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  const CYMString transportId = params.GetParam("transportid");
  const uint32_t key = DBTransportKey(transportId);
  // Closing here ends the connection even if something else still holds the adaptor. The answer is
  // "0" also when no connection was found.
  if (IDBAdapter* adapter = GetDBAdapter(key)) adapter->CloseDatabase();
  RemoveDBAdapter(key);
  PostDBResponseEvent(sessionId, transportId, "0", "ok", "", objectId);
}

void CDBState::PostDBResponseEvent(uint64_t sessionId, const CYMString& transportId, const CYMString& result,
                                   const CYMString& description, const CYMString& eventData, uint64_t objectId) {
  if (!m_engine) return;
  XMLParams params;
  params.AddParam("result", result);
  params.AddParam("description", description);
  params.AddParam("eventdata", eventData);
  params.AddParam("transportid", transportId);
  CYMMessageBlock empty(0);
  // The lock is held across the post, so the engine pointer that is tested is also the one that is
  // used.
  std::lock_guard<std::mutex> guard(m_engine->lock);
  if (m_engine->engine) m_engine->engine->PostXMLEvent(sessionId, objectId, "db.response", params, empty);
}

// ---------------------------------------------------------------- requests

namespace {

// One request on its way to the worker thread. It holds the database
// object's state, not the object, which the script may release meanwhile.
template <void (CDBState::*Handler)(uint64_t, XMLParams&, uint64_t)>
class CDBRequestEvent : public IYMEvent {
 public:
  CDBRequestEvent(std::shared_ptr<CDBState> state, uint64_t sessionId, const XMLParams& params, uint64_t objectId)
      : m_state(std::move(state)), m_sessionId(sessionId), m_params(params), m_objectId(objectId) {}
  // The handler is a template argument, so each request kind is a type of its own and needs no
  // switch on the worker.
  int OnEventFire() override {
    ((*m_state).*Handler)(m_sessionId, m_params, m_objectId);
    return 0;
  }

 private:
  std::shared_ptr<CDBState> m_state;
  uint64_t m_sessionId;
  XMLParams m_params;
  uint64_t m_objectId;
};

}  // namespace

typedef CDBRequestEvent<&CDBState::OnDBOpen> CDBOpenEvent;
typedef CDBRequestEvent<&CDBState::OnDBExecSql> CDBExecEvent;
typedef CDBRequestEvent<&CDBState::OnDBClose> CDBCloseEvent;

CYMThread* CDBAdapterManager::m_pThreadAPI = nullptr;

CDBAdapterManager::CDBAdapterManager(CMarkVm* engine)
    : CDataTypeBase(engine, OBJ_DB, "db"), m_state(std::make_shared<CDBState>(engine)) {
  // One worker for the whole process, also when engines make their first
  // database objects at the same moment.
  static std::once_flag once;
  // The flag is spent even if the thread cannot be made: m_pThreadAPI then stays null, and Post
  // drops requests without an answer.
  std::call_once(once, [] {
    CYMThread* thread = nullptr;
    if (CYMThreadManager::Instance()->CreateTaskThread(thread) == CYM_OK) m_pThreadAPI = thread;
  });
}

CDBAdapterManager::~CDBAdapterManager() = default;

void CDBAdapterManager::Post(Request request, uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  if (!m_pThreadAPI || !m_pThreadAPI->GetEventQueue()) return;
  IYMEvent* event = nullptr;
  switch (request) {
    // Copying m_state into the event adds a holder, which keeps the connections open until the
    // request has run.
    case Request::Open: event = new CDBOpenEvent(m_state, sessionId, params, objectId); break;
    case Request::Exec: event = new CDBExecEvent(m_state, sessionId, params, objectId); break;
    case Request::Close: event = new CDBCloseEvent(m_state, sessionId, params, objectId); break;
  }
  // A refusing queue destroys the event.
  m_pThreadAPI->GetEventQueue()->PostEvent(event, 1);
}

void CDBAdapterManager::PostDBOpenEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  Post(Request::Open, sessionId, params, objectId);
}

void CDBAdapterManager::PostDBExecSqlEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  Post(Request::Exec, sessionId, params, objectId);
}

void CDBAdapterManager::PostDBCloseEvent(uint64_t sessionId, XMLParams& params, uint64_t objectId) {
  Post(Request::Close, sessionId, params, objectId);
}

}  // namespace markvm
