#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ZOLMZolt.h"
#include "testsupport.h"

using namespace zolm::utils;
using zolm_test::PostTo;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// What a sink saw, in arrival order. Appended only on the bound thread and
// read there (RunOn), so the log needs no lock.
struct Entry {
  std::string what;  // "init", "uninit" or the message text
  uint16_t tno = 0;
  void* cookie = nullptr;
  pthread_t thread{};
};

class RecordingSink : public IZOLTSink {
 public:
  RecordingSink(const char* name, std::vector<std::pair<std::string, Entry>>* shared = nullptr)
      : m_name(name), m_shared(shared) {}

  void OnZOLTInit(void* cookie) override { Add("init", 0, cookie); }
  void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) override {
    Add(message.FlattenChained(), tno, cookie);
  }
  void OnZOLTUnInit() override { Add("uninit", 0, nullptr); }

  std::vector<Entry> log;
  std::atomic<int> events{0};

 private:
  void Add(const std::string& what, uint16_t tno, void* cookie) {
    Entry e{what, tno, cookie, pthread_self()};
    log.push_back(e);
    if (m_shared) m_shared->emplace_back(m_name, e);
    ++events;
  }
  std::string m_name;
  std::vector<std::pair<std::string, Entry>>* m_shared;
};

int Send(const std::string& text, uint16_t tno, uint16_t dst) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return SendZOLTMessage(block, tno, dst);
}

// Bindings are never removed: they stay for the life of the process, with
// their threads and sinks, which a case destroys at its end. Each case runs
// in a process of its own.
class ZOLTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    CYMThreadManager::Instance()->Init();
    for (CYMThread*& t : m_threads) ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(t));
  }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    for (CYMThread* t : m_threads)
      if (t) CYMThreadManager::Instance()->DestroyThread(t);
  }
  int Bind(int thread, IZOLTSink* sink, void* cookie) {
    return RunOn(m_threads[thread], [=] { return ZOLTInit(sink, cookie); });
  }
  pthread_t Id(int thread) const { return m_threads[thread]->GetThreadId(); }

  CYMThread* m_threads[3] = {};
};

int g_cookie[8];

}  // namespace

// Three threads each send a numbered series to the sinks of the other two;
// every message arrives on the receiver's own thread, each series whole and
// in order, with the sender's tno and the receiver's cookie.
TEST_F(ZOLTTest, MessagesBetweenThreeThreadsArriveInOrderOnTheBoundThread) {
  if (zolm_test::RerunInFreshProcess()) return;
  RecordingSink sinks[3] = {RecordingSink("a"), RecordingSink("b"), RecordingSink("c")};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Bind(i, &sinks[i], nullptr));
    ASSERT_EQ(0, ZOLTRegisterTno(&sinks[i], static_cast<uint16_t>(100 + i), &g_cookie[i]));
  }

  const int kCount = 300;
  for (int i = 0; i < 3; ++i) {
    PostTo(m_threads[i], [i] {
      for (int seq = 0; seq < kCount; ++seq) {
        for (int to = 0; to < 3; ++to) {
          if (to == i) continue;
          char text[32];
          std::snprintf(text, sizeof(text), "%d:%d", i, seq);
          Send(text, static_cast<uint16_t>(i), static_cast<uint16_t>(100 + to));
        }
      }
      return 0;
    });
  }
  for (RecordingSink& s : sinks) ASSERT_TRUE(WaitUntil([&] { return s.events.load() == 2 * kCount; }));

  for (int r = 0; r < 3; ++r) {
    RunOn(m_threads[r], [&, r] {
      std::map<int, int> next;  // sender -> next expected seq
      for (const Entry& e : sinks[r].log) {
        int from = -1, seq = -1;
        EXPECT_EQ(2, std::sscanf(e.what.c_str(), "%d:%d", &from, &seq)) << e.what;
        EXPECT_NE(r, from);
        EXPECT_EQ(from, e.tno);
        EXPECT_EQ(&g_cookie[r], e.cookie);
        EXPECT_TRUE(pthread_equal(Id(r), e.thread));
        EXPECT_EQ(next[from]++, seq) << "receiver " << r << " sender " << from;
      }
      EXPECT_EQ(kCount, next[(r + 1) % 3]);
      EXPECT_EQ(kCount, next[(r + 2) % 3]);
      return 0;
    });
  }
}

