// The database object and its worker thread in started engines: one worker
// for every engine, answers in posting order, and objects or engines that
// go while their requests are still queued.
#include <gtest/gtest.h>

#include <json/json.h>

#include <thread>

#include "objects/DBAdapter.h"
#include "objects/NetworkDataType.h"
#include "runtime_test_support.h"

namespace objects_db_test {

using namespace markvm;
using runtime_test::AsEngine;
using runtime_test::EventLog;

namespace {

// Tests post requests from an engine's thread through OnEngine, then wait on EventLog for the
// "db.response" events and match them to the requests by position and by the number each select
// returns.
class DatabaseObjectTest : public runtime_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    m_capture.reset(new zolm_test::StdoutCapture(m_dir.path() + "/stdout.txt"));
  }
  // Undoes SetUp in reverse: the output capture ends before the base class takes down its own
  // state.
  void TearDown() override {
    m_capture.reset();
    RuntimeTest::TearDown();
  }

  static XMLParams Params(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    XMLParams p;
    for (const auto& kv : pairs) p.AddParam(kv.first, kv.second);
    return p;
  }
  // The default id matches the transportid that Select uses, so a test's selects go to the
  // connection opened here.
  XMLParams Open(const std::string& file, const char* id = "1") {
    return Params({{"dbname", m_dir.path() + "/" + file}, {"transportid", id}, {"dbtype", "sqlite"},
                   {"password", "secret"}});
  }
  // The number comes back as the row's value, so Select(7) must be answered with i = 7, which ties
  // an answer to its request.
  static XMLParams Select(int i) {
    return Params({{"transportid", "1"}, {"stringsql", "select " + std::to_string(i) + " as i"}, {"bindlist", "i{i:n}"}});
  }
  // The "i" of the one row of an execute's answer document; -1 for none.
  static int RowValue(const runtime_test::CEventRecord& r);

  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
};

}  // namespace

// The JSON is nested: "eventdata" is a document whose "data" array holds each row as a string that
// must be parsed again. Anything but exactly one readable row gives -1, which can't be mistaken
// for an answer because the tests select from 0 upwards.
int DatabaseObjectTest::RowValue(const runtime_test::CEventRecord& r) {
  Json::Value document, row;
  Json::Reader reader;
  if (!reader.parse(r.params.GetParam("eventdata"), document) || !document["data"].isArray() ||
      document["data"].size() != 1 || !reader.parse(document["data"][0].asString(), row)) {
    return -1;
  }
  return row["i"].asInt();
}

