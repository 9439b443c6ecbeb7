// SCTP for the script objects: a server and a client of one process over
// the loopback tunnel, with every callback on the creating thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "moxsctp/YMSCTPInterface.h"
#include "testsupport.h"

using namespace moxsctp;
using moxbase::CYMThread;
using moxbase::CYMThreadManager;
using zolm_test::PumpUntil;

namespace {

CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }

class CConnectSink : public IYMSCTPAcceptorConnectorSink {
 public:
  void OnSCTPConnectIndication(long result, IYMSCTPTransport* transport, IYMSCTPAcceptorConnectorId*) override {
    results.push_back(result);
    transports.emplace_back(transport);
    onThread = onThread && Current() == thread;
  }
  CYMThread* thread = nullptr;
  bool onThread = true;
  std::vector<long> results;
  std::vector<CYMAutoPtr<IYMSCTPTransport>> transports;
};

class CDataSink : public IYMSCTPTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMSCTPTransport*, CYMSCTPTransportParameter*) override {
    messages.push_back(data.FlattenChained());
    onThread = onThread && Current() == thread;
  }
  void OnSend(IYMSCTPTransport*, CYMSCTPTransportParameter*) override {}
  void OnDisconnect(long, IYMSCTPTransport*) override { ++disconnects; }
  CYMThread* thread = nullptr;
  bool onThread = true;
  std::vector<std::string> messages;
  int disconnects = 0;
};

int Send(IYMSCTPTransport* transport, const std::string& bytes) {
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  return transport->SendData(block, nullptr);
}

// A listening server on SCTP port `sctpPort` and a connected client from
// the next port, both transports opened.
struct SLink {
  unsigned short port = 0;
  CConnectSink serverConnect, clientConnect;
  CDataSink serverData, clientData;
  CYMAutoPtr<IYMSCTPAcceptor> acceptor;
  CYMAutoPtr<IYMSCTPConnector> connector;
  CYMAutoPtr<IYMSCTPTransport> server, client;
};

void Link(SLink& link, unsigned short sctpPort = 4464) {
  for (CYMThread** thread : {&link.serverConnect.thread, &link.clientConnect.thread, &link.serverData.thread,
                             &link.clientData.thread}) {
    *thread = Current();
  }
  zolm_test::LoopbackPort held(true);
  link.port = held.Free();
  ASSERT_EQ(moxbase::CYM_OK, CYMSCTPManager::Instance()->CreateSCTPServer(link.acceptor));
  ASSERT_TRUE(link.acceptor);
  ASSERT_EQ(moxbase::CYM_OK, link.acceptor->StartListen(&link.serverConnect, CYMInetAddr("127.0.0.1", link.port), sctpPort));
  ASSERT_EQ(moxbase::CYM_OK, CYMSCTPManager::Instance()->CreateSCTPClient(link.connector));
  ASSERT_TRUE(link.connector);
  ASSERT_EQ(moxbase::CYM_OK, link.connector->AsycConnect(&link.clientConnect, CYMInetAddr("127.0.0.1", link.port),
                                                         sctpPort + 1, sctpPort, nullptr));
  ASSERT_TRUE(PumpUntil(
      [&] { return !link.clientConnect.results.empty() && !link.serverConnect.results.empty(); }, 20000));
  ASSERT_EQ(moxbase::CYM_OK, link.clientConnect.results[0]);
  ASSERT_EQ(moxbase::CYM_OK, link.serverConnect.results[0]);
  link.client = link.clientConnect.transports[0];
  link.server = link.serverConnect.transports[0];
  ASSERT_EQ(moxbase::CYM_OK, link.client->OpenWithSink(&link.clientData));
  ASSERT_EQ(moxbase::CYM_OK, link.server->OpenWithSink(&link.serverData));
}

class MoxSCTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
  }
};

}  // namespace

// Messages keep their boundaries both ways; every callback comes to the
// thread that made the objects; a client's close reaches the server.
TEST_F(MoxSCTPTest, ServerAndClientExchangeMessagesBothWays) {
  SLink link;
  ASSERT_NO_FATAL_FAILURE(Link(link));
  ASSERT_EQ(moxbase::CYM_OK, Send(link.client.Get(), "one"));
  ASSERT_EQ(moxbase::CYM_OK, Send(link.client.Get(), "two"));
  ASSERT_EQ(moxbase::CYM_OK, Send(link.server.Get(), "back"));
  ASSERT_TRUE(PumpUntil(
      [&] { return link.serverData.messages.size() == 2 && link.clientData.messages.size() == 1; }, 20000));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), link.serverData.messages);
  EXPECT_EQ((std::vector<std::string>{"back"}), link.clientData.messages);
  EXPECT_TRUE(link.serverConnect.onThread && link.clientConnect.onThread);
  EXPECT_TRUE(link.serverData.onThread && link.clientData.onThread);
  link.client->Disconnect(0);
  link.client.Reset();
  ASSERT_TRUE(PumpUntil([&] { return link.serverData.disconnects == 1; }, 20000));
  EXPECT_EQ(0, link.clientData.disconnects);
}

// Once released or stopped nothing calls back: a transport let go gets no
// data, a stopped acceptor announces no association, a released connector
// reports no outcome. A second link's exchange, carried to this thread
// after everything the first could still deliver, is the barrier.
TEST_F(MoxSCTPTest, NoCallbackAfterRelease) {
  SLink first;
  ASSERT_NO_FATAL_FAILURE(Link(first, 4484));
  first.server->Disconnect(0);
  first.server.Reset();
  first.serverConnect.transports.clear();
  Send(first.client.Get(), "lost");
  first.acceptor->StopListen(0);
  first.acceptor.Reset();
  CConnectSink late;
  CYMAutoPtr<IYMSCTPConnector> released;
  ASSERT_EQ(moxbase::CYM_OK, CYMSCTPManager::Instance()->CreateSCTPClient(released));
  released->AsycConnect(&late, CYMInetAddr("127.0.0.1", first.port), 4486, 4484, nullptr);
  released.Reset();

  SLink second;
  ASSERT_NO_FATAL_FAILURE(Link(second, 4494));
  ASSERT_EQ(moxbase::CYM_OK, Send(second.client.Get(), "barrier"));
  ASSERT_TRUE(PumpUntil([&] { return second.serverData.messages.size() == 1; }, 20000));
  EXPECT_TRUE(first.serverData.messages.empty());
  EXPECT_EQ(0, first.serverData.disconnects);
  EXPECT_EQ(1u, first.serverConnect.results.size());
  EXPECT_TRUE(late.results.empty());
}
