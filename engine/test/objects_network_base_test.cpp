// The network object base over fake links in a started engine whose
// bundles are host bundles: transport ids, the link table, sends and
// disconnects, and the events the objects post.
#include <gtest/gtest.h>

#include <set>

#include "auxkit/Http2Headers.h"
#include "objects/NetworkDataType.h"
#include "runtime_test_support.h"

namespace objects_network_base_test {

using namespace markvm;
using runtime_test::AsEngine;
using runtime_test::EventLog;

namespace {

struct SLinkCounts {
  int made = 0;
  int destroyed = 0;
  int disconnects = 0;
};

// A link whose carrier answers what the test sets.
class CFakeLink : public CNetworkTransportObj {
 public:
  CFakeLink(CMarkVm* engine, uint32_t id, SLinkCounts* counts, int openResult, int sendResult)
      : CNetworkTransportObj(engine, id, 0), m_counts(counts), m_open(openResult), m_send(sendResult) {
    ++m_counts->made;
  }
  ~CFakeLink() override { ++m_counts->destroyed; }
  int Open() override { return m_open; }
  int SendData(CYMMessageBlock& block) override {
    m_sent += block.FlattenChained();
    return m_send;
  }
  int Disconnect(long) override {
    ++m_counts->disconnects;
    return CYM_OK;
  }
  std::string m_sent;

 private:
  SLinkCounts* m_counts;
  int m_open;
  int m_send;
};

class CFakeServer : public CNetworkAcceptorDataType {
 public:
  explicit CFakeServer(CMarkVm* engine)
      : CNetworkAcceptorDataType(engine, OBJ_TCP_SERVER, ServiceObjectTypeName(OBJ_TCP_SERVER), 0, 0) {}
  // A peer the way a carrier object takes one.
  uint32_t Indication(SLinkCounts& counts, int openResult = CYM_OK, int sendResult = CYM_OK) {
    return AcceptTransport("net.connected", [&](uint32_t id) {
      return CYMAutoPtr<CNetworkTransportObj>(
          MakeServiceObject<CFakeLink>(GetMarkVm(), id, &counts, openResult, sendResult));
    });
  }
};

class CFakeClient : public CNetworkConnectorDataType {
 public:
  explicit CFakeClient(CMarkVm* engine)
      : CNetworkConnectorDataType(engine, OBJ_HTTP_CLIENT, ServiceObjectTypeName(OBJ_HTTP_CLIENT), 0, 0) {}
  int Disconnect(uint32_t) override { return CYM_OK; }
  int SendData(uint32_t, CYMMessageBlock*) override { return CYM_OK; }
};

class NetworkBaseTest : public runtime_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Every post prints a line; thousands of them stay out of the log.
    m_capture.reset(new zolm_test::StdoutCapture(m_dir.path() + "/stdout.txt"));
    m_engine = StartedEngine();
    OnEngine(m_engine, [&] { m_server = MakeServiceObject<CFakeServer>(AsEngine(m_engine)); });
  }
  void TearDown() override {
    OnEngine(m_engine, [&] { m_server = nullptr; });
    m_engine->StoptEngine();
    m_engine = nullptr;
    m_capture.reset();
    RuntimeTest::TearDown();
  }
  size_t Events(const char* name) { return EventLog().Of(AsEngine(m_engine), name).size(); }
  // Waits until a marker posted now has arrived: every event posted
  // before it has then arrived too.
  void Drain() { DrainEvents(m_engine, m_server.Get()); }

  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
  CYMAutoPtr<IMarkVm> m_engine;
  // The links count into it until the server goes in TearDown.
  SLinkCounts m_counts;
  CYMAutoPtr<CFakeServer> m_server;
};

}  // namespace

