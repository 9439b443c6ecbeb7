// The server channel and acceptor over loopback TCP with a raw client, and
// the channel's send queue over a lower transport that takes little.
#include <chrono>
#include <memory>
#include <poll.h>

#include "hwire_test_util.h"

using namespace hwt;
using tlt::RawConnect;
using tlt::RawReadN;
using tlt::RawSeesClose;

namespace {

// The assertion returns from this helper only, so the test goes on after a failure. MSG_NOSIGNAL
// turns a send to a closed peer into an error instead of a signal that would end the process.
void SendAll(int fd, const std::string& text) {
  ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Everything until the peer closes.
std::string ReadToClose(int fd) {
  // The time-out keeps a peer that never closes from hanging the test. It ends the loop just as a
  // close or an error does, and the text received so far is returned.
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Builds the exact bytes of an answer with no headers of its own: "abc!" gives the status line,
// "Content-Length: 4", an empty line and the body.
std::string Response(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ServerFixture, RequestGettersAndTheDefaultResponse) {
  unsigned short port = Listen();
  CYMString absent;
  // The results start at -1, so a getter that was never called cannot pass for one that returned
  // CYM_OK.
  int absentRv = -1, emptyRv = -1, hostRv = -1;
  CYMString host;
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest& r) {
    hostRv = ch->GetRequestHeader("host", host);
    absentRv = ch->GetRequestHeader("X-Absent", absent);
    // A name of blanks only is an invalid name and gives a different error from a valid name that
    // the request does not have.
    emptyRv = ch->GetRequestHeader("  ", absent);
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, ch->SetOrAddResponseHeader("", "x"));
    EXPECT_EQ(nullptr, ch->GetTcpTransport());
    EXPECT_GE(ch->GetTransportHandle(), 0);
    CServerUser::Answer(ch, r.body + "!");
  });
  int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /form?x=1 HTTP/1.1\r\nHost: here\r\nContent-Length: 3\r\n\r\nabc");
  std::string expected = Response("abc!");
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  tlt::SettleNetwork(m_net);  // the answer has returned: its results may be read
  ASSERT_EQ(1u, m_user.RequestCount());
  CRequest r = m_user.Request(0);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/form?x=1", r.path);
  EXPECT_EQ("here", r.headers.GetHeader("Host"));
  EXPECT_EQ(CYM_OK, hostRv);
  EXPECT_EQ("here", host);
  EXPECT_EQ(CYM_ERROR_FAILURE, absentRv);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, emptyRv);
  close(fd);
}

TEST_F(ServerFixture, AResponseWithoutStatusIsNeverSent) {
  unsigned short port = Listen();
  // Written by the handler on the network thread and read by the test's thread, hence atomic.
  std::atomic<int> first{-1};
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest&) {
    // Clearing the headers also removes the status. The first answer is therefore refused with
    // CYM_ERROR_INVALID_ARG and leaves nothing on the wire, and the client sees only the 204 that
    // follows once a status is set.
    ch->ClearResponseHeader();
    first = CServerUser::Answer(ch, "x");
    ch->SetResponseStatus(204, "No Content");
    CServerUser::Answer(ch, "");
  });
  int fd = RawConnect(port);
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string expected = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, first.load());
  close(fd);
}

TEST_F(ServerFixture, ChunkedResponsesAndHeadersThatStay) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest& r) {
    // Only the first request sets headers. The second answer on the same connection must carry
    // them again, because they belong to the channel and last until they are cleared.
    if (r.path == "/1") {
      ch->SetOrAddResponseHeader("Transfer-Encoding", "chunked");
      ch->SetOrAddResponseHeader("Server", "t");
      CServerUser::Answer(ch, "hello");
    } else {
      CServerUser::Answer(ch, "");
    }
  });
  int fd = RawConnect(port);
  SendAll(fd, "GET /1 HTTP/1.1\r\n\r\n");
  std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: t\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(a, RawReadN(fd, a.size()));
  SendAll(fd, "GET /2 HTTP/1.1\r\n\r\n");
  // An empty body in chunked coding is just the last chunk, "0", and the empty line after it.
  std::string b = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: t\r\n\r\n0\r\n\r\n";
  EXPECT_EQ(b, RawReadN(fd, b.size()));
  close(fd);
}

