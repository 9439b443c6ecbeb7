// WebSocket frames and the server channel's upgrade over loopback TCP with a
// raw client.
#include "hwire_test_util.h"

using namespace hwt;
using tlt::RawConnect;
using tlt::RawReadN;
using tlt::RawSeesClose;

namespace {

// Takes ints so that bytes above 0x7F, such as 0x88, can be listed without a narrowing error, and
// appends them one by one so that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Encodes a masked frame, as a client must send it. The encoder is only used for final frames, so
// a fragment is made by clearing the top bit (FIN) afterwards: a text frame's 0x81 becomes 0x01.
// The mask covers the payload alone, so changing the first byte leaves the rest valid.
std::string ClientFrame(unsigned opcode, const std::string& payload, bool fin = true) {
  std::string out;
  EXPECT_TRUE(CYMWebSocketEncodeFrame(out, opcode, payload.data(), payload.size(), true));
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

// `frame` with the reserved bits `bits` (0x40 RSV1, 0x20 RSV2, 0x10 RSV3) set.
std::string WithBits(std::string frame, int bits) {
  frame[0] = static_cast<char>(frame[0] | bits);
  return frame;
}

// Unmasks what a client frame carries.
std::string ClientPayload(const std::string& frame, size_t head) {
  // `head` counts the bytes before the 4-byte key. With head 4 the key is at bytes 4 to 7 and the
  // payload starts at 8; payload byte i is XORed with key byte i modulo 4.
  std::string out = frame.substr(head + 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ frame[head + (i & 3)]);
  return out;
}

TEST(WebSocketFrameTest, LengthFormsAndMasking) {
  // The lengths sit on both sides of each change of form: up to 125 the second byte holds the
  // length itself, 126 announces a 2-byte length and 127 an 8-byte one, giving heads of 2, 4 and
  // 10 bytes.
  const struct {
    size_t length;
    size_t head;  // server frame head
    int byte1;
  } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}, {70000, 10, 127}};
  for (const auto& c : cases) {
    std::string payload = tlt::Pattern(c.length);
    std::string frame;
    ASSERT_TRUE(CYMWebSocketEncodeFrame(frame, 1, payload.data(), payload.size(), false));
    EXPECT_EQ(0x81, static_cast<unsigned char>(frame[0]));
    EXPECT_EQ(c.byte1, static_cast<unsigned char>(frame[1])) << c.length;
    ASSERT_EQ(c.head + c.length, frame.size()) << c.length;
    EXPECT_EQ(payload, frame.substr(c.head));
  }
  std::string payload = tlt::Pattern(200);
  std::string masked = ClientFrame(1, payload);
  // Two fixed bytes, a 2-byte length, the 4-byte key and the payload.
  ASSERT_EQ(2u + 2 + 4 + 200, masked.size());
  // 0xFE is the mask bit 0x80 together with 126, the marker for a 2-byte length.
  EXPECT_EQ(0xFE, static_cast<unsigned char>(masked[1]));
  EXPECT_EQ(Bytes({0, 200}), masked.substr(2, 2));
  EXPECT_EQ(payload, ClientPayload(masked, 4));
  EXPECT_NE(ClientFrame(1, payload).substr(4, 4), masked.substr(4, 4));  // a fresh key each frame

