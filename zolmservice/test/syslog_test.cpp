// The system log in this process: the settings and the log table of the
// syslog manager, a process's channel with a recording endpoint, and the
// trace manager's files and recent lines.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "zolmservice/management/SYSLogClient.h"
#include "zolmservice/management/SYSLogMgr.h"
#include "zolmservice/management/SYSTraceManager.h"

using namespace zolm::zolmservice;
namespace fs = std::filesystem;

namespace {

// Builds the body of a type 178 message: a 16-byte head with pid, tid, level and text length at
// offsets 0, 4, 8 and 12, then the text. The length is passed separately from the text so that a
// test can make the two disagree.
std::string Record(uint32_t pid, uint32_t tid, uint32_t level, const std::string& text, uint32_t length) {
  std::string r(16, '\0');
  CYMPutBE32(&r[0], pid);
  CYMPutBE32(&r[4], tid);
  CYMPutBE32(&r[8], level);
  CYMPutBE32(&r[12], length);
  return r + text;
}
// A well-formed record, whose length field matches its text. The fixed pid 77 is what the expected
// trace lines show as "pid=77".
std::string Record(uint32_t level, const std::string& text) {
  return Record(77, 0xFFFFFFFEu, level, text, static_cast<uint32_t>(text.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A channel whose sends are recorded.
class CRecordingClient : public CSYSLogClient {
 public:
  // No endpoint is passed. What the channel sends ends in the Send override below.
  explicit CRecordingClient(CSYSLogMgr* manager) : CSYSLogClient(manager, nullptr) {}
  // Hands a body straight to the message handler, as if it had arrived, and returns the handler's
  // result. An empty body goes in as a null pointer with length 0.
  int Feed(uint16_t type, const std::string& body) {
    // In a buffer of its exact size: a read past the record is caught under
    // the address sanitizer.
    std::unique_ptr<char[]> exact(new char[body.size() + 1]);
    memcpy(exact.get(), body.data(), body.size());
    return OnZOLMMessage(type, 0, body.empty() ? nullptr : exact.get(), body.size());
  }
  // The type and body of each message, in the order sent.
  std::vector<std::pair<uint16_t, std::string>> m_sent;

 protected:
  // Copies the bytes, since the caller's buffer need not outlive the call, and reports success so
  // that the channel carries on.
  int Send(uint16_t type, uint32_t, const char* data, size_t length) override {
    m_sent.emplace_back(type, std::string(data, length));
    return CYM_OK;
  }
};

// Each test gets a root folder of its own. The code under test finds conf, logs and
// system/database beneath it without being given the path.
class SysLogTest : public ::testing::Test {
 protected:
  // Replaces the whole configuration. It takes effect at the next OnZOLTInit, so write first and
  // then initialise.
  void WriteConfig(const std::string& section) {
    zolm_test::WriteFile(m_root.path() + "/conf/zolmservice.cfg", section);
  }
  zolm_test::TempRoot m_root;
};

TEST_F(SysLogTest, TheLevelAndSynchronizeSettingsReadAsConfigured) {
  struct Case {
    const char* config;
    int level;
    bool synchronize;
  };
  // The words map to numbers: disable 0, error 1, warning 2, info 3. Matching is case-sensitive,
  // so "ERROR" is not the word "error" and gives 0, while a missing setting gives the default 1.
  const Case cases[] = {
      {"", 1, false},  // the defaults: "error", "FALSE"
      {"[syslog]\nlevel = warning\nsynchronize = TRUE\n", 2, true},
      {"[syslog]\nlevel = info\n", 3, false},
      {"[syslog]\nlevel = disable\n", 0, false},
      {"[syslog]\nlevel = ERROR\n", 0, false},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    // A new manager for each case, so that no setting carries over from the case before.
    CSYSLogMgr manager(nullptr);
    EXPECT_EQ(CYM_OK, manager.OnZOLTInit(nullptr)) << c.config;
    EXPECT_EQ(c.level, manager.GetLevel()) << c.config;
    EXPECT_EQ(c.synchronize, manager.IsSynchronize()) << c.config;
    manager.OnZOLTUnInit();
  }
  // "synchronize" other than TRUE or FALSE leaves the flag as it was.
  CSYSLogMgr manager(nullptr);
  // One manager is initialised three times here, because the point is what a later read does to an
  // earlier value: TRUE sets the flag, "yes" keeps it, FALSE clears it.
  WriteConfig("[syslog]\nsynchronize = TRUE\n");
  manager.OnZOLTInit(nullptr);
  WriteConfig("[syslog]\nsynchronize = yes\n");
  manager.OnZOLTInit(nullptr);
  EXPECT_TRUE(manager.IsSynchronize());
  WriteConfig("[syslog]\nsynchronize = FALSE\n");
  manager.OnZOLTInit(nullptr);
  EXPECT_FALSE(manager.IsSynchronize());
  // Initialising alone creates the table's file; nothing has been added to it in this test.
  EXPECT_TRUE(fs::exists(m_root.path() + "/system/database/syslog/syslog.persis"));
}

TEST_F(SysLogTest, TheTableKeepsOneRowPerTextAndAClosedTableTakesNothing) {
  CSYSLogMgr manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.OnZOLTInit(nullptr));
  manager.AddToDB("disk full");
  // Quotes and SQL in a text must be stored as plain data. The lookup below needs this exact key,
  // and the first row must survive it.
  manager.AddToDB("it's; DROP TABLE ZOLMDATA; --");
  // The text is the key, so the repeat adds no row: three calls leave two rows.
  manager.AddToDB("disk full");
  zolm::utils::ZOLMPersistentMap rows;
  ASSERT_EQ(CYM_OK, manager.GetDB().GetAllData(rows));
  ASSERT_EQ(2u, rows.size());
  // ctime's form without its newline.
  EXPECT_TRUE(std::regex_match(rows["disk full"], std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << rows["disk full"];
  EXPECT_EQ(1u, rows.count("it's; DROP TABLE ZOLMDATA; --"));
  manager.OnZOLTUnInit();
  // Adding after the uninit must neither fail hard nor open the table again.
  manager.AddToDB("after the close");
  EXPECT_FALSE(manager.GetDB().IsOpen());
}

// Message types on this channel: 179 brings the process name and 178 a log record, while 180
// (StartNotify) and 177 (SetLevel) go out, each with a level as four bytes, highest byte first.
TEST_F(SysLogTest, TheChannelKeepsTheNameSendsLevelsAndDropsRecordsThatPassTheirData) {
  CSYSLogMgr manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.OnZOLTInit(nullptr));
  CRecordingClient client(&manager);
  EXPECT_EQ(CYM_OK, client.Feed(179, "proc-a"));
  EXPECT_EQ("proc-a", client.GetProcessName());
  EXPECT_EQ(CYM_OK, client.StartNotify(3));
  EXPECT_EQ(CYM_OK, client.SetLevel(1));
  ASSERT_EQ(2u, client.m_sent.size());
  EXPECT_EQ(180, client.m_sent[0].first);
  // The explicit length 4 is needed: built from the literal alone, the string would end at its
  // first zero byte and be empty.
  EXPECT_EQ(std::string("\0\0\0\3", 4), client.m_sent[0].second);
  EXPECT_EQ(177, client.m_sent[1].first);
  EXPECT_EQ(std::string("\0\0\0\1", 4), client.m_sent[1].second);

  // The trace manager is one shared instance that may hold lines from elsewhere in this process,
  // so the test compares counts before and after instead of expecting empty lists.
  CSYSTraceManager* trace = CSYSTraceManager::Instance();
  const size_t before = trace->GetLasterLogs().size() + trace->GetLasterFatalLogs().size();
  // Shorter than the head, a text one byte past the data, a length that
  // would wrap a 32-bit sum, another type.
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Feed(178, std::string(15, '\0')));
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Feed(178, Record(1, 2, 1, "abc", 4)));
  // 0xFFFFFFF5 + 16 is 5 in 32 bits, which is less than the 19 bytes given, so a check that added
  // in 32 bits would let this record through.
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Feed(178, Record(1, 2, 1, "abc", 0xFFFFFFF5u)));
  // 177 is a type the channel sends; coming in, it is refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Feed(177, std::string(4, '\0')));
  EXPECT_EQ(before, trace->GetLasterLogs().size() + trace->GetLasterFatalLogs().size());
  zolm::utils::ZOLMPersistentMap rows;
  // A refused record must leave the table alone as well as the recent lines.
  manager.GetDB().GetAllData(rows);
  EXPECT_TRUE(rows.empty());

  // A whole record: a recent line, and its text in the table; the bytes
  // after the text belong to no one.
  EXPECT_EQ(CYM_OK, client.Feed(178, Record(2, "low memory") + "tail"));
  // Fatal on failure, because back() on an empty list is undefined.
  ASSERT_FALSE(trace->GetLasterLogs().empty());
  // regex_match has to cover the whole line, so the extra "tail" after the declared length would
  // make it fail. Level 2 appears as WARNING.
  EXPECT_TRUE(std::regex_match(trace->GetLasterLogs().back(),
                               std::regex(R"(\[[^\]]+ pid=77\]\[proc-a\] WARNING:low memory)")))
      << trace->GetLasterLogs().back();
  manager.GetDB().GetAllData(rows);
  EXPECT_EQ(1u, rows.count("low memory"));
  // A name that is not printable reaches the lines escaped.
  client.Feed(179, std::string("x\ny", 3));
  client.Feed(178, Record(1, "t"));
  // The newline comes out as the four characters \x0A, which keeps the entry on one line. The name
  // fed last replaces "proc-a".
  EXPECT_NE(std::string::npos, trace->GetLasterLogs().back().find("][x\\x0Ay] ERROR:t")) << trace->GetLasterLogs().back();
}

TEST_F(SysLogTest, RecentListsKeepTheNewest101LinesOldestFirst) {
  // An instance of its own, not the shared one, so the lists start empty. It is never initialised:
  // the recent lists work without open files.
  CSYSTraceManager trace;
  for (int i = 1; i <= 102; ++i) {
    const std::string text = "line " + std::to_string(i);
    trace.TraceText(1 + i % 3, 5, 6, "p", text.data(), text.size());
  }
  ASSERT_EQ(kSysLogRecentLines, trace.GetLasterLogs().size());
  // Only the end of a line is compared, as it starts with text that varies from run to run.
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(trace.GetLasterLogs().front(), "] INFO:line 2")) << trace.GetLasterLogs().front();
  EXPECT_TRUE(endsWith(trace.GetLasterLogs().back(), "] ERROR:line 102")) << trace.GetLasterLogs().back();
  EXPECT_TRUE(trace.GetLasterFatalLogs().empty());

