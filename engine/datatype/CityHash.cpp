/*
 * Hashes a byte string to 64 bits, with one routine for each length range: up to 16 bytes, 17 to
 * 32, 33 to 64, and a block loop for longer input. The short routines read words from both ends of
 * the input and let them overlap, so no byte is missed and no padding is needed. The long path
 * seeds its state from the tail and then eats 64-byte blocks. The state lives in locals, so a
 * result depends only on the bytes and the length; changing a constant, a rotation or the order of
 * steps changes the hashes.
 */
#include "markvm/CityHash.h"

#include <cstring>
#include <utility>

namespace markvm {

namespace {

constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kK1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t kK2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kK3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Words are read little-endian whatever the host.
uint64_t Load64(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  uint64_t v = 0;
  // Starts at the highest byte, so b[0] ends up lowest: the bytes 01 02 followed by six zeros give
  // 0x0201. Reading single bytes also frees p from any alignment.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint32_t Load32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

// A shift by 0 is answered apart because v << 64 is undefined for a 64-bit word.
uint64_t RotR(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }

uint64_t Mix47(uint64_t v) { return v ^ (v >> 47); }

// Folds two words into one with the given multiplier.
uint64_t Fold(uint64_t u, uint64_t v, uint64_t mul = kMul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t UpTo16(const char* s, size_t len) {
  if (len > 8) {
    const uint64_t a = Load64(s);
    // The last 8 bytes overlap the first word when len is below 16; for len 9 the words start at 0
    // and 1.
    const uint64_t b = Load64(s + len - 8);
    // len is 9 to 16 here, so the rotation is never by 0.
    return Fold(a, RotR(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint64_t a = Load32(s);
    return Fold(len + (a << 3), Load32(s + len - 4));
  }
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    // For len 1 all three picks are s[0]; for len 2 they are s[0], s[1], s[1]; for len 3 each byte
    // is picked once.
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return Mix47(y * kK2 ^ z * kK3) * kK2;
  }
  // Empty input gives a fixed value and s is not read.
  return kK2;
}

uint64_t From17To32(const char* s, size_t len) {
  const uint64_t a = Load64(s) * kK1;
  const uint64_t b = Load64(s + 8);
  const uint64_t c = Load64(s + len - 8) * kK2;
  // For len 17 the four words start at 0, 8, 9 and 1, all within the input.
  const uint64_t d = Load64(s + len - 16) * kK0;
  return Fold(RotR(a - b, 43) + RotR(c, 30) + d, a + RotR(b ^ kK3, 20) - c + len);
}

uint64_t From33To64(const char* s, size_t len) {
  uint64_t z = Load64(s + 24);
  uint64_t a = Load64(s) + (len + Load64(s + len - 16)) * kK0;
  uint64_t b = RotR(a + z, 52);
  uint64_t c = RotR(a, 37);
  a += Load64(s + 8);
  c += RotR(a, 7);
  a += Load64(s + 16);
  // vf and vs digest the front 32 bytes; wf and ws below digest the last 32, which overlap the
  // front unless len is 64.
  const uint64_t vf = a + z;
  const uint64_t vs = b + RotR(a, 31) + c;
  a = Load64(s + 16) + Load64(s + len - 32);
  z = Load64(s + len - 8);
  b = RotR(a + z, 52);
  c = RotR(a, 37);
  a += Load64(s + len - 24);
  c += RotR(a, 7);
  a += Load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + RotR(a, 31) + c;
  const uint64_t r = Mix47((vf + ws) * kK2 + (wf + vs) * kK0);
  return Mix47(r * kK0 + vs) * kK2;
}

// Two running words over 32 bytes, seeded with a and b.
std::pair<uint64_t, uint64_t> Weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = RotR(b + a + z, 21);
  // Keeps a as it is before x and y go in, since the second result needs that value.
  const uint64_t c = a;
  a += x;
  a += y;
  b += RotR(a, 44);
  return std::make_pair(a + z, b + c);
}

std::pair<uint64_t, uint64_t> Weak32(const char* s, uint64_t a, uint64_t b) {
  return Weak32(Load64(s), Load64(s + 8), Load64(s + 16), Load64(s + 24), a, b);
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 16) return UpTo16(s, len);
  if (len <= 32) return From17To32(s, len);
  if (len <= 64) return From33To64(s, len);

  // Longer inputs: state seeded from the first and last 64 bytes, then the
  // input in 64-byte blocks.
  uint64_t x = Load64(s);
  uint64_t y = Load64(s + len - 16) ^ kK1;
  uint64_t z = Load64(s + len - 56) ^ kK0;
  std::pair<uint64_t, uint64_t> v = Weak32(s + len - 64, len, y);
  std::pair<uint64_t, uint64_t> w = Weak32(s + len - 32, len * kK1, kK0);
  z += Mix47(v.second) * kK1;
  x = RotR(z + x, 39) * kK1;
  y = RotR(y, 33) * kK1;

  // Rounds down from len - 1, so 65 and 128 bytes both give one block and 129 gives two. The 1 to
  // 64 bytes left over already entered through the seeds from the tail.
  size_t left = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = RotR(x + y + v.first + Load64(s + 16), 37) * kK1;
    y = RotR(y + v.second + Load64(s + 48), 42) * kK1;
    x ^= w.second;
    y ^= v.first;
    z = RotR(z ^ w.first, 33);
    // v has to be renewed before w, as it takes w.first from the previous round, and both come
    // before the swap of z and x.
    v = Weak32(s, v.second * kK1, x + w.first);
    w = Weak32(s + 32, z + w.second, y);
    std::swap(z, x);
    s += 64;
    left -= 64;
  } while (left != 0);
  return Fold(Fold(v.first, w.first) + Mix47(y) * kK1 + z, Fold(v.second, w.second) + x);
}

}  // namespace markvm
