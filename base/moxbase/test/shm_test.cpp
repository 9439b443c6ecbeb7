#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

struct Shared {
  uint64_t counter;
  uint32_t inside;      // 1 while someone is between lock and unlock
  uint32_t violations;  // times a locker found someone else inside
  char note[32];
};

// Increments the counter `rounds` times as a read-modify-write that only
// stays exact when the lock excludes the other process.
void Hammer(CYMShmBase& shm, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto* s = static_cast<Shared*>(shm.MemLock());
    if (!s) return;
    if (s->inside) ++s->violations;
    s->inside = 1;
    uint64_t v = s->counter;
    if (i % 16 == 0) sched_yield();
    s->counter = v + 1;
    s->inside = 0;
    shm.MemUnlock();
  }
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key folder removed, with its segment, at the end of the test.
struct Key {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/key";
  Key() {
    CYMFile::Mkdir(path.c_str());
    CYMShmBase::Remove(path.c_str());
  }
  ~Key() { CYMShmBase::Remove(path.c_str()); }
};

}  // namespace

TEST(CYMShmBase, TwoProcessesShareTheSegmentUnderTheLock) {
  Key key;
  const int kRounds = 20000;
  CYMShmBase shm;
  ASSERT_EQ(0, shm.Create(key.path.c_str(), sizeof(Shared)));
  ASSERT_GE(shm.GetSize(), sizeof(Shared));
  // Another spelling of the same path names the same segment.
  std::string other = key.dir.path() + "/./key/";
  EXPECT_EQ(CYMShmBase::GetShmName(key.path.c_str()), CYMShmBase::GetShmName(other.c_str()));
  EXPECT_EQ(0u, CYMShmBase::GetShmName(key.path.c_str()).find("/zolm-"));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CYMShmBase mine;
    if (mine.Create(other.c_str(), sizeof(Shared)) != 0) _exit(3);
    Hammer(mine, kRounds);
    auto* s = static_cast<Shared*>(mine.MemLock());
    if (!s) _exit(4);
    strcpy(s->note, "from the child");
    mine.MemUnlock();
    _exit(0);
  }
  Hammer(shm, kRounds);
  ASSERT_EQ(0, WaitChild(child));

  auto* s = static_cast<Shared*>(shm.MemLock());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2u * kRounds, s->counter);
  EXPECT_EQ(0u, s->violations);
  EXPECT_STREQ("from the child", s->note);
  EXPECT_EQ(0, shm.MemUnlock());

  // The content outlives every attachment until the segment is removed.
  EXPECT_EQ(0, shm.Close(1));
  EXPECT_FALSE(shm.IsOpen());
  ASSERT_EQ(0, shm.Create(key.path.c_str(), sizeof(Shared)));
  EXPECT_EQ(2u * kRounds, static_cast<Shared*>(shm.GetPtr())->counter);
  shm.Close();
  EXPECT_EQ(0, CYMShmBase::Remove(key.path.c_str()));
  EXPECT_NE(0, CYMShmBase::Remove(key.path.c_str()));
  ASSERT_EQ(0, shm.Create(key.path.c_str(), sizeof(Shared)));
  EXPECT_EQ(0u, static_cast<Shared*>(shm.GetPtr())->counter);
}

