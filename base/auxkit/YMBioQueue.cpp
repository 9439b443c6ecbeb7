/*
 * Serves reads of queued cipher text from a chain of message blocks, reporting an empty chain as
 * EAGAIN so that the caller can retry.
 */
#include "YMBioQueue.h"

#include <errno.h>

namespace auxkit {

int ReadQueuedCipherText(moxbase::CYMMessageBlock*& queue, char* buffer, size_t length, int& error) {
  if (!queue || queue->GetChainedLength() == 0) {
    error = EAGAIN;
    return -1;
  }
  uint32_t got = 0;
  queue->Read(buffer, length, &got, true);
  queue = queue->ReclaimGarbage();
  if (got == 0) {
    error = EAGAIN;
    return -1;
  }
  error = 0;
  return static_cast<int>(got);
}

}  // namespace auxkit
