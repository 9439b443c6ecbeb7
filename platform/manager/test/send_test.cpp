// The manager's senders as bytes, process control with its result
// callbacks, and the once-per-link end-of-start-up notify.
#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "manager_fixture.h"
#include "testsupport.h"

using namespace manager_test;
using zolm_test::PumpUntil;

namespace {

// Calls the manager's senders and compares what they hand to the fixture's recording owner with
// fixed big-endian layouts. The fixture brings up the link set-up and empties `m_sent`, so a test
// reads its own messages there, usually through `Last()`. Setting `m_owner.m_sendResult` makes a
// send fail, and a reply is played back by passing built bytes to `HandleMessage`, which runs the
// kept callbacks. The run-finish test needs `Register()` first on a new link; the others send
// without it.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class ZolmSendTest : public CManagerFixture {
 protected:
  void SetUp() override {
    // A fatal assertion in the base set-up returns only from that function. The wrapper stops here
    // as well, before `m_manager` is used half built.
    ASSERT_NO_FATAL_FAILURE(CManagerFixture::SetUp());
    ASSERT_EQ(CYM_OK, m_manager->Init_ipc(&m_sink, 7, CYMIPCAddr("/tmp/none")));
    // Drops anything sent during set-up, so that size and emptiness checks count the test's own
    // messages.
    m_owner.m_sent.clear();
  }
  // Brings the link to the registered state. The sequence is read after `OnConnected`, so the
  // response carries the number that is current by then. Clearing `m_sent` at the end hides the
  // registration traffic from the caller.
  void Register() {
    m_manager->OnConnected(CYM_OK);
    const std::string r = RegisterResponse(m_manager->GetRegisterSequence());
    m_manager->HandleMessage(r.data(), r.size());
    ASSERT_TRUE(m_manager->IsRegistered());
    m_owner.m_sent.clear();
  }
  // The last message sent.
  const std::string& Last() { return m_owner.m_sent.back(); }
};

// The 40-byte location at `p`: ids, the word at 32 (service id) and word A.
void ExpectLocation(const uint8_t* p, uint32_t cluster, uint32_t dc, uint32_t node, uint32_t service, uint16_t jno) {
  // Bytes 12 to 31 are not compared here. A test that cares about them reads them itself, as the
  // `SendZOLMPacket` case does with the word at 12.
  EXPECT_EQ(cluster, CYMGetBE32(p));
  EXPECT_EQ(dc, CYMGetBE32(p + 4));
  EXPECT_EQ(node, CYMGetBE32(p + 8));
  EXPECT_EQ(service, CYMGetBE32(p + 32));
  EXPECT_EQ(jno, CYMGetBE16(p + 36));
  EXPECT_EQ(0, CYMGetBE16(p + 38));
}

}  // namespace

