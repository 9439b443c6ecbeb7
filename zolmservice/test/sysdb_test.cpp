// The system database in this process: the store, a process's channel with
// a recording endpoint, the callback reads, the sync events, the hand-off
// of changes to the peers and the end of the DB thread's work at shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZOLMMessage.h"
#include "ZOLMSysDBRecord.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "zolmservice/management/SYSDBClient.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMTransport.h"

using namespace zolm::zolmservice;
using zolm::utils::ZOLMBuildSysDBRecord;

namespace {

std::string Record(const std::string& key, const std::string& value) {
  return ZOLMBuildSysDBRecord(key.data(), key.size(), value.data(), value.size());
}

struct CSent {
  uint16_t type;
  uint32_t argument;
  std::string body;
};

// A channel whose answers are recorded instead of sent.
class CRecordingClient : public CSYSDBClient {
 public:
  explicit CRecordingClient(CSYSDBProcess* process) : CSYSDBClient(process, nullptr) {}
  int OnDBSend(uint16_t type, uint32_t argument, CYMMessageBlock& body) override {
    m_sent.push_back({type, argument, body.FlattenChained()});
    return CYM_OK;
  }
  int Send(uint16_t type, const std::string& body, uint32_t argument = 0) {
    return OnZOLMMessage(type, argument, body.empty() ? nullptr : body.data(), body.size());
  }
  std::vector<CSent> m_sent;
};

// The service object with its hand-off to the peers recorded.
class CRecordingSysDB : public CSYSDBProcess {
 public:
  CRecordingSysDB() : CSYSDBProcess(nullptr) {}
  std::vector<std::pair<uint16_t, std::string>> m_peers;

 protected:
  void SendToPeers(uint16_t type, const char* data, size_t length) override {
    m_peers.emplace_back(type, std::string(data, length));
  }
};

// A logged-in peer channel that counts the PDUs it is asked to send.
class CCountingChannel : public CZOLMTransport {
 public:
  CCountingChannel() : CZOLMTransport(nullptr, ZOLM_MODULE_CLUSTER_CHANNEL) { DataSyncReady(); }
  bool IsPeerAuthenticated() const override { return true; }
  int SendPacket(const char*, unsigned long) override {
    ++m_sent;
    return CYM_OK;
  }
  int SendPacket(CYMMessageBlock&) override {
    ++m_sent;
    return CYM_OK;
  }
  long Close(long) override { return CYM_OK; }
  void DisconnectPeer() override {}
  int Start() override { return CYM_OK; }
  int SendAddNode(const zolm::utils::CZOLMNode&) override { return CYM_OK; }
  int SendUpdateNode(const zolm::utils::CZOLMNode&) override { return CYM_OK; }
  int SendRemoveNode(const zolm::utils::CZOLMNode&) override { return CYM_OK; }
  int SendAddLink(const CZOLMLink&) override { return CYM_OK; }
  int SendUpdateLink(const CZOLMLink&) override { return CYM_OK; }
  int SendRemoveLink(const CZOLMLink&) override { return CYM_OK; }
  int m_sent = 0;
};

class SYSDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    Start();
  }
  void Start() {
    m_db.reset(new CRecordingSysDB);
    ASSERT_EQ(CYM_OK, m_db->OnZOLTInit(nullptr));
    m_client.reset(new CRecordingClient(m_db.get()));
  }
  void Restart() {
    m_client.reset();
    m_db->OnZOLTUnInit();
    m_db.reset();
    Start();
  }
  // Every change posted so far is written.
  void Written() {
    zolm_test::RunOn(CSYSDBProcess::GetDBThread(), [] { return CYM_OK; });
  }
  std::string Lookup(const std::string& key) {
    m_client->m_sent.clear();
    m_client->Send(166, key, 7);
    if (m_client->m_sent.size() != 1) return "<no answer>";
    const CSent& s = m_client->m_sent[0];
    EXPECT_EQ(167, s.type);
    EXPECT_EQ(7u, s.argument);
    zolm::utils::ZOLMSysDBRecordView r;
    if (!zolm::utils::ZOLMReadSysDBRecord(s.body.data(), s.body.size(), r, true)) return "<bad record>";
    EXPECT_EQ(key, std::string(r.key, r.keyLength));
    return r.value ? std::string(r.value, r.valueLength) : "<absent>";
  }

  zolm_test::TempRoot m_root;
  std::unique_ptr<CRecordingSysDB> m_db;
  std::unique_ptr<CRecordingClient> m_client;
};

