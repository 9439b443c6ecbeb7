// The listen-node table, the request queue, the named shared-memory
// segment and the UDP socket wrapper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ZOLMListenNode.h"
#include "ZOLMShareMemory.h"
#include "ZOLMSimpleMessageQueue.h"
#include "ZOLMUDPTransport.h"
#include "ZOLMUtils.h"
#include "testsupport.h"
#include "tlayer/YMConnectionManager.h"

using namespace zolm::utils;

namespace {

// Builds a record whose ids are fixed at 1, 2, 3 and 5, so pno alone decides whether two items
// share a key. The addresses take no part in the key.
CZOLMListenNodeItem Item(uint16_t pno, const char* privateIp, const char* publicIp) {
  CZOLMListenNodeItem item;
  item.SetDatacenterid(1);
  item.SetClusterid(2);
  item.SetNodeId(3);
  item.SetPno(pno);
  item.SetServiceno(5);
  item.SetListenPrivateIP(CYMInetAddr(privateIp));
  item.SetListenPublicIP(CYMInetAddr(publicIp));
  return item;
}

// A path that does not exist gives false just like one that is no folder, so the tests can use it
// to check for removal.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Maps the child's end to one number: its own exit code, 100 plus the signal number if a signal
// killed it, or -1 if waiting failed. A child ended by signal 11 gives 111, which cannot be
// confused with the codes 3 to 5 used below.
int WaitChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Listen-node table

TEST(ListenNodeTest, RecordsAreKeyedByNodeJobAndServer) {
  CZOLMListenNodeManager table;
  CZOLMListenNodeItem first = Item(4, "10.0.0.1:80", "10.0.0.1:80");
  CZOLMListenNodeItem second = Item(4, "10.0.0.2:80", "192.0.2.7:80");
  EXPECT_EQ(0, table.AddListenNotify(first));
  EXPECT_EQ(0, table.AddListenNotify(second));  // same key: replaces
  EXPECT_EQ(1u, table.GetSize());

  CZOLMListenNodeKey key(1, 2, 3, 4, 5);
  CZOLMListenNodeItem found;
  ASSERT_EQ(0, table.FindListenNotify(key, found));
  EXPECT_EQ(second, found);
  EXPECT_NE(first, found);
  EXPECT_EQ(0, table.LookupListenNotify(key));

  // Differs from the stored key in the last field only. The three calls report an absent record
  // with three different codes, so a caller cannot test for one common value. LookupListenNotify
  // in particular returns 0 when the key is present and CYM_ERROR_FOUND when it is not.
  CZOLMListenNodeKey absent(1, 2, 3, 4, 6);
  EXPECT_EQ(CYM_ERROR_FAILURE, table.RemoveListenNotify(absent));
  EXPECT_EQ(CYM_ERROR_FOUND, table.LookupListenNotify(absent));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, table.FindListenNotify(absent, found));

  CZOLMListenNodeItem other = Item(9, "10.0.0.3:1", "0.0.0.0:1");
  table.AddListenNotify(other);
  int seen = 0;
  table.DumpStartListenItem([&](const CZOLMListenNodeItem& item) {
    ++seen;
    // Either record is accepted at each call, so the test does not depend on the order in which
    // the table is walked.
    EXPECT_TRUE(item == second || item == other);
  });
  EXPECT_EQ(2, seen);
  EXPECT_EQ(2u, table.GetMap().size());

  zolm_test::CaptureStdout();
  CZOLMListenNodeManager::PrintAllMap(table.GetMap());
  const std::string printed = zolm_test::GetCapturedStdout();
  EXPECT_EQ(0u, printed.find("ZOLMListenNodeManager::PrintAllMap\n"));
  EXPECT_NE(std::string::npos, printed.find("key jno = 9\nkey nodeid = 3\nvalue clusterid = 2\n"));
  EXPECT_NE(std::string::npos, printed.find("value listenprivateip = 10.0.0.2\nvalue listenpublicip = 192.0.2.7\n"));

  EXPECT_EQ(0, table.RemoveListenNotify(key));
  // The record with pno 9 is still in the table at this point, so ClearMap has something to
  // remove.
  table.ClearMap();
  EXPECT_EQ(0u, table.GetSize());
}

