// NETCONF over SSH: the end-of-message framing on a stand-in SSH session,
// then real sessions between our endpoints, call home, and python's ncclient.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "moxnetconf/moxnetconf.h"
#include "testsupport.h"

namespace {

using namespace moxnetconf;

// Stands in for an SSH session: it records what is sent, counts disconnects and hands test bytes
// straight to its sink. Its Disconnect does not call the sink, so a reported disconnect comes from
// the transport under test.
class FakeSsh : public moxssh2::IYMSSHTransport, public CYMReferenceControlT<CYMMutexThread> {
 public:
  int OpenWithSink(moxssh2::IYMSSHTransportSink* sink) override {
    this->sink = sink;
    return CYM_OK;
  }
  int SendData(CYMMessageBlock& block) override {
    sent.push_back(block.FlattenChained());
    return CYM_OK;
  }
  int Disconnect(long) override {
    ++disconnects;
    return CYM_OK;
  }
  CYMInetAddr GetPeerAddr() const override { return CYMInetAddr(); }
  // Needs a sink, which the CYMNetConfTransportBase constructor sets. The whole receive path runs
  // inside this call, so results can be checked right after it.
  void Deliver(const std::string& text) {
    CYMMessageBlock block(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
    sink->OnSSHDataReceive(block, this);
  }

  moxssh2::IYMSSHTransportSink* sink = nullptr;
  std::vector<std::string> sent;
  int disconnects = 0;
};

class Messages : public IYMNetConfTransportSink {
 public:
  std::vector<std::string> got;
  std::vector<long> disconnects;
  bool dropOnFirst = false;
  void OnNetConfDataReceive(const CYMString& message, IYMNetConfTransport* t) override {
    got.push_back(message);
    // Disconnects from inside the callback, the case where the transport's receive loop must
    // notice the lost session before it cuts the next message.
    if (dropOnFirst) t->NetConfDisconnect(0);
  }
  void OnNetConfPeerDisconnect(long reason, IYMNetConfTransport*) override { disconnects.push_back(reason); }
};

// Feeds each case block by block and compares the full list received so far, so a message
// delivered too early or too late shows at its block.
TEST(NetConfFramingTest, MessagesAreCutAtEachMarker) {
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::vector<std::string>> after;  // messages delivered after each block
  } cases[] = {
      {"marker split over three blocks", {"<rpc/>]]", ">]]", ">"}, {{}, {}, {"<rpc/>"}}},
      {"two messages in one block", {"<a/>]]>]]>\n<b/>]]>]]>"}, {{"<a/>", "\n<b/>"}}},
      {"text after a marker starts the next", {"<a/>]]>]]><b", "/>]]>]]>"}, {{"<a/>"}, {"<a/>", "<b/>"}}},
      {"nothing stripped, empty message kept", {" <a/> \r\n]]>]]>]]>]]>"}, {{" <a/> \r\n", ""}}},
      {"a lone ]]> is data", {"x]]>y]]>]]>"}, {{"x]]>y"}}},
  };
  // In the last case the ]]> at 1 is followed by y, so the first full marker is at 5 and x]]>y
  // stays whole. In the one before, the second marker is at 0 once the first message is cut, which
  // gives the empty message.
  for (const Case& c : cases) {
    CYMAutoPtr<FakeSsh> ssh(new FakeSsh());
    CYMAutoPtr<CYMNetConfTransportBase> t(new CYMNetConfTransportBase(ssh.Get()));
    Messages sink;
    t->OpenWithSink(&sink);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      ssh->Deliver(c.blocks[i]);
      EXPECT_EQ(c.after[i], sink.got) << c.what << ", block " << i;
    }
  }
}