TEST_F(NetworkBaseTest, EightThousandLinksAtMostEachWithItsOwnIdAndEvent) {
  SLinkCounts& counts = m_counts;
  std::set<uint32_t> ids;
  uint32_t refused = 1;
  OnEngine(m_engine, [&] {
    for (int i = 0; i < 8000; ++i) ids.insert(m_server->Indication(counts));
    refused = m_server->Indication(counts);
  });
  EXPECT_EQ(8000u, ids.size());
  EXPECT_EQ(1u, *ids.begin());
  EXPECT_EQ(8000u, *ids.rbegin());
  // The 8001st peer gets no link and no event.
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(8000, counts.made);
  Drain();
  EXPECT_EQ(8000u, Events("net.connected"));

  // After one link goes, its id waits behind the events queued for the
  // engine so far (an answer to one of them must not reach a new link),
  // then a new peer is taken again; a link that does not open gives its id
  // back the same way and posts nothing.
  uint32_t queued = 1, again = 0, failed = 1, after = 0;
  OnEngine(m_engine, [&] {
    EXPECT_EQ(CYM_OK, m_server->RemoveTransport(17));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_server->RemoveTransport(17));
    queued = m_server->Indication(counts);
  });
  EXPECT_EQ(0u, queued);
  Drain();
  OnEngine(m_engine, [&] { failed = m_server->Indication(counts, CYM_ERROR_FAILURE); });
  Drain();
  OnEngine(m_engine, [&] {
    again = m_server->Indication(counts);
    after = m_server->Indication(counts);
  });
  EXPECT_EQ(0u, failed);
  EXPECT_EQ(17u, again);
  EXPECT_EQ(0u, after);
  Drain();
  EXPECT_EQ(8001u, Events("net.connected"));
  // The removed link and the one that did not open are gone.
  EXPECT_EQ(2, counts.destroyed);
  OnEngine(m_engine, [&] { m_server = nullptr; });
  EXPECT_EQ(counts.made, counts.destroyed);
}

TEST_F(NetworkBaseTest, ADataEventCarriesEveryByteAsTextAndAsItsBlock) {
  SLinkCounts& counts = m_counts;
  uint32_t id = 0;
  OnEngine(m_engine, [&] {
    id = m_server->Indication(counts);
    CYMMessageBlock block(3, "a\0b", 0, 3);
    m_server->PostDataEvent("net.data", id, block);
    m_server->PostDisConnectedEvent("net.closed", id);
  });
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(m_engine), "net.closed"));
  auto data = EventLog().Of(AsEngine(m_engine), "net.data");
  ASSERT_EQ(1u, data.size());
  EXPECT_EQ(std::string("a\0b", 3), data[0].params.GetParam("eventdata"));
  EXPECT_EQ(std::string("a\0b", 3), data[0].data);
  EXPECT_EQ(std::to_string(id), data[0].params.GetParam("transportid"));
  EXPECT_EQ("0", data[0].params.GetParam("objectid"));
  auto closed = EventLog().Of(AsEngine(m_engine), "net.closed");
  ASSERT_EQ(1u, closed.size());
  EXPECT_EQ("", closed[0].data);
  EXPECT_EQ("", closed[0].params.GetParam("eventdata"));
  EXPECT_EQ(std::to_string(id), closed[0].params.GetParam("transportid"));
}

TEST_F(NetworkBaseTest, SendsAndDisconnectsGoToLiveLinksOnly) {
  SLinkCounts& counts = m_counts;
  OnEngine(m_engine, [&] {
    const uint32_t partial = m_server->Indication(counts, CYM_OK, CYM_ERROR_PARTIAL_DATA);
    const uint32_t whole = m_server->Indication(counts);
    CYMMessageBlock block(5, "hello", 0, 5);
    // The carrier's answer comes back unchanged; nothing is kept to resend.
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, m_server->SendData(partial, &block));
    EXPECT_EQ("hello", static_cast<CFakeLink*>(m_server->FindTransport(partial))->m_sent);
    EXPECT_EQ(CYM_OK, m_server->SendData(whole, &block));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_server->SendData(whole, nullptr));

    EXPECT_EQ(CYM_OK, m_server->Disconnect(whole));
    EXPECT_EQ(1, counts.disconnects);
    EXPECT_EQ(nullptr, m_server->FindTransport(whole));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_server->SendData(whole, &block));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_server->Disconnect(whole));
    EXPECT_EQ(1, counts.disconnects);

    // An id in use is not taken twice.
    CYMAutoPtr<CNetworkTransportObj> other(MakeServiceObject<CFakeLink>(AsEngine(m_engine), partial, &counts,
                                                                         CYM_OK, CYM_OK));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_server->AddTransport(partial, other));
    EXPECT_EQ(1u, m_server->GetTransportCount());
  });
}

