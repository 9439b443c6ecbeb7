// The client channel's WebSocket upgrade over loopback TCP: against the
// server channel, a scripted raw server and a python3-websockets server.
#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "hwire_client_util.h"

using namespace hwt;

namespace {

// Runs the client channel on the network thread while the test body acts as user, as scripted
// peer, or as both. The fixture opens a channel over a fresh connection, Connect sends the upgrade
// request, and for a raw peer AnswerUpgrade must follow, because Connect returns before the
// response exists. Results come back through two recorders, m_client for ordinary responses and
// disconnects and m_ws for WebSocket events, which the tests poll with WaitUntil. The channel
// belongs to the network thread, so the tests reach it through RunOn.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Encodes without a mask, as a server must. With fin false the frame announces that continuation
// frames follow.
std::string ServerFrame(unsigned opcode, const std::string& payload, bool fin = true) {
  std::string out;
  CYMWebSocketEncodeFrame(out, opcode, payload.data(), payload.size(), false);
  // The top bit of the first byte is FIN: a final text frame starts with 0x81, and clearing the
  // bit gives 0x01.
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

// Exactly n bytes from a raw socket (fewer when it closes or stays silent).
std::string ReadExact(int fd, size_t n) {
  // The limit holds for each recv, not for the whole read, and stays set on the socket afterwards.
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, &out[got], n - got, 0);
    // 0 means the peer closed and -1 an error or the timeout; both end the loop with what has
    // arrived so far.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads one masked client frame from a raw socket; its opcode and unmasked
// payload. Fails the test for an unmasked one.
std::pair<int, std::string> RawReadClientFrame(int fd) {
  std::string head = ReadExact(fd, 2);
  // -1 cannot be a first byte, so a closed or silent connection fails the caller's comparison
  // instead of looking like a frame.
  if (head.size() != 2) return {-1, ""};
  EXPECT_TRUE(static_cast<unsigned char>(head[1]) & 0x80) << "client frames are masked";
  uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  // 126 and 127 are markers for a 2-byte or 8-byte length in network order. A 200-byte payload
  // arrives as 126, 0x00, 0xC8, and the loop computes (0 << 8) | 200.
  if (length == 126 || length == 127) {
    std::string ext = ReadExact(fd, length == 126 ? 2 : 8);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  std::string key = ReadExact(fd, 4);
  std::string payload = length ? ReadExact(fd, length) : "";
  // The 4-byte key repeats over the payload, so byte 5 is unmasked with key[1].
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  // The whole first byte is returned, FIN bit included, so a complete text frame compares as 0x81
  // and not as 1.
  return {static_cast<unsigned char>(head[0]), payload};
}

// Holds one client channel at a time, with its two sinks and, for scripted tests, the raw sockets
// of the peer.
class WebSocketClientTest : public ServerFixture {
 protected:
  void TearDown() override {
    // The channel goes on the network thread while its sinks and the peer's sockets still exist.
    // The check covers a test that has already released it or failed before creating it.
    RunOn(m_net, [this] {
      if (m_channel) m_channel->Disconnect(0);
      m_channel.Reset();
      return 0;
    });
    tlt::SettleNetwork(m_net);
    // -1 marks a descriptor that was not opened or that the test closed itself.
    if (m_peer >= 0) close(m_peer);
    if (m_listen >= 0) close(m_listen);
    ServerFixture::TearDown();
  }

  // A client channel over a new connection to 127.0.0.1:port.
  void Open(unsigned short port) {
    IYMTransport* t = ConnectTransport(m_net, port);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
      auto* u = new CYMHttpUrl;
      // EXPECT and not ASSERT, because a failing ASSERT returns void and this lambda has to return
      // an int.
      EXPECT_TRUE(u->Init("http://127.0.0.1:" + std::to_string(port) + "/ws"));
      m_channel = new CYMChannelHttpClient(t, u, nullptr);
      // The test gives up its own reference after the channel has been constructed with the
      // transport, not before.
      t->ReleaseReference();
      return m_channel->OpenWithSink(&m_client);
    }));
  }
  // The same over a connection to a raw peer of the test (m_peer).
  void OpenRaw() {
    // m_rawPort is 0 here on first use and is the port connected to below, so RawListen has to
    // fill it in.
    m_listen = tlt::RawListen(m_rawPort);
    ASSERT_GE(m_listen, 0);
    // Connecting before accepting works on one thread because the kernel completes the TCP
    // handshake for a listening socket and queues the connection.
    IYMTransport* t = ConnectTransport(m_net, m_rawPort);
    ASSERT_NE(nullptr, t);
    m_peer = RawAccept(m_listen);
    ASSERT_GE(m_peer, 0);
    ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
      auto* u = new CYMHttpUrl;
      EXPECT_TRUE(u->Init("http://127.0.0.1:" + std::to_string(m_rawPort) + "/ws"));
      m_channel = new CYMChannelHttpClient(t, u, nullptr);
      t->ReleaseReference();
      return m_channel->OpenWithSink(&m_client);
    }));
  }
  int Connect() {
    // RunOn hands back the lambda's result, so it has finished when this returns. CYM_OK means the
    // request was started; the opening itself is recorded later in m_ws.
    return RunOn(m_net, [&] { return m_channel->ConnectWebSocket(&m_ws); });
  }
  int SendText(const std::string& text) {
    return RunOn(m_net, [&] {
      CYMMessageBlock block(text.size(), text.data(), 0, text.size());
      return m_channel->SendWebSocketText(block);
    });
  }
  // The raw peer reads the upgrade request and answers it (right or wrong
  // accept value), with `after` in the same block.
  std::string AnswerUpgrade(bool rightAccept, const std::string& after = "") {
    std::string request = RawReadRequest(m_peer);
    std::regex keyLine("Sec-WebSocket-Key: ([^\r]*)\r\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(request, m, keyLine)) << request;
    // Without a match the key stays empty and the failed expectation above has already printed the
    // request.
    std::string key = m.size() > 1 ? m[1].str() : "";
    std::string accept = rightAccept ? CYMWebSocketAcceptValue(key) : "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    RawSend(m_peer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + after);
    return request;
  }

  CClientUser m_client;
  CWebSocketRecorder m_ws;
  // Declared after the two recorders, so that it is destroyed before the sinks it reports to.
  CYMAutoPtr<CYMChannelHttpClient> m_channel;
  int m_listen = -1, m_peer = -1;
  unsigned short m_rawPort = 0;
};