TEST(NetConfFramingTest, SendingDisconnectAndTheBufferBound) {
  CYMAutoPtr<FakeSsh> ssh(new FakeSsh());
  CYMAutoPtr<CYMNetConfTransportBase> t(new CYMNetConfTransportBase(ssh.Get()));
  Messages sink;
  t->OpenWithSink(&sink);
  EXPECT_EQ(CYM_OK, t->SendNetConfData("<hello/>"));
  EXPECT_EQ(CYM_OK, t->SendNetConfData(""));
  EXPECT_EQ((std::vector<std::string>{"<hello/>]]>]]>", "]]>]]>"}), ssh->sent);

  // A sink that lets go on the first message sees no second one.
  sink.dropOnFirst = true;
  // Both messages arrive in one block. The first callback disconnects, m_ssh becomes null and the
  // loop ends with the second message undelivered.
  ssh->Deliver("<a/>]]>]]><b/>]]>]]>");
  EXPECT_EQ(std::vector<std::string>{"<a/>"}, sink.got);
  EXPECT_EQ(1, ssh->disconnects);
  EXPECT_EQ(CYM_OK, t->SendNetConfData("<late/>"));
  EXPECT_EQ(2u, ssh->sent.size());

  // Bytes without a marker beyond the bound end the session and say so.
  CYMAutoPtr<FakeSsh> ssh2(new FakeSsh());
  CYMAutoPtr<CYMNetConfTransportBase> t2(new CYMNetConfTransportBase(ssh2.Get()));
  Messages sink2;
  t2->OpenWithSink(&sink2);
  const std::string chunk(1024 * 1024, 'x');
  // Sixteen chunks of 1 MiB fill the buffer to exactly the bound, which is allowed; the
  // seventeenth passes it and ends the session. The loop condition permits that many and no more,
  // so a bound that fails to act cannot loop forever.
  for (size_t sent = 0; sent <= kNetConfMaxBuffer && ssh2->disconnects == 0; sent += chunk.size()) {
    ssh2->Deliver(chunk);
  }
  EXPECT_EQ(1, ssh2->disconnects);
  EXPECT_EQ(std::vector<long>{CYM_ERROR_STREAM}, sink2.disconnects);
  EXPECT_TRUE(sink2.got.empty());
  // The fake still calls the old transport, whose null m_ssh makes it return before touching the
  // buffer.
  ssh2->Deliver("]]>]]>");  // nothing more after that
  EXPECT_TRUE(sink2.got.empty());
}

// An endpoint sink: logins of admin/secret accepted through `answer`,
// transports kept and opened.
class Endpoint : public IYMNetConfAcceptorConnectorSink, public Messages {
 public:
  // Set on the server side to call that endpoint's SendAuthResult. Left empty on a client, where a
  // request would go unanswered.
  std::function<void(long, const CYMInetAddr&)> answer;
  std::vector<long> results;
  // These references keep the sessions alive, since the endpoint drops its own after the
  // indication.
  std::vector<CYMAutoPtr<IYMNetConfTransport>> transports;
  int authFailures = 0;
  void OnNetConfConnectIndication(long result, IYMNetConfTransport* t, IYMNetConfAcceptorConnectorId*) override {
    results.push_back(result);
    if (!t) return;
    transports.emplace_back(t);
    // Set here, inside the indication, so that no message is completed before the transport has a
    // sink.
    t->OpenWithSink(this);
  }
  void OnNetConfAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& /*method*/,
                                    const CYMString&, const CYMInetAddr& peer) override {
    if (answer) answer(user == "admin" && password == "secret" ? 0 : CYM_ERROR_FAILURE, peer);
  }
  void OnNetConfAuthFailure(const CYMString&, const CYMString&, const CYMString&, const CYMInetAddr&) override {
    ++authFailures;
  }
};

class NetConfSshTest : public ::testing::Test {
 protected:
  // Endpoint callbacks come on the thread that made the endpoint, so the thread manager has to be
  // ready before a test creates one.
  void SetUp() override { ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init()); }
  zolm_test::TempRoot m_root;
};

// Runs a refused login, a normal session and a call home session in turn on one port. The waits
// pump this thread, because the callbacks arrive on it.
TEST_F(NetConfSshTest, ClientServerAndCallHomeCarryMessages) {
  zolm_test::LoopbackPort port;
  const CYMInetAddr addr("127.0.0.1", port.Port());
  {
    // Declared before the endpoints so that they are destroyed after them: the endpoints hold
    // plain pointers to these sinks.
    Endpoint server, client;
    CYMAutoPtr<IYMNetConfAcceptor> acceptor;
    ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfServer(acceptor));
    EXPECT_TRUE(acceptor->IsConnector());
    EXPECT_EQ(CYM_ERROR_FAILURE, acceptor->SendAuthResult(0, "password", "", addr));  // not listening
    server.answer = [&](long r, const CYMInetAddr& peer) { acceptor->SendAuthResult(r, "password", "", peer); };
    ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, addr, nullptr, nullptr));

    // A refused login is a failed start, told to the client's user.
    CYMAutoPtr<IYMNetConfConnector> refused;
    ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfClient(refused));
    ASSERT_EQ(CYM_OK, refused->AsycNetConfConnect(&client, addr, "admin", "wrong", "", false, nullptr, nullptr));
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.results.empty(); }, 20000));
    EXPECT_EQ(CYM_ERROR_FAILURE, client.results[0]);
    EXPECT_TRUE(client.transports.empty());
    EXPECT_GE(client.authFailures, 1);
    client.results.clear();

    CYMAutoPtr<IYMNetConfConnector> connector;
    ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfClient(connector));
    ASSERT_EQ(CYM_OK, connector->AsycNetConfConnect(&client, addr, "admin", "secret", "", false, nullptr, nullptr));
    // The two ends learn of the session in separate callbacks, so wait for both before using
    // either transport.
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.transports.empty() && !server.transports.empty(); }, 20000));
    client.transports[0]->SendNetConfData("<hello/>");
    client.transports[0]->SendNetConfData("<rpc message-id=\"1\"/>");
    server.transports[0]->SendNetConfData("<hello/>");
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.got.size() == 2 && client.got.size() == 1; }, 10000));
    EXPECT_EQ((std::vector<std::string>{"<hello/>", "<rpc message-id=\"1\"/>"}), server.got);
    client.transports[0]->NetConfDisconnect(0);
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.disconnects.size() == 1; }, 10000));
    acceptor->StopListen(0);
  }

  // Call home: the NETCONF server's end connects to the listening client's end.
  Endpoint netconfClient, netconfServer;
  // The roles are crossed here: home listens but logs in, caller connects but checks the login.
  CYMAutoPtr<IYMNetConfAcceptorCallHome> home;
  CYMAutoPtr<IYMNetConfConnectorCallHome> caller;
  ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfCallHomeAcceptor(home));
  ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfCallHomeConnector(caller));
  EXPECT_EQ(CYM_OK, caller->SendAuthResult(0, "password", "", addr));  // no SSH object yet: still 0
  netconfServer.answer = [&](long r, const CYMInetAddr& peer) { caller->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, home->StartListen(&netconfClient, addr, "admin", "secret", "", false, nullptr, nullptr));
  ASSERT_EQ(CYM_OK, caller->AsycNetConfConnect(&netconfServer, addr, nullptr, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] { return !netconfClient.transports.empty() && !netconfServer.transports.empty(); }, 20000));
  netconfServer.transports[0]->SendNetConfData("<hello/>");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return netconfClient.got.size() == 1; }, 10000));
  EXPECT_EQ("<hello/>", netconfClient.got[0]);
}

