// libFuzzer target of the multipart parser: the first byte chooses the
// size of the pieces the rest is fed in and which callback stops the parse;
// every slice a callback gets must lie inside the piece being parsed or the
// parser's look-behind, and the count returned must not pass the piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hwire/YMMultipartParser.h"

namespace {

struct CState {
  const char* begin;
  const char* end;
  unsigned calls;
  unsigned stopAt;
};

CState* StateOf(cym_multipart_parser* p) { return static_cast<CState*>(cym_multipart_parser_get_data(p)); }

int Data(cym_multipart_parser* p, const char* at, size_t n) {
  CState* s = StateOf(p);
  // Slices of the piece are checked exactly; look-behind slices are short.
  if (at >= s->begin && at < s->end) {
    if (at + n > s->end) abort();
  } else if (n > 64 + 16) {
    abort();
  }
  volatile char sink = 0;
  for (size_t i = 0; i < n; ++i) sink = static_cast<char>(sink ^ at[i]);
  return ++s->calls == s->stopAt ? 1 : 0;
}

int Notify(cym_multipart_parser* p) {
  CState* s = StateOf(p);
  return ++s->calls == s->stopAt ? 1 : 0;
}

const cym_multipart_callbacks kCallbacks = {&Data, &Data, &Data, &Notify, &Notify, &Notify, &Notify};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = (data[0] & 0x1f) + 1;
  unsigned stopAt = (data[0] >> 5) ? (data[0] >> 5) * 3u : 0u;
  CState state{nullptr, nullptr, 0, stopAt};
  cym_multipart_parser* p = cym_multipart_parser_init("--b", &kCallbacks);
  if (!p) return 0;
  cym_multipart_parser_set_data(p, &state);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  for (size_t at = 0; at < length;) {
    size_t n = length - at < step ? length - at : step;
    // A copy of exactly the piece, so a read past it is caught.
    char* piece = static_cast<char*>(malloc(n));
    memcpy(piece, text + at, n);
    state.begin = piece;
    state.end = piece + n;
    size_t used = cym_multipart_parser_execute(p, piece, n);
    free(piece);
    if (used > n) abort();
    if (used < n) break;  // a syntax error or a stop
    at += n;
  }
  cym_multipart_parser_free(p);
  return 0;
}