TEST_F(WebSocketClientTest, TextBothWaysLargeMessagesAndCloseWithTheServerChannel) {
  CWebSocketRecorder server;
  IYMChannelHttpServer* serverChannel = nullptr;
  m_user.m_keepAlive = true;
  m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest&) {
    // Kept so that the test can send from the server side later.
    serverChannel = ch;
    ch->ClearResponseHeader();
    ch->AcceptWebSocketRequest(&server);
  });
  Open(Listen());
  // Nothing to send on before the upgrade.
  EXPECT_EQ(CYM_ERROR_FAILURE, SendText("early"));
  ASSERT_EQ(CYM_OK, Connect());
  // The server's open also shows that the handler has run, so serverChannel is set before it is
  // used below.
  ASSERT_TRUE(WaitUntil([&] { return m_ws.m_opens == 1 && server.m_opens == 1; }));
  // The 101's empty body reaches the transport sink.
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 1; }));
  EXPECT_EQ(101, m_client.Response(0).status);

  // Above 65535 bytes, so its frame needs the 8-byte length form.
  std::string big = tlt::Pattern(200000);
  ASSERT_EQ(CYM_OK, SendText("hello"));
  ASSERT_EQ(CYM_OK, SendText(big));
  ASSERT_TRUE(WaitUntil([&] { return server.Messages().size() == 2; }));
  EXPECT_EQ("hello", server.Messages()[0]);
  EXPECT_EQ(big, server.Messages()[1]);
  RunOn(m_net, [&] {
    CYMMessageBlock a(5, "world", 0, 5);
    serverChannel->SendWebSocketText(a);
    CYMMessageBlock b(big.size(), big.data(), 0, big.size());
    // The recorder keeps text and binary messages in one list, so this one is expected at index 1
    // behind "world".
    return serverChannel->SendWebSocketBinary(b);
  });
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Messages().size() == 2; }));
  EXPECT_EQ("world", m_ws.Messages()[0]);
  EXPECT_EQ(big, m_ws.Messages()[1]);

  // The client's close is answered by the server's; both sinks hear it once.
  ASSERT_EQ(CYM_OK, RunOn(m_net, [&] { return m_channel->CloseWebSocket(); }));
  EXPECT_EQ(CYM_ERROR_FAILURE, SendText("after close"));
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == 1 && server.Closes().size() == 1; }));
  EXPECT_EQ("", m_ws.Closes()[0]);
  // A second close is refused, just as sending after the first one is.
  EXPECT_EQ(CYM_ERROR_FAILURE, RunOn(m_net, [&] { return m_channel->CloseWebSocket(); }));
  // The handshake over, the server ends the connection.
  ASSERT_TRUE(WaitUntil([&] { return m_client.Disconnects().size() == 1; }));
  EXPECT_EQ(2u, m_ws.Messages().size());
}

