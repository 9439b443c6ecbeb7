// The syslog library against a recording owner: the level the service sets
// through the manager's dispatch, the records it sends, the current
// process pointer, and the text formatter.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SYSLogLib.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// Drives the library with level notices passed to `Feed`, then reads the outcome from `CanTrace`,
// `GetLevel` and the messages in `m_owner.m_sent`. The level persists in the manager between
// notices, so the order of the feeds within a test matters. The formatter tests need no manager:
// they stream into local buffers and check both the text and the bytes behind it. State there is
// the hex flag and the length, which `reset()` clears between cases.
std::string Level(uint32_t level) {
  char word[4];
  CYMPutBE32(word, level);
  // The explicit length is needed because a small level begins with zero bytes, which would end a
  // C string at once.
  return std::string(word, 4);
}

class SYSLogLibTest : public CManagerFixture {
 protected:
  ISYSLog* Log() { return m_manager->GetLog(); }
  static std::string Body(const std::string& message) { return message.substr(kZOLMHeaderSize); }
};

// Levels 1 to 3 pass when they are not above the set level, while 4 passes at any set level but 0.
// With level 2, for example, 1, 2 and 4 pass and 3 does not.
TEST_F(SYSLogLibTest, CanTraceFollowsTheLevelTheServiceSets) {
  struct Case {
    uint32_t level;
    bool expected[5];  // CanTrace(0) .. CanTrace(4)
  };
  const Case cases[] = {
      {0, {false, false, false, false, false}},  // before any 180: nothing, not even 4
      {1, {false, true, false, false, true}},
      {2, {false, true, true, false, true}},
      {3, {false, true, true, true, true}},
      {4, {false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    // One manager serves all rows, so each notice must fully replace the level left by the row
    // before.
    Feed(177, Level(c.level));
    for (int l = 0; l <= 4; ++l) EXPECT_EQ(c.expected[l], Log()->CanTrace(l)) << "level " << c.level << ", " << l;
  }
  // The level is still 4 from the last row.
  EXPECT_FALSE(Log()->CanTrace(5)) << "a level above the library's";
  EXPECT_TRUE(m_owner.m_sent.empty()) << "177 is not answered";
}

TEST_F(SYSLogLibTest, StartNoticeIsAnsweredWithTheProcessNameAndShortNoticesAreIgnored) {
  // Type 180 does two things: it sets the level, as 177 does, and it is answered with a 179.
  Feed(180, Level(3));
  EXPECT_EQ(3, m_manager->GetSYSLogLib().GetLevel());
  ASSERT_EQ((std::vector<uint16_t>{179}), m_owner.Types());
  // The body is the bare name, with neither a length in front nor a terminator behind.
  EXPECT_EQ(std::string(GetProcessName()), Body(m_owner.m_sent[0]));
  EXPECT_EQ("zolm_test", Body(m_owner.m_sent[0]));

  // Under 4 data bytes: nothing changes, nothing is answered. More than 4:
  // the first word counts.
  Feed(180, std::string("\0\0\1", 3));
  // The level must stay at 3; reading a missing word as 0 would switch tracing off.
  Feed(177, "");
  EXPECT_EQ(3, m_manager->GetSYSLogLib().GetLevel());
  Feed(177, Level(1) + "extra");
  EXPECT_EQ(1, m_manager->GetSYSLogLib().GetLevel());
  // Still the one answer to the first 180: the short 180 and the 177 notices added none.
  EXPECT_EQ(1u, m_owner.m_sent.size());
}

// A record is four 32-bit words, then the text: process id, thread id, level and text length.
// `CanTrace` is not consulted, so both calls send although no level was set.
TEST_F(SYSLogLibTest, TraceTextSendsOneRecordWhateverTheLevel) {
  char empty[] = "";
  Log()->TraceText(1, empty);  // level 0: the caller decides, not the library
  char text[] = "disk full";
  Log()->TraceText(4, text);
  ASSERT_EQ((std::vector<uint16_t>{178, 178}), m_owner.Types());
  const std::string first = Body(m_owner.m_sent[0]);
  // An empty text still makes a record, of the four words alone.
  ASSERT_EQ(16u, first.size());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), CYMGetBE32(first.data()));
  // The thread handle may be wider than the field; its low 32 bits are what is sent.
  EXPECT_EQ(static_cast<uint32_t>((uintptr_t)pthread_self()), CYMGetBE32(first.data() + 4));
  EXPECT_EQ(1u, CYMGetBE32(first.data() + 8));
  EXPECT_EQ(0u, CYMGetBE32(first.data() + 12));
  const std::string second = Body(m_owner.m_sent[1]);
  EXPECT_EQ(4u, CYMGetBE32(second.data() + 8));
  // "disk full" counts as 9, without its terminator.
  EXPECT_EQ(9u, CYMGetBE32(second.data() + 12));
  EXPECT_EQ("disk full", second.substr(16));
}

