/*
 * Checks how work travels between host threads and the engine thread. The first two tests need no
 * engine: they pack a block chain or a parameter map, change or free the original, and compare
 * what comes back with a snapshot taken before. The MessageTest tests post or send events to an
 * engine, or run message objects directly, and read the outcome from the event log, a recording
 * sink or counters. Posted work runs later, so they first wait for a condition or send one more
 * event that queues behind it.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "markvm/IMarkVmEventHandler.h"
#include "runtime/XmlMsg.h"
#include "runtime_test_support.h"

using namespace runtime_test;
using zolm_test::PumpUntil;
using zolm_test::WaitUntil;

namespace {

class MessageTest : public RuntimeTest {};

// The counts live outside the object because the message destroys the event; both ints must
// outlive it. OnEventFire returns 7 so that a test can tell the event's own result, passed on by
// the message, from a plain CYM_OK.
class CCountingEvent : public IYMEvent {
 public:
  CCountingEvent(int* fired, int* destroyed) : m_fired(fired), m_destroyed(destroyed) {}
  ~CCountingEvent() override { ++*m_destroyed; }
  int OnEventFire() override {
    ++*m_fired;
    return 7;
  }

 private:
  int* m_fired;
  int* m_destroyed;
};

// What a block chain holds, block by block: each area's capacity, read and
// write positions and its bytes up to the write position.
struct CBlockShape {
  size_t capacity, read, write;
  std::string bytes;
  bool operator==(const CBlockShape& o) const {
    return capacity == o.capacity && read == o.read && write == o.write && bytes == o.bytes;
  }
};

// Works the positions out from sizes alone: a block of capacity 48 with 18 bytes of space and 26
// unread has its write position at 30 and its read position at 4. A null chain gives an empty
// vector.
std::vector<CBlockShape> ShapeOf(const CYMMessageBlock* chain) {
  std::vector<CBlockShape> out;
  for (const CYMMessageBlock* b = chain; b; b = b->GetNext()) {
    CBlockShape s;
    s.capacity = b->GetTopLevelCapacity();
    s.write = s.capacity - b->GetTopLevelSpace();
    s.read = s.write - b->GetTopLevelLength();
    // Steps back from the read pointer to the start of the block, so the bytes already read are
    // compared too and a copy must keep them.
    s.bytes.assign(b->GetTopLevelReadPtr() - s.read, s.write);
    out.push_back(s);
  }
  return out;
}

// Without a memory argument the block allocates its own storage. The text must fit in the capacity
// and `read` must not pass the text's length. The caller takes the block over and frees it, alone
// or as part of a chain.
CYMMessageBlock* Owned(const std::string& text, size_t capacity, size_t read) {
  auto* b = new CYMMessageBlock(capacity);
  b->Write(text.data(), text.size());
  b->AdvanceTopLevelReadPtr(read);
  return b;
}

// Collects into a sorted map, so two parameter sets compare equal whatever order DumpParams visits
// them in.
std::map<std::string, std::string> EntriesOf(const XMLParams& params) {
  std::map<std::string, std::string> out;
  params.DumpParams([&](const CYMString& n, const CYMString& v) { out[n] = v; });
  return out;
}

}  // namespace

TEST(PackedChain, AChainComesBackAsTheCallerHadItAfterTheCallerChangedAndFreedIt) {
  struct Case {
    const char* what;
    std::function<CYMMessageBlock*(char* callerMemory)> make;
  };
  const Case cases[] = {
      {"caller memory, partly read",
       [](char* mem) {
         for (int i = 0; i < 48; ++i) mem[i] = static_cast<char>('a' + i % 26);
         // Only 30 of the 48 bytes count as written, which leaves a tail of 18 that the copy must
         // still offer as space.
         auto* b = new CYMMessageBlock(48, mem, CYMMessageBlock::DONT_DELETE, 30);
         b->AdvanceTopLevelReadPtr(4);
         return b;
       }},
      {"two owned blocks, the second partly read",
       [](char*) {
         CYMMessageBlock* b = Owned("first", 8, 0);
         // The explicit length 7 keeps the zero byte inside the text; without it the string would
         // end at "se". Reading 3 bytes moves past that zero and leaves "cond" unread.
         b->Append(Owned(std::string("se\0cond", 7), 20, 3));
         return b;
       }},
      {"an empty block", [](char*) { return new CYMMessageBlock(0); }},
      {"more blocks than are copied",
       [](char*) {
         CYMMessageBlock* b = Owned("0", 4, 0);
         // Makes six blocks in all. The last five hold one byte that is already read, so blocks
         // with nothing left to read must come back as well.
         for (int i = 1; i < 6; ++i) b->Append(Owned(std::to_string(i), 4, 1));
         return b;
       }},
      {"more bytes than are copied", [](char*) { return Owned(std::string(3000, 'z'), 3000, 100); }},
      {"caller memory larger than is copied",
       [](char* mem) {
         memset(mem, 'm', 512);
         return new CYMMessageBlock(512, mem, CYMMessageBlock::DONT_DELETE, 512);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<char[]> memory(new char[512]);
    CYMMessageBlock* chain = c.make(memory.get());
    // The snapshot has to be taken before Pack, because the chain and its memory are gone by the
    // time of the comparison.
    std::vector<CBlockShape> before = ShapeOf(chain);
    CXmlPackedChain packed;
    packed.Pack(*chain);
    // The caller reuses its memory and frees its blocks at once.
    memset(memory.get(), 'X', 512);
    // From here on a holder that had kept a pointer into the chain or into the caller's memory
    // would read freed or overwritten bytes, and the comparison below would not match.
    chain->DestroyChained();
    memory.reset();
    CYMMessageBlock* taken = packed.Take();
    ASSERT_NE(nullptr, taken);
    EXPECT_EQ(before, ShapeOf(taken));
    for (CYMMessageBlock* b = taken; b; b = b->GetNext()) EXPECT_EQ(0u, b->GetFlags());  // owned copies
    EXPECT_EQ(nullptr, packed.Take());  // taken once
    taken->DestroyChained();
  }
  // A holder destroyed untaken frees what it held, either way.
  for (size_t size : {16, 3000}) {
    CYMMessageBlock block(size);
    CXmlPackedChain packed;
    packed.Pack(block);
  }
}

TEST(PackedParams, EntriesOfAnySizeComeBackWhole) {
  // sets[0] stays empty on purpose: packing no entries must give none back.
  std::vector<XMLParams> sets(4);
  sets[1].AddParam("eventdata", "0123456789");
  sets[1].AddParam("xid", "42");
  sets[2].AddParam("", "no name");
  // Both strings carry zero bytes, 4 and 3 bytes long by explicit length, so a packing that
  // measured text up to the first zero would cut them short.
  sets[2].AddParam(CYMString("n\0ul", 4), CYMString("v\0\0", 3));
  sets[2].AddParam("empty", "");
  // Values of 50 to 89 bytes, 2780 in total, plus 190 bytes of names: about 3000 bytes in 40
  // entries, against a handful in the other sets.
  for (int i = 0; i < 40; ++i) sets[3].AddParam("key" + std::to_string(i), std::string(50 + i, 'a' + i % 26));
  for (XMLParams& original : sets) {
    SCOPED_TRACE(original.GetCount());
    // Taken before "later" is added, so the comparison fails if the packed form still refers to
    // the caller's map.
    auto expected = EntriesOf(original);
    CXmlPackedParams packed;
    packed.Pack(original);
    original.AddParam("later", "change");  // the caller's map is its own again
    XMLParams out;
    packed.Unpack(out);
    EXPECT_EQ(expected, EntriesOf(out));
  }
  // Unpacking adds to what a map holds; a name it has takes the new value.
  XMLParams one;
  one.AddParam("a", "new");
  CXmlPackedParams packed;
  packed.Pack(one);
  XMLParams target;
  target.AddParam("a", "old");
  target.AddParam("b", "kept");
  packed.Unpack(target);
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "new"}, {"b", "kept"}}), EntriesOf(target));
}

TEST_F(MessageTest, WaitingCallersAreReleasedWhenTheEngineThreadTakesNoMessages) {
  CYMThread* given = nullptr;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(given));
  CYMAutoPtr<IMarkVm> engine = NewEngine();
  ASSERT_EQ(CYM_OK, engine->StartEngine(m_page, nullptr, given));
  EXPECT_EQ(given, AsEngine(engine)->GetEngineThread());
  // The thread the host gave stops: its queue refuses every message, which
  // is destroyed without running and releases its caller.
  given->Stop();
  // Joining makes sure the thread has left its loop before the first call below; otherwise a
  // message might still be taken and run.
  given->Join();
  std::atomic<bool> done{false};
  uint64_t bundle = 0;
  int destroyed = -1, stopped = -1, posted = -1, sent = -1;
  CYMString report = "x";
  CYMThread* caller = nullptr;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(caller));
  // The calls are made on a thread of their own, so that one which is not released shows up as a
  // failed wait and not as a hung test.
  zolm_test::PostTo(caller, [&] {
    XMLParams params;
    CYMMessageBlock block(0);
    bundle = engine->CreateBundleAPP(m_page, params);
    destroyed = engine->DestroyBundleAPP(0);
    report = engine->PrintObjectInfo();
    posted = engine->PostXMLEvent(0, 0, "e", params, block);
    sent = engine->SendXMLEvent(0, 0, "e", params, block);
    stopped = engine->StoptEngine();
    done = true;
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 10000));
  // A refused creation gives the id with all bits set, which is -1 converted to an unsigned 64-bit
  // value. Zero would not do as a failure mark, since it is the id of the main bundle.
  EXPECT_EQ(static_cast<uint64_t>(-1), bundle);
  EXPECT_EQ(CYM_ERROR_FAILURE, destroyed);
  EXPECT_EQ("", report);
  EXPECT_EQ(CYM_ERROR_FAILURE, posted);
  EXPECT_EQ(CYM_ERROR_FAILURE, sent);
  EXPECT_EQ(0, stopped);
  CYMThreadManager::Instance()->DestroyThread(caller);
  engine.Reset();  // a given thread is not the engine's to destroy
  CYMThreadManager::Instance()->DestroyThread(given);
}

TEST_F(MessageTest, AnInterEventWhoseBundleIsGoneIsReleased) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  uint64_t pushedId = 0;
  int pushed = -1, nullPush = -1, nullProcess = -1;
  // The event is created and pushed on the engine thread. No session 55 exists, so the queued
  // message finds no bundle to deliver to. Its object id is kept as a number because the pointer
  // is of no use once the event is released.
  OnEngine(engine, [&] {
    CXmlEvent* event = static_cast<CXmlEvent*>(vm->CreateDataType(OBJ_EVENT));
    event->SetName("orphan");
    event->SetSessionID(55);
    pushedId = event->GetObjectId();
    pushed = vm->GetContainer().PushEvent(event);
    nullPush = vm->GetContainer().PushEvent(nullptr);
    CXmlInterEventMsg empty(vm, nullptr);
    nullProcess = empty.ProcessMsg();
  });
  EXPECT_EQ(0, pushed);
  EXPECT_EQ(CYM_ERROR_FAILURE, nullPush);
  EXPECT_EQ(CYM_ERROR_FAILURE, nullProcess);
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "after", params, block));  // the pushed event has run by now
  EXPECT_EQ(nullptr, vm->GetClassObject(pushedId));
  // No handler saw the event, so it was released without being delivered.
  EXPECT_TRUE(EventLog().Of(vm, "orphan").empty());
}

TEST_F(MessageTest, AnEventMessageFiresOrDestroysTheEventItCarries) {
  CYMAutoPtr<IMarkVm> engine = NewEngine();
  int fired = 0, destroyed = 0;
  {
    CYMXmlEventMsg message(AsEngine(engine));
    // The message takes the event over: the test keeps no pointer and leaves the freeing to the
    // message.
    message.SetIYMEvent(new CCountingEvent(&fired, &destroyed));
    EXPECT_EQ(1, message.GetType());
    EXPECT_EQ(7, message.ProcessMsg());
    EXPECT_EQ(CYM_OK, message.ProcessMsg());  // forgotten after firing
  }
  EXPECT_EQ(1, fired);
  EXPECT_EQ(1, destroyed);
  {
    CYMXmlEventMsg message(AsEngine(engine));
    message.SetIYMEvent(new CCountingEvent(&fired, &destroyed));
    message.SetIYMEvent(new CCountingEvent(&fired, &destroyed));  // replaces: the first is destroyed
    EXPECT_EQ(2, destroyed);
  }
  // The second message is not processed, so the fired count stays at 1. The three destructions are
  // the fired event, the replaced one and the one still held when the message went out of scope.
  EXPECT_EQ(1, fired);
  EXPECT_EQ(3, destroyed);
}

// The test thread is the engine's home thread here, so posted calls wait until PumpUntil runs this
// thread's queue. A call with a registered handler goes to that handler; one without goes to the
// sink.
TEST_F(MessageTest, RemoteEventCallsRunOnTheHomeThread) {
  CRecordingSink sink;
  CYMAutoPtr<IMarkVm> engine = StartedEngine(&sink);
  CMarkVm* vm = AsEngine(engine);
  std::string seen;
  std::thread::id handlerThread;
  ASSERT_EQ(CYM_OK, IMarkVmEventHandler::Instance()->RegisterRemoteMethodHandler(
                   "registered", [&](IMarkVm* e, uint64_t bundle, uint64_t object, CYMString method, XMLParams& p,
                                     CYMMessageBlock& block) {
                     // Joins every argument into one string, so a single comparison covers them
                     // all: bundle 2, object 9, p = "v" and the block "abc" give
                     // "registered/2/9/v/abc/engine".
                     seen = method + "/" + U64ToStr(bundle) + "/" + U64ToStr(object) + "/" + p.GetParam("p") + "/" +
                            block.FlattenChained() + (e == vm ? "/engine" : "/other");
                     handlerThread = std::this_thread::get_id();
                   }));
  IYMEventQueue* home = vm->GetHomeThread()->GetEventQueue();
  XMLParams params;
  params.AddParam("p", "v");
  for (const char* method : {"registered", "unregistered"}) {
    CYMMessageBlock* block = new CYMMessageBlock(3);
    block->Write("abc", 3);
    // The message keeps its own copies: the caller's go at once.
    home->PostEvent(new CXmlRemoteCallRequestMsg(vm, 2, method, params, block, 9), 1);
    block->DestroyChained();
  }
  // Neither message has run yet, as this thread has not pumped. Seeing "v" afterwards shows that
  // each message copied the parameters when it was constructed.
  params.AddParam("p", "changed");
  // Waiting for the sink alone is enough, because the unregistered call was posted after the
  // registered one.
  ASSERT_TRUE(PumpUntil([&] { return !sink.Get(sink.m_remote).empty(); }));
  EXPECT_EQ("registered/2/9/v/abc/engine", seen);
  EXPECT_EQ(std::this_thread::get_id(), handlerThread);
  EXPECT_EQ((std::vector<CYMString>{"unregistered/2/9/v/abc"}), sink.Get(sink.m_remote));
  EXPECT_EQ(std::this_thread::get_id(), sink.Get(sink.m_remoteThread));
}

TEST_F(MessageTest, QueuedMessagesKeepTheirEngineAlive) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  // The id is read while the engine is still held; after Reset it is the only way to find this
  // engine's entries in the event log.
  uint64_t id = engine->GetXmlThreadId();
  std::atomic<bool> gate{false};
  OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
    // Holds the engine thread in the first handler until the host has let go, so "second" and
    // "third" are surely still queued at that moment.
    if (event->GetName() == "first") WaitUntil([&] { return gate.load(); });
  };
  XMLParams params;
  CYMMessageBlock block(0);
  for (const char* name : {"first", "second", "third"}) ASSERT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, name, params, block));
  // The host lets go while its events wait in the queue; they still run, and
  // the last of them takes the engine with it, on the engine thread.
  engine.Reset();
  gate = true;
  ASSERT_TRUE(WaitUntil([&] { return EventLog().OfId(id, "third").size() == 1; }));
  // Pumps this thread's queue while it waits, unlike WaitUntil, until the thread manager no longer
  // knows an engine thread.
  EXPECT_TRUE(PumpUntil([] { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_TASK) == nullptr; }));
  EXPECT_EQ(4u, EventLog().OfId(id).size());  // with the start-up
}

namespace {

// A host bundle that counts its destruction: the engine's final clean-up
// ends its bundles.
std::atomic<int> g_bundlesGone{0};
class CCountedSession : public CHostSession {
 public:
  explicit CCountedSession(CMarkVm* engine) : CHostSession(engine) {}
  ~CCountedSession() override { ++g_bundlesGone; }
};

}  // namespace

TEST_F(MessageTest, AnEngineOnAGivenThreadOutlivesItsQueuedEventsAndGoesAfterThem) {
  // The thread runs on after the events, or stops in the handler of the
  // last one (what is still queued is then destroyed unrun).
  for (bool stopInLast : {false, true}) {
    SCOPED_TRACE(stopInLast ? "the thread stops" : "the thread runs on");
    CYMThread* given = nullptr;
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->CreateTaskThread(given));
    CYMAutoPtr<IMarkVm> engine = NewEngine();
    // Must come before StartEngine, which creates the main bundle; set later, that bundle would be
    // an ordinary session and its end would not be counted.
    AsEngine(engine)->GetObjectManager()->SetCreateOperation(
        OBJ_SESSION, [](CMarkVm* vm) -> CValueObject* { return new CCountedSession(vm); });
    ASSERT_EQ(CYM_OK, engine->StartEngine(m_page, nullptr, given));
    uint64_t id = engine->GetXmlThreadId();
    g_bundlesGone = 0;
    std::atomic<bool> gate{false};
    std::atomic<int> goneInHandlers{0};
    OnEvent() = [&](CXmlSession*, CXmlEvent* event) {
      // Adds up the bundles gone at the start of each handler. A sum of 0 at the end shows that
      // the engine was still whole when each event ran.
      goneInHandlers += g_bundlesGone.load();
      if (event->GetName() == "first") WaitUntil([&] { return gate.load(); });
      if (event->GetName() == "third" && stopInLast) given->Stop();
    };
    XMLParams params;
    CYMMessageBlock block(0);
    for (const char* name : {"first", "second", "third"}) {
      ASSERT_EQ(CYM_OK, engine->PostXMLEvent(0, 0, name, params, block));
    }
    engine.Reset();
    gate = true;
    ASSERT_TRUE(WaitUntil([&] { return EventLog().OfId(id, "third").size() == 1; }));
    // The engine went after its events, without a further post.
    EXPECT_TRUE(WaitUntil([] { return g_bundlesGone.load() == 1; }));
    EXPECT_EQ(0, goneInHandlers.load());
    if (!stopInLast) {
      // The thread is the host's: it runs on.
      EXPECT_EQ(5, zolm_test::RunOn(given, [] { return 5; }));
    }
    // The handler captures this pass's local variables by reference, so it is dropped before they
    // go out of scope.
    OnEvent() = nullptr;
    CYMThreadManager::Instance()->DestroyThread(given);
    // Destroying the thread must not end the bundle a second time, even when it was stopped with
    // work still queued.
    EXPECT_EQ(1, g_bundlesGone.load());
  }
}

TEST_F(MessageTest, LogAndPrintMessagesReachTheEngine) {
  CYMAutoPtr<IMarkVm> engine = StartedEngine();
  CMarkVm* vm = AsEngine(engine);
  zolm_test::CaptureStdout();
  zolm_test::RunOn(vm->GetEngineThread(), [&] {
    CXmlLogMsg log(vm, "a script line", 3);
    return log.OnEventFire();
  });
  std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("a script line\n"));
  CYMString report = engine->PrintObjectInfo();
  // Pins the number of lines in the report, so a change to what the report prints has to change
  // this number too.
  EXPECT_EQ(83, std::count(report.begin(), report.end(), '\n'));
}

TEST_F(MessageTest, RunSimpleWorkIsCarriedToTheEngineThread) {
  CRecordingSink sink;
  CYMAutoPtr<IMarkVm> unstarted = NewEngine();
  EXPECT_EQ(CYM_ERROR_FAILURE, unstarted->MoxLangRunSimpleString("<moxlang/>"));
  EXPECT_EQ(CYM_ERROR_FAILURE, unstarted->MoxLangRunSimpleFile(m_page));
  EXPECT_EQ(CYM_ERROR_FAILURE, unstarted->RunXmlFuntion("main"));

  CYMAutoPtr<IMarkVm> engine = StartedEngine(&sink);
  CMarkVm* vm = AsEngine(engine);
  // From a host thread: posted, 0.
  EXPECT_EQ(CYM_OK, engine->MoxLangRunSimpleFile(m_page));
  EXPECT_EQ(CYM_OK, engine->MoxLangRunSimpleString("<moxlang scope=\"application\"/>"));
  EXPECT_EQ(CYM_OK, engine->RunXmlFuntion("main"));
  XMLParams params;
  CYMMessageBlock block(0);
  ASSERT_EQ(CYM_OK, engine->SendXMLEvent(0, 0, "flush", params, block));
  // The file and the text ran as short-lived bundles: started, then
  // deleted, each under a fresh id that went back to the allocator.
  std::vector<CEventRecord> started = EventLog().Of(vm, "bundleapp.startup");
  // The three start-ups are the main page, the file and the text. RunXmlFuntion adds none, since
  // it creates no bundle.
  ASSERT_EQ(3u, started.size());
  EXPECT_EQ(2u, started[1].session);
  EXPECT_EQ(2u, started[2].session);
  EXPECT_EQ((std::vector<uint64_t>{2, 2}), sink.Get(sink.m_destroyed));
  EXPECT_TRUE(sink.Get(sink.m_created).empty());  // this form does not tell the host
  EXPECT_EQ(nullptr, vm->GetContainer().LookupSession(2));

  // On the engine thread the same calls run at once and return the real result.
  int results[5] = {-1, -1, -1, -1, -1};
  OnEngine(engine, [&] {
    results[0] = vm->MoxLangRunSimpleFile(m_page);
    results[1] = vm->MoxLangRunSimpleFile("");
    results[2] = vm->MoxLangRunSimpleString("<moxlang/>");  // a page without scope does not run
    results[3] = vm->RunXmlFuntion("main");                 // the main page defines no "main"
    results[4] = vm->RunXmlFuntion("");
  });
  EXPECT_EQ((std::vector<int>{0, CYM_ERROR_FAILURE, CYM_ERROR_FAILURE, CYM_ERROR_FAILURE, CYM_ERROR_FAILURE}), std::vector<int>(results, results + 5));
  // The bundle ids of the runs went back to the allocator.
  EXPECT_EQ(2u, vm->AllocBundleId());
}