TEST(ListenNodeTest, PublicChannelNeedsADistinctSetPublicAddress) {
  EXPECT_FALSE(Item(1, "10.0.0.1:80", "0.0.0.0:80").IsPublicChannel());
  EXPECT_FALSE(Item(1, "10.0.0.1:80", "10.0.0.1:90").IsPublicChannel());
  EXPECT_TRUE(Item(1, "10.0.0.1:80", "192.0.2.7:80").IsPublicChannel());
  // The key hash covers every field.
  CZOLMListenNodeKeyHashFun hash;
  // The two keys hold the same numbers with the last two swapped, so a hash that merely added or
  // XORed the fields would give equal results.
  EXPECT_NE(hash(CZOLMListenNodeKey(1, 2, 3, 4, 5)), hash(CZOLMListenNodeKey(1, 2, 3, 5, 4)));
}

// ---------------------------------------------------------------------------
// Request queue

namespace {

// Keeps a copy of each request as it is sent, so tests can count the sends later. The record is
// made before onSend runs, because that hook may call back into the queue and cause a nested send.
class QueueSink : public CZOLMSimpleMessageQueueSink {
 public:
  int OnSendRequest(void* cookie, const char* data, size_t size) override {
    sends.emplace_back(data, size);
    cookies.push_back(cookie);
    if (onSend) onSend(std::string(data, size));
    return 0;
  }
  void OnRequestExpired(uint32_t id, void* cookie) override { expired.emplace_back(id, cookie); }

  std::vector<std::string> sends;
  std::vector<void*> cookies;
  std::vector<std::pair<uint32_t, void*>> expired;
  std::function<void(const std::string&)> onSend;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_queue.reset(new CZOLMSimpleMessageQueue());
    ASSERT_TRUE(m_queue->IsScheduled());
    m_queue->Init(&m_sink);
  }
  // One retransmission pass, as the timer runs it.
  void Tick() { m_queue->OnTimer(nullptr); }
  size_t SendsOf(const std::string& data) const {
    size_t n = 0;
    for (const std::string& s : m_sink.sends) n += s == data;
    return n;
  }

  // The sink is declared before the queue and so is destroyed after it, which keeps the queue's
  // pointer to it valid for as long as the queue exists.
  QueueSink m_sink;
  std::unique_ptr<CZOLMSimpleMessageQueue> m_queue;
  int m_cookie = 0;
};

}  // namespace

// A request never answered is sent 11 times in all, dropped after its 11th
// send and reported to the owner; one answered early is not sent again.
TEST_F(QueueTest, UnansweredRequestIsSentElevenTimesThenReported) {
  ASSERT_EQ(0, m_queue->PostRequest(7, "lost", 4, &m_cookie));
  ASSERT_EQ(0, m_queue->PostRequest(8, "answered", 8, nullptr));
  EXPECT_EQ(1u, SendsOf("lost"));
  EXPECT_EQ(&m_cookie, m_sink.cookies.front());
  EXPECT_EQ(0, m_queue->RcvResponse(8));
  EXPECT_EQ(0, m_queue->RcvResponse(99));  // no such request: nothing changes
  EXPECT_EQ(1u, m_queue->GetPendingCount());

  // Posting already sent the request once, so nine passes bring the count to 10. The tenth pass
  // makes the 11th send and, within the same pass, drops the request and reports it.
  for (int tick = 1; tick <= 9; ++tick) Tick();
  EXPECT_EQ(10u, SendsOf("lost"));
  EXPECT_TRUE(m_sink.expired.empty());
  Tick();
  EXPECT_EQ(11u, SendsOf("lost"));
  EXPECT_EQ(1u, SendsOf("answered"));
  ASSERT_EQ(1u, m_sink.expired.size());
  EXPECT_EQ(7u, m_sink.expired[0].first);
  EXPECT_EQ(&m_cookie, m_sink.expired[0].second);
  EXPECT_EQ(0u, m_queue->GetPendingCount());
  Tick();
  EXPECT_EQ(11u, SendsOf("lost"));
}

// Ids are the caller's: two requests with one id go with one answer, also
// when the answer comes from inside a send of the pass.
TEST_F(QueueTest, AnswersInsideAPassAndSharedIdsAreSafe) {
  ASSERT_EQ(0, m_queue->PostRequest(1, "a", 1, nullptr));
  ASSERT_EQ(0, m_queue->PostRequest(1, "b", 1, nullptr));
  ASSERT_EQ(0, m_queue->PostRequest(2, "c", 1, nullptr));
  // The hook is installed after the three posts, so their first sends do not trigger it. Posting
  // "d" from inside it calls the hook again, but "d" matches neither condition and the nesting
  // ends there.
  m_sink.onSend = [&](const std::string& data) {
    if (data == "a") m_queue->RcvResponse(1);
    if (data == "c") m_queue->PostRequest(3, "d", 1, nullptr);
  };
  Tick();
  // Without this the next pass would post another "d" each time "c" is sent.
  m_sink.onSend = nullptr;
  // "b" was answered before its turn; "d" was sent once when posted.
  EXPECT_EQ(2u, SendsOf("a"));
  // The answer to id 1 arrives while "a" is being sent and removes "b" as well, so the pass must
  // cope with entries vanishing ahead of it. Likewise "d", added during the pass, is not sent
  // again until the next one, which leaves "c" and "d" pending.
  EXPECT_EQ(1u, SendsOf("b"));
  EXPECT_EQ(1u, SendsOf("d"));
  EXPECT_EQ(2u, m_queue->GetPendingCount());
  Tick();
  EXPECT_EQ(2u, SendsOf("a"));
  EXPECT_EQ(3u, SendsOf("c"));
  EXPECT_EQ(2u, SendsOf("d"));
}