TEST_F(ServerFixture, WithoutKeepAliveTheChannelClosesAfterItsOneAnswer) {
  unsigned short port = Listen();
  // Held while the first is with the user, or arriving after its answer:
  // either way the second request never reaches the user.
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    size_t before = m_user.RequestCount();
    // Both rounds share one user, so the counts are compared with what they were before the
    // connection opened.
    size_t disconnects = m_user.Disconnects().size();
    int fd = RawConnect(port);
    std::string second = "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    SendAll(fd, "GET /a HTTP/1.1\r\n\r\n" + (later ? std::string() : second));
    // The fixture's default answer is the path, a colon and the request's body; "/a" without a
    // body gives "/a:".
    std::string expected = Response("/a:");
    if (later) {
      EXPECT_EQ(expected, RawReadN(fd, expected.size()));
      // The result is ignored because the server may have closed already, and either outcome is
      // fine here.
      send(fd, second.data(), second.size(), MSG_NOSIGNAL);  // may meet a closed connection
    }
    std::string rest = ReadToClose(fd);
    // In the later round the answer was read above, so nothing may be left before the close. In
    // the other round the one answer is all there is, though two requests were sent.
    EXPECT_EQ(later ? std::string() : expected, rest);
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return m_user.Disconnects().size() == disconnects + 1; }));
    EXPECT_EQ(CYM_OK, m_user.Disconnects().back());
    // Lets the network thread finish its work, so that a second request wrongly handed to the user
    // would be counted below.
    tlt::SettleNetwork(m_net);
    ASSERT_EQ(before + 1, m_user.RequestCount());
    EXPECT_EQ("/a", m_user.Request(before).path);
  }
}

TEST_F(ServerFixture, WithKeepAlivePipelinedRequestsAreParsedInOrder) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  int fd = RawConnect(port);
  std::string reqs;
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    // Gives the bodies "0", "111", "222", "333" and "444". Their lengths differ, so a parser that
    // lost its place between two requests would show in the answers.
    std::string body = std::to_string(i * 111);
    reqs += "PUT /" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    expected += Response("/" + std::to_string(i) + ":" + body);
  }
  SendAll(fd, reqs);
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  EXPECT_EQ(5u, m_user.RequestCount());
  // A later block on the same connection is a request too.
  SendAll(fd, "GET /late HTTP/1.1\r\n\r\n");
  std::string late = Response("/late:");
  EXPECT_EQ(late, RawReadN(fd, late.size()));
  // One creation means that a single channel served all six requests.
  EXPECT_EQ(1, m_user.m_creations.load());
  close(fd);
}

TEST_F(ServerFixture, PipelinedRequestsWaitForAResponseGivenLater) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  // Filled on the network thread and used only inside RunOn afterwards, so the two threads do not
  // touch it at the same time. The pointers hold no reference of their own; the user keeps the
  // channel.
  std::vector<IYMChannelHttpServer*> pending;
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest&) { pending.push_back(ch); });
  int fd = RawConnect(port);
  SendAll(fd, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_user.RequestCount() == 1; }));
  tlt::SettleNetwork(m_net);
  EXPECT_EQ(1u, m_user.RequestCount());  // the second waits for the first's response
  RunOn(m_net, [&] {
    // The request being answered can still be read although the next one has arrived: the second
    // must not replace it before the response is given.
    CYMString path;
    pending.at(0)->GetRequestPath(path);
    EXPECT_EQ("/1", path);
    return CServerUser::Answer(pending.at(0), "first");
  });
  ASSERT_TRUE(WaitUntil([&] { return m_user.RequestCount() == 2; }));
  EXPECT_EQ("/2", m_user.Request(1).path);
  RunOn(m_net, [&] { return CServerUser::Answer(pending.at(1), "second"); });
  std::string expected = Response("first") + Response("second");
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  close(fd);
}

