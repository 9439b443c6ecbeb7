// Byte strings of the script-application family's bodies, for the tests of
// the library and of the service's bridge.
#pragma once

#include <cstdint>
#include <string>

#include "moxbase/moxbase.h"

namespace moxlang_bytes {

inline std::string U32(uint32_t v) {
  char b[4];
  CYMPutBE32(b, v);
  return std::string(b, 4);
}
inline std::string U64(uint64_t v) {
  char b[8];
  CYMPutBE64(b, v);
  return std::string(b, 8);
}
// A u32 length and the bytes.
inline std::string Text(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }
// One entry of a parameter list.
inline std::string Entry(const std::string& k, const std::string& v) {
  return U32(static_cast<uint32_t>(k.size())) + U32(static_cast<uint32_t>(v.size())) + k + v;
}

}  // namespace moxlang_bytes
