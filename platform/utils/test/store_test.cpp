#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLMLevelDBManager.h"
#include "ZOLMSqliteDB.h"
#include "testsupport.h"

using namespace zolm::utils;
namespace fs = std::filesystem;

namespace {

// Runs one statement on a second connection to the store file.
int RawExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

std::string Key(int i) { return "key-" + std::to_string(1000 + i); }

}  // namespace

// Keys and values that would break pasted SQL are stored and read back
// verbatim, and none of them touches the table itself.
TEST(ZOLMSqliteDB, QuotesAndSemicolonsAreStoredVerbatim) {
  zolm_test::TempDir dir;
  CZOLMSqliteDB db;
  ASSERT_EQ(0, db.InitDB((dir.path() + "/store.persis").c_str()));

  const std::vector<std::pair<CYMString, CYMString>> rows = {
      {"it's", "O'Brien's \"quoted\" value"},
      {"a;b", "x; DROP TABLE ZOLMDATA; --"},
      {"'); DELETE FROM ZOLMDATA; --", "'); DELETE FROM ZOLMDATA; --"},
      {"SELECT * FROM ZOLMDATA", "UPDATE ZOLMDATA SET VALUE='pwned'"},
      {"percent", "%s %d %n ?1 ?2 :name @x $y"},
      {"multi\nline", "tab\tand\nnewline and \\ backslash"},
      {"utf8 键", "值 ✓"},
      {CYMString("zero\0byte", 9), CYMString("v\0w", 3)},
  };
  ASSERT_EQ(0, db.Begin());
  for (const auto& r : rows) EXPECT_EQ(0, db.SetPersistentData(r.first, r.second)) << r.first;
  ASSERT_EQ(0, db.Commit());

  for (const auto& r : rows) EXPECT_EQ(r.second, db.GetPersistentData(r.first)) << r.first;
  ZOLMPersistentMap all;
  EXPECT_EQ(0, db.GetAllData(all));
  EXPECT_EQ(rows.size(), all.size());
  for (const auto& r : rows) EXPECT_EQ(r.second, all[r.first]) << r.first;

  // Update and remove bind their arguments the same way.
  EXPECT_EQ(0, db.UpdatePersistentData("a;b", "y'; --"));
  EXPECT_EQ("y'; --", db.GetPersistentData("a;b"));
  EXPECT_EQ(0, db.RemovePersistentData("' OR '1'='1"));  // matches nothing
  all.clear();
  EXPECT_EQ(0, db.GetAllData(all));
  EXPECT_EQ(rows.size(), all.size());
  EXPECT_EQ(0, db.RemovePersistentData("it's"));
  EXPECT_EQ("", db.GetPersistentData("it's"));
  EXPECT_EQ("'); DELETE FROM ZOLMDATA; --", db.GetPersistentData("'); DELETE FROM ZOLMDATA; --"));
}

// Open, reopen, replace, refuse and close.
TEST(ZOLMSqliteDB, LifecycleAndResults) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/store.persis";
  {
    CZOLMSqliteDB db;
    EXPECT_EQ(0, db.InitDB(path.c_str()));
    EXPECT_EQ(0, db.SetPersistentData("k", "v1"));
    EXPECT_EQ(0, db.SetOrUpdatePersistentData("k", "v2"));  // replaces
    EXPECT_EQ(CYM_ERROR_FAILURE, db.SetPersistentData("empty", ""));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.SetPersistentData("", "v"));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.UpdatePersistentData("k", ""));
    EXPECT_EQ(0, db.UpdatePersistentData("missing", "v"));  // no row: still 0
    EXPECT_EQ("", db.GetPersistentData("missing"));
    EXPECT_EQ("", db.GetPersistentData("empty"));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.RemovePersistentData(""));
    EXPECT_EQ(0, db.RemovePersistentData("never-there"));
  }  // destruction closes
  {
    // The table of the earlier run: CYM_ERROR_FAILURE, and the store is still usable.
    CZOLMSqliteDB db;
    EXPECT_EQ(CYM_ERROR_FAILURE, db.InitDB(path.c_str()));
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ("v2", db.GetPersistentData("k"));
    EXPECT_EQ(0, db.SetPersistentData("k2", "w"));
    ZOLMPersistentMap all{{"other", "kept"}, {"k", "stale"}};
    EXPECT_EQ(0, db.GetAllData(all));
    EXPECT_EQ(3u, all.size());
    EXPECT_EQ("v2", all["k"]);
    EXPECT_EQ("kept", all["other"]);

    EXPECT_EQ(0, db.CloseDB());
    EXPECT_EQ(0, db.CloseDB());
    EXPECT_EQ(CYM_ERROR_FAILURE, db.SetPersistentData("k", "v"));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.UpdatePersistentData("k", "v"));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.RemovePersistentData("k"));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.GetAllData(all));
    EXPECT_EQ(CYM_ERROR_FAILURE, db.Begin());
    EXPECT_EQ("", db.GetPersistentData("k"));
  }
  CZOLMSqliteDB bad;
  EXPECT_EQ(CYM_ERROR_FAILURE, bad.InitDB((dir.path() + "/no/such/folder/x.persis").c_str()));
  EXPECT_FALSE(bad.IsOpen());
}

