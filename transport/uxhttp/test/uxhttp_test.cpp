// The HTTP channels over the user-space stack: the server side against
// curl, the client side against nginx, each as the real objects on the
// stack's reactor and through the thread proxies of a user thread.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "testsupport.h"
#include "uxhttp/UXHttpThreadProxy.h"

using namespace uxhttp;
using moxbase::CYM_ERROR_ALREADY_INITIALIZED;
using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_OK;
using moxbase::CYMThreadManager;
using zolm_test::PumpUntil;
using zolm_test::RunOn;

namespace {

CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }
CYMThread* Reactor() { return uxstacktp::UXConnectionManager::Instance()->GetReactorThread(); }

std::string Curl(const std::string& args) {
  // The empty Expect header stops curl from waiting for a 100 Continue before it sends a body.
  // Standard error is merged into the result, so a curl failure shows up as text in the
  // comparison.
  return zolm_test::RunCommand("curl -sS --max-time 20 -H 'Expect:' " + args + " 2>&1");
}

// Runs curl on a thread of its own while this thread's loop runs (the
// proxies' callbacks come through it).
std::string CurlPumping(const std::string& args) {
  auto done = std::async(std::launch::async, [args] { return Curl(args); });
  // A zero wait only polls the future, so the loop keeps running callbacks. If the 30 seconds pass
  // first, get() below still blocks until curl ends.
  PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
  return done.get();
}

int Send(UXTransport* t, const std::string& text) {
  // An empty text gives a block of length 0; the client tests use that to send a GET without a
  // body.
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block);
}

struct CSeen {
  std::string line;  // "<method> <path> <x-test>:<body>"
  CYMThread* thread;
  CYMInetAddr peer, local;
  int handle;
  HttpHeaders headers;
};

// Keeps every channel, records each request and answers it with the
// request line it saw.
class CServerUser : public UXChannelServerSink, public UXTransportSink {
 public:
  // Runs once per accepted connection, so the number of recorded threads is also the number of
  // connections. The channel is opened with this object as its sink, and the list's reference
  // keeps it alive until Drop.
  void OnServerCreation(IUXChannelHttpServer* channel) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_creationThreads.push_back(Current());
    channel->EnableKeepAlive(true);
    EXPECT_EQ(CYM_OK, channel->OpenWithSink(this));
    m_channels.push_back(channel);
  }
  void OnReceive(CYMMessageBlock& data, UXTransport* transport, CPSTransportParameter*) override {
    // The sink is handed the plain transport; the request's method, path and headers are reachable
    // only through the channel interface, hence the cast.
    auto* channel = dynamic_cast<IUXChannelHttpServer*>(transport);
    ASSERT_NE(nullptr, channel);
    CYMString method, path, test;
    channel->GetRequestMethod(method);
    channel->GetRequestPath(path);
    channel->GetRequestHeader("X-Test", test);
    CSeen seen;
    // A POST of "hello" to /one with X-Test t1 becomes "POST /one t1:hello"; a missing header and
    // an empty body leave just " :" after the path.
    seen.line = method + " " + path + " " + test + ":" + data.FlattenChained();
    seen.thread = Current();
    seen.handle = channel->GetTransportHandle();
    channel->GetAllHeader(seen.headers);
    EXPECT_EQ(CYM_OK, channel->GetPeerAddr(seen.peer));
    EXPECT_EQ(CYM_OK, channel->GetLocalAddr(seen.local));
    EXPECT_EQ(nullptr, channel->GetTcpTransport());
    // 407 is the one value of m_status acted on; with another value the channel's own default
    // status goes out.
    if (m_status == 407) {
      channel->SetResponseStatus(407, "Proxy Authentication Required");
      channel->SetOrAddResponseHeader("Proxy-Authenticate", "Basic realm=\"test\"");
    }
    channel->SetOrAddResponseHeader("Content-Type", "text/plain");
    // Noted before the answer leaves: the client may have it (and the test
    // look at the list) before Send returns.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back(seen);
    }
    EXPECT_EQ(CYM_OK, Send(channel, seen.line + "\n"));
  }
  void OnSend(UXTransport*, CPSTransportParameter*) override {}
  void OnDisconnect(long, UXTransport*) override {}

  int m_status = 200;

  // Returns a copy, so the test can go through the list without the lock while further requests
  // arrive.
  std::vector<CSeen> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  std::vector<CYMThread*> CreationThreads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_creationThreads;
  }
  // On the thread the channels belong to.
  void Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Disconnect is called with the mutex held; OnDisconnect in this class takes no lock, so a
    // report made from inside the call cannot deadlock.
    for (auto& c : m_channels) c->Disconnect(0);
    m_channels.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<CYMAutoPtr<IUXChannelHttpServer>> m_channels;
  std::vector<CSeen> m_seen;
  std::vector<CYMThread*> m_creationThreads;
};