TEST(CYMShmBase, LockOfADeadHolderIsRecoveredAndSizesGrow) {
  Key key;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CYMShmBase mine;
    if (mine.Create(key.path.c_str(), 64) != 0) _exit(3);
    auto* s = static_cast<Shared*>(mine.MemLock());
    if (!s) _exit(4);
    strcpy(s->note, "died holding it");
    _exit(0);  // never unlocks
  }
  ASSERT_EQ(0, WaitChild(child));

  CYMShmBase shm;
  ASSERT_EQ(0, shm.Create(key.path.c_str(), 64));
  auto* s = static_cast<Shared*>(shm.MemLock());
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("died holding it", s->note);
  // A second lock by the same thread fails instead of hanging.
  EXPECT_EQ(nullptr, shm.MemLock());
  EXPECT_EQ(0, shm.MemUnlock());
  EXPECT_NE(0, shm.MemUnlock());

  // A later, larger request grows the segment and keeps its content.
  CYMShmBase big;
  ASSERT_EQ(0, big.Create(key.path.c_str(), 100000));
  EXPECT_GE(big.GetSize(), 100000u);
  s = static_cast<Shared*>(big.MemLock());
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("died holding it", s->note);
  static_cast<char*>(static_cast<void*>(s))[99999] = 'z';
  // Closing while holding the lock releases it for the others.
  big.Close();
  ASSERT_NE(nullptr, shm.MemLock());
  shm.MemUnlock();
}

// A caller holding the real path names the segment its other spellings
// name, without the path being resolved again.
TEST(CYMShmBase, ResolvedPathNamesTheSameSegment) {
  Key key;
  const CYMString real = OSAL_GetRealPath(key.path.c_str());
  ASSERT_FALSE(real.empty());
  const CYMString resolved = real.substr(0, real.size() - 1);  // no trailing '/'
  EXPECT_EQ(CYMShmBase::GetShmName((key.dir.path() + "/./key/").c_str()), CYMShmBase::GetShmNameResolved(resolved));
  CYMShmBase byPath, byReal;
  ASSERT_EQ(0, byPath.Create(key.path.c_str(), sizeof(Shared)));
  ASSERT_EQ(0, byReal.CreateResolved(resolved, sizeof(Shared)));
  strcpy(static_cast<Shared*>(byPath.GetPtr())->note, "shared");
  EXPECT_STREQ("shared", static_cast<Shared*>(byReal.GetPtr())->note);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, byReal.CreateResolved("relative/key", 16));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, byReal.CreateResolved(resolved, 0));
}

// A name is removed only while it names the segment the object holds; the
// segment stays usable through every attachment until the last one goes.
TEST(CYMShmBase, RemoveNameLeavesALaterSegmentOfTheSameName) {
  Key key;
  CYMShmBase first, peer;
  ASSERT_EQ(0, first.Create(key.path.c_str(), sizeof(Shared)));
  ASSERT_EQ(0, peer.Create(key.path.c_str(), sizeof(Shared)));
  ASSERT_EQ(CYM_OK, peer.RemoveName());
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, first.RemoveName());  // already gone
  strcpy(static_cast<Shared*>(first.GetPtr())->note, "still shared");
  EXPECT_STREQ("still shared", static_cast<Shared*>(peer.GetPtr())->note);

  // A new segment under the name: the old holders cannot remove its name.
  CYMShmBase later;
  ASSERT_EQ(0, later.Create(key.path.c_str(), sizeof(Shared)));
  EXPECT_STREQ("", static_cast<Shared*>(later.GetPtr())->note);
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, first.RemoveName());
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, peer.RemoveName());
  CYMShmBase again;
  ASSERT_EQ(0, again.Create(key.path.c_str(), sizeof(Shared)));
  strcpy(static_cast<Shared*>(again.GetPtr())->note, "later");
  EXPECT_STREQ("later", static_cast<Shared*>(later.GetPtr())->note);
  EXPECT_EQ(CYM_OK, again.RemoveName());
  EXPECT_NE(0, CYMShmBase::Remove(key.path.c_str()));

  CYMShmBase closed;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, closed.RemoveName());
}

// The attacher knows the segment it found, also after it grew it: its
// RemoveName takes that name away and no other.
TEST(CYMShmBase, AnAttacherThatGrewTheSegmentRemovesItsName) {
  Key key;
  CYMShmBase creator, grower;
  ASSERT_EQ(0, creator.Create(key.path.c_str(), 64));
  ASSERT_EQ(0, grower.Create(key.path.c_str(), 4096));
  ASSERT_EQ(4096u, grower.GetSize());
  strcpy(static_cast<char*>(creator.GetPtr()), "grown");
  EXPECT_STREQ("grown", static_cast<char*>(grower.GetPtr()));
  EXPECT_EQ(CYM_OK, grower.RemoveName());
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, creator.RemoveName());
  EXPECT_NE(0, CYMShmBase::Remove(key.path.c_str()));  // no name left
}

