// The database elements: "sqlite-open", "sqlite-exec-sql" and
// "sqlite-close". Each posts one request to the process's database worker
// through the database object that its "object" variable holds (or, for
// "sqlite-open", receives) and succeeds at once; the outcome comes later as
// the event "db.response". Only "object" is evaluated: every other
// attribute goes to the request as written.
#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "objects/DBAdapter.h"
#include "objects/NetworkDataType.h"

namespace markvm {

namespace {

// The database object the variable named by `expression` holds; null for
// anything else (no variable, no object, another kind of object).
CDBAdapterManager* HeldDatabase(CXmlContext* context, const CYMString& expression) {
  // Set to null here because GetObjectHoldDataType writes its result only on success; an empty
  // object variable is already a failure there.
  CDataTypeBase* held = nullptr;
  if (CXmlElementExt::GetObjectHoldDataType(context, expression, held) != CYM_OK || !held) return nullptr;
  // The kind is tested before the cast, so a variable that holds, say, a carrier object gives null
  // and the run that asked fails without posting anything.
  if (held->GetObjType() != OBJ_DB) return nullptr;
  return dynamic_cast<CDBAdapterManager*>(held);
}

// "<name" + four blanks, attribute="context.<sample>" per attribute + " />".
CYMString Usage(const char* name, std::initializer_list<std::pair<const char*, const char*>> attributes) {
  // For the pair transport-id and transport this appends four blanks and
  // transport-id="context.transport"; the second text of a pair is only the sample shown after
  // "context.".
  CYMString text = CYMString("<") + name;
  for (const auto& a : attributes) text += CYMString("    ") + a.first + "=\"context." + a.second + "\"";
  return text + " />";
}

}  // namespace

// Makes a new database object on each run and posts the open request through it. Running the
// element twice on one variable therefore replaces the first object by a second one and does not
// reuse it.
class CXmlSqliteOpen : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SQLITE_OPEN, "db-open")
  CXmlSqliteOpen() = default;
  CXmlSqliteOpen(const CXmlSqliteOpen&) = default;

  void OnStartElement(const XMLParams& a) override {
    m_object = a.GetParam("object");
    m_username = a.GetParam("username");
    m_dbserver = a.GetParam("dbserver");
    m_password = a.GetParam("password");
    m_dbname = a.GetParam("dbname");
    m_transportid = a.GetParam("transportid");
    m_dbtype = a.GetParam("dbtype");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    CDataTypeObject* holder = nullptr;
    // The variable is resolved before anything is made, so a wrong "object" text fails with no
    // database object left over. The null test of the context has to come first, since the engine
    // is taken from it below.
    if (!context || String2Object(context, m_object, holder) != CYM_OK || !holder) return CYM_ERROR_FAILURE;
    CDBAdapterManager* db = MakeServiceObject<CDBAdapterManager>(context->GetCurrentEngine());
    if (!db) return CYM_ERROR_FAILURE;
    XMLParams params;
    params.AddParam("username", m_username);
    params.AddParam("dbserver", m_dbserver);
    params.AddParam("password", m_password);
    params.AddParam("dbname", m_dbname);
    params.AddParam("transportid", m_transportid);
    params.AddParam("dbtype", m_dbtype);
    // The texts go out unevaluated: a dbname of x asks for x itself, even where a variable x
    // exists. The session and class object ids bind the request to the running place; each is 0
    // when the context has none.
    db->PostDBOpenEvent(GetCurrentSessionId(context), params, GetCurrentClassObjectId(context));
    holder->set_data(db);  // releases what the variable held before
    return CYM_OK;
  }

  CYMString GetHelp() const override {
    return Usage("db-open", {{"object", "object"},
                             {"username", "username"},
                             {"password", "password"},
                             {"dbserver", "dbserver"},
                             {"dbname", "dbname"},
                             {"dbtype", "dbtype"},
                             {"transportid", "transportid"}});
  }

  // Compares the texts as written, so two elements whose different expressions would name the same
  // variable are unequal.
  bool operator==(const CXmlSqliteOpen& o) const {
    return m_object == o.m_object && m_username == o.m_username && m_dbserver == o.m_dbserver &&
           m_password == o.m_password && m_dbname == o.m_dbname && m_transportid == o.m_transportid &&
           m_dbtype == o.m_dbtype;
  }

 private:
  CYMString m_object, m_username, m_dbserver, m_password, m_dbname, m_transportid, m_dbtype;
};

