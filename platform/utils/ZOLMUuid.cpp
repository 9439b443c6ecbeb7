/*
 * Makes short hex ids from a seeded generator and longer tokens directly from the kernel's random
 * source. uuid4_init has to fill the shared seed before uuid4_generate draws from it;
 * GenerateSecureToken does not use the seed.
 */
#include "ZOLMUuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace zolm {
namespace utils {

namespace {

uint64_t seed[2] = {0, 0};

// xorshift128+ with the shifts 23, 18 and 5.
uint64_t xorshift128plus(uint64_t* s) {
  uint64_t a = s[0];
  const uint64_t b = s[1];
  s[0] = b;
  a ^= a << 23;
  s[1] = a ^ b ^ (a >> 18) ^ (b >> 5);
  return s[1] + b;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

int uuid4_init() {
  FILE* f = fopen("/dev/urandom", "rb");
  if (!f) return -1;
  size_t got = fread(seed, 1, sizeof(seed), f);
  fclose(f);
  return got == sizeof(seed) ? 0 : -1;
}

// The buffer needs 13 bytes: 12 hex digits and the closing NUL. A byte 0x4A is written as "a4".
void uuid4_generate(char* buf) {
  uint64_t first = xorshift128plus(seed);
  xorshift128plus(seed);  // drawn and dropped
  // Six low-order bytes, lowest first, each low nibble first.
  for (int i = 0; i < 6; ++i) {
    unsigned byte = static_cast<unsigned>((first >> (8 * i)) & 0xFF);
    buf[2 * i] = kHex[byte & 0x0F];
    buf[2 * i + 1] = kHex[byte >> 4];
  }
  buf[12] = 0;
}

int GenerateSecureToken(size_t bytes, CYMString& out) {
  if (bytes == 0) return CYM_ERROR_FAILURE;
  std::vector<uint8_t> raw(bytes);
  size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on until
    // the buffer is full.
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CYM_ERROR_FAILURE;
    }
    filled += static_cast<size_t>(n);
  }
  CYMString text;
  text.reserve(2 * bytes);
  for (uint8_t b : raw) {
    // High nibble first, unlike uuid4_generate: 0x4A becomes "4a".
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  out.swap(text);
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
