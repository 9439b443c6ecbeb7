// HTTP/2 over TLS on the stack: the server side against nghttp and curl,
// the client side against our own server, path decoding and refusal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "UXHttp2Imp.h"
#include "UXHttp2ThreadProxy.h"
#include "peer_server.h"
#include "testsupport.h"

using namespace uxhttp2;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// A test CA and a server certificate it signed, naming 127.0.0.1 and localhost.
struct Certs {
  std::string ca, cert, key, otherCa;
};
const Certs& TestCerts() {
  static zolm_test::TempDir* dir = new zolm_test::TempDir;
  static Certs certs = [] {
    const std::string d = dir->path();
    Certs c{d + "/ca.pem", d + "/cert.pem", d + "/key.pem", d + "/other.pem"};
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
        " && openssl req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=OtherCA" +
        " && openssl req" + ec + "-keyout key.pem -out req.pem -subj /CN=localhost" +
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf" +
        " && openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2" +
        " -extfile ext.cnf >/dev/null 2>&1";
    EXPECT_EQ(0, system((cmd + " >/dev/null 2>&1").c_str())) << "openssl could not make the test certificates";
    return c;
  }();
  return certs;
}

// Standard error of this process, into a file while it lives.
class CStderrCapture {
 public:
  CStderrCapture() : m_path(m_dir.path() + "/stderr") {
    fflush(stderr);
    m_saved = dup(2);
    int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CStderrCapture() { Restore(); }
  std::string Text() {
    std::ifstream in(m_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Restore() {
    if (m_saved < 0) return;
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_saved = -1;
  }

 private:
  zolm_test::TempDir m_dir;
  std::string m_path;
  int m_saved = -1;
};

// What `cmd` printed on either output.
std::string RunCommand(const std::string& cmd) { return zolm_test::RunCommand(cmd + " 2>&1"); }

// The body of "/big": 100 KB, more than one stream's first window.
const std::string& BigBody() {
  static const std::string body = [] {
    std::string b(100 * 1024, ' ');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  return body;
}

// h2load's count of succeeded requests and of DATA bytes; -1 when its
// summary is missing.
struct LoadResult {
  long succeeded = -1, failed = -1, data = -1;
};
LoadResult ParseH2load(const std::string& out) {
  LoadResult r;
  size_t at = out.find("requests: ");
  if (at != std::string::npos) {
    long total = 0, started = 0, done = 0;
    sscanf(out.c_str() + at, "requests: %ld total, %ld started, %ld done, %ld succeeded, %ld failed", &total,
           &started, &done, &r.succeeded, &r.failed);
  }
  at = out.find("traffic: ");
  if (at != std::string::npos) {
    const size_t data = out.find(" data", at);
    const size_t comma = out.rfind(", ", data);
    if (data != std::string::npos && comma != std::string::npos && comma > at) {
      // "... (1234) data": the count in parentheses, in bytes.
      const size_t open = out.find('(', comma);
      if (open != std::string::npos && open < data) r.data = atol(out.c_str() + open + 1);
    }
  }
  return r;
}

// Server side: answers every request on the reactor thread. "/echo"
// answers with the body's length, "/trailers" with a body and a trailer,
// "/bye" ends the connection after its answer, "/big" with 100 KB, "/tagged"
// with the field "x-tag"; others with "hello". An ended stream is released.
class CServer : public IUXHttp2AcceptorSink, public IUXHttp2SessionSink {
 public:
  struct CStream : IUXHttp2StreamSink {
    CServer* m_pOwner = nullptr;
    CYMAutoPtr<IUXHttp2Stream> m_pStream;
    size_t m_Body = 0;
    bool m_bAnswered = false;
    void OnHeaders(Http2Headers& headers) override {
      CYMString method;
      m_pStream->GetRequestMethod(method);
      m_pOwner->Record(headers, method, m_pStream.Get());
      if (method == "GET") Answer();
    }
    void OnDataEndStream() override { Answer(); }
    void OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream*) override { m_Body += data.GetChainedLength(); }
    void OnStreamDisconnect(long, IUXHttp2Stream*) override {
      m_pStream.Reset();
      ++m_pOwner->m_Closed;
    }
    void Answer() {
      if (m_bAnswered) return;
      m_bAnswered = true;
      CYMString path;
      m_pStream->GetRequestPath(path);
      Http2Headers headers;
      headers.AddHeader("Content-Type", "text/plain");
      if (path == "/tagged") headers.AddHeader("x-tag", "1");
      std::string text = path == "/echo" ? "got " + std::to_string(m_Body) : std::string("hello");
      if (path == "/big") text = BigBody();
      if (path == "/hold") return;  // never answered
      CYMMessageBlock body(text.size(), text.data(), 0, text.size());
      if (path == "/push") {
        int promised = 0;
        auto* real = dynamic_cast<CUXHttp2StreamData*>(m_pStream.Get());
        CYMAutoPtr<CUXHttp2StreamData> pushed(real ? real->SubmitPushPromise(&promised, 0) : nullptr);
        m_pOwner->m_Pushed = promised;
      }
      if (path == "/trailers") {
        m_pStream->SendResponse(200, body, headers, false);
        Http2Headers trailers;
        trailers.AddHeader("x-checksum", "42");
        m_pStream->SubmitTrailers(trailers);
      } else {
        m_pStream->SendResponse(path == "/missing" ? 404 : 200, body, headers, true);
      }
      if (path == "/bye") m_pOwner->m_pSession->SessionDisconnect(0);
    }
  };

  void OnSessionCreation(CYMAutoPtr<IUXHttp2Session>& session) override {
    ++m_Sessions;
    m_pSession = session;
    session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override {
    auto* s = new CStream;
    s->m_pOwner = this;
    s->m_pStream = stream;
    m_Streams.emplace_back(s);
    stream->OpenWithSink(s);
  }
  void OnSessionDisconnect(IUXHttp2Session*) override {
    m_ClosedAtDisconnect = m_Closed.load();
    ++m_Disconnects;
  }
  void Record(const Http2Headers& headers, const CYMString& method, IUXHttp2Stream* stream) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    CYMString path;
    stream->GetRequestPath(path);
    m_Paths.push_back(path);
    m_Methods.push_back(method);
    if (m_Paths.size() == 1) m_First = headers;
    m_Last = headers;
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::vector<std::string>(m_Paths.begin(), m_Paths.end());
  }
  void Clear() {
    m_Streams.clear();
    m_pSession.Reset();
  }

  std::atomic<int> m_Sessions{0}, m_Disconnects{0}, m_Closed{0}, m_Pushed{0}, m_ClosedAtDisconnect{-1};
  CYMAutoPtr<IUXHttp2Session> m_pSession;
  std::vector<std::unique_ptr<CStream>> m_Streams;
  std::mutex m_Mutex;
  std::vector<CYMString> m_Paths, m_Methods;
  Http2Headers m_First, m_Last;
};

class UXHttp2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
    m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactorThread();
    ASSERT_NE(nullptr, m_pReactor);
  }
  void TearDown() override {
    RunOn(m_pReactor, [this] {
      if (m_Acceptor) m_Acceptor->StopListen(0);
      m_Acceptor.Reset();
      m_Server.Clear();
      return 0;
    });
    // Sessions whose peers have gone report their end on the reactor; wait
    // for those, then pass once more through the reactor so that whatever it
    // did with the server's sink is over before the fixture goes.
    WaitUntil([this] { return m_Server.m_Disconnects.load() >= m_Server.m_Sessions.load(); }, 2000);
    RunOn(m_pReactor, [] { return 0; });
  }
  unsigned short Listen() {
    m_Port.reset(new zolm_test::LoopbackPort);
    const unsigned short port = m_Port->Port();
    EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
                int rv = IUXHttp2::Instance()->CreateHttp2Acceptor(m_Acceptor, TestCerts().cert, TestCerts().key);
                if (rv != CYM_OK) return rv;
                return m_Acceptor->StartListen(&m_Server, CYMInetAddr("127.0.0.1", port));
              }));
    return port;
  }
  std::string Url(unsigned short port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  CYMThread* m_pReactor = nullptr;
  std::unique_ptr<zolm_test::LoopbackPort> m_Port;
  CServer m_Server;
  CYMAutoPtr<IUXHttp2Acceptor> m_Acceptor;
};

}  // namespace

