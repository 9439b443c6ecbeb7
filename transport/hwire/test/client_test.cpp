// The client channel over loopback TCP: against a scripted raw peer (exact
// request bytes, response parsing, the proxy's 407 exchange, CONNECT) and
// against the server channel.
#include <openssl/crypto.h>

#include <regex>

#include "hwire_client_util.h"

using namespace hwt;

namespace {

// Adds a client channel to the server fixture and, for scripted tests, a listening socket and the
// accepted peer. The channel is used on the network thread through RunOn, while the peer's sockets
// are read and written from the test's thread.
class ClientFixture : public ServerFixture {
 protected:
  void TearDown() override {
    // The channel and connector are let go on the network thread, where they work. The sockets are
    // closed after the network has settled, and the base fixture goes last because this code still
    // needs m_net.
    RunOn(m_net, [this] {
      m_client.Drop();
      if (m_channel) m_channel->Disconnect(0);
      m_channel.Reset();
      m_connector.Reset();
      return 0;
    });
    tlt::SettleNetwork(m_net);
    // Unopened sockets are -1; the test is >= 0 because 0 is a valid descriptor.
    if (m_peer >= 0) close(m_peer);
    if (m_listen >= 0) close(m_listen);
    ServerFixture::TearDown();
  }

  // A channel made by hand over a connection to a raw peer of the test.
  void OpenRaw(const std::string& url, CYMHttpProxyInfo* proxy = nullptr) {
    // The listening socket is kept for later calls, so one test can open several channels in turn;
    // the peer of the previous channel is closed below.
    if (m_listen < 0) m_listen = tlt::RawListen(m_rawPort);
    ASSERT_GE(m_listen, 0);
    // Connecting before accepting doesn't deadlock: the system completes a loopback connection
    // from the listen queue, and RawAccept then picks it up.
    IYMTransport* t = ConnectTransport(m_net, m_rawPort);
    ASSERT_NE(nullptr, t);
    if (m_peer >= 0) close(m_peer);
    m_peer = RawAccept(m_listen);
    ASSERT_GE(m_peer, 0);
    ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
      auto* u = new CYMHttpUrl;
      EXPECT_TRUE(u->Init(url));
      m_channel = new CYMChannelHttpClient(t, u, proxy);
      // Drops the reference this function got from ConnectTransport; from here the transport lives
      // through the channel, so the release must follow its construction.
      t->ReleaseReference();
      return m_channel->OpenWithSink(&m_client);
    }));
  }
  int Send(const std::string& body) {
    return RunOn(m_net, [&] { return SendText(m_channel.Get(), body); });
  }
  int OnNet(std::function<int(CYMChannelHttpClient*)> fn) {
    return RunOn(m_net, [&] { return fn(m_channel.Get()); });
  }

  CClientUser m_client;
  CYMAutoPtr<CYMChannelHttpClient> m_channel;
  CYMAutoPtr<IYMHttpConnector> m_connector;
  int m_listen = -1, m_peer = -1;
  unsigned short m_rawPort = 0;
};