TEST_F(ServerFixture, AKeepAliveResponseHeaderTurnsKeepAliveOn) {
  unsigned short port = Listen();
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest& r) {
    // Only the first answer sets the header and the fixture's own keep-alive flag stays off. That
    // "/b" is answered at all shows that the header turned it on, and "/b" carries the header as
    // well because it stays with the channel.
    if (r.index == 0) ch->SetOrAddResponseHeader("Keep-Alive", "timeout=5");
    CServerUser::Answer(ch, r.path);
  });
  int fd = RawConnect(port);
  SendAll(fd, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  std::string head = "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\n";
  std::string expected = head + "/a" + head + "/b";
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  close(fd);
}

TEST_F(ServerFixture, RefusedRequestsGetAStatusAndTheConnectionCloses) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  // The huge length is 2^64 + 1, which would wrap to 1 in 64 bits if overflow went unnoticed. The
  // two oversize bodies are the same size, 16777217 in decimal and 1000001 in hexadecimal, one
  // byte more than 16 MiB.
  struct Case {
    std::string text;
    const char* status;
  } const cases[] = {
      {"GET / HTTP/1.2\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\nHost: h\n\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "400 Bad Request"},
      // Framing a reader in front could take otherwise: refused, never read.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length 5\r\n\r\nabcde", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length=5\r\n\r\nabcde", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "413 Content Too Large"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", "413 Content Too Large"},
      // A second, pipelined request is refused after the first was served.
      {"GET /ok HTTP/1.1\r\n\r\nGET / HTTP/9\r\n\r\n", "400 Bad Request"},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 50));
    size_t before = m_user.RequestCount();
    size_t disconnects = m_user.Disconnects().size();
    int fd = RawConnect(port);
    SendAll(fd, c.text);
    std::string got = ReadToClose(fd);
    std::string refusal = std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Guards the subtraction below, which would wrap if less than a whole refusal had arrived.
    ASSERT_GE(got.size(), refusal.size());
    // Only the tail is compared, because in the last case the answer to "/ok" comes before the
    // refusal.
    EXPECT_EQ(refusal, got.substr(got.size() - refusal.size()));
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return m_user.Disconnects().size() == disconnects + 1; }));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_user.Disconnects().back());
    served += m_user.RequestCount() - before;
  }
  EXPECT_EQ(1u, served);  // only "/ok"
}