struct CAnswer {
  // Stands for a status that was not read, since no HTTP answer carries -1.
  long status = -1;
  std::string body, length, coding;
  CYMThread* thread = nullptr;
};

class CClientUser : public UXChannelSink, public UXTransportSink {
 public:
  // Called for success and failure alike: the result and thread are recorded in both cases, but a
  // failed connect brings no channel. Because the sink is opened before m_channel is set, a test
  // that sees Channel() non-null can send at once.
  void OnConnect(long result, IUXChannelHttpClient* channel) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectThread = Current();
    m_results.push_back(result);
    if (channel) {
      EXPECT_EQ(CYM_OK, channel->OpenWithSink(this));
      m_channel = channel;
    }
  }
  void OnReceive(CYMMessageBlock& data, UXTransport* transport, CPSTransportParameter*) override {
    auto* channel = dynamic_cast<IUXChannelHttpClient*>(transport);
    ASSERT_NE(nullptr, channel);
    CAnswer a;
    channel->GetResponseStatus(a.status);
    CYMString length, coding;
    channel->GetResponseHeader("Content-Length", length);
    channel->GetResponseHeader("Transfer-Encoding", coding);
    a.length = length;
    a.coding = coding;
    a.body = data.FlattenChained();
    a.thread = Current();
    // Taken only for the append: the answer is put together in a local first, so a polling test
    // sees whole entries.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(a);
  }
  void OnSend(UXTransport*, CPSTransportParameter*) override {}
  void OnDisconnect(long, UXTransport*) override { ++m_disconnects; }

  std::vector<long> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }
  std::vector<CAnswer> Answers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
  }
  // Hands out a bare pointer without a reference; it stays good only while m_channel holds the
  // channel, which ends at Drop.
  IUXChannelHttpClient* Channel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel.Get();
  }
  CYMThread* ConnectThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectThread;
  }
  // Must run on the thread the channel belongs to. Without a channel, as after a refused connect,
  // it does nothing, so teardown can call it in every case.
  void Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_channel) m_channel->Disconnect(0);
    m_channel.Reset();
  }
  std::atomic<int> m_disconnects{0};

 private:
  std::mutex m_mutex;
  CYMAutoPtr<IUXChannelHttpClient> m_channel;
  std::vector<long> m_results;
  std::vector<CAnswer> m_answers;
  CYMThread* m_connectThread = nullptr;
};

// Each case runs twice: with false, the real objects are made and used on the reactor; with true,
// the test's own thread is the user and holds proxies.
class UXHttpTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_pReactor = Reactor();
    ASSERT_NE(nullptr, m_pReactor);
    m_bProxy = GetParam();
    // The thread on which this case's callbacks must arrive; the tests compare the recorded
    // threads with it.
    m_pUser = m_bProxy ? Current() : m_pReactor;
  }
  void TearDown() override {
    // Real objects go on the reactor, proxies on their user thread.
    RunOn(m_bProxy ? Current() : m_pReactor, [this] {
      // Channels go first, then the acceptor or connector that made them. A test uses just one of
      // those two, hence the null checks.
      m_server.Drop();
      m_client.Drop();
      if (m_acceptor) m_acceptor->StopListen(0);
      m_acceptor.Reset();
      if (m_connector) m_connector->Cancel();
      m_connector.Reset();
      return 0;
    });
    for (int i = 0; i < 3; ++i) {
      // The predicate is never true, so this runs the test thread's loop for the full 20 ms.
      // Alternating it with an empty task on the reactor lets messages passed between the two
      // threads be handled before the sinks are destroyed; three rounds cover a few hops back and
      // forth.
      PumpUntil([] { return false; }, 20);
      RunOn(m_pReactor, [] { return 0; });
    }
  }
  // On the user thread: the factory's object for this case's thread.
  template <class F>
  int OnUser(F&& fn) {
    // The result of fn is passed through on both paths, so a test can assert on the create or
    // listen code from the right thread.
    return m_bProxy ? fn() : RunOn(m_pReactor, std::forward<F>(fn));
  }

  bool m_bProxy = false;
  CYMThread* m_pReactor = nullptr;
  CYMThread* m_pUser = nullptr;
  CServerUser m_server;
  CClientUser m_client;
  CYMAutoPtr<IUXChannelServerAcceptor> m_acceptor;
  CYMAutoPtr<IUXHttpConnector> m_connector;
};

