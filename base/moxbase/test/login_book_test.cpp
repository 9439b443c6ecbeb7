// The failed-login book on a clock the test moves.
#include <gtest/gtest.h>

#include <string>

#include "moxbase/moxbase.h"

namespace {

using moxbase::CYMLoginBook;

int64_t g_now = 1000000;
int64_t Clock() { return g_now; }

class LoginBookTest : public ::testing::Test {
 protected:
  void SetUp() override { m_book.SetClock(&Clock); }
  CYMLoginBook m_book;
};

// Three failures are free, then the wait doubles from 2 s up to 60 s; a
// source in back-off neither lengthens it nor is judged, and others are
// never held back.
TEST_F(LoginBookTest, TheBackOffGrowsWithTheJudgedFailuresOfOneSourceOnly) {
  const int64_t expected[] = {0, 0, 0, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t wait : expected) {
    ASSERT_TRUE(m_book.MayTry("10.0.0.1"));
    m_book.Failed("10.0.0.1");
    EXPECT_EQ(wait, m_book.WaitMs("10.0.0.1"));
    EXPECT_TRUE(m_book.MayTry("10.0.0.2"));
    EXPECT_TRUE(m_book.MayTry(""));
    g_now += wait;
  }
  // Waiting out the last back-off opens the source again.
  EXPECT_TRUE(m_book.MayTry("10.0.0.1"));
  m_book.Failed("");
  EXPECT_EQ(1u, m_book.GetSize());
}

// One failure is forgotten per minute without failures.
TEST_F(LoginBookTest, FailuresDecay) {
  for (int i = 0; i < 4; ++i) m_book.Failed("10.0.0.3");
  EXPECT_EQ(2000, m_book.WaitMs("10.0.0.3"));
  g_now += 2 * CYMLoginBook::kDecayMs;  // four failures become two
  m_book.Failed("10.0.0.3");             // the third: free
  EXPECT_EQ(0, m_book.WaitMs("10.0.0.3"));
  m_book.Failed("10.0.0.3");
  EXPECT_EQ(2000, m_book.WaitMs("10.0.0.3"));
}

// The table keeps its bound; the source whose last failure is oldest goes.
TEST_F(LoginBookTest, TheTableIsBoundedAndDropsTheOldestSource) {
  for (int i = 0; i < 8; ++i) m_book.Failed("first");  // 32 s of back-off
  for (uint32_t i = 1; i < CYMLoginBook::kMaxSources; ++i) {
    g_now += 1;
    m_book.Failed("s" + std::to_string(i));
  }
  EXPECT_EQ(CYMLoginBook::kMaxSources, m_book.GetSize());
  EXPECT_FALSE(m_book.MayTry("first"));
  m_book.Failed("newcomer");
  EXPECT_EQ(CYMLoginBook::kMaxSources, m_book.GetSize());
  EXPECT_TRUE(m_book.MayTry("first"));
  m_book.Clear();
  EXPECT_EQ(0u, m_book.GetSize());
}

}  // namespace