// A connection that waits for a request head closes after the idle
// time-out: one that never sends, one whose head trickles in a byte at a
// time, and a kept-alive one after its answer.
TEST_F(ServerFixture, ConnectionsWaitingForARequestHeadCloseAfterTheIdleTimeOut) {
  m_user.m_keepAlive = true;
  CYMHttpLimits limits;
  limits.m_idleTimeoutSeconds = 1;
  unsigned short port = Listen(limits);

  int silent = RawConnect(port);
  EXPECT_TRUE(RawSeesClose(silent));
  close(silent);

  // The head has 432 bytes, and at up to 50 ms each it would take over 20 seconds to send. With a
  // time-out of one second the close must come long before its end, which fails if every byte
  // restarts the timer.
  int slow = RawConnect(port);
  const std::string head = "GET /slow HTTP/1.1\r\nX-Long: " + std::string(400, 'a') + "\r\n\r\n";
  size_t sent = 0;
  bool closed = false;
  while (sent < head.size() && !closed) {
    if (send(slow, &head[sent], 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    // The poll paces the bytes and detects the close at once: it waits up to 50 ms and returns
    // early when the socket becomes readable.
    pollfd p = {slow, POLLIN, 0};
    closed = poll(&p, 1, 50) > 0;  // the close (nothing else is sent before a whole head)
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, head.size());
  close(slow);

  int kept = RawConnect(port);
  SendAll(kept, "GET /a HTTP/1.1\r\n\r\n");
  const std::string expected = Response("/a:");
  EXPECT_EQ(expected, RawReadN(kept, expected.size()));
  EXPECT_TRUE(RawSeesClose(kept));
  close(kept);
  // The silent, the slow and the kept connection each report one disconnect, all with the time-out
  // as the reason. Only "/a" reached the user.
  ASSERT_TRUE(WaitUntil([&] { return m_user.Disconnects().size() == 3; }));
  for (long reason : m_user.Disconnects()) EXPECT_EQ(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT, reason);
  EXPECT_EQ(1u, m_user.RequestCount());

  // The timer armed for the first wait must not end a later one early: the
  // wait after the second answer gets its whole time-out.
  int again = RawConnect(port);
  SendAll(again, "GET /b HTTP/1.1\r\n\r\n");
  const std::string b = Response("/b:");
  EXPECT_EQ(b, RawReadN(again, b.size()));
  pollfd p = {again, POLLIN, 0};
  // The second request goes out about half a second into the first wait. A timer left over from
  // that wait would close the connection only half a second after the second answer.
  EXPECT_EQ(0, poll(&p, 1, 500));  // half the time-out: still open
  SendAll(again, "GET /c HTTP/1.1\r\n\r\n");
  const std::string c = Response("/c:");
  EXPECT_EQ(c, RawReadN(again, c.size()));
  // Measured from when the client has read the answer, a little after the server began to wait.
  // The check therefore asks for 950 ms and not the full second.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(RawSeesClose(again));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(950));
  close(again);
}

TEST_F(ServerFixture, AChannelNobodyKeepsIsClosed) {
  // The user takes no reference to the new channel, so nothing keeps it alive after the creation
  // callback and the connection closes without a request.
  m_user.m_keep = false;
  unsigned short port = Listen();
  int fd = RawConnect(port);
  EXPECT_TRUE(RawSeesClose(fd));
  EXPECT_EQ(1, m_user.m_creations.load());
  close(fd);
}

TEST_F(ServerFixture, TheUserMayReleaseTheChannelInsideItsCallback) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest& r) {
    CServerUser::Answer(ch, r.path);
    // The channel is still inside its own call to the user and must survive until that returns.
    // The answer already given still reaches the client, while the waiting "/y" is dropped and the
    // connection closes.
    m_user.Clear();  // the last reference goes here
  });
  int fd = RawConnect(port);
  SendAll(fd, "GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
  std::string expected = Response("/x");
  EXPECT_EQ(expected, ReadToClose(fd));
  EXPECT_EQ(1u, m_user.RequestCount());
  close(fd);
}

TEST_F(ServerFixture, TheAcceptorMayBeReleasedInsideItsCallbackAndStopsListening) {
  unsigned short port = Listen();
  // The user's own reference only: the fixture's goes first.
  CYMChannelHttpServerAcceptor* raw = nullptr;
  RunOn(m_net, [&] {
    // The extra reference is taken before the fixture's is dropped; otherwise the acceptor would
    // be destroyed between the two steps.
    raw = m_acceptor.Get();
    raw->AddReference();
    m_acceptor.Reset();
    return 0;
  });
  struct CReleasing : public CServerUser {
    CYMChannelHttpServerAcceptor* acceptor = nullptr;
    void OnServerCreation(IYMChannelHttpServer* channel) override {
      // The base keeps the channel first, so the accepted connection outlives the acceptor that is
      // let go next.
      CServerUser::OnServerCreation(channel);
      if (acceptor) {
        acceptor->StopListen(0);
        acceptor->ReleaseReference();  // the last one
        // Cleared so that a further creation would not use the released acceptor.
        acceptor = nullptr;
      }
    }
  };
  // Re-point the acceptor at a user that releases it.
  CReleasing user;
  user.acceptor = raw;
  // The acceptor still listens for the fixture's user, so it has to stop before it can start again
  // on the same port with the new one.
  RunOn(m_net, [&] {
    raw->StopListen(0);
    return raw->StartListen(&user, CYMInetAddr("127.0.0.1", port));
  });
  int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /still HTTP/1.1\r\n\r\n");
  std::string expected = Response("/still:");
  EXPECT_EQ(expected, RawReadN(fd, expected.size()));
  close(fd);
  tlt::SettleNetwork(m_net);
  EXPECT_LT(RawConnect(port), 0);  // no longer listening
  // The user is a local of this test and still keeps a channel. It lets go on the network thread
  // before it goes out of scope.
  RunOn(m_net, [&] {
    user.Clear();
    return 0;
  });
}

