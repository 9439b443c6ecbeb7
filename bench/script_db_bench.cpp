// Round trips per second of "sqlite-exec-sql" from a page whose
// "db.response" handler posts the next select (50 rows of two columns, bind
// list id{id:n};name{name:v}), beside the same select and the same answer
// document built by a plain loop over bare sqlite3_exec and JsonCpp on one
// thread. Rounds interleave the two sides, the first swapped each round;
// the closing ratio is the median of the rounds' ratios. The engine's
// standard output goes to /dev/null while it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/IMarkVmManager.h"
#include "moxbase/moxbase.h"
#include "runtime/MarkVm.h"

using namespace markvm;

namespace {

constexpr int kRows = 50;
// Both sides run this same number, so it cancels out of the ratio and the seconds can be compared
// directly.
constexpr long kTripsPerRound = 1000;
constexpr int kRounds = 5;
const char kSelect[] = "select id, name from t order by id";

// Filled in by Setup. The page and BareRound open the same database file, and main removes the
// folder once the engine has stopped.
std::string g_Folder, g_Db;
CYMAutoPtr<IMarkVm> g_Engine;
// Entries with the same index belong to the same round; main divides them pairwise.
std::vector<double> g_Script, g_Bare;  // seconds per round

using zolm_bench::CQuietStdout;

CMarkVm* Vm() { return static_cast<CMarkVm*>(g_Engine.Get()); }

// A global counter of the page, made by the benchmark.
CDataTypeInteger* Global(const char* name) {
  // The cast checks nothing, so the name has to be one of the counters Setup creates: r, one or
  // limit. Callers run this on the engine's thread, where the page's handlers use the same
  // counters.
  CDataTypeBase* value = nullptr;
  Vm()->GetContainer().GetGlobalContext()->GetDataType(name, &value);
  return static_cast<CDataTypeInteger*>(value);
}

uint64_t Read(const char* name) {
  uint64_t v = 0;
  // The lookup runs on the engine's thread, and the call must have finished before v is returned,
  // since the lambda writes into this frame.
  moxbase::SendCall(Vm()->GetEngineThread(), [&] {
    v = Global(name)->get_datauint64();
    return 0;
  });
  return v;
}

bool Setup() {
  CYMThreadManager::Instance()->Init();
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/script_db_bench.XXXXXX";
  if (!mkdtemp(folder)) return false;
  g_Folder = folder;
  g_Db = g_Folder + "/bench.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(g_Db.c_str(), &db) != SQLITE_OK) return false;
  std::string sql = "create table t(id integer, name text);";
  for (int i = 0; i < kRows; ++i) sql += "insert into t values(" + std::to_string(i) + ", 'name " + std::to_string(i) + "');";
  const bool made = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!made) return false;
  // One tag used twice in the page: "go" sends the first select, and each "db.response" sends the
  // next, so one select is under way at a time.
  const std::string exec = std::string("<sqlite-exec-sql object=\"db\" transportid=\"1\" sql=\"") + kSelect +
                           "\" bindlist=\"id{id:n};name{name:v}\"/>";
  const std::string page = g_Folder + "/main.mlang";
  // The temporary stream closes at the end of this statement, so the page is completely on disk
  // before StartEngine reads it.
  std::ofstream(page) << "<moxlang scope=\"application\"><object name=\"db\"/><events>"
                         "<onevent event=\"open\"><sqlite-open object=\"db\" dbname=\"" + g_Db +
                             "\" transportid=\"1\" dbtype=\"sqlite\"/></onevent>"
                             "<onevent event=\"go\">" + exec + "</onevent>"
                             "<onevent event=\"db.response\"><operator name=\"r\" operator=\"add\" left=\"r\" right=\"one\"/>"
                             "<if cond=\"context.r.toLong() &lt; context.limit.toLong()\"><then>" + exec +
                             "</then></if></onevent></events></moxlang>\n";
  IMarkVmManager::Instance()->CreateMarkVm(g_Engine);
  CQuietStdout quiet;
  if (g_Engine->StartEngine(page, nullptr, nullptr) != CYM_OK) return false;
  // The counters must exist before "open" is posted, because its answer already runs the handler
  // that adds to r. Only "one" starts at 1; the others start at 0.
  moxbase::SendCall(Vm()->GetEngineThread(), [] {
    for (const char* name : {"r", "one", "limit"}) {
      auto* counter = static_cast<CDataTypeInteger*>(Vm()->CreateDataType(OBJ_UINT64));
      counter->set_data(static_cast<unsigned long long>(name[0] == 'o' ? 1 : 0));
      Vm()->GetContainer().GetGlobalContext()->MakeDataType(name, counter);
    }
    return 0;
  });
  XMLParams none;
  CYMMessageBlock empty(0);
  moxbase::SendCall(Vm()->GetEngineThread(), [&] {
    Global("limit")->set_data(static_cast<unsigned long long>(1));  // the open's answer stops at once
    return 0;
  });
  g_Engine->PostXMLEvent(0, 0, "open", none, empty);
  // The open's answer raises r from 0 to 1, which shows it has arrived. The wait gives up after
  // 100000 pauses of a millisecond, at least 100 seconds.
  for (int i = 0; i < 100000 && Read("r") < 1; ++i) usleep(1000);
  return Read("r") == 1;
}