// Compares whole requests byte for byte, including header order. The fragment "#c" must not be
// sent. Through a proxy the target is the absolute URL and Proxy-Connection takes the place of
// Connection.
TEST_F(ClientFixture, RequestBytes) {
  struct {
    const char* name;
    bool proxy;
    const char* user;
    std::string expected;
  } cases[] = {
      {"direct", false, nullptr,
       "GET /a?b HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\nUser-Agent: Wendax Http\r\n"
       "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"proxy", true, nullptr,
       "GET http://example.test:8080/a?b HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\n"
       "User-Agent: Wendax Http\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"basic, empty password", false, "u",
       "GET /a?b HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\nUser-Agent: Wendax Http\r\n"
       "Connection: keep-alive\r\nAuthorization: Basic dTo=\r\nContent-Length: 0\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CYMAutoPtr<CYMHttpProxyInfo> proxy;
    if (c.proxy) {
      proxy = new CYMHttpProxyInfo;
      proxy->Init("127.0.0.1:3128", PROXY_TYPE_HTTP);
    }
    // The proxy's address is mere data here: OpenRaw connects to the test's own peer, whatever the
    // proxy info says.
    OpenRaw("http://example.test:8080/a?b#c", proxy.Get());
    if (c.user) OnNet([&](CYMChannelHttpClient* ch) { return ch->BasicAuthenInfo(c.user, ""); });
    long status = 0;
    // Before any response has arrived, asking for the status must fail rather than report a
    // number.
    EXPECT_EQ(CYM_ERROR_FAILURE, OnNet([&](CYMChannelHttpClient* ch) { return ch->GetResponseStatus(status); }));
    ASSERT_EQ(CYM_OK, Send(""));
    EXPECT_EQ(c.expected, tlt::RawReadN(m_peer, c.expected.size()));
  }
  // The head stays: a new method and a cleared head keep HTTP/1.1.
  OnNet([](CYMChannelHttpClient* ch) {
    // Goes on with the channel of the last table row, the one with Basic credentials. That is why
    // Authorization comes back after the clearing while Host, Accept and the other initial headers
    // do not.
    ch->ClearRequestHeader();
    // A refused method or an empty header name must leave nothing behind in the request checked
    // below.
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, ch->SetRequestMethod("NOSUCH"));
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, ch->SetOrAddRequestHeader("", "x"));
    return ch->SetRequestMethod("DELETE");
  });
  ASSERT_EQ(CYM_OK, Send(""));
  std::string expected = "DELETE /a?b HTTP/1.1\r\nAuthorization: Basic dTo=\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(expected, tlt::RawReadN(m_peer, expected.size()));
}

// Three requests go out before the first answer, so the responses must be split correctly although
// they share blocks and break off in the middle of a chunk.
TEST_F(ClientFixture, EveryResponseOfTheConnectionIsParsed) {
  OpenRaw("http://127.0.0.1/");
  ASSERT_EQ(CYM_OK, Send(""));
  ASSERT_EQ(CYM_OK, Send(""));
  ASSERT_EQ(CYM_OK, Send(""));
  RawReadRequest(m_peer);
  // A 204 announcing a length has no body; the next responses follow in the
  // same block and in pieces.
  RawSend(m_peer, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                  "X-A: 1\r\n\r\nabcHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwi");
  // If the 204's length of 5 were obeyed, "HTTP/" of the next head would be taken as its body and
  // the rest could not be parsed. The third response stops after "wi", two bytes into a chunk of
  // four, so two are complete.
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 2; }));
  // "ki" completes the first chunk, "!!" is the second, and the chunk of size 0 ends the body:
  // "wiki!!".
  RawSend(m_peer, "ki\r\n2\r\n!!\r\n0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 3; }));
  EXPECT_EQ(204, m_client.Response(0).status);
  EXPECT_EQ("", m_client.Response(0).body);
  EXPECT_EQ("abc", m_client.Response(1).body);
  EXPECT_EQ("1", m_client.Response(1).headers.GetHeader("X-A"));
  EXPECT_EQ("wiki!!", m_client.Response(2).body);
  CYMString value;
  // X-A came with the second response; the third has no such header, so the value must not linger
  // from one response to the next.
  EXPECT_EQ(CYM_ERROR_FAILURE, OnNet([&](CYMChannelHttpClient* ch) { return ch->GetResponseHeader("X-A", value); }));
  // A malformed head closes the channel with 10001.
  ASSERT_EQ(CYM_OK, Send(""));
  RawSend(m_peer, "HTTP/1.1 200 OK\nbroken\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_client.Disconnects().size() == 1; }));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_client.Disconnects()[0]);
  // Once the disconnect has been reported, sending is refused with a different error from the one
  // that closed the channel.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Send(""));
}

// Whether a response has a body depends on the request it answers, so the channel has to match
// answers to HEAD requests still waiting. An interim 100 must not use up such a match.
TEST_F(ClientFixture, AnswersToHeadAndInterimAnswersHaveNoBody) {
  OpenRaw("http://127.0.0.1/");
  ASSERT_EQ(CYM_OK, OnNet([](CYMChannelHttpClient* ch) { return ch->SetRequestMethod("HEAD"); }));
  ASSERT_EQ(CYM_OK, Send(""));
  ASSERT_EQ(CYM_OK, OnNet([](CYMChannelHttpClient* ch) { return ch->SetRequestMethod("HEAD"); }));
  ASSERT_EQ(CYM_OK, Send(""));
  RawReadRequest(m_peer);
  // The second answer to HEAD follows an interim 100: both announce a length.
  RawSend(m_peer, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n");
  // If the 100 had been matched to the second HEAD, the last 200 would wait for 7 body bytes that
  // don't come, and the count would stay at 2.
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 3; }));
  EXPECT_EQ("", m_client.Response(0).body);
  EXPECT_EQ(100, m_client.Response(1).status);
  EXPECT_EQ(200, m_client.Response(2).status);
  EXPECT_EQ("", m_client.Response(2).body);
  EXPECT_TRUE(m_client.Disconnects().empty());
}