TEST(UXHttp2PathTest, PathsAreDecodedAndUnsafeOnesRefused) {
  struct Case {
    std::string raw;
    bool ok;
    std::string path;
  } cases[] = {
      {"/a%20b?x=1", true, "/a b"}, {"/%41", true, "/A"},      {"%41", true, "%41"},
      {"/x%4", true, "/x%4"},       {"/%zz/", true, "/%zz/"},  {"/a/b..c", true, "/a/b..c"},
      {"/%00x", false, ""},         {"/a%2fb", false, ""},     {"/a%2Fb", false, ""},
      {"/a/../b", false, ""},       {"/a/%2e%2e/b", false, ""}, {"/..", false, ""},
      {"/ok?q=%00", true, "/ok"},   {"/plain/path?q=.", true, "/plain/path"},
      {std::string("/a\0b", 4), false, ""},
  };
  for (const auto& c : cases) {
    CYMString path = "unchanged";
    EXPECT_EQ(c.ok, DecodeRequestPath(c.raw.data(), c.raw.size(), path)) << c.raw;
    if (c.ok) {
      EXPECT_EQ(c.path, path) << c.raw;
    }
  }
}

TEST(UXHttp2HeadersTest, AddReplacesInPlaceIgnoringCase) {
  Http2Headers h;
  h.AddHeader("A", "1");
  h.AddHeader("b", "2");
  h.AddHeader("a", "3");
  EXPECT_EQ(2u, h.GetSize());
  EXPECT_EQ("3", h.GetHeader("A"));
  EXPECT_EQ("", h.GetHeader("c"));
  std::string order;
  h.DumpHeader([&](const CYMString& n, const CYMString& v) { order += n + "=" + v + ";"; });
  EXPECT_EQ("A=3;b=2;", order);
  Http2Headers copy;
  h.CopyDataTo(copy);
  h.RemoveHeader("B");
  EXPECT_EQ(1u, h.GetSize());
  EXPECT_EQ(2u, copy.GetSize());
}

