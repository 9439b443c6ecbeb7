// A send to a thread that is blocked waiting is posted instead of waited
// for, so an engine never dead-locks with a home thread waiting for it.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/MarkVmWaits.h"
#include "testsupport.h"

namespace home_wait_test {

using namespace markvm;

class CFlagEvent : public IYMEvent {
 public:
  explicit CFlagEvent(std::atomic<int>* ran) : m_ran(ran) {}
  int OnEventFire() override {
    ++*m_ran;
    return CYM_OK;
  }

 private:
  std::atomic<int>* m_ran;
};

TEST(HomeWait, ASendToAFreeThreadWaitsAndOneToABlockedThreadIsPosted) {
  CYMThreadManager::Instance()->Init();
  CYMThread* home = nullptr;
  CYMThread* worker = nullptr;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(home));
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(worker));
  std::atomic<int> ran{0};

  int rv = -1;
  int seen = -1;
  zolm_test::RunOn(worker, [&] {
    rv = SendOrPost(home, new CFlagEvent(&ran));
    seen = ran.load();
    return 0;
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ(1, seen) << "a free thread ran the event before the send returned";

  // The home thread waits for the worker, which sends to the home thread.
  zolm_test::RunOn(home, [&] {
    CXmlBlockedWait blocked;
    zolm_test::RunOn(worker, [&] {
      rv = SendOrPost(home, new CFlagEvent(&ran));
      seen = ran.load();
      return 0;
    });
    return 0;
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ(1, seen) << "the blocked thread could not have run it yet";
  zolm_test::RunOn(home, [] { return 0; });
  EXPECT_EQ(2, ran.load()) << "it ran once the home thread was free";
  EXPECT_FALSE(CXmlBlockedWait::IsBlocked(home));

  home->Stop();
  EXPECT_EQ(CYM_ERROR_FAILURE, SendOrPost(home, new CFlagEvent(&ran)));
  EXPECT_EQ(2, ran.load());
  CYMThreadManager::Instance()->DestroyThread(home);
  CYMThreadManager::Instance()->DestroyThread(worker);
}

}  // namespace home_wait_test