TEST_F(ServerFixture, APeerThatDoesNotReadStopsBeingServed) {
  m_user.m_keepAlive = true;
  unsigned short port = Listen();
  const std::string big(1 << 20, 'r');
  // The handler may still run on the network thread while the fixture tears
  // down, so it owns what it touches.
  auto maxQueued = std::make_shared<std::atomic<size_t>>(0);
  // Both captures are copies: the body by value and the maximum through a shared pointer. A
  // handler that runs after the test body has returned still finds them valid.
  m_user.Respond([big, maxQueued](IYMChannelHttpServer* ch, const CRequest&) {
    CServerUser::Answer(ch, big);
    size_t q = static_cast<CYMChannelHttpServer*>(ch)->GetSendQueueLength();
    if (q > *maxQueued) *maxQueued = q;
  });
  // A small receive window from the start, so the peer's side fills soon.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer is set before the connection is made, because the window offered to the peer is
  // settled during the handshake.
  int small = 16384;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_EQ(0, zolm_test::ConnectLoopback(fd, port));
  std::string reqs;
  for (int i = 0; i < 40; ++i) reqs += "GET / HTTP/1.1\r\n\r\n";
  SendAll(fd, reqs);
  ASSERT_TRUE(WaitUntil([&] { return m_user.RequestCount() >= 1; }));
  tlt::SettleNetwork(m_net);
  usleep(100000);
  tlt::SettleNetwork(m_net);
  // All 40 requests have been sent, so a server that ignored its backlog would have handed each of
  // them to the user by now.
  EXPECT_LT(m_user.RequestCount(), 20u);  // the kernel buffers take a few
  // The queue may hold at most two answers, 2 MiB, however many requests are waiting.
  EXPECT_LE(maxQueued->load(), 2 * big.size());
  // Reading everything lets every request through.
  std::string one = Response(big);
  std::string all = RawReadN(fd, one.size() * 40);
  EXPECT_EQ(one.size() * 40, all.size());
  EXPECT_EQ(40u, m_user.RequestCount());
  close(fd);
}

// A lower transport that takes at most `m_take` bytes per send.
class CStingyTransport : public tlayer::IYMTransport,
                         public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  // Keeps the channel as the sink, which the tests then call by hand to play the part of the
  // network.
  int OpenWithSink(tlayer::IYMTransportSink* sink) override {
    m_pSink = sink;
    return CYM_OK;
  }
  tlayer::IYMTransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, CYMTransportParameter*) override {
    // Fails before anything is read, so the caller's data stays whole and can be offered again.
    if (m_fail) return CYM_ERROR_NETWORK_SOCKET_ERROR;
    size_t n = std::min(m_take, data.GetChainedLength());
    std::string bytes(n, '\0');
    // Reading consumes the bytes, so the caller's block shrinks by what was taken. With m_take at
    // 10, a block of 25 bytes leaves 15 and the result is partial data; m_take at 0 takes nothing.
    data.Read(&bytes[0], n);
    m_out += bytes;
    return data.GetChainedLength() ? CYM_ERROR_PARTIAL_DATA : CYM_OK;
  }
  int SetOption(unsigned long, void*) override { return CYM_ERROR_INVALID_ARG; }
  int GetOption(unsigned long, void*) override { return CYM_ERROR_INVALID_ARG; }
  int Disconnect(long) override {
    m_disconnected = true;
    return CYM_OK;
  }
  // A fixed number by which a test recognises that the channel passed the question down.
  int GetTransportHandle() const override { return 7; }

  tlayer::IYMTransportSink* m_pSink = nullptr;
  size_t m_take = 10;
  bool m_fail = false;
  bool m_disconnected = false;
  std::string m_out;
};

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moxbase::CYMThreadManager::Instance()->Init();
    // The channel is built on the lower transport, and OpenWithSink comes last so that the user
    // hears from a channel whose limits and keep-alive are already set.
    m_lower = new CStingyTransport;
    CYMHttpLimits limits;
    limits.m_maxSendQueueBytes = 100;
    m_channel = new CYMChannelHttpServer(m_lower.Get(), limits);
    m_channel->EnableKeepAlive(true);
    ASSERT_EQ(CYM_OK, m_channel->OpenWithSink(&m_user));
  }
  // Delivers the text as one read from the network, on the test's own thread; the channel calls
  // the user from there.
  void Receive(const std::string& text) {
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    m_lower->m_pSink->OnReceive(block, m_lower.Get());
  }
  // Tells the channel that the transport can take more, which makes it send the next part of its
  // queue.
  void LowerSent() { m_lower->m_pSink->OnSend(m_lower.Get()); }

  CYMAutoPtr<CStingyTransport> m_lower;
  CYMAutoPtr<CYMChannelHttpServer> m_channel;
  CServerUser m_user;
};