// For CONNECT the target is host and port, and the URL's path is dropped. After the 200 the
// connection is a tunnel, whose bytes must not be parsed as HTTP.
TEST_F(ClientFixture, AnsweredConnectPassesLaterBytesThrough) {
  OpenRaw("http://example.test:443/ignored");
  ASSERT_EQ(CYM_OK, OnNet([](CYMChannelHttpClient* ch) { return ch->SetRequestMethod("CONNECT"); }));
  ASSERT_EQ(CYM_OK, Send(""));
  std::string request = RawReadRequest(m_peer);
  EXPECT_EQ(0u, request.find("CONNECT example.test:443 HTTP/1.1\r\n")) << request;
  RawSend(m_peer, "HTTP/1.1 200 Connection established\r\nContent-Length: 4\r\n\r\nHTTP/1.1 raw");
  // The announced length of 4 must be ignored, or "HTTP" would become the body of the first
  // response. The tunnel bytes start like a status line on purpose; they must arrive unparsed, and
  // the test's user records them as a second entry.
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 2; }));
  EXPECT_EQ("", m_client.Response(0).body);
  EXPECT_EQ("HTTP/1.1 raw", m_client.Response(1).body);
  EXPECT_TRUE(m_channel->IsPassThrough());
}

// The scripted peer is the proxy: it asks for credentials, then answers.
class ProxyFixture : public ClientFixture {
 protected:
  // Puts the credentials into the proxy info but stores no scheme, so the first request goes out
  // without them and the peer has to challenge it.
  void OpenProxied(const char* user, const char* password) {
    m_proxy = new CYMHttpProxyInfo;
    m_proxy->Init("127.0.0.1:3128", PROXY_TYPE_HTTP);
    m_proxy->SetUserName(user);
    m_proxy->SetPassword(password);
    OpenRaw("http://origin.test/f?x=1", m_proxy.Get());
    OnNet([](CYMChannelHttpClient* ch) { return ch->SetRequestMethod("POST"); });
  }
  // Returns the value of the first header with exactly this spelling, or "" when it is absent. The
  // 4 skips the CR LF before the name and the colon and space after it: "Host" moves the position
  // by 8.
  static std::string Header(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
  }
  static std::string Field(const std::string& value, const std::string& name) {
    std::smatch m;
    // The space or comma required before the name keeps "nonce" from matching inside "cnonce". The
    // quotes are optional, so both nc=00000001 and opaque="o" can be read.
    if (std::regex_search(value, m, std::regex("[ ,]" + name + "=\"?([^\",]*)\"?"))) return m[1];
    return "";
  }
  CYMAutoPtr<CYMHttpProxyInfo> m_proxy;
};

// Follows one full exchange: a request without credentials, the 407, the repeated request and the
// answer. The user sees the final 200 alone; the 407 and its body "no" are consumed by the
// channel.
TEST_F(ProxyFixture, BasicAfter407RepeatsTheRequestWithItsBody) {
  OpenProxied("user", "pw");
  ASSERT_EQ(CYM_OK, Send("xyz"));
  std::string first = RawReadRequest(m_peer);
  EXPECT_EQ("", Header(first, "Proxy-Authorization"));
  // The first challenge line names a scheme the library does not know.
  RawSend(m_peer, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                  "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 2\r\n\r\nno");
  std::string repeat = RawReadRequest(m_peer);
  // Base64 of "user:pw". The unknown first challenge was skipped in favour of the second.
  EXPECT_EQ("Basic dXNlcjpwdw==", Header(repeat, "Proxy-Authorization"));
  EXPECT_EQ(0u, repeat.find("POST http://origin.test/f?x=1 HTTP/1.1\r\n"));
  // The body has to be kept until the answer arrives, since the repeat sends it again.
  EXPECT_EQ("xyz", repeat.substr(repeat.size() - 3));
  RawSend(m_peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 1; }));
  EXPECT_EQ("ok", m_client.Response(0).body);
  EXPECT_EQ(200, m_client.Response(0).status);
  EXPECT_EQ("Basic", m_proxy->GetStoredScheme());
  // Refused credentials end the exchange: the channel closes instead of
  // repeating without end.
  ASSERT_EQ(CYM_OK, Send(""));
  RawReadRequest(m_peer);
  RawSend(m_peer, "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_client.Disconnects().size() == 1; }));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_client.Disconnects()[0]);
  // The refused user name is removed from the shared proxy info, so another channel using it
  // doesn't offer the same credentials again.
  EXPECT_EQ("", m_proxy->GetUserName());
  EXPECT_EQ(1u, m_client.ResponseCount());
}