TEST_P(UXHttpTest, ServerChannelsAnswerCurlOnOneKeptConnection) {
  ZOLM_REQUIRE_TOOL(system("curl --version > /dev/null 2>&1") == 0, "curl");
  zolm_test::LoopbackPort held;
  ASSERT_EQ(CYM_OK, OnUser([&] {
    IUXChannelServerAcceptor* a = nullptr;
    int rv = IUXHttpInterface::Instance()->CreateHttpAcceptor(a);
    if (rv != CYM_OK) return rv;
    // The factory's object arrives with one reference. The smart pointer adds its own and the
    // release below drops the first, so the count goes 1, 2, 1 and m_acceptor is the sole holder
    // on this side.
    m_acceptor = a;
    a->ReleaseReference();
    // The factory must choose by calling thread: a proxy on the test thread, the real acceptor on
    // the reactor.
    EXPECT_EQ(m_bProxy, dynamic_cast<CUXHttpAcceptorThreadProxy*>(a) != nullptr);
    return a->StartListen(&m_server, CYMInetAddr("127.0.0.1", held.Port()));
  }));
  if (m_bProxy) {
    // A second listen on the same acceptor must be refused. Checked for the proxy only, since the
    // real acceptor belongs to the reactor and this line runs on the test thread.
    EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, m_acceptor->StartListen(&m_server, CYMInetAddr("127.0.0.1", held.Port())));
  }
  std::string base = "http://127.0.0.1:" + std::to_string(held.Port());
  // Both URLs go to one curl process, so it can reuse the connection; the header and body options
  // apply to each of them.
  std::string out = CurlPumping("-w '%{http_code}|' -H 'X-Test: t1' --data-binary 'hello' " + base + "/one " + base +
                                "/two?q=1");
  // For each URL curl prints the echoed request line with its newline, then the -w text: "POST
  // /one t1:hello", a line break, "200|", and the same again for /two. The query stays in the
  // path.
  EXPECT_EQ("POST /one t1:hello\n200|POST /two?q=1 t1:hello\n200|", out);

  std::vector<CSeen> seen = m_server.Seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(1u, m_server.CreationThreads().size());  // kept alive: one connection
  for (const CSeen& s : seen) {
    EXPECT_EQ(m_pUser, s.thread);
    EXPECT_EQ(-1, s.handle);
    // The server's local port is the one it listens on. The peer's port is chosen by the system
    // for curl, so only its address is checked.
    EXPECT_EQ(held.Port(), s.local.GetPort());
    EXPECT_EQ("127.0.0.1", std::string(s.peer.GetIpDisplayName()));
  }
  EXPECT_EQ(m_pUser, m_server.CreationThreads().at(0));
  if (m_bProxy) {
    EXPECT_EQ(CYM_OK, m_acceptor->StopListen(0));
    EXPECT_EQ(CYM_OK, m_acceptor->StopListen(0));  // already stopped: nothing posted
  }
}