TEST_F(SYSDBTest, OpenIsAnsweredWithItsArgumentAndFourZeroBytes) {
  EXPECT_EQ(CYM_OK, m_client->Send(161, "appdb", 42));
  ASSERT_EQ(1u, m_client->m_sent.size());
  EXPECT_EQ(162, m_client->m_sent[0].type);
  EXPECT_EQ(42u, m_client->m_sent[0].argument);
  EXPECT_EQ(std::string(4, '\0'), m_client->m_sent[0].body);
  EXPECT_EQ("appdb", m_client->GetDBName());
}

TEST_F(SYSDBTest, ProcessChangesAreStoredAndReadBackAndKeptOverARestart) {
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("b", "two")));
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("a", "one")));
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("c", "three")));
  EXPECT_EQ(CYM_OK, m_client->Send(176, Record("b", "TWO")));
  EXPECT_EQ(CYM_OK, m_client->Send(165, "c"));
  EXPECT_TRUE(m_client->m_sent.empty());  // changes are not answered
  Written();
  EXPECT_EQ("one", Lookup("a"));
  EXPECT_EQ("TWO", Lookup("b"));
  EXPECT_EQ("<absent>", Lookup("c"));

  // A dump: one 169 per entry in key order, with the 168's argument, no end.
  m_client->m_sent.clear();
  EXPECT_EQ(CYM_OK, m_client->Send(168, "", 9));
  ASSERT_EQ(2u, m_client->m_sent.size());
  EXPECT_EQ(169, m_client->m_sent[0].type);
  EXPECT_EQ(9u, m_client->m_sent[1].argument);
  EXPECT_EQ(Record("a", "one"), m_client->m_sent[0].body);
  EXPECT_EQ(Record("b", "TWO"), m_client->m_sent[1].body);

  Restart();
  EXPECT_EQ("one", Lookup("a"));
  EXPECT_EQ("TWO", Lookup("b"));
}

// A lookup or a dump right after changes reads them: the changes wait in the
// database thread's queue, and the read waits for them (no Written() here).
TEST_F(SYSDBTest, ALookupRightAfterChangesReadsThem) {
  for (int i = 0; i < 500; ++i) m_client->Send(176, Record("k", "value " + std::to_string(i)));
  EXPECT_EQ("value 499", Lookup("k"));
  for (int i = 0; i < 200; ++i) m_client->Send(164, Record("n" + std::to_string(i), std::string(512, 'x')));
  m_client->Send(165, "k");
  EXPECT_EQ("<absent>", Lookup("k"));
  m_client->m_sent.clear();
  for (int i = 0; i < 100; ++i) m_client->Send(164, Record("m" + std::to_string(i), "y"));
  EXPECT_EQ(CYM_OK, m_client->Send(168, "", 9));
  EXPECT_EQ(300u, m_client->m_sent.size());
}

// A channel that comes up gets the whole store, with the changes other
// peers sent just before that are still on their way into it.
TEST_F(SYSDBTest, AChannelThatComesUpGetsTheChangesStillOnTheirWay) {
  m_db->SetReplicate(true);
  for (int i = 0; i < 300; ++i) {
    const std::string record = Record("p" + std::to_string(i), std::string(256, 'x'));
    m_db->OnPeerSysdbAdd(record.data(), record.size());
  }
  CYMAutoPtr<CCountingChannel> channel(new CCountingChannel);
  m_db->OnPeerChannel(channel.Get());
  EXPECT_EQ(300, channel->m_sent);
}