// nghttp: a GET with the fixed response headers, the first SETTINGS with
// one entry of 100 concurrent streams, trailers, and a refused path.
TEST_F(UXHttp2Test, NghttpGetsAnswersTrailersAndARefusedPath) {
  const unsigned short port = Listen();
  std::string out = RunCommand("nghttp -nv " + Url(port, "/a%20b?x=1"));
  EXPECT_NE(std::string::npos, out.find("(niv=1)")) << out;
  EXPECT_NE(std::string::npos, out.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]")) << out;
  EXPECT_NE(std::string::npos, out.find(":status: 200")) << out;
  EXPECT_NE(std::string::npos, out.find("server: wendax tessaron")) << out;
  EXPECT_NE(std::string::npos, out.find("date: ")) << out;
  EXPECT_NE(std::string::npos, out.find("content-type: text/plain")) << out;

  out = RunCommand("nghttp -v " + Url(port, "/trailers"));
  EXPECT_NE(std::string::npos, out.find("hello")) << out;
  EXPECT_NE(std::string::npos, out.find("x-checksum: 42")) << out;

  out = RunCommand("nghttp -nv " + Url(port, "/a/%2e%2e/etc"));
  EXPECT_NE(std::string::npos, out.find("error_code=PROTOCOL_ERROR")) << out;
  ASSERT_TRUE(WaitUntil([&] { return m_Server.Paths().size() >= 2; }, 10000));
  WaitUntil([] { return false; }, 100);
  const auto paths = RunOn(m_pReactor, [&] { return static_cast<int>(m_Server.Paths().size()); });
  EXPECT_EQ(2, paths);  // the refused request never reached the server's sink
  EXPECT_EQ("/a b", m_Server.Paths().at(0));
  RunOn(m_pReactor, [&] {
    EXPECT_EQ("/a%20b?x=1", m_Server.m_First.GetHeader(":path"));  // the list keeps the text as received
    return 0;
  });
}

// curl: a POST of 100 KB arrives whole (the library's window updates keep
// it moving); an HTTP/1.1-only client is turned away.
TEST_F(UXHttp2Test, CurlPostsALargeBodyAndAnHttp1ClientIsRefused) {
  const unsigned short port = Listen();
  zolm_test::TempDir dir;
  const std::string file = dir.path() + "/body";
  zolm_test::WriteFile(file, std::string(100 * 1024, 'b'));
  std::string out = RunCommand(std::string(getenv("CURLV") ? "curl -v " : "curl ") + "-sS --http2 --cacert " + TestCerts().ca + " --data-binary @" + file + " " +
                               Url(port, "/echo"));
  EXPECT_EQ("got 102400", out);
  EXPECT_EQ(1, RunOn(m_pReactor, [&] { return m_Server.m_Methods.size() == 1 && m_Server.m_Methods[0] == "POST"; }));

  const int sessions = m_Server.m_Sessions;
  CStderrCapture capture;
  out = RunCommand("curl -sS --http1.1 --cacert " + TestCerts().ca + " " + Url(port, "/"));
  EXPECT_TRUE(WaitUntil([&] { return capture.Text().find("h2 is not negotiated\n") != std::string::npos; }, 10000));
  capture.Restore();
  EXPECT_NE(std::string::npos, out.find("curl:")) << out;  // the connection was closed
  EXPECT_EQ(sessions, m_Server.m_Sessions.load());
}

// A body beyond what a session holds for its open streams resets its
// stream; the server goes on answering.
TEST_F(UXHttp2Test, ABodyBeyondTheSessionsLimitResetsItsStream) {
  const unsigned short port = Listen();
  zolm_test::TempDir dir;
  const std::string file = dir.path() + "/body";
  zolm_test::WriteFile(file, std::string(17 * 1024 * 1024, 'b'));
  std::string out = RunCommand("curl -sS --http2 --cacert " + TestCerts().ca + " --data-binary @" + file + " " +
                               Url(port, "/echo") + " 2>&1");
  EXPECT_EQ(std::string::npos, out.find("got ")) << out;
  EXPECT_NE(std::string::npos, out.find("curl:")) << out;
  out = RunCommand("curl -sS --http2 --cacert " + TestCerts().ca + " " + Url(port, "/"));
  EXPECT_EQ("hello", out);
}

