/*
 * Exercises the reference-counting bases, the singleton template and a few small helpers. The
 * local classes report their destruction through counters and flags owned by the test body, so a
 * test can tell when an object died and, in one case, on which thread. The two deferred-delete
 * tests initialise the shared CYMThreadManager first, drop the last reference, check that nothing
 * was deleted yet, and then pump until the delete has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

class IThing : public virtual IYMReferenceControl {
 public:
  virtual int Value() = 0;
};

class CThing : public IThing, public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit CThing(std::atomic<int>* deleted) : m_deleted(deleted) {}
  ~CThing() override { ++*m_deleted; }
  int Value() override { return 5; }

 private:
  std::atomic<int>* m_deleted;
};

int CreateThing(std::atomic<int>* deleted, IThing*& out) {
  out = new CThing(deleted);
  // The caller receives the object with one reference already counted, which the smart pointer
  // filled through ParaOut takes over.
  out->AddReference();
  return 0;
}

}  // namespace

TEST(ReferenceControl, AutoPtrAdoptsAFactoryReference) {
  std::atomic<int> deleted{0};
  {
    CYMAutoPtr<IThing> p;
    ASSERT_EQ(0, CreateThing(&deleted, p.ParaOut()));
    EXPECT_EQ(5, p->Value());
    CYMAutoPtr<IThing> q(p);
    // AddReference returns the new count: p and q hold two, this call makes three, and 3 - 1 gives
    // 2. The next line gives the extra reference back, otherwise the object would outlive q.
    EXPECT_EQ(2u, q->AddReference() - 1);
    q->ReleaseReference();
    p = nullptr;
    EXPECT_EQ(0, deleted.load());
  }
  EXPECT_EQ(1, deleted.load());
}

namespace {

// Deletes itself through its owning thread, wherever the last release is.
class COwnedByThread : public CYMReferenceControlT<CYMMutexThread> {
 public:
  COwnedByThread(CYMThread* owner, std::atomic<bool>* rightThread, std::atomic<bool>* deleted)
      : m_owner(owner), m_rightThread(rightThread), m_deleted(deleted) {}
  // The thread result is stored before the deleted flag, because the test waits for the flag and
  // then reads the result.
  ~COwnedByThread() override {
    *m_rightThread = m_owner->IsCurrentThread();
    *m_deleted = true;
  }

 protected:
  // Runs on whichever thread dropped the last reference. Off the owner it only posts an event, so
  // the object stays alive until the owner's queue is processed.
  void OnReferenceDestory() override {
    if (m_owner->IsCurrentThread()) {
      delete this;
    } else {
      m_owner->GetEventQueue()->PostEvent(new CYMEventDeleteT<COwnedByThread>(this));
    }
  }

 private:
  CYMThread* m_owner;
  std::atomic<bool>* m_rightThread;
  std::atomic<bool>* m_deleted;
};

class CDeferred : public CYMReferenceControlTimerDeleteT<CYMMutexNullSingleThread> {
 public:
  explicit CDeferred(bool* deleted) : m_deleted(deleted) {}
  ~CDeferred() override { *m_deleted = true; }

 private:
  bool* m_deleted;
};

}  // namespace

TEST(ReferenceControl, LastReleaseOnAnotherThreadDeletesOnTheOwner) {
  CYMThreadManager::Instance()->Init();
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  std::atomic<bool> rightThread{false}, deleted{false};
  auto* obj = new COwnedByThread(main, &rightThread, &deleted);
  obj->AddReference();

  CYMThread* worker = nullptr;
  ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(worker));
  zolm_test::RunOn(worker, [&] {
    obj->ReleaseReference();
    return 0;
  });
  EXPECT_FALSE(deleted.load());  // the main loop has not run yet
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return deleted.load(); }));
  EXPECT_TRUE(rightThread.load());
  CYMThreadManager::Instance()->DestroyThread(worker);
}

TEST(ReferenceControl, TimerDeleteNeverDeletesInsideTheRelease) {
  CYMThreadManager::Instance()->Init();
  bool deleted = false;
  auto* obj = new CDeferred(&deleted);
  obj->AddReference();
  obj->ReleaseReference();
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return deleted; }));

  // Without a loop on the releasing thread the delete happens at once.
  bool deleted2 = false;
  std::thread foreign([&] {
    auto* o = new CDeferred(&deleted2);
    o->AddReference();
    o->ReleaseReference();
  });
  // The join orders the thread's write before the read below, so a plain bool is enough.
  foreign.join();
  EXPECT_TRUE(deleted2);
}

namespace {
std::atomic<int> g_constructed{0};
class CSlowSingleton {
 public:
  CSlowSingleton() {
    ++g_constructed;
    // The pause keeps the first construction running while the other threads make their first
    // call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};
}  // namespace

TEST(Singleton, CreatedOnceUnderConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // One slot per thread, sized up front, so the threads write without a lock.
  std::vector<CSlowSingleton*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = CYMSingletonT<CSlowSingleton>::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, g_constructed.load());
  for (auto* p : seen) EXPECT_EQ(seen[0], p);
}

TEST(Helpers, StopFlagAndIdAllocator) {
  CYMStopFlag flag;
  EXPECT_TRUE(flag.IsFlagStopped());
  flag.SetStartFlag();
  EXPECT_FALSE(flag.IsFlagStopped());

  // The range includes both ends: 1, 2 and 3 are handed out, then 0 means exhausted. After Free(2)
  // the only free id is 2 again.
  CYMIDAllocator ids(1, 3);
  EXPECT_EQ(1u, ids.Allocate());
  EXPECT_EQ(2u, ids.Allocate());
  EXPECT_EQ(3u, ids.Allocate());
  EXPECT_EQ(0u, ids.Allocate());
  ids.Free(2);
  EXPECT_EQ(2u, ids.Allocate());

  CYMMutexThread m;
  EXPECT_EQ(0, m.Lock());
  EXPECT_EQ(0, m.Lock());  // recursive
  m.UnLock();
  m.UnLock();
}