// A lookup whose record does not fit one message is answered all the same,
// with a record that does: the key alone, or nothing when even the key is
// too long.
TEST_F(SYSDBTest, ALookupTooLargeForOneMessageIsAnsweredWithoutIt) {
  zolm::utils::ZOLMSysDBRecordView r;
  const struct {
    std::string key;
    size_t answeredKey;
  } cases[] = {{std::string(65520, 'k'), 0}, {std::string(65515, 'k'), 65515}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    m_client->m_sent.clear();
    m_client->Send(166, c.key, 7);
    ASSERT_EQ(1u, m_client->m_sent.size());
    EXPECT_EQ(167, m_client->m_sent[0].type);
    EXPECT_EQ(7u, m_client->m_sent[0].argument);
    EXPECT_LE(m_client->m_sent[0].body.size(), zolm::utils::kZOLMMaxBodySize);
    ASSERT_TRUE(zolm::utils::ZOLMReadSysDBRecord(m_client->m_sent[0].body.data(), m_client->m_sent[0].body.size(), r));
    EXPECT_EQ(c.answeredKey, r.keyLength);
    EXPECT_EQ(0u, r.valueLength);
  }
}

// With replication on, a process's record that one peer PDU cannot carry
// (65,535 bytes with the 52-byte PDU head and the record's 8 length bytes)
// is refused, not kept on this node alone; the largest that fits is kept
// and goes to the peers. Without replication both are kept.
TEST_F(SYSDBTest, WithReplicationARecordTooLargeForAPeerPduIsRefused) {
  const std::string fits(65535 - 52 - 8 - 1, 'v'), over(fits.size() + 1, 'v');
  m_db->SetReplicate(true);
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("a", fits)));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_client->Send(164, Record("b", over)));
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("c", "small")));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_client->Send(176, Record("c", over)));
  Written();
  EXPECT_EQ(fits.size(), Lookup("a").size());
  EXPECT_EQ("<absent>", Lookup("b"));
  EXPECT_EQ("small", Lookup("c"));
  ASSERT_EQ(2u, m_db->m_peers.size());
  EXPECT_EQ(Record("a", fits), m_db->m_peers[0].second);

  m_db->SetReplicate(false);
  EXPECT_EQ(CYM_OK, m_client->Send(164, Record("b", over)));
  Written();
  EXPECT_EQ(over.size(), Lookup("b").size());
}

TEST_F(SYSDBTest, MalformedRecordsAreRefusedUnansweredAndAnEmptyDumpIsSilent) {
  std::string longer = Record("k", "v") + "x";
  std::string overKey = Record("k", "v");
  CYMPutBE32(&overKey[0], 0xFFFFFFF0u);
  std::string overValue = Record("k", "v");
  CYMPutBE32(&overValue[5], 0xFFFFFFFFu);
  const std::vector<std::string> bad = {"", "abc", Record("k", ""), Record("", ""), longer, overKey, overValue,
                                        Record("k", "v").substr(0, 9)};
  for (uint16_t type : {164, 176}) {
    for (const std::string& body : bad) EXPECT_EQ(CYM_ERROR_FAILURE, m_client->Send(type, body)) << type;
  }
  Written();
  EXPECT_TRUE(m_client->m_sent.empty());
  EXPECT_TRUE(m_db->m_peers.empty());
  EXPECT_EQ(CYM_OK, m_client->Send(168, ""));
  EXPECT_TRUE(m_client->m_sent.empty());
  // Unknown types are not taken.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_client->Send(167, Record("k", "v")));
}