// Many more segments opened and closed than a process keeps mappings of:
// every segment still open keeps its own memory, and each new one maps its
// own object, whichever mappings were given back meanwhile.
TEST(CYMShmBase, SegmentsOpenedAndClosedInTurnKeepTheirOwnMemory) {
  zolm_test::TempDir dir;
  const int kSegments = 1500;
  const size_t kSizes[] = {64, 20480, 30000, 200000};  // the last is larger than any kept mapping
  std::vector<std::unique_ptr<CYMShmBase>> open;
  std::vector<std::string> paths;
  for (int i = 0; i < kSegments; ++i) {
    const std::string path = dir.path() + "/s" + std::to_string(i);
    auto shm = std::make_unique<CYMShmBase>();
    const size_t size = kSizes[i % 4];
    ASSERT_EQ(0, shm->Create(path.c_str(), size)) << i;
    char* area = static_cast<char*>(shm->GetPtr());
    ASSERT_EQ('\0', area[0]) << i;  // a fresh object, not an earlier mapping
    snprintf(area, 16, "seg %d", i);
    area[size - 1] = static_cast<char>(i);
    // Every seventh stays open to the end, the others close after the next one opened.
    if (i % 7 == 0) {
      open.push_back(std::move(shm));
      paths.push_back(path);
    } else {
      CYMShmBase other;
      ASSERT_EQ(0, other.Create(path.c_str(), size));
      EXPECT_STREQ(("seg " + std::to_string(i)).c_str(), static_cast<char*>(other.GetPtr()));
      shm->RemoveName();
    }
  }
  for (size_t k = 0; k < open.size(); ++k) {
    const int i = static_cast<int>(k) * 7;
    const char* area = static_cast<const char*>(open[k]->GetPtr());
    EXPECT_STREQ(("seg " + std::to_string(i)).c_str(), area);
    EXPECT_EQ(static_cast<char>(i), area[open[k]->GetSize() - 1]);
    CYMShmBase::Remove(paths[k].c_str());
  }
}

// Two processes make the same segments at the same moment: both always end
// on one object, and no object under a name of its own stays behind.
TEST(CYMShmBase, TwoCreatorsRacingForOneNameShareOneSegment) {
  zolm_test::TempDir dir;
  const int kRounds = 300;
  const auto path = [&](int i) { return dir.path() + "/race" + std::to_string(i); };
  const auto drafts = [](pid_t pid) {
    int n = 0;
    CYMDirectoryIterator it;
    CYMString name;
    bool isDir = false;
    if (it.Open("/dev/shm") != CYM_OK) return 0;
    const std::string mark = "." + std::to_string(pid) + ".";
    while (it.Next(name, isDir)) n += name.find(mark) != CYMString::npos ? 1 : 0;
    return n;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      CYMShmBase mine;
      if (mine.Create(path(i).c_str(), sizeof(Shared)) != 0) _exit(3);
      auto* s = static_cast<Shared*>(mine.MemLock());
      if (!s) _exit(4);
      ++s->counter;
      mine.MemUnlock();
    }
    _exit(0);
  }
  std::vector<std::unique_ptr<CYMShmBase>> mine;
  for (int i = 0; i < kRounds; ++i) {
    mine.push_back(std::make_unique<CYMShmBase>());
    ASSERT_EQ(0, mine.back()->Create(path(i).c_str(), sizeof(Shared))) << i;
    auto* s = static_cast<Shared*>(mine.back()->MemLock());
    ASSERT_NE(nullptr, s);
    ++s->counter;
    mine.back()->MemUnlock();
  }
  ASSERT_EQ(0, WaitChild(child));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(2u, static_cast<Shared*>(mine[i]->GetPtr())->counter) << i;
    EXPECT_EQ(CYM_OK, mine[i]->RemoveName()) << i;
  }
  EXPECT_EQ(0, drafts(getpid()));
  EXPECT_EQ(0, drafts(child));
}

