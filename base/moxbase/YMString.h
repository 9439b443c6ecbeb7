// The system's byte string and the small text helpers that go with it.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "YMDefines.h"

namespace moxbase {

// Byte string: zero bytes are kept, c_str() reads it as a character array.
class CYMString : public std::string {
 public:
  CYMString() = default;
  CYMString(const char* text) : std::string(text ? text : "") {}
  CYMString(const char* data, size_t length) : std::string(data ? data : "", data ? length : 0) {}
  CYMString(const std::string& other) : std::string(other) {}
  CYMString(std::string&& other) : std::string(std::move(other)) {}
  CYMString(size_t count, char c) : std::string(count, c) {}

  CYMString substr(size_t pos = 0, size_t count = npos) const {
    return CYMString(std::string::substr(pos, count));
  }

  // Replaces the content with printf-style output; returns *this.
  CYMString& Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  CYMString& FormatV(const char* fmt, va_list args);
  // Appends printf-style output.
  CYMString& AppendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Replaces every occurrence of `from` with `to`; returns the count replaced.
  size_t ReplaceAll(const std::string& from, const std::string& to);
  // Position of the last '/' or '\\', npos when there is none.
  size_t FindLastSlash() const { return find_last_of("/\\"); }
  CYMString& Trim();
};

// Hashes the characters up to the first zero byte.
struct CYMStringHash {
  size_t operator()(const std::string& s) const;
};

// Decimal prefix conversion: leading blanks and a sign are accepted; the
// result is 0 when nothing converts. `start` is the offset to begin at.
int32_t StrTo32(const char* text, size_t start = 0);
int64_t StrTo64(const char* text, size_t start = 0);
uint32_t StrToU32(const char* text, size_t start = 0);
uint64_t StrToU64(const char* text, size_t start = 0);
inline int32_t StrTo32(const std::string& t, size_t start = 0) { return StrTo32(t.c_str(), start); }
inline int64_t StrTo64(const std::string& t, size_t start = 0) { return StrTo64(t.c_str(), start); }
inline uint32_t StrToU32(const std::string& t, size_t start = 0) { return StrToU32(t.c_str(), start); }
inline uint64_t StrToU64(const std::string& t, size_t start = 0) { return StrToU64(t.c_str(), start); }

// The value of one hexadecimal digit (either case), -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CYMString U32ToStr(uint32_t value);
CYMString U64ToStr(uint64_t value);
CYMString I64ToStr(int64_t value);

// Splits `text` at every occurrence of `sep` (empty pieces kept).
void SplitStringToVector(const std::string& text, const std::string& sep, std::vector<CYMString>& out);

// RFC 4648 base64 with padding. Decoding skips white space and fails (false)
// on any other character outside the alphabet.
CYMString Base64Encode(const void* data, size_t length);
bool Base64Decode(const std::string& text, CYMString& out);

// Stable 64-bit hash (FNV-1a) of a byte range.
uint64_t hash_bytes(const void* data, size_t length, uint64_t seed = 0);

// Bounded copy: at most dstSize-1 bytes, the rest zero-filled, always terminated.
void BufferStringCopy(char* dst, size_t dstSize, const char* src);

}  // namespace moxbase