// `trips` round trips through the page; seconds.
double ScriptRound(long trips) {
  CQuietStdout quiet;
  // r is never set back, so each round counts on from where it stands. From r = 1, 1000 trips set
  // the limit to 1001; the answer that brings r to 1001 sends no further select.
  const uint64_t start = Read("r");
  // The limit must be raised before "go": against the old one, the first answer would end the
  // chain after a single trip.
  moxbase::SendCall(Vm()->GetEngineThread(), [&] {
    Global("limit")->set_data(static_cast<unsigned long long>(start + trips));
    return 0;
  });
  XMLParams none;
  CYMMessageBlock empty(0);
  const auto begin = std::chrono::steady_clock::now();
  // The wait pauses between looks because each Read takes a turn on the engine's thread, which the
  // handlers need.
  g_Engine->PostXMLEvent(0, 0, "go", none, empty);
  while (Read("r") < start + trips) usleep(200);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

struct CBareRows {
  std::vector<std::string> rows;
};

int BareRow(void* context, int columns, char** values, char** names) {
  auto* out = static_cast<CBareRows*>(context);
  Json::Value row;
  for (int i = 0; i < columns; ++i) {
    // sqlite3 passes a null pointer for an SQL NULL, from which a std::string must not be built.
    const std::string value = values[i] ? values[i] : "NULL";
    if (std::string(names[i]) == "id") row["id"] = Json::Value(static_cast<Json::UInt>(std::stoul(value)));
    if (std::string(names[i]) == "name") row["name"] = Json::Value(value);
  }
  // Each row is kept as JSON text, so the document's array holds strings, not objects.
  out->rows.push_back(row.toStyledString());
  // Anything but zero would make sqlite3_exec abandon the remaining rows.
  return 0;
}

// The same statement and document `trips` times on this thread; seconds.
double BareRound(long trips) {
  sqlite3* db = nullptr;
  sqlite3_open(g_Db.c_str(), &db);
  const auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < trips; ++i) {
    // Fresh for each trip; otherwise the second document would hold 100 rows instead of 50.
    CBareRows rows;
    sqlite3_exec(db, kSelect, &BareRow, &rows, nullptr);
    Json::Value document(Json::objectValue);
    Json::Value array(Json::arrayValue);
    for (const std::string& r : rows.rows) array.append(r);
    document["data"] = array;
    // Keeps the compiler from discarding a document that nothing reads.
    benchmark::DoNotOptimize(document.toStyledString());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) {
    fprintf(stderr, "script_db_bench: the page did not open its database\n");
    return 1;
  }
  // This only registers the rounds; the two vectors are filled while the benchmarks run, so the
  // ratios have to be worked out afterwards.
  zolm_bench::RegisterInterleavedRounds(
      "script", [] { return ScriptRound(kTripsPerRound); }, &g_Script, "bare_sqlite3_exec",
      [] { return BareRound(kTripsPerRound); }, &g_Bare, kRounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> ratios;
  // Seconds are inverse to rate, hence bare over script: 0.1 s bare and 0.2 s script give 0.5,
  // half the bare rate.
  for (size_t i = 0; i < g_Script.size() && i < g_Bare.size(); ++i) ratios.push_back(g_Bare[i] / g_Script[i]);
  printf("\nround trips per second (median of %d rounds of %ld): script %.0f, bare sqlite3_exec %.0f\n", kRounds,
         kTripsPerRound, kTripsPerRound / zolm_bench::Median(g_Script), kTripsPerRound / zolm_bench::Median(g_Bare));
  {
    // The block ends the silence before the closing ratio is printed, and the engine is gone
    // before its folder is removed.
    CQuietStdout quiet;
    g_Engine->StoptEngine();
    g_Engine.Reset();
  }
  std::string rm = "rm -rf '" + g_Folder + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_Folder.c_str());
  printf("ratio script sqlite/bare sqlite3_exec: round trips %.2fx\n", zolm_bench::Median(ratios));
  return 0;
}