// h2load with many streams in flight per connection: every request is
// answered, small answers and large ones (whose frames outgrow what a
// session queues at once and go on as the connection drains).
TEST_F(UXHttp2Test, ManyStreamsInFlightAreAllAnswered) {
  const unsigned short port = Listen();
  struct Case {
    const char* path;
    int requests;
    long dataPerRequest;
  } cases[] = {{"/", 2000, 5}, {"/big", 120, 100 * 1024}};
  for (const Case& c : cases) {
    // One connection: the test server keeps one session.
    const std::string cmd = "timeout 120 h2load -N 30 -c 1 -m 100 -n " + std::to_string(c.requests) + " " +
                            Url(port, c.path);
    const std::string out = RunCommand(cmd);
    const LoadResult r = ParseH2load(out);
    EXPECT_EQ(c.requests, r.succeeded) << c.path << "\n" << out;
    EXPECT_EQ(0, r.failed) << c.path;
    EXPECT_EQ(c.requests * c.dataPerRequest, r.data) << c.path << "\n" << out;
  }
}

// A peer that does not begin with the connection preface ends the session.
TEST_F(UXHttp2Test, ABadPrefaceEndsTheSession) {
  const unsigned short port = Listen();
  RunCommand("printf 'GET / HTTP/1.1\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" +
             std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return m_Server.m_Disconnects == 1; }, 10000));
  EXPECT_EQ(1, m_Server.m_Sessions.load());
}

// A TLS connection offering h2 that sends the client preface and its
// SETTINGS, then nothing: true when the server closes it.
bool ServerClosesASilentSession(unsigned short port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof(alpn));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool closed = false;
  SSL* ssl = SSL_new(ctx);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1) {
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    SSL_write(ssl, preface.data(), static_cast<int>(preface.size()));
    char buffer[4096];
    for (int i = 0; i < 100; ++i) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n > 0) continue;  // SETTINGS, its ACK, the GOAWAY
      closed = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return closed;
}

// A session that goes without a request past the idle time-out is closed.
TEST_F(UXHttp2Test, ASessionWithoutRequestsClosesAfterTheIdleTimeOut) {
  SetSessionIdleTimeout(1);
  const unsigned short port = Listen();
  EXPECT_TRUE(ServerClosesASilentSession(port));
  ASSERT_TRUE(WaitUntil([&] { return m_Server.m_Disconnects == 1; }, 10000));
  SetSessionIdleTimeout(65);
}

// A stream still open when its connection ends hears OnStreamDisconnect
// once, before the session's own disconnect.
TEST_F(UXHttp2Test, StreamsOpenAtTheEndOfTheirSessionAreReportedFirst) {
  ZOLM_REQUIRE_TOOL(zolm_test::PeerServer::Installed("curl"), "curl");
  const unsigned short port = Listen();
  RunCommand("curl -sk --http2 --max-time 1 " + Url(port, "/hold"));
  ASSERT_TRUE(WaitUntil([&] { return m_Server.m_Disconnects == 1; }, 10000));
  EXPECT_EQ(1, m_Server.m_ClosedAtDisconnect.load());
  EXPECT_EQ(1, m_Server.m_Closed.load());
}

// Ended streams are kept for the next ones: a stream after ones that had
// request fields, response fields and trailers of their own starts with
// none of them, and ends as its own answer says.
TEST_F(UXHttp2Test, AStreamAfterEndedOnesStartsClean) {
  const unsigned short port = Listen();
  std::string out = RunCommand("timeout 20 nghttp -v -H 'x-first: 1' " + Url(port, "/tagged"));
  EXPECT_NE(std::string::npos, out.find("x-tag: 1")) << out;
  out = RunCommand("timeout 20 nghttp -v " + Url(port, "/trailers"));
  EXPECT_NE(std::string::npos, out.find("x-checksum: 42")) << out;
  ASSERT_TRUE(WaitUntil([&] { return m_Server.m_Closed.load() >= 2; }, 10000));
  out = RunCommand("timeout 20 nghttp -v " + Url(port, "/plain"));
  EXPECT_NE(std::string::npos, out.find(":status: 200")) << out;
  EXPECT_NE(std::string::npos, out.find("hello")) << out;
  EXPECT_NE(std::string::npos, out.find("END_STREAM")) << out;
  EXPECT_EQ(std::string::npos, out.find("x-tag")) << out;
  EXPECT_EQ(std::string::npos, out.find("x-checksum")) << out;
  RunOn(m_pReactor, [&] {
    EXPECT_EQ("/plain", m_Server.m_Last.GetHeader(":path"));
    EXPECT_EQ("", m_Server.m_Last.GetHeader("x-first"));
    return 0;
  });
}

