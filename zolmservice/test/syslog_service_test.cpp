// The system log through the service program: the level a process gets
// when it registers, the lines of each level in the trace files of
// <root>/logs, the rotation of a full file, and the log table read with
// Debian's sqlite3.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SYSLogLib.h"
#include "manager_link.h"
#include "moxbase/moxbase.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A local time in ctime's form as seconds since the epoch; -1 when it does
// not read.
time_t CtimeSeconds(const std::string& text) {
  struct tm t = {};
  if (!strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &t)) return -1;
  t.tm_isdst = -1;
  return mktime(&t);
}

bool HaveSqlite3() { return system("command -v sqlite3 > /dev/null 2>&1") == 0; }

// The syslog files of a root by level word ("error", ...) and sequence.
std::map<std::string, std::string> LogFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  const std::regex shape(R"(syslog_(info|warning|error|fatal)_\d{8}_(\d+)\.\d+\.log)");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root + "/logs", ec)) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, shape)) files[m[1].str() + " " + m[2].str()] = entry.path().string();
  }
  return files;
}

// The lines of a file that carry `text`, with the time and the thread
// id's digits cut out ("[T pid=.. tid=..]...").
std::vector<std::string> LinesWith(const std::string& path, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  const std::regex time(R"(^\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} )");
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(std::regex_replace(line, time, "[T "));
  }
  return out;
}

// Runs sqlite3 on the log table: "URL|VALUE" rows, ordered by URL.
std::string Rows(const std::string& root) {
  return RunCommand("sqlite3 -cmd '.timeout 5000' '" + root +
                    "/system/database/syslog/syslog.persis' 'SELECT URL, VALUE FROM ZOLMDATA ORDER BY URL;' 2>&1");
}

class SysLogServiceTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra = "") {
    m_chain.node(0).extraConfig = extra;
    std::string error;
    ASSERT_TRUE(m_chain.Start(error)) << error << m_chain.Outputs();
    m_root = m_chain.node(0).root.path();
  }
  // A process attached by the manager, registered.
  void Attach() {
    ASSERT_NO_FATAL_FAILURE(AttachManager(m_chain, m_owner, m_sink, 30000));
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_owner.Manager()->GetSYSLogLib().GetLevel() != 0; }, 30000));
  }
  void Trace(int level, const std::string& text) {
    std::string copy = text;
    m_sink.m_process->GetLog()->TraceText(level, &copy[0]);
  }
  // Waits until the file of `key` ("error 0") holds a line with `text`.
  bool WaitForLine(const std::string& key, const std::string& text) {
    return zolm_test::PumpUntil(
        [&] {
          const auto files = LogFiles(m_root);
          auto it = files.find(key);
          return it != files.end() && ReadFile(it->second).find(text) != std::string::npos;
        },
        30000);
  }
  std::string File(const std::string& key) {
    const auto files = LogFiles(m_root);
    auto it = files.find(key);
    return it == files.end() ? std::string() : it->second;
  }

  ServiceChain m_chain{ZOLMSERVICE_PROGRAM, 1};
  std::string m_root;
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> m_owner;
  manager_link::CRecordingSink m_sink;
};

