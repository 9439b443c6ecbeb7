/*
 * Text helpers on top of std::string: printf-style formatting, in-place editing, number
 * conversion, splitting, Base64 and byte hashing. The formatting calls end in FormatV, which
 * formats into a stack buffer and repeats the work at full size when the text is too long. The
 * StrTo calls share one template that accumulates in 64 bits and narrows at the end. No state is
 * kept between calls.
 */
#include "YMString.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace moxbase {

// The string is cleared before formatting, so neither fmt nor a %s argument may point into it. A
// formatting error leaves it empty.
CYMString& CYMString::FormatV(const char* fmt, va_list args) {
  clear();
  va_list copy;
  // The first pass consumes its va_list, and the long case below needs the arguments again.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return *this;
  if (static_cast<size_t>(n) < sizeof(small)) {
    assign(small, static_cast<size_t>(n));
  } else {
    // One extra byte for the terminating zero that vsnprintf writes; a 512-character text takes
    // this path, 511 still fits the stack buffer.
    resize(static_cast<size_t>(n) + 1);
    vsnprintf(&(*this)[0], static_cast<size_t>(n) + 1, fmt, args);
    resize(static_cast<size_t>(n));
  }
  return *this;
}

CYMString& CYMString::Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
  return *this;
}

// Formats into a separate string, so the arguments may refer to this string's own text.
CYMString& CYMString::AppendFormat(const char* fmt, ...) {
  CYMString more;
  va_list args;
  va_start(args, fmt);
  more.FormatV(fmt, args);
  va_end(args);
  append(more);
  return *this;
}

size_t CYMString::ReplaceAll(const std::string& from, const std::string& to) {
  // An empty pattern matches at every position and the loop would not end.
  if (from.empty()) return 0;
  size_t count = 0;
  size_t pos = 0;
  while ((pos = find(from, pos)) != npos) {
    replace(pos, from.size(), to);
    // Skips the inserted text, so replacing "a" with "aa" terminates.
    pos += to.size();
    ++count;
  }
  return count;
}

CYMString& CYMString::Trim() {
  size_t b = 0;
  while (b < size() && isspace(static_cast<unsigned char>((*this)[b]))) ++b;
  size_t e = size();
  while (e > b && isspace(static_cast<unsigned char>((*this)[e - 1]))) --e;
  assign(std::string::substr(b, e - b));
  return *this;
}

size_t CYMStringHash::operator()(const std::string& s) const {
  // The text up to its first zero byte, hashed in place (the same value as
  // hashing a copy of it).
  return std::hash<std::string_view>()(std::string_view(s.c_str(), strnlen(s.c_str(), s.size())));
}

namespace {

// Skips blanks, takes one optional sign and stops at the first non-digit; no digits give 0.
// Overflow is not reported: the value wraps, so StrToU32 turns "4294967296" into 0 and "-1" into
// 4294967295. `start` must not lie beyond the text's terminator.
template <typename T>
T ParseSigned(const char* text, size_t start) {
  if (!text) return 0;
  text += start;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  uint64_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint64_t>(*text++ - '0');
  return negative ? static_cast<T>(0 - value) : static_cast<T>(value);
}

}  // namespace

int32_t StrTo32(const char* text, size_t start) { return ParseSigned<int32_t>(text, start); }
int64_t StrTo64(const char* text, size_t start) { return ParseSigned<int64_t>(text, start); }
uint32_t StrToU32(const char* text, size_t start) { return ParseSigned<uint32_t>(text, start); }
uint64_t StrToU64(const char* text, size_t start) { return ParseSigned<uint64_t>(text, start); }

CYMString U32ToStr(uint32_t value) { return CYMString(std::to_string(value)); }
CYMString U64ToStr(uint64_t value) { return CYMString(std::to_string(value)); }
CYMString I64ToStr(int64_t value) { return CYMString(std::to_string(value)); }

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
// `text` must not be an element of `out`, which is cleared first.
void SplitStringToVector(const std::string& text, const std::string& sep, std::vector<CYMString>& out) {
  out.clear();
  if (sep.empty()) {
    out.emplace_back(text);
    return;
  }
  size_t begin = 0;
  for (;;) {
    size_t pos = text.find(sep, begin);
    if (pos == std::string::npos) {
      out.emplace_back(text.substr(begin));
      return;
    }
    out.emplace_back(text.substr(begin, pos - begin));
    begin = pos + sep.size();
  }
}

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CYMString Base64Encode(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  CYMString out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three and "=".
  if (i < length) {
    uint32_t v = p[i] << 16;
    if (i + 1 < length) v |= p[i + 1] << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += (i + 1 < length) ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Whitespace is skipped and padding may be absent. On false, `out` keeps what was decoded until
// then.
bool Base64Decode(const std::string& text, CYMString& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pads = 0;
  for (unsigned char c : text) {
    if (isspace(c)) continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads) return false;  // data after padding
    const char* pos = strchr(kBase64, c);
    // strchr also finds the table's terminator, so a zero byte needs its own test.
    if (!pos || c == 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(pos - kBase64);
    bits += 6;
    // "QQ==" reaches 12 bits with acc 1040; 1040 >> 4 is 65, "A", and the 4 bits left are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return pads <= 2;
}

uint64_t hash_bytes(const void* data, size_t length, uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The seed is mixed into the start value, so passing an earlier result as seed does not continue
  // that hash.
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Truncates to dstSize - 1 characters and zeroes the whole rest of the buffer. `src` must not
// overlap `dst`, which is wiped before the copy.
void BufferStringCopy(char* dst, size_t dstSize, const char* src) {
  if (!dst || dstSize == 0) return;
  memset(dst, 0, dstSize);
  if (!src) return;
  size_t n = strnlen(src, dstSize - 1);
  memcpy(dst, src, n);
}

}  // namespace moxbase