TEST_F(WebSocketClientTest, UpgradeRequestFragmentsPingAndFramesBehindThe101) {
  OpenRaw();
  ASSERT_EQ(CYM_OK, Connect());
  // Fragments with a ping between them arrive in the block of the 101.
  std::string request = AnswerUpgrade(true, ServerFrame(1, "ab", false) + ServerFrame(9, "xyz") +
                                                ServerFrame(0, "cd", false) + ServerFrame(0, "ef"));
  EXPECT_EQ(0u, request.find("GET /ws HTTP/1.1\r\n")) << request;
  // The leading line break in each pattern ties it to the start of a header line, so a longer
  // header name ending the same way does not match.
  for (const char* line : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: keep-alive, Upgrade\r\n",
                           "\r\nSec-WebSocket-Version: 13\r\n", "\r\nContent-Length: 0\r\n"}) {
    EXPECT_NE(std::string::npos, request.find(line)) << line << request;
  }
  // The key is 16 bytes in base64: 128 bits at 6 per character need 22 characters, and two padding
  // signs make 24.
  std::regex keyLine("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n");
  EXPECT_TRUE(std::regex_search(request, keyLine)) << request;
  // Three data frames make one message, and the ping between them neither splits it nor adds to
  // it.
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Messages().size() == 1; }));
  EXPECT_EQ("abcdef", m_ws.Messages()[0]);
  EXPECT_EQ(1, m_ws.m_opens.load());
  auto pong = RawReadClientFrame(m_peer);
  // 0x8A is FIN (0x80) with opcode 10, a pong, which must repeat the ping's payload.
  EXPECT_EQ(0x8A, pong.first);
  EXPECT_EQ("xyz", pong.second);
  // 200 bytes is over 125, which makes the client use the 2-byte length form.
  ASSERT_EQ(CYM_OK, SendText(std::string(200, 'm')));
  auto text = RawReadClientFrame(m_peer);
  EXPECT_EQ(0x81, text.first);
  EXPECT_EQ(std::string(200, 'm'), text.second);

  // The server's close with 1000 is answered and reported as its payload.
  RawSend(m_peer, ServerFrame(8, Bytes({0x03, 0xE8})));
  auto frame = RawReadClientFrame(m_peer);
  EXPECT_EQ(0x88, frame.first);
  EXPECT_EQ("", frame.second);
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == 1; }));
  EXPECT_EQ(Bytes({0x03, 0xE8}), m_ws.Closes()[0]);
  // The raw peer has kept its socket open, and the client has not ended the connection by itself
  // after this orderly close.
  EXPECT_TRUE(m_client.Disconnects().empty());
}

