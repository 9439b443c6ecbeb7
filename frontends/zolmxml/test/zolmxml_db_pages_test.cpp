// Pages run by the zolmxml program that use the database elements on
// SQLite files of a test folder, which python3's sqlite3 module also reads
// and writes. Every "db.response" is logged as one line:
//   <transportid>|<result>|<description>|<eventdata as a JSON string>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace {

using zolmxml_test::LogLines;

// The script markers are written as &lt;% and %&gt; because the text sits inside the page's XML;
// once parsed, they become the expressions the log element fills in. JSON.stringify escapes the
// line feeds of a styled document, so an answer stays on one log line however many rows it
// carries.
const char kAnswerLog[] =
    "<onevent event=\"db.response\"><log>&lt;%=event.getParam('transportid')%&gt;|&lt;%=event.getParam('result')%&gt;|"
    "&lt;%=event.getParam('description')%&gt;|&lt;%=JSON.stringify(event.getParam('eventdata'))%&gt;</log></onevent>";

using zolmxml_test::ReplaceAll;

using PageRun = zolmxml_test::PageOutput;

// Runs `body` (the main function's elements; "@DIR@" is the test folder)
// until the page has logged `lines` lines, or a while after it ended.
PageRun RunDbPage(const zolm_test::TempDir& dir, const std::string& body, size_t lines,
                  const std::string& handlers = kAnswerLog) {
  const std::string page = dir.path() + "/page.mlang";
  // The page declares three variables: "db" for the database elements, "s" holding a string, and
  // "empty", an object never opened. The last two serve the test of unsuitable objects. "@DIR@" is
  // replaced in the body only, so a handler text must not rely on it.
  zolm_test::WriteFile(page, "<moxlang scope=\"application\"><object name=\"db\"/><string name=\"s\" value=\"'x'\"/>"
                             "<object name=\"empty\"/><function name=\"main\">" +
                                 ReplaceAll(body, "@DIR@", dir.path()) + "</function><events>" + handlers +
                                 "</events></moxlang>");
  // The count is a lower bound: the run may stop as soon as that many lines are there. A caller
  // that expects an element to stay unanswered therefore needs a later line to wait for.
  return zolmxml_test::RunZolmxmlPage(page, dir.path(),
                                      [&](const zolmxml_test::PageOutput& run) { return run.log.size() >= lines; });
}

// The answer line the page logs for the given answer.
std::string Answer(const std::string& id, const std::string& result, const std::string& description,
                   const std::string& eventData) {
  // The event data goes through a JSON writer so that it gets the quotes and escapes the page's
  // JSON.stringify gives it; empty data becomes a pair of quotes, not nothing.
  Json::FastWriter writer;
  std::string quoted = writer.write(Json::Value(eventData));
  quoted.pop_back();  // FastWriter ends with a newline
  return id + "|" + result + "|" + description + "|" + quoted;
}

// The answer document of `rows` (each given as a JSON object text, or
// "null" for a row whose columns were all skipped); none gives "data" null.
std::string Document(const std::vector<std::string>& rows) {
  Json::Value document(Json::objectValue);
  if (rows.empty()) {
    document["data"] = Json::Value();
  } else {
    Json::Value array(Json::arrayValue);
    Json::Reader reader;
    for (const std::string& r : rows) {
      Json::Value row;
      reader.parse(r, row);
      // A row is appended as its styled text, not as a nested object, so the rows are encoded
      // twice in the final document. Parsing first and printing again also sorts the keys: {"n":
      // 1, "m": 0} comes out with m before n, so the key order in a case's text does not matter.
      // The text "null" parses to a null value and gives the string "null" with a line feed.
      array.append(row.toStyledString());
    }
    document["data"] = array;
  }
  return document.toStyledString();
}