// The expected bytes are a 16-bit type, the 16-bit total length and a zero word; name requests add
// a 32-bit name length and the name. For "abc" that is 8 + 4 + 3 = 15. The strings come from brace
// lists because a plain literal would end at its first zero byte.
TEST_F(ZolmSendTest, NameRequestsAndShortForms) {
  struct Case {
    // Kept as a callable so the send happens inside the loop, just before `Last()` is compared
    // with its row.
    std::function<int()> send;
    std::string bytes;
  } cases[] = {
      {[&] { return m_manager->SendStartRequest("abc"); }, std::string({0, 23, 0, 15, 0, 0, 0, 0, 0, 0, 0, 3}) + "abc"},
      {[&] { return m_manager->SendKillRequest("abc"); }, std::string({0, 22, 0, 15, 0, 0, 0, 0, 0, 0, 0, 3}) + "abc"},
      {[&] { return m_manager->SendRestartRequest("abc"); },
       std::string({0, 25, 0, 15, 0, 0, 0, 0, 0, 0, 0, 3}) + "abc"},
      {[&] { return m_manager->SendShutdownRequest(); }, std::string({0, 26, 0, 8, 0, 0, 0, 0})},
      {[&] { return m_manager->SendOnShutdownProcessResponse(); }, std::string({0, 61, 0, 8, 0, 0, 0, 0})},
      {[&] { return m_manager->StartDiscovery(); }, std::string({0, 44, 0, 8, 0, 0, 0, 0})},
      {[&] { return m_manager->StopDiscovery(); }, std::string({0, 45, 0, 8, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CYM_OK, c.send());
    EXPECT_EQ(c.bytes, Last());
  }
  // The owner's failure code must come back to the caller unchanged.
  m_owner.m_sendResult = CYM_ERROR_NOT_INITIALIZED;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_manager->StartDiscovery());
}

TEST_F(ZolmSendTest, ProcessControlKeepsOneCallbackPerKind) {
  std::vector<std::string> got;
  EXPECT_EQ(CYM_OK, m_manager->StartProcess("a", [&](int64_t r) { got.push_back("first " + std::to_string(r)); }));
  EXPECT_EQ(CYM_OK, m_manager->StartProcess("b", [&](int64_t r) { got.push_back("second " + std::to_string(r)); }));
  // Replacing the callback does not cancel the earlier request: both starts went out.
  EXPECT_EQ(2u, m_owner.m_sent.size());
  // Reserved names send nothing, but their callback replaces the kept one:
  // a kill result that follows reaches it.
  for (const char* reserved : {"SYSTEM", "ZOLMSERVICE"}) {
    EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->StartProcess(reserved, [&](int64_t) { got.push_back("reserved"); }));
    const std::string name = reserved;
    // The callback runs after the loop has ended, so the name is captured by value; a reference to
    // `name` or a capture of the loop's state would be dead by then.
    EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->KillProcess(reserved, [&got, name](int64_t r) {
      got.push_back(name + " kill " + std::to_string(r));
    }));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->RestartProcess(reserved, nullptr));
  }
  EXPECT_EQ(2u, m_owner.m_sent.size());
  // The message is built from a type and a result alone, with no process name, so a result can be
  // matched to a callback only by its kind.
  const std::string kill = Bytes(ZOLMBuildResultMessage(ZOLM_KILL_PROCESS_RESPONSE, 0));
  m_manager->HandleMessage(kill.data(), kill.size());
  ASSERT_EQ(1u, got.size());
  // One entry, not two: the second pass of the loop replaced the kill callback left by "SYSTEM".
  EXPECT_EQ("ZOLMSERVICE kill 0", got[0]);
  got.clear();
  EXPECT_EQ(CYM_OK, m_manager->StartProcess("system", nullptr));  // the comparison is exact
  // Puts a working start callback back in place of the null one from the line above.
  m_manager->StartProcess("b", [&](int64_t r) { got.push_back("second " + std::to_string(r)); });
  // Both results must arrive at the same callback, which shows that the first result does not use
  // it up.
  for (uint32_t r : {uint32_t{CYM_OK}, uint32_t{CYM_ERROR_FAILURE}}) {
    const std::string m = Bytes(ZOLMBuildResultMessage(ZOLM_START_PROCESS_RESPONSE, r));
    m_manager->HandleMessage(m.data(), m.size());
  }
  const std::string restart = Bytes(ZOLMBuildResultMessage(ZOLM_RESTART_PROCESS_RESPONSE, 1));
  m_manager->HandleMessage(restart.data(), restart.size());  // no restart callback: nothing
  EXPECT_EQ((std::vector<std::string>{"second " + std::to_string(CYM_OK), "second " + std::to_string(CYM_ERROR_FAILURE)}), got);
}

