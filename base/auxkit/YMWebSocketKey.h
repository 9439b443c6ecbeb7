// WebSocket handshake helpers (RFC 6455): the accept value a server answers
// for a client's key, Base64, and the frame opcodes.
#pragma once

#include <cstddef>

namespace auxkit {

enum eopcode {
  CWS_OPCODE_CONTINUATION = 0,
  CWS_OPCODE_TEXT = 1,
  CWS_OPCODE_BINARY = 2,
  CWS_OPCODE_CLOSE = 8,
  CWS_OPCODE_PING = 9,
  CWS_OPCODE_PONG = 10,
};

// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), malloc'ed;
// null for a null key or when the digest fails. Free it with
// cwebsocket_create_key_challenge_response_free.
char* cwebsocket_create_key_challenge_response(const char* key);
// Base64 (RFC 4648, padded) of `len` bytes, malloc'ed; null for null data.
char* cwebsocket_base64_encode(const unsigned char* data, size_t len);
// Frees what either of the two above returned; null is allowed.
void cwebsocket_create_key_challenge_response_free(char* text);

// `len` bytes from the cryptographic generator; false when it fails.
bool cwebsocket_random_bytes(unsigned char* out, size_t len);

}  // namespace auxkit