TEST_F(SendQueueTest, WhatTheTransportDoesNotTakeGoesOutAtItsOnSend) {
  m_user.Respond([](IYMChannelHttpServer* ch, const CRequest&) { EXPECT_EQ(CYM_OK, CServerUser::Answer(ch, "0123456789")); });
  Receive("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(1u, m_user.RequestCount());
  // The transport took its 10 bytes, and the rest of the response stays in the channel's queue.
  // Answer still reported success.
  EXPECT_EQ(10u, m_lower->m_out.size());
  // The second request waits while the first response is not out.
  zolm_test::PumpUntil([] { return false; }, 20);
  EXPECT_EQ(1u, m_user.RequestCount());
  // The response is 49 bytes long. Ten went out at once, so four more calls deliver the other 39
  // as 10, 10, 10 and 9.
  const std::string first = Response("0123456789");
  while (m_lower->m_out.size() < first.size()) LowerSent();
  EXPECT_EQ(first, m_lower->m_out);
  EXPECT_EQ(0, m_user.m_sends.load());  // the queue was not empty when OnSend came
  // The waiting request is not parsed inside OnSend but in a later event, so the thread's events
  // have to be pumped before it shows up.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_user.RequestCount() == 2; }, 2000));
  while (m_channel->GetSendQueueLength()) LowerSent();
  EXPECT_EQ(first + first, m_lower->m_out);
  LowerSent();  // with an empty queue the user hears of it
  EXPECT_EQ(1, m_user.m_sends.load());
}

// Responses the transport takes in pieces arrive whole and in order: bodies
// that go out in the head's piece and larger ones after it, with and
// without chunked coding.
TEST_F(SendQueueTest, ResponsesTakenInPiecesArriveWholeAndInOrder) {
  m_lower->m_take = 700;
  std::string body;
  bool chunked = false;
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest&) {
    // A chunked round leaves its Transfer-Encoding header on the channel, which would frame the
    // next plain answer wrongly. Clearing removes the status too, so it is set again.
    ch->ClearResponseHeader();
    ch->SetResponseStatus(200, "OK");
    if (chunked) ch->SetOrAddResponseHeader("Transfer-Encoding", "chunked");
    EXPECT_EQ(CYM_OK, CServerUser::Answer(ch, body));
  });
  std::string expected;
  size_t requests = 0;
  // The sizes cover an empty body, one that is tiny, the two sides of 4096 and one well above it.
  // A round with m_take at 700 needs many sends for the larger ones.
  for (size_t size : {size_t(0), size_t(5), size_t(4096), size_t(4097), size_t(9000)}) {
    for (bool c : {false, true}) {
      body.assign(size, 'a');
      // A repeating alphabet instead of one letter, so that lost, doubled or swapped pieces change
      // the text.
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
      chunked = c;
      Receive("GET / HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_user.RequestCount() == requests + 1; }, 2000));
      ++requests;
      while (m_channel->GetSendQueueLength()) LowerSent();
      if (c) {
        char size16[32];
        // Chunk sizes are hexadecimal: 4096 becomes 1000 and 9000 becomes 2328. An empty body has
        // no such chunk, only the last one.
        snprintf(size16, sizeof(size16), "%zx", size);
        expected += "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    (size ? std::string(size16) + "\r\n" + body + "\r\n" : std::string()) + "0\r\n\r\n";
      } else {
        expected += Response(body);
      }
      // Both sides grow through all ten rounds, so one mismatch would spoil every later
      // comparison; the assertion therefore ends the test at the first.
      ASSERT_EQ(expected, m_lower->m_out) << size << (c ? " chunked" : "");
    }
  }
}