TEST_F(SysLogServiceTest, AProcessTracesAtTheDefaultLevelAndEachLevelReachesItsFiles) {
  Start();
  ChainProcess& raw = m_chain.process(0);
  // The raw process does not answer 180, so it never names itself; it got
  // the configured level all the same.
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        for (const std::string& pdu : raw.m_pdus) {
          if (zolm::utils::ZOLMGetMessageType(pdu.data()) == 180) return true;
        }
        return false;
      },
      10000));
  Attach();
  EXPECT_EQ(1, m_owner.Manager()->GetSYSLogLib().GetLevel()) << "the default level is \"error\"";
  zolm::ISYSLog* log = m_sink.m_process->GetLog();
  EXPECT_TRUE(log->CanTrace(1));
  EXPECT_FALSE(log->CanTrace(2));
  EXPECT_TRUE(log->CanTrace(4));

  // The first record of any level opens the fatal file, empty, with
  // sequence 0; the info file is opened by the first information record.
  Trace(3, "info first");
  ASSERT_TRUE(WaitForLine("info 0", "info first")) << m_chain.Outputs();
  ASSERT_FALSE(File("fatal 0").empty());
  EXPECT_EQ("", ReadFile(File("fatal 0")));
  Trace(1, "an error");
  Trace(2, "a warning");
  Trace(4, "a fatal one");
  Trace(7, "level seven");
  Trace(3, "info last");
  ASSERT_TRUE(WaitForLine("info 0", "info last"));

  const std::string name = "[" + std::string(GetProcessName()) + "]";
  const std::string head = "[T pid=" + std::to_string(getpid()) + " tid=";
  const std::string info = File("info 0");
  auto line = [&](const std::vector<std::string>& lines, const std::string& tail) {
    return lines.size() == 1 && lines[0].rfind(head, 0) == 0 &&
           lines[0].size() > tail.size() && lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0 &&
           std::regex_search(lines[0], std::regex(R"( tid=-?\d+\]\[)"));
  };
  EXPECT_TRUE(line(LinesWith(File("error 0"), "an error"), name + " ERROR:an error")) << ReadFile(File("error 0"));
  EXPECT_TRUE(line(LinesWith(info, "an error"), name + " ERROR:an error")) << ReadFile(info);
  EXPECT_TRUE(line(LinesWith(File("warning 0"), "a warning"), name + " WARNING:a warning"));
  EXPECT_TRUE(line(LinesWith(info, "a warning"), name + " WARNING:a warning"));
  EXPECT_TRUE(line(LinesWith(File("fatal 0"), "a fatal one"), name + " FATAL:a fatal one"));
  EXPECT_TRUE(line(LinesWith(info, "a fatal one"), name + " FATAL:a fatal one"));
  EXPECT_TRUE(line(LinesWith(info, "info first"), name + " INFO:info first")) << "once in the info file";
  EXPECT_EQ(1u, LogFiles(m_root).count("info 0"));
  for (const auto& file : LogFiles(m_root)) {
    EXPECT_EQ(std::string::npos, ReadFile(file.second).find("level seven")) << file.first;
  }
  // Exactly the lines above: the info file holds five, the others one each.
  const std::string infoText = ReadFile(info);
  EXPECT_EQ(5, std::count(infoText.begin(), infoText.end(), '\n')) << infoText;
  EXPECT_EQ(4u, LogFiles(m_root).size());

  // A process that never sent 179: empty name brackets.
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, "from the raw process", 20)));
  ASSERT_TRUE(WaitForLine("error 0", "from the raw process"));
  const std::vector<std::string> rawLines = LinesWith(File("error 0"), "from the raw process");
  ASSERT_EQ(1u, rawLines.size());
  EXPECT_EQ("[T pid=4242 tid=-1][] ERROR:from the raw process", rawLines[0]);

  // A record whose text passes its data is dropped; the next one is not.
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, "past its data", 14)));
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, "after the bad one", 17)));
  ASSERT_TRUE(WaitForLine("error 0", "after the bad one"));
  EXPECT_EQ(std::string::npos, ReadFile(File("error 0")).find("past its data"));
}

TEST_F(SysLogServiceTest, TheConfiguredLevelReachesTheProcess) {
  Start("[syslog]\nlevel = info\n");
  Attach();
  EXPECT_EQ(3, m_owner.Manager()->GetSYSLogLib().GetLevel());
  EXPECT_TRUE(m_sink.m_process->GetLog()->CanTrace(3));
}

TEST_F(SysLogServiceTest, AFullFileIsFollowedByTheLevelsNextSequence) {
  Start();
  Attach();
  Trace(1, "into the first file");
  ASSERT_TRUE(WaitForLine("error 0", "into the first file"));
  const std::string first = File("error 0");
  fs::resize_file(first, 24657921);
  Trace(1, "into the second file");
  ASSERT_TRUE(WaitForLine("error 1", "into the second file"));
  EXPECT_EQ(24657921u, fs::file_size(first)) << "the old file stays";
  EXPECT_EQ(0u, LogFiles(m_root).count("error 2"));
  EXPECT_EQ(0u, LogFiles(m_root).count("fatal 1")) << "the fatal file is not full";
}

TEST_F(SysLogServiceTest, TheTableKeepsOneRowPerTextWithTheLatestTime) {
  ZOLM_REQUIRE_TOOL(HaveSqlite3(), "sqlite3");
  Start();
  Attach();
  const std::string text = "the same text";
  Trace(1, text);
  std::string rows;
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return (rows = Rows(m_root)).find(text + "|") != std::string::npos; }, 30000))
      << rows;
  const std::string firstTime = rows.substr(rows.find(text + "|") + text.size() + 1, 24);
  // The second record comes once the clock has passed the first row's
  // second.
  const time_t stored = time(nullptr);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return time(nullptr) > stored; }, 5000));
  Trace(1, text);
  // A record of a level no file takes still gets its row.
  ASSERT_TRUE(ChainSend(m_chain.process(0), 178, ChainSysLogRecord(7, "level seven", 11)));
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        rows = Rows(m_root);
        return rows.find("level seven|") != std::string::npos && rows.find(text + "|" + firstTime) == std::string::npos;
      },
      30000))
      << rows;
  std::vector<std::string> lines;
  std::istringstream in(rows);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(2u, lines.size()) << rows;
  EXPECT_EQ(0u, lines[0].rfind("level seven|", 0));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(text + R"(\|\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << lines[1];
  EXPECT_GT(CtimeSeconds(lines[1].substr(text.size() + 1)), CtimeSeconds(firstTime)) << "the later time";
}

