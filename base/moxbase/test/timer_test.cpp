/*
 * Exercises timers and deferred calls on a real worker thread that has its own loop. Scheduling is
 * carried onto that worker by RunOn, except in the test whose point is a thread without a loop.
 * Callbacks count their runs in atomics, and the test thread polls those with WaitUntil, then
 * sleeps briefly where a surplus firing would be an error. Sinks and timers on a test's stack must
 * be finished or cancelled before it returns. The deferred-call test shares its log through a
 * file-level pointer set before the first call is scheduled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "worker_fixture.h"

namespace {

class CTimerSink : public CYMTimerWrapperIDSink {
 public:
  // The count rises before it is compared, so m_cancelAt = 3 cancels from inside the third firing;
  // 0 leaves the timer alone. m_onScheduler is written after the count, so a test that has only
  // seen the count must still let the callback finish.
  void OnTimer(CYMTimerWrapperID* timer) override {
    ++m_fired;
    m_onScheduler = m_scheduler->IsCurrentThread();
    if (m_cancelAt && m_fired == m_cancelAt) timer->Cancel();
  }
  CYMThread* m_scheduler = nullptr;
  std::atomic<int> m_fired{0};
  std::atomic<bool> m_onScheduler{false};
  int m_cancelAt = 0;
};

class TimerTest : public moxbase_test::WorkerFixture {};

}  // namespace

TEST_F(TimerTest, ZeroDelayFiresOnTheSchedulingThreadAfterTheCallUnwinds) {
  CTimerSink sink;
  sink.m_scheduler = m_worker;
  CYMTimerWrapperID timer;
  // Starts at -1 so that a lambda that never ran cannot pass for the expected 0.
  int firedInsideSchedule = -1;
  zolm_test::RunOn(m_worker, [&] {
    timer.Schedule(&sink, CYMTimeValue::s_zero, 1);
    firedInsideSchedule = sink.m_fired;
    return 0;
  });
  EXPECT_EQ(0, firedInsideSchedule);
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return sink.m_fired == 1; }));
  // The timer belongs to the worker: look at it there, after OnTimer returned.
  bool scheduled = true;
  // RunOn queues behind the running callback, so the write of m_onScheduler, which follows the
  // increment, is also complete by then.
  zolm_test::RunOn(m_worker, [&] {
    scheduled = timer.IsScheduled();
    return 0;
  });
  EXPECT_FALSE(scheduled);
  EXPECT_TRUE(sink.m_onScheduler);
}

TEST_F(TimerTest, RepeatingTimerCancelledInsideItsCallback) {
  CTimerSink sink;
  sink.m_scheduler = m_worker;
  sink.m_cancelAt = 3;
  CYMTimerWrapperID timer;
  zolm_test::RunOn(m_worker, [&] { return timer.Schedule(&sink, CYMTimeValue(0, 2000)); });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return sink.m_fired >= 3; }));
  // An empty round trip: once it returns, the callback that raised the count has unwound on the
  // worker.
  zolm_test::RunOn(m_worker, [] { return 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait accepts 3 or more, so this exact comparison after the sleep is what catches a fourth
  // firing.
  EXPECT_EQ(3, sink.m_fired.load());
  EXPECT_TRUE(sink.m_onScheduler);
}

TEST_F(TimerTest, CountedTimerAndRestart) {
  CTimerSink sink;
  sink.m_scheduler = m_worker;
  CYMTimerWrapperID timer;
  zolm_test::RunOn(m_worker, [&] { return timer.Schedule(&sink, CYMTimeValue(0, 1000), 2); });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return sink.m_fired == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2, sink.m_fired.load());

  // Scheduling again restarts: a long timer replaced by a short one fires once.
  zolm_test::RunOn(m_worker, [&] {
    timer.Schedule(&sink, CYMTimeValue(60, 0), 1);
    return timer.Schedule(&sink, CYMTimeValue(0, 1000), 1);
  });
  // Two firings came from the counted timer, so 3 means the short timer added exactly one.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return sink.m_fired == 3; }));
  zolm_test::RunOn(m_worker, [&] { return timer.Cancel(); });
}

TEST_F(TimerTest, RepeatingZeroIntervalArmsNothing) {
  CTimerSink sink;
  sink.m_scheduler = m_worker;
  CYMTimerWrapperID timer;
  zolm_test::RunOn(m_worker, [&] { return timer.Schedule(&sink, CYMTimeValue::s_zero, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, sink.m_fired.load());
  EXPECT_FALSE(timer.IsScheduled());
}

TEST(Timer, ScheduleNeedsALoopThread) {
  CTimerSink sink;
  int rv = 0;
  std::thread foreign([&] {
    CYMTimerWrapperID timer;
    // The sink's m_scheduler is still null, which is harmless only because the refused Schedule
    // never leads to OnTimer.
    rv = timer.Schedule(&sink, CYMTimeValue(0, 1000));
  });
  foreign.join();
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);
}

namespace {

// Owns its timer and deletes itself from inside OnTimer.
class CSelfDeleting : public CYMTimerWrapperIDSink {
 public:
  explicit CSelfDeleting(std::atomic<int>* done) : m_done(done) {}
  void OnTimer(CYMTimerWrapperID*) override {
    ++*m_done;
    // Destroys m_timer while its own callback is on the stack, so nothing after this line may
    // touch a member. The counter lives in the test and survives.
    delete this;
  }
  CYMTimerWrapperID m_timer;
  std::atomic<int>* m_done;
};

class CReactorTimer : public IYMTimerHandler {
 public:
  int OnTimeout(const CYMTimeValue&, void* arg) override {
    // Stored before the atomic increment, so a thread that sees m_fired reach 1 also sees the
    // argument.
    m_lastArg = arg;
    ++m_fired;
    return 0;
  }
  std::atomic<int> m_fired{0};
  void* m_lastArg = nullptr;
};

}  // namespace

TEST_F(TimerTest, OwnerDeletedInsideOnTimerAndReactorTimers) {
  std::atomic<int> done{0};
  zolm_test::RunOn(m_worker, [&] {
    auto* s = new CSelfDeleting(&done);
    // A count of 0 repeats, so done staying at 1 shows that deleting the owner ended the timer.
    return s->m_timer.Schedule(s, CYMTimeValue(0, 1000), 0);
  });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return done == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, done.load());

  CReactorTimer handler;
  int token = 0;
  long id = 0;
  zolm_test::RunOn(m_worker, [&] {
    IYMReactor* r = m_worker->GetReactor();
    r->ScheduleTimer(&handler, &token, CYMTimeValue(0, 1000));
    // Long enough to be pending still when the first CancelTimer looks for it; the second then
    // finds nothing.
    id = r->ScheduleTimer(&handler, nullptr, CYMTimeValue(30, 0));
    return 0;
  });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return handler.m_fired == 1; }));
  EXPECT_EQ(&token, handler.m_lastArg);
  EXPECT_EQ(0, zolm_test::RunOn(m_worker, [&] { return m_worker->GetReactor()->CancelTimer(id); }));
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, zolm_test::RunOn(m_worker, [&] { return m_worker->GetReactor()->CancelTimer(id); }));
}

namespace {

// Deferred calls of one test on the worker: what ran, in order, and a call
// that schedules itself again until a posted event stops it (or a bound
// that a starved loop reaches first).
struct CDeferredLog {
  // A plain string, touched on the worker only, which is why the test reads it through RunOn.
  std::string order;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> done{false};
};
CDeferredLog* g_log = nullptr;
constexpr int kRoundBound = 1000000;

void LogA(void*) { g_log->order += 'a'; }
void LogB(void*) { g_log->order += 'b'; }
void LogC(void*) { g_log->order += 'c'; }
void Again(void*) {
  // Once stop is set the count no longer rises. Without it, round 999999 reschedules and round
  // 1000000 ends the chain, leaving rounds equal to the bound.
  if (!g_log->stop && ++g_log->rounds < kRoundBound) {
    CYMScheduleDeferredCall(&Again, nullptr);
    return;
  }
  g_log->done = true;
}

}  // namespace

// Deferred calls run after the call that made them unwinds, in the order
// made; one a deferred call makes waits for the next pass, so a call that
// keeps rescheduling itself leaves room for posted events.
TEST_F(TimerTest, DeferredCallsRunInOrderAndOnePassAtATime) {
  CDeferredLog log;
  g_log = &log;
  std::string insideCall, seen;
  zolm_test::RunOn(m_worker, [&] {
    CYMScheduleDeferredCall(&LogA, nullptr);
    CYMScheduleDeferredCall(&LogB, nullptr);
    CYMScheduleDeferredCall(&LogC, nullptr);
    insideCall = log.order;
    return 0;
  });
  EXPECT_EQ("", insideCall);
  EXPECT_TRUE(zolm_test::WaitUntil([&] {
    zolm_test::RunOn(m_worker, [&] {
      seen = log.order;
      return 0;
    });
    return seen.size() >= 3;
  }));
  EXPECT_EQ("abc", seen);

  zolm_test::RunOn(m_worker, [&] { return CYMScheduleDeferredCall(&Again, nullptr) ? 0 : -1; });
  moxbase::PostCall(m_worker, [&] {
    log.stop = true;
    return 0;
  });
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return log.done.load(); }, 60000));
  EXPECT_LT(log.rounds.load(), kRoundBound) << "the posted event waited for the rescheduling call";
  g_log = nullptr;
}
