// Short random identifiers.
#pragma once

#include <cstddef>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// A fast generator (xorshift128+) seeded once from /dev/urandom, for
// identifiers that need only be distinct, never for secrets: its output is
// predictable from earlier outputs. Not locked: callers serialise.
// 0 when seeded, -1 otherwise.
int uuid4_init();
// Writes 12 lower-case hexadecimal characters and a terminating zero into
// `buf` (at least 13 bytes). Before uuid4_init it gives "000000000000".
void uuid4_generate(char* buf);

// Session and login tokens: `bytes` bytes from the kernel's cryptographic
// random source, as 2 * `bytes` lower-case hexadecimal characters. CYM_OK, or
// CYM_ERROR_FAILURE (and `out` unchanged) when the source fails or `bytes` is
// 0.
int GenerateSecureToken(size_t bytes, CYMString& out);

}  // namespace utils
}  // namespace zolm
