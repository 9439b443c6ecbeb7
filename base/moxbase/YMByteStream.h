// Big-endian reading and writing of integers, doubles and bytes over a
// message-block chain. Results are sticky: after the first failure nothing
// further is read or written.
#pragma once

#include <cstring>
#include <type_traits>

#include "YMMessageBlock.h"

namespace moxbase {

// Converts between host order and the big-endian order of the wire.
struct CYMHostNetworkConvertorNormal {
  // The swap is unconditional and its own inverse, so the stream uses it for both writing and
  // reading. On a little-endian host 0x1234 becomes 0x3412, which lies in memory as the bytes 12
  // 34.
  template <typename T>
  static T Swap(T v) {
    static_assert(std::is_integral<T>::value, "integers only");
    if constexpr (sizeof(T) == 1) {
      return v;
    } else if constexpr (sizeof(T) == 2) {
      return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
      return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    } else {
      return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    }
  }
};

template <class Block, class Convertor>
class CYMByteStreamT {
 public:
  explicit CYMByteStreamT(Block& block) : m_block(block) {}

  // The number of bytes written is sizeof(T), so the reader has to extract into a type of the same
  // width. The constraint also keeps a float out of this template: it promotes to double and takes
  // 8 bytes.
  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  CYMByteStreamT& operator<<(T v) {
    T wire = Convertor::Swap(v);
    return Write(&wire, sizeof(wire));
  }
  CYMByteStreamT& operator<<(double v) {
    uint64_t bits;
    // memcpy takes the bit pattern without an aliasing cast; the integer overload then puts it in
    // wire order.
    memcpy(&bits, &v, sizeof(bits));
    return *this << bits;
  }
  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  CYMByteStreamT& operator>>(T& v) {
    T wire = 0;
    Read(&wire, sizeof(wire));
    // On failure v keeps its old value, so check GetReadResult before relying on it.
    if (m_readResult == CYM_OK) v = Convertor::Swap(wire);
    return *this;
  }
  CYMByteStreamT& operator>>(double& v) {
    uint64_t bits = 0;
    *this >> bits;
    if (m_readResult == CYM_OK) memcpy(&v, &bits, sizeof(v));
    return *this;
  }

  CYMByteStreamT& Write(const void* data, size_t n) {
    if (m_writeResult != CYM_OK) return *this;
    // Checking the whole size first keeps an item from being half written.
    if (m_block.GetChainedSpace() < n) {
      m_writeResult = CYM_ERROR_FAILURE;
      return *this;
    }
    m_writeResult = m_block.Write(data, n);
    return *this;
  }
  CYMByteStreamT& Read(void* data, size_t n) {
    if (m_readResult != CYM_OK) return *this;
    // A short chain fails before anything is consumed: with 3 bytes left, reading a uint32_t fails
    // and those 3 bytes stay unread.
    if (m_block.GetChainedLength() < n) {
      m_readResult = CYM_ERROR_FAILURE;
      return *this;
    }
    m_readResult = m_block.Read(data, n);
    return *this;
  }

  int GetReadResult() const { return m_readResult; }
  int GetWriteResult() const { return m_writeResult; }
  // Storing an error here makes later reads do nothing; storing CYM_OK lets them run again.
  void SetReadResult(int rv) { m_readResult = rv; }
  void SetWriteResult(int rv) { m_writeResult = rv; }
  bool IsGood() const { return m_readResult == CYM_OK && m_writeResult == CYM_OK; }

 private:
  // Held by reference, so the block must outlive the stream.
  Block& m_block;
  int m_readResult = CYM_OK;
  int m_writeResult = CYM_OK;
};

typedef CYMByteStreamT<CYMMessageBlock, CYMHostNetworkConvertorNormal> CYMByteStreamNetwork;

// Big-endian helpers for plain buffers (wire records).
inline uint16_t CYMGetBE16(const void* p) { uint16_t v; memcpy(&v, p, 2); return __builtin_bswap16(v); }
// memcpy lets p be unaligned; the caller guarantees that 4 bytes are readable there.
inline uint32_t CYMGetBE32(const void* p) { uint32_t v; memcpy(&v, p, 4); return __builtin_bswap32(v); }
inline uint64_t CYMGetBE64(const void* p) { uint64_t v; memcpy(&v, p, 8); return __builtin_bswap64(v); }
inline void CYMPutBE16(void* p, uint16_t v) { v = __builtin_bswap16(v); memcpy(p, &v, 2); }
inline void CYMPutBE32(void* p, uint32_t v) { v = __builtin_bswap32(v); memcpy(p, &v, 4); }
inline void CYMPutBE64(void* p, uint64_t v) { v = __builtin_bswap64(v); memcpy(p, &v, 8); }

}  // namespace moxbase
