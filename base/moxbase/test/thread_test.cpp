#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "worker_fixture.h"

using zolm_test::PostTo;
using zolm_test::RunOn;

namespace {

class ThreadTest : public moxbase_test::WorkerFixture {};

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

TEST_F(ThreadTest, ALoopThreadCanServeASecondKind) {
  auto* tm = CYMThreadManager::Instance();
  CYMThread* main = tm->GetThread(CYM_THREAD_MAIN);
  const long kind = tm->AllocThreadType();
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, tm->AssignThreadKind(CYM_THREAD_MAIN, m_worker));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, tm->AssignThreadKind(kind, nullptr));
  ASSERT_EQ(0, tm->AssignThreadKind(kind, m_worker));
  EXPECT_EQ(m_worker, tm->GetThread(kind));
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, tm->AssignThreadKind(kind, main));
  CYMThread* made = nullptr;
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, tm->CreateReactorThread(kind, 4, made));
  EXPECT_EQ(m_worker, made);
  // The kind goes with the thread.
  tm->DestroyThread(m_worker);
  m_worker = nullptr;
  EXPECT_EQ(nullptr, tm->GetThread(kind));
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

TEST_F(ThreadTest, PostsFromManyThreadsReachALoopThatSleepsBetweenThem) {
  // The posters pause now and then, so the loop often finds its queue empty
  // and waits: every post must still reach it (a lost wake-up leaves events
  // queued for ever).
  const int kPosters = 4, kEach = 2000;
  std::atomic<int> fired{0}, destroyed{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(CYM_OK, m_worker->GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed), 1));
        if (i % (40 + t) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (t + 1)));
      }
    });
  }
  for (std::thread& p : posters) p.join();
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return fired.load() == kPosters * kEach; }, 10000)) << fired.load();
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return destroyed.load() == kPosters * kEach; }, 10000));
}

namespace {

class CReadCounter : public IYMEventHandler {
 public:
  explicit CReadCounter(int fd) : m_fd(fd) {}
  int GetHandle() const override { return m_fd; }
  int OnInput(int) override {
    char buf[64];
    while (read(m_fd, buf, sizeof(buf)) > 0) {
    }
    ++m_inputs;
    if (m_busy && m_busy->load()) ++m_inputsWhileBusy;
    return -1;
  }
  int OnOutput(int) override { return 0; }
  int OnClose(int, long) override { return 0; }
  int m_fd;
  std::atomic<bool>* m_busy = nullptr;
  std::atomic<int> m_inputs{0}, m_inputsWhileBusy{0};
};

// Posts itself again from its own run until told to stop: the loop's queue
// is never empty meanwhile.
class CRepostingEvent : public IYMEvent {
 public:
  CRepostingEvent(CYMThread* thread, std::atomic<bool>* run, std::atomic<bool>* busy)
      : m_thread(thread), m_run(run), m_busy(busy) {}
  int OnEventFire() override {
    if (m_run->load()) {
      m_busy->store(true);
      m_thread->GetEventQueue()->PostEvent(new CRepostingEvent(m_thread, m_run, m_busy), 1);
    } else {
      m_busy->store(false);
    }
    return 0;
  }

 private:
  CYMThread* m_thread;
  std::atomic<bool>* m_run;
  std::atomic<bool>* m_busy;
};

}  // namespace

TEST_F(ThreadTest, ALoopWhoseQueueNeverEmptiesStillServesItsDescriptors) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  std::atomic<bool> run{true}, busy{false};
  CReadCounter reader(fds[0]);
  reader.m_busy = &busy;
  ASSERT_EQ(CYM_OK, RunOn(m_worker, [&] { return m_worker->GetReactor()->RegisterHandler(&reader, IYMEventHandler::READ_MASK); }));
  m_worker->GetEventQueue()->PostEvent(new CRepostingEvent(m_worker, &run, &busy), 1);
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return busy.load(); }, 5000));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_TRUE(zolm_test::WaitUntil([&] { return reader.m_inputs.load() >= i; }, 5000)) << i;
  }
  EXPECT_EQ(3, reader.m_inputsWhileBusy.load());
  run = false;
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return !busy.load(); }, 5000));
  RunOn(m_worker, [&] { return m_worker->GetReactor()->RemoveHandler(&reader); });
  close(fds[0]);
  close(fds[1]);
}