TEST_P(UXHttpTest, ClientChannelsReadFixedChunkedAndEmptyAnswersOfNginx) {
  ZOLM_REQUIRE_TOOL(zolm_test::NginxServer::Installed(), "nginx");
  zolm_test::NginxServer nginx;
  // sub_filter turns "two" into "2" on the way out, so nginx cannot announce the file's length and
  // answers in chunks; the client should read "one 2 three".
  zolm_test::WriteFile(nginx.Dir() + "/www/chunked.txt", "one two three\n");
  ASSERT_TRUE(nginx.Start(
      "    location = /fixed { default_type text/plain; return 200 'fixed body'; }\n"
      "    location = /none { return 204; }\n"
      "    location /www/ { root {dir}; default_type text/plain; sub_filter_types text/plain; "
      "sub_filter 'two' '2'; sub_filter_once off; }\n"));
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/fixed";
  ASSERT_EQ(CYM_OK, OnUser([&] {
    IUXHttpConnector* c = nullptr;
    int rv = IUXHttpInterface::Instance()->CreateHttpConnector(c);
    if (rv != CYM_OK) return rv;
    m_connector = c;
    c->ReleaseReference();
    EXPECT_EQ(m_bProxy, dynamic_cast<CUXHttpConnectorThreadProxy*>(c) != nullptr);
    // Opening only connects: the path in this URL is replaced by SetUrlPath before each request
    // below.
    return c->AsyncOpen(url, &m_client, nullptr);
  }));
  ASSERT_TRUE(PumpUntil([&] { return m_client.Channel() != nullptr; }, 10000));
  EXPECT_EQ(m_pUser, m_client.ConnectThread());
  const char* paths[] = {"/fixed", "/www/chunked.txt", "/none"};
  for (size_t i = 0; i < 3; ++i) {
    // The result of Send is not looked at here; a request that fails to go out shows as a missing
    // answer in the wait below.
    OnUser([&] {
      IUXChannelHttpClient* ch = m_client.Channel();
      EXPECT_EQ(-1, ch->GetTransportHandle());
      CYMInetAddr peer;
      EXPECT_EQ(CYM_OK, ch->GetPeerAddr(peer));
      EXPECT_EQ(nginx.Port(), peer.GetPort());
      ch->SetUrlPath(paths[i]);
      ch->SetRequestMethod("GET");
      return Send(ch, "");
    });
    // Waiting for answer i + 1 before the next request keeps one request in flight, so a[0], a[1]
    // and a[2] below match the order of paths.
    ASSERT_TRUE(PumpUntil([&] { return m_client.Answers().size() == i + 1; }, 10000)) << paths[i];
  }
  std::vector<CAnswer> a = m_client.Answers();
  EXPECT_EQ(200, a[0].status);
  EXPECT_EQ("fixed body", a[0].body);
  // "fixed body" is 10 bytes, and nginx announces the length of a fixed answer.
  EXPECT_EQ("10", a[0].length);
  EXPECT_EQ(200, a[1].status);
  EXPECT_EQ("chunked", a[1].coding);
  EXPECT_EQ("one 2 three\n", a[1].body);
  // A 204 carries no body, yet the sink must still be called once for it, with an empty block.
  EXPECT_EQ(204, a[2].status);
  EXPECT_EQ("", a[2].body);
  for (const CAnswer& x : a) EXPECT_EQ(m_pUser, x.thread);
  // No disconnect was reported, so the three answers came over the single connection opened above.
  EXPECT_EQ(0, m_client.m_disconnects.load());
}

TEST_P(UXHttpTest, RefusedConnectReachesTheSinkWithoutChannel) {
  zolm_test::LoopbackPort held;  // bound, never listening: refused
  std::string url = "http://127.0.0.1:" + std::to_string(held.Port()) + "/";
  ASSERT_EQ(CYM_OK, OnUser([&] {
    IUXHttpConnector* c = nullptr;
    int rv = IUXHttpInterface::Instance()->CreateHttpConnector(c);
    if (rv != CYM_OK) return rv;
    m_connector = c;
    c->ReleaseReference();
    return c->AsyncOpen(url, &m_client, nullptr);
  }));
  ASSERT_TRUE(PumpUntil([&] { return !m_client.Results().empty(); }, 10000));
  // Any failure code will do; what matters is that the refusal is reported, without a channel and
  // on the user's thread.
  EXPECT_NE(CYM_OK, m_client.Results().at(0));
  EXPECT_EQ(nullptr, m_client.Channel());
  EXPECT_EQ(m_pUser, m_client.ConnectThread());
}