  std::string close;
  // Code 0 means no status code: the close frame has an empty payload.
  ASSERT_TRUE(CYMWebSocketEncodeClose(close, 0, false));
  EXPECT_EQ(Bytes({0x88, 0x00}), close);
  // The key is base64 of 16 bytes, which always takes 24 characters. The pair on the next line is
  // the sample handshake of RFC 6455.
  EXPECT_EQ(24u, CYMWebSocketCreateClientKey().size());
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", CYMWebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(WebSocketFrameTest, ReaderWaitsForWholeFramesAndReassemblesFragments) {
  CYMWebSocketReader reader(true);
  std::string big = tlt::Pattern(70000);
  // Six frames that make four events: a text message in three parts with a ping between the first
  // two, an empty binary message and a close with code 1000 (0x03E8).
  std::string stream = ClientFrame(1, "ab", false) + ClientFrame(9, "xyz") + ClientFrame(0, "cd", false) +
                       ClientFrame(0, big) + ClientFrame(2, "") + ClientFrame(8, Bytes({3, 0xE8}));
  std::vector<CYMWebSocketEvent> events;
  size_t offset = 0;
  while (offset < stream.size()) {
    // A frame cut anywhere in its head (every client frame has 6 or more
    // bytes) or its payload waits.
    size_t consumed = 0;
    CYMWebSocketEvent e;
    uint16_t code = 0;
    // The same bytes are offered again after each short read, so a partial read must consume
    // nothing and leave the reader's state as it was.
    for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(5)}) {
      ASSERT_EQ(CYM_ERROR_PARTIAL_DATA, reader.Read(stream.data() + offset, cut, consumed, e, code));
      EXPECT_EQ(0u, consumed);
    }
    // Reading with a copy keeps `reader` at the start of this frame, even when the frame belongs
    // to an open message.
    CYMWebSocketReader probe = reader;  // learns the frame's length
    ASSERT_EQ(CYM_OK, probe.Read(stream.data() + offset, stream.size() - offset, consumed, e, code));
    // One byte short of the length the probe found. The size argument is computed before the call,
    // so passing `consumed` as the output too does no harm.
    ASSERT_EQ(CYM_ERROR_PARTIAL_DATA, reader.Read(stream.data() + offset, consumed - 1, consumed, e, code));
    ASSERT_EQ(CYM_OK, reader.Read(stream.data() + offset, stream.size() - offset, consumed, e, code));
    // Without progress here the loop would never end.
    ASSERT_GT(consumed, 0u);
    offset += consumed;
    // A fragment that does not finish its message is consumed but yields NONE, as "ab" and "cd"
    // do.
    if (e.kind != CYMWebSocketEvent::NONE) events.push_back(e);
  }
  ASSERT_EQ(4u, events.size());
  // The ping comes first although the text message began before it: control frames are reported at
  // once, not held until the message is whole.
  EXPECT_EQ(CYMWebSocketEvent::PING, events[0].kind);
  EXPECT_EQ("xyz", events[0].payload);
  EXPECT_EQ(CYMWebSocketEvent::MESSAGE, events[1].kind);
  // The opcode is that of the first fragment; the continuations carried 0.
  EXPECT_EQ(1u, events[1].opcode);
  EXPECT_EQ("abcd" + big, events[1].payload);
  EXPECT_EQ(CYMWebSocketEvent::MESSAGE, events[2].kind);
  EXPECT_EQ(2u, events[2].opcode);
  EXPECT_EQ("", events[2].payload);
  EXPECT_EQ(CYMWebSocketEvent::CLOSE, events[3].kind);
  EXPECT_EQ(Bytes({3, 0xE8}), events[3].payload);
}

