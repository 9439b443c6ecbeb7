/*
 * Checks the handshake helpers against known answers: the accept value of a sample key, Base64 at
 * each padding length, null input and the opcode numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auxkit/YMWebSocketKey.h"

using namespace auxkit;

namespace {

std::string Take(char* text) {
  // The marker keeps a null result distinct from the empty string that encoding zero bytes
  // returns.
  std::string out = text ? text : "<null>";
  cwebsocket_create_key_challenge_response_free(text);
  return out;
}

TEST(WebSocketKeyTest, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", Take(cwebsocket_create_key_challenge_response("dGhlIHNhbXBsZSBub25jZQ==")));
  EXPECT_EQ(nullptr, cwebsocket_create_key_challenge_response(nullptr));
}

TEST(WebSocketKeyTest, Base64OfEachPaddingLength) {
  // One leftover byte gives two padding signs, two give one, and whole groups of three give none.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases)
    EXPECT_EQ(c.out, Take(cwebsocket_base64_encode(reinterpret_cast<const unsigned char*>(c.in), strlen(c.in))))
        << c.in;
  EXPECT_EQ(nullptr, cwebsocket_base64_encode(nullptr, 3));
}

TEST(WebSocketKeyTest, OpcodesFollowTheFrameNumbering) {
  EXPECT_EQ(0, CWS_OPCODE_CONTINUATION);
  EXPECT_EQ(1, CWS_OPCODE_TEXT);
  EXPECT_EQ(2, CWS_OPCODE_BINARY);
  EXPECT_EQ(8, CWS_OPCODE_CLOSE);
  EXPECT_EQ(9, CWS_OPCODE_PING);
  EXPECT_EQ(10, CWS_OPCODE_PONG);
}

}  // namespace