namespace {

// One side of a relay: a byte on `in` (read on its own loop) is passed on
// as a post to the other loop, whose event writes a byte to its own `in`.
class CRelayEnd : public IYMEventHandler {
 public:
  int GetHandle() const override { return m_in; }
  int OnInput(int) override {
    char c;
    while (read(m_in, &c, 1) == 1) {
      ++m_turns;
      if (m_turns.load() < m_limit) PostTo(m_other->m_thread, [o = m_other] { return o->Poke(); });
    }
    return 0;
  }
  int OnOutput(int) override { return 0; }
  int OnClose(int, long) override { return 0; }
  int Poke() { return write(m_out, "x", 1) == 1 ? 0 : -1; }
  CYMThread* m_thread = nullptr;
  CRelayEnd* m_other = nullptr;
  int m_in = -1, m_out = -1, m_limit = 0;
  std::atomic<int> m_turns{0};
};

}  // namespace

TEST_F(ThreadTest, TwoLoopsRelayingTurnByTurnNeverLoseAWakeUp) {
  // Each turn wakes a loop that sleeps (nothing else is queued), and the
  // descriptor made ready by a posted event must be served by the same
  // loop's next wait: a lost wake-up or an unserved descriptor stops the
  // relay short of its turns.
  CYMThread* second = nullptr;
  ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(second));
  int a[2], b[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b));
  const int kTurns = 3000;
  CRelayEnd one, two;
  one.m_thread = m_worker;
  one.m_other = &two;
  one.m_in = a[0];
  one.m_out = a[1];
  two.m_thread = second;
  two.m_other = &one;
  two.m_in = b[0];
  two.m_out = b[1];
  one.m_limit = two.m_limit = kTurns;
  ASSERT_EQ(CYM_OK, RunOn(m_worker, [&] { return m_worker->GetReactor()->RegisterHandler(&one, IYMEventHandler::READ_MASK); }));
  ASSERT_EQ(CYM_OK, RunOn(second, [&] { return second->GetReactor()->RegisterHandler(&two, IYMEventHandler::READ_MASK); }));
  PostTo(m_worker, [&] { return one.Poke(); });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return one.m_turns.load() + two.m_turns.load() >= 2 * kTurns - 1; }, 30000))
      << one.m_turns.load() << " " << two.m_turns.load();
  RunOn(m_worker, [&] { return m_worker->GetReactor()->RemoveHandler(&one); });
  RunOn(second, [&] { return second->GetReactor()->RemoveHandler(&two); });
  CYMThreadManager::Instance()->DestroyThread(second);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

namespace {

class CTimerCount : public IYMTimerHandler {
 public:
  int OnTimeout(const CYMTimeValue&, void*) override {
    ++m_fired;
    return 0;
  }
  std::atomic<int> m_fired{0};
};

// The scheduler's state letter of thread `tid` of this process ('S' while
// it sleeps in a wait, 'R' while it runs or may run).
char ThreadState(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

}  // namespace

TEST_F(ThreadTest, ALoopPollingOnAfterWorkServesEverythingAtOnce) {
  // A window far longer than the test: whatever the loop must serve while it
  // polls on (posts, ready descriptors, due timers, a stop) is served then,
  // not when the window ends.
  m_worker->SetIdlePoll(int64_t(600) * 1000 * 1000);
  EXPECT_EQ(int64_t(600) * 1000 * 1000, m_worker->GetIdlePoll());
  std::atomic<int> fired{0}, destroyed{0};
  ASSERT_EQ(CYM_OK, m_worker->GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed), 1));
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return fired.load() == 1; }));
  ASSERT_EQ(CYM_OK, m_worker->GetEventQueue()->PostEvent(new CCountedEvent(&fired, &destroyed), 1));
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return fired.load() == 2; }));

  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  CReadCounter reader(fds[0]);
  ASSERT_EQ(CYM_OK, RunOn(m_worker, [&] { return m_worker->GetReactor()->RegisterHandler(&reader, IYMEventHandler::READ_MASK); }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_TRUE(zolm_test::WaitUntil([&] { return reader.m_inputs.load() >= i; })) << i;
  }

  CTimerCount timer;
  RunOn(m_worker, [&] { return m_worker->GetReactor()->ScheduleTimer(&timer, nullptr, CYMTimeValue(0, 20000)) > 0 ? 0 : -1; });
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return timer.m_fired.load() == 1; }));
  RunOn(m_worker, [&] { return m_worker->GetReactor()->RemoveHandler(&reader); });
  close(fds[0]);
  close(fds[1]);

  CYMThread* worker = m_worker;
  m_worker = nullptr;
  auto destroyedThread = std::async(std::launch::async, [worker] { CYMThreadManager::Instance()->DestroyThread(worker); });
  EXPECT_EQ(std::future_status::ready, destroyedThread.wait_for(std::chrono::seconds(10)));
}

