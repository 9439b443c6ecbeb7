// Byte strings of the script-application family's bodies, for the tests of
// the library and of the service's bridge.
#pragma once

#include <cstdint>
#include <string>

#include "moxbase/moxbase.h"

namespace moxlang_bytes {

// The page the bridge's tests run: "ping" answers with a remote call named
// by its "reply" parameter, carrying the event's parameters and "data:" n;
// the bundle's end calls "fn.gone".
inline const char* const kEchoPage =
    "<?xml version=\"1.0\"?>\n<moxlang scope=\"application\">\n  <function name=\"main\"/>\n  <events>\n"
    "    <onevent event=\"ping\"><remotecall method=\"event.getParam('reply')\" params=\"event.getParams()\">"
    "<applicationdata>data:&lt;%= event.getParam('n') %&gt;</applicationdata></remotecall></onevent>\n"
    "    <onevent event=\"~bundleapp.shutdown\"><remotecall method=\"'fn.gone'\"/></onevent>\n"
    "  </events>\n</moxlang>\n";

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
