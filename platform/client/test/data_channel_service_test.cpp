// The process's data channel against the real service program: the service
// runs on a temporary root with its data port on a free loopback port; this
// process attaches over shared-memory IPC, registers, and opens its data
// channel. The data server answers the public-address request with the
// channel's own address, two channels exchange data straight, and a data
// packet the service routes back over the link reaches the channel's sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ZOLMClientInterface.h"
#include "ZOLMDataChannel.h"
#include "ZOLMManager.h"
#include "manager_link.h"
#include "service_child.h"
#include "service_test_support.h"
#include "testsupport.h"

using namespace manager_link;
using namespace zolm::zolmclient;
using zolm::CZOLMClientDataChannel;
using zolm::CZOLMManager;
using client_test::CServiceChild;
using zolm_test::PumpUntil;

namespace {

// Each case runs in a process of its own: the client initialises once.
class DataChannelServiceTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kJno = 81;

  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    const std::string& root = m_root.path();
    ASSERT_TRUE(zolm_service_test::WriteNodeCertificate(root));
    zolm_service_test::WriteServiceConfig(root, "DataCenterId = 1\nClusterId = 2\nNodeId = 3\n");
    zolm_test::LoopbackPort dataPort(true);
    m_dataPort = dataPort.Port();
    zolm_test::WriteFile(root + "/conf/zolm_dataserver.json",
                         "{\"dataserver\": [{\"zone\": \"1.2.3.0\", \"listen_ipaddr\": \"127.0.0.1:" +
                             std::to_string(m_dataPort) + "\", \"public_ipaddr\": \"\"}]}\n");
    zolm_test::WriteFile(root + "/moxlang/" + std::string(GetProcessName()) + ".mlang",
                         "<moxlang scope=\"application\"/>");
    ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
    ASSERT_FALSE(zolm_service_test::IsControlPortBound()) << "another process holds the test's control port";
    dataPort.Free();  // the service binds it
    m_service.reset(new CServiceChild(root));
    ASSERT_TRUE(zolm_test::WaitUntil([] { return zolm_service_test::IsControlPortBound(); }, 20000)) << Output();
    ASSERT_EQ(CYM_OK, ZOLMProcessConnect(&m_sink, CZOLMNodeAddress(1, 2, 3), kJno, qmemipc::CYMShmIPCAddr(0, 1)));
    ASSERT_TRUE(PumpUntil([&] { return m_sink.m_runs == 1; }, 20000)) << Output();
    m_manager = dynamic_cast<CZOLMManager*>(m_sink.m_process);
    ASSERT_NE(nullptr, m_manager);
  }
  std::string Output() { return zolm_test::ReadFile(m_root.path() + "/logs/service.out"); }

  zolm_test::TempRoot m_root;
  uint16_t m_dataPort = 0;
  CRecordingSink m_sink;
  std::unique_ptr<CServiceChild> m_service;
  CZOLMManager* m_manager = nullptr;
};

TEST_F(DataChannelServiceTest, TheDataServerAnswersWithTheChannelsAddressAndTwoChannelsExchangeData) {
  if (zolm_test::RerunInFreshProcess()) return;
  CYMInetAddr server;
  m_manager->GetDataServerAddr(server);
  EXPECT_EQ(CYMInetAddr("127.0.0.1", m_dataPort), server) << Output();

  CZOLMClientDataChannel& mine = m_manager->GetClientDataChannel();
  CRecordingDataSink mySink, otherSink;
  ASSERT_EQ(CYM_OK, mine.OpenDataChannel(&mySink, CYMInetAddr("127.0.0.1:0")));
  CYMInetAddr myAddr;
  ASSERT_EQ(CYM_OK, mine.GetBoundAddr(myAddr));
  ASSERT_EQ(CYM_OK, mine.SendGetPublicAddrRequest());
  ASSERT_TRUE(PumpUntil([&] { return mine.GetPublicAddr().IsSet(); }, 20000)) << Output();
  EXPECT_EQ(myAddr, mine.GetPublicAddr());

  CZOLMClientDataChannel other(m_manager);
  ASSERT_EQ(CYM_OK, other.OpenDataChannel(&otherSink, CYMInetAddr("127.0.0.1:0")));
  CYMInetAddr otherAddr;
  ASSERT_EQ(CYM_OK, other.GetBoundAddr(otherAddr));
  CZOLMApp app;
  app.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, 3));
  CYMMessageBlock there(5, "there", CYMMessageBlock::DONT_DELETE, 5);
  CYMMessageBlock back(4, "back", CYMMessageBlock::DONT_DELETE, 4);
  EXPECT_EQ(CYM_OK, mine.SendToAppPeer(there, app, otherAddr));
  ASSERT_TRUE(PumpUntil([&] { return !otherSink.m_data.empty(); }, 20000));
  EXPECT_EQ(CYM_OK, other.SendToAppPeer(back, app, myAddr));
  ASSERT_TRUE(PumpUntil([&] { return !mySink.m_data.empty(); }, 20000));
  EXPECT_EQ("there", otherSink.m_data[0]);
  EXPECT_EQ(myAddr, otherSink.m_from[0]);
  EXPECT_EQ(3u, otherSink.m_sources[0].GetNodeId());
  EXPECT_EQ(2u, otherSink.m_sources[0].GetClusterId());
  EXPECT_EQ("back", mySink.m_data[0]);
  EXPECT_EQ(otherAddr, mySink.m_from[0]);
  other.CloseDataChannel();
  mine.CloseDataChannel();
}

TEST_F(DataChannelServiceTest, ADataPacketOverTheLinkReachesTheChannelsSink) {
  if (zolm_test::RerunInFreshProcess()) return;
  CRecordingDataSink sink;
  CZOLMClientDataChannel& channel = m_manager->GetClientDataChannel();
  ASSERT_EQ(CYM_OK, channel.OpenDataChannel(&sink, CYMInetAddr("127.0.0.1:0")));
  // To this process: its node, its process number in word A.
  CZOLMNodeAddress node(1, 2, 3);
  node.m_worda = kJno;
  CZOLMAddress self;
  self.SetZOLMNodeAddr(node);
  CYMMessageBlock data(11, "to the link", CYMMessageBlock::DONT_DELETE, 11);
  ASSERT_EQ(CYM_OK, m_manager->SendData(data, self));
  ASSERT_TRUE(PumpUntil([&] { return !sink.m_data.empty(); }, 20000)) << Output();
  EXPECT_EQ("to the link", sink.m_data[0]);
  EXPECT_EQ(3u, sink.m_sources[0].GetNodeId());
  EXPECT_FALSE(sink.m_from[0].IsSet());
  channel.CloseDataChannel();
}

}  // namespace