TEST_F(ThreadTest, ALoopPollingOnAfterWorkSleepsWhenItsWindowEnds) {
  m_worker->SetIdlePoll(2000);
  const long tid = RunOn(m_worker, [] { return static_cast<int>(syscall(SYS_gettid)); });
  ASSERT_GT(tid, 0);
  // Polling on, the loop never sleeps; once the window has passed with
  // nothing to do it waits in its poll.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return ThreadState(tid) == 'S'; }, 10000)) << ThreadState(tid);
  m_worker->SetIdlePoll(0);
  EXPECT_EQ(0, m_worker->GetIdlePoll());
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

// A holder may keep a thread's pointer after the thread was destroyed (a
// transport proxy retiring after its user's thread ended): what it hands to
// that thread for deletion is deleted at once, the gone thread untouched.
TEST_F(ThreadTest, WhatIsDeletedOnADestroyedThreadIsDeletedAtOnce) {
  struct CCounted {
    std::atomic<int>* count;
    ~CCounted() { ++*count; }
  };
  CYMThread* gone = nullptr;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(gone));
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->DestroyThread(gone));
  // The freed memory taken again by something else.
  std::vector<std::unique_ptr<char[]>> reuse;
  for (int i = 0; i < 64; ++i) {
    reuse.emplace_back(new char[sizeof(CYMThread)]);
    memset(reuse.back().get(), 0xa5, sizeof(CYMThread));
  }
  std::atomic<int> deleted{0};
  moxbase::DeleteOnThread(new CCounted{&deleted}, gone);
  EXPECT_EQ(1, deleted.load());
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

namespace {

// The sum of the counts of this process's eventfd descriptors: each write
// to one adds to it, and the loops never read theirs back.
unsigned long long EventfdWrites() {
  unsigned long long sum = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != "anon_inode:[eventfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
      if (key != "eventfd-count:") continue;
      std::string count;
      info >> count;
      sum += std::stoull(count, nullptr, 16);
    }
  }
  return sum;
}

// Reads what its socket holds and posts an event to its own loop, as a
// network handler hands a message to an engine on the same thread.
class CSelfPoster : public IYMEventHandler {
 public:
  CSelfPoster(int fd, CYMThread* thread) : m_fd(fd), m_thread(thread) {}
  int GetHandle() const override { return m_fd; }
  int OnInput(int) override {
    char buf[64];
    while (read(m_fd, buf, sizeof(buf)) > 0) {
    }
    PostTo(m_thread, [this] {
      ++m_ran;
      return 0;
    });
    return -1;
  }
  int OnOutput(int) override { return 0; }
  int OnClose(int, long) override { return 0; }
  int m_fd;
  CYMThread* m_thread;
  std::atomic<int> m_ran{0};
};

}  // namespace

TEST_F(ThreadTest, APostFromTheLoopsOwnThreadRunsWithoutWakingIt) {
  // The loop is asleep in its poll when the byte arrives; the event its
  // handler posts runs in the loop's next pass, and the loop, awake, is not
  // woken for it (no write to its wake-up descriptor).
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  CSelfPoster poster(fds[0], m_worker);
  ASSERT_EQ(CYM_OK, RunOn(m_worker, [&] { return m_worker->GetReactor()->RegisterHandler(&poster, IYMEventHandler::READ_MASK); }));
  const int kRounds = 50;
  int woken = 0;
  for (int i = 1; i <= kRounds; ++i) {
    // Asleep again: nothing queued, the last event done.
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return m_worker->GetEventQueue()->GetPendingNum() == 0; }));
    const unsigned long long before = EventfdWrites();
    ASSERT_EQ(1, write(fds[1], "x", 1));
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return poster.m_ran.load() == i; })) << i;
    if (EventfdWrites() != before) ++woken;
  }
  EXPECT_EQ(0, woken) << "of " << kRounds << " self-posts";
  RunOn(m_worker, [&] { return m_worker->GetReactor()->RemoveHandler(&poster); });
  close(fds[0]);
  close(fds[1]);
}