// OpenDB: the table is made once; later opens connect, and a file removed
// in between is made afresh with its table.
TEST(ZOLMSqliteDB, OpenDBMakesTheTableOnceAndAfterTheFileWentAway) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/open.persis";
  {
    CZOLMSqliteDB db;
    EXPECT_EQ(0, db.OpenDB(path.c_str()));
    EXPECT_EQ(0, db.SetPersistentData("k", "v"));
  }
  {
    CZOLMSqliteDB db;
    EXPECT_EQ(0, db.OpenDB(path.c_str()));
    EXPECT_EQ("v", db.GetPersistentData("k"));
  }
  ASSERT_EQ(0, unlink(path.c_str()));
  CZOLMSqliteDB db;
  EXPECT_EQ(0, db.OpenDB(path.c_str()));
  EXPECT_EQ("", db.GetPersistentData("k"));
  EXPECT_EQ(0, db.SetPersistentData("k", "again"));
  EXPECT_EQ("again", db.GetPersistentData("k"));
  CZOLMSqliteDB bad;
  EXPECT_EQ(CYM_ERROR_FAILURE, bad.OpenDB((dir.path() + "/no/such/folder/x.persis").c_str()));
  EXPECT_FALSE(bad.IsOpen());
}

// Failures are reported as failures: an insert refused for another reason
// than an existing key stores nothing, and a query that fails is not a
// complete (empty) store. Rows with an empty key are skipped.
// A write while another connection holds the lock waits for it instead of
// failing at once.
TEST(ZOLMSqliteDB, WriteWaitsForALockHeldElsewhere) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/store.persis";
  CZOLMSqliteDB db;
  ASSERT_EQ(0, db.InitDB(path.c_str()));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(0, db.SetPersistentData("k", "v"));
  release.join();
  sqlite3_close(other);
  EXPECT_EQ("v", db.GetPersistentData("k"));
}

TEST(ZOLMSqliteDB, FailuresAreNotReportedAsSuccess) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/store.persis";
  CZOLMSqliteDB db;
  ASSERT_EQ(0, db.InitDB(path.c_str()));
  ASSERT_EQ(0, db.SetPersistentData("a", "1"));
  ASSERT_EQ(SQLITE_OK, RawExec(path, "INSERT INTO ZOLMDATA (URL, VALUE) VALUES ('', 'nameless');"));

  ZOLMPersistentMap all;
  EXPECT_EQ(0, db.GetAllData(all));
  EXPECT_EQ(1u, all.size());
  EXPECT_EQ("1", all["a"]);

  ASSERT_EQ(SQLITE_OK, RawExec(path,
                               "CREATE TRIGGER refuse BEFORE INSERT ON ZOLMDATA "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.SetPersistentData("new", "v"));
  EXPECT_EQ("", db.GetPersistentData("new"));
  EXPECT_EQ(0, db.SetPersistentData("a", "2"));  // an existing key is still replaced
  EXPECT_EQ("2", db.GetPersistentData("a"));

  ASSERT_EQ(SQLITE_OK, RawExec(path, "DROP TABLE ZOLMDATA;"));
  zolm_test::CaptureStderr();
  all.clear();
  EXPECT_EQ(CYM_ERROR_FAILURE, db.GetAllData(all));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.UpdatePersistentData("a", "3"));
  std::string err = zolm_test::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("SQL error: "));
  EXPECT_TRUE(all.empty());
  EXPECT_EQ("", db.GetPersistentData("a"));
}