TEST_F(NetworkBaseTest, TheKindsAnswerTheirQueriesAndOnlySomeServersSpeakWebSocketOrHttp2) {
  OnEngine(m_engine, [&] {
    EXPECT_TRUE(m_server->IsServerNetwork());
    EXPECT_FALSE(m_server->IsClientNetwork());
    EXPECT_EQ(OBJ_TCP_SERVER, m_server->GetObjType());
    EXPECT_EQ("tcpserver", m_server->GetTypeName());
    CYMMessageBlock block(0);
    auxkit::Http2Headers headers;
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, m_server->WebSocketAccept(1, "k", "p", "e"));
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, m_server->WebSocketRequest(1, "/"));
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, m_server->WebSocketSendText(1, "t"));
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED,
              m_server->CreateHttp2Stream(AsEngine(m_engine), 1, "e", block, headers));
    CHttp2Stream* stream = nullptr;
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, m_server->GetHttp2Stream(AsEngine(m_engine), 1, 1, &stream));

    CYMAutoPtr<CFakeClient> client(MakeServiceObject<CFakeClient>(AsEngine(m_engine)));
    EXPECT_TRUE(client->IsClientNetwork());
    EXPECT_FALSE(client->IsServerNetwork());
    client->PostConnectedEvent("client.connected", 3);
    SLinkCounts& counts = m_counts;
    CYMAutoPtr<CNetworkTransportObj> link(MakeServiceObject<CFakeLink>(AsEngine(m_engine), 9, &counts, 0, 0));
    EXPECT_EQ(OBJ_TRANSPORT, link->GetObjType());
    EXPECT_EQ("transport", link->GetTypeName());
    EXPECT_EQ(9u, link->GetTransportId());
  });
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(m_engine), "client.connected"));
  EXPECT_EQ("3", EventLog().Of(AsEngine(m_engine), "client.connected")[0].params.GetParam("transportid"));
}

TEST(NetworkKinds, TheServiceObjectsNameTheirOwnKinds) {
  const std::pair<OBJType, const char*> kinds[] = {
      {OBJ_UDP_SERVER, "udp"},          {OBJ_DB, "db"},
      {OBJ_VTCP_SERVER, "vtcpserver"},  {OBJ_SCTP_SERVER, "sctpserver"},
      {OBJ_SHMIPC_SERVER, "shmipc"},    {OBJ_TCP_SERVER, "tcpserver"},
      {OBJ_SSH_SERVER, "sshserver"},    {OBJ_SSLTCP_SERVER, "ssltcpserver"},
      {OBJ_SSLUDP_SERVER, "ssludpserver"}, {OBJ_TRANSPORT, "transport"},
      {OBJ_NETCONF_CLIENT, "netconfclient"}, {OBJ_HTTP2_STREAM, "http2stream"},
      {OBJ_HTTP2_SERVER, "http2server"}, {OBJ_HTTP_CLIENT, "httpclient"},
      {OBJ_HTTP_SERVER, "httpserver"},  {OBJ_IPC_SERVER, "ipcserver"},
      {OBJ_REGISTER_OBJECT, "registerobject"}, {OBJ_DLL, "dll"},
  };
  const int numbers[] = {53, 54, 55, 57, 59, 61, 63, 65, 67, 69, 70, 72, 74, 75, 76, 80, 81, 82};
  std::set<std::string> names;
  for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i) {
    EXPECT_EQ(numbers[i], kinds[i].first);
    EXPECT_STREQ(kinds[i].second, ServiceObjectTypeName(kinds[i].first));
    // The engine's kind table leaves them unnamed.
    EXPECT_EQ(OBJ_MAX, CValueObject::GetTypeByName(kinds[i].second)) << kinds[i].second;
    names.insert(kinds[i].second);
  }
  EXPECT_EQ(18u, names.size());
  for (int unused : {56, 58, 60, 62, 64, 66, 68, 71, 73, 77, 78, 79}) {
    EXPECT_EQ(nullptr, ServiceObjectTypeName(static_cast<OBJType>(unused)));
  }
}

}  // namespace objects_network_base_test
