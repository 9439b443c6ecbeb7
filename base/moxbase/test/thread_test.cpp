#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"
#include "testsupport.h"

using zolm_test::PostTo;
using zolm_test::RunOn;

namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(m_worker));
  }
  void TearDown() override { CYMThreadManager::Instance()->DestroyThread(m_worker); }
  CYMThread* m_worker = nullptr;
};

class CCountedEvent : public IYMEvent {
 public:
  CCountedEvent(std::atomic<int>* fired, std::atomic<int>* destroyed) : m_fired(fired), m_destroyed(destroyed) {}
  ~CCountedEvent() override { ++*m_destroyed; }
  int OnEventFire() override {
    ++*m_fired;
    return 77;
  }

 private:
  std::atomic<int>* m_fired;
  std::atomic<int>* m_destroyed;
};

}  // namespace

TEST_F(ThreadTest, ThreadsFoundByKind) {
  auto* tm = CYMThreadManager::Instance();
  CYMThread* main = tm->GetThread(CYM_THREAD_MAIN);
  ASSERT_NE(nullptr, main);
  EXPECT_EQ(main, tm->GetThread(CYM_THREAD_CURRENT));
  EXPECT_EQ(nullptr, tm->GetThread(CYM_THREAD_NETWORK));
  CYMThread* seen = nullptr;
  RunOn(m_worker, [&] {
    seen = tm->GetThread(CYM_THREAD_CURRENT);
    return 0;
  });
  EXPECT_EQ(m_worker, seen);
  std::thread foreign([&] { seen = tm->GetThread(CYM_THREAD_CURRENT); });
  foreign.join();
  EXPECT_EQ(nullptr, seen);

  long kind = tm->AllocThreadType(1024);
  EXPECT_GE(kind, 1024);
  EXPECT_GT(tm->AllocThreadType(1024), kind);
  CYMThread* net = nullptr;
  ASSERT_EQ(0, tm->CreateReactorThread(CYM_THREAD_NETWORK, 4, net));
  ASSERT_EQ(0, net->Start());
  EXPECT_EQ(net, tm->GetThread(CYM_THREAD_NETWORK));
  EXPECT_EQ(4, net->GetReactor()->GetReactorType());
  CYMThread* again = nullptr;
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, tm->CreateReactorThread(CYM_THREAD_NETWORK, 4, again));
  EXPECT_EQ(net, again);
  EXPECT_EQ(0, tm->Init());  // second call changes nothing
  EXPECT_EQ(main, tm->GetThread(CYM_THREAD_MAIN));
  tm->DestroyThread(net);
}

TEST_F(ThreadTest, PostedEventsRunInOrderOnTheTarget) {
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < 100; ++i) {
    PostTo(m_worker, [&, i] {
      if (!m_worker->IsCurrentThread()) wrongThread = true;
      order.push_back(i);
      return 0;
    });
  }
  RunOn(m_worker, [] { return 0; });  // a send queues behind the posts
  ASSERT_EQ(100u, order.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, order[i]);
  EXPECT_FALSE(wrongThread.load());
}

TEST_F(ThreadTest, SendWaitsForTheResultAndRunsInlineOnItsOwnThread) {
  std::atomic<int> fired{0}, destroyed{0};
  EXPECT_EQ(77, m_worker->GetEventQueue()->SendEvent(new CCountedEvent(&fired, &destroyed)));
  EXPECT_EQ(1, fired.load());
  EXPECT_EQ(1, destroyed.load());

  // A send to the calling thread's own queue runs at once, no dead-lock.
  int inner = 0;
  int rv = RunOn(m_worker, [&] {
    inner = m_worker->GetEventQueue()->SendEvent(new CCountedEvent(&fired, &destroyed));
    return 5;
  });
  EXPECT_EQ(5, rv);
  EXPECT_EQ(77, inner);
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  EXPECT_EQ(77, main->GetEventQueue()->SendEvent(new CCountedEvent(&fired, &destroyed)));
  EXPECT_EQ(3, fired.load());
}

TEST_F(ThreadTest, StoppedThreadRefusesAndDestroysUnfired) {
  std::atomic<int> fired{0}, destroyed{0};
  CYMEventThread gate;
  // Block the worker, queue more, then stop: the queued ones never fire.
  PostTo(m_worker, [&] {
    gate.Wait();
    return 0;
  });
  for (int i = 0; i < 3; ++i) m_worker->GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed));
  m_worker->Stop();
  gate.Signal();
  m_worker->Join();
  EXPECT_EQ(0, fired.load());
  EXPECT_EQ(3, destroyed.load());
  EXPECT_EQ(CYM_ERROR_FAILURE, m_worker->GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed)));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_worker->GetEventQueue()->SendEvent(new CCountedEvent(&fired, &destroyed)));
  EXPECT_EQ(5, destroyed.load());
  EXPECT_EQ(0, fired.load());
}

TEST_F(ThreadTest, JoinOnItselfFailsWithoutDeadlock) {
  int rv = RunOn(m_worker, [&] { return m_worker->Join(); });
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);
}

TEST_F(ThreadTest, MainLoopRunsUntilStopped) {
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  std::atomic<int> ran{0};
  PostTo(m_worker, [&] {
    PostTo(main, [&] {
      ++ran;
      return 0;
    });
    PostTo(main, [&] {
      main->Stop();
      return 0;
    });
    return 0;
  });
  EXPECT_EQ(0, main->OnThreadRun());
  EXPECT_EQ(1, ran.load());
}

TEST(CYMEventThread, TimedWaitAndReset) {
  CYMEventThread e;
  EXPECT_EQ(CYM_ERROR_FAILURE, e.Wait(CYMTimeValue(0, 20000)));
  std::thread t([&] { e.Signal(); });
  EXPECT_EQ(0, e.Wait(CYMTimeValue(5, 0)));
  t.join();
  EXPECT_EQ(0, e.Wait(CYMTimeValue(0, 1000)));  // stays signalled
  e.Reset();
  EXPECT_EQ(CYM_ERROR_FAILURE, e.Wait(CYMTimeValue(0, 1000)));
}

namespace {
class CUserThread : public CYMThread {
 public:
  int OnThreadRun() override {
    m_ranOn = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
    return 0;
  }
  std::atomic<CYMThread*> m_ranOn{nullptr};
};
}  // namespace

TEST(CYMThreadSubclass, RunsItsOwnBody) {
  CYMThreadManager::Instance()->Init();
  CUserThread t;
  long kind = CYMThreadManager::Instance()->AllocThreadType();
  ASSERT_EQ(0, t.Create(kind));
  t.Join();
  EXPECT_EQ(&t, t.m_ranOn.load());
  std::atomic<int> fired{0}, destroyed{0};
  EXPECT_EQ(CYM_ERROR_FAILURE, t.GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed)));
  EXPECT_EQ(1, destroyed.load());
}

// An entry point that belongs to one thread fails the running test when
// another thread calls it; the reference counts' check only traces.
TEST(EnsureSingleThread, AForeignCallerFailsTheTestWhereItHappens) {
  CYMEnsureSingleThread guard;
  EXPECT_TRUE(guard.Ensure("here"));
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      std::thread([&] { EXPECT_FALSE(guard.Ensure("CYMExample::Entry")); }).join(),
      "called from a thread it does not belong to: CYMExample::Entry");
  std::thread([&] { EXPECT_FALSE(guard.Check("CYMExample::Count")); }).join();
  guard.Bind();
  EXPECT_TRUE(guard.Check());
}