TEST_F(SYSLogLibTest, ATextLongerThanOneMessageIsCutToFit) {
  // The exact limit, one byte over and far over must all give a message of the same size.
  for (size_t n : {kZOLMSysLogMaxText, kZOLMSysLogMaxText + 1, size_t(100000)}) {
    m_owner.m_sent.clear();
    std::string text(n, 'x');
    // A distinct first letter shows which end is cut: the start of the text has to survive.
    text[0] = 'A';
    Log()->TraceText(2, &text[0]);
    ASSERT_EQ(1u, m_owner.m_sent.size()) << n;
    const std::string& m = m_owner.m_sent[0];
    // Header, 16 bytes of record words and the longest text add up to 65535, the most the 16-bit
    // length field can state.
    EXPECT_EQ(65535u, m.size()) << n;
    EXPECT_EQ(65535u, CYMGetBE16(m.data() + 2)) << n;
    EXPECT_EQ(kZOLMSysLogMaxText, CYMGetBE32(m.data() + kZOLMHeaderSize + 12)) << n;
    EXPECT_EQ(text.substr(0, kZOLMSysLogMaxText), m.substr(kZOLMHeaderSize + 16)) << n;
  }
}

TEST_F(SYSLogLibTest, EachLibrarySetsTheCurrentProcessAndClearsItWhenItGoes) {
  IZOLMProcess* first = m_manager.Get();
  EXPECT_EQ(first, GetCurrentZOLM());
  {
    CFakeOwner owner;
    // Declared after `owner`, so it is destroyed first and its owner outlives it.
    CYMAutoPtr<CZOLMManager> second(new CZOLMManager(&owner));
    EXPECT_EQ(static_cast<IZOLMProcess*>(second.Get()), GetCurrentZOLM()) << "the last one constructed wins";
    // Makes the first manager current before the scope ends, so that the second one is destroyed
    // while it is not current.
    InitZOLMSyslog(first);
    EXPECT_EQ(first, GetCurrentZOLM());
  }
  EXPECT_EQ(first, GetCurrentZOLM()) << "a manager that is not current leaves the pointer alone";
  // This time the manager that goes is the current one, so the pointer must be cleared and not
  // left dangling.
  m_manager.Reset();
  EXPECT_EQ(nullptr, GetCurrentZOLM());
}

// ------------------------------------------------------------ formatter