// A small NETCONF server that answers hello (base:1.0 only), get and
// close-session, against python's ncclient over real SSH.
class TestServer : public Endpoint {
 public:
  // The base call comes first, as it keeps the transport and sets the sink; the hello then goes
  // out without waiting for the client's.
  void OnNetConfConnectIndication(long result, IYMNetConfTransport* t, IYMNetConfAcceptorConnectorId* id) override {
    Endpoint::OnNetConfConnectIndication(result, t, id);
    if (t) {
      t->SendNetConfData(
          "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
          "<capability>urn:ietf:params:netconf:base:1.0</capability></capabilities>"
          "<session-id>7</session-id></hello>");
    }
  }
  void OnNetConfDataReceive(const CYMString& message, IYMNetConfTransport* t) override {
    got.push_back(message);
    const size_t at = message.find("message-id=\"");
    if (at == std::string::npos) return;  // the client's hello
    // The text searched for is 12 characters long, so the id starts at at + 12. With at = 20 and a
    // one-digit id the closing quote is at 33, and the length is 33 - 20 - 12 = 1.
    const size_t end = message.find('"', at + 12);
    const std::string id = message.substr(at + 12, end - at - 12);
    // A plain text search picks the reply: a request that mentions close-session gets ok, the rest
    // get the same data.
    const std::string body = message.find("close-session") != std::string::npos
                                 ? "<ok/>"
                                 : "<data><state xmlns=\"urn:zolm:test\">up</state></data>";
    t->SendNetConfData("<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"" + id + "\">" +
                       body + "</rpc-reply>");
  }
};

TEST_F(NetConfSshTest, NcclientGetsThroughOurServer) {
  zolm_test::LoopbackPort port;
  TestServer server;
  CYMAutoPtr<IYMNetConfAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, IYMMoxNetConf::Instance()->CreateNetConfServer(acceptor));
  server.answer = [&](long r, const CYMInetAddr& peer) { acceptor->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", port.Port()), nullptr, nullptr));

  const std::string out = m_root.path() + "/ncclient.out";
  // The child becomes the python client, with both its outputs in the file, while this process
  // stays the server.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    const std::string p = std::to_string(port.Port());
    execl("/usr/bin/python3", "python3", NETCONF_CLIENT_SCRIPT, p.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the parent's exit handlers, and 127 makes the
    // status check below fail.
    _exit(127);
  }
  int status = -1;
  // Polls with WNOHANG because the server's callbacks run on this thread: a blocking wait would
  // leave the client without answers.
  const bool ended = zolm_test::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::string text;
  {
    // The client's output is read before the checks, so a failure can show it.
    FILE* f = fopen(out.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    if (f) fclose(f);
  }
  ASSERT_TRUE(ended) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(std::string::npos, text.find("state=up")) << text;
  // Its hello, the get and the close, each a whole message.
  ASSERT_GE(server.got.size(), 2u);
  EXPECT_NE(std::string::npos, server.got[0].find("hello"));
  EXPECT_NE(std::string::npos, server.got[1].find("get")) << server.got[1];
}

}  // namespace