TEST_F(ZolmSendTest, RunFinishNotifyGoesOutOncePerLink) {
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->SendProcessInitNotify(true));  // not registered
  EXPECT_TRUE(m_owner.m_sent.empty());
  Register();
  // Capture starts after registration, so the text searched below comes from the notify attempts.
  zolm_test::CaptureStdout();
  // A failed send does not count as the link's notify.
  m_owner.m_sendResult = CYM_ERROR_NOT_INITIALIZED;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_manager->ProcessRunFinishNotify());
  EXPECT_FALSE(m_manager->IsInitNotified());
  m_owner.m_sendResult = CYM_OK;
  // The retry is allowed because the failed attempt left `IsInitNotified()` false.
  EXPECT_EQ(CYM_OK, m_manager->ProcessRunFinishNotify());
  const std::string name = moxbase::GetProcessName();
  const std::string& m = Last();
  // The 16 bytes before the name are the 8-byte header, a word that is 1 here, and the name's
  // length.
  ASSERT_EQ(16 + name.size(), m.size());
  EXPECT_EQ(27, CYMGetBE16(U8(m)));
  EXPECT_EQ(16 + name.size(), CYMGetBE16(U8(m) + 2));
  EXPECT_EQ(0u, CYMGetBE32(U8(m) + 4));
  EXPECT_EQ(1u, CYMGetBE32(U8(m) + 8));
  EXPECT_EQ(name.size(), CYMGetBE32(U8(m) + 12));
  EXPECT_EQ(name, m.substr(16));
  // The link has had its notify, so a repeat is refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->ProcessRunFinishNotify());
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[ERR] ProcessRunFinishNotify failure\n"));
  EXPECT_NE(std::string::npos, out.find("CZOLMManager::SendProcessInitNotify procname=" + name + "\n"));

  // A new link may report again; the run notification comes again too.
  m_manager->OnPeerDisconnect(0);
  // The new link has to register before it may notify. `Register()` also empties `m_sent`, so the
  // type read below cannot be left over from the first link.
  Register();
  EXPECT_EQ(CYM_OK, m_manager->ProcessRunFinishNotify());
  EXPECT_EQ(27, CYMGetBE16(U8(Last())));
}

TEST_F(ZolmSendTest, PeerNodeRequestsLayout) {
  // A host name is refused and nothing is sent; the address has to be numeric.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_manager->AddPeerNode("host.example", 1, 1, 2, 3, "n"));
  EXPECT_TRUE(m_owner.m_sent.empty());
  ASSERT_EQ(CYM_OK, m_manager->AddPeerNode("10.1.2.3", 8801, 11, 12, 13, std::string(40, 'n')));
  const std::string add = Last();
  // The layout is the 8-byte header, the address from 8, port at 24, family at 26, a zero word,
  // the ids from 32, a zero word at 44 and a 32-byte name at 48.
  ASSERT_EQ(80u, add.size());
  EXPECT_EQ(40, CYMGetBE16(U8(add)));
  EXPECT_EQ(80, CYMGetBE16(U8(add) + 2));
  EXPECT_EQ(0u, CYMGetBE32(U8(add) + 4));
  EXPECT_EQ(std::string({10, 1, 2, 3}), add.substr(8, 4));
  EXPECT_EQ(8801, CYMGetBE16(U8(add) + 24));
  EXPECT_EQ(ZOLM_WIRE_AF_INET, CYMGetBE16(U8(add) + 26));
  EXPECT_EQ(0u, CYMGetBE32(U8(add) + 28));
  EXPECT_EQ(11u, CYMGetBE32(U8(add) + 32));
  EXPECT_EQ(12u, CYMGetBE32(U8(add) + 36));
  EXPECT_EQ(13u, CYMGetBE32(U8(add) + 40));
  EXPECT_EQ(0u, CYMGetBE32(U8(add) + 44));
  EXPECT_EQ(std::string(31, 'n') + '\0', add.substr(48, 32));  // cut to the field
  ASSERT_EQ(CYM_OK, m_manager->RemovePeerNode("10.1.2.3", 8801, 11, 12, 13));
  const std::string remove = Last();
  EXPECT_EQ(41, CYMGetBE16(U8(remove)));
  // Starts at 2 to skip the type, the one field before the name that differs, and runs to byte 47.
  // The length field is included, so the remove request is 80 bytes too.
  EXPECT_EQ(add.substr(2, 46), remove.substr(2, 46));
  // `RemovePeerNode` takes no name, yet the field is still sent, filled with zeros.
  EXPECT_EQ(std::string(32, '\0'), remove.substr(48));
}

