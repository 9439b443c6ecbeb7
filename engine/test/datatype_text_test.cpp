/*
 * Checks the text helpers of the engine: wildcard matching, splitting, parsing of name{kind:text}
 * entries, random strings, blank removal and the event trace. Most cases are tables of input and
 * expected result, with the input printed on failure so that the row can be found. Output buffers
 * and variables are filled with marker values first, which shows what a helper leaves alone. The
 * two trace cases depend on process-wide state, because the log target is settled by the first
 * trace call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "markvm/TextUtil.h"
#include "testsupport.h"

using namespace markvm;

// The pattern has to cover the whole text and is case sensitive: '*' takes any run, also an empty
// one, and '?' exactly one character. "ab*ab" rejects "ab" because the first segment uses up both
// characters and the second may not overlap it.
TEST(StringExMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},           {"", "a", false},         {"*", "", true},
      {"*", "anything", true},  {"***", "abc", true},     {"a*", "a", true},
      {"a*", "abc", true},      {"a*", "ba", false},      {"a*", "", false},
      {"abc", "abc", true},     {"abc", "abcd", false},   {"abc", "ab", false},
      {"a?c", "abc", true},     {"a?c", "ac", false},     {"a?c", "abbc", false},
      {"a*b*c", "abc", true},   {"a*b*c", "axxbyyc", true}, {"a*b*c", "ac", false},
      {"a*b*c", "acb", false},  {"*.end", "x.end", true}, {"*.end", "x.ends", false},
      {"ab*ab", "ab", false},   {"ab*ab", "abab", true},  {"*a", "a", true},
      {"a**b", "ab", true},     {"?", "", false},         {"?*", "x", true},
      {"*?", "", false},        {"A*", "abc", false},     {"*b*", "abc", true},
      {"*x*", "abc", false},    {"on*.timer?", "on.a.timer1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, StringEx(c.text).Match(c.pattern)) << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
  // A null pattern gives the same answers as the empty one.
  EXPECT_FALSE(StringEx("a").Match(nullptr));
  EXPECT_TRUE(StringEx("").Match(nullptr));
}

TEST(StringExMatch, SegmentsAboveTheLimitNeverMatch) {
  // The limit counts the literal characters between stars, not the text. One character above it,
  // even a text compared with itself fails, yet "x*" still matches that same long text.
  const std::string limit(StringEx::kMaxSegment, 'x');
  const std::string over(StringEx::kMaxSegment + 1, 'x');
  EXPECT_TRUE(StringEx(limit.c_str()).Match(limit.c_str()));
  EXPECT_FALSE(StringEx(over.c_str()).Match(over.c_str()));
  EXPECT_FALSE(StringEx(over.c_str()).Match(("*" + over).c_str()));
  EXPECT_TRUE(StringEx(over.c_str()).Match("x*"));
}

TEST(StringExMatch, SegmentSearch) {
  StringEx text("abcabc");
  // The arguments are segment, start, window length and whether the segment must sit right at the
  // start. From index 1 the anchored search fails on 'b', while the free one moves on and reports
  // 3, counted from the start of the text and not of the window.
  EXPECT_EQ(0, text.at("abc", 0, 6, true));
  EXPECT_EQ(-1, text.at("abc", 1, 5, true));
  EXPECT_EQ(3, text.at("abc", 1, 5, false));
  EXPECT_EQ(-1, text.at("abc", 1, 4, false));  // the window ends before the second "abc"
  // A window of 100 runs past the six characters and is cut to them; a start of 7 lies behind the
  // end and finds nothing.
  EXPECT_EQ(1, text.at("b?a", 0, 100, false));
  EXPECT_EQ(-1, text.at("a", 7, 1, false));
}

TEST(SplitString, EdgeCases) {
  // Leading and doubled separators yield empty parts, but one at the very end adds none: "a,,"
  // gives "a" and "". An empty separator leaves the text whole, and an empty text yields no part.
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> parts;
  } cases[] = {
      {"", ",", {}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a"}},
      {",", ",", {""}},
      {"a,,", ",", {"a", ""}},
      {"a::b::", "::", {"a", "b"}},
      {"a:b", "::", {"a:b"}},
      {"a|b", "", {"a|b"}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    // The three functions must agree on every row.
    for (auto split : {&SplitString, &SplitString_internel, &LogSplitString}) {
      std::vector<CYMString> out{"kept"};
      split(c.text, out, c.separator);
      // Fatal on purpose: the reads of out below would run past its end if parts were missing.
      ASSERT_EQ(c.parts.size() + 1, out.size()) << "'" << c.text << "' by '" << c.separator << "'";
      EXPECT_EQ("kept", out[0]);  // parts are appended
      for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(c.parts[i], out[i + 1]) << c.text;
    }
  }
}

TEST(BindList, Entries) {
  // The text runs from the first '{' to the last '}', so "id{a}{b}" yields "a}{b". Without a colon
  // the kind keeps its old value; two colons, or a kind with an empty text, fail. A failure
  // returns 1 and leaves all three outputs as they were.
  struct Case {
    const char* entry;
    int result;
    const char* name;
    const char* kind;
    const char* text;
  } cases[] = {
      {"id{int32:42}", 0, "id", "int32", "42"},
      {"id{42}", 0, "id", "keep", "42"},
      {"id{}", 0, "id", "keep", ""},
      {"{string:x}", 0, "", "string", "x"},
      {"id{a:b:c}", 1, "n", "keep", "t"},
      {"id{int32:42", 1, "n", "keep", "t"},
      {"id int32:42}", 1, "n", "keep", "t"},
      {"id}x{", 1, "n", "keep", "t"},
      {"id{int32:}", 1, "n", "keep", "t"},
      {"id{a}{b}", 0, "id", "keep", "a}{b"},
  };
  for (const Case& c : cases) {
    CYMString name = "n", kind = "keep", text = "t";
    EXPECT_EQ(c.result, GetInfoFromBindList(c.entry, name, kind, text)) << c.entry;
    EXPECT_EQ(c.name, name) << c.entry;
    EXPECT_EQ(c.kind, kind) << c.entry;
    EXPECT_EQ(c.text, text) << c.entry;
  }
}

TEST(RandStr, LengthAlphabetAndTerminator) {
  char buffer[32];
  // The filler exposes a write too far: 20 characters take indexes 0 to 19, the terminator takes
  // 20, and 21 must still be 'Z'.
  memset(buffer, 'Z', sizeof(buffer));
  EXPECT_EQ(buffer, rand_str(buffer, 20));
  EXPECT_EQ(20u, strlen(buffer));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(isalnum(static_cast<unsigned char>(buffer[i]))) << buffer;
  EXPECT_EQ('Z', buffer[21]);

  for (int length : {0, -5}) {
    memset(buffer, 'Z', sizeof(buffer));
    rand_str(buffer, length);
    EXPECT_EQ(0, buffer[0]);
    EXPECT_EQ('Z', buffer[1]);
  }

  // Session ids must not repeat, and every class shows up.
  std::set<std::string> ids;
  // Collected over all the strings, since a single one may well lack a digit.
  bool digit = false, upper = false, lower = false;
  for (int i = 0; i < 200; ++i) {
    rand_str(buffer, 20);
    ids.insert(buffer);
    for (const char* p = buffer; *p; ++p) {
      digit |= isdigit(static_cast<unsigned char>(*p)) != 0;
      upper |= isupper(static_cast<unsigned char>(*p)) != 0;
      lower |= islower(static_cast<unsigned char>(*p)) != 0;
    }
  }
  EXPECT_EQ(200u, ids.size());
  EXPECT_TRUE(digit && upper && lower);
}

TEST(RemovChar, DropsBlanksWithinTheCount) {
  char out[16];
  // The count limits the source characters read, not those kept: with 3, the blank, 'a' and the
  // next blank are read and only "a" comes out.
  EXPECT_EQ(3u, RemovChar(out, " a b c ", 7));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(1u, RemovChar(out, " a b c ", 3));
  EXPECT_STREQ("a", out);
  EXPECT_EQ(2u, RemovChar(out, "a b", 10));  // stops at the end of the source
  EXPECT_STREQ("ab", out);
  EXPECT_EQ(0u, RemovChar(out, "   ", 3));
  EXPECT_STREQ("", out);
}

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(OnEventTrace, AppendsWholeLinesFromManyThreads) {
  zolm_test::TempRoot root;
  const std::string path = root.path() + "/logs/" + GetProcessName() + "_onevent.log";
  // Traced before the threads start, so that it is certain to be the first line.
  OnEventTrace("CXmlPage::ScanEventHandler %s", "begin");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) OnEventTrace("thread=%d line=%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string longText(3000, 'y');
  OnEventTrace("%s", longText.c_str());

  std::vector<std::string> lines = ReadLines(path);
  // One line before the threads, 4 * 50 from them and one after the join make 202.
  ASSERT_EQ(202u, lines.size());
  EXPECT_EQ("CXmlPage::ScanEventHandler begin", lines[0]);
  // The first and last lines are left out; 200 distinct entries mean that no thread's line was
  // lost or mixed with another.
  std::set<std::string> seen(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(200u, seen.size());
  EXPECT_TRUE(seen.count("thread=3 line=49"));
  EXPECT_EQ(2047u, lines.back().size());  // cut to the 2048-byte buffer
}

// The trace file is opened once, on first use, and kept: in a process of its
// own, where no earlier case opened it.
TEST(OnEventTrace, FallsBackToStandardOutput) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempDir root;  // no logs folder: the file cannot be opened
  // Has to be set before the first trace call, which decides where the output goes.
  setenv("ZOLM_ROOT", root.path().c_str(), 1);
  zolm_test::CaptureStdout();
  OnEventTrace("handler=%s", "on.start");
  std::string out = zolm_test::GetCapturedStdout();
  unsetenv("ZOLM_ROOT");
  EXPECT_EQ("handler=on.start\n", out);
}