TEST_F(SYSDBTest, FlagOnChangesMakeOneSyncEventOnTheirThreadAndProcessChangesNone) {
  m_db->SetReplicate(true);
  ASSERT_EQ(CYM_OK, m_client->Send(164, Record("p", "process")));
  m_db->OnPeerSysdbAdd(Record("q", "peer").data(), Record("q", "peer").size());
  ASSERT_EQ(CYM_OK, m_db->DBAdd(1, "c", 3, "cli", true));
  ASSERT_EQ(CYM_OK, m_db->DBRemove(1, "x", true));
  ASSERT_EQ(CYM_OK, m_db->DBUpdate(1, "u", 1, "v", false));
  Written();
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_db->GetSyncEventCount() == 2; }));
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_EQ(2u, m_db->GetSyncEventCount());
  // The peers hear the process's insert from its channel and the two
  // flag-on changes from their sync events; the peer's change goes nowhere.
  ASSERT_EQ(3u, m_db->m_peers.size());
  EXPECT_EQ(ZOLM_PEER_SYSDB_ADD, m_db->m_peers[0].first);
  EXPECT_EQ(Record("p", "process"), m_db->m_peers[0].second);
  EXPECT_EQ(Record("c", "cli"), m_db->m_peers[1].second);
  EXPECT_EQ(ZOLM_PEER_SYSDB_REMOVE, m_db->m_peers[2].first);
  EXPECT_EQ("x", m_db->m_peers[2].second);
  EXPECT_EQ("peer", Lookup("q"));

  // With the setting off nothing is handed on.
  m_db->SetReplicate(false);
  m_db->m_peers.clear();
  ASSERT_EQ(CYM_OK, m_client->Send(164, Record("r", "x")));
  ASSERT_EQ(CYM_OK, m_db->DBAdd(1, "s", 1, "y", true));
  Written();
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_db->GetSyncEventCount() == 3; }));
  EXPECT_TRUE(m_db->m_peers.empty());
}

TEST_F(SYSDBTest, CallbackReadsAnswerOnTheReplyThread) {
  std::vector<std::string> seen;
  auto record = [&seen](const char* key, size_t keylen, const char* value, size_t valuelen) {
    seen.push_back(std::string(key, keylen) + "=" + (value ? std::string(value, valuelen) : "<null>"));
  };
  // An empty store: the dump's callback leaves at once, uncalled.
  EXPECT_EQ(CYM_OK, m_db->DBDump(record));
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(m_db->GetFun(0));

  m_db->DBAdd(1, "b", 1, "2", false);
  m_db->DBAdd(1, "a", 1, "1", false);
  EXPECT_EQ(CYM_OK, m_db->DBLookup("a", 1, record));
  EXPECT_EQ(CYM_OK, m_db->DBLookup("z", 1, record));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"a=1", "z=<null>"}), seen);

  // Every entry reaches the dump's callback, which then leaves the table.
  seen.clear();
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, m_db->DBDump(record));
  const bool done = zolm_test::PumpUntil([&] { return seen.size() == 2; });
  fflush(stdout);
  const std::string out = zolm_test::GetCapturedStdout();
  ASSERT_TRUE(done);
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), seen);
  EXPECT_NE(std::string::npos, out.find("CSysDBDumpResponseEvent::OnEventFire id=3\n")) << out;
  EXPECT_FALSE(m_db->GetFun(3));
}

TEST_F(SYSDBTest, ShutdownWritesEveryAcceptedChangeAndLaterEventsReachNothing) {
  for (int i = 0; i < 500; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(CYM_OK, m_client->Send(164, Record(key, "value")));
  }
  bool called = false;
  m_db->DBLookup("key1", 4, [&called](const char*, size_t, const char*, size_t) { called = true; });
  // Its answer is queued on this thread when the object goes.
  m_client.reset();
  m_db->OnZOLTUnInit();
  m_db.reset();
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_FALSE(called);
  Start();
  EXPECT_EQ("value", Lookup("key0"));
  EXPECT_EQ("value", Lookup("key499"));
}

}  // namespace