// The server's SessionDisconnect sends GOAWAY NO_ERROR before the close.
TEST_F(UXHttp2Test, ServerDisconnectSendsGoAway) {
  const unsigned short port = Listen();
  const std::string out = RunCommand("nghttp -nv " + Url(port, "/bye"));
  EXPECT_NE(std::string::npos, out.find("recv GOAWAY")) << out;
  EXPECT_NE(std::string::npos, out.find("error_code=NO_ERROR")) << out;
}

// ------------------------------------------------------------ client side

namespace {

class CClient : public IUXHttp2ClientSink, public IUXHttp2SessionSink, public IUXHttp2StreamSink {
 public:
  void OnSesstionConnected(long result, CYMAutoPtr<IUXHttp2Session>& session) override {
    m_lResult = result;
    m_pSession = session;
    if (session) session->OpenWithSink(this);
    ++m_Connected;
  }
  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override {
    ++m_Streams;
    m_pStream = stream;
    stream->OpenWithSink(this);
  }
  void OnSessionDisconnect(IUXHttp2Session*) override { ++m_Disconnects; }
  void OnHeaders(Http2Headers& headers) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Headers = headers;
  }
  void OnDataEndStream() override { ++m_Ended; }
  void OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream*) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Body += data.FlattenChained();
  }
  void OnStreamDisconnect(long, IUXHttp2Stream*) override { ++m_Closed; }
  std::string Body() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Body;
  }

  std::atomic<long> m_lResult{-1};
  std::atomic<int> m_Connected{0}, m_Disconnects{0}, m_Ended{0}, m_Closed{0}, m_Streams{0};
  CYMAutoPtr<IUXHttp2Session> m_pSession;
  CYMAutoPtr<IUXHttp2Stream> m_pStream;
  std::mutex m_Mutex;
  Http2Headers m_Headers;
  std::string m_Body;
};

}  // namespace

// Our client against our server, trusting the test CA through SSL_CERT_FILE:
// a GET by host name, a POST with a body, the status of a 404.
TEST_F(UXHttp2Test, OurClientTalksToOurServer) {
  setenv("SSL_CERT_FILE", TestCerts().ca.c_str(), 1);
  const unsigned short port = Listen();
  CClient client;
  CYMAutoPtr<IUXHttp2Client> connector;
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
              int rv = IUXHttp2::Instance()->CreateHttp2Connector(connector);
              if (rv != CYM_OK) return rv;
              EXPECT_EQ(CYM_ERROR_FAILURE, connector->AsyncOpen("http://localhost/", &client, nullptr));
              EXPECT_EQ(CYM_ERROR_INVALID_ARG, connector->AsyncOpen("no url", &client, nullptr));
              return connector->AsyncOpen("https://localhost:" + std::to_string(port) + "/missing", &client, nullptr);
            }));
  ASSERT_TRUE(WaitUntil([&] { return client.m_Connected == 1; }, 10000));
  ASSERT_EQ(CYM_OK, client.m_lResult.load());
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
    CYMMessageBlock none(0);
    Http2Headers headers;
    headers.AddHeader("X-Test", "1");
    return client.m_pSession->SendRequest("GET", none, headers);
  }));
  ASSERT_TRUE(WaitUntil([&] { return client.m_Closed == 1; }, 10000));
  RunOn(m_pReactor, [&] {
    // nghttp2 resets a request with an upper-case name: this one went out in lower case.
    EXPECT_EQ("1", m_Server.m_Last.GetHeader("x-test"));
    EXPECT_EQ("localhost:" + std::to_string(port), m_Server.m_Last.GetHeader(":authority"));
    EXPECT_EQ("https", m_Server.m_Last.GetHeader(":scheme"));
    long status = 0;
    client.m_pStream->GetResponseStatus(status);
    EXPECT_EQ(404, status);
    EXPECT_EQ("wendax tessaron", client.m_Headers.GetHeader("server"));
    EXPECT_EQ("localhost:" + std::to_string(port), client.m_pStream->GetAuthority());
    EXPECT_EQ(CYM_OK, connector->SetUrlPath("/echo"));
    const std::string text(3000, 'p');
    CYMMessageBlock body(text.size(), text.data(), 0, text.size());
    Http2Headers headers;
    EXPECT_EQ(CYM_OK, client.m_pSession->SendRequest("POST", body, headers));
    EXPECT_EQ(0u, body.GetChainedLength());
    CYMMessageBlock none(0);
    return client.m_pStream->SubmitData(none, true);  // the client ends its request
  });
  ASSERT_TRUE(WaitUntil([&] { return client.m_Closed == 2; }, 10000));
  EXPECT_EQ("hellogot 3000", client.Body());
  EXPECT_EQ("/echo", m_Server.Paths().at(1));

  // A server push is refused and never reaches the user.
  RunOn(m_pReactor, [&] {
    EXPECT_EQ(CYM_OK, connector->SetUrlPath("/push"));
    CYMMessageBlock none(0);
    Http2Headers headers;
    return client.m_pSession->SendRequest("GET", none, headers);
  });
  ASSERT_TRUE(WaitUntil([&] { return client.m_Closed == 3; }, 10000));
  EXPECT_GT(m_Server.m_Pushed.load(), 0);
  EXPECT_EQ("hellogot 3000hello", client.Body());
  RunOn(m_pReactor, [&] {
    auto* real = dynamic_cast<CUXChannelHttp2Client*>(client.m_pSession.Get());
    EXPECT_EQ(0u, real->GetStreamCount());  // closed streams left the table
    // Bytes over a stream's bound are refused, nothing taken.
    const std::string big(UXHTTP2_STREAM_SEND_LIMIT + 1, 'x');
    CYMMessageBlock tooMuch(big.size(), big.data(), 0, big.size());
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, client.m_pStream->SubmitDataWithoutTrailers(tooMuch));
    EXPECT_EQ(big.size(), tooMuch.GetChainedLength());
    // The stream keeps its session: after the close it is refused, not dangling.
    client.m_pSession->SessionDisconnect(0);
    CYMMessageBlock more(4, "more", 0, 4);
    EXPECT_EQ(CYM_ERROR_FAILURE, client.m_pStream->SubmitData(more, true));
    client.m_pSession.Reset();
    EXPECT_EQ(CYM_ERROR_FAILURE, client.m_pStream->SubmitTrailers());
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return m_Server.m_Disconnects == 1; }, 10000));
  EXPECT_EQ(3, client.m_Closed.load());  // no stream for the push
  RunOn(m_pReactor, [&] {
    client.m_pStream.Reset();
    client.m_pSession.Reset();
    connector.Reset();
    return 0;
  });
}