TEST_F(SendQueueTest, ABacklogBeyondTheLimitRefusesFurtherSends) {
  // Nothing leaves the channel, so the whole answer to "/a" stays queued.
  m_lower->m_take = 0;
  Receive("GET /a HTTP/1.1\r\n\r\n");  // answered into the queue
  ASSERT_EQ(1u, m_user.RequestCount());
  std::string big(200, 'b');
  // The block alone is larger than the limit of 100, but the limit is compared with what is queued
  // already. The answer is only 41 bytes, so the block is taken whole and the next send meets a
  // queue beyond the limit.
  CYMMessageBlock block(big.size(), big.data(), 0, big.size());
  EXPECT_EQ(CYM_OK, m_channel->SendData(block));  // 60 bytes queued: still taken
  EXPECT_EQ(0u, block.GetChainedLength());
  CYMMessageBlock again(big.size(), big.data(), 0, big.size());
  // A refused send leaves the caller's block untouched, so the caller still has all of it to send
  // later.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_channel->SendData(again));
  EXPECT_EQ(big.size(), again.GetChainedLength());  // nothing taken
  m_lower->m_fail = true;
  m_lower->m_take = 1000;
  m_channel->ClearResponseHeader();
  m_channel->SetResponseStatus(200, "OK");
  // The lower transport fails this send. The channel must still accept data once the failure has
  // passed and the queue is empty, as the send of "abc" below shows.
  LowerSent();
  m_lower->m_fail = false;
  while (m_channel->GetSendQueueLength()) LowerSent();
  CYMMessageBlock after(3, "abc", 0, 3);
  EXPECT_EQ(CYM_OK, m_channel->SendData(after));
  m_channel->Disconnect(0);
  EXPECT_TRUE(m_lower->m_disconnected);
  CYMMessageBlock closed(3, "abc", 0, 3);
  // After Disconnect there is no transport to send to, which has its own error, different from
  // that of a full queue.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, m_channel->SendData(closed));
}

TEST_F(SendQueueTest, OptionsOfTheChannel) {
  DWORD on = 1, got = 0;
  // Values are passed through untyped pointers, so the variable must have the width the option
  // uses: this one is 64 bits, the flags are 32.
  QWORD limit = 0;
  EXPECT_EQ(CYM_OK, m_channel->SetOption(CYM_OPT_HTTP_NO_AUTO_LENGTH, &on));
  EXPECT_EQ(CYM_OK, m_channel->GetOption(CYM_OPT_HTTP_NO_AUTO_LENGTH, &got));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(CYM_OK, m_channel->GetOption(CYM_OPT_HTTP_BUFFER_LIMIT, &limit));
  // The buffer limit is a value of its own, 1 MiB here, and is not the 100 bytes that SetUp gave
  // the send queue.
  EXPECT_EQ(1048576u, limit);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_channel->GetOption(CYM_OPT_HTTP_NO_BODY, nullptr));
  EXPECT_EQ(CYM_OK, m_channel->SetOption(CYM_OPT_HTTP_NO_BODY, &on));
  // The channel does not know this option and passes it down; the error is the one that
  // CStingyTransport gives to every option.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_channel->GetOption(106, &got));  // the lower transport's answer
  // Enough for the whole response in one send, so no OnSend is needed before the output is
  // compared.
  m_lower->m_take = 1000;
  m_user.Respond([](IYMChannelHttpServer* ch, const CRequest&) { CServerUser::Answer(ch, "xy"); });
  // The head announces two bytes that never come. With the no-body option the request is complete
  // at its head, so the user is called at once with an empty body.
  Receive("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n");  // no body taken, no length written
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nxy", m_lower->m_out);
  EXPECT_EQ("", m_user.Request(0).body);
  EXPECT_EQ(7, m_channel->GetTransportHandle());
  m_channel->Disconnect(0);
  // With the lower transport gone there is nobody to pass the option to, so the error changes and
  // the handle becomes -1.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, m_channel->GetOption(106, &got));
  EXPECT_EQ(-1, m_channel->GetTransportHandle());
}

}  // namespace