TEST(ZOLMLevelDB, OperationsOnByteKeys) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/db";
  {
    CZOLMLevelDBManager missing(false, 0, false, false);
    EXPECT_EQ(CYM_ERROR_FAILURE, missing.Open(path.c_str()));  // create-if-missing off
    EXPECT_FALSE(missing.IsOpen());
  }
  CZOLMLevelDBManager db(true, 8 << 20, true, true);
  ASSERT_EQ(0, db.Open(path.c_str()));
  EXPECT_EQ(path, db.GetPath());

  int calls = 0;
  db.DBDump([&](const char*, size_t, const char*, size_t) { ++calls; });
  EXPECT_EQ(0, calls);  // empty database

  const std::string zeroKey("\0k", 2), zeroValue("v\0\xff", 3);
  std::string value;
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBLookup("a", 1, &value));
  EXPECT_EQ(0, db.DBInsert("b", 1, "2", 1));
  EXPECT_EQ(0, db.DBInsert(zeroKey.data(), zeroKey.size(), zeroValue.data(), zeroValue.size()));
  EXPECT_EQ(0, db.DBInsert("\xff", 1, "last", 4));
  EXPECT_EQ(0, db.DBUpdate("b", 1, "22", 2));  // existing: replaced
  EXPECT_EQ(0, db.DBUpdate("a", 1, "1", 1));   // missing: added
  EXPECT_EQ(0, db.DBRemove("never", 5));
  EXPECT_EQ(0, db.DBInsert("gone", 4, "x", 1));
  EXPECT_EQ(0, db.DBRemove("gone", 4));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBLookup("gone", 4, &value));
  EXPECT_EQ(0, db.DBLookup(zeroKey.data(), zeroKey.size(), &value));
  EXPECT_EQ(zeroValue, value);
  EXPECT_EQ(0, db.DBLookup("b", 1, nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBInsert(nullptr, 3, "x", 1));

  std::vector<std::pair<std::string, std::string>> seen;
  db.DBDump([&](const char* k, size_t kl, const char* v, size_t vl) { seen.emplace_back(std::string(k, kl), std::string(v, vl)); });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {zeroKey, zeroValue}, {"a", "1"}, {"b", "22"}, {"\xff", "last"}};
  EXPECT_EQ(expected, seen);
  db.DBDump(nullptr);  // no callable: nothing happens

  db.Close();
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBLookup("a", 1, &value));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBInsert("a", 1, "1", 1));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBUpdate("a", 1, "1", 1));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.DBRemove("a", 1));
  calls = 0;
  db.DBDump([&](const char*, size_t, const char*, size_t) { ++calls; });
  EXPECT_EQ(0, calls);

  // Reopened by the same object, the data is there.
  ASSERT_EQ(0, db.Open(path.c_str()));
  EXPECT_EQ(0, db.DBLookup("\xff", 1, &value));
  EXPECT_EQ("last", value);
}

// A writer killed without closing leaves its writes in the log: the store
// reopens with them. With its descriptor lost the store no longer opens;
// Recovery rebuilds it from its files and every pair is back.
TEST(ZOLMLevelDB, ReopenedAfterCrashAndRepaired) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/db";
  const int kCount = 200;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CZOLMLevelDBManager* db = new CZOLMLevelDBManager(true, 0, false, true);
    if (db->Open(path.c_str()) != 0) _exit(1);
    for (int i = 0; i < kCount; ++i) {
      std::string k = Key(i), v = "value-" + std::to_string(i);
      if (db->DBInsert(k.data(), k.size(), v.data(), v.size()) != 0) _exit(2);
    }
    std::string k = Key(0);
    if (db->DBUpdate(k.data(), k.size(), "updated", 7) != 0) _exit(3);
    k = Key(1);
    if (db->DBRemove(k.data(), k.size()) != 0) _exit(4);
    raise(SIGKILL);  // no close, no destructor
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

  auto check = [&](CZOLMLevelDBManager& db) {
    std::string value;
    for (int i = 0; i < kCount; ++i) {
      std::string k = Key(i);
      int rc = db.DBLookup(k.data(), k.size(), &value);
      if (i == 1) {
        EXPECT_EQ(CYM_ERROR_FAILURE, rc);
      } else {
        ASSERT_EQ(0, rc) << k;
        EXPECT_EQ(i == 0 ? std::string("updated") : "value-" + std::to_string(i), value);
      }
    }
    int count = 0;
    db.DBDump([&](const char*, size_t, const char*, size_t) { ++count; });
    EXPECT_EQ(kCount - 1, count);
  };

  CZOLMLevelDBManager db(true, 0, false, false);
  ASSERT_EQ(0, db.Open(path.c_str()));
  check(db);
  EXPECT_EQ(CYM_ERROR_FAILURE, db.Recovery());  // refused while open: the store stays intact
  check(db);
  db.Close();

  ASSERT_TRUE(fs::remove(path + "/CURRENT"));
  EXPECT_EQ(CYM_ERROR_FAILURE, db.Open(path.c_str()));
  EXPECT_EQ(0, db.Recovery());
  ASSERT_EQ(0, db.Open(path.c_str()));
  check(db);

  CZOLMLevelDBManager never(false, 0, false, true);
  EXPECT_EQ(CYM_ERROR_FAILURE, never.Recovery());  // no path yet
}