TEST_F(WebSocketClientTest, ProtocolErrorsCloseTheChannel) {
  // The oversized case is just a header: 0x82 is a final binary frame, and the 8 length bytes give
  // 0x200000, or 2097152. No payload follows, so the client has to refuse on the announced length.
  const struct {
    const char* name;
    std::string frame;
    // The close payload the client must send, a status code in network order: 0x03EA is 1002,
    // protocol error, and 0x03F1 is 1009, message too big.
    std::string code;
  } cases[] = {
      {"masked server frame", [] {
         std::string f;
         // The last argument asks for a mask, which the protocol forbids for frames from a server.
         CYMWebSocketEncodeFrame(f, 1, "x", 1, true);
         return f;
       }(), Bytes({0x03, 0xEA})},
      {"unknown opcode", ServerFrame(3, "x"), Bytes({0x03, 0xEA})},
      {"over the limit", Bytes({0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0}), Bytes({0x03, 0xF1})},
  };
  // The recorders live through all rounds, so the expected number of disconnects grows by one with
  // each case.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRaw();
    ASSERT_EQ(CYM_OK, Connect());
    AnswerUpgrade(true);
    ASSERT_TRUE(WaitUntil([&] { return m_ws.m_opens > 0; }));
    RawSend(m_peer, c.frame);
    auto frame = RawReadClientFrame(m_peer);
    EXPECT_EQ(0x88, frame.first);
    EXPECT_EQ(c.code, frame.second);
    // Unlike after an orderly close, the client ends the connection itself.
    EXPECT_TRUE(tlt::RawSeesClose(m_peer));
    ++n;
    ASSERT_TRUE(WaitUntil([&] { return m_client.Disconnects().size() == n; }));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_client.Disconnects().back());
    // Read without a wait of its own: the close is expected to be recorded by the time the
    // disconnect is.
    EXPECT_EQ(c.code, m_ws.Closes().back());
    // The old channel is released on its own thread before its peer's sockets close and before
    // OpenRaw stores the next one.
    RunOn(m_net, [&] {
      m_channel.Reset();
      return 0;
    });
    close(m_peer);
    close(m_listen);
    // Keeps TearDown from closing the same descriptors a second time.
    m_peer = m_listen = -1;
    // Otherwise the next round's wait for an opening would pass at once on the old count.
    m_ws.m_opens = 0;
  }
  EXPECT_TRUE(m_ws.Messages().empty());
}

TEST_F(WebSocketClientTest, AWrongAcceptValueLeavesAnOrdinaryResponse) {
  OpenRaw();
  ASSERT_EQ(CYM_OK, Connect());
  AnswerUpgrade(false, "raw");
  // The 101 with its empty body counts as the first response and the bytes behind it as the
  // second.
  ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == 2; }));
  EXPECT_EQ(101, m_client.Response(0).status);
  EXPECT_EQ("raw", m_client.Response(1).body);  // not frames: passed through
  EXPECT_EQ(0, m_ws.m_opens.load());
  EXPECT_EQ(CYM_ERROR_FAILURE, SendText("x"));
}

// One exchange with Debian's python3-websockets server: it echoes the text
// and answers the close.
TEST_F(WebSocketClientTest, ExchangeWithPythonWebsockets) {
  zolm_test::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 starts. Port 0 lets the kernel choose a free port, which the script
  // prints as its first line.
  std::ofstream(dir.path() + "/server.py") << R"(
import asyncio, websockets
async def main():
    done = asyncio.get_running_loop().create_future()
    async def handler(ws, path=None):
        try:
            async for msg in ws:
                await ws.send("echo:" + msg)
        except websockets.ConnectionClosed:
            pass
        if not done.done():
            done.set_result(True)
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 60)
        print("closed", flush=True)
asyncio.run(main())
)";
  // Standard error is merged in, so a failed start shows its message in the line read below.
  FILE* py = popen(("/usr/bin/python3 '" + dir.path() + "/server.py' 2>&1").c_str(), "r");
  ASSERT_NE(nullptr, py);
  char line[256] = {0};
  ASSERT_NE(nullptr, fgets(line, sizeof(line), py));
  // atoi gives 0 for text that does not start with a number, so an error message fails the next
  // check and is printed by it.
  int port = atoi(line);
  ASSERT_GT(port, 0) << line;
  Open(static_cast<unsigned short>(port));
  ASSERT_EQ(CYM_OK, Connect());
  ASSERT_TRUE(WaitUntil([&] { return m_ws.m_opens == 1; }));
  ASSERT_EQ(CYM_OK, SendText("hi there"));
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Messages().size() == 1; }));
  EXPECT_EQ("echo:hi there", m_ws.Messages()[0]);
  ASSERT_EQ(CYM_OK, RunOn(m_net, [&] { return m_channel->CloseWebSocket(); }));
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == 1; }));
  // Blocks until the script has seen its handler finish, which happens once the message loop ends
  // with the connection.
  ASSERT_NE(nullptr, fgets(line, sizeof(line), py));
  EXPECT_EQ("closed\n", std::string(line));
  // Done before pclose, which waits for the script to exit.
  RunOn(m_net, [&] {
    m_channel->Disconnect(0);
    return 0;
  });
  EXPECT_EQ(0, pclose(py));
}

}  // namespace