// Against nghttpd, which pushes a second file with every answer to "/":
// the page arrives, the push is refused and never becomes a stream.
TEST_F(UXHttp2Test, OurClientRefusesTheServerPushOfNghttpd) {
  ZOLM_REQUIRE_TOOL(zolm_test::PeerServer::Installed("nghttpd"), "nghttpd");
  setenv("SSL_CERT_FILE", TestCerts().ca.c_str(), 1);
  zolm_test::TempDir docs;
  zolm_test::WriteFile(docs.path() + "/index.html", "the page");
  zolm_test::WriteFile(docs.path() + "/pushed.css", "pushed");
  const std::string log = docs.path() + "/nghttpd.log";
  zolm_test::PeerServer nghttpd;
  ASSERT_TRUE(nghttpd.Start(
      [&](unsigned short port) {
        return std::vector<std::string>{"nghttpd", "-v", "-a", "127.0.0.1", "-d", docs.path(), "-p", "/=/pushed.css",
                                        std::to_string(port), TestCerts().key, TestCerts().cert};
      },
      log));
  CClient client;
  CYMAutoPtr<IUXHttp2Client> connector;
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
              int rv = IUXHttp2::Instance()->CreateHttp2Connector(connector);
              return rv != CYM_OK ? rv : connector->AsyncOpen(Url(nghttpd.Port(), "/"), &client, nullptr);
            }));
  ASSERT_TRUE(WaitUntil([&] { return client.m_Connected == 1; }, 10000));
  ASSERT_EQ(CYM_OK, client.m_lResult.load());
  EXPECT_EQ(CYM_OK, RunOn(m_pReactor, [&] {
    CYMMessageBlock none(0);
    Http2Headers headers;
    return client.m_pSession->SendRequest("GET", none, headers);
  }));
  ASSERT_TRUE(WaitUntil([&] { return client.m_Closed == 1; }, 10000));
  EXPECT_EQ("the page", client.Body());
  // nghttpd did push, and our client reset the promised stream.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string out = RunCommand("cat " + log);
    return out.find("PUSH_PROMISE") != std::string::npos && out.find("RST_STREAM") != std::string::npos;
  }, 10000)) << RunCommand("cat " + log);
  EXPECT_EQ(1, client.m_Streams.load());
  EXPECT_EQ(1, client.m_Closed.load());
  RunOn(m_pReactor, [&] {
    client.m_pSession->SessionDisconnect(0);
    client.m_pStream.Reset();
    client.m_pSession.Reset();
    connector.Reset();
    return 0;
  });
}

