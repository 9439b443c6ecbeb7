/*
 * Tests the logger by writing lines through its single shared instance and reading the files or
 * the captured standard output back. ReadLines and SplitFields take the output apart, while
 * Matches and Pad describe what a field should look like. Init chooses and empties the target
 * files; widths, debug output and the echo are set after it. The later tests cover the set-up with
 * the process's own log files, and the generators for identifiers and tokens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZOLMLogger.h"
#include "ZOLMUuid.h"
#include "testsupport.h"

using namespace zolm::utils;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, just like an empty file. Where the difference
// matters, the test checks for the file's existence as well.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits at each " | " and keeps the padding inside the fields, so the tests can check column
// widths. A line without a separator comes back as one field, and a message that contained " | "
// would be split too.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    size_t pos = line.find(" | ", begin);
    if (pos == std::string::npos) {
      fields.push_back(line.substr(begin));
      return fields;
    }
    fields.push_back(line.substr(begin, pos - begin));
    begin = pos + 3;
  }
}

// True when `text` has the shape of `pattern`: '9' stands for a digit,
// 'x' for a lower-case hexadecimal digit, anything else for itself.
bool Matches(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which also keeps the index into pattern within range.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (pattern[i] == '9') {
      if (c < '0' || c > '9') return false;
    } else if (pattern[i] == 'x') {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    } else if (c != pattern[i]) {
      return false;
    }
  }
  return true;
}

// The time field: UTC, "%Y-%m-%dT%H:%M:%S.uuuuuu", close to now.
void ExpectTimeField(const std::string& field) {
  ASSERT_TRUE(Matches(field, "9999-99-99T99:99:99.999999")) << field;
  // Zeroed because strptime fills in only the fields its format names. It stops before the
  // fraction, whose six digits the pattern above has already checked.
  struct tm parts = {};
  ASSERT_NE(nullptr, strptime(field.c_str(), "%Y-%m-%dT%H:%M:%S", &parts));
  // timegm reads the parts as UTC whatever the local zone is. A logger writing local time would be
  // off by the zone's offset and fail the five-second limit on a machine outside UTC.
  time_t logged = timegm(&parts);
  EXPECT_LE(std::labs(static_cast<long>(time(nullptr) - logged)), 5L) << field;
}

// left puts the text on the left and the spaces after it: Pad("f", 6, true) is "f" and five
// spaces. Text already at or over the width is returned uncut.
std::string Pad(const std::string& s, size_t width, bool left) {
  if (s.size() >= width) return s;
  return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

class LoggerTest : public testing::Test {
 protected:
  std::string File(const char* name) const { return m_dir.path() + "/" + name; }
  zolm_test::TempDir m_dir;
  // One instance serves the whole process and this fixture does not reset it, so a test that
  // relies on default widths or on debug being off depends on Init to restore them.
  ZOLMLogger* m_logger = ZOLMLogger::Instance();
};

}  // namespace

TEST_F(LoggerTest, LineFormatFieldByField) {
  m_logger->Init(File("p.log").c_str(), File("p_debug.log").c_str());
  m_logger->setWidthFilename(15);
  m_logger->setWidthFunction(18);
  m_logger->enableDebug();
  m_logger->Print("INFO", "StartSystem", "value %d of %s", 7, "x");
  m_logger->DebugPrint("/src/zolm/service.cpp", 7, "OnTimer", "tick %u", 3u);

  // Read while the logger still has the file open, so a line must have reached the file by the
  // time Print returns.
  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(1u, log.size());
  auto f = SplitFields(log[0]);
  ASSERT_EQ(4u, f.size()) << log[0];
  ExpectTimeField(f[0]);
  // The level is padded to eight characters, four spaces after INFO and three after DEBUG.
  EXPECT_EQ("INFO    ", f[1]);
  EXPECT_EQ(Pad("StartSystem", 18, true), f[2]);
  EXPECT_EQ("value 7 of x", f[3]);

  auto debug = ReadLines(File("p_debug.log"));
  ASSERT_EQ(1u, debug.size());
  f = SplitFields(debug[0]);
  ASSERT_EQ(5u, f.size()) << debug[0];
  ExpectTimeField(f[0]);
  EXPECT_EQ("DEBUG   ", f[1]);
  // Last path component, right-aligned in the file width, line in brackets.
  EXPECT_EQ(Pad("service.cpp", 15, false) + "[00007]", f[2]);
  EXPECT_EQ(Pad("OnTimer", 18, true), f[3]);
  EXPECT_EQ("tick 3", f[4]);
}

TEST_F(LoggerTest, NamesArePrintedAsTheyAre) {
  m_logger->Init(File("p.log").c_str(), nullptr);
  m_logger->enableDebug();
  // Level, function and file names contain conversion marks on purpose. Were they part of the
  // format string, they would use up the message's arguments; only the third argument is a format,
  // and "%s%%" turns "done" into "done%".
  m_logger->Print("50%s", "Get%d%n", "%s%%", "done");
  m_logger->DebugPrint("dir%s/a%n.cpp", 12, "f%p", "%d", 5);

  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(2u, log.size());
  auto f = SplitFields(log[0]);
  ASSERT_EQ(4u, f.size());
  EXPECT_EQ("50%s    ", f[1]);
  EXPECT_EQ(Pad("Get%d%n", 20, true), f[2]);
  EXPECT_EQ("done%", f[3]);
  f = SplitFields(log[1]);  // no debug file: debug lines share the log
  ASSERT_EQ(5u, f.size());
  // The directory part "dir%s/" is dropped and the rest is right-aligned in 20 columns, the width
  // in force when none has been set since Init.
  EXPECT_EQ(Pad("a%n.cpp", 20, false) + "[00012]", f[2]);
  EXPECT_EQ(Pad("f%p", 20, true), f[3]);
  EXPECT_EQ("5", f[4]);
}

TEST_F(LoggerTest, WidthsOutsideTheRangeAreIgnored) {
  m_logger->Init(File("p.log").c_str(), nullptr);
  // The order of the cases matters, because an ignored value leaves the last accepted one in
  // force. 5 and 60 keep the default 20, 6 and 59 are the accepted ends of the range, and 0 and
  // 255 then keep 59.
  struct Case {
    uint8_t set;
    size_t expect;
  } cases[] = {{5, 20}, {60, 20}, {6, 6}, {59, 59}, {0, 59}, {255, 59}};
  for (const Case& c : cases) {
    m_logger->setWidthFunction(c.set);
    m_logger->Print("I", "f", "w%u", c.set);
  }
  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(6u, log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(Pad("f", cases[i].expect, true), SplitFields(log[i])[2]) << log[i];
  }
}

TEST_F(LoggerTest, DebugLinesOnlyWhileEnabled) {
  m_logger->Init(File("p.log").c_str(), File("p_debug.log").c_str());
  m_logger->DebugPrint("a.cpp", 1, "f", "hidden");
  m_logger->enableDebug();
  m_logger->DebugPrint("a.cpp", 2, "f", "shown");
  m_logger->disableDebug();
  m_logger->DebugPrint("a.cpp", 3, "f", "hidden again");
  m_logger->Print("INFO", "f", "log line");
  auto debug = ReadLines(File("p_debug.log"));
  ASSERT_EQ(1u, debug.size());
  EXPECT_EQ("shown", SplitFields(debug[0]).back());
  // The hidden debug lines must not turn up in the main log either, so it holds just the Print
  // line.
  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("log line", SplitFields(log[0]).back());
}

TEST_F(LoggerTest, SameNameTwiceSharesOneStream) {
  // Both names point to one file. Two separately opened streams, each with its own position, could
  // write over each other; the lines must come out whole and in call order.
  m_logger->Init(File("p.log").c_str(), File("p.log").c_str());
  m_logger->enableDebug();
  m_logger->Print("INFO", "f", "one");
  m_logger->DebugPrint("a.cpp", 1, "f", "two");
  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("one", SplitFields(log[0]).back());
  EXPECT_EQ("two", SplitFields(log[1]).back());
}

TEST_F(LoggerTest, StandardOutputOnlyWithTheEcho) {
  zolm_test::CaptureStdout();
  m_logger->Print("INFO", "f", "before init");
  // No files at all: lines go nowhere until the echo is enabled.
  m_logger->Init(nullptr, nullptr);
  m_logger->enableDebug();
  m_logger->Print("INFO", "f", "quiet");
  m_logger->DebugPrint("a.cpp", 1, "f", "quiet too");
  EXPECT_EQ("", zolm_test::GetCapturedStdout());

  zolm_test::CaptureStdout();
  m_logger->enableStdout();
  m_logger->Print("INFO", "f", "loud");
  std::string out = zolm_test::GetCapturedStdout();
  // A single newline shows that only the loud line came out and that the quiet ones were not held
  // back and printed later.
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(std::string::npos, out.find("| loud\n"));

  // A file target with the echo: the line goes to both.
  m_logger->Init(File("p.log").c_str(), nullptr);
  // Enabled again after the second Init, so the test does not depend on whether the echo outlasts
  // it.
  m_logger->enableStdout();
  zolm_test::CaptureStdout();
  m_logger->Print("INFO", "f", "both");
  out = zolm_test::GetCapturedStdout();
  auto log = ReadLines(File("p.log"));
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(log[0] + "\n", out);
}

TEST_F(LoggerTest, InitEmptiesTheFilesAndThrowsWhenOneCannotOpen) {
  zolm_test::WriteFile(File("p.log"), "old content\n");
  m_logger->Init(File("p.log").c_str(), nullptr);
  // Init alone empties the file; nothing has been printed yet.
  EXPECT_TRUE(ReadLines(File("p.log")).empty());

  bool thrown = false;
  try {
    // The error is thrown as a plain const char* holding the system's error text, so a handler for
    // std::exception would not catch it.
    m_logger->Init(File("missing/dir/p.log").c_str(), nullptr);
  } catch (const char* text) {
    thrown = true;
    EXPECT_STREQ(strerror(ENOENT), text);
  }
  EXPECT_TRUE(thrown);

  thrown = false;
  try {
    // The main log can be opened here and only the debug file cannot; that alone must make Init
    // throw.
    m_logger->Init(File("p.log").c_str(), File("missing/dir/d.log").c_str());
  } catch (const char*) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
}

TEST(InitZOLMLogger, OpensTheProcessFilesBelowTheHome) {
  zolm_test::TempRoot root;
  // Made canonical so that the paths still match if the temporary directory is reached through a
  // symbolic link.
  const std::string logs = fs::canonical(root.path()).string() + "/logs/";
  // The log is named after the running executable, so the expected name is taken from the process
  // and not written out.
  const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
  zolm_test::WriteFile(logs + name + ".log", "from the last run\n");

  ASSERT_EQ(0, InitZOLMLogger(false, false));
  ZOLMLogger* logger = ZOLMLogger::Instance();
  zolm_test::CaptureStdout();
  logger->Print("INFO", "Init", "started");
  logger->DebugPrint("/x/zolmservice.cpp", 42, "Init", "not written");
  EXPECT_EQ("", zolm_test::GetCapturedStdout());

  auto log = ReadLines(logs + name + ".log");
  ASSERT_EQ(1u, log.size());
  auto f = SplitFields(log[0]);
  // 18 columns here, and 15 for the file name below, against 20 after a plain Init: InitZOLMLogger
  // sets its own widths.
  EXPECT_EQ(Pad("Init", 18, true), f[2]);
  // With debug off the debug file is still created but stays empty. Existence is checked
  // separately, since ReadLines gives an empty list for a missing file too.
  EXPECT_TRUE(fs::exists(logs + name + "_debug.log"));
  EXPECT_TRUE(ReadLines(logs + name + "_debug.log").empty());

  // Initialising again in the same process has to work; the first argument now lets debug lines
  // through.
  ASSERT_EQ(0, InitZOLMLogger(true, false));
  logger->DebugPrint("/x/zolmservice.cpp", 42, "Init", "written");
  auto debug = ReadLines(logs + name + "_debug.log");
  ASSERT_EQ(1u, debug.size());
  EXPECT_EQ(Pad("zolmservice.cpp", 15, false) + "[00042]", SplitFields(debug[0])[2]);
}

TEST(InitZOLMLogger, UnopenableFileReportsAndFails) {
  zolm_test::TempRoot root;
  // "logs" below the home is a file: neither the folder nor the log opens.
  fs::remove_all(root.path() + "/logs");
  zolm_test::WriteFile(root.path() + "/logs", "not a folder");
  zolm_test::CaptureStdout();
  // Here the failure comes back as a return value with a message on standard output, not as the
  // exception Init throws.
  EXPECT_EQ(CYM_ERROR_FAILURE, InitZOLMLogger(false, false));
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Failed to open log file for read/write : ")) << out;
  EXPECT_EQ('\n', out.back());
}

TEST(ZOLMIdentifiers, GeneratorIsZeroUntilSeeded) {
  char id[13];
  // Filled with a non-digit and no terminator, so both the twelve zeros and the ending NUL must
  // come from the call.
  memset(id, 'z', sizeof(id));
  uuid4_generate(id);
  // Holds only while nothing in the process has called uuid4_init, so no test that seeds the
  // generator may run before this one.
  EXPECT_STREQ("000000000000", id);

  ASSERT_EQ(0, uuid4_init());
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    uuid4_generate(id);
    ASSERT_TRUE(Matches(id, std::string(12, 'x'))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(100u, seen.size());
}

TEST(ZOLMIdentifiers, SecureTokens) {
  CYMString a;
  CYMString b;
  ASSERT_EQ(0, GenerateSecureToken(16, a));
  ASSERT_EQ(0, GenerateSecureToken(16, b));
  // 16 random bytes are written as two hexadecimal digits each, hence 32 characters.
  EXPECT_TRUE(Matches(a, std::string(32, 'x'))) << a;
  EXPECT_NE(a, b);
  CYMString kept("kept");
  // A length of 0 is refused, and the output string must keep its old content.
  EXPECT_EQ(CYM_ERROR_FAILURE, GenerateSecureToken(0, kept));
  EXPECT_EQ("kept", kept);
}
