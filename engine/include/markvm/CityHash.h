// The 64-bit CityHash of a byte string, the hash of the engine's string
// values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace markvm {

// CityHash64 (version 1.0.2 of the algorithm) of `length` bytes at `data`.
// The result does not depend on the host's byte order.
uint64_t CityHash64(const char* data, size_t length);

}  // namespace markvm