// The parameter also names the cases: false ends in Real, true in Proxy.
INSTANTIATE_TEST_SUITE_P(RealAndProxy, UXHttpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Proxy" : "Real"; });

// A client channel through proxy settings, made by hand on a stack
// connection to a server channel that plays the proxy: the stack's build
// sends no proxy credentials, even stored ones, and hands the proxy's 407
// to its user instead of answering it.
class CHandMadeClient : public uxstacktp::UXAcceptorConnectorSink {
 public:
  void OnConnectIndication(long result, UXTransport* transport, uxstacktp::UXAcceptorConnectorId*) override {
    // On a failed connect this leaves the function at once, so m_channel stays null and the test
    // ends at its wait for an answer.
    ASSERT_EQ(CYM_OK, result);
    CYMAutoPtr<hwire::CYMHttpUrl> url(new hwire::CYMHttpUrl);
    EXPECT_TRUE(url->Init("http://example.test:8080/p"));
    CYMAutoPtr<hwire::CYMHttpProxyInfo> proxy(new hwire::CYMHttpProxyInfo);
    proxy->SetUserName("user");
    proxy->SetPassword("secret");
    // Name, password and scheme are all present, so a channel that did send credentials would have
    // everything it needs; their absence at the server then proves something.
    proxy->SetStoredScheme("Basic");
    m_channel = new CUXChannelHttpClient(transport, url.Get(), proxy.Get());
    EXPECT_EQ(CYM_ERROR_FAILURE, m_channel->AddAuthInfo("Basic"));
    // Plays the connector's part: m_user opens the channel as its sink before the request is sent,
    // and keeps a second reference beside m_channel.
    m_user.OnConnect(CYM_OK, m_channel.Get());
    m_channel->SetRequestMethod("GET");
    EXPECT_EQ(CYM_OK, Send(m_channel.Get(), ""));
  }
  CYMAutoPtr<CUXChannelHttpClient> m_channel;
  CClientUser m_user;
};

TEST(UXHttpChannel, ThroughAProxyNoCredentialsAreSentAndA407ReachesTheUser) {
  CYMThreadManager::Instance()->Init();
  CYMThread* reactor = Reactor();
  zolm_test::LoopbackPort held;
  CServerUser server;
  // Set before listening starts, so the reactor thread reads it only after this write.
  server.m_status = 407;
  CHandMadeClient client;
  CYMAutoPtr<IUXChannelServerAcceptor> acceptor;
  CYMAutoPtr<uxstacktp::UXConnector> connector;
  ASSERT_EQ(CYM_OK, RunOn(reactor, [&] {
    IUXChannelServerAcceptor* a = nullptr;
    EXPECT_EQ(CYM_OK, IUXHttpInterface::Instance()->CreateHttpAcceptor(a));
    acceptor = a;
    a->ReleaseReference();
    EXPECT_EQ(CYM_OK, a->StartListen(&server, CYMInetAddr("127.0.0.1", held.Port())));
    EXPECT_EQ(CYM_OK, uxstacktp::UXConnectionManager::Instance()->CreateConnector(uxstacktp::UX_ENDPOINT_TYPE_2,
                                                                                  connector));
    // The connection is made to the local server although the channel's URL names another host,
    // just as with a real proxy. The URL's host is never resolved.
    return connector->AsycConnect(&client, CYMInetAddr("127.0.0.1", held.Port()));
  }));
  // Everything here is a real object on the reactor and nothing is delivered to the test thread,
  // so waiting is enough and no loop has to run.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return client.m_user.Answers().size() == 1; }, 10000));
  std::vector<CSeen> seen = server.Seen();
  ASSERT_EQ(1u, seen.size());
  // Through a proxy the request target is the full URL rather than "/p". No X-Test header and no
  // body leave " :" at the end.
  EXPECT_EQ("GET http://example.test:8080/p :", seen[0].line);
  EXPECT_EQ("keep-alive", seen[0].headers.GetHeader("Proxy-Connection"));
  EXPECT_EQ("", seen[0].headers.GetHeader("Proxy-Authorization"));
  EXPECT_EQ(407, client.m_user.Answers().at(0).status);
  EXPECT_EQ(1u, server.Seen().size());  // not repeated with credentials
  CYMInetAddr addr;
  RunOn(reactor, [&] {
    EXPECT_EQ(CYM_OK, client.m_channel->GetLocalAddr(addr));
    // Drops the user's reference and disconnects; m_channel still holds the channel, so the calls
    // below reach a live object that has lost its lower transport. The address read just before
    // succeeds, and the same kind of call afterwards fails.
    client.m_user.Drop();
    client.m_channel->Disconnect(0);
    EXPECT_EQ(CYM_ERROR_FAILURE, client.m_channel->GetPeerAddr(addr));
    EXPECT_EQ(-1, client.m_channel->GetTransportHandle());
    client.m_channel.Reset();
    // The channels, acceptor and connector are real objects, so they are let go here on the
    // reactor and not by this function's destructors on the test thread.
    server.Drop();
    acceptor->StopListen(0);
    acceptor.Reset();
    connector.Reset();
    return 0;
  });
  // Lets work already queued on the reactor run while server and client, the sinks it may call,
  // still exist on this stack.
  for (int i = 0; i < 3; ++i) RunOn(reactor, [] { return 0; });
}

}  // namespace