// Any "@DIR@" in the file name stays in the returned text until RunDbPage replaces it. A password
// is given with each open so that the traces can be searched for it.
std::string Open(const std::string& id, const std::string& file = "@DIR@/t.sqlite", const std::string& type = "sqlite") {
  return "<sqlite-open object=\"db\" dbname=\"" + file + "\" transportid=\"" + id + "\" dbtype=\"" + type +
         "\" password=\"hunter2\"/>";
}
// The statement goes into a double-quoted XML attribute unescaped, so it may hold single quotes
// but no double quote, ampersand or less-than sign. Entries of the bind list are separated by
// semicolons and read key{column:kind}: "n{c:n}" puts column c under the key n as a number, and
// kind v gives a text.
std::string Exec(const std::string& id, const std::string& sql, const std::string& bindlist) {
  return "<sqlite-exec-sql object=\"db\" transportid=\"" + id + "\" sql=\"" + sql + "\" bindlist=\"" + bindlist +
         "\"/>";
}

// Standard output of a shell command.
std::string CommandOutput(const std::string& command) {
  // Only standard output is collected; if the pipe cannot be opened the result is empty, which
  // then fails the caller's comparison.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace

TEST(DbPages, CreateInsertAndSelectAreAnsweredInOrderAndShareTheFileWithPython) {
  ZOLM_REQUIRE_TOOL(system("python3 -c \"import sqlite3\" 2>/dev/null") == 0, "python3");
  zolm_test::TempRoot dir;
  // This is the path Open uses by default once "@DIR@" is replaced, so python3 and the page work
  // on the same file.
  const std::string db = dir.path() + "/t.sqlite";
  // A table python3 wrote first.
  ASSERT_EQ(0, system(("python3 -c \"import sqlite3; c = sqlite3.connect('" + db +
                       "'); c.execute('create table p(id integer, name text)'); "
                       "c.execute(\\\"insert into p values(7, 'seven')\\\"); c.commit()\"")
                          .c_str()));
  // Six answers are awaited: the open, the create, the insert, two selects and the close. Both
  // inserts travel in one element and so give one answer.
  const PageRun run = RunDbPage(
      dir,
      Open("1") + Exec("1", "create table t(id integer, name text)", "") +
          Exec("1", "insert into t values(1, 'one'); insert into t values(2, 'two')", "") +
          Exec("1", "select id, name from t order by id", "id{id:n};name{name:v}") +
          Exec("1", "select id, name from p", "id{id:n};name{name:v}") + "<sqlite-close object=\"db\" transport-id=\"1\"/>",
      6);
  // Statements that return no rows are still answered with a document, whose "data" is null; the
  // open and the close carry empty event data.
  const std::vector<std::string> expected = {
      Answer("1", "0", "ok", ""),
      Answer("1", "0", "ok", Document({})),
      Answer("1", "0", "ok", Document({})),
      Answer("1", "0", "ok", Document({"{\"id\": 1, \"name\": \"one\"}", "{\"id\": 2, \"name\": \"two\"}"})),
      Answer("1", "0", "ok", Document({"{\"id\": 7, \"name\": \"seven\"}"})),
      Answer("1", "0", "ok", ""),
  };
  EXPECT_EQ(expected, run.log) << run.trace;
  // Each row arrives as a string holding the styled object, as python3 reads it.
  ASSERT_GE(run.log.size(), 4u);
  // Index 3 is the first select, after the answers to the open, the create and the insert.
  const std::string line = run.log[3];
  // The event data is the last field, and the rows hold no bar, so everything after the last bar
  // is the JSON string. Python then decodes three times: the string to the document, the document
  // to its rows, and the first row's text to an object.
  zolm_test::WriteFile(dir.path() + "/answer.json", line.substr(line.rfind('|') + 1));
  EXPECT_EQ("[(1, 'one'), (2, 'two')] number string\n",
            CommandOutput("python3 -c \"import json, sqlite3; d = json.loads(json.load(open('" + dir.path() +
                                        "/answer.json'))); r = json.loads(d['data'][0]); "
                                        "print(sqlite3.connect('" + db + "').execute('select id, name from t order by id')"
                                        ".fetchall(), type(r['id']).__name__.replace('int', 'number'), "
                                        "type(r['name']).__name__.replace('str', 'string'))\""));
  // The password of the open never shows.
  EXPECT_EQ(std::string::npos, run.trace.find("hunter2"));
  EXPECT_EQ(std::string::npos, run.out.find("hunter2"));
}

// One page body and the answers it must give. The log leaves out the marker answer, which the test
// adds itself.
struct DbCase {
  const char* name;
  std::string body;
  std::vector<std::string> log;
};
// Without this, gtest would print a case as raw bytes, pointers included, which change between
// runs.
void PrintTo(const DbCase& c, std::ostream* os) { *os << c.name; }

class DbAnswers : public ::testing::TestWithParam<DbCase> {};

// Some cases end with an element that gets no answer, such as a select after a failed open, so
// there is nothing of their own to wait for. Closing id 99, which no case opens, is still answered
// "ok" and marks the end. An unexpected answer before it takes a place in the log and breaks the
// comparison.
TEST_P(DbAnswers, AreExactlyAsTheAdaptorSays) {
  const DbCase& c = GetParam();
  zolm_test::TempRoot dir;
  // Every case ends with a marker answer: a close of id 99.
  const PageRun run = RunDbPage(dir, c.body + "<sqlite-close object=\"db\" transport-id=\"99\"/>", c.log.size() + 1);
  std::vector<std::string> expected = c.log;
  expected.push_back(Answer("99", "0", "ok", ""));
  EXPECT_EQ(expected, run.log) << run.trace;
}

const std::string kThree = "select 1 as a, 2 as b, 3 as c";

// The number kind gives an unsigned 32-bit value, so -5 arrives as 4294967296 - 5 = 4294967291; a
// null column gives 0 as a number and "NULL" as a text. Ids that differ as text can name one
// connection ("abc" and "0", "7" and " 7"), yet the answer repeats the id as written. A bind list
// error still carries a document with null data, while an SQL error carries empty event data.
// Close reads "transport-id": given "transportid" it answers with an empty id and closes
// connection 0.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DbAnswers,
    ::testing::Values(
        DbCase{"TypeInCapitals", Open("1", "@DIR@/t.sqlite", "SQLITE"),
               {Answer("1", "1", "can not support db type =SQLITE", "")}},
        DbCase{"MissingFolderAndNoAnswerAfterIt",
               Open("1", "@DIR@/no/such/folder/t.sqlite") + Exec("1", "select 1 as a", "a{a:v}"),
               {Answer("1", "-1", "unable to open database file", "")}},
        DbCase{"EmptyBindList", Open("1") + Exec("1", "select 1 as a", ""),
               {Answer("1", "0", "ok", ""), Answer("1", "0", "ok", Document({}))}},
        DbCase{"TwoEntriesOnThreeColumns", Open("1") + Exec("1", kThree, "a{a:v};b{b:v}"),
               {Answer("1", "0", "ok", ""), Answer("1", "1", "error bindlist colum size error", Document({}))}},
        DbCase{"EntryWithThreeFields", Open("1") + Exec("1", "select 'x' as name", "name{name:v:x}"),
               {Answer("1", "0", "ok", ""), Answer("1", "-1", "bandlist format error", Document({}))}},
        DbCase{"UnknownKindDropsTheRow", Open("1") + Exec("1", "select 'x' as name", "name{name:q}"),
               {Answer("1", "0", "ok", ""), Answer("1", "0", "ok", Document({}))}},
        DbCase{"NumbersAndNulls",
               Open("1") + Exec("1", "select -5 as c, null as d, null as e", "n{c:n};m{d:n};t{e:v}"),
               {Answer("1", "0", "ok", ""),
                Answer("1", "0", "ok", Document({"{\"n\": 4294967291, \"m\": 0, \"t\": \"NULL\"}"}))}},
        DbCase{"IdsAbcAndZeroAreOne", Open("abc") + Exec("0", "select 'z' as a", "a{a:v}"),
               {Answer("abc", "0", "ok", ""), Answer("0", "0", "ok", Document({"{\"a\": \"z\"}"}))}},
        DbCase{"IdsSevenAndBlankSevenAreOne", Open("7") + Exec(" 7", "select 'z' as a", "a{a:v}"),
               {Answer("7", "0", "ok", ""), Answer(" 7", "0", "ok", Document({"{\"a\": \"z\"}"}))}},
        DbCase{"TrailingSeparatorAddsNoEntry", Open("1") + Exec("1", "select 'z' as a", "a{a:v};"),
               {Answer("1", "0", "ok", ""), Answer("1", "0", "ok", Document({"{\"a\": \"z\"}"}))}},
        DbCase{"SkippedColumnsGiveANullRow", Open("1") + Exec("1", "select 'z' as a", "a{other:v}"),
               {Answer("1", "0", "ok", ""), Answer("1", "0", "ok", Document({"null"}))}},
        DbCase{"SeveralStatementsRunWhole", Open("1") + Exec("1", "select 'p' as a; select 'q' as a", "a{a:v}"),
               {Answer("1", "0", "ok", ""), Answer("1", "0", "ok", Document({"{\"a\": \"p\"}", "{\"a\": \"q\"}"}))}},
        DbCase{"CloseOfAnUnknownIdAndExecuteAfterClose",
               Open("1") + "<sqlite-close object=\"db\" transport-id=\"5\"/>" +
                   "<sqlite-close object=\"db\" transport-id=\"1\"/>" + Exec("1", "select 1 as a", "a{a:v}"),
               {Answer("1", "0", "ok", ""), Answer("5", "0", "ok", ""), Answer("1", "0", "ok", "")}},
        DbCase{"MisspeltCloseAttributeClosesIdZero",
               Open("0") + "<sqlite-close object=\"db\" transportid=\"3\"/>" + Exec("0", "select 1 as a", "a{a:v}"),
               {Answer("0", "0", "ok", ""), Answer("", "0", "ok", "")}},
        DbCase{"SqlIsSentAsWritten", Open("1") + Exec("1", "context.sql", ""),
               {Answer("1", "0", "ok", ""), Answer("1", "-1", "near \"context\": syntax error", "")}}));

