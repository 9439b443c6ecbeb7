/*
 * Computes the WebSocket accept value by hashing the client's key with a fixed GUID and encoding
 * the digest in Base64, and supplies random bytes. The returned strings come from malloc, so they
 * must go back through the matching free function and not through delete.
 */
#include "auxkit/YMWebSocketKey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace auxkit {

namespace {
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

char* cwebsocket_base64_encode(const unsigned char* data, size_t len) {
  if (!data) return nullptr;
  // Four characters for each started group of three bytes, plus the terminator: a 20-byte SHA-1
  // digest needs 4 * 7 + 1 = 29.
  size_t size = 4 * ((len + 2) / 3) + 1;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  // EVP_EncodeBlock takes an int length: encode in pieces that are whole
  // groups of three bytes.
  const size_t kPiece = 3 * 1024 * 1024;
  size_t written = 0;
  for (size_t done = 0; done < len || (len == 0 && done == 0); done += kPiece) {
    size_t n = len - done < kPiece ? len - done : kPiece;
    // The returned count leaves out the terminator EVP_EncodeBlock writes, so the next piece
    // overwrites it and the text stays continuous.
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + written), data + done,
                                                   static_cast<int>(n)));
    if (len == 0) break;
  }
  out[written] = '\0';
  return out;
}

char* cwebsocket_create_key_challenge_response(const char* key) {
  if (!key) return nullptr;
  std::string text(key);
  text += kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int digestLength = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
      digestLength != SHA_DIGEST_LENGTH)
    return nullptr;
  return cwebsocket_base64_encode(digest, digestLength);
}

void cwebsocket_create_key_challenge_response_free(char* text) { free(text); }

bool cwebsocket_random_bytes(unsigned char* out, size_t len) {
  while (len > 0) {
    // RAND_bytes takes an int count, so 3 GiB is filled in three calls.
    int n = len > 1 << 30 ? 1 << 30 : static_cast<int>(len);
    if (RAND_bytes(out, n) != 1) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace auxkit