// The quoted lower-case "md5-sess" must be understood and answered as MD5-sess. The digest uri is
// the path and query, although the request line sent to a proxy holds the absolute URL.
TEST_F(ProxyFixture, DigestAfter407) {
  OpenProxied("u", "p");
  ASSERT_EQ(CYM_OK, Send("body"));
  RawReadRequest(m_peer);
  RawSend(m_peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth,auth-int\", "
                  "algorithm=\"md5-sess\", opaque=\"o\"\r\nContent-Length: 0\r\n\r\n");
  std::string repeat = RawReadRequest(m_peer);
  std::string value = Header(repeat, "Proxy-Authorization");
  ASSERT_EQ(0u, value.find("Digest username=\"u\", realm=\"r\", nonce=\"n1\", uri=\"/f?x=1\", algorithm=MD5-sess, "))
      << value;
  EXPECT_EQ("auth", Field(value, "qop"));
  EXPECT_EQ("00000001", Field(value, "nc"));
  EXPECT_EQ("o", Field(value, "opaque"));
  std::string cnonce = Field(value, "cnonce");
  EXPECT_TRUE(std::regex_match(cnonce, std::regex("[0-9a-e]{16}"))) << cnonce;
  // Recomputes the response from the cnonce in the answer, with the request's own method, POST; a
  // digest made for GET would not match.
  EXPECT_EQ(CYMHttpDigestAuth::ComputeResponse(true, "u", "r", "p", "n1", "00000001", cnonce, "auth", "POST", "/f?x=1"),
            Field(value, "response"));
  EXPECT_EQ("body", repeat.substr(repeat.size() - 4));
  RawSend(m_peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 1; }));
  // The challenge is kept, so the next channel to this proxy answers it at once.
  EXPECT_EQ(0u, m_proxy->GetStoredScheme().find("Digest realm=\"r\""));
  // Replaces channel and peer but passes the same proxy info, which is what carries the challenge
  // over.
  OpenRaw("http://origin.test/g", m_proxy.Get());
  ASSERT_EQ(CYM_OK, Send(""));
  // This is the new connection's first request, and no 407 has been sent on it, so the credentials
  // come from the stored challenge.
  EXPECT_EQ(0u, Header(RawReadRequest(m_peer), "Proxy-Authorization").find("Digest username=\"u\", realm=\"r\""));
}