TEST(WebSocketFrameTest, ProtocolErrorsAndTheSizeLimit) {
  std::string unmasked;
  CYMWebSocketEncodeFrame(unmasked, 1, "hi", 2, false);
  // Control frames may carry at most 125 bytes, so 126 is the shortest ping that breaks the rule.
  std::string longPing = ClientFrame(9, std::string(126, 'p'));
  // The length is 0x100001, or 1048577. As neither key nor payload follows, the reader has to
  // refuse on the announced length instead of asking for more data.
  std::string overLimit = Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 1});  // 1 MiB + 1 announced, nothing more
  // 1002 is the close code for a protocol error, 1009 for a message that is too big. In the last
  // case each fragment of 600000 bytes is under the limit, and only their sum of 1200000 passes
  // it.
  const struct {
    const char* name;
    std::string first;  // taken before `bytes`
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {"unknown opcode", "", ClientFrame(3, "x"), 1002},
      {"unknown control opcode", "", ClientFrame(11, ""), 1002},
      {"unmasked", "", unmasked, 1002},
      {"continuation first", "", ClientFrame(0, "x"), 1002},
      {"new message inside one", ClientFrame(1, "a", false), ClientFrame(1, "b"), 1002},
      {"fragmented ping", "", ClientFrame(9, "x", false), 1002},
      {"long ping", "", longPing, 1002},
      {"RSV1 on a text frame", "", WithBits(ClientFrame(1, "x"), 0x40), 1002},
      {"RSV2 on a binary frame", "", WithBits(ClientFrame(2, "x"), 0x20), 1002},
      {"RSV3 on a ping", "", WithBits(ClientFrame(9, "x"), 0x10), 1002},
      {"RSV1 on a continuation", ClientFrame(1, "a", false), WithBits(ClientFrame(0, "b"), 0x40), 1002},
      {"one frame over the limit", "", overLimit, 1009},
      {"fragments over the limit", ClientFrame(1, std::string(600000, 'a'), false),
       ClientFrame(0, std::string(600000, 'b')), 1009},
  };
  for (const auto& c : cases) {
    CYMWebSocketReader reader(true);
    size_t consumed = 0;
    CYMWebSocketEvent e;
    uint16_t code = 0;
    // Opens a message in the reader, for the cases whose second frame is wrong only because one is
    // open.
    if (!c.first.empty()) {
      ASSERT_EQ(CYM_OK, reader.Read(c.first.data(), c.first.size(), consumed, e, code)) << c.name;
    }
    EXPECT_EQ(CYM_ERROR_FAILURE, reader.Read(c.bytes.data(), c.bytes.size(), consumed, e, code)) << c.name;
    EXPECT_EQ(c.code, code) << c.name;
  }
  // A client reader takes the server's unmasked frames.
  CYMWebSocketReader client(false);
  size_t consumed = 0;
  CYMWebSocketEvent e;
  uint16_t code = 0;
  ASSERT_EQ(CYM_OK, client.Read(unmasked.data(), unmasked.size(), consumed, e, code));
  EXPECT_EQ("hi", e.payload);
  // ...and refuses a masked one, or one with a reserved bit.
  std::string masked = ClientFrame(1, "hi");
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Read(masked.data(), masked.size(), consumed, e, code));
  EXPECT_EQ(CYM_WS_CLOSE_PROTOCOL_ERROR, code);
  const std::string compressed = WithBits(unmasked, 0x40);
  EXPECT_EQ(CYM_ERROR_FAILURE, client.Read(compressed.data(), compressed.size(), consumed, e, code));
  EXPECT_EQ(CYM_WS_CLOSE_PROTOCOL_ERROR, code);
}

// The Connection header is a list, so the server has to find "Upgrade" among its entries. The key
// is the one whose accept value the frame test checks.
const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: here\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
// Compared byte for byte, so the order and the spelling of the headers count as well.
const char kSwitched[] =
    "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n";

class WebSocketServerTest : public ServerFixture {
 protected:
  // Connects and upgrades; the channel is kept in m_channel.
  int Upgrade(unsigned short port) {
    m_user.m_keepAlive = true;
    // Set before connecting, so that the handler is in place when the request arrives. A later
    // upgrade replaces m_channel with the new connection's channel.
    m_user.Respond([this](IYMChannelHttpServer* ch, const CRequest&) {
      m_channel = ch;
      ch->ClearResponseHeader();
      m_acceptRv = ch->AcceptWebSocketRequest(&m_ws);
    });
    int fd = RawConnect(port);
    EXPECT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    send(fd, kUpgrade, strlen(kUpgrade), MSG_NOSIGNAL);
    EXPECT_EQ(kSwitched, RawReadN(fd, strlen(kSwitched)));
    return fd;
  }
  void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  CWebSocketRecorder m_ws;
  IYMChannelHttpServer* m_channel = nullptr;
  // -1 means that AcceptWebSocketRequest has not returned yet. The handler stores m_channel before
  // this, so a test that has seen the first upgrade's result here can use the channel.
  std::atomic<int> m_acceptRv{-1};
};