TEST(CYMShmBase, BadArgumentsAndClosedSegment) {
  CYMShmBase shm;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, shm.Create("", 16));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, shm.Create(static_cast<const char*>(nullptr), 16));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, shm.Create("/tmp", 0));
  EXPECT_EQ(nullptr, shm.MemLock());
  EXPECT_EQ(CYM_ERROR_FAILURE, shm.MemUnlock());
  EXPECT_EQ(nullptr, shm.GetPtr());
  EXPECT_EQ(0, shm.Close(1));
  EXPECT_EQ("", CYMShmBase::GetShmName(""));
}

TEST(CYMShmSocket, ConnectedStreamAndAddressedPackets) {
  zolm_test::TempDir dir;
  CYMShmAddr listenAddr((dir.path() + "/l").c_str());
  CYMShmAddr clientAddr((dir.path() + "/c").c_str());

  CYMShmSocketStream listener, client, accepted;
  ASSERT_EQ(0, listener.Open(listenAddr, false));
  EXPECT_EQ(0, listener.BindSocket());
  ASSERT_EQ(0, client.Open(clientAddr, true));
  int rc = client.Connect(listenAddr);
  ASSERT_TRUE(rc == CYM_SOCKET_CONNECTED || rc == CYM_SOCKET_CONNECT_PENDING) << rc;

  CYMShmAddr peer;
  struct pollfd p = {listener.GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  ASSERT_EQ(0, listener.Accept(peer, accepted));
  EXPECT_EQ(clientAddr, peer);  // path and its value
  EXPECT_EQ(listenAddr, accepted.GetLocalAddr());
  EXPECT_EQ(clientAddr, accepted.GetRemoteAddr());
  EXPECT_EQ(-1, listener.Accept(peer, accepted));
  EXPECT_EQ(0, client.ConnectAccept());
  EXPECT_EQ(listenAddr, client.GetRemoteAddr());
  EXPECT_EQ(clientAddr, client.GetLocalAddr());

  char a[] = "stream", b[] = "-data";
  struct iovec iov[2] = {{a, 6}, {b, 5}};
  ASSERT_EQ(11, client.SendV(iov, 2));
  p = {accepted.GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  char buf[64];
  ASSERT_EQ(11, accepted.Recv(buf, sizeof(buf)));
  EXPECT_EQ("stream-data", std::string(buf, 11));

  // Packets: the sender's address comes with each datagram and answers back.
  CYMShmAddr serverAddr((dir.path() + "/ps").c_str());
  CYMShmAddr senderAddr((dir.path() + "/pc").c_str());
  CYMShmSocketPacket server, sender;
  ASSERT_EQ(0, server.Open(serverAddr, false));
  ASSERT_EQ(0, sender.Open(senderAddr, true));
  ASSERT_EQ(0, sender.Connect(serverAddr));
  EXPECT_EQ(serverAddr, sender.GetRemoteAddr());
  EXPECT_EQ(0, server.CreateShm(senderAddr.ToString(), senderAddr.GetValue()));
  CYMShmAddr from;
  EXPECT_EQ(-1, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(EAGAIN, errno);
  struct iovec one = {a, 6};
  ASSERT_EQ(6, sender.SendV(&one, 1));
  ASSERT_EQ(6, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(senderAddr, from);
  struct iovec reply = {b, 5};
  ASSERT_EQ(5, server.SendVTo(&reply, 1, from));
  ASSERT_EQ(5, sender.Recv(buf, sizeof(buf)));
  EXPECT_EQ("-data", std::string(buf, 5));
}