// Posts a close request through the object that an earlier open stored. An empty variable, or one
// with another kind of object, fails the run.
class CXmlSqliteClose : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SQLITE_CLOSE, "db-close")
  CXmlSqliteClose() = default;
  CXmlSqliteClose(const CXmlSqliteClose&) = default;

  void OnStartElement(const XMLParams& a) override {
    m_object = a.GetParam("object");
    m_transportId = a.GetParam("transport-id");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    // The object is only borrowed from the variable. Nothing here clears the variable, so it still
    // holds the database object after the close is posted.
    CDBAdapterManager* db = HeldDatabase(context, m_object);
    if (!db) return CYM_ERROR_FAILURE;
    XMLParams params;
    // The attribute is spelled "transport-id" in this element, but the request carries it as
    // "transportid", the same key that the open and exec requests use.
    params.AddParam("transportid", m_transportId);
    db->PostDBCloseEvent(GetCurrentSessionId(context), params, GetCurrentClassObjectId(context));
    return CYM_OK;
  }

  CYMString GetHelp() const override {
    return Usage("db-close", {{"object", "object"}, {"transport-id", "transport"}});
  }

  bool operator==(const CXmlSqliteClose& o) const {
    return m_object == o.m_object && m_transportId == o.m_transportId;
  }

 private:
  CYMString m_object, m_transportId;
};

// Posts one SQL text with its bind list through the database object the variable holds. CYM_OK
// means that the request was posted, not that the statement ran.
class CXmlSqliteExecSql : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SQLITE_EXEC_SQL, "db-exec-sql")
  CXmlSqliteExecSql() = default;
  CXmlSqliteExecSql(const CXmlSqliteExecSql&) = default;

  void OnStartElement(const XMLParams& a) override {
    m_object = a.GetParam("object");
    m_transportid = a.GetParam("transportid");
    m_bindlist = a.GetParam("bindlist");
    m_sql = a.GetParam("sql");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    CDBAdapterManager* db = HeldDatabase(context, m_object);
    if (!db) return CYM_ERROR_FAILURE;
    XMLParams params;
    params.AddParam("transportid", m_transportid);
    // The request key is "stringsql" although the attribute is "sql"; renaming either one means
    // changing only its own side of this mapping.
    params.AddParam("stringsql", m_sql);
    params.AddParam("bindlist", m_bindlist);
    db->PostDBExecSqlEvent(GetCurrentSessionId(context), params, GetCurrentClassObjectId(context));
    return CYM_OK;
  }

  CYMString GetHelp() const override {
    return Usage("db-exec-sql",
                 {{"object", "object"}, {"transportid", "transportid"}, {"sql", "sql"}, {"bindlist", "bindlist"}});
  }

  bool operator==(const CXmlSqliteExecSql& o) const {
    return m_object == o.m_object && m_transportid == o.m_transportid && m_bindlist == o.m_bindlist &&
           m_sql == o.m_sql;
  }

 private:
  CYMString m_object, m_transportid, m_bindlist, m_sql;
};

// The tags registered here begin with "sqlite-", while the names given to MARKVM_ELEMENT_KIND and
// shown in the usage lines begin with "db-". A search for one spelling does not find the other.
MARKVM_EXTENSION_ELEMENT("sqlite-open", CXmlSqliteOpen);
MARKVM_EXTENSION_ELEMENT("sqlite-close", CXmlSqliteClose);
MARKVM_EXTENSION_ELEMENT("sqlite-exec-sql", CXmlSqliteExecSql);

}  // namespace markvm
