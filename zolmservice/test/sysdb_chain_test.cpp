// The system database of three services in a chain (127.0.0.1 - .2 - .3,
// cluster channels over CHAP, discovery off): what processes write on one
// node is read on the others, with replication on ("sync = true") and off.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ZOLMLevelDBManager.h"
#include "ZOLMSysDBRecord.h"
#include "moxbase/moxbase.h"
#include "SYSDBLib.h"
#include "manager_link.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;
using Clock = std::chrono::steady_clock;

std::string Record(const std::string& key, const std::string& value) {
  return zolm::utils::ZOLMBuildSysDBRecord(key.data(), key.size(), value.data(), value.size());
}

bool Send(ChainProcess& process, uint16_t type, const std::string& body, uint32_t argument = 0) {
  CYMMessageBlock* message = nullptr;
  if (zolm::utils::ZOLMBuildMessage(type, argument, body.data(), body.size(), message) != CYM_OK) return false;
  const long sent = process.SendMsg(*message);
  message->DestroyChained();
  return sent == 0;
}

// The value the process's node holds for `key` ("" when absent), by one
// lookup (166) and its answer (167); "<no answer>" when none came.
std::string Lookup(ChainProcess& process, const std::string& key) {
  static uint32_t id = 100;
  const uint32_t mine = ++id;
  if (!Send(process, 166, key, mine)) return "<no answer>";
  std::string value = "<no answer>";
  zolm_test::PumpUntil(
      [&] {
        for (const std::string& pdu : process.m_pdus) {
          if (zolm::utils::ZOLMGetMessageType(pdu.data()) != 167 || CYMGetBE32(pdu.data() + 4) != mine) continue;
          zolm::utils::ZOLMSysDBRecordView r;
          if (!zolm::utils::ZOLMReadSysDBRecord(pdu.data() + 12, pdu.size() - 12, r)) return false;
          value = r.value ? std::string(r.value, r.valueLength) : "";
          return true;
        }
        return false;
      },
      10000);
  return value;
}

// Looks `key` up on the process's node until it reads `value`.
bool Reads(ChainProcess& process, const std::string& key, const std::string& value, int timeoutMs = 30000) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (Lookup(process, key) == value) return true;
    zolm_test::PumpUntil([] { return false; }, 100);
  }
  return false;
}

const char kSyncOn[] = "[SYSDB]\nsync = true\n";

// The answers of `type` the process holds, their bodies in order.
std::vector<std::string> Bodies(const ChainProcess& process, uint16_t type) {
  std::vector<std::string> out;
  for (const std::string& pdu : process.m_pdus) {
    if (zolm::utils::ZOLMGetMessageType(pdu.data()) == type) out.push_back(pdu.substr(12));
  }
  return out;
}

TEST(SysDBServiceTest, OneServiceAnswersItsProcessesOnTheProcessLink) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << chain.Outputs();
  ChainProcess& p = chain.process(0);

  // 161: the argument comes back with four zero bytes.
  ASSERT_TRUE(Send(p, 161, "appdb", 77));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !Bodies(p, 162).empty(); }, 10000));
  EXPECT_EQ(std::string(4, '\0'), Bodies(p, 162)[0]);
  EXPECT_EQ(77u, CYMGetBE32(p.m_pdus.back().data() + 4));

  // An empty store's dump says nothing; a refused record is not answered.
  ASSERT_TRUE(Send(p, 168, "", 5));
  ASSERT_TRUE(Send(p, 164, Record("bad", "")));
  ASSERT_TRUE(Send(p, 164, Record("bad", "x") + "y"));
  EXPECT_EQ("", Lookup(p, "bad"));
  EXPECT_TRUE(Bodies(p, 169).empty());

  ASSERT_TRUE(Send(p, 164, Record("b", "two")));
  ASSERT_TRUE(Send(p, 164, Record("a", "one")));
  ASSERT_TRUE(Send(p, 176, Record("b", "TWO")));
  EXPECT_TRUE(Reads(p, "b", "TWO"));
  EXPECT_TRUE(Reads(p, "a", "one"));
  ASSERT_TRUE(Send(p, 168, "", 6));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Bodies(p, 169).size() == 2; }, 10000));
  EXPECT_EQ(Record("a", "one"), Bodies(p, 169)[0]);
  EXPECT_EQ(Record("b", "TWO"), Bodies(p, 169)[1]);

  // A process attached by the manager reaches the same records through
  // its system-database client.
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  manager_link::CRecordingSink sink;
  owner.Manager()->SetLocalNodeAddress(zolm::utils::CZOLMNodeAddress(0, 0, 1));
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&sink, 9, CYMIPCAddr(chain.node(0).ipcPath.c_str())));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return sink.m_runs == 1; }, 30000)) << chain.Outputs();
  zolm::ISYSDB* db = sink.m_process->GetDB();
  ASSERT_EQ(CYM_OK, db->DBInsert("m", 1, "by the manager", 14));
  ASSERT_EQ(CYM_OK, db->DBRemove("a", 1));
  std::vector<std::string> found;
  auto record = [&found](const char* key, size_t keylen, const char* value, size_t valuelen) {
    found.push_back(std::string(key, keylen) + "=" + (value ? std::string(value, valuelen) : "<absent>"));
  };
  // The writes run on the service's DB thread: read until they show.
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        if (found.size() >= 2 && found[found.size() - 2] == "m=by the manager" && found.back() == "a=<absent>") {
          return true;
        }
        db->DBLookup("m", 1, record);
        db->DBLookup("a", 1, record);
        zolm_test::PumpUntil([] { return false; }, 50);
        return false;
      },
      20000));
  EXPECT_EQ("TWO", Lookup(p, "b"));
}