TEST_F(DatabaseObjectTest, EnginesShareOneWorkerAndEachObjectIsAnsweredInPostingOrder) {
  constexpr int kSelects = 200;
  CYMAutoPtr<IMarkVm> engines[2] = {StartedEngine(), StartedEngine()};
  CYMAutoPtr<CDBAdapterManager> objects[2];
  CYMThread* workers[2] = {nullptr, nullptr};
  // Both engines make their first database object and post at the same time.
  std::thread posters[2];
  for (int e = 0; e < 2; ++e) {
    // e is captured by value because the loop changes it while the thread runs. The rest can go by
    // reference, since the threads are joined before those locals end, and each thread writes to
    // its own slots alone.
    posters[e] = std::thread([&, e] {
      OnEngine(engines[e], [&] {
        objects[e] = MakeServiceObject<CDBAdapterManager>(AsEngine(engines[e]));
        // Read once this engine's object exists; the two readings are compared after the join.
        workers[e] = CDBAdapterManager::m_pThreadAPI;
        XMLParams open = Open("db" + std::to_string(e) + ".sqlite");
        objects[e]->PostDBOpenEvent(0, open, 0);
        for (int i = 0; i < kSelects; ++i) {
          XMLParams select = Select(i);
          objects[e]->PostDBExecSqlEvent(0, select, 0);
        }
      });
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_NE(nullptr, workers[0]);
  EXPECT_EQ(workers[0], workers[1]);
  for (int e = 0; e < 2; ++e) {
    // One answer for the open and one for each select, 201 in all: answers[0] is the open and
    // answers[i + 1] belongs to select i.
    ASSERT_TRUE(EventLog().WaitFor(AsEngine(engines[e]), "db.response", kSelects + 1));
    std::vector<runtime_test::CEventRecord> answers = EventLog().Of(AsEngine(engines[e]), "db.response");
    ASSERT_EQ(static_cast<size_t>(kSelects + 1), answers.size());
    EXPECT_EQ("0", answers[0].params.GetParam("result"));
    EXPECT_EQ("ok", answers[0].params.GetParam("description"));
    for (int i = 0; i < kSelects; ++i) EXPECT_EQ(i, RowValue(answers[i + 1])) << "engine " << e << " answer " << i;
  }
  for (int e = 0; e < 2; ++e) {
    // The object is released through OnEngine, just as it was made, and before its engine stops.
    OnEngine(engines[e], [&] { objects[e] = nullptr; });
    engines[e]->StoptEngine();
  }
}

TEST_F(DatabaseObjectTest, AReleasedObjectsQueuedRequestsStillRunAndAnswer) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  OnEngine(engine, [&] {
    // The lambda holds the test's one reference, so it is dropped when the lambda returns, with
    // requests possibly still waiting.
    CYMAutoPtr<CDBAdapterManager> db(MakeServiceObject<CDBAdapterManager>(AsEngine(engine)));
    XMLParams open = Open("released.sqlite");
    db->PostDBOpenEvent(0, open, 0);
    for (int i = 0; i < 100; ++i) {
      XMLParams select = Select(i);
      db->PostDBExecSqlEvent(0, select, 0);
    }
    XMLParams close = Params({{"transportid", "1"}});
    db->PostDBCloseEvent(0, close, 0);
    // The script lets go of the object while all of that is queued.
  });
  // One open, 100 selects and one close make 102. Index 100 is therefore the last select, with the
  // value 99, and index 101 is the close.
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(engine), "db.response", 102));
  std::vector<runtime_test::CEventRecord> answers = EventLog().Of(AsEngine(engine), "db.response");
  EXPECT_EQ(99, RowValue(answers[100]));
  EXPECT_EQ("ok", answers[101].params.GetParam("description"));
  engine->StoptEngine();
}

TEST_F(DatabaseObjectTest, AnEngineThatEndsWithRequestsQueuedIsPostedNothing) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CYMThread* worker = nullptr;
  OnEngine(engine, [&] {
    CYMAutoPtr<CDBAdapterManager> db(MakeServiceObject<CDBAdapterManager>(AsEngine(engine)));
    // Saved because the object is gone when the test needs the worker's queue again.
    worker = CDBAdapterManager::m_pThreadAPI;
    XMLParams open = Open("ended.sqlite");
    db->PostDBOpenEvent(0, open, 0);
    for (int i = 0; i < 2000; ++i) {
      XMLParams select = Select(i);
      db->PostDBExecSqlEvent(0, select, 0);
    }
  });
  // Stops and releases the engine without waiting for the 2001 requests just posted.
  engine->StoptEngine();
  engine = nullptr;
  // The worker runs what is left; a marker behind it shows that it is done.
  ASSERT_NE(nullptr, worker);
  // Lives on the test's stack and the marker refers to it, so the test has to wait for the signal
  // before it returns.
  CYMEventThread done;
  struct CMarker : IYMEvent {
    explicit CMarker(CYMEventThread& e) : m_done(e) {}
    int OnEventFire() override {
      m_done.Signal();
      return 0;
    }
    CYMEventThread& m_done;
  };
  // Posted after the engine's requests to the same queue, so its turn comes once they have been
  // handled.
  ASSERT_EQ(CYM_OK, worker->GetEventQueue()->PostEvent(new CMarker(done), 1));
  // The wait is bounded, so a worker that got stuck on a leftover request fails the test and
  // doesn't hang it.
  EXPECT_EQ(CYM_OK, done.Wait(CYMTimeValue(60, 0)));
}

}  // namespace objects_db_test