TEST_F(WebSocketServerTest, UpgradeMessagesPingAndClose) {
  unsigned short port = Listen();
  int fd = Upgrade(port);
  // OnWebSocketOpen comes before AcceptWebSocketRequest returns.
  ASSERT_TRUE(WaitUntil([&] { return m_ws.m_opens == 1 && m_acceptRv != -1; }));
  EXPECT_EQ(CYM_OK, m_acceptRv.load());
  // Two frames in one block, then one cut across two sends.
  std::string big = tlt::Pattern(70000);
  Send(fd, ClientFrame(1, "hello") + ClientFrame(2, "bin"));
  std::string third = ClientFrame(1, big);
  // A masked frame of 70000 bytes has a 14-byte head, so the cut falls inside its length field.
  // Without the pause before the rest, TCP could deliver both parts together and the cut would not
  // be tested.
  Send(fd, third.substr(0, 5));
  tlt::SettleNetwork(m_net);
  Send(fd, third.substr(5));
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Messages().size() == 3; }));
  EXPECT_EQ("hello", m_ws.Messages()[0]);
  EXPECT_EQ("bin", m_ws.Messages()[1]);
  EXPECT_EQ(big, m_ws.Messages()[2]);

  Send(fd, ClientFrame(9, "abc"));
  // 0x8A is a final pong. It returns the ping's payload, and unmasked, since it comes from the
  // server.
  EXPECT_EQ(Bytes({0x8A, 3}) + "abc", RawReadN(fd, 5));
  RunOn(m_net, [&] {
    CYMMessageBlock text(big.size(), big.data(), 0, big.size());
    return m_channel->SendWebSocketText(text);
  });
  // 70000 is 0x011170, which gives the last three bytes of the 8-byte length.
  std::string head = Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70});
  EXPECT_EQ(head + big, RawReadN(fd, head.size() + big.size()));

  // The server answers with an empty close frame and does not echo the code; the recorder gets the
  // peer's payload, 1000.
  Send(fd, ClientFrame(8, Bytes({0x03, 0xE8})));
  EXPECT_EQ(Bytes({0x88, 0x00}), RawReadN(fd, 2));
  ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == 1; }));
  EXPECT_EQ(Bytes({0x03, 0xE8}), m_ws.Closes()[0]);
  EXPECT_EQ(CYM_ERROR_FAILURE, RunOn(m_net, [&] {
              CYMMessageBlock text(1, "x", 0, 1);
              return m_channel->SendWebSocketText(text);
            }));
  close(fd);
}

// The close handshake ends the connection, whichever side starts it: the
// peer's close frame is answered and the connection closes; after the
// channel's own close frame no message goes out, and the connection closes
// when the peer answers, or after the channel's wait when it does not. The
// user hears the WebSocket's end, then the connection's.
TEST_F(WebSocketServerTest, TheCloseHandshakeEndsTheConnection) {
  unsigned short port = Listen();
  // This name hides the socket function `send` within the test; raw bytes go out through the
  // fixture's Send.
  auto send = [&] {
    return RunOn(m_net, [&] {
      CYMMessageBlock text(1, "x", 0, 1);
      return m_channel->SendWebSocketText(text);
    });
  };
  enum Start { kPeer, kServerAnswered, kServerUnanswered };
  // Rounds finished so far. The recorder and m_user keep their entries from round to round, so the
  // waits compare with totals.
  size_t n = 0;
  for (Start start : {kPeer, kServerAnswered, kServerUnanswered}) {
    SCOPED_TRACE(start);
    int fd = Upgrade(port);
    ASSERT_TRUE(WaitUntil([&] { return m_ws.m_opens == static_cast<int>(n + 1) && m_acceptRv != -1; }));
    if (start == kPeer) {
      Send(fd, ClientFrame(8, Bytes({0x03, 0xE8})));
      EXPECT_EQ(Bytes({0x88, 0x00}), RawReadN(fd, 2));
    } else {
      EXPECT_EQ(CYM_OK, RunOn(m_net, [&] { return m_channel->CloseWebSocket(); }));
      EXPECT_EQ(Bytes({0x88, 0x00}), RawReadN(fd, 2));
      EXPECT_EQ(CYM_ERROR_FAILURE, send()) << "a message after the close frame";
      if (start == kServerAnswered) Send(fd, ClientFrame(8, ""));
    }
    // In the unanswered round nothing more is sent, so the connection closes only once the
    // channel's wait runs out.
    EXPECT_TRUE(RawSeesClose(fd));
    ++n;
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == n && m_user.Disconnects().size() == n; }));
    // Only that round ends with a timeout; an answered handshake is a normal disconnect, whoever
    // began it.
    EXPECT_EQ(start == kServerUnanswered ? CYM_ERROR_NETWORK_CONNECT_TIMEOUT : CYM_OK, m_user.Disconnects().back());
    close(fd);
  }
  EXPECT_TRUE(m_ws.Messages().empty());
}