// Joins the raw peer and the real server channel: the client talks to the test, and the test
// passes the request on to the server over a second connection. With the scheme stored beforehand,
// no 407 has to be scripted.
TEST_F(ProxyFixture, RequestThroughAForwardingProxyCarriesStoredCredentials) {
  unsigned short port = Listen();
  m_proxy = new CYMHttpProxyInfo;
  m_proxy->Init("127.0.0.1:3128", PROXY_TYPE_HTTP);
  m_proxy->SetUserName("u");
  m_proxy->SetPassword("p");
  m_proxy->SetStoredScheme("Basic");  // learned by an earlier channel
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  OpenRaw(origin + "/via?q=1", m_proxy.Get());
  OnNet([](CYMChannelHttpClient* ch) { return ch->SetRequestMethod("POST"); });
  ASSERT_EQ(CYM_OK, Send("payload"));
  // The test is the proxy: it checks the credentials, turns the absolute
  // target into a path and forwards the request to the server channel.
  std::string request = RawReadRequest(m_peer);
  // Base64 of "u:p".
  EXPECT_EQ("Basic dTpw", Header(request, "Proxy-Authorization"));
  std::string prefix = "POST " + origin;
  ASSERT_EQ(0u, request.find(prefix)) << request;
  int upstream = tlt::RawConnect(port);
  ASSERT_GE(upstream, 0);
  // Cutting off "POST " and the origin leaves "/via?q=1 HTTP/1.1" and the rest of the request; the
  // method is then put back in front.
  RawSend(upstream, "POST " + request.substr(prefix.size()));
  // A response is a head and a body just as a request is, so the same reader serves for it.
  std::string response = RawReadRequest(upstream);
  close(upstream);
  RawSend(m_peer, response);
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 1; }));
  EXPECT_EQ("/via?q=1:payload", m_client.Response(0).body);
  // The test forwards the headers unchanged, so the server sees the one meant for the proxy.
  EXPECT_EQ("keep-alive", m_user.Request(0).headers.GetHeader("Proxy-Connection"));
}

// With no usable challenge there is nothing to repeat. The channel closes with NAME_NOT_FOUND,
// unlike the FAILURE for refused credentials, and the 407 is not handed to the user.
TEST_F(ProxyFixture, ChallengesWithoutAKnownSchemeCloseTheChannel) {
  OpenProxied("u", "p");
  ASSERT_EQ(CYM_OK, Send(""));
  RawReadRequest(m_peer);
  RawSend(m_peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                  "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_client.Disconnects().size() == 1; }));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, m_client.Disconnects()[0]);
  EXPECT_EQ(0u, m_client.ResponseCount());
}

// Runs the real connector against the real server channel and sends three requests over one
// connection.
TEST_F(ClientFixture, KeptAliveChannelToTheServerChannel) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/one";
  moxbase::CYMTimeValue timeout;
  ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
    IYMHttpConnector* c = nullptr;
    EXPECT_EQ(CYM_OK, IYMHttpManager::Instance()->CreateHttpConnector(c));
    // m_connector takes its own reference before the one from CreateHttpConnector is released; in
    // the reverse order `c` could be gone before AsyncOpen.
    m_connector = c;
    c->ReleaseReference();
    EXPECT_NE(nullptr, dynamic_cast<CYMHttpConnector*>(c));  // the real one on the network thread
    int rv = c->AsyncOpen(url, &m_client, nullptr);
    timeout = static_cast<CYMHttpConnector*>(c)->GetLastTimeout();
    return rv;
  }));
  EXPECT_EQ(60, timeout.GetSec());
  // AsyncOpen returning CYM_OK means just that the connection was started; the channel is handed
  // to the user later, so it has to be awaited.
  ASSERT_TRUE(WaitUntil([&] { return m_client.Channel() != nullptr; }));
  EXPECT_EQ(m_net, m_client.m_connectThread);
  // All three requests are sent in one task on the network thread, with no wait for answers
  // between them. Each must keep its own path, method and body even though the same channel is
  // changed for the next one.
  RunOn(m_net, [&] {
    IYMChannelHttpClient* ch = m_client.Channel();
    ch->SetRequestMethod("POST");
    SendText(ch, "a");
    ch->SetUrlPath("/two");
    ch->SetRequestMethod("POST");
    SendText(ch, "b");
    ch->SetUrlPath("/three");
    ch->SetRequestMethod("PUT");
    return SendText(ch, "c");
  });
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 3; }));
  // The server answers with the target, a colon and the body, so these lines show that the
  // responses came in the order of the requests.
  EXPECT_EQ("/one:a", m_client.Response(0).body);
  EXPECT_EQ("/two:b", m_client.Response(1).body);
  EXPECT_EQ("/three:c", m_client.Response(2).body);
  // One creation on the server side proves that the connection was kept instead of being reopened
  // for each request.
  EXPECT_EQ(1, m_user.m_creations.load());
  CRequest r = m_user.Request(2);
  EXPECT_EQ("PUT", r.method);
  EXPECT_EQ("keep-alive", r.headers.GetHeader("Connection"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), r.headers.GetHeader("Host"));
  EXPECT_TRUE(m_client.Disconnects().empty());
}

}  // namespace