TEST_F(ZolmSendTest, PacketsCarryTheirLocations) {
  CYMMessageBlock payload(16);
  payload.Write("0123456789", 10);
  CZOLMAddress dest;
  // The arguments are not in wire order: 4, 5, 6 is expected below as cluster 5, dc 4, node 6.
  CZOLMNodeAddress node(4, 5, 6);
  node.m_worda = 9;
  dest.SetZOLMNodeAddr(node);

  ASSERT_EQ(CYM_OK, m_manager->SendPacket(payload, dest));
  std::string m = Last();
  // 8 of header, two locations of 40, a 4-byte payload length and 10 bytes of payload make 102.
  ASSERT_EQ(102u, m.size());
  EXPECT_EQ(42, CYMGetBE16(U8(m)));
  EXPECT_EQ(102, CYMGetBE16(U8(m) + 2));
  EXPECT_EQ(0u, CYMGetBE32(U8(m) + 4));
  ExpectLocation(U8(m) + 8, 2, 1, 3, 1u << 16, 7);  // service id 1 in the first half
  ExpectLocation(U8(m) + 48, 5, 4, 6, 0, 9);
  EXPECT_EQ(10u, CYMGetBE32(U8(m) + 88));
  EXPECT_EQ("0123456789", m.substr(92));
  EXPECT_EQ(10u, payload.GetChainedLength());  // linked, not consumed

  ASSERT_EQ(CYM_OK, m_manager->SendData(payload, dest));
  m = Last();
  EXPECT_EQ(73, CYMGetBE16(U8(m)));
  // The source's service word is 0 here, where `SendPacket` put 1 in the upper half.
  ExpectLocation(U8(m) + 8, 2, 1, 3, 0, 7);
  ExpectLocation(U8(m) + 48, 5, 4, 6, 0, 9);

  ASSERT_EQ(CYM_OK, m_manager->SendPacketBroadcast(payload, dest));
  m = Last();
  EXPECT_EQ(68, CYMGetBE16(U8(m)));
  EXPECT_EQ(102u, m.size());
  // The given destination is not used for these fields: cluster, dc and word A become all ones and
  // the node 0.
  ExpectLocation(U8(m) + 48, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFFFF);

  ASSERT_EQ(CYM_OK, m_manager->SendPacketToPeerNode(payload, 7));
  m = Last();
  EXPECT_EQ(43, CYMGetBE16(U8(m)));
  ExpectLocation(U8(m) + 8, 2, 1, 3, 0, 7);
  // Only the node comes from the argument; cluster, dc and word A are those of the source
  // location.
  ExpectLocation(U8(m) + 48, 2, 1, 7, 0, 7);

  CZOLMAddress src;
  src.SetZOLMNodeAddr(CZOLMNodeAddress(8, 9, 10));
  ASSERT_EQ(CYM_OK, m_manager->SendZOLMPacket("xyz", 3, src, dest));
  m = Last();
  EXPECT_EQ(95u, m.size());
  EXPECT_EQ(42, CYMGetBE16(U8(m)));
  EXPECT_EQ(9u, CYMGetBE32(U8(m) + 8));
  EXPECT_EQ(1u, CYMGetBE32(U8(m) + 20));  // the node address's fourth word, written whole
  ExpectLocation(U8(m) + 48, 5, 4, 6, 0, 9);
  EXPECT_EQ("xyz", m.substr(92));

  // 92 + 65444 = 65536, one more than the 16-bit length field can hold. Advancing the write
  // pointer gives the block that length without filling it.
  CYMMessageBlock big(65444);
  big.AdvanceTopLevelWritePtr(65444);
  const size_t before = m_owner.m_sent.size();
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_manager->SendPacket(big, dest));
  EXPECT_EQ(before, m_owner.m_sent.size());
}

TEST_F(ZolmSendTest, DataChannelNotifyLayout) {
  ASSERT_EQ(CYM_OK, m_manager->NotifyClientDataChannel(CYMInetAddr("192.168.0.5:5000"), -2));
  const std::string m = Last();
  ASSERT_EQ(32u, m.size());
  EXPECT_EQ(207, CYMGetBE16(U8(m)));
  EXPECT_EQ(32, CYMGetBE16(U8(m) + 2));
  EXPECT_EQ(0u, CYMGetBE32(U8(m) + 4));
  // 192 and 168 do not fit a signed char, so without the casts the brace list would be a narrowing
  // error.
  EXPECT_EQ(std::string({static_cast<char>(192), static_cast<char>(168), 0, 5}), m.substr(8, 4));
  EXPECT_EQ(5000, CYMGetBE16(U8(m) + 24));
  EXPECT_EQ(ZOLM_WIRE_AF_INET, CYMGetBE16(U8(m) + 26));
  // The signed -2 travels as its 32-bit two's complement.
  EXPECT_EQ(0xFFFFFFFEu, CYMGetBE32(U8(m) + 28));
}
