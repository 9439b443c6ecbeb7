// The key/value record of the system database, as the process link (164,
// 167, 169, 176) and the node-to-node PDUs (74, 76) carry it:
//
//   u32 K (big-endian) | K key bytes | u32 V (big-endian) | V value bytes
//
// No terminators, no padding. The reader never looks past the bytes it is
// given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

constexpr size_t kZOLMSysDBRecordOverhead = 8;  // the two lengths

struct ZOLMSysDBRecordView {
  const char* key = nullptr;
  size_t keyLength = 0;
  const char* value = nullptr;  // null when V is 0
  size_t valueLength = 0;
};

// Reads a record that fills `length` bytes or, with `exact` off, at least
// its own length: false when it is shorter than 8 bytes or a length passes
// its end.
inline bool ZOLMReadSysDBRecord(const char* data, size_t length, ZOLMSysDBRecordView& out, bool exact = false) {
  if (!data || length < kZOLMSysDBRecordOverhead) return false;
  const size_t k = CYMGetBE32(data);
  if (k > length - kZOLMSysDBRecordOverhead) return false;
  const size_t v = CYMGetBE32(data + 4 + k);
  if (v > length - kZOLMSysDBRecordOverhead - k) return false;
  if (exact && k + v + kZOLMSysDBRecordOverhead != length) return false;
  out.key = data + 4;
  out.keyLength = k;
  out.value = v ? data + 8 + k : nullptr;
  out.valueLength = v;
  return true;
}

// The record as one contiguous string.
inline std::string ZOLMBuildSysDBRecord(const char* key, size_t keyLength, const char* value, size_t valueLength) {
  std::string out(kZOLMSysDBRecordOverhead + keyLength + valueLength, '\0');
  CYMPutBE32(&out[0], static_cast<uint32_t>(keyLength));
  if (keyLength) memcpy(&out[4], key, keyLength);
  CYMPutBE32(&out[4 + keyLength], static_cast<uint32_t>(valueLength));
  if (valueLength) memcpy(&out[8 + keyLength], value, valueLength);
  return out;
}

// The record as a chain of four blocks: the two lengths in blocks of their
// own, key and value wrapped where they are (they must outlive the chain).
// The caller destroys the returned head.
inline CYMMessageBlock* ZOLMBuildSysDBRecordChain(const char* key, size_t keyLength, const char* value,
                                                  size_t valueLength) {
  CYMMessageBlock* head = new CYMMessageBlock(4);
  CYMPutBE32(head->GetTopLevelWritePtr(), static_cast<uint32_t>(keyLength));
  head->AdvanceTopLevelWritePtr(4);
  head->Append(new CYMMessageBlock(keyLength, key, CYMMessageBlock::DONT_DELETE, keyLength));
  CYMMessageBlock* v = new CYMMessageBlock(4);
  CYMPutBE32(v->GetTopLevelWritePtr(), static_cast<uint32_t>(valueLength));
  v->AdvanceTopLevelWritePtr(4);
  head->Append(v);
  head->Append(new CYMMessageBlock(valueLength, value, CYMMessageBlock::DONT_DELETE, valueLength));
  return head;
}

}  // namespace utils
}  // namespace zolm