// The refused elements name a variable that does not exist, a string, or an object that was never
// opened. The open with text inside it is accepted, and its answer is the sixth line awaited. The
// last element lacks continue-on-error, so its failure ends main before "never" is logged.
TEST(DbPages, ElementsRefuseAMissingOrUnsuitableObjectAndPostNothing) {
  zolm_test::TempRoot dir;
  // Each refused element is skipped with continue-on-error and logs its
  // position; no answer comes for any of them, only for the final close.
  const PageRun run = RunDbPage(
      dir,
      "<sqlite-open object=\"nosuch\" dbname=\"@DIR@/a.sqlite\" transportid=\"1\" dbtype=\"sqlite\" "
      "continue-on-error=\"true\"/><log>1</log>"
      "<sqlite-open object=\"s\" dbname=\"@DIR@/a.sqlite\" transportid=\"1\" dbtype=\"sqlite\" "
      "continue-on-error=\"true\"/><log>2</log>"
      "<sqlite-exec-sql object=\"empty\" transportid=\"1\" sql=\"select 1\" continue-on-error=\"true\"/><log>3</log>"
      "<sqlite-close object=\"empty\" transport-id=\"1\" continue-on-error=\"true\"/><log>4</log>"
      "<sqlite-open object=\"db\" dbname=\"@DIR@/a.sqlite\" transportid=\"1\" dbtype=\"sqlite\">ignored text"
      "</sqlite-open><log>5</log>"
      "<sqlite-exec-sql object=\"nosuch\" transportid=\"1\" sql=\"select 1\"/><log>never</log>",
      6);
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "5", Answer("1", "0", "ok", "")}), run.log) << run.trace;
  // The trace calls the element "db-exec-sql", not by its tag "sqlite-exec-sql", so a search for
  // the tag would miss it.
  EXPECT_NE(std::string::npos, run.trace.find("element:db-exec-sql, exec error")) << run.trace;
}