// A server the client cannot verify, and a refused connection, reach the sink.
TEST_F(UXHttp2Test, AnUnverifiedServerAndARefusalReachTheSink) {
  setenv("SSL_CERT_FILE", TestCerts().otherCa.c_str(), 1);
  const unsigned short port = Listen();
  CClient untrusted, refused;
  CYMAutoPtr<IUXHttp2Client> c1, c2;
  zolm_test::LoopbackPort closed;
  const unsigned short closedPort = closed.Free();
  RunOn(m_pReactor, [&] {
    IUXHttp2::Instance()->CreateHttp2Connector(c1);
    IUXHttp2::Instance()->CreateHttp2Connector(c2);
    EXPECT_EQ(CYM_OK, c1->AsyncOpen(Url(port, "/"), &untrusted, nullptr));
    EXPECT_EQ(CYM_OK, c2->AsyncOpen(Url(closedPort, "/"), &refused, nullptr));
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return untrusted.m_Connected == 1 && refused.m_Connected == 1; }, 20000));
  EXPECT_NE(CYM_OK, untrusted.m_lResult.load());
  EXPECT_NE(CYM_OK, refused.m_lResult.load());
  EXPECT_EQ(0, m_Server.m_Sessions.load());
  RunOn(m_pReactor, [&] {
    c1.Reset();
    c2.Reset();
    return 0;
  });
}

// ------------------------------------------------------- thread proxies

namespace {

CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT); }

// A server driven from the test thread through the proxies: it opens its
// sessions only when told, answers "/echo" with the body it got.
class CProxyServer : public IUXHttp2AcceptorSink, public IUXHttp2SessionSink, public IUXHttp2StreamSink {
 public:
  void OnSessionCreation(CYMAutoPtr<IUXHttp2Session>& session) override {
    m_bOnOne = m_bOnOne && Current() == m_pThread;
    m_pSession = session;
    if (m_bOpenAtOnce) session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override {
    m_pStream = stream;
    stream->OpenWithSink(this);
  }
  void OnSessionDisconnect(IUXHttp2Session*) override {}
  void OnHeaders(Http2Headers& headers) override {
    m_Order += "H";
    m_Path = headers.GetHeader(":path");
  }
  void OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream*) override {
    m_Order += "D";
    m_Body += data.FlattenChained();
  }
  void OnDataEndStream() override {
    m_Order += "E";
    m_bOnOne = m_bOnOne && Current() == m_pThread;
    CYMMessageBlock body(m_Body.size(), m_Body.data(), 0, m_Body.size());
    Http2Headers headers;
    EXPECT_EQ(CYM_OK, m_pStream->SendResponse(200, body, headers, true));
    EXPECT_EQ(m_Body.size(), body.GetChainedLength());  // copied, not consumed
  }
  void OnStreamDisconnect(long, IUXHttp2Stream*) override { m_Order += "X"; }

  CYMThread* m_pThread = Current();
  bool m_bOnOne = true;
  bool m_bOpenAtOnce = true;
  CYMAutoPtr<IUXHttp2Session> m_pSession;
  CYMAutoPtr<IUXHttp2Stream> m_pStream;
  std::string m_Order, m_Path, m_Body;
};

class CProxyClient : public IUXHttp2ClientSink, public IUXHttp2SessionSink, public IUXHttp2StreamSink {
 public:
  void OnSesstionConnected(long result, CYMAutoPtr<IUXHttp2Session>& session) override {
    m_bOnOne = m_bOnOne && Current() == m_pThread;
    m_lResult = result;
    m_pSession = session;
    if (session) session->OpenWithSink(this);
    ++m_Connected;
  }
  void OnStreamCreate(CYMAutoPtr<IUXHttp2Stream>& stream) override {
    m_pStream = stream;
    stream->OpenWithSink(this);
  }
  void OnSessionDisconnect(IUXHttp2Session*) override {}
  void OnHeaders(Http2Headers& headers) override { m_Status = headers.GetHeader(":status"); }
  void OnStreamDataChunkRecv(CYMMessageBlock& data, IUXHttp2Stream*) override { m_Body += data.FlattenChained(); }
  void OnDataEndStream() override { m_bOnOne = m_bOnOne && Current() == m_pThread; }
  void OnStreamDisconnect(long, IUXHttp2Stream*) override { ++m_Closed; }

  CYMThread* m_pThread = Current();
  bool m_bOnOne = true;
  long m_lResult = -1;
  int m_Connected = 0, m_Closed = 0;
  CYMAutoPtr<IUXHttp2Session> m_pSession;
  CYMAutoPtr<IUXHttp2Stream> m_pStream;
  std::string m_Status, m_Body;
};

}  // namespace