// A queue without Init has nobody to send through, so the request is refused outright and not
// stored for later.
TEST_F(QueueTest, PostingWithoutASinkIsRefused) {
  CZOLMSimpleMessageQueue queue;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, queue.PostRequest(1, "x", 1, nullptr));
  EXPECT_EQ(0u, queue.GetPendingCount());
}

// The timer sends again 2 seconds after the post, on the queue's thread.
TEST_F(QueueTest, TimerSendsAgainAfterTwoSeconds) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, m_queue->PostRequest(5, "again", 5, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return SendsOf("again") == 2; }, 5000));
  // The lower bound is set below the two seconds to leave room for timer inaccuracy, yet it still
  // rules out an immediate second send.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// ---------------------------------------------------------------------------
// Named shared-memory segment

namespace {

// Both processes view the segment through this layout. It holds no pointers, since each process
// may map the segment at a different address.
struct Shared {
  uint32_t counter;
  char note[32];
};

class ShareMemoryTest : public ::testing::Test {
 protected:
  std::string KeyPath(const std::string& name) const {
    return GetZOLMRootSystem() + "/zolm/shm/zolmshmm/zolm_shm_" + name;
  }
  void TearDown() override {
    // Runs while m_root still exists, as members are destroyed only after TearDown. Tests add a
    // name before creating its segment, so that cleanup also happens when an assertion ends the
    // test early.
    for (const std::string& name : m_names) CYMShmBase::Remove(KeyPath(name).c_str());
  }
  zolm_test::TempRoot m_root;
  std::vector<std::string> m_names;
};

}  // namespace

// Two processes naming the same segment share its bytes under its lock;
// the last release of the object that made the key folder removes it.
TEST_F(ShareMemoryTest, TwoProcessesShareTheNamedSegment) {
  m_names.push_back("pair");
  CYMAutoPtr<CZOLMShareMemory> memory;
  ASSERT_EQ(0, CreateMemory(memory, "pair", sizeof(Shared)));
  ASSERT_TRUE(memory);
  EXPECT_EQ(1u, memory->GetReference());
  EXPECT_EQ(KeyPath("pair"), memory->GetKeyPath());
  EXPECT_TRUE(IsDir(KeyPath("pair")));

  // The child opens the segment by name with an object of its own. It leaves through _exit so that
  // neither the test framework's exit work nor the destructor of the inherited memory object runs
  // there. Its codes tell failures apart: 3 for creation, 4 for the lock, 5 for a vanished key
  // folder.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CYMAutoPtr<CZOLMShareMemory> mine;
    if (CreateMemory(mine, "pair", sizeof(Shared)) != 0) _exit(3);
    for (int i = 0; i < 1000; ++i) {
      auto* s = static_cast<Shared*>(mine->MemLock());
      if (!s) _exit(4);
      ++s->counter;
      mine->MemUnlock();
    }
    auto* s = static_cast<Shared*>(mine->MemLock());
    strcpy(s->note, "from the child");
    mine->MemUnlock();
    mine.Reset();  // not the key folder's maker: the folder stays
    _exit(IsDir(KeyPath("pair")) ? 0 : 5);
  }
  for (int i = 0; i < 1000; ++i) {
    auto* s = static_cast<Shared*>(memory->MemLock());
    ASSERT_NE(nullptr, s);
    // The increment is a separate read and write, and the child performs its own thousand at the
    // same time. Only the lock prevents lost updates, so the total of 2000 below tests the lock,
    // and also that a new segment starts at zero.
    ++s->counter;
    memory->MemUnlock();
  }
  ASSERT_EQ(0, WaitChild(child));
  auto* s = static_cast<Shared*>(memory->MemLock());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2000u, s->counter);
  EXPECT_STREQ("from the child", s->note);
  memory->MemUnlock();

  memory.Reset();
  EXPECT_FALSE(IsDir(KeyPath("pair")));
}