// A record's line feed, carriage return or escape byte cannot end its line
// or forge another (with a made-up pid) in the files, in the recent lines
// or in the table: every byte outside printable ASCII is written as \xNN.
TEST_F(SysLogServiceTest, ControlBytesOfARecordAreWrittenEscaped) {
  ZOLM_REQUIRE_TOOL(HaveSqlite3(), "sqlite3");
  Start();
  ChainProcess& raw = m_chain.process(0);
  // An information record first opens the info file.
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(3, "opening", 7)));
  const std::string text = std::string("real\n[Thu Jan  1 pid=1 tid=1][zolmservice] ERROR:forged\r\x1b[2Jback\\");
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, text, static_cast<uint32_t>(text.size()))));
  ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, "after it", 8)));
  ASSERT_TRUE(WaitForLine("error 0", "after it")) << m_chain.Outputs();
  const std::string escaped = "real\\x0A[Thu Jan  1 pid=1 tid=1][zolmservice] ERROR:forged\\x0D\\x1B[2Jback\\\\";
  for (const char* key : {"error 0", "info 0"}) {
    const std::string file = ReadFile(File(key));
    std::istringstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
      EXPECT_NE(0u, line.rfind("[Thu Jan  1 pid=1", 0)) << key << ": a forged line\n" << file;
    }
    EXPECT_EQ(key == std::string("info 0") ? 3 : 2, lines) << key << "\n" << file;
    EXPECT_EQ(1u, LinesWith(File(key), "real").size()) << key;
    EXPECT_NE(std::string::npos, file.find("[] ERROR:" + escaped + "\n")) << key << "\n" << file;
  }
  std::string rows;
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return (rows = Rows(m_root)).find("after it|") != std::string::npos; }, 30000))
      << rows;
  EXPECT_NE(std::string::npos, rows.find(escaped + "|")) << rows;
  EXPECT_EQ(std::string::npos, rows.find("real\n")) << rows;
}

// The files of a level and the table stay within their settings: a full
// file is followed by a new one and the oldest files of the level go; the
// rows stored longest ago go once the table passes its row or byte bound.
TEST_F(SysLogServiceTest, TheFilesAndTheTableStayWithinTheirBounds) {
  ZOLM_REQUIRE_TOOL(HaveSqlite3(), "sqlite3");
  Start("[syslog]\nfile_size = 200\nfile_count = 2\ntable_rows = 3\ntable_bytes = 700\n");
  ChainProcess& raw = m_chain.process(0);
  const std::string pad(250, 'p');
  // Four short rows, then three long ones (250 bytes and a 24-byte time):
  // the row bound keeps three short ones, then the byte bound two long.
  std::vector<std::string> texts;
  for (int i = 1; i <= 4; ++i) texts.push_back("short " + std::to_string(i));
  for (int i = 1; i <= 3; ++i) texts.push_back("long " + std::to_string(i) + pad);
  for (const std::string& t : texts) {
    ASSERT_TRUE(ChainSend(raw, 178, ChainSysLogRecord(1, t, static_cast<uint32_t>(t.size()))));
  }
  std::string rows;
  // The row is stored before the oldest go: wait for the table's last state.
  std::vector<std::string> lines;
  const std::vector<std::string> kept{"long 2", "long 3"};
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        rows = Rows(m_root);
        lines.clear();
        std::istringstream in(rows);
        for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.find('p')));
        return lines == kept;
      },
      30000))
      << rows << m_chain.Outputs();

  // The short records share the first error file, each long one fills a
  // file of its own: two files stay, the newest, with the last two records;
  // the fatal file is never full.
  std::map<std::string, int> perLevel;
  std::string errors;
  for (const auto& file : LogFiles(m_root)) {
    ++perLevel[file.first.substr(0, file.first.find(' '))];
    if (file.first.rfind("error ", 0) == 0) errors += ReadFile(file.second);
  }
  EXPECT_EQ(2, perLevel["error"]);
  EXPECT_EQ(1, perLevel["fatal"]);
  EXPECT_EQ(1u, LogFiles(m_root).count("error 3")) << "the fourth file of the level";
  EXPECT_EQ(1u, LogFiles(m_root).count("error 2"));
  EXPECT_NE(std::string::npos, errors.find("ERROR:long 2p"));
  EXPECT_NE(std::string::npos, errors.find("ERROR:long 3p"));
  EXPECT_EQ(std::string::npos, errors.find("ERROR:long 1p"));
  EXPECT_EQ(std::string::npos, errors.find("ERROR:short"));
}

}  // namespace