  // Level 4 is FATAL and goes to a list of its own. Level 7 is no known level and must not join
  // it, so that list ends with one entry.
  trace.TraceText(4, 5, 6, "p", "boom", 4);
  trace.TraceText(7, 5, 6, "p", "nowhere", 7);
  Json::Value recent, fatal;
  trace.GetLaster100Log(recent);
  trace.GetLasterFatal100Log(fatal);
  // Despite the 100 in the method's name, the array holds all 101 lines, oldest first, each an
  // object with a "log" member.
  ASSERT_EQ(101u, recent.size());
  EXPECT_EQ(trace.GetLasterLogs().front(), recent[0]["log"].asString());
  ASSERT_EQ(1u, fatal.size());
  EXPECT_TRUE(std::regex_match(fatal[0]["log"].asString(), std::regex(R"(\[.+ pid=5\]\[p\] FATAL:boom)")))
      << fatal[0]["log"].asString();
}

TEST_F(SysLogTest, StreamsOpenTruncateReopenAndMeasureTheirFiles) {
  const std::string name = m_root.path() + "/logs/stream.log";
  // Earlier content is put in place so that the truncation on opening can be seen.
  zolm_test::WriteFile(name, "old content\n");
  CLogTraceStream stream;
  EXPECT_EQ(0u, stream.GetSizeOfFile());
  EXPECT_EQ(CYM_OK, stream.OpenTraceFile(name));
  EXPECT_TRUE(stream.IsOpenFlag());
  EXPECT_EQ("", ReadFile(name));
  stream.WriteLine("one");
  // Read while the stream is still open: each line must reach the file at once, with a newline
  // added. "one" and its newline make the 4 bytes measured next.
  EXPECT_EQ("one\n", ReadFile(name));
  EXPECT_EQ(4u, stream.GetSizeOfFile());
  EXPECT_EQ(CYM_OK, stream.ReOpenTraceFile());
  // Reopening adds a running number to the current name, not to the first one, so the suffixes
  // pile up: ".1", then ".1.2".
  EXPECT_EQ(name + ".1", stream.GetFileName());
  stream.WriteLine("two");
  EXPECT_EQ("two\n", ReadFile(name + ".1"));
  EXPECT_EQ(CYM_OK, stream.ReOpenTraceFile());
  EXPECT_EQ(name + ".1.2", stream.GetFileName());
  stream.CloseTraceFile();
  EXPECT_FALSE(stream.IsOpenFlag());
  // After the close a write is dropped without an error, and the last file stays empty.
  stream.WriteLine("swallowed");
  EXPECT_EQ("", ReadFile(name + ".1.2"));

  // A file that cannot be opened: the flag is set all the same and the
  // writes go nowhere.
  EXPECT_EQ(CYM_ERROR_FAILURE, stream.OpenTraceFile(m_root.path() + "/no/such/folder/x.log"));
  EXPECT_TRUE(stream.IsOpenFlag());
  stream.WriteLine("lost");
  // A failed open is not final. The same stream opens the first file again, truncates it, and
  // "lost" does not turn up later.
  EXPECT_EQ(CYM_OK, stream.OpenTraceFile(name));
  stream.WriteLine("back");
  EXPECT_EQ("back\n", ReadFile(name));
}