// Both ends through proxies on the test thread: callbacks come here, a
// request sent before the server opens its session is held and handed over
// in order, and the answer carries the body back.
TEST_F(UXHttp2Test, ProxiesCarryARequestHeldUntilTheSinksAreSet) {
  setenv("SSL_CERT_FILE", TestCerts().ca.c_str(), 1);
  zolm_test::LoopbackPort held;
  CProxyServer server;
  server.m_bOpenAtOnce = false;
  CYMAutoPtr<IUXHttp2Acceptor> acceptor;
  ASSERT_EQ(CYM_OK, IUXHttp2::Instance()->CreateHttp2Acceptor(acceptor, TestCerts().cert, TestCerts().key));
  EXPECT_EQ(nullptr, dynamic_cast<CUXChannelServerHttp2Acceptor*>(acceptor.Get()));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", held.Port())));
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", held.Port())));

  CProxyClient client;
  CYMAutoPtr<IUXHttp2Client> connector;
  ASSERT_EQ(CYM_OK, IUXHttp2::Instance()->CreateHttp2Connector(connector));
  ASSERT_EQ(CYM_OK, connector->AsyncOpen(Url(held.Port(), "/echo"), &client, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Connected == 1 && server.m_pSession; }, 10000));
  ASSERT_EQ(CYM_OK, client.m_lResult);
  CYMString path;
  EXPECT_EQ(CYM_OK, connector->GetUrlPath(path));
  EXPECT_EQ("/echo", path);
  CYMMessageBlock none(0);
  Http2Headers noHeaders;
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, server.m_pSession->SendRequest("GET", none, noHeaders));

  const std::string text(70000, 'q');  // more than one flow-control window
  CYMMessageBlock body(text.size(), text.data(), 0, text.size());
  ASSERT_EQ(CYM_OK, client.m_pSession->SendRequest("PUT", body, noHeaders));
  EXPECT_EQ(text.size(), body.GetChainedLength());
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_pStream; }, 10000));
  EXPECT_EQ(CYM_OK, client.m_pStream->SubmitData(none, true));
  // The server has not opened its session: the stream waits in the proxy
  // with everything that arrived for it.
  auto* sessionProxy = dynamic_cast<CUXHttp2SessionThreadProxy*>(server.m_pSession.Get());
  ASSERT_NE(nullptr, sessionProxy);
  // (the library's window updates keep the body coming meanwhile)
  ASSERT_TRUE(WaitUntil([&] { return sessionProxy->IsFirstPendingEnded(); }, 10000));
  EXPECT_EQ(CYM_OK, server.m_pSession->OpenWithSink(&server));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Closed == 1; }, 10000));
  EXPECT_EQ("200", client.m_Status);
  EXPECT_EQ(text, client.m_Body);
  EXPECT_EQ(text, server.m_Body);
  EXPECT_EQ("/echo", server.m_Path);
  EXPECT_EQ("HDEX", server.m_Order);  // one headers, all the data at once, the end, the close
  EXPECT_TRUE(server.m_bOnOne);
  EXPECT_TRUE(client.m_bOnOne);

  client.m_pSession->SessionDisconnect(0);
  EXPECT_EQ(CYM_OK, acceptor->StopListen(0));
  client.m_pStream.Reset();
  client.m_pSession.Reset();
  server.m_pStream.Reset();
  server.m_pSession.Reset();
  connector.Reset();
  acceptor.Reset();
  zolm_test::PumpUntil([] { return false; }, 100);
}

// Empty key paths: refused at once on the reactor thread, at StartListen
// through a proxy; a bad URL through a proxy reaches the sink.
TEST_F(UXHttp2Test, ProxiesReportStartFailures) {
  EXPECT_EQ(CYM_ERROR_FAILURE, RunOn(m_pReactor, [&] {
              CYMAutoPtr<IUXHttp2Acceptor> real;
              return IUXHttp2::Instance()->CreateHttp2Acceptor(real, TestCerts().cert, "");
            }));
  CYMAutoPtr<IUXHttp2Acceptor> acceptor;
  ASSERT_EQ(CYM_OK, IUXHttp2::Instance()->CreateHttp2Acceptor(acceptor, TestCerts().cert, ""));
  CProxyServer server;
  zolm_test::LoopbackPort held;
  EXPECT_EQ(CYM_ERROR_FAILURE, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", held.Port())));
  // A key file that cannot be read is named on standard output.
  {
    zolm_test::TempDir dir;
    zolm_test::CaptureStdout();
    CYMAutoPtr<IUXHttp2Acceptor> unreadable;
    ASSERT_EQ(CYM_OK, IUXHttp2::Instance()->CreateHttp2Acceptor(unreadable, TestCerts().cert, "/nonexistent/k.pem"));
    EXPECT_EQ(CYM_ERROR_FAILURE, unreadable->StartListen(&server, CYMInetAddr("127.0.0.1", held.Port())));
    const std::string out = zolm_test::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Could not read private key file /nonexistent/k.pem\n")) << out;
  }

  CProxyClient client;
  CYMAutoPtr<IUXHttp2Client> connector;
  ASSERT_EQ(CYM_OK, IUXHttp2::Instance()->CreateHttp2Connector(connector));
  EXPECT_EQ(CYM_OK, connector->AsyncOpen("http://127.0.0.1/", &client, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.m_Connected == 1; }, 10000));
  EXPECT_EQ(CYM_ERROR_FAILURE, client.m_lResult);
  EXPECT_FALSE(client.m_pSession);
  connector.Reset();
  acceptor.Reset();
  zolm_test::PumpUntil([] { return false; }, 50);
}
