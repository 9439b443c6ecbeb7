// The session table keyed by address pairs.
#include "tlayer_test_util.h"

using namespace tlt;

namespace {

// Counts live instances in an int owned by the test, which must outlive every session; a drop in
// it shows that a session was deleted.
class CSession : public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit CSession(int* alive) : m_alive(alive) { ++*m_alive; }
  ~CSession() override { --*m_alive; }
  int* m_alive;
};

TEST(SessionManagerTest, KeepsTheFirstEntryAndReleasesOnRemoveAndDestruction) {
  int alive = 0;
  CYMInetAddr a("127.0.0.1:1000"), b("127.0.0.1:2000"), c("127.0.0.1:3000");
  {
    CYMIPSessionManagerT<CSession> table;
    CSession* first = new CSession(&alive);
    EXPECT_EQ(0, table.AddTransport(a, b, first));
    // The test holds its own reference because the table keeps none to a duplicate pair, so the
    // Reset below takes alive from 2 to 1.
    CYMAutoPtr<CSession> second(new CSession(&alive));
    EXPECT_EQ(0, table.AddTransport(a, b, second.Get()));  // kept: the first stays
    EXPECT_EQ(first, table.FindTransport(a, b).Get());
    EXPECT_EQ(nullptr, table.FindTransport(b, a).Get());  // the pair is ordered
    second.Reset();
    EXPECT_EQ(1, alive);

    EXPECT_EQ(0, table.AddTransport(a, c, new CSession(&alive)));
    EXPECT_EQ(2u, table.GetCount());
    EXPECT_EQ(0, table.RemoveTransport(a, b));
    // Removing an absent pair gives a different code from looking one up.
    EXPECT_EQ(CYM_ERROR_FAILURE, table.RemoveTransport(a, b));
    EXPECT_EQ(1, alive);
    CYMAutoPtr<CSession> found;
    EXPECT_EQ(CYM_ERROR_NOT_FOUND, table.FindTransport(a, b, found));
    EXPECT_EQ(0, table.FindTransport(a, c, found));
    found.Reset();
  }
  // The inner block has ended the table, and with it the (a, c) session, taking alive from 1 to 0.
  EXPECT_EQ(0, alive);  // the table released what it held
}

}  // namespace
