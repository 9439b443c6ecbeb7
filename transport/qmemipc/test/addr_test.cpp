// Addresses, socket paths and the manager's settings.
#include <thread>

#include "qmemipc_test_util.h"

using namespace qmemipc_test;

TEST(ShmIPCAddrTest, TextFormAndSocketPath) {
  CYMShmIPCAddr a(12, 3);
  EXPECT_EQ("12_3", a.ToString());
  EXPECT_EQ("0_0", CYMShmIPCAddr().ToString());
  EXPECT_TRUE(CYMShmIPCAddr().IsEmpty());
  EXPECT_FALSE(CYMShmIPCAddr(0, 1).IsEmpty());
  EXPECT_EQ(CYMShmIPCAddr(7, 2), CYMShmIPCAddr(7, 2));
  EXPECT_NE(CYMShmIPCAddr(7, 2), CYMShmIPCAddr(2, 7));
  EXPECT_EQ("/var/app/system/shmipc/ipc/12_3", a.ConvertToIPCAddr(CYMString("/var/app/system/")).GetPath());
  EXPECT_EQ("65535_65535", CYMShmIPCAddr(65535, 65535).ToString());
}

TEST(ShmIPCAddrTest, AddressReadBackFromASocketPath) {
  zolm_test::TempDir dir;
  CYMShmIPCManager* manager = CYMShmIPCManager::Instance();
  ASSERT_EQ(CYM_OK, manager->SetShmIPCSystemDir(dir.path()));
  CYMString sys = manager->GetShmIPCSystemDir();
  EXPECT_EQ(OSAL_GetRealPath(dir.path().c_str()), sys);
  EXPECT_EQ('/', sys.back());
  // Paths read back only while they exist (canonical paths).
  zolm_test::WriteFile(sys + "shmipc/ipc/7_2", "");
  zolm_test::WriteFile(sys + "shmipc/ipc/70000_1", "");
  zolm_test::WriteFile(sys + "elsewhere_9_9", "");
  struct Case {
    std::string path;
    CYMShmIPCAddr expected;
  } cases[] = {
      {sys + "shmipc/ipc/7_2", CYMShmIPCAddr(7, 2)},
      {sys + "shmipc/ipc/70000_1", CYMShmIPCAddr(70000 & 0xffff, 1)},  // low 16 bits
      {"", CYMShmIPCAddr()},
      {sys + "shmipc/ipc", CYMShmIPCAddr()},
      {sys + "elsewhere_9_9", CYMShmIPCAddr()},
  };
  for (const Case& c : cases) {
    CYMShmIPCAddr a;
    a.FromIPCAddr(CYMIPCAddr(c.path.c_str()));
    EXPECT_EQ(c.expected, a) << c.path;
  }
  // A path that does not read back leaves the address as it was.
  CYMShmIPCAddr kept(4, 4);
  kept.FromIPCAddr(CYMIPCAddr(""));
  EXPECT_EQ(CYMShmIPCAddr(4, 4), kept);
}

// The manager takes its default folder when it is made, on first use: in a
// process of its own.
TEST(ShmIPCManagerTest, SystemDirDefaultsToTheCurrentDirectory) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempDir dir;
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  CYMString sys = CYMShmIPCManager::Instance()->GetShmIPCSystemDir();
  EXPECT_EQ(OSAL_GetRealPath(dir.path().c_str()), sys);
  EXPECT_TRUE(CYMFile::IsDir(sys + "shmipc/"));
  EXPECT_TRUE(CYMFile::IsDir(sys + "shmipc/ipc/"));
  // A folder that does not exist yet is made.
  std::string fresh = dir.path() + "/a/b";
  ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->SetShmIPCSystemDir(fresh));
  EXPECT_EQ(OSAL_GetRealPath(fresh.c_str()), CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  EXPECT_TRUE(CYMFile::IsDir(fresh + "/shmipc/ipc"));
  ASSERT_EQ(0, chdir("/"));
}

// The first Instance() of the process, and its default size: in a process of
// its own.
TEST(ShmIPCManagerTest, SegmentSizeAndConcurrentFirstInstance) {
  if (zolm_test::RerunInFreshProcess()) return;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  CYMShmIPCManager* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) {
      }
      seen[i] = CYMShmIPCManager::Instance();
    });
  while (ready.load() < 8) {
  }
  go = true;
  for (auto& t : threads) t.join();
  for (CYMShmIPCManager* m : seen) EXPECT_EQ(seen[0], m);
  ASSERT_NE(nullptr, seen[0]);
  EXPECT_EQ(20480u, seen[0]->GetSHMSize());
  EXPECT_EQ(CYM_OK, seen[0]->SetSHMSize(40000));
  EXPECT_EQ(40000u, seen[0]->GetSHMSize());
}

// Needs a process in which no network thread was ever started: in a process
// of its own.
TEST(ShmIPCManagerTest, NoNetworkThreadGivesAFailure) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  CYMAutoPtr<IYMShmIPCConnector> connector;
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMShmIPCManager::Instance()->CreateShmIPCClient(connector));
  EXPECT_FALSE(acceptor);
  EXPECT_FALSE(connector);
}