TEST(SYSLOGTextFormatorTest, NumbersAndTextsAppendAsTheirFormatsSay) {
  char buffer[200];
  // Filling with 'z' first proves that the zeros found below were written by the constructor.
  memset(buffer, 'z', sizeof(buffer));
  SYSLOG_Text_Formator f(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(sizeof(buffer), '\0'), std::string(buffer, sizeof(buffer))) << "zero-filled";

  struct Case {
    const char* name;
    std::function<void(SYSLOG_Text_Formator&)> stream;
    const char* expected;
  };
  // `SYSLOG_HEX` holds for one integer: 255 prints as "ff" and clears the flag, so the next 255 is
  // decimal. Signed narrow types are widened first, hence "ffffffff" for a char of -1. Texts and
  // doubles leave the flag on, so in the double row it waits for the final 255. A pointer prints
  // in hex either way and clears it.
  const Case cases[] = {
      {"hex then decimal", [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << 255 << " " << 255; }, "ff 255"},
      {"char -1", [](SYSLOG_Text_Formator& t) { t << static_cast<char>(-1); }, "-1"},
      {"char -1 hex", [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << static_cast<char>(-1); }, "ffffffff"},
      {"unsigned char", [](SYSLOG_Text_Formator& t) { t << static_cast<unsigned char>(200); }, "200"},
      {"short", [](SYSLOG_Text_Formator& t) { t << static_cast<short>(-5) << SYSLOG_HEX << static_cast<short>(-1); },
       "-5ffffffff"},
      {"unsigned short", [](SYSLOG_Text_Formator& t) { t << static_cast<unsigned short>(65535); }, "65535"},
      {"unsigned int", [](SYSLOG_Text_Formator& t) { t << 4294967295u << SYSLOG_HEX << 4294967295u; },
       "4294967295ffffffff"},
      {"long", [](SYSLOG_Text_Formator& t) { t << -7L << SYSLOG_HEX << 255L; }, "-7ff"},
      {"unsigned long", [](SYSLOG_Text_Formator& t) { t << 18446744073709551615UL; }, "18446744073709551615"},
      {"long long", [](SYSLOG_Text_Formator& t) { t << -9LL << SYSLOG_HEX << 4096LL; }, "-91000"},
      {"unsigned long long", [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << 0xabcULL << 10ULL; }, "abc10"},
      {"double keeps the flag",
       [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << 1.5 << 2.25f << 255; }, "1.5000002.250000ff"},
      {"pointer", [](SYSLOG_Text_Formator& t) { t << reinterpret_cast<void*>(0x1f) << 31; }, "0x1f31"},
      {"pointer clears the flag",
       [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << reinterpret_cast<void*>(0x10) << 16; }, "0x1016"},
      {"ordix 1 clears", [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << SYSLOG_DEC << 255; }, "255"},
      {"other ordix does nothing",
       [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << static_cast<SYSLOGOrdix>(7) << 255; }, "ff"},
      {"texts keep the flag", [](SYSLOG_Text_Formator& t) { t << SYSLOG_HEX << "n=" << CYMString("x") << 255; },
       "n=xff"},
      {"null text", [](SYSLOG_Text_Formator& t) { t << "a" << static_cast<const char*>(nullptr) << "b"; }, "ab"},
      {"std::string and advance", [](SYSLOG_Text_Formator& t) { t.advance("p"); t << std::string("q"); }, "pq"},
  };
  for (const Case& c : cases) {
    // The formatter is shared by the rows, so text or a flag left over would spoil the next one.
    f.reset();
    c.stream(f);
    EXPECT_EQ(std::string(c.expected), std::string(static_cast<char*>(f))) << c.name;
    // In these rows any hex flag has been used up or cleared by the end.
    EXPECT_EQ(0, f.get_hex_flag()) << c.name;
  }
  f.reset();
  f << SYSLOG_HEX << "text" << 2.0;
  EXPECT_EQ(1, f.get_hex_flag()) << "a text and a double leave the flag on";
  f.reset();
  EXPECT_EQ(0, f.get_hex_flag());
  // Setting the flag directly works like streaming `SYSLOG_HEX`: the 10 below prints as "a".
  f.set_hex_flag(1);
  EXPECT_EQ(1, f.get_hex_flag());
  f << 10;
  EXPECT_EQ("a", std::string(static_cast<char*>(f)));
}

TEST(SYSLOGTextFormatorTest, AppendsKeepTheLast64BytesFree) {
  // 100 bytes: 36 of text at most, cut without a mark, across appends too.
  std::vector<char> buffer(100, 'z');
  SYSLOG_Text_Formator f(buffer.data(), buffer.size());
  // 100 - 64 leaves 36, so 14 of the 50 letters are dropped.
  f << std::string(50, 'a').c_str();
  EXPECT_EQ(std::string(36, 'a'), std::string(static_cast<char*>(f)));
  EXPECT_EQ(36u, f.length());
  // With the room used up, a further append adds nothing and the length stays put.
  f << 12345;
  EXPECT_EQ(36u, f.length());
  f.reset();
  // 30 letters leave room for 6, so the ten digits are cut after "123456"; a number may be split
  // like a text.
  f << std::string(30, 'b') << 1234567890;
  EXPECT_EQ(std::string(30, 'b') + "123456", std::string(static_cast<char*>(f)));
  // Even after appends that did not fit, the reserved tail holds only zeros, so the text stays
  // terminated.
  EXPECT_EQ(std::string(64, '\0'), std::string(buffer.data() + 36, 64));

  // 64 bytes and less: no room at all.
  for (size_t size : {64, 63, 1}) {
    std::vector<char> small(size, 'z');
    SYSLOG_Text_Formator g(small.data(), small.size());
    // Text, integer, pointer and double are all tried, since each must respect the limit. For
    // sizes 63 and 1, subtracting 64 in an unsigned type would wrap to a huge room.
    g << "text" << 42 << reinterpret_cast<void*>(1) << 1.0;
    EXPECT_EQ(0u, g.length()) << size;
    EXPECT_EQ(std::string(size, '\0'), std::string(small.data(), size)) << size;
  }
  // The smallest size that takes any text: 65 - 64 = 1, so "xy" loses its second letter.
  std::vector<char> justOver(65, 'z');
  SYSLOG_Text_Formator h(justOver.data(), justOver.size());
  h << "xy";
  EXPECT_EQ("x", std::string(static_cast<char*>(h))) << "65 bytes: room for one";
  EXPECT_EQ(std::string(64, '\0'), std::string(justOver.data() + 1, 64));
}

}  // namespace
}  // namespace manager_test
