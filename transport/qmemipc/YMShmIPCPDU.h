// Wire records of the shared-memory IPC link.
#pragma once

#include <cstring>

#include "moxbase/moxbase.h"

namespace qmemipc {

// The 12-byte notification on the local stream; every field big-endian.
struct ShmIPCDataPDU {
  enum : WORD { kSize = 12, kTypeData = 1, kTypeResponse = 2 };

  WORD m_wType = 0;
  WORD m_wLength = kSize;
  DWORD m_dwSequence = 0;
  WORD m_wReserved = 0;
  WORD m_wSize = 0;

  void Encode(unsigned char out[kSize]) const {
    Put16(out, m_wType);
    Put16(out + 2, m_wLength);
    out[4] = static_cast<unsigned char>(m_dwSequence >> 24);
    out[5] = static_cast<unsigned char>(m_dwSequence >> 16);
    out[6] = static_cast<unsigned char>(m_dwSequence >> 8);
    out[7] = static_cast<unsigned char>(m_dwSequence);
    Put16(out + 8, m_wReserved);
    Put16(out + 10, m_wSize);
  }
  // False (nothing read) when fewer than 12 bytes are given.
  bool Decode(const void* data, size_t length) {
    if (!data || length < kSize) return false;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    m_wType = Get16(in);
    m_wLength = Get16(in + 2);
    m_dwSequence = (static_cast<DWORD>(in[4]) << 24) | (static_cast<DWORD>(in[5]) << 16) |
                   (static_cast<DWORD>(in[6]) << 8) | in[7];
    m_wReserved = Get16(in + 8);
    m_wSize = Get16(in + 10);
    return true;
  }

 private:
  static void Put16(unsigned char* p, WORD v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
  }
  static WORD Get16(const unsigned char* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
};

// The 8-byte header at the front of each segment. Both ends are on one
// machine, so its fields are in the host's byte order.
struct ShmIPCSegmentHeaderPDU {
  enum { kSize = 8 };

  WORD m_wCapacity = 0;  // data bytes the segment holds, set by its writer
  WORD m_wUsed = 0;      // bytes written and not yet read
  WORD m_wFlag = 0;      // 1 after a write, 0 after the read
  WORD m_wReserved = 0;

  void Encode(void* out) const {
    unsigned char* p = static_cast<unsigned char*>(out);
    memcpy(p, &m_wCapacity, 2);
    memcpy(p + 2, &m_wUsed, 2);
    memcpy(p + 4, &m_wFlag, 2);
    memcpy(p + 6, &m_wReserved, 2);
  }
  // False (nothing read) when the segment is shorter than the header.
  bool Decode(const void* in, size_t length) {
    if (!in || length < kSize) return false;
    const unsigned char* p = static_cast<const unsigned char*>(in);
    memcpy(&m_wCapacity, p, 2);
    memcpy(&m_wUsed, p + 2, 2);
    memcpy(&m_wFlag, p + 4, 2);
    memcpy(&m_wReserved, p + 6, 2);
    return true;
  }
};

}  // namespace qmemipc