// 0x03EA is 1002 and 0x03F1 is 1009. The "too big" case announces 0x200000 bytes (2 MiB) and sends
// no payload, so the server has to answer from the head alone.
TEST_F(WebSocketServerTest, ProtocolErrorsCloseTheConnectionWithTheirCode) {
  unsigned short port = Listen();
  const struct {
    const char* name;
    std::string bytes;
    std::string close;
  } cases[] = {
      {"unmasked", Bytes({0x81, 0x01, 'x'}), Bytes({0x88, 2, 0x03, 0xEA})},
      {"unknown opcode", ClientFrame(5, "x"), Bytes({0x88, 2, 0x03, 0xEA})},
      {"too big", Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0}), Bytes({0x88, 2, 0x03, 0xF1})},
      {"a reserved bit with no extension agreed", WithBits(ClientFrame(1, "x"), 0x40), Bytes({0x88, 2, 0x03, 0xEA})},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    int fd = Upgrade(port);
    Send(fd, c.bytes);
    EXPECT_EQ(c.close, RawReadN(fd, c.close.size())) << c.name;
    EXPECT_TRUE(RawSeesClose(fd)) << c.name;
    ++n;
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Closes().size() == n; })) << c.name;
    // Dropping the 2-byte frame head leaves the code. Here the user hears the code the server
    // sent, as the peer sent no close frame.
    EXPECT_EQ(c.close.substr(2), m_ws.Closes().back()) << c.name;
    close(fd);
  }
  EXPECT_TRUE(m_ws.Messages().empty());
}

TEST_F(WebSocketServerTest, AnUpgradeWithoutItsHeadersIsRefused) {
  unsigned short port = Listen();
  // The first three requests each lack one header and the fourth asks for another version. A
  // missing key gives a different error from the rest.
  const struct {
    const char* name;
    const char* request;
    int rv;
  } cases[] = {
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       CYM_ERROR_FAILURE},
      {"no upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n\r\n",
       CYM_ERROR_INVALID_ARG},
      {"no connection", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n\r\n",
       CYM_ERROR_INVALID_ARG},
      {"version 8", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: a\r\n\r\n", CYM_ERROR_INVALID_ARG},
  };
  for (const auto& c : cases) {
    std::atomic<int> rv{-1};
    m_user.Respond([&](IYMChannelHttpServer* ch, const CRequest&) {
      // A refused upgrade leaves the channel an ordinary HTTP one, so the handler can still
      // answer. `rv` is stored before the answer goes out and is therefore set once the test has
      // read the whole response.
      rv = ch->AcceptWebSocketRequest(&m_ws);
      CServerUser::Answer(ch, "plain");
    });
    int fd = RawConnect(port);
    Send(fd, c.request);
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain";
    EXPECT_EQ(expected, RawReadN(fd, expected.size())) << c.name;
    EXPECT_EQ(c.rv, rv.load()) << c.name;
    close(fd);
  }
  // No refused request may reach the recorder as an open WebSocket.
  EXPECT_EQ(0, m_ws.m_opens.load());
}

}  // namespace