// Whatever the umask, a trace file is made (or narrowed) for its owner
// only, and a symbolic link in its place is not followed: the stream then
// swallows its writes and the link's target stays as it was.
TEST_F(SysLogTest, AStreamsFileIsTheOwnersOnlyAndALinkIsNotFollowed) {
  const std::string fresh = m_root.path() + "/logs/fresh.log";
  const std::string earlier = m_root.path() + "/logs/earlier.log";
  const std::string target = m_root.path() + "/outside.txt";
  const std::string link = m_root.path() + "/logs/link.log";
  zolm_test::WriteFile(earlier, "old\n");
  // Set explicitly, so that the file is wider than 0600 whatever mode it was written with.
  ASSERT_EQ(0, chmod(earlier.c_str(), 0644));
  zolm_test::WriteFile(target, "kept\n");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // With a umask of 0 nothing is masked out, so the mode seen later is the one the stream itself
  // asked for. The umask belongs to the whole process, so it is put back before the checks, where
  // an ASSERT could leave the test early.
  const mode_t umaskBefore = umask(0);
  CLogTraceStream stream;
  const int freshOpened = stream.OpenTraceFile(fresh);
  // A temporary stream is enough: it is gone after this statement, but the file keeps its mode.
  const int earlierOpened = CLogTraceStream().OpenTraceFile(earlier);
  const int linkOpened = stream.OpenTraceFile(link);
  umask(umaskBefore);
  EXPECT_EQ(CYM_OK, freshOpened);
  EXPECT_EQ(CYM_OK, earlierOpened);
  for (const std::string& path : {fresh, earlier}) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
  }
  EXPECT_EQ(CYM_ERROR_FAILURE, linkOpened);
  stream.WriteLine("through the link");
  // The target is neither truncated by the open nor extended by the write.
  EXPECT_EQ("kept\n", ReadFile(target));
}

TEST_F(SysLogTest, InitialiseOpensTheFourFilesWithTheInfoHeading) {
  CSYSTraceManager trace;
  trace.Initialise();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_root.path() + "/logs")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. Sorted, the names line up with words[] below, and index 2 is
  // the info file.
  std::sort(names.begin(), names.end());
  // Fatal on failure, since the loop and the last check index by these four names.
  ASSERT_EQ(4u, names.size());
  // The name carries the level word, eight digits, a 0 and the process id.
  const std::regex shape(R"(syslog_(error|fatal|info|warning)_\d{8}_0\.(\d+)\.log)");
  const char* words[] = {"error", "fatal", "info", "warning"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[i], m, shape)) << names[i];
    EXPECT_EQ(words[i], m[1].str());
    EXPECT_EQ(std::to_string(getpid()), m[2].str());
  }
  EXPECT_EQ("MoxCore Information Trace System\n", ReadFile(m_root.path() + "/logs/" + names[2]));
}

}  // namespace
