/*
 * Exercises the moxbase string, text conversion, base64, bounded copy, time and trace helpers by
 * comparing their results with fixed values. Each test builds its own inputs, so the order of the
 * tests does not matter. The trace test alone changes process-wide state, the trace capture, and
 * puts it back to null.
 */
#include <gtest/gtest.h>

#include "moxbase/moxbase.h"

TEST(CYMString, KeepsZeroBytesAndHashesUpToTheFirst) {
  // The explicit length 5 carries the text past its zero byte: a, b, zero, c, d.
  CYMString s("ab\0cd", 5);
  EXPECT_EQ(5u, s.size());
  EXPECT_STREQ("ab", s.c_str());
  CYMStringHash h;
  EXPECT_EQ(h(CYMString("ab")), h(s));
  EXPECT_NE(h(CYMString("abc")), h(s));
}

TEST(CYMString, FormatReplaceTrimSubstr) {
  CYMString big;
  big.Format("%s-%d", std::string(1000, 'x').c_str(), 42);
  EXPECT_EQ(1003u, big.size());
  EXPECT_EQ("-42", big.substr(1000));

  CYMString r("a.b.c");
  EXPECT_EQ(2u, r.ReplaceAll(".", "::"));
  EXPECT_EQ("a::b::c", r);
  CYMString t("  hi \n");
  EXPECT_EQ("hi", t.Trim());
  // Index 3 is the backslash, so both kinds of slash count.
  EXPECT_EQ(3u, CYMString("a/b\\c").FindLastSlash());
}

TEST(TextHelpers, DecimalPrefixConversion) {
  struct Case {
    const char* text;
    size_t start;
    int64_t expect;
  } cases[] = {
      {"42", 0, 42}, {"  -17xyz", 0, -17}, {"+8", 0, 8}, {"abc", 0, 0}, {"", 0, 0}, {"id=99", 3, 99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, StrTo64(c.text, c.start)) << c.text;
    EXPECT_EQ(static_cast<int32_t>(c.expect), StrTo32(c.text, c.start)) << c.text;
  }
  EXPECT_EQ(4294967295u, StrToU32("4294967295"));
  EXPECT_EQ(0, StrTo32(static_cast<const char*>(nullptr)));
}

TEST(TextHelpers, SplitKeepsEmptyPieces) {
  std::vector<CYMString> parts;
  SplitStringToVector("a,,b,", ",", parts);
  ASSERT_EQ(4u, parts.size());
  EXPECT_EQ("a", parts[0]);
  EXPECT_EQ("", parts[1]);
  EXPECT_EQ("b", parts[2]);
  EXPECT_EQ("", parts[3]);
  // parts still holds four pieces here; a size of 1 shows that the call replaces them.
  SplitStringToVector("abc", "::", parts);
  ASSERT_EQ(1u, parts.size());
}

TEST(TextHelpers, Base64RoundTripAndRejects) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pass", "dXNlcjpwYXNz"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.encoded, Base64Encode(c.plain, strlen(c.plain)));
    CYMString back;
    ASSERT_TRUE(Base64Decode(c.encoded, back));
    EXPECT_EQ(c.plain, back);
  }
  CYMString out;
  EXPECT_FALSE(Base64Decode("Zm9v!", out));
  // Data after the padding is refused, as is a character outside the alphabet above.
  EXPECT_FALSE(Base64Decode("Zg==Zg", out));
}

TEST(TextHelpers, BoundedCopyAlwaysTerminates) {
  char buf[6];
  memset(buf, 'x', sizeof(buf));
  BufferStringCopy(buf, sizeof(buf), "abcdefgh");
  EXPECT_STREQ("abcde", buf);
  BufferStringCopy(buf, sizeof(buf), "ab");
  EXPECT_EQ(0, buf[2]);
  // Zero since the first copy, which put its terminator in the sixth byte.
  EXPECT_EQ(0, buf[5]);
  EXPECT_EQ(hash_bytes("abc", 3), hash_bytes("abc", 3));
  EXPECT_NE(hash_bytes("abc", 3), hash_bytes("abd", 3));
}

TEST(CYMTimeValue, NormalisesAndCompares) {
  CYMTimeValue a(1, 1500000);
  EXPECT_EQ(2, a.GetSec());
  EXPECT_EQ(500000, a.GetUsec());
  // -100 microseconds is held as -1 s + 999900 us: the seconds carry the sign and the microseconds
  // stay positive.
  CYMTimeValue b = CYMTimeValue(0, 200) - CYMTimeValue(0, 300);
  EXPECT_EQ(-1, b.GetSec());
  EXPECT_EQ(999900, b.GetUsec());
  EXPECT_LT(b, CYMTimeValue::s_zero);
  EXPECT_EQ(2500, a.GetTotalInMsec());
}

TEST(Trace, CutsLongLinesAndCaptures) {
  std::vector<std::string> lines;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { lines.push_back(line); });
  CYM_TRACE(0, "CTest::Method, value=" << 7 << " text=" << std::string(5000, 'y'));
  // The capture refers to the local vector, so it must be cleared before the test returns.
  IYMTraceManager::Instance()->SetCapture(nullptr);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("CTest::Method, value=7"));
  EXPECT_LT(lines[0].size(), 2048u);
}