TEST(SysDBChainTest, ChangesOfEveryNodeReachTheOthers) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  for (int i = 0; i < 3; ++i) chain.node(i).extraConfig = kSyncOn;
  // Records in A's store before A starts: they reach B and C when A's
  // channel comes up.
  {
    const std::string folder = chain.node(0).root.path() + "/system/database";
    CYMFile::Mkdir(folder);
    zolm::utils::CZOLMLevelDBManager store(true, 0, false, true);
    ASSERT_EQ(CYM_OK, store.Open((folder + "/sysdb").c_str()));
    ASSERT_EQ(CYM_OK, store.DBInsert("early", 5, "before the channel", 18));
  }
  // A module on A adds a record with the replicate flag on once its channel
  // is up.
  const std::string modules = chain.node(0).root.path() + "/system/dmodules";
  CYMFile::Mkdir(modules);
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(ZOLM_SYSDB_MODULE, modules + "/libsysdbtest.so"));
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << chain.Outputs();
  ChainProcess& a = chain.process(0);
  ChainProcess& b = chain.process(1);
  ChainProcess& c = chain.process(2);

  EXPECT_TRUE(Reads(b, "early", "before the channel")) << chain.Outputs();
  EXPECT_TRUE(Reads(c, "early", "before the channel")) << chain.Outputs();

  ASSERT_TRUE(Send(a, 164, Record("from-a", "inserted on A")));
  EXPECT_TRUE(Reads(c, "from-a", "inserted on A")) << chain.Outputs();

  ASSERT_TRUE(Send(c, 176, Record("from-a", "updated on C")));
  EXPECT_TRUE(Reads(a, "from-a", "updated on C"));
  EXPECT_TRUE(Reads(b, "from-a", "updated on C"));
  EXPECT_TRUE(Reads(c, "from-a", "updated on C"));

  ASSERT_TRUE(Send(b, 165, "from-a"));
  EXPECT_TRUE(Reads(a, "from-a", ""));
  EXPECT_TRUE(Reads(b, "from-a", ""));
  EXPECT_TRUE(Reads(c, "from-a", ""));

  EXPECT_TRUE(Reads(c, "cli-key", "from the command line")) << chain.Outputs();
  EXPECT_NE(std::string::npos, chain.service(0).Peek().find("sysdbtest added"));
}

TEST(SysDBChainTest, WithReplicationOffNothingLeavesTheNode) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 2);
  chain.node(1).extraConfig = kSyncOn;  // A keeps the default: off
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << chain.Outputs();
  ChainProcess& a = chain.process(0);
  ChainProcess& b = chain.process(1);
  ASSERT_TRUE(Send(a, 164, Record("a-only", "stays on A")));
  ASSERT_TRUE(Reads(a, "a-only", "stays on A"));
  // B's change reaches A over the same channel: A applies what it
  // receives whatever its setting.
  ASSERT_TRUE(Send(b, 164, Record("b-key", "from B")));
  ASSERT_TRUE(Reads(a, "b-key", "from B")) << chain.Outputs();
  EXPECT_EQ("", Lookup(b, "a-only"));
}

// Every path below `root`, with its mode.
std::map<std::string, mode_t> Paths(const std::string& root) {
  std::map<std::string, mode_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = st.st_mode;
  }
  return out;
}

// Started under umask 0, the service still makes every folder, store, log
// and socket of its root its owner's only: the system database (with
// tables written by a compaction), the system log's files and table.
TEST(StoreModesTest, WhatTheServiceMakesIsItsOwnersOnlyWhateverTheUmask) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  const mode_t umaskBefore = umask(0);
  std::string error;
  const bool started = chain.Start(error);
  umask(umaskBefore);
  ASSERT_TRUE(started) << error << chain.Outputs();
  ChainProcess& p = chain.process(0);
  // More than the store's write buffer, so that its tables are written.
  const std::string value(60000, 'v');
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(Send(p, 164, Record("key" + std::to_string(i), value)));
  ASSERT_TRUE(ChainSend(p, 178, ChainSysLogRecord(1, "a record", 8)));
  const std::string root = chain.node(0).root.path();
  const std::string store = root + "/system/database/sysdb";
  auto hasTable = [&] {
    for (const auto& path : Paths(store)) {
      if (path.first.size() > 4 && path.first.compare(path.first.size() - 4, 4, ".ldb") == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(zolm_test::PumpUntil(hasTable, 60000)) << chain.Outputs();
  EXPECT_TRUE(Reads(p, "key89", value));
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        for (const auto& path : Paths(root + "/logs")) {
          if (path.first.find("/syslog_error_") != std::string::npos) return true;
        }
        return false;
      },
      30000));
  int checked = 0;
  for (const auto& path : Paths(root)) {
    // What the test laid out itself under umask 0 is not the service's.
    if (path.first.find("/system/database/") == std::string::npos && path.first.find("/logs/") == std::string::npos &&
        !S_ISSOCK(path.second)) {
      continue;
    }
    ++checked;
    EXPECT_EQ(0u, path.second & 077) << path.first << " has mode " << std::oct << (path.second & 07777);
  }
  EXPECT_GT(checked, 8);
}

}  // namespace