// Who receives what: shared numbers, re-registration, unregistration, unknown
// numbers, unbound sinks and the broadcast form. Sinks a and b live on one
// thread, so their shared log shows the order of delivery; a final marker
// message proves that nothing else is still on its way (the queue is FIFO).
TEST_F(ZOLTTest, RoutingByRegisteredNumbers) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::vector<std::pair<std::string, Entry>> shared;
  RecordingSink a("a", &shared), b("b", &shared), unbound("u");
  ASSERT_EQ(0, Bind(0, &a, nullptr));
  ASSERT_EQ(0, Bind(0, &b, nullptr));

  EXPECT_EQ(0, ZOLTRegisterTno(&a, 7, &g_cookie[0]));
  EXPECT_EQ(0, ZOLTRegisterTno(&b, 7, &g_cookie[1]));
  EXPECT_EQ(0, ZOLTRegisterTno(&a, 7, &g_cookie[2]));  // keeps the first cookie
  EXPECT_EQ(0, ZOLTRegisterTno(&a, 8, &g_cookie[3]));
  EXPECT_EQ(0, ZOLTRegisterTno(&b, 9, &g_cookie[4]));
  EXPECT_EQ(0, ZOLTRegisterTno(&unbound, 9, &g_cookie[5]));  // no binding: no effect
  EXPECT_EQ(0, ZOLTUnRegisterTno(&b, 55));                   // never registered

  EXPECT_EQ(0, Send("shared", 0, 7));
  EXPECT_EQ(0, Send("nobody", 1, 4242));
  EXPECT_EQ(0, ZOLTUnRegisterTno(&a, 8));
  EXPECT_EQ(0, Send("gone", 2, 8));
  {
    // A chain of two blocks, released by the caller right after sending.
    CYMMessageBlock* chain = new CYMMessageBlock(3, "two", 0, 3);
    chain->Append(new CYMMessageBlock(6, "-parts", 0, 6));
    EXPECT_EQ(0, CZOLTManager::Instance()->SendZOLTMessage(*chain, 3));  // broadcast
    EXPECT_EQ(9u, chain->GetChainedLength());                            // not consumed
    chain->DestroyChained();
  }
  EXPECT_EQ(0, Send("marker", 4, 9));
  ASSERT_TRUE(WaitUntil([&] { return b.events.load() == 3; }));

  RunOn(m_threads[0], [&] {
    EXPECT_EQ(5u, shared.size());
    const struct {
      const char* sink;
      const char* what;
      uint16_t tno;
      void* cookie;
    } expected[] = {
        {"a", "shared", 0, &g_cookie[0]}, {"b", "shared", 0, &g_cookie[1]}, {"a", "two-parts", 3, nullptr},
        {"b", "two-parts", 3, nullptr},   {"b", "marker", 4, &g_cookie[4]},
    };
    for (size_t i = 0; i < shared.size() && i < 5; ++i) {
      EXPECT_EQ(expected[i].sink, shared[i].first) << i;
      EXPECT_EQ(expected[i].what, shared[i].second.what) << i;
      EXPECT_EQ(expected[i].tno, shared[i].second.tno) << i;
      EXPECT_EQ(expected[i].cookie, shared[i].second.cookie) << i;
    }
    return 0;
  });
  EXPECT_TRUE(unbound.log.empty());
}

// Init-end and uninit reach every binding on its thread with the init cookie;
// a sink bound twice hears both twice; a sink bound after the init-end
// notification gets none until it is sent again.
TEST_F(ZOLTTest, LifecycleNotifications) {
  if (zolm_test::RerunInFreshProcess()) return;
  RecordingSink a("a"), b("b"), late("late");
  ASSERT_EQ(0, Bind(0, &a, &g_cookie[0]));
  ASSERT_EQ(0, Bind(0, &a, &g_cookie[1]));
  ASSERT_EQ(0, Bind(1, &b, &g_cookie[2]));
  EXPECT_EQ(0, NotifyZOLTInitEnd());
  ASSERT_EQ(0, Bind(2, &late, &g_cookie[3]));
  EXPECT_EQ(0, NotifyZOLTUnInit());

  ASSERT_TRUE(WaitUntil([&] { return a.events == 4 && b.events == 2 && late.events == 1; }));
  RunOn(m_threads[0], [&] {
    EXPECT_EQ("init", a.log[0].what);
    EXPECT_EQ(&g_cookie[0], a.log[0].cookie);
    EXPECT_EQ("init", a.log[1].what);
    EXPECT_EQ(&g_cookie[1], a.log[1].cookie);
    EXPECT_EQ("uninit", a.log[2].what);
    EXPECT_EQ("uninit", a.log[3].what);
    for (const Entry& e : a.log) EXPECT_TRUE(pthread_equal(Id(0), e.thread));
    return 0;
  });
  RunOn(m_threads[1], [&] {
    EXPECT_EQ("init", b.log[0].what);
    EXPECT_EQ(&g_cookie[2], b.log[0].cookie);
    EXPECT_EQ("uninit", b.log[1].what);
    return 0;
  });
  RunOn(m_threads[2], [&] {
    EXPECT_EQ("uninit", late.log[0].what);
    return 0;
  });
}

// Bindings that cannot work are refused: no sink, or a thread without an
// event queue (one the framework does not know).
TEST_F(ZOLTTest, RefusedBindings) {
  if (zolm_test::RerunInFreshProcess()) return;
  EXPECT_EQ(CYM_ERROR_FAILURE, Bind(0, nullptr, nullptr));

  RecordingSink foreign("foreign");
  int result = 0;
  std::thread plain([&] { result = ZOLTInit(&foreign, nullptr); });
  plain.join();
  EXPECT_EQ(CYM_ERROR_FAILURE, result);

  // Neither left a binding behind: the sink hears nothing.
  RecordingSink probe("probe");
  ASSERT_EQ(0, Bind(0, &probe, nullptr));
  EXPECT_EQ(0, ZOLTRegisterTno(&foreign, 1, nullptr));
  EXPECT_EQ(0, ZOLTRegisterTno(&probe, 1, nullptr));
  EXPECT_EQ(0, NotifyZOLTInitEnd());
  EXPECT_EQ(0, Send("x", 0, 1));
  ASSERT_TRUE(WaitUntil([&] { return probe.events.load() == 2; }));
  EXPECT_TRUE(foreign.log.empty());
}