// A slash is refused, and so is ".." anywhere in the name, even in "x..y", which would be a valid
// folder name. createshm gives the precise error, while CreateMemory reports every one of these as
// a plain failure and leaves the pointer empty.
TEST_F(ShareMemoryTest, NamesMustStayInsideTheKeyFolder) {
  for (const char* name : {"../escape", "a/b", "..", "x..y"}) {
    CYMAutoPtr<CZOLMShareMemory> memory(new CZOLMShareMemory(name, 64));
    EXPECT_EQ(static_cast<uint32_t>(CYM_ERROR_INVALID_ARG), memory->createshm()) << name;
    CYMAutoPtr<CZOLMShareMemory> out;
    EXPECT_EQ(CYM_ERROR_FAILURE, CreateMemory(out, name, 64)) << name;
    EXPECT_FALSE(out);
  }
  EXPECT_FALSE(IsDir(GetZOLMRootSystem() + "/zolm/shm/escape"));
  CYMAutoPtr<CZOLMShareMemory> out;
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateMemory(out, "", 64));
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateMemory(out, "empty", 0));
}

// A key folder that was there before the object is left in place.
TEST_F(ShareMemoryTest, ForeignKeyFolderIsKept) {
  m_names.push_back("kept");
  std::filesystem::create_directories(KeyPath("kept"));
  ASSERT_TRUE(IsDir(KeyPath("kept")));
  CYMAutoPtr<CZOLMShareMemory> memory;
  ASSERT_EQ(0, CreateMemory(memory, "kept", 16));
  memory.Reset();
  EXPECT_TRUE(IsDir(KeyPath("kept")));
}

// Does not use the fixture, because that would create a temporary root. The variable is removed
// for the whole process, so later code that needs a root has to set it again.
TEST(ShareMemoryRootTest, NoRootGivesAllBitsSet) {
  unsetenv("ZOLM_ROOT");
  CYMAutoPtr<CZOLMShareMemory> memory(new CZOLMShareMemory("x", 16));
  EXPECT_EQ(0xFFFFFFFFu, memory->createshm());
  CYMAutoPtr<CZOLMShareMemory> out;
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateMemory(out, "x", 16));
}

// ---------------------------------------------------------------------------
// UDP socket wrapper

namespace {

// The three vectors grow together, so one index describes the text, sender and thread of the same
// datagram.
class Receiver : public CZOLMUDPTransport {
 public:
  void OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) override {
    received.push_back(datagram.FlattenChained());
    senders.push_back(from);
    threads.push_back(pthread_self());
  }
  std::vector<std::string> received;
  std::vector<CYMInetAddr> senders;
  std::vector<pthread_t> threads;
};

}  // namespace

TEST(UDPTransportTest, SendsAndReceivesOnLoopback) {
  CYMThreadManager::Instance()->Init();
  ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
  Receiver a, b;
  // Port 0 lets the system pick a free port, so the test cannot collide with one in use. The real
  // addresses must then be asked for with GetBoundAddr.
  CYMInetAddr any("127.0.0.1:0");

  // Nothing is sent before a socket exists, and the caller hears it.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, a.SendData("x", 1, CYMInetAddr("127.0.0.1:9")));
  EXPECT_EQ(0, a.StoptListen());

  ASSERT_EQ(0, a.StartListen(any));
  ASSERT_EQ(0, b.StartListen(any));
  CYMInetAddr addrA, addrB;
  ASSERT_EQ(0, a.GetBoundAddr(addrA));
  ASSERT_EQ(0, b.GetBoundAddr(addrB));
  ASSERT_NE(0, addrB.GetPort());

  EXPECT_EQ(0, a.SendData("hello", 5, addrB));
  CYMMessageBlock block(5, "block", 0, 5);
  EXPECT_EQ(0, a.SendData(block, addrB));
  // Datagrams are delivered only while this thread pumps its events. This has to be an ASSERT, as
  // the lines below index both entries.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return b.received.size() == 2; }));
  EXPECT_EQ("hello", b.received[0]);
  EXPECT_EQ("block", b.received[1]);
  EXPECT_EQ(addrA, b.senders[0]);
  EXPECT_TRUE(pthread_equal(pthread_self(), b.threads[0]));

  // A send the socket cannot make is reported.
  EXPECT_NE(0, a.SendData("x", 1, CYMInetAddr("[::1]:9")));

  EXPECT_EQ(0, b.StoptListen());
  // Stopping twice is allowed and returns 0 again; afterwards sending is refused with the same
  // code as before the first StartListen.
  EXPECT_EQ(0, b.StoptListen());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, b.SendData("x", 1, addrA));
}
